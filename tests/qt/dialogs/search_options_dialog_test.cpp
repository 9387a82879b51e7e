// The search options dialog: its rows come and go with the plus and minus buttons, and the
// request it hands out carries each row's condition with the bounds the user meant.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QLineEdit>

#include <limits>

#include "qt/dialogs/search_options_dialog.h"
#include "qt/models/small_widgets.h"
#include "tests/qt/shell/shell_test_support.h"

namespace {

// As a maximum this means no upper limit; it is also where sizes too large for 64 bits are held.
constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// Reads a condition's parameters as the type the test expects. A wrong type or a null pointer
// records a failure and yields a default object, so the caller's comparison can go on. That object
// is static because a reference to it is returned; otherwise the reference lives only as long as
// the condition.
template <typename T>
const T& params(const SearchCondition& condition) {
  const auto* p = dynamic_cast<const T*>(condition.parameters.get());
  EXPECT_NE(p, nullptr) << "type " << condition.type;
  static const T empty;
  return p ? *p : empty;
}

class SearchOptionsDialogTest : public testing::Test {
protected:
  // Qt needs the application object before the first widget is made.
  void SetUp() override { shell_testing::app(); }
};

TEST_F(SearchOptionsDialogTest, RowsComeAndGoAtTheBottomAndTheLastOneStays) {
  SearchOptionsDialog dialog;
  ASSERT_EQ(dialog.rows().size(), 1u);
  // Kept to show by identity that this very widget outlives all the adding and removing.
  SearchConditionRowWidget* first = dialog.rows()[0];
  EXPECT_EQ(first->typesComboBox()->currentText(), QStringLiteral("Name"));
  EXPECT_FALSE(first->removeButton()->isEnabled());
  // focusWidget() on the dialog names the child that would get the focus, so this works without
  // showing the window.
  EXPECT_EQ(dialog.focusWidget(), first->parametersWidget()->findChild<QLineEdit*>());
  const int oneRow = dialog.height();
  EXPECT_EQ(dialog.width(), 600);

  first->addButton()->click();
  first->addButton()->click();
  dialog.rows()[1]->addButton()->click();
  ASSERT_EQ(dialog.rows().size(), 4u);
  EXPECT_EQ(dialog.rows()[0], first);  // new rows go to the end
  // One row plus three added ones: only the height grows, by one row height each.
  EXPECT_EQ(dialog.height(), oneRow + 3 * dialog.rowHeight());
  EXPECT_EQ(dialog.width(), 600);
  for (SearchConditionRowWidget* row : dialog.rows()) {
    EXPECT_TRUE(row->removeButton()->isEnabled());
    EXPECT_EQ(row->height(), dialog.rowHeight());
  }
  // Every type fits the one row height.
  for (int type = 0; type < 4; ++type) {
    dialog.rows()[1]->setType(type);
    // The size hint is what the fields ask for; the actual height would not tell that they had
    // been squeezed.
    EXPECT_LE(dialog.rows()[1]->sizeHint().height(), dialog.rowHeight()) << type;
  }

  while (dialog.rows().size() > 1) dialog.rows().back()->removeButton()->click();
  // Rows were taken from the end until one was left. Its minus button is off again, so the list
  // cannot become empty.
  EXPECT_EQ(dialog.rows()[0], first);
  EXPECT_FALSE(first->removeButton()->isEnabled());
  EXPECT_EQ(dialog.height(), oneRow);

  // The folder box keeps its mark while disabled: the window decides whether it counts.
  dialog.searchFolderCheckBox()->setChecked(true);
  dialog.setSearchSelectedFolderEnabled(false);
  EXPECT_TRUE(dialog.searchSelectedFolderOnly());
}

TEST_F(SearchOptionsDialogTest, TheRequestCarriesEveryRowsConditionInOrder) {
  SearchOptionsDialog dialog;
  dialog.rowWidgetAdd();
  dialog.rowWidgetAdd();
  dialog.rowWidgetAdd();
  // The row pointers stay good to the end of the test, since no row is added or removed and
  // setType() changes only what is inside a row.
  auto rows = dialog.rows();
  auto* name = qobject_cast<SearchTextParams*>(rows[0]->parametersWidget());
  ASSERT_NE(name, nullptr);
  // The combo box index is used as the rule constant itself, so the order of the items has to
  // match the constants.
  name->rules->setCurrentIndex(kSearchEndsWith);
  name->text->setText(QStringLiteral("Łódź"));
  rows[1]->setType(kSearchExtension);
  qobject_cast<SearchExtensionParams*>(rows[1]->parametersWidget())->extension->setText(QStringLiteral("txt"));
  rows[2]->setType(kSearchSize);
  // Fetched after setType(), which gives the row new fields; a pointer taken before would belong
  // to the old ones.
  auto* size = qobject_cast<SearchSizeParams*>(rows[2]->parametersWidget());
  ASSERT_NE(size, nullptr);
  size->size->setText(QStringLiteral("3"));
  size->unit->setCurrentIndex(1);  // KB
  rows[3]->setType(kSearchDateModified);
  auto* date = qobject_cast<SearchDateParams*>(rows[3]->parametersWidget());
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(date->date->date(), QDate::currentDate());
  // A fixed day keeps the expected bounds independent of when the test runs.
  date->date->setDate(QDate(2024, 1, 15));
  dialog.allAnyComboBox()->setCurrentIndex(1);  // any

  const SearchRequest request = dialog.request();
  EXPECT_EQ(request.scope, -1);
  EXPECT_FALSE(request.scopeIsNode);
  EXPECT_FALSE(request.matchAll);
  ASSERT_EQ(request.conditions.size(), 4u);
  EXPECT_EQ(request.conditions[0].type, kSearchName);
  // Letters outside ASCII show that the text reaches the request as UTF-8.
  EXPECT_EQ(params<SearchConditionTextParameters>(request.conditions[0]).text.bytes(), "Łódź");
  EXPECT_EQ(params<SearchConditionTextParameters>(request.conditions[0]).rule, kSearchEndsWith);
  EXPECT_FALSE(params<SearchConditionTextParameters>(request.conditions[0]).matchCase);
  EXPECT_EQ(params<SearchConditionExtensionParameters>(request.conditions[1]).extension.bytes(), "txt");
  // The comparison was left at its first choice, greater than, so 3 KB gives 3073 as the smallest
  // matching size.
  EXPECT_EQ(params<SearchConditionSizeParameters>(request.conditions[2]).minimum, 3 * 1024 + 1);
  EXPECT_EQ(params<SearchConditionSizeParameters>(request.conditions[2]).maximum, kLargest);
  // The bounds are local midnight of the day and of the next one, in seconds. Adding a calendar
  // day rather than 86400 seconds stays right when the clocks change.
  const QDateTime day(QDate(2024, 1, 15), QTime(0, 0), Qt::LocalTime);
  EXPECT_EQ(params<SearchConditionDateParameters>(request.conditions[3]).minimum, day.toMSecsSinceEpoch() / 1000);
  EXPECT_EQ(params<SearchConditionDateParameters>(request.conditions[3]).maximum,
            day.addDays(1).toMSecsSinceEpoch() / 1000);

  // A type change starts the row's fields afresh.
  rows[2]->setType(kSearchName);
  // Going through another type and back must lose the "3" typed above.
  rows[2]->setType(kSearchSize);
  EXPECT_TRUE(qobject_cast<SearchSizeParams*>(rows[2]->parametersWidget())->size->text().isEmpty());
}

TEST(SearchBounds, SizesAndDatesFromWhatTheUserTyped) {
  struct Case {
    int64_t value;
    // Each step multiplies by 1024: unit 2 turns 2 into 2097152 bytes, unit 4 shifts the value by
    // 40 bits.
    int unit;
    int operation;
    // Both bounds are inclusive, hence the plus or minus one. 8388607 shifted by 40 is 2^63 - 2^40
    // and still fits, while 8388608 would reach 2^63.
    int64_t minimum, maximum;
  } cases[] = {
      {0, 0, 0, 1, kLargest},                      // greater than 0: at least one byte
      {0, 0, 1, 0, 0},                             // less than 0 or 1 byte: empty files
      {1, 0, 1, 0, 0},
      {2, 2, 1, 0, 2 * 1024 * 1024 - 1},           // less than 2 MB
      {2147483647, 4, 0, kLargest, kLargest},      // 2^71 bytes does not wrap
      {2147483647, 4, 1, 0, kLargest - 1},
      {8388607, 4, 0, (int64_t{8388607} << 40) + 1, kLargest},  // the largest that fits
  };
  for (const Case& c : cases) {
    // No case expects -7, so a bound that is not written shows up.
    int64_t minimum = -7, maximum = -7;
    searchSizeBounds(c.value, c.unit, c.operation, &minimum, &maximum);
    EXPECT_EQ(minimum, c.minimum) << c.value << " " << c.unit << " " << c.operation;
    EXPECT_EQ(maximum, c.maximum) << c.value << " " << c.unit << " " << c.operation;
  }

  const QDate d(2023, 6, 1);
  const int64_t t = QDateTime(d, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch() / 1000;
  const int64_t t1 = QDateTime(d.addDays(1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch() / 1000;
  int64_t minimum = 0, maximum = 0;
  searchDateBounds(d, 1, &minimum, &maximum);  // on or after
  EXPECT_EQ(minimum, t);
  EXPECT_EQ(maximum, kLargest);
  searchDateBounds(d, 2, &minimum, &maximum);  // on or before
  // The call before left t here, so 0 proves that the minimum is written too.
  EXPECT_EQ(minimum, 0);
  // The next midnight, so that the whole of the chosen day counts.
  EXPECT_EQ(maximum, t1);
}

}  // namespace
