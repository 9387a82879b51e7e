/*
 * Drives a sector scanner over a disk and turns what it stored into volumes and a proposed layout.
 * Both scans follow the same path: fetch a batch, retry a failed one sector by sector, put filler
 * where a sector still fails, hand the batch to the scanner and finish it at the end. The later
 * steps build on each other: a scan fills the store, findVolumes makes a filtered collection from
 * it, and proposeDiskLayout works from that collection. Their work runs inside one wrapper that
 * turns exceptions into status codes, so cancellation reaches the caller as a return value.
 */
#include "backend/filesystems/ntfs/frtree/sector_scan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "backend/media/media_read.h"
#include "backend/media/read_ahead.h"
#include "common/file_layer.h"
#include "common/log.h"
#include "common/status.h"

namespace {

constexpr uint64_t kScanSectorSize = 512;
constexpr uint64_t kLookAhead = 3;

} // namespace

MediaByteReader::MediaByteReader(Media* media) : media_(media) {
  // If the media is null or cannot be retained, the reader still exists but its reads fail, and
  // the destructor has nothing to release.
  retained_ = media_ && media_retain(media_) == 0;
  // A negative size is raised to 0 before the cast, which would otherwise make it a huge length.
  if (retained_) setLength(static_cast<uint64_t>(std::max<int64_t>(0, media_get_size(media_))));
}

MediaByteReader::~MediaByteReader() {
  if (retained_) media_release(media_);
}

bool MediaByteReader::readAt(uint64_t position, void* destination, uint32_t count) {
  if (!retained_) return false;
  if (count == 0) return true;
  if (media_seek(media_, static_cast<int64_t>(position)) != 0) return false;
  auto* out = static_cast<uint8_t*>(destination);
  uint32_t done = 0;
  while (done < count) {
    // count can exceed what a signed 32-bit request can express, so each one is capped at 1 GiB
    // and the loop gathers the pieces. Short reads are continued in the same way.
    const int32_t want = static_cast<int32_t>(std::min<uint32_t>(count - done, 1u << 30));
    const int n = media_read(media_, out + done, want);
    if (n <= 0) return false;
    done += static_cast<uint32_t>(n);
  }
  return true;
}

// The handlers run from specific to general: bad_alloc is itself a std::exception, and placed
// after it would be reported as an internal error.
int rebuilderStatus(const char* where, const std::function<int()>& body) {
  try {
    return body();
  } catch (const InterruptedException&) {
    return status::kCancelled;
  } catch (const std::bad_alloc&) {
    return status::kNoMemory;
  } catch (const std::exception& e) {
    NV::log::log<1>("%s: %s", where, e.what());
    return status::kFailed;
  }
}

int scanMediaSectors(Media* media, FoundSectors& store, uint64_t startLba, uint64_t stopLba,
                     InterfaceCallback* callback) {
  if (!media) return status::kFailed;
  if (media_get_sector_size(media) != kScanSectorSize) {
    NV::log::log<2>("%s: sectors of %u bytes are not scanned", "scanMediaSectors", media_get_sector_size(media));
    return status::kBadArgument;
  }
  if (media_retain(media) != 0) return status::kFolderFailed;
  MediaHolder retained(media);
  // Whole sectors only; a partial one at the end of the media is left out.
  const uint64_t sectors = static_cast<uint64_t>(std::max<int64_t>(0, media_get_size(media))) / kScanSectorSize;
  stopLba = std::min(stopLba, sectors);
  // An empty range still creates and finishes a scanner, so the store goes through the same resume
  // and finish steps, but no reader is set up for it.
  if (startLba >= stopLba) {
    return rebuilderStatus("scanMediaSectors", [&] {
      ScScanner scanner(&store, 1, kScanSectorSize, startLba, kLookAhead, callback);
      scanner.finish();
      return 0;
    });
  }
  if (setup_reader(media, 0) != 0) return status::kFolderFailed;
  const int result = rebuilderStatus("scanMediaSectors", [&] {
    if (media_seek(media, static_cast<int64_t>(startLba * kScanSectorSize)) != 0) return status::kFolderFailed;
    // The largest request the media takes, in sectors, so that one read fills one scanner window.
    const uint64_t window = static_cast<uint64_t>(kMediaMaxRequest) / kScanSectorSize;
    ScScanner scanner(&store, window, kScanSectorSize, startLba, kLookAhead, callback);
    UsesInterfaceCallback cancel;
    cancel.setInterfaceCallback(callback);
    uint64_t lba = startLba;
    uint64_t sinceCheck = 0;
    while (lba < stopLba) {
      const uint64_t want = std::min(window, stopLba - lba) * kScanSectorSize;
      const uint8_t* data = nullptr;
      int32_t count = 0;
      if (media_get_bytes(media, &data, static_cast<int32_t>(want), &count) != 0 || count <= 0) {
        // The reader gave up: the rest of the range is unreadable.
        break;
      }
      // Fewer bytes than one sector cannot advance the scan, so they end it as a failed read does.
      const uint64_t n = static_cast<uint64_t>(count) / kScanSectorSize;
      if (n == 0) break;
      if (!rd_has_error(media->rd)) {
        // The usual case: the scanner works directly on the reader's bytes, without a copy.
        scanner.addSectorsInPlace(data, lba, n);
        lba += n;
        // Cancellation is looked for about once per 16384 sectors, which is 8 MiB, rather than
        // after each chunk.
        if ((sinceCheck += n) >= 16384) {
          sinceCheck = 0;
          cancel.checkInterrupted();
        }
        continue;
      }
      // Sectors may have to be replaced, so the chunk goes into the scanner's own buffer instead
      // of being changed in the reader's.
      uint8_t* to = scanner.nextBuffer();
      std::memcpy(to, data, n * kScanSectorSize);
      {
        // A failed chunk came back zero-filled: read its sectors one by one, and put the
        // filler in place of those that still fail.
        FileRecord* fp = media_get_fp(media);
        for (uint64_t i = 0; i < n; ++i) {
          uint8_t* sector = to + i * kScanSectorSize;
          // The file offset adds the media's start to the sector's byte position: a start of
          // 1048576 and sector 10 give 1048576 + 5120 = 1053696.
          const int64_t at = media_get_start_pos(media) + static_cast<int64_t>((lba + i) * kScanSectorSize);
          // A short read counts as a failure, and the filler then overwrites the whole sector,
          // including any bytes that did arrive. Without a file all sectors of the chunk become
          // filler.
          if (!fp || file_pread(fp, sector, static_cast<int32_t>(kScanSectorSize), at) !=
                         static_cast<int>(kScanSectorSize))
            fillUnreadable(sector, kScanSectorSize);
        }
        // The error has to be cleared here, or the following chunks would be taken for failed ones
        // and read sector by sector too.
        rd_clear_error(media->rd);
      }
      scanner.addSectors(lba, n);
      lba += n;
      if ((sinceCheck += n) >= 16384) {
        sinceCheck = 0;
        cancel.checkInterrupted();
      }
    }
    scanner.finish();
    // An early break leaves lba below stopLba and gives a failure status, though what was found up
    // to there has been finished into the store.
    return lba >= stopLba ? status::kOk : status::kFolderFailed;
  });
  // Reached on cancellation and errors as well, since the wrapper has turned the exceptions into
  // result; the reader set up above is therefore freed on those paths too.
  media_log_read_problems(media);
  media_free_reader(media);
  return result;
}

int scanDriverSectors(const dt::Driver& driver, FoundSectors& store, uint64_t startLba,
                      uint64_t stopLba, InterfaceCallback* callback, uint64_t window) {
  if (driver.sectorSize() != kScanSectorSize) {
    NV::log::log<2>("%s: sectors of %llu bytes are not scanned", "scanDriverSectors",
           driver.sectorSize());
    return status::kBadArgument;
  }
  // A window of 0 would make each batch empty and the loop below endless.
  if (window == 0) window = 1;
  stopLba = std::min(stopLba, driver.sectorCount());
  return rebuilderStatus("scanDriverSectors", [&] {
    ScScanner scanner(&store, window, kScanSectorSize, startLba, kLookAhead, callback);
    UsesInterfaceCallback cancel;
    cancel.setInterfaceCallback(callback);
    for (uint64_t lba = startLba; lba < stopLba;) {
      cancel.checkInterrupted();
      const uint64_t n = std::min(window, stopLba - lba);
      uint8_t* to = scanner.nextBuffer();
      if (!driver.read(lba, n, to)) {
        // The failed batch may have filled part of the buffer, so each of its sectors is read
        // again or replaced by filler.
        for (uint64_t i = 0; i < n; ++i) {
          uint8_t* sector = to + i * kScanSectorSize;
          if (!driver.read(lba + i, 1, sector)) fillUnreadable(sector, kScanSectorSize);
        }
      }
      scanner.addSectors(lba, n);
      lba += n;
    }
    scanner.finish();
    // Unreadable sectors do not fail this scan; they are reported through the store.
    return status::kOk;
  });
}

int findVolumes(const dt::Driver& driver, const FoundSectors& store, FSCollection& collection,
                InterfaceCallback* callback) {
  return rebuilderStatus("findVolumes", [&] {
    // With the default 255 heads and 63 sectors this is 4 × 255 × 63 = 64260 sectors.
    const uint64_t slack = 4 * driver.number(dt::kAttrHeads, 255) * driver.number(dt::kAttrSectors, 63);
    CreateFSCollectionParameters params(store, driver, slack);
    params.setInterfaceCallback(callback);
    FSCollection all, plausible;
    createFSCollection(all, params);
    // Each filter takes the previous result: all is narrowed to plausible, and plausible to the
    // caller's collection. The usable marks come last, so they are set on the volumes that passed
    // both.
    filterPlausibleFileSystems(plausible, all, driver);
    filterConsistentFileSystems(collection, plausible, 1, driver);
    markUsableFileSystems(collection);
    return status::kOk;
  });
}

int proposeDiskLayout(const dt::Driver& driver, const FSCollection& collection,
                      std::vector<SectorChange>& changes, std::string& report) {
  return rebuilderStatus("proposeDiskLayout", [&] {
    // The layout is given the last sector's number, and with no sectors the subtraction below
    // would wrap to a huge one.
    if (driver.sectorCount() == 0) return status::kBadArgument;
    const bool tables = driver.flag(dt::kAttrUsesPartitionTables, true);
    DiskLayout layout;
    layout.build({&collection, driver.sectorCount() - 1, tables, true});
    std::ostringstream out;
    layout.print(driver, changes, out, tables);
    // Assigned after printing has succeeded, so an exception leaves the caller's report as it was;
    // changes is filled directly and has no such protection.
    report = out.str();
    return status::kOk;
  });
}
