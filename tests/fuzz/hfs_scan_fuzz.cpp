// The HFS scanner over an image read from the fuzz input: probe, detection, volume name,
// the header search and quick scan through the scan store, then the found tree listed and
// the volume recovered into a scratch folder, as the front end and recovery would.
#include <filesystem>
#include <string>

#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/scan_store/recovered_naming.h"
#include "tests/fuzz/fs_scan_fuzz.h"

namespace {

bool hfsInit() {
  hfs_init();
  return true;
}

// Recovery of the whole volume: every fork copied through its extents and overflow
// records into a folder that is removed afterwards.
void recoverAll(FsContext* fs) {
  const std::string out = std::string(storage_path(fs_fuzz::workspace())) + "/recovered";
  std::filesystem::remove_all(out);
  RecoverSettings settings;
  settings.destination = norvale::u8string(out);
  char written[1024];
  fs->ops.recover_node(fs, -5, 0xFF, &settings, written, sizeof written);
  std::filesystem::remove_all(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fs_fuzz::scanOnce(data, size, FS_TYPE_HFS, hfsInit, 0, recoverAll);
}
