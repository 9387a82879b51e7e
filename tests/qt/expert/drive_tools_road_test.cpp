// The drive tools reached from the expert window over the real engine: a virtual RAID set
// assembled by autodetection from three member images and then scanned, and a saved scan
// assigned to a drive. Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "qt/dialogs/assign_drive_dialog.h"
#include "qt/dialogs/autodetect_raid_results.h"
#include "qt/dialogs/clone_target.h"
#include "qt/dialogs/drive_dialogs.h"
#include "qt/dialogs/number_blocks.h"
#include "qt/dialogs/raid_config_dialog.h"
#include "qt/expert/expert_window.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/scan_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/window_ports.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"
#include "tests/support/watchdog.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace expert_testing;

// Registered while the globals are initialised, because GoogleTest must know an environment before
// RUN_ALL_TESTS starts. GoogleTest owns the object and deletes it, so nothing here may. The
// variable exists only to run the initialiser.
const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// A row of a media tree (top level or one level down) with text in one of its columns: the
// name or the path.
QModelIndex mediaRow(QAbstractItemModel* model, const QString& text) {
  // The text may stand anywhere in a cell, so a search must be narrow enough to hit one medium:
  // "fat32-copy" finds only the copy, while "fat32" would also match fat32.img.
  auto matches = [&](const QModelIndex& row) {
    for (int column = 0; column < model->columnCount(row.parent()); ++column)
      if (row.siblingAtColumn(column).data().toString().contains(text)) return true;
    return false;
  };
  // The first match wins, and a top row is tried before its children. Rows deeper than one level
  // down are not searched.
  for (int r = 0; r < model->rowCount(); ++r) {
    const QModelIndex top = model->index(r, 0);
    if (matches(top)) return top;
    for (int c = 0; c < model->rowCount(top); ++c)
      if (matches(model->index(c, 0, top))) return model->index(c, 0, top);
  }
  // An invalid index means no such row. The waits in the tests rely on this and poll with
  // isValid() until the medium is listed.
  return {};
}

// The row (top level or one level down) of the medium read through a device path.
QModelIndex deviceRow(QAbstractItemModel* model, const std::string& device) {
  // Unlike mediaRow, the path must be equal as a whole, so the row of a partition such as
  // /dev/loop0p1 is not taken for its drive /dev/loop0. The cast holds only for models whose nodes
  // are MediaTreeNode, and a node without a disk never matches.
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

// The row's texts, for failure messages.
QString rowText(const QModelIndex& row) {
  // The row must be valid, since an invalid index has no model to ask for its columns.
  QStringList texts;
  for (int column = 0; column < row.model()->columnCount(row.parent()); ++column)
    texts << row.siblingAtColumn(column).data().toString();
  return texts.join(QStringLiteral(" | "));
}

// Replaces the selection instead of adding to it. The indexes must come from this view's own
// model, so a dialog's list has to be searched anew and not with rows from the window's list.
void selectRows(QTreeView* view, const std::vector<QModelIndex>& rows) {
  view->selectionModel()->clearSelection();
  for (const QModelIndex& row : rows)
    view->selectionModel()->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// A FAT16 volume of 3 MiB with files in three folders, striped as RAID 0 with 64 KiB
// stripes over member-a, member-b and so on (members of them, in that order). The volume
// itself stays as volume.img when kept.
bool buildStripedMembers(const fs::path& dir, std::string* why, int members = 3, bool keepVolume = false) {
  // The text files have different lengths: d1/file1.txt gets 500 + 150 + 60 = 710 lines and
  // d3/file6.txt 500 + 450 + 360 = 1310. All 18 come to roughly 450 KB, so the file data runs over
  // several 64 KiB stripes and can only be read back whole from a correctly ordered set.
  const fs::path source = dir / "src";
  for (int folder = 1; folder <= 3; ++folder) {
    fs::create_directories(source / ("d" + std::to_string(folder)));
    for (int file = 1; file <= 6; ++file) {
      std::ofstream out(source / ("d" + std::to_string(folder)) / ("file" + std::to_string(file) + ".txt"));
      for (int line = 0; line < 500 + folder * 150 + file * 60; ++line)
        out << "folder " << folder << " file " << file << " line " << line << "\n";
    }
  }
  testing_support::writeFile(source / "README.TXT", "striped volume\n");
  const fs::path volume = dir / "volume.img";
  // The volume has 3072 blocks of 1 KiB, which makes 48 stripes of 65536 bytes. Stripe i goes to
  // member i modulo count: with three members, member-a gets stripes 0, 3, 6 and so on, 16 in all
  // or 1 MiB; with two, each gets 24. The letters limit the count to eight. Paths stand in single
  // quotes, so they must not contain one themselves.
  const std::string commands =
      "mkfs.fat -C -F 16 -s 1 -n RAIDVOL '" + volume.string() + "' 3072 >/dev/null 2>&1 && "
      "mcopy -s -i '" + volume.string() + "' '" + (source / "d1").string() + "' '" + (source / "d2").string() +
      "' '" + (source / "d3").string() + "' '" + (source / "README.TXT").string() + "' ::/ && "
      "python3 -c \"import sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "count = int(sys.argv[3])\n"
      "members = [bytearray() for _ in range(count)]\n"
      "for i in range(0, len(data), 65536): members[(i // 65536) % count] += data[i:i + 65536]\n"
      "for name, member in zip('abcdefgh', members): open(sys.argv[2] + '/member-' + name + '.img', 'wb').write(member)\n"
      "\" '" + volume.string() + "' '" + dir.string() + "' " + std::to_string(members);
  // The steps are joined with &&, so a failure of any of the three programs ends the chain and
  // arrives here as one nonzero status.
  if (testing_support::runCommand(commands) != 0) {
    *why = "could not build the members (mkfs.fat, mcopy, python3)";
    return false;
  }
  // A caller that keeps the volume can compare its hash with what the assembled set delivers.
  if (!keepVolume) fs::remove(volume);
  return true;
}

// Shared ground for the tests: a temporary folder, a display for Qt and a clean slate of dialog
// hooks. Each test creates its own application and engine after SetUp, and answers dialogs through
// a modal hook set before the click that opens them.
class DriveToolsRoad : public testing::Test {
protected:
  // Settings and display are prepared here because the test bodies construct the application
  // afterwards, and Qt chooses its display when the application is constructed. A skip leaves
  // SetUp at once and the body does not run.
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "python3"})
      if (!testing_support::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    shell_testing::settingsIn((dir_ / "config").string());
    display_.useForQt();
    installDriveToolDialogs();
  }
  // The hooks are held outside the fixture and the tests' lambdas capture local variables by
  // reference. Those variables are gone once the body returns, so the hook must be cleared before
  // another test can open a dialog. GoogleTest also calls this after a skipped SetUp.
  void TearDown() override {
    setModalHook(nullptr);
    setAppAnalyticsClient(nullptr);
  }

  // Quick-scans the medium at row through the window's button and waits for the end.
  static void quickScan(ExpertWindow* window, const QModelIndex& row, const std::shared_ptr<TL::Engine>& engine) {
    // The button acts on the selected medium, so the selection comes first and the wait for the
    // enabled button second. A failed ASSERT leaves only this helper, not the test that called it.
    selectRows(window->mediaView(), {row});
    QToolButton* quick = window->button(QStringLiteral("Quick Scan"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return quick->isEnabled(); }, 60000));
    // The click queues the scan: the engine may still be idle a moment after it, and the scan
    // list is only read as the last command left it, so the scan is awaited by its record.
    const size_t scansBefore = engine->CopyScans().size();
    // The count of scans was taken before this click on purpose; taken later, it could already
    // include the new scan and the wait would never end.
    quick->click();
    // Idle alone could be the moment before the queued scan starts, and a new record alone could
    // come while the engine still works. Both together mark the end.
    ASSERT_TRUE(shell_testing::waitUntil(
        [&] { return engine->state() == TL::kEngineIdle && engine->CopyScans().size() > scansBefore; }, 120000));
    // Runs the event loop a little longer, so updates queued by the end of the scan can reach the
    // window's models.
    QTest::qWait(50);
  }

  // Declared first and therefore destroyed last: the folder outlasts the display.
  TempDir dir_;
  shell_testing::XDisplay display_;
};

// One click on Add Virtual RAID drives the whole dialog part: the hook works the RAID dialog, and
// during its detection the same hook is entered again for the results dialog. What the hook saw is
// kept in local variables and judged after the click, then the new set is scanned like any other
// medium.
TEST_F(DriveToolsRoad, RaidSetFoundByAutodetectionIsScanned) {
  std::string why;
  ASSERT_TRUE(buildStripedMembers(dir_.path(), &why)) << why;
  // Hashes of the members before anything reads them; the same hashes at the end show that
  // assembling and scanning wrote nothing to them.
  std::map<std::string, std::string> before;
  for (const char* name : {"member-a.img", "member-b.img", "member-c.img"})
    before[name] = testing_support::sha256OfFile(dir_ / name);
  {
    // The inner block ends the application and releases the engine before the members are hashed
    // again, so a late write would be noticed too.
    TestApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir_.path(), &error);
    ASSERT_TRUE(engine) << error;
    ExpertWindow* window = openExpertWindow(app, engine);
    // Added out of order: the detection has to find the order itself.
    for (const char* name : {"member-c.img", "member-a.img", "member-b.img"})
      app.addFileToScan(QString::fromStdString((dir_ / name).string()));
    QAbstractItemModel* media = window->mediaView()->model();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media->rowCount() == 3; }, 60000));

    QStringList boxes;
    std::vector<int> offeredFiles;
    QString chosenType, chosenStripe;
    QStringList memberOrder;
    // The returned number stands for the dialog's result. Message boxes are answered and their
    // texts kept, so an unexpected one does not stop the test but shows up in the comparison of
    // boxes with an empty list.
    setModalHook([&](QDialog& dialog) -> int {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        boxes << box->text();
        return QMessageBox::Ok;
      }
      // Entered while the RAID dialog's branch further down is still waiting for the detection to
      // finish.
      if (auto* results = qobject_cast<AutodetectRaidResultsDialog*>(&dialog)) {
        QTreeWidget* tree = results->treeWidget();
        // Text that is no number counts as 0 here, which does no harm because only the presence of
        // at least one entry is checked later.
        for (int r = 0; r < tree->topLevelItemCount(); ++r) offeredFiles.push_back(tree->topLevelItem(r)->text(2).toInt());
        EXPECT_FALSE(results->useButton()->isEnabled());
        // Nothing is current at first, so the use button must be disabled before this line and
        // enabled after it.
        tree->setCurrentItem(tree->topLevelItem(0));
        EXPECT_TRUE(results->useButton()->isEnabled());
        results->show();
        QTest::qWait(50);
        results->grab().save(QStringLiteral("raid_autodetect_results.png"));
        return QDialog::Accepted;
      }
      // Any dialog other than the three kinds handled here is cancelled, so it cannot block the
      // run.
      auto* raid = qobject_cast<RAIDConfigDialog*>(&dialog);
      if (!raid) return QDialog::Rejected;
      raid->show();
      QTreeView* available = raid->mediaTreeView();
      // The rows are chosen in the order c, a, b, so the order a, b, c expected at the end cannot
      // simply be the order of selection.
      selectRows(available, {mediaRow(available->model(), QStringLiteral("member-c")),
                             mediaRow(available->model(), QStringLiteral("member-a")),
                             mediaRow(available->model(), QStringLiteral("member-b"))});
      EXPECT_TRUE(raid->addPushButton()->isEnabled());
      raid->addPushButton()->click();
      // The hook returns a number, and the ASSERT macros only work in functions returning void.
      // That is why it uses EXPECT throughout and goes on after a failure.
      EXPECT_EQ(raid->memberDisks().size(), 3u);
      EXPECT_FALSE(raid->addPushButton()->isEnabled());  // all three are members now
      EXPECT_TRUE(raid->autodetectPushButton()->isEnabled());
      raid->autodetectPushButton()->click();
      // The click returns while the detection is still running. In that state the dialog shows its
      // second page and OK is disabled, so a half-detected set cannot be accepted.
      EXPECT_TRUE(raid->isDetecting());
      EXPECT_EQ(raid->stackedWidget()->currentIndex(), 1);
      EXPECT_FALSE(raid->okButton()->isEnabled());
      // This wait must keep events running, since the results dialog comes up in the course of it.
      // Type, stripe size and member order may be read only after it.
      EXPECT_TRUE(shell_testing::waitUntil([&] { return !raid->isDetecting(); }, 240000));
      chosenType = raid->typeComboBox()->currentText();
      chosenStripe = raid->stripeSizeComboBox()->currentText();
      QAbstractItemModel* members = raid->raidMediaTreeView()->model();
      for (int r = 0; r < members->rowCount(); ++r) memberOrder << rowText(members->index(r, 0));
      QTest::qWait(50);
      raid->grab().save(QStringLiteral("raid_config_detected.png"));
      EXPECT_TRUE(raid->okButton()->isEnabled());
      raid->okButton()->click();
      // The result is the one set by the dialog's own OK button, not a fixed Accepted, so an OK
      // that refuses to close the dialog would be noticed.
      return raid->result();
    });

    QToolButton* add = window->button(QStringLiteral("Add Virtual RAID"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return add->isEnabled(); }, 60000));
    // The hook has finished by the time click() returns, so the collected values can be checked on
    // the next lines without waiting.
    add->click();
    EXPECT_EQ(boxes, QStringList());
    ASSERT_FALSE(offeredFiles.empty());
    EXPECT_EQ(chosenType, QStringLiteral("RAID 0"));
    // The 65536-byte chunks written by buildStripedMembers, as the dialog words them.
    EXPECT_EQ(chosenStripe, QStringLiteral("64 KB"));
    ASSERT_EQ(memberOrder.size(), 3);
    EXPECT_TRUE(memberOrder[0].contains(QStringLiteral("member-a"))) << memberOrder.join(',').toStdString();
    EXPECT_TRUE(memberOrder[1].contains(QStringLiteral("member-b"))) << memberOrder.join(',').toStdString();
    EXPECT_TRUE(memberOrder[2].contains(QStringLiteral("member-c"))) << memberOrder.join(',').toStdString();

    // The new set is listed after the reload, and a quick scan of it finds the volume's files.
    QModelIndex set;
    // The index is looked up anew on each try, because a reload of the model makes older indexes
    // unusable. The last try leaves a fresh one for the scan.
    ASSERT_TRUE(shell_testing::waitUntil(
        [&] { return (set = mediaRow(media, QStringLiteral("RAID Set"))).isValid(); }, 60000));
    quickScan(window, set, engine);
    EXPECT_EQ(boxes, QStringList());
    ASSERT_EQ(engine->CopyScans().size(), 1u);
    QAbstractItemModel* files = window->filesView()->model();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return files->rowCount() == 1; }, 60000));
    const QModelIndex top = files->index(0, 0);
    // The model can load children on demand, so the row count below the top row means something
    // only after this fetch.
    if (files->canFetchMore(top)) files->fetchMore(top);
    ASSERT_GE(files->rowCount(top), 1);
    const QModelIndex volume = files->index(0, 0, top);
    EXPECT_TRUE(childNamed(files, volume, QStringLiteral("README.TXT")).isValid());
    const QModelIndex d3 = childNamed(files, volume, QStringLiteral("d3"));
    ASSERT_TRUE(d3.isValid());
    // README.TXT lies in the root directory and this file in a folder, so the two checks cover
    // both levels of the volume.
    EXPECT_TRUE(childNamed(files, d3, QStringLiteral("file6.txt")).isValid());
    window->grab().save(QStringLiteral("raid_set_scanned.png"));
  }
  for (const auto& [name, sha] : before) EXPECT_EQ(testing_support::sha256OfFile(dir_ / name), sha) << name;
}

// The RAID window's Available Drives stay as the person left them while the media list
// reloads: a reload that changes nothing shown leaves the rows alone, and a file added that
// sorts above the chosen one is listed after the rows already there, which stay under the
// pointer, and keeps the choice on the chosen one, so Add adds the file that was chosen.
TEST_F(DriveToolsRoad, TheRaidWindowsAvailableDrivesKeepTheirChoiceAcrossReloads) {
  // Three files of their own sizes and bytes, which no reader takes for anything but raw bytes.
  int64_t size = 1 << 20;
  // The sizes grow in the order of this list: member-b has 1048576 bytes, member-c 1114112 and
  // member-a 1179648.
  for (const char* name : {"member-b.img", "member-c.img", "member-a.img"}) {
    // Each piece is the file's name and the length so far: "member-b.img0" and a newline make 14
    // bytes, so the next piece is "member-b.img14". The pieces therefore differ within a file and
    // between files, and the last one is cut off to hit the exact size.
    std::string bytes;
    while (static_cast<int64_t>(bytes.size()) < size) bytes += std::string(name) + std::to_string(bytes.size()) + "\n";
    testing_support::writeFile(dir_ / name, bytes.substr(0, static_cast<size_t>(size)));
    size += 64 * 1024;
  }
  TestApplication started;
  AppController& app = started.app;
  std::string error;
  std::shared_ptr<TL::Engine> engine = attachEngine(app, dir_.path(), &error);
  ASSERT_TRUE(engine) << error;
  ExpertWindow* window = openExpertWindow(app, engine);
  // member-a is held back. It is added later with the dialog open, as the file that sorts above
  // the others.
  for (const char* name : {"member-b.img", "member-c.img"})
    app.addFileToScan(QString::fromStdString((dir_ / name).string()));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window->mediaView()->model()->rowCount() == 2; }, 60000))
      << window->mediaView()->model()->rowCount();
  // Returns the outcome instead of asserting, so it serves both the test body and the hook, where
  // ASSERT cannot be used.
  const auto idle = [&] { return shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000); };
  ASSERT_TRUE(idle());

  QStringList added;
  // The whole scenario plays inside the hook, while the dialog is open. The engine and the
  // application are used from here as if the person had left the dialog standing.
  setModalHook([&](QDialog& dialog) -> int {
    auto* raid = qobject_cast<RAIDConfigDialog*>(&dialog);
    if (!raid) return QDialog::Rejected;
    raid->show();
    QTreeView* available = raid->mediaTreeView();
    QAbstractItemModel* model = available->model();
    // Gives texts and not indexes, because indexes taken before a model reset must not be used
    // after it, while texts can be compared across one.
    const auto chosen = [&] {
      QStringList rows;
      for (const QModelIndex& row : available->selectionModel()->selectedRows(0)) rows << rowText(row);
      return rows;
    };
    selectRows(available, {mediaRow(model, QStringLiteral("member-c"))});
    EXPECT_TRUE(raid->addPushButton()->isEnabled());
    // Tells the two reloads apart: the count must still be 0 after the reload without changes, and
    // at least 1 once a file was added.
    int resets = 0;
    QObject::connect(model, &QAbstractItemModel::modelReset, raid, [&] { ++resets; });

    // The list is read again and nothing shown changed: the rows are not touched.
    engine->beginReloadMedia();
    EXPECT_TRUE(idle());
    // The extra time gives a late update the chance to reset the model before the count is
    // checked; without it a reset could slip in after the check.
    QTest::qWait(100);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(chosen().size(), 1);
    EXPECT_TRUE(chosen().join(',').contains(QStringLiteral("member-c"))) << chosen().join(',').toStdString();

    // A file that sorts above the chosen one comes: the choice stays on member-c, and every
    // row stays under the pointer where it was, the new file listed after them.
    const auto rowsUnderThePointer = [&] {
      // Finds the first two rows by their position in the view, going from the row's rectangle to
      // the row at its centre. A row that is not in sight yields an empty text. indexAt may name
      // any column, so the sibling in column 0 is used.
      QStringList rows;
      for (int r = 0; r < 2; ++r) {
        const QModelIndex at = available->indexAt(available->visualRect(model->index(r, 0)).center());
        rows << (at.isValid() ? rowText(at.sibling(at.row(), 0)) : QString());
      }
      return rows;
    };
    // Taken before the file is added, with member-b and member-c as the two rows; the same two
    // texts are expected again when there are three rows.
    const QStringList before = rowsUnderThePointer();
    app.addFileToScan(QString::fromStdString((dir_ / "member-a.img").string()));
    EXPECT_TRUE(shell_testing::waitUntil([&] { return model->rowCount() == 3; }, 60000));
    EXPECT_TRUE(idle());
    EXPECT_GE(resets, 1);
    EXPECT_EQ(chosen().size(), 1);
    // A failed EXPECT does not stop the hook, so the list must be checked for being empty before
    // its first element is read.
    if (!chosen().isEmpty())
      EXPECT_TRUE(chosen()[0].contains(QStringLiteral("member-c"))) << chosen().join(',').toStdString();
    EXPECT_EQ(rowsUnderThePointer(), before);
    // Row 2 is the end of the list, although by name member-a would come first.
    EXPECT_TRUE(rowText(model->index(2, 0)).contains(QStringLiteral("member-a"))) << rowText(model->index(2, 0)).toStdString();
    EXPECT_TRUE(raid->addPushButton()->isEnabled());
    QTest::qWait(50);
    raid->grab().save(QStringLiteral("raid_available_after_reload.png"));
    raid->addPushButton()->click();
    // A member without a disk adds an empty name instead of being dropped, so the comparison after
    // the click would show it.
    for (const auto& disk : raid->memberDisks()) added << QString::fromStdString(disk ? disk->name() : std::string());
    return QDialog::Rejected;
  });
  QToolButton* add = window->button(QStringLiteral("Add Virtual RAID"));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return add->isEnabled(); }, 60000));
  add->click();
  // The list must hold exactly this one name. A choice that had moved to another row, or grown by
  // one, would fail here.
  EXPECT_EQ(added, QStringList{QStringLiteral("member-c.img")});
}

// A set of two member files, assembled by autodetection, is cloned into a new image file from
// the window, with a drive of the test's own listed: the destinations are judged (for the
// drive, against the files the set reads) and the copy made while the window keeps
// answering, and the copy holds the assembled set's bytes.
TEST_F(DriveToolsRoad, RaidSetIsClonedIntoANewImageFile) {
  // The function returns the reason why loop devices cannot be used, and an empty text when they
  // can.
  if (const std::string why = testing_support::loopUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  ASSERT_TRUE(buildStripedMembers(dir_.path(), &why, 2, true)) << why;
  // The drive has 8 MiB and the set only 3 MiB, so the drive's size does not rule it out as a
  // destination.
  ASSERT_TRUE(testing_support::makeImage(dir_ / "drive.img", 8 << 20, 0xEE));
  testing_support::LoopDevice drive(dir_, dir_ / "drive.img");
  ASSERT_FALSE(drive.path().empty());
  // All reference hashes are taken before the application starts. The volume's hash is what the
  // clone must reproduce, and the other three must come out unchanged.
  const std::string driveBefore = testing_support::sha256OfFile(dir_ / "drive.img");
  const std::string assembled = testing_support::sha256OfFile(dir_ / "volume.img");
  const std::string memberA = testing_support::sha256OfFile(dir_ / "member-a.img");
  const std::string memberB = testing_support::sha256OfFile(dir_ / "member-b.img");
  // The name contains a space, so the path has to survive the whole way to the engine unsplit. Its
  // folder is created beforehand; the file itself is not.
  const fs::path copy = dir_ / "copy" / "raid clone.img";
  fs::create_directories(copy.parent_path());
  {
    TestApplication started;
    AppController& app = started.app;
    std::string error;
    // The last argument is passed only by the two tests that expect a loop device in the media
    // list.
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir_.path(), &error, true);
    ASSERT_TRUE(engine) << error;
    ExpertWindow* window = openExpertWindow(app, engine);
    for (const char* name : {"member-a.img", "member-b.img"})
      app.addFileToScan(QString::fromStdString((dir_ / name).string()));
    QAbstractItemModel* media = window->mediaView()->model();
    ASSERT_TRUE(shell_testing::waitUntil(
        [&] {
          // Each medium is awaited by itself. A row count, as the tests with files alone use it,
          // would not do here, because other drives of the machine may be listed as well.
          return mediaRow(media, QStringLiteral("member-a")).isValid() &&
                 mediaRow(media, QStringLiteral("member-b")).isValid() &&
                 deviceRow(media, drive.path()).isValid();
        },
        60000));

    QStringList boxes;
    int targets = 0;
    setModalHook([&](QDialog& dialog) -> int {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        boxes << box->text();
        return QMessageBox::Ok;
      }
      if (auto* results = qobject_cast<AutodetectRaidResultsDialog*>(&dialog)) {
        results->treeWidget()->setCurrentItem(results->treeWidget()->topLevelItem(0));
        return QDialog::Accepted;
      }
      // Same steps as in the scan test, without its checks of type and order: a wrongly assembled
      // set would show in the clone's hash.
      if (auto* raid = qobject_cast<RAIDConfigDialog*>(&dialog)) {
        QTreeView* available = raid->mediaTreeView();
        selectRows(available, {mediaRow(available->model(), QStringLiteral("member-a")),
                               mediaRow(available->model(), QStringLiteral("member-b"))});
        raid->addPushButton()->click();
        raid->autodetectPushButton()->click();
        EXPECT_TRUE(shell_testing::waitUntil([&] { return !raid->isDetecting(); }, 240000));
        EXPECT_TRUE(raid->okButton()->isEnabled());
        raid->okButton()->click();
        return raid->result();
      }
      if (auto* target = qobject_cast<CloneTarget*>(&dialog)) {
        ++targets;
        // Neither member may take the clone: the set reads them.
        QAbstractItemModel* model = target->mediaTreeView()->model();
        for (const QString& name : {QStringLiteral("member-a"), QStringLiteral("member-b")}) {
          const QModelIndex row = mediaRow(model, name);
          EXPECT_TRUE(row.isValid()) << name.toStdString();
          // A row without the enabled flag cannot be picked in the view, so the dialog itself
          // keeps a member from being overwritten while the set is read from it.
          if (row.isValid()) EXPECT_FALSE(row.flags() & Qt::ItemIsEnabled) << name.toStdString();
        }
        // The drive could.
        const QModelIndex row = deviceRow(model, drive.path());
        EXPECT_TRUE(row.isValid() && (row.flags() & Qt::ItemIsEnabled)) << (row.isValid() ? rowText(row).toStdString() : "");
        target->strategyBox()->setCurrentIndex(0);
        // Asks for a file name through the function given to CloneTarget::setFileDialog further
        // down. That function is installed before the Clone button is clicked, so it is in place
        // when this runs.
        target->chooseButton()->click();
        target->show();
        QTest::qWait(50);
        target->grab().save(QStringLiteral("raid_clone_target.png"));
        target->startButton()->click();
        return target->result();
      }
      return QDialog::Rejected;
    });

    QToolButton* add = window->button(QStringLiteral("Add Virtual RAID"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return add->isEnabled(); }, 60000));
    add->click();
    QModelIndex set;
    ASSERT_TRUE(shell_testing::waitUntil(
        [&] { return (set = mediaRow(media, QStringLiteral("RAID Set"))).isValid(); }, 60000));
    selectRows(window->mediaView(), {set});
    // The set must have the volume's exact size, 48 stripes or 3145728 bytes. A rounded or
    // shortened set could not give an equal hash later.
    ASSERT_EQ(window->selectedMediaNode()->disk()->size(), fs::file_size(dir_ / "volume.img"));

    // Stands in for the file dialog and always answers with the copy's path. It refers to a local
    // variable, so it is taken out again after the clone.
    CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString&, const QString&) {
      return QString::fromStdString(copy.string());
    });
    {
      // Judging the destinations once locked up the window for good.
      testing_support::Watchdog watchdog(std::chrono::seconds(120), "a clone of a RAID set from the advanced window");
      QToolButton* clone = window->button(QStringLiteral("Clone"));
      ASSERT_TRUE(shell_testing::waitUntil([&] { return clone->isEnabled(); }, 60000));
      clone->click();
      // The destination dialog is opened and answered within the click, exactly once.
      ASSERT_EQ(targets, 1);
      // The copy goes on after the click has returned. Its end is seen by the message box, and the
      // engine must be idle as well before the block is left.
      ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes.isEmpty(); }, 60000));
      ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));
    }
    CloneTarget::setFileDialog(nullptr);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Clone has completed successfully.")});
    window->grab().save(QStringLiteral("raid_set_cloned.png"));
  }
  // Equal hashes mean that stripe size, member order and length were all right: two swapped
  // members would give the same size but other bytes.
  EXPECT_EQ(testing_support::sha256OfFile(copy), assembled);
  EXPECT_EQ(testing_support::sha256OfFile(dir_ / "drive.img"), driveBefore);
  EXPECT_EQ(testing_support::sha256OfFile(dir_ / "member-a.img"), memberA);
  EXPECT_EQ(testing_support::sha256OfFile(dir_ / "member-b.img"), memberB);
}

// The partitions of a drive go by one name: the media list's Path column gives each its own
// device node, the name Number Sectors lists it by.
TEST_F(DriveToolsRoad, PartitionsGoByTheirOwnDeviceInTheMediaListAndInNumberSectors) {
  if (const std::string why = testing_support::loopUnavailable({"sfdisk"}); !why.empty()) GTEST_SKIP() << why;
  const fs::path image = dir_ / "parted.img";
  ASSERT_TRUE(testing_support::makeImage(image, 8 << 20, 0));
  // In sectors of 512 bytes the first partition covers 2048 to 6143, 2 MiB, and the second 6144 to
  // 14335, 4 MiB. Both fit into the image's 16384 sectors.
  ASSERT_EQ(testing_support::runCommand("printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=6144, size=8192, type=83\\n' | "
                                        "sfdisk -q '" + image.string() + "' >/dev/null 2>&1"),
            0);
  testing_support::LoopDevice drive(dir_, image, "-P");
  ASSERT_FALSE(drive.path().empty());
  // Some environments attach the loop device but create no partition nodes. There is nothing to
  // compare then, so the test is skipped and does not fail.
  if (!drive.waitForPartition(1) || !drive.waitForPartition(2)) GTEST_SKIP() << "the kernel lists no partitions here";

  TestApplication started;
  AppController& app = started.app;
  std::string error;
  std::shared_ptr<TL::Engine> engine = attachEngine(app, dir_.path(), &error, true);
  ASSERT_TRUE(engine) << error;
  ExpertWindow* window = openExpertWindow(app, engine);
  QAbstractItemModel* media = window->mediaView()->model();
  // The drive came before the window: the person refreshes the list.
  QAction* refresh = app.menuBar()->findChild<QAction*>(QStringLiteral("refreshDrivesAction"));
  ASSERT_TRUE(refresh);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return refresh->isEnabled(); }, 60000));
  refresh->trigger();
  QModelIndex row;
  // The row alone is not enough: the drive may be listed before its partitions, so the wait also
  // asks for two child rows. The index is renewed on every try and used below for the last state.
  ASSERT_TRUE(shell_testing::waitUntil(
      [&] { return (row = deviceRow(media, drive.path())).isValid() && media->rowCount(row) == 2; }, 60000))
      << (row.isValid() ? rowText(row).toStdString() + " with " + std::to_string(media->rowCount(row)) + " rows"
                        : "no row for " + drive.path());
  int pathColumn = -1;
  // The column is found by its heading, so the test does not depend on the order of the columns;
  // -1 remains if there is none.
  for (int c = 0; c < media->columnCount(); ++c)
    if (media->headerData(c, Qt::Horizontal).toString() == QStringLiteral("Path")) pathColumn = c;
  ASSERT_GE(pathColumn, 0);
  EXPECT_EQ(row.siblingAtColumn(pathColumn).data().toString().toStdString(), drive.path());
  window->mediaView()->expandAll();
  window->grab().save(QStringLiteral("partition_paths.png"));

  app.menuBar()->findChild<QAction*>(QStringLiteral("numberSectorsAction"))->trigger();
  NumberBlocks* numbering = nullptr;
  // The window has no accessor for this dialog, so it is searched among the application's
  // top-level widgets. It is still open after the trigger returns, and is closed at the end of the
  // test.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<NumberBlocks*>(w)) numbering = found;
  ASSERT_TRUE(numbering);
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const QString node = QString::fromStdString(drive.partition(n));
    // Partition numbers begin at 1 and rows at 0, so partition 1 is expected in the drive's row 0.
    EXPECT_EQ(media->index(n - 1, pathColumn, row).data().toString(), node);
    bool listed = false;
    // mid(5) cuts off "/dev/", so /dev/loop0p1 is looked for as an indented "loop0p1 (". The
    // bracket belongs to the search, so that loop0p1 is not found in an entry for loop0p10.
    for (int i = 0; i < numbering->mediaComboBox()->count(); ++i)
      listed = listed || numbering->mediaComboBox()->itemText(i).startsWith(QStringLiteral("    %1 (").arg(node.mid(5)));
    EXPECT_TRUE(listed) << node.toStdString();
  }
  numbering->close();
}

// A scan exported from the scan list and imported again: Export and Import both offer the
// scan files first, and the list tells the imported copy from its original by the file it
// came from.
TEST_F(DriveToolsRoad, AnImportedScanIsToldFromTheOneItWasExportedFrom) {
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir_.path(), "fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  TestApplication started;
  AppController& app = started.app;
  std::string error;
  std::shared_ptr<TL::Engine> engine = attachEngine(app, dir_.path(), &error);
  ASSERT_TRUE(engine) << error;
  ExpertWindow* window = openExpertWindow(app, engine);
  app.addFileToScan(QString::fromStdString(image.string()));
  QAbstractItemModel* media = window->mediaView()->model();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media->rowCount() == 1; }, 60000));
  quickScan(window, media->index(0, 0), engine);

  const fs::path saved = dir_ / "saved.tlscan";
  QStringList asked;  // "save|filter" or "open|filter"
  // Serves both the export and the import and gives both the same path, so the import reads just
  // the file the export wrote. The call is noted with its direction and filter.
  ExpertWindow::setScanFileDialog([&](QWidget*, bool save, const QString&, const QString& filter) {
    asked << QStringLiteral("%1|%2").arg(save ? QStringLiteral("save") : QStringLiteral("open"), filter);
    return QString::fromStdString(saved.string());
  });
  QStringList boxes;
  setModalHook([&](QDialog& dialog) -> int {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
    return QMessageBox::Ok;
  });
  QTreeView* scansView = window->scansView();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return scansView->model()->rowCount() == 1; }, 60000));
  scansView->selectionModel()->select(scansView->model()->index(0, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // The handler is called directly with an action carrying the menu entry's text, so no context
  // menu has to be opened. It works on the scan selected above.
  QAction exportAction(QStringLiteral("Export..."));
  window->scansTreeViewContextMenuTriggered(&exportAction);
  // The export is finished when the handler returns; the import needs this file at once.
  ASSERT_TRUE(fs::exists(saved));
  QAction importAction(QStringLiteral("Import..."));
  window->scansTreeViewContextMenuTriggered(&importAction);
  ExpertWindow::setScanFileDialog(nullptr);
  EXPECT_EQ(boxes, QStringList());
  ASSERT_EQ(asked.size(), 2);
  EXPECT_EQ(asked[0], QStringLiteral("save|Scan (*.tlscan)"));
  // Only the beginning is compared, since the import may offer further filters after the scan
  // files.
  EXPECT_TRUE(asked[1].startsWith(QStringLiteral("open|Scan (*.tlscan)"))) << asked[1].toStdString();

  ASSERT_TRUE(shell_testing::waitUntil([&] { return scansView->model()->rowCount() == 2; }, 60000));
  auto* delegate = qobject_cast<ScansItemDelegate*>(scansView->itemDelegate());
  ASSERT_TRUE(delegate);
  QStringList typeLines;
  for (int r = 0; r < 2; ++r) {
    const ScanTreeNode* node = ScanTreeModel::scanNodeOf(scansView->model()->index(r, 0));
    ASSERT_TRUE(node);
    // The line is taken from the delegate's layout, that is, as the person would read it. The
    // rectangle is 2000 pixels wide to leave room for the addition.
    typeLines << delegate->layout(node, QRect(0, 0, 2000, 60), scansView->fontMetrics()).typeLine;
  }
  // The two rows may come in either order. The original's line is the beginning of the imported
  // one's, and a shorter text sorts before its own continuation, so the original is always first
  // afterwards.
  typeLines.sort();
  EXPECT_TRUE(typeLines[0].startsWith(QStringLiteral("Quick Scan ("))) << typeLines[0].toStdString();
  EXPECT_FALSE(typeLines[0].contains(QStringLiteral("imported"))) << typeLines[0].toStdString();
  EXPECT_EQ(typeLines[1], typeLines[0] + QStringLiteral(", imported from saved.tlscan"));
  window->grab().save(QStringLiteral("scan_imported.png"));
}

// A scan made of one image is saved, deleted and loaded again while an identical second image is
// listed, and is then assigned to that second image through the dialog. The scan must end up with
// the copy's media id and find its medium ready.
TEST_F(DriveToolsRoad, SavedScanIsAssignedToAnotherDrive) {
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir_.path(), "fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  const fs::path copy = dir_ / "fat32-copy.img";
  // A byte-for-byte copy, so the contents give no hint as to which of the two the scan was made
  // from.
  fs::copy_file(image, copy);
  TestApplication started;
  AppController& app = started.app;
  std::string error;
  std::shared_ptr<TL::Engine> engine = attachEngine(app, dir_.path(), &error);
  ASSERT_TRUE(engine) << error;
  ExpertWindow* window = openExpertWindow(app, engine);
  app.addFileToScan(QString::fromStdString(image.string()));
  QAbstractItemModel* media = window->mediaView()->model();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media->rowCount() == 1; }, 60000));
  quickScan(window, media->index(0, 0), engine);

  // Saved, and the second copy of the drive listed: the loaded scan could belong to either.
  const fs::path saved = dir_ / "saved.tlscan";
  auto scans = engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);
  // The order matters: the scan is saved before all scans are deleted, and the copy is listed
  // before the file is loaded, so both candidates are present at loading. The engine's calls
  // return 0 on success.
  ASSERT_EQ(engine->SaveScan(*scans.front(), norvale::u8string(saved.string().c_str())), 0);
  ASSERT_EQ(engine->DeleteAllScans(), 0);
  app.addFileToScan(QString::fromStdString(copy.string()));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media->rowCount() == 2; }, 60000));
  ASSERT_EQ(engine->LoadScans(norvale::u8string(saved.string().c_str())), 0);
  // The engine was called directly and not through the window, so the window has to be told to
  // read the scan list again.
  window->reloadScans();
  QTreeView* scansView = window->scansView();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return scansView->model()->rowCount() == 1; }, 60000));
  scansView->selectionModel()->select(scansView->model()->index(0, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

  // -1 stands for not found. The search text does not occur in the original's name, fat32.img, so
  // only the copy can supply the id.
  int32_t copyId = -1;
  for (const auto& disk : engine->CopyDisks())
    if (disk->rawPath().find("fat32-copy.img") != std::string::npos) copyId = disk->mediaId();
  ASSERT_NE(copyId, -1);

  QStringList boxes;
  setModalHook([&](QDialog& dialog) -> int {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes << box->text();
      return QMessageBox::Ok;
    }
    auto* assign = qobject_cast<AssignDriveDialog*>(&dialog);
    if (!assign) return QDialog::Rejected;
    assign->show();
    // Without a chosen drive there is nothing to assign, so OK is disabled until a row is
    // selected.
    EXPECT_FALSE(assign->okButton()->isEnabled());
    QTreeView* tree = assign->mediaTreeView();
    const QModelIndex row = mediaRow(tree->model(), QStringLiteral("fat32-copy"));
    EXPECT_TRUE(row.isValid());
    selectRows(tree, {row});
    EXPECT_TRUE(assign->okButton()->isEnabled());
    QTest::qWait(50);
    assign->grab().save(QStringLiteral("assign_drive.png"));
    // Accepted is returned without a click on OK; the assignment then uses the row left selected
    // in the dialog.
    return QDialog::Accepted;
  });
  QAction assignAction(QStringLiteral("Assign Drive..."));
  window->scansTreeViewContextMenuTriggered(&assignAction);
  EXPECT_EQ(boxes, QStringList());
  // Fetched again, because the earlier list still holds the scan from before the deletion and not
  // the loaded one.
  scans = engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans.front()->info().media_id, copyId);
  EXPECT_TRUE(scans.front()->isMediaReady()) << scans.front()->mediaStateString();
}

}  // namespace
