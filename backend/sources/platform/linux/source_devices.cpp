// Whether a folder lies on a source's devices, from the mount table (or the folder's own file
// system where the table is silent) and sysfs.
#include "backend/sources/source_devices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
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

// The image file of a loop device, examined by its path in sysfs; false for another device,
// or an image that is gone (the kernel then names it "... (deleted)").
bool backingFile(const fs::path& node, struct stat* file) {
  std::string path;
  return NV::platform::readAttribute((node / "loop" / "backing_file").string(), &path) &&
         ::stat(path.c_str(), file) == 0;
}

// Goes through device and the devices it is built from (a mapped or md device's members, the
// device holding a loop device's image; with throughDisks also a partition's disk), each once
// and at most kMaxStackedDevices of them, until visit answers true: true then.
template <typename Visit>
bool walkBeneath(const std::string& sysRoot, dev_t device, bool throughDisks, Visit visit) {
  std::set<dev_t> seen;
  std::deque<dev_t> queue{device};
  while (!queue.empty() && seen.size() < kMaxStackedDevices) {
    const dev_t next = queue.front();
    queue.pop_front();
    if (!seen.insert(next).second) continue;
    if (visit(next)) return true;
    if (throughDisks) {
      if (const dev_t disk = wholeDisk(sysRoot, next); disk != next) queue.push_back(disk);
    }
    for (dev_t lower : lowerDevices(sysRoot, next)) queue.push_back(lower);
  }
  return false;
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
  struct stat st {};
  if (backingFile(node, &st)) lower.push_back(st.st_dev);
  return lower;
}

std::vector<std::pair<dev_t, ino_t>> filesBeneath(const std::string& sysRoot, dev_t device) {
  std::vector<std::pair<dev_t, ino_t>> files;
  // A partition's writes land on its disk, and so on whatever lies beneath the disk.
  walkBeneath(sysRoot, device, true, [&](dev_t next) {
    struct stat st {};
    if (backingFile(blockFolder(sysRoot, next), &st)) {
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(files.begin(), files.end(), id) == files.end()) files.push_back(id);
    }
    return false;
  });
  return files;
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
  return walkBeneath(sysRoot, device, false, [&](dev_t next) { return disks.count(wholeDisk(sysRoot, next)) > 0; });
}

}  // namespace TL::platform

namespace {

constexpr const char* kSysRoot = "/sys";

// The whole disks of the block devices among the names.
std::set<dev_t> disksOf(const std::vector<std::string>& devices) {
  std::set<dev_t> disks;
  for (const std::string& device : devices) {
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      disks.insert(TL::platform::wholeDisk(kSysRoot, st.st_rdev));
  }
  return disks;
}

void addFilesBeneath(dev_t device, std::vector<MediaFileIdentity>& out) {
  for (const auto& [fileSystem, inode] : TL::platform::filesBeneath(kSysRoot, device)) {
    const MediaFileIdentity id{static_cast<uint64_t>(fileSystem), static_cast<uint64_t>(inode), {}};
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
}

}  // namespace

bool folder_on_source(const std::string& folder, const std::vector<std::string>& devices) {
  const std::set<dev_t> disks = disksOf(devices);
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

bool folder_on_source_files(const std::string& folder, const std::vector<MediaFileIdentity>& files) {
  if (files.empty() || folder.empty()) return false;
  std::error_code error;
  fs::path existing = fs::weakly_canonical(fs::absolute(fs::path(folder), error), error);
  if (error) return false;
  while (!fs::exists(existing, error) && existing.has_relative_path()) existing = existing.parent_path();
  struct stat st {};
  if (::stat(existing.c_str(), &st) != 0) return false;
  std::vector<MediaFileIdentity> beneath;
  addFilesBeneath(st.st_dev, beneath);
  // A FUSE file system (ntfs-3g, exfat-fuse) may be mounted from the image file itself, or
  // from a loop device on it: the mount's source names which.
  const std::vector<NV::platform::MountEntry> mounts = NV::platform::readMountTable();
  const std::string point = NV::platform::mountPointOf(mounts, existing.string());
  for (auto it = mounts.rbegin(); !point.empty() && it != mounts.rend(); ++it) {
    if (it->mountPoint != point) continue;
    struct stat source {};
    if (!it->source.empty() && it->source[0] == '/' && ::stat(it->source.c_str(), &source) == 0) {
      if (S_ISREG(source.st_mode))
        beneath.push_back({static_cast<uint64_t>(source.st_dev), static_cast<uint64_t>(source.st_ino), {}});
      else if (S_ISBLK(source.st_mode))
        addFilesBeneath(source.st_rdev, beneath);
    }
    break;
  }
  for (const MediaFileIdentity& file : beneath)
    if (std::find(files.begin(), files.end(), file) != files.end()) return true;
  return false;
}

bool file_system_on_source(dev_t fileSystem, const std::vector<std::string>& devices) {
  const std::set<dev_t> disks = disksOf(devices);
  return !disks.empty() && TL::platform::deviceOnDisks(kSysRoot, fileSystem, disks);
}

std::vector<MediaFileIdentity> files_beneath_devices(const std::vector<std::string>& devices) {
  std::vector<MediaFileIdentity> files;
  for (const std::string& device : devices) {
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) addFilesBeneath(st.st_rdev, files);
  }
  return files;
}

std::vector<MediaFileIdentity> files_beneath_file_system(dev_t fileSystem) {
  std::vector<MediaFileIdentity> files;
  addFilesBeneath(fileSystem, files);
  return files;
}
