// What the HFS module adds to a deep scan: the same image scanned with the built-in file
// modules alone and with the HFS module beside them. The image (generated, 256 MiB) is
// random bytes with an HFS+ volume (the hfsplus fixture, when present) at 64 MiB, so both
// the module's quick turning away of ordinary blocks and its reading of whole B-tree nodes
// are measured.
//
// Usage: hfs_deep_scan_bench [OUTDIR] (a temporary folder by default).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/deep_scan_driver.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/module_sources.h"
#include "backend/file_modules/output_naming.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/media/media.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "bench/bench_file.h"
#include "common/error_list.h"
#include "common/fs_helpers.h"
#include "common/progress.h"
#include "common/settings_store.h"
#include "common/storage.h"

namespace {

namespace stdfs = std::filesystem;

void reset() {
  cbr_shutdown();
  fil_module_unregister_all();
  fs_unregister_all_types();
  fm_tree_clear();
  fm_sources_reset();
  prefs_discard();
  clear_errors();
  progress_reset();
}

// Seconds of one deep scan of the image; the HFS leaf count through leafs.
double scanOnce(const stdfs::path& image, const stdfs::path& work, bool withHfs, int* leafs) {
  reset();
  stdfs::remove_all(work);
  stdfs::create_directories(work / "Workspace");
  set_workspace_folder_name("Workspace");
  prefs_set_folder(norvale::u8string(work.string()));
  storage* workspace = storage_new(nullptr, (work / "Workspace").c_str());
  if (!fm_builtin_modules_init()) return -1;
  if (withHfs) hfs_init();
  Media* media = media_new_with_path(image.c_str());
  ScanContext* scan = media ? scx_new(SCAN_TYPE_DEEP, media, workspace) : nullptr;
  if (!scan) return -1;
  const double t0 = bench::seconds();
  const int rc = cbr_run_deep_scan(scan);
  const double s = bench::seconds() - t0;
  scx_end(scan, rc);
  *leafs = 0;
  if (FsContext* fs = scx_find_fs_of_type(scan, FS_TYPE_HFS))
    *leafs = reinterpret_cast<HfsFsContext*>(fs)->n_hfsp_leafs;
  scx_close_all();
  media_free(&media);
  storage_free(&workspace);
  reset();
  return rc == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path out = argc > 1 ? stdfs::path(argv[1])
                                   : stdfs::temp_directory_path() / ("hfs_deep_scan_bench." + std::to_string(getpid()));
  stdfs::create_directories(out);
  const stdfs::path image = out / "image.bin";
  {
    std::string bytes(size_t{256} << 20, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(&bytes[i], &v, 8);
    }
    const stdfs::path fixture = stdfs::path(TESSARIL_SOURCE_DIR) / "tests/data/images/hfsplus.img.gz";
    const stdfs::path volume = out / "hfsplus.img";
    if (stdfs::exists(fixture) &&
        std::system(("gzip -dc '" + fixture.string() + "' > '" + volume.string() + "'").c_str()) == 0) {
      std::ifstream in(volume, std::ios::binary);
      const std::string v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (v.size() < (size_t{128} << 20)) bytes.replace(size_t{64} << 20, v.size(), v);
    }
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const double mb = 256.0 * 1048576 / 1e6;
  int leafs = 0;
  const double plain = scanOnce(image, out / "work", false, &leafs);
  const double hfs = scanOnce(image, out / "work", true, &leafs);
  std::printf("deep scan, built-in modules      %8.3f s %8.0f MB/s\n", plain, mb / plain);
  std::printf("deep scan, with the HFS module   %8.3f s %8.0f MB/s (%d HFS+ leaf nodes)\n", hfs, mb / hfs, leafs);
  stdfs::remove_all(out);
  return plain > 0 && hfs > 0 ? 0 : 1;
}
