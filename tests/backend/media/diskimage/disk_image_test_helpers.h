#pragma once
// Helpers of the disk-image tests: fixtures unpacked into temporary folders, SHA-256 of bytes
// (through the system's sha256sum, an independent implementation), and whole-image reads.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "common/log.h"
#include "common/printf_format.h"
#include "tests/support/test_support.h"

namespace disk_image_test {

// The gzipped fixture (a path relative to the fixtures folder) unpacked to dir/name; empty
// when the fixture is missing or cannot be unpacked.
inline std::filesystem::path gunzipFixture(const std::string& fixture,
                                           const std::filesystem::path& dir,
                                           const std::string& name) {
  const std::filesystem::path root = testing_support::fixturesDir();
  if (root.empty() || !std::filesystem::exists(root / fixture)) return {};
  gzFile in = gzopen((root / fixture).c_str(), "rb");
  if (!in) return {};
  std::string bytes;
  char buffer[65536];
  int n;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  const bool ok = n == 0;
  gzclose(in);
  if (!ok) return {};
  const std::filesystem::path out = dir / name;
  testing_support::writeFile(out, bytes);
  return out;
}

// Lower-case hex SHA-256 of bytes; empty when sha256sum is not available.
inline std::string sha256(const std::string& bytes) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "data", bytes);
  std::string out;
  if (testing_support::runCommand("sha256sum '" + (dir / "data").string() + "'", &out) != 0)
    return {};
  return out.substr(0, out.find(' '));
}

// Every sector of the image through readSector, concatenated; false at the first failure.
inline bool readAllSectors(NV::DiskImage& image, std::string* out) {
  const uint32_t size = image.sectorSize();
  out->assign(static_cast<size_t>(image.sectorCount() * size), '\0');
  for (uint64_t s = 0; s < image.sectorCount(); ++s) {
    if (!image.readSector(s, out->data() + s * size, size)) return false;
  }
  return true;
}

// Collects the formatted log lines while it lives, with every level let through; the previous
// threshold comes back afterwards (the process keeps this logger, which then drops lines).
class LogCapture {
public:
  LogCapture() : sink_(std::make_shared<Sink>()), savedLevel_(NV::log::level.load()) {
    NV::log::set_logger(sink_);
    NV::log::level = 7;
  }
  ~LogCapture() {
    NV::log::level = savedLevel_;
    std::lock_guard<std::mutex> lock(sink_->mutex);
    sink_->active = false;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    return sink_->lines;
  }

private:
  struct Sink : NV::log::logger {
    void log(int level, const char* format, const PrintfArgList& arguments) override {
      std::ostringstream out;
      printfFormat(out, format, arguments);
      std::lock_guard<std::mutex> lock(mutex);
      if (active) lines.push_back(std::to_string(level) + " " + out.str());
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    bool active = true;
  };
  std::shared_ptr<Sink> sink_;
  int savedLevel_;
};

} // namespace disk_image_test
