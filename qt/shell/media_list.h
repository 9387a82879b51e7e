#pragma once
// MediaList: the front end's mirror of the engine's media tree (drives, their partitions, files, disk
// images, RAID sets): rebuilt from the engine's disk entries at every media reload and read
// by the windows, tree models and dialogs. Items are shared: holders keep the items of an
// older reload valid after the list has moved on.
//
// Where a name would carry a drive letter, it carries the volume's mount point, or the volume's
// label when it is not mounted.
//
// A file or disk image added to scan may go away while it is listed (renamed, deleted, its
// volume unmounted or its server gone). The list watches the files of the sources it lists
// and looks at them again when asked (checkSources): a source whose file is gone is marked
// gone at once, with its partitions, and the engine is asked to list the media again, as
// Refresh Drives List does, so that its scans no longer count it as attached. Every later
// listing keeps the row of a source it had, gone, with the size and block size it last had
// (the engine lists a gone plain file with no size, and a gone disk image not at all); a
// source this list never had is shown as the engine lists it. The folder of a gone source is
// watched: a file put back under its name (renamed back, restored) has the engine list the
// media again, which connects it as a drive that comes back. GUI thread only.
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"

class QEngineCallbacks;
class QFileSystemWatcher;

class MediaItem {
public:
  // path: the disk entries from the top-level drive down to this item's own (never empty).
  explicit MediaItem(std::vector<std::shared_ptr<TL::Disk>> path);

  std::shared_ptr<TL::Disk> disk() const { return path_.back(); }
  const std::vector<std::shared_ptr<TL::Disk>>& path() const { return path_; }
  const std::vector<std::shared_ptr<MediaItem>>& children() const { return children_; }

  // The medium's name: a file or disk image added to scan goes by its file's name (not the
  // label of a volume inside it), so that two images of one volume stay apart and the name
  // is the one its scans keep; anything else by the engine's name.
  QString nameText() const;
  // The name with the mount point (or label): "Name (/mnt/x)", the name alone without either
  // (or when the label is the name), "Local Drive (/mnt/x)" without a name.
  QString displayName() const;
  // For a drive with exactly one child that is mounted or labelled: the child's volume name
  // with its mount point ("Data (/media/data)", or "Data" unmounted); otherwise displayName.
  QString driveDisplayName() const;
  QString busText() const;
  QString contentTypeText() const;
  QString filePathText() const;
  QString volumeNameText() const;
  // What this platform shows in place of drive letters: the embedded volume's mount point, or
  // its label when it is not mounted; empty without a volume.
  QString driveLetters() const;
  // The path the medium is known by: a partition's own device node where the system has one
  // (as the drive tools name it), else the engine's raw path.
  QString rawPathText() const;
  QString serialNumberText() const;
  // The size in 1000-based units.
  QString sizeText() const;
  // True when the file this medium reads (its own, or its drive's) went away: the medium is
  // not connected, and its size is the one it last had.
  bool isSourceGone() const { return sourceGone_; }
  // Marks the item and its partitions gone.
  void setSourceGone();

  static QString formatName(const QString& name, const QString& letters);

  // The 32 and 16 pixel icons (always that square: a smaller or larger icon is fitted and
  // centred in it), made on first request and cached once not null.
  QPixmap largePixmap();
  QPixmap smallPixmap();

private:
  QPixmap pixmap(int size);

  std::vector<std::shared_ptr<TL::Disk>> path_;
  std::vector<std::shared_ptr<MediaItem>> children_;
  QPixmap largePixmap_;
  QPixmap smallPixmap_;
  bool sourceGone_ = false;
};

class MediaList : public QObject {
  Q_OBJECT
public:
  // Connects the bridge's media-reload end to mediaListDidReload; the list starts empty.
  MediaList(std::shared_ptr<TL::Engine> engine, QEngineCallbacks* callbacks, QObject* parent = nullptr);

  const std::vector<std::shared_ptr<MediaItem>>& items() const { return items_; }
  // The first top-level item the predicate accepts, trying each top-level item's direct
  // children before the next top-level item; grandchildren are never visited.
  std::shared_ptr<MediaItem> findItem(const std::function<bool(const std::shared_ptr<MediaItem>&)>& predicate) const;
  // The listed item of the medium a scan read (by its media id); null when it is not listed.
  std::shared_ptr<MediaItem> itemOfScan(const TL::Scan& scan) const;
  // The name the windows give the source of a scan: the listed item's display name, as the
  // media lists show it, else the name the scan kept.
  QString scanSourceName(const TL::Scan& scan) const;
  // True when the scan's medium is listed and its file went away (MediaItem::isSourceGone).
  bool isScanSourceGone(const TL::Scan& scan) const;
  // The item's display name, told apart from every other listed item of the same name: a
  // file by the end of its path with as many folders as that takes ("…/run1/disk.img").
  QString distinctName(const MediaItem& item) const;
  // The end of path with as many of its folders as tell it from each of others ("run1/disk.img");
  // path whole when none does.
  static QString pathTailApart(const QString& path, const QStringList& others);

public slots:
  void mediaListDidReload();
  // Looks whether the file of each listed file or disk image is still there; those that went
  // away are marked gone, sourcesGone is emitted and the engine lists the media again, as it
  // does when the file of a gone one is back.
  void checkSources();

signals:
  void reloaded();
  // Sources listed went away (their items are marked gone); the list itself is unchanged.
  void sourcesGone();

private:
  std::shared_ptr<TL::Engine> engine_;
  QEngineCallbacks* callbacks_;
  std::vector<std::shared_ptr<MediaItem>> items_;
  QFileSystemWatcher* watcher_;
};
