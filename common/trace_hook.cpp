#include "common/trace_hook.h"

#include "common/task_queue.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <time.h>
#include <vector>

namespace {

// The slot that would hold an installed trace logger. Nothing installs one.
struct TraceSlot {
  NV::SpinLock lock;
  std::shared_ptr<TraceLogger> logger;
};

// The terminate handler that was current when traceTerminateHandler was installed. An
// atomic plain pointer, so that the handler reads it without locks or allocation.
std::atomic<std::terminate_handler> previousTerminateHandler{nullptr};

TraceSlot& traceGlobalSlot() {
  // Created once on first use and kept until exit: a terminate may come from any thread
  // at any time, also while static objects are being destroyed.
  static TraceSlot* const slot = [] {
    auto* created = new TraceSlot();
    std::terminate_handler previous = std::set_terminate(traceTerminateHandler);
    // Code that installed this very handler by hand must not make it call itself.
    if (previous == traceTerminateHandler)
      previous = nullptr;
    previousTerminateHandler.store(previous);
    return created;
  }();
  return *slot;
}

} // namespace

std::shared_ptr<TraceLogger> traceGlobalLogger() {
  TraceSlot& slot = traceGlobalSlot();
  NV::SpinLockGuard guard(slot.lock);
  return slot.logger;
}

void traceLog(const std::shared_ptr<TraceLogger>& logger, int component, int code, int level,
              const char* format, ...) {
  if (!logger || !format || !logger->admits(level))
    return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (needed > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<std::size_t>(needed));
  }
  va_end(again);
  logger->write(component, code, level, text);
}

void traceTerminateHandler() {
  // Only calls that are safe in any context: this may run on a thread that was
  // interrupted anywhere. nanosleep reports no exception; an interrupted sleep goes on
  // with the time that is left.
  struct timespec left = {0, 200 * 1000 * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  std::terminate_handler previous = previousTerminateHandler.load();
  if (previous)
    previous();
  std::abort();
}
