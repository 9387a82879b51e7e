/*
 * Connects the scan store's plain records to scanner objects with virtual methods. Registration
 * hangs a tl::FileModule on a FileModuleObject and points the record's hooks at small functions
 * that look the module up on each call. Opening a context then asks that module for a
 * tl::FileSystem, keeps it in fs_object and copies one shared table of forwarders into ops. A
 * later operation therefore ends in a virtual call, which lands in a default below when the
 * scanner has no override. The module must be registered before its contexts are opened, and no
 * forwarder may run on a context once its destroy operation has cleared fs_object.
 */
#include "backend/file_modules/fs_bridge.h"

#include <cstdio>
#include <cstring>

#include "backend/file_modules/fs_modules.h"
#include "backend/file_modules/module_settings.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_context.h"
#include "common/status.h"

namespace tl {

// ---- Defaults: what the scan store does without the operation ----

bool FileSystem::verify(Media*) { return false; }
bool FileSystem::detect(Media*) { return false; }
int FileSystem::quick_scan(Media*) { return status::kFailed; }
int FileSystem::deleted_scan() { return status::kFailed; }
// Succeeds, unlike the scans above: having nothing to do after a scan is no error, and the same
// goes for set_selection, archive and unarchive below.
int FileSystem::postprocess() { return status::kOk; }

int FileSystem::volume_name(Media*, char* buffer, size_t size) {
  // Even on failure the caller gets an empty, terminated string rather than leftover bytes. A null
  // buffer or a zero size skips the fill, so both may be passed.
  if (buffer && size > 0) std::memset(buffer, 0, size);
  return status::kFailed;
}

int32_t FileSystem::root_child_count() { return 0; }
int64_t FileSystem::node_count() { return 0; }
int FileSystem::node_info(Keyref, NodeInfo*, int) { return status::kFailed; }
int FileSystem::children(Keyref, DynArray*) { return status::kFailed; }
DynArray* FileSystem::extents(Keyref, int) { return nullptr; }

// Bridges two callback styles. The extent reader takes a plain function and a void pointer, so the
// lambda captures nothing and the address of the caller's std::function travels as the context.
// Nothing is copied, so the callback object must outlive the read.
int FileSystem::read_data(Keyref ref, int64_t offset, uint32_t length, int fork,
                          const FsDataCallback& callback) {
  return fs_read_by_extents(
      fs_, ref.key, ref.subkey, offset, length, fork,
      [](const uint8_t* bytes, uint32_t count, void* context) {
        // The const_cast below only fits the void pointer parameter; the constness is restored
        // here and the object is never modified.
        const auto* forward = static_cast<const FsDataCallback*>(context);
        // An empty std::function would throw when called, so it is tested first and counts as "go
        // on": the read then runs to its end without delivering the bytes.
        return *forward ? (*forward)(bytes, count) : true;
      },
      const_cast<FsDataCallback*>(&callback));
}

int FileSystem::set_selection(DynArray*, int32_t) { return status::kOk; }
int FileSystem::refresh_root_selection() { return status::kFailed; }
int FileSystem::recover_selected(const RecoverSettings*) { return status::kFailed; }
// Fails without writing to path, so a caller must not read the path unless the result is success.
int FileSystem::recover_node(Keyref, const RecoverSettings*, char*, size_t) {
  return status::kFailed;
}
int FileSystem::recovery_hook(void*, void*, int64_t) { return status::kFailed; }
DynArray* FileSystem::ext_attrs(Keyref) { return nullptr; }
int FileSystem::compression_info(Keyref, void*) { return status::kFailed; }
// The count is left unwritten on failure; a caller has to look at the status first.
int FileSystem::list_pseudo_children(Keyref, void*, int32_t*) { return status::kFailed; }

int FileSystem::layout_params(void*) { return status::kFailed; }
std::vector<AblLayoutRecord> FileSystem::abl_tables() { return {}; }
void FileSystem::choose_abl(int32_t) {}
// With an empty table list there is no valid choice, and -1 cannot be mistaken for a position in a
// list, as 0 could.
int32_t FileSystem::current_abl() { return -1; }
int FileSystem::set_layout_value(int32_t) { return status::kFailed; }
int FileSystem::set_layout_offset(int64_t) { return status::kFailed; }

int FileSystem::archive(Archive*) { return status::kOk; }
int FileSystem::unarchive(Archive*) { return status::kOk; }

// ---- Modules ----

void FileModule::loadEnabledSetting(const char* moduleName) {
  char path[128];
  // snprintf cuts an overlong path instead of overrunning it: "Scanning/" takes 9 of the 127
  // usable characters, which leaves 118 for the module name.
  std::snprintf(path, sizeof path, "%s/%s", "Scanning", moduleName);
  fm_node* node = fm_node_get(path, 32);
  // Without a node the enabled state stays as it was; it is not reset to the default of 1.
  if (!node) return;
  const int64_t value = fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT);
  // Folds any value but 1 to 0, so a stored 2 disables the module. The comparison is made on the
  // 64-bit value: narrowing first would turn 257 into 1. setEnabled does nothing until
  // setFilModule has run, so settings must be loaded after that.
  setEnabled(value == 1 ? 1 : 0);
}

}  // namespace tl

// ---- Bridge ----

namespace {

// The checked lookup, for callers that cannot be sure of the record's kind: a null record, a
// record of another kind and a FileModuleObject with no module yet all give null.
tl::FileModule* ownedModule(FilModule* record) {
  auto* object = dynamic_cast<FileModuleObject*>(record);
  return object ? object->owned : nullptr;
}

// The hooks below are installed only by fs_module_register, which installs them on a
// FileModuleObject: they skip the dynamic_cast, which the deep scan would otherwise pay for
// every module on every sector.
tl::FileModule* hookedModule(FilModule* record) {
  return record ? static_cast<FileModuleObject*>(record)->owned : nullptr;
}

// The cast is unchecked and relies on fs_object holding exactly the tl::FileSystem pointer that
// fs_attach_filesystem stored. The forwarders call through the result without a null test, so they
// need a context with an attached file system.
tl::FileSystem* fsOf(FsContext* fs) { return static_cast<tl::FileSystem*>(fs->fs_object); }

// Keeps only the low byte of keynum, as tl::FileSystem expects of a local reference: 0x0302
// becomes 0x02, and -1 becomes 255. The key passes unchanged.
Keyref local(int32_t key, int32_t keynum) { return Keyref{key, keynum & 0xFF}; }

// FilModule hooks.

int hookMatch(FilModule* record, const uint8_t* data, int length, int64_t position) {
  tl::FileModule* module = hookedModule(record);
  return module ? module->match_block(data, length, position) : 0;
}

void hookMatchRun(FilModule* record, const uint8_t* data, int32_t length, int64_t position) {
  if (tl::FileModule* module = hookedModule(record)) module->match_run(data, length, position);
}

// Returns -15 when there is no module or no scan to take the medium from. The current span is
// optional: it stays null when the framework does not offer the lookup or the scan has no cbr_fs,
// so a module's parse has to cope with null.
int hookParse(FilModule* record) {
  tl::FileModule* module = hookedModule(record);
  if (!module || !record->scan) return -15;
  span* current = nullptr;
  const fil_framework_ops* framework = fil_module_framework();
  if (framework && framework->current_span && record->scan->cbr_fs)
    current = framework->current_span(record->scan->cbr_fs);
  return module->parse(scx_get_media(record->scan), current);
}

// scan_begin, prepare and reset return nothing, so their hooks report 0 whatever happens inside,
// even when the record has no module.
int hookScanBegin(FilModule* record) {
  if (tl::FileModule* module = hookedModule(record)) module->scan_begin();
  return 0;
}

int hookPrepare(FilModule* record) {
  if (tl::FileModule* module = hookedModule(record)) module->prepare();
  return 0;
}

int hookReset(FilModule* record) {
  if (tl::FileModule* module = hookedModule(record)) module->reset();
  return 0;
}

int hookEndMatching(FilModule* record) {
  tl::FileModule* module = hookedModule(record);
  return module ? module->end_matching() : 0;
}

int hookEndParsing(FilModule* record, int aborted) {
  tl::FileModule* module = hookedModule(record);
  return module ? module->end_parsing(aborted) : 0;
}

int hookScanFinished(FilModule* record) {
  tl::FileModule* module = hookedModule(record);
  return module ? module->scan_finished() : 0;
}

int hookReloadSettings(FilModule* record) {
  tl::FileModule* module = hookedModule(record);
  return module ? module->reload_settings() : status::kFailed;
}

// Context operations.

void opDestroy(FsContext* fs) {
  // Deletes through the virtual destructor, so the scanner's own class is cleaned up. Clearing the
  // pointer makes a second destroy harmless, since deleting null does nothing.
  delete fsOf(fs);
  fs->fs_object = nullptr;
}
int opPostprocess(FsContext* fs) { return fsOf(fs)->postprocess(); }
bool opProbe(FsContext* fs) { return fsOf(fs)->verify(fs->media); }
bool opDetect(FsContext* fs) { return fsOf(fs)->detect(fs->media); }
int opDeletedScan(FsContext* fs) { return fsOf(fs)->deleted_scan(); }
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
int opRefreshRootSelection(FsContext* fs) { return fsOf(fs)->refresh_root_selection(); }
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
  // Wraps the plain callback and its context in a std::function that is never empty; a null
  // callback is handled inside and lets the read continue. The wrapper is a local, so read_data
  // must not keep a reference to it after returning.
  tl::FsDataCallback forward = [callback, context](const uint8_t* bytes, uint32_t count) {
    return callback ? callback(bytes, count, context) : true;
  };
  return fsOf(fs)->read_data(local(key, keynum), offset, length, fork, forward);
}
int opLayoutParams(FsContext* fs, void* record) { return fsOf(fs)->layout_params(record); }
std::vector<AblLayoutRecord> opAblTables(FsContext* fs) { return fsOf(fs)->abl_tables(); }
void opChooseAbl(FsContext* fs, int32_t choice) { fsOf(fs)->choose_abl(choice); }
int32_t opCurrentAbl(FsContext* fs) { return fsOf(fs)->current_abl(); }
int opSetLayoutValue(FsContext* fs, int32_t value) { return fsOf(fs)->set_layout_value(value); }
int opSetLayoutOffset(FsContext* fs, int64_t offset) {
  return fsOf(fs)->set_layout_offset(offset);
}
int opVolumeName(FsContext* fs, char* buffer, size_t size) {
  return fsOf(fs)->volume_name(fs->media, buffer, size);
}
void opFlush(FsContext* fs) { fsOf(fs)->flush(); }
int opArchive(FsContext* fs, Archive* archive) { return fsOf(fs)->archive(archive); }
int opUnarchive(FsContext* fs, Archive* archive) { return fsOf(fs)->unarchive(archive); }
int opListPseudoChildren(FsContext* fs, int32_t key, int32_t keynum, void* results,
                         int32_t* count) {
  return fsOf(fs)->list_pseudo_children(local(key, keynum), results, count);
}
void opSettingsReloaded(FsContext* fs) { fsOf(fs)->settings_reloaded(); }
DynArray* opExtAttrs(FsContext* fs, int32_t key, int32_t keynum) {
  return fsOf(fs)->ext_attrs(local(key, keynum));
}
int opRecoveryHook(FsContext* fs, void* item, void* unused, int64_t value) {
  return fsOf(fs)->recovery_hook(item, unused, value);
}
int opCompressionInfo(FsContext* fs, int32_t key, int32_t keynum, void* record) {
  return fsOf(fs)->compression_info(local(key, keynum), record);
}

// One constant table serves all file systems, since fsOf finds the right object at call time. A
// set pointer here does not mean that the scanner supports the operation; only the result of the
// call tells. C++ wants designated initializers in the order of the struct's members, so a new
// operation must be added at its matching place.
constexpr fs_context_ops kForwarders = {
    .destroy = opDestroy,
    .postprocess = opPostprocess,
    .probe = opProbe,
    .detect = opDetect,
    .deleted_scan = opDeletedScan,
    .quick_scan = opQuickScan,
    .recover_selected = opRecoverSelected,
    .recover_node = opRecoverNode,
    .set_selection = opSetSelection,
    .refresh_root_selection = opRefreshRootSelection,
    .root_child_count = opRootChildCount,
    .node_count = opNodeCount,
    .node_info = opNodeInfo,
    .children = opChildren,
    .extents = opExtents,
    .read_data = opReadData,
    .layout_params = opLayoutParams,
    .abl_tables = opAblTables,
    .choose_abl = opChooseAbl,
    .current_abl = opCurrentAbl,
    .set_layout_value = opSetLayoutValue,
    .set_layout_offset = opSetLayoutOffset,
    .volume_name = opVolumeName,
    .flush = opFlush,
    .archive = opArchive,
    .unarchive = opUnarchive,
    .list_pseudo_children = opListPseudoChildren,
    .settings_reloaded = opSettingsReloaded,
    .ext_attrs = opExtAttrs,
    .recovery_hook = opRecoveryHook,
    .compression_info = opCompressionInfo,
};

// Cuts the text to kFsNameSize - 1 characters and always terminates it; a null text becomes an
// empty name. The destination must have room for kFsNameSize bytes.
void copyName(char* destination, const char* text) {
  std::snprintf(destination, kFsNameSize, "%s", text ? text : "");
}

}  // namespace

// The record owns its module, so nobody else may delete a module once it has been registered.
FileModuleObject::~FileModuleObject() { delete owned; }

void fs_attach_filesystem(FsContext* fs, tl::FileSystem* filesystem) {
  if (!fs || !filesystem) return;
  fs->fs_object = filesystem;
  // The table is copied by value, so changing one context's operations later does not affect the
  // others.
  fs->ops = kForwarders;
}

// Takes ownership of any non-null module, on failure too: the module is either deleted here or
// left with the record. A caller must therefore not delete it after a false result, nor use it
// without knowing which of the two happened.
bool fs_module_register(tl::FileModule* module) {
  if (!module) return false;
  const uint32_t code = module->fm_id();
  FileModuleObject* record = dynamic_cast<FileModuleObject*>(fil_module_find(code));
  // A null cast has two meanings, no record under this code or one of another kind, and the second
  // lookup tells them apart.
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
  // Exactly one of the two matching hooks is set, so a module is fed either blocks or whole reads,
  // never both. The choice is made here once, as are the filter and the gate below; a module that
  // changes its answers later has to be registered again.
  record->match = module->takes_runs() ? nullptr : hookMatch;
  record->match_run = module->takes_runs() ? hookMatchRun : nullptr;
  record->reset = hookReset;
  record->parse = hookParse;
  record->end_parsing = hookEndParsing;
  record->scan_begin = hookScanBegin;
  record->prepare = hookPrepare;
  record->end_matching = hookEndMatching;
  record->scan_finished = hookScanFinished;
  record->reload_settings = hookReloadSettings;
  record->start_filter = module->start_filter();
  record->block_gate = module->block_gate();
  // Registering the same module twice must not delete it. A different earlier module is destroyed
  // here, so file systems that it made must no longer refer to it.
  if (record->owned != module) delete record->owned;
  record->owned = module;
  module->setFilModule(record);
  // On refusal the record keeps the module, but its settings are not loaded.
  if (fs_register_type(record, module->fs_type(), module->context_size()) != 0) return false;
  // Comes after setFilModule because the enabled flag lives in the record; loaded earlier, it
  // would be dropped silently.
  module->load_settings();
  return true;
}

int fs_module_context_init(FilModule* record, FsContext* fs) {
  tl::FileModule* module = ownedModule(record);
  if (!module || !fs) return -15;
  tl::FileSystem* filesystem = module->create_filesystem(fs);
  if (!filesystem) return -15;
  // Attached before anything can refuse the context, so that its destroy operation can free the
  // file system even when opened returns an error.
  fs_attach_filesystem(fs, filesystem);
  fs->root_id = filesystem->root_keynum();
  copyName(fs->short_name, filesystem->name());
  copyName(fs->long_name, filesystem->name());
  // The argument is evaluated first, so the context is already named and linked live when opened
  // runs and judges the registration status.
  return filesystem->opened(fs_register_live(fs));
}

// Checks the module's kind before trusting fs_object, which could hold something else under
// another kind of module. A context without a module gives null even if a file system was attached
// to it directly.
tl::FileSystem* fs_module_filesystem(FsContext* fs) {
  if (!fs || !fs->module || !dynamic_cast<FileModuleObject*>(fs->module)) return nullptr;
  return fsOf(fs);
}
