#pragma once
// The engine's command records and their queue.
//
// A long engine operation is packed into an NV::MsgPack record whose first item is an Int32
// message number and put in the queue; the engine's one worker thread takes the records one
// at a time. Producers (the front end's thread, the reload timer) never wait for a running
// command: the queue's lock is held only to put or take one record.
//
// The commands a person asked for run in the order they were posted. A media reload is
// bookkeeping that a burst of device events can ask for many times over: a reload already
// waiting serves for every later request, and the person's commands go before the reload
// that waits, so a scan or the loading of its results never waits behind reloads. The quit
// record goes behind everything.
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

// How a record joins the queue.
enum class CommandKind {
  kPerson,  // behind the other commands of its kind, before the waiting reload
  kReload,  // at the back, unless a reload already waits
  kQuit,    // at the back
};

class CommandQueue {
public:
  struct Taken {
    EngineCommand command;
    CommandKind kind = CommandKind::kPerson;
    // A cancel was asked for the command while it waited (cancelWaiting).
    bool cancelled = false;
  };

  // Puts a copy in the queue as its kind says and wakes the worker. False when a reload
  // joined the one already waiting.
  bool push(const EngineCommand& command, CommandKind kind = CommandKind::kPerson);
  // Waits until a record is there and takes the front one.
  Taken pop();
  // Marks the first waiting command of a person as cancelled, so that the worker starts it
  // with the cancel request set: the cancel of a command that still waits behind a reload
  // is not lost when that reload ends. False when none waits.
  bool cancelWaiting();
  size_t size() const;

private:
  struct Entry {
    EngineCommand command;
    CommandKind kind;
    bool cancelled = false;
  };
  std::deque<Entry> queue_;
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
