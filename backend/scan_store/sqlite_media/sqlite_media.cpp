// The SQLite virtual file system over media.
#include "backend/scan_store/sqlite_media/sqlite_media.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/log_file.h"

namespace {

// What a connection may still spend. It lives in the connection's main file, which SQLite
// keeps exactly as long as the connection.
struct Budget {
  int step_period;          // steps between two progress-handler calls
  int64_t periods_left;     // progress-handler calls left
  int64_t check_left;       // the same for the quick check running now, -1 when none runs
  int64_t rows_left;
  std::chrono::steady_clock::time_point deadline;
  bool spent;
};

struct MediaFile {
  sqlite3_file base;
  Media* media;
  int64_t start;
  int64_t length;
  Budget budget;
  sqlite3* printf_runner;  // the private connection printf and format run on, once one ran
};

// The budget a connection gets when it opens (sqlt_media_set_budget).
std::mutex g_budget_mutex;
SqltMediaBudget g_budget = {kSqltMediaSteps, kSqltMediaMilliseconds, kSqltMediaRows, kSqltMediaStepPeriod};

// A figure of the budget: the one asked for, cut to its default.
int64_t budget_figure(int64_t asked, int64_t fallback) {
  return asked < 1 || asked > fallback ? fallback : asked;
}

// Live handles: number -> medium, each issued for one open.
std::mutex g_handles_mutex;
std::map<int64_t, Media*> g_handles;
int64_t g_next_handle = 0;

int64_t issue_handle(Media* media) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  const int64_t handle = ++g_next_handle;
  g_handles[handle] = media;
  return handle;
}

Media* take_handle(int64_t handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  const auto it = g_handles.find(handle);
  return it == g_handles.end() ? nullptr : it->second;
}

void withdraw_handle(int64_t handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  g_handles.erase(handle);
}

int file_close(sqlite3_file* file) {
  auto* f = reinterpret_cast<MediaFile*>(file);
  sqlite3_close(f->printf_runner);
  f->printf_runner = nullptr;
  return SQLITE_OK;
}

int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<MediaFile*>(file);
  if (amount < 0 || offset < 0 || offset > f->length || amount > f->length - offset) return SQLITE_IOERR_READ;
  if (amount == 0) return SQLITE_OK;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t at = f->start + offset;
  int left = amount;
  while (left > 0) {
    const int32_t n = left < kMediaMaxRequest ? left : kMediaMaxRequest;
    // Through the read-ahead reader when the medium has one; a short read is an error,
    // never zero-filled.
    if (media_seek(f->media, at) != 0 || media_read(f->media, out, n) != n) return SQLITE_IOERR_READ;
    out += n;
    at += n;
    left -= n;
  }
  return SQLITE_OK;
}

int file_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_IOERR_WRITE; }
int file_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_IOERR_TRUNCATE; }
int file_sync(sqlite3_file*, int) { return SQLITE_IOERR_FSYNC; }
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  *size = reinterpret_cast<MediaFile*>(file)->length;
  return SQLITE_OK;
}
int file_lock(sqlite3_file*, int) { return SQLITE_OK; }
int file_unlock(sqlite3_file*, int) { return SQLITE_OK; }
int file_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int file_sector_size(sqlite3_file*) { return 512; }
int file_device_characteristics(sqlite3_file*) { return 0; }

sqlite3_io_methods make_io_methods() {
  sqlite3_io_methods m{};
  m.iVersion = 1;
  m.xClose = file_close;
  m.xRead = file_read;
  m.xWrite = file_write;
  m.xTruncate = file_truncate;
  m.xSync = file_sync;
  m.xFileSize = file_size;
  m.xLock = file_lock;
  m.xUnlock = file_unlock;
  m.xCheckReservedLock = file_check_reserved;
  m.xFileControl = file_control;
  m.xSectorSize = file_sector_size;
  m.xDeviceCharacteristics = file_device_characteristics;
  return m;
}
const sqlite3_io_methods kIoMethods = make_io_methods();

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int, int* out_flags) {
  auto* f = reinterpret_cast<MediaFile*>(file);
  // SQLite calls close only on a file whose methods are set: leave them unset on failure.
  f->base.pMethods = nullptr;
  const int64_t handle = name ? sqlite3_uri_int64(name, "media", 0) : 0;
  const int64_t pos = name ? sqlite3_uri_int64(name, "pos", 0) : 0;
  const int64_t len = name ? sqlite3_uri_int64(name, "len", 0) : 0;
  Media* media = handle > 0 ? take_handle(handle) : nullptr;
  if (!media || len <= 0 || pos < 0 || pos > media_get_size(media) - len) {
    log_info("%s: bad uri %s", "sqlt_media_xOpen", name ? name : "(null)");
    return SQLITE_CANTOPEN;
  }
  f->media = media;
  f->start = pos;
  f->length = len;
  f->printf_runner = nullptr;
  f->base.pMethods = &kIoMethods;
  if (out_flags) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char*, int) { return SQLITE_READONLY; }

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  *out = name && std::strcmp(name, "dummy.db") == 0 && !(flags & 1) ? 1 : 0;
  return SQLITE_OK;
}

int vfs_full_path(sqlite3_vfs*, const char* name, int size, char* out) {
  if (size <= 0) return SQLITE_CANTOPEN;
  std::snprintf(out, size_t(size), "%s", name ? name : "");
  return SQLITE_OK;
}

// What this file system does not provide comes from the default one.
sqlite3_vfs* fallback() { return sqlite3_vfs_find(nullptr); }
int vfs_randomness(sqlite3_vfs*, int n, char* out) {
  sqlite3_vfs* d = fallback();
  return d && d->xRandomness ? d->xRandomness(d, n, out) : 0;
}
int vfs_sleep(sqlite3_vfs*, int micro) {
  sqlite3_vfs* d = fallback();
  return d && d->xSleep ? d->xSleep(d, micro) : 0;
}
int vfs_current_time(sqlite3_vfs*, double* out) {
  sqlite3_vfs* d = fallback();
  return d && d->xCurrentTime ? d->xCurrentTime(d, out) : SQLITE_ERROR;
}

// Version 1: no extension loading, nothing past the current time.
sqlite3_vfs make_vfs() {
  sqlite3_vfs v{};
  v.iVersion = 1;
  v.szOsFile = int(sizeof(MediaFile));
  v.mxPathname = 255;
  v.zName = kSqltMediaVfsName;
  v.xOpen = vfs_open;
  v.xDelete = vfs_delete;
  v.xAccess = vfs_access;
  v.xFullPathname = vfs_full_path;
  v.xRandomness = vfs_randomness;
  v.xSleep = vfs_sleep;
  v.xCurrentTime = vfs_current_time;
  return v;
}
sqlite3_vfs g_vfs = make_vfs();

// The progress handler: nonzero interrupts the running statement.
int budget_check(void* data) {
  auto* b = static_cast<Budget*>(data);
  if (b->spent || --b->periods_left < 0 || std::chrono::steady_clock::now() >= b->deadline) {
    b->spent = true;
    return 1;
  }
  // The quick check's own budget stops the check only, not the connection.
  if (b->check_left >= 0 && --b->check_left < 0) return 1;
  return 0;
}

// The main file of a connection of this file system, or null for any other.
MediaFile* media_file_of(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      file->pMethods != &kIoMethods)
    return nullptr;
  return reinterpret_cast<MediaFile*>(file);
}

// The budget of a connection of this file system, or null for any other.
Budget* budget_of(sqlite3* db) {
  MediaFile* file = media_file_of(db);
  return file ? &file->budget : nullptr;
}

// SQLite's printf (3.40) repeats the character of a %c conversion once per unit of its
// precision, one append at a time, and goes on after the result has outgrown the length
// limit: printf('%.*c', 2000000000, 'x') takes seconds within one step of a statement, where
// no progress check comes, and a row may call it many times. So on a found database printf
// and format are SQLite's own run on a private in-memory connection, once no %c conversion
// asks for more characters than the found connection's length limit; for one that does the
// answer is NULL at once, as SQLite's own gives it after those seconds.

// Whether a %c conversion of the format repeats its character more than `limit` times. The
// format and the arguments are read as SQLite's printf reads them: flags, a width and a
// precision each from digits or from the next argument ('*', truncated to an int, a negative
// precision taken as its magnitude), and one argument for each conversion but %% and %n; an
// unknown conversion ends the formatting.
bool repeats_past(const char* format, int argc, sqlite3_value** argv, int64_t limit) {
  int next = 0;
  const auto int_arg = [&]() -> int32_t {
    return next < argc ? int32_t(uint32_t(uint64_t(sqlite3_value_int64(argv[next++])))) : 0;
  };
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    char c = *++p;
    if (c == 0) return false;
    int64_t precision = -1;
    bool done = false;
    do {
      switch (c) {
        case '-': case '+': case ' ': case '#': case '!': case '0': case ',':
          break;
        case 'l':
          c = *++p;
          if (c == 'l') c = *++p;
          done = true;
          break;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
          while ((c = *++p) >= '0' && c <= '9') {
          }
          if (c != '.' && c != 'l') done = true;
          else --p;
          break;
        case '*':
          int_arg();
          if ((c = p[1]) != '.' && c != 'l') {
            c = *++p;
            done = true;
          }
          break;
        case '.':
          c = *++p;
          if (c == '*') {
            const int32_t px = int_arg();
            precision = px >= 0 ? px : px >= -2147483647 ? -int64_t(px) : -1;
            c = *++p;
          } else {
            uint32_t px = 0;
            while (c >= '0' && c <= '9') {
              px = px * 10 + uint32_t(c - '0');
              c = *++p;
            }
            precision = px & 0x7fffffff;
          }
          if (c == 'l') --p;
          else done = true;
          break;
        default:
          done = true;
          break;
      }
    } while (!done && (c = *++p) != 0);
    switch (c) {
      case 'c':
        if (precision > limit) return true;
        ++next;
        break;
      case '%': case 'n':
        break;
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p': case 'r':
      case 'f': case 'e': case 'E': case 'g': case 'G':
      case 's': case 'z': case 'q': case 'Q': case 'w':
        ++next;
        break;
      default:
        return false;
    }
  }
  return false;
}

void found_printf(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* f = static_cast<MediaFile*>(sqlite3_user_data(context));
  const auto* format = argc > 0 ? reinterpret_cast<const char*>(sqlite3_value_text(argv[0])) : nullptr;
  if (!format) return;  // NULL, as SQLite's own
  sqlite3* db = sqlite3_context_db_handle(context);
  const int limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
  if (repeats_past(format, argc - 1, argv + 1, limit)) return;
  if (!f->printf_runner) {
    if (sqlite3_open_v2(":memory:", &f->printf_runner, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(f->printf_runner);
      f->printf_runner = nullptr;
      sqlite3_result_error_nomem(context);
      return;
    }
    sqlite3_limit(f->printf_runner, SQLITE_LIMIT_LENGTH, limit);
  }
  std::string sql = "SELECT printf(?";
  for (int i = 1; i < argc; ++i) sql += ",?";
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(f->printf_runner, sql.c_str(), int(sql.size()), &stmt, nullptr);
  for (int i = 0; rc == SQLITE_OK && i < argc; ++i) rc = sqlite3_bind_value(stmt, i + 1, argv[i]);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    sqlite3_result_value(context, sqlite3_column_value(stmt, 0));
  } else if (rc == SQLITE_TOOBIG) {
    sqlite3_result_error_toobig(context);
  } else {
    sqlite3_result_error(context, sqlite3_errmsg(f->printf_runner), -1);
    sqlite3_result_error_code(context, rc);
  }
  sqlite3_finalize(stmt);
}

}  // namespace

int sqlt_media_register() {
  static std::once_flag once;
  static int rc = SQLITE_OK;
  std::call_once(once, [] { rc = sqlite3_vfs_register(&g_vfs, 0); });
  return rc;
}

void sqlt_media_set_budget(const SqltMediaBudget* budget) {
  SqltMediaBudget set = {kSqltMediaSteps, kSqltMediaMilliseconds, kSqltMediaRows, kSqltMediaStepPeriod};
  if (budget) {
    set.steps = budget_figure(budget->steps, kSqltMediaSteps);
    set.milliseconds = budget_figure(budget->milliseconds, kSqltMediaMilliseconds);
    set.rows = budget_figure(budget->rows, kSqltMediaRows);
    set.step_period = int(budget_figure(budget->step_period, kSqltMediaStepPeriod));
  }
  std::lock_guard<std::mutex> lock(g_budget_mutex);
  g_budget = set;
}

int sqlt_media_open(Media* media, int64_t start, int64_t length, sqlite3** db) {
  if (!db) return SQLITE_MISUSE;
  *db = nullptr;
  int rc = sqlt_media_register();
  if (rc != SQLITE_OK) return rc;
  const int64_t handle = media ? issue_handle(media) : 0;
  char uri[100];
  std::snprintf(uri, sizeof uri, "file:%s?media=%" PRId64 "&pos=%" PRId64 "&len=%" PRId64, "dummy.db",
                handle, start, length);
  rc = sqlite3_open_v2(uri, db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, kSqltMediaVfsName);
  // The handle served this open only.
  if (handle) withdraw_handle(handle);
  if (rc != SQLITE_OK) {
    sqlite3_close(*db);
    *db = nullptr;
    return rc;
  }
  sqlite3* c = *db;
  MediaFile* file = media_file_of(c);
  Budget* budget = file ? &file->budget : nullptr;
  if (!budget) {
    sqlite3_close(c);
    *db = nullptr;
    return SQLITE_CANTOPEN;
  }
  SqltMediaBudget set;
  {
    std::lock_guard<std::mutex> lock(g_budget_mutex);
    set = g_budget;
  }
  budget->step_period = set.step_period;
  // SQLite calls the handler at the first jump once the period's steps are done, so a call
  // may stand for more steps than the period: never more calls than the default budget gives.
  budget->periods_left = std::min(set.steps / set.step_period, kSqltMediaSteps / kSqltMediaStepPeriod);
  budget->check_left = -1;
  budget->rows_left = set.rows;
  budget->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(set.milliseconds);
  budget->spent = false;
  sqlite3_progress_handler(c, set.step_period, budget_check, budget);
  // Found data is hostile: nothing in its schema runs as trusted, nothing loads code.
  sqlite3_db_config(c, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(c, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(c, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(c, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(c, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_enable_load_extension(c, 0);
  sqlite3_limit(c, SQLITE_LIMIT_LENGTH, 1000000);
  sqlite3_limit(c, SQLITE_LIMIT_SQL_LENGTH, 100000);
  sqlite3_limit(c, SQLITE_LIMIT_ATTACHED, 0);
  // printf and format checked first (see found_printf); both are innocuous and deterministic,
  // as SQLite's own, so a schema that uses them still reads.
  for (const char* name : {"printf", "format"}) {
    if (sqlite3_create_function_v2(c, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, file,
                                   found_printf, nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(c);
      *db = nullptr;
      return SQLITE_CANTOPEN;
    }
  }
  return SQLITE_OK;
}

int sqlt_media_step(sqlite3_stmt* stmt) {
  Budget* budget = stmt ? budget_of(sqlite3_db_handle(stmt)) : nullptr;
  if (budget && budget->spent) return SQLITE_INTERRUPT;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW && budget && --budget->rows_left < 0) {
    budget->spent = true;
    return SQLITE_INTERRUPT;
  }
  return rc;
}

int sqlt_media_quick_check(sqlite3* db, int64_t step_budget) {
  Budget* budget = budget_of(db);
  if (!budget) return -1;
  budget->check_left = step_budget < 0 ? 0 : step_budget / budget->step_period + 1;
  sqlite3_stmt* stmt = nullptr;
  int verdict = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1);", -1, &stmt, nullptr) == SQLITE_OK) {
    if (sqlt_media_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      verdict = text && std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0 ? 1 : 0;
    }
  }
  sqlite3_finalize(stmt);
  budget->check_left = -1;
  return verdict;
}
