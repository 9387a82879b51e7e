#pragma once
// The HFS file module: the one process-wide module record of the HFS and HFS+ scanner, its
// settings and display counters, and the registration of file-system type 3 whose contexts
// (HfsFsContext) it fills.
//
// Settings, on the node "<Scanning>/HFS" (the category name translated): "enabled" (1),
// "hfs_qs_blocks" (10000: 512-byte blocks searched for volume headers by the quick scan)
// and "max_journal_size" (0x20000000: the largest HFS+ journal copied; 0 disables it).
#include <cstdint>

#include "backend/file_modules/file_module.h"

constexpr uint32_t kHfsModuleId = 0x68667320;  // 'hfs '
constexpr int kHfsCounterCount = 17;
constexpr int64_t kHfsDefaultQsBlocks = 10000;
constexpr int64_t kHfsDefaultMaxJournal = 0x20000000;

// Names of the display counters, group "HFS", in registration order.
extern const char* const kHfsCounterNames[kHfsCounterCount];

struct Context_hfs : FilModule {
  int32_t hfs_qs_blocks = 0;
  int64_t max_journal_size = 0;
  int32_t date_correction = 0;  // seconds subtracted from HFS (not HFS+) dates; always 0
  uint32_t* counters[kHfsCounterCount] = {};  // null: not registered, increments skipped
  int32_t debug_level = 0;
};

// Registers the module (once) and file-system type 3; throws std::runtime_error("hfs_init")
// when the type cannot be registered.
void hfs_init();
// Reads the three settings into the module and registers the display counters.
void hfs_load_settings(Context_hfs* module);
void hfs_clear_counters(Context_hfs* module);
// The module record, or null before hfs_init.
Context_hfs* hfs_module();
