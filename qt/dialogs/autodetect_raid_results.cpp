/*
 * Shows the layouts that RAID autodetection returned beside the member drives, and puts those
 * drives in the order of the layout picked. Rows are added in the order of results_, so a row
 * number is also an index into it. Each change of the selection looks up the result, sorts a copy
 * of the members by it and gives the members model a new tree. After Use, the caller reads the
 * choice with selectedResult().
 */
#include "qt/dialogs/autodetect_raid_results.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "qt/dialogs/raid_config_dialog.h"
#include "qt/models/display_text.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/small_widgets.h"

QString raidTypeName(int type) {
  switch (type) {
    case 1: return QObject::tr("RAID 0");
    case 2: return QObject::tr("JBOD");
    default: return QString();
  }
}

QString stripeSizeText(uint32_t bytes) { return sizeText1024(static_cast<int64_t>(bytes)); }

// Each member's key is its position in the result's list, or -1 when it is not there. With result
// ids 7, 4, 9 and members 4, 5, 9, 7 the keys are 1, -1, 2, 0, so the order becomes 5, 7, 4, 9.
void sortMembersByResult(std::vector<std::shared_ptr<MediaItem>>& members, const TL::RaidAutodetectResult& result) {
  auto key = [&result](const std::shared_ptr<MediaItem>& member) {
    const std::shared_ptr<TL::Disk> disk = member ? member->disk() : nullptr;
    if (!disk) return -1;
    // Empty slots in the result are skipped but still count as positions, so the members after
    // them keep their relative order. A media id listed twice takes its first position.
    for (size_t i = 0; i < result.members.size(); ++i)
      if (result.members[i] && result.members[i]->mediaId() == disk->mediaId()) return static_cast<int>(i);
    return -1;
  };
  // Members without a position share the key -1, and only a stable sort keeps those in the order
  // they came in.
  std::stable_sort(members.begin(), members.end(),
                   [&key](const auto& a, const auto& b) { return key(a) < key(b); });
}

AutodetectRaidResultsDialog::AutodetectRaidResultsDialog(const std::vector<TL::RaidAutodetectResult>& results,
                                                         const std::vector<std::shared_ptr<MediaItem>>& members,
                                                         QWidget* parent)
    : QDialog(parent), results_(results), members_(members) {
  setWindowTitle(tr("Auto-Detect Results"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  resize(1130, 342);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout_3"));
  auto* panes = new QHBoxLayout;
  panes->setObjectName(QStringLiteral("horizontalLayout"));
  auto* left = new QVBoxLayout;
  left->setObjectName(QStringLiteral("verticalLayout"));
  auto* label = new QLabel(tr("The following configurations were detected:"), this);
  label->setObjectName(QStringLiteral("label"));
  treeWidget_ = new QTreeWidget(this);
  treeWidget_->setObjectName(QStringLiteral("treeWidget"));
  treeWidget_->setColumnCount(3);
  treeWidget_->setIndentation(0);
  treeWidget_->setRootIsDecorated(false);
  treeWidget_->setUniformRowHeights(true);
  treeWidget_->setItemsExpandable(false);
  treeWidget_->setHeaderLabels({tr("Type"), tr("Stripe Size"), tr("Files Found")});
  left->addWidget(label);
  left->addWidget(treeWidget_);
  // Layouts the evidence cannot tell apart are said to tie: which of them is right is a guess.
  tieLabel_ = new QLabel(tr("The layouts marked \"tie\" read alike: nothing on the members tells them apart, so "
                            "which of them is right is a guess. Check the files recovered through the one you use."),
                         this);
  tieLabel_->setObjectName(QStringLiteral("tieLabel"));
  tieLabel_->setWordWrap(true);
  // Only the first result is looked at, so the note shows when the top-ranked layout itself
  // carries the mark. The emptiness test has to come first, as front() on an empty vector is
  // undefined.
  tieLabel_->setVisible(!results_.empty() && results_.front().tie);
  left->addWidget(tieLabel_);

  raidMediaTreeView_ = new DeselectableTreeView(this);
  raidMediaTreeView_->setObjectName(QStringLiteral("raidMediaTreeView"));
  raidMediaTreeView_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  raidMediaTreeView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  raidMediaTreeView_->setRootIsDecorated(false);
  raidMediaTreeView_->setUniformRowHeights(true);
  raidMediaTreeView_->setItemsExpandable(false);
  raidMediaTreeView_->header()->setStretchLastSection(false);
  panes->addLayout(left, 1);
  panes->addWidget(raidMediaTreeView_, 2);
  layout->addLayout(panes);

  auto* buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
  buttonBox->setObjectName(QStringLiteral("buttonBox"));
  layout->addWidget(buttonBox);
  useButton_ = buttonBox->button(QDialogButtonBox::Ok);
  useButton_->setText(tr("Use"));
  useButton_->setEnabled(false);
  connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // Built without a media list, because its rows come from setRoot in the selection slot; the pane
  // names no drives until a layout is picked.
  membersModel_ = new MediaTreeModel(nullptr, 0, 0);
  membersModel_->setParent(this);
  setupRaidMediaColumns(membersModel_, raidMediaTreeView_);
  membersModel_->reload();

  // The engine ranks the layouts best first; the rows keep its order.
  for (const TL::RaidAutodetectResult& result : results_) {
    auto* item = new QTreeWidgetItem(treeWidget_);
    item->setText(0, result.tie ? tr("%1 (tie)").arg(raidTypeName(result.type)) : raidTypeName(result.type));
    // Only type 1 shows a stripe size; the cell stays blank for the other types.
    item->setText(1, result.type == 1 ? stripeSizeText(result.stripeSize) : QString());
    item->setText(2, QString::number(result.filesFound));
  }
  connect(treeWidget_, &QTreeWidget::itemSelectionChanged, this,
          &AutodetectRaidResultsDialog::on_treeWidget_itemSelectionChanged);
}

TL::RaidAutodetectResult AutodetectRaidResultsDialog::selectedResult() const {
  // The current row is used, not the selected one, and row 0 stands in when there is none. The
  // bounds test below then matters for an empty result list, where row 0 does not exist and a
  // default result is returned.
  const int row = treeWidget_->currentIndex().isValid() ? treeWidget_->currentIndex().row() : 0;
  if (row < 0 || row >= static_cast<int>(results_.size())) return {};
  return results_[row];
}

void AutodetectRaidResultsDialog::on_treeWidget_itemSelectionChanged() {
  // The sort works on a copy, so members_ keeps the caller's order. Sorting in place would let the
  // layouts picked earlier decide how members missing from the current result are arranged.
  std::vector<std::shared_ptr<MediaItem>> ordered = members_;
  sortMembersByResult(ordered, selectedResult());
  // A new flat tree is built for each selection, with one node per member directly under the root,
  // and is handed over whole to the model.
  auto* root = new MediaTreeNode();
  for (const auto& member : ordered) root->appendChild(new MediaTreeNode(member));
  membersModel_->setRoot(root);
  useButton_->setEnabled(true);
}
