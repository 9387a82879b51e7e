#pragma once
// The virtual RAID window: the user picks member drives, puts them in order and chooses
// RAID 0 (striped, with a stripe size) or JBOD (concatenated), or lets the engine detect
// the layout by trial; on OK the engine builds the set, which is then listed as a drive of
// its own. A failure to build the set or to start the detection is shown and the window
// stays open; OK always sends a stripe size that exists (a custom size that adds nothing
// leaves the previous choice).
#include <QDialog>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/shell/media_list.h"

class AppController;
class DeselectableTreeView;
class MediaTreeModel;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTreeView;

// Gives model the columns Name, Size, Serial Number and Path, sets it on view and sizes the
// columns.
void setupRaidMediaColumns(MediaTreeModel* model, QTreeView* view);

class RAIDConfigDialog : public QDialog {
  Q_OBJECT
public:
  RAIDConfigDialog(AppController* controller, QWidget* parent);

  // The member drives in member-list order.
  std::vector<std::shared_ptr<TL::Disk>> memberDisks() const;
  const std::vector<uint32_t>& stripeSizes() const { return stripeSizes_; }
  // The stripe size OK would send.
  uint32_t chosenStripeSize() const;
  bool isDetecting() const { return detecting_; }

  DeselectableTreeView* mediaTreeView() const { return mediaTreeView_; }
  DeselectableTreeView* raidMediaTreeView() const { return raidMediaTreeView_; }
  QComboBox* typeComboBox() const { return typeComboBox_; }
  QComboBox* stripeSizeComboBox() const { return stripeSizeComboBox_; }
  QPushButton* addPushButton() const { return addPushButton_; }
  QPushButton* removePushButton() const { return removePushButton_; }
  QPushButton* moveUpPushButton() const { return moveUpPushButton_; }
  QPushButton* moveDownPushButton() const { return moveDownPushButton_; }
  QPushButton* autodetectPushButton() const { return autodetectPushButton_; }
  QPushButton* okButton() const;
  QStackedWidget* stackedWidget() const { return stackedWidget_; }

public slots:
  void on_typeComboBox_currentIndexChanged(int index);
  void mediaTreeSelectionChanged();
  void raidMediaTreeSelectionChanged();
  void on_addPushButton_clicked();
  void on_removePushButton_clicked();
  void on_moveDownPushButton_clicked();
  void on_moveUpPushButton_clicked();
  void on_buttonBox_accepted();
  void on_autodetectPushButton_clicked();
  void on_stripeSizeComboBox_currentIndexChanged(int index);
  void engineAutodetectRaidProgress(int current, int total);
  void engineAutodetectRaidDidFinish(int status, const std::vector<TL::RaidAutodetectResult>& results);
  void on_autoRaidCancelPushButton_clicked();

private:
  // Rebuilds Available Drives from the media list, keeping its selection and, where the row
  // at the top of the view is still listed, the rows where they stood.
  void reloadAvailable_();
  void updateAddButton_();
  void updateControls_();
  void updateMoveButtons_();
  void updateMemberButtons_();
  void moveMember_(int delta);
  void fillStripeSizes_();
  void selectStripeSize_(uint32_t size);
  void setMembers_(std::vector<std::shared_ptr<MediaItem>> members, int selectRow = -1);
  std::vector<int> selectedMemberRows_() const;
  int customIndex_() const { return static_cast<int>(stripeSizes_.size()) + 1; }
  void showMessage_(const QString& text);

  AppController* controller_;
  std::vector<uint32_t> stripeSizes_;
  std::vector<std::shared_ptr<MediaItem>> members_;
  MediaTreeModel* availableModel_;
  QStringList availableListing_;  // what Available Drives shows, to reload only on a change
  MediaTreeModel* membersModel_;
  int stripeIndex_ = 0;
  bool detecting_ = false;

  DeselectableTreeView* mediaTreeView_;
  DeselectableTreeView* raidMediaTreeView_;
  QPushButton* addPushButton_;
  QPushButton* removePushButton_;
  QPushButton* moveUpPushButton_;
  QPushButton* moveDownPushButton_;
  QComboBox* typeComboBox_;
  QComboBox* stripeSizeComboBox_;
  QPushButton* autodetectPushButton_;
  QStackedWidget* stackedWidget_;
  QLabel* progressLabel_;
  QProgressBar* progressBar_;
  QDialogButtonBox* buttonBox_;
};
