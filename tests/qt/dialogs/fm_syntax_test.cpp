// The pattern-syntax help window as a person meets it, on a real X display when one can be
// started: one window however often it is asked for, the same text after closing, and a
// screenshot beside the tests.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTest>

#include "backend/file_modules/generic/gfm.h"
#include "qt/dialogs/fm_syntax.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"

namespace {

class FmSyntaxTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    static shell_testing::XDisplay display;
    display.useForQt();
    shell_testing::app();
  }
};

TEST_F(FmSyntaxTest, OneWindowPerParentShowsTheHelpAgainAfterClosing) {
  QDialog owner;
  owner.show();
  FMSyntax* first = FMSyntax::showFor(&owner);
  FMSyntax* second = FMSyntax::showFor(&owner);
  EXPECT_EQ(first, second);
  EXPECT_EQ(owner.findChildren<FMSyntax*>().size(), 1);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
  EXPECT_EQ(first->windowTitle(), "File Module Pattern Syntax");
  EXPECT_EQ(first->size(), QSize(483, 433));
  EXPECT_FALSE(first->windowFlags() & Qt::WindowContextHelpButtonHint);
  auto* text = first->findChild<QPlainTextEdit*>("plainTextEdit");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->isReadOnly());
  const QString shown = text->toPlainText();
  EXPECT_EQ(shown.split('\n').size(), 24);
  EXPECT_TRUE(shown.endsWith("89 \"PNG\\r\\n\" 1a a"));
  first->grab().save("fm_syntax.png");
  first->close();
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(FMSyntax::showFor(&owner), first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(text->toPlainText(), shown);
}

TEST_F(FmSyntaxTest, TheHelpExamplesAreValidPatterns) {
  const QStringList lines = FMSyntax::helpText().split('\n');
  for (const int line : {20, 23}) {  // the example patterns, below their names
    char message[512];
    EXPECT_EQ(gfm_check_pattern(lines[line].toStdString().c_str(), message, sizeof message), 0)
        << lines[line].toStdString() << ": " << message;
  }
}

}  // namespace
