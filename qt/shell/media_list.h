#pragma once
// MediaList: the front end's mirror of the engine's media tree (drives, their partitions, files, disk
// images, RAID sets): rebuilt from the engine's disk entries at every media reload and read
// by the windows, tree models and dialogs. Items are shared: holders keep the items of an
// older reload valid after the list has moved on.
//
// Where a name would carry a drive letter, it carries the volume's mount point, or the volume's
// label when it is not mounted.
#include <QObject>
#include <QPixmap>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"

class QEngineCallbacks;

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

public slots:
  void mediaListDidReload();

signals:
  void reloaded();

private:
  std::shared_ptr<TL::Engine> engine_;
  QEngineCallbacks* callbacks_;
  std::vector<std::shared_ptr<MediaItem>> items_;
};
