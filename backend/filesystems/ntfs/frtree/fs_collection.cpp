/*
 * Works out which file systems may lie on a disk from the sectors a scan recognised, and collects
 * them by start sector. Successive passes over partition tables, boot sectors, directories, FATs
 * and MFT records either add evidence to an entry or create a new one, and later passes read what
 * earlier ones stored, so their order matters. Once the passes are done, the size of each entry is
 * bounded. The filters then copy the entries worth keeping into another collection, and entries
 * must be marked usable before they can be fetched by number.
 */
#include "backend/filesystems/ntfs/frtree/fs_collection.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "backend/filesystems/fat/fat_entries.h"

namespace {

// The same four types that fsKindOfPartitionType reports as kind 2; the two lists have to agree.
bool isNtfsType(uint8_t t) { return t == 0x07 || t == 0x17 || t == 0x86 || t == 0x87; }

// Type 0x06 is accepted for both FAT12 and FAT16 boot sectors. A FAT size that fits no type, such
// as 14 sectors, is compatible with nothing.
bool compatible(const BootSectorSummary& s, uint8_t type) {
  if (s.kind == kBootKindNtfs) return isNtfsType(type);
  if (s.kind != kBootKindFat) return false;
  switch (fatTypeOfFatSize(s.sectorsPerFat)) {
  case 1: return type == 0x01 || type == 0x06;
  case 2: return type == 0x04 || type == 0x06;
  case 3: return type == 0x0B || type == 0x0C;
  default: return false;
  }
}

// Several entries may share a start sector, so the predicate picks among them; the earliest
// inserted match wins, and null means none matched.
FSInfo* firstAt(FSCollection& c, uint64_t start, const auto& predicate) {
  auto [from, to] = c.equal_range(start);
  for (auto it = from; it != to; ++it)
    if (predicate(it->second)) return &it->second;
  return nullptr;
}

// Adds a further entry even when the start is already taken. The returned reference stays valid
// while other entries are inserted.
FSInfo& insertAt(FSCollection& c, uint64_t start) {
  FSInfo info;
  info.startLba = start;
  return c.emplace(start, info)->second;
}

// The smallest FAT type whose clusters can number the highest directory cluster.
int smallestFatType(uint32_t highestDirectoryCluster) {
  // Cluster numbers begin at 2, so the highest number less one is the count of clusters needed:
  // 4085 still fits FAT12 with 4084 clusters, 4086 needs FAT16. The signed 64-bit type keeps 0
  // from wrapping.
  const int64_t h = static_cast<int64_t>(highestDirectoryCluster) - 1;
  return h < 4085 ? 1 : (h < 65525 ? 2 : 3);
}

// One search over the scan results. The passes share the collection c_, whose entries gather
// evidence from pass to pass; diskEnd_ is the device size plus the caller's slack, so volumes may
// reach slightly past the counted sectors.
class Search {
public:
  Search(FSCollection& c, CreateFSCollectionParameters& p)
      : c_(c), p_(p), store_(p.store), driver_(p.driver),
        diskEnd_(p.driver.sectorCount() + p.slack), floppy_(p.driver.flag(dt::kAttrIsFloppy, false)) {}

  // Boot sectors are matched to partition entries, data areas to both, root directories to data
  // areas, and FAT copies to data areas and roots. Sizes come last because finishFSInfo weighs all
  // the evidence together.
  void run() {
    c_.clear();
    seedPartitionTables();
    p_.checkInterrupted();
    passBootSectors();
    p_.checkInterrupted();
    passDataAreas();
    p_.checkInterrupted();
    passRootDirectories();
    p_.checkInterrupted();
    passFatCopies();
    p_.checkInterrupted();
    passMft();
    p_.checkInterrupted();
    for (auto& [start, e] : c_) finishFSInfo(e, driver_);
    p_.checkInterrupted();
  }

private:
  void seedPartitionTables() {
    for (const auto& [lba, table] : store_.partitionTables) {
      for (uint32_t i = 0; i < 4; ++i) {
        const auto& e = table.entries[i];
        if (e.type == 0 || isExtendedPartitionType(e.type)) continue;
        // A volume may end exactly at diskEnd_ but not beyond it; the sum is taken in 64 bits so
        // that a large start and count do not wrap into range.
        if (e.start >= diskEnd_ || e.count == 0 || e.count > diskEnd_ ||
            uint64_t{e.start} + e.count > diskEnd_)
          continue;
        FSInfo& info = insertAt(c_, e.start);
        info.hasPartitionEntry = true;
        info.partitionEntryType = e.type;
        info.partitionSectors = e.count;
        info.partitionTableLba = lba;
        info.entryIndex = i;
      }
    }
  }

  // Reads a boot sector in two ways, as the first sector of a volume and as the backup of one that
  // starts earlier. Both readings may hold, so one sector can contribute to two entries.
  void passBootSectors() {
    for (const auto& item : store_.bootSectors) {
      const uint64_t lba = item.first;
      const BootSectorSummary& s = item.second;
      bool hasStart = false, hasBackupStart = false;
      uint64_t start = 0, backupStart = 0;
      if (s.kind == kBootKindFat) {
        const uint64_t total = s.totalSectors;
        if (lba + total <= diskEnd_) hasStart = true, start = lba;
        // FAT32 keeps a copy of its boot sector at sector 6, so one found at 69 also suggests a
        // volume starting at 63.
        if (fatTypeOfFatSize(s.sectorsPerFat) == 3 && lba >= 6 && lba + total + 6 <= diskEnd_)
          hasBackupStart = true, backupStart = lba - 6;
      } else if (s.kind == kBootKindNtfs) {
        const uint64_t total = s.ntfs.totalSectors;
        // An NTFS volume occupies one sector more than its stated total, for the backup boot
        // sector. Testing the total first keeps a damaged, huge value from wrapping the sum.
        if (total < diskEnd_ && lba + total + 1 <= diskEnd_) hasStart = true, start = lba;
        // The backup lies right after the stated sectors: found at 2111 with a total of 2048, it
        // points to a start of 63.
        if (lba >= total) hasBackupStart = true, backupStart = lba - total;
      }
      if (hasStart) {
        FSInfo* e = firstAt(c_, start, [&](const FSInfo& i) {
          return i.hasPartitionEntry && compatible(s, i.partitionEntryType);
        });
        if (!e) e = &insertAt(c_, start);
        e->hasBootSector = true;
        e->boot = s;
      }
      if (hasBackupStart) {
        // A backup also joins an entry whose primary boot sector carries the same summary, so an
        // intact volume gets both copies in one entry.
        FSInfo* e = firstAt(c_, backupStart, [&](const FSInfo& i) {
          return (i.hasPartitionEntry && compatible(s, i.partitionEntryType)) ||
                 (i.hasBootSector && bootSummariesEqual(i.boot, s));
        });
        if (!e) e = &insertAt(c_, backupStart);
        e->hasBackup = true;
        e->backup = s;
        e->backupLba = lba;
      }
    }
  }

  // Tells whether the data area k, deduced from directories, can belong to the volume e. A boot
  // sector or backup decides it by an exact position; with just a partition entry the distances
  // and cluster counts have to be possible for the FAT type.
  bool dataAreaMatches(const FSInfo& e, const FSInfo& k) const {
    const int m = smallestFatType(k.highestDirectoryCluster);
    const BootSectorSummary* s = e.hasBootSector ? &e.boot : (e.hasBackup ? &e.backup : nullptr);
    if (s) {
      return s->kind == kBootKindFat && fatTypeOfFatSize(s->sectorsPerFat) >= m &&
             e.startLba + s->dataStart == k.dataAreaLba;
    }
    if (!e.hasPartitionEntry) return false;
    int f = 0;
    if (fsKindOfPartitionType(e.partitionEntryType, &f) != 1 || f < m) return false;
    // Indexed by FAT type less one. kR is the reserved area and kL the nearest a data area can
    // begin, namely kR plus two FATs of the smallest size: 1 + 2 * 16 = 33 for FAT16 and 32 + 2 *
    // 512 = 1056 for FAT32.
    static constexpr uint64_t kL[] = {3, 33, 1056}, kR[] = {1, 1, 32}, kE[] = {256, 256, 128};
    static constexpr uint32_t kCap[] = {4084, 65524, 268435445};
    const uint64_t start = e.startLba, end = e.startLba + e.partitionSectors;
    const uint64_t d = k.dataAreaLba, spc = k.dataSectorsPerCluster;
    // 4194336 is the farthest a data area can begin before any root directory is counted: 32
    // reserved sectors and two FATs of 2,097,152.
    if (spc == 0 || start + kL[m - 1] > d || d > start + 4194336) return false;
    // The end of the highest directory cluster must lie inside the partition. With d = 100, 4
    // sectors per cluster and cluster 3, the end is 100 + 2 * 4 = 108.
    if (k.highestDirectoryCluster == 0 || d + (uint64_t{k.highestDirectoryCluster} - 1) * spc > end) return false;
    if (d < kR[m - 1] + start) return false;
    // Two FATs share the space between the reserved area and the data, so half of it bounds the
    // FAT size. For FAT16 with the start at 63 and data at 464, that is 200 sectors or 51200
    // clusters; a partition with room for more does not match.
    uint32_t c = static_cast<uint32_t>(((d - kR[m - 1] - start) / 2) * kE[m - 1]);
    c = std::min(c, kCap[f - 1]);
    return d <= end && (end - d) / spc <= c;
  }

  // Deduces data areas from subdirectories, whose "." entry states their own cluster number. Two
  // neighbouring runs give the cluster size and thus the place of cluster 2. The candidates are
  // then attached to matching entries, and those left over become entries of their own.
  void passDataAreas() {
    std::vector<std::pair<uint64_t, const FatDirectoryRun*>> dots;
    for (const auto& [lba, run] : store_.fatDirectoryRuns)
      if (run.startsWithDots) dots.emplace_back(lba, &run);
    std::multimap<uint64_t, FSInfo> candidates;
    for (size_t i = 1; i < dots.size(); ++i) {
      const auto& [pl, p] = dots[i - 1];
      const auto& [cl, c] = dots[i];
      // The cluster numbers must rise along with the sectors; this also keeps the next division
      // from dividing by zero.
      if (p->dotCluster >= c->dotCluster) continue;
      // Cluster 3 at sector 1008 and cluster 10 at 1064 give 56 / 7 = 8 sectors per cluster. The
      // data area then begins at 1064 - (10 - 2) * 8 = 1000.
      const uint32_t spc = static_cast<uint32_t>((cl - pl) / (c->dotCluster - p->dotCluster));
      if (!isPowerOfTwoClusterSize(spc)) continue;
      const uint32_t g = (c->dotCluster - 2) * spc;
      // At least three sectors must precede the data area, enough for a boot sector and two
      // one-sector FATs. The test also keeps the subtraction below from wrapping.
      if (cl < uint64_t{g} + 3) continue;
      const uint64_t d = cl - g;
      const uint32_t hd = std::max(p->dotCluster, c->dotCluster);
      const uint32_t ha = std::max({hd, p->highestCluster, c->highestCluster});
      FSInfo* k = nullptr;
      for (auto [it, to] = candidates.equal_range(d); it != to; ++it)
        if (it->second.dataSectorsPerCluster == spc) k = &it->second;
      if (k) {
        k->highestCluster = std::max(k->highestCluster, ha);
        k->highestDirectoryCluster = std::max(k->highestDirectoryCluster, hd);
        ++k->votes;
      } else {
        FSInfo n;
        // The volume start is still unknown, so the data area stands in for it until fatCopies
        // finds a better one.
        n.startLba = d;
        n.hasDataArea = true;
        n.dataSectorsPerCluster = spc;
        n.dataAreaLba = d;
        n.highestCluster = ha;
        n.highestDirectoryCluster = hd;
        // The first pair counts both its runs and each further agreeing pair adds one, so an
        // unbroken chain of ten directories reaches ten votes.
        n.votes = 2;
        candidates.emplace(d, n);
      }
    }
    // Indexed by position in candidates, which must not change until the leftovers are added
    // below.
    std::vector<bool> taken(candidates.size(), false);
    for (auto& [start, e] : c_) {
      const FSInfo* best = nullptr;
      size_t bestIndex = 0, index = 0;
      for (const auto& [d, k] : candidates) {
        // On equal votes the candidate with the lower data area stays. A candidate may be given to
        // more than one entry.
        if (dataAreaMatches(e, k) && (!best || k.votes > best->votes)) best = &k, bestIndex = index;
        ++index;
      }
      if (!best) continue;
      e.hasDataArea = true;
      e.dataSectorsPerCluster = best->dataSectorsPerCluster;
      e.dataAreaLba = best->dataAreaLba;
      e.highestCluster = best->highestCluster;
      e.highestDirectoryCluster = best->highestDirectoryCluster;
      e.votes = best->votes;
      taken[bestIndex] = true;
    }
    size_t index = 0;
    for (const auto& [d, k] : candidates)
      if (!taken[index++]) c_.emplace(d, k);
  }

  // The FAT type first stated by the entry's other evidence, 0 when none states one.
  static int statedFatType(const FSInfo& e) {
    // A partition entry takes precedence over the boot sector, and that over the backup. Type 0x06
    // counts as FAT16 here.
    int f = 0;
    if (e.hasPartitionEntry && fsKindOfPartitionType(e.partitionEntryType, &f) == 1) return f;
    if (e.hasFatBoot() && fatTypeOfFatSize(e.boot.sectorsPerFat) != 0) return fatTypeOfFatSize(e.boot.sectorsPerFat);
    if (e.hasFatBackup() && fatTypeOfFatSize(e.backup.sectorsPerFat) != 0)
      return fatTypeOfFatSize(e.backup.sectorsPerFat);
    return 0;
  }

  // Assigns directory runs without dot entries as root directories. An entry keeps the first run
  // that fits it, and a run goes to the first fitting entry; entries still without a root are then
  // searched as FAT32.
  void passRootDirectories() {
    for (const auto& [lba, run] : store_.fatDirectoryRuns) {
      if (run.startsWithDots) continue;
      FSInfo* found = nullptr;
      for (auto& [start, e] : c_) {
        if (e.hasRootDirectory) continue;
        bool match = (e.hasFatBoot() && e.startLba + e.boot.rootDirStart == lba) ||
                     (e.hasFatBackup() && e.startLba + e.backup.rootDirStart == lba);
        // Without a boot sector that places it, a root directory is accepted up to 128 sectors
        // before the data area. That layout exists only on FAT12 and FAT16, so a stated FAT32 type
        // or too many clusters rules it out.
        if (!match && e.hasDataArea && lba < e.dataAreaLba && e.dataAreaLba <= lba + 128) {
          const int64_t h = static_cast<int64_t>(e.highestCluster) - 1;
          // With highest cluster 5000, h is 4999: FAT16 remains possible and FAT12 does not, so an
          // entry stated to be FAT12 gets no match.
          bool fat12 = h <= 4084, fat16 = h <= 65524;
          const int f = statedFatType(e);
          if (f == 1) fat16 = false;
          if (f == 2) fat12 = false;
          if (f == 3) fat12 = fat16 = false;
          match = fat12 || fat16;
        }
        if (match) {
          found = &e;
          break;
        }
      }
      // On a floppy a lone root directory is enough to start a new entry; elsewhere the run is
      // dropped.
      if (!found && floppy_) found = &insertAt(c_, lba);
      if (found) {
        found->hasRootDirectory = true;
        found->rootDirectoryLba = lba;
        found->rootDirectoryHighestCluster = run.highestCluster;
      }
    }
    for (auto& [start, e] : c_) {
      if (!e.hasRootDirectory) searchFat32Root(e);
    }
  }

  // A FAT32 root lies among the clusters and has no dot entries, so it is recognised by its
  // children: the run listing the most known first-level subdirectories wins. The search is made
  // only when the cluster numbers are too high for FAT16.
  void searchFat32Root(FSInfo& e) {
    if (!e.hasDataArea || std::max(e.highestCluster, e.highestDirectoryCluster) <= 65525) return;
    std::vector<uint32_t> clusters;
    // A ".." cluster of 0 marks a child of the root. The run must also lie where its own number
    // puts it: with data at 1000 and 8 sectors per cluster, cluster 5 belongs at 1024.
    for (const auto& [lba, run] : store_.fatDirectoryRuns)
      if (run.startsWithDots && run.parentCluster == 0 && run.dotCluster >= 2 &&
          lba == e.dataAreaLba + uint64_t{run.dotCluster - 2} * e.dataSectorsPerCluster)
        clusters.push_back(run.dotCluster);
    if (clusters.empty()) return;
    // Sorted because binary_search below requires it.
    std::sort(clusters.begin(), clusters.end());
    uint32_t best = 0;
    std::vector<uint8_t> buffer;
    for (auto it = store_.fatDirectoryRuns.lower_bound(e.dataAreaLba); it != store_.fatDirectoryRuns.end(); ++it) {
      const auto& [lba, run] = *it;
      if (run.startsWithDots) continue;
      // A run at the very start of the data area, the usual place of the root, gets one point in
      // advance, so it can win without any listed child. Elsewhere at least one child is needed.
      uint32_t score = lba == e.dataAreaLba ? 1 : 0;
      // A root directory's subdirectories are listed near its start; reading at most 4 MiB
      // of a run keeps a disk full of directory-like sectors from costing its size in memory.
      const uint64_t sectors = std::min<uint64_t>(run.sectorCount, (4u << 20) / driver_.sectorSize());
      buffer.assign(sectors * driver_.sectorSize(), 0);
      if (sectors != 0 && driver_.read(lba, sectors, buffer.data())) {
        for (size_t at = 0; at + kFatDirEntrySize <= buffer.size(); at += kFatDirEntrySize) {
          const FatDirEntryBytes d(buffer.data() + at);
          // Nothing after the end marker belongs to the directory, so stale entries there earn no
          // points.
          if (d.firstByte() == kFatEntryEnd) break;
          if (!d.isLongName() && (d.attributes() & kFatAttrDirectory) &&
              std::binary_search(clusters.begin(), clusters.end(), d.firstCluster()))
            ++score;
        }
      }
      // The strict comparison leaves ties to the lower run and never accepts a score of 0.
      if (score > best) {
        best = score;
        e.hasRootDirectory = true;
        e.rootDirectoryLba = lba;
        e.rootDirectoryHighestCluster = run.highestCluster;
      }
      p_.checkInterrupted();
    }
  }

  // A possible pair of FATs, the second directly behind the first, with the volume start it
  // implies; score counts the sampled sectors equal in both, from 0 to 5.
  struct FatCandidate {
    uint64_t fatLba, sectorsPerFat, score, volumeStart;
  };

  // Adds a pair unless its size fits no FAT type or the same position and size are already listed.
  // The size check must precede the sampling, since spf - 1 would wrap for 0.
  void addFatCandidate(std::vector<FatCandidate>& list, uint64_t fatLba, uint64_t spf, uint64_t volumeStart) {
    p_.checkInterrupted();
    if (fatTypeOfFatSize(spf) == 0) return;
    for (const auto& c : list)
      if (c.fatLba == fatLba && c.sectorsPerFat == spf) return;
    uint64_t score = 0;
    const uint64_t ss = driver_.sectorSize();
    std::vector<uint8_t> a(ss), b(ss);
    // Samples the first, last, middle and quarter sectors. On small FATs the offsets coincide:
    // with one sector per FAT the same sector is compared five times, giving 0 or 5. A failed read
    // earns no point.
    for (uint64_t off : {uint64_t{0}, spf - 1, spf / 2, spf / 4, 3 * spf / 4}) {
      if (driver_.read(fatLba + off, 1, a.data()) && driver_.read(fatLba + off + spf, 1, b.data()) && a == b)
        ++score;
    }
    list.push_back({fatLba, spf, score, volumeStart});
  }

  // Places the FATs of one entry. A FAT boot sector or backup states the position outright and
  // excludes the search; otherwise the position is searched for from the data area or root
  // directory. With no candidate the entry stays unchanged.
  void fatCopies(FSInfo& e) {
    std::vector<FatCandidate> list;
    if (e.hasFatBoot()) {
      addFatCandidate(list, e.startLba + e.boot.reservedSectors, e.boot.sectorsPerFat, e.startLba);
    } else if (e.hasFatBackup()) {
      addFatCandidate(list, e.startLba + e.backup.reservedSectors, e.backup.sectorsPerFat, e.startLba);
    } else if (e.hasDataArea || e.hasRootDirectory) {
      searchFatCopies(e, list);
    }
    if (list.empty()) return;
    const FatCandidate* best = nullptr;
    uint64_t bestPoints = 0;
    for (const auto& c : list) {
      // A FAT start seen by the scan weighs 3 points, so two sightings (6) outweigh five equal
      // samples (5). Ties go to the candidate added first.
      const uint64_t points = c.score + (store_.fatStarts.count(c.fatLba) ? 3 : 0) +
                              (store_.fatStarts.count(c.fatLba + c.sectorsPerFat) ? 3 : 0);
      if (!best || points > bestPoints) best = &c, bestPoints = points;
    }
    // This can change the sector the entry is filed under, so passFatCopies has to rebuild the
    // collection afterwards.
    e.startLba = best->volumeStart;
    e.hasFat = true;
    e.fatLba = best->fatLba;
    e.sectorsPerFat = static_cast<uint32_t>(best->sectorsPerFat);
    e.fatType = static_cast<uint32_t>(fatTypeOfFatSize(best->sectorsPerFat));
    e.firstFatSeen = store_.fatStarts.count(best->fatLba) != 0;
    e.secondFatSeen = store_.fatStarts.count(best->fatLba + best->sectorsPerFat) != 0;
  }

  // Proposes FAT pairs for an entry without a boot sector. The space for them ends at end[t], just
  // before the root directory or data area, and the cluster count n bounds their size for each
  // type t. FAT starts seen by the scan are tried first, then an assumed volume start.
  void searchFatCopies(FSInfo& e, std::vector<FatCandidate>& list) {
    // Indexed by FAT type: floppies are tried as FAT12 alone, other disks as FAT16 and FAT32. A
    // FAT partition entry narrows this further.
    bool allowed[4] = {false, floppy_, !floppy_, !floppy_};
    int f = 0;
    if (e.hasPartitionEntry && fsKindOfPartitionType(e.partitionEntryType, &f) == 1)
      for (int t = 1; t <= 3; ++t) allowed[t] = allowed[t] && t == f;
    const int64_t p = e.hasPartitionEntry ? static_cast<int64_t>(e.startLba) : 0;
    int64_t end[4] = {0, 0, 0, 0};
    int64_t n = 0;
    if (e.hasDataArea && e.hasRootDirectory) {
      // A root directory inside the data area means FAT32, whose FATs reach up to the data area;
      // one in front of it means FAT12 or FAT16, whose FATs end before the root.
      if (e.rootDirectoryLba >= e.dataAreaLba) {
        allowed[1] = allowed[2] = false;
        end[3] = static_cast<int64_t>(e.dataAreaLba) - 1;
      } else {
        allowed[3] = false;
        end[1] = end[2] = static_cast<int64_t>(e.rootDirectoryLba) - 1;
      }
      n = static_cast<int64_t>(std::max(e.rootDirectoryHighestCluster, e.highestCluster)) - 1;
    } else if (e.hasDataArea) {
      const int64_t d = static_cast<int64_t>(e.dataAreaLba);
      // With the root not found, room is left for one: 14 sectors (224 entries) for FAT12 and 32
      // sectors (512 entries) for FAT16. FAT32 needs none there.
      end[1] = d - 15, end[2] = d - 33, end[3] = d - 1;
      n = static_cast<int64_t>(e.highestCluster) - 1;
    } else {
      end[1] = end[2] = end[3] = static_cast<int64_t>(e.rootDirectoryLba) - 1;
      n = static_cast<int64_t>(e.rootDirectoryHighestCluster) - 1;
    }
    if (n >= 4085) allowed[1] = false;
    if (n >= 65525) allowed[2] = false;
    if (n >= 268435446) allowed[3] = false;
    const int64_t nn = std::max<int64_t>(n, 0);
    const int64_t h[4] = {0, 1, 1, 32};
    // Sectors needed for n + 2 entries, since the first two entries stand for no cluster. For
    // FAT16 and n = 1000, (2000 + 515) / 512 gives 4. The limits in largest match
    // fatTypeOfFatSize.
    const int64_t smallest[4] = {0, ((3 * nn + 6) / 2 + 511) / 512, (2 * nn + 515) / 512, (4 * nn + 519) / 512};
    const int64_t largest[4] = {0, 12, 256, 2097152};
    auto fits = [&](int t, int64_t size) { return size >= smallest[t] && size <= largest[t]; };
    auto add = [&](int64_t fat, int64_t spf, int64_t start) {
      if (fat >= 0 && spf > 0 && start >= 0)
        addFatCandidate(list, static_cast<uint64_t>(fat), static_cast<uint64_t>(spf), static_cast<uint64_t>(start));
    };
    // Stops at five candidates, because each one costs up to ten sector reads.
    for (int t = 1; t <= 3 && list.size() < 5; ++t) {
      if (!allowed[t]) continue;
      for (const auto& [lba, type] : store_.fatStarts) {
        if (list.size() >= 5) break;
        const int64_t fl = static_cast<int64_t>(lba);
        if (fl < p + h[t] || fl > end[t]) continue;
        // Sectors from the sighted FAT to the end of the space. If it is the second FAT, i is the
        // FAT size: with end 463 and a sighting at 264, i is 200, the first FAT is at 64 and a
        // FAT16 volume starts at 63.
        const int64_t i = end[t] - fl + 1;
        if (fits(t, i) && p + h[t] + i <= fl) add(fl - i, i, fl - i - h[t]);
        if (list.size() >= 5) break;
        // Read as the first FAT, both copies have to fill the space, so i must be even: a sighting
        // at 64 with end 463 gives 400, or 200 sectors per FAT.
        if (i % 2 == 0 && fits(t, i / 2)) add(fl, i / 2, fl - h[t]);
      }
    }
    if (allowed[3] && list.size() < 5) {
      // With no known start, sector 63 is assumed, the traditional place of the first partition.
      const int64_t s = (p == 0 && !floppy_) ? 63 : p;
      for (int t = 2; t <= 3; ++t) {
        if (!allowed[t]) continue;
        const int64_t first = s + h[t];
        // Both FATs must exactly fill the space behind the reserved area. For FAT32 with s = 63
        // the first FAT is at 95, and an end of 2094 gives two FATs of 1000 sectors.
        if (end[t] > first && (end[t] - first + 1) % 2 == 0) {
          const int64_t k = (end[t] - first + 1) / 2;
          if (fits(t, k)) add(first, k, s);
        }
      }
    }
  }

  // Works on copies because fatCopies may move startLba, while the keys of a map cannot change in
  // place. Reinserting the entries brings key and start back into agreement.
  void passFatCopies() {
    std::vector<FSInfo> entries;
    entries.reserve(c_.size());
    for (auto& [start, e] : c_) entries.push_back(e);
    for (FSInfo& e : entries) fatCopies(e);
    c_.clear();
    for (FSInfo& e : entries) c_.emplace(e.startLba, e);
  }

  // Finds NTFS volumes by their MFT records, where kinds 1, 2 and 3 serve as $MFT, $MFTMirr and
  // $Bitmap. Record groups that agree with their mirror give candidates without any boot sector;
  // boot sectors then add candidates confirmed by a record on disk. Finally the candidates are
  // merged into the collection.
  void passMft() {
    const uint64_t last = diskEnd_ - 1;
    std::multimap<uint64_t, FSInfo> candidates;
    std::vector<std::pair<uint64_t, MftRecordSighting>> list(store_.mftRecords.begin(), store_.mftRecords.end());
    for (size_t i = 0; i + 2 < list.size(); ++i) {
      const auto& [al, a] = list[i];
      const auto& [bl, b] = list[i + 1];
      const auto& c = list[i + 2].second;
      // The $Bitmap's size bounds the volume, so a $Bitmap whose size was not read (-1)
      // cannot stand for one.
      if (a.kind != 1 || b.kind != 2 || c.kind != 3 || a.firstLcn < 0 || b.firstLcn < 0 || c.dataSize < 0)
        continue;
      // Looks further on for the mirror's copies of the first two records, which must state the
      // same first clusters. Only a mirror behind the $MFT can be paired this way.
      for (size_t j = i + 3; j + 1 < list.size(); ++j) {
        const auto& [gl, g] = list[j];
        const auto& [hl, hh] = list[j + 1];
        if (g.kind != 1 || hh.kind != 2 || g.firstLcn != a.firstLcn || hh.firstLcn != b.firstLcn) continue;
        if (bl <= al || b.firstLcn <= a.firstLcn) continue;
        // The distance is known both in clusters and in sectors, which gives the cluster size.
        // With $MFT at cluster 4 and sector 95, and the mirror at cluster 1004 and sector 8095,
        // 8000 / 1000 is 8, and the volume starts at 95 - 4 * 8 = 63.
        const uint64_t span = static_cast<uint64_t>(b.firstLcn - a.firstLcn);
        if ((gl - al) % span != 0) continue;
        const uint64_t spc = (gl - al) / span;
        if (spc == 0 || spc > UINT32_MAX) continue;
        // Cluster numbers from damaged records can be huge, so the product is taken in 128 bits;
        // an offset beyond the record's own sector would put the start before the disk.
        const unsigned __int128 mftOffset = static_cast<unsigned __int128>(a.firstLcn) * spc;
        if (mftOffset > al) continue;
        FSInfo k;
        k.startLba = al - static_cast<uint64_t>(mftOffset);
        k.hasMft = true;
        k.mftLba = al;
        k.mftMirrorLba = gl;
        k.mftSectorsPerCluster = static_cast<uint32_t>(spc);
        // The $MFT and $MFTMirr records are neighbours, so their distance is the record size in
        // sectors.
        k.sectorsPerFileRecord = static_cast<uint32_t>(bl - al);
        k.volumeBitmapBytes = static_cast<uint64_t>(c.dataSize);
        candidates.emplace(k.startLba, k);
      }
    }
    auto fromBoot = [&](const FSInfo& e, const BootSectorSummary& s) {
      const NtfsBootSummary& n = s.ntfs;
      // A candidate already at this start takes precedence. The zero test also protects the
      // divisions below.
      if (candidates.count(e.startLba) || n.sectorsPerCluster == 0) return;
      const unsigned __int128 mft = static_cast<unsigned __int128>(n.mftLcn) * n.sectorsPerCluster + e.startLba;
      const unsigned __int128 mirr = static_cast<unsigned __int128>(n.mftMirrLcn) * n.sectorsPerCluster + e.startLba;
      if (mft > UINT64_MAX || mirr > UINT64_MAX) return;
      auto isMft = [&](uint64_t lba) {
        auto it = store_.mftRecords.find(lba);
        return it != store_.mftRecords.end() && it->second.kind == 1;
      };
      // One $MFT record, at either the main or the mirror position, is enough to confirm the boot
      // sector.
      if (!isMft(static_cast<uint64_t>(mft)) && !isMft(static_cast<uint64_t>(mirr))) return;
      FSInfo k;
      k.startLba = e.startLba;
      k.hasMft = true;
      k.mftLba = static_cast<uint64_t>(mft);
      k.mftMirrorLba = static_cast<uint64_t>(mirr);
      k.mftSectorsPerCluster = n.sectorsPerCluster;
      k.sectorsPerFileRecord = n.sectorsPerFileRecord;
      // Both divisions round up, with one bitmap bit per cluster: 2047 sectors at 8 per cluster
      // make 256 clusters and 32 bytes.
      const uint64_t clusters = (n.totalSectors + n.sectorsPerCluster - 1) / n.sectorsPerCluster;
      k.volumeBitmapBytes = (clusters + 7) / 8;
      candidates.emplace(k.startLba, k);
    };
    for (const auto& [start, e] : c_) {
      // The backup boot sector at start + totalSectors must still lie on the disk.
      if (e.hasNtfsBoot() && e.startLba + e.boot.ntfs.totalSectors <= last) fromBoot(e, e.boot);
      if (e.hasNtfsBackup() && e.startLba + e.backup.ntfs.totalSectors <= last) fromBoot(e, e.backup);
    }
    for (const auto& [start, k] : candidates) {
      // Joins an entry at the same start that already points to NTFS; a FAT entry there is left
      // alone and the candidate stands beside it.
      FSInfo* e = firstAt(c_, start, [](const FSInfo& i) {
        return i.hasNtfsBoot() || i.hasNtfsBackup() || (i.hasPartitionEntry && isNtfsType(i.partitionEntryType));
      });
      if (!e) {
        c_.emplace(start, k);
        continue;
      }
      e->hasMft = true;
      e->mftLba = k.mftLba;
      e->mftMirrorLba = k.mftMirrorLba;
      e->mftSectorsPerCluster = k.mftSectorsPerCluster;
      e->sectorsPerFileRecord = k.sectorsPerFileRecord;
      e->volumeBitmapBytes = k.volumeBitmapBytes;
    }
  }

  FSCollection& c_;
  CreateFSCollectionParameters& p_;
  const FoundSectors& store_;
  const dt::Driver& driver_;
  uint64_t diskEnd_;
  bool floppy_;
};

} // namespace

// Returns 1 for FAT, 2 for NTFS and 0 for anything else. fatType may be null; otherwise it
// receives 1 to 3 for FAT and 0 for the rest. Type 0x06 is reported as FAT16.
int fsKindOfPartitionType(uint8_t type, int* fatType) {
  int f = 0, kind = 0;
  switch (type) {
  case 0x01: kind = 1, f = 1; break;
  case 0x04: case 0x06: kind = 1, f = 2; break;
  case 0x0B: case 0x0C: kind = 1, f = 3; break;
  case 0x07: case 0x17: case 0x86: case 0x87: kind = 2; break;
  default: break;
  }
  if (fatType) *fatType = f;
  return kind;
}

// Settles on one type from the strongest evidence: partition entry, boot sector, backup, FAT, then
// MFT. Type 0x06 does not tell FAT12 from FAT16, so it is passed over: with a boot sector stating
// 9 sectors per FAT the result is 0x01, with 200 it is 0x04. With no further evidence it yields 0.
uint8_t FSInfo::partitionType() const {
  if (hasPartitionEntry && partitionEntryType != 0x06) {
    if (partitionEntryType == 0x17 || partitionEntryType == 0x86 || partitionEntryType == 0x87) return 0x07;
    return partitionEntryType;
  }
  const BootSectorSummary* s = hasBootSector ? &boot : (hasBackup ? &backup : nullptr);
  if (s) {
    if (s->kind == kBootKindNtfs) return 0x07;
    if (s->kind != kBootKindFat) return 0;
    switch (fatTypeOfFatSize(s->sectorsPerFat)) {
    case 1: return 0x01;
    case 2: return 0x04;
    case 3: return 0x0B;
    default: return 0;
    }
  }
  if (hasFat) return fatType == 1 ? 0x01 : fatType == 2 ? 0x04 : fatType == 3 ? 0x0B : 0;
  return hasMft ? 0x07 : 0;
}

// Takes the parameters from the boot sector, else from its backup, else from a sector synthesised
// out of the MFT evidence. Returns false at once when the entry does not resolve to NTFS.
bool FSInfo::ntfsParams(NTFS_FS_PARAMS& out, const dt::Driver& driver) const {
  if (fsKindOfPartitionType(partitionType()) != 2) return false;
  std::vector<uint8_t> sector(driver.sectorSize(), 0);
  bool read = hasBootSector && driver.read(startLba, 1, sector.data());
  if (!read && hasBackup) read = driver.read(backupLba, 1, sector.data());
  if (!read) {
    // A failed read may have left partial data in the buffer, so it is cleared before the
    // synthesis.
    std::fill(sector.begin(), sector.end(), 0);
    synthesizeNtfs(ntfsBootEvidence(driver), sector.data());
  }
  return readNtfsParams(startLba, ByteView(sector.data(), static_cast<uint32_t>(sector.size())), out);
}

// Gathers what synthesizeNtfs needs. Hidden sectors are counted from the parent table, and a
// missing geometry falls back to 63 sectors per track and 255 heads.
NtfsBootEvidence FSInfo::ntfsBootEvidence(const dt::Driver& driver) const {
  NtfsBootEvidence n;
  n.startLba = startLba;
  n.totalSectors = totalSectors;
  n.hiddenSectors = startLba - parentTableLba;
  n.usesPartitionTables = driver.flag(dt::kAttrUsesPartitionTables, true);
  n.sectorsPerTrack = driver.number(dt::kAttrRepairSectors, 63);
  n.heads = driver.number(dt::kAttrRepairHeads, 255);
  n.hasMft = hasMft;
  n.mftLba = mftLba;
  n.mftMirrorLba = mftMirrorLba;
  n.mftSectorsPerCluster = mftSectorsPerCluster;
  n.sectorsPerFileRecord = sectorsPerFileRecord;
  return n;
}

void createFSCollection(FSCollection& collection, CreateFSCollectionParameters& params) {
  Search(collection, params).run();
}

// Narrows the range of possible sizes with each piece of evidence, then collapses it to one value
// if a boot sector or the partition entry states a size within it. Slack is not counted here: the
// upper limit comes from the device's own sector count.
void finishFSInfo(FSInfo& e, const dt::Driver& driver) {
  const uint64_t n = driver.sectorCount();
  const uint64_t start = e.startLba;
  uint64_t max = n > start ? n - start : 0;
  uint64_t min = 1;
  if (e.hasDataArea) {
    min = e.dataAreaLba > start ? e.dataAreaLba - start : 1;
    if (e.hasFat && e.fatType >= 1 && e.fatType <= 3) {
      // Entries the FAT can hold at 512 bytes per sector: FAT12 packs 1024 into three sectors, so
      // 9 sectors give 3072.
      uint64_t entries = e.fatType == 1 ? uint64_t{e.sectorsPerFat} * 1024 / 3
                                        : uint64_t{e.sectorsPerFat} * (e.fatType == 2 ? 256 : 128);
      if (entries > 1) {
        static constexpr uint64_t kCap[] = {0, 4080, 65520, 4294967280ULL};
        const uint64_t c = std::min(entries, kCap[e.fatType]);
        // Two entries stand for no cluster, hence c - 2. A FAT16 of 200 sectors has 51200 entries,
        // so with 8 sectors per cluster the volume ends at most 51198 * 8 = 409584 sectors past
        // the data area's start.
        const uint64_t limit = e.dataAreaLba + (c - 2) * e.dataSectorsPerCluster;
        max = std::min(max, limit > start ? limit - start : 0);
      }
    }
  }
  if (e.hasFat) {
    const uint64_t end = e.fatLba + 2 * uint64_t{e.sectorsPerFat};
    if (end > start) min = std::max(min, end - start);
  }
  if (e.hasRootDirectory && e.rootDirectoryLba > start) min = std::max(min, e.rootDirectoryLba - start);
  if (e.hasMft && e.mftSectorsPerCluster != 0 &&
      e.volumeBitmapBytes <= UINT64_MAX / 8 / e.mftSectorsPerCluster - 1) {
    // Bounds from the clusters the volume bitmap covers (sizes too large to multiply out
    // come from damaged records and bound nothing).
    const uint64_t b = e.volumeBitmapBytes, s = e.mftSectorsPerCluster;
    // NTFS rounds its bitmap up to 8 bytes, so up to 63 bits may be spare. With 32 bytes and 8
    // sectors per cluster the minimum is (256 - 63) * 8 = 1544 and the maximum 2049, including the
    // backup boot sector.
    if (8 * b > 63) min = std::max(min, (8 * b - 63) * s);
    max = std::min(max, 8 * b * s + 1);
  }
  auto stated = [](const BootSectorSummary& s) -> uint64_t {
    return s.kind == kBootKindNtfs ? s.ntfs.totalSectors + 1 : (s.kind == kBootKindFat ? s.totalSectors : 0);
  };
  bool settled = false;
  // The primary boot sector is asked before the backup; a stated size outside the bounds is passed
  // over, not clamped.
  for (const BootSectorSummary* s : {e.hasBootSector ? &e.boot : nullptr, e.hasBackup ? &e.backup : nullptr}) {
    if (!s) continue;
    const uint64_t size = stated(*s);
    if (size != 0 && min <= size && size <= max) {
      min = max = size;
      settled = true;
      break;
    }
  }
  // The partition's size counts only when no boot sector has settled the matter, and it has to lie
  // within the bounds too.
  if (!settled && e.hasPartitionEntry && min < (uint64_t{1} << 32)) {
    const uint64_t p = e.partitionSectors;
    if (p != 0 && p >= min && p <= max) min = max = p;
  }
  if (min == 0) min = 1;
  max = std::min(max, n > start ? n - start : 0);
  // When the evidence conflicts the lower bound wins, so the maximum is never below the minimum
  // and both are at least 1.
  if (min > max) max = min;
  e.minimumSectors = min;
  e.maximumSectors = max;
}

// Keeps entries with enough independent evidence, and holds FAT volumes to a stricter test than
// the rest. out is cleared first, so it must not be the same collection as in.
void filterPlausibleFileSystems(FSCollection& out, const FSCollection& in, const dt::Driver& driver) {
  const bool floppy = driver.flag(dt::kAttrIsFloppy, false);
  out.clear();
  for (const auto& item : in) {
    const uint64_t start = item.first;
    const FSInfo& e = item.second;
    const int pieces = e.hasBootSector + e.hasFat + e.hasRootDirectory + e.hasDataArea;
    // Beside a partition entry one further find is enough. Without one it takes an MFT, a backup
    // or two of the four counted pieces.
    const bool evidence = e.hasPartitionEntry ? (pieces > 0 || e.hasMft || e.hasBackup)
                                              : (e.hasMft || e.hasBackup || pieces >= 2);
    if (!evidence) continue;
    int f = 0;
    const bool plausible = [&] {
      // Entries that do not resolve to FAT pass here. FAT12 outside a floppy needs a partition
      // entry, and any FAT needs a root directory or data area plus either both FATs seen or ten
      // directory votes.
      if (fsKindOfPartitionType(e.partitionType(), &f) != 1) return true;
      if (f == 1 && !floppy && !e.hasPartitionEntry) return false;
      if (!e.hasRootDirectory && !e.hasDataArea) return false;
      if (e.hasFat && e.firstFatSeen && e.secondFatSeen) return true;
      return e.hasDataArea && e.votes >= 10;
    }();
    if (plausible) out.emplace(start, e);
  }
}

// In mode 1, drops entries whose evidence does not hold together; in any other mode the entries
// are copied unchanged. An entry with any FAT evidence is judged as FAT even if it also has an
// MFT, and one with neither kind is dropped.
void filterConsistentFileSystems(FSCollection& out, const FSCollection& in, int mode,
                                 const dt::Driver& driver) {
  out.clear();
  for (const auto& [start, e] : in) {
    if (mode != 1) {
      out.emplace(start, e);
      continue;
    }
    const int partitionKind = e.hasPartitionEntry ? fsKindOfPartitionType(e.partitionEntryType) : 0;
    const bool fat = partitionKind == 1 || e.hasFatBoot() || e.hasFatBackup() || e.hasFat ||
                     e.hasRootDirectory || e.hasDataArea;
    const bool ntfs = !fat && (partitionKind == 2 || e.hasNtfsBoot() || e.hasNtfsBackup() || e.hasMft);
    bool keep = false;
    if (fat) {
      const int others = e.hasPartitionEntry + e.hasBootSector + e.hasBackup + e.hasRootDirectory +
                         e.hasDataArea + e.hasMft;
      // Drops a FAT position where neither copy was seen when its sole support is a partition
      // entry, a boot sector or a root directory. A lone data area, or two pieces together, keeps
      // the entry.
      keep = !(e.hasFat && !e.firstFatSeen && !e.secondFatSeen && others == 1 &&
               (e.hasPartitionEntry || e.hasBootSector || e.hasRootDirectory));
    } else if (ntfs) {
      // Every NTFS boot sector is also read as the backup of a volume ending there; such an
      // entry stands for a real volume only when its MFT was found where it says. Without
      // that check a phantom volume overlapping the one before it would be offered.
      NTFS_FS_PARAMS params;
      const bool backupOnly = !e.hasBootSector && !e.hasPartitionEntry;
      // ntfsParams may read the disk, so the cheaper test stands first.
      keep = (!backupOnly || e.hasMft) && e.ntfsParams(params, driver);
    }
    if (keep) out.emplace(start, e);
  }
}

// Sets the flag on entries that resolve to FAT or NTFS and never clears it. It has to run before
// fsCollectionAt, which skips unmarked entries.
void markUsableFileSystems(FSCollection& collection) {
  for (auto& [start, e] : collection)
    if (fsKindOfPartitionType(e.partitionType()) != 0) e.usable = true;
}

// n counts from 0 over the usable entries that are not partition tables, in order of start sector.
// The result points into the collection, and is null when there are too few.
const FSInfo* fsCollectionAt(const FSCollection& collection, size_t n) {
  for (const auto& [start, e] : collection) {
    if (!e.usable || e.isPartitionTable) continue;
    if (n-- == 0) return &e;
  }
  return nullptr;
}

void writeMftEvidence(std::ostream& out, const FSInfo& e, bool digitMask) {
  std::ostringstream text;
  text << "NTFS Volume\n$MFT LBA: " << e.mftLba << "\n$MFT Mirror LBA: " << e.mftMirrorLba
       << "\nSectors Per Cluster: " << e.mftSectorsPerCluster
       << "\nSectors Per File Record: " << e.sectorsPerFileRecord
       << "\n$Bitmap File Size: " << e.volumeBitmapBytes;
  std::string s = text.str();
  // Masking replaces digit by digit, so lengths and layout stay the same: 2048 becomes XXXX.
  if (digitMask)
    for (char& c : s)
      if (c >= '0' && c <= '9') c = 'X';
  out << s;
}
