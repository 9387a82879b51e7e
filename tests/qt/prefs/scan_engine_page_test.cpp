// The Scan Engine page over a settings tree written by the test: the tree as decoded from the
// packed buffer, the property list with inherited values, the value texts and the parsing of
// edits, each edit reaching the engine by its settings path.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTreeView>
#include <map>

#include "qt/prefs/scan_engine_page.h"
#include "tests/qt/prefs/prefs_test_support.h"
#include "tests/qt/shell/shell_test_support.h"

namespace {

using prefs_testing::BoxAnswerer;
using prefs_testing::FmInfoWriter;

enum { kEnabled, kMaxSize, kDuration, kTypeCode, kHex, kChoice, kSecret, kKiB, kGaps };

// A folder that switches its modules off and limits their size, and one module below it.
NV::Buffer sampleTree(int64_t duration = 3725) {
  FmInfoWriter w;
  w.schema({{0, 0, 3, "enabled", "Enabled", ""},
            {2, 2, 3, "max_file_size", "Maximum size", ""},
            {1, 3, 1, "duration", "Duration", ""},
            {1, 4, 1, "type_code", "Type code", ""},
            {1, 5, 1, "mask", "Mask", ""},
            {1, 7, 1, "access", "Access", "None:For items with no access:For all items"},
            {0, 0, 5, "secret", "Secret", ""},
            {2, 6, 1, "chunk", "Chunk", ""},
            {1, 7, 1, "gaps", "Gaps", "a::b"}});
  w.node("", "", {});
  w.node("File Modules", "File Modules", {{kEnabled, 0, 1}, {kMaxSize, 104857600, 1}});
  w.node("File Modules/Images", "Images", {});
  w.node("File Modules/Images/X", "X module",
         {{kEnabled, 1, 0}, {kDuration, duration, 1}, {kTypeCode, 0x3F3F3F3F, 1}, {kHex, 255, 1}, {kChoice, 1, 1},
          {kSecret, 1, 1}, {kKiB, 2048, 1}, {kGaps, 1, 1}},
         true);
  w.node("Orphan/Child", "Child", {}, true);  // its parent is not in the tree
  return w.buffer();
}

class TreeEngine : public shell_testing::FakeEngine {
public:
  NV::Buffer info = sampleTree();
  std::map<std::string, int64_t> set;
  bool refuse = false;
  int resets = 0;
  NV::Buffer CopyFMInfo() override { return info; }
  bool SetLLProp(const std::string& key, int64_t value) override {
    if (refuse) return false;
    set[key] = value;
    return true;
  }
  void ResetProps() override { ++resets; }
};

class ScanEnginePageTest : public testing::Test {
protected:
  static void SetUpTestSuite() { shell_testing::app(); }

  void SetUp() override {
    engine = std::make_shared<TreeEngine>();
    page = std::make_unique<ScanEngine>(nullptr, engine, nullptr);
    page->resize(700, 420);
    page->show();
  }
  // Selects the module node of the path in the tree view; the property list follows.
  void select(const QString& path) {
    auto* view = page->findChild<QTreeView*>("nodesTreeView");
    FmTreeNode* node = page->moduleModel()->findPath(path);
    ASSERT_NE(node, nullptr) << path.toStdString();
    view->setCurrentIndex(page->moduleModel()->indexOf(node));
  }
  QModelIndex row(const QString& label, int column = 1) {
    FmPropertyModel* model = page->propertyModel();
    for (int r = 0; r < model->rowCount(); ++r)
      if (model->index(r, 0).data().toString() == label) return model->index(r, column);
    return {};
  }

  std::shared_ptr<TreeEngine> engine;
  std::unique_ptr<ScanEngine> page;
};

TEST_F(ScanEnginePageTest, TheTreeIsDecodedAndReloadedInPlace) {
  FmTreeModel* model = page->moduleModel();
  ASSERT_EQ(model->rowCount(), 2);  // the root's children: the folder, and the orphan under the root
  EXPECT_EQ(model->index(0, 0).data().toString(), "File Modules");
  EXPECT_EQ(model->index(1, 0).data().toString(), "Child");
  FmTreeNode* x = model->findPath("File Modules/Images/X");
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(x->leaf);
  EXPECT_EQ(x->properties.childCount(), 7);  // the hidden property is not listed
  EXPECT_EQ(x->properties.findByKey("secret"), nullptr);
  EXPECT_EQ(x->properties.findByKey("access")->schema->options.size(), 3);
  EXPECT_EQ(x->properties.findByKey("gaps")->schema->options, QStringList({"a", "", "b"}));

  // A reload keeps the nodes and the selection, and shows the changed value.
  select("File Modules/Images/X");
  TreeNode* root = model->root();
  engine->info = sampleTree(60 * 3600);
  model->reloadFmInfo();
  EXPECT_EQ(model->root(), root);
  EXPECT_EQ(model->findPath("File Modules/Images/X"), x);
  EXPECT_EQ(model->rowCount(), 2);  // the orphan is found again, not attached twice
  EXPECT_EQ(x->properties.findByKey("duration")->intValue, 60 * 3600);
  EXPECT_TRUE(page->findChild<QTreeView*>("nodesTreeView")->selectionModel()->isSelected(model->indexOf(x)));

  // A buffer that breaks off inside the schema leaves the tree as it was.
  const NV::Buffer whole = sampleTree(1);
  engine->info = NV::Buffer(whole.data(), 40);
  model->reloadFmInfo();
  EXPECT_EQ(x->properties.findByKey("duration")->intValue, 60 * 3600);
}

TEST_F(ScanEnginePageTest, ThePropertyListShowsInheritedValuesAndTexts) {
  select("File Modules/Images/X");
  FmPropertyModel* model = page->propertyModel();
  ASSERT_EQ(model->rowCount(), 8);  // seven of its own and the folder's maximum size
  QStringList labels;
  for (int r = 0; r < model->rowCount(); ++r) labels << model->index(r, 0).data().toString();
  EXPECT_EQ(labels, QStringList({"Access", "Chunk", "Duration", "Enabled", "Gaps", "Mask", "Maximum size", "Type code"}));

  // The folder switches modules off: the module shows it, green and editable, until it sets its own.
  EXPECT_EQ(row("Enabled").data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  EXPECT_EQ(row("Enabled", 0).data(Qt::ForegroundRole).value<QColor>(), QColor("green"));
  EXPECT_TRUE(model->flags(row("Enabled")) & Qt::ItemIsUserCheckable);
  // Only the folder sets the size: listed with its value, disabled.
  EXPECT_EQ(row("Maximum size").data().toString(), "100 MB");
  EXPECT_FALSE(model->flags(row("Maximum size")) & Qt::ItemIsEnabled);

  const struct {
    const char* label;
    const char* text;
  } shown[] = {{"Duration", "1:2:5"}, {"Type code", "????"}, {"Mask", "0xff"}, {"Access", "For items with no access"},
               {"Chunk", "2 KB"}};
  for (const auto& c : shown) EXPECT_EQ(row(c.label).data().toString().toStdString(), c.text) << c.label;

  // The description follows the selected property; two modules at once empty the list.
  auto* props = page->findChild<QTreeView*>("propsTreeView");
  props->selectionModel()->select(row("Mask", 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_EQ(page->findChild<QLabel*>("propDescLabel")->text(), "Help of Mask");
  auto* nodes = page->findChild<QTreeView*>("nodesTreeView");
  nodes->selectionModel()->select(page->moduleModel()->index(1, 0), QItemSelectionModel::Select);
  EXPECT_EQ(model->rowCount(), 0);
  nodes->clearSelection();
  EXPECT_TRUE(page->findChild<QLabel*>("propDescLabel")->text().isEmpty());
}

TEST_F(ScanEnginePageTest, EditsAreParsedAndSentByTheirPath) {
  select("File Modules/Images/X");
  const std::string at = "File Modules/Images/X/";
  const struct {
    const char* label;
    QVariant input;
    const char* key;
    int64_t stored;  // -1: refused with a warning
    const char* warning;
  } cases[] = {
      {"Duration", "1:02:05", "duration", 3725, ""},
      {"Duration", "90", "duration", -1, "Invalid value. Format must be \"HH:MM:SS\"."},
      {"Type code", "abc", "type_code", -1, "Invalid value. Must be 4 characters."},
      {"Type code", "WAVE", "type_code", 0x57415645, ""},
      {"Mask", "ff", "mask", 255, ""},
      {"Mask", "0x1F", "mask", 31, ""},
      {"Chunk", "1.6 KB", "chunk", 2048, ""},
      {"Chunk", "lots", "chunk", -1, "Invalid size."},
      {"Access", 2, "access", 2, ""},
      {"Enabled", Qt::Checked, "enabled", 1, ""},
  };
  for (const auto& c : cases) {
    engine->set.clear();
    BoxAnswerer boxes;
    const bool ok = page->propertyModel()->setData(row(c.label), c.input, Qt::EditRole);
    EXPECT_EQ(ok, c.stored >= 0) << c.label;
    if (c.stored >= 0) {
      EXPECT_EQ(engine->set[at + c.key], c.stored) << c.label;
      EXPECT_TRUE(boxes.texts.empty());
    } else {
      EXPECT_TRUE(engine->set.empty()) << c.label;
      EXPECT_EQ(boxes.texts, std::vector<std::string>{c.warning}) << c.label;
    }
    QCoreApplication::processEvents();  // the list is rebuilt after each accepted edit
    select("File Modules/Images/X");
  }

  // The folder's size, given 1.6 MB, is rounded to whole MiB; the engine refusing shows it.
  select("File Modules");
  engine->set.clear();
  EXPECT_TRUE(page->propertyModel()->setData(row("Maximum size"), "1.6 MB", Qt::EditRole));
  EXPECT_EQ(engine->set["File Modules/max_file_size"], 2097152);
  engine->refuse = true;
  BoxAnswerer boxes;
  EXPECT_FALSE(page->propertyModel()->setData(row("Maximum size"), "2 MB", Qt::EditRole));
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"Error setting value"});
}

TEST_F(ScanEnginePageTest, CutAndDamagedBuffersAreReadSafely) {
  // Every cut of the buffer, and every byte of it set to 0xFF in turn: the model keeps what it
  // could read and never reads past the bytes it was given.
  const NV::Buffer whole = sampleTree();
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    engine->info = NV::Buffer(whole.data(), cut);
    FmTreeModel model(engine);
    if (cut == whole.size()) EXPECT_EQ(model.rowCount(), 2);
  }
  for (size_t at = 0; at < whole.size(); ++at) {
    NV::Buffer damaged(whole.data(), whole.size());
    damaged.data()[at] = 0xFF;
    engine->info = damaged;
    FmTreeModel model(engine);
    model.reloadFmInfo();
    EXPECT_LE(model.rowCount(), 4);  // at most every record below the root
  }
}

TEST_F(ScanEnginePageTest, ResetAsksFirst) {
  {
    BoxAnswerer cancel(QMessageBox::Cancel);
    page->on_resetButton_clicked();
    EXPECT_EQ(cancel.texts, std::vector<std::string>{"Reset all Scan Engine preferences?"});
  }
  EXPECT_EQ(engine->resets, 0);
  BoxAnswerer reset(QMessageBox::Reset);
  page->on_resetButton_clicked();
  EXPECT_EQ(engine->resets, 1);
}

}  // namespace
