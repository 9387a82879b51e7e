// The application controller's menu bar and the actions that belong to no single window:
// adding files to scan, recent files, the temporary storage location, the tool windows, the
// mode switch, help, updates and support information; and the services the main windows
// share (the pre-scan check, the preview, the progress dialog, the allocation-block window
// that follows the selected file, the drive-failure window fed by slow reads).
//
// No action here waits for an engine command: long work is queued with the engine's begin
// operations and ends in a queued notification.
#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <cerrno>
#include <cstring>

#include "backend/scan_store/recovered_naming.h"
#include "backend/sources/engine_disk.h"
#include "backend/sources/slow_read_monitor.h"
#include "common/log.h"
#include "common/log_file.h"
#include "common/platform/linux/file_system.h"
#include "common/platform/linux/invoking_user.h"
#include "qt/shell/about_dialogs.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/error_string.h"
#include "qt/shell/main_window.h"
#include "qt/shell/media_list.h"
#include "qt/shell/progress_display.h"
#include "qt/shell/window_ports.h"
#include "qt/shell/workspace_dialog.h"

namespace {

// Dynamic property that carries a recent file's path on its menu action: rebuildRecentFilesMenu
// writes it and addRecentFileToScan reads it back, so both must go through this constant.
const char* const kFileProperty = "__tessaril.file";
// QSettings array key shared by recentFiles and saveRecentFiles. Changing it, or the "File" entry
// name under it, loses the lists people already have.
const QString kRecentFilesKey = QStringLiteral("FileToScan");
constexpr int kMaxRecentFiles = 10;
// In bytes. supportLogFiles compares its running total with this before it looks at a file, not
// after, so the result may exceed it by one file.
constexpr qint64 kSupportLogLimit = 1000000000;

norvale::u8string u8(const QString& text) { return norvale::u8string(text.toUtf8().toStdString()); }

// Also false when the file doesn't exist, so a menu entry can be switched off by leaving its
// helper program out of the installation.
bool programBeside(const QString& name) {
  return QFileInfo(QCoreApplication::applicationDirPath() + '/' + name).isExecutable();
}

}  // namespace

// One set of ports for the whole process, made on first use and handed out by reference, so a port
// filled in anywhere is seen here. A port may be empty; callers test it before each use.
WindowPorts& windowPorts() {
  static WindowPorts ports;
  return ports;
}

QString windowUnavailableText() {
  return QCoreApplication::translate("AppController", "Not available in this version.");
}

// ---- Engine, window, menu bar ----

void AppController::attachEngine(std::shared_ptr<TL::Engine> engine, QEngineCallbacks* callbacks,
                                 MediaList* mediaList) {
  engine_ = std::move(engine);
  callbacks_ = callbacks;
  mediaList_ = mediaList;
  // A session that ends while a recovery runs (a logout, a shutdown) ends the recovery as
  // Cancel does, so that the file being written is settled rather than cut off with the
  // program.
  if (!sessionEndCancels_) {
    // Set before connecting because attachEngine may run more than once: a second pass must not
    // connect the same two signals again.
    sessionEndCancels_ = true;
    const auto cancelRecovery = [this] {
      // engine_ is read when the signal fires, not when it is connected, so the handler works for
      // an engine attached later and does nothing once there is none. If both signals arrive, the
      // state test keeps the second from cancelling a recovery that has already ended.
      if (engine_ && engine_->state() == TL::kEngineRecovering) engine_->Cancel();
    };
    // Direct connections run the cancel inside the signal's emission. A queued call might wait for
    // an event loop that is about to end and never be delivered.
    connect(this, &QGuiApplication::commitDataRequest, this, cancelRecovery, Qt::DirectConnection);
    connect(this, &QCoreApplication::aboutToQuit, this, cancelRecovery, Qt::DirectConnection);
  }
  // Without a bridge the engine and the list are still attached, but the menus then change only
  // through setMenusEnabled or a direct updateMenuStates call.
  if (!callbacks_) return;
  // Every start and end of an engine command re-applies the menu rules: the engine's state
  // word is set before a start notification and cleared before an end notification.
  for (auto signal : {&QEngineCallbacks::engineMediaListWillReload, &QEngineCallbacks::engineMediaListDidReload,
                      &QEngineCallbacks::engineMediaScanWillStart, &QEngineCallbacks::engineTreeInfoWillLoad,
                      &QEngineCallbacks::engineRecoverWillStart, &QEngineCallbacks::engineRecoverNodeWillStart,
                      &QEngineCallbacks::engineMediaTestWillStart, &QEngineCallbacks::engineMediaCloneWillStart,
                      &QEngineCallbacks::engineMediaPartitionAndFormatWillStart,
                      &QEngineCallbacks::engineSearchWillStart, &QEngineCallbacks::engineAutodetectRaidWillStart})
    connect(callbacks_, signal, this, &AppController::updateMenuStates);
  // The braced list above can hold only signals of one type. A signal with another signature, such
  // as engineRecoverNodeDidFinish with its status, path and preview flag, needs a connect of its
  // own; Qt drops the arguments that updateMenuStates doesn't take.
  connect(callbacks_, &QEngineCallbacks::engineMediaScanDidFinish, this, &AppController::updateMenuStates);
  connect(callbacks_, &QEngineCallbacks::engineTreeInfoDidLoad, this, &AppController::updateMenuStates);
  connect(callbacks_, &QEngineCallbacks::engineRecoverDidFinish, this, &AppController::updateMenuStates);
  connect(callbacks_, &QEngineCallbacks::engineRecoverNodeDidFinish, this, &AppController::updateMenuStates);
  connect(callbacks_, &QEngineCallbacks::engineMediaTestDidFinish, this, &AppController::updateMenuStates);
  connect(callbacks_, &QEngineCallbacks::engineMediaCloneDidFinish, this, &AppController::updateMenuStates);
  connect(callbacks_, &QEngineCallbacks::engineMediaPartitionAndFormatDidFinish, this,
          &AppController::updateMenuStates);
  connect(callbacks_, &QEngineCallbacks::engineSearchDidFinish, this, &AppController::updateMenuStates);
  connect(callbacks_, &QEngineCallbacks::engineAutodetectRaidDidFinish, this, &AppController::updateMenuStates);
}

// Adds an entry for a window or program that may be absent. Availability is judged once, at this
// call: nothing here turns the entry on later if the port is filled afterwards.
QAction* AppController::addPortAction_(QMenu* menu, const QString& text, bool available) {
  QAction* action = menu->addAction(text);
  if (!available) {
    action->setEnabled(false);
    action->setToolTip(windowUnavailableText());
  }
  return action;
}

// Runs once: a later call returns at once, even with another mode, so the labels and the tools
// stay those of the first call. The bar is created without a parent; adoptMainWindow hands it to
// the first window, and the destructor deletes it only if no window took it.
void AppController::createMenuBar(bool expert) {
  if (menuBar_) return;
  expertMenus_ = expert;
  // Ports, and the update checker used further down, must be in place by now, since most entries
  // take their availability from this moment. Two are looked at again later: typesmith in
  // updateMenuStates and allocationBlocks in nodeSelectionChanged.
  const WindowPorts& ports = windowPorts();
  const QString appName = applicationName();
  menuBar_ = new QMenuBar;
  menuBar_->setObjectName(QStringLiteral("menuBar"));

  QMenu* file = menuBar_->addMenu(tr("File"));
  file->setObjectName(QStringLiteral("fileMenu"));
  // QMenu hides the tooltips of its actions by default. Without this the reason that
  // addPortAction_ puts on a disabled entry would not be seen; the other menus that use it do the
  // same.
  file->setToolTipsVisible(true);
  addFileAction_ = file->addAction(tr("Add File to Scan..."));
  addFileAction_->setObjectName(QStringLiteral("addFileAction"));
  connect(addFileAction_, &QAction::triggered, this, &AppController::addFileToScanMenuAction);
  recentFilesMenu_ = file->addMenu(tr("Add Recent File to Scan"));
  recentFilesMenu_->setObjectName(QStringLiteral("recentFilesMenu"));
  // Also rebuilt when it opens, so that files deleted meanwhile are not offered.
  connect(recentFilesMenu_, &QMenu::aboutToShow, this, &AppController::rebuildRecentFilesMenu);
  // Filled now too, so the submenu has its entries before it is first opened; it holds at least
  // "Clear Menu".
  rebuildRecentFilesMenu();
  file->addSeparator();
  refreshDrivesAction_ = file->addAction(tr("Refresh Drives List"));
  refreshDrivesAction_->setObjectName(QStringLiteral("refreshDrivesAction"));
  refreshDrivesAction_->setShortcut(QKeySequence(QStringLiteral("Ctrl+R")));
  connect(refreshDrivesAction_, &QAction::triggered, this, &AppController::refreshDrivesMenuAction);
  file->addSeparator();
  customModulesAction_ = addPortAction_(file, tr("Manage Custom File Modules"), bool(ports.typesmith));
  customModulesAction_->setObjectName(QStringLiteral("customModulesAction"));
  customModulesAction_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F")));
  connect(customModulesAction_, &QAction::triggered, this, &AppController::showTypesmith);
  file->addSeparator();
  workspaceAction_ = file->addAction(tr("Change Temporary Storage Location..."));
  workspaceAction_->setObjectName(QStringLiteral("workspaceAction"));
  workspaceAction_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+G")));
  connect(workspaceAction_, &QAction::triggered, this, &AppController::chooseWorkspaceMenuAction);
  // Closing the windows, rather than quitting outright, lets a window refuse: closeAllWindows
  // stops at the first one that doesn't accept its close event and the program stays open.
  QAction* exit = file->addAction(tr("Exit"), this, &QApplication::closeAllWindows);
  exit->setObjectName(QStringLiteral("quitAction"));

  QMenu* edit = menuBar_->addMenu(tr("Edit"));
  edit->setToolTipsVisible(true);
  QAction* preferences = addPortAction_(edit, tr("Preferences..."), bool(ports.preferences));
  preferences->setObjectName(QStringLiteral("preferencesAction"));
  connect(preferences, &QAction::triggered, this, &AppController::preferencesMenuAction);

  QMenu* view = menuBar_->addMenu(tr("View"));
  view->setObjectName(QStringLiteral("viewMenu"));
  view->setToolTipsVisible(true);
  // The entry names the mode it leads to, not the current one. It needs no relabelling while the
  // program runs, because switchUIModes ends the program after changing the setting.
  switchModeAction_ = view->addAction(expert ? tr("Switch to Standard Mode...") : tr("Switch to Advanced Mode..."));
  switchModeAction_->setObjectName(QStringLiteral("switchModeAction"));
  connect(switchModeAction_, &QAction::triggered, this, &AppController::switchUIModes);
  view->addSeparator();
  ablAction_ = addPortAction_(view, tr("Allocation Blocks Layout"), bool(ports.allocationBlocks));
  ablAction_->setObjectName(QStringLiteral("ablAction"));
  // Off even when its window is available, as nothing is selected yet. nodeSelectionChanged turns
  // it on once a found node is selected; updateMenuStates leaves it alone, so it stays usable
  // during a scan.
  ablAction_->setEnabled(false);
  connect(ablAction_, &QAction::triggered, this, &AppController::ablMenuAction);
  view->addSeparator();
  QAction* log = addPortAction_(view, tr("Log"), bool(ports.logViewer));
  log->setObjectName(QStringLiteral("logAction"));
  log->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
  connect(log, &QAction::triggered, this, &AppController::showScanLogAction);
  // These entries exist only in the advanced mode's bar. No pointer to them is kept, so
  // updateMenuStates does not switch them off while the engine works.
  if (expert) {
    view->addSeparator();
    QAction* hex = addPortAction_(view, tr("Open File in Hex Viewer..."), bool(ports.hexFile));
    hex->setObjectName(QStringLiteral("hexFileAction"));
    hex->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
    connect(hex, &QAction::triggered, this, &AppController::openFileInHexViewerMenuAction);
    view->addSeparator();
    QMenu* tools = view->addMenu(tr("Tools"));
    tools->setObjectName(QStringLiteral("toolsMenu"));
    tools->setToolTipsVisible(true);
    QAction* erase = addPortAction_(tools, tr("Secure Erase"), bool(ports.eraseDrive));
    erase->setObjectName(QStringLiteral("eraseAction"));
    erase->setShortcut(QKeySequence(QStringLiteral("Ctrl+1")));
    connect(erase, &QAction::triggered, this, &AppController::showEraseDrive);
    QAction* number = addPortAction_(tools, tr("Number Sectors"), bool(ports.numberSectors));
    number->setObjectName(QStringLiteral("numberSectorsAction"));
    number->setShortcut(QKeySequence(QStringLiteral("Ctrl+2")));
    connect(number, &QAction::triggered, this, &AppController::showNumberBlocks);
  }

  QMenu* help = menuBar_->addMenu(tr("Help"));
  help->setToolTipsVisible(true);
  // run() swaps in the real update checker before it builds the menus, so this asks the final one.
  // checkForUpdatesAction asks again at the click, when the answer may have changed.
  QAction* updates = addPortAction_(help, tr("Check for Updates..."), updater_ && updater_->canCheckNow());
  updates->setObjectName(QStringLiteral("updatesAction"));
  updates->setMenuRole(QAction::ApplicationSpecificRole);
  connect(updates, &QAction::triggered, this, [this] { checkForUpdatesAction(); });
  QAction* about = help->addAction(tr("About %1").arg(appName));
  connect(about, &QAction::triggered, this, &AppController::aboutMenuAction);
  help->addSeparator();
  QAction* support = addPortAction_(help, tr("Save Support Information"), bool(ports.supportArchive));
  support->setObjectName(QStringLiteral("supportAction"));
  connect(support, &QAction::triggered, this, &AppController::saveSupportInformationMenuAction);
  help->addSeparator();
  QAction* helpPage = addPortAction_(help, tr("%1 Help").arg(appName), programBeside(QStringLiteral("webview")));
  helpPage->setObjectName(QStringLiteral("helpAction"));
  connect(helpPage, &QAction::triggered, this, [this] { showHelp(); });
  help->addSeparator();
  QAction* credits = help->addAction(tr("Acknowledgements"));
  connect(credits, &QAction::triggered, this, [this] { showAcknowledgements(); });

  // New actions start out enabled, while the engine attached earlier may already be at work, so
  // the rules are applied once before the bar is shown.
  updateMenuStates();
}

// Keeps the wish in operationRunning_ instead of touching the entries, so that an engine
// notification arriving later can't turn them on again. setMenusEnabled(true) while the engine is
// busy therefore leaves them off until its end notification.
void AppController::setMenusEnabled(bool enabled) {
  operationRunning_ = !enabled;
  updateMenuStates();
}

void AppController::updateMenuStates() {
  // attachEngine connects the engine's notifications before run() builds the menus, so this can be
  // called while the actions are still null.
  if (!menuBar_) return;
  // No engine counts as idle. With operationRunning_ false and the engine scanning, busy is true
  // and the entries go off; when the state is idle again, the end notification brings them back.
  const bool busy = engine_ && engine_->state() != TL::kEngineIdle;
  const bool enabled = !operationRunning_ && !busy;
  for (QAction* action : {addFileAction_, refreshDrivesAction_, workspaceAction_, switchModeAction_})
    action->setEnabled(enabled);
  recentFilesMenu_->setEnabled(enabled);
  // The one entry in this group that depends on a port: without the port test, the end of any
  // operation would enable an entry that has no window to open.
  customModulesAction_->setEnabled(enabled && bool(windowPorts().typesmith));
}

// ---- Settings the windows read ----

bool AppController::isExpertMode() const { return QSettings().value(QStringLiteral("ExpertMode"), false).toBool(); }

bool AppController::showDeletedFileScan() const {
  return QSettings().value(QStringLiteral("ShowDeletedFileScan"), false).toBool();
}

// Null until a main window has been adopted; callers have to test the result.
CompletionNotifier* AppController::notifications() const {
  MainWindow* window = openWindow();
  return window ? &window->notifications() : nullptr;
}

// Puts "menu_" before the name, so "refresh" is recorded as "menu_refresh". Callers do this first,
// so a choice counts even when the action then finds nothing to do.
void AppController::trackMenu_(const QString& name) {
  appAnalyticsClient()->sendEvent(QStringLiteral("menu_") + name, {}, true);
}

// ---- Recent files ----

QStringList AppController::recentFiles() const {
  // Returns the stored list as it is, newest first, including files that no longer exist;
  // rebuildRecentFilesMenu does the filtering. A missing key reads as an array of length 0 and
  // gives an empty list.
  QSettings settings;
  QStringList files;
  const int count = settings.beginReadArray(kRecentFilesKey);
  for (int i = 0; i < count; ++i) {
    settings.setArrayIndex(i);
    files << settings.value(QStringLiteral("File")).toString();
  }
  settings.endArray();
  return files;
}

void AppController::saveRecentFiles(const QStringList& files) {
  QSettings settings;
  // The length is written explicitly. It makes an emptied list read back as empty, and keeps
  // entries left over from a longer list beyond the end that recentFiles reads.
  settings.beginWriteArray(kRecentFilesKey, static_cast<int>(files.size()));
  for (int i = 0; i < files.size(); ++i) {
    settings.setArrayIndex(i);
    settings.setValue(QStringLiteral("File"), files[i]);
  }
  settings.endArray();
}

void AppController::rememberRecentFile(const QString& path) {
  QStringList files = recentFiles();
  // Taking the path out first moves a known file to the front instead of listing it twice: with a,
  // b, c stored, remembering c gives c, a, b. With ten others stored, a new path pushes out the
  // oldest.
  files.removeAll(path);
  files.prepend(path);
  while (files.size() > kMaxRecentFiles) files.removeLast();
  saveRecentFiles(files);
  rebuildRecentFilesMenu();
}

void AppController::rebuildRecentFilesMenu() {
  // Files can be remembered before a menu bar exists; the list is then saved and shown once
  // createMenuBar builds the menu.
  if (!recentFilesMenu_) return;
  // clear() also deletes the actions the menu owns, so no pointer to a recent-file action may be
  // kept across a rebuild.
  recentFilesMenu_->clear();
  const QStringList files = recentFiles();
  for (const QString& path : files) {
    // Left out of the menu but not out of the settings: a file on a drive that is unplugged now is
    // offered again when the drive is back.
    if (!QFile::exists(path)) continue;
    QAction* action = recentFilesMenu_->addAction(path);
    action->setProperty(kFileProperty, path);
    connect(action, &QAction::triggered, this, &AppController::addRecentFileToScan);
  }
  // Tests the stored list rather than the entries shown, so a list whose files are all missing can
  // still be cleared.
  if (!files.isEmpty()) recentFilesMenu_->addSeparator();
  QAction* clear = recentFilesMenu_->addAction(tr("Clear Menu"));
  clear->setObjectName(QStringLiteral("clearRecentFilesAction"));
  clear->setEnabled(!files.isEmpty());
  connect(clear, &QAction::triggered, this, &AppController::clearAddRecentFileToScanList);
}

void AppController::clearAddRecentFileToScanList() {
  saveRecentFiles({});
  rebuildRecentFilesMenu();
}

// Registers the file first and then queues a media reload, which is what brings it into the list.
// The recent files are left alone: chooseFilesToScan updates them itself, and a file picked from
// the recent menu keeps its place.
void AppController::addFileToScan(const QString& path) {
  if (!engine_) return;
  const norvale::u8string file = u8(path);
  TL::addSourceFile(*engine_, file);
  engine_->beginReloadMedia();
}

void AppController::addFileToScanMenuAction() {
  trackMenu_(QStringLiteral("addfiletoscan"));
  chooseFilesToScan(mainWindow());
}

QStringList AppController::chooseFilesToScan(QWidget* parent) {
  // A cancelled file dialog gives an empty list, so the loop does nothing and the caller gets an
  // empty list back.
  const QStringList chosen = hooks().chooseFilesToScan
                                 ? hooks().chooseFilesToScan(parent)
                                 : QFileDialog::getOpenFileNames(parent, tr("Choose a file to scan."));
  QStringList added;
  for (const QString& path : chosen) {
    const QString native = QDir::toNativeSeparators(path);
    // Queues a reload for each file chosen. The path is remembered even when there is no engine to
    // add it to.
    addFileToScan(native);
    rememberRecentFile(native);
    added << native;
  }
  return added;
}

void AppController::addRecentFileToScan() {
  trackMenu_(QStringLiteral("addrecentfiletoscan"));
  // sender() is set only while a signal is being delivered, so this slot has to be reached from an
  // action's triggered signal; called directly it returns here.
  auto* action = qobject_cast<QAction*>(sender());
  if (!action) return;
  addFileToScan(action->property(kFileProperty).toString());
}

// ---- Scans and the workspace ----

namespace {

// "A", "A and B", "A, B and C".
QString listText(const QStringList& items) {
  // Covers the two short cases: one item joins to itself, none to an empty text. From here on
  // last() has an item to return and mid() leaves at least one before it.
  if (items.size() < 2) return items.join(QString());
  return QCoreApplication::translate("AppController", "%1 and %2")
      .arg(QStringList(items.mid(0, items.size() - 1)).join(QStringLiteral(", ")), items.last());
}

}  // namespace

// Sorts the disk's known file systems into those whose deleted files the Quick Scan lists and the
// others, then builds the sentences from the two groups. An empty pair means "go ahead", which
// preScanCheck recognises by the empty first text.
std::pair<QString, QString> AppController::deletedScanNotice(const TL::Disk& disk) {
  // The scan searches the free space of HFS and HFS+ volumes only. A drive is told about when
  // none of its volumes is one and some volume's file system is known (an unknown one is
  // left to the scan, as a lone volume is).
  const std::vector<const TL::Disk*> volumes = disk.volumes();
  // names holds the union of the other two without duplicates. With volumes named NTFS, ext4 and
  // NTFS, where only NTFS lists deleted files, names is NTFS, ext4, listing is NTFS and others is
  // ext4.
  QStringList names, listing, others;  // in the order of the volumes
  for (const TL::Disk* volume : volumes) {
    // Code 0 is the unknown file system. Skipping it means that it neither allows nor forbids the
    // scan: an unknown volume beside an NTFS one still gets the notice, naming NTFS alone.
    if (volume->fsCode() == 0) continue;
    // A single volume that the scan can search is enough to let the whole drive through, whatever
    // names were collected before it.
    if (!volume->deletedScanFindsNothing()) return {};
    const QString name = QString::fromStdString(volume->fsTypeString());
    // A repeated name would appear twice in the sentence. A known file system without a name can't
    // be told about and is passed over.
    if (name.isEmpty() || names.contains(name)) continue;
    names << name;
    (volume->quickScanListsDeleted() ? listing : others) << name;
  }
  // Nothing to name: the volumes are unknown or nameless, or there are none. The scan may start.
  if (names.isEmpty()) return {};
  // A disk with children is worded as a drive, one without as a single volume.
  const QString text = disk.childCount() > 0
                           ? tr("The Deleted Files Scan has nothing to add on this drive's %1 volumes.").arg(listText(names))
                           : tr("The Deleted Files Scan has nothing to add on this %1 volume.").arg(listText(names));
  const QString listingText =
      listing.isEmpty() ? QString()
                        : tr("On %1 volumes the Quick Scan lists the deleted files whose records remain, and the Deep "
                             "Scan finds files by their contents.")
                              .arg(listText(listing));
  const QString othersText =
      others.isEmpty() ? QString() : tr("On %1 volumes the Deep Scan finds deleted files by their contents.").arg(listText(others));
  // The sentences in the order their file systems come on the drive.
  QStringList detail{tr("The Deleted Files Scan searches the free space of HFS and HFS+ volumes.")};
  // names.first() is in exactly one of the two groups, and that group's sentence goes first. For
  // ext4 followed by NTFS, the Deep Scan sentence about ext4 precedes the Quick Scan one.
  detail << (listing.contains(names.first()) ? QStringList{listingText, othersText} : QStringList{othersText, listingText});
  // A group without members left an empty sentence; taking it out keeps join from adding a stray
  // blank.
  detail.removeAll(QString());
  return {text, detail.join(QLatin1Char(' '))};
}

// The checks run from the cheapest refusal to the one that may ask for something: the notice, then
// the window, then the storage. A false from any of them means that the caller must not start the
// scan.
bool AppController::preScanCheck(int scanType, const std::shared_ptr<TL::Disk>& disk) {
  if (!disk || !engine_) {
    NV::log::log<1>("%s: Null media", "AppController::preScanCheck");
    return false;
  }
  MainWindow* window = openWindow();
  // Scan type 2 is the Deleted Files Scan; other types skip the notice.
  if (scanType == 2) {
    // It would fail at once and find nothing the other scans do not: said before it runs.
    const auto [text, detail] = deletedScanNotice(*disk);
    if (!text.isEmpty()) {
      QMessageBox box(QMessageBox::Information, QString(), text, QMessageBox::Ok, window);
      box.setWindowModality(Qt::WindowModal);
      box.setInformativeText(detail);
      execModal(box);
      return false;
    }
  }
  // The window can refuse here, before any question about storage is asked. With no window open
  // the step is skipped and the storage check still applies.
  if (window && !window->scanWillStart(scanType, disk)) return false;
  std::string message;
  // On failure the engine fills message with the reason, which the box shows as its detail.
  if (engine_->CheckTempLocation(engine_->CopyWorkspace(), scanType, disk.get(), &message)) return true;
  QMessageBox box(QMessageBox::NoIcon, QString(), tr("The current temporary storage location is invalid."),
                  QMessageBox::Ok | QMessageBox::Cancel, window);
  box.setWindowModality(Qt::WindowModal);
  // arg() fills the lowest-numbered marker present, so a lone %2 receives the message.
  // Translations must keep that marker.
  box.setInformativeText(tr("%2\n\nPlease choose a new location.").arg(QString::fromStdString(message)));
  if (execModal(box) != QMessageBox::Ok) return false;
  // The location isn't tested again here: accepting the dialog is taken as the answer, which is
  // why chooseWorkspace gives it the scan type and the disk.
  return chooseWorkspace(scanType, disk);
}

bool AppController::chooseWorkspace(int scanType, std::shared_ptr<TL::Disk> disk) {
  Workspace dialog(mainWindow(), this, engine_);
  dialog.setScanInfo(scanType, std::move(disk));
  return execModal(dialog) == QDialog::Accepted;
}

void AppController::chooseWorkspaceMenuAction() {
  trackMenu_(QStringLiteral("workspace"));
  // Type 0 and no disk: the location is changed for its own sake, with no scan waiting on it.
  chooseWorkspace(0, nullptr);
}

void AppController::refreshDrivesMenuAction() {
  trackMenu_(QStringLiteral("refresh"));
  if (engine_) engine_->beginReloadMedia();
}

// ---- Preview and progress ----

void AppController::previewNode() {
  MainWindow* window = openWindow();
  if (!window || !engine_) return;
  const SelectedFoundNode selected = window->selectedFoundNode();
  // Only files can be previewed; with a folder or nothing selected the call ends before any dialog
  // opens.
  if (!selected.node || selected.node->isFolder()) return;
  const QString name = QString::fromStdString(selected.node->name());
  // The analytics event gets the extension alone; the full path goes only to the log line below.
  appAnalyticsClient()->sendEvent(QStringLiteral("preview_load"),
                                  QJsonObject{{QStringLiteral("extension"), QFileInfo(name).suffix()}}, true);
  NV::log::log<3>("preview_load: %s", selected.path.join('/').toUtf8().constData());
  showProgressDialog(tr("Loading preview"));
  // Kept in a member because the preview opens later, in engineRecoverNodeDidFinish, which is
  // given the path of the recovered file but not the name to show. It has to be set before the
  // engine is asked.
  previewFileName_ = QString::fromStdString(sanitize_file_name(name.toUtf8().constData(), 255));
  engine_->beginPreviewNode(*selected.node);
}

void AppController::engineRecoverNodeDidFinish(int status, const NV::ustring& path, bool isPreview) {
  // The engine sends the same notification for real recoveries and for previews; those that aren't
  // previews have no progress dialog or viewer to handle here.
  if (!isPreview) return;
  appAnalyticsClient()->sendEvent(QStringLiteral("preview_finished"), QJsonObject{{QStringLiteral("status"), status}},
                                  true);
  // Closed before the outcome is looked at, so that neither the preview nor the warning appears
  // behind it.
  closeProgressDialog();
  if (status == 0) {
    // A damaged file is previewed as its recovery keeps it, saying which bytes it lacks.
    launchPreview(QString::fromStdString(path.bytes()), previewFileName_,
                  engine_ ? QString::fromStdString(engine_->PreviewMissingBytes()) : QString());
  } else if (status != -5) {
    const QString reason = engine_ ? QString::fromStdString(engine_->LastFailureReason()) : QString();
    QMessageBox box(QMessageBox::Warning, QString(), tr("Preview failed: %1").arg(ErrorString::message(status, reason)),
                    QMessageBox::Ok, mainWindow());
    execModal(box);
  }
}

// Reuses a dialog that is still open and only changes its title. It has to return while the dialog
// is showing: previewNode starts the engine's work after this call.
void AppController::showProgressDialog(const QString& title) {
  if (!progressDialog_) progressDialog_ = new ProgressDialog(mainWindow(), engine_);
  progressDialog_->setTitle(title);
  progressDialog_->open();
}

void AppController::closeProgressDialog() {
  if (!progressDialog_) return;
  progressDialog_->stopAndClose();
  // Deleted later, since this may be called while one of the dialog's own handlers is still on the
  // stack. The pointer is cleared at once, so the next showProgressDialog makes a new dialog and a
  // second close does nothing.
  progressDialog_->deleteLater();
  progressDialog_ = nullptr;
}

// ---- Windows made once and kept ----

bool AppController::showKeptWindow_(QPointer<QWidget>& slot, const std::function<QWidget*()>& make) {
  // The slot is a QPointer and turns null when its window is destroyed, so a window lost that way
  // is simply made again; one that was merely closed is shown once more with its contents.
  if (!slot) {
    if (!make) return false;
    slot = make();
    if (!slot) return false;
    // Replaces the window's flags as a whole. setWindowFlags hides a visible widget, so it is done
    // once, before show().
    slot->setWindowFlags(Qt::WindowStaysOnTopHint);
  }
  slot->show();
  slot->raise();
  return true;
}

void AppController::preferencesMenuAction() {
  trackMenu_(QStringLiteral("preferences"));
  const auto& port = windowPorts().preferences;
  // The port is wrapped only when it is set. A lambda around an empty port would itself count as a
  // valid maker, pass the test in showKeptWindow_ and throw when called.
  showKeptWindow_(preferences_, port ? std::function<QWidget*()>([this, port] { return port(*this); }) : nullptr);
}

void AppController::showScanLogAction() {
  trackMenu_(QStringLiteral("log"));
  const auto& port = windowPorts().logViewer;
  showKeptWindow_(logViewer_, port ? std::function<QWidget*()>([this, port] { return port(engine_); }) : nullptr);
}

void AppController::showTypesmith() {
  trackMenu_(QStringLiteral("typesmith"));
  const auto& port = windowPorts().typesmith;
  showKeptWindow_(typesmith_, port ? std::function<QWidget*()>([this, port] { return port(engine_); }) : nullptr);
}

void AppController::showTestsUI() { showKeptWindow_(testsWindow_, windowPorts().testsWindow); }

void AppController::showNoDriveHelp() { showKeptWindow_(noDriveHelp_, windowPorts().noDriveHelp); }

void AppController::ablMenuAction() {
  trackMenu_(QStringLiteral("abl"));
  if (!allocationBlocks_) {
    if (!windowPorts().allocationBlocks) return;
    allocationBlocks_ = windowPorts().allocationBlocks(engine_);
    if (!allocationBlocks_) return;
    allocationBlocks_->widget()->setWindowFlags(Qt::WindowStaysOnTopHint);
  }
  // Run before the window is shown, so it opens on the current selection instead of staying blank
  // until the next change.
  nodeSelectionChanged();
  allocationBlocks_->widget()->show();
}

void AppController::nodeSelectionChanged() {
  // A file is about to be looked at: its source may have gone without a word (a server that
  // died under its mount tells no watcher).
  if (mediaList_) mediaList_->checkSources();
  MainWindow* window = openWindow();
  const SelectedFoundNode selected = window ? window->selectedFoundNode() : SelectedFoundNode{};
  // The window follows the selection even while hidden; a selection that goes away clears it, so
  // it doesn't keep showing a file that is no longer selected.
  if (allocationBlocks_) {
    if (selected.node)
      allocationBlocks_->setNode(selected.node->keyref());
    else
      allocationBlocks_->clear();
  }
  if (ablAction_) ablAction_->setEnabled(selected.node != nullptr && bool(windowPorts().allocationBlocks));
}

void AppController::engineMediaSlowReadDetected(const NV::ustring& path, qint64 nearOffset, unsigned durationMS) {
  const QString file = QString::fromStdString(path.bytes());
  // A failed read is no slow read: its duration is a marker, not milliseconds.
  const bool failed = durationMS == SlowReadMonitor::kFailedRead;
  // Only real durations are sent; the marker of a failed read would distort the figures.
  if (!failed)
    appAnalyticsClient()->sendEvent(QStringLiteral("slow_read"),
                                  QJsonObject{{QStringLiteral("path"), file},
                                              {QStringLiteral("offset"), nearOffset},
                                              {QStringLiteral("duration"), static_cast<qint64>(durationMS)}},
                                  true);
  // Made at the first event and kept for later ones. If the port is empty or makes nothing, the
  // event goes to the log instead, and the next event tries again.
  if (!driveFailure_ && windowPorts().driveFailure) {
    driveFailure_ = windowPorts().driveFailure(*this);
    if (driveFailure_) driveFailure_->widget()->setWindowFlags(Qt::WindowStaysOnTopHint);
  }
  if (!driveFailure_) {
    if (failed)
      NV::log::log<2>("Failed read on %s near %lld", log_name(path.bytes()).c_str(), static_cast<long long>(nearOffset));
    else
      NV::log::log<2>("Slow read on %s near %lld (%u ms)", log_name(path.bytes()).c_str(),
                      static_cast<long long>(nearOffset), durationMS);
    return;
  }
  // Failed reads are added with their marker still in durationMS, so the view has to tell them
  // from slow ones itself.
  driveFailure_->addEvent(file, nearOffset, durationMS);
  driveFailure_->widget()->show();
}

// ---- Windows made anew ----

void AppController::showNumberBlocks() {
  if (!windowPorts().numberSectors) return;
  if (QWidget* dialog = windowPorts().numberSectors()) {
    // reloadMediaWhenClosed_ listens for the tool's destruction, not its closing. Without this
    // attribute a closed tool would only be hidden and the drives would not be read again.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    reloadMediaWhenClosed_(dialog);
    dialog->show();
  }
}

void AppController::showEraseDrive() {
  if (!windowPorts().eraseDrive) return;
  if (QWidget* dialog = windowPorts().eraseDrive()) {
    // Needed for the reload that follows the tool's destruction, as in showNumberBlocks.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    reloadMediaWhenClosed_(dialog);
    dialog->show();
  }
}

void AppController::reloadMediaWhenClosed_(QWidget* tool) {
  // The tools write drives outside the engine: the drives they wrote lost their partitions,
  // file systems and volumes, and the list reads them again once the tool is done.
  connect(tool, &QObject::destroyed, this, [this] {
    // The connection has the controller as its context, so it ends with the controller; the engine
    // may be absent by the time a tool closes.
    if (engine_) engine_->beginReloadMedia();
  });
}

void AppController::openFileInHexViewerMenuAction() {
  trackMenu_(QStringLiteral("openhexfile"));
  if (!windowPorts().hexFile) return;
  const QString path = QFileDialog::getOpenFileName(mainWindow());
  if (path.isEmpty()) return;
  if (QWidget* window = windowPorts().hexFile(mainWindow(), QDir::toNativeSeparators(path))) {
    // Frees the viewer when it is closed. No media reload is tied to it, unlike the two drive
    // tools.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
  }
}

// ---- Modal boxes ----

void AppController::aboutMenuAction() {
  trackMenu_(QStringLiteral("about"));
  NVAboutWindow about(mainWindow());
  about.setIcon(QPixmap(QStringLiteral(":/appIcon.png")));
  execModal(about);
}

void AppController::showAcknowledgements() {
  CreditsDialog credits(mainWindow(), QStringLiteral(":/acknowledgements.txt"));
  credits.setWindowTitle(tr("Acknowledgements"));
  execModal(credits);
}

void AppController::showAddVirtualRaid() {
  appAnalyticsClient()->sendEvent(QStringLiteral("show_add_virtual_raid"), {}, true);
  if (!windowPorts().raidConfig) return;
  // A false result leaves the media list as it is; only a configuration that went through is
  // followed by a reload.
  if (!windowPorts().raidConfig(*this, mainWindow())) return;
  trackMenu_(QStringLiteral("refresh"));
  if (engine_) engine_->beginReloadMedia();
}

// ---- Simple actions ----

void AppController::checkForUpdatesAction() {
  trackMenu_(QStringLiteral("updates"));
  if (updater_ && updater_->canCheckNow()) updater_->checkNow();
}

void AppController::showHelp() {
  trackMenu_(QStringLiteral("help"));
  openHelpPage();
}

void AppController::closeMenuAction() {
  trackMenu_(QStringLiteral("close"));
  if (QWidget* active = QApplication::activeWindow()) active->window()->close();
}

void AppController::switchUIModes() {
  const bool expert = isExpertMode();
  QMessageBox box(QMessageBox::Warning, expert ? tr("Standard Mode") : tr("Advanced Mode"),
                  expert ? tr("Standard Mode keeps one scan of its own: a new scan there replaces it, after "
                              "asking. Scans made in Advanced Mode are kept.")
                         : tr("Advanced Mode is for advanced users. Please continue with caution."),
                  QMessageBox::Ok | QMessageBox::Cancel, mainWindow());
  if (execModal(box) != QMessageBox::Ok) return;
  trackMenu_(expert ? QStringLiteral("guidedmode") : QStringLiteral("expertmode"));
  // Stored before the restart is attempted, because the next process reads the mode from the
  // settings when it starts.
  QSettings().setValue(QStringLiteral("ExpertMode"), !expert);
  const QString restart = applicationDirPath() + QStringLiteral("/restartprogram");
  // Detached, so the helper outlives this process. It gets the program to start and this process's
  // id, as a new copy refuses to run while this one is still there.
  if (!QProcess::startDetached(restart, {applicationFilePath(), QString::number(applicationPid())})) {
    // Without the restart program the new mode applies at the next start.
    QMessageBox later(QMessageBox::Information, QString(),
                      tr("Please start %1 again to use the new mode.").arg(applicationName()), QMessageBox::Ok,
                      mainWindow());
    execModal(later);
  }
  // Reached whether or not the helper started. Quitting emits aboutToQuit, where the handler from
  // attachEngine cancels a recovery still running.
  QCoreApplication::quit();
}

// ---- Support information ----

QStringList AppController::supportLogFiles() const {
  QStringList files;
  if (!engine_) return files;
  qint64 total = 0;
  // Looks at six files at most, 0 to 5, and checks the total before each. With sizes of 600, 500
  // and 10 million bytes the total is 1,100 million after the second, so the third is left out.
  for (int n = 0; n <= 5 && total <= kSupportLogLimit; ++n) {
    const QString path = QString::fromStdString(engine_->LogFilePath(n).bytes());
    const QFileInfo info(path);
    // A missing number is skipped rather than ending the search, so older copies after a gap are
    // still collected.
    if (path.isEmpty() || !info.isFile()) continue;
    files << path;
    total += info.size();
  }
  return files;
}

void AppController::saveSupportInformationMenuAction() {
  if (!windowPorts().supportArchive) return;
  // An empty path means that no archive was made. The code below then skips the question and the
  // copy, and goes straight to the failure message.
  const QString archive = windowPorts().supportArchive(supportLogFiles());
  // completeSuffix() takes everything after the first dot of the file name, so "logs.tar.gz" keeps
  // "tar.gz". The time is in UTC, down to the second.
  QString name = tr("%1 Support Information %2.%3")
                     .arg(applicationName(), QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss")),
                          QFileInfo(archive).completeSuffix());
  // The program runs as root, whose own desktop is nobody's: the archive goes to the desktop
  // folder of the person who started it, as their file. Without such a folder they say where.
  const QString home = QString::fromStdString(TL::invoking_user_home());
  QString folder = QString::fromStdString(NV::platform::desktopFolder(home.toStdString()));
  // Decides three things below: whether to ask for a place, how strictly the copy treats the
  // folder, and which success message is shown.
  const bool onDesktop = !folder.isEmpty();
  if (!onDesktop && !archive.isEmpty()) {
    const QString suggested = (home.isEmpty() ? QDir::homePath() : home) + QLatin1Char('/') + name;
    const QString chosen = hooks().chooseSupportFile
                               ? hooks().chooseSupportFile(mainWindow(), suggested)
                               : QFileDialog::getSaveFileName(mainWindow(), tr("Save Support Information"), suggested);
    if (chosen.isEmpty()) {
      // Giving up leaves the method early, so the temporary archive has to be cleaned up here as
      // well.
      if (windowPorts().supportArchiveCleanup) windowPorts().supportArchiveCleanup(archive);
      return;
    }
    // The copy takes folder and name separately, so the chosen path is split; name is replaced
    // too, since the person may have changed it.
    folder = QFileInfo(chosen).absolutePath();
    name = QFileInfo(chosen).fileName();
  }
  // A desktop folder must be the person's own: a link planted there must not lead root's file
  // elsewhere. A folder they chose is theirs to choose.
  const int error = archive.isEmpty() ? ENOENT
                                      : NV::platform::copy_to_new_file_for_user(archive.toStdString(), folder.toStdString(),
                                                                                name.toStdString(), onDesktop);
  // Cleaned up whether or not the copy worked. The copy's result is already held in error, so
  // nothing done here can alter the message.
  if (!archive.isEmpty() && windowPorts().supportArchiveCleanup) windowPorts().supportArchiveCleanup(archive);
  QString text;
  if (error != 0)
    text = tr("Failed to create support log file.");
  else if (onDesktop)
    text = tr("The support log information has been saved to your Desktop as \"%1\".").arg(name);
  else
    text = tr("The support log information has been saved as \"%1\".").arg(QDir(folder).filePath(name));
  QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok);
  // The detail names the target and the system's reason, which makes sense only when there was an
  // archive to copy; without one, ENOENT would read as if the target were missing.
  if (error != 0 && !archive.isEmpty())
    box.setInformativeText(QStringLiteral("%1: %2").arg(QDir(folder).filePath(name), QString::fromLocal8Bit(std::strerror(error))));
  execModal(box);
}

// ---- Keys ----

bool AppController::eventFilter(QObject* watched, QEvent* event) {
  // run() installs this filter on the application itself, so it sees the events of the objects in
  // the main thread before they do. Work done here is paid for on every event.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The modifiers must be exactly Ctrl: Ctrl+Shift+T goes on to its window.
    if (key->key() == Qt::Key_T && key->modifiers() == Qt::ControlModifier) {
      showTestsUI();
      // The key is consumed even when no tests window is available, so a focused widget never
      // receives Ctrl+T.
      return true;
    }
  }
  return QApplication::eventFilter(watched, event);
}
