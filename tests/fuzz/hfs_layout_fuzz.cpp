// Feeds arbitrary bytes to the HFS layout inference as a medium: every 512-byte block goes to
// the block matcher (volume headers, master directory blocks, B-tree nodes), then the
// headers found are confirmed, sorted and paired into layout clues. The same bytes (their
// first 1 KiB) are then walked as an allocation bitmap and, cut in two, correlated as the
// catalog's and the deep scan's start lists.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/abl_correlation.h"
#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/alloc_bitmap.h"
#include "backend/filesystems/hfs/hfs_block_matcher.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_vh_pairing.h"
#include "backend/scan_store/scan_context.h"
#include "common/file_layer.h"
#include "common/storage.h"
#include "tests/fuzz/scratch_base.h"

namespace {

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

constexpr size_t kBitmapBytes = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512 || size > (1u << 20)) return 0;
  // Never destroyed: the exit handler that removes the folder runs after static
  // destructors registered later, so it must not read a destroyed string.
  static const std::string& root = *[] {
    auto* r = new std::string(fuzz_scratch::base() + "/hfs_layout_fuzz." +
                              std::to_string(::getpid()));
    std::filesystem::create_directories(*r);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    return r;
  }();

  storage* s = storage_new(nullptr, root.c_str());
  auto* ctx = static_cast<HfsFsContext*>(std::calloc(1, sizeof(HfsFsContext)));
  ctx->common.storage = s;
  hfs_context_setup(ctx);
  ctx->scan_type = SCAN_TYPE_DEEP;
  static Context_hfs module;
  module.enabled = 1;
  module.fs_context = &ctx->common;
  if (hfs_open_match_files(ctx) == 0) {
    for (size_t at = 0; at + 512 <= size; at += 512) {
      module.start = static_cast<int64_t>(at);
      hfs_match_block(&module, data + at, static_cast<int>(size - at));
    }
    hfs_end_matching(&module);
  }

  // The bitmap walk goes unit by unit (up to eight per bit), twice: its first 512 bytes (up
  // to 32 Ki units, twice the largest end the input sets) show every path it has, while a
  // longer one spends most of the run counting free units.
  writeFile(root + "/alloc", data, size < kBitmapBytes ? size : kBitmapBytes);
  if (FileRecord* f = file_open((root + "/alloc").c_str(), "rb", FILE_KIND_STREAM)) {
    AllocIterator it;
    if (alloc_iter_init(&it, f, 512 << (data[0] % 4), 512, data[1], data[2] * 64) == 0) {
      int64_t a = 0, b = 0;
      alloc_iter_count_free(&it, INT64_MAX, data[3] * 100, &a, &b);
      while (alloc_iter_next(&it) >= 0) {
      }
    }
    file_free(&f);
  }

  const size_t cut = (size / 2) / kAblCorrRecordSize * kAblCorrRecordSize;
  writeFile(root + "/dc1", data, cut);
  writeFile(root + "/df1", data + cut, size - cut);
  std::vector<AblCorrResult> results;
  abl_correlate(ctx, "dc1", "df1", &results, 0);
  abl_correlate(ctx, "dc1", "df1", &results, 1);

  hfs_destroy(&ctx->common);
  std::free(ctx);
  storage_free(&s);
  module.fs_context = nullptr;
  return 0;
}
