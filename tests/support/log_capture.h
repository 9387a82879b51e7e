#pragma once
// Capturing what the code under test logs, through either of the two logging paths: the C
// log calls that write the engine's log file, and the process's NV::log logger.
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/log_file.h"
#include "common/printf_format.h"
#include "tests/support/test_support.h"

namespace testing_support {

// The lines the C log calls wrote between construction and text().
class LogFileCapture {
public:
  LogFileCapture() : path_((dir_ / "ScanEngineLog.txt").string()) { log_open(path_.c_str()); }
  ~LogFileCapture() { log_close(); }
  LogFileCapture(const LogFileCapture&) = delete;
  LogFileCapture& operator=(const LogFileCapture&) = delete;
  std::string text() {
    log_close();
    return readFile(path_);
  }

private:
  TempDir dir_;
  std::string path_;
};

// Runs body with the C log open on a temporary file and returns what it wrote.
template <typename Body>
std::string logOf(Body body) {
  LogFileCapture capture;
  body();
  return capture.text();
}

// Collects the formatted NV::log lines while it lives, with every level let through; the
// previous threshold comes back afterwards (the process keeps this logger, which then drops
// lines).
class LoggerCapture {
public:
  LoggerCapture() : sink_(std::make_shared<Sink>()), savedLevel_(NV::log::level.load()) {
    NV::log::set_logger(sink_);
    NV::log::level = 7;
  }
  ~LoggerCapture() {
    NV::log::level = savedLevel_;
    std::lock_guard<std::mutex> lock(sink_->mutex);
    sink_->active = false;
  }
  LoggerCapture(const LoggerCapture&) = delete;
  LoggerCapture& operator=(const LoggerCapture&) = delete;

  // Every line as "<level> <text>".
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    std::vector<std::string> out;
    for (const auto& [level, text] : sink_->lines) out.push_back(std::to_string(level) + " " + text);
    return out;
  }
  // The text of the lines at one level.
  std::vector<std::string> lines(int level) const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    std::vector<std::string> out;
    for (const auto& [l, text] : sink_->lines)
      if (l == level) out.push_back(text);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    sink_->lines.clear();
  }

private:
  struct Sink : NV::log::logger {
    void log(int level, const char* format, const PrintfArgList& arguments) override {
      std::ostringstream out;
      printfFormat(out, format, arguments);
      std::lock_guard<std::mutex> lock(mutex);
      if (active) lines.emplace_back(level, out.str());
    }
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    bool active = true;
  };
  std::shared_ptr<Sink> sink_;
  int savedLevel_;
};

} // namespace testing_support
