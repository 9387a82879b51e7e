// Browsing, selection and layout operations of an HFS scan, and its operation table.
#include "backend/filesystems/hfs/hfs_node_ops.h"

#include <cstdlib>
#include <cstring>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_attributes.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_extents.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_recovery.h"
#include "backend/filesystems/hfs/hfs_volume.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node.h"
#include "common/byte_order.h"
#include "common/dynarray.h"

namespace {

HfsFsContext* hfs(FsContext* fs) { return reinterpret_cast<HfsFsContext*>(fs); }

// Node access: the thread files closed, the catalog open for reading by keynum.
int nodeAccess(HfsFsContext* ctx) {
  if (ctx->common.mode != kWorkClosed && ctx->common.mode != kWorkNodes) hfs_close_thread_files(ctx);
  const int st = cat_require_mode(ctx, kCatModeNodes);
  if (st == 0) ctx->common.mode = kWorkNodes;
  return st;
}

int32_t pseudoSubkey(HfsFsContext* ctx) {
  const uint64_t base = static_cast<uint64_t>(fs_keyref_base(&ctx->common));
  return static_cast<int32_t>(static_cast<uint32_t>(base >> 32) | kKeyrefPseudoByte);
}

}  // namespace

DynArray* hfs_node_xattrs(HfsFsContext* ctx, int64_t keynum) {
  if (keynum < 0 || nodeAccess(ctx) != 0) return nullptr;
  const uint8_t* key = cat_get_key_by_num(ctx, keynum, 0);
  if (!key) return nullptr;
  std::vector<HfsAttr> attrs;
  if (hfs_item_xattrs(ctx, key_id(key), &attrs) != 0) return nullptr;
  DynArray* out = dynarray_new(0, 0);
  if (!out) return nullptr;
  out->elem_size = sizeof(FsExtAttr);
  for (const HfsAttr& a : attrs) {
    FsExtAttr record{};
    record.name = strdup(a.name.c_str());
    if (!a.data.empty()) {
      record.data = static_cast<uint8_t*>(std::malloc(a.data.size()));
      if (record.data) std::memcpy(record.data, a.data.data(), a.data.size());
    }
    record.length = record.data ? static_cast<uint32_t>(a.data.size()) : 0;
    if (!record.name || !dynarray_push(out, &record)) {
      std::free(record.name);
      std::free(record.data);
    }
  }
  return out;
}

int hfs_compression_info(HfsFsContext* ctx, int64_t keynum, void* record) {
  if (!record || keynum < 0 || nodeAccess(ctx) != 0) return -1;
  const uint8_t* key = cat_get_key_by_num(ctx, keynum, 0);
  HfsDecmpfsInfo info;
  if (!key || hfs_decmpfs_info(ctx, key, &info) != 0) return -1;
  auto* out = static_cast<uint8_t*>(record);
  write_le32(out, info.length);
  write_le32(out + 4, 0);
  write_le64(out + 8, info.size);
  return 0;
}

int64_t hfs_keynum_of(int32_t key, int32_t keynumByte) {
  if (key < 0 && (static_cast<uint32_t>(keynumByte) & 0xFF) == kKeyrefPseudoByte) return key;
  return static_cast<int64_t>((uint64_t{static_cast<uint32_t>(keynumByte) & 0xFF} << 32) | static_cast<uint32_t>(key));
}

int hfs_node_info(HfsFsContext* ctx, int64_t keynum, NodeInfo* info, int detail) {
  if (!ctx || !info) return -1;
  const int st = nodeAccess(ctx);
  if (keynum == kKeynumRoot || keynum == kKeynumScan) return -15;
  if (st != 0) return st;
  if (keynum != kKeynumCatalog && keynum != kKeynumOrphans) return cat_node_info(ctx, keynum, info, detail);
  const int64_t known = keynum == kKeynumCatalog ? ctx->kn_catalog : ctx->kn_orphans;
  if (known < 0) return -1;
  const int rc = cat_node_info(ctx, known, info, detail);
  if (rc != 0) return rc;
  if (detail == 1) {
    // Only the selection bits were refreshed: those of the pseudo node itself.
    info->flags = (info->flags & ~NodeFlags::kSelectionMask) |
                  (static_cast<uint32_t>(cat_get_selection(ctx, keynum)) & NodeFlags::kSelectionMask);
  }
  info->key = static_cast<int32_t>(keynum);
  info->subkey = pseudoSubkey(ctx);
  return 0;
}

int hfs_children(HfsFsContext* ctx, int64_t keynum, std::vector<NodeInfo>* out) {
  if (!ctx || !out) return -1;
  nodeAccess(ctx);
  if (keynum == kKeynumRoot) {
    for (int64_t pseudo : {kKeynumCatalog, kKeynumOrphans}) {
      NodeInfo info;
      nodeinfo_clear(&info);
      if (hfs_node_info(ctx, pseudo, &info, FS_INFO_FULL) == 0) out->push_back(info);
    }
    return 0;
  }
  return cat_children_info(ctx, keynum, out);
}

int32_t hfs_root_child_count(HfsFsContext* ctx) {
  if (!ctx || ctx->n_keys_total == 0) return 0;
  return ctx->n_orphans > 0 ? 2 : 1;
}

int hfs_set_selection(HfsFsContext* ctx, DynArray* refs, int32_t state) {
  if (!ctx || !refs || refs->count <= 0) return -15;
  const auto* list = static_cast<const Keyref*>(refs->data);
  const int64_t first = hfs_keynum_of(list[0].key, static_cast<int32_t>(keyref_keynum_byte(list[0].subkey)));
  if (first == kKeynumRoot) {
    if (ctx->kn_catalog >= 0) cat_select_keyref(ctx, kKeynumCatalog, state);
    if (ctx->kn_orphans >= 0) cat_select_keyref(ctx, kKeynumOrphans, state);
    return 0;
  }
  if (first == kKeynumCatalog || first == kKeynumOrphans) return cat_select_keyref(ctx, first, state);
  // The item and its ancestors up to this file system's root; whatever the list holds
  // beyond that root (the scan, all scans) is not this catalog's.
  std::vector<int64_t> path;
  for (int32_t i = 0; i < refs->count && i <= kCatRecursionLimit + 2; ++i) {
    const int64_t k = hfs_keynum_of(list[i].key, static_cast<int32_t>(keyref_keynum_byte(list[i].subkey)));
    if (k < 0 && k != kKeynumCatalog && k != kKeynumOrphans) break;
    path.push_back(k);
  }
  path.push_back(kKeynumRoot);
  const int st = select_downward_recurse(ctx, path[0], state);
  if (st != 0) return st;
  return select_upward_recurse_path(ctx, path.data(), static_cast<int>(path.size()));
}

int hfs_update_root_selection(HfsFsContext* ctx) {
  if (!ctx) return -1;
  int s = -1;
  if (ctx->kn_catalog >= 0) s = cat_get_selection(ctx, ctx->kn_catalog);
  if (ctx->kn_orphans >= 0) {
    const int t = cat_get_selection(ctx, ctx->kn_orphans);
    s = s == -1 ? t : (s == t ? s : 2);
  }
  const int state = s < 0 ? 0 : s;
  const int old = ctx->common.root_selection;
  if (state != old) {
    if (old == 0) ctx->common.selected.folders += 1;
    else if (state == 0 && ctx->common.selected.folders > 0) ctx->common.selected.folders -= 1;
    ctx->common.root_selection = state;
  }
  return 0;
}

void hfs_install_ops(FsContext* fs) {
  fs_context_ops& ops = fs->ops;
  ops.probe = [](FsContext* f) { return hfs_verify(hfs(f)); };
  ops.detect = [](FsContext* f) { return hfs_apt_fs(hfs(f)); };
  ops.quick_scan = [](FsContext* f) { return hfs_quick_scan(hfs(f)); };
  ops.recover_selected = [](FsContext* f, const RecoverSettings* s) { return cat_recover_selected(hfs(f), s); };
  ops.recover_node = [](FsContext* f, int32_t key, int32_t keynum, const RecoverSettings* s, char* path,
                        size_t size) { return cat_recover_node(hfs(f), hfs_keynum_of(key, keynum), s, path, size); };
  ops.set_selection = [](FsContext* f, DynArray* refs, int32_t value) { return hfs_set_selection(hfs(f), refs, value); };
  ops.refresh_root_selection = [](FsContext* f) { return hfs_update_root_selection(hfs(f)); };
  ops.root_child_count = [](FsContext* f) { return hfs_root_child_count(hfs(f)); };
  ops.node_count = [](FsContext* f) { return hfs(f)->n_keys_total; };
  ops.node_info = [](FsContext* f, int32_t key, int32_t keynum, NodeInfo* info, int detail) {
    return hfs_node_info(hfs(f), hfs_keynum_of(key, keynum), info, detail);
  };
  ops.ext_attrs = [](FsContext* f, int32_t key, int32_t keynum) { return hfs_node_xattrs(hfs(f), hfs_keynum_of(key, keynum)); };
  ops.compression_info = [](FsContext* f, int32_t key, int32_t keynum, void* record) {
    return hfs_compression_info(hfs(f), hfs_keynum_of(key, keynum), record);
  };
  ops.children = [](FsContext* f, int32_t key, int32_t keynum, DynArray* out) {
    if (!out) return -1;
    std::vector<NodeInfo> list;
    const int st = hfs_children(hfs(f), hfs_keynum_of(key, keynum), &list);
    if (st != 0) return st;
    out->elem_size = sizeof(NodeInfo);
    for (const NodeInfo& n : list) dynarray_push(out, &n);
    return 0;
  };
  ops.extents = [](FsContext* f, int32_t key, int32_t keynum, int fork) {
    return hfs_node_extents(hfs(f), hfs_keynum_of(key, keynum), fork);
  };
  ops.abl_tables = [](FsContext* f) { return abl_layout_list(hfs(f)); };
  ops.choose_abl = [](FsContext* f, int32_t choice) { hfs(f)->current_abl_set = choice; };
  ops.current_abl = [](FsContext* f) { return hfs(f)->current_abl_set; };
  ops.set_layout_value = [](FsContext* f, int32_t value) {
    hfs(f)->user_abl_block_size = value;
    return 0;
  };
  ops.set_layout_offset = [](FsContext* f, int64_t offset) {
    hfs(f)->user_abl_offset = offset;
    return 0;
  };
  ops.volume_name = [](FsContext* f, char* buffer, size_t size) { return hfs_name_from_volume(hfs(f), buffer, size); };
  ops.flush = [](FsContext* f) { hfs_close_work_files(hfs(f)); };
}
