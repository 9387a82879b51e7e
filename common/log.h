#pragma once
// The level-gated log call of the class-based code.
//
//   NV::log::log<1>("%s: Can't read sector %llu", __func__, sector);   // fixed level
//   NV::log::log(level, "%s: done", __func__);                          // level at run time
//
// Levels run from 0 to 7: 1 errors, 2 warnings, 3 information, 6 debug, 7 parser detail.
// A message whose level is above NV::log::level (4) costs one comparison: nothing is
// packed and nothing is formatted. Otherwise its arguments are referred to in place (no
// copy, no allocation) as a PrintfArgList and handed to the process's one logger, which
// formats synchronously. Until a logger is installed with set_logger, messages go to a
// console logger on standard output as "[<level>] <text>" lines.

#include <atomic>
#include <memory>
#include <ostream>

#include "common/printf_format.h"

namespace NV::log {

// A message is passed on when its level is at most this threshold.
extern std::atomic<int> level;

class logger {
public:
  virtual ~logger() = default;
  // Formats and writes one message; called from any thread, possibly at once.
  virtual void log(int level, const char* format, const PrintfArgList& arguments) = 0;
  // Kept for loggers that take a setting; nothing calls it and both loggers of the
  // system ignore it.
  virtual void configure(int value) {}
};

// Writes "[<level>] <message>\n" to a stream. Each line is formatted apart and written
// in one piece, so messages from several threads neither interleave nor disturb each
// other's formatting state.
class console_logger : public logger {
public:
  explicit console_logger(std::ostream& out) : out_(out) {}
  void log(int level, const char* format, const PrintfArgList& arguments) override;
  void configure(int value) override {}

private:
  std::ostream& out_;
};

// Installs the process's logger, releasing the previous one. A null pointer throws
// std::runtime_error("init null logger!") and changes nothing.
void set_logger(std::shared_ptr<logger> next);

// True once a logger has been installed with set_logger.
bool has_logger();

// Hands one message to the current logger, or to the console logger when none is
// installed. The gate on NV::log::level is the caller's (the log templates below).
void dispatch(int level, const char* format, const PrintfArgList& arguments);

template <class... Args>
inline void dispatchArgs(int lvl, const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    dispatch(lvl, format, PrintfArgList{nullptr, 0});
  } else {
    const PrintfArg list[] = {makePrintfArg(args)...};
    dispatch(lvl, format, PrintfArgList{list, static_cast<int>(sizeof...(Args))});
  }
}

// A message at the fixed level L.
template <int L, class... Args>
inline void log(const char* format, const Args&... args) {
  if (level.load(std::memory_order_relaxed) < L) return;
  dispatchArgs(L, format, args...);
}

// A message at a level chosen at run time.
template <class... Args>
inline void log(int lvl, const char* format, const Args&... args) {
  if (level.load(std::memory_order_relaxed) < lvl) return;
  dispatchArgs(lvl, format, args...);
}

}  // namespace NV::log
