#pragma once
// The scan store's tagged archive: the persistence format of scan state. A flat stream of
// named, typed items grouped into named blocks, written once from start to end and read
// back by name. A scan's "context" file, each file system's state, the media records with
// their partition tables and checksums, the deep scan's state and the scanners' own state
// all go into one archive per scan.
//
// File layout (integers little-endian):
//
//   0   "arch"
//   4   version byte (written 1; a reader accepts only 1)
//   5   0x00, 0x33, 0x11
//   8   items, back to back, in the order written:
//         'n', uint32 name length (with its NUL), name and NUL, type, value
//         type 'c' 1 byte, 'h' 2, 'l' 4, 'f' 4, 'q' 8, 'd' 8,
//              's' uint32 n + n bytes (text and NUL), 'b' uint32 n + n raw bytes
//   T   block table: one 48-byte record per block, in the order the blocks were opened
//         "blk0", 0, int32 version, int16 level, 0, name[16] (NUL-padded, at most 15
//         characters), int32 first item index, int32 end item index, 8 zero bytes
//   end-24 trailer: 0xACB1ACB1, int32 block count, int64 table offset, 0, 0xACB1ACB1
//
// A reader loads the whole file into memory (every payload at most 8 MiB) and looks each
// item up by name inside the current block; it tolerates items it does not ask for and
// takes a block's items in any order. An item is read once; two items of one name in a
// block come back in file order. A file without a valid trailer (an interrupted writer)
// is read without blocks: every lookup is a forward search from the last match.
//
// An archive file is outside input (scans are imported from users' files): every length,
// count and offset in it is checked before it is used or allocated, and damage makes
// archive_new fail instead of reading out of bounds.
//
// C-style: plain records, int status codes (common/status.h), failures logged through the
// C log calls as "<function>: error on line <n>". An Archive is a writer or a reader for
// its whole life and belongs to one thread at a time.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct DynArray;
struct FileRecord;
struct storage;

// Modes of archive_new.
constexpr int ARCHIVE_WRITE = 0;
constexpr int ARCHIVE_READ = 1;
// A writer that keeps the archive in memory and writes the file whole, with one write, when
// it is finished: for small archives written often (a scan's context), which otherwise cost
// a seek and a write per item. Its mode is ARCHIVE_WRITE once opened.
constexpr int ARCHIVE_WRITE_WHOLE = 2;

// The largest name, text or byte payload an item may declare (exactly 8 MiB is allowed).
constexpr uint32_t kArchiveMaxLength = 0x800000;
// Longest block name; longer names are cut to it.
constexpr int kArchiveBlockNameMax = 15;
// Deepest nesting of blocks a writer or reader accepts.
constexpr int kArchiveMaxDepth = 256;
// Sizes of the fixed records of the file.
constexpr int kArchiveHeaderSize = 8;
constexpr int kArchiveBlockRecordSize = 48;
constexpr int kArchiveTrailerSize = 24;
constexpr uint32_t kArchiveTrailerMagic = 0xACB1ACB1;

// One block record, in memory.
struct ArchiveBlock {
  char name[kArchiveBlockNameMax + 1] = {};  // NUL-terminated
  int32_t version = 0;
  int16_t level = 0;      // 1 for a top-level block; a reader sets -1 when the block ends
  int32_t first = 0;      // index of the block's first item
  int32_t end = 0;        // index one past its last item
  uint8_t entered = 0;    // reader: the block has been entered once
  int32_t scan_from = 0;  // reader: no item before it can still be found in this block
};

// One loaded item of a reader.
struct ArchiveItem {
  std::string name;
  char type = 0;          // 'c' 'h' 'l' 'f' 'q' 'd' 's' 'b'
  bool used = false;      // found once by a block lookup
  int16_t level = 0;      // the innermost enclosing block's level; 0 outside every block
  uint32_t length = 0;    // payload length ('s', 'b'); 0 for scalars
  uint64_t value = 0;     // scalar value, zero-extended from its stored width
  std::vector<uint8_t> payload;  // 's' and 'b'
};

struct Archive;
using ArchiveFreeCallback = void (*)(Archive* archive, void* argument);

struct Archive {
  int mode = ARCHIVE_WRITE;
  FileRecord* fp = nullptr;          // writers only; a reader closes its file after loading
  bool whole = false;                // writer: the bytes wait in `held` until it is finished
  std::vector<uint8_t> held;
  // Receives the text and byte payloads the reading calls return: count is the payload
  // length and a NUL always follows the payload, so data reads as a text.
  DynArray* scratch = nullptr;
  std::vector<int32_t> stack;        // open blocks (block table index, -1 for none)
  std::map<const void*, void*> context;
  std::vector<std::pair<ArchiveFreeCallback, void*>> free_callbacks;
  std::vector<ArchiveItem> items;    // readers
  std::vector<ArchiveBlock> blocks;
  bool has_table = false;            // reader: a valid block table was loaded
  int32_t compat_version = 0;        // recorded by the client (see archive_set_compat_version)
  int32_t item_count = 0;            // items written or loaded
  int16_t depth = 0;
  int64_t table_offset = 0;          // writer: end of the last whole item; reader: table start
  int32_t cursor = 0;                // reader without table: the item after the last match
  // Reader: per block name, the table index from which the next unentered block of that
  // name is searched (every earlier one has been entered).
  std::map<std::string, size_t> block_hint;
  std::string path;
};

// ---- Opening and closing ----

// Mode 0 creates the file at path ("wb") and writes the header with version (0 means 1);
// mode 1 opens an existing archive, loads its block table when the trailer is valid and
// every item, and closes the file. Null after logging "archive_new: error on line %d" on
// any failure (memory 138, missing file 149, open or header read 154, magic or version
// 158, bytes 6-7 164, an item that could not be loaded 175, create 183, header write 195,
// internal lists 203).
Archive* archive_new(const char* path, int mode, int version);
// archive_new for a file named inside a storage folder, version 1.
Archive* archive_new_in(storage* s, const char* name, int mode);
// A writer appends the block table and the trailer; then every free callback runs in
// registration order; then everything is released and *archive cleared. Null is ignored.
void archive_free(Archive** archive);
// archive_free that tells whether a writer's file was written whole and closed: 0, or -3
// (a reader gives 0).
int archive_finish(Archive** archive);

// ---- Blocks ----

// Writer: appends a block record (level depth + 1, first item = items written so far,
// name cut to 15 characters, null name = empty) and makes it current. Reader: the first
// block record in table order of that name that has not been entered yet becomes current;
// -1 after logging line 1253 when there is none. Both count the depth even when the call
// fails, so every start is matched by an archive_end_block of the same name. -15 beyond
// kArchiveMaxDepth; -12 for a null archive.
int archive_start_block(Archive* archive, const char* name, int32_t version);
// Closes the current block: a writer stores its end index, a reader sets its level to -1.
// -12 for a null archive; -15 after logging line 1310 when no block is open, 1322 when the
// open block has no record, 1326 when it has another name (the block is closed anyway).
int archive_end_block(Archive* archive, const char* name);
// The block on top of the stack, or null.
ArchiveBlock* current_block(Archive* archive);

// ---- Writing (writer only: -15 on a reader, -3 when a write fails, -12 null archive) ----

int archive_char(Archive* archive, const char* name, int8_t value);
int archive_long(Archive* archive, const char* name, int32_t value);
int archive_quad(Archive* archive, const char* name, int64_t value);
// A null text is written as the empty text.
int archive_string(Archive* archive, const char* name, const char* text);
int archive_bytes(Archive* archive, const char* name, const void* data, int32_t length);
// Writes a type byte, a 32-bit length and the bytes (the value part of an 's' or 'b' item).
int archive_write_value(Archive* archive, char type, const void* data, int32_t length);

// ---- Reading (reader only: -15 on a writer, -1 when the item is missing or unsuitable) ----

// With a block table: the first unused item of that name in the current block's range at
// the block's own level, marked used. Without one: a forward search from the cursor.
ArchiveItem* archive_find_item(Archive* archive, const char* name);
// 'c'; or 'h', 'l', 'q' whose value lies in -128..255 (the low byte).
int unarchive_char(Archive* archive, const char* name, int8_t* value);
// 'c', 'h', 'l' sign-extended; 'q' whose value lies in -2^31..2^32-1 (the low 32 bits).
int unarchive_long(Archive* archive, const char* name, int32_t* value);
// 'c', 'h', 'l' sign-extended, or 'q'.
int unarchive_quad(Archive* archive, const char* name, int64_t* value);
// The item's payload (owned by the archive) and its length; a scalar gives null and 0.
int unarchive_bytes(Archive* archive, const char* name, const uint8_t** data, int32_t* length);
// Copies the payload into buffer of count bytes; a stored length other than count logs
// "unarchive_bytes_copy: count=%d n=%d" and copies min(count, n) bytes, zero-filling the
// rest.
int unarchive_bytes_copy(Archive* archive, const char* name, void* buffer, int32_t count);
// The payload of an 's' or 'b' item into the scratch buffer.
int unarchive_bytes_buffer(Archive* archive, const char* name);
// The text of an 's' item into the scratch buffer (count includes its NUL).
int unarchive_string(Archive* archive, const char* name);
// The name of the item at the cursor into the scratch buffer, consuming nothing; -1 when
// there is no item there.
int unarchive_peek_name(Archive* archive);

// The scratch buffer of the last reading call: its bytes (always NUL-terminated) and count.
const char* archive_scratch_text(const Archive* archive);
const uint8_t* archive_scratch_data(const Archive* archive);
int32_t archive_scratch_count(const Archive* archive);

// The compatibility version the client records for the scan (file-system blocks check it).
void archive_set_compat_version(Archive* archive, int32_t version);
int32_t archive_get_compat_version(const Archive* archive);

// ---- Shared state of one archive ----

// Sets (or replaces) the object stored under key: 0; -12 for a null archive.
int archive_set_context(Archive* archive, const void* key, void* object);
// The object stored under key, or null.
void* archive_get_context(Archive* archive, const void* key);
// Registers function to run with (archive, argument) when the archive is freed: 0.
int archive_add_free_callback(Archive* archive, ArchiveFreeCallback function, void* argument);

// ---- File handles ----

// Block "fp" (version 1): "fp_exist" 'c' 1 or 0 and, for an existing handle, "mode",
// "io_type", "pos" and "name".
int archive_fp_named(Archive* archive, FileRecord* file, const char* name);
// archive_fp_named with the name relative to base when the file lies below it, else its path.
int archive_fp(Archive* archive, FileRecord* file, const char* base);
// Reads block "fp" back and reopens the handle (a 'w' mode as 'W': no create, no
// truncate) at its saved position; "fp_exist" 0 gives a null handle. A relative name is
// joined to base (at most 259 characters).
int unarchive_fp(Archive* archive, FileRecord** file, const char* base);
