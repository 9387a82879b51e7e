/*
 * Lets a person choose what a clone reads and where it writes, and shows which drives would
 * qualify as a recovery drive. The clone page keeps two trees over one media list: the source
 * chosen in the first decides which rows of the second may be used. A destination is a drive or a
 * new image file, whose path lives in the destination model. Selection changes, reloads and
 * vanished sources lead to a fresh decision on Next. Reloads replace the tree nodes, so the clone
 * page copies its choices out before and looks them up after.
 */
#include "qt/guided/clone_pages.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <optional>

#include "qt/dialogs/clone_target.h"
#include "qt/dialogs/destination_folder.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/media_list.h"

namespace {

// Null when there is no controller or no application behind it, so callers test the result before
// they connect to it.
MediaList* mediaListOf(AssistedController* controller) {
  AppController* app = controller ? controller->appController() : nullptr;
  return app ? app->mediaList() : nullptr;
}

// The parent owns the view. Rows cannot be folded or unfolded by hand, so the code that reloads a
// model has to call expandAll itself.
DeselectableTreeView* mediaView(QWidget* parent, const char* name) {
  auto* view = new DeselectableTreeView(parent);
  view->setObjectName(QString::fromLatin1(name));
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);
  view->setItemsExpandable(false);
  view->header()->setHighlightSections(true);
  view->header()->setStretchLastSection(false);
  return view;
}

// The order matters: the header has sections 0 and 1 to set modes on only once the model with its
// two columns is in the view. Setting the model also gives the view a new selection model, so
// connections to selectionChanged are made after this call.
void nameAndSizeColumns(MediaTreeModel* model, DeselectableTreeView* view) {
  model->setColumns({{MediaTreeModel::kName, QObject::tr("Name")}, {MediaTreeModel::kSize, QObject::tr("Size")}});
  view->setModel(model);
  view->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  view->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
}

// The one row chosen; none when it is a source that went away, which can be neither cloned
// nor written.
MediaTreeNode* singleSelected(DeselectableTreeView* view) {
  // No row and several rows both give null: the callers can work with exactly one medium.
  const QModelIndexList rows = view->selectionModel()->selectedRows();
  auto* node = rows.size() == 1 ? static_cast<MediaTreeNode*>(TreeModel::nodeOf(rows.first())) : nullptr;
  return node && !node->isSourceGone() ? node : nullptr;
}

}  // namespace

// ---- Clone page ----

ClonePage::ClonePage(AssistedController* controller, QWidget* parent) : BasePage(controller, parent) {
  setObjectName(QStringLiteral("ClonePage"));
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(
      tr("Cloning makes an exact copy of a drive onto a healthy drive or into a disk image file, so that the copy can "
         "be scanned safely. It suits working drives and drives with minor hardware problems such as slow access. "
         "Excessive cloning and scanning of a failing drive can shorten its life."),
      this);
  label->setObjectName(QStringLiteral("label"));
  label->setWordWrap(true);
  layout->addWidget(label);
  auto* boxes = new QHBoxLayout;
  auto* srcBox = new QGroupBox(tr("Source Drive"), this);
  srcBox->setObjectName(QStringLiteral("groupBox"));
  auto* srcLayout = new QVBoxLayout(srcBox);
  srcView_ = mediaView(srcBox, "srcMediaTreeView");
  srcLayout->addWidget(srcView_);
  auto* destBox = new QGroupBox(tr("Destination Drive"), this);
  destBox->setObjectName(QStringLiteral("groupBox_2"));
  auto* destLayout = new QVBoxLayout(destBox);
  destView_ = mediaView(destBox, "destMediaTreeView");
  destLayout->addWidget(destView_);
  boxes->addWidget(srcBox);
  boxes->addWidget(destBox);
  layout->addLayout(boxes);
  auto* strategyRow = new QHBoxLayout;
  strategyRow->addWidget(new QLabel(tr("Strategy:"), this));
  strategyBox_ = new QComboBox(this);
  strategyBox_->setObjectName(QStringLiteral("strategryComboBox"));
  strategyBox_->addItems({tr("Straight"), tr("Reverse"), tr("Bisect"), tr("Segment")});
  // Entry 3, Segment, is preselected; strategy() falls back to the same number.
  strategyBox_->setCurrentIndex(3);
  strategyRow->addWidget(strategyBox_);
  strategyRow->addStretch();
  layout->addLayout(strategyRow);

  // The models are made without a parent and adopted right after, so that they go away with the
  // page.
  srcModel_ = new MediaTreeModel(mediaListOf(controller), 0, 0);
  srcModel_->setParent(this);
  nameAndSizeColumns(srcModel_, srcView_);
  destModel_ = new CloneMediaTreeModel(mediaListOf(controller), 0, true, 0);
  destModel_->setParent(this);
  nameAndSizeColumns(destModel_, destView_);
}

MediaTreeNode* ClonePage::sourceNode() const { return singleSelected(srcView_); }
MediaTreeNode* ClonePage::destinationNode() const { return singleSelected(destView_); }

// The entries 0 to 2 are passed on as they are. Everything else becomes 3, so an empty selection
// (index -1) means the same as the last entry.
int ClonePage::strategy() const {
  const int index = strategyBox_->currentIndex();
  return index >= 0 && index <= 2 ? index : 3;
}

void ClonePage::pageWillAppear() {
  controller()->setTitle(tr("Clone"));
  controller()->setStatus(tr("Select a source and destination drive to clone, then click Start Clone to begin."));
  controller()->setNextText(tr("Start Clone"));
  // Each visit starts with nothing chosen: a file chosen for an earlier clone may hold it now.
  srcView_->clearSelection();
  destView_->clearSelection();
  destModel_->setImageFilePath(QString());
  // These connections last for one visit. They are kept in connections_ because a second visit
  // would otherwise add a second set, and one reload would then run refresh twice.
  if (MediaList* list = mediaListOf(controller())) {
    connections_.push_back(connect(list, &MediaList::reloaded, this, &ClonePage::refresh));
    // No reload is needed here: sourceNode() and destinationNode() stop returning a row once its
    // source is gone, so asking again is enough to switch Next off.
    connections_.push_back(connect(list, &MediaList::sourcesGone, this, [this] { updateNext_(); }));
  }
  // Connected only after the selections were cleared above, so that the clearing does not run the
  // two slots.
  connections_.push_back(connect(srcView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                                 &ClonePage::sourceSelectionChanged));
  connections_.push_back(connect(destView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                                 &ClonePage::destinationSelectionChanged));
  // Comes last: it fills both trees and, with nothing chosen, leaves Next off.
  refresh();
}

// A hidden page must not follow the list any more: refresh would set Next for whatever page shows
// by then.
void ClonePage::pageWillDisappear() {
  for (const auto& connection : connections_) disconnect(connection);
  connections_.clear();
}

namespace {

// What names a chosen medium across reloads, which make every row anew: the medium's path,
// name and size, as the media page keeps its choice.
struct ChosenMedium {
  // Copies, not pointers into a node, since the node is gone after the reload.
  QString rawPath, name;
  int64_t size = 0;
};

// A row without a disk is not remembered this way; the new image file row is carried over by
// refresh through its path instead.
std::optional<ChosenMedium> chosenOf(const MediaTreeNode* node) {
  if (!node || !node->disk()) return std::nullopt;
  return ChosenMedium{node->rawPath(), node->displayName(), node->size()};
}

// The row of the chosen medium in the model, while it is listed and there; null otherwise.
MediaTreeNode* rowOf(const MediaTreeModel* model, const std::optional<ChosenMedium>& chosen) {
  if (!chosen) return nullptr;
  // All three values must agree. A different drive that turns up under the same path but with
  // another size is not taken for the one chosen.
  return model->findNode([&](const MediaTreeNode* node) {
    return node->disk() && !node->isSourceGone() && node->rawPath() == chosen->rawPath &&
           node->displayName() == chosen->name && node->size() == chosen->size;
  });
}

// A null node, or one the model cannot place, leaves the selection as it is.
void selectRow(DeselectableTreeView* view, const MediaTreeModel* model, MediaTreeNode* node) {
  const QModelIndex index = node ? model->indexForNode(node) : QModelIndex();
  if (index.isValid()) view->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

}  // namespace

// Works in three steps: copy the choices out of the old rows, reload both models, then select the
// matching new rows with the slots silenced. Next is decided at the end from what was found again.
void ClonePage::refresh() {
  // A reload follows any device plugged in or out: the source and destination chosen stay
  // chosen while they are still listed, and a new image file chosen keeps its path, without
  // the questions a choice by hand asks.
  MediaTreeNode* destination = destinationNode();
  const std::optional<ChosenMedium> source = chosenOf(sourceNode());
  // The new image file row counts only with a path: chosen without a file, it is not chosen again
  // after the reload.
  const bool toFile = destination && destination == destModel_->newImageFileNode() && !imageFilePath().isEmpty();
  const QString file = toFile ? imageFilePath() : QString();
  const std::optional<ChosenMedium> drive = toFile ? std::nullopt : chosenOf(destination);
  srcModel_->reload();
  destModel_->reload();
  srcView_->expandAll();
  destView_->expandAll();
  {
    // Without the blockers, selecting the source again would run sourceSelectionChanged, which
    // drops the file path, and selecting the image file row would open the file chooser on every
    // reload.
    const QSignalBlocker quietSource(srcView_->selectionModel());
    const QSignalBlocker quietDestination(destView_->selectionModel());
    selectRow(srcView_, srcModel_, rowOf(srcModel_, source));
    // Has to come between the two selections: isNodeEnabled below judges the destination rows by
    // the qualification of the source just restored.
    updateQualification_();
    // Only with its source: a file is named after it, and a drive is judged against it.
    if (sourceNode()) {
      if (toFile) {
        destModel_->setImageFilePath(file);
        selectRow(destView_, destModel_, destModel_->newImageFileNode());
      } else if (MediaTreeNode* row = rowOf(destModel_, drive); row && destModel_->isNodeEnabled(row)) {
        selectRow(destView_, destModel_, row);
      }
    }
  }
  // The views learn of selection changes through the signals blocked above, so they are told to
  // repaint by hand.
  srcView_->viewport()->update();
  destView_->viewport()->update();
  updateQualification_();
  updateNext_();
}

// Gives the destination model the rules for the present source. Without a source the disk passed
// is null. To be called before isNodeEnabled is relied on.
void ClonePage::updateQualification_() {
  MediaTreeNode* source = sourceNode();
  const std::shared_ptr<TL::Disk> disk = source ? source->disk() : nullptr;
  AppController* app = controller() ? controller()->appController() : nullptr;
  destModel_->setQualification(destinationQualification(app, disk.get(), true));
}

void ClonePage::updateNext_() { controller()->setNextEnabled(sourceNode() && destinationNode()); }

// Clearing the destination here runs destinationSelectionChanged, which works out Next again with
// no destination, so the value set by updateNext_ above does not stay on.
void ClonePage::sourceSelectionChanged() {
  updateQualification_();
  updateNext_();
  MediaTreeNode* dest = destinationNode();
  // A file chosen for another source (named after it) is no destination of this one; nor is
  // a drive the engine refuses for it.
  if (dest && (!destModel_->isNodeEnabled(dest) || dest == destModel_->newImageFileNode())) destView_->clearSelection();
  // Dropped on every change of source, whether or not a destination row was chosen.
  destModel_->setImageFilePath(QString());
}

// Choosing the new image file row leads straight to the file chooser. Any other outcome, including
// no row at all, empties the path, so a path is held only while that row is the destination.
void ClonePage::destinationSelectionChanged() {
  updateQualification_();
  updateNext_();
  MediaTreeNode* dest = destinationNode();
  if (!dest || dest != destModel_->newImageFileNode()) {
    // A drive row (or none) is the destination now: a file chosen before is no longer what
    // the person sees, so the clone must not go there.
    destModel_->setImageFilePath(QString());
    return;
  }
  // The source gives the chooser a name and a size to work with; without one it gets an empty name
  // and -1.
  MediaTreeNode* source = sourceNode();
  CloneTarget::chooseImageFile(this, source ? source->name() : QString(), source ? source->size() : -1, destView_);
}

// The checks run from cheap to disturbing: first the choices, then the engine's rules, then the
// system's protection of the source, and last the question to the person. The first failure keeps
// the window on this page.
bool ClonePage::canGoNext() {
  MediaTreeNode* source = sourceNode();
  if (!source || !destinationNode()) return false;
  // Asked again now: a destination the engine blocks since it was picked is dropped.
  updateQualification_();
  if (!destModel_->isNodeEnabled(destinationNode())) {
    destView_->clearSelection();
    return false;
  }
  bool offerRecoveryDrive = false;
  // It is the source that is tested here, not the destination. When a recovery drive is offered,
  // showEmberline changes the page itself, and false stops the ordinary step.
  if (SystemIntegrityProtection::blocksMedia(window(), source, &offerRecoveryDrive)) {
    if (offerRecoveryDrive) controller()->showEmberline();
    return false;
  }
  // A path means the clone goes to a file, so the question is about replacing that file and not
  // about erasing a drive.
  if (!imageFilePath().isEmpty()) return CloneTarget::confirmReplaceFile(window(), imageFilePath());
  if (!CloneTarget::confirmOverwrite(window(), destinationNode())) return false;
  // A reload may have run while the question was open and dropped a choice, so both are read
  // again.
  return sourceNode() && destinationNode();
}

// ---- Recovery-drive page ----

int64_t minimumEmberlineSizeGB() { return 64; }

// The limit is decimal and inclusive and lies below the 64 GB the page asks for: 63,000,000,000
// bytes pass, one byte less does not. A drive sold as 64 GB that holds slightly less is still
// accepted.
bool isLargeEnoughForEmberline(uint64_t bytes) { return bytes >= 63'000'000'000ULL; }

bool EmberlineMediaTreeModel::isNodeEnabled(TreeNode* node) const {
  auto* media = static_cast<MediaTreeNode*>(node);
  // A row qualifies with a parent (the root) but no grandparent, which leaves exactly the top
  // level: whole drives, not the volumes below them.
  if (!media || !media->parent() || media->parent()->parent()) return false;
  const std::shared_ptr<TL::Disk> disk = media->disk();
  if (!disk || !disk->deviceName().empty() || disk->hasFilePath()) return false;
  if (disk->bus() == 9 || disk->bus() == 13) return false;
  if (disk->raidSet() || disk->rawPath().empty()) return false;
  if (disk->isReadOnly()) return false;
  // The disk's end position serves as its size in bytes.
  if (!isLargeEnoughForEmberline(disk->stop())) return false;
  return !disk->isSystemDisk();
}

QString EmberlinePage::notAvailableText() {
  return tr("Creating a recovery drive is not possible on this system. Nothing has been written to the selected drive.");
}

EmberlinePage::EmberlinePage(AssistedController* controller, QWidget* parent) : BasePage(controller, parent) {
  setObjectName(QStringLiteral("EmberlinePage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = mediaView(this, "mediaTreeView");
  view_->setFrameShape(QFrame::NoFrame);
  layout->addWidget(view_);
  model_ = new EmberlineMediaTreeModel(mediaListOf(controller), 1, 0);
  model_->setParent(this);
  nameAndSizeColumns(model_, view_);
  // Unlike on the clone page, these connections stay for the page's life. The slots therefore test
  // isVisible before they touch Next.
  if (MediaList* list = mediaListOf(controller))
    connect(list, &MediaList::reloaded, this, &EmberlinePage::mediaListReloaded);
  connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &EmberlinePage::mediaTreeSelectionChanged);
}

MediaTreeNode* EmberlinePage::selectedMediaNode() const { return singleSelected(view_); }

void EmberlinePage::pageWillAppear() {
  controller()->setTitle(tr("Create Recovery Drive"));
  controller()->setStatus(tr("Select a drive to be used as a recovery drive. A valid drive must be %1GB or greater. "
                             "Please note that the drive selected will be erased. Do not choose the drive you want "
                             "to recover files from.")
                              .arg(minimumEmberlineSizeGB()));
  controller()->setNextText(tr("Start..."));
  controller()->setActionText(notAvailableText());
  // The page may not be visible yet at this point, in which case mediaListReloaded leaves Next
  // alone; the next line sets it regardless.
  mediaListReloaded();
  controller()->setNextEnabled(selectedMediaNode() != nullptr);
}

// The reload drops the selection without a signal, so Next is set here and not left to the
// selection slot.
void EmberlinePage::mediaListReloaded() {
  model_->reload();
  view_->expandAll();
  if (isVisible()) controller()->setNextEnabled(selectedMediaNode() != nullptr);
}

void EmberlinePage::mediaTreeSelectionChanged(const QItemSelection&, const QItemSelection&) {
  if (isVisible()) controller()->setNextEnabled(selectedMediaNode() != nullptr);
}

bool EmberlinePage::canGoNext() {
  // No worker here can write a bootable recovery drive: say so, and never report a drive
  // made that was not.
  QMessageBox box(QMessageBox::Information, tr("Create Recovery Drive"), notAvailableText(), QMessageBox::Ok, window());
  box.setWindowModality(Qt::WindowModal);
  execModal(box);
  // Next never leads on from this page, whatever drive is chosen.
  return false;
}
