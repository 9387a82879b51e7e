/*
 * Adds clone rules to the media tree: a map from media id to verdict decides which rows are
 * enabled and what their tooltips say, and an optional extra row stands for an image file.
 * destinationQualification() builds that map from the engine's answer and the listed media, and
 * setQualification() puts it into the model. As verdicts are looked up by id and not by node, they
 * still apply after reload() has rebuilt the rows.
 */
#include "qt/dialogs/clone_media_tree_model.h"

#include <QFileInfo>

#include "qt/models/icon_provider.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/media_list.h"

CloneFileMediaNode::CloneFileMediaNode() { setPath(QString()); }

void CloneFileMediaNode::setPath(const QString& path) {
  path_ = path;
  // The test is for a null path, not an empty one: an empty but non-null string would give the row
  // a blank name.
  name_ = path.isNull() ? QObject::tr("[New Disk Image File]") : QFileInfo(path).fileName();
}

CloneMediaTreeModel::CloneMediaTreeModel(MediaList* list, int iconSizeKind, bool withNewImageFileRow, int flags)
    : MediaTreeModel(list, iconSizeKind, flags), withFileRow_(withNewImageFileRow) {}

void CloneMediaTreeModel::reload() {
  MediaTreeModel::reload();
  fileNode_ = nullptr;
  if (!withFileRow_ || !root()) return;
  const int row = root()->childCount();
  // The row is added after the base class has finished its reload, so attached views must be told
  // of it separately. With three top-level rows, the new one is row 3.
  beginInsertRows(QModelIndex(), row, row);
  fileNode_ = new CloneFileMediaNode;
  root()->appendChild(fileNode_);
  endInsertRows();
}

QString CloneMediaTreeModel::qualification(TreeNode* node, bool* allowed) const {
  auto* media = static_cast<MediaTreeNode*>(node);
  if (!media || !media->disk()) return {};
  // Cleared before the lookup, so a disk without an entry reports false together with an empty
  // message; callers must read the two together.
  if (allowed) *allowed = false;
  const auto found = qualification_.find(media->disk()->mediaId());
  if (found == qualification_.end()) return {};
  if (allowed) *allowed = found->second.allowed;
  return QString::fromStdString(found->second.message);
}

bool CloneMediaTreeModel::isNodeEnabled(TreeNode* node) const {
  bool allowed = false;
  // No message means enabled, which covers nodes without a disk or an entry. A message with
  // allowed set is a warning and leaves the row enabled; a message without it disables the row.
  return qualification(node, &allowed).isEmpty() || allowed;
}

QString CloneMediaTreeModel::toolTipText(TreeNode* node) const { return qualification(node); }

QPixmap CloneMediaTreeModel::nodePixmap(TreeNode* node) {
  if (node && node == fileNode_) return icons().filePixmap();
  return MediaTreeModel::nodePixmap(node);
}

void CloneMediaTreeModel::setQualification(const CloneQualificationMap& map) {
  qualification_ = map;
  // Every row may change its enabled state and tooltip.
  if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void CloneMediaTreeModel::setImageFilePath(const QString& path) {
  if (!fileNode_) return;
  fileNode_->setPath(path);
  const QModelIndex at = indexForNode(fileNode_);
  if (at.isValid()) emit dataChanged(at, at);
}

CloneQualificationMap destinationQualification(AppController* controller, const TL::Disk* source,
                                               bool allowSmaller) {
  CloneQualificationMap map;
  std::shared_ptr<TL::Engine> engine = controller ? controller->engine() : nullptr;
  if (engine) map = source ? engine->CloneQual(*source, allowSmaller) : engine->CloneQual();
  MediaList* list = controller ? controller->mediaList() : nullptr;
  if (!list) return map;
  // The source's top-level drive: cloning onto it or any of its parts destroys the source.
  std::shared_ptr<TL::Disk> sourceDrive;
  for (const auto& item : list->items()) {
    if (!source) break;
    // Whether the source is a whole drive or one of its partitions, the drive is what gets
    // remembered. A source that is not listed leaves sourceDrive null, which matches no row below.
    if (item->disk()->mediaId() == source->mediaId()) sourceDrive = item->disk();
    for (const auto& child : item->children())
      if (child->disk()->mediaId() == source->mediaId()) sourceDrive = item->disk();
  }
  const auto judge = [&](const std::shared_ptr<TL::Disk>& disk, const std::shared_ptr<TL::Disk>& drive) {
    // A refusal from the engine keeps its own message. An entry that allows the disk, with or
    // without a warning, can still be replaced by a refusal here.
    if (map.count(disk->mediaId()) && !map[disk->mediaId()].allowed) return;
    if (source && drive == sourceDrive)
      map[disk->mediaId()] = {"The clone source and destination cannot be the same.", false};
    else if (disk->isReadOnly())
      map[disk->mediaId()] = {"The destination is read only.", false};
  };
  for (const auto& item : list->items()) {
    judge(item->disk(), item->disk());
    for (const auto& child : item->children()) judge(child->disk(), item->disk());
  }
  return map;
}
