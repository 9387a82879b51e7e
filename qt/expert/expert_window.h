#pragma once
// The main window of the advanced mode: the media sources and the saved scans side by side,
// below them the found files of the selected scan with the selected file's properties and
// its first bytes. The tool buttons start scans and recoveries; every control follows the
// selections and the engine's busy state (updateActions). Tools whose windows are not part
// of this build are disabled with a tooltip.
#include <QItemSelection>
#include <QTimer>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/shell/main_window.h"

class DeselectableTreeView;
class MediaTreeModel;
class MediaTreeNode;
class NodeKeyValueListModel;
class NodeTreeModel;
class NodeTreeNode;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTabWidget;
class QToolButton;
class QTreeView;
class ScanTreeModel;
class ScanTreeNode;

class ExpertWindow : public MainWindow {
  Q_OBJECT
public:
  ExpertWindow(AppController* controller, std::shared_ptr<TL::Engine> engine);
  ~ExpertWindow() override;

  SelectedMedium selectedMedium() override;
  SelectedFoundNode selectedFoundNode() override;
  void start() override;

  MediaTreeNode* selectedMediaNode() const;
  ScanTreeNode* selectedScanNode() const;
  NodeTreeNode* selectedFoundTreeNode() const;
  void reloadScans();
  void loadTreeInfo();
  void updatePreview();
  void updateActions();

  // Actions of the buttons.
  void startScan(int type);
  void recoverMarked();
  void deleteSelectedScans();
  void cloneMedium();
  void viewFileHex();
  void viewDriveHex();
  void setDriveParameters();

  // For tests and the actions.
  QToolButton* button(const QString& text) const;
  DeselectableTreeView* mediaView() const { return mediaTreeView_; }
  DeselectableTreeView* scansView() const { return scansTreeView_; }
  DeselectableTreeView* filesView() const { return allFilesView_; }
  QLabel* markedLabel() const { return markedLabel_; }
  QPlainTextEdit* hexView() const { return hexView_; }
  QTimer& previewTimer() { return previewTimer_; }
  int64_t markedCount() const { return markedCount_; }

public slots:
  void engineMediaListDidReload();
  void engineMediaScanWillStart();
  void engineRecoverWillStart();
  void engineMediaScanDidFinish(int status);
  void engineTreeInfoDidLoad(int status, TreeInfo treeInfo);
  void engineRecoverDidFinish(int status, const RecoverInfo& recoverInfo);
  void engineMediaCloneDidFinish(int status);
  void engineScansDidChange();
  void mediaTreeSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void scansTreeSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void nodesTreeSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void showScansTreeViewContextMenu(const QPoint& pos);
  void scansTreeViewContextMenuTriggered(QAction* action);
  void nodeTreeViewNodesRefreshed();
  void updatePreviewsNow();

private:
  QToolButton* addButton_(const QString& iconId, const QString& text, void (ExpertWindow::*action)());
  std::vector<std::shared_ptr<TL::Scan>> selectedScans_() const;
  void exportScan_();
  void importScans_();
  void assignDrive_();
  bool busy_() const;

  DeselectableTreeView* mediaTreeView_ = nullptr;
  DeselectableTreeView* scansTreeView_ = nullptr;
  DeselectableTreeView* allFilesView_ = nullptr;
  QTreeView* nodeInspectorTreeView_ = nullptr;
  QPlainTextEdit* hexView_ = nullptr;
  QTabWidget* tabWidget_ = nullptr;
  QLabel* markedLabel_ = nullptr;
  MediaTreeModel* mediaModel_ = nullptr;
  ScanTreeModel* scansModel_ = nullptr;
  NodeTreeModel* nodesModel_ = nullptr;
  NodeKeyValueListModel* inspectorModel_ = nullptr;
  std::vector<QToolButton*> buttons_;
  std::vector<std::shared_ptr<TL::Scan>> scans_;
  QString markedSummary_;
  int64_t markedCount_ = 0;
  int64_t markedBytes_ = 0;
  QMenu* scansMenu_ = nullptr;
  bool catchingUp_ = false;
  NV::Buffer previewBuffer_;
  QTimer previewTimer_;
};

// Installs the advanced window as the controller's window of the advanced mode.
void installExpertWindow();
