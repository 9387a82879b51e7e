#pragma once
// The clone page (source, destination or a new image file, strategy) over the media model of
// clone destinations, and the recovery-drive page with the model that decides which drives
// could take a recovery drive. The clone page starts each visit with nothing chosen and keeps
// what was chosen (a new image file with its path) through the media list's reloads while it
// is still listed; a source whose file went away is no choice.
#include <QItemSelection>
#include <QMetaObject>
#include <vector>

#include "qt/dialogs/clone_media_tree_model.h"
#include "qt/guided/base_page.h"
#include "qt/models/media_tree_model.h"

class DeselectableTreeView;
class QComboBox;

class ClonePage : public BasePage {
  Q_OBJECT
public:
  ClonePage(AssistedController* controller, QWidget* parent);
  void pageWillAppear() override;
  void pageWillDisappear() override;
  bool canGoNext() override;
  MediaTreeNode* sourceNode() const;
  MediaTreeNode* destinationNode() const;
  int strategy() const;
  QString imageFilePath() const { return destModel_->imageFilePath(); }
  DeselectableTreeView* sourceView() const { return srcView_; }
  DeselectableTreeView* destinationView() const { return destView_; }
  CloneMediaTreeModel* destinationModel() const { return destModel_; }
  MediaTreeModel* sourceModel() const { return srcModel_; }

public slots:
  // Reads the media list again, the choices that are still listed kept.
  void refresh();
  void sourceSelectionChanged();
  void destinationSelectionChanged();

private:
  void updateQualification_();
  void updateNext_();

  DeselectableTreeView* srcView_;
  DeselectableTreeView* destView_;
  MediaTreeModel* srcModel_;
  CloneMediaTreeModel* destModel_;
  QComboBox* strategyBox_;
  std::vector<QMetaObject::Connection> connections_;
};

// Whether a drive could take a recovery drive: a writable external top-level drive of at
// least 63 GB (the text asks for 64) that is not an image, a RAID set or the system disk.
class EmberlineMediaTreeModel : public MediaTreeModel {
  Q_OBJECT
public:
  using MediaTreeModel::MediaTreeModel;
  bool isNodeEnabled(TreeNode* node) const override;
};

int64_t minimumEmberlineSizeGB();
bool isLargeEnoughForEmberline(uint64_t bytes);

// The recovery-drive page: the target rules above, and a plain statement that this system
// cannot write a recovery drive. Nothing is ever written from here.
class EmberlinePage : public BasePage {
  Q_OBJECT
public:
  EmberlinePage(AssistedController* controller, QWidget* parent);
  void pageWillAppear() override;
  bool canGoNext() override;
  MediaTreeNode* selectedMediaNode() const;
  DeselectableTreeView* treeView() const { return view_; }
  static QString notAvailableText();

public slots:
  void mediaListReloaded();
  void mediaTreeSelectionChanged(const QItemSelection&, const QItemSelection&);

private:
  DeselectableTreeView* view_;
  EmberlineMediaTreeModel* model_;
};
