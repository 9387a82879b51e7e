#include "backend/engine/command_queue.h"

#include <cstdarg>
#include <memory>

#include "common/buffer.h"
#include "common/byte_stream.h"
#include "common/log_file.h"
#include "common/msgpack.h"

void CommandQueue::push(const EngineCommand& command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(command);
  }
  wake_.notify_one();
}

EngineCommand CommandQueue::pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return !queue_.empty(); });
  EngineCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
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
