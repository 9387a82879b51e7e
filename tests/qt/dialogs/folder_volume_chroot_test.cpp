// A folder whose volume the mount table does not list, as on the root of a chroot: every check
// that judges a folder's volume (a new clone image's folder, a recovery destination, the
// temporary storage, whether a folder lies on a drive) takes the folder's own file system.
// The test runs itself again inside a chroot of its own (a private mount namespace with /usr,
// /etc, /dev, /sys and /proc bound in), whose "/" is a plain folder and no mount point.
#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "backend/media/volumes.h"
#include "backend/sources/source_devices.h"
#include "backend/sources/storage_check.h"
#include "qt/dialogs/clone_target.h"
#include "qt/dialogs/destination_folder.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideVariable = "TESSARIL_CHROOT_DISK";

void judgeInside(const std::string& disk) {
  // The premise: no mount the table lists holds the folder.
  ASSERT_TRUE(NV::volumeForPath("/tmp").path().empty()) << "the chroot's root is listed as a volume";
  EXPECT_EQ(CloneTarget::volumeQuestions(QStringLiteral("/tmp"), 4096), QStringList());
  EXPECT_EQ(checkDestination("/tmp", {}, std::string()), DestinationProblem::None);
  std::string message;
  EXPECT_TRUE(check_temp_location("/tmp", 0, nullptr, &message)) << message;
  if (disk != "-") EXPECT_TRUE(folder_on_source("/tmp", {disk})) << disk;
}

// "/dev/NAME" of the whole disk that holds the folder's file system; empty when that is no
// block device (an overlay, a tmpfs).
std::string diskOf(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || ::major(st.st_dev) == 0) return std::string();
  std::error_code error;
  fs::path node = fs::canonical("/sys/dev/block/" + std::to_string(::major(st.st_dev)) + ":" +
                                    std::to_string(::minor(st.st_dev)),
                                error);
  if (error) return std::string();
  if (fs::exists(node / "partition")) node = node.parent_path();
  return "/dev/" + node.filename().string();
}

TEST(FolderVolumeInAChroot, IsJudgedByTheFoldersOwnFileSystem) {
  if (const char* disk = std::getenv(kInsideVariable)) return judgeInside(disk);

  if (::geteuid() != 0) GTEST_SKIP() << "a chroot needs root";
  for (const char* tool : {"unshare", "chroot", "mount"})
    if (!testing_support::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  // unshare makes every mount of the new namespace private, so nothing bound in reaches the
  // machine's; inside a chroot, whose root is no mount point, it cannot.
  if (testing_support::runCommand("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private mount namespace can be made here (inside a chroot?)";
  testing_support::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "tmp");
  const std::string disk = diskOf(root / "tmp");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string folder = self.parent_path().string();
  const std::string script =
      "set -e; r='" + root.string() + "'; "
      "for d in usr etc dev sys; do mkdir -p \"$r/$d\"; mount --rbind \"/$d\" \"$r/$d\"; done; "
      "mkdir -p \"$r/proc\" \"$r" + folder + "\"; mount -t proc proc \"$r/proc\"; "
      "mount --bind '" + folder + "' \"$r" + folder + "\"; "
      "for l in bin sbin lib lib64; do [ -e \"/$l\" ] && ln -s \"usr/$l\" \"$r/$l\"; done; "
      "exec chroot \"$r\" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp TMPDIR=/tmp XDG_DATA_HOME=/tmp "
      "XDG_CONFIG_HOME=/tmp TZ=UTC ASAN_OPTIONS=detect_leaks=0 " + std::string(kInsideVariable) + "=" +
      (disk.empty() ? "-" : disk) + " '" + self.string() +
      "' --gtest_filter=FolderVolumeInAChroot.IsJudgedByTheFoldersOwnFileSystem";
  testing_support::writeFile(dir / "enter.sh", script + "\n");
  std::string output;
  const int status = testing_support::runCommand("unshare -m sh '" + (dir / "enter.sh").string() + "' 2>&1", &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
