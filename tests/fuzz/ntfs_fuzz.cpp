// The NTFS scanner over an image read from the fuzz input (the start of a 2 MiB medium, the
// rest zeros), on a drive that fails the sectors the input's head names: probe, volume name,
// quick scan through the scan store with the tree rebuilder behind it, then the found tree
// listed, its files read back and the whole volume recovered into a scratch folder.
#include "tests/fuzz/fs_scan_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMediumBytes = 2 << 20;
  return fs_fuzz::scanOnce(data, size, FS_TYPE_NTFS, ntfs_init, kMediumBytes);
}
