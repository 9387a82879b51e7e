// Quick and deep scans of sources with a small unreadable patch, served through the project's
// FUSE program as a failing drive serves them (every read that touches the patch fails,
// whatever its length): the scan reads around the patch, lists what the readable structures
// hold, completes with errors naming what went unread, recovers the rest whole, and leaves
// the source's bytes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/filesystems/fat/fat_volume.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/status.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace fs_testing;
using testing_support::FaultyFuse;
using testing_support::TempDir;

// What a scan of a served image left: its status, its nodes of one type by path
// ("/<volume index>/a/b"), its volume folders' names, the log and the error list's codes;
// when asked, the first volume recovered: its files' digests by path inside it ("/a/b").
struct Scanned {
  int status = -1;
  std::map<std::string, FoundNode> nodes;
  std::vector<std::string> volumes;
  std::string log;
  std::set<int> errors;
  std::map<std::string, std::string> recovered;
};

// The codes of the error list's text ("[3*5481 711]").
std::set<int> errorCodes(const std::string& text) {
  std::set<int> out;
  std::istringstream in(text.size() > 2 ? text.substr(1, text.size() - 2) : std::string());
  std::string item;
  while (in >> item) {
    const size_t star = item.find('*');
    out.insert(std::stoi(star == std::string::npos ? item : item.substr(star + 1)));
  }
  return out;
}

enum class Scan { Quick, Deep };

// Scans image (a quick scan unless asked), served with the byte ranges [first, second) of bad
// unreadable, and checks that its bytes did not change; recovers its first volume when asked.
Scanned scanServed(const stdfs::path& image, const std::vector<std::pair<int64_t, int64_t>>& bad, int32_t type,
                   bool recover = false, Scan kind = Scan::Quick) {
  Scanned out;
  const std::string before = testing_support::sha256OfFile(image);
  TempDir dir;
  std::vector<std::string> args;
  for (const auto& [from, to] : bad) {
    args.push_back("--bad");
    args.push_back(std::to_string(from) + ":" + std::to_string(to));
  }
  {
    FaultyFuse fuse(dir, image, args);
    EXPECT_TRUE(fuse.ready());
    if (!fuse.ready()) return out;
    Workspace workspace(dir.path());
    clear_errors();
    out.log = testing_support::logOf([&] {
      const std::unique_ptr<QuickScan> scan = kind == Scan::Deep
                                                  ? std::make_unique<DeepScan>(fuse.file(), workspace.get())
                                                  : std::make_unique<QuickScan>(fuse.file(), workspace.get());
      out.status = scan->status();
      std::vector<NodeInfo> volumes;
      out.nodes = scan->nodes(type, &volumes);
      for (const NodeInfo& v : volumes) out.volumes.push_back(v.name);
      if (!recover || volumes.empty()) return;
      const stdfs::path destination = dir.path() / "recovered";
      stdfs::create_directories(destination);
      RecoverSettings settings;
      settings.destination = norvale::u8string(destination.string());
      char written[kRecRecoveredPathSize] = {};
      FsContext* fs = scan->fs(type);
      fs->ops.recover_node(fs, volumes[0].key, volumes[0].subkey & 0xFF, &settings, written, sizeof written);
      for (const auto& volume : stdfs::directory_iterator(destination))
        for (const auto& entry : stdfs::recursive_directory_iterator(volume.path()))
          if (entry.is_regular_file())
            out.recovered["/" + stdfs::relative(entry.path(), volume.path()).string()] =
                testing_support::sha256OfFile(entry.path());
    });
    out.errors = errorCodes(testing_support::errorListText());
    clear_errors();
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
  return out;
}

// Where the bytes first occur in the file; npos when they don't.
size_t offsetOf(const stdfs::path& file, const std::string& bytes) {
  return testing_support::readFile(file).find(bytes);
}

class UnreadablePatch : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    registerScanners();
  }
  TempDir dir_;
};

// A 2 MiB FAT12 volume whose structures all lie in its first 128 KiB. A patch over a file's
// data costs nothing a quick scan reads; one over a folder's entries costs those entries,
// reported with where the reading stopped, and nothing else.
TEST_F(UnreadablePatch, FatVolumeListsWhatItsReadableStructuresHold) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  const stdfs::path image = dir_.path() / "fat.img";
  testing_support::writeFile(dir_.path() / "root.txt", "root");
  testing_support::writeFile(dir_.path() / "kept.txt", "kept");
  testing_support::writeFile(dir_.path() / "big.bin", std::string(65536, 'B'));
  testing_support::writeFile(dir_.path() / "inner.txt", "inner");
  const std::string i = " -i '" + image.string() + "' ";
  const auto copy = [&](const char* file, const char* to) {
    return " && mcopy" + i + "'" + (dir_.path() / file).string() + "' " + to;
  };
  ASSERT_EQ(testing_support::runCommand("export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 12 -s 4 -n PATCHED '" +
                                        image.string() + "' 2048 >/dev/null" + copy("root.txt", "::/ROOT.TXT") +
                                        " && mmd" + i + "::/KEEP" + copy("kept.txt", "::/KEEP/KEPT.TXT") +
                                        copy("big.bin", "::/BIG.BIN") + " && mmd" + i + "::/DOCS" +
                                        copy("inner.txt", "::/DOCS/INNER.TXT")),
            0);
  // BIG.BIN's data, and the DOCS folder's cluster (its entries begin with "." and "..").
  const size_t big = offsetOf(image, std::string(4096, 'B'));
  const size_t inner = offsetOf(image, "INNER   TXT");
  ASSERT_NE(big, std::string::npos);
  ASSERT_NE(inner, std::string::npos);
  const std::string bytes = testing_support::readFile(image);
  size_t docs = inner / 512 * 512;
  while (docs > 0 && bytes.compare(docs, 11, ".          ") != 0) docs -= 512;
  ASSERT_GT(docs, 0u);
  ASSERT_LT(docs + 8192, 131072u) << "the folder lies in the window of the root's read";

  const std::vector<std::string> all = {"/0/ROOT.TXT", "/0/KEEP", "/0/KEEP/KEPT.TXT", "/0/BIG.BIN", "/0/DOCS",
                                        "/0/DOCS/INNER.TXT"};
  const struct {
    const char* name;
    int64_t badStart;
    std::vector<std::string> missing;
    std::string logged;  // the log's report of the patch; empty when nothing is reported
  } cases[] = {
      {"a file's data", static_cast<int64_t>(big) + 4096, {}, ""},
      {"a folder's entries", static_cast<int64_t>(docs), {"/0/DOCS/INNER.TXT"},
       "FAT: folder \"/PATCHED/DOCS\" could not be read: the read at byte " + std::to_string(docs) +
           " failed; the entries from there on are not listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned scanned = scanServed(image, {{c.badStart, c.badStart + 8192}}, FS_TYPE_FAT);
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.volumes, std::vector<std::string>{"PATCHED"});
    for (const std::string& path : all) {
      const bool missing = std::find(c.missing.begin(), c.missing.end(), path) != c.missing.end();
      EXPECT_EQ(scanned.nodes.count(path), missing ? 0u : 1u) << path;
    }
    if (c.logged.empty()) {
      EXPECT_EQ(scanned.errors.count(engine_error::kFatFolderUnreadable), 0u);
    } else {
      EXPECT_NE(scanned.log.find(c.logged), std::string::npos) << scanned.log;
      EXPECT_EQ(scanned.errors.count(engine_error::kFatFolderUnreadable), 1u);
    }
  }
}

// A 20 MiB FAT16 volume of 512-byte clusters, whose FAT (159 sectors a copy, 256 entries a
// sector) is more than the 64 KiB read at a time: SMALL.TXT, MID.BIN (clusters 3 to 18),
// FILLER.BIN (19 to the last cluster of FAT sector 131) and LATE.BIN (from the first of
// sector 132). A FAT sector that one copy fails is read from the other, wherever it lies; one
// that both copies fail costs only the chains passing through it, reported with the
// position of the entry that went unread; every other file is recovered whole.
TEST_F(UnreadablePatch, FatSectorsAreReadFromTheOtherCopyAndOnlyTheChainsOfUnreadOnesAreLost) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  const stdfs::path image = dir_.path() / "fat16.img";
  constexpr uint32_t kLate = 132 * 256;  // LATE.BIN's first cluster
  const std::map<std::string, std::string> files = {
      {"SMALL.TXT", "small"},
      {"MID.BIN", std::string(8192, 'M')},
      {"FILLER.BIN", std::string(size_t{kLate - 19} * 512, 'F')},
      {"LATE.BIN", std::string(8192, 'L')},
  };
  std::string command = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 16 -s 1 -n PATCHED '" + image.string() +
                        "' 20480 >/dev/null";
  for (const char* name : {"SMALL.TXT", "MID.BIN", "FILLER.BIN", "LATE.BIN"}) {
    testing_support::writeFile(dir_.path() / name, files.at(name));
    command += " && mcopy -i '" + image.string() + "' '" + (dir_.path() / name).string() + "' ::/" + name;
  }
  ASSERT_EQ(testing_support::runCommand(command), 0);
  const std::string boot = testing_support::readFile(image).substr(0, 512);
  FatBootParams p;
  ASSERT_TRUE(NV::Fat::checkBootSector(reinterpret_cast<const uint8_t*>(boot.data()), boot.size(), nullptr, &p));
  ASSERT_EQ(p.type, FAT_TYPE_16);
  ASSERT_EQ(p.bytes_per_cluster, 512u);
  ASSERT_GT(p.sectors_per_fat, 132u);
  const auto clusterAt = [&](uint32_t cluster) {
    return (uint64_t{p.first_data_sector} + cluster - 2) * 512;
  };
  ASSERT_EQ(offsetOf(image, std::string(512, 'M')), clusterAt(3));
  ASSERT_EQ(offsetOf(image, std::string(512, 'L')), clusterAt(kLate)) << "LATE.BIN begins a FAT sector's entries";
  // Sector s of FAT copy k, as a byte range.
  const auto fatSector = [&](uint32_t k, uint32_t s) {
    const int64_t at = (int64_t{p.reserved_sectors} + int64_t{k} * p.sectors_per_fat + s) * 512;
    return std::pair<int64_t, int64_t>{at, at + 512};
  };
  std::map<std::string, std::string> digests;
  for (const auto& [name, bytes] : files) digests["/" + name] = testing_support::sha256(bytes);

  const struct {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> bad;
    const char* hurt;         // the file whose chain is lost; none when null
    uint32_t unreadCluster;  // the cluster whose FAT entry the report names
  } cases[] = {
      // Past the first 64 KiB the FAT is read from: the copy that was chosen by its first
      // window must still give up the sector to its mirror.
      {"copy 0's sector 130", {fatSector(0, 130)}, nullptr, 0},
      {"copy 0's sector 1 and copy 1's sector 3", {fatSector(0, 1), fatSector(1, 3)}, nullptr, 0},
      {"both copies' sector 1", {fatSector(0, 1), fatSector(1, 1)}, "FILLER.BIN", 256},
      {"both copies' sector 132", {fatSector(0, 132), fatSector(1, 132)}, "LATE.BIN", kLate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned scanned = scanServed(image, c.bad, FS_TYPE_FAT, true);
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.volumes, std::vector<std::string>{"PATCHED"});
    for (const auto& [name, bytes] : files) {
      const std::string path = "/" + name;
      EXPECT_EQ(scanned.nodes.count("/0" + path), 1u) << path;
      if (c.hurt && name == c.hurt) continue;
      EXPECT_EQ(scanned.recovered.count(path) ? scanned.recovered.at(path) : "not recovered", digests.at(path))
          << path;
    }
    // The failed reads themselves are on the error list too, whatever was lost.
    if (!c.hurt) {
      EXPECT_EQ(scanned.errors.count(engine_error::kFatChainUnreadable), 0u) << scanned.log;
      continue;
    }
    const int64_t entry = fatSector(0, 0).first + int64_t{c.unreadCluster} * 2;
    const std::string report = "FAT: file \"/PATCHED/" + std::string(c.hurt) +
                               "\" could not be read: the read at byte " + std::to_string(entry) + " failed";
    EXPECT_NE(scanned.log.find(report), std::string::npos) << scanned.log;
    EXPECT_EQ(scanned.errors.count(engine_error::kFatChainUnreadable), 1u);
  }
}

// The NTFS fixture with 8 KiB of its MFT unreadable (records 90 to 97, the first eight files
// of its folder "Cache"): the volume keeps its label and every file its folders' indexes
// name; only the files of those eight records lose where their data lies, and the report
// names the records.
TEST_F(UnreadablePatch, NtfsVolumeLosesOnlyTheRecordsOfThePatch) {
  const stdfs::path image = testing_support::gunzipFixture("images/ntfs.img.gz", dir_.path(), "ntfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/ntfs.img.gz");
  constexpr int64_t kMft = 4 * 4096;  // the fixture's MFT: cluster 4, records of 1 KiB
  const Scanned whole = scanServed(image, {}, FS_TYPE_NTFS);
  ASSERT_EQ(whole.status, 0);
  ASSERT_TRUE(whole.errors.empty());
  const Scanned patched = scanServed(image, {{kMft + 90 * 1024, kMft + 98 * 1024}}, FS_TYPE_NTFS);
  EXPECT_EQ(patched.status, 0);
  EXPECT_EQ(patched.volumes, whole.volumes);
  EXPECT_EQ(patched.volumes, std::vector<std::string>{"NTFSVOL"});
  std::vector<std::string> changed;
  for (const auto& [path, node] : whole.nodes) {
    const auto found = patched.nodes.find(path);
    if (found == patched.nodes.end()) {
      ADD_FAILURE() << path << " is not listed";
      continue;
    }
    if (found->second.info.num_data_extents != node.info.num_data_extents) changed.push_back(path);
  }
  EXPECT_EQ(patched.nodes.size(), whole.nodes.size());
  EXPECT_EQ(changed, (std::vector<std::string>{"/0/Cache/item-0000 slate.txt", "/0/Cache/item-0001 birch.txt",
                                               "/0/Cache/item-0002 quill.txt", "/0/Cache/item-0003 river.txt",
                                               "/0/Cache/item-0004 paper.txt", "/0/Cache/item-0005 spruce.txt",
                                               "/0/Cache/item-0006 prism.txt", "/0/Cache/item-0007 autumn.txt"}));
  EXPECT_NE(patched.log.find("NTFS: 8 file records of \"/NTFSVOL\" (the first: record 90) could not be read: "
                             "the read at byte " + std::to_string(kMft + 90 * 1024) + " failed"),
            std::string::npos)
      << patched.log;
  EXPECT_EQ(patched.errors.count(engine_error::kNtfsRecordUnreadable), 1u);
}

// Scans of the NTFS fixture with one bad spot, beside the scan of the same kind of the whole
// volume: a file's record costs only where its data lie (its folder's index still names it);
// a folder's record costs nothing listed (its files name it as their parent, and its parent's
// index names it), where before its files went nameless into the Orphans Folder; the first
// 4 KiB (the boot sector) cost nothing, the volume being found through its backup boot sector
// at its end. Every file but those whose data hold the spot is recovered whole, each loss is
// reported, and the source keeps its bytes.
TEST_F(UnreadablePatch, NtfsScansLoseOnlyWhatTheBadSpotHolds) {
  const stdfs::path image = testing_support::gunzipFixture("images/ntfs.img.gz", dir_.path(), "ntfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/ntfs.img.gz");
  constexpr int64_t kMft = 4 * 4096;  // the fixture's MFT: cluster 4, records of 1 KiB
  const auto record = [](int64_t n) { return std::pair<int64_t, int64_t>{kMft + n * 1024, kMft + (n + 1) * 1024}; };
  const auto lost = [](int64_t n) {
    return "NTFS: 1 file records of \"/NTFSVOL\" (the first: record " + std::to_string(n) +
           ") could not be read: the read at byte " + std::to_string(kMft + n * 1024) + " failed";
  };
  const std::map<Scan, Scanned> whole = {{Scan::Quick, scanServed(image, {}, FS_TYPE_NTFS, true)},
                                         {Scan::Deep, scanServed(image, {}, FS_TYPE_NTFS, true, Scan::Deep)}};
  for (const auto& [kind, scanned] : whole) {
    ASSERT_EQ(scanned.status, 0);
    ASSERT_EQ(scanned.errors.count(engine_error::kNtfsRecordUnreadable), 0u) << scanned.log;
    ASSERT_EQ(scanned.volumes, std::vector<std::string>{"NTFSVOL"});
  }
  ASSERT_EQ(whole.at(Scan::Deep).nodes.size(), whole.at(Scan::Quick).nodes.size());
  ASSERT_EQ(whole.at(Scan::Deep).recovered, whole.at(Scan::Quick).recovered);

  const struct {
    const char* name;
    Scan kind;
    std::vector<std::pair<int64_t, int64_t>> bad;
    std::vector<std::string> changed;  // the files that lose where their data lie
    std::vector<std::string> damaged;  // the files recovered otherwise (their data hold the spot)
    std::string logged;                // the report of the loss
    int error;                         // the engine error it adds
  } cases[] = {
      {"deep: a file's record", Scan::Deep, {record(75)}, {"/0/Photos/smörgåsbord.txt"},
       {"/$MFT", "/Photos/smörgåsbord.txt"}, lost(75), engine_error::kNtfsRecordUnreadable},
      {"deep: the record of a folder of 300 files", Scan::Deep, {record(89)}, {}, {"/$MFT"}, lost(89),
       engine_error::kNtfsRecordUnreadable},
      {"deep: the record of a folder between two", Scan::Deep, {record(68)}, {}, {"/$MFT"}, lost(68),
       engine_error::kNtfsRecordUnreadable},
      {"quick: the record of a folder of 300 files", Scan::Quick, {record(89)}, {}, {"/$MFT"}, lost(89),
       engine_error::kNtfsRecordUnreadable},
      // The boot sector's read fails, which the reader reports; the NTFS scanner says it
      // read the volume through the backup. (Last: a medium whose first sectors fail gets
      // no read-ahead reader in a media layer that probes them, and the row is skipped.)
      {"deep: the first 4 KiB", Scan::Deep, {{0, 4096}}, {}, {"/$Boot"},
       "NTFS: the boot sector of \"/NTFSVOL\" at byte 0 is missing or unreadable; the volume is read through "
       "its backup at byte " + std::to_string(65535 * 512),
       engine_error::kDescriptorRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned& intact = whole.at(c.kind);
    const Scanned patched = scanServed(image, c.bad, FS_TYPE_NTFS, true, c.kind);
    if (c.kind == Scan::Deep && patched.status == status::kFolderFailed &&
        patched.log.find("deep scan: can't create a reader") != std::string::npos)
      GTEST_SKIP() << c.name << ": no read-ahead reader is made over a medium whose first sectors fail";
    EXPECT_EQ(patched.status, 0) << patched.log;
    EXPECT_EQ(patched.volumes, intact.volumes);
    std::vector<std::string> changed;
    for (const auto& [path, node] : intact.nodes) {
      const auto found = patched.nodes.find(path);
      if (found == patched.nodes.end()) {
        ADD_FAILURE() << path << " is not listed";
        continue;
      }
      if (found->second.info.num_data_extents != node.info.num_data_extents) changed.push_back(path);
    }
    EXPECT_EQ(patched.nodes.size(), intact.nodes.size());
    EXPECT_EQ(changed, c.changed);
    std::vector<std::string> damaged;
    for (const auto& [path, digest] : intact.recovered) {
      const auto found = patched.recovered.find(path);
      if (found == patched.recovered.end() || found->second != digest) damaged.push_back(path);
    }
    EXPECT_EQ(damaged, c.damaged);
    EXPECT_NE(patched.log.find(c.logged), std::string::npos) << patched.log;
    // A code recorded with an errno carries it in its thousands.
    EXPECT_TRUE(std::any_of(patched.errors.begin(), patched.errors.end(), [&](int e) { return e % 1000 == c.error; }))
        << testing::PrintToString(patched.errors);
  }
}

}  // namespace
