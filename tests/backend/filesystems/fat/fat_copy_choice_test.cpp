// Which FAT copy a volume is read through: the rule on its own, then volumes whose FAT copies
// were damaged, scanned and recovered through the engine's facade as the front end does.
// The volumes come from tests/backend/filesystems/data/make-fat-mirror.py: a dozen files of
// known bytes (one fragmented, two in a folder) with FAT copy 0 zeroed by dd; each case
// then puts into the copies what it says.
#include "backend/filesystems/fat/fat_copy_choice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/filesystems/fat/fat_volume.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using engine_testing::EngineHandle;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

TEST(FatCopyChoiceTest, TheFirstCopyWhileUsableElseASoundMirror) {
  const FatSoundness sound{100, 0, 0}, zeroed{0, 0, 0}, outside{90, 3, 3}, fewerOutside{95, 1, 1},
      badMarks{100, 2, 0};
  const struct {
    const char* what;
    FatCopyState first;
    std::optional<FatCopyState> mirror;
    int copy;
  } rows[] = {
      {"both sound", {true, sound}, FatCopyState{true, sound}, 0},
      {"clusters marked bad leave a copy usable", {true, badMarks}, FatCopyState{true, sound}, 0},
      {"copy 0 zeroed", {false, zeroed}, FatCopyState{true, sound}, 1},
      {"copy 0 runs outside the volume", {true, outside}, FatCopyState{true, sound}, 1},
      {"both run outside, the mirror less", {true, outside}, FatCopyState{true, fewerOutside}, 1},
      {"both run outside, the mirror more", {true, fewerOutside}, FatCopyState{true, outside}, 0},
      {"copy 0 damaged, the mirror's start wrong", {true, outside}, FatCopyState{false, sound}, 0},
      {"copy 0 damaged, no mirror", {true, outside}, std::nullopt, 0},
      {"copy 0 zeroed, the mirror runs outside", {false, zeroed}, FatCopyState{true, outside}, -1},
      {"both zeroed", {false, zeroed}, FatCopyState{false, zeroed}, -1},
      {"copy 0 zeroed, no mirror", {false, zeroed}, std::nullopt, -1},
  };
  for (const auto& row : rows)
    EXPECT_EQ(chooseFatCopy(row.first, row.mirror ? &*row.mirror : nullptr), row.copy) << row.what;
}

class FatCopiesTest : public testing::Test {
protected:
  void SetUp() override {
    for (const char* program : {"python3", "mkfs.fat", "mcopy", "dd"})
      if (!testing_support::haveProgram(program)) GTEST_SKIP() << program << " is needed";
  }

  struct Volume {
    stdfs::path image;
    FatBootParams params;
    std::map<std::string, std::string> files;  // path -> sha256
    // Where FAT copy `copy` lies in the image.
    uint64_t fatAt(uint32_t copy) const {
      return (uint64_t{params.reserved_sectors} + uint64_t{copy} * params.sectors_per_fat) * params.bytes_per_sector;
    }
    uint64_t fatBytes() const { return uint64_t{params.sectors_per_fat} * params.bytes_per_sector; }
  };
  Volume make(const std::string& kind) {
    Volume v;
    v.image = dir_ / (kind + ".img");
    const stdfs::path key = dir_ / (kind + ".json");
    const stdfs::path generator = testing_support::sourceDir() / "tests/backend/filesystems/data/make-fat-mirror.py";
    if (testing_support::runCommand("python3 '" + generator.string() + "' - " + kind + " '" + v.image.string() +
                                    "' '" + key.string() + "'") != 0)
      return {};
    const nlohmann::json parsed = nlohmann::json::parse(testing_support::readFile(key));
    for (const auto& e : parsed["volumes"][0]["entries"])
      if (e["type"] == "file") v.files[e["path"]] = e["sha256"];
    const std::string boot = testing_support::readFile(v.image).substr(0, 512);
    EXPECT_TRUE(NV::Fat::checkBootSector(reinterpret_cast<const uint8_t*>(boot.data()), boot.size(), nullptr,
                                         &v.params));
    return v;
  }
  static void patch(const stdfs::path& image, uint64_t offset, const std::string& bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Scans the image through the engine (a quick scan, or a deep one), marks and recovers
  // every volume of the generated volume's label and returns the digests of the first one's
  // files, by path inside the volume; the scan's end status in *status, the engine's log in
  // *log.
  static std::map<std::string, std::string> scanAndRecover(const stdfs::path& image, bool deep, int* status,
                                                           std::string* log) {
    std::map<std::string, std::string> recovered;
    EngineHandle h;
    auto disk = h.addFile(image);
    EXPECT_TRUE(disk);
    if (!disk) return recovered;
    *status = h.run([&] { deep ? h.engine->beginDeepScan(*disk) : h.engine->beginQuickScan(*disk); }, "ScanEnd");
    // A scan that found nothing is not kept.
    auto scans = h.engine->CopyScans();
    if (scans.empty()) return recovered;
    std::vector<std::pair<std::shared_ptr<TL::Node>, std::shared_ptr<TL::Node>>> volumes;
    for (const auto& root : h.engine->ScanChildren(*scans[0]))
      for (const auto& volume : h.engine->NodeChildren(*root))
        if (volume->name() == "MIRROR") volumes.emplace_back(root, volume);
    for (const auto& [root, volume] : volumes) {
      EXPECT_EQ(h.engine->SelectNode({Keyref::fromValue(volume->keyref()), Keyref::fromValue(root->keyref()),
                                      Keyref{-1, 0xff}},
                                     1),
                0);
    }
    if (!volumes.empty()) {
      RecoverSettings settings;
      const stdfs::path out = h.dir / "out";
      settings.destination = norvale::u8string(out.string().c_str());
      EXPECT_EQ(h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd"), 0);
      const auto& [root, volume] = volumes.front();
      const stdfs::path folder = testing_support::recoveredPath(out, "/" + root->name() + "/" + volume->name());
      for (const auto& entry : stdfs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
          recovered["/" + stdfs::relative(entry.path(), folder).string()] = testing_support::sha256OfFile(entry.path());
    }
    h.engine.reset();  // the log is complete once the engine has closed it
    *log = testing_support::readFile(h.workspace() / "ScanEngineLog.txt");
    return recovered;
  }

  testing_support::TempDir dir_;
};

TEST_F(FatCopiesTest, AVolumeIsReadThroughItsMirrorWhenItsFirstFatIsUnusable) {
  const Volume fat32 = make("fat32");
  ASSERT_FALSE(fat32.image.empty());
  const std::string image = testing_support::readFile(fat32.image);
  const std::string mirror = image.substr(fat32.fatAt(1), fat32.fatBytes());
  const std::string zeros(mirror.size(), '\0');
  // Copy 0 as the mirror, but a cluster of the fragmented file's chain names a cluster the
  // volume does not have.
  std::string outside = mirror;
  testing_support::putLe32(outside, 4 * 9, fat32.params.cluster_count + 100);
  const struct {
    const char* what;
    std::string kind;                          // a generated volume: FAT copy 0 zeroed
    std::optional<std::string> first, second;  // what FAT copies 0 and 1 then hold
    bool listed;
    const char* logged;  // what the log says of the FAT copies; null: nothing
  } cases[] = {
      {"FAT32, copy 0 zeroed", "fat32", {}, {}, true,
       "FAT copy 0 is unusable (its first entries do not carry the media byte and an end of chain): "
       "reading FAT copy 1"},
      {"FAT16, copy 0 zeroed", "fat16", {}, {}, true, "reading FAT copy 1"},
      {"FAT12, copy 0 zeroed", "fat12", {}, {}, true, "reading FAT copy 1"},
      {"FAT32, a chain of copy 0 leaves the volume", "fat32", outside, {}, true,
       "FAT copy 0 is unusable (its chains run to clusters outside the volume): reading FAT copy 1"},
      {"FAT32, copy 1 zeroed", "fat32", mirror, zeros, true, nullptr},
      {"FAT32, both copies zeroed", "fat32", {}, zeros, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Volume v = c.kind == "fat32" ? fat32 : make(c.kind);
    ASSERT_FALSE(v.image.empty());
    const stdfs::path damaged = dir_ / "damaged.img";
    stdfs::copy_file(v.image, damaged, stdfs::copy_options::overwrite_existing);
    if (c.first) patch(damaged, v.fatAt(0), *c.first);
    if (c.second) patch(damaged, v.fatAt(1), *c.second);
    const std::string before = testing_support::sha256OfFile(damaged);

    std::string log;
    int status = 1;
    const std::map<std::string, std::string> recovered = scanAndRecover(damaged, false, &status, &log);
    EXPECT_EQ(status, c.listed ? 0 : -1);
    if (c.listed) EXPECT_EQ(recovered, v.files);
    else EXPECT_TRUE(recovered.empty());
    if (c.logged) EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    else EXPECT_EQ(log.find("FAT copy"), std::string::npos) << log;
    EXPECT_EQ(testing_support::sha256OfFile(damaged), before);
  }
}

TEST_F(FatCopiesTest, TheDeepScanReadsTheVolumeThroughItsMirrorToo) {
  const Volume v = make("fat32");
  ASSERT_FALSE(v.image.empty());
  const std::string before = testing_support::sha256OfFile(v.image);
  std::string log;
  int status = 1;
  EXPECT_EQ(scanAndRecover(v.image, true, &status, &log), v.files);
  EXPECT_EQ(status, 0);
  EXPECT_NE(log.find("reading FAT copy 1"), std::string::npos) << log;
  EXPECT_EQ(testing_support::sha256OfFile(v.image), before);
}

}  // namespace
