/*
 * Lays out the expert main window and drives the engine from it: media and scans at the top, found
 * files, inspector and hex preview below. A chosen scan fills the found-files model and asks the
 * engine for the totals of its marks, and the found node of the current tab feeds the preview.
 * Commands such as scan, clone, search and recover open the progress dialog and return at once;
 * the matching "DidFinish" slot closes it, tells the found-files model that the engine is idle and
 * shows the outcome. Button states are not kept anywhere but worked out again by updateActions
 * from selection, engine state, marks and window ports, so a slot that changes one of these has to
 * call it.
 */
#include "qt/expert/expert_window.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QItemSelectionModel>
#include <QScreen>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "common/status.h"
#include "qt/dialogs/clone_target.h"
#include "qt/dialogs/destination_folder.h"
#include "qt/dialogs/drive_dialogs.h"
#include "qt/dialogs/recover_options.h"
#include "qt/dialogs/search_options_dialog.h"
#include "qt/dialogs/search_results_widget.h"
#include "qt/hexview/hex_buffer_stream.h"
#include "qt/hexview/hex_view.h"
#include "qt/models/display_text.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/node_key_value_list_model.h"
#include "qt/models/node_tree_model.h"
#include "qt/models/scan_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/error_string.h"
#include "qt/shell/media_list.h"
#include "qt/shell/progress_display.h"
#include "qt/shell/window_ports.h"

namespace {

// Draws its cells with their text shortened at the start ("…/one/disk.img").
class PathEndDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

protected:
  // The base call fills the option from the view, whose elide mode is ElideMiddle for the media
  // list, so the mode is replaced after it; the other way round the view's setting would win.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideLeft;
  }
};

// One dialog function shared by all expert windows, created empty on first use. While it is empty,
// exportScan_ and importScans_ fall back to the QFileDialog functions.
ExpertWindow::ScanFileDialog& scanFileDialog() {
  static ExpertWindow::ScanFileDialog dialog;
  return dialog;
}

// Bytes read from the start of a file for the preview, the same number the constructor gives the
// hex view as its minimum data size. Change both together.
constexpr int kPreviewBytes = 512;
// A file's preview waits this long after the last selection change, so running down the list with
// an arrow key does not read each file passed.
constexpr int kPreviewDelayMs = 100;

void track(const QString& name, const QJsonObject& properties = {}) {
  appAnalyticsClient()->sendEvent(name, properties, true);
}

norvale::u8string u8(const QString& text) { return norvale::u8string(text.toUtf8().toStdString()); }

QVBoxLayout* paneLayout(QWidget* pane, const char* name) {
  auto* layout = new QVBoxLayout(pane);
  layout->setObjectName(QString::fromLatin1(name));
  layout->setSpacing(4);
  layout->setContentsMargins(0, 0, 0, 0);
  return layout;
}

// Has no counterpart that gives the button back: updateActions calls it in place of setEnabled for
// as long as the port behind the button is not set.
void setUnavailable(QToolButton* button) {
  button->setEnabled(false);
  button->setToolTip(windowUnavailableText());
}

}  // namespace

// The engine parameter is moved into the base class here, so the body must go through
// this->engine(). A null controller is allowed while building: the window then has no engine
// notifications and no media list, and hides the deleted files scan.
ExpertWindow::ExpertWindow(AppController* controller, std::shared_ptr<TL::Engine> engine)
    : MainWindow(controller, std::move(engine), QStringLiteral("expert")) {
  setObjectName(QStringLiteral("ExpertWindow"));
  resize(1280, 768);

  // ---- Form ----
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("centralWidget"));
  auto* verticalLayout = new QVBoxLayout(central);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  verticalLayout->setSpacing(4);
  auto* splitter = new QSplitter(Qt::Vertical, central);
  splitter->setObjectName(QStringLiteral("splitter"));
  verticalLayout->addWidget(splitter);
  auto* mediaSplitter = new QSplitter(Qt::Horizontal, splitter);
  mediaSplitter->setObjectName(QStringLiteral("mediaSplitter"));

  auto* mediaPane = new QWidget(mediaSplitter);
  mediaPane->setObjectName(QStringLiteral("mediaLayoutWidget"));
  QVBoxLayout* mediaLayout = paneLayout(mediaPane, "mediaVerticalLayout");
  auto* drivesButtons = new QHBoxLayout;
  drivesButtons->setObjectName(QStringLiteral("drivesButtonsHorizontalLayout"));
  drivesButtons->setSpacing(4);
  mediaLayout->addLayout(drivesButtons);
  mediaTreeView_ = new DeselectableTreeView(mediaPane);
  mediaTreeView_->setObjectName(QStringLiteral("mediaTreeView"));
  mediaTreeView_->setRootIsDecorated(false);
  mediaTreeView_->setUniformRowHeights(true);
  // The person cannot fold the tree; engineMediaListDidReload opens it in full after each reload.
  mediaTreeView_->setItemsExpandable(false);
  mediaTreeView_->header()->setHighlightSections(true);
  // The name column is set to Stretch further down and takes the spare width. With the header's
  // default the last column would claim a share of it as well.
  mediaTreeView_->header()->setStretchLastSection(false);
  mediaLayout->addWidget(mediaTreeView_);
  auto* noDrive = new QPushButton(tr("I don't see my drive here"), mediaPane);
  noDrive->setObjectName(QStringLiteral("noDrivePushButton"));
  mediaLayout->addWidget(noDrive);
  auto* line = new QFrame(mediaPane);
  line->setObjectName(QStringLiteral("mediaVerticalLayoutLine"));
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  mediaLayout->addWidget(line);

  auto* scansPane = new QWidget(mediaSplitter);
  scansPane->setObjectName(QStringLiteral("scansLayoutWidget"));
  QVBoxLayout* scansLayout = paneLayout(scansPane, "scansVerticalLayout");
  auto* scansButtons = new QHBoxLayout;
  scansButtons->setObjectName(QStringLiteral("scansButtonsHorizontalLayout"));
  scansButtons->setSpacing(4);
  scansLayout->addLayout(scansButtons);
  scansTreeView_ = new DeselectableTreeView(scansPane);
  scansTreeView_->setObjectName(QStringLiteral("scansTreeView"));
  scansTreeView_->setRootIsDecorated(false);
  scansTreeView_->setUniformRowHeights(true);
  scansLayout->addWidget(scansTreeView_);

  auto* treeSplitter = new QSplitter(Qt::Horizontal, splitter);
  treeSplitter->setObjectName(QStringLiteral("treeSplitter"));
  auto* treePane = new QWidget(treeSplitter);
  treePane->setObjectName(QStringLiteral("verticalLayoutWidget"));
  QVBoxLayout* treeLayout = paneLayout(treePane, "treeVerticalLayout");
  tabWidget_ = new QTabWidget(treePane);
  tabWidget_->setObjectName(QStringLiteral("tabWidget"));
  tabWidget_->setTabPosition(QTabWidget::South);
  treeLayout->addWidget(tabWidget_);
  auto* treeButtons = new QHBoxLayout;
  treeButtons->setObjectName(QStringLiteral("treeButtonsHorizontalLayout"));
  treeButtons->setSpacing(4);
  treeLayout->addLayout(treeButtons);
  auto* sidebar = new QSplitter(Qt::Vertical, treeSplitter);
  sidebar->setObjectName(QStringLiteral("nodeSidebarSplitter"));
  nodeInspectorTreeView_ = new QTreeView(sidebar);
  nodeInspectorTreeView_->setObjectName(QStringLiteral("nodeInspectorTreeView"));
  nodeInspectorTreeView_->setRootIsDecorated(false);
  nodeInspectorTreeView_->setUniformRowHeights(true);
  nodeInspectorTreeView_->setItemsExpandable(false);
  nodeInspectorTreeView_->header()->setStretchLastSection(false);
  hexView_ = new NVQHexView(sidebar);
  hexView_->setObjectName(QStringLiteral("hexView"));
  hexView_->setMinimumDataSize(512);
  setCentralWidget(central);
  restoreWindowState();

  // ---- Engine notifications ----
  if (QEngineCallbacks* callbacks = controller ? controller->callbacks() : nullptr) {
    // These signals are the way results come back: the begin… calls made in this window return
    // before their work is done, and the slots connected here carry on from there.
    connect(callbacks, &QEngineCallbacks::engineMediaListDidReload, this, &ExpertWindow::engineMediaListDidReload);
    connect(callbacks, &QEngineCallbacks::engineTreeInfoDidLoad, this, &ExpertWindow::engineTreeInfoDidLoad);
    connect(callbacks, &QEngineCallbacks::engineMediaScanWillStart, this, &ExpertWindow::engineMediaScanWillStart);
    connect(callbacks, &QEngineCallbacks::engineMediaScanDidFinish, this, &ExpertWindow::engineMediaScanDidFinish);
    connect(callbacks, &QEngineCallbacks::engineRecoverWillStart, this, &ExpertWindow::engineRecoverWillStart);
    connect(callbacks, &QEngineCallbacks::engineRecoverDidFinish, this, &ExpertWindow::engineRecoverDidFinish);
    connect(callbacks, &QEngineCallbacks::engineMediaCloneDidFinish, this, &ExpertWindow::engineMediaCloneDidFinish);
    connect(callbacks, &QEngineCallbacks::engineScansDidChange, this, &ExpertWindow::engineScansDidChange);
    connect(callbacks, &QEngineCallbacks::engineSearchDidFinish, this, &ExpertWindow::engineSearchDidFinish);
  }

  // ---- Media ----
  const std::vector<MediaColumn> columns = {
      {MediaTreeModel::kName, tr("Name")},           {MediaTreeModel::kSize, tr("Size")},
      {MediaTreeModel::kBlockSize, tr("Block Size")}, {MediaTreeModel::kInterface, tr("Interface")},
      {MediaTreeModel::kContent, tr("Content")},     {MediaTreeModel::kSerial, tr("Serial Number")},
      {MediaTreeModel::kPath, tr("Path")}};
  // A source whose file went away is noticed before the engine lists the media again.
  if (MediaList* list = controller ? controller->mediaList() : nullptr)
    connect(list, &MediaList::sourcesGone, this, &ExpertWindow::updateActions);
  mediaModel_ = new MediaTreeModel(controller ? controller->mediaList() : nullptr, 0, 0);
  // The constructor is given no parent, so ownership passes to the window here.
  mediaModel_->setParent(this);
  mediaModel_->setColumns(columns);
  // The view gets a new selection model with setModel, so the connection to selectionChanged below
  // has to come after this line. The same holds for the scans and found-files views.
  mediaTreeView_->setModel(mediaModel_);
  mediaTreeView_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // The name keeps the rest of the pane; a column of short values is as wide as its title.
  const std::pair<int, int> widths[] = {{MediaTreeModel::kSize, 75},    {MediaTreeModel::kBlockSize, 0},
                                        {MediaTreeModel::kInterface, 0}, {MediaTreeModel::kContent, 0},
                                        {MediaTreeModel::kSerial, 0},    {MediaTreeModel::kPath, 140}};
  // Each column at least as wide as its header's text with the style's margins: the dark
  // style sheet pads the sections, and a right-aligned title would lose its first letters.
  for (const auto& [kind, width] : widths) {
    // Widths are listed by kind of column, not by position, so reordering the columns above does
    // not shift them.
    const int column = mediaModel_->columnOfKind(kind);
    // The larger of the two numbers wins. Block Size asks for 0 and so gets its header's width;
    // Size asks for 75 and gets 75 with a header of 60, but 90 with a header of 90.
    mediaTreeView_->header()->resizeSection(column, std::max(width, mediaTreeView_->header()->sectionSizeHint(column)));
  }
  // A long name keeps its start and end in sight. A long path loses its start instead: images
  // of one name stay apart by the folders nearest them (the whole path in its tooltip).
  mediaTreeView_->setTextElideMode(Qt::ElideMiddle);
  // A delegate set for one column takes precedence over the view's own, so the other columns keep
  // the middle elision. The view does not own its delegates, hence the parent given here.
  mediaTreeView_->setItemDelegateForColumn(mediaModel_->columnOfKind(MediaTreeModel::kPath),
                                           new PathEndDelegate(mediaTreeView_));
  connect(mediaTreeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &ExpertWindow::mediaTreeSelectionChanged);
  // Without a help port the button is hidden rather than greyed out, unlike the tool buttons,
  // which stay visible with a tooltip.
  if (windowPorts().noDriveHelp)
    connect(noDrive, &QPushButton::clicked, this, [this] { this->controller()->showNoDriveHelp(); });
  else
    noDrive->hide();

  // ---- Scans ----
  scansModel_ = new ScanTreeModel(nullptr, this);
  // The model has no scans to show yet; reloadScans gives it a fresh root whenever the engine's
  // list may have changed.
  scansTreeView_->setModel(scansModel_);
  scansTreeView_->setItemDelegate(new ScansItemDelegate(scansTreeView_));
  // Several scans can be selected for deletion. Whatever works on one scan goes through
  // selectedScanNode, which gives null for more than one, so a multiple selection empties the
  // found-files view.
  scansTreeView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  scansTreeView_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  scansTreeView_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(scansTreeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &ExpertWindow::scansTreeSelectionChanged);
  connect(scansTreeView_, &QWidget::customContextMenuRequested, this, &ExpertWindow::showScansTreeViewContextMenu);

  // ---- Found files ----
  allFilesView_ = new DeselectableTreeView;
  allFilesView_->setObjectName(QStringLiteral("allFilesView"));
  allFilesView_->setUniformRowHeights(true);
  nodesModel_ = new NodeTreeModel(this->engine(),
                                  {{NodeTreeModel::kNameColumn, tr("Name")},
                                   {NodeTreeModel::kDateColumn, tr("Date Modified")},
                                   {NodeTreeModel::kSizeColumn, tr("Size")}},
                                  this);
  // A mark set in this tree is passed on to the open result tabs, and a refresh of the marks asks
  // the engine for new totals.
  connect(nodesModel_, &NodeTreeModel::nodeMarked, this, &ExpertWindow::nodeTreeViewNodeMarked);
  connect(nodesModel_, &NodeTreeModel::nodesRefreshed, this, &ExpertWindow::nodeTreeViewNodesRefreshed);
  allFilesView_->setModel(nodesModel_);
  allFilesView_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // Wide enough for every date the locale writes, and for its header.
  allFilesView_->header()->resizeSection(
      1, std::max(allFilesView_->header()->sectionSizeHint(1), dateColumnWidth(allFilesView_->fontMetrics())));
  allFilesView_->header()->resizeSection(2, 100);
  allFilesView_->header()->setStretchLastSection(false);
  // The search result tabs are led into the same slot, by searchResultsItemSelectionChanged, so
  // preview and buttons follow whichever tab is in front.
  connect(allFilesView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &ExpertWindow::nodesTreeSelectionChanged);

  // ---- Inspector and preview ----
  inspectorModel_ = new NodeKeyValueListModel(this->engine());
  inspectorModel_->setParent(this);
  nodeInspectorTreeView_->setModel(inspectorModel_);
  nodeInspectorTreeView_->header()->setSectionResizeMode(QHeaderView::Stretch);

  // ---- Buttons ----
  const WindowPorts& ports = windowPorts();
  // The caption doubles as the button's key: updateActions finds the button again by this
  // translated text, so both places must use the same string.
  QToolButton* clone = addButton_(QStringLiteral("clone"), tr("Clone"), &ExpertWindow::cloneMedium);
  drivesButtons->addWidget(clone);
  drivesButtons->addWidget(addButton_(QStringLiteral("hex"), tr("View Drive Hex"), &ExpertWindow::viewDriveHex));
  QToolButton* raid = addButton_(QStringLiteral("raid"), tr("Add Virtual RAID"), nullptr);
  // The action belongs to the controller and not to this window, so addButton_ gets a null action
  // and the click is connected by hand.
  connect(raid, &QToolButton::clicked, this, [this] { this->controller()->showAddVirtualRaid(); });
  drivesButtons->addWidget(raid);
  drivesButtons->addWidget(
      addButton_(QStringLiteral("setdriveparams"), tr("Set Drive Parameters"), &ExpertWindow::setDriveParameters));
  drivesButtons->addStretch();
  // The numbers are the scan types that startScan takes: 1 quick, 2 deleted files, 3 deep. The
  // toolbar shows them in another order than they count, so the number goes with the caption and
  // must not be taken from the position.
  for (const auto& [text, type] : {std::pair<QString, int>{tr("Quick Scan"), 1}, {tr("Deep Scan"), 3},
                                   {tr("Deleted Files Scan"), 2}}) {
    QToolButton* scan = addButton_(QStringLiteral("scan"), text, nullptr);
    // A structured binding cannot be captured by its bare name in C++17, so the lambda makes a
    // copy of its own. The copy also outlives the loop.
    connect(scan, &QToolButton::clicked, this, [this, type = type] { startScan(type); });
    drivesButtons->addWidget(scan);
  }
  scansButtons->addStretch();
  scansButtons->addWidget(addButton_(QStringLiteral("delete"), tr("Delete"), &ExpertWindow::deleteSelectedScans));
  QToolButton* preview = addButton_(QStringLiteral("preview"), tr("Preview"), nullptr);
  connect(preview, &QToolButton::clicked, this, [this] { this->controller()->previewNode(); });
  treeButtons->addWidget(preview);
  treeButtons->addWidget(addButton_(QStringLiteral("hex"), tr("View File Hex"), &ExpertWindow::viewFileHex));
  treeButtons->addWidget(addButton_(QStringLiteral("search"), tr("Search"), &ExpertWindow::search));
  treeButtons->addWidget(
      addButton_(QStringLiteral("extensions"), tr("View by Extensions"), &ExpertWindow::viewByExtensions));
  treeButtons->addStretch();
  treeButtons->addWidget(addButton_(QStringLiteral("recover"), tr("Recover"), &ExpertWindow::recoverMarked));
  (void)ports;

  // ---- Tabs ----
  tabWidget_->setStyleSheet(QStringLiteral("QTabWidget::pane { border: 0; } QTabWidget::tab-bar { left: 0; }"));
  // The view was created without a parent; the tab widget takes it over here. It has to stay at
  // index 0, which selectedFoundTreeNode, resultTabs_ and removeResultTab_ take to be "All Files".
  tabWidget_->addTab(allFilesView_, tr("All Files"));
  tabWidget_->setTabsClosable(true);
  // setTabsClosable has just given this tab a close button too. Which side it sits on depends on
  // the platform's style, so both sides are cleared, and this must come after the call above.
  tabWidget_->tabBar()->setTabButton(0, QTabBar::LeftSide, nullptr);
  tabWidget_->tabBar()->setTabButton(0, QTabBar::RightSide, nullptr);
  markedLabel_ = new QLabel;
  markedLabel_->setObjectName(QStringLiteral("markedLabel"));
  // Needs the first tab to exist, since its height is taken from there; the label then lines up
  // with the tab bar beside it.
  markedLabel_->setMinimumHeight(tabWidget_->tabBar()->tabRect(0).height());
  tabWidget_->setCornerWidget(markedLabel_, Qt::BottomRightCorner);
  // The found node depends on the tab in front, so a change of tab counts as a change of
  // selection. The empty selections are fine, as the slot reads the views and not its arguments.
  connect(tabWidget_, &QTabWidget::currentChanged, this, [this] { nodesTreeSelectionChanged({}, {}); });
  connect(tabWidget_, &QTabWidget::tabCloseRequested, this, &ExpertWindow::removeResultTab_);

  // Starting a running timer again restarts its wait, so a burst of selection changes ends in a
  // single preview.
  previewTimer_.setSingleShot(true);
  connect(&previewTimer_, &QTimer::timeout, this, &ExpertWindow::updatePreviewsNow);

  // Hidden and not left out, because updateActions looks this button up by its caption and uses
  // the pointer without a check.
  if (!controller || !controller->showDeletedFileScan()) button(tr("Deleted Files Scan"))->hide();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const int w = screen->geometry().width();
    // The splitter scales these numbers to the width it really has, so what counts is their ratio.
    // A screen 1920 wide gives 1280 and 640, two thirds to one.
    mediaSplitter->setSizes({2 * w / 3, w / 3});
    treeSplitter->setSizes({2 * w / 3, w / 3});
  }
  // Has to come last: it reads the selection models, the tabs and every button made above.
  updateActions();
}

ExpertWindow::~ExpertWindow() = default;

// The window becomes the button's parent even before a layout takes it, so a button is deleted
// with the window. A null action leaves the click to the caller.
QToolButton* ExpertWindow::addButton_(const QString& iconId, const QString& text, void (ExpertWindow::*action)()) {
  QToolButton* button = createToolButton(iconId, text);
  button->setParent(this);
  if (action) connect(button, &QToolButton::clicked, this, action);
  buttons_.push_back(button);
  return button;
}

// Gives the first button with this translated caption, or null when there is none. Callers use the
// result unchecked, so a caption changed in the constructor has to be changed in updateActions
// too.
QToolButton* ExpertWindow::button(const QString& text) const {
  for (QToolButton* b : buttons_)
    if (b->text() == text) return b;
  return nullptr;
}

// A window without an engine counts as idle, so callers still have to check for the engine before
// they give it a command.
bool ExpertWindow::busy_() const { return engine() && engine()->state() != TL::kEngineIdle; }

// ---- Selections ----

MediaTreeNode* ExpertWindow::selectedMediaNode() const {
  // selectedRows gives one index for each row, not for each cell, so a fully selected line of
  // seven columns counts as one. Nothing selected and several rows selected both give null.
  const QModelIndexList rows = mediaTreeView_->selectionModel()->selectedRows();
  return rows.size() == 1 ? static_cast<MediaTreeNode*>(TreeModel::nodeOf(rows.first())) : nullptr;
}

// Null for several selected scans as well as for none. Work that takes more than one scan uses
// selectedScans_ instead.
ScanTreeNode* ExpertWindow::selectedScanNode() const {
  const QModelIndexList rows = scansTreeView_->selectionModel()->selectedRows();
  return rows.size() == 1 ? ScanTreeModel::scanNodeOf(rows.first()) : nullptr;
}

// Answers for the tab in front: a result tab is asked for its own node, and "All Files" is read
// through its selection model. The two kinds of node live in different trees, so the result must
// not be looked up in nodesModel_ as it stands.
NodeTreeNode* ExpertWindow::selectedFoundTreeNode() const {
  if (tabWidget_->currentIndex() != 0) {
    auto* results = qobject_cast<SearchResultsWidget*>(tabWidget_->currentWidget());
    NodeTreeNode* node = results ? results->selectedNode() : nullptr;
    return node && !node->isSynthetic() ? node : nullptr;  // an extension group is no found file
  }
  const QModelIndexList rows = allFilesView_->selectionModel()->selectedRows();
  return rows.size() == 1 ? NodeTreeModel::nodeAt(rows.first()) : nullptr;
}

// Gives an empty value when no medium or more than one is selected.
SelectedMedium ExpertWindow::selectedMedium() {
  MediaTreeNode* node = selectedMediaNode();
  if (!node) return {};
  return {node->disk(), node->displayName()};
}

// Builds the path from the outermost folder down to the node. For a search result each ancestor is
// put in front of the one before, so the ancestors must come nearest first: with b, then a, and
// the file f, the path grows as b, then a/b, then a/b/f.
SelectedFoundNode ExpertWindow::selectedFoundNode() {
  NodeTreeNode* node = selectedFoundTreeNode();
  if (!node || !node->node()) return {};
  SelectedFoundNode found{node->node(), {}};
  if (const auto* result = dynamic_cast<const SearchTreeNode*>(node)) {
    // A result's tree parent is only its tab's root or group: its path comes with it.
    for (const SearchAncestor& ancestor : result->ancestors()) found.path.prepend(QString::fromStdString(ancestor.name));
    found.path << QString::fromStdString(node->node()->name());
    return found;
  }
  // Climbs through the parents and stops at the first tree node without a file node behind it, so
  // the root adds no empty name to the path.
  for (NodeTreeNode* n = node; n && n->node(); n = n->parentNode()) found.path.prepend(n->name());
  return found;
}

// The shared pointers keep the scans alive while a box is open, even if a reload replaces the tree
// nodes they were read from.
std::vector<std::shared_ptr<TL::Scan>> ExpertWindow::selectedScans_() const {
  std::vector<std::shared_ptr<TL::Scan>> scans;
  for (const QModelIndex& row : scansTreeView_->selectionModel()->selectedRows())
    if (ScanTreeNode* node = ScanTreeModel::scanNodeOf(row); node && node->scan()) scans.push_back(node->scan());
  return scans;
}

// The lists stay empty until the engine answers; engineMediaListDidReload then fills both the
// media and the scans.
void ExpertWindow::start() {
  if (engine()) engine()->beginReloadMedia();
}

// Replaces the scan tree and puts the selection back without letting the views notice, as long as
// exactly one scan was selected and it is still listed.
void ExpertWindow::reloadScans() {
  // A media reload or another scan's change comes at any time, a reload often just after a
  // scan ends: the scan the person looks at stays selected, its results and marks as they
  // were, for as long as it is listed. Only a scan that is gone takes its results with it.
  std::optional<Keyref> shown;
  // The scan is remembered by its key pair and not by its node, since setRoot replaces the nodes
  // below.
  if (ScanTreeNode* node = selectedScanNode(); node && node->scan()) shown = node->scan()->keyref();
  scans_ = engine() ? engine()->CopyScans() : std::vector<std::shared_ptr<TL::Scan>>{};
  bool kept = false;
  {
    // Unblocked, clearing the selection would run scansTreeSelectionChanged, which closes the
    // result tabs and resets the mark totals even though the same scan is selected again a moment
    // later.
    const QSignalBlocker quiet(scansTreeView_->selectionModel());
    scansTreeView_->clearSelection();
    auto* root = new ScanTreeNode;
    // Row n of the tree is scans_[n]. The search below and engineMediaScanDidFinish both rely on
    // this order.
    for (const auto& scan : scans_) root->appendChild(new ScanTreeNode(scan));
    scansModel_->setRoot(root);
    for (size_t row = 0; shown && row < scans_.size(); ++row) {
      const Keyref ref = scans_[row]->keyref();
      // Both parts must match, as two scans may share a key and differ in the subkey.
      if (ref.key != shown->key || ref.subkey != shown->subkey) continue;
      scansTreeView_->selectionModel()->select(scansModel_->index(int(row), 0),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      kept = true;
      break;
    }
  }
  // The view did not hear of the selection either while the signals were blocked, so it has to be
  // told to repaint the highlighted row.
  scansTreeView_->viewport()->update();
  if (kept) {
    updateActions();  // its medium may have come or gone with the reload
  } else if (shown) {
    // The signal was blocked, so the slot is called by hand to clear what belonged to the scan
    // that is gone. When no single scan had been selected, neither branch runs.
    scansTreeSelectionChanged(QItemSelection(), QItemSelection());
  }
}

// Only asks for the totals; they arrive later in engineTreeInfoDidLoad. Without a single selected
// scan nothing is asked.
void ExpertWindow::loadTreeInfo() {
  if (ScanTreeNode* node = selectedScanNode(); node && node->scan() && engine())
    engine()->beginLoadTreeInfo(*node->scan());
}

void ExpertWindow::engineMediaListDidReload() {
  // Lets the found-files model do what it put off while the engine was held. The other slots that
  // end a command do the same.
  nodesModel_->engineIdle();
  // The chosen source stays chosen while it is listed again, whatever other drives came or
  // went: the model's reset would drop it.
  const MediaTreeModel::Choice choice = MediaTreeModel::choiceOf(selectedMediaNode());
  // Replaces the nodes, so a node pointer fetched before this line must not be used after it; the
  // choice taken above is what carries the selection over.
  mediaModel_->reload();
  // A model reset leaves the rows folded, and the person cannot open them in this view.
  mediaTreeView_->expandAll();
  if (MediaTreeNode* found = mediaModel_->findChoice(choice)) {
    const QModelIndex index = mediaModel_->indexForNode(found);
    if (index.isValid())
      mediaTreeView_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  reloadScans();
  // Not covered by reloadScans, which leaves the buttons alone when no scan had been selected.
  updateActions();
}

void ExpertWindow::engineScansDidChange() {
  reloadScans();
  updateActions();
}

// The chosen medium affects only which buttons are on. Scans and found files follow the scan list,
// so a scan of another medium stays on view.
void ExpertWindow::mediaTreeSelectionChanged(const QItemSelection&, const QItemSelection&) { updateActions(); }

// Moves the lower half of the window to the selected scan. Result tabs belong to the scan shown
// before and are closed, from the last one back so that the indexes of the rest do not shift. The
// arguments are ignored, which lets reloadScans call this with empty ones.
void ExpertWindow::scansTreeSelectionChanged(const QItemSelection&, const QItemSelection&) {
  updateActions();
  while (tabWidget_->count() > 1) removeResultTab_(tabWidget_->count() - 1);
  ScanTreeNode* node = selectedScanNode();
  // An interrupted scan's results were never finished: only its row (to delete it) is shown.
  if (node && node->scan() && !node->isInterrupted()) {
    nodesModel_->showScan(node->scan());
    allFilesView_->setEnabled(node->isMediaReady());
    nodesModel_->expandTopLevel(allFilesView_);
  } else {
    // Reached with no scan, with several and with an interrupted one; the tree is emptied in each
    // case.
    nodesModel_->showScan(nullptr);
  }
  // The totals are those of the former scan. Until engineTreeInfoDidLoad brings the new ones, the
  // count of 0 keeps Recover off.
  markedCount_ = 0;
  markedBytes_ = 0;
  markedSummary_.clear();
  if (controller()) controller()->nodeSelectionChanged();
  updatePreview();
  loadTreeInfo();
  // Called a second time because the first call, at the top, still saw the old totals and the old
  // tree.
  updateActions();
}

// Also runs on a change of tab and for selections in the result tabs, so it must not rely on its
// arguments.
void ExpertWindow::nodesTreeSelectionChanged(const QItemSelection&, const QItemSelection&) {
  updateActions();
  NodeTreeNode* found = selectedFoundTreeNode();
  // Drops a preview still waiting for the earlier selection. A folder or an empty selection needs
  // no file data and is shown at once; a file is read after the delay.
  previewTimer_.stop();
  if (!found || found->isFolder())
    updatePreview();
  else
    previewTimer_.start(kPreviewDelayMs);
  if (controller()) controller()->nodeSelectionChanged();
}

void ExpertWindow::updatePreviewsNow() { updatePreview(); }

// Looks up the selection when it runs, not when the timer was started, so a delayed call shows
// what is selected by then. No node clears both panes; a folder clears just the hex view and still
// fills the inspector.
void ExpertWindow::updatePreview() {
  NodeTreeNode* found = selectedFoundTreeNode();
  if (!found || !found->node()) {
    hexView_->setByteStream(nullptr);
    inspectorModel_->setNode(nullptr);
    return;
  }
  if (found->isFolder()) {
    hexView_->setByteStream(nullptr);
  } else {
    // The view reads on a thread of its own, so it gets a copy it owns.
    previewBuffer_ = engine() ? engine()->NodeData(*found->node(), 0, kPreviewBytes) : NV::Buffer();
    auto stream = std::make_shared<HexBufferStream>(previewBuffer_);
    // A stream that did not open is replaced by none, which clears the former file's bytes from
    // the view.
    hexView_->setByteStream(stream->isOpen() ? stream : nullptr);
  }
  inspectorModel_->setNode(found->node().get());
}

// Delivers the totals that loadTreeInfo asked for and turns them into the label's text, the count
// that enables Recover and the byte total.
void ExpertWindow::engineTreeInfoDidLoad(int, TreeInfo info) {
  const auto count = [](const char* text, uint64_t n) {
    // The count is unsigned and is limited before the cast; a value above INT64_MAX would
    // otherwise come out negative.
    return translatePlural("ExpertWindow", text, static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
  };
  markedSummary_ = sizeText(static_cast<int64_t>(std::min<uint64_t>(info.bytes, INT64_MAX))) + QStringLiteral(": ") +
                   QStringList{count("%1 file(s)", info.files), count("%1 folder(s)", info.folders),
                               count("%1 hardlink(s)", info.hard_links), count("%1 symlink(s)", info.symlinks)}
                       .join(QStringLiteral(", "));
  // Folders are left out, so marks on empty folders alone do not enable Recover. With 3 files, 2
  // folders, 1 hard link and 2 symlinks the count is 3 + 1 + 2 = 6.
  markedCount_ = static_cast<int64_t>(std::min<uint64_t>(info.files + info.hard_links + info.symlinks, INT64_MAX));
  markedBytes_ = static_cast<int64_t>(std::min<uint64_t>(info.bytes, INT64_MAX));
  // The found-files model may have put off work while the command held the engine; its
  // catching up re-reads the marks, which must not ask for the totals just delivered.
  catchingUp_ = true;
  nodesModel_->engineIdle();
  // The flag works because the model's signal arrives directly, within the call above. Without it
  // the slot would ask for totals again, their arrival would lead back here, and the two could go
  // round without end.
  catchingUp_ = false;
  updateActions();
}

// Marks that were read anew make the shown totals stale, so fresh ones are asked for, except while
// engineTreeInfoDidLoad is delivering them.
void ExpertWindow::nodeTreeViewNodesRefreshed() {
  if (!catchingUp_) loadTreeInfo();
}

// Works out the state of the buttons and views from scratch, so it can be called at any time and
// as often as needed. It reads the selections but does not change them.
void ExpertWindow::updateActions() {
  const bool isBusy = busy_();
  // A source that went away stays listed, but nothing can be done with it.
  MediaTreeNode* medium = selectedMediaNode();
  const bool mediaSelected = mediaTreeView_->selectionModel()->hasSelection() && !(medium && medium->isSourceGone());
  ScanTreeNode* scan = selectedScanNode();
  const MediaList* media = controller() ? controller()->mediaList() : nullptr;
  const bool scanReady = scan && scanFilesReadable(scan->scan().get(), media);
  NodeTreeNode* found = selectedFoundTreeNode();
  const bool file = found && !found->isFolder();
  const WindowPorts& ports = windowPorts();

  // The lists are locked during a command, so the person cannot swap the scan or medium from under
  // it.
  mediaTreeView_->setEnabled(!isBusy);
  scansTreeView_->setEnabled(!isBusy);
  for (const QString& text : {tr("Quick Scan"), tr("Deep Scan"), tr("Deleted Files Scan")})
    button(text)->setEnabled(!isBusy && mediaSelected);
  // Clone is built into this window, so it counts as available; the other two depend on a port and
  // show why they are off when it is not set.
  const std::pair<QString, bool> tools[] = {{tr("Clone"), true},
                                            {tr("View Drive Hex"), bool(ports.hexMedium)},
                                            {tr("Set Drive Parameters"), bool(ports.driveParameters)}};
  for (const auto& [text, available] : tools) {
    if (!available)
      setUnavailable(button(text));
    else
      button(text)->setEnabled(!isBusy && mediaSelected);
  }
  // A virtual RAID needs at least two listed media: with one item the button stays off, with two
  // it comes on. The selection plays no part.
  QToolButton* raid = button(tr("Add Virtual RAID"));
  if (!ports.raidConfig)
    setUnavailable(raid);
  else
    raid->setEnabled(!isBusy && controller() && controller()->mediaList() &&
                     controller()->mediaList()->items().size() >= 2);
  // Asks for any selection and not for a single scan, since several can be deleted at once.
  button(tr("Delete"))->setEnabled(!isBusy && scansTreeView_->selectionModel()->hasSelection());
  if (!ports.searchOptions)
    setUnavailable(button(tr("Search")));
  else
    button(tr("Search"))->setEnabled(!isBusy && scan);
  button(tr("View by Extensions"))->setEnabled(!isBusy && scan);
  allFilesView_->setEnabled(!isBusy && scan);
  markedLabel_->setEnabled(!isBusy && scan);
  // Recover and Preview read the scan's medium: while it is gone they are off and say why.
  const TL::Scan* scanned = scan ? scan->scan().get() : nullptr;
  // Needs four things at once: an idle engine, one selected scan, its medium within reach and at
  // least one marked item that is not a folder.
  button(tr("Recover"))->setEnabled(!isBusy && scanReady && markedCount_ > 0);
  button(tr("Recover"))->setToolTip(scanFilesUnavailableText(scanned, FileAction::kRecover, media));
  // The reasons are tried in order. A medium that cannot be read comes first, as its text is the
  // more exact one; then a missing preview program; only after both does the selection decide.
  const QString noPreview = scanFilesUnavailableText(scanned, FileAction::kPreview, media);
  // The previewer is a program beside this one; without it a preview would show nothing.
  if (!noPreview.isEmpty()) {
    button(tr("Preview"))->setEnabled(false);
    button(tr("Preview"))->setToolTip(noPreview);
  } else if (!QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/preview")).isExecutable()) {
    setUnavailable(button(tr("Preview")));
  } else {
    button(tr("Preview"))->setEnabled(!isBusy && scanReady && file);
    // Takes away the reason an earlier call may have left on the button.
    button(tr("Preview"))->setToolTip(QString());
  }
  if (!ports.hexNode)
    setUnavailable(button(tr("View File Hex")));
  else
    button(tr("View File Hex"))->setEnabled(!isBusy && scanReady && file);
  nodeInspectorTreeView_->setEnabled(!isBusy && found);
  hexView_->setEnabled(!isBusy && found);
  // The summary counts only while a scan is selected and something is marked; a summary that lists
  // folders alone gives way to the standard text.
  markedLabel_->setText(scan && markedCount_ > 0 ? markedSummary_ : tr("No files marked for recovery"));
}

// ---- Scans ----

void ExpertWindow::startScan(int type) {
  MediaTreeNode* node = selectedMediaNode();
  // The button is normally off in these cases, but the selection can be lost between drawing the
  // button and the click.
  if (!node || !node->disk() || !controller()) {
    QApplication::beep();
    return;
  }
  // Holds the disk itself, because the node belongs to a model whose nodes are replaced by a media
  // reload.
  const std::shared_ptr<TL::Disk> disk = node->disk();
  if (!controller()->preScanCheck(type, disk)) return;
  // Both tables are indexed by the scan type, with an unused entry at 0: type 3 gives "deep_scan"
  // and "Deep Scan". A new type needs an entry in each and a wider range check below.
  static const char* const events[] = {"", "quick_scan", "deleted_files_scan", "deep_scan"};
  static const char* const titles[] = {"", QT_TR_NOOP("Quick Scan"), QT_TR_NOOP("Deleted Files Scan"),
                                       QT_TR_NOOP("Deep Scan")};
  if (type < 1 || type > 3) return;
  track(QString::fromLatin1(events[type]));
  // The scans listed before this one, taken before the engine is asked: its start is told on
  // this thread only when the event loop comes to it, and a small source is often scanned
  // whole by then, its scan already listed.
  scansBeforeScan_.clear();
  // Stores the key pairs and not the scans, so a scan listed later under another object is still
  // recognised as an old one.
  for (const auto& scan : engine()->CopyScans())
    if (scan) scansBeforeScan_.emplace_back(scan->keyref().key, scan->keyref().subkey);
  // Opened before the engine is asked, so that the dialog is there when the scan reports its end,
  // however small the source.
  controller()->showProgressDialog(tr(titles[type]));
  if (type == 1) engine()->beginQuickScan(*disk);
  if (type == 2) engine()->beginDeletedFilesScan(*disk);
  if (type == 3) engine()->beginDeepScan(*disk);
}

void ExpertWindow::engineMediaScanWillStart() { notifications().markStart(); }

void ExpertWindow::engineRecoverWillStart() { notifications().markStart(); }

void ExpertWindow::engineMediaScanDidFinish(int status, const ScanLosses& losses) {
  track(QStringLiteral("scan_finished"), {{QStringLiteral("status"), status}});
  // Asked before the dialog closes: it knows whether the person ended the scan early.
  const ProgressDialog* progress = controller() ? controller()->progressDialog() : nullptr;
  // Stays false when no progress dialog exists.
  const bool endedEarly = progress && progress->endedEarly();
  if (controller()) controller()->closeProgressDialog();
  nodesModel_->engineIdle();
  // The scan list shows the scan as it ended, marked with its losses, while its end box is
  // open: the box waits for the person, and the list behind it must not say "Ready" in green.
  reloadScans();
  finishScan(status, selectedMedium().displayName, losses, endedEarly);
  // Read again because the list may have changed while the end box was open; the search for the
  // new row needs scans_ and the tree as they are now.
  reloadScans();
  updateActions();
  // The scan that just ended is the one shown, whichever scan was shown before it: the one
  // listed now that was not listed when it started.
  int made = -1;
  // Stops at the first listed scan that was not there before. With A and B noted at the start and
  // A, N, B listed now, made becomes 1, the row of N.
  for (size_t row = 0; row < scans_.size() && made < 0; ++row) {
    if (!scans_[row]) continue;
    const std::pair<int64_t, int64_t> key(scans_[row]->keyref().key, scans_[row]->keyref().subkey);
    if (std::find(scansBeforeScan_.begin(), scansBeforeScan_.end(), key) == scansBeforeScan_.end())
      made = static_cast<int>(row);
  }
  scansBeforeScan_.clear();
  // Falls back to the first row when a successful scan added nothing new and no scan is selected,
  // so the window does not stay empty.
  if (status == 0 && made < 0 && !scansTreeView_->selectionModel()->hasSelection() && scansModel_->rowCount() > 0)
    made = 0;
  // Selecting the row runs scansTreeSelectionChanged, which loads the results. After a failure the
  // selection is left as it was.
  if (status == 0 && made >= 0 && made < scansModel_->rowCount())
    scansTreeView_->selectionModel()->select(scansModel_->index(made, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// ---- Recovery ----

void ExpertWindow::recoverMarked() {
  ScanTreeNode* scanNode = selectedScanNode();
  if (!scanNode || !scanNode->scan() || !controller()) {
    QApplication::beep();
    return;
  }
  // Kept by shared pointer, because the options dialog runs an event loop in which a reload may
  // replace the tree nodes.
  const std::shared_ptr<TL::Scan> scan = scanNode->scan();
  // The medium is found through the media id noted in the scan. If that medium is not listed now,
  // there is nothing to read from and the recovery is not offered.
  std::shared_ptr<MediaItem> item;
  if (controller()->mediaList())
    item = controller()->mediaList()->findItem(
        [&scan](const std::shared_ptr<MediaItem>& i) { return i->disk() && i->disk()->mediaId() == scan->info().media_id; });
  if (!item || !item->disk()) {
    QApplication::beep();
    return;
  }
  setScanType(toScanType(scan->scanType()), item->disk());
  RecoverOptions options(this, engine(), item->disk(), true);
  options.setWindowModality(Qt::WindowModal);
  if (execModal(options) != QDialog::Accepted) return;
  const RecoverSettings settings = options.recoverSettings(QString::fromStdString(scan->mediaNameText()));
  // Kept until the end of the recovery: engineRecoverDidFinish is given a status and counts but no
  // folder, and needs it to explain a refusal.
  recoverFolder_ = QString::fromUtf8(settings.base.c_str());
  // The medium selected in the media list need not be the one the scan read.
  recoverySource_ = item->displayName();
  track(QStringLiteral("recover"));
  controller()->showProgressDialog(tr("Recovering"));
  engine()->beginRecoverMarked(scan->keyref().value(), settings);
}

// The progress dialog is closed before the completion is shown, so the two do not stand on screen
// together.
void ExpertWindow::engineRecoverDidFinish(int status, const RecoverInfo& info) {
  track(QStringLiteral("recover_finished"),
        {{QStringLiteral("status"), status},
         {QStringLiteral("num_files"), static_cast<qint64>(info.files)},
         {QStringLiteral("num_failed"), static_cast<qint64>(info.failed.count)},
         {QStringLiteral("num_bytes"), static_cast<qint64>(info.bytes)}});
  if (controller()) controller()->closeProgressDialog();
  // A folder refused as a whole (-4) is named with the reason, as the engine's log has it.
  showRecoverCompletion(status, info, status == -4 ? DestinationFolder::writeProblem(recoverFolder_) : QString());
  nodesModel_->engineIdle();  // re-reads every mark, which brings fresh totals
}

// ---- Clone, hex views and drive parameters (the hex windows and drive parameters come
// through ports) ----


void ExpertWindow::cloneMedium() {
  MediaTreeNode* node = selectedMediaNode();
  // Holds the source through the dialog below, during which the media list may be rebuilt and the
  // node replaced.
  const std::shared_ptr<TL::Disk> source = node ? node->disk() : nullptr;
  if (!source || !engine() || !controller()) {
    QApplication::beep();
    return;
  }
  if (SystemIntegrityProtection::blocksMedia(this, node)) return;
  // Made on the first clone and kept for later ones; the source is therefore set anew each time.
  if (!cloneTarget_) cloneTarget_ = new CloneTarget(controller(), this);
  // The dialog gets a Disk object of its own, separate from the one the clone is started with.
  cloneTarget_->setSource(std::make_shared<TL::Disk>(*source));
  if (execModal(*cloneTarget_) != QDialog::Accepted) return;
  const int strategy = cloneTarget_->strategy();
  const QString path = cloneTarget_->imageFilePath();
  // A file path decides the kind of clone: when there is one, a target drive is ignored. With
  // neither, the clone is dropped without a message.
  const bool toFile = !path.isEmpty();
  MediaTreeNode* target = cloneTarget_->targetNode();
  const std::shared_ptr<TL::Disk> destination = target ? target->disk() : nullptr;
  if (!toFile && !destination) return;
  track(QStringLiteral("clone"), {{QStringLiteral("clone_strategy"), QString::fromLatin1(clone_strategy_name(strategy))},
                                  {QStringLiteral("clone_to_file"), toFile}});
  noteCloneDestination(path, target ? target->displayName() : QString());
  controller()->showProgressDialog(tr("Cloning"));
  CloneOptions options;
  options.strategy = strategy;
  options.createDestinationFile = toFile;
  if (toFile)
    engine()->beginCloneToFile(*source, norvale::u8string(QDir::toNativeSeparators(path).toUtf8().toStdString()),
                               options);
  else
    engine()->beginClone(*source, *destination, options);
}

void ExpertWindow::engineMediaCloneDidFinish(int status, qint64 unwrittenBytes, qint64 unreadableBytes) {
  track(QStringLiteral("clone_finished"), {{QStringLiteral("status"), status}});
  if (controller()) controller()->closeProgressDialog();
  nodesModel_->engineIdle();
  // Comes after the progress dialog is closed and the model has caught up, so the outcome is shown
  // over a window that is up to date.
  showCloneCompletion(status, unwrittenBytes, unreadableBytes);
  updateActions();
}

void ExpertWindow::viewFileHex() {
  NodeTreeNode* node = selectedFoundTreeNode();
  if (!node || !node->node() || !windowPorts().hexNode) return;
  track(QStringLiteral("view_file_hex"), {{QStringLiteral("file"), node->name()}});
  if (QWidget* window = windowPorts().hexNode(this, engine(), node->node())) {
    // No pointer to the window is kept here, so it has to delete itself when closed. Several hex
    // windows can be open side by side.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
  }
}

void ExpertWindow::viewDriveHex() {
  track(QStringLiteral("view_media_hex"));
  MediaTreeNode* node = selectedMediaNode();
  if (!node || !windowPorts().hexMedium) {
    QApplication::beep();
    return;
  }
  if (QWidget* window = windowPorts().hexMedium(this, engine(), node->disk())) {
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
  }
}

void ExpertWindow::setDriveParameters() {
  track(QStringLiteral("driveparams"));
  MediaTreeNode* node = selectedMediaNode();
  if (!node || !windowPorts().driveParameters) {
    QApplication::beep();
    return;
  }
  // The parameters affect how the drive is listed, so a true answer from the port is followed by a
  // media reload; any other answer leaves the list alone.
  if (windowPorts().driveParameters(this, engine(), node->disk()) && engine()) engine()->beginReloadMedia();
}

// ---- Saved scans ----

void ExpertWindow::deleteSelectedScans() {
  // Taken before the question is asked, so the scans deleted are the ones counted in it, whatever
  // happens to the selection meanwhile.
  const auto scans = selectedScans_();
  if (scans.empty() || !engine()) return;
  QMessageBox box(QMessageBox::NoIcon, QString(),
                  tr("Are you sure you want to delete %n scan(s)?", nullptr, static_cast<int>(scans.size())),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setWindowModality(Qt::WindowModal);
  if (execModal(box) != QMessageBox::Yes) return;
  for (const auto& scan : scans) {
    const int status = engine()->DeleteScan(*scan);
    track(QStringLiteral("delete_scan"), {{QStringLiteral("status"), status}});
    // The first failure ends the loop, and what was deleted before it stays deleted. If the second
    // of three fails, the first is gone while the second and third remain.
    if (status != 0) {
      QMessageBox failed(QMessageBox::Warning, QString(),
                         tr("Failed to delete scan (%1).").arg(ErrorString::message(status)), QMessageBox::Ok, this);
      execModal(failed);
      break;
    }
  }
  // Runs after a failure too, so the list shows what is really left.
  reloadScans();
}

void ExpertWindow::showScansTreeViewContextMenu(const QPoint& pos) {
  // The menu depends on the selection and is built anew each time. It cannot be deleted at the end
  // of this method, because popup returns while the menu is still open; the old one goes at the
  // next opening.
  delete scansMenu_;
  scansMenu_ = new QMenu(scansTreeView_);
  connect(scansMenu_, &QMenu::triggered, this, &ExpertWindow::scansTreeViewContextMenuTriggered);
  const auto scans = selectedScans_();
  if (!scans.empty()) {
    scansMenu_->addAction(tr("Delete..."));
    scansMenu_->addSeparator();
  }
  if (scans.size() == 1) scansMenu_->addAction(tr("Export..."));
  // Offered without a selection too, so scans can be brought in when the list is empty.
  scansMenu_->addAction(tr("Import..."));
  if (scans.size() == 1) {
    scansMenu_->addSeparator();
    QAction* assign = scansMenu_->addAction(tr("Assign Drive..."));
    if (!windowPorts().assignDrive) {
      assign->setEnabled(false);
      assign->setToolTip(windowUnavailableText());
      // A menu does not show the tooltips of its actions unless told to, and the reason for the
      // disabled entry would stay unseen.
      scansMenu_->setToolTipsVisible(true);
    }
  }
  scansMenu_->popup(scansTreeView_->mapToGlobal(pos));
}

// Entries are told apart by their translated text, dots included, so a caption changed where the
// menu is built must be changed here as well.
void ExpertWindow::scansTreeViewContextMenuTriggered(QAction* action) {
  const QString text = action->text();
  if (text == tr("Delete..."))
    deleteSelectedScans();
  else if (text == tr("Export..."))
    exportScan_();
  else if (text == tr("Import..."))
    importScans_();
  else if (text == tr("Assign Drive..."))
    assignDrive_();
}

// Applies to all expert windows, as the function is shared. An empty one brings the QFileDialog
// functions back.
void ExpertWindow::setScanFileDialog(ScanFileDialog dialog) { scanFileDialog() = std::move(dialog); }

void ExpertWindow::exportScan_() {
  const auto scans = selectedScans_();
  if (scans.size() != 1 || !engine()) return;
  const QString proposed = tr("Scan.tlscan");
  const QString filter = tr("Scan (*.tlscan)");
  // The second argument tells a replacement dialog what is wanted: true to save, with a proposed
  // name, and false to open, as in importScans_.
  const QString path = scanFileDialog() ? scanFileDialog()(this, true, proposed, filter)
                                        : QFileDialog::getSaveFileName(this, QString(), proposed, filter);
  if (path.isEmpty()) return;
  track(QStringLiteral("export_scan"));
  // A failure is reported with its number, while success stays silent.
  const int status = engine()->SaveScan(*scans.front(), u8(QDir::toNativeSeparators(path)));
  if (status != 0) showMessage(tr("Export finished with status: %1").arg(status), QString());
}

void ExpertWindow::importScans_() {
  if (!engine()) return;
  // The files Export writes come first; any other file can still be picked.
  const QString filter = tr("Scan (*.tlscan)") + QStringLiteral(";;") + tr("All Files (*)");
  const QString path = scanFileDialog() ? scanFileDialog()(this, false, QString(), filter)
                                        : QFileDialog::getOpenFileName(this, QString(), QString(), filter);
  if (path.isEmpty()) return;
  track(QStringLiteral("import_scan"));
  const int status = engine()->LoadScans(u8(QDir::toNativeSeparators(path)));
  if (status != 0) showMessage(tr("Import finished with status: %1").arg(status), QString());
  // Read again whatever the status was, so the list matches the engine after a failed import as
  // well.
  reloadScans();
}

void ExpertWindow::assignDrive_() {
  const auto scans = selectedScans_();
  if (scans.size() != 1 || !engine() || !windowPorts().assignDrive || !controller()) return;
  const std::shared_ptr<TL::Disk> disk = windowPorts().assignDrive(*controller(), this);
  // No drive chosen means no change and no message.
  if (!disk) return;
  track(QStringLiteral("assign_drive"));
  const int status = engine()->SetScanMedia(*scans.front(), *disk);
  if (status != 0) showMessage(tr("An internal error occurred: %1").arg(status), QString());
}

// ---- Search and result tabs ----

void ExpertWindow::search() {
  // Built on the first search and then kept, so the person's earlier criteria are still there the
  // next time.
  if (!searchDialog_) {
    if (!windowPorts().searchOptions) {
      QApplication::beep();
      return;
    }
    searchDialog_ = windowPorts().searchOptions(this);
    if (!searchDialog_) return;
  }
  NodeTreeNode* found = selectedFoundTreeNode();
  // Set before each run, since the selection may have changed since the dialog was last shown.
  searchDialog_->setSearchSelectedFolderEnabled(found && found->isFolder());
  if (!searchDialog_->run()) return;
  track(QStringLiteral("search"));
  SearchRequest request = searchDialog_->request();
  // A box left checked from an earlier search counts only while a folder is selected: a
  // file has nothing below it to search.
  if (searchDialog_->searchSelectedFolderOnly() && found && found->isFolder()) {
    // The scope is a bare key that can name a node or a whole scan; scopeIsNode says which, so the
    // two must be set together.
    request.scope = found->keyref();
    request.scopeIsNode = true;
  } else {
    ScanTreeNode* scan = selectedScanNode();
    if (!scan || !scan->scan()) return;
    request.scope = scan->scan()->keyref().value();
    request.scopeIsNode = false;
  }
  if (!engine() || !controller()) return;
  controller()->showProgressDialog(tr("Searching"));
  engine()->beginSearchByName(request);
}

void ExpertWindow::viewByExtensions() {
  track(QStringLiteral("view_extensions"));
  // An extensions tab already open is shown at once with its old content. The search still runs,
  // and engineSearchDidFinish fills that same tab again.
  if (SearchResultsWidget* tab = findResultsTab(SearchResultsWidget::kByExtension)) tabWidget_->setCurrentWidget(tab);
  ScanTreeNode* scan = selectedScanNode();
  if (!scan || !scan->scan() || !engine() || !controller()) return;
  // Every node that is not a folder: all the scan's files.
  auto notFolder = std::make_shared<SearchConditionKindParameters>();
  // The kind is "folder" and negate turns it round, so files match and so do links and whatever
  // else is no folder.
  notFolder->kind = kSearchKindFolder;
  notFolder->negate = true;
  SearchRequest request;
  request.scope = scan->scan()->keyref().value();
  request.scopeIsNode = false;
  request.matchAll = true;
  request.conditions = {{kSearchKind, notFolder}};
  controller()->showProgressDialog(tr("Filtering"));
  // The engine reports name searches and this one through the same slot, so the flag tells that
  // slot which tab to fill. It is set before the search starts.
  searchByExtensions_ = true;
  engine()->beginSearchByName(request);
}

void ExpertWindow::engineSearchDidFinish(int status, const std::vector<SearchResult>& results) {
  track(QStringLiteral("search_finished"), {{QStringLiteral("status"), status},
                                            {QStringLiteral("num_results"), static_cast<qint64>(results.size())}});
  const bool byExtensions = searchByExtensions_;
  // Cleared before any return below. Left set by a cancelled filter, it would send the next name
  // search into the "Extensions" tab.
  searchByExtensions_ = false;
  if (controller()) controller()->closeProgressDialog();
  nodesModel_->engineIdle();
  updateActions();
  // The person ended the search, so no box says that nothing was found.
  if (status == status::kCancelled) return;
  if (results.empty()) {
    QMessageBox box(QMessageBox::NoIcon, QString(), tr("No files or folders matching your search criteria were found."),
                    QMessageBox::Ok, this);
    box.setWindowModality(Qt::WindowModal);
    execModal(box);
    return;
  }
  SearchResultsWidget* tab = nullptr;
  // There is one "Extensions" tab, which is filled anew, while each name search gets a tab of its
  // own so that earlier results stay open.
  if (byExtensions) {
    tab = findResultsTab(SearchResultsWidget::kByExtension);
    if (!tab) tab = addResultsTab(SearchResultsWidget::kByExtension, tr("Extensions"));
  } else {
    tab = addResultsTab(SearchResultsWidget::kList,
                        tr("Search Results (%1)").arg(QLocale::system().toString(static_cast<qlonglong>(results.size()))));
  }
  tab->setResults(results);
  tabWidget_->setCurrentWidget(tab);
}

// The tab is made without a parent and passes to the tab widget. Its signals lead back here so
// that marks and selections stay in step with "All Files".
SearchResultsWidget* ExpertWindow::addResultsTab(int kind, const QString& title) {
  auto* tab = new SearchResultsWidget(kind, engine(), true, nullptr);
  tabWidget_->addTab(tab, title);
  connect(tab, &SearchResultsWidget::showInAllFiles, this, &ExpertWindow::nodeTreeViewShowInAllFiles);
  connect(tab, &SearchResultsWidget::itemSelectionChanged, this, &ExpertWindow::searchResultsItemSelectionChanged);
  connect(tab, &SearchResultsWidget::nodesMarked, this, &ExpertWindow::searchResultsNodesMarked);
  return tab;
}

SearchResultsWidget* ExpertWindow::findResultsTab(int kind) const {
  for (SearchResultsWidget* tab : resultTabs_())
    if (tab->mode() == kind) return tab;
  return nullptr;
}

std::vector<SearchResultsWidget*> ExpertWindow::resultTabs_() const {
  std::vector<SearchResultsWidget*> tabs;
  // Starts at 1, because index 0 holds the "All Files" tree and not a result widget.
  for (int i = 1; i < tabWidget_->count(); ++i)
    if (auto* tab = qobject_cast<SearchResultsWidget*>(tabWidget_->widget(i))) tabs.push_back(tab);
  return tabs;
}

void ExpertWindow::removeResultTab_(int index) {
  if (index < 1 || index >= tabWidget_->count()) return;  // "All Files" stays
  QWidget* page = tabWidget_->widget(index);
  // Only takes the page out of the tab widget without deleting it. If the page was in front,
  // another tab comes forward and currentChanged refreshes preview and buttons.
  tabWidget_->removeTab(index);
  // The tab's results and their tree go with it; a closed tab is never shown again.
  if (page) page->deleteLater();
}

void ExpertWindow::nodeTreeViewNodeMarked(const std::vector<NodeTreeNode*>& nodes) {
  for (SearchResultsWidget* tab : resultTabs_()) tab->updateMarks(nodes);
}

// Marks made in a result tab take a detour: the matching nodes are looked up in the "All Files"
// tree, and those are handed to every result tab, the sender included, so the tabs show one state.
void ExpertWindow::searchResultsNodesMarked(const std::vector<NodeTreeNode*>& nodes) {
  std::vector<TreeNode*> found;
  nodesModel_->findLowestNodeForKeyrefPath(nodes, found);
  std::vector<NodeTreeNode*> inAllFiles;
  inAllFiles.reserve(found.size());
  // The model deals in plain tree nodes; the cast holds because nodesModel_ is built from
  // NodeTreeNode objects.
  for (TreeNode* node : found) inAllFiles.push_back(static_cast<NodeTreeNode*>(node));
  for (SearchResultsWidget* tab : resultTabs_()) tab->updateMarks(inAllFiles);
}

void ExpertWindow::searchResultsItemSelectionChanged() { nodesTreeSelectionChanged({}, {}); }

void ExpertWindow::nodeTreeViewShowInAllFiles(SearchTreeNode* node) {
  // The tab comes forward first, so that when the selection changes below, selectedFoundTreeNode
  // already reads the "All Files" view.
  tabWidget_->setCurrentIndex(0);
  nodesModel_->selectAndReveal(node, allFilesView_);
}

// Has to run before the controller makes its main window, as it sets the hook used for that. A
// search dialog port set earlier is kept.
void installExpertWindow() {
  if (!windowPorts().searchOptions) windowPorts().searchOptions = makeSearchOptionsView;
  installDriveToolDialogs();
  AppController::hooks().makeMainWindow = [](AppController& app, bool expert) -> MainWindow* {
    // Null when the expert window is not wanted, which leaves the choice of another window to the
    // caller.
    return expert ? new ExpertWindow(&app, app.engine()) : nullptr;
  };
}
