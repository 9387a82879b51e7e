#pragma once
// The HFS scanner's catalog record files and their fixed layouts.
//
// Every catalog item the scanner finds (from the catalog B-tree, the journal, carved
// blocks, or made up by the scanner itself) becomes one 88-byte key record in "keys", one
// 224-byte extra record in "extra" and one name entry in "names" of its file system's
// scan folder; overflow extents become 100-byte records in "extents". All numbers are
// little-endian; records are read and written field by field through the accessors below,
// over the loads and stores of common/byte_order.h.
//
// Key record (cat_key):
//   0 int64 id (a converted key: its converted keynum)     8 int64 parent id
//   16 int64 keynum (its record number after the final sort)
//   24 int64 position on the medium where the item was found
//   32 uint32 valence (children of a folder)               36 uint32 modification date (Unix)
//   40 4 bytes name prefix                                 44 uint32 name hash (h*131+byte)
//   48 int64 offset of the name entry in "names"           56 int64 record number in "extra"
//   64 int64 size (data + resource size of a file)         72 int64 link reference
//   80 uint32 flags (kKey*)                                84 uint32 source word / node group
// Extra record (cat_extra):
//   0 uint16 record flags, 4 uint32 creation date, 8 uint32 access date, 12 owner, 16 group,
//   20 admin flags, 21 owner flags, 22 uint16 file mode, 24 uint32 special word,
//   28 uint32 reserved word, 32 uint32 high word of the resource fork size (0 in HFS and in
//   scans saved before it was kept), 48 uint32 type, 52 uint32 creator, 56..79 Finder info,
//   80 int64 data fork size, 88 uint32 resource fork size (its low word), 92 uint8 data
//   extents, 93 uint8 resource extents, 96 16 x {uint32 start block, uint32 block count}
//   (data first)
// Name entry: uint8 length n (<= 255), n bytes ("/" stored as ":"), a NUL.
// Overflow-extent record: 0 uint32 file id, 4 uint32 first block in the fork, 8 uint32
//   flags (bit 0 resource fork), 12 uint8 extent count (<= 8), 15 8 x {start, count}.
// Thread record (24 bytes): 0 uint32 folder id, 4 uint32 parent id, 8 uint32 offset of the
//   name in "tnames", 12 8 bytes name start (NUL-terminated), 20 uint32 flags.
// Link-target record (16 bytes): 0 int64 keynum, 8 uint32 number, 12 unused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/byte_order.h"

struct HfsFsContext;
struct storage;

constexpr size_t kCatKeySize = 88;
constexpr size_t kCatExtraSize = 224;
constexpr size_t kCatExtentSize = 100;
constexpr size_t kThreadRecordSize = 24;
constexpr size_t kLinkTargetSize = 16;
constexpr int kCatNameMax = 255;

namespace cat_key_field {
constexpr size_t kId = 0, kParent = 8, kKeynum = 16, kPosition = 24, kValence = 32, kDate = 36,
                 kPrefix = 40, kHash = 44, kNameOffset = 48, kExtraIndex = 56, kSize = 64,
                 kLink = 72, kFlags = 80, kSource = 84;
static_assert(kSource + 4 == kCatKeySize);
}  // namespace cat_key_field

namespace cat_extra_field {
constexpr size_t kRecordFlags = 0, kCreated = 4, kAccessed = 8, kMode = 22, kSpecial = 24,
                 kReserved28 = 28, kRsrcSizeHigh = 32, kType = 48, kCreator = 52, kDataSize = 80, kRsrcSize = 88,
                 kDataExtents = 92, kRsrcExtents = 93, kExtents = 96;
constexpr int kMaxExtents = 16;
static_assert(kExtents + kMaxExtents * 8 == kCatExtraSize);
}  // namespace cat_extra_field

namespace cat_ext_field {
constexpr size_t kFileId = 0, kFirstBlock = 4, kFlags = 8, kCount = 12, kExtents = 15;
static_assert(kExtents + 8 * 8 <= kCatExtentSize);
}  // namespace cat_ext_field

// Key flags.
constexpr uint32_t kKeyFolder = 0x1;
constexpr uint32_t kKeyDupMark = 0x2;
constexpr uint32_t kKeySynthetic = 0x4;
constexpr uint32_t kKeyRsrc = 0x10;
constexpr uint32_t kKeyHardLink = 0x20;
constexpr uint32_t kKeyInode = 0x40;
constexpr uint32_t kKeyAlias = 0x80;
constexpr uint32_t kKeyPrivateDir = 0x100;
constexpr uint32_t kKeyRoot = 0x200;
constexpr uint32_t kKeyInRange = 0x400;
constexpr uint32_t kKeyJournal = 0x800;
constexpr uint32_t kKeySymlink = 0x1000;
constexpr uint32_t kKeyHidden = 0x2000;
constexpr uint32_t kKeyCompressed = 0x4000;
constexpr uint32_t kKeyConverted = 0x8000;

// ---- Key fields ----

inline int64_t key_id(const uint8_t* k) { return static_cast<int64_t>(read_le64(k + cat_key_field::kId)); }
inline int64_t key_parent_id(const uint8_t* k) { return static_cast<int64_t>(read_le64(k + cat_key_field::kParent)); }
inline int64_t key_keynum(const uint8_t* k) { return static_cast<int64_t>(read_le64(k + cat_key_field::kKeynum)); }
inline uint32_t key_valence(const uint8_t* k) { return read_le32(k + cat_key_field::kValence); }
inline uint32_t key_date(const uint8_t* k) { return read_le32(k + cat_key_field::kDate); }
inline uint32_t key_hash(const uint8_t* k) { return read_le32(k + cat_key_field::kHash); }
inline int64_t key_name_offset(const uint8_t* k) { return static_cast<int64_t>(read_le64(k + cat_key_field::kNameOffset)); }
inline int64_t key_extra_index(const uint8_t* k) { return static_cast<int64_t>(read_le64(k + cat_key_field::kExtraIndex)); }
inline int64_t key_size(const uint8_t* k) { return static_cast<int64_t>(read_le64(k + cat_key_field::kSize)); }
inline int64_t key_link(const uint8_t* k) { return static_cast<int64_t>(read_le64(k + cat_key_field::kLink)); }
inline uint32_t key_flags(const uint8_t* k) { return read_le32(k + cat_key_field::kFlags); }
inline uint32_t key_source(const uint8_t* k) { return read_le32(k + cat_key_field::kSource); }

inline void key_set_id(uint8_t* k, int64_t v) { write_le64(k + cat_key_field::kId, static_cast<uint64_t>(v)); }
inline void key_set_parent_id(uint8_t* k, int64_t v) { write_le64(k + cat_key_field::kParent, static_cast<uint64_t>(v)); }
inline void key_set_keynum(uint8_t* k, int64_t v) { write_le64(k + cat_key_field::kKeynum, static_cast<uint64_t>(v)); }
inline void key_set_position(uint8_t* k, int64_t v) { write_le64(k + cat_key_field::kPosition, static_cast<uint64_t>(v)); }
inline void key_set_valence(uint8_t* k, uint32_t v) { write_le32(k + cat_key_field::kValence, v); }
inline void key_set_date(uint8_t* k, uint32_t v) { write_le32(k + cat_key_field::kDate, v); }
inline void key_set_hash(uint8_t* k, uint32_t v) { write_le32(k + cat_key_field::kHash, v); }
inline void key_set_name_offset(uint8_t* k, int64_t v) { write_le64(k + cat_key_field::kNameOffset, static_cast<uint64_t>(v)); }
inline void key_set_extra_index(uint8_t* k, int64_t v) { write_le64(k + cat_key_field::kExtraIndex, static_cast<uint64_t>(v)); }
inline void key_set_size(uint8_t* k, int64_t v) { write_le64(k + cat_key_field::kSize, static_cast<uint64_t>(v)); }
inline void key_set_link(uint8_t* k, int64_t v) { write_le64(k + cat_key_field::kLink, static_cast<uint64_t>(v)); }
inline void key_set_flags(uint8_t* k, uint32_t v) { write_le32(k + cat_key_field::kFlags, v); }
inline void key_set_source(uint8_t* k, uint32_t v) { write_le32(k + cat_key_field::kSource, v); }
inline const uint8_t* key_prefix(const uint8_t* k) { return k + cat_key_field::kPrefix; }
inline void key_set_prefix(uint8_t* k, const char* name) {
  std::memset(k + cat_key_field::kPrefix, 0, 4);
  for (size_t i = 0; i < 4 && name[i]; ++i) k[cat_key_field::kPrefix + i] = static_cast<uint8_t>(name[i]);
}

// ---- Extra fields ----

inline uint32_t extra_created(const uint8_t* e) { return read_le32(e + cat_extra_field::kCreated); }
inline uint32_t extra_accessed(const uint8_t* e) { return read_le32(e + cat_extra_field::kAccessed); }
inline int64_t extra_data_size(const uint8_t* e) { return static_cast<int64_t>(read_le64(e + cat_extra_field::kDataSize)); }
// The resource fork's size as its catalog record claims it (at most INT64_MAX): a damaged
// record may claim far more than its blocks hold.
inline uint64_t extra_rsrc_size(const uint8_t* e) {
  const uint64_t size = (uint64_t{read_le32(e + cat_extra_field::kRsrcSizeHigh)} << 32) |
                        read_le32(e + cat_extra_field::kRsrcSize);
  return size < uint64_t{INT64_MAX} ? size : uint64_t{INT64_MAX};
}
inline void extra_set_rsrc_size(uint8_t* e, uint64_t size) {
  write_le32(e + cat_extra_field::kRsrcSize, static_cast<uint32_t>(size));
  write_le32(e + cat_extra_field::kRsrcSizeHigh, static_cast<uint32_t>(size >> 32));
}
inline int extra_data_extents(const uint8_t* e) { return e[cat_extra_field::kDataExtents]; }
inline int extra_rsrc_extents(const uint8_t* e) { return e[cat_extra_field::kRsrcExtents]; }
// Extent i of the 16 slots; false for a slot outside the record.
inline bool extra_extent(const uint8_t* e, int i, uint32_t* start, uint32_t* count) {
  if (i < 0 || i >= cat_extra_field::kMaxExtents) return false;
  *start = read_le32(e + cat_extra_field::kExtents + static_cast<size_t>(i) * 8);
  *count = read_le32(e + cat_extra_field::kExtents + static_cast<size_t>(i) * 8 + 4);
  return true;
}
inline void extra_set_extent(uint8_t* e, int i, uint32_t start, uint32_t count) {
  write_le32(e + cat_extra_field::kExtents + static_cast<size_t>(i) * 8, start);
  write_le32(e + cat_extra_field::kExtents + static_cast<size_t>(i) * 8 + 4, count);
}

// ---- Thread and link-target records ----

inline uint32_t thread_id(const uint8_t* t) { return read_le32(t); }
inline uint32_t thread_parent(const uint8_t* t) { return read_le32(t + 4); }
inline uint32_t thread_name_offset(const uint8_t* t) { return read_le32(t + 8); }
inline uint32_t thread_flags(const uint8_t* t) { return read_le32(t + 20); }
inline void thread_set_flags(uint8_t* t, uint32_t v) { write_le32(t + 20, v); }
inline int64_t target_keynum(const uint8_t* r) { return static_cast<int64_t>(read_le64(r)); }
inline uint32_t target_number(const uint8_t* r) { return read_le32(r + 8); }
// The deep scan's volume tag of the number (hfs_deep_tag_link), 0 outside a deep scan.
inline uint32_t target_volume(const uint8_t* r) { return read_le32(r + 12); }
// A target record of the keynum and the link value (volume tag above the number).
inline void target_set(uint8_t* r, int64_t keynum, int64_t link) {
  write_le64(r, static_cast<uint64_t>(keynum));
  write_le32(r + 8, static_cast<uint32_t>(static_cast<uint64_t>(link)));
  write_le32(r + 12, static_cast<uint32_t>(static_cast<uint64_t>(link) >> 32));
}

// ---- Writers ----

// Appends one item: name (null counts as empty, cut to 255 bytes, "/" stored as ":"),
// extra record and key. Stores nothing while the context's options have bit 0x8 or 0x10.
// Unless the key has kKeySynthetic, its position and source word are stamped from the
// context. A file's size becomes data + resource size (kKeyRsrc when the latter is not 0).
// 0, -1 ("names" can't be opened) or -3 (a write failed).
int cat_write_node(HfsFsContext* ctx, const char* name, uint8_t key[kCatKeySize],
                   uint8_t extra[kCatExtraSize]);
// Appends an overflow-extent record: 0 or -3 (error 167).
int cat_write_ext(HfsFsContext* ctx, const uint8_t record[kCatExtentSize]);
// A folder the scanner makes itself: flags folder and synthetic, dates now, mode 0755.
int cat_write_synthetic_folder(HfsFsContext* ctx, const char* name, int64_t id, int64_t parentId);
// The order of overflow-extent records: file id, data fork before resource fork, first
// block, then the larger total of block counts first.
int cat_compare_extents(void* context, const void* a, const void* b);

// ---- Five-byte keynum arrays ----

// Entry i holds a 40-bit keynum, byte 0 = bits 32-39, bytes 1-4 = bits 31-0 (big-endian);
// five 0xFF bytes stand for none (-1).
void keynum_to_char5(int64_t keynum, uint8_t out[5]);
struct KeynumChar5Array {
  std::vector<uint8_t> bytes;   // a loaded file
  int64_t count = 0;            // entries
  struct FileRecord* file = nullptr;  // writing
  int64_t written = 0;
};
int keynum_char5_array_file_init_for_writing(KeynumChar5Array* a, storage* s, const char* name, int64_t count);
int keynum_char5_array_file_write(KeynumChar5Array* a, int64_t index, int64_t keynum);
void keynum_char5_array_file_close(KeynumChar5Array* a);
// Loads the file: 0, -10 (memory or open) or -34 (short read).
int keynum_char5_array_load(KeynumChar5Array* a, storage* s, const char* name);
// The keynum of an entry; 0xFFFFFFFFFF (logged) for a bad index, -1 for none.
int64_t keynum_char5_array_get(const KeynumChar5Array* a, int64_t index);
void keynum_char5_array_free(KeynumChar5Array* a);

// ---- Converted-key cache ----

// Least recently used map from a converted keynum to its synthesized key, at most
// kCapacity keys.
class ConvertedKeyCache {
public:
  static constexpr size_t kCapacity = 100000;
  explicit ConvertedKeyCache(size_t capacity = kCapacity) : capacity_(capacity) {}
  // The cached key (moved to the front), or null.
  uint8_t* find(int64_t keynum);
  // Stores a copy at the front (replacing an entry of that keynum); drops the least recently
  // used beyond the capacity. Returns the stored copy.
  uint8_t* insert(int64_t keynum, const uint8_t key[kCatKeySize]);
  size_t size() const { return map_.size(); }

private:
  struct Entry {
    int64_t keynum;
    uint8_t key[kCatKeySize];
  };
  size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<int64_t, std::list<Entry>::iterator> map_;
};
