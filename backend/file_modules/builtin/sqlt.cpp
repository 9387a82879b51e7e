// The SQLite database module: SQLite 3 database files, and the databases of a few known
// applications told apart by SQL probes run on the found data in place (through the SQLite
// file system over media; nothing is copied or written).
//
// The header's page count, when the header vouches for it, gives the exact end; otherwise the
// file runs to the next strong start in whole pages. The database is opened read-only with
// defensive settings, and every query on it runs within the connection's budget (the SQLite
// file system over media sets it): a database whose probes spend it is kept without its
// kind. Its quick check runs within a budget of steps of its own: a database it finds
// damaged is kept, flagged so.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/sqlite_media/sqlite_media.h"
#include "common/log_file.h"

namespace {

constexpr uint32_t kSqltId = fm_code("sqlt");
constexpr int64_t kDefaultMax = 0x6400000;
// Virtual-machine steps the quick check may take on one candidate.
constexpr int64_t kQuickCheckSteps = 5000000;

const char* const kTemplates[10] = {
    "Misc/Databases/SQLite/SQL.db",
    "Documents/QuickBooks/QuickBooks 2006/QB.qb2006",
    "Documents/QuickBooks/QuickBooks 2007/QB.qb2007",
    "Documents/QuickBooks/QuickBooks 2009/QB.qb2009",
    "Documents/QuickBooks/QuickBooks 2010/QB.qb2010",
    "Documents/QuickBooks/QuickBooks 2011/QB.qb2011",
    "Misc/Databases/iPhoto Library/iPhoto 7/iPhotoMain.db",
    "Misc/Databases/iPhoto Library/iPhoto 9/Library.apdb",
    "Misc/Databases/Mail Database/Envelope Index",
    "Misc/Databases/Address Book/AB.abcddb",
};

// The header test: 0x400040 with the page size, else 0x400000.
uint32_t header_test(const uint8_t* d, int length, int64_t* page_size) {
  if (length < 60 || std::memcmp(d, "SQLite format 3", 16) != 0) return 0x400000;
  const uint16_t page = read_be16(d + 16);
  const uint32_t encoding = read_be32(d + 56);
  // A power of two from 512 to 32768 (the value 1, meaning 65536, is not taken).
  if ((page & (page - 1)) != 0 || page < 512 || page > 32768) return 0x400000;
  if (encoding < 1 || encoding > 3) return 0x400000;
  if (page_size) *page_size = page;
  return 0x400040;
}

void sqlt_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t("SQLi"[position])] = 1;
}

uint32_t sqlt_match_start(FilModule* module, const uint8_t* data, int length) {
  const uint32_t score = header_test(data, length, nullptr);
  if (fil_score_matches(score)) module->subtype = 0;
  return score;
}

void finalize(sqlite3_stmt* stmt) {
  const int rc = sqlite3_finalize(stmt);
  if (rc != SQLITE_OK)
    log_warning("%s: sqlite finalize error %d (%s)", "`anonymous-namespace'::sqlt_get_subtype_from_db", rc,
                sqlite3_errstr(rc));
}

// The kind of the database by its schema: 0 with *subtype set when the probes could tell,
// 2 (*subtype unchanged) when the schema or a probe's rows could not be read to the end
// (damage, or the connection's budget spent: a database whose queries would take too long is
// carved without its kind).
int sqlt_get_subtype_from_db(sqlite3* db, uint16_t* subtype) {
  sqlite3_stmt* count = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(tbl_name) FROM sqlite_master;", -1, &count, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlt_media_step(count)) == SQLITE_ROW) {
    }
  }
  sqlite3_finalize(count);
  if (rc != SQLITE_DONE) return 2;
  struct Probe {
    const char* sql;
    int decided;  // the subtype it gives at once, or -1 for a mode that reads rows
  };
  static const Probe kProbes[] = {
      {"SELECT count() FROM ZABCDRECORD, ZABCDCONTACTINDEX;", 9},
      {"SELECT z_name FROM z_primarykey;", -1},
      {"SELECT version FROM schemaHistory ORDER BY version DESC LIMIT 1;", -1},
      {"SELECT count() FROM RKAdminData WHERE propertyArea = 'database' and propertyName = "
       "'isIPhotoLibrary' and propertyValue = 1;",
       7},
      {"SELECT count() FROM SqFileInfo;", -1},
      {"SELECT count() FROM messages, recipients, subjects;", 8},
  };
  for (int i = 0; i < int(sizeof kProbes / sizeof kProbes[0]); ++i) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kProbes[i].sql, -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
      sqlite3_finalize(stmt);
      continue;
    }
    if (kProbes[i].decided >= 0) {
      *subtype = uint16_t(kProbes[i].decided);
      finalize(stmt);
      return 0;
    }
    // The rows decide only once they have all been read.
    uint16_t found = *subtype;
    int qbcc = 0, vehicles = 0;
    while ((rc = sqlt_media_step(stmt)) == SQLITE_ROW) {
      if (i == 1) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        if (text && std::strcmp(reinterpret_cast<const char*>(text), "QBCCInfo") == 0) ++qbcc;
        if (text && std::strcmp(reinterpret_cast<const char*>(text), "vehicles") == 0) ++vehicles;
      } else if (i == 2) {
        const int v = sqlite3_column_int(stmt, 0) / 10;
        if (v == 6) found = 1;
        else if (v == 7) found = 2;
        else if (v == 9) found = 3;
        else log_warning("Unknown QuickBooks version %d", v);
      } else if (i == 4) {
        if (sqlite3_column_int64(stmt, 0) > 0) found = 6;
      }
    }
    finalize(stmt);
    if (rc != SQLITE_DONE) return 2;
    if (i == 1 && qbcc == 1) found = vehicles == 1 ? 5 : 4;
    *subtype = found;
    return 0;
  }
  return 0;
}

int sqlt_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t* span_start) {
  const int64_t start = *span_start;
  uint8_t head[100];
  if (media_seek(media, start) != 0 || fm_read(media, head, 100) != 0) return 2;
  int64_t page = 0;
  if (!fil_score_matches(header_test(head, 100, &page))) return 2;
  const int64_t stop = media_get_size(media);
  int64_t limit = stop;
  if (const fil_subtype* zero = fil_module_find_subtype(module, 0)) {
    const int64_t max = fil_subtype_max_file_size(zero);
    if (max > 0 && start <= stop - max) limit = start + max;
  }
  const span* next = cbr_next_start(cbr, nullptr, start, limit, 32, nullptr);
  if (next && next->start > start && next->start < limit) limit = next->start;
  int64_t end = limit;
  const int64_t size = end - start;
  if (size <= page) return 2;
  end = limit - size % page;
  // The header's page count holds when the change counter it was written with is current.
  bool exact = false, cut = false;
  const uint32_t pages = read_be32(head + 28);
  if (pages > 0 && read_be32(head + 24) == read_be32(head + 92)) {
    const int64_t counted = int64_t(pages) * page;
    if (counted <= end - start) {
      end = start + counted;
      exact = true;
    } else {
      // More pages than lie before the next file: the database was cut.
      cut = true;
    }
  }
  if (media_seek(media, start) != 0) return 2;
  sqlite3* db = nullptr;
  if (sqlt_media_open(media, start, end - start, &db) != SQLITE_OK) return 2;
  uint16_t subtype = 0;
  sqlt_get_subtype_from_db(db, &subtype);
  const int verdict = sqlt_media_quick_check(db, kQuickCheckSteps);
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK)
    log_warning("%s: sqlite close error %d (%s)", "`anonymous-namespace'::parse", rc, sqlite3_errstr(rc));
  module->subtype = subtype;
  const fil_subtype* record = fil_module_find_subtype(module, subtype);
  if (record && !fil_subtype_enabled(record)) return 2;
  if (span* s = cbr_current_span(cbr)) {
    if (verdict == 0 || cut) s->state |= SPAN_STATE_DAMAGED;
    else if (exact && verdict == 1) s->state |= SPAN_STATE_COMPLETE;
  }
  module->end = end;
  cbr_raise_fence(cbr, end);
  return 0;
}

}  // namespace

void sqlt_init() {
  sqlt_media_register();
  FilModule* module = fil_module_new<FilModule>(kSqltId);
  module->start_filter = sqlt_start_filter;
  module->match_start = sqlt_match_start;
  module->find_end = sqlt_find_end;
  module->make_name = nullptr;
  for (int i = 0; i < 10; ++i) fil_module_add_subtype_or_throw(module, i, kTemplates[i], kDefaultMax, "sqlt");
}
