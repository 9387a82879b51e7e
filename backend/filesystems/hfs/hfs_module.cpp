// The HFS file module: registration, settings and display counters.
#include "backend/filesystems/hfs/hfs_module.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "backend/file_modules/module_settings.h"
#include "backend/filesystems/hfs/abl_inference.h"
#include "backend/filesystems/hfs/hfs_block_matcher.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_deep_scan.h"
#include "backend/filesystems/hfs/hfs_node_ops.h"
#include "backend/filesystems/hfs/hfs_vh_pairing.h"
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

namespace tl {

int32_t FileModuleHfs::fs_type() { return FS_TYPE_HFS; }
size_t FileModuleHfs::context_size() { return sizeof(HfsFsContext); }
void FileModuleHfs::load_settings() { hfs_load_settings(dynamic_cast<Context_hfs*>(filModule())); }

FileSystem* FileModuleHfs::create_filesystem(FsContext* fs) {
  return new (std::nothrow) FileSystemHfs(fs);
}

void FileModuleHfs::scan_begin() { hfs_scan_begin(filModule()); }
void FileModuleHfs::prepare() { hfs_prepare(filModule()); }
void FileModuleHfs::reset() { hfs_reset(filModule()); }

uint8_t FileModuleHfs::match_block(const uint8_t* data, int length, int64_t) {
  return hfs_match_block(filModule(), data, length) != 0 ? 1 : 0;
}

int FileModuleHfs::end_matching() { return hfs_end_matching(filModule()); }
int FileModuleHfs::parse(Media* media, span* current) {
  return hfs_parse_span(filModule(), media, current);
}
int FileModuleHfs::end_parsing(int aborted) { return hfs_end_parsing(filModule(), aborted); }
int FileModuleHfs::scan_finished() { return hfs_scan_finished(filModule()); }

}  // namespace tl

void hfs_init() {
  // The record first, so that the bridge takes it (with its settings and counters) for the
  // module rather than making a plain one.
  Context_hfs* module = fil_module_find_or_new<Context_hfs>(kHfsModuleId);
  if (!module) throw std::runtime_error("hfs_init");
  module->date_correction = 0;
  if (!fs_module_register(new tl::FileModuleHfs())) throw std::runtime_error("hfs_init");
}
