// The search results view: how results are named and grouped by extension, which marks go to
// the engine and out to the owner, and which rows follow marks made elsewhere.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTreeView>

#include "qt/dialogs/search_results_widget.h"
#include "tests/qt/models/fake_engine.h"
#include "tests/qt/shell/shell_test_support.h"

namespace {

using models_testing::FakeEngine;
using models_testing::makeNode;

// A file result below the given folders (nearest first, as the engine reports them).
SearchResult result(int64_t keyref, const char* name, std::vector<std::pair<int64_t, const char*>> folders,
                    uint32_t selection = 0) {
  SearchResult r;
  r.node = makeNode(keyref, name, false, 0, 10, selection);
  for (const auto& [key, folder] : folders) r.ancestors.push_back({Keyref::fromValue(key), folder});
  return r;
}

QStringList names(QAbstractItemModel* model, const QModelIndex& parent = {}) {
  QStringList out;
  for (int r = 0; r < model->rowCount(parent); ++r) out << model->index(r, 0, parent).data().toString();
  return out;
}

// Row order follows the locale's collation; these checks look only at which rows there are.
QStringList sorted(QStringList list) {
  list.sort();
  return list;
}

// Keeps the text of every item a view draws in its first column, with the width the style
// leaves for it (the cell less check box, icon and text margins).
class DrawnTexts : public QProxyStyle {
public:
  std::vector<std::pair<QString, int>> drawn;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(option);
        element == CE_ItemViewItem && item && item->index.column() == 0 && !item->text.isEmpty()) {
      const int margin = pixelMetric(PM_FocusFrameHMargin, nullptr, widget) + 1;
      const_cast<DrawnTexts*>(this)->drawn.emplace_back(
          item->text, subElementRect(SE_ItemViewItemText, item, widget).width() - 2 * margin);
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
};

class SearchResultsWidgetTest : public testing::Test {
protected:
  void SetUp() override { shell_testing::app(); }
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

TEST_F(SearchResultsWidgetTest, ListsNameResultsWithTheirFoldersOnlyWhenEmbedded) {
  const std::vector<SearchResult> results = {result(3, "b.txt", {{2, "Docs"}, {1, "Vol"}}),
                                             result(4, "a.txt", {{1, "Vol"}})};
  SearchResultsWidget embedded(SearchResultsWidget::kList, engine, true);
  embedded.setResults(results);
  EXPECT_EQ(sorted(names(embedded.treeView()->model())), (QStringList{"Vol/Docs/b.txt", "Vol/a.txt"}));
  EXPECT_TRUE(embedded.contextMenuTexts().startsWith(QStringLiteral("Show in All Files")));

  SearchResultsWidget page(SearchResultsWidget::kList, engine, false);
  page.setResults(results);
  EXPECT_EQ(sorted(names(page.treeView()->model())), (QStringList{"a.txt", "b.txt"}));
  EXPECT_EQ(page.resultsLabel()->text(), QStringLiteral("2 result(s) found"));
  EXPECT_FALSE(page.contextMenuTexts().contains(QStringLiteral("Show in All Files")));
  // The selected result's folders show below the list.
  page.treeView()->selectionModel()->select(
      page.treeView()->model()->index(names(page.treeView()->model()).indexOf(QStringLiteral("b.txt")), 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  QStringList bar;
  for (QLabel* label : page.findChildren<QLabel*>())
    if (label != page.resultsLabel() && !label->text().isEmpty()) bar << label->text();
  EXPECT_EQ(bar, (QStringList{"Vol", QString(QChar(0x203A)), "Docs", QString(QChar(0x203A)), "b.txt"}));

  page.setResults({});
  EXPECT_EQ(page.resultsLabel()->text(), QStringLiteral("No results found"));
  EXPECT_EQ(page.treeView()->model()->rowCount(), 0);
}

// A result deep in folders: the row keeps the start of its path and the file's own name, and
// its tool tip has the whole path; groups have none.
TEST_F(SearchResultsWidgetTest, ALongPathKeepsItsFileNameAndTheToolTipHasAllOfIt) {
  const SearchResult deep = result(5, "letter_12.txt",
                                   {{4, "Letters"}, {3, "Correspondence 2019"}, {2, "Documents and papers"}, {1, "Vol"}});
  const QString path = QStringLiteral("Vol/Documents and papers/Correspondence 2019/Letters/letter_12.txt");
  SearchResultsWidget embedded(SearchResultsWidget::kList, engine, true);
  embedded.setResults({deep});
  embedded.resize(600, 120);
  embedded.show();
  QTest::qWait(20);
  QTreeView* view = embedded.treeView();
  const QModelIndex row = view->model()->index(0, 0);
  EXPECT_EQ(row.data(Qt::ToolTipRole).toString(), path);
  // What the name column draws: the text the style is given, cut to the room the style gives
  // it, or else the style cuts it at its end.
  auto* style = new DrawnTexts;
  view->setStyle(style);
  embedded.grab().save(QStringLiteral("search_results_long_path.png"));
  ASSERT_FALSE(style->drawn.empty());
  const auto [drawn, room] = style->drawn.front();
  EXPECT_LE(view->fontMetrics().horizontalAdvance(drawn), room) << drawn.toStdString() << " in " << room;
  EXPECT_NE(drawn, path) << "the view is meant to be too narrow for the path";
  EXPECT_TRUE(drawn.startsWith(QStringLiteral("Vol/"))) << drawn.toStdString();
  EXPECT_TRUE(drawn.endsWith(QStringLiteral("/letter_12.txt"))) << drawn.toStdString();
  view->setStyle(nullptr);
  delete style;

  SearchResultsWidget page(SearchResultsWidget::kList, engine, false);
  page.setResults({deep});
  EXPECT_EQ(page.treeView()->model()->index(0, 0).data().toString(), QStringLiteral("letter_12.txt"));
  EXPECT_EQ(page.treeView()->model()->index(0, 0).data(Qt::ToolTipRole).toString(), path);

  SearchResultsWidget groups(SearchResultsWidget::kByExtension, engine, true);
  groups.setResults({deep});
  QAbstractItemModel* model = groups.treeView()->model();
  ASSERT_EQ(model->rowCount(), 1);
  EXPECT_TRUE(model->index(0, 0).data(Qt::ToolTipRole).isNull()) << "a group is no file";
  EXPECT_EQ(model->index(0, 0, model->index(0, 0)).data(Qt::ToolTipRole).toString(), path);
}

TEST_F(SearchResultsWidgetTest, GroupsByExtensionWithTheirMarksAndNoExtensionLast) {
  SearchResultsWidget view(SearchResultsWidget::kByExtension, engine, true);
  view.setResults({result(11, "Report.PDF", {}, 1), result(12, "a.pdf", {}, 1), result(13, "b.pdf", {}),
                   result(14, ".profile", {}), result(15, "notes.", {}), result(16, "c.jpg", {})});
  QAbstractItemModel* model = view.treeView()->model();
  QStringList groups = names(model);
  ASSERT_EQ(groups.size(), 4);
  EXPECT_EQ(groups.takeLast(), QStringLiteral("[none]"));  // upper and lower case apart, no extension last
  EXPECT_EQ(sorted(groups), (QStringList{"PDF", "jpg", "pdf"}));
  const auto group = [&](const QString& text) {
    for (int r = 0; r < model->rowCount(); ++r)
      if (model->index(r, 0).data().toString() == text) return model->index(r, 0);
    return QModelIndex();
  };
  EXPECT_EQ(sorted(names(model, group("[none]"))), (QStringList{".profile", "notes."}));
  EXPECT_EQ(group("PDF").data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(group("pdf").data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
  EXPECT_EQ(group("jpg").data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

  // Marking a group marks each of its results in the engine; the owner hears of the results.
  std::vector<int64_t> announced;
  QObject::connect(&view, &SearchResultsWidget::nodesMarked, [&](const std::vector<NodeTreeNode*>& nodes) {
    for (NodeTreeNode* n : nodes) announced.push_back(n->keyref());
  });
  view.treeView()->selectionModel()->select(group("jpg"), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  view.triggerContextMenuEntry(QStringLiteral("Mark Selection"));
  ASSERT_EQ(engine->selections.size(), 1u);
  EXPECT_EQ(engine->selections[0].keyrefs, (std::vector<Keyref>{Keyref::fromValue(16), Keyref::fromValue(-1)}));
  EXPECT_EQ(engine->selections[0].value, 1);
  EXPECT_EQ(announced, std::vector<int64_t>{16});
}

TEST_F(SearchResultsWidgetTest, MarksMadeElsewhereRefreshTheResultsBelowTheMarkedFolder) {
  SearchResultsWidget view(SearchResultsWidget::kList, engine, true);
  view.setResults({result(3, "in.txt", {{2, "Docs"}, {1, "Vol"}}), result(4, "out.txt", {{1, "Vol"}})});
  QAbstractItemModel* model = view.treeView()->model();
  for (int r = 0; r < 2; ++r) model->index(r, 0).data(Qt::CheckStateRole);  // read once: nothing pending
  const int before = engine->refreshCalls;

  // "Docs" marked in another view: the engine now reports its files marked.
  engine->states = {{3, 1}, {4, 0}};
  NodeTreeNode docs(nullptr, makeNode(2, "Docs", true));
  view.updateMarks({&docs});
  const int inRow = names(model).indexOf(QStringLiteral("Vol/Docs/in.txt"));
  EXPECT_EQ(model->index(inRow, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(model->index(1 - inRow, 0).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  EXPECT_EQ(engine->refreshCalls, before + 1);  // only the result below the folder asked again
}

}  // namespace
