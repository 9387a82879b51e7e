#pragma once
// A whole drive opened by its device path for raw, sector-addressed reading and writing.
//
// Opening succeeds only for a block device: it then knows the logical block size, the
// block count and the largest transfer the device accepts (from sysfs; 128 KiB when sysfs
// does not say). Failures are reported the POSIX way: a false or -1 result and an errno
// value kept in the object (error()).
//
// Reads go through the file layer's raw positioned read (xpread), so its test hooks (the
// injected read errors and delays) act on drives too. Writes land in the kernel's cache of
// the device: a writer calls flush() and checks it before it tells anyone the data is on
// the drive.
//
// One object is used by one thread at a time.
#include <cstdint>
#include <string>

namespace NV {

class RawDisk {
public:
  // The largest transfer assumed when the device does not report one.
  static constexpr uint64_t kDefaultMaxTransfer = 131072;

  // A closed object on the device path. A name that begins with "disk" (and has at least
  // four characters) becomes "/dev/r" + name; any other name is the path itself.
  explicit RawDisk(const std::string& name);
  // Closes the descriptor when open (a failing close is kept as the last error).
  virtual ~RawDisk();
  RawDisk(const RawDisk&) = delete;
  RawDisk& operator=(const RawDisk&) = delete;

  // _open(O_RDONLY) and _open(O_RDWR).
  bool openRead();
  bool openReadWrite();
  // Read-only around the kernel's cache (O_DIRECT): transfers then need buffers, offsets
  // and counts aligned to the block size.
  bool openReadUncached();
  // Opens the path with the open(2) flags `access` (O_RDONLY or O_RDWR, optionally with
  // O_DIRECT), closing a descriptor that was open. False with the last error set when the
  // open fails; false with EINVAL when the path is not a block device or its geometry can't
  // be read (the descriptor then stays open until the next open or the destructor).
  bool _open(int access);

  // Reads count bytes at offset: the count read, or -1 with the last error (EINVAL when
  // closed or when count does not fit the result).
  int read(void* buffer, uint32_t count, int64_t offset);
  // Writes count bytes at offset (retrying while interrupted): the count written, or -1
  // with the last error (EINVAL when closed or when count does not fit the result).
  int write(const void* buffer, uint32_t count, int64_t offset);
  // Flushes everything written so far to the drive (fsync). False with the last error when
  // closed (EINVAL) or when the flush fails: the written data may then be lost.
  bool flush();
  // A device option this platform does not support: always -1, with the last error EINVAL
  // when the drive is not open and ENODEV (also left in errno) when it is.
  int setDeviceOption(int option, int value);

  const std::string& path() const { return path_; }
  uint32_t blockSize() const { return blockSize_; }
  uint64_t blockCount() const { return blockCount_; }
  uint64_t size() const { return static_cast<uint64_t>(blockSize_) * blockCount_; }
  uint64_t maxTransfer() const { return maxTransfer_; }
  int descriptor() const { return descriptor_; }
  int error() const { return lastError_; }

  // The largest transfer in bytes read from a sysfs queue folder of a block device
  // ("max_hw_sectors_kb", else "max_sectors_kb", in KiB); kDefaultMaxTransfer when neither
  // holds a positive number.
  static uint64_t maxTransferFromQueue(const std::string& queueFolder);

private:
  void closeDescriptor();

  std::string path_;
  int descriptor_ = -1;
  int lastError_ = 0;
  uint32_t blockSize_ = 0;
  uint64_t blockCount_ = 0;
  uint64_t maxTransfer_ = 0;
};

}  // namespace NV
