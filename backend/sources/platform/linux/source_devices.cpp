// Whether a folder lies on a source's devices, from the mount table (or the folder's own file
// system where the table is silent) and sysfs.
#include "backend/sources/source_devices.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>

#include "backend/media/platform/linux/disks_linux.h"
#include "backend/sources/platform/linux/source_devices_linux.h"
#include "common/log_file.h"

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

// The visible mount that holds an absolute, resolved path; null for none.
const NV::platform::MountEntry* mountHolding(const std::vector<NV::platform::MountEntry>& mounts,
                                            const std::string& path) {
  const std::string point = NV::platform::mountPointOf(mounts, path);
  if (point.empty()) return nullptr;
  // The visible mount of a point is its last one in the table.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
    if (it->mountPoint == point) return &*it;
  return nullptr;
}

// A value of the mount table's super options with its "\ooo" escapes (the kernel's for a
// blank, a comma, an equals sign, a backslash) turned back into bytes.
std::string decodeOctal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
        text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The folders an overlay's option names: one for upperdir, each layer for lowerdir (split at
// its colons; a backslash keeps the next byte as it is, as overlay reads the option).
std::vector<std::string> overlayFolders(const std::string& superOptions, const std::string& key) {
  std::vector<std::string> folders;
  size_t start = 0;
  while (start <= superOptions.size()) {
    size_t end = superOptions.find(',', start);
    if (end == std::string::npos) end = superOptions.size();
    const std::string option = superOptions.substr(start, end - start);
    start = end + 1;
    if (option.compare(0, key.size() + 1, key + "=") != 0) continue;
    const std::string value = decodeOctal(option.substr(key.size() + 1));
    std::string folder;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) {
        folder += value[++i];
      } else if (value[i] == ':' && key == "lowerdir") {
        if (!folder.empty()) folders.push_back(folder);
        folder.clear();
      } else {
        folder += value[i];
      }
    }
    if (!folder.empty()) folders.push_back(folder);
  }
  return folders;
}

// The path of an absolute, resolved path inside the overlay mount that holds it, from the
// overlay's own root ("/" for the root); false outside an overlay mount.
bool overlayRelative(const std::vector<NV::platform::MountEntry>& mounts, const std::string& path,
                     const NV::platform::MountEntry** mount, std::string* relative) {
  *mount = mountHolding(mounts, path);
  if (!*mount || (*mount)->fsType != "overlay") return false;
  const std::string& point = (*mount)->mountPoint;
  const std::string inside = point == "/" ? path : path.substr(point.size());
  *relative = ((*mount)->root == "/" ? std::string() : (*mount)->root) + inside;
  return true;
}

// The image files of a loop device, by its path in sysfs: the file sysfs names and what it is
// served from (an overlay's layer). An image that is gone (the kernel then names it
// "... (deleted)") or cannot be reached by its name here is known from the device itself,
// by its device and inode, where its node can be asked. Empty for another device.
std::vector<FileStatus> backingFiles(const std::string& sysRoot, dev_t device) {
  std::string path;
  const fs::path node = blockFolder(sysRoot, device);
  if (!NV::platform::readAttribute((node / "loop" / "backing_file").string(), &path) || path.empty()) return {};
  std::vector<FileStatus> files = filesBehind(NV::platform::readMountTable(), path);
  if (!files.empty() || sysRoot != "/sys") return files;
  const std::string deviceNode =
      "/dev/block/" + std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
  const int fd = ::open(deviceNode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return files;
  loop_info64 info {};
  if (::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
    FileStatus file{path, {}};
    file.st.st_dev = static_cast<dev_t>(info.lo_device);
    file.st.st_ino = static_cast<ino_t>(info.lo_inode);
    file.st.st_mode = S_IFREG;
    files.push_back(file);
  }
  ::close(fd);
  return files;
}

// Goes through device and the devices it is built from (a mapped or md device's members, the
// device a loop device reads its image from; with throughDisks also a partition's disk), each
// once and at most kMaxStackedDevices of them, until visit answers true: true then. With
// fileSystems a loop device's image file leads on to the device of the file system holding
// it (writing the image writes there); without, only an image that is a device node does.
template <typename Visit>
bool walkBeneath(const std::string& sysRoot, dev_t device, bool throughDisks, bool fileSystems, Visit visit) {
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
    for (dev_t lower : lowerDevices(sysRoot, next, fileSystems)) queue.push_back(lower);
  }
  return false;
}

}  // namespace

std::vector<FileStatus> filesBehind(const std::vector<NV::platform::MountEntry>& mounts,
                                        const std::string& path) {
  std::vector<FileStatus> out;
  std::vector<std::string> pending{path};
  for (size_t i = 0; i < pending.size() && i < TL::platform::kMaxStackedDevices; ++i) {
    FileStatus file{pending[i], {}};
    if (::stat(file.path.c_str(), &file.st) != 0) continue;
    out.push_back(file);
    std::error_code error;
    const fs::path resolved = fs::canonical(file.path, error);
    if (error) continue;
    for (const std::string& real : TL::platform::overlayFilesOf(mounts, resolved.string()))
      pending.push_back(real);
  }
  return out;
}

dev_t wholeDisk(const std::string& sysRoot, dev_t device) {
  const fs::path node = blockFolder(sysRoot, device);
  std::error_code error;
  if (!fs::exists(node / "partition", error)) return device;
  const fs::path resolved = fs::canonical(node, error);
  dev_t disk = device;
  if (!error && readDevice(resolved.parent_path() / "dev", &disk)) return disk;
  return device;
}

std::vector<dev_t> lowerDevices(const std::string& sysRoot, dev_t device, bool fileSystems) {
  std::vector<dev_t> lower;
  const fs::path node = blockFolder(sysRoot, device);
  std::error_code error;
  for (fs::directory_iterator it(node / "slaves", error), end; !error && it != end; it.increment(error)) {
    dev_t member = 0;
    if (readDevice(it->path() / "dev", &member)) lower.push_back(member);
  }
  for (const FileStatus& file : backingFiles(sysRoot, device)) {
    if (S_ISBLK(file.st.st_mode))
      lower.push_back(file.st.st_rdev);
    else if (fileSystems)
      lower.push_back(file.st.st_dev);
  }
  return lower;
}

std::vector<std::pair<dev_t, ino_t>> filesBeneath(const std::string& sysRoot, dev_t device) {
  std::vector<std::pair<dev_t, ino_t>> files;
  // A partition's writes land on its disk, and so on whatever lies beneath the disk.
  walkBeneath(sysRoot, device, true, true, [&](dev_t next) {
    for (const FileStatus& file : backingFiles(sysRoot, next)) {
      const std::pair<dev_t, ino_t> id{file.st.st_dev, file.st.st_ino};
      if (S_ISREG(file.st.st_mode) && std::find(files.begin(), files.end(), id) == files.end()) files.push_back(id);
    }
    return false;
  });
  return files;
}

std::vector<std::string> overlayFilesOf(const std::vector<NV::platform::MountEntry>& mounts,
                                        const std::string& path) {
  const NV::platform::MountEntry* mount = nullptr;
  std::string relative;
  if (!overlayRelative(mounts, path, &mount, &relative)) return {};
  std::vector<std::string> layers = overlayFolders(mount->superOptions, "upperdir");
  for (const std::string& lower : overlayFolders(mount->superOptions, "lowerdir")) layers.push_back(lower);
  for (const std::string& layer : layers) {
    struct stat st {};
    const std::string real = layer + relative;
    // The first layer holding the name serves it (a whiteout there hides the ones below).
    if (::lstat(real.c_str(), &st) == 0) return {real};
  }
  return {};
}

std::string overlayUpperOf(const std::vector<NV::platform::MountEntry>& mounts, const std::string& path) {
  const NV::platform::MountEntry* mount = nullptr;
  std::string relative;
  if (!overlayRelative(mounts, path, &mount, &relative)) return std::string();
  const std::vector<std::string> upper = overlayFolders(mount->superOptions, "upperdir");
  return upper.empty() ? std::string() : upper.front() + relative;
}

bool deviceOfFolder(const std::vector<NV::platform::MountEntry>& mounts, const std::string& folder,
                    dev_t* device) {
  const NV::platform::MountEntry* mount = mountHolding(mounts, folder);
  uint32_t major = 0, minor = 0;
  if (!mount || !NV::platform::mountDevice(*mount, &major, &minor)) return false;
  *device = ::makedev(major, minor);
  return true;
}

bool deviceOnDisks(const std::string& sysRoot, dev_t device, const std::set<dev_t>& disks) {
  if (disks.empty()) return false;
  return walkBeneath(sysRoot, device, false, true,
                     [&](dev_t next) { return disks.count(wholeDisk(sysRoot, next)) > 0; });
}

const NV::platform::MountEntry* servingFuseMount(const std::vector<NV::platform::MountEntry>& mounts,
                                                 const std::string& path) {
  const NV::platform::MountEntry* mount = mountHolding(mounts, path);
  const bool fuse = mount && (mount->fsType == "fuse" || mount->fsType.rfind("fuse.", 0) == 0);
  return fuse && (mount->source.empty() || mount->source[0] != '/') ? mount : nullptr;
}

void readsBeneath(const std::string& sysRoot, dev_t device, std::set<dev_t>* disks,
                  std::vector<std::pair<dev_t, ino_t>>* files) {
  walkBeneath(sysRoot, device, true, false, [&](dev_t next) {
    disks->insert(wholeDisk(sysRoot, next));
    for (const FileStatus& file : backingFiles(sysRoot, next)) {
      const std::pair<dev_t, ino_t> id{file.st.st_dev, file.st.st_ino};
      if (S_ISREG(file.st.st_mode) && std::find(files->begin(), files->end(), id) == files->end())
        files->push_back(id);
    }
    return false;
  });
}

bool writesReach(const std::string& sysRoot, const std::vector<NV::platform::MountEntry>& mounts,
                 const std::string& folder, const std::set<dev_t>& disks,
                 const std::vector<std::pair<dev_t, ino_t>>& files) {
  const auto read = [&](dev_t fileSystem, ino_t inode) {
    return std::find(files.begin(), files.end(), std::pair<dev_t, ino_t>{fileSystem, inode}) != files.end();
  };
  // Writing onto a device: it or a device beneath it is on a disk read, or an image file
  // beneath it is read.
  const auto deviceReaches = [&](dev_t device) {
    if (deviceOnDisks(sysRoot, device, disks)) return true;
    for (const auto& [fileSystem, inode] : filesBeneath(sysRoot, device))
      if (read(fileSystem, inode)) return true;
    return false;
  };
  // Writing into a file: the file (or what an overlay serves it from) is read, or the file
  // system holding it reaches what is read.
  const auto fileReaches = [&](const std::string& path) {
    for (const FileStatus& file : filesBehind(mounts, path)) {
      if (S_ISBLK(file.st.st_mode) ? deviceReaches(file.st.st_rdev)
                                   : read(file.st.st_dev, file.st.st_ino) || deviceReaches(file.st.st_dev))
        return true;
    }
    return false;
  };
  std::string at = folder;
  // An overlay's writes go to its upper folder, which may itself lie in an overlay.
  for (size_t depth = 0; depth < kMaxStackedDevices; ++depth) {
    const NV::platform::MountEntry* mount = mountHolding(mounts, at);
    if (!mount || mount->fsType != "overlay") break;
    const std::string upper = overlayUpperOf(mounts, at);
    if (upper.empty()) return false;  // an overlay without an upper folder takes no writes
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::path(upper), error);
    if (error) return false;
    at = resolved.string();
    while (at.size() > 1 && at.back() == '/') at.pop_back();
  }
  std::error_code error;
  while (!fs::exists(at, error) && at.size() > 1) at = fs::path(at).parent_path().string();
  dev_t device = 0;
  if (!deviceOfFolder(mounts, at, &device)) {
    // The mount table lists no mount on a block device that holds the folder (the root of a
    // chroot, a FUSE mount): the folder's own file system names its device.
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return false;
    device = st.st_dev;
  }
  if (deviceReaches(device)) return true;
  // A mount of a file or a device by name (a FUSE file system, ntfs-3g, exfat-fuse) writes
  // into what it names. A source that names a program (a helper serving an image) leads
  // nowhere further: the files such a mount serves match only by their own device and inode.
  const NV::platform::MountEntry* mount = mountHolding(mounts, at);
  return mount && !mount->source.empty() && mount->source[0] == '/' && fileReaches(mount->source);
}

}  // namespace TL::platform

namespace {

constexpr const char* kSysRoot = "/sys";

using FileId = std::pair<dev_t, ino_t>;

void addFilesBeneath(dev_t device, std::vector<MediaFileIdentity>& out) {
  for (const auto& [fileSystem, inode] : TL::platform::filesBeneath(kSysRoot, device)) {
    const MediaFileIdentity id{static_cast<uint64_t>(fileSystem), static_cast<uint64_t>(inode), {}};
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
}

// What a source reads, resolved: the whole disks beneath its devices and the files beneath
// them and among its own (with what an overlay serves them from).
struct Reads {
  std::set<dev_t> disks;
  std::vector<FileId> files;
};

void addFile(Reads& reads, const FileId& id) {
  if (std::find(reads.files.begin(), reads.files.end(), id) == reads.files.end()) reads.files.push_back(id);
}

Reads resolveReads(const SourceReads& source) {
  Reads reads;
  const auto addDevice = [&](dev_t device) {
    TL::platform::readsBeneath(kSysRoot, device, &reads.disks, &reads.files);
  };
  for (const std::string& name : source.devices) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) addDevice(st.st_rdev);
  }
  const std::vector<NV::platform::MountEntry> mounts = NV::platform::readMountTable();
  for (const MediaFileIdentity& file : source.files) {
    addFile(reads, {static_cast<dev_t>(file.device), static_cast<ino_t>(file.inode)});
    if (file.path.empty() || file.path[0] != '/') continue;
    if (const NV::platform::MountEntry* served = TL::platform::servingFuseMount(mounts, file.path))
      log_info("%s is served by the FUSE program \"%s\" (%s): the file it reads from cannot be followed; "
               "destinations are compared with it by its device and inode",
               log_name(file.path).c_str(), log_name(served->source).c_str(), served->fsType.c_str());
    for (const auto& [path, st] : TL::platform::filesBehind(mounts, file.path)) {
      if (S_ISBLK(st.st_mode))
        addDevice(st.st_rdev);
      else
        addFile(reads, {st.st_dev, st.st_ino});
    }
  }
  return reads;
}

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

// The folder (or the nearest existing one above it) made absolute with its links resolved;
// empty when it cannot be.
std::string existingFolder(const std::string& folder) {
  std::error_code error;
  fs::path existing = fs::weakly_canonical(fs::absolute(fs::path(folder), error), error);
  if (error) return std::string();
  while (!fs::exists(existing, error) && existing.has_relative_path()) existing = existing.parent_path();
  std::string text = existing.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

bool folder_on_source_reads(const std::string& folder, const SourceReads& source) {
  if (folder.empty()) return false;
  const Reads reads = resolveReads(source);
  if (reads.disks.empty() && reads.files.empty()) return false;
  const std::string existing = existingFolder(folder);
  return !existing.empty() &&
         TL::platform::writesReach(kSysRoot, NV::platform::readMountTable(), existing, reads.disks, reads.files);
}

bool folder_on_source(const std::string& folder, const std::vector<std::string>& devices) {
  if (folder.empty() || disksOf(devices).empty()) return false;
  std::error_code error;
  const fs::path resolved = fs::canonical(fs::path(folder), error);
  return !error && folder_on_source_reads(resolved.string(), SourceReads{devices, {}});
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
