// The expert window over the real engine tells how its work really ended: a recovery that
// could not write every file says how many failed and lists them, with the partial copies
// named as such; one that could write nothing says the system's reason; a scan whose program
// was killed while it ran comes back at the next start as an interrupted scan with its
// medium's name and date, never as an unnamed scan of 1970; one through a RAID layout that
// another explains as well says that the layout was a guess.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QFile>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qt/dialogs/recover_options.h"
#include "qt/expert/expert_window.h"
#include "qt/models/scan_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/shell/raid_set_listing.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/striped_fat_pair.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace expert_testing;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// The live files of the fixture's answer key: name -> (size, sha256). The names are unique.
std::map<std::string, std::pair<int64_t, std::string>> liveFilesOfKey(const char* key) {
  std::map<std::string, std::pair<int64_t, std::string>> out;
  const char* folder = std::getenv("TESSARIL_FIXTURES");
  QFile file(QString::fromStdString((fs::path(folder ? folder : "") / key).string()));
  if (!file.open(QIODevice::ReadOnly)) return out;
  const QJsonArray entries =
      QJsonDocument::fromJson(file.readAll()).object()[QStringLiteral("volumes")].toArray()[0].toObject()
          [QStringLiteral("entries")].toArray();
  for (const QJsonValue& value : entries) {
    const QJsonObject entry = value.toObject();
    if (entry[QStringLiteral("type")].toString() != QStringLiteral("file") || entry[QStringLiteral("deleted")].toBool())
      continue;
    const std::string path = entry[QStringLiteral("path")].toString().toStdString();
    out[fs::path(path).filename().string()] = {static_cast<int64_t>(entry[QStringLiteral("size")].toDouble()),
                                               entry[QStringLiteral("sha256")].toString().toStdString()};
  }
  return out;
}

// A small tmpfs that is unmounted when the test ends.
struct SmallTmpfs {
  explicit SmallTmpfs(const fs::path& at, const char* size) : path(at) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallTmpfs() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  fs::path path;
  bool mounted = false;
};

// Quick-scans the image through the window, marks its whole volume and recovers it into
// destination through the Recover button. The completion box's text and detailed text come
// back; the box, its details open, is saved as the screenshot. accepted runs once the
// recovery options have been accepted, before the engine writes anything.
struct Ending {
  int64_t marked = 0;  // the files the tree listed, all marked
  QString text;
  QString details;
  QString scanText;  // the scan's own end message, when it had one
};
// Lists the test's source in the engine: the text of its row in the media list, or an empty
// text when it is the list's one row.
using SourceLister = std::function<QString(AppController&, TL::Engine&)>;

// The row of the media list (at the top or one below) whose text is text.
QModelIndex rowNamed(QAbstractItemModel* model, const QString& text) {
  for (int row = 0; row < model->rowCount(); ++row) {
    const QModelIndex top = model->index(row, 0);
    if (top.data().toString() == text) return top;
    for (int child = 0; child < model->rowCount(top); ++child)
      if (model->index(child, 0, top).data().toString() == text) return model->index(child, 0, top);
  }
  return {};
}

Ending scanAndRecoverAll(const fs::path& dir, const SourceLister& listSource, const fs::path& destination,
                         const QString& screenshot, const std::function<void()>& accepted) {
  Ending ending;
  shell_testing::settingsIn((dir / "config").string());
  TestApplication started;
  AppController& app = started.app;
  std::string error;
  std::shared_ptr<TL::Engine> engine = attachEngine(app, dir, &error);
  EXPECT_TRUE(engine) << error;
  if (!engine) return ending;
  ExpertWindow* window = openExpertWindow(app, engine);
  bool ended = false;
  setModalHook([&](QDialog& dialog) {
    if (auto* options = qobject_cast<RecoverOptions*>(&dialog)) {
      options->on_buttonBox_accepted();
      if (options->result() == QDialog::Accepted) accepted();
      return options->result();
    }
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      if (!box->text().startsWith(QStringLiteral("Recovery "))) {
        ending.scanText = box->text();
        return int(QMessageBox::Ok);
      }
      ending.text = box->text();
      ending.details = box->detailedText();
      box->show();
      for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == QMessageBox::ActionRole) button->click();  // "Show Details..."
      QTest::qWait(50);
      box->grab().save(screenshot);
      ended = true;
    }
    return int(QMessageBox::Ok);
  });

  const QString sourceRow = listSource(app, *engine);
  QTreeView* media = window->mediaView();
  QModelIndex source;
  EXPECT_TRUE(shell_testing::waitUntil(
      [&] {
        source = sourceRow.isEmpty() ? media->model()->index(0, 0) : rowNamed(media->model(), sourceRow);
        return source.isValid() && (!sourceRow.isEmpty() || media->model()->rowCount() == 1);
      },
      60000))
      << sourceRow.toStdString();
  media->selectionModel()->select(source, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  window->button(QStringLiteral("Quick Scan"))->click();
  EXPECT_TRUE(shell_testing::waitUntil([&] { return app.progressDialog() == nullptr; }, 120000));
  EXPECT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));
  QTest::qWait(50);

  QAbstractItemModel* files = window->filesView()->model();
  EXPECT_EQ(files->rowCount(), 1);
  const QModelIndex top = files->index(0, 0);
  if (files->canFetchMore(top)) files->fetchMore(top);
  const QModelIndex volume = files->index(0, 0, top);
  EXPECT_TRUE(volume.isValid());
  EXPECT_TRUE(shell_testing::waitUntil([&] { return files->setData(volume, Qt::Checked, Qt::CheckStateRole); }, 60000));
  EXPECT_TRUE(shell_testing::waitUntil([&] { return window->markedCount() > 0; }, 60000));
  EXPECT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));
  ending.marked = window->markedCount();

  QSettings().setValue(QStringLiteral("RecoverDestination"), QString::fromStdString(destination.string()));
  window->button(QStringLiteral("Recover"))->click();
  EXPECT_TRUE(shell_testing::waitUntil([&] { return ended; }, 120000));
  EXPECT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));
  setModalHook(nullptr);
  setAppAnalyticsClient(nullptr);
  return ending;
}

Ending scanAndRecoverAll(const fs::path& dir, const fs::path& image, const fs::path& destination,
                         const QString& screenshot, const std::function<void()>& accepted) {
  const SourceLister addImage = [&image](AppController& app, TL::Engine&) {
    app.addFileToScan(QString::fromStdString(image.string()));
    return QString();
  };
  return scanAndRecoverAll(dir, addImage, destination, screenshot, accepted);
}

// A recovery that fails for some files, from a source cut short or onto a destination that
// fills up: the end names the failed files (those that had no room with that reason and the
// bytes free, and the end says the destination had too little room); every file under its own name is whole; every
// partial copy is named " (incomplete)" and listed as partly recovered; together the whole
// and the failed files are every file of the volume.
TEST(ExpertWindowHonestEndings, ARecoveryThatFailsForSomeFilesSaysWhichAndMarksThePartialCopies) {
  const auto key = liveFilesOfKey("images/fat32.json");
  REQUIRE_FIXTURE(!key.empty(), "images/fat32.json");
  struct Case {
    const char* name;
    bool truncateSource;  // only the first 1 MiB of the image
    bool smallDestination;  // a 2 MiB tmpfs that fills up
  };
  const Case cases[] = {{"source_cut_short", true, false}, {"destination_fills_up", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
    REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
    if (c.truncateSource) fs::resize_file(image, 1 << 20);
    const std::string before = testing_support::sha256OfFile(image);
    std::unique_ptr<SmallTmpfs> small;
    fs::path destination = dir / "out";
    if (c.smallDestination) {
      small = std::make_unique<SmallTmpfs>(dir / "small", "size=2m");
      if (!small->mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here";
      destination = small->path;
    }
    fs::create_directories(destination);

    const QString screenshot = QStringLiteral("expert_window_recovery_%1.png").arg(QLatin1String(c.name));
    // The destination passes the options' free-space check, then fills up (another program
    // writes to it) until 200 KiB are left, less than the volume's files need.
    const auto fillUp = [&] {
      if (!small) return;
      struct statvfs info {};
      ASSERT_EQ(::statvfs(destination.c_str(), &info), 0);
      const uint64_t available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
      ASSERT_GT(available, 200u * 1024);
      std::ofstream(destination / "filler.bin", std::ios::binary) << std::string(available - 200 * 1024, 'f');
    };
    const Ending ending = scanAndRecoverAll(dir.path(), image, destination, screenshot, fillUp);

    std::map<std::string, std::string> whole;   // name -> sha256
    std::map<std::string, int64_t> partial;     // original name -> size kept
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
      if (!entry.is_regular_file() || entry.path() == destination / "filler.bin") continue;
      std::string name = entry.path().filename().string();
      const size_t mark = name.find(" (incomplete)");
      if (mark == std::string::npos) {
        whole[name] = testing_support::sha256OfFile(entry.path());
        continue;
      }
      name.erase(mark, std::string(" (incomplete)").size());
      partial[name] = static_cast<int64_t>(entry.file_size());
      EXPECT_TRUE(ending.details.contains(QString::fromStdString(entry.path().string()) + QStringLiteral(" (partly recovered)")))
          << entry.path();
    }
    for (const auto& [name, sha256] : whole) {
      ASSERT_TRUE(key.count(name)) << name;
      EXPECT_EQ(sha256, key.at(name).second) << name << " is under its own name but not whole";
    }
    for (const auto& [name, size] : partial) {
      ASSERT_TRUE(key.count(name)) << name;
      EXPECT_LT(size, key.at(name).first) << name;
    }
    // A cut source may also hide whole folders (a folder whose listing lies beyond the cut
    // lists nothing), which the scan's end says; every file the tree listed and the recovery
    // was asked for is counted.
    if (!c.truncateSource) EXPECT_EQ(static_cast<size_t>(ending.marked), key.size());
    if (c.truncateSource)
      EXPECT_TRUE(ending.scanText.startsWith(QStringLiteral("The Quick Scan completed, but "))) << ending.scanText.toStdString();
    else
      EXPECT_TRUE(ending.scanText.isEmpty()) << ending.scanText.toStdString();
    const qsizetype failed = ending.details.isEmpty() ? 0 : ending.details.split(QLatin1Char('\n')).size();
    EXPECT_GT(failed, 0);
    // A file whose bytes cannot fit is refused before it is made, so a full destination may
    // leave no partial copy; a source cut short always does.
    if (c.truncateSource) EXPECT_FALSE(partial.empty());
    EXPECT_EQ(whole.size() + static_cast<size_t>(failed), static_cast<size_t>(ending.marked))
        << ending.text.toStdString() << "\n" << ending.details.toStdString() << [&] {
             std::string names;
             for (const auto& [name, sha] : whole) names += "\n  " + name;
             return names;
           }();
    // Copies kept in part are counted as recovered in part.
    const QString recovered =
        partial.empty() ? QStringLiteral("Tessaril has recovered %1 file(s).\n\n%2 file(s) could not be recovered.")
                              .arg(whole.size())
                              .arg(failed)
                        : QStringLiteral("Tessaril has recovered %1 file(s) whole and %2 in part.\n\n%3 file(s) could not "
                                         "be recovered whole.")
                              .arg(whole.size())
                              .arg(partial.size())
                              .arg(failed);
    EXPECT_TRUE(ending.text.startsWith(QStringLiteral("Recovery Incomplete\n\n") + recovered)) << ending.text.toStdString();
    EXPECT_FALSE(ending.text.contains(QStringLiteral("Recovery Complete")));
    if (c.smallDestination) {
      // Every file the destination had no room for says so with the bytes free, and so does
      // the end: those files stay marked for a run with more room.
      for (const QString& line : ending.details.split(QLatin1Char('\n')))
        EXPECT_TRUE(line.contains(QStringLiteral(": no space left on the destination, ")) &&
                    line.contains(QStringLiteral(" bytes free")))
            << line.toStdString();
      EXPECT_TRUE(ending.text.contains(QStringLiteral(" bytes free): %1 file(s) could not be written").arg(failed)))
          << ending.text.toStdString();
      EXPECT_TRUE(ending.text.contains(QStringLiteral("they stay marked"))) << ending.text.toStdString();
      EXPECT_FALSE(ending.text.contains(QStringLiteral("An error occurred"))) << ending.text.toStdString();
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

// A recovery into a folder whose volume has no free inode left (it passed the options' checks,
// then filled up) fails at its first folder: the box gives the system's reason, never the
// access problem the folder's failure was once taken for, and nothing is written.
TEST(ExpertWindowHonestEndings, ARecoveryIntoAVolumeWithNoFreeInodesSaysTheSystemsReason) {
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  SmallTmpfs small(dir / "small", "size=16m,nr_inodes=16");
  if (!small.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  // Another program takes every inode left once the recovery's options are accepted.
  int taken = 0;
  const auto takeEveryInode = [&] {
    for (;; ++taken) {
      const fs::path file = small.path / ("taken-" + std::to_string(taken));
      const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
        break;
      }
      ::close(fd);
      ASSERT_LT(taken, 1000) << "the tmpfs keeps taking files";
    }
  };
  const Ending ending =
      scanAndRecoverAll(dir.path(), image, small.path, QStringLiteral("expert_window_recovery_no_inodes.png"), takeEveryInode);
  EXPECT_GT(taken, 0);
  EXPECT_TRUE(ending.text.startsWith(QStringLiteral("Recovery Failed"))) << ending.text.toStdString();
  EXPECT_TRUE(ending.text.contains(QStringLiteral("An error occurred while recovering files: ") +
                                   QString::fromLocal8Bit(std::strerror(ENOSPC))))
      << ending.text.toStdString();
  EXPECT_FALSE(ending.text.contains(QStringLiteral("Insufficient access permissions"))) << ending.text.toStdString();
  for (const auto& entry : fs::directory_iterator(small.path))
    EXPECT_EQ(entry.path().filename().string().rfind("taken-", 0), 0u) << entry.path() << " was written";
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// A FAT32 volume of two files striped over two members in 64 KiB stripes, recovered through
// a RAID set in the window. With a file of no known type, nothing on the members tells 32 KiB
// stripes from 64 KiB ones: a recovery through 32 KiB ends saying its layout was a guess,
// naming the layouts that read as well. With a PNG, whose chunk checksums tell, the true
// layout reads best and the recovery ends as a sound one.
TEST(ExpertWindowHonestEndings, ARecoveryThroughATiedRaidLayoutSaysTheLayoutWasAGuess) {
  struct Case {
    const char* name;
    const char* file;
    const char* writer;  // a python program writing the file to argv[1]
    int32_t stripe;      // the set's stripe size
    bool guessed;
  } cases[] = {
      {"tie", "PHOTO.BIN", testing_support::kRandomFileWriter, 32768, true},
      {"png", "PHOTO.PNG", testing_support::kPngFileWriter, 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto pair = testing_support::makeStripedFatPair(dir.path(), c.file, c.writer);
    if (!pair) GTEST_SKIP() << "mkfs.fat, mtools and python3 are needed";
    const fs::path &a = pair->a, &b = pair->b, &file = pair->file, destination = dir / "out";
    fs::create_directories(destination);

    const QString setName = QStringLiteral("Striped Pair %1").arg(QLatin1String(c.name));
    const SourceLister listSet = [&](AppController& app, TL::Engine& engine) {
      EXPECT_TRUE(shell_testing::listStripedSet(app, engine, {a, b}, c.stripe, setName));
      return setName;
    };
    const Ending ending = scanAndRecoverAll(dir.path(), listSet, destination,
                                            QStringLiteral("expert_window_recovery_raid_%1.png").arg(QLatin1String(c.name)),
                                            [] {});
    EXPECT_EQ(ending.marked, 2);
    const std::string text = ending.text.toStdString();
    if (c.guessed) {
      EXPECT_TRUE(ending.text.startsWith(QStringLiteral("Recovery Complete, Layout Guessed\n\n"))) << text;
      EXPECT_TRUE(ending.text.contains(QStringLiteral("Layout guessed: the volume reads as well through "))) << text;
      EXPECT_TRUE(ending.text.contains(QStringLiteral("stripe 65536"))) << text;
      EXPECT_TRUE(ending.text.contains(QStringLiteral("files that cross a stripe edge may hold other bytes than their own")))
          << text;
    } else {
      EXPECT_TRUE(ending.text.startsWith(QStringLiteral("Recovery Complete\n\n"))) << text;
      EXPECT_FALSE(ending.text.contains(QStringLiteral("guess"), Qt::CaseInsensitive)) << text;
      std::string copy;
      for (const auto& entry : fs::recursive_directory_iterator(destination))
        if (entry.path().filename() == c.file) copy = testing_support::readFile(entry.path());
      EXPECT_TRUE(copy == testing_support::readFile(file)) << "the PNG recovered is not the one stored";
    }
    EXPECT_TRUE(testing_support::readFile(a) == pair->bytesA && testing_support::readFile(b) == pair->bytesB);
  }
}

// The first file below dir named `name` in a folder named `folder`, or empty.
fs::path findBelow(const fs::path& dir, const std::string& folder, const std::string& name) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().filename() == name && it->path().parent_path().filename() == folder) return it->path();
  }
  return {};
}

// The scanning program of the test below, started afresh by it (a child forked from a process
// that already runs threads may find a lock held for ever): an engine over the folders of
// TESSARIL_SCANNING_PROGRAM_DIR deep-scans the image there until it is killed.
TEST(ExpertWindowHonestEndings, DISABLED_ScanningProgram) {
  const char* folder = std::getenv("TESSARIL_SCANNING_PROGRAM_DIR");
  if (!folder) GTEST_SKIP() << "run by the interrupted-scan test";
  const fs::path dir = folder;
  const fs::path image = dir / "long-scan.img";
  engine_testing::RecordingCallbacks callbacks;
  TL::EngineParams params;
  params.programName = "Tessaril";
  params.homeDir = norvale::u8string(dir.string().c_str());
  params.callbacks = &callbacks;
  params.devices = false;
  params.workspaceBase = norvale::u8string((dir / "base").string().c_str());
  params.settingsFolder = norvale::u8string((dir / "settings").string().c_str());
  fs::create_directories(dir / "base");
  fs::create_directories(dir / "settings");
  norvale::u8string error;
  std::shared_ptr<TL::Engine> engine = TLEngine::create(params, error);
  if (!engine || !engine->AddFileToScan(norvale::u8string(image.string().c_str()))) _exit(2);
  engine->beginReloadMedia();
  if (!callbacks.waitForEnds(1, 200)) _exit(3);
  for (const auto& disk : engine->CopyDisks())
    if (disk->filePath().bytes() == image.string() || disk->rawPath() == image.string()) engine->beginDeepScan(*disk);
  for (;;) ::pause();
}

// A scan's program killed with SIGTERM while the scan runs; the next start lists the scan as
// interrupted, with its medium's name and the day it ran.
TEST(ExpertWindowHonestEndings, AScanKilledWhileItRunsComesBackInterruptedWithItsNameAndDate) {
  TempDir dir;
  const fs::path image = dir / "long-scan.img";
  {
    std::ofstream sparse(image, std::ios::binary);
  }
  fs::resize_file(image, 16ull << 30);  // sparse: a deep scan of it runs long after it began

  // The scanning program is this test program again, running only the test above.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back("TESSARIL_SCANNING_PROGRAM_DIR=" + dir.path().string());
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "tessaril-test";
  std::string filter = "--gtest_filter=ExpertWindowHonestEndings.DISABLED_ScanningProgram";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  // Killed once the scan has begun (its slot is saved as it begins).
  bool began = false;
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < 240000 && !began && !ended; waited += 20) {
    began = !findBelow(dir / "base", "Scan.01", "context").empty();
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!began) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(began) << "the scanning program ended first: " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // The scanned image is as it was: its size, and not one block written into it.
  struct stat scanned {};
  ASSERT_EQ(::stat(image.c_str(), &scanned), 0);
  EXPECT_EQ(scanned.st_size, static_cast<off_t>(16ull << 30));
  EXPECT_EQ(scanned.st_blocks, 0);

  shell_testing::settingsIn((dir / "config").string());
  {
    TestApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir.path(), &error);
    ASSERT_TRUE(engine) << error;
    ExpertWindow* window = openExpertWindow(app, engine);
    window->start();  // as the controller starts it: the media list and the saved scans load
    QTreeView* scans = window->scansView();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return scans->model()->rowCount() == 1; }, 60000));
    const ScanTreeNode* node = ScanTreeModel::scanNodeOf(scans->model()->index(0, 0));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->mediaName(), QStringLiteral("long-scan.img"));
    EXPECT_EQ(node->mediaStateText(), QStringLiteral("Interrupted"));
    EXPECT_EQ(node->scanTypeText(), QStringLiteral("Deep Scan"));
    // Dated the day it ran (the test may straddle midnight), never 1970.
    const qint64 age = QDateTime::currentSecsSinceEpoch() - node->stopTime();
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 2 * 24 * 3600);
    EXPECT_FALSE(node->isMediaReady());
    scans->selectionModel()->select(scans->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QTest::qWait(50);
    EXPECT_EQ(window->filesView()->model()->rowCount(), 0) << "an interrupted scan's results are not offered";
    window->grab().save(QStringLiteral("expert_window_interrupted_scan.png"));
    setAppAnalyticsClient(nullptr);
  }
}

// A Deleted Files Scan of an NTFS volume, whose scanner has none, would fail at once: the
// window says so before anything starts, and which scans find that volume's deleted files; no
// scan is made or listed.
TEST(ExpertWindowHonestEndings, ADeletedFilesScanThatWouldFindNothingSaysSoBeforeItRuns) {
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/ntfs.img.gz", dir.path(), "ntfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/ntfs.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  shell_testing::settingsIn((dir / "config").string());
  TestApplication started;
  AppController& app = started.app;
  QSettings().setValue(QStringLiteral("ShowDeletedFileScan"), true);
  std::string error;
  std::shared_ptr<TL::Engine> engine = attachEngine(app, dir.path(), &error);
  ASSERT_TRUE(engine) << error;
  ExpertWindow* window = openExpertWindow(app, engine);
  QStringList boxes;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes << box->text() + " | " + box->informativeText();
      box->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
      box->grab().save(QStringLiteral("expert_deleted_scan_ntfs.png"));
    }
    return int(QMessageBox::Ok);
  });

  app.addFileToScan(QString::fromStdString(image.string()));
  QTreeView* media = window->mediaView();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
  media->selectionModel()->select(media->model()->index(0, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  QToolButton* deleted = window->button(QStringLiteral("Deleted Files Scan"));
  ASSERT_TRUE(deleted->isVisible());
  ASSERT_TRUE(deleted->isEnabled());
  deleted->click();
  EXPECT_EQ(boxes, QStringList{"The Deleted Files Scan has nothing to add on this NTFS volume. | The Deleted "
                               "Files Scan searches the free space of HFS and HFS+ volumes. On NTFS volumes the "
                               "Quick Scan lists the deleted files whose records remain, and the Deep Scan finds "
                               "files by their contents."});
  EXPECT_EQ(app.progressDialog(), nullptr);
  QTest::qWait(200);
  EXPECT_EQ(engine->state(), TL::kEngineIdle);
  EXPECT_TRUE(engine->CopyScans().empty());
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
  setModalHook(nullptr);
  setAppAnalyticsClient(nullptr);
}

}  // namespace
