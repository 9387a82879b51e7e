// The guided window ends a recovery through a RAID set whose layout the members cannot tell
// from another by saying that the layout was a guess: the box names the layouts that read as
// well, and the page under it says "Recovery Complete, Layout Guessed". The set stripes a
// FAT32 volume made here over two member images in 64 KiB stripes, and is read through
// 32 KiB ones, which its metadata and its file of no known type cannot tell apart. The box
// and the page under it are photographed into the build folder; the members are unchanged.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>

#include "qt/dialogs/destination_folder.h"
#include "qt/guided/assisted_main_window.h"
#include "qt/guided/guided_pages.h"
#include "qt/guided/results_page.h"
#include "qt/models/node_tree_model.h"
#include "tests/qt/guided/guided_test_support.h"
#include "tests/qt/shell/raid_set_listing.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/striped_fat_pair.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace guided_testing;
using testing_support::TempDir;

TEST(GuidedRaidLayout, ARecoveryThroughATiedLayoutSaysTheLayoutWasAGuess) {
  TempDir dir;
  const auto pair = testing_support::makeStripedFatPair(dir.path(), "PHOTO.BIN", testing_support::kRandomFileWriter);
  if (!pair) GTEST_SKIP() << "mkfs.fat, mtools and python3 are needed";

  RecoveringWindow run(dir.path(), QStringLiteral("guided_raid_layout_guessed"));
  ASSERT_TRUE(run.reason().empty()) << run.reason();
  AppController*& app = run.app;
  std::shared_ptr<TL::Engine>& engine = run.engine;
  AssistedMainWindow* window = run.window;
  const RecoveryEnding& ending = run.ending;
  const QString& box = ending.box;
  const QString setName = QStringLiteral("Striped Pair");
  [&] {
    ASSERT_TRUE(onPage(window, AssistedMainWindow::kWelcome, 60000));
    ASSERT_TRUE(shell_testing::listStripedSet(*app, *engine, {pair->a, pair->b}, 32768, setName));
    ASSERT_TRUE(idle(engine));
    ASSERT_NO_FATAL_FAILURE(toScanPageWith(window, setName));
    ASSERT_NO_FATAL_FAILURE(scanToResults(window, engine));
    ASSERT_NO_FATAL_FAILURE(markTopRow(window, engine, [](uint64_t marked) { return marked == 2; }));
    ASSERT_NO_FATAL_FAILURE(recoverToTheEnding(window, engine, ending));
  }();
  setModalHook(nullptr);
  DestinationFolder::setChooser(nullptr);

  EXPECT_TRUE(box.startsWith(QStringLiteral("Recovery Complete, Layout Guessed\n\nTessaril has recovered 2 file(s).")))
      << box.toStdString();
  EXPECT_TRUE(box.contains(QStringLiteral("Layout guessed: the volume reads as well through "))) << box.toStdString();
  EXPECT_TRUE(box.contains(QStringLiteral("stripe 65536"))) << box.toStdString();
  expectEnded(ending.under, QStringLiteral("Recovery Complete, Layout Guessed"), true);

  deleteApplication(app, engine);
  EXPECT_TRUE(testing_support::readFile(pair->a) == pair->bytesA && testing_support::readFile(pair->b) == pair->bytesB);
}

}  // namespace
