// The APFS scanner over a container read from the fuzz input (the start of a medium of
// 1014 blocks of 4 KiB, the rest zeros), on a drive that fails the sectors the input's head
// names: probe, volume name, quick scan through the scan store (the container superblock
// taken from the checkpoint area when block 0 is lost or damaged), then the found tree listed,
// its files read back and the whole volume recovered into a scratch folder.
#include "backend/filesystems/file_system.h"
#include "tests/fuzz/fs_scan_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMediumBytes = size_t{1014} * 4096;
  return fs_fuzz::scanOnce(data, size, FS_TYPE_APFS, apfs_init, kMediumBytes);
}
