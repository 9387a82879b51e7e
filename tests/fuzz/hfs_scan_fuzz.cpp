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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs_fuzz::scanOnce(data, size, FS_TYPE_HFS, hfsInit);
  // Recovery of the whole volume: every fork copied through its extents and overflow
  // records into a folder that is removed afterwards.
  static const int fd = memfd_create("hfs_scan_fuzz", 0);
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0) abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Media* media = media_new_with_path(path.c_str());
  if (!media) return 0;
  media_init_characteristics(media);
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, fs_fuzz::workspace());
  if (scan) {
    if (FsContext* fs = fs_new_of_type(scan, FS_TYPE_HFS)) {
      if (fs->ops.quick_scan(fs) == 0) {
        const std::string out = std::string(storage_path(fs_fuzz::workspace())) + "/recovered";
        std::filesystem::remove_all(out);
        RecoverSettings settings;
        settings.destination = norvale::u8string(out);
        char written[1024];
        fs->ops.recover_node(fs, -5, 0xFF, &settings, written, sizeof written);
        std::filesystem::remove_all(out);
      }
      fs_free(&fs);
    }
    scx_delete(&scan);
  }
  media_free(&media);
  return 0;
}
