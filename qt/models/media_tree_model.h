#pragma once
// The drives, partitions, disk images and RAID sets of the media list, two levels deep, in up
// to seven configurable columns. The model reads media through two small interfaces, so it
// does not depend on the list that owns them: a MediaSource gives the top-level entries and
// each MediaEntry its disk record, its child entries and cached pixmaps. Paths follow the
// platform: where a volume would be shown by its drive letter, it is shown by its mount
// point. GUI thread only.
#include <QPixmap>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/models/tree_model.h"

class QTreeView;

class MediaEntry {
public:
  virtual ~MediaEntry() = default;
  // The entry's own disk record (never null for an entry of a list).
  virtual std::shared_ptr<TL::Disk> disk() const = 0;
  virtual std::vector<std::shared_ptr<MediaEntry>> childEntries() const = 0;
  // 32 and 16 pixel icons, cached by the entry.
  virtual QPixmap largePixmap() = 0;
  virtual QPixmap smallPixmap() = 0;
};

class MediaSource {
public:
  virtual ~MediaSource() = default;
  // The top-level entries in the list's order.
  virtual std::vector<std::shared_ptr<MediaEntry>> mediaEntries() const = 0;
};

// letters empty: the name; name empty: "Local Drive (%1)"; else "%1 (%2)".
QString mediaFormatName(const QString& name, const QString& letters);

class MediaTreeNode : public TreeNode {
public:
  MediaTreeNode() = default;
  explicit MediaTreeNode(std::shared_ptr<MediaEntry> item) : item_(std::move(item)) {}

  TreeNode* clone() const override { return new MediaTreeNode(item_); }
  virtual QString rawPath() const;
  virtual QString name() const;
  virtual int64_t size() const;
  virtual QString sizeText() const;
  virtual uint32_t blockSize() const;
  virtual QString busText() const;
  virtual QString contentType() const;
  // A file, a disk image or a RAID set.
  virtual bool hasFilePath() const;
  virtual QString filePath() const;
  // What stands for a drive letter here: the mount point of the embedded volume.
  virtual QString driveLetters() const;
  virtual QString volumeName() const;
  virtual QString displayName() const;
  // For a medium whose only child has a mount point: that child's volume name and mount
  // point; otherwise the display name.
  virtual QString singleVolumeName() const;
  virtual QString serialNumber() const;

  std::shared_ptr<MediaEntry> item() const { return item_; }
  std::shared_ptr<TL::Disk> disk() const { return item_ ? item_->disk() : nullptr; }
  QPixmap largePixmap() const { return item_ ? item_->largePixmap() : QPixmap(); }
  QPixmap smallPixmap() const { return item_ ? item_->smallPixmap() : QPixmap(); }

private:
  std::shared_ptr<MediaEntry> item_;
};

struct MediaColumn {
  int kind = 0;  // 0 name, 1 size, 2 block size, 3 interface, 4 content, 5 path, 6 serial
  QString header;
};

class MediaTreeModel : public TreeModel {
  Q_OBJECT
public:
  enum ColumnKind {
    kName = 0,
    kSize = 1,
    kBlockSize = 2,
    kInterface = 3,
    kContent = 4,
    kPath = 5,
    kSerial = 6,
  };
  enum Flags { kCompact = 1 };

  MediaTreeModel(MediaSource* source, int iconSizeKind, int flags);

  void setColumns(std::vector<MediaColumn> columns) { columns_ = std::move(columns); }
  int columnOfKind(int kind) const;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  virtual bool isNodeEnabled(TreeNode*) const { return true; }
  virtual QString toolTipText(TreeNode*) const { return {}; }
  virtual QPixmap nodePixmap(TreeNode* node);
  // The first node, top-level nodes before their children, that the predicate accepts.
  MediaTreeNode* findNode(const std::function<bool(const MediaTreeNode*)>& accept) const;
  // The column-0 index of a top-level node or a child of one; invalid otherwise.
  QModelIndex indexForNode(MediaTreeNode* node) const;

public slots:
  // Rebuilds the tree from the source (a model reset); media sorted by name in the
  // locale's order, partitions in the list's order.
  virtual void reload();

private:
  int kindOf(int column) const;

  MediaSource* source_;
  int flags_;
  std::vector<MediaColumn> columns_;
};

// Stretches the name column and gives the size, interface and content columns fixed widths.
void setupMediaTreeHeader(QTreeView* view);
