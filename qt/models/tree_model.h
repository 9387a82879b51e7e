#pragma once
// The base of every tree and list the front end shows through a Qt item view: a tree of
// TreeNode objects owned through its root, and a TreeModel whose indexes carry the node of
// their row as internal pointer. Subclasses build a new tree and hand it over with setRoot.
// GUI thread only.
#include <QAbstractItemModel>

#include <functional>
#include <vector>

#include "qt/models/icon_provider.h"

class TreeNode {
public:
  TreeNode() = default;
  explicit TreeNode(TreeNode* parent) : parent_(parent) {}
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;
  // Deletes every child.
  virtual ~TreeNode();
  // The number of rows below this node; subclasses may answer before their children exist.
  virtual int childCount() const { return static_cast<int>(children_.size()); }
  // A new node of the same class with the same parent and no children.
  virtual TreeNode* clone() const { return new TreeNode(parent_); }

  void appendChild(TreeNode* child);
  void insertChild(TreeNode* child, int index);
  // Takes the first occurrence out of the children; the child is not deleted and keeps its
  // parent pointer. A pointer that is not a child changes nothing.
  void removeChild(TreeNode* child);
  // Null for an index outside 0 .. number of children - 1.
  TreeNode* child(int index) const;
  // Position in the parent's children; -1 without parent or when the parent does not list it.
  int row() const;
  void deleteChildren();
  // Reorders the children (not stable).
  void sortChildren(const std::function<bool(const TreeNode*, const TreeNode*)>& less);
  TreeNode* parent() const { return parent_; }
  void setParent(TreeNode* parent) { parent_ = parent; }
  const std::vector<TreeNode*>& children() const { return children_; }

private:
  TreeNode* parent_ = nullptr;
  std::vector<TreeNode*> children_;
};

class TreeModel : public QAbstractItemModel {
  Q_OBJECT
public:
  explicit TreeModel(QObject* parent = nullptr) : TreeModel(0, parent) {}
  TreeModel(int iconSizeKind, QObject* parent);
  ~TreeModel() override;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& index) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Takes over root (may be null). The current root again only repaints; another root
  // resets the model and deletes the old tree.
  virtual void setRoot(TreeNode* root);
  TreeNode* root() const { return root_; }
  // The node of an index (null for an invalid one).
  static TreeNode* nodeOf(const QModelIndex& index) {
    return index.isValid() ? static_cast<TreeNode*>(index.internalPointer()) : nullptr;
  }
  IconProvider& icons() { return icons_; }

public slots:
  // Repaints every row without losing expansion or selection.
  virtual void refresh();

protected:
  // For subclasses that edited their tree in place.
  void resetModel();

private:
  TreeNode* root_ = nullptr;
  IconProvider icons_;
};
