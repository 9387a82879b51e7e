// The tree base: node ownership and lookups, the model's indexes over a tree, the root hand
// over (repaint versus reset), and the icon provider's sizes and fallbacks.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTreeView>

#include "qt/models/tree_model.h"
#include "tests/qt/models/model_check.h"

namespace {

// Counts destructions, to show who deletes what.
struct CountedNode : TreeNode {
  explicit CountedNode(int* deaths) : deaths_(deaths) {}
  ~CountedNode() override { ++*deaths_; }
  int* deaths_;
};

class NamedModel : public TreeModel {
public:
  using TreeModel::resetModel;
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    return QStringLiteral("row %1").arg(index.row());
  }
};

// root -> a (a1, a2), b
TreeNode* smallTree(int* deaths) {
  auto* root = new CountedNode(deaths);
  auto* a = new CountedNode(deaths);
  root->appendChild(a);
  root->appendChild(new CountedNode(deaths));
  a->appendChild(new CountedNode(deaths));
  a->appendChild(new CountedNode(deaths));
  return root;
}

TEST(TreeNode, ChildLookupsAndOwnership) {
  int deaths = 0;
  {
    TreeNode root;
    auto* a = new CountedNode(&deaths);
    auto* b = new CountedNode(&deaths);
    root.appendChild(b);
    root.insertChild(a, 0);
    EXPECT_EQ(root.child(0), a);
    EXPECT_EQ(root.child(1), b);
    EXPECT_EQ(root.child(-1), nullptr);
    EXPECT_EQ(root.child(2), nullptr);
    EXPECT_EQ(a->parent(), &root);
    EXPECT_EQ(b->row(), 1);
    EXPECT_EQ(root.row(), -1);

    // Removing a stranger changes nothing; removing a child keeps it alive and its parent set.
    CountedNode stranger(&deaths);
    root.removeChild(&stranger);
    EXPECT_EQ(root.childCount(), 2);
    root.removeChild(a);
    EXPECT_EQ(root.childCount(), 1);
    EXPECT_EQ(a->parent(), &root);
    EXPECT_EQ(a->row(), -1);  // the parent no longer lists it
    delete a;
    EXPECT_EQ(deaths, 1);

    root.appendChild(new CountedNode(&deaths));
    root.deleteChildren();
    EXPECT_EQ(root.childCount(), 0);
    EXPECT_EQ(deaths, 3);
    root.appendChild(new CountedNode(&deaths));
  }
  EXPECT_EQ(deaths, 5);  // the last child went with the root, the stranger with its scope
}

TEST(TreeModel, WithoutRootIsEmpty) {
  NamedModel model;
  models_testing::ModelCheck check(&model);
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_FALSE(model.index(0, 0).isValid());
  EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);
  EXPECT_TRUE(check.failures().empty()) << check.text();
}

TEST(TreeModel, IndexesFollowTheTree) {
  int deaths = 0;
  NamedModel model;
  models_testing::ModelCheck check(&model);
  model.setRoot(smallTree(&deaths));
  ASSERT_EQ(model.rowCount(), 2);
  const QModelIndex a = model.index(0, 0);
  EXPECT_EQ(model.rowCount(a), 2);
  EXPECT_EQ(model.parent(model.index(1, 0, a)), a);
  EXPECT_FALSE(model.parent(a).isValid());
  EXPECT_FALSE(model.index(2, 0).isValid());
  EXPECT_FALSE(model.index(-1, 0).isValid());
  EXPECT_EQ(model.flags(a), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  EXPECT_EQ(TreeModel::nodeOf(model.index(1, 0, a)), model.root()->child(0)->child(1));
  EXPECT_TRUE(check.failures().empty()) << check.text();
}

TEST(TreeModel, SameRootRepaintsAnotherRootResetsAndDeletesTheOld) {
  int deaths = 0;
  NamedModel model;
  QTreeView view;
  view.setModel(&model);
  TreeNode* first = smallTree(&deaths);
  model.setRoot(first);
  const QModelIndex a = model.index(0, 0);
  view.expand(a);
  view.selectionModel()->select(model.index(1, 0), QItemSelectionModel::Select);

  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  model.setRoot(first);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(deaths, 0);
  EXPECT_TRUE(view.isExpanded(a));
  EXPECT_TRUE(view.selectionModel()->isSelected(model.index(1, 0)));

  model.setRoot(smallTree(&deaths));
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(deaths, 5);
  EXPECT_FALSE(view.isExpanded(model.index(0, 0)));
  EXPECT_FALSE(view.selectionModel()->hasSelection());

  model.setRoot(nullptr);
  EXPECT_EQ(deaths, 10);
  EXPECT_EQ(model.rowCount(), 0);
}

TEST(IconProvider, SizesAndFallbacks) {
  EXPECT_EQ(IconProvider(0).pixmapSize(), QSize(16, 16));
  EXPECT_EQ(IconProvider(1).pixmapSize(), QSize(32, 32));
  EXPECT_FALSE(IconProvider(2).pixmapSize().isValid());
  EXPECT_FALSE(IconProvider(-1).pixmapSize().isValid());

  IconProvider icons(0);
  const QPixmap file = icons.filePixmap();
  ASSERT_FALSE(file.isNull());
  EXPECT_EQ(file.cacheKey(), icons.filePixmap().cacheKey());  // rendered once
  // No extension and no overlay: the generic file pixmap. An unknown extension still gets
  // a pixmap (the desktop's generic document icon or the generic file icon).
  EXPECT_EQ(icons.extensionPixmap(QString(), false).cacheKey(), file.cacheKey());
  EXPECT_FALSE(icons.extensionPixmap(QStringLiteral("zzqqxx"), false).isNull());
  EXPECT_FALSE(icons.extensionPixmap(QStringLiteral("txt"), true).isNull());
  EXPECT_FALSE(icons.folderPixmap().isNull());
  EXPECT_FALSE(icons.drivePixmap().isNull());
  EXPECT_FALSE(icons.pixmapForPath(QStringLiteral("/nonexistent/file.txt")).isNull());
}

}  // namespace
