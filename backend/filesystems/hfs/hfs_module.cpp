// The HFS file module: registration, settings and display counters.
#include "backend/filesystems/hfs/hfs_module.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "backend/file_modules/fs_modules.h"
#include "backend/file_modules/module_settings.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_deep_scan.h"
#include "common/localized_string.h"
#include "common/progress.h"

const char* const kHfsCounterNames[kHfsCounterCount] = {
    "hfs+ vol hdrs", "hfs vol hdrs", "hfs hdr nodes", "hfs leafs",   "hfs+ leafs",   "hfs+ pairs",
    "hfs pairs",     "hfs+ folders", "hfs folders",   "hfs+ files",  "hfs files",    "hfs+ extents",
    "hfs extents",   "hfs+ links",   "hfs+ indirect", "hfs+ dlinks", "hfs+ attributes"};

Context_hfs* hfs_module() { return dynamic_cast<Context_hfs*>(fil_module_find(kHfsModuleId)); }

void hfs_clear_counters(Context_hfs* module) {
  if (!module) return;
  for (auto& c : module->counters) c = nullptr;
  module->debug_level = 0;
}

void hfs_load_settings(Context_hfs* module) {
  if (!module) return;
  char path[64];
  std::snprintf(path, sizeof path, "%s/%s", NVLocalizedString("Scanning").c_str(), "HFS");
  if (fm_node* node = fm_node_get(path, FM_KIND_FS)) {
    module->enabled = static_cast<int32_t>(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
    module->hfs_qs_blocks =
        static_cast<int32_t>(fm_prop_get_int(node, FM_DESC_HFS_QS_BLOCKS, kHfsDefaultQsBlocks, 0));
    module->max_journal_size = fm_prop_get_int(node, FM_DESC_MAX_JOURNAL_SIZE, kHfsDefaultMaxJournal, FM_GET_MARK);
  }
  for (int i = 0; i < kHfsCounterCount; ++i)
    find_add_display_var(kHfsCounterNames[i], 6, "HFS", "%lu", &module->counters[i]);
}

void hfs_init() {
  Context_hfs* module = fil_module_find_or_new<Context_hfs>(kHfsModuleId);
  if (!module) throw std::runtime_error("hfs_init");
  module->is_fs = 1;
  hfs_install_deep_scan_hooks(module);
  module->fs_context_init = hfs_context_init;
  module->reload_settings = [](FilModule* m) {
    hfs_load_settings(dynamic_cast<Context_hfs*>(m));
    return 0;
  };
  if (fs_register_type(module, FS_TYPE_HFS, sizeof(HfsFsContext)) != 0) throw std::runtime_error("hfs_init");
  module->date_correction = 0;
  hfs_load_settings(module);
}
