#include "backend/engine/raid_autodetect.h"
#include "backend/engine/raid_layout_evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "backend/media/media.h"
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
void expectTrueLayoutFirst(EngineHandle& h, const std::vector<fs::path>& paths, const std::array<int, 3>& given,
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

constexpr std::array<std::array<int, 3>, 6> kOrders = {
    {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};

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

// Equal evidence goes to the smaller stripe, a concatenation last; stronger evidence wins
// whatever the stripe or the files found; without any evidence the files found decide.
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
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(TL::raid_candidate_better(c.better, c.worse)) << c.better.stripeSize << " vs " << c.worse.stripeSize;
    EXPECT_FALSE(TL::raid_candidate_better(c.worse, c.better)) << c.better.stripeSize << " vs " << c.worse.stripeSize;
  }
}

// Hostile sets: structures that loop, point far outside the set or claim huge sizes are
// judged in bounded work and count against the layout; nothing is read outside the set.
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
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"FAT folder that contains itself, file chain that loops", fatVolume()},
      {"NTFS MFT far outside the set", ntfsVolume(0x7FFFFFFFFFFFULL, -10)},
      {"NTFS record size out of range", ntfsVolume(4, 40)},
      {"NTFS MFT of zeros", ntfsVolume(4, -10)},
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
