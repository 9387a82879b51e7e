#pragma once
// The engine's command records and their queue.
//
// A long engine operation is packed into an NV::MsgPack record whose first item is an Int32
// message number and appended to a first-in first-out queue; the engine's one worker thread
// takes the records in order. Producers (the front end's thread, the reload timer) never
// wait for a running command: the queue's lock is held only to append or take one record.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace NV {
class MsgPack;
}

// Message numbers.
enum EngineMessage : int32_t {
  kMsgQuit = 0,
  kMsgReloadMedia = 1,
  kMsgScan = 2,
  kMsgLoadTreeInfo = 3,
  kMsgRecoverMarked = 4,
  kMsgRecoverNode = 5,
  kMsgPreview = 6,
  kMsgClone = 7,
  kMsgCloneToFile = 8,
  kMsgFormat = 10,
  kMsgTest = 11,
  kMsgSearchByName = 12,
  kMsgAutodetectRaidConfig = 13,
};

using EngineCommand = std::vector<uint8_t>;

class CommandQueue {
public:
  // Appends a copy at the back and wakes the worker.
  void push(const EngineCommand& command);
  // Waits until a record is there and takes the front one.
  EngineCommand pop();
  size_t size() const;

private:
  std::deque<EngineCommand> queue_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
};

// Packs (type, value) pairs, the first being (Int32, message number), into a record:
// pack_command(7, 2, 7, mediaId, 7, type, 0). A packing failure logs "%s: Didn't add to
// msgpack" and the record holds what was packed.
EngineCommand pack_command(int type, ...);
// A record written by a packing function (which writes the message number itself).
// An empty function throws std::bad_function_call.
EngineCommand pack_command_with(const std::function<void(NV::MsgPack&)>& writer);
