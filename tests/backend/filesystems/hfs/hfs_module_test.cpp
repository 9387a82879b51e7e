/*
 * Checks that the HFS module registers once and that a context made through it starts with the
 * expected values. The registry is process-wide, so the test clears it first, then initialises
 * twice and compares the module pointer and the list's size. It then builds a quick scan over a
 * zero-filled image and inspects the new context without running the scan.
 */
#include "backend/filesystems/hfs/hfs_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backend/file_modules/module_settings.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/media/media.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "common/settings_store.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace {

TEST(HfsModule, RegistersOnceAndMakesContexts) {
  prefs_reset();
  fm_tree_clear();
  fs_unregister_all_types();
  hfs_init();
  Context_hfs* module = hfs_module();
  ASSERT_NE(module, nullptr);
  const size_t modules = fil_module_list().size();
  hfs_init();
  EXPECT_EQ(hfs_module(), module);
  EXPECT_EQ(fil_module_list().size(), modules);
  EXPECT_TRUE(module->is_fs);
  EXPECT_EQ(module->hfs_qs_blocks, 10000);
  EXPECT_EQ(module->max_journal_size, 0x20000000);
  EXPECT_NE(module->counters[0], nullptr);

  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "Workspace");
  storage* workspace = storage_new(nullptr, (dir / "Workspace").c_str());
  testing_support::writeFile(dir / "disk.img", std::string(64 * 1024, '\0'));
  Media* media = media_new_with_path((dir / "disk.img").c_str());
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace);
  ASSERT_NE(scan, nullptr);
  auto* ctx = reinterpret_cast<HfsFsContext*>(fs_new_of_type(scan, FS_TYPE_HFS));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->common.root_id, 1);
  EXPECT_EQ(ctx->id_catalog, 2);
  // One past the largest 32-bit value, so it cannot collide with a catalog id from the volume.
  EXPECT_EQ(ctx->id_orphans, 0x100000000LL);
  EXPECT_EQ(ctx->kn_catalog, -1);
  EXPECT_EQ(ctx->kn_orphans, -1);
  EXPECT_EQ(ctx->scan_type, SCAN_TYPE_QUICK);
  const uint8_t* root = ctx->common.fs_key;
  EXPECT_EQ(key_id(root), 1);
  EXPECT_EQ(key_parent_id(root), 0);
  // The mask requires bits 0x200, 4 and 1 together and ignores the others.
  EXPECT_EQ(key_flags(root) & 0x205u, 0x205u);
  ASSERT_NE(ctx->cat, nullptr);
  EXPECT_NE(ctx->cat->keys_cache, nullptr);
  EXPECT_NE(ctx->abl_table, nullptr);
  // Scans are closed before the workspace and medium they were created with are freed.
  scx_close_all();
  storage_free(&workspace);
  media_free(&media);
  fs_unregister_all_types();
  fil_module_unregister_all();
}

}  // namespace
