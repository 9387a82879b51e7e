#include "backend/scan_store/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <string_view>

#include "common/byte_order.h"
#include "common/dynarray.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

constexpr char kMagic[4] = {'a', 'r', 'c', 'h'};
constexpr char kBlockMagic[4] = {'b', 'l', 'k', '0'};
constexpr uint8_t kHeaderByte6 = 0x33;
constexpr uint8_t kHeaderByte7 = 0x11;
// Longest path unarchive_fp builds from a base folder and a stored name.
constexpr size_t kMaxJoinedPath = 259;

// Logs the failing check as "<function>: error on line <n>" with its real place in this file.
#define LOG_ARCHIVE_FAILURE() log_error("%s: error on line %d", __func__, __LINE__)

// ---- Little-endian fields ----

// Appends the low width bytes of v.
void appendLe(std::vector<uint8_t>& out, uint64_t v, int width) {
  out.resize(out.size() + width);
  write_le(out.data() + out.size() - width, v, width);
}
void putLe16(std::vector<uint8_t>& out, uint16_t v) { appendLe(out, v, 2); }
void putLe32(std::vector<uint8_t>& out, uint32_t v) { appendLe(out, v, 4); }
void putLe64(std::vector<uint8_t>& out, uint64_t v) { appendLe(out, v, 8); }
// Bytes of a scalar type's value; -1 for the payload types and unknown characters.
int scalarWidth(char type) {
  switch (type) {
    case 'c': return 1;
    case 'h': return 2;
    case 'l':
    case 'f': return 4;
    case 'q':
    case 'd': return 8;
    default: return -1;
  }
}

// The block name as stored: at most 15 bytes, null as empty.
std::string_view blockName(const char* name) {
  if (!name) return {};
  return std::string_view(name, strnlen(name, kArchiveBlockNameMax));
}

// A signed integer item's value, sign-extended from its stored width; false for a type
// that is no integer.
bool integerValue(const ArchiveItem& item, int64_t* out) {
  switch (item.type) {
    case 'c': *out = static_cast<int8_t>(item.value); return true;
    case 'h': *out = static_cast<int16_t>(item.value); return true;
    case 'l': *out = static_cast<int32_t>(item.value); return true;
    case 'q': *out = static_cast<int64_t>(item.value); return true;
    default: return false;
  }
}

// True for a relative name with no empty, "." or ".." component and no NUL: one that stays
// inside the folder it is joined to.
bool nameStaysInsideFolder(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Puts n bytes and a NUL into the scratch buffer with count n. False when memory fails.
bool setScratch(Archive* a, const void* bytes, size_t n) {
  if (dynarray_reserve(a->scratch, static_cast<int64_t>(n) + 1, 0) != 0) return false;
  auto* data = static_cast<uint8_t*>(a->scratch->data);
  if (n) std::memcpy(data, bytes, n);
  data[n] = 0;
  a->scratch->count = static_cast<int32_t>(n);
  return true;
}

// ---- Writing ----

// Appends bytes at the writer's position. An item is written with one call, so a failed
// write never leaves part of an item inside the archive: the next item (or the block table)
// goes where the failed one started, and archive_free cuts the file after the trailer.
int appendBytes(Archive* a, const std::vector<uint8_t>& bytes) {
  if (a->whole) {
    try {
      a->held.insert(a->held.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      return status::kNoMemory;
    }
    a->table_offset += static_cast<int64_t>(bytes.size());
    return status::kOk;
  }
  if (file_seek(a->fp, a->table_offset) != 0) return status::kWriteFailed;
  if (file_write_full(a->fp, bytes.data(), static_cast<int32_t>(bytes.size())) != 0)
    return status::kWriteFailed;
  a->table_offset += static_cast<int64_t>(bytes.size());
  return status::kOk;
}

int writerCheck(Archive* a) {
  if (!a) return status::kNoScan;
  if (a->mode != ARCHIVE_WRITE || !a->fp) return status::kBadArgument;
  return status::kOk;
}

void appendValuePart(std::vector<uint8_t>& out, char type, const void* data, uint32_t length) {
  out.push_back(static_cast<uint8_t>(type));
  putLe32(out, length);
  const auto* p = static_cast<const uint8_t*>(data);
  if (length) out.insert(out.end(), p, p + length);
}

// One whole item: name part, then type and value (scalars) or value part (payloads).
int writeItem(Archive* a, const char* name, char type, uint64_t scalar, const void* payload,
              uint32_t payloadLength) {
  if (int rc = writerCheck(a)) return rc;
  const std::string_view itemName = name ? std::string_view(name) : std::string_view();
  // A length the reader refuses would make the whole archive unreadable.
  if (itemName.size() + 1 > kArchiveMaxLength || payloadLength > kArchiveMaxLength) {
    log_error("%s: item '%.40s' too long", "archive_write", name ? name : "");
    return status::kBadArgument;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.reserve(1 + 4 + itemName.size() + 1 + 1 + 4 + payloadLength);
    bytes.push_back('n');
    putLe32(bytes, static_cast<uint32_t>(itemName.size() + 1));
    bytes.insert(bytes.end(), itemName.begin(), itemName.end());
    bytes.push_back(0);
    const int width = scalarWidth(type);
    if (width > 0) {
      bytes.push_back(static_cast<uint8_t>(type));
      for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(scalar >> (8 * i)));
    } else {
      appendValuePart(bytes, type, payload, payloadLength);
    }
  } catch (const std::bad_alloc&) {
    return status::kNoMemory;
  }
  if (int rc = appendBytes(a, bytes)) return rc;
  ++a->item_count;
  return status::kOk;
}

void putBlockRecord(std::vector<uint8_t>& out, const ArchiveBlock& b) {
  out.insert(out.end(), kBlockMagic, kBlockMagic + 4);
  putLe32(out, 0);
  putLe32(out, static_cast<uint32_t>(b.version));
  putLe16(out, static_cast<uint16_t>(b.level));
  putLe16(out, 0);
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(b.name[i]));
  putLe32(out, static_cast<uint32_t>(b.first));
  putLe32(out, static_cast<uint32_t>(b.end));
  for (int i = 0; i < 8; ++i) out.push_back(0);
}

// A whole-file writer's bytes, from the start of its new file, in writes of at most 64 MiB.
bool writeHeld(Archive* a) {
  constexpr size_t kPiece = size_t(64) << 20;
  if (file_seek(a->fp, 0) != 0) return false;
  for (size_t done = 0; done < a->held.size();) {
    const size_t n = std::min(kPiece, a->held.size() - done);
    if (file_write_full(a->fp, a->held.data() + done, static_cast<int32_t>(n)) != 0) {
      LOG_ARCHIVE_FAILURE();
      return false;
    }
    done += n;
  }
  return true;
}

// The block table and the trailer at the end of the last whole item, and the file cut
// after them. False when they, or a whole-file writer's bytes, could not be written.
bool writeTableAndTrailer(Archive* a) {
  for (int32_t index : a->stack) {
    if (index < 0) continue;
    ArchiveBlock& b = a->blocks[static_cast<size_t>(index)];
    log_warning("archive_free: block %s left open", b.name);
    b.end = a->item_count;
  }
  const int64_t tableOffset = a->table_offset;
  std::vector<uint8_t> table;
  table.reserve(a->blocks.size() * kArchiveBlockRecordSize);
  for (const ArchiveBlock& b : a->blocks) putBlockRecord(table, b);
  bool ok = true;
  if (!table.empty() && appendBytes(a, table) != 0) {
    LOG_ARCHIVE_FAILURE();
    ok = false;
  }
  std::vector<uint8_t> trailer;
  putLe32(trailer, kArchiveTrailerMagic);
  putLe32(trailer, static_cast<uint32_t>(a->blocks.size()));
  putLe64(trailer, static_cast<uint64_t>(tableOffset));
  putLe32(trailer, 0);
  putLe32(trailer, kArchiveTrailerMagic);
  if (appendBytes(a, trailer) != 0) {
    LOG_ARCHIVE_FAILURE();
    return false;
  }
  if (a->whole) return writeHeld(a) && ok;
  if (file_length(a->fp) > a->table_offset) file_truncate(a->fp, a->table_offset);
  return ok;
}

// ---- Reading ----

// Sequential reads of the file within a limit.
struct Source {
  FileRecord* fp;
  int64_t pos;
  int64_t limit;

  int64_t remaining() const { return limit - pos; }
  // 0, or -1 when fewer than n bytes remain or the read fails.
  int read(void* out, int64_t n) {
    if (n < 0 || n > remaining()) return -1;
    if (n == 0) return 0;
    if (file_read_full(fp, out, static_cast<int32_t>(n)) != 0) return -1;
    pos += n;
    return 0;
  }
};

enum class LoadResult { kItem, kEnd, kTruncated, kDamaged };

// Reads one item. kTruncated: the item runs past the limit (an interrupted writer's last
// item); kDamaged: a bad tag, type or length, or a failed read.
LoadResult loadItem(Source& src, ArchiveItem& item) {
  if (src.remaining() <= 0) return LoadResult::kEnd;
  uint8_t tag = 0;
  if (src.read(&tag, 1) != 0) return LoadResult::kDamaged;
  if (tag != 'n') return LoadResult::kDamaged;
  uint8_t field[8];
  if (src.remaining() < 4) return LoadResult::kTruncated;
  if (src.read(field, 4) != 0) return LoadResult::kDamaged;
  const uint32_t nameLength = read_le32(field);
  if (nameLength > kArchiveMaxLength) return LoadResult::kDamaged;
  if (src.remaining() < static_cast<int64_t>(nameLength) + 1) return LoadResult::kTruncated;
  std::string name(nameLength, '\0');
  if (src.read(name.data(), nameLength) != 0) return LoadResult::kDamaged;
  name.resize(strnlen(name.data(), nameLength));
  uint8_t type = 0;
  if (src.read(&type, 1) != 0) return LoadResult::kDamaged;
  item.name = std::move(name);
  item.type = static_cast<char>(type);
  const int width = scalarWidth(item.type);
  if (width > 0) {
    if (src.remaining() < width) return LoadResult::kTruncated;
    if (src.read(field, width) != 0) return LoadResult::kDamaged;
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(field[i]) << (8 * i);
    item.value = v;
    return LoadResult::kItem;
  }
  if (item.type != 's' && item.type != 'b') return LoadResult::kDamaged;
  if (src.remaining() < 4) return LoadResult::kTruncated;
  if (src.read(field, 4) != 0) return LoadResult::kDamaged;
  const uint32_t n = read_le32(field);
  if (n > kArchiveMaxLength) return LoadResult::kDamaged;
  if (src.remaining() < static_cast<int64_t>(n)) return LoadResult::kTruncated;
  item.payload.resize(n);
  if (src.read(item.payload.data(), n) != 0) return LoadResult::kDamaged;
  item.length = n;
  return LoadResult::kItem;
}

// Loads the items from offset 8 up to the table offset (with a table) or the end of the
// file. Without a table an item cut off by the end of the file ends loading: that is how
// an interrupted writer leaves its last item. 0, or -16 after logging the item number.
int archive_load_items(Archive* a, FileRecord* fp, int64_t fileSize) {
  Source src{fp, kArchiveHeaderSize, a->has_table ? a->table_offset : fileSize};
  if (file_seek(fp, kArchiveHeaderSize) != 0) return status::kArchiveRead;
  for (;;) {
    if (a->items.size() >= static_cast<size_t>(INT32_MAX)) {
      log_error("Couldn't unarchive item %d", a->item_count);
      return status::kArchiveRead;
    }
    ArchiveItem item;
    const LoadResult r = loadItem(src, item);
    if (r == LoadResult::kEnd) break;
    if (r == LoadResult::kTruncated && !a->has_table) {
      log_warning("archive_load_items: %s ends inside item %d", a->path.c_str(), a->item_count);
      break;
    }
    if (r != LoadResult::kItem) {
      log_error("Couldn't unarchive item %d", a->item_count);
      return status::kArchiveRead;
    }
    a->items.push_back(std::move(item));
    ++a->item_count;
  }
  return status::kOk;
}

// Gives every item the highest level among the blocks whose range contains it, taking the
// blocks in table order up to the first one that ends beyond the loaded items. Each item
// is assigned once (blocks by descending level, a skip list over assigned items), so a
// table of many overlapping blocks costs no more than a well-nested one.
void assignLevels(Archive* a) {
  const int32_t n = a->item_count;
  size_t usable = 0;
  while (usable < a->blocks.size() && a->blocks[usable].end <= n) ++usable;
  std::vector<size_t> order(usable);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [a](size_t x, size_t y) {
    return a->blocks[x].level > a->blocks[y].level;
  });
  std::vector<int32_t> next(static_cast<size_t>(n) + 1);
  std::iota(next.begin(), next.end(), 0);
  auto find = [&next](int32_t i) {
    int32_t root = i;
    while (next[static_cast<size_t>(root)] != root) root = next[static_cast<size_t>(root)];
    while (next[static_cast<size_t>(i)] != root) {
      const int32_t up = next[static_cast<size_t>(i)];
      next[static_cast<size_t>(i)] = root;
      i = up;
    }
    return root;
  };
  for (size_t index : order) {
    const ArchiveBlock& b = a->blocks[index];
    const int32_t lo = std::max(b.first, 0);
    const int32_t hi = std::min(b.end, n);
    if (lo >= hi) continue;
    for (int32_t i = find(lo); i < hi; i = find(i)) {
      a->items[static_cast<size_t>(i)].level = b.level;
      next[static_cast<size_t>(i)] = i + 1;
    }
  }
}

// Loads the block table when the trailer is valid; false when there is none (or it is
// damaged), which leaves the archive readable without blocks.
bool loadBlockTable(Archive* a, FileRecord* fp, int64_t size) {
  if (size <= kArchiveTrailerSize) return false;
  uint8_t trailer[kArchiveTrailerSize];
  if (file_seek(fp, size - kArchiveTrailerSize) != 0 ||
      file_read_full(fp, trailer, kArchiveTrailerSize) != 0)
    return false;
  const uint32_t magic1 = read_le32(trailer);
  const int32_t count = static_cast<int32_t>(read_le32(trailer + 4));
  const int64_t offset = static_cast<int64_t>(read_le64(trailer + 8));
  const uint32_t magic2 = read_le32(trailer + 20);
  if (magic1 != kArchiveTrailerMagic || magic2 != kArchiveTrailerMagic) return false;
  if (count < 0 || offset < 0 || offset > size - kArchiveTrailerSize) return false;
  if (offset + static_cast<int64_t>(count) * kArchiveBlockRecordSize + kArchiveTrailerSize != size)
    return false;
  if (file_seek(fp, offset) != 0) return false;
  std::vector<ArchiveBlock> blocks(static_cast<size_t>(count));
  uint8_t record[kArchiveBlockRecordSize];
  for (ArchiveBlock& b : blocks) {
    if (file_read_full(fp, record, kArchiveBlockRecordSize) != 0) return false;
    b.version = static_cast<int32_t>(read_le32(record + 8));
    b.level = static_cast<int16_t>(read_le16(record + 12));
    std::memcpy(b.name, record + 16, kArchiveBlockNameMax);
    b.name[kArchiveBlockNameMax] = 0;
    b.first = static_cast<int32_t>(read_le32(record + 32));
    b.end = static_cast<int32_t>(read_le32(record + 36));
    b.entered = 0;  // the reader's own mark, whatever the file holds
  }
  a->blocks = std::move(blocks);
  a->table_offset = offset;
  a->has_table = true;
  return true;
}

Archive* openReader(Archive* a, const char* path) {
  struct stat st;
  if (u8_stat(path, &st) != 0 && errno == ENOENT) {
    LOG_ARCHIVE_FAILURE();
    return nullptr;
  }
  FileRecord* fp = file_open(path, "rb", FILE_KIND_STREAM);
  uint8_t header[kArchiveHeaderSize];
  if (!fp || file_read_full(fp, header, kArchiveHeaderSize) != 0) {
    file_free(&fp);
    LOG_ARCHIVE_FAILURE();
    return nullptr;
  }
  if (std::memcmp(header, kMagic, 4) != 0 || header[4] != 1) {
    file_free(&fp);
    LOG_ARCHIVE_FAILURE();
    return nullptr;
  }
  if (header[6] != kHeaderByte6 || header[7] != kHeaderByte7) {
    file_free(&fp);
    LOG_ARCHIVE_FAILURE();
    return nullptr;
  }
  const int64_t size = file_length(fp);
  int rc = status::kArchiveRead;
  try {
    if (size >= kArchiveHeaderSize) {
      loadBlockTable(a, fp, size);
      rc = archive_load_items(a, fp, size);
      if (rc == 0 && a->has_table) assignLevels(a);
    }
  } catch (const std::bad_alloc&) {
    log_error("Couldn't unarchive item %d", a->item_count);
    rc = status::kNoMemory;
  }
  file_free(&fp);
  if (rc != 0) {
    LOG_ARCHIVE_FAILURE();
    return nullptr;
  }
  return a;
}

Archive* openWriter(Archive* a, const char* path, int version) {
  a->fp = file_open(path, "wb", FILE_KIND_FD);
  if (!a->fp) {
    LOG_ARCHIVE_FAILURE();
    return nullptr;
  }
  file_set_free_lock(a->fp, a);
  const uint8_t v = static_cast<uint8_t>(version == 0 ? 1 : version);
  const std::vector<uint8_t> header{'a', 'r', 'c', 'h', v, 0x00, kHeaderByte6, kHeaderByte7};
  if (a->whole) {
    a->held = header;
  } else if (file_write_full(a->fp, header.data(), kArchiveHeaderSize) != 0) {
    LOG_ARCHIVE_FAILURE();
    return nullptr;
  }
  a->table_offset = kArchiveHeaderSize;
  return a;
}

// Frees the archive's resources without writing anything.
void release(Archive* a) {
  if (a->fp) {
    file_free_locked(&a->fp, a);
  }
  dynarray_free(a->scratch);
  delete a;
}

int readerCheck(Archive* a) {
  if (!a) return status::kNoScan;
  if (a->mode != ARCHIVE_READ) return status::kBadArgument;
  return status::kOk;
}

// The item for a typed getter: 0 with *item set, or the getter's failure code.
int findForGetter(Archive* a, const char* name, ArchiveItem** item) {
  if (int rc = readerCheck(a)) return rc;
  *item = archive_find_item(a, name);
  return *item ? status::kOk : status::kFailed;
}

} // namespace

// ---- Opening and closing ----

Archive* archive_new(const char* path, int mode, int version) {
  if (!path || (mode != ARCHIVE_WRITE && mode != ARCHIVE_READ && mode != ARCHIVE_WRITE_WHOLE)) {
    log_error("%s: bad arguments", "archive_new");
    return nullptr;
  }
  Archive* a = new (std::nothrow) Archive;
  if (!a) {
    LOG_ARCHIVE_FAILURE();
    return nullptr;
  }
  try {
    a->whole = mode == ARCHIVE_WRITE_WHOLE;
    a->mode = a->whole ? ARCHIVE_WRITE : mode;
    a->path = path;
  } catch (const std::bad_alloc&) {
    delete a;
    LOG_ARCHIVE_FAILURE();
    return nullptr;
  }
  a->scratch = dynarray_new(0, 0);
  if (!a->scratch || !setScratch(a, "", 0)) {
    LOG_ARCHIVE_FAILURE();
    release(a);
    return nullptr;
  }
  Archive* result = a->mode == ARCHIVE_WRITE ? openWriter(a, path, version) : openReader(a, path);
  if (!result) release(a);
  return result;
}

Archive* archive_new_in(storage* s, const char* name, int mode) {
  char* path = storage_file_path_dup(s, name);
  if (!path) {
    log_error("%s: no path for '%s'", "archive_new_in", name ? name : "(null)");
    return nullptr;
  }
  Archive* a = archive_new(path, mode, 1);
  std::free(path);
  return a;
}

void archive_free(Archive** archive) { archive_finish(archive); }

int archive_finish(Archive** archive) {
  if (!archive || !*archive) return status::kOk;
  Archive* a = *archive;
  *archive = nullptr;
  int rc = status::kOk;
  if (a->mode == ARCHIVE_WRITE && a->fp) {
    try {
      if (!writeTableAndTrailer(a)) rc = status::kWriteFailed;
    } catch (const std::bad_alloc&) {
      LOG_ARCHIVE_FAILURE();
      rc = status::kWriteFailed;
    }
    if (file_free_locked(&a->fp, a) != 0) {
      log_error("archive_free: closing %s failed", a->path.c_str());
      rc = status::kWriteFailed;
    }
  }
  for (const auto& [function, argument] : a->free_callbacks) {
    if (function) function(a, argument);
  }
  release(a);
  return rc;
}

// ---- Blocks ----

int archive_start_block(Archive* archive, const char* name, int32_t version) {
  if (!archive) return status::kNoScan;
  Archive* a = archive;
  if (a->depth >= kArchiveMaxDepth) {
    log_error("%s: blocks nested deeper than %d", "archive_start_block", kArchiveMaxDepth);
    // Still counted, so that the caller's matching end closes this start and not its parent.
    a->stack.push_back(-1);
    ++a->depth;
    return status::kBadArgument;
  }
  const std::string_view wanted = blockName(name);
  if (a->mode == ARCHIVE_WRITE) {
    ArchiveBlock b;
    if (!wanted.empty()) std::memcpy(b.name, wanted.data(), wanted.size());
    b.version = version;
    b.level = static_cast<int16_t>(a->depth + 1);
    b.first = a->item_count;
    b.end = a->item_count;
    try {
      a->blocks.push_back(b);
      a->stack.push_back(static_cast<int32_t>(a->blocks.size() - 1));
    } catch (const std::bad_alloc&) {
      return status::kNoMemory;
    }
    ++a->depth;
    return status::kOk;
  }
  ++a->depth;
  int32_t found = -1;
  if (a->has_table) {
    try {
      // Blocks of one name are entered in table order, so the search for the next one
      // starts after the last one entered.
      size_t& hint = a->block_hint[std::string(wanted)];
      for (size_t i = hint; i < a->blocks.size(); ++i) {
        ArchiveBlock& b = a->blocks[i];
        if (!b.entered && wanted == std::string_view(b.name)) {
          b.entered = 1;
          found = static_cast<int32_t>(i);
          hint = i + 1;
          break;
        }
      }
      if (found < 0) hint = a->blocks.size();
    } catch (const std::bad_alloc&) {
      found = -1;
    }
  }
  try {
    a->stack.push_back(found);
  } catch (const std::bad_alloc&) {
    --a->depth;
    return status::kNoMemory;
  }
  if (a->has_table && found < 0) {
    LOG_ARCHIVE_FAILURE();
    return status::kFailed;
  }
  return status::kOk;
}

int archive_end_block(Archive* archive, const char* name) {
  if (!archive) return status::kNoScan;
  Archive* a = archive;
  if (a->depth <= 0 || a->stack.empty()) {
    LOG_ARCHIVE_FAILURE();
    return status::kBadArgument;
  }
  const int32_t index = a->stack.back();
  a->stack.pop_back();
  --a->depth;
  if (index < 0) {
    // A reader without block table only counts the depth.
    if (a->mode == ARCHIVE_READ && !a->has_table) return status::kOk;
    LOG_ARCHIVE_FAILURE();
    return status::kBadArgument;
  }
  ArchiveBlock& b = a->blocks[static_cast<size_t>(index)];
  if (a->mode == ARCHIVE_WRITE) {
    b.end = a->item_count;
  } else {
    b.level = -1;
  }
  if (blockName(name) != std::string_view(b.name)) {
    LOG_ARCHIVE_FAILURE();
    return status::kBadArgument;
  }
  return status::kOk;
}

ArchiveBlock* current_block(Archive* archive) {
  if (!archive || archive->stack.empty()) return nullptr;
  const int32_t index = archive->stack.back();
  if (index < 0) return nullptr;
  if (static_cast<size_t>(index) >= archive->blocks.size()) {
    LOG_ARCHIVE_FAILURE();
    return nullptr;
  }
  return &archive->blocks[static_cast<size_t>(index)];
}

// ---- Writing ----

int archive_char(Archive* archive, const char* name, int8_t value) {
  return writeItem(archive, name, 'c', static_cast<uint8_t>(value), nullptr, 0);
}

int archive_long(Archive* archive, const char* name, int32_t value) {
  return writeItem(archive, name, 'l', static_cast<uint32_t>(value), nullptr, 0);
}

int archive_quad(Archive* archive, const char* name, int64_t value) {
  return writeItem(archive, name, 'q', static_cast<uint64_t>(value), nullptr, 0);
}

int archive_string(Archive* archive, const char* name, const char* text) {
  if (!text) text = "";
  const size_t length = std::strlen(text) + 1;
  if (length > kArchiveMaxLength) {
    if (int rc = writerCheck(archive)) return rc;
    log_error("%s: text of '%.40s' too long", "archive_string", name ? name : "");
    return status::kBadArgument;
  }
  return writeItem(archive, name, 's', 0, text, static_cast<uint32_t>(length));
}

int archive_bytes(Archive* archive, const char* name, const void* data, int32_t length) {
  if (int rc = writerCheck(archive)) return rc;
  if (length < 0 || (length > 0 && !data)) return status::kBadArgument;
  return writeItem(archive, name, 'b', 0, data, static_cast<uint32_t>(length));
}

int archive_write_value(Archive* archive, char type, const void* data, int32_t length) {
  if (int rc = writerCheck(archive)) return rc;
  if (length < 0 || (length > 0 && !data) || static_cast<uint32_t>(length) > kArchiveMaxLength)
    return status::kBadArgument;
  std::vector<uint8_t> bytes;
  appendValuePart(bytes, type, data, static_cast<uint32_t>(length));
  return appendBytes(archive, bytes);
}

// ---- Reading ----

ArchiveItem* archive_find_item(Archive* archive, const char* name) {
  if (!archive || archive->mode != ARCHIVE_READ || !name) return nullptr;
  Archive* a = archive;
  const std::string_view wanted(name);
  const int32_t n = static_cast<int32_t>(a->items.size());
  if (!a->has_table) {
    for (int32_t i = std::max(a->cursor, 0); i < n; ++i) {
      ArchiveItem& item = a->items[static_cast<size_t>(i)];
      if (item.name == wanted) {
        a->cursor = i + 1;
        return &item;
      }
    }
    return nullptr;
  }
  ArchiveBlock* b = current_block(a);
  if (!b) return nullptr;
  const int32_t hi = std::min(b->end, n);
  // Items are mostly asked for in file order: the scan starts after the leading run of
  // items that can no longer be found here (used, or of a nested block), so reading a
  // block's items one after another stays linear.
  bool leading = true;
  for (int32_t i = std::max({b->first, b->scan_from, 0}); i < hi; ++i) {
    ArchiveItem& item = a->items[static_cast<size_t>(i)];
    const bool eligible = !item.used && item.level == b->level;
    if (eligible && item.name == wanted) {
      item.used = true;
      if (leading) b->scan_from = i + 1;
      return &item;
    }
    if (eligible) {
      leading = false;
    } else if (leading) {
      b->scan_from = i + 1;
    }
  }
  return nullptr;
}

int unarchive_char(Archive* archive, const char* name, int8_t* value) {
  ArchiveItem* item = nullptr;
  if (int rc = findForGetter(archive, name, &item)) return rc;
  int64_t v = 0;
  if (!integerValue(*item, &v)) return status::kFailed;
  if (item->type != 'c' && (v < -128 || v > 255)) return status::kFailed;
  if (value) *value = static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF));
  return status::kOk;
}

int unarchive_long(Archive* archive, const char* name, int32_t* value) {
  ArchiveItem* item = nullptr;
  if (int rc = findForGetter(archive, name, &item)) return rc;
  int64_t v = 0;
  if (!integerValue(*item, &v)) return status::kFailed;
  if (item->type == 'q' && (v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX)))
    return status::kFailed;
  if (value) *value = static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFF));
  return status::kOk;
}

int unarchive_quad(Archive* archive, const char* name, int64_t* value) {
  ArchiveItem* item = nullptr;
  if (int rc = findForGetter(archive, name, &item)) return rc;
  int64_t v = 0;
  if (!integerValue(*item, &v)) return status::kFailed;
  if (value) *value = v;
  return status::kOk;
}

int unarchive_bytes(Archive* archive, const char* name, const uint8_t** data, int32_t* length) {
  ArchiveItem* item = nullptr;
  if (int rc = findForGetter(archive, name, &item)) return rc;
  if (data) *data = item->payload.empty() ? nullptr : item->payload.data();
  if (length) *length = static_cast<int32_t>(item->payload.size());
  return status::kOk;
}

int unarchive_bytes_copy(Archive* archive, const char* name, void* buffer, int32_t count) {
  if (int rc = readerCheck(archive)) return rc;
  if (count < 0 || (count > 0 && !buffer)) return status::kBadArgument;
  ArchiveItem* item = archive_find_item(archive, name);
  if (!item) return status::kFailed;
  const int32_t n = static_cast<int32_t>(item->payload.size());
  if (n != count) log_info("%s: count=%d n=%d", "unarchive_bytes_copy", count, n);
  const int32_t copied = std::min(count, n);
  auto* out = static_cast<uint8_t*>(buffer);
  if (copied > 0) std::memcpy(out, item->payload.data(), static_cast<size_t>(copied));
  if (count > copied) std::memset(out + copied, 0, static_cast<size_t>(count - copied));
  return status::kOk;
}

int unarchive_bytes_buffer(Archive* archive, const char* name) {
  ArchiveItem* item = nullptr;
  if (int rc = findForGetter(archive, name, &item)) return rc;
  if (item->type != 's' && item->type != 'b') return status::kFailed;
  if (!setScratch(archive, item->payload.data(), item->payload.size())) return status::kNoMemory;
  return status::kOk;
}

int unarchive_string(Archive* archive, const char* name) {
  ArchiveItem* item = nullptr;
  if (int rc = findForGetter(archive, name, &item)) return rc;
  if (item->type != 's') return status::kFailed;
  if (!setScratch(archive, item->payload.data(), item->payload.size())) return status::kNoMemory;
  return status::kOk;
}

int unarchive_peek_name(Archive* archive) {
  if (int rc = readerCheck(archive)) return rc;
  const int32_t i = std::max(archive->cursor, 0);
  if (static_cast<size_t>(i) >= archive->items.size()) {
    setScratch(archive, "", 0);
    return status::kFailed;
  }
  const std::string& name = archive->items[static_cast<size_t>(i)].name;
  if (!setScratch(archive, name.c_str(), name.size() + 1)) return status::kNoMemory;
  return status::kOk;
}

const char* archive_scratch_text(const Archive* archive) {
  if (!archive || !archive->scratch || !archive->scratch->data) return "";
  return static_cast<const char*>(archive->scratch->data);
}

const uint8_t* archive_scratch_data(const Archive* archive) {
  if (!archive || !archive->scratch) return nullptr;
  return static_cast<const uint8_t*>(archive->scratch->data);
}

int32_t archive_scratch_count(const Archive* archive) {
  return archive && archive->scratch ? archive->scratch->count : 0;
}

void archive_set_compat_version(Archive* archive, int32_t version) {
  if (archive) archive->compat_version = version;
}

int32_t archive_get_compat_version(const Archive* archive) {
  return archive ? archive->compat_version : 0;
}

// ---- Shared state ----

int archive_set_context(Archive* archive, const void* key, void* object) {
  if (!archive) return status::kNoScan;
  try {
    archive->context[key] = object;
  } catch (const std::bad_alloc&) {
    return status::kNoMemory;
  }
  return status::kOk;
}

void* archive_get_context(Archive* archive, const void* key) {
  if (!archive) return nullptr;
  const auto it = archive->context.find(key);
  return it == archive->context.end() ? nullptr : it->second;
}

int archive_add_free_callback(Archive* archive, ArchiveFreeCallback function, void* argument) {
  if (!archive) return status::kNoScan;
  try {
    archive->free_callbacks.emplace_back(function, argument);
  } catch (const std::bad_alloc&) {
    return status::kNoMemory;
  }
  return status::kOk;
}

// ---- File handles ----

int archive_fp_named(Archive* archive, FileRecord* file, const char* name) {
  int rc = archive_start_block(archive, "fp", 1);
  if (rc == 0) rc = archive_char(archive, "fp_exist", file ? 1 : 0);
  if (rc == 0 && file) {
    rc = archive_string(archive, "mode", file->mode);
    if (rc == 0) rc = archive_long(archive, "io_type", file->kind);
    if (rc == 0) rc = archive_quad(archive, "pos", file_tell(file));
    if (rc == 0) rc = archive_string(archive, "name", name);
  }
  if (rc != 0) log_error("%s: archive error for %d", "archive_fp_named", rc);
  const int end = archive_end_block(archive, "fp");
  return rc != 0 ? rc : end;
}

int archive_fp(Archive* archive, FileRecord* file, const char* base) {
  const char* path = file ? file_path(file) : nullptr;
  const char* name = path;
  if (path) {
    // Only files inside the base folder are saved: reloading refuses any other name, so an
    // archive never leads the engine to a file outside its own folder.
    const size_t baseLength = base ? std::strlen(base) : 0;
    if (baseLength == 0 || std::strncmp(path, base, baseLength) != 0 || path[baseLength] != '/' ||
        !nameStaysInsideFolder(path + baseLength + 1)) {
      log_error("%s: %s is outside %s", "archive_fp", path, base ? base : "(null)");
      return status::kBadArgument;
    }
    name = path + baseLength + 1;
  }
  return archive_fp_named(archive, file, name);
}

int unarchive_fp(Archive* archive, FileRecord** file, const char* base) {
  if (!file) return status::kBadArgument;
  *file = nullptr;
  int rc = archive_start_block(archive, "fp", 1);
  int8_t exists = 0;
  if (rc == 0) rc = unarchive_char(archive, "fp_exist", &exists);
  if (rc == 0 && exists) {
    char mode[8] = {};
    int32_t kind = 0;
    int64_t pos = 0;
    std::string name;
    rc = unarchive_string(archive, "mode");
    if (rc == 0) {
      std::strncpy(mode, archive_scratch_text(archive), sizeof(mode) - 1);
      rc = unarchive_long(archive, "io_type", &kind);
    }
    if (rc == 0) rc = unarchive_quad(archive, "pos", &pos);
    if (rc == 0) rc = unarchive_string(archive, "name");
    if (rc == 0) {
      name = archive_scratch_text(archive);
      if (kind < FILE_KIND_FD || kind > FILE_KIND_GZIP || pos < 0) rc = status::kArchiveRead;
    }
    std::string path;
    if (rc == 0) {
      // An archive may come from an imported scan file: it names files only inside its own
      // folder, never an absolute path or one that climbs out with "..".
      if (!nameStaysInsideFolder(name) || !base || !*base) {
        rc = status::kArchiveRead;
      } else {
        path = std::string(base) + "/" + name;
        // A clipped path would name another file.
        if (path.size() > kMaxJoinedPath) rc = status::kArchiveRead;
      }
    }
    if (rc == 0) {
      if (mode[0] == 'w') mode[0] = 'W';
      FileRecord* fp = file_open_into(nullptr, path.c_str(), mode, kind, 0, -1);
      if (!fp) {
        rc = status::kFailed;
      } else if (file_seek(fp, pos) != 0) {
        file_free(&fp);
        rc = status::kFailed;
      } else {
        *file = fp;
      }
    }
  }
  if (rc != 0) log_error("%s: archive error for %d", "unarchive_fp", rc);
  archive_end_block(archive, "fp");
  return rc;
}
