// The allocation-block table: clues about where a volume's allocation blocks lie, merged
// by value, scored, listed, and saved with the scan.
#include "backend/filesystems/hfs/abl_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include "backend/scan_store/archive.h"
#include "common/byte_order.h"
#include "common/log_file.h"

namespace {

// Guards registry(). It is not recursive, so code holding it must not call abl_source_bit or
// abl_source_names, which lock it again.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// A name's position here is its bit number in every source mask, so names are only appended.
// Reordering them would change what the masks already held in tables say.
std::vector<std::string>& registry() {
  static std::vector<std::string> names;
  return names;
}

// A score packs its maximum in the high 16 bits and its points in the low 16: 0x000A0007 reads as
// 7 of 10. A maximum of 0 marks an unscored entry.
int scoreMax(uint32_t score) { return static_cast<int>(score >> 16); }
int scorePoints(uint32_t score) { return static_cast<int>(score & 0xFFFF); }

// v & (v - 1) clears the lowest set bit: 4096 gives 0, while 6144 leaves 4096. Testing v > 0 first
// rejects zero and negative sizes.
bool isPowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Score order: scored entries first by ratio (higher first), then unscored ones by points.
bool scoreBefore(const AblEntry& a, const AblEntry& b) {
  const int am = scoreMax(a.score), bm = scoreMax(b.score);
  if ((am != 0) != (bm != 0)) return am != 0;
  if (am != 0) {
    // Both maxima are nonzero here, so neither division is by zero. Equal ratios such as 5/10 and
    // 1/2 rank neither entry first.
    const float ra = static_cast<float>(scorePoints(a.score)) / static_cast<float>(am);
    const float rb = static_cast<float>(scorePoints(b.score)) / static_cast<float>(bm);
    return ra > rb;
  }
  return scorePoints(a.score) > scorePoints(b.score);
}

// Power-of-two block sizes come first, then offsets that are not negative, and only then the
// score. A weak 4096 entry is thus listed before a fully scored 6144 one. The sign test ignores
// the flags, so an unstated offset of 0 counts as not negative.
bool listingBefore(const AblEntry& a, const AblEntry& b) {
  const bool ap = isPowerOfTwo(a.block_size), bp = isPowerOfTwo(b.block_size);
  if (ap != bp) return ap;
  const bool an = a.offset >= 0, bn = b.offset >= 0;
  if (an != bn) return an;
  return scoreBefore(a, b);
}

std::string sourcesOf(uint64_t mask) {
  std::string out;
  std::lock_guard<std::mutex> lock(registryMutex());
  const auto& names = registry();
  // The limit of 64 keeps the shift below within the width of the mask.
  for (size_t i = 0; i < names.size() && i < 64; ++i) {
    if (!(mask & (uint64_t{1} << i))) continue;
    if (!out.empty()) out += ", ";
    out += names[i];
  }
  // Leaves room for the terminator in the 128-byte buffers that copyInto fills; a long list is
  // cut, possibly in the middle of a name.
  if (out.size() > 127) out.resize(127);
  return out;
}

void copyInto(const std::string& text, char out[128]) {
  const size_t n = std::min<size_t>(text.size(), 127);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Marks of an archive: the sources block was written / the names read back.
const char kSourcesWrittenKey = 0;
// Only the addresses of these two keys matter, as they tell the context entries of an archive
// apart. Their values are never read.
const char kArchivedNamesKey = 0;

// Frees the name list that abl_unarchive hands to the archive, so the list lives as long as the
// archive's context needs it.
void freeNames(Archive*, void* argument) { delete static_cast<std::vector<std::string>*>(argument); }

}  // namespace

AblTable* abl_table_new() { return new (std::nothrow) AblTable; }

void abl_table_clear(AblTable* table) {
  if (!table) return;
  *table = AblTable{};
}

void abl_table_free(AblTable* table) { delete table; }

// Gives the mask bit of a source name, registering it on first use: the third name gets bit 2,
// value 4. A null name or a full registry gives 0, and the clue is then kept without a source.
uint64_t abl_source_bit(const char* name) {
  if (!name) return 0;
  // One lock spans both the search and the append, so two threads cannot register the same name
  // twice.
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& names = registry();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return uint64_t{1} << i;
  if (names.size() >= kAblMaxSources) return 0;
  std::string copy(name);
  if (copy.size() > 63) copy.resize(63);
  names.push_back(copy);
  return uint64_t{1} << (names.size() - 1);
}

// Returns a copy, so the caller can walk the names without holding the lock.
std::vector<std::string> abl_source_names() {
  std::lock_guard<std::mutex> lock(registryMutex());
  return registry();
}

// Masks in existing tables keep their bits, which will then stand for whichever names are
// registered next. Tables filled before a reset should not have their sources read after it.
void abl_registry_reset() {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().clear();
}

// Not symmetric: a must state the same block size and offset that b states, but may state more. So
// {4096, offset 1024} matches a b of {4096}, and not the other way round. abl_add asks in both
// directions.
bool abl_matches(const AblEntry& a, const AblEntry& b) {
  if (b.flags & kAblHasBlockSize) {
    if (!(a.flags & kAblHasBlockSize) || a.block_size != b.block_size) return false;
  }
  if (b.flags & kAblHasOffset) {
    if (!(a.flags & kAblHasOffset) || a.offset != b.offset) return false;
  }
  if (!(b.flags & kAblHasAlignment)) return true;
  if ((a.flags & kAblHasAlignment) && a.alignment != b.alignment) return false;
  // An alignment can be checked against a known layout, as it is the offset's remainder within a
  // block: offset 5120 with 4096-byte blocks gives 5120 & 4095 = 1024. The mask works only for
  // powers of two, and gives a non-negative remainder for negative offsets too: -1024 gives 3072.
  if ((a.flags & kAblHasBlockSize) && (a.flags & kAblHasOffset) && isPowerOfTwo(a.block_size))
    return static_cast<int64_t>(b.alignment) == (a.offset & (a.block_size - 1));
  return true;
}

// Merges a clue into the first entry it agrees with, or appends it. The kind takes no part in the
// matching, so clues of different kinds can share an entry. Only an append sorts the table;
// abl_copy_sorted and abl_get order their own copies.
void abl_add(AblTable* table, int32_t kind, const char* source, uint32_t score, int32_t blockSize,
             int32_t alignment, int64_t offset, uint16_t flags) {
  if (!table) return;
  const uint64_t bit = abl_source_bit(source);
  AblEntry n;
  n.kind = kind;
  n.score = score;
  n.block_size = blockSize;
  n.alignment = alignment;
  n.offset = offset;
  n.flags = flags;
  // The source is credited only for the values it states, so each value can later be listed with
  // the sources that gave it.
  if (flags & kAblHasBlockSize) n.bs_sources = bit;
  if (flags & kAblHasOffset) n.offset_sources = bit;
  if (flags & kAblHasAlignment) n.alignment_sources = bit;

  for (int i = 0; i < table->count; ++i) {
    AblEntry& e = table->entries[i];
    if (abl_matches(e, n)) {
      // Scores are compared only between clues that state the same fields, since a score for a
      // block size alone does not rate a block size with an offset. The better ratio wins, not the
      // higher points: 3/4 replaces 50/100.
      if (e.flags == n.flags && scoreMax(e.score) != 0 && scoreMax(n.score) != 0) {
        const double rn = static_cast<double>(scorePoints(n.score)) / scoreMax(n.score);
        const double re = static_cast<double>(scorePoints(e.score)) / scoreMax(e.score);
        if (rn > re) e.score = n.score;
      }
      if (n.flags & kAblHasBlockSize) e.bs_sources |= bit;
      if (n.flags & kAblHasOffset) e.offset_sources |= bit;
      if (n.flags & kAblHasAlignment) e.alignment_sources |= bit;
      return;
    }
    // The new clue covers the entry, as {4096, offset 1024} covers {4096}. It takes the entry's
    // place with its own kind and score, and inherits the sources found so far.
    if (abl_matches(n, e)) {
      n.bs_sources |= e.bs_sources;
      n.offset_sources |= e.offset_sources;
      n.alignment_sources |= e.alignment_sources;
      e = n;
      return;
    }
  }
  // A full table drops the new clue silently. Merges come before this test, so existing entries
  // still gain sources when there is no room.
  if (table->count >= kAblMaxEntries) return;
  table->entries[table->count++] = n;
  if (table->count >= 2) std::sort(table->entries, table->entries + table->count, scoreBefore);
}

// In these wrappers a 0 for alignment or offset only fills the parameter. The flags decide which
// values the entry states.
void abl_add_k1_bs(AblTable* t, const char* s, uint32_t score, int32_t bs) {
  abl_add(t, 1, s, score, bs, 0, 0, kAblHasBlockSize);
}
void abl_add_k1_bs_offset(AblTable* t, const char* s, uint32_t score, int32_t bs, int64_t offset) {
  abl_add(t, 1, s, score, bs, 0, offset, kAblHasBlockSize | kAblHasOffset);
}
void abl_add_k2_bs(AblTable* t, const char* s, uint32_t score, int32_t bs) {
  abl_add(t, 2, s, score, bs, 0, 0, kAblHasBlockSize);
}
void abl_add_k2_bs_offset(AblTable* t, const char* s, uint32_t score, int32_t bs, int64_t offset) {
  abl_add(t, 2, s, score, bs, 0, offset, kAblHasBlockSize | kAblHasOffset);
}
void abl_add_k2_bs_alignment(AblTable* t, const char* s, uint32_t score, int32_t bs, int32_t alignment) {
  abl_add(t, 2, s, score, bs, alignment, 0, kAblHasBlockSize | kAblHasAlignment);
}

// Kind 0 takes entries of every kind. A null table gives an empty list.
std::vector<AblEntry> abl_copy_sorted(const AblTable* table, int32_t kind) {
  std::vector<AblEntry> out;
  if (!table) return out;
  for (int i = 0; i < table->count; ++i)
    if (kind == 0 || table->entries[i].kind == kind) out.push_back(table->entries[i]);
  std::sort(out.begin(), out.end(), listingBefore);
  return out;
}

std::vector<AblEntry> abl_copy_kind2(const AblTable* table) { return abl_copy_sorted(table, 2); }

// n is the rank in the listing order over all kinds, with 0 the best. On -1 the outputs are left
// untouched, and either output pointer may be null.
int abl_get(const AblTable* table, int n, int32_t* blockSize, int64_t* offset) {
  // The listing order of abl_copy_sorted, sorted in place on the stack: every listed item
  // asks for the current layout, and a heap copy per item was a large part of listing it.
  if (!table || n < 0) return -1;
  // Keeps the copy below within the entries array even if the stored count is out of range.
  const int count = std::clamp(table->count, 0, kAblMaxEntries);
  if (n >= count) return -1;
  // A volume read by a quick scan has one layout: nothing to order.
  if (count == 1) {
    if (blockSize) *blockSize = table->entries[0].block_size;
    if (offset) *offset = table->entries[0].offset;
    return 0;
  }
  // A table holds a handful of entries; a long one takes the heap.
  constexpr int kOnStack = 16;
  std::array<AblEntry, kOnStack> local;
  std::vector<AblEntry> heap;
  AblEntry* sorted = local.data();
  if (count > kOnStack) {
    heap.resize(static_cast<size_t>(count));
    sorted = heap.data();
  }
  std::copy(table->entries, table->entries + count, sorted);
  std::sort(sorted, sorted + count, listingBefore);
  if (blockSize) *blockSize = sorted[n].block_size;
  if (offset) *offset = sorted[n].offset;
  return 0;
}

std::string abl_bs_sources(const AblEntry& e) { return sourcesOf(e.bs_sources); }
std::string abl_offset_sources(const AblEntry& e) { return sourcesOf(e.offset_sources); }
std::string abl_alignment_sources(const AblEntry& e) { return sourcesOf(e.alignment_sources); }
void abl_bs_sources_into(const AblEntry& e, char out[128]) { copyInto(abl_bs_sources(e), out); }
void abl_offset_sources_into(const AblEntry& e, char out[128]) { copyInto(abl_offset_sources(e), out); }

// Prints in the table's own order, so the numbers shown need not match the ranks abl_get takes.
void abl_print(const AblTable* table) {
  if (!table) return;
  for (int i = 0; i < table->count; ++i) {
    const AblEntry& e = table->entries[i];
    log_info("  [%d] score=%d/%d:", i, scorePoints(e.score), scoreMax(e.score));
    log_info("     bs=%d from %s", e.block_size, abl_bs_sources(e).c_str());
    log_info("     offset=%llx from %s", static_cast<unsigned long long>(e.offset),
             abl_offset_sources(e).c_str());
    log_info("     alignment=%d from %s", e.alignment, abl_alignment_sources(e).c_str());
  }
}

// Writes the fixed little-endian image that abl_table_unpack reads. All slots are written, used or
// not, and the count follows the last one.
void abl_table_pack(const AblTable* table, uint8_t out[kAblTableSize]) {
  // Zeroing first gives the gaps between fields, such as bytes 36 to 39 of each entry, a defined
  // value. It also makes a null table pack as an empty one.
  std::memset(out, 0, kAblTableSize);
  if (!table) return;
  for (int i = 0; i < kAblMaxEntries; ++i) {
    const AblEntry& e = table->entries[i];
    uint8_t* p = out + static_cast<size_t>(i) * kAblEntrySize;
    write_le32(p, static_cast<uint32_t>(e.kind));
    write_le32(p + 4, e.score);
    write_le64(p + 8, e.bs_sources);
    write_le64(p + 16, e.offset_sources);
    write_le64(p + 24, e.alignment_sources);
    write_le32(p + 32, static_cast<uint32_t>(e.block_size));
    write_le64(p + 40, static_cast<uint64_t>(e.offset));
    write_le32(p + 48, static_cast<uint32_t>(e.alignment));
    write_le16(p + 52, e.flags);
  }
  write_le32(out + kAblMaxEntries * kAblEntrySize, static_cast<uint32_t>(table->count));
}

// The length alone tells the two layouts apart. Everything is read into a local table and copied
// at the end, so a failure leaves the caller's table as it was. Source masks come out with the bit
// numbers they were stored with; abl_unarchive translates them.
int abl_table_unpack(const uint8_t* data, size_t length, AblTable* table) {
  if (!data || !table) return -16;
  AblTable t;
  if (length == kAblTableSize) {
    const int32_t count = static_cast<int32_t>(read_le32(data + kAblMaxEntries * kAblEntrySize));
    if (count < 0 || count > kAblMaxEntries) return -16;
    for (int i = 0; i < kAblMaxEntries; ++i) {
      const uint8_t* p = data + static_cast<size_t>(i) * kAblEntrySize;
      AblEntry& e = t.entries[i];
      e.kind = static_cast<int32_t>(read_le32(p));
      e.score = read_le32(p + 4);
      e.bs_sources = read_le64(p + 8);
      e.offset_sources = read_le64(p + 16);
      e.alignment_sources = read_le64(p + 24);
      e.block_size = static_cast<int32_t>(read_le32(p + 32));
      e.offset = static_cast<int64_t>(read_le64(p + 40));
      e.alignment = static_cast<int32_t>(read_le32(p + 48));
      e.flags = read_le16(p + 52);
    }
    t.count = count;
  } else if (length == kAblOldTableSize) {
    int32_t count = static_cast<int32_t>(read_le32(data + kAblMaxEntries * kAblOldEntrySize));
    if (count < 0) return -16;
    // In this layout a count that is too large is cut to the table size, whereas the current
    // layout rejects it.
    count = std::min(count, kAblMaxEntries);
    for (int i = 0; i < kAblMaxEntries; ++i) {
      const uint8_t* p = data + static_cast<size_t>(i) * kAblOldEntrySize;
      AblEntry& e = t.entries[i];
      e.kind = static_cast<int32_t>(read_le32(p));
      e.score = read_le32(p + 4);
      e.bs_sources = read_le64(p + 8);
      e.offset_sources = read_le64(p + 16);
      e.alignment_sources = read_le64(p + 24);
      e.block_size = static_cast<int32_t>(read_le32(p + 32));
      // This layout has no gap after the block size, so the offset sits at 36 instead of 40 and
      // the later fields move down by 4.
      e.offset = static_cast<int64_t>(read_le64(p + 36));
      e.alignment = static_cast<int32_t>(read_le32(p + 44));
      e.flags = read_le16(p + 48);
    }
    t.count = count;
  } else {
    return -16;
  }
  *table = t;
  return 0;
}

int abl_archive(Archive* archive, const char* name, const AblTable* table) {
  if (!archive) return -12;
  int status = 0;
  // The source names are written once per archive, before its first table. Masks refer to names by
  // position in that list, so sources must be registered before then: bits of later names find no
  // name on reading.
  if (!archive_get_context(archive, &kSourcesWrittenKey)) {
    const std::vector<std::string> names = abl_source_names();
    if ((status = archive_start_block(archive, "abl_sources", 1)) < 0 ||
        (status = archive_long(archive, "n", static_cast<int32_t>(names.size()))) < 0) {
      log_error("%s: archive error for %d", "maybe_archive_sources", status);
      return status;
    }
    for (const std::string& n : names) {
      if ((status = archive_string(archive, "source", n.c_str())) < 0) {
        log_error("%s: archive error for %d", "maybe_archive_sources", status);
        return status;
      }
    }
    if ((status = archive_end_block(archive, "abl_sources")) < 0) {
      log_error("%s: archive error for %d", "maybe_archive_sources", status);
      return status;
    }
    // Set only once the whole block is written, so a failed attempt does not count as done. The
    // value only has to be non-null.
    archive_set_context(archive, &kSourcesWrittenKey, const_cast<char*>(&kSourcesWrittenKey));
  }
  // A null table is stored as "exist" 0 with no bytes, and abl_unarchive gives it back as a null
  // table.
  if ((status = archive_start_block(archive, name, 1)) < 0 ||
      (status = archive_char(archive, "exist", table ? 1 : 0)) < 0) {
    log_error("%s: archive error for %d", "abl_archive", status);
    return status;
  }
  if (table) {
    uint8_t bytes[kAblTableSize];
    abl_table_pack(table, bytes);
    if ((status = archive_bytes(archive, "AblTable", bytes, static_cast<int32_t>(kAblTableSize))) < 0) {
      log_error("%s: archive error for %d", "abl_archive", status);
      return status;
    }
  }
  if ((status = archive_end_block(archive, name)) < 0) {
    log_error("%s: archive error for %d", "abl_archive", status);
    return status;
  }
  return 0;
}

namespace {

// Translates the bits of a mask from archived name numbers to registry numbers.
uint64_t translate(uint64_t mask, const std::vector<uint64_t>& bitOf) {
  // If a name was number 0 in the archive and is bit 2 in this run's registry, mask 1 becomes 4.
  // Bits beyond the archived names are dropped.
  uint64_t out = 0;
  for (size_t m = 0; m < bitOf.size(); ++m)
    if (mask & (uint64_t{1} << m)) out |= bitOf[m];
  return out;
}

}  // namespace

// Must read in the order abl_archive writes: the names before the first table, then each table's
// block. On success the caller owns the table and frees it with abl_table_free; a null table with
// status 0 means none was saved.
int abl_unarchive(Archive* archive, const char* name, AblTable** table) {
  if (!archive || !table) return -12;
  *table = nullptr;
  int status = 0;
  auto* names = static_cast<std::vector<std::string>*>(archive_get_context(archive, &kArchivedNamesKey));
  if (!names) {
    int32_t n = 0;
    if ((status = archive_start_block(archive, "abl_sources", 1)) < 0 ||
        (status = unarchive_long(archive, "n", &n)) < 0) {
      log_error("%s: archive error for %d", "maybe_unarchive_sources", status);
      archive_end_block(archive, "abl_sources");
      return status;
    }
    // The count comes from the archive, so it is checked before it drives the loop.
    if (n < 0 || n > kAblMaxSources) {
      archive_end_block(archive, "abl_sources");
      return -16;
    }
    names = new std::vector<std::string>;
    archive_set_context(archive, &kArchivedNamesKey, names);
    // Registered before the names are read, so the list is also freed when a read fails partway.
    archive_add_free_callback(archive, freeNames, names);
    for (int32_t i = 0; i < n; ++i) {
      if ((status = unarchive_string(archive, "source")) < 0) {
        log_error("%s: archive error for %d", "maybe_unarchive_sources", status);
        archive_end_block(archive, "abl_sources");
        return status;
      }
      names->push_back(archive_scratch_text(archive));
      abl_source_bit(names->back().c_str());
    }
    if ((status = archive_end_block(archive, "abl_sources")) < 0) return status;
  }
  int8_t exist = 0;
  if ((status = archive_start_block(archive, name, 1)) < 0 ||
      (status = unarchive_char(archive, "exist", &exist)) < 0) {
    log_error("%s: archive error for %d", "abl_unarchive", status);
    archive_end_block(archive, name);
    return status;
  }
  if (exist == 0) return archive_end_block(archive, name) < 0 ? -16 : 0;
  const uint8_t* data = nullptr;
  int32_t length = 0;
  if ((status = unarchive_bytes(archive, "AblTable", &data, &length)) < 0) {
    log_error("%s: archive error for %d", "abl_unarchive", status);
    archive_end_block(archive, name);
    return status;
  }
  AblTable* t = abl_table_new();
  // abl_table_free accepts null, so a failed allocation and a rejected image share this path.
  if (!t || abl_table_unpack(data, static_cast<size_t>(length), t) != 0) {
    abl_table_free(t);
    archive_end_block(archive, name);
    return -16;
  }
  archive_end_block(archive, name);
  std::vector<uint64_t> bitOf;
  // Bits are looked up again for every table, not kept from the first read, so they match the
  // registry as it is now. A name that finds no room gives 0, and its bit vanishes from the masks.
  for (const std::string& n : *names) bitOf.push_back(abl_source_bit(n.c_str()));
  for (int i = 0; i < t->count; ++i) {
    AblEntry& e = t->entries[i];
    e.bs_sources = translate(e.bs_sources, bitOf);
    e.offset_sources = translate(e.offset_sources, bitOf);
    e.alignment_sources = translate(e.alignment_sources, bitOf);
  }
  *table = t;
  return 0;
}
