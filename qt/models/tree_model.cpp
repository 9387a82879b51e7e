/*
 * Keeps a tree of owned nodes and presents it to Qt views as a single-column hierarchy. The root
 * has no row of its own: an invalid index stands for it, and its children are the top-level rows.
 * Lookups go from index to node and back, and a node's row is found by searching its parent's
 * list, so the answer follows every insertion, removal or sort. A new tree enters through setRoot,
 * which swaps it in during a model reset.
 */
#include "qt/models/tree_model.h"

#include <algorithm>

// ---- TreeNode ----

TreeNode::~TreeNode() { deleteChildren(); }

// Does not detach the child from an earlier parent. Call removeChild there first when moving a
// node, or both lists hold it and both destructors delete it.
void TreeNode::appendChild(TreeNode* child) {
  child->parent_ = this;
  children_.push_back(child);
}

void TreeNode::insertChild(TreeNode* child, int index) {
  child->parent_ = this;
  // Clamps the position: with 4 children, -3 becomes 0 and 99 becomes 4, which appends.
  const size_t at = std::min(static_cast<size_t>(std::max(index, 0)), children_.size());
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(at), child);
}

void TreeNode::removeChild(TreeNode* child) {
  const auto it = std::find(children_.begin(), children_.end(), child);
  if (it != children_.end()) children_.erase(it);
}

TreeNode* TreeNode::child(int index) const {
  // The cast turns a negative index into a huge unsigned value, so one comparison rejects both
  // ends of the range.
  return static_cast<unsigned>(index) < children_.size() ? children_[static_cast<size_t>(index)] : nullptr;
}

int TreeNode::row() const {
  if (!parent_) return -1;
  const auto& siblings = parent_->children_;
  const auto it = std::find(siblings.begin(), siblings.end(), this);
  return it == siblings.end() ? -1 : static_cast<int>(it - siblings.begin());
}

void TreeNode::deleteChildren() {
  // Taken out first, so a child's destructor never sees a half-emptied sibling list.
  std::vector<TreeNode*> doomed;
  doomed.swap(children_);
  for (TreeNode* child : doomed) delete child;
}

void TreeNode::sortChildren(const std::function<bool(const TreeNode*, const TreeNode*)>& less) {
  std::sort(children_.begin(), children_.end(), less);
}

// ---- TreeModel ----

TreeModel::TreeModel(int iconSizeKind, QObject* parent) : QAbstractItemModel(parent), icons_(iconSizeKind) {}

TreeModel::~TreeModel() { delete root_; }

QModelIndex TreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (!hasIndex(row, column, parent)) return {};
  TreeNode* parentNode = parent.isValid() ? nodeOf(parent) : root_;
  if (!parentNode) return {};
  TreeNode* child = parentNode->child(row);
  return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex TreeModel::parent(const QModelIndex& index) const {
  TreeNode* node = nodeOf(index);
  if (!node) return {};
  TreeNode* parentNode = node->parent();
  // Top-level rows report an invalid parent, matching index(), which resolves an invalid parent to
  // root_.
  if (!parentNode || parentNode == root_) return {};
  return createIndex(parentNode->row(), 0, parentNode);
}

int TreeModel::rowCount(const QModelIndex& parent) const {
  // Only column 0 has children, as views and the model tester expect.
  if (parent.isValid() && parent.column() != 0) return 0;
  const TreeNode* node = parent.isValid() ? nodeOf(parent) : root_;
  return node ? node->childCount() : 0;
}

int TreeModel::columnCount(const QModelIndex&) const { return 1; }

Qt::ItemFlags TreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void TreeModel::setRoot(TreeNode* root) {
  if (root == root_) {
    refresh();
    return;
  }
  // The old nodes are deleted inside the reset because existing indexes point straight at them;
  // the reset makes views drop those indexes.
  beginResetModel();
  delete root_;
  root_ = root;
  endResetModel();
}

void TreeModel::refresh() {
  // Over the whole top level rather than two invalid indexes: views repaint every visible
  // row either way, and proxies and model checkers accept only valid ranges.
  const int rows = rowCount();
  const int columns = columnCount();
  if (rows > 0 && columns > 0) emit dataChanged(index(0, 0), index(rows - 1, columns - 1), {});
}

void TreeModel::resetModel() {
  beginResetModel();
  endResetModel();
}
