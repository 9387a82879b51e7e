#include "common/task_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using NV::async::manager;
using NV::async::queue;

// Generous bound for conditions that real threads reach quickly; it only turns a hang
// into a failure.
constexpr auto kPatience = std::chrono::seconds(60);

// A one-way gate that tasks block on until the test opens it.
class Gate {
public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

// Opens a gate when a test leaves early, so that blocked tasks can finish and the queues
// holding them can be released.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

// Counts the tasks running at once and the most seen so far.
class Occupancy {
public:
  void enter(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++now_;
    peak_ = std::max(peak_, now_);
    started_.insert(id);
    cond_.notify_all();
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --now_;
    ++finished_;
    cond_.notify_all();
  }
  bool waitUntilRunning(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kPatience, [&] { return now_ >= count; });
  }
  int now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  int peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  int finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  std::set<int> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int now_ = 0;
  int peak_ = 0;
  int finished_ = 0;
  std::set<int> started_;
};

// The registered labels that start with prefix, in dispatch order.
std::vector<std::string> registered(const std::string& prefix) {
  std::vector<std::string> mine;
  for (const std::string& label : manager::instance().snapshot().queues)
    if (label.rfind(prefix, 0) == 0)
      mine.push_back(label);
  return mine;
}

// Lets idle workers beyond the hardware figure retire (one per dispatch cycle), so that
// a test starts from a pool no larger than the hardware figure.
void settlePool() {
  queue probe("test.settle", true, 0);
  for (int i = 0; i < 1000 && manager::instance().snapshot().workers > NV::async::hardwareFigure();
       ++i)
    probe.wait();
  probe.destroy();
  ASSERT_LE(manager::instance().snapshot().workers, NV::async::hardwareFigure());
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(SpinLock, ExcludesOtherThreads) {
  NV::SpinLock lock;
  long counter = 0;  // deliberately not atomic: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        NV::SpinLockGuard guard(lock);
        ++counter;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(counter, 4 * 20000);
}

TEST(SpinLock, GuardReleasesOnlyWhatItHolds) {
  NV::SpinLock lock;
  {
    NV::SpinLockGuard holder(lock);
    NV::SpinLockGuard tryer(lock, std::try_to_lock);
    EXPECT_TRUE(holder.owns());
    EXPECT_FALSE(tryer.owns());
  }  // the try guard must not release the holder's lock on its way out
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();

  NV::SpinLockGuard early(lock);
  early.unlock();
  EXPECT_FALSE(early.owns());
  EXPECT_TRUE(lock.try_lock());  // released early, and not again at scope end
  lock.unlock();
}

TEST(AsyncEvent, WaitTakesTheSignal) {
  NV::async::event preset(1);
  preset.wait();  // signalled at creation: returns at once

  NV::async::event e;
  e.set();
  e.set();  // no count beyond one
  e.wait();
  // The signal was taken: the next wait sleeps until another set, from another thread.
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    e.wait();
    passed = true;
  });
  e.set();
  waiter.join();
  EXPECT_TRUE(passed.load());

  e.set();
  e.clear();
  std::thread late([&] {
    e.wait();
    passed = false;
  });
  e.set();
  late.join();
  EXPECT_FALSE(passed.load());
}

TEST(AsyncPool, HardwareFigureIsAtLeastTwo) {
  const struct {
    unsigned threads;
    unsigned figure;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {64, 64}};
  for (const auto& c : cases)
    EXPECT_EQ(NV::async::hardwareFigureFor(c.threads), c.figure) << c.threads;
  EXPECT_EQ(NV::async::hardwareFigure(),
            NV::async::hardwareFigureFor(std::thread::hardware_concurrency()));
}

TEST(AsyncQueue, SerialOrderHoldsUnderConcurrentProducers) {
  constexpr int kQueues = 3, kProducers = 4, kPerProducer = 400;
  struct Track {
    std::mutex mutex;
    std::vector<int> added, ran;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
  };
  std::vector<std::unique_ptr<Track>> tracks;
  std::vector<std::unique_ptr<queue>> queues;
  for (int q = 0; q < kQueues; ++q) {
    tracks.push_back(std::make_unique<Track>());
    queues.push_back(std::make_unique<queue>("test.serial." + std::to_string(q), true, 0));
  }

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i)
        for (int q = 0; q < kQueues; ++q) {
          Track& track = *tracks[q];
          const int id = p * kPerProducer + i;
          // Recording and adding under one lock fixes the order the queue must keep.
          std::lock_guard<std::mutex> lock(track.mutex);
          track.added.push_back(id);
          queues[q]->addWork([&track, id] {
            if (track.inside.fetch_add(1) != 0)
              ++track.overlaps;
            {
              std::lock_guard<std::mutex> inner(track.mutex);
              track.ran.push_back(id);
            }
            track.inside.fetch_sub(1);
          });
        }
    });
  for (auto& t : producers)
    t.join();
  for (int q = 0; q < kQueues; ++q) {
    queues[q]->wait();
    Track& track = *tracks[q];
    EXPECT_EQ(track.overlaps.load(), 0) << q;
    std::lock_guard<std::mutex> lock(track.mutex);
    ASSERT_EQ(track.ran.size(), static_cast<std::size_t>(kProducers * kPerProducer)) << q;
    EXPECT_EQ(track.ran, track.added) << q;
  }
}

TEST(AsyncQueue, ThrowingTaskDoesNotStopItsQueue) {
  for (const bool serial : {true, false}) {
    queue q("test.throwing", serial, 0);
    std::atomic<int> after{0};
    testing::internal::CaptureStdout();
    q.addWork([] { throw std::runtime_error("disk on fire"); });
    q.addWork([] { throw 42; });
    q.addWork([&] { ++after; });
    q.wait();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(after.load(), 1) << serial;
    EXPECT_NE(out.find("Exception @ 294: disk on fire\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Unknown exception @ 294\n"), std::string::npos) << out;
  }
}

TEST(AsyncQueue, WaitOnQueueWithoutWorkReturns) {
  queue q("test.empty", false, 3);
  q.wait();
  q.wait();  // the signal of the first wait was taken; a second wait needs a new cycle
  EXPECT_EQ(registered("test.empty"), std::vector<std::string>{"test.empty"});
}

TEST(AsyncQueue, ReleasingWaitsForPendingWorkThenLeavesTheList) {
  // Released through destroy() and through the handle's destructor alike.
  for (const bool explicitDestroy : {true, false}) {
    const std::string label = explicitDestroy ? "test.release.destroy" : "test.release.dtor";
    constexpr int kTasks = 50;
    Gate gate;
    std::atomic<int> done{0};
    std::thread opener;
    {
      queue q(label, true, 0);
      q.addWork([&] {
        gate.pass();
        ++done;
      });
      for (int i = 1; i < kTasks; ++i)
        q.addWork([&] { ++done; });
      opener = std::thread([&] { gate.open(); });
      if (explicitDestroy) {
        q.destroy();
        EXPECT_EQ(done.load(), kTasks) << label;
        q.destroy();  // a second release does nothing
      }
    }
    EXPECT_EQ(done.load(), kTasks) << label;
    opener.join();
    EXPECT_TRUE(registered(label).empty()) << label;
  }
}

TEST(AsyncQueue, RejectedWork) {
  const struct {
    const char* name;
    std::function<void(queue&)> act;
    const char* error;
  } cases[] = {
      {"task without callable", [](queue& q) { q.addWork(NV::async::task()); }, "invalid task!"},
      {"after release",
       [](queue& q) {
         q.destroy();
         q.addWork([] {});
       },
       "zombie queue!"},
      {"moved-from handle",
       [](queue& q) {
         queue other(std::move(q));
         q.addWork([] {});
       },
       "zombie queue!"},
  };
  for (const auto& c : cases) {
    queue q("test.rejected", true, 0);
    EXPECT_EQ(errorOf([&] { c.act(q); }), c.error) << c.name;
  }

  // A rejected task leaves the queue working.
  queue q("test.rejected", true, 0);
  std::atomic<int> ran{0};
  EXPECT_THROW(q.addWork(nullptr), std::runtime_error);
  q.addWork([&] { ++ran; });
  q.wait();
  EXPECT_EQ(ran.load(), 1);
}

TEST(AsyncQueue, CopiesAreHandlesOnOneQueue) {
  auto first = std::make_unique<queue>("test.copies", true, 0);
  queue second(*first);
  first->destroy();  // not the last handle: the queue stays usable
  std::atomic<int> ran{0};
  second.addWork([&] { ++ran; });
  second.wait();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(registered("test.copies").size(), 1u);
  second.destroy();
  EXPECT_TRUE(registered("test.copies").empty());
}

TEST(AsyncQueue, QueuesAreVisitedByPriority) {
  // Priorities far above anything else in this program, so the new queues sort before
  // any queue another test left behind.
  std::vector<std::unique_ptr<queue>> queues;
  const struct {
    const char* label;
    int priority;
    std::vector<std::string> after;
  } steps[] = {
      {"test.prio.a5", 1005, {"test.prio.a5"}},
      {"test.prio.b10", 1010, {"test.prio.b10", "test.prio.a5"}},
      // Same priority: right after the first queue of that priority.
      {"test.prio.c5", 1005, {"test.prio.b10", "test.prio.a5", "test.prio.c5"}},
      {"test.prio.d5", 1005, {"test.prio.b10", "test.prio.a5", "test.prio.d5", "test.prio.c5"}},
      // A new priority not above the first queue's goes to the end.
      {"test.prio.e7",
       1007,
       {"test.prio.b10", "test.prio.a5", "test.prio.d5", "test.prio.c5", "test.prio.e7"}},
  };
  for (const auto& s : steps) {
    queues.push_back(std::make_unique<queue>(s.label, false, s.priority));
    EXPECT_EQ(registered("test.prio."), s.after) << s.label;
  }
}

TEST(AsyncQueue, TaskRunsOnALabelledWorkerThatKnowsItsQueue) {
  EXPECT_EQ(NV::async::worker::current(), nullptr);
  queue q("test.whoami", true, 0);
  std::string workerLabel, queueLabel;
  q.addWork([&] {
    const NV::async::worker* self = NV::async::worker::current();
    if (self) {
      workerLabel = self->label();
      queueLabel = self->currentQueue() ? self->currentQueue()->label : "(none)";
    }
  });
  q.wait();
  EXPECT_EQ(workerLabel, "NV::async::worker");
  EXPECT_EQ(queueLabel, "test.whoami");
}

TEST(AsyncQueue, ReleasingFromInsideItsOwnTask) {
  // Another handle released by a task of the same queue: no self-deadlock, and the queue
  // goes on.
  {
    queue q("test.inside.copy", true, 0);
    auto inner = std::make_shared<queue>(q);
    std::atomic<int> after{0};
    q.addWork([inner] { inner->destroy(); });
    q.addWork([&] { ++after; });
    q.wait();
    EXPECT_EQ(after.load(), 1);
  }

  // The last handle released by one of its tasks: work already queued behind it still runs.
  Gate added, finished;
  std::atomic<int> after{0};
  {
    auto only = std::make_shared<queue>("test.inside.last", true, 0);
    only->addWork([only, &added] {
      added.pass();
      only->destroy();
    });
    only->addWork([&] {
      ++after;
      finished.open();
    });
  }
  added.open();
  finished.pass();
  EXPECT_EQ(after.load(), 1);
}

TEST(AsyncPool, BackgroundQueueGrowsPoolOnlyToHardwareFigure) {
  settlePool();
  const int figure = static_cast<int>(NV::async::hardwareFigure());
  const int kTasks = figure + 3;
  Gate gate;
  Occupancy occupancy;
  queue background("test.background", false, NV::async::kBackgroundPriority);
  queue normal("test.background.normal", false, 0);
  OpenOnExit release{gate};
  for (int i = 0; i < kTasks; ++i)
    background.addWork([&, i] {
      occupancy.enter(i);
      gate.pass();
      occupancy.leave();
    });
  ASSERT_TRUE(occupancy.waitUntilRunning(figure));
  // Everything posted to the manager before this has run, including further cycles that
  // found no worker for the rest.
  manager::instance().snapshot();
  const manager::stats full = manager::instance().snapshot();
  EXPECT_EQ(occupancy.now(), figure);
  EXPECT_EQ(full.workers, static_cast<std::size_t>(figure));
  // The ones still waiting are the last ones added.
  std::set<int> first;
  for (int i = 0; i < figure; ++i)
    first.insert(i);
  EXPECT_EQ(occupancy.started(), first);

  // A queue of normal priority may still grow the pool.
  normal.addWork([&] {
    occupancy.enter(-1);
    gate.pass();
    occupancy.leave();
  });
  ASSERT_TRUE(occupancy.waitUntilRunning(figure + 1));
  EXPECT_EQ(manager::instance().snapshot().workers, static_cast<std::size_t>(figure + 1));

  gate.open();
  background.wait();
  normal.wait();
  EXPECT_EQ(occupancy.finished(), kTasks + 1);
  EXPECT_EQ(occupancy.peak(), figure + 1);
}

TEST(AsyncPool, FullPoolKeepsEveryTaskUntilAWorkerIsFree) {
  constexpr int kLimit = static_cast<int>(NV::async::kThreadLimit);
  constexpr int kTasks = kLimit + 8;
  Gate gate;
  Occupancy occupancy;
  testing::internal::CaptureStdout();
  queue wide("test.full.wide", false, 0);
  OpenOnExit release{gate};
  for (int i = 0; i < kTasks; ++i)
    wide.addWork([&, i] {
      occupancy.enter(i);
      gate.pass();
      occupancy.leave();
    });
  const bool saturated = occupancy.waitUntilRunning(kLimit);

  // A serial queue visited first while no worker can be had: its task must wait at the
  // head of the queue, neither lost nor leaving the queue blocked.
  auto first = std::make_unique<queue>("test.full.serial", true, 5000);
  std::mutex orderMutex;
  std::vector<int> order;
  std::promise<void> serialDone;
  for (int i = 0; i < 3; ++i)
    first->addWork([&, i] {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(i);
      if (i == 2)
        serialDone.set_value();
    });

  // Several failed attempts in a row to get a worker; the process carries on regardless.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  manager::stats full = manager::instance().snapshot();
  while (saturated && full.creationFailures < 5 && std::chrono::steady_clock::now() < deadline)
    full = manager::instance().snapshot();
  const int runningWhenFull = occupancy.now();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(saturated);
  EXPECT_GE(full.creationFailures, 5);
  EXPECT_EQ(full.workers, NV::async::kThreadLimit);
  EXPECT_EQ(runningWhenFull, kLimit);
  EXPECT_NE(out.find("Exception @ 813: NV::async has hit its thread limit"), std::string::npos)
      << out;

  gate.open();
  if (serialDone.get_future().wait_for(kPatience) != std::future_status::ready) {
    (void)first.release();  // a stuck queue would never let its handle go
    FAIL() << "serial queue stalled";
  }
  wide.wait();
  first->wait();
  EXPECT_EQ(occupancy.finished(), kTasks);
  EXPECT_EQ(occupancy.peak(), kLimit);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_LE(manager::instance().snapshot().workers, NV::async::kThreadLimit);
}

} // namespace
