#pragma once
// The rotating text log of the engine ("ScanEngineLog.txt") and the process-wide C log
// calls that write to it.
//
// A message is formatted and time-stamped on the calling thread and handed to a serial
// task queue whose worker appends it to the file, so callers never wait for the disk and
// lines appear in the order of the calls. The file is UTF-8 text structured by hour:
//
//   2024-03-05 14:00:00 +0000           <- hour header, whenever the local hour changes
//   :05:09.007: **** Tessaril v... ****  <- the header text written at open (no tag)
//   :05:09.120: [E] something failed     <- ":MM:SS.mmm: " + tag + text
//
// Only levels up to the threshold (4) reach the file; the others are dropped by the call
// itself, before anything is formatted or queued.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

// Levels of the log file and the tags written for them.
enum LogLevel : int {
  kLogHeader = -1,   // the header line written at open, no tag
  kLogCritical = 0,  // "[C]"
  kLogError = 1,     // "[E]", log_error
  kLogWarning = 2,   // "[W]", log_warning
  kLogInfo = 3,      // "[I]", log_info
  kLogUser = 4,      // "[U]", texts logged on behalf of the front end
  kLogVerbose = 10,  // "[V]"
  kLogDebug = 15,    // "[D]"
  kLogTrace = 16,    // "[T]", and every level above
};

// Open flags of nvlog_open (bit values).
enum : int {
  kLogWriteHeader = 1,  // write the header text as the first line after opening
  kLogRotate = 2,       // rotate the numbered older copies before opening
  kLogByteOrderMark = 4 // start a file that did not exist yet with EF BB BF
};

#if defined(__GNUC__)
#define NVLOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define NVLOG_PRINTF(fmt, args)
#endif

// ---- Process-wide log API ------------------------------------------------------------
// One log per process, every call serialised on one mutex. Every logging call, push and
// pop does nothing while no log is open.

// Opens (or reopens) the process log at path with header and rotation. The new log
// inherits the context prefixes of the previous one, which is then drained and closed.
// When the file can't be opened, "nvlog_open(<path>, ...) failed" goes to the previous
// log (if any) and that log stays current.
void log_open(const char* path);
// Drains and closes the process log.
void log_close();

void log_error(const char* format, ...) NVLOG_PRINTF(1, 2);    // level 1
void log_warning(const char* format, ...) NVLOG_PRINTF(1, 2);  // level 2
void log_info(const char* format, ...) NVLOG_PRINTF(1, 2);     // level 3
// Writes a ready-made text at a level.
void log_string(int level, const std::string& text);

// A name from outside (a file, folder, stream or attribute name read from a medium, a path
// made of such names, a title someone typed) as a log line may hold it: every control
// character (C0, DEL, C1) and every byte that starts no valid UTF-8 character is written as
// "#" and two upper-case hexadecimal digits, the escape of recovered file names, so that no
// name rings the terminal, sends it an escape sequence or starts a line of its own. The
// engine's own texts (formats, reports) are not passed through it.
std::string log_name(std::string_view name);

// A prefix put in front of every line until the matching pop; prefixes are joined by
// blanks in push order. A null text pushes an empty prefix.
void log_push_context(const char* text);
// Pops the newest prefix; nothing when none is pushed.
void log_pop_context();

// The path of the log file (n = 0) or of its older copy n - 1 (n >= 1): for
// ".../ScanEngineLog.txt", 1 names ".../ScanEngineLog0.txt". Empty before the first
// log_open.
std::string log_rotated_path(int n);

// ---- Log file library ----------------------------------------------------------------

struct nvlog;

// Opens the file at path (UTF-8) with the given flags and returns a new log, or null
// when the file can't be opened.
nvlog* nvlog_open(const char* path, int flags);
// Waits until every queued line is written, closes the file and frees the log. Null is
// ignored. Must not be called from a task of the log's own queue.
void nvlog_close(nvlog* log);

// Formats one message and queues it for writing. An empty message is dropped.
void nvlog_printf(nvlog* log, int level, const char* format, ...) NVLOG_PRINTF(3, 4);
void nvlog_vprintf(nvlog* log, int level, const char* format, va_list args)
    NVLOG_PRINTF(3, 0);

void nvlog_push_prefix(nvlog* log, const char* prefix);
void nvlog_pop_prefix(nvlog* log);
// Replaces the prefixes of target with copies of those of source.
void nvlog_copy_prefixes(nvlog* source, nvlog* target);

// The bytes the writer appends for one line logged at `seconds`.`microseconds` since
// 1970: an hour header when the local hour, day, month or zone offset differs from
// *lastHourKey (which then takes the new key), then ":MM:SS.mmm: ", the tag and the text,
// and an LF unless the text ends with one. Empty, with *lastHourKey unchanged, for a
// level above the threshold or an empty text.
std::string nvlog_format_line(int level, int threshold, const std::string& text, int64_t seconds,
                              long microseconds, uint64_t* lastHourKey);

// Path of copy n of a log path: folder + stem + n + "." + extension; n = -1 is the
// path itself.
std::string nvlog_file_path(const std::string& path, int n);
// Shifts copies n down to -1 (the file itself) one number up, deleting copy `last`.
void nvlog_rotate(const std::string& path, int n, int last);
