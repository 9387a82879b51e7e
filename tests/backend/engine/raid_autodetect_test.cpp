#include "backend/engine/raid_autodetect.h"
#include "backend/engine/raid_layout_evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "backend/filesystems/apfs/object_utils.h"
#include "backend/media/media.h"
#include "backend/media/partition_map.h"
#include "backend/media/raid_set.h"
#include "common/byte_order.h"
#include "common/progress.h"
#include "common/virtual_file.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using engine_testing::EngineHandle;
using engine_testing::TestEntry;
using testing_support::readFile;
using testing_support::TempDir;

const auto* const kFreeListedMedia =
    testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// Nothing of a trial is left: no "auto" file, no listed RAID-set media, no scan.
void expectNoTrialLeft(EngineHandle& h) {
  EXPECT_FALSE(vfile_lookup(TL::kRaidAutodetectName));
  bool raidListed = false;
  media_for_each([&](Media* m) { raidListed |= m->kind == MEDIA_KIND_RAID_SET; });
  EXPECT_FALSE(raidListed);
  EXPECT_TRUE(h.engine->CopyScans().empty());
}

class RaidAutodetectTest : public testing::Test {
protected:
  void SetUp() override {
    engine_testing::registerTestFs();
    engine_testing::testFsHooks() = {};
    // A TSTFS volume of four files cut into two members of unequal size.
    engine_testing::writeTestImage(dir / "whole.img",
                                   {{2, 1, false, "a", std::string(9000, 'a')},
                                    {3, 1, false, "b", std::string(5000, 'b')},
                                    {4, 1, true, "d", ""},
                                    {5, 4, false, "c", "c"}},
                                   256 * 1024);
    const std::string whole = readFile(dir / "whole.img");
    testing_support::writeFile(dir / "m1.img", whole.substr(0, 96 * 1024));
    testing_support::writeFile(dir / "m2.img", whole.substr(96 * 1024));
    first = h.addFile(dir / "m1.img");
    second = h.addFile(dir / "m2.img");
    ASSERT_TRUE(first && second);
  }

  TempDir dir;
  EngineHandle h;
  std::shared_ptr<TL::Disk> first, second;
};

TEST_F(RaidAutodetectTest, FindsTheConcatenationInMemberOrderAndLeavesNoTrialBehind) {
  const std::string membersBefore = testing_support::sha256OfFile(dir / "m1.img") +
                                    testing_support::sha256OfFile(dir / "m2.img");
  const size_t ends = h.countEnds();
  // Listed in the wrong order: the detection tries both.
  ASSERT_EQ(h.engine->beginAutodetectRaidConfiguration({second, first}), 0);
  ASSERT_TRUE(h.callbacks.waitForEnds(ends + 1, 120));
  EXPECT_EQ(h.callbacks.lastStatus("RaidEnd"), 0);
  EXPECT_EQ(h.callbacks.raidProgress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
  const auto& results = h.callbacks.raidResults;
  ASSERT_FALSE(results.empty());
  // Only layouts that begin with the first member can find the volume.
  for (const auto& r : results) {
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.members[0]->mediaId(), first->mediaId());
    EXPECT_GT(r.filesFound, 0);
  }
  const auto best = std::max_element(results.begin(), results.end(), [](const auto& a, const auto& b) {
    return a.filesFound < b.filesFound;
  });
  EXPECT_EQ(best->filesFound, 4);
  const bool concat = std::any_of(results.begin(), results.end(), [](const auto& r) {
    return r.type == 2 && r.stripeSize == 0 && r.filesFound == 4;
  });
  EXPECT_TRUE(concat);
  expectNoTrialLeft(h);
  EXPECT_EQ(testing_support::sha256OfFile(dir / "m1.img") + testing_support::sha256OfFile(dir / "m2.img"),
            membersBefore);
}

TEST_F(RaidAutodetectTest, CancelAndBadRequests) {
  // Cancelled during the first trial scan: -5 and no results.
  engine_testing::testFsHooks().quickScan = [](FsContext*) {
    progress_request_cancel();
    return -1;
  };
  EXPECT_EQ(h.run([&] { h.engine->beginAutodetectRaidConfiguration({first, second}); }, "RaidEnd"), -5);
  EXPECT_TRUE(h.callbacks.raidResults.empty());
  engine_testing::testFsHooks().quickScan = nullptr;
  expectNoTrialLeft(h);

  // One member: the detection refuses (-15); an unknown disk is refused before posting.
  EXPECT_EQ(h.run([&] { h.engine->beginAutodetectRaidConfiguration({first}); }, "RaidEnd"), -15);
  EXPECT_EQ(h.engine->beginAutodetectRaidConfiguration({first, std::make_shared<TL::Disk>()}), -7);
}

TEST_F(RaidAutodetectTest, AddedSetIsListedAfterAReload) {
  TL::RaidSetConfig config;
  config.members = {first, second};
  config.type = 2;
  config.name = "RAID Set 1";
  ASSERT_EQ(h.engine->AddRaidSet(config), 0);
  auto set = h.reloadAndFind("RAID Set 1");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 256u * 1024u);
  EXPECT_EQ(h.run([&] { h.engine->beginQuickScan(*set); }, "ScanEnd"), 0);

  config.members = {first, std::make_shared<TL::Disk>()};
  EXPECT_EQ(h.engine->AddRaidSet(config), -7);
}

// ---- Ranking: the true layout first ----

// Deals whole into count members of stripe bytes each, stripe 0 to the first member.
std::vector<std::string> stripe(const std::string& whole, size_t stripeSize, size_t count) {
  std::vector<std::string> members(count);
  for (size_t at = 0, i = 0; at < whole.size(); at += stripeSize, ++i)
    members[i % count] += whole.substr(at, stripeSize);
  return members;
}

// The bytes of a set as the engine reads it after AddRaidSet with the result's layout.
std::string readBack(EngineHandle& h, const TL::RaidAutodetectResult& result, const std::string& name) {
  TL::RaidSetConfig config;
  config.members = result.members;
  config.type = result.type;
  config.stripeSize = static_cast<int32_t>(result.stripeSize);
  config.name = norvale::u8string(name.c_str());
  if (h.engine->AddRaidSet(config) != 0) return {};
  auto set = h.reloadAndFind(name);
  if (!set) return {};
  auto stream = h.engine->CreateDiskStrm(*set);
  if (!stream) return {};
  std::string bytes(static_cast<size_t>(stream->length()), '\0');
  if (stream->read(bytes.data(), static_cast<uint32_t>(bytes.size())) != static_cast<int32_t>(bytes.size())) return {};
  return bytes;
}

// Adds the members in the order given by `given` (indexes into paths), runs the detection
// and checks that its first layout is striped at stripeSize over paths in their own order;
// the layouts come back in *results.
void expectTrueLayoutFirst(EngineHandle& h, const std::vector<fs::path>& paths, const std::vector<int>& given,
                           uint32_t stripeSize, std::vector<std::shared_ptr<TL::Disk>>* disks,
                           std::vector<TL::RaidAutodetectResult>* results) {
  disks->assign(paths.size(), nullptr);
  for (int i : given) {
    (*disks)[static_cast<size_t>(i)] = h.addFile(paths[static_cast<size_t>(i)]);
    ASSERT_TRUE((*disks)[static_cast<size_t>(i)]) << paths[static_cast<size_t>(i)];
  }
  std::vector<std::shared_ptr<TL::Disk>> inGivenOrder;
  for (int i : given) inGivenOrder.push_back((*disks)[static_cast<size_t>(i)]);
  ASSERT_EQ(h.run([&] { h.engine->beginAutodetectRaidConfiguration(inGivenOrder); }, "RaidEnd"), 0);
  *results = h.callbacks.raidResults;
  ASSERT_FALSE(results->empty());
  const TL::RaidAutodetectResult& best = results->front();
  EXPECT_EQ(best.type, 1);
  EXPECT_EQ(best.stripeSize, stripeSize);
  ASSERT_EQ(best.members.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(best.members[i]->mediaId(), (*disks)[i]->mediaId()) << i;
  // Only one row describes that layout.
  auto ids = [](const TL::RaidAutodetectResult& r) {
    std::vector<int32_t> out;
    for (const auto& m : r.members) out.push_back(m ? m->mediaId() : -1);
    return out;
  };
  const auto same = std::count_if(results->begin(), results->end(), [&](const TL::RaidAutodetectResult& r) {
    return r.type == best.type && r.stripeSize == best.stripeSize && ids(r) == ids(best);
  });
  EXPECT_EQ(same, 1);
}

const std::vector<std::vector<int>> kOrders = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

// The project's NTFS volume striped over three members (64 KiB, member 1 first), given in
// each of the six orders. A wrong layout that keeps the first stripe lists more entries in a
// quick scan than the true one; the true one must still come first.
class RaidFixtureOrders : public testing::TestWithParam<int> {};

TEST_P(RaidFixtureOrders, TrueLayoutComesFirstAndReadsAsTheAssembledVolume) {
  TempDir dir;
  std::vector<fs::path> paths;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    paths.push_back(testing_support::gunzipFixture("images/raid0-member" + n + ".img.gz", dir.path(), "m" + n + ".img"));
    REQUIRE_FIXTURE(!paths.back().empty(), "images/raid0-member" + n + ".img.gz");
  }
  const std::string key = readFile(testing_support::fixturesDir() / "images" / "raid0.json");
  std::smatch found;
  REQUIRE_FIXTURE(std::regex_search(key, found, std::regex("\"assembled_sha256\": *\"([0-9a-f]{64})\"")),
                  "images/raid0.json");
  const std::string assembledSha = found[1];
  std::string before;
  for (const auto& path : paths) before += testing_support::sha256OfFile(path);

  EngineHandle h;
  std::vector<std::shared_ptr<TL::Disk>> disks;
  std::vector<TL::RaidAutodetectResult> results;
  expectTrueLayoutFirst(h, paths, kOrders[static_cast<size_t>(GetParam())], 65536, &disks, &results);
  if (HasFatalFailure() || results.empty()) return;
  expectNoTrialLeft(h);
  EXPECT_EQ(testing_support::sha256(readBack(h, results.front(), "RAID Set 1")), assembledSha);
  std::string after;
  for (const auto& path : paths) after += testing_support::sha256OfFile(path);
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(EveryMemberOrder, RaidFixtureOrders, testing::Range(0, 6));

// Volumes striped over three members at the stripe sizes the RAID window offers, the members
// given in another of the six orders for each size: a FAT16 volume of folders and files (long
// names, chains of many clusters) built with mkfs.fat and mtools, at every size; the project's
// NTFS volume (assembled from its fixture) at the smallest, a middle and the largest size.
class StripedVolume : public testing::TestWithParam<std::tuple<std::string, int>> {
protected:
  static void SetUpTestSuite() { volumeDir_ = new TempDir; }
  // The volume of that kind, built on first use; empty when it cannot be had.
  static const std::string& volumeOf(const std::string& kind) {
    if (volumes_.count(kind) == 0) {
      volumes_[kind];
      if (kind == "fat16") buildFat();
      if (kind == "ntfs") assembleNtfs();
    }
    return volumes_[kind];
  }
  // The NTFS fixture's members, assembled at their own 64 KiB stripes in key order.
  static void assembleNtfs() {
    std::vector<std::string> members;
    for (int i = 1; i <= 3; ++i) {
      const fs::path path = testing_support::gunzipFixture("images/raid0-member" + std::to_string(i) + ".img.gz",
                                                           volumeDir_->path(), "m" + std::to_string(i) + ".img");
      if (path.empty()) return;
      members.push_back(readFile(path));
    }
    std::string& ntfs = volumes_["ntfs"];
    for (size_t at = 0; at < members[0].size(); at += 65536)
      for (const std::string& member : members) ntfs += member.substr(at, 65536);
  }
  static void buildFat() {
    for (const char* tool : {"mkfs.fat", "mcopy"})
      if (!testing_support::haveProgram(tool)) return;
    const fs::path source = volumeDir_->path() / "src";
    uint32_t seed = 7;
    for (int folder = 0; folder < 12; ++folder) {
      const fs::path sub = source / ("Folder number " + std::to_string(folder));
      fs::create_directories(sub);
      for (int file = 0; file < 5; ++file) {
        seed = seed * 1103515245u + 12345u;
        const int lines = 100 + static_cast<int>((seed >> 8) % 2000);
        std::string text;
        for (int line = 0; line < lines; ++line)
          text += "folder " + std::to_string(folder) + " file " + std::to_string(file) + " line " +
                  std::to_string(line) + "\n";
        testing_support::writeFile(sub / ("file " + std::to_string(file) + " with a long name.txt"), text);
      }
    }
    // 9 MiB: a whole number of rows of three 256 KiB stripes, so every set holds all of it.
    const fs::path volume = volumeDir_->path() / "volume.img";
    std::string list;
    for (const auto& entry : fs::directory_iterator(source)) list += " '" + entry.path().string() + "'";
    if (testing_support::runCommand("mkfs.fat -C -F 16 -s 1 -n STRIPED '" + volume.string() +
                                    "' 9216 >/dev/null 2>&1 && mcopy -s -i '" + volume.string() + "'" + list +
                                    " ::/") == 0)
      volumes_["fat16"] = readFile(volume);
  }
  static void TearDownTestSuite() {
    delete volumeDir_;
    volumeDir_ = nullptr;
    volumes_.clear();
  }

  static TempDir* volumeDir_;
  static std::map<std::string, std::string> volumes_;
};
TempDir* StripedVolume::volumeDir_ = nullptr;
std::map<std::string, std::string> StripedVolume::volumes_;

TEST_P(StripedVolume, TrueLayoutComesFirstAndReadsAsTheVolume) {
  const auto& [kind, sizeIndex] = GetParam();
  const std::string& volume = volumeOf(kind);
  if (volume.empty() || volume.size() % (3 * 262144) != 0) {
    if (kind == "ntfs") REQUIRE_FIXTURE(false, "images/raid0-member{1,2,3}.img.gz");
    GTEST_SKIP() << "could not build the volume (mkfs.fat, mcopy)";
  }
  const uint32_t size = static_cast<uint32_t>(TL::kRaidAutodetectStripeSizes[sizeIndex]);
  TempDir dir;
  const std::vector<std::string> members = stripe(volume, size, 3);
  std::vector<fs::path> paths;
  for (size_t i = 0; i < members.size(); ++i) {
    paths.push_back(dir.path() / ("member" + std::to_string(i + 1) + ".img"));
    testing_support::writeFile(paths.back(), members[i]);
  }
  EngineHandle h;
  std::vector<std::shared_ptr<TL::Disk>> disks;
  std::vector<TL::RaidAutodetectResult> results;
  expectTrueLayoutFirst(h, paths, kOrders[static_cast<size_t>(sizeIndex) % kOrders.size()], size, &disks, &results);
  if (HasFatalFailure() || results.empty()) return;
  expectNoTrialLeft(h);
  const std::string bytes = readBack(h, results.front(), "RAID Set 1");
  EXPECT_TRUE(bytes == volume) << "the first layout does not read as the volume";
  for (size_t i = 0; i < members.size(); ++i) EXPECT_TRUE(readFile(paths[i]) == members[i]) << i;
}

std::string stripedVolumeName(const testing::TestParamInfo<std::tuple<std::string, int>>& info) {
  return std::get<0>(info.param) + "_" + std::to_string(TL::kRaidAutodetectStripeSizes[std::get<1>(info.param)]);
}

INSTANTIATE_TEST_SUITE_P(EveryStripeSizeOfTheWindow, StripedVolume,
                         testing::Combine(testing::Values(std::string("fat16")),
                                          testing::Range(0, static_cast<int>(std::size(TL::kRaidAutodetectStripeSizes)))),
                         stripedVolumeName);
INSTANTIATE_TEST_SUITE_P(SomeStripeSizesOfTheWindow, StripedVolume,
                         testing::Combine(testing::Values(std::string("ntfs")), testing::Values(0, 5, 9)),
                         stripedVolumeName);

// An exFAT file set of one name entry (file, stream extension, name) with its name hash and
// checksum: a folder's or a file's of size bytes from cluster first, in consecutive clusters
// or (chained) in the FAT's chain.
std::string exfatSet(const std::string& name, bool folder, uint32_t first, uint64_t size, bool chained) {
  std::string e(96, '\0');
  auto* p = reinterpret_cast<uint8_t*>(e.data());
  p[0] = 0x85;
  p[1] = 2;
  write_le16(p + 4, folder ? 0x10 : 0x20);
  p[32] = 0xC0;
  p[33] = chained ? 0x01 : 0x03;
  p[35] = static_cast<uint8_t>(name.size());
  write_le64(p + 40, size);
  write_le32(p + 52, first);
  write_le64(p + 56, size);
  p[64] = 0xC1;
  uint16_t hash = 0;  // over the name in capitals, as UTF-16
  for (size_t i = 0; i < name.size() && i < 15; ++i) {
    p[66 + 2 * i] = static_cast<uint8_t>(name[i]);
    for (const uint8_t byte : {static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(name[i]))), uint8_t{0}})
      hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + byte);
  }
  write_le16(p + 36, hash);
  uint16_t sum = 0;
  for (size_t i = 0; i < e.size(); ++i)
    if (i != 2 && i != 3) sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + p[i]);
  write_le16(p + 2, sum);
  return e;
}

// An exFAT volume of mkfs.exfat (24 MiB, 4 KiB clusters) holding 40 folders of 5 files each,
// written into it by hand with their name hashes, checksums, bitmap bits and FAT chains (so
// that fsck.exfat finds it clean): each folder's
// cluster and its files' data spread over the whole heap, every second file in two clusters
// apart that the FAT links. Empty when mkfs.exfat is missing.
std::string exfatVolume(const fs::path& dir) {
  if (!testing_support::haveProgram("mkfs.exfat")) return {};
  const fs::path image = dir / "exfat.img";
  if (testing_support::runCommand("truncate -s 24M '" + image.string() + "' && mkfs.exfat -c 4K -L STRIPED '" +
                                  image.string() + "' >/dev/null 2>&1") != 0)
    return {};
  std::string v = readFile(image);
  auto* b = reinterpret_cast<uint8_t*>(v.data());
  const uint64_t sector = uint64_t{1} << b[108], cluster = sector << b[109];
  const uint64_t fat = read_le32(b + 80) * sector, heap = read_le32(b + 88) * sector;
  const uint32_t count = read_le32(b + 92), rootCluster = read_le32(b + 96);
  const auto at = [&](uint32_t c) { return heap + (c - 2) * cluster; };
  uint64_t bitmap = 0, root = at(rootCluster);
  while (b[root] != 0) {
    if (b[root] == 0x81) bitmap = at(read_le32(b + root + 20));
    root += 32;
  }
  const auto use = [&](uint32_t c) { b[bitmap + (c - 2) / 8] |= static_cast<uint8_t>(1 << ((c - 2) % 8)); };
  const auto link = [&](uint32_t c, uint32_t next) { write_le32(b + fat + 4 * c, next); };
  const uint32_t spacing = (count - 40) / 40;
  for (uint32_t f = 0; f < 40; ++f) {
    const uint32_t folder = 20 + f * spacing;
    use(folder);
    link(folder, 0xFFFFFFFF);
    v.replace(root, 96, exfatSet("folder " + std::to_string(f), true, folder, cluster, false));
    root += 96;
    std::string entries;
    for (uint32_t k = 0; k < 5; ++k) {
      const uint32_t first = folder + 1 + 3 * k;
      const bool chained = k % 2 == 1;
      const std::string text = "file " + std::to_string(k) + " of folder " + std::to_string(f) + "\n";
      std::string data;
      while (data.size() < 4500 + 700 * k) data += text;
      // Two clusters: consecutive, or with a gap between them that the FAT's link crosses.
      const uint32_t second = chained ? first - 1 + 3 : first + 1;
      v.replace(at(first), cluster, data.substr(0, cluster));
      v.replace(at(second), data.size() - cluster, data.substr(cluster));
      use(first);
      use(second);
      if (chained) {
        link(first, second);
        link(second, 0xFFFFFFFF);
      }
      entries += exfatSet("file " + std::to_string(k) + ".txt", false, first, data.size(), chained);
    }
    v.replace(at(folder), entries.size(), entries);
  }
  testing_support::writeFile(image, v);
  if (testing_support::haveProgram("fsck.exfat") &&
      testing_support::runCommand("fsck.exfat -n '" + image.string() + "' >/dev/null 2>&1") != 0)
    return {};
  return v;
}

// The volume of that kind, built once into dir: "apfs" a container of our own writer with 1,500
// files (128 MiB), "hfsplus" a volume of 1,500 files from the HFS+ listing bench's writer
// (7.7 MiB), "exfat" the volume above. Empty when it cannot be built.
constexpr size_t kRow = 3 * 512 * 1024;  // 2, 3 or 4 stripes of up to 128 KiB go into it
const std::string& metadataVolume(const std::string& kind, const fs::path& dir) {
  static std::map<std::string, std::string> volumes;
  if (volumes.count(kind)) return volumes[kind];
  std::string& volume = volumes[kind];
  const fs::path image = dir / (kind + ".img");
  const fs::path source = testing_support::sourceDir();
  if (kind == "exfat") {
    volume = exfatVolume(dir);
  } else if (testing_support::haveProgram("python3")) {
    const std::string command =
        kind == "apfs" ? "python3 '" + (source / "tests/support/tools/mkapfs_tree.py").string() + "' --files 1500 '" +
                             image.string() + "' '" + (dir / "apfs.json").string() + "'"
                       : "python3 '" + (source / "bench/hfsplus_bench_image.py").string() + "' '" + image.string() +
                             "' 1500";
    if (testing_support::runCommand(command + " >/dev/null") == 0) volume = readFile(image);
    // The HFS+ volume is followed by zeros up to a whole number of rows of every layout
    // tried here (the scanner does not read an HFS+ volume that its set cuts short).
    if (kind == "hfsplus" && !volume.empty()) volume.resize((volume.size() + kRow - 1) / kRow * kRow, '\0');
  }
  return volume;
}

struct StripedCase {
  const char* kind;
  uint32_t stripeSize;
  std::vector<int> given;  // the members' order as given (their count: the members)
};

void PrintTo(const StripedCase& c, std::ostream* out) {
  *out << c.kind << " over " << c.given.size() << " members of " << c.stripeSize << " bytes";
}

class StripedMetadataVolume : public testing::TestWithParam<StripedCase> {
protected:
  static void SetUpTestSuite() { volumeDir_ = new TempDir; }
  static void TearDownTestSuite() {
    delete volumeDir_;
    volumeDir_ = nullptr;
  }
  static TempDir* volumeDir_;
};
TempDir* StripedMetadataVolume::volumeDir_ = nullptr;

// An APFS, HFS+ or exFAT volume striped over its members in the test (the container's last
// row cut short where it ends inside it, as the members of a volume cut into stripes are), given
// in a scrambled order: the true layout comes first, judged by how the volume's own metadata
// reads through each layout, and reads as the volume as far as its set goes.
TEST_P(StripedMetadataVolume, TrueLayoutComesFirst) {
  const StripedCase& c = GetParam();
  const std::string& volume = metadataVolume(c.kind, volumeDir_->path());
  if (volume.empty()) {
    if (testing_support::underCI()) FAIL() << "could not build the " << c.kind << " volume";
    GTEST_SKIP() << "could not build the " << c.kind << " volume (python3, mkfs.exfat)";
  }
  TempDir dir;
  const std::vector<std::string> members = stripe(volume, c.stripeSize, c.given.size());
  std::vector<fs::path> paths;
  for (size_t i = 0; i < members.size(); ++i) {
    paths.push_back(dir.path() / ("member" + std::to_string(i + 1) + ".img"));
    testing_support::writeFile(paths.back(), members[i]);
  }
  EngineHandle h;
  std::vector<std::shared_ptr<TL::Disk>> disks;
  std::vector<TL::RaidAutodetectResult> results;
  expectTrueLayoutFirst(h, paths, c.given, c.stripeSize, &disks, &results);
  if (HasFatalFailure() || results.empty()) return;
  expectNoTrialLeft(h);
  size_t shortest = members[0].size();
  for (const std::string& m : members) shortest = std::min(shortest, m.size());
  const std::string bytes = readBack(h, results.front(), "RAID Set 1");
  EXPECT_EQ(bytes.size(), shortest * members.size());
  EXPECT_TRUE(bytes == volume.substr(0, bytes.size())) << "the first layout does not read as the volume";
  for (size_t i = 0; i < members.size(); ++i) EXPECT_TRUE(readFile(paths[i]) == members[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    ScrambledMembers, StripedMetadataVolume,
    testing::Values(StripedCase{"apfs", 131072, {1, 0}}, StripedCase{"apfs", 65536, {2, 0, 1}},
                    StripedCase{"apfs", 131072, {2, 0, 3, 1}}, StripedCase{"hfsplus", 16384, {1, 0}},
                    StripedCase{"hfsplus", 131072, {2, 0, 1}}, StripedCase{"exfat", 32768, {1, 0}},
                    StripedCase{"exfat", 16384, {1, 2, 0}}),
    [](const testing::TestParamInfo<StripedCase>& info) {
      return std::string(info.param.kind) + "_" + std::to_string(info.param.given.size()) + "x" +
             std::to_string(info.param.stripeSize / 1024) + "k";
    });

// A volume dealt into members of stripeSize bytes (as stripe() deals it), read back through a
// layout of those members without copying them out: striped at size in order, or (size 0)
// concatenated.
struct DealtVolume {
  const std::string& volume;
  int64_t stripeSize;
  int64_t count;

  int64_t memberSize(int64_t member) const {
    const int64_t stripes = (static_cast<int64_t>(volume.size()) + stripeSize - 1) / stripeSize;
    int64_t bytes = (stripes - member + count - 1) / count * stripeSize;
    if ((stripes - 1) % count == member) bytes -= stripes * stripeSize - static_cast<int64_t>(volume.size());
    return bytes;
  }
  // The set's size through a layout: whole rows of the shortest member, or every member.
  int64_t setSize(int64_t size) const {
    int64_t shortest = INT64_MAX, total = 0;
    for (int64_t m = 0; m < count; ++m) {
      shortest = std::min(shortest, memberSize(m));
      total += memberSize(m);
    }
    return size > 0 ? shortest * count : total;
  }
  TL::RaidReadAt reader(const std::vector<int>& order, int64_t size) const {
    return [this, order, size](int64_t pos, void* buffer, int32_t length) -> int {
      auto* out = static_cast<char*>(buffer);
      for (int32_t done = 0; done < length;) {
        const int64_t at = pos + done;
        int64_t member = 0, offset = at, piece = length - done;
        if (size > 0) {
          member = order[static_cast<size_t>(at / size % count)];
          offset = at / size / count * size + at % size;
          piece = std::min(piece, size - at % size);
        } else {
          for (int m : order) {
            member = m;
            if (offset < memberSize(m)) break;
            offset -= memberSize(m);
          }
        }
        if (offset >= memberSize(member)) return done;
        // The member's byte in the volume.
        const int64_t from = (offset / stripeSize * count + member) * stripeSize + offset % stripeSize;
        piece = std::min({piece, memberSize(member) - offset, stripeSize - offset % stripeSize});
        std::memcpy(out + done, volume.data() + from, static_cast<size_t>(piece));
        done += static_cast<int32_t>(piece);
      }
      return length;
    };
  }
};

// The judgement alone, over every member order with every stripe size the window offers and
// the concatenation, for each volume above dealt into 2, 3 and 4 members of 16 to 128 KiB:
// through the true layout the volume's metadata reads whole (nothing against it) and better
// than through any other.
TEST(RaidLayoutEvidence, TrueLayoutOfEachVolumeReadsBestOfAll) {
  TempDir dir;
  for (const std::string kind : {"apfs", "hfsplus", "exfat"}) {
    const std::string& volume = metadataVolume(kind, dir.path());
    if (volume.empty()) {
      if (testing_support::underCI()) ADD_FAILURE() << "could not build the " << kind << " volume";
      continue;
    }
    for (int64_t count = 2; count <= 4; ++count) {
      for (const int64_t stripeSize : {16384, 32768, 65536, 131072}) {
        SCOPED_TRACE(kind + " over " + std::to_string(count) + " members of " + std::to_string(stripeSize));
        const DealtVolume dealt{volume, stripeSize, count};
        std::vector<int> order(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
        const TL::RaidLayoutEvidence truth =
            TL::raid_layout_evidence(dealt.reader(order, stripeSize), dealt.setSize(stripeSize));
        EXPECT_GT(truth.agree, 0);
        EXPECT_EQ(truth.disagree, 0);
        do {
          const bool inOrder = std::is_sorted(order.begin(), order.end());
          std::vector<int64_t> sizes{0};
          for (const int32_t size : TL::kRaidAutodetectStripeSizes)
            if (!inOrder || size != stripeSize) sizes.push_back(size);
          for (const int64_t size : sizes) {
            const TL::RaidLayoutEvidence e = TL::raid_layout_evidence(dealt.reader(order, size), dealt.setSize(size));
            EXPECT_LT(e.score(), truth.score()) << "stripe " << size << ", order " << testing::PrintToString(order);
          }
        } while (std::next_permutation(order.begin(), order.end()));
      }
    }
  }
}

// Equal evidence goes to the smaller stripe, a concatenation last; stronger evidence wins
// whatever the stripe or the files found; without any evidence, and between orders of one
// stripe size that the evidence cannot tell apart, the files found decide.
TEST(RaidCandidateRanking, EvidenceThenSmallerStripe) {
  auto candidate = [](int32_t type, int32_t stripe, int64_t files, int64_t agree, int64_t disagree) {
    TL::RaidCandidate c;
    c.type = type;
    c.stripeSize = stripe;
    c.filesFound = files;
    c.evidence = {agree, disagree};
    return c;
  };
  struct Case {
    TL::RaidCandidate better, worse;
  } cases[] = {
      {candidate(1, 65536, 92, 200, 0), candidate(1, 131072, 400, 150, 3)},
      {candidate(1, 262144, 5, 201, 0), candidate(1, 512, 90, 200, 0)},
      {candidate(1, 32768, 5, 100, 0), candidate(1, 65536, 90, 100, 0)},
      {candidate(1, 262144, 5, 100, 0), candidate(2, 0, 90, 100, 0)},
      {candidate(2, 0, 9, 0, 0), candidate(1, 512, 8, 0, 0)},
      {candidate(1, 512, 9, 1, 0), candidate(1, 512, 900, 0, 0)},
      // Member orders of one stripe size that the metadata cannot tell apart.
      {candidate(1, 131072, 31, 48, 0), candidate(1, 131072, 30, 48, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(TL::raid_candidate_better(c.better, c.worse)) << c.better.stripeSize << " vs " << c.worse.stripeSize;
    EXPECT_FALSE(TL::raid_candidate_better(c.worse, c.better)) << c.better.stripeSize << " vs " << c.worse.stripeSize;
  }
}

// Candidates whose evidence is equal to the first's tie with it, whatever their stripe size
// or files found; one with less does not, nor does a lone candidate.
TEST(RaidCandidateRanking, EqualEvidenceTiesWithTheFirst) {
  auto ranked = [](std::initializer_list<std::pair<int64_t, int64_t>> evidence) {
    std::vector<TL::RaidCandidate> out;
    int32_t stripe = 512;
    for (const auto& [agree, disagree] : evidence) {
      TL::RaidCandidate c;
      c.type = 1;
      c.stripeSize = stripe *= 2;
      c.filesFound = 3;
      c.evidence = {agree, disagree};
      c.tie = true;
      out.push_back(c);
    }
    TL::raid_mark_ties(out);
    std::vector<bool> ties;
    for (const auto& c : out) ties.push_back(c.tie);
    return ties;
  };
  EXPECT_EQ(ranked({{40, 0}, {40, 0}, {41, 1}, {39, 0}}), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(ranked({{40, 0}, {39, 0}, {39, 0}}), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(ranked({{0, 0}, {0, 0}}), (std::vector<bool>{true, true}));
  EXPECT_EQ(ranked({{7, 0}}), (std::vector<bool>{false}));
}

// A file's content judged by its type: a PNG's chunk checksums, a JPEG's segments and the
// 0xFF bytes of its scan data; whole, damaged, cut short, and types it does not know.
TEST(RaidLayoutEvidence, AFilesContentReadsAsItsTypeSays) {
  const auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(static_cast<uint32_t>(data.size())) + body +
           be32(TL::gpt_crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  };
  std::string noise;
  uint32_t seed = 9;
  for (int i = 0; i < 20000; ++i) noise.push_back(static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16));
  const std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", std::string(13, '\x01')) +
                          chunk("IDAT", noise.substr(0, 9000)) + chunk("IDAT", noise.substr(9000, 9000)) +
                          chunk("IEND", "");
  std::string pngDamaged = png;
  pngDamaged[12000] ^= 0x40;
  // Scan data whose 0xFF bytes are stuffed, as an encoder writes them.
  std::string scan;
  for (char ch : noise.substr(0, 6000)) {
    scan.push_back(ch);
    if (ch == '\xFF') scan.push_back('\0');
  }
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) +
                           std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) + scan + "\xFF\xD9";
  std::string jpegForeign = jpeg;
  jpegForeign.replace(3000, 2000, noise.substr(10000, 2000));  // another file's bytes past a stripe edge
  const struct {
    const char* name;
    std::string bytes;
    bool whole;
    int verdict;
  } cases[] = {
      {"a whole PNG", png, true, 1},
      {"a PNG with a byte of another place", pngDamaged, true, -1},
      {"a PNG that ends before its IEND", png.substr(0, png.size() - 12), true, -1},
      {"the first part of a long PNG", png.substr(0, 15000), false, 1},
      {"a whole JPEG", jpeg, true, 1},
      {"a JPEG with another file's bytes", jpegForeign, true, -1},
      {"a JPEG without its end", jpeg.substr(0, jpeg.size() - 2), true, -1},
      {"bytes of no known type", noise, true, 0},
      {"a PNG signature alone, part of a file", png.substr(0, 10), false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TL::raid_content_verdict(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.whole),
              c.verdict)
        << c.name;
}

// Hostile sets: structures that loop, point far outside the set or claim huge sizes are
// judged in bounded work and count against the layout; nothing is read outside the set.
// NTFS, FAT, exFAT, APFS and HFS+ alike.
TEST(RaidLayoutEvidence, HostileStructuresAreJudgedInBoundedWork) {
  auto fatVolume = [] {
    std::string v(1 << 20, '\0');
    auto* b = reinterpret_cast<uint8_t*>(v.data());
    b[0] = 0xEB;
    write_le16(b + 11, 512);
    b[13] = 1;               // sectors per cluster
    write_le16(b + 14, 1);   // reserved
    b[16] = 2;               // FATs
    write_le16(b + 17, 16);  // root entries: one sector
    write_le16(b + 19, 2048);
    b[21] = 0xF8;
    write_le16(b + 22, 8);   // sectors per FAT (FAT16)
    write_le16(b + 510, 0xAA55);
    uint8_t* fat = b + 512;
    write_le16(fat, 0xFFF8);
    write_le16(fat + 4, 0xFFFF);  // cluster 2: a folder of one cluster
    write_le16(fat + 6, 3);       // cluster 3 points at itself: a chain that never ends
    std::memcpy(b + 512 + 8 * 512, fat, 8 * 512);
    uint8_t* root = b + 17 * 512;
    auto entry = [](uint8_t* e, const char* name, uint8_t attr, uint16_t cluster, uint32_t size) {
      std::memcpy(e, name, 11);
      e[11] = attr;
      write_le16(e + 26, cluster);
      write_le32(e + 28, size);
    };
    entry(root, "LOOP       ", 0x10, 2, 0);
    entry(root + 32, "ENDLESS TXT", 0x20, 3, 0xFFFFFFFF);
    uint8_t* folder = b + 18 * 512;  // cluster 2: names itself and the root, then itself again
    entry(folder, ".          ", 0x10, 2, 0);
    entry(folder + 32, "..         ", 0x10, 0, 0);
    entry(folder + 64, "AGAIN      ", 0x10, 2, 0);
    return v;
  };
  auto ntfsVolume = [](uint64_t mftLcn, int8_t perRecord) {
    std::string v(1 << 20, '\0');
    auto* b = reinterpret_cast<uint8_t*>(v.data());
    std::memcpy(b + 3, "NTFS    ", 8);
    write_le16(b + 11, 512);
    b[13] = 8;
    write_le64(b + 0x28, 0xFFFFFFFFFFFFULL);  // far beyond the set
    write_le64(b + 0x30, mftLcn);
    write_le64(b + 0x38, mftLcn);
    b[0x40] = static_cast<uint8_t>(perRecord);
    return v;
  };
  // A 1 MiB exFAT volume of 4 KiB clusters whose root (cluster 2) holds a folder naming the
  // root's own cluster, a file of 2^63 bytes and a file whose chain the FAT loops.
  auto exfatVolume = [] {
    std::string v(1 << 20, '\0');
    auto* b = reinterpret_cast<uint8_t*>(v.data());
    b[0] = 0xEB;
    std::memcpy(b + 3, "EXFAT   ", 8);
    write_le32(b + 80, 24);   // FAT at sector 24
    write_le32(b + 84, 8);
    write_le32(b + 88, 32);   // cluster heap at sector 32
    write_le32(b + 92, 200);  // clusters
    write_le32(b + 96, 2);    // root
    b[108] = 9;
    b[109] = 3;
    b[110] = 1;
    write_le16(b + 510, 0xAA55);
    write_le32(b + 24 * 512, 0xFFFFFFF8);
    write_le32(b + 24 * 512 + 4, 0xFFFFFFFF);
    write_le32(b + 24 * 512 + 8, 0xFFFFFFFF);   // the root: one cluster
    write_le32(b + 24 * 512 + 20, 5);           // cluster 5 links to itself
    const std::string entries = exfatSet("again", true, 2, 4096, false) +
                                exfatSet("huge", false, 3, uint64_t{1} << 63, false) +
                                exfatSet("loop", false, 5, 1 << 20, true);
    v.replace(32 * 512, entries.size(), entries);
    return v;
  };
  // A 1 MiB APFS container of 4 KiB blocks: its superblock and descriptor area, and an
  // object map whose tree's root names itself and a second index node naming the root.
  auto apfsVolume = [](uint32_t ringBlocks) {
    std::string v(1 << 20, '\0');
    auto put = [&](uint64_t block, std::vector<uint8_t> bytes) {
      write_le64(bytes.data(), apfs::fletcher64(bytes.data() + 8, bytes.size() - 8));
      v.replace(block * 4096, bytes.size(), std::string(bytes.begin(), bytes.end()));
    };
    auto object = [](uint64_t oid, uint32_t type, uint32_t subtype) {
      std::vector<uint8_t> o(4096, 0);
      write_le64(o.data() + 8, oid);
      write_le64(o.data() + 16, 7);
      write_le32(o.data() + 24, type);
      write_le32(o.data() + 28, subtype);
      return o;
    };
    std::vector<uint8_t> nxsb = object(1, 0x80000001, 0);
    std::memcpy(nxsb.data() + 32, "NXSB", 4);
    write_le32(nxsb.data() + 36, 4096);
    write_le64(nxsb.data() + 40, 256);
    write_le32(nxsb.data() + 104, ringBlocks);
    write_le64(nxsb.data() + 112, 1);
    write_le32(nxsb.data() + 140, 2);
    write_le64(nxsb.data() + 160, 3);
    put(0, nxsb);
    put(1, object(1, 0x4000000C, 0));
    put(2, nxsb);
    std::vector<uint8_t> omap = object(3, 0x4000000B, 0);
    write_le32(omap.data() + 40, 0x40000002);
    write_le64(omap.data() + 48, 4);
    put(3, omap);
    // Index nodes of fixed-size entries: one key (oid 1, xid 1) whose child is the other.
    for (const auto& [block, child] : {std::pair<uint64_t, uint64_t>{4, 5}, {5, 4}}) {
      const bool root = block == 4;
      std::vector<uint8_t> node = object(block, root ? 0x40000002 : 0x40000003, 11);
      write_le16(node.data() + 32, root ? 0x5 : 0x4);
      write_le16(node.data() + 34, 1);
      write_le32(node.data() + 36, 1);
      write_le16(node.data() + 42, 4);  // table of contents: one fixed entry
      write_le16(node.data() + 56, 0);
      write_le16(node.data() + 58, 8);
      write_le64(node.data() + 60, 1);
      write_le64(node.data() + 68, 1);
      const size_t valueEnd = root ? 4096 - 40 : 4096;
      write_le64(node.data() + valueEnd - 8, child);
      if (root) {
        write_le32(node.data() + 4096 - 40, 0x10);  // physical
        write_le32(node.data() + 4096 - 36, 4096);
        write_le32(node.data() + 4096 - 32, 16);
        write_le32(node.data() + 4096 - 28, 16);
      }
      put(block, node);
    }
    return v;
  };
  // A 1 MiB HFS+ volume of 4 KiB blocks whose catalog's first leaf links forward to itself
  // and whose index root names itself as its child.
  auto hfsPlusVolume = [] {
    std::string v(1 << 20, '\0');
    auto* b = reinterpret_cast<uint8_t*>(v.data());
    uint8_t* header = b + 1024;
    write_be16(header, 0x482B);
    write_be16(header + 2, 4);
    write_be32(header + 40, 4096);
    write_be32(header + 44, 256);
    write_be64(header + 272, 8 * 4096);  // catalog: 8 nodes of 4 KiB from block 8
    write_be32(header + 272 + 12, 8);
    write_be32(header + 272 + 16, 8);
    write_be32(header + 272 + 20, 8);
    std::memcpy(b + 256 * 4096 - 1024, header, 512);
    auto node = [&](uint32_t number, uint32_t forward, uint8_t kind, uint8_t height, uint16_t records) {
      uint8_t* n = b + (8 + number) * 4096;
      write_be32(n, forward);
      n[8] = kind;
      n[9] = height;
      write_be16(n + 10, records);
      for (uint16_t r = 0; r <= records; ++r) write_be16(n + 4096 - 2 - 2 * r, static_cast<uint16_t>(14 + 8 * r));
      return n;
    };
    uint8_t* head = node(0, 0, 1, 0, 3);
    write_be16(head + 14, 3);       // depth
    write_be32(head + 16, 2);       // root
    write_be32(head + 24, 1);       // first leaf
    write_be32(head + 28, 1);       // last leaf
    write_be16(head + 32, 4096);    // node size
    write_be16(head + 34, 6);       // greatest key length
    write_be32(head + 36, 8);       // nodes
    write_be32(head + 14 + 38, 0x6);
    node(1, 1, 0xFF, 1, 1);
    uint8_t* root = node(2, 0, 0, 3, 1);
    write_be16(root + 14, 2);
    write_be32(root + 18, 2);       // its child: itself
    return v;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"FAT folder that contains itself, file chain that loops", fatVolume()},
      {"NTFS MFT far outside the set", ntfsVolume(0x7FFFFFFFFFFFULL, -10)},
      {"NTFS record size out of range", ntfsVolume(4, 40)},
      {"NTFS MFT of zeros", ntfsVolume(4, -10)},
      {"exFAT folder that contains itself, files that claim 2^63 bytes or loop", exfatVolume()},
      {"APFS object map tree that leads back to its root", apfsVolume(2)},
      {"APFS descriptor area of 2^31 - 1 blocks", apfsVolume(0x7FFFFFFF)},
      {"HFS+ leaf linked to itself, index root naming itself", hfsPlusVolume()},
  };
  for (const Case& c : cases) {
    int64_t reads = 0, bytes = 0;
    bool outside = false;
    const TL::RaidReadAt read = [&](int64_t pos, void* buffer, int32_t count) {
      ++reads;
      bytes += count;
      if (pos < 0 || count < 0 || pos + count > static_cast<int64_t>(c.bytes.size())) {
        outside = true;
        return -1;
      }
      std::memcpy(buffer, c.bytes.data() + pos, static_cast<size_t>(count));
      return count;
    };
    const TL::RaidLayoutEvidence e = TL::raid_layout_evidence(read, static_cast<int64_t>(c.bytes.size()));
    EXPECT_FALSE(outside) << c.what;
    EXPECT_LE(bytes, TL::kEvidenceReadBudget) << c.what;
    EXPECT_GT(e.disagree, 0) << c.what;
  }
}

}  // namespace
