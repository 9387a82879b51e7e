// The NTFS scanner over an image read from the fuzz input (the start of a 2 MiB medium, the
// rest zeros): probe, volume name, quick scan through the scan store with the tree rebuilder
// behind it, then the found tree listed and its files read back.
#include "tests/fuzz/fs_scan_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMediumBytes = 2 << 20;
  return fs_fuzz::scanOnce(data, size, FS_TYPE_NTFS, ntfs_init, kMediumBytes);
}
