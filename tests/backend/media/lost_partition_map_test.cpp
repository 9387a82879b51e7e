// A disk whose drive fails the sector of its partition map, served through the project's
// FUSE program and quick-scanned through the engine as the windows do: the volumes are
// looked for where partitions usually begin and scanned, and the scan completes with an
// error, its losses naming the lost map and what was found without it; a disk with nothing
// at those places says that a deep scan finds the volumes. The map's sector is asked of the
// drive once; the disk is not changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/backend/media/failing_source_scan.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using failing_source::askedAlone;
using testing_support::FaultyFuse;
using testing_support::TempDir;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

constexpr int64_t kMiB = 1 << 20;

// A 24 MiB MBR disk with FAT volumes at the partitions' start (sfdisk's, on MiB boundaries),
// each holding `files` files; the file names go to *names. Empty when a tool is missing.
fs::path makeDisk(const fs::path& dir, const std::string& script, const std::vector<int64_t>& starts,
                  std::set<std::string>* names) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy"})
    if (!testing_support::haveProgram(tool)) return {};
  const fs::path disk = dir / "disk.img";
  testing_support::writeFile(disk, std::string());
  fs::resize_file(disk, 24 * kMiB);
  if (testing_support::runCommand("printf '" + script + "' | sfdisk -q '" + disk.string() + "' >/dev/null 2>&1") != 0)
    return {};
  std::string bytes = testing_support::readFile(disk);
  for (size_t v = 0; v < starts.size(); ++v) {
    const fs::path part = dir / ("part" + std::to_string(v));
    testing_support::writeFile(part, std::string());
    fs::resize_file(part, 8 * kMiB);
    std::string command = "mkfs.fat -F 16 -s 2 -n VOL" + std::to_string(v) + " '" + part.string() +
                          "' >/dev/null 2>&1 && export MTOOLS_SKIP_CHECK=1";
    for (int i = 0; i < 5; ++i) {
      const std::string name = "V" + std::to_string(v) + "F" + std::to_string(i) + ".TXT";
      names->insert(name);
      testing_support::writeFile(dir / name, std::string(1000 + 100 * i, static_cast<char>('a' + i)));
      command += " && mcopy -i '" + part.string() + "' '" + (dir / name).string() + "' ::/" + name;
    }
    if (testing_support::runCommand(command) != 0) return {};
    const std::string volume = testing_support::readFile(part);
    bytes.replace(static_cast<size_t>(starts[v]), volume.size(), volume);
  }
  testing_support::writeFile(disk, bytes);
  return disk;
}

class LostPartitionMap : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(LostPartitionMap, TheQuickScanNamesItAndScansTheVolumesAtTheUsualPlaces) {
  const struct Case {
    const char* name;
    const char* script;
    std::vector<int64_t> starts;  // the volumes' places
    size_t found;                 // the volumes a quick scan finds without the map
    const char* said;             // what the loss line says of them
  } cases[] = {
      {"two primary partitions", "label: dos\\nstart=2048, size=16384, type=6\\nstart=18432, size=16384, type=6\\n",
       {kMiB, 9 * kMiB}, 2, "2 volumes were found where partitions usually begin and are scanned; a deep scan finds any other"},
      {"a volume where no partition usually begins", "label: dos\\nstart=6144, size=16384, type=6\\n", {3 * kMiB}, 0,
       "no volume was found where partitions usually begin; a deep scan finds the volumes the map held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::set<std::string> names;
    const fs::path disk = makeDisk(dir.path(), c.script, c.starts, &names);
    if (disk.empty()) GTEST_SKIP() << "sfdisk, mkfs.fat and mtools make the disk";
    const std::string before = testing_support::sha256OfFile(disk);
    {
      TempDir run;
      FaultyFuse fuse(run, disk, {"--bad", "0:512"});
      ASSERT_TRUE(fuse.ready());
      failing_source::Recovered r = failing_source::scanAndRecoverAll(fuse.file(), run.path() / "out");
      const std::string line = "Partition map: the partition map of " + fuse.file() +
                               " could not be read: the read at byte 0 failed; " + c.said;
      if (c.found == 0) {
        // Nothing to list: the scan fails as one that found no volume, and says why.
        EXPECT_NE(r.scan.status, 0);
      } else {
        EXPECT_EQ(r.scan.status, 0) << "the scan completed, with errors";
        EXPECT_GT(r.scan.errors, 0);
        std::set<std::string> recovered;
        for (const auto& [name, bytes] : r.files) recovered.insert(name);
        EXPECT_EQ(recovered, names) << "every file of the volumes is listed and recovered";
      }
      ASSERT_FALSE(r.scan.losses.empty());
      EXPECT_EQ(r.scan.losses[0], line);
      EXPECT_EQ(askedAlone(fuse, 0), 1u) << "the map's sector was asked of the drive once";
    }
    EXPECT_EQ(testing_support::sha256OfFile(disk), before);
  }
}

}  // namespace
