// The headless scan driver run whole, as a person runs it, on sources served through the
// project's FUSE program as a failing drive serves them: what it prints about the reads the
// source failed, and its exit status. A scan that met a failed read exits 5 with a
// "not read:" line for what it held, also when another copy served the bytes or nothing
// needed them, in quick and deep scans alike; a sound source exits 0 with none; a clone that holds the fill byte where
// the source failed exits 5 and prints how many bytes it could not read. A scan that found
// nothing exits 2 and says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FaultyFuse;
using testing_support::TempDir;

struct DriverRun {
  int status = -1;
  std::string out;
  std::vector<std::string> notRead;  // the text after each "  not read: "
};

// Runs the driver with args (each quoted for the shell) and collects what it printed (with
// errors, also what it printed as errors).
DriverRun runDriver(const std::vector<std::string>& args, bool errors = false) {
  // The engine's threads still hold memory when the driver exits: not what is tested here.
  std::string command = "ASAN_OPTIONS=detect_leaks=0 '" HEADLESS_SCAN_BENCH "'";
  for (const std::string& a : args) command += " '" + a + "'";
  DriverRun run;
  run.status = testing_support::runCommand(command + (errors ? " 2>&1" : " 2>/dev/null"), &run.out);
  std::istringstream lines(run.out);
  const std::string prefix = "  not read: ";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) run.notRead.push_back(line.substr(prefix.size()));
  return run;
}

class HeadlessScanDriver : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  TempDir dir_;
};

// Fixtures scanned with a stretch unreadable, quick and deep: the same exit status and the
// same line naming it in both scans (the only one unless the failed read held more), also
// where a copy served the bytes or no scan needed them and nothing was lost.
TEST_F(HeadlessScanDriver, AScanThatMetAFailedReadExitsFiveNamingItInEveryScan) {
  const struct {
    const char* name;
    const char* fixture;  // under images/, gzipped
    int64_t bad;          // an unreadable sector there, or -1 for none
    const char* line;     // the "not read:" line that names it; null for none
    int status;
    // Whether that line is the only one: a quick scan's larger read that failed there may hold
    // other structures too, each named on a line of its own, none as of no structure.
    bool alone = true;
    int64_t badEnd = -1;  // the end of the unreadable bytes when more than that sector
  } cases[] = {
      {"a sound FAT16 volume", "fat16.img", -1, nullptr, 0},
      {"the first FAT's sector 0, served by the second", "fat16.img", 2048,
       "FAT: sector 0 of the first FAT of \"/FAT16VOL\" could not be read: the read at byte 2048 failed; read from "
       "the second FAT instead, nothing lost",
       5},
      // No scan needs the allocation file: the quick scan met its failed read all the same.
      {"an HFS+ allocation file sector", "hfsplus.img", 4096,
       "HFS+: the allocation file of \"/Mac HD\" could not be read: the read at byte 4096 failed; the scan does not "
       "need it, nothing lost",
       5},
      // Nor the exFAT allocation bitmap or up-case table: the scan met their failed reads, named
      // by what they held.
      {"an exFAT allocation bitmap sector", "exfat.img", 2097152,
       "exFAT: the allocation bitmap of \"/EXFATVOL\" could not be read: the read at byte 2097152 failed; the scan "
       "does not need it, nothing lost",
       5, false},
      {"an exFAT up-case table sector", "exfat.img", 2101248,
       "exFAT: the up-case table of \"/EXFATVOL\" could not be read: the read at byte 2101248 failed; names are read "
       "without it, nothing lost",
       5, false},
      // 8 MiB of a FAT32 volume's free space: no scan needs it, but the reads that met it
      // failed, and are named.
      {"8 MiB of FAT32 free space", "fat32.img", 24 << 20, nullptr, 5, false, 32 << 20},
  };
  for (const auto& c : cases) {
    const std::string gz = std::string("images/") + c.fixture + ".gz";
    const fs::path image = testing_support::gunzipFixture(gz, dir_.path(), c.fixture);
    REQUIRE_FIXTURE(!image.empty(), gz);
    const std::string before = testing_support::sha256OfFile(image);
    for (const char* scan : {"quick", "deep"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + scan + " scan");
      TempDir run;
      std::vector<std::string> bad;
      if (c.bad >= 0)
        bad = {"--bad", std::to_string(c.bad) + ":" + std::to_string(c.badEnd < 0 ? c.bad + 512 : c.badEnd)};
      FaultyFuse fuse(run, image, bad);
      ASSERT_TRUE(fuse.ready());
      const DriverRun result = runDriver({"--scan", scan, fuse.file()});
      EXPECT_EQ(result.status, c.status) << result.out;
      if (c.alone) {
        EXPECT_EQ(result.notRead, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{})
            << result.out;
      } else if (c.line) {
        EXPECT_NE(std::find(result.notRead.begin(), result.notRead.end(), c.line), result.notRead.end())
            << result.out;
        for (const std::string& line : result.notRead)
          EXPECT_EQ(line.find("in no structure the scan read"), std::string::npos) << line;
      } else {
        EXPECT_FALSE(result.notRead.empty()) << result.out;
      }
      EXPECT_EQ(fuse.failedReads().empty(), c.bad < 0);
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

// A clone of a source with 66,048 bytes unreadable runs to its end holding the fill byte
// there: exit 5, with the count of bytes it could not read; the same source served whole
// clones with exit 0. The image file holds every readable byte of the source.
TEST_F(HeadlessScanDriver, ACloneThatCouldNotReadEveryByteExitsFiveWithTheCount) {
  const fs::path image = dir_.path() / "source.img";
  std::string bytes(4 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  testing_support::writeFile(image, bytes);
  constexpr int64_t kBad = 1 << 20;
  constexpr int64_t kUnreadable = 66048;  // 129 sectors
  const struct {
    const char* name;
    std::vector<std::string> bad;
    int status;
    int64_t unreadable;
  } cases[] = {
      {"served whole", {}, 0, 0},
      {"with 129 sectors unreadable", {"--bad", std::to_string(kBad) + ":" + std::to_string(kBad + kUnreadable)}, 5,
       kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    FaultyFuse fuse(run, image, c.bad);
    ASSERT_TRUE(fuse.ready());
    const fs::path copy = run.path() / "copy.img";
    const DriverRun result = runDriver({"--clone", copy.string(), fuse.file()});
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_NE(result.out.find(", 0 bytes unwritten, " + std::to_string(c.unreadable) + " bytes unreadable\n"),
              std::string::npos)
        << result.out;
    if (c.unreadable > 0) {
      EXPECT_EQ(result.notRead, std::vector<std::string>{std::to_string(c.unreadable) + " bytes of " + fuse.file() +
                                                         " could not be read; the copy holds the fill byte there"});
    } else {
      EXPECT_TRUE(result.notRead.empty()) << result.out;
    }
    // Every byte the source gave is in the copy.
    const std::string copied = testing_support::readFile(copy);
    ASSERT_EQ(copied.size(), bytes.size());
    EXPECT_TRUE(copied.compare(0, kBad, bytes, 0, kBad) == 0);
    EXPECT_TRUE(copied.compare(kBad + c.unreadable, std::string::npos, bytes, kBad + c.unreadable) == 0);
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), testing_support::sha256(bytes));
}

// The MBR fixture with its first sector unreadable: the quick scan finds its FAT32 and NTFS
// volumes where partitions usually begin, lists their files as with the map, and exits 5 with
// the lost map named first among what it could not read.
TEST_F(HeadlessScanDriver, AQuickScanOfADiskWhoseMapIsUnreadableExitsFiveNamingIt) {
  const fs::path image = testing_support::gunzipFixture("images/disk-mbr.img.gz", dir_.path(), "disk-mbr.img");
  REQUIRE_FIXTURE(!image.empty(), "images/disk-mbr.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  const DriverRun sound = runDriver({"--scan", "quick", image.string()});
  ASSERT_EQ(sound.status, 0) << sound.out;
  const auto found = [](const std::string& out) {
    const size_t files = out.find(" files, ");
    const size_t from = out.rfind(", ", files);
    return files == std::string::npos || from == std::string::npos ? std::string() : out.substr(from + 2, files - from - 2);
  };
  {
    TempDir run;
    FaultyFuse fuse(run, image, {"--bad", "0:512"});
    ASSERT_TRUE(fuse.ready());
    const DriverRun result = runDriver({"--scan", "quick", fuse.file()});
    EXPECT_EQ(result.status, 5) << result.out;
    ASSERT_FALSE(result.notRead.empty()) << result.out;
    EXPECT_EQ(result.notRead[0], "Partition map: the partition map of " + fuse.file() +
                                     " could not be read: the read at byte 0 failed; 2 volumes were found where "
                                     "partitions usually begin and are scanned; a deep scan finds any other");
    EXPECT_EQ(found(result.out), found(sound.out)) << result.out;
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// Cancel (SIGINT) and End Early (SIGUSR1) sent while a failing drive is asked its sectors one
// at a time: a 64 MiB FAT32 volume holding one 8 MB JPEG of which 2,048 sectors cannot be
// read, each failed read taking 20 ms (a drive spending its retries). Each run asks the drive
// at most the one sector on its way when the signal came. A deep scan ended early goes
// through its later phases without asking the rest of the bad sectors (the JPEG found by its
// content is walked only through what the block scan read), says it was ended early, and
// lists the file and the JPEG as the scan of the intact volume does; a deep scan cancelled
// and a recovery cancelled stop there too, the recovery without a copy under the file's plain
// name. The image is unchanged.
TEST_F(HeadlessScanDriver, CancelAndEndEarlyAskAFailingDriveAtMostOneMoreSector) {
  const fs::path image = dir_ / "fat32.img";
  const auto [bad, badEnd] = testing_support::makeFat32WithJpeg(image);
  if (bad < 0) GTEST_SKIP() << "mkfs.fat and mtools are needed";
  const std::string range = std::to_string(bad) + ":" + std::to_string(badEnd);
  const std::string before = testing_support::sha256OfFile(image);
  const std::string listed = "/PHOTO.JPG  8000000\n";
  const std::string carved = "/Reconstructed Files/Images/JPEG/J2000x2000-";
  const DriverRun intact = runDriver({"--scan", "deep", "--list", image.string()});
  ASSERT_EQ(intact.status, 0) << intact.out;
  ASSERT_NE(intact.out.find(listed), std::string::npos) << intact.out;
  ASSERT_NE(intact.out.find(carved), std::string::npos) << intact.out;

  const struct {
    const char* name;
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      {"deep scan, End Early", {"--scan", "deep", "--list"}, SIGUSR1},
      {"deep scan, Cancel", {"--scan", "deep"}, SIGINT},
      {"recovery, Cancel", {"--scan", "quick", "--recover", (dir_ / "recovered").string()}, SIGINT},
  };
  fs::create_directories(dir_ / "recovered");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    FaultyFuse fuse(run, image, {"--bad", range, "--failed-delay", "20"});
    ASSERT_TRUE(fuse.ready());
    // The driver itself (exec), so that the signal reaches it.
    std::string command = "ASAN_OPTIONS=detect_leaks=0 exec '" HEADLESS_SCAN_BENCH "'";
    for (const std::string& a : c.args) command += " '" + a + "'";
    command += " '" + fuse.file() + "' >'" + (run / "out.txt").string() + "' 2>&1";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Well into the single sectors: ten failed reads.
    const bool asking = testing_support::waitUntil([&] { return fuse.failedReads().size() >= 10; }, 120000);
    ::kill(pid, c.signal);
    const size_t atSignal = fuse.failedReads().size();
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string out = testing_support::readFile(run / "out.txt");
    ASSERT_TRUE(asking) << out;
    const auto failed = fuse.failedReads();
    EXPECT_LE(failed.size() - atSignal, 1u) << out;
    for (size_t i = atSignal; i < std::min(failed.size(), atSignal + 5) && failed.size() - atSignal > 1; ++i)
      ADD_FAILURE() << "asked after the signal: " << failed[i].first << " +" << failed[i].second;
    const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (c.signal == SIGUSR1) {
      EXPECT_EQ(exit, 5) << out;
      EXPECT_NE(out.find("\n  ended early: "), std::string::npos) << out;
      EXPECT_NE(out.find(listed), std::string::npos) << out;
      EXPECT_NE(out.find(carved), std::string::npos) << out;
    } else if (c.args[1] == "deep") {
      EXPECT_EQ(exit, 2) << out;
      EXPECT_NE(out.find("reason: the scan was cancelled"), std::string::npos) << out;
    } else {
      EXPECT_NE(exit, 0) << out;
      for (const auto& entry : fs::recursive_directory_iterator(dir_ / "recovered"))
        EXPECT_NE(entry.path().filename().string(), "PHOTO.JPG") << "a cancelled copy under the file's own name";
    }
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// A scan that ends with nothing to show says why on a "reason:" line: on an ext4 volume, a
// file system no scan reads, each kind of scan names what it looked for; a sound scan prints
// no such line. The image is only read.
TEST(HeadlessScanDriverReason, AScanThatFoundNothingSaysWhy) {
  TempDir dir;
  const fs::path ext4 = dir / "ext4.img";
  if (testing_support::runCommand("truncate -s 16M '" + ext4.string() + "' && mkfs.ext4 -q -F '" + ext4.string() +
                                  "' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "mkfs.ext4 could not make a volume";
  const std::string before = testing_support::sha256OfFile(ext4);
  const auto reasons = [](const std::string& out) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("  reason: ", 0) == 0) found.push_back(line.substr(10));
    return found;
  };
  const struct {
    const char* scan;
    const char* reason;
  } cases[] = {
      {"quick", "no volume of a file system the quick scan reads was found (FAT12/16/32, exFAT, MFS, HFS, HFS+, "
                "NTFS, APFS; not ext2/3/4, XFS, Btrfs or others); a deep scan finds files by their content"},
      {"deleted", "no HFS or HFS+ volume was found, the only file systems with a deleted-files scan"},
      {"deep", "the deep scan found no file by its content and no volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scan);
    const DriverRun run = runDriver({"--scan", c.scan, ext4.string()});
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find(std::string(c.scan) + " scan of ext4.img: status -1, "), std::string::npos) << run.out;
    EXPECT_EQ(reasons(run.out), std::vector<std::string>{c.reason}) << run.out;
  }
  EXPECT_EQ(testing_support::sha256OfFile(ext4), before);

  const fs::path fat = testing_support::gunzipFixture("images/fat12-floppy.img.gz", dir.path(), "fat12.img");
  REQUIRE_FIXTURE(!fat.empty(), "images/fat12-floppy.img.gz");
  const DriverRun sound = runDriver({"--scan", "quick", fat.string()});
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_TRUE(reasons(sound.out).empty()) << sound.out;
}

// What a case mounted, unmounted when it ends (the last first).
struct CaseMounts {
  std::vector<std::string> points;
  ~CaseMounts() {
    for (auto it = points.rbegin(); it != points.rend(); ++it)
      testing_support::runCommand("umount '" + *it + "' >/dev/null 2>&1");
  }
};

// Whether every program is on the PATH.
bool havePrograms(std::initializer_list<const char*> programs) {
  for (const char* program : programs)
    if (testing_support::runCommand(std::string("command -v ") + program + " >/dev/null 2>&1") != 0) return false;
  return true;
}

// A recovery the driver cannot start names the folder and says why, with exit 3, and writes
// nothing: a read-only destination, a full one (no room left for a name) under skip, and a
// folder inside a read-write mount of the very image scanned, through a loop device
// (exfat-fuse) or straight from the image file (ntfs-3g), which the windows refuse as being
// on the same drive.
TEST_F(HeadlessScanDriver, ARecoveryRefusedBeforeItStartsNamesTheFolderAndWhy) {
  if (const std::string why = testing_support::loopUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path fat = dir_.path() / "fat.img";
  const fs::path file = dir_.path() / "A.BIN";
  testing_support::writeFile(file, std::string(3000, 'a'));
  ASSERT_EQ(testing_support::runCommand("truncate -s 8M '" + fat.string() + "' && mkfs.fat '" + fat.string() +
                                        "' >/dev/null 2>&1 && mcopy -i '" + fat.string() + "' '" + file.string() +
                                        "' ::A.BIN"),
            0);
  const std::string fatBefore = testing_support::sha256OfFile(fat);
  const std::string sameDrive = "This location is on the same drive as the volume selected for scanning.";
  const struct {
    const char* name;
    std::initializer_list<const char*> programs;
    // Makes the destination (and the source, when it is not the FAT image): the folder to
    // recover into and the image to scan.
    std::function<bool(const TempDir& run, CaseMounts& mounts, testing_support::LoopDevice& loop, fs::path* folder,
                       fs::path* image)>
        setup;
    const char* existing;
    std::string reason;  // what the line says after the folder
  } cases[] = {
      {"a read-only ext4 destination",
       {"mkfs.ext4"},
       [&](const TempDir& run, CaseMounts& mounts, testing_support::LoopDevice&, fs::path* folder, fs::path* image) {
         const fs::path ext4 = run.path() / "dest.img", at = run.path() / "dest";
         fs::create_directories(at);
         if (testing_support::runCommand("truncate -s 16M '" + ext4.string() + "' && mkfs.ext4 -q '" + ext4.string() +
                                         "' && mount -o ro,loop '" + ext4.string() + "' '" + at.string() + "'") != 0)
           return false;
         mounts.points.push_back(at.string());
         *folder = at;
         *image = fat;
         return true;
       },
       "skip", "Read-only file system"},
      {"a full destination, skipping",
       {},
       [&](const TempDir& run, CaseMounts& mounts, testing_support::LoopDevice&, fs::path* folder, fs::path* image) {
         const fs::path at = run.path() / "dest";
         fs::create_directories(at);
         if (testing_support::runCommand("mount -t tmpfs -o size=64k,nr_inodes=4 tmpfs '" + at.string() + "'") != 0)
           return false;
         mounts.points.push_back(at.string());
         fs::create_directories(at / "out");
         for (int i = 0; i < 8; ++i) testing_support::runCommand("touch '" + (at / "out").string() + "/f" + std::to_string(i) + "' 2>/dev/null");
         *folder = at / "out";
         *image = fat;
         return true;
       },
       "skip", "No space left on device"},
      {"inside an exfat-fuse mount of the scanned image through a loop device",
       {"mkfs.exfat", "mount.exfat-fuse"},
       [&](const TempDir& run, CaseMounts& mounts, testing_support::LoopDevice& loop, fs::path* folder,
           fs::path* image) {
         *image = run.path() / "exfat.img";
         const fs::path at = run.path() / "mounted";
         if (testing_support::runCommand("truncate -s 16M '" + image->string() + "' && mkfs.exfat '" + image->string() +
                                         "' >/dev/null 2>&1") != 0 ||
             !loop.attach(run, *image) || !loop.mount(loop.path(), at.string(), "exfat-fuse"))
           return false;
         testing_support::writeFile(at / "kept.txt", "a file of the volume\n");
         *folder = at / "recovered";
         return true;
       },
       "overwrite", sameDrive},
      {"inside an ntfs-3g mount of the scanned image file itself",
       {"mkntfs", "ntfs-3g"},
       [&](const TempDir& run, CaseMounts& mounts, testing_support::LoopDevice&, fs::path* folder, fs::path* image) {
         *image = run.path() / "ntfs.img";
         const fs::path at = run.path() / "mounted";
         fs::create_directories(at);
         if (testing_support::runCommand("truncate -s 16M '" + image->string() + "' && mkntfs -q -F -f '" +
                                         image->string() + "' >/dev/null 2>&1 && ntfs-3g '" + image->string() + "' '" +
                                         at.string() + "'") != 0)
           return false;
         mounts.points.push_back(at.string());
         testing_support::writeFile(at / "kept.txt", "a file of the volume\n");
         *folder = at / "recovered";
         return true;
       },
       "overwrite", sameDrive},
  };
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!havePrograms(c.programs)) continue;
    TempDir run;
    testing_support::LoopDevice loop;
    CaseMounts mounts;
    fs::path folder, image;
    if (!c.setup(run, mounts, loop, &folder, &image)) continue;
    ++ran;
    const auto listing = [&] {
      std::vector<std::string> names;
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(folder.parent_path(), error); !error && it != fs::recursive_directory_iterator(); it.increment(error))
        names.push_back(it->path().string());
      // The driver makes the folder it is given when it is missing, as a person's choice is;
      // nothing goes into it.
      names.erase(std::remove(names.begin(), names.end(), folder.string()), names.end());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = listing();
    const DriverRun result = runDriver({"--recover", folder.string(), "--existing", c.existing, image.string()}, true);
    EXPECT_EQ(result.status, 3) << result.out;
    EXPECT_NE(result.out.find("cannot recover into " + folder.string() + ": " + c.reason + "\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("not recovered whole"), std::string::npos) << result.out;
    EXPECT_EQ(listing(), before);
  }
  if (ran == 0) GTEST_SKIP() << "no destination could be made";
  EXPECT_EQ(testing_support::sha256OfFile(fat), fatBefore);
}

}  // namespace
