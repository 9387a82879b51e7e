#pragma once
// What a test program writes to std::cerr, kept for the test to read while it still goes to
// the terminal.
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace testing_support {

// Collects what is written to std::cerr, where the application traces its child programs'
// output lines; writes may come from any thread.
class CerrCapture : public std::streambuf {
public:
  CerrCapture() : previous_(std::cerr.rdbuf(this)) {}
  ~CerrCapture() override { std::cerr.rdbuf(previous_); }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    const char ch = char(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, size_t(n));
    previous_->sputn(s, n);
    return n;
  }

private:
  std::streambuf* previous_;
  std::mutex mutex_;
  std::string text_;
};

}  // namespace testing_support
