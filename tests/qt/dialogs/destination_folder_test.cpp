/*
 * Exercises the choice of a recovery destination: the raw check that returns a DestinationProblem,
 * the ask-again loop around the folder chooser, where the chooser opens, and how the recovery
 * folder is named. The checks run against real mounts, so those tests need suitable rights and
 * tools and skip themselves otherwise. In the dialog tests a scripted chooser stands in for the
 * user and a modal hook answers the refusal boxes. Both hooks are static and capture test locals
 * by reference, so they are reset before those locals go. The remembered folder lives in the
 * settings, which each of these tests first points at its own temporary folder.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <filesystem>
#include <unistd.h>

#include "backend/media/media_create.h"
#include "backend/scan_store/recovered_naming.h"
#include "qt/dialogs/destination_folder.h"
#include "qt/shell/child_programs.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/loop_device.h"
#include "tests/support/owned_media.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LoopDevice;
using testing_support::runCommand;
using testing_support::TempDir;

// A tmpfs mounted by the test, unmounted when it goes.
struct TmpfsMount {
  // Inside the body the parameter hides the member of the same name. A failed mount only leaves
  // mounted false, so the test has to look at it before relying on the folder.
  TmpfsMount(const fs::path& folder, const std::string& options) : folder(folder) {
    fs::create_directories(folder);
    mounted = runCommand("mount -t tmpfs -o " + options + " tmpfs '" + folder.string() + "'") == 0;
  }
  // Unmounts only what was really mounted. The mounts are declared after the TempDir that holds
  // them, so they are destroyed first and the folder is no longer a mount point when the TempDir
  // goes.
  ~TmpfsMount() {
    if (mounted) runCommand("umount '" + folder.string() + "'");
  }
  fs::path folder;
  bool mounted = false;
};

// Supplies the temporary storage location that DestinationFolder compares a chosen folder with;
// the raw check further down gets it as a plain string instead.
class WorkspaceEngine : public shell_testing::FakeEngine {
public:
  std::string workspace;
  norvale::u8string CopyWorkspace() override { return norvale::u8string(workspace); }
};

// A disk known by nothing but its device path, which is enough to act as the source in a
// destination check.
std::shared_ptr<TL::Disk> diskOn(const std::string& rawPath) {
  auto disk = std::make_shared<TL::Disk>();
  disk->setRawPath(rawPath);
  return disk;
}

// Which folders lie on the source is folder_on_source's to say (its own tests); here the
// dialog's refusals in their order.
TEST(DestinationChecks, RefuseTheSourceReadOnlyFullAndTheWorkspace) {
  // An empty string means that loop devices and mkfs.ext4 can be used; otherwise the text is the
  // reason for skipping.
  const std::string why = testing_support::loopUnavailable({"mkfs.ext4"});
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;

  // The source: an ext4 disk without partitions, mounted.
  TempDir wholeDir;
  LoopDevice whole;
  ASSERT_TRUE(whole.attach(wholeDir, 32ull << 20, false));
  // The file system goes straight onto the device, so the path given as the source and the device
  // mounted at the folder are the same.
  ASSERT_EQ(runCommand("mkfs.ext4 -q -F " + whole.path() + " >/dev/null 2>&1"), 0);
  ASSERT_TRUE(whole.mount(whole.path(), (dir / "whole").string(), "ext4"));
  fs::create_directories(dir / "whole" / "out");

  TmpfsMount readOnly(dir / "ro", "ro,size=4m");
  // Nothing is ever written here: a fresh volume of 256 KB already has too little room and must
  // count as full.
  TmpfsMount full(dir / "full", "size=256k");
  // Without the mounts both folders would be ordinary writable ones, and their cases would test
  // nothing.
  ASSERT_TRUE(readOnly.mounted && full.mounted);

  fs::create_directories(dir / "ws" / "Scan.01");
  fs::create_directories(dir / "ws2");
  fs::create_directories(dir / "good");
  // The link's own path does not start with the workspace's path, so its refusal depends on the
  // link being resolved.
  fs::create_symlink(dir / "ws", dir / "link");
  const std::string workspace = (dir / "ws").string();

  // An empty source list leaves the source out of the decision. The ws2 case guards against
  // comparing plain strings: its path begins with the text of the workspace's path, yet it is a
  // different folder.
  struct Case {
    const char* what;
    fs::path folder;
    std::vector<std::string> source;
    DestinationProblem expected;
  } cases[] = {
      {"the source's own device", dir / "whole" / "out", {whole.path()}, DestinationProblem::OnSource},
      {"read-only", dir / "ro", {whole.path()}, DestinationProblem::ReadOnly},
      {"full", dir / "full", {}, DestinationProblem::Full},
      {"inside the workspace", dir / "ws" / "Scan.01", {}, DestinationProblem::InsideWorkspace},
      {"the workspace itself", dir / "ws", {}, DestinationProblem::InsideWorkspace},
      {"a link into the workspace", dir / "link", {}, DestinationProblem::InsideWorkspace},
      {"a sibling sharing the workspace's name as a prefix", dir / "ws2", {}, DestinationProblem::None},
      {"missing", dir / "gone", {}, DestinationProblem::Missing},
      {"a good folder", dir / "good", {whole.path()}, DestinationProblem::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checkDestination(c.folder.string(), {c.source, {}}, workspace), c.expected);
  }
}

TEST(DestinationFolderChoice, AsksAgainAfterARefusalAndRemembersOnlyAnAcceptedFolder) {
  shell_testing::app();
  TempDir dir;
  shell_testing::settingsIn((dir / "config").string());
  fs::create_directories(dir / "ws" / "Scan.01");
  fs::create_directories(dir / "good");
  auto engine = std::make_shared<WorkspaceEngine>();
  engine->workspace = (dir / "ws").string();

  // Answers are handed out in order. The first lies in the workspace and is refused, the second is
  // accepted; once the list is empty the chooser returns a null string, which counts as a cancel
  // and ends the asking.
  std::vector<QString> answers = {QString::fromStdString((dir / "ws" / "Scan.01").string()),
                                  QString::fromStdString((dir / "good").string())};
  std::vector<QString> starts;
  DestinationFolder::setChooser([&](const QString&, const QString& start) {
    starts.push_back(start);
    if (answers.empty()) return QString();
    const QString next = answers.front();
    answers.erase(answers.begin());
    return next;
  });
  std::vector<std::pair<QString, QString>> boxes;
  // Answers each dialog at once, so the test never waits for a click, and keeps both texts of a
  // message box for the checks below.
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes.emplace_back(box->text(), box->informativeText());
      box->grab().save(QStringLiteral("destination_refused.png"));
    }
    return int(QMessageBox::Ok);
  });

  DestinationFolder destination(engine);
  // Read before selectFolder, because accepting a folder changes the remembered one and with it
  // the start.
  const QString firstStart = DestinationFolder::startFolder();
  EXPECT_EQ(destination.selectFolder(diskOn("/dev/null")), QString::fromStdString((dir / "good").string()));
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], firstStart);  // first use
  EXPECT_TRUE(QFileInfo(starts[0]).isDir()) << starts[0].toStdString();
  EXPECT_EQ(starts[1], QString::fromStdString((dir / "ws" / "Scan.01").string()));          // the refused one
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, QStringLiteral("The selected location is invalid. Please try again."));
  EXPECT_EQ(boxes[0].second, QStringLiteral("This location is inside the temporary storage location."));
  EXPECT_EQ(DestinationFolder::lastFolder(), QString::fromStdString((dir / "good").string()));

  // Cancelled: a null answer, the remembered folder stays and is where the chooser starts.
  starts.clear();
  // The answers are used up by now, so this call is a cancel at the first question.
  EXPECT_TRUE(destination.selectFolder(nullptr).isNull());
  EXPECT_EQ(starts, std::vector<QString>{QString::fromStdString((dir / "good").string())});
  EXPECT_EQ(DestinationFolder::lastFolder(), QString::fromStdString((dir / "good").string()));

  // The folder was never created, and a null disk is allowed: the reason concerns the folder
  // alone.
  EXPECT_EQ(destination.validateFolder(QString::fromStdString((dir / "gone").string()), nullptr),
            QStringLiteral("This location no longer exists."));
  // The lambdas refer to locals of this test and must not outlive them.
  DestinationFolder::setChooser(nullptr);
  setModalHook(nullptr);
}

// A folder inside a FUSE mount of the very image being scanned (ntfs-3g or exfat-fuse straight
// from the file) is refused as soon as it is chosen, with the reason a folder on the scanned
// drive gets, and the chooser asks again; the image's bytes stay as they were.
TEST(DestinationFolderChoice, AFolderInAFuseMountOfTheScannedImageIsRefusedWhenChosen) {
  // Mounting needs root, and FUSE needs its device to be readable and writable.
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse to mount";
  shell_testing::app();
  const struct {
    const char* program;
    std::string make;   // makes the volume in the image file given after it
    std::string mount;  // mounts the image file given after it at the folder given after that
  } cases[] = {
      {"ntfs-3g", "mkntfs -q -F -f", "ntfs-3g"},
      {"exfat-fuse", "mkfs.exfat", "mount.exfat-fuse"},
  };
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    TempDir dir;
    shell_testing::settingsIn((dir / "config").string());
    const fs::path image = dir / "scanned.img", mounted = dir / "mounted";
    fs::create_directories(mounted);
    fs::create_directories(dir / "good");
    // The steps are chained, so a missing program or a failed mount gives a non-zero result and
    // passes over this case without failing the test.
    if (runCommand("truncate -s 16M '" + image.string() + "' && " + c.make + " '" + image.string() +
                   "' >/dev/null 2>&1 && " + c.mount + " '" + image.string() + "' '" + mounted.string() +
                   "' >/dev/null 2>&1") != 0)
      continue;
    // Created only once the mount has succeeded, and destroyed before dir, so the image is
    // unmounted before its folder goes.
    struct Unmount {
      fs::path folder;
      ~Unmount() { runCommand("umount '" + folder.string() + "'"); }
    } unmount{mounted};
    // This writes to the image through the mount, so the checksum to compare with is taken only
    // afterwards.
    fs::create_directories(mounted / "inside");
    ++ran;
    testing_support::OwnedMedia media(media_new_with_file(image.c_str()));
    ASSERT_NE(media.get(), nullptr);
    auto disk = std::make_shared<TL::Disk>();
    // The media id is the disk's only tie to the image; no device path is set that could give the
    // match away.
    disk->setMediaId(media->id);
    const std::string before = testing_support::sha256OfFile(image);

    std::vector<QString> answers = {QString::fromStdString((mounted / "inside").string()),
                                    QString::fromStdString((dir / "good").string())};
    DestinationFolder::setChooser([&](const QString&, const QString&) {
      if (answers.empty()) return QString();
      const QString next = answers.front();
      answers.erase(answers.begin());
      return next;
    });
    std::vector<QString> reasons;
    setModalHook([&](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        reasons.push_back(box->informativeText());
        box->grab().save(QStringLiteral("destination_on_scanned_image.png"));
      }
      return int(QMessageBox::Ok);
    });
    EXPECT_EQ(DestinationFolder().selectFolder(disk), QString::fromStdString((dir / "good").string()));
    // Exactly one reason means one refusal, followed by the good folder being accepted.
    EXPECT_EQ(reasons, std::vector<QString>{
                           QStringLiteral("This location is on the same drive as the volume selected for scanning.")});
    EXPECT_EQ(DestinationFolder::lastFolder(), QString::fromStdString((dir / "good").string()));
    DestinationFolder::setChooser(nullptr);
    setModalHook(nullptr);
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
  // With no case run the loop proves nothing, so the test reports a skip instead of a pass.
  if (ran == 0) GTEST_SKIP() << "no FUSE mount of an image could be made";
}

// The order of preference is the remembered folder, then the desktop, then home, each taken only
// if it exists.
TEST(DestinationFolderChoice, TheChooserOpensOnAnExistingFolder) {
  shell_testing::app();
  TempDir dir;
  shell_testing::settingsIn((dir / "config").string());
  const QByteArray savedHome = qgetenv("HOME");
  const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
  const fs::path home = dir / "home";
  fs::create_directories(home);
  qputenv("HOME", QByteArray::fromStdString(home.string()));
  // Qt looks in this folder for a configured desktop location; finding none, it falls back to
  // Desktop under HOME, which the test controls.
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((dir / "xdg").string()));  // no user-dirs file
  fs::create_directories(dir / "used");
  struct Case {
    const char* name;
    const char* last;  // the remembered folder, below dir; empty: never set
    bool desktop;      // home/Desktop exists
    fs::path start;
  };
  const Case cases[] = {
      {"the last folder used", "used", true, dir / "used"},
      {"a last folder gone, the desktop", "gone", true, home / "Desktop"},
      {"never set, the desktop", "", true, home / "Desktop"},
      {"a last folder gone, no desktop: home", "gone", false, home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets up both the desktop folder and the stored setting itself, so none depends on
    // what the case before it left behind.
    if (c.desktop)
      fs::create_directories(home / "Desktop");
    else
      fs::remove_all(home / "Desktop");
    QSettings settings;
    if (*c.last)
      settings.setValue(QStringLiteral("RecoverDestination"), QString::fromStdString((dir / c.last).string()));
    else
      settings.remove(QStringLiteral("RecoverDestination"));
    QString opened;
    // Records where the chooser would open and then cancels, so no folder is accepted or
    // remembered.
    DestinationFolder::setChooser([&](const QString&, const QString& start) {
      opened = start;
      return QString();
    });
    EXPECT_TRUE(DestinationFolder().selectFolder(nullptr).isNull());
    EXPECT_EQ(opened.toStdString(), c.start.string());
  }
  DestinationFolder::setChooser(nullptr);
  qputenv("HOME", savedHome);
  qputenv("XDG_CONFIG_HOME", savedConfig);
}

TEST(DestinationFolderChoice, TheRecoveryFolderIsNamedAfterTheMediaAndStaysOneValidComponent) {
  shell_testing::app();
  EXPECT_EQ(DestinationFolder::recoveryFolderPath(QStringLiteral("/home/ann/out"), QStringLiteral("Stick")).bytes(),
            "/home/ann/out/Recovered Files from Stick");
  const std::string slashed = DestinationFolder::recoveryFolderPath(QStringLiteral("/out"), QStringLiteral("../a/b")).bytes();
  // "/out" fills positions 0 to 3, so a last slash at 4 is the one joining folder and name; those
  // in "../a/b" must not survive.
  EXPECT_EQ(slashed.rfind('/'), 4u) << slashed;  // the name never adds a component
  const std::string longName =
      DestinationFolder::recoveryFolderPath(QStringLiteral("/out"), QString(300, QLatin1Char('x'))).bytes();
  // The 5 bytes taken off are "/out/". The fixed words before the media name take 21 bytes, so 300
  // letters would make 321; the name must be cut to 255, the usual limit for one file name on
  // Linux.
  EXPECT_EQ(longName.size() - 5, 255u);
}

}  // namespace
