#include "common/log.h"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace NV::log {

std::atomic<int> level{4};

namespace {

// Empty until the engine installs its logger; swapped atomically so that log calls on
// other threads always see either the old logger or the new one, each kept alive by the
// reference they took.
std::atomic<std::shared_ptr<logger>> currentLogger;

// Built on first use rather than as a namespace-scope object, so that log calls made while
// other units are still being initialised find it.
const std::shared_ptr<logger>& defaultLogger() {
  static const std::shared_ptr<logger> console = std::make_shared<console_logger>(std::cout);
  return console;
}

}  // namespace

void console_logger::log(int level, const char* format, const PrintfArgList& arguments) {
  std::ostringstream line;
  line.imbue(out_.getloc());
  line << '[' << level << "] ";
  printfFormat(line, format, arguments);
  line << '\n';
  const std::string text = line.str();
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
}

void set_logger(std::shared_ptr<logger> next) {
  if (!next) throw std::runtime_error("init null logger!");
  // The previous logger is released here, once no log call holds it any more.
  currentLogger.store(std::move(next));
}

bool has_logger() { return currentLogger.load() != nullptr; }

void dispatch(int level, const char* format, const PrintfArgList& arguments) {
  std::shared_ptr<logger> target = currentLogger.load();
  if (target)
    target->log(level, format, arguments);
  else
    defaultLogger()->log(level, format, arguments);
}

}  // namespace NV::log
