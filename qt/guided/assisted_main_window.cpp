/*
 * Runs a window that leads through its work one page at a time, with a title area above the page
 * and an action bar with Back and Next below it. stack_ holds the ids of the pages gone through;
 * Next acts on its top, Back takes it off, and switchTo_ does every change of page. Next starts
 * scans, recoveries and clones in the engine, whose finish reports arrive as callbacks and move
 * the window on from the progress page. Earlier guided scans wait in replaced_ until a new scan
 * has succeeded; while they are deleted, replacing_ holds Next and Back.
 */
#include "qt/guided/assisted_main_window.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "qt/dialogs/destination_folder.h"
#include "qt/dialogs/search_options_dialog.h"
#include "qt/dialogs/search_results_widget.h"
#include "qt/guided/clone_pages.h"
#include "qt/guided/guided_pages.h"
#include "qt/guided/results_page.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/node_tree_model.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "qt/shell/window_ports.h"

namespace {

void track(const QString& name, const QJsonObject& properties = {}) {
  appAnalyticsClient()->sendEvent(name, properties, true);
}

bool topWidgetHeightFixed = false;

}  // namespace

AssistedMainWindow::AssistedMainWindow(AppController* controller, std::shared_ptr<TL::Engine> engine)
    : MainWindow(controller, std::move(engine), QStringLiteral("assisted")) {
  setObjectName(QStringLiteral("AssistedMainWindow"));
  resize(509, 408);
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("centralWidget"));
  auto* verticalLayout = new QVBoxLayout(central);
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(0, 0, 0, 0);

  topWidget_ = new QWidget(central);
  topWidget_->setObjectName(QStringLiteral("topWidget"));
  topWidget_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* topLayout = new QHBoxLayout(topWidget_);
  topLayout->setContentsMargins(0, 0, 0, 0);
  topLayout->addSpacerItem(new QSpacerItem(15, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
  auto* titleColumn = new QVBoxLayout;
  titleColumn->setSpacing(2);
  titleColumn->addSpacerItem(new QSpacerItem(20, 14, QSizePolicy::Minimum, QSizePolicy::Fixed));
  auto* titleRow = new QHBoxLayout;
  imgLabel_ = new QLabel(topWidget_);
  imgLabel_->setObjectName(QStringLiteral("imgLabel"));
  imgLabel_->setFixedSize(32, 32);
  titleRow->addWidget(imgLabel_);
  imgSpacer_ = new QSpacerItem(4, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
  titleRow->addSpacerItem(imgSpacer_);
  // A long name is cut in its middle rather than widening the window or running under the
  // buttons beside it.
  titleLabel_ = new ElidedLabel(topWidget_);
  titleLabel_->setObjectName(QStringLiteral("topBarLabel"));
  titleLabel_->setMinimumHeight(32);
  QFont titleFont = titleLabel_->font();
  titleFont.setBold(true);
  titleFont.setPointSize(18);
  titleLabel_->setFont(titleFont);
  titleRow->addWidget(titleLabel_, 1);
  titleColumn->addLayout(titleRow);
  titleColumn->addSpacerItem(new QSpacerItem(20, 4, QSizePolicy::Minimum, QSizePolicy::Fixed));
  topStatusLabel_ = new QLabel(topWidget_);
  topStatusLabel_->setObjectName(QStringLiteral("topBarStatusLabel"));
  topStatusLabel_->setWordWrap(true);
  titleColumn->addWidget(topStatusLabel_);
  titleColumn->addSpacerItem(new QSpacerItem(20, 14, QSizePolicy::Minimum, QSizePolicy::Fixed));
  topLayout->addLayout(titleColumn, 1);
  topLayout->addSpacerItem(new QSpacerItem(15, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
  previewButton_ = createToolButton(QStringLiteral("preview"), tr("Preview"));
  searchButton_ = createToolButton(QStringLiteral("search"), tr("Search"));
  previewButton_->setObjectName(QStringLiteral("previewButton"));
  searchButton_->setObjectName(QStringLiteral("searchButton"));
  // The layout holds a margin, the title column and a second margin at 0, 1 and 2. Inserting at 2
  // and then at 3 puts Preview and Search, in that order, between the title and the right margin.
  topLayout->insertWidget(2, previewButton_);
  topLayout->insertWidget(3, searchButton_);
  previewButton_->hide();
  searchButton_->hide();
  verticalLayout->addWidget(topWidget_);

  const auto line = [central](const char* name) {
    auto* frame = new QFrame(central);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setFrameShape(QFrame::HLine);
    frame->setFrameShadow(QFrame::Sunken);
    return frame;
  };
  verticalLayout->addWidget(line("topWidgetBottomLine"));
  stackedWidget_ = new QStackedWidget(central);
  stackedWidget_->setObjectName(QStringLiteral("stackedWidget"));
  stackedWidget_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
  verticalLayout->addWidget(stackedWidget_, 1);
  // Kept as a member, unlike the line under the title area, because setActionBarVisible hides it
  // together with the bar.
  actionBarTopLine_ = line("actionBarTopLine");
  verticalLayout->addWidget(actionBarTopLine_);
  actionBar_ = new QWidget(central);
  actionBar_->setObjectName(QStringLiteral("actionBarWidget"));
  auto* actionLayout = new QHBoxLayout(actionBar_);
  backButton_ = new QPushButton(tr("Back"), actionBar_);
  backButton_->setObjectName(QStringLiteral("backButton"));
  actionLabel_ = new QLabel(actionBar_);
  actionLabel_->setObjectName(QStringLiteral("statusLabel"));
  actionLabel_->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
  actionLabel_->setAlignment(Qt::AlignCenter);
  auxButton_ = new QPushButton(actionBar_);
  auxButton_->setObjectName(QStringLiteral("auxPushButton"));
  nextButton_ = new QPushButton(tr("Next"), actionBar_);
  nextButton_->setObjectName(QStringLiteral("nextButton"));
  actionLayout->addWidget(backButton_);
  actionLayout->addWidget(actionLabel_);
  actionLayout->addWidget(auxButton_);
  actionLayout->addWidget(nextButton_);
  verticalLayout->addWidget(actionBar_);
  setCentralWidget(central);
  // Finds on_nextButton_clicked and on_backButton_clicked by the object names of the buttons. The
  // buttons must already be children of this window, which setCentralWidget has just seen to, and
  // changing "nextButton" or "backButton" would cut that button off from its slot.
  QMetaObject::connectSlotsByName(this);

  restoreWindowState();
  // Set after the saved state is restored: a window smaller than this, such as the 509 by 408
  // asked for above, grows to 650 by 560, while a larger one keeps its size.
  setMinimumSize(650, 560);
  // Without a controller or its callbacks the window still comes up, but no engine report reaches
  // it, so it would stay on the startup page.
  if (QEngineCallbacks* callbacks = controller ? controller->callbacks() : nullptr) {
    connect(callbacks, &QEngineCallbacks::engineMediaListDidReload, this, &AssistedMainWindow::engineMediaListDidReload);
    connect(callbacks, &QEngineCallbacks::engineMediaScanWillStart, this, &AssistedMainWindow::engineMediaScanWillStart);
    connect(callbacks, &QEngineCallbacks::engineMediaScanDidFinish, this, &AssistedMainWindow::engineMediaScanDidFinish);
    connect(callbacks, &QEngineCallbacks::engineRecoverWillStart, this, &AssistedMainWindow::engineRecoverWillStart);
    connect(callbacks, &QEngineCallbacks::engineRecoverDidFinish, this, &AssistedMainWindow::engineRecoverDidFinish);
    connect(callbacks, &QEngineCallbacks::engineMediaCloneWillStart, this,
            &AssistedMainWindow::engineMediaCloneWillStart);
    connect(callbacks, &QEngineCallbacks::engineMediaCloneDidFinish, this,
            &AssistedMainWindow::engineMediaCloneDidFinish);
    connect(callbacks, &QEngineCallbacks::engineScansDidChange, this, &AssistedMainWindow::engineScansDidChange);
  }
  auxButton_->hide();
  stack_.push_back(kStartup);
  // The window begins on the startup page and leaves it when engineMediaListDidReload comes in.
  switchTo_(kStartup, makePage_(kStartup));
}

AssistedMainWindow::~AssistedMainWindow() = default;

// ---- Pages ----

BasePage* AssistedMainWindow::page(int id) const {
  // Null for a page not made yet, and for kEmberlineProgress, which has no case here: showPage
  // with that id changes nothing, because switchTo_ returns on a null page.
  switch (id) {
    case kStartup: return startupPage_;
    case kWelcome: return welcomePage_;
    case kMedia: return mediaPage_;
    case kScan: return scanPage_;
    case kProgress: return progressPage_;
    case kResults: return resultsPage_;
    case kClone: return clonePage_;
    case kEmberline: return emberlinePage_;
    default: return nullptr;
  }
}

// Makes a page the first time it is asked for and hands out the same one afterwards. The choices
// made on a page can therefore still be read once another page shows, as startScan does with the
// media page. It also means the welcome page's signal is connected once.
BasePage* AssistedMainWindow::makePage_(int id) {
  if (BasePage* existing = page(id)) return existing;
  switch (id) {
    case kStartup: return startupPage_ = new StartupPage(this, stackedWidget_);
    case kWelcome:
      welcomePage_ = new WelcomePage(this, stackedWidget_);
      connect(welcomePage_, &WelcomePage::performAction, this, &AssistedMainWindow::handleWelcomeAction);
      return welcomePage_;
    case kMedia: return mediaPage_ = new MediaPage(this, stackedWidget_);
    case kScan: return scanPage_ = new ScanPage(this, stackedWidget_);
    case kProgress: return progressPage_ = new ProgressPage(this, stackedWidget_);
    // The two buttons belong to the window's title area but are worked by this page. switchTo_
    // hides them at each change of page, before the new page is told that it appears.
    case kResults: return resultsPage_ = new ScanResultsPage(this, previewButton_, searchButton_, stackedWidget_);
    case kClone: return clonePage_ = new ClonePage(this, stackedWidget_);
    case kEmberline: return emberlinePage_ = new EmberlinePage(this, stackedWidget_);
    default: return nullptr;
  }
}

// Puts a page on show in a fixed order: note it in the stack, tell the old page, reset the frame,
// tell the new page, then swap the widgets. Title, picture, status and button states set before
// this call are lost, so a caller that wants its own sets them afterwards.
void AssistedMainWindow::switchTo_(int id, BasePage* next) {
  if (!next) return;
  // An id already on top is not pushed again, so showing the same page twice does not cost two
  // clicks on Back. Ids deeper in the stack are not looked for.
  if (stack_.empty() || stack_.back() != id) stack_.push_back(id);
  if (current_) current_->pageWillDisappear();
  setTitle(QString());
  setStatus(QString());
  setActionText(QString());
  setImage(QPixmap());
  setActionBarVisible(true);
  setNextEnabled(false);
  setNextText(tr("Next"));
  setBackVisible(true);
  previewButton_->hide();
  searchButton_->hide();
  // Comes after the reset, so that what the page sets in the frame here is what stays.
  next->pageWillAppear();
  while (stackedWidget_->count() > 0) stackedWidget_->removeWidget(stackedWidget_->widget(0));
  // The loop above takes the old pages out without deleting them. With a single page inside, the
  // stacked widget takes its size hint from that page and not from the largest of them all.
  stackedWidget_->addWidget(next);
  stackedWidget_->setCurrentWidget(next);
  current_ = next;
}

void AssistedMainWindow::showPage(int id) {
  if (id < kStartup || id > kEmberline) return;
  // The progress pages are made only by the commands that show them.
  BasePage* target = id == kProgress || id == kEmberlineProgress ? page(id) : makePage_(id);
  if (id == kScan && !target) return;
  switchTo_(id, target);
}

// Mode and listener are set before the switch, so the page already has them when pageWillAppear
// runs. This file uses the modes 1 for a quick scan, 2 for a deep scan, 3 for deleted files, 4 for
// a recovery and 5 for a clone.
void AssistedMainWindow::showProgress(int mode, BasePage* listener) {
  makePage_(kProgress);
  progressPage_->setMode(mode);
  progressPage_->setListener(listener);
  switchTo_(kProgress, progressPage_);
}

// The reload comes before the switch and happens on each call, so a results page made earlier is
// not simply shown again as it was.
void AssistedMainWindow::showResults() {
  makePage_(kResults);
  resultsPage_->reload();
  switchTo_(kResults, resultsPage_);
}

void AssistedMainWindow::showEmberline() { switchTo_(kEmberline, makePage_(kEmberline)); }

// Browsing goes through showResults rather than straight to switchTo_, for the reload it does
// first.
void AssistedMainWindow::handleWelcomeAction(int action) {
  switch (action) {
    case WelcomePage::kScan:
      track(QStringLiteral("welcome_scan"));
      switchTo_(kMedia, makePage_(kMedia));
      break;
    case WelcomePage::kBrowse:
      track(QStringLiteral("welcome_browse"));
      showResults();
      break;
    case WelcomePage::kEmberline:
      track(QStringLiteral("welcome_emberline"));
      showEmberline();
      break;
    case WelcomePage::kClone:
      track(QStringLiteral("welcome_clone"));
      switchTo_(kClone, makePage_(kClone));
      break;
    default:
      break;
  }
}

// ---- Frame ----

void AssistedMainWindow::setTitle(const QString& title) { titleLabel_->setText(title); }

void AssistedMainWindow::setImage(const QPixmap& pixmap) {
  imgLabel_->setPixmap(pixmap);
  imgLabel_->setVisible(!pixmap.isNull());
  // Without a picture the gap of 4 pixels goes as well, so the title starts at the left edge of
  // its row. A spacer changed after it was added to a layout has no effect until the layout is
  // invalidated, which the next line does.
  imgSpacer_->changeSize(pixmap.isNull() ? 0 : 4, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
  if (topWidget_->layout()) topWidget_->layout()->invalidate();
}

// False when no medium is selected; title and picture then stay as they are, and the caller can
// set its own.
bool AssistedMainWindow::showSelectedMedia() {
  MediaTreeNode* node = mediaPage_ ? mediaPage_->selectedNode() : nullptr;
  if (!node) return false;
  showMedia(node->item());
  return true;
}

// A null item changes nothing. Call it after the switch of page and not before, since switchTo_
// clears both title and picture.
void AssistedMainWindow::showMedia(const std::shared_ptr<MediaItem>& item) {
  if (!item) return;
  setImage(item->largePixmap());
  // Several images of one name are told apart by their folders; the whole path in the tooltip.
  const MediaList* list = controller() ? controller()->mediaList() : nullptr;
  setTitle(list ? list->distinctName(*item) : item->displayName());
  titleLabel_->setToolTip(item->filePathText());
}

void AssistedMainWindow::setStatus(const QString& status) {
  topStatusLabel_->setText(status);
  // An empty status hides the label instead of leaving a blank line under the title.
  topStatusLabel_->setVisible(!status.isEmpty());
}

void AssistedMainWindow::setActionText(const QString& text) { actionLabel_->setText(text); }

void AssistedMainWindow::setActionBarVisible(bool visible) {
  actionBarTopLine_->setVisible(visible);
  actionBar_->setVisible(visible);
}

void AssistedMainWindow::setNextEnabled(bool enabled) { nextButton_->setEnabled(enabled); }
void AssistedMainWindow::setNextText(const QString& text) { nextButton_->setText(text); }
void AssistedMainWindow::setBackVisible(bool visible) { backButton_->setVisible(visible); }

// ---- Selections ----

SelectedMedium AssistedMainWindow::selectedMedium() {
  // The media page may not have been made yet, for instance when the person went from the welcome
  // page straight to the results. That gives an empty medium, as having nothing selected does.
  MediaTreeNode* node = mediaPage_ ? mediaPage_->selectedNode() : nullptr;
  if (!node) return {};
  return {node->disk(), node->displayName()};
}

QString AssistedMainWindow::recoverySourceName() {
  // The recovery read the results page's scan, not what the media page chose last.
  if (resultsPage_ && resultsPage_->mediaItem()) return resultsPage_->mediaItem()->displayName();
  // With the medium gone, the name stored in the scan still serves; the base class is asked when
  // there is no scan either.
  if (resultsPage_ && resultsPage_->scan()) return QString::fromStdString(resultsPage_->scan()->mediaNameText());
  return MainWindow::recoverySourceName();
}

SelectedFoundNode AssistedMainWindow::selectedFoundNode() {
  NodeTreeNode* node = resultsPage_ ? resultsPage_->selectedFoundNode() : nullptr;
  // Synthetic rows and rows without a node behind them have nothing to hand out, so they give an
  // empty result.
  if (!node || !node->node() || node->isSynthetic()) return {};
  SelectedFoundNode found{node->node(), {}};
  // A search result takes its path from its own list of ancestors. Each one is put in front of the
  // last: "Docs" followed by "Root" gives Root, Docs, and the node's own name is then added at the
  // end.
  if (const auto* result = dynamic_cast<const SearchTreeNode*>(node)) {
    for (const SearchAncestor& ancestor : result->ancestors()) found.path.prepend(QString::fromStdString(ancestor.name));
    found.path << QString::fromStdString(node->node()->name());
    return found;
  }
  // In the ordinary tree the path is built by climbing from the node itself, so it ends with the
  // node's name. The climb stops at the first parent that has no node.
  for (NodeTreeNode* n = node; n && n->node(); n = n->parentNode()) found.path.prepend(n->name());
  return found;
}

// The startup page has to be on top before the reload begins, because engineMediaListDidReload
// ignores a report that finds another page there. Without an engine the window stays on it.
void AssistedMainWindow::start() {
  showPage(kStartup);
  if (engine()) engine()->beginReloadMedia();
}

// ---- Next and Back ----

void AssistedMainWindow::on_nextButton_clicked() { next(); }

// Acts on the top of the stack, after the page on show has agreed through canGoNext. Each case
// starts a step and returns; where the engine does the work, its finish report makes the next
// change of page.
void AssistedMainWindow::next() {
  if (replacing_) return;
  if (current_ && !current_->canGoNext()) return;
  if (stack_.empty()) return;
  switch (stack_.back()) {
    case kMedia:
      track(QStringLiteral("next_scan_source"));
      switchTo_(kScan, makePage_(kScan));
      break;
    case kScan:
      track(QStringLiteral("next_scan_type"));
      startScan();
      break;
    // On the progress page Next serves as the cancel button. The page stays until the engine
    // reports the end. No null test is needed: the id gets into the stack only through switchTo_
    // with a page that exists.
    case kProgress:
      track(QStringLiteral("cancel"));
      progressPage_->cancel();
      break;
    case kResults:
      track(QStringLiteral("next_recover"));
      startRecovery();
      break;
    case kClone:
      track(QStringLiteral("next_clone"));
      startClone();
      break;
    case kEmberline:
      track(QStringLiteral("next_emberline"));
      createRecoveryDrive();
      break;
    default:
      break;
  }
}

void AssistedMainWindow::on_backButton_clicked() {
  // Tested here and not in back(), which the window also calls itself, after a clone and when the
  // scans change, whatever the button's state.
  if (!backButton_->isVisible()) {
    QApplication::beep();
    return;
  }
  track(QStringLiteral("go_back"));
  back();
}

// Progress pages are dropped first, and then repeats at the top. A stack ending in kResults,
// kProgress, kResults, as a recovery leaves it, becomes kResults alone, so one step back leaves
// the results instead of showing them again.
void AssistedMainWindow::back() {
  // While the earlier guided scans are being deleted the new scan is already decided: it
  // starts when the deletion ends, so the page under it stays until then.
  if (replacing_) return;
  if (stack_.size() < 2) return;
  stack_.erase(std::remove_if(stack_.begin(), stack_.end(),
                              [](int id) { return id == kProgress || id == kEmberlineProgress; }),
               stack_.end());
  while (stack_.size() >= 2 && stack_[stack_.size() - 1] == stack_[stack_.size() - 2]) stack_.pop_back();
  // The page may use the step for itself, for example to close something it has open; the stack
  // then keeps its top. The cleaning above has been done by then in either case.
  if (current_ && current_->handleBack()) return;
  if (stack_.empty()) return;
  stack_.pop_back();
  if (stack_.empty()) return;
  // A scan page without its source would offer a Start that has nothing to scan.
  if (stack_.back() == kScan && chosenSourceGone_()) {
    leadBackToSources_();
    return;
  }
  showPage(stack_.back());
}

// False as well when the media page was never made, since nothing can have been chosen there.
bool AssistedMainWindow::chosenSourceGone_() const { return mediaPage_ && !mediaPage_->selectedNode(); }

// Cuts the stack back to the media page: kWelcome, kMedia, kScan becomes kWelcome, kMedia. If the
// media page is not in it, it is added on top, so Next then leads on from there in both cases.
void AssistedMainWindow::leadBackToSources_() {
  const auto media = std::find(stack_.begin(), stack_.end(), static_cast<int>(kMedia));
  if (media != stack_.end())
    stack_.erase(media + 1, stack_.end());
  else
    stack_.push_back(kMedia);
  showPage(kMedia);
  // Has to follow showPage, which clears the status on its way through switchTo_.
  setStatus(tr("The source chosen for the scan is no longer available. Connect it again or choose another source, "
               "then click Next."));
}

// Unlike back(), this neither asks the page through handleBack nor takes a further step off. From
// kMedia, kScan, kProgress it shows kScan, with the source still chosen for another try.
void AssistedMainWindow::leaveProgress_() {
  // The progress page is no step of its own: the page under it is the one the person
  // started the command from (the scan page), and that page shows again.
  stack_.erase(std::remove_if(stack_.begin(), stack_.end(),
                              [](int id) { return id == kProgress || id == kEmberlineProgress; }),
               stack_.end());
  while (stack_.size() >= 2 && stack_[stack_.size() - 1] == stack_[stack_.size() - 2]) stack_.pop_back();
  if (stack_.empty()) return;
  showPage(stack_.back());
}

// ---- Scans ----

void AssistedMainWindow::startScan() {
  // Without a scan page the type is 0, which the range test below refuses.
  const int type = scanPage_ ? scanPage_->selectedScanType() : 0;
  MediaTreeNode* node = mediaPage_ ? mediaPage_->selectedNode() : nullptr;
  const std::shared_ptr<TL::Disk> disk = node ? node->disk() : nullptr;
  if (!disk && mediaPage_) {
    // The source went away on this page: Start leads back to choosing one rather than doing nothing.
    leadBackToSources_();
    return;
  }
  // Reached without a disk only if there is no media page to lead back to; otherwise it is the
  // controller or the engine that is missing.
  if (!disk || !controller() || !engine()) {
    QApplication::beep();
    return;
  }
  if (type < 1 || type > 3) return;
  if (!controller()->preScanCheck(type, disk)) return;

  // Only the scans this window made are replaced, and only when the person agrees; a scan
  // made in the advanced window is never deleted from here.
  std::vector<std::shared_ptr<TL::Scan>> replaced;
  for (const auto& scan : engine()->CopyScans())
    if (scan && guided_scans::isGuided(*scan)) replaced.push_back(scan);
  // The question is put only when there is something to replace. Cancel returns before replaced_
  // is touched and before the engine is asked for anything.
  if (!replaced.empty()) {
    QMessageBox box(QMessageBox::Question, QString(), tr("Replace the results of your previous scan?"),
                    QMessageBox::Yes | QMessageBox::Cancel, this);
    box.setInformativeText(
        tr("A new scan replaces the results of the earlier scan made here. Scans made in advanced mode are kept."));
    box.setDefaultButton(QMessageBox::Yes);
    box.setWindowModality(Qt::WindowModal);
    if (execModal(box) != QMessageBox::Yes) return;
  }
  // The scans replaced go only once the new one has results: one cancelled, failed or that
  // found nothing leaves the person what they had.
  replaced_ = std::move(replaced);
  beginScan_(type, disk);
}

// Takes over replaced_ and calls then on the GUI thread after the deletion. Until that moment
// replacing_ makes next() and back() return at once, so the page cannot change under the pending
// step.
void AssistedMainWindow::removeReplacedScans_(std::function<void()> then) {
  // Deleting a large scan takes a while: it runs off the GUI thread, and the window goes on
  // once it is done. Only the replaced scans still listed go: a slot freed meanwhile may hold
  // another scan by now.
  replacing_ = true;
  setNextEnabled(false);
  setBackVisible(false);
  std::shared_ptr<TL::Engine> engine = this->engine();
  // The task gets its own copies of the shared pointers, so the engine and the scans stay alive
  // for it even if the window is closed meanwhile.
  std::vector<std::shared_ptr<TL::Scan>> replaced = std::move(replaced_);
  replaced_.clear();
  QPointer<AssistedMainWindow> self(this);
  QThreadPool::globalInstance()->start([engine, replaced, self, then = std::move(then)] {
    // Walks the engine's present list rather than the saved one, and deletes an entry only when
    // sameScan matches it with a saved scan. An old scan that has already gone is passed over.
    for (const auto& scan : engine->CopyScans())
      for (const auto& old : replaced)
        if (scan && old && guided_scans::sameScan(*scan, *old)) engine->DeleteScan(*scan);
    // Posted to the application object so that it runs on the GUI thread. The test of self must
    // come before then(), which uses the window, and replacing_ is cleared first so that the page
    // shown next answers to its buttons.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self, then] {
      if (!self) return;
      self->replacing_ = false;
      then();
    }, Qt::QueuedConnection);
  });
}

// The keys of the existing scans are noted before the engine starts, because
// engineMediaScanDidFinish finds the new scan by its key missing from this list. Noted later, the
// list could already hold the new scan.
void AssistedMainWindow::beginScan_(int type, const std::shared_ptr<TL::Disk>& disk) {
  scanStarted_ = true;
  scansBefore_.clear();
  for (const auto& scan : engine()->CopyScans())
    if (scan) scansBefore_.emplace_back(scan->keyref().key, scan->keyref().subkey);
  // Scan types and progress modes are numbered differently: type 3, the deep scan, shows mode 2,
  // and type 2, the deleted files, shows mode 3. In each branch the progress page is up before the
  // engine begins.
  if (type == 1) {
    track(QStringLiteral("quick_scan"));
    showProgress(1, nullptr);
    engine()->beginQuickScan(*disk);
  } else if (type == 3) {
    track(QStringLiteral("deep_scan"));
    showProgress(2, nullptr);
    engine()->beginDeepScan(*disk);
  } else if (type == 2) {
    track(QStringLiteral("deleted_files_scan"));
    showProgress(3, nullptr);
    engine()->beginDeletedFilesScan(*disk);
  }
}

void AssistedMainWindow::engineMediaScanWillStart() {
  if (controller()) controller()->setMenusEnabled(false);
  notifications().markStart();
}

// The menus stay off until engineRecoverDidFinish switches them on again.
void AssistedMainWindow::engineRecoverWillStart() {
  if (controller()) controller()->setMenusEnabled(false);
  notifications().markStart();
}

void AssistedMainWindow::engineMediaScanDidFinish(int status, const ScanLosses& losses) {
  // Only the end of a scan this window started moves its pages (and makes a scan its own).
  if (!scanStarted_) return;
  // Cleared at once, so a further finish report without a new start from here is ignored.
  scanStarted_ = false;
  track(QStringLiteral("scan_finished"), {{QStringLiteral("status"), status}});
  // The scan the engine saved for this run is this window's own from now on.
  bool made = false;
  // Compares by key and subkey: with (5, 0) noted before and (5, 0) and (6, 0) listed now, (6, 0)
  // is remembered as a guided scan. If nothing new is found, made stays false and no earlier scan
  // is deleted.
  if (engine()) {
    const auto scans = engine()->CopyScans();
    for (const auto& scan : scans) {
      if (!scan) continue;
      const std::pair<int64_t, int64_t> key(scan->keyref().key, scan->keyref().subkey);
      if (std::find(scansBefore_.begin(), scansBefore_.end(), key) == scansBefore_.end()) {
        guided_scans::remember(*scan, scans);
        made = true;
      }
    }
  }
  scansBefore_.clear();
  // Read now and captured by value, as are the losses: the closing step may run much later, after
  // a deletion on another thread, when the reference passed in is no longer valid.
  const bool endedEarly = progressPage_ && progressPage_->endedEarly();
  const auto end = [this, status, losses, endedEarly] {
    if (controller()) controller()->setMenusEnabled(true);
    // The page under a scan's message says how it ended, not that the scan still runs: one
    // that went through its source fills the bar, parts it could not read or not.
    const QString ended = scanEndedText(status, scanType(), losses.total);
    // The text goes on the progress page only if that page is still on show.
    if (!ended.isEmpty() && progressPage_ && current_ == progressPage_)
      progressPage_->showEnded(ended, status == 0 ? 1.0 : ProgressPage::kAsPolled);
    finishScan(status, selectedMedium().displayName, losses, endedEarly);
    if (status == 0) {
      showResults();
      return;
    }
    // A scan that did not succeed leads back to the page it was started from instead of to the
    // results.
    leaveProgress_();
  };
  // The old scans are deleted only if the run succeeded and a new scan was found in the engine's
  // list. The closing step then waits for the deletion, so the results page loads without them.
  if (status == 0 && made && !replaced_.empty()) {
    removeReplacedScans_(end);
    return;
  }
  // Drops the window's hold on the old scans without deleting them from the engine.
  replaced_.clear();
  end();
}

// ---- Recovery ----

void AssistedMainWindow::startRecovery() {
  const std::shared_ptr<TL::Scan> scan = resultsPage_ ? resultsPage_->scan() : nullptr;
  const std::shared_ptr<MediaItem> item = resultsPage_ ? resultsPage_->mediaItem() : nullptr;
  const std::shared_ptr<TL::Disk> disk = item ? item->disk() : nullptr;
  // A scan whose medium is missing, gone or ambiguous has nothing sure to read its files from.
  if (!scan || !scanFilesReadable(scan.get(), controller() ? controller()->mediaList() : nullptr) || !disk ||
      !engine()) {
    QApplication::beep();
    return;
  }
  // The scan on the results page can be an earlier one that was opened by browsing, so type and
  // disk are taken from it and not from the last scan started.
  setScanType(toScanType(scan->scanType()), disk);
  DestinationFolder destination(engine());
  const QString folder = destination.selectFolder(disk);
  // No folder chosen means the person gave up: nothing has been started and the results page
  // stays.
  if (folder.isEmpty()) return;
  RecoverSettings settings;
  // Files go into a folder made up from the chosen one and the medium's name, while base keeps the
  // chosen folder itself.
  settings.destination = DestinationFolder::recoveryFolderPath(folder, QString::fromStdString(scan->mediaNameText()));
  settings.base = norvale::u8string(QDir::toNativeSeparators(folder).toUtf8().constData());
  settings.merge = false;
  settings.existing_file_behaviour = 0;  // a taken name gets a new one
  // Kept for engineRecoverDidFinish, which needs the folder to explain a refusal and the number of
  // marked files to work out how much was recovered.
  recoverFolder_ = folder;
  recoverAsked_ = resultsPage_ ? resultsPage_->markedFileCount() : 0;
  track(QStringLiteral("recover"));
  showProgress(4, nullptr);
  // Has to follow showProgress, since the change of page empties the title area.
  showMedia(item);  // the scan's source, whatever the media page last chose
  engine()->beginRecoverMarked(scan->keyref().value(), settings);
}

// Status -5 is a cancelled recovery. If it was cancelled before any file was asked for, the bar
// stays where polling left it; otherwise it shows the recovered share. Whatever the status, the
// window goes back to the results afterwards.
void AssistedMainWindow::engineRecoverDidFinish(int status, const RecoverInfo& info) {
  track(QStringLiteral("recover_finished"), {{QStringLiteral("status"), status},
                                              {QStringLiteral("num_files"), static_cast<qint64>(info.files)},
                                              {QStringLiteral("num_bytes"), static_cast<qint64>(info.bytes)}});
  // The page under the message says the recovery ended, not that it is still going.
  if (progressPage_ && current_ == progressPage_)
    progressPage_->showEnded(status == -5 ? tr("Recovery Canceled") : recoverCompletionHeadline(status, info),
                             status == -5 && info.asked == 0 ? ProgressPage::kAsPolled
                                                             : recoveredFraction(status, info, recoverAsked_),
                             recoveredLine(info));
  // A folder refused as a whole (-4) is named with the reason.
  showRecoverCompletion(status, info, status == -4 ? DestinationFolder::writeProblem(recoverFolder_) : QString());
  if (controller()) controller()->setMenusEnabled(true);
  // This adds kResults above kProgress in the stack; the next back() takes the progress entry and
  // the repeat out again.
  showResults();
  if (resultsPage_) resultsPage_->refreshMarks();
}

// ---- Clone and recovery drive ----

void AssistedMainWindow::startClone() {
  if (!clonePage_ || !engine()) return;
  // All choices are read from the clone page before showProgress, which tells that page that it
  // disappears.
  const int strategy = clonePage_->strategy();
  const QString path = clonePage_->imageFilePath();
  MediaTreeNode* source = clonePage_->sourceNode();
  MediaTreeNode* target = clonePage_->destinationNode();
  const std::shared_ptr<TL::Disk> sourceDisk = source ? source->disk() : nullptr;
  const std::shared_ptr<TL::Disk> targetDisk = target ? target->disk() : nullptr;
  track(QStringLiteral("clone"), {{QStringLiteral("clone_strategy"), QString::fromLatin1(clone_strategy_name(strategy))},
                                  {QStringLiteral("clone_to_file"), !path.isEmpty()}});
  // A clone needs a source and one place to go, an image file or a target disk. With neither,
  // nothing starts and the clone page stays.
  if (!sourceDisk || (path.isEmpty() && !targetDisk)) return;
  noteCloneDestination(path, target ? target->displayName() : QString());
  showProgress(5, nullptr);
  showMedia(source->item());  // the drive being cloned, whatever the media page last chose
  CloneOptions options;
  options.strategy = strategy;
  // The path decides: when one is given, the clone goes to that file, even if a target disk is
  // selected too.
  options.createDestinationFile = !path.isEmpty();
  if (!path.isEmpty())
    engine()->beginCloneToFile(*sourceDisk, norvale::u8string(QDir::toNativeSeparators(path).toUtf8().toStdString()),
                               options);
  else
    engine()->beginClone(*sourceDisk, *targetDisk, options);
}

void AssistedMainWindow::engineMediaCloneWillStart() {
  if (controller()) controller()->setMenusEnabled(false);
}

// The bar is filled only for status 0 with no unwritten and no unreadable bytes. A clone that
// finished with 512 unreadable bytes keeps the bar as it was last polled.
void AssistedMainWindow::engineMediaCloneDidFinish(int status, qint64 unwrittenBytes, qint64 unreadableBytes) {
  track(QStringLiteral("clone_finished"), {{QStringLiteral("status"), status}});
  if (controller()) controller()->setMenusEnabled(true);
  // The page under the message says how the clone ended; a whole copy fills the bar.
  if (progressPage_ && current_ == progressPage_)
    progressPage_->showEnded(cloneEndedText(status, unwrittenBytes, unreadableBytes),
                             status == 0 && unwrittenBytes == 0 && unreadableBytes == 0 ? 1.0 : ProgressPage::kAsPolled);
  showCloneCompletion(status, unwrittenBytes, unreadableBytes);
  // Leaves the clone page too, not just the progress page: kWelcome, kClone, kProgress first loses
  // kProgress and then kClone, so the welcome page shows, unless the page on show uses the step in
  // handleBack.
  back();
}

void AssistedMainWindow::createRecoveryDrive() {
  // EmberlinePage::canGoNext always refuses on this system, so nothing reaches here; a
  // recovery drive is never reported made.
  track(QStringLiteral("create_emberline"));
}

// ---- Engine reports ----

void AssistedMainWindow::engineMediaListDidReload() {
  // Only the first reload moves the window on. Later ones find another page on top and leave the
  // person where they are.
  if (stack_.empty() || stack_.back() != kStartup) return;
  switchTo_(kWelcome, makePage_(kWelcome));
}

void AssistedMainWindow::engineScansDidChange() {
  // Results on show may belong to a scan that is gone, so the window steps back to the welcome
  // page. A change reported while another page is on top, the progress page for one, moves
  // nothing. For a stack of six the bound is 14 steps.
  if (stack_.empty() || stack_.back() != kResults) return;
  // Each step leaves a page or closes the search results; the bound only guards against a
  // step that cannot move.
  for (size_t steps = 2 * stack_.size() + 2; steps > 0 && stack_.size() >= 2 && stack_.back() != kWelcome; --steps)
    back();
}

void AssistedMainWindow::keyPressEvent(QKeyEvent* event) {
  MainWindow::keyPressEvent(event);
  // The modifiers are compared as a whole, so Ctrl+Shift+Z does not count. The detail is switched
  // only while the progress page is on show.
  if (event->key() == Qt::Key_Z && event->modifiers() == Qt::ShiftModifier) {
    track(QStringLiteral("toggle_detail_progress"));
    if (progressPage_ && current_ == progressPage_) progressPage_->toggleDetail();
  }
}

void AssistedMainWindow::showEvent(QShowEvent* event) {
  MainWindow::showEvent(event);
  if (!topWidgetHeightFixed) {
    topWidgetHeightFixed = true;
    // The height at the first showing becomes the minimum, so the title area does not shrink below
    // it when a page has no picture or status.
    topWidget_->setMinimumHeight(topWidget_->height());
  }
}

// Fills the two window ports only where nothing has been set yet, so an earlier choice stays in
// force.
void installGuidedWindow() {
  if (!windowPorts().searchOptions) windowPorts().searchOptions = makeSearchOptionsView;
  if (!windowPorts().noDriveHelp) windowPorts().noDriveHelp = [] { return new NoDriveWidget(nullptr); };
  // The hook found here is copied into the new one and goes on serving the expert window. It has
  // to be installed before this call: if there is none, asking for the expert window gives null.
  auto previous = AppController::hooks().makeMainWindow;
  AppController::hooks().makeMainWindow = [previous](AppController& app, bool expert) -> MainWindow* {
    if (!expert) return new AssistedMainWindow(&app, app.engine());
    return previous ? previous(app, expert) : nullptr;
  };
}
