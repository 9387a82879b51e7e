#include "backend/engine/engine_logger.h"

#include <sstream>
#include <stdexcept>

#include "common/log_file.h"

namespace tl {

int logFileLevel(int level) {
  // Levels 5 to 7 land on the log file's verbose, debug and trace levels.
  static constexpr int kFileLevels[] = {0, 1, 2, 3, 4, 10, 15, 16};
  if (level < 0 || level > 7) throw std::runtime_error("invalid log level");
  return kFileLevels[level];
}

logger::logger() : writer_(&log_string) {}

logger::logger(Writer writer) : writer_(writer ? writer : &log_string) {}

void logger::log(int level, const char* format, const PrintfArgList& arguments) {
  const int fileLevel = logFileLevel(level);
  std::ostringstream text;
  printfFormat(text, format, arguments);
  writer_(fileLevel, text.str());
}

}  // namespace tl
