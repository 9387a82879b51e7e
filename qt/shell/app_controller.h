#pragma once
// The application controller: one per process. It checks the machine (root, one instance),
// creates the engine bridge, the engine and the media list, sends standard error into the
// log, asks for the end-user agreement (a local file installed with the application), opens
// the main window and runs the event loop; its destructor shuts the engine down.
//
// The application runs as root (a desktop launcher starts it through pkexec); without root
// it refuses to start. Every refused start returns 1.
#include <QApplication>
#include <QPointer>
#include <functional>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <utility>

#include "backend/engine/engine.h"

class AllocationBlockView;
class AnalyticsClient;
class CompletionNotifier;
class CrashReporter;
class DriveFailureView;
class MainWindow;
class ProgressDialog;
class QAction;
class QMenu;
class QMenuBar;
class MediaList;
class Promotion;
class QEngineCallbacks;
class QMainWindow;
class QTranslator;
class UpdateChecker;

// Sends what is written to a stream (std::cerr) into the log, one information line per
// text line; a line feed alone logs nothing. Removing it logs a pending partial line and puts
// the stream's own buffer back.
class StdToLog : public std::streambuf {
public:
  explicit StdToLog(std::ostream& stream);
  ~StdToLog() override;
  StdToLog(const StdToLog&) = delete;
  StdToLog& operator=(const StdToLog&) = delete;

protected:
  int overflow(int ch) override;

private:
  void flushLine();

  std::ostream& stream_;
  std::streambuf* previous_;
  std::string line_;
  std::mutex mutex_;
};

// True when another process runs the executable of this one's file name (processes of
// other users included).
bool isAnotherInstanceRunning();
// Effective uid 0.
bool isUserAdministrator();
// The "failed to initialize" box with a detail text.
void showInitFailure(const QString& detail);

class AppController : public QApplication {
  Q_OBJECT
public:
  // What start-up asks of the machine, replaceable by tests.
  struct Hooks {
    std::function<bool()> isAdministrator = isUserAdministrator;
    std::function<bool()> isAnotherInstanceRunning = ::isAnotherInstanceRunning;
    // Adjusts the engine's start parameters before the engine is made.
    std::function<void(TL::EngineParams&)> adjustEngineParams;
    // Makes the main window of a mode (the advanced window's library installs it); empty:
    // the plain window.
    std::function<MainWindow*(AppController&, bool expert)> makeMainWindow;
    // Runs once the main window is open and started.
    std::function<void(AppController&)> windowOpened;
    // Asks for the files and disk images to add to scan; empty: the file dialog.
    std::function<QStringList(QWidget* parent)> chooseFilesToScan;
    // Asks where support information goes when the person has no desktop folder (suggested:
    // a path in their home); empty: the save dialog. An empty answer saves nothing.
    std::function<QString(QWidget* parent, const QString& suggested)> chooseSupportFile;
  };
  static Hooks& hooks();

  AppController(int& argc, char** argv);
  ~AppController() override;

  int run();
  std::shared_ptr<TL::Engine> createEngine(const QString& programName, std::string& errorText,
                                           QEngineCallbacks* callbacks);
  void openMainWindow(bool expert);
  void loadTranslations();

  std::shared_ptr<TL::Engine> engine() const { return engine_; }
  MediaList* mediaList() const { return mediaList_; }
  QEngineCallbacks* callbacks() const { return callbacks_; }
  QMainWindow* mainWindow() const;
  MainWindow* openWindow() const;
  // Attaches the engine, its bridge and the media list, and owns the bridge and the list from
  // here (run() attaches those it makes; a test attaches its own). The menus follow the
  // bridge's start and end notifications.
  void attachEngine(std::shared_ptr<TL::Engine> engine, QEngineCallbacks* callbacks, MediaList* mediaList);
  // Adopts a main window made elsewhere (tests); it gets the menu bar when one was built.
  void adoptMainWindow(MainWindow* window, bool expert);

  // ---- Menus and global actions ----
  // Builds the one menu bar, before the main window exists; the window takes it over.
  void createMenuBar(bool expert);
  QMenuBar* menuBar() const { return menuBar_; }
  // Enables or disables the entries that start or disturb engine work (add file, recent
  // files, refresh, custom file modules, temporary storage, mode switch).
  void setMenusEnabled(bool enabled);
  bool isOperationRunning() const { return operationRunning_; }
  // Applies the rules: those entries are off while an operation runs or the engine is busy;
  // entries whose window is not in this build stay off with a tooltip.
  void updateMenuStates();

  CompletionNotifier* notifications() const;
  bool isExpertMode() const;
  bool showDeletedFileScan() const;
  // True when a scan (or clone) of the disk may start: a Deleted Files Scan of a volume whose
  // file system has none, or of a drive none of whose volumes has one, is not started, and
  // the person is told why; the window records the type, and the temporary storage must suit
  // the scan or the person picks another.
  bool preScanCheck(int scanType, const std::shared_ptr<TL::Disk>& disk);
  // What a Deleted Files Scan of the disk is told before it would start (text and detail),
  // both empty when it may start: for a volume of a known file system other than HFS and
  // HFS+, or a drive whose volumes are all such (unknown ones aside), the file systems named
  // and, for each, the scan that finds its deleted files (the Quick Scan where it lists
  // them: NTFS, exFAT, APFS; the Deep Scan always).
  static std::pair<QString, QString> deletedScanNotice(const TL::Disk& disk);
  bool chooseWorkspace(int scanType, std::shared_ptr<TL::Disk> disk);
  void previewNode();
  void showProgressDialog(const QString& title);
  void closeProgressDialog();
  ProgressDialog* progressDialog() const { return progressDialog_; }
  void nodeSelectionChanged();
  void showAddVirtualRaid();
  void showNoDriveHelp();
  void addFileToScan(const QString& path);
  // Asks for files and disk images (over parent), adds each to scan and to the recent files;
  // the chosen paths come back (none when the person gave up).
  QStringList chooseFilesToScan(QWidget* parent);
  void rememberRecentFile(const QString& path);
  QStringList recentFiles() const;
  void saveRecentFiles(const QStringList& files);
  void rebuildRecentFilesMenu();
  QMenu* recentFilesMenu() const { return recentFilesMenu_; }
  // The engine's log file and its older copies that exist, in order, until their sizes
  // together pass 1,000,000,000 bytes (the file that passes it is still included).
  QStringList supportLogFiles() const;

  bool eventFilter(QObject* watched, QEvent* event) override;
  AnalyticsClient* analytics() const { return analytics_; }
  void showCrashReportResult(bool submitted);

  // The main window's state a test can read.
  QTranslator* appTranslator() const { return appTranslator_; }
  QTranslator* qtTranslator() const { return qtTranslator_; }
  QString language() const { return language_; }

public slots:
  void preferencesMenuAction();
  void closeMenuAction();
  void aboutMenuAction();
  void ablMenuAction();
  void chooseWorkspaceMenuAction();
  void refreshDrivesMenuAction();
  void openFileInHexViewerMenuAction();
  void addFileToScanMenuAction();
  void showScanLogAction();
  void switchUIModes();
  void showTypesmith();
  void engineRecoverNodeDidFinish(int status, const NV::ustring& path, bool isPreview);
  void engineMediaSlowReadDetected(const NV::ustring& path, qint64 nearOffset, unsigned durationMS);
  void showHelp();
  void checkForUpdatesAction();
  void clearAddRecentFileToScanList();
  void addRecentFileToScan();
  void showNumberBlocks();
  void showEraseDrive();
  void showTestsUI();
  void saveSupportInformationMenuAction();
  void showAcknowledgements();

private:
  void trackMenu_(const QString& name);
  // Asks the engine for a media reload when the drive tool's window goes.
  void reloadMediaWhenClosed_(QWidget* tool);
  // Shows a window made once through its port; false when the port is empty.
  bool showKeptWindow_(QPointer<QWidget>& slot, const std::function<QWidget*()>& make);
  QAction* addPortAction_(QMenu* menu, const QString& text, bool available);

  QMenuBar* menuBar_ = nullptr;
  bool menuBarAdopted_ = false;
  QAction* addFileAction_ = nullptr;
  QMenu* recentFilesMenu_ = nullptr;
  QAction* refreshDrivesAction_ = nullptr;
  QAction* customModulesAction_ = nullptr;
  QAction* workspaceAction_ = nullptr;
  QAction* switchModeAction_ = nullptr;
  QAction* ablAction_ = nullptr;
  bool operationRunning_ = false;
  bool expertMenus_ = false;
  ProgressDialog* progressDialog_ = nullptr;
  QPointer<QWidget> preferences_;
  QPointer<QWidget> logViewer_;
  QPointer<QWidget> typesmith_;
  QPointer<QWidget> testsWindow_;
  QPointer<QWidget> noDriveHelp_;
  std::unique_ptr<AllocationBlockView> allocationBlocks_;
  std::unique_ptr<DriveFailureView> driveFailure_;

  QString previewFileName_;
  std::shared_ptr<TL::Engine> engine_;
  bool sessionEndCancels_ = false;  // the session's end is tied to Cancel of a recovery
  QEngineCallbacks* callbacks_ = nullptr;
  MediaList* mediaList_ = nullptr;
  AnalyticsClient* analytics_ = nullptr;
  MainWindow* expertWindow_ = nullptr;
  MainWindow* guidedWindow_ = nullptr;
  UpdateChecker* updater_ = nullptr;
  CrashReporter* crashReporter_ = nullptr;
  Promotion* promotion_ = nullptr;
  QTranslator* appTranslator_ = nullptr;
  QTranslator* qtTranslator_ = nullptr;
  QString language_;
  std::unique_ptr<StdToLog> stdToLog_;
};
