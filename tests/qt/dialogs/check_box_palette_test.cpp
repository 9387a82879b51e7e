// Check boxes on both palettes, on a real X display: the found-files tree with unmarked,
// marked and partly marked rows, the search results and the recovery options. An unmarked box
// must stand out from the row or window behind it, read from the pixels of the window itself;
// each view is saved as a screenshot beside the tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QImage>
#include <QStyleOptionButton>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTreeView>

#include "qt/dialogs/recover_options.h"
#include "qt/dialogs/search_results_widget.h"
#include "qt/models/node_tree_model.h"
#include "qt/shell/app_style.h"
#include "tests/qt/models/fake_engine.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/test_support.h"

namespace {

using models_testing::FakeEngine;
using models_testing::makeNode;

int64_t key(int n) { return keyref_for_node(1, 4, 1, n).value(); }

// The largest lightness difference between a pixel of the box and the background colour.
int contrast(const QImage& image, const QRect& box, const QColor& background) {
  int most = 0;
  const int behind = background.toHsl().lightness();
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x)
      if (image.rect().contains(x, y))
        most = std::max(most, std::abs(QColor(image.pixel(x, y)).toHsl().lightness() - behind));
  return most;
}

// What the view draws as the check box of the row, in the viewport's coordinates.
QRect checkBoxOf(QTreeView* view, const QModelIndex& index) {
  QStyleOptionViewItem option;
  option.initFrom(view->viewport());
  option.rect = view->visualRect(index);
  option.features |= QStyleOptionViewItem::HasCheckIndicator;
  return view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view);
}

// The contrast of an unmarked row's box in the tree against the same row's empty end of the
// name column.
int unmarkedBoxContrast(QTreeView* view, const QModelIndex& unmarked) {
  const QImage image = view->viewport()->grab().toImage();
  const QRect row = view->visualRect(unmarked);
  const QColor background(image.pixel(view->header()->sectionSize(0) - 4, row.center().y()));
  return contrast(image, checkBoxOf(view, unmarked), background);
}

constexpr int kVisible = 40;  // lightness steps out of 255

class CheckBoxPaletteTest : public testing::TestWithParam<bool> {
protected:
  static void SetUpTestSuite() {
    static shell_testing::XDisplay display;
    onX_ = display.useForQt();
    shell_testing::app();
  }
  void SetUp() override {
    applyApplicationStyle(dark());
    settings_ = std::make_unique<testing_support::TempDir>();
    shell_testing::settingsIn(settings_->path().string());
  }
  void TearDown() override { applyApplicationStyle(false); }
  bool dark() const { return GetParam(); }
  QString shot(const char* view) const {
    return QStringLiteral("%1_%2.png").arg(QString::fromLatin1(view), dark() ? "dark" : "light");
  }

  static inline bool onX_ = false;
  std::unique_ptr<testing_support::TempDir> settings_;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

TEST_P(CheckBoxPaletteTest, TheFoundFilesTreeShowsUnmarkedMarkedAndPartlyMarkedBoxes) {
  RecordProperty("display", onX_ ? "Xvfb" : "offscreen");
  engine->scanChildren = {makeNode(key(1), "Volume", true, 3, 0, 2)};
  engine->children[key(1)] = {makeNode(key(2), "unmarked.txt", false, 0, 10, 0),
                              makeNode(key(3), "marked.txt", false, 0, 20, 1),
                              makeNode(key(4), "Partly", true, 2, 0, 2)};
  engine->children[key(4)] = {makeNode(key(5), "in.txt", false, 0, 5, 1), makeNode(key(6), "out.txt", false, 0, 5, 0)};
  NodeTreeModel model(engine, {{NodeTreeModel::kNameColumn, "Name"}, {NodeTreeModel::kSizeColumn, "Size"}});
  model.showScan(std::make_shared<TL::Scan>(ScanInfo{}));
  QTreeView view;
  view.setModel(&model);
  view.resize(420, 220);
  view.header()->resizeSection(0, 300);
  const QModelIndex volume = model.index(0, 0);
  if (model.canFetchMore(volume)) model.fetchMore(volume);
  view.expand(volume);
  QModelIndex unmarked;
  for (int r = 0; r < model.rowCount(volume); ++r) {
    const QModelIndex row = model.index(r, 0, volume);
    if (model.canFetchMore(row)) model.fetchMore(row);
    view.expand(row);
    if (row.data().toString() == QStringLiteral("unmarked.txt")) unmarked = row;
  }
  ASSERT_TRUE(unmarked.isValid());
  EXPECT_EQ(unmarked.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  EXPECT_EQ(volume.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.grab().save(shot("found_files_check_boxes"));
  EXPECT_GE(unmarkedBoxContrast(&view, unmarked), kVisible);
}

TEST_P(CheckBoxPaletteTest, TheSearchResultsShowUnmarkedBoxes) {
  SearchResultsWidget results(SearchResultsWidget::kList, engine, false);
  std::vector<SearchResult> found;
  for (const auto& [n, name, mark] : {std::tuple{11, "unmarked.txt", 0u}, {12, "marked.txt", 1u}}) {
    SearchResult r;
    r.node = makeNode(key(n), name, false, 0, 10, mark);
    found.push_back(r);
  }
  results.setResults(found);
  results.resize(480, 260);
  results.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&results));
  QTreeView* view = results.treeView();
  QModelIndex unmarked;
  for (int r = 0; r < view->model()->rowCount(); ++r)
    if (view->model()->index(r, 0).data().toString() == QStringLiteral("unmarked.txt")) unmarked = view->model()->index(r, 0);
  ASSERT_TRUE(unmarked.isValid());
  EXPECT_EQ(unmarked.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  results.grab().save(shot("search_results_check_boxes"));
  EXPECT_GE(unmarkedBoxContrast(view, unmarked), kVisible);
}

TEST_P(CheckBoxPaletteTest, TheRecoveryOptionsShowAnUnsetBox) {
  RecoverOptions options(nullptr, engine, nullptr);
  auto* merge = options.findChild<QCheckBox*>(QStringLiteral("mergeCheckBox"));
  ASSERT_NE(merge, nullptr);
  merge->setChecked(false);
  options.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&options));
  options.grab().save(shot("recover_options_check_box"));
  const QImage image = merge->grab().toImage();
  QStyleOptionButton option;
  option.initFrom(merge);
  const QRect box = merge->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, merge);
  // The window behind the box: the check box's own empty right end.
  const QColor background(image.pixel(image.width() - 2, image.height() / 2));
  EXPECT_GE(contrast(image, box, background), kVisible);
}

INSTANTIATE_TEST_SUITE_P(Palettes, CheckBoxPaletteTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
