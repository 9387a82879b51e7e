#include <gtest/gtest.h>

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/error_string.h"
#include "qt/shell/main_window.h"
#include "qt/shell/progress_display.h"
#include "qt/shell/window_ports.h"
#include "qt/shell/workspace_dialog.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class BusyEngine : public shell_testing::FakeEngine {
public:
  std::atomic<int> engineState{TL::kEngineIdle};
  std::vector<std::string> added;  // "image:" or "file:" and the path
  bool tempLocationGood = true;
  std::string tempMessage;
  int previews = 0;
  std::vector<std::string> logFiles;

  TL::EngineState state() override { return engineState.load(); }
  bool AddDiskImage(const norvale::u8string& path) override {
    added.push_back("image:" + path.bytes());
    return false;
  }
  bool AddFileToScan(const norvale::u8string& path) override {
    added.push_back("file:" + path.bytes());
    return true;
  }
  bool CheckTempLocation(const norvale::u8string&, int, const TL::Disk*, std::string* message) override {
    if (message) *message = tempMessage;
    return tempLocationGood;
  }
  void beginPreviewNode(const TL::Node&) override { ++previews; }
  norvale::u8string LogFilePath(int n) override {
    return n < static_cast<int>(logFiles.size()) ? norvale::u8string(logFiles[size_t(n)]) : norvale::u8string();
  }
};

class RecordingAnalytics : public AnalyticsClient {
public:
  std::vector<std::string> events;
  void sendEvent(const QString& name, const QJsonObject&, bool) override { events.push_back(name.toStdString()); }
  bool enabled() const override { return true; }
};

class TestWindow : public MainWindow {
public:
  using MainWindow::MainWindow;
  SelectedMedium medium;
  SelectedFoundNode found;
  SelectedMedium selectedMedium() override { return medium; }
  SelectedFoundNode selectedFoundNode() override { return found; }
  void start() override {}
};

std::shared_ptr<TL::Node> foundNode(const char* name, bool folder) {
  NodeInfo info;
  nodeinfo_set_name(&info, name);
  if (folder) info.flags |= NodeFlags::kFolder;
  return std::make_shared<TL::Node>(&info);
}

class MenusTest : public ::testing::Test {
protected:
  void SetUp() override {
    shell_testing::settingsIn((dir / "config").string());
    app.setOrganizationName(QStringLiteral("Norvale Engineering, Inc."));
    app.setApplicationName(QStringLiteral("Tessaril"));
    windowPorts() = WindowPorts();
    setAppAnalyticsClient(&analytics);
    callbacks = new QEngineCallbacks;  // the controller owns it from here
    app.attachEngine(engine, callbacks, nullptr);
  }
  void TearDown() override {
    setModalHook(nullptr);
    setAppAnalyticsClient(nullptr);
    windowPorts() = WindowPorts();
  }
  // Builds the menus and a window that adopts them.
  TestWindow* open(bool expert) {
    app.createMenuBar(expert);
    auto* window = new TestWindow(&app, engine, expert ? QStringLiteral("expert") : QStringLiteral("assisted"));
    app.adoptMainWindow(window, expert);
    return window;
  }
  QAction* action(const char* name) { return app.menuBar()->findChild<QAction*>(QString::fromLatin1(name)); }
  bool has(const std::string& event) const {
    return std::find(analytics.events.begin(), analytics.events.end(), event) != analytics.events.end();
  }

  TempDir dir;
  int argc = 1;
  char name[9] = "tessaril";
  char* argv[2] = {name, nullptr};
  AppController app{argc, argv};
  std::shared_ptr<BusyEngine> engine = std::make_shared<BusyEngine>();
  QEngineCallbacks* callbacks = nullptr;
  RecordingAnalytics analytics;
};

TEST_F(MenusTest, EntriesThatStartEngineWorkFollowABusyEngineAndRunningOperations) {
  windowPorts().typesmith = [](std::shared_ptr<TL::Engine>) { return new QWidget; };
  open(true);
  const char* following[] = {"addFileAction", "refreshDrivesAction", "customModulesAction", "workspaceAction",
                             "switchModeAction"};
  struct Row {
    TL::EngineState state;
    bool operationRunning;
    bool enabled;
  } rows[] = {
      {TL::kEngineIdle, false, true},     {TL::kEngineScanning, false, false},
      {TL::kEngineRecovering, false, false}, {TL::kEngineReloading, false, false},
      {TL::kEngineIdle, true, false},     {TL::kEngineCloning, true, false},
      {TL::kEngineIdle, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "state " << row.state << " operation " << row.operationRunning);
    engine->engineState = row.state;
    app.setMenusEnabled(!row.operationRunning);
    // The bridge's notifications re-apply the rules as commands start and end.
    if (row.state != TL::kEngineIdle)
      emit callbacks->engineMediaScanWillStart();
    else
      emit callbacks->engineMediaScanDidFinish(0);
    for (const char* entry : following) EXPECT_EQ(action(entry)->isEnabled(), row.enabled) << entry;
    EXPECT_EQ(app.recentFilesMenu()->isEnabled(), row.enabled);
    EXPECT_EQ(app.isOperationRunning(), row.operationRunning);
    EXPECT_TRUE(action("quitAction")->isEnabled());
  }
}

TEST_F(MenusTest, WindowsNotInThisBuildAreDisabledWithATooltipAndAdvancedModeEndsTheViewMenuWithTools) {
  open(true);
  for (const char* entry : {"customModulesAction", "preferencesAction", "logAction", "hexFileAction", "eraseAction",
                            "numberSectorsAction", "updatesAction", "supportAction", "ablAction", "helpAction"}) {
    SCOPED_TRACE(entry);
    ASSERT_NE(action(entry), nullptr);
    EXPECT_FALSE(action(entry)->isEnabled());
  }
  EXPECT_EQ(action("eraseAction")->toolTip(), windowUnavailableText());
  EXPECT_EQ(action("preferencesAction")->toolTip(), windowUnavailableText());
  auto* view = app.menuBar()->findChild<QMenu*>(QStringLiteral("viewMenu"));
  EXPECT_EQ(view->actions().back()->menu(), app.menuBar()->findChild<QMenu*>(QStringLiteral("toolsMenu")));
  EXPECT_EQ(action("switchModeAction")->text(), QStringLiteral("Switch to Standard Mode..."));

}

TEST_F(MenusTest, GuidedModeViewMenuEndsWithLogAndAPortOpensItsWindowOnce) {
  int made = 0;
  windowPorts().preferences = [&made](AppController&) {
    ++made;
    return new QWidget;
  };
  open(false);
  auto* view = app.menuBar()->findChild<QMenu*>(QStringLiteral("viewMenu"));
  EXPECT_EQ(view->actions().back(), action("logAction"));
  EXPECT_EQ(action("switchModeAction")->text(), QStringLiteral("Switch to Advanced Mode..."));
  EXPECT_EQ(action("hexFileAction"), nullptr);
  ASSERT_TRUE(action("preferencesAction")->isEnabled());
  action("preferencesAction")->trigger();
  action("preferencesAction")->trigger();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(std::count(analytics.events.begin(), analytics.events.end(), "menu_preferences"), 2);
}

// Secure Erase and Number Sectors write drives outside the engine: the list is read again
// once their window is gone.
TEST_F(MenusTest, TheDriveToolsAskForAReloadWhenTheirWindowGoes) {
  QPointer<QWidget> shown;
  const auto tool = [&shown]() -> QWidget* {
    shown = new QWidget;
    return shown;
  };
  windowPorts().eraseDrive = tool;
  windowPorts().numberSectors = tool;
  open(true);
  int expected = engine->reloads.load();
  for (const char* entry : {"eraseAction", "numberSectorsAction"}) {
    SCOPED_TRACE(entry);
    ASSERT_TRUE(action(entry)->isEnabled());
    action(entry)->trigger();
    ASSERT_TRUE(shown);
    EXPECT_EQ(engine->reloads.load(), expected);  // not while the tool is open
    shown->close();
    EXPECT_TRUE(shell_testing::waitUntil([&] { return shown.isNull(); }));
    EXPECT_EQ(engine->reloads.load(), ++expected);
  }
}

TEST_F(MenusTest, RecentFilesKeepTenNewestFirstAndChoosingOneDoesNotReorder) {
  open(true);
  std::vector<QString> files;
  for (int i = 0; i < 11; ++i) {
    const fs::path file = dir / ("image" + std::to_string(i) + ".img");
    testing_support::writeFile(file, "x");
    files.push_back(QString::fromStdString(file.string()));
    app.rememberRecentFile(files.back());
  }
  QStringList expected;
  for (int i = 10; i >= 1; --i) expected << files[size_t(i)];
  EXPECT_EQ(app.recentFiles(), expected);  // the first one dropped off the end

  app.rememberRecentFile(files[5]);  // re-added: moved to the front, kept once
  expected.removeAll(files[5]);
  expected.prepend(files[5]);
  EXPECT_EQ(app.recentFiles(), expected);

  // The menu lists the files that exist, a separator and an enabled "Clear Menu".
  fs::remove(files[7].toStdString());
  emit app.recentFilesMenu()->aboutToShow();
  QList<QAction*> entries = app.recentFilesMenu()->actions();
  ASSERT_EQ(entries.size(), 9 + 2);
  EXPECT_EQ(entries[0]->text(), files[5]);
  EXPECT_TRUE(entries[9]->isSeparator());
  EXPECT_TRUE(entries[10]->isEnabled());
  EXPECT_EQ(app.recentFiles().size(), 10);  // the missing file stays stored

  // Choosing one adds it (disk image first, then a plain file), reloads, keeps the order.
  entries[3]->trigger();
  EXPECT_EQ(engine->added, (std::vector<std::string>{"image:" + entries[3]->text().toStdString(),
                                                     "file:" + entries[3]->text().toStdString()}));
  EXPECT_EQ(engine->reloads.load(), 1);
  EXPECT_EQ(app.recentFiles(), expected);
  EXPECT_TRUE(has("menu_addrecentfiletoscan"));

  // All gone: only the separator and "Clear Menu", which empties the list.
  for (const QString& file : files) fs::remove(file.toStdString());
  app.rebuildRecentFilesMenu();
  entries = app.recentFilesMenu()->actions();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_TRUE(entries[0]->isSeparator());
  ASSERT_TRUE(entries[1]->isEnabled());
  entries[1]->trigger();
  EXPECT_TRUE(app.recentFiles().isEmpty());
  ASSERT_EQ(app.recentFilesMenu()->actions().size(), 1);
  EXPECT_FALSE(app.recentFilesMenu()->actions()[0]->isEnabled());
}

TEST_F(MenusTest, PreScanCheckRecordsTheTypeAndOffersTheWorkspaceDialogForABadLocation) {
  TestWindow* window = open(true);
  auto disk = std::make_shared<TL::Disk>();
  EXPECT_FALSE(app.preScanCheck(1, nullptr));
  EXPECT_EQ(window->scanType(), 0);

  EXPECT_TRUE(app.preScanCheck(3, disk));
  EXPECT_EQ(window->scanType(), 3);

  engine->tempLocationGood = false;
  engine->tempMessage = "This location is read-only.";
  std::vector<std::string> shown;
  int answer = QMessageBox::Cancel;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      shown.push_back(box->text().toStdString() + " | " + box->informativeText().toStdString());
      box->grab().save(QStringLiteral("temporary_storage_invalid.png"));
      return answer;
    }
    if (qobject_cast<Workspace*>(&dialog)) {
      shown.push_back("workspace");
      return int(QDialog::Accepted);
    }
    return int(QDialog::Rejected);
  });
  EXPECT_FALSE(app.preScanCheck(2, disk));
  EXPECT_EQ(window->scanType(), 2);  // recorded even though the scan does not start
  answer = QMessageBox::Ok;
  EXPECT_TRUE(app.preScanCheck(1, disk));
  const std::string box =
      "The current temporary storage location is invalid. | This location is read-only.\n\nPlease choose a new location.";
  EXPECT_EQ(shown, (std::vector<std::string>{box, box, "workspace"}));
}

// A Deleted Files Scan of a volume whose file system has none, or of a whole drive none of
// whose volumes has one (an MBR drive with FAT32 and NTFS partitions), would fail at once: the
// person is told so, and what finds those volumes' deleted files, before anything starts. HFS
// and HFS+ volumes, drives holding one, and media whose file system is not known go ahead.
TEST_F(MenusTest, ADeletedFilesScanThatWouldFindNothingIsExplainedInsteadOfStarted) {
  TestWindow* window = open(true);
  QStringList shown;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      shown << box->text() + " | " + box->informativeText();
      const char* photo = shown.size() == 1 && !box->text().contains(QStringLiteral("drive's"))
                              ? "deleted_scan_finds_nothing.png"
                          : box->text().contains(QStringLiteral("drive's FAT32")) ? "deleted_scan_whole_drive.png"
                                                                                 : nullptr;
      if (photo) {
        box->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
        box->grab().save(QString::fromLatin1(photo));
      }
    }
    return int(QMessageBox::Ok);
  });
  // A volume (no partitions) of the file system given, or a drive (MBR) of such partitions.
  const auto disk = [](uint32_t fsCode, std::vector<uint32_t> partitions = {}) {
    auto d = std::make_shared<TL::Disk>();
    d->setFsCode(fsCode);
    if (!partitions.empty()) d->setPartitionScheme(TL::Disk::kSchemeMbr);
    for (const uint32_t code : partitions) {
      auto part = std::make_shared<TL::Disk>();
      part->setFsCode(code);
      d->addChild(part);
    }
    return d;
  };
  const QString searches = "The Deleted Files Scan searches the free space of HFS and HFS+ volumes. ";
  const QString ntfsLists = "On NTFS volumes the Quick Scan lists the deleted files whose records remain, and the Deep "
                            "Scan finds files by their contents.";
  const struct {
    std::shared_ptr<TL::Disk> medium;
    int type;
    bool starts;
    QString said;
  } cases[] = {
      {disk(0x51), 2, false, "The Deleted Files Scan has nothing to add on this NTFS volume. | " + searches + ntfsLists},
      {disk(0x43), 2, false,
       "The Deleted Files Scan has nothing to add on this FAT32 volume. | " + searches +
           "On FAT32 volumes the Deep Scan finds deleted files by their contents."},
      // A whole drive: every file system of its volumes named once, each with what finds its
      // deleted files.
      {disk(0, {0x43, 0x51}), 2, false,
       "The Deleted Files Scan has nothing to add on this drive's FAT32 and NTFS volumes. | " + searches +
           "On FAT32 volumes the Deep Scan finds deleted files by their contents. " + ntfsLists},
      {disk(0, {0x51, 0x81, 0x43, 0x43}), 2, false,
       "The Deleted Files Scan has nothing to add on this drive's NTFS, exFAT and FAT32 volumes. | " + searches +
           "On NTFS and exFAT volumes the Quick Scan lists the deleted files whose records remain, and the Deep Scan "
           "finds files by their contents. On FAT32 volumes the Deep Scan finds deleted files by their contents."},
      {disk(0, {0, 0x42}), 2, false,
       "The Deleted Files Scan has nothing to add on this drive's FAT16 volumes. | " + searches +
           "On FAT16 volumes the Deep Scan finds deleted files by their contents."},
      {disk(0, {0x43, 0x32}), 2, true, {}},  // an HFS+ partition: the scan has work
      {disk(0, {0, 0}), 2, true, {}},
      {disk(0x32), 2, true, {}},
      {disk(0), 2, true, {}},
      {disk(0x51), 1, true, {}},
      {disk(0x51), 3, true, {}},
      {disk(0, {0x43, 0x51}), 1, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said.toStdString() + " " + std::to_string(c.type));
    shown.clear();
    window->scanWillStart(0, nullptr);
    EXPECT_EQ(app.preScanCheck(c.type, c.medium), c.starts);
    EXPECT_EQ(shown, c.said.isEmpty() ? QStringList() : QStringList{c.said});
    EXPECT_EQ(window->scanType(), c.starts ? c.type : 0);  // nothing recorded for a scan not started
  }
}

// A Deleted Files Scan that found nothing suggests the Quick Scan as well as the Deep Scan
// when the scanned drive holds a volume whose Quick Scan lists deleted files (an NTFS
// partition beside an HFS+ one), and only the Deep Scan otherwise.
TEST_F(MenusTest, ADeletedFilesScanThatFoundNothingSuggestsTheScansThatWould) {
  TestWindow* window = open(true);
  QStringList shown;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      shown << box->text();
      if (box->text().contains(QStringLiteral("Quick Scan"))) {
        box->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
        box->grab().save(QStringLiteral("deleted_scan_ending.png"));
      }
    }
    return int(QMessageBox::Ok);
  });
  const auto drive = [](std::vector<uint32_t> partitions) {
    auto d = std::make_shared<TL::Disk>();
    d->setPartitionScheme(TL::Disk::kSchemeMbr);
    for (const uint32_t code : partitions) {
      auto part = std::make_shared<TL::Disk>();
      part->setFsCode(code);
      d->addChild(part);
    }
    return d;
  };
  const struct {
    std::vector<uint32_t> partitions;
    QString said;
  } cases[] = {
      {{0x32, 0x51},
       "The Deleted Files Scan was unable to find any files.\n\nYou should try a Quick Scan, which lists the deleted "
       "files whose records remain, and a Deep Scan."},
      {{0x32, 0x43}, "The Deleted Files Scan was unable to find any files.\n\nYou should try a Deep Scan."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said.toStdString());
    shown.clear();
    ASSERT_TRUE(app.preScanCheck(2, drive(c.partitions)));
    window->showScanCompletion(-1);
    EXPECT_EQ(shown, QStringList{c.said});
  }
}

TEST_F(MenusTest, PreviewOnlyForAFileAndItsEndIsReported) {
  TestWindow* window = open(true);
  app.previewNode();  // nothing selected
  window->found = {foundNode("Photos", true), {QStringLiteral("Photos")}};
  app.previewNode();  // a folder
  EXPECT_EQ(engine->previews, 0);
  EXPECT_FALSE(has("preview_load"));

  window->found = {foundNode("a.jpg", false), {QStringLiteral("Photos"), QStringLiteral("a.jpg")}};
  app.previewNode();
  EXPECT_EQ(engine->previews, 1);
  EXPECT_TRUE(has("preview_load"));
  ASSERT_NE(app.progressDialog(), nullptr);

  QStringList boxes;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
    return int(QMessageBox::Ok);
  });
  app.engineRecoverNodeDidFinish(-7, NV::ustring(), false);  // not a preview: ignored
  EXPECT_NE(app.progressDialog(), nullptr);
  app.engineRecoverNodeDidFinish(-5, NV::ustring(), true);  // cancelled: closed, no box
  EXPECT_EQ(app.progressDialog(), nullptr);
  EXPECT_TRUE(boxes.isEmpty());
  app.previewNode();
  app.engineRecoverNodeDidFinish(-7, NV::ustring(), true);
  EXPECT_EQ(boxes, QStringList{QStringLiteral("Preview failed: %1").arg(ErrorString::message(-7))});
  EXPECT_TRUE(has("preview_finished"));
}

TEST_F(MenusTest, ControlTOpensTheTestsWindowButControlShiftTDoesNot) {
  int made = 0;
  windowPorts().testsWindow = [&made] {
    ++made;
    return new QWidget;
  };
  TestWindow* window = open(true);
  app.installEventFilter(&app);
  window->show();
  QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(made, 0);
  QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier);
  EXPECT_EQ(made, 1);
  app.removeEventFilter(&app);
}

TEST_F(MenusTest, SupportArchivesTakeLogFilesUntilTheirSizesPassTheLimit) {
  auto sized = [&](const char* name, uintmax_t bytes) {
    const fs::path file = dir / name;
    testing_support::writeFile(file, "");
    fs::resize_file(file, bytes);  // sparse
    return file.string();
  };
  engine->logFiles = {sized("log0", 600000000), (dir / "missing").string(), sized("log2", 500000000),
                      sized("log3", 10), sized("log4", 10)};
  EXPECT_EQ(app.supportLogFiles(), (QStringList{QString::fromStdString(engine->logFiles[0]),
                                                QString::fromStdString(engine->logFiles[2])}));
  engine->logFiles = {sized("log0", 10), sized("log1", 20)};
  EXPECT_EQ(app.supportLogFiles().size(), 2);
}

// Support information goes to the desktop folder of the person at the desk (the folder their
// user-dirs file names), as a new file of theirs; without a desktop folder they are asked
// where; a desktop folder that is another user's (a planted link) is refused, never written.
TEST_F(MenusTest, SupportInformationGoesToTheUsersDesktopOrWhereTheySay) {
  const fs::path home = dir / "home";
  fs::create_directories(home / ".config");
  testing_support::ScopedEnv env{{"HOME", home.c_str()}, {"SUDO_UID", nullptr}, {"PKEXEC_UID", nullptr}};
  int archives = 0, cleaned = 0;
  windowPorts().supportArchive = [&](const QStringList&) {
    const fs::path made = dir / ("archive" + std::to_string(++archives) + ".zip");
    testing_support::writeFile(made, "PK zip bytes");
    return QString::fromStdString(made.string());
  };
  windowPorts().supportArchiveCleanup = [&](const QString& path) {
    ++cleaned;
    fs::remove(path.toStdString());
  };
  open(false);
  QStringList boxes;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
    return int(QMessageBox::Ok);
  });
  QStringList suggestions;
  QString answer;
  AppController::hooks().chooseSupportFile = [&](QWidget*, const QString& suggested) {
    suggestions << suggested;
    return answer;
  };
  const auto savedIn = [](const fs::path& folder) {
    std::vector<fs::path> files;
    if (fs::is_directory(folder))
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".zip") files.push_back(entry.path());
    return files;
  };

  // No desktop folder: asked, with a name in the home folder; a cancel saves nothing.
  app.saveSupportInformationMenuAction();
  ASSERT_EQ(suggestions.size(), 1);
  EXPECT_TRUE(suggestions[0].startsWith(QString::fromStdString(home.string()) + QStringLiteral("/Tessaril Support Information ")));
  EXPECT_TRUE(boxes.isEmpty());
  answer = QString::fromStdString((home / "support.zip").string());
  app.saveSupportInformationMenuAction();
  EXPECT_EQ(boxes.value(0), QStringLiteral("The support log information has been saved as \"%1\".").arg(answer));
  EXPECT_EQ(testing_support::readFile(home / "support.zip"), "PK zip bytes");

  // The folder the user-dirs file names is the desktop; nothing is asked.
  fs::create_directories(home / "Schreibtisch");
  testing_support::writeFile(home / ".config" / "user-dirs.dirs",
                             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  boxes.clear();
  app.saveSupportInformationMenuAction();
  EXPECT_EQ(suggestions.size(), 2);
  const auto desktop = savedIn(home / "Schreibtisch");
  ASSERT_EQ(desktop.size(), 1u);
  EXPECT_EQ(testing_support::readFile(desktop[0]), "PK zip bytes");
  EXPECT_EQ(boxes.value(0), QStringLiteral("The support log information has been saved to your Desktop as \"%1\".")
                                .arg(QString::fromStdString(desktop[0].filename().string())));

  // A desktop that leads to another user's folder: refused, and nothing is written there.
  if (::geteuid() == 0) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0);
    fs::remove(home / ".config" / "user-dirs.dirs");
    fs::create_directory_symlink(elsewhere, home / "Desktop");
    boxes.clear();
    app.saveSupportInformationMenuAction();
    EXPECT_EQ(boxes.value(0), QStringLiteral("Failed to create support log file."));
    EXPECT_TRUE(savedIn(elsewhere).empty());
  }
  EXPECT_EQ(cleaned, archives) << "every archive made is removed from its private folder";
  AppController::hooks().chooseSupportFile = nullptr;
}

TEST_F(MenusTest, ModeSwitchAsksFirstAndWritesTheSetting) {
  QSettings().setValue(QStringLiteral("ExpertMode"), true);
  open(true);
  QStringList titles, texts;
  int answer = QMessageBox::Cancel;
  setModalHook([&](QDialog& dialog) {
    titles << dialog.windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) texts << box->text();
    return answer;
  });
  app.switchUIModes();
  EXPECT_TRUE(QSettings().value(QStringLiteral("ExpertMode")).toBool());
  EXPECT_FALSE(has("menu_guidedmode"));
  answer = QMessageBox::Ok;
  app.switchUIModes();
  EXPECT_FALSE(QSettings().value(QStringLiteral("ExpertMode")).toBool());
  EXPECT_TRUE(has("menu_guidedmode"));
  EXPECT_EQ(titles.first(), QStringLiteral("Standard Mode"));
  // The guided window replaces only its own scan, after asking: the warning says so and
  // never that every scan goes.
  EXPECT_EQ(texts.first(), QStringLiteral("Standard Mode keeps one scan of its own: a new scan there replaces it, "
                                          "after asking. Scans made in Advanced Mode are kept."));
}

// Every menu path the help pages name ("View > Log") is an entry of the standard window's
// menus, or the paragraph that names it says it belongs to advanced mode.
TEST_F(MenusTest, TheHelpNamesOnlyMenuEntriesTheWindowHasOrSaysTheyAreAdvanced) {
  const auto entries = [](QMenuBar* bar) {
    QStringList paths;
    std::function<void(QMenu*, const QString&)> walk = [&](QMenu* menu, const QString& prefix) {
      for (QAction* entry : menu->actions()) {
        QString text = entry->text();
        text.remove(QLatin1Char('&'));
        if (entry->menu()) walk(entry->menu(), prefix + text + QStringLiteral(" > "));
        else if (!text.isEmpty()) paths << prefix + text;
      }
    };
    for (QAction* top : bar->actions())
      if (top->menu()) walk(top->menu(), top->text().remove(QLatin1Char('&')) + QStringLiteral(" > "));
    return paths;
  };
  open(false);
  const QStringList standard = entries(app.menuBar());
  ASSERT_TRUE(standard.contains(QStringLiteral("View > Log")));
  ASSERT_FALSE(standard.contains(QStringLiteral("View > Open File in Hex Viewer...")));

  const QDir help(QString::fromStdString((testing_support::sourceDir() / "qt/viewers/help").string()));
  const QStringList pages = help.entryList({QStringLiteral("*.htm")});
  ASSERT_FALSE(pages.isEmpty());
  const QRegularExpression path(QStringLiteral("(File|Edit|View|Help) &gt; ([A-Z][A-Za-z ]*[a-z](\\.\\.\\.)?)"));
  int named = 0;
  for (const QString& page : pages) {
    QFile file(help.filePath(page));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    for (const QString& paragraph : text.split(QStringLiteral("<p>"))) {
      for (auto it = path.globalMatch(paragraph); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString named_ = match.captured(1) + QStringLiteral(" > ") + match.captured(2).simplified();
        SCOPED_TRACE((page + QStringLiteral(": ") + named_).toStdString());
        ++named;
        const auto listed = [&](const QStringList& list) {
          return std::any_of(list.begin(), list.end(), [&](const QString& entry) {
            return entry == named_ || entry == named_ + QStringLiteral("...");
          });
        };
        if (listed(standard)) continue;
        EXPECT_TRUE(paragraph.contains(QStringLiteral("advanced mode"), Qt::CaseInsensitive))
            << "the standard window has no such entry, and the help does not say it is advanced";
      }
    }
  }
  EXPECT_GE(named, 2);
}

// ---- The main window base ----

TEST(MainWindowTexts, ScanAndRecoveryCompletionMessages) {
  struct ScanRow {
    int status, scanType;
    QString headline, detail;
    QString reason = {};  // the system's, as the engine gives it
    bool quickListsDeleted = false;
  } scans[] = {
      {0, 1, {}, {}},
      // Cancelled: said as such, never as a scan that found nothing, whatever the reason.
      {-5, 3, QStringLiteral("The Deep Scan was canceled."), {}},
      {-5, 1, QStringLiteral("The Quick Scan was canceled."), {}, QStringLiteral("Input/output error")},
      {-21, 3, {}, {}},
      {-1, 1, QStringLiteral("The Quick Scan was unable to find any files."), QStringLiteral("You should try a Deep Scan.")},
      {-12, 1, QStringLiteral("The Quick Scan was unable to find any files."),
       QStringLiteral("You should try a Deep Scan.\n\nError -12: ") + ErrorString::message(-12)},
      {-12, 2, QStringLiteral("The Deleted Files Scan was unable to find any files."),
       QStringLiteral("You should try a Deep Scan.\n\nError number -12")},
      // Said once: no detail that says it again.
      {-1, 3, QStringLiteral("The Deep Scan was unable to find any files."), QString()},
      {-12, 3, QStringLiteral("The Deep Scan was unable to find any files."), QStringLiteral("Error number -12")},
      // A general error with the system's reason for it says the reason.
      {-1, 1, QStringLiteral("The Quick Scan was unable to find any files."),
       QStringLiteral("You should try a Deep Scan.\n\nError -1: Input/output error"), QStringLiteral("Input/output error")},
      {-1, 2, QStringLiteral("The Deleted Files Scan was unable to find any files."),
       QStringLiteral("You should try a Deep Scan.\n\nError -1: Input/output error"), QStringLiteral("Input/output error")},
      {-1, 3, QStringLiteral("The Deep Scan was unable to find any files."),
       QStringLiteral("Error -1: Input/output error"), QStringLiteral("Input/output error")},
      {-1, 3, QStringLiteral("The Deep Scan was unable to find any files."), QString(), QStringLiteral("  ")},
      {-12, 2, QStringLiteral("The Deleted Files Scan was unable to find any files."),
       QStringLiteral("You should try a Deep Scan.\n\nError number -12"), QStringLiteral("Input/output error")},
      // Where the Quick Scan lists deleted files, the Deleted Files Scan's end suggests it too.
      {-1, 2, QStringLiteral("The Deleted Files Scan was unable to find any files."),
       QStringLiteral("You should try a Quick Scan, which lists the deleted files whose records remain, and a Deep "
                      "Scan."),
       {}, true},
      {-12, 2, QStringLiteral("The Deleted Files Scan was unable to find any files."),
       QStringLiteral("You should try a Quick Scan, which lists the deleted files whose records remain, and a Deep "
                      "Scan.\n\nError number -12"),
       {}, true},
      {-12, 1, QStringLiteral("The Quick Scan was unable to find any files."),
       QStringLiteral("You should try a Deep Scan.\n\nError -12: ") + ErrorString::message(-12), {}, true},
      {-12, 0, {}, {}},  // no scan started since launch
      {-39, 0, QStringLiteral("Scan failed."),
       QStringLiteral("The maximum number of saved scans has been reached. Please delete one or more existing scans "
                      "to continue.")},
  };
  for (const ScanRow& row : scans) {
    SCOPED_TRACE(testing::Message() << row.status << " " << row.scanType);
    const auto [headline, detail] =
        MainWindow::scanCompletionText(row.status, row.scanType, row.reason, row.quickListsDeleted);
    EXPECT_EQ(headline, row.headline);
    EXPECT_EQ(detail, row.detail);
    // The page under a scan's message says it ended exactly when there is a message.
    EXPECT_EQ(MainWindow::scanEndedText(row.status, row.scanType).isEmpty(), row.headline.isEmpty());
  }
  EXPECT_EQ(MainWindow::scanEndedText(-1, 1), QStringLiteral("Quick Scan Failed"));
  EXPECT_EQ(MainWindow::scanEndedText(-12, 2), QStringLiteral("Deleted Files Scan Failed"));
  EXPECT_EQ(MainWindow::scanEndedText(-30, 3), QStringLiteral("Deep Scan Failed"));
  EXPECT_EQ(MainWindow::scanEndedText(-39, 0), QStringLiteral("Scan Failed"));
  EXPECT_EQ(MainWindow::scanEndedText(-5, 1), QStringLiteral("Quick Scan Canceled"));
  RecoverInfo info;
  info.files = 3;
  EXPECT_EQ(MainWindow::recoverCompletionText(-35, info),
            std::make_pair(QStringLiteral("Tessaril has recovered 3 file(s)."), QString()));
  const auto [body, error] = MainWindow::recoverCompletionText(-30, info);
  EXPECT_EQ(body, QStringLiteral("Tessaril has recovered 3 file(s).\n\n") + error);
  EXPECT_EQ(error, QStringLiteral("The recovery was aborted because the source drive disconnected. Check the drive "
                                  "cables and power and restart the recovery."));
  // A drive that stopped answering: the box says where, that what was written is kept, what
  // the list holds, and that a run once the drive is back recovers the rest.
  RecoverInfo stopped = info;
  stopped.failed.add("/out/Found Files/GONE/file20.bin", false);
  const QString goneError =
      MainWindow::recoverCompletionText(-30, stopped, {}, QStringLiteral("the drive stopped answering at byte 2229760"))
          .second;
  EXPECT_TRUE(goneError.contains(QStringLiteral(
      "The recovery stopped: the drive stopped answering at byte 2229760. The files recovered before that are kept")))
      << goneError.toStdString();
  EXPECT_TRUE(goneError.contains(QStringLiteral("once the drive is back, run the recovery again: it recovers the rest")))
      << goneError.toStdString();
  EXPECT_EQ(MainWindow::failedItemsText(stopped), QStringLiteral("/out/Found Files/GONE/file20.bin (not recovered)"));
  // A general error says the system's reason when there is one.
  EXPECT_EQ(MainWindow::recoverCompletionText(-1, info, {}, QStringLiteral("Input/output error")).second,
            QStringLiteral("An error occurred while recovering files: Input/output error"));
  EXPECT_EQ(MainWindow::recoverCompletionText(-1, info).second,
            QStringLiteral("An error occurred while recovering files: General error"));
  EXPECT_EQ(MainWindow::cloneCompletionText(-1, 0, 0, QStringLiteral("Input/output error")).first,
            QStringLiteral("The clone failed: Input/output error"));
  // Only a whole copy is a complete clone under its message.
  const struct {
    int status;
    qint64 unwritten, unreadable;
    const char* ended;
  } clones[] = {{0, 0, 0, "Clone Complete"},      {0, 0, 4096, "Clone Incomplete"}, {0, 512, 0, "Clone Incomplete"},
                {-5, 0, 0, "Clone Canceled"},     {-27, 52428800, 0, "Clone Failed"}, {-1, 0, 0, "Clone Failed"}};
  for (const auto& c : clones) {
    EXPECT_EQ(MainWindow::cloneEndedText(c.status, c.unwritten, c.unreadable), QString::fromLatin1(c.ended)) << c.status;
    // The message box never calls a copy that is not whole a success.
    const QString box = MainWindow::cloneCompletionText(c.status, c.unwritten, c.unreadable, {}).first;
    EXPECT_EQ(box == QStringLiteral("Clone has completed successfully."), std::string(c.ended) == "Clone Complete")
        << c.status << " " << c.unwritten << " " << c.unreadable;
  }
  // A cancelled clone says how much it wrote and that the copy is partial: an image by its path,
  // a drive by its name.
  EXPECT_EQ(MainWindow::cloneCanceledText(16900000, 67000000, QStringLiteral("/home/u/disk Clone.img"), QString()),
            QStringLiteral("The clone was canceled. 16.9 MB of 67.0 MB were written; the image at /home/u/disk "
                           "Clone.img is partial."));
  EXPECT_EQ(MainWindow::cloneCanceledText(0, 1000000, QString(), QStringLiteral("USB Stick")),
            QStringLiteral("The clone was canceled. 0 bytes of 1.0 MB were written; USB Stick holds a partial copy."));
  // A folder the recovery could not make says why, whatever the folder status guesses.
  EXPECT_EQ(MainWindow::recoverCompletionText(-4, info, {}, QStringLiteral("No space left on device")).second,
            QStringLiteral("An error occurred while recovering files: No space left on device"));
  // Only a recovery that did all it was asked is complete: an error after some files makes
  // it incomplete, an error that left nothing recovered makes it failed.
  EXPECT_EQ(MainWindow::recoverCompletionHeadline(0, info), QStringLiteral("Recovery Complete"));
  EXPECT_EQ(MainWindow::recoverCompletionHeadline(-35, info), QStringLiteral("Recovery Complete"));
  EXPECT_EQ(MainWindow::recoverCompletionHeadline(-30, info), QStringLiteral("Recovery Incomplete"));
  EXPECT_EQ(MainWindow::recoverCompletionHeadline(-1, RecoverInfo{}), QStringLiteral("Recovery Failed"));
  EXPECT_TRUE(MainWindow::failedItemsText(info).isEmpty());
  // Through a RAID layout that others explain as well, a whole recovery says it was a guess,
  // and one with failures stays incomplete.
  RecoverInfo guessed = info;
  guessed.layout_guessed = "stripe 65536; the members in the order 2,1";
  EXPECT_EQ(MainWindow::recoverCompletionHeadline(0, guessed), QStringLiteral("Recovery Complete, Layout Guessed"));
  EXPECT_EQ(MainWindow::recoverCompletionHeadline(-30, guessed), QStringLiteral("Recovery Incomplete"));
  EXPECT_TRUE(MainWindow::recoverCompletionText(0, guessed)
                  .first.endsWith(QStringLiteral("\n\nLayout guessed: the volume reads as well through stripe 65536; the "
                                                 "members in the order 2,1; files that cross a stripe edge may hold other "
                                                 "bytes than their own. Check the recovered files, or recover again "
                                                 "through the other layouts.")));
  // One failed file in part says so of it, in the singular.
  RecoverInfo one;
  one.files = 1;
  one.failed.add("/out/a (incomplete).bin", true);
  EXPECT_EQ(MainWindow::recoverCompletionText(0, one),
            std::make_pair(QStringLiteral("Tessaril has recovered 1 file(s) whole and 1 in part.\n\n1 file(s) could not "
                                          "be recovered whole. It was recovered only in part and is kept with "
                                          "\"(incomplete)\" in its name. Show Details lists them."),
                           QStringLiteral("1 file(s) could not be recovered whole. It was recovered only in part and is "
                                          "kept with \"(incomplete)\" in its name.")));
  // Failed items make the recovery incomplete: counted in the body (also under a status that
  // otherwise counts as complete), listed in the details, the list capped with what it left out.
  info.failed.add("/out/a (incomplete).bin", true);
  info.failed.add("/out/b.txt", false);
  // The box points to its list; the notifications list the items themselves.
  const QString failed = QStringLiteral(
      "2 file(s) could not be recovered whole. One of them was recovered only in part and is kept with "
      "\"(incomplete)\" in its name.");
  EXPECT_EQ(MainWindow::recoverCompletionText(-18, info),
            std::make_pair(QStringLiteral("Tessaril has recovered 3 file(s) whole and 1 in part.\n\n") + failed +
                               QStringLiteral(" Show Details lists them."),
                           failed));
  EXPECT_EQ(MainWindow::recoverCompletionHeadline(-18, info), QStringLiteral("Recovery Incomplete"));
  RecoverInfo noneRecovered;
  noneRecovered.failed.add("/out/c.txt", false);
  EXPECT_EQ(MainWindow::recoverCompletionHeadline(0, noneRecovered), QStringLiteral("Recovery Failed"));
  EXPECT_EQ(MainWindow::recoverCompletionText(0, noneRecovered).second, QStringLiteral("1 file(s) could not be recovered."));
  // A copy kept in part, or a file written without a stream, is recovered in part: never a failure.
  for (const bool partial : {true, false}) {
    RecoverInfo inPart;
    if (partial)
      inPart.failed.add("/out/d (incomplete).dat", true, {{512, 1024}});
    else
      inPart.failed.add_left_out("/out/d.dat", "stream \"notes\"");
    EXPECT_EQ(MainWindow::recoverCompletionHeadline(0, inPart), QStringLiteral("Recovery Incomplete")) << partial;
    EXPECT_TRUE(MainWindow::recoverCompletionText(0, inPart).first.startsWith(
        QStringLiteral("Tessaril has recovered 0 file(s) whole and 1 in part.")))
        << partial;
  }
  EXPECT_EQ(MainWindow::failedItemsText(info),
            QStringLiteral("/out/a (incomplete).bin (partly recovered)\n/out/b.txt (not recovered)"));
  // A file written whole without a stream the destination could keep nowhere says what it lacks.
  info.failed.add_left_out("/out/c.txt", "stream \"notes\"");
  const QString leftOut = QStringLiteral(
      "3 file(s) could not be recovered whole. One of them was recovered only in part and is kept with "
      "\"(incomplete)\" in its name. One of them was recovered with all its data but without streams or "
      "attributes, or bytes of them, that no place on the destination could keep or the drive could not give.");
  EXPECT_EQ(MainWindow::recoverCompletionText(-35, info),
            std::make_pair(QStringLiteral("Tessaril has recovered 3 file(s) whole and 2 in part.\n\n") + leftOut +
                               QStringLiteral(" Show Details lists them."),
                           leftOut));
  EXPECT_TRUE(MainWindow::failedItemsText(info).endsWith(
      QStringLiteral("\n/out/c.txt (partly recovered; left out: stream \"notes\")")));
  // A copy at its full size but for sectors the drive could not give names their bytes.
  RecoverInfo damaged;
  damaged.failed.add("/out/d (incomplete).bin", true, {{204800, 205312}, {300000, 300001}});
  const QLocale locale = QLocale::system();
  EXPECT_EQ(MainWindow::failedItemsText(damaged),
            QStringLiteral("/out/d (incomplete).bin (partly recovered; unreadable: bytes %1 to %2, bytes %3 to %3)")
                .arg(locale.toString(204800), locale.toString(205311), locale.toString(300000)));
  // A partial copy whose fork lacks bytes of its own names its data's ranges and the fork's.
  damaged.failed.add("/out/e (incomplete)", true, {{512, 1024}}, "the unreadable bytes 0 to 511 of its resource fork");
  EXPECT_TRUE(MainWindow::failedItemsText(damaged).endsWith(
      QStringLiteral("\n/out/e (incomplete) (partly recovered; unreadable: bytes %1 to %2; left out: the unreadable "
                     "bytes 0 to 511 of its resource fork)")
          .arg(locale.toString(512), locale.toString(1023))))
      << MainWindow::failedItemsText(damaged).toStdString();
  EXPECT_EQ(damaged.failed.partial, 2u);
  for (size_t i = info.failed.listed.size(); i < RecoverFailures::kMaxListed + 5; ++i) info.failed.add("/out/x", false);
  EXPECT_EQ(info.failed.listed.size(), RecoverFailures::kMaxListed);
  EXPECT_TRUE(MainWindow::failedItemsText(info).endsWith(QStringLiteral("\n... and 5 more")));
  RecoverInfo several;
  several.failed.add("/out/d (incomplete).bin", true);
  several.failed.add("/out/e (incomplete).bin", true);
  several.failed.add("/out/f.txt", false);
  EXPECT_EQ(MainWindow::recoverCompletionText(0, several).second,
            QStringLiteral("3 file(s) could not be recovered whole. 2 of them were recovered only in part and are kept "
                           "with \"(incomplete)\" in their names."));
  EXPECT_EQ(MainWindow::toScanType(4), 0);
  EXPECT_EQ(MainWindow::toScanType(2), 2);
}

// A scan's losses are told with its end: a scan that completed says in its headline how many
// parts of its source it could not read, a failed one adds the count to its own detail, each
// pointing to Show Details, which lists the engine's lines and counts those it only counted;
// the notifier gets the list itself. A cancelled scan says so and counts what it could not
// read before it stopped; a suspended one says nothing, losses or not.
// Files the destination had no room for: each line of the details gives the reason the
// recovery noted, and the box says whether the destination filled up (the files after it not
// read) or only had too little room for some, with the bytes free; the system's own "no space"
// is not told again after that.
TEST(MainWindowTexts, ARecoveryThatRanOutOfRoomSaysSoForEachFileAndAtItsEnd) {
  const struct {
    const char* name;
    bool full;
    const char* says;
  } cases[] = {{"filled up", true, "The destination is full (%1 bytes free): 2 file(s) could not be written and were "
                                   "not read from the source; they stay marked."},
               {"too little room", false, "The destination has too little space (%1 bytes free): 2 file(s) could "
                                          "not be written; they stay marked."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoverInfo info;
    info.files = 1;
    info.failed.no_space_reason = "no space left on the destination, 21504 bytes free";
    info.failed.add("/out/a (incomplete).bin", true);
    info.failed.no_space_reason = "no space left on the destination, 21504 bytes free, 49152 needed";
    info.failed.add("/out/b.bin", false);
    info.failed.full = c.full;
    info.failed.free_bytes = 21504;
    EXPECT_EQ(info.failed.no_space, 2u);
    EXPECT_TRUE(MainWindow::recoverCompletionText(-1, info).second.contains(
        QString::fromUtf8(c.says).arg(QLocale::system().toString(21504))))
        << MainWindow::recoverCompletionText(-1, info).second.toStdString();
    // The system's "no space" adds nothing to that; another failure is still told.
    EXPECT_FALSE(MainWindow::recoverCompletionText(-1, info, QString(), QString::fromLocal8Bit(std::strerror(ENOSPC)))
                     .second.contains(QStringLiteral("An error occurred")));
    EXPECT_TRUE(MainWindow::recoverCompletionText(-1, info, QString(), QString::fromLocal8Bit(std::strerror(EIO)))
                    .second.contains(QStringLiteral("An error occurred")));
    EXPECT_EQ(MainWindow::failedItemsText(info),
              QStringLiteral("/out/a (incomplete).bin (partly recovered): no space left on the destination, 21504 "
                             "bytes free\n/out/b.bin (not recovered): no space left on the destination, 21504 bytes "
                             "free, 49152 needed"));
  }
}

TEST(MainWindowTexts, AScanThatCouldNotReadPartOfItsSourceCountsAndListsWhatItLost) {
  const ScanLosses losses{{"FAT: folder \"/V/DOCS\" could not be read", "FAT: folder \"/V/PICS\" could not be read"}, 5};
  const QString list = QStringLiteral("FAT: folder \"/V/DOCS\" could not be read\nFAT: folder \"/V/PICS\" could not be read\n"
                                      "... and 3 more");
  const QString what = QStringLiteral("The files and folders they held may be missing from the results, or found "
                                      "without their names or whole contents.");

  MainWindow::ScanEnding end = MainWindow::scanEnding(0, 3, losses);
  EXPECT_EQ(end.headline, QStringLiteral("The Deep Scan completed, but 5 part(s) of the source could not be read."));
  EXPECT_EQ(end.detail, what + QStringLiteral(" Show Details lists them."));
  EXPECT_EQ(end.list, list);
  EXPECT_EQ(end.notice, what + QStringLiteral("\n\n") + list);
  EXPECT_EQ(MainWindow::scanEndedText(0, 3, losses.total), QStringLiteral("Deep Scan Incomplete"));
  EXPECT_EQ(MainWindow::scanEndedText(0, 1, losses.total), QStringLiteral("Quick Scan Incomplete"));

  end = MainWindow::scanEnding(-1, 1, losses);
  EXPECT_EQ(end.headline, QStringLiteral("The Quick Scan was unable to find any files."));
  EXPECT_EQ(end.detail, QStringLiteral("You should try a Deep Scan.\n\n5 part(s) of the source could not be read. Show "
                                       "Details lists them."));
  EXPECT_EQ(end.notice, QStringLiteral("You should try a Deep Scan.\n\n5 part(s) of the source could not be read.\n\n") + list);
  EXPECT_EQ(end.list, list);
  EXPECT_EQ(MainWindow::scanEndedText(-1, 1, losses.total), QStringLiteral("Quick Scan Failed"));

  end = MainWindow::scanEnding(-5, 1, losses);
  EXPECT_EQ(end.headline, QStringLiteral("The Quick Scan was canceled."));
  EXPECT_EQ(end.detail,
            QStringLiteral("5 part(s) of the source could not be read before it stopped. Show Details lists them."));
  EXPECT_EQ(end.list, list);
  end = MainWindow::scanEnding(-21, 1, losses);
  EXPECT_TRUE(end.headline.isEmpty() && end.detail.isEmpty() && end.list.isEmpty());
  // Nothing lost: the ends as they were.
  end = MainWindow::scanEnding(0, 1, ScanLosses());
  EXPECT_TRUE(end.headline.isEmpty() && end.list.isEmpty());
  EXPECT_TRUE(MainWindow::scanEndedText(0, 1, 0).isEmpty());
}

// The guided progress page's bar at a recovery's end: full for one that did all it was asked,
// else the files written, whole or in part, of those marked (or of those it ended with, when
// more), never full.
TEST(MainWindowTexts, ARecoverysBarShowsTheFilesRecoveredOfThoseAskedFor) {
  RecoverInfo info;
  info.files = 13;
  info.failed.add("/x/y.txt", false);
  EXPECT_DOUBLE_EQ(MainWindow::recoveredFraction(0, info, 14), 13.0 / 14);
  EXPECT_DOUBLE_EQ(MainWindow::recoveredFraction(-30, info, 20), 13.0 / 20);
  EXPECT_DOUBLE_EQ(MainWindow::recoveredFraction(-30, info, 0), 13.0 / 14);
  info.failed = RecoverFailures();
  EXPECT_DOUBLE_EQ(MainWindow::recoveredFraction(0, info, 13), 1.0);
  info.files = 0;
  EXPECT_DOUBLE_EQ(MainWindow::recoveredFraction(-4, info, 13), 0.0);
  // One file marked, kept in part: the bar shows it written, yet not as a whole run.
  info.failed.add("/x/z (incomplete).dat", true, {{512, 1024}});
  EXPECT_DOUBLE_EQ(MainWindow::recoveredFraction(0, info, 1), MainWindow::kIncompleteBarAtMost);
  info.files = 1;
  info.failed.add("/x/w.dat", false);
  EXPECT_DOUBLE_EQ(MainWindow::recoveredFraction(0, info, 4), 2.0 / 4);
}

// A recovery that counted its bytes ends with the bar and the line over it on the same count:
// the bytes written, partial copies' included, of those marked, with the bytes the drive could
// not give named; the bar full only for a recovery that did all it was asked, and never empty
// once something was written.
TEST(MainWindowTexts, ARecoverysBarAndLineEndOnTheBytesItWrote) {
  struct Case {
    const char* what;
    int status;
    uint64_t written, asked;
    std::vector<std::pair<uint64_t, uint64_t>> unreadable;  // of one partial copy; none: all whole
    double bar;
    const char* line;
  };
  const Case cases[] = {
      {"whole", 0, 8000000, 8000000, {}, 1.0, "Recovered 8 MB of 8 MB"},
      {"one file in part, written in full", 0, 8000000, 8000000, {{2400256, 2400768}},
       MainWindow::kIncompleteBarAtMost, "Recovered 8 MB of 8 MB, of which 512 bytes could not be read"},
      {"two ranges of it", 0, 8000000, 8000000, {{0, 4096}, {8192, 12288}}, MainWindow::kIncompleteBarAtMost,
       "Recovered 8 MB of 8 MB, of which 8.2 KB could not be read"},
      {"the source gone halfway", -30, 4000000, 8000000, {{100, 200}}, 0.5,
       "Recovered 4 MB of 8 MB, of which 100 bytes could not be read"},
      {"canceled", -5, 2000000, 8000000, {}, 0.25, "Recovered 2 MB of 8 MB"},
      {"a small file of a large marking, then the source gone", -30, 1000, 8000000000, {}, MainWindow::kWrittenBarAtLeast,
       "Recovered 1 KB of 8 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecoverInfo info;
    info.written = c.written;
    info.asked = c.asked;
    if (c.unreadable.empty())
      info.files = 1;
    else
      info.failed.add("/x/z (incomplete).dat", true, c.unreadable);
    EXPECT_DOUBLE_EQ(MainWindow::recoveredFraction(c.status, info, 1), c.bar) << c.what;
    EXPECT_EQ(MainWindow::recoveredLine(info).toStdString(), c.line) << c.what;
  }
  // Without counted bytes the line is left as the last poll put it.
  EXPECT_TRUE(MainWindow::recoveredLine(RecoverInfo()).isEmpty());
}

TEST_F(MenusTest, TheWindowStaysOpenWhileBusyAndSavesItsGeometryWhenItCloses) {
  TestWindow* window = open(true);
  QStringList boxes;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
    return int(QMessageBox::Ok);
  });
  window->showRecoverCompletion(-5, RecoverInfo{});  // cancelled: nothing at all
  window->showCloneCompletion(-5);
  EXPECT_TRUE(boxes.isEmpty());
  window->showCloneCompletion(0);
  EXPECT_EQ(boxes, QStringList{QStringLiteral("Clone has completed successfully.")});

  window->show();
  const QString key = QStringLiteral("expertWindowGeometry");
  engine->engineState = TL::kEngineScanning;
  QCloseEvent busy;
  QApplication::sendEvent(window, &busy);
  EXPECT_FALSE(busy.isAccepted());
  app.setMenusEnabled(false);
  engine->engineState = TL::kEngineIdle;
  QCloseEvent running;
  QApplication::sendEvent(window, &running);
  EXPECT_FALSE(running.isAccepted());
  EXPECT_FALSE(QSettings().contains(key));
  app.setMenusEnabled(true);
  QCloseEvent idle;
  QApplication::sendEvent(window, &idle);
  EXPECT_TRUE(idle.isAccepted());
  EXPECT_TRUE(QSettings().contains(key));
}

}  // namespace
