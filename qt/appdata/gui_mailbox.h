#pragma once
// How results come back from the HTTP client's worker threads to an object of the GUI
// thread: a queued call to the receiver while it lives. The receiver clears itself under the
// lock when it goes (close()), and Qt drops queued calls to an object deleted after they were
// posted, so a late reply never reaches a dead object.
#include <QMetaObject>
#include <QObject>
#include <mutex>

template <class Receiver>
class GuiMailbox {
public:
  explicit GuiMailbox(Receiver* receiver) : receiver_(receiver) {}

  // Runs call(receiver) on the receiver's thread, or nothing when it is gone.
  template <class F>
  void post(F call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!receiver_) return;
    Receiver* self = receiver_;
    QMetaObject::invokeMethod(self, [self, call = std::move(call)] { call(self); }, Qt::QueuedConnection);
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_ = nullptr;
  }

private:
  std::mutex mutex_;
  Receiver* receiver_;
};
