#pragma once
// The found-files tree of a scan. Each NodeTreeNode holds one TL::Node record handed out by
// the engine; a folder's children are fetched from the engine the first time a view expands
// it (canFetchMore / fetchMore), so a scan of millions of nodes creates only the visible
// levels. Check boxes in the name column mark files for recovery: a mark goes to the engine
// at once (SelectNode) and the states shown are re-read from the engine lazily, only for
// nodes that are painted and flagged as needing it. All engine calls used here are quick
// ones (node children, selection, one node's record), but they wait for the engine's lock,
// which a running command (scan, recovery, tree information) holds for its whole run: while
// the engine is busy the model asks nothing, keeps what it shows, and catches up in
// engineIdle(). Work put off (a scan to show, folders to fetch) is also looked at again
// every 100 ms until the engine is idle: the command whose end would call engineIdle may
// have been followed at once by another one (a media reload), and a scan's results must
// show whatever the engine does next. GUI thread only.
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/models/tree_model.h"

class QTimer;
class QTreeView;

class NodeTreeNode : public TreeNode {
public:
  // The root: no record, fetched.
  NodeTreeNode();
  // A node for one record; not appended to parent. Folders start unfetched.
  NodeTreeNode(NodeTreeNode* parent, std::shared_ptr<TL::Node> node);

  // While a folder's children are not fetched, the engine's child count (so that a view
  // shows an expander); otherwise the number of children.
  int childCount() const override;
  // The keyrefs of this node and its ancestors, this node first; a node without record
  // (the root) contributes -1, so the path ends with -1.
  virtual std::vector<int64_t> keyrefPath() const;

  std::shared_ptr<TL::Node> node() const { return node_; }
  // Replaces the record and the name, deletes the children, resets fetched.
  void setNode(std::shared_ptr<TL::Node> node);
  const QString& name() const { return name_; }
  int64_t keyref() const { return node_ ? node_->keyref() : -1; }
  bool isFolder() const { return node_ && node_->isFolder(); }
  bool isAlias() const { return node_->isAlias(); }
  bool isSymlink() const { return node_->isSymlink(); }
  bool isHidden() const { return node_ && node_->isHidden(); }
  // The record's two selection bits as a check state (0 unchecked, 1 checked, 2 partly).
  Qt::CheckState checkState() const;
  // Writes the state into the local copy of the record only.
  void setCheckState(Qt::CheckState state);
  int64_t modificationDate() const { return node_ ? node_->modifyDate() : 0; }
  // Data plus resource-fork size as byte-size text.
  QString sizeDisplayText() const;
  void sortChildrenByName();

  bool isSynthetic() const { return synthetic_; }
  void setSynthetic(bool synthetic) { synthetic_ = synthetic; }
  bool needsRefresh() const { return needsRefresh_; }
  void setNeedsRefresh(bool needsRefresh) { needsRefresh_ = needsRefresh; }
  bool isFetched() const { return fetched_; }
  void setFetched(bool fetched) { fetched_ = fetched; }

  NodeTreeNode* childNode(int index) const { return static_cast<NodeTreeNode*>(child(index)); }
  NodeTreeNode* parentNode() const { return static_cast<NodeTreeNode*>(parent()); }

protected:
  // The text shown and sorted by, when it is not the record's name (search results).
  void setDisplayName(const QString& name) { name_ = name; }

private:
  std::shared_ptr<TL::Node> node_;
  bool fetched_ = true;
  bool needsRefresh_ = false;
  bool synthetic_ = false;
  QString name_;
};

// One column of a found-files view: kind 0 name, 1 date, 2 size.
struct NodeColumn {
  int kind = 0;
  QString header;
};

class NodeTreeModel : public TreeModel {
  Q_OBJECT
public:
  enum ColumnKind { kNameColumn = 0, kDateColumn = 1, kSizeColumn = 2 };

  NodeTreeModel(std::shared_ptr<TL::Engine> engine, std::vector<NodeColumn> columns, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

  // Asks the engine for the node's children and replaces the existing ones, sorted by name.
  // With a valid parentIndex the rows are announced to the views; with an invalid one (a
  // row no view shows expanded yet) they are not.
  void fetchChildren(NodeTreeNode* node, const QModelIndex& parentIndex);
  QPixmap nodePixmap(NodeTreeNode* node);
  // A user's mark (a Qt check state): to the engine, then the node, its subtree and its
  // ancestors are re-read. A synthetic node marks its real children instead. False (and
  // nothing marked) while the engine is busy.
  bool markNode(NodeTreeNode* node, int checkState);
  // For each node of another tree (search results), flags the deepest node of this tree on
  // its keyref path, with its subtree and ancestors, for re-reading; appends them to out.
  void findLowestNodeForKeyrefPath(const std::vector<NodeTreeNode*>& nodes, std::vector<TreeNode*>& out);
  // Expands the top-level rows; with a single top-level row, also its children.
  void expandTopLevel(QTreeView* view);
  // Fetches and expands the path to the node of another tree with the same keyrefs, then
  // selects and shows it. False when the path is empty or leaves this tree.
  bool selectAndReveal(NodeTreeNode* fromAnotherTree, QTreeView* view);

  void setScan(std::shared_ptr<TL::Scan> scan) { scan_ = std::move(scan); }
  std::shared_ptr<TL::Scan> scan() const { return scan_; }
  // Sets the scan and shows its file systems (TLEngine::ScanChildren) as the top level;
  // a null scan empties the model.
  void showScan(std::shared_ptr<TL::Scan> scan);
  NodeTreeNode* nodeRoot() const { return static_cast<NodeTreeNode*>(root()); }
  static NodeTreeNode* nodeAt(const QModelIndex& index) { return static_cast<NodeTreeNode*>(nodeOf(index)); }

public slots:
  // Flags every node for re-reading its check state (after marks changed elsewhere, for
  // instance when the engine loaded the tree information), then repaints.
  void refreshCheckStates();
  void notifyNodesRefreshed();
  // To be called when a long engine command has ended: shows a scan asked for meanwhile,
  // lets views fetch the folders expanded meanwhile, and re-reads every check state.
  void engineIdle();

signals:
  void nodeMarked(std::vector<NodeTreeNode*> nodes);
  void nodesRefreshed();

protected:
  // The kind of a column (kNameColumn, ...) from the columns the model was made with.
  int columnKind(int column) const;

private:
  void synchronise(NodeTreeNode* node) const;
  bool engineBusy() const { return engine_ && engine_->state() != TL::kEngineIdle; }
  // Starts looking for an idle engine when work was put off.
  void watchForIdle();

  std::shared_ptr<TL::Engine> engine_;
  std::shared_ptr<TL::Scan> scan_;
  std::vector<NodeColumn> columns_;
  bool fetchDeferred_ = false;
  bool scanDeferred_ = false;
  QTimer* idleTimer_ = nullptr;
};

// Lets nodeMarked travel through queued connections.
Q_DECLARE_METATYPE(std::vector<NodeTreeNode*>)
