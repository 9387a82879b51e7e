#pragma once
// The Scan Engine page of the preferences: the file-module settings tree on the left, the
// properties of the selected node on the right with the selected property's description below
// and a reset button. Every accepted edit goes to the engine at once by its settings path,
// and the tree is then read back from the engine. Properties that a folder sets and that apply
// to the nodes below it are listed there with the folder's value (green until the node sets
// its own). GUI thread only.
#include <QItemSelection>
#include <QStyledItemDelegate>
#include <QWidget>
#include <memory>

#include "qt/prefs/fm_tree_model.h"

class AppController;
class DeselectableTreeView;
class QLabel;
class QPushButton;
class QSplitter;

// The property list of one node: copies of its properties and of those its ancestors pass
// down. Column 0 the label, column 1 the value.
class FmPropertyModel : public TreeModel {
  Q_OBJECT
public:
  FmPropertyModel(std::shared_ptr<TL::Engine> engine, FmTreeModel* moduleModel);

  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  void setCurrentNode(FmTreeNode* node) { currentNode_ = node; }
  FmTreeNode* currentNode() const { return currentNode_; }
  FmTreeModel* moduleModel() const { return moduleModel_; }
  static FmProperty* propertyOf(const QModelIndex& index) { return static_cast<FmProperty*>(nodeOf(index)); }
  // The value column's text of a property (display role).
  static QString valueText(const FmProperty& property);

signals:
  void propertyChanged();

private:
  FmTreeNode* currentNode_ = nullptr;
  FmTreeModel* moduleModel_;
  std::shared_ptr<TL::Engine> engine_;
};

// A choice list edits its index in a combo box; a bool its check box; the rest as usual.
class ComboBoxItemDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  explicit ComboBoxItemDelegate(QObject* parent) : QStyledItemDelegate(parent) {}
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ScanEngine : public QWidget {
  Q_OBJECT
public:
  ScanEngine(QWidget* parent, AppController* controller);
  // Without a controller (tests): the engine and the object whose engineFMPrefsDidChange
  // rebuilds the models (may be null).
  ScanEngine(QWidget* parent, std::shared_ptr<TL::Engine> engine, QObject* callbacks);
  ~ScanEngine() override;

  FmTreeModel* moduleModel() const { return moduleModel_; }
  FmPropertyModel* propertyModel() const { return propertyModel_; }

public slots:
  void nodesTreeSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void propsTreeSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void propertyChanged();
  void on_resetButton_clicked();
  void fmPrefsChanged();

private:
  void build();
  void rebuildModels();
  void showSelectedProperties();
  void reselectProperty();

  std::shared_ptr<TL::Engine> engine_;
  DeselectableTreeView* nodesTreeView_ = nullptr;
  DeselectableTreeView* propsTreeView_ = nullptr;
  QLabel* propDescLabel_ = nullptr;
  QPushButton* resetButton_ = nullptr;
  FmTreeModel* moduleModel_ = nullptr;
  FmPropertyModel* propertyModel_ = nullptr;
};
