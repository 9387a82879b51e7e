/*
 * Lets the user choose where a clone goes, either a row of the media tree or a disk image file,
 * and asks the needed questions before accepting. setSource() prepares the dialog for each run.
 * After that, picking a row drops the chosen file and choosing a file clears the row, and
 * updateStartButton_() follows both. Start runs on_buttonBox_accepted(), which checks the target
 * again and closes the dialog only when every question is answered in favour. The static helpers
 * hold no dialog state, so they can be used without an instance.
 */
#include "qt/dialogs/clone_target.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "backend/engine/clone.h"
#include "backend/media/volumes.h"
#include "qt/dialogs/clone_media_tree_model.h"
#include "qt/dialogs/drive_tool_dialogs.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/child_programs.h"

namespace {

// One value is shared by the whole program and made on first use. While it tests false,
// chooseImageFile() uses Qt's own file dialog.
CloneTarget::FileDialog& fileDialog() {
  static CloneTarget::FileDialog dialog;
  return dialog;
}

// A critical Yes/No question with an empty title; true on Yes.
bool askYes(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Yes | QMessageBox::No, parent);
  return execModal(box) == QMessageBox::Yes;
}

}  // namespace

void CloneTarget::setFileDialog(FileDialog dialog) { fileDialog() = std::move(dialog); }

CloneTarget::CloneTarget(AppController* controller, QWidget* parent) : QDialog(parent), controller_(controller) {
  setObjectName(QStringLiteral("CloneTarget"));
  setWindowTitle(tr("Clone"));
  setWindowModality(Qt::WindowModal);
  setModal(true);
  setSizeGripEnabled(true);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  resize(615, 341);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  // The source the clone reads, named as the person knows it: a file by its path too, as
  // several images may share one name.
  sourceLabel_ = new QLabel(this);
  sourceLabel_->setObjectName(QStringLiteral("sourceLabel"));
  // Disk and file names are shown as they are; with automatic format detection, a name that looks
  // like markup would be rendered as rich text.
  sourceLabel_->setTextFormat(Qt::PlainText);
  sourceLabel_->setWordWrap(true);
  layout->addWidget(sourceLabel_);
  auto* label = new QLabel(tr("Select a destination drive for the clone:"), this);
  label->setObjectName(QStringLiteral("label"));
  layout->addWidget(label);
  auto* treeRow = new QHBoxLayout;
  treeRow->setContentsMargins(20, 0, 0, 0);
  view_ = new DeselectableTreeView(this);
  view_->setObjectName(QStringLiteral("mediaTreeView"));
  view_->setRootIsDecorated(false);
  view_->setUniformRowHeights(true);
  view_->setItemsExpandable(false);
  view_->header()->setStretchLastSection(false);
  treeRow->addWidget(view_);
  layout->addLayout(treeRow);
  auto* label3 = new QLabel(tr("Or select a destination disk image file:"), this);
  label3->setObjectName(QStringLiteral("label_3"));
  layout->addWidget(label3);
  auto* fileRow = new QHBoxLayout;
  fileRow->setContentsMargins(20, 0, 0, 0);
  pathLabel_ = new QLabel(tr("<None>"), this);
  pathLabel_->setObjectName(QStringLiteral("diskImagePathLabel"));
  pathLabel_->setTextFormat(Qt::PlainText);
  fileRow->addWidget(pathLabel_, 1);
  chooseButton_ = new QPushButton(tr("Choose…"), this);
  chooseButton_->setObjectName(QStringLiteral("choosePushButton"));
  // Without this, a push button in a dialog can become the default one, and Enter would open the
  // file dialog.
  chooseButton_->setAutoDefault(false);
  fileRow->addWidget(chooseButton_);
  layout->addLayout(fileRow);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new QLabel(tr("Strategy:"), this));
  strategyBox_ = new QComboBox(this);
  strategyBox_->setObjectName(QStringLiteral("strategryComboBox"));
  strategyBox_->addItems({tr("Straight"), tr("Reverse"), tr("Bisect"), tr("Segment")});
  strategyBox_->setCurrentIndex(3);
  bottom->addWidget(strategyBox_);
  buttonBox_ = new QDialogButtonBox(QDialogButtonBox::Cancel, Qt::Horizontal, this);
  buttonBox_->setObjectName(QStringLiteral("buttonBox"));
  bottom->addWidget(buttonBox_);
  layout->addLayout(bottom);

  // The accept role makes this button raise accepted(), which is connected to
  // on_buttonBox_accepted() and not to accept(), so a click can still be turned down.
  startButton_ = buttonBox_->addButton(tr("Start Clone"), QDialogButtonBox::AcceptRole);
  startButton_->setEnabled(false);
  connect(buttonBox_, &QDialogButtonBox::accepted, this, &CloneTarget::on_buttonBox_accepted);
  connect(buttonBox_, &QDialogButtonBox::rejected, this, &CloneTarget::on_buttonBox_rejected);
  connect(chooseButton_, &QPushButton::clicked, this, &CloneTarget::on_choosePushButton_clicked);

  // The model gets no row for a new image file, because the file is chosen with the button and
  // shown in the path label.
  model_ = new CloneMediaTreeModel(controller_ ? controller_->mediaList() : nullptr, 0, false, 0);
  model_->setParent(this);
  model_->setColumns({{MediaTreeModel::kName, tr("Name")},
                      {MediaTreeModel::kSize, tr("Size")},
                      {MediaTreeModel::kInterface, tr("Interface")},
                      {MediaTreeModel::kContent, tr("Content")}});
  // The model must be set before the selection model is used below, as setting a model gives the
  // view a new selection model.
  view_->setModel(model_);
  setupMediaTreeHeader(view_);
  connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &CloneTarget::mediaTreeSelectionChanged);
  // Keeps the translated placeholder, so the label can be put back whenever the file choice is
  // dropped.
  noneText_ = pathLabel_->text();
}

void CloneTarget::setSource(const std::shared_ptr<TL::Disk>& source) {
  // The dialog is kept between runs: the file chosen for the source before (named after it,
  // and perhaps listed as a source itself since) is no destination of this one.
  imagePath_ = QString();
  pathLabel_->setText(noneText_);
  // Clearing a selection runs mediaTreeSelectionChanged() while source_ still holds the previous
  // source. That only refreshes the Start button, which is set again at the end.
  view_->clearSelection();
  model_->reload();
  // Passing true lets the engine accept smaller destinations. An entry that is allowed but has a
  // message leads to the partial clone question on Start.
  model_->setQualification(destinationQualification(controller_, source.get(), true));
  view_->expandAll();
  source_ = source;
  sourceName_ = source ? QString::fromStdString(source->name()) : QString();
  // A missing source or a size of zero becomes -1, which means unknown and makes volumeQuestions()
  // skip the free space check.
  sourceSize_ = source && source->size() > 0 ? static_cast<int64_t>(source->size()) : -1;
  const QString path = source ? QString::fromStdString(source->filePath().bytes()) : QString();
  // The path is added only when it says more than the name; a source whose name is already its
  // path is shown once.
  sourceLabel_->setText(path.isEmpty() || path == sourceName_
                            ? tr("Source: %1").arg(sourceName_)
                            : tr("Source: %1 (%2)").arg(sourceName_, QDir::toNativeSeparators(path)));
  setWindowTitle(sourceName_.isEmpty() ? tr("Clone") : tr("Clone %1").arg(sourceName_));
  updateStartButton_();
}

MediaTreeNode* CloneTarget::targetNode() const {
  const QModelIndexList rows = view_->selectionModel()->selectedRows();
  return rows.size() == 1 ? static_cast<MediaTreeNode*>(TreeModel::nodeOf(rows.first())) : nullptr;
}

int CloneTarget::strategy() const {
  const int index = strategyBox_->currentIndex();
  // The result is always 0 to 3: the first three entries map to themselves, and both the last
  // entry and an empty selection (-1) give 3.
  return index >= 0 && index <= 2 ? index : 3;
}

void CloneTarget::updateStartButton_() {
  MediaTreeNode* node = targetNode();
  bool allowed = false;
  const QString message = node ? model_->qualification(node, &allowed) : QString();
  // A blocked row is not filtered out here; on_buttonBox_accepted() refuses it.
  const bool enabled = node != nullptr || !imagePath_.isEmpty();
  startButton_->setEnabled(enabled);
  // The dots announce that a question about a partial clone will follow, which is the case for a
  // row that is allowed but has a warning.
  startButton_->setText(enabled && node && allowed && !message.isEmpty() ? tr("Start Clone...") : tr("Start Clone"));
}

void CloneTarget::mediaTreeSelectionChanged(const QItemSelection&, const QItemSelection&) {
  // The file is dropped only when a row is really selected. This slot also runs when
  // on_choosePushButton_clicked() clears the selection, and without the test it would erase the
  // path just chosen.
  if (targetNode()) {
    // A drive is the target now: the file chosen before is no longer where the clone goes.
    imagePath_ = QString();
    pathLabel_->setText(noneText_);
  }
  updateStartButton_();
}

void CloneTarget::on_choosePushButton_clicked() {
  const QString path = chooseImageFile(this, sourceName_, sourceSize_);
  // A cancelled dialog returns a null string and leaves the earlier target, row or file, as it
  // was.
  if (path.isNull()) return;
  imagePath_ = path;
  pathLabel_->setText(path);
  view_->clearSelection();
  updateStartButton_();
}

void CloneTarget::on_buttonBox_accepted() {
  MediaTreeNode* node = targetNode();
  if (!node && imagePath_.isEmpty()) return;
  // The engine's word may have changed while the dialog was open (a drive mounted, a scan
  // started): ask again before the choice is taken.
  if (node) model_->setQualification(destinationQualification(controller_, source_.get(), true));
  bool allowed = false;
  // An empty message means there is no objection and goes straight on to the overwrite question. A
  // message without allowed stops here, and one with allowed asks about a partial clone first.
  const QString message = node ? model_->qualification(node, &allowed) : QString();
  if (node && !allowed && !message.isEmpty()) {  // a blocked row is never a target
    view_->clearSelection();
    return;
  }
  if (node && allowed && !message.isEmpty()) {
    QMessageBox box(QMessageBox::Warning, QString(), tr("%1 Perform a partial clone?").arg(message),
                    QMessageBox::Cancel, this);
    QPushButton* partial = box.addButton(tr("Partial Clone"), QMessageBox::AcceptRole);
    execModal(box);
    // Comparing with the one button that agrees makes Cancel, Escape and closing the box all keep
    // the dialog open with its choice unchanged.
    if (box.clickedButton() != partial) return;
  }
  // Exactly one of these two questions applies, as a selected row takes precedence over a file
  // path.
  if (node && !confirmOverwrite(this, node)) return;
  if (!node && !confirmReplaceFile(this, imagePath_)) return;
  accept();
}

bool CloneTarget::confirmReplaceFile(QWidget* parent, const QString& path) {
  const QFileInfo file(path);
  // exists() follows links and is false for a link whose target is missing, so links are tested
  // separately and asked about too. An empty path or a free name needs no question.
  if (path.isEmpty() || (!file.exists() && !file.isSymLink())) return true;
  QMessageBox box(QMessageBox::Warning, QString(),
                  tr("The file \"%1\" already exists. The clone will replace everything in it.\n\nAre you sure you "
                     "want to continue?")
                      .arg(QDir::toNativeSeparators(path)),
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::No);
  box.setWindowModality(Qt::WindowModal);
  return execModal(box) == QMessageBox::Yes;
}

bool CloneTarget::confirmOverwrite(QWidget* parent, const MediaTreeNode* destination) {
  if (!destination) return false;
  // The clone takes the whole drive under the destination offline: every volume mounted from
  // it or from one of its partitions goes.
  const QString device = destination->rawPath();
  // An item path of more than one step lies below a top-level drive, so the question treats it as
  // a partition.
  const bool partition = destination->item() && destination->item()->path().size() > 1;
  const QString text = overwriteQuestion({{destination->name(), device, overwriteMountPoints(device), partition}});
  QMessageBox box(QMessageBox::Warning, QString(), text, QMessageBox::Yes | QMessageBox::No, parent);
  // No is the default, so pressing Enter by reflex does not agree to the overwrite.
  box.setDefaultButton(QMessageBox::No);
  box.setWindowModality(Qt::WindowModal);
  return execModal(box) == QMessageBox::Yes;
}

void CloneTarget::on_buttonBox_rejected() { reject(); }

// Returns the questions to ask about a folder as a clone destination, in the order to ask them; an
// empty list means there is nothing to confirm.
QStringList CloneTarget::volumeQuestions(const QString& folder, int64_t sourceSize) {
  // The volume as the checks of the temporary storage and of recovery destinations judge it:
  // the mount table's volume, or the folder's own file system where the table lists none (the
  // root of a chroot, a tmpfs).
  const NV::Volume volume = NV::storageVolumeForPath(folder.toStdString());
  // Without a usable folder or volume the other checks have nothing to judge, so this question is
  // returned alone.
  if (!QFileInfo(folder).isDir() || volume.path().empty())
    return {tr("Selected volume is invalid.\n\nAre you sure you want to continue?")};
  QStringList questions;
  if (volume.isReadOnly()) questions << tr("Selected volume is read-only.\n\nAre you sure you want to continue?");
  // The sign is tested before the cast, because -1 would turn into the largest unsigned value and
  // every volume would look too small. A source of 8,000,000,000 bytes with 5,000,000,000 free is
  // asked about; exactly equal space is not.
  if (sourceSize >= 0 && volume.freeSpace() < static_cast<uint64_t>(sourceSize))
    questions << tr("There is not enough space available on the selected volume.\n\nAre you sure you want to "
                    "continue?");
  return questions;
}

// Repeats the file dialog until a path is accepted or the user cancels, and returns a null string
// on cancel. The view is optional: when given, its selection is cleared on cancel, and its model
// shows the accepted path if it is a CloneMediaTreeModel.
QString CloneTarget::chooseImageFile(QWidget* parent, const QString& sourceName, int64_t sourceSize,
                                     QAbstractItemView* view) {
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  // For a source named Data the proposal is "Data Clone.img" in the desktop folder; without a
  // desktop folder it is the bare file name.
  QString proposed = desktop.isEmpty() ? QString() : desktop + QLatin1Char('/');
  proposed += sourceName.isEmpty() ? tr("Clone.img") : tr("%1 Clone.img").arg(sourceName);
  const QString caption = tr("Select a file destination for the clone.");
  const QString filter = tr("Disk Image (*.img)");
  for (;;) {
    // A file that exists is asked about when the clone is about to start (confirmReplaceFile),
    // not here as well.
    const QString path = fileDialog() ? fileDialog()(parent, caption, proposed, filter)
                                      : QFileDialog::getSaveFileName(parent, caption, proposed, filter, nullptr,
                                                                     QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty()) {
      if (view) view->clearSelection();
      return QString();
    }
    // If a question is answered with No, the dialog opens again at the path just entered, not at
    // the first proposal.
    proposed = path;
    bool accepted = true;
    // The folder is judged and not the file, which need not exist yet. The first No ends the
    // questions, so later ones are not asked about a destination already turned down.
    for (const QString& question : volumeQuestions(QFileInfo(path).absolutePath(), sourceSize))
      if (!(accepted = askYes(parent, question))) break;
    if (!accepted) continue;
    if (view)
      if (auto* model = qobject_cast<CloneMediaTreeModel*>(view->model())) model->setImageFilePath(path);
    return path;
  }
}
