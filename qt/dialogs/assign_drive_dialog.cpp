/*
 * Builds a picker around the media tree and keeps OK in step with its selection. The constructor
 * makes the widgets, then the model, then the connections; each reload of the controller's media
 * list rebuilds the rows and runs the selection check again. The caller reads the outcome through
 * selectedNode() once the dialog is accepted, because accepting only closes the dialog.
 */
#include "qt/dialogs/assign_drive_dialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "qt/dialogs/raid_config_dialog.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"

AssignDriveDialog::AssignDriveDialog(AppController* controller, QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Assign Drive"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  resize(662, 316);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  auto* label = new QLabel(tr("Select a drive to be used with this scan."), this);
  label->setObjectName(QStringLiteral("label"));
  mediaTreeView_ = new DeselectableTreeView(this);
  mediaTreeView_->setObjectName(QStringLiteral("mediaTreeView"));
  mediaTreeView_->setSelectionMode(QAbstractItemView::SingleSelection);
  mediaTreeView_->setRootIsDecorated(false);
  mediaTreeView_->setUniformRowHeights(true);
  mediaTreeView_->setItemsExpandable(false);
  mediaTreeView_->header()->setStretchLastSection(false);
  auto* buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
  buttonBox->setObjectName(QStringLiteral("buttonBox"));
  layout->addWidget(label);
  layout->addWidget(mediaTreeView_);
  layout->addWidget(buttonBox);
  connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
  okButton_ = buttonBox->button(QDialogButtonBox::Ok);

  model_ = new MediaTreeModel(controller ? controller->mediaList() : nullptr, 0, 0);
  model_->setParent(this);
  setupRaidMediaColumns(model_, mediaTreeView_);
  // A view has a selection model only after a model is set on it, so this connection has to follow
  // setupRaidMediaColumns, which is handed both.
  connect(mediaTreeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &AssignDriveDialog::mediaTreeSelectionChanged);
  model_->reload();
  mediaTreeView_->expandAll();
  okButton_->setEnabled(false);
  if (controller && controller->mediaList())
    connect(controller->mediaList(), &MediaList::reloaded, this, [this] {
      model_->reload();
      mediaTreeView_->expandAll();
      // A model reset drops the selection without emitting selectionChanged, so the slot is run by
      // hand; otherwise OK could stay enabled with no row selected.
      mediaTreeSelectionChanged();
    });
}

MediaTreeNode* AssignDriveDialog::selectedNode() const {
  // Asking for column 0 yields one index per fully selected row, so a row counts once however many
  // columns it has.
  const QModelIndexList rows = mediaTreeView_->selectionModel()->selectedRows(0);
  if (rows.size() != 1) return nullptr;
  return static_cast<MediaTreeNode*>(TreeModel::nodeOf(rows.front()));
}

void AssignDriveDialog::mediaTreeSelectionChanged() {
  okButton_->setEnabled(mediaTreeView_->selectionModel()->hasSelection());
}
