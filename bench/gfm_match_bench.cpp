// The generic definitions' block test: every sector of a 256 MiB in-memory sample of mixed
// content (random bytes, text, zeros, and file starts of the built-in definitions) offered
// to the matcher with every definition enabled, five runs; MB/s min, median and max. The
// matcher must stay far above the medium's speed so that the definitions cost the deep scan
// little (target: at least 1 GB/s with all definitions on).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/module_settings.h"
#include "bench/bench_file.h"
#include "common/settings_store.h"

int main() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("gfm_match_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  prefs_set_folder(norvale::u8string(folder.string()));
  const double l0 = bench::seconds();
  if (!gfm_modules_init()) {
    std::fprintf(stderr, "module initialisation failed\n");
    return 1;
  }
  const double loadSeconds = bench::seconds() - l0;
  Context_gfm* module = gfm_module();
  gfm_enable_every_definition(module);

  constexpr size_t kSize = size_t(256) << 20;
  std::vector<uint8_t> data(kSize);
  std::mt19937_64 random(13);
  for (size_t at = 0; at < kSize; at += 512) {
    uint8_t* block = data.data() + at;
    const int kind = int(random() % 8);
    for (int i = 0; i < 512; ++i) {
      const uint64_t r = random();
      block[i] = kind == 0 ? 0 : kind < 3 ? uint8_t(' ' + r % 95) : uint8_t(r);
    }
    if (kind == 7) {  // a file start of some definition
      const gfm_definition& def = module->definitions[random() % uint64_t(module->definition_count)];
      for (int k = 0; k < def.start_length; ++k)
        if (def.start_offsets[k] < 512) block[def.start_offsets[k]] = def.start_bytes[k];
    }
  }
  std::vector<double> rates;
  size_t matches = 0;
  for (int run = 0; run < 5; ++run) {
    const double t0 = bench::seconds();
    for (size_t at = 0; at < kSize; at += 512)
      matches += fil_score_matches(gfm_match_definitions(module, data.data() + at, 512));
    rates.push_back(double(kSize) / 1e6 / (bench::seconds() - t0));
  }
  std::sort(rates.begin(), rates.end());
  std::printf("%d definitions loaded in %.1f ms\n", module->definition_count, loadSeconds * 1e3);
  std::printf("block test over %zu MiB: %.0f / %.0f / %.0f MB/s (min / median / max), %zu matches\n",
              kSize >> 20, rates.front(), rates[2], rates.back(), matches / 5);
  std::filesystem::remove_all(folder);
  return 0;
}
