#include "backend/filesystems/fat/fat_volume.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "backend/filesystems/fat/fat_copy_choice.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/c_helpers.h"
#include "common/files.h"
#include "common/log.h"
#include "common/log_file.h"
#include "common/text_encoding.h"

namespace {

constexpr const char* kWalkName = "NV::Fat::parseDirectory";
constexpr const char* kBootName = "NV::Fat::parseBootSector";
// Bytes of one FAT copy kept in the cache: its first window is also what the copy is judged by.
constexpr uint32_t kFatCacheBytes = 64 * 1024;

// Eleven label bytes with their trailing blanks removed.
void copyLabel(char out[12], const uint8_t* bytes) {
  std::memcpy(out, bytes, 11);
  out[11] = '\0';
  for (int i = 10; i >= 0 && (out[i] == ' ' || out[i] == '\0'); --i) out[i] = '\0';
}

// The bytes a short name is written with: upper-case letters, digits, some punctuation, and
// bytes 0x80 and above, characters of the volume's OEM code page that systems write into the
// short names of files with non-ASCII names. A live file's entry is listed whatever bytes its
// name holds (other systems write lower case, and damage writes anything); the rule judges
// what is not a file's entry: a volume label, and entries after the end of the directory.
bool validShortChar(uint8_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  return std::strchr("$%'-_@~`!(){}^#& ", c) != nullptr && c != 0;
}

uint32_t dosTime(uint16_t date, uint16_t time) {
  // An impossible calendar value is an unknown date, not the far future that -1 would
  // become as an unsigned 32-bit number.
  const int64_t t = dos_time_to_unix(date, time);
  return t > 0 ? static_cast<uint32_t>(t) : 0;
}

}  // namespace

void appendExtent(std::vector<FatExtent>& list, FatExtent extent) {
  if (extent.length == 0) return;
  const uint64_t end = extent.offset + extent.length;
  for (FatExtent& e : list) {
    const uint64_t eEnd = e.offset + e.length;
    if (extent.offset >= e.offset && end <= eEnd) return;
    if (extent.offset >= e.offset && extent.offset < eEnd) {
      e.length = end - e.offset;
      return;
    }
    if (extent.offset == eEnd) {
      e.length += extent.length;
      return;
    }
  }
  list.push_back(extent);
}

namespace NV {

Fat::Fat(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

bool Fat::checkBootSector(const uint8_t* s, size_t size, FatType* type, FatBootParams* out) {
  if (!s || size < fat_boot::kSize) return false;
  FatBootParams p;
  if (out) *out = p;
  FatBootSector b;
  if (!readFatBootSector(ByteView(s, fat_boot::kSize), b)) return false;
  if (!b.hasJump()) return false;
  // Either byte of the signature will do.
  if (!((b.signature & 0xFF) == 0x55 || (b.signature >> 8) == 0xAA)) return false;
  p.bytes_per_sector = b.bytesPerSector;
  if (p.bytes_per_sector != 512 && p.bytes_per_sector != 1024 && p.bytes_per_sector != 2048 &&
      p.bytes_per_sector != 4096)
    return false;
  p.sectors_per_cluster = b.sectorsPerCluster;
  if (p.sectors_per_cluster == 0 || (p.sectors_per_cluster & (p.sectors_per_cluster - 1)) != 0 ||
      p.bytes_per_sector * p.sectors_per_cluster > 32768)
    return false;
  p.reserved_sectors = b.reservedSectors;
  if (p.reserved_sectors == 0) return false;
  p.num_fats = b.fatCount;
  if (p.num_fats == 0) return false;
  p.media = b.media;
  if (p.media != 0xF0 && p.media < 0xF8) return false;
  if ((b.totalSectors16 != 0) == (b.totalSectors32 != 0)) return false;
  p.total_sectors = b.totalSectors();
  p.root_entries = b.rootEntries;
  const uint16_t fat16 = b.sectorsPerFat16;
  p.sectors_per_fat = b.sectorsPerFat();
  // A FAT of no sectors, or FATs and root area that leave no data area, would make every
  // later offset meaningless (the cluster count would wrap).
  if (p.sectors_per_fat == 0) return false;
  const uint32_t rootSectors = (uint32_t{p.root_entries} * 32 + p.bytes_per_sector - 1) /
                               p.bytes_per_sector;
  const uint64_t firstData =
      uint64_t{p.reserved_sectors} + uint64_t{p.num_fats} * p.sectors_per_fat + rootSectors;
  if (firstData >= p.total_sectors) return false;
  p.first_data_sector = static_cast<uint32_t>(firstData);
  p.cluster_count = (p.total_sectors - p.first_data_sector) / p.sectors_per_cluster;
  p.type = p.cluster_count < 4085 ? FAT_TYPE_12 : p.cluster_count < 65525 ? FAT_TYPE_16 : FAT_TYPE_32;
  if (p.type != FAT_TYPE_32) {
    p.root_offset = static_cast<uint32_t>(
        (uint64_t{p.reserved_sectors} + uint64_t{p.num_fats} * fat16) * p.bytes_per_sector);
    copyLabel(p.label, s + fat_boot::kLabel16);
    p.root_cluster = 0;
  } else {
    copyLabel(p.label, s + fat_boot::kLabel32);
    p.root_cluster = b.rootCluster;
  }
  p.bytes_per_cluster = uint32_t{p.sectors_per_cluster} * p.bytes_per_sector;
  if (out) *out = p;
  if (type) *type = p.type;
  return true;
}

bool Fat::parseBootSector(uint64_t bootOffset) {
  uint8_t sector[512];
  if (!stream_ || stream_->readAt(bootOffset, sector, sizeof sector) != 512) {
    NV::log::log<7>("%s: Can't seek and read boot sector", kBootName);
    return false;
  }
  FatType type;
  if (!checkBootSector(sector, sizeof sector, &type, &params_)) return false;
  fatCache_.clear();
  // The mirror is looked at only when the first copy is not usable: a sound volume costs
  // the one FAT window it always read.
  const FatCopyState first = checkFatCopy(0);
  FatCopyState mirror;
  const bool askMirror = !first.usable() && params_.num_fats > 1;
  if (askMirror) mirror = checkFatCopy(1);
  const int copy = chooseFatCopy(first, askMirror ? &mirror : nullptr);
  const char* why = !first.reservedOk ? "its first entries do not carry the media byte and an end of chain"
                                      : "its chains run to clusters outside the volume";
  if (copy < 0) {
    NV::log::log<7>("%s: FAT copy 0 is unusable (%s) and %s", kBootName, why,
                    askMirror ? "so is FAT copy 1" : "the volume has no other");
    return false;
  }
  if (copy == 1)
    log_warning("%s: FAT copy 0 is unusable (%s): reading FAT copy 1", kBootName, why);
  else if (!first.usable())
    log_warning("%s: FAT copy 0 is damaged (%s) and %s: reading FAT copy 0", kBootName, why,
                askMirror ? "FAT copy 1 is no sounder" : "the volume has no other");
  else
    NV::log::log<7>("%s: reading FAT copy 0", kBootName);
  fatCopy_ = static_cast<uint32_t>(copy);
  return true;
}

FatCopyState Fat::checkFatCopy(uint32_t copy) {
  FatCopyState state;
  uint32_t e0 = 0, e1 = 0;
  if (!getNextCluster(0, copy, &e0) || !getNextCluster(1, copy, &e1)) return state;
  state.reservedOk = fatReservedEntriesOk(params_.type, params_.media, e0, e1);
  // Reading entry 1 brought the copy's first window into the cache: its entries are scored.
  const uint64_t bound = uint64_t{params_.cluster_count} + 2;
  state.soundness = scoreFatEntries(params_.type,
                                    ByteView(fatCache_.data(), static_cast<uint32_t>(fatCache_.size())),
                                    fatCacheStart_, 2, bound, bound);
  return state;
}

bool Fat::loadFatWindow(uint32_t copy, uint64_t offset, uint32_t count) {
  // offset is relative to the copy's start; the cache never reaches past the copy.
  const uint64_t fatBytes = uint64_t{params_.sectors_per_fat} * params_.bytes_per_sector;
  const uint64_t fatStart = uint64_t{params_.reserved_sectors} * params_.bytes_per_sector + copy * fatBytes;
  if (offset + count > fatBytes) return false;
  if (fatCache_.empty() || copy != fatCacheCopy_ || offset < fatCacheStart_ ||
      offset + count > fatCacheStart_ + fatCache_.size()) {
    const uint64_t start = offset - offset % params_.bytes_per_sector;
    const uint64_t length = std::min<uint64_t>(kFatCacheBytes, fatBytes - start);
    if (offset + count > start + length) return false;
    fatCache_.resize(length);
    fatCacheUnread_.clear();
    if (stream_->readAt(fatStart + start, fatCache_.data(), static_cast<uint32_t>(length)) !=
            static_cast<int32_t>(length) &&
        !loadFatWindowBySector(copy, start)) {
      fatCache_.clear();
      return false;
    }
    fatCacheStart_ = start;
    fatCacheCopy_ = copy;
  }
  // An entry on a sector that no copy gave is unread, not the zeros standing in for it.
  if (!fatCacheUnread_.empty()) {
    const uint64_t bps = params_.bytes_per_sector;
    for (uint64_t s = (offset - fatCacheStart_) / bps; s <= (offset + count - 1 - fatCacheStart_) / bps; ++s)
      if (fatCacheUnread_[s]) return false;
  }
  return true;
}

bool Fat::loadFatWindowBySector(uint32_t copy, uint64_t start) {
  // A failing drive fails a whole window for one bad sector: the window is read sector by
  // sector, a sector that fails in this copy is taken from another copy (they hold the same
  // entries), and one that fails in every copy reads as zeros and is marked unread.
  const uint64_t bps = params_.bytes_per_sector;
  const uint64_t fatBytes = uint64_t{params_.sectors_per_fat} * bps;
  const uint64_t fatsStart = uint64_t{params_.reserved_sectors} * bps;
  const uint64_t sectors = fatCache_.size() / bps;
  fatCacheUnread_.assign(sectors, false);
  uint64_t unread = 0;
  for (uint64_t s = 0; s < sectors; ++s) {
    uint8_t* to = fatCache_.data() + s * bps;
    const uint64_t at = start + s * bps;
    bool read = false;
    uint32_t k = 0;
    for (; k < params_.num_fats && !read; ++k) {
      const uint32_t from = (copy + k) % params_.num_fats;
      read = stream_->readAt(fatsStart + from * fatBytes + at, to, static_cast<uint32_t>(bps)) ==
             static_cast<int32_t>(bps);
      if (read && k > 0)
        log_warning("%s: FAT copy %u could not be read at byte %llu of the volume: that sector is read from "
                    "FAT copy %u",
                    "NV::Fat::loadFatWindow", copy,
                    static_cast<unsigned long long>(fatsStart + copy * fatBytes + at), from);
    }
    // The copies asked in vain, each with the copy that gave the sector (itself when none did).
    const uint32_t servedBy = read ? (copy + k - 1) % params_.num_fats : UINT32_MAX;
    for (uint32_t j = 0; j + (read ? 1 : 0) < k; ++j) {
      const uint32_t failed = (copy + j) % params_.num_fats;
      failedFatSectors_.insert({failed, read ? servedBy : failed, fatsStart + failed * fatBytes + at});
    }
    if (!read) {
      std::memset(to, 0, bps);
      fatCacheUnread_[s] = true;
      ++unread;
    }
  }
  return unread < sectors;
}

bool Fat::getNextCluster(uint32_t cluster, uint32_t fatCopy, uint32_t* next) {
  if (!stream_ || !next || fatCopy >= params_.num_fats || params_.bytes_per_sector == 0) return false;
  uint64_t at = 0;
  uint32_t length = 0;
  uint32_t value = 0;
  if (!fatEntryPlace(params_.type, cluster, at, length) || !loadFatWindow(fatCopy, at, length) ||
      !readFatEntry(params_.type, ByteView(fatCache_.data(), static_cast<uint32_t>(fatCache_.size())),
                    fatCacheStart_, cluster, value)) {
    static const char* const kNames[] = {"", "NV::Fat::fat12GetNextCluster_", "NV::Fat::fat16GetNextCluster_",
                                         "NV::Fat::fat32GetNextCluster_"};
    NV::log::log<7>("%s: Can't seek and read cluster (%u)", kNames[params_.type], cluster);
    return false;
  }
  if (cluster >= 2) {
    if (params_.type == FAT_TYPE_12 && value == 0xFF7)
      value = kFatBadCluster;
    else if (params_.type == FAT_TYPE_16 && value == 0xFFF7)
      value = kFatBadCluster;
    else if (isEndOfChain(value))
      value = kFatEndOfChain;
  }
  *next = value;
  return true;
}

bool Fat::isEndOfChain(uint32_t value) const {
  switch (params_.type) {
    case FAT_TYPE_12: return value >= 0xFF8 && value <= 0xFFF;
    case FAT_TYPE_16: return value >= 0xFFF8 && value <= 0xFFFF;
    case FAT_TYPE_32: return value > 0x0FFFFFF7;
  }
  return false;
}

FatUnread Fat::fatEntryUnread(uint32_t cluster) const {
  uint64_t at = 0;
  uint32_t length = 0;
  const uint64_t fatBytes = uint64_t{params_.sectors_per_fat} * params_.bytes_per_sector;
  if (!fatEntryPlace(params_.type, cluster, at, length) || at + length > fatBytes) return {};
  const uint64_t fatStart =
      uint64_t{params_.reserved_sectors} * params_.bytes_per_sector + fatCopy_ * fatBytes;
  return {fatStart + at, length};
}

bool Fat::clusterToSector(uint32_t cluster, uint32_t* sector) const {
  if (!validCluster(cluster) || !sector) return false;
  *sector = params_.sectors_per_cluster * (cluster - 2) + params_.first_data_sector;
  return true;
}

bool Fat::readSector(uint64_t sector, std::vector<uint8_t>& buffer) {
  buffer.resize(params_.bytes_per_sector);
  if (failedSectors_.count(sector) != 0) return false;
  if (stream_->readAt(sector * params_.bytes_per_sector, buffer.data(), params_.bytes_per_sector) ==
      static_cast<int32_t>(params_.bytes_per_sector))
    return true;
  failedSectors_.insert(sector);
  return false;
}

void Fat::resetLongName() {
  std::memset(lfn_, 0, sizeof lfn_);
  lfnSequence_ = 0;
  lfnChecksum_ = -1;
}

bool Fat::parseDirectory(uint32_t startCluster, const FatDirEntry* parent, EntryCallback callback,
                         void* context, FatDirUnread* unread) {
  if (unread) *unread = {};
  if (!stream_ || params_.bytes_per_sector == 0) return false;
  std::vector<uint8_t> sector;
  FatDirEntry entry;
  const uint32_t perSector = params_.bytes_per_sector / kFatDirEntrySize;
  // Whether this folder's end mark was passed: kept here, since a callback walks the folders
  // inside it with the same parser.
  bool endSeen = false;
  // Delivers the entries of one sector: true to go on, false when the callback stopped. A
  // sector that cannot be read costs its own entries only: a long name begun before it is
  // dropped, and the walk goes on with the next sector.
  auto walkSector = [&](uint64_t number) -> bool {
    if (!readSector(number, sector)) {
      NV::log::log<7>("%s: Can't seek and read directory sector", kWalkName);
      if (unread) {
        if (unread->sectors == 0) unread->firstSector = {number * params_.bytes_per_sector, params_.bytes_per_sector};
        unread->lastSector = {number * params_.bytes_per_sector, params_.bytes_per_sector};
        ++unread->sectors;
      }
      resetLongName();
      return true;
    }
    for (uint32_t i = 0; i < perSector; ++i) {
      endSeen_ = endSeen;
      const bool parsed = parseEntry(sector.data() + i * kFatDirEntrySize, &entry);
      endSeen = endSeen_;
      if (!parsed) continue;
      if (callback && !callback(this, entry, parent, context)) return false;
    }
    return true;
  };
  resetLongName();

  uint32_t cluster = 0;
  if (!parent && startCluster == 0) {
    if (params_.type != FAT_TYPE_32) {
      const uint32_t count = uint32_t{params_.root_entries} * 32 / params_.bytes_per_sector;
      const uint64_t first = params_.root_offset / params_.bytes_per_sector;
      for (uint32_t s = 0; s < count; ++s)
        if (!walkSector(first + s)) return true;
      return true;
    }
    cluster = params_.root_cluster;
    if (!validCluster(cluster)) {
      NV::log::log<7>("%s: Can't get root dir sector", kWalkName);
      return false;
    }
  } else {
    cluster = parent ? parent->first_cluster : startCluster;
    if (!parent && cluster == 0) {
      NV::log::log<7>("%s: Invalid input", kWalkName);
      return false;
    }
  }
  std::unordered_set<uint32_t> seen;
  while (true) {
    uint32_t first = 0;
    if (!clusterToSector(cluster, &first)) {
      NV::log::log<7>("%s: Can't get cluster offset %u", kWalkName, cluster);
      return false;
    }
    if (!seen.insert(cluster).second) {
      log_warning("%s: cluster chain returns to cluster %u", kWalkName, cluster);
      return true;
    }
    for (uint32_t s = 0; s < params_.sectors_per_cluster; ++s)
      if (!walkSector(uint64_t{first} + s)) return true;
    uint32_t next = 0;
    if (!getNextCluster(cluster, fatCopy_, &next)) {
      // The rest of the folder lies where its chain cannot be followed.
      const FatUnread entry = fatEntryUnread(cluster);
      if (!entry.any()) return true;
      if (unread) unread->chain = entry;
      return false;
    }
    if (next == kFatBadCluster || next == kFatEndOfChain) return true;
    cluster = next;
  }
}

std::vector<uint32_t> Fat::chainHeads(bool (*stop)()) {
  std::vector<uint32_t> heads;
  const uint64_t bound = uint64_t{params_.cluster_count} + 2;
  std::vector<bool> used(bound, false), named(bound, false);
  for (uint32_t c = 2; c < bound; ++c) {
    if ((c & 0xFFFF) == 0 && stop && stop()) return heads;
    uint32_t next = 0;
    if (!getNextCluster(c, fatCopy_, &next)) continue;
    if (next == kFatEndOfChain) {
      used[c] = true;
    } else if (validCluster(next)) {
      used[c] = true;
      named[next] = true;
    }
  }
  for (uint32_t c = 2; c < bound; ++c)
    if (used[c] && !named[c]) heads.push_back(c);
  return heads;
}

bool Fat::folderStart(uint32_t cluster, uint32_t* parent) {
  uint32_t first = 0;
  std::vector<uint8_t> sector;
  if (!clusterToSector(cluster, &first) || params_.bytes_per_sector < 2 * kFatDirEntrySize ||
      !readSector(first, sector))
    return false;
  static const uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  static const uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const FatDirEntryBytes dot(sector.data());
  const FatDirEntryBytes dotDot(sector.data() + kFatDirEntrySize);
  if (std::memcmp(dot.name(), kDot, 11) != 0 || std::memcmp(dotDot.name(), kDotDot, 11) != 0 ||
      (dot.attributes() & kFatAttrDirectory) == 0 || (dotDot.attributes() & kFatAttrDirectory) == 0 ||
      dot.attributes() == kFatAttrLongName || dotDot.attributes() == kFatAttrLongName ||
      dot.firstCluster() != cluster)
    return false;
  if (parent) *parent = dotDot.firstCluster();
  return true;
}

bool Fat::parseEntry(const uint8_t* raw, FatDirEntry* entry) {
  *entry = FatDirEntry{};
  const FatDirEntryBytes e(raw);
  if (e.firstByte() == kFatEntryEnd) {
    endSeen_ = true;
    return true;
  }
  if (e.firstByte() == kFatEntryDeleted) return true;
  const uint8_t attributes = e.attributes();
  if (attributes == kFatAttrLongName) {
    entry->kind = FAT_ENTRY_LFN;
    if (e.caseFlags() != 0 || e.clusterLow() != 0) return false;
    if (e.longNameChecksum() != lfnChecksum_) {
      std::memset(lfn_, 0, sizeof lfn_);
      lfnSequence_ = 0;
      lfnChecksum_ = -1;
    }
    const int s = e.longNameOrdinal() & kFatLongNameOrdinalMask;
    if (s < 1 || s > 20) return false;
    if (e.longNameOrdinal() & kFatLongNameLast) {
      std::memset(lfn_, 0, sizeof lfn_);
      lfnSequence_ = 0;
    } else if (lfnSequence_ - 1 != s) {
      std::memset(lfn_, 0, sizeof lfn_);
      lfnSequence_ = 0;
      lfnChecksum_ = -1;
      return false;
    }
    lfnSequence_ = s;
    // The twentieth part holds the last 8 of 255 units.
    const int units = s == 20 ? 8 : kFatLongNameUnits;
    for (int i = 0; i < units; ++i) lfn_[(s - 1) * kFatLongNameUnits + i] = e.longNameUnit(i);
    lfnChecksum_ = e.longNameChecksum();
    return true;
  }
  if (attributes & kFatAttrHidden) entry->state |= kFatStateHidden;
  static const uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  static const uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const bool dot = std::memcmp(e.name(), kDot, 11) == 0;
  const bool dotdot = std::memcmp(e.name(), kDotDot, 11) == 0;
  // Past the end mark the slots are unused: what they hold (stale bytes) is taken for an
  // entry only with a name such as systems write.
  if (!dot && !dotdot && ((attributes & kFatAttrVolumeLabel) || endSeen_)) {
    for (uint32_t i = 0; i < 11; ++i) {
      if (i == 0 && e.firstByte() == kFatEntryKanjiE5) continue;
      if (!validShortChar(e.nameByte(i))) {
        std::memset(lfn_, 0, sizeof lfn_);
        lfnSequence_ = 0;
        lfnChecksum_ = -1;
        return false;
      }
    }
  }
  if (fatShortNameChecksum(e.name()) == lfnChecksum_ && lfnSequence_ == 1) {
    int n = 0;
    while (n < kFatMaxLongName && lfn_[n] != 0) {
      entry->long_name[n] = lfn_[n];
      ++n;
    }
    entry->long_name_units = static_cast<uint8_t>(n);
  }
  std::memset(lfn_, 0, sizeof lfn_);
  lfnSequence_ = 0;
  lfnChecksum_ = -1;

  entry->first_cluster = e.firstCluster();
  entry->size = e.size();
  entry->created = dosTime(e.createdDate(), e.createdTime());
  entry->modified = dosTime(e.modifiedDate(), e.modifiedTime());
  if (attributes & kFatAttrVolumeLabel) {
    copyLabel(entry->short_name, e.name());
    entry->kind = FAT_ENTRY_LABEL;
    return true;
  }
  // Only the trailing blanks of the base and of the extension are padding: a blank inside
  // either belongs to the name, and so does any other byte, NUL included.
  uint32_t baseEnd = 8, extensionEnd = 11;
  while (baseEnd > 0 && e.nameByte(baseEnd - 1) == ' ') --baseEnd;
  while (extensionEnd > 8 && e.nameByte(extensionEnd - 1) == ' ') --extensionEnd;
  char* out = entry->short_name;
  for (uint32_t i = 0; i < baseEnd; ++i) {
    char c = static_cast<char>(i == 0 && e.firstByte() == kFatEntryKanjiE5 ? kFatEntryDeleted : e.nameByte(i));
    if ((e.caseFlags() & kFatCaseLowerBase) && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    *out++ = c;
  }
  if (extensionEnd > 8) {
    *out++ = '.';
    for (uint32_t i = 8; i < extensionEnd; ++i) {
      char c = static_cast<char>(e.nameByte(i));
      if ((e.caseFlags() & kFatCaseLowerExtension) && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      *out++ = c;
    }
  }
  *out = '\0';
  entry->short_name_length = static_cast<uint8_t>(out - entry->short_name);
  // "." and ".." name the folder and its parent whatever their attributes: never an item.
  if (dot || dotdot)
    entry->kind = dot ? FAT_ENTRY_DOT : FAT_ENTRY_DOTDOT;
  else
    entry->kind = (attributes & kFatAttrDirectory) ? FAT_ENTRY_DIR : FAT_ENTRY_FILE;
  return true;
}

norvale::u8string Fat::longName(const FatDirEntry& entry) {
  if (entry.long_name_units == 0) return {};
  std::u16string units(reinterpret_cast<const char16_t*>(entry.long_name), entry.long_name_units);
  try {
    return norvale::u8string(wideToUtf8(units));
  } catch (...) {
    return {};
  }
}

std::vector<FatExtent> Fat::clusterExtents(const FatDirEntry& entry, FatUnread* unread) {
  if (unread) *unread = {};
  std::vector<FatExtent> list;
  uint32_t cluster = entry.first_cluster;
  uint64_t remaining = entry.size;
  uint64_t steps = 0;
  // Once the size is covered the rest of the chain adds nothing; a chain longer than the
  // volume has clusters is a cycle or damage.
  while (remaining > 0 && validCluster(cluster)) {
    if (++steps > params_.cluster_count) {
      log_warning("%s: cluster chain from %u is longer than the volume", "NV::Fat::clusterExtents",
                  entry.first_cluster);
      break;
    }
    const uint64_t offset =
        (uint64_t{params_.sectors_per_cluster} * (cluster - 2) + params_.first_data_sector) *
        params_.bytes_per_sector;
    const uint64_t length = std::min<uint64_t>(params_.bytes_per_cluster, remaining);
    remaining -= length;
    appendExtent(list, {offset, length});
    if (remaining == 0) break;
    uint32_t next = 0;
    if (!getNextCluster(cluster, fatCopy_, &next)) {
      if (unread) *unread = fatEntryUnread(cluster);
      break;
    }
    if (next == kFatEndOfChain) break;
    cluster = next;
  }
  return list;
}

norvale::u8string Fat::volumeName() {
  if (!labelLooked_) {
    labelLooked_ = true;
    parseDirectory(
        0, nullptr,
        [](Fat* parser, const FatDirEntry& entry, const FatDirEntry*, void*) {
          if (entry.kind != FAT_ENTRY_LABEL) return true;
          std::memcpy(parser->rootLabel_, entry.short_name, sizeof parser->rootLabel_);
          parser->rootLabel_[12] = '\0';
          return false;
        },
        nullptr);
  }
  // A label's bytes above 0x7F are of the OEM code page, as a short name's are, and a boot
  // sector's label is not held to the byte rules at all: it becomes the volume folder's name
  // made valid as an entry's name is, so no "/", control byte or stray byte reaches the tree.
  const char* label = rootLabel_[0] ? rootLabel_ : params_.label;
  if (!label[0]) return {};
  const std::string decoded =
      decodeToUtf8(label, kTextEncodingWindows1252, static_cast<ptrdiff_t>(strnlen(label, 12)));
  try {
    return norvale::u8string(sanitize_file_name(decoded.c_str(), 11 * 9));
  } catch (...) {
    return {};
  }
}

}  // namespace NV
