#pragma once
// The main window start-up opens until the advanced and guided windows exist: a plain window
// with the media list as a tree (display name, size, content type, path), a File menu with
// Quit and a Help menu with About and Acknowledgements. Its start asks the engine for the
// first media reload.
#include <QMainWindow>
#include <memory>

#include "backend/engine/engine.h"

class QMediaList;
class QTreeWidget;

class PlainMainWindow : public QMainWindow {
  Q_OBJECT
public:
  PlainMainWindow(QMediaList* mediaList, std::shared_ptr<TL::Engine> engine, bool expert);
  // Runs once the window is shown: the first media reload.
  void start();
  QTreeWidget* mediaView() const { return view_; }
  // Fills the tree from the media list (runs at every reload).
  void refresh();

private:
  QMediaList* mediaList_;
  std::shared_ptr<TL::Engine> engine_;
  QTreeWidget* view_;
};
