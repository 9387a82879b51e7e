/*
 * Mounts four small file systems on loop devices and checks how the workspace dialog lists them,
 * which ones it lets the user pick, and what it does when a move is refused or accepted. Locations
 * are judged by the backend's own check against these real mounts, while the move itself is
 * answered by a fake engine that records each request. The mounts, the current workspace and the
 * staged refusal must be in place before the dialog is built, since its rows are looked up right
 * after construction. The test needs mkfs and mount rights, and skips itself where loop devices
 * cannot be used.
 */
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <filesystem>
#include <map>

#include "backend/sources/storage_check.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/error_string.h"
#include "qt/shell/workspace_dialog.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LoopDevice;
using testing_support::runCommand;
using testing_support::TempDir;

// The engine's own temporary-location check over the real volumes; moving the workspace
// answers from a table.
class VolumeEngine : public shell_testing::FakeEngine {
public:
  // The test sets a folder inside a volume, not its mount point, so marking a row as current means
  // finding the volume that holds the folder.
  std::string workspace;
  // Keyed by the exact path passed to SetWorkspace; a folder without an entry succeeds with 0.
  std::map<std::string, int> setStatus;
  // Refused moves are recorded too, because the folder is stored before its status is looked up.
  std::vector<std::string> moves;
  norvale::u8string CopyWorkspace() override { return norvale::u8string(workspace); }
  bool CheckTempLocation(const norvale::u8string& path, int type, const TL::Disk* disk, std::string* message) override {
    return check_temp_location(path.c_str(), type, disk, message);
  }
  int SetWorkspace(const norvale::u8string& folder) override {
    moves.push_back(folder.bytes());
    auto it = setStatus.find(folder.bytes());
    return it == setStatus.end() ? 0 : it->second;
  }
};

// One loop device with a file system, mounted under the test's folder.
struct Volume {
  // Declared before loop and so destroyed after it: the folder given to attach outlives the
  // device.
  TempDir imageDir;
  LoopDevice loop;
  std::string mountPoint;
  // Attaches, formats and mounts in that order, and returns false at the first step that fails.
  // The device path is appended to mkfs, so that string carries the options but no target.
  bool make(const fs::path& where, unsigned long long bytes, const std::string& mkfs, const std::string& type,
            const std::string& mountOptions = std::string()) {
    if (!loop.attach(imageDir, bytes, false)) return false;
    if (runCommand(mkfs + " " + loop.path() + " >/dev/null 2>&1") != 0) return false;
    mountPoint = where.string();
    if (mountOptions.empty()) return loop.mount(loop.path(), mountPoint, type);
    // mount(8) needs an existing directory to mount on.
    fs::create_directories(where);
    // Mounted read-only through mount(8) directly; LoopDevice unmounts only its own mounts.
    return runCommand("mount -o " + mountOptions + " -t " + type + " " + loop.path() + " '" + mountPoint + "'") == 0;
  }
};

// The result indexes model.nodes() and is also the model's row; -1 means the volume is not listed.
int rowOf(const WorkspaceModel& model, const std::string& path) {
  for (size_t i = 0; i < model.nodes().size(); ++i)
    if (model.nodes()[i].volume.path() == path) return static_cast<int>(i);
  return -1;
}

TEST(WorkspaceDialog, ListsTheMountedVolumesCurrentFirstGreysUnusableOnesAndReportsAFailedMove) {
  const std::string why = testing_support::loopUnavailable({"mkfs.ext4", "mkfs.vfat"});
  if (!why.empty()) GTEST_SKIP() << why;
  shell_testing::app();
  TempDir dir;

  Volume current, fat, readOnly, small;
  // The sizes are in MiB: 160ull << 20 is 167772160 bytes, while the 16 MiB volume below is meant
  // to fall under the required space.
  ASSERT_TRUE(current.make(dir / "current", 160ull << 20, "mkfs.ext4 -q -F -L Zulu", "ext4"));
  ASSERT_TRUE(fat.make(dir / "fat", 160ull << 20, "mkfs.vfat -F 32 -n STICK", "vfat"));
  ASSERT_TRUE(readOnly.make(dir / "ro", 160ull << 20, "mkfs.ext4 -q -F -L Banana", "ext4", "ro"));
  ASSERT_TRUE(small.make(dir / "small", 16ull << 20, "mkfs.ext4 -q -F -L apple", "ext4"));
  // Declared after the volumes, so it unmounts before their loop devices are released, also when a
  // failed ASSERT leaves the test early.
  struct Unmount {
    std::string point;
    ~Unmount() { runCommand("umount '" + point + "' 2>/dev/null"); }
  } unmountReadOnly{readOnly.mountPoint};

  auto engine = std::make_shared<VolumeEngine>();
  fs::create_directories(dir / "current" / "Workspace");
  engine->workspace = (dir / "current" / "Workspace").string();
  engine->setStatus[fat.mountPoint] = -3;

  Workspace dialog(nullptr, nullptr, engine);
  dialog.setScanInfo(0, nullptr);
  const WorkspaceModel& model = *dialog.model();
  const int currentRow = rowOf(model, current.mountPoint), fatRow = rowOf(model, fat.mountPoint);
  const int readOnlyRow = rowOf(model, readOnly.mountPoint), smallRow = rowOf(model, small.mountPoint);
  // Stops here on -1, which the size_t casts below would turn into a huge index.
  ASSERT_TRUE(currentRow >= 0 && fatRow >= 0 && readOnlyRow >= 0 && smallRow >= 0);

  // The current volume first, though a usable volume named before it exists; usable before
  // unusable; names compared without case ("apple" before "Banana").
  EXPECT_EQ(currentRow, 0);
  EXPECT_TRUE(model.nodes()[0].current);
  EXPECT_LT(fatRow, readOnlyRow);
  // By byte value 'B' (0x42) comes before 'a' (0x61), but smallRow also has to be above Banana.
  EXPECT_LT(smallRow, readOnlyRow);
  EXPECT_EQ(model.nodes()[size_t(fatRow)].message,
            QStringLiteral("Warning: This location does not support files larger than 4 GB."));
  EXPECT_TRUE(model.nodes()[size_t(fatRow)].usable);
  EXPECT_EQ(model.nodes()[size_t(readOnlyRow)].message, QStringLiteral("This location is read-only."));
  EXPECT_TRUE(model.nodes()[size_t(smallRow)].message.startsWith(QStringLiteral("This location must have ")));
  // Qt lets the user select an item only while it is enabled, so the missing enabled flag alone
  // blocks the click on readOnlyRow below.
  for (int row : {readOnlyRow, smallRow}) {
    EXPECT_FALSE(model.flags(model.index(row, 0)) & Qt::ItemIsEnabled);
    EXPECT_TRUE(model.flags(model.index(row, 0)) & Qt::ItemIsSelectable);
  }
  EXPECT_EQ(model.data(model.index(fatRow, 0), Qt::ToolTipRole).toString(), QString::fromStdString(fat.mountPoint));
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Free Space"));

  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QTreeView* view = dialog.view();
  auto click = [&](int row) {
    const QModelIndex index = model.index(row, 0);
    // A row scrolled out of sight has no point inside the viewport to click.
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
  };
  // A greyed row can't be selected; "Choose" stays off.
  click(readOnlyRow);
  EXPECT_TRUE(view->selectionModel()->selectedRows().isEmpty());
  EXPECT_FALSE(dialog.chooseButton()->isEnabled());
  dialog.accept();  // nothing selected: nothing happens
  EXPECT_TRUE(engine->moves.empty());

  // A refused move shows the engine's status as text and keeps the dialog open.
  click(fatRow);
  EXPECT_TRUE(dialog.chooseButton()->isEnabled());
  dialog.grab().save(QStringLiteral("workspace_dialog.png"));
  QStringList boxes;
  // The hook holds boxes by reference and must be removed before the test returns. The checks from
  // here to that call are EXPECTs, which do not return early.
  setModalHook([&](QDialog& shown) {
    if (auto* box = qobject_cast<QMessageBox*>(&shown)) boxes << box->text();
    return int(QMessageBox::Ok);
  });
  QTest::mouseClick(dialog.chooseButton(), Qt::LeftButton);
  // Comparing whole lists also proves that exactly one message box appeared.
  EXPECT_EQ(boxes, QStringList{QStringLiteral("Failed to change temporary storage location: %1")
                                   .arg(ErrorString::message(-3))});
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_NE(dialog.result(), QDialog::Accepted);

  // A double click chooses the selected row; success closes the dialog accepted.
  click(currentRow);
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(model.index(currentRow, 0)).center());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // The refused folder is in moves as well, so only the last entry is compared.
  EXPECT_EQ(engine->moves.back(), current.mountPoint);
  setModalHook(nullptr);
}

}  // namespace
