// Browsing, selection and layout operations of an HFS scan, and its operation table.
#include "backend/filesystems/hfs/hfs_node_ops.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_attributes.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_context_archive.h"
#include "backend/filesystems/hfs/hfs_deleted_scan.h"
#include "backend/filesystems/hfs/hfs_extents.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_recovery.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/filesystems/hfs/hfs_volume.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node.h"
#include "backend/scan_store/scan_context.h"
#include "common/byte_order.h"
#include "common/dynarray.h"

namespace {

// Node access: the thread files closed, the catalog open for reading by keynum.
int nodeAccess(HfsFsContext* ctx) {
  // Any mode but these two may have thread files open; they are closed before the catalog changes
  // mode.
  if (ctx->common.mode != kWorkClosed && ctx->common.mode != kWorkNodes) hfs_close_thread_files(ctx);
  const int st = cat_require_mode(ctx, kCatModeNodes);
  // Set on success alone, so after a failure the recorded mode does not claim node access.
  if (st == 0) ctx->common.mode = kWorkNodes;
  return st;
}

int32_t pseudoSubkey(HfsFsContext* ctx) {
  // The upper half of the base identifies the file system; its low byte is forced to the pseudo
  // mark by which hfs_keynum_of tells a pseudo node from a catalog item.
  const uint64_t base = static_cast<uint64_t>(fs_keyref_base(&ctx->common));
  return static_cast<int32_t>(static_cast<uint32_t>(base >> 32) | kKeyrefPseudoByte);
}

}  // namespace

DynArray* hfs_node_xattrs(HfsFsContext* ctx, int64_t keynum) {
  // Pseudo nodes have negative keynums and no attributes of their own to read, so they give null.
  if (keynum < 0 || nodeAccess(ctx) != 0) return nullptr;
  const uint8_t* key = cat_get_key_by_num(ctx, keynum, 0);
  if (!key) return nullptr;
  const int64_t id = key_id(key);
  std::vector<HfsAttrEntry> entries;
  // Null means failure; an item without attributes gets an empty array.
  if (hfs_item_xattr_list(ctx, id, &entries) != 0) return nullptr;
  DynArray* out = dynarray_new(0, 0);
  if (!out) return nullptr;
  out->elem_size = sizeof(FsExtAttr);
  for (const HfsAttrEntry& e : entries) {
    // Only the head is read (the reader stops within the piece that completes it): every
    // value may claim the largest length a reader takes.
    std::vector<uint8_t> head;
    // The callback takes from a piece just what the head still lacks and returns false once it is
    // full. With a limit of 100 and pieces of 60 bytes, the second adds 40 and ends the reading.
    // The subtraction cannot wrap, as the head never passes the limit.
    const int rc = hfs_item_xattr_read(ctx, id, e, [&head](const uint8_t* data, uint32_t length) {
      head.insert(head.end(), data, data + std::min<size_t>(length, kFsExtAttrHeadBytes - head.size()));
      return head.size() < kFsExtAttrHeadBytes;
    });
    FsExtAttr record{};
    record.name = strdup(e.name.c_str());
    if (!head.empty()) {
      // If this allocation fails, the attribute is still listed by name, with length and size 0.
      record.data = static_cast<uint8_t*>(std::malloc(head.size()));
      if (record.data) std::memcpy(record.data, head.data(), head.size());
    }
    record.length = record.data ? static_cast<uint32_t>(head.size()) : 0;
    // A value whose places cannot hold it gave nothing: it has no length to show.
    record.size = rc != -1 && record.data ? static_cast<uint64_t>(e.length) : 0;
    // The array owns the two buffers once the push succeeds. Otherwise they are freed here and the
    // loop goes on, so one lost attribute does not cost the others.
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
  // An item that is not compressed ends here too, with the caller's record untouched.
  if (!key || hfs_decmpfs_info(ctx, key, &info) != 0) return -1;
  auto* out = static_cast<uint8_t*>(record);
  write_le32(out, info.length);
  write_le32(out + 4, 0);
  write_le64(out + 8, info.size);
  return 0;
}

int64_t hfs_keynum_of(int32_t key, int32_t keynumByte) {
  // The pseudo byte alone is not enough, the key must be negative as well: (-5, 255) gives -5,
  // while (-5, 1) is an ordinary keynum whose low word has its top bit set, 0x1FFFFFFFB. The
  // unsigned casts below keep such a key from spreading its sign over the high word. Ordinary
  // results are therefore never negative.
  if (key < 0 && (static_cast<uint32_t>(keynumByte) & 0xFF) == kKeyrefPseudoByte) return key;
  return static_cast<int64_t>((uint64_t{static_cast<uint32_t>(keynumByte) & 0xFF} << 32) | static_cast<uint32_t>(key));
}

int hfs_node_info(HfsFsContext* ctx, int64_t keynum, NodeInfo* info, int detail) {
  if (!ctx || !info) return -1;
  const int st = nodeAccess(ctx);
  // The root and the scan have no catalog item to describe, so they get -15 whatever node access
  // returned.
  if (keynum == kKeynumRoot || keynum == kKeynumScan) return -15;
  if (st != 0) return st;
  if (keynum != kKeynumCatalog && keynum != kKeynumOrphans) return cat_node_info(ctx, keynum, info, detail);
  // The two pseudo nodes borrow the information of a real catalog item; -1 when this volume has
  // none.
  const int64_t known = keynum == kKeynumCatalog ? ctx->kn_catalog : ctx->kn_orphans;
  if (known < 0) return -1;
  const int rc = cat_node_info(ctx, known, info, detail);
  if (rc != 0) return rc;
  if (detail == 1) {
    // Only the selection bits were refreshed: those of the pseudo node itself.
    info->flags = (info->flags & ~NodeFlags::kSelectionMask) |
                  (static_cast<uint32_t>(cat_get_selection(ctx, keynum)) & NodeFlags::kSelectionMask);
  }
  // The item's own reference is replaced by the pseudo one, so that a caller who passes it back
  // reaches the pseudo node again.
  info->key = static_cast<int32_t>(keynum);
  info->subkey = pseudoSubkey(ctx);
  return 0;
}

int hfs_children(HfsFsContext* ctx, int64_t keynum, std::vector<NodeInfo>* out) {
  if (!ctx || !out) return -1;
  nodeAccess(ctx);
  if (keynum == kKeynumRoot) {
    // The order is the listing's order: catalog, orphans, then the other top folders. An entry
    // whose information cannot be read is left out and the root still answers 0.
    for (int64_t pseudo : {kKeynumCatalog, kKeynumOrphans}) {
      NodeInfo info;
      nodeinfo_clear(&info);
      if (hfs_node_info(ctx, pseudo, &info, FS_INFO_FULL) == 0) out->push_back(info);
    }
    for (int64_t top : hfs_other_top_folders(ctx)) {
      NodeInfo info;
      nodeinfo_clear(&info);
      if (cat_node_info(ctx, top, &info, FS_INFO_FULL) == 0) out->push_back(info);
    }
    return 0;
  }
  return cat_children_info(ctx, keynum, out);
}

int32_t hfs_root_child_count(HfsFsContext* ctx) {
  if (!ctx || ctx->n_keys_total == 0) return 0;
  // The catalog counts as soon as there are keys, the orphans folder when it holds something. A
  // deep scan with orphans and three other top folders gives 2 + 3 = 5.
  int32_t count = ctx->n_orphans > 0 ? 2 : 1;
  if (ctx->scan_type == SCAN_TYPE_DEEP && nodeAccess(ctx) == 0)
    count += static_cast<int32_t>(hfs_other_top_folders(ctx).size());
  return count;
}

int hfs_set_selection(HfsFsContext* ctx, DynArray* refs, int32_t state) {
  if (!ctx || !refs || refs->count <= 0) return -15;
  // The first reference is the item to mark; the rest are its ancestors, nearest first.
  const auto* list = static_cast<const Keyref*>(refs->data);
  const int64_t first = hfs_keynum_of(list[0].key, static_cast<int32_t>(keyref_keynum_byte(list[0].subkey)));
  // The root has no catalog item to mark, so the state goes to its top entries one by one.
  if (first == kKeynumRoot) {
    if (ctx->kn_catalog >= 0) cat_select_keyref(ctx, kKeynumCatalog, state);
    if (ctx->kn_orphans >= 0) cat_select_keyref(ctx, kKeynumOrphans, state);
    if (nodeAccess(ctx) == 0)
      for (int64_t top : hfs_other_top_folders(ctx)) cat_select_keyref(ctx, top, state);
    return 0;
  }
  if (first == kKeynumCatalog || first == kKeynumOrphans) return cat_select_keyref(ctx, first, state);
  // The item and its ancestors up to this file system's root; whatever the list holds
  // beyond that root (the scan, all scans) is not this catalog's.
  std::vector<int64_t> path;
  // Takes at most kCatRecursionLimit + 3 entries, which bounds the path however long the list is.
  for (int32_t i = 0; i < refs->count && i <= kCatRecursionLimit + 2; ++i) {
    const int64_t k = hfs_keynum_of(list[i].key, static_cast<int32_t>(keyref_keynum_byte(list[i].subkey)));
    // Stops at the root or anything above it; the root is then added once below. The list 120, 45,
    // -5, -4, scan becomes the path 120, 45, -5, -4.
    if (k < 0 && k != kKeynumCatalog && k != kKeynumOrphans) break;
    path.push_back(k);
  }
  path.push_back(kKeynumRoot);
  // Downward first: the ancestors are brought up to date after the item's subtree carries the new
  // state, and not at all if that failed.
  const int st = select_downward_recurse(ctx, path[0], state);
  if (st != 0) return st;
  return select_upward_recurse_path(ctx, path.data(), static_cast<int>(path.size()));
}

int hfs_update_root_selection(HfsFsContext* ctx) {
  if (!ctx) return -1;
  int s = -1;
  // -1 means nothing folded yet and 2 means mixed. States 1 and 1 stay 1, 1 and 0 become 2, and 2
  // stays 2 whatever follows.
  const auto fold = [&s](int t) { s = s == -1 ? t : (s == t ? s : 2); };
  if (ctx->kn_catalog >= 0) fold(cat_get_selection(ctx, ctx->kn_catalog));
  if (ctx->kn_orphans >= 0) fold(cat_get_selection(ctx, ctx->kn_orphans));
  // The other volumes of a deep scan are top folders too: a mark below one of them is a
  // mark of the file system, which a recovery of the marked files must not pass over.
  if (ctx->scan_type == SCAN_TYPE_DEEP && nodeAccess(ctx) == 0)
    for (int64_t top : hfs_other_top_folders(ctx)) fold(cat_get_selection(ctx, top));
  const int state = s < 0 ? 0 : s;
  const int old = ctx->common.root_selection;
  if (state != old) {
    // The folder count moves when the root passes between unmarked and marked: 0 to 1 adds one, 1
    // to 2 changes nothing, 2 to 0 takes one away, though not below zero.
    if (old == 0) ctx->common.selected.folders += 1;
    else if (state == 0 && ctx->common.selected.folders > 0) ctx->common.selected.folders -= 1;
    ctx->common.root_selection = state;
  }
  return 0;
}

// ---- tl::FileSystemHfs ----

namespace tl {

FileSystemHfs::FileSystemHfs(FsContext* fs) : FileSystem(fs) {
  // Without a context or a scan the scan type keeps the value it was allocated with.
  if (fs && fs->scan) hfs()->scan_type = fs->scan->scan_type;
}

FileSystemHfs::~FileSystemHfs() { hfs_destroy(fs_); }

// Valid because the module registers sizeof(HfsFsContext) as its context size and that record
// begins with the common part.
HfsFsContext* FileSystemHfs::hfs() const { return reinterpret_cast<HfsFsContext*>(fs_); }

int FileSystemHfs::opened(int registered) {
  // A nonzero value means registration failed, and the context is then not set up.
  if (registered != 0) return -4;
  return hfs_context_setup(hfs());
}

bool FileSystemHfs::verify(Media*) { return hfs_verify(hfs()); }
bool FileSystemHfs::detect(Media*) { return hfs_apt_fs(hfs()); }
int FileSystemHfs::quick_scan(Media*) { return hfs_quick_scan(hfs()); }
int FileSystemHfs::deleted_scan() { return start_deleted_scan(fs_); }

int FileSystemHfs::postprocess() {
  HfsFsContext* ctx = hfs();
  // A deep scan without catalog nodes is an ordinary outcome, so it reports success.
  if (ctx->scan_type == SCAN_TYPE_DEEP && ctx->scan && ctx->scan->deep_catalog_nodes == 0) return 0;
  return hfs_postprocess(ctx);
}

int FileSystemHfs::volume_name(Media*, char* buffer, size_t size) {
  return hfs_name_from_volume(hfs(), buffer, size);
}

int32_t FileSystemHfs::root_child_count() { return hfs_root_child_count(hfs()); }
int64_t FileSystemHfs::node_count() { return hfs()->n_keys_total; }

int FileSystemHfs::node_info(Keyref ref, NodeInfo* info, int which) {
  return hfs_node_info(hfs(), hfs_keynum_of(ref.key, ref.subkey), info, which);
}

int FileSystemHfs::children(Keyref parent, DynArray* out) {
  if (!out) return -1;
  HfsFsContext* ctx = hfs();
  const int64_t keynum = hfs_keynum_of(parent.key, parent.subkey);
  // A folder's items go straight into the array; the root's few pseudo folders take the list.
  if (ctx && keynum != kKeynumRoot) {
    nodeAccess(ctx);
    return cat_children_into(ctx, keynum, out);
  }
  std::vector<NodeInfo> list;
  const int st = hfs_children(ctx, keynum, &list);
  // On failure the caller's array has not been touched.
  if (st != 0) return st;
  // Set for an empty list as well, so the array has its element size in either case.
  out->elem_size = sizeof(NodeInfo);
  // One append for the whole folder (cut at the array's maximum as single pushes would be):
  // pushing one by one grew the array a quarter at a time, copying it over and over.
  if (!list.empty()) dynarray_append(out, list.data(), static_cast<int32_t>(std::min<size_t>(list.size(), INT32_MAX)));
  return 0;
}

DynArray* FileSystemHfs::extents(Keyref ref, int fork) {
  return hfs_node_extents(hfs(), hfs_keynum_of(ref.key, ref.subkey), fork);
}

int FileSystemHfs::set_selection(DynArray* refs, int32_t selection) {
  return hfs_set_selection(hfs(), refs, selection);
}

int FileSystemHfs::refresh_root_selection() { return hfs_update_root_selection(hfs()); }

int FileSystemHfs::recover_selected(const RecoverSettings* settings) {
  return cat_recover_selected(hfs(), settings);
}

int FileSystemHfs::recover_node(Keyref ref, const RecoverSettings* settings, char* path,
                                size_t size) {
  return cat_recover_node(hfs(), hfs_keynum_of(ref.key, ref.subkey), settings, path, size);
}

DynArray* FileSystemHfs::ext_attrs(Keyref ref) {
  return hfs_node_xattrs(hfs(), hfs_keynum_of(ref.key, ref.subkey));
}

int FileSystemHfs::compression_info(Keyref ref, void* record) {
  return hfs_compression_info(hfs(), hfs_keynum_of(ref.key, ref.subkey), record);
}

std::vector<AblLayoutRecord> FileSystemHfs::abl_tables() { return abl_layout_list(hfs()); }
// Just records the choice; nothing is laid out again here. The two layout setters below work the
// same way.
void FileSystemHfs::choose_abl(int32_t choice) { hfs()->current_abl_set = choice; }
int32_t FileSystemHfs::current_abl() { return hfs()->current_abl_set; }

int FileSystemHfs::set_layout_value(int32_t value) {
  hfs()->user_abl_block_size = value;
  return 0;
}

int FileSystemHfs::set_layout_offset(int64_t offset) {
  hfs()->user_abl_offset = offset;
  return 0;
}

void FileSystemHfs::flush() { hfs_close_work_files(hfs()); }
int FileSystemHfs::archive(Archive* archive) { return hfs_archive(hfs(), archive); }
int FileSystemHfs::unarchive(Archive* archive) { return hfs_unarchive(hfs(), archive); }
void FileSystemHfs::settings_reloaded() {
  // The settings live in the module record, so a reload through one file system holds for others
  // that use the same module.
  hfs_load_settings(dynamic_cast<Context_hfs*>(fs_->module));
}

}  // namespace tl
