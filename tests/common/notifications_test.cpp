#include "common/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The registry is process-wide and keeps its names: every test posts names of its own
// and removes its registrations before its contexts go (Observe below).

namespace {

using namespace std::chrono_literals;

// What the callbacks saw, in order: "<tag>:<name>:<argument>".
struct Log {
  std::mutex lock;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard<std::mutex> guard(lock);
    entries.push_back(std::move(entry));
  }
};

// A context for record(): the log and a tag to write.
struct Tagged {
  Log* log;
  std::string tag;
};

void record(const char* name, void* argument, void* context) {
  auto* t = static_cast<Tagged*>(context);
  t->log->add(t->tag + ":" + name + ":" + (argument ? static_cast<const char*>(argument) : "-"));
}

void recordOther(const char* name, void* argument, void* context) {
  auto* t = static_cast<Tagged*>(context);
  t->log->add(t->tag + "/other:" + name);
}

using Entries = std::vector<std::string>;

// A registration for the life of the object.
class Observe {
public:
  Observe(const char* name, notify_callback callback, void* context)
      : name_(name), callback_(callback), context_(context) {
    notify_add_observer(name, callback, context);
  }
  ~Observe() { notify_remove_observer(name_.c_str(), callback_, context_); }
  Observe(const Observe&) = delete;
  Observe& operator=(const Observe&) = delete;

private:
  std::string name_;
  notify_callback callback_;
  void* context_;
};

TEST(Notifications, CallsObserversInRegistrationOrderWithArgumentAndContext) {
  Log log;
  Tagged a{&log, "a"}, b{&log, "b"};
  Observe o1("order.event", record, &a);
  Observe o2("order.event", recordOther, &a);
  Observe o3("order.event", record, &b);
  char argument[] = "/dev/sdb";
  notify_post("order.event", argument);
  EXPECT_EQ(log.entries, (Entries{"a:order.event:/dev/sdb", "a/other:order.event",
                                  "b:order.event:/dev/sdb"}));
}

TEST(Notifications, SameTripleRegisteredTwiceIsCalledOnce) {
  Log log;
  Tagged a{&log, "a"};
  Observe o1("dup.event", record, &a);
  Observe o2("dup.event", record, &a);
  notify_post("dup.event", nullptr);
  EXPECT_EQ(log.entries, (Entries{"a:dup.event:-"}));
}

TEST(Notifications, NamesAreComparedExactly) {
  Log log;
  Tagged a{&log, "a"};
  Observe o1("PrefsChanged.exact", record, &a);
  notify_post("prefschanged.exact", nullptr);
  notify_post("PrefsChanged.exac", nullptr);
  notify_post("PrefsChanged.exact ", nullptr);
  EXPECT_TRUE(log.entries.empty());
  notify_post("PrefsChanged.exact", nullptr);
  EXPECT_EQ(log.entries.size(), 1u);
}

TEST(Notifications, PostWithoutObserversThenRegisterAndPostAgain) {
  Log log;
  Tagged a{&log, "a"};
  notify_post("late.event", nullptr);
  Observe o1("late.event", record, &a);
  notify_post("late.event", nullptr);
  EXPECT_EQ(log.entries, (Entries{"a:late.event:-"}));
}

TEST(Notifications, NullNamesDoNothing) {
  Log log;
  Tagged a{&log, "a"};
  notify_post(nullptr, nullptr);
  notify_add_observer(nullptr, record, &a);
  notify_remove_observer(nullptr, record, &a);
  notify_post(nullptr, nullptr);
  EXPECT_TRUE(log.entries.empty());
}

TEST(Notifications, NullCallbackIsSkipped) {
  Log log;
  Tagged a{&log, "a"};
  Observe o1("nullcb.event", nullptr, nullptr);
  Observe o2("nullcb.event", record, &a);
  notify_post("nullcb.event", nullptr);
  EXPECT_EQ(log.entries, (Entries{"a:nullcb.event:-"}));
}

// ---- re-entrancy ----

struct Reentrant {
  Log log;
  const char* postInside = nullptr;  // a name the callback posts
  bool innerReturned = false;
};

void postFromInside(const char* name, void*, void* context) {
  auto* r = static_cast<Reentrant*>(context);
  r->log.add(std::string("begin:") + name);
  if (r->postInside) {
    const char* inner = r->postInside;
    r->postInside = nullptr;
    notify_post(inner, nullptr);
    r->innerReturned = true;
  }
  r->log.add(std::string("end:") + name);
}

TEST(Notifications, PostingTheSameNameFromItsCallbackIsDropped) {
  Reentrant r;
  r.postInside = "self.event";
  Observe o1("self.event", postFromInside, &r);
  notify_post("self.event", nullptr);
  EXPECT_TRUE(r.innerReturned);
  EXPECT_EQ(r.log.entries, (Entries{"begin:self.event", "end:self.event"}));
  // the name is free again afterwards
  notify_post("self.event", nullptr);
  EXPECT_EQ(r.log.entries.size(), 4u);
}

TEST(Notifications, PostingAnotherNameFromACallbackRunsItsObserversFirst) {
  Reentrant r;
  Tagged t{&r.log, "inner"};
  r.postInside = "nested.inner";
  Observe o1("nested.outer", postFromInside, &r);
  Observe o2("nested.inner", record, &t);
  notify_post("nested.outer", nullptr);
  EXPECT_EQ(r.log.entries,
            (Entries{"begin:nested.outer", "inner:nested.inner:-", "end:nested.outer"}));
}

struct Registering {
  Log log;
  Tagged late{&log, "late"};
};

void registerAnother(const char* name, void*, void* context) {
  auto* r = static_cast<Registering*>(context);
  r->log.add("registrar");
  notify_add_observer(name, record, &r->late);
}

TEST(Notifications, ObserverAddedDuringAPostIsCalledByTheNextOne) {
  Registering r;
  Observe o1("register.event", registerAnother, &r);
  notify_post("register.event", nullptr);
  EXPECT_EQ(r.log.entries, (Entries{"registrar"}));
  notify_post("register.event", nullptr);
  EXPECT_EQ(r.log.entries, (Entries{"registrar", "registrar", "late:register.event:-"}));
  notify_remove_observer("register.event", record, &r.late);
}

void throwing(const char*, void*, void* context) {
  ++*static_cast<int*>(context);
  throw std::runtime_error("observer failed");
}

TEST(Notifications, AThrowingCallbackDoesNotLeaveTheNameBlocked) {
  int calls = 0;
  Log log;
  Tagged after{&log, "after"};
  Observe o1("throw.event", throwing, &calls);
  Observe o2("throw.event", record, &after);
  EXPECT_THROW(notify_post("throw.event", nullptr), std::runtime_error);
  EXPECT_THROW(notify_post("throw.event", nullptr), std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(log.entries.empty());  // the post ended at the throw
}

// ---- removal ----

TEST(Notifications, RemovedObserverIsNotCalled) {
  Log log;
  Tagged a{&log, "a"}, b{&log, "b"};
  Observe o1("remove.event", record, &a);
  Observe o2("remove.event", record, &b);
  notify_remove_observer("remove.event", record, &a);
  notify_remove_observer("remove.event", record, &a);           // already gone
  notify_remove_observer("remove.event", recordOther, &b);      // never registered
  notify_remove_observer("remove.never.posted", record, &b);    // unknown name
  notify_post("remove.event", nullptr);
  EXPECT_EQ(log.entries, (Entries{"b:remove.event:-"}));
  // registering again works
  Observe o3("remove.event", record, &a);
  notify_post("remove.event", nullptr);
  EXPECT_EQ(log.entries, (Entries{"b:remove.event:-", "b:remove.event:-", "a:remove.event:-"}));
}

struct Remover {
  Log log;
  Tagged victim{&log, "victim"};
  bool removeSelf = false;
};

void removeDuringPost(const char* name, void*, void* context) {
  auto* r = static_cast<Remover*>(context);
  r->log.add("remover");
  if (r->removeSelf) notify_remove_observer(name, removeDuringPost, r);
  else notify_remove_observer(name, record, &r->victim);
}

TEST(Notifications, ObserverRemovedDuringAPostIsNotCalledByIt) {
  Remover r;
  Observe o1("remove.during", removeDuringPost, &r);
  Observe o2("remove.during", record, &r.victim);
  notify_post("remove.during", nullptr);
  EXPECT_EQ(r.log.entries, (Entries{"remover"}));
}

TEST(Notifications, ObserverMayRemoveItselfFromItsCallback) {
  Remover r;
  r.removeSelf = true;
  Tagged after{&r.log, "after"};
  Observe o1("remove.self", removeDuringPost, &r);
  Observe o2("remove.self", record, &after);
  notify_post("remove.self", nullptr);  // must not wait for its own call to end
  notify_post("remove.self", nullptr);
  EXPECT_EQ(r.log.entries,
            (Entries{"remover", "after:remove.self:-", "after:remove.self:-"}));
}

// ---- threads ----

// A callback that reports it has begun and then waits to be released.
struct Blocking {
  std::promise<void> entered;
  std::shared_future<void> release;
  std::atomic<int> calls{0};
};

void blockInCallback(const char*, void*, void* context) {
  auto* b = static_cast<Blocking*>(context);
  if (b->calls++ == 0) b->entered.set_value();
  b->release.wait();
}

TEST(Notifications, PostOfANameBeingPostedOnAnotherThreadIsDropped) {
  Blocking b;
  std::promise<void> release;
  b.release = release.get_future().share();
  Observe o1("threads.same", blockInCallback, &b);
  std::thread first([] { notify_post("threads.same", nullptr); });
  b.entered.get_future().wait();

  auto second = std::async(std::launch::async, [] { notify_post("threads.same", nullptr); });
  // returns while the first post still runs, without calling anyone
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  release.set_value();
  first.join();
  EXPECT_EQ(b.calls.load(), 1);
}

TEST(Notifications, RemovalWaitsForARunningCallOnAnotherThread) {
  Blocking b;
  std::promise<void> release;
  b.release = release.get_future().share();
  Observe o1("threads.remove", blockInCallback, &b);
  std::thread poster([] { notify_post("threads.remove", nullptr); });
  b.entered.get_future().wait();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    notify_remove_observer("threads.remove", blockInCallback, &b);
    removed = true;
  });
  // the context is still in use: the removal must not have returned
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(removed.load());
  release.set_value();
  remover.join();
  poster.join();
  EXPECT_TRUE(removed.load());

  notify_post("threads.remove", nullptr);
  EXPECT_EQ(b.calls.load(), 1);
}

struct Exclusive {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
};

void checkExclusive(const char*, void*, void* context) {
  auto* e = static_cast<Exclusive*>(context);
  if (e->inside++ != 0) ++e->overlaps;
  ++e->calls;
  std::this_thread::yield();
  --e->inside;
}

TEST(Notifications, DeliveryOfOneNameIsExclusiveAcrossThreads) {
  Exclusive e;
  Observe o1("threads.exclusive", checkExclusive, &e);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        notify_post("threads.exclusive", nullptr);
        // other names and registrations at the same time
        const std::string other = "threads.other." + std::to_string(t);
        notify_add_observer(other.c_str(), nullptr, nullptr);
        notify_post(other.c_str(), nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(e.overlaps.load(), 0);
  EXPECT_GE(e.calls.load(), 1);
  EXPECT_LE(e.calls.load(), 12000);
}

} // namespace
