// The allocation-block window over an engine that offers a given list of candidates: which
// rows are filled, which is checked, and which index a choice sends.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "qt/dialogs/allocation_block_dialog.h"
#include "tests/qt/shell/shell_test_support.h"

namespace {

class LayoutEngine : public shell_testing::FakeEngine {
public:
  std::vector<AblLayoutRecord> layouts;
  int32_t current = -1;
  std::vector<std::pair<int64_t, int32_t>> chosen;
  std::vector<AblLayoutRecord> CopyABL(int64_t, int32_t* out) override {
    *out = current;
    return layouts;
  }
  int SetABL(int64_t keyref, int32_t layout) override {
    chosen.emplace_back(keyref, layout);
    current = layout;
    return 0;
  }
};

std::vector<AblLayoutRecord> layouts(int count) {
  std::vector<AblLayoutRecord> out(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    out[size_t(i)].block_size = 512 << i;
    out[size_t(i)].offset = int64_t(i) * 1024;
  }
  return out;
}

TEST(AllocationBlockDialog, ShowsUpToEightCandidatesWithoutTheTrailingEntry) {
  shell_testing::app();
  const struct {
    int entries;   // what the engine returns, its trailing entry included
    int current;
    int shown;
  } cases[] = {{0, -1, 0}, {1, 0, 0}, {4, 1, 3}, {9, 7, 8}, {13, 2, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    auto engine = std::make_shared<LayoutEngine>();
    engine->layouts = layouts(c.entries);
    engine->current = c.current;
    AllocationBlockDialog dialog(nullptr, engine);
    dialog.setNode(77);
    for (int i = 0; i < AllocationBlockDialog::kRows; ++i) {
      SCOPED_TRACE(i);
      const bool filled = i < c.shown;
      EXPECT_EQ(dialog.radio(i)->isEnabled(), filled);
      EXPECT_EQ(dialog.radio(i)->isChecked(), filled && i == c.current);
      EXPECT_EQ(dialog.sizeEdit(i)->text(), filled ? QString::number(512 << i) : QString());
      EXPECT_EQ(dialog.offsetEdit(i)->text(), filled ? QString::number(i * 1024) : QString());
      EXPECT_TRUE(dialog.sizeEdit(i)->isReadOnly());
    }
    // Checking the engine's own choice tells it nothing new.
    for (const auto& [keyref, layout] : engine->chosen) EXPECT_EQ(layout, c.current);
    // Nothing to choose (a FAT scan has no layouts): a line says why, instead of empty rows alone.
    EXPECT_EQ(dialog.noteLabel()->isHidden(), c.shown > 0);
    if (c.shown == 0) {
      EXPECT_TRUE(dialog.noteLabel()->text().contains(QStringLiteral("only for HFS and HFS+ volumes")));
      // Whatever was selected (a drive as much as a file), the line speaks of the scan.
      EXPECT_TRUE(dialog.noteLabel()->text().startsWith(QStringLiteral("This scan has no allocation-block layouts")))
          << dialog.noteLabel()->text().toStdString();
      dialog.show();
      dialog.grab().save(QStringLiteral("allocation_blocks_none.png"));
    }
  }
}

TEST(AllocationBlockDialog, AChoiceGoesToTheEngineAndClearingSendsNothing) {
  shell_testing::app();
  auto engine = std::make_shared<LayoutEngine>();
  engine->layouts = layouts(4);
  engine->current = 1;
  AllocationBlockDialog dialog(nullptr, engine);
  dialog.setNode(0x0102000000000005);
  engine->chosen.clear();
  dialog.radio(2)->click();
  ASSERT_FALSE(engine->chosen.empty());
  EXPECT_EQ(engine->chosen.back(), std::make_pair(int64_t(0x0102000000000005), int32_t(2)));
  for (const auto& [keyref, layout] : engine->chosen) EXPECT_EQ(layout, 2);
  EXPECT_FALSE(dialog.radio(1)->isChecked());

  // A click on the row in use keeps it checked.
  dialog.radio(2)->click();
  EXPECT_TRUE(dialog.radio(2)->isChecked());

  engine->chosen.clear();
  dialog.clear();
  EXPECT_TRUE(engine->chosen.empty());
  for (int i = 0; i < AllocationBlockDialog::kRows; ++i) {
    EXPECT_FALSE(dialog.radio(i)->isEnabled());
    EXPECT_FALSE(dialog.radio(i)->isChecked());
    EXPECT_TRUE(dialog.sizeEdit(i)->text().isEmpty());
  }
  EXPECT_FALSE(dialog.noteLabel()->isHidden());
  EXPECT_EQ(dialog.noteLabel()->text(), QStringLiteral("Select a found file to see the allocation-block layouts of its scan."));
}

}  // namespace
