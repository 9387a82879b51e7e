/*
 * Builds the guided window's start-up, welcome, media, scan and progress pages, and the help
 * window for a drive that is not listed. What a page polls or listens to only while shown is
 * started in pageWillAppear and stopped in pageWillDisappear, so that a hidden page does not touch
 * the next one's buttons. The person chooses a source in the media page's tree and a scan type
 * among the scan page's tiles; the progress page then follows the engine by polling. Pages switch
 * Next on and off and may ask for the next step, but the window changes the page.
 */
#include "qt/guided/guided_pages.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "qt/dialogs/destination_folder.h"
#include "qt/guided/results_page.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "qt/shell/progress_display.h"

namespace {

// The pictures come from the style: the application ships no picture set of its own for
// these pages.
QPixmap stylePicture(QStyle::StandardPixmap which, int side) {
  // A style that has no such icon gives a null pixmap, which is returned as it is and never
  // scaled.
  QPixmap pixmap = QApplication::style()->standardIcon(which).pixmap(side, side);
  // A theme may hold only small sizes: every picture of a row is drawn at one size.
  if (!pixmap.isNull() && pixmap.width() < side)
    pixmap = pixmap.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return pixmap;
}

// Null without a controller or application. The pages test the engine before each call, so they
// can be built and shown without one.
std::shared_ptr<TL::Engine> engineOf(AssistedController* controller) {
  AppController* app = controller ? controller->appController() : nullptr;
  return app ? app->engine() : nullptr;
}

MediaList* mediaListOf(AssistedController* controller) {
  AppController* app = controller ? controller->appController() : nullptr;
  return app ? app->mediaList() : nullptr;
}

// Only what needs no model is set here; the widths of the columns can be set once the view has its
// model.
void setupMediaView(DeselectableTreeView* view) {
  view->setFrameShape(QFrame::NoFrame);
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);
  view->setItemsExpandable(false);
  view->header()->setHighlightSections(true);
  view->header()->setStretchLastSection(false);
}

}  // namespace

// ---- No-drive widget ----

NoDriveWidget::NoDriveWidget(QWidget* parent) : QWidget(parent, Qt::Window) {
  // Qt::Window makes this a window of its own even with a parent. The parent still owns it, and
  // showEvent centres the window on it.
  setWindowTitle(tr("Drive Not Responding"));
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(
      tr("You have indicated that Tessaril does not see your drive. If you are trying to recover from an external "
         "drive then please make sure your drive is plugged in and turned on. If it is not, please plug your drive "
         "in, power it on, wait a few seconds and select \"Refresh Drives List\" in the \"File\" menu.") +
          QStringLiteral("\n\n") +
          tr("To scan a disk image or another file, click \"%1\" below the list of drives where it is offered, or "
             "choose \"Add File to Scan...\" in the \"File\" menu.")
              .arg(MediaPage::addImageText()),
      this);
  text->setObjectName(QStringLiteral("helpLabel"));
  text->setWordWrap(true);
  layout->addWidget(text);
  layout->addStretch();
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* close = new QPushButton(tr("Close"), this);
  close->setObjectName(QStringLiteral("closeButton"));
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  // As tall as the text needs at its width (a larger font or a longer translation gets more
  // lines), and never smaller than that.
  const int width = std::max(420, fontMetrics().averageCharWidth() * 64);
  // With an average character 7 pixels wide the width is 448. At 6 pixels it would be 384, so the
  // floor of 420 applies. The height is then what the layout needs at that width, at least 180.
  const int height = std::max(180, layout->heightForWidth(width));
  setMinimumSize(width, height);
  resize(width, height);
}

// Translated in the context "QObject" and not in this class's own, so a translation has to be
// filed there. The media page's button uses the same text.
QString NoDriveWidget::linkText() { return QCoreApplication::translate("QObject", "I don't see my drive here"); }

void NoDriveWidget::showEvent(QShowEvent* event) {
  // The window is centred on its parent, else on the first main window found, else on the primary
  // screen. This happens at each show, so a position the person gave it does not survive closing
  // and reopening.
  QRect reference;
  if (parentWidget()) {
    reference = parentWidget()->geometry();
  } else {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (qobject_cast<QMainWindow*>(top)) {
        reference = top->geometry();
        break;
      }
  }
  if (reference.isNull() && QGuiApplication::primaryScreen()) reference = QGuiApplication::primaryScreen()->geometry();
  // A window of 420 by 180 over a reference of 1000 by 800 at the origin lands at 290, 310. With
  // no reference at all it stays where it is.
  if (!reference.isNull()) setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), reference));
  QWidget::showEvent(event);
}

// ---- Start-up page ----

StartupPage::StartupPage(AssistedController* controller, QWidget* parent) : BasePage(controller, parent) {
  setObjectName(QStringLiteral("StartupPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(40, 40, 40, 40);
  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("label"));
  layout->addWidget(label_);
  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QStringLiteral("progressBar"));
  progressBar_->setTextVisible(false);
  progressBar_->setValue(24);
  layout->addWidget(progressBar_);
  auto* info = new QLabel(
      tr("If this process takes more than a few minutes, it may indicate a hardware problem with one of your drives."),
      this);
  info->setObjectName(QStringLiteral("infoLabel"));
  info->setStyleSheet(QStringLiteral("color: rgb(127,127,127);"));
  info->setWordWrap(true);
  layout->addWidget(info);
  layout->addStretch();
  // The poller belongs to the page and is idle until pageWillAppear starts it.
  poller_ = new ProgressManager(engineOf(controller), this);
  connect(poller_, &ProgressManager::progressUpdate, this, &StartupPage::progressUpdate);
}

void StartupPage::progressUpdate(const TL::ProgressInfo& info) {
  setProgressBarFraction(progressBar_, info.summaryFraction);
  label_->setText(QString::fromStdString(info.summaryText));
}

// The action bar is hidden because there is nothing to choose here: the page only reports until
// the window moves on.
void StartupPage::pageWillAppear() {
  controller()->setTitle(tr("Checking Drives"));
  controller()->setActionBarVisible(false);
  controller()->setStatus(tr("Please wait..."));
  poller_->start();
}

// Without this the poller would go on asking the engine behind the later pages.
void StartupPage::pageWillDisappear() { poller_->stop(); }

// ---- Welcome page ----

WelcomeButton::WelcomeButton(QWidget* parent) : QPushButton(parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
}

void WelcomeButton::setPictures(const QPixmap& on, const QPixmap& off) {
  on_ = on;
  off_ = off;
  // The greyed picture is derived from the off picture, so it is thrown away here and made again
  // at the next paint that needs it.
  disabled_ = QPixmap();
  update();
}

void WelcomeButton::setDescription(const QString& description) {
  description_ = description;
  update();
}

// Only the picture is guaranteed room; in a narrow window the texts may be cut.
QSize WelcomeButton::minimumSizeHint() const { return pixmapLogicalSize(on_); }

// Picture, a gap of 4, the wider of the two texts and 8 pixels of margin. A picture 64 wide and a
// text of 200 give 276. The height follows the picture, but is at least 40.
QSize WelcomeButton::sizeHint() const {
  QFont title = font();
  title.setPointSize(13);
  title.setBold(true);
  const int textWidth = std::max(QFontMetrics(title).horizontalAdvance(text()),
                                 fontMetrics().horizontalAdvance(description_));
  const QSize picture = pixmapLogicalSize(on_);
  return {picture.width() + 4 + textWidth + 8, std::max(picture.height(), 40)};
}

// Draws the whole button itself, without the style's button frame: picture at the left, title and
// description as one block beside it, both centred vertically.
void WelcomeButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QPixmap picture = isDown() ? on_ : off_;
  if (!isEnabled() && !isDown()) {
    // Made once and kept, since a disabled button may be painted many times. Without an off
    // picture there is nothing to grey.
    if (disabled_.isNull() && !off_.isNull()) {
      disabled_ = QPixmap(off_.size());
      disabled_.fill(Qt::transparent);
      QPainter wash(&disabled_);
      wash.drawPixmap(0, 0, off_);
      // SourceAtop keeps the transparency of what is already there, so the half-opaque white
      // lightens the picture only and leaves no white box around it. Black turns to a middle grey.
      wash.setCompositionMode(QPainter::CompositionMode_SourceAtop);
      wash.fillRect(disabled_.rect(), QColor(255, 255, 255, 127));
      // Painting on the pixmap has to end before its pixel ratio is changed and it is drawn in
      // turn.
      wash.end();
      disabled_.setDevicePixelRatio(off_.devicePixelRatio());
    }
    picture = disabled_;
  }
  // Each side is cut to the button's own size, so a picture larger than the button is drawn
  // smaller instead of running over the edge.
  QSize pictureSize = pixmapLogicalSize(picture).boundedTo(rect().size());
  const QRect pictureRect(0, (height() - pictureSize.height()) / 2, pictureSize.width(), pictureSize.height());
  if (!picture.isNull()) painter.drawPixmap(pictureRect, picture);

  QFont titleFont = QApplication::font();
  titleFont.setPointSize(13);
  titleFont.setBold(true);
  const QFont descFont = QApplication::font();
  const QRect titleSize = QFontMetrics(titleFont).boundingRect(rect(), 0, text());
  const QRect descSize = QFontMetrics(descFont).boundingRect(rect(), 0, description_);
  // The 6 is the gap between title and description and appears again where the description is
  // drawn. In a button 80 high, a title of 20 and a description of 16 make a block of 42 that
  // starts at 19, with the description at 45.
  const int blockHeight = titleSize.height() + descSize.height() + 6;
  const QPoint topLeft(pictureRect.right() + 4, (height() - blockHeight) / 2);
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
  painter.setFont(titleFont);
  painter.drawText(QRect(topLeft, titleSize.size()), 0, text());
  painter.setFont(descFont);
  painter.drawText(QRect(topLeft + QPoint(0, titleSize.height() + 6), descSize.size()), 0, description_);
}

WelcomePage::WelcomePage(AssistedController* controller, QWidget* parent) : BasePage(controller, parent) {
  setObjectName(QStringLiteral("WelcomePage"));
  auto* layout = new QVBoxLayout(this);
  // Makes one button and ties it to its action. The lambda inside copies the action, because it
  // runs long after this constructor's locals are gone.
  const auto make = [&](const char* name, const QString& title, QStyle::StandardPixmap picture, int action) {
    auto* button = new WelcomeButton(this);
    button->setObjectName(QString::fromLatin1(name));
    button->setText(title);
    // The same picture serves for pressed and released, so a press does not change the picture.
    button->setPictures(stylePicture(picture, 64), stylePicture(picture, 64));
    button->setMinimumHeight(80);
    connect(button, &QPushButton::clicked, this, [this, action] { emit performAction(action); });
    layout->addWidget(button);
    return button;
  };
  scanButton_ = make("scanButton", tr("Start Recovering Files"), QStyle::SP_DriveHDIcon, kScan);
  browseButton_ = make("browseButton", tr("View Previous Scan Results"), QStyle::SP_DirOpenIcon, kBrowse);
  cloneButton_ = make("cloneButton", tr("Clone"), QStyle::SP_DialogSaveButton, kClone);
  emberlineButton_ = make("emberlineButton", tr("Create Recovery Drive"), QStyle::SP_DriveFDIcon, kEmberline);
  layout->addStretch();
  scanButton_->setDescription(tr("Begin the process of scanning a drive"));
  cloneButton_->setDescription(tr("Duplicate a potentially failing drive onto a healthy drive"));
  emberlineButton_->setDescription(tr("Safely recover files from your main drive"));
  browseButton_->setEnabled(false);
  // This platform offers no recovery drive.
  emberlineButton_->hide();
  updateBrowseButton();
  // This connection stays while the page is hidden. pageWillAppear does not look at the scans, so
  // the browse button is kept up to date from here.
  if (AppController* app = controller ? controller->appController() : nullptr; app && app->callbacks())
    connect(app->callbacks(), &QEngineCallbacks::engineScansDidChange, this, &WelcomePage::engineScansDidChange);
}

WelcomeButton* WelcomePage::button(Action action) const {
  switch (action) {
    case kScan: return scanButton_;
    case kBrowse: return browseButton_;
    case kEmberline: return emberlineButton_;
    case kClone: return cloneButton_;
  }
  // Reached only with a value outside the enumeration.
  return nullptr;
}

void WelcomePage::pageWillAppear() {
  controller()->setTitle(tr("Welcome"));
  controller()->setStatus(tr("Choose an option below to get started."));
  // The four buttons take the place of Next here, and there is no step to go back to.
  controller()->setActionBarVisible(false);
}

void WelcomePage::engineScansDidChange() { updateBrowseButton(); }

void WelcomePage::updateBrowseButton() {
  const std::shared_ptr<TL::Engine> engine = engineOf(controller());
  // The button names the scan the results page will show: the newest finished guided scan,
  // else the first finished one.
  std::vector<std::shared_ptr<TL::Scan>> finishedScans;
  // Only scans in state 2 are collected, in the order the engine lists them; that order decides
  // which is the first finished one.
  if (engine)
    for (const auto& scan : engine->CopyScans())
      if (scan && scan->scanState() == 2) finishedScans.push_back(scan);
  const std::shared_ptr<TL::Scan> finished = guided_scans::preferred(finishedScans);
  if (finished) {
    MediaList* list = mediaListOf(controller());
    // The media list's name for the source is preferred; without a list the text stored in the
    // scan itself is used.
    const QString name = list ? list->scanSourceName(*finished) : QString::fromStdString(finished->mediaNameText());
    browseButton_->setDescription(tr("Recover files from \"%1\"").arg(name));
    browseButton_->setEnabled(true);
  } else {
    browseButton_->setDescription(tr("No completed scans found"));
    browseButton_->setEnabled(false);
  }
}

void WelcomePage::paintEvent(QPaintEvent* event) {
  // The page is painted before its child widgets, so the faint icon lies behind the buttons.
  BasePage::paintEvent(event);
  const QPixmap icon = QIcon(QStringLiteral(":appIcon.png")).pixmap(512, 512);
  if (icon.isNull()) return;
  QPainter painter(this);
  painter.setOpacity(0.08);
  const QSize size = pixmapLogicalSize(icon);
  // The icon hangs 80 pixels over the top and right edges. On a page 800 wide, an icon of 512
  // starts at x 367 and y -80.
  painter.drawPixmap(QPoint(rect().right() - size.width() + 80, rect().top() - 80), icon);
}

// ---- Media page ----

MediaPage::MediaPage(AssistedController* controller, QWidget* parent) : BasePage(controller, parent) {
  setObjectName(QStringLiteral("MediaPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new DeselectableTreeView(this);
  view_->setObjectName(QStringLiteral("mediaTreeView"));
  setupMediaView(view_);
  layout->addWidget(view_);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(8, 8, 8, 8);
  noDrive_ = new QPushButton(NoDriveWidget::linkText(), this);
  noDrive_->setObjectName(QStringLiteral("noDrivePushButton"));
  buttons->addWidget(noDrive_);
  buttons->addStretch();
  addImage_ = new QPushButton(addImageText(), this);
  addImage_->setObjectName(QStringLiteral("addImagePushButton"));
  buttons->addWidget(addImage_);
  layout->addLayout(buttons);
  // Images and files are told apart by where they are: the path column names them (and the
  // drives by their devices).
  model_ = new MediaTreeModel(mediaListOf(controller), 1, MediaTreeModel::kTopLevelPaths);
  // The model was made without a parent; the page adopts it so that both go away together.
  model_->setParent(this);
  model_->setColumns({{MediaTreeModel::kName, tr("Name")},
                      {MediaTreeModel::kSize, tr("Size")},
                      {MediaTreeModel::kPath, tr("Path")}});
  // The model with its three columns goes in before the resize modes below, which address those
  // columns by number.
  view_->setModel(model_);
  view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  view_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  // Name and path share the width; a long path loses its middle, not its file name.
  view_->header()->setSectionResizeMode(2, QHeaderView::Stretch);
  view_->setTextElideMode(Qt::ElideMiddle);
  connect(noDrive_, &QPushButton::clicked, this, [this] {
    if (AppController* app = this->controller()->appController()) app->showNoDriveHelp();
  });
  connect(addImage_, &QPushButton::clicked, this, &MediaPage::addDiskImage);
}

QString MediaPage::addImageText() { return tr("Add Disk Image..."); }

// Adding and choosing are separate steps: this method only remembers the file, and reloadMedia
// chooses its row when the list holds it.
void MediaPage::addDiskImage() {
  AppController* app = controller()->appController();
  if (!app) return;
  // As the menu's entry, which is off meanwhile: nothing is added while the engine works.
  const std::shared_ptr<TL::Engine> engine = app->engine();
  if (app->isOperationRunning() || (engine && engine->state() != TL::kEngineIdle)) {
    QApplication::beep();
    return;
  }
  const QStringList added = app->chooseFilesToScan(window());
  if (added.isEmpty()) return;
  // Of several files added at once, the first is the one to be chosen. The wish stays until a
  // reload finds the file.
  pendingImage_ = added.first();
}

// Several rows or none give null. This is the one test of a usable choice for Next, for a double
// click and for canGoNext.
MediaTreeNode* MediaPage::selectedNode() const {
  const QModelIndexList rows = view_->selectionModel()->selectedRows();
  auto* node = rows.size() == 1 ? static_cast<MediaTreeNode*>(TreeModel::nodeOf(rows.first())) : nullptr;
  // A source that went away is no choice: it cannot be scanned.
  return node && !node->isSourceGone() ? node : nullptr;
}

QString MediaPage::statusText() { return tr("Select a drive to scan, then click Next to continue."); }

// Without a choice the status text is left alone, so that a message about a source that went away
// stays readable until another one is picked.
void MediaPage::followChoice_() {
  MediaTreeNode* chosen = selectedNode();
  controller()->setNextEnabled(chosen != nullptr);
  // A source listed and chosen again: a word that the chosen one is gone no longer holds.
  if (chosen) controller()->setStatus(statusText());
}

void MediaPage::pageWillAppear() {
  controller()->setTitle(tr("Scan Source"));
  controller()->setStatus(statusText());
  if (MediaList* list = mediaListOf(controller())) {
    connections_.push_back(connect(list, &MediaList::reloaded, this, &MediaPage::reloadMedia, Qt::UniqueConnection));
    // A source that goes away keeps its row and its selection, but selectedNode no longer accepts
    // it, so Next has to be worked out again.
    connections_.push_back(
        connect(list, &MediaList::sourcesGone, this, [this] { followChoice_(); }));
  }
  connections_.push_back(connect(view_, &DeselectableTreeView::doubleClicked, this, [this] {
    // A double click stands for Next, but only on a row that Next would accept.
    if (selectedNode()) controller()->next();
  }));
  connections_.push_back(
      connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { followChoice_(); }));
  reloadMedia();
  controller()->setNextEnabled(selectedNode() != nullptr);
}

// Only the connections go. The tree keeps its selection, and the top bar of the later pages is
// filled from it.
void MediaPage::pageWillDisappear() {
  for (const auto& connection : connections_) disconnect(connection);
  connections_.clear();
}

void MediaPage::reloadMedia() {
  // A chosen source stays chosen while it is listed again, also one that went away: it is
  // the one wanted when it comes back. Next follows what is chosen after the reload (the
  // model's reset drops the selection without a word).
  const QModelIndexList rows = view_->selectionModel()->selectedRows();
  // Taken before the reload, which destroys the node it is read from. The raw selection is used
  // and not selectedNode, because that would leave out a source that went away.
  const MediaTreeModel::Choice choice = MediaTreeModel::choiceOf(
      rows.size() == 1 ? static_cast<MediaTreeNode*>(TreeModel::nodeOf(rows.first())) : nullptr);
  model_->reload();
  view_->expandAll();
  // A disk image just added is the one the person wants: it is chosen once it is listed.
  if (!pendingImage_.isEmpty()) {
    const QString wanted = pendingImage_;
    if (MediaTreeNode* added = model_->findNode([&](const MediaTreeNode* node) {
          return node->hasFilePath() && node->filePath() == wanted;
        })) {
      // The wish is used up once the row is found, so later reloads keep whatever the person has
      // chosen since.
      pendingImage_.clear();
      const QModelIndex index = model_->indexForNode(added);
      if (index.isValid()) {
        view_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        view_->scrollTo(index);
        followChoice_();
        // The added image wins over the earlier choice, which is not restored in this case.
        return;
      }
    }
  }
  MediaTreeNode* found = model_->findChoice(choice);
  const QModelIndex index = found ? model_->indexForNode(found) : QModelIndex();
  // Plain Select is enough, as the reload left nothing selected.
  if (index.isValid())
    view_->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // Called even if nothing was found again, because then no selection signal comes and Next would
  // stay on.
  followChoice_();
}

bool MediaPage::canGoNext() {
  bool offerRecoveryDrive = false;
  // A medium that is not blocked lets Next go on. A blocked one keeps the page, or leads to the
  // recovery-drive page if that is offered; false then keeps the window from also taking the
  // normal step.
  if (!SystemIntegrityProtection::blocksMedia(window(), selectedNode(), &offerRecoveryDrive)) return true;
  if (offerRecoveryDrive) controller()->showEmberline();
  return false;
}

// ---- Scan selector and scan page ----

namespace {
constexpr int kIconSize = 128;

// The relative luminance of a colour (sRGB, as contrast ratios are defined on it).
double luminance(const QColor& colour) {
  // Turns a stored channel value of 0 to 1 into linear light: 0.5 becomes about 0.21. The small
  // values take the straight part of the curve.
  const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// The order of the two colours does not matter. The result runs from 1 for equal colours to 21 for
// black on white: 1.05 / 0.05.
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The preferred colour when it reads well on the background (a contrast of 4.5 or more),
// else black or white, whichever reads better.
QColor readableTextOn(const QColor& background, const QColor& preferred) {
  // On a middle grey (128, 128, 128), with a luminance of about 0.216, white text reaches about
  // 3.9 and is turned down; black reaches about 5.3 and is taken.
  if (contrast(preferred, background) >= 4.5) return preferred;
  const QColor black(Qt::black), white(Qt::white);
  return contrast(black, background) >= contrast(white, background) ? black : white;
}

constexpr int kLabelGap = 4;
constexpr int kTopMargin = 8;
// The corners drawn in paintEvent repeat these numbers as 15, 14 and 30, so the two must change
// together.
const QSize kPointerSize(30, 14);
}  // namespace

ScanSelector::ScanSelector(QWidget* parent) : QWidget(parent) {
  font_ = QApplication::font();
  font_.setBold(true);
  font_.setPointSize(13);
  // Does nothing while app_ is not set. The scan page therefore sets the application controller
  // first and then calls populate again.
  populate();
}

// Builds the tiles anew, so it may be called more than once. The two empty fields of a tile are
// its sizes, filled by layoutTiles.
void ScanSelector::populate() {
  if (!app_) return;
  tiles_.clear();
  tiles_.push_back({tr("Quick Scan"), stylePicture(QStyle::SP_DriveHDIcon, kIconSize), {}, {}, 1});
  // The last number is the tile's id, and it differs from the progress modes: a deep scan has id 3
  // but mode 2, and a deleted files scan id 2 but mode 3. Code that passes from one to the other
  // has to translate.
  tiles_.push_back({tr("Deep Scan"), stylePicture(QStyle::SP_FileDialogContentsView, kIconSize), {}, {}, 3});
  if (app_->showDeletedFileScan())
    tiles_.push_back({tr("Deleted Files Scan"), stylePicture(QStyle::SP_TrashIcon, kIconSize), {}, {}, 2});
  layoutTiles();
  // The minimum height depends on the tiles, so the layout around this widget is told to ask for
  // it again.
  updateGeometry();
}

// Sets sizes only; paintEvent sets the positions. A picture of 128 by 128 over a label of 90 by 20
// gives a tile 144 wide and 168 high.
void ScanSelector::layoutTiles() {
  const QFontMetrics metrics(font_);
  for (Tile& tile : tiles_) {
    tile.labelSize = metrics.size(0, tile.label);
    const QSize picture = pixmapLogicalSize(tile.picture);
    tile.rect.setSize(QSize(std::max(tile.labelSize.width(), picture.width()) + 16,
                            kLabelGap + 2 * kTopMargin + tile.labelSize.height() + picture.height()));
  }
}

std::vector<int> ScanSelector::tileIds() const {
  std::vector<int> ids;
  for (const Tile& tile : tiles_) ids.push_back(tile.id);
  return ids;
}

// An id without a tile gives an empty rectangle. Before the first paint a tile has its size but
// not yet its place in the row.
QRect ScanSelector::tileRect(int id) const {
  for (const Tile& tile : tiles_)
    if (tile.id == id) return tile.rect;
  return {};
}

QSize ScanSelector::minimumSizeHint() const {
  QSize hint = QWidget::minimumSizeHint();
  // Adds the pointer's 14 pixels below the tile: a tile 168 high needs 182. Without them the
  // pointer would be cut off.
  if (!tiles_.empty()) hint.setHeight(tiles_.front().rect.height() + kPointerSize.height());
  return hint;
}

int ScanSelector::idAt(const QPoint& point) const {
  for (const Tile& tile : tiles_)
    if (tile.rect.contains(point)) return tile.id;
  // 0 stands for no tile, which is why no tile may have that id.
  return 0;
}

void ScanSelector::mousePressEvent(QMouseEvent* event) {
  const int id = idAt(event->pos());
  // A click beside the tiles keeps the choice, and a click on the chosen tile sends no signal.
  if (id != 0 && id != selected_) {
    // Set before the signal goes out, because the scan page reads the selected id in its slot.
    selected_ = id;
    emit selectionChanged();
    update();
  }
}

void ScanSelector::mouseDoubleClickEvent(QMouseEvent* event) {
  // The first press of the double click has already chosen the tile. The test against 0 is needed
  // because beside the tiles both values are 0 when nothing is chosen.
  if (idAt(event->pos()) == selected_ && selected_ != 0) emit doubleClicked();
}

// Also gives the tiles their places, which the mouse handlers then use. They are worked out at
// each paint, so hits follow a change of the widget's width.
void ScanSelector::paintEvent(QPaintEvent*) {
  if (tiles_.empty()) return;
  int rowWidth = 0;
  for (const Tile& tile : tiles_) rowWidth += tile.rect.width();
  const int rowHeight = tiles_.back().rect.height();
  // Three tiles of 144 in a width of 700 start at 134. If the row is wider than the widget it
  // starts at 0 and is cut at the right.
  const int left = std::max(0, (width() - rowWidth) / 2);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setFont(font_);
  // The chosen tile is drawn in the palette's selection colour, its label in a colour that
  // stands out from it on a light palette and a dark one alike.
  const QColor chosenFill = palette().color(QPalette::Highlight);
  const QColor chosenText = readableTextOn(chosenFill, palette().color(QPalette::HighlightedText));
  int x = left;
  for (Tile& tile : tiles_) {
    tile.rect = QRect(x, 0, tile.rect.width(), rowHeight);
    x += tile.rect.width();
    const bool chosen = tile.id == selected_;
    // The tile holds picture and label; its pointer hangs below it, in the room the size hint
    // keeps for it, so that neither the fill's edge nor the pointer crosses the label.
    if (chosen) painter.fillRect(tile.rect, chosenFill);
    const QSize picture = pixmapLogicalSize(tile.picture);
    const QRect pictureRect(tile.rect.left() + (tile.rect.width() - picture.width()) / 2, tile.rect.top() + kTopMargin,
                            picture.width(), picture.height());
    painter.drawPixmap(pictureRect, tile.picture);
    painter.setPen(chosen ? chosenText : palette().color(QPalette::Text));
    // QRect::bottom() is the last pixel row inside the picture, so 1 is added to get below it
    // before the gap.
    const QRect labelRect(tile.rect.left() + (tile.rect.width() - tile.labelSize.width()) / 2,
                          pictureRect.bottom() + 1 + kLabelGap, tile.labelSize.width(), tile.labelSize.height());
    painter.drawText(labelRect, 0, tile.label);
    if (chosen) {
      const int x0 = tile.rect.left() + (tile.rect.width() - kPointerSize.width()) / 2;
      // The first pixel row below the tile, where the pointer's flat side joins the fill; its tip
      // lies 14 pixels further down.
      const int y0 = tile.rect.top() + tile.rect.height();
      const QPoint corners[3] = {{x0, y0}, {x0 + 15, y0 + 14}, {x0 + 30, y0}};
      painter.setPen(Qt::NoPen);
      painter.setBrush(chosenFill);
      painter.drawPolygon(corners, 3);
    }
  }
}

ScanPage::ScanPage(AssistedController* controller, QWidget* parent) : BasePage(controller, parent) {
  setObjectName(QStringLiteral("ScanPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  selector_ = new ScanSelector(this);
  selector_->setObjectName(QStringLiteral("selectorWidget"));
  selector_->setMinimumSize(0, 20);
  layout->addWidget(selector_);
  desc_ = new QLabel(this);
  desc_->setObjectName(QStringLiteral("descLabel"));
  desc_->setStyleSheet(QStringLiteral("padding: 12px;"));
  desc_->setWordWrap(true);
  layout->addWidget(desc_);
  layout->addStretch();
  connect(selector_, &ScanSelector::selectionChanged, this, &ScanPage::scanSelectionChanged);
  connect(selector_, &ScanSelector::doubleClicked, this, &ScanPage::scanSelectionDoubleClicked);
  // Has to come before populate, which needs the controller to decide on the deleted files tile
  // and makes no tiles without it.
  selector_->setAppController(controller ? controller->appController() : nullptr);
  selector_->populate();
}

int ScanPage::selectedScanType() const { return selector_->selectedId(); }

// The cases are the tile ids given in populate, not progress modes. With nothing chosen the
// description is empty and Next is off.
void ScanPage::scanSelectionChanged() {
  QString text;
  switch (selector_->selectedId()) {
    case 1:
      text = tr("<h3>What is Quick Scan?</h3><p>Quick Scan reads the directory information that is still on the drive. "
                "It works even when the drive does not mount, usually takes a few minutes (longer when the directory "
                "structure is not found at once), and finds files and folders under the names they had.</p>"
                "<h3>Why Quick Scan?</h3><p>Try it first in most cases, and also when the drive does not mount or the "
                "operating system fails to start.</p>");
      break;
    case 2:
      text = tr("<h3>What is Deleted Files Scan?</h3><p>Deleted Files Scan looks for recently deleted files in the "
                "free space of the drive. Most files it finds have lost their names.</p>"
                "<h3>Why Deleted Files Scan?</h3><p>Use it when the drive works but files were deleted by the "
                "operating system, a program or yourself.</p>");
      break;
    case 3:
      text = tr("<h3>What is Deep Scan?</h3><p>Deep Scan examines the entire drive. It usually takes three minutes per "
                "gigabyte (longer depending on how much is found), finds files by the patterns inside them, and can "
                "find files of deleted or formatted partitions.</p>"
                "<h3>Why Deep Scan?</h3><p>Use it when no volume or partition is detected, after formatting, or when "
                "Quick Scan did not find what you expected.</p>");
      break;
    default:
      break;
  }
  desc_->setText(text);
  controller()->setNextEnabled(selector_->selectedId() != 0);
}

void ScanPage::scanSelectionDoubleClicked() {
  if (selector_->selectedId() != 0) controller()->next();
}

void ScanPage::pageWillAppear() {
  controller()->showSelectedMedia();
  controller()->setStatus(tr("Select a scan type, then click Start to begin."));
  controller()->setNextText(tr("Start"));
  controller()->setNextEnabled(selector_->selectedId() != 0);
}

// Each visit starts without a scan type. selectedScanType() gives 0 from here on, so whoever
// starts the scan must read it before the page leaves.
void ScanPage::pageWillDisappear() {
  selector_->setSelectedId(0);
  selector_->update();
  desc_->clear();
}

// ---- Progress page ----

ProgressPage::ProgressPage(AssistedController* controller, QWidget* parent)
    : BasePage(controller, parent), manager_(std::make_unique<ProgressManager>(engineOf(controller))) {
  setObjectName(QStringLiteral("ProgressPage"));
  auto* layout = new QVBoxLayout(this);
  summaryLayout_ = new QHBoxLayout;
  summaryLabel_ = new QLabel(this);
  summaryLabel_->setObjectName(QStringLiteral("summaryLabel"));
  summaryLayout_->addWidget(summaryLabel_);
  layout->addLayout(summaryLayout_);
  const auto bar = [this](const char* name) {
    auto* progress = new QProgressBar(this);
    progress->setObjectName(QString::fromLatin1(name));
    // The bars count in thousandths; showEnded returns to the same range after a busy bar.
    progress->setRange(0, 1000);
    progress->setValue(0);
    progress->setTextVisible(false);
    return progress;
  };
  summaryBar_ = bar("summaryProgressBar");
  layout->addWidget(summaryBar_);
  detailLabel_ = new QLabel(this);
  detailLabel_->setObjectName(QStringLiteral("detailLabel"));
  layout->addWidget(detailLabel_);
  detailBar_ = bar("detailProgressBar");
  layout->addWidget(detailBar_);
  layout->addStretch();
  // From here on the manager writes to these widgets itself. The detail pair starts hidden, and
  // toggleDetail shows it.
  manager_->setSummaryWidgets(summaryBar_, summaryLabel_, summaryLayout_, detailBar_, detailLabel_);
  detailBar_->hide();
  detailLabel_->hide();
  connect(manager_.get(), &ProgressManager::progressUpdate, this, [this] { followEndEarly_(); });
}

ProgressPage::~ProgressPage() = default;

// The mode has to be set before the page appears: it picks the status text and decides whether the
// End Early button is set up.
void ProgressPage::pageWillAppear() {
  controller()->showSelectedMedia();
  // Indexed by the mode. Entry 0 only fills the place and is not read. The texts are marked here
  // for translation and translated when they are used.
  static const char* const statuses[] = {nullptr,
                                         QT_TR_NOOP("Quick Scan in progress, please wait..."),
                                         QT_TR_NOOP("Deep Scan in progress, please wait..."),
                                         QT_TR_NOOP("Deleted Files Scan in progress, please wait..."),
                                         QT_TR_NOOP("Recovery in progress, please wait..."),
                                         QT_TR_NOOP("Clone in progress, please wait..."),
                                         QT_TR_NOOP("Search in progress, please wait...")};
  // Mode 0 leaves the status as it is; a number outside 1 to 6 empties it, which keeps the index
  // inside the array.
  if (mode_ != 0) controller()->setStatus(mode_ > 0 && mode_ <= 6 ? tr(statuses[mode_]) : QString());
  // There is no way back while a command runs: Next, now named Cancel, is the way out.
  controller()->setBackVisible(false);
  controller()->setNextText(tr("Cancel"));
  controller()->setNextEnabled(true);
  if (mode_ == 1 || mode_ == 2) {
    QPushButton* aux = controller()->auxButton();
    aux->setText(tr("End Early"));
    aux->setVisible(true);
    // Unique, so that appearing twice without leaving in between does not send the request twice
    // for one click.
    connect(aux, &QPushButton::clicked, this, &ProgressPage::endEarly, Qt::UniqueConnection);
    // Off until the engine allows it: pressed before, it would be refused and lost.
    aux->setEnabled(false);
    endEarlyAsked_ = false;
  }
  if (autoStart_) manager_->start();
  // Told last, so that what the listener changes in the frame is not overwritten by the lines
  // above.
  if (listener_) listener_->pageNotify(mode_);
}

void ProgressPage::pageWillDisappear() {
  // The button belongs to the window and is shared by the pages, so it is handed back hidden, off
  // and without this page's slot.
  QPushButton* aux = controller()->auxButton();
  aux->hide();
  aux->setEnabled(false);
  // Uses the same test as pageWillAppear. If the mode changed between the two calls, the
  // connection could be left behind.
  if (mode_ == 1 || mode_ == 2) disconnect(aux, &QPushButton::clicked, this, &ProgressPage::endEarly);
  manager_->stop();
}

void ProgressPage::cancel() {
  if (const auto engine = engineOf(controller())) engine->Cancel();
  // Switched off at once so that a second press does not send another Cancel.
  controller()->setNextEnabled(false);
}

// Freezes the page in its final state. The fraction fills the summary bar, 0.4 giving 400 of 1000;
// 1 or more fills both bars, and a negative value leaves them where they stood. An empty line
// keeps the last summary text.
void ProgressPage::showEnded(const QString& text, double done, const QString& line) {
  // Comes first: a later update from the manager would write over the final text and bars.
  manager_->stop();
  if (!line.isEmpty()) summaryLabel_->setText(line);
  for (QProgressBar* bar : {summaryBar_, detailBar_}) {
    // A busy bar (an unknown fraction) stands still empty unless told how much was done.
    if (bar->maximum() == 0) {
      // A maximum of 0 is how a busy bar is marked. The range is restored before the value is
      // worked out from it, or the result would be 0 each time.
      bar->setRange(0, 1000);
      bar->setValue(0);
    }
    // The detail bar follows one item of the command: it only fills with a whole run.
    if (done >= 1 || (done >= 0 && bar == summaryBar_))
      bar->setValue(static_cast<int>(bar->maximum() * std::min(done, 1.0)));
  }
  controller()->setStatus(text);
  QPushButton* aux = controller()->auxButton();
  aux->hide();
  aux->setEnabled(false);
  controller()->setNextText(tr("Done"));
  // Next reads Done but stays off; the caller switches it on when the page may be left.
  controller()->setNextEnabled(false);
}

void ProgressPage::endEarly() {
  const auto engine = engineOf(controller());
  // A request the engine refuses would be lost: the button then just follows the engine.
  if (engine && engine->CanEndEarly()) {
    engine->EndEarly();
    // Set only after a request was really made. It keeps followEndEarly_ from switching the button
    // on again while the scan winds up.
    endEarlyAsked_ = true;
  }
  // Off in both cases. After a request that could not be made, the next progress update switches
  // it on again if the engine allows it.
  controller()->auxButton()->setEnabled(false);
}

void ProgressPage::followEndEarly_() {
  // Polled only while the page shows. Only a deep scan ends early; a quick scan shows the
  // button off throughout.
  if (mode_ != 2 || endEarlyAsked_) return;
  // Without an engine the button stays off.
  const auto engine = engineOf(controller());
  controller()->auxButton()->setEnabled(engine && engine->CanEndEarly());
}

// isHidden looks only at the widget's own state. isVisible would also be false while the page
// itself is hidden, and a call then could not hide the details.
void ProgressPage::toggleDetail() {
  detailBar_->setVisible(detailBar_->isHidden());
  detailLabel_->setVisible(detailLabel_->isHidden());
}
