// How the windows end work the person stopped, or a scan that replaced the one shown, over
// the real engine: a quick scan of a failing FAT volume (its FATs served through the project's
// FUSE program at 20 ms a failed read) cancelled in either window says it was cancelled, not
// that it found nothing, asking the drive at most the one sector on its way; a second scan's
// files are shown in the advanced window when it ends, whichever scan was shown before; a
// clone cancelled part way says how much it wrote and that the image is partial, and removes
// the image only when the person says so. Each end is photographed into the build folder;
// the images are unchanged.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/file_layer.h"
#include "qt/dialogs/clone_target.h"
#include "qt/expert/expert_window.h"
#include "qt/guided/assisted_main_window.h"
#include "qt/guided/guided_pages.h"
#include "qt/models/scan_tree_model.h"
#include "qt/shell/progress_display.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/guided/guided_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FaultyFuse;
using testing_support::TempDir;

// What a box over the window said, and the button it was answered with.
struct Box {
  QString text, informative;
};

// Makes a FAT volume of sizeKiB with the files (name in the volume, content); false when the
// tools failed.
bool makeFat(const fs::path& image, const char* options, int sizeKiB, const char* label,
             const std::vector<std::pair<std::string, std::string>>& files) {
  std::string command = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C " + std::string(options) + " -n " + label + " '" +
                        image.string() + "' " + std::to_string(sizeKiB) + " >/dev/null";
  for (const auto& [name, content] : files) {
    const fs::path local = image.parent_path() / (name + ".src");
    testing_support::writeFile(local, content);
    command += " && mcopy -i '" + image.string() + "' '" + local.string() + "' ::/" + name;
  }
  return testing_support::runCommand(command) == 0;
}

class StoppedEndings : public testing::Test {
protected:
  void SetUp() override {
    if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
      GTEST_SKIP() << "mkfs.fat and mtools are needed";
  }
  void TearDown() override {
    setModalHook(nullptr);
    fuse_.reset();
    file_forget_unreadable();
    for (const auto& [image, digest] : before_) EXPECT_EQ(testing_support::sha256OfFile(image), digest) << image;
  }

  // Serves image through FUSE with its bytes [from, to) failing at 20 ms a failed read.
  void serveFailing(const fs::path& image, uint64_t from, uint64_t to) {
    before_.emplace_back(image, testing_support::sha256OfFile(image));
    fuse_ = std::make_unique<FaultyFuse>(
        dir_, image,
        std::vector<std::string>{"--bad", std::to_string(from) + ":" + std::to_string(to), "--failed-delay", "20"});
    ASSERT_TRUE(fuse_->ready());
  }

  // A 64 MiB FAT32 volume of one-sector clusters with a file, both its FATs failing: a quick
  // scan asks the drive sector after sector for them.
  void serveFailingFats() {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const fs::path image = dir_ / "fat32.img";
    ASSERT_TRUE(makeFat(image, "-F 32 -s 1", 65536, "FAILING", {{"KEPT.TXT", "kept"}}));
    const std::string bytes = testing_support::readFile(image);
    const auto le = [&bytes](size_t at, int n) {
      uint64_t value = 0;
      for (int i = n - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
      return value;
    };
    const uint64_t reserved = le(0x0E, 2), fats = le(0x10, 1), fatSectors = le(0x24, 4);
    ASSERT_GT(fatSectors, 100u);
    serveFailing(image, reserved * 512, (reserved + fats * fatSectors) * 512);
  }

  // Waits until the drive has failed ten more reads and canPress holds, photographs shown()
  // into shot, presses, and waits for the engine to be idle. The failed reads the drive
  // served after the press reached the button: the one on its way at most.
  size_t failedAfterPress(const std::function<bool()>& canPress, const std::function<void()>& press,
                          QWidget* shown, const char* shot, const std::shared_ptr<TL::Engine>& engine) {
    const size_t start = fuse_->failedReads().size();
    if (!shell_testing::waitUntil([&] { return fuse_->failedReads().size() >= start + 10 && canPress(); }, 120000)) {
      ADD_FAILURE() << "the drive was not asked its failing sectors: " << fuse_->failedReads().size() - start
                    << " failed reads";
      return 0;
    }
    if (shown) shown->grab().save(QString::fromLatin1(shot));
    press();
    const size_t atPress = fuse_->failedReads().size();
    EXPECT_TRUE(guided_testing::idle(engine));
    return fuse_->failedReads().size() - atPress;
  }

  // Records every box (photographed into shot) and answers it with answer where it offers
  // that button, else with Ok.
  static void recordBoxes(std::vector<Box>* boxes, const char* shot,
                          QMessageBox::StandardButton answer = QMessageBox::Ok) {
    setModalHook([boxes, shot, answer](QDialog& dialog) {
      auto* box = qobject_cast<QMessageBox*>(&dialog);
      if (!box) return int(QDialog::Rejected);
      boxes->push_back({box->text(), box->informativeText()});
      box->show();
      QTest::qWait(30);
      box->grab().save(QString::fromLatin1(shot));
      return int(box->standardButtons() & answer ? answer : QMessageBox::Ok);
    });
  }

  TempDir dir_;
  std::unique_ptr<FaultyFuse> fuse_;
  std::vector<std::pair<fs::path, std::string>> before_;
};

// The advanced window: Cancel pressed while the quick scan asks the failing FATs.
TEST_F(StoppedEndings, ACancelledQuickScanSaysSoInTheAdvancedWindow) {
  ASSERT_NO_FATAL_FAILURE(serveFailingFats());
  if (IsSkipped()) return;
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  shell_testing::settingsIn((dir_ / "config").string());
  expert_testing::TestApplication started;
  AppController& app = started.app;
  std::string error;
  std::shared_ptr<TL::Engine> engine = expert_testing::attachEngine(app, dir_ / "engine", &error);
  ASSERT_TRUE(engine) << error;
  ExpertWindow* window = expert_testing::openExpertWindow(app, engine);
  std::vector<Box> boxes;
  recordBoxes(&boxes, "expert_quick_scan_cancelled.png");
  app.addFileToScan(QString::fromStdString(fuse_->file()));
  QTreeView* media = window->mediaView();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
  media->selectionModel()->select(media->model()->index(0, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  ASSERT_TRUE(guided_testing::idle(engine));
  QToolButton* quick = window->button(QStringLiteral("Quick Scan"));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return quick->isEnabled(); }, 60000));
  quick->click();
  const auto cancel = [&]() -> QPushButton* {
    ProgressDialog* progress = app.progressDialog();
    return progress ? progress->findChild<QPushButton*>(QStringLiteral("cancelButton")) : nullptr;
  };
  EXPECT_LE(failedAfterPress([&] { return cancel() && cancel()->isEnabled(); },
                             [&] { QTest::mouseClick(cancel(), Qt::LeftButton); }, app.progressDialog(),
                             "expert_quick_scan_cancelling.png", engine),
            1u);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes.empty(); }, 60000));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("The Quick Scan was canceled."))) << boxes[0].text.toStdString();
  EXPECT_FALSE(boxes[0].text.contains(QStringLiteral("unable to find"))) << boxes[0].text.toStdString();
  EXPECT_EQ(window->scansView()->model()->rowCount(), 0) << "a cancelled scan is not kept";
}

// The guided window: Cancel (Next while the scan runs) pressed at the same point.
TEST_F(StoppedEndings, ACancelledQuickScanSaysSoInTheGuidedWindow) {
  ASSERT_NO_FATAL_FAILURE(serveFailingFats());
  if (IsSkipped()) return;
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  guided_testing::QuietAnalytics analytics;
  std::shared_ptr<TL::Engine> engine;
  std::string error;
  AppController* app = guided_testing::newApplication(dir_ / "guided", &analytics, &engine, &error);
  ASSERT_TRUE(engine) << error;
  installGuidedWindow();
  AssistedMainWindow* window = guided_testing::openGuidedWindow(*app);
  std::vector<Box> boxes;
  guided_testing::UnderTheMessage under;
  setModalHook([&](QDialog& dialog) {
    auto* box = qobject_cast<QMessageBox*>(&dialog);
    if (!box) return int(QDialog::Rejected);
    boxes.push_back({box->text(), box->informativeText()});
    under = guided_testing::underTheMessage(window);
    guided_testing::shoot(window, "guided_quick_scan_cancelled.png");
    return int(QMessageBox::Ok);
  });
  [&] {
    ASSERT_TRUE(guided_testing::onPage(window, AssistedMainWindow::kWelcome, 60000));
    app->addFileToScan(QString::fromStdString(fuse_->file()));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !app->mediaList()->items().empty(); }, 60000));
    ASSERT_TRUE(guided_testing::idle(engine));
    ASSERT_NO_FATAL_FAILURE(guided_testing::toScanPageWith(window, QStringLiteral("disk.img")));
    guided_testing::clickTile(static_cast<ScanPage*>(window->page(AssistedMainWindow::kScan))->selector(), 1);
    QTest::mouseClick(window->nextButton(), Qt::LeftButton);
    ASSERT_TRUE(guided_testing::onPage(window, AssistedMainWindow::kProgress, 60000));
    QPushButton* cancel = window->nextButton();
    EXPECT_LE(failedAfterPress([&] { return cancel->isVisible() && cancel->isEnabled(); },
                               [&] { QTest::mouseClick(cancel, Qt::LeftButton); }, window,
                               "guided_quick_scan_cancelling.png", engine),
              1u);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes.empty(); }, 60000));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("The Quick Scan was canceled."))) << boxes[0].text.toStdString();
    guided_testing::expectEnded(under, QStringLiteral("Quick Scan Canceled"), false);
    ASSERT_TRUE(guided_testing::onPage(window, AssistedMainWindow::kScan, 60000));
  }();
  guided_testing::deleteApplication(app, engine);
}

// Two sources scanned one after the other in the advanced window: when the second scan ends,
// its files are the ones shown, though the first scan was shown while it ran, and though the
// window heard of the scan's start only after the engine had listed it.
TEST_F(StoppedEndings, TheAdvancedWindowShowsTheScanThatJustEnded) {
  const fs::path first = dir_ / "first.img", second = dir_ / "second.img";
  ASSERT_TRUE(makeFat(first, "-F 16", 16384, "FIRST", {{"ONE.TXT", "one"}}));
  ASSERT_TRUE(makeFat(second, "-F 16", 16384, "SECOND", {{"TWO.TXT", "two"}}));
  for (const fs::path& image : {first, second}) before_.emplace_back(image, testing_support::sha256OfFile(image));
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  shell_testing::settingsIn((dir_ / "config").string());
  expert_testing::TestApplication started;
  AppController& app = started.app;
  std::string error;
  std::shared_ptr<TL::Engine> engine = expert_testing::attachEngine(app, dir_ / "engine", &error);
  ASSERT_TRUE(engine) << error;
  ExpertWindow* window = expert_testing::openExpertWindow(app, engine);
  std::vector<Box> boxes;
  recordBoxes(&boxes, "expert_second_scan_box.png");
  app.addFileToScan(QString::fromStdString(first.string()));
  app.addFileToScan(QString::fromStdString(second.string()));
  QTreeView* media = window->mediaView();
  const auto row = [&](const QString& name) {
    QAbstractItemModel* model = media->model();
    for (int r = 0; r < model->rowCount(); ++r)
      if (model->index(r, 0).data().toString().startsWith(name)) return model->index(r, 0);
    return QModelIndex();
  };
  ASSERT_TRUE(shell_testing::waitUntil(
      [&] { return row(QStringLiteral("first.img")).isValid() && row(QStringLiteral("second.img")).isValid(); }, 60000));
  QAbstractItemModel* files = window->filesView()->model();
  // The volume's top entry once the scan shown lists it: empty while none does.
  const auto shownFile = [&](const QString& volume, const QString& name) {
    if (files->rowCount() != 1) return false;
    const QModelIndex top = files->index(0, 0);
    if (files->canFetchMore(top)) files->fetchMore(top);
    if (files->rowCount(top) != 1) return false;
    const QModelIndex folder = files->index(0, 0, top);
    if (!folder.data().toString().startsWith(volume)) return false;
    if (files->canFetchMore(folder)) files->fetchMore(folder);
    for (int r = 0; r < files->rowCount(folder); ++r)
      if (files->index(r, 0, folder).data().toString() == name) return true;
    return false;
  };
  for (const auto& [image, volumeName, fileName] :
       {std::tuple<QString, QString, QString>{QStringLiteral("first.img"), QStringLiteral("FIRST"), QStringLiteral("ONE.TXT")},
        std::tuple<QString, QString, QString>{QStringLiteral("second.img"), QStringLiteral("SECOND"),
                                              QStringLiteral("TWO.TXT")}}) {
    SCOPED_TRACE(image.toStdString());
    ASSERT_TRUE(guided_testing::idle(engine));
    media->selectionModel()->select(row(image), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QToolButton* quick = window->button(QStringLiteral("Quick Scan"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return quick->isEnabled(); }, 60000));
    const size_t scansBefore = engine->CopyScans().size();
    quick->click();
    // This thread's event loop held until the engine has run the scan and lists it, as on a
    // busy machine: the window hears of the scan's start only once it is already listed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(engine->state() == TL::kEngineIdle && engine->CopyScans().size() > scansBefore) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle && !app.progressDialog(); },
                                         120000));
    const QString volume = volumeName, name = fileName;
    EXPECT_TRUE(shell_testing::waitUntil([&] { return shownFile(volume, name); }, 60000))
        << "the files shown are not the scan that just ended";
  }
  ASSERT_EQ(window->scansView()->model()->rowCount(), 2);
  EXPECT_TRUE(boxes.empty());
  QTest::qWait(30);
  window->grab().save(QStringLiteral("expert_second_scan_shown.png"));
}

// A clone of a source whose second half fails, into a new image file, cancelled part way:
// the box names what was written of the whole and the partial image by its path, and offers
// to remove it; the image goes only when the person says Remove Image.
TEST_F(StoppedEndings, ACancelledCloneSaysTheImageIsPartialAndRemovesItOnlyWhenAsked) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path source = dir_ / "source.img";
  constexpr size_t kSize = 16 << 20;
  std::string bytes(kSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  testing_support::writeFile(source, bytes);
  ASSERT_NO_FATAL_FAILURE(serveFailing(source, kSize / 2, kSize));
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  shell_testing::settingsIn((dir_ / "config").string());
  expert_testing::TestApplication started;
  AppController& app = started.app;
  std::string error;
  std::shared_ptr<TL::Engine> engine = expert_testing::attachEngine(app, dir_ / "engine", &error);
  ASSERT_TRUE(engine) << error;
  ExpertWindow* window = expert_testing::openExpertWindow(app, engine);
  app.addFileToScan(QString::fromStdString(fuse_->file()));
  QTreeView* media = window->mediaView();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
  media->selectionModel()->select(media->model()->index(0, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  const struct {
    const char* name;
    QMessageBox::StandardButton answer;
    bool kept;
  } cases[] = {{"kept", QMessageBox::No, true}, {"removed", QMessageBox::Yes, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir_ / (std::string("clone ") + c.name + ".img");
    QString sourceNamed;
    std::vector<Box> boxes;
    const std::string shot = std::string("expert_clone_cancelled_") + c.name + ".png";
    setModalHook([&](QDialog& dialog) {
      if (auto* target = qobject_cast<CloneTarget*>(&dialog)) {
        sourceNamed = target->sourceLabel()->text();
        target->strategyBox()->setCurrentIndex(0);  // straight: what is written is the start
        target->chooseButton()->click();
        target->show();
        QTest::qWait(30);
        target->grab().save(QStringLiteral("expert_clone_target_source.png"));
        target->startButton()->click();
        return target->result();
      }
      auto* box = qobject_cast<QMessageBox*>(&dialog);
      if (!box) return int(QDialog::Rejected);
      boxes.push_back({box->text(), box->informativeText()});
      box->show();
      QTest::qWait(30);
      box->grab().save(QString::fromStdString(shot));
      return int(box->standardButtons() & c.answer ? c.answer : QMessageBox::Ok);
    });
    CloneTarget::setFileDialog(
        [&](QWidget*, const QString&, const QString&, const QString&) { return QString::fromStdString(copy.string()); });
    ASSERT_TRUE(guided_testing::idle(engine));
    QToolButton* clone = window->button(QStringLiteral("Clone"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return clone->isEnabled(); }, 60000));
    clone->click();
    const auto cancel = [&]() -> QPushButton* {
      ProgressDialog* progress = app.progressDialog();
      return progress ? progress->findChild<QPushButton*>(QStringLiteral("cancelButton")) : nullptr;
    };
    failedAfterPress([&] { return cancel() && cancel()->isEnabled(); },
                     [&] { QTest::mouseClick(cancel(), Qt::LeftButton); }, app.progressDialog(),
                     "expert_clone_cancelling.png", engine);
    CloneTarget::setFileDialog(nullptr);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes.empty(); }, 60000));
    // The dialog named the source it cloned, with its path.
    EXPECT_EQ(sourceNamed, QStringLiteral("Source: disk.img (%1)").arg(QString::fromStdString(fuse_->file())));
    ASSERT_EQ(boxes.size(), 1u);
    const QString text = boxes[0].text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("The clone was canceled. "))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(" of 16.8 MB were written; the image at %1 is partial.")
                                  .arg(QString::fromStdString(copy.string()))))
        << text.toStdString();
    EXPECT_TRUE(boxes[0].informative.startsWith(QStringLiteral("Remove the partial image?")))
        << boxes[0].informative.toStdString();
    EXPECT_EQ(fs::exists(copy), c.kept);
    if (c.kept) {
      // What was written is the source's start.
      const std::string copied = testing_support::readFile(copy);
      ASSERT_GE(copied.size(), size_t{1} << 20);
      EXPECT_EQ(copied.compare(0, 1 << 20, bytes, 0, 1 << 20), 0);
    }
    setModalHook(nullptr);
  }
}

}  // namespace
