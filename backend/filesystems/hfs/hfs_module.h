#pragma once
// The HFS file module: the one process-wide module record of the HFS and HFS+ scanner, its
// settings and display counters, and the module on the bridge (tl::FileModuleHfs) that
// registers file-system type 3, whose contexts (HfsFsContext) get a tl::FileSystemHfs, and
// takes part in deep scans (hfs_deep_scan.h).
//
// Settings, on the node "<Scanning>/HFS" (the category name translated): "enabled" (1),
// "hfs_qs_blocks" (10000: 512-byte blocks searched for volume headers by the quick scan)
// and "max_journal_size" (0x20000000: the largest HFS+ journal copied; 0 disables it).
#include <cstdint>

#include "backend/file_modules/fs_bridge.h"

constexpr uint32_t kHfsModuleId = 0x68667320;  // 'hfs '
constexpr int kHfsCounterCount = 17;
constexpr int64_t kHfsDefaultQsBlocks = 10000;
constexpr int64_t kHfsDefaultMaxJournal = 0x20000000;

// Names of the display counters, group "HFS", in registration order.
extern const char* const kHfsCounterNames[kHfsCounterCount];

// The module record: the bridge's record of the module with the settings and counters the
// scanner reads through its context's module.
struct Context_hfs : FileModuleObject {
  int32_t hfs_qs_blocks = 0;
  int64_t max_journal_size = 0;
  int32_t date_correction = 0;  // seconds subtracted from HFS (not HFS+) dates; always 0
  uint32_t* counters[kHfsCounterCount] = {};  // null: not registered, increments skipped
  int32_t debug_level = 0;
};

namespace tl {

// The HFS module on the bridge: every hook runs on the record (Context_hfs).
class FileModuleHfs : public FileModule {
public:
  uint32_t fm_id() override { return kHfsModuleId; }
  int32_t fs_type() override;
  size_t context_size() override;
  void load_settings() override;
  FileSystem* create_filesystem(FsContext* fs) override;

  void scan_begin() override;
  void prepare() override;
  void reset() override;
  // The matcher reads the block's position from the record (module->start, which the deep
  // scan sets to it).
  uint8_t match_block(const uint8_t* data, int length, int64_t position) override;
  fil_block_gate_fn block_gate() override;
  int end_matching() override;
  int parse(Media* media, span* current) override;
  int end_parsing(int aborted) override;
  int scan_finished() override;
};

}  // namespace tl

// Registers the module (once) and file-system type 3; throws std::runtime_error("hfs_init")
// when the type cannot be registered.
void hfs_init();
// Reads the three settings into the module and registers the display counters.
void hfs_load_settings(Context_hfs* module);
void hfs_clear_counters(Context_hfs* module);
// The module record, or null before hfs_init.
Context_hfs* hfs_module();
