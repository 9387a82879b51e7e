#include "qt/guided/results_page.h"

#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QJsonObject>
#include <QSettings>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/status.h"
#include "qt/dialogs/search_results_widget.h"
#include "qt/models/display_text.h"
#include "qt/models/icon_provider.h"
#include "qt/models/node_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/main_window.h"
#include "qt/shell/media_list.h"
#include "qt/shell/window_ports.h"

namespace guided_scans {

namespace {
const QString kSetting = QStringLiteral("GuidedScans");
// A scan's key names its slot, which the next scan reuses once the scan is deleted; with the
// start time to the microsecond it names one scan, in this run and the next. To the second
// only, a scan started in a deleted guided scan's slot within the same second (the advanced
// window's scan right after a guided one was deleted) would be taken for the guided one and
// replaced.
QString keyOf(const TL::Scan& scan) {
  return QStringLiteral("%1:%2:%3.%4")
      .arg(scan.keyref().key)
      .arg(scan.keyref().subkey)
      .arg(scan.info().start_time)
      .arg(scan.info().start_microseconds, 6, 10, QLatin1Char('0'));
}
}  // namespace

QStringList keys() { return QSettings().value(kSetting).toStringList(); }

void remember(const TL::Scan& scan, const std::vector<std::shared_ptr<TL::Scan>>& present) {
  QStringList kept;
  for (const auto& other : present)
    if (other && keys().contains(keyOf(*other)) && keyOf(*other) != keyOf(scan)) kept << keyOf(*other);
  kept << keyOf(scan);
  QSettings().setValue(kSetting, kept);
}

bool sameScan(const TL::Scan& a, const TL::Scan& b) {
  return a.keyref().key == b.keyref().key && a.keyref().subkey == b.keyref().subkey &&
         a.info().number == b.info().number && a.info().start_time == b.info().start_time &&
         a.info().start_microseconds == b.info().start_microseconds;
}

bool isGuided(const TL::Scan& scan) { return keys().contains(keyOf(scan)); }

std::shared_ptr<TL::Scan> preferred(const std::vector<std::shared_ptr<TL::Scan>>& scans) {
  const QStringList guided = keys();
  std::shared_ptr<TL::Scan> best;
  int bestAt = -1;
  for (const auto& scan : scans) {
    const int at = scan ? guided.indexOf(keyOf(*scan)) : -1;
    if (at > bestAt) {
      best = scan;
      bestAt = at;
    }
  }
  if (best) return best;
  return scans.empty() ? nullptr : scans.front();
}

}  // namespace guided_scans

namespace {
std::shared_ptr<TL::Engine> engineOf(AssistedController* controller) {
  AppController* app = controller ? controller->appController() : nullptr;
  return app ? app->engine() : nullptr;
}
}  // namespace

ScanResultsPage::ScanResultsPage(AssistedController* controller, QToolButton* previewButton, QToolButton* searchButton,
                                 QWidget* parent)
    : BasePage(controller, parent), previewButton_(previewButton), searchButton_(searchButton) {
  setObjectName(QStringLiteral("ScanResultsPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  stack_->setObjectName(QStringLiteral("stackedWidget"));
  layout->addWidget(stack_);
  auto* page = new QWidget(stack_);
  page->setObjectName(QStringLiteral("page"));
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  view_ = new DeselectableTreeView(page);
  view_->setObjectName(QStringLiteral("nodesTreeView"));
  view_->setFrameShape(QFrame::NoFrame);
  view_->setUniformRowHeights(true);
  view_->header()->setStretchLastSection(false);
  pageLayout->addWidget(view_);
  stack_->addWidget(page);

  model_ = new NodeTreeModel(engineOf(controller),
                             {{NodeTreeModel::kNameColumn, tr("Name")},
                              {NodeTreeModel::kDateColumn, tr("Date Modified")},
                              {NodeTreeModel::kSizeColumn, tr("Size")}},
                             view_);
  view_->setModel(model_);
  view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // Wide enough for every date the locale writes, and for its header.
  view_->header()->resizeSection(1, std::max(view_->header()->sectionSizeHint(1), dateColumnWidth(view_->fontMetrics())));
  view_->header()->resizeSection(2, 100);

  connect(model_, &NodeTreeModel::nodesRefreshed, this, &ScanResultsPage::nodeTreeViewNodesRefreshed);
  // A tree put off while the engine was busy arrives later as a new root: opened like one
  // shown at once.
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { model_->expandTopLevel(view_); });
  connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &ScanResultsPage::nodesTreeSelectionChanged);
  if (AppController* app = controller ? controller->appController() : nullptr; app && app->callbacks()) {
    connect(app->callbacks(), &QEngineCallbacks::engineTreeInfoDidLoad, this, &ScanResultsPage::engineTreeInfoDidLoad);
    connect(app->callbacks(), &QEngineCallbacks::engineSearchDidFinish, this, &ScanResultsPage::engineSearchDidFinish);
    if (app->mediaList()) {
      connect(app->mediaList(), &MediaList::reloaded, this, &ScanResultsPage::mediaListReloaded);
      // Noticed before the engine lists the media again: Recover and Preview go off at once.
      connect(app->mediaList(), &MediaList::sourcesGone, this, [this] {
        if (isVisible()) updateRecoverState_();
      });
    }
  }
  if (previewButton_) connect(previewButton_, &QToolButton::clicked, this, &ScanResultsPage::previewButtonClicked);
  if (searchButton_) connect(searchButton_, &QToolButton::clicked, this, &ScanResultsPage::searchButtonClicked);
}

ScanResultsPage::~ScanResultsPage() = default;

void ScanResultsPage::pageWillAppear() {
  showScanMedia();
  // The previewer is a program beside this one; without it a preview would show nothing.
  const bool previewer =
      QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/preview")).isExecutable();
  for (QToolButton* button : {previewButton_, searchButton_})
    if (button) {
      button->show();
      button->setEnabled(true);
    }
  previewerMissing_ = !previewer;
  // A search needs a scan: its whole-scan scope is the scan's key.
  if (searchButton_) searchButton_->setEnabled(scan_ != nullptr);
  controller()->setNextText(tr("Recover..."));
  // The totals of the scan already shown (after a search or a recovery) stay valid.
  if (scan_ && markedCount_ > 0) controller()->setActionText(summary_);
  updateRecoverState_();
}

void ScanResultsPage::updateRecoverState_() {
  AppController* app = controller()->appController();
  const MediaList* media = app ? app->mediaList() : nullptr;
  const bool ready = MainWindow::scanFilesReadable(scan_.get(), media);
  controller()->setNextEnabled(ready && markedCount_ > 0);
  const QString missing = MainWindow::scanFilesUnavailableText(scan_.get(), MainWindow::FileAction::kRecover, media);
  controller()->setStatus(missing.isEmpty() ? tr("Mark files to recover, then click Recover.") : missing);
  // A preview reads the file from the medium as a recovery does: off while it is gone, and
  // saying why.
  if (previewButton_) {
    const QString why = MainWindow::scanFilesUnavailableText(scan_.get(), MainWindow::FileAction::kPreview, media);
    previewButton_->setEnabled(why.isEmpty() && !previewerMissing_);
    previewButton_->setToolTip(!why.isEmpty() ? why : previewerMissing_ ? windowUnavailableText() : QString());
  }
}

void ScanResultsPage::mediaListReloaded() {
  if (!scan_) return;
  const std::shared_ptr<TL::Engine> engine = engineOf(controller());
  if (!engine) return;
  // The scan's record as matched against the media just listed: its medium may have gone
  // or come back.
  for (const auto& scan : engine->CopyScans()) {
    if (!scan || !guided_scans::sameScan(*scan, *scan_)) continue;
    scan_ = scan;
    model_->setScan(scan_);
    break;
  }
  view_->setEnabled(scan_->isMediaReady());
  if (!isVisible()) return;
  showScanMedia();
  updateRecoverState_();
}

void ScanResultsPage::dropSearchResults_() {
  if (!results_) return;
  stack_->removeWidget(results_);
  results_->deleteLater();
  results_ = nullptr;
}

void ScanResultsPage::reload() {
  const std::shared_ptr<TL::Engine> engine = engineOf(controller());
  const auto scans = engine ? engine->CopyScans() : std::vector<std::shared_ptr<TL::Scan>>{};
  dropSearchResults_();
  // The scan the welcome page names: a finished one before a scan that was interrupted or
  // stopped, whose tree holds little or nothing.
  std::vector<std::shared_ptr<TL::Scan>> finished;
  for (const auto& scan : scans)
    if (scan && scan->scanState() == 2) finished.push_back(scan);
  std::shared_ptr<TL::Scan> scan = guided_scans::preferred(finished.empty() ? scans : finished);
  if (!scan) {
    model_->setRoot(nullptr);
    model_->setScan(nullptr);
    scan_ = nullptr;
    markedCount_ = markedBytes_ = 0;
    return;
  }
  // A scan in the slot of the one shown before is another scan: its tree is built anew.
  const bool sameScan = scan_ && guided_scans::sameScan(*scan_, *scan);
  scan_ = scan;
  if (!sameScan) {
    markedCount_ = markedBytes_ = 0;
    summary_.clear();
    model_->showScan(scan_);
  } else {
    model_->setScan(scan_);
    model_->engineIdle();
  }
  view_->setEnabled(scan_->isMediaReady());
  model_->expandTopLevel(view_);
  if (engine) engine->beginLoadTreeInfo(*scan_);
}

void ScanResultsPage::showScanMedia() {
  if (!scan_) return;
  AppController* app = controller()->appController();
  mediaItem_ = app && app->mediaList() ? app->mediaList()->itemOfScan(*scan_) : nullptr;
  if (mediaItem_) {
    controller()->showMedia(mediaItem_);
  } else {
    controller()->setTitle(tr("%1 (disconnected)").arg(QString::fromStdString(scan_->mediaNameText())));
    controller()->setImage(IconProvider().drivePixmap().scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
}

void ScanResultsPage::pageNotify(int mode) {
  if (mode == 6) showScanMedia();
}

bool ScanResultsPage::handleBack() {
  if (stack_->currentIndex() != 1 || !results_) return false;
  dropSearchResults_();
  stack_->setCurrentIndex(0);
  return true;
}

void ScanResultsPage::refreshMarks() { model_->refreshCheckStates(); }

NodeTreeNode* ScanResultsPage::selectedFoundNode() const {
  if (stack_->currentIndex() == 1 && results_) return results_->selectedNode();
  const QModelIndexList rows = view_->selectionModel()->selectedRows();
  return rows.size() == 1 ? NodeTreeModel::nodeAt(rows.first()) : nullptr;
}

void ScanResultsPage::engineTreeInfoDidLoad(int, TreeInfo info) {
  const uint64_t count = info.files + info.hard_links + info.symlinks;
  markedCount_ = count;
  markedBytes_ = info.bytes;
  const auto clamp = [](uint64_t n) { return static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)); };
  summary_ = translatePlural("ScanResultsPage", "%1 file(s)", clamp(count)) + QStringLiteral(" - ") +
             sizeText(clamp(info.bytes));
  // The model may have put off work while the command held the engine; catching up re-reads
  // the marks, which must not ask again for the totals just delivered.
  catchingUp_ = true;
  model_->engineIdle();
  catchingUp_ = false;
  if (!isVisible()) return;
  updateRecoverState_();
  controller()->setActionText(scan_ && count > 0 ? summary_ : tr("No files marked for recovery"));
}

void ScanResultsPage::nodeTreeViewNodesRefreshed() {
  if (catchingUp_ || !scan_) return;
  if (const auto engine = engineOf(controller())) engine->beginLoadTreeInfo(*scan_);
}

void ScanResultsPage::nodesTreeSelectionChanged(const QItemSelection&, const QItemSelection&) {
  if (AppController* app = controller()->appController()) app->nodeSelectionChanged();
}

void ScanResultsPage::searchResultsItemSelectionChanged() { nodesTreeSelectionChanged({}, {}); }

void ScanResultsPage::previewButtonClicked() {
  if (AppController* app = controller()->appController()) app->previewNode();
}

void ScanResultsPage::searchButtonClicked() {
  if (!scan_) return;
  NodeTreeNode* selected = selectedFoundNode();
  if (!searchDialog_) {
    if (!windowPorts().searchOptions) {
      QApplication::beep();
      return;
    }
    searchDialog_ = windowPorts().searchOptions(this);
    if (!searchDialog_) return;
  }
  searchDialog_->setSearchSelectedFolderEnabled(selected && selected->isFolder());
  if (!searchDialog_->run()) return;
  SearchRequest request = searchDialog_->request();
  if (searchDialog_->searchSelectedFolderOnly() && selected && selected->isFolder()) {
    request.scope = selected->keyref();
    request.scopeIsNode = true;
  } else {
    request.scope = scan_->keyref().value();
    request.scopeIsNode = false;
  }
  const auto engine = engineOf(controller());
  if (!engine) return;
  controller()->showProgress(6, this);
  engine->beginSearchByName(request);
}

void ScanResultsPage::engineSearchDidFinish(int status, const std::vector<SearchResult>& results) {
  appAnalyticsClient()->sendEvent(QStringLiteral("search_finished"),
                                  {{QStringLiteral("status"), status},
                                   {QStringLiteral("num_results"), static_cast<qint64>(results.size())}},
                                  true);
  controller()->showResults();
  if (status == status::kCancelled) return;
  if (!results_) {
    results_ = new SearchResultsWidget(SearchResultsWidget::kList, engineOf(controller()), true, stack_);
    stack_->addWidget(results_);
    connect(results_, &SearchResultsWidget::itemSelectionChanged, this,
            &ScanResultsPage::searchResultsItemSelectionChanged);
    connect(results_, &SearchResultsWidget::nodesMarked, this, &ScanResultsPage::searchResultsNodesMarked);
  }
  results_->setResults(results);
  stack_->setCurrentWidget(results_);
}

void ScanResultsPage::searchResultsNodesMarked(const std::vector<NodeTreeNode*>& nodes) {
  std::vector<TreeNode*> found;
  model_->findLowestNodeForKeyrefPath(nodes, found);
  std::vector<NodeTreeNode*> inTree;
  for (TreeNode* node : found) inTree.push_back(static_cast<NodeTreeNode*>(node));
  if (results_) results_->updateMarks(inTree);
}
