// The exFAT scanner on volumes made with mkfs.exfat, with file sets written into them by
// hand: names, deleted folders, labels, folders over several clusters, the recovery of
// deleted camera clips over free clusters and sizes beyond the volume; all scanned through
// the scan store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/filesystems/exfat/exfat_file_system.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/backend/media/media_read_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace fs_testing;
using testing_support::TempDir;

TEST(ExfatBootSector, Rules) {
  auto sector = [](uint8_t sectorShift, uint8_t clusterShift, uint32_t root = 4) {
    std::vector<uint8_t> s(512, 0);
    std::memcpy(s.data() + 3, "EXFAT   ", 8);
    s[0x6C] = sectorShift;
    s[0x6D] = clusterShift;
    const uint32_t count = 1000;
    std::memcpy(s.data() + 0x5C, &count, 4);
    std::memcpy(s.data() + 0x60, &root, 4);
    s[0x1FE] = 0x55;
    s[0x1FF] = 0xAA;
    return s;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"9 and 3", sector(9, 3), true},
      {"cluster shift 0", sector(9, 0), false},
      {"9 and 16", sector(9, 16), true},
      {"9 and 17", sector(9, 17), false},
      {"sector shift 8", sector(8, 3), false},
      {"sector shift 13", sector(13, 3), false},
      {"root cluster 1", sector(9, 3, 1), false},
      {"root past the heap", sector(9, 3, 1002), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkExfatBootSector(c.bytes.data(), c.bytes.size(), nullptr), c.accepted) << c.what;
  std::vector<uint8_t> s = sector(12, 13);
  ExfatBootParams p;
  ASSERT_TRUE(checkExfatBootSector(s.data(), s.size(), &p));
  EXPECT_EQ(p.bytes_per_sector, 4096u);
  EXPECT_EQ(p.bytes_per_cluster, 4096u << 13);
  s[0x1FF] = 0;
  EXPECT_FALSE(checkExfatBootSector(s.data(), s.size(), nullptr));
}

// A volume of mkfs.exfat with hand-written directory entries.
class ExfatVolumeTest : public testing::Test {
protected:
  void SetUp() override {
    registerScanners();
    if (!testing_support::haveProgram("mkfs.exfat")) GTEST_SKIP() << "mkfs.exfat is needed";
    image_ = dir_ / "exfat.img";
    ASSERT_EQ(testing_support::runCommand("truncate -s 16M '" + image_.string() +
                                          "' && mkfs.exfat -L VOLUME -c 4K '" + image_.string() +
                                          "' >/dev/null 2>&1"), 0);
    bytes_ = testing_support::readFile(image_);
    ASSERT_TRUE(checkExfatBootSector(reinterpret_cast<const uint8_t*>(bytes_.data()), 512, &p_));
    // The root's free slots start after mkfs's own entries.
    rootEnd_ = clusterOffset(p_.root_cluster);
    while (bytes_[rootEnd_] != 0) {
      if (static_cast<uint8_t>(bytes_[rootEnd_]) == 0x81)
        bitmap_ = clusterOffset(read_le32(bytes_.data() + rootEnd_ + 20));
      rootEnd_ += 32;
    }
    ASSERT_NE(bitmap_, 0u);
  }

  uint64_t clusterOffset(uint64_t c) const { return p_.heap_offset + (c - 2) * p_.bytes_per_cluster; }
  void put(uint64_t at, const std::string& data) { bytes_.replace(at, data.size(), data); }

  // One file set: file entry, stream extension, name entries.
  std::string fileSet(const std::u16string& name, bool dir, bool deleted, uint32_t first,
                      uint64_t length, bool noFatChain = true) {
    const int names = static_cast<int>((name.size() + 14) / 15);
    std::string out(32 * (2 + names), '\0');
    out[0] = static_cast<char>(deleted ? 0x05 : 0x85);
    out[1] = static_cast<char>(1 + names);
    out[4] = static_cast<char>(dir ? 0x10 : 0x20);
    const uint32_t stamp = (44u << 25) | (1u << 21) | (2u << 16) | (3u << 11);  // 2024-01-02 03:00
    std::memcpy(out.data() + 12, &stamp, 4);
    char* s = out.data() + 32;
    s[0] = static_cast<char>(deleted ? 0x40 : 0xC0);
    s[1] = static_cast<char>(noFatChain ? 0x03 : 0x01);
    s[3] = static_cast<char>(name.size());
    std::memcpy(s + 20, &first, 4);
    std::memcpy(s + 24, &length, 8);
    std::memcpy(s + 8, &length, 8);
    for (int k = 0; k < names; ++k) {
      char* n = out.data() + 64 + 32 * k;
      n[0] = static_cast<char>(deleted ? 0x41 : 0xC1);
      for (int i = 0; i < 15 && k * 15 + i < static_cast<int>(name.size()); ++i)
        std::memcpy(n + 2 + 2 * i, &name[k * 15 + i], 2);
    }
    return out;
  }
  void addToRoot(const std::string& set) {
    put(rootEnd_, set);
    rootEnd_ += set.size();
  }
  void markUsed(uint64_t c) { bytes_[bitmap_ + (c - 2) / 8] |= static_cast<char>(1 << ((c - 2) % 8)); }

  std::map<std::string, FoundNode> scan(int* status = nullptr, std::vector<NodeInfo>* volumes = nullptr) {
    testing_support::writeFile(image_, bytes_);
    Workspace workspace(dir_.path());
    QuickScan quick(image_, workspace.get());
    if (status) *status = quick.status();
    auto nodes = quick.nodes(FS_TYPE_EXFAT, volumes);
    for (auto& [path, n] : nodes) {
      std::string data;
      if (!n.folder() && n.info.data_size < (int64_t{1} << 30))
        n.fs->ops.read_data(n.fs, n.info.key, n.info.subkey & 0xFF, 0, static_cast<uint32_t>(n.info.data_size),
                            FS_FORK_DATA,
                            [](const uint8_t* b, uint32_t k, void* c) {
                              static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(b), k);
                              return true;
                            },
                            &data);
      contents_[path] = data;
    }
    return nodes;
  }

  TempDir dir_;
  stdfs::path image_;
  std::string bytes_;
  ExfatBootParams p_;
  uint64_t rootEnd_ = 0;
  uint64_t bitmap_ = 0;
  std::map<std::string, std::string> contents_;
};

TEST_F(ExfatVolumeTest, NamesDeletedFoldersAndLongFolders) {
  const uint32_t base = static_cast<uint32_t>(p_.cluster_count) - 100;
  const uint64_t bpc = p_.bytes_per_cluster;
  // Names outside Latin-1 and beyond the BMP keep every character.
  put(clusterOffset(base), "polish");
  addToRoot(fileSet(u"Łódź.txt", false, false, base, 6));
  put(clusterOffset(base + 1), "emoji");
  addToRoot(fileSet(u"\U0001F3B5 playlist.txt", false, false, base + 1, 5));
  // A deleted folder whose entries are live: everything below it counts as deleted.
  const uint32_t gone = base + 2;
  put(clusterOffset(gone), fileSet(u"inside.txt", false, false, base + 3, 4));
  put(clusterOffset(base + 3), "kept");
  addToRoot(fileSet(u"Old", true, true, gone, bpc));
  // A live folder of two clusters: its second cluster's entries are listed too.
  const uint32_t wide = base + 4;
  std::string first;
  for (int i = 0; first.size() + 96 <= bpc; ++i) first += fileSet(u"f" + std::u16string(1, u'a' + i % 26) + u".txt", false, false, base + 10, 0);
  first.resize(bpc, '\xA0');  // vendor GUID entries: passed over
  put(clusterOffset(wide), first);
  put(clusterOffset(wide + 1), fileSet(u"second-cluster.txt", false, false, base + 11, 3));
  put(clusterOffset(base + 11), "2nd");
  addToRoot(fileSet(u"Wide", true, false, wide, 2 * bpc));
  // A deleted file claiming 2^60 bytes: its consecutive clusters stop at the heap's end.
  addToRoot(fileSet(u"huge.bin", false, true, base + 50, uint64_t{1} << 60, false));

  const auto nodes = scan();
  ASSERT_TRUE(nodes.count("/0/huge.bin"));
  const NodeInfo& huge = nodes.at("/0/huge.bin").info;
  ASSERT_EQ(huge.num_data_extents, 1);  // from its first cluster to the heap's end
  EXPECT_EQ(huge.data_extents[0].length, (p_.cluster_count + 2 - (base + 50)) * bpc);
  EXPECT_EQ(huge.data_size, static_cast<int64_t>(huge.data_extents[0].length));
  ASSERT_TRUE(nodes.count("/0/Łódź.txt"));
  EXPECT_EQ(contents_["/0/Łódź.txt"], "polish");
  ASSERT_TRUE(nodes.count("/0/\U0001F3B5 playlist.txt"));
  EXPECT_EQ(contents_["/0/\U0001F3B5 playlist.txt"], "emoji");
  ASSERT_TRUE(nodes.count("/0/Old/inside.txt"));
  EXPECT_TRUE(nodes.at("/0/Old").deleted());
  EXPECT_TRUE(nodes.at("/0/Old/inside.txt").deleted());
  EXPECT_EQ(contents_["/0/Old/inside.txt"], "kept");
  ASSERT_TRUE(nodes.count("/0/Wide/second-cluster.txt"));
  EXPECT_EQ(contents_["/0/Wide/second-cluster.txt"], "2nd");
  EXPECT_FALSE(nodes.at("/0/Łódź.txt").deleted());
  EXPECT_GT(nodes.at("/0/Łódź.txt").info.mtime, 0);
}

// Files whose stated size is 2^63 or more, or merely more than the heap holds: each is
// listed with what its clusters hold (its valid data length when that fits), recovered with
// those bytes, logged, and recorded in the error list the scan reports.
TEST_F(ExfatVolumeTest, SizesBeyondTheVolumeAreClampedToTheirClustersAndReported) {
  const uint64_t bpc = p_.bytes_per_cluster;
  const uint32_t base = static_cast<uint32_t>(p_.cluster_count) - 100;
  const uint32_t last = static_cast<uint32_t>(p_.cluster_count) + 1;  // the heap's last cluster
  const uint64_t fat = p_.fat_offset * p_.bytes_per_sector;
  auto pattern = [](size_t n, int seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
    return out;
  };
  auto chain = [&](const std::vector<uint32_t>& clusters) {
    for (size_t i = 0; i < clusters.size(); ++i) {
      const uint32_t next = i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFFu;
      put(fat + 4 * uint64_t{clusters[i]}, std::string(reinterpret_cast<const char*>(&next), 4));
    }
  };
  struct Case {
    std::u16string name;
    std::vector<uint32_t> clusters;  // the FAT chain written (empty: none)
    bool noFatChain, deleted;
    uint64_t length, validLength;
    std::string data;  // what lies in its clusters from the first on
    uint64_t listed;   // the size it is listed with
  };
  const std::vector<Case> cases = {
      {u"valid-length.bin", {base, base + 3}, false, false, uint64_t{1} << 63, 5000, pattern(2 * bpc, 1), 5000},
      {u"whole-chain.bin", {base + 10, base + 12}, false, false, UINT64_MAX, UINT64_MAX, pattern(2 * bpc, 2), 2 * bpc},
      {u"to-heap-end.bin", {}, true, false, (uint64_t{1} << 63) + 1, uint64_t{1} << 63, pattern(3 * bpc, 3), 3 * bpc},
      {u"deleted.bin", {}, false, true, uint64_t{1} << 60, 100, pattern(100, 4), 100},
  };
  std::map<std::string, const Case*> byPath;
  for (const Case& c : cases) {
    const uint32_t first = c.clusters.empty() ? (c.deleted ? last - 4 : last - 2) : c.clusters[0];
    if (c.clusters.empty()) {
      put(clusterOffset(first), c.data);
    } else {
      chain(c.clusters);
      for (size_t i = 0; i < c.clusters.size(); ++i) put(clusterOffset(c.clusters[i]), c.data.substr(i * bpc, bpc));
    }
    std::string set = fileSet(c.name, false, c.deleted, first, c.length, c.noFatChain);
    std::memcpy(set.data() + 32 + 8, &c.validLength, 8);
    addToRoot(set);
    byPath["/0/" + std::string(c.name.begin(), c.name.end())] = &c;
  }
  testing_support::writeFile(image_, bytes_);
  const std::string before = testing_support::sha256OfFile(image_);

  clear_errors();
  Workspace workspace(dir_.path());
  std::unique_ptr<QuickScan> quick;
  const std::string log = testing_support::logOf([&] { quick = std::make_unique<QuickScan>(image_, workspace.get()); });
  EXPECT_EQ(quick->status(), 0);
  EXPECT_NE(testing_support::errorListText().find(std::to_string(engine_error::kExfatSizeClamped)), std::string::npos)
      << testing_support::errorListText();
  std::vector<NodeInfo> volumes;
  const auto nodes = quick->nodes(FS_TYPE_EXFAT, &volumes);
  ASSERT_EQ(volumes.size(), 1u);
  const stdfs::path destination = dir_ / "recovered";
  stdfs::create_directories(destination);
  RecoverSettings settings;
  settings.destination = norvale::u8string(destination.string());
  char written[kRecRecoveredPathSize] = {};
  FsContext* fs = quick->fs(FS_TYPE_EXFAT);
  ASSERT_EQ(fs->ops.recover_node(fs, volumes[0].key, volumes[0].subkey & 0xFF, &settings, written, sizeof written), 0);
  stdfs::path root = destination;
  for (const auto& e : stdfs::directory_iterator(destination)) root = e.path();

  for (const auto& [path, c] : byPath) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(nodes.count(path));
    EXPECT_EQ(nodes.at(path).info.data_size, static_cast<int64_t>(c->listed));
    EXPECT_EQ(testing_support::readFile(testing_support::recoveredPath(root, path.substr(2))),
              c->data.substr(0, c->listed));
    EXPECT_NE(log.find("\"" + path.substr(3) + "\" states " + std::to_string(c->length)), std::string::npos) << log;
  }
  EXPECT_EQ(testing_support::sha256OfFile(image_), before);
}

// A folder whose entries cannot be read is listed with the entries it could read and
// reported: the scan completes with errors, the error list holds the folder's code and the
// log names the folder, the byte where reading failed and the entry slots lost. The source
// is not changed.
TEST_F(ExfatVolumeTest, FoldersWhoseEntriesCannotBeReadAreReported) {
  const uint64_t bpc = p_.bytes_per_cluster;
  const uint32_t base = static_cast<uint32_t>(p_.cluster_count) - 100;
  put(clusterOffset(base), fileSet(u"lost.txt", false, false, base + 10, 4));
  addToRoot(fileSet(u"Sub", true, false, base, bpc));
  // A folder of two clusters whose second cannot be read.
  std::string first = fileSet(u"first.txt", false, false, base + 10, 4);
  first.resize(bpc, '\xA0');
  put(clusterOffset(base + 2), first);
  put(clusterOffset(base + 3), fileSet(u"second.txt", false, false, base + 10, 4));
  addToRoot(fileSet(u"Half", true, false, base + 2, 2 * bpc));
  put(clusterOffset(base + 10), "data");
  addToRoot(fileSet(u"kept.txt", false, false, base + 10, 4));
  testing_support::writeFile(image_, bytes_);
  const std::string before = testing_support::sha256OfFile(image_);

  std::unique_ptr<QuickScan> quick;
  Workspace workspace(dir_.path());
  std::string log;
  {
    media_read_test::FlakyDevice flaky(image_.string());
    for (const uint32_t c : {base, base + 3})
      media_read_test::FlakyDevice::state().bad.emplace_back(clusterOffset(c), clusterOffset(c) + bpc);
    clear_errors();
    log = testing_support::logOf([&] { quick = std::make_unique<QuickScan>(image_, workspace.get()); });
    EXPECT_EQ(quick->status(), 0);
    const auto nodes = quick->nodes(FS_TYPE_EXFAT);
    for (const char* path : {"/0/Sub", "/0/Half", "/0/Half/first.txt", "/0/kept.txt"})
      EXPECT_TRUE(nodes.count(path)) << path;
    for (const char* path : {"/0/Sub/lost.txt", "/0/Half/second.txt"}) EXPECT_FALSE(nodes.count(path)) << path;
    quick.reset();
  }
  const std::string code = std::to_string(engine_error::kExfatFolderUnreadable);
  EXPECT_EQ(testing_support::errorListText(), "[2*" + code + "]");
  // Each folder lost one cluster of entries: their count is reported.
  const std::string lost = bpc == 512 ? "the 16 entry slots there are not listed"
                                      : std::to_string(bpc / 32) + " entry slots in " + std::to_string(bpc / 512) +
                                            " unreadable pieces of 512 bytes, the first there, are not listed";
  for (const auto& [folder, cluster] : {std::pair<std::string, uint32_t>{"Sub", base}, {"Half", base + 3}})
    EXPECT_NE(log.find("exFAT: folder \"/VOLUME/" + folder + "\" could not be read: the read at byte " +
                       std::to_string(clusterOffset(cluster)) + " failed; " + lost),
              std::string::npos)
        << log;
  EXPECT_EQ(testing_support::sha256OfFile(image_), before);
  clear_errors();
}

TEST_F(ExfatVolumeTest, LabelEntryDecidesTheVolume) {
  // The label entry is the first of the root; an empty one names the folder by number.
  const uint64_t label = clusterOffset(p_.root_cluster);
  ASSERT_EQ(static_cast<uint8_t>(bytes_[label]), 0x83);
  bytes_[label + 1] = 0;
  std::vector<NodeInfo> volumes;
  int status = -1;
  scan(&status, &volumes);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_STREQ(volumes[0].name, "Partition 0");
  // A label holding a "/", a control character and an unpaired surrogate names the folder
  // made valid as an entry's name is.
  const char16_t units[] = {u'A', u'/', 0x0001, 0xD800};
  bytes_[label + 1] = 4;
  for (int i = 0; i < 4; ++i) {
    bytes_[label + 2 + 2 * i] = static_cast<char>(units[i] & 0xFF);
    bytes_[label + 3 + 2 * i] = static_cast<char>(units[i] >> 8);
  }
  volumes.clear();
  scan(&status, &volumes);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_STREQ(volumes[0].name, "A#2F#01\xEF\xBF\xBD");
  // Without a label entry the volume is not taken, even with its bitmap.
  bytes_[label] = 0x40;
  volumes.clear();
  scan(&status, &volumes);
  EXPECT_NE(status, 0);
  EXPECT_TRUE(volumes.empty());
}

// A QuickTime clip of the given atoms (type, size), the mdat filled with a pattern.
std::string clip(const std::vector<std::pair<const char*, uint32_t>>& atoms) {
  std::string out;
  for (const auto& [type, size] : atoms) {
    std::string atom(size, '\0');
    atom[0] = static_cast<char>(size >> 24);
    atom[1] = static_cast<char>(size >> 16);
    atom[2] = static_cast<char>(size >> 8);
    atom[3] = static_cast<char>(size);
    std::memcpy(atom.data() + 4, type, 4);
    for (uint32_t i = 8; i < size; ++i) atom[i] = static_cast<char>('a' + (out.size() + i) % 26);
    out += atom;
  }
  return out;
}

TEST_F(ExfatVolumeTest, DeletedClipsAreRecoveredOverFreeClusters) {
  const uint64_t bpc = p_.bytes_per_cluster;
  const uint32_t base = static_cast<uint32_t>(p_.cluster_count) - 200;
  // Clip 1: ftyp, moov and mdat in free consecutive clusters, the last one partial.
  const std::string one = clip({{"ftyp", 24}, {"moov", 3000}, {"mdat", static_cast<uint32_t>(2 * bpc + 100)}});
  put(clusterOffset(base), one);
  addToRoot(fileSet(u"20240101_120000_0001.MOV", false, true, base, one.size(), false));
  // Clip 2: after its moov an allocated cluster; the mdat continues further on, at the
  // same offset within its cluster.
  const uint32_t start = base + 20;
  const std::string head = clip({{"ftyp", 24}, {"moov", static_cast<uint32_t>(bpc + 1000)}});
  const std::string mdat = clip({{"mdat", static_cast<uint32_t>(bpc + 500)}});
  put(clusterOffset(start), head);
  markUsed(start + 2);
  const uint32_t far = start + 7;
  const uint64_t within = head.size() - bpc;  // the walk stops one cluster in
  put(clusterOffset(far) + within, mdat);
  addToRoot(fileSet(u"20240101_120000_0002.MOV", false, true, start, head.size() + mdat.size(), false));
  // A deleted file of another name gets consecutive clusters.
  put(clusterOffset(base + 40), "plain deleted");
  addToRoot(fileSet(u"note.txt", false, true, base + 40, 13, false));

  const auto nodes = scan();
  ASSERT_TRUE(nodes.count("/0/20240101_120000_0001.MOV"));
  const FoundNode& a = nodes.at("/0/20240101_120000_0001.MOV");
  EXPECT_EQ(a.info.num_data_extents, 1);
  EXPECT_EQ(a.info.data_extents[0].length, 3 * bpc);  // exactly the clusters of its bytes
  EXPECT_EQ(contents_["/0/20240101_120000_0001.MOV"], one);
  ASSERT_TRUE(nodes.count("/0/20240101_120000_0002.MOV"));
  const FoundNode& b = nodes.at("/0/20240101_120000_0002.MOV");
  ASSERT_EQ(b.info.num_data_extents, 2);
  EXPECT_EQ(b.info.data_extents[1].value(), clusterOffset(far));
  const std::string two = contents_["/0/20240101_120000_0002.MOV"];
  ASSERT_EQ(two.size(), head.size() + mdat.size());
  EXPECT_EQ(two.substr(head.size()), mdat);
  EXPECT_EQ(contents_["/0/note.txt"], "plain deleted");
}

}  // namespace
