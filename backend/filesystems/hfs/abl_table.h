#pragma once
// The allocation-block table of an HFS file system.
//
// The scanner does not always know where the allocation blocks of a volume lie on the
// medium: the volume header may be lost, the medium may be an image of a partition that
// started elsewhere, or several volumes may have lived on it. Every step that finds a clue
// (a block size, an offset of allocation block 0, an alignment of block starts) records it
// here with a score and the name of its source. Equal clues from several sources merge
// into one entry whose source masks name them all; a more specific clue replaces a vaguer
// one it agrees with. The table is printed to the log, listed for the user, selectable by
// index, and saved with the scan.
//
// Stored form (in the scan archive, little-endian, 7,176 bytes):
//   0     128 x 56-byte entries
//   7168  int32 count (0..128)
//   7172  int32 reserved
// Entry: 0 int32 kind, 4 uint32 packed score (high 16 bits maximum, low 16 points),
//   8/16/24 uint64 block-size, offset and alignment source masks, 32 int32 block size,
//   36 reserved, 40 int64 offset, 48 int32 alignment, 52 uint16 valid flags (1 block size,
//   2 offset, 4 alignment), 54 reserved.
// Older scans hold a 6,660-byte form (52-byte entries with the offset unpadded at 36 and
// the count at 6656); it is read and converted, never written.
//
// Bit i of a source mask names entry i of the process-wide source registry (at most 64
// names, added on first use, never removed). The archive stores the registry's names once
// per archive, so a table read back in a process whose registry lists the names in
// another order keeps its sources. The registry takes a mutex; a table belongs to the one
// thread that scans its file system.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Archive;

constexpr int kAblMaxEntries = 128;
constexpr int kAblMaxSources = 64;
constexpr size_t kAblEntrySize = 56;
constexpr size_t kAblTableSize = kAblMaxEntries * kAblEntrySize + 8;
constexpr size_t kAblOldEntrySize = 52;
constexpr size_t kAblOldTableSize = kAblMaxEntries * kAblOldEntrySize + 4;
static_assert(kAblTableSize == 7176);
static_assert(kAblOldTableSize == 6660);

constexpr uint16_t kAblHasBlockSize = 1;
constexpr uint16_t kAblHasOffset = 2;
constexpr uint16_t kAblHasAlignment = 4;

struct AblEntry {
  int32_t kind = 0;
  uint32_t score = 0;
  uint64_t bs_sources = 0;
  uint64_t offset_sources = 0;
  uint64_t alignment_sources = 0;
  int32_t block_size = 0;
  int64_t offset = 0;
  int32_t alignment = 0;
  uint16_t flags = 0;
};

struct AblTable {
  AblEntry entries[kAblMaxEntries];
  int32_t count = 0;
};

AblTable* abl_table_new();
void abl_table_clear(AblTable* table);
void abl_table_free(AblTable* table);

// The mask of a source name (added to the registry on first use); 0 when the registry is
// full and the name is new.
uint64_t abl_source_bit(const char* name);
// The registry's names in order.
std::vector<std::string> abl_source_names();
// Empties the registry (process teardown and tests).
void abl_registry_reset();

void abl_add(AblTable* table, int32_t kind, const char* source, uint32_t score, int32_t blockSize,
             int32_t alignment, int64_t offset, uint16_t flags);
void abl_add_k1_bs(AblTable* table, const char* source, uint32_t score, int32_t blockSize);
void abl_add_k1_bs_offset(AblTable* table, const char* source, uint32_t score, int32_t blockSize,
                          int64_t offset);
void abl_add_k2_bs(AblTable* table, const char* source, uint32_t score, int32_t blockSize);
void abl_add_k2_bs_offset(AblTable* table, const char* source, uint32_t score, int32_t blockSize,
                          int64_t offset);
void abl_add_k2_bs_alignment(AblTable* table, const char* source, uint32_t score, int32_t blockSize,
                             int32_t alignment);

// True when entry a agrees with everything that b asserts.
bool abl_matches(const AblEntry& a, const AblEntry& b);
// The entries of a kind (0: all) in listing order.
std::vector<AblEntry> abl_copy_sorted(const AblTable* table, int32_t kind);
std::vector<AblEntry> abl_copy_kind2(const AblTable* table);
// Block size and offset of the n-th entry in listing order: 0, or -1 when n is out of range.
int abl_get(const AblTable* table, int n, int32_t* blockSize, int64_t* offset);

// Source names of the set bits of a mask, in registry order, joined by ", ", cut to 127
// characters.
std::string abl_bs_sources(const AblEntry& entry);
std::string abl_offset_sources(const AblEntry& entry);
std::string abl_alignment_sources(const AblEntry& entry);
void abl_bs_sources_into(const AblEntry& entry, char out[128]);
void abl_offset_sources_into(const AblEntry& entry, char out[128]);
// Writes the table to the log.
void abl_print(const AblTable* table);

// The stored form.
void abl_table_pack(const AblTable* table, uint8_t out[kAblTableSize]);
// Reads the stored form (either size): 0, or -16 for another size or a bad count.
int abl_table_unpack(const uint8_t* data, size_t length, AblTable* table);

// Archives the table (null: "exist" 0) in a block of the given name; the registry's names
// go once per archive into a block "abl_sources". 0 or the archive's error.
int abl_archive(Archive* archive, const char* name, const AblTable* table);
// Reads it back into *table (null when none was stored): 0, the archive's error, or -16.
int abl_unarchive(Archive* archive, const char* name, AblTable** table);
