#pragma once
// A SQLite virtual file system over media: a database that lies inside a scanned medium
// (a found file not copied out) is opened read-only in place, addressed by the medium and a
// byte window on it. Nothing is ever written.
//
// The medium reaches SQLite's open call through a registry of live handles: the URI names a
// handle number that sqlt_media_open issued for this one open, never a pointer, so a crafted
// file name cannot make the file system read through an arbitrary address. A handle is good
// for one open and is withdrawn as soon as the open returns, so any other file SQLite might
// try to open (a journal, a log) fails.
//
// The connection reads through the medium's shared read position: use it on the thread that
// owns the medium's reading (the deep-scan thread).
//
// A found database decides how much work its queries make (a generated column can cost
// milliseconds a row, over tens of thousands of rows), so every connection runs all its
// statements together within one budget: kSqltMediaSteps virtual-machine steps and
// kSqltMediaMilliseconds from the open, checked by a progress handler every
// kSqltMediaStepPeriod steps, and kSqltMediaRows rows stepped through sqlt_media_step. Once it
// is spent the running statement fails with SQLITE_INTERRUPT, and so does every later step
// through sqlt_media_step: the connection has nothing more to give.
//
// The program that embeds the file system may give the connections it opens a smaller budget,
// checked more often (sqlt_media_set_budget): a fuzz harness, whose hostile inputs would each
// spend seconds of the default one, has them end by the same checks within milliseconds.
//
// SQLite's own printf repeats the character of a %c conversion past the length limit within
// one step of a statement, where no budget check comes (seconds for one call). On a found
// database printf and format are SQLite's own run on a private in-memory connection, once no
// %c conversion asks for more characters than the length limit; one that does gives NULL at
// once.
#include <sqlite3.h>

#include <cstdint>

struct Media;

// The file system's name as SQLite knows it.
constexpr const char kSqltMediaVfsName[] = "com.norvalesys.tessaril.sqlite.media";

// The budget of one connection (see above).
constexpr int64_t kSqltMediaSteps = 50000000;
constexpr int64_t kSqltMediaMilliseconds = 2000;
constexpr int64_t kSqltMediaRows = 100000;
constexpr int kSqltMediaStepPeriod = 64;

// A connection's budget and how often it is checked, as sqlt_media_set_budget takes it.
struct SqltMediaBudget {
  int64_t steps;
  int64_t milliseconds;
  int64_t rows;
  int step_period;
};

// Sets the budget of every connection opened from now on; null sets the defaults above. Each
// figure is cut to its default, so the budget can only shrink and be checked more often (the
// progress checks granted never outnumber the default's), and a figure below 1 gives its
// default. Meant for a program's start, before the first connection opens.
void sqlt_media_set_budget(const SqltMediaBudget* budget);

// Registers the file system with SQLite (never as the default): SQLITE_OK.
int sqlt_media_register();
// Opens [start, start + length) of the medium as a read-only database: SQLite's result code;
// on success the caller owns *db and closes it with sqlite3_close. The connection comes with
// defensive settings: no extension loading, no trusted schema, no triggers or views run, and
// reads of the medium bounded by the window; its statements run within the connection's
// budget.
int sqlt_media_open(Media* media, int64_t start, int64_t length, sqlite3** db);
// sqlite3_step for a statement on a connection of sqlt_media_open, counting the rows it
// returns against the connection's budget: SQLITE_INTERRUPT once the budget is spent.
int sqlt_media_step(sqlite3_stmt* stmt);
// Runs "PRAGMA quick_check" on a connection of sqlt_media_open within a budget of
// virtual-machine steps of its own (and within the connection's): 1 when the check said
// "ok", 0 when it found damage, -1 when it could not finish (a budget spent, read error).
int sqlt_media_quick_check(sqlite3* db, int64_t step_budget);
