// The HFS context through the scan archive: a round trip restores the layouts, counts,
// indexes and work files; an archive with values no scan writes is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_block_matcher.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context_archive.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/media/hfs_headers.h"
#include "backend/scan_store/archive.h"
#include "common/file_layer.h"
#include "common/status.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "tests/support/test_support.h"

namespace {

// Fills one HFS context with known values, saves it to an archive and loads that archive into a
// second context that shares the same scan folder. The tests then compare the two contexts field
// by field, or expect the load to fail. The archive carries values and file names, while the work
// files stay in the scan folder, so both contexts must point at that folder. prepare() has to run
// before save(), and save() before load(), because load() reads the one archive path that save()
// writes.
constexpr int kKeys = 64;

class ContextArchiveTest : public ::testing::Test {
protected:
  void SetUp() override { prepare(); }

  // The context to save: two layouts, counts, a key index and open work files.
  void prepare() {
    // Runs again for each refused case, so it must undo the previous one: a field that a case
    // spoils has to be set here, or the damage leaks into the next case and hides what that case
    // tests.
    HfsFsContext* c = cat.ctx;
    abl_table_clear(c->abl_table);
    // The three files are reopened below, so the records of an earlier run are released first;
    // otherwise their pointers would be overwritten while still open.
    for (FileRecord** f : {&c->cat->extra, &c->cat->names, &c->cat->extents}) file_free(f);
    // The two clues differ in block size and offset (4096 at 1 MiB, 512 at 32256, which is 63 *
    // 512), so they stay separate entries and the round trip can count two.
    abl_add_k1_bs_offset(c->abl_table, "archive test", static_cast<uint32_t>(packed_score(10, 8)), 4096, 1 << 20);
    abl_add_k1_bs_offset(c->abl_table, "archive test", static_cast<uint32_t>(packed_score(10, 6)), 512, 32256);
    c->current_abl_set = 1;
    c->user_abl_block_size = 2048;
    c->user_abl_offset = 123 * 512;
    // The counts agree with one another: 64 main keys and 5 converted ones make 69, converted
    // numbers start at 64, and the highest is 64 + 4 = 68. Changing one alone can turn the valid
    // context into one the load refuses.
    c->n_main_keys_total = kKeys;
    c->n_keys_total = kKeys + 5;
    c->max_keynum = kKeys + 4;
    c->start_converted_keynum = kKeys;
    c->num_converted_keynums = 5;
    c->n_threads = 7;
    c->hfs_type = 1;
    c->n_orphans = 2;
    c->kn_catalog = 3;
    c->kn_orphans = 4;
    c->sort = kCatSortByName;
    c->cat_grp = 9;
    c->cat_loc = 0x123456;
    // Pairs of key and record number, ascending in both. The last record, 63, is the last of the
    // 64 keys. The length must equal n_key_index, set to 2 below.
    c->cat->key_index = {{2, 31}, {40, 63}};
    c->hfsp_block_size = 4096;
    c->hfsp_start = 1 << 20;
    c->n_hfsp_vhs = 2;
    c->hfsp_bs_histogram[3] = 11;
    c->hfs_bs_histogram[30][1] = 5;
    HfsScanState* s = hfs_scan_state(c);
    s->ncc_n_volumes = 2;
    s->ncc_vh_pos[1] = 0x8000;
    s->vh.position = 1024;
    s->vh.score = 77;
    s->vh.header[0] = 'H';
    s->nodesize = 8192;
    // The header-node list is the one matcher file created here; the round trip relies on its
    // presence, and on the volume header list being absent, to see which record-file objects come
    // back.
    testing_support::writeFile(cat.dir / "bt_hnodes", std::string(kHfsHnodeRecordSize * 3, '\1'));
    c->n_key_index = 2;
    c->n_ext_index = 0;
    c->n_hfs_vhs = 0;
    // Holds exactly 64 key records, which is what lets the keys cache open in node mode and makes
    // a promise of 65 keys fail.
    testing_support::writeFile(cat.dir / "keys", std::string(kKeys * kCatKeySize, '\0'));
    for (const char* name : {"extra", "names", "extents"}) testing_support::writeFile(cat.dir / name, name);
    c->cat->extra = file_open((cat.dir / "extra").c_str(), "rb", FILE_KIND_FD);
    c->cat->names = file_open((cat.dir / "names").c_str(), "rb", FILE_KIND_FD);
    c->cat->extents = file_open((cat.dir / "extents").c_str(), "rb", FILE_KIND_FD);
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
  // The archive is freed before load() opens the same path for reading.
  std::string save() {
    const std::string path = (dir / "context").string();
    Archive* a = archive_new(path.c_str(), ARCHIVE_WRITE, 0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(hfs_archive(cat.ctx, a), 0);
    archive_free(&a);
    return path;
  }

  // A fresh context on the same scan folder, restored from the archive.
  struct Restored {
    // Memory comes zeroed from calloc, so a field that setup and the load leave alone reads as
    // zero or null in the comparisons.
    explicit Restored(storage* folder, int32_t catMode) {
      ctx = static_cast<HfsFsContext*>(std::calloc(1, sizeof(HfsFsContext)));
      ctx->common.storage = folder;
      ctx->common.cat_mode = catMode;
      EXPECT_EQ(hfs_context_setup(ctx), 0);
    }
    // hfs_destroy takes the context apart first, then the struct goes back to free, matching the
    // calloc. The object owns a raw pointer, so copying it would release the context twice.
    ~Restored() {
      hfs_destroy(&ctx->common);
      std::free(ctx);
    }
    HfsFsContext* ctx;
  };
  // Hands back the result of hfs_unarchive unchecked, since some tests want a failure. The compat
  // argument stands in for the version of an older archive without needing one on disk.
  int load(Restored& into, int32_t compat = kHfsArchiveMinCompat) {
    Archive* r = archive_new((dir / "context").c_str(), ARCHIVE_READ, 0);
    EXPECT_NE(r, nullptr);
    archive_set_compat_version(r, compat);
    const int rc = hfs_unarchive(into.ctx, r);
    archive_free(&r);
    return rc;
  }

  testing_support::TempDir dir;
  hfs_test::Catalog cat;
};

TEST_F(ContextArchiveTest, RoundTripRestoresLayoutsCountsIndexesAndFiles) {
  save();
  // Node mode is needed for the last check of this test, that the keys cache is open.
  Restored back(cat.store, kCatModeNodes);
  ASSERT_EQ(load(back), 0);
  HfsFsContext* a = cat.ctx;
  HfsFsContext* b = back.ctx;
  EXPECT_EQ(b->current_abl_set, 1);
  EXPECT_EQ(b->user_abl_block_size, 2048);
  EXPECT_EQ(b->user_abl_offset, 123 * 512);
  // The selected layout comes out the same, so node extents do too.
  int32_t bsA = 0, bsB = 0;
  int64_t offA = 0, offB = 0;
  ASSERT_EQ(hfs_current_layout(a, &bsA, &offA), 0);
  ASSERT_EQ(hfs_current_layout(b, &bsB, &offB), 0);
  EXPECT_EQ(bsA, bsB);
  EXPECT_EQ(offA, offB);
  EXPECT_EQ(abl_copy_sorted(b->abl_table, 0).size(), 2u);
  // The first std::pair fixes the element type as two int64_t; the narrower fields are widened to
  // fit it. A failure prints the two values but not the field's name.
  for (auto [x, y] : {std::pair{a->n_main_keys_total, b->n_main_keys_total}, {a->n_keys_total, b->n_keys_total},
                      {a->max_keynum, b->max_keynum}, {a->start_converted_keynum, b->start_converted_keynum},
                      {a->num_converted_keynums, b->num_converted_keynums}, {a->n_orphans, b->n_orphans},
                      {a->kn_catalog, b->kn_catalog}, {a->kn_orphans, b->kn_orphans}, {a->cat_loc, b->cat_loc},
                      {int64_t{a->n_threads}, int64_t{b->n_threads}}, {int64_t{a->hfs_type}, int64_t{b->hfs_type}},
                      {int64_t{a->sort}, int64_t{b->sort}}, {int64_t{a->cat_grp}, int64_t{b->cat_grp}}})
    EXPECT_EQ(x, y);
  ASSERT_EQ(b->n_key_index, 2);
  ASSERT_EQ(b->cat->key_index.size(), 2u);
  EXPECT_EQ(b->cat->key_index[1].key, 40);
  EXPECT_EQ(b->cat->key_index[1].record, 63);
  EXPECT_EQ(b->n_ext_index, 0);
  // The work files are reopened by name in the scan folder; the lists of post-processing
  // come back as empty record-file objects.
  ASSERT_NE(b->cat->extra, nullptr);
  EXPECT_STREQ(file_path(b->cat->extra), (cat.dir / "extra").c_str());
  ASSERT_NE(b->cat->extents, nullptr);
  EXPECT_STREQ(file_path(b->cat->extents), (cat.dir / "extents").c_str());
  EXPECT_EQ(b->cat->keys, nullptr);
  ASSERT_NE(b->inodes, nullptr);
  ASSERT_NE(b->pvt_dirs, nullptr);
  EXPECT_STREQ(b->inodes->title, "HFS+ iNodes");
  EXPECT_EQ(b->pvt_dirs->record_size, 16);
  // The volume search's and the layout inference's values.
  EXPECT_EQ(b->hfsp_block_size, 4096);
  EXPECT_EQ(b->hfsp_start, 1 << 20);
  EXPECT_EQ(b->n_hfsp_vhs, 2);
  EXPECT_EQ(b->hfsp_bs_histogram[3], 11);
  EXPECT_EQ(b->hfs_bs_histogram[30][1], 5);
  ASSERT_NE(b->scan, nullptr);
  EXPECT_EQ(b->scan->ncc_n_volumes, 2);
  EXPECT_EQ(b->scan->ncc_vh_pos[1], 0x8000);
  EXPECT_EQ(b->scan->vh.position, 1024);
  EXPECT_EQ(b->scan->vh.score, 77);
  EXPECT_EQ(b->scan->vh.header[0], 'H');
  EXPECT_EQ(b->scan->nodesize, 8192);
  // The matcher's header-node list exists in the folder: its object is back, the others not.
  ASSERT_NE(b->bt_hnodes, nullptr);
  EXPECT_EQ(b->bt_hnodes->record_size, kHfsHnodeRecordSize);
  EXPECT_EQ(b->hfsp_vh_file, nullptr);
  // Browsing mode: the keys cache is open over the keys promised.
  EXPECT_TRUE(blockcache_is_open(b->cat->keys_cache));
}

TEST_F(ContextArchiveTest, NoKeyIndexWritesNoItem) {
  cat.ctx->cat->key_index.clear();
  // Cleared together with the list so that the two agree; a count without its entries is the
  // subject of the next test.
  cat.ctx->n_key_index = 0;
  save();
  Archive* r = archive_new((dir / "context").c_str(), ARCHIVE_READ, 0);
  ASSERT_EQ(archive_start_block(r, "hfs", kHfsArchiveVersion), 0);
  // An empty index leaves out its item, yet the count is still written, as zero.
  EXPECT_EQ(archive_find_item(r, "key_index"), nullptr);
  EXPECT_NE(archive_find_item(r, "n_key_index"), nullptr);
  archive_end_block(r, "hfs");
  archive_free(&r);
  Restored back(cat.store, 0);
  ASSERT_EQ(load(back), 0);
  EXPECT_TRUE(back.ctx->cat->key_index.empty());
}

TEST_F(ContextArchiveTest, IndexOfAnotherLengthIsDropped) {
  // A count that disagrees with the stored entries does not fail the load: the index is dropped
  // and the count becomes 0. A negative count, in contrast, is refused.
  cat.ctx->n_key_index = 3;  // two entries stored
  save();
  Restored back(cat.store, 0);
  ASSERT_EQ(load(back), 0);
  EXPECT_EQ(back.ctx->n_key_index, 0);
  EXPECT_TRUE(back.ctx->cat->key_index.empty());
}

TEST_F(ContextArchiveTest, OlderArchivesAreRefused) {
  save();
  Restored back(cat.store, 0);
  // The archive itself is a current one; only the compat version given to the reader is lowered to
  // 3, so the refusal comes from the version and not from the contents.
  EXPECT_EQ(load(back, 3), status::kFailed);
}

// Archives are imported from users' files: values no scan writes leave the context as it
// was and the load fails.
TEST_F(ContextArchiveTest, HostileValuesAreRefused) {
  struct Case {
    const char* what;
    // Changes the context about to be saved, not the archive's bytes, so the bad value passes
    // through the normal writer.
    std::function<void(HfsFsContext*)> spoil;
    int32_t catMode;
  };
  // Cases keep to one broken rule. The 65 promised keys, for example, stay below the total of 69,
  // so only the comparison with the 64 records in the keys file can catch them, and that case
  // therefore runs in node mode.
  const Case cases[] = {
      {"negative key count", [](HfsFsContext* c) { c->n_main_keys_total = -1; }, 0},
      {"more main keys than keys", [](HfsFsContext* c) { c->n_main_keys_total = c->n_keys_total + 1; }, 0},
      {"keynum beyond 40 bits", [](HfsFsContext* c) { c->max_keynum = int64_t{1} << 50; }, 0},
      {"unknown sort", [](HfsFsContext* c) { c->sort = 9; }, 0},
      {"layout index outside the table", [](HfsFsContext* c) { c->current_abl_set = 500; }, 0},
      {"block size not a multiple of 512", [](HfsFsContext* c) { c->user_abl_block_size = 1000; }, 0},
      {"negative index count", [](HfsFsContext* c) { c->n_ext_index = -4; }, 0},
      {"more probe volumes than the table holds", [](HfsFsContext* c) { c->scan->ncc_n_volumes = 9; }, 0},
      {"node size beyond B-tree sizes", [](HfsFsContext* c) { c->scan->nodesize = 65536; }, 0},
      {"volume block size not a multiple of 512", [](HfsFsContext* c) { c->hfsp_block_size = 4000; }, 0},
      {"negative header count", [](HfsFsContext* c) { c->n_hfs_vhs = -1; }, 0},
      {"index out of order", [](HfsFsContext* c) { c->cat->key_index = {{40, 63}, {2, 31}}; }, 0},
      {"index naming negative records", [](HfsFsContext* c) { c->cat->key_index = {{2, -31}, {40, 63}}; }, 0},
      {"more keys promised than the file holds", [](HfsFsContext* c) { c->n_main_keys_total = kKeys + 1; },
       kCatModeNodes},
      {"a work file under another name",
       [](HfsFsContext* c) {
         // The record for "extra" is swapped for one opened on "names", a file that exists, so the
         // load must object to the name and not to a missing file.
         file_free(&c->cat->extra);
         c->cat->extra = file_open((std::string(storage_path(c->common.storage)) + "/names").c_str(), "rb",
                                   FILE_KIND_FD);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prepare();
    c.spoil(cat.ctx);
    save();
    Restored back(cat.store, c.catMode);
    // Taken after setup and before the load, as the value a refused load has to leave in place.
    const int64_t keysBefore = back.ctx->n_main_keys_total;
    EXPECT_NE(load(back), 0);
    // The unchanged count is required only outside node mode; for the node mode case the test asks
    // just for a failed load and a closed keys cache.
    if (c.catMode == 0) EXPECT_EQ(back.ctx->n_main_keys_total, keysBefore);
    EXPECT_FALSE(blockcache_is_open(back.ctx->cat->keys_cache));
  }
  // Each case spoils one value of a context that loads.
  prepare();
  save();
  // Loads in node mode, the stricter of the two used above, so the unspoiled context also passes
  // the check of its keys against the file.
  Restored back(cat.store, kCatModeNodes);
  EXPECT_EQ(load(back), 0);
}

}  // namespace
