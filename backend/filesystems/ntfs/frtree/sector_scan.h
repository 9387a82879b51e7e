#pragma once
// Feeding the sector scanner from a source, the steps that turn its findings into volumes
// and a disk layout, and the boundary where the rebuilder's exceptions become the engine's
// status codes.
//
// Two feeds: a media record read front to back through its read-ahead reader (the fast
// path of a whole-disk scan), and a driver (any dt::Reader, e.g. one over a media record or
// a test's reader with failing sectors). Sectors that cannot be read are handed to the
// scanner as the "(unreadable)" filler, so they end up as merged unreadable ranges in the
// store instead of stopping the scan.
//
// Statuses: 0; -5 cancelled (the callback threw InterruptedException); -4 the source could
// not be read at all; -15 a sector size the recognisers cannot work with (only 512-byte
// sectors are scanned); -10 out of memory; -1 an internal error of the rebuilder (logged).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/disk_layout.h"
#include "backend/filesystems/ntfs/frtree/driver.h"
#include "backend/filesystems/ntfs/frtree/fs_collection.h"
#include "backend/filesystems/ntfs/frtree/interface_callback.h"
#include "backend/filesystems/ntfs/frtree/sector_scanner.h"
#include "backend/media/media.h"

// A byte reader over a media record (positions relative to the media's start). It retains
// the media for its lifetime.
class MediaByteReader : public dt::Reader {
public:
  explicit MediaByteReader(Media* media);
  ~MediaByteReader() override;
  bool ok() const { return retained_; }

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override;

private:
  Media* media_;
  bool retained_ = false;
};

// Runs body, turning what the rebuilder throws into a status (the header's list). where
// names the operation in the log line of an internal error.
int rebuilderStatus(const char* where, const std::function<int()>& body);

// Scans sectors [startLba, stopLba) of the media (stopLba beyond the end: to the end)
// through its read-ahead reader, resuming the store at startLba.
int scanMediaSectors(Media* media, FoundSectors& store, uint64_t startLba, uint64_t stopLba,
                     InterfaceCallback* callback);

// The same through a driver's reads, in batches of window sectors; a failed batch is read
// again sector by sector.
int scanDriverSectors(const dt::Driver& driver, FoundSectors& store, uint64_t startLba,
                      uint64_t stopLba, InterfaceCallback* callback, uint64_t window = 256);

// The front end's order after a completed scan: the file-system collection from the store,
// the plausibility and consistency filters, and the usable marks, into collection. slack:
// how far past the device's end a volume may reach (4 × HEADS × SECTORS by default).
int findVolumes(const dt::Driver& driver, const FoundSectors& store, FSCollection& collection,
                InterfaceCallback* callback);

// The disk layout of the usable volumes (lenient, as the front end builds it), its proposed
// sector changes and its text report. Nothing is written to the source.
int proposeDiskLayout(const dt::Driver& driver, const FSCollection& collection,
                      std::vector<SectorChange>& changes, std::string& report);
