#pragma once
// What a process writes to its terminal (standard output and standard error, whatever writes
// them: printf, std::cerr, Qt's handlers) while a capture lives, kept in a file of its own.
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace testing_support {

class TerminalCapture {
public:
  explicit TerminalCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0) return;
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    ::dup2(file, 1);
    ::dup2(file, 2);
    ::close(file);
  }
  // A capture nobody read (its test stopped early) goes to the terminal after all: it holds
  // the test's own failure messages.
  ~TerminalCapture() {
    if (savedOut_ < 0) return;
    restore();
    // Straight to the descriptor: std::cerr may be routed elsewhere by then.
    std::ifstream in(path_, std::ios::binary);
    const std::string captured((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t done = 0; done < captured.size();) {
      const ssize_t n = ::write(2, captured.data() + done, captured.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
  TerminalCapture(const TerminalCapture&) = delete;
  TerminalCapture& operator=(const TerminalCapture&) = delete;

  // Gives the terminal back and returns what was written meanwhile.
  std::string text() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

private:
  void restore() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

  std::string path_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

}  // namespace testing_support
