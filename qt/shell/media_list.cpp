#include "qt/shell/media_list.h"

#include <QCoreApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <algorithm>
#include <map>
#include <set>

#include "backend/media/disks.h"
#include "common/log.h"
#include "common/log_file.h"
#include "common/number_formatter.h"
#include "qt/shell/app_style.h"
#include "qt/shell/engine_bridge.h"

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), int(text.size())); }

// The icon with its blank rows (no pixel with any opacity) cut off top and bottom, the rest
// centred vertically in a side x side square; unchanged when there is nothing to cut.
QPixmap trimmedSquare(const QPixmap& source, int side) {
  const QImage image = source.toImage();
  if (image.isNull()) return source;
  auto blank = [&image](int y) {
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) != 0) return false;
    return true;
  };
  int top = 0;
  int bottom = image.height() - 1;
  while (bottom - top > 0 && blank(top)) ++top;
  while (bottom >= top && blank(bottom)) --bottom;
  if (top == 0 && bottom == image.height() - 1) return source;
  QImage square(side, side, image.format());
  square.fill(Qt::transparent);
  if (bottom >= top) {
    const int height = bottom - top + 1;
    const int targetTop = (side - height) / 2;
    QPainter painter(&square);
    painter.drawImage(QRect(0, targetTop, side, height), image, QRect(0, top, image.width(), height));
  }
  return QPixmap::fromImage(square);
}

// The pixmap scaled to fit a side x side square (up or down, keeping its shape) and centred in
// it: every row of a list gets an icon of one size, whatever sizes the desktop's icons come in.
QPixmap fittedSquare(const QPixmap& source, int side) {
  if (source.isNull() || side <= 0) return source;
  const QSize logical = source.size() / source.devicePixelRatio();
  if (logical == QSize(side, side)) return source;
  const QPixmap scaled =
      source.scaled(QSize(side, side) * source.devicePixelRatio(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPixmap square(QSize(side, side) * source.devicePixelRatio());
  square.setDevicePixelRatio(source.devicePixelRatio());
  square.fill(Qt::transparent);
  QPainter painter(&square);
  const QSize drawn = scaled.size() / source.devicePixelRatio();
  painter.drawPixmap(QRect(QPoint((side - drawn.width()) / 2, (side - drawn.height()) / 2), drawn), scaled);
  return square;
}

// The file a top-level item reads when it is a file or disk image added to scan; empty for
// anything else (a drive, a partition, a RAID set).
std::string sourceFileOf(const MediaItem& item) {
  if (item.path().size() != 1) return std::string();
  const TL::Disk& disk = *item.disk();
  if (!disk.hasFilePath() || disk.raidSet()) return std::string();
  return disk.filePath().bytes();
}

// Gone as the engine judges it when it lists the file: nothing answers at its path.
bool fileGone(const std::string& path) { return NV::sourceIdentity(path).empty(); }

// The entry of a source whose file went away: no medium and no partitions, the names, bus and
// icons it had, and the size and block size it last had.
std::shared_ptr<TL::Disk> goneEntry(const TL::Disk& last) {
  auto entry = std::make_shared<TL::Disk>();
  entry->setName(last.name());
  entry->setRawPath(last.rawPath());
  entry->setFilePath(last.filePath());
  entry->setBus(last.bus());
  entry->setSize(last.size());
  entry->setBlockSize(last.blockSize());
  entry->setIcons({last.icon(), last.altIcon()});
  return entry;
}

}  // namespace

// ---- MediaItem ----

MediaItem::MediaItem(std::vector<std::shared_ptr<TL::Disk>> path) : path_(std::move(path)) {
  const TL::Disk& d = *disk();
  const std::string shortName = d.shortName();
  const std::string contentType = d.contentType();
  const std::string rawPath = d.rawPath();
  NV::log::log<3>("disk %s\n  contentType: %s\n  size: %lld\n  start: %lld\n  stop: %lld\n"
                  "  blockSize: %u\n  rawPath: %s",
                  shortName.c_str(), contentType.c_str(), static_cast<long long>(d.size()),
                  static_cast<long long>(d.start()), static_cast<long long>(d.stop()),
                  static_cast<unsigned>(d.blockSize()), rawPath.c_str());
  for (size_t i = 0; i < d.childCount(); ++i) {
    NV::log::log<3>("disk %s / child %u", shortName.c_str(), static_cast<unsigned>(i));
    std::shared_ptr<TL::Disk> child = d.child(i);
    if (!child) {
      NV::log::log<3>("!childDisk");
      continue;
    }
    std::vector<std::shared_ptr<TL::Disk>> childPath = path_;
    childPath.push_back(std::move(child));
    children_.push_back(std::make_shared<MediaItem>(std::move(childPath)));
  }
}

QString MediaItem::nameText() const {
  if (path_.size() == 1 && disk()->hasFilePath()) {
    const QString file = QFileInfo(filePathText()).fileName();
    if (!file.isEmpty()) return file;
  }
  return fromUtf8(disk()->name());
}

QString MediaItem::displayName() const { return formatName(nameText(), driveLetters()); }

QString MediaItem::driveDisplayName() const {
  if (children_.size() == 1 && !children_.front()->driveLetters().isEmpty()) {
    const auto& child = children_.front();
    return formatName(child->volumeNameText(), child->driveLetters());
  }
  return displayName();
}

QString MediaItem::busText() const { return fromUtf8(disk()->busString()); }
QString MediaItem::contentTypeText() const { return fromUtf8(disk()->contentType()); }
QString MediaItem::filePathText() const { return fromUtf8(disk()->filePath().bytes()); }
QString MediaItem::volumeNameText() const { return fromUtf8(disk()->volumeName().bytes()); }
QString MediaItem::driveLetters() const {
  const std::string mountPoint = disk()->volumePath().bytes();
  return fromUtf8(!mountPoint.empty() ? mountPoint : disk()->volumeName().bytes());
}
QString MediaItem::rawPathText() const {
  const std::string node = disk()->nodePath();
  return fromUtf8(!node.empty() ? node : disk()->rawPath());
}
QString MediaItem::serialNumberText() const { return fromUtf8(disk()->serialNumber()); }

QString MediaItem::sizeText() const {
  static const NV::NumberFormatter formatter;
  return fromUtf8(formatter.formatBytes(disk()->size(), 1, 1));
}

void MediaItem::setSourceGone() {
  sourceGone_ = true;
  for (const auto& child : children_) child->setSourceGone();
}

QString MediaItem::formatName(const QString& name, const QString& letters) {
  if (letters.isEmpty() || letters == name) return name;
  if (!name.isEmpty()) return QStringLiteral("%1 (%2)").arg(name, letters);
  return QCoreApplication::translate("QObject", "Local Drive (%1)").arg(letters);
}

QPixmap MediaItem::largePixmap() {
  if (largePixmap_.isNull()) largePixmap_ = pixmap(32);
  return largePixmap_;
}

QPixmap MediaItem::smallPixmap() {
  if (smallPixmap_.isNull()) smallPixmap_ = pixmap(16);
  return smallPixmap_;
}

QPixmap MediaItem::pixmap(int size) {
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    const TL::Disk& entry = **it;
    // The entries carry (small, large) theme icons.
    const NV::IconPtr icon = size <= 16 ? entry.icon() : entry.altIcon();
    QPixmap pixmap = pixmapFromIcon(icon);
    if (pixmap.isNull()) continue;
    pixmap = trimmedSquare(pixmap.scaledToWidth(size, Qt::SmoothTransformation), size);
    if (!pixmap.isNull()) return fittedSquare(pixmap, size);
  }
  QFileIconProvider provider;
  const TL::Disk& own = *disk();
  QIcon icon = own.hasFilePath() ? provider.icon(QFileInfo(filePathText()))
                                 : provider.icon(QFileIconProvider::Drive);
  QPixmap pixmap = icon.pixmap(size, size);
  // A file that is not there (an image whose folder went away) has no icon of its own.
  if (pixmap.isNull())
    pixmap = provider.icon(own.hasFilePath() ? QFileIconProvider::File : QFileIconProvider::Drive).pixmap(size, size);
  if (pixmap.isNull()) {
    pixmap = QPixmap(size, size);
    pixmap.fill(Qt::transparent);
  }
  // The desktop may have a file's icon in the size asked for and a drive's only smaller: an
  // image's row would stand taller, its name further in, than the drive's above it.
  return fittedSquare(pixmap, size);
}

// ---- MediaList ----

MediaList::MediaList(std::shared_ptr<TL::Engine> engine, QEngineCallbacks* callbacks, QObject* parent)
    : QObject(parent), engine_(std::move(engine)), callbacks_(callbacks), watcher_(new QFileSystemWatcher(this)) {
  if (callbacks_)
    connect(callbacks_, &QEngineCallbacks::engineMediaListDidReload, this, &MediaList::mediaListDidReload);
  // A rename, a deletion or an unmount of a watched file is told at once; a server that dies
  // under its mount is noticed when the windows ask (checkSources).
  connect(watcher_, &QFileSystemWatcher::fileChanged, this, &MediaList::checkSources);
  // A gone source's folder: a file put back under its name is listed again at once.
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &MediaList::checkSources);
}

void MediaList::mediaListDidReload() {
  // The sources' files as the last listing had them: a gone one keeps its row and sizes.
  std::map<std::string, std::shared_ptr<MediaItem>> last;
  for (const auto& item : items_)
    if (const std::string file = sourceFileOf(*item); !file.empty()) last[file] = item;
  items_.clear();
  std::set<std::string> listed;
  bool relist = false;
  const auto gone = [](const TL::Disk& was) {
    auto item = std::make_shared<MediaItem>(std::vector<std::shared_ptr<TL::Disk>>{goneEntry(was)});
    item->setSourceGone();
    return item;
  };
  if (engine_) {
    for (const auto& disk : engine_->CopyDisks()) {
      if (!disk) {
        NV::log::log<3>("!disk");
        continue;
      }
      auto item = std::make_shared<MediaItem>(std::vector<std::shared_ptr<TL::Disk>>{disk});
      if (const std::string file = sourceFileOf(*item); !file.empty()) {
        listed.insert(file);
        // Only a source seen here before is told gone: the engine lists a gone plain file
        // without a medium or its size, which the last listing knew. One that went between
        // the engine's listing and this one keeps its medium until the engine lists again.
        if (const auto was = last.find(file); was != last.end() && fileGone(file)) {
          if (disk->mediaId() < 0) {
            item = gone(*was->second->disk());
          } else {
            item->setSourceGone();
            relist = true;
          }
        }
      }
      items_.push_back(std::move(item));
    }
  }
  // A gone disk image, which the engine no longer lists.
  for (const auto& [file, item] : last)
    if (!listed.count(file) && fileGone(file)) items_.push_back(gone(*item->disk()));
  if (const QStringList watched = watcher_->files(); !watched.isEmpty()) watcher_->removePaths(watched);
  if (const QStringList watched = watcher_->directories(); !watched.isEmpty()) watcher_->removePaths(watched);
  QStringList files;
  QSet<QString> folders;
  for (const auto& item : items_) {
    const std::string file = sourceFileOf(*item);
    if (file.empty()) continue;
    const QString path = QString::fromUtf8(file.data(), static_cast<int>(file.size()));
    // A gone file cannot be watched itself: its folder tells when a file appears under its name.
    if (item->isSourceGone()) {
      if (const QString folder = QFileInfo(path).absolutePath(); QFileInfo(folder).isDir()) folders.insert(folder);
    } else {
      files << path;
    }
  }
  if (!files.isEmpty()) watcher_->addPaths(files);
  if (!folders.isEmpty()) watcher_->addPaths(QStringList(folders.begin(), folders.end()));
  emit reloaded();
  // The engine lists a file it cannot find without a medium: it does so the next time.
  if (relist && engine_) engine_->beginReloadMedia();
}

void MediaList::checkSources() {
  bool went = false;
  bool back = false;
  for (const auto& item : items_) {
    const std::string file = sourceFileOf(*item);
    if (file.empty()) continue;
    if (item->isSourceGone()) {
      // Put back (renamed back, restored, its volume mounted again): listed anew, as a drive
      // that comes back is.
      if (!fileGone(file)) {
        NV::log::log<2>("The source file %s is back", log_name(file).c_str());
        back = true;
      }
      continue;
    }
    if (!fileGone(file)) continue;
    NV::log::log<2>("The source file %s went away", log_name(file).c_str());
    item->setSourceGone();
    went = true;
  }
  if (went) emit sourcesGone();
  // The engine drops the file's medium from its scans, and takes a file that is back up again,
  // only when it lists the media again.
  if ((went || back) && engine_) engine_->beginReloadMedia();
}

std::shared_ptr<MediaItem> MediaList::findItem(
    const std::function<bool(const std::shared_ptr<MediaItem>&)>& predicate) const {
  for (const auto& item : items_) {
    if (predicate(item)) return item;
    for (const auto& child : item->children())
      if (predicate(child)) return child;
  }
  return nullptr;
}

std::shared_ptr<MediaItem> MediaList::itemOfScan(const TL::Scan& scan) const {
  const int32_t mediaId = scan.info().media_id;
  if (mediaId <= 0) return nullptr;
  return findItem([mediaId](const std::shared_ptr<MediaItem>& item) {
    return item->disk() && item->disk()->mediaId() == mediaId;
  });
}

bool MediaList::isScanSourceGone(const TL::Scan& scan) const {
  const std::shared_ptr<MediaItem> item = itemOfScan(scan);
  return item && item->isSourceGone();
}

QString MediaList::pathTailApart(const QString& path, const QStringList& others) {
  const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  for (int k = 1; k < parts.size(); ++k) {
    const QString tail = parts.mid(parts.size() - k).join(QLatin1Char('/'));
    const bool shared = std::any_of(others.begin(), others.end(), [&](const QString& other) {
      return other == tail || other.endsWith(QLatin1Char('/') + tail);
    });
    if (!shared) return tail;
  }
  return path;
}

QString MediaList::distinctName(const MediaItem& item) const {
  const QString name = item.nameText();
  const QString path = item.filePathText();
  if (path.isEmpty()) return item.displayName();
  QStringList others;
  std::function<void(const std::vector<std::shared_ptr<MediaItem>>&)> gather =
      [&](const std::vector<std::shared_ptr<MediaItem>>& items) {
        for (const auto& other : items) {
          if (!other) continue;
          if (other.get() != &item && other->nameText() == name) others << other->filePathText();
          gather(other->children());
        }
      };
  gather(items_);
  if (others.isEmpty()) return item.displayName();
  const QString tail = pathTailApart(path, others);
  return MediaItem::formatName(tail == path ? tail : QStringLiteral("…/") + tail, item.driveLetters());
}

QString MediaList::scanSourceName(const TL::Scan& scan) const {
  if (const std::shared_ptr<MediaItem> item = itemOfScan(scan)) return item->displayName();
  return QString::fromStdString(scan.mediaNameText());
}
