#include "backend/drive_ops/overwrite_tools.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "backend/drive_ops/drive_system.h"
#include "backend/drive_ops/raw_disk.h"
#include "backend/drive_ops/secure_overwrite.h"
#include "common/log.h"

namespace TL {

namespace {

// A unit larger than this buys no speed and only costs memory per drive.
constexpr uint64_t kMaxUnit = 16u << 20;

// The drive taken offline for the writer, given back when the writer is done.
class DriveHold {
public:
  DriveHold() = default;
  DriveHold(const DriveHold&) = delete;
  DriveHold& operator=(const DriveHold&) = delete;
  ~DriveHold() {
    if (!path_.empty()) NV::releaseDisk(path_);
  }

  // Refuses a protected drive; unmounts and locks any other. kComplete when the writer may
  // go on.
  OverwriteResult take(const NV::Disk& disk, const std::vector<std::string>& protectedFolders,
                       const DriveInUse& inUse, const char* who) {
    const std::string path = disk.devicePath();
    if (path.empty() || overwrite_is_protected(path, protectedFolders)) {
      NV::log::log<1>("%s: %s holds the system or the workspace; not written", who,
                      path.c_str());
      return {OverwriteStatus::kRefused, EPERM};
    }
    if (inUse && inUse(path)) {
      NV::log::log<1>("%s: a running scan reads %s; not written", who, path.c_str());
      return {OverwriteStatus::kInUse, EBUSY};
    }
    NV::log::log<3>("%s: unmounting %s", who, path.c_str());
    if (!NV::takeDiskOffline(disk)) {
      NV::log::log<1>("%s: %s umount failed", who, path.c_str());
      return {OverwriteStatus::kBusy, EBUSY};
    }
    path_ = path;
    return {};
  }

private:
  std::string path_;
};

// Opens the drive for writing; a device still settling after the unmount answers EBUSY for
// a moment. direct: around the kernel's cache (O_DIRECT), or cached when the device refuses
// that (EINVAL).
bool openForWriting(NV::RawDisk& raw, bool direct = false) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (direct && raw._open(O_RDWR | O_DIRECT)) return true;
    if ((!direct || raw.error() == EINVAL) && raw.openReadWrite()) return true;
    if (raw.error() != EBUSY && raw.error() != EAGAIN) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Drops the drive's cached pages when the writer is done with it, however it ended: the
// writes that went around the cache leave older pages of the same sectors there, which a
// later read (a scan of the erased drive) would otherwise be given.
class CacheDrop {
public:
  CacheDrop(const NV::RawDisk& raw, const char* who) : raw_(raw), who_(who) {}
  CacheDrop(const CacheDrop&) = delete;
  CacheDrop& operator=(const CacheDrop&) = delete;
  ~CacheDrop() {
    if (raw_.descriptor() < 0) return;
    if (const int error = drive_drop_cache(raw_.descriptor()); error != 0)
      NV::log::log<1>("%s: cached pages of %s not dropped (%d)", who_, raw_.path().c_str(), error);
  }

private:
  const NV::RawDisk& raw_;
  const char* who_;
};

// A partition is written through its own device, whose cached pages are not those of the
// drive it lies on: when the writer is done, the drive's pages are dropped too, so that a
// reader of the whole drive (the engine reads drives whole) is not given the sectors as they
// were before. Nothing to do for a whole drive.
class DriveOfPartitionCacheDrop {
public:
  DriveOfPartitionCacheDrop(const std::string& path, const char* who)
      : drive_(drive_whole_disk_of(path)), who_(who) {
    if (drive_ == path) drive_.clear();
  }
  DriveOfPartitionCacheDrop(const DriveOfPartitionCacheDrop&) = delete;
  DriveOfPartitionCacheDrop& operator=(const DriveOfPartitionCacheDrop&) = delete;
  ~DriveOfPartitionCacheDrop() {
    if (drive_.empty()) return;
    NV::RawDisk drive(drive_);
    int error = drive.openRead() ? drive_drop_cache(drive.descriptor()) : drive.error();
    if (error != 0) NV::log::log<1>("%s: cached pages of %s not dropped (%d)", who_, drive_.c_str(), error);
  }

private:
  std::string drive_;
  const char* who_;
};

uint64_t unitOf(const NV::RawDisk& raw) {
  uint64_t unit = std::min<uint64_t>(raw.maxTransfer(), kMaxUnit);
  const uint64_t sector = std::max<uint32_t>(raw.blockSize(), 1);
  unit -= unit % sector;
  return std::max(unit, sector);
}

// The erase writes this many bytes per request (whole units): the kernel splits a large
// request into several that the drive works on at once, where one unit at a time leaves it
// waiting between requests.
constexpr uint64_t kEraseRequest = 8u << 20;

// What the shred callbacks of one erase share; settings come first so that the callbacks
// find the rest through settings->context.
struct EraseContext {
  ShredSettings settings{};
  const EraseOptions* options = nullptr;
  uint64_t unit = 0;          // the pattern restarts at every unit
  uint64_t units = 0;         // units of the drive (the last one carries the tail)
  uint64_t unitsPerBlock = 1;  // units in one written block
};

// A pattern written from the start of every unit of the block; the block's last unit runs
// on to the block's end (the tail of the drive).
int32_t fillPattern(ShredSettings* settings, int32_t, uint8_t* buffer, uint32_t length) {
  const auto* context = static_cast<EraseContext*>(settings->context);
  const std::string& pattern = context->options->pattern;
  if (pattern.empty() || context->unit == 0) return EINVAL;
  const uint64_t pieces = std::max<uint64_t>(1, length / context->unit);
  for (uint64_t piece = 0; piece < pieces; ++piece) {
    const uint64_t start = piece * context->unit;
    const uint64_t end = piece + 1 == pieces ? length : start + context->unit;
    for (uint64_t at = start; at < end; at += pattern.size())
      std::memcpy(buffer + at, pattern.data(), std::min<uint64_t>(pattern.size(), end - at));
  }
  return 0;
}

// Progress in units: a written block is unitsPerBlock of them, the last one all that are left.
void eraseProgress(void*, ShredStatus* status) {
  const auto* context = static_cast<EraseContext*>(status->settings->context);
  if (!context->options->progress) return;
  const uint64_t done = status->blocks_done >= status->block_count
                            ? context->units
                            : status->blocks_done * context->unitsPerBlock;
  context->options->progress(done, context->units, static_cast<uint32_t>(context->unit));
}

}  // namespace

bool overwrite_is_protected(const std::string& devicePath,
                            const std::vector<std::string>& protectedFolders) {
  std::string real = devicePath;
  drive_real_path(devicePath, &real);
  // A partition goes with the drive it lies on: no partition of a drive that holds the
  // system or a protected folder is written, whichever partition holds them.
  const std::string drive = drive_whole_disk_of(devicePath);
  std::vector<std::string> folders = {"/"};
  folders.insert(folders.end(), protectedFolders.begin(), protectedFolders.end());
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    for (const std::string& disk : drive_disks_holding(folder)) {
      std::string realDisk = disk;
      drive_real_path(disk, &realDisk);
      if (disk == devicePath || realDisk == real || (!drive.empty() && realDisk == drive)) return true;
    }
  }
  return false;
}

OverwriteResult erase_drive(const NV::Disk& disk, const EraseOptions& options) {
  static constexpr const char* kWho = "erase_drive";
  if (!options.random && options.pattern.empty()) return {OverwriteStatus::kWriteFailed, EINVAL};
  DriveHold hold;
  if (const OverwriteResult taken = hold.take(disk, options.protectedFolders, options.inUse, kWho);
      taken.status != OverwriteStatus::kComplete)
    return taken;

  // Written around the kernel's cache: no copy of every byte into it, and no flush at the
  // end, since nothing of the pass waits in that cache. The buffers are page-aligned and
  // every request is whole sectors; a device that refuses such writes gets cached ones,
  // flushed at the end.
  const DriveOfPartitionCacheDrop dropDriveCache(disk.devicePath(), kWho);
  NV::RawDisk raw(disk.devicePath());
  if (!openForWriting(raw, true)) return {OverwriteStatus::kOpenFailed, raw.error()};
  const CacheDrop dropCache(raw, kWho);

  uint64_t unit = unitOf(raw);
  const uint64_t size = raw.size();
  uint64_t count = size / unit;
  uint64_t tail = size % unit;
  if (count == 0) {  // a drive smaller than one unit is one short unit
    unit = size;
    count = size > 0 ? 1 : 0;
    tail = 0;
  }

  EraseContext context;
  context.options = &options;
  context.unit = unit;
  context.units = count;
  // Blocks of whole units; the units left over go with the last block, with the tail.
  context.unitsPerBlock = std::clamp<uint64_t>(kEraseRequest / std::max<uint64_t>(unit, 1), 1,
                                               std::max<uint64_t>(count, 1));
  const uint64_t blockSize = unit * context.unitsPerBlock;
  const uint64_t blocks = count / context.unitsPerBlock;
  tail += (count % context.unitsPerBlock) * unit;
  ShredSettings& settings = context.settings;
  settings.pattern = options.random ? shred_random_stream_pattern : fillPattern;
  settings.progress = eraseProgress;
  settings.context = &context;
  settings.pattern_period = 1;
  settings.passes = 1;
  settings.file_flag = 0;
  settings.tail = static_cast<uint32_t>(tail);
  settings.refill_every_block = options.random ? 1 : 0;
  // The next block (and its random bytes) is made while the drive writes the last ones:
  // making a block of random bytes takes long enough that with only one other block being
  // written meanwhile the drive would be left with a single request for much of the pass.
  settings.writes_in_flight = options.random ? 4 : 2;

  // shred_device returns 0 once the pass is on the drive (flushed when anything was cached).
  const int result = blocks == 0 ? 0
                                 : shred_device(raw.descriptor(), static_cast<uint32_t>(blockSize),
                                                blocks, &settings);
  if (result == kShredCancelled) return {OverwriteStatus::kCanceled, 0};
  if (result != 0) {
    NV::log::log<1>("%s: Shred status: %d", kWho, result);
    return {OverwriteStatus::kWriteFailed, result};
  }
  return {};
}

OverwriteResult number_sectors(const NV::Disk& disk, const NumberingOptions& options) {
  static constexpr const char* kWho = "number_sectors";
  DriveHold hold;
  if (const OverwriteResult taken = hold.take(disk, options.protectedFolders, options.inUse, kWho);
      taken.status != OverwriteStatus::kComplete)
    return taken;

  const DriveOfPartitionCacheDrop dropDriveCache(disk.devicePath(), kWho);
  NV::RawDisk raw(disk.devicePath());
  if (!openForWriting(raw)) return {OverwriteStatus::kOpenFailed, raw.error()};
  const CacheDrop dropCache(raw, kWho);

  const uint64_t sectorSize = raw.blockSize();
  const uint64_t sectors = raw.blockCount();
  const uint64_t unit = unitOf(raw);
  const uint64_t perUnit = unit / sectorSize;
  const uint64_t units = (sectors + perUnit - 1) / perUnit;
  // Zeroed once: the numbers in a slot only grow, so no digit of an earlier one is left
  // behind a terminator.
  std::vector<char> buffer(unit, 0);

  uint64_t sector = 0;
  for (uint64_t u = 0; u < units; ++u) {
    if (options.cancel && options.cancel->load()) return {OverwriteStatus::kCanceled, 0};
    const uint64_t inUnit = std::min(perUnit, sectors - sector);
    for (uint64_t k = 0; k < inUnit; ++k, ++sector)
      std::snprintf(buffer.data() + k * sectorSize, sectorSize, "%" PRIu64, sector);
    const uint64_t length = inUnit * sectorSize;
    const int written = raw.write(buffer.data(), static_cast<uint32_t>(length),
                                  static_cast<int64_t>(u * unit));
    if (written < 0 || static_cast<uint64_t>(written) != length)
      return {OverwriteStatus::kWriteFailed, raw.error() != 0 ? raw.error() : EIO};
    if (options.progress) options.progress(static_cast<double>(sector) / static_cast<double>(sectors));
  }
  if (!raw.flush()) return {OverwriteStatus::kWriteFailed, raw.error()};
  return {};
}

}  // namespace TL
