// The Scan Engine page over the real engine: its module tree lists the built-in modules and
// the definitions of the built-in text, and switching a module off in the page changes what
// the next deep scan of a small image finds. The image's bytes do not change; screenshots of
// the page land beside the tests.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QTest>
#include <QTreeView>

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

TEST(ModuleTreeRoad, SwitchingAModuleOffChangesWhatADeepScanFinds) {
  testing_support::TempDir dir;
  if (!run("command -v convert >/dev/null")) GTEST_SKIP() << "ImageMagick is not installed";
  ASSERT_TRUE(run("convert -size 96x64 gradient:red-blue '" + (dir / "a.png").string() + "'"));
  ASSERT_TRUE(run("convert -size 96x64 plasma:fractal -seed 7 '" + (dir / "b.jpg").string() + "'"));
  const fs::path image = dir / "small.img";
  ASSERT_TRUE(layOut(image, {dir / "a.png", dir / "b.jpg"}));
  const std::string before = testing_support::sha256OfFile(image);
  shell_testing::settingsIn((dir / "config").string());
  shell_testing::XDisplay display;
  display.useForQt();
  {
    RoadApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir.path(), &error);
    ASSERT_TRUE(engine) << error;
    const std::shared_ptr<TL::Disk> disk = addImage(app, *engine, image);
    ASSERT_TRUE(disk);
    std::vector<std::string> found = deepScan(app, *engine, *disk);
    ASSERT_EQ(countEnding(found, ".png"), 1u) << joined(found);
    ASSERT_EQ(countEnding(found, ".jpg"), 1u) << joined(found);

    PrefsDialog dialog(nullptr, &app);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.findChild<QListWidget*>("listWidget")->setCurrentRow(2);
    auto* page = dialog.findChild<ScanEngine*>();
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

    found = deepScan(app, *engine, *disk);
    EXPECT_EQ(countEnding(found, ".png"), 1u) << joined(found);
    EXPECT_EQ(countEnding(found, ".jpg"), 0u) << joined(found);
    dialog.close();
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
