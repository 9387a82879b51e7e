#pragma once
// The process-wide progress state of the engine: a stack of progress frames (one per
// nested step, the top one current), a summary line over the whole command with its pass
// and stage counters and two command-wide byte counters, the cancel and end-early requests
// with the flags that allow them, the engine state word and a registry of named counters.
//
// The engine worker and the scanners write here with short calls after every block or
// item they process, so each setter is one store under a lock held for a few
// instructions; nothing is formatted until the front end takes a snapshot (every 100 ms,
// progress_info.h). Every call works on the one global state, from any thread.
#include <cstdint>
#include <string>

struct sqlite3;

// One level of the progress stack. The placeholders of progress_info.h read the fields
// named beside them.
struct progress_frame {
  std::string message;    // template of the detail line; expanded only in a snapshot
  int32_t count = 0;      // $c
  int32_t type = 0;       // $t, a four-character code, most significant byte first
  int64_t blocks = 0;     // $b
  int64_t blocks_total = 0;  // $B
  int64_t pos = 0;        // $p, and as a byte size $z
  int64_t total = 0;      // $P, $Z; 0 or less means unknown (no detail fraction)
  double remaining = 0.0; // $R, estimated seconds remaining
  int64_t values[4] = {0, 0, 0, 0};  // $v0..$v3, as byte sizes $V0..$V3
  int32_t ticks = 0;      // $w, SQLite progress-hook calls since the database was attached
};

// ---- Frame stack ----

// Appends a frame (empty message, pos and total as given, all else 0) and makes it
// current. A failed allocation throws and leaves the stack as it was.
void progress_push(int64_t pos, int64_t total);
// Removes the top frame; the one below becomes current. Nothing on an empty stack.
void progress_pop();
// Pos and total of the current frame through each non-null pointer; 0 and -1 when there
// is no frame. Returns 0 with a current frame, -1 without.
int progress_get_pos(int64_t* pos, int64_t* total);

// Pops the frame of the enclosing scope exactly once: early through pop(), or when the
// scope is left in any way. Place it right after progress_push.
class ProgressGuard {
public:
  ProgressGuard() = default;
  ~ProgressGuard();
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;
  void pop();

private:
  uint8_t done_ = 0;
};

// ---- Setters of the current frame (nothing without a current frame) ----

void progress_set_message(const char* message);  // copied; null reads as empty
void progress_set_count(int32_t count);
void progress_set_type(int32_t type);
void progress_set_blocks(int64_t blocks);
void progress_set_blocks_total(int64_t blocks_total);
void progress_set_pos(int64_t pos);
void progress_set_pos_total(int64_t pos, int64_t total);
void progress_inc();
void progress_add(int64_t delta);
void progress_set_remaining(double seconds);
// index 0 to 3; any other index throws std::out_of_range "bad v index" and changes
// nothing.
void progress_set_value(int index, int64_t value);
void progress_add_value(int index, int64_t delta);

// ---- Summary and command-wide counters ----

// Replaces the summary template (copied; null reads as empty).
void progress_set_summary(const char* summary);
// passes = n; pass index, stage count and stage index = 0. The summary fraction handed
// out so far is kept, so the summary bar never steps back.
void progress_set_passes(int64_t n);
void progress_next_pass();
// stage count = n, stage index = 0.
void progress_set_stages(uint32_t n);
void progress_next_stage();
// Byte counters $U0 (index 0) and $U1 (index 1); any other index does nothing.
void progress_set_bytes(int index, int64_t value);
void progress_add_bytes(int index, int64_t delta);
// Zeroes passes, pass index, the last summary fraction and both byte counters, then
// empties the summary template.
void progress_clear_summary();

// ---- Requests and their permissions (lock-free; callable from any thread) ----

// Sets the cancel request whether or not cancel is allowed; returns the previous request.
bool progress_request_cancel();
bool progress_cancel_requested();
// Only the argument 1 allows; any other value clears. Returns the previous flag.
bool progress_set_cancel_allowed(int allowed);
bool progress_cancel_allowed();
bool progress_set_end_early_allowed(int allowed);
bool progress_end_early_allowed();
// While end early is allowed: sets the request and returns its previous value. Otherwise
// returns false and changes nothing.
bool progress_request_end_early();
bool progress_end_early_requested();
// Clears the end-early request; returns whether it was set.
bool progress_take_end_early();

// ---- Engine state word ----

// The number of the running command (0 = idle); the engine defines the numbers, this
// library only keeps the word. Stores the word and returns the previous one.
int32_t progress_set_state(int32_t state);
int32_t progress_get_state();
// True while the word is not 0 (a command is running).
bool progress_busy();

// Run by the engine when it becomes idle: clears both requests, the stage counters, every
// field and the message of the current frame (the stack depth stays) and the summary.
// The allowed flags and the engine state are left as they are.
void progress_reset();

// ---- SQLite hook ----

// With a current frame: zeroes its ticks and installs progress_db_tick on the database,
// called every 1,000,000 virtual-machine instructions; a set cancel request then ends
// the running statement with SQLITE_INTERRUPT. Without a frame, or for null, nothing.
void progress_attach_db(sqlite3* db);
// Removes the hook; nothing for null.
void progress_detach_db(sqlite3* db);
// The hook: counts a tick on the current frame and returns 1 when cancel is requested.
int progress_db_tick(void* context);

// ---- Named counters ----

// Finds or adds the counter of that name (cut to 47 bytes; null reads as empty) and stores
// its 32-bit value cell through *cell: 0. The same name always yields the same cell, which
// lives as long as the process; an existing counter keeps its group, format and kind.
// Returns -1, with null stored, when 512 counters exist or the new counter's group or
// format finds no room among 16 names each (group names are cut to 31 bytes, format names
// to 15). The caller increments the cell itself.
int find_add_display_var(const char* name, int16_t kind, const char* group, const char* format,
                         uint32_t** cell);

// ---- Read side, for the snapshot (progress_info.h) ----

// Copies the current frame into *out and returns true; false, *out untouched, without one.
bool progress_copy_frame(progress_frame* out);
// A copy of the summary template.
std::string progress_summary_template();
int64_t progress_get_passes();
int64_t progress_get_pass_index();
uint32_t progress_get_stage_count();
uint32_t progress_get_stage_index();
// Byte counter 0 or 1; 0 for any other index.
int64_t progress_get_bytes(int index);
// The highest summary fraction handed out since the last clear, and its store.
double progress_last_summary_fraction();
void progress_store_summary_fraction(double fraction);
