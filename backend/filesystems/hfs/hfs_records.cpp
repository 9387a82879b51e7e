// Writers and small containers of the HFS catalog record files.
#include "backend/filesystems/hfs/hfs_records.h"

#include <algorithm>
#include <ctime>

#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "common/c_helpers.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/storage.h"

using namespace engine_error;

// Appends to three files in step: name, extra record, then the key, which goes last because it
// holds the name's offset and the extra's record number. The caller's key buffer is changed in
// place, so after success it holds the same bytes as the stored record.
int cat_write_node(HfsFsContext* ctx, const char* name, uint8_t key[kCatKeySize],
                   uint8_t extra[kCatExtraSize]) {
  if (!ctx || !ctx->cat || !key || !extra) return -1;
  if (ctx->common.options & 0x18) return 0;
  HfsCatalogState* cat = ctx->cat;
  uint32_t flags = key_flags(key);
  if (!(flags & kKeySynthetic)) {
    key_set_position(key, ctx->cat_loc);
    key_set_source(key, static_cast<uint32_t>(ctx->cat_grp));
  }
  if (!(flags & kKeyFolder)) {
    const uint64_t rsrc = extra_rsrc_size(extra);
    const int64_t data = std::max<int64_t>(extra_data_size(extra), 0);
    // A resource fork never holds more than the medium: a damaged record's claim counts so far,
    // so that the bytes marked for recovery stay what a recovery can write.
    const int64_t medium = hfs_medium_size(ctx);
    // A medium size of 0 or less sets no limit. With 100 data bytes, a claimed resource fork of
    // 5000 and a medium of 1000, 1000 is counted and the key's size becomes 1100; the extra record
    // keeps the 5000.
    const uint64_t counted = medium > 0 ? std::min<uint64_t>(rsrc, static_cast<uint64_t>(medium)) : rsrc;
    // The resource part is cut to the room left below INT64_MAX before adding, so the signed sum
    // can't overflow.
    key_set_size(key, data + static_cast<int64_t>(std::min<uint64_t>(counted, static_cast<uint64_t>(INT64_MAX - data))));
    if (rsrc != 0) flags |= kKeyRsrc;
    key_set_flags(key, flags);
  }
  char stored[kCatNameMax + 1] = {};
  size_t length = 0;
  if (name) {
    while (length < kCatNameMax && name[length]) {
      stored[length] = name[length] == '/' ? ':' : name[length];
      ++length;
    }
  }
  // The names file is opened on first use and appended to, so offsets must continue from its
  // present length rather than from 0.
  if (!cat->names) {
    cat->names = storage_open(ctx->common.storage, "names", "ab", FILE_KIND_STREAM);
    if (!cat->names) return -1;
    cat->names_end = file_length(cat->names);
    if (cat->names_end < 0) cat->names_end = 0;
  }
  if (!cat->extra || !cat->keys) return -1;
  key_set_name_offset(key, cat->names_end);
  // Hash and prefix are taken from the stored form, after "/" became ":" and the cut to 255 bytes,
  // so a lookup must hash a name in that same form.
  key_set_hash(key, str_hash131(stored));
  key_set_prefix(key, stored);
  // Room for the length byte, 255 name bytes and the NUL. The name "ab" is written as 2, 'a', 'b',
  // 0, which moves the next offset on by 4.
  uint8_t entry[kCatNameMax + 2];
  entry[0] = static_cast<uint8_t>(length);
  std::memcpy(entry + 1, stored, length);
  entry[length + 1] = 0;
  if (file_write_full(cat->names, entry, static_cast<int32_t>(length + 2)) != 0) {
    add_error_errno(kCatWriteName);
    return -3;
  }
  cat->names_end += static_cast<int64_t>(length + 2);
  // The count before the append is the zero-based number of the record about to be written.
  key_set_extra_index(key, cat->extra_count);
  if (file_write_full(cat->extra, extra, kCatExtraSize) != 0) {
    add_error(kCatWriteExtra);
    return -3;
  }
  ++cat->extra_count;
  if (file_write_full(cat->keys, key, kCatKeySize) != 0) {
    add_error(kCatWriteKey);
    return -3;
  }
  // Both totals grow only once name, extra and key have all been written.
  ++ctx->n_main_keys_total;
  ++ctx->n_keys_total;
  return 0;
}

int cat_write_ext(HfsFsContext* ctx, const uint8_t record[kCatExtentSize]) {
  if (!ctx || !ctx->cat || !ctx->cat->extents ||
      file_write_full(ctx->cat->extents, record, kCatExtentSize) != 0) {
    add_error(kCatWriteExtent);
    return -3;
  }
  return 0;
}

// The synthetic flag makes cat_write_node leave position and source word at 0, and the folder flag
// makes it skip the size calculation.
int cat_write_synthetic_folder(HfsFsContext* ctx, const char* name, int64_t id, int64_t parentId) {
  uint8_t key[kCatKeySize] = {};
  uint8_t extra[kCatExtraSize] = {};
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  key_set_id(key, id);
  key_set_parent_id(key, parentId);
  key_set_flags(key, kKeyFolder | kKeySynthetic);
  key_set_date(key, now);
  write_le32(extra + cat_extra_field::kCreated, now);
  write_le16(extra + cat_extra_field::kMode, 0755);
  return cat_write_node(ctx, name, key, extra);
}

int cat_compare_extents(void*, const void* av, const void* bv) {
  const uint8_t* a = static_cast<const uint8_t*>(av);
  const uint8_t* b = static_cast<const uint8_t*>(bv);
  const uint32_t fa = read_le32(a + cat_ext_field::kFileId), fb = read_le32(b + cat_ext_field::kFileId);
  if (fa != fb) return fa < fb ? -1 : 1;
  const uint32_t ka = read_le32(a + cat_ext_field::kFlags) & 1, kb = read_le32(b + cat_ext_field::kFlags) & 1;
  if (ka != kb) return ka < kb ? -1 : 1;
  const uint32_t sa = read_le32(a + cat_ext_field::kFirstBlock), sb = read_le32(b + cat_ext_field::kFirstBlock);
  if (sa != sb) return sa < sb ? -1 : 1;
  auto total = [](const uint8_t* r) {
    uint64_t t = 0;
    // The count byte is limited to the 8 pairs a record has room for, so a damaged count can't
    // lead the sum past the record.
    const int n = std::min<int>(r[cat_ext_field::kCount], 8);
    for (int i = 0; i < n; ++i) t += read_le32(r + cat_ext_field::kExtents + static_cast<size_t>(i) * 8 + 4);
    return t;
  };
  const uint64_t ta = total(a), tb = total(b);
  if (ta != tb) return ta > tb ? -1 : 1;  // the larger extent set first
  return 0;
}

// ---- Keynum arrays ----

void keynum_to_char5(int64_t keynum, uint8_t out[5]) {
  // An out-of-range keynum is logged but still stored. In range, 0x0102030405 gives the bytes 01
  // 02 03 04 05.
  if (keynum < 0 || keynum > 0xFFFFFFFFFFLL)
    log_error("%s: keynum too big: %lld", "keynum_to_char5", static_cast<long long>(keynum));
  write_be(out, static_cast<uint64_t>(keynum), 5);
}

// Fills the file with zeros up front so that entries can then be written in any index order. An
// entry that is never written reads back as keynum 0, not as none.
int keynum_char5_array_file_init_for_writing(KeynumChar5Array* a, storage* s, const char* name, int64_t count) {
  if (!a || count < 0) return -3;
  a->file = storage_open(s, name, "wb", FILE_KIND_STREAM);
  if (!a->file) {
    log_error("%s: 1", "keynum_char5_array_file_init_for_writing");
    return -3;
  }
  const std::vector<uint8_t> zeros(5 * 4096, 0);
  int64_t left = count;
  while (left > 0) {
    // Whole blocks of up to 4096 entries: a count of 10000 is written as 4096, 4096 and 1808.
    const int64_t n = std::min<int64_t>(left, 4096);
    if (file_write_full(a->file, zeros.data(), static_cast<int32_t>(n * 5)) != 0) {
      log_error("%s: 2 (i=%u, count=%u)", "keynum_char5_array_file_init_for_writing",
                static_cast<unsigned>(count - left), static_cast<unsigned>(count));
      file_free(&a->file);
      return -3;
    }
    left -= n;
  }
  if (file_seek(a->file, 0) != 0) {
    log_error("%s: 3", "keynum_char5_array_file_init_for_writing");
    file_free(&a->file);
    return -3;
  }
  a->count = count;
  a->written = 0;
  return 0;
}

// Each entry has a fixed place, so index 3 is written at byte 15. The written counter counts
// successful calls, so writing one index twice adds 2.
int keynum_char5_array_file_write(KeynumChar5Array* a, int64_t index, int64_t keynum) {
  uint8_t bytes[5];
  keynum_to_char5(keynum, bytes);
  if (!a || !a->file || index < 0 || index >= a->count || file_seek(a->file, index * 5) != 0 ||
      file_write_full(a->file, bytes, 5) != 0) {
    log_error("%s: 1", "keynum_char5_array_file_write");
    return -3;
  }
  ++a->written;
  return 0;
}

void keynum_char5_array_file_close(KeynumChar5Array* a) {
  if (a) file_free(&a->file);
}

int keynum_char5_array_load(KeynumChar5Array* a, storage* s, const char* name) {
  if (!a) return -10;
  const int64_t size = storage_file_size(s, name);
  FileRecord* f = storage_open(s, name, "rb", FILE_KIND_STREAM);
  if (!f) return -10;
  // A trailing partial entry is ignored: 12 bytes give 2 entries.
  a->count = size / 5;
  try {
    a->bytes.assign(static_cast<size_t>(a->count * 5), 0);
  } catch (const std::bad_alloc&) {
    file_free(&f);
    return -10;
  }
  int status = 0;
  // On a short read the count and the buffer stay set, so the caller must check the status before
  // using entries.
  if (!a->bytes.empty() && file_read_full(f, a->bytes.data(), static_cast<int32_t>(a->bytes.size())) != 0)
    status = -34;
  file_free(&f);
  return status;
}

int64_t keynum_char5_array_get(const KeynumChar5Array* a, int64_t index) {
  // The buffer's size is tested as well as the count, because an array set up for writing has a
  // count but no loaded bytes.
  if (!a || index < 0 || index >= a->count || static_cast<size_t>(index * 5 + 5) > a->bytes.size()) {
    log_error("%s: Invalid kn %lld", "keynum_char5_array_get", static_cast<long long>(index));
    return 0xFFFFFFFFFFLL;
  }
  const uint8_t* p = a->bytes.data() + index * 5;
  // Tested before the conversion, which would otherwise turn five 0xFF bytes into 0xFFFFFFFFFF,
  // the result for a bad index.
  if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF && p[4] == 0xFF) return -1;
  return static_cast<int64_t>(read_be(p, 5));
}

void keynum_char5_array_free(KeynumChar5Array* a) {
  if (!a) return;
  file_free(&a->file);
  a->bytes.clear();
  // Clearing alone would keep the vector's memory reserved.
  a->bytes.shrink_to_fit();
  a->count = 0;
  a->written = 0;
}

// ---- Converted-key cache ----

uint8_t* ConvertedKeyCache::find(int64_t keynum) {
  auto it = map_.find(keynum);
  if (it == map_.end()) return nullptr;
  // Splicing relinks the list node without copying it, so the iterator in the map and pointers
  // handed out earlier stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->key;
}

// A returned pointer lasts until its entry is replaced or dropped, so it must not be kept across
// later inserts.
uint8_t* ConvertedKeyCache::insert(int64_t keynum, const uint8_t key[kCatKeySize]) {
  auto it = map_.find(keynum);
  if (it != map_.end()) {
    order_.erase(it->second);
    map_.erase(it);
  }
  order_.push_front(Entry{keynum, {}});
  std::memcpy(order_.front().key, key, kCatKeySize);
  map_[keynum] = order_.begin();
  while (map_.size() > capacity_) {
    // The map entry goes first because its keynum is read from the list node that is then removed.
    // With a capacity of 2, inserting 1, 2 and 3 drops 1, unless a find of 1 came before the third
    // insert; then 2 goes.
    map_.erase(order_.back().keynum);
    order_.pop_back();
  }
  return order_.front().key;
}
