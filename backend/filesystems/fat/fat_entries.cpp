#include "backend/filesystems/fat/fat_entries.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/text_encoding.h"

namespace {

// Byte classes of 8.3 names: bit 0 allowed in a file name part, bit 1 allowed in a label.
constexpr std::array<uint8_t, 256> makeNameTable() {
  std::array<uint8_t, 256> t{};
  auto both = [&t](int from, int to) {
    for (int c = from; c <= to; ++c) t[static_cast<size_t>(c)] = 3;
  };
  both(0x21, 0x21);
  both(0x23, 0x29);
  both(0x2D, 0x2D);
  both(0x30, 0x39);
  both(0x40, 0x5A);
  both(0x5E, 0x7B);
  both(0x7D, 0xFC);
  t[0x00] = 2;
  t[0x20] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kNameBytes = makeNameTable();

// One name part: allowed bytes, and after a space only spaces.
bool namePartOk(const uint8_t* p, int length) {
  int i = 0;
  for (; i < length && p[i] != 0x20; ++i)
    if (!(kNameBytes[p[i]] & 1)) return false;
  for (; i < length; ++i)
    if (p[i] != 0x20) return false;
  return true;
}

bool nameOk(const uint8_t* e) {
  if (e[0] == 0x20) return false;
  const bool deleted = e[0] == 0xE5;
  if (e[11] & kFatAttrVolumeLabel) {
    if (!deleted && e[0] == 0) return false;
    uint8_t bad = 0;
    for (int i = deleted ? 1 : 0; i < 11; ++i) bad |= static_cast<uint8_t>(~kNameBytes[e[i]] & 2);
    return bad == 0;
  }
  return deleted ? namePartOk(e + 1, 7) && namePartOk(e + 8, 3)
                 : namePartOk(e, 8) && namePartOk(e + 8, 3);
}

// The entries of one FAT sector from entry 2 (of fatType, their top bits cleared): 0 and
// values from `reserved` up are skipped, 1 and 2 reject, every other value must be unique
// in the sector.
bool fatEntriesOk(ByteView sector, int fatType, int count, uint32_t reserved) {
  uint32_t values[340];
  int n = 0;
  for (int i = 2; i < count; ++i) {
    uint32_t v = 0;
    if (!readFatEntry(fatType, sector, 0, static_cast<uint64_t>(i), v)) return false;
    v = fatEntryValue(fatType, v);
    if (v == 0 || v >= reserved) continue;
    if (v <= 2) return false;
    values[n++] = v;
  }
  std::sort(values, values + n);
  return std::adjacent_find(values, values + n) == values + n;
}

} // namespace

int fatEntryKind(int fatType, uint32_t value) {
  if (value == 0) return kFatEntryFree;
  if (value == 1 || value == 2) return kFatEntryInvalid;
  uint32_t high;
  switch (fatType) {
  case 1: high = 0xFFFFF000u; break;
  case 2: high = 0xFFFF0000u; break;
  case 3: high = 0xF0000000u; break;
  default: return kFatEntryInvalid;
  }
  const int32_t v = static_cast<int32_t>(value | high);
  if (v >= -16 && v <= -10) return kFatEntryReserved;
  if (v == -9) return kFatEntryBad;
  if (v >= -8 && v <= -1) return kFatEntryEof;
  return kFatEntryNext;
}

const char* fatEntryText(int fatType, uint32_t value) {
  thread_local char text[33];
  switch (fatEntryKind(fatType, value)) {
  case kFatEntryFree: return "FREE";
  case kFatEntryReserved: return "RSRV";
  case kFatEntryBad: return "BAD";
  case kFatEntryEof: return "EOF";
  default: std::snprintf(text, sizeof text, "%u", value); return text;
  }
}

int fatTypeOfFatSize(uint64_t sectorsPerFat) {
  if (sectorsPerFat >= 1 && sectorsPerFat <= 12) return 1;
  if (sectorsPerFat >= 16 && sectorsPerFat <= 256) return 2;
  if (sectorsPerFat >= 512 && sectorsPerFat <= 2097152) return 3;
  return 0;
}

uint32_t defaultSectorsPerCluster(uint64_t totalSectors, int fatType) {
  struct Row {
    uint64_t limit;
    uint32_t value;
  };
  static constexpr Row kFat16[] = {{8400, 0},     {32680, 2},    {262144, 4},   {524288, 8},
                                   {1048576, 16}, {2097152, 32}, {4194304, 64}, {0xFFFFFFFF, 0}};
  static constexpr Row kFat32[] = {{66600, 0},     {532480, 1},    {16777216, 8},
                                   {33554432, 16}, {67108864, 32}, {0xFFFFFFFF, 64}};
  if (fatType == 1) return 1;
  if (fatType == 2) {
    for (const Row& r : kFat16)
      if (r.limit >= totalSectors) return r.value;
  } else if (fatType == 3) {
    for (const Row& r : kFat32)
      if (r.limit >= totalSectors) return r.value;
  }
  return 0;
}

bool isPowerOfTwoClusterSize(uint64_t spc) { return spc >= 1 && spc <= 128 && (spc & (spc - 1)) == 0; }

bool isFreeOrDeleted(const uint8_t* e) { return e[0] == kFatEntryDeleted || e[0] == kFatEntryEnd; }

bool isPlausibleEntry(const uint8_t* e) {
  const FatDirEntryBytes d(e);
  const uint8_t attr = d.attributes();
  if (attr >= 64) return false;
  if (attr == kFatAttrLongName) return d.clusterLow() == 0 && d.caseFlags() == 0;
  if ((attr & kFatAttrDirectory) && (d.size() & 0x1FF)) return false;
  const uint16_t time = d.modifiedTime(), date = d.modifiedDate();
  const unsigned month = (date >> 5) & 0x0F;
  const bool timeOk = time < 0xC000 && ((time >> 5) & 0x3F) <= 59 && (time & 0x1F) <= 30;
  const bool dateOk = month >= 1 && month <= 12 && (date & 0x1F) >= 1;
  return timeOk && dateOk && nameOk(e);
}

bool isValidEntry(const uint8_t* e) { return e[0] != 0 && isPlausibleEntry(e); }

std::string shortNameText(const uint8_t* e, char replacement) {
  std::string text;
  text += (e[0] == 0xE5 || e[0] == 0) ? replacement : (e[0] == 0x05 ? '\xE5' : static_cast<char>(e[0]));
  int end = 8;
  while (end > 1 && e[end - 1] == 0x20) --end;
  text.append(reinterpret_cast<const char*>(e) + 1, static_cast<size_t>(end - 1));
  int extEnd = 3;
  while (extEnd > 0 && e[8 + extEnd - 1] == 0x20) --extEnd;
  if (extEnd > 0) {
    text += '.';
    text.append(reinterpret_cast<const char*>(e) + 8, static_cast<size_t>(extEnd));
  }
  return text;
}

void appendLongNamePart(const uint8_t* e, std::string& text) {
  const FatDirEntryBytes d(e);
  // The units lie in three runs of neighbouring bytes (units 0-4, 5-10, 11-12). Appends the
  // characters of one run up to its first 0; true when all were non-zero.
  auto piece = [&](int first, int count) {
    int n = 0;
    while (n < count && d.longNameUnit(first + n) != 0) ++n;
    if (n > 0) text += decodeToUtf8(e + kFatLongNameUnitOffsets[first], kTextEncodingUtf16LE, 2 * n);
    return n == count;
  };
  if (piece(0, 5) && piece(5, 6)) piece(11, 2);
}

bool recogniseFatStart(const uint8_t* s, uint32_t& fatType) {
  const ByteView sector(s, 512);
  const uint32_t first = sector.peekLE32(0), second = sector.peekLE32(4);
  const uint32_t first30 = first & 0x3FFFFFFF;
  const bool fat16 = (first30 == 0x3FFFFFF8 || first30 == 0x3FFFFFF0) &&
                     fatEntriesOk(sector, FAT_TYPE_16, 256, 0xFFF0);
  const uint32_t first28 = first & 0x0FFFFFFF;
  const bool fat32 = (first28 == 0x0FFFFFF8 || first28 == 0x0FFFFFF0) &&
                     (second & 0x03FFFFFF) == 0x03FFFFFF && fatEntriesOk(sector, FAT_TYPE_32, 128, 0x0FFFFFF0);
  if (fat16 || fat32) {
    fatType = fat16 && fat32 ? 4 : (fat16 ? 2 : 3);
    return true;
  }
  if ((s[0] == 0xF8 || s[0] == 0xF0) && s[1] == 0xFF && s[2] == 0xFF &&
      fatEntriesOk(sector, FAT_TYPE_12, 340, 0xFF0)) {
    fatType = 1;
    return true;
  }
  return false;
}

bool recogniseFatDirectorySector(const uint8_t* s, bool& startsWithDots, bool& continues,
                                 uint32_t& dotCluster, uint32_t& dotDotCluster,
                                 uint32_t& maxCluster) {
  const bool dots = s[0] == '.' && std::memcmp(s, ".          ", 11) == 0 &&
                    std::memcmp(s + 32, "..         ", 11) == 0;
  // Most sectors of a disk fail at their first entry: anything but a free, deleted or
  // "." entry must have attributes below 64 to be plausible.
  if (!dots && s[0] != 0 && s[0] != 0xE5 && s[11] >= 64) return false;
  const int start = dots ? 2 : 0;
  if (dots && FatDirEntryBytes(s).firstCluster() <= 1) return false;

  // The sector rule over entries start..15.
  int counted = 0;
  bool endMark = false;
  bool onlyDots = false;
  for (int i = start; i < 16; ++i) {
    const uint8_t* e = s + kFatDirEntrySize * i;
    if (e[0] == 0 && e[1] == 0) {
      // A directory that ends at its first entry counts nothing: the sector fails whatever
      // its tail holds (zero sectors, the commonest on a disk, end here).
      if (i == 0) return false;
      uint8_t any = 0;
      for (uint32_t k = kFatDirEntrySize * i + 2; k < 512; ++k) any |= s[k];
      if (any != 0) return false;
      onlyDots = i == start && start == 2;
      break;
    }
    if (e[0] == 0) {
      endMark = true;
      continue;
    }
    if (endMark) return false;
    if (isPlausibleEntry(e)) {
      ++counted;
    } else if (e[0] != 0xE5) {
      return false;
    }
  }
  if (counted == 0 && !onlyDots) return false;

  startsWithDots = dots;
  dotCluster = dots ? FatDirEntryBytes(s).firstCluster() : 0;
  dotDotCluster = dots ? FatDirEntryBytes(s + kFatDirEntrySize).firstCluster() : 0;
  continues = s[15 * kFatDirEntrySize] != 0;
  uint32_t highest = 0;
  for (int i = start; i < 16 && s[kFatDirEntrySize * i] != 0; ++i) {
    const FatDirEntryBytes e(s + kFatDirEntrySize * i);
    if (!e.isLongName() && e.firstCluster() > highest) highest = e.firstCluster();
  }
  maxCluster = highest;
  return true;
}
