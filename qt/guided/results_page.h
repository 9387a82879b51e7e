#pragma once
// The scan results page: the found files of the guided scan as a tree with check boxes, the
// marked totals in the action bar, a search whose results replace the tree until Back, and
// the Preview and Search buttons of the window's top bar. Next ("Recover...") is the
// window's recovery of the marked files. The page follows the scan's medium through media
// reloads: Recover... is off, with the reason in the status line, while the medium is
// missing.
#include <QItemSelection>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/guided/base_page.h"

class DeselectableTreeView;
class MediaItem;
class NodeTreeModel;
class NodeTreeNode;
class QStackedWidget;
class QToolButton;
class SearchOptionsView;
class SearchResultsWidget;

class ScanResultsPage : public BasePage {
  Q_OBJECT
public:
  ScanResultsPage(AssistedController* controller, QToolButton* previewButton, QToolButton* searchButton,
                  QWidget* parent);
  ~ScanResultsPage() override;
  void pageWillAppear() override;
  bool handleBack() override;
  void pageNotify(int mode) override;

  // Loads the tree of the scan the guided road shows: the newest finished scan made in this
  // window when one is saved, else the first finished scan, else the first saved scan.
  void reload();
  std::shared_ptr<TL::Scan> scan() const { return scan_; }
  std::shared_ptr<MediaItem> mediaItem() const { return mediaItem_; }
  uint64_t markedFileCount() const { return markedCount_; }
  uint64_t markedBytes() const { return markedBytes_; }
  void refreshMarks();
  void showScanMedia();
  // The found node of the single selected row of the view shown; null otherwise.
  NodeTreeNode* selectedFoundNode() const;

  DeselectableTreeView* treeView() const { return view_; }
  NodeTreeModel* model() const { return model_; }
  QStackedWidget* stack() const { return stack_; }
  SearchResultsWidget* searchResults() const { return results_; }

public slots:
  void nodesTreeSelectionChanged(const QItemSelection&, const QItemSelection&);
  void engineTreeInfoDidLoad(int status, TreeInfo info);
  void engineSearchDidFinish(int status, const std::vector<SearchResult>& results);
  void previewButtonClicked();
  void searchButtonClicked();
  void searchResultsItemSelectionChanged();
  void searchResultsNodesMarked(const std::vector<NodeTreeNode*>& nodes);
  void nodeTreeViewNodesRefreshed();
  // The media list changed: the scan's medium may have gone or come back.
  void mediaListReloaded();

private:
  void dropSearchResults_();
  // Recover... and the status line: recovery needs marked files and the scan's medium.
  void updateRecoverState_();

  QStackedWidget* stack_;
  DeselectableTreeView* view_;
  NodeTreeModel* model_;
  QToolButton* previewButton_;
  bool previewerMissing_ = false;  // no previewer beside the program
  QToolButton* searchButton_;
  std::shared_ptr<TL::Scan> scan_;
  QString summary_;
  uint64_t markedCount_ = 0;
  uint64_t markedBytes_ = 0;
  std::unique_ptr<SearchOptionsView> searchDialog_;
  SearchResultsWidget* results_ = nullptr;
  std::shared_ptr<MediaItem> mediaItem_;
  bool catchingUp_ = false;
};

// The scans this window made, remembered by their keys across runs: the guided road replaces
// only these, never a scan made in the advanced window.
namespace guided_scans {
QStringList keys();
// Makes the scan one of the window's own; scans no longer in present are forgotten.
void remember(const TL::Scan& scan, const std::vector<std::shared_ptr<TL::Scan>>& present);
bool isGuided(const TL::Scan& scan);
// The same scan: the same slot, number and start time (a deleted scan's slot is reused).
bool sameScan(const TL::Scan& a, const TL::Scan& b);
// The newest guided scan in the list, else the first scan; null for an empty list.
std::shared_ptr<TL::Scan> preferred(const std::vector<std::shared_ptr<TL::Scan>>& scans);
}  // namespace guided_scans
