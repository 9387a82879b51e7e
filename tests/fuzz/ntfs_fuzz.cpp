// The NTFS scanner over an image read from the fuzz input (the start of a 2 MiB medium, the
// rest zeros): probe, volume name, quick scan through the scan store with the tree rebuilder
// behind it, then the found tree listed and its files read back.
#include <algorithm>
#include <vector>

#include "tests/fuzz/fs_scan_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMediumBytes = 2 << 20;
  std::vector<uint8_t> medium(std::max(size, kMediumBytes), 0);
  if (size) std::copy(data, data + size, medium.begin());
  return fs_fuzz::scanOnce(medium.data(), medium.size(), FS_TYPE_NTFS, ntfs_init);
}
