#pragma once
// The main window of the advanced mode: the media sources and the saved scans side by side,
// below them the found files of the selected scan with the selected file's properties and
// its first bytes. The tool buttons start scans and recoveries; every control follows the
// selections and the engine's busy state (updateActions). Searches over the selected scan
// open result tabs beside "All Files" (one reused tab for the view by extension); marks made
// in any tab show in the others. Tools whose windows are not part of this build are disabled
// with a tooltip. The scan being looked at stays selected, with its results and marks,
// through media reloads and changes of other scans, for as long as it is listed. Recover and
// Preview are off, saying why, while the scan's medium is missing, also from the moment the
// media list notices that the file it reads went away (MediaList::sourcesGone).
//
// Threads: GUI thread only, as every main window (main_window.h). Its slots take the engine's
// notifications there; its buttons start the long operations as engine commands and return,
// the progress dialog showing until the command's end notification closes it. The found-files
// model asks the engine nothing while a command holds it (node_tree_model.h), and the views
// whose selection leads to a quick call (the first bytes of the selected file) are off while
// the engine works.
#include <QItemSelection>
#include <QTimer>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/shell/main_window.h"

class CloneTarget;
class DeselectableTreeView;
class MediaTreeModel;
class MediaTreeNode;
class NodeKeyValueListModel;
class NodeTreeModel;
class NodeTreeNode;
class QLabel;
class QMenu;
class NVQHexView;
class QTabWidget;
class QToolButton;
class QTreeView;
class ScanTreeModel;
class ScanTreeNode;
class SearchOptionsView;
class SearchResultsWidget;
class SearchTreeNode;

class ExpertWindow : public MainWindow {
  Q_OBJECT
public:
  ExpertWindow(AppController* controller, std::shared_ptr<TL::Engine> engine);
  ~ExpertWindow() override;

  SelectedMedium selectedMedium() override;
  SelectedFoundNode selectedFoundNode() override;
  void start() override;

  // How the scan list's Export and Import ask for the file (parent, save or open, proposed
  // file, filters); the system's file dialogs unless replaced (tests). Null when cancelled.
  using ScanFileDialog =
      std::function<QString(QWidget* parent, bool save, const QString& proposed, const QString& filter)>;
  static void setScanFileDialog(ScanFileDialog dialog);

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
  void search();
  void viewByExtensions();

  // Result tabs: kind 0 a search's results, 1 the extension view (at most one).
  SearchResultsWidget* addResultsTab(int kind, const QString& title);
  SearchResultsWidget* findResultsTab(int kind) const;

  // For tests and the actions.
  QToolButton* button(const QString& text) const;
  DeselectableTreeView* mediaView() const { return mediaTreeView_; }
  DeselectableTreeView* scansView() const { return scansTreeView_; }
  DeselectableTreeView* filesView() const { return allFilesView_; }
  QLabel* markedLabel() const { return markedLabel_; }
  QTabWidget* tabWidget() const { return tabWidget_; }
  NVQHexView* hexView() const { return hexView_; }
  QTimer& previewTimer() { return previewTimer_; }
  int64_t markedCount() const { return markedCount_; }

public slots:
  void engineMediaListDidReload();
  void engineMediaScanWillStart();
  void engineRecoverWillStart();
  void engineMediaScanDidFinish(int status, const ScanLosses& losses = ScanLosses());
  void engineTreeInfoDidLoad(int status, TreeInfo treeInfo);
  void engineRecoverDidFinish(int status, const RecoverInfo& recoverInfo);
  void engineMediaCloneDidFinish(int status, qint64 unwrittenBytes, qint64 unreadableBytes = 0);
  void engineScansDidChange();
  void engineSearchDidFinish(int status, const std::vector<SearchResult>& results);
  void mediaTreeSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void scansTreeSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void nodesTreeSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void showScansTreeViewContextMenu(const QPoint& pos);
  void scansTreeViewContextMenuTriggered(QAction* action);
  void nodeTreeViewNodeMarked(const std::vector<NodeTreeNode*>& nodes);
  void nodeTreeViewNodesRefreshed();
  void nodeTreeViewShowInAllFiles(SearchTreeNode* node);
  void searchResultsNodesMarked(const std::vector<NodeTreeNode*>& nodes);
  void searchResultsItemSelectionChanged();
  void updatePreviewsNow();

protected:
  // The source of the scan being recovered, as the media list names it.
  QString recoverySourceName() override {
    return recoverySource_.isEmpty() ? MainWindow::recoverySourceName() : recoverySource_;
  }

private:
  QToolButton* addButton_(const QString& iconId, const QString& text, void (ExpertWindow::*action)());
  std::vector<std::shared_ptr<TL::Scan>> selectedScans_() const;
  void exportScan_();
  void importScans_();
  void assignDrive_();
  bool busy_() const;
  std::vector<SearchResultsWidget*> resultTabs_() const;
  void removeResultTab_(int index);

  DeselectableTreeView* mediaTreeView_ = nullptr;
  DeselectableTreeView* scansTreeView_ = nullptr;
  DeselectableTreeView* allFilesView_ = nullptr;
  QTreeView* nodeInspectorTreeView_ = nullptr;
  NVQHexView* hexView_ = nullptr;
  QTabWidget* tabWidget_ = nullptr;
  QLabel* markedLabel_ = nullptr;
  MediaTreeModel* mediaModel_ = nullptr;
  ScanTreeModel* scansModel_ = nullptr;
  NodeTreeModel* nodesModel_ = nullptr;
  NodeKeyValueListModel* inspectorModel_ = nullptr;
  std::vector<QToolButton*> buttons_;
  std::vector<std::shared_ptr<TL::Scan>> scans_;
  // The scans listed when the running scan started: the one it made is the one not among them.
  std::vector<std::pair<int64_t, int64_t>> scansBeforeScan_;
  QString markedSummary_;
  QString recoverFolder_;  // the folder the running recovery was given
  QString recoverySource_;  // and the name of the source it reads
  int64_t markedCount_ = 0;
  int64_t markedBytes_ = 0;
  QMenu* scansMenu_ = nullptr;
  std::unique_ptr<SearchOptionsView> searchDialog_;
  CloneTarget* cloneTarget_ = nullptr;  // made at the first clone and kept
  bool searchByExtensions_ = false;
  bool catchingUp_ = false;
  NV::Buffer previewBuffer_;
  QTimer previewTimer_;
};

// Installs the advanced window as the controller's window of the advanced mode, with the
// search options dialog as its search port.
void installExpertWindow();
