#pragma once
// The process-wide engine error list. The engine's C-style code reports a failure both as a
// negative status to its caller and as an engine error code (common/engine_errors.h) here.
// The scan driver clears the list when a scan starts and reads it when the scan ends, so a
// scan that succeeded can still be reported as "completed with some errors".
//
// The list holds at most 30 entries {code, count} in the order the codes were first recorded;
// an entry is a run of consecutive recordings of one code, so a code recorded again after
// another one starts a new entry. Once 30 entries exist new codes are dropped until the next
// clear, while the last entry's count can still grow. Any thread may record at any time.
//
// Beside the codes the list keeps the scan's losses in words: one line for each part of the
// source that could not be read (what held it, where, and what is missing for it), so that
// whoever shows the scan's end can say what it lacks, not only that it met errors. At most
// kLossListCapacity lines are kept; later ones are only counted. clear_errors empties both.
#include <cstdint>
#include <string>
#include <vector>

// Capacity of the list, in entries.
constexpr int kErrorListCapacity = 30;

// Logs "add_error: %d" (log_error) and records code. Returns -1, so a failure path can
// return it directly.
int add_error(int code);
// Logs "add_error_errno: %d %d" with the code and the current errno, and records
// code + errno * 1000. Returns -1. errno is unchanged.
int add_error_errno(int code);
// Empties the list.
void clear_errors();
// The number of entries (not of recordings).
int n_errors();
// The number of recordings the entries hold (codes dropped from a full list are not among
// them): how many failures a scan met, where n_errors counts the runs of codes.
int64_t error_list_total();
// "[" entries "]" with one blank between entries, each "%d" (the code) for a count below 2 and
// "%d*%d" (count, code) otherwise: recording 5, 5, 7, 5 gives "[2*5 7 5]". A malloc'ed text the
// caller frees; null after a failure.
char* error_list_string();
// The recording step shared by add_error and add_error_errno.
void error_list_record(int code);

// Lines of losses kept until the next clear.
constexpr int kLossListCapacity = 100;
// Notes one loss (a line of text, without its newline). Any thread.
void error_list_note_loss(const std::string& text);
// The losses noted since the last clear, in their order (at most kLossListCapacity).
std::vector<std::string> error_list_losses();
// How many losses were noted since the last clear, those past the capacity included.
int64_t error_list_loss_total();

// The system error (errno) of the most recent add_error_errno or error_list_note_system_error,
// 0 before any, with the number of them since the process started; clear_errors leaves both. An operation that
// compares the number before and after itself learns whether it met a system error, and the
// last one it met: the reason it can give for a failure it can only call general.
struct SystemErrorMark {
  int error = 0;
  uint64_t serial = 0;
};
SystemErrorMark error_list_last_system_error();
// Takes note of a system error that a failure met without recording it with the code (an open
// that failed records its code alone): it becomes the last system error.
void error_list_note_system_error(int error);

// The engine's own words for why an operation refused to go on where the system reported no
// error (a clone whose destination is the source's own file), with the number of them since
// the process started; clear_errors leaves both. A command that ends in failure after noting
// them gives these words as its reason, before any system error it met.
struct FailureNoteMark {
  std::string text;
  uint64_t serial = 0;
};
FailureNoteMark error_list_last_failure_note();
// Notes text as the reason of the failure at hand (logged by the caller as it sees fit).
void error_list_note_failure(const std::string& text);
