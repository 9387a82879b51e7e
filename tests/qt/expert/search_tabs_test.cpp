// The advanced window's searches over the real engine: quick-scan the FAT32 fixture, open the
// extension view twice (one tab), run a search through the search options dialog (a tab with
// the count), mark a result and see the mark in "All Files", mark a folder in "All Files" and
// see its results follow, and drop every result tab on a new scan selection. The image must
// come through unchanged.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "qt/dialogs/search_results_widget.h"
#include "qt/expert/expert_window.h"
#include "qt/models/node_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "qt/shell/window_ports.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace expert_testing;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// Accepts at once with one condition: the extension "txt".
class TxtSearchOptions : public SearchOptionsView {
public:
  void setSearchSelectedFolderEnabled(bool) override {}
  bool run() override { return true; }
  SearchRequest request() const override {
    SearchRequest request;
    auto p = std::make_shared<SearchConditionExtensionParameters>();
    p->extension = norvale::u8string("txt");
    request.conditions = {{kSearchExtension, p}};
    return request;
  }
  bool searchSelectedFolderOnly() const override { return false; }
};

// The key's live files: path -> extension group as the extension view names it.
std::map<QString, QString> liveFiles() {
  QFile file(QString::fromStdString((testing_support::fixturesDir() / "images" / "fat32.json").string()));
  std::map<QString, QString> out;
  if (!file.open(QIODevice::ReadOnly)) return out;
  const QJsonObject key = QJsonDocument::fromJson(file.readAll()).object();
  for (const QJsonValue& e : key["volumes"].toArray()[0].toObject()["entries"].toArray()) {
    const QJsonObject o = e.toObject();
    if (o["type"].toString() != QStringLiteral("file") || o["deleted"].toBool()) continue;
    const QString path = o["path"].toString();
    const QString name = path.section(QLatin1Char('/'), -1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    out[path] = name.startsWith(QLatin1Char('.')) || dot < 0 ? QStringLiteral("[none]") : name.mid(dot + 1);
  }
  return out;
}

TEST(ExpertWindowSearchTabs, ResultTabsOverTheFat32ScanShareMarksWithAllFiles) {
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  const std::map<QString, QString> live = liveFiles();
  REQUIRE_FIXTURE(!image.empty() && !live.empty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  ASSERT_FALSE(before.empty());

  shell_testing::settingsIn((dir / "config").string());
  {
    TestApplication started;
    AppController& app = started.app;
    windowPorts().searchOptions = [](QWidget*) { return std::make_unique<TxtSearchOptions>(); };
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir.path(), &error);
    ASSERT_TRUE(engine) << error;
    ExpertWindow* window = openExpertWindow(app, engine);
    QStringList boxes;
    setModalHook([&](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
      return int(QMessageBox::Ok);
    });
    const auto idle = [&] {
      return shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle && !app.progressDialog(); },
                                      60000);
    };

    app.addFileToScan(QString::fromStdString(image.string()));
    QTreeView* media = window->mediaView();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
    media->selectionModel()->select(media->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window->button(QStringLiteral("Quick Scan"))->click();
    ASSERT_TRUE(idle());
    QTreeView* scans = window->scansView();
    ASSERT_EQ(scans->selectionModel()->selectedRows().size(), 1);
    QTabWidget* tabs = window->tabWidget();
    QAbstractItemModel* files = window->filesView()->model();
    const QModelIndex top = files->index(0, 0);
    if (files->canFetchMore(top)) files->fetchMore(top);
    const QModelIndex volume = files->index(0, 0, top);
    const QModelIndex readme = childNamed(files, volume, QStringLiteral("README.TXT"));
    const QModelIndex archive = childNamed(files, volume, QStringLiteral("Archive"));
    ASSERT_TRUE(readme.isValid());
    ASSERT_TRUE(archive.isValid());

    // The extension view: every live file once, under its extension; a second run reuses the tab.
    QToolButton* extensions = window->button(QStringLiteral("View by Extensions"));
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(shell_testing::waitUntil([&] { return extensions->isEnabled(); }, 60000));
      extensions->click();
      EXPECT_NE(app.progressDialog(), nullptr);
      ASSERT_TRUE(idle());
      ASSERT_EQ(tabs->count(), 2) << run;
      EXPECT_EQ(tabs->tabText(1), QStringLiteral("Extensions"));
      EXPECT_EQ(tabs->currentIndex(), 1);
    }
    auto* byExtension = qobject_cast<SearchResultsWidget*>(tabs->widget(1));
    ASSERT_NE(byExtension, nullptr);
    QAbstractItemModel* groups = byExtension->treeView()->model();
    std::map<QString, int> expectedGroups;
    for (const auto& [path, group] : live) ++expectedGroups[group];
    std::map<QString, int> shownGroups;
    for (int g = 0; g < groups->rowCount(); ++g)
      shownGroups[groups->index(g, 0).data().toString()] = groups->rowCount(groups->index(g, 0));
    EXPECT_EQ(shownGroups, expectedGroups);

    // A search through the options dialog: its own tab with the number of results.
    int txt = 0;
    for (const auto& [path, group] : live) txt += group.compare(QStringLiteral("txt"), Qt::CaseInsensitive) == 0;
    QToolButton* search = window->button(QStringLiteral("Search"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return search->isEnabled(); }, 60000));
    search->click();
    ASSERT_TRUE(idle());
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("Search Results (%1)").arg(txt));
    EXPECT_EQ(tabs->currentIndex(), 2);
    auto* results = qobject_cast<SearchResultsWidget*>(tabs->widget(2));
    ASSERT_NE(results, nullptr);
    QAbstractItemModel* rows = results->treeView()->model();
    ASSERT_EQ(rows->rowCount(), txt);
    std::map<QString, QModelIndex> byPath;  // "/README.TXT" -> row, below the volume
    for (int r = 0; r < rows->rowCount(); ++r) {
      const QString shown = rows->index(r, 0).data().toString();  // "Found Files/FAT32VOL/..."
      byPath[QLatin1Char('/') + shown.section(QLatin1Char('/'), 2)] = rows->index(r, 0);
    }
    ASSERT_TRUE(byPath.count(QStringLiteral("/README.TXT")));

    // A mark in the result tab shows in "All Files" and in the summary.
    const QModelIndex readmeResult = byPath[QStringLiteral("/README.TXT")];
    ASSERT_TRUE(shell_testing::waitUntil(
        [&] { return rows->setData(readmeResult, Qt::Checked, Qt::CheckStateRole); }, 60000));
    // Check states are read again once the engine is idle (its follow-up commands hold it
    // for a moment), so each expectation waits for that.
    const auto settles = [&](const std::function<bool()>& condition) {
      return shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle && condition(); }, 60000);
    };
    ASSERT_TRUE(shell_testing::waitUntil([&] { return window->markedCount() == 1; }, 60000));
    EXPECT_TRUE(settles([&] { return readme.data(Qt::CheckStateRole).toInt() == Qt::Checked; }));
    EXPECT_TRUE(window->markedLabel()->text().contains(QStringLiteral("1 file(s)")));
    // ... and in the other result tab: the "TXT" group is all marked now.
    QModelIndex upperTxt;
    for (int g = 0; g < groups->rowCount(); ++g)
      if (groups->index(g, 0).data().toString() == QStringLiteral("TXT")) upperTxt = groups->index(g, 0);
    ASSERT_TRUE(upperTxt.isValid());
    EXPECT_TRUE(settles([&] { return upperTxt.data(Qt::CheckStateRole).toInt() == Qt::Checked; }));

    // A folder marked in "All Files": every result below it follows.
    ASSERT_TRUE(idle());
    ASSERT_TRUE(shell_testing::waitUntil([&] { return files->setData(archive, Qt::Checked, Qt::CheckStateRole); },
                                         60000));
    const auto expectedState = [](const QString& path) {
      return path.startsWith(QStringLiteral("/Archive/")) || path == QStringLiteral("/README.TXT") ? Qt::Checked
                                                                                                   : Qt::Unchecked;
    };
    EXPECT_TRUE(settles([&] {
      for (const auto& [path, row] : byPath)
        if (row.data(Qt::CheckStateRole).toInt() != expectedState(path)) return false;
      return true;
    }));
    for (const auto& [path, row] : byPath)
      EXPECT_EQ(row.data(Qt::CheckStateRole).toInt(), expectedState(path)) << path.toStdString();
    window->grab().save(QStringLiteral("expert_window_search_tabs.png"));

    // "Show in All Files" selects the result's node in the full tree.
    results->treeView()->selectionModel()->select(readmeResult,
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    results->triggerContextMenuEntry(QStringLiteral("Show in All Files"));
    EXPECT_EQ(tabs->currentIndex(), 0);
    const QModelIndexList selected = window->filesView()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0], readme);

    // A new scan selection drops the result tabs.
    ASSERT_TRUE(idle());
    scans->clearSelection();
    scans->selectionModel()->select(scans->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(tabs->count(), 1);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QStringLiteral(" | ")).toStdString();
    ASSERT_TRUE(idle());
    setModalHook(nullptr);
    setAppAnalyticsClient(nullptr);
    windowPorts().searchOptions = nullptr;
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
