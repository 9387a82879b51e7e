// The HFS context saved into and restored from the scan archive.
#include "backend/filesystems/hfs/hfs_context_archive.h"

#include <cstring>
#include <vector>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/record_file.h"
#include "backend/scan_store/archive.h"
#include "common/byte_order.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

constexpr int32_t kHostile = status::kArchiveRead;
// Keynums and catalog ids are 40-bit numbers; no count of a scan reaches past them.
constexpr int64_t kMaxKeynum = int64_t{1} << 40;
constexpr int32_t kMaxIndexEntries = static_cast<int32_t>(kArchiveMaxLength / sizeof(KeyIndexEntry));
constexpr int32_t kAblEntries = 128;

// Writes or reads the items of the block in one order, so both directions agree. Items the
// context does not keep (yet) are written as zeros and read past.
struct Items {
  Archive* archive;
  bool writing;
  int rc = 0;
  std::vector<uint8_t> zeros = std::vector<uint8_t>(528);

  void l(const char* name, int32_t* value) {
    if (rc) return;
    if (writing) {
      rc = archive_long(archive, name, value ? *value : 0);
    } else {
      int32_t v = 0;
      rc = unarchive_long(archive, name, &v);
      if (rc == 0 && value) *value = v;
    }
  }
  void q(const char* name, int64_t* value) {
    if (rc) return;
    if (writing) {
      rc = archive_quad(archive, name, value ? *value : 0);
    } else {
      int64_t v = 0;
      rc = unarchive_quad(archive, name, &v);
      if (rc == 0 && value) *value = v;
    }
  }
  // A byte item of size bytes; null data: a value the context does not keep.
  void b(const char* name, void* data, int32_t size) {
    if (rc) return;
    if (static_cast<size_t>(size) > zeros.size()) zeros.resize(static_cast<size_t>(size));
    if (writing) {
      rc = archive_bytes(archive, name, data ? data : zeros.data(), size);
    } else {
      rc = unarchive_bytes_copy(archive, name, data ? data : zeros.data(), size);
      if (!data) std::memset(zeros.data(), 0, zeros.size());
    }
  }
};

// The user's layout as stored: int32 block size, int32 0, int64 offset, 8 zero bytes.
void packUserAbl(const HfsFsContext* ctx, uint8_t out[24]) {
  std::memset(out, 0, 24);
  write_le(out, static_cast<uint32_t>(ctx->user_abl_block_size), 4);
  write_le(out + 8, static_cast<uint64_t>(ctx->user_abl_offset), 8);
}

// Every item from "user_abl" to "n_ext_index" (the table comes first, on its own).
void fields(Items& io, HfsFsContext* c, uint8_t userAbl[24]) {
  io.b("user_abl", userAbl, 24);
  io.l("current_abl_set", &c->current_abl_set);
  io.q("n_main_keys_total", &c->n_main_keys_total);
  io.q("n_keys_total", &c->n_keys_total);
  io.q("max_keynum", &c->max_keynum);
  io.q("start_converted_keynum", &c->start_converted_keynum);
  io.q("num_converted_keynums", &c->num_converted_keynums);
  io.l("n_threads", &c->n_threads);
  io.l("last_trid", &c->last_trid);
  io.l("hfs_type", &c->hfs_type);
  // Statistics and header-search results that belong to the scanner's other parts: kept
  // in the block's layout, not (yet) in this context.
  io.b("nodesize_count", nullptr, 28);
  for (const char* n : {"nodesize", "node_code", "n_hfsp_extents_ovf", "n_hfs_extents_ovf"}) io.l(n, nullptr);
  io.b("n_hfsp_cat_records", nullptr, 16);
  io.b("n_hfs_cat_records", nullptr, 16);
  for (const char* n : {"n_hfs_items", "n_hfsp_items", "doing_ncc", "embedded"}) io.l(n, nullptr);
  for (const char* n : {"root_folder_pos", "hfs_vh_pos", "hfsp_vh_pos", "hfs_hdr_node_pos", "hfs_root_pos",
                        "hfsp_start", "hfs_start", "hfs_part_start", "hfs_part_size"})
    io.q(n, nullptr);
  io.b("vh", nullptr, 528);
  io.b("mdb", nullptr, 528);
  io.l("alternate", nullptr);
  io.l("hfs_root_folder_flag", nullptr);
  io.b("hfs_root_folder_score", nullptr, 4);
  io.b("tmp_hfs_vol_name", nullptr, 32);
  io.b("hfs_vol_name", nullptr, 32);
  io.l("hfsp_root_folder_flag", nullptr);
  io.b("hfsp_root_folder_score", nullptr, 4);
  io.b("tmp_hfsp_vol_name", nullptr, 512);
  io.b("hfsp_vol_name", nullptr, 512);
  for (const char* n : {"n_hfs_root_folders", "n_hfsp_root_folders", "hfsp_embedded"}) io.l(n, nullptr);
  io.q("hfsp_embedded_offset", nullptr);
  io.q("hfsp_embedded_vh_pos", nullptr);
  for (const char* n : {"hfsp_block_size", "hfsp_offset", "hfs_block_size", "starts_alignment", "starts_block_size",
                        "n_hdr_nodes", "n_hfsp_vhs", "n_hfs_vhs", "n_hfsp_pairs", "n_hfs_pairs", "n_pairs",
                        "n_hfs_leafs", "n_hfsp_leafs"})
    io.l(n, nullptr);
  io.q("n_inode_files", nullptr);
  io.b("hfsp_bs_histogram", nullptr, 24);
  io.l("hfsp_primary_block_size", nullptr);
  io.l("hfsp_secondary_block_size", nullptr);
  io.b("hfs_bs_histogram", nullptr, 256);
  for (const char* n : {"n_hfs_bs_histogram", "hfs_primary_block_size", "hfs_secondary_block_size", "ncc_n_volumes"})
    io.l(n, nullptr);
  io.b("ncc_vh_pos", nullptr, 64);
  io.b("ncc_catpos", nullptr, 64);
  io.b("ncc_vol_type", nullptr, 32);
  io.l("cat_grp", &c->cat_grp);
  io.q("cat_loc", &c->cat_loc);
  io.q("prev_cat_loc", nullptr);
  io.q("catpos", nullptr);
  io.q("n_orphans", &c->n_orphans);
  io.q("id_catalog", &c->id_catalog);
  io.q("id_orphans", &c->id_orphans);
  io.q("kn_catalog", &c->kn_catalog);
  io.q("kn_orphans", &c->kn_orphans);
  io.l("sort", &c->sort);
  io.l("n_key_index", &c->n_key_index);
  io.l("n_ext_index", &c->n_ext_index);
}

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// True when every value read could have come from a scan.
bool plausible(const HfsFsContext* c) {
  const int32_t bs = c->user_abl_block_size;
  if (bs != 0 && (bs < 512 || bs > (1 << 30) || bs % 512 != 0)) return false;
  if (!inRange(c->user_abl_offset, -kMaxKeynum * 512, kMaxKeynum * 512)) return false;
  if (c->current_abl_set != kHfsUserAbl && !inRange(c->current_abl_set, -1, kAblEntries - 1)) return false;
  return inRange(c->n_main_keys_total, 0, kMaxKeynum) && inRange(c->n_keys_total, 0, kMaxKeynum) &&
         c->n_main_keys_total <= c->n_keys_total && inRange(c->max_keynum, -1, kMaxKeynum) &&
         inRange(c->start_converted_keynum, -1, kMaxKeynum) && inRange(c->num_converted_keynums, 0, kMaxKeynum) &&
         c->n_threads >= 0 && c->last_trid >= 0 && inRange(c->hfs_type, 0, 3) && c->cat_grp >= 0 &&
         inRange(c->n_orphans, 0, kMaxKeynum) && inRange(c->id_catalog, 0, kMaxKeynum) &&
         inRange(c->id_orphans, 0, kMaxKeynum) && inRange(c->kn_catalog, -6, kMaxKeynum) &&
         inRange(c->kn_orphans, -6, kMaxKeynum) && inRange(c->sort, kCatUnsorted, kCatSortByName) &&
         inRange(c->n_key_index, 0, kMaxIndexEntries) && inRange(c->n_ext_index, 0, kMaxIndexEntries);
}

int archiveIndex(Archive* archive, const char* name, const std::vector<KeyIndexEntry>& index) {
  std::vector<uint8_t> bytes(index.size() * sizeof(KeyIndexEntry));
  for (size_t i = 0; i < index.size(); ++i) {
    write_le(bytes.data() + 16 * i, static_cast<uint64_t>(index[i].key), 8);
    write_le(bytes.data() + 16 * i + 8, static_cast<uint64_t>(index[i].record), 8);
  }
  return archive_bytes(archive, name, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Reads an index of count entries: 0 with it in out (empty when the stored length does not
// match the count); -16 for entries no sort could have made; or the reader's error.
int unarchiveIndex(Archive* archive, const char* name, int32_t count, std::vector<KeyIndexEntry>* out) {
  out->clear();
  const uint8_t* data = nullptr;
  int32_t length = 0;
  const int rc = unarchive_bytes(archive, name, &data, &length);
  if (rc != 0) return rc;
  if (length != count * static_cast<int32_t>(sizeof(KeyIndexEntry)) || !data) {
    log_info("%s: %s holds %d bytes for %d entries, dropped", "hfs_unarchive", name, length, count);
    return 0;
  }
  out->resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    KeyIndexEntry& e = (*out)[static_cast<size_t>(i)];
    e.key = static_cast<int64_t>(read_le(data + 16 * i, 8));
    e.record = static_cast<int64_t>(read_le(data + 16 * i + 8, 8));
    // Lookups search the index by halving and read the records it names.
    if (e.record < 0 || e.record > kMaxKeynum ||
        (i > 0 && (e.key < (*out)[i - 1].key || e.record < (*out)[i - 1].record))) {
      out->clear();
      return kHostile;
    }
  }
  return 0;
}

// The catalog store's files in archive order.
FileRecord** storeFile(HfsFsContext* c, int i) {
  switch (i) {
    case 0: return &c->cat->extra;
    case 1: return &c->cat->names;
    case 2: return &c->cat->extents;
    default: return &c->cat->keys;
  }
}
const char* const kStoreNames[4] = {"extra", "names", "extents", "keys"};
const char* const kMatchNames[3] = {"bt_hnodes", "hfsp_vh", "hfs_vh"};

// Reopens a work file and checks it is the one of that name in the scan folder (the archive
// could name another file of the folder): 0, -16, or the reader's error.
int reopen(Archive* archive, const char* base, storage* folder, const char* expected, FileRecord** file) {
  int rc = unarchive_fp(archive, file, base);
  if (rc != 0 || !*file) return rc;
  norvale::u8string path;
  storage_join(path, folder, expected);
  const char* opened = file_path(*file);
  if (!opened || path.bytes() != opened) {
    log_error("%s: %s is not %s", "hfs_unarchive", opened ? opened : "(null)", expected);
    file_free(file);
    return kHostile;
  }
  return 0;
}

}  // namespace

int hfs_archive(HfsFsContext* ctx, Archive* archive) {
  if (!ctx || !archive || !ctx->cat) return status::kBadArgument;
  const char* base = storage_path(ctx->common.storage);
  int rc = archive_start_block(archive, "hfs", kHfsArchiveVersion);
  if (rc == 0) rc = abl_archive(archive, "abl_table", ctx->abl_table);
  uint8_t userAbl[24];
  packUserAbl(ctx, userAbl);
  Items io{archive, true};
  if (rc == 0) {
    fields(io, ctx, userAbl);
    rc = io.rc;
  }
  for (int i = 0; rc == 0 && i < 4; ++i) rc = archive_fp(archive, *storeFile(ctx, i), base);
  if (rc == 0 && ctx->n_key_index > 0) rc = archiveIndex(archive, "key_index", ctx->cat->key_index);
  if (rc == 0 && ctx->n_ext_index > 0) rc = archiveIndex(archive, "ext_index", ctx->cat->ext_index);
  // The record files of the deep-scan matcher are not held by this context yet: none.
  for (int i = 0; rc == 0 && i < 3; ++i) rc = archive_fp(archive, nullptr, base);
  // The iNode and private-directory lists are deleted by post-processing: nothing to keep.
  if (rc != 0) log_error("%s: archive error for %d", "hfs_archive", rc);
  archive_end_block(archive, "hfs");
  return rc;
}

int hfs_unarchive_fields(Archive* archive, HfsFsContext* ctx) {
  if (!ctx || !archive) return status::kBadArgument;
  AblTable* table = nullptr;
  int rc = abl_unarchive(archive, "abl_table", &table);
  if (rc != 0) {
    abl_table_free(table);
    return rc;
  }
  // The values go into a copy first, so a refused archive leaves the context as it was.
  HfsFsContext work;
  std::memcpy(&work, ctx, sizeof work);
  uint8_t userAbl[24] = {};
  Items io{archive, false};
  fields(io, &work, userAbl);
  rc = io.rc;
  if (rc == 0) {
    work.user_abl_block_size = static_cast<int32_t>(read_le(userAbl, 4));
    work.user_abl_offset = static_cast<int64_t>(read_le(userAbl + 8, 8));
    if (!plausible(&work)) {
      log_error("%s: implausible values, refused", "hfs_unarchive");
      rc = kHostile;
    }
  }
  if (rc != 0) {
    abl_table_free(table);
    return rc;
  }
  std::memcpy(ctx, &work, sizeof work);
  abl_table_free(ctx->abl_table);
  ctx->abl_table = table ? table : abl_table_new();
  return 0;
}

int hfs_unarchive(HfsFsContext* ctx, Archive* archive) {
  if (!ctx || !archive || !ctx->cat) return status::kBadArgument;
  int rc = archive_start_block(archive, "hfs", kHfsArchiveVersion);
  if (rc != 0) {
    archive_end_block(archive, "hfs");
    return rc;
  }
  if (archive_get_compat_version(archive) < kHfsArchiveMinCompat) {
    archive_end_block(archive, "hfs");
    return status::kFailed;
  }
  const char* base = storage_path(ctx->common.storage);
  rc = hfs_unarchive_fields(archive, ctx);
  for (int i = 0; rc == 0 && i < 4; ++i) {
    file_free(storeFile(ctx, i));
    rc = reopen(archive, base, ctx->common.storage, kStoreNames[i], storeFile(ctx, i));
  }
  if (rc == 0) {
    const int32_t counts[2] = {ctx->n_key_index, ctx->n_ext_index};
    std::vector<KeyIndexEntry>* indexes[2] = {&ctx->cat->key_index, &ctx->cat->ext_index};
    const char* names[2] = {"key_index", "ext_index"};
    for (int i = 0; rc == 0 && i < 2; ++i) {
      indexes[i]->clear();
      if (counts[i] > 0) rc = unarchiveIndex(archive, names[i], counts[i], indexes[i]);
    }
    ctx->n_key_index = static_cast<int32_t>(ctx->cat->key_index.size());
    ctx->n_ext_index = static_cast<int32_t>(ctx->cat->ext_index.size());
  }
  for (int i = 0; rc == 0 && i < 3; ++i) {
    // Not kept by this context yet: reopened to check the reference, then closed.
    FileRecord* file = nullptr;
    rc = reopen(archive, base, ctx->common.storage, kMatchNames[i], &file);
    file_free(&file);
  }
  if (rc == 0) {
    recfile_free(&ctx->inodes);
    recfile_free(&ctx->pvt_dirs);
    const struct {
      RecordFile** file;
      const char* name;
      const char* title;
    } lists[2] = {{&ctx->inodes, "ds_inodes", "HFS+ iNodes"}, {&ctx->pvt_dirs, "ds_pvt_dirs", "HFS+ private dirs"}};
    for (const auto& l : lists) {
      recfile_new_quiet(ctx->common.storage, l.name, l.file);
      if (!*l.file) continue;
      recfile_set_title(*l.file, "%s", l.title);
      recfile_set_record_size(*l.file, 16);
      recfile_set_flags(*l.file, kRecfileLargeSort);
    }
  }
  archive_end_block(archive, "hfs");
  if (rc == 0 && ctx->common.cat_mode == kCatModeNodes) {
    // The cache serves keys by record number: it may not promise more than "keys" holds.
    const int64_t bytes = storage_file_size(ctx->common.storage, "keys");
    if (bytes < 0 || ctx->n_main_keys_total > bytes / static_cast<int64_t>(kCatKeySize)) {
      log_error("%s: %lld keys promised, \"keys\" holds %lld bytes", "hfs_unarchive",
                static_cast<long long>(ctx->n_main_keys_total), static_cast<long long>(bytes));
      rc = kHostile;
    } else {
      rc = cat_open_keys_cache(ctx);
    }
  }
  if (rc != 0) log_error("%s: archive error for %d", "hfs_unarchive", rc);
  return rc;
}
