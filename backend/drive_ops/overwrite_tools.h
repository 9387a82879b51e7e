#pragma once
// The two tools that overwrite a whole drive without the engine: the secure erase (a byte
// pattern or a random stream over every byte) and the sector numbering (each sector holds
// its own number as decimal text). Both run on a worker thread of the caller and report
// through plain callables.
//
// Before the first byte is written the drive is checked and locked: a drive that holds the
// running system's root or one of the caller's protected folders (the workspace) is
// refused, and so is a drive that a running scan reads (asked through the caller's inUse,
// since the scans belong to the engine above this layer); every mount of the drive is taken
// down and the drive is held exclusively (NV::takeDiskOffline, which also waits for the
// driver of a FUSE volume to let go of the device) for the whole write, and a drive that
// can't be unmounted is refused. A tool says "complete" only once the written data is on the
// drive: the erase writes around the kernel's cache, in requests of several units (cached,
// and flushed at the end, when the device refuses such writes); the numbering writes through
// the cache and flushes it. However a tool ends, the drive's cached pages are then dropped
// (for a partition, those of the drive it lies on too): the writes that went around the
// cache, or through a partition's own device, leave older pages of the same sectors there,
// which a later reader of the whole drive (a scan of the erased drive) would be given.
//
// The target may also be a partition, a block device of its own here ("/dev/sdb1"): it is
// written through that device, so nothing outside it is touched; it is refused with the
// drive it lies on (a partition of the system's drive is never written, whichever partition
// holds the system), and only its own mounts are taken down and only it is held.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/media/disks.h"

namespace TL {

enum class OverwriteStatus {
  kComplete = 0,
  kCanceled = 1,
  kOpenFailed = 2,   // error: why the device could not be opened
  kWriteFailed = 3,  // error: the failed write's or flush's error number
  kRefused = 4,      // the drive holds the system or a protected folder
  kBusy = 5,         // the drive could not be unmounted and locked
  kInUse = 6,        // a running scan reads the drive
};

struct OverwriteResult {
  OverwriteStatus status = OverwriteStatus::kComplete;
  int error = 0;
};

// True when the drive with this device path, or the drive a partition with this device path
// lies on, holds "/" or one of the folders.
bool overwrite_is_protected(const std::string& devicePath,
                            const std::vector<std::string>& protectedFolders);

// True when something that must not lose the drive reads it (a running scan); asked with
// the drive's device path on the writer's thread, right before the drive is taken.
using DriveInUse = std::function<bool(const std::string&)>;

struct EraseOptions {
  std::string pattern;  // repeated from the start of every unit; used when not random
  bool random = false;  // a fresh random stream over the whole drive
  std::vector<std::string> protectedFolders;
  DriveInUse inUse;  // may be empty
  // (units written, units in all, unit bytes): at the start, after every written request
  // (several units at once) and at the end.
  std::function<void(uint64_t, uint64_t, uint32_t)> progress;
};

// Overwrites every byte of the drive. Cancelled through shred_request_cancel().
OverwriteResult erase_drive(const NV::Disk& disk, const EraseOptions& options);

struct NumberingOptions {
  std::vector<std::string> protectedFolders;
  DriveInUse inUse;  // may be empty
  const std::atomic<bool>* cancel = nullptr;  // read before every unit
  // The fraction of sectors numbered, after every unit.
  std::function<void(double)> progress;
};

// Writes into every sector of the drive or partition its number (from 0 at the device's first
// byte, in the device's sector size) as decimal ASCII digits followed by zero bytes up to the
// sector's end.
OverwriteResult number_sectors(const NV::Disk& disk, const NumberingOptions& options);

}  // namespace TL
