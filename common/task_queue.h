#pragma once
// NV::async: labelled task queues served by one process-wide manager thread and a bounded
// pool of worker threads.
//
// A client creates a queue (label, serial flag, priority), adds tasks from any thread,
// waits until the queue has drained when the results must be visible, and finally
// releases its handle with destroy() (the handle's destructor does it too). Whenever
// work arrives, the manager thread runs a dispatch cycle: it visits the queues in
// priority order, takes the oldest pending task of each and hands it to an idle worker,
// creating workers on demand. A serial queue runs one task at a time, in the order the
// tasks were added (not always on the same worker).
//
// The workload is mostly background writing: the log file library owns one serial queue
// "com.norvalesys.log" of priority -254 per log. Queues at or below that priority never
// grow the pool beyond the hardware figure (the larger of 2 and the hardware thread
// count), so logging never floods the machine with threads; no queue grows it beyond
// kThreadLimit. When the pool is at its limit, tasks simply wait for a worker.
//
// Exceptions thrown by a task are reported on standard output ("Exception @ 294: ...")
// and never stop its queue.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// True on machines with fewer than 2 hardware threads, where a spinning thread should
// give up its time slice instead of pausing the processor. Decided once per process.
bool spinShouldYield();

namespace NV {

// One-byte spin lock (0 free, 1 held) for very short critical sections. Satisfies the
// standard Lockable requirements.
class SpinLock {
public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;

private:
  std::atomic<std::uint8_t> state_{0};
};

// Takes a spin lock on construction and releases it on destruction, but only while it
// holds it: the try_to_lock form may not have got it, and unlock() releases early.
class SpinLockGuard {
public:
  explicit SpinLockGuard(SpinLock& lock) noexcept : lock_(lock), owns_(true) { lock_.lock(); }
  SpinLockGuard(SpinLock& lock, std::try_to_lock_t) noexcept
      : lock_(lock), owns_(lock.try_lock()) {}
  ~SpinLockGuard() {
    if (owns_)
      lock_.unlock();
  }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

  bool owns() const noexcept { return owns_; }
  void unlock() noexcept {
    if (owns_) {
      owns_ = false;
      lock_.unlock();
    }
  }

private:
  SpinLock& lock_;
  bool owns_;
};

namespace async {

// A task: a callable without arguments or result. It is valid when it holds a callable.
// No client reads a task's result, so there is no completion state to keep.
using task = std::function<void()>;

// The most worker threads the pool ever holds.
constexpr std::size_t kThreadLimit = 128;
// Queues of this priority or lower may not grow the pool beyond the hardware figure.
constexpr int kBackgroundPriority = -254;

// The larger of 2 and a hardware thread count (0 when unknown).
constexpr unsigned hardwareFigureFor(unsigned hardwareThreads) {
  return hardwareThreads < 2 ? 2u : hardwareThreads;
}
// hardwareFigureFor() of this machine's hardware thread count, read once.
unsigned hardwareFigure();

// Auto-resetting signal. set() makes the count 1 and wakes every waiter; wait() takes the
// count (leaving 0) and, when it was not set, sleeps until it is. After such a wake the
// count stays 1, so the next wait returns at once: callers re-check their own condition.
class event {
public:
  explicit event(int signalled = 0) : signalled_(signalled) {}
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  void set();
  void wait();
  // Back to unsignalled (count 0).
  void clear();

private:
  int signalled_;
  std::mutex mutex_;
  std::condition_variable cond_;
};

// Shared state of one queue: owned by its handles and by the manager's list.
struct qshuttle {
  SpinLock lock;              // guards pending and retired
  std::deque<task> pending;   // oldest first; a serial queue keeps an empty placeholder
                              // at the head while its task runs
  event idle{1};              // set by the manager when nothing is pending or running
  std::atomic<int> handles{0};
  std::atomic<int> running{0};  // dispatched and not yet completed
  bool retired = false;         // the last handle was released
  bool serial = false;          // fixed at creation
  int priority = 0;             // fixed at creation
  std::string label;            // fixed at creation
};

// A handle on a queue. Copies are further handles on the same queue; a moved-from handle
// holds nothing. addWork and wait may be called from any thread on one handle, but not
// at the same time as that handle's destroy, assignment or destructor.
class queue {
public:
  // Creates the queue and registers it with the manager (creating the manager first).
  queue(const std::string& label, bool serial, int priority);
  queue(const queue& other);
  queue(queue&& other) noexcept;
  queue& operator=(const queue& other);
  queue& operator=(queue&& other);
  // Releases the handle like destroy() when that was not called.
  ~queue();

  // Appends a task. Throws std::runtime_error "invalid task!" for a task without callable
  // and "zombie queue!" when the queue is retired or this handle was released.
  void addWork(task work);
  // Returns when the queue has nothing pending and nothing running (after at least one
  // dispatch cycle). Must not be called from a task of this same queue.
  void wait();
  // Releases the handle. Releasing the last one retires the queue. Waits for the queue
  // to drain first, except from a task of this very queue, where it waits only until
  // that task is the queue's last one running. A second call does nothing.
  void destroy();

  // True while the handle holds a queue (not released, not moved from).
  bool valid() const noexcept { return shuttle_ != nullptr; }
  const std::string& label() const;

private:
  std::shared_ptr<qshuttle> shuttle_;
};

class manager;

// A thread with a task list of its own: the workers and the manager's thread.
class worker {
public:
  // Starts the thread; label is kept by the object, not given to the operating system.
  explicit worker(std::string label);
  // Stops the thread (see stop()).
  ~worker();
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  // Appends a task to the thread's list and wakes it.
  void post(task work);
  // Asks the thread to end after its current list, wakes it and joins it. Throws
  // std::system_error (resource deadlock) when called from the thread itself.
  void stop();
  // No task listed and none running.
  bool idle();

  const std::string& label() const noexcept { return label_; }
  // The worker object of the calling thread; null on threads not started here.
  static worker* current() noexcept;
  // The queue whose task this thread runs now; empty otherwise. Only meaningful on the
  // worker's own thread.
  const std::shared_ptr<qshuttle>& currentQueue() const noexcept { return currentQueue_; }

private:
  friend class manager;
  void run();
  void runTasks();

  SpinLock lock_;  // guards tasks_
  std::deque<task> tasks_;
  std::atomic<std::uint8_t> running_{0};
  std::atomic<std::uint8_t> stop_{0};
  event wake_;
  std::string label_;
  std::shared_ptr<qshuttle> currentQueue_;
  std::thread thread_;  // last: it starts once everything above exists
};

// The process-wide manager: owns the list of queues and the worker pool, both touched
// only on its own thread, "NV::async::manager".
class manager {
public:
  // Created on first use (thread-safe) and never destroyed.
  static manager& instance();

  // Posts the queue's registration to the manager thread.
  void registerQueue(const std::shared_ptr<qshuttle>& q);
  // Posts one dispatch cycle unless one is pending and force is false.
  void wake(bool force);

  // What the manager holds, collected on its thread.
  struct stats {
    std::size_t workers = 0;             // size of the pool
    std::vector<std::string> queues;     // labels of the registered queues, dispatch order
    std::int64_t tasksInFlight = 0;      // dispatched and not completed, all queues
    int creationFailures = 0;            // consecutive failures to get a new worker
  };
  // Runs on the manager thread after everything posted to it before; waits for it.
  stats snapshot();

  // What a worker runs for a dispatched task: the task, then its queue's completion.
  struct managed_task_helper {
    task work;
    std::weak_ptr<qshuttle> queue;
    void operator()();
  };

  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

private:
  manager();
  ~manager() = delete;  // never destroyed: its threads end with the process

  void addQueue(const std::shared_ptr<qshuttle>& q);
  void dispatch();
  worker* acquireWorker(bool mayCreate);
  void putBack(qshuttle& q, task work);
  stats collect() const;
  static void complete(qshuttle& q);

  std::atomic<std::uint8_t> wakePending_{0};
  std::list<std::shared_ptr<qshuttle>> queues_;
  std::list<std::unique_ptr<worker>> workers_;
  int creationFailures_ = 0;
  worker thread_{"NV::async::manager"};  // last: it starts once the lists exist
};

} // namespace async
} // namespace NV
