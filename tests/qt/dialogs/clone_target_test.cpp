// The clone target dialog over a fake engine's media and qualifications, and its image-file
// chooser over real folders: what "Start Clone" says and does, the partial-clone question,
// blocked rows, the file choice against a drive choice, a new source's empty choice, the
// question before a file is replaced, and the volume questions.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <filesystem>

#include "qt/dialogs/clone_media_tree_model.h"
#include "qt/dialogs/clone_target.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/media_list.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::shared_ptr<TL::Disk> disk(int id, const std::string& name, uint64_t size) {
  auto d = std::make_shared<TL::Disk>();
  d->setMediaId(id);
  d->setName(name);
  d->setSize(size);
  d->setStop(size);
  d->setBlockSize(512);
  d->setRawPath("/dev/" + name);
  d->setReadOnly(false);
  return d;
}

// The engine's word on destinations: the smaller drive is a warning (or blocked without
// allowSmaller), the drive it calls busy is blocked.
class QualifyingEngine : public shell_testing::FakeEngine {
public:
  std::vector<std::pair<int, bool>> asked;  // source id, allowSmaller
  bool biggerMounted = false;
  CloneQualificationMap CloneQual(const TL::Disk& source, bool allowSmaller) override {
    asked.emplace_back(source.mediaId(), allowSmaller);
    CloneQualificationMap map = {{3, {"The destination is smaller than the source by 400 KB.", allowSmaller}},
                                 {5, {"The destination is busy.", false}}};
    if (biggerMounted) map[2] = {"The destination is mounted.", false};
    return map;
  }
};

// Media 1 the source (1 MB), 2 a larger drive, 3 a smaller one, 4 read-only, 5 busy.
class CloneTargetTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "clone_target";
    static char* argv[] = {name, nullptr};
    app_ = new AppController(argc, argv);
    engine_ = std::make_shared<QualifyingEngine>();
    engine_->disks = {disk(1, "source", 1000000), disk(2, "bigger", 2000000), disk(3, "smaller", 600000),
                      disk(4, "locked", 3000000), disk(5, "busy", 3000000)};
    engine_->disks[3]->setReadOnly(true);
    auto* list = new MediaList(engine_, nullptr);
    list->mediaListDidReload();
    app_->attachEngine(engine_, nullptr, list);
  }
  static void TearDownTestSuite() {
    setModalHook(nullptr);
    CloneTarget::setFileDialog(nullptr);
    delete app_;
    app_ = nullptr;
    engine_.reset();
  }
  void SetUp() override {
    boxes.clear();
    setModalHook([this](QDialog& dialog) {
      auto* box = qobject_cast<QMessageBox*>(&dialog);
      if (!box) return int(QDialog::Rejected);
      boxes << box->text();
      if (!answers.isEmpty()) {
        const QString answer = answers.takeFirst();
        for (QAbstractButton* button : box->buttons())
          if (button->text().remove('&') == answer) {
            button->click();
            return box->result();
          }
      }
      return int(QMessageBox::No);
    });
  }
  void TearDown() override {
    setModalHook(nullptr);
    CloneTarget::setFileDialog(nullptr);
  }
  // Selects the row named name in the dialog's tree; false when it cannot be selected.
  static bool pick(CloneTarget& dialog, const QString& name) {
    QAbstractItemModel* model = dialog.mediaTreeView()->model();
    for (int r = 0; r < model->rowCount(); ++r) {
      const QModelIndex index = model->index(r, 0);
      if (!index.data().toString().contains(name)) continue;
      if (!(index.flags() & Qt::ItemIsSelectable) || !(index.flags() & Qt::ItemIsEnabled)) return false;
      dialog.mediaTreeView()->selectionModel()->select(index,
                                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      return true;
    }
    return false;
  }

  static AppController* app_;
  static std::shared_ptr<QualifyingEngine> engine_;
  QStringList boxes;
  QStringList answers;  // button texts to press in the boxes, in order
};

AppController* CloneTargetTest::app_ = nullptr;
std::shared_ptr<QualifyingEngine> CloneTargetTest::engine_;

TEST_F(CloneTargetTest, StartCloneFollowsTheChoiceAndAsksBeforeAPartialClone) {
  CloneTarget dialog(app_, nullptr);
  dialog.setSource(engine_->disks[0]);
  EXPECT_FALSE(dialog.startButton()->isEnabled());
  EXPECT_EQ(dialog.strategy(), 3);
  EXPECT_EQ(dialog.strategyBox()->currentText(), QStringLiteral("Segment"));
  EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);

  EXPECT_EQ(engine_->asked.back(), std::make_pair(1, true));

  // Blocked rows: the one the engine refuses, and (whatever the engine says) the source
  // itself and the read-only drive.
  for (const char* name : {"busy", "source", "locked"}) EXPECT_FALSE(pick(dialog, QString::fromLatin1(name))) << name;
  EXPECT_FALSE(dialog.startButton()->isEnabled());

  // A larger drive: plain start.
  ASSERT_TRUE(pick(dialog, QStringLiteral("bigger")));
  EXPECT_TRUE(dialog.startButton()->isEnabled());
  EXPECT_EQ(dialog.startButton()->text(), QStringLiteral("Start Clone"));
  EXPECT_EQ(dialog.targetNode()->disk()->mediaId(), 2);

  // Blocked by the engine since it was picked: Start takes nothing and drops the row.
  engine_->biggerMounted = true;
  dialog.startButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(dialog.targetNode(), nullptr);
  EXPECT_FALSE(dialog.startButton()->isEnabled());
  EXPECT_FALSE(pick(dialog, QStringLiteral("bigger")));
  engine_->biggerMounted = false;
  dialog.setSource(engine_->disks[0]);

  // A smaller drive: a warning, and a question whose Cancel keeps the dialog open.
  ASSERT_TRUE(pick(dialog, QStringLiteral("smaller")));
  EXPECT_EQ(dialog.startButton()->text(), QStringLiteral("Start Clone..."));
  answers = QStringList{QStringLiteral("Cancel")};
  dialog.startButton()->click();
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_EQ(boxes[0], QStringLiteral("The destination is smaller than the source by 400 KB. Perform a partial clone?"));
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  // Then whether the drive may be overwritten: No keeps the dialog open too.
  const QString overwrite = QStringLiteral("This operation will overwrite data on \"smaller (/dev/smaller)\".\n\n"
                                           "Are you sure you want to continue?");
  answers = QStringList{QStringLiteral("Partial Clone"), QStringLiteral("No")};
  dialog.startButton()->click();
  EXPECT_EQ(boxes.mid(1), (QStringList{boxes[0], overwrite}));
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  answers = QStringList{QStringLiteral("Partial Clone"), QStringLiteral("Yes")};
  dialog.startButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.imageFilePath().isNull());
  dialog.grab().save(QStringLiteral("clone_target_dialog.png"));
}

TEST_F(CloneTargetTest, AFileChoiceAndADriveChoiceReplaceEachOther) {
  TempDir dir;
  const QString file = QString::fromStdString((dir / "copy.img").string());
  QStringList proposed;
  CloneTarget::setFileDialog([&](QWidget*, const QString& caption, const QString& suggestion, const QString& filter) {
    EXPECT_EQ(caption, QStringLiteral("Select a file destination for the clone."));
    EXPECT_EQ(filter, QStringLiteral("Disk Image (*.img)"));
    proposed << suggestion;
    return file;
  });
  CloneTarget dialog(app_, nullptr);
  dialog.setSource(engine_->disks[0]);
  ASSERT_TRUE(pick(dialog, QStringLiteral("bigger")));
  dialog.chooseButton()->click();
  ASSERT_EQ(proposed.size(), 1);
  EXPECT_TRUE(proposed[0].endsWith(QStringLiteral("source Clone.img"))) << proposed[0].toStdString();
  EXPECT_EQ(dialog.imageFilePath(), file);
  EXPECT_EQ(dialog.diskImagePathLabel()->text(), file);
  EXPECT_EQ(dialog.targetNode(), nullptr);
  EXPECT_TRUE(dialog.startButton()->isEnabled());
  EXPECT_TRUE(boxes.isEmpty()) << "the folder's volume has room for 1 MB";

  // A drive picked afterwards: the file is forgotten and the label says so.
  ASSERT_TRUE(pick(dialog, QStringLiteral("bigger")));
  EXPECT_TRUE(dialog.imageFilePath().isNull());
  EXPECT_EQ(dialog.diskImagePathLabel()->text(), QStringLiteral("<None>"));
  answers = QStringList{QStringLiteral("Yes")};
  dialog.startButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.targetNode()->disk()->mediaId(), 2);
}

// The dialog is kept between clones: each source starts with no destination, and a file
// that exists is taken only after a question naming it (No keeps the dialog open).
TEST_F(CloneTargetTest, EachSourceStartsWithNoDestinationAndAnExistingFileIsAskedAbout) {
  TempDir dir;
  const QString file = QString::fromStdString((dir / "copy.img").string());
  testing_support::writeFile(dir / "copy.img", "kept");
  CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString&, const QString&) { return file; });
  CloneTarget dialog(app_, nullptr);
  for (int source : {0, 1}) {
    SCOPED_TRACE(source);
    boxes.clear();
    dialog.setSource(engine_->disks[source]);
    EXPECT_TRUE(dialog.imageFilePath().isEmpty());
    EXPECT_EQ(dialog.diskImagePathLabel()->text(), QStringLiteral("<None>"));
    EXPECT_EQ(dialog.targetNode(), nullptr);
    EXPECT_FALSE(dialog.startButton()->isEnabled());
    dialog.chooseButton()->click();
    answers = QStringList{QStringLiteral("No")};
    dialog.startButton()->click();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("The file \"%1\" already exists. The clone will replace everything "
                                                "in it.\n\nAre you sure you want to continue?")
                                     .arg(file)});
    EXPECT_NE(dialog.result(), QDialog::Accepted);
  }
  answers = QStringList{QStringLiteral("Yes")};
  dialog.startButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.imageFilePath(), file);
  EXPECT_EQ(testing_support::readFile(dir / "copy.img"), "kept") << "the dialog only gathers the choice";
}

TEST_F(CloneTargetTest, TheChooserAsksAboutTheVolumeAndReopensOnNo) {
  TempDir dir;
  const QString missing = QString::fromStdString((dir / "no such folder" / "copy.img").string());
  const QString fine = QString::fromStdString((dir / "copy.img").string());
  const struct {
    QString name;
    int64_t size;
    QStringList files;    // what the file dialog returns, in turn
    QStringList answers;  // the answers to the questions, in turn
    QString expected;
    int questions;
    QString proposedEnd;
  } cases[] = {
      // An unknown size asks nothing about space.
      {QString(), -1, {fine}, {}, fine, 0, QStringLiteral("/Clone.img")},
      // More than any volume holds: asked, and Yes takes it.
      {QStringLiteral("disk"), INT64_MAX, {fine}, {QStringLiteral("Yes")}, fine, 1, QStringLiteral("/disk Clone.img")},
      // No: the dialog comes back on the same file, and a cancel then gives nothing.
      {QStringLiteral("disk"), INT64_MAX, {fine, QString()}, {QStringLiteral("No")}, QString(), 1, QString()},
      // A folder that does not exist is an invalid volume, asked about even without a size.
      {QStringLiteral("disk"), -1, {missing}, {QStringLiteral("Yes")}, missing, 1, QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.join(',').toStdString());
    boxes.clear();
    answers = c.answers;
    QStringList files = c.files, proposed;
    CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString& suggestion, const QString&) {
      proposed << suggestion;
      return files.isEmpty() ? QString() : files.takeFirst();
    });
    CloneMediaTreeModel model(app_->mediaList(), 0, true, 0);
    model.reload();
    QTreeView view;
    view.setModel(&model);
    view.selectionModel()->select(model.indexForNode(model.newImageFileNode()),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const QString chosen = CloneTarget::chooseImageFile(nullptr, c.name, c.size, &view);
    EXPECT_EQ(chosen, c.expected);
    EXPECT_EQ(chosen.isNull(), c.expected.isNull());
    EXPECT_EQ(boxes.size(), c.questions) << boxes.join('|').toStdString();
    if (!c.proposedEnd.isEmpty()) EXPECT_TRUE(proposed.value(0).endsWith(c.proposedEnd)) << proposed.value(0).toStdString();
    if (proposed.size() > 1) EXPECT_EQ(proposed[1], c.files[0]) << "reopened on the file just chosen";
    // The row shows the chosen file, or the selection is gone after a cancel.
    if (c.expected.isNull()) {
      EXPECT_FALSE(view.selectionModel()->hasSelection());
      EXPECT_TRUE(model.imageFilePath().isNull());
    } else {
      EXPECT_EQ(model.imageFilePath(), c.expected);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "copy.img")) << "choosing writes nothing";
}

}  // namespace
