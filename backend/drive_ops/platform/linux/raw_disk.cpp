/*
 * Runs raw drive access over a single descriptor. _open must succeed first: it replaces any
 * earlier descriptor and fills in the block size, block count and transfer limit, and read, write
 * and flush then work on that descriptor. Transfers are not checked here against the block size or
 * the drive's end. Calls on a closed object fail with EINVAL.
 */
#include "backend/drive_ops/raw_disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>

#include "common/file_layer.h"
#include "common/files.h"
#include "common/log.h"

namespace NV {

namespace {

// A positive decimal number from the first line of a sysfs file; 0 when there is none.
uint64_t readSysfsNumber(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return 0;
  uint64_t value = 0;
  size_t digits = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') break;
    // Any value that passes leaves room for value * 10 + 9, so the next step can't wrap. A longer
    // number counts as none.
    if (value > (UINT64_MAX - 9) / 10) return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    ++digits;
  }
  return digits > 0 ? value : 0;
}

// The sysfs queue folder of the block device with this device number; a partition's queue
// is its disk's.
std::string queueFolderOf(dev_t device) {
  std::string folder = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                       std::to_string(minor(device));
  struct stat info;
  // A partition's folder has no queue of its own. The kernel follows the 8:1 link before it
  // applies "..", so the path reaches the folder of the disk, not /sys/dev/block.
  if (::stat((folder + "/partition").c_str(), &info) == 0) folder += "/..";
  return folder + "/queue";
}

}  // namespace

// "disk2" becomes "/dev/rdisk2", while "/dev/sda" stays as it is.
RawDisk::RawDisk(const std::string& name)
    : path_(name.compare(0, 4, "disk") == 0 ? "/dev/r" + name : name) {}

RawDisk::~RawDisk() {
  lastError_ = 0;
  errno = 0;
  if (descriptor_ >= 0) {
    if (::close(descriptor_) != 0) lastError_ = errno;
    descriptor_ = -1;
  }
}

// Resetting to -1 makes a second call harmless. The result of close is ignored, so lastError_
// keeps its value.
void RawDisk::closeDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

bool RawDisk::openRead() { return _open(O_RDONLY); }

bool RawDisk::openReadWrite() { return _open(O_RDWR); }

bool RawDisk::openReadUncached() { return _open(O_RDONLY | O_DIRECT); }

bool RawDisk::_open(int access) {
  lastError_ = 0;
  errno = 0;
  // The old descriptor and geometry go first, so a failed open can't leave the previous drive's
  // numbers behind.
  closeDescriptor();
  blockSize_ = 0;
  blockCount_ = 0;
  maxTransfer_ = 0;

  // A drive is opened as it is: never created, truncated or appended to.
  const int flags = (access & ~(O_CREAT | O_TRUNC | O_APPEND)) | O_CLOEXEC;
  const int fd = ::open(path_.c_str(), flags);
  if (fd < 0) {
    lastError_ = errno;
    return false;
  }
  // Stored before the checks, so on the early returns below the object still owns the descriptor
  // and closes it later.
  descriptor_ = fd;

  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode)) {
    lastError_ = errno = EINVAL;
    return false;
  }
  int sectorSize = 0;
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKSSZGET, &sectorSize) != 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0 ||
      sectorSize <= 0) {
    // The ioctl's own error goes only to the log; the caller sees EINVAL.
    const int error = errno != 0 ? errno : EINVAL;
    NV::log::log<2>("%s: Can't get drive geometry: %lu", "NV::RawDisk::_open", error);
    lastError_ = errno = EINVAL;
    return false;
  }
  blockSize_ = static_cast<uint32_t>(sectorSize);
  // Division drops an incomplete last block, so size() can be below the byte count the device
  // reports. With 512-byte sectors, 1,000,204,886,016 bytes give 1,953,525,168 blocks.
  blockCount_ = bytes / blockSize_;
  maxTransfer_ = maxTransferFromQueue(queueFolderOf(info.st_rdev));
  return true;
}

int RawDisk::read(void* buffer, uint32_t count, int64_t offset) {
  if (descriptor_ < 0) {
    lastError_ = EINVAL;
    return -1;
  }
  // Counts above INT_MAX would turn negative in the int result and look like failures.
  if (count > static_cast<uint32_t>(INT_MAX)) {
    lastError_ = errno = EINVAL;
    return -1;
  }
  lastError_ = 0;
  errno = 0;
  const int64_t n = xpread(descriptor_, buffer, count, offset);
  // A short count is not an error: lastError_ stays 0, so the caller has to compare the result
  // with count.
  lastError_ = n < 0 ? errno : 0;
  return static_cast<int>(n);
}

int RawDisk::write(const void* buffer, uint32_t count, int64_t offset) {
  if (descriptor_ < 0) {
    lastError_ = EINVAL;
    return -1;
  }
  if (count > static_cast<uint32_t>(INT_MAX)) {
    lastError_ = errno = EINVAL;
    return -1;
  }
  lastError_ = 0;
  errno = 0;
  const ssize_t n = sys_pwrite_retry(descriptor_, buffer, count, offset);
  lastError_ = n < 0 ? errno : 0;
  return static_cast<int>(n);
}

bool RawDisk::flush() {
  if (descriptor_ < 0) {
    lastError_ = EINVAL;
    return false;
  }
  lastError_ = 0;
  errno = 0;
  if (::fsync(descriptor_) != 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

int RawDisk::setDeviceOption(int option, int value) {
  if (descriptor_ < 0) {
    lastError_ = EINVAL;
    return -1;
  }
  lastError_ = errno = ENODEV;
  return -1;
}

uint64_t RawDisk::maxTransferFromQueue(const std::string& queueFolder) {
  // The hardware limit is asked first, and the second name is used only when the first gives no
  // usable number. A value of 1280 yields 1,310,720 bytes.
  for (const char* name : {"/max_hw_sectors_kb", "/max_sectors_kb"}) {
    const uint64_t kib = readSysfsNumber(queueFolder + name);
    // The upper bound keeps the multiplication by 1024 from overflowing.
    if (kib > 0 && kib <= UINT64_MAX / 1024) return kib * 1024;
  }
  return kDefaultMaxTransfer;
}

}  // namespace NV
