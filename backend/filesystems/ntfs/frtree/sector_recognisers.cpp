/*
 * Decides from raw bytes whether a sector is a partition sector, a boot sector or the start of an
 * MFT record, and keeps lists of sector ranges. Recognition goes from cheap to costly: signatures
 * and header fields are tested first, and just an MFT candidate that passes them is copied,
 * repaired and walked attribute by attribute. The range code relies on ascending order throughout:
 * ranges are joined with one pending range, which has to be flushed before the list is complete.
 * Newly collected unreadable sectors take part in overlap queries after they have been
 * consolidated into the sorted list.
 */
#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "backend/codecs/ntfs_record.h"
#include "backend/filesystems/fat/fat_format.h"
#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"

namespace {

// Every pointer these recognisers take holds a sector of 512 bytes or more; a partition
// entry is 16 bytes of one.
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kPartitionEntryBytes = 16;

constexpr std::array<bool, 256> makeKnownTypes() {
  std::array<bool, 256> t{};
  for (int c : {0x01, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0F, 0x17, 0x86}) t[static_cast<size_t>(c)] = true;
  return t;
}
// A type outside this table neither vouches for a partition sector nor rules it out.
constexpr std::array<bool, 256> kKnownTypes = makeKnownTypes();

// UTF-16LE spellings of the three system files the scan looks for.
constexpr uint8_t kMftName[] = {'$', 0, 'M', 0, 'F', 0, 'T', 0};
constexpr uint8_t kMirrName[] = {'$', 0, 'M', 0, 'F', 0, 'T', 0, 'M', 0, 'i', 0, 'r', 0, 'r', 0};
constexpr uint8_t kBitmapName[] = {'$', 0, 'B', 0, 'i', 0, 't', 0, 'm', 0, 'a', 0, 'p', 0};

// False means that the attribute chain is broken. True comes at the end marker, or early at the
// unnamed non-resident data attribute of a system file. The name has to be met before the data for
// this to work, which holds because NTFS orders attributes by type and the file name type is the
// lower one.
bool walkMftRecord(MutableByteView record, uint32_t used, uint32_t attributesOffset, MftRecordSighting& s) {
  const ByteView view(record.data(), used);
  ntfs::AttributeCursor c;
  c.offset = attributesOffset;
  for (;;) {
    if (!ntfs::nextAttribute(view, c)) return false;
    if (c.type == ntfs::kAttrEnd) return true;
    if (c.type == ntfs::kAttrFileName && c.resident && c.nameLength == 0) {
      ntfs::ResidentValue v;
      if (ntfs::residentValue(view, c, v)) {
        const ByteView value = slice(view, c.offset + v.offset, v.length);
        // The name's length is counted in UTF-16 units, hence the doubling: $MFT has 4 units, so 8
        // bytes are taken from offset 66.
        const uint32_t chars = value.getU8(64);
        const ByteView name = slice(value, 66, 2 * chars);
        if (ntfs::bytesEqual(name, kMftName, sizeof kMftName)) s.kind = 1;
        else if (ntfs::bytesEqual(name, kMirrName, sizeof kMirrName)) s.kind = 2;
        else if (ntfs::bytesEqual(name, kBitmapName, sizeof kBitmapName)) s.kind = 3;
      }
    } else if (c.type == ntfs::kAttrData && !c.resident && c.nameLength == 0 && c.startVcn == 0 &&
               s.kind != 0) {
      ntfs::RunlistLocation l;
      // The record itself is still good, so it counts as a sighting with its kind set and size and
      // cluster left at -1.
      if (!ntfs::runlistLocation(view, c, l)) return true;
      s.dataSize = static_cast<int64_t>(l.realSize);
      ntfs::RunlistElement e;
      // A run without an offset is sparse and has no place on the disk, so firstLcn stays at -1.
      if (ntfs::decodeRunlistElement(view.data() + c.offset + l.offset, l.length, e) && e.offsetSize != 0)
        s.firstLcn = e.clusterOffset;
      return true;
    }
    c.offset += c.length;
  }
}

} // namespace

// The boot flag must be 0x00 or 0x80. An entry of type 0 is empty and passes whatever its start
// and size; any other type needs both to be nonzero.
bool isValidPartitionEntry(const uint8_t* p) {
  const ByteView e(p, kPartitionEntryBytes);
  if (e.peekU8(0) != 0x00 && e.peekU8(0) != 0x80) return false;
  return e.peekU8(4) == 0 || (e.peekLE32(8) != 0 && e.peekLE32(12) != 0);
}

bool isPartitionSector(const uint8_t* p) {
  const ByteView s(p, kSectorBytes);
  if (s.peekLE16(510) != 0xAA55) return false;
  bool known = false;
  int empty = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // The four entries start at 446, 462, 478 and 494, and the last ends at 510, where the
    // signature begins.
    const uint32_t e = 446 + kPartitionEntryBytes * i;
    const uint8_t type = s.peekU8(e + 4);
    if (kKnownTypes[type]) {
      const uint8_t boot = s.peekU8(e);
      // One entry of a known type with a bad flag, start or size rejects the whole sector.
      if ((boot != 0x00 && boot != 0x80) || s.peekLE32(e + 8) == 0 || s.peekLE32(e + 12) == 0) return false;
      known = true;
    }
    empty += type == 0;
  }
  // The signature alone is not enough, as boot sectors carry it too; at least one entry must have
  // a known type.
  return known && empty < 4;
}

bool isExtendedPartitionType(uint8_t type) { return type == 0x05 || type == 0x0F; }

// FAT is tried before NTFS. The caller's summary is written on a match and otherwise left
// untouched.
bool recogniseBootSector(const uint8_t* s, BootSectorSummary& out) {
  const ByteView sector(s, kSectorBytes);
  FatBootSector f;
  readFatBootSector(sector, f);
  const uint32_t total = f.totalSectors(), spf = f.sectorsPerFat();
  if (f.bytesPerSector == 512 && f.signature == 0xAA55 && f.sectorsPerCluster != 0 && f.fatCount == 2 &&
      total != 0 && spf != 0) {
    BootSectorSummary b;
    b.kind = kBootKindFat;
    b.totalSectors = total;
    b.sectorsPerCluster = f.sectorsPerCluster;
    b.sectorsPerFat = spf;
    b.reservedSectors = f.reservedSectors;
    b.rootEntries = f.rootEntries;
    // The FATs follow the reserved sectors, and the test above has made sure that there are two of
    // them.
    const uint32_t base = b.reservedSectors + 2 * spf;
    if (b.rootEntries != 0) {
      b.rootCluster = 0;
      b.rootDirStart = base;
      // A fixed root directory sits between the FATs and cluster 2, in 32-byte entries rounded up
      // to sectors. With 1 reserved sector, 200 sectors per FAT and 512 entries, the base is 401
      // and the data starts at 401 + 32 = 433.
      b.dataStart = base + (b.rootEntries * 32 + 511) / 512;
    } else {
      b.rootCluster = f.rootCluster;
      b.dataStart = base;
      // Cluster numbering starts at 2: root cluster 5 with 8 sectors per cluster lies 24 sectors
      // after the data start.
      b.rootDirStart = base + b.sectorsPerCluster * (b.rootCluster - 2);
    }
    out = b;
    return true;
  }
  NtfsBootSummary n;
  if (parseNtfsBootSector(sector, n)) {
    out = BootSectorSummary{};
    out.kind = kBootKindNtfs;
    out.ntfs = n;
    return true;
  }
  return false;
}

// Compares the fields that belong to the shared kind. Two summaries of neither kind are unequal,
// so blank ones do not match each other.
bool bootSummariesEqual(const BootSectorSummary& a, const BootSectorSummary& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == kBootKindFat)
    return a.totalSectors == b.totalSectors && a.sectorsPerCluster == b.sectorsPerCluster &&
           a.sectorsPerFat == b.sectorsPerFat && a.reservedSectors == b.reservedSectors &&
           a.rootCluster == b.rootCluster && a.rootEntries == b.rootEntries &&
           a.dataStart == b.dataStart && a.rootDirStart == b.rootDirStart;
  if (a.kind == kBootKindNtfs)
    return a.ntfs.bytesPerSector == b.ntfs.bytesPerSector && a.ntfs.totalSectors == b.ntfs.totalSectors &&
           a.ntfs.sectorsPerCluster == b.ntfs.sectorsPerCluster && a.ntfs.mftLcn == b.ntfs.mftLcn &&
           a.ntfs.mftMirrLcn == b.ntfs.mftMirrLcn &&
           a.ntfs.sectorsPerFileRecord == b.ntfs.sectorsPerFileRecord;
  return false;
}

bool recogniseMftRecord(const uint8_t* bytes, uint64_t available, MftRecordSighting& sighting,
                        uint32_t& recordSize) {
  // The header checks read the caller's bytes in place; most sectors fail the magic.
  if (available < kSectorBytes) return false;
  const ByteView head(bytes, kSectorBytes);
  if (head.peekLE32(0) != ntfs::kFileMagic) return false;
  const uint32_t count = head.peekLE16(ntfs::record::kUpdateSequenceCount);
  const uint32_t allocated = head.peekLE32(ntfs::record::kBytesAllocated);
  const uint32_t used = head.peekLE32(ntfs::record::kBytesInUse);
  const uint32_t attributes = head.peekLE16(ntfs::record::kFirstAttributeOffset);
  // The update sequence holds one number for the record and one for each 512-byte block, so a
  // count of 3 requires 1024 allocated bytes. Requiring this also rules out sizes that are not
  // whole blocks.
  if (count == 0 || allocated != (count - 1) * 512u || allocated == 0 || used > allocated ||
      attributes >= used)
    return false;
  // From here on the sighting is overwritten even if the record fails later, so the caller may use
  // it just when the result is true. recordSize is set on success alone.
  sighting = MftRecordSighting{};
  if (available < allocated) return false;

  // The candidate is copied so that its update sequence can be applied.
  thread_local std::vector<uint8_t> copy;
  copy.assign(bytes, bytes + allocated);
  try {
    const MutableByteView record(copy.data(), allocated);
    // On disk the last two bytes of each block are replaced by the sequence number. They must be
    // restored before the walk, or attributes that cross a block end would be read wrongly.
    if (!ntfs::fixupRecord(record, true)) return false;
    if (!walkMftRecord(record, used, attributes, sighting)) return false;
  } catch (const std::out_of_range&) {
    return false;
  }
  recordSize = allocated;
  return true;
}

// A length below 12 is compared with the start of the text, so zero bytes count as filler.
bool isUnreadableFiller(const uint8_t* bytes, uint64_t length) {
  if (length <= kUnreadableTextLength)
    return std::memcmp(bytes, kUnreadableText, length) == 0;
  // The text repeats with a period of 12: the first copy, then every byte equal to the one
  // 12 bytes before it.
  return std::memcmp(bytes, kUnreadableText, kUnreadableTextLength) == 0 &&
         std::memcmp(bytes + kUnreadableTextLength, bytes, length - kUnreadableTextLength) == 0;
}

void fillUnreadable(uint8_t* bytes, uint64_t length) {
  // One copy of the text, then what is written so far after itself: a damaged entry can ask for
  // gigabytes of filler, which a byte at a time takes minutes.
  const uint64_t first = std::min<uint64_t>(length, kUnreadableTextLength);
  std::memcpy(bytes, kUnreadableText, first);
  for (uint64_t done = first; done < length;) {
    // The copied part doubles: 512 bytes grow as 12, 24, 48, 96, 192, 384 and then a last piece of
    // 128. Taking no more than done keeps source and destination apart, and done is a multiple of
    // 12 before each copy, so the text stays in step.
    const uint64_t n = std::min(done, length - done);
    std::memcpy(bytes + done, bytes, n);
    done += n;
  }
}

// A pending [10, 12) and an added start of 12 with count 3 become [10, 15). pendingStart is not
// lowered on a join, so a range added out of order would lose its front. A count of 0 that joins
// nothing leaves no pending range.
void SectorRanges::add(uint64_t start, uint64_t count) {
  const uint64_t end = start + count;
  if (pendingStart != pendingEnd && start <= pendingEnd) {
    pendingEnd = std::max(pendingEnd, end);
    return;
  }
  flush();
  pendingStart = start;
  pendingEnd = end;
}

// Has to follow the last add, or the final range stays pending and is missing from the list.
void SectorRanges::flush() {
  if (pendingStart != pendingEnd) ranges.push_back({pendingStart, pendingEnd - pendingStart});
  pendingStart = pendingEnd = 0;
}

std::vector<SectorRange> mergeSectorRanges(const std::vector<SectorRange>& a,
                                           const std::vector<SectorRange>& b) {
  SectorRanges out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Takes whichever list has the lower start, which gives add the ascending order it needs.
    const bool takeA = j == b.size() || (i < a.size() && a[i].start <= b[j].start);
    const SectorRange& r = takeA ? a[i++] : b[j++];
    out.add(r.start, r.count);
  }
  out.flush();
  // A member of a local object is not moved implicitly on return; without the move the vector
  // would be copied.
  return std::move(out.ranges);
}

void UnreadableList::consolidate() {
  // The pending range must be in the list before the merge. The collected ranges are cleared
  // afterwards so that the next call does not merge them again.
  collector_.flush();
  sorted_ = mergeSectorRanges(sorted_, collector_.ranges);
  collector_.ranges.clear();
}

bool UnreadableList::overlapsUnreadable(uint64_t lba, uint64_t count) const {
  const uint64_t end = lba + count;
  for (const SectorRange& r : sorted_) {
    // The list is sorted, so no later range can reach back below end.
    if (r.start >= end) break;
    if (r.start + r.count > lba) return true;
  }
  return false;
}
