#pragma once
// The results of a search over a scan's found files: a flat list (mode 0) or the results
// grouped under one folder per file-name extension (mode 1). Results arrive without their
// parent folders, so each result node carries its ancestors' keyrefs and names; marking one
// sends the engine the same key path the full found-files tree would. Marks made here go out
// through nodesMarked, marks made elsewhere come in through updateMarks. GUI thread only.
#include <QWidget>

#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/models/node_tree_model.h"

class QLabel;
class QTreeView;

class SearchTreeNode : public NodeTreeNode {
public:
  // A result; with fullPath its display name is its ancestors' names, outermost first, each
  // followed by "/", then its own name.
  SearchTreeNode(const SearchResult& result, bool fullPath);
  // A group: a synthetic folder named by the text (cut to 255 bytes of UTF-8).
  explicit SearchTreeNode(const QString& text);
  // The root.
  SearchTreeNode();

  // Its own keyref, its ancestors' nearest first, then -1: the shape of a full tree's path.
  std::vector<int64_t> keyrefPath() const override;
  const std::vector<SearchAncestor>& ancestors() const { return ancestors_; }
  // The ancestors' names, outermost first, each followed by "/", then its own name.
  QString pathText() const;

private:
  std::vector<SearchAncestor> ancestors_;
  std::vector<int64_t> ancestorKeyrefs_;
};

// The results' rows; a result's name carries its whole path as its tool tip.
class SearchTreeModel : public NodeTreeModel {
  Q_OBJECT
public:
  using NodeTreeModel::NodeTreeModel;
  QVariant data(const QModelIndex& index, int role) const override;
};

class SearchResultsWidget : public QWidget {
  Q_OBJECT
public:
  enum Mode { kList = 0, kByExtension = 1 };

  SearchResultsWidget(int mode, std::shared_ptr<TL::Engine> engine, bool embedded, QWidget* parent = nullptr);

  int mode() const { return mode_; }
  // Replaces the shown results.
  void setResults(const std::vector<SearchResult>& results);
  // The node of the single selected row, or null.
  NodeTreeNode* selectedNode() const;
  // After nodes were marked or unmarked in another view: flags the rows of those nodes and of
  // everything below them for re-reading.
  void updateMarks(const std::vector<NodeTreeNode*>& nodes);
  // Marks or unmarks every selected row whose state differs (a Qt check state).
  void markSelection(int checkState);

  QTreeView* treeView() const { return treeView_; }
  SearchTreeModel* model() const { return model_; }
  QLabel* resultsLabel() const { return resultsLabel_; }
  // The entries of the context menu, in order (separators as empty texts), as it would pop up.
  QStringList contextMenuTexts() const;
  // Runs the entry of the context menu with this text.
  void triggerContextMenuEntry(const QString& text);

signals:
  void showInAllFiles(SearchTreeNode* node);
  void itemSelectionChanged();
  void nodesMarked(const std::vector<NodeTreeNode*>& nodes);

public slots:
  void on_treeView_customContextMenuRequested(const QPoint& pos);
  void treeSelectionChanged();
  void treeViewNodeMarked(const std::vector<NodeTreeNode*>& nodes);

private:
  void updatePathBar();

  int mode_ = kList;
  bool embedded_ = false;
  QLabel* resultsLabel_ = nullptr;
  QTreeView* treeView_ = nullptr;
  SearchTreeModel* model_ = nullptr;
  QWidget* pathBar_ = nullptr;
};
