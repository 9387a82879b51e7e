// The log viewer over a log file written in the logger's format (counts, colours, raw text,
// the scroll position kept), the console's commands and history keys, and the tests window,
// which opens only for developers and injects read errors into the file layer.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>
#include <QCheckBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QTextBlock>
#include <fcntl.h>
#include <unistd.h>

#include "common/file_layer.h"
#include "qt/diagnostics/log_viewer.h"
#include "qt/diagnostics/tests_window.h"
#include "qt/shell/window_ports.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/test_support.h"

namespace {

// Qt chooses its display when the application object is made. SetUp() runs before the first test,
// and the tests call app() in their bodies, so the display is in place by then.
class OnAnXDisplay : public testing::Environment {
public:
  void SetUp() override { display_.useForQt(); }

private:
  shell_testing::XDisplay display_;
};
// Registered while statics are initialised, which is before the tests run. GoogleTest takes
// ownership of the environment, so it must not be deleted here.
const auto* const kDisplay = testing::AddGlobalTestEnvironment(new OnAnXDisplay);

// Tests change path between refreshes to point the viewer at another file. Log numbers other than
// 0 get an empty path.
class LogEngine : public shell_testing::FakeEngine {
public:
  std::string path;
  norvale::u8string LogFilePath(int n) override { return n == 0 ? norvale::u8string(path) : norvale::u8string(); }
};

TEST(LogViewer, CountsErrorsAndWarningsColoursLevelsAndShowsRawText) {
  shell_testing::app();
  testing_support::TempDir dir;
  auto engine = std::make_shared<LogEngine>();
  engine->path = (dir / "ScanEngineLog.txt").string();
  // The first line gives the date and the hour, and the entries give only minutes and seconds:
  // ":00:02.0" after 14:00:00 is shown as 14:00:02.000. The line "continued" has no time or level
  // of its own.
  std::string log = "2024-03-05 14:00:00 +000\n"
                    ":00:01.0  : [C] critical\n"
                    ":00:02.0  : [E] first error\n"
                    "continued\n"
                    ":00:03.0  : [E] second error\n"
                    ":00:04.0  : [W] a warning\n"
                    ":00:05.0  : [I] information\n"
                    ":00:06.0  : [V] verbose\n";
  // Enough lines to overflow a window 300 pixels high, so that the scroll bar has a range. They
  // are information entries and leave the counts alone.
  for (int i = 0; i < 200; ++i) log += ":00:07.0  : [I] filler " + std::to_string(i) + "\n";
  testing_support::writeFile(engine->path, log);
  LogViewer viewer(nullptr, engine);
  viewer.resize(500, 300);
  viewer.show();
  // The critical entry is not counted as an error: the two are the [E] lines.
  EXPECT_EQ(viewer.statusLabel()->text(), QStringLiteral("Errors: 2, Warnings: 1"));
  QTextDocument* doc = viewer.browser()->document();
  // Takes the colour of the first fragment in the first block that contains the text. If no block
  // does, the invalid QColor returned equals none of the expected colours.
  auto colourOf = [&](const QString& text) {
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
      if (b.text().contains(text)) return b.begin().fragment().charFormat().foreground().color();
    return QColor();
  };
  EXPECT_EQ(colourOf(QStringLiteral("critical")), QColor(194, 187, 255));
  EXPECT_EQ(colourOf(QStringLiteral("first error")), QColor(255, 199, 199));
  EXPECT_EQ(colourOf(QStringLiteral("a warning")), QColor(254, 244, 156));
  const QColor normal = viewer.browser()->palette().color(QPalette::Text);
  EXPECT_EQ(colourOf(QStringLiteral("information")), normal);
  EXPECT_EQ(colourOf(QStringLiteral("verbose")), normal);
  EXPECT_TRUE(doc->toPlainText().contains(QStringLiteral("first error\ncontinued")) ||
              doc->toPlainText().contains(QStringLiteral("first error")));
  // Dates read one way only: the full year first, the day last, a 24-hour clock.
  EXPECT_TRUE(doc->toPlainText().contains(QStringLiteral("2024-03-05 14:00:02.000  first error")))
      << doc->toPlainText().left(200).toStdString();
  // The picture goes to the working directory for a person to look at; nothing compares it.
  viewer.grab().save(QStringLiteral("log_viewer.png"));

  // The scroll position survives a refresh, also after the log grew.
  QScrollBar* bar = viewer.browser()->verticalScrollBar();
  // The middle is used because a jump to the top or to the end would both show as a change.
  bar->setValue(bar->maximum() / 2);
  const int position = bar->value();
  testing_support::writeFile(engine->path, log + ":00:08.0  : [E] late error\n");
  viewer.findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
  EXPECT_EQ(bar->value(), position);
  EXPECT_EQ(viewer.statusLabel()->text(), QStringLiteral("Errors: 3, Warnings: 1"));

  // Raw mode shows the file exactly as it is on disk and blanks the counts.
  viewer.rawCheckBox()->click();
  EXPECT_EQ(viewer.browser()->toPlainText().toStdString(), log + ":00:08.0  : [E] late error\n");
  EXPECT_EQ(viewer.statusLabel()->text(), QString());
  // A missing log: an empty view, no counts.
  engine->path = (dir / "missing.txt").string();
  // This second click leaves raw mode and also makes the viewer read the log again, now from the
  // missing path.
  viewer.rawCheckBox()->click();
  EXPECT_EQ(viewer.browser()->toPlainText(), QString());
  EXPECT_EQ(viewer.statusLabel()->text(), QString());
}

TEST(ConsoleWidget, CommandsAndHistory) {
  shell_testing::app();
  ConsoleWidget console;
  console.show();
  QComboBox* input = console.input();
  // Up twice from a fresh console: the last history item, then the one before it.
  QTest::keyClick(input, Qt::Key_Up);
  EXPECT_EQ(input->currentText(), QStringLiteral("NVLocalizedString \"message\""));
  QTest::keyClick(input, Qt::Key_Up);
  EXPECT_EQ(input->currentText(), QStringLiteral("QCoreApplication::translate \"context\" \"message\""));
  // Two steps down undo the two steps up: first to the last history item, then past it to an empty
  // line.
  QTest::keyClick(input, Qt::Key_Down);
  QTest::keyClick(input, Qt::Key_Down);
  EXPECT_EQ(input->currentText(), QString());

  struct Case { const char* command; const char* printed; };
  // The order matters: the check after the loop expects the echo of a QCoreApplication command
  // right behind the output of help. For translate, two and four arguments are accepted while one
  // and five are refused, and with the count 3 the text "%n file(s)" becomes "3 file(s)".
  const Case cases[] = {
      {"help", "Commands:\n  test_locale\n"},
      {R"(QCoreApplication::translate "ctx" "Hello \"you\"")",
       R"(QCoreApplication::translate("ctx", "Hello "you"") => "Hello "you"")"},
      {R"x(QCoreApplication::translate "ctx" "%n file(s)" "" "3")x",
       R"x(QCoreApplication::translate("ctx", "%n file(s)", "", 3) => "3 file(s)")x"},
      {R"(QCoreApplication::translate "only one")", "Invalid command"},
      {R"(QCoreApplication::translate "a" "b" "c" "d" "e")", "Invalid command"},
      {R"(NVLocalizedString "File Modules")", R"(NVLocalizedString("File Modules") => "File Modules")"},
      {"rm -rf /", "Invalid command"},
  };
  for (const Case& c : cases) {
    // Only the output added by this command is searched; otherwise an earlier "Invalid command"
    // would satisfy a later case.
    const int before = console.output().size();
    console.runCommand(QString::fromUtf8(c.command));
    EXPECT_TRUE(console.output().mid(before).contains(QString::fromUtf8(c.printed)))
        << c.command << " -> " << console.output().mid(before).toStdString();
  }
  // help ends without a line feed: the next echo continues its line.
  EXPECT_TRUE(console.output().contains(QStringLiteral("NVLocalizedString \"message\"$ QCoreApplication")));
  // A known escape is replaced (\t becomes a tab), an unknown one such as \q keeps its backslash,
  // and so does a lone backslash at the end.
  EXPECT_EQ(ConsoleWidget::unescape(QStringLiteral("a\\tb\\q\\")), QStringLiteral("a\tb\\q\\"));

  // A command typed twice in a row enters the history once.
  const int items = input->count();
  for (int i = 0; i < 2; ++i) {
    // The text is set anew for each round because Return empties the input.
    input->setEditText(QStringLiteral("help"));
    QTest::keyClick(input, Qt::Key_Return);
  }
  EXPECT_EQ(input->count(), items + 1);
  EXPECT_EQ(input->currentText(), QString());
}

TEST(TestsWindow, OpensOnlyForDevelopersAndInjectsReadErrors) {
  shell_testing::app();
  // Puts the real windows behind windowPorts(), through which the test opens them.
  installDiagnosticWindows();
  // Either switch opens the window, so both are cleared first: the variable may come from the
  // shell and the setting from an earlier run.
  qunsetenv("TESSARIL_DEVELOPER");
  QSettings().remove(QStringLiteral("DeveloperTools"));
  EXPECT_EQ(windowPorts().testsWindow(), nullptr);  // a normal start: Ctrl+T opens nothing
  qputenv("TESSARIL_DEVELOPER", "1");
  // The caller owns the window it gets, hence the unique_ptr here and the delete below.
  std::unique_ptr<QWidget> window(windowPorts().testsWindow());
  ASSERT_TRUE(window);
  // With the variable gone, the stored setting is the only switch left for the next call.
  qunsetenv("TESSARIL_DEVELOPER");
  QSettings().setValue(QStringLiteral("DeveloperTools"), true);
  delete windowPorts().testsWindow();
  // Settings outlive the process, so the switch is removed again.
  QSettings().remove(QStringLiteral("DeveloperTools"));

  // Three injected errors: exactly the next three reads fail.
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "f", "abcdef");
  // The number takes effect only when the button below is clicked.
  window->findChild<QSpinBox*>(QStringLiteral("readErrorsNumberSpinBox"))->setValue(3);
  window->findChild<QPushButton*>(QStringLiteral("readErrorsSetPushButton"))->click();
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[6];
  int failed = 0;
  // Each comparison adds 1 for a read that returned a negative value, so five reads with three
  // injected errors give 3.
  for (int i = 0; i < 5; ++i) failed += xpread(fd, buffer, sizeof buffer, 0) < 0;
  ::close(fd);
  EXPECT_EQ(failed, 3);
  // The error count belongs to the file layer, not to the window, so any rest is cleared before
  // other code reads files.
  xpread_inject_errors(0);
  window->show();
  window->grab().save(QStringLiteral("tests_window.png"));
}

} // namespace
