#pragma once
// Loop devices for the drive tests. A test writes, partitions and formats only a loop
// device that it attached itself to an image file in its own temporary folder: path()
// hands out the device only after checking that it is a /dev/loopN whose backing file is
// that image, and the destructor detaches only such a device. Tests that need one skip
// (with the reason) where loop devices can't be used.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace drive_testing {

// Why this machine can't attach loop devices for the test; empty when it can.
inline std::string loopUnavailable() {
  if (::geteuid() != 0) return "needs root to attach loop devices";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control";
  if (!testing_support::haveProgram("losetup")) return "losetup is not installed";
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

class LoopDevice {
public:
  // Attaches image, which must lie inside folder, with extra losetup options ("-P" to scan
  // partitions, "-b 4096" for 4 KiB sectors).
  LoopDevice(const testing_support::TempDir& folder, const std::filesystem::path& image,
             const std::string& options = std::string()) {
    std::error_code error;
    const auto root = std::filesystem::canonical(folder.path(), error);
    if (error) return;
    image_ = std::filesystem::canonical(image, error);
    if (error) return;
    const auto relative = image_.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return;  // not in the test's folder
    std::string out;
    if (testing_support::runCommand("losetup -f --show " + options + " '" + image_.string() +
                                        "' 2>/dev/null",
                                    &out) != 0)
      return;
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    candidate_ = out;
  }

  ~LoopDevice() { detach(); }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // The device, checked again on every call; empty when it is not (or no longer) ours.
  std::string path() const { return isOurs() ? candidate_ : std::string(); }

  // Detaches the device when it is ours; nothing otherwise.
  void detach() {
    if (!isOurs()) return;
    testing_support::runCommand("losetup -d " + candidate_ + " 2>/dev/null");
    candidate_.clear();
  }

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

  std::filesystem::path image_;
  std::string candidate_;
};

}  // namespace drive_testing
