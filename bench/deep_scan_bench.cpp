// Deep-scan throughput: every sector of an image offered to the built-in modules and every generic
// definition, the starts parsed and the carved-file catalog built, then every carved file recovered into a
// folder (for scoring against the image's answer key). Prints wall times, MB/s and the
// process's peak memory, beside a plain read of the same file from the page cache.
//
// Usage: deep_scan_bench IMAGE OUTDIR. scripts/bench.sh runs it on a generated carving
// image together with the peer tool; without arguments it only says so.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/deep_scan_driver.h"
#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/module_settings.h"
#include "backend/media/media.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "bench/bench_file.h"
#include "bench/every_type.h"
#include "common/fs_helpers.h"
#include "common/settings_store.h"
#include "common/storage.h"

namespace {

uint64_t touch(const uint8_t* data, int64_t length, int64_t) {
  uint64_t sum = 0;
  for (int64_t off = 0; off < length; off += 4096) sum += data[off];
  return sum;
}

long peak_kib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("deep_scan_bench: run by scripts/bench.sh with a carving image (IMAGE OUTDIR)\n");
    return 0;
  }
  // The workspace and the settings want whole paths: a relative output folder is taken from
  // the current one.
  const std::string image = std::filesystem::absolute(argv[1]).string();
  const std::filesystem::path out = std::filesystem::absolute(argv[2]);
  std::filesystem::create_directories(out / "work");
  std::filesystem::create_directories(out / "recovered");

  uint64_t sum = 0;
  const double r0 = bench::seconds();
  const int64_t plain = bench::readPlain(image, &sum, touch);
  const double plainSeconds = bench::seconds() - r0;

  set_workspace_folder_name("Workspace");
  prefs_set_folder(norvale::u8string((out / "work").string()));
  storage* workspace = storage_new(nullptr, (out / "work" / "Workspace").c_str());
  if (!workspace) {
    std::fprintf(stderr, "cannot make the workspace in %s\n", (out / "work").c_str());
    return 1;
  }
  // The built-in modules and every generic definition, as the scored run asks: all on.
  if (!gfm_modules_init()) {
    std::fprintf(stderr, "module initialisation failed\n");
    return 1;
  }
  bench::enableEveryType();

  Media* media = media_new_with_path(image.c_str());
  if (!media) {
    std::fprintf(stderr, "cannot open %s\n", image.c_str());
    return 1;
  }
  ScanContext* scan = scx_new(SCAN_TYPE_DEEP, media, workspace);
  if (!scan) {
    std::fprintf(stderr, "cannot start a deep scan of %s in %s\n", image.c_str(), (out / "work").c_str());
    return 1;
  }
  const double t0 = bench::seconds();
  const int rc = cbr_run_deep_scan(scan);
  const double scanSeconds = bench::seconds() - t0;
  scx_end(scan, rc);
  const int64_t size = media_get_size(media);
  const long scanPeak = peak_kib();

  RecoverSettings settings;
  settings.destination = norvale::u8string((out / "recovered").string());
  char last[1024] = {};
  FsContext* cbr = scan->cbr_fs;
  const double t1 = bench::seconds();
  const Keyref root = Keyref::fromValue(fs_root_keyref(cbr));
  const int recovered = cbr->ops.recover_node(cbr, root.key, root.subkey, &settings, last, sizeof last);
  const double recoverSeconds = bench::seconds() - t1;

  const double mb = double(size) / 1e6;
  std::printf("image %s: %.0f MB, status %d, %lld files carved\n", image.c_str(), mb, rc,
              static_cast<long long>(cbr_context(cbr)->n_spans));
  std::printf("plain read          %8.3f s %8.0f MB/s\n", plainSeconds,
              double(plain) / 1e6 / plainSeconds);
  std::printf("deep scan           %8.3f s %8.0f MB/s (%.0f%% of plain read), peak %ld KiB\n",
              scanSeconds, mb / scanSeconds, 100.0 * plainSeconds / scanSeconds, scanPeak);
  std::printf("scan and recovery   %8.3f s %8.0f MB/s (recovery status %d), peak %ld KiB\n",
              scanSeconds + recoverSeconds, mb / (scanSeconds + recoverSeconds), recovered,
              peak_kib());
  scx_close_all();
  media_free(&media);
  storage_free(&workspace);
  return rc == 0 ? 0 : 1;
}
