// The drive tool dialogs as a person meets them on an X display of their own: the secure
// erase and the sector numbering over loop devices of the test's own (read back through the
// device afterwards), the stripe sizes of the virtual RAID window, and the ordering of the
// autodetection results. Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QStackedWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "backend/engine/raid_autodetect.h"
#include "common/log.h"
#include "qt/dialogs/autodetect_raid_results.h"
#include "qt/dialogs/erase_drive.h"
#include "qt/dialogs/number_blocks.h"
#include "qt/dialogs/raid_config_dialog.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/child_programs.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LoopDevice;
using testing_support::makeImage;
using testing_support::readFile;
using testing_support::TempDir;

// One X display for the whole program, made before the application; its server is stopped
// when the program ends.
shell_testing::XDisplay& display() {
  static shell_testing::XDisplay server;
  return server;
}

QApplication& displayApp() {
  // A static local initialises once, so useForQt() runs on the first call and later calls go
  // straight to app(). It has to come first because Qt connects to its display while the
  // QApplication is being constructed.
  static const bool used = display().useForQt();
  (void)used;
  return shell_testing::app();
}

// Common ground for all the dialog tests. GoogleTest builds a new fixture for each test, so each
// one gets its own temporary folder and, through SetUp, its own settings. A pattern saved by one
// erase is therefore not what the next test's dialog starts with.
class DriveToolDialogs : public testing::Test {
protected:
  void SetUp() override {
    displayApp();
    shell_testing::settingsIn((dir_ / "config").string());
  }
  // The hooks are lambdas that capture locals of the test body by reference. GoogleTest calls
  // TearDown even after a failed ASSERT or a skip, so no hook outlives the variables it writes to.
  void TearDown() override { setModalHook(nullptr); }
  // Being a fixture member, the folder outlives the locals of a test body: a LoopDevice is
  // destroyed before the folder that holds its image.
  TempDir dir_;
};

// ---- Virtual RAID: stripe sizes ----

// Each case answers the custom-size prompts in turn (-1 cancels) and ends with the size
// that is current and the list of sizes offered.
TEST_F(DriveToolDialogs, CustomStripeSizeNeverLeavesOkWithoutASize) {
  // The fields are the values typed into successive prompts, the message boxes expected on the
  // way, the size current at the end and the number of sizes offered. The window starts with ten
  // sizes, so 11 means that the custom one was added.
  const struct {
    const char* name;
    std::vector<int> answers;
    QStringList messages;
    uint32_t chosen;
    size_t sizes;
  } cases[] = {
      {"a size not a multiple of 512 is asked again", {100, 1536}, {"Size must be a multiple of 512."}, 1536, 11},
      {"an offered size is selected, not added twice", {4096}, {}, 4096, 10},
      {"cancel returns to the last size", {-1}, {}, 2048, 10},
      {"zero adds nothing and returns to the last size", {0}, {}, 2048, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, so the 1536 added by the first case is not counted in the next
    // one.
    RAIDConfigDialog dialog(nullptr, nullptr);
    QComboBox* sizes = dialog.stripeSizeComboBox();
    EXPECT_EQ(dialog.chosenStripeSize(), 512u);
    // Moves off the initial 512, so that returning to the last size (2048) can be told apart from
    // falling back to the initial one.
    sizes->setCurrentIndex(2);  // 2 KB
    // A copy, because the hook takes answers off the front while the table itself is const.
    std::deque<int> answers(c.answers.begin(), c.answers.end());
    QStringList messages;
    std::vector<int> shownValues;
    // Plays the person for each modal dialog: message boxes are recorded and confirmed, number
    // prompts get the next answer. The returned value serves as the dialog's result.
    setModalHook([&](QDialog& modal) -> int {
      if (auto* box = qobject_cast<QMessageBox*>(&modal)) {
        messages << box->text();
        return QMessageBox::Ok;
      }
      auto* input = qobject_cast<QInputDialog*>(&modal);
      // Any other dialog, or a prompt beyond the listed answers, is cancelled. That also keeps
      // front() below from being called on an empty queue.
      if (!input || answers.empty()) return QDialog::Rejected;
      // Read before setIntValue() replaces it, so this is the value the prompt opened with.
      shownValues.push_back(input->intValue());
      const int answer = answers.front();
      answers.pop_front();
      if (answer < 0) return QDialog::Rejected;
      input->setIntValue(answer);
      return QDialog::Accepted;
    });
    // The prompts run inside this call, so the checks can follow at once. In the first case 100 is
    // refused with a message, the second prompt opens at 100, and 1536, which is 3 * 512, is
    // accepted.
    sizes->setCurrentIndex(sizes->count() - 1);  // "Custom..."
    // Leftover answers would mean that the window asked fewer times than the case expects.
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(shownValues.front(), 0);
    if (shownValues.size() > 1) EXPECT_EQ(shownValues[1], 100);  // asked again with the wrong value
    EXPECT_EQ(dialog.chosenStripeSize(), c.chosen);
    EXPECT_EQ(dialog.stripeSizes().size(), c.sizes);
    EXPECT_EQ(sizes->currentText(), stripeSizeText(c.chosen));
    // An added size has to be inserted in its place: 1536 belongs between 1024 and 2048, not at
    // the end.
    EXPECT_TRUE(std::is_sorted(dialog.stripeSizes().begin(), dialog.stripeSizes().end()));
  }
}

// With no members in the window there is nothing to confirm, detect, remove or move, so those
// buttons start disabled. The size list must also match the engine's table element by element,
// order included.
TEST_F(DriveToolDialogs, RaidWindowStartsWithNothingToSend) {
  RAIDConfigDialog dialog(nullptr, nullptr);
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Virtual RAID"));
  QComboBox* sizes = dialog.stripeSizeComboBox();
  EXPECT_EQ(sizes->count(), 12);  // ten sizes, a separator, "Custom..."
  // QComboBox counts a separator as an item: the sizes are 0 to 9, the separator is 10 and
  // "Custom..." is 11.
  EXPECT_EQ(sizes->itemText(11), QStringLiteral("Custom..."));
  // Auto-Detect tries every size the window offers.
  EXPECT_EQ(dialog.stripeSizes(), std::vector<uint32_t>(std::begin(TL::kRaidAutodetectStripeSizes),
                                                        std::end(TL::kRaidAutodetectStripeSizes)));
  for (QPushButton* button : {dialog.okButton(), dialog.autodetectPushButton(), dialog.addPushButton(),
                              dialog.removePushButton(), dialog.moveUpPushButton(), dialog.moveDownPushButton()})
    EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
  // JBOD has no stripes.
  dialog.typeComboBox()->setCurrentIndex(1);
  EXPECT_FALSE(sizes->isEnabled());
  // Going back to the first type shows that the list is enabled again, not switched off for good.
  dialog.typeComboBox()->setCurrentIndex(0);
  EXPECT_TRUE(sizes->isEnabled());
  // Lets the event loop handle the pending show, layout and paint events before the screenshot is
  // taken.
  QTest::qWait(50);
  dialog.grab().save(QStringLiteral("raid_config_dialog.png"));
}

// A detection the engine can't start is told to the person, and the window stays usable.
TEST_F(DriveToolDialogs, ADetectionThatCantStartIsShownNotOnlyLogged) {
  RAIDConfigDialog dialog(nullptr, nullptr);
  dialog.show();
  QStringList messages;
  setModalHook([&](QDialog& modal) -> int {
    if (auto* box = qobject_cast<QMessageBox*>(&modal)) messages << box->text();
    return QMessageBox::Ok;
  });
  // The slot is called directly because the button is disabled while the window has no members,
  // and a click on a disabled button does nothing.
  dialog.on_autodetectPushButton_clicked();
  // Comparing the whole list also checks that the failure is reported once, with the code in the
  // text.
  EXPECT_EQ(messages, QStringList{QStringLiteral("The detection could not be started (-1).")});
  // After the failed start the window must be out of its detecting state and back on the first
  // page of the stack.
  EXPECT_FALSE(dialog.isDetecting());
  EXPECT_EQ(dialog.stackedWidget()->currentIndex(), 0);
  // A finish that belongs to no detection of this window shows nothing.
  dialog.engineAutodetectRaidDidFinish(-1, {});
  EXPECT_EQ(messages.size(), 1);
}

// ---- Autodetection results ----

std::shared_ptr<MediaItem> member(int32_t id, const std::string& name) {
  // Builds a media item around a single disk. The tests take the members of their results from
  // these same items, so the layouts and the list given to the dialog describe the same drives.
  auto disk = std::make_shared<TL::Disk>();
  disk->setMediaId(id);
  disk->setName(name);
  disk->setRawPath("/images/" + name);
  return std::make_shared<MediaItem>(std::vector<std::shared_ptr<TL::Disk>>{disk});
}

// The engine ranks the layouts; the rows keep its order even where a later one found more
// files (a wrong layout can list more).
TEST_F(DriveToolDialogs, ResultsKeepTheEngineRankingAndShowTheirMemberOrder) {
  const std::vector<std::shared_ptr<MediaItem>> members = {member(1, "A"), member(2, "B"), member(3, "C")};
  // Builds one engine result. The numbers in order are indexes into members, so {1, 0, 2} stands
  // for B, A, C.
  auto result = [&](int32_t type, uint32_t stripe, int64_t files, std::vector<int> order) {
    TL::RaidAutodetectResult r;
    r.type = type;
    r.stripeSize = stripe;
    r.filesFound = files;
    for (int i : order) r.members.push_back(members[i]->disk());
    return r;
  };
  AutodetectRaidResultsDialog dialog({result(1, 65536, 92, {1, 0, 2}), result(1, 131072, 340, {0, 1, 2}),
                                      result(2, 0, 7, {2, 1, 0})},
                                     members, nullptr);
  dialog.show();
  QTreeWidget* tree = dialog.treeWidget();
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  // Type 1 is shown as RAID 0 and type 2 as JBOD, whose stripe column stays empty. 65536 bytes
  // read as 64 KB. The row with 92 files stays above the one with 340, which sorting by file count
  // would swap.
  const QStringList expected[] = {{"RAID 0", "64 KB", "92"}, {"RAID 0", "128 KB", "340"}, {"JBOD", "", "7"}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(tree->topLevelItem(r)->text(c), expected[r][c]) << r << "," << c;
  // No row is current yet, so there is no layout to use.
  EXPECT_FALSE(dialog.useButton()->isEnabled());

  tree->setCurrentItem(tree->topLevelItem(0));
  EXPECT_TRUE(dialog.useButton()->isEnabled());
  // Fetched after the row is selected, because the lower view lists the members of the current
  // layout.
  QAbstractItemModel* shown = dialog.raidMediaTreeView()->model();
  QStringList order;
  for (int r = 0; r < shown->rowCount(); ++r) order << shown->index(r, 0).data().toString();
  EXPECT_EQ(order, (QStringList{"B", "A", "C"}));
  // The three file counts differ, so 92 identifies the first result.
  EXPECT_EQ(dialog.selectedResult().filesFound, 92);
  // isVisibleTo() asks whether the label would show whenever the dialog does, so the answer does
  // not depend on the window being on screen yet.
  EXPECT_FALSE(dialog.tieLabel()->isVisibleTo(&dialog));
  QTest::qWait(50);
  dialog.grab().save(QStringLiteral("raid_results_dialog.png"));
}

// Layouts whose evidence ties are marked as such and a line says their order is a guess.
TEST_F(DriveToolDialogs, LayoutsThatTieAreMarkedAndCalledAGuess) {
  const std::vector<std::shared_ptr<MediaItem>> members = {member(1, "A"), member(2, "B")};
  std::vector<TL::RaidAutodetectResult> results(3);
  const uint32_t stripes[] = {32768, 65536, 131072};
  for (size_t i = 0; i < results.size(); ++i) {
    results[i].type = 1;
    results[i].stripeSize = stripes[i];
    // All three layouts find the same number of files and only the first two carry the tie flag.
    // The unmarked third row thus proves that the mark follows the flag and not equal counts.
    results[i].filesFound = 3;
    results[i].tie = i < 2;
    for (const auto& m : members) results[i].members.push_back(m->disk());
  }
  AutodetectRaidResultsDialog dialog(results, members, nullptr);
  dialog.show();
  QTreeWidget* tree = dialog.treeWidget();
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("RAID 0 (tie)"));
  EXPECT_EQ(tree->topLevelItem(1)->text(0), QStringLiteral("RAID 0 (tie)"));
  EXPECT_EQ(tree->topLevelItem(2)->text(0), QStringLiteral("RAID 0"));
  EXPECT_TRUE(dialog.tieLabel()->isVisibleTo(&dialog));
  EXPECT_TRUE(dialog.tieLabel()->text().contains(QStringLiteral("is a guess")));
  QTest::qWait(50);
  dialog.grab().save(QStringLiteral("raid_results_tie.png"));
}

// ---- Secure erase and sector numbering over loop devices ----

class DriveToolLoops : public DriveToolDialogs {
protected:
  // GTEST_SKIP returns from SetUp, so where loop devices can't be used neither the base set-up nor
  // the test body runs.
  void SetUp() override {
    const std::string why = testing_support::loopUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    DriveToolDialogs::SetUp();
  }
};

// The row of the erase list that names the device path.
int eraseRow(EraseDrive& dialog, const std::string& path) {
  // The closing parenthesis is part of the searched text, so "/dev/loop1" does not match the row
  // of "/dev/loop10". Without a match the result is -1, which callers rule out before they ask for
  // the item.
  QListWidget* list = dialog.mediaListWidget();
  for (int r = 0; r < list->count(); ++r)
    if (list->item(r)->text().contains(QStringLiteral(" - %1)").arg(QString::fromStdString(path)))) return r;
  return -1;
}

// The listed drive with this device path.
NV::Disk eraseDisk(const std::string& path) {
  for (const NV::Disk& disk : NV::listDisks())
    if (disk.devicePath() == path) return disk;
  // ADD_FAILURE is used because the ASSERT macros work only in functions returning void. The test
  // fails, but the caller still gets an empty disk to carry on with.
  ADD_FAILURE() << path << " is not listed";
  return NV::Disk();
}

// Keeps the log lines the erase's workers write, formatted.
class EraseLog : public NV::log::logger {
public:
  // The level is ignored, so each line that reaches this logger is kept. Formatting happens before
  // the lock is taken, which leaves just the append inside it.
  void log(int, const char* format, const PrintfArgList& arguments) override {
    std::ostringstream text;
    printfFormat(text, format, arguments);
    std::lock_guard<std::mutex> hold(lock_);
    lines_ << QString::fromStdString(text.str());
  }
  QStringList lines() {
    // Returns a copy made under the lock, so the caller can filter it while other threads go on
    // writing.
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

private:
  // Guards lines_, which is appended to from the erase's threads and read from the test's.
  std::mutex lock_;
  QStringList lines_;
};

TEST_F(DriveToolLoops, EraseFollowsThePatternTextAndWritesTheCheckedDrive) {
  const auto image = dir_ / "erase.img";
  // 0x5a is the letter Z, which is not in the pattern "AB", so any stretch the erase missed shows
  // up in the final comparison.
  ASSERT_TRUE(makeImage(image, 1u << 20, 0x5a));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());

  EraseDrive dialog(nullptr);
  dialog.show();
  EXPECT_EQ(dialog.patternLineEdit()->text(), QStringLiteral("\\x00"));
  const int row = eraseRow(dialog, loop.path());
  ASSERT_GE(row, 0);
  EXPECT_FALSE(dialog.eraseButton()->isEnabled());  // nothing checked
  dialog.mediaListWidget()->item(row)->setCheckState(Qt::Checked);

  // Erase is offered exactly for a pattern that yields bytes, whether or not Random is set.
  const struct {
    // The text as typed, with C++ doubling each backslash: "\\x00" is four characters. The refused
    // ones are an empty text, an unknown escape, a backslash with nothing after it and a hex
    // escape with a single digit.
    const char* text;
    bool valid;
  } texts[] = {{"\\x00", true}, {"AB", true}, {"", false}, {"\\q", false}, {"A\\", false}, {"\\x4", false}};
  for (const bool random : {false, true}) {
    // A click toggles the box, so it is sent only when the state has to change.
    if (dialog.randomCheckBox()->isChecked() != random) QTest::mouseClick(dialog.randomCheckBox(), Qt::LeftButton);
    EXPECT_EQ(dialog.patternLineEdit()->isEnabled(), !random);
    for (const auto& t : texts) {
      dialog.patternLineEdit()->setText(QString::fromLatin1(t.text));
      // QLineEdit emits textEdited for typing but not for setText(), so the slot is called by
      // hand.
      dialog.on_patternLineEdit_textEdited(dialog.patternLineEdit()->text());
      EXPECT_EQ(dialog.eraseButton()->isEnabled(), t.valid) << t.text << " random " << random;
    }
  }
  // The loop ended with Random on. This click turns it off, so that the pattern "AB" is what gets
  // written.
  QTest::mouseClick(dialog.randomCheckBox(), Qt::LeftButton);
  dialog.patternLineEdit()->setText(QStringLiteral("AB"));
  dialog.on_patternLineEdit_textEdited(QStringLiteral("AB"));

  QStringList asked;
  setModalHook([&](QDialog& modal) -> int {
    if (auto* box = qobject_cast<QMessageBox*>(&modal)) asked << box->text();
    return QMessageBox::Yes;
  });
  EXPECT_EQ(dialog.cancelButton()->text(), QStringLiteral("Cancel"));
  dialog.eraseButton()->click();
  // The question names the drive, by its name and its device; nothing of it is mounted.
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0], QStringLiteral("This operation will overwrite data on \"%1 (%2)\".\n\nAre you sure you want to continue?")
                          .arg(QString::fromStdString(eraseDisk(loop.path()).description()), QString::fromStdString(loop.path())));
  // The erase carries on after click() has returned, so the results are looked at once isRunning()
  // turns false.
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !dialog.isRunning(); }, 60000));
  EraseDriveActivity* activity = dialog.activity(0);
  ASSERT_NE(activity, nullptr);
  EXPECT_EQ(activity->percentLabel()->text(), QStringLiteral("Complete"));
  // A finished erase stands at 1000 on this bar, not at 100.
  EXPECT_EQ(activity->progressBar()->value(), 1000);
  // A default-constructed QSettings reads the settings that SetUp placed in the test's own folder.
  EXPECT_EQ(QSettings().value(QStringLiteral("SecureErasePattern")).toString(), QStringLiteral("AB"));
  // Nothing left to cancel: the button closes.
  EXPECT_EQ(dialog.cancelButton()->text(), QStringLiteral("Close"));
  QTest::qWait(50);
  dialog.grab().save(QStringLiteral("erase_drive_dialog.png"));
  // The drive's name (its long image path) fits the window: shortened in its middle, its size
  // and device still in view, the whole name a tooltip away; nothing scrolls sideways.
  const QString name = dialog.mediaListWidget()->item(row)->text();
  EXPECT_EQ(dialog.mediaListWidget()->item(row)->toolTip(), name);
  EXPECT_EQ(activity->titleLabel()->toolTip(), name);
  const QString shown = activity->titleLabel()->text();
  EXPECT_TRUE(shown.endsWith(QStringLiteral(" - %1)").arg(QString::fromStdString(loop.path())))) << shown.toStdString();
  // Measured with the label's own font: the shortened text must fit the width the label really
  // has, or its end would be cut off.
  EXPECT_LE(activity->titleLabel()->fontMetrics().horizontalAdvance(shown), activity->titleLabel()->width());
  EXPECT_FALSE(dialog.scrollArea()->horizontalScrollBar()->isVisible());
  EXPECT_FALSE(dialog.mediaListWidget()->horizontalScrollBar()->isVisible());
  EXPECT_EQ(dialog.mediaListWidget()->textElideMode(), Qt::ElideMiddle);

  // Two bytes a step reach 1 MiB exactly after 524288 repeats. Comparing the whole device covers
  // its last sector too.
  std::string expected;
  while (expected.size() < (1u << 20)) expected += "AB";
  EXPECT_EQ(readFile(loop.path()), expected);
}

// A drive whose volume is mounted: the question names the drive and the mount point that the
// erase takes down first; No leaves both alone, Yes unmounts and erases, and the log line of
// the run names the erase.
TEST_F(DriveToolLoops, EraseNamesTheDriveAndTheVolumesItUnmountsAndLogsTheErase) {
  if (!testing_support::haveProgram("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is not installed";
  const auto image = dir_ / "mounted-erase.img";
  // The image starts as zeros, but mkfs.fat then writes its structures into it. The all-zero
  // comparison at the end can therefore succeed only if those were overwritten.
  ASSERT_TRUE(makeImage(image, 4u << 20, 0));
  ASSERT_EQ(testing_support::runCommand("mkfs.fat -n ERASEME '" + image.string() + "' >/dev/null 2>&1"), 0);
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());
  const std::string folder = (dir_ / "mounted").string();
  if (!loop.mount(loop.path(), folder, "vfat")) GTEST_SKIP() << "the volume can't be mounted here";
  // The mount table holds resolved paths. If the temporary folder is reached through a symbolic
  // link, the unresolved path would not match the one in the question.
  const QString mountPoint = QString::fromStdString(std::filesystem::canonical(folder).string());

  auto log = std::make_shared<EraseLog>();
  NV::log::set_logger(log);
  // exchange() raises the level and hands back the old one, which is restored after the run.
  const int level = NV::log::level.exchange(6);
  EraseDrive dialog(nullptr);
  dialog.show();
  const int row = eraseRow(dialog, loop.path());
  ASSERT_GE(row, 0);
  dialog.mediaListWidget()->item(row)->setCheckState(Qt::Checked);
  dialog.patternLineEdit()->setText(QStringLiteral("\\x00"));
  dialog.on_patternLineEdit_textEdited(dialog.patternLineEdit()->text());
  ASSERT_TRUE(dialog.eraseButton()->isEnabled());

  QStringList asked;
  // The hook captures this by reference, so assigning Yes further down changes its reply without
  // installing another hook.
  QMessageBox::StandardButton answer = QMessageBox::No;
  setModalHook([&](QDialog& modal) -> int {
    auto* box = qobject_cast<QMessageBox*>(&modal);
    if (!box) return QDialog::Rejected;
    asked << box->text();
    // No is the default button, so pressing Enter by reflex does not start the erase.
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
    // The hook shows the box itself and waits until it is exposed, so that the screenshot has a
    // window on screen to take.
    box->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
    box->grab().save(QStringLiteral("erase_drive_question.png"));
    return answer;
  });
  // Built while the volume is still mounted and used for both clicks, since the refused one must
  // leave the wording unchanged.
  const QString question =
      QStringLiteral("This operation will overwrite data on \"%1 (%2)\". The volumes mounted from it (%3) will be "
                     "unmounted first.\n\nAre you sure you want to continue?")
          .arg(QString::fromStdString(eraseDisk(loop.path()).description()), QString::fromStdString(loop.path()),
               mountPoint);
  dialog.eraseButton()->click();
  EXPECT_EQ(asked, QStringList{question});
  EXPECT_FALSE(dialog.isRunning());
  EXPECT_EQ(dialog.activity(0), nullptr) << "No starts nothing";
  // mountpoint -q exits with 0 when the folder is a mount point. The same command is expected to
  // fail after the erase.
  EXPECT_EQ(testing_support::runCommand("mountpoint -q '" + folder + "'"), 0) << "No leaves the volume mounted";

  answer = QMessageBox::Yes;
  dialog.eraseButton()->click();
  // The second click has to ask again; the earlier No is not remembered.
  EXPECT_EQ(asked, (QStringList{question, question}));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !dialog.isRunning(); }, 60000));
  ASSERT_NE(dialog.activity(0), nullptr);
  EXPECT_EQ(dialog.activity(0)->percentLabel()->text(), QStringLiteral("Complete"));
  EXPECT_NE(testing_support::runCommand("mountpoint -q '" + folder + "'"), 0) << "the volume was taken down";
  EXPECT_EQ(readFile(loop.path()), std::string(4u << 20, '\0'));
  // The level and the logger belong to the whole program, so both are put back for the tests that
  // follow. The local shared pointer keeps the captured lines readable afterwards.
  NV::log::level = level;
  NV::log::set_logger(std::make_shared<NV::log::console_logger>(std::cout));
  const QStringList ended = log->lines().filter(QStringLiteral(" ended with "));
  EXPECT_EQ(ended, QStringList{QStringLiteral("EraseDrive::eraseOne: erase of %1 ended with 0 (0)")
                                   .arg(QString::fromStdString(loop.path()))});
  // No line of an erase may speak of numbering. The image's name avoids the word, since the
  // drive's name could bring it into a line.
  EXPECT_TRUE(log->lines().filter(QStringLiteral("Number"), Qt::CaseInsensitive).isEmpty())
      << log->lines().join('\n').toStdString();
}

TEST_F(DriveToolLoops, NumberSectorsWritesTheChosenDriveAndSaysSo) {
  const auto image = dir_ / "numbered-drive.img";
  ASSERT_TRUE(makeImage(image, 1u << 20, 0x77));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());

  NumberBlocks dialog(nullptr);
  dialog.show();
  QComboBox* drives = dialog.mediaComboBox();
  // Index -1 means that no drive is preselected, so writing needs a deliberate choice first.
  EXPECT_EQ(drives->currentIndex(), -1);
  EXPECT_FALSE(dialog.writeButton()->isEnabled());
  int entry = -1;
  // The entry is found by the image's file name, which is part of the drive's text in the list.
  for (int i = 0; i < drives->count(); ++i)
    if (drives->itemText(i).contains(QStringLiteral("numbered-drive.img"))) entry = i;
  ASSERT_GE(entry, 0);
  drives->setCurrentIndex(entry);
  EXPECT_TRUE(dialog.writeButton()->isEnabled());

  QStringList boxes;
  setModalHook([&](QDialog& modal) -> int {
    if (auto* box = qobject_cast<QMessageBox*>(&modal)) boxes << box->text();
    return QMessageBox::Ok;
  });
  dialog.writeButton()->click();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !dialog.isRunning(); }, 60000));
  // Two boxes in order: the question before the writing and the report after it. The hook answers
  // Ok to both, and for the question that counts as consent.
  ASSERT_EQ(boxes.size(), 2);
  EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("This operation will overwrite data on \"")));
  EXPECT_EQ(boxes[1], QStringLiteral("The operation completed successfully."));
  EXPECT_TRUE(drives->isEnabled());
  EXPECT_FALSE(dialog.progressBar()->isVisible());
  dialog.grab().save(QStringLiteral("number_sectors_dialog.png"));

  const std::string bytes = readFile(loop.path());
  ASSERT_EQ(bytes.size(), 1u << 20);
  // 1 MiB holds 2048 sectors of 512 bytes, so 0 and 2047 are the first and the last. Each holds
  // its own number as decimal text, padded with zero bytes: sector 1234 is "1234" followed by 508
  // zeros.
  for (const uint64_t sector : {0ull, 1ull, 1234ull, 2047ull}) {
    std::string expected = std::to_string(sector);
    expected.resize(512, '\0');
    EXPECT_EQ(bytes.substr(sector * 512, 512), expected) << sector;
  }
}

// Partitions are offered indented under their drive; the one chosen is numbered from its own
// first sector, and nothing outside it changes.
TEST_F(DriveToolLoops, NumberSectorsOffersPartitionsAndWritesOnlyInsideTheChosenOne) {
  if (!testing_support::haveProgram("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
  const auto image = dir_ / "numbered-parts.img";
  ASSERT_TRUE(makeImage(image, 8u << 20, 0x77));
  // The first partition covers sectors 2048 to 6143 and the second 6144 to 14335. The image has
  // 16384 sectors, so there is data on both sides of the second one to compare.
  ASSERT_EQ(testing_support::runCommand("printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=6144, size=8192, type=83\\n' | "
                                        "sfdisk -q '" + image.string() + "' >/dev/null 2>&1"),
            0);
  LoopDevice loop(dir_, image, "-P");
  ASSERT_FALSE(loop.path().empty());
  if (!loop.waitForPartition(1) || !loop.waitForPartition(2)) GTEST_SKIP() << "the kernel lists no partitions here";

  NumberBlocks dialog(nullptr);
  dialog.show();
  QComboBox* drives = dialog.mediaComboBox();
  // Drops the five characters of "/dev/".
  const QString partition = QString::fromStdString(loop.partition(2)).mid(5);  // "loopNp2"
  int driveEntry = -1, entry = -1;
  for (int i = 0; i < drives->count(); ++i) {
    if (drives->itemText(i).contains(QStringLiteral("numbered-parts.img"))) driveEntry = i;
    // The space and parenthesis after the name keep "p2" from matching a longer number such as
    // "p20".
    if (drives->itemText(i).startsWith(QStringLiteral("    ") + partition + QStringLiteral(" ("))) entry = i;
  }
  ASSERT_GE(driveEntry, 0);
  // Partition 1 comes directly after the drive and partition 2 after that, hence the offset of 2.
  ASSERT_EQ(entry, driveEntry + 2) << "the partitions follow their drive, in order";
  // 8192 sectors of 512 bytes are 4194304 bytes, which is 4.2 MB in decimal units.
  EXPECT_EQ(drives->itemText(entry), QStringLiteral("    %1 (4.2 MB)").arg(partition));
  drives->setCurrentIndex(entry);
  ASSERT_TRUE(dialog.writeButton()->isEnabled());
  drives->showPopup();
  QTest::qWait(50);
  dialog.grab().save(QStringLiteral("number_sectors_partitions.png"));
  drives->hidePopup();

  QStringList boxes;
  setModalHook([&](QDialog& modal) -> int {
    if (auto* box = qobject_cast<QMessageBox*>(&modal)) boxes << box->text();
    return QMessageBox::Ok;
  });
  // Taken before the click, as the reference for everything outside the partition, the partition
  // table in sector 0 included.
  const std::string before = readFile(loop.path());
  dialog.writeButton()->click();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !dialog.isRunning(); }, 60000));
  ASSERT_EQ(boxes.size(), 2);
  EXPECT_EQ(boxes[0], QStringLiteral("This operation will overwrite data on \"%1\". Are you sure you want to continue?")
                          .arg(partition));
  EXPECT_EQ(boxes[1], QStringLiteral("The operation completed successfully."));

  const std::string after = readFile(loop.path());
  ASSERT_EQ(after.size(), before.size());
  // In bytes the partition starts at 3145728 and is 4194304 long, so it ends at 7340032 of the
  // device's 8388608.
  const uint64_t start = 6144ull * 512, length = 8192ull * 512;
  EXPECT_EQ(after.substr(0, start), before.substr(0, start));
  EXPECT_EQ(after.substr(start + length), before.substr(start + length));
  // The count restarts at 0 inside the partition: sector 6144 of the drive holds "0", and sector
  // 14335, the partition's last, holds "8191".
  for (const uint64_t sector : {0ull, 1ull, 1234ull, 8191ull}) {
    std::string expected = std::to_string(sector);
    expected.resize(512, '\0');
    EXPECT_EQ(after.substr(start + sector * 512, 512), expected) << sector;
  }
}

}  // namespace
