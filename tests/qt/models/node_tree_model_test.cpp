// The found-files model: lazy fetching, sorting, marks that go to the engine and states read
// back from it, synthetic folders, marks from another tree and revealing; then the model over
// a real quick scan of the FAT32 fixture, walked by Qt's model checker, with its check states
// compared with the engine's tree information.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include <filesystem>
#include <functional>

#include "qt/models/node_tree_model.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/models/fake_engine.h"
#include "tests/qt/models/model_check.h"
#include "tests/support/fixtures.h"

namespace {

using models_testing::FakeEngine;
using models_testing::makeNode;
using models_testing::ModelCheck;

const std::vector<NodeColumn> kColumns = {{0, "Name"}, {1, "Date Modified"}, {2, "Size"}};

// Keyrefs below 0x1000 are test nodes of file system 1 in slot 1.
int64_t key(int n) { return keyref_for_node(1, 4, 1, n).value(); }

struct Fixture {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  NodeTreeModel model{engine, kColumns};

  // Top level: volume "Vol" (folder, key 1) with children "c.txt", "b dir" (folder, 5
  // children c, e, a, d, b), "a.txt", "d empty" (folder, no children).
  void build() {
    engine->scanChildren = {makeNode(key(1), "Vol", true, 4)};
    engine->children[key(1)] = {makeNode(key(2), "c.txt", false, 0, 1536), makeNode(key(3), "b dir", true, 5),
                                makeNode(key(4), "a.txt", false, 0, 10), makeNode(key(5), "d empty", true, 0)};
    engine->children[key(3)] = {makeNode(key(10), "c", false), makeNode(key(11), "e", false),
                                makeNode(key(12), "a", false), makeNode(key(13), "d", false),
                                makeNode(key(14), "b", false)};
    model.showScan(std::make_shared<TL::Scan>(ScanInfo{}));
  }
  QModelIndex vol() { return model.index(0, 0); }
  QModelIndex child(const QModelIndex& parent, const QString& name) {
    for (int r = 0; r < model.rowCount(parent); ++r)
      if (model.index(r, 0, parent).data().toString() == name) return model.index(r, 0, parent);
    return {};
  }
  std::vector<QString> names(const QModelIndex& parent) {
    std::vector<QString> out;
    for (int r = 0; r < model.rowCount(parent); ++r) out.push_back(model.index(r, 0, parent).data().toString());
    return out;
  }
};

TEST(NodeTreeModel, FoldersFetchOnceOnDemandAndSortByName) {
  Fixture f;
  f.build();
  // An unexpanded folder shows an expander and the engine's count, but asks nothing yet.
  const QModelIndex vol = f.vol();
  auto* volNode = NodeTreeModel::nodeAt(vol);
  EXPECT_TRUE(f.model.hasChildren(vol));
  EXPECT_EQ(volNode->childCount(), 4);
  EXPECT_TRUE(f.model.canFetchMore(vol));
  EXPECT_EQ(f.engine->childCalls[key(1)], 0);

  QSignalSpy inserted(&f.model, &QAbstractItemModel::rowsInserted);
  f.model.fetchMore(vol);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(f.names(vol), (std::vector<QString>{"a.txt", "b dir", "c.txt", "d empty"}));
  EXPECT_FALSE(f.model.canFetchMore(vol));

  const QModelIndex dir = f.child(vol, "b dir");
  EXPECT_EQ(NodeTreeModel::nodeAt(dir)->childCount(), 5);
  f.model.fetchMore(dir);
  EXPECT_EQ(f.names(dir), (std::vector<QString>{"a", "b", "c", "d", "e"}));

  // A folder without children announces no rows and is fetched afterwards.
  const QModelIndex empty = f.child(vol, "d empty");
  EXPECT_FALSE(f.model.hasChildren(empty));
  inserted.clear();
  f.model.fetchMore(empty);
  EXPECT_EQ(inserted.count(), 0);
  EXPECT_FALSE(f.model.canFetchMore(empty));

  // A file never asks the engine for children.
  const QModelIndex file = f.child(vol, "a.txt");
  EXPECT_FALSE(f.model.canFetchMore(file));
  EXPECT_FALSE(f.model.hasChildren(file));
  EXPECT_EQ(f.engine->childCalls.count(key(4)), 0u);
  EXPECT_EQ(f.engine->childCalls[key(1)], 1);

  // Qt's checker walks (and fetches) the rest.
  ModelCheck check(&f.model);
  EXPECT_TRUE(check.failures().empty()) << check.text();
}

TEST(NodeTreeModel, ColumnsShowDashesForMissingDatesAndFolderSizes) {
  Fixture f;
  f.build();
  f.model.fetchMore(f.vol());
  const QModelIndex dir = f.child(f.vol(), "b dir");
  const QModelIndex file = f.child(f.vol(), "c.txt");
  EXPECT_EQ(dir.siblingAtColumn(1).data().toString(), "--");
  EXPECT_EQ(dir.siblingAtColumn(2).data().toString(), "--");
  EXPECT_EQ(file.siblingAtColumn(2).data().toString(), "1.5 KB");
  EXPECT_EQ(file.siblingAtColumn(2).data(Qt::TextAlignmentRole).toInt(), 0x86);
  EXPECT_EQ(f.model.headerData(1, Qt::Horizontal).toString(), "Date Modified");
  EXPECT_TRUE(f.model.flags(file) & Qt::ItemIsUserCheckable);
  EXPECT_FALSE(f.model.flags(file.siblingAtColumn(1)) & Qt::ItemIsUserCheckable);
  EXPECT_EQ(f.model.flags(QModelIndex()), Qt::NoItemFlags);
}

TEST(NodeTreeModel, MarksGoToTheEngineAndStatesAreReadBack) {
  Fixture f;
  f.build();
  f.model.fetchMore(f.vol());
  const QModelIndex dir = f.child(f.vol(), "b dir");
  f.model.fetchMore(dir);
  QSignalSpy marked(&f.model, &NodeTreeModel::nodeMarked);

  struct Case {
    Qt::CheckState asked;
    int sent;
  };
  for (const Case c : {Case{Qt::Checked, 1}, Case{Qt::PartiallyChecked, 1}, Case{Qt::Unchecked, 0}}) {
    f.engine->selections.clear();
    f.engine->states = {{key(3), c.sent}, {key(1), 2}};
    ASSERT_TRUE(f.model.setData(dir, c.asked, Qt::CheckStateRole));
    ASSERT_EQ(f.engine->selections.size(), 1u);
    EXPECT_EQ(f.engine->selections[0].value, c.sent);
    // The path runs from the node up to the root's -1.
    const auto& path = f.engine->selections[0].keyrefs;
    ASSERT_EQ(path.size(), 3u);
    EXPECT_EQ(path[0].value(), key(3));
    EXPECT_EQ(path[1].value(), key(1));
    EXPECT_EQ(path[2].value(), -1);
    // The shown states are the engine's, re-read for the node and its ancestors.
    EXPECT_EQ(dir.data(Qt::CheckStateRole).toInt(), c.sent == 1 ? Qt::Checked : Qt::Unchecked);
    EXPECT_EQ(f.vol().data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
  }
  EXPECT_EQ(marked.count(), 3);
  EXPECT_FALSE(f.model.setData(dir.siblingAtColumn(1), Qt::Checked, Qt::CheckStateRole));
  EXPECT_FALSE(f.model.setData(dir, Qt::Checked, Qt::EditRole));

  // A failed selection is logged; the node still shows what the engine reports.
  f.engine->selectStatus = -1;
  f.engine->states = {{key(3), 0}};
  f.model.setData(dir, Qt::Checked, Qt::CheckStateRole);
  EXPECT_EQ(dir.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

  // A failed re-read keeps the old state and asks again on the next paint.
  f.engine->refreshStatus = -1;
  f.model.refreshCheckStates();
  const int calls = f.engine->refreshCalls;
  dir.data(Qt::CheckStateRole);
  dir.data(Qt::CheckStateRole);
  EXPECT_EQ(f.engine->refreshCalls, calls + 2);
  f.engine->refreshStatus = 0;
  dir.data(Qt::CheckStateRole);
  dir.data(Qt::CheckStateRole);
  EXPECT_EQ(f.engine->refreshCalls, calls + 3);
}

// A synthetic folder (as search results make) takes its state from its children.
TEST(NodeTreeModel, SyntheticFoldersSumTheirChildren) {
  struct Case {
    std::vector<uint32_t> children;
    Qt::CheckState shown;
  };
  const Case cases[] = {
      {{1, 1, 1}, Qt::Checked},       {{1, 0, 1}, Qt::PartiallyChecked}, {{0, 0, 0}, Qt::Unchecked},
      {{2, 0}, Qt::PartiallyChecked}, {{}, Qt::Checked},
  };
  for (const Case& c : cases) {
    auto engine = std::make_shared<FakeEngine>();
    NodeTreeModel model(engine, kColumns);
    auto* root = new NodeTreeNode();
    auto* folder = new NodeTreeNode(root, makeNode(key(900), "Results", true, 0));
    folder->setSynthetic(true);
    folder->setFetched(true);
    root->appendChild(folder);
    for (size_t i = 0; i < c.children.size(); ++i) {
      folder->appendChild(new NodeTreeNode(folder, makeNode(key(100 + static_cast<int>(i)), "f", false)));
      engine->states[key(100 + static_cast<int>(i))] = c.children[i];
    }
    model.setRoot(root);
    model.refreshCheckStates();
    EXPECT_EQ(model.index(0, 0).data(Qt::CheckStateRole).toInt(), c.shown) << c.children.size();
  }

  // Marking a synthetic folder marks its real children, skipping synthetic ones.
  auto engine = std::make_shared<FakeEngine>();
  NodeTreeModel model(engine, kColumns);
  auto* root = new NodeTreeNode();
  auto* folder = new NodeTreeNode(root, makeNode(key(900), "Results", true, 0));
  folder->setSynthetic(true);
  root->appendChild(folder);
  folder->appendChild(new NodeTreeNode(folder, makeNode(key(101), "x", false)));
  auto* inner = new NodeTreeNode(folder, makeNode(key(902), "Inner", true, 0));
  inner->setSynthetic(true);
  folder->appendChild(inner);
  folder->appendChild(new NodeTreeNode(folder, makeNode(key(102), "y", false)));
  model.setRoot(root);
  model.setData(model.index(0, 0), Qt::Checked, Qt::CheckStateRole);
  ASSERT_EQ(engine->selections.size(), 2u);
  EXPECT_EQ(engine->selections[0].keyrefs[0].value(), key(101));
  EXPECT_EQ(engine->selections[1].keyrefs[0].value(), key(102));
  EXPECT_EQ(folder->checkState(), Qt::Checked);
}

TEST(NodeTreeModel, MarksFromAnotherTreeAndRevealing) {
  Fixture f;
  f.build();
  QTreeView view;
  view.setModel(&f.model);

  // A search result for "A dir/d" (another tree with the same keyrefs).
  NodeTreeNode otherRoot;
  auto* otherVol = new NodeTreeNode(&otherRoot, makeNode(key(1), "Vol", true, 1));
  otherRoot.appendChild(otherVol);
  auto* otherDir = new NodeTreeNode(otherVol, makeNode(key(3), "b dir", true, 1));
  otherVol->appendChild(otherDir);
  auto* otherD = new NodeTreeNode(otherDir, makeNode(key(13), "d", false));
  otherDir->appendChild(otherD);

  // Nothing fetched yet: the deepest node reached is the volume.
  std::vector<TreeNode*> flagged;
  f.model.findLowestNodeForKeyrefPath({otherD}, flagged);
  ASSERT_EQ(flagged.size(), 2u);  // the volume and the root above it
  EXPECT_EQ(flagged[0], NodeTreeModel::nodeAt(f.vol()));
  EXPECT_EQ(f.engine->childCalls[key(1)], 0);  // nothing was fetched on the way

  // A node whose top-level ancestor is not in this tree changes nothing.
  NodeTreeNode strangerRoot;
  auto* stranger = new NodeTreeNode(&strangerRoot, makeNode(key(77), "elsewhere", false));
  strangerRoot.appendChild(stranger);
  flagged.clear();
  f.model.findLowestNodeForKeyrefPath({stranger}, flagged);
  EXPECT_TRUE(flagged.empty());

  // Revealing fetches the path (telling the views), expands it and selects the node.
  QSignalSpy inserted(&f.model, &QAbstractItemModel::rowsInserted);
  ASSERT_TRUE(f.model.selectAndReveal(otherD, &view));
  EXPECT_EQ(inserted.count(), 2);  // the volume's rows, then the folder's
  const QModelIndex dir = f.child(f.vol(), "b dir");
  const QModelIndex d = f.child(dir, "d");
  ASSERT_TRUE(d.isValid());
  EXPECT_TRUE(view.isExpanded(dir));
  EXPECT_TRUE(view.selectionModel()->isRowSelected(d.row(), dir));
  EXPECT_FALSE(f.model.selectAndReveal(stranger, &view));
  EXPECT_FALSE(f.model.selectAndReveal(&otherRoot, &view));  // an empty path

  // With the path fetched, the mark finds the node itself, its ancestors and nothing below.
  flagged.clear();
  f.model.findLowestNodeForKeyrefPath({otherD}, flagged);
  EXPECT_EQ(flagged.size(), 4u);  // d, b dir, Vol, the root
  EXPECT_EQ(flagged[0], NodeTreeModel::nodeAt(d));
}

TEST(NodeTreeModel, ExpandTopLevelExpandsOnlyTopRowsUnlessThereIsOne) {
  Fixture f;
  f.engine->scanChildren = {makeNode(key(1), "One", true, 1), makeNode(key(2), "Two", true, 1)};
  f.engine->children[key(1)] = {makeNode(key(3), "inner", true, 1)};
  f.engine->children[key(2)] = {makeNode(key(4), "inner", true, 1)};
  f.model.showScan(std::make_shared<TL::Scan>(ScanInfo{}));
  QTreeView view;
  view.setModel(&f.model);
  f.model.expandTopLevel(&view);
  EXPECT_TRUE(view.isExpanded(f.model.index(0, 0)));
  EXPECT_TRUE(view.isExpanded(f.model.index(1, 0)));
  EXPECT_FALSE(view.isExpanded(f.model.index(0, 0, f.model.index(0, 0))));

  f.engine->scanChildren.pop_back();
  f.model.showScan(std::make_shared<TL::Scan>(ScanInfo{}));
  f.model.expandTopLevel(&view);
  const QModelIndex inner = f.model.index(0, 0, f.model.index(0, 0));
  ASSERT_TRUE(inner.isValid());
  EXPECT_TRUE(view.isExpanded(inner));
}

// A running command holds the engine's lock; the model must not wait for it on the GUI thread.
TEST(NodeTreeModel, AsksNothingWhileTheEngineIsBusyAndCatchesUpAfterwards) {
  Fixture f;
  f.engine->engineState = TL::kEngineScanning;
  f.model.showScan(std::make_shared<TL::Scan>(ScanInfo{}));
  EXPECT_EQ(f.model.rowCount(), 0);  // the scan's file systems come once the engine is idle
  f.engine->engineState = TL::kEngineIdle;
  f.build();
  QTreeView view;
  view.setModel(&f.model);
  view.resize(300, 400);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

  f.engine->engineState = TL::kEngineRecovering;
  f.model.refreshCheckStates();
  const int refreshes = f.engine->refreshCalls;
  view.expand(f.vol());
  QCoreApplication::processEvents();
  EXPECT_EQ(f.engine->childCalls[key(1)], 0);
  EXPECT_EQ(f.model.rowCount(f.vol()), 0);
  EXPECT_FALSE(f.model.setData(f.vol(), Qt::Checked, Qt::CheckStateRole));
  EXPECT_TRUE(f.engine->selections.empty());
  f.vol().data(Qt::CheckStateRole);
  EXPECT_EQ(f.engine->refreshCalls, refreshes);

  f.engine->engineState = TL::kEngineIdle;
  f.engine->states[key(1)] = 1;
  f.model.engineIdle();
  QCoreApplication::processEvents();
  view.grab();  // lays the view out and paints it
  EXPECT_EQ(f.engine->childCalls[key(1)], 1);
  EXPECT_EQ(f.model.rowCount(f.vol()), 4);
  EXPECT_EQ(f.vol().data(Qt::CheckStateRole).toInt(), Qt::Checked);
}

// The command whose end would have the model catch up (a scan) may be followed at once by
// another (a media reload): the scan put off then shows as soon as the engine is idle, with
// nobody telling the model.
TEST(NodeTreeModel, WorkPutOffIsDoneOnceTheEngineIsIdleWithoutBeingToldSo) {
  Fixture f;
  f.engine->scanChildren = {makeNode(key(1), "Vol", true, 1)};
  f.engine->children[key(1)] = {makeNode(key(2), "a.txt", false, 0, 10)};
  f.engine->engineState = TL::kEngineReloading;
  f.model.showScan(std::make_shared<TL::Scan>(ScanInfo{}));
  EXPECT_EQ(f.model.rowCount(), 0);
  QTest::qWait(250);
  EXPECT_EQ(f.model.rowCount(), 0) << "asked while busy";
  f.engine->engineState = TL::kEngineIdle;
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.model.rowCount() == 1; }, 5000));
  EXPECT_EQ(f.model.index(0, 0).data().toString(), QStringLiteral("Vol"));
}

// ---- Over a real scan ----

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

int countMarkedFiles(const NodeTreeModel& model, const QModelIndex& parent, int64_t* bytes) {
  int files = 0;
  for (int r = 0; r < model.rowCount(parent); ++r) {
    const QModelIndex i = model.index(r, 0, parent);
    NodeTreeNode* n = NodeTreeModel::nodeAt(i);
    const int state = i.data(Qt::CheckStateRole).toInt();
    if (!n->isFolder() && state == Qt::Checked) {
      ++files;
      *bytes += n->node()->dataSize();
    }
    files += countMarkedFiles(model, i, bytes);
  }
  return files;
}

// Every level's names in the locale's order, and every folder's state consistent with its
// children: checked when all are checked, unchecked when none is marked, partly otherwise.
void checkTree(const NodeTreeModel& model, const QModelIndex& parent, int depth = 0) {
  ASSERT_LT(depth, 64);
  int checked = 0;
  int unchecked = 0;
  const int rows = model.rowCount(parent);
  for (int r = 0; r < rows; ++r) {
    const QModelIndex i = model.index(r, 0, parent);
    if (r > 0)
      EXPECT_LE(QString::localeAwareCompare(model.index(r - 1, 0, parent).data().toString(), i.data().toString()), 0);
    checkTree(model, i, depth + 1);
    const int state = i.data(Qt::CheckStateRole).toInt();
    checked += state == Qt::Checked;
    unchecked += state == Qt::Unchecked;
  }
  if (!parent.isValid() || rows == 0) return;
  const int state = parent.data(Qt::CheckStateRole).toInt();
  const int expected = checked == rows ? Qt::Checked : unchecked == rows ? Qt::Unchecked : Qt::PartiallyChecked;
  EXPECT_EQ(state, expected) << parent.data().toString().toStdString();
}

TEST(NodeTreeModelOverFat32, ChecksAgreeWithTheEnginesTreeInfo) {
  testing_support::TempDir dir;
  const std::filesystem::path image =
      testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);

  engine_testing::EngineHandle h;
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
  auto scans = h.engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);

  NodeTreeModel model(h.engine, kColumns);
  ModelCheck check(&model);  // walks and fetches the whole tree
  model.showScan(scans[0]);
  EXPECT_TRUE(check.failures().empty()) << check.text();
  ASSERT_EQ(model.rowCount(), 1);
  const QModelIndex top = model.index(0, 0);
  ASSERT_EQ(model.rowCount(top), 1);
  const QModelIndex volume = model.index(0, 0, top);
  QModelIndex archive;
  for (int r = 0; r < model.rowCount(volume); ++r)
    if (model.index(r, 0, volume).data().toString() == "Archive") archive = model.index(r, 0, volume);
  ASSERT_TRUE(archive.isValid());
  ASSERT_GT(model.rowCount(archive), 1);
  checkTree(model, QModelIndex());

  auto treeInfo = [&] {
    EXPECT_EQ(h.run([&] { h.engine->beginLoadTreeInfo(*scans[0]); }, "TreeInfoEnd"), 0);
    return h.callbacks.treeInfo;
  };
  auto expectAgreement = [&](const char* step) {
    model.refreshCheckStates();
    const TreeInfo info = treeInfo();
    int64_t bytes = 0;
    EXPECT_EQ(static_cast<uint64_t>(countMarkedFiles(model, QModelIndex(), &bytes)), info.files) << step;
    EXPECT_EQ(static_cast<uint64_t>(bytes), info.bytes) << step;
    checkTree(model, QModelIndex());
  };

  ASSERT_TRUE(model.setData(archive, Qt::Checked, Qt::CheckStateRole));
  EXPECT_EQ(archive.data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(volume.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
  EXPECT_GT(treeInfo().files, 0u);
  expectAgreement("folder checked");

  // Unchecking one file leaves its folder and every ancestor partly checked.
  QModelIndex file;
  for (int r = 0; r < model.rowCount(archive) && !file.isValid(); ++r)
    if (!NodeTreeModel::nodeAt(model.index(r, 0, archive))->isFolder()) file = model.index(r, 0, archive);
  ASSERT_TRUE(file.isValid());
  ASSERT_TRUE(model.setData(file, Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_EQ(file.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  EXPECT_EQ(archive.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
  expectAgreement("one file unchecked");

  // Checking the partly checked folder (what a view sends) marks all of it again.
  ASSERT_TRUE(model.setData(archive, Qt::Checked, Qt::CheckStateRole));
  EXPECT_EQ(file.data(Qt::CheckStateRole).toInt(), Qt::Checked);
  expectAgreement("folder checked again");

  ASSERT_TRUE(model.setData(top, Qt::Unchecked, Qt::CheckStateRole));
  expectAgreement("all unchecked");
  EXPECT_EQ(treeInfo().files, 0u);
  EXPECT_TRUE(check.failures().empty()) << check.text();

  // A screenshot of the tree as the window shows it.
  QTreeView view;
  view.setModel(&model);
  view.resize(640, 480);
  model.setData(archive, Qt::Checked, Qt::CheckStateRole);
  model.expandTopLevel(&view);
  view.expand(archive);
  view.header()->resizeSection(0, 320);
  view.header()->resizeSection(1, 200);
  view.grab().save(QString::fromStdString((std::filesystem::current_path() / "found-files-tree.png").string()));
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
