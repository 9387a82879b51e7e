#include "backend/engine/drive_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "backend/drive_ops/drive_system.h"
#include "backend/drive_ops/raw_disk.h"
#include "backend/drive_ops/secure_overwrite.h"
#include "backend/media/disks.h"
#include "backend/media/media.h"
#include "backend/scan_store/scan_context.h"
#include "backend/sources/engine_disk.h"
#include "backend/sources/source_devices.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/storage.h"

namespace TL {

namespace {

std::string text(const char* english) { return NVLocalizedString(english).bytes(); }

// A running scan reads the drive: its media is the drive, a partition on it, or a RAID set
// with a member on it (compared by the files and devices each reads).
bool readByRunningScan(const std::vector<MediaFileIdentity>& target) {
  if (target.empty()) return false;
  for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
    const ScanContext* scan = scx_slot(slot);
    if (!scan || scan->state != SCAN_STATE_RUNNING || !scan->media) continue;
    for (const MediaFileIdentity& read : media_source_files(scan->media))
      for (const MediaFileIdentity& own : target)
        if (read == own) return true;
  }
  return false;
}

bool sourceOfRunningScan(const Media* drive) { return readByRunningScan(media_source_files(drive)); }

}  // namespace

bool driveReadByRunningScan(const std::string& devicePath) {
  if (devicePath.empty()) return false;
  // The engine reads a partition through the drive it lies on: a scan of that drive, or of
  // any partition record on it, reads the partition too.
  std::vector<MediaFileIdentity> identities;
  for (const std::string& path : {devicePath, drive_whole_disk_of(devicePath)}) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    identities.push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}});
  }
  return readByRunningScan(identities);
}

std::string driveTargetRefusal(Media* media, storage* workspace, DriveUse use,
                               bool mustBeOffline) {
  const char* path = media_get_path(media);
  // A partition's record carries its disk's path: writing "to it" would hit the whole
  // drive, so only the drive's own record is taken.
  int openError = 0;
  if (!path || media_is_file(media) || !media_is_top_level(media) ||
      drive_node_kind(path, &openError) != DriveNodeKind::kWholeDisk)
    return text("The target is not a whole drive.");
  if (use == DriveUse::kWrite && media_is_read_only(media))
    return text("The drive is read only.");

  // Folders that must never go offline with the drive: compared through the devices the
  // file systems holding them sit on, stacked devices and loop images included.
  const std::vector<std::string> devices{path};
  if (folder_on_source("/", devices)) return text("The drive holds the system's root file system.");
  const std::string home = invoking_user_home();
  if (!home.empty() && folder_on_source(home, devices))
    return text("The drive contains the home folder.");
  const char* workspacePath = workspace ? storage_path(workspace) : nullptr;
  if (workspacePath && folder_on_source(workspacePath, devices))
    return text("The drive holds the workspace.");
  if (sourceOfRunningScan(media)) return text("The drive is the source of a running scan.");
  if (mustBeOffline && driveIsMounted(path)) return text("The drive is mounted.");
  return std::string();
}

bool DriveHold::take(const std::string& devicePath) {
  release();
  for (const NV::Disk& disk : NV::listDisks()) {
    if (disk.devicePath() != devicePath) continue;
    if (!NV::takeDiskOffline(disk)) return false;
    held_ = devicePath;
    return true;
  }
  return false;
}

void DriveHold::release() {
  if (held_.empty()) return;
  NV::releaseDisk(held_);
  held_.clear();
}

int zeroWholeDrive(const std::string& devicePath, uint32_t sectorSize, uint64_t size,
                   void (*progress)(void*, ShredStatus*), void* context) {
  // Large requests: the kernel splits one into several that the drive works on at once,
  // where a series of small ones leaves it idle between them (and costs a call each).
  constexpr uint32_t kBlockBytes = 8u << 20;
  // Sectors of a megabyte or more are no drive's geometry.
  if (sectorSize == 0 || sectorSize > UINT32_MAX / 4096) return EINVAL;
  uint32_t blockSize = std::max(sectorSize, kBlockBytes / sectorSize * sectorSize);
  // A drive smaller than one block is one block of its whole sectors.
  if (size < blockSize && size >= sectorSize)
    blockSize = static_cast<uint32_t>(size / sectorSize * sectorSize);
  NV::RawDisk disk(devicePath);
  if (!disk._open(O_RDWR | O_DIRECT) && !disk.openReadWrite())
    return disk.error() != 0 ? disk.error() : EINVAL;
  ShredSettings settings{};
  settings.pattern = shred_zero_pattern;
  settings.progress = progress;
  settings.context = context;
  settings.pattern_period = 1;
  settings.slack = 0;
  settings.passes = 1;
  settings.file_flag = 0;  // a device
  settings.tail = static_cast<uint32_t>(size % blockSize);
  settings.writes_in_flight = 2;
  return shred_device(disk.descriptor(), blockSize, size / blockSize, &settings);
}

bool driveIsMounted(const std::string& devicePath) {
  for (const NV::Disk& disk : NV::listDisks())
    if (disk.devicePath() == devicePath) return disk.isMounted();
  return false;
}

}  // namespace TL
