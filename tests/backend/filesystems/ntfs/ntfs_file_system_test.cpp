// The NTFS scanner on the ntfs fixture, through the scan store as the engine runs it:
// damaged copies (boot sector zeroed, $MFT record 0 zeroed, nothing usable), the extent
// kinds of resident, compressed and sparse files read back through the extent reader, the
// probe (detect, verify, volume name), the deep-scan path fed block by block, and a sparse
// run far beyond a small volume made with mkntfs. The images' bytes never change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/ntfs_file_system.h"
#include "backend/filesystems/ntfs/frtree/map_iterator.h"
#include "backend/media/extent_reader.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/progress.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/backend/media/media_read_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace fs_testing;

// An endless chain of folders, one per level: each folder's address is its level, or the
// same address at every level (a folder loop). Only what the walk uses does anything.
class ChainIterator : public tree::MapIterator {
public:
  explicit ChainIterator(bool loop) : loop_(loop) {}
  tree::Position position() const override { return {level_, 0}; }
  void setPosition(tree::Position p) override { level_ = p.key; }
  bool hasPrevious() override { return false; }
  bool hasNext() override { return false; }
  bool canGoUp() override { return level_ > 0; }
  bool canGoDown() override { return true; }
  bool previous() override { return false; }
  bool next() override { return false; }
  bool goUp() override { return level_ > 0 && --level_ >= 0; }
  bool goDown() override { return ++level_ > 0; }
  const std::string& name() const override {
    name_ = "level " + std::to_string(level_);
    return name_;
  }
  int64_t size() const override { return 0; }
  int32_t time() const override { return -1; }
  bool isDirectory() const override { return true; }
  bool isSelected() const override { return false; }
  void setSelected(bool) override {}
  bool isExpanded() const override { return false; }
  void setExpanded(bool) override {}
  bool isDeleted() const override { return false; }
  uint8_t isHidden() const override { return 0; }
  bool hasUnreadable() const override { return false; }
  bool readFile(tree::DataSink&, void*) override { return false; }
  std::vector<MediaExtent> fileExtents() override { return {}; }
  int64_t readFileData(void*, uint64_t, uint64_t) override { return -1; }
  int64_t address() const override { return loop_ ? 42 : level_; }
  int64_t addressToLba() override { return -1; }
  void setVisible(bool) override {}
  bool matchesFilter(uint32_t) const override { return true; }
  int statusText(std::string&, bool) const override { return 0; }
  std::unique_ptr<tree::MapIterator> clone() const override { return std::make_unique<ChainIterator>(*this); }

private:
  bool loop_;
  int64_t level_ = 0;
  mutable std::string name_;
};

class NtfsScannerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    image_ = testing_support::gunzipFixture("images/ntfs.img.gz", dir_->path(), "ntfs.img");
    if (image_.empty()) return;
    imageSha_ = testing_support::sha256OfFile(image_);
    std::ifstream f(testing_support::fixturesDir() / "images/ntfs.json");
    key_ = nlohmann::json::parse(f)["volumes"][0];
    const std::string bytes = testing_support::readFile(image_);
    ASSERT_GE(bytes.size(), 512u);
    ASSERT_TRUE(readNtfsParams(0, ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), 512), params_));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_FIXTURE(!image_.empty(), "images/ntfs.img.gz");
    registerScanners();
  }
  void TearDown() override {
    if (!image_.empty()) EXPECT_EQ(testing_support::sha256OfFile(image_), imageSha_);
  }

  // A quick scan of the fixture with its NTFS file system made by hand (no detection run);
  // the scan and the media go with it, also when a test stops early.
  struct HandMadeScan {
    Workspace workspace;
    Media* media = nullptr;
    ScanContext* scan = nullptr;
    tl::FileSystemNtfs* ntfs = nullptr;
    FsContext* fs = nullptr;
    explicit HandMadeScan(const stdfs::path& folder) : workspace(folder) {
      media = media_new_with_file(image_.c_str());
      if (media) scan = scx_new(SCAN_TYPE_QUICK, media, workspace.get());
      fs = scan ? fs_new_of_type(scan, FS_TYPE_NTFS) : nullptr;
      if (fs) ntfs = dynamic_cast<tl::FileSystemNtfs*>(fs_module_filesystem(fs));
    }
    ~HandMadeScan() {
      if (scan) scx_delete(&scan);
      if (!media) return;
      std::vector<Media*> owned{media};
      freeMediaTree(owned);
    }
    HandMadeScan(const HandMadeScan&) = delete;
    HandMadeScan& operator=(const HandMadeScan&) = delete;
  };

  static uint64_t mftOffset(bool mirror) {
    return (params_.startingLba + (mirror ? params_.mftMirrLcn : params_.mftLcn) * params_.sectorsPerCluster) * 512;
  }
  static uint64_t recordBytes() { return params_.sectorsPerFileRecord * 512; }

  static stdfs::path damagedCopy(const std::string& name,
                                 const std::vector<std::pair<uint64_t, uint64_t>>& zeroed) {
    const stdfs::path copy = *dir_ / name;
    stdfs::copy_file(image_, copy, stdfs::copy_options::overwrite_existing);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [offset, length] : zeroed) {
      const std::string zeros(length, '\0');
      f.seekp(static_cast<std::streamoff>(offset));
      f.write(zeros.data(), static_cast<std::streamsize>(length));
    }
    return copy;
  }

  static int liveEntriesMissing(const std::map<std::string, FoundNode>& nodes) {
    int missing = 0;
    for (const auto& e : key_["entries"]) {
      if (e["deleted"].get<bool>()) continue;
      auto it = nodes.find("/0" + e["path"].get<std::string>());
      if (it == nodes.end() || it->second.folder() != (e["type"] == "dir") ||
          (e["type"] == "file" && it->second.info.data_size != e["size"].get<int64_t>())) {
        ADD_FAILURE() << "not listed: " << e["path"];
        ++missing;
      }
    }
    return missing;
  }

  // The node's data read through the extent reader, as recovery and preview read it.
  static std::string readThroughExtents(Media* media, const FoundNode& n) {
    DynArray* array = fs_node_extents(n.fs, n.info.key, n.info.subkey & 0xFF, FS_FORK_DATA);
    if (!array) return "<no extents>";
    std::vector<MediaExtent> extents(static_cast<const MediaExtent*>(array->data),
                                     static_cast<const MediaExtent*>(array->data) + array->count);
    dynarray_free(array);
    std::string out;
    if (media_retain(media) != 0) return "<not retained>";
    MediaHolder held(media);
    MediaReadExtents reader;
    if (reader.init(media, extents.data(), static_cast<int32_t>(extents.size()),
                    [&](const uint8_t* data, int32_t count) { out.append(reinterpret_cast<const char*>(data), count); }) != 0)
      return "<init failed>";
    // In steps, as recovery reads.
    for (int64_t at = 0; at < n.info.data_size; at += 65536)
      if (const int rc = reader.read(at, static_cast<int32_t>(std::min<int64_t>(65536, n.info.data_size - at))); rc != 0)
        return "<read failed: " + std::to_string(rc) + " at " + std::to_string(at) + ">";
    // The last extent may run to its cluster's end.
    if (out.size() > static_cast<size_t>(n.info.data_size)) out.resize(static_cast<size_t>(n.info.data_size));
    return out;
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline stdfs::path image_;
  static inline std::string imageSha_;
  static inline nlohmann::json key_;
  static inline NTFS_FS_PARAMS params_;
};

TEST_F(NtfsScannerTest, DamagedCopies) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> zeroed;
    bool listed;
  };
  const uint64_t volumeEnd = (params_.startingLba + params_.totalSectors) * 512;
  const std::vector<Case> cases = {
      // Found through the backup boot sector in the volume's last sector.
      {"boot-zeroed", {{0, 512}}, true},
      // The $MFT runs come from the mirror.
      {"mft0-zeroed", {{mftOffset(false), recordBytes()}}, true},
      // No boot sector, no backup, no MFT records: nothing to build a tree from.
      {"nothing-usable",
       {{0, 512}, {volumeEnd, 512}, {mftOffset(false), 16 * recordBytes()}, {mftOffset(true), 4 * recordBytes()}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path copy = damagedCopy(std::string(c.name) + ".img", c.zeroed);
    Workspace workspace(*dir_ / c.name);
    std::string log;
    std::unique_ptr<QuickScan> scan;
    log = testing_support::logOf([&] { scan = std::make_unique<QuickScan>(copy, workspace.get()); });
    std::vector<NodeInfo> volumes;
    const auto nodes = scan->nodes(FS_TYPE_NTFS, &volumes);
    if (c.listed) {
      EXPECT_EQ(scan->status(), 0);
      ASSERT_EQ(volumes.size(), 1u);
      EXPECT_EQ(std::string(volumes[0].name), key_["label"].get<std::string>()) << "the label, read from the copies";
      EXPECT_EQ(liveEntriesMissing(nodes), 0);
    } else {
      EXPECT_TRUE(volumes.empty());
      EXPECT_TRUE(nodes.empty());
    }
  }
}

// File records that cannot be read leave their files out of the listing: the scan completes
// with errors, the error list holds the records' code and the log says how many records of
// which volume went unread and where the first lies.
TEST_F(NtfsScannerTest, FileRecordsThatCannotBeReadAreReported) {
  const uint64_t first = mftOffset(false) + 64 * recordBytes();
  Workspace workspace(*dir_ / "unread-records");
  std::unique_ptr<QuickScan> scan = std::make_unique<QuickScan>(image_, workspace.get());
  const size_t whole = scan->nodes(FS_TYPE_NTFS).size();
  scan.reset();
  std::string log;
  size_t listed = 0;
  {
    media_read_test::FlakyDevice flaky(image_.string());
    media_read_test::FlakyDevice::state().bad.emplace_back(first, first + 16 * recordBytes());
    clear_errors();
    log = testing_support::logOf([&] { scan = std::make_unique<QuickScan>(image_, workspace.get()); });
    EXPECT_EQ(scan->status(), 0);
    listed = scan->nodes(FS_TYPE_NTFS).size();
    scan.reset();
  }
  EXPECT_GT(listed, 0u);
  EXPECT_LT(listed, whole);
  EXPECT_EQ(testing_support::errorListText(),
            "[" + std::to_string(engine_error::kNtfsRecordUnreadable) + "]");
  EXPECT_NE(log.find("NTFS: 16 file records of \"/NTFSVOL\" (the first: record 64) could not be read: "
                     "the read at byte " + std::to_string(first) +
                     " failed; the files and folders they hold are not listed"),
            std::string::npos)
      << log;
  clear_errors();
}

TEST_F(NtfsScannerTest, NoMftRunlistIsReportedAndGivesNothing) {
  // A valid boot sector whose MFT and mirror hold no records: the rebuilder's message goes
  // to the log, and the scan reports failure with no volume.
  const stdfs::path copy = damagedCopy(
      "no-mft.img", {{mftOffset(false), 16 * recordBytes()}, {mftOffset(true), 4 * recordBytes()}});
  Workspace workspace(*dir_ / "no-mft");
  std::unique_ptr<QuickScan> scan;
  const std::string log =
      testing_support::logOf([&] { scan = std::make_unique<QuickScan>(copy, workspace.get()); });
  EXPECT_NE(log.find("Cannot recreate MFT runlist."), std::string::npos) << log;
  EXPECT_TRUE(scan->nodes(FS_TYPE_NTFS).empty());
}

TEST_F(NtfsScannerTest, ExtentKindsReadBackThroughTheExtentReader) {
  Workspace workspace(*dir_ / "kinds");
  QuickScan scan(image_, workspace.get());
  ASSERT_EQ(scan.status(), 0);
  const auto nodes = scan.nodes(FS_TYPE_NTFS);
  int resident = 0, compressed = 0, sparse = 0;
  for (const auto& e : key_["entries"]) {
    if (e["deleted"].get<bool>() || e["type"] != "file") continue;
    const bool isResident = e.value("resident", false), isCompressed = e.value("compressed", false),
               isSparse = e.value("sparse", false);
    if (!isResident && !isCompressed && !isSparse) continue;
    const std::string path = e["path"];
    SCOPED_TRACE(path);
    auto it = nodes.find("/0" + path);
    ASSERT_NE(it, nodes.end());
    const NodeInfo& info = it->second.info;
    ASSERT_GT(info.num_data_extents, 0);
    const MediaExtentKind first = info.data_extents[0].kind();
    if (isResident) {
      ++resident;
      EXPECT_EQ(first, MediaExtentKind::NTFS_RESIDENT_INIT);
    }
    if (isCompressed && e["size"].get<int64_t>() > 4096) {
      ++compressed;
      // The setup extent comes before the runs that use it.
      EXPECT_EQ(first, MediaExtentKind::NTFS_COMPRESSED_INIT);
      EXPECT_NE(info.flags & NodeFlags::kCompressed, 0u);
    }
    if (isSparse) {
      ++sparse;
      EXPECT_NE(info.flags & NodeFlags::kSparse, 0u);
    }
    const std::string data = readThroughExtents(scan.media(), it->second);
    EXPECT_EQ(testing_support::sha256(data), e["sha256"].get<std::string>())
        << (data.size() < 80 ? data : std::to_string(data.size()) + " bytes");
  }
  EXPECT_GT(resident, 0);
  EXPECT_GT(compressed, 0);
  EXPECT_GT(sparse, 0);
}

// A file of one written cluster pair and one sparse run stretching it to sizes far beyond
// its small volume (ntfstruncate extends it with a hole): the hole is one extent whatever
// its length, the file lists at its size, and its data reads back as the written bytes
// followed by zeros up to the very end.
// A volume's folder carries the volume's label, as a FAT or exFAT volume's does; a volume
// without one (or with blanks only) is "Partition" and its number.
TEST_F(NtfsScannerTest, AVolumeFolderIsNamedByItsLabel) {
  {
    Workspace workspace(*dir_ / "labelled");
    QuickScan scan(image_, workspace.get());
    std::vector<NodeInfo> volumes;
    scan.nodes(FS_TYPE_NTFS, &volumes);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(std::string(volumes[0].name), key_["label"].get<std::string>());
  }
  if (!testing_support::haveProgram("mkntfs")) GTEST_SKIP() << "mkntfs is needed for the volumes without a label";
  const std::pair<const char*, const char*> cases[] = {{"", "Partition 0"}, {"   ", "Partition 0"}, {"Fotos 2019", "Fotos 2019"}};
  for (const auto& [label, name] : cases) {
    SCOPED_TRACE(std::string("label \"") + label + "\"");
    const stdfs::path image = *dir_ / ("label-" + std::to_string(std::string(label).size()) + ".img");
    ASSERT_EQ(testing_support::runCommand("truncate -s 4M '" + image.string() + "' && mkntfs -F -f -q -s 512 -c 4096 " +
                                          (*label ? std::string("-L '") + label + "' " : std::string()) + "'" +
                                          image.string() + "' >/dev/null 2>&1"),
              0);
    Workspace workspace(*dir_ / ("ws-" + image.filename().string()));
    QuickScan scan(image, workspace.get());
    std::vector<NodeInfo> volumes;
    scan.nodes(FS_TYPE_NTFS, &volumes);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(std::string(volumes[0].name), name);
  }
}

TEST(NtfsHostile, SparseRunFarBeyondTheVolumeIsOneHole) {
  for (const char* tool : {"mkntfs", "ntfscp", "ntfstruncate", "ntfsinfo"})
    if (!testing_support::haveProgram(tool)) GTEST_SKIP() << tool << " is needed";
  registerScanners();
  testing_support::TempDir dir;
  std::string written(8192, '\0');
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<char>((i * 7 + i / 251 + 1) & 0xFF);
  testing_support::writeFile(dir / "sparse.bin", written);
  for (const uint64_t size : {uint64_t{1} << 40, uint64_t{1} << 59}) {
    SCOPED_TRACE(size);
    const stdfs::path image = dir / ("sparse-" + std::to_string(size) + ".img");
    const std::string img = "'" + image.string() + "'";
    std::string info;
    ASSERT_EQ(testing_support::runCommand("truncate -s 4M " + img + " && mkntfs -F -f -q -s 512 -c 4096 " + img +
                                          " >/dev/null 2>&1 && ntfscp -f " + img + " '" + (dir / "sparse.bin").string() +
                                          "' sparse.bin >/dev/null 2>&1 && ntfsinfo -F sparse.bin " + img + " 2>/dev/null",
                                          &info),
              0);
    const size_t inode = info.find("Dumping Inode ");
    ASSERT_NE(inode, std::string::npos) << info;
    ASSERT_EQ(testing_support::runCommand("ntfstruncate " + img + " " + std::to_string(std::stoull(info.substr(inode + 14))) +
                                          " " + std::to_string(size) + " >/dev/null 2>&1"),
              0);
    const std::string before = testing_support::sha256OfFile(image);

    Workspace workspace(dir / ("ws-" + std::to_string(size)));
    QuickScan scan(image, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    const auto nodes = scan.nodes(FS_TYPE_NTFS);
    ASSERT_TRUE(nodes.count("/0/sparse.bin"));
    const FoundNode& n = nodes.at("/0/sparse.bin");
    EXPECT_EQ(n.info.data_size, static_cast<int64_t>(size));
    EXPECT_NE(n.info.flags & NodeFlags::kSparse, 0u);
    DynArray* array = fs_node_extents(n.fs, n.info.key, n.info.subkey & 0xFF, FS_FORK_DATA);
    ASSERT_NE(array, nullptr);
    std::vector<MediaExtent> extents(static_cast<const MediaExtent*>(array->data),
                                     static_cast<const MediaExtent*>(array->data) + array->count);
    dynarray_free(array);
    // The written clusters, then the hole: one extent each.
    ASSERT_EQ(extents.size(), 2u);
    EXPECT_EQ(extents[0].kind(), MediaExtentKind::PLAIN);
    EXPECT_EQ(extents[1].kind(), MediaExtentKind::SPARSE);
    EXPECT_EQ(extents[0].length + extents[1].length, size);

    // The start and the last bytes, as recovery and preview read them.
    std::string head, tail;
    std::string* sink = &head;
    ASSERT_EQ(media_retain(scan.media()), 0);
    {
      MediaHolder held(scan.media());
      MediaReadExtents reader;
      ASSERT_EQ(reader.init(scan.media(), extents.data(), static_cast<int32_t>(extents.size()),
                            [&](const uint8_t* d, int32_t k) { sink->append(reinterpret_cast<const char*>(d), k); }),
                0);
      EXPECT_EQ(reader.read(0, 65536), 0);
      sink = &tail;
      EXPECT_EQ(reader.read(static_cast<int64_t>(size) - 65536, 65536), 0);
    }
    EXPECT_EQ(head, written + std::string(65536 - written.size(), '\0'));
    EXPECT_EQ(tail, std::string(65536, '\0'));
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

TEST_F(NtfsScannerTest, ProbeDetectsVerifiesAndNamesTheVolume) {
  tl::FileModuleNtfs module;
  Media* media = media_new_with_file(image_.c_str());
  ASSERT_NE(media, nullptr);
  media_init_characteristics(media);
  {
    tl::FileSystemNtfs ntfs(nullptr, &module);
    EXPECT_TRUE(ntfs.detect(media));
    EXPECT_TRUE(ntfs.verify(media));
    char name[64];
    EXPECT_EQ(ntfs.volume_name(media, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), key_.value("label", std::string()));
    char tiny[4];
    EXPECT_EQ(ntfs.volume_name(media, tiny, sizeof tiny), 0);
    EXPECT_EQ(std::strlen(tiny), 3u);
  }
  std::vector<Media*> owned{media};
  freeMediaTree(owned);

  // Boot sector zeroed: detected through the backup; a record's name cut short fails verify.
  const std::string bytes = testing_support::readFile(image_);
  const uint64_t record2 = mftOffset(false) + 2 * recordBytes();
  std::string record(bytes.substr(record2, recordBytes()));
  const std::string utf16 = std::string("$\0L\0o\0g\0F\0i\0l\0e\0", 16);
  const size_t at = record.find(utf16);
  ASSERT_NE(at, std::string::npos);
  const stdfs::path copy = damagedCopy("probe.img", {{0, 512}});
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(record2 + at + 14));
    f.write("X\0", 2);
  }
  Media* damaged = media_new_with_file(copy.c_str());
  ASSERT_NE(damaged, nullptr);
  media_init_characteristics(damaged);
  {
    tl::FileSystemNtfs ntfs(nullptr, &module);
    EXPECT_TRUE(ntfs.detect(damaged));
    EXPECT_FALSE(ntfs.verify(damaged));
  }
  std::vector<Media*> more{damaged};
  freeMediaTree(more);
}

TEST_F(NtfsScannerTest, CancelBecomesStatusMinus5) {
  Workspace workspace(*dir_ / "cancel");
  Media* media = media_new_with_file(image_.c_str());
  ASSERT_NE(media, nullptr);
  media_init_characteristics(media);
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace.get());
  ASSERT_NE(scan, nullptr);
  scx_begin(scan);
  FsContext* fs = fs_new_of_type(scan, FS_TYPE_NTFS);
  ASSERT_NE(fs, nullptr);
  progress_request_cancel();
  // The rebuilder's callback throws; the exception ends inside the scanner.
  EXPECT_EQ(fs->ops.quick_scan(fs), -5);
  progress_reset();
  scx_end(scan, 0);
  scx_delete(&scan);
  std::vector<Media*> owned{media};
  freeMediaTree(owned);
}

// The caches finish builds from the rows as they were written match those a reader builds
// from the table: parents found before and after a parentless row, and each change made to
// the table behind the writer's back (which must send finish back to the table).
TEST_F(NtfsScannerTest, CachesOfTheWrittenRowsMatchThoseOfTheTable) {
  const std::vector<std::string> changes = {
      "", "UPDATE nodes SET data_size = 99 WHERE id = 2;", "UPDATE nodes SET pid = 6 WHERE id = 5;",
      "DELETE FROM nodes WHERE id = 6;", "DELETE FROM nodes;",
      "INSERT INTO nodes (name, fs_id, fs_pid, pid, is_dir, data_size) VALUES ('z', 15, 10, 1, 0, 3);"};
  for (size_t c = 0; c < changes.size(); ++c) {
    SCOPED_TRACE(changes[c]);
    HandMadeScan made(*dir_ / ("noted" + std::to_string(c)));
    ASSERT_NE(made.ntfs, nullptr);
    auto* db = dynamic_cast<tl::NtfsDB*>(made.ntfs->db());
    ASSERT_NE(db, nullptr);
    struct Row {
      int64_t fs_id, fs_pid, pid;
      bool dir;
      int64_t size;
    };
    // Row 1's parent comes later (row 4), row 3's came before (row 1), row 4 has none.
    const Row rows[] = {{10, 40, 0, true, 0},  {11, 10, 1, false, 7},          {12, 10, 0, true, 0},
                        {40, 999, 0, true, 0}, {13, 12, 3, false, int64_t{1} << 40}, {14, 10, 1, true, 0},
                        {16, 14, 6, false, 0}};
    for (const Row& r : rows) {
      tl::NtfsNodeRecord record;
      record.fs_id = r.fs_id;
      record.fs_pid = r.fs_pid;
      record.pid = r.pid;
      record.is_dir = r.dir;
      record.data_size = r.size;
      ASSERT_EQ(db->write_node("n", record, {}), 0);
    }
    if (!changes[c].empty()) ASSERT_EQ(db->exec(changes[c].c_str()), 0);
    ASSERT_EQ(db->finish(false), 0);
    ASSERT_EQ(db->ensure_reading(), 0);
    tl::NtfsDB fresh(made.fs);  // builds its caches from the table
    ASSERT_EQ(fresh.ensure_reading(), 0);
    EXPECT_EQ(db->totals().folders, fresh.totals().folders);
    EXPECT_EQ(db->totals().files, fresh.totals().files);
    EXPECT_EQ(db->totals().bytes, fresh.totals().bytes);
    EXPECT_EQ(db->key_count(), fresh.key_count());
    for (int64_t id = 0; id <= 9; ++id) {
      SCOPED_TRACE(id);
      bool dirA = false, dirB = false;
      int64_t sizeA = -1, sizeB = -1;
      db->get_node(id, &dirA, &sizeA);
      fresh.get_node(id, &dirB, &sizeB);
      EXPECT_EQ(dirA, dirB);
      EXPECT_EQ(sizeA, sizeB);
      int64_t* a = nullptr;
      int64_t* b = nullptr;
      const int na = db->children_keynums(id, &a);
      const int nb = fresh.children_keynums(id, &b);
      EXPECT_EQ(std::vector<int64_t>(a, a + std::max(na, 0)), std::vector<int64_t>(b, b + std::max(nb, 0)));
      free(a);
      free(b);
    }
    if (c == 0) {
      // Without a change: row 1 hangs below row 4, row 3 below row 1, and the counts are stored.
      int64_t* kids = nullptr;
      const int n = db->children_keynums(4, &kids);
      EXPECT_EQ(std::vector<int64_t>(kids, kids + std::max(n, 0)), std::vector<int64_t>{1});
      free(kids);
      int64_t count = -1;
      ASSERT_EQ(db->get_int64_for_sql("SELECT num_children FROM nodes WHERE id = 1;", &count), 0);
      EXPECT_EQ(count, 3);
    }
  }
}

// Rows of differing extent counts, each after a row with more: every row keeps its own name
// and extents, no pair of an earlier row is left in a later one, and what is read back
// matches what was written (the ninth extent on goes to the extents table).
TEST_F(NtfsScannerTest, CatalogRowsKeepTheirOwnNamesAndExtents) {
  HandMadeScan made(*dir_ / "rows");
  ASSERT_NE(made.ntfs, nullptr);
  auto* db = dynamic_cast<tl::NtfsDB*>(made.ntfs->db());
  ASSERT_NE(db, nullptr);
  struct Case {
    std::string name;
    size_t extents;
  };
  const std::vector<Case> cases = {{"a name longer than any short string keeps", 9},
                                   {"b", 0},
                                   {"eight.bin", 8},
                                   {"two", 2},
                                   {"", 1},
                                   {"none at all", 0}};
  auto extentsOf = [](size_t row, size_t count) {
    std::vector<MediaExtent> out;
    for (size_t i = 0; i < count; ++i) out.push_back(MediaExtent::plain(1000000 * row + 4096 * i, 512 + i));
    return out;
  };
  std::vector<int64_t> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    tl::NtfsNodeRecord record;
    record.fs_id = 100 + static_cast<int64_t>(i);
    record.fs_pid = 99;
    record.data_size = 1000;
    ASSERT_EQ(db->write_node(cases[i].name, record, extentsOf(i, cases[i].extents)), 0);
    ids.push_back(db->last_row_id());
  }
  auto checkInfo = [&](size_t i) {
    SCOPED_TRACE(cases[i].name);
    const size_t inlined = std::min<size_t>(cases[i].extents, kNodeInlineExtents);
    NodeInfo info;
    ASSERT_EQ(db->node_info(ids[i], &info, 0), 0);
    EXPECT_EQ(std::string(info.name), cases[i].name);
    ASSERT_EQ(info.num_data_extents, static_cast<int32_t>(cases[i].extents));
    const std::vector<MediaExtent> want = extentsOf(i, cases[i].extents);
    for (size_t e = 0; e < kNodeInlineExtents; ++e) {
      const MediaExtent none;
      const MediaExtent& expected = e < inlined ? want[e] : none;
      EXPECT_EQ(info.data_extents[e].value(), expected.value()) << e;
      EXPECT_EQ(info.data_extents[e].length, expected.length) << e;
    }
  };
  std::string pairs = "SELECT 0";
  for (const ColumnSpec& c : CatDB::inline_extent_columns()) pairs += " + (" + c.name + " IS NOT NULL)";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const size_t inlined = std::min<size_t>(cases[i].extents, kNodeInlineExtents);
    int64_t stored = -1;
    ASSERT_EQ(db->get_int64_for_sql((pairs + " FROM nodes WHERE id = " + std::to_string(ids[i]) + ";").c_str(), &stored), 0);
    EXPECT_EQ(stored, static_cast<int64_t>(2 * inlined));
    checkInfo(i);
    const std::vector<MediaExtent> want = extentsOf(i, cases[i].extents);
    std::vector<MediaExtent> overflow;
    ASSERT_EQ(db->get_extents(ids[i], FS_FORK_DATA, &overflow), 0);
    ASSERT_EQ(overflow.size(), cases[i].extents - inlined);
    for (size_t e = 0; e < overflow.size(); ++e) EXPECT_EQ(overflow[e].value(), want[inlined + e].value());
  }
  // Read together, as a listing reads a folder's rows, rows of one, several and no extents
  // give the same records as read one by one.
  db->expect_nodes(ids.data(), static_cast<int>(ids.size()));
  for (size_t i = 0; i < cases.size(); ++i) checkInfo(i);
  db->expect_nodes(nullptr, 0);
}

TEST_F(NtfsScannerTest, WalksEndAtTheDepthLimitAndAtFolderLoops) {
  HandMadeScan made(*dir_ / "walks");
  tl::FileSystemNtfs* ntfs = made.ntfs;
  ASSERT_NE(ntfs, nullptr);
  ASSERT_EQ(ntfs->db()->ensure_writing(), 0);
  struct Case {
    bool loop;
    int64_t rows;
    size_t cutLines;
  };
  // Every level down to the limit is written, nothing below it (one log line where it is
  // cut); a folder met again is written but not entered.
  for (const Case& c : {Case{false, tl::FileSystemNtfs::kMaxLevel + 1, 1}, Case{true, 2, 0}}) {
    SCOPED_TRACE(c.loop ? "loop" : "deep");
    ChainIterator it(c.loop);
    tl::FileSystemNtfs::Walk walk;
    walk.nextFsId = 1000000 * (c.loop ? 2 : 1);
    const int64_t first = walk.nextFsId;
    int64_t counter = 0;
    bool ok = false;
    const std::string log = testing_support::logOf([&] { ok = ntfs->recurseMapIterator(it, 0, 3, walk, counter); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(walk.nextFsId - first, c.rows);
    EXPECT_EQ(walk.written, c.rows);
    size_t lines = 0;
    for (size_t at = log.find("level: "); at != std::string::npos; at = log.find("level: ", at + 1)) ++lines;
    EXPECT_EQ(lines, c.cutLines) << log;
    EXPECT_EQ(it.position().key, 0);  // back where it started
  }
}

TEST_F(NtfsScannerTest, DeepScanFedBlockByBlock) {
  Workspace workspace(*dir_ / "deep");
  Media* media = media_new_with_file(image_.c_str());
  ASSERT_NE(media, nullptr);
  media_init_characteristics(media);
  // A scan context to hold the catalog (the deep scan's own reconstructed-files context is
  // not needed here: the blocks go straight to the scanner).
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace.get());
  ASSERT_NE(scan, nullptr);
  scx_begin(scan);
  FsContext* fs = fs_new_of_type(scan, FS_TYPE_NTFS);
  ASSERT_NE(fs, nullptr);
  auto* ntfs = dynamic_cast<tl::FileSystemNtfs*>(fs_module_filesystem(fs));
  ASSERT_NE(ntfs, nullptr);
  ntfs->newDeepScan(media);
  const std::string bytes = testing_support::readFile(image_);
  for (size_t at = 0; at + 512 <= bytes.size(); at += 512)
    ntfs->detectStart(media, reinterpret_cast<const uint8_t*>(bytes.data() + at), 512, static_cast<int64_t>(at));
  EXPECT_EQ(ntfs->postprocess(), 0);
  std::map<std::string, FoundNode> nodes;
  for (const FoundNode& n : listTree(fs)) nodes["/" + std::to_string(n.volumeIndex) + n.path] = n;
  EXPECT_EQ(liveEntriesMissing(nodes), 0);
  scx_end(scan, 0);
  scx_delete(&scan);
  std::vector<Media*> owned{media};
  freeMediaTree(owned);
}

// The deep scan hands the sector scan whole reads: pieces as the reader hands them out, a
// few sectors, and one sector at a time all list the same tree.
TEST_F(NtfsScannerTest, DeepScanFedWholeReadsListsWhatBlocksDo) {
  const std::string bytes = testing_support::readFile(image_);
  std::map<std::string, FoundNode> reference;
  for (const size_t piece : {size_t{512}, size_t{1536}, size_t{65536}, size_t{65536 + 2048}}) {
    SCOPED_TRACE(piece);
    Workspace workspace(*dir_ / ("reads" + std::to_string(piece)));
    Media* media = media_new_with_file(image_.c_str());
    ASSERT_NE(media, nullptr);
    media_init_characteristics(media);
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace.get());
    ASSERT_NE(scan, nullptr);
    scx_begin(scan);
    FsContext* fs = fs_new_of_type(scan, FS_TYPE_NTFS);
    ASSERT_NE(fs, nullptr);
    auto* ntfs = dynamic_cast<tl::FileSystemNtfs*>(fs_module_filesystem(fs));
    ASSERT_NE(ntfs, nullptr);
    ntfs->newDeepScan(media);
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      ntfs->detectStart(media, reinterpret_cast<const uint8_t*>(bytes.data() + at), static_cast<uint32_t>(n),
                        static_cast<int64_t>(at));
    }
    EXPECT_EQ(ntfs->postprocess(), 0);
    std::map<std::string, FoundNode> nodes;
    for (const FoundNode& n : listTree(fs)) nodes["/" + std::to_string(n.volumeIndex) + n.path] = n;
    EXPECT_EQ(liveEntriesMissing(nodes), 0);
    if (reference.empty()) {
      reference = nodes;
      EXPECT_FALSE(reference.empty());
    } else {
      EXPECT_EQ(nodes.size(), reference.size());
      for (const auto& [path, node] : reference) EXPECT_EQ(nodes.count(path), 1u) << path;
    }
    scx_end(scan, 0);
    scx_delete(&scan);
    std::vector<Media*> owned{media};
    freeMediaTree(owned);
  }
}

}  // namespace
