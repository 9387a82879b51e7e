// The Scan Engine page over the real engine: its module tree lists the built-in modules and
// the definitions of the built-in text, and switching a module off in the page changes what
// the next deep scan of a small image finds, also when it is switched off while a deep scan
// runs, which keeps the settings it started with; a folder's Enabled shows what its modules
// are. The image's bytes do not change; screenshots of the page land beside the tests.
#include <gtest/gtest.h>

#include <QListWidget>
#include <fstream>
#include <QTest>
#include <QTreeView>

#include "backend/engine/scan_driver.h"
#include "qt/prefs/prefs_dialog.h"
#include "qt/prefs/scan_engine_page.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/prefs/engine_road_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

using namespace prefs_testing;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

QStringList allPaths(const FmTreeNode* node) {
  QStringList out;
  for (TreeNode* child : node->children()) {
    out << static_cast<FmTreeNode*>(child)->path;
    out << allPaths(static_cast<FmTreeNode*>(child));
  }
  return out;
}

// The page's "Enabled" of the node, as the property list shows it once the node is selected.
QModelIndex enabledRow(ScanEngine& page, const QString& path) {
  FmTreeModel* modules = page.moduleModel();
  FmTreeNode* node = modules->findPath(path);
  if (!node) return {};
  auto* view = page.findChild<QTreeView*>("nodesTreeView");
  for (QModelIndex up = modules->indexOf(node).parent(); up.isValid(); up = up.parent()) view->expand(up);
  view->setCurrentIndex(modules->indexOf(node));
  FmPropertyModel* props = page.propertyModel();
  for (int r = 0; r < props->rowCount(); ++r)
    if (props->index(r, 0).data().toString() == "Enabled") return props->index(r, 1);
  return {};
}

// The road's application on a display of its own with its settings in the folder's "config",
// a real engine working in the folder attached to it and the image added as a source: disk
// is null, the failure noted, when the engine or the image is missing.
class ImageRoad {
 public:
  ImageRoad(const fs::path& dir, const fs::path& image)
      : settings_((shell_testing::settingsIn((dir / "config").string()), true)), shown_(display_.useForQt()) {
    std::string error;
    engine = attachEngine(app, dir, &error);
    EXPECT_TRUE(engine) << error;
    if (engine) disk = addImage(app, *engine, image);
    EXPECT_TRUE(disk);
  }

 private:
  [[maybe_unused]] bool settings_;  // set before the display and the application start
  shell_testing::XDisplay display_;
  [[maybe_unused]] bool shown_;  // Qt pointed at the display before the application starts
  RoadApplication started_;

 public:
  AppController& app = started_.app;
  std::shared_ptr<TL::Engine> engine;
  std::shared_ptr<TL::Disk> disk;
};

// The preferences' Scan Engine page as a person opens it: null, the failure noted, when the
// dialog does not show or has no such page.
ScanEngine* openScanEnginePage(PrefsDialog& dialog) {
  dialog.show();
  const bool shown = QTest::qWaitForWindowExposed(&dialog);
  EXPECT_TRUE(shown);
  if (!shown) return nullptr;
  dialog.findChild<QListWidget*>("listWidget")->setCurrentRow(2);
  auto* page = dialog.findChild<ScanEngine*>();
  EXPECT_NE(page, nullptr);
  return page;
}

TEST(ModuleTreeRoad, SwitchingAModuleOffChangesWhatADeepScanFinds) {
  testing_support::TempDir dir;
  if (!run("command -v convert >/dev/null")) GTEST_SKIP() << "ImageMagick is not installed";
  ASSERT_TRUE(run("convert -size 96x64 gradient:red-blue '" + (dir / "a.png").string() + "'"));
  ASSERT_TRUE(run("convert -size 96x64 plasma:fractal -seed 7 '" + (dir / "b.jpg").string() + "'"));
  const fs::path image = dir / "small.img";
  ASSERT_TRUE(layOut(image, {dir / "a.png", dir / "b.jpg"}));
  const std::string before = testing_support::sha256OfFile(image);
  {
    ImageRoad road(dir.path(), image);
    ASSERT_TRUE(road.disk);
    std::vector<std::string> found = deepScan(road.app, *road.engine, *road.disk);
    ASSERT_EQ(countEnding(found, ".png"), 1u) << joined(found);
    ASSERT_EQ(countEnding(found, ".jpg"), 1u) << joined(found);

    PrefsDialog dialog(nullptr, &road.app);
    ScanEngine* page = openScanEnginePage(dialog);
    ASSERT_NE(page, nullptr);
    FmTreeModel* modules = page->moduleModel();
    const QStringList paths = allPaths(modules->rootNode());
    // Built-in modules, and definitions of the built-in text.
    for (const char* path : {"File Modules/Images/JPEG/J.jpg", "File Modules/Images/PNG",
                             "File Modules/Images/Photoshop EPS/PS6.eps", "File Modules/Images/Photoshop PCX/PS6.pcx"})
      EXPECT_TRUE(paths.contains(path)) << path << " among " << paths.join(", ").toStdString();

    // JPEG off, as a person unchecks its box in the property list.
    auto* nodesView = page->findChild<QTreeView*>("nodesTreeView");
    FmTreeNode* jpeg = modules->findPath("File Modules/Images/JPEG/J.jpg");
    ASSERT_NE(jpeg, nullptr);
    nodesView->expand(modules->indexOf(static_cast<FmTreeNode*>(jpeg->parent())).parent());
    nodesView->expand(modules->indexOf(static_cast<FmTreeNode*>(jpeg->parent())));
    nodesView->setCurrentIndex(modules->indexOf(jpeg));
    FmPropertyModel* props = page->propertyModel();
    QModelIndex enabled;
    for (int r = 0; r < props->rowCount(); ++r)
      if (props->index(r, 0).data().toString() == "Enabled") enabled = props->index(r, 1);
    ASSERT_TRUE(enabled.isValid());
    EXPECT_EQ(enabled.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    ASSERT_TRUE(props->setData(enabled, Qt::Unchecked, Qt::CheckStateRole));
    QTest::qWait(50);  // the page reads the tree back
    props = page->propertyModel();
    for (int r = 0; r < props->rowCount(); ++r)
      if (props->index(r, 0).data().toString() == "Enabled")
        EXPECT_EQ(props->index(r, 1).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    dialog.grab().save("prefs_scan_engine.png");

    found = deepScan(road.app, *road.engine, *road.disk);
    EXPECT_EQ(countEnding(found, ".png"), 1u) << joined(found);
    EXPECT_EQ(countEnding(found, ".jpg"), 0u) << joined(found);
    dialog.close();
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// A person unchecks PNG on the page while a deep scan runs: the page shows it off at once,
// with no complaint; the running scan still finds the PNG, and the next one does not.
TEST(ModuleTreeRoad, AModuleSwitchedOffWhileADeepScanRunsIsOffForTheNextScan) {
  testing_support::TempDir dir;
  if (!run("command -v convert >/dev/null")) GTEST_SKIP() << "ImageMagick is not installed";
  ASSERT_TRUE(run("convert -size 96x64 gradient:red-blue '" + (dir / "a.png").string() + "'"));
  // The PNG lies well past the scan's first read, behind zeros.
  const fs::path laid = dir / "laid.img";
  ASSERT_TRUE(layOut(laid, {dir / "a.png"}));
  const fs::path image = dir / "small.img";
  {
    std::ofstream out(image, std::ios::binary);
    out << std::string(8 << 20, '\0') << std::ifstream(laid, std::ios::binary).rdbuf();
  }
  const std::string before = testing_support::sha256OfFile(image);
  {
    ImageRoad road(dir.path(), image);
    ASSERT_TRUE(road.disk);

    PrefsDialog dialog(nullptr, &road.app);
    ScanEngine* page = openScanEnginePage(dialog);
    ASSERT_NE(page, nullptr);
    const QString png = QStringLiteral("File Modules/Images/PNG");
    QModelIndex enabled = enabledRow(*page, png);
    ASSERT_TRUE(enabled.isValid());
    EXPECT_EQ(enabled.data(Qt::CheckStateRole).toInt(), Qt::Checked);

    // The scan is held after its first read, so that the switch lands while it works.
    scan_request_pause();
    struct Resume {
      ~Resume() { scan_resume(); }
    } resume;
    bool finished = false;
    QObject context;
    QObject::connect(road.app.callbacks(), &QEngineCallbacks::engineMediaScanDidFinish, &context,
                     [&](int) { finished = true; });
    road.engine->beginDeepScan(*road.disk);
    ASSERT_TRUE(shell_testing::waitUntil([] { return scan_pause_state() == kScanPausePaused; }, 60000));
    ASSERT_TRUE(page->propertyModel()->setData(enabled, Qt::Unchecked, Qt::CheckStateRole));
    QTest::qWait(50);  // the page reads the tree back
    enabled = enabledRow(*page, png);
    EXPECT_EQ(enabled.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    dialog.grab().save("prefs_scan_engine_during_scan.png");

    scan_resume();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return finished && road.engine->state() == TL::kEngineIdle; }, 300000));
    std::vector<std::string> found;
    for (const auto& scan : road.engine->CopyScans())
      collectNames(*road.engine, road.engine->ScanChildren(*scan), &found);
    EXPECT_EQ(countEnding(found, ".png"), 1u) << joined(found);
    // The page, told when the modules took the change up, still shows it off.
    QTest::qWait(50);
    EXPECT_EQ(enabledRow(*page, png).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

    found = deepScan(road.app, *road.engine, *road.disk);
    EXPECT_EQ(countEnding(found, ".png"), 0u) << joined(found);
    dialog.close();
    // The settings tree lives as long as the process: the next test finds PNG on.
    EXPECT_TRUE(road.engine->SetBoolProp(png.toStdString() + "/enabled", true));
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// A folder's Enabled in the page is what its modules are: the built-in text module (off from
// the start) leaves its folder off and the Text folder partly on, while a folder whose modules
// are all on shows on; switching the module on in the page turns its folder on.
TEST(ModuleTreeRoad, AFoldersEnabledShowsWhatItsModulesAre) {
  testing_support::TempDir dir;
  shell_testing::settingsIn((dir / "config").string());
  shell_testing::XDisplay display;
  display.useForQt();
  RoadApplication started;
  std::string error;
  std::shared_ptr<TL::Engine> engine = attachEngine(started.app, dir.path(), &error);
  ASSERT_TRUE(engine) << error;
  PrefsDialog dialog(nullptr, &started.app);
  ScanEngine* page = openScanEnginePage(dialog);
  ASSERT_NE(page, nullptr);
  const auto state = [&](const char* path) {
    const QModelIndex enabled = enabledRow(*page, QString::fromLatin1(path));
    return enabled.isValid() ? enabled.data(Qt::CheckStateRole).toInt() : -1;
  };
  const struct {
    const char* path;
    int before, after;  // with the built-in text module as it starts, and switched on
  } cases[] = {
      {"File Modules/Text/TXT/T.txt", Qt::Unchecked, Qt::Checked},
      {"File Modules/Text/TXT", Qt::Unchecked, Qt::Checked},
      {"File Modules/Text/Postscript", Qt::Unchecked, Qt::Unchecked},
      {"File Modules/Text/HTML", Qt::Checked, Qt::Checked},
      {"File Modules/Text", Qt::PartiallyChecked, Qt::PartiallyChecked},
  };
  for (const auto& c : cases) EXPECT_EQ(state(c.path), c.before) << c.path;
  enabledRow(*page, QStringLiteral("File Modules/Text"));
  dialog.grab().save("prefs_text_folder_partly_on.png");

  const QModelIndex txt = enabledRow(*page, QStringLiteral("File Modules/Text/TXT/T.txt"));
  ASSERT_TRUE(txt.isValid());
  ASSERT_TRUE(page->propertyModel()->setData(txt, Qt::Checked, Qt::CheckStateRole));
  QTest::qWait(50);  // the page reads the tree back
  for (const auto& c : cases) EXPECT_EQ(state(c.path), c.after) << c.path;
  dialog.close();
}

}  // namespace

