#pragma once
// A file-system type for scan-store tests that only has a folder, and a count of the
// "scans_changed" notifications: enough to watch which media a scan is given and when the
// scan list changes.
#include <cstdint>
#include <cstring>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/fs_modules.h"
#include "backend/scan_store/fs_context.h"
#include "common/notifications.h"

namespace scan_store_testing {

inline int stubFileSystemInit(FilModule*, FsContext* fs) {
  std::strcpy(fs->short_name, "STB");
  std::strcpy(fs->long_name, "Stub");
  return fs_register_live(fs);
}

// Registers the stub under the given type once per process.
inline void registerStubFileSystem(int32_t type) {
  static FilModule module;
  static bool done = false;
  if (done) return;
  done = true;
  module.fs_context_init = stubFileSystemInit;
  fs_register_type(&module, type, sizeof(FsContext));
}

inline int& scansChangedCount() {
  static int count = 0;
  return count;
}

inline void countScansChanged(const char*, void*, void*) { ++scansChangedCount(); }

// Starts counting "scans_changed" posts (once per process).
inline void watchScansChanged() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  notify_add_observer("scans_changed", countScansChanged, nullptr);
}

}  // namespace scan_store_testing
