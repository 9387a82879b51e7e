#pragma once
// Hands a result from a worker thread (the HTTP client's handlers run there) to a QObject
// on its own thread, and drops it once the object is gone. The object owns the relay
// through a shared pointer, the worker's handler keeps a copy; the object's destructor
// calls detach first, so no call can reach a destroyed object.
#include <QMetaObject>
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

class ThreadRelay {
public:
  explicit ThreadRelay(QObject* target) : target_(target) {}
  void detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = nullptr;
  }
  // Thread-safe: queues the call on the target's thread.
  void post(std::function<void()> call) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued while the lock keeps the target alive; a queued call to an object deleted
    // before delivery is discarded by Qt with the object's other events.
    if (target_) QMetaObject::invokeMethod(target_, std::move(call), Qt::QueuedConnection);
  }

private:
  std::mutex mutex_;
  QObject* target_;
};
