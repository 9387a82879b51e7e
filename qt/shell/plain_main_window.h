#pragma once
// The main window start-up opens until the advanced and guided windows exist: a plain window
// with the media list as a tree (display name, size, content type, path) under the
// controller's menu bar. Its start asks the engine for the first media reload.
#include <memory>

#include "backend/engine/engine.h"
#include "qt/shell/main_window.h"

class MediaList;
class QTreeWidget;

class PlainMainWindow : public MainWindow {
  Q_OBJECT
public:
  PlainMainWindow(AppController* controller, MediaList* mediaList, std::shared_ptr<TL::Engine> engine, bool expert);
  // Runs once the window is shown: the first media reload.
  void start() override;
  // It offers no selection to work on.
  SelectedMedium selectedMedium() override { return {}; }
  SelectedFoundNode selectedFoundNode() override { return {}; }
  QTreeWidget* mediaView() const { return view_; }
  // Fills the tree from the media list (runs at every reload).
  void refresh();

private:
  MediaList* mediaList_;
  QTreeWidget* view_;
};
