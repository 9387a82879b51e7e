#pragma once
// The drives, partitions, disk images and RAID sets of the media list, two levels deep, in up
// to seven configurable columns. Rows hold the list's MediaItem entries and show their texts
// (mount points or labels where drive letters would be). A source whose file went away shows
// disabled, "(disconnected)" after its name, with the size it last had. GUI thread only.
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "qt/models/tree_model.h"
#include "qt/shell/media_list.h"

class QTreeView;

class MediaTreeNode : public TreeNode {
public:
  MediaTreeNode() = default;
  explicit MediaTreeNode(std::shared_ptr<MediaItem> item) : item_(std::move(item)) {}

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
  // What stands for a drive letter here: the mount point of the embedded volume, or its
  // label when it is not mounted.
  virtual QString driveLetters() const;
  virtual QString volumeName() const;
  virtual QString displayName() const;
  // For a medium whose only child is mounted or labelled: that child's volume name with its
  // mount point; otherwise the display name.
  virtual QString singleVolumeName() const;
  virtual QString serialNumber() const;
  // The file this medium reads went away (MediaItem::isSourceGone).
  bool isSourceGone() const { return item_ && item_->isSourceGone(); }

  std::shared_ptr<MediaItem> item() const { return item_; }
  std::shared_ptr<TL::Disk> disk() const { return item_ ? item_->disk() : nullptr; }
  QPixmap largePixmap() const { return item_ ? item_->largePixmap() : QPixmap(); }
  QPixmap smallPixmap() const { return item_ ? item_->smallPixmap() : QPixmap(); }

private:
  std::shared_ptr<MediaItem> item_;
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
  // kCompact: a drive with one volume goes by that volume. kTopLevelPaths: the Path column
  // names drives, images and files only; a partition is known by the row above it.
  enum Flags { kCompact = 1, kTopLevelPaths = 2 };

  // list may be null (the model is then empty); it is not owned.
  MediaTreeModel(MediaList* list, int iconSizeKind, int flags);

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
  // What a chosen row is known by across a reload, so that the choice stays while the same
  // source is listed again: its raw path, and for a drive also its name and size (another
  // drive may take the node of one that went). A disk image, and a source that went away, go
  // by the raw path alone: an image file changed in place is still the one chosen.
  struct Choice {
    bool chosen = false;
    bool byPathAlone = false;
    QString rawPath, name;
    int64_t size = 0;
  };
  static Choice choiceOf(const MediaTreeNode* node);
  // The node the choice names after a reload; null when it is not listed.
  MediaTreeNode* findChoice(const Choice& choice) const;

  // Keeps the media in the order of the reload before (each known by its raw path and name),
  // those new since after them, sorted by name among themselves: rows of a window open for a
  // while do not move under the pointer when a drive comes above them.
  void setKeepOrder(bool keep) { keepOrder_ = keep; }

public slots:
  // Rebuilds the tree from the list (a model reset); media sorted by name in the locale's
  // order (unless kept in their order, setKeepOrder), partitions in the list's order. Called
  // after the list reloaded.
  virtual void reload();

private:
  int kindOf(int column) const;

  MediaList* list_;
  int flags_;
  bool keepOrder_ = false;
  QStringList order_;  // the media's keys as the last reload listed them, when kept
  std::vector<MediaColumn> columns_;
};

// Stretches the name column and gives the size, interface and content columns fixed widths,
// each at least its header text's width.
void setupMediaTreeHeader(QTreeView* view);
