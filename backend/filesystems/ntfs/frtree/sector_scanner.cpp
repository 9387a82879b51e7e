/*
 * Feeds batches of sectors through a sliding window and sorts the recognised ones into maps keyed
 * by LBA. A batch arrives through addSectors or addSectorsInPlace, which call onSector for sectors
 * with enough successors and hold back up to lookAhead_ of them until more arrive or flush is
 * called. ScScanner's onSector drops sectors that fail cheap byte tests and passes the others to
 * recognise_, which writes single hits straight to the store. Directory sectors and MFT records
 * are instead gathered into one open run of each kind, which reaches the store only when a new run
 * starts or finish closes it.
 */
#include "backend/filesystems/ntfs/frtree/sector_scanner.h"

#include <algorithm>
#include <cstring>

#include "backend/filesystems/fat/fat_entries.h"

namespace {

// The last window a collector of this thread let go, kept for the next collector of the
// same size: a quick scan makes a collector for every volume it looks at, and a window of
// a whole chunk is too large for the allocator's pools, so each one was mapped, faulted in
// and unmapped again (the unmapping interrupting every other CPU).
struct SpareWindow {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t size = 0;
};
thread_local SpareWindow tSpareWindow;

// The bytes come back uninitialised or still holding an earlier collector's sectors, so nothing
// may be read before it has been copied in.
std::unique_ptr<uint8_t[]> takeWindow(uint64_t size) {
  if (tSpareWindow.bytes && tSpareWindow.size == size) {
    tSpareWindow.size = 0;
    return std::move(tSpareWindow.bytes);
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[size]);
}

// One spare is held per thread. While it is there, a further window is freed on return, whatever
// its size.
void keepWindow(std::unique_ptr<uint8_t[]> bytes, uint64_t size) {
  if (!bytes || tSpareWindow.bytes) return;
  tSpareWindow.bytes = std::move(bytes);
  tSpareWindow.size = size;
}

}  // namespace

// The buffer holds a full window behind up to lookAhead pending sectors, and join_ holds at most
// lookAhead pending sectors plus lookAhead new ones.
SectorsCollector::SectorsCollector(uint64_t window, uint64_t lookAhead, uint64_t sectorSize)
    : window_(window), lookAhead_(lookAhead), sectorSize_(sectorSize),
      buffer_(takeWindow((window + lookAhead) * sectorSize)),
      join_(new uint8_t[2 * lookAhead * sectorSize + 1]) {}

// Pending sectors are not delivered here, because the derived onSector is already gone. A derived
// class has to flush in its own destructor.
SectorsCollector::~SectorsCollector() {
  keepWindow(std::move(buffer_), (window_ + lookAhead_) * sectorSize_);
}

void SectorsCollector::addSectors(uint64_t lba, uint64_t count) {
  uint8_t* current;
  // The new sectors already lie right behind the pending ones, so both are handled as one stretch
  // from the buffer's start. Otherwise the pending ones are flushed with no view across the gap.
  if (lba == pendingLba_ + pendingCount_) {
    count += pendingCount_;
    lba = pendingLba_;
    current = buffer_.get();
  } else {
    current = buffer_.get() + pendingCount_ * sectorSize_;
    flush();
  }
  // With a look-ahead of 3, 3 pending and 8 new sectors make 11: eight are delivered with 11 down
  // to 4 available, and three stay pending.
  while (count > lookAhead_) {
    onSector(current, lba, count);
    current += sectorSize_;
    ++lba;
    --count;
  }
  // The remainder moves to the front, where nextBuffer and flush expect it. Source and target can
  // overlap, hence memmove.
  if (count != 0 && current != buffer_.get()) std::memmove(buffer_.get(), current, count * sectorSize_);
  pendingLba_ = lba;
  pendingCount_ = count;
}

void SectorsCollector::addSectorsInPlace(const uint8_t* data, uint64_t lba, uint64_t count) {
  if (count <= lookAhead_ || count > window_) {
    // A short batch stays pending as a whole, as addSectors keeps it.
    for (uint64_t done = 0; done < count;) {
      // Pieces of at most window_ sectors fit behind the pending ones, which never exceed
      // lookAhead_.
      const uint64_t n = std::min(count - done, window_);
      std::memcpy(nextBuffer(), data + done * sectorSize_, n * sectorSize_);
      addSectors(lba + done, n);
      done += n;
    }
    return;
  }
  if (pendingCount_ != 0 && lba == pendingLba_ + pendingCount_) {
    // The pending sectors see the first look-ahead sectors of this batch.
    std::memcpy(join_.get(), buffer_.get(), pendingCount_ * sectorSize_);
    std::memcpy(join_.get() + pendingCount_ * sectorSize_, data, lookAhead_ * sectorSize_);
    const uint64_t joined = pendingCount_ + lookAhead_;
    // With 3 pending and a look-ahead of 3, joined is 6 and the pending sectors see 6, 5 and 4
    // sectors, so even the last has its full look-ahead.
    for (uint64_t j = 0; j < pendingCount_; ++j)
      onSector(join_.get() + j * sectorSize_, pendingLba_ + j, joined - j);
    pendingCount_ = 0;
  } else {
    flush();
  }
  // At least 1, since shorter batches were handled above. The tail is copied to the buffer because
  // the caller's data may be gone after the return.
  const uint64_t inPlace = count - lookAhead_;
  for (uint64_t i = 0; i < inPlace; ++i) onSector(data + i * sectorSize_, lba + i, count - i);
  std::memcpy(buffer_.get(), data + inPlace * sectorSize_, lookAhead_ * sectorSize_);
  pendingLba_ = lba + inPlace;
  pendingCount_ = lookAhead_;
}

// The view shrinks to a single sector for the last one, so a record that needs more sectors is
// offered cut short.
void SectorsCollector::flush() {
  for (uint64_t j = 0; j < pendingCount_; ++j)
    onSector(buffer_.get() + j * sectorSize_, pendingLba_ + j, pendingCount_ - j);
  pendingCount_ = 0;
}

namespace {

template <class Map>
void eraseFrom(Map& map, uint64_t start) {
  map.erase(map.lower_bound(start), map.end());
}

// An entry that fails the validity test keeps its defaults, so its place in the table is preserved
// with type 0.
PartitionTableRecord readPartitionTable(const uint8_t* s, uint64_t lba) {
  PartitionTableRecord r;
  const ByteView sector(s, 512);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t at = 446 + 16 * i;
    if (!isValidPartitionEntry(s + at)) continue;
    auto& out = r.entries[i];
    out.type = sector.peekU8(at + 4);
    out.start = sector.peekLE32(at + 8);
    out.count = sector.peekLE32(at + 12);
    // A table at LBA 1000 with a stored start of 63 yields 1063.
    if (out.type != 0 && out.type != 0x05) out.start = static_cast<uint32_t>(out.start + lba);
  }
  return r;
}

} // namespace

ScScanner::ScScanner(FoundSectors* store, uint64_t window, uint64_t sectorSize, uint64_t startLba,
                     uint64_t lookAhead, InterfaceCallback* callback)
    : SectorsCollector(window, lookAhead, sectorSize), store_(store) {
  setInterfaceCallback(callback);
  const uint64_t s = startLba;
  eraseFrom(store_->partitionTables, s);
  eraseFrom(store_->bootSectors, s);
  eraseFrom(store_->fatStarts, s);
  eraseFrom(store_->fatDirectoryRuns, s);
  eraseFrom(store_->mftRecords, s);
  eraseFrom(store_->mftRecordRuns, s);
  if (!store_->fatDirectoryRuns.empty()) {
    auto last = std::prev(store_->fatDirectoryRuns.end());
    // A run of 8 sectors at 100 is cut to 4 when the scan resumes at 104. It is not reopened:
    // sectors from there on begin a new run.
    if (last->first + last->second.sectorCount > s) last->second.sectorCount = static_cast<uint32_t>(s - last->first);
  }
  if (!store_->mftRecordRuns.empty()) {
    auto last = std::prev(store_->mftRecordRuns.end());
    const uint64_t per = last->second.sectorsPerRecord;
    if (per == 0 || last->first + per * last->second.recordCount > s) {
      // Only whole records before the start count: a run at 100 with 2 sectors per record, resumed
      // at 107, keeps 3.
      const uint64_t keep = per == 0 ? 0 : (s - last->first) / per;
      if (keep == 0) store_->mftRecordRuns.erase(last);
      else last->second.recordCount = static_cast<uint32_t>(keep);
    }
  }
  auto& ranges = store_->unreadable.sorted();
  std::vector<SectorRange> kept;
  for (const SectorRange& r : ranges) {
    // Stopping here relies on ascending starts. A range that crosses the start LBA is shortened to
    // end there.
    if (r.start >= s) break;
    kept.push_back({r.start, std::min(r.count, s - r.start)});
  }
  ranges.swap(kept);
  store_->unreadable.clearCollected();
  // The total is rebuilt from the trimmed runs, so progress goes on from the records kept.
  for (const auto& [key, run] : store_->mftRecordRuns) mftRecordsSeen_ += run.recordCount;

  showProgress(kScPartitionTables, static_cast<int64_t>(store_->partitionTables.size()));
  showProgress(kScBootSectors, static_cast<int64_t>(store_->bootSectors.size()));
  showProgress(kScFatStarts, static_cast<int64_t>(store_->fatStarts.size()));
  showProgress(kScFatDirectoryRuns, static_cast<int64_t>(store_->fatDirectoryRuns.size()));
  showProgress(kScSystemRecords, static_cast<int64_t>(store_->mftRecords.size()));
  showProgress(kScMftRecordsSeen, static_cast<int64_t>(mftRecordsSeen_));
}

// Must run while this class's onSector can still be called, as finish flushes the pending sectors
// into it.
ScScanner::~ScScanner() { finish(); }

void ScScanner::finish() {
  if (finished_) return;
  finished_ = true;
  // Comes before the runs are closed, since the pending sectors may still extend them or open new
  // ones.
  flush();
  if (hasDirRun_) {
    store_->fatDirectoryRuns.emplace(dirRunKey_, dirRun_);
    hasDirRun_ = false;
    showProgress(kScFatDirectoryRuns, static_cast<int64_t>(store_->fatDirectoryRuns.size()));
  }
  if (hasMftRun_ && mftRun_.recordCount != 0) store_->mftRecordRuns.emplace(mftRunKey_, mftRun_);
  hasMftRun_ = false;
  store_->unreadable.consolidate();
}

void ScScanner::onSector(const uint8_t* b, uint64_t lba, uint64_t available) {
  // Every sector of the disk passes here, so each recogniser is gated by a byte test that
  // its own rule implies: the 0xAA55 signature for partition and boot sectors, FF FF after
  // the media byte for a FAT's first sector, the first entry's bytes for a directory sector,
  // the "FILE" magic for records, "(" for the unreadable filler. A sector that fails them
  // all (nearly every one) leaves before anything is set up for the recognisers.
  const bool signature = b[510] == 0x55 && b[511] == 0xAA;
  const bool fatStart = b[1] == 0xFF && b[2] == 0xFF;
  const bool directory = fatDirectorySectorMayBe(b);
  if (!signature && !fatStart && !directory && b[0] != 'F' && b[0] != '(') return;
  recognise_(b, lba, available, signature, fatStart, directory);
}

// The tests do not exclude one another: one sector can be stored both as a partition table and as
// a boot sector.
void ScScanner::recognise_(const uint8_t* b, uint64_t lba, uint64_t available, bool signature,
                           bool fatStart, bool directory) {
  FoundSectors& st = *store_;
  if (signature) {
    if (isPartitionSector(b)) {
      st.partitionTables.emplace(lba, readPartitionTable(b, lba));
      showProgress(kScPartitionTables, static_cast<int64_t>(st.partitionTables.size()));
    }
    BootSectorSummary summary;
    if (recogniseBootSector(b, summary)) {
      st.bootSectors.emplace(lba, summary);
      showProgress(kScBootSectors, static_cast<int64_t>(st.bootSectors.size()));
    }
  }
  uint32_t fatType = 0;
  if (fatStart && recogniseFatStart(b, fatType)) {
    st.fatStarts.emplace(lba, fatType);
    showProgress(kScFatStarts, static_cast<int64_t>(st.fatStarts.size()));
  }
  bool dots = false, continues = false;
  uint32_t dotCluster = 0, dotDot = 0, highest = 0;
  if (directory && recogniseFatDirectorySector(b, dots, continues, dotCluster, dotDot, highest)) {
    // A run grows only by the adjacent sector, when its last sector ended in a used entry and this
    // one does not begin a subdirectory. A run of 4 sectors at 100 takes LBA 104.
    if (hasDirRun_ && dirRun_.continues && !dots && lba == dirRunKey_ + dirRun_.sectorCount) {
      ++dirRun_.sectorCount;
      dirRun_.continues = continues;
      dirRun_.highestCluster = std::max(dirRun_.highestCluster, highest);
    } else {
      if (hasDirRun_) st.fatDirectoryRuns.emplace(dirRunKey_, dirRun_);
      // The one added is the run about to open, which is not in the map yet.
      showProgress(kScFatDirectoryRuns, static_cast<int64_t>(st.fatDirectoryRuns.size() + 1));
      hasDirRun_ = true;
      dirRunKey_ = lba;
      dirRun_ = FatDirectoryRun{1, dots, continues, dotCluster, dotDot, highest};
    }
  }
  MftRecordSighting sighting;
  uint32_t recordSize = 0;
  // The size passed is what lies in memory from this sector on, which can be less than a record
  // just before a gap or the end.
  if (b[0] == 'F' && recogniseMftRecord(b, available * sectorSize(), sighting, recordSize)) {
    ++mftRecordsSeen_;
    showProgress(kScMftRecordsSeen, static_cast<int64_t>(mftRecordsSeen_));
    if (sighting.kind != 0) {
      st.mftRecords.emplace(lba, sighting);
      showProgress(kScSystemRecords, static_cast<int64_t>(st.mftRecords.size()));
    }
    // A 1024-byte record on 512-byte sectors gives 2.
    const uint16_t r = static_cast<uint16_t>(recordSize / sectorSize());
    // A run at 6000 with 2 sectors per record and 3 records expects the next at 6006. The product
    // is widened to 64 bits so that it cannot wrap.
    if (hasMftRun_ && mftRun_.sectorsPerRecord == r &&
        lba == mftRunKey_ + uint64_t{r} * mftRun_.recordCount) {
      ++mftRun_.recordCount;
    } else {
      if (hasMftRun_ && mftRun_.recordCount != 0) st.mftRecordRuns.emplace(mftRunKey_, mftRun_);
      hasMftRun_ = true;
      mftRunKey_ = lba;
      mftRun_ = MftRecordRun{r, 1};
    }
  }
  // Sectors are added singly here, and finish consolidates the list.
  if (b[0] == '(' && isUnreadableFiller(b, sectorSize())) st.unreadable.addUnreadableSector(lba);
}
