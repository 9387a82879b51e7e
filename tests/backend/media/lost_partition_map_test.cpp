// A disk whose drive fails the sector of its partition map, served through the project's
// FUSE program and quick-scanned through the engine as the windows do: the volumes are
// looked for where partitions usually begin and scanned, and the scan completes with an
// error, its losses naming the lost map and what was found without it; a disk with nothing
// at those places says that a deep scan finds the volumes. The map's sector is asked of the
// drive once; the disk is not changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/byte_order.h"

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

// A container of the project's APFS writer (one checkpoint, a volume with a snapshot);
// empty without python3.
fs::path makeApfs(const fs::path& dir) {
  if (!testing_support::haveProgram("python3")) return {};
  const fs::path image = dir / "container.img";
  const fs::path writer = testing_support::sourceDir() / "tests/support/tools/mkapfs_tree.py";
  if (testing_support::runCommand("python3 '" + writer.string() + "' '" + image.string() + "' '" +
                                  (dir / "manifest.json").string() + "' >/dev/null 2>&1") != 0)
    return {};
  return image;
}

// Where a GPT disk's primary header or entries, its protective MBR alone (or its first 17 KiB:
// protective MBR, header and entries), or the first sector of a volume without a
// partition map (FAT32, APFS), or a node of an APFS volume's object map cannot be read, the
// quick scan names each stretch once, by what it held and what served in its place: the
// backup GPT header serves the map, the primary one the protective MBR; the backup boot
// sector, the checkpoint's copy of the
// container superblock serve the volume, and no lost partition map is claimed. Every file
// of the intact run is listed and recovered where a copy served; the source is unchanged.
TEST_F(LostPartitionMap, EachUnreadStructureIsNamedOnceByWhatItHeld) {
  constexpr int64_t kLastLba = 24 * kMiB - 512;  // where the backup GPT header of the disks lies
  const std::string gptLine = " could not be read: the read at byte %s failed; the map is read from its backup "
                              "header at byte " + std::to_string(kLastLba) + ", nothing lost";
  const auto format = [](std::string text, int64_t at) { return text.replace(text.find("%s"), 2, std::to_string(at)); };
  const struct Case {
    const char* name;
    // The source, made in dir; empty when a tool or fixture is missing.
    fs::path (*make)(const fs::path& dir);
    // The unreadable sector.
    int64_t (*bad)(const fs::path& source);
    // The one expected line for the served path, as its beginning and its end.
    std::string begins, ends;
    bool filesWhole;
    // The unreadable bytes when more than that sector, and the lines that name the rest of
    // them, in order after the first (%p: the source).
    int64_t badEnd = -1;
    std::vector<std::string> also = {};
  } cases[] = {
      {"the primary GPT header",
       [](const fs::path& dir) {
         std::set<std::string> names;
         return makeDisk(dir, "label: gpt\\nstart=2048, size=16384\\n", {kMiB}, &names);
       },
       [](const fs::path&) { return int64_t{512}; }, "Partition map: the primary GPT header of %p",
       format(gptLine, 512), true},
      {"the primary GPT entries",
       [](const fs::path& dir) {
         std::set<std::string> names;
         return makeDisk(dir, "label: gpt\\nstart=2048, size=16384\\n", {kMiB}, &names);
       },
       [](const fs::path&) { return int64_t{1024}; }, "Partition map: the primary GPT partition entries of %p",
       format(gptLine, 1024), true},
      {"the protective MBR alone",
       [](const fs::path& dir) {
         std::set<std::string> names;
         return makeDisk(dir, "label: gpt\\nstart=2048, size=16384\\n", {kMiB}, &names);
       },
       [](const fs::path&) { return int64_t{0}; }, "Partition map: the protective MBR of %p",
       " could not be read: the read at byte 0 failed; the map is read from the primary GPT header at byte 512, "
       "nothing lost",
       true},
      {"the first 17 KiB of a GPT disk",
       [](const fs::path& dir) {
         std::set<std::string> names;
         return makeDisk(dir, "label: gpt\nstart=2048, size=16384\n", {kMiB}, &names);
       },
       [](const fs::path&) { return int64_t{512}; }, "Partition map: the primary GPT header of %p",
       format(gptLine, 512), true, 17408,
       {"Partition map: the protective MBR of %p" + format(gptLine, 0),
        "Partition map: the primary GPT partition entries of %p" + format(gptLine, 1024)}},
      {"a FAT32 volume's boot sector, without a map",
       [](const fs::path& dir) { return testing_support::gunzipFixture("images/fat32.img.gz", dir, "fat32.img"); },
       [](const fs::path&) { return int64_t{0}; }, "FAT: the boot sector of ",
       " could not be read: the read at byte 0 failed; the volume is read through its backup at byte 3072, "
       "nothing lost",
       true},
      {"an APFS container's block 0, without a map",
       makeApfs,
       [](const fs::path&) { return int64_t{0}; },
       "APFS: the container superblock (block 0, sector 0) could not be read: the read at byte 0 failed; ",
       " serves in its place", true},
      {"a node of an APFS volume's object map",
       makeApfs,
       [](const fs::path& source) {
         // Block 0's container superblock -> the container's map -> its one leaf -> the
         // volume's superblock -> the volume's map -> the root node of its tree.
         const auto block = [&](uint64_t n) {
           std::string b(4096, '\0');
           std::ifstream in(source, std::ios::binary);
           in.seekg(static_cast<std::streamoff>(n * 4096));
           in.read(b.data(), 4096);
           return b;
         };
         const auto bytes = [](const std::string& b, size_t at) { return reinterpret_cast<const uint8_t*>(b.data()) + at; };
         const auto u64 = [&](const std::string& b, size_t at) { return read_le64(bytes(b, at)); };
         const auto u16 = [&](const std::string& b, size_t at) { return read_le16(bytes(b, at)); };
         const std::string nx = block(0);
         const std::string containerMap = block(u64(nx, 160));
         const std::string leaf = block(u64(containerMap, 48));
         if (u16(leaf, 34) != 0) return int64_t{-1};  // a map of one leaf, as the writer makes
         // Its first record: a fixed-size key (oid, xid) and value (flags, size, address).
         const size_t toc = 56 + u16(leaf, 40);
         const size_t values = 4096 - 40;
         const uint64_t volume = u64(leaf, values - u16(leaf, toc + 2) + 8);
         const std::string apsb = block(volume);
         const std::string volumeMap = block(u64(apsb, 0x80));
         return static_cast<int64_t>(u64(volumeMap, 48) * 4096);
       },
       "APFS: the object map node (block %b) of volume \"/",
       "\" could not be read: the read at byte %s failed; the nodes of the volume's file-system tree it maps are not "
       "found through it; the folders and files they hold are not listed",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path source = c.make(dir.path());
    if (source.empty()) GTEST_SKIP() << "sfdisk, mkfs.fat, mtools or a fixture is missing";
    const int64_t bad = c.bad(source);
    ASSERT_GE(bad, 0);
    const std::string before = testing_support::sha256OfFile(source);
    failing_source::Recovered intact;
    {
      TempDir run;
      FaultyFuse fuse(run, source, {});
      ASSERT_TRUE(fuse.ready());
      intact = failing_source::scanAndRecoverAll(fuse.file(), run.path() / "out");
    }
    ASSERT_EQ(intact.scan.status, 0);
    ASSERT_TRUE(intact.scan.losses.empty()) << intact.scan.losses.front();
    {
      TempDir run;
      FaultyFuse fuse(run, source,
                      {"--bad", std::to_string(c.badEnd < 0 ? bad : 0) + ":" +
                                    std::to_string(c.badEnd < 0 ? bad + 512 : c.badEnd)});
      ASSERT_TRUE(fuse.ready());
      failing_source::Recovered r = failing_source::scanAndRecoverAll(fuse.file(), run.path() / "out");
      std::string begins = c.begins, ends = c.ends;
      if (const size_t p = begins.find("%p"); p != std::string::npos) begins.replace(p, 2, fuse.file());
      if (const size_t p = begins.find("%b"); p != std::string::npos) begins.replace(p, 2, std::to_string(bad / 4096));
      if (const size_t p = ends.find("%s"); p != std::string::npos) ends.replace(p, 2, std::to_string(bad));
      ASSERT_EQ(r.scan.losses.size(), 1u + c.also.size()) << testing::PrintToString(r.scan.losses);
      EXPECT_TRUE(r.scan.losses[0].starts_with(begins)) << r.scan.losses[0] << "\nexpected to begin " << begins;
      EXPECT_TRUE(r.scan.losses[0].ends_with(ends)) << r.scan.losses[0] << "\nexpected to end " << ends;
      for (size_t k = 0; k < c.also.size(); ++k) {
        std::string line = c.also[k];
        line.replace(line.find("%p"), 2, fuse.file());
        EXPECT_EQ(r.scan.losses[1 + k], line);
      }
      EXPECT_GT(r.scan.errors, 0);
      EXPECT_EQ(askedAlone(fuse, bad), 1u) << "the sector was asked of the drive once";
      if (c.filesWhole) {
        EXPECT_EQ(r.scan.status, 0);
        EXPECT_EQ(r.files, intact.files) << "every file of the intact run is listed and recovered";
      }
    }
    EXPECT_EQ(testing_support::sha256OfFile(source), before);
  }
}

}  // namespace
