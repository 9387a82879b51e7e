#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"
#include "backend/codecs/ntfs_record.h"

namespace {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr std::array<bool, 256> makeKnownTypes() {
  std::array<bool, 256> t{};
  for (int c : {0x01, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0F, 0x17, 0x86}) t[static_cast<size_t>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kKnownTypes = makeKnownTypes();

// The entries of one FAT sector from entry 2: 0 and values from `reserved` up are skipped,
// 1 and 2 reject, every other value must be unique in the sector.
template <class Get>
bool fatEntriesOk(int count, uint32_t reserved, Get get) {
  uint32_t values[340];
  int n = 0;
  for (int i = 2; i < count; ++i) {
    const uint32_t v = get(i);
    if (v == 0 || v >= reserved) continue;
    if (v <= 2) return false;
    values[n++] = v;
  }
  std::sort(values, values + n);
  return std::adjacent_find(values, values + n) == values + n;
}

uint32_t fat12Entry(const uint8_t* s, int n) {
  const int p = 3 * n;
  const uint8_t b = s[p / 2], next = s[p / 2 + 1];
  return (p & 1) ? (static_cast<uint32_t>(next) << 4) | (b >> 4) : ((next & 0x0Fu) << 8) | b;
}

// UTF-16LE spellings of the three system files the scan looks for.
constexpr uint8_t kMftName[] = {'$', 0, 'M', 0, 'F', 0, 'T', 0};
constexpr uint8_t kMirrName[] = {'$', 0, 'M', 0, 'F', 0, 'T', 0, 'M', 0, 'i', 0, 'r', 0, 'r', 0};
constexpr uint8_t kBitmapName[] = {'$', 0, 'B', 0, 'i', 0, 't', 0, 'm', 0, 'a', 0, 'p', 0};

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
        const uint32_t chars = value.getU8(64);
        const ByteView name = slice(value, 66, 2 * chars);
        if (ntfs::bytesEqual(name, kMftName, sizeof kMftName)) s.kind = 1;
        else if (ntfs::bytesEqual(name, kMirrName, sizeof kMirrName)) s.kind = 2;
        else if (ntfs::bytesEqual(name, kBitmapName, sizeof kBitmapName)) s.kind = 3;
      }
    } else if (c.type == ntfs::kAttrData && !c.resident && c.nameLength == 0 && c.startVcn == 0 &&
               s.kind != 0) {
      ntfs::RunlistLocation l;
      if (!ntfs::runlistLocation(view, c, l)) return true;
      s.dataSize = static_cast<int64_t>(l.realSize);
      ntfs::RunlistElement e;
      if (ntfs::decodeRunlistElement(view.data() + c.offset + l.offset, l.length, e) && e.offsetSize != 0)
        s.firstLcn = e.clusterOffset;
      return true;
    }
    c.offset += c.length;
  }
}

} // namespace

bool isValidPartitionEntry(const uint8_t* e) {
  if (e[0] != 0x00 && e[0] != 0x80) return false;
  return e[4] == 0 || (le32(e + 8) != 0 && le32(e + 12) != 0);
}

bool isPartitionSector(const uint8_t* s) {
  if (le16(s + 510) != 0xAA55) return false;
  bool known = false;
  int empty = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = s + 446 + 16 * i;
    if (kKnownTypes[e[4]]) {
      if ((e[0] != 0x00 && e[0] != 0x80) || le32(e + 8) == 0 || le32(e + 12) == 0) return false;
      known = true;
    }
    empty += e[4] == 0;
  }
  return known && empty < 4;
}

bool recogniseBootSector(const uint8_t* s, BootSectorSummary& out) {
  const uint32_t total16 = le16(s + 19), spf16 = le16(s + 22);
  const uint32_t total = total16 != 0 ? total16 : le32(s + 32);
  const uint32_t spf = spf16 != 0 ? spf16 : le32(s + 36);
  if (le16(s + 11) == 512 && le16(s + 510) == 0xAA55 && s[13] != 0 && s[16] == 2 && total != 0 &&
      spf != 0) {
    BootSectorSummary b;
    b.kind = kBootKindFat;
    b.totalSectors = total;
    b.sectorsPerCluster = s[13];
    b.sectorsPerFat = spf;
    b.reservedSectors = le16(s + 14);
    b.rootEntries = le16(s + 17);
    const uint32_t base = b.reservedSectors + 2 * spf;
    if (b.rootEntries != 0) {
      b.rootCluster = 0;
      b.rootDirStart = base;
      b.dataStart = base + (b.rootEntries * 32 + 511) / 512;
    } else {
      b.rootCluster = le32(s + 44);
      b.dataStart = base;
      b.rootDirStart = base + b.sectorsPerCluster * (b.rootCluster - 2);
    }
    out = b;
    return true;
  }
  NtfsBootSummary n;
  if (parseNtfsBootSector(ByteView(s, 512), n)) {
    out = BootSectorSummary{};
    out.kind = kBootKindNtfs;
    out.ntfs = n;
    return true;
  }
  return false;
}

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

bool recogniseFatStart(const uint8_t* s, uint32_t& fatType) {
  const uint32_t first = le32(s), second = le32(s + 4);
  const uint32_t first30 = first & 0x3FFFFFFF;
  const bool fat16 = (first30 == 0x3FFFFFF8 || first30 == 0x3FFFFFF0) &&
                     fatEntriesOk(256, 0xFFF0, [s](int i) { return static_cast<uint32_t>(le16(s + 2 * i)); });
  const uint32_t first28 = first & 0x0FFFFFFF;
  const bool fat32 = (first28 == 0x0FFFFFF8 || first28 == 0x0FFFFFF0) &&
                     (second & 0x03FFFFFF) == 0x03FFFFFF &&
                     fatEntriesOk(128, 0x0FFFFFF0, [s](int i) { return le32(s + 4 * i) & 0x0FFFFFFF; });
  if (fat16 || fat32) {
    fatType = fat16 && fat32 ? 4 : (fat16 ? 2 : 3);
    return true;
  }
  if ((s[0] == 0xF8 || s[0] == 0xF0) && s[1] == 0xFF && s[2] == 0xFF &&
      fatEntriesOk(340, 0xFF0, [s](int i) { return fat12Entry(s, i); })) {
    fatType = 1;
    return true;
  }
  return false;
}

bool recogniseMftRecord(const uint8_t* bytes, uint64_t available, MftRecordSighting& sighting,
                        uint32_t& recordSize) {
  // The header checks read the caller's bytes in place; most sectors fail the magic.
  if (available < 512 || le32(bytes) != ntfs::kFileMagic) return false;
  const uint32_t count = le16(bytes + ntfs::record::kUpdateSequenceCount);
  const uint32_t allocated = le32(bytes + ntfs::record::kBytesAllocated);
  const uint32_t used = le32(bytes + ntfs::record::kBytesInUse);
  const uint32_t attributes = le16(bytes + ntfs::record::kFirstAttributeOffset);
  if (count == 0 || allocated != (count - 1) * 512u || allocated == 0 || used > allocated ||
      attributes >= used)
    return false;
  sighting = MftRecordSighting{};
  if (available < allocated) return false;

  // The candidate is copied so that its update sequence can be applied.
  thread_local std::vector<uint8_t> copy;
  copy.assign(bytes, bytes + allocated);
  try {
    const MutableByteView record(copy.data(), allocated);
    if (!ntfs::fixupRecord(record, true)) return false;
    if (!walkMftRecord(record, used, attributes, sighting)) return false;
  } catch (const std::out_of_range&) {
    return false;
  }
  recordSize = allocated;
  return true;
}

bool isUnreadableFiller(const uint8_t* bytes, uint64_t length) {
  if (length <= kUnreadableTextLength)
    return std::memcmp(bytes, kUnreadableText, length) == 0;
  // The text repeats with a period of 12: the first copy, then every byte equal to the one
  // 12 bytes before it.
  return std::memcmp(bytes, kUnreadableText, kUnreadableTextLength) == 0 &&
         std::memcmp(bytes + kUnreadableTextLength, bytes, length - kUnreadableTextLength) == 0;
}

void fillUnreadable(uint8_t* bytes, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(kUnreadableText[i % kUnreadableTextLength]);
}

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

void SectorRanges::flush() {
  if (pendingStart != pendingEnd) ranges.push_back({pendingStart, pendingEnd - pendingStart});
  pendingStart = pendingEnd = 0;
}

std::vector<SectorRange> mergeSectorRanges(const std::vector<SectorRange>& a,
                                           const std::vector<SectorRange>& b) {
  SectorRanges out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const bool takeA = j == b.size() || (i < a.size() && a[i].start <= b[j].start);
    const SectorRange& r = takeA ? a[i++] : b[j++];
    out.add(r.start, r.count);
  }
  out.flush();
  return std::move(out.ranges);
}

void UnreadableList::consolidate() {
  collector_.flush();
  sorted_ = mergeSectorRanges(sorted_, collector_.ranges);
  collector_.ranges.clear();
}

bool UnreadableList::overlapsUnreadable(uint64_t lba, uint64_t count) const {
  const uint64_t end = lba + count;
  for (const SectorRange& r : sorted_) {
    if (r.start >= end) break;
    if (r.start + r.count > lba) return true;
  }
  return false;
}
