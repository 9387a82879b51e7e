// Whether a folder lies on a source's devices, from the mount table (or the folder's own file
// system where the table is silent) and sysfs.
#include "backend/sources/source_devices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "backend/media/platform/linux/disks_linux.h"
#include "backend/sources/platform/linux/source_devices_linux.h"

namespace fs = std::filesystem;

namespace TL::platform {

namespace {

fs::path blockFolder(const std::string& sysRoot, dev_t device) {
  return fs::path(sysRoot) / "dev" / "block" /
         (std::to_string(::major(device)) + ":" + std::to_string(::minor(device)));
}

// A "major:minor" attribute as one device number.
bool readDevice(const fs::path& file, dev_t* device) {
  uint32_t major = 0, minor = 0;
  if (!NV::platform::readDeviceNumber(file.string(), &major, &minor)) return false;
  *device = ::makedev(major, minor);
  return true;
}

}  // namespace

dev_t wholeDisk(const std::string& sysRoot, dev_t device) {
  const fs::path node = blockFolder(sysRoot, device);
  std::error_code error;
  if (!fs::exists(node / "partition", error)) return device;
  const fs::path resolved = fs::canonical(node, error);
  dev_t disk = device;
  if (!error && readDevice(resolved.parent_path() / "dev", &disk)) return disk;
  return device;
}

std::vector<dev_t> lowerDevices(const std::string& sysRoot, dev_t device) {
  std::vector<dev_t> lower;
  const fs::path node = blockFolder(sysRoot, device);
  std::error_code error;
  for (fs::directory_iterator it(node / "slaves", error), end; !error && it != end; it.increment(error)) {
    dev_t member = 0;
    if (readDevice(it->path() / "dev", &member)) lower.push_back(member);
  }
  std::string file;
  struct stat st {};
  if (NV::platform::readAttribute((node / "loop" / "backing_file").string(), &file) &&
      ::stat(file.c_str(), &st) == 0)
    lower.push_back(st.st_dev);
  return lower;
}

bool deviceOfFolder(const std::vector<NV::platform::MountEntry>& mounts, const std::string& folder,
                    dev_t* device) {
  const std::string point = NV::platform::mountPointOf(mounts, folder);
  if (point.empty()) return false;
  // The visible mount of a point is its last one in the table.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->mountPoint != point) continue;
    uint32_t major = 0, minor = 0;
    if (!NV::platform::mountDevice(*it, &major, &minor)) return false;
    *device = ::makedev(major, minor);
    return true;
  }
  return false;
}

bool deviceOnDisks(const std::string& sysRoot, dev_t device, const std::set<dev_t>& disks) {
  if (disks.empty()) return false;
  std::set<dev_t> seen;
  std::deque<dev_t> queue{device};
  while (!queue.empty() && seen.size() < kMaxStackedDevices) {
    const dev_t next = queue.front();
    queue.pop_front();
    if (!seen.insert(next).second) continue;
    if (disks.count(wholeDisk(sysRoot, next))) return true;
    for (dev_t lower : lowerDevices(sysRoot, next)) queue.push_back(lower);
  }
  return false;
}

}  // namespace TL::platform

bool folder_on_source(const std::string& folder, const std::vector<std::string>& devices) {
  constexpr const char* kSysRoot = "/sys";
  std::set<dev_t> disks;
  for (const std::string& device : devices) {
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      disks.insert(TL::platform::wholeDisk(kSysRoot, st.st_rdev));
  }
  if (disks.empty() || folder.empty()) return false;
  std::error_code error;
  const fs::path resolved = fs::canonical(fs::path(folder), error);
  if (error) return false;
  dev_t device = 0;
  if (!TL::platform::deviceOfFolder(NV::platform::readMountTable(), resolved.string(), &device)) {
    // The mount table lists no mount that holds the folder (the root of a chroot is none): the
    // folder's own file system names its device.
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return false;
    device = st.st_dev;
  }
  return TL::platform::deviceOnDisks(kSysRoot, device, disks);
}
