// The headless scan driver run whole, as a person runs it, on sources served through the
// project's FUSE program as a failing drive serves them: what it prints about the reads the
// source failed, and its exit status. A scan that met a failed read exits 5 with a
// "not read:" line for what it held, also when another copy served the bytes or nothing
// needed them, in quick and deep scans alike; a sound source exits 0 with none; a clone that holds the fill byte where
// the source failed exits 5 and prints how many bytes it could not read. A scan that found
// nothing exits 2 and says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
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

// A quick scan of a FAT32 volume whose two FATs fail (20 ms a failed read), stopped by SIGINT
// as Cancel stops it while the scanner asks the failing sectors one by one: it ends as
// cancelled, not as a scan that found nothing, and asks the drive at most the one sector on
// its way when the signal came.
TEST_F(HeadlessScanDriver, AQuickScanCancelledAmongFailedReadsEndsCancelled) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  const fs::path image = dir_ / "fat32.img";
  testing_support::writeFile(dir_ / "kept.txt", "kept");
  ASSERT_EQ(testing_support::runCommand("export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 32 -s 1 '" + image.string() +
                                        "' 65536 >/dev/null && mcopy -i '" + image.string() + "' '" +
                                        (dir_ / "kept.txt").string() + "' ::/KEPT.TXT"),
            0);
  const std::string bytes = testing_support::readFile(image);
  const auto le = [&bytes](size_t at, int n) {
    uint64_t value = 0;
    for (int i = n - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  const uint64_t fatStart = le(0x0E, 2) * 512, fatEnd = fatStart + le(0x10, 1) * le(0x24, 4) * 512;
  const std::string before = testing_support::sha256OfFile(image);
  TempDir run;
  FaultyFuse fuse(run, image,
                  {"--bad", std::to_string(fatStart) + ":" + std::to_string(fatEnd), "--failed-delay", "20"});
  ASSERT_TRUE(fuse.ready());
  const fs::path failedLog = run / "fuse-failed-reads.txt", atSignal = run / "at-signal.txt";
  // The driver in the background; once the drive has failed 20 reads, SIGINT, and the count
  // then noted; the shell waits for the driver's end.
  const std::string command =
      "ASAN_OPTIONS=detect_leaks=0 '" HEADLESS_SCAN_BENCH "' --scan quick '" + fuse.file() +
      "' 2>/dev/null & pid=$!; while [ $(wc -l < '" + failedLog.string() +
      "') -lt 20 ] && kill -0 $pid 2>/dev/null; do sleep 0.05; done; kill -INT $pid; wc -l < '" + failedLog.string() +
      "' > '" + atSignal.string() + "'; wait $pid";
  std::string out;
  EXPECT_EQ(testing_support::runCommand(command, &out), 2) << out;
  EXPECT_NE(out.find("quick scan of disk.img: status -5, "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  reason: the scan was cancelled\n"), std::string::npos) << out;
  const size_t signalled = std::stoul(testing_support::readFile(atSignal));
  EXPECT_GE(signalled, 20u);
  EXPECT_LE(fuse.failedReads().size(), signalled + 1);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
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

// --scan takes quick, deleted or deep: any other value is refused before anything is read,
// with exit 2 and the usage, never run as a quick scan.
TEST(HeadlessScanDriverReason, AnUnknownScanTypeIsRefusedWithTheUsage) {
  TempDir dir;
  const fs::path fat = testing_support::gunzipFixture("images/fat12-floppy.img.gz", dir.path(), "fat12.img");
  REQUIRE_FIXTURE(!fat.empty(), "images/fat12-floppy.img.gz");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--scan", "bogus", fat.string()}, std::vector<std::string>{fat.string(), "--scan"}}) {
    SCOPED_TRACE(args[1]);
    const DriverRun run = runDriver(args, true);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("unknown scan type"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("usage: headless_scan_bench [--scan quick|deleted|deep]"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" scan of "), std::string::npos) << "a scan ran: " << run.out;
  }
}

// A file that names itself a container no reader takes is read as plain bytes, and the quick
// scan's reason says so first, not as if the file were an empty disk: a UDIF image whose
// trailer claims 2^54 sectors (more than a file position can count) and a dynamic VHD.
TEST(HeadlessScanDriverReason, AContainerReadAsPlainBytesSaysWhy) {
  TempDir dir;
  const char* source = std::getenv("TESSARIL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::string udif = testing_support::readFile(fs::path(source) / "tests/fuzz/corpus/disk_image_media/udif-bzip2-floppy");
  ASSERT_GE(udif.size(), 512u);
  ASSERT_EQ(udif.compare(udif.size() - 512, 4, "koly"), 0);
  // The trailer's SectorCount, big-endian, at 0x1EC of the last 512 bytes.
  for (int i = 0; i < 8; ++i)
    udif[udif.size() - 512 + 0x1EC + i] = static_cast<char>((uint64_t{1} << 54) >> (56 - 8 * i));
  testing_support::writeFile(dir / "huge.dmg", udif);

  // 64 KiB of a dynamic VHD's data (all zeros) under its footer: cookie, version, the offset
  // of its dynamic header, disk type 3 and the checksum.
  std::string vhd(65536 + 512, '\0');
  std::string footer(512, '\0');
  footer.replace(0, 8, "conectix");
  const auto be = [&footer](size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) footer[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
  };
  be(8, 2, 4);
  be(12, 0x00010000, 4);
  be(16, 512, 8);
  be(48, 65536, 8);
  be(60, 3, 4);
  uint32_t sum = 0;
  for (const char c : footer) sum += static_cast<uint8_t>(c);
  be(64, ~sum, 4);
  vhd.replace(65536, 512, footer);
  testing_support::writeFile(dir / "dynamic.vhd", vhd);

  const std::string noVolume =
      "no volume of a file system the quick scan reads was found (FAT12/16/32, exFAT, MFS, HFS, HFS+, NTFS, APFS; "
      "not ext2/3/4, XFS, Btrfs or others); a deep scan finds files by their content";
  const struct {
    const char* file;
    std::string reason;
  } cases[] = {
      {"huge.dmg", "the UDIF image claims 18014398509481984 sectors of 512 bytes, more than a file can hold; it was "
                   "read as plain bytes, and " + noVolume},
      {"dynamic.vhd", "the file is a dynamic VHD image, a container that is not read as a disk; it was read as plain "
                      "bytes, and " + noVolume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = dir / c.file;
    const std::string before = testing_support::sha256OfFile(file);
    const DriverRun run = runDriver({"--scan", "quick", file.string()});
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("\n  reason: " + c.reason + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(testing_support::sha256OfFile(file), before);
  }
}

// What a case mounted, unmounted when it ends (the last first), and the further loop devices
// it attached, detached after that (the last first: a device stacked on another goes before
// it). bytes: the image file a scanned device reads, when the case scans a device.
struct CaseMounts {
  std::vector<std::string> points;
  std::vector<std::unique_ptr<testing_support::LoopDevice>> loops;
  fs::path bytes;
  ~CaseMounts() {
    for (auto it = points.rbegin(); it != points.rend(); ++it)
      testing_support::runCommand("umount '" + *it + "' >/dev/null 2>&1");
    while (!loops.empty()) loops.pop_back();
  }
  testing_support::LoopDevice& loop() { return *loops.emplace_back(std::make_unique<testing_support::LoopDevice>()); }
};

// A 16 MiB NTFS volume in a new image file.
bool makeNtfs(const fs::path& image) {
  return testing_support::runCommand("truncate -s 16M '" + image.string() + "' && mkntfs -q -F -f '" +
                                     image.string() + "' >/dev/null 2>&1") == 0;
}

// Mounts a volume (an image file or a device) with ntfs-3g, unmounted when the case ends, and
// puts a file in it, for the scan to find.
bool mountNtfs(CaseMounts& mounts, const std::string& volume, const fs::path& at) {
  fs::create_directories(at);
  // ntfs-3g writes a closed file's record when the kernel passes the close on, which may be
  // after close() returned, and reading a folder may write its access time: the volume is
  // mounted again without access times, so that its bytes stand still before the driver runs.
  const std::string mount = "ntfs-3g -o noatime '" + volume + "' '" + at.string() + "'";
  if (testing_support::runCommand(mount) != 0) return false;
  testing_support::writeFile(at / "kept.txt", "a file of the volume\n");
  if (testing_support::runCommand("umount '" + at.string() + "'") != 0) return false;
  // Unmounting a volume in a plain file does not wait for ntfs-3g to write it out and end.
  const auto serving = [&] {
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator(); it.increment(error)) {
      const std::string line = testing_support::readFile(it->path() / "cmdline");
      if (line.rfind("ntfs-3g", 0) == 0 && line.find(at.string()) != std::string::npos) return true;
    }
    return false;
  };
  if (!testing_support::waitUntil([&] { return !serving(); })) return false;
  if (testing_support::runCommand(mount) != 0) return false;
  mounts.points.push_back(at.string());
  return true;
}

// Mounts an overlay of lower (and upper, when given) at merged, unmounted when the case ends.
bool mountOverlay(CaseMounts& mounts, const fs::path& lower, const fs::path& upper, const fs::path& merged) {
  std::string options = "lowerdir=" + lower.string();
  if (!upper.empty()) {
    const fs::path work = upper.parent_path() / (upper.filename().string() + ".work");
    fs::create_directories(upper);
    fs::create_directories(work);
    options += ",upperdir=" + upper.string() + ",workdir=" + work.string();
  }
  fs::create_directories(merged);
  if (testing_support::runCommand("mount -t overlay overlay -o '" + options + "' '" + merged.string() + "'") != 0)
    return false;
  mounts.points.push_back(merged.string());
  return true;
}

// Whether every program is on the PATH.
bool havePrograms(std::initializer_list<const char*> programs) {
  for (const char* program : programs)
    if (testing_support::runCommand(std::string("command -v ") + program + " >/dev/null 2>&1") != 0) return false;
  return true;
}

// A recovery the driver cannot start names the folder and says why, with exit 3, and writes
// nothing: a read-only destination, a full one (no room left for a name) under skip, and a
// folder inside a read-write mount of the very image scanned, through a loop device
// (exfat-fuse) or straight from the image file (ntfs-3g), through a loop device stacked on
// another, a second loop device on the scanned one's image, or the lower file of the scanned
// overlay file (mounted straight or through a loop device), which the windows refuse as
// being on the same drive. The bytes the scan reads stay as they were.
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
      // Layers between the scanned image and the destination's file system: each one is
      // followed down, and the recovery is refused as for the image itself.
      {"inside an ntfs-3g mount of a loop device stacked on a loop device of the scanned image",
       {"mkntfs", "ntfs-3g"},
       [&](const TempDir& run, CaseMounts& mounts, testing_support::LoopDevice& loop, fs::path* folder,
           fs::path* image) {
         *image = run.path() / "ntfs.img";
         testing_support::LoopDevice& stacked = mounts.loop();
         if (!makeNtfs(*image) || !loop.attach(run, *image) || !stacked.attachOn(loop) ||
             !mountNtfs(mounts, stacked.path(), run.path() / "mounted"))
           return false;
         *folder = run.path() / "mounted" / "recovered";
         return true;
       },
       "overwrite", sameDrive},
      {"inside an ntfs-3g mount of a second loop device on the image of the scanned one",
       {"mkntfs", "ntfs-3g"},
       [&](const TempDir& run, CaseMounts& mounts, testing_support::LoopDevice& loop, fs::path* folder,
           fs::path* image) {
         mounts.bytes = run.path() / "ntfs.img";
         testing_support::LoopDevice& second = mounts.loop();
         if (!makeNtfs(mounts.bytes) || !loop.attach(run, mounts.bytes) || !second.attach(run, mounts.bytes) ||
             !mountNtfs(mounts, second.path(), run.path() / "mounted"))
           return false;
         *image = loop.path();
         *folder = run.path() / "mounted" / "recovered";
         return true;
       },
       "overwrite", sameDrive},
      {"inside an ntfs-3g mount of the lower file of the scanned overlay file",
       {"mkntfs", "ntfs-3g"},
       [&](const TempDir& run, CaseMounts& mounts, testing_support::LoopDevice&, fs::path* folder, fs::path* image) {
         const fs::path lower = run.path() / "lower";
         fs::create_directories(lower);
         if (!makeNtfs(lower / "x.img") || !mountOverlay(mounts, lower, run.path() / "upper", run.path() / "merged") ||
             !mountNtfs(mounts, (lower / "x.img").string(), run.path() / "mounted"))
           return false;
         *image = run.path() / "merged" / "x.img";
         mounts.bytes = lower / "x.img";
         *folder = run.path() / "mounted" / "recovered";
         return true;
       },
       "overwrite", sameDrive},
      {"inside an ntfs-3g mount of a loop device on the lower file of the scanned overlay file",
       {"mkntfs", "ntfs-3g"},
       [&](const TempDir& run, CaseMounts& mounts, testing_support::LoopDevice& loop, fs::path* folder,
           fs::path* image) {
         const fs::path lower = run.path() / "lower";
         fs::create_directories(lower);
         if (!makeNtfs(lower / "x.img") || !mountOverlay(mounts, lower, run.path() / "upper", run.path() / "merged") ||
             !loop.attach(run, lower / "x.img") || !mountNtfs(mounts, loop.path(), run.path() / "mounted"))
           return false;
         *image = run.path() / "merged" / "x.img";
         mounts.bytes = lower / "x.img";
         *folder = run.path() / "mounted" / "recovered";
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
    // The bytes the scan reads: the image, or the image beneath the scanned device.
    const fs::path bytes = mounts.bytes.empty() ? image : mounts.bytes;
    const std::string bytesBefore = testing_support::sha256OfFile(bytes);
    const DriverRun result = runDriver({"--recover", folder.string(), "--existing", c.existing, image.string()}, true);
    EXPECT_EQ(testing_support::sha256OfFile(bytes), bytesBefore);
    EXPECT_EQ(result.status, 3) << result.out;
    EXPECT_NE(result.out.find("cannot recover into " + folder.string() + ": " + c.reason + "\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("not recovered whole"), std::string::npos) << result.out;
    EXPECT_EQ(listing(), before);
  }
  if (ran == 0) GTEST_SKIP() << "no destination could be made";
  EXPECT_EQ(testing_support::sha256OfFile(fat), fatBefore);
}

// A recovery onto a 32 MiB ext4 destination with 21,504 bytes free: the files that fit are
// written whole, every other one is named with "no space left on the destination" and the
// bytes free, none of them is read from the source (served through the FUSE program, which
// logs every read), and a "recovery stopped writing:" line ends the run, with exit 8.
TEST_F(HeadlessScanDriver, ARecoveryOntoAFullDestinationNamesTheReasonOnEveryLineAndExitsEight) {
  if (const std::string why = testing_support::loopUnavailable({"mkfs.ext4", "mkfs.fat", "mcopy"}); !why.empty())
    GTEST_SKIP() << why;
  const fs::path fat = dir_.path() / "fat.img";
  ASSERT_EQ(testing_support::runCommand("truncate -s 8M '" + fat.string() + "' && mkfs.fat '" + fat.string() +
                                        "' >/dev/null 2>&1"),
            0);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i <= 4; ++i) files.push_back({"SMALL" + std::to_string(i) + ".TXT", std::string(900, char('a' + i))});
  for (int i = 1; i <= 3; ++i) files.push_back({"LARGE" + std::to_string(i) + ".BIN", std::string(200000, char('A' + i))});
  for (const auto& [name, bytes] : files) {
    const fs::path local = dir_.path() / name;
    testing_support::writeFile(local, bytes);
    ASSERT_EQ(testing_support::runCommand("mcopy -i '" + fat.string() + "' '" + local.string() + "' ::" + name), 0);
    fs::remove(local);
  }
  const std::string image = testing_support::readFile(fat);
  const std::string before = testing_support::sha256OfFile(fat);
  testing_support::LoopDevice loop;
  ASSERT_TRUE(loop.attach(dir_, 32ull << 20, false));
  const fs::path at = dir_.path() / "dest";
  ASSERT_EQ(testing_support::runCommand("mkfs.ext4 -q -F '" + loop.path() + "' >/dev/null 2>&1"), 0);
  ASSERT_TRUE(loop.mount(loop.path(), at.string(), "ext4"));
  // Another program's file takes all but 21,504 bytes.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(at.c_str(), &st), 0);
  const uint64_t available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  ASSERT_GT(available, 21504u);
  ASSERT_EQ(testing_support::runCommand("fallocate -l " + std::to_string(available - 21504) + " '" +
                                        (at / "filler.bin").string() + "'"),
            0);
  FaultyFuse fuse(dir_, fat, {});
  ASSERT_TRUE(fuse.ready());
  // What the scan alone reads, so that the recovery's reads can be told from it.
  EXPECT_EQ(runDriver({"--scan", "quick", fuse.file()}).status, 0);
  const auto scanReads = fuse.reads();

  const DriverRun result = runDriver({"--scan", "quick", "--recover", (at / "out").string(), fuse.file()});
  EXPECT_EQ(result.status, 8) << result.out;
  std::istringstream lines(result.out);
  int failed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  not recovered", 0) != 0) continue;
    ++failed;
    EXPECT_NE(line.find(": no space left on the destination, "), std::string::npos) << line;
    EXPECT_NE(line.find(" bytes free"), std::string::npos) << line;
  }
  EXPECT_GE(failed, 3) << result.out;
  EXPECT_NE(result.out.find("recovery stopped writing: the destination "), std::string::npos) << result.out;
  // The large files have no room: no read of the recovery (those past the scan's own) starts
  // in them, and nothing of them is written.
  std::multiset<std::pair<long long, long long>> reads;
  const auto all = fuse.reads();
  reads.insert(all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), scanReads.size())), all.end());
  for (const auto& read : scanReads)
    if (const auto it = reads.find(read); it != reads.end()) reads.erase(it);
  for (const auto& [name, bytes] : files) {
    if (name.rfind("LARGE", 0) != 0) continue;
    const size_t first = image.find(bytes.substr(0, 4096));
    ASSERT_NE(first, std::string::npos) << name;
    for (const auto& [offset, length] : reads)
      EXPECT_FALSE(offset >= static_cast<long long>(first) && offset < static_cast<long long>(first + bytes.size()))
          << name << " was read at " << offset;
    EXPECT_NE(result.out.find(name + ": no space left on the destination, "), std::string::npos) << result.out;
  }
  EXPECT_EQ(testing_support::sha256OfFile(fat), before);
}

// A drive named to the driver is read by the size and sector size its device reports (its
// status says 0 bytes): a loop device over a FAT volume, of 512- and 4096-byte sectors, is
// scanned and its file recovered whole; the image is only read.
TEST(HeadlessScanDriverDevice, ScansALoopDevice) {
  if (const std::string why = testing_support::loopUnavailable({"mkfs.fat", "mcopy"}); !why.empty()) GTEST_SKIP() << why;
  const std::string content(300000, 'q');
  for (const int sector : {512, 4096}) {
    SCOPED_TRACE(std::to_string(sector) + "-byte sectors");
    TempDir run;
    const fs::path image = run.path() / "fat.img", file = run.path() / "A.BIN";
    testing_support::writeFile(file, content);
    ASSERT_EQ(testing_support::runCommand("truncate -s 16M '" + image.string() + "' && mkfs.fat -S " +
                                          std::to_string(sector) + " '" + image.string() +
                                          "' >/dev/null 2>&1 && mcopy -i '" + image.string() + "' '" + file.string() +
                                          "' ::A.BIN"),
              0);
    testing_support::LoopDevice loop;
    ASSERT_TRUE(loop.attach(run, image, "-b " + std::to_string(sector)));
    const std::string before = testing_support::sha256OfFile(image);
    const fs::path out = run.path() / "out";
    const DriverRun result = runDriver({"--scan", "quick", "--list", "--recover", out.string(), loop.path()});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("/A.BIN  300000\n"), std::string::npos) << result.out;
    std::string recovered;
    for (const auto& entry : fs::recursive_directory_iterator(out))
      if (entry.path().filename() == "A.BIN") recovered = testing_support::readFile(entry.path());
    EXPECT_EQ(recovered, content);
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

// A FAT32 volume of a few files dealt into two members of 64 KiB stripes. Its FATs of 384 KiB
// each put the second FAT and the root folder, like the boot sectors and the first FAT's
// used entries, where 32 and 64 KiB stripes read alike (the first 32 KiB of every 128 KiB):
// the metadata cannot tell those layouts apart. With files of no known type, the detection says
// that those layouts tie, in both member orders, and a recovery through either says its
// layout was a guess (exit 5). A PNG across many stripe edges, whose chunks check themselves,
// reads whole only through the true layout: it comes first without a tie, and a recovery
// through it is a sound one with the file's own bytes.
TEST(HeadlessScanDriverRaid, ATieIsCalledATieAndTheFilesContentBreaksIt) {
  if (!havePrograms({"mkfs.fat", "mcopy", "python3"})) GTEST_SKIP() << "needs mkfs.fat, mcopy and python3";
  const struct {
    const char* name;
    const char* file;
    const char* writer;  // python3 code writing the file's bytes to sys.argv[1]
    bool tie;
  } cases[] = {
      {"a file of no known type", "PHOTO.BIN",
       "import random,sys;r=random.Random(5);open(sys.argv[1],'wb').write(bytes(r.getrandbits(8) for _ in range(300000)))",
       true},
      {"a PNG", "PHOTO.PNG",
       "import random,struct,sys,zlib\n"
       "r=random.Random(5)\n"
       "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
       "out=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',640,480,8,2,0,0,0))\n"
       "for _ in range(40): out+=chunk(b'IDAT',bytes(r.getrandbits(8) for _ in range(7500)))\n"
       "open(sys.argv[1],'wb').write(out+chunk(b'IEND',b''))",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path volume = dir.path() / "volume.img", file = dir.path() / c.file, notes = dir.path() / "NOTES.TXT";
    testing_support::writeFile(notes, "a few words\n");
    const std::string writer = dir.path() / "write.py";
    testing_support::writeFile(writer, c.writer);
    ASSERT_EQ(testing_support::runCommand("python3 '" + writer + "' '" + file.string() + "' && mkfs.fat -C -F 32 -s 1 '" +
                                          volume.string() + "' 49920 >/dev/null 2>&1 && mcopy -i '" + volume.string() +
                                          "' '" + notes.string() + "' '" + file.string() + "' ::/"),
              0);
    const std::string whole = testing_support::readFile(volume);
    const fs::path a = dir.path() / "a.img", b = dir.path() / "b.img";
    std::string bytesA, bytesB;
    for (size_t at = 0; at < whole.size(); at += 65536) (at / 65536 % 2 ? bytesB : bytesA) += whole.substr(at, 65536);
    testing_support::writeFile(a, bytesA);
    testing_support::writeFile(b, bytesB);
    const std::string trueOrder = a.string() + "," + b.string();

    for (const auto& given : {std::vector<std::string>{a.string(), b.string()}, {b.string(), a.string()}}) {
      std::vector<std::string> args{"--raid-detect"};
      args.insert(args.end(), given.begin(), given.end());
      const DriverRun detected = runDriver(args);
      ASSERT_EQ(detected.status, 0) << detected.out;
      std::vector<std::string> lines, tied;
      std::istringstream in(detected.out);
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (line.size() > 4 && line.compare(line.size() - 4, 4, "\ttie") == 0) tied.push_back(line);
      }
      ASSERT_FALSE(lines.empty());
      if (c.tie) {
        ASSERT_FALSE(tied.empty()) << detected.out;
        EXPECT_EQ(tied.front(), lines.front()) << detected.out;
        for (const char* stripe : {"32768", "65536"})
          EXPECT_NE(std::find(tied.begin(), tied.end(), std::string("0\t") + stripe + "\t" + trueOrder + "\ttie"),
                    tied.end())
              << stripe << "\n" << detected.out;
      } else {
        EXPECT_EQ(lines.front(), "0\t65536\t" + trueOrder) << detected.out;
        EXPECT_TRUE(tied.empty()) << detected.out;
      }
    }

    const fs::path out = dir.path() / "out";
    const DriverRun recovered = runDriver({"--stripe", c.tie ? "32768" : "65536", "--recover", out.string(),
                                          a.string(), b.string()});
    EXPECT_EQ(recovered.status, c.tie ? 5 : 0) << recovered.out;
    EXPECT_EQ(recovered.out.find("  layout guessed: ") != std::string::npos, c.tie) << recovered.out;
    if (!c.tie) {
      std::string copy;
      for (const auto& entry : fs::recursive_directory_iterator(out))
        if (entry.path().filename() == c.file) copy = testing_support::readFile(entry.path());
      EXPECT_TRUE(copy == testing_support::readFile(file)) << "the PNG recovered is not the one stored";
    }
    EXPECT_TRUE(testing_support::readFile(a) == bytesA && testing_support::readFile(b) == bytesB);
  }
}

}  // namespace
