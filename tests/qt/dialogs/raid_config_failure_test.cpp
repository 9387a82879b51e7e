// The virtual RAID window over a fake engine that refuses the set: OK tells the person why
// the set was not made, on an X display of the test's own, and the window stays open with
// its members. A screenshot goes to the build folder.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "qt/dialogs/raid_config_dialog.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/media_list.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/test_support.h"

namespace {

std::shared_ptr<TL::Disk> drive(int id, const std::string& name) {
  auto d = std::make_shared<TL::Disk>();
  d->setMediaId(id);
  d->setName(name);
  d->setSize(1 << 20);
  d->setStop(1 << 20);
  d->setBlockSize(512);
  d->setRawPath("/images/" + name);
  return d;
}

// Refuses every set with the status the test gives, keeping what it was sent.
class RefusingEngine : public shell_testing::FakeEngine {
public:
  int status = -7;
  std::vector<TL::RaidSetConfig> sent;
  int AddRaidSet(const TL::RaidSetConfig& config) override {
    sent.push_back(config);
    return status;
  }
};

TEST(RaidConfigFailure, ASetTheEngineRefusesIsShownAndTheWindowStays) {
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt());
  testing_support::TempDir dir;
  shell_testing::settingsIn((dir / "config").string());
  static int argc = 1;
  static char name[] = "raid_config_failure";
  static char* argv[] = {name, nullptr};
  AppController app(argc, argv);
  auto engine = std::make_shared<RefusingEngine>();
  engine->disks = {drive(1, "member-a"), drive(2, "member-b")};
  auto* list = new MediaList(engine, nullptr);
  list->mediaListDidReload();
  app.attachEngine(engine, nullptr, list);

  QStringList boxes;
  setModalHook([&](QDialog& modal) -> int {
    if (auto* box = qobject_cast<QMessageBox*>(&modal)) boxes << box->text();
    return QMessageBox::Ok;
  });
  for (const int status : {-7, -1}) {
    SCOPED_TRACE(status);
    engine->status = status;
    engine->sent.clear();
    boxes.clear();
    RAIDConfigDialog dialog(&app, nullptr);
    dialog.show();
    QTreeView* available = dialog.mediaTreeView();
    QAbstractItemModel* model = available->model();
    ASSERT_EQ(model->rowCount(), 2);
    available->selectionModel()->select(model->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    available->selectionModel()->select(model->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_TRUE(dialog.addPushButton()->isEnabled());
    dialog.addPushButton()->click();
    ASSERT_EQ(dialog.memberDisks().size(), 2u);
    ASSERT_TRUE(dialog.okButton()->isEnabled());
    dialog.okButton()->click();

    ASSERT_EQ(engine->sent.size(), 1u);
    EXPECT_EQ(engine->sent[0].members.size(), 2u);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("The RAID set could not be created (%1).").arg(status)});
    // Not closed: the person can change the set and press OK again.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.memberDisks().size(), 2u);
    EXPECT_TRUE(dialog.okButton()->isEnabled());
    QTest::qWait(50);
    if (status == -7) dialog.grab().save(QStringLiteral("raid_config_refused.png"));
  }
  setModalHook(nullptr);
}

}  // namespace
