#pragma once
// The extended-attribute store of an HFS+ scan: per catalog item, each attribute's name and
// where its bytes lie on the medium, in the SQLite database "attrs.db" of the scan folder.
// The data itself is not copied; readers take it back from the medium, so attributes can be
// listed, recovered (as `user.` extended attributes) and decoded after the scan.
//
//   attrs (file_id INTEGER, name_id INTEGER, offset INTEGER, length INTEGER)
//   names (id INTEGER PRIMARY KEY, name TEXT)
//   runs (file_id INTEGER, name_id INTEGER, start INTEGER, seq INTEGER, offset INTEGER, length INTEGER)
//   damaged (file_id INTEGER, name_id INTEGER, start INTEGER, why INTEGER)
//   index file_id ON attrs (file_id), runs_id ON runs (file_id), damaged_id ON damaged
//   (file_id), built when writing ends
//
// An inline value has its attrs row only (offset: where it lies in its node). A fork-data
// value has its attrs row (offset: its first run's, length: the whole value's) and one runs
// row per place, numbered from 0 in order; start repeats the attrs row's offset so that two
// copies of one attribute keep their runs apart. A store written before runs existed has no
// runs table, one written before single places had runs rows has none for them; both read as
// before (the attrs row's offset is the one place).
//
// A fork-data value whose blocks the scan found claimed elsewhere has a damaged row (why:
// kHfsAttrOverlaps, kHfsAttrInMetadata); its bytes are somebody else's, so recovery leaves it
// out and says so rather than copy the same blocks once per claim. So has one whose fork the
// medium cannot hold (kHfsAttrUnreadable: a size over kHfsAttrMaxLength, extents that do not
// cover it, an extent at block 0 or past the volume's end): it has its attrs row (offset -1,
// no place to read; length: the size its record claims) and no runs, so that its file is
// reported without it rather than counted whole. Of values whose runs
// overlap, the one whose run begins first (at the same place, the one met first) keeps them.
// A store without the table has no damage known.
//
// A store is open for writing (mode 1, during the scan: one transaction, no journal, the
// names cached) or for reading (mode 2), never both. Closing a writer removes duplicate
// rows (the same attribute reached twice keeps its lowest row id), marks the values whose
// runs overlap and builds the index.
//
// "attrs.db" belongs to a scan folder that may come from an imported scan: readers take
// no stored offset or length on trust (negative values, lengths above
// kHfsAttrMaxLength or reaching past the medium give no data).
//
// SQLite failures are logged at information level as "<function>[<site>]: <message>
// (<code>)"; no failure reaches the writer, readers get null, an empty list or -1.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct UnreadableRanges;

struct Media;
struct sqlite3;
struct sqlite3_stmt;
struct storage;

constexpr int kHfsAttrsWrite = 1;
constexpr int kHfsAttrsRead = 2;
// The largest attribute a reader takes from the medium (inline HFS+ attributes are a few
// KiB; fork-data attributes such as resource forks can be large but not unbounded).
constexpr int32_t kHfsAttrMaxLength = 64 << 20;
// The most places one value is read from; a value in more is not kept.
constexpr int kHfsAttrMaxRuns = 4096;
// The most bytes a value is read in at once: readers stream larger values in pieces.
constexpr int32_t kHfsAttrReadChunk = 128 << 10;
// Why a value is damaged (the damaged table's why).
constexpr int kHfsAttrOverlaps = 1;    // its blocks overlap another value's (or its own)
constexpr int kHfsAttrInMetadata = 2;  // its blocks lie in the volume's own structures
constexpr int kHfsAttrUnreadable = 3;  // its fork cannot be read from the volume's blocks

// One place of a value on the medium.
struct HfsAttrRun {
  int64_t offset = 0;
  int64_t length = 0;
};

struct HfsAttrs {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert_attr = nullptr;
  sqlite3_stmt* insert_name = nullptr;
  sqlite3_stmt* select_all = nullptr;
  sqlite3_stmt* select_one = nullptr;
  sqlite3_stmt* insert_run = nullptr;
  sqlite3_stmt* select_runs = nullptr;
  sqlite3_stmt* insert_damaged = nullptr;
  bool has_runs = false;     // reader: the store has a runs table
  bool has_damaged = false;  // reader: the store has a damaged table
  bool in_transaction = false;
  std::map<std::string, int64_t> names;  // writer: name -> id
  int mode = 0;
};

// One attribute read back: its item, name and bytes (data.size() is its length; a failed
// seek leaves it zeroed, a short read partly filled).
struct HfsAttr {
  int32_t id = 0;
  std::string name;
  std::vector<uint8_t> data;
};

// One attribute of an item as the store lists it, its bytes left on the medium: its name,
// its attrs row (where its value or first run lies, the value's length as stored, not yet
// checked) and why it is damaged (0 when it is not known to be).
struct HfsAttrEntry {
  std::string name;
  int64_t name_id = 0;
  int64_t offset = 0;
  int64_t length = 0;
  int damage = 0;
};

// Receives a value's bytes in order, at most kHfsAttrReadChunk at once; false stops.
using HfsAttrSink = std::function<bool(const uint8_t* data, uint32_t length)>;

// Opens "attrs.db" in the storage folder: mode 1 creates it for writing, any other mode
// needs it to exist and opens it read-only. Null on failure.
HfsAttrs* hfs_attrs_new(storage* folder, int mode);
// The store's mode, -1 for null.
int hfs_attrs_mode(const HfsAttrs* store);
// Records one attribute (writer only; nothing for an empty name, null data or length < 1;
// data's bytes are not stored, offset says where they lie on the medium).
void hfs_attrs_store(HfsAttrs* store, int64_t id, const char* name, const void* data, int32_t length,
                     int64_t offset);
// Records one fork-data attribute whose value lies in the runs, in order (writer only;
// nothing for an empty name, no runs, more than kHfsAttrMaxRuns, or a run or total length not
// in 1..kHfsAttrMaxLength). damage, when not 0, is why its blocks are not its own.
void hfs_attrs_store_runs(HfsAttrs* store, int64_t id, const char* name, const std::vector<HfsAttrRun>& runs,
                          int damage = 0);
// Records a fork-data attribute the medium cannot hold (writer only; nothing for an empty
// name): listed with the size it claims (negative ones as 0) and marked damaged with why.
void hfs_attrs_store_damaged(HfsAttrs* store, int64_t id, const char* name, uint64_t claimed, int why);
// The id of a name, inserted when new: the id, or -1.
int64_t hfs_attrs_get_insert_name_id(HfsAttrs* store, const char* name);
void hfs_attrs_load_names_cache(HfsAttrs* store);
// Every attribute of an item with its bytes read from the medium (retained here): 0 with
// the list (possibly empty) in out, or -1 (no media, not a reader, a database failure).
int hfs_attrs_retrieve(Media* media, HfsAttrs* store, int64_t id, std::vector<HfsAttr>* out);
// Every attribute of an item without its bytes, in the order they were met: 0 with the
// list (possibly empty) in out, or -1 (not a reader, a database failure).
int hfs_attrs_list(HfsAttrs* store, int64_t id, std::vector<HfsAttrEntry>* out);
// 0 when the places of a listed attribute can hold its value on the medium (hfs_attrs_read
// delivers it), else -1 (logged).
int hfs_attrs_check(Media* media, HfsAttrs* store, int64_t id, const HfsAttrEntry& entry);
// Streams the value of a listed attribute of the item from the medium to sink, run by run in
// pieces of at most kHfsAttrReadChunk bytes: 0 when all entry.length bytes went; -1 when its
// places cannot hold it (runs that do not add up to it, a place outside the medium, a length
// out of 1..kHfsAttrMaxLength: nothing goes); status::kCopyShortRead when some could not be
// read (those bytes go as zeros, logged); status::kShortWrite when sink refused a piece. With
// filled, sectors the drive cannot give cost only their own bytes (zeros, their ranges of the
// value noted in filled), and a value otherwise read whole answers 0.
int hfs_attrs_read(Media* media, HfsAttrs* store, int64_t id, const HfsAttrEntry& entry, const HfsAttrSink& sink,
                   UnreadableRanges* filled = nullptr);
// 0 when the item has at least one attribute, else -1.
int hfs_attrs_has_any(Media* media, HfsAttrs* store, int64_t id);
// The bytes of one named attribute of an item: 0 with them in out, or -1 when the item has
// no such attribute (or it cannot be read).
int hfs_attrs_retrieve_attribute(Media* media, HfsAttrs* store, int64_t id, const char* name,
                                 std::vector<uint8_t>* out);
// Where one named attribute of an item lies on the medium: 0 with its offset and length
// (checked against the medium), or -1 (also for a value in several places).
int hfs_attrs_locate_attribute(Media* media, HfsAttrs* store, int64_t id, const char* name, int64_t* offset,
                               int64_t* length);
// Finalizes, ends the writer's transaction, removes duplicates, indexes, closes and frees.
void hfs_attrs_destroy(HfsAttrs* store);
