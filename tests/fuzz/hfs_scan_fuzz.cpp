// The HFS scanner over an image read from the fuzz input, on a drive that fails the sectors
// the input's head names: probe, detection, volume name,
// the header search and quick scan through the scan store, then the found tree listed and
// the volume recovered into a scratch folder, as the front end and recovery would.
#include "backend/filesystems/hfs/hfs_module.h"
#include "tests/fuzz/fs_scan_fuzz.h"

namespace {

bool hfsInit() {
  hfs_init();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fs_fuzz::scanOnce(data, size, FS_TYPE_HFS, hfsInit);
}
