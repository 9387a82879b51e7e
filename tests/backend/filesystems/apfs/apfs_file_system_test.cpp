// The APFS scanner on damaged copies of the fixture containers, scanned through the scan
// store as the engine scans: a lost newest checkpoint falls back to an older one, and a
// found file whose parent folder is unknown lands in a "Found.<id>" folder of the
// found-files folder, and a name that climbs out of its folder is recovered inside the
// destination. Each scan leaves its source's bytes unchanged. A cancel request during the
// analysis ends the scan with the cancel status. A deep scan offers every block to the
// module and finds the same files when it ends. Folders carry their true child counts, and
// node records read back after the catalog was written again show the new rows, not the
// ones read before, with every inline extent they name.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backend/filesystems/apfs/apfs_file_system.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/file_module.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "common/byte_order.h"
#include "common/progress.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace fs_testing;
using testing_support::fixturesDir;
using testing_support::gunzipFixture;
using testing_support::sha256OfFile;
using testing_support::TempDir;

constexpr uint32_t kBlock = 4096;

using Bytes = std::vector<uint8_t>;

Bytes readAll(const stdfs::path& path) {
  Bytes bytes(stdfs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void writeAll(const stdfs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void reseal(uint8_t* block) { write_le64(block, apfs::fletcher64(block + 8, kBlock - 8)); }

// The live (or the deleted) files of a key: path -> sha256.
std::map<std::string, std::string> keyFiles(const stdfs::path& keyPath, bool deleted = false) {
  QFile file(QString::fromStdString(keyPath.string()));
  std::map<std::string, std::string> out;
  if (!file.open(QIODevice::ReadOnly)) return out;
  const QJsonObject key = QJsonDocument::fromJson(file.readAll()).object();
  const QJsonArray entries = key.contains("volumes") ? key["volumes"].toArray()[0].toObject()["entries"].toArray()
                                                     : key["entries"].toArray();
  for (const QJsonValue& v : entries) {
    const QJsonObject e = v.toObject();
    const QString kind = e.contains("type") ? e["type"].toString() : e["kind"].toString();
    if (kind != "file" || e["deleted"].toBool() != deleted || !e.contains("sha256")) continue;
    std::string path = e["path"].toString().toStdString();
    if (path.empty() || path[0] != '/') path = "/" + path;
    out[path] = e["sha256"].toString().toStdString();
  }
  return out;
}

// Recovers one node into its own folder and returns the digest of the file written.
std::string recoveredDigest(const FoundNode& node, const stdfs::path& dir) {
  static int counter = 0;
  const stdfs::path destination = dir / ("one-" + std::to_string(counter++));
  stdfs::create_directories(destination);
  RecoverSettings settings;
  settings.destination = norvale::u8string(destination.string());
  char written[kRecRecoveredPathSize] = {};
  if (node.fs->ops.recover_node(node.fs, node.info.key, node.info.subkey & 0xFF, &settings, written,
                                sizeof written) != 0)
    return {};
  for (const auto& e : stdfs::recursive_directory_iterator(destination))
    if (e.is_regular_file()) return sha256OfFile(e.path());
  return {};
}

class ApfsScanner : public testing::Test {
protected:
  void SetUp() override {
    registerScanners();
    REQUIRE_FIXTURE(!fixturesDir().empty(), "");
  }
  TempDir dir_;
};

TEST_F(ApfsScanner, LostNewestCheckpointFallsBackToAnOlderOne) {
  const stdfs::path image = gunzipFixture("real/dfvfs-apfs.raw.gz", dir_.path(), "dfvfs-apfs.raw");
  REQUIRE_FIXTURE(!image.empty(), "real/dfvfs-apfs.raw.gz");
  Bytes bytes = readAll(image);
  ASSERT_GE(bytes.size(), size_t{16} * kBlock);
  const uint64_t newestXid = read_le64(bytes.data() + 16);
  const uint64_t descBase = read_le64(bytes.data() + 112);
  const uint32_t descBlocks = read_le32(bytes.data() + 104);
  // The newest superblock in the checkpoint area goes; block 0 gets the one before it, as
  // when the last checkpoint was torn while it was written.
  int64_t newest = -1, older = -1;
  uint64_t olderXid = 0;
  for (uint32_t i = 0; i < descBlocks; ++i) {
    const uint8_t* b = bytes.data() + (descBase + i) * kBlock;
    if (read_le32(b + 24) != 0x80000001u || std::memcmp(b + 32, "NXSB", 4) != 0) continue;
    const uint64_t xid = read_le64(b + 16);
    if (xid == newestXid) newest = descBase + i;
    else if (xid < newestXid && xid > olderXid) older = descBase + i, olderXid = xid;
  }
  ASSERT_GE(newest, 0);
  ASSERT_GE(older, 0);
  std::fill_n(bytes.begin() + newest * kBlock, kBlock, uint8_t{0xA5});
  std::copy_n(bytes.begin() + older * kBlock, kBlock, bytes.begin());
  writeAll(image, bytes);
  const std::string before = sha256OfFile(image);

  Workspace workspace(dir_.path());
  QuickScan scan(image, workspace.get());
  EXPECT_EQ(scan.status(), 0);
  std::vector<NodeInfo> volumes;
  const std::map<std::string, FoundNode> nodes = scan.nodes(FS_TYPE_APFS, &volumes);
  ASSERT_FALSE(volumes.empty());
  EXPECT_STREQ(volumes[0].name, "apfs_test");
  int found = 0;
  for (const auto& [path, sha] : keyFiles(fixturesDir() / "real/dfvfs-apfs.raw.key.json")) {
    auto it = nodes.find("/0" + path);
    if (it == nodes.end()) continue;
    ++found;
    EXPECT_EQ(recoveredDigest(it->second, dir_.path()), sha) << path;
  }
  // The files the older checkpoint already held.
  EXPECT_GE(found, 3);
  EXPECT_EQ(sha256OfFile(image), before);
}

TEST_F(ApfsScanner, FoundFileWithUnknownParentLandsInItsFoundFolder) {
  const stdfs::path image = gunzipFixture("images/apfs.img.gz", dir_.path(), "apfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/apfs.img.gz");
  Bytes bytes = readAll(image);
  // The deleted file survives only in an older copy of a tree node: its inode there is
  // pointed at a parent that no record names.
  constexpr uint64_t kLostParent = 777777;
  const std::string name = "summit-old.bin";
  int patched = 0;
  for (const uint8_t* hit = bytes.data();
       (hit = static_cast<const uint8_t*>(
            memmem(hit, bytes.size() - static_cast<size_t>(hit - bytes.data()), name.data(), name.size())));
       ++hit) {
    const size_t at = static_cast<size_t>(hit - bytes.data());
    uint8_t* block = bytes.data() + at / kBlock * kBlock;
    if (read_le32(block + 24) != 3 || read_le32(block + 28) != 0xE || !(read_le16(block + 32) & 2)) continue;
    if (read_le16(block + 32) & 1) continue;  // roots of the current tree stay as they are
    const uint32_t count = read_le32(block + 36);
    const uint32_t tableLength = read_le16(block + 42);
    const uint32_t keys = 56 + tableLength;
    for (uint32_t i = 0; i < count && i < kBlock / 8; ++i) {
      const uint8_t* toc = block + 56 + 8 * i;
      const uint32_t k = keys + read_le16(toc), v = kBlock - read_le16(toc + 4);
      const uint32_t valueLength = read_le16(toc + 6);
      if (k + 8 > kBlock || v + valueLength > kBlock || read_le64(block + k) >> 60 != 3) continue;
      const std::string_view value(reinterpret_cast<const char*>(block + v), valueLength);
      if (value.find(name) == std::string_view::npos) continue;
      write_le64(block + v, kLostParent);
      ++patched;
    }
    reseal(block);
  }
  ASSERT_GE(patched, 1);
  writeAll(image, bytes);
  const std::string before = sha256OfFile(image);

  Workspace workspace(dir_.path());
  QuickScan scan(image, workspace.get());
  EXPECT_EQ(scan.status(), 0);
  std::vector<NodeInfo> folders;
  const std::map<std::string, FoundNode> nodes = scan.nodes(FS_TYPE_APFS, &folders);
  int foundIndex = -1;
  for (size_t i = 0; i < folders.size(); ++i)
    if (std::string(folders[i].name) == "Macintosh SSD - Found Files") foundIndex = static_cast<int>(i);
  ASSERT_GE(foundIndex, 0);
  const std::string path = "/" + std::to_string(foundIndex) + "/Found." + std::to_string(kLostParent) + "/" + name;
  auto it = nodes.find(path);
  ASSERT_NE(it, nodes.end()) << path;
  EXPECT_EQ(it->second.info.data_size, 14827);
  EXPECT_EQ(recoveredDigest(it->second, dir_.path()),
            keyFiles(fixturesDir() / "images/apfs.json", true)["/Letters/Oasis/2012/Q1/" + name]);
  EXPECT_EQ(sha256OfFile(image), before);
}

TEST_F(ApfsScanner, NamesFromTheVolumeStayInsideTheDestination) {
  const stdfs::path image = gunzipFixture("real/dfvfs-apfs.raw.gz", dir_.path(), "dfvfs-apfs.raw");
  REQUIRE_FIXTURE(!image.empty(), "real/dfvfs-apfs.raw.gz");
  Bytes bytes = readAll(image);
  // Every copy of the name, in records and checksummed blocks alike, becomes a path that
  // climbs out of its folder.
  const std::string from = "another_file", to = "../../escape";
  int patched = 0;
  for (uint8_t* hit = bytes.data();
       (hit = static_cast<uint8_t*>(
            memmem(hit, bytes.size() - static_cast<size_t>(hit - bytes.data()), from.data(), from.size())));
       ++hit) {
    uint8_t* block = bytes.data() + static_cast<size_t>(hit - bytes.data()) / kBlock * kBlock;
    const bool sealed = read_le64(block) == apfs::fletcher64(block + 8, kBlock - 8);
    std::memcpy(hit, to.data(), to.size());
    if (sealed) reseal(block);
    ++patched;
  }
  ASSERT_GE(patched, 1);
  writeAll(image, bytes);

  Workspace workspace(dir_.path());
  QuickScan scan(image, workspace.get());
  ASSERT_EQ(scan.status(), 0);
  std::vector<NodeInfo> volumes;
  const std::map<std::string, FoundNode> nodes = scan.nodes(FS_TYPE_APFS, &volumes);
  auto it = nodes.find("/0/a_directory/" + to);
  ASSERT_NE(it, nodes.end()) << "the entry is listed under its own name";
  const stdfs::path destination = dir_ / "deep" / "er" / "destination";
  stdfs::create_directories(destination);
  RecoverSettings settings;
  settings.destination = norvale::u8string(destination.string());
  char written[kRecRecoveredPathSize] = {};
  FsContext* fs = scan.fs(FS_TYPE_APFS);
  ASSERT_EQ(fs->ops.recover_node(fs, volumes[0].key, volumes[0].subkey & 0xFF, &settings, written, sizeof written), 0);
  for (const auto& e : stdfs::recursive_directory_iterator(dir_ / "deep"))
    if (e.path() != dir_ / "deep" / "er") EXPECT_EQ(e.path().string().rfind(destination.string(), 0), 0u) << e.path();
  EXPECT_FALSE(stdfs::exists(dir_ / "deep" / "escape"));
  EXPECT_FALSE(stdfs::exists(dir_ / "escape"));
  bool found = false;
  for (const auto& e : stdfs::recursive_directory_iterator(destination))
    found = found || (e.is_regular_file() && sha256OfFile(e.path()) ==
                                                 "c7fbc0e821c0871805a99584c6a384533909f68a6bbe9a2a687d28d9f3b10c16");
  EXPECT_TRUE(found) << "the file is recovered inside the destination";
}

TEST_F(ApfsScanner, DeepScanClassifiesEveryBlockAndAnalysesAtTheEnd) {
  const stdfs::path image = gunzipFixture("real/dfvfs-apfs.raw.gz", dir_.path(), "dfvfs-apfs.raw");
  REQUIRE_FIXTURE(!image.empty(), "real/dfvfs-apfs.raw.gz");
  const Bytes bytes = readAll(image);
  // A deep scan keeps a reconstructed-files context: its module is there as at start-up.
  static const bool reconstructed = [] {
    cbr_init();
    std::atexit(cbr_shutdown);
    return true;
  }();
  ASSERT_TRUE(reconstructed);
  Workspace workspace(dir_.path());
  Media* media = media_new_with_path(image.c_str());
  ASSERT_NE(media, nullptr);
  media_init_characteristics(media);
  ScanContext* scan = scx_new(SCAN_TYPE_DEEP, media, workspace.get());
  ASSERT_NE(scan, nullptr);
  scx_begin(scan);
  FilModule* record = fil_module_find(fm_code("apfs"));
  ASSERT_NE(record, nullptr);
  record->scan = scan;
  record->enabled = 1;
  ASSERT_NE(record->scan_begin, nullptr);
  record->scan_begin(record);
  FsContext* fs = scx_find_fs_of_type(scan, FS_TYPE_APFS);
  ASSERT_NE(fs, nullptr);
  // The deep scan's reads, each with its position: of several lengths, so that blocks begin
  // at a read's last sector and end in the next one. The module never claims a block.
  EXPECT_EQ(record->match, nullptr);
  ASSERT_NE(record->match_run, nullptr);
  constexpr size_t kReads[] = {65536, 512, 1536, 12288, 3584};
  for (size_t at = 0, k = 0; at + 512 <= bytes.size(); ++k) {
    const size_t n = std::min(kReads[k % std::size(kReads)], (bytes.size() - at) / 512 * 512);
    record->match_run(record, bytes.data() + at, static_cast<int32_t>(n), static_cast<int64_t>(at));
    at += n;
  }
  EXPECT_EQ(fs->ops.postprocess(fs), 0);
  EXPECT_EQ(readAll(image), bytes) << "the scan never writes its source";
  record->scan = nullptr;

  std::map<std::string, FoundNode> nodes;
  for (const FoundNode& n : listTree(fs)) nodes["/" + std::to_string(n.volumeIndex) + n.path] = n;
  int found = 0;
  const auto files = keyFiles(fixturesDir() / "real/dfvfs-apfs.raw.key.json");
  for (const auto& [path, sha] : files) {
    auto it = nodes.find("/0" + path);
    if (it == nodes.end()) {
      ADD_FAILURE() << "not listed: " << path;
      continue;
    }
    ++found;
    EXPECT_EQ(recoveredDigest(it->second, dir_.path()), sha) << path;
  }
  EXPECT_EQ(found, static_cast<int>(files.size()));
  scx_end(scan, 0);
  scx_delete(&scan);
  std::vector<Media*> owned{media};
  freeMediaTree(owned);
}

TEST_F(ApfsScanner, CancelDuringTheAnalysisIsACancelStatus) {
  const stdfs::path image = gunzipFixture("real/dfvfs-apfs.raw.gz", dir_.path(), "dfvfs-apfs.raw");
  REQUIRE_FIXTURE(!image.empty(), "real/dfvfs-apfs.raw.gz");
  Workspace workspace(dir_.path());
  Media* media = media_new_with_file(image.c_str());
  ASSERT_NE(media, nullptr);
  media_init_characteristics(media);
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace.get());
  ASSERT_NE(scan, nullptr);
  scx_begin(scan);
  FsContext* fs = fs_new_of_type(scan, FS_TYPE_APFS);
  ASSERT_NE(fs, nullptr);
  progress_request_cancel();
  EXPECT_EQ(fs->ops.quick_scan(fs), -5);
  progress_reset();
  EXPECT_EQ(fs->ops.quick_scan(fs), 0);  // and a later scan works again
  scx_end(scan, 0);
  scx_delete(&scan);
  std::vector<Media*> owned{media};
  freeMediaTree(owned);
}

TEST_F(ApfsScanner, NodeRecordsFollowTheCatalogWhenItIsWrittenAgain) {
  const stdfs::path image = gunzipFixture("real/dfvfs-apfs.raw.gz", dir_.path(), "dfvfs-apfs.raw");
  REQUIRE_FIXTURE(!image.empty(), "real/dfvfs-apfs.raw.gz");
  Workspace workspace(dir_.path());
  Media* media = media_new_with_file(image.c_str());
  ASSERT_NE(media, nullptr);
  media_init_characteristics(media);
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace.get());
  ASSERT_NE(scan, nullptr);
  scx_begin(scan);
  FsContext* fs = fs_new_of_type(scan, FS_TYPE_APFS);
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->ops.quick_scan(fs), 0);
  auto* apfsFs = dynamic_cast<tl::FileSystemApfs*>(fs_module_filesystem(fs));
  ASSERT_NE(apfsFs, nullptr);
  CatDB& db = *apfsFs->db();

  // Listing reads every row once, so the rows around each listed one are held afterwards.
  const std::vector<FoundNode> listed = listTree(fs);
  const FoundNode* file = nullptr;
  int64_t last = 0;
  ASSERT_EQ(db.get_int64_for_sql("SELECT MAX(id) FROM nodes;", &last), 0);
  // Every folder's count, written from the analysis's own tally, is its rows' true number.
  int64_t wrong = -1, counted = -1;
  ASSERT_EQ(db.get_int64_for_sql("SELECT COUNT(*) FROM nodes f WHERE f.is_dir = 1 AND f.num_children != "
                                 "(SELECT COUNT(*) FROM nodes c WHERE c.pid = f.id);",
                                 &wrong),
            0);
  ASSERT_EQ(db.get_int64_for_sql("SELECT COUNT(*) FROM nodes WHERE is_dir = 1 AND num_children > 0;", &counted), 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(counted, 2);
  for (const FoundNode& n : listed)
    if (!n.folder() && n.info.id != last && !file) file = &n;
  ASSERT_NE(file, nullptr);
  const int64_t id = file->info.id;
  NodeInfo info;
  ASSERT_EQ(db.node_info(id, &info, FS_INFO_FULL), 0);
  EXPECT_STREQ(info.name, file->info.name);
  EXPECT_EQ(info.data_size, file->info.data_size);
  // Ids without a row, also beside held rows and below zero, are not found.
  for (const int64_t missing : {last + 1, int64_t{-1}, int64_t{-129}})
    EXPECT_NE(db.node_info(missing, &info, FS_INFO_FULL), 0) << missing;

  ASSERT_EQ(db.ensure_writing(), 0);
  ASSERT_EQ(db.exec(("UPDATE nodes SET name = 'renamed.bin', data_size = 7 WHERE id = " + std::to_string(id) +
                     "; DELETE FROM nodes WHERE id = " + std::to_string(last) + ";")
                        .c_str()),
            0);
  ASSERT_EQ(db.node_info(id, &info, FS_INFO_FULL), 0);
  EXPECT_STREQ(info.name, "renamed.bin");
  EXPECT_EQ(info.data_size, 7);
  EXPECT_EQ(info.id, id);
  EXPECT_NE(db.node_info(last, &info, FS_INFO_FULL), 0);

  // Every inline extent a row names is read back, however many it has: one, a few, and more
  // than the row holds (the rest live in the extents table).
  for (const int count : {1, 3, 8, 11}) {
    std::string set = "UPDATE nodes SET num_data_exts = " + std::to_string(count);
    for (int i = 0; i < 8; ++i)
      set += ", ext" + std::to_string(i) + "_start = " + std::to_string(1000 * (i + 1) + count) + ", ext" +
             std::to_string(i) + "_len = " + std::to_string(4096 * (i + 1));
    ASSERT_EQ(db.ensure_writing(), 0);
    ASSERT_EQ(db.exec((set + " WHERE id = " + std::to_string(id) + ";").c_str()), 0) << count;
    ASSERT_EQ(db.node_info(id, &info, FS_INFO_FULL), 0) << count;
    ASSERT_EQ(info.num_data_extents, count);
    for (int i = 0; i < std::min(count, kNodeInlineExtents); ++i) {
      const uint64_t start = uint64_t{info.data_extents[i].w0} | (uint64_t{info.data_extents[i].w1} << 32);
      EXPECT_EQ(start, static_cast<uint64_t>(1000 * (i + 1) + count)) << count << " " << i;
      EXPECT_EQ(info.data_extents[i].length, static_cast<uint64_t>(4096 * (i + 1))) << count << " " << i;
    }
  }

  scx_end(scan, 0);
  scx_delete(&scan);
  std::vector<Media*> owned{media};
  freeMediaTree(owned);
}

}  // namespace
