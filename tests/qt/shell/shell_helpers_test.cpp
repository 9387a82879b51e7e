/*
 * Checks the front end's small helpers: error texts, the routing of Qt messages and stream output
 * into the log, child program output, unescaping, resource paths, dates and drawing, the agreement
 * and the about boxes. The fixture gives each test a temporary folder for its settings and files,
 * and afterwards resets the modal hook, the language and the data configuration, which are shared
 * by the whole process. Log checks compare the lines a LoggerCapture collected. Where a helper
 * would wait for a user, a modal hook answers its dialog instead.
 */
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTextBrowser>
#include <QTranslator>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "common/localized_string.h"
#include "qt/shell/about_dialogs.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/app_style.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/error_string.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LoggerCapture;
using testing_support::TempDir;

class ShellHelpersTest : public ::testing::Test {
protected:
  void SetUp() override {
    shell_testing::app();
    QCoreApplication::setOrganizationName(QStringLiteral("Norvale Engineering, Inc."));
    QCoreApplication::setApplicationName(QStringLiteral("Tessaril"));
    // The agreement tests expect this version at the end of the settings key that records
    // acceptance, so changing it here means changing the keys there.
    QCoreApplication::setApplicationVersion(QStringLiteral("6.0.9"));
    shell_testing::settingsIn((dir / "config").string());
  }
  void TearDown() override {
    // Left in place, these would carry one test's dialog answer, language or data paths into the
    // next. The hooks also capture locals of the test body by reference, which are gone by now.
    setModalHook(nullptr);
    setCurrentLanguage(QString());
    AppDataConfig::setCurrent(nullptr);
  }
  TempDir dir;
};

// What a body writes to the process's standard error (file descriptor 2).
template <typename Body>
std::string stderrOf(Body body) {
  // Descriptor 2 itself is swapped for a file while the body runs, so output is caught whichever
  // stream it was written through. Flushing before the swap keeps earlier text out of the file,
  // and flushing before the restore gets the body's text into it.
  std::fflush(stderr);
  TempDir dir;
  const std::string path = (dir / "stderr").string();
  const int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  // dup2 closes the descriptor it replaces, so this copy is what keeps the real standard error
  // open for the restore.
  const int saved = ::dup(2);
  ::dup2(file, 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  return testing_support::readFile(path);
}

// ---- Error texts ----

TEST_F(ShellHelpersTest, ErrorTextsCoverTheTableAndNameUnknownCodes) {
  const std::pair<int, const char*> cases[] = {
      {-1, "General error"},
      {-5, "User aborted operation"},
      {-13, "The selected item already exists."},
      {-30, "Operation was aborted because of a media problem"},
      {-41, "Failed to unmount a drive"},
      {0, "Unknown error 0"},
      {7, "Unknown error 7"},
      {-2, "Unknown error -2"},
      {-42, "Unknown error -42"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ErrorString::message(code).toStdString(), text) << code;
  // The table runs from -41 to -1 with a gap at -2, whose fallback text is among the cases above.
  for (int code = -41; code <= -1; ++code) {
    const QString text = ErrorString::message(code);
    EXPECT_FALSE(text.isEmpty());
    if (code != -2) EXPECT_FALSE(text.startsWith(QStringLiteral("Unknown error"))) << code;
  }
}

// A status that only guesses at a failure of the system's is told by the reason the engine
// knows for it; one that names its failure keeps its text, and without a reason every status
// keeps its own.
TEST_F(ShellHelpersTest, AGuessingStatusIsToldByTheEnginesReason) {
  const QString noSpace = QStringLiteral("No space left on device");
  // Statuses -1, -3, -4, -27, -32 and -33 give way to a reason, while -12 and -30 keep their own
  // text. The reason is trimmed first, so one made of two spaces counts as no reason and -1 stays
  // "General error".
  const struct {
    int status;
    QString reason, expected;
  } cases[] = {
      {-4, noSpace, noSpace},  // a folder that could not be made: not an access problem
      {-4, QStringLiteral("Permission denied"), QStringLiteral("Permission denied")},
      {-4, QString(), QStringLiteral("Insufficient access permissions")},
      {-1, QStringLiteral("  Input/output error "), QStringLiteral("Input/output error")},
      {-1, QStringLiteral("  "), QStringLiteral("General error")},
      {-3, noSpace, noSpace},
      {-27, noSpace, noSpace},
      {-32, QStringLiteral("Read-only file system"), QStringLiteral("Read-only file system")},
      {-33, QStringLiteral("No such file or directory"), QStringLiteral("No such file or directory")},
      {-12, noSpace, ErrorString::message(-12)},
      {-30, QStringLiteral("Input/output error"), ErrorString::message(-30)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorString::message(c.status, c.reason), c.expected) << c.status << " " << c.reason.toStdString();
}

// ---- Qt messages and standard error reach the log ----

TEST_F(ShellHelpersTest, QtMessagesGoToTheLogAtTheirLevelsAndOnlyWarningsAndWorseToTheTerminal) {
  LoggerCapture capture;
  NV::log::level = 4;  // the default threshold
  // Only the file name is reported, whichever slash the path uses: this one becomes widget.cpp and
  // /a/b/view.cpp becomes view.cpp.
  const QMessageLogContext context("C:\\src\\qt\\widget.cpp", 12, "f", "default");
  const std::string err = stderrOf([&] {
    qtMessageHandler(QtWarningMsg, context, QStringLiteral("text"));
    qtMessageHandler(QtDebugMsg, context, QStringLiteral("dbg"));
    qtMessageHandler(QtCriticalMsg, QMessageLogContext(), QStringLiteral("bad"));
    qtMessageHandler(QtInfoMsg, QMessageLogContext("/a/b/view.cpp", 3, "g", "default"), QStringLiteral("note"));
  });
  EXPECT_NE(err.find("Qt Warning Message: text (widget.cpp:12, f)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Qt Critical Message: bad (:0, )\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("dbg"), std::string::npos) << err;
  EXPECT_EQ(err.find("note"), std::string::npos) << err;
  // The debug message is missing because its level, 6, is above the threshold of 4; the others are
  // logged at 1 to 3.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"2 Qt Warning Message text (widget.cpp:12, f)",
                                                       "1 Qt Critical Message bad (:0, )",
                                                       "3 Qt Info Message note (view.cpp:3, g)"}));
  capture.clear();
  NV::log::level = 6;  // debug lines pass at level 6
  // Lowering the bar for the log does not bring debug messages to the terminal, so standard error
  // stays empty.
  EXPECT_EQ(stderrOf([&] { qtMessageHandler(QtDebugMsg, context, QStringLiteral("dbg")); }), "");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"6 Qt Debug Message dbg (widget.cpp:12, f)"}));
  // The X connection's error reports are logged, never printed.
  capture.clear();
  const QMessageLogContext xcb("qxcbconnection.cpp", 9, "h", "qt.qpa.xcb");
  EXPECT_EQ(stderrOf([&] { qtMessageHandler(QtWarningMsg, xcb, QStringLiteral("QXcbConnection: XCB error: 8")); }), "");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"2 Qt Warning Message QXcbConnection: XCB error: 8 (qxcbconnection.cpp:9, h)"}));
}

TEST_F(ShellHelpersTest, StandardErrorLinesBecomeInformationLines) {
  LoggerCapture capture;
  std::ostringstream stream;
  {
    // While the redirect lives, each finished line written to the stream is logged at level 3 and
    // empty lines are dropped. The unfinished "rest" is held until the redirect is destroyed,
    // which is why it is expected only after the block.
    StdToLog redirect(stream);
    stream << "abc\n";
    stream << "\n";  // nothing
    stream << "two " << 2 << "\nrest";
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"3 abc", "3 two 2"}));
  }
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"3 abc", "3 two 2", "3 rest"}));
  stream << "after\n";  // the stream has its own buffer back
  EXPECT_EQ(stream.str(), "after\n");
}

// ---- Child programs and small helpers ----

TEST_F(ShellHelpersTest, ChildOutputIsSplitIntoLinesAcrossChunks) {
  // No program is started here: the pieces of output are handed to the process object directly,
  // which fixes where each piece ends.
  StdProcess process(QStringLiteral("preview"));
  QStringList lines;
  QObject::connect(&process, &StdProcess::recvStdout, [&](const QString& line) { lines << line; });
  LoggerCapture capture;
  {
    StdToLog redirect(std::cerr);
    // A line ends at \n and loses one \r before it, so a\r\n gives "a" and x\r\r\n gives "x\r".
    // The b has no line end yet and waits for the c of the next piece, giving "bc". The empty line
    // that follows is sent too.
    process.takeStdout(QStringLiteral("a\r\nb"));
    process.takeStdout(QStringLiteral("c\n\n"));
    process.takeStdout(QStringLiteral("x\r\r\n"));
    process.takeStderr(QStringLiteral("oops\n"));
  }
  EXPECT_EQ(lines, (QStringList{QStringLiteral("a"), QStringLiteral("bc"), QString(), QStringLiteral("x\r")}));
  const auto logged = capture.lines(3);
  // Four lines of standard output, the empty one included, and one of standard error, which is
  // logged but not sent through recvStdout.
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_NE(logged[0].find(": preview stdout: a"), std::string::npos) << logged[0];
  EXPECT_NE(logged[4].find(": preview stderr: oops"), std::string::npos) << logged[4];
}

TEST_F(ShellHelpersTest, AChildThatCannotStartIsTracedAndSendsNothing) {
  LoggerCapture capture;
  StdToLog redirect(std::cerr);
  StdProcess process(QStringLiteral("webview"));
  process.start(QString::fromStdString((dir / "missing").string()), QStringList());
  EXPECT_FALSE(process.waitForStarted(5000));
  // Gives an error report that was queued, not delivered at once, the chance to arrive before the
  // log is read.
  QCoreApplication::processEvents();
  bool traced = false;
  for (const auto& line : capture.lines(3)) traced |= line.find("webview onError: 0") != std::string::npos;
  EXPECT_TRUE(traced);
}

TEST_F(ShellHelpersTest, PreviewMessageAndWebViewArgumentsCarryTheConfiguration) {
  // Both functions take the language and the two data folders from this shared state and not from
  // their arguments, so it has to be set before they are called.
  AppDataConfig::setCurrent(std::make_shared<AppDataConfig>(QStringLiteral("/data/6.0.9"), QStringLiteral("/opt/t")));
  setCurrentLanguage(QStringLiteral("de"));
  // The message is compact JSON with its keys in alphabetical order, so it can be compared as one
  // exact text. The web view gets the same configuration as name=value arguments in a fixed order.
  EXPECT_EQ(previewMessage(QStringLiteral("/tmp/a b.jpg"), QStringLiteral("a b.jpg")).toStdString(),
            "{\"appDataConfigFallbackPath\":\"/opt/t\",\"appDataConfigPath\":\"/data/6.0.9\","
            "\"fileName\":\"a b.jpg\",\"filePath\":\"/tmp/a b.jpg\",\"lang\":\"de\"}");
  EXPECT_EQ(webViewArguments(QStringLiteral("file:///x")),
            (QStringList{QStringLiteral("url=file:///x"), QStringLiteral("lang=de"),
                         QStringLiteral("appDataConfigPath=/data/6.0.9"),
                         QStringLiteral("appDataConfigFallbackPath=/opt/t")}));
}

TEST_F(ShellHelpersTest, UnescapeDecodesPatternsOrLeavesTheOutputAlone) {
  // \x takes exactly two hex digits: in a\x41b the digits 41 give A, and the b stays a letter
  // although it is a hex digit too. A missing or wrong digit, an unknown letter or a lone
  // backslash at the end makes the whole text fail.
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"a\\x41b", true, "aAb"},
      {"\\\"\\'\\\\\\n\\r\\t", true, "\"'\\\n\r\t"},
      {"\\xfF", true, "\xff"},
      {"plain", true, "plain"},
      {"\\x4", false, ""},
      {"\\x", false, ""},
      {"\\xg1", false, ""},
      {"\\q", false, ""},
      {"end\\", false, ""},
  };
  for (const Case& c : cases) {
    // The preset text shows that a failed call leaves the output untouched, neither cleared nor
    // partly filled.
    std::string out = "unchanged";
    EXPECT_EQ(unescapeString(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.ok ? c.out : std::string("unchanged")) << c.in;
  }
}

TEST_F(ShellHelpersTest, ResourcePathsFallBackToEnglishAndStayInsideTheirFolders) {
  const auto data = dir / "data";
  const auto beside = dir / "beside";
  std::filesystem::create_directories(data / "locale" / "fr" / "help");
  testing_support::writeFile(data / "locale" / "fr" / "help" / "index.htm", "fr");
  std::filesystem::create_directories(beside);
  AppDataConfig::setCurrent(std::make_shared<AppDataConfig>(QString::fromStdString(data.string()),
                                                            QString::fromStdString(beside.string())));
  setCurrentLanguage(QStringLiteral("fr"));
  EXPECT_EQ(localizedResourcePath(QStringLiteral("help/index.htm")).toStdString(),
            (data / "locale/fr/help/index.htm").string());
  // There is no German page, and no English one in either folder. The answer is then the English
  // path in the second folder, given although no file is there.
  setCurrentLanguage(QStringLiteral("de"));
  EXPECT_EQ(localizedResourcePath(QStringLiteral("help/index.htm")).toStdString(),
            (beside / "locale/en/help/index.htm").string());
  // The steps upward are dropped, so the result stays under the second folder.
  EXPECT_EQ(AppDataConfig::current()->resolve(QStringLiteral("../../etc/passwd")).toStdString(),
            (beside / "etc/passwd").string());
}

TEST_F(ShellHelpersTest, RelativeDatesAndFittedRectangles) {
  // The calendar day decides, not the hours between: 23:59 and 0:01 both lie about twelve hours
  // before this noon, yet one is Yesterday and the other Today. A later day gets neither word.
  const QDateTime now(QDate(2024, 5, 10), QTime(12, 0));
  EXPECT_TRUE(relativeDateText(QDateTime(QDate(2024, 5, 9), QTime(23, 59)), now).startsWith("Yesterday, "));
  EXPECT_TRUE(relativeDateText(QDateTime(QDate(2024, 5, 10), QTime(0, 1)), now).startsWith("Today, "));
  const QString tomorrow = relativeDateText(QDateTime(QDate(2024, 5, 11), QTime(1, 0)), now);
  EXPECT_FALSE(tomorrow.startsWith("Today") || tomorrow.startsWith("Yesterday")) << tomorrow.toStdString();

  // Centring gives x = (80 - 100) / 2 = -10 and y = (60 - 50) / 2 = 5, so a rectangle wider than
  // its frame can start left of it. In the next case the size is halved to 100 by 50, which leaves
  // (100 - 50) / 2 = 25 above it.
  EXPECT_EQ(centeredFitRect(QSize(100, 50), QRect(0, 0, 80, 60), true), QRect(-10, 5, 100, 50));
  EXPECT_EQ(centeredFitRect(QSize(200, 100), QRect(0, 0, 100, 100), true), QRect(0, 25, 100, 50));
  // With false the size is kept, and the frame's own corner counts: x = 10 + (100 - 200) / 2 =
  // -40.
  EXPECT_EQ(centeredFitRect(200, 100, QRect(10, 10, 100, 100), false), QRect(-40, 10, 200, 100));

  QPixmap source(4, 4);
  source.fill(Qt::transparent);
  {
    // The block ends the painter before the pixmap is read, since a pixmap should not be used
    // while it is still being painted on.
    QPainter painter(&source);
    painter.fillRect(0, 0, 2, 2, QColor(0, 0, 0, 128));
  }
  // Tinting replaces the colour and keeps each pixel's alpha: half-transparent black turns into
  // red with alpha 128, and a clear pixel stays clear.
  const QImage tinted = tintedPixmap(source, Qt::red).toImage();
  EXPECT_EQ(tinted.pixelColor(0, 0).red(), 255);
  EXPECT_EQ(tinted.pixelColor(0, 0).alpha(), 128);
  EXPECT_EQ(tinted.pixelColor(3, 3).alpha(), 0);
}

// ---- The end-user agreement and the about boxes ----

TEST_F(ShellHelpersTest, TheAgreementIsAskedUntilAcceptedForThisVersion) {
  const auto eula = dir / "eula.txt";
  testing_support::writeFile(eula, "Terms");
  const QString path = QString::fromStdString(eula.string());
  int asked = 0;
  int answer = QDialog::Rejected;
  // The hook reads answer by reference, so assigning to it later changes how the next dialog is
  // answered, and asked counts the dialogs opened.
  setModalHook([&](QDialog& dialog) {
    ++asked;
    auto* license = qobject_cast<NVLicenseDialog*>(&dialog);
    EXPECT_NE(license, nullptr);
    if (license) EXPECT_EQ(license->browser()->toPlainText(), QStringLiteral("Terms"));
    return answer;
  });
  EXPECT_FALSE(acceptLicenseAgreement(path));  // declined: nothing stored
  EXPECT_FALSE(QSettings().contains(QStringLiteral("NVLicenseAccepted6.0.9")));
  answer = QDialog::Accepted;
  EXPECT_TRUE(acceptLicenseAgreement(path));
  EXPECT_TRUE(acceptLicenseAgreement(path));  // not asked again
  // One dialog was declined and one accepted; the third call found the stored key and opened none.
  EXPECT_EQ(asked, 2);

  QSettings().setValue(QStringLiteral("NVLicenseAccepted6.0.9"), false);  // any value counts
  EXPECT_TRUE(acceptLicenseAgreement(path));
  QSettings().remove(QStringLiteral("NVLicenseAccepted6.0.9"));
  QSettings().setValue(QStringLiteral("NVLicenseAccepted6.0.8"), true);  // another version's does not
  answer = QDialog::Rejected;
  EXPECT_FALSE(acceptLicenseAgreement(path));
  EXPECT_EQ(asked, 3);
}

// The agreement file is wrapped at a fixed width; the dialog wraps at its own, so a line
// break inside a paragraph would leave a word alone on a line.
TEST_F(ShellHelpersTest, TheAgreementShowsEachParagraphAsOneLine) {
  // A line joins the one before it with a single space and loses its indent, unless it is blank,
  // follows a blank line or starts an item with a number, - or *. A line holding only spaces
  // counts as blank, and \r\n breaks a line as \n does.
  const std::pair<const char*, const char*> cases[] = {
      {"Terms", "Terms"},
      {"TITLE\n\nOne paragraph\nwrapped here.\n", "TITLE\n\nOne paragraph wrapped here.\n"},
      {"1. An item\n   wrapped\n   twice.\n2. The next\r\n   item.", "1. An item wrapped twice.\n2. The next item."},
      {"- a\n- b\n* c\n  d", "- a\n- b\n* c d"},
      {"a\n  \nb", "a\n\nb"},
  };
  for (const auto& [text, shown] : cases)
    EXPECT_EQ(NVLicenseDialog::paragraphText(QString::fromUtf8(text)).toStdString(), shown) << text;

  // The agreement the application ships, as the dialog shows it.
  QFile shipped(QString::fromStdString(
      (testing_support::sourceDir() / "qt/shell/data/locale/en/license/eula.txt").string()));
  ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
  NVLicenseDialog dialog;
  dialog.showText(QString::fromUtf8(shipped.readAll()));
  dialog.show();
  QTest::qWait(50);
  const QString plain = dialog.browser()->toPlainText();
  // The phrase is searched for with plain spaces, so a line break left between its words would
  // fail the check.
  EXPECT_TRUE(plain.contains(QStringLiteral("may be incomplete or unrecoverable."))) << plain.toStdString();
  dialog.grab().save(QStringLiteral("license_agreement.png"));
}

TEST_F(ShellHelpersTest, AMissingOrEmptyAgreementOrNoPathRefusesWithABox) {
  testing_support::writeFile(dir / "empty.txt", "");
  // No path at all is the same: nothing is fetched from anywhere.
  for (const auto& file : {dir / "empty.txt", dir / "missing.txt", std::filesystem::path()}) {
    QString shown;
    // The box is answered with Accepted on purpose: the refusal must come from the absent text,
    // not from the answer. The text is taken only from a message box, so an agreement dialog
    // opened instead would leave it empty and fail the comparison.
    setModalHook([&](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) shown = box->text();
      return int(QDialog::Accepted);
    });
    EXPECT_FALSE(acceptLicenseAgreement(QString::fromStdString(file.string())));
    EXPECT_EQ(shown, QStringLiteral("The license file is missing. Please reinstall Tessaril."));
  }
}

TEST_F(ShellHelpersTest, EscapeDeclinesTheAgreement) {
  testing_support::writeFile(dir / "eula.txt", "Terms");
  // The dialog is shown and sent the key without running an event loop of its own, and its own
  // result is handed back as the answer.
  setModalHook([&](QDialog& dialog) {
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    return dialog.result();
  });
  EXPECT_FALSE(acceptLicenseAgreement(QString::fromStdString((dir / "eula.txt").string())));
}

TEST_F(ShellHelpersTest, AboutBoxAndCreditsShowTheirTexts) {
  NVAboutWindow about;
  EXPECT_EQ(about.copyrightText(), QStringLiteral("Copyright 2001-2024 Norvale Engineering, Inc."));
  about.setIcon(QPixmap(QStringLiteral(":/appIcon.png")));
  EXPECT_EQ(about.minimumSize(), about.maximumSize());  // fixed: cannot be resized
  about.grab().save(QStringLiteral("about_box.png"));

  CreditsDialog credits(nullptr, QStringLiteral(":/acknowledgements.txt"));
  EXPECT_TRUE(credits.text().contains(QStringLiteral("SQLite")));
  EXPECT_TRUE(credits.text().contains(QStringLiteral("- - -")));
  // A file that does not exist gives empty credits; the dialog is still built.
  CreditsDialog none(nullptr, QString::fromStdString((dir / "missing").string()));
  EXPECT_TRUE(none.text().isEmpty());
}

}  // namespace
