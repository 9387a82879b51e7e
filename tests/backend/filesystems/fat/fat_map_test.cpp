// The FAT tree map on the fat16 and fat32 fixtures, built the way the front end builds a
// map: sector scan, optional FAT analysis, map construction, then a walk with an iterator.
// Every entry of the answer key is listed with its size and deleted state and reads back;
// the deleted folder is read from its clusters; and damaged copies made here show a FAT
// sector taken from the mirror, a lost folder recovered from the clusters the scan found,
// and duplicate names made unique; a file claiming more than the medium reads to its size in
// filler. The fixtures' bytes never change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backend/filesystems/fat/fat_map.h"
#include "backend/filesystems/ntfs/frtree/create_map.h"
#include "backend/filesystems/ntfs/frtree/map_iterator.h"
#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"
#include "backend/filesystems/ntfs/frtree/sector_scan.h"
#include "tests/support/fixtures.h"
#include "tests/support/readers.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using tree::Elem;

class Status : public InterfaceCallback {
public:
  explicit Status(std::vector<std::string>* steps) : steps_(steps) {}
  void showStatus(int64_t kind, const std::string& text) override {
    if (kind == 2) steps_->push_back(text);
  }

private:
  std::vector<std::string>* steps_;
};

class Front : public FrTreeInterface {
public:
  int showMessage(int32_t, const std::string& text) override {
    messages.push_back(text);
    return 0;
  }
  std::unique_ptr<InterfaceCallback> createInterfaceCallback(const std::string&) override {
    return std::make_unique<Status>(&steps);
  }
  std::vector<std::string> steps, messages;
};

// The volume parameters from the boot sector at LBA 0.
FAT_FS_PARAMS fatParams(const Bytes& bytes) {
  FatBootSector boot;
  EXPECT_TRUE(readFatBootSector(ByteView(bytes.data(), static_cast<uint32_t>(bytes.size())), boot));
  FAT_FS_PARAMS p;
  const uint32_t reserved = boot.reservedSectors, rootEntries = boot.rootEntries;
  p.totalSectors = boot.totalSectors();
  p.sectorsPerCluster = boot.sectorsPerCluster;
  p.sectorsPerFat = boot.sectorsPerFat();
  p.fatLba = reserved;
  p.fatMirrorLba = reserved + p.sectorsPerFat;
  p.rootDirectoryEntries = rootEntries;
  p.rootDirectoryLba = reserved + boot.fatCount * p.sectorsPerFat;
  p.rootDirectoryCluster = rootEntries == 0 ? boot.rootCluster : 0;
  p.dataClusterLba = p.rootDirectoryLba + (rootEntries * 32 + 511) / 512;
  return p;
}

struct Built {
  FAT_FS_PARAMS params;
  FoundSectors found;
  Front front;
  std::shared_ptr<tree::Map> map;
};

std::unique_ptr<Built> buildMap(const fs::path& image, bool analyzeFats) {
  auto b = std::make_unique<Built>();
  auto driver = std::make_shared<dt::Driver>(std::make_shared<testing_support::FileReader>(image), 512);
  EXPECT_EQ(scanDriverSectors(*driver, b->found, 0, UINT64_MAX, nullptr), 0);
  Bytes boot(512);
  EXPECT_TRUE(driver->read(0, 1, boot.data()));
  b->params = fatParams(boot);
  FS_PARAMS params;
  params.kind = FS_PARAMS::FAT;
  params.fat = b->params;
  b->map = tree::createMap(driver, params, b->found, analyzeFats, b->front);
  return b;
}

// Every element reachable from ROOT, by "/"-separated path.
std::map<std::string, Elem> walk(tree::Map& map) {
  std::map<std::string, Elem> out;
  auto it = tree::createMapIterator(map, tree::Position{}, false, false);
  EXPECT_TRUE(it->goDown());
  std::vector<std::string> prefix = {""};
  for (int steps = 0; steps < 100000; ++steps) {
    const std::string path = prefix.back() + "/" + it->name();
    out[path] = map.getNode(it->position().key)->elem(it->position().elem);
    if (it->isDirectory() && it->goDown()) {
      prefix.push_back(path);
      continue;
    }
    while (!it->next()) {
      if (prefix.size() == 1) return out;
      EXPECT_TRUE(it->goUp());
      prefix.pop_back();
    }
  }
  ADD_FAILURE() << "the walk did not end";
  return out;
}

class Collect : public tree::DataSink {
public:
  void begin(const tree::FileHeader&, void*) override {}
  void write(const uint8_t* bytes, uint64_t count) override { data.append(reinterpret_cast<const char*>(bytes), count); }
  void end() override {}
  std::string data;
};

std::string readWhole(tree::Map& map, const Elem& e) {
  Collect sink;
  EXPECT_TRUE(map.readFile(sink, nullptr, e));
  return sink.data;
}

class FatMapTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    image_ = testing_support::gunzipFixture("images/" + GetParam() + ".img.gz", dir_.path(), GetParam() + ".img");
    REQUIRE_FIXTURE(!image_.empty(), "images/" + GetParam() + ".img.gz");
    sha_ = testing_support::sha256OfFile(image_);
    std::ifstream f(testing_support::fixturesDir() / ("images/" + GetParam() + ".json"));
    key_ = nlohmann::json::parse(f)["volumes"][0]["entries"];
  }
  void TearDown() override {
    if (!image_.empty()) EXPECT_EQ(testing_support::sha256OfFile(image_), sha_);
  }
  fs::path copy(const std::string& name) {
    const fs::path c = dir_ / name;
    fs::copy_file(image_, c, fs::copy_options::overwrite_existing);
    return c;
  }
  static void patch(const fs::path& file, uint64_t offset, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string bytesAt(const fs::path& file, uint64_t offset, size_t count) {
    std::ifstream f(file, std::ios::binary);
    std::string s(count, '\0');
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(s.data(), static_cast<std::streamsize>(count));
    return s;
  }
  // Every live file of the key listed, valid in the FAT, and read back whole.
  void expectLiveFiles(tree::Map& map, const std::map<std::string, Elem>& tree) {
    for (const auto& e : key_) {
      if (e["deleted"].get<bool>()) continue;
      const std::string path = e["path"];
      SCOPED_TRACE(path);
      auto it = tree.find(path);
      ASSERT_NE(it, tree.end());
      EXPECT_EQ(it->second.has(Elem::DIRECTORY), e["type"] == "dir");
      EXPECT_FALSE(it->second.has(Elem::DELETED));
      if (e["type"] != "file") continue;
      EXPECT_EQ(it->second.size, e["size"].get<int64_t>());
      if (it->second.size != 0) EXPECT_EQ(it->second.fatStatus(), Elem::GOOD_IN_FAT);
      EXPECT_EQ(testing_support::sha256(readWhole(map, it->second)), e["sha256"]);
    }
  }

  testing_support::TempDir dir_;
  fs::path image_;
  std::string sha_;
  nlohmann::json key_;
};

TEST_P(FatMapTest, ListsTheKeyAndTheDeletedFolderFromItsClusters) {
  auto b = buildMap(image_, true);
  ASSERT_TRUE(b->map);
  EXPECT_FALSE(b->map->isNtfs());
  EXPECT_EQ(b->front.steps, (std::vector<std::string>{"Analyzing FATs", "Building Tree",
                                                       "Analyzing Found Files", "Finishing Tree"}));
  const int64_t rootKey = b->params.rootDirectoryEntries != 0 ? 1 : b->params.rootDirectoryCluster;
  EXPECT_EQ(b->map->getNode(tree::kRootKey)->elem(0).address, rootKey);

  const auto tree = walk(*b->map);
  expectLiveFiles(*b->map, tree);
  for (const auto& e : key_) {
    if (!e["deleted"].get<bool>()) continue;
    std::string path = e["path"];
    SCOPED_TRACE(path);
    auto it = tree.find(path);
    if (it == tree.end()) {
      // A deleted entry without a long name has lost its first character.
      path[path.rfind('/') + 1] = '#';
      it = tree.find(path);
    }
    ASSERT_NE(it, tree.end());
    EXPECT_TRUE(it->second.has(Elem::DELETED));
    if (e["type"] == "dir") {
      EXPECT_EQ(it->second.link(), Elem::GOOD);  // the deleted entry, confirmed by the folder's ".."
      continue;
    }
    EXPECT_EQ(it->second.size, e["size"].get<int64_t>());
    if (e.value("content_intact", false)) {
      EXPECT_EQ(it->second.fatStatus(), Elem::GOOD_IN_FAT);  // its clusters are still free
      EXPECT_EQ(testing_support::sha256(readWhole(*b->map, it->second)), e["sha256"]);
    }
  }

  // Ranges of a file read on any offset, clipped at its end.
  const auto& any = *std::find_if(key_.begin(), key_.end(), [](const nlohmann::json& e) {
    return e["type"] == "file" && e["size"].get<int64_t>() > 5000 && !e["deleted"].get<bool>();
  });
  const Elem& file = tree.at(any["path"]);
  const std::string whole = readWhole(*b->map, file);
  for (uint64_t offset : {uint64_t{0}, uint64_t{1}, uint64_t{511}, uint64_t{4097}, whole.size() - 3}) {
    std::string part(3000, '\0');
    const int64_t got = b->map->readFileData(file, part.data(), part.size(), offset);
    ASSERT_EQ(got, static_cast<int64_t>(std::min<uint64_t>(3000, whole.size() - offset)));
    EXPECT_EQ(part.substr(0, static_cast<size_t>(got)), whole.substr(offset, static_cast<size_t>(got)));
  }
  std::ostringstream text;
  auto it = tree::createMapIterator(*b->map, tree::Position{}, false, false);
  it->goDown();
  b->map->describeNode(text, it->position(), true);
  EXPECT_NE(text.str().find("Node Address:\tX"), std::string::npos);
}

// A damaged entry may claim more than the volume holds: the file reads as its own clusters,
// then the ones behind its chain, then filler, each cluster's filler whole, to its stated size;
// on a medium cut short, filler from where the medium ends.
TEST_P(FatMapTest, AFileClaimingMoreThanTheMediumReadsToItsSizeInFillerPastItsEnd) {
  const uint64_t volume = fs::file_size(image_);
  const fs::path cut = copy("cut.img");
  fs::resize_file(cut, volume / 2);
  for (const auto& [medium, end] : {std::pair{image_, volume}, std::pair{cut, volume / 2}}) {
    SCOPED_TRACE(end);
    auto b = buildMap(medium, false);
    ASSERT_TRUE(b->map);
    const auto tree = walk(*b->map);
    const auto& any = *std::find_if(key_.begin(), key_.end(), [](const nlohmann::json& e) {
      return e["type"] == "file" && e["size"].get<int64_t>() > 5000 && !e["deleted"].get<bool>();
    });
    ASSERT_EQ(tree.count(any["path"]), 1u);
    Elem big = tree.at(any["path"]);
    const uint64_t own = static_cast<uint64_t>(big.size);
    const uint64_t cluster = uint64_t{b->params.sectorsPerCluster} * 512;
    big.size = static_cast<int64_t>(volume + (8 << 20) + 100);

    class Check : public tree::DataSink {
    public:
      Check(uint64_t own, uint64_t end, uint64_t cluster, uint64_t size)
          : own_(own), end_(end), cluster_(cluster), size_(size) {}
      void begin(const tree::FileHeader&, void*) override {}
      void write(const uint8_t* bytes, uint64_t count) override {
        if (at < own_) head.append(reinterpret_cast<const char*>(bytes), std::min(count, own_ - at));
        if (at >= end_) {
          EXPECT_EQ(count, std::min(cluster_, size_ - at)) << at;
          if (!isUnreadableFiller(bytes, count)) ++notFiller;
        }
        at += count;
      }
      void end() override {}
      uint64_t at = 0, notFiller = 0;
      std::string head;

    private:
      uint64_t own_, end_, cluster_, size_;
    } sink(own, end, cluster, static_cast<uint64_t>(big.size));
    EXPECT_TRUE(b->map->readFile(sink, nullptr, big));
    EXPECT_EQ(sink.at, static_cast<uint64_t>(big.size));
    EXPECT_EQ(sink.notFiller, 0u);
    // Its own bytes, where the medium still holds them.
    if (end == volume) EXPECT_EQ(testing_support::sha256(sink.head), any["sha256"]);
  }
}

TEST_P(FatMapTest, ADamagedFatSectorIsTakenFromTheMirror) {
  const FAT_FS_PARAMS p = buildMap(image_, false)->params;
  // Entries past the cluster bound over the first two sectors of the first FAT.
  const fs::path damaged = copy("fat.img");
  patch(damaged, p.fatLba * 512, std::string(1024, '\xAB'));

  auto without = buildMap(damaged, false);
  ASSERT_TRUE(without->map);
  const auto broken = walk(*without->map);
  int bad = 0;
  for (const auto& [path, e] : broken) bad += !e.has(Elem::DIRECTORY) && e.size != 0 && e.fatStatus() == Elem::BAD_IN_FAT;
  EXPECT_GT(bad, 0);

  auto with = buildMap(damaged, true);
  ASSERT_TRUE(with->map);
  expectLiveFiles(*with->map, walk(*with->map));
}

TEST_P(FatMapTest, ALostFolderIsRecoveredFromTheClustersTheScanFound) {
  auto b = buildMap(image_, false);
  ASSERT_TRUE(b->map);
  std::string folder, parent;
  for (const auto& e : key_)
    if (e["type"] == "dir" && e["deleted"].get<bool>()) folder = e["path"];
  ASSERT_FALSE(folder.empty());
  parent = folder.substr(0, folder.rfind('/'));
  const auto tree = walk(*b->map);
  const int64_t cluster = tree.at(folder).address;

  // Zero the folder's deleted entry (and its long-name entries) wherever the data area holds
  // it: no listing names it any more.
  const fs::path damaged = copy("lost.img");
  const uint64_t dataAt = b->params.dataClusterLba * 512;
  const std::string data = bytesAt(damaged, dataAt, fs::file_size(damaged) - dataAt);
  for (size_t at = 0; at + 32 <= data.size(); at += 32) {
    const uint8_t* e = reinterpret_cast<const uint8_t*>(data.data() + at);
    const uint32_t c = static_cast<uint32_t>(e[26] | (e[27] << 8) | (e[20] << 16) | (e[21] << 24));
    if (e[0] != 0xE5 || (e[11] & 0x10) == 0 || e[11] == 0x0F || c != static_cast<uint32_t>(cluster)) continue;
    size_t first = at;
    while (first >= 32 && static_cast<uint8_t>(data[first - 32 + 11]) == 0x0F) first -= 32;
    patch(damaged, dataAt + first, std::string(at + 32 - first, '\0'));
  }
  // Entries after the zeroed ones still count: the parse does not stop at a zero entry.
  auto lost = buildMap(damaged, false);
  ASSERT_TRUE(lost->map);
  const auto found = walk(*lost->map);
  EXPECT_EQ(found.count(folder), 0u);
  const std::string recovered = parent + "/Orphans Folder." + std::to_string(cluster);
  ASSERT_EQ(found.count(recovered), 1u);
  EXPECT_EQ(found.at(recovered).link(), Elem::FROM);
  EXPECT_TRUE(found.at(recovered).has(Elem::DELETED));
  int files = 0;
  for (const auto& [path, e] : found) files += path.rfind(recovered + "/", 0) == 0;
  EXPECT_EQ(files, 2);
}

TEST_P(FatMapTest, DuplicateNamesAreMadeUnique) {
  auto b = buildMap(image_, false);
  ASSERT_TRUE(b->map);
  // Copy the short entry of README.TXT into the first free slot of the root directory.
  const FAT_FS_PARAMS& p = b->params;
  const uint64_t rootAt = p.rootDirectoryEntries != 0
                              ? p.rootDirectoryLba * 512
                              : (p.dataClusterLba + (p.rootDirectoryCluster - 2) * p.sectorsPerCluster) * 512;
  const std::string root = bytesAt(image_, rootAt, 512ull * p.sectorsPerCluster);
  size_t readme = std::string::npos, free = std::string::npos;
  for (size_t at = 0; at + 32 <= root.size(); at += 32) {
    if (root.compare(at, 11, "README  TXT") == 0) readme = at;
    if (root[at] == 0 && free == std::string::npos) free = at;
  }
  ASSERT_NE(readme, std::string::npos);
  ASSERT_NE(free, std::string::npos);
  const fs::path damaged = copy("twice.img");
  patch(damaged, rootAt + free, root.substr(readme, 32));

  auto twice = buildMap(damaged, false);
  ASSERT_TRUE(twice->map);
  const auto tree = walk(*twice->map);
  ASSERT_EQ(tree.count("/README.TXT"), 1u);
  ASSERT_EQ(tree.count("/README-1.TXT"), 1u);
  EXPECT_EQ(tree.at("/README-1.TXT").address, tree.at("/README.TXT").address);
}

INSTANTIATE_TEST_SUITE_P(Images, FatMapTest, ::testing::Values("fat16", "fat32"));

} // namespace
