#include "qt/shell/plain_main_window.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenuBar>
#include <QTreeWidget>

#include "qt/shell/about_dialogs.h"
#include "qt/shell/media_list.h"

namespace {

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

PlainMainWindow::PlainMainWindow(QMediaList* mediaList, std::shared_ptr<TL::Engine> engine, bool expert)
    : mediaList_(mediaList), engine_(std::move(engine)) {
  setObjectName(expert ? QStringLiteral("ExpertWindow") : QStringLiteral("AssistedMainWindow"));
  setWindowTitle(QCoreApplication::applicationName());
  setAttribute(Qt::WA_DeleteOnClose, false);
  view_ = new QTreeWidget(this);
  view_->setObjectName(QStringLiteral("mediaView"));
  view_->setHeaderLabels({tr("Name"), tr("Size"), tr("Content"), tr("Path")});
  view_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  setCentralWidget(view_);
  resize(900, 500);

  QMenu* file = menuBar()->addMenu(tr("&File"));
  QAction* quit = file->addAction(tr("&Quit"), qApp, &QApplication::closeAllWindows);
  quit->setObjectName(QStringLiteral("quitAction"));
  quit->setShortcut(QKeySequence::Quit);
  QMenu* help = menuBar()->addMenu(tr("&Help"));
  help->addAction(tr("&About %1").arg(QCoreApplication::applicationName()), this, [this] {
    NVAboutWindow about(this);
    about.setIcon(QPixmap(QStringLiteral(":/appIcon.png")));
    about.exec();
  });
  help->addAction(tr("&Acknowledgements"), this, [this] {
    CreditsDialog credits(this, QStringLiteral(":/acknowledgements.txt"));
    credits.setWindowTitle(QCoreApplication::translate("AppController", "Acknowledgements"));
    credits.exec();
  });

  if (mediaList_) connect(mediaList_, &QMediaList::reloaded, this, &PlainMainWindow::refresh);
}

void PlainMainWindow::start() {
  refresh();
  if (engine_) engine_->beginReloadMedia();
}

void PlainMainWindow::refresh() {
  view_->clear();
  if (!mediaList_) return;
  for (const auto& item : mediaList_->items()) addItem(nullptr, view_, item, true);
  view_->expandAll();
}
