#include "backend/scan_store/catalog/catalog_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "backend/scan_store/catalog/catdb.h"
#include "tests/backend/scan_store/catalog/test_catalog.h"
#include "tests/support/test_support.h"

using catalog_test::SelPath;
using catalog_test::TestFs;
using testing_support::TempDir;

namespace {

// The tree of every test, root id 1:
//   1 root/
//     2 docs/
//       3 a (100)   4 b (50)
//       5 deep/
//         6 c (7)
//     7 d (20)
//     8 empty/
struct Node {
  int64_t id;
  int64_t pid;
  bool dir;
  int64_t size;
};
const Node kTree[] = {{2, 1, true, 0},  {3, 2, false, 100}, {4, 2, false, 50}, {5, 2, true, 0},
                      {6, 5, false, 7}, {7, 1, false, 20},  {8, 1, true, 0}};
// Ancestors of each node, nearest first, up to the root.
const std::map<int64_t, std::vector<int64_t>> kAncestors = {
    {2, {1}}, {3, {2, 1}}, {4, {2, 1}}, {5, {2, 1}}, {6, {5, 2, 1}}, {7, {1}}, {8, {1}}};

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { build(*t); }

  static void build(TestFs& fs) {
    ASSERT_EQ(fs.cat->add_node(1, std::nullopt, "root", true, 0), 0);
    for (const Node& n : kTree)
      ASSERT_EQ(fs.cat->add_node(n.id, n.pid, "n" + std::to_string(n.id), n.dir, n.size), 0);
    ASSERT_EQ(fs.cat->ensure_reading(), 0);
  }

  int mark(int64_t node, int value) {
    std::vector<int64_t> path = {node};
    if (node != 1 && node != kCatRootPseudoKeynum)
      for (int64_t a : kAncestors.at(node)) path.push_back(a);
    SelPath p(path);
    return t->cat->set_selection(p.array, value);
  }

  int state(int64_t node) {
    int s = -1;
    EXPECT_EQ(t->cat->get_selection(node, &s), 0);
    return s;
  }

  std::vector<int> states() {
    std::vector<int> out;
    for (int64_t id = 1; id <= 8; ++id) out.push_back(state(id));
    return out;
  }

  // Counters recomputed from the states: every folder not at 0, every file at 1.
  TreeInfo modelCounters() {
    TreeInfo info{};
    if (state(1) != 0) info.folders += 1;
    for (const Node& n : kTree) {
      const int s = state(n.id);
      if (n.dir && s != 0) info.folders += 1;
      if (!n.dir && s == 1) {
        info.files += 1;
        info.bytes += static_cast<uint64_t>(n.size);
      }
    }
    return info;
  }

  void expectCounters(uint64_t folders, uint64_t files, uint64_t bytes) {
    EXPECT_EQ(t->fs->selected.folders, folders);
    EXPECT_EQ(t->fs->selected.files, files);
    EXPECT_EQ(t->fs->selected.bytes, bytes);
  }

  std::string selPath() const { return (dir / kSelStateFileName).string(); }

  TempDir dir;
  std::unique_ptr<TestFs> t = std::make_unique<TestFs>(dir.str(), 1);
};

TEST_F(SelectionTest, MarkingPropagatesBothWays) {
  struct Step {
    int64_t node;
    int value;
    std::vector<int> states;  // of keynums 1..8
    uint64_t folders, files, bytes;
  };
  const Step steps[] = {
      // One of two files: its folder and the root become partly selected.
      {3, 1, {2, 2, 1, 0, 0, 0, 0, 0}, 2, 1, 100},
      {3, 1, {2, 2, 1, 0, 0, 0, 0, 0}, 2, 1, 100},  // again: nothing changes
      {4, 1, {2, 2, 1, 1, 0, 0, 0, 0}, 2, 2, 150},
      // The whole folder: the subfolder and its file follow.
      {2, 1, {2, 1, 1, 1, 1, 1, 0, 0}, 3, 3, 157},
      {7, 1, {2, 1, 1, 1, 1, 1, 1, 0}, 3, 4, 177},
      // The empty folder: the root's children are all 1 now.
      {8, 1, {1, 1, 1, 1, 1, 1, 1, 1}, 4, 4, 177},
      // Unmarking deep inside: the subfolder empties, the ancestors become partly selected.
      {6, 0, {2, 2, 1, 1, 0, 0, 1, 1}, 3, 3, 170},
      // Unmarking a partly selected folder removes it once.
      {2, 0, {2, 0, 0, 0, 0, 0, 1, 1}, 2, 1, 20},
      {7, 0, {2, 0, 0, 0, 0, 0, 0, 1}, 2, 0, 0},
      {8, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "node " << s.node << " value " << s.value);
    ASSERT_EQ(mark(s.node, s.value), 0);
    EXPECT_EQ(states(), s.states);
    expectCounters(s.folders, s.files, s.bytes);
  }
}

TEST_F(SelectionTest, MarkingAPartlySelectedFolderAddsNothingForIt) {
  ASSERT_EQ(mark(6, 1), 0);  // deep becomes 1, docs and the root 2
  EXPECT_EQ(state(2), 2);
  const uint64_t before = t->fs->selected.folders;
  ASSERT_EQ(mark(2, 1), 0);
  // docs counted already as partly selected; deep was marked before.
  EXPECT_EQ(t->fs->selected.folders, before);
  expectCounters(3, 3, 157);
}

TEST_F(SelectionTest, RootMarkCopiesTotalsAndFillsEverything) {
  ASSERT_EQ(mark(kCatRootPseudoKeynum, 1), 0);
  EXPECT_EQ(states(), std::vector<int>(8, 1));
  EXPECT_EQ(t->fs->root_selection, 1);
  const TreeInfo& totals = t->cat->totals();
  expectCounters(totals.folders, totals.files, totals.bytes);
  expectCounters(4, 4, 177);

  ASSERT_EQ(mark(1, 0), 0);  // the root id is the same node
  EXPECT_EQ(states(), std::vector<int>(8, 0));
  expectCounters(0, 0, 0);
  ASSERT_EQ(t->cat->close(), 0);
  EXPECT_FALSE(std::filesystem::exists(selPath()));
}

TEST_F(SelectionTest, RandomMarksKeepCountersEqualToTheStates) {
  std::mt19937 rng(12345);
  const int64_t nodes[] = {2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 300; ++i) {
    const int64_t node = nodes[rng() % std::size(nodes)];
    const int value = static_cast<int>(rng() % 2);
    ASSERT_EQ(mark(node, value), 0);
    const TreeInfo model = modelCounters();
    ASSERT_EQ(t->fs->selected.folders, model.folders) << "step " << i;
    ASSERT_EQ(t->fs->selected.files, model.files) << "step " << i;
    ASSERT_EQ(t->fs->selected.bytes, model.bytes) << "step " << i;
  }
}

TEST_F(SelectionTest, PathWithoutEndEntryFailsAfterUpdatingAncestors) {
  SelPath p({3, 2, 1}, /*terminated=*/false);
  EXPECT_EQ(t->cat->set_selection(p.array, 1), -15);
  EXPECT_EQ(state(2), 2);
  EXPECT_EQ(state(1), 2);
}

TEST_F(SelectionTest, OutOfRangeKeynumsAnswerMinusOne) {
  int s = 0;
  EXPECT_EQ(t->cat->get_selection(8, &s), 0);  // key count is 9
  for (int64_t kn : {int64_t{9}, int64_t{1} << 33, int64_t{-5}})
    EXPECT_EQ(t->cat->get_selection(kn, &s), -1) << kn;
}

TEST_F(SelectionTest, CloseRightAfterAChangePersistsIt) {
  ASSERT_EQ(mark(3, 1), 0);
  t->cat->post_selection_write(1);  // an explicit save request counts as pending too
  ASSERT_EQ(t->cat->close(), 0);
  EXPECT_EQ(t->cat->pending_saves(), 0);
  // 9 keynums: (18 + 7) / 8 = 3 bytes of states, then the 25-byte trailer.
  const std::string bytes = testing_support::readFile(selPath());
  ASSERT_EQ(bytes.size(), sel_state_file_size(9));
  ASSERT_EQ(bytes.size(), 28u);
  // Keynums 0..3 in byte 0 (2 at 2, 1 at 3; the root's state lives apart), 4..7 in byte 1.
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x09);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(bytes[3]), 2);  // root state
  const std::string trailer = bytes.substr(4);
  EXPECT_EQ(trailer, std::string("\x02\0\0\0\0\0\0\0"
                                 "\x01\0\0\0\0\0\0\0"
                                 "\x64\0\0\0\0\0\0\0",
                                 24));

  // Reopened, the marks and counters are back.
  ASSERT_EQ(t->cat->ensure_reading(), 0);
  EXPECT_EQ(states(), (std::vector<int>{2, 2, 1, 0, 0, 0, 0, 0}));
  expectCounters(2, 1, 100);
}

TEST_F(SelectionTest, WrongSizedSelectionFileStartsEmpty) {
  ASSERT_EQ(mark(7, 1), 0);
  ASSERT_EQ(t->cat->close(), 0);
  const std::string good = testing_support::readFile(selPath());
  ASSERT_EQ(good.size(), 28u);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string badRoot = good;
  badRoot[3] = 7;
  const Case cases[] = {{"one byte short", good.substr(0, 27)},
                        {"one byte long", good + std::string(1, '\0')},
                        {"empty", ""},
                        {"root state out of range", badRoot}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::writeFile(selPath(), c.bytes);
    ASSERT_EQ(t->cat->ensure_reading(), 0);
    EXPECT_EQ(states(), std::vector<int>(8, 0));
    expectCounters(0, 0, 0);
    EXPECT_EQ(t->fs->root_selection, 0);
    ASSERT_EQ(t->cat->close(), 0);
  }
  testing_support::writeFile(selPath(), good);
  ASSERT_EQ(t->cat->ensure_reading(), 0);
  EXPECT_EQ(state(7), 1);
  expectCounters(1, 1, 20);
}

TEST_F(SelectionTest, UnmarkingEverythingDeletesTheFile) {
  ASSERT_EQ(mark(4, 1), 0);
  ASSERT_EQ(t->cat->close(), 0);
  ASSERT_TRUE(std::filesystem::exists(selPath()));
  ASSERT_EQ(t->cat->ensure_reading(), 0);
  ASSERT_EQ(mark(4, 0), 0);
  ASSERT_EQ(t->cat->close(), 0);
  EXPECT_FALSE(std::filesystem::exists(selPath()));
}

TEST(SelectionCycle, ACycleInTheCatalogFailsAtTheDepthLimit) {
  TempDir dir;
  TestFs t(dir.str(), 1);
  // 2 and 3 name each other as parent: a damaged catalog, walked without end otherwise.
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
  ASSERT_EQ(t.cat->add_node(2, 3, "x", true, 0), 0);
  ASSERT_EQ(t.cat->add_node(3, 2, "y", true, 0), 0);
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  SelPath p({2, 1});
  EXPECT_EQ(t.cat->set_selection(p.array, 1), -1);
}

TEST(SelectionArgs, BadPathsAreRefused) {
  TempDir dir;
  TestFs t(dir.str(), 1);
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
  SelPath empty(std::vector<int64_t>{}, false);
  EXPECT_EQ(t.cat->set_selection(empty.array, 1), -15);
  EXPECT_EQ(t.cat->set_selection(nullptr, 1), -15);
  SelPath p({1});
  EXPECT_EQ(t.cat->set_selection(p.array, 3), -15);
}

}  // namespace
