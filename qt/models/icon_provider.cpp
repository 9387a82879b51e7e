/*
 * Renders platform and desktop theme icons to pixmaps of one size and keeps them in cache_, one
 * hash shared by fixed names such as "_file_", paths, and extensions with a digit behind them.
 * nodePixmap() picks the folder pixmap or goes through extensionPixmap(), with filePixmap() as the
 * last resort. The lightened pixmap of a hidden node is made anew on each call.
 */
#include "qt/models/icon_provider.h"

#include <QFileInfo>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>

#include <algorithm>

#include "backend/scan_store/node.h"

// With another kind size_ stays a default QSize, which is invalid; the size checks below then skip
// rendering and callers get null pixmaps.
IconProvider::IconProvider(int iconSizeKind) {
  if (iconSizeKind == 0) size_ = QSize(16, 16);
  if (iconSizeKind == 1) size_ = QSize(32, 32);
}

QPixmap IconProvider::generic(const QString& key, QFileIconProvider::IconType type) {
  const auto it = cache_.constFind(key);
  // A null entry counts as a miss, so an icon that could not be rendered is asked for again.
  if (it != cache_.constEnd() && !it->isNull()) return *it;
  const QPixmap pixmap = size_.isValid() ? icon(type).pixmap(size_, QIcon::Normal, QIcon::Off) : QPixmap();
  cache_.insert(key, pixmap);
  return pixmap;
}

QPixmap IconProvider::drivePixmap() { return generic(QStringLiteral("_drive_"), QFileIconProvider::Drive); }
QPixmap IconProvider::folderPixmap() { return generic(QStringLiteral("_folder_"), QFileIconProvider::Folder); }
QPixmap IconProvider::filePixmap() { return generic(QStringLiteral("_file_"), QFileIconProvider::File); }

QPixmap IconProvider::pixmapForPath(const QString& path) {
  const auto it = cache_.constFind(path);
  if (it != cache_.constEnd() && !it->isNull()) return *it;
  QPixmap pixmap;
  if (size_.isValid()) pixmap = icon(QFileInfo(path)).pixmap(size_, QIcon::Normal, QIcon::Off);
  if (pixmap.isNull()) return filePixmap();
  cache_.insert(path, pixmap);
  return pixmap;
}

namespace {

// The desktop's icon for files named like `name` (by extension only; no file is read).
QIcon themeIconForName(const QString& name) {
  static const QMimeDatabase mimes;
  const QMimeType type = mimes.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  QIcon icon = QIcon::fromTheme(type.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
  return icon;
}

// A small arrow in the lower left corner, the usual mark of a link.
void drawLinkOverlay(QPixmap& pixmap) {
  // The painter works in device-independent units: 32 pixels at ratio 2 are 16 units, so s is 16 /
  // 2.5 = 6.4 and the box starts at y 9.6.
  const QSizeF size = QSizeF(pixmap.size()) / pixmap.devicePixelRatio();
  const qreal s = std::max<qreal>(6.0, size.width() / 2.5);
  const QRectF box(0, size.height() - s, s, s);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::black, 1));
  painter.setBrush(Qt::white);
  painter.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
  painter.drawLine(box.bottomLeft() + QPointF(s * 0.25, -s * 0.25), box.topRight() + QPointF(-s * 0.25, s * 0.25));
  painter.drawLine(box.topRight() + QPointF(-s * 0.25, s * 0.25), box.topRight() + QPointF(-s * 0.6, s * 0.25));
  painter.drawLine(box.topRight() + QPointF(-s * 0.25, s * 0.25), box.topRight() + QPointF(-s * 0.25, s * 0.6));
}

}  // namespace

QPixmap IconProvider::extensionPixmap(const QString& ext, bool linkOverlay) {
  const QString key = ext + (linkOverlay ? QLatin1Char('1') : QLatin1Char('0'));
  const auto it = cache_.constFind(key);
  if (it != cache_.constEnd() && !it->isNull()) return *it;

  QPixmap pixmap;
  if (!ext.isEmpty() && size_.isValid()) {
    QIcon icon = themeIconForName(QLatin1Char('.') + ext);
    if (icon.isNull()) icon = themeIconForName(QStringLiteral("dummy"));
    // Without a desktop icon theme the style's generic document icon stands in, so a link
    // still gets its overlay.
    if (icon.isNull() && linkOverlay) icon = this->icon(QFileIconProvider::File);
    if (!icon.isNull()) {
      pixmap = icon.pixmap(size_, QIcon::Normal, QIcon::Off);
      // An icon may come smaller than asked: 16 x 16 is scaled up to 32 x 32 for kind 1.
      if (!pixmap.isNull() && pixmap.size() != size_)
        pixmap = pixmap.scaled(size_, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      if (!pixmap.isNull() && linkOverlay) {
        pixmap = pixmap.copy();
        drawLinkOverlay(pixmap);
      }
    }
  }
  if (pixmap.isNull()) return filePixmap();
  cache_.insert(key, pixmap);
  return pixmap;
}

QPixmap IconProvider::nodePixmap(const TL::Node& node) {
  QPixmap pixmap;
  if (node.isFolder()) {
    pixmap = folderPixmap();
  } else {
    const bool link = node.isSymlink() || node.isAlias();
    QString ext = QFileInfo(QString::fromStdString(node.name())).suffix().toLower();
    // extensionPixmap() draws no overlay for an empty extension, so a link without one goes in as
    // "dummy" to get its arrow.
    if (ext.isEmpty() && link) ext = QStringLiteral("dummy");
    if (!ext.isEmpty()) pixmap = extensionPixmap(ext, link);
    if (pixmap.isNull()) pixmap = filePixmap();
  }
  if (node.isHidden() && !pixmap.isNull()) {
    // Painted on a new pixmap, which leaves the cached one as it is.
    QPixmap light(pixmap.size());
    light.setDevicePixelRatio(pixmap.devicePixelRatio());
    light.fill(Qt::transparent);
    QPainter painter(&light);
    painter.drawPixmap(0, 0, pixmap);
    // SourceAtop keeps the alpha already there, so the transparent surround stays clear; white at
    // 127 of 255 turns black into mid grey.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(light.rect(), QColor(255, 255, 255, 127));
    painter.end();
    pixmap = light;
  }
  return pixmap;
}
