#include "common/notifications.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// The registry holds a dozen or so registrations; posts scan the observers linearly.

namespace {

struct NameRecord {
  int32_t id = 0;
  int32_t posting = 0;  // non-zero while a post of this name runs
};

// What a post and a removal share about one registration: whether it still stands, and
// which thread is inside its callback, if any. Only one thread at a time can be (a name
// is posted by one thread at a time).
struct ObserverState {
  bool removed = false;
  bool calling = false;
  std::thread::id caller;
};

struct ObserverRecord {
  int32_t id;
  notify_callback callback;
  void* context;
  std::shared_ptr<ObserverState> state;
};

struct Registry {
  std::mutex lock;
  std::condition_variable callEnded;  // a callback returned; removals wait on it
  std::unordered_map<std::string, NameRecord> names;
  int32_t nextId = 0;
  std::vector<ObserverRecord> observers;
};

Registry& registry() {
  // Never destroyed: posts may come from threads that outlive static destruction.
  static Registry* instance = new Registry;
  return *instance;
}

// The record of a name, created with the next id when new. Registry lock held.
NameRecord& notify_name_id(Registry& reg, const std::string& name) {
  auto [it, inserted] = reg.names.try_emplace(name);
  if (inserted) it->second.id = ++reg.nextId;
  return it->second;
}

// Clears the posting mark and the running-callback mark on every way out of a post,
// a throwing callback included.
class PostGuard {
public:
  PostGuard(Registry& reg, NameRecord& name) : reg_(reg), name_(name) {}
  ~PostGuard() {
    std::lock_guard<std::mutex> guard(reg_.lock);
    if (current_) endCall();
    name_.posting -= 1;
  }
  PostGuard(const PostGuard&) = delete;
  PostGuard& operator=(const PostGuard&) = delete;

  // Marks the observer as called on this thread; false when it was removed meanwhile.
  bool beginCall(const std::shared_ptr<ObserverState>& state) {
    std::lock_guard<std::mutex> guard(reg_.lock);
    if (state->removed) return false;
    state->calling = true;
    state->caller = std::this_thread::get_id();
    current_ = state.get();
    return true;
  }

  void finishCall() {
    std::lock_guard<std::mutex> guard(reg_.lock);
    endCall();
  }

private:
  void endCall() {  // registry lock held
    current_->calling = false;
    current_ = nullptr;
    reg_.callEnded.notify_all();
  }

  Registry& reg_;
  NameRecord& name_;  // map nodes are stable, and names are never erased
  ObserverState* current_ = nullptr;
};

} // namespace

void notify_post(const char* name, void* argument) {
  if (!name) return;
  Registry& reg = registry();
  std::vector<ObserverRecord> targets;
  NameRecord* record;
  {
    std::lock_guard<std::mutex> guard(reg.lock);
    record = &notify_name_id(reg, name);
    if (record->posting != 0) return;  // dropped: the running post carries the news
    record->posting = 1;
    for (const ObserverRecord& observer : reg.observers)
      if (observer.id == record->id) targets.push_back(observer);
  }
  PostGuard post(reg, *record);
  for (const ObserverRecord& observer : targets) {
    if (!observer.callback) continue;
    if (!post.beginCall(observer.state)) continue;
    observer.callback(name, argument, observer.context);
    post.finishCall();
  }
}

void notify_add_observer(const char* name, notify_callback callback, void* context) {
  if (!name) return;
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  const int32_t id = notify_name_id(reg, name).id;
  for (const ObserverRecord& observer : reg.observers)
    if (observer.id == id && observer.callback == callback && observer.context == context)
      return;
  reg.observers.push_back({id, callback, context, std::make_shared<ObserverState>()});
}

void notify_remove_observer(const char* name, notify_callback callback, void* context) {
  if (!name) return;
  Registry& reg = registry();
  std::unique_lock<std::mutex> guard(reg.lock);
  const auto found = reg.names.find(name);
  if (found == reg.names.end()) return;
  const int32_t id = found->second.id;
  for (auto it = reg.observers.begin(); it != reg.observers.end(); ++it) {
    if (it->id != id || it->callback != callback || it->context != context) continue;
    std::shared_ptr<ObserverState> state = it->state;
    reg.observers.erase(it);
    state->removed = true;
    // A post on another thread may be inside this callback right now; the caller may
    // free the context once we return, so wait for that call to end.
    const std::thread::id self = std::this_thread::get_id();
    reg.callEnded.wait(guard, [&] { return !state->calling || state->caller == self; });
    return;
  }
}
