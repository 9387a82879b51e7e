// The package updater against a local HTTP server (Python's http.server over a folder): a
// newer version ("10" after "9") is installed, a package with a "../" member is refused and
// leaves the installed version in place, and a silent or absent server cannot hold start-up.
#include "qt/appdata/app_data_updater.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "qt/appdata/app_data_config.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Qt allows one application object per process, so the first call builds it and later calls return
// the same one. QCoreApplication keeps references to argc and argv for its whole life, which is
// why they are static too and not plain locals.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "updater_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Serves a folder over HTTP on a free loopback port for as long as it lives.
class FolderServer {
public:
  // Port 0 lets the kernel choose a free port, which is then read from the line the server prints
  // at its start. Without -u Python would hold that line back in its buffer, since its output is a
  // pipe here.
  explicit FolderServer(const fs::path& root) {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("python3"), {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                                               QString::fromStdString(root.string())});
    const QRegularExpression portLine(QStringLiteral("port (\\d+)"));
    QString seen;
    // The line may arrive in pieces, so the output is collected in seen and searched again after
    // each read. The loop also ends when nothing comes for ten seconds or the process exits; port_
    // then stays 0.
    while (port_ == 0 && process_.waitForReadyRead(10000)) {
      seen += QString::fromUtf8(process_.readAll());
      const auto m = portLine.match(seen);
      if (m.hasMatch()) port_ = m.captured(1).toInt();
    }
  }
  // The wait after the kill lets the process end before process_ is destroyed; QProcess complains
  // about a child that still runs.
  ~FolderServer() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
  int port() const { return port_; }

private:
  QProcess process_;
  int port_ = 0;
};

// A script that fails is recorded as a test failure but does not stop the test, since EXPECT_EQ
// carries on to the read. The member list stays behind in dir as members.json and is overwritten
// by the next call.
std::string makeZip(const TempDir& dir, const std::string& members, const fs::path& out) {
  writeFile(dir / "members.json", members);
  const fs::path script = testing_support::sourceDir() / "tests/qt/appdata/make_package.py";
  EXPECT_EQ(testing_support::runCommand("python3 '" + script.string() + "' '" + out.string() + "' '" +
                                        (dir / "members.json").string() + "'"),
            0);
  return readFile(out);
}

// Runs the updater to its finished() (once) and returns its final state.
AppDataUpdater::State runUpdater(AppDataUpdater& updater) {
  int finishedCount = 0;
  QEventLoop loop;
  // Connected before start(), so even a finished() sent at once is counted. The loop is the
  // context object: the lambda refers to locals of this function, and the connection ends when the
  // loop does.
  QObject::connect(&updater, &AppDataUpdater::finished, &loop, [&] {
    ++finishedCount;
    loop.quit();
  });
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // a hung updater fails below, not forever
  updater.start();
  loop.exec();
  QCoreApplication::processEvents();  // a second finished() would show here
  EXPECT_EQ(finishedCount, 1);
  return updater.state();
}

// Each test starts with version 9 installed in data and an empty folder under www from which an
// update can be served. GoogleTest builds a new fixture for each test, so no test sees the
// temporary folder of another.
class AppDataUpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The application object has to exist before the test bodies use QProcess and event loops.
    app();
    data = dir / "data";
    fs::create_directories(data / "help9");
    writeFile(data / "help9/index.htm", "nine");
    writeFile(data / "appdata.json", R"({"version": "9", "nodes": [{"location": "help", "package": "help9"}]})");
    AppDataConfig config;
    // The second folder is never created, so the version 9 written above is the only one on disk.
    config.load(QString::fromStdString(data.string()), QString::fromStdString((dir / "beside").string()));
    AppDataConfig::reload(config);
    // The server's root is www, so a base address ending in /tl/6.0.9 leads to this folder.
    fs::create_directories(dir / "www/tl/6.0.9");
  }
  // The current configuration is shared by the whole process and would otherwise still name the
  // folder of a finished test.
  void TearDown() override { AppDataConfig::setCurrent(nullptr); }

  // The archive is served as help10.zip whatever the manifest says, so a manifest that should lead
  // to it has to name the package help10.
  void offer(const std::string& manifest, const std::string& members) {
    writeFile(dir / "www/tl/6.0.9/appdata.json", manifest);
    makeZip(dir, members, dir / "www/tl/6.0.9/help10.zip");
  }
  QString resolved(const char* path) const { return AppDataConfig::current()->resolve(QString::fromLatin1(path)); }

  TempDir dir;
  fs::path data;
};

// Compared as text, "10" would sort before "9"; an updater that installs this has compared
// numbers.
const char kManifest10[] = R"({"version": "10", "nodes": [{"location": "help", "package": "help10"}]})";

}  // namespace

TEST_F(AppDataUpdaterTest, LargerVersionNumberIsInstalled) {
  offer(kManifest10, R"([{"name": "index.htm", "data": "ten"}, {"name": "img/a.txt", "data": "a"}])");
  FolderServer server(dir / "www");
  ASSERT_NE(server.port(), 0);
  AppDataUpdater updater(server.base() + QStringLiteral("/tl/6.0.9"));
  EXPECT_EQ(runUpdater(updater), AppDataUpdater::Installing);
  // Written from the values the helper handed back and this process checked, never the
  // downloaded bytes.
  EXPECT_EQ(readFile(data / "appdata.json"), R"({"nodes":[{"location":"help","package":"help10"}],"version":"10"})");
  EXPECT_EQ(readFile(data / "help10/index.htm"), "ten");
  // The old package folder is still there after the update; only the manifest has moved on to
  // help10.
  EXPECT_EQ(readFile(data / "help9/index.htm"), "nine");
  EXPECT_EQ(AppDataConfig::current()->version(), QStringLiteral("10"));
  EXPECT_EQ(resolved("help/index.htm"), QString::fromStdString((data / "help10/index.htm").string()));

  // The same offer again: nothing newer, nothing fetched, nothing changed.
  AppDataUpdater again(server.base() + QStringLiteral("/tl/6.0.9"));
  EXPECT_EQ(runUpdater(again), AppDataUpdater::NothingToInstall);
  EXPECT_EQ(AppDataConfig::current()->version(), QStringLiteral("10"));
}

TEST_F(AppDataUpdaterTest, PackageWithParentMembersIsRefusedAndTheInstalledVersionStays) {
  // The first member is harmless, so the test also shows that one bad name refuses the good
  // members with it. From a folder directly inside data, ../../escape.txt would land in dir, and
  // from data itself one level higher; both places are checked below.
  offer(kManifest10, R"([{"name": "index.htm", "data": "ten"}, {"name": "../../escape.txt", "data": "x"}])");
  FolderServer server(dir / "www");
  ASSERT_NE(server.port(), 0);
  AppDataUpdater updater(server.base() + QStringLiteral("/tl/6.0.9"));
  EXPECT_EQ(runUpdater(updater), AppDataUpdater::Failed);
  EXPECT_EQ(readFile(data / "appdata.json"), R"({"version": "9", "nodes": [{"location": "help", "package": "help9"}]})");
  EXPECT_EQ(AppDataConfig::current()->version(), QStringLiteral("9"));
  EXPECT_EQ(resolved("help/index.htm"), QString::fromStdString((data / "help9/index.htm").string()));
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()).parent_path() / "escape.txt"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"appdata.json", "help9"}));  // no help10, no unpacking folder
}

TEST_F(AppDataUpdaterTest, NoServiceSilentServerOrBadOfferLeaveEverythingAsItWas) {
  // A server that takes the connection and never answers: the deadline ends the wait.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in address is still zero, so the kernel picks a free one; getsockname() below reads
  // it back for the table of cases.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever calls accept(). The kernel completes the connection from the backlog by itself,
  // so the client connects and then waits for an answer.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

  // The archive itself is well formed, so the version text is what this offer gets wrong.
  offer(R"({"version": "ten", "nodes": []})", R"([{"name": "index.htm", "data": "ten"}])");
  FolderServer server(dir / "www");
  struct Case {
    const char* what;
    QString base;
  } cases[] = {
      {"service off", QString()},
      {"silent server", QStringLiteral("http://127.0.0.1:%1/tl/6.0.9").arg(ntohs(address.sin_port))},
      {"missing folder", server.base() + QStringLiteral("/tl/1.0.0")},
      {"invalid version text", server.base() + QStringLiteral("/tl/6.0.9")},
  };
  for (const Case& c : cases) {
    AppDataUpdater updater(c.base);
    // Set before runUpdater() calls start(), so that it governs the whole run.
    updater.setDeadline(1500);
    EXPECT_NE(runUpdater(updater), AppDataUpdater::Installing) << c.what;
    EXPECT_EQ(AppDataConfig::current()->version(), QStringLiteral("9")) << c.what;
    EXPECT_EQ(readFile(data / "appdata.json"), R"({"version": "9", "nodes": [{"location": "help", "package": "help9"}]})");
  }
  ::close(silent);
}

// A bare host gets https, while a given http or https scheme and a port are kept and a trailing
// slash is dropped. Another scheme, a path, a user name or a query gives an empty address, the
// same value as the "service off" case above.
TEST(AppDataBaseUrl, ComesOnlyFromAPlainHostSetting) {
  struct Case {
    const char* setting;
    const char* base;
  } cases[] = {
      {"", ""},
      {"download.example.org", "https://download.example.org/tl/6.0.9"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/tl/6.0.9"},
      {"https://h:8443", "https://h:8443/tl/6.0.9"},
      {"ftp://h", ""},
      {"https://h/path", ""},
      {"https://user@h", ""},
      {"https://h?q=1", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(appDataBaseUrl(QString::fromLatin1(c.setting), QStringLiteral("6.0.9")), QString::fromLatin1(c.base))
        << c.setting;
}
