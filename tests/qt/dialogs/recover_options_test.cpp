/*
 * Runs the recover options dialog over a fake engine and follows the choices on their way: from
 * QSettings and the global name mode into the widgets, on OK back into both, and through
 * recoverSettings() into the engine's recovery call. Cancel has to leave the stored choices alone.
 * A destination must exist and lie outside the engine's workspace, both when the dialog opens and
 * again when OK is pressed. The fixture makes a new folder tree for each test and afterwards
 * resets the name mode, the folder chooser and the modal hook, which outlive a test.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <filesystem>

#include "backend/scan_store/recovered_naming.h"
#include "qt/dialogs/destination_folder.h"
#include "qt/dialogs/recover_options.h"
#include "qt/shell/child_programs.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class RecordingEngine : public shell_testing::FakeEngine {
public:
  std::string workspace;
  // Holds copies, so a request can still be checked after the dialog that made it is gone.
  std::vector<std::pair<int64_t, RecoverSettings>> recoveries;
  norvale::u8string CopyWorkspace() override { return norvale::u8string(workspace); }
  void beginRecoverMarked(int64_t keyref, const RecoverSettings& settings) override {
    recoveries.emplace_back(keyref, settings);
  }
};

class RecoverOptionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    shell_testing::app();
    shell_testing::settingsIn((dir / "config").string());
    fs::create_directories(dir / "good");
    // Created for real, so the dialog turns it down for where it lies and not because it is
    // missing.
    fs::create_directories(dir / "ws" / "Scan.01");
    engine->workspace = (dir / "ws").string();
    set_recover_name_mode(kRecoverNameWindows);
  }
  // The chooser and the hook capture locals of a test by reference, so they must not stay
  // installed once it ends.
  void TearDown() override {
    set_recover_name_mode(kRecoverNameWindows);
    DestinationFolder::setChooser(nullptr);
    setModalHook(nullptr);
  }
  QString path(const char* name) const { return QString::fromStdString((dir / name).string()); }
  // findChild() gives null unless both type and object name match, and callers use the result
  // directly, so the names here must follow the dialog's.
  template <typename T>
  static T* child(QDialog& dialog, const char* name) {
    return dialog.findChild<T*>(QString::fromLatin1(name));
  }

  TempDir dir;
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
};

TEST_F(RecoverOptionsTest, ChoicesRoundTripThroughSettingsAndNameModeIntoTheEnginesRecoveryParameters) {
  QSettings settings;
  // Stored before the dialog is built, because its widgets are checked before it is even shown.
  settings.setValue(QStringLiteral("RecoverDestination"), path("good"));
  settings.setValue(QStringLiteral("RecoverMerge"), true);
  settings.setValue(QStringLiteral("RecoverExisting"), 3);  // out of range: read as a new name
  {
    RecoverOptions dialog(nullptr, engine, nullptr);
    EXPECT_EQ(child<QLabel>(dialog, "destinationLabel")->text(), path("good"));
    EXPECT_TRUE(dialog.okButton()->isEnabled());
    EXPECT_TRUE(dialog.mergeIntoExisting());
    EXPECT_EQ(dialog.existingFileBehavior(), 0);
    // Index 1 is the Windows mode from SetUp(), index 0 the Unix mode expected after OK.
    EXPECT_EQ(child<QComboBox>(dialog, "normalizeFilenamesComboBox")->currentIndex(), 1);
    dialog.show();
    dialog.grab().save(QStringLiteral("recover_options.png"));

    child<QCheckBox>(dialog, "mergeCheckBox")->setChecked(false);
    child<QComboBox>(dialog, "existingFileComboBox")->setCurrentIndex(2);
    child<QComboBox>(dialog, "normalizeFilenamesComboBox")->setCurrentIndex(0);
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    // What the window hands to the engine for a scan of "Stick".
    engine->beginRecoverMarked(42, dialog.recoverSettings(QStringLiteral("Stick")));
  }
  ASSERT_EQ(engine->recoveries.size(), 1u);
  const RecoverSettings& sent = engine->recoveries[0].second;
  // The scan's name makes a subfolder of the chosen one: "good" and "Stick" give "good/Recovered
  // Files from Stick".
  EXPECT_EQ(sent.destination.bytes(), (dir / "good" / "Recovered Files from Stick").string());
  EXPECT_FALSE(sent.merge);
  EXPECT_EQ(sent.existing_file_behaviour, 2);
  EXPECT_EQ(get_recover_name_mode(), kRecoverNameUnix);
  EXPECT_FALSE(QSettings().value(QStringLiteral("RecoverMerge")).toBool());
  EXPECT_EQ(QSettings().value(QStringLiteral("RecoverExisting")).toInt(), 2);

  // Opened again it shows the same choices; Cancel after changes keeps them all.
  RecoverOptions again(nullptr, engine, nullptr);
  EXPECT_FALSE(again.mergeIntoExisting());
  EXPECT_EQ(again.existingFileBehavior(), 2);
  EXPECT_EQ(child<QComboBox>(again, "normalizeFilenamesComboBox")->currentIndex(), 0);
  // Each control moves away from its saved value (false to true, 2 to 1, 0 to 1), so a dialog that
  // saved on change instead of on OK would fail below.
  child<QCheckBox>(again, "mergeCheckBox")->setChecked(true);
  child<QComboBox>(again, "existingFileComboBox")->setCurrentIndex(1);
  child<QComboBox>(again, "normalizeFilenamesComboBox")->setCurrentIndex(1);
  again.reject();
  EXPECT_FALSE(QSettings().value(QStringLiteral("RecoverMerge")).toBool());
  EXPECT_EQ(QSettings().value(QStringLiteral("RecoverExisting")).toInt(), 2);
  EXPECT_EQ(get_recover_name_mode(), kRecoverNameUnix);
}

TEST_F(RecoverOptionsTest, WithoutAUsableRememberedFolderOkWaitsForAChosenOne) {
  struct Case {
    const char* what;
    QString remembered;
  } cases[] = {{"never chosen", QString()},
               {"gone", path("gone")},
               {"now inside the workspace", path("ws/Scan.01")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QSettings().setValue(QStringLiteral("RecoverDestination"), c.remembered);
    RecoverOptions dialog(nullptr, engine, nullptr);
    EXPECT_EQ(child<QLabel>(dialog, "destinationLabel")->text(), QStringLiteral("<None>"));
    EXPECT_FALSE(dialog.okButton()->isEnabled());
  }

  // The last case left "ws/Scan.01" in the settings, so this dialog too starts without a
  // destination.
  RecoverOptions dialog(nullptr, engine, nullptr);
  QString answer;  // cancelled first
  // Captures the answer by reference: the null string acts as a cancelled chooser, and the later
  // assignment changes what the next call returns.
  DestinationFolder::setChooser([&](const QString&, const QString&) { return answer; });
  dialog.on_choosePushButton_clicked();
  EXPECT_FALSE(dialog.okButton()->isEnabled());
  EXPECT_TRUE(dialog.destinationFolder().isNull());
  answer = path("good");
  dialog.on_choosePushButton_clicked();
  EXPECT_TRUE(dialog.okButton()->isEnabled());
  EXPECT_EQ(dialog.destinationFolder(), path("good"));

  // A folder that went away while the dialog was open is refused on OK.
  fs::remove(dir / "good");
  QStringList boxes;
  setModalHook([&](QDialog& shown) {
    if (auto* box = qobject_cast<QMessageBox*>(&shown)) boxes << box->informativeText();
    return int(QMessageBox::Ok);
  });
  // The button is still enabled from the earlier choice, so the refusal has to come from a new
  // look at the folder at this moment.
  dialog.on_buttonBox_accepted();
  EXPECT_EQ(boxes, QStringList{QStringLiteral("This location no longer exists.")});
  EXPECT_NE(dialog.result(), QDialog::Accepted);
}

}  // namespace
