/*
 * Lets the user put drives and partitions together into a virtual RAID set and hands the set to
 * the engine. The upper tree follows the controller's media list, while the lower one shows
 * members_, whose order is the order of the set; changes to the members go through setMembers_,
 * which rebuilds the tree and refreshes the buttons. Type and stripe size come from the user or
 * from the engine's detection, which reports through callbacks while detecting_ locks the window.
 * OK sends the whole configuration to the engine and closes the window on success.
 */
#include "qt/dialogs/raid_config_dialog.h"

#include <QComboBox>
#include <QDebug>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QSet>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "qt/dialogs/autodetect_raid_results.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"

namespace {

// In ascending order, as selectStripeSize_ keeps the list later. Each dialog starts from its own
// copy, so custom sizes last as long as the window.
constexpr uint32_t kInitialStripeSizes[] = {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144};

DeselectableTreeView* memberStyleTree(QWidget* parent, const char* name) {
  auto* view = new DeselectableTreeView(parent);
  view->setObjectName(QString::fromLatin1(name));
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);
  // Stops the user from folding rows; expandAll() still opens them from code, so partitions stay
  // in view under their drive.
  view->setItemsExpandable(false);
  view->header()->setStretchLastSection(false);
  return view;
}

QPushButton* pushButton(QWidget* parent, const char* name, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  // Starts disabled because nothing is selected and there are no members yet; the update methods
  // below turn the buttons on.
  button->setEnabled(false);
  return button;
}

// The media item of a row of a media tree.
std::shared_ptr<MediaItem> itemOf(const QModelIndex& index) {
  // The cast holds for rows of a MediaTreeModel, whose nodes are MediaTreeNode; don't pass an
  // index of another model.
  auto* node = static_cast<MediaTreeNode*>(TreeModel::nodeOf(index));
  return node ? node->item() : nullptr;
}

// What tells a row of a media tree from the others across reloads (a reload makes new nodes):
// its parent's path and its own, and its name.
QString rowKey(const QModelIndex& index) {
  const auto* node = static_cast<MediaTreeNode*>(TreeModel::nodeOf(index));
  if (!node) return QString();
  const QModelIndex parent = index.parent();
  const auto* above = parent.isValid() ? static_cast<MediaTreeNode*>(TreeModel::nodeOf(parent)) : nullptr;
  // The line breaks keep the three parts apart. A drive with path P and name N gives an empty
  // first part, then P, then N; a partition of it starts with P, so the two differ even under the
  // same name.
  return (above ? above->rawPath() : QString()) + QLatin1Char('\n') + node->rawPath() + QLatin1Char('\n') +
         node->displayName();
}

// What the rows of the list's items show, one line per item, partitions after their drive.
QStringList listingOf(const MediaList* list) {
  QStringList lines;
  if (!list) return lines;
  const auto line = [](const MediaItem& item, const QString& indent) {
    // Holds what the rows show plus the gone mark, so that a source that disappears counts as a
    // change in reloadAvailable_ even when its other texts stay the same.
    return indent + QStringList{item.rawPathText(), item.displayName(), item.sizeText(), item.serialNumberText(),
                                item.filePathText(), item.isSourceGone() ? QStringLiteral("gone") : QString()}
                         .join(QLatin1Char('\t'));
  };
  for (const auto& item : list->items()) {
    if (!item) continue;
    lines << line(*item, QString());
    for (const auto& child : item->children())
      if (child) lines << line(*child, QStringLiteral("  "));
  }
  return lines;
}

}  // namespace

void setupRaidMediaColumns(MediaTreeModel* model, QTreeView* view) {
  model->setColumns({{MediaTreeModel::kName, QObject::tr("Name")},
                     {MediaTreeModel::kSize, QObject::tr("Size")},
                     {MediaTreeModel::kSerial, QObject::tr("Serial Number")},
                     {MediaTreeModel::kPath, QObject::tr("Path")}});
  // Must come before the header calls, since the header has no sections without a model. It also
  // installs a new selection model, so connections to the selection have to be made after this
  // function.
  view->setModel(model);
  QHeaderView* header = view->header();
  // Sections are looked up by kind, so changing the column order above needs no change here. The
  // name takes the width the fixed columns leave.
  header->setSectionResizeMode(model->columnOfKind(MediaTreeModel::kName), QHeaderView::Stretch);
  header->resizeSection(model->columnOfKind(MediaTreeModel::kSize), 80);
  header->resizeSection(model->columnOfKind(MediaTreeModel::kSerial), 160);
  header->resizeSection(model->columnOfKind(MediaTreeModel::kPath), 120);
}

RAIDConfigDialog::RAIDConfigDialog(AppController* controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setWindowTitle(tr("Virtual RAID"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  resize(700, 718);
  stripeSizes_.assign(std::begin(kInitialStripeSizes), std::end(kInitialStripeSizes));

  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout_3"));

  auto* available = new QGroupBox(tr("Available Drives"), this);
  available->setObjectName(QStringLiteral("groupBox"));
  auto* availableLayout = new QVBoxLayout(available);
  mediaTreeView_ = memberStyleTree(available, "mediaTreeView");
  addPushButton_ = pushButton(available, "addPushButton", tr("Add"));
  auto* addLine = new QHBoxLayout;
  addLine->addWidget(addPushButton_);
  addLine->addStretch(1);
  availableLayout->addWidget(mediaTreeView_);
  availableLayout->addLayout(addLine);
  layout->addWidget(available, 1);

  auto* membersBox = new QGroupBox(tr("RAID Members"), this);
  membersBox->setObjectName(QStringLiteral("groupBox_2"));
  auto* membersLayout = new QVBoxLayout(membersBox);
  raidMediaTreeView_ = memberStyleTree(membersBox, "raidMediaTreeView");
  // The members keep a fixed height, so extra window height goes to the available drives, whose
  // group has the stretch.
  raidMediaTreeView_->setFixedHeight(100);
  raidMediaTreeView_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  removePushButton_ = pushButton(membersBox, "removePushButton", tr("Remove"));
  moveUpPushButton_ = pushButton(membersBox, "moveUpPushButton", tr("Move Up"));
  moveDownPushButton_ = pushButton(membersBox, "moveDownPushButton", tr("Move Down"));
  auto* memberLine = new QHBoxLayout;
  memberLine->addWidget(removePushButton_);
  memberLine->addStretch(1);
  memberLine->addWidget(moveUpPushButton_);
  memberLine->addWidget(moveDownPushButton_);
  membersLayout->addWidget(raidMediaTreeView_);
  membersLayout->addLayout(memberLine);
  layout->addWidget(membersBox);

  auto* configuration = new QGroupBox(tr("Configuration"), this);
  configuration->setObjectName(QStringLiteral("groupBox_3"));
  auto* configurationLayout = new QHBoxLayout(configuration);
  stackedWidget_ = new QStackedWidget(configuration);
  stackedWidget_->setObjectName(QStringLiteral("stackedWidget"));
  auto* configPage = new QWidget;
  configPage->setObjectName(QStringLiteral("configPage"));
  auto* configLine = new QHBoxLayout(configPage);
  configLine->setContentsMargins(0, 0, 0, 0);
  auto* typeLabel = new QLabel(tr("Type:"), configPage);
  typeLabel->setObjectName(QStringLiteral("typeLabel"));
  typeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  typeComboBox_ = new QComboBox(configPage);
  typeComboBox_->setObjectName(QStringLiteral("typeComboBox"));
  auto* stripeLabel = new QLabel(tr("Stripe Size:"), configPage);
  stripeLabel->setObjectName(QStringLiteral("stripeSizeLabel"));
  stripeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  stripeSizeComboBox_ = new QComboBox(configPage);
  stripeSizeComboBox_->setObjectName(QStringLiteral("stripeSizeComboBox"));
  autodetectPushButton_ = pushButton(configPage, "autodetectPushButton", tr("Auto-Detect"));
  configLine->addWidget(typeLabel);
  configLine->addWidget(typeComboBox_);
  configLine->addWidget(stripeLabel);
  configLine->addWidget(stripeSizeComboBox_);
  configLine->addStretch(1);
  configLine->addWidget(autodetectPushButton_);
  auto* progressPage = new QWidget;
  progressPage->setObjectName(QStringLiteral("progressPage"));
  auto* progressLine = new QHBoxLayout(progressPage);
  progressLine->setContentsMargins(0, 0, 0, 0);
  progressLabel_ = new QLabel(progressPage);
  progressLabel_->setObjectName(QStringLiteral("progressLabel"));
  progressBar_ = new QProgressBar(progressPage);
  progressBar_->setObjectName(QStringLiteral("progressBar"));
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);
  auto* cancelDetection = new QPushButton(tr("Cancel"), progressPage);
  cancelDetection->setObjectName(QStringLiteral("autoRaidCancelPushButton"));
  // Buttons in a dialog are auto-default unless told otherwise; this keeps Enter from stopping a
  // detection by accident.
  cancelDetection->setAutoDefault(false);
  progressLine->addWidget(progressLabel_);
  progressLine->addWidget(progressBar_, 1);
  progressLine->addWidget(cancelDetection);
  // The order of these two calls fixes the page numbers used later: 0 is the configuration, 1 the
  // detection progress.
  stackedWidget_->addWidget(configPage);
  stackedWidget_->addWidget(progressPage);
  stackedWidget_->setCurrentIndex(0);
  configurationLayout->addWidget(stackedWidget_);
  layout->addWidget(configuration);

  buttonBox_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
  buttonBox_->setObjectName(QStringLiteral("buttonBox"));
  layout->addWidget(buttonBox_);
  // OK builds the set first and closes the window only when the engine took it.
  connect(buttonBox_, &QDialogButtonBox::accepted, this, &RAIDConfigDialog::on_buttonBox_accepted);
  connect(buttonBox_, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // Without a controller the list is null; the window still opens, with no drives to offer.
  MediaList* list = controller_ ? controller_->mediaList() : nullptr;
  availableModel_ = new MediaTreeModel(list, 0, 0);
  availableModel_->setParent(this);
  // While the window is open its rows stay where they are: drives that come are listed after.
  availableModel_->setKeepOrder(true);
  // Has no media list behind it: its rows come from setMembers_ through setRoot.
  membersModel_ = new MediaTreeModel(nullptr, 0, 0);
  membersModel_->setParent(this);
  setupRaidMediaColumns(availableModel_, mediaTreeView_);
  setupRaidMediaColumns(membersModel_, raidMediaTreeView_);
  membersModel_->reload();

  // Row 0 is type 1 and row 1 is type 2. on_buttonBox_accepted and engineAutodetectRaidDidFinish
  // convert by row position, so a new type or another order must be carried over to both.
  typeComboBox_->addItem(raidTypeName(1), 1);
  typeComboBox_->addItem(raidTypeName(2), 2);
  typeComboBox_->setCurrentIndex(0);
  // The combo boxes are filled before their signals are connected further down, so this first
  // filling runs none of the slots.
  fillStripeSizes_();
  stripeSizeComboBox_->setCurrentIndex(stripeIndex_);
  okButton()->setEnabled(false);
  // The starting point for reloadAvailable_, which compares each later listing with this one.
  availableListing_ = listingOf(list);
  availableModel_->reload();
  mediaTreeView_->expandAll();
  // Drives that come or go while the window is open; the members keep their own items.
  if (list) connect(list, &MediaList::reloaded, this, [this] { reloadAvailable_(); });

  // Connected after setupRaidMediaColumns, because setModel there replaced the selection model the
  // view had before.
  connect(mediaTreeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &RAIDConfigDialog::mediaTreeSelectionChanged);
  connect(raidMediaTreeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &RAIDConfigDialog::raidMediaTreeSelectionChanged);
  connect(typeComboBox_, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &RAIDConfigDialog::on_typeComboBox_currentIndexChanged);
  connect(stripeSizeComboBox_, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &RAIDConfigDialog::on_stripeSizeComboBox_currentIndexChanged);
  connect(addPushButton_, &QPushButton::clicked, this, &RAIDConfigDialog::on_addPushButton_clicked);
  connect(removePushButton_, &QPushButton::clicked, this, &RAIDConfigDialog::on_removePushButton_clicked);
  connect(moveUpPushButton_, &QPushButton::clicked, this, &RAIDConfigDialog::on_moveUpPushButton_clicked);
  connect(moveDownPushButton_, &QPushButton::clicked, this, &RAIDConfigDialog::on_moveDownPushButton_clicked);
  connect(autodetectPushButton_, &QPushButton::clicked, this, &RAIDConfigDialog::on_autodetectPushButton_clicked);
  connect(cancelDetection, &QPushButton::clicked, this, &RAIDConfigDialog::on_autoRaidCancelPushButton_clicked);
  // These signals come from the controller's shared callbacks, not from this window, so a finish
  // can belong to a detection started elsewhere; detecting_ tells them apart.
  if (controller_ && controller_->callbacks()) {
    connect(controller_->callbacks(), &QEngineCallbacks::engineAutodetectRaidProgress, this,
            &RAIDConfigDialog::engineAutodetectRaidProgress);
    connect(controller_->callbacks(), &QEngineCallbacks::engineAutodetectRaidDidFinish, this,
            &RAIDConfigDialog::engineAutodetectRaidDidFinish);
  }
}

void RAIDConfigDialog::reloadAvailable_() {
  // A reload for a device that changes nothing shown here leaves the rows alone.
  const QStringList listing = listingOf(controller_ ? controller_->mediaList() : nullptr);
  // Leaving early keeps selection, scroll position and nodes untouched when the reload changed
  // nothing the rows show.
  if (listing == availableListing_) return;
  availableListing_ = listing;
  QItemSelectionModel* selection = mediaTreeView_->selectionModel();
  // The selection, the current row and the top row are saved as keys before reload(), because
  // their indexes don't survive it.
  QSet<QString> chosen;
  for (const QModelIndex& index : selection->selectedRows(0)) chosen.insert(rowKey(index));
  const QString current = rowKey(selection->currentIndex());
  // The point just inside the top left corner gives the first visible row. In an empty view the
  // index is invalid, topKey stays empty and no scrolling follows.
  const QModelIndex top = mediaTreeView_->indexAt(QPoint(1, 1));
  const QString topKey = top.isValid() ? rowKey(top.sibling(top.row(), 0)) : QString();
  availableModel_->reload();
  mediaTreeView_->expandAll();
  // The same rows chosen, found by what they are, not where they were.
  QItemSelection again;
  QModelIndex currentAgain, topAgain;
  // Tests one new row against the three things saved. A row whose key is gone matches nothing and
  // so drops out of the selection.
  const auto visit = [&](const QModelIndex& index) {
    const QString key = rowKey(index);
    if (chosen.contains(key)) again.select(index, index);
    if (!current.isEmpty() && key == current) currentAgain = index;
    if (!topKey.isEmpty() && key == topKey) topAgain = index;
  };
  // Two levels are enough: drives at the top and their partitions below them.
  for (int r = 0; r < availableModel_->rowCount(); ++r) {
    const QModelIndex index = availableModel_->index(r, 0);
    visit(index);
    for (int c = 0; c < availableModel_->rowCount(index); ++c) visit(availableModel_->index(c, 0, index));
  }
  // The current row is set first with NoUpdate, so the selection isn't touched; the next call then
  // replaces the selection as a whole, and clears it when no chosen row is left.
  if (currentAgain.isValid()) selection->setCurrentIndex(currentAgain, QItemSelectionModel::NoUpdate);
  selection->select(again, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // The row that was at the top of the view stays there, so the rows under the pointer do not
  // move when drives come or go above them.
  if (topAgain.isValid()) mediaTreeView_->scrollTo(topAgain, QAbstractItemView::PositionAtTop);
  // Called directly, since the disks behind the rows may have changed without a selectionChanged
  // signal.
  updateAddButton_();
}

QPushButton* RAIDConfigDialog::okButton() const { return buttonBox_->button(QDialogButtonBox::Ok); }

// Keeps the order and length of members_: a null member gives a null disk in its place, so
// position i means the same member in both lists.
std::vector<std::shared_ptr<TL::Disk>> RAIDConfigDialog::memberDisks() const {
  std::vector<std::shared_ptr<TL::Disk>> disks;
  for (const auto& member : members_) disks.push_back(member ? member->disk() : nullptr);
  return disks;
}

// Rows below stripeSizes_.size() are real sizes. With the ten initial ones these are rows 0 to 9,
// row 10 is the separator and row 11 is "Custom...", so 10 and 11 fall through to stripeIndex_.
uint32_t RAIDConfigDialog::chosenStripeSize() const {
  const int index = stripeSizeComboBox_->currentIndex();
  if (index >= 0 && index < static_cast<int>(stripeSizes_.size())) return stripeSizes_[index];
  // "Custom..." or the separator: the last real choice.
  return stripeSizes_[std::clamp<size_t>(static_cast<size_t>(std::max(stripeIndex_, 0)), 0, stripeSizes_.size() - 1)];
}

void RAIDConfigDialog::fillStripeSizes_() {
  // Refilling must not move stripeIndex_ through the change signals of clear() and add.
  const QSignalBlocker block(stripeSizeComboBox_);
  stripeSizeComboBox_->clear();
  // Row i must stay stripeSizes_[i], as the rest of the class converts between them by index.
  // Refilling loses the current row, so the caller has to set it again afterwards.
  for (const uint32_t size : stripeSizes_) stripeSizeComboBox_->addItem(stripeSizeText(size));
  stripeSizeComboBox_->insertSeparator(stripeSizeComboBox_->count());
  stripeSizeComboBox_->addItem(tr("Custom..."));
}

// The stripe size can be chosen for type 1 (row 0) alone. Disabling the box keeps its value, which
// OK still puts into the configuration.
void RAIDConfigDialog::on_typeComboBox_currentIndexChanged(int index) { stripeSizeComboBox_->setEnabled(index == 0); }

void RAIDConfigDialog::on_stripeSizeComboBox_currentIndexChanged(int index) {
  if (index != customIndex_()) {
    // Remembers the last real size, the one to return to when "Custom..." is left without a
    // result.
    if (index >= 0 && index < static_cast<int>(stripeSizes_.size())) stripeIndex_ = index;
    return;
  }
  // Lives outside the loop so that a rejected number is offered again for correction.
  int value = 0;
  for (;;) {
    QInputDialog input(this);
    input.setInputMode(QInputDialog::IntInput);
    input.setWindowTitle(QString());
    input.setLabelText(tr("Custom size in bytes:"));
    // The upper limit is the largest int32_t, so the cast to config.stripeSize in
    // on_buttonBox_accepted can't overflow.
    input.setIntRange(0, 2147483647);
    input.setIntStep(512);
    input.setIntValue(value);
    if (execModal(input) != QDialog::Accepted) {
      // Puts the box back on the last real size. This calls the slot again with that row, which
      // stores the same index and returns.
      stripeSizeComboBox_->setCurrentIndex(stripeIndex_);
      return;
    }
    value = input.intValue();
    // 1000 leaves 488 and is asked for again, while 1024 passes. 0 passes too and is dealt with
    // after the loop.
    if (value % 512 == 0) break;
    showMessage_(tr("Size must be a multiple of 512."));
  }
  selectStripeSize_(static_cast<uint32_t>(value));
  // A size of 0 adds nothing: back to the last real choice, so that OK always has one.
  if (stripeSizeComboBox_->currentIndex() == customIndex_()) stripeSizeComboBox_->setCurrentIndex(stripeIndex_);
}

// Makes a size the current choice, adding it to the list if needed. From the initial list, 12288
// lands between 8192 and 16384 at index 5, and 4096 is found again at index 3. Both the custom
// entry and a detection result come through here; 0 changes nothing.
void RAIDConfigDialog::selectStripeSize_(uint32_t size) {
  if (size == 0) return;
  stripeSizes_.push_back(size);
  std::sort(stripeSizes_.begin(), stripeSizes_.end());
  // unique drops neighbouring duplicates, so it depends on the sort just above.
  stripeSizes_.erase(std::unique(stripeSizes_.begin(), stripeSizes_.end()), stripeSizes_.end());
  fillStripeSizes_();
  const auto at = std::find(stripeSizes_.begin(), stripeSizes_.end(), size);
  stripeSizeComboBox_->setCurrentIndex(static_cast<int>(at - stripeSizes_.begin()));
  // Set by hand because the slot may not run: after a refill the box already stands on row 0, so
  // choosing 512 there emits no change and would leave the old index behind.
  stripeIndex_ = static_cast<int>(at - stripeSizes_.begin());
}

// Callers change a copy of members_ and pass it in. A valid selectRow selects that row of the new
// tree; a row outside the list selects nothing.
void RAIDConfigDialog::setMembers_(std::vector<std::shared_ptr<MediaItem>> members, int selectRow) {
  // Stored before the tree and the selection change, because raidMediaTreeSelectionChanged reads
  // members_.size() to decide on the move buttons.
  members_ = std::move(members);
  auto* root = new MediaTreeNode();
  for (const auto& member : members_) root->appendChild(new MediaTreeNode(member));
  membersModel_->setRoot(root);
  if (selectRow >= 0 && selectRow < static_cast<int>(members_.size()))
    raidMediaTreeView_->selectionModel()->select(membersModel_->index(selectRow, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // Runs last so that the buttons follow both the new member count and the new selection.
  updateMemberButtons_();
}

std::vector<int> RAIDConfigDialog::selectedMemberRows_() const {
  std::vector<int> rows;
  for (const QModelIndex& index : raidMediaTreeView_->selectionModel()->selectedRows(0)) rows.push_back(index.row());
  // The selection gives its rows in no promised order, and on_removePushButton_clicked runs a
  // binary search on the result.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Add takes the whole selection or nothing: one row without a disk, or one whose media id already
// belongs to a member, disables the button. With three rows chosen and one of them a member, the
// user has to deselect that one first.
void RAIDConfigDialog::updateAddButton_() {
  bool allowed = !detecting_;
  const QModelIndexList selected = mediaTreeView_->selectionModel()->selectedRows(0);
  if (selected.isEmpty()) allowed = false;
  for (const QModelIndex& index : selected) {
    const std::shared_ptr<MediaItem> item = itemOf(index);
    const std::shared_ptr<TL::Disk> disk = item ? item->disk() : nullptr;
    if (!disk) {
      allowed = false;
      continue;
    }
    for (const auto& member : members_)
      if (member && member->disk() && member->disk()->mediaId() == disk->mediaId()) allowed = false;
  }
  addPushButton_->setEnabled(allowed);
}

void RAIDConfigDialog::updateMoveButtons_() {
  const std::vector<int> rows = selectedMemberRows_();
  // Moving needs exactly one selected row. Of three members, row 0 can go down, row 2 can go up
  // and row 1 can do both.
  const bool one = rows.size() == 1 && !detecting_;
  moveUpPushButton_->setEnabled(one && rows[0] >= 1);
  moveDownPushButton_->setEnabled(one && rows[0] < static_cast<int>(members_.size()) - 1);
}

void RAIDConfigDialog::updateMemberButtons_() {
  updateAddButton_();
  removePushButton_->setEnabled(!selectedMemberRows_().empty() && !detecting_);
  updateMoveButtons_();
  // Both a set and a detection need at least two members.
  const bool enough = members_.size() >= 2;
  // Doesn't look at detecting_: during a detection the stack shows the progress page, and this
  // button is on the other one.
  autodetectPushButton_->setEnabled(enough);
  okButton()->setEnabled(enough && !detecting_);
}

// Call it after each change of detecting_, which it and the methods it calls read. During a
// detection both trees and the button box are locked, so the members the engine was given can't
// change before its result comes.
void RAIDConfigDialog::updateControls_() {
  updateMemberButtons_();
  mediaTreeView_->setEnabled(!detecting_);
  raidMediaTreeView_->setEnabled(!detecting_);
  // Enabling the box again doesn't turn on an OK button that updateMemberButtons_ disabled itself;
  // Qt keeps a child's own disabled state.
  buttonBox_->setEnabled(!detecting_);
}

void RAIDConfigDialog::mediaTreeSelectionChanged() { updateAddButton_(); }

void RAIDConfigDialog::raidMediaTreeSelectionChanged() {
  removePushButton_->setEnabled(!selectedMemberRows_().empty() && !detecting_);
  updateMoveButtons_();
}

void RAIDConfigDialog::on_addPushButton_clicked() {
  // New members go after the existing ones. Once setMembers_ has stored them, the rows still
  // selected above count as members, so Add goes off and a second click can't add them twice.
  std::vector<std::shared_ptr<MediaItem>> members = members_;
  for (const QModelIndex& index : mediaTreeView_->selectionModel()->selectedRows(0))
    if (std::shared_ptr<MediaItem> item = itemOf(index)) members.push_back(item);
  setMembers_(std::move(members));
}

void RAIDConfigDialog::on_removePushButton_clicked() {
  const std::vector<int> rows = selectedMemberRows_();
  std::vector<std::shared_ptr<MediaItem>> members;
  // Keeps the members whose row isn't selected, in their order: from A, B, C, D with rows 1 and 3
  // selected, A and C remain.
  for (int row = 0; row < static_cast<int>(members_.size()); ++row)
    if (!std::binary_search(rows.begin(), rows.end(), row)) members.push_back(members_[row]);
  setMembers_(std::move(members));
}

// Swaps the one selected member with its neighbour, delta -1 for up and +1 for down. A move past
// either end does nothing.
void RAIDConfigDialog::moveMember_(int delta) {
  const std::vector<int> rows = selectedMemberRows_();
  if (rows.size() != 1) return;
  const int from = rows[0];
  const int to = from + delta;
  if (to < 0 || to >= static_cast<int>(members_.size())) return;
  std::vector<std::shared_ptr<MediaItem>> members = members_;
  std::swap(members[from], members[to]);
  // Selects the member at its new row, so that repeated clicks carry the same one further.
  setMembers_(std::move(members), to);
}

void RAIDConfigDialog::on_moveUpPushButton_clicked() { moveMember_(-1); }
void RAIDConfigDialog::on_moveDownPushButton_clicked() { moveMember_(+1); }

void RAIDConfigDialog::on_buttonBox_accepted() {
  // The same conditions that enable OK in updateMemberButtons_, checked again before anything is
  // sent to the engine.
  if (members_.size() < 2 || detecting_) return;
  TL::RaidSetConfig config;
  config.members = memberDisks();
  config.type = typeComboBox_->currentIndex() == 0 ? 1 : 2;
  config.stripeSize = static_cast<int32_t>(chosenStripeSize());
  // Counts every attempt of the program run, also refused ones: names are never reused.
  static int counter = 0;
  config.name = norvale::u8string(tr("RAID Set %1").arg(++counter).toUtf8().constData());
  std::shared_ptr<TL::Engine> engine = controller_ ? controller_->engine() : nullptr;
  // -1 stands for a missing engine and takes the same path as a refusal: a message with the
  // number, and the window stays open with its settings.
  const int status = engine ? engine->AddRaidSet(config) : -1;
  if (status != 0) {
    qDebug() << "addRaidSet failed:" << status;
    showMessage_(tr("The RAID set could not be created (%1).").arg(status));
    return;
  }
  accept();
}

void RAIDConfigDialog::on_autodetectPushButton_clicked() {
  std::shared_ptr<TL::Engine> engine = controller_ ? controller_->engine() : nullptr;
  // The call only starts the detection; progress and result come later through the two engine
  // callbacks connected in the constructor.
  const int status = engine ? engine->beginAutodetectRaidConfiguration(memberDisks()) : -1;
  if (status != 0) {
    qDebug() << "beginAutodetectRaidConfiguration failed:" << status;
    showMessage_(tr("The detection could not be started (%1).").arg(status));
    return;
  }
  // Set once the start has succeeded, so a failed start leaves the window usable. updateControls_
  // reads it, so it has to come first.
  detecting_ = true;
  progressBar_->setValue(0);
  progressLabel_->setText(QStringLiteral("%1/%2").arg(0).arg(0));
  updateControls_();
  stackedWidget_->setCurrentIndex(1);
}

void RAIDConfigDialog::engineAutodetectRaidProgress(int current, int total) {
  // Guards against dividing by zero while the total is unknown. 3 of 8 gives 37.5 and is shown as
  // 37.
  progressBar_->setValue(total > 0 ? static_cast<int>(static_cast<double>(current) / total * 100) : 0);
  progressLabel_->setText(QStringLiteral("%1/%2").arg(current).arg(total));
}

// Passes the request to the engine and leaves detecting_ and the progress page as they are;
// engineAutodetectRaidDidFinish puts the window back.
void RAIDConfigDialog::on_autoRaidCancelPushButton_clicked() {
  if (std::shared_ptr<TL::Engine> engine = controller_ ? controller_->engine() : nullptr) engine->Cancel();
}

void RAIDConfigDialog::engineAutodetectRaidDidFinish(int status, const std::vector<TL::RaidAutodetectResult>& results) {
  if (!detecting_) return;  // a detection another window started
  // The window is unlocked before the status is looked at, so every ending below, including the
  // early returns, leaves it usable.
  detecting_ = false;
  updateControls_();
  stackedWidget_->setCurrentIndex(0);
  // This status ends without a message; the other nonzero ones are shown with their number.
  if (status == -5) return;
  if (status != 0) {
    showMessage_(tr("An internal error has occurred (%1).").arg(status));
    return;
  }
  if (results.empty()) {
    showMessage_(tr("No known configurations were detected."));
    return;
  }
  // Works on the members the detection ran with, since the trees were locked until now.
  AutodetectRaidResultsDialog chooser(results, members_, this);
  if (execModal(chooser) != QDialog::Accepted) return;
  const TL::RaidAutodetectResult chosen = chooser.selectedResult();
  // Changes the row through the combo box, so that its slot also enables or disables the stripe
  // size to match the type.
  typeComboBox_->setCurrentIndex(chosen.type == 1 ? 0 : 1);
  // Adds the detected size to the list when it isn't there yet; a size of 0 leaves the present
  // choice alone.
  selectStripeSize_(chosen.stripeSize);
  std::vector<std::shared_ptr<MediaItem>> ordered = members_;
  // Puts a copy into the order the detection found; setMembers_ then stores it and rebuilds the
  // tree, with no row selected by it.
  sortMembersByResult(ordered, chosen);
  setMembers_(std::move(ordered));
}

// Waits until the user closes the box, which the custom size loop needs before it asks again.
void RAIDConfigDialog::showMessage_(const QString& text) {
  QMessageBox box(QMessageBox::Information, QString(), text, QMessageBox::Ok, this);
  execModal(box);
}
