#pragma once
// What one HFS scan knows about its volume while it reads it: where the volume header and
// the catalog lie, the layout of its allocation blocks, the probe's findings at partition
// starts, the statistics the node parsers gather, and the scratch buffers. The context
// holds it behind one pointer (HfsFsContext::scan), made by hfs_context_setup and freed by
// hfs_destroy, so the context itself stays plain data.
//
// Positions are byte offsets from the start of the medium being scanned.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/filesystems/hfs/hfs_scores.h"

struct FileRecord;
struct HfsFsContext;
namespace TL {
class ByteStreamMedia;
}

constexpr int kHfsNccMaxVolumes = 8;
constexpr int kHfsHeaderSize = 512;
constexpr int kHfsMdbCopySize = 162;
// Bytes read for a B-tree header node and per catalog node buffer.
constexpr int kHfsNodeBufferSize = 0x8000;
// Leaf chains followed at most, so a link cycle cannot hold a scan.
constexpr int kHfsLeafChainLimit = 10000;
// The files a line names at most among those whose forks go on in the extents-overflow file.
constexpr size_t kNamedForksPastExtents = 4;

// A volume header (HFS+) or master directory block (HFS) kept with its score and position;
// position -1 means none.
struct HfsHeaderRecord {
  int32_t score = 0;
  int64_t position = -1;
  uint8_t header[kHfsHeaderSize] = {};
};

// A volume a deep scan found by its header: where it lies on the medium and where its
// allocation blocks begin.
struct HfsDeepVolume {
  int64_t start = 0;   // the volume's first byte
  int64_t end = 0;     // past its last byte
  int64_t alloc0 = 0;  // allocation block 0
  int32_t block_size = 0;
  int32_t plus = 0;    // 1 HFS+, 0 HFS
};

// A file thread record: the file's id, its parent folder's id and its name's hash.
struct HfsFileThread {
  uint32_t id = 0;
  uint32_t parent = 0;
  uint64_t name = 0;
  // The name itself, in file_thread_names.
  uint32_t nameAt = 0;
  uint32_t nameLength = 0;
};

// The line of a catalog node that lost some of its records to sectors that could not be read,
// and the parent ids of the records it kept (HfsNodeGaps): the files the lost records held are
// named on it once the catalog is sorted.
struct HfsGapNodeLine {
  std::string text;
  uint32_t minParent = UINT32_MAX;
  uint32_t maxParent = 0;
};
constexpr size_t kHfsFileThreadsKept = size_t{1} << 20;

// The hash a name is known by in lost_records (64-bit FNV-1a of its UTF-8 bytes).
inline uint64_t hfs_thread_name_hash(const std::string& name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

struct HfsScanState {
  HfsScoreState score;
  std::shared_ptr<TL::ByteStreamMedia> stream;  // the medium as the scores read it

  // The probe at partition starts.
  int32_t ncc_n_volumes = 0;
  int64_t ncc_vh_pos[kHfsNccMaxVolumes] = {};
  int64_t ncc_catpos[kHfsNccMaxVolumes] = {};
  int32_t ncc_vol_type[kHfsNccMaxVolumes] = {};  // 0 HFS, 1 HFS+
  // Whether ncc_vh_pos is the volume's alternate header (its primary one unreadable).
  bool ncc_alternate[kHfsNccMaxVolumes] = {};

  // The header search.
  int64_t hfs_vh_pos = -1;
  int64_t hfsp_vh_pos = -1;
  int64_t hfs_hdr_node_pos = -1;
  int64_t hfs_root_pos = -1;
  int64_t hfsp_embedded_vh_pos = -1;
  HfsHeaderRecord vh;
  HfsHeaderRecord mdb;
  int32_t alternate = 0;

  // The volume being read.
  int32_t hfsp_block_size = 0;
  int64_t hfsp_start = 0;
  int32_t hfs_block_size = 0;
  int64_t hfs_start = 0;
  int64_t catpos = -1;
  int32_t nodesize = 0;       // of the catalog being parsed
  int64_t jib_pos = 0;        // journal info block, 0 when none
  int64_t journal_pos = 0;    // journal header, 0 when none

  // The volume's own root folder: its name names the catalog's top folder, which takes
  // its place in the tree (one item, not two of one id).
  std::string volume_name;
  // The name of the volume's root folder as the catalog pass read it, whether it takes the
  // top folder's place or not: the volume as the scan's losses name it.
  std::string root_name;
  // Where the probe found the drive failing the primary volume header (or master directory
  // block) it looked for, -1 when it did not: a volume then read through its alternate says
  // so among the scan's losses.
  int64_t primary_header_unread = -1;
  // Where the catalog's header node lies when the drive failed it and its tree was found
  // from the catalog file's extents and the nodes' own descriptors instead (-1 otherwise),
  // and that node's size: the scan names it among its losses with what served.
  int64_t catalog_header_unread = -1;
  int32_t catalog_header_length = 0;
  // HFS+ forks of the catalog whose first eight extents hold fewer blocks than the fork:
  // what the extents-overflow file holds for them is needed to list them whole.
  int64_t forks_past_extents = 0;
  // The names of the first few files those forks belong to, for the line that names an
  // extents-overflow node that could not be read.
  std::vector<std::string> forks_past_extents_files;

  // The file thread records of the catalog pass (at most kHfsFileThreadsKept), let go once
  // the catalog is sorted; then the files among them whose own record the scan did not find
  // (the drive failed it, or it is gone), by parent folder id and name hash
  // (hfs_thread_name_hash): a found file of the same name in that folder is not known to be
  // the one the name stood for, and recovery leaves that name to the lost file, naming it as
  // not recovered.
  std::vector<HfsFileThread> file_threads;
  std::string file_thread_names;
  std::set<std::pair<uint32_t, uint64_t>> lost_records;
  std::vector<HfsGapNodeLine> gap_node_lines;

  // Node positions: the catalog location and group stamped into items.
  int64_t prev_cat_loc = -1;
  int64_t last_read_pos = -1;  // where the node just read lay
  FileRecord* rqs = nullptr;   // node positions of a deep scan's catalog pass

  // The volumes a deep scan met, each from its header (the headers come before their
  // catalog nodes in the parse phase's order of position), and the tag of the volume whose
  // node is being parsed (hfs_deep_scan.h).
  std::vector<HfsDeepVolume> deep_volumes;
  bool deep_volumes_loaded = false;
  uint32_t deep_tag = 0;
  int64_t deep_untagged_nodes = 0;  // catalog nodes parsed outside the volumes tagged apart

  // The extra records (key_extra_index) of the items whose resource forks overlap one
  // another's or their own runs (hfs_rsrc_fork_overlaps), once mapped.
  bool rsrc_overlaps_known = false;
  std::unordered_set<int64_t> rsrc_overlaps;

  // Per destination folder: the path (below it) recovered for each hard-link target keynum.
  std::map<std::pair<uint64_t, uint64_t>, std::unordered_map<int64_t, std::string>> link_maps;

  std::vector<uint8_t> scratch;  // the header search's sliding window
  std::vector<uint8_t> node;     // one node
  // Bytes read ahead by the deep-scan block matcher for nodes longer than a block.
  std::vector<uint8_t> match_window;
  int64_t match_window_pos = -1;      // where they lie; -1 none
  int32_t match_window_length = 0;
  int64_t deep_catalog_nodes = 0;     // catalog nodes a deep scan's parse phase read
  // Where the catalog nodes the parse phase read lay: the nodes the catalog pass noted
  // ("rqs") that the matching missed (a read of the scan that failed in a larger piece than
  // the node) are read on their own when the parse phase ends.
  std::unordered_set<int64_t> deep_parsed_nodes;
  // Where the catalog nodes lie that this scan reported as not (wholly) read: each is
  // reported once, though the catalog pass and a deep scan's parse phase both meet it.
  std::unordered_set<int64_t> reported_nodes;
  // Sectors the block matcher's own reads found unreadable: not asked of the drive again.
  std::set<int64_t> match_bad_sectors;
};

// Display counters of the HFS module (kHfsCounterNames).
enum HfsCounter : int {
  kHfsCntHfspFolders = 7,
  kHfsCntHfsFolders = 8,
  kHfsCntHfspFiles = 9,
  kHfsCntHfsFiles = 10,
  kHfsCntHfspExtents = 11,
  kHfsCntHfsExtents = 12,
  kHfsCntHfspLinks = 13,
  kHfsCntHfspIndirect = 14,
  kHfsCntHfspDlinks = 15,
};

// The scan state of a context, made on first use; null without memory.
HfsScanState* hfs_scan_state(HfsFsContext* ctx);
void hfs_scan_state_free(HfsFsContext* ctx);
// Reads length bytes at position of the context's medium (retained by the caller): the
// count read (short at the end), or a negative status. Remembers the position as the
// node position of the catalog parsers.
int32_t hfs_read_at(HfsFsContext* ctx, int64_t position, void* buffer, int32_t length);
// Reads a node of length bytes at position like hfs_read_at (beside the reader when the
// medium has one). When that read fails inside the medium, the node is read again a sector
// at a time, so that a bad sector costs only its own bytes: the sectors that fail are
// zeros, marked in *unread (one flag per sector), and length is returned when any sector
// was read. *unread is empty when the first read was whole.
int32_t hfs_read_node(HfsFsContext* ctx, int64_t position, void* buffer, int32_t length, std::vector<bool>* unread);
// The size of the context's medium in bytes (0 without one).
int64_t hfs_medium_size(HfsFsContext* ctx);
// Adds one to a display counter of the HFS module (kHfsCounterNames order).
void hfs_count(int index);
