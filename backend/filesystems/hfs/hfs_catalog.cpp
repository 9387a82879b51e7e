// The HFS catalog store: access modes, key lookups, item data, node information, the
// caches built after a scan, children, converted keys, the key orders, the catalog and
// extents sorts with their indexes, and the lists built from the catalog.
//
// Workload: a large volume holds millions of items. Post-processing sorts "keys" several
// times and walks it by keynum; browsing asks for one folder's children and their node
// information at a time, which the children cache answers with one lookup.
#include "backend/filesystems/hfs/hfs_catalog.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_attributes.h"
#include "backend/filesystems/hfs/hfs_deep_scan.h"
#include "backend/scan_store/catalog/tribool_array.h"
#include "backend/scan_store/node.h"
#include "common/c_helpers.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/progress_info.h"
#include "common/storage.h"
#include "common/zeroed_buffer.h"
#include "common/localized_string.h"

using namespace engine_error;

namespace {

// File-layer kinds: keys and the side files are read at random positions.
constexpr int kRandom = FILE_KIND_FD;
// Catalog creation, the sorts' side work and the cache files go front to back, so they use the
// stream kind.
constexpr int kSequential = FILE_KIND_STREAM;

// Hands back a std::string of its own, so a caller may take c_str() for the length of the same
// full expression, as the title and progress calls below do.
std::string tr(const char* text) { return NVLocalizedString(text).c_str(); }

// storage_exists answers 0 for a file that is there; this turns it into a plain bool for the
// optional files.
bool exists(HfsFsContext* ctx, const char* name) { return storage_exists(ctx->common.storage, name) == 0; }

// Opens just the handles that are still null, so calling it with some side files already open
// keeps those. Both read windows are emptied first, because a window is recognised by its file
// pointer and a newly opened file could get the address of a closed one. On failure the handles
// that did open stay set, and the caller closes them with cat_end_access.
int openSideFiles(HfsFsContext* ctx) {
  HfsCatalogState* cat = ctx->cat;
  storage* s = ctx->common.storage;
  cat->extra_window.valid = cat->names_window.valid = 0;
  if (!cat->extra) cat->extra = storage_open(s, "extra", "rb", kRandom);
  if (!cat->names) cat->names = storage_open(s, "names", "rb", kRandom);
  if (!cat->extents) cat->extents = storage_open(s, "extents", "rb", kRandom);
  return cat->extra && cat->names && cat->extents ? 0 : -1;
}

// Reads the file cat_create_cache wrote: an 8-byte key count, then 24-byte records of keynum, link
// and size in the order of the tree walk. The table is indexed by keynum, and a keynum without a
// record, such as a folder's, keeps {0, 0}. have_misc is set after the last record has been taken,
// and each failure during reading empties the table, so a partly filled one is not used. Returns
// -34 for a file that can't be read, -1 for an unfitting count, -10 without memory.
int loadMiscCache(HfsFsContext* ctx) {
  HfsCatalogState* cat = ctx->cat;
  FileRecord* f = storage_open(ctx->common.storage, "misc_cache", "rb", kSequential);
  if (!f) return -34;
  uint8_t header[8];
  if (file_read_full(f, header, 8) != 0) {
    file_free(&f);
    return -34;
  }
  // The count must equal the present number of main keys. Keynums are positions in "keys", so a
  // cache built for another number of keys would give links and sizes to the wrong items.
  const int64_t count = static_cast<int64_t>(read_le64(header));
  if (count <= 0 || count != ctx->n_main_keys_total) {
    file_free(&f);
    return -1;
  }
  try {
    cat->misc.assign(static_cast<size_t>(count), {0, 0});
  } catch (const std::bad_alloc&) {
    file_free(&f);
    return -10;
  }
  // Many records per read: one read per record made loading the cache cost more than
  // listing a folder.
  constexpr int32_t kRecord = 24;
  // 98304 bytes, a multiple of the record length, so no record is split between two chunks.
  constexpr int32_t kChunk = kRecord * 4096;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kChunk]);
  if (!chunk) {
    file_free(&f);
    cat->misc.clear();
    return -10;
  }
  // A chunk that is not full is the last one. With exactly 4096 records the first pass gets 98304
  // bytes and goes on, and the second gets 0 bytes, passes the remainder test, stores nothing and
  // ends the loop.
  for (bool more = true; more;) {
    int32_t got = 0;
    while (got < kChunk) {
      // One read may give less than was asked for without being at the end of the file, so the
      // chunk is filled until it is full or a read returns 0.
      const int n = file_read_next(f, chunk.get() + got, kChunk - got);
      if (n < 0) {
        got = -1;
        break;
      }
      if (n == 0) break;
      got += n;
    }
    more = got == kChunk;
    // A remainder means the file was cut inside a record; the whole cache is refused then, not
    // just its tail.
    if (got < 0 || got % kRecord != 0) {
      file_free(&f);
      cat->misc.clear();
      return -34;
    }
    for (int32_t at = 0; at < got; at += kRecord) {
      const uint8_t* rec = chunk.get() + at;
      const int64_t keynum = static_cast<int64_t>(read_le64(rec));
      // The keynum comes from the file and is about to index the table, so it has to lie in 0 to
      // count - 1.
      if (keynum < 0 || keynum >= count) {
        log_error("%s: Invalid keynum %lld (total = %lld)", "cat_keynum_misc_cache_init_from_file",
                  static_cast<long long>(keynum), static_cast<long long>(count));
        file_free(&f);
        cat->misc.clear();
        return -34;
      }
      cat->misc[static_cast<size_t>(keynum)] = {static_cast<int64_t>(read_le64(rec + 8)),
                                                 static_cast<int64_t>(read_le64(rec + 16))};
    }
  }
  file_free(&f);
  cat->have_misc = true;
  return 0;
}

}  // namespace

// ---- Modes ----

int cat_begin_access_nodes(HfsFsContext* ctx) {
  // Does the work of entering the nodes mode. cat_require_mode sets cat_mode to kCatModeNodes
  // before the call, so that cat_end_access, called here on failure, closes the keys cache and
  // puts the mode back to none; the caller takes that change as the sign of failure. The result
  // -40 means that the converted keys can't be read while the rest of the catalog can.
  HfsCatalogState* cat = ctx->cat;
  storage* s = ctx->common.storage;
  if (openSideFiles(ctx) != 0) {
    add_error_errno(kCatOpenSideFiles);
    cat_end_access(ctx);
    return -1;
  }
  int result = 0;
  // The cache object outlives the mode: cat_end_access flushes and closes it, and cat_free_caches
  // frees it. It is therefore created on the first access and opened again on later ones.
  if (!cat->keys_cache) {
    norvale::u8string path;
    storage_join(path, s, "keys");
    cat->keys_cache = blockcache_new(path.c_str(), kCatKeySize);
  }
  if (!cat->keys_cache || blockcache_open_count(cat->keys_cache, ctx->n_main_keys_total) != 0) {
    cat_end_access(ctx);
    return -4;
  }
  // Set anew for each access, since defer_keys_sync may have changed while the cache object
  // stayed.
  cat->keys_cache->skip_sync = cat->defer_keys_sync;
  try {
    // One mark for each keynum from 0 to max_keynum, hence the + 1. A negative max_keynum counts
    // as 0 and gives a single mark.
    cat->selection = std::make_unique<TriboolArray>(static_cast<uint64_t>(std::max<int64_t>(ctx->max_keynum, 0) + 1));
  } catch (const std::exception&) {
    cat->selection.reset();  // too many keynums to mark: selection reads as unmarked
  }
  // A catalog without virtual folders has no such file; both statements then stay null, and
  // childrenById and cat_get_key_converted do without them.
  if (exists(ctx, "keys_converted")) {
    norvale::u8string path;
    storage_join(path, s, "keys_converted");
    if (sqlite3_open_v2(path.c_str(), &cat->converted_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      log_error("Can't open %s", "keys_converted");
      // SQLite usually hands back a connection even when opening fails, and it has to be closed
      // all the same.
      sqlite3_close(cat->converted_db);
      cat->converted_db = nullptr;
      result = -40;
    } else if (sqlite3_prepare_v2(cat->converted_db, "SELECT keynum, main_keynum FROM keys_converted WHERE pid = ?;",
                                  -1, &cat->by_pid, nullptr) != SQLITE_OK ||
               sqlite3_prepare_v2(cat->converted_db, "SELECT pid, main_keynum FROM keys_converted WHERE keynum = ?;",
                                  -1, &cat->by_keynum, nullptr) != SQLITE_OK) {
      log_error("Can't prepare statement: %s", sqlite3_errmsg(cat->converted_db));
      // Finalizing a null statement does nothing, so it makes no difference which of the two could
      // not be prepared.
      sqlite3_finalize(cat->by_pid);
      sqlite3_finalize(cat->by_keynum);
      cat->by_pid = cat->by_keynum = nullptr;
      sqlite3_close(cat->converted_db);
      cat->converted_db = nullptr;
      result = -40;
    } else {
      // A lock held by another connection is waited for up to 5000 ms. One transaction then spans
      // the whole access, which saves each of the many small lookups from starting its own;
      // cat_end_access commits it.
      sqlite3_busy_timeout(cat->converted_db, 5000);
      sqlite3_exec(cat->converted_db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    }
  }
  // The caches hold nothing that can't be derived from the keys. With disable_caches set, children
  // come from the sorted keys and the converted-key table instead.
  if (!cat->disable_caches) {
    if (exists(ctx, "children_cache")) {
      cat->children = childrencache_new();
      if (!cat->children) {
        log_error("%s: Can't create new children cache", "cat_begin_access_nodes");
      } else {
        const int st = childrencache_load(cat->children, s, "children_cache");
        if (st != 0) {
          // A children cache that can't be loaded is dropped, not reported to the caller. The null
          // pointer sends cat_get_children_keynums to the slower search by parent id.
          log_error("%s: Can't init from file: %d", "cat_begin_access_nodes", st);
          childrencache_free(cat->children);
          cat->children = nullptr;
        }
      }
    }
    if (exists(ctx, "bits_cache")) {
      // The file has no header, so its length is the table's length: two keynums to a byte. An
      // empty or missing file leaves f null and ends in the branch without a cache.
      const int64_t size = storage_file_size(s, "bits_cache");
      FileRecord* f = size > 0 ? storage_open(s, "bits_cache", "rb", kSequential) : nullptr;
      bool ok = false;
      if (f) {
        try {
          cat->bits.assign(static_cast<size_t>(size), 0);
          ok = true;
          for (int64_t done = 0; ok && done < size;) {
            // The read takes a 32-bit length, so a table above 1 GiB comes in pieces.
            const int32_t piece = static_cast<int32_t>(std::min<int64_t>(size - done, 1 << 30));
            ok = file_read_full(f, cat->bits.data() + done, piece) == 0;
            done += piece;
          }
        } catch (const std::bad_alloc&) {
          ok = false;
        }
        file_free(&f);
      }
      if (ok) {
        cat->have_bits = true;
      } else {
        cat->bits.clear();
        log_error("%s: Can't create new bits cache", "cat_begin_access_nodes");
      }
    }
    if (exists(ctx, "main_keynum_cache")) {
      const int st = keynum_char5_array_load(&cat->main_keynums, s, "main_keynum_cache");
      if (st != 0) return st;
      cat->have_main_keynums = true;
    }
    if (exists(ctx, "misc_cache")) {
      const int st = loadMiscCache(ctx);
      if (st != 0) return st;
      result = 0;
    }
  }
  // These references belong to one access; starting it empty keeps entries of an earlier catalog
  // state out.
  cat->inode_refs.clear();
  return result;
}

// Leaves whatever mode is in force and can be called in none at all: each handle, statement and
// table is tested or may be null. It also cleans up a mode that opened only in part. The sparse
// indexes and the keys cache object stay, for they are still right at the next access. Failures on
// the way are logged, and the result is 0.
int cat_end_access(HfsFsContext* ctx) {
  if (!ctx || !ctx->cat) return 0;
  HfsCatalogState* cat = ctx->cat;
  if (ctx->common.cat_mode == kCatModeNodes) {
    // Changed keys may still sit in the cache's pages; they reach "keys" here.
    if (cat->keys_cache) blockcache_flush_close(cat->keys_cache);
  }
  // The request applies to the open handle, so it has to come before the handle is freed on the
  // next line.
  if (cat->defer_keys_sync && cat->keys) file_skip_sync(cat->keys);
  file_free(&cat->keys);
  file_free(&cat->extra);
  file_free(&cat->extents);
  file_free(&cat->names);
  cat->extra_window.valid = cat->names_window.valid = 0;
  ctx->common.cat_mode = kCatModeNone;
  cat->selection.reset();
  // The statements go before the connection: sqlite3_close refuses to close one that still has
  // prepared statements.
  if (cat->by_pid && sqlite3_finalize(cat->by_pid) != SQLITE_OK)
    log_error("Can't finalize statement: %s", sqlite3_errmsg(cat->converted_db));
  if (cat->by_keynum && sqlite3_finalize(cat->by_keynum) != SQLITE_OK)
    log_error("Can't finalize statement: %s", sqlite3_errmsg(cat->converted_db));
  cat->by_pid = cat->by_keynum = nullptr;
  if (cat->converted_db) {
    if (sqlite3_exec(cat->converted_db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK)
      log_error("Can't commit transaction: %s", sqlite3_errmsg(cat->converted_db));
    const int st = sqlite3_close(cat->converted_db);
    if (st != SQLITE_OK) log_error("Can't close db: %d", st);
    cat->converted_db = nullptr;
  }
  // The made-up keys were copied from main keys of this access and would be out of date after a
  // new sort or conversion.
  cat->converted.reset();
  if (cat->children) {
    childrencache_free(cat->children);
    cat->children = nullptr;
  }
  cat->bits.clear();
  cat->have_bits = false;
  keynum_char5_array_free(&cat->main_keynums);
  cat->have_main_keynums = false;
  cat->misc.clear();
  cat->have_misc = false;
  cat->inode_refs.clear();
  return 0;
}

// The one way to change how the catalog files are open. Asking for the mode in force costs nothing
// and keeps everything open, so methods call it at their start without knowing what ran before.
// Any other mode closes the present one first, which ends the use of pointers obtained through it.
// Returns 0, or a negative status with the opened files closed again for the modes that use plain
// file handles.
int cat_require_mode(HfsFsContext* ctx, int mode) {
  if (!ctx || !ctx->cat) return -1;
  if (mode == ctx->common.cat_mode) return 0;
  // Tested before anything is closed, so an unknown number leaves the present mode as it was.
  if (mode < kCatModeNone || mode > kCatModeKeysUpdate) {
    add_error(kCatUnknownMode);
    return -15;
  }
  if (ctx->common.cat_mode != kCatModeNone) cat_end_access(ctx);
  if (mode == kCatModeNone) return 0;
  HfsCatalogState* cat = ctx->cat;
  storage* s = ctx->common.storage;
  int status = 0;
  switch (mode) {
    // Starts a new catalog: the four files are truncated, and the counts that describe their
    // contents go back to 0 with them.
    case kCatModeCreate:
      cat->keys = storage_open(s, "keys", "wb", kSequential);
      cat->extra = storage_open(s, "extra", "wb", kSequential);
      cat->names = storage_open(s, "names", "wb", kSequential);
      cat->extents = storage_open(s, "extents", "wb", kSequential);
      if (!cat->keys || !cat->extra || !cat->names || !cat->extents) {
        add_error_errno(kCatOpenCreate);
        status = -1;
      }
      cat->names_end = 0;
      cat->extra_count = 0;
      ctx->n_main_keys_total = 0;
      ctx->n_keys_total = 0;
      break;
    case kCatModeAppend:
      // Keys continue behind the last counted record, not at the end of the file, so a record
      // beyond n_main_keys_total is written over. A failed seek frees the handle and is then
      // caught with the failed opens below.
      cat->keys = storage_open(s, "keys", "R+b", kSequential);
      if (cat->keys && file_seek(cat->keys, ctx->n_main_keys_total * static_cast<int64_t>(kCatKeySize)) != 0)
        file_free(&cat->keys);
      cat->extra = storage_open(s, "extra", "ab", kSequential);
      cat->names = storage_open(s, "names", "ab", kSequential);
      cat->extents = storage_open(s, "extents", "ab", kSequential);
      if (!cat->keys || !cat->extra || !cat->names || !cat->extents) {
        add_error_errno(kCatOpenAppend);
        status = -1;
        break;
      }
      // The next name offset and extra index follow from the lengths of the files, since new keys
      // refer to positions in them. A length that can't be read counts as 0.
      cat->names_end = std::max<int64_t>(0, file_length(cat->names));
      cat->extra_count = std::max<int64_t>(0, file_length(cat->extra)) / static_cast<int64_t>(kCatExtraSize);
      break;
    case kCatModeNodes:
      // Set before the call because cat_end_access, when called inside it, must find this mode in
      // order to close the keys cache.
      ctx->common.cat_mode = kCatModeNodes;
      status = cat_begin_access_nodes(ctx);
      // The mode has been put back to none, so the access has already been undone. A status that
      // is not negative is turned into -1 to keep the failure visible.
      if (ctx->common.cat_mode != kCatModeNodes) return status < 0 ? status : -1;
      // Unreadable converted keys cost the virtual folders, not the catalog, so -40 counts as
      // success here.
      return status == -40 ? 0 : status;
    case kCatModeSideFiles:
      if (openSideFiles(ctx) != 0) {
        add_error_errno(kCatOpenSideFiles);
        status = -1;
      }
      break;
    case kCatModeKeysUpdate:
      // Random access, for changing single records of "keys" in place without the block cache.
      cat->keys = storage_open(s, "keys", "R+b", kRandom);
      if (!cat->keys) {
        add_error_errno(kCatOpenKeysUpdate);
        status = -1;
      }
      break;
  }
  if (status != 0) {
    // cat_end_access closes the files that did open and sets the mode to none again, so the next
    // call starts from a known state.
    ctx->common.cat_mode = mode;
    cat_end_access(ctx);
    return status;
  }
  ctx->common.cat_mode = mode;
  return 0;
}

// Opens the existing cache object again with the present key count, which must be up to date by
// then; without an object the result is -1.
int cat_open_keys_cache(HfsFsContext* ctx) {
  if (!ctx || !ctx->cat || !ctx->cat->keys_cache) return -1;
  return blockcache_open_count(ctx->cat->keys_cache, ctx->n_main_keys_total);
}

// Puts the numbered file of the storage in the place of "keys". The cache is flushed and closed
// first, since its pages belong to the old file and must not be written into the new one. If that
// fails, the old file is still there. The caller sets n_main_keys_total to the new file's count
// beforehand, because an open cache is reopened with it.
int cat_replace_keys(HfsFsContext* ctx, int32_t number) {
  if (!ctx || !ctx->cat) return -1;
  const bool wasOpen = blockcache_is_open(ctx->cat->keys_cache);
  if (wasOpen) {
    const int st = blockcache_flush_close(ctx->cat->keys_cache);
    if (st != 0) return st;
  }
  file_free(&ctx->cat->keys);
  storage_delete(ctx->common.storage, "keys");
  if (storage_rename_number(ctx->common.storage, number, "keys") != 0) return -1;
  if (wasOpen) return cat_open_keys_cache(ctx);
  return 0;
}

void cat_reset_converted(HfsFsContext* ctx) {
  if (!ctx) return;
  if (ctx->common.max_dir_entries <= 0) ctx->common.max_dir_entries = kFsDefaultMaxDirEntries;
  // -1 says that there are no converted keynums; the lookups and the cache walk test for it before
  // they compare a keynum with the start.
  ctx->start_converted_keynum = -1;
}

// Drops the sparse indexes as well as the cache. A search by id or parent then fails with
// kCatNoIndex until an index is in place again.
void cat_free_caches(HfsFsContext* ctx) {
  if (!ctx || !ctx->cat) return;
  ctx->cat->key_index.clear();
  ctx->cat->ext_index.clear();
  ctx->n_key_index = 0;
  ctx->n_ext_index = 0;
  ctx->cat->converted.reset();
  blockcache_free(&ctx->cat->keys_cache);
}

// ---- Keys ----

uint8_t* load_cache_block(HfsFsContext* ctx, int64_t value, int slot) {
  // Finds the block of kKeyIndexStride records in which the first key with the value must lie, if
  // there is one. The value is an id or a parent id, whichever the last sort led with; the callers
  // check ctx->sort for that. The result points at the block's first record, and the caller scans
  // from there. A value that no key has still gives a block.
  if (slot < 0 || slot >= 4) {
    log_error("Programming error");
    add_error(kCatBlockSlot);
    return nullptr;
  }
  const auto& index = ctx->cat->key_index;
  if (index.empty()) {
    add_error(kCatNoIndex);
    return nullptr;
  }
  // Finds the first entry whose key is not below the value. An entry holds the key of its group's
  // last record, so that group contains the first match. With entry keys 10, 20, 20, 35, the value
  // 20 gives entry 1: group 0 ends with 10, so the first 20 can't be earlier. The value 12 also
  // gives entry 1.
  size_t lo = 0, hi = index.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (index[mid].key < value) lo = mid + 1;
    else hi = mid;
  }
  // A value above every key takes the last block, where the caller's scan finds nothing.
  size_t at = lo >= index.size() ? index.size() - 1 : lo;
  while (at > 0 && index[at - 1].key == index[at].key) --at;
  // Rounds the record number down to the start of its group, which needs a stride that is a power
  // of two. If it were 4 and there were 10 records, the entries would hold 3, 7 and, for the
  // partial group, the count 10, giving the starts 0, 4 and 8. The count works as well as a record
  // number because a partial group's count is no multiple of the stride.
  const int64_t first = index[at].record & ~int64_t{kKeyIndexStride - 1};
  // The callers step through the group from this pointer, which relies on the cache keeping a
  // whole stride together in memory.
  uint8_t* p = blockcache_get(ctx->cat->keys_cache, first, slot, 0);
  if (!p) add_error(kCatBlockLoad);
  return p;
}

namespace {

// Records of the block starting at the pointer's record that exist in "keys".
int recordsInBlock(HfsFsContext* ctx, const uint8_t* first) {
  // The last block may be partly filled: with 10 records and a block starting at 8, two are left.
  // A pointer the cache doesn't know gives 0, so the caller's scan does nothing.
  const int64_t start = blockcache_record_index(ctx->cat->keys_cache, first);
  if (start < 0) return 0;
  return static_cast<int>(std::min<int64_t>(kKeyIndexStride, ctx->n_main_keys_total - start));
}

}  // namespace

// The lookup behind all access by keynum: special numbers, converted keys and records of "keys".
// The result points into the context or a cache and is not the caller's to free; a caller that
// makes further lookups copies the record first, since the same slot may be filled again. mainOut
// gets -1 unless the key is a converted file, for which it gets the keynum of the real item.
uint8_t* cat_get_key_by_num_(HfsFsContext* ctx, int64_t keynum, int slot, int noConversion, int64_t* mainOut) {
  if (mainOut) *mainOut = -1;
  if (!ctx || !ctx->cat) return nullptr;
  switch (keynum) {
    case kKeynumInvalid:
      log_error("%s: bad keynum", "cat_get_key_by_num_");
      add_error(kCatBadKeynum);
      return nullptr;
    case kKeynumRoot:
      return ctx->common.fs_key;
    case kKeynumScan:
      return nullptr;
    case kKeynumCatalog:
      // The special number stands for a real keynum kept in the context. A negative one there
      // means that the folder does not exist, which is no error.
      return ctx->kn_catalog >= 0 ? cat_get_key_by_num_(ctx, ctx->kn_catalog, slot, noConversion, mainOut) : nullptr;
    case kKeynumOrphans:
      return ctx->kn_orphans >= 0 ? cat_get_key_by_num_(ctx, ctx->kn_orphans, slot, noConversion, mainOut) : nullptr;
    default:
      break;
  }
  if (keynum < 0) return nullptr;
  // Keynums from start_converted_keynum on have no record in "keys"; they are made from a table
  // row and a main key. noConversion is set by cat_get_key_converted when it fetches that main
  // key, so that it can't call itself.
  if (!noConversion && ctx->start_converted_keynum != -1 && keynum >= ctx->start_converted_keynum) {
    uint8_t* k = cat_get_key_converted(ctx, keynum, slot, mainOut);
    if (!k) log_error("Couldn't get key converted");
    return k;
  }
  return blockcache_get(ctx->cat->keys_cache, keynum, slot, 0);
}

uint8_t* cat_get_key_by_num(HfsFsContext* ctx, int64_t keynum, int slot) {
  return cat_get_key_by_num_(ctx, keynum, slot, 0, nullptr);
}

// Needs the order by id. One block is enough: load_cache_block picks the one where the first match
// must be, and the first larger id proves that there is none. Of several keys with this id the
// first in sort order is returned. Converted keys are not searched.
uint8_t* cat_get_key_by_id(HfsFsContext* ctx, int64_t id, int slot) {
  if (ctx->sort != kCatSortById) {
    log_error("%s: keys not sorted properly", "cat_get_key_by_id");
    add_error(kCatIdUnsorted);
    return nullptr;
  }
  uint8_t* block = load_cache_block(ctx, id, slot);
  if (!block) {
    add_error(kCatIdBlock);
    return nullptr;
  }
  const int n = recordsInBlock(ctx, block);
  for (int i = 0; i < n; ++i) {
    uint8_t* k = block + static_cast<size_t>(i) * kCatKeySize;
    if (key_id(k) > id) return nullptr;
    if (key_id(k) == id) return k;
  }
  return nullptr;
}

// Gives the first key with this parent. The order by parent and the one by name both serve, since
// both lead with the parent id. An empty catalog is answered before the order is checked, so it
// raises no error.
uint8_t* cat_get_key_by_pid(HfsFsContext* ctx, int64_t parentId, int slot) {
  if (ctx->n_main_keys_total == 0) return nullptr;
  if (ctx->sort != kCatSortByParent && ctx->sort != kCatSortByName) {
    log_error("%s: keys not sorted properly", "cat_get_key_by_pid");
    add_error(kCatPidUnsorted);
    return nullptr;
  }
  uint8_t* block = load_cache_block(ctx, parentId, slot);
  if (!block) {
    add_error(kCatPidBlock);
    return nullptr;
  }
  const int n = recordsInBlock(ctx, block);
  for (int i = 0; i < n; ++i) {
    uint8_t* k = block + static_cast<size_t>(i) * kCatKeySize;
    if (key_parent_id(k) > parentId) return nullptr;
    if (key_parent_id(k) == parentId) return k;
  }
  return nullptr;
}

// The reverse of the lookup: from a key back to its number. Root and converted keys are told by
// their flags because neither is a record of the cache. For a pointer into the cache the position
// is the number, which holds even before a sort has numbered the keys.
int64_t cat_keynum(HfsFsContext* ctx, const uint8_t* key) {
  if (!key) {
    log_error("%s: null key", "cat_keynum");
    add_error(kCatNullKey);
    return -1;
  }
  if (key_flags(key) & kKeyRoot) return kKeynumNone;
  if (key_flags(key) & kKeyConverted) return key_keynum(key);
  const BlockCache* c = ctx->cat->keys_cache;
  if (c && !c->buffer.empty() && key >= c->buffer.data() && key < c->buffer.data() + c->buffer.size())
    return blockcache_record_index(c, key);
  // A copy of a key: once the keys are numbered, each holds its own record number.
  return key_keynum(key);
}

// To be called after changing a key in the cache, or the change is lost when its page is dropped.
// It takes the pointer the lookup gave, not a copy. Root and converted keys have no record in
// "keys" and are passed over.
void cat_key_changed(HfsFsContext* ctx, uint8_t* key) {
  if (!ctx || !key || (key_flags(key) & (kKeyRoot | kKeyConverted))) return;
  blockcache_mark_dirty(ctx->cat->keys_cache, key);
}

// ---- Item data ----

namespace {

// One window for each of the two side files; a folder's items mostly lie close together there, so
// one read serves many of them.
constexpr int64_t kSideWindowBytes = 32 * 1024;

// length bytes at offset of a side file open for reading, through its window: what a
// positioned read of the file gives (the count read, short at the end, or its failure).
int windowRead(FileRecord* f, HfsCatalogState::SideWindow& w, uint8_t* out, int32_t length, int64_t offset) {
  if (length < 0 || length > kSideWindowBytes) return file_pread(f, out, length, offset);
  // A hit needs all the bytes. With a window of 32768 bytes from 1000, a request for 256 bytes at
  // 33700 finds 68, so the window is read anew; it does not continue at the window's end, 33768,
  // and so starts at 33700 - 16384 = 17316.
  if (w.file == f && offset >= w.start && offset - w.start < w.valid) {
    const int64_t have = w.valid - (offset - w.start);
    if (have >= length) {
      std::memcpy(out, w.data.get() + (offset - w.start), static_cast<size_t>(length));
      return length;
    }
  }
  if (!w.data) {
    w.data.reset(new (std::nothrow) uint8_t[kSideWindowBytes]);
    if (!w.data) return file_pread(f, out, length, offset);
  }
  // A read that continues the window starts where it ends; any other reaches back half a
  // window too: a folder's children are listed in name order, which is not quite the order
  // their records were written in, so the next few lie a little before as often as after.
  const bool continues = w.file == f && offset == w.start + w.valid;
  const int64_t start = continues ? offset : std::max<int64_t>(0, offset - kSideWindowBytes / 2);
  // Marked empty before the read, because a failed read may have overwritten part of the data.
  w.valid = 0;
  const int got = file_pread(f, w.data.get(), static_cast<int32_t>(kSideWindowBytes), start);
  if (got < 0) return got;
  w.file = f;
  w.start = start;
  w.valid = got;
  const int64_t skip = offset - start;
  // The file can end before or within the piece. With 100 bytes in the file, a request for 20 at
  // offset 90 gives 10, and one at offset 120 gives 0 rather than a negative length.
  const int n = static_cast<int>(std::clamp<int64_t>(got - skip, 0, length));
  std::memcpy(out, w.data.get() + skip, static_cast<size_t>(n));
  return n;
}

}  // namespace

// Reads the record into one of two buffers of the catalog state. The pointer holds until the next
// call with the same slot; two slots let compare_key_names have both items' records at once.
uint8_t* cat_get_extra(HfsFsContext* ctx, const uint8_t* key, int slot) {
  if (!ctx || !ctx->cat || !key || slot < 0 || slot >= 2 || !ctx->cat->extra) return nullptr;
  const int64_t index = key_extra_index(key);
  // Keeps the multiplication by the record size below from overflowing for a damaged index.
  if (index < 0 || index > INT64_MAX / static_cast<int64_t>(kCatExtraSize)) {
    add_error(kCatExtraSeek);
    return nullptr;
  }
  uint8_t* out = ctx->cat->extra_buffers[slot];
  const int got = windowRead(ctx->cat->extra, ctx->cat->extra_window, out, kCatExtraSize,
                             index * static_cast<int64_t>(kCatExtraSize));
  if (got != static_cast<int>(kCatExtraSize)) {
    add_error(got < 0 ? kCatExtraSeek : kCatExtraRead);
    return nullptr;
  }
  return out;
}

// Copies the name with a closing NUL and returns the number of bytes copied, 0 for the root's
// display name, or -1. Once the buffer has room for a byte it is a valid string on every way out,
// empty after a failure. A name longer than the buffer is cut, and the result is the cut length.
int cat_get_name(HfsFsContext* ctx, const uint8_t* key, char* buffer, int size) {
  if (!buffer || size < 1) return -1;
  buffer[0] = '\0';
  if (!ctx || !key) return -1;
  if (key_flags(key) & kKeyRoot) {
    std::snprintf(buffer, static_cast<size_t>(size), "%s", fs_display_name(&ctx->common));
    return 0;
  }
  if (!ctx->cat->names) return -1;
  const int64_t offset = key_name_offset(key);
  if (offset < 0) {
    add_error(kCatNameSeek);
    return -1;
  }
  // An entry is a length byte and the name without a NUL. Its length is not known before it is
  // read, so the longest possible entry is asked for.
  uint8_t entry[kCatNameMax + 2];
  const int got = windowRead(ctx->cat->names, ctx->cat->names_window, entry, kCatNameMax + 1, offset);
  // The last entry of the file may be shorter than a full read; its length byte must fit.
  if (got < 1 || got < entry[0] + 1) {
    add_error(got < 0 ? kCatNameSeek : kCatNameRead);
    return -1;
  }
  int n = entry[0];
  // Leaves room for the NUL: a 12-byte name in a buffer of 8 gives 7 bytes.
  if (n >= size) n = size - 1;
  std::memcpy(buffer, entry + 1, static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

// The root has no number of its own in the table, so its state is kept in the context; the two
// special folders are looked up under their real keynums. Anything without a mark, from a missing
// folder to a keynum past the table, reads as 0.
int cat_get_selection(HfsFsContext* ctx, int64_t keynum) {
  if (!ctx || !ctx->cat) return 0;
  if (keynum == kKeynumRoot) return ctx->common.root_selection;
  if (keynum == kKeynumCatalog) keynum = ctx->kn_catalog;
  if (keynum == kKeynumOrphans) keynum = ctx->kn_orphans;
  if (keynum < 0 || !ctx->cat->selection || static_cast<uint64_t>(keynum) >= ctx->cat->selection->count()) return 0;
  int value = 0;
  ctx->cat->selection->get(static_cast<uint64_t>(keynum), &value);
  return value;
}

// Reads the code that setBits stored. The root and the two special folders are answered with 1,
// the code of a plain folder, without the table, since setBits leaves them out.
int cat_bits_cache_get(HfsFsContext* ctx, int64_t keynum, int* code) {
  if (keynum == kKeynumRoot || keynum == kKeynumCatalog || keynum == kKeynumOrphans ||
      (keynum >= 0 && (keynum == ctx->kn_catalog || keynum == ctx->kn_orphans))) {
    *code = 1;
    return 0;
  }
  const auto& bits = ctx->cat->bits;
  if (!ctx->cat->have_bits || keynum < 0 || static_cast<uint64_t>(keynum / 2) >= bits.size()) {
    log_error("%s: Invalid keynum: %lld", "cat_bits_cache_get", static_cast<long long>(keynum));
    return -1;
  }
  // Two codes share a byte, the even keynum in the upper half: keynum 7 is the lower half of byte
  // 3.
  const uint8_t byte = bits[static_cast<size_t>(keynum / 2)];
  *code = (keynum % 2 == 0) ? byte >> 4 : byte & 0x0F;
  return 0;
}

// Gathers an item's description from its key, its extra record, its name and the selection marks.
// FS_INFO_SELECTION_ONLY returns early and changes nothing but the selection bits of out; any
// other kind clears out first. On failure out may be filled in part, so the callers drop it.
int cat_node_info(HfsFsContext* ctx, int64_t keynum, NodeInfo* out, int kind) {
  if (!ctx || !ctx->cat || !out) return -1;
  uint32_t selection = 0;
  if (kind != FS_INFO_NO_SELECTION) {
    selection = static_cast<uint32_t>(cat_get_selection(ctx, keynum)) & NodeFlags::kSelectionMask;
    if (kind == FS_INFO_SELECTION_ONLY) {
      out->flags = (out->flags & ~NodeFlags::kSelectionMask) | selection;
      return 0;
    }
  }
  if (cat_require_mode(ctx, kCatModeNodes) != 0) return -1;
  nodeinfo_clear(out);
  out->flags = selection;
  int32_t blockSize = 0;
  int64_t layoutOffset = 0;
  // Extents are stored in allocation blocks. The block size and the offset of block 0 read here
  // turn them into byte positions further down.
  if (hfs_current_layout(ctx, &blockSize, &layoutOffset) != 0) return -1;
  const uint8_t* key = cat_get_key_by_num_(ctx, keynum, 0, 0, nullptr);
  if (!key) {
    add_error(kCatInfoKey);
    return -1;
  }
  // Outside a deep scan every item lies in the current layout, just read; looking it up
  // again per item cost a sorted copy of the layout table each time.
  if (ctx->scan_type == SCAN_TYPE_DEEP && hfs_item_layout(ctx, key, &blockSize, &layoutOffset, nullptr) != 0)
    return -1;
  const uint8_t* extra = cat_get_extra(ctx, key, 0);
  if (!extra) {
    add_error(kCatInfoExtra);
    return -1;
  }
  if (cat_get_name(ctx, key, out->name, kNodeNameSize) < 0) {
    add_error(kCatInfoName);
    return -1;
  }
  // The bits cache decides nothing here; a store without one serves the same records.
  if (ctx->cat->have_bits) {
    int code = 0;
    const int st = cat_bits_cache_get(ctx, keynum, &code);
    if (st != 0) return st;
  }
  const int64_t base = fs_keyref_base(&ctx->common);
  // The keynum is split: its low 32 bits go here and the next 8 into the low byte of subkey, below
  // the upper half of the file system's base. Keynum 0x100000005 gives key 5 and 1 in that byte,
  // so 40 bits of a keynum are carried.
  out->key = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(keynum)));
  out->subkey = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(base) >> 32) |
                                     static_cast<uint32_t>((static_cast<uint64_t>(keynum) >> 32) & 0xFF));
  out->id = key_id(key);
  out->parent_id = key_parent_id(key);
  const uint32_t flags = key_flags(key);
  // An iNode file or "dir_" folder keeps its number, a deep scan's volume tag above it
  // (hfs_deep_tag_link): shown as the volume stores it. A link holds its target's keynum.
  const bool numbered = (flags & (kKeyInode | kKeyPrivateDir)) && !(flags & (kKeyHardLink | kKeyAlias));
  out->inode_ref = numbered ? static_cast<int64_t>(static_cast<uint32_t>(key_link(key))) : key_link(key);
  if (flags & kKeyFolder) {
    // The count the volume stored for the folder, not the number of children found, so the two can
    // differ after a scan.
    out->flags |= NodeFlags::kFolder;
    out->child_count = static_cast<int32_t>(key_valence(key));
  } else {
    out->data_size = extra_data_size(extra);
    // The field is a signed 32-bit number; a larger size in a damaged record is held at its
    // maximum instead of turning negative.
    out->rsrc_size = static_cast<int32_t>(std::min<uint64_t>(extra_rsrc_size(extra), INT32_MAX));
    // A compressed file's data fork is empty; its size is the one its compression header
    // gives.
    HfsDecmpfsInfo compressed;
    if (out->data_size == 0 && (flags & kKeyCompressed) && hfs_decmpfs_info(ctx, key, &compressed) == 0)
      out->data_size = static_cast<int64_t>(std::min<uint64_t>(compressed.size, INT64_MAX));
    out->hfs_type = read_le32(extra + cat_extra_field::kType);
    out->hfs_creator = read_le32(extra + cat_extra_field::kCreator);
    const int nData = extra_data_extents(extra);
    const int nRsrc = extra_rsrc_extents(extra);
    out->num_data_extents = nData;
    out->num_rsrc_extents = nRsrc;
    // Block numbers become bytes in 64-bit arithmetic: with 4096-byte blocks, block 100 lies
    // 409600 bytes after the layout's offset, and a count of 3 gives 12288 bytes. Just the first
    // kNodeInlineExtents of each fork fit, while the numbers above give the full counts.
    for (int i = 0; i < kNodeInlineExtents; ++i) {
      uint32_t start = 0, count = 0;
      if (extra_extent(extra, i, &start, &count))
        out->data_extents[i] = MediaExtent::plain(static_cast<uint64_t>(layoutOffset + int64_t{start} * blockSize),
                                                  static_cast<uint64_t>(int64_t{count} * blockSize));
      start = count = 0;
      // Both forks share one list, the resource fork's extents behind the data fork's, so its
      // first one has the number nData.
      if (extra_extent(extra, nData + i, &start, &count))
        out->rsrc_extents[i] = MediaExtent::plain(static_cast<uint64_t>(layoutOffset + int64_t{start} * blockSize),
                                                  static_cast<uint64_t>(int64_t{count} * blockSize));
    }
  }
  // Key flags and node flags are separate bit sets; a pair in this table is what carries a flag
  // from one to the other. The folder flag is set above, together with the fields that depend on
  // it.
  static const struct {
    uint32_t key, node;
  } kFlagMap[] = {{kKeyAlias, NodeFlags::kAlias},        {kKeyHardLink, NodeFlags::kHardLink},
                  {kKeyInode, NodeFlags::kScannerMark1}, {kKeyJournal, NodeFlags::kScannerMark2},
                  {kKeySymlink, NodeFlags::kSymlink},    {kKeyHidden, NodeFlags::kHidden},
                  {kKeyCompressed, NodeFlags::kCompressed}, {kKeyConverted, NodeFlags::kConverted}};
  for (const auto& m : kFlagMap)
    if (flags & m.key) out->flags |= m.node;
  out->mtime = key_date(key);
  out->ctime = extra_created(extra);
  return 0;
}

// ---- Children ----

namespace {

// Children by parent id from the sorted keys and, for virtual folders, the converted-key
// table: -1 when the keys are not sorted by parent.
int childrenById(HfsFsContext* ctx, int64_t id, std::vector<int64_t>* out) {
  // Either order keeps the children of one parent side by side, which the walk below depends on.
  if (ctx->sort != kCatSortByParent && ctx->sort != kCatSortByName) {
    log_error("%s: keys not sorted properly: %d", "cat_get_children_keynums", ctx->sort);
    add_error(kCatChildrenUnsorted);
    return -1;
  }
  HfsCatalogState* cat = ctx->cat;
  // Children in virtual folders come first in the list. A failure in the database is logged, and
  // the search goes on with the real keys.
  if (cat->by_pid) {
    if (sqlite3_bind_int64(cat->by_pid, 1, id) != SQLITE_OK) {
      log_error("%s: Can't bind int: %s", "cat_get_children_keynums", sqlite3_errmsg(cat->converted_db));
    } else {
      int rc;
      while ((rc = sqlite3_step(cat->by_pid)) == SQLITE_ROW) out->push_back(sqlite3_column_int64(cat->by_pid, 0));
      if (rc != SQLITE_DONE) log_error("sqlret = %d", rc);
    }
    // Without the reset the statement could not be bound for the next folder.
    if (sqlite3_reset(cat->by_pid) != SQLITE_OK)
      log_error("Can't reset select statement: %s", sqlite3_errmsg(cat->converted_db));
  }
  // An empty catalog has no index, and load_cache_block would report that as an error.
  if (ctx->n_main_keys_total == 0) return 0;
  uint8_t* block = load_cache_block(ctx, id, 0);
  if (!block) {
    add_error(kCatPidBlock);
    return -1;
  }
  const int n = recordsInBlock(ctx, block);
  // The first match is kept as a record number, not a pointer: the walk below loads records into
  // the same slot, which can replace the block.
  int64_t first = -1;
  for (int i = 0; i < n; ++i) {
    const uint8_t* k = block + static_cast<size_t>(i) * kCatKeySize;
    if (key_parent_id(k) > id || (key_flags(k) & kKeyRoot)) break;
    if (key_parent_id(k) == id) {
      first = blockcache_record_index(cat->keys_cache, k);
      break;
    }
  }
  if (first < 0) return 0;
  // Goes record by record through the cache, because a large folder's children run on past the end
  // of the block.
  for (int64_t kn = first; kn < ctx->n_main_keys_total; ++kn) {
    const uint8_t* k = blockcache_get(cat->keys_cache, kn, 0, 0);
    if (!k || key_parent_id(k) != id) break;
    out->push_back(kn);
  }
  return 0;
}

}  // namespace

// Fills out with the keynums of the folder's children and returns their number, 0 for an unknown
// folder, or a negative status. The previous contents of out are dropped. On the way it counts the
// children by selection state in child_state_counts; these counts are zeroed at the start and stay
// so for the root.
int cat_get_children_keynums(HfsFsContext* ctx, int64_t k, std::vector<int64_t>* out) {
  if (!ctx || !ctx->cat || !out) return -1;
  out->clear();
  for (auto& c : ctx->common.child_state_counts) c = 0;
  int st = cat_require_mode(ctx, kCatModeNodes);
  if (st != 0) return st;
  // The special number becomes the real keynum; where the folder doesn't exist it is negative and
  // ends in the empty list below.
  if (k == kKeynumCatalog) k = ctx->kn_catalog;
  else if (k == kKeynumOrphans) k = ctx->kn_orphans;
  if (k == kKeynumRoot) {
    // The root's children are the items whose parent is the root's id: the volume's root
    // folder and the Orphans Folder.
    if (childrenById(ctx, ctx->common.root_id, out) != 0) return -1;
    return static_cast<int>(out->size());
  }
  if (k < 0) return 0;
  // When the cache is loaded it alone decides, and a folder without an entry has no children:
  // cacheRecurse writes no list for an empty folder. The root is not in the cache either, which is
  // why it is answered above.
  if (ctx->cat->children) {
    childrencache_list list;
    if (childrencache_get(ctx->cat->children, k, &list, true) == 0)
      out->assign(list.items, list.items + list.count);
  } else {
    const uint8_t* key = cat_get_key_by_num(ctx, k, 0);
    if (!key) return 0;
    if (childrenById(ctx, key_id(key), out) != 0) return -1;
  }
  for (int64_t child : *out) {
    const int s = cat_get_selection(ctx, child);
    // The state is used as an index, so values outside the three counted ones are left out.
    if (s >= 0 && s <= 2) ++ctx->common.child_state_counts[s];
  }
  return static_cast<int>(out->size());
}

// Works like cat_get_children_keynums for a key in hand but follows a folder alias to its target,
// so that the target's children are listed. A missing target gives an empty list.
int cat_get_children_of_key(HfsFsContext* ctx, const uint8_t* key, std::vector<int64_t>* out) {
  if (!ctx || !key || !out) return -1;
  if (!(key_flags(key) & kKeyAlias)) {
    const int64_t kn = (key_flags(key) & kKeyRoot) ? kKeynumRoot : cat_keynum(ctx, key);
    return cat_get_children_keynums(ctx, kn, out);
  }
  const int64_t startId = key_id(key);
  const int64_t linkKeynum = key_link(key);
  const uint8_t* linked = cat_get_key_by_num(ctx, linkKeynum, 0);
  if (!linked) {
    out->clear();
    return 0;
  }
  // One step is followed and no more. A target that is an alias itself, or has the alias's own id,
  // could lead round in a circle and is reported as a loop.
  if ((key_flags(linked) & kKeyAlias) || key_id(linked) == startId) {
    add_error(kCatLinkLoop);
    return -1;
  }
  return cat_get_children_keynums(ctx, cat_keynum(ctx, linked), out);
}

namespace {

// The keynums of a folder's children: 0 with them (none for an item without a key or whose
// children can't be found), or the mode's failure.
int childKeynums(HfsFsContext* ctx, int64_t keynum, std::vector<int64_t>* children) {
  const int st = cat_require_mode(ctx, kCatModeNodes);
  if (st != 0) return st;
  const uint8_t* key = cat_get_key_by_num(ctx, keynum, 0);
  if (!key) return 0;
  // The key points into a cache slot that the search for children fills again, so a copy is handed
  // on.
  uint8_t copy[kCatKeySize];
  std::memcpy(copy, key, kCatKeySize);
  if (cat_get_children_of_key(ctx, copy, children) < 0) children->clear();
  return 0;
}

}  // namespace

// Appends to out without clearing it. A child whose information can't be read is left out, so
// fewer records than children may be added.
int cat_children_info(HfsFsContext* ctx, int64_t keynum, std::vector<NodeInfo>* out) {
  std::vector<int64_t> children;
  const int st = childKeynums(ctx, keynum, &children);
  if (st != 0) return st;
  out->reserve(out->size() + children.size());
  for (int64_t child : children) {
    NodeInfo info;
    if (cat_node_info(ctx, child, &info, FS_INFO_FULL) == 0) out->push_back(info);
  }
  return 0;
}

// The same result as cat_children_info for the growable array. New records go behind those already
// there, and a child that can't be read leaves no gap.
int cat_children_into(HfsFsContext* ctx, int64_t keynum, DynArray* out) {
  if (!out) return -1;
  std::vector<int64_t> children;
  const int st = childKeynums(ctx, keynum, &children);
  if (st != 0) return st;
  // Set before the return for an empty folder, so that the caller gets an array with the right
  // record size either way.
  out->elem_size = sizeof(NodeInfo);
  if (children.empty()) return 0;
  // Room for the whole folder first, so that the records are written where they stay
  // instead of going through a list and a copy each. A folder too large for the array takes
  // the list's way, which gives up as a whole as it always did.
  const int64_t bytes = (int64_t{out->count} + static_cast<int64_t>(children.size())) * int64_t{sizeof(NodeInfo)};
  if (bytes > INT32_MAX || dynarray_reserve(out, bytes, 0) != 0) {
    std::vector<NodeInfo> list;
    for (int64_t child : children) {
      NodeInfo info;
      if (cat_node_info(ctx, child, &info, FS_INFO_FULL) == 0) list.push_back(info);
    }
    if (!list.empty())
      dynarray_append(out, list.data(), static_cast<int32_t>(std::min<size_t>(list.size(), INT32_MAX)));
    return 0;
  }
  NodeInfo spare;
  for (int64_t child : children) {
    // A full array (one with a maximum) takes no more, but every child is still read, as
    // the list's way read them all before appending.
    auto* slot = static_cast<NodeInfo*>(dynarray_append(out, nullptr, 1));
    // The record was counted when its place was taken, so a child that can't be read gives the
    // place back and the next child uses it.
    if (cat_node_info(ctx, child, slot ? slot : &spare, FS_INFO_FULL) != 0 && slot) --out->count;
  }
  return 0;
}

// ---- Converted keys ----

uint8_t* cat_get_key_converted(HfsFsContext* ctx, int64_t keynum, int slot, int64_t* mainOut) {
  // Makes the key of an item in a virtual folder. The table gives its parent and the main key it
  // stands for; the result is a copy of that main key with id, parent, number and flags replaced.
  // Finished keys are kept in cat->converted until the access ends, and the pointer returned
  // belongs to that cache.
  HfsCatalogState* cat = ctx->cat;
  if (!cat->converted) cat->converted = std::make_unique<ConvertedKeyCache>();
  if (uint8_t* hit = cat->converted->find(keynum)) {
    // A file's link field was set to its main keynum when the key was made, so the answer needs no
    // query. For a folder mainOut keeps its -1, just as when the key is made anew.
    if (mainOut && !(key_flags(hit) & kKeyFolder)) *mainOut = key_link(hit);
    return hit;
  }
  if (!cat->by_keynum) return nullptr;
  int64_t pid = 0, mainKeynum = 0;
  bool found = false;
  if (sqlite3_bind_int64(cat->by_keynum, 1, keynum) != SQLITE_OK) {
    log_error("%s: Can't bind: %s", "cat_get_key_converted_from_db", sqlite3_errmsg(cat->converted_db));
    sqlite3_reset(cat->by_keynum);
    return nullptr;
  }
  const int rc = sqlite3_step(cat->by_keynum);
  if (rc == SQLITE_ROW) {
    pid = sqlite3_column_int64(cat->by_keynum, 0);
    mainKeynum = sqlite3_column_int64(cat->by_keynum, 1);
    found = true;
  } else if (rc != SQLITE_DONE) {
    log_error("%s: Can't step: %s", "cat_get_key_converted_from_db", sqlite3_errmsg(cat->converted_db));
  }
  // Both columns have been read by now. The reset makes the statement free for the next keynum,
  // since SQLite does not accept new values in the middle of a step.
  if (sqlite3_reset(cat->by_keynum) != SQLITE_OK)
    log_error("%s: Can't reset: %s", "cat_get_key_converted_from_db", sqlite3_errmsg(cat->converted_db));
  // A keynum the table does not hold is no key at all (not a copy of key 0).
  if (!found) return nullptr;
  // The 1 turns conversion off: the row names a record of "keys", and a number from the converted
  // range must not start this method again.
  const uint8_t* main = cat_get_key_by_num_(ctx, mainKeynum, slot, 1, nullptr);
  if (!main) {
    log_error("%s: Can't get main key: 0x%llx", "cat_get_key_converted", static_cast<long long>(mainKeynum));
    return nullptr;
  }
  uint8_t k[kCatKeySize];
  // The main key lies in the keys cache. Changing it there would alter the real item, so the work
  // is done on a copy.
  std::memcpy(k, main, kCatKeySize);
  // A converted item's id is its keynum. That is what makes virtual folders list their contents:
  // childrenById looks in the table for rows whose pid is the folder's id.
  key_set_id(k, keynum);
  key_set_parent_id(k, pid);
  key_set_keynum(k, keynum);
  uint32_t flags = key_flags(k);
  if (flags & kKeyFolder) {
    // For a folder the main key is just a pattern, so its link flags are taken off and it gets no
    // link to it.
    flags = (flags & ~(kKeyAlias | kKeyHardLink | kKeyConverted)) | kKeyConverted;
  } else {
    // A file in a virtual folder acts as a hard link to the real item, whose data it shares.
    flags |= kKeyConverted | kKeyHardLink;
    key_set_link(k, mainKeynum);
    if (mainOut) *mainOut = mainKeynum;
  }
  key_set_flags(k, flags);
  return cat->converted->insert(keynum, k);
}

// ---- Caches ----

namespace {

// What one run of cat_create_cache carries through the recursion. Child lists, links and main
// keynums go to their files as the walk meets them; the bits stay in memory, since they are set in
// no fixed order, and are written at the end.
struct CacheBuild {
  childrencachefile children;
  std::vector<uint8_t> bits;
  FileRecord* misc = nullptr;
  KeynumChar5Array mains;
  // False when the catalog has no converted keynums; mains is then never opened and must not be
  // written or closed.
  bool have_mains = false;
  int64_t steps = 0;  // keys visited, for the progress
};

void setBits(HfsFsContext* ctx, CacheBuild& b, int64_t keynum, uint32_t flags) {
  // These folders get their code from cat_bits_cache_get without a look at the table, and a
  // negative number has no place in it.
  if (keynum < 0 || keynum == ctx->kn_catalog || keynum == ctx->kn_orphans) return;
  if (static_cast<uint64_t>(keynum / 2) >= b.bits.size()) {
    log_error("%s: Invalid keynum: %lld", "cat_bits_cache_set", static_cast<long long>(keynum));
    return;
  }
  // Four flags fill the half byte: 1 folder, 2 hard link, 4 inode, 8 symbolic link.
  uint8_t code = 0;
  if (flags & kKeyFolder) code |= 1;
  if (flags & kKeyHardLink) code |= 2;
  if (flags & kKeyInode) code |= 4;
  if (flags & kKeySymlink) code |= 8;
  uint8_t& byte = b.bits[static_cast<size_t>(keynum / 2)];
  // Writes one half and keeps the neighbour's: for keynum 7, a hard link with code 2, a byte 0x10
  // becomes 0x12, and keynum 6 stays a folder.
  byte = (keynum % 2 == 0) ? static_cast<uint8_t>((byte & 0x0F) | code << 4) : static_cast<uint8_t>((byte & 0xF0) | code);
}

// Visits an item and, if it is a folder, everything below it, and writes the cache records on the
// way. Items out of reach from the root get no records. Any failure ends the whole walk with its
// status, -5 for a cancel. The depth limit also stops a damaged tree in which a folder lies inside
// itself.
int cacheRecurse(HfsFsContext* ctx, int64_t keynum, CacheBuild& b) {
  if (ctx->common.recurse_depth > kCatRecursionLimit) {
    log_error("%s: recursion limit keynum=%llx, depth=%d, limit=%d", "cat_cache_recurse",
              static_cast<long long>(keynum), ctx->common.recurse_depth, kCatRecursionLimit);
    add_error(kCatRecursion);
    return -1;
  }
  if (progress_cancel_requested()) return -5;
  cat_progress_step(&b.steps);
  int64_t mainKeynum = -1;
  const uint8_t* found = cat_get_key_by_num_(ctx, keynum, 0, 0, &mainKeynum);
  if (!found) {
    log_error("%s: Can't get key for keynum %lld", "cat_cache_recurse", static_cast<long long>(keynum));
    add_error(kCatCacheKey);
    return -1;
  }
  uint8_t key[kCatKeySize];
  // The slot is filled again by the lookups for the children, so the key is copied before they
  // start.
  std::memcpy(key, found, kCatKeySize);
  // From here on the real number is used, because the caches are looked up by it later.
  if (keynum == kKeynumCatalog) keynum = ctx->kn_catalog;
  if (keynum == kKeynumOrphans) keynum = ctx->kn_orphans;
  const uint32_t flags = key_flags(key);
  if (keynum != kKeynumRoot) setBits(ctx, b, keynum, flags);
  const bool converted = ctx->start_converted_keynum != -1 && keynum >= ctx->start_converted_keynum;
  // Records are written for real files alone. loadMiscCache refuses the whole file if a keynum is
  // not below the number of main keys, and a converted keynum is above that range.
  if (keynum >= 0 && !(flags & kKeyFolder) && !converted) {
    uint8_t rec[24];
    write_le64(rec, static_cast<uint64_t>(keynum));
    write_le64(rec + 8, static_cast<uint64_t>(key_link(key)));
    write_le64(rec + 16, static_cast<uint64_t>(key_size(key)));
    if (file_write_full(b.misc, rec, 24) != 0) return -3;
  }
  // The array starts at the first converted keynum: with a start of 1000, keynum 1003 has index 3.
  // Converted folders are passed over, since the lookup leaves their main keynum at -1.
  if (mainKeynum >= 0 && b.have_mains && converted) {
    const int st = keynum_char5_array_file_write(&b.mains, keynum - ctx->start_converted_keynum, mainKeynum);
    if (st != 0) return st;
  }
  if (!(flags & kKeyFolder)) return 0;
  std::vector<int64_t> children;
  if (cat_get_children_keynums(ctx, keynum, &children) < 0) {
    add_error(kCatCacheChildren);
    return -1;
  }
  if (children.empty()) return 0;
  // The root's list is not stored because cat_get_children_keynums finds its children by parent id
  // even with a cache.
  if (keynum != kKeynumRoot &&
      childrencachefile_add(&b.children, keynum, children.data(), static_cast<unsigned>(children.size())) != 0)
    return -3;
  for (int64_t child : children) {
    ++ctx->common.recurse_depth;
    const int st = cacheRecurse(ctx, child, b);
    // Taken back before the status is looked at, so the depth is right again after a failure too.
    --ctx->common.recurse_depth;
    if (st != 0) return st;
  }
  return 0;
}

}  // namespace

int cat_create_cache(HfsFsContext* ctx) {
  // Builds the four cache files in one walk from the root. The keys must be sorted by parent, or
  // by parent and name, with their index loaded, since the children are found that way. Returns 0
  // or the first failure, and leaves the catalog closed in either case.
  log_info("Creating cache");
  storage* s = ctx->common.storage;
  // A run over an already processed scan rebuilds them: never browse stale caches while
  // building new ones.
  for (const char* name : {"children_cache", "bits_cache", "misc_cache", "main_keynum_cache"}) storage_delete(s, name);
  // If the nodes mode were already in force, cat_require_mode would return at once and the walk
  // would read the old caches still in memory. Closing first makes it start without any.
  cat_end_access(ctx);
  int st = cat_require_mode(ctx, kCatModeNodes);
  if (st != 0) {
    log_error("cat_require_mode failed: %d", st);
    return st;
  }
  CacheBuild b;
  st = childrencachefile_create(&b.children, s, "children_cache");
  if (st == 0) {
    try {
      // Half a byte for each keynum from 0 to max_keynum, rounded up with a little room and then
      // to an even length. A max_keynum of 8 gives (8 + 3) / 2 = 5, made 6 bytes, enough for
      // keynums 0 to 11.
      size_t bytes = static_cast<size_t>((std::max<int64_t>(ctx->max_keynum, 0) + 2 + 1) / 2);
      bytes += bytes % 2;
      b.bits.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
      st = -10;
    }
  }
  if (st == 0 && ctx->num_converted_keynums > 0) {
    st = keynum_char5_array_file_init_for_writing(&b.mains, s, "main_keynum_cache", ctx->num_converted_keynums);
    b.have_mains = st == 0;
  }
  if (st == 0) {
    b.misc = storage_open(s, "misc_cache", "wb", kSequential);
    uint8_t header[8];
    // The key count goes first, so that loading can tell whether the cache fits the catalog.
    write_le64(header, static_cast<uint64_t>(ctx->n_main_keys_total));
    if (!b.misc || file_write_full(b.misc, header, 8) != 0) st = -3;
  }
  if (st != 0) {
    log_error("cat_cache_ctx_init failed: %d", st);
  } else {
    progress_push(0, ctx->n_keys_total);
    progress_set_message(tr("Caching $p of $P").c_str());
    ctx->common.recurse_depth = 0;
    st = cacheRecurse(ctx, kKeynumRoot, b);
    if (st != 0) log_error("cat_cache_recurse failed: %d", st);
    progress_pop();
  }
  // Synced with the other kept files as post-processing ends (hfs_sync_kept_files).
  if (b.misc) file_skip_sync(b.misc);
  // Buffered data may fail to be written as late as the close, so its result counts, but it
  // doesn't replace an earlier failure.
  if (b.misc && file_free(&b.misc) != 0 && st == 0) st = -3;
  if (b.have_mains) keynum_char5_array_file_close(&b.mains);
  if (b.children.writer || b.children.stream) childrencachefile_destroy(&b.children);
  // The bits are complete once the walk has ended, and they are written after a successful one
  // only.
  if (st == 0) {
    FileRecord* f = storage_open(s, "bits_cache", "wb", kSequential);
    if (!f) {
      log_error("cat_cache_ctx_destroy / tf_open_file failed");
      st = -3;
    } else {
      for (size_t done = 0; done < b.bits.size();) {
        // The write takes a signed 32-bit length, so a larger table goes out in pieces of at most
        // 2147483647 bytes.
        const size_t piece = std::min<size_t>(b.bits.size() - done, 2147483647);
        const int w = file_write_full(f, b.bits.data() + done, static_cast<int32_t>(piece));
        if (w != 0) {
          log_error("cat_cache_ctx_destroy / file_write_full failed: %d, size: %zu of %zu", w, piece, b.bits.size());
          st = -3;
          break;
        }
        done += piece;
      }
      file_skip_sync(f);
      if (file_free(&f) != 0 && st == 0) st = -3;
    }
    if (st != 0) log_error("cat_cache_ctx_destroy failed: %d", st);
  }
  // The next access loads what was written.
  cat_end_access(ctx);
  if (st != 0) {
    // A half-built cache must not be served as if it were whole.
    for (const char* name : {"children_cache", "bits_cache", "misc_cache", "main_keynum_cache"}) storage_delete(s, name);
  }
  return st;
}

// ---- Key orders ----

int compare_keys_by_id(void*, const void* av, const void* bv) {
  // Keys with equal id and parent are records of the same item; of these the larger comes first,
  // then the newer. cat_get_key_by_id returns the first one and so gets the largest. Every field
  // is in the key itself, which keeps this order free of file reads.
  const uint8_t* a = static_cast<const uint8_t*>(av);
  const uint8_t* b = static_cast<const uint8_t*>(bv);
  if (key_id(a) != key_id(b)) return key_id(a) < key_id(b) ? -1 : 1;
  if (key_parent_id(a) != key_parent_id(b)) return key_parent_id(a) < key_parent_id(b) ? -1 : 1;
  if (key_size(a) != key_size(b)) return key_size(a) > key_size(b) ? -1 : 1;
  if (key_date(a) != key_date(b)) return key_date(a) > key_date(b) ? -1 : 1;
  return 0;
}

// Groups the children of a folder and orders them by id. It needs no side file and is enough for
// searches by parent; names play no part.
int compare_keys_by_parent(void*, const void* av, const void* bv) {
  const uint8_t* a = static_cast<const uint8_t*>(av);
  const uint8_t* b = static_cast<const uint8_t*>(bv);
  if (key_parent_id(a) != key_parent_id(b)) return key_parent_id(a) < key_parent_id(b) ? -1 : 1;
  if (key_id(a) != key_id(b)) return key_id(a) < key_id(b) ? -1 : 1;
  return 0;
}

namespace {

// Keeps the last eight names read, found by their offset, because a sort compares the same key
// with several others in a row. The pointer holds until a later miss takes its slot. A name that
// can't be read is kept as an empty one, so that all comparisons treat it alike.
const HfsCatalogState::CachedName* cachedName(HfsFsContext* ctx, const uint8_t* key) {
  HfsCatalogState* cat = ctx->cat;
  const int64_t offset = key_name_offset(key);
  for (const auto& n : cat->name_cache)
    if (n.offset == offset) return &n;
  // The slots are filled in turn, the oldest going first; the 8 has to match the length of the
  // array.
  auto& slot = cat->name_cache[cat->name_cache_next];
  cat->name_cache_next = (cat->name_cache_next + 1) % 8;
  slot.offset = -1;
  const int len = cat_get_name(ctx, key, slot.text, sizeof slot.text);
  slot.length = len < 0 ? 0 : len;
  if (len < 0) slot.text[0] = '\0';
  slot.offset = offset;
  return &slot;
}

}  // namespace

int compare_key_names(void* context, const void* av, const void* bv) {
  // Goes from cheap to costly: parent, first name bytes and name hash are in the key, and the side
  // files are read just for ties. The hash comes before the rest of the name, so "Photo1" and
  // "Photo2", equal in their first four bytes, stand in the order of their hashes. What the order
  // does ensure is that equal names in a folder are neighbours, with the newer and then the larger
  // item first. The leading fields must agree with rank_key_names.
  auto* ctx = static_cast<HfsFsContext*>(context);
  const uint8_t* a = static_cast<const uint8_t*>(av);
  const uint8_t* b = static_cast<const uint8_t*>(bv);
  if (key_parent_id(a) != key_parent_id(b)) return key_parent_id(a) < key_parent_id(b) ? -1 : 1;
  const int prefix = std::strncmp(reinterpret_cast<const char*>(key_prefix(a)),
                                  reinterpret_cast<const char*>(key_prefix(b)), 4);
  if (prefix != 0) return prefix;
  if (key_hash(a) != key_hash(b)) return key_hash(a) < key_hash(b) ? -1 : 1;
  // Keys with the same offset share one stored name, so there is nothing to read or compare.
  if (key_name_offset(a) != key_name_offset(b)) {
    // Copy the first name out: the second lookup may reuse its cache slot.
    const auto* na = cachedName(ctx, a);
    char first[256];
    const int la = na->length;
    std::memcpy(first, na->text, static_cast<size_t>(la));
    const auto* nb = cachedName(ctx, b);
    const int common = std::min(la, nb->length);
    const int c = std::memcmp(first, nb->text, static_cast<size_t>(common));
    if (c != 0) return c;
    // One name begins with the other; the shorter comes first.
    if (la != nb->length) return la < nb->length ? -1 : 1;
  }
  if (key_date(a) != key_date(b)) return key_date(b) > key_date(a) ? 1 : -1;
  // Different slots, or the second record would overwrite the first.
  const uint8_t* ea = cat_get_extra(ctx, a, 0);
  const uint8_t* eb = cat_get_extra(ctx, b, 1);
  if (!ea || !eb) {
    log_error("%s: null extra", "compare_key_names");
    return 0;
  }
  if (extra_created(ea) != extra_created(eb)) return extra_created(eb) > extra_created(ea) ? 1 : -1;
  // Fork sizes mean nothing for a folder, so folders equal up to here stay equal.
  if ((key_flags(a) & kKeyFolder) || (key_flags(b) & kKeyFolder)) return 0;
  const uint64_t ta = static_cast<uint64_t>(extra_data_size(ea)) + extra_rsrc_size(ea);
  const uint64_t tb = static_cast<uint64_t>(extra_data_size(eb)) + extra_rsrc_size(eb);
  if (ta != tb) return ta > tb ? -1 : 1;
  return 0;
}

namespace {

// The leading fields of the key orders as the record sort's rank: a signed field moved
// onto unsigned order by flipping its sign bit.
uint64_t ordered(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }

// Must order keys as the first two fields of compare_keys_by_id do; a difference between the two
// would leave the file in an order the searches don't expect.
void rank_keys_by_id(const uint8_t* k, uint64_t out[2]) {
  out[0] = ordered(key_id(k));
  out[1] = ordered(key_parent_id(k));
}

// The counterpart of compare_keys_by_parent, whose two fields it covers completely.
void rank_keys_by_parent(const uint8_t* k, uint64_t out[2]) {
  out[0] = ordered(key_parent_id(k));
  out[1] = ordered(key_id(k));
}

// The name's first four bytes as compared up to a NUL: read big-endian with everything from
// the first NUL on cleared, the number orders as the bytes do; then the name's hash.
void rank_key_names(const uint8_t* k, uint64_t out[2]) {
  // For the name "ab" the value becomes 0x61620000, whatever follows the NUL. Without the
  // clearing, leftover bytes would separate names that strncmp calls equal.
  const uint8_t* p = key_prefix(k);
  uint32_t name = 0;
  bool ended = false;
  for (int i = 0; i < 4; ++i) {
    ended = ended || p[i] == 0;
    name = (name << 8) | (ended ? 0u : p[i]);
  }
  out[0] = ordered(key_parent_id(k));
  // The name bytes fill the upper half, so the hash decides between equal beginnings alone, as in
  // compare_key_names.
  out[1] = (static_cast<uint64_t>(name) << 32) | key_hash(k);
}

}  // namespace

// Goes with cat_sort_compare_for: a sort takes both for the same option, since the rank is a
// shortcut for that comparison.
CatSortRank cat_sort_rank_for(int option) {
  switch (option) {
    case kCatSortById: return rank_keys_by_id;
    case kCatSortByParent: return rank_keys_by_parent;
    case kCatSortByName: return rank_key_names;
    default: return nullptr;
  }
}

RecordCompare cat_sort_compare_for(int option) {
  switch (option) {
    case kCatSortById: return compare_keys_by_id;
    case kCatSortByParent: return compare_keys_by_parent;
    case kCatSortByName: return compare_key_names;
    default: return nullptr;
  }
}

namespace {

const char* sortName(int option) {
  switch (option) {
    case kCatSortById: return "node ID";
    case kCatSortByParent: return "parent node ID";
    default: return "parent node ID and name";
  }
}

// Builds a sparse index in the sort's output: {index key of the group's last record, its
// record number} for every full group of stride records, {last key, count} for a final
// partial one. Every merge pass restarts it, so the last pass's index is the one kept.
struct IndexBuilder {
  // Owned by the caller, who moves it into the catalog state once the sort has succeeded.
  std::vector<KeyIndexEntry>* index;
  int64_t stride;
  // Takes from a record the number the index is searched by: its id, parent id or file id,
  // matching the leading field of the sort.
  int64_t (*value)(const uint8_t*);
  // An optional receiver of the same output. It gets every record and also the null that starts a
  // pass, so it can start over as the index does.
  void (*user)(void*, const void*);
  void* user_data;
  int64_t count = 0;
  int64_t last = 0;

  // A null record announces a new pass. The user's function runs first, so a change it makes to
  // the record is in place when the index key is read.
  static void output(void* context, const void* record) {
    auto* b = static_cast<IndexBuilder*>(context);
    if (b->user) b->user(b->user_data, record);
    if (!record) {
      b->index->clear();
      b->count = 0;
      return;
    }
    b->last = b->value(static_cast<const uint8_t*>(record));
    ++b->count;
    // Adds an entry as the group's last record goes by. The record number is count - 1 because the
    // count already includes it.
    if (b->count % b->stride == 0) b->index->push_back({b->last, b->count - 1});
  }
  // To be called once, after the last pass. A file shorter than one stride gets its single entry
  // here; a count that fills its last group exactly adds nothing.
  void finish() {
    if (count % stride != 0) index->push_back({last, count});
  }
};

int64_t valueId(const uint8_t* k) { return key_id(k); }
int64_t valueParent(const uint8_t* k) { return key_parent_id(k); }
// Overflow extents hold their file id as an unsigned number in the first four bytes; widening it
// keeps large ids positive.
int64_t valueFileId(const uint8_t* k) { return static_cast<int64_t>(key_u32_at_0(k)); }

// The sort's buffer: anonymous memory of its own rather than a heap block, so that it goes
// back to the system when the sort ends instead of staying in the heap for the rest of the
// scan, and advised onto huge pages: every fresh 4 KiB page costs a fault as the keys are
// read in, and on a virtual machine those faults cost more than the sort itself. The usable
// bytes start at a huge-page boundary inside the buffer and end at its guard page.
struct SortBuffer {
  // Owns the memory. data points somewhere inside it and is not freed by itself, so it is good for
  // as long as this object lives.
  ZeroedBuffer memory;
  uint8_t* data = nullptr;
  size_t size = 0;

  bool allocate(size_t bytes) {
    constexpr size_t kHugePage = size_t{2} << 20;
    // A sort smaller than one huge page gains nothing from the advice: no slack for it.
    if (bytes < kHugePage) {
      if (!memory.allocate(bytes)) return false;
      data = memory.data();
      size = memory.size();
      return true;
    }
    // One huge page more than needed, so that moving the start to a boundary still leaves the
    // bytes asked for. The first test keeps that addition from wrapping around.
    if (bytes > SIZE_MAX - kHugePage || !memory.allocate(bytes + kHugePage)) return false;
    const auto start = reinterpret_cast<uintptr_t>(memory.data());
    // Rounds up to the next multiple of 2 MiB: 0x7f0000201000 becomes 0x7f0000400000, which gives
    // up 2093056 bytes, less than the one page added.
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    data = memory.data() + (aligned - start);
    size = memory.size() - (aligned - start);
    // Advice only: where huge pages are not offered the bytes come in page by page.
    ::madvise(data, size & ~uintptr_t{kHugePage - 1}, MADV_HUGEPAGE);
    return true;
  }
};

// Sorts a file of the storage in place through the record sort.
int64_t sortFile(HfsFsContext* ctx, const char* name, int64_t count, int32_t length, RecordCompare compare,
                 IndexBuilder* builder, const std::string& title, int32_t flags = 0,
                 CatSortRank rank = nullptr) {
  // Room for the whole file and some records for the merge when that is below the limit, so that a
  // small sort does not take the largest buffer. A larger file is sorted in parts.
  const size_t bytes = std::min<size_t>(kLargeSortBufferBytes,
                                        (static_cast<size_t>(count) + 2 * kSortMaxFanIn + 1) * static_cast<size_t>(length));
  SortBuffer buffer;
  if (!buffer.allocate(bytes)) return -1;
  RecordSortJob job;
  job.buffer = buffer.data;
  // Counted in whole records. The buffer can be larger than what was asked for, so the smaller of
  // the two sizes is used.
  job.capacity = static_cast<int64_t>(std::min(bytes, buffer.size) / static_cast<size_t>(length));
  job.key_count = count;
  job.record_length = length;
  job.compare = compare;
  // compare_key_names needs the context to read names and extra records from the open side files.
  job.compare_context = ctx;
  job.rank = rank;
  job.output = IndexBuilder::output;
  job.output_context = builder;
  job.folder = ctx->common.storage;
  job.flags = kSortKeepInput | flags;
  job.title = title.substr(0, 80);
  builder->index->clear();
  const int64_t written = recfile_sort_job(&job, name, name);
  // The final partial group is added after success only; a failed sort has no order to describe.
  if (written >= 0) builder->finish();
  return written;
}

}  // namespace

int64_t cat_sort_with_options(HfsFsContext* ctx, int option, void (*output)(void*, const void*), void* data) {
  // Sorts "keys" and makes the index that fits the new order. The output function, if given, sees
  // each record before it is written and a null at the start of each pass. Returns the number of
  // records or -1; after a failure the index and ctx->sort keep their old values.
  if (!ctx || !ctx->cat || option < kCatSortById || option > kCatSortByName) return -1;
  log_info("Sorting catalog keys by %s", sortName(option));
  // This mode closes the keys cache, writing its changes to the file about to be sorted, and opens
  // the names and extra records the name order reads.
  if (cat_require_mode(ctx, kCatModeSideFiles) != 0) {
    add_error(kCatSortMode);
    return -1;
  }
  // Names are recognised by offset alone. If the catalog was written anew since the last sort, the
  // same offset can hold another name.
  for (auto& n : ctx->cat->name_cache) n.offset = -1;
  // The keys cache is closed while "keys" is sorted: its pages go back to the system rather
  // than sit beside the sort's buffer, the largest memory of a scan.
  if (ctx->cat->keys_cache) blockcache_release_pages(ctx->cat->keys_cache);
  std::vector<KeyIndexEntry> index;
  IndexBuilder builder{&index, kKeyIndexStride, option == kCatSortById ? valueId : valueParent, output, data};
  char title[128];
  std::snprintf(title, sizeof title, tr("Sorting catalog keys by %s").c_str(), sortName(option));
  // Keys in the order by id serve post-processing only, which always ends with the order by
  // name; that order is the one kept, and post-processing syncs it with the other kept files
  // as it ends (hfs_sync_kept_files), so neither sort waits for the device.
  const int64_t written = sortFile(ctx, "keys", ctx->n_main_keys_total, kCatKeySize, cat_sort_compare_for(option),
                                   &builder, title, kSortWorkOutput, cat_sort_rank_for(option));
  if (written < 0) {
    add_error(kCatSort);
    return -1;
  }
  // The index and ctx->sort change together: searches check the order and then trust the index to
  // match it.
  ctx->cat->key_index = std::move(index);
  ctx->n_key_index = static_cast<int32_t>(ctx->cat->key_index.size());
  ctx->cat->index_stale = false;
  ctx->sort = option;
  log_info("Cat sort complete");
  return written;
}

// The sort that settles the keynums. Each key gets its position in the final order as its number,
// which is what later lookups use as the record index. Numbers stored before this sort no longer
// fit.
int cat_sort_by_parent_and_name(HfsFsContext* ctx) {
  struct Counter {
    int64_t next = 0;
  } counter;
  const int64_t st = cat_sort_with_options(
      ctx, kCatSortByName,
      [](void* c, const void* record) {
        // The null of each pass sets the counter back to 0, so the numbers of the last pass are
        // the ones that remain.
        auto* n = static_cast<Counter*>(c);
        if (!record) {
          n->next = 0;
          return;
        }
        // The sort hands over its own copy of the record about to be written.
        key_set_keynum(static_cast<uint8_t*>(const_cast<void*>(record)), n->next++);
      },
      &counter);
  if (st < 0) return static_cast<int>(st);
  // The last number given out; an empty catalog gives -1.
  ctx->max_keynum = counter.next - 1;
  return 0;
}

// Removes repeated overflow extents. It compares neighbours only, so the file has to be sorted
// beforehand. Records are the same when their first two words and the lowest bit of the third
// agree, and the first of such a run is kept. The result is written to "fextents" and takes the
// place of "extents" at the end, so a failed write leaves the old file as it was.
int cat_filter_overflow_extents(HfsFsContext* ctx) {
  storage* s = ctx->common.storage;
  // The open handle would go on pointing at the file that is about to be replaced.
  file_free(&ctx->cat->extents);
  const int64_t n = storage_file_size(s, "extents") / static_cast<int64_t>(kCatExtentSize);
  if (n < 2) return 0;
  FileRecord* in = storage_open(s, "extents", "rb", kSequential);
  uint8_t current[kCatExtentSize], next[kCatExtentSize];
  if (!in || file_read_full(in, current, kCatExtentSize) != 0) {
    file_free(&in);
    return -1;
  }
  FileRecord* out = storage_open(s, "fextents", "wb", kSequential);
  if (!out) {
    file_free(&in);
    return -3;
  }
  progress_push(0, n);
  progress_set_message(tr("Filtered $p of $P overflow extents").c_str());
  int64_t kept = 0;
  int status = 0;
  for (int64_t i = 1; i < n; ++i) {
    if (file_read_full(in, next, kCatExtentSize) != 0) break;
    const bool same = read_le32(next) == read_le32(current) && (read_le32(next + 8) & 1) == (read_le32(current + 8) & 1) &&
                      read_le32(next + 4) == read_le32(current + 4);
    // A record is written when a different one follows it. For A, A, B the second A is skipped, B
    // causes A to be written, and B itself follows after the loop.
    if (!same) {
      if (file_write_full(out, current, kCatExtentSize) != 0) {
        status = -3;
        break;
      }
      ++kept;
      std::memcpy(current, next, kCatExtentSize);
    }
    progress_set_pos(i);
  }
  // The last run has no successor that would cause it to be written.
  if (status == 0) {
    if (file_write_full(out, current, kCatExtentSize) != 0) status = -3;
    else ++kept;
  }
  progress_pop();
  file_free(&in);
  if (file_free(&out) != 0 && status == 0) status = -3;
  if (status != 0) {
    storage_delete(s, "fextents");
    return status;
  }
  if (storage_rename(s, "fextents", "extents") != 0) return -3;
  log_info("Filtered overflow extents: %lld --> %lld", static_cast<long long>(n), static_cast<long long>(kept));
  return 0;
}

// Brings the overflow extents into the order of cat_compare_extents and indexes them by file id.
// The old index is dropped at the start, so an empty file or a failed sort leaves none that could
// point to wrong records.
int cat_sort_overflow_extents(HfsFsContext* ctx) {
  storage* s = ctx->common.storage;
  file_free(&ctx->cat->extents);
  storage_touch(s, "extents");
  ctx->cat->ext_index.clear();
  ctx->n_ext_index = 0;
  const int64_t count = storage_file_size(s, "extents") / static_cast<int64_t>(kCatExtentSize);
  if (count == 0) return 0;
  // Keeps the index small whatever the count: 1000 records give a stride of 15 and 67 entries, the
  // last for a partial group. Below 128 records the stride is 1 and each record has its own entry.
  const int64_t stride = std::max<int64_t>(1, count / 64);
  std::vector<KeyIndexEntry> index;
  IndexBuilder builder{&index, stride, valueFileId, nullptr, nullptr};
  const int64_t written =
      sortFile(ctx, "extents", count, kCatExtentSize, cat_compare_extents, &builder, tr("Sorting extents"));
  if (written < 0) {
    add_error(kCatExtentsSort);
    return -1;
  }
  ctx->cat->ext_index = std::move(index);
  ctx->n_ext_index = static_cast<int32_t>(ctx->cat->ext_index.size());
  return 0;
}

// Finds the last entry whose key is below the one sought; the extents of that file start after the
// group it describes. -1 means that no entry is below, so the search begins at the first record.
// With keys 5, 9, 9, 14, key 9 gives 0, key 10 gives 2 and key 5 gives -1. An empty index and a
// key above the last entry both give 0.
int ext_index_lookup(const KeyIndexEntry* index, int n, int64_t key) {
  if (n <= 0 || !index) return 0;
  if (index[n - 1].key < key) return 0;
  if (index[0].key >= key || n == 1) return -1;
  int lo = 0, hi = n - 1;  // index[lo] < key <= index[hi]
  while (hi > lo + 1) {
    const int mid = lo + (hi - lo) / 2;
    if (index[mid].key < key) lo = mid;
    else hi = mid;
  }
  int at = hi;
  while (at > 0 && index[at - 1].key == index[at].key) --at;
  return at - 1;
}

int64_t cat_make_matching_name_list(HfsFsContext* ctx, const std::vector<std::string>& patterns, const char* name,
                                    int64_t minimum, int withResourceForks) {
  log_info("Making matching name list");
  FileRecord* out = storage_open(ctx->common.storage, name, "wb", kSequential);
  if (!out) return -1;
  if (cat_require_mode(ctx, kCatModeNodes) != 0) {
    file_free(&out);
    return -1;
  }
  progress_push(0, ctx->n_keys_total);
  progress_set_message(tr("Processed $p of $P items").c_str());
  int64_t written = 0;
  // One 32-byte record: keynum at 0, fork at 8 (0 data, 1 resource), the fork's first block at 16
  // or -1 if it has no extent, its size at 24. The bytes between are zero.
  auto writeRecord = [&](int64_t keynum, int fork, int64_t start, int64_t size) {
    uint8_t rec[32] = {};
    write_le64(rec, static_cast<uint64_t>(keynum));
    rec[8] = static_cast<uint8_t>(fork);
    write_le64(rec + 16, static_cast<uint64_t>(start));
    write_le64(rec + 24, static_cast<uint64_t>(size));
    return file_write_full(out, rec, 32) == 0;
  };
  int status = 0;
  // Walks the keynums upward until one has no key, which is how the end of the catalog is noticed.
  for (int64_t kn = 0;; ++kn) {
    const uint8_t* found = cat_get_key_by_num_(ctx, kn, 0, 0, nullptr);
    if (!found) break;
    progress_set_pos(kn);
    uint8_t key[kCatKeySize];
    std::memcpy(key, found, kCatKeySize);
    // Folders have no forks to list, and synthetic items were not found on the volume.
    if (key_flags(key) & (kKeyFolder | kKeySynthetic)) continue;
    char itemName[256];
    if (cat_get_name(ctx, key, itemName, sizeof itemName) < 0) continue;
    // The last dot counts, so "a.tar.gz" has the extension "gz".
    const char* dot = std::strrchr(itemName, '.');
    const uint8_t* extra = nullptr;
    for (const std::string& pattern : patterns) {
      const bool patternDot = pattern.find('.') != std::string::npos;
      // A pattern with a dot is tried on names with a dot, and one without on names without.
      if (patternDot != (dot != nullptr)) continue;
      // "*.jpg" is compared with what follows the last dot, and any other pattern with the whole
      // name. Both comparisons distinguish upper and lower case.
      const bool match = pattern.rfind("*.", 0) == 0 ? (dot && pattern.compare(2, std::string::npos, dot + 1) == 0)
                                                     : pattern == itemName;
      if (!match) continue;
      extra = cat_get_extra(ctx, key, 0);
      if (extra && extra_data_size(extra) >= minimum) {
        uint32_t start = 0, count = 0;
        const int64_t first =
            extra_data_extents(extra) > 0 && extra_extent(extra, 0, &start, &count) ? static_cast<int64_t>(start) : -1;
        if (!writeRecord(kn, 0, first, extra_data_size(extra))) {
          add_error_errno(kCatMatchWrite);
          status = -3;
        }
        ++written;
      }
      // The first pattern that fits settles it, so a file matching several gets one data record.
      break;
    }
    // Resource forks are tested apart from the patterns: the key's flag and the minimum size
    // decide. The extra record is read here if no pattern has already fetched it.
    if (status == 0 && withResourceForks && (key_flags(key) & kKeyRsrc)) {
      if (!extra) extra = cat_get_extra(ctx, key, 0);
      if (extra && static_cast<int64_t>(extra_rsrc_size(extra)) >= minimum) {
        uint32_t start = 0, count = 0;
        const int nData = extra_data_extents(extra);
        const int64_t first =
            extra_rsrc_extents(extra) > 0 && extra_extent(extra, nData, &start, &count) ? static_cast<int64_t>(start) : -1;
        if (!writeRecord(kn, 1, first, static_cast<int64_t>(extra_rsrc_size(extra)))) {
          add_error_errno(kCatMatchRsrcWrite);
          status = -3;
        }
        ++written;
      }
    }
    if (status != 0) break;
  }
  progress_pop();
  if (file_free(&out) != 0 && status == 0) status = -3;
  return status != 0 ? status : written;
}

std::vector<AblLayoutRecord> abl_layout_list(HfsFsContext* ctx) {
  std::vector<AblLayoutRecord> out;
  if (!ctx) return out;
  // Goes through a sorted copy, so the table itself keeps its order.
  for (const AblEntry& e : abl_copy_sorted(ctx->abl_table, 0)) {
    AblLayoutRecord r;
    r.kind = e.kind;
    r.block_size = e.block_size;
    // The score packs two numbers, the possible points above the reached ones: 0x00C80096 means
    // 150 of 200, shown as 75 percent. A maximum of 0 gives 0 percent and avoids the division;
    // more points than the maximum are held at 100.
    const int max = static_cast<int>(e.score >> 16), points = static_cast<int>(e.score & 0xFFFF);
    r.percent = max > 0 ? std::min(100, static_cast<int>(static_cast<double>(points) / max * 100)) : 0;
    abl_bs_sources_into(e, r.block_size_sources);
    r.offset = e.offset;
    abl_offset_sources_into(e, r.offset_sources);
    out.push_back(r);
  }
  // The user's own layout; its kind and source texts are left as the record before it.
  AblLayoutRecord user = out.empty() ? AblLayoutRecord{} : out.back();
  // This entry comes last even when the table is empty, so with a context the list has at least
  // one record.
  user.block_size = ctx->user_abl_block_size;
  user.offset = ctx->user_abl_offset;
  user.percent = 0;
  out.push_back(user);
  return out;
}
