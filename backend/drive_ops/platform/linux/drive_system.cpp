/*
 * Looks up facts about Linux drives and supplies small system wrappers for descriptors, temporary
 * files, aligned memory and random bytes. The lookups stat a path, turn its device number into a
 * /sys/dev/block/major:minor folder and read the answer from the sysfs tree there. Functions
 * returning int give 0 or an errno value, while string and vector results are empty on failure.
 * Nothing is remembered between calls.
 */
#include "backend/drive_ops/drive_system.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "common/files.h"

namespace TL {

namespace {

// Each entry ends in a slash because the tool name is appended as it is. The order is the search
// order, so a tool found in /usr/sbin/ hides one of the same name in /bin/.
constexpr const char* kToolFolders[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};

}  // namespace

std::string drive_find_system_tool(const char* name) {
  if (!name) return std::string();
  for (const char* folder : kToolFolders) {
    std::string path = std::string(folder) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

// On failure *real keeps its old value. With a null second argument realpath allocates the result
// with malloc, hence the std::free.
int drive_real_path(const std::string& path, std::string* real) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return errno;
  *real = resolved;
  std::free(resolved);
  return 0;
}

// *error is written only for kOpenFailed. A node that opens but can't be examined counts as
// kNotBlockDevice.
DriveNodeKind drive_node_kind(const std::string& path, int* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return DriveNodeKind::kOpenFailed;
  }
  struct stat info;
  // When block is true, fstat has filled info, so st_rdev can be used below.
  const bool block = ::fstat(fd, &info) == 0 && S_ISBLK(info.st_mode);
  ::close(fd);
  if (!block) return DriveNodeKind::kNotBlockDevice;
  // A partition's sysfs folder holds a "partition" file; a whole disk's does not.
  const std::string sysfs = "/sys/dev/block/" + std::to_string(major(info.st_rdev)) + ":" +
                            std::to_string(minor(info.st_rdev)) + "/partition";
  struct stat partitionInfo;
  if (::stat(sysfs.c_str(), &partitionInfo) == 0) return DriveNodeKind::kPartition;
  return DriveNodeKind::kWholeDisk;
}

bool drive_is_block_device(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISBLK(info.st_mode);
}

int drive_flush_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Saved before the close, which may overwrite errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return error;
  }
  ::close(fd);
  return 0;
}

// *path is empty only when no file was created. After a failed write it still names the partial
// file, which the caller can then delete.
int drive_write_temp_file(const std::string& prefix, const std::string& content,
                          std::string* path) {
  path->clear();
  // mkstemp replaces the six X's in place, so afterwards pattern holds the real file name.
  std::string pattern = sys_temp_dir().bytes() + prefix + "XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return errno;
  *path = pattern;
  size_t done = 0;
  int error = 0;
  while (done < content.size()) {
    const ssize_t n = sys_write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      // A write that returns 0 sets no errno and would repeat forever, so it ends the loop as EIO.
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

int drive_delete_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int drive_rewind(int descriptor) { return ::lseek(descriptor, 0, SEEK_SET) < 0 ? errno : 0; }

int drive_sync(int descriptor) { return ::fsync(descriptor) != 0 ? errno : 0; }

int drive_drop_cache(int descriptor) {
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) return errno;
  // Anything but a block device reports success with nothing dropped.
  if (!S_ISBLK(st.st_mode)) return 0;
  // What blockdev --flushbufs does: write out, then drop every page of the device.
  if (::ioctl(descriptor, BLKFLSBUF, 0) == 0) return 0;
  // Without the privilege for that, the pages already written out can still go.
  if (::fsync(descriptor) != 0) return errno;
  // posix_fadvise returns the error number itself instead of setting errno. Length 0 means up to
  // the end of the device.
  return ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
}

// The alignment must be a power of two and a multiple of the pointer size, or the result is null.
// The memory is not initialised.
void* drive_alloc_aligned(size_t alignment, size_t size) {
  void* memory = nullptr;
  return ::posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}

void drive_free_aligned(void* memory) { std::free(memory); }

}  // namespace TL

namespace TL {

namespace {

// The kernel's short name of the whole disk behind a sysfs block folder: the folder's own
// name, or its parent's for a partition.
std::string wholeDiskName(const std::filesystem::path& folder) {
  std::error_code error;
  // Resolving the link gives the folder's place in the device tree: 8:1 may lead to .../sda/sda1,
  // which has a "partition" file, so the parent's name "sda" is returned.
  const std::filesystem::path real = std::filesystem::canonical(folder, error);
  if (error) return std::string();
  if (std::filesystem::exists(real / "partition", error)) return real.parent_path().filename().string();
  return real.filename().string();
}

// Adds the disk of folder and, recursively, the disks beneath it ("slaves") to *names.
void collectDisks(const std::filesystem::path& folder, int depth, std::vector<std::string>* names) {
  if (depth > 16) return;  // stacks are shallow; a loop in sysfs must not hang us
  const std::string name = wholeDiskName(folder);
  if (name.empty()) return;
  const std::string path = "/dev/" + name;
  // Two partitions of one disk lead to the same path, which is listed once. A device is added
  // before the disks beneath it.
  if (std::find(names->begin(), names->end(), path) == names->end()) names->push_back(path);
  std::error_code error;
  // A partition such as md0p1 has its "slaves" under its disk md0, so both folders are tried. For
  // a whole disk they are the same folder, and the duplicate check absorbs the repeat.
  for (const std::filesystem::path& slaves :
       {folder / "slaves", std::filesystem::path("/sys/block") / name / "slaves"}) {
    for (const auto& entry : std::filesystem::directory_iterator(slaves, error))
      collectDisks(entry.path(), depth + 1, names);
    error.clear();
  }
}

}  // namespace

int drive_kernel_random(void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop advances by what arrived.
    const ssize_t n = ::getrandom(bytes, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// Uses st_rdev, the device the node stands for: /dev/sda1 gives /dev/sda.
std::string drive_whole_disk_of(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return std::string();
  const std::string name = wholeDiskName("/sys/dev/block/" + std::to_string(major(info.st_rdev)) + ":" +
                                         std::to_string(minor(info.st_rdev)));
  return name.empty() ? std::string() : "/dev/" + name;
}

// Uses st_dev, the device the file lives on. A file on dm-0 built over sda2 gives /dev/dm-0, then
// /dev/sda.
std::vector<std::string> drive_disks_holding(const std::string& path) {
  std::vector<std::string> names;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return names;
  // Anonymous devices (major 0: tmpfs, overlay, FUSE) sit on no block device of their own.
  if (major(info.st_dev) == 0) return names;
  collectDisks("/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                   std::to_string(minor(info.st_dev)),
               0, &names);
  return names;
}

}  // namespace TL
