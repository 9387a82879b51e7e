#pragma once
// The media model of clone destinations, shared by the guided clone page and the clone
// target dialog: rows the engine refuses for the chosen source are disabled, the engine's
// reason or warning is the row's tooltip, and an optional last row stands for a new disk
// image file and shows the chosen file's name.
#include <QString>
#include <string>
#include <unordered_map>

#include "backend/engine/engine.h"
#include "qt/models/media_tree_model.h"

// The row that stands for a new disk-image file; its name follows the chosen path.
class CloneFileMediaNode : public MediaTreeNode {
public:
  CloneFileMediaNode();
  QString displayName() const override { return name_; }
  QString name() const override { return name_; }
  QString sizeText() const override { return {}; }
  // A null path: "[New Disk Image File]"; otherwise the path's file name.
  void setPath(const QString& path);
  const QString& path() const { return path_; }

private:
  QString name_;
  QString path_;
};

class AppController;

class CloneMediaTreeModel : public MediaTreeModel {
  Q_OBJECT
public:
  CloneMediaTreeModel(MediaList* list, int iconSizeKind, bool withNewImageFileRow, int flags);
  // Rebuilds the tree; the new-image-file row (when on) comes back last, without a path.
  void reload() override;
  bool isNodeEnabled(TreeNode* node) const override;
  QString toolTipText(TreeNode* node) const override;
  QPixmap nodePixmap(TreeNode* node) override;
  // Media ids to their qualification; kept across reloads.
  void setQualification(const CloneQualificationMap& map);
  // The node's message (empty without an entry or a disk); allowed is set from the entry,
  // false without one, and left alone for a node without a disk.
  QString qualification(TreeNode* node, bool* allowed = nullptr) const;
  CloneFileMediaNode* newImageFileNode() const { return fileNode_; }
  QString imageFilePath() const { return fileNode_ ? fileNode_->path() : QString(); }
  void setImageFilePath(const QString& path);

private:
  CloneQualificationMap qualification_;
  CloneFileMediaNode* fileNode_ = nullptr;
  bool withFileRow_;
};

// The engine's qualification of clone destinations for source (null: none chosen), keyed by
// media id. Listed media the engine has no word on are still blocked when they are the
// source's own drive or one of its partitions, or read-only: the front end never offers them,
// whatever the engine says.
CloneQualificationMap destinationQualification(AppController* controller, const TL::Disk* source,
                                               bool allowSmaller);
