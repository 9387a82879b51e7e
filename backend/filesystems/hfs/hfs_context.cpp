// The HFS file-system context: set-up, the selected allocation-block layout, destruction.
#include "backend/filesystems/hfs/hfs_context.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_block_matcher.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/filesystems/hfs/hfs_xattr_store.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/record_file.h"
#include "common/file_layer.h"
#include "common/storage.h"

// Brings a zero-filled context to a usable state, takes it apart again and tells which
// allocation-block layout is in force. Set-up allocates the pieces that are still null, so it can
// run again once the context has its folder and then add the keys cache; the ids and pseudo
// keynums are reset on each run. What a failed run allocated stays attached for hfs_destroy to
// free. The layout lookup relies on the table made here.
int hfs_context_setup(HfsFsContext* ctx) {
  if (!ctx) return -12;
  if (!ctx->abl_table) ctx->abl_table = abl_table_new();
  if (!ctx->cat) ctx->cat = new (std::nothrow) HfsCatalogState;
  if (!ctx->abl_table || !ctx->cat || !hfs_scan_state(ctx)) return -10;
  std::snprintf(ctx->common.short_name, sizeof ctx->common.short_name, "%s", "HFS");
  if (!ctx->common.long_name[0])
    std::snprintf(ctx->common.long_name, sizeof ctx->common.long_name, "%s", "HFS");
  ctx->common.fs_type = FS_TYPE_HFS;
  ctx->common.root_id = kHfsIdRoot;
  ctx->id_catalog = kHfsIdCatalog;
  ctx->id_orphans = kHfsIdOrphans;
  ctx->kn_catalog = -1;
  ctx->kn_orphans = -1;
  ctx->start_converted_keynum = -1;
  if (ctx->common.max_dir_entries <= 0) ctx->common.max_dir_entries = kFsDefaultMaxDirEntries;
  // The root key: id 1, parent 0, folder with no name or keynum of its own.
  uint8_t* root = ctx->common.fs_key;
  key_set_flags(root, key_flags(root) | kKeyFolder | kKeySynthetic | kKeyRoot);
  key_set_id(root, kHfsIdRoot);
  key_set_parent_id(root, kHfsIdRoot - 1);
  if (ctx->common.storage && !ctx->cat->keys_cache) {
    norvale::u8string path;
    storage_join(path, ctx->common.storage, "keys");
    ctx->cat->keys_cache = blockcache_new(path.c_str(), kCatKeySize);
    if (!ctx->cat->keys_cache) return -10;
  }
  return 0;
}

void hfs_destroy(FsContext* fs) {
  if (!fs) return;
  auto* ctx = reinterpret_cast<HfsFsContext*>(fs);
  hfs_close_thread_files(ctx);
  hfs_close_match_files(ctx);
  // Ends the catalog's access mode while the state it works on still exists; the caches and the
  // state itself go last.
  if (ctx->cat) cat_end_access(ctx);
  ctx->common.mode = 0;
  abl_table_free(ctx->abl_table);
  ctx->abl_table = nullptr;
  recfile_free(&ctx->pvt_dirs);
  recfile_free(&ctx->inodes);
  // This handle is a member of the scan state, so it has to be closed before hfs_scan_state_free.
  if (ctx->scan) file_free(&ctx->scan->rqs);
  hfs_attrs_destroy(ctx->attrs);
  ctx->attrs = nullptr;
  hfs_scan_state_free(ctx);
  if (ctx->cat) {
    cat_free_caches(ctx);
    delete ctx->cat;
    ctx->cat = nullptr;
  }
}

int hfs_current_layout(HfsFsContext* ctx, int32_t* blockSize, int64_t* offset) {
  if (!ctx) return -1;
  int32_t bs = 0;
  int64_t off = 0;
  // Index 99 never reaches the table. A failed lookup also falls back to the user's layout, whose
  // block size is 0 in a zero-filled context, so the call then returns -1 with both outputs
  // untouched.
  if (ctx->current_abl_set == kHfsUserAbl || abl_get(ctx->abl_table, ctx->current_abl_set, &bs, &off) != 0) {
    bs = ctx->user_abl_block_size;
    off = ctx->user_abl_offset;
  }
  if (bs <= 0) return -1;
  if (blockSize) *blockSize = bs;
  if (offset) *offset = off;
  return 0;
}
