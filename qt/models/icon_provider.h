#pragma once
// Pixmaps for the rows of the tree models: the platform's generic drive, folder and file
// icons, icons of real files and icons by file-name extension, each rendered once per key
// and kept for the provider's life. GUI thread only.
#include <QFileIconProvider>
#include <QHash>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace TL {
class Node;
}

class IconProvider : public QFileIconProvider {
public:
  // Kind 0: 16 x 16 pixmaps; kind 1: 32 x 32; any other kind leaves the size invalid.
  explicit IconProvider(int iconSizeKind = 0);

  QPixmap drivePixmap();
  QPixmap folderPixmap();
  QPixmap filePixmap();
  // The icon of a real file or folder; the generic file pixmap when there is none.
  QPixmap pixmapForPath(const QString& path);
  // The icon the desktop gives files of that extension (cached under ext + "0" or "1");
  // "dummy" asks for the generic document icon. Falls back to the generic file pixmap,
  // which is then not cached so the next call asks again.
  QPixmap extensionPixmap(const QString& ext, bool linkOverlay);
  // The pixmap of a found node: folders, files by extension, a link marker for links and
  // aliases, lightened for hidden nodes.
  QPixmap nodePixmap(const TL::Node& node);
  QSize pixmapSize() const { return size_; }

private:
  QPixmap generic(const QString& key, QFileIconProvider::IconType type);

  QHash<QString, QPixmap> cache_;
  QSize size_;
};
