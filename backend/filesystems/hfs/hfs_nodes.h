#pragma once
// Parsing of HFS and HFS+ B-tree nodes into the scanner's records: catalog folder and file
// records become catalog items (cat_write_node), HFS+ folder threads become thread records
// ("thread", "tnames"), extents-overflow leaf records become overflow-extent records
// ("extents").
//
// Every node is hostile: record offsets, key lengths and name lengths are checked against
// the node before anything is read, a record that fails a check is skipped (not the node),
// and only a write failure in the scan folder (-3) stops the caller. All on-disk numbers
// are big-endian; the records written hold them in the scanner's own order.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_format.h"

struct HfsFsContext;

// Bit 0 of the journal flag marks items found in the journal.
constexpr int kHfsFromJournal = 1;

// The 512-byte sectors of a node that could not be read (their bytes are zeros), and the
// records a parse skipped for them.
struct HfsNodeGaps {
  std::vector<bool> unread;  // per sector of the node
  int skipped = 0;           // records that lay (partly) in an unread sector
  int records = 0;           // the node's records
  // The lowest and highest parent id (as hfs_deep_tag gives it) of the records that were
  // read: the folders whose items the lost records most likely are.
  uint32_t minParent = UINT32_MAX;
  uint32_t maxParent = 0;
  // Whether any byte of [from, to) lies in an unread sector.
  bool touches(int64_t from, int64_t to) const;
};

// One catalog node of nodeSize bytes: 0, -1 (malformed node header) or -3. Unless
// skipPosition is set the node's position is noted (hfs_note_node_position). With gaps,
// only the records that lie wholly in sectors that were read are parsed (each record runs
// up to where the next begins); -1 when the descriptor or the offset table was not read.
int parse_hfsp_cat_node(HfsFsContext* ctx, const uint8_t* node, int32_t nodeSize, int skipPosition,
                        HfsNodeGaps* gaps = nullptr);
int parse_hfss_cat_node(HfsFsContext* ctx, const uint8_t* node, int32_t nodeSize);
// One extents-overflow leaf: 0, -1 (malformed) or -3 (write failure).
int parse_hfsp_ext_node(HfsFsContext* ctx, const uint8_t* node, int32_t nodeSize);
int parse_hfss_ext_node(HfsFsContext* ctx, const uint8_t* node, int32_t nodeSize);

// Record handlers; key and data point into a node and hold keyLength and dataLength bytes.
// 0 when written (or skipped without error), -1 rejected, or the writer's negative status.
// positionRecord (optional, two 32-bit words): the journal walk's, whose second word gets
// the file id.
int hfsp_folder_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                       int32_t dataLength, int journal);
int hfsp_file_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                     int32_t dataLength, uint32_t* positionRecord, int journal);
int hfsp_thread_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                       int32_t dataLength);
// A file thread record: its file's id, parent and name noted in the scan state (up to
// kHfsFileThreadsKept), so that a file whose own record is lost is known by name.
int hfsp_file_thread_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                            int32_t dataLength);
int hfss_folder_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                       int32_t dataLength);
int hfss_file_record(HfsFsContext* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* data,
                     int32_t dataLength);

// The UTF-8 form (NFC, cut to 255 bytes at a character boundary) of count big-endian
// UTF-16 units; unpaired surrogates become U+FFFD.
std::string hfs_utf16be_name(const uint8_t* units, int count);
// The UTF-8 form of a Mac OS Roman Pascal string's count bytes.
std::string hfs_macroman_name(const uint8_t* bytes, int count);
// Notes where the node just read lay: the catalog location and group of the items it holds.
// A deep scan's catalog pass also keeps it in "rqs" with its node code (hfsPlus: the HFS+
// catalog's, else the HFS one's) and whether it is a leaf that holds records.
void hfs_note_node_position(HfsFsContext* ctx, int32_t nodeSize, bool hfsPlus, bool leaf);
