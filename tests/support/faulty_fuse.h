#pragma once
// A damaged or slow drive for tests: the project's FUSE program (tests/support/tools/
// faulty_fuse.c) serves an image file of the test's own, read-only, as "disk.img" in a
// mount folder of the test's own, failing or stalling the reads that touch given ranges and
// logging every read it serves. A test that includes this header gets the program built and
// its path as FAULTY_FUSE (tests/CMakeLists.txt). Tests that need it skip (with the reason)
// without root, /dev/fuse or fusermount3.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_layer.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace testing_support {

// Why this machine can't serve a file through FUSE for the test; empty when it can.
inline std::string faultyFuseUnavailable() {
  if (::geteuid() != 0) return "needs root to mount through FUSE";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (!haveProgram("fusermount3")) return "fusermount3 is not installed";
  return std::string();
}

class FaultyFuse {
public:
  // Serves image below folder/"fuse" with the program's arguments ("--bad A:B",
  // "--slow A:B:MS"); every read is logged in folder/"fuse-reads.txt".
  FaultyFuse(const std::filesystem::path& folder, const std::filesystem::path& image, std::vector<std::string> args)
      : image_(image), args_(std::move(args)), mount_((folder / "fuse").string()),
        log_((folder / "fuse-reads.txt").string()), failedLog_((folder / "fuse-failed-reads.txt").string()) {
    std::filesystem::create_directories(mount_);
    std::ofstream(log_, std::ios::trunc).close();
    std::ofstream(failedLog_, std::ios::trunc).close();
    start();
  }
  FaultyFuse(const TempDir& dir, const std::filesystem::path& image, const std::vector<std::string>& args)
      : FaultyFuse(dir.path(), image, args) {}
  ~FaultyFuse() { stop(); }
  FaultyFuse(const FaultyFuse&) = delete;
  FaultyFuse& operator=(const FaultyFuse&) = delete;

  // Serves the file (again, after stop: a new mount, as a drive plugged in again). True
  // once the file is there.
  bool start() {
    if (pid_ > 0) return ready_;
    // A new mount may take the device number of an earlier one: what the process learned of
    // that file's unreadable sectors is not this file's.
    file_forget_unreadable();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::string> all = {FAULTY_FUSE, image_.string(), mount_, "--log", log_, "--failed-log", failedLog_};
      all.insert(all.end(), args_.begin(), args_.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ready_ = waitForPath(file());
    return ready_;
  }
  // Takes the file away (as a drive pulled out): unmounts and waits for the program.
  void stop() {
    runCommand("fusermount3 -u '" + mount_ + "' 2>/dev/null");
    if (pid_ > 0) {
      int status = 0;
      if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 5000)) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
    ready_ = false;
  }

  bool ready() const { return ready_; }
  // The served file.
  std::string file() const { return mount_ + "/disk.img"; }
  // The reads of the file served so far, as "OFFSET LENGTH" pairs in the order served.
  std::vector<std::pair<long long, long long>> reads() const { return readLog(log_); }
  size_t readCount() const { return reads().size(); }
  // The reads that failed so far (what a failing drive was asked in vain), as reads() gives them.
  std::vector<std::pair<long long, long long>> failedReads() const { return readLog(failedLog_); }

private:
  static std::vector<std::pair<long long, long long>> readLog(const std::string& file) {
    std::vector<std::pair<long long, long long>> out;
    std::ifstream in(file);
    long long offset = 0, length = 0;
    while (in >> offset >> length) out.emplace_back(offset, length);
    return out;
  }

  std::filesystem::path image_;
  std::vector<std::string> args_;
  std::string mount_;
  std::string log_;
  std::string failedLog_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace testing_support
