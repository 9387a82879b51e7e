// The NTFS tree map on the ntfs fixture (a 32 MiB volume written by ntfs-3g), built the way
// the front end builds it: sector scan, map construction, then a walk with an iterator.
// Every entry of the answer key is listed under its parent with its size and deleted state;
// file data reads back; and damaged copies made here (the $MFT's record 0 zeroed; records
// 0-3 zeroed in the MFT and in its mirror; a deleted folder's record zeroed) still list the
// files. The streams of what the analysis read are answered without reading it again. The
// fixture's bytes never change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/create_map.h"
#include "backend/filesystems/ntfs/frtree/map_iterator.h"
#include "backend/filesystems/ntfs/frtree/ntfs_map.h"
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
  explicit Status(std::vector<std::string>* steps, int cancelAfter)
      : steps_(steps), cancelAfter_(cancelAfter) {}
  void showStatus(int64_t kind, const std::string& text) override {
    if (kind == 2) steps_->push_back(text);
  }
  void checkInterrupted() override {
    if (cancelAfter_ > 0 && ++calls_ >= cancelAfter_) throw InterruptedException();
  }

private:
  std::vector<std::string>* steps_;
  int cancelAfter_;
  int calls_ = 0;
};

class Front : public FrTreeInterface {
public:
  int showMessage(int32_t, const std::string& text) override {
    messages.push_back(text);
    return 0;
  }
  std::unique_ptr<InterfaceCallback> createInterfaceCallback(const std::string& title) override {
    titles.push_back(title);
    return std::make_unique<Status>(&steps, cancelAfter);
  }
  std::vector<std::string> titles, steps, messages;
  int cancelAfter = 0;
};

struct Built {
  std::shared_ptr<dt::Driver> driver;
  FoundSectors found;
  NTFS_FS_PARAMS params;
  Front front;
  std::shared_ptr<tree::Map> map;
};

std::unique_ptr<Built> buildMap(const fs::path& image, int cancelAfter = 0,
                                std::shared_ptr<testing_support::FileReader> reader = nullptr) {
  auto b = std::make_unique<Built>();
  if (!reader) reader = std::make_shared<testing_support::FileReader>(image);
  b->driver = std::make_shared<dt::Driver>(reader, 512);
  EXPECT_EQ(scanDriverSectors(*b->driver, b->found, 0, UINT64_MAX, nullptr), 0);
  Bytes boot(512);
  EXPECT_TRUE(b->driver->read(0, 1, boot.data()));
  EXPECT_TRUE(readNtfsParams(0, ByteView(boot.data(), 512), b->params));
  FS_PARAMS params;
  params.kind = FS_PARAMS::NTFS;
  params.ntfs = b->params;
  b->front.cancelAfter = cancelAfter;
  b->map = tree::createMap(b->driver, params, b->found, false, b->front);
  return b;
}

struct Found {
  tree::Position position;
  Elem elem;
};

// Every element reachable from ROOT, by "/"-separated path.
std::map<std::string, Found> walk(tree::Map& map) {
  std::map<std::string, Found> out;
  auto it = tree::createMapIterator(map, tree::Position{}, false, false);
  EXPECT_TRUE(it->goDown());
  std::vector<std::string> prefix = {""};
  for (int steps = 0; steps < 100000; ++steps) {
    const std::string path = prefix.back() + "/" + it->name();
    const tree::Position p = it->position();
    out[path] = Found{p, map.getNode(p.key)->elem(p.elem)};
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
  void begin(const tree::FileHeader& h, void*) override {
    header = h;
    ++begins;
  }
  void write(const uint8_t* bytes, uint64_t count) override { data.append(reinterpret_cast<const char*>(bytes), count); }
  void end() override { ++ends; }
  tree::FileHeader header;
  std::string data;
  int begins = 0, ends = 0;
};

class NtfsMapTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    image_ = testing_support::gunzipFixture("images/ntfs.img.gz", dir_->path(), "ntfs.img");
    if (image_.empty()) return;
    imageSha_ = testing_support::sha256OfFile(image_);
    std::ifstream f(testing_support::fixturesDir() / "images/ntfs.json");
    key_ = nlohmann::json::parse(f)["volumes"][0]["entries"];
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_FIXTURE(!image_.empty(), "images/ntfs.img.gz");
  }
  void TearDown() override {
    if (!image_.empty()) EXPECT_EQ(testing_support::sha256OfFile(image_), imageSha_);
  }

  // A copy of the image with the given byte ranges zeroed.
  static fs::path damagedCopy(const std::string& name,
                              const std::vector<std::pair<uint64_t, uint64_t>>& zeroed) {
    const fs::path copy = *dir_ / name;
    fs::copy_file(image_, copy, fs::copy_options::overwrite_existing);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [offset, length] : zeroed) {
      const std::string zeros(length, '\0');
      f.seekp(static_cast<std::streamoff>(offset));
      f.write(zeros.data(), static_cast<std::streamsize>(length));
    }
    return copy;
  }

  // Every live entry of the key is listed under its parent, confirmed, with its size.
  static void expectLiveEntries(const std::map<std::string, Found>& tree) {
    for (const auto& e : key_) {
      if (e["deleted"].get<bool>()) continue;
      const std::string path = e["path"];
      SCOPED_TRACE(path);
      auto it = tree.find(path);
      ASSERT_NE(it, tree.end());
      const Elem& got = it->second.elem;
      EXPECT_EQ(got.has(Elem::DIRECTORY), e["type"] == "dir");
      EXPECT_FALSE(got.has(Elem::DELETED));
      EXPECT_EQ(got.link(), Elem::GOOD);
      if (e["type"] == "file") EXPECT_EQ(got.size, e["size"].get<int64_t>());
    }
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline fs::path image_;
  static inline std::string imageSha_;
  static inline nlohmann::json key_;
};

TEST_F(NtfsMapTest, ListsEveryEntryOfTheKeyUnderItsParent) {
  auto b = buildMap(image_);
  ASSERT_TRUE(b->map);
  EXPECT_TRUE(b->map->isNtfs());
  EXPECT_EQ(b->front.titles, std::vector<std::string>{"Building Tree"});
  EXPECT_EQ(b->front.steps, (std::vector<std::string>{"Analyzing Found Files", "Finishing Tree"}));
  EXPECT_TRUE(b->front.messages.empty());
  EXPECT_FALSE(b->map->hasInterfaceCallback());

  const auto tree = walk(*b->map);
  expectLiveEntries(tree);
  // Deleted files and the deleted folder: under their own parents, found from their records.
  for (const auto& e : key_) {
    if (!e["deleted"].get<bool>()) continue;
    const std::string path = e["path"];
    SCOPED_TRACE(path);
    auto it = tree.find(path);
    ASSERT_NE(it, tree.end());
    EXPECT_TRUE(it->second.elem.has(Elem::DELETED));
    EXPECT_EQ(it->second.elem.link(), Elem::FROM);
    EXPECT_EQ(it->second.elem.has(Elem::DIRECTORY), e["type"] == "dir");
    if (e["type"] == "file") EXPECT_EQ(it->second.elem.size, e["size"].get<int64_t>());
  }
  // Nothing was left for the Orphans Folder, the mirror's copies of the first records were
  // not taken for further records, and names are kept as the volume has them.
  EXPECT_EQ(tree.count("/Orphans Folder"), 0u);
  EXPECT_EQ(tree.count("/$MFT"), 1u);
  EXPECT_EQ(tree.count("/$MFT-1"), 0u);
  EXPECT_EQ(tree.count("/Photos/📷 holiday.txt"), 1u);
  // The root directory is record 5 below ROOT.
  EXPECT_EQ(b->map->getNode(tree::kRootKey)->elem(0).address, 5);
  EXPECT_EQ(b->map->getNode(5)->parentKey(), tree::kRootKey);

  // Whole cylinders of the default geometry (255 heads, 63 sectors per track).
  std::ostringstream drive;
  b->map->describeDrive(drive);
  EXPECT_EQ(drive.str().rfind("ID: \nDescription: \nTotal Sectors: 64260 (Size: ", 0), 0u);
  std::ostringstream params;
  b->map->describeParameters(params, true);
  EXPECT_EQ(params.str().rfind("NTFS Drive Parameters:\nStarting LBA: X\n", 0), 0u);
  std::ostringstream node;
  b->map->describeNode(node, tree.at("/README.TXT").position, false);
  EXPECT_NE(node.str().find("---\nMFT Index: " + std::to_string(tree.at("/README.TXT").elem.address)),
            std::string::npos);
  EXPECT_NE(node.str().find("Link:\t\tGOOD\n"), std::string::npos);
}

TEST_F(NtfsMapTest, FileDataReadsBackWholeInRangesAndAsExtents) {
  auto b = buildMap(image_);
  ASSERT_TRUE(b->map);
  const auto tree = walk(*b->map);
  std::map<std::string, std::string> digests;
  for (const auto& e : key_)
    if (e["type"] == "file") digests[e["path"]] = e["sha256"];

  for (const char* path : {"/small-resident.txt", "/Recipes/border-large.dat", "/fossil-sparse.vhdx.tmp",
                           "/Compressed/pine-log.txt", "/Compressed/valley.bin", "/empty.txt",
                           "/Photos/Paper old/mint.bin", "/falcon-resident-deleted.txt"}) {
    SCOPED_TRACE(path);
    const Elem& e = tree.at(path).elem;
    Collect sink;
    EXPECT_TRUE(b->map->readFile(sink, nullptr, e));
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.ends, 1);
    EXPECT_EQ(sink.header.size, e.size);
    EXPECT_EQ(testing_support::sha256(sink.data), digests[path]);

    // Ranges: inside a sector, across sectors, clipped at the end, at the end.
    const uint64_t size = sink.data.size();
    const struct {
      uint64_t offset, length;
    } ranges[] = {{0, 100}, {5, 10}, {513, 2000}, {size > 10 ? size - 10 : 0, 100}, {size, 10}, {1, 0}};
    for (const auto& r : ranges) {
      std::string buffer(r.length, '\0');
      const int64_t got = b->map->readFileData(e, buffer.data(), r.length, r.offset);
      const uint64_t want = r.offset >= size ? 0 : std::min(r.length, size - r.offset);
      ASSERT_EQ(got, static_cast<int64_t>(want)) << r.offset << "+" << r.length;
      EXPECT_EQ(buffer.substr(0, want), sink.data.substr(std::min(r.offset, size), want));
    }
  }

  auto kinds = [&](const char* path) {
    std::vector<MediaExtentKind> out;
    for (const MediaExtent& x : b->map->fileExtents(tree.at(path).elem)) out.push_back(x.kind());
    return out;
  };
  EXPECT_EQ(kinds("/small-resident.txt"),
            (std::vector<MediaExtentKind>{MediaExtentKind::NTFS_RESIDENT_INIT, MediaExtentKind::NTFS_RESIDENT_DATA}));
  const auto compressed = kinds("/Compressed/pine-log.txt");
  ASSERT_FALSE(compressed.empty());
  EXPECT_EQ(compressed[0], MediaExtentKind::NTFS_COMPRESSED_INIT);
  EXPECT_EQ(std::count(compressed.begin(), compressed.end(), MediaExtentKind::NTFS_COMPRESSED_INIT), 1);
  const auto sparse = kinds("/fossil-sparse.vhdx.tmp");
  EXPECT_NE(std::count(sparse.begin(), sparse.end(), MediaExtentKind::SPARSE), 0);

  // The plain extents of a plain file hold its bytes on the medium.
  const Elem& large = tree.at("/Recipes/border-large.dat").elem;
  std::ifstream image(image_, std::ios::binary);
  std::string bytes;
  for (const MediaExtent& x : b->map->fileExtents(large)) {
    ASSERT_EQ(x.kind(), MediaExtentKind::PLAIN);
    std::string piece(x.length, '\0');
    image.seekg(static_cast<std::streamoff>(x.value()));
    image.read(piece.data(), static_cast<std::streamsize>(x.length));
    bytes += piece;
  }
  bytes.resize(static_cast<size_t>(large.size));
  EXPECT_EQ(testing_support::sha256(bytes), digests["/Recipes/border-large.dat"]);

  // A record that is not a file reads nothing.
  Elem missing("x", 1 << 30, -1, 10, -1);
  Collect none;
  EXPECT_FALSE(b->map->readFile(none, nullptr, missing));
  EXPECT_EQ(none.begins, 0);
  char buffer[16];
  EXPECT_EQ(b->map->readFileData(missing, buffer, sizeof buffer, 0), -5);
  EXPECT_TRUE(b->map->fileExtents(missing).empty());
  EXPECT_EQ(b->map->addressToLba(1 << 30), -1);
  EXPECT_EQ(b->map->addressToLba(5),
            static_cast<int64_t>(b->params.mftLcn * b->params.sectorsPerCluster + 5 * b->params.sectorsPerFileRecord));
}

// The walk after the analysis asks every file and folder for its named streams. What the
// analysis read answers without a read of the drive: a folder's record read again for none
// cost a record read-ahead for most folders of a large volume. A file that has streams gives
// them, read from its record.
TEST_F(NtfsMapTest, StreamsOfWhatTheAnalysisReadNeedNoFurtherReadUnlessThereAreSome) {
  auto reader = std::make_shared<testing_support::FileReader>(image_);
  auto b = buildMap(image_, 0, reader);
  ASSERT_TRUE(b->map);
  auto* map = dynamic_cast<tree::NTFSMapImpl*>(b->map.get());
  ASSERT_NE(map, nullptr);
  const auto tree = walk(*b->map);
  const size_t before = reader->reads();
  int folders = 0;
  for (const auto& e : key_) {
    if (e["deleted"].get<bool>() || e.contains("streams")) continue;
    SCOPED_TRACE(e["path"].get<std::string>());
    const auto it = tree.find(e["path"].get<std::string>());
    ASSERT_NE(it, tree.end());
    EXPECT_TRUE(map->streams(it->second.elem).empty());
    folders += e["type"] == "dir";
  }
  EXPECT_GT(folders, 5);
  EXPECT_EQ(reader->reads(), before);
  int withStreams = 0;
  for (const auto& e : key_) {
    if (!e.contains("streams")) continue;
    SCOPED_TRACE(e["path"].get<std::string>());
    const std::vector<tree::NTFSMapImpl::Stream> got = map->streams(tree.at(e["path"].get<std::string>()).elem);
    ASSERT_EQ(got.size(), e["streams"].size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, e["streams"][i]["name"].get<std::string>());
      EXPECT_EQ(got[i].size, e["streams"][i]["size"].get<uint64_t>());
    }
    ++withStreams;
  }
  EXPECT_EQ(withStreams, 2);
}

TEST_F(NtfsMapTest, DamagedCopiesStillListTheFiles) {
  NTFS_FS_PARAMS p;
  {
    auto b = buildMap(image_);
    p = b->params;
  }
  const uint64_t recordBytes = p.sectorsPerFileRecord * 512;
  auto records = [&](uint64_t lcn, uint64_t first, uint64_t count) {
    return std::pair<uint64_t, uint64_t>{lcn * p.sectorsPerCluster * 512 + first * recordBytes,
                                         count * recordBytes};
  };
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> zeroed;
  } cases[] = {
      // The runs come from the mirror's record 0.
      {"mft0.img", {records(p.mftLcn, 0, 1)}},
      // Neither copy has record 0: the runs come from the records the sector scan found.
      {"both0-3.img", {records(p.mftLcn, 0, 4), records(p.mftMirrLcn, 0, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = buildMap(damagedCopy(c.name, c.zeroed));
    ASSERT_TRUE(b->map);
    EXPECT_TRUE(b->front.messages.empty());
    expectLiveEntries(walk(*b->map));
  }
}

// Keeps what a file read delivers; far more than the volume holds means the read would not
// have ended, and ends it.
class Capped : public Collect {
public:
  struct Overrun {};
  void write(const uint8_t* bytes, uint64_t count) override {
    if (data.size() + count > (uint64_t{1} << 26)) throw Overrun{};
    Collect::write(bytes, count);
  }
};

TEST_F(NtfsMapTest, DataClaimingMoreThanTheVolumeEndsAtWhatIsReal) {
  // The sparse file's record made to claim 32 GiB: its last sparse run (252 clusters) grows to
  // 2^23 - 1 clusters, and its sizes with it.
  NTFS_FS_PARAMS p;
  uint64_t record = 0;
  {
    auto b = buildMap(image_);
    ASSERT_TRUE(b->map);
    p = b->params;
    record = static_cast<uint64_t>(walk(*b->map).at("/fossil-sparse.vhdx.tmp").elem.address);
  }
  const fs::path copy = damagedCopy("claims.img", {});
  std::string image = testing_support::readFile(copy);
  const uint64_t at = p.mftLcn * p.sectorsPerCluster * 512 + record * p.sectorsPerFileRecord * 512;
  ASSERT_EQ(image.compare(at, 4, "FILE"), 0);
  auto u16 = [&](uint64_t o) { return uint64_t(uint8_t(image[o])) | uint64_t(uint8_t(image[o + 1])) << 8; };
  auto put64 = [&](uint64_t o, uint64_t v) {
    for (int i = 0; i < 8; ++i) image[o + i] = static_cast<char>(v >> (8 * i));
  };
  uint64_t data = at + u16(at + 20);
  while (image.compare(data, 4, std::string("\x80\0\0\0", 4)) != 0) data += u16(data + 4);
  ASSERT_LT(data + 88, at + 510);  // clear of the update sequence
  uint64_t last = 0;
  for (uint64_t run = data + u16(data + 32); image[run] != 0;) {
    const uint8_t header = static_cast<uint8_t>(image[run]);
    last = run;
    run += 1 + (header & 15) + (header >> 4);
  }
  ASSERT_EQ(image.substr(last, 4), std::string("\x02\xfc\0\0", 4));
  image.replace(last, 5, std::string("\x03\xff\xff\x7f\0", 5));
  const uint64_t clusters = 768 - 252 + 0x7fffff;
  put64(data + 24, clusters - 1);      // last VCN
  put64(data + 40, clusters * 4096);   // allocated
  put64(data + 48, clusters * 4096);   // real
  testing_support::writeFile(copy, image);

  auto b = buildMap(copy);
  ASSERT_TRUE(b->map);
  const Elem e = walk(*b->map).at("/fossil-sparse.vhdx.tmp").elem;
  ASSERT_EQ(e.size, static_cast<int64_t>(clusters * 4096));
  const uint64_t volume = p.totalSectors / p.sectorsPerCluster * p.sectorsPerCluster * 512;
  std::string digest;
  for (const auto& k : key_)
    if (k["path"] == "/fossil-sparse.vhdx.tmp") digest = k["sha256"];
  // Read whole, the file ends at the volume's size: its real clusters in place, zeros after.
  // Listed with its old size, it ends there. Both report the rest as damage.
  Elem listed = e;
  listed.size = 3145728;
  const struct {
    const Elem& elem;
    uint64_t delivered;
  } reads[] = {{e, volume}, {listed, 3145728}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.elem.size);
    Capped sink;
    bool ok = true;
    ASSERT_NO_THROW(ok = b->map->readFile(sink, nullptr, r.elem));
    EXPECT_FALSE(ok);
    EXPECT_EQ(sink.ends, 1);
    EXPECT_EQ(sink.header.size, r.elem.size);
    ASSERT_EQ(sink.data.size(), r.delivered);
    EXPECT_EQ(testing_support::sha256(sink.data.substr(0, 3145728)), digest);
    EXPECT_EQ(sink.data.find_first_not_of('\0', 3145728), std::string::npos);
  }
}

TEST_F(NtfsMapTest, FilesOfAFolderWhoseRecordIsGoneGoToTheOrphansFolder) {
  uint64_t folder = 0;
  NTFS_FS_PARAMS p;
  {
    auto b = buildMap(image_);
    ASSERT_TRUE(b->map);
    p = b->params;
    folder = static_cast<uint64_t>(walk(*b->map).at("/Photos/Paper old").elem.address);
  }
  const uint64_t recordBytes = p.sectorsPerFileRecord * 512;
  auto b = buildMap(damagedCopy(
      "folder.img", {{p.mftLcn * p.sectorsPerCluster * 512 + folder * recordBytes, recordBytes}}));
  ASSERT_TRUE(b->map);
  const auto tree = walk(*b->map);
  EXPECT_EQ(tree.count("/Photos/Paper old"), 0u);
  const std::string lost = "/Orphans Folder/Orphans Folder." + std::to_string(folder);
  ASSERT_EQ(tree.count(lost), 1u);
  EXPECT_TRUE(tree.at(lost).elem.has(Elem::INVALID_DIRECTORY));
  for (const char* name : {"/channel.txt", "/mint.bin"}) {
    ASSERT_EQ(tree.count(lost + name), 1u) << name;
    EXPECT_TRUE(tree.at(lost + name).elem.has(Elem::DELETED));
  }
}

TEST_F(NtfsMapTest, FoundRecordRunsArePlacedByTheRecordNumbersTheyHold) {
  auto b = buildMap(image_);
  NTFS_FS_PARAMS p = b->params;
  const uint64_t spc = p.sectorsPerCluster, spr = p.sectorsPerFileRecord;
  ASSERT_EQ(spc % spr, 0u);
  const uint64_t mftLba = p.mftLcn * spc;
  // Neither location holds a record 0 (the MFT location now points at the boot sector's
  // cluster), so only the found runs count: records 16-39, and 24 records from 48 on.
  p.mftLcn = 1;
  p.mftMirrLcn = 0;
  NTFSDrive drive(b->driver, p, &b->found.unreadable);
  std::map<uint64_t, MftRecordRun> found = {
      {mftLba + 16 * spr, {static_cast<uint16_t>(spr), 24}},
      {mftLba + 48 * spr, {static_cast<uint16_t>(spr), 24}},
      {mftLba + 17 * spr + 1, {static_cast<uint16_t>(spr), 4}},  // not on a record boundary
      {mftLba + 20 * spr, {static_cast<uint16_t>(spr + 1), 4}},  // another record size
  };
  std::vector<::Run> runs;
  rebuildMftRunlist(runs, drive, found);
  const uint64_t perCluster = spc / spr;
  const std::vector<::Run> want = {
      {0, 16 / perCluster, 0},
      {(mftLba + 16 * spr) / spc, 24 / perCluster, 24 / perCluster},
      {0, (48 - 40) / perCluster, 0},
      {(mftLba + 48 * spr) / spc, 24 / perCluster, 24 / perCluster},
  };
  EXPECT_EQ(runs, want);
}

TEST(NtfsMapConstructionTest, NothingToBuildFrom) {
  auto driver = std::make_shared<dt::Driver>(std::make_shared<testing_support::ZeroReader>(4096), 512);
  FoundSectors found;
  FS_PARAMS params;
  {
    Front front;
    EXPECT_FALSE(tree::createMap(driver, params, found, false, front));  // kind 0
    EXPECT_TRUE(front.messages.empty());
    EXPECT_EQ(front.titles, std::vector<std::string>{"Building Tree"});
  }
  // NTFS parameters over zeros, and no file records found: the runlist cannot be made.
  params.kind = FS_PARAMS::NTFS;
  params.ntfs = NTFS_FS_PARAMS{0, 4095, 8, 4, 8, 2};
  Front front;
  EXPECT_FALSE(tree::createMap(driver, params, found, false, front));
  EXPECT_EQ(front.messages, std::vector<std::string>{tree::kNoMftRunlistMessage});
  EXPECT_TRUE(front.steps.empty());

  std::vector<::Run> runs = {::Run{1, 1, 1}};
  NTFSDrive drive(driver, params.ntfs, &found.unreadable);
  rebuildMftRunlist(runs, drive, found.mftRecordRuns);
  EXPECT_TRUE(runs.empty());
}

TEST_F(NtfsMapTest, CancellingReleasesEverythingAndPassesThrough) {
  for (int after : {1, 40, 400}) {
    SCOPED_TRACE(after);
    EXPECT_THROW(buildMap(image_, after), InterruptedException);
  }
}

} // namespace
