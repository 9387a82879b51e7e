#pragma once
// A loop device over a sparse image file for the tests that need a real disk. It is always
// taken from the free list (other programs attach loop devices at the same time) and its
// teardown unmounts what the test mounted and detaches it, even when the test failed.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

// Why a test that needs root and loop devices can't run here; empty when it can.
inline std::string loopSkipReason() {
  if (::geteuid() != 0) return "needs root for loop devices";
  for (const char* tool : {"losetup", "truncate"})
    if (!haveProgram(tool)) return std::string("needs ") + tool;
  return {};
}

inline bool waitForPath(const std::string& path, int milliseconds = 5000) {
  for (int waited = 0; waited < milliseconds; waited += 20) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::filesystem::exists(path);
}

class LoopDevice {
public:
  LoopDevice() = default;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      runCommand("umount '" + *it + "' 2>/dev/null");
    detach();
  }

  // Attaches a new sparse image of bytes bytes; partitions: scan its partition table.
  bool attach(const TempDir& dir, unsigned long long bytes, bool partitions) {
    image_ = (dir / "disk.img").string();
    if (runCommand("truncate -s " + std::to_string(bytes) + " '" + image_ + "'") != 0) return false;
    std::string out;
    if (runCommand(std::string("losetup -f --show ") + (partitions ? "-P " : "") + "'" + image_ +
                       "' 2>/dev/null",
                   &out) != 0)
      return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    path_ = out;
    return path_.rfind("/dev/loop", 0) == 0;
  }

  void detach() {
    if (path_.empty()) return;
    runCommand("losetup -d '" + path_ + "' 2>/dev/null");
    path_.clear();
  }

  // Mounts a node of this device at a folder; unmounted again in teardown. Kernels without
  // FAT support get the FUSE driver as a block-device mount instead, which the mount table
  // shows with the device's own number like a kernel mount.
  bool mount(const std::string& node, const std::string& folder, const std::string& type) {
    std::filesystem::create_directories(folder);
    bool mounted =
        runCommand("mount -t " + type + " '" + node + "' '" + folder + "' 2>/dev/null") == 0;
    if (!mounted && type == "vfat" && haveProgram("fusefat"))
      mounted = runCommand("fusefat -o rw+,blkdev,fsname='" + node + "' '" + node + "' '" +
                           folder + "' >/dev/null 2>&1") == 0;
    if (mounted) mounts_.push_back(folder);
    return mounted;
  }

  // Waits for the node of a partition that a tool just wrote into the table. Kernels
  // built without the partition-table parsers never scan it; partx then adds the
  // partitions the table describes.
  bool waitForPartition(int number) {
    if (waitForPath(partition(number), 1000)) return true;
    runCommand("partx -u '" + path_ + "' >/dev/null 2>&1 || partx -a '" + path_ +
               "' >/dev/null 2>&1");
    return waitForPath(partition(number));
  }

  const std::string& path() const { return path_; }
  std::string name() const { return path_.substr(5); }  // without "/dev/"
  std::string partition(int number) const { return path_ + "p" + std::to_string(number); }
  const std::string& image() const { return image_; }

private:
  std::string path_;
  std::string image_;
  std::vector<std::string> mounts_;
};

} // namespace testing_support
