#pragma once
// The layouts the engine's RAID autodetection found readable, in the engine's order (the
// best-supported layout first, whatever the number of files found): the user picks one
// ("Use") and sees the member drives in the order that layout needs. The virtual RAID dialog
// then takes over the chosen type, stripe size and member order. Layouts that the evidence
// cannot tell from the first are marked "(tie)" and a line under the list says that their
// order is a guess.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/shell/media_list.h"

class DeselectableTreeView;
class MediaTreeModel;
class QLabel;
class QPushButton;
class QTreeWidget;

// "RAID 0", "JBOD", or an empty text for any other type code.
QString raidTypeName(int type);
// The stripe size in 1024-based units.
QString stripeSizeText(uint32_t bytes);
// The members in the order of the result's member list (by media id); members the result
// does not name go first, in their order.
void sortMembersByResult(std::vector<std::shared_ptr<MediaItem>>& members, const TL::RaidAutodetectResult& result);

class AutodetectRaidResultsDialog : public QDialog {
  Q_OBJECT
public:
  AutodetectRaidResultsDialog(const std::vector<TL::RaidAutodetectResult>& results,
                              const std::vector<std::shared_ptr<MediaItem>>& members, QWidget* parent);

  // The result of the current row (the first one when no row is current).
  TL::RaidAutodetectResult selectedResult() const;

  QTreeWidget* treeWidget() const { return treeWidget_; }
  DeselectableTreeView* raidMediaTreeView() const { return raidMediaTreeView_; }
  QPushButton* useButton() const { return useButton_; }
  QLabel* tieLabel() const { return tieLabel_; }

public slots:
  void on_treeWidget_itemSelectionChanged();

private:
  std::vector<TL::RaidAutodetectResult> results_;
  std::vector<std::shared_ptr<MediaItem>> members_;
  MediaTreeModel* membersModel_;
  QTreeWidget* treeWidget_;
  DeselectableTreeView* raidMediaTreeView_;
  QPushButton* useButton_;
  QLabel* tieLabel_;
};
