// The extended-attribute store of an HFS+ scan ("attrs.db").
#include "backend/filesystems/hfs/hfs_xattr_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/storage.h"
#include "common/u8string.h"

namespace {

// With no connection at hand the text comes from sqlite3_errstr(rc). The site number tells apart
// the calls that log under the same where.
void logDb(const char* where, int site, sqlite3* db, int rc) {
  log_info("%s[%d]: %s (%d)\n", where, site, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
}

// Runs one statement; a failure is logged under where and site.
int exec(sqlite3* db, const char* sql, const char* where, int site) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) logDb(where, site, db, rc);
  return rc;
}

// Prepares a statement once; false (logged) on failure.
bool prepareOnce(HfsAttrs* s, sqlite3_stmt** stmt, const char* sql, const char* where, int site) {
  // The statement stays in the store for reuse until hfs_attrs_destroy finalizes it, so callers
  // reset it before they bind new values. A failed prepare leaves the pointer null, and the next
  // call tries again.
  if (*stmt) return true;
  const int rc = sqlite3_prepare_v2(s->db, sql, -1, stmt, nullptr);
  if (rc == SQLITE_OK) return true;
  logDb(where, site, s->db, rc);
  *stmt = nullptr;
  return false;
}

// SQLite refuses to close a connection that still has statements, so the statements cached in the
// store pass through here before sqlite3_close. The code returned is the error of the statement's
// last failed step, not a failure to free it.
void finalize(HfsAttrs* s, sqlite3_stmt** stmt, int site) {
  if (!*stmt) return;
  const int rc = sqlite3_finalize(*stmt);
  if (rc != SQLITE_OK) logDb("hfs_attrs_destroy", site, s->db, rc);
  *stmt = nullptr;
}

// The places of a value stored in several: 0 (none: the value is in one place), their count,
// or -1 when the rows cannot describe one value (a number missing or repeated, too many).
int runsOf(HfsAttrs* s, int64_t id, int64_t nameId, int64_t start, std::vector<HfsAttrRun>* runs) {
  runs->clear();
  // Without the runs table the SELECT below could not be prepared, and that would be taken for bad
  // rows (-1) instead of a value in one place (0).
  if (!s->has_runs) return 0;
  if (!prepareOnce(s, &s->select_runs,
                   "SELECT DISTINCT seq, offset, length FROM runs WHERE file_id = ? AND name_id = ? AND start = ? "
                   "ORDER BY seq;",
                   "hfs_attrs_runs", 1))
    return -1;
  // Binding to a statement that has been stepped and not reset fails with SQLITE_MISUSE, so the
  // reset comes first.
  sqlite3_reset(s->select_runs);
  sqlite3_bind_int64(s->select_runs, 1, id);
  sqlite3_bind_int64(s->select_runs, 2, nameId);
  sqlite3_bind_int64(s->select_runs, 3, start);
  int rc;
  bool bad = false;
  while ((rc = sqlite3_step(s->select_runs)) == SQLITE_ROW) {
    // Rows arrive sorted by seq, so each must carry the number of runs already taken. Rows 0, 1, 2
    // pass; 0, 2 stops at the 2 because one run is held. DISTINCT folds exact repeats, but two
    // different places under one seq stay two rows, as in 0, 1, 1, and stop at the second 1.
    if (sqlite3_column_int64(s->select_runs, 0) != static_cast<int64_t>(runs->size()) ||
        runs->size() >= static_cast<size_t>(kHfsAttrMaxRuns)) {
      bad = true;
      break;
    }
    runs->push_back({sqlite3_column_int64(s->select_runs, 1), sqlite3_column_int64(s->select_runs, 2)});
  }
  // After a break for bad rows rc is still SQLITE_ROW, which is no database error, so it is not
  // logged.
  if (!bad && rc != SQLITE_DONE) logDb("hfs_attrs_runs", 2, s->db, rc);
  sqlite3_reset(s->select_runs);
  if (bad || rc != SQLITE_DONE) return -1;
  return static_cast<int>(runs->size());
}

// The places of a listed value, checked against the medium: 0 with them in *runs (its attrs
// row's place for a value stored in one), or -1 (logged) when they cannot hold it.
int placesOf(Media* media, HfsAttrs* s, int64_t id, const HfsAttrEntry& e, std::vector<HfsAttrRun>* runs) {
  const int64_t size = media_get_size(media);
  // A length out of range skips the query and falls back to the row's own place, which the range
  // check below then refuses. The rows of hfs_attrs_store_damaged end there too, by their offset
  // of -1 if not by their length.
  const int n = e.length > 0 && e.length <= kHfsAttrMaxLength ? runsOf(s, id, e.name_id, e.offset, runs) : 0;
  if (n < 0) return -1;
  if (n == 0) *runs = {{e.offset, e.length}};
  int64_t total = 0;
  for (const HfsAttrRun& r : *runs) {
    // The offset is compared with the size before it is subtracted, and the end is tested without
    // adding offset and length, so huge values read from the store cannot overflow. On a medium of
    // 1000 bytes, offset 900 with length 100 passes and length 101 is refused.
    if (r.length <= 0 || r.length > kHfsAttrMaxLength || r.offset < 0 || r.offset > size ||
        r.length > size - r.offset) {
      // An empty value is refused like the others but is not worth a log line.
      if (r.length != 0) log_info("%s: attribute at %lld, length %lld outside the medium\n", "hfs_attrs_retrieve",
                                  static_cast<long long>(r.offset), static_cast<long long>(r.length));
      return -1;
    }
    total += r.length;
  }
  // The runs must add up to the length in the attrs row: 4096 + 4096 + 808 serves a value of 9000
  // bytes, and a lost last run makes the sum 8192 and the value is refused.
  if (total != e.length) {
    log_info("%s: attribute runs of %lld bytes for a value of %lld\n", "hfs_attrs_retrieve",
             static_cast<long long>(total), static_cast<long long>(e.length));
    return -1;
  }
  return 0;
}

// Hands the bytes of the runs to sink in pieces of at most kHfsAttrReadChunk: 0,
// status::kCopyShortRead when some could not be read (handed on as zeros), or
// status::kShortWrite when sink refused a piece. With filled, a piece that fails on sectors
// the drive cannot give is read again around them (media_read_filling): only they go as
// zeros, their byte ranges of the value noted there, and the value counts as read.
int streamRuns(Media* media, const std::vector<HfsAttrRun>& runs, const HfsAttrSink& sink,
               UnreadableRanges* filled = nullptr) {
  int64_t largest = 0;
  for (const HfsAttrRun& r : runs) largest = std::max(largest, r.length);
  // One buffer serves all runs, as large as the longest run or one chunk, whichever is smaller;
  // every piece below fits in it. The caller has passed the runs through placesOf, so their
  // lengths are positive and bounded.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(largest, kHfsAttrReadChunk)));
  int result = 0;
  int64_t valueAt = 0;  // of the run's first byte in the value
  for (const HfsAttrRun& r : runs) {
    for (int64_t done = 0; done < r.length;) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(r.length - done, kHfsAttrReadChunk));
      int32_t got = 0;
      // A failed seek leaves got at 0, so the whole piece goes on to the filling read or to the
      // zeros below.
      if (media_seek(media, r.offset + done) != 0) {
        log_info("%s: Can't seek\n", "hfs_attrs_retrieve");
      } else {
        // media_read may give fewer bytes than asked for, so the loop goes on from where it
        // stopped; 0 or a negative result ends it with got short of n.
        while (got < n) {
          const int k = media_read(media, buffer.data() + got, n - got);
          if (k <= 0) {
            log_info("%s: Can't read\n", "hfs_attrs_retrieve");
            break;
          }
          got += k;
        }
      }
      if (got < n && filled) {
        const int64_t from = r.offset + done, at = valueAt + done;
        // The callback gets positions on the medium and notes them as positions in the value. For
        // a run at 100000 whose first byte is byte 8192 of the value, a gap from 100512 to 101024
        // is noted as 8704 to 9216.
        got = static_cast<int32_t>(media_read_filling(media, from, buffer.data(), n, got, 0,
                                                      [filled, from, at](int64_t a, int64_t b) {
                                                        filled->add(at + (a - from), at + (b - from));
                                                      }));
      }
      // The rest of the piece is cleared, since the buffer may hold bytes of an earlier piece, and
      // the sink still gets n bytes so that later ones keep their place in the value. The
      // short-read status stays set while the remaining pieces are read and handed on.
      if (got < n) {
        std::fill(buffer.begin() + got, buffer.begin() + n, 0);
        result = status::kCopyShortRead;
      }
      if (!sink(buffer.data(), static_cast<uint32_t>(n))) return status::kShortWrite;
      done += n;
    }
    valueAt += r.length;
  }
  return result;
}

// The bytes of a listed value read into memory (for the callers that want them whole; a
// value is at most kHfsAttrMaxLength): none when its places cannot hold it.
std::vector<uint8_t> readValue(Media* media, HfsAttrs* s, int64_t id, const HfsAttrEntry& e) {
  std::vector<HfsAttrRun> runs;
  std::vector<uint8_t> data;
  if (placesOf(media, s, id, e, &runs) != 0) return data;
  try {
    // The full length is reserved up front, so the inserts below need no further allocation, and a
    // value too large for memory comes back empty instead of throwing.
    data.reserve(static_cast<size_t>(e.length));
  } catch (const std::bad_alloc&) {
    return data;
  }
  // The status is not passed on: bytes that could not be read stand as zeros in the result, which
  // still has the value's full length.
  streamRuns(media, runs, [&data](const uint8_t* d, uint32_t n) {
    data.insert(data.end(), d, d + n);
    return true;
  });
  return data;
}

// The attrs row of one named attribute: true with its name id, offset and length.
bool findAttribute(HfsAttrs* s, int64_t id, const char* name, int64_t* nameId, int64_t* offset, int64_t* length) {
  // The three outputs are written only when a row is found. The columns are read before the reset,
  // because the row is gone after it.
  if (!prepareOnce(s, &s->select_one,
                   "SELECT offset, length, name_id FROM attrs, names WHERE file_id = ? AND names.name = ? AND "
                   "attrs.name_id = names.id LIMIT 1;",
                   "hfs_attrs_retrieve_attribute", 1))
    return false;
  sqlite3_reset(s->select_one);
  sqlite3_bind_int64(s->select_one, 1, id);
  sqlite3_bind_text(s->select_one, 2, name, -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(s->select_one);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) logDb("hfs_attrs_retrieve_attribute", 2, s->db, rc);
    sqlite3_reset(s->select_one);
    return false;
  }
  *offset = sqlite3_column_int64(s->select_one, 0);
  *length = sqlite3_column_int64(s->select_one, 1);
  *nameId = sqlite3_column_int64(s->select_one, 2);
  sqlite3_reset(s->select_one);
  return true;
}

}  // namespace

// Opens attrs.db in folder; a mode other than kHfsAttrsWrite counts as reading. A reader needs an
// existing file and gets null without a log line when there is none, while a writer creates the
// file and its tables. The caller owns the result and must end it with hfs_attrs_destroy, which
// commits what a writer stored and builds the indexes.
HfsAttrs* hfs_attrs_new(storage* folder, int mode) {
  if (!folder) return nullptr;
  norvale::u8string path;
  storage_join(path, folder, "attrs.db");
  const int flags = mode == kHfsAttrsWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  bool isFolder = false;
  if (mode != kHfsAttrsWrite && (!sys_exists(path.bytes(), &isFolder) || isFolder)) return nullptr;
  auto* s = new (std::nothrow) HfsAttrs;
  if (!s) return nullptr;
  s->mode = mode == kHfsAttrsWrite ? kHfsAttrsWrite : kHfsAttrsRead;
  const int rc = sqlite3_open_v2(path.c_str(), &s->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    logDb("hfs_attrs_new", 1, s->db, rc);
    // sqlite3_open_v2 usually hands out a connection even when it fails, and that has to be
    // closed; closing null does nothing.
    sqlite3_close(s->db);
    delete s;
    return nullptr;
  }
  if (s->mode == kHfsAttrsRead) {
    // A reader cannot add tables, so it notes which of the optional ones exist. runsOf and
    // hfs_attrs_list choose their path by these flags. If the prepare fails, the table counts as
    // absent.
    const auto hasTable = [s](const char* name) {
      sqlite3_stmt* stmt = nullptr;
      bool has = false;
      if (sqlite3_prepare_v2(s->db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?;", -1, &stmt,
                             nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC);
        has = sqlite3_step(stmt) == SQLITE_ROW;
      }
      sqlite3_finalize(stmt);
      return has;
    };
    s->has_runs = hasTable("runs");
    s->has_damaged = hasTable("damaged");
    return s;
  }
  // These settings trade crash protection for speed: a crash or power loss while writing can leave
  // the database corrupt, and without a journal there is no rollback. Their failure is only
  // logged, as the store works without them.
  exec(s->db, "PRAGMA synchronous = OFF;", "hfs_attrs_new", 2);
  exec(s->db, "PRAGMA journal_mode = OFF;", "hfs_attrs_new", 3);
  exec(s->db, "PRAGMA cache_size = 102400;", "hfs_attrs_new", 4);
  if (exec(s->db, "CREATE TABLE IF NOT EXISTS attrs (file_id INTEGER, name_id INTEGER, offset INTEGER, length INTEGER);",
           "hfs_attrs_new", 5) != SQLITE_OK ||
      exec(s->db, "CREATE TABLE IF NOT EXISTS names (id INTEGER PRIMARY KEY, name TEXT);", "hfs_attrs_new", 6) !=
          SQLITE_OK ||
      exec(s->db,
           "CREATE TABLE IF NOT EXISTS runs (file_id INTEGER, name_id INTEGER, start INTEGER, seq INTEGER, "
           "offset INTEGER, length INTEGER);",
           "hfs_attrs_new", 8) != SQLITE_OK ||
      exec(s->db, "CREATE TABLE IF NOT EXISTS damaged (file_id INTEGER, name_id INTEGER, start INTEGER, why INTEGER);",
           "hfs_attrs_new", 10) != SQLITE_OK) {
    sqlite3_close(s->db);
    delete s;
    return nullptr;
  }
  // Inserts run faster with no index to maintain. hfs_attrs_destroy creates the same three again
  // without IF NOT EXISTS, so the names here and there must match, or finishing a reopened store
  // would fail on an index that is still there.
  exec(s->db, "DROP INDEX IF EXISTS file_id;", "hfs_attrs_new", 7);
  exec(s->db, "DROP INDEX IF EXISTS runs_id;", "hfs_attrs_new", 9);
  exec(s->db, "DROP INDEX IF EXISTS damaged_id;", "hfs_attrs_new", 11);
  // The names table has no unique constraint, so this cache is what keeps a reopened store from
  // giving a known name a second id.
  hfs_attrs_load_names_cache(s);
  return s;
}

int hfs_attrs_mode(const HfsAttrs* store) { return store ? store->mode : -1; }

void hfs_attrs_load_names_cache(HfsAttrs* s) {
  if (!s || !s->db) return;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(s->db, "SELECT id, name FROM names;", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    logDb("hfs_attrs_load_names_cache", 1, s->db, rc);
    return;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    if (text) s->names[text] = sqlite3_column_int64(stmt, 0);
  }
  // The loop above ends on an error just as it does after the last row; the finalize returns that
  // error, and the names read so far stay in the cache.
  rc = sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) logDb("hfs_attrs_load_names_cache", 2, s->db, rc);
}

// Returns the id under which attrs, runs and damaged rows refer to a name, or -1. A known name is
// answered from the cache without touching the database; a new one is inserted and then cached.
int64_t hfs_attrs_get_insert_name_id(HfsAttrs* s, const char* name) {
  if (!s || !s->db || !name) return -1;
  const auto found = s->names.find(name);
  if (found != s->names.end()) return found->second;
  if (!prepareOnce(s, &s->insert_name, "INSERT INTO names VALUES (NULL, ?);", "hfs_attrs_get_insert_name_id", 1))
    return -1;
  // The reset reports the error of the statement's previous step, so a message from here is about
  // the earlier insert. The statement is ready for use either way.
  int rc = sqlite3_reset(s->insert_name);
  if (rc != SQLITE_OK) logDb("hfs_attrs_get_insert_name_id", 2, s->db, rc);
  rc = sqlite3_bind_text(s->insert_name, 1, name, -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) logDb("hfs_attrs_get_insert_name_id", 3, s->db, rc);
  rc = sqlite3_step(s->insert_name);
  if (rc != SQLITE_DONE) {
    logDb("hfs_attrs_get_insert_name_id", 4, s->db, rc);
    return -1;
  }
  // The NULL id lets SQLite choose the key, which has to be read before another insert on this
  // connection replaces it.
  const int64_t id = sqlite3_last_insert_rowid(s->db);
  s->names[name] = id;
  return id;
}

// Records where a value lies on the medium, not its bytes: data is tested for null and otherwise
// unused. Calls with an empty name or a length of 0 or less are dropped silently.
void hfs_attrs_store(HfsAttrs* s, int64_t id, const char* name, const void* data, int32_t length, int64_t offset) {
  if (!s || s->mode != kHfsAttrsWrite || !s->db || !name || !*name || !data || length <= 0) return;
  // One transaction spans all inserts from the first to hfs_attrs_destroy, which commits it;
  // otherwise each insert would be a transaction of its own.
  if (!s->in_transaction) {
    exec(s->db, "BEGIN TRANSACTION;", "hfs_attrs_store", 1);
    s->in_transaction = true;
  }
  const int64_t nameId = hfs_attrs_get_insert_name_id(s, name);
  if (nameId == -1) return;
  if (!prepareOnce(s, &s->insert_attr, "INSERT INTO attrs VALUES (?, ?, ?, ?);", "hfs_attrs_store", 2)) return;
  int rc = sqlite3_reset(s->insert_attr);
  if (rc != SQLITE_OK) logDb("hfs_attrs_store", 3, s->db, rc);
  sqlite3_bind_int64(s->insert_attr, 1, id);
  sqlite3_bind_int64(s->insert_attr, 2, nameId);
  sqlite3_bind_int64(s->insert_attr, 3, offset);
  sqlite3_bind_int(s->insert_attr, 4, length);
  rc = sqlite3_step(s->insert_attr);
  if (rc != SQLITE_DONE) logDb("hfs_attrs_store", 4, s->db, rc);
}

// Stores a value that lies in several places. The first run's offset is the attrs row's offset and
// also the start column of the runs and damaged rows, which together with file and name ties the
// three tables to one another. The runs are checked before the first insert, so a bad one leaves
// nothing half stored.
void hfs_attrs_store_runs(HfsAttrs* s, int64_t id, const char* name, const std::vector<HfsAttrRun>& runs,
                          int damage) {
  if (!s || s->mode != kHfsAttrsWrite || !s->db || !name || !*name || runs.empty() ||
      runs.size() > static_cast<size_t>(kHfsAttrMaxRuns))
    return;
  int64_t total = 0;
  for (const HfsAttrRun& r : runs) {
    if (r.length <= 0 || r.length > kHfsAttrMaxLength) return;
    total += r.length;
  }
  if (total > kHfsAttrMaxLength) return;
  // hfs_attrs_store wants a pointer that is not null but reads nothing through it, so one byte is
  // enough.
  const uint8_t none = 0;
  hfs_attrs_store(s, id, name, &none, static_cast<int32_t>(total), runs[0].offset);
  const int64_t nameId = hfs_attrs_get_insert_name_id(s, name);
  if (nameId == -1) return;
  if (damage != 0 &&
      prepareOnce(s, &s->insert_damaged, "INSERT INTO damaged VALUES (?, ?, ?, ?);", "hfs_attrs_store_runs", 3)) {
    sqlite3_reset(s->insert_damaged);
    sqlite3_bind_int64(s->insert_damaged, 1, id);
    sqlite3_bind_int64(s->insert_damaged, 2, nameId);
    sqlite3_bind_int64(s->insert_damaged, 3, runs[0].offset);
    sqlite3_bind_int(s->insert_damaged, 4, damage);
    const int rc = sqlite3_step(s->insert_damaged);
    if (rc != SQLITE_DONE) logDb("hfs_attrs_store_runs", 4, s->db, rc);
  }
  if (!prepareOnce(s, &s->insert_run, "INSERT INTO runs VALUES (?, ?, ?, ?, ?, ?);", "hfs_attrs_store_runs", 1))
    return;
  // Runs of 4096 bytes at 5000 and 904 bytes at 20000 give an attrs row with offset 5000 and
  // length 5000, and two runs rows with start 5000: seq 0 for the first and seq 1 for the second.
  for (size_t i = 0; i < runs.size(); ++i) {
    sqlite3_reset(s->insert_run);
    sqlite3_bind_int64(s->insert_run, 1, id);
    sqlite3_bind_int64(s->insert_run, 2, nameId);
    sqlite3_bind_int64(s->insert_run, 3, runs[0].offset);
    sqlite3_bind_int64(s->insert_run, 4, static_cast<int64_t>(i));
    sqlite3_bind_int64(s->insert_run, 5, runs[i].offset);
    sqlite3_bind_int64(s->insert_run, 6, runs[i].length);
    const int rc = sqlite3_step(s->insert_run);
    if (rc != SQLITE_DONE) logDb("hfs_attrs_store_runs", 2, s->db, rc);
  }
}

// Lists an attribute whose value has no usable place, with the length it claims and the reason.
// Several such rows for the same file and name share the offset -1, so hfs_attrs_destroy keeps the
// first of them.
void hfs_attrs_store_damaged(HfsAttrs* s, int64_t id, const char* name, uint64_t claimed, int why) {
  // No place: readers, which refuse a negative offset, never read one.
  constexpr int64_t offset = -1;
  if (!s || s->mode != kHfsAttrsWrite || !s->db || !name || !*name || why == 0) return;
  if (!s->in_transaction) {
    exec(s->db, "BEGIN TRANSACTION;", "hfs_attrs_store_damaged", 1);
    s->in_transaction = true;
  }
  const int64_t nameId = hfs_attrs_get_insert_name_id(s, name);
  if (nameId == -1) return;
  // Without the cap a claim above INT64_MAX would turn negative in the cast.
  const auto length = static_cast<int64_t>(std::min<uint64_t>(claimed, INT64_MAX));
  // hfs_attrs_store uses the same cached statement, and whichever call comes first prepares it, so
  // the SQL text must stay the same in both places. The same holds for insert_damaged and
  // hfs_attrs_store_runs.
  if (!prepareOnce(s, &s->insert_attr, "INSERT INTO attrs VALUES (?, ?, ?, ?);", "hfs_attrs_store", 2)) return;
  sqlite3_reset(s->insert_attr);
  sqlite3_bind_int64(s->insert_attr, 1, id);
  sqlite3_bind_int64(s->insert_attr, 2, nameId);
  sqlite3_bind_int64(s->insert_attr, 3, offset);
  sqlite3_bind_int64(s->insert_attr, 4, length);
  int rc = sqlite3_step(s->insert_attr);
  if (rc != SQLITE_DONE) logDb("hfs_attrs_store_damaged", 2, s->db, rc);
  if (!prepareOnce(s, &s->insert_damaged, "INSERT INTO damaged VALUES (?, ?, ?, ?);", "hfs_attrs_store_runs", 3))
    return;
  sqlite3_reset(s->insert_damaged);
  sqlite3_bind_int64(s->insert_damaged, 1, id);
  sqlite3_bind_int64(s->insert_damaged, 2, nameId);
  sqlite3_bind_int64(s->insert_damaged, 3, offset);
  sqlite3_bind_int(s->insert_damaged, 4, why);
  rc = sqlite3_step(s->insert_damaged);
  if (rc != SQLITE_DONE) logDb("hfs_attrs_store_damaged", 3, s->db, rc);
}

// Lists a file's attributes in the order they were stored, without looking at the medium, so
// entries whose places cannot be read are included. When a step fails the result is -1, but the
// rows read before it remain in out.
int hfs_attrs_list(HfsAttrs* s, int64_t id, std::vector<HfsAttrEntry>* out) {
  if (!out) return -1;
  out->clear();
  if (!s || s->mode != kHfsAttrsRead || !s->db) return -1;
  // A store without the damaged table knows of no damage.
  const char* sql = s->has_damaged
                        ? "SELECT names.name, attrs.offset, attrs.length, attrs.name_id, (SELECT MAX(why) FROM damaged "
                          "WHERE damaged.file_id = attrs.file_id AND damaged.name_id = attrs.name_id AND "
                          "damaged.start = attrs.offset) FROM attrs, names WHERE attrs.file_id = ? AND names.id = "
                          "attrs.name_id ORDER BY attrs.rowid;"
                        : "SELECT names.name, attrs.offset, attrs.length, attrs.name_id, 0 FROM attrs, names WHERE "
                          "attrs.file_id = ? AND names.id = attrs.name_id ORDER BY attrs.rowid;";
  if (!prepareOnce(s, &s->select_all, sql, "hfs_attrs_retrieve_prepare", 1)) return -1;
  sqlite3_reset(s->select_all);
  sqlite3_bind_int64(s->select_all, 1, id);
  int rc;
  while ((rc = sqlite3_step(s->select_all)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s->select_all, 0));
    if (!text) continue;
    HfsAttrEntry e;
    e.name = text;
    e.offset = sqlite3_column_int64(s->select_all, 1);
    e.length = sqlite3_column_int64(s->select_all, 2);
    e.name_id = sqlite3_column_int64(s->select_all, 3);
    // With no damaged row the subquery's MAX is NULL, which reads as 0, no damage. With several
    // rows the highest reason is given.
    e.damage = sqlite3_column_int(s->select_all, 4);
    out->push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) logDb("hfs_attrs_retrieve_prepare", 2, s->db, rc);
  sqlite3_reset(s->select_all);
  return rc == SQLITE_DONE ? 0 : -1;
}

// Tells whether hfs_attrs_read could start on the entry: the places are looked up and checked
// against the medium's size, but no byte of the value is read.
int hfs_attrs_check(Media* media, HfsAttrs* s, int64_t id, const HfsAttrEntry& entry) {
  if (!media || !s || s->mode != kHfsAttrsRead || !s->db) return -1;
  std::vector<HfsAttrRun> runs;
  return placesOf(media, s, id, entry, &runs);
}

// A return from one of the checks here means that sink was not called. After that the status is
// that of streamRuns, and sink may already have taken part of the value when it reports a failure.
int hfs_attrs_read(Media* media, HfsAttrs* s, int64_t id, const HfsAttrEntry& entry, const HfsAttrSink& sink,
                   UnreadableRanges* filled) {
  if (!media || !s || s->mode != kHfsAttrsRead || !s->db || !sink) return -1;
  std::vector<HfsAttrRun> runs;
  if (placesOf(media, s, id, entry, &runs) != 0) return -1;
  if (media_retain(media) != 0) return -1;
  const int rc = streamRuns(media, runs, sink, filled);
  media_release(media);
  return rc;
}

// Gives one element per listed attribute. One whose places are refused, or for which memory runs
// out, keeps its name with empty data, so the result is still 0.
int hfs_attrs_retrieve(Media* media, HfsAttrs* s, int64_t id, std::vector<HfsAttr>* out) {
  if (!out) return -1;
  out->clear();
  if (!media || !s || s->mode != kHfsAttrsRead || !s->db) return -1;
  // The rows first: reading a value's runs uses another statement.
  std::vector<HfsAttrEntry> entries;
  if (hfs_attrs_list(s, id, &entries) != 0) return -1;
  if (media_retain(media) != 0) return -1;
  for (const HfsAttrEntry& e : entries) {
    HfsAttr a;
    a.id = static_cast<int32_t>(id);
    a.name = e.name;
    a.data = readValue(media, s, id, e);
    out->push_back(std::move(a));
  }
  media_release(media);
  return 0;
}

// Returns 0 when there is at least one attribute and -1 when there is none or the list fails, so
// the result must not be used as a truth value. Damaged entries count as well.
int hfs_attrs_has_any(Media* media, HfsAttrs* s, int64_t id) {
  std::vector<HfsAttrEntry> list;
  return media && hfs_attrs_list(s, id, &list) == 0 && !list.empty() ? 0 : -1;
}

// Succeeds only for a value that one offset and length can describe; a value in two or more runs
// gives -1. The outputs are filled before the later checks, so they mean something only when 0 is
// returned.
int hfs_attrs_locate_attribute(Media* media, HfsAttrs* s, int64_t id, const char* name, int64_t* offset,
                               int64_t* length) {
  if (!media || !s || s->mode != kHfsAttrsRead || !s->db || !name || !offset || !length) return -1;
  int64_t nameId = 0;
  if (!findAttribute(s, id, name, &nameId, offset, length)) return -1;
  // A value in one place: no runs, or one run that is the attrs row's place.
  std::vector<HfsAttrRun> runs;
  const int n = runsOf(s, id, nameId, *offset, &runs);
  if (n < 0 || n > 1 || (n == 1 && (runs[0].offset != *offset || runs[0].length != *length))) return -1;
  const int64_t size = media_get_size(media);
  if (*length <= 0 || *length > kHfsAttrMaxLength || *offset < 0 || *offset > size || *length > size - *offset)
    return -1;
  return 0;
}

// Empty data counts as failure, which covers refused places and lack of memory. Sectors that could
// not be read do not: they are zeros in out, and the result is 0.
int hfs_attrs_retrieve_attribute(Media* media, HfsAttrs* s, int64_t id, const char* name, std::vector<uint8_t>* out) {
  if (!out) return -1;
  out->clear();
  if (!media || !s || s->mode != kHfsAttrsRead || !s->db || !name) return -1;
  HfsAttrEntry e;
  if (!findAttribute(s, id, name, &e.name_id, &e.offset, &e.length)) return -1;
  if (media_retain(media) != 0) return -1;
  *out = readValue(media, s, id, e);
  media_release(media);
  return out->empty() ? -1 : 0;
}

// Finishing a written store depends on the order: statements finalized, transaction committed,
// repeated rows removed, overlaps marked, file compacted, indexes built, connection closed. A
// store opened for reading skips the steps in between and is just closed.
void hfs_attrs_destroy(HfsAttrs* s) {
  if (!s) return;
  finalize(s, &s->insert_attr, 1);
  finalize(s, &s->insert_name, 2);
  finalize(s, &s->select_all, 3);
  finalize(s, &s->select_one, 4);
  finalize(s, &s->insert_run, 8);
  finalize(s, &s->select_runs, 9);
  finalize(s, &s->insert_damaged, 10);
  if (s->db) {
    progress_attach_db(s->db);
    // The commit has to come before VACUUM, which SQLite refuses to run inside a transaction.
    if (s->in_transaction) exec(s->db, "END TRANSACTION;", "hfs_attrs_destroy", 5);
    if (s->mode == kHfsAttrsWrite) {
      // The same attribute reached twice (a node read from two places) keeps its first row.
      exec(s->db, "DROP INDEX IF EXISTS dupindex;", "hfs_attrs_remove_dupes", 1);
      exec(s->db, "CREATE INDEX dupindex ON attrs (file_id, name_id, offset);", "hfs_attrs_remove_dupes", 2);
      // Every pair of equal rows yields its later rowid: rows 3, 7 and 9 give 7 and 9, and 3
      // remains. The temporary index spares the self-join a full scan of attrs for each row.
      exec(s->db,
           "DELETE FROM attrs WHERE rowid IN (SELECT DISTINCT MAX(A1.rowid, A2.rowid) FROM attrs AS A1, attrs AS A2 "
           "WHERE A1.name_id = A2.name_id AND A1.offset = A2.offset AND A1.file_id = A2.file_id AND "
           "A1.rowid != A2.rowid);",
           "hfs_attrs_remove_dupes", 3);
      exec(s->db, "DROP INDEX dupindex;", "hfs_attrs_remove_dupes", 4);
      // This has to come before the overlap statement, where a run stored twice would count as
      // overlapping itself.
      exec(s->db,
           "DELETE FROM runs WHERE rowid NOT IN (SELECT MIN(rowid) FROM runs GROUP BY file_id, name_id, start, seq);",
           "hfs_attrs_remove_dupes", 6);
      // Blocks claimed twice: in the order of where runs begin, a run that begins before an
      // earlier one ends overlaps it, and its value is damaged. One pass over the sorted runs.
      static_assert(kHfsAttrOverlaps == 1, "the why the statement writes");
      // The running maximum is needed because a long run can reach past its next neighbour. With
      // runs 1000 to 3000, 1200 to 1300 and 2000 to 2100, the third begins after the second ends,
      // but reach is 3000, so it is marked too. A run that begins exactly where another ends is
      // not marked, nor is the first row, whose reach is NULL.
      exec(s->db,
           "INSERT INTO damaged SELECT DISTINCT file_id, name_id, start, 1 FROM (SELECT file_id, name_id, start, "
           "offset, MAX(offset + length) OVER (ORDER BY offset, rowid ROWS BETWEEN UNBOUNDED PRECEDING AND 1 "
           "PRECEDING) AS reach FROM runs) WHERE reach > offset;",
           "hfs_attrs_overlaps", 1);
      exec(s->db, "VACUUM;", "hfs_attrs_remove_dupes", 5);
      // Readers look up all three tables by file_id. Building the indexes after the deletes and
      // VACUUM means they cover just the rows that remain.
      exec(s->db, "CREATE INDEX file_id ON attrs (file_id);", "hfs_attrs_destroy", 6);
      exec(s->db, "CREATE INDEX runs_id ON runs (file_id);", "hfs_attrs_destroy", 8);
      exec(s->db, "CREATE INDEX damaged_id ON damaged (file_id);", "hfs_attrs_destroy", 9);
    }
    progress_detach_db(s->db);
    const int rc = sqlite3_close(s->db);
    if (rc != SQLITE_OK) logDb("hfs_attrs_destroy", 7, s->db, rc);
  }
  delete s;
}
