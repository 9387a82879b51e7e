// The MFT record reader on the ntfs fixture (a 32 MiB volume written by ntfs-3g): the $MFT
// runs from record 0 and, with record 0 zeroed, from the mirror; records by number; file
// data (resident, plain, sparse, compressed) against the answer key; the volume bitmap;
// unreadable sectors inside a file; and damaged records. The image never changes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/ntfs_drive.h"
#include "backend/filesystems/ntfs/frtree/volume_params.h"
#include "tests/support/fixtures.h"
#include "tests/support/readers.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FileReader;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A drive and reader over an image, with the sectors in bad unreadable (and known so).
struct Volume {
  explicit Volume(const fs::path& image, std::set<uint64_t> bad = {}) {
    reader = std::make_shared<FileReader>(image, bad);
    auto driver = std::make_shared<dt::Driver>(reader, 512);
    Bytes boot(512);
    EXPECT_TRUE(driver->read(0, 1, boot.data()));
    EXPECT_TRUE(readNtfsParams(0, ByteView(boot.data(), 512), params));
    for (uint64_t s : bad) unreadable.addUnreadableSector(s);
    unreadable.consolidate();
    drive = std::make_unique<NTFSDrive>(driver, params, &unreadable);
    file = std::make_unique<NtfsFileReader>(drive.get());
  }
  std::shared_ptr<FileReader> reader;
  NTFS_FS_PARAMS params;
  UnreadableList unreadable;
  std::unique_ptr<NTFSDrive> drive;
  std::unique_ptr<NtfsFileReader> file;
};

// The file name of the current record (the first $FILE_NAME that is not a DOS name).
std::string currentName(NtfsFileReader& r) {
  std::vector<AttributeRef> names;
  r.cache().findAttributes(names, ntfs::kAttrFileName, nullptr, 0);
  for (const AttributeRef& a : names) {
    Bytes v;
    if (!r.readAttributeValue(v, 1000, {a}) || v.size() < 66 || v[65] == 2) continue;
    if (v.size() < 66u + 2 * v[64]) continue;
    return ntfs::utf16ToUtf8(v.data() + 66, v[64]);
  }
  return {};
}

// The unnamed $DATA of the current record, read whole.
bool readData(NtfsFileReader& r, Bytes& out) {
  DataInfo d;
  if (!r.dataInfo(d)) return false;
  out.assign(d.size, 0);
  ntfs::BufferDataReader reader(&r, out);
  return reader.readData(d);
}

std::string sha(const Bytes& b) { return testing_support::sha256(std::string(b.begin(), b.end())); }

class NtfsDriveTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    image_ = testing_support::gunzipFixture("images/ntfs.img.gz", dir_->path(), "ntfs.img");
    if (image_.empty()) return;
    imageSha_ = testing_support::sha256OfFile(image_);
    // Record numbers of the files by name, and the sizes and digests of the key.
    Volume v(image_);
    if (!v.file->loadMftRunlist(false)) return;
    for (uint64_t n = 0; n < 200; ++n)
      if (v.file->openRecord(n) && !v.file->isDeleted()) records_[currentName(*v.file)] = n;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_FIXTURE(!image_.empty(), "images/ntfs.img.gz");
  }
  void TearDown() override {
    if (!image_.empty()) {
      EXPECT_EQ(testing_support::sha256OfFile(image_), imageSha_);
    }
  }
  static uint64_t record(const std::string& name) {
    auto it = records_.find(name);
    EXPECT_NE(it, records_.end()) << name;
    return it == records_.end() ? 0 : it->second;
  }
  fs::path copyImage(const std::string& name) {
    const fs::path copy = *dir_ / name;
    fs::copy_file(image_, copy, fs::copy_options::overwrite_existing);
    return copy;
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline fs::path image_;
  static inline std::string imageSha_;
  static inline std::map<std::string, uint64_t> records_;
};

TEST_F(NtfsDriveTest, MftRunsAndRecordsByNumber) {
  Volume v(image_);
  ASSERT_TRUE(v.file->loadMftRunlist(false));
  ASSERT_FALSE(v.file->mftRunlist().empty());
  EXPECT_EQ(v.file->mftRunlist()[0].firstCluster, v.params.mftLcn);

  // The system files sit at fixed numbers, each naming itself in its header.
  const std::vector<std::pair<uint64_t, std::string>> system = {
      {0, "$MFT"}, {1, "$MFTMirr"}, {2, "$LogFile"}, {3, "$Volume"}, {5, "."}, {6, "$Bitmap"}};
  for (const auto& [n, name] : system) {
    ASSERT_TRUE(v.file->openRecord(n)) << n;
    EXPECT_EQ(currentName(*v.file), name);
    EXPECT_EQ(v.file->recordNumberInHeader(), static_cast<int64_t>(n));
    EXPECT_EQ(v.file->isDirectory(), n == 5) << n;
  }
  // Record n lies where the runs put it.
  const uint64_t spc = v.params.sectorsPerCluster;
  EXPECT_EQ(v.file->recordLba(0), v.params.mftLcn * spc);
  EXPECT_EQ(v.file->recordLba(3), v.params.mftLcn * spc + 3 * v.params.sectorsPerFileRecord);

  // $MFT read through its own runs holds the records at their places.
  ASSERT_TRUE(v.file->openRecord(0));
  Bytes mft;
  ASSERT_TRUE(readData(*v.file, mft));
  const uint64_t recordBytes = 512 * v.params.sectorsPerFileRecord;
  ASSERT_GE(mft.size(), 64 * recordBytes);
  EXPECT_EQ(std::string(mft.begin() + 5 * recordBytes, mft.begin() + 5 * recordBytes + 4), "FILE");

  // The volume name, as the front end reads it.
  ASSERT_TRUE(v.file->openRecord(3));
  Bytes label;
  ASSERT_TRUE(v.file->readAttribute(label, 1000, 0x60, nullptr, 0));
  EXPECT_EQ(ntfs::utf16ToUtf8(label.data(), static_cast<uint32_t>(label.size() / 2)), "NTFSVOL");

  // Records the volume has not used yet, or past the MFT, do not open.
  EXPECT_FALSE(v.file->openRecord(mft.size() / recordBytes));
  EXPECT_FALSE(v.file->openRecord(uint64_t{1} << 47));

  // The root's record as a person reads it.
  std::ostringstream dumped;
  v.file->dumpRecord(dumped, 5);
  const std::string text = dumped.str();
  EXPECT_EQ(text.rfind("MFT Index: 5, LBA: " + std::to_string(v.file->recordLba(5)) + "\n", 0), 0u);
  for (const char* line : {"\t\tFile Name:\t'.'\n", "\tType:\tINDEX_ROOT\n", "\t$END\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("Invalid"), std::string::npos);
  EXPECT_EQ(text.find("Out Of Range"), std::string::npos);
}

TEST_F(NtfsDriveTest, FileDataMatchesTheKey) {
  struct Case {
    const char* name;
    uint64_t size;
    const char* sha256;
    bool resident;
  } cases[] = {
      {"small-resident.txt", 102, nullptr, true},
      {"border-large.dat", 700000, "14ddd507524f743d9de19aa45ef4215518a3681fb583c91160edad290663ad61", false},
      {"fossil-sparse.vhdx.tmp", 3145728, nullptr, false},
      {"pine-log.txt", 400000, "29605ebd8b54d1d9569c5435da45f771fdd9d777dcc048d135fa2301b9664fa0", false},
      {"valley.bin", 50000, "eaea3e773265c84dd082926ffbf24c2d62e5c036fec2291b156903e4ceb8c1c0", false},
      {"empty.txt", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true},
  };
  // The two without a digest here are checked through the key file.
  std::map<std::string, std::string> key;
  {
    std::ifstream f(testing_support::fixturesDir() / "images/ntfs.json");
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (const char* path : {"/small-resident.txt", "/fossil-sparse.vhdx.tmp"}) {
      const size_t at = text.find(std::string("\"path\": \"") + path + "\"");
      ASSERT_NE(at, std::string::npos) << path;
      const size_t s = text.find("\"sha256\": \"", at);
      key[path + 1] = text.substr(s + 11, 64);
    }
  }
  Volume v(image_);
  ASSERT_TRUE(v.file->loadMftRunlist(false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(v.file->openRecord(record(c.name)));
    DataInfo d;
    ASSERT_TRUE(v.file->dataInfo(d));
    EXPECT_EQ(d.resident, c.resident);
    EXPECT_FALSE(v.file->hasUnreadable(d));
    Bytes data;
    ASSERT_TRUE(readData(*v.file, data));
    EXPECT_EQ(data.size(), c.size);
    EXPECT_EQ(sha(data), c.sha256 ? std::string(c.sha256) : key[c.name]);
  }
}

// Records are read ahead in chunks that end with the MFT's runs. With the runs cut short to
// a few clusters (fewer records than a chunk holds, and not a whole chunk), every record
// they hold reads exactly as through the whole runs, and the first one past them is refused.
TEST_F(NtfsDriveTest, RecordsOfShortMftRunsReadAsThroughTheWholeRuns) {
  Volume whole(image_), cut(image_);
  ASSERT_TRUE(whole.file->loadMftRunlist(false));
  const ::Run first = whole.file->mftRunlist().at(0);
  const uint64_t spc = whole.params.sectorsPerCluster;
  const uint64_t spr = whole.params.sectorsPerFileRecord;
  for (uint64_t records : {uint64_t{1}, uint64_t{5}, uint64_t{37}}) {
    const uint64_t clusters = (records * spr + spc - 1) / spc;
    ASSERT_LE(clusters, first.clusters);
    cut.file->setMftRunlist({::Run{first.firstCluster, clusters, clusters}});
    const uint64_t held = clusters * spc / spr;
    int opened = 0;
    for (uint64_t n = 0; n < held; ++n) {
      const bool opens = whole.file->openRecord(n);
      ASSERT_EQ(cut.file->openRecord(n), opens) << clusters << " clusters, record " << n;
      if (!opens) continue;
      ++opened;
      const ByteView a = whole.file->cache().recordView(n), b = cut.file->cache().recordView(n);
      ASSERT_EQ(a.size(), b.size());
      EXPECT_TRUE(std::equal(a.data(), a.data() + a.size(), b.data())) << n;
    }
    EXPECT_GT(opened, 0);
    EXPECT_FALSE(cut.file->openRecord(held)) << clusters;
  }
}

// Read-ahead chunks outlive their reader: the next reader is handed them with the last
// one's records still in them. Where its own chunk read fails (an unreadable sector among the
// records), a record there must not open from those leftovers; the chunk's other records
// read one by one as through an intact volume.
TEST_F(NtfsDriveTest, ChunksHandedOnServeNoRecordOfTheirLastReader) {
  const uint64_t n = record("border-large.dat");
  Volume intact(image_);
  ASSERT_TRUE(intact.file->loadMftRunlist(false));
  const uint64_t lba = intact.file->recordLba(n);
  {
    Volume last(image_);
    ASSERT_TRUE(last.file->loadMftRunlist(false));
    for (uint64_t r = 0; r < 64; ++r) last.file->openRecord(r);
    ASSERT_TRUE(last.file->openRecord(n));
  }
  Volume v(image_, {lba});
  ASSERT_TRUE(v.file->loadMftRunlist(false));
  EXPECT_FALSE(v.file->openRecord(n));
  for (uint64_t r = n > 4 ? n - 4 : 1; r < n + 4; ++r) {
    if (r == n) continue;
    const bool opens = intact.file->openRecord(r);
    ASSERT_EQ(v.file->openRecord(r), opens) << r;
    if (!opens) continue;
    const ByteView a = intact.file->cache().recordView(r), b = v.file->cache().recordView(r);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.size(), b.data())) << r;
  }
}

TEST_F(NtfsDriveTest, MftRecordZeroLostIsReadThroughTheMirror) {
  Volume intact(image_);
  ASSERT_TRUE(intact.file->loadMftRunlist(false));
  const std::vector<::Run> runs = intact.file->mftRunlist();
  const uint64_t lba = intact.file->recordLba(0);

  const fs::path damaged = copyImage("mft0.img");
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(lba * 512));
    f.write(std::string(512 * intact.params.sectorsPerFileRecord, '\0').data(),
            static_cast<std::streamsize>(512 * intact.params.sectorsPerFileRecord));
  }
  const std::string before = testing_support::sha256OfFile(damaged);
  Volume v(damaged);
  EXPECT_FALSE(v.file->loadMftRunlist(false));
  ASSERT_TRUE(v.file->loadMftRunlist(true));
  EXPECT_EQ(v.file->mftRunlist(), runs);
  EXPECT_FALSE(v.file->openRecord(0));
  ASSERT_TRUE(v.file->openRecord(record("border-large.dat")));
  Bytes data;
  ASSERT_TRUE(readData(*v.file, data));
  EXPECT_EQ(sha(data), "14ddd507524f743d9de19aa45ef4215518a3681fb583c91160edad290663ad61");
  EXPECT_EQ(testing_support::sha256OfFile(damaged), before);
}

TEST_F(NtfsDriveTest, VolumeBitmapMarksTheClustersFilesUse) {
  Volume v(image_);
  ASSERT_TRUE(v.file->loadMftRunlist(false));
  ASSERT_TRUE(v.file->openRecord(6));
  Bytes bits;
  ASSERT_TRUE(readData(*v.file, bits));
  const uint64_t clusters = v.drive->clusterCount();
  ASSERT_GE(bits.size() * 8, clusters);
  auto used = [&](uint64_t c) { return (bits[c / 8] >> (c % 8)) & 1; };
  EXPECT_TRUE(used(0));  // the boot sector
  uint64_t checked = 0;
  for (const char* name : {"$MFT", "border-large.dat", "fossil-sparse.vhdx.tmp", "pine-log.txt"}) {
    ASSERT_TRUE(v.file->openRecord(record(name))) << name;
    DataInfo d;
    ASSERT_TRUE(v.file->dataInfo(d));
    for (const ::Run& r : d.runs)
      for (uint64_t c = r.firstCluster; c < r.firstCluster + r.stored; ++c, ++checked)
        ASSERT_TRUE(used(c)) << name << " cluster " << c;
  }
  EXPECT_GT(checked, 170u);

  // The records of one file, marked in a bit set of the MFT's records.
  Bitmap records(64);
  ASSERT_TRUE(v.file->openRecord(6));
  v.file->markRecords(records);
  EXPECT_TRUE(records.get(6));
  EXPECT_EQ(records.setCount(), 1u);
}

TEST_F(NtfsDriveTest, UnreadableSectorsInsideAFileBecomeTheFiller) {
  Volume intact(image_);
  ASSERT_TRUE(intact.file->loadMftRunlist(false));
  ASSERT_TRUE(intact.file->openRecord(record("border-large.dat")));
  DataInfo d;
  ASSERT_TRUE(intact.file->dataInfo(d));
  Bytes good;
  ASSERT_TRUE(readData(*intact.file, good));
  const uint64_t bad = intact.drive->clusterToLba(d.runs[0].firstCluster) + 9;  // sector 9 of the data

  Volume v(image_, {bad});
  ASSERT_TRUE(v.file->loadMftRunlist(false));
  ASSERT_TRUE(v.file->openRecord(record("border-large.dat")));
  ASSERT_TRUE(v.file->dataInfo(d));
  EXPECT_TRUE(v.file->hasUnreadable(d));
  Bytes data;
  EXPECT_FALSE(readData(*v.file, data));
  ASSERT_EQ(data.size(), good.size());
  EXPECT_TRUE(isUnreadableFiller(data.data() + 9 * 512, 512));
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 9 * 512, good.begin()));
  EXPECT_TRUE(std::equal(data.begin() + 10 * 512, data.end(), good.begin() + 10 * 512));
}

TEST_F(NtfsDriveTest, RecordsAsTreeElementsAndDirectoryIndexes) {
  Volume v(image_);
  ASSERT_TRUE(v.file->loadMftRunlist(false));
  tree::Elem e;
  ASSERT_TRUE(v.file->openRecord(record("small-resident.txt")));
  ASSERT_TRUE(v.file->getNodeInfo(e));
  EXPECT_EQ(e.name, "small-resident.txt");
  EXPECT_EQ(e.address, 5);
  EXPECT_EQ(e.size, 102);
  EXPECT_GT(e.time, 1500000000);
  EXPECT_EQ(e.link(), tree::Elem::FROM);
  EXPECT_FALSE(e.has(tree::Elem::DIRECTORY) || e.has(tree::Elem::DELETED));
  ASSERT_TRUE(v.file->openRecord(record("Photos")));
  ASSERT_TRUE(v.file->getNodeInfo(e));
  EXPECT_TRUE(e.has(tree::Elem::DIRECTORY));
  EXPECT_EQ(e.size, 0);

  // The root lists its live entries; a deleted file's own record says where it was.
  std::vector<tree::Elem> root;
  ASSERT_TRUE(v.file->openRecord(5));
  ASSERT_TRUE(v.file->readIndex(root));
  std::set<std::string> names;
  for (const tree::Elem& x : root) names.insert(x.name);
  for (const char* name : {"$MFT", "Cache", "Photos", "README.TXT", "fossil-sparse.vhdx.tmp"})
    EXPECT_TRUE(names.count(name)) << name;
  EXPECT_FALSE(names.count("summit-deleted.txt"));
  bool deletedFound = false;
  for (uint64_t n = 16; n < 1000 && !deletedFound; ++n) {
    if (!v.file->openRecord(n) || !v.file->isDeleted() || !v.file->getNodeInfo(e)) continue;
    if (e.name == "summit-deleted.txt") {
      deletedFound = true;
      EXPECT_TRUE(e.has(tree::Elem::DELETED));
      EXPECT_EQ(e.address, 5);
      EXPECT_EQ(e.size, 3350);
      Bytes data;
      ASSERT_TRUE(readData(*v.file, data));
      EXPECT_EQ(sha(data), "2bf760743f5ff7c3637eeca1f25afac83cdd58ccf3fd9345b209ffa03f9e5c44");
    }
  }
  EXPECT_TRUE(deletedFound);

  // A folder of 300 files (one deleted) spreads its index over blocks below the root.
  std::vector<tree::Elem> cache;
  ASSERT_TRUE(v.file->openRecord(record("Cache")));
  ASSERT_TRUE(v.file->readIndex(cache));
  ASSERT_EQ(cache.size(), 299u);
  EXPECT_EQ(cache.capacity(), cache.size());  // kept for the whole walk, without spare room
  std::set<std::string> cacheNames;
  for (const tree::Elem& x : cache) cacheNames.insert(x.name);
  EXPECT_EQ(cacheNames.size(), 299u);
  EXPECT_TRUE(cacheNames.count("item-0000 slate.txt"));
  EXPECT_TRUE(cacheNames.count("item-0299 raven.txt"));
  EXPECT_FALSE(cacheNames.count("item-0150 sand.txt"));
  for (size_t i = 1; i < cache.size(); ++i) EXPECT_GT(cache[i].index, cache[i - 1].index);
}

// What a folder listing or a record's own element says, field by field.
std::string describe(bool ok, const std::vector<tree::Elem>& elems) {
  std::string out = ok ? "ok" : "failed";
  for (const tree::Elem& e : elems)
    out += "\n" + e.name + " " + std::to_string(e.address) + " " + std::to_string(e.index) + " " +
           std::to_string(e.size) + " " + std::to_string(e.time) + " " + std::to_string(e.flags) +
           " " + std::to_string(e.hidden);
  return out;
}

TEST_F(NtfsDriveTest, OneReaderGoingFromRecordToRecordReadsWhatFreshReadersDo) {
  // The reader keeps its buffers (index blocks, attribute lists, the data runs) from one
  // record to the next: a deep folder after a shallow one and back, and every record in
  // turn, must read as a reader that starts afresh reads them.
  Volume shared(image_);
  ASSERT_TRUE(shared.file->loadMftRunlist(false));
  const uint64_t folders[] = {record("Cache"), 5, record("Photos"), record("Cache"), 5};
  for (const uint64_t n : folders) {
    Volume fresh(image_);
    ASSERT_TRUE(fresh.file->loadMftRunlist(false));
    std::vector<tree::Elem> a, b;
    ASSERT_TRUE(shared.file->openRecord(n) && fresh.file->openRecord(n)) << n;
    const bool okA = shared.file->readIndex(a), okB = fresh.file->readIndex(b);
    EXPECT_TRUE(okA) << n;
    EXPECT_EQ(describe(okA, a), describe(okB, b)) << n;
  }
  int compared = 0;
  for (uint64_t n = 0; n < 200; ++n) {
    Volume fresh(image_);
    ASSERT_TRUE(fresh.file->loadMftRunlist(false));
    if (!fresh.file->openRecord(n)) {
      EXPECT_FALSE(shared.file->openRecord(n)) << n;
      continue;
    }
    ASSERT_TRUE(shared.file->openRecord(n)) << n;
    tree::Elem a, b;
    const bool okA = shared.file->getNodeInfo(a), okB = fresh.file->getNodeInfo(b);
    EXPECT_EQ(describe(okA, {a}), describe(okB, {b})) << n;
    DataInfo da, db;
    const bool dataA = shared.file->dataInfo(da), dataB = fresh.file->dataInfo(db);
    EXPECT_EQ(dataA, dataB) << n;
    EXPECT_EQ(da.size, db.size) << n;
    EXPECT_EQ(da.resident, db.resident) << n;
    EXPECT_EQ(da.valueRecord, db.valueRecord) << n;
    EXPECT_EQ(da.valueOffset, db.valueOffset) << n;
    EXPECT_TRUE(da.runs == db.runs) << n;
    compared += okA ? 1 : 0;
  }
  EXPECT_GT(compared, 20);
}

TEST_F(NtfsDriveTest, IndexSubnodePointingBackIsRefused) {
  // The Cache folder's index: a root over one block whose entries point to leaf blocks.
  // The block's second pointer is made to repeat its first, so the walk would read one
  // leaf twice.
  const fs::path damaged = copyImage("loop.img");
  std::string image = testing_support::readFile(damaged);
  const std::string item = std::string("i\0t\0e\0m\0-\0", 10);
  uint64_t patched = 0;
  for (uint64_t at = 0; at + 4096 <= image.size() && patched == 0; at += 4096) {
    const ByteView block(reinterpret_cast<const uint8_t*>(image.data()) + at, 4096);
    if (image.compare(at, 4, "INDX") != 0 || image.find(item, at) >= at + 4096) continue;
    std::vector<uint32_t> pointers;
    for (uint32_t e = 24 + block.getLE32(24); e + 16 <= 4096;) {
      const uint32_t length = block.getLE16(e + 8);
      if (length < 16) break;
      if (block.getU8(e + 12) & 1) pointers.push_back(e + length - 8);
      if (block.getU8(e + 12) & 2) break;
      e += length;
    }
    // Stride ends hold the update sequence: use a pointer clear of them.
    if (pointers.size() < 3 || pointers[1] % 512 > 502) continue;
    image.replace(at + pointers[1], 8, image.substr(at + pointers[0], 8));
    patched = at;
  }
  ASSERT_NE(patched, 0u);
  testing_support::writeFile(damaged, image);

  Volume v(damaged);
  ASSERT_TRUE(v.file->loadMftRunlist(false));
  ASSERT_TRUE(v.file->openRecord(record("Cache")));
  std::vector<tree::Elem> out;
  EXPECT_FALSE(v.file->readIndex(out));
  EXPECT_LT(out.size(), 299u);
  EXPECT_GT(out.size(), 0u);  // the entries read before the damage

  // Nothing of the damaged walk is left over for the next folder the reader walks.
  std::vector<tree::Elem> root;
  ASSERT_TRUE(v.file->openRecord(5));
  ASSERT_TRUE(v.file->readIndex(root));
  EXPECT_TRUE(std::any_of(root.begin(), root.end(), [](const tree::Elem& e) { return e.name == "Cache"; }));
  EXPECT_TRUE(std::none_of(root.begin(), root.end(),
                           [](const tree::Elem& e) { return e.name.rfind("item-", 0) == 0; }));
}

} // namespace

// A file's record whose last sector cannot be read, right after a good record was read into
// the same place (the chunk around it fails too, so it is read on its own), opens with the
// sectors before it only: nothing of the earlier record stands in for the lost one. The good
// record opens again as before.
TEST_F(NtfsDriveTest, ARecordReadInPartKeepsNothingOfTheRecordReadBeforeIt) {
  Volume intact(image_);
  ASSERT_TRUE(intact.file->loadMftRunlist(false));
  const uint64_t n = record("border-large.dat");
  const uint64_t spr = intact.params.sectorsPerFileRecord;
  const uint64_t spc = intact.params.sectorsPerCluster;
  const ::Run first = intact.file->mftRunlist().at(0);
  ASSERT_LT((n + 1) * spr, first.clusters * spc);
  ASSERT_TRUE(intact.file->openRecord(0));
  const ByteView kept = intact.file->cache().recordView(0);
  const Bytes good(kept.data(), kept.data() + kept.size());
  const uint64_t last = intact.drive->clusterToLba(first.firstCluster) + (n + 1) * spr - 1;

  Volume v(image_, {last});
  ASSERT_TRUE(v.file->loadMftRunlist(false));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(v.file->openRecord(0)) << round;
    const ByteView again = v.file->cache().recordView(0);
    EXPECT_TRUE(std::equal(again.data(), again.data() + again.size(), good.begin(), good.end())) << round;
    ASSERT_TRUE(v.file->openRecord(n)) << round;
    const uint32_t readable = v.file->cache().readableBytes(n);
    EXPECT_EQ(readable, (spr - 1) * (kept.size() / spr)) << round;
    const ByteView part = v.file->cache().recordView(n);
    // The lost sector's bytes are cleared (its last two, the update sequence's place, aside).
    EXPECT_TRUE(std::all_of(part.data() + readable, part.data() + part.size() - 2, [](uint8_t b) { return b == 0; }))
        << round;
  }
}

// A failing drive is asked for a bad sector once. A walk that goes back and forth between two
// bad records in two chunks of records costs each chunk's read, each record's own and each
// record's bad sector on its own (a file's record read in part up to it), once: the other
// records of a failed chunk are read one by one, and the bad ones are not asked for again,
// however often they are opened. A record whose first sector fails does not open; one whose
// second sector fails opens with its first.
TEST_F(NtfsDriveTest, BadRecordsAreAskedOfTheDriveOnce) {
  Volume intact(image_);
  ASSERT_TRUE(intact.file->loadMftRunlist(false));
  const uint64_t a = record("border-large.dat"), b = 200;  // 128 records (128 KiB) a chunk
  ASSERT_TRUE(intact.file->openRecord(b));
  ASSERT_NE(a / 128, b / 128);
  Volume v(image_, {intact.file->recordLba(a), intact.file->recordLba(b) + 1});
  ASSERT_TRUE(v.file->loadMftRunlist(false));
  ASSERT_EQ(v.reader->badReads(), 0u);
  for (int round = 0; round < 3; ++round) {
    for (const uint64_t bad : {a, b}) {
      EXPECT_EQ(v.file->openRecord(bad), bad == b) << round;
      EXPECT_TRUE(v.file->recordUnread()) << round;
      for (const uint64_t near : {bad - 1, bad + 1}) {
        ASSERT_EQ(v.file->openRecord(near), intact.file->openRecord(near)) << near;
      }
    }
    EXPECT_EQ(v.reader->badReads(), 6u) << round;
  }
}
