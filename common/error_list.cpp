#include "common/error_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_file.h"

namespace {

struct ErrorRun {
  int32_t code;
  int32_t count;
};

// Scans record from the worker while quick calls and readers record from other threads; one
// mutex guards every access.
std::mutex& listMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<ErrorRun>& runs() {
  static std::vector<ErrorRun> list;
  return list;
}

struct Losses {
  std::vector<std::string> lines;
  int64_t total = 0;
};

Losses& losses() {
  static Losses list;
  return list;
}

SystemErrorMark& lastSystemError() {
  static SystemErrorMark mark;
  return mark;
}

FailureNoteMark& lastFailureNote() {
  static FailureNoteMark mark;
  return mark;
}

} // namespace

void error_list_record(int code) {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    auto& list = runs();
    if (!list.empty() && list.back().code == code) {
      if (list.back().count < INT32_MAX) ++list.back().count;
    } else if (list.size() < static_cast<size_t>(kErrorListCapacity)) {
      if (list.capacity() < static_cast<size_t>(kErrorListCapacity)) list.reserve(kErrorListCapacity);
      list.push_back(ErrorRun{code, 1});
    }
  } catch (...) {
    log_error("exception in error_list_record");
  }
}

int add_error(int code) {
  const int saved = errno;
  log_error("add_error: %d", code);
  error_list_record(code);
  errno = saved;
  return -1;
}

int add_error_errno(int code) {
  const int saved = errno;
  log_error("add_error_errno: %d %d", code, saved);
  error_list_note_system_error(saved);
  error_list_record(static_cast<int>(static_cast<int64_t>(code) + static_cast<int64_t>(saved) * 1000));
  errno = saved;
  return -1;
}

void clear_errors() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    runs().clear();
    losses().lines.clear();
    losses().total = 0;
  } catch (...) {
    log_error("exception in clear_errors");
  }
}

int n_errors() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    return static_cast<int>(runs().size());
  } catch (...) {
    log_error("exception in n_errors");
    return 0;
  }
}

int64_t error_list_total() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    int64_t total = 0;
    for (const ErrorRun& run : runs()) total += run.count;
    return total;
  } catch (...) {
    log_error("exception in error_list_total");
    return 0;
  }
}

char* error_list_string() {
  try {
    std::vector<ErrorRun> copy;
    {
      std::lock_guard<std::mutex> lock(listMutex());
      copy = runs();
    }
    std::string text = "[";
    for (size_t i = 0; i < copy.size(); ++i) {
      if (i) text += ' ';
      if (copy[i].count < 2) {
        text += std::to_string(copy[i].code);
      } else {
        text += std::to_string(copy[i].count);
        text += '*';
        text += std::to_string(copy[i].code);
      }
    }
    text += ']';
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
  } catch (...) {
    log_error("exception in error_list_string");
    return nullptr;
  }
}

SystemErrorMark error_list_last_system_error() {
  std::lock_guard<std::mutex> lock(listMutex());
  return lastSystemError();
}

void error_list_note_system_error(int error) {
  std::lock_guard<std::mutex> lock(listMutex());
  lastSystemError().error = error;
  ++lastSystemError().serial;
}

FailureNoteMark error_list_last_failure_note() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    return lastFailureNote();
  } catch (...) {
    return {};
  }
}

void error_list_note_failure(const std::string& text) {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    lastFailureNote().text = text;
    ++lastFailureNote().serial;
  } catch (...) {
    log_error("exception in error_list_note_failure");
  }
}

void error_list_note_loss(const std::string& text) {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    Losses& list = losses();
    ++list.total;
    if (list.lines.size() < static_cast<size_t>(kLossListCapacity)) list.lines.push_back(text);
  } catch (...) {
    log_error("exception in error_list_note_loss");
  }
}

std::vector<std::string> error_list_losses() {
  try {
    std::lock_guard<std::mutex> lock(listMutex());
    return losses().lines;
  } catch (...) {
    log_error("exception in error_list_losses");
    return {};
  }
}

int64_t error_list_loss_total() {
  std::lock_guard<std::mutex> lock(listMutex());
  return losses().total;
}
