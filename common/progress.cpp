#include "common/progress.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/c_helpers.h"
#include "common/log_file.h"

namespace {

constexpr int kNameBytes = 48;         // a counter name: 47 bytes and the NUL
constexpr int kGroupBytes = 32;        // a group name: 31 bytes and the NUL
constexpr int kFormatBytes = 16;       // a format name: 15 bytes and the NUL
constexpr int kTableNames = 16;        // group names, and format names
constexpr int kMaxCounters = 512;
constexpr int kTickInterval = 1000000; // SQLite virtual-machine instructions per hook call

// One named counter. Group, format and kind are kept with it; nothing reads them back.
struct display_var {
  char name[kNameBytes];
  uint8_t group;
  uint8_t format;
  int16_t kind;
  uint32_t value;  // the cell handed out; never moves
};

struct progress_state {
  std::atomic<int32_t> engine_state{0};

  std::mutex summary_lock;  // guards summary only
  std::string summary;

  std::atomic<int64_t> passes{0};
  std::atomic<int64_t> pass_index{0};
  std::atomic<double> last_summary_fraction{0.0};
  std::atomic<int64_t> bytes[2] = {0, 0};

  std::atomic<uint8_t> cancel_request{0};
  std::atomic<uint8_t> end_early_request{0};
  std::atomic<uint8_t> cancel_allowed{0};
  std::atomic<uint8_t> end_early_allowed{0};
  std::atomic<uint32_t> stage_count{0};
  std::atomic<uint32_t> stage_index{0};

  // frames_lock guards the stack, every field of every frame and the named counters. It
  // is held for one short step; the summary lock is never taken while it is held.
  std::mutex frames_lock;
  std::vector<progress_frame> frames;  // bottom first; the current frame is the last
  char group_names[kTableNames][kGroupBytes] = {};
  char format_names[kTableNames][kFormatBytes] = {};
  int32_t counter_count = 0;
  display_var counters[kMaxCounters] = {};
  // The slot of every counter with a name: every deep scan looks up hundreds of them again.
  std::unordered_map<std::string, int> counter_slots;
  // The one counter without a name, or -1: asked for again it is that one, and the next
  // counter with a name takes its place.
  int32_t unnamed_slot = -1;
};

// The one state of the process. It is never destroyed: threads that outlive main (the
// device-notification thread) may still set a request during exit.
progress_state& state() {
  static progress_state& instance = *new progress_state;
  return instance;
}

// The setters are fed by counters of outside data; a wrap is better than undefined
// behaviour.
int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Runs change on the current frame under the frames lock; nothing without one.
template <typename Change>
void with_current(Change change) {
  progress_state& s = state();
  std::lock_guard<std::mutex> guard(s.frames_lock);
  if (!s.frames.empty()) change(s.frames.back());
}

void check_value_index(int index) {
  if (index < 0 || index > 3) throw std::out_of_range("bad v index");
}

bool is_set(const std::atomic<uint8_t>& flag) { return flag.load() == 1; }

// Index of name (cut to size - 1 bytes) among the slots, placing it in the first empty
// slot when it is not there; -1 when every slot holds another name. The cut name is
// compared, so a long name finds the slot it was given before.
template <size_t Size>
int find_slot(char (&slots)[kTableNames][Size], const char* name, char (&cut)[Size]) {
  str_copy_count(cut, name ? name : "", Size);
  if (name) {
    for (int i = 0; i < kTableNames; ++i)
      if (slots[i][0] != '\0' && str_equal(slots[i], cut)) return i;
  }
  for (int i = 0; i < kTableNames; ++i)
    if (slots[i][0] == '\0') return i;
  return -1;
}

} // namespace

// ---- Frame stack ----

void progress_push(int64_t pos, int64_t total) {
  progress_frame frame;
  frame.pos = pos;
  frame.total = total;
  progress_state& s = state();
  std::lock_guard<std::mutex> guard(s.frames_lock);
  s.frames.push_back(std::move(frame));
}

void progress_pop() {
  std::string message;  // freed after the lock is released
  progress_state& s = state();
  std::lock_guard<std::mutex> guard(s.frames_lock);
  if (s.frames.empty()) return;
  message.swap(s.frames.back().message);
  s.frames.pop_back();
}

int progress_get_pos(int64_t* pos, int64_t* total) {
  int64_t p = 0;
  int64_t t = -1;
  int result = -1;
  {
    progress_state& s = state();
    std::lock_guard<std::mutex> guard(s.frames_lock);
    if (!s.frames.empty()) {
      p = s.frames.back().pos;
      t = s.frames.back().total;
      result = 0;
    }
  }
  if (pos) *pos = p;
  if (total) *total = t;
  return result;
}

ProgressGuard::~ProgressGuard() {
  if (!done_) progress_pop();
}

void ProgressGuard::pop() {
  if (done_) return;
  progress_pop();
  done_ = 1;
}

// ---- Setters ----

void progress_set_message(const char* message) {
  std::string text(message ? message : "");
  with_current([&](progress_frame& f) { f.message.swap(text); });
}

void progress_set_count(int32_t count) {
  with_current([&](progress_frame& f) { f.count = count; });
}

void progress_set_type(int32_t type) {
  with_current([&](progress_frame& f) { f.type = type; });
}

void progress_set_blocks(int64_t blocks) {
  with_current([&](progress_frame& f) { f.blocks = blocks; });
}

void progress_set_blocks_total(int64_t blocks_total) {
  with_current([&](progress_frame& f) { f.blocks_total = blocks_total; });
}

void progress_set_pos(int64_t pos) {
  with_current([&](progress_frame& f) { f.pos = pos; });
}

void progress_set_pos_total(int64_t pos, int64_t total) {
  with_current([&](progress_frame& f) {
    f.pos = pos;
    f.total = total;
  });
}

void progress_inc() {
  with_current([](progress_frame& f) { f.pos = wrapping_add(f.pos, 1); });
}

void progress_add(int64_t delta) {
  with_current([&](progress_frame& f) { f.pos = wrapping_add(f.pos, delta); });
}

void progress_set_remaining(double seconds) {
  with_current([&](progress_frame& f) { f.remaining = seconds; });
}

void progress_set_value(int index, int64_t value) {
  check_value_index(index);
  with_current([&](progress_frame& f) { f.values[index] = value; });
}

void progress_add_value(int index, int64_t delta) {
  check_value_index(index);
  with_current([&](progress_frame& f) { f.values[index] = wrapping_add(f.values[index], delta); });
}

// ---- Summary and command-wide counters ----

void progress_set_summary(const char* summary) {
  std::string text(summary ? summary : "");
  progress_state& s = state();
  std::lock_guard<std::mutex> guard(s.summary_lock);
  s.summary.swap(text);
}

void progress_set_passes(int64_t n) {
  progress_state& s = state();
  s.passes.store(n);
  s.pass_index.store(0);
  s.stage_count.store(0);
  s.stage_index.store(0);
}

void progress_next_pass() { state().pass_index.fetch_add(1); }

void progress_set_stages(uint32_t n) {
  progress_state& s = state();
  s.stage_count.store(n);
  s.stage_index.store(0);
}

void progress_next_stage() { state().stage_index.fetch_add(1); }

void progress_set_bytes(int index, int64_t value) {
  if (index == 0 || index == 1) state().bytes[index].store(value);
}

void progress_add_bytes(int index, int64_t delta) {
  if (index == 0 || index == 1) state().bytes[index].fetch_add(delta);
}

void progress_clear_summary() {
  progress_state& s = state();
  s.passes.store(0);
  s.pass_index.store(0);
  s.last_summary_fraction.store(0.0);
  s.bytes[0].store(0);
  s.bytes[1].store(0);
  std::string old;
  std::lock_guard<std::mutex> guard(s.summary_lock);
  s.summary.swap(old);
}

// ---- Requests ----

bool progress_request_cancel() { return state().cancel_request.exchange(1) == 1; }

bool progress_cancel_requested() { return is_set(state().cancel_request); }

bool progress_set_cancel_allowed(int allowed) {
  return state().cancel_allowed.exchange(allowed == 1 ? 1 : 0) == 1;
}

bool progress_cancel_allowed() { return is_set(state().cancel_allowed); }

bool progress_set_end_early_allowed(int allowed) {
  return state().end_early_allowed.exchange(allowed == 1 ? 1 : 0) == 1;
}

bool progress_end_early_allowed() { return is_set(state().end_early_allowed); }

bool progress_request_end_early() {
  progress_state& s = state();
  if (!is_set(s.end_early_allowed)) return false;
  return s.end_early_request.exchange(1) == 1;
}

bool progress_end_early_requested() { return is_set(state().end_early_request); }

bool progress_take_end_early() { return state().end_early_request.exchange(0) == 1; }

// ---- Engine state ----

int32_t progress_set_state(int32_t value) { return state().engine_state.exchange(value); }

int32_t progress_get_state() { return state().engine_state.load(); }

bool progress_busy() { return state().engine_state.load() != 0; }

void progress_reset() {
  progress_state& s = state();
  s.cancel_request.exchange(0);
  s.end_early_request.exchange(0);
  s.stage_count.store(0);
  s.stage_index.store(0);
  std::string old;
  {
    std::lock_guard<std::mutex> guard(s.frames_lock);
    if (!s.frames.empty()) {
      progress_frame& f = s.frames.back();
      old.swap(f.message);
      f = progress_frame{};
    }
  }
  progress_clear_summary();
}

// ---- SQLite hook ----

void progress_attach_db(sqlite3* db) {
  if (!db) return;
  progress_state& s = state();
  {
    std::lock_guard<std::mutex> guard(s.frames_lock);
    if (s.frames.empty()) return;
    s.frames.back().ticks = 0;
  }
  // Installed outside the frames lock: SQLite takes the connection's mutex here, and a
  // statement running on that connection takes the frames lock inside the hook.
  sqlite3_progress_handler(db, kTickInterval, progress_db_tick, nullptr);
}

void progress_detach_db(sqlite3* db) {
  if (db) sqlite3_progress_handler(db, -1, nullptr, nullptr);
}

int progress_db_tick(void*) {
  progress_state& s = state();
  std::lock_guard<std::mutex> guard(s.frames_lock);
  if (!s.frames.empty()) {
    progress_frame& f = s.frames.back();
    f.ticks = static_cast<int32_t>(static_cast<uint32_t>(f.ticks) + 1u);
  }
  return is_set(s.cancel_request) ? 1 : 0;
}

// ---- Named counters ----

int find_add_display_var(const char* name, int16_t kind, const char* group, const char* format,
                         uint32_t** cell) {
  const char* full = name ? name : "";
  char cut[kNameBytes];
  str_copy_count(cut, full, sizeof cut);
  if (strnlen(full, kNameBytes) >= static_cast<size_t>(kNameBytes))
    log_info("find_add_display_var: name \"%s\" truncated to \"%s\".", full, cut);

  if (cell) *cell = nullptr;
  progress_state& s = state();
  std::lock_guard<std::mutex> guard(s.frames_lock);
  // Every counter with a name is in the map, so one not there is new: no walk over the
  // table (a start registers several hundred counters, and walked each time that was most
  // of their cost).
  if (cut[0] != '\0') {
    const auto known = s.counter_slots.find(cut);
    if (known != s.counter_slots.end()) {
      if (cell) *cell = &s.counters[known->second].value;
      return 0;
    }
  } else if (s.unnamed_slot >= 0) {
    if (cell) *cell = &s.counters[s.unnamed_slot].value;
    return 0;
  }
  int free_entry = s.unnamed_slot;
  if (free_entry < 0) {
    if (s.counter_count >= kMaxCounters) return -1;
    free_entry = s.counter_count;
  }

  char group_cut[kGroupBytes];
  char format_cut[kFormatBytes];
  const int group_index = find_slot(s.group_names, group, group_cut);
  if (group_index < 0) return -1;
  const int format_index = find_slot(s.format_names, format, format_cut);
  if (format_index < 0) return -1;
  std::memcpy(s.group_names[group_index], group_cut, sizeof group_cut);
  std::memcpy(s.format_names[format_index], format_cut, sizeof format_cut);

  display_var& entry = s.counters[free_entry];
  std::memcpy(entry.name, cut, sizeof cut);
  entry.group = static_cast<uint8_t>(group_index);
  entry.format = static_cast<uint8_t>(format_index);
  entry.kind = kind;
  if (cut[0] != '\0') {
    s.counter_slots[cut] = free_entry;
    if (free_entry == s.unnamed_slot) s.unnamed_slot = -1;
  } else {
    s.unnamed_slot = free_entry;
  }
  if (free_entry == s.counter_count) ++s.counter_count;
  if (cell) *cell = &entry.value;
  return 0;
}

// ---- Read side ----

bool progress_copy_frame(progress_frame* out) {
  progress_state& s = state();
  std::lock_guard<std::mutex> guard(s.frames_lock);
  if (s.frames.empty()) return false;
  *out = s.frames.back();
  return true;
}

std::string progress_summary_template() {
  progress_state& s = state();
  std::lock_guard<std::mutex> guard(s.summary_lock);
  return s.summary;
}

int64_t progress_get_passes() { return state().passes.load(); }

int64_t progress_get_pass_index() { return state().pass_index.load(); }

uint32_t progress_get_stage_count() { return state().stage_count.load(); }

uint32_t progress_get_stage_index() { return state().stage_index.load(); }

int64_t progress_get_bytes(int index) {
  return (index == 0 || index == 1) ? state().bytes[index].load() : 0;
}

double progress_last_summary_fraction() { return state().last_summary_fraction.load(); }

void progress_store_summary_fraction(double fraction) {
  state().last_summary_fraction.store(fraction);
}
