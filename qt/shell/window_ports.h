#pragma once
// The tool windows and task dialogs that the controller and the main windows open but that
// are built in their own units, each reached through one small interface. A port left empty
// means the window is not part of this build: the entry or button that would open it is
// disabled and says so in its tooltip (windowUnavailableText), never a button that does
// nothing. Set the ports once at start, before the menus are built.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "backend/engine/engine.h"

class AppController;
class QWidget;

// The allocation-block layout window that follows the selected found file.
class AllocationBlockView {
public:
  virtual ~AllocationBlockView() = default;
  virtual QWidget* widget() = 0;
  // Loads the candidates of the found node with this key.
  virtual void setNode(int64_t keyref) = 0;
  // Empties and disables the rows.
  virtual void clear() = 0;
};

// The drive-failure window fed with slow or failed reads.
class DriveFailureView {
public:
  virtual ~DriveFailureView() = default;
  virtual QWidget* widget() = 0;
  // Lists the report; the controller shows the window after every report, so a window the
  // person closed comes back with the next one (only its notices are throttled).
  virtual void addEvent(const QString& path, int64_t offset, unsigned durationMs) = 0;
};

// The search options dialog of a window: made once and kept, so that the conditions of the
// last search are offered again.
class SearchOptionsView {
public:
  virtual ~SearchOptionsView() = default;
  // Enables the "Search selected folder only" box.
  virtual void setSearchSelectedFolderEnabled(bool enabled) = 0;
  // Runs the dialog window-modally; true when the user accepted it.
  virtual bool run() = 0;
  // The conditions and the match-all choice; the scope is left at -1 for the caller.
  virtual SearchRequest request() const = 0;
  virtual bool searchSelectedFolderOnly() const = 0;
};

struct WindowPorts {
  // Windows made once, without parent, and shown again on later requests.
  std::function<QWidget*(AppController&)> preferences;
  std::function<QWidget*(std::shared_ptr<TL::Engine>)> logViewer;
  std::function<QWidget*(std::shared_ptr<TL::Engine>)> typesmith;
  std::function<QWidget*()> testsWindow;
  std::function<QWidget*()> noDriveHelp;
  std::function<std::unique_ptr<AllocationBlockView>(std::shared_ptr<TL::Engine>)> allocationBlocks;
  std::function<std::unique_ptr<DriveFailureView>(AppController&)> driveFailure;
  // Drive tools made anew for each request; they delete themselves when closed.
  std::function<QWidget*()> eraseDrive;
  std::function<QWidget*()> numberSectors;
  // A hex window over a file, owned by the parent window and deleted when closed.
  std::function<QWidget*(QWidget* parent, const QString& path)> hexFile;
  // Runs the virtual RAID dialog modally over parent; true when a set was added.
  std::function<bool(AppController&, QWidget* parent)> raidConfig;
  // The advanced window's task dialogs and hex windows. A hex window belongs to its parent
  // and deletes itself when closed; the dialogs run window-modally over the parent.
  std::function<QWidget*(QWidget* parent, std::shared_ptr<TL::Engine>, std::shared_ptr<TL::Node>)> hexNode;
  std::function<QWidget*(QWidget* parent, std::shared_ptr<TL::Engine>, std::shared_ptr<TL::Disk>)> hexMedium;
  // True when new sector limits were handed to the engine.
  std::function<bool(QWidget* parent, std::shared_ptr<TL::Engine>, std::shared_ptr<TL::Disk>)> driveParameters;
  // The search options dialog over parent.
  std::function<std::unique_ptr<SearchOptionsView>(QWidget* parent)> searchOptions;
  // The drive to use with a saved scan; null when cancelled.
  std::function<std::shared_ptr<TL::Disk>(AppController&, QWidget* parent)> assignDrive;
  // Builds a support archive from the log files and returns its path (empty on failure).
  std::function<QString(const QStringList& logFiles)> supportArchive;
  // Removes what supportArchive left behind (the archive, when still there, and its folder).
  std::function<void(const QString& archive)> supportArchiveCleanup;
};

WindowPorts& windowPorts();

// The tooltip of an entry whose window is not part of this build.
QString windowUnavailableText();
