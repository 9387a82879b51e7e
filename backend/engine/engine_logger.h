#pragma once
// The engine's logger: the class-based log calls (common/log.h) end up in the engine's log
// file (common/log_file.h). Its levels 0 to 7 map onto the log file's levels 0, 1, 2, 3,
// 4, 10, 15 and 16, so that 0 to 4 keep their tags "[C]" to "[U]" and 5 to 7 become
// "[V]", "[D]" and "[T]". The engine installs one with NV::log::set_logger while it sets
// up its workspace.

#include <string>

#include "common/log.h"

namespace tl {

// The log file's level for a log-call level; any level outside 0 to 7 throws
// std::runtime_error("invalid log level").
int logFileLevel(int level);

class logger : public NV::log::logger {
public:
  // Where a finished message goes: the log file's level and the text.
  using Writer = void (*)(int fileLevel, const std::string& text);

  // Writes through log_string, the process's log file.
  logger();
  // Writes through another writer (a test's capture); null means log_string.
  explicit logger(Writer writer);

  // Maps the level (throwing for an invalid one), formats the message and hands the text
  // to the writer. Safe from several threads at once: nothing here is shared.
  void log(int level, const char* format, const PrintfArgList& arguments) override;
  void configure(int value) override {}

private:
  Writer writer_;
};

}  // namespace tl
