// How the guided window names the medium of a scan, as a person meets it on a real X display:
// an image attached as a loop device that holds one labelled volume is listed, scanned and
// recovered from by that volume's name, and keeps it while its loop device is gone (the
// results page's title and status, the advanced window's scan list, the recovery folder); a
// name too long for the window is cut in its middle, and the two-line status under it stays
// clear of it; while its medium is gone Preview is off and says why. Every state is
// photographed into the build folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QToolButton>
#include <filesystem>
#include <string>

#include "qt/dialogs/destination_folder.h"
#include "qt/guided/results_page.h"
#include "qt/models/node_tree_model.h"
#include "qt/models/scan_tree_model.h"
#include "qt/shell/window_ports.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/guided/guided_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace guided_testing;
using testing_support::runCommand;
using testing_support::TempDir;

// The engine of the application with the machine's drives listed, as the application starts
// it: a loop device is a drive like any other.
std::shared_ptr<TL::Engine> attachEngineWithDrives(AppController& app, const fs::path& dir) {
  auto* callbacks = new QEngineCallbacks;  // the controller's, deleted after the engine's shutdown
  TL::EngineParams params;
  params.programName = "Tessaril";
  params.homeDir = norvale::u8string(dir.string().c_str());
  params.callbacks = callbacks;
  params.devices = true;
  params.workspaceBase = norvale::u8string((dir / "base").string().c_str());
  params.settingsFolder = norvale::u8string((dir / "settings").string().c_str());
  fs::create_directories(dir / "base");
  fs::create_directories(dir / "settings");
  norvale::u8string message;
  std::shared_ptr<TL::Engine> engine = TLEngine::create(params, message);
  if (!engine) {
    delete callbacks;
    return nullptr;
  }
  app.attachEngine(engine, callbacks, new MediaList(engine, callbacks));
  return engine;
}

// One application and guided window for the program, on an X display of its own.
class GuidedNames : public testing::Test {
protected:
  static void SetUpTestSuite() {
    if (const std::string why = testing_support::loopUnavailable({"mkfs.fat", "mcopy"}); !why.empty()) {
      unavailable_ = why;
      return;
    }
    dir_ = new TempDir;
    display_ = new shell_testing::XDisplay;
    ASSERT_TRUE(display_->useForQt()) << "Xvfb did not start";
    shell_testing::settingsIn((dir_->path() / "config").string());
    static int argc = 1;
    static char name[] = "tessaril";
    static char* argv[] = {name, nullptr};
    app_ = new AppController(argc, argv);
    nameApplication(*app_);
    setAppAnalyticsClient(&analytics_);
    engine_ = attachEngineWithDrives(*app_, dir_->path());
    ASSERT_TRUE(engine_);
    installGuidedWindow();
    window_ = openGuidedWindow(*app_);
  }
  static void TearDownTestSuite() {
    DestinationFolder::setChooser(nullptr);
    if (app_) deleteApplication(app_, engine_);
    delete display_;
    delete dir_;
  }
  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
    ASSERT_TRUE(idle(engine_));
    boxes_.clear();
    // The tests share one engine, so a guided scan of an earlier test is still listed when a
    // later one scans, and the window rightly asks before replacing it: the person agrees.
    setModalHook([this](QDialog& dialog) {
      auto* box = qobject_cast<QMessageBox*>(&dialog);
      if (!box) return int(QMessageBox::Ok);
      boxes_ << box->text();
      return int(box->standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok);
    });
    ASSERT_TRUE(restartAtWelcome(window_));
  }

  static ScanResultsPage* results() { return static_cast<ScanResultsPage*>(window_->page(AssistedMainWindow::kResults)); }

  // A quick scan of the medium whose row holds text, to the results page, its first row marked.
  void quickScan(const QString& text) {
    ASSERT_TRUE(shell_testing::waitUntil(
        [&] {
          for (const auto& item : app_->mediaList()->items())
            if (item->displayName().contains(text)) return true;
          return false;
        },
        60000))
        << "not listed: " << text.toStdString();
    ASSERT_TRUE(idle(engine_));
    ASSERT_NO_FATAL_FAILURE(toScanPageWith(window_, text));
    ASSERT_NO_FATAL_FAILURE(scanToResults(window_, engine_, 1, [&] { return boxes_.join('|').toStdString(); }));
    NodeTreeModel* files = results()->model();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return files->rowCount() >= 1; }, 60000));
    ASSERT_NO_FATAL_FAILURE(markTopRow(window_, engine_, [](uint64_t marked) { return marked > 0; }));
  }

  // The media list read again, as a device event or File > Refresh Drives List asks.
  static void reload() {
    engine_->beginReloadMedia();
    QTest::qWait(200);
    ASSERT_TRUE(idle(engine_));
    QTest::qWait(200);
  }

  // The page's head as a person reads it: the title drawn whole or cut in its middle, never
  // under the buttons beside it, and the status in full below it.
  static void expectAClearHead(const char* where) {
    SCOPED_TRACE(where);
    // A new title or status asks for a new layout through a posted event; on a busy machine
    // the test may get here before the event loop came to it. Measured once it is done, as
    // a person sees the window.
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    ElidedLabel* title = window_->titleLabel();
    QLabel* status = window_->statusLabel();
    QWidget* preview = window_->previewButton();
    const QRect titleBox(title->mapTo(window_, QPoint(0, 0)), title->size());
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->shownText()), title->contentsRect().width());
    if (preview->isVisible()) EXPECT_LT(titleBox.right(), preview->mapTo(window_, QPoint(0, 0)).x());
    if (status->isVisible()) {
      const QRect statusBox(status->mapTo(window_, QPoint(0, 0)), status->size());
      EXPECT_GT(statusBox.top(), titleBox.bottom()) << "the status runs over the title";
      EXPECT_GE(status->height(), status->heightForWidth(status->width())) << "the status is cut";
      EXPECT_LE(statusBox.bottom(), window_->page(AssistedMainWindow::kResults)->mapTo(window_, QPoint(0, 0)).y())
          << "the status runs into the page";
    }
  }

  static inline std::string unavailable_;
  static inline TempDir* dir_ = nullptr;
  static inline shell_testing::XDisplay* display_ = nullptr;
  static inline AppController* app_ = nullptr;
  static inline std::shared_ptr<TL::Engine> engine_;
  static inline AssistedMainWindow* window_ = nullptr;
  static inline QuietAnalytics analytics_;
  QStringList boxes_;
};

TEST_F(GuidedNames, AnImagesDriveKeepsTheNameItWasScannedByWhileItsLoopDeviceIsGone) {
  // An image in a folder with a long path, holding one FAT volume labelled STICK with a file.
  const fs::path folder = dir_->path() / "images kept for the recovery of the holiday pictures";
  fs::create_directories(folder);
  const fs::path image = folder / "disk.img";
  ASSERT_EQ(runCommand("truncate -s 64M '" + image.string() + "' && mkfs.fat -F 32 -n STICK '" + image.string() +
                       "' >/dev/null && echo hello > '" + (dir_->path() / "a.txt").string() + "' && mcopy -i '" +
                       image.string() + "' '" + (dir_->path() / "a.txt").string() + "' ::"),
            0);
  auto loop = std::make_unique<testing_support::LoopDevice>();
  ASSERT_TRUE(loop->attach(*dir_, image));
  const std::string before = testing_support::sha256OfFile(image);
  ASSERT_NO_FATAL_FAILURE(reload());

  ASSERT_NO_FATAL_FAILURE(quickScan(QStringLiteral("STICK")));
  EXPECT_EQ(window_->titleLabel()->text(), QStringLiteral("STICK"));
  shoot(window_, "guided_names_loop_connected.png");

  // The scan's own record, which the advanced window's scan list draws, names it so too.
  const std::shared_ptr<TL::Scan> scan = results()->scan();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(ScanTreeNode(scan).mediaName(), QStringLiteral("STICK"));

  // Recovered: into a folder named after it.
  const fs::path out = dir_->path() / "out";
  fs::create_directories(out);
  DestinationFolder::setChooser([&](const QString&, const QString&) { return QString::fromStdString(out.string()); });
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes_.isEmpty(); }, 120000));
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kResults, 1000));
  ASSERT_TRUE(idle(engine_));
  EXPECT_TRUE(boxes_.front().startsWith(QStringLiteral("Recovery Complete"))) << boxes_.join('|').toStdString();
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(out)) made.push_back(entry.path().filename().string());
  EXPECT_EQ(made, std::vector<std::string>{"Recovered Files from STICK"});

  // The loop device goes: the same name, marked disconnected, and the status says it again.
  ASSERT_TRUE(loop->detach());
  ASSERT_NO_FATAL_FAILURE(reload());
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window_->titleLabel()->text().endsWith(QStringLiteral("(disconnected)")); },
                                       60000));
  EXPECT_EQ(window_->titleLabel()->text(), QStringLiteral("STICK (disconnected)"));
  EXPECT_EQ(window_->statusLabel()->text(),
            QStringLiteral("\"STICK\" is not connected. Connect it again (an image file: put it back where it was) to recover files from this scan."));
  ASSERT_NE(results()->scan(), nullptr);
  EXPECT_EQ(ScanTreeNode(results()->scan()).mediaName(), QStringLiteral("STICK"));
  expectAClearHead("disconnected");
  shoot(window_, "guided_names_loop_disconnected.png");

  // Attached again (another loop device, as a new attach gives): the scan finds it.
  loop = std::make_unique<testing_support::LoopDevice>();
  ASSERT_TRUE(loop->attach(*dir_, image));
  ASSERT_NO_FATAL_FAILURE(reload());
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window_->titleLabel()->text() == QStringLiteral("STICK"); }, 60000))
      << window_->titleLabel()->text().toStdString();
  EXPECT_FALSE(window_->statusLabel()->text().contains(QStringLiteral("is not connected")));
  loop.reset();
  ASSERT_NO_FATAL_FAILURE(reload());
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

TEST_F(GuidedNames, ALongNameIsCutInItsMiddleAndTheStatusStaysClearOfIt) {
  const QString name =
      QStringLiteral("a copy of the memory card from the camera taken on the long summer holiday of 2019.img");
  const fs::path image = dir_->path() / name.toStdString();
  ASSERT_EQ(runCommand("truncate -s 16M '" + image.string() + "' && mkfs.fat -n CARD '" + image.string() +
                       "' >/dev/null && echo hello > '" + (dir_->path() / "b.txt").string() + "' && mcopy -i '" +
                       image.string() + "' '" + (dir_->path() / "b.txt").string() + "' ::"),
            0);
  app_->addFileToScan(QString::fromStdString(image.string()));
  ASSERT_TRUE(idle(engine_));
  ASSERT_NO_FATAL_FAILURE(quickScan(QStringLiteral("memory card")));

  ElidedLabel* title = window_->titleLabel();
  EXPECT_EQ(title->text(), name);
  EXPECT_TRUE(title->shownText().startsWith(QStringLiteral("a copy")) && title->shownText().endsWith(QStringLiteral(".img")) &&
              title->shownText().contains(QChar(0x2026)))
      << title->shownText().toStdString();
  expectAClearHead("connected");
  shoot(window_, "guided_names_long_connected.png");

  // The file goes away (its folder unmounted, say): the two-line status under the cut title.
  const fs::path away = dir_->path() / "away.img";
  fs::rename(image, away);
  ASSERT_NO_FATAL_FAILURE(reload());
  ASSERT_TRUE(shell_testing::waitUntil([&] { return title->text().endsWith(QStringLiteral("(disconnected)")); }, 60000));
  EXPECT_EQ(title->text(), name + QStringLiteral(" (disconnected)"));
  EXPECT_TRUE(title->shownText().endsWith(QStringLiteral("(disconnected)"))) << title->shownText().toStdString();
  expectAClearHead("disconnected");
  // Preview reads the file from the medium as Recover does: off, and saying why.
  QToolButton* preview = window_->previewButton();
  EXPECT_TRUE(preview->isVisible());
  EXPECT_FALSE(preview->isEnabled());
  EXPECT_EQ(preview->toolTip(),
            QStringLiteral("\"%1\" is not connected. Connect it again (an image file: put it back where it was) to preview files from this scan.").arg(name));
  EXPECT_FALSE(window_->nextButton()->isEnabled());
  shoot(window_, "guided_names_long_disconnected.png");
  fs::rename(away, image);
  ASSERT_NO_FATAL_FAILURE(reload());
  ASSERT_TRUE(shell_testing::waitUntil([&] { return title->text() == name; }, 60000)) << title->text().toStdString();
  // Back: Preview is what the program has for it (this test's folder has no previewer).
  EXPECT_EQ(preview->toolTip(), windowUnavailableText());
}

}  // namespace
