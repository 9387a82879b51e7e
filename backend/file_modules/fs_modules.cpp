/*
 * Links file-system types to their modules and carries settings into open contexts. Registering a
 * type hands the scan store a table of functions, through which opening a context reaches the
 * module's own fs_context_init. Settings flow from the category nodes to the node of each file
 * system, then into the context and its module; this runs once at start and again on
 * "PrefsChanged".
 */
#include "backend/file_modules/fs_modules.h"

#include <optional>
#include <string>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/module_settings.h"
#include "backend/scan_store/fs_context.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/notifications.h"
#include "common/status.h"

namespace {

std::string localized(const char* text) { return NVLocalizedString(text).bytes(); }

int openContext(FilModule* module, FsContext* fs) {
  // Set before the init hook so that code run by it can already find the context through the
  // module. It stays set if the hook fails, until closeContext clears it.
  module->fs_context = fs;
  if (!module->fs_context_init) {
    log_error("%s: type %d has no context init", "fs_new", fs->fs_type);
    return status::kFailed;
  }
  return module->fs_context_init(module, fs);
}

void closeContext(FilModule* module, FsContext* fs) {
  // A module remembers only the context opened last. If A and then B were opened, closing A must
  // leave the pointer to B alone.
  if (module->fs_context == fs) module->fs_context = nullptr;
}

void applyPrefs(FsContext* fs) { fs_apply_category_prefs(fs); }

constexpr fs_module_ops kModuleOps{openContext, closeContext, applyPrefs};

// The category settings: the defaults must exist at the category level so that every
// file system's node can inherit them.
void readCategoryPrefs() {
  const std::string scanning = localized("Scanning");
  const std::string recovery = localized("Recovery");
  // The returned value is dropped; the read is made for its effect on the node.
  if (fm_node* node = fm_node_get(scanning.c_str(), FM_KIND_STRUCTURE))
    fm_prop_get_int(node, FM_DESC_MAX_DIR_ENTRIES, kFsDefaultMaxDirEntries,
                    FM_GET_INHERIT | FM_GET_MARK);
  if (fm_node* node = fm_node_get(recovery.c_str(), FM_KIND_STRUCTURE))
    fm_prop_get_int(node, FM_DESC_CHOWN, 1, FM_GET_INHERIT | FM_GET_MARK);
}

void applyToLiveContexts() {
  for (FsContext* fs : fs_live_contexts()) fs_apply_category_prefs(fs);
}

}  // namespace

int fs_register_type(FilModule* module, int32_t type, size_t context_size) {
  fs_set_module_ops(&kModuleOps);
  const int rc = fs_add_type(module, type, context_size);
  // The module takes on the type only once it is accepted, so a refusal leaves its former type in
  // place.
  if (rc == status::kOk) module->fs_type = type;
  return rc;
}

// Uses long_name as the last part of the path, so the context must be named first. A missing node
// leaves the old values standing, and a null context counts as success.
int fs_apply_category_prefs(FsContext* fs) {
  if (!fs) return status::kOk;
  const std::string scanning = localized("Scanning") + "/" + fs->long_name;
  const std::string recovery = localized("Recovery") + "/" + fs->long_name;
  // Every new context of a type not met yet creates its nodes: no definition of a module
  // lives below these categories, so nothing a module derived from the settings goes stale.
  std::optional<FmSettingsUncounted> uncounted(std::in_place);
  if (fm_node* node = fm_node_get(scanning.c_str(), FM_KIND_FS))
    fs->max_dir_entries =
        fm_prop_get_int(node, FM_DESC_MAX_DIR_ENTRIES, kFsDefaultMaxDirEntries, FM_GET_INHERIT);
  if (fm_node* node = fm_node_get(recovery.c_str(), FM_KIND_FS)) {
    const int64_t promote = fm_prop_get_int(node, FM_DESC_PERM_PROMOTE, 2, FM_GET_INHERIT);
    const int64_t chown = fm_prop_get_int(node, FM_DESC_CHOWN, 1, FM_GET_INHERIT);
    if (fs->module) {
      // These two belong to the module, not the context: contexts sharing a module share them, and
      // the one applied last wins.
      fs->module->perm_promote = static_cast<int32_t>(promote);
      fs->module->chown = static_cast<int32_t>(chown);
    }
  }
  // Ends the guard before the scanner is called, so that settings work done in settings_reloaded
  // runs outside it.
  uncounted.reset();
  if (fs->ops.settings_reloaded) fs->ops.settings_reloaded(fs);
  return status::kOk;
}

void fs_init_categories() {
  notify_add_observer("PrefsChanged", fs_apply_prefs, nullptr);
  // Categories come first, because the contexts inherit from them.
  readCategoryPrefs();
  applyToLiveContexts();
}

void fs_apply_prefs(const char*, void*, void*) {
  readCategoryPrefs();
  applyToLiveContexts();
}
