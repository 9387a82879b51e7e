/*
 * Checks how locations noted during a scan become byte offsets on the medium, and how files of a
 * carved catalog that start at those offsets are deleted from it. The fixture creates two fake HFS
 * file systems, one with block layouts and one without, then writes a small catalog and closes it.
 * Each test fills a CbrCrossRefFS with pairs of location and source, then compares the converted
 * offsets or runs the deletion and lists what is left. Layouts are found through global state that
 * SetUp resets, so the order in which the two file systems are created matters.
 */
#include "backend/scan_store/catalog/carved_crossref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/fs_modules.h"
#include "backend/file_modules/module_settings.h"
#include "backend/media/media.h"
#include "backend/scan_store/catalog/carved_catalog.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/progress.h"
#include "common/settings_store.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;
using Offsets = std::unordered_set<uint64_t>;

constexpr int64_t kRoot = 1;

// Joins key and keynum into one node number and passes the call to the CbrDB in fs_object, so
// fs_object must be set before this or cbrChildren runs.
int cbrNodeInfo(FsContext* fs, int32_t key, int32_t keynum, NodeInfo* info, int detail) {
  return static_cast<CbrDB*>(fs->fs_object)->node_info(keyref_keynum(key, keynum), info, detail);
}

int cbrChildren(FsContext* fs, int32_t key, int32_t keynum, DynArray* out) {
  return static_cast<CbrDB*>(fs->fs_object)->get_children(keyref_keynum(key, keynum), out);
}

// The file systems that record block numbers: each new one takes the next layout list.
std::vector<std::vector<AblLayoutRecord>> g_layouts;
size_t g_next = 0;
// The subtype that hfsInit assigns is the index here, so g_layouts needs an entry for every file
// system a test creates.
std::vector<AblLayoutRecord> layoutsOf(FsContext* fs) { return g_layouts[static_cast<size_t>(fs->subtype)]; }

int hfsInit(FilModule*, FsContext* fs) {
  std::snprintf(fs->short_name, sizeof fs->short_name, "HFS");
  fs->subtype = static_cast<int32_t>(g_next++);
  fs->ops.abl_tables = layoutsOf;
  return fs_register_live(fs);
}

AblLayoutRecord layout(int32_t blockSize, int64_t offset) {
  AblLayoutRecord r;
  r.block_size = blockSize;
  r.offset = offset;
  return r;
}

FilModule g_hfs;

class CrossRefTest : public testing::Test {
 protected:
  void SetUp() override {
    set_workspace_folder_name("Workspace");
    prefs_reset();
    fm_tree_clear();
    fs_unregister_all_types();
    g_hfs.fs_context_init = hfsInit;
    ASSERT_EQ(fs_register_type(&g_hfs, FS_TYPE_HFS, sizeof(FsContext)), 0);
    // Index 0 goes to withLayout_, index 1 to withoutLayout_, whose empty list leaves its block
    // numbers without an offset. The 512-byte layout would put block 9 at 4608, so using the wrong
    // layout shows.
    g_layouts = {{layout(4096, 32768), layout(512, 0)}, {}};
    // Without this reset the next test's file systems would get indexes 2 and 3, past the end of
    // g_layouts.
    g_next = 0;
    const stdfs::path workspace = dir_ / "Workspace";
    stdfs::create_directories(workspace);
    workspace_ = storage_new(nullptr, workspace.c_str());
    ASSERT_NE(workspace_, nullptr);
    const std::string image = (dir_ / "disk.img").string();
    writeFile(image, std::string(4096, '\0'));
    media_ = media_new_with_path(image.c_str());
    ASSERT_NE(media_, nullptr);
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
    ASSERT_NE(scan, nullptr);
    scx_begin(scan);
    withLayout_ = fs_new_of_type(scan, FS_TYPE_HFS);
    withoutLayout_ = fs_new_of_type(scan, FS_TYPE_HFS);
    ASSERT_NE(withLayout_, nullptr);
    ASSERT_NE(withoutLayout_, nullptr);

    // The reconstructed files: JPEG/ holds two files, PNG/ one; a folder whose first extent
    // would read as an offset is never touched (folders carry none).
    stdfs::create_directories(dir_ / "CBR");
    // Zeroed memory leaves the callbacks that are not set below null, and calloc pairs with the
    // free in TearDown.
    cbrFs_ = static_cast<FsContext*>(calloc(1, sizeof(FsContext)));
    cbrFs_->storage = storage_new(nullptr, (dir_ / "CBR").c_str());
    cbrFs_->root_id = kRoot;
    cbrFs_->fs_type = FS_TYPE_CBR;
    cbrFs_->ops.node_info = cbrNodeInfo;
    cbrFs_->ops.children = cbrChildren;
    cat_ = std::make_unique<CbrDB>(cbrFs_);
    cbrFs_->fs_object = cat_.get();
    ASSERT_EQ(cat_->ensure_writing(), 0);
    ASSERT_EQ(cat_->write_folder("JPEG", 2, kRoot), 0);
    ASSERT_EQ(cat_->write_node("j1.jpg", 10, 2, true, false, 1048576, 100, 0, 0, 0), 0);
    ASSERT_EQ(cat_->write_node("j2.jpg", 11, 2, true, false, 69632, 100, 0, 0, 0), 0);
    ASSERT_EQ(cat_->write_folder("PNG", 3, kRoot), 0);
    ASSERT_EQ(cat_->write_node("p1.png", 20, 3, true, false, 8192, 100, 0, 0, 0), 0);
    ASSERT_EQ(cat_->update_num_children(), 0);
    ASSERT_EQ(cat_->close(), 0);
  }

  // Runs even when a failed assertion ended SetUp early, hence the check of cbrFs_. The catalog
  // goes first because it was built over cbrFs_, which is released after it.
  void TearDown() override {
    cat_.reset();
    if (cbrFs_) storage_free(&cbrFs_->storage);
    free(cbrFs_);
    progress_reset();
    scx_close_all();
    storage_free(&workspace_);
    media_free(&media_);
  }

  static int64_t base(FsContext* fs) { return fs_keyref_base(fs); }

  // Sorted, so that the expectations don't depend on the order in which the catalog returns
  // children. A failed read is reported with EXPECT because ASSERT can't be used in a function
  // that returns a value.
  std::vector<std::string> names(int64_t folder) {
    DynArray* children = dynarray_new(0, 0);
    EXPECT_EQ(cat_->get_children(folder, children), 0);
    std::vector<std::string> out;
    for (int32_t i = 0; i < children->count; ++i)
      out.push_back(static_cast<NodeInfo*>(children->data)[i].name);
    dynarray_free(children);
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  storage* workspace_ = nullptr;
  Media* media_ = nullptr;
  FsContext* withLayout_ = nullptr;
  FsContext* withoutLayout_ = nullptr;
  FsContext* cbrFs_ = nullptr;
  std::unique_ptr<CbrDB> cat_;
};

TEST_F(CrossRefTest, LocationsBecomeMediumOffsets) {
  struct Entry {
    uint64_t location;
    int source;  // 0 absolute, 1 with layout, 2 without layout, 3 no such file system
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    Offsets expected;
  };
  const Case cases[] = {
      {"absolute", {{1048576, 0}}, {1048576}},
      // block 9 of 4096-byte blocks from 32768; the first layout counts
      {"allocation block", {{9, 1}}, {69632}},
      {"no layout", {{9, 2}}, {}},
      {"no file system", {{9, 3}}, {}},
      {"duplicates collapse", {{69632, 0}, {9, 1}, {100, 2}}, {69632}},
      // one location, two writers: the last source wins
      {"last source wins", {{9, 0}, {9, 1}}, {69632}},
      {"last source wins, absolute", {{9, 1}, {9, 0}}, {9}},
  };
  for (const Case& c : cases) {
    tl::CbrCrossRefFS xref(cbrFs_, cat_.get());
    for (const Entry& e : c.entries) {
      const int64_t sources[] = {tl::CbrCrossRefFS::kAbsolute, base(withLayout_),
                                 base(withoutLayout_), keyref_context_bits(9, 3, 200) * (1ll << 32)};
      // set accepts every pair, even one whose source leads nowhere; such pairs drop out in
      // convertCache.
      EXPECT_TRUE(xref.set(e.location, sources[e.source]));
    }
    EXPECT_EQ(xref.convertCache(), c.expected) << c.what;
  }
}

TEST_F(CrossRefTest, ProcessDeletesFilesFoundTwice) {
  tl::CbrCrossRefFS xref(cbrFs_, cat_.get());
  xref.set(1048576, tl::CbrCrossRefFS::kAbsolute);  // j1.jpg
  // 9 * 4096 + 32768 = 69632, the start given to j2.jpg in SetUp.
  xref.set(9, base(withLayout_));                    // j2.jpg at 69632
  xref.set(2, base(withoutLayout_));                 // contributes nothing
  xref.set(4096, tl::CbrCrossRefFS::kAbsolute);     // matches no file
  ASSERT_EQ(xref.process(), 0);
  // process empties the map, which the second process call in the next test relies on.
  EXPECT_EQ(xref.size(), 0u);
  // Both JPEGs went, and with them their folder.
  EXPECT_EQ(names(kRoot), std::vector<std::string>{"PNG"});
  EXPECT_EQ(names(3), std::vector<std::string>{"p1.png"});
}

TEST_F(CrossRefTest, FoldersAndUnmatchedFilesStay) {
  tl::CbrCrossRefFS xref(cbrFs_, cat_.get());
  // 0 is where a folder's (empty) first extent would point.
  xref.set(0, tl::CbrCrossRefFS::kAbsolute);
  // This is where j2.jpg starts, so that file goes, while j1.jpg stays and keeps the JPEG folder
  // from being removed.
  xref.set(69632, tl::CbrCrossRefFS::kAbsolute);
  ASSERT_EQ(xref.process(), 0);
  EXPECT_EQ(names(kRoot), (std::vector<std::string>{"JPEG", "PNG"}));
  EXPECT_EQ(names(2), std::vector<std::string>{"j1.jpg"});

  // An empty map walks nothing and deletes nothing.
  ASSERT_EQ(xref.process(), 0);
  EXPECT_EQ(names(2), std::vector<std::string>{"j1.jpg"});
}

}  // namespace
