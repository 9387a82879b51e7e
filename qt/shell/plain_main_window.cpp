/*
 * Shows the media list as a four-column tree and rebuilds that tree from scratch each time the
 * list reloads. start() first draws what the list already holds, then asks the engine for a new
 * listing; the list's reloaded signal later leads back to refresh(). Rows take only texts and an
 * icon from the items, so no row depends on an item that a reload has replaced.
 */
#include "qt/shell/plain_main_window.h"

#include <QApplication>
#include <QHeaderView>
#include <QTreeWidget>

#include "qt/shell/media_list.h"

namespace {

// Adds the item's row, then recurses into its children with that row as parent. A null parent puts
// the row directly under the view.
void addItem(QTreeWidgetItem* parent, QTreeWidget* view, const std::shared_ptr<MediaItem>& item,
             bool top) {
  const QStringList columns = {top ? item->driveDisplayName() : item->displayName(), item->sizeText(),
                               item->contentTypeText(),
                               item->filePathText().isEmpty() ? item->rawPathText() : item->filePathText()};
  auto* row = parent ? new QTreeWidgetItem(parent, columns) : new QTreeWidgetItem(view, columns);
  row->setIcon(0, QIcon(item->smallPixmap()));
  for (const auto& child : item->children()) addItem(row, view, child, false);
}

}  // namespace

PlainMainWindow::PlainMainWindow(AppController* controller, MediaList* mediaList,
                                 std::shared_ptr<TL::Engine> engine, bool expert)
    : MainWindow(controller, std::move(engine), expert ? QStringLiteral("expert") : QStringLiteral("assisted")),
      mediaList_(mediaList) {
  setObjectName(expert ? QStringLiteral("ExpertWindow") : QStringLiteral("AssistedMainWindow"));
  // Closing only hides the window, so the object stays valid for whoever holds it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  view_ = new QTreeWidget(this);
  view_->setObjectName(QStringLiteral("mediaView"));
  view_->setHeaderLabels({tr("Name"), tr("Size"), tr("Content"), tr("Path")});
  view_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  setCentralWidget(view_);
  resize(900, 500);
  restoreWindowState();

  if (mediaList_) connect(mediaList_, &MediaList::reloaded, this, &PlainMainWindow::refresh);
}

void PlainMainWindow::start() {
  refresh();
  if (engine()) engine()->beginReloadMedia();
}

void PlainMainWindow::refresh() {
  view_->clear();
  if (!mediaList_) return;
  for (const auto& item : mediaList_->items()) addItem(nullptr, view_, item, true);
  view_->expandAll();
}
