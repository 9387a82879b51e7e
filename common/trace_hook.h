#pragma once
// The process-wide trace hook and the terminate handler it installs.
//
// Diagnostic trace records (task queues, the extended-attribute writer, the analytics
// client, machine identity, the reference clock) would go to a binary trace logger
// installed in the hook. No part of the program installs one, so a call site that asks
// traceGlobalLogger() gets null and does nothing more: the message is neither formatted
// nor stored, and no trace output exists.
//
//   if (auto trace = traceGlobalLogger())
//     traceLog(trace, 105, 0, 3, "request failed: %d", code);
//
// What the hook does do: its first use, anywhere in the process, installs
// traceTerminateHandler as the terminate handler (std::set_terminate), remembering the
// handler that was current before.

#include <memory>
#include <string>

#if defined(__GNUC__)
#define TRACE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TRACE_PRINTF(fmt, args)
#endif

// A binary trace logger: receives records of a component, a code and a level.
class TraceLogger {
public:
  virtual ~TraceLogger() = default;
  // Whether records of this level are kept.
  virtual bool admits(int level) const = 0;
  virtual void write(int component, int code, int level, const std::string& text) = 0;
};

// The installed trace logger, read under the trace slot's spin lock: always null here.
// The first call of the process installs traceTerminateHandler (thread-safe, once).
std::shared_ptr<TraceLogger> traceGlobalLogger();

// Formats one record and hands it to the logger; nothing for a null logger or a level
// the logger does not admit.
void traceLog(const std::shared_ptr<TraceLogger>& logger, int component, int code, int level,
              const char* format, ...) TRACE_PRINTF(5, 6);

// The process's terminate handler: pauses 200 ms (so that threads still writing, such as
// the log writer, get a moment to finish), then calls the handler that was current
// before it was installed, or aborts the process when there was none.
[[noreturn]] void traceTerminateHandler();
