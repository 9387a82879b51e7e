#pragma once
// Node references and node information.
//
// Everything the front end can show in a scan tree (the list of scans, one scan, the root of
// a found file system, a folder, a file) is addressed by one 64-bit reference and described
// by one fixed record. Scanners, catalogs and the deep scan fill NodeInfo records; the scan
// store completes them and the engine hands them to the front end wrapped in TL::Node.
//
// Reference layout (the 64-bit value; the high half is called the subkey):
//
//   bits  0-31  key: low 32 bits of the node's 40-bit keynum, or a pseudo-node code (< 0)
//   bits 32-39  high 8 bits of the keynum; 0xFF marks a pseudo node
//   bits 40-51  index of the file system inside its scan (1..255)
//   bits 52-55  file-system type (2 reconstructed files, 3 HFS, 4 FAT, 5 NTFS, 6 MFS,
//               7 APFS, 8 exFAT)
//   bits 56-59  scan slot (1..15)
//   bits 60-63  0
//
// Reserved references: {-2, -1} the root of all scans; {-3, slot << 24 | 0xFF} one scan;
// {-4, slot << 24 | type << 20 | index << 8 | 0xFF} the root folder of one file system;
// other negative keys with keynum byte 0xFF are pseudo folders of a scanner.
//
// A reference is local when its subkey keeps only bits 0-7: that is what a file system's
// node operations receive; the records they return carry full references.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/media/extent_reader.h"

// ---- References ----

constexpr int32_t kKeyAllScans = -2;  // with subkey -1: the root of all scans
constexpr int32_t kKeyScan = -3;      // one scan
constexpr int32_t kKeyFsRoot = -4;    // the root folder of one file system
constexpr uint32_t kKeyrefPseudoByte = 0xFF;  // keynum byte of every pseudo node
constexpr int32_t kMaxFsIndex = 255;
constexpr int32_t kMaxScanSlot = 15;

struct Keyref {
  int32_t key = 0;     // low half
  int32_t subkey = 0;  // high half

  // The 64-bit value, key in the low half.
  int64_t value() const {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(subkey)) << 32) |
                                static_cast<uint32_t>(key));
  }
  static Keyref fromValue(int64_t v) {
    return Keyref{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))),
                  static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32))};
  }
  bool operator==(const Keyref& other) const = default;
};

// Fields of a subkey.
inline uint32_t keyref_keynum_byte(int32_t subkey) { return static_cast<uint32_t>(subkey) & 0xFF; }
inline int32_t keyref_fs_index(int32_t subkey) {
  return static_cast<int32_t>((static_cast<uint32_t>(subkey) >> 8) & 0xFFF);
}
inline int32_t keyref_fs_type(int32_t subkey) {
  return static_cast<int32_t>((static_cast<uint32_t>(subkey) >> 20) & 0xF);
}
inline int32_t keyref_slot(int32_t subkey) {
  return static_cast<int32_t>((static_cast<uint32_t>(subkey) >> 24) & 0xF);
}
// The 40-bit keynum of a node reference (key and keynum byte).
inline int64_t keyref_keynum(int32_t key, int32_t subkey) {
  return static_cast<int64_t>((static_cast<uint64_t>(keyref_keynum_byte(subkey)) << 32) |
                              static_cast<uint32_t>(key));
}
// The subkey bits 8-31 of a scan slot, file-system type and index.
inline int32_t keyref_context_bits(int32_t slot, int32_t type, int32_t index) {
  return static_cast<int32_t>(((static_cast<uint32_t>(slot) & 0xF) << 24) |
                              ((static_cast<uint32_t>(type) & 0xF) << 20) |
                              ((static_cast<uint32_t>(index) & 0xFFF) << 8));
}

// Keyref of the root of all scans, of one scan, of a file system's root folder.
inline Keyref keyref_all_scans() { return Keyref{kKeyAllScans, -1}; }
inline Keyref keyref_for_scan(int32_t slot) {
  return Keyref{kKeyScan, keyref_context_bits(slot, 0, 0) | static_cast<int32_t>(kKeyrefPseudoByte)};
}
inline Keyref keyref_for_fs_root(int32_t slot, int32_t type, int32_t index) {
  return Keyref{kKeyFsRoot,
                keyref_context_bits(slot, type, index) | static_cast<int32_t>(kKeyrefPseudoByte)};
}
// A node of a file system: keynum (40 bits) with the context bits of slot, type and index.
inline Keyref keyref_for_node(int32_t slot, int32_t type, int32_t index, int64_t keynum) {
  return Keyref{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(keynum))),
                keyref_context_bits(slot, type, index) |
                    static_cast<int32_t>((static_cast<uint64_t>(keynum) >> 32) & 0xFF)};
}

inline bool keyref_is_all_scans(int32_t key, int32_t subkey) {
  return key == kKeyAllScans && subkey == -1;
}
// A scan reference: key -3, keynum byte 0xFF and a slot 1..15.
inline bool keyref_is_scan(int32_t key, int32_t subkey) {
  return key == kKeyScan && keyref_keynum_byte(subkey) == kKeyrefPseudoByte &&
         keyref_slot(subkey) >= 1 && keyref_slot(subkey) <= kMaxScanSlot;
}
inline bool keyref_is_fs_root(int32_t key, int32_t subkey) {
  return key == kKeyFsRoot && keyref_keynum_byte(subkey) == kKeyrefPseudoByte;
}
inline bool keyref_is_pseudo(int32_t key, int32_t subkey) {
  return key < 0 && keyref_keynum_byte(subkey) == kKeyrefPseudoByte;
}
inline bool keyref_is_local(int32_t subkey) {
  return (static_cast<uint32_t>(subkey) & 0xFFFFFF00u) == 0;
}

// ---- Node flags ----

namespace NodeFlags {
constexpr uint32_t kSelectionMask = 0x3;  // 0 not marked, 1 marked, 2 partly marked
constexpr uint32_t kFolder = 1u << 2;
constexpr uint32_t kCbrStored1 = 1u << 3;  // reconstructed-files folder stored with flags 1
constexpr uint32_t kCbrStored2 = 1u << 4;  // reconstructed-files folder stored with flags 2
constexpr uint32_t kAlias = 1u << 5;
constexpr uint32_t kHardLink = 1u << 6;
constexpr uint32_t kScannerMark1 = 1u << 7;  // scanner's own marker, not shown
constexpr uint32_t kScannerMark2 = 1u << 8;  // scanner's own marker, not shown
constexpr uint32_t kSymlink = 1u << 9;
constexpr uint32_t kHidden = 1u << 10;
constexpr uint32_t kCompressed = 1u << 11;
constexpr uint32_t kDeleted = 1u << 12;
constexpr uint32_t kConverted = 1u << 13;
constexpr uint32_t kSparse = 1u << 14;
// The bits catalog scanners copy from their stored flags (hidden, compressed, deleted,
// sparse).
constexpr uint32_t kCatalogCopyMask = 0x5C00;
}  // namespace NodeFlags

constexpr uint32_t kSelectionNone = 0;
constexpr uint32_t kSelectionMarked = 1;
constexpr uint32_t kSelectionPartial = 2;

// ---- Node information ----

constexpr int kNodeNameSize = 256;   // at most 255 bytes of UTF-8 and a NUL
constexpr int kNodeInlineExtents = 8;

// One node, as scanners, catalogs and the front end exchange it. Producers start from a
// cleared record (nodeinfo_clear), so unused extents and absent values are zero. Records
// travel in DynArrays whose element is one NodeInfo.
struct NodeInfo {
  int32_t key = 0;            // low half of the node's Keyref
  int32_t subkey = 0;         // high half
  int64_t id = 0;             // keynum inside its catalog ("ID")
  int64_t parent_id = 0;      // keynum of the parent folder in the same catalog
  int32_t media_id = 0;       // media of the scan; 0 for the root of all scans and fs roots
  uint32_t flags = 0;         // NodeFlags
  int32_t child_count = 0;    // children of a folder (scans: fs with results; root: used slots)
  int64_t mtime = 0;          // seconds since 1970 UTC, 0 when unknown
  int64_t ctime = 0;          // creation time, same form
  uint32_t hfs_type = 0;      // four-character file type of classic Mac files
  uint32_t hfs_creator = 0;   // four-character creator code
  int64_t inode_ref = 0;      // the inode a hard link refers to ("iNode Ref")
  int64_t data_size = 0;      // data fork length
  int32_t rsrc_size = 0;      // resource fork length
  char name[kNodeNameSize] = {};  // UTF-8, NUL-terminated
  int32_t num_data_extents = 0;   // may exceed 8; only 8 are inline
  int32_t num_rsrc_extents = 0;
  MediaExtent data_extents[kNodeInlineExtents] = {};
  MediaExtent rsrc_extents[kNodeInlineExtents] = {};

  Keyref keyref() const { return Keyref{key, subkey}; }
};

// Zero-fills a record (null is ignored).
void nodeinfo_clear(NodeInfo* info);
// Copies text into the name field, cut to 255 bytes without splitting a UTF-8 sequence.
void nodeinfo_set_name(NodeInfo* info, const char* text);

// The record as bytes: the fields in order, little-endian, without padding:
//   0 key, 4 subkey, 8 id, 16 parent id, 24 media id, 28 flags, 32 child count,
//   36 mtime, 44 ctime, 52 HFS type, 56 HFS creator, 60 inode ref, 68 data size,
//   76 resource size, 80 name[256], 336 data extent count, 340 resource extent count,
//   344 data extents 8 x 16, 472 resource extents 8 x 16.
constexpr size_t kNodeInfoSize = 600;
void nodeinfo_pack(const NodeInfo& info, uint8_t out[kNodeInfoSize]);
// Reads a record back: 0; -16 when fewer than kNodeInfoSize bytes are given (the record is
// then cleared); -12 for a null argument. The name is always NUL-terminated afterwards.
int nodeinfo_unpack(const uint8_t* in, size_t length, NodeInfo* info);

namespace TL {

// The four bytes of a 32-bit code, most significant first, up to the first zero byte,
// read as Mac OS Roman and returned as UTF-8 ("TEXT" for 0x54455854).
std::string fourCharCodeText(uint32_t code);

// One found node as the front end and the search results see it; shared through
// std::shared_ptr (make_shared). Holds a copy of one record and its name.
class Node {
 public:
  // Cleared, then a copy of the record and its name when info is not null.
  explicit Node(const NodeInfo* info = nullptr);

  // Replaces record and name (null is ignored); used when a node is refreshed.
  void assign(const NodeInfo* info);
  // Copies the whole record into out (null is ignored).
  void copyInfo(NodeInfo* out) const;
  const NodeInfo& info() const { return info_; }

  int64_t keyref() const { return info_.keyref().value(); }
  int64_t id() const { return info_.id; }
  int64_t inodeRef() const { return info_.inode_ref; }
  const std::string& name() const { return name_; }
  // -1 for a folder.
  int64_t dataSize() const;
  int64_t rsrcSize() const;
  int64_t modifyDate() const { return info_.mtime; }
  int64_t createDate() const { return info_.ctime; }
  int64_t childCount() const { return info_.child_count; }
  uint32_t hfsType() const { return info_.hfs_type; }
  uint32_t hfsCreator() const { return info_.hfs_creator; }
  std::string hfsTypeString() const { return fourCharCodeText(info_.hfs_type); }
  std::string hfsCreatorString() const { return fourCharCodeText(info_.hfs_creator); }
  int32_t numDataExtents() const { return info_.num_data_extents; }
  int32_t numRsrcExtents() const { return info_.num_rsrc_extents; }
  // The first min(count, 8) data extents (the count read as unsigned).
  std::vector<MediaExtent> dataExtents() const;
  // All eight inline resource-extent entries, whatever the count.
  std::vector<MediaExtent> rsrcExtents() const;

  uint32_t selectionState() const { return info_.flags & NodeFlags::kSelectionMask; }
  bool isFolder() const { return (info_.flags & NodeFlags::kFolder) != 0; }
  bool isAlias() const { return (info_.flags & NodeFlags::kAlias) != 0; }
  bool isHardLink() const { return (info_.flags & NodeFlags::kHardLink) != 0; }
  bool isSymlink() const { return (info_.flags & NodeFlags::kSymlink) != 0; }
  bool isHidden() const { return (info_.flags & NodeFlags::kHidden) != 0; }
  bool isCompressed() const { return (info_.flags & NodeFlags::kCompressed) != 0; }
  bool isDeleted() const { return (info_.flags & NodeFlags::kDeleted) != 0; }
  bool isConverted() const { return (info_.flags & NodeFlags::kConverted) != 0; }
  bool isSparse() const { return (info_.flags & NodeFlags::kSparse) != 0; }

 private:
  NodeInfo info_;
  std::string name_;
};

}  // namespace TL
