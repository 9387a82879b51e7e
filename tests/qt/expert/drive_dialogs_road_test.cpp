// The drive windows as a person meets them from the advanced window over the real engine: the
// drive parameters of an added image changed and reset, an allocation-block layout chosen for
// a scanned HFS+ volume, a clone of an image into a new image file (and the next source's
// clone, which starts with no destination and asks before it replaces a file), and the
// drive-failure window fed a flood of failed reads through the controller, where the list
// stays bounded and the notices come once per drive per interval.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QComboBox>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <filesystem>
#include <set>

#include "backend/engine/scan_driver.h"
#include "backend/sources/slow_read_monitor.h"
#include "qt/dialogs/allocation_block_dialog.h"
#include "qt/dialogs/clone_target.h"
#include "qt/dialogs/drive_dialogs.h"
#include "qt/dialogs/drive_failure.h"
#include "qt/dialogs/drive_params.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/scan_tree_model.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/progress_display.h"
#include "qt/models/small_widgets.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/loop_device.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace expert_testing;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// One advanced window over a real engine in a folder of the test's own, on an X display.
// With devices, the engine lists the machine's drives too (loop devices included).
struct Road {
  explicit Road(const TempDir& dir, bool devices = false) {
    shell_testing::settingsIn((dir / "config").string());
    display.useForQt();
    started = std::make_unique<TestApplication>();
    installDriveDialogs();
    std::string error;
    engine = attachEngine(started->app, dir.path(), &error, devices);
    EXPECT_TRUE(engine) << error;
    if (engine) window = openExpertWindow(started->app, engine);
  }
  ~Road() {
    setModalHook(nullptr);
    setAppAnalyticsClient(nullptr);
  }
  // Adds the image and selects it in the media pane.
  bool addAndSelect(const fs::path& image) {
    started->app.addFileToScan(QString::fromStdString(image.string()));
    QTreeView* media = window->mediaView();
    if (!shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000)) return false;
    media->selectionModel()->select(media->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    return true;
  }
  bool idle() {
    return shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000);
  }

  shell_testing::XDisplay display;
  std::unique_ptr<TestApplication> started;
  std::shared_ptr<TL::Engine> engine;
  ExpertWindow* window = nullptr;
};

TEST(DriveDialogsRoad, DriveParametersChangedCancelledAndReset) {
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  {
    Road road(dir);
    ASSERT_TRUE(road.window);
    ASSERT_TRUE(road.addAndSelect(image));
    const std::shared_ptr<TL::Disk> disk = road.window->selectedMediaNode()->disk();
    ASSERT_EQ(disk->blockSize(), 512u);
    MediaParams original;
    ASSERT_EQ(road.engine->MediaGetParams(disk->mediaId(), &original), 0);
    ASSERT_GT(original.orig_stop_pos, 8 * 512);
    const QString lastSector = QString::number(original.orig_stop_pos / 512);

    std::function<void(DriveParams&)> step;
    int opened = 0;
    setModalHook([&](QDialog& dialog) {
      auto* params = qobject_cast<DriveParams*>(&dialog);
      if (!params) return int(QDialog::Rejected);
      ++opened;
      EXPECT_EQ(params->windowModality(), Qt::WindowModal);
      step(*params);
      return params->result();
    });
    QToolButton* button = road.window->button(QStringLiteral("Set Drive Parameters"));
    ASSERT_TRUE(button->isEnabled());

    // Which entries OK takes: inside the original range and not empty.
    step = [&](DriveParams& params) {
      EXPECT_EQ(params.startLineEdit()->text(), QStringLiteral("0"));
      EXPECT_EQ(params.endLineEdit()->text(), lastSector);
      const QString past = QString::number(original.orig_stop_pos / 512 + 1);
      const struct {
        QString start, end;
        bool ok;
      } cases[] = {
          {QStringLiteral("0"), lastSector, true},
          {QStringLiteral("5"), QStringLiteral("5"), false},
          {QStringLiteral("4"), QStringLiteral("5"), true},
          {QString(), QStringLiteral("5"), true},  // an empty start is sector 0
          {QStringLiteral("0"), past, false},
          {QStringLiteral("0"), QStringLiteral("36028797018963968"), false},     // offset past 2^63
          {QStringLiteral("0"), QStringLiteral("99999999999999999999"), false},  // past 2^64
      };
      for (const auto& c : cases) {
        params.startLineEdit()->setText(c.start);
        params.endLineEdit()->setText(c.end);
        EXPECT_EQ(params.okButton()->isEnabled(), c.ok) << c.start.toStdString() << ".." << c.end.toStdString();
      }
      // Letters never reach a field.
      params.startLineEdit()->clear();
      QTest::keyClicks(params.startLineEdit(), QStringLiteral("1x2"));
      EXPECT_EQ(params.startLineEdit()->text(), QStringLiteral("12"));
      params.startLineEdit()->setText(QStringLiteral("4"));
      params.endLineEdit()->setText(QString::number(original.orig_stop_pos / 512 - 8));
      params.show();
      params.grab().save(QStringLiteral("drive_params_dialog.png"));
      params.okButton()->click();
    };
    button->click();
    EXPECT_EQ(opened, 1);
    ASSERT_TRUE(road.idle());
    MediaParams changed;
    ASSERT_EQ(road.engine->MediaGetParams(disk->mediaId(), &changed), 0);
    EXPECT_EQ(changed.start_pos, 4 * 512);
    EXPECT_EQ(changed.stop_pos, original.orig_stop_pos - 8 * 512);
    EXPECT_EQ(changed.orig_start_pos, original.orig_start_pos);
    EXPECT_EQ(changed.orig_stop_pos, original.orig_stop_pos);

    // The media list came back after the reload the accepted dialog asked for.
    QTreeView* media = road.window->mediaView();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
    media->selectionModel()->select(media->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    // Cancel changes nothing; the dialog shows the range now in force.
    step = [&](DriveParams& params) {
      EXPECT_EQ(params.startLineEdit()->text(), QStringLiteral("4"));
      params.startLineEdit()->setText(QStringLiteral("0"));
      params.buttonBox()->button(QDialogButtonBox::Cancel)->click();
    };
    button->click();
    MediaParams kept;
    ASSERT_EQ(road.engine->MediaGetParams(disk->mediaId(), &kept), 0);
    EXPECT_EQ(kept.start_pos, changed.start_pos);
    EXPECT_EQ(kept.stop_pos, changed.stop_pos);

    // Reset offers the original range again, and OK puts it back.
    step = [&](DriveParams& params) {
      params.buttonBox()->button(QDialogButtonBox::Reset)->click();
      EXPECT_EQ(params.startLineEdit()->text(), QStringLiteral("0"));
      EXPECT_EQ(params.endLineEdit()->text(), lastSector);
      EXPECT_TRUE(params.okButton()->isEnabled());
      params.okButton()->click();
    };
    button->click();
    EXPECT_EQ(opened, 3);
    ASSERT_TRUE(road.idle());
    MediaParams reset;
    ASSERT_EQ(road.engine->MediaGetParams(disk->mediaId(), &reset), 0);
    EXPECT_EQ(reset.start_pos, original.orig_start_pos);
    EXPECT_EQ(reset.stop_pos, original.orig_stop_pos);
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// The media list shows what a range set by the drive parameters holds, at once: its size, and
// the volume or partitions found in it. An MBR disk image narrowed to each partition in turn
// shows that partition's size and file system, and the whole image again after Reset.
TEST(DriveDialogsRoad, TheMediaListShowsWhatTheDriveParametersRangeHolds) {
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/disk-mbr.img.gz", dir.path(), "disk-mbr.img");
  REQUIRE_FIXTURE(!image.empty(), "images/disk-mbr.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  {
    Road road(dir);
    ASSERT_TRUE(road.window);
    ASSERT_TRUE(road.addAndSelect(image));
    QAbstractItemModel* media = road.window->mediaView()->model();
    const int sizeColumn = 1, contentColumn = 4;
    ASSERT_EQ(media->headerData(sizeColumn, Qt::Horizontal).toString(), QStringLiteral("Size"));
    ASSERT_EQ(media->headerData(contentColumn, Qt::Horizontal).toString(), QStringLiteral("Content"));
    const auto rowText = [&] {
      const QModelIndex row = media->index(0, 0);
      return QStringLiteral("%1 | %2 | %3 children")
          .arg(row.siblingAtColumn(sizeColumn).data().toString(), row.siblingAtColumn(contentColumn).data().toString())
          .arg(media->rowCount(row));
    };
    ASSERT_EQ(rowText().toStdString(), "65 MB | MBR | 2 children");

    const struct {
      const char* what;
      QString start, end;  // sectors; empty: Reset
      QString shown;
    } cases[] = {
        {"the FAT32 partition", QStringLiteral("2048"), QStringLiteral("75776"), QStringLiteral("37.7 MB | FAT32 | 0 children")},
        {"the NTFS partition", QStringLiteral("75776"), QStringLiteral("124928"), QStringLiteral("25.2 MB | NTFS | 0 children")},
        {"the whole image again", QString(), QString(), QStringLiteral("65 MB | MBR | 2 children")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      setModalHook([&](QDialog& dialog) {
        auto* params = qobject_cast<DriveParams*>(&dialog);
        if (!params) return int(QDialog::Rejected);
        if (c.start.isEmpty()) {
          params->buttonBox()->button(QDialogButtonBox::Reset)->click();
        } else {
          params->startLineEdit()->setText(c.start);
          params->endLineEdit()->setText(c.end);
        }
        params->okButton()->click();
        return params->result();
      });
      road.window->mediaView()->selectionModel()->select(media->index(0, 0),
                                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      road.window->button(QStringLiteral("Set Drive Parameters"))->click();
      ASSERT_TRUE(road.idle());
      EXPECT_TRUE(shell_testing::waitUntil([&] { return media->rowCount() == 1 && rowText() == c.shown; }, 20000))
          << rowText().toStdString();
      road.window->grab().save(QStringLiteral("drive_params_range_%1.png").arg(&c - cases));
    }
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

TEST(DriveDialogsRoad, AllocationBlockLayoutChosenForAScannedHfsPlusVolume) {
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/hfsplus.img.gz", dir.path(), "hfsplus.img");
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  {
    Road road(dir);
    ASSERT_TRUE(road.window);
    AppController& app = road.started->app;
    setModalHook([](QDialog&) { return int(QMessageBox::Ok); });
    ASSERT_TRUE(road.addAndSelect(image));

    // Without a selected found file the entry is off.
    auto* abl = app.menuBar()->findChild<QAction*>(QStringLiteral("ablAction"));
    ASSERT_TRUE(abl);
    EXPECT_FALSE(abl->isEnabled());

    road.window->button(QStringLiteral("Quick Scan"))->click();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return app.progressDialog() == nullptr; }, 120000));
    ASSERT_TRUE(road.idle());
    QTest::qWait(50);
    QTreeView* filesView = road.window->filesView();
    QAbstractItemModel* files = filesView->model();
    ASSERT_EQ(files->rowCount(), 1);
    const QModelIndex top = files->index(0, 0);
    if (files->canFetchMore(top)) files->fetchMore(top);
    ASSERT_GE(files->rowCount(top), 1);
    const QModelIndex volume = files->index(0, 0, top);
    const QModelIndex letters = childNamed(files, volume, QStringLiteral("Letters"));
    ASSERT_TRUE(letters.isValid());
    const QModelIndex file = childNamed(files, letters, QStringLiteral("alpha-large.dat"));
    ASSERT_TRUE(file.isValid());
    filesView->selectionModel()->select(file, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_TRUE(abl->isEnabled());
    const int64_t keyref = road.window->selectedFoundNode().node->keyref();

    abl->trigger();
    AllocationBlockDialog* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<AllocationBlockDialog*>(w)) dialog = found;
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);

    // The rows are the engine's candidates but its last (the person's own) entry.
    int32_t current = -1;
    const std::vector<AblLayoutRecord> entries = road.engine->CopyABL(keyref, &current);
    ASSERT_GE(entries.size(), 2u) << "the HFS+ scan offers no layouts";
    const int shown = std::min<int>(int(entries.size()) - 1, AllocationBlockDialog::kRows);
    for (int i = 0; i < AllocationBlockDialog::kRows; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(dialog->radio(i)->isEnabled(), i < shown);
      EXPECT_EQ(dialog->sizeEdit(i)->text(),
                i < shown ? QString::number(entries[size_t(i)].block_size) : QString());
      EXPECT_EQ(dialog->offsetEdit(i)->text(), i < shown ? QString::number(entries[size_t(i)].offset) : QString());
      EXPECT_EQ(dialog->radio(i)->isChecked(), i == current);
    }
    EXPECT_EQ(entries[0].block_size, 4096);
    dialog->grab().save(QStringLiteral("allocation_block_dialog.png"));

    // Choosing a row hands its index to the engine at once (the volume offers one candidate,
    // which a click must not uncheck).
    const int chosen = shown - 1;
    dialog->radio(chosen)->click();
    int32_t now = -1;
    road.engine->CopyABL(keyref, &now);
    EXPECT_EQ(now, chosen);
    for (int i = 0; i < shown; ++i) EXPECT_EQ(dialog->radio(i)->isChecked(), i == chosen);

    // Deselecting the file empties the rows and turns the entry off.
    filesView->clearSelection();
    EXPECT_FALSE(abl->isEnabled());
    for (int i = 0; i < AllocationBlockDialog::kRows; ++i) {
      EXPECT_FALSE(dialog->radio(i)->isEnabled());
      EXPECT_TRUE(dialog->sizeEdit(i)->text().isEmpty());
    }
    ASSERT_TRUE(road.idle());
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

TEST(DriveDialogsRoad, CloneToANewImageFileFromTheExpertWindow) {
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  const fs::path copy = dir / "copy" / "fat32 clone.img";
  fs::create_directories(copy.parent_path());
  {
    Road road(dir);
    ASSERT_TRUE(road.window);
    AppController& app = road.started->app;
    ASSERT_TRUE(road.addAndSelect(image));
    CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString&, const QString&) {
      return QString::fromStdString(copy.string());
    });
    QStringList boxes;
    setModalHook([&](QDialog& dialog) {
      if (auto* target = qobject_cast<CloneTarget*>(&dialog)) {
        // The image itself is no destination; the file is.
        QAbstractItemModel* model = target->mediaTreeView()->model();
        EXPECT_EQ(model->rowCount(), 1);
        EXPECT_FALSE(model->index(0, 0).flags() & Qt::ItemIsEnabled);
        EXPECT_FALSE(model->index(0, 0).data(Qt::ToolTipRole).toString().isEmpty());
        EXPECT_FALSE(target->startButton()->isEnabled());
        target->strategyBox()->setCurrentIndex(0);
        target->chooseButton()->click();
        target->show();
        target->grab().save(QStringLiteral("clone_target_expert.png"));
        target->startButton()->click();
        return target->result();
      }
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
      return int(QMessageBox::Ok);
    });
    QToolButton* clone = road.window->button(QStringLiteral("Clone"));
    ASSERT_TRUE(clone->isEnabled());
    clone->click();
    EXPECT_NE(app.progressDialog(), nullptr);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes.isEmpty(); }, 120000));
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Clone has completed successfully.")});
    EXPECT_EQ(app.progressDialog(), nullptr);
    ASSERT_TRUE(road.idle());
    CloneTarget::setFileDialog(nullptr);
  }
  EXPECT_EQ(testing_support::sha256OfFile(copy), before);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// The row (top level or one level down) of the medium read through a device path.
QModelIndex deviceRow(QAbstractItemModel* model, const std::string& device) {
  auto matches = [&](const QModelIndex& row) {
    auto* node = static_cast<MediaTreeNode*>(TreeModel::nodeOf(row));
    return node && node->disk() && node->disk()->rawPath() == device;
  };
  for (int r = 0; r < model->rowCount(); ++r) {
    const QModelIndex top = model->index(r, 0);
    if (matches(top)) return top;
    for (int c = 0; c < model->rowCount(top); ++c)
      if (matches(model->index(c, 0, top))) return model->index(c, 0, top);
  }
  return {};
}

// The row of a file added to scan.
QModelIndex fileRow(QAbstractItemModel* model, const fs::path& file) {
  for (int r = 0; r < model->rowCount(); ++r) {
    auto* node = static_cast<MediaTreeNode*>(TreeModel::nodeOf(model->index(r, 0)));
    if (node && node->filePath() == QString::fromStdString(file.string())) return model->index(r, 0);
  }
  return {};
}

bool isMountPoint(const fs::path& folder) {
  return testing_support::runCommand("mountpoint -q '" + folder.string() + "'") == 0;
}

// A clone onto a drive (a loop device over an image file) with an ext4 volume mounted from
// it: Start Clone asks first, naming the drive and the mount, before anything is unmounted or
// written; No leaves the drive, its mount and its files as they were. Yes then clones.
TEST(DriveDialogsRoad, CloneOntoAMountedDriveAsksBeforeAnythingIsUnmountedOrWritten) {
  if (const std::string why = testing_support::loopUnavailable({"mkfs.ext4", "mountpoint"}); !why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/fat12-floppy.img.gz", dir.path(), "floppy.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat12-floppy.img.gz");
  const std::string source = testing_support::readFile(image);
  // Written in full at once: a lazily initialised volume would keep writing after its mount.
  const fs::path driveImage = dir / "drive.img";
  ASSERT_TRUE(testing_support::makeImage(driveImage, 16 << 20));
  ASSERT_EQ(testing_support::runCommand("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 '" +
                                        driveImage.string() + "' >/dev/null 2>&1"),
            0);
  testing_support::LoopDevice drive(dir, driveImage);
  ASSERT_FALSE(drive.path().empty());
  const fs::path mounted = dir / "mounted";
  ASSERT_TRUE(drive.mount(drive.path(), mounted.string(), "ext4 -o noatime"));
  testing_support::writeFile(mounted / "kept.txt", "a file on the drive\n");
  ASSERT_EQ(testing_support::runCommand("sync"), 0);
  const std::string driveBefore = testing_support::sha256OfFile(driveImage);
  {
    Road road(dir, true);
    ASSERT_TRUE(road.window);
    AppController& app = road.started->app;
    app.addFileToScan(QString::fromStdString(image.string()));
    QTreeView* media = road.window->mediaView();
    ASSERT_TRUE(shell_testing::waitUntil(
        [&] { return fileRow(media->model(), image).isValid() && deviceRow(media->model(), drive.path()).isValid(); },
        60000));
    media->selectionModel()->select(fileRow(media->model(), image),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    QStringList boxes;
    QMessageBox::StandardButton answer = QMessageBox::No;
    bool stayedOpen = false;
    setModalHook([&](QDialog& dialog) {
      if (auto* target = qobject_cast<CloneTarget*>(&dialog)) {
        target->show();
        QTreeView* view = target->mediaTreeView();
        const QModelIndex row = deviceRow(view->model(), drive.path());
        EXPECT_TRUE(row.isValid() && (row.flags() & Qt::ItemIsEnabled));
        view->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        target->grab().save(QStringLiteral("clone_target_drive.png"));
        target->startButton()->click();
        // A No keeps the dialog open, as the person left it; Cancel then closes it.
        stayedOpen = target->isVisible() && target->result() != QDialog::Accepted;
        if (stayedOpen) target->reject();
        return target->result();
      }
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        boxes << box->text();
        if (box->standardButtons() & QMessageBox::Yes) {
          // Asked while the volume is still mounted and the drive untouched.
          EXPECT_TRUE(isMountPoint(mounted));
          EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
          box->show();
          box->grab().save(QStringLiteral("clone_overwrite_question.png"));
          return int(answer);
        }
      }
      return int(QMessageBox::Ok);
    });
    QToolButton* clone = road.window->button(QStringLiteral("Clone"));
    ASSERT_TRUE(clone->isEnabled());
    clone->click();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("This operation will overwrite data on \""))) << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].contains(QString::fromStdString(drive.path()))) << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].contains(QString::fromStdString(fs::canonical(mounted).string()))) << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].endsWith(QStringLiteral("Are you sure you want to continue?"))) << boxes[0].toStdString();
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(app.progressDialog(), nullptr);
    ASSERT_TRUE(road.idle());
    QTest::qWait(200);
    EXPECT_TRUE(isMountPoint(mounted));
    EXPECT_EQ(testing_support::readFile(mounted / "kept.txt"), "a file on the drive\n");
    EXPECT_EQ(testing_support::sha256OfFile(driveImage), driveBefore);

    // Yes: the volume is unmounted and the drive takes the copy.
    boxes.clear();
    answer = QMessageBox::Yes;
    clone->click();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return boxes.size() == 2; }, 120000));
    EXPECT_EQ(boxes[1], QStringLiteral("Clone has completed successfully."));
    ASSERT_TRUE(road.idle());
  }
  EXPECT_FALSE(isMountPoint(mounted));
  EXPECT_EQ(testing_support::readFile(driveImage).substr(0, source.size()), source);
  EXPECT_EQ(testing_support::readFile(image), source);
}

// The clone dialog is kept between clones: after one source was cloned into a new image
// file, the next source's dialog starts with no destination, and choosing that file again is
// asked about, naming it, before Start Clone takes it; No leaves it as it was. That clone,
// added as a source from the same folder and cloned onto itself, is refused with the engine's
// reason, never a general error, and is not written either.
TEST(DriveDialogsRoad, ASecondSourcesCloneNeverReplacesTheFirstClonesFileWithoutAQuestion) {
  TempDir dir;
  const fs::path first = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  REQUIRE_FIXTURE(!first.empty(), "images/fat32.img.gz");
  const fs::path second = testing_support::gunzipFixture("images/fat12-floppy.img.gz", dir.path(), "floppy.img");
  REQUIRE_FIXTURE(!second.empty(), "images/fat12-floppy.img.gz");
  const std::string firstBefore = testing_support::sha256OfFile(first);
  const std::string secondBefore = testing_support::sha256OfFile(second);
  const fs::path copy = dir / "copy" / "fat32 clone.img";
  fs::create_directories(copy.parent_path());
  const QString copyText = QString::fromStdString(copy.string());
  {
    Road road(dir);
    ASSERT_TRUE(road.window);
    AppController& app = road.started->app;
    QTreeView* media = road.window->mediaView();
    const auto select = [&](const fs::path& image) {
      EXPECT_TRUE(shell_testing::waitUntil([&] { return fileRow(media->model(), image).isValid(); }, 60000));
      media->selectionModel()->select(fileRow(media->model(), image),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };
    app.addFileToScan(QString::fromStdString(first.string()));
    app.addFileToScan(QString::fromStdString(second.string()));
    CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString&, const QString&) { return copyText; });

    // What the dialog showed as it opened, the boxes in turn, and the answer to a question.
    struct Opened {
      QString file, label;
      bool startOn = true;
    };
    std::vector<Opened> opened;
    QStringList boxes;
    QMessageBox::StandardButton answer = QMessageBox::No;
    int shot = 0;
    setModalHook([&](QDialog& dialog) {
      if (auto* target = qobject_cast<CloneTarget*>(&dialog)) {
        target->setResult(QDialog::Rejected);  // as exec() starts: the dialog is kept between clones
        target->show();
        opened.push_back({target->imageFilePath(), target->diskImagePathLabel()->text(),
                          target->startButton()->isEnabled()});
        target->grab().save(QStringLiteral("clone_target_next_source_%1.png").arg(++shot));
        target->chooseButton()->click();
        target->startButton()->click();
        // A No keeps the dialog open, as the person left it; Cancel then closes it.
        if (target->result() != QDialog::Accepted) target->reject();
        return target->result();
      }
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        boxes << box->text();
        if (box->standardButtons() & QMessageBox::Yes) {
          EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
          box->show();
          box->grab().save(QStringLiteral("clone_replace_question_%1.png").arg(shot));
          return int(answer);
        }
      }
      return int(QMessageBox::Ok);
    });
    QToolButton* clone = road.window->button(QStringLiteral("Clone"));

    // The first source into a new file: nothing there, nothing asked.
    select(first);
    clone->click();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes.isEmpty(); }, 120000));
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Clone has completed successfully.")});
    ASSERT_TRUE(road.idle());
    ASSERT_EQ(testing_support::sha256OfFile(copy), firstBefore);

    // The second source: no destination at first; the first clone's file is asked about by
    // name, and No writes nothing.
    const QString question = QStringLiteral("The file \"%1\" already exists. The clone will replace everything in "
                                            "it.\n\nAre you sure you want to continue?")
                                 .arg(copyText);
    boxes.clear();
    select(second);
    clone->click();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[1].file.isEmpty()) << opened[1].file.toStdString();
    EXPECT_EQ(opened[1].label, QStringLiteral("<None>"));
    EXPECT_FALSE(opened[1].startOn);
    EXPECT_EQ(boxes, QStringList{question});
    EXPECT_EQ(app.progressDialog(), nullptr);
    QTest::qWait(200);
    ASSERT_TRUE(road.idle());
    EXPECT_EQ(boxes.size(), 1) << "no clone ran";
    EXPECT_EQ(testing_support::sha256OfFile(copy), firstBefore);

    // The first clone added as a source from that folder, cloned onto itself: asked, and on
    // Yes refused by the engine, which says why.
    boxes.clear();
    answer = QMessageBox::Yes;
    app.addFileToScan(copyText);
    select(copy);
    clone->click();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_TRUE(opened[2].file.isEmpty()) << "the dialog offers no file, least of all the source itself";
    ASSERT_TRUE(shell_testing::waitUntil([&] { return boxes.size() == 2; }, 120000)) << boxes.join('|').toStdString();
    EXPECT_EQ(boxes[0], question);
    EXPECT_EQ(boxes[1], QStringLiteral("The clone failed: The clone's destination \"%1\" was refused: the source or "
                                       "a file it is read from.")
                            .arg(copyText));
    EXPECT_FALSE(boxes[1].contains(QStringLiteral("General error")));
    ASSERT_TRUE(road.idle());
    CloneTarget::setFileDialog(nullptr);
  }
  EXPECT_EQ(testing_support::sha256OfFile(copy), firstBefore);
  EXPECT_EQ(testing_support::sha256OfFile(first), firstBefore);
  EXPECT_EQ(testing_support::sha256OfFile(second), secondBefore);
}

// The failed reads come as the engine reports them, through the controller's slot.
TEST(DriveDialogsRoad, DriveFailureWindowStaysBoundedComesBackWithEveryReportAndThrottlesItsNotices) {
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  Road road(dir);
  ASSERT_TRUE(road.window);
  AppController& app = road.started->app;
  ASSERT_TRUE(road.addAndSelect(image));
  const std::shared_ptr<TL::Disk> disk = road.window->selectedMediaNode()->disk();
  const std::string path = disk->hasFilePath() ? disk->filePath().bytes() : disk->rawPath();

  int64_t now = 1000000;
  DriveFailure::clock() = [&] { return now; };
  int pauseState = 0, pauseRequests = 0, resumes = 0;
  DriveFailure::pauseControl() = {[&] { return pauseState; }, [&] { ++pauseRequests; pauseState = 2; },
                                  [&] { ++resumes; pauseState = 1; }, QString()};
  DriveFailureSettings::instance().pauseMode = DriveFailureSettings::kPauseFirst;
  QStringList boxes;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
    return int(QMessageBox::Close);
  });

  const auto report = [&](const std::string& device, int64_t offset, uint32_t ms) {
    app.engineMediaSlowReadDetected(NV::ustring(device), offset, ms);
  };
  // The first report makes the window, pauses the running deep scan and gives a notice.
  pauseState = 1;
  report(path, 4096, 0xFFFFFFFFu);
  DriveFailure* window = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<DriveFailure*>(w)) window = found;
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(pauseRequests, 1);
  // The progress window is told why: the read, and the drive by its name alone.
  EXPECT_EQ(DriveFailure::pauseControl().reason,
            QStringLiteral("a read error near offset 4,096 of %1").arg(QString::fromStdString(disk->name())));
  QSignalSpy notices(window, &DriveFailure::readFailureNotice);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window->list()->count() == 1; }));
  // Named after the medium the engine lists, not its bare path.
  EXPECT_EQ(window->list()->item(0)->text(),
            QStringLiteral("%1: read error detected near offset 4,096").arg(window->events().front().name));
  EXPECT_NE(window->events().front().name, QString::fromStdString(path));
  EXPECT_FALSE(window->events().front().unresolved);

  // Paused: the window refuses to close until the scan is resumed.
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window->pauseButton()->isVisible(); }));
  EXPECT_EQ(window->pauseButton()->text(), QStringLiteral("Resume Scan"));
  window->close();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(boxes, QStringList{QStringLiteral("Please resume the scan before closing this window")});
  window->pauseButton()->click();
  EXPECT_EQ(resumes, 1);
  EXPECT_TRUE(DriveFailure::pauseControl().reason.isEmpty());
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window->pauseButton()->text() == QStringLiteral("Pause Scan"); }));

  // A flood of 1,004 more failed and slow reads of the same drive within the interval: every
  // one counted, the newest 1,000 listed, no more pauses on the first-report rule, no notice.
  for (int i = 1; i <= 1004; ++i) report(path, 4096 + i * 512, i % 2 ? 0xFFFFFFFFu : 3500u);
  EXPECT_EQ(pauseRequests, 1);
  EXPECT_EQ(notices.count(), 0);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window->list()->count() == 1000; }));
  EXPECT_EQ(window->countLabel()->text(), QStringLiteral("Number of errors: 1,005  *Last 1,000 entries shown above"));
  EXPECT_EQ(window->list()->item(999)->text(),
            QStringLiteral("%1: slow read detected near offset 518,144 (3,500 ms)").arg(window->events().back().name));
  QTest::qWait(100);
  window->grab().save(QStringLiteral("drive_failure_window.png"));

  // Closed by the person, it comes back with the next report of that drive, though the
  // notice interval holds that report's notice back; another drive gets its own notice
  // (unknown to the engine, it is shown by its path).
  window->close();
  EXPECT_FALSE(window->isVisible());
  report(path, 1 << 20, 0xFFFFFFFFu);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(notices.count(), 0);
  window->close();
  report("/dev/sdz", 512, 0xFFFFFFFFu);
  EXPECT_TRUE(window->isVisible());
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices.at(0).at(1).toString(), QStringLiteral("/dev/sdz: read error detected near offset 512"));
  EXPECT_FALSE(notices.at(0).at(2).toBool());
  EXPECT_TRUE(window->events().back().unresolved);

  // Once the interval has passed, the first drive gives one more notice.
  window->close();
  now += DriveFailure::kNoticeIntervalMs - 1;
  report(path, 0, 0xFFFFFFFFu);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(notices.count(), 1);
  now += 1;
  report(path, 0, 0xFFFFFFFFu);
  report(path, 512, 0xFFFFFFFFu);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(notices.count(), 2);

  // Clear empties the list; the count goes on.
  window->clearButton()->click();
  EXPECT_FALSE(window->clearButton()->isEnabled());
  EXPECT_EQ(window->list()->count(), 0);
  report(path, 0, 0xFFFFFFFFu);
  EXPECT_TRUE(window->clearButton()->isEnabled());
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window->list()->count() == 1; }));
  EXPECT_EQ(window->countLabel()->text(), QStringLiteral("Number of errors: 1,011"));

  DriveFailure::pauseControl() = {scan_pause_state, scan_request_pause, scan_resume, QString()};
  DriveFailure::clock() = [] { return int64_t(0); };
}

// Which reports pause a running deep scan, by the drive-failure setting.
TEST(DriveDialogsRoad, DriveFailurePausesAsTheSettingSays) {
  int argc = 1;
  char name[] = "drive_failure";
  char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  const struct {
    int32_t mode;
    int scanningFrom;  // the scan's block loop runs from this report on
    int expectedRequests;
  } cases[] = {
      {DriveFailureSettings::kPauseNever, 1, 0},
      {DriveFailureSettings::kPauseFirst, 1, 1},
      {DriveFailureSettings::kPauseAll, 1, 3},
      // The first report came while no deep scan ran: later ones no longer count as first.
      {DriveFailureSettings::kPauseFirst, 2, 0},
      {DriveFailureSettings::kPauseAll, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " scanning from " << c.scanningFrom);
    int report = 0, requests = 0;
    DriveFailure::pauseControl() = {[&] { return report >= c.scanningFrom ? 1 : 0; }, [&] { ++requests; }, [] {},
                                    QString()};
    DriveFailureSettings::instance().pauseMode = c.mode;
    DriveFailure window(nullptr, nullptr);
    for (report = 1; report <= 3; ++report) window.addEvent(QStringLiteral("/dev/sdq"), report, 0xFFFFFFFFu);
    EXPECT_EQ(requests, c.expectedRequests);
    EXPECT_EQ(window.eventCount(), 3);
  }
  DriveFailure::pauseControl() = {scan_pause_state, scan_request_pause, scan_resume, QString()};
  DriveFailureSettings::instance().pauseMode = DriveFailureSettings::kPauseFirst;
}

// A deep scan held by a read error, as a person meets it: a drive whose 21st MiB fails
// (served through FUSE) pauses the scan at its first failed read. The progress window says
// that the scan is paused and after which read, offers Resume Scan, and its elapsed time
// stands still; the drive-failure window calls the operation a scan and lists each failed
// piece once. Resumed from the progress window, the scan ends, listed with a duration that
// leaves the pause out, and the log tells failed reads from slow ones.
TEST(DriveDialogsRoad, AScanPausedByAReadErrorSaysSoAndGoesOnFromTheProgressWindow) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path image = dir / "failing.img";
  ASSERT_EQ(testing_support::runCommand("truncate -s 80M '" + image.string() + "' && mkfs.fat -F 32 -n FAILING '" +
                                          image.string() + "' >/dev/null"), 0);
  const std::string before = testing_support::sha256OfFile(image);
  constexpr int64_t kBadStart = 20 << 20, kBadEnd = 21 << 20;
  // Past the bad MiB every read stalls a little, so that the scan is still reading when the
  // window hears of the failure and asks for the pause.
  testing_support::FaultyFuse fuse(dir, image,
                                   {"--bad", std::to_string(kBadStart) + ":" + std::to_string(kBadEnd), "--slow",
                                    std::to_string(kBadEnd) + ":" + std::to_string(80 << 20) + ":30"});
  ASSERT_TRUE(fuse.ready());
  DriveFailureSettings::instance().pauseMode = DriveFailureSettings::kPauseFirst;
  {
    Road road(dir);
    ASSERT_TRUE(road.window);
    AppController& app = road.started->app;
    // The engine's reports of failed reads reach the controller as the application's start
    // connects them.
    QObject::connect(app.callbacks(), &QEngineCallbacks::engineMediaSlowReadDetected, &app,
                     &AppController::engineMediaSlowReadDetected);
    ASSERT_TRUE(road.addAndSelect(fuse.file()));
    setModalHook([](QDialog&) { return int(QMessageBox::Ok); });
    struct Resume {
      ~Resume() { scan_resume(); }
    } resumeAtTheEnd;

    road.window->button(QStringLiteral("Deep Scan"))->click();
    ASSERT_TRUE(shell_testing::waitUntil([] { return scan_pause_state() == kScanPausePaused; }, 120000));
    ProgressDialog* progress = app.progressDialog();
    ASSERT_NE(progress, nullptr);
    auto* status = progress->findChild<QLabel*>(QStringLiteral("statusLabel"));
    QPushButton* resume = nullptr;
    ASSERT_TRUE(shell_testing::waitUntil([&] {
      resume = progress->findChild<QPushButton*>(QStringLiteral("resumeScanButton"));
      return resume && resume->isVisible();
    }));
    EXPECT_EQ(resume->text(), QStringLiteral("Resume Scan"));
    const QStringList lines = status->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << status->text().toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Scan paused after a read error near offset 20,971,520 of FAILING."));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Scanned block "))) << lines[1].toStdString();
    auto* elapsed = progress->findChild<QLabel*>(QStringLiteral("elapsedTimeLabel"));
    const QString heldAt = elapsed->text();
    QTest::qWait(2500);
    EXPECT_EQ(elapsed->text(), heldAt) << "the elapsed time ran on while the scan was paused";
    progress->grab().save(QStringLiteral("progress_scan_paused.png"));

    DriveFailure* failures = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<DriveFailure*>(w)) failures = found;
    ASSERT_NE(failures, nullptr);
    ASSERT_TRUE(
        shell_testing::waitUntil([&] { return failures->pauseButton()->text() == QStringLiteral("Resume Scan"); }));

    resume->click();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return app.progressDialog() == nullptr; }, 120000));
    ASSERT_TRUE(road.idle());

    // Each failed piece once, all inside the bad MiB.
    std::set<int64_t> offsets;
    for (const DriveFailureEvent& event : failures->events()) {
      EXPECT_EQ(event.durationMs, -1);
      EXPECT_GE(event.offset, kBadStart);
      EXPECT_LT(event.offset, kBadEnd);
      EXPECT_TRUE(offsets.insert(event.offset).second) << "offset " << event.offset << " listed twice";
    }
    EXPECT_FALSE(offsets.empty());
    EXPECT_EQ(failures->eventCount(), static_cast<int>(offsets.size()));

    // The scan is listed with a duration that leaves the pause out.
    const auto scans = road.engine->CopyScans();
    ASSERT_EQ(scans.size(), 1u);
    const ScanInfo& info = scans[0]->info();
    EXPECT_GE(info.paused_ms, 2500);
    const ScanTreeNode node(scans[0]);
    EXPECT_GE(info.stop_time - info.start_time - node.duration(), 2);
  }
  std::string log;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.path().filename() == "ScanEngineLog.txt") log += testing_support::readFile(entry.path());
  EXPECT_NE(log.find("failed read for "), std::string::npos);
  EXPECT_EQ(log.find("duration=4294967295"), std::string::npos);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
