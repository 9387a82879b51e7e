#pragma once
// CatDB: the catalog of one file system of a scan.
//
// An SQLite database "cat.db" in the file system's storage folder: one row per found file or
// folder in table nodes, and in table extents the extents that do not fit into a row (from
// the ninth on, eight per row). Every scanner's catalog derives from it, adds its own columns
// (extra_columns) and fills NodeInfo records from its rows (node_info).
//
// A catalog is closed (mode 0), open for writing (mode 2: one transaction spans every write
// until the next close; a progress handler turns a cancel request into an interrupted
// statement, -5) or open for reading (mode 1: the caches of catalog_caches.h are built from
// table nodes and the selection is loaded from "sel-state"; the selection writer thread
// runs from the first save on until the close). Every operation first moves the catalog
// into the mode it needs through close, so a switch from writing to reading commits and
// rebuilds the caches (or keeps those a writer built from its own rows, build_cache).
//
// Threads: the catalog is used by one thread at a time (the engine's worker, or the caller
// of a quick node query); the database handle and the caches have no lock, and the handle
// is opened without SQLite's per-call lock (SQLITE_OPEN_NOMUTEX); SQLite's memory
// statistics, which would take one shared lock on every allocation inside it, are off for
// the process. The selection writer thread only reads a snapshot of the selection taken
// under the selection lock and writes "sel-state"; it never touches the database.
//
// The connection uses WAL journaling and a busy timeout, so that readers of the same file on
// other connections neither block the writer nor fail at once. A catalog this connection
// creates is filled under another name ("cat.db.new") in one transaction whose journal stays
// in memory, without a sync and in pages of 16 KiB (its rows are appended: a quarter of the
// splits, writes and reads of the default 4 KiB); closing switches it to the write-ahead
// log, syncs it once, renames it to "cat.db" and syncs the folder once. So a finished scan's
// catalog is on disk before its context names it, and a fill a crash cut short never has the
// catalog's name (the next fill removes what it left; a fill that cannot be put in place is
// removed, and close reports it). A catalog written again later commits without syncing
// (synchronous NORMAL: a crash may lose the last commit, never damage the file), and closing
// it checkpoints the log into the file with both synced.
//
// SQLite failures are logged at error level as "%s[%d]: %s (%d)" (operation, call site,
// SQLite message, SQLite code) and return -40; an interrupted statement returns -5.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "backend/media/extent_reader.h"
#include "backend/scan_store/catalog/catalog_caches.h"
#include "backend/scan_store/node.h"
#include "backend/scan_store/scan_context.h"
#include "common/bit_array.h"

struct sqlite3;
struct sqlite3_stmt;
struct DynArray;
struct FsContext;
struct childrencache;
class TriboolArray;

// One column of table nodes.
struct ColumnSpec {
  static constexpr int kInteger = 0;
  static constexpr int kText = 1;

  std::string name;
  int type = kInteger;
  int32_t integer_default = 0;  // 0: no default; never written for a text column
  bool primary_key = false;
};

// The 40-bit keynum of the file system's root pseudo node (key -4, high byte 0xff).
constexpr int64_t kCatRootPseudoKeynum = 0xFFFFFFFFFCll;

constexpr const char* kCatDbFileName = "cat.db";

// Catalog files may come from elsewhere (an imported scan file): every connection refuses
// what a damaged or hostile database could make SQLite do (defensive mode, no extension
// loading, no functions run from the schema). Applied to each connection when it opens.
void catdb_harden(sqlite3* db);
// Opens the catalog file read-only, hardened, and runs SQLite's quick_check over it: true
// when it answers "ok". Imported catalogs pass it before anything uses them.
bool catdb_file_is_sound(const char* path);
// For a process whose catalogs are thrown away with it (the fuzz harnesses), never for the
// application: catalogs opened for writing from then on keep their rollback journal in
// memory and sync nothing, so a crash may leave them damaged. Off unless set.
void catdb_set_scratch_catalogs(bool on);
constexpr const char* kDbCacheFileName = "db-cache";
constexpr const char* kChildrenCacheFileName = "children_cache";
constexpr int kCatDepthLimit = 100;

// Receives the bytes of a node's data piece by piece.
using CatDataCallback = std::function<void(const uint8_t* bytes, unsigned count)>;

// A named stream of a node (an NTFS alternate data stream): its extents lie in table
// extents under which = kCatFirstStreamFork + its index.
constexpr int kCatFirstStreamFork = 2;
struct CatStream {
  int which = 0;
  std::string name;  // UTF-8, as the volume names it
  int64_t size = 0;
};

class CatDB {
 public:
  static constexpr int kModeClosed = 0;
  static constexpr int kModeReading = 1;
  static constexpr int kModeWriting = 2;

  explicit CatDB(FsContext* fs);
  // Closes the catalog (committing writes and stopping the selection writer).
  virtual ~CatDB();
  CatDB(const CatDB&) = delete;
  CatDB& operator=(const CatDB&) = delete;

  // ---- What subclasses provide ----

  // mode 1 asks only for the selection bits of the flags; any other mode the whole record.
  virtual int node_info(int64_t keynum, NodeInfo* out, int mode) = 0;
  // The keynums node_info will be asked for next, in that order (get_children's children,
  // inside its read transaction), so that a catalog may read their rows together; null
  // when that list ends. The base ignores it.
  virtual void expect_nodes(const int64_t* keynums, int count);
  // Creates the subclass's tables when mode is 2; the base creates nothing.
  virtual int create_schema(int mode);
  // Columns the subclass adds to table nodes after the base columns; none in the base.
  virtual std::vector<ColumnSpec> extra_columns();
  // The SQL of everything create_schema does, for a subclass whose create_schema runs that
  // SQL and nothing else; false (the base) otherwise. A new scratch catalog of such a
  // subclass starts as a copy of a database made once per process from that SQL.
  virtual bool schema_sql(std::string* out);

  // ---- Lifecycle and plumbing ----

  // Opens (creating when missing) with one open transaction: 0, -3 when SQLite refuses the
  // file, -40 when the transaction cannot begin, or create_schema's status.
  int open_for_writing();
  // 0 or the cache rebuild's status; -1 without a file, -34 when SQLite refuses it.
  int open_for_reading();
  // Commits, stops the selection writer after its queued saves, drops caches and kept
  // statements and closes the handle. 0, SQLite's code when closing fails, or -3 when a new
  // catalog could not be put under its name (its fill file is then removed).
  int close();
  // 0 at once in the mode; else close and reopen in it.
  int ensure_writing();
  int ensure_reading();

  // sqlite3_exec: 0, -5 for an interrupted statement, else -40 (logged).
  int exec(const char* sql);
  // One integer from a query: -12 for a null text or out, -40 when the query cannot be
  // prepared or gives no row. An empty aggregate gives 0.
  int get_int64_for_sql(const char* sql, int64_t* out);
  // sqlite3_prepare_v2 into *slot: SQLite's result code. A kept statement joins the slot set
  // (finalized by close); otherwise the caller finalizes it.
  int prepare(const char* sql, sqlite3_stmt** slot, bool keep);

  // ---- Schema ----

  int create_nodes_table();
  int create_extents_table();
  // The statements the two above run, one after the other; false for a bad column name.
  bool tables_sql(std::string* out);
  static std::vector<ColumnSpec> base_columns();
  static std::vector<std::string> extent_columns();
  // The eight inline extent pairs ext0_start, ext0_len, ... ext7_len for subclasses.
  static std::vector<ColumnSpec> inline_extent_columns();
  // "CREATE INDEX IF NOT EXISTS <column>_indx on nodes (<column>);"; the column must be an
  // identifier of the code (letters, digits, underscores), else -15.
  int create_index(const char* column);
  // pid of every row that has none yet from the row whose fs_id equals its fs_pid (the
  // first such row); a row whose writer named its parent's row keeps it.
  int resolve_parents();
  // num_children of every folder = its true child count (0 when empty).
  int update_num_children();
  // Ends writing a scanner's catalog: parents resolved from fs_pid, then (when that worked)
  // the folders' child counts and the caches (saved, and kept for the next open for
  // reading), then the catalog closed in any case. With reportProgress the
  // progress frame's SQLite hook runs meanwhile, so a cancel request interrupts it. The first
  // failure, or 0.
  int finish(bool reportProgress);
  // Deletes folders without children; the result is ignored.
  void delete_empty_folders();

  // ---- Nodes and extents ----

  // Overflow extents of a node, eight per row of table extents (which: 0 data, 1 resource).
  int add_extents(int64_t keynum, int which, const std::vector<MediaExtent>& extents);
  // Appends the node's overflow extents in order; 0 (also when there are none) or -40.
  int get_extents(int64_t keynum, int which, std::vector<MediaExtent>* out);
  // Records the node's index-th named stream (table streams, made on first use) with its
  // extents: 0, or -40 after a log line.
  int add_stream(int64_t keynum, int index, const std::string& name, int64_t size,
                 const std::vector<MediaExtent>& extents);
  // The node's named streams in index order; 0 also when the catalog has none, or -40.
  int get_streams(int64_t keynum, std::vector<CatStream>* out);
  // -12 below the root id or for a keynum without a row.
  int get_num_children(int64_t keynum, int* out);
  // The child keynums (malloc'ed array handed to *out when out is given, caller frees);
  // the count or a negative status. Recounts the file system's child state counters.
  int children_keynums(int64_t keynum, int64_t** out);
  // Appends one NodeInfo per readable child to out (element size NodeInfo).
  int get_children(int64_t keynum, DynArray* out);
  // One read transaction over a run of lookups, so that the run takes and drops the
  // database's locks once instead of once per row: begin_read_batch opens it when the
  // catalog is open for reading and no transaction is open (true then), end_read_batch
  // ends the one this catalog opened, unless a lookup reopened the catalog meanwhile (the
  // transaction then went with the old connection).
  bool begin_read_batch();
  void end_read_batch();
  // Rows of table nodes; -1 on error.
  int64_t count_nodes();
  int64_t next_id();
  // Hands length bytes at offset of the node's fork to callback, through the file system's
  // extents and its media. -1 for a node without extents, else the media's status.
  int read_data(int64_t keynum, int64_t offset, int length, int fork,
                const CatDataCallback& callback);

  // ---- Selection (catalog_selection.cpp) ----

  // 0, or -1 when the keynum lies outside the selection array.
  int get_selection(int64_t keynum, int* state);
  // path: SelPathEntry elements, the node first, then its ancestors nearest first, ended by
  // {-1, 0xff}; value 0 or 1. 0, -15 when the path lacks its end entry, -1 on a failed walk.
  int set_selection(DynArray* path, int value);
  int select_downward_recurse(int64_t keynum, int value);
  int select_upward_recurse(const DynArray* path, int count);
  void set_node_selection(int64_t keynum, int value);
  // Loads "sel-state" for keyCount keynums: 0, -23 when absent, -1 when unreadable or of
  // the wrong size (the selection is then left as it was).
  int read_selection(uint64_t keyCount);
  void post_selection_write(int32_t value);
  // Body of the writer thread.
  void write_selection();
  // Queued saves not yet written.
  int pending_saves() const;

  // ---- Caches (catalog_caches.cpp) ----

  int regenerate_cache();
  // Builds the caches from rows that a writer knows to be the whole of table nodes, in id
  // order, and saves them, while the catalog is open for writing: the next open for
  // reading then keeps them instead of reading the table again, unless the catalog was
  // written in between or its last commit failed. 0, or the status that regenerate_cache
  // would give for the same rows.
  int build_cache(const std::vector<CatCacheRow>& rows);
  int write_cache();
  // Folder flag and, for a file, its data size: 0.
  int get_node(int64_t keynum, bool* is_dir, int64_t* size);

  // ---- State ----

  FsContext* fs() const { return fs_; }
  sqlite3* db() const { return db_; }
  int mode() const { return mode_; }
  const TreeInfo& totals() const { return totals_; }
  int64_t key_count() const { return key_count_; }
  const BitArray& is_dir_bits() const { return is_dir_; }
  const SizeArray& sizes() const { return sizes_; }
  childrencache* children_cache() const { return children_; }
  // Full path of "cat.db", empty when it cannot be had.
  std::string get_path() const;

 protected:
  // Logs "%s[%d]: %s (%d)" with the handle's message and code.
  void log_sqlite(const char* operation, int site) const;
  // True for the root pseudo keynum and the file system's root id.
  bool is_root(int64_t keynum) const;
  // Finalizes a one-shot statement, logging a failure.
  void finalize_statement(sqlite3_stmt** slot);

  // A writer that fills a catalog this connection found empty hands each row it inserts
  // over as it goes (note_row_), so that finish builds the caches from them instead of
  // reading the whole table back. Any other change to table nodes (seen by an update hook),
  // a failed insert or a close drops them, and finish reads the table as before.
  void begin_noting_rows_();
  void noting_insert_(bool on);
  void note_row_(int64_t id, int64_t pid, bool dir, int64_t size, int64_t fs_id, int64_t fs_pid);
  void stop_noting_rows_();

  sqlite3* db_ = nullptr;
  // The connection a read batch was opened on; null when none is open.
  sqlite3* read_batch_ = nullptr;
  FsContext* fs_ = nullptr;
  int mode_ = kModeClosed;
  TreeInfo totals_{};
  int64_t key_count_ = 0;
  int depth_ = 0;
  int depth_limit_ = kCatDepthLimit;
  sqlite3_stmt* begin_stmt_ = nullptr;
  sqlite3_stmt* end_stmt_ = nullptr;
  bool in_transaction_ = false;
  // The connection created the file and fills it under its fill name, the journal in memory
  // (see open_for_writing); closing puts it under the write-ahead log and its real name.
  bool filling_ = false;
  // Scratch catalogs only: the connection that wrote the file, kept past close (refusing
  // writes) for the next open for reading of the same path, which then needs neither a new
  // open nor a second parse of the schema.
  sqlite3* kept_ = nullptr;
  std::string kept_path_;
  void drop_kept_();
  sqlite3_stmt* child_count_stmt_ = nullptr;
  sqlite3_stmt* extent_insert_stmt_ = nullptr;
  sqlite3_stmt* extent_select_stmt_ = nullptr;
  BitArray is_dir_;
  SizeArray sizes_{};
  std::unique_ptr<TriboolArray> selection_;
  int pending_saves_ = 0;
  std::deque<int32_t> save_queue_;
  mutable std::mutex save_mutex_;
  std::condition_variable save_signal_;
  bool writer_running_ = false;
  std::thread writer_;
  childrencache* children_ = nullptr;  // holder, allocated for the catalog's life
  // The caches were built by build_cache from what was written: a close keeps them and the
  // next open for reading uses them as they are.
  bool cache_current_ = false;
  std::unordered_set<sqlite3_stmt**> statement_slots_;
  // Guards the selection array, the root state and the selected counters between a change
  // and the writer's snapshot. Recursive: a walk holds it and lists children, which read
  // states through get_selection.
  mutable std::recursive_mutex selection_mutex_;

 private:
  // The end of finish: parents resolved (as resolve_parents does), folders' child counts and
  // the caches, from one pass over the table when few rows lack a parent.
  int count_children_and_cache_();
  // The rows the writer noted, decoded into rows and the parentless flags: false when there
  // are none to trust (the table is then read back).
  // resolved: each noted parentless row's index with its parent's id, 0 when none.
  bool take_noted_rows_(int64_t maxId, std::vector<CatCacheRow>* rows, std::vector<bool>* parentless,
                        std::vector<std::pair<size_t, int64_t>>* resolved);
  static void noted_rows_hook_(void* self, int op, const char* database, const char* table, long long rowid);
  void noted_change_(int op, const char* table, int64_t rowid);
  struct NotedRows;
  std::unique_ptr<NotedRows> noted_;
  int begin_transaction_();
  // Commits the open transaction: false when what was written did not (all) reach the file.
  bool end_transaction_();
  void stop_writer_();
  // Starts the selection writer unless it runs; save_mutex_ held.
  void start_writer_locked_();
  void free_caches_();
  // Totals, key count and empty per-keynum arrays for a table of these totals: 0 or -12.
  int begin_caches_(int64_t folders, int64_t files, int64_t bytes, int64_t maxId);
  void add_cache_row_(int64_t id, int64_t pid, bool dir, int64_t size);
  // The row's folder bit or size, without its place in the children cache.
  void set_cache_row_(int64_t id, bool dir, int64_t size);
  int get_selection_locked_(int64_t keynum, int* state);
};
