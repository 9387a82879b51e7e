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
// source that could not be read (what held it, where, and what served in its place or what is
// missing for it), so that whoever shows the scan's end can say what it lacks, not only that
// it met errors. At most kLossListCapacity lines are kept; later ones are only counted. A line
// may name the bytes of the scanned medium it speaks of; a file system may also name, ahead
// of any failure, the bytes of a structure it did not read and what losing them costs (an
// allocation file a quick scan has no use for). At its end the scan settles its lines
// against the medium's unreadable stretches (error_list_settle_losses): every stretch is
// named once, by the lines of what it held, by the named structures it overlaps, and by one
// line of the scan's own for what none of them names. clear_errors empties all of it.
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
// How many times the list was emptied since the process started: one who tells a failure
// once per list marks what it told with this count.
uint64_t error_list_clears();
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
// One loss: its line (without a newline), the bytes of the scanned medium it names, from
// start to just before end (both -1 when it names no place), and whether it is the scan's own
// line for bytes no file system named (generic), which the scan's end settles anew.
struct LossLine {
  std::string text;
  int64_t start = -1;
  int64_t end = -1;
  bool generic = false;
};
// Notes one loss that names no place. Any thread.
void error_list_note_loss(const std::string& text);
// Notes one loss with the bytes it names. Any thread.
void error_list_note_loss_line(const LossLine& line);
// The losses noted since the last clear, in their order (at most kLossListCapacity).
std::vector<std::string> error_list_losses();
std::vector<LossLine> error_list_loss_lines();
// How many losses were noted since the last clear, those past the capacity included.
int64_t error_list_loss_total();

// The line of a part of a volume that could not be read, as every scanner words it:
// "<who>: <what> could not be read: the read at byte <position> failed; <consequence>", or
// "...: the medium ends before byte <position>; ..." when pastEnd.
std::string error_list_loss_text(const std::string& who, const std::string& what, int64_t position, bool pastEnd,
                                 const std::string& consequence);

// A structure of a volume that a file system names ahead of any failure: the bytes of the
// scanned medium it takes, the words of its line (see error_list_loss_text) and the engine
// error code its loss records.
struct NamedArea {
  int64_t start = 0;
  int64_t end = 0;
  std::string who;
  std::string what;
  std::string consequence;
  int code = 0;
};
// Structures named until the next clear, at most this many (later ones are dropped).
constexpr int kNamedAreaCapacity = 4096;
void error_list_name_area(const NamedArea& area);

// A stretch of the scanned medium that could not be read: bytes [start, end).
struct UnreadStretch {
  int64_t start = 0;
  int64_t end = 0;
  // A read of it failed, but its sectors were not asked again on their own (nothing needed
  // them): not known to be unreadable, only not read.
  bool inDoubt = false;
};
// Settles the losses at a scan's end against the medium's unreadable stretches. A generic
// line that lies in a stretch, or in the bytes another line names, goes: the stretch is named
// anew. The bytes of the stretches that no line names are named by the structures they
// overlap (one line for each structure, however many stretches and pieces it has there, at
// the first of its bytes; its code recorded), and what is left of each stretch by one generic
// line: "<generic>: blocks of <source> could not be read: the read at byte X failed;
// <consequence>" with the count of those bytes (error_list_generic_consequence), genericCode
// recorded for it; the stretches wholly in doubt left so share one such line, at the first of
// them, counting all their bytes (error_list_doubt_consequence). The new lines come in the order of their first bytes. A line noted twice
// is kept once.
void error_list_settle_losses(const std::vector<UnreadStretch>& unread, const std::string& generic,
                              const std::string& source, int genericCode);
// The consequence a generic line gives for count bytes (not counted when count < 1).
std::string error_list_generic_consequence(int64_t count);
// The same for count bytes whose read failed and that were not asked again on their own.
std::string error_list_doubt_consequence(int64_t count);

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
