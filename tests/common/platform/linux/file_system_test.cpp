#include "common/platform/linux/file_system.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

TEST(LinuxFileSystem, MountPointOf) {
  EXPECT_EQ(NV::platform::mountPointOf("/"), "/");
  EXPECT_EQ(NV::platform::mountPointOf(""), "");
  EXPECT_EQ(NV::platform::mountPointOf("/no/such/path"), "");

  // A folder's mount point is one of its ancestors (or itself) on the same device, whose
  // parent is on another device or which is "/".
  TempDir dir;
  const std::string mount = NV::platform::mountPointOf(dir.str());
  ASSERT_FALSE(mount.empty());
  const std::string canonical = fs::canonical(dir.path()).string();
  EXPECT_EQ(canonical.compare(0, mount.size(), mount), 0) << mount << " " << canonical;
  struct stat a {}, b {};
  ASSERT_EQ(stat(mount.c_str(), &a), 0);
  ASSERT_EQ(stat(canonical.c_str(), &b), 0);
  EXPECT_EQ(a.st_dev, b.st_dev);
  if (mount != "/") {
    struct stat up {};
    ASSERT_EQ(stat(fs::path(mount).parent_path().c_str(), &up), 0);
    EXPECT_NE(up.st_dev, a.st_dev);
  }
  // Through a symbolic link: the link's target counts.
  fs::create_symlink("/", dir / "root");
  EXPECT_EQ(NV::platform::mountPointOf((dir / "root").string()), "/");
}

TEST(LinuxFileSystem, BirthTime) {
  TempDir dir;
  writeFile(dir / "f", "x");
  int64_t seconds = -1;
  if (!NV::platform::birthTime((dir / "f").string(), &seconds)) {
    GTEST_SKIP() << "the test folder's file system records no birth time";
  }
  EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(time(nullptr))), 3600);
  EXPECT_FALSE(NV::platform::birthTime((dir / "missing").string(), &seconds));
  EXPECT_FALSE(NV::platform::birthTime(std::string("/\0x", 3), &seconds));
}

// The desktop folder of a user: the one their user-dirs file names, else "Desktop" in the
// home folder; nothing when that folder does not exist. The file is the user's: only its
// desktop line in the forms the format knows is taken.
TEST(LinuxFileSystem, DesktopFolderFollowsTheUserDirsFile) {
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".config");
  fs::create_directories(home / "Schreibtisch");
  fs::create_directories(dir / "elsewhere");
  const std::string config = (home / ".config" / "user-dirs.dirs").string();
  const struct {
    std::optional<std::string> text;  // none: no file
    bool desktopFolder;                // home/Desktop exists
    std::string expected;
  } cases[] = {
      {std::nullopt, false, ""},
      {std::nullopt, true, (home / "Desktop").string()},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", false, (home / "Schreibtisch").string()},
      {"  XDG_DESKTOP_DIR=\"$HOME/Schreibtisch/\"", false, (home / "Schreibtisch").string()},
      {"XDG_DESKTOP_DIR=\"" + (dir / "elsewhere").string() + "\"\n", false, (dir / "elsewhere").string()},
      {"XDG_DESKTOP_DIR=\"$HOME/missing\"\n", true, ""},  // named, but not there: none
      {"XDG_DESKTOP_DIR=relative\nXDG_DOWNLOAD_DIR=\"$HOME/Schreibtisch\"\n", true, (home / "Desktop").string()},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\\\"\"\n", true, (home / "Desktop").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(no file)"));
    fs::remove(config);
    if (c.text) writeFile(config, *c.text);
    if (c.desktopFolder)
      fs::create_directories(home / "Desktop");
    else
      fs::remove(home / "Desktop");
    EXPECT_EQ(NV::platform::desktopFolder(home.string()), c.expected);
  }
  EXPECT_EQ(NV::platform::desktopFolder("relative/home"), "");
  EXPECT_EQ(NV::platform::desktopFolder(""), "");
}

}  // namespace
