#pragma once
// The clone page (source, destination or a new image file, strategy) with the media model of
// clone destinations, and the recovery-drive page with the model that decides which drives
// could take a recovery drive.
#include <QItemSelection>
#include <QMetaObject>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/guided/base_page.h"
#include "qt/models/media_tree_model.h"

class DeselectableTreeView;
class QComboBox;

// The row that stands for a new disk-image file; its name follows the chosen path.
class CloneFileMediaNode : public MediaTreeNode {
public:
  CloneFileMediaNode();
  QString displayName() const override { return name_; }
  QString name() const override { return name_; }
  QString sizeText() const override { return {}; }
  void setPath(const QString& path);
  const QString& path() const { return path_; }

private:
  QString name_;
  QString path_;
};

class CloneMediaTreeModel : public MediaTreeModel {
  Q_OBJECT
public:
  CloneMediaTreeModel(MediaList* list, int iconSizeKind, bool withNewImageFileRow, int flags);
  void reload() override;
  bool isNodeEnabled(TreeNode* node) const override;
  QString toolTipText(TreeNode* node) const override;
  QPixmap nodePixmap(TreeNode* node) override;
  void setQualification(const std::unordered_map<int, CloneQualification>& map);
  QString qualification(TreeNode* node, bool* allowed = nullptr) const;
  CloneFileMediaNode* newImageFileNode() const { return fileNode_; }
  QString imageFilePath() const { return fileNode_ ? fileNode_->path() : QString(); }
  void setImageFilePath(const QString& path);

private:
  std::unordered_map<int, CloneQualification> qualification_;
  CloneFileMediaNode* fileNode_ = nullptr;
  bool withFileRow_;
};

// The qualification of every listed medium as a clone destination of source (null: none
// chosen): the source's own drive and its partitions, and read-only media, are blocked; a
// smaller medium is a warning when allowSmaller, else blocked.
std::unordered_map<int, CloneQualification> cloneQualification(MediaList* list, const TL::Disk* source,
                                                               bool allowSmaller);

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
  // How the page asks for the image file (source name, source size) -> path or empty;
  // replaceable by tests.
  using Chooser = std::function<QString(const QString& sourceName, int64_t sourceSize)>;
  static void setChooser(Chooser chooser);

public slots:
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
