#pragma once
// Loop devices for the tests that need a real disk. A test writes, partitions, formats and
// mounts only a loop device that it attached itself, from the free list, to an image file in
// its own temporary folder: every accessor hands out the device (or one of its partitions)
// only after checking that it is a /dev/loopN whose backing file is that image, and teardown
// detaches only such a device, after unmounting what the test mounted (a device stacked on
// another of the test's devices has that device's node as its backing file). Tests that need one
// skip (with the reason) where loop devices can't be used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

// Why this machine can't attach loop devices for the test, or lacks one of the programs
// the test runs; empty when it can.
inline std::string loopUnavailable(std::initializer_list<const char*> programs = {}) {
  if (::geteuid() != 0) return "needs root to attach loop devices";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control";
  if (!haveProgram("losetup")) return "losetup is not installed";
  for (const char* program : programs)
    if (!haveProgram(program)) return std::string(program) + " is not installed";
  return std::string();
}

// Creates a sparse image of size bytes, or one filled with fill when fill >= 0.
inline bool makeImage(const std::filesystem::path& path, uint64_t size, int fill = -1) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  if (fill >= 0) {
    const std::string chunk(65536, static_cast<char>(fill));
    for (uint64_t done = 0; done < size; done += chunk.size())
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), size - done)));
  }
  out.close();
  std::error_code error;
  std::filesystem::resize_file(path, size, error);
  return !error && out.good();
}

// True once done() holds, polling it for up to milliseconds (times timeScale()): the kernel
// and udev act on loop devices asynchronously, and late on a busy machine. The wait ends as
// soon as done() holds, so the generous default costs nothing when all goes well.
template <typename Condition>
bool waitUntil(Condition done, int milliseconds = 60000) {
  const int64_t limit = static_cast<int64_t>(milliseconds) * timeScale();
  for (int64_t waited = 0; waited < limit; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// True once path exists, waiting up to milliseconds for it.
inline bool waitForPath(const std::string& path, int milliseconds = 60000) {
  return waitUntil([&] { return std::filesystem::exists(path); }, milliseconds);
}

// Whether a read through fd, a descriptor of a loop device held open, reaches the device's
// image now rather than pages the kernel cached: writes a marker over the image's 4096 bytes
// at offset behind the device's back and reads them through fd. The kernel keeps a device's
// cached pages only while someone holds it open (the engine holds every listed drive), so
// only such a descriptor can show pages left over from a write. An offset away from both
// ends is one that probes of the device (partition tables, file-system signatures) do not
// read back in meanwhile. The image keeps the marker.
inline bool readsReachTheImage(int fd, const std::string& image, off_t offset) {
  const std::vector<unsigned char> marker(4096, 0x5c);
  const int out = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) return false;
  const bool written = ::pwrite(out, marker.data(), marker.size(), offset) == static_cast<ssize_t>(marker.size()) &&
                       ::fsync(out) == 0;
  ::close(out);
  std::vector<unsigned char> read(marker.size());
  return written && ::pread(fd, read.data(), read.size(), offset) == static_cast<ssize_t>(read.size()) &&
         read == marker;
}

class LoopDevice {
public:
  LoopDevice() = default;
  // Attaches image (see attach).
  LoopDevice(const TempDir& folder, const std::filesystem::path& image,
             const std::string& options = std::string()) {
    attach(folder, image, options);
  }
  ~LoopDevice() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      runCommand("umount '" + *it + "' 2>/dev/null");
    detach();
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // Attaches image, which must lie inside folder, with extra losetup options ("-P" to scan
  // partitions, "-b 4096" for 4 KiB sectors, "-r" read-only). True when the device is ours.
  bool attach(const TempDir& folder, const std::filesystem::path& image,
              const std::string& options = std::string()) {
    if (!candidate_.empty()) return false;  // one device per object
    std::error_code error;
    const auto root = std::filesystem::canonical(folder.path(), error);
    if (error) return false;
    image_ = std::filesystem::canonical(image, error);
    if (error) return false;
    const auto relative = image_.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return false;  // not in the test's folder
    std::string out;
    if (runCommand("losetup -f --show " + options + " '" + image_.string() + "' 2>/dev/null",
                   &out) != 0)
      return false;
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    candidate_ = out;
    if (!isOurs()) return false;
    // Where udev runs, it probes a new device on its own (its partition table, its file
    // system), late on a busy machine: a test that counts the reads of its image must not
    // count those. Its queue is waited for here; without udev this returns at once.
    runCommand("command -v udevadm >/dev/null 2>&1 && udevadm settle --timeout=" + std::to_string(120 * timeScale()) +
               " >/dev/null 2>&1");
    return isOurs();
  }

  // Attaches a loop device on lower, another loop device of the test (a stack of two), with
  // extra losetup options. True when the device is ours: its backing file is lower's node.
  bool attachOn(const LoopDevice& lower, const std::string& options = std::string()) {
    if (!candidate_.empty() || lower.path().empty()) return false;
    image_ = lower.path();
    std::string out;
    if (runCommand("losetup -f --show " + options + " '" + image_.string() + "' 2>/dev/null", &out) != 0)
      return false;
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    candidate_ = out;
    return isOurs();
  }

  // Attaches a new sparse image folder/disk.img of bytes bytes; partitions: scan its
  // partition table.
  bool attach(const TempDir& folder, unsigned long long bytes, bool partitions) {
    const auto image = folder / "disk.img";
    if (!makeImage(image, bytes)) return false;
    return attach(folder, image, partitions ? "-P" : "");
  }

  // Detaches the device when it is ours; nothing otherwise. The kernel lets go of the image
  // only at the last close, which a udev or blkid probe still holding the node can delay:
  // this waits (as waitUntil does) until the device no longer reads our image, and says
  // whether it got there.
  bool detach() {
    if (!isOurs()) return true;
    // Partitions that a format or partx added to a device attached without -P outlive the
    // detach, and a later test given the same device then finds it busy: drop them first.
    runCommand("partx -d '" + candidate_ + "' >/dev/null 2>&1");
    runCommand("losetup -d " + candidate_ + " 2>/dev/null");
    const bool released = waitUntil([this] { return !isOurs(); });
    candidate_.clear();
    return released;
  }

  // Mounts the device or one of its partitions at a folder; unmounted again in teardown.
  // Kernels without FAT support get the FUSE driver as a block-device mount instead, which
  // the mount table shows with the device's own number like a kernel mount. The type
  // "exfat-fuse" serves an exFAT volume through its FUSE driver whatever the kernel has.
  bool mount(const std::string& node, const std::string& folder, const std::string& type) {
    if (!isOurNode(node)) return false;
    std::filesystem::create_directories(folder);
    bool mounted =
        type == "exfat-fuse"
            ? runCommand("mount.exfat-fuse '" + node + "' '" + folder + "' >/dev/null 2>&1") == 0
            : runCommand("mount -t " + type + " '" + node + "' '" + folder + "' 2>/dev/null") == 0;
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
    const std::string device = path();
    if (device.empty()) return false;
    if (waitForPath(partition(number), 1000)) return true;
    runCommand("partx -u '" + device + "' >/dev/null 2>&1 || partx -a '" + device +
               "' >/dev/null 2>&1");
    return waitForPath(partition(number));
  }

  // The device, checked again on every call; empty when it is not (or no longer) ours.
  std::string path() const { return isOurs() ? candidate_ : std::string(); }
  // The node of partition number of the device; empty when the device is not ours.
  std::string partition(int number) const {
    const std::string device = path();
    return device.empty() ? std::string() : device + "p" + std::to_string(number);
  }
  // The backing image (its canonical path; the lower device's node for a stacked device).
  std::string image() const { return image_.string(); }

private:
  // A /dev/loopN node whose backing file is our image.
  bool isOurs() const {
    const std::string prefix = "/dev/loop";
    if (candidate_.size() <= prefix.size() || candidate_.compare(0, prefix.size(), prefix) != 0)
      return false;
    for (size_t i = prefix.size(); i < candidate_.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(candidate_[i]))) return false;
    struct stat info;
    if (::stat(candidate_.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return false;
    std::ifstream in("/sys/block/" + candidate_.substr(5) + "/loop/backing_file");
    std::string backing;
    if (!in || !std::getline(in, backing)) return false;
    return backing == image_.string();
  }

  // Our device itself or one of its partition nodes (/dev/loopNpM).
  bool isOurNode(const std::string& node) const {
    const std::string device = path();
    if (device.empty()) return false;
    if (node == device) return true;
    const std::string prefix = device + "p";
    if (node.size() <= prefix.size() || node.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < node.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(node[i]))) return false;
    return true;
  }

  std::filesystem::path image_;
  std::string candidate_;
  std::vector<std::string> mounts_;
};

// A test that attaches loop devices: skips (with the reason) where it can't, and gives the
// test a temporary folder for its images.
class LoopDeviceTest : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string why = loopUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  TempDir dir_;
};

} // namespace testing_support
