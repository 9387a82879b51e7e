#pragma once
// The file that a throughput benchmark reads: given on the command line as
// "[file [size in MiB]]", or made in $TMPDIR (or /tmp). A missing file is created with a
// pattern and removed when the benchmark ends; an existing one is used as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

constexpr int64_t kMiB = 1 << 20;

inline double seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// The baseline: plain 1 MiB preads over the whole file. Each chunk goes through
// sum(data, length, offset), whose results are added to *total so the reads can't be skipped;
// returns the bytes read.
template <typename Sum>
int64_t readPlain(const std::string& path, uint64_t* total, Sum sum) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint8_t> buffer(kMiB);
  int64_t done = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), done);
    if (n <= 0) break;
    *total += sum(buffer.data(), static_cast<int64_t>(n), done);
    done += n;
  }
  ::close(fd);
  return done;
}

class BenchFile {
public:
  BenchFile(int argc, char** argv, const char* name) {
    if (argc > 1) {
      path_ = argv[1];
    } else {
      const char* tmp = std::getenv("TMPDIR");
      path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "." + std::to_string(::getpid());
    }
    if (argc > 2) size_ = std::max<int64_t>(1, std::atoll(argv[2])) * kMiB;
    struct stat st {};
    made_ = ::stat(path_.c_str(), &st) != 0;
    if (made_ && !make()) {
      std::fprintf(stderr, "can't create %s\n", path_.c_str());
      ::unlink(path_.c_str());
      made_ = false;
      ok_ = false;
    }
  }
  ~BenchFile() {
    if (made_) ::unlink(path_.c_str());
  }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

private:
  bool make() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<uint8_t> chunk(kMiB);
    bool ok = true;
    for (int64_t at = 0; ok && at < size_; at += kMiB) {
      for (size_t i = 0; i < chunk.size(); i += 8) chunk[i] = static_cast<uint8_t>((at >> 20) + i / 8);
      ok = ::pwrite(fd, chunk.data(), chunk.size(), at) == static_cast<ssize_t>(chunk.size());
    }
    return ::close(fd) == 0 && ok;
  }

  std::string path_;
  int64_t size_ = 1024 * kMiB;
  bool made_ = false;
  bool ok_ = true;
};

}  // namespace bench
