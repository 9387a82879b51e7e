#include "backend/scan_store/catalog/catalog_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/codecs/decmpfs.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/platform/linux/invoking_user.h"
#include "common/platform/linux/xattr.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/virtual_file.h"
#include "tests/backend/scan_store/catalog/test_catalog.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using catalog_test::SelPath;
using catalog_test::TestCat;
using catalog_test::TestFs;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Dates and Finder codes the test catalog's rows do not carry.
struct Extra {
  int64_t mtime = 0;
  uint32_t type = 0;
  uint32_t creator = 0;
  bool broken = false;              // its node information can't be read
  bool symlink = false;             // a symbolic link whose data is its target
  std::vector<MediaExtent> rsrc;    // resource fork; past the eighth in table extents
};

class DatedCat : public TestCat {
 public:
  explicit DatedCat(FsContext* fs) : TestCat(fs) {}
  int node_info(int64_t keynum, NodeInfo* out, int mode) override {
    const int rc = TestCat::node_info(keynum, out, mode);
    if (rc == 0 && mode != FS_INFO_SELECTION_ONLY) {
      auto it = extra.find(keynum);
      if (it != extra.end()) {
        if (it->second.broken) return -12;
        const std::vector<MediaExtent>& rsrc = it->second.rsrc;
        out->num_rsrc_extents = static_cast<int32_t>(rsrc.size());
        for (size_t i = 0; i < rsrc.size(); ++i) {
          out->rsrc_size += static_cast<int32_t>(rsrc[i].length);
          if (i < static_cast<size_t>(kNodeInlineExtents)) out->rsrc_extents[i] = rsrc[i];
        }
        out->mtime = it->second.mtime;
        if (it->second.symlink) out->flags |= NodeFlags::kSymlink;
        out->hfs_type = it->second.type;
        out->hfs_creator = it->second.creator;
      }
    }
    return rc;
  }
  std::map<int64_t, Extra> extra;
};

struct Row {
  int64_t id;
  int64_t pid;
  std::string name;
  bool dir;
  std::vector<MediaExtent> extents;  // data size = their total
  int64_t mtime;
};

// A deterministic image: byte i is a mix of i, so that a misplaced piece shows.
std::string makeImage(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 16);
  }
  return bytes;
}

std::vector<MediaExtent> tenExtents() {
  std::vector<MediaExtent> out;
  for (int i = 0; i < 10; ++i) out.push_back(MediaExtent::plain(20000 - 1000 * i, 37 + i));
  return out;
}

// The tree of every test (root id 1):
//   docs/            2
//     a.txt   100    3
//     b.bin   5000   4  (two extents, out of order)
//     deep/          5
//       c     7      6
//   zero      0      7
//   ten       10 extents (ninth and tenth in table extents)   8
//   big       300 KiB  9
const int64_t kMtime = 1300000000;
std::vector<Row> tree() {
  return {
      {2, 1, "docs", true, {}, 0},
      {3, 2, "a.txt", false, {MediaExtent::plain(100, 100)}, kMtime + 3},
      {4, 2, "b.bin", false, {MediaExtent::plain(30000, 3000), MediaExtent::plain(1000, 2000)},
       kMtime + 4},
      {5, 2, "deep", true, {}, 0},
      {6, 5, "c", false, {MediaExtent::plain(7, 7)}, kMtime + 6},
      {7, 1, "zero", false, {}, kMtime + 7},
      {8, 1, "ten", false, tenExtents(), kMtime + 8},
      {9, 1, "big", false, {MediaExtent::plain(40000, 300 * 1024)}, kMtime + 9},
  };
}

int64_t sizeOf(const Row& r) {
  int64_t total = 0;
  for (const MediaExtent& e : r.extents) total += static_cast<int64_t>(e.length);
  return total;
}

std::string expectedBytes(const std::string& image, const Row& r) {
  std::string out;
  for (const MediaExtent& e : r.extents) out += image.substr(e.value(), e.length);
  return out;
}

// A catalog over an image file, with its media, ready for reading.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    progress_reset();
    clear_errors();
    image_ = makeImage(400 * 1024);
    imagePath_ = (dir_ / "media.img").string();
    writeFile(imagePath_, image_);
    fs::create_directories(dir_ / "fs");
    t_ = std::make_unique<TestFs>((dir_ / "fs").string());
    t_->cat = std::make_unique<DatedCat>(t_->fs);
    t_->fs->fs_object = t_->cat.get();
    cat_ = static_cast<DatedCat*>(t_->cat.get());
    rows_ = tree();
  }

  // A fresh catalog and image for the next case of a table, the image cut short at cut bytes.
  void startOverWithImageCutAt(uintmax_t cut) {
    TearDown();
    fs::remove_all(dir_ / "fs");
    fs::remove_all(dir_ / "out");
    SetUp();
    fs::resize_file(imagePath_, cut);
  }

  void build(const std::vector<Row>& extraRows = {}) {
    for (const Row& r : extraRows) rows_.push_back(r);
    ASSERT_EQ(cat_->add_node(1, std::nullopt, "root", true, 0), 0);
    for (const Row& r : rows_) {
      ASSERT_EQ(cat_->add_node(r.id, r.pid, r.name, r.dir, sizeOf(r), r.extents), 0);
      cat_->extra[r.id].mtime = r.mtime;
      const std::vector<MediaExtent>& rsrc = cat_->extra[r.id].rsrc;
      if (rsrc.size() > static_cast<size_t>(kNodeInlineExtents)) {
        ASSERT_EQ(cat_->add_extents(r.id, FS_FORK_RSRC,
                                    std::vector<MediaExtent>(rsrc.begin() + kNodeInlineExtents,
                                                             rsrc.end())),
                  0);
      }
    }
    ASSERT_EQ(cat_->ensure_reading(), 0);
    media_ = media_new_with_path(imagePath_.c_str());
    ASSERT_NE(media_, nullptr);
    t_->fs->media = media_;
  }

  void TearDown() override {
    t_.reset();
    if (media_) media_free(&media_);
    progress_reset();
  }

  const Row& row(int64_t id) const {
    for (const Row& r : rows_)
      if (r.id == id) return r;
    throw std::out_of_range("row");
  }

  std::vector<int64_t> ancestors(int64_t id) const {
    std::vector<int64_t> out;
    for (int64_t p = row(id).pid; p != 1; p = row(p).pid) out.push_back(p);
    out.push_back(1);
    return out;
  }

  void mark(int64_t id, int value = 1) {
    std::vector<int64_t> path = {id};
    if (id != 1)
      for (int64_t a : ancestors(id)) path.push_back(a);
    SelPath p(path);
    ASSERT_EQ(cat_->set_selection(p.array, value), 0);
  }

  int state(int64_t id) {
    int s = -1;
    EXPECT_EQ(cat_->get_selection(id, &s), 0);
    return s;
  }

  RecoverSettings settings(int behaviour = 0) const {
    RecoverSettings s;
    s.destination = norvale::u8string(dest_.string());
    s.existing_file_behaviour = behaviour;
    return s;
  }

  int recoverSelected(int behaviour = 0) {
    CatalogRecovery rec(*cat_);
    return rec.recover_selected(settings(behaviour));
  }

  // Every file below the destination, relative path -> bytes (links as "->target").
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(dest_)) return out;
    for (auto it = fs::recursive_directory_iterator(dest_); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), dest_).string();
      if (it->is_symlink())
        out[rel] = "->" + fs::read_symlink(it->path()).string();
      else if (it->is_directory())
        out[rel + "/"] = "";
      else
        out[rel] = readFile(it->path());
    }
    return out;
  }

  TempDir dir_;
  fs::path dest_ = dir_ / "out" / "dest";
  std::string image_;
  std::string imagePath_;
  std::unique_ptr<TestFs> t_;
  DatedCat* cat_ = nullptr;
  Media* media_ = nullptr;
  std::vector<Row> rows_;
};

TEST_F(RecoveryTest, WholeSelectionIsWrittenWithItsBytesAndDatesAndUnmarked) {
  build();
  mark(1);
  const TreeInfo selectedBefore = t_->fs->selected;
  ASSERT_EQ(recoverSelected(), 0);

  std::map<std::string, std::string> expected = {{"docs/", ""}, {"docs/deep/", ""}};
  const std::map<int64_t, std::string> paths = {{3, "docs/a.txt"}, {4, "docs/b.bin"},
                                                {6, "docs/deep/c"}, {7, "zero"},
                                                {8, "ten"},         {9, "big"}};
  uint64_t bytes = 0;
  for (const auto& [id, rel] : paths) {
    expected[rel] = expectedBytes(image_, row(id));
    bytes += static_cast<uint64_t>(sizeOf(row(id)));
    struct stat st {};
    ASSERT_EQ(stat((dest_ / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mtime, row(id).mtime) << rel;
    EXPECT_EQ(st.st_atime, row(id).mtime) << rel;
  }
  // Read after the dates were checked: reading moves the access time.
  const std::map<std::string, std::string> files = listing();
  EXPECT_EQ(files, expected);
  EXPECT_EQ(files.at("zero"), "");

  EXPECT_EQ(t_->fs->recovered.files, 6u);
  EXPECT_EQ(t_->fs->recovered.folders, 2u);
  EXPECT_EQ(t_->fs->recovered.bytes, bytes);
  EXPECT_EQ(selectedBefore.files, 6u);
  // Everything was recovered, so nothing stays marked.
  EXPECT_EQ(t_->fs->selected.files, 0u);
  EXPECT_EQ(t_->fs->selected.bytes, 0u);
  EXPECT_EQ(t_->fs->selected.folders, 0u);
  for (int64_t id : {1, 2, 3, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(state(id), 0) << id;
  EXPECT_EQ(n_errors(), 0);
  EXPECT_EQ(readFile(imagePath_), image_);  // the source is only read
}

TEST_F(RecoveryTest, ElevatedRecoveryHandsFilesToTheInvokingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  build();
  testing_support::ScopedEnv env({{"SUDO_UID", "4321"}, {"SUDO_GID", "4322"}, {"PKEXEC_UID", nullptr}});
  mark(3);
  fs::create_directories(dest_);
  ASSERT_EQ(recoverSelected(), 0);
  for (const fs::path& p : {dest_ / "docs", dest_ / "docs" / "a.txt"}) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u) << p;
    EXPECT_EQ(st.st_gid, 4322u) << p;
  }
  // The destination was the person's own choice and stays as it was.
  struct stat st {};
  ASSERT_EQ(stat(dest_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(RecoveryTest, OneFileInAFolderRecoversBothAndQueuesASelectionSave) {
  build();
  mark(3);
  mark(7);
  ASSERT_EQ(cat_->close(), 0);  // the marks are saved in "sel-state"
  const fs::path selState = dir_ / "fs" / kSelStateFileName;
  ASSERT_TRUE(fs::exists(selState));
  ASSERT_EQ(cat_->ensure_reading(), 0);
  ASSERT_EQ(t_->fs->root_selection, 2);
  ASSERT_EQ(t_->fs->selected.files, 2u);
  ASSERT_GT(t_->fs->selected.folders, 0u);

  ASSERT_EQ(recoverSelected(), 0);
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{
                           {"docs/", ""},
                           {"docs/a.txt", expectedBytes(image_, row(3))},
                           {"zero", ""}}));
  EXPECT_EQ(t_->fs->recovered.files, 2u);
  EXPECT_EQ(t_->fs->recovered.folders, 1u);
  EXPECT_EQ(state(2), 0);
  EXPECT_EQ(state(3), 0);
  EXPECT_EQ(t_->fs->root_selection, 0);
  EXPECT_EQ(t_->fs->selected.files, 0u);
  EXPECT_EQ(t_->fs->selected.bytes, 0u);
  EXPECT_EQ(t_->fs->selected.folders, 0u);
  // The queued save rewrote the selection: with nothing marked the file goes away.
  ASSERT_EQ(cat_->close(), 0);
  EXPECT_FALSE(fs::exists(selState));
}

// A recovery that leaves a file marked saves the marks as they stand, whatever the root's
// own state did (part of the tree marked before and after, or all of it before): the next run
// shows the marks the window showed, not those from before the recovery.
TEST_F(RecoveryTest, MarksLeftByAnIncompleteRecoveryAreSavedAsTheyStand) {
  struct Case {
    const char* name;
    std::vector<int64_t> marked;
    int rootBefore;
  };
  const Case cases[] = {{"part of the tree", {2, 9}, 2}, {"the whole tree", {1}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithImageCutAt(140000);  // big is cut short; the others lie before the cut
    build();
    for (int64_t id : c.marked) mark(id);
    ASSERT_EQ(cat_->close(), 0);  // the marks are saved in "sel-state" before the recovery
    ASSERT_EQ(cat_->ensure_reading(), 0);
    ASSERT_EQ(t_->fs->root_selection, c.rootBefore);
    // As the engine starts a file system's recovery: no listing has counted the root's children.
    std::fill(t_->fs->child_state_counts, t_->fs->child_state_counts + 3, 0);
    EXPECT_NE(recoverSelected(), 0);
    EXPECT_EQ(t_->fs->root_selection, 2);
    ASSERT_EQ(t_->fs->selected.files, 1u);

    ASSERT_EQ(cat_->close(), 0);
    t_->fs->selected = TreeInfo{};
    t_->fs->root_selection = 0;
    ASSERT_EQ(cat_->ensure_reading(), 0);
    EXPECT_EQ(t_->fs->selected.files, 1u);
    EXPECT_EQ(t_->fs->selected.bytes, static_cast<uint64_t>(sizeOf(row(9))));
    const std::map<int64_t, int> marks = {{1, 2}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 1}};
    for (const auto& [id, expected] : marks) EXPECT_EQ(state(id), expected) << id;
  }
}

TEST_F(RecoveryTest, UnselectedSubtreeIsSkippedBySelectionButNotByNode) {
  build();
  mark(7);
  ASSERT_EQ(recoverSelected(), 0);
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"zero", ""}}));

  CatalogRecovery rec(*cat_);
  char out[kRecRecoveredPathSize] = {};
  ASSERT_EQ(rec.recover_node(2, settings(), out, sizeof out), 0);
  const std::map<std::string, std::string> files = listing();
  EXPECT_EQ(files.at("docs/a.txt"), expectedBytes(image_, row(3)));
  EXPECT_EQ(files.at("docs/b.bin"), expectedBytes(image_, row(4)));
  EXPECT_EQ(files.at("docs/deep/c"), expectedBytes(image_, row(6)));
  // The last node written was the deepest file.
  EXPECT_EQ(std::string(out), (dest_ / "docs" / "deep" / "c").string());
  // recover_node leaves the marks alone.
  EXPECT_EQ(state(3), 0);
  EXPECT_EQ(state(7), 0);

  char small[8];
  ASSERT_EQ(rec.recover_node(7, settings(), small, sizeof small), 0);
  EXPECT_EQ(std::strlen(small), 7u);  // cut, terminated
  EXPECT_TRUE(fs::exists(dest_ / "zero-01"));
}

TEST_F(RecoveryTest, ExistingFileBehaviours) {
  struct Case {
    int behaviour;
    bool sameSize;
    std::map<std::string, std::string> (*expect)(const std::string& old, const std::string& src);
    uint64_t counted;
  };
  const Case cases[] = {
      {0, true,
       [](const std::string& old, const std::string& src) {
         return std::map<std::string, std::string>{{"docs/", ""}, {"docs/a.txt", old},
                                                   {"docs/a-01.txt", src}};
       },
       1},
      {1, true,
       [](const std::string&, const std::string& src) {
         return std::map<std::string, std::string>{{"docs/", ""}, {"docs/a.txt", src}};
       },
       1},
      {2, true,
       [](const std::string& old, const std::string&) {
         return std::map<std::string, std::string>{{"docs/", ""}, {"docs/a.txt", old}};
       },
       0},
      {2, false,
       [](const std::string&, const std::string& src) {
         return std::map<std::string, std::string>{{"docs/", ""}, {"docs/a.txt", src}};
       },
       1},
  };
  build();
  const std::string src = expectedBytes(image_, row(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "behaviour " << c.behaviour << " same size " << c.sameSize);
    fs::remove_all(dest_);
    fs::create_directories(dest_ / "docs");
    const std::string old(c.sameSize ? src.size() : src.size() + 1, 'x');
    writeFile(dest_ / "docs" / "a.txt", old);
    mark(3);
    ASSERT_EQ(recoverSelected(c.behaviour), 0);
    EXPECT_EQ(listing(), c.expect(old, src));
    EXPECT_EQ(t_->fs->recovered.files, c.counted);
    mark(1, 0);
  }
}

// A destination file with another name outside the destination (a hard link) is replaced,
// never written through: the file outside keeps its bytes, whatever the behaviour that
// replaces it, and no temporary file is left.
TEST_F(RecoveryTest, ReplacedFilesAreNotWrittenThrough) {
  build();
  const std::string src = expectedBytes(image_, row(3));
  const fs::path outside = dir_ / "outside";
  for (const int behaviour : {kRecoverExistingOverwrite, kRecoverExistingSkip}) {
    SCOPED_TRACE(behaviour);
    fs::remove_all(dest_);
    fs::remove_all(outside);
    fs::create_directories(dest_ / "docs");
    fs::create_directories(outside);
    writeFile(outside / "victim", "keep me");  // another size: skip does not keep it
    fs::create_hard_link(outside / "victim", dest_ / "docs" / "a.txt");
    mark(3);
    ASSERT_EQ(recoverSelected(behaviour), 0) << testing_support::errorListText();
    EXPECT_EQ(readFile(outside / "victim"), "keep me");
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"docs/", ""}, {"docs/a.txt", src}}));
    mark(1, 0);
  }
}

TEST_F(RecoveryTest, SymbolicLinksBecomeLinksNeverFollowed) {
  // Targets in the image: a path that leaves the destination, and one with a NUL inside.
  const std::string climbing = "../../outside/target";
  const std::string broken = std::string("bad\0name", 8);
  image_.replace(50000, climbing.size(), climbing);
  image_.replace(51000, broken.size(), broken);
  writeFile(imagePath_, image_);
  cat_->extra[10].symlink = true;
  cat_->extra[11].symlink = true;
  build({{10, 1, "ln", false, {MediaExtent::plain(50000, climbing.size())}, kMtime},
         {11, 1, "odd", false, {MediaExtent::plain(51000, broken.size())}, kMtime}});
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  writeFile(outside / "victim", "keep me");
  for (const int behaviour : {kRecoverExistingRename, kRecoverExistingOverwrite}) {
    SCOPED_TRACE(behaviour);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    // A file of the link's name already there, also named outside.
    fs::create_hard_link(outside / "victim", dest_ / "ln");
    mark(10);
    mark(11);
    ASSERT_EQ(recoverSelected(behaviour), 0) << testing_support::errorListText();
    const std::map<std::string, std::string> files = listing();
    const std::string linkName = behaviour == kRecoverExistingRename ? "ln-01" : "ln";
    ASSERT_TRUE(files.count(linkName)) << linkName;
    EXPECT_EQ(files.at(linkName), "->" + climbing);
    EXPECT_EQ(files.at("odd"), broken);  // no path: its bytes as a plain file
    EXPECT_EQ(readFile(outside / "victim"), "keep me");
    EXPECT_FALSE(fs::exists(outside / "target"));
    mark(10, 0);
    mark(11, 0);
  }
}

TEST_F(RecoveryTest, FileInTheWayOfAFolderStaysAndTheFolderTakesAFreeName) {
  build();
  fs::create_directories(dest_);
  writeFile(dest_ / "docs", "in the way");
  mark(6);
  ASSERT_EQ(recoverSelected(), 0);
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{
                           {"docs", "in the way"},
                           {"docs-01/", ""},
                           {"docs-01/deep/", ""},
                           {"docs-01/deep/c", expectedBytes(image_, row(6))}}));
}

TEST_F(RecoveryTest, PlantedLinksAreNeverFollowed) {
  build();
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  writeFile(outside / "target", "keep");
  fs::create_directories(dest_);
  fs::create_symlink(outside, dest_ / "docs");          // a folder name
  fs::create_symlink(outside / "target", dest_ / "zero");  // a file name

  // In every mode the file "zero" lands beside the link, under a free name (the one an
  // earlier mode wrote, holding these very bytes, stands for it); the link is not opened.
  for (const int behaviour : {kRecoverExistingRename, kRecoverExistingOverwrite, kRecoverExistingSkip}) {
    SCOPED_TRACE(behaviour);
    clear_errors();
    mark(1);
    EXPECT_EQ(recoverSelected(behaviour), 0) << testing_support::errorListText();
    EXPECT_EQ(fs::is_symlink(dest_ / "zero"), true);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / "zero-01")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "zero-02")));
    // Nothing reached the link targets.
    EXPECT_EQ(readFile(outside / "target"), "keep");
    std::vector<fs::path> outsideEntries;
    for (const auto& e : fs::directory_iterator(outside)) outsideEntries.push_back(e.path());
    EXPECT_EQ(outsideEntries, std::vector<fs::path>{outside / "target"});
    mark(1, 0);
  }
  // The link that stood where the folder goes stays, intact; the folder took a free name.
  EXPECT_EQ(fs::read_symlink(dest_ / "docs"), outside);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest_ / "docs-01")));
  EXPECT_EQ(readFile(dest_ / "docs-01" / "a.txt"), expectedBytes(image_, row(3)));
}

TEST_F(RecoveryTest, HostileNamesStayInsideTheDestination) {
  const std::vector<std::string> names = {"..", ".", "a/b", "../escape", "/abs", "", "..."};
  std::vector<Row> extra;
  int64_t id = 20;
  for (const std::string& n : names) extra.push_back({id++, 1, n, false, {MediaExtent::plain(0, 3)}, 0});
  // A folder ".." holding a file "..": the folder also moves the file ".." aside.
  const int64_t folder = id++;
  extra.push_back({folder, 1, "..", true, {}, 0});
  extra.push_back({id++, folder, "..", false, {MediaExtent::plain(3, 4)}, 0});
  build(extra);
  mark(1);
  const int rc = recoverSelected();
  EXPECT_EQ(rc, 0) << testing_support::errorListText();

  // Only the destination was written in its parent, and nothing left it.
  std::vector<fs::path> parentEntries;
  for (const auto& e : fs::directory_iterator(dest_.parent_path())) parentEntries.push_back(e.path());
  EXPECT_EQ(parentEntries, std::vector<fs::path>{dest_});
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(dir_.path())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<fs::path>{"fs", "media.img", "out"}));

  size_t hostileFiles = 0;
  for (const auto& [rel, bytes] : listing()) {
    for (const fs::path& part : fs::path(rel)) EXPECT_NE(part, "..") << rel;
    if (bytes == image_.substr(0, 3) || bytes == image_.substr(3, 4)) ++hostileFiles;
  }
  EXPECT_EQ(hostileFiles, names.size() + 1);
  EXPECT_EQ(t_->fs->recovered.files, 6u + names.size() + 1);
}

TEST_F(RecoveryTest, FailedWriteIsReportedAndNotCounted) {
  build();
  mark(4);
  // The partial copy is kept under a name that says so, never under the file's own.
  const fs::path file = dest_ / "docs" / "b (incomplete).bin";
  // The limit needs a process of its own. A fork of this one could inherit an allocator lock
  // that another thread held at that moment, so the test runs again in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto limited = [&] {
    // A file-size limit below the file's size: the copy fails part way.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int rc = recoverSelected();
    int code = 0;
    if (rc == 0) code |= 1;
    if (t_->fs->recovered.files != 0) code |= 2;
    if (testing_support::errorListText() != "[" + std::to_string(EFBIG * 1000 + 253) + "]")
      code |= 4;
    if (t_->fs->selected.files != 1) code |= 8;  // the failed file stays marked
    // The bytes that were written stay, at their true length.
    if (readFile(file) != expectedBytes(image_, row(4)).substr(0, 1000)) code |= 16;
    if (fs::exists(dest_ / "docs" / "b.bin")) code |= 32;
    _exit(code);
  };
  EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
}

// A source cut short (an image copied only in part): the files that lie wholly before the
// cut are recovered and counted; a file the cut crosses is listed as failed, its partial copy
// kept under an " (incomplete)" name and never over a file already there; a file that lies
// wholly beyond it is listed with nothing written. Failed files stay marked.
TEST_F(RecoveryTest, ASourceCutShortListsItsFailedFilesAndMarksThePartialCopies) {
  struct Failure {
    std::string path;  // below the destination
    bool partial;
  };
  struct Case {
    const char* name;
    int64_t cut;     // bytes of the image left
    int behaviour;
    uint64_t recovered;
    std::vector<Failure> failures;
  };
  const Case cases[] = {
      {"big cut inside", 140000, kRecoverExistingRename, 5, {{"big (incomplete)", true}}},
      {"big replaced", 140000, kRecoverExistingOverwrite, 5, {{"big (incomplete)", true}}},
      {"b.bin and big beyond", 30000, kRecoverExistingRename, 4, {{"docs/b.bin", false}, {"big", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithImageCutAt(static_cast<uintmax_t>(c.cut));
    build();
    mark(1);
    fs::create_directories(dest_);
    if (c.behaviour == kRecoverExistingOverwrite) writeFile(dest_ / "big", "an older big");

    RecoverFailures failures;
    RecoverSettings request = settings(c.behaviour);
    request.failures = &failures;
    CatalogRecovery rec(*cat_);
    testing_support::LogFileCapture log;
    EXPECT_NE(rec.recover_selected(request), 0);
    const std::string logged = log.text();

    EXPECT_EQ(t_->fs->recovered.files, c.recovered);
    EXPECT_EQ(failures.count, c.failures.size());
    ASSERT_EQ(failures.listed.size(), c.failures.size());
    uint64_t partial = 0;
    for (size_t i = 0; i < c.failures.size(); ++i) {
      EXPECT_EQ(failures.listed[i].path, (dest_ / c.failures[i].path).string());
      EXPECT_EQ(failures.listed[i].partial, c.failures[i].partial);
      partial += c.failures[i].partial ? 1 : 0;
      EXPECT_EQ(fs::exists(dest_ / c.failures[i].path), c.failures[i].partial);
    }
    EXPECT_EQ(failures.partial, partial);
    EXPECT_EQ(state(9), 1);  // big failed in every case: still marked
    if (partial > 0) {
      const std::string copy = readFile(dest_ / "big (incomplete)");
      EXPECT_GT(copy.size(), 0u);
      EXPECT_LT(copy.size(), static_cast<size_t>(sizeOf(row(9))));
      EXPECT_EQ(copy, expectedBytes(image_, row(9)).substr(0, copy.size()));
      // The log names what could not be read: from where the copy ends.
      EXPECT_NE(logged.find("Failed to read bytes " + std::to_string(copy.size()) + " to "), std::string::npos)
          << logged;
      // Cut short, the copy lists no unreadable sectors: what it lacks is its end.
      EXPECT_TRUE(failures.listed[0].unreadable.empty());
    }
    const bool replacing = c.behaviour == kRecoverExistingOverwrite;
    EXPECT_EQ(fs::exists(dest_ / "big"), replacing);
    if (replacing) EXPECT_EQ(readFile(dest_ / "big"), "an older big");
    EXPECT_EQ(readFile(dest_ / "docs" / "a.txt"), expectedBytes(image_, row(3)));
    EXPECT_EQ(readFile(imagePath_), image_.substr(0, static_cast<size_t>(c.cut)));
  }
}

// Plain extents of an image file are copied inside the kernel, except the steps that may be
// zeros, which still become holes; with a test hook armed the same files go through the
// reader. Both ways give the same bytes, holes where a whole step of zeros lies, and the
// length of a file that ends in a hole.
TEST_F(RecoveryTest, KernelCopiesAndReadsGiveTheSameBytesAndHoles) {
  constexpr int64_t kStep = kRecReadStep;
  // Zeros from 64 KiB to 192 KiB, and a step at 256 KiB that starts with zeros but is not
  // all zeros.
  std::fill(image_.begin() + kStep, image_.begin() + 3 * kStep, '\0');
  std::fill(image_.begin() + 4 * kStep, image_.begin() + 5 * kStep, '\0');
  image_[4 * kStep + 40000] = 'x';
  writeFile(imagePath_, image_);
  const struct {
    int64_t id;
    const char* name;
    std::vector<MediaExtent> extents;
    int64_t holes;  // bytes that must not be stored
  } cases[] = {
      {10, "two zero steps inside", {MediaExtent::plain(0, 300 * 1024)}, 2 * kStep},
      {11, "a zero step after a step across extents", {MediaExtent::plain(100, kStep - 100), MediaExtent::plain(kStep, 2 * kStep)}, kStep},
      {12, "all zeros", {MediaExtent::plain(kStep, 2 * kStep)}, 2 * kStep},
      {13, "zeros first, then data", {MediaExtent::plain(4 * kStep, kStep)}, 0},
      {14, "steps across extents",
       {MediaExtent::plain(350000, 10000), MediaExtent::plain(5000, 90000), MediaExtent::plain(3 * kStep, 40000)},
       0},
  };
  std::vector<Row> rows;
  for (const auto& c : cases) rows.push_back({c.id, 1, c.name, false, c.extents, kMtime});
  build(rows);
  ASSERT_EQ(media_retain(media_), 0);
  EXPECT_TRUE(media_can_copy_out(media_));
  media_release(media_);

  std::map<std::string, std::string> copies[2];
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "kernel copy" : "reader");
    if (way == 1) xpread_inject_delays(1 << 30, 0);  // any armed hook turns the kernel copy off
    for (const auto& c : cases) mark(c.id);
    const int rc = recoverSelected();
    xpread_inject_delays(0, 0);
    ASSERT_EQ(rc, 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path file = dest_ / c.name;
      EXPECT_EQ(readFile(file), expectedBytes(image_, row(c.id)));
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, sizeOf(row(c.id)));
      // Whole blocks of the destination are taken: one more at most.
      if (c.holes > 0) EXPECT_LE(st.st_blocks * 512, sizeOf(row(c.id)) - c.holes + 4096);
    }
    copies[way] = listing();
    fs::remove_all(dest_);
  }
  EXPECT_EQ(copies[0], copies[1]);
  EXPECT_EQ(readFile(imagePath_), image_);
}

// A transparently compressed file of the sparse kind holds zeros alone, however large its
// head says it is: it becomes one hole, taking neither the space nor the time its size would.
TEST_F(RecoveryTest, SparseCompressedFileBecomesOneHole) {
  constexpr int64_t kSize = int64_t{4} << 40;
  build({{20, 1, "sparse-compressed", false,
          {MediaExtent::apfsCompressedInit(DECMPFS_TYPE_SPARSE, static_cast<uint64_t>(kSize))}, kMtime}});
  ASSERT_EQ(sizeOf(row(20)), kSize);
  mark(20);
  ASSERT_EQ(recoverSelected(), 0) << testing_support::errorListText();
  const fs::path file = dest_ / "sparse-compressed";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, int64_t{1} << 20) << "the hole was written out";
  EXPECT_EQ(t_->fs->recovered.files, 1u);
  EXPECT_EQ(readFile(imagePath_), image_);
}

// Serves the image's reads and asks for a cancel once the first 64 KiB have gone out.
int g_imageFd = -1;
int64_t g_served = 0;
int cancellingRead(FileRecord* record, void* buffer, int32_t length) {
  const ssize_t n = pread(g_imageFd, buffer, static_cast<size_t>(length), record->position);
  if (n < 0) return -1;
  record->position += n;
  g_served += n;
  if (g_served >= 65536) progress_request_cancel();
  return static_cast<int>(n);
}

TEST_F(RecoveryTest, CancelStopsWithThePartialFileLeft) {
  static VirtualFileOps ops;
  ops.read = cancellingRead;
  g_imageFd = ::open(imagePath_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(g_imageFd, 0);
  g_served = 0;
  ASSERT_EQ(vfile_register(imagePath_.c_str(), std::make_shared<VirtualFile>(&ops)), 0);
  build();
  mark(9);
  EXPECT_EQ(recoverSelected(), status::kCancelled);
  vfile_unregister(imagePath_.c_str());
  ::close(g_imageFd);

  EXPECT_FALSE(fs::exists(dest_ / "big"));
  const std::string partial = readFile(dest_ / "big (incomplete)");
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), static_cast<size_t>(sizeOf(row(9))));
  EXPECT_EQ(partial, expectedBytes(image_, row(9)).substr(0, partial.size()));
  EXPECT_EQ(n_errors(), 0);  // a cancel is no copy error
  EXPECT_EQ(t_->fs->recovered.files, 0u);
  EXPECT_EQ(state(9), 1);  // still marked: not recovered
  EXPECT_EQ(readFile(imagePath_), image_);
}

TEST_F(RecoveryTest, ForkAndAttributes) {
  build();
  CatalogRecovery rec(*cat_);
  NodeInfo info;
  ASSERT_EQ(cat_->node_info(3, &info, FS_INFO_FULL), 0);
  EXPECT_EQ(rec.copy_fork(3, FS_FORK_RSRC, [](const uint8_t*, unsigned) { return true; }, &info),
            status::kBadArgument);

  // Finder type and creator, where the destination keeps user attributes.
  fs::create_directories(dest_);
  writeFile(dest_ / "probe", "");
  if (NV::xattr::set((dest_ / "probe").string(), "probe", "x", 1) != 0)
    GTEST_SKIP() << "the temporary folder keeps no user extended attributes";
  fs::remove(dest_ / "probe");
  cat_->extra[3].type = 0x54455854;     // "TEXT"
  cat_->extra[3].creator = 0x74747874;  // "ttxt"
  char out[kRecRecoveredPathSize];
  ASSERT_EQ(rec.recover_node(3, settings(), out, sizeof out), 0);
  NV::Buffer value;
  ASSERT_EQ(NV::xattr::get(out, kRecXattrFinderInfo, value), 0);
  std::string expected = "TEXTttxt" + std::string(24, '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data()), value.size()), expected);
}

// errno and engine code as the error list shows them.
std::string withErrno(int error, int code) { return std::to_string(error * 1000 + code); }

bool keepsUserXattrs(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path probe = folder / "probe";
  writeFile(probe, "");
  const bool kept = NV::xattr::set(probe.string(), "probe", "x", 1) == 0;
  fs::remove(probe);
  return kept;
}

// Reads of the image; the first one swaps the folder being written for a link to a folder
// outside the destination, where a file of the same name waits.
std::function<void()> g_onFirstRead;
int swappingRead(FileRecord* record, void* buffer, int32_t length) {
  if (g_onFirstRead) {
    g_onFirstRead();
    g_onFirstRead = nullptr;
  }
  const ssize_t n = pread(g_imageFd, buffer, static_cast<size_t>(length), record->position);
  if (n < 0) return -1;
  record->position += n;
  return static_cast<int>(n);
}

TEST_F(RecoveryTest, AttributesFollowTheFileNotItsPath) {
  cat_->extra[3].type = 0x54455854;  // "TEXT"
  cat_->extra[3].creator = 0x74747874;
  cat_->extra[3].rsrc = {MediaExtent::plain(9000, 40)};
  static VirtualFileOps ops;
  ops.read = swappingRead;
  g_imageFd = ::open(imagePath_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(g_imageFd, 0);
  ASSERT_EQ(vfile_register(imagePath_.c_str(), std::make_shared<VirtualFile>(&ops)), 0);
  build();
  const fs::path outside = dir_ / "outside";
  if (!keepsUserXattrs(dest_) || !keepsUserXattrs(outside)) {
    vfile_unregister(imagePath_.c_str());
    ::close(g_imageFd);
    GTEST_SKIP() << "the temporary folder keeps no user extended attributes";
  }
  writeFile(outside / "a.txt", "");
  g_onFirstRead = [&] {
    fs::rename(dest_ / "docs", dest_ / "moved");
    fs::create_directory_symlink(outside, dest_ / "docs");
  };
  mark(3);
  EXPECT_EQ(recoverSelected(), 0) << testing_support::errorListText();
  vfile_unregister(imagePath_.c_str());
  ::close(g_imageFd);

  std::vector<std::string> names;
  EXPECT_EQ(NV::xattr::list((outside / "a.txt").string(), names), 0);
  EXPECT_TRUE(names.empty()) << names.front();
  EXPECT_EQ(readFile(outside / "a.txt"), "");
  NV::Buffer value;
  EXPECT_EQ(NV::xattr::get((dest_ / "moved" / "a.txt").string(), kRecXattrFinderInfo, value), 0);
  EXPECT_EQ(NV::xattr::get((dest_ / "moved" / "a.txt").string(), kRecXattrResourceFork, value), 0);
  EXPECT_EQ(value.size(), 40u);
}

TEST_F(RecoveryTest, WalkDeeperThanTheLimitStops) {
  const int levels = kCatDepthLimit + kRecDepthMargin + 10;
  std::vector<Row> chain;
  for (int i = 0; i < levels; ++i) chain.push_back({100 + i, i == 0 ? 1 : 99 + i, "d", true, {}, 0});
  chain.push_back({100 + levels, 99 + levels, "f", false, {MediaExtent::plain(0, 5)}, 0});
  build(chain);
  CatalogRecovery rec(*cat_);
  char out[kRecRecoveredPathSize] = {};
  EXPECT_EQ(rec.recover_node(100, settings(), out, sizeof out), status::kFailed);
  EXPECT_EQ(testing_support::errorListText(), "[512]");
  // The levels within the limit and its margin were written, none below them.
  int depth = 0;
  for (fs::path p = dest_ / "d"; fs::is_directory(p); p /= "d") ++depth;
  EXPECT_EQ(depth, kCatDepthLimit + kRecDepthMargin + 1);
  EXPECT_EQ(t_->fs->recovered.folders, static_cast<uint64_t>(depth));
  EXPECT_EQ(t_->fs->recovered.files, 0u);
}

// Names of the entries of the folder name inside the folder dirFd.
std::vector<std::string> namesAt(int dirFd, const std::string& name) {
  std::vector<std::string> out;
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {"(unopenable)"};
  DIR* d = fdopendir(fd);
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RecoveryTest, PathsLongerThanTheBufferAreRefusedNotCut) {
  // A chain of 200-byte folder names brings the path near the 4096-character end; its last
  // folder holds names that end the path just before, at and just past it.
  const int64_t d = static_cast<int64_t>(dest_.string().size());
  const int64_t m = (3845 - d + 200) / 201;
  std::vector<Row> extra;
  for (int64_t i = 0; i < m; ++i)
    extra.push_back({300 + i, i == 0 ? 1 : 299 + i, std::string(200, 'n'), true, {}, 0});
  const int64_t last = 299 + m;
  const size_t room = static_cast<size_t>(4095 - (d + 201 * m));  // a name ending at 4096
  ASSERT_GE(room, 50u);
  ASSERT_LE(room, 250u);
  const std::string full(room, 'a'), over(room + 1, 'b'), fits(room - 1, 'c'), at(room, 'e');
  extra.push_back({400, last, full, true, {}, 0});  // path of exactly 4096: created
  extra.push_back({401, 400, "x", false, {MediaExtent::plain(0, 3)}, 0});  // no room left
  extra.push_back({402, 400, "y", true, {}, 0});                            // no room left
  extra.push_back({403, last, over, true, {}, 0});                          // 4097
  extra.push_back({404, 403, "z", false, {MediaExtent::plain(0, 3)}, 0});
  extra.push_back({405, last, fits, false, {MediaExtent::plain(0, 3)}, 0});  // 4095
  extra.push_back({406, last, at, false, {MediaExtent::plain(0, 3)}, 0});    // 4096
  build(extra);
  CatalogRecovery rec(*cat_);
  char out[kRecRecoveredPathSize] = {};
  EXPECT_EQ(rec.recover_node(300, settings(), out, sizeof out), status::kFailed);
  const std::string tooLong368 = withErrno(ENAMETOOLONG, engine_error::kRecErrCreateFile);
  const std::string tooLong250 = withErrno(ENAMETOOLONG, engine_error::kRecErrMkdir);
  EXPECT_EQ(testing_support::errorListText(),
            "[" + tooLong368 + " 2*" + tooLong250 + " " + tooLong368 + "]");

  fs::path folder = dest_;
  for (int64_t i = 0; i < m; ++i) folder /= std::string(200, 'n');
  ASSERT_EQ(static_cast<int64_t>(folder.string().size()) + 1 + static_cast<int64_t>(room), 4096);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(namesAt(fd, "."), (std::vector<std::string>{full, fits}));
  EXPECT_EQ(namesAt(fd, full), std::vector<std::string>{});
  EXPECT_EQ(readFile(folder / fits), image_.substr(0, 3));
  ::close(fd);
  EXPECT_EQ(t_->fs->recovered.files, 1u);
  EXPECT_EQ(t_->fs->recovered.folders, static_cast<uint64_t>(m + 1));
}

TEST_F(RecoveryTest, StorageFileNamesReplaceTheFoundNames) {
  // Twenty digits and an extension of 240 bytes are more than a storage name holds.
  build({{20, 1, "long." + std::string(240, 'x'), false, {MediaExtent::plain(0, 3)}, 0}});
  t_->fs->options |= 1;
  fs::create_directories(dest_ / "docs");
  writeFile(dest_ / "docs" / "00000000000000000003.txt", "old");
  mark(3);
  mark(7);
  mark(20);
  // Storage names are unique: one that exists is the same file again and is replaced.
  EXPECT_EQ(recoverSelected(kRecoverExistingRename), status::kFailed);
  EXPECT_EQ(testing_support::errorListText(), "[611]");
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{
                           {"docs/", ""},
                           {"docs/00000000000000000003.txt", expectedBytes(image_, row(3))},
                           {"00000000000000000007", ""}}));
  EXPECT_EQ(t_->fs->recovered.files, 2u);
  EXPECT_EQ(state(3), 0);
  EXPECT_EQ(state(20), 1);  // not recovered: still marked
}

// A destination that keeps no extended attributes at all.
class RefusingRecovery : public CatalogRecovery {
 public:
  using CatalogRecovery::CatalogRecovery;
  int set_attribute(int, const char*, const void*, size_t) override { return ENOTSUP; }
};

// A resource fork or Finder information the destination refuses as an attribute lands in an
// AppleDouble "._NAME" beside the file, with both; where attributes hold them, no such file.
TEST_F(RecoveryTest, ForksTheDestinationRefusesGoIntoAppleDoubleFiles) {
  std::vector<MediaExtent> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(MediaExtent::plain(5000 + 300 * i, 11 + i));
  const std::vector<MediaExtent> small = {MediaExtent::plain(9000, 40), MediaExtent::plain(500, 7)};
  // 200 KiB is more than any Linux attribute holds, wherever the destination is.
  const std::vector<MediaExtent> large = {MediaExtent::plain(1000, 120 * 1024),
                                          MediaExtent::plain(200000, 80 * 1024)};
  struct Case {
    int64_t id;
    std::vector<MediaExtent> rsrc;
    bool typed;       // has a Finder type and creator
    bool refusing;    // the destination refuses every attribute
    bool companion;   // a "._" file is expected
  };
  const Case cases[] = {
      {3, small, true, false, false}, {6, ten, false, false, false},
      {7, large, true, false, true},  {4, small, true, true, true},
      {8, ten, false, true, true},    {9, {}, true, true, true},
  };
  for (const Case& c : cases) {
    cat_->extra[c.id].rsrc = c.rsrc;
    if (c.typed) {
      cat_->extra[c.id].type = 0x54455854;     // "TEXT"
      cat_->extra[c.id].creator = 0x74747874;  // "ttxt"
    }
  }
  build();
  if (!keepsUserXattrs(dest_)) GTEST_SKIP() << "the temporary folder keeps no user extended attributes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::unique_ptr<CatalogRecovery> rec = c.refusing ? std::make_unique<RefusingRecovery>(*cat_)
                                                      : std::make_unique<CatalogRecovery>(*cat_);
    char out[kRecRecoveredPathSize] = {};
    ASSERT_EQ(rec->recover_node(c.id, settings(), out, sizeof out), 0) << testing_support::errorListText();
    EXPECT_EQ(readFile(out), expectedBytes(image_, row(c.id)));
    const std::string fork = expectedBytes(image_, Row{c.id, 0, "", false, c.rsrc, 0});
    const std::string finder = (c.typed ? std::string("TEXTttxt") : std::string(8, '\0')) +
                               std::string(24, '\0');
    const fs::path side = fs::path(out).parent_path() / ("._" + fs::path(out).filename().string());
    ASSERT_EQ(fs::exists(side), c.companion);
    NV::Buffer value;
    if (!c.refusing) {
      if (fork.size() <= static_cast<size_t>(kRecMaxXattrValue)) {
        ASSERT_EQ(NV::xattr::get(out, kRecXattrResourceFork, value), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data()), value.size()), fork);
      } else {
        EXPECT_NE(NV::xattr::get(out, kRecXattrResourceFork, value), 0);
      }
    }
    if (!c.companion) continue;
    const std::optional<testing_support::AppleDouble> parsed = testing_support::parseAppleDouble(readFile(side));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->finder, finder);
    if (c.rsrc.empty()) {
      EXPECT_FALSE(parsed->fork.has_value());
    } else {
      ASSERT_TRUE(parsed->fork.has_value());
      EXPECT_EQ(*parsed->fork, fork);
    }
  }
  EXPECT_EQ(n_errors(), 0);
  EXPECT_EQ(t_->fs->recovered.files, std::size(cases));
  EXPECT_EQ(readFile(imagePath_), image_);
}

// The companion follows its file: a new file's companion is new as well (an existing one is
// never replaced under a free name), a replaced file's companion replaces the old one
// without writing through it, and one that can't be named or written fails the file.
TEST_F(RecoveryTest, AppleDoubleFilesFollowTheirFilesRules) {
  const std::vector<MediaExtent> fork = {MediaExtent::plain(9000, 40)};
  cat_->extra[3].rsrc = fork;
  const std::string longName(254, 'l');
  build({{20, 1, longName, false, {MediaExtent::plain(0, 3)}, 0}});
  cat_->extra[20].rsrc = fork;
  const std::string forkBytes = image_.substr(9000, 40);
  const fs::path docs = dest_ / "docs";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);

  // Overwrite: the stale companion (a hard link to a file outside) is replaced.
  fs::create_directories(docs);
  writeFile(docs / "a.txt", "old");
  writeFile(outside / "stale", "stale");
  fs::create_hard_link(outside / "stale", docs / "._a.txt");
  mark(3);
  RefusingRecovery rec(*cat_);
  ASSERT_EQ(rec.recover_selected(settings(kRecoverExistingOverwrite)), 0)
      << testing_support::errorListText();
  EXPECT_EQ(readFile(outside / "stale"), "stale");
  std::optional<testing_support::AppleDouble> parsed = testing_support::parseAppleDouble(readFile(docs / "._a.txt"));
  ASSERT_TRUE(parsed && parsed->fork);
  EXPECT_EQ(*parsed->fork, forkBytes);

  // New name: "a-01.txt" is free, its companion name is not: refused, nothing replaced.
  writeFile(docs / "._a-01.txt", "someone else's");
  clear_errors();
  mark(3);
  EXPECT_EQ(rec.recover_selected(settings(kRecoverExistingRename)), status::kFailed);
  EXPECT_EQ(testing_support::errorListText(), "[" + withErrno(EEXIST, engine_error::kRecErrCreateFile) + "]");
  EXPECT_EQ(readFile(docs / "._a-01.txt"), "someone else's");
  EXPECT_EQ(readFile(docs / "a-01.txt"), expectedBytes(image_, row(3)));
  EXPECT_EQ(state(3), 1);  // still marked: not recovered
  mark(3, 0);

  // A name with no room for the prefix: the file is written, the failure reported.
  clear_errors();
  char out[kRecRecoveredPathSize] = {};
  EXPECT_EQ(rec.recover_node(20, settings(), out, sizeof out), status::kFailed);
  EXPECT_EQ(testing_support::errorListText(),
            "[" + withErrno(ENAMETOOLONG, engine_error::kRecErrCreateFile) + "]");
  EXPECT_EQ(readFile(dest_ / longName), image_.substr(0, 3));
}

// A companion that can't be written whole fails its file and is not left half written.
TEST_F(RecoveryTest, FailedAppleDoubleWriteIsReported) {
  cat_->extra[3].rsrc = {MediaExtent::plain(1000, 200 * 1024)};
  build();
  mark(3);
  // In a fresh process, as above: a fork could inherit another thread's allocator lock.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto limited = [&] {
    // A file-size limit above the data, below the fork.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int rc = recoverSelected();
    int code = 0;
    if (rc == 0) code |= 1;
    if (t_->fs->recovered.files != 0) code |= 2;
    if (testing_support::errorListText() != "[" + withErrno(EFBIG, engine_error::kRecErrCopyFork) + "]")
      code |= 4;
    if (t_->fs->selected.files != 1) code |= 8;
    if (listing() != std::map<std::string, std::string>{{"docs/", ""},
                                                       {"docs/a.txt", expectedBytes(image_, row(3))}})
      code |= 16;
    _exit(code);
  };
  EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RecoveryTest, UnreadableNodesAreReportedAndTheirSiblingsRecovered) {
  struct Case {
    int64_t broken;
    int result;
    const char* errors;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {5, -12, "[248]", {"docs/deep/", "docs/deep/c"}},
      {4, status::kFailed, "[252]", {"docs/b.bin"}},
  };
  build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken);
    fs::remove_all(dest_);
    clear_errors();
    cat_->extra[c.broken].broken = true;
    mark(1);
    EXPECT_EQ(recoverSelected(), c.result);
    EXPECT_EQ(testing_support::errorListText(), c.errors);
    std::map<std::string, std::string> expected = {{"docs/", ""}, {"docs/deep/", ""}};
    for (int64_t id : {3, 4, 6}) {
      const std::string rel = (id == 6 ? "docs/deep/" : "docs/") + row(id).name;
      expected[rel] = expectedBytes(image_, row(id));
    }
    for (int64_t id : {7, 8, 9}) expected[row(id).name] = expectedBytes(image_, row(id));
    for (const std::string& rel : c.missing) expected.erase(rel);
    EXPECT_EQ(listing(), expected);
    EXPECT_NE(state(c.broken), 0);  // still marked: not recovered
    EXPECT_EQ(state(3), 0);
    cat_->extra[c.broken].broken = false;
    mark(1, 0);
  }

  // A node outside the selection has no selection to read.
  clear_errors();
  CatalogRecovery rec(*cat_);
  char out[kRecRecoveredPathSize] = {};
  EXPECT_EQ(rec.recover_node(int64_t{1} << 30, settings(), out, sizeof out), status::kFailed);
  EXPECT_EQ(testing_support::errorListText(), "[247]");
}

TEST(InvokingUser, FromTheElevationVariables) {
  struct Case {
    const char* sudoUid;
    const char* sudoGid;
    const char* pkexecUid;
    bool found;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {"1000", "1001", nullptr, true, 1000, 1001},
      {nullptr, nullptr, nullptr, false, 0, 0},
      {"0", "0", nullptr, false, 0, 0},
      {"12x", nullptr, nullptr, false, 0, 0},
      {"-5", nullptr, nullptr, false, 0, 0},
      {"99999999999", nullptr, nullptr, false, 0, 0},
      {nullptr, nullptr, "1234", true, 1234, 0},
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv env(
        {{"SUDO_UID", c.sudoUid}, {"SUDO_GID", c.sudoGid}, {"PKEXEC_UID", c.pkexecUid}});
    NV::platform::InvokingUser user;
    const bool found = NV::platform::invoking_user(&user);
    if (geteuid() != 0) {
      EXPECT_FALSE(found);  // only an elevated process hands files over
      continue;
    }
    EXPECT_EQ(found, c.found) << (c.sudoUid ? c.sudoUid : "") << (c.pkexecUid ? c.pkexecUid : "");
    if (found && c.found) {
      EXPECT_EQ(user.uid, c.uid);
      if (c.gid != 0) {
        EXPECT_EQ(user.gid, c.gid);
      }
    }
  }
}

// Named streams (NTFS alternate data streams) become user attributes of their names. One
// larger than an attribute holds, or one the destination refuses, is kept in a file of its own
// beside the file, "NAME:STREAM" under the naming rules, or "NAME:STREAM-NN" where another
// file has that name already (it stays as it was). Where the stream cannot be read, the file
// is written whole but reported as recovered only in part, naming the streams left out, and
// stays marked.
TEST_F(RecoveryTest, NamedStreamsTheDestinationRefusesAreKeptBesideTheFile) {
  build();
  ASSERT_EQ(cat_->add_stream(3, 0, "Zone.Identifier", 26, {MediaExtent::plain(7000, 26)}), 0);
  ASSERT_EQ(cat_->add_stream(3, 1, "huge", kRecMaxXattrValue + 1,
                             {MediaExtent::plain(0, kRecMaxXattrValue + 1)}), 0);
  // A stream whose extent lies past the end of the medium: nothing of it can be read.
  ASSERT_EQ(cat_->add_stream(4, 0, "lost", 100, {MediaExtent::plain(10 << 20, 100)}), 0);
  // A stream of a tebibyte that stores 100 bytes after its hole.
  constexpr int64_t kTiB = int64_t{1} << 40;
  ASSERT_EQ(cat_->add_stream(6, 0, "sparse", kTiB + 100, {MediaExtent::sparse(kTiB), MediaExtent::plain(9000, 100)}),
            0);
  ASSERT_EQ(cat_->ensure_reading(), 0);
  std::vector<CatStream> streams;
  ASSERT_EQ(cat_->get_streams(3, &streams), 0);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].name, "Zone.Identifier");
  EXPECT_EQ(streams[1].which, kCatFirstStreamFork + 1);
  if (!keepsUserXattrs(dest_)) GTEST_SKIP() << "the temporary folder keeps no user extended attributes";
  const std::string zone = image_.substr(7000, 26), huge = image_.substr(0, kRecMaxXattrValue + 1);
  const auto sideName = [](const std::string& leaf, const std::string& stream) {
    return sanitize_file_name((leaf + ":" + stream).c_str(), 255);
  };
  const struct {
    const char* name;
    bool refusing;         // the destination keeps no attributes
    bool plantHuge;        // another file already has the name of "huge"'s stream file
    std::map<std::string, std::string> attributes, sides;  // expected on and beside a.txt
    std::string leftOut;   // "" when a.txt is recovered whole
  } cases[] = {
      {"attributes held", false, false, {{"Zone.Identifier", zone}}, {{"huge", huge}}, ""},
      {"attributes refused", true, false, {}, {{"Zone.Identifier", zone}, {"huge", huge}}, ""},
      {"stream file's name taken", false, true, {{"Zone.Identifier", zone}}, {{"huge-01", huge}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_ / "docs");
    const fs::path planted = dest_ / "docs" / sideName("a.txt", "huge");
    if (c.plantHuge) writeFile(planted, "someone else's");
    clear_errors();
    mark(3);
    RecoverFailures failures;
    RecoverSettings request = settings();
    request.failures = &failures;
    std::unique_ptr<CatalogRecovery> rec = c.refusing ? std::make_unique<RefusingRecovery>(*cat_)
                                                      : std::make_unique<CatalogRecovery>(*cat_);
    const int rc = rec->recover_selected(request);
    const fs::path out = dest_ / "docs" / "a.txt";
    EXPECT_EQ(readFile(out), expectedBytes(image_, row(3)));
    for (const std::string name : {"Zone.Identifier", "huge", "huge-01"}) {
      NV::Buffer value;
      const auto attribute = c.attributes.find(name);
      if (attribute == c.attributes.end()) {
        EXPECT_NE(NV::xattr::get(out.string(), name, value), 0) << name;
      } else {
        ASSERT_EQ(NV::xattr::get(out.string(), name, value), 0) << name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data()), value.size()), attribute->second);
      }
      const auto side = c.sides.find(name);
      if (side != c.sides.end()) EXPECT_EQ(readFile(dest_ / "docs" / sideName("a.txt", name)), side->second) << name;
    }
    if (c.plantHuge) EXPECT_EQ(readFile(planted), "someone else's");
    EXPECT_FALSE(fs::exists(dest_ / "docs" / "._a.txt"));
    if (c.leftOut.empty()) {
      EXPECT_EQ(rc, 0) << testing_support::errorListText();
      EXPECT_EQ(failures.count, 0u);
      EXPECT_EQ(state(3), 0);
      continue;
    }
    EXPECT_EQ(rc, status::kMissingData);
    ASSERT_EQ(failures.count, 1u);
    EXPECT_EQ(failures.left_out, 1u);
    EXPECT_EQ(failures.partial, 0u);
    EXPECT_EQ(failures.listed[0].path, out.string());
    EXPECT_EQ(failures.listed[0].left_out, c.leftOut);
    EXPECT_EQ(t_->fs->recovered.files, 0u);
    EXPECT_EQ(state(3), 1);  // still marked: not recovered whole
    mark(3, 0);
  }

  // A stream that cannot be read is named as left out; the file's own bytes are there.
  fs::remove_all(dest_);
  RecoverFailures failures;
  RecoverSettings request = settings();
  request.failures = &failures;
  mark(4);
  CatalogRecovery rec(*cat_);
  EXPECT_EQ(rec.recover_selected(request), status::kMissingData);
  EXPECT_EQ(readFile(dest_ / "docs" / "b.bin"), expectedBytes(image_, row(4)));
  ASSERT_EQ(failures.listed.size(), 1u);
  EXPECT_EQ(failures.listed[0].left_out, "stream \"lost\"");

  // The stream's file is written as the file's data is: its hole stays a hole.
  fs::remove_all(dest_);
  char out[kRecRecoveredPathSize] = {};
  ASSERT_EQ(rec.recover_node(6, settings(), out, sizeof out), 0) << testing_support::errorListText();
  const fs::path sparse = fs::path(out).parent_path() / sanitize_file_name("c:sparse", 255);
  struct stat st {};
  ASSERT_EQ(::stat(sparse.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kTiB + 100);
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, int64_t{1} << 20) << "the hole was written out";
  std::ifstream in(sparse, std::ios::binary);
  in.seekg(kTiB);
  std::string tail(100, '\0');
  in.read(tail.data(), 100);
  EXPECT_EQ(tail, image_.substr(9000, 100));
  EXPECT_EQ(readFile(imagePath_), image_);
}

// The files of one folder's recovered contents, name -> bytes.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) out[entry.path().filename().string()] = readFile(entry.path());
  return out;
}

// A stream's file is a file of the recovery like any other: beside a real file that has its
// name ("a.txt:s" beside "a.txt" with a stream "s", under either name rule) neither replaces
// the other, whatever the existing-file choice, and a second recovery into the same folder
// finds the same names. The real file keeps its own name, wherever the walk meets it, and
// the stream takes "NAME:STREAM-01", which the log names.
TEST_F(RecoveryTest, AStreamFileAndAFileOfItsNameNeverReplaceEachOther) {
  // a.txt's stream is met before the real file of its name, e.txt's after it; the real e
  // file has the stream's size, which "skip" looks at.
  build({{20, 2, "a.txt:s", false, {MediaExtent::plain(8000, 40)}, 0},
         {21, 1, "other", true, {}, 0},
         {22, 21, "e.txt:s", false, {MediaExtent::plain(8100, 26)}, 0},
         {23, 21, "e.txt", false, {MediaExtent::plain(8200, 5)}, 0}});
  ASSERT_EQ(cat_->add_stream(3, 0, "s", 26, {MediaExtent::plain(7000, 26)}), 0);
  ASSERT_EQ(cat_->add_stream(23, 0, "s", 26, {MediaExtent::plain(7100, 26)}), 0);
  ASSERT_EQ(cat_->ensure_reading(), 0);
  const struct {
    int mode;
    int behaviour;
  } cases[] = {
      {kRecoverNameWindows, kRecoverExistingOverwrite}, {kRecoverNameWindows, kRecoverExistingSkip},
      {kRecoverNameWindows, kRecoverExistingRename},    {kRecoverNameUnix, kRecoverExistingOverwrite},
      {kRecoverNameUnix, kRecoverExistingSkip},         {kRecoverNameUnix, kRecoverExistingRename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name rules " + std::to_string(c.mode) + ", existing files " + std::to_string(c.behaviour));
    set_recover_name_mode(c.mode);
    fs::remove_all(dest_);
    const auto expected = [&](const char* leaf, int64_t real, int64_t withStream, int64_t streamAt) {
      return std::map<std::string, std::string>{
          {leaf, expectedBytes(image_, row(withStream))},
          {sanitize_file_name((std::string(leaf) + ":s").c_str(), 255), expectedBytes(image_, row(real))},
          {sanitize_file_name((std::string(leaf) + ":s-01").c_str(), 255),
           image_.substr(static_cast<size_t>(streamAt), 26)}};
    };
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      mark(3);
      mark(20);
      mark(21);
      clear_errors();
      RecoverFailures failures;
      RecoverSettings request = settings(c.behaviour);
      request.failures = &failures;
      RefusingRecovery rec(*cat_);
      int rc = -1;
      const std::string log = testing_support::logOf([&] { rc = rec.recover_selected(request); });
      EXPECT_EQ(rc, 0) << testing_support::errorListText();
      EXPECT_EQ(failures.count, 0u);
      const std::map<std::string, std::string> docs = filesIn(dest_ / "docs"), other = filesIn(dest_ / "other");
      if (run == 1 || c.behaviour != kRecoverExistingRename) {
        EXPECT_EQ(docs, expected("a.txt", 20, 3, 7000));
        EXPECT_EQ(other, expected("e.txt", 22, 23, 7100));
        // The log names where the stream went (a skipped file's stream is not written again).
        const std::string kept = (dest_ / "docs" / sanitize_file_name("a.txt:s-01", 255)).string();
        if (run == 1 || c.behaviour == kRecoverExistingOverwrite)
          EXPECT_NE(log.find("is kept in \"" + kept + "\""), std::string::npos) << log;
        continue;
      }
      // Under new names the second copies are beside the first, which stay as they were.
      for (const auto& [name, bytes] : expected("a.txt", 20, 3, 7000)) EXPECT_EQ(docs.at(name), bytes) << name;
      std::multiset<std::string> contents;
      for (const auto& entry : docs) contents.insert(entry.second);
      for (const auto& [name, bytes] : expected("a.txt", 20, 3, 7000)) EXPECT_EQ(contents.count(bytes), 2u) << name;
      EXPECT_EQ(docs.size(), 6u);
    }
  }
  set_recover_name_mode(kRecoverNameWindows);
  EXPECT_EQ(readFile(imagePath_), image_);
}

// Two found files of one folder whose names become one under the name rules ("x:y" and
// "x#3Ay" under Windows rules) are both kept: the second takes a free "-NN" name also when
// existing files are overwritten or skipped, which applies only to what was there before the
// recovery, so that a second recovery into the same folder finds each where it left it.
TEST_F(RecoveryTest, FoundFilesOfOneNameUnderTheRulesAreBothKept) {
  build({{30, 1, "twins", true, {}, 0},
         {31, 30, "x:y", false, {MediaExtent::plain(8000, 10)}, 0},
         {32, 30, "x#3Ay", false, {MediaExtent::plain(8100, 20)}, 0},
         {33, 30, "z:y", false, {MediaExtent::plain(8200, 10)}, 0},
         {34, 30, "z#3Ay", false, {MediaExtent::plain(8300, 10)}, 0}});
  set_recover_name_mode(kRecoverNameWindows);
  const std::map<std::string, std::string> expected = {
      {"x#3Ay", expectedBytes(image_, row(31))}, {"x#3Ay-01", expectedBytes(image_, row(32))},
      {"z#3Ay", expectedBytes(image_, row(33))}, {"z#3Ay-01", expectedBytes(image_, row(34))}};
  for (const int behaviour : {kRecoverExistingOverwrite, kRecoverExistingSkip}) {
    SCOPED_TRACE(behaviour);
    fs::remove_all(dest_);
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      mark(30);
      EXPECT_EQ(recoverSelected(behaviour), 0) << testing_support::errorListText();
      EXPECT_EQ(filesIn(dest_ / "twins"), expected);
      EXPECT_EQ(state(30), 0);
    }
  }
}

// Two found files of one name in a folder (a flat volume's directory holds such), on a source
// cut short inside or before the first: the first, kept in part or not at all, keeps its name
// from the second, which takes "NAME-01" as it does when the first is copied whole, so that
// the second never passes for the first under its name. Run again, the recovery adds nothing.
TEST_F(RecoveryTest, AFileThatFailsKeepsItsNameFromAFileOfThatName) {
  const struct {
    const char* name;
    std::vector<MediaExtent> extents;  // the first file's; the source is cut at 140000
    const char* first;                 // what its copy is called, null when none is kept
    size_t kept;                       // and the bytes it holds, from byte 100000
  } cases[] = {
      {"copied whole", {MediaExtent::plain(100000, 2000)}, "t", 2000},
      {"cut inside it", {MediaExtent::plain(100000, 1000), MediaExtent::plain(150000, 1000)}, "t (incomplete)", 1000},
      {"cut before it", {MediaExtent::plain(150000, 2000)}, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithImageCutAt(140000);
    build({{30, 1, "twins", true, {}, 0},
           {31, 30, "t", false, c.extents, 0},
           {32, 30, "t", false, {MediaExtent::plain(8000, 10)}, 0}});
    std::map<std::string, std::string> expected = {{"t-01", image_.substr(8000, 10)}};
    if (c.first) expected[c.first] = image_.substr(100000, c.kept);
    for (const int behaviour : {kRecoverExistingOverwrite, kRecoverExistingSkip}) {
      SCOPED_TRACE(behaviour);
      fs::remove_all(dest_);
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        mark(30);
        RecoverFailures failures;
        RecoverSettings request = settings(behaviour);
        request.failures = &failures;
        CatalogRecovery rec(*cat_);
        const int rc = rec.recover_selected(request);
        EXPECT_EQ(filesIn(dest_ / "twins"), expected);
        if (c.kept == 2000) {
          EXPECT_EQ(rc, 0);
          EXPECT_EQ(failures.count, 0u);
          continue;
        }
        EXPECT_NE(rc, 0);
        ASSERT_EQ(failures.listed.size(), 1u);
        EXPECT_EQ(failures.listed[0].partial, c.first != nullptr);
        EXPECT_EQ(failures.listed[0].path, (dest_ / "twins" / (c.first ? c.first : "t")).string());
      }
    }
  }
}

// A folder's named streams are kept as a file's are: attributes of the folder, or files
// "FOLDER:STREAM" beside it where the destination refuses them. A stream that can be kept
// nowhere (unreadable) leaves the folder listed as recovered only in part, naming it; its
// files are recovered all the same.
TEST_F(RecoveryTest, NamedStreamsOfAFolderAreKeptAsAFilesAre) {
  build();
  ASSERT_EQ(cat_->add_stream(2, 0, "t", 30, {MediaExtent::plain(7200, 30)}), 0);
  ASSERT_EQ(cat_->add_stream(2, 1, "huge", kRecMaxXattrValue + 1, {MediaExtent::plain(0, kRecMaxXattrValue + 1)}),
            0);
  ASSERT_EQ(cat_->add_stream(5, 0, "lost", 100, {MediaExtent::plain(10 << 20, 100)}), 0);
  ASSERT_EQ(cat_->ensure_reading(), 0);
  const bool held = keepsUserXattrs(dest_);
  const std::string t = image_.substr(7200, 30), huge = image_.substr(0, kRecMaxXattrValue + 1);
  for (const bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "attributes refused" : "attributes held");
    if (!refusing && !held) continue;
    fs::remove_all(dest_);
    clear_errors();
    mark(1);
    RecoverFailures failures;
    RecoverSettings request = settings();
    request.failures = &failures;
    std::unique_ptr<CatalogRecovery> rec = refusing ? std::make_unique<RefusingRecovery>(*cat_)
                                                    : std::make_unique<CatalogRecovery>(*cat_);
    EXPECT_EQ(rec->recover_selected(request), status::kMissingData);
    NV::Buffer value;
    if (refusing) {
      EXPECT_EQ(readFile(dest_ / "docs#3At"), t);
      EXPECT_NE(NV::xattr::get((dest_ / "docs").string(), "t", value), 0);
    } else {
      ASSERT_EQ(NV::xattr::get((dest_ / "docs").string(), "t", value), 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data()), value.size()), t);
      EXPECT_FALSE(fs::exists(dest_ / "docs#3At"));
    }
    EXPECT_EQ(readFile(dest_ / "docs#3Ahuge"), huge);
    // The folder whose stream could not be read is named; everything below it is there.
    ASSERT_EQ(failures.count, 1u);
    EXPECT_EQ(failures.left_out, 1u);
    EXPECT_EQ(failures.listed[0].path, (dest_ / "docs" / "deep").string());
    EXPECT_EQ(failures.listed[0].left_out, "stream \"lost\"");
    EXPECT_EQ(readFile(dest_ / "docs" / "deep" / "c"), expectedBytes(image_, row(6)));
    EXPECT_EQ(readFile(dest_ / "docs" / "a.txt"), expectedBytes(image_, row(3)));
    EXPECT_EQ(t_->fs->recovered.files, 6u);
    mark(1, 0);
  }
  EXPECT_EQ(readFile(imagePath_), image_);
}

// An AppleDouble companion pairs with its file by name alone, so it gives way to a found file
// of its name ("._a.txt" beside "a.txt"): that file is recovered under its own name, whatever
// the existing-file choice, and "a.txt" fails as recovered without what its companion was to
// hold.
TEST_F(RecoveryTest, AnAppleDoubleCompanionGivesWayToAFileOfItsName) {
  cat_->extra[3].type = 0x54455854;     // "TEXT"
  cat_->extra[3].creator = 0x74747874;  // "ttxt"
  build({{40, 2, "._a.txt", false, {MediaExtent::plain(8000, 15)}, 0}});
  for (const int behaviour : {kRecoverExistingRename, kRecoverExistingOverwrite, kRecoverExistingSkip}) {
    SCOPED_TRACE(behaviour);
    fs::remove_all(dest_);
    clear_errors();
    mark(3);
    mark(40);
    RecoverFailures failures;
    RecoverSettings request = settings(behaviour);
    request.failures = &failures;
    RefusingRecovery rec(*cat_);
    EXPECT_EQ(rec.recover_selected(request), status::kFailed);
    EXPECT_EQ(filesIn(dest_ / "docs"), (std::map<std::string, std::string>{
                                           {"a.txt", expectedBytes(image_, row(3))},
                                           {"._a.txt", expectedBytes(image_, row(40))}}));
    ASSERT_EQ(failures.count, 1u);
    EXPECT_EQ(failures.listed[0].path, (dest_ / "docs" / "a.txt").string());
    EXPECT_EQ(failures.listed[0].left_out, "Finder information");
    EXPECT_EQ(testing_support::errorListText(), "[" + withErrno(EEXIST, engine_error::kRecErrCreateFile) + "]");
    EXPECT_EQ(state(3), 1);  // still marked: not recovered whole
    EXPECT_EQ(state(40), 0);
    mark(3, 0);
  }
}

// Stream names come from the medium: the log names them, the files they belong to and the
// files they are kept in with their control characters escaped, so that none of them reaches
// a terminal that shows the log.
TEST_F(RecoveryTest, StreamNamesReachTheLogEscaped) {
  build();
  ASSERT_EQ(cat_->add_stream(3, 0, "huge\a\x1b[2J", kRecMaxXattrValue + 1,
                             {MediaExtent::plain(0, kRecMaxXattrValue + 1)}), 0);
  ASSERT_EQ(cat_->add_stream(4, 0, "lost\x1b]0;title\a", 100, {MediaExtent::plain(10 << 20, 100)}), 0);
  ASSERT_EQ(cat_->ensure_reading(), 0);
  mark(3);
  mark(4);
  testing_support::LogFileCapture log;
  CatalogRecovery rec(*cat_);
  EXPECT_EQ(rec.recover_selected(settings()), status::kMissingData);
  const std::string text = log.text();
  EXPECT_EQ(text.find_first_of("\a\x1b"), std::string::npos) << text;
  EXPECT_NE(text.find("Stream \"huge#07#1B[2J\" of"), std::string::npos) << text;
  EXPECT_NE(text.find("Can't read stream \"lost#1B]0;title#07\" of"), std::string::npos) << text;
  EXPECT_NE(text.find("is recovered without stream \"lost#1B]0;title#07\""), std::string::npos) << text;
  EXPECT_EQ(readFile(imagePath_), image_);
}

}  // namespace

// Threads of the process, to tell whether a recovery used copy threads of its own.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many files in one folder are copied on copy threads, finished in the walk's order: the
// same names (duplicates among them), bytes, failures, error list, counts and marks as a
// recovery one file at a time through the reader, with files that fail in the middle (one
// the source cuts short, one wholly beyond it, one whose node can't be read).
TEST_F(RecoveryTest, ManyFilesOnCopyThreadsGiveWhatOneAtATimeGives) {
  constexpr int64_t kFolder = 20;
  constexpr int64_t kCut = kFolder + 11;         // runs past the image's end: partial copy kept
  constexpr int64_t kBeyond = kFolder + 21;      // wholly beyond it: nothing written
  constexpr int64_t kUnreadable = kFolder + 33;  // its node can't be read
  const int64_t imageSize = static_cast<int64_t>(image_.size());
  std::vector<Row> rows = {{kFolder, 1, "many", true, {}, 0}};
  for (int64_t id = kFolder + 1; id <= kFolder + 44; ++id) {
    const int64_t i = id - kFolder;
    const std::string name = i % 5 == 0 ? "same.bin" : "f" + std::to_string(i) + ".bin";
    std::vector<MediaExtent> extents = {MediaExtent::plain((i * 7919) % 300000, 1000 + i * 97)};
    if (i % 7 == 0) extents.push_back(MediaExtent::plain((i * 104729) % 300000, 3000));
    // Two large enough to go to the copy threads.
    if (id == kFolder + 12) extents = {MediaExtent::plain(1000, 300 * 1024)};
    if (id == kFolder + 25) extents = {MediaExtent::plain(50000, 100000), MediaExtent::plain(200000, 190000)};
    if (id == kCut) extents = {MediaExtent::plain(imageSize - 100000, 150000)};
    if (id == kBeyond) extents = {MediaExtent::plain(imageSize + 4096, 2000)};
    rows.push_back({id, kFolder, name, false, extents, kMtime + id});
  }
  build(rows);
  cat_->extra[kUnreadable].broken = true;

  struct Outcome {
    int rc = 0;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, bool>> failed;
    std::string errors;
    uint64_t recovered = 0;
    uint64_t stillSelected = 0;
    std::vector<int> states;
    size_t threadsAdded = 0;
  };
  Outcome outcomes[2];
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "copy threads" : "one at a time");
    Outcome& o = outcomes[way];
    clear_errors();
    mark(1);
    if (way == 1) xpread_inject_delays(1 << 30, 0);  // no kernel copy: nothing is handed over
    RecoverFailures failures;
    RecoverSettings request = settings();
    request.failures = &failures;
    {
      CatalogRecovery rec(*cat_);
      const size_t before = threadCount();
      o.rc = rec.recover_selected(request);
      o.threadsAdded = threadCount() - before;
    }
    xpread_inject_delays(0, 0);
    o.files = listing();
    for (const auto& f : failures.listed) o.failed.push_back({fs::relative(f.path, dest_).string(), f.partial});
    o.errors = testing_support::errorListText();
    o.recovered = t_->fs->recovered.files;
    o.stillSelected = t_->fs->selected.files;
    for (const Row& r : rows_) o.states.push_back(state(r.id));
    fs::remove_all(dest_);
    mark(1, 0);
  }
  const Outcome& threaded = outcomes[0];
  EXPECT_GT(threaded.threadsAdded, outcomes[1].threadsAdded);
  EXPECT_NE(threaded.rc, 0);
  // The failures in the walk's order, the node that can't be read last.
  ASSERT_EQ(threaded.failed.size(), 3u);
  EXPECT_EQ(threaded.failed[0], std::make_pair(std::string("many/f11 (incomplete).bin"), true));
  EXPECT_EQ(threaded.failed[1], std::make_pair(std::string("many/f21.bin"), false));
  EXPECT_FALSE(threaded.failed[2].second);
  EXPECT_EQ(threaded.recovered, 47u);  // six files of the tree, 44 of the folder, less three
  EXPECT_EQ(threaded.stillSelected, 3u);
  // Every file of the folder with its bytes; the duplicate names as one at a time gives them.
  size_t inFolder = 0;
  for (const auto& [rel, bytes] : threaded.files) inFolder += rel.rfind("many/", 0) == 0 && rel != "many/" ? 1 : 0;
  EXPECT_EQ(inFolder, 44u - 3u + 1u);  // with the partial copy
  for (const Row& r : rows) {
    if (r.dir || r.name == "same.bin" || r.id == kCut || r.id == kBeyond || r.id == kUnreadable) continue;
    EXPECT_EQ(threaded.files.at("many/" + r.name), expectedBytes(image_, r)) << r.name;
  }
  EXPECT_EQ(threaded.files.at("many/same.bin"), expectedBytes(image_, row(kFolder + 5)));
  const std::string cut = threaded.files.at("many/f11 (incomplete).bin");
  EXPECT_GE(cut.size(), static_cast<size_t>(kRecReadStep));
  EXPECT_EQ(cut, expectedBytes(image_, row(kCut)).substr(0, cut.size()));
  EXPECT_EQ(threaded.files, outcomes[1].files);
  EXPECT_EQ(threaded.failed, outcomes[1].failed);
  EXPECT_EQ(threaded.errors, outcomes[1].errors);
  EXPECT_EQ(threaded.rc, outcomes[1].rc);
  EXPECT_EQ(threaded.recovered, outcomes[1].recovered);
  EXPECT_EQ(threaded.stillSelected, outcomes[1].stillSelected);
  EXPECT_EQ(threaded.states, outcomes[1].states);
  EXPECT_EQ(readFile(imagePath_), image_);
}
