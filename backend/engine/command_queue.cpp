/*
 * Hands packed command records from producer threads to a worker through one deque guarded by a
 * mutex. The pack functions serialize a record into a local buffer and return its bytes as a
 * vector, which push places by kind and pop later moves out. Cancelling only sets a flag on a
 * waiting entry, which pop passes on with the command.
 */
#include "backend/engine/command_queue.h"

#include <algorithm>
#include <cstdarg>
#include <memory>

#include "common/buffer.h"
#include "common/byte_stream.h"
#include "common/log_file.h"
#include "common/msgpack.h"

bool CommandQueue::push(const EngineCommand& command, CommandKind kind) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Equals end() when no reload waits, so the insert below then appends. With P1, R waiting,
    // pushing P2 gives P1, P2, R.
    auto reload = std::find_if(queue_.begin(), queue_.end(),
                               [](const Entry& e) { return e.kind == CommandKind::kReload; });
    switch (kind) {
      case CommandKind::kReload:
        // The waiting reload has not read anything yet: it sees whatever this one would.
        if (reload != queue_.end()) return false;
        queue_.push_back({command, kind});
        break;
      case CommandKind::kPerson:
        // At most one reload waits; quit, the only record behind it, comes last of all.
        queue_.insert(reload, {command, kind});
        break;
      case CommandKind::kQuit:
        queue_.push_back({command, kind});
        break;
    }
  }
  wake_.notify_one();
  return true;
}

CommandQueue::Taken CommandQueue::pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so a record pushed earlier is taken without needing
  // another notify.
  wake_.wait(lock, [this] { return !queue_.empty(); });
  Entry& front = queue_.front();
  // front refers into the deque, so its contents must be moved out before pop_front destroys the
  // entry.
  Taken taken{std::move(front.command), front.kind, front.cancelled};
  queue_.pop_front();
  return taken;
}

bool CommandQueue::cancelWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : queue_) {
    if (entry.kind != CommandKind::kPerson) continue;
    entry.cancelled = true;
    return true;
  }
  return false;
}

size_t CommandQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

namespace {

EngineCommand bytesOf(const NV::Buffer& buffer) {
  return EngineCommand(buffer.data(), buffer.data() + buffer.size());
}

}  // namespace

EngineCommand pack_command(int type, ...) {
  NV::Buffer buffer;
  {
    NV::MsgPack writer(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeAppend));
    va_list args;
    va_start(args, type);
    // args starts after type: for pack_command(7, 2, ...), type is 7 and the first variadic
    // argument is 2.
    const bool packed = writer.packV(type, args);
    va_end(args);
    if (!packed) log_error("%s: Didn't add to msgpack", "TLEngine::doAsyncCommand");
  }
  return bytesOf(buffer);
}

EngineCommand pack_command_with(const std::function<void(NV::MsgPack&)>& writer) {
  if (!writer) throw std::bad_function_call();
  NV::Buffer buffer;
  {
    NV::MsgPack pack(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeAppend));
    writer(pack);
  }
  return bytesOf(buffer);
}
