/*
 * Reads a FAT volume's cluster chains and directories and turns directory entries into tree
 * elements. FatsReader answers what follows a cluster, taking each FAT sector from the copy a
 * bitmap selects and caching the last piece read. FATDrive builds on it: readDirectory walks a
 * directory cluster by cluster and hands each one to parseEntries, which adds the elements to the
 * node. Each element keeps its entry's index within the directory, and describeEntry later uses
 * that index to find the raw entry again. The bitmap of used clusters is shared by the directory
 * reads that mark, so no cluster is accepted twice by them.
 */
#include "backend/filesystems/fat/fat_drive.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <stdexcept>

namespace {

constexpr uint64_t kSectorSize = 512;
// Also ends the walk of a chain that loops when the caller does not mark clusters as used.
constexpr uint64_t kMaxDirectoryClusters = 1000;
// 255 characters need 20 long-name entries.
constexpr int kMaxLongNameEntries = 20;
// Larger clusters than this are not FAT's (and would ask for absurd buffers).
constexpr uint64_t kMaxSectorsPerCluster = 256;
// At 16 entries to a sector this allows a fixed root of 1,600 entries.
constexpr uint64_t kMaxRootSectors = 100;

// Data clusters of the volume; 0 when the data area would begin past its end (the plain
// formula would wrap around).
uint64_t dataClusters(const FAT_FS_PARAMS& p) {
  const uint64_t end = p.startingLba + p.totalSectors;
  return p.dataClusterLba >= end ? 0 : p.clusterCount();
}

// One past the highest usable cluster number, hence the 2 added for the reserved entries 0 and 1.
// The smaller of what the volume and the FAT can hold wins: a FAT12 table of one sector holds 512
// * 2 / 3 = 341 entries, however large the data area is.
uint32_t clusterBoundOf(const FAT_FS_PARAMS& p, int type) {
  const uint64_t count = dataClusters(p) + 2;
  // Entries the FAT itself can hold.
  const uint64_t bytes = uint64_t{p.sectorsPerFat} * kSectorSize;
  const uint64_t capacity = type == 1 ? bytes * 2 / 3 : type == 2 ? bytes / 2 : bytes / 4;
  return static_cast<uint32_t>(std::min<uint64_t>({count, capacity, UINT32_MAX}));
}

// FAT stores local time, so mktime converts it with daylight saving taken as off. Years count from
// 1980 on disk and from 1900 in tm: date 0x5821 has year field 44, which gives tm_year 124, and
// decodes to 1 January 2024. A time mktime cannot represent gives -1.
int32_t fatTime(const FatDirEntryBytes& e) {
  const uint16_t time = e.modifiedTime(), date = e.modifiedDate();
  std::tm tm{};
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_hour = time >> 11;
  tm.tm_mday = date & 0x1F;
  tm.tm_mon = ((date >> 5) & 0xF) - 1;
  tm.tm_year = (date >> 9) + 80;
  tm.tm_isdst = 0;
  const int64_t t = static_cast<int64_t>(std::mktime(&tm));
  return t == -1 ? -1 : static_cast<int32_t>(static_cast<uint32_t>(t));
}

// The 8.3 name as shown: the case flags of byte 12 (lower-case base 0x08, lower-case
// extension 0x10) apply to its ASCII letters.
std::string shortName(const FatDirEntryBytes& e) {
  std::string name = shortNameText(e.bytes(), '#');
  const size_t dot = name.find('.');
  for (size_t i = 0; i < name.size(); ++i) {
    // Without a dot the whole name is the base, and the dot itself belongs to neither part.
    const bool inBase = dot == std::string::npos || i < dot;
    const bool lower = inBase ? (e.caseFlags() & kFatCaseLowerBase) != 0
                              : i > dot && (e.caseFlags() & kFatCaseLowerExtension) != 0;
    if (lower && name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] + ('a' - 'A'));
  }
  return name;
}

} // namespace

const char* fatClusterKindName(int kind) {
  switch (kind) {
    case kFatEntryFree: return "FREE_CLUSTER";
    case kFatEntryReserved: return "RESERVED_CLUSTER";
    case kFatEntryBad: return "BAD_CLUSTER";
    case kFatEntryNext: return "NEXT_CLUSTER";
    case kFatEntryEof: return "EOF_CLUSTER";
    default: return "NOT_CLUSTER";
  }
}

// ---------------------------------------------------------------------------------------

FatsReader::FatsReader(const dt::Driver* driver, const FAT_FS_PARAMS& params, const Bitmap& choice)
    : driver_(driver), params_(params), choice_(choice), bound_(0),
      type_(fatTypeOfFatSize(params.sectorsPerFat)) {
  // The buffer sizes and entry counts of this class assume sectors of 512 bytes, so a driver with
  // any other size is refused.
  if (!driver_ || driver_->sectorSize() != kSectorSize || type_ < 1 || type_ > 3 ||
      params.sectorsPerCluster == 0)
    throw std::logic_error("frtree/FatsReader:24");
  bound_ = clusterBoundOf(params, type_);
  // A FAT12 entry of 12 bits can straddle two sectors. Three sectors are the shortest run that
  // ends on an entry boundary, so an entry is never split between two buffers.
  buffer_.assign(type_ == 1 ? 3 * kSectorSize : kSectorSize, 0);
}

// Sector numbers count from the start of the FAT. Neighbouring sectors from the same copy are read
// in one request: with choice bits 0, 1, 1 a read of three sectors takes one from the first FAT
// and two from the mirror. Sectors past the end of the bitmap come from the first FAT.
void FatsReader::readFatSectors(uint64_t first, uint64_t count, uint8_t* out) {
  uint64_t s = first;
  while (s < first + count) {
    const bool mirror = s < choice_.bitCount() && choice_.get(s);
    uint64_t run = 1;
    while (s + run < first + count &&
           (s + run < choice_.bitCount() && choice_.get(s + run)) == mirror)
      ++run;
    const uint64_t lba = (mirror ? params_.fatMirrorLba : params_.fatLba) + s;
    uint8_t* at = out + (s - first) * kSectorSize;
    // A failed read zeroes its whole run, so the entries there look like free clusters to the
    // callers instead of keeping stale bytes.
    if (!driver_->read(lba, run, at)) std::memset(at, 0, run * kSectorSize);
    s += run;
  }
}

// Returns 0 for an invalid cluster or an entry past the table, the same value as a free entry.
// Callers that must tell these apart have to check isValidCluster first.
uint32_t FatsReader::nextCluster(uint64_t c) {
  if (!isValidCluster(c)) return 0;
  if (type_ == 1) {
    const uint64_t group = (c / 1024) * 3;
    const uint64_t position = (c % 1024) * 3 / 2;
    if (group != cached_ || reload_) {
      // The sector of the entry's second byte must exist too: cluster 341 starts at byte 511 of
      // its group and so needs the group's second sector.
      if (params_.sectorsPerFat < group + (position + 1) / kSectorSize + 1) return 0;
      // The last group of a FAT may have fewer than three sectors. Clearing the buffer makes later
      // lookups in this cached group find zeros there, not bytes of the previous group.
      std::fill(buffer_.begin(), buffer_.end(), 0);
      readFatSectors(group, std::min<uint64_t>(3, params_.sectorsPerFat - group), buffer_.data());
      cached_ = group;
      reload_ = false;
    }
    // The group holds whole entries: 1,024 of them in three sectors.
    uint32_t v = 0;
    readFatEntry(FAT_TYPE_12, ByteView(buffer_.data(), static_cast<uint32_t>(buffer_.size())), 0, c % 1024, v);
    return v;
  }
  // On FAT32 cluster 300 is entry 44 of FAT sector 2; on FAT16 it is entry 44 of sector 1.
  const uint64_t perSector = type_ == 2 ? 256 : 128;
  const uint64_t sector = c / perSector;
  if (sector >= params_.sectorsPerFat) return 0;
  if (sector != cached_ || reload_) {
    readFatSectors(sector, 1, buffer_.data());
    cached_ = sector;
    reload_ = false;
  }
  uint32_t v = 0;
  readFatEntry(type_, ByteView(buffer_.data(), static_cast<uint32_t>(buffer_.size())), 0, c % perSector, v);
  return fatEntryValue(type_, v);
}

// ---------------------------------------------------------------------------------------

namespace {
const FAT_FS_PARAMS& checkedParams(const FAT_FS_PARAMS& p) {
  // Checked from the initialiser list because the constructor body would run only after the
  // cluster buffers had been allocated. The limit keeps a cluster to 128 KiB and the two-cluster
  // directory buffer to 256 KiB.
  if (p.sectorsPerCluster == 0 || p.sectorsPerCluster > kMaxSectorsPerCluster)
    throw std::logic_error("frtree/FATDrive:30");
  return p;
}
} // namespace

// directory_ holds two clusters so that readDirectory can keep the previous one. used_ has one bit
// per cluster starting at cluster 2, so its index is the cluster number less 2; the test against 2
// keeps that unsigned subtraction from wrapping.
FATDrive::FATDrive(std::shared_ptr<dt::Driver> driver, const FAT_FS_PARAMS& params,
                   const Bitmap& choice, const UnreadableList* unreadable)
    : Drive(driver, unreadable), params_(checkedParams(params)), fats_(driver.get(), params, choice),
      clusterCount_(std::min<uint64_t>(dataClusters(params), fats_.clusterBound())),
      bytesPerCluster_(uint64_t{params.sectorsPerCluster} * sectorSize()),
      entriesPerCluster_(bytesPerCluster_ / kFatDirEntrySize),
      dataAreaBytes_(bytesPerCluster_ * clusterCount_),
      directory_(2 * bytesPerCluster_, 0),
      used_(fats_.clusterBound() >= 2 ? fats_.clusterBound() - 2 : 0) {}

// Cluster numbers start at 2: with 8 sectors per cluster and the data area at sector 1000, cluster
// 5 begins at 3 * 8 + 1000 = 1024. An invalid cluster gives -1.
int64_t FATDrive::clusterToLba(uint64_t c) const {
  if (!fats_.isValidCluster(c)) return -1;
  return static_cast<int64_t>((c - 2) * params_.sectorsPerCluster + params_.dataClusterLba);
}

// A count of 0, or one larger than a cluster, means the whole cluster, and the buffer must have
// room for that.
bool FATDrive::readCluster(uint64_t c, uint8_t* buffer, uint64_t sectors) {
  const int64_t lba = clusterToLba(c);
  if (lba < 0) return false;
  if (sectors == 0 || sectors > params_.sectorsPerCluster) sectors = params_.sectorsPerCluster;
  return readSectors(static_cast<uint64_t>(lba), sectors, buffer);
}

// Checks that a file of n sectors, not clusters, starting at cluster a has a fitting chain. With 8
// sectors per cluster, n = 20 takes steps of 8, 8 and 4: two links and then an end mark. A deleted
// file must instead lie on consecutive clusters that are all still free. With n = 0 the result is
// true and a is not looked at.
bool FATDrive::checkChain(uint64_t a, uint64_t n, bool deleted, bool& unreadable) {
  while (n > 0) {
    if (!fats_.isValidCluster(a)) return false;
    const uint64_t c = std::min<uint64_t>(n, params_.sectorsPerCluster);
    // Unreadable sectors do not fail the chain. The flag is only raised here, never cleared, so
    // the caller must initialise it; sectors past the file's end in its last cluster are not
    // tested.
    if (!unreadable && isUnreadable(static_cast<uint64_t>(clusterToLba(a)), c)) unreadable = true;
    const uint32_t v = fats_.nextCluster(a);
    if (deleted) {
      if (v != 0) return false;
      ++a;
    } else if (n > c) {
      if (fats_.clusterKind(v) != kFatEntryNext) return false;
      a = v;
    } else if (fats_.clusterKind(v) != kFatEntryEof) {
      return false;
    }
    checkInterrupted();
    n -= c;
  }
  return true;
}

// The first cluster's FAT entry decides how the walk goes on: a free entry means a deleted
// directory, read from consecutive clusters; a link or end mark means following the chain;
// anything else means one cluster only. A false result can still leave elements of earlier
// clusters in node.
bool FATDrive::readDirectory(uint64_t a, tree::Node& node, bool& deleted, bool requireDots,
                             bool forbidDots, bool markUsed) {
  if (!fats_.isValidCluster(a)) return false;
  enum { SINGLE, CONTIGUOUS, CHAIN } mode = SINGLE;
  int64_t firstIndex = 0;
  // The halves take turns, so the cluster before the current one stays in memory for long names
  // that cross the boundary.
  uint8_t* halves[2] = {directory_.data(), directory_.data() + bytesPerCluster_};
  for (uint64_t k = 0;; ++k) {
    if (markUsed && used_.get(a - 2)) return false;
    const uint32_t v = fats_.nextCluster(a);
    const int kind = fats_.clusterKind(v);
    if (k == 0) {
      if (kind == kFatEntryFree) mode = CONTIGUOUS;
      else if (kind == kFatEntryNext || kind == kFatEntryEof) mode = CHAIN;
    }
    uint8_t* current = halves[k % 2];
    Context context;
    context.buffer = current;
    context.entries = entriesPerCluster_;
    // Only a directory's first cluster holds the dot entries. Finding them in a later one means
    // that another directory begins there, so the walk fails before taking its entries.
    if (k != 0) {
      context.previous = halves[(k + 1) % 2];
      context.previousEntries = entriesPerCluster_;
      requireDots = false;
      forbidDots = true;
    }
    if (!readCluster(a, current, 0)) return false;
    deleted = mode == CONTIGUOUS;
    bool dotDot = false, more = false;
    uint32_t dotDotCluster = 0;
    if (!parseEntries(context, firstIndex, requireDots, forbidDots, deleted, dotDot, dotDotCluster,
                      node, more))
      return false;
    // Marked only after the cluster was read and parsed, so a rejected cluster stays available to
    // other directories.
    if (markUsed) used_.set(a - 2, true);
    if (k == 0 && dotDot) node.setParentKey(dotDotCluster);
    if (!more || mode == SINGLE) return true;
    if (mode == CONTIGUOUS) {
      ++a;
    } else if (kind == kFatEntryNext) {
      a = v;
    } else {
      // The cluster was full and the chain has no next one. That is a proper end at an end mark,
      // but a broken chain at a free, bad or reserved entry.
      return kind == kFatEntryEof;
    }
    // Indexes run on across clusters: with 128 entries per cluster, entry 5 of the second cluster
    // gets index 133.
    firstIndex += static_cast<int64_t>(entriesPerCluster_);
    if (k + 1 >= kMaxDirectoryClusters || !fats_.isValidCluster(a)) return false;
  }
}

void FATDrive::readRootDirectory(tree::Node& node) {
  // A count of 0 marks a root kept in a cluster chain, as on FAT32. The result of readDirectory is
  // dropped, so whatever was read before a failure stays in the node.
  if (params_.rootDirectoryEntries == 0) {
    bool deleted = false;
    readDirectory(params_.rootDirectoryCluster, node, deleted, false, true, true);
    return;
  }
  const uint64_t sectors = std::min<uint64_t>(kMaxRootSectors, params_.dataClusterLba - params_.rootDirectoryLba);
  if (sectors == 0) return;  // no root area: an empty root
  std::vector<uint8_t> buffer(sectors * sectorSize());
  if (!readSectors(params_.rootDirectoryLba, sectors, buffer.data())) return;
  Context context;
  context.buffer = buffer.data();
  context.entries = buffer.size() / kFatDirEntrySize;
  bool dotDot = false, more = false;
  uint32_t dotDotCluster = 0;
  // The whole fixed root is in one buffer, so there is no previous cluster to offer and nothing to
  // continue with.
  parseEntries(context, 0, false, true, false, dotDot, dotDotCluster, node, more);
}

bool FATDrive::parseEntries(const Context& context, int64_t firstIndex, bool requireDots,
                            bool forbidDots, bool deletedMode, bool& dotDotFound,
                            uint32_t& dotDotCluster, tree::Node& node, bool& more) {
  if (context.entries == 0) throw std::logic_error("frtree/FATDrive:49");
  // Negative positions reach back into the previous cluster: with 128 entries per cluster, -2 is
  // its entry 126. Null means that there is no such entry.
  auto entryAt = [&](int64_t j) -> const uint8_t* {
    if (j >= 0) return context.buffer + j * kFatDirEntrySize;
    if (!context.previous) return nullptr;
    const int64_t p = static_cast<int64_t>(context.previousEntries) + j;
    return p < 0 ? nullptr : context.previous + p * kFatDirEntrySize;
  };
  bool endSeen = false, bad = false;
  for (uint64_t k = 0; k < context.entries; ++k) {
    const uint8_t* e = context.buffer + k * kFatDirEntrySize;
    const FatDirEntryBytes entry(e);
    if (entry.firstByte() == kFatEntryEnd) {
      // The end mark does not stop the loop. Later entries of this cluster are still examined, and
      // only the walk to a further cluster is called off.
      endSeen = true;
      continue;
    }
    if (k == 0) {
      const bool dot = std::memcmp(e, ".          ", 11) == 0;
      if (!dot && requireDots) return false;
      if (dot) {
        if (forbidDots) return false;
        continue;
      }
    }
    if (k == 1) {
      const bool dot = std::memcmp(e, "..         ", 11) == 0;
      dotDotFound = dot;
      if (dot) {
        dotDotCluster = entry.firstCluster();
        if (forbidDots) return false;
        continue;
      }
      if (requireDots) return false;
    }
    if (!isValidEntry(e)) {
      bad = true;
      continue;
    }
    const uint8_t attributes = entry.attributes();
    // Long-name parts are read with their entry; a volume label names no file.
    if (attributes == kFatAttrLongName || (attributes & kFatAttrVolumeLabel) != 0) continue;
    const uint32_t size = entry.size();
    const uint32_t cluster = entry.firstCluster();
    const bool directory = (attributes & kFatAttrDirectory) != 0;
    // A directory must have size 0 and a valid first cluster. An empty file must have cluster 0,
    // and a file with content must fit in the data area. An entry that fails is skipped and also
    // keeps the walk from going on past this cluster, while its good neighbours are kept.
    const bool plausible =
        directory ? size == 0 && fats_.isValidCluster(cluster)
                  : (size == 0 ? cluster == 0
                               : size <= dataAreaBytes_ && (cluster == 0 || fats_.isValidCluster(cluster)));
    if (!plausible) {
      bad = true;
      continue;
    }
    const bool deleted = entry.firstByte() == kFatEntryDeleted;
    std::string parts;
    bool named = false;
    if (!deleted) {
      const uint8_t sum = fatShortNameChecksum(entry.name());
      // Long-name parts lie before the short entry in reverse order, so part 1 is the nearest. A
      // name of 20 characters is stored as ordinals 0x42, 0x01 and then the short entry. The name
      // counts only once the part flagged as last is reached; with a gap or a wrong checksum
      // before it, the short name is used.
      for (int seq = 1; seq <= kMaxLongNameEntries; ++seq) {
        const uint8_t* l = entryAt(static_cast<int64_t>(k) - seq);
        if (!l) break;
        const FatDirEntryBytes part(l);
        const uint8_t ordinal = part.longNameOrdinal();
        if (!part.isLongName() || ordinal >= 0x80 || (ordinal & kFatLongNameOrdinalMask) != seq ||
            part.longNameChecksum() != sum)
          break;
        appendLongNamePart(l, parts);
        if (ordinal & kFatLongNameLast) {
          named = true;
          break;
        }
      }
    } else {
      uint8_t sum = 0;
      // Deletion overwrites the ordinals and the first byte of the short name, so neither the
      // order nor the checksum can be verified. Adjacent deleted parts are joined as long as they
      // carry the same checksum; a different one belongs to another file's name.
      for (int j = 1; j <= kMaxLongNameEntries; ++j) {
        const uint8_t* l = entryAt(static_cast<int64_t>(k) - j);
        if (!l) break;
        const FatDirEntryBytes part(l);
        if (!part.isLongName() || !isFreeOrDeleted(l)) break;
        if (j == 1) sum = part.longNameChecksum();
        else if (part.longNameChecksum() != sum) break;
        appendLongNamePart(l, parts);
        named = true;
      }
    }
    tree::Elem el(named ? parts : shortName(entry), cluster, firstIndex + static_cast<int64_t>(k), size,
                  fatTime(entry));
    el.setFlag(tree::Elem::DIRECTORY, directory);
    el.setFlag(tree::Elem::SYSTEM, (attributes & kFatAttrSystem) != 0);
    // In a deleted directory every element is marked deleted, even if its own entry does not carry
    // the deletion mark.
    el.setFlag(tree::Elem::DELETED, deleted || deletedMode);
    el.hidden = (attributes & kFatAttrHidden) != 0 ? 1 : 0;
    node.addElem(el);
  }
  more = !endSeen && !bad;
  return true;
}

void FATDrive::describeRawEntry(std::ostream& out, const uint8_t* raw) {
  const FatDirEntryBytes e(raw);
  out << "DOS Name" << ":\t" << shortNameText(raw, '#') << "\n"
      << "Size" << ":\t\t" << e.size() << "\n"
      << "Cluster" << ":\t" << e.firstCluster() << "\n"
      << "Attributes" << ":\t";
  const std::pair<uint8_t, const char*> words[] = {
      {kFatAttrReadOnly, "read-only"}, {kFatAttrHidden, "hidden"},       {kFatAttrSystem, "system"},
      {kFatAttrVolumeLabel, "volume"}, {kFatAttrDirectory, "directory"}, {kFatAttrArchive, "archive"}};
  for (const auto& [bit, word] : words)
    if (e.attributes() & bit) out << word << " ";
  // The fill character stays set on the stream, so the zero padding holds for the fields below
  // until the last statement restores the space.
  out << "\n" << "Dates" << ":\n" << std::setfill('0');
  const std::pair<const char*, uint16_t> dates[] = {
      {"DOS Date", e.modifiedDate()}, {"Creation", e.createdDate()}, {"Last Access", e.accessedDate()}};
  for (const auto& [label, d] : dates) {
    out << "  " << label << " [month:day:year]:\t[" << std::setw(2) << ((d >> 5) & 0xF) << ":"
        << std::setw(2) << (d & 0x1F) << ":" << std::setw(4) << ((d >> 9) + 1980) << "]\n";
  }
  const uint16_t t = e.modifiedTime();
  out << "  " << "DOS Time [hour:minute:second/2]" << ":\t\t[" << std::setw(2) << (t >> 11) << ":"
      << std::setw(2) << ((t >> 5) & 0x3F) << ":" << std::setw(2) << (t & 0x1F) << "]\n";
  const uint16_t ct = e.createdTime();
  const uint8_t fine = e.createdFine();
  out << "  " << "Creation Time [hour:minute:second:hundreds]" << ":\t[" << std::setw(2) << (ct >> 11)
      << ":" << std::setw(2) << ((ct >> 5) & 0x3F) << ":" << std::setw(2)
      << (2 * (ct & 0x1F) + (fine >> 7)) << ":" << std::setw(3) << (fine & 0x7F) << "]\n"
      << std::setfill(' ');
}

void FATDrive::clusterLine(std::ostream& out, const char* label, uint64_t cluster) {
  out << "\n" << label << " " << cluster << ":\t";
  // Tested first because nextCluster returns 0 for an invalid cluster, which would be printed as
  // an ordinary entry value.
  if (fats_.isValidCluster(cluster)) {
    const uint32_t v = fats_.nextCluster(cluster);
    out << v << "(" << fatClusterKindName(fats_.clusterKind(v)) << ")";
  } else {
    out << "Invalid cluster";
  }
  out << "\n";
}

// Finds the raw entry again from the directory's key and the element's index. Key 1 stands for a
// fixed root area; otherwise the key is the directory's first cluster.
void FATDrive::describeEntry(std::ostream& out, int64_t key, const tree::Elem& e) {
  if (e.index < 0) {
    out << "Invalid Index" << "\n";
  } else {
    out << "Node Address" << ":\t" << static_cast<uint64_t>(key) << "\n---\n";
    const uint64_t index = static_cast<uint64_t>(e.index);
    const uint64_t perSector = sectorSize() / kFatDirEntrySize;
    if (key == 1 && params_.rootDirectoryEntries != 0) {
      // With 16 entries per sector, index 37 is entry 5 of root sector 2.
      const uint64_t sector = index / perSector;
      const uint64_t area = params_.dataClusterLba - params_.rootDirectoryLba;
      if (params_.dataClusterLba < params_.rootDirectoryLba || sector >= area) {
        out << "Too big index" << "\n";
      } else {
        std::vector<uint8_t> buffer(sectorSize());
        const uint64_t lba = params_.rootDirectoryLba + sector;
        if (readSectors(lba, 1, buffer.data()))
          describeRawEntry(out, buffer.data() + (index % perSector) * kFatDirEntrySize);
        else
          out << "Cannot read LBA" << ' ' << lba << "\n";
      }
    } else {
      // The number of clusters to step over from the directory's first one. With 0 the FAT is not
      // consulted.
      const uint64_t n = index / entriesPerCluster_;
      uint64_t cluster = key < 0 ? 0 : static_cast<uint64_t>(key);
      bool found = fats_.isValidCluster(cluster);
      if (found && n != 0) {
        const uint32_t v = fats_.nextCluster(cluster);
        const int kind = fats_.clusterKind(v);
        // Same choice as in readDirectory, so the index leads to the cluster it was assigned in:
        // consecutive clusters after a free entry, links otherwise.
        if (kind == kFatEntryFree) {
          found = fats_.isValidCluster(cluster + n);
          cluster += n;
        } else if (kind == kFatEntryNext) {
          for (uint64_t i = 0; i < n && found; ++i) {
            const uint32_t next = fats_.nextCluster(cluster);
            // All n links must be intact, as an end mark or an invalid cluster on the way means
            // the index cannot be reached.
            found = fats_.clusterKind(next) == kFatEntryNext && fats_.isValidCluster(next);
            cluster = next;
          }
        } else {
          found = false;
        }
      }
      if (!found) {
        out << "Cannot trace FAT chain" << "\n";
      } else {
        std::vector<uint8_t> buffer(bytesPerCluster_);
        if (readCluster(cluster, buffer.data(), 0))
          describeRawEntry(out, buffer.data() + (index % entriesPerCluster_) * kFatDirEntrySize);
        else
          out << "Cannot read cluster" << ' ' << cluster << "\n";
      }
    }
  }
  // Both lines are written even when the entry itself could not be found or read.
  clusterLine(out, "Entry first cluster", static_cast<uint64_t>(e.address));
  clusterLine(out, "Node first cluster", static_cast<uint64_t>(key));
}
