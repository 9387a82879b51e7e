#include "common/task_queue.h"

#include "common/trace_hook.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>

bool spinShouldYield() {
  static const bool yield = std::thread::hardware_concurrency() < 2;
  return yield;
}

namespace NV {

namespace {

inline void cpuPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

} // namespace

void SpinLock::lock() noexcept {
  while (state_.exchange(1, std::memory_order_acquire) != 0) {
    if (spinShouldYield())
      std::this_thread::yield();
    else
      cpuPause();
  }
}

bool SpinLock::try_lock() noexcept {
  return state_.exchange(1, std::memory_order_acquire) == 0;
}

void SpinLock::unlock() noexcept {
  state_.store(0, std::memory_order_release);
}

namespace async {

namespace {

// Tasks dispatched and not yet completed, over all queues.
std::atomic<std::int64_t> tasksInFlight{0};

// The worker object of each thread started here.
thread_local worker* currentWorker = nullptr;

// One report line on standard output, written in one piece so that lines of several
// threads don't interleave.
void report(int location, const char* text) {
  std::string line = "Exception @ " + std::to_string(location) + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void reportUnknown(int location) {
  std::string line = "Unknown exception @ " + std::to_string(location) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void fatal(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

} // namespace

unsigned hardwareFigure() {
  static const unsigned figure = hardwareFigureFor(std::thread::hardware_concurrency());
  return figure;
}

// ---- event -----------------------------------------------------------------------------

void event::set() {
  std::lock_guard<std::mutex> guard(mutex_);
  const int was = signalled_;
  signalled_ = 1;
  if (was < 1)
    cond_.notify_all();
}

void event::wait() {
  std::unique_lock<std::mutex> guard(mutex_);
  const int was = signalled_;
  signalled_ = 0;
  if (was < 1)
    cond_.wait(guard, [this] { return signalled_ >= 1; });
}

void event::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  signalled_ = 0;
}

// ---- queue -----------------------------------------------------------------------------

queue::queue(const std::string& label, bool serial, int priority)
    : shuttle_(std::make_shared<qshuttle>()) {
  traceGlobalLogger();
  shuttle_->label = label;
  shuttle_->serial = serial;
  shuttle_->priority = priority;
  manager::instance().registerQueue(shuttle_);
  shuttle_->handles.fetch_add(1);
}

queue::queue(const queue& other) : shuttle_(other.shuttle_) {
  if (shuttle_)
    shuttle_->handles.fetch_add(1);
}

queue::queue(queue&& other) noexcept : shuttle_(std::move(other.shuttle_)) {
  other.shuttle_.reset();
}

queue& queue::operator=(const queue& other) {
  if (this != &other && shuttle_ != other.shuttle_) {
    destroy();
    shuttle_ = other.shuttle_;
    if (shuttle_)
      shuttle_->handles.fetch_add(1);
  }
  return *this;
}

queue& queue::operator=(queue&& other) {
  if (this != &other) {
    destroy();
    shuttle_ = std::move(other.shuttle_);
    other.shuttle_.reset();
  }
  return *this;
}

queue::~queue() {
  try {
    destroy();
  } catch (...) {
    // A destructor must not throw; the handle is gone either way.
  }
}

const std::string& queue::label() const {
  static const std::string none;
  return shuttle_ ? shuttle_->label : none;
}

void queue::addWork(task work) {
  traceGlobalLogger();
  if (!work)
    throw std::runtime_error("invalid task!");
  qshuttle* q = shuttle_.get();
  if (!q)
    throw std::runtime_error("zombie queue!");
  {
    SpinLockGuard guard(q->lock);
    if (q->retired)
      throw std::runtime_error("zombie queue!");
    q->pending.push_back(std::move(work));
    q->idle.clear();
  }
  manager::instance().wake(false);
}

void queue::wait() {
  traceGlobalLogger();
  if (!shuttle_)
    return;
  manager::instance().wake(false);
  shuttle_->idle.wait();
}

void queue::destroy() {
  if (!shuttle_)
    return;
  traceGlobalLogger();
  std::shared_ptr<qshuttle> q = std::move(shuttle_);
  shuttle_.reset();
  if (q->handles.fetch_sub(1) == 1) {
    manager::instance();
    SpinLockGuard guard(q->lock);
    q->retired = true;
  }
  worker* self = worker::current();
  if (self && self->currentQueue() == q) {
    // The caller is one of this queue's own tasks: waiting for the queue to drain would
    // wait for the caller itself.
    while (q->running.load() > 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else {
    manager::instance().wake(false);
    q->idle.wait();
  }
}

// ---- worker ----------------------------------------------------------------------------

worker::worker(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

worker::~worker() {
  if (thread_.joinable()) {
    try {
      stop();
    } catch (...) {
      // Only possible when a worker is freed on its own thread, which never happens.
    }
  }
}

worker* worker::current() noexcept {
  return currentWorker;
}

void worker::post(task work) {
  {
    SpinLockGuard guard(lock_);
    tasks_.push_back(std::move(work));
  }
  wake_.set();
}

bool worker::idle() {
  SpinLockGuard guard(lock_);
  return tasks_.empty() && running_.load() == 0;
}

void worker::stop() {
  stop_.store(1);
  wake_.set();
  if (thread_.get_id() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "NV::async worker can't join itself");
  if (thread_.joinable())
    thread_.join();
  currentQueue_.reset();
}

void worker::runTasks() {
  for (;;) {
    task work;
    {
      SpinLockGuard guard(lock_);
      if (tasks_.empty())
        return;
      work = std::move(tasks_.front());
      tasks_.pop_front();
      running_.store(1);
    }
    try {
      work();
    } catch (const std::exception& e) {
      report(1020, e.what());
    } catch (...) {
      reportUnknown(1020);
    }
    running_.store(0);
  }
}

void worker::run() {
  currentWorker = this;
  wake_.wait();
  for (;;) {
    try {
      runTasks();
      if (stop_.load())
        break;
      wake_.wait();
    } catch (const std::exception& e) {
      report(1053, e.what());
    }
  }
  currentWorker = nullptr;
}

// ---- manager ---------------------------------------------------------------------------

manager::manager() = default;

manager& manager::instance() {
  // Never destroyed: workers may still run tasks while static objects are torn down.
  static manager* const theManager = new manager();
  return *theManager;
}

void manager::registerQueue(const std::shared_ptr<qshuttle>& q) {
  traceGlobalLogger();
  thread_.post([this, q] { addQueue(q); });
}

void manager::addQueue(const std::shared_ptr<qshuttle>& q) {
  auto same = queues_.begin();
  while (same != queues_.end() && (*same)->priority != q->priority)
    ++same;
  if (same != queues_.end())
    queues_.insert(std::next(same), q);
  else if (!queues_.empty() && q->priority > queues_.front()->priority)
    queues_.push_front(q);
  else
    queues_.push_back(q);

  bool hasPending = false;
  {
    SpinLockGuard guard(q->lock);
    if (q->pending.empty() && q->running.load() == 0)
      q->idle.set();
    hasPending = !q->pending.empty();
  }
  if (hasPending)
    dispatch();
}

void manager::wake(bool force) {
  if (wakePending_.exchange(1) == 0 || force)
    thread_.post([this] { dispatch(); });
}

worker* manager::acquireWorker(bool mayCreate) {
  for (auto& w : workers_) {
    if (w->idle()) {
      creationFailures_ = 0;
      return w.get();
    }
  }
  if (!mayCreate)
    return nullptr;
  if (workers_.size() >= kThreadLimit) {
    ++creationFailures_;
    throw std::system_error(std::error_code(EAGAIN, std::generic_category()),
                            "NV::async has hit its thread limit");
  }
  try {
    workers_.push_back(std::make_unique<worker>("NV::async::worker"));
  } catch (...) {
    ++creationFailures_;
    throw;
  }
  creationFailures_ = 0;
  return workers_.back().get();
}

void manager::putBack(qshuttle& q, task work) {
  try {
    SpinLockGuard guard(q.lock);
    if (q.serial && !q.pending.empty() && !q.pending.front())
      q.pending.front() = std::move(work);
    else
      q.pending.push_front(std::move(work));
  } catch (const std::exception& e) {
    report(696, e.what());
  } catch (...) {
    reportUnknown(696);
  }
}

void manager::complete(qshuttle& q) {
  const bool serial = q.serial;
  if (serial) {
    SpinLockGuard guard(q.lock);
    if (!q.pending.empty() && !q.pending.front())
      q.pending.pop_front();
  }
  tasksInFlight.fetch_sub(1);
  const int left = q.running.fetch_sub(1) - 1;
  if (left == 0 || serial)
    instance().wake(false);
}

void manager::managed_task_helper::operator()() {
  worker* self = worker::current();
  std::shared_ptr<qshuttle> q = queue.lock();
  if (self)
    self->currentQueue_ = q;
  try {
    work();
  } catch (const std::exception& e) {
    report(294, e.what());
  } catch (...) {
    reportUnknown(294);
  }
  // Let go of the callable (and whatever it captured) while this task still counts as
  // running: a queue handle captured by it then releases without waiting for its own task.
  work = nullptr;
  if (q)
    complete(*q);
  else
    tasksInFlight.fetch_sub(1);
  if (self)
    self->currentQueue_.reset();
}

void manager::dispatch() {
  traceGlobalLogger();
  const unsigned figure = hardwareFigure();
  unsigned dispatched = 0;

  try {
    bool another = true;
    while (another) {
      another = false;
      bool stopPasses = false;
      for (const std::shared_ptr<qshuttle>& q : queues_) {
        task work;
        bool leftMore = false;
        {
          SpinLockGuard guard(q->lock);
          if (!q->pending.empty() && q->pending.front()) {
            work = std::move(q->pending.front());
            if (q->serial) {
              // The placeholder keeps later passes off this queue until the task is done.
              q->pending.front() = nullptr;
            } else {
              q->pending.pop_front();
              leftMore = !q->pending.empty();
            }
          }
        }
        if (work) {
          const bool mayCreate = q->priority > kBackgroundPriority || workers_.size() < figure;
          worker* w = nullptr;
          try {
            w = acquireWorker(mayCreate);
          } catch (const std::exception& e) {
            // No worker could be had: the task goes back where it was, so it is neither
            // lost nor, for a serial queue, replaced by a placeholder that blocks the
            // queue for good. The next cycle tries again.
            putBack(*q, std::move(work));
            report(813, e.what());
            stopPasses = true;
          } catch (...) {
            putBack(*q, std::move(work));
            stopPasses = true;
          }
          if (!stopPasses) {
            if (!w) {
              // A queue that must wait for a worker does not call for another pass.
              putBack(*q, std::move(work));
            } else {
              q->running.fetch_add(1);
              tasksInFlight.fetch_add(1);
              {
                SpinLockGuard guard(w->lock_);
                if (!w->tasks_.empty() || w->running_.load() != 0)
                  fatal("NV::async " + q->label + " worker not idle!");
                w->tasks_.push_back(managed_task_helper{std::move(work), q});
              }
              w->wake_.set();
              ++dispatched;
              if (leftMore)
                another = true;
            }
          }
        }
        if (stopPasses || dispatched >= figure) {
          another = false;
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    report(813, e.what());
  } catch (...) {
  }

  wakePending_.store(0);

  bool remaining = false;
  for (auto it = queues_.begin(); it != queues_.end();) {
    qshuttle& q = **it;
    bool drop = false;
    {
      SpinLockGuard guard(q.lock);
      if (q.pending.empty() && q.running.load() == 0) {
        q.idle.set();
        drop = q.retired;
      } else if (!q.pending.empty() && !(q.serial && !q.pending.front())) {
        remaining = true;
      }
    }
    if (drop)
      it = queues_.erase(it);
    else
      ++it;
  }

  if (!remaining) {
    if (workers_.size() > figure && tasksInFlight.load() == 0) {
      for (auto it = workers_.begin(); it != workers_.end(); ++it) {
        if ((*it)->idle()) {
          std::unique_ptr<worker> retiring = std::move(*it);
          workers_.erase(it);
          retiring->stop();
          break;
        }
      }
    }
  } else {
    // Waiting for a worker that could not be had; the pending tasks stay queued and are
    // tried again, however long the pool stays full.
    if (creationFailures_ != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wake(false);
  }
}

manager::stats manager::collect() const {
  stats s;
  s.workers = workers_.size();
  for (const auto& q : queues_)
    s.queues.push_back(q->label);
  s.tasksInFlight = tasksInFlight.load();
  s.creationFailures = creationFailures_;
  return s;
}

manager::stats manager::snapshot() {
  if (worker::current() == &thread_)
    return collect();
  std::promise<stats> result;
  std::future<stats> done = result.get_future();
  thread_.post([this, &result] { result.set_value(collect()); });
  return done.get();
}

} // namespace async
} // namespace NV
