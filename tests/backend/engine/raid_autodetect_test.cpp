#include "backend/engine/raid_autodetect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "backend/media/media.h"
#include "backend/media/raid_set.h"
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

}  // namespace
