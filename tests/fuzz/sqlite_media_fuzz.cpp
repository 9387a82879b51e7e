// Feeds arbitrary bytes as a medium holding a database (a memory file, reached by its /proc
// path) to the SQLite file system over media: the open, the schema read, the probes the
// database module prepares and steps, and the bounded quick check, all within the
// connection's budget. Beside memory errors it checks that nothing is written: every write
// path of the file system refuses.
//
// Its hostile seed (a generated column that costs milliseconds a row) runs until the
// connection's budget stops it, and the product's budget (50 million steps, two seconds,
// checked every 64 steps) would make each of its mutants cost seconds: the harness sets a far
// smaller one, checked at every jump of a statement, and few enough rows that the probes
// below can spend them.
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/sqlite_media/sqlite_media.h"
#include "tests/fuzz/sqlite_pool.h"

namespace {

void probe(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    for (int rows = 0; rows < 64 && sqlt_media_step(stmt) == SQLITE_ROW; ++rows) {
      sqlite3_column_text(stmt, 0);
      sqlite3_column_int64(stmt, 0);
    }
  }
  sqlite3_finalize(stmt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before SQLite starts: it takes its allocator only then.
  sqlite_pool::install();
  // More steps than the quick check below may take, so that its own budget still stops it.
  const SqltMediaBudget budget = {.steps = 400000, .milliseconds = 10, .rows = 50, .step_period = 1};
  sqlt_media_set_budget(&budget);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  static const int fd = memfd_create("sqlite_media_fuzz", 0);
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0) abort();
  if (pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Media* media = media_new_with_path(path.c_str());
  if (!media) return 0;
  if (media_retain(media) != 0 || setup_reader(media, 0) != 0) {
    media_free(&media);
    return 0;
  }
  sqlite3* db = nullptr;
  if (sqlt_media_open(media, 0, int64_t(size), &db) == SQLITE_OK) {
    sqlite3_exec(db, "SELECT count(tbl_name) FROM sqlite_master;", nullptr, nullptr, nullptr);
    probe(db, "SELECT z_name FROM z_primarykey;");
    probe(db, "SELECT version FROM schemaHistory ORDER BY version DESC LIMIT 1;");
    probe(db, "SELECT count() FROM SqFileInfo;");
    probe(db, "SELECT count() FROM messages, recipients, subjects;");
    sqlt_media_quick_check(db, 200000);
    // A database found on a medium is never changed.
    if (sqlite3_exec(db, "CREATE TABLE fuzz_written(a);", nullptr, nullptr, nullptr) == SQLITE_OK) abort();
    sqlite3_close(db);
  }
  media_free_reader(media);
  media_release(media);
  media_free(&media);
  return 0;
}
