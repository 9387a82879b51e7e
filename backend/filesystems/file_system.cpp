#include "backend/filesystems/file_system.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/file_modules/fs_modules.h"
#include "backend/file_modules/module_settings.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "common/dynarray.h"
#include "common/log_file.h"
#include "common/status.h"

namespace tl {

// ---- Catalog-backed node operations ----

int32_t FileSystemCatDB::root_child_count() {
  int count = 0;
  if (db()->get_num_children(root_keynum(), &count) != 0) return 0;
  return count;
}

int FileSystemCatDB::children(Keyref parent, DynArray* out) {
  return db()->get_children(keyref_keynum(parent.key, parent.subkey), out);
}

int FileSystemCatDB::node_info(Keyref ref, NodeInfo* info, int which) {
  return db()->node_info(keyref_keynum(ref.key, ref.subkey), info, which);
}

int64_t FileSystemCatDB::node_count() { return db()->count_nodes(); }

int FileSystemCatDB::set_selection(DynArray* refs, int32_t selection) {
  return db()->set_selection(refs, selection);
}

int FileSystemCatDB::recover_selected(const RecoverSettings* settings) {
  if (!settings) return status::kFailed;
  CatalogRecovery recovery(*db());
  return recovery.recover_selected(*settings);
}

int FileSystemCatDB::recover_node(Keyref ref, const RecoverSettings* settings, char* path,
                                  size_t size) {
  if (!settings) return status::kFailed;
  CatalogRecovery recovery(*db());
  return recovery.recover_node(keyref_keynum(ref.key, ref.subkey), *settings, path,
                               static_cast<int>(size));
}

DynArray* FileSystemCatDB::extents(Keyref ref, int fork) {
  if (fork != FS_FORK_DATA) return nullptr;
  NodeInfo info;
  nodeinfo_clear(&info);
  if (!fs_->ops.node_info || fs_->ops.node_info(fs_, ref.key, ref.subkey & 0xFF, &info,
                                                FS_INFO_FULL) != 0)
    return nullptr;
  if (info.num_data_extents <= 0) return nullptr;
  DynArray* out = dynarray_new(0, 0);
  if (!out) return nullptr;
  out->elem_size = sizeof(MediaExtent);
  const int inline_count = std::min(info.num_data_extents, kNodeInlineExtents);
  dynarray_append(out, info.data_extents, inline_count);
  if (info.num_data_extents > kNodeInlineExtents) {
    std::vector<MediaExtent> more;
    if (db()->get_extents(keyref_keynum(ref.key, ref.subkey), FS_FORK_DATA, &more) == 0 &&
        !more.empty())
      dynarray_append(out, more.data(), static_cast<int32_t>(more.size()));
  }
  return out;
}

int FileSystemCatDB::read_data(Keyref ref, int64_t offset, uint32_t length, int fork,
                               const FsDataCallback& callback) {
  // The catalog's reader cannot be stopped early; once the callback refuses, the rest of
  // the pieces are dropped.
  bool stopped = false;
  return db()->read_data(keyref_keynum(ref.key, ref.subkey), offset, static_cast<int>(length),
                         fork, [&](const uint8_t* bytes, unsigned count) {
                           if (!stopped && callback && !callback(bytes, count)) stopped = true;
                         });
}

int64_t FileSystemCatDB::scanStartSeconds() const {
  if (!fs_ || !fs_->scan) return 0;
  return static_cast<int64_t>(fs_->scan->start_time.seconds);
}

// ---- Modules ----

void FileModule::loadEnabledSetting(const char* moduleName) {
  char path[128];
  std::snprintf(path, sizeof path, "%s/%s", "Scanning", moduleName);
  fm_node* node = fm_node_get(path, 32);
  if (!node) return;
  const int64_t value = fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT);
  setEnabled(value == 1 ? 1 : 0);
}

}  // namespace tl

// ---- Bridge ----

namespace {

tl::FileModule* ownedModule(FilModule* record) {
  auto* object = dynamic_cast<FileModuleObject*>(record);
  return object ? object->owned : nullptr;
}

tl::FileSystem* fsOf(FsContext* fs) { return fs ? static_cast<tl::FileSystem*>(fs->fs_object) : nullptr; }

Keyref local(int32_t key, int32_t keynum) { return Keyref{key, keynum & 0xFF}; }

// FilModule hooks.

int hookMatch(FilModule* record, const uint8_t* data, int length) {
  tl::FileModule* module = ownedModule(record);
  return module ? module->match_block(data, length) : 0;
}

int hookParse(FilModule* record) {
  tl::FileModule* module = ownedModule(record);
  if (!module || !record->scan) return -15;
  span* current = nullptr;
  const fil_framework_ops* framework = fil_module_framework();
  if (framework && framework->current_span && record->scan->cbr_fs)
    current = framework->current_span(record->scan->cbr_fs);
  return module->parse(scx_get_media(record->scan), current);
}

int hookScanBegin(FilModule* record) {
  if (tl::FileModule* module = ownedModule(record)) module->scan_begin();
  return 0;
}

int hookPrepare(FilModule* record) {
  if (tl::FileModule* module = ownedModule(record)) module->prepare();
  return 0;
}

// FsContext slots.
void opDestroy(FsContext* fs) {
  delete fsOf(fs);
  fs->fs_object = nullptr;
}
int opPostprocess(FsContext* fs) { return fsOf(fs)->postprocess(); }
bool opProbe(FsContext* fs) { return fsOf(fs)->verify(fs->media); }
bool opDetect(FsContext* fs) { return fsOf(fs)->detect(fs->media); }
int opQuickScan(FsContext* fs) { return fsOf(fs)->quick_scan(fs->media); }
int opRecoverSelected(FsContext* fs, const RecoverSettings* settings) {
  return fsOf(fs)->recover_selected(settings);
}
int opRecoverNode(FsContext* fs, int32_t key, int32_t keynum, const RecoverSettings* settings,
                  char* path, size_t size) {
  return fsOf(fs)->recover_node(local(key, keynum), settings, path, size);
}
int opSetSelection(FsContext* fs, DynArray* refs, int32_t value) {
  return fsOf(fs)->set_selection(refs, value);
}
int32_t opRootChildCount(FsContext* fs) { return fsOf(fs)->root_child_count(); }
int64_t opNodeCount(FsContext* fs) { return fsOf(fs)->node_count(); }
int opNodeInfo(FsContext* fs, int32_t key, int32_t keynum, NodeInfo* info, int detail) {
  return fsOf(fs)->node_info(local(key, keynum), info, detail);
}
int opChildren(FsContext* fs, int32_t key, int32_t keynum, DynArray* out) {
  return fsOf(fs)->children(local(key, keynum), out);
}
DynArray* opExtents(FsContext* fs, int32_t key, int32_t keynum, int fork) {
  return fsOf(fs)->extents(local(key, keynum), fork);
}
int opReadData(FsContext* fs, int32_t key, int32_t keynum, int64_t offset, uint32_t length,
               int fork, fs_read_callback callback, void* context) {
  tl::FsDataCallback forward = [callback, context](const uint8_t* bytes, uint32_t count) {
    return callback ? callback(bytes, count, context) : true;
  };
  return fsOf(fs)->read_data(local(key, keynum), offset, length, fork, forward);
}
int opVolumeName(FsContext* fs, char* buffer, size_t size) {
  return fsOf(fs)->volume_name(fs->media, buffer, size);
}

void copyName(char* destination, const char* text) {
  std::snprintf(destination, kFsNameSize, "%s", text ? text : "");
}

}  // namespace

FileModuleObject::~FileModuleObject() { delete owned; }

bool fs_module_register(tl::FileModule* module) {
  if (!module) return false;
  const uint32_t code = module->fm_id();
  FileModuleObject* record = dynamic_cast<FileModuleObject*>(fil_module_find(code));
  if (!record) {
    if (fil_module_find(code)) {
      // The code belongs to a module of another kind: never take its record over.
      delete module;
      return false;
    }
    record = new FileModuleObject();
    fil_module_register(record, code);
  }
  record->is_fs = 1;
  record->fs_context_init = fs_module_context_init;
  record->match = hookMatch;
  record->parse = hookParse;
  record->scan_begin = hookScanBegin;
  record->prepare = hookPrepare;
  if (record->owned != module) delete record->owned;
  record->owned = module;
  module->setFilModule(record);
  if (fs_register_type(record, module->fs_type(), sizeof(FsContext)) != 0) return false;
  module->load_settings();
  return true;
}

int fs_module_context_init(FilModule* record, FsContext* fs) {
  tl::FileModule* module = ownedModule(record);
  if (!module || !fs) return -15;
  fs->ops.destroy = opDestroy;
  fs->ops.postprocess = opPostprocess;
  fs->ops.probe = opProbe;
  fs->ops.detect = opDetect;
  fs->ops.quick_scan = opQuickScan;
  fs->ops.recover_selected = opRecoverSelected;
  fs->ops.recover_node = opRecoverNode;
  fs->ops.set_selection = opSetSelection;
  fs->ops.root_child_count = opRootChildCount;
  fs->ops.node_count = opNodeCount;
  fs->ops.node_info = opNodeInfo;
  fs->ops.children = opChildren;
  fs->ops.extents = opExtents;
  fs->ops.read_data = opReadData;
  fs->ops.volume_name = opVolumeName;
  tl::FileSystem* filesystem = module->create_filesystem(fs);
  if (!filesystem) {
    fs->ops.destroy = nullptr;
    return -15;
  }
  fs->fs_object = filesystem;
  fs->root_id = filesystem->root_keynum();
  copyName(fs->short_name, filesystem->name());
  copyName(fs->long_name, filesystem->name());
  fs_register_live(fs);
  return 0;
}

tl::FileSystem* fs_module_filesystem(FsContext* fs) {
  if (!fs || !fs->module || !dynamic_cast<FileModuleObject*>(fs->module)) return nullptr;
  return fsOf(fs);
}
