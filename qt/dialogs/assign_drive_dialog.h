#pragma once
// Picks the drive a saved scan reads from: any row of the media tree (a whole drive, one of
// its partitions, a disk image or a RAID set). OK is enabled while a row is selected.
#include <QDialog>

class AppController;
class DeselectableTreeView;
class MediaTreeModel;
class MediaTreeNode;
class QPushButton;

class AssignDriveDialog : public QDialog {
  Q_OBJECT
public:
  AssignDriveDialog(AppController* controller, QWidget* parent);

  // The node of the selected row when exactly one is selected; otherwise null.
  MediaTreeNode* selectedNode() const;
  DeselectableTreeView* mediaTreeView() const { return mediaTreeView_; }
  QPushButton* okButton() const { return okButton_; }

public slots:
  void mediaTreeSelectionChanged();

private:
  MediaTreeModel* model_;
  DeselectableTreeView* mediaTreeView_;
  QPushButton* okButton_;
};
