#pragma once
// Plausibility scores of HFS and HFS+ structures: volume headers, master directory blocks,
// B-tree header and leaf nodes, and Apple partition-map entries. On damaged media these
// structures are recognised by adding and subtracting points for the fields a test looks
// at rather than by exact checks; the header search, the catalog location, the deep-scan
// matcher and the journal scan rank their candidates by these scores, and the partition-map
// reader uses the two header scores to find the block size of an Apple_HFS partition.
//
// Scores are packed as hfs_headers.h describes; a candidate matches when its points are
// above 0.
//
// All multi-byte fields of HFS structures are big-endian. Every test reads only inside the
// bytes it is given: a volume header, master directory block or partition-map entry is one
// 512-byte sector; node tests take the length of their buffer and skip node sizes that do
// not fit in it.
//
// C-style: plain records, no locks. The tests that record what they saw (node sizes,
// record kinds, root folders, an embedded volume, an Apple partition) write it into the
// HfsScoreState of the volume being scanned.
#include <cstdint>

#include "backend/media/hfs_headers.h"

namespace NV {
class ByteStream;
}

// Maxima of the tests.
constexpr int kHfspVhScoreMax = 85;   // hfsp_vh_score: 56 + 29 for the block size
constexpr int kHfsHeaderNodeMax = 56;
constexpr int kHfsHeaderNodeNoSizeMax = 24;
constexpr int kHfsLeafNodeMax = 32;
constexpr int kHfsLeafNodeNoWalkMax = 16;
constexpr int kApmEntryMax = 88;

// Node sizes a B-tree may use: 512 << i for i = 0 .. 6.
constexpr int kHfsNodeSizeCount = 7;

// Kinds of records a classified node held (HfsScoreState::node_code).
enum HfsNodeCode : int32_t {
  HFS_NODE_NONE = 0,
  HFS_NODE_HFSP_CATALOG = 1,
  HFS_NODE_HFS_CATALOG = 2,
  HFS_NODE_HFSP_EXTENTS = 3,
  HFS_NODE_HFS_EXTENTS = 4,
  HFS_NODE_HFSP_ATTRIBUTES = 5,
  HFS_NODE_UNKNOWN = 6,
};

// What the scores of one volume's scan read and write: the part of the HFS scanner's
// file-system context that these tests touch. The context keeps one, zero-initialised
// apart from the positions that mean "none".
struct HfsScoreState {
  NV::ByteStream* medium = nullptr;  // the medium scanned; its length bounds plausible volumes
  int32_t doing_ncc = 0;     // 1 during the probe at partition starts: any fitting size passes
  int32_t debug_level = 0;   // the scanner's debug level; level-2 lines print from 2 on

  // Master directory block of a wrapper volume (hfss_mdb_score).
  int32_t hfsp_embedded = 0;
  int64_t hfsp_embedded_offset = -1;  // of the embedded header from the MDB's volume start

  // B-tree node statistics (hfs_header_node_points, hfs_leaf_node_points).
  int32_t nodesize_count[kHfsNodeSizeCount] = {};
  int32_t nodesize = 0;
  int32_t node_code = HFS_NODE_NONE;
  int32_t n_hfsp_extents_ovf = 0;
  int32_t n_hfs_extents_ovf = 0;
  int32_t n_hfsp_cat_records[4] = {};  // folder, file, folder thread, file thread
  int32_t n_hfs_cat_records[4] = {};   // directory, file, directory thread, file thread

  // Root folders seen in catalog leaves, with the best leaf score that carried one.
  int32_t hfs_root_folder_flag = 0;
  int32_t hfs_root_folder_score = 0;
  uint8_t tmp_hfs_vol_name[32] = {};   // Pascal string, Mac Roman
  uint8_t hfs_vol_name[32] = {};
  int32_t hfsp_root_folder_flag = 0;
  int32_t hfsp_root_folder_score = 0;
  uint8_t tmp_hfsp_vol_name[512] = {};  // big-endian 16-bit length, UTF-16BE units
  uint8_t hfsp_vol_name[512] = {};
  int32_t n_hfs_root_folders = 0;
  int32_t n_hfsp_root_folders = 0;

  // An Apple_HFS or Hidden_HFS partition-map entry seen (apm_entry_points).
  int64_t hfs_part_start = -1;
  int64_t hfs_part_size = 0;
};

// B-tree header information (hfs_read_bti).
struct BTI {
  int32_t node_size = 0;
  uint32_t first_leaf = 0;    // 0 when the tree has no leaf records
  uint32_t total_nodes = 0;
  int32_t max_key_length = 0;
  int64_t position = 0;       // of the header node; set by the caller
};

// hfsp_vh_points plus block-size points; when positive, the points become 0 if the
// volume's size scores below the threshold at that position (hfs_size_points). Maximum 85.
int32_t hfsp_vh_score(HfsScoreState* state, const uint8_t* header, int64_t position,
                      int32_t threshold);
// hfss_mdb_points with the same size test (points cleared, maximum kept); records whether
// the block announces an embedded HFS+ volume and where.
int32_t hfss_mdb_score(HfsScoreState* state, const uint8_t* mdb, int64_t position,
                       int32_t threshold);
// How well a volume of that size fits the medium with its header at position: -128 when
// it cannot (too small, larger than the medium, or running off it), 128 during the
// partition-start probe, otherwise -i for the smallest i with 2^i >= medium / volume
// (0 for a volume filling more than half of the medium). 0 for a medium of size 0 or no
// media. primary 1 means an HFS+ header, which may lie 1024 bytes after the volume's start
// or 1024 bytes before its end.
int hfs_size_points(HfsScoreState* state, int64_t volumeSize, int64_t position, int primary);
// Score of a B-tree header node at the start of a window of windowLength bytes: maximum 56
// when its record offsets fit exactly one or more node sizes, 24 otherwise. A single
// fitting size is counted in nodesize_count and becomes nodesize.
int32_t hfs_header_node_points(HfsScoreState* state, const uint8_t* node, int32_t windowLength);
// Score of a leaf node at the start of length bytes: a walk over its records, each
// classified by hfs_classify_record, must succeed at some node size (maximum 32; 16
// without). With probe 1 only HFS+ catalog leaves pass and no statistics change; with
// probe 0 a passing node updates the node-size statistics and the kept root-folder names.
// 0 for a buffer shorter than a node descriptor (14 bytes).
int32_t hfs_leaf_node_points(HfsScoreState* state, const uint8_t* node, int32_t length,
                             int probe);
// 1 when the record at offset of a node of nodeSize bytes is of the node's record kind
// (node_code, set by the first record), 0 otherwise. A record that does not fit inside the
// node is 0.
int hfs_classify_record(HfsScoreState* state, const uint8_t* node, int32_t nodeSize,
                        int32_t offset, int probe);
// Score of an Apple partition-map entry (512 bytes): only Apple_HFS and Hidden_HFS types
// can pass (maximum 88); a passing entry sets hfs_part_start and hfs_part_size.
int32_t apm_entry_points(HfsScoreState* state, const uint8_t* entry);
// Reads the B-tree header record of a header node of length bytes: 0 and bti filled
// (position untouched), or -1 when the buffer is too short, the node does not score as a
// header node, or its node size is not 512 .. 32768.
int hfs_read_bti(HfsScoreState* state, const uint8_t* node, int32_t length, BTI* bti);
