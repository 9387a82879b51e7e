/*
 * Drives crash reporting from end to end: child processes really crash and leave backtrace files,
 * and a reporter finds those files, asks for consent and uploads them in an archive to a local
 * HTTP server. The dump folder and the settings link the steps, so a second reporter built on the
 * same folder shows what was remembered from the first. Consent and completion are passed in as
 * callbacks, and a test waits for the upload's outcome. The last tests do without crashes and
 * check the file listing, the saved state and how the two are compared.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QSettings>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qt/reporting/crash_handler.h"
#include "qt/reporting/crash_report_manager.h"
#include "qt/reporting/crash_reporter.h"
#include "qt/reporting/reporting_install.h"
#include "qt/shell/child_programs.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LocalHttpServer;
using testing_support::TempDir;

// Runs a child that installs the handler and then really faults (or aborts); the child's
// end status.
int crashChild(const std::string& folder, int sig, const std::string& scratch) {
  // The handler is installed in the child only, so the test process keeps its own signal handling.
  // The child leaves by _exit because a plain exit would run exit handlers and flush buffers it
  // copied from the test program.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit codes 90 to 93 mean that no signal ended the child: 90 is a failed install, 91 and 92 a
    // read that went through, 93 a write that went through. Callers notice because WIFSIGNALED is
    // then false.
    if (!NV::installCrashHandler(folder, "Tessaril", "1.2.3")) ::_exit(90);
    if (sig == SIGSEGV) {
      // The page exists but allows no access, so the write raises SIGSEGV; volatile keeps the
      // compiler from dropping the store.
      void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    } else if (sig == SIGBUS) {
      // A mapping past the end of an empty file.
      const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
      const int value = *static_cast<volatile int*>(page);
      ::_exit(value == 0 ? 91 : 92);
    } else {
      std::abort();
    }
    ::_exit(93);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Throws if the folder is missing. The tests that crash a child do not create it, so it has to
// come from the code under test.
std::vector<fs::path> dumpsIn(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".dmp") found.push_back(entry.path());
  return found;
}

// SetUp only composes the path in dumps and does not make the folder. TearDown runs while dir
// still exists, so TMPDIR is not left pointing to a removed folder; where it was unset before, it
// ends up as /tmp.
class CrashReporterTest : public ::testing::Test {
protected:
  void SetUp() override {
    shell_testing::app();
    QCoreApplication::setOrganizationName(QStringLiteral("Norvale Engineering, Inc."));
    QCoreApplication::setApplicationName(QStringLiteral("Tessaril"));
    shell_testing::settingsIn((dir / "config").string());
    QSettings().clear();
    dumps = (dir / "state" / "Tessaril" / "crashes").string();
    // The archive's folder is checked for leftovers: other tests that run at the same time
    // make theirs in the shared temporary folder, so this test gets one of its own.
    if (const char* was = std::getenv("TMPDIR")) oldTemp = was;
    fs::create_directories(dir / "tmp");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  }
  void TearDown() override { ::setenv("TMPDIR", oldTemp.c_str(), 1); }

  // A real crash of a child leaves the dump that the reporter then finds.
  fs::path crashOnce() {
    const int status = crashChild(dumps, SIGSEGV, (dir / "scratch").string());
    EXPECT_TRUE(WIFSIGNALED(status));
    const auto found = dumpsIn(dumps);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }

  TempDir dir;
  std::string dumps;
  std::string oldTemp = "/tmp";
};

TEST_F(CrashReporterTest, EachFatalSignalLeavesItsBacktraceFile) {
  for (const auto& [sig, name] : std::vector<std::pair<int, std::string>>{
           {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGABRT, "SIGABRT"}}) {
    SCOPED_TRACE(name);
    // Each signal gets a folder of its own, so the single dump found there must come from this
    // round's child.
    const std::string folder = (dir / name).string();
    const int status = crashChild(folder, sig, (dir / ("scratch-" + name)).string());
    // The handler hands the signal back: the child still dies of it.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    const auto found = dumpsIn(folder);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().filename().string().rfind("Tessaril-", 0), 0u);
    EXPECT_EQ(fs::status(found.front()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string text = testing_support::readFile(found.front());
    EXPECT_NE(text.find("Tessaril 1.2.3 crashed\nsignal: " + name + " (" + std::to_string(sig) + ")"),
              std::string::npos)
        << text;
    const size_t trace = text.find("backtrace:\n");
    ASSERT_NE(trace, std::string::npos);
    // The count includes the line break of the "backtrace:" line itself, so more than 3 means at
    // least three further lines.
    EXPECT_GT(std::count(text.begin() + static_cast<long>(trace), text.end(), '\n'), 3);  // frames follow
  }
}

TEST_F(CrashReporterTest, ListsTheCrashAndUploadsItOnlyAfterYes) {
  const fs::path dump = crashOnce();
  TempDir serverDir;
  LocalHttpServer server(serverDir.path());
  ASSERT_TRUE(server.running());
  server.reply("/api/supportlogs/api.php", 200, "true");
  QSettings().setValue(QStringLiteral("ServiceURL"), QString::fromStdString(server.base()));

  std::vector<CrashDumpRecord> asked;
  std::optional<bool> outcome;
  NVCrashReporter reporter(dumps, "Tessaril", NVCrashReporter::serviceUploader(), [&](const auto& list) {
    asked = list;
    return true;
  });
  // The reporter looks for dumps while it is being constructed, so the list is filled before
  // submitPendingReports is called.
  ASSERT_EQ(reporter.crashManager().newDumps().size(), 1u);
  EXPECT_EQ(reporter.crashManager().newDumps().front().path, dump.string());
  EXPECT_TRUE(server.requests().empty());  // nothing leaves before the question

  reporter.setCompletionHandler([&](bool submitted) { outcome = submitted; });
  reporter.submitPendingReports();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return outcome.has_value(); }, 30000));
  EXPECT_TRUE(*outcome);
  ASSERT_EQ(asked.size(), 1u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto request = nlohmann::json::parse(requests.front());
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/api/supportlogs/api.php");
  // The names can be searched for in the raw body because a zip archive stores its entry names
  // uncompressed, whatever happens to the contents.
  const std::string body = request["body"];
  EXPECT_NE(body.find("name=\"file\"; filename=\""), std::string::npos);
  EXPECT_NE(body.find("-CrashReport-"), std::string::npos);
  EXPECT_NE(body.find(dump.filename().string()), std::string::npos);  // the dump is inside the zip
  EXPECT_NE(body.find("Info.xml"), std::string::npos);

  // Handled now: the next start offers nothing, and the archive is gone from the temporary folder.
  NVCrashReporter next(dumps, "Tessaril", NVCrashReporter::serviceUploader(), [](const auto&) { return true; });
  EXPECT_TRUE(next.crashManager().newDumps().empty());
  for (const auto& entry : fs::directory_iterator(std::getenv("TMPDIR")))
    EXPECT_EQ(entry.path().filename().string().find("-support-"), std::string::npos) << entry.path();
}

TEST_F(CrashReporterTest, KeepsTheDumpWhenTheUploadIsNotAccepted) {
  crashOnce();
  TempDir serverDir;
  LocalHttpServer server(serverDir.path());
  ASSERT_TRUE(server.running());
  QSettings().setValue(QStringLiteral("ServiceURL"), QString::fromStdString(server.base()));
  struct Case {
    // 0 is no HTTP status: it marks the round in which the service address is switched to one
    // where nothing should answer.
    int status;
    const char* body;
  };
  // Only exactly "true" with 200 counts; a server that is gone comes last.
  for (const Case& c : {Case{200, "true\n"}, Case{200, "false"}, Case{500, "true"}, Case{0, ""}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    if (c.status == 0)
      QSettings().setValue(QStringLiteral("ServiceURL"), QStringLiteral("http://127.0.0.1:9"));
    else
      server.reply("/api/supportlogs/api.php", c.status, c.body);
    std::optional<bool> outcome;
    // Each round builds a new reporter, which must find the dump again; a failed upload that
    // marked it as handled would stop the next round at the ASSERT below.
    NVCrashReporter reporter(dumps, "Tessaril", NVCrashReporter::serviceUploader(), [](const auto&) { return true; });
    ASSERT_EQ(reporter.crashManager().newDumps().size(), 1u);  // still offered
    reporter.setCompletionHandler([&](bool submitted) { outcome = submitted; });
    reporter.submitPendingReports();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return outcome.has_value(); }, 30000));
    EXPECT_FALSE(*outcome);
  }
  NVCrashReporter after(dumps, "Tessaril", NVCrashReporter::serviceUploader(), [](const auto&) { return true; });
  EXPECT_EQ(after.crashManager().newDumps().size(), 1u);
}

TEST_F(CrashReporterTest, NoMeansNothingIsSentAndTheDumpIsNotAskedAbout) {
  crashOnce();
  TempDir serverDir;
  LocalHttpServer server(serverDir.path());
  ASSERT_TRUE(server.running());
  server.reply("/api/supportlogs/api.php", 200, "true");

  // Without a configured service nobody is even asked.
  int questions = 0;
  auto consent = [&](const auto&) {
    ++questions;
    return false;
  };
  {
    // SetUp cleared the settings, so there is no service address yet. Besides not asking, this
    // round must leave the dump unmarked, or the next reporter would have nothing to ask about.
    NVCrashReporter reporter(dumps, "Tessaril", NVCrashReporter::serviceUploader(), consent);
    reporter.submitPendingReports();
    EXPECT_EQ(questions, 0);
  }
  QSettings().setValue(QStringLiteral("ServiceURL"), QString::fromStdString(server.base()));
  bool called = false;
  {
    NVCrashReporter reporter(dumps, "Tessaril", NVCrashReporter::serviceUploader(), consent);
    reporter.setCompletionHandler([&](bool) { called = true; });
    reporter.submitPendingReports();
    EXPECT_EQ(questions, 1);
    // A refusal is settled within submitPendingReports: nothing is left running, and the
    // completion handler stays uncalled, as the check of called shows.
    EXPECT_FALSE(reporter.busy());
  }
  NVCrashReporter again(dumps, "Tessaril", NVCrashReporter::serviceUploader(), consent);
  again.submitPendingReports();
  EXPECT_EQ(questions, 1);
  EXPECT_FALSE(called);
  QCoreApplication::processEvents();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CrashReporterTest, TheQuestionNamesTheDumpsAndOnlySendMeansYes) {
  const std::vector<CrashDumpRecord> dumps{{"/state/Tessaril-1765000000-42.dmp", 1765000000}};
  for (const QString& answer : {QStringLiteral("Send"), QStringLiteral("Don't Send")}) {
    QString details;
    // The hook stands in for the user: it presses the button with the wanted text and returns the
    // result that the click left in the box. A dialog of another kind gets 0.
    setModalHook([&](QDialog& dialog) {
      auto* box = qobject_cast<QMessageBox*>(&dialog);
      if (!box) return 0;
      details = box->detailedText();
      box->show();
      box->grab().save(QStringLiteral("crash_report_question.png"));
      for (QAbstractButton* button : box->buttons())
        if (button->text() == answer) button->click();
      return box->result();
    });
    EXPECT_EQ(askToSendCrashReports(dumps), answer == QLatin1String("Send"));
    EXPECT_EQ(details, QStringLiteral("/state/Tessaril-1765000000-42.dmp"));
  }
  // The hook refers to variables of the loop that are gone by now, so it must not stay installed.
  setModalHook(nullptr);
}

TEST(CrashDumpListing, AgeExtensionAndNameDecide) {
  TempDir dir;
  const fs::path folder = dir.path();
  for (const char* name : {"Tessaril-1-1.dmp", "tessaril-2-2.DMP", "Other-3-3.dmp", "Tessaril-4-4.txt", "Tessaril"})
    testing_support::writeFile(folder / name, "x");
  fs::create_directory(folder / "Tessaril-5-5.dmp");                       // a folder named like a dump
  fs::create_symlink(folder / "Tessaril-1-1.dmp", folder / "Tessaril-6-6.dmp");  // links are not followed
  // Of the plain files only the first two match: name and extension are compared without regard to
  // case, while "Other", ".txt" and the bare name without an extension fall out.
  const FileListQuery query{{"Tessaril"}, {folder.string()}, {"dmp"}};
  const auto all = listFilesWithExtension(query, ::time(nullptr));
  std::vector<std::string> names;
  for (const auto& record : all) names.push_back(fs::path(record.path).filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Tessaril-1-1.dmp", "tessaril-2-2.DMP"}));

  // One day old is still listed, a second more is not; a date in the future passes.
  const int64_t created = all.front().date;
  EXPECT_EQ(listFilesWithExtension(query, created + 86400).size(), 2u);
  // The 5 spare seconds cover files written moments apart: one dated 5 seconds after the first is
  // then still 86401 seconds old, just past the day.
  EXPECT_EQ(listFilesWithExtension(query, created + 86401 + 5).size(), 0u);
  EXPECT_EQ(listFilesWithExtension(query, created - 1000).size(), 2u);
}

TEST(CrashDumpState, LoadsOnlyWellFormedArraysAndRoundTrips) {
  struct Case {
    const char* text;
    bool loads;
    size_t count;
  };
  // count is what the manager holds afterwards. A refused text leaves the one record loaded before
  // it, hence 1; "[]" is well formed and replaces that record with nothing, hence 0.
  const Case cases[] = {
      {"[]", true, 0},
      {R"([{"path":"/a.dmp","date":5},{"path":"/b.dmp","date":6.9}])", true, 2},
      {"{}", false, 1},
      {"null", false, 1},
      {"[1]", false, 1},
      {R"([{"path":"/a.dmp"}])", false, 1},
      {R"([{"path":5,"date":5}])", false, 1},
      {"[{", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NV::CrashReportManager manager;
    ASSERT_TRUE(manager.loadState(R"([{"path":"/old.dmp","date":1}])"));
    EXPECT_EQ(manager.loadState(c.text), c.loads);
    EXPECT_EQ(manager.reported().size(), c.count);  // a bad text changes nothing
  }
  NV::CrashReportManager manager;
  manager.loadState(R"([{"path":"/b.dmp","date":6.9}])");
  // The fraction is cut off, not rounded: 6.9 becomes 6.
  EXPECT_EQ(manager.reported().front().date, 6);
  // The keys come out as date, path although they were read in the other order, because
  // nlohmann::json keeps object keys sorted.
  EXPECT_EQ(manager.saveState(), R"([{"date":6,"path":"/b.dmp"}])");
}

TEST(CrashDumpState, AReplacedFileIsNewAgain) {
  TempDir dir;
  testing_support::writeFile(dir / "Tessaril-1-1.dmp", "x");
  NV::CrashReportManager manager;
  manager.findReports({"Tessaril"}, dir.str(), "", ::time(nullptr));
  ASSERT_EQ(manager.newDumps().size(), 1u);
  const CrashDumpRecord record = manager.newDumps().front();
  nlohmann::json same = nlohmann::json::array({{{"path", record.path}, {"date", record.date}}});
  // A record stands for a file only if path and date both agree. With a date 10 seconds earlier,
  // the file on disk counts as another one written later under the same name.
  nlohmann::json other = nlohmann::json::array({{{"path", record.path}, {"date", record.date - 10}}});
  manager.findReports({"Tessaril"}, dir.str(), same.dump(), ::time(nullptr));
  EXPECT_TRUE(manager.newDumps().empty());
  // The same manager is used again, so the state passed here has to replace the one from the call
  // before, which would still match the file.
  manager.findReports({"Tessaril"}, dir.str(), other.dump(), ::time(nullptr));
  EXPECT_EQ(manager.newDumps().size(), 1u);
}

}  // namespace
