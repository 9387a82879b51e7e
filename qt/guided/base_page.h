#pragma once
// The two interfaces that join the guided window and its pages. A page drives the frame
// around it (top bar, action bar) and asks for other pages only through AssistedController;
// the window tells a page through BasePage that it is about to show or leave, and asks it
// whether Back and Next may go on. A page never switches pages by itself.
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <memory>

class AppController;
class BasePage;
class MediaItem;
class QPushButton;

class AssistedController {
public:
  virtual ~AssistedController() = default;
  virtual void setTitle(const QString& title) = 0;
  // A null pixmap hides the image.
  virtual void setImage(const QPixmap& pixmap) = 0;
  // The media page's selected medium into the top bar; false when there is none.
  virtual bool showSelectedMedia() = 0;
  virtual void showMedia(const std::shared_ptr<MediaItem>& item) = 0;
  // Hidden while empty.
  virtual void setStatus(const QString& status) = 0;
  virtual void setActionText(const QString& text) = 0;
  virtual void setActionBarVisible(bool visible) = 0;
  virtual void setNextEnabled(bool enabled) = 0;
  virtual void setNextText(const QString& text) = 0;
  virtual void next() = 0;
  virtual void setBackVisible(bool visible) = 0;
  virtual void back() = 0;
  // Modes: 1 quick scan, 2 deep scan, 3 deleted files scan, 4 recovery, 5 clone, 6 search.
  // The listener, when given, hears pageNotify(mode) once the progress page shows.
  virtual void showProgress(int mode, BasePage* listener) = 0;
  virtual void showResults() = 0;
  virtual void showEmberline() = 0;
  virtual AppController* appController() = 0;
  virtual QPushButton* auxButton() = 0;
};
Q_DECLARE_INTERFACE(AssistedController, "AssistedController")

class BasePage : public QWidget {
  Q_OBJECT
public:
  BasePage(AssistedController* controller, QWidget* parent) : QWidget(parent), controller_(controller) {}
  AssistedController* controller() const { return controller_; }

  // The window resets the frame between pageWillDisappear of the old page and
  // pageWillAppear of the new one, so a page sets its frame in pageWillAppear.
  virtual void pageWillAppear() {}
  virtual void pageWillDisappear() {}
  // True: the page used Back for a step of its own; the window stays.
  virtual bool handleBack() { return false; }
  // Asked first in every Next step; may ask the user.
  virtual bool canGoNext() { return true; }
  virtual void pageNotify(int) {}

private:
  AssistedController* controller_;
};
