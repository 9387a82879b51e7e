#pragma once
// apfs::DB: the APFS analyzer's tables inside the SQLite database of a scan's catalog.
//
// Scan tables (nxsbs, apsbs, btrees): the byte offsets on the medium of the blocks a scan
// found to look like container superblocks, volume superblocks and file-system tree leaves,
// in the order met. Analysis tables (nodes, extents): the found folders and files, with
// the first eight media extents of a node in its row and the rest in overflow rows of
// extents (eight per row, numbered from 0). The APFS catalog reads nodes and extents back
// with the same column names.
//
// The connection is borrowed: it belongs to the catalog and stays open after the DB is
// gone; every holder drops the DB before the catalog closes it. Each statement has a short
// label, is prepared once on first use and reused with a reset; every value reaches SQLite
// as a bound parameter, never as SQL text.
//
// Writes run inside a transaction: when the owner of the connection already holds one
// the rows join it; otherwise the DB opens its own on the first write and commits it every
// few thousand rows, on commit() and when it is destroyed, so no row costs a sync of its
// own.
//
// Failures: each writes one diagnostic "apfs/DB(<number>): <label>: ..." and throws
// std::runtime_error("database error"); rows written before stay. Finalizing never throws.
// The exception stays inside the APFS analyzer: its front end catches it.
//
// Threads: the scan's, and while background writes are on, one writer of node rows. The
// writer alone touches the connection while it has rows to write: every other call waits
// until the rows handed over before it are written, so the scan's thread and the writer
// never use the connection at once. Row loops stream from SQLite; nothing is gathered in
// memory.
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/media/extent_reader.h"
#include "backend/scan_store/catalog/catalog_caches.h"

struct sqlite3;
struct sqlite3_stmt;

namespace apfs {

class DB {
public:
  // Bits of Node::flags.
  static constexpr uint32_t kFlagCompressed = 1;
  static constexpr uint32_t kFlagHoles = 2;
  static constexpr uint32_t kFlagSymlink = 4;
  static constexpr uint32_t kFlagMultipleLinks = 8;

  // Extents kept in a node's own row, and per overflow row.
  static constexpr size_t kInlineExtents = 8;

  // One row of nodes.
  struct Node {
    uint64_t pid = 0;            // parent row id; 0 for a container's top row
    std::string name;            // UTF-8
    int64_t time = 0;            // nanoseconds since 1970; 0 for made-up folders
    bool is_dir = false;
    uint64_t data_size = 0;
    uint32_t num_children = 0;   // written as 0; the catalog recounts folders
    uint32_t num_data_exts = 0;  // filled by getNode only: the node's whole extent count
    std::vector<MediaExtent> extents;  // getNode returns at most the first eight
    uint32_t flags = 0;
  };

  // One prepared statement with its label.
  class Statement {
  public:
    enum class Step { Row, Done };
    // Prepares the whole SQL text; throws on failure.
    Statement(sqlite3* db, std::string label, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void reset();
    void bindInt64(int index, int64_t value);
    void bindNull(int index);
    void bindText(int index, std::string_view text);
    Step step();
    void stepExpect(Step expected);

    sqlite3_stmt* handle() const { return stmt_; }
    const std::string& label() const { return label_; }
    // Set to true by every failure of this statement from now on.
    void reportFailuresTo(bool* flag) { failed_ = flag; }

  private:
    // What each parameter holds since its last bind (a reset keeps bindings): binding the
    // same NULL or integer again is skipped, so a row of mostly empty extent slots, or of
    // the same parent as the row before, costs few calls into SQLite.
    struct Bound {
      enum Kind : uint8_t { Unknown, Null, Integer } kind = Unknown;
      int64_t value = 0;
      // The statement's own copy of a bound text, which SQLite reads in place: copying into
      // a buffer kept from row to row spares an allocation per row.
      std::string text;
    };
    Bound* slot(int index);
    [[noreturn]] void failure(int number, const std::string& message);

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string label_;
    // Sized for every parameter once prepared and never resized after: a bound text is read
    // from its slot's buffer, which must not move while bound.
    std::vector<Bound> bound_;
    bool* failed_ = nullptr;
  };

  explicit DB(sqlite3* db);
  // Commits the DB's own transaction, finalizes every statement; never throws.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Creates and empties nxsbs, apsbs and btrees; prepares their inserts once.
  void initScan();
  // Append one offset; initScan comes first.
  void insertNxsb(uint64_t address);
  void insertApsb(uint64_t address);
  void insertBtree(uint64_t address);
  // The recorded offsets in insertion order until fn answers false. An empty fn throws
  // std::bad_function_call.
  void loopNxsb(const std::function<bool(uint64_t)>& fn);
  void loopApsb(const std::function<bool(uint64_t)>& fn);
  void loopBtree(const std::function<bool(uint64_t)>& fn);

  // Creates nodes and extents when missing, leaving their rows.
  void createAnalyzeTables();
  // Creates and empties nodes and extents; prepares their inserts once.
  void initAnalyze();
  // The new row's id. Extents beyond the eighth go to overflow rows.
  uint64_t insertNode(const Node& node);

  // From now on insertNode hands its rows (with their overflow extents) to a thread of
  // their own and returns at once with the id the row gets: ids are given out in order
  // from the table's greatest plus one, as SQLite would. Rows are written in the order
  // handed over. A failed background write ends the writing of the rest; it is thrown as
  // "database error" by the next call that waits for the writer, and by every insertNode
  // after it. Needs initAnalyze first.
  void beginBackgroundWrites();
  // Waits for every row handed over and ends the thread; throws the background failure, if
  // one happened. Without background writes, nothing.
  void endBackgroundWrites();
  // Overflow rows of node `id` holding extents[first..], eight per row, numbered from 0.
  void addExtents(uint64_t id, const std::vector<MediaExtent>& extents, size_t first, uint32_t which);
  void updateNodeTime(uint64_t id, int64_t time);
  // The row, with its first min(num_data_exts, 8) extents.
  Node getNode(uint64_t id);

  // Since initAnalyze this DB counts the rows it writes under each parent. True when those
  // counts are the whole truth of table nodes (initAnalyze emptied it, every folder was
  // written with no children counted, every write since succeeded): then num_children of
  // each folder that got rows is set from them, one row per folder, rather than recounting
  // the whole table. False, writing nothing, otherwise.
  bool writeChildCounts();

  // The rows written since initAnalyze as the catalog's caches see them, in id order, when
  // they are the whole of table nodes on the same terms as the child counts; null when not,
  // or when there were more than kMaxCacheRows to keep (the catalog then reads its table).
  const std::vector<CatCacheRow>* cacheRows();

  // Commits the DB's own transaction, if it holds one.
  void commit();

  sqlite3* connection() const { return db_; }

private:
  enum Slot : size_t {
    kInsertNxsb,
    kInsertApsb,
    kInsertBtree,
    kLoopNxsb,
    kLoopApsb,
    kLoopBtree,
    kInsertNode,
    kUpdateNodeTime,
    kGetNode,
    kAddExtents,
    kSetChildCount,
    kInsertNodeOneExtent,
    kInsertNodeWithId,
    kInsertNodeOneExtentWithId,
    kSlotCount
  };

  // A row as its statement binds it; names and extents point into the caller's storage.
  struct RowView {
    uint64_t id = 0;  // 0: SQLite gives it
    uint64_t pid = 0;
    std::string_view name;
    int64_t time = 0;
    bool is_dir = false;
    uint64_t data_size = 0;
    uint32_t num_children = 0;
    uint32_t flags = 0;
    const MediaExtent* extents = nullptr;
    size_t extentCount = 0;
  };
  // Rows handed to the writer: their fixed fields, and their names and extents in two
  // buffers of the batch, so that a row costs no allocation of its own. Written batches go
  // back to the scan's thread for reuse.
  struct Batch {
    struct Row {
      RowView view;  // without its name and extents, which lie in the buffers below
      size_t nameAt = 0;
      size_t nameLength = 0;
      size_t extentAt = 0;
    };
    std::vector<Row> rows;
    std::string names;
    std::vector<MediaExtent> extents;
    void clear() {
      rows.clear();
      names.clear();
      extents.clear();
    }
  };
  struct Writer;
  static RowView viewOf(const Node& node);

  Statement& statement(Slot slot);
  void exec(const char* label, const char* sql);
  void insertAddress(Slot slot, uint64_t address);
  void loop(Slot slot, const std::function<bool(uint64_t)>& fn);
  // Opens the DB's own transaction when the connection has none.
  void beginWrite();
  // Counts a written row; commits the own transaction every kRowsPerCommit rows.
  void endWrite();
  // The row's statement work: with id 0 SQLite gives the id, which is returned.
  uint64_t writeNode(const RowView& row);
  // The counts and cache rows of a row written (or handed to the writer) as id.
  void countRow(const Node& node, uint64_t id);
  // Hands the rows gathered so far to the writer, waiting while it has many queued.
  void submitBatch();
  // Returns once the writer has written every row handed over (also when it is off);
  // throws its failure unless quietly.
  void drain(bool quietly = false);
  void writerLoop();
  void commitNow();
  void addExtentsNow(uint64_t id, const MediaExtent* extents, size_t count, size_t first, uint32_t which);

  static constexpr uint64_t kRowsPerCommit = 8192;
  // 32 bytes a row: 2 million rows hold 64 MiB, about what the caches built from them take.
  static constexpr size_t kMaxCacheRows = 2u << 20;

  sqlite3* db_;
  std::array<std::unique_ptr<Statement>, kSlotCount> slots_;
  std::unordered_map<uint64_t, uint32_t> childCounts_;  // parent row -> rows written under it
  bool countsComplete_ = false;
  std::vector<CatCacheRow> cacheRows_;
  bool cacheRowsKept_ = false;  // cacheRows_ holds every row written since initAnalyze
  bool writeFailed_ = false;  // any statement or transaction failed since initAnalyze
  bool ownTransaction_ = false;
  uint64_t uncommittedRows_ = 0;
  std::atomic<int> activeLoops_{0};
  std::unique_ptr<Writer> writer_;
  Batch batch_;  // rows not yet handed to the writer
  uint64_t nextId_ = 0;
  static constexpr size_t kBatchRows = 256;
  static constexpr size_t kBatchExtents = 65536;
  static constexpr size_t kMaxQueuedBatches = 16;
};

using DBPtr = std::shared_ptr<DB>;

// The 64-bit start word of an extent as the tables store it (low word first).
inline uint64_t extentStartWord(const MediaExtent& e) {
  return (static_cast<uint64_t>(e.w1) << 32) | e.w0;
}

} // namespace apfs
