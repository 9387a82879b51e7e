// The custom file-module window over the real engine, as a person meets it: five sample files
// of a made-up format teach a new definition that a deep scan then finds, hand-written
// definitions are checked as they are typed, definition sources are switched off and
// deleted (after a question), and while a scan runs learning waits and changes of definitions
// are refused. Screenshots land beside the tests.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <fstream>

#include "backend/engine/scan_driver.h"
#include "qt/dialogs/typesmith.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/prefs/engine_road_support.h"
#include "tests/qt/prefs/prefs_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

using namespace prefs_testing;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// Files of a made-up format: a fixed header, random bytes, a fixed trailer.
bool makeSamples(const fs::path& dir, const std::string& prefix, int count, int seed) {
  const fs::path script = dir / "make_samples.py";
  std::ofstream(script) << "import random, sys\n"
                           "folder, prefix, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])\n"
                           "rng = random.Random(seed)\n"
                           "for i in range(count):\n"
                           "    body = bytes(rng.randrange(256) for _ in range(rng.randrange(3000, 9000)))\n"
                           "    with open(f'{folder}/{prefix}{i}.tsx', 'wb') as f:\n"
                           "        f.write(b'TSMX\\x01\\x02FMT1' + body + b'TSMXEND!')\n";
  return run("python3 '" + script.string() + "' '" + dir.string() + "' " + prefix + " " + std::to_string(count) + " " +
             std::to_string(seed));
}

QStringList sourceNames(QTreeWidget* tree) {
  QStringList names;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) names << tree->topLevelItem(i)->text(0);
  return names;
}

QTreeWidgetItem* sourceItem(QTreeWidget* tree, const QString& name) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->text(0) == name) return tree->topLevelItem(i);
  return nullptr;
}

class TypesmithTest : public testing::Test {
protected:
  void SetUp() override {
    shell_testing::settingsIn((dir / "config").string());
    display.useForQt();
    started = std::make_unique<RoadApplication>();
    std::string error;
    engine = attachEngine(started->app, dir.path(), &error);
    ASSERT_TRUE(engine) << error;
    dialog = std::make_unique<Typesmith>(nullptr, engine);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  }
  void TearDown() override {
    dialog.reset();
    engine.reset();
    started.reset();
  }
  template <class T>
  T* child(const char* name) {
    T* found = dialog->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  void type(const char* name, const QString& text) {
    auto* edit = child<QLineEdit>(name);
    edit->clear();
    QTest::keyClicks(edit, text);
  }

  testing_support::TempDir dir;
  shell_testing::XDisplay display;
  std::unique_ptr<RoadApplication> started;
  std::shared_ptr<TL::Engine> engine;
  std::unique_ptr<Typesmith> dialog;
};

TEST_F(TypesmithTest, LearnsAFormatFromSamplesAndADeepScanFindsIt) {
  ASSERT_TRUE(makeSamples(dir.path(), "sample", 5, 1));
  ASSERT_TRUE(makeSamples(dir.path(), "lost", 3, 2));
  ASSERT_TRUE(run("convert -size 96x64 gradient:green-white '" + (dir / "other.png").string() + "'"));
  const fs::path image = dir / "carve.img";
  ASSERT_TRUE(layOut(image, {dir / "other.png", dir / "lost0.tsx", dir / "lost1.tsx", dir / "lost2.tsx"}));
  const std::string before = testing_support::sha256OfFile(image);

  QStringList samples;
  for (int i = 0; i < 5; ++i) samples << QString::fromStdString((dir / ("sample" + std::to_string(i) + ".tsx")).string());
  QSignalSpy learned(dialog.get(), &Typesmith::learningFinished);
  dialog->addSamples(samples);
  ASSERT_TRUE(learned.count() > 0 || learned.wait(60000 * testing_support::timeScale()));
  EXPECT_EQ(child<QTreeWidget>("filesTreeWidget")->topLevelItemCount(), 5);
  EXPECT_EQ(child<QLineEdit>("folderNameLineEdit")->text(), "TSX Files");
  EXPECT_EQ(child<QLineEdit>("fileNameLineEdit")->text(), "tsx_file");
  EXPECT_EQ(child<QLineEdit>("extensionLineEdit")->text(), "tsx");
  EXPECT_FALSE(child<QLineEdit>("maxFileSizeLineEdit")->text().isEmpty());
  auto* matching = child<QComboBox>("matchingComboBox");
  EXPECT_EQ(matching->currentText(), "Normal");
  auto* save = child<QPushButton>("saveButton");
  ASSERT_TRUE(save->isEnabled()) << child<QLabel>("messageLabel")->text().toStdString();
  EXPECT_TRUE(child<QWidget>("patternGroupBox")->toolTip().startsWith("StartPattern: "));
  dialog->grab().save("typesmith_learned.png");

  const int32_t session = dialog->session();
  save->click();
  EXPECT_NE(dialog->session(), session);  // a save starts a new session
  EXPECT_EQ(child<QTreeWidget>("filesTreeWidget")->topLevelItemCount(), 0);
  EXPECT_TRUE(sourceNames(child<QTreeWidget>("sourcesTreeWidget")).contains("TSX Files"));
  EXPECT_TRUE(fs::exists(dir / "settings" / "filemodules" / "TSX Files.agfm"));

  // The new definition finds the three lost files, and only them beside the picture.
  const std::shared_ptr<TL::Disk> disk = addImage(started->app, *engine, image);
  ASSERT_TRUE(disk);
  const std::vector<std::string> found = deepScan(started->app, *engine, *disk);
  EXPECT_EQ(countEnding(found, ".tsx"), 3u) << joined(found);
  EXPECT_EQ(countEnding(found, ".png"), 1u) << joined(found);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

TEST_F(TypesmithTest, HandWrittenDefinitionsAreCheckedAsTheyAreTyped) {
  dialog->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(1);
  auto* add = child<QPushButton>("manualAddButton");
  auto* message = child<QLabel>("manualMessageLabel");
  EXPECT_FALSE(add->isEnabled());
  EXPECT_TRUE(message->text().isEmpty());
  const struct {
    const char *start, *size, *name, *title, *message;
  } cases[] = {
      {"ZZ", "200MB", "x.ext", "Dead Beef", "Invalid start pattern: "},
      {"DE AD BE EF", "200", "x.ext", "Dead Beef", "Invalid file size"},
      {"DE AD BE EF", "200 MB", "x.ext", "Dead Beef", "Invalid file size"},
      {"DE AD BE EF", "200MB", "", "Dead Beef", "Missing name"},
      {"DE AD BE EF", "200MB", "x.ext", "", "Missing title"},
      // What a definition line cannot hold is named before Add, not refused after it.
      {"DE AD BE EF", "200MB", "sub/x.ext", "Dead Beef", "The filename template may not contain a slash"},
      // A title that names no file is refused, not saved as "#00".
      {"DE AD BE EF", "200MB", "x.ext", "\"\"\"", "The title needs a character other than quotes"},
      {"DE AD BE EF", "200MB", "x.ext", "Dead/Beef", "The title may not contain a slash"},
      {"DE AD BE EF", "200MB", "x.ext", "Dead Beef", ""},
  };
  for (const auto& c : cases) {
    type("manualStartPatternLineEdit", c.start);
    type("manualMaxFileSizeLineEdit", c.size);
    type("manualNameTemplateLineEdit", c.name);
    type("manualTitleLineEdit", c.title);
    EXPECT_TRUE(*c.message ? message->text().startsWith(c.message) : message->text().isEmpty())
        << c.start << "/" << c.size << "/" << c.name << "/" << c.title << ": " << message->text().toStdString();
    EXPECT_EQ(add->isEnabled(), *c.message == 0) << c.message;
    if (std::string(c.title) == "\"\"\"") dialog->grab().save("typesmith_manual_title_refused.png");
  }
  dialog->grab().save("typesmith_manual.png");
  add->click();
  EXPECT_TRUE(sourceNames(child<QTreeWidget>("sourcesTreeWidget")).contains("Dead Beef"));
  EXPECT_TRUE(child<QLineEdit>("manualTitleLineEdit")->text().isEmpty());
  EXPECT_FALSE(add->isEnabled());
  EXPECT_TRUE(message->text().isEmpty());

  // The same title again is refused with the window's warning.
  type("manualStartPatternLineEdit", "DE AD BE EF");
  type("manualMaxFileSizeLineEdit", "1MB");
  type("manualNameTemplateLineEdit", "y.ext");
  type("manualTitleLineEdit", "Dead Beef");
  {
    BoxAnswerer boxes;
    add->click();
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"A Typesmith module named \"Dead Beef\" already exists."});
  }

  // A title with quotes is kept as typed, as the title and as the folder of found files.
  type("manualNameTemplateLineEdit", "q.zrk");
  type("manualTitleLineEdit", "Zork \"Q\" Files");
  ASSERT_TRUE(add->isEnabled()) << message->text().toStdString();
  add->click();
  EXPECT_TRUE(sourceNames(child<QTreeWidget>("sourcesTreeWidget")).contains("Zork Q Files"));
  const std::string text = testing_support::readFile(dir / "settings" / "filemodules" / "Zork Q Files.gfm");
  EXPECT_NE(text.find("Title: \"Zork \\\"Q\\\" Files\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Folder: \"Zork \\\"Q\\\" Files\"\n"), std::string::npos) << text;
}

TEST_F(TypesmithTest, SourcesAreSwitchedOffAndDeletedAfterAQuestion) {
  TL::GfmUserDefinition definition{"CA FE F0 0D", "1MB", "c.cfd", "Cafe Food"};
  ASSERT_EQ(engine->GFMAdd(definition), 0);
  dialog->close();  // showing the window again reads the sources again
  dialog->show();
  auto* tree = child<QTreeWidget>("sourcesTreeWidget");
  QTreeWidgetItem* custom = sourceItem(tree, "Cafe Food");
  ASSERT_NE(custom, nullptr) << sourceNames(tree).join(", ").toStdString();
  ASSERT_EQ(tree->topLevelItem(0)->text(0), "Built-in");
  auto enabledOf = [&](const std::string& kind) {
    for (const TL::FmSourceEntry& s : engine->FMGetSources())
      if ((kind == "builtin") == (s.kind == 0)) return s.enabled != 0;
    return false;
  };

  // A custom source goes off without a word; the built-in set only after a warning.
  {
    BoxAnswerer boxes;
    custom->setCheckState(1, Qt::Unchecked);
    dialog->on_sourcesTreeWidget_itemClicked(custom, 1);
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_FALSE(enabledOf("custom"));
    QTreeWidgetItem* builtIn = tree->topLevelItem(0);
    builtIn->setCheckState(1, Qt::Unchecked);
    dialog->on_sourcesTreeWidget_itemClicked(builtIn, 1);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{
                               "Disabling this set of file definitions may adversely affect recovery of some files."});
    EXPECT_FALSE(enabledOf("builtin"));
    builtIn = tree->topLevelItem(0);
    builtIn->setCheckState(1, Qt::Checked);
    dialog->on_sourcesTreeWidget_itemClicked(builtIn, 1);
    EXPECT_TRUE(enabledOf("builtin"));
  }

  // Remove stays off while the built-in set is selected; deleting asks first.
  auto* remove = child<QPushButton>("removeSourceButton");
  tree->selectAll();
  EXPECT_FALSE(remove->isEnabled());
  tree->clearSelection();
  sourceItem(tree, "Cafe Food")->setSelected(true);
  EXPECT_TRUE(remove->isEnabled());
  dialog->grab().save("typesmith_sources.png");
  {
    BoxAnswerer cancel(QMessageBox::Cancel);
    remove->click();
    EXPECT_EQ(cancel.texts.size(), 1u);
  }
  EXPECT_NE(sourceItem(tree, "Cafe Food"), nullptr);
  {
    BoxAnswerer yes(QMessageBox::Yes);
    sourceItem(tree, "Cafe Food")->setSelected(true);
    remove->click();
  }
  EXPECT_EQ(sourceItem(tree, "Cafe Food"), nullptr);
  EXPECT_FALSE(fs::exists(dir / "settings" / "filemodules" / "Cafe Food.gfm"));
}

// A deep scan held paused after its first read keeps the engine busy for as long as the test
// needs; the scan's modules must not be touched meanwhile. Samples chosen then are listed and
// wait, the window saying so, and are learned once the scan has ended; saving, adding a
// definition by hand and switching or deleting a source are refused with a box that says why,
// and change nothing.
TEST_F(TypesmithTest, WhileAScanRunsLearningWaitsAndDefinitionsStayAsTheyAre) {
  ASSERT_TRUE(makeSamples(dir.path(), "sample", 5, 3));
  ASSERT_TRUE(run("convert -size 96x64 gradient:blue-white '" + (dir / "other.png").string() + "'"));
  const fs::path image = dir / "busy.img";
  ASSERT_TRUE(layOut(image, {dir / "other.png"}));
  const std::string before = testing_support::sha256OfFile(image);
  const std::shared_ptr<TL::Disk> disk = addImage(started->app, *engine, image);
  ASSERT_TRUE(disk);
  TL::GfmUserDefinition definition{"CA FE F0 0D", "1MB", "c.cfd", "Cafe Food"};
  ASSERT_EQ(engine->GFMAdd(definition), 0);
  dialog->close();  // showing the window again reads the sources again
  dialog->show();
  auto* tree = child<QTreeWidget>("sourcesTreeWidget");
  ASSERT_NE(sourceItem(tree, "Cafe Food"), nullptr);
  const fs::path folder = dir / "settings" / "filemodules";
  const std::string refusal = "File modules cannot be changed while an operation runs.";

  struct Resume {
    ~Resume() { scan_resume(); }
  } resume;
  auto startPausedScan = [&] {
    engine->DeleteAllScans();
    scan_request_pause();
    engine->beginDeepScan(*disk);
    return shell_testing::waitUntil([] { return scan_pause_state() == kScanPausePaused; }, 60000);
  };
  auto endScan = [&] {
    scan_resume();
    return shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 300000);
  };
  ASSERT_TRUE(startPausedScan());

  // Refused, each with the box: a definition typed by hand, a source switched off, a source
  // deleted (before the question).
  dialog->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(1);
  type("manualStartPatternLineEdit", "DE AD BE EF");
  type("manualMaxFileSizeLineEdit", "200MB");
  type("manualNameTemplateLineEdit", "x.ext");
  type("manualTitleLineEdit", "Dead Beef");
  auto* add = child<QPushButton>("manualAddButton");
  ASSERT_TRUE(add->isEnabled());  // typed patterns are still checked
  {
    BoxAnswerer boxes(QMessageBox::Yes);
    add->click();
    QTreeWidgetItem* custom = sourceItem(tree, "Cafe Food");
    custom->setCheckState(1, Qt::Unchecked);
    dialog->on_sourcesTreeWidget_itemClicked(custom, 1);
    EXPECT_EQ(sourceItem(tree, "Cafe Food")->checkState(1), Qt::Checked);
    tree->clearSelection();
    sourceItem(tree, "Cafe Food")->setSelected(true);
    child<QPushButton>("removeSourceButton")->click();
    EXPECT_EQ(boxes.texts, std::vector<std::string>(3, refusal));
  }
  EXPECT_FALSE(fs::exists(folder / "Dead Beef.gfm"));
  EXPECT_TRUE(fs::exists(folder / "Cafe Food.gfm"));
  for (const TL::FmSourceEntry& s : engine->FMGetSources())
    if (s.name == "Cafe Food") EXPECT_NE(s.enabled, 0);
  dialog->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(0);

  // Chosen samples are listed and wait for the scan.
  QStringList samples;
  for (int i = 0; i < 5; ++i) samples << QString::fromStdString((dir / ("sample" + std::to_string(i) + ".tsx")).string());
  QSignalSpy learned(dialog.get(), &Typesmith::learningFinished);
  dialog->addSamples(samples);
  auto* message = child<QLabel>("messageLabel");
  EXPECT_TRUE(dialog->isLearning());
  EXPECT_EQ(child<QTreeWidget>("filesTreeWidget")->topLevelItemCount(), 5);
  EXPECT_EQ(message->text(), "The samples are read once the running operation has ended.");
  EXPECT_FALSE(child<QPushButton>("chooseFilesButton")->isEnabled());
  dialog->grab().save("typesmith_waiting.png");
  QTest::qWait(300);  // the window keeps waiting while the scan is held
  EXPECT_EQ(learned.count(), 0);
  EXPECT_EQ(scan_pause_state(), kScanPausePaused);

  ASSERT_TRUE(endScan());
  ASSERT_TRUE(learned.count() > 0 || learned.wait(60000 * testing_support::timeScale()));
  EXPECT_FALSE(dialog->isLearning());
  EXPECT_NE(message->text(), "The samples are read once the running operation has ended.");
  auto* save = child<QPushButton>("saveButton");
  ASSERT_TRUE(save->isEnabled()) << message->text().toStdString();

  // Saving the learned type is refused while the next scan runs, and goes through after it.
  ASSERT_TRUE(startPausedScan());
  {
    BoxAnswerer boxes;
    save->click();
    EXPECT_EQ(boxes.texts, std::vector<std::string>{refusal});
  }
  EXPECT_FALSE(fs::exists(folder / "TSX Files.agfm"));
  ASSERT_TRUE(endScan());
  save->click();
  EXPECT_TRUE(fs::exists(folder / "TSX Files.agfm"));
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
