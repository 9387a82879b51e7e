// Feeds arbitrary bytes to the HFS catalog store as the files of an imported scan folder:
// the input is cut into "keys", "extra", "names" and "misc_cache" and, separately, read as
// a stored allocation-block table. The store then sorts and numbers the keys, builds its
// caches and reads every node and its children, as browsing would.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/scan_store/node.h"
#include "common/storage.h"
#include "tests/fuzz/scratch_base.h"

namespace {

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AblTable table;
  abl_table_unpack(data, size, &table);
  if (size < 4) return 0;

  // Never destroyed: the exit handler that removes the folder runs after static
  // destructors registered later, so it must not read a destroyed string.
  static const std::string& root = *[] {
    auto* r = new std::string(fuzz_scratch::base() + "/hfs_catalog_fuzz." +
                              std::to_string(::getpid()));
    std::filesystem::create_directories(*r);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    return r;
  }();
  // Split points from the first bytes: at most 64 keys so one input stays quick.
  const size_t keys = std::min<size_t>(data[0] % 65, (size - 4) / kCatKeySize) * kCatKeySize;
  const uint8_t* p = data + 4;
  size_t left = size - 4;
  const size_t extras = std::min(left - keys, static_cast<size_t>(data[1]) * 8);
  const size_t misc = std::min(left - keys - extras, static_cast<size_t>(data[2]) * 4);
  writeFile(root + "/keys", p, keys);
  writeFile(root + "/extra", p + keys, extras);
  writeFile(root + "/misc_cache", p + keys + extras, misc);
  writeFile(root + "/names", p + keys + extras + misc, left - keys - extras - misc);
  writeFile(root + "/extents", nullptr, 0);
  std::filesystem::remove(root + "/children_cache");

  storage* s = storage_new(nullptr, root.c_str());
  auto* ctx = static_cast<HfsFsContext*>(std::calloc(1, sizeof(HfsFsContext)));
  ctx->common.storage = s;
  hfs_context_setup(ctx);
  ctx->user_abl_block_size = 512;
  ctx->current_abl_set = kHfsUserAbl;
  ctx->n_main_keys_total = ctx->n_keys_total = static_cast<int64_t>(keys / kCatKeySize);
  if (cat_sort_by_parent_and_name(ctx) == 0) {
    ctx->kn_catalog = 0;
    // The misc cache left by the input is read when browsing starts, then replaced.
    cat_require_mode(ctx, kCatModeNodes);
    cat_end_access(ctx);
    std::filesystem::remove(root + "/misc_cache");
    cat_create_cache(ctx);
    std::vector<NodeInfo> infos;
    for (int64_t kn = -6; kn < ctx->n_main_keys_total; ++kn) {
      NodeInfo info;
      cat_node_info(ctx, kn, &info, FS_INFO_FULL);
      infos.clear();
      cat_children_info(ctx, kn, &infos);
    }
  }
  hfs_destroy(&ctx->common);
  std::free(ctx);
  storage_free(&s);
  return 0;
}
