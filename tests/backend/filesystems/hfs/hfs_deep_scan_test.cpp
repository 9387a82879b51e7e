// The HFS module inside deep and deleted-files scans, over the hfsplus fixture edited for
// the case: JPEG files in its catalog (so that the carving side and the catalog side of the
// layout inference meet), its volume headers wiped, and JPEG remains in its free blocks.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_deep_scan.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/media/extent_reader.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
#include "common/virtual_file.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "tests/backend/filesystems/hfs/hfs_fixture_volume.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/fixtures.h"

namespace {

namespace stdfs = std::filesystem;
using testing_support::readFile;
using testing_support::sha256OfFile;
using testing_support::writeFile;

constexpr uint32_t kBlock = 4096;  // the fixture's allocation block size

struct Planted {
  std::string name;  // the file's name after the edit
  uint32_t block;    // its first allocation block
  std::string jpeg;
};

uint8_t* at(std::string& s, size_t offset) { return reinterpret_cast<uint8_t*>(s.data()) + offset; }

// Turns about a third of the fixture's "note NNN word.txt" files into JPEG files of that
// name with ".jpg": the JPEG's bytes in the file's first block, its size as the file's
// size. Irregular choice, so that the starts do not repeat at one spacing.
std::vector<Planted> plantJpegFiles(std::string& image) {
  std::vector<Planted> out;
  const uint32_t blockSize = read_be32(at(image, 1024 + 40));
  const uint64_t catStart = uint64_t{read_be32(at(image, 1024 + 288))} * blockSize;
  const uint64_t catLength = uint64_t{read_be32(at(image, 1024 + 292))} * blockSize;
  if (blockSize != kBlock || catStart + catLength > image.size()) return out;
  const uint32_t nodeSize = read_be16(at(image, catStart + 32));
  if (nodeSize < 512 || nodeSize > catLength) return out;
  for (uint64_t n = 0; n < catLength / nodeSize; ++n) {
    const uint64_t node = catStart + n * nodeSize;
    if (static_cast<uint8_t>(image[node + 8]) != 0xFF) continue;
    const int records = read_be16(at(image, node + 10));
    for (int r = 0; r < records; ++r) {
      const uint32_t rec = read_be16(at(image, node + nodeSize - 2 - 2 * r));
      if (rec + 8 > nodeSize) break;
      const uint32_t keyLength = read_be16(at(image, node + rec));
      const uint32_t units = read_be16(at(image, node + rec + 6));
      uint32_t data = rec + 2 + keyLength;
      data += data & 1;
      if (data + 112 > nodeSize || rec + 8 + 2 * units > nodeSize) continue;
      if (read_be16(at(image, node + data)) != 2) continue;  // file records only
      std::string name;
      for (uint32_t u = 0; u < units; ++u) name += static_cast<char>(read_be16(at(image, node + rec + 8 + 2 * u)));
      if (name.rfind("note ", 0) != 0 || name.size() < 8 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
      const uint32_t number = static_cast<uint32_t>(std::stoul(name.substr(5, 3)));
      if ((number * 2654435761u >> 7) % 3 != 0) continue;
      const uint32_t first = read_be32(at(image, node + data + 104));
      const uint64_t where = uint64_t{first} * blockSize;
      if (first == 0 || where + kBlock > image.size()) continue;
      std::string jpeg = deep_scan_test::smallJpeg(number, 300 + (number * 97) % 3000);
      std::memcpy(at(image, where), jpeg.data(), jpeg.size());
      write_be64(at(image, node + data + 88), jpeg.size());
      for (int k = 0; k < 3; ++k)
        write_be16(at(image, node + rec + 8 + 2 * (units - 3 + k)), static_cast<uint16_t>("jpg"[k]));
      name.replace(name.size() - 3, 3, "jpg");
      out.push_back({name, first, std::move(jpeg)});
    }
  }
  return out;
}

// The volume's allocation bitmap, read through the allocation file's first extent.
std::vector<uint8_t> bitmapOf(std::string& image, uint64_t volumeOffset) {
  const uint8_t* vh = at(image, volumeOffset + 1024);
  const uint32_t blockSize = read_be32(vh + 40);
  const uint32_t totalBlocks = read_be32(vh + 44);
  const uint64_t start = volumeOffset + uint64_t{read_be32(vh + 128)} * blockSize;
  const uint64_t bytes = (totalBlocks + 7) / 8;
  if (start + bytes > image.size()) return {};
  return std::vector<uint8_t>(at(image, start), at(image, start) + bytes);
}

bool blockUsed(const std::vector<uint8_t>& bitmap, uint64_t block) {
  return block / 8 < bitmap.size() && (bitmap[block / 8] & (0x80 >> (block % 8))) != 0;
}

// Reads of an image file through the file layer, noted while `on` is set.
class ReadRecorder {
 public:
  struct State {
    bool on = false;
    std::vector<std::pair<int64_t, int64_t>> reads;  // position, length
  };
  explicit ReadRecorder(std::string path) : path_(std::move(path)) {
    state() = State{};
    static const VirtualFileOps ops = [] {
      VirtualFileOps o;
      o.read = &ReadRecorder::read;
      return o;
    }();
    vfile_register(path_.c_str(), std::make_shared<VirtualFile>(&ops));
  }
  ~ReadRecorder() { vfile_unregister(path_.c_str()); }
  static State& state() {
    static State s;
    return s;
  }

 private:
  static int read(FileRecord* record, void* buffer, int32_t length) {
    const ssize_t n = ::pread(record->fd, buffer, static_cast<size_t>(length), record->position);
    if (n > 0) {
      if (state().on) state().reads.emplace_back(record->position, n);
      record->position += n;
    }
    return static_cast<int>(n);
  }
  std::string path_;
};

// A module that only marks matching: on from the modules' prepare to their end of matching,
// and optionally a cancel request as matching begins.
struct MatchingProbe : FilModule {
  static inline bool cancel = false;
};

class HfsDeepScanTest : public deep_scan_test::DeepScanTest {
 protected:
  void SetUp() override {
    deep_scan_test::DeepScanTest::SetUp();
    abl_registry_reset();
    hfs_init();
    ASSERT_NE(hfs_module(), nullptr);
    acceptSmallFiles();
    auto* probe = new MatchingProbe();
    probe->prepare = [](FilModule*) {
      ReadRecorder::state().on = true;
      if (MatchingProbe::cancel) progress_request_cancel();
      return 0;
    };
    probe->end_matching = [](FilModule*) {
      ReadRecorder::state().on = false;
      return 0;
    };
    fil_module_register(probe, fm_code("prb "));
    MatchingProbe::cancel = false;
  }
  void TearDown() override {
    progress_reset();
    deep_scan_test::DeepScanTest::TearDown();
    abl_registry_reset();
  }

  std::string fixture() {
    const auto path = testing_support::gunzipFixture("images/hfsplus.img.gz", dir.path(), "hfsplus");
    return path.empty() ? std::string() : readFile(path);
  }

  // A deep scan of the image that ended well, and its HFS context: null, the failure noted,
  // when the scan did not run or holds no HFS context.
  FsContext* deepScanHfs(const stdfs::path& image, ScanContext** scan = nullptr) {
    int status = -1;
    ScanContext* s = deepScan(image, &status);
    if (scan) *scan = s;
    if (!s) return nullptr;
    EXPECT_EQ(status, 0);
    FsContext* fs = scx_find_fs_of_type(s, FS_TYPE_HFS);
    EXPECT_NE(fs, nullptr);
    return fs;
  }

  // A deleted-files scan begun on the image, and the file system it detects there: null, the
  // failure noted, when the scan or the detection did not happen.
  FsContext* beginDeletedScan(const stdfs::path& image, ScanContext** scan) {
    Media* m = media_new_with_path(image.c_str());
    if (m) media.push_back(m);
    *scan = m ? scx_new(SCAN_TYPE_DELETED, m, workspace) : nullptr;
    if (*scan) scx_begin(*scan);
    FsContext* fs = *scan ? fs_detect(*scan) : nullptr;
    EXPECT_NE(fs, nullptr) << image;
    return fs;
  }
};

// Both volume headers of an HFS+ volume at 1 MiB on a bare disk wiped: the deep scan reads
// the catalog from the nodes it meets, the layout inference puts allocation block 0 at
// 1 MiB with 4,096-byte blocks, and every JPEG file of the catalog reads back whole
// through the extents of its catalog entry.
TEST_F(HfsDeepScanTest, JpegFilesOfAVolumeWithoutHeadersReadBackThroughTheInferredLayout) {
  std::string image = fixture();
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  const std::vector<Planted> planted = plantJpegFiles(image);
  ASSERT_GE(planted.size(), 20u);
  const int64_t volume = 1 << 20;
  std::string disk = std::string(volume, '\0') + image + std::string(volume, '\0');
  std::memset(at(disk, volume + 1024), 0, 512);
  std::memset(at(disk, volume + image.size() - 1024), 0, 512);
  const stdfs::path path = dir.path() / "disk.img";
  writeFile(path, disk);
  const std::string before = sha256OfFile(path);

  ScanContext* scan = nullptr;
  FsContext* fs = deepScanHfs(path, &scan);
  ASSERT_NE(fs, nullptr);
  auto* ctx = reinterpret_cast<HfsFsContext*>(fs);
  int32_t blockSize = 0;
  int64_t offset = -1;
  ASSERT_EQ(hfs_current_layout(ctx, &blockSize, &offset), 0);
  EXPECT_EQ(blockSize, 4096);
  EXPECT_EQ(offset, volume);
  const std::vector<AblEntry> clues = abl_copy_sorted(ctx->abl_table, 0);
  ASSERT_FALSE(clues.empty());
  EXPECT_NE(abl_offset_sources(clues[0]).find("correlation"), std::string::npos) << abl_offset_sources(clues[0]);
  EXPECT_GT(ctx->n_hfsp_leafs, 0);
  EXPECT_EQ(ctx->n_hfsp_vhs, 0);

  std::map<std::string, fs_testing::FoundNode> byName;
  for (const fs_testing::FoundNode& n : fs_testing::listTree(fs)) byName[n.path] = n;
  int equal = 0;
  for (const Planted& p : planted) {
    auto it = byName.find("/Taxes/Many/" + p.name);
    if (it == byName.end()) {
      ADD_FAILURE() << "not in the tree: " << p.name;
      continue;
    }
    DynArray* extents = fs->ops.extents(fs, it->second.info.key, it->second.info.subkey & 0xFF, FS_FORK_DATA);
    ASSERT_NE(extents, nullptr) << p.name;
    std::string bytes;
    for (int32_t i = 0; i < extents->count; ++i) {
      const MediaExtent& e = static_cast<const MediaExtent*>(extents->data)[i];
      if (e.kind() == MediaExtentKind::PLAIN && e.value() + e.length <= disk.size())
        bytes += disk.substr(e.value(), e.length);
    }
    dynarray_free(extents);
    // The extents cover whole blocks; the file is its size's first bytes.
    EXPECT_EQ(it->second.info.data_size, static_cast<int64_t>(p.jpeg.size())) << p.name;
    if (bytes.size() >= p.jpeg.size() && bytes.compare(0, p.jpeg.size(), p.jpeg) == 0)
      ++equal;
    else
      ADD_FAILURE() << "differs: " << p.name << " (" << bytes.size() << " bytes)";
  }
  EXPECT_EQ(equal, static_cast<int>(planted.size()));
  // The carving side found them too, at the places the layout gives.
  int carvedJpegs = 0;
  for (const deep_scan_test::Carved& c : carved(scan))
    for (const Planted& p : planted)
      if (c.start == volume + int64_t{p.block} * kBlock && c.size == static_cast<int64_t>(p.jpeg.size())) ++carvedJpegs;
  EXPECT_EQ(carvedJpegs, static_cast<int>(planted.size()));
  EXPECT_EQ(sha256OfFile(path), before);
}

// An intact volume: when the deep scan begins, the silenced quick scan notes the catalog's
// nodes ("rqs", sorted by position) without writing items, and the deep scan still reads
// from the medium's start (every header and catalog node matched).
TEST_F(HfsDeepScanTest, IntactVolumeNotesItsCatalogNodesWhenTheScanBegins) {
  hfs_test::FixtureVolume volume(dir.path());
  REQUIRE_FIXTURE(volume.ok(), "images/hfsplus.img.gz");
  FsContext* fs = deepScanHfs(volume.path);
  ASSERT_NE(fs, nullptr);
  auto* ctx = reinterpret_cast<HfsFsContext*>(fs);
  EXPECT_EQ(ctx->n_hfsp_vhs, 2);
  EXPECT_GE(ctx->n_hfsp_leafs, static_cast<int32_t>(volume.leaves.size()));
  char path[4096];
  ASSERT_EQ(get_file_path(fs->storage, "rqs", path, sizeof path), 0);
  const std::string rqs = readFile(path);
  ASSERT_GE(rqs.size(), 16 * volume.leaves.size());
  ASSERT_EQ(rqs.size() % 16, 0u);
  std::vector<int64_t> positions;
  for (size_t i = 0; i < rqs.size(); i += 16) {
    positions.push_back(static_cast<int64_t>(read_le64(rqs.data() + i)));
    EXPECT_EQ(read_le32(rqs.data() + i + 8), volume.node_size);
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  for (uint32_t leaf : volume.leaves)
    EXPECT_TRUE(std::binary_search(positions.begin(), positions.end(), volume.nodePosition(leaf))) << leaf;
}

// A medium without HFS: the module's context of the scan stays empty and shows no volume,
// and the carving is what it is without the module.
TEST_F(HfsDeepScanTest, AMediumWithoutHfsShowsNoVolume) {
  const auto path = testing_support::gunzipFixture("images/carve.img.gz", dir.path(), "carve");
  REQUIRE_FIXTURE(!path.empty(), "images/carve.img.gz");
  const std::string before = sha256OfFile(path);
  ScanContext* scan = nullptr;
  FsContext* fs = deepScanHfs(path, &scan);
  ASSERT_NE(fs, nullptr);
  EXPECT_LE(fs_root_child_count(fs), 0);
  // The fixture's files of the carved types (JPEG, PNG, GIF, TIFF, MP3; MP4, QuickTime, WAV;
  // ZIP, Office and compound documents; gzip, bzip2; HTML, RTF; SQLite; XML, BMP), as without
  // the module.
  EXPECT_EQ(carved(scan).size(), 40u);
  EXPECT_EQ(sha256OfFile(path), before);
}

// Every sector dressed as the start of a B-tree node: the matcher reads the nodes' bytes
// beside the scan, but no byte of the medium more than a few times.
TEST_F(HfsDeepScanTest, NodeLookalikesDoNotMultiplyTheReads) {
  std::string image(4 << 20, '\0');
  for (size_t at = 0; at < image.size(); at += 512) {
    image[at + 8] = '\xFF';
    image[at + 11] = '\x01';
  }
  const stdfs::path path = dir.path() / "lookalikes.img";
  writeFile(path, image);
  ReadRecorder recorder(path.string());
  ReadRecorder::state().on = true;
  int status = -1;
  ASSERT_NE(deepScan(path, &status), nullptr);
  EXPECT_EQ(status, 0);
  uint64_t bytes = 0;
  for (const auto& [position, length] : ReadRecorder::state().reads) bytes += static_cast<uint64_t>(length);
  EXPECT_GE(bytes, image.size());
  EXPECT_LE(bytes, 4 * image.size());
}

// A JPEG left in free blocks (a deleted file's remains) is found by the deleted-files scan;
// JPEG files in blocks the volume uses are never read. While matching, every read lies in free blocks
// and together they cover the free space exactly. A cancel as matching begins reads
// nothing and builds nothing; a volume with no free block reads nothing and still
// ends well.
TEST_F(HfsDeepScanTest, DeletedFilesScanReadsOnlyFreeBlocks) {
  std::string image = fixture();
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  // JPEG files the volume uses: never read, never found.
  const std::vector<Planted> inUse = plantJpegFiles(image);
  ASSERT_GE(inUse.size(), 20u);
  const std::vector<uint8_t> bitmap = bitmapOf(image, 0);
  ASSERT_FALSE(bitmap.empty());
  const uint32_t totalBlocks = read_be32(at(image, 1024 + 44));
  uint64_t freeBlocks = 0, deletedAt = 0;
  for (uint64_t b = 1; b < totalBlocks; ++b) {
    if (blockUsed(bitmap, b)) continue;
    ++freeBlocks;
    // Past the volume's first files, where a deleted file would have lain.
    if (!deletedAt && b > 200 && b + 1 < totalBlocks && !blockUsed(bitmap, b + 1)) deletedAt = b;
  }
  ASSERT_NE(deletedAt, 0u);
  for (const Planted& p : inUse) ASSERT_TRUE(blockUsed(bitmap, p.block)) << p.name;
  const std::string deleted = deep_scan_test::smallJpeg(7, 5000);
  std::memcpy(at(image, deletedAt * kBlock), deleted.data(), deleted.size());
  const stdfs::path path = dir.path() / "hfsplus.img";
  writeFile(path, image);
  const std::string before = sha256OfFile(path);
  // The same volume with every block marked in use.
  {
    const uint64_t bitmapAt = uint64_t{read_be32(at(image, 1024 + 128))} * kBlock;
    std::memset(at(image, bitmapAt), 0xFF, bitmap.size());
  }
  const stdfs::path fullPath = dir.path() / "full.img";
  writeFile(fullPath, image);
  const std::string fullBefore = sha256OfFile(fullPath);

  for (const int run : {0, 1, 2}) {
    const bool cancel = run == 1, full = run == 2;
    SCOPED_TRACE(cancel ? "cancelled" : full ? "full volume" : "whole scan");
    const stdfs::path& path = full ? fullPath : this->dir.path() / "hfsplus.img";
    ReadRecorder recorder(path.string());
    MatchingProbe::cancel = cancel;
    progress_reset();
    ScanContext* scan = nullptr;
    FsContext* fs = beginDeletedScan(path, &scan);
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->fs_type, FS_TYPE_HFS);
    const int rc = fs_deleted_scan(fs);
    scx_end(scan, rc);

    const auto& reads = ReadRecorder::state().reads;
    uint64_t bytes = 0;
    bool deletedRead = false;
    for (const auto& [position, length] : reads) {
      bytes += static_cast<uint64_t>(length);
      for (int64_t b = position / kBlock; b * kBlock < position + length; ++b) {
        EXPECT_FALSE(blockUsed(bitmap, static_cast<uint64_t>(b))) << "block " << b << " read at " << position;
        if (static_cast<uint64_t>(b) == deletedAt) deletedRead = true;
      }
    }
    if (cancel) {
      EXPECT_EQ(rc, -5);
      EXPECT_TRUE(reads.empty());
      EXPECT_TRUE(carved(scan).empty());
      continue;
    }
    if (full) {
      // Nothing to read, and still a finished scan.
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(reads.empty());
      EXPECT_TRUE(carved(scan).empty());
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(deletedRead);
    EXPECT_EQ(bytes, freeBlocks * kBlock);
    int found = 0;
    for (const deep_scan_test::Carved& c : carved(scan)) {
      for (const Planted& p : inUse) EXPECT_NE(c.start, int64_t{p.block} * kBlock) << p.name;
      if (c.start == static_cast<int64_t>(deletedAt * kBlock)) {
        ++found;
        EXPECT_EQ(c.size, static_cast<int64_t>(deleted.size()));
        EXPECT_EQ(bytesOf(path.string(), c), deleted);
      }
    }
    EXPECT_EQ(found, 1);
    const std::vector<AblEntry> clues = abl_copy_sorted(reinterpret_cast<HfsFsContext*>(fs)->abl_table, 0);
    bool deletedScanClue = false;
    for (const AblEntry& e : clues)
      if (abl_offset_sources(e).find("Deletedscan") != std::string::npos && e.block_size == 4096 && e.offset == 0)
        deletedScanClue = true;
    EXPECT_TRUE(deletedScanClue);
  }
  EXPECT_EQ(sha256OfFile(path), before);
  EXPECT_EQ(sha256OfFile(fullPath), fullBefore);
}

}  // namespace

namespace {

// A classic HFS volume (hfsutils) with one JPEG kept and one deleted: the deleted-files
// scan finds the deleted one, whose blocks the volume marks free, and not the kept one.
TEST_F(HfsDeepScanTest, DeletedFilesScanOfAnHfsVolumeFindsTheDeletedJpeg) {
  if (testing_support::runCommand("command -v hformat >/dev/null && command -v hcopy >/dev/null") != 0)
    GTEST_SKIP() << "hfsutils missing";
  const stdfs::path src = dir.path() / "src";
  stdfs::create_directories(src);
  const std::string kept = deep_scan_test::smallJpeg(21, 3000), gone = deep_scan_test::smallJpeg(22, 9000);
  writeFile(src / "kept.jpg", kept);
  writeFile(src / "gone.jpg", gone);
  const stdfs::path image = dir.path() / "hfs.img";
  const std::string script = "set -e; export HOME='" + dir.path().string() + "'; cd '" + src.string() + "'; " +
                             "dd if=/dev/zero of='" + image.string() + "' bs=1k count=2048 status=none; " +
                             "hformat -l Gone '" + image.string() + "' >/dev/null; hmount '" + image.string() +
                             "' >/dev/null; hcopy -r kept.jpg :kept.jpg; hcopy -r gone.jpg :gone.jpg; " +
                             "hdel :gone.jpg; humount >/dev/null";
  ASSERT_EQ(testing_support::runCommand(script), 0);
  const std::string before = sha256OfFile(image);
  ReadRecorder recorder(image.string());
  ScanContext* scan = nullptr;
  FsContext* fs = beginDeletedScan(image, &scan);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->subtype, 1);
  EXPECT_EQ(fs_deleted_scan(fs), 0);
  scx_end(scan, 0);
  const std::string all = readFile(image);
  int goneFound = 0;
  for (const deep_scan_test::Carved& c : carved(scan)) {
    const std::string bytes = bytesOf(image.string(), c);
    EXPECT_NE(bytes, kept);
    if (bytes == gone) ++goneFound;
  }
  EXPECT_EQ(goneFound, 1);
  // The kept file's bytes were never read while matching.
  const size_t keptAt = all.find(kept);
  ASSERT_NE(keptAt, std::string::npos);
  for (const auto& [position, length] : ReadRecorder::state().reads)
    EXPECT_TRUE(static_cast<size_t>(position + length) <= keptAt || static_cast<size_t>(position) >= keptAt + kept.size())
        << position;
  EXPECT_FALSE(ReadRecorder::state().reads.empty());
  EXPECT_EQ(sha256OfFile(image), before);
}

}  // namespace

namespace {

// A catalog leaf left in the HFS+ journal's buffer: the deleted-files scan adds its records
// to a tree under "Files from Journal" (those whose folder it does not know as orphans),
// beside what the free blocks gave.
TEST_F(HfsDeepScanTest, DeletedFilesScanAddsTheJournalsCatalogRecords) {
  hfs_test::FixtureVolume volume(dir.path());
  REQUIRE_FIXTURE(volume.ok(), "images/hfsplus.img.gz");
  std::string image = volume.bytes;
  // The leaf that holds the "Many" folder's notes, copied into the buffer after the header.
  uint32_t leaf = 0;
  for (uint32_t l : volume.leaves)
    for (const std::string& name : volume.recordNames(l))
      if (!leaf && name.rfind("note 0", 0) == 0) leaf = l;
  ASSERT_NE(leaf, 0u);
  const std::vector<std::string> names = volume.recordNames(leaf);
  const std::string node = volume.nodeBytes(leaf);
  ASSERT_LT(static_cast<int64_t>(4096 + node.size()), volume.journal_size);
  std::memcpy(at(image, static_cast<size_t>(volume.journal_pos + 4096)), node.data(), node.size());
  const stdfs::path path = dir.path() / "journal.img";
  writeFile(path, image);
  const std::string before = sha256OfFile(path);

  ScanContext* scan = nullptr;
  FsContext* fs = beginDeletedScan(path, &scan);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs_deleted_scan(fs), 0);
  scx_end(scan, 0);
  std::vector<NodeInfo> tops;
  const std::vector<fs_testing::FoundNode> tree = fs_testing::listTree(fs, &tops);
  // The notes' folder is not in the journal: they stand in the Orphans Folder beside it.
  std::string topNames;
  for (const NodeInfo& t : tops) topNames += std::string(t.name) + "|";
  EXPECT_EQ(topNames, "Files from Journal|Orphans Folder|");
  size_t listed = 0;
  for (const std::string& name : names)
    for (const fs_testing::FoundNode& n : tree)
      if (n.path.size() >= name.size() && n.path.compare(n.path.size() - name.size(), name.size(), name) == 0) {
        ++listed;
        break;
      }
  EXPECT_EQ(listed, names.size());
  EXPECT_EQ(sha256OfFile(path), before);
}

}  // namespace

namespace {

// Volumes made by data/make-hfs-apm.py, deep-scanned, each volume folder recovered and
// compared with the generator's answer key.
class HfsDeepScanGeneratedTest : public HfsDeepScanTest {
 protected:
  struct KeyFile {
    std::string path, sha256;
    bool dir = false;
    int64_t size = 0;
  };
  struct KeyVolume {
    std::string label, filesystem;
    std::vector<KeyFile> files;
  };

  // Makes the image of the kind, reads its key and takes the image's digest; false when the
  // tools are missing.
  bool generate(const char* kind) {
    const stdfs::path script = testing_support::sourceDir() / "tests/backend/filesystems/data/make-hfs-apm.py";
    image = dir.path() / (std::string(kind) + ".img");
    const stdfs::path keyFile = dir.path() / (std::string(kind) + ".json");
    if (testing_support::fixturesDir().empty() || !testing_support::haveProgram("hformat")) return false;
    if (testing_support::runCommand("python3 '" + script.string() + "' '" + testing_support::fixturesDir().string() +
                                    "' " + kind + " '" + image.string() + "' '" + keyFile.string() + "'") != 0)
      return false;
    QFile file(QString::fromStdString(keyFile.string()));
    if (!file.open(QIODevice::ReadOnly)) return false;
    for (const QJsonValue v : QJsonDocument::fromJson(file.readAll()).object()["volumes"].toArray()) {
      KeyVolume volume{v["label"].toString().toStdString(), v["filesystem"].toString().toStdString(), {}};
      for (const QJsonValue e : v["entries"].toArray())
        volume.files.push_back({e["path"].toString().toStdString(), e["sha256"].toString().toStdString(),
                                e["type"].toString() == "dir", static_cast<int64_t>(e["size"].toDouble())});
      key.push_back(volume);
    }
    before = sha256OfFile(image);
    return !key.empty();
  }

  stdfs::path image;            // the generated image
  std::vector<KeyVolume> key;   // its volumes as the generator made them
  std::string before;           // the image's digest before it is scanned

  // Every volume of the key is a volume folder of the scan's HFS contexts, named by its
  // label, that lists exactly the key's entries (nothing of another volume; beside them only
  // the paths of unkeyed, which the key leaves out) and whose files, recovered, hold the key's
  // bytes.
  void expectVolumes(ScanContext* scan, const std::vector<KeyVolume>& key, size_t unkeyed = 0) {
    std::map<std::string, std::pair<FsContext*, NodeInfo>> folders;
    std::map<std::string, std::map<std::string, fs_testing::FoundNode>> trees;
    for (int32_t i = 0; i < scx_num_fs(scan); ++i) {
      FsContext* fs = scx_fs_at(scan, i);
      if (!fs || fs->fs_type != FS_TYPE_HFS) continue;
      std::vector<NodeInfo> tops;
      const std::vector<fs_testing::FoundNode> nodes = fs_testing::listTree(fs, &tops);
      for (const NodeInfo& top : tops) folders[top.name] = {fs, top};
      for (const fs_testing::FoundNode& n : nodes) trees[n.volume][n.path] = n;
    }
    for (const KeyVolume& volume : key) {
      SCOPED_TRACE(volume.label);
      auto folder = folders.find(volume.label);
      if (folder == folders.end()) {
        std::string names;
        for (const auto& [name, f] : folders) names += name + "|";
        ADD_FAILURE() << "no volume folder named " << volume.label << " among " << names;
        continue;
      }
      const auto& tree = trees[volume.label];
      stdfs::path root;
      EXPECT_EQ(recoverFolder(folder->second.first, folder->second.second, volume.label, &root), 0);
      size_t files = 0, equal = 0;
      for (const KeyFile& k : volume.files) {
        files += k.dir ? 0 : 1;
        auto it = tree.find(k.path);
        if (it == tree.end()) {
          ADD_FAILURE() << "not listed: " << k.path;
          continue;
        }
        EXPECT_EQ(it->second.folder(), k.dir) << k.path;
        if (k.dir) continue;
        EXPECT_EQ(it->second.info.data_size, k.size) << k.path;
        if (sha256OfFile(testing_support::recoveredPath(root, k.path)) == k.sha256)
          ++equal;
        else
          ADD_FAILURE() << "differs: " << k.path;
      }
      EXPECT_EQ(tree.size(), volume.files.size() + unkeyed) << "the volume lists what the key does not";
      EXPECT_EQ(equal, files);
    }
  }

  // Recovers a volume folder of the scan's HFS context into its own destination: the
  // recovery's status and the folder it wrote.
  int recoverFolder(FsContext* fs, const NodeInfo& folder, const std::string& name, stdfs::path* root) {
    const stdfs::path destination = dir.path() / ("recovered-" + name);
    stdfs::create_directories(destination);
    RecoverSettings settings;
    settings.destination = norvale::u8string(destination.string());
    char written[kRecRecoveredPathSize] = {};
    const int rc = fs->ops.recover_node(fs, folder.key, folder.subkey & 0xFF, &settings, written, sizeof written);
    *root = destination;
    for (const auto& e : stdfs::directory_iterator(destination)) *root = e.path();
    return rc;
  }
};

}  // namespace

namespace {

// An Apple-partitioned disk with an HFS+ and a classic HFS volume whose folder and file ids
// are the same numbers, deep-scanned: each volume's folders keep their own files, and every
// file recovered from either volume holds its own bytes.
TEST_F(HfsDeepScanGeneratedTest, VolumesOfOneDiskWithEqualIdsStayApart) {
  if (!generate("apm")) GTEST_SKIP() << "the fixtures' tools, python3 and hfsutils are needed";
  int status = -1;
  ScanContext* scan = deepScan(image, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  expectVolumes(scan, key);
  EXPECT_EQ(sha256OfFile(image), before);
}

// The same disk with the file system's top folder marked, as a person marks "Found Files",
// and with only a file of the second volume marked: recovering the marked files writes every
// marked file of both volumes with its own bytes and unmarks them, and says so in its counts.
TEST_F(HfsDeepScanGeneratedTest, MarkedFilesOfEveryVolumeAreRecovered) {
  if (!generate("apm")) GTEST_SKIP() << "the fixtures' tools, python3 and hfsutils are needed";
  ScanContext* scan = nullptr;
  FsContext* fs = deepScanHfs(image, &scan);
  ASSERT_NE(fs, nullptr);
  std::vector<NodeInfo> tops;
  const std::vector<fs_testing::FoundNode> nodes = fs_testing::listTree(fs, &tops);
  ASSERT_EQ(tops.size(), 2u);
  const auto top = [&](const std::string& label) {
    for (const NodeInfo& t : tops)
      if (label == t.name) return t;
    ADD_FAILURE() << "no volume folder " << label;
    return tops[0];
  };
  const auto node = [&](const std::string& label, const std::string& path) {
    for (const fs_testing::FoundNode& n : nodes)
      if (n.volume == label && n.path == path) return n.info;
    ADD_FAILURE() << "not listed: " << label << path;
    return tops[0];
  };
  const auto mark = [&](const std::vector<Keyref>& path) {
    DynArray* refs = dynarray_new(0, 0);
    refs->elem_size = sizeof(Keyref);
    for (const Keyref& r : path) dynarray_push(refs, &r);
    const int rc = fs_set_selection(fs, refs, 1);
    dynarray_free(refs);
    return rc;
  };
  const Keyref root{kKeyFsRoot, static_cast<int32_t>(kKeyrefPseudoByte)};
  struct Case {
    const char* name;
    std::vector<Keyref> marked;                       // the item, then its ancestors
    std::vector<std::pair<std::string, std::string>> files;  // volume, path; empty: every file
  };
  const Case cases[] = {
      {"everything", {root}, {}},
      {"one file of the second volume",
       {node("Old Stuff", "/Work/plan.txt").keyref(), node("Old Stuff", "/Work").keyref(), top("Old Stuff").keyref()},
       {{"Old Stuff", "/Work/plan.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mark(c.marked), 0);
    EXPECT_NE(fs->root_selection, 0);
    std::vector<std::pair<std::string, KeyFile>> expected;
    for (const KeyVolume& volume : key)
      for (const KeyFile& k : volume.files) {
        const bool listed = c.files.empty() || std::find(c.files.begin(), c.files.end(),
                                                          std::make_pair(volume.label, k.path)) != c.files.end();
        if (!k.dir && listed) expected.emplace_back(volume.label, k);
      }
    const stdfs::path destination = dir.path() / (std::string("marked-") + c.name);
    stdfs::create_directories(destination);
    RecoverSettings settings;
    settings.destination = norvale::u8string(destination.string());
    RecoverInfo info;
    EXPECT_EQ(scx_recover_selected(scan, &settings, &info), 0);
    EXPECT_EQ(info.files, expected.size());
    EXPECT_EQ(info.failed.count, 0u);
    size_t written = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(destination)) written += e.is_regular_file();
    EXPECT_EQ(written, expected.size());
    for (const auto& [label, k] : expected) {
      const stdfs::path file = testing_support::recoveredPath(destination / fs->display_name / label, k.path);
      EXPECT_EQ(sha256OfFile(file), k.sha256) << label << k.path;
    }
    EXPECT_EQ(fs->root_selection, 0);
    EXPECT_EQ(fs->selected.files, 0u);
  }
  EXPECT_EQ(sha256OfFile(image), before);
}

// The same disk with one HFS+ file's extent moved past the end of its volume, where the HFS
// volume's bytes lie: the deep scan lists the file, but its recovery fails instead of
// writing the other volume's bytes as the file; the other files are recovered whole.
TEST_F(HfsDeepScanGeneratedTest, AFileWhoseBlocksLieOutsideItsVolumeIsNotRecovered) {
  if (!generate("apm")) GTEST_SKIP() << "the fixtures' tools, python3 and hfsutils are needed";
  std::string disk = readFile(image);
  // The catalog key of "about.txt" (a file record, not its thread): parent, name length 9,
  // the name in UTF-16BE; its first extent's start block 104 bytes into the record.
  std::string name("\0\x09", 2);
  for (const char c : std::string("about.txt")) name += std::string(1, '\0') + c;
  size_t patched = 0;
  for (size_t hit = disk.find(name); hit != std::string::npos; hit = disk.find(name, hit + 1)) {
    if (hit < 6) continue;
    const size_t keyStart = hit - 6;
    size_t data = keyStart + 2 + read_be16(at(disk, keyStart));
    data += data & 1;
    if (data + 112 > disk.size() || read_be16(at(disk, data)) != 2) continue;
    // The HFS+ volume has 2,048 blocks of 4 KiB: block 2,100 lies in the HFS volume after it.
    write_be32(at(disk, data + 104), 2100);
    ++patched;
  }
  ASSERT_EQ(patched, 1u);
  writeFile(image, disk);
  before = sha256OfFile(image);
  FsContext* fs = deepScanHfs(image);
  ASSERT_NE(fs, nullptr);
  std::vector<NodeInfo> tops;
  const std::vector<fs_testing::FoundNode> nodes = fs_testing::listTree(fs, &tops);
  const auto top = std::find_if(tops.begin(), tops.end(), [](const NodeInfo& t) { return std::string(t.name) == "Macintosh HD"; });
  ASSERT_NE(top, tops.end());
  bool listed = false;
  for (const fs_testing::FoundNode& n : nodes) listed |= n.volume == "Macintosh HD" && n.path == "/about.txt";
  EXPECT_TRUE(listed);
  stdfs::path root;
  EXPECT_NE(recoverFolder(fs, *top, "patched", &root), 0);
  for (const KeyVolume& volume : key) {
    if (volume.label != "Macintosh HD") continue;
    for (const KeyFile& k : volume.files) {
      if (k.dir) continue;
      const stdfs::path file = testing_support::recoveredPath(root, k.path);
      if (k.path == "/about.txt")
        EXPECT_TRUE(!stdfs::exists(file) || sha256OfFile(file) != k.sha256);
      else
        EXPECT_EQ(sha256OfFile(file), k.sha256) << k.path;
    }
  }
  EXPECT_EQ(sha256OfFile(image), before);
}

// An Apple-partitioned disk of two HFS+ volumes whose hard links and iNode files carry the
// same numbers, deep-scanned: each volume's links lead to its own iNode file, so every link
// recovers its own volume's bytes, as a hard link to the other name of its volume.
TEST_F(HfsDeepScanGeneratedTest, HardLinksOfVolumesSharingLinkNumbersStayApart) {
  if (!generate("links")) GTEST_SKIP() << "the fixtures' tools and python3 are needed";
  ASSERT_EQ(key.size(), 2u);
  // The disk as the engine adds it, with its partitions: each volume is found where its
  // partition starts.
  std::vector<Media*> owned{media_new_with_file(image.c_str())};
  ASSERT_NE(owned[0], nullptr);
  media_init_characteristics(owned[0]);
  ScanContext* scan = scx_new(SCAN_TYPE_DEEP, owned[0], workspace);
  ASSERT_NE(scan, nullptr);
  const int status = cbr_run_deep_scan(scan);
  scx_end(scan, status);
  EXPECT_EQ(status, 0);
  // Besides the key's files each volume lists its private folder and the iNode file in it.
  expectVolumes(scan, key, 2);
  for (const KeyVolume& volume : key) {
    SCOPED_TRACE(volume.label);
    const stdfs::path root = dir.path() / ("recovered-" + volume.label) / volume.label;
    struct stat one {}, two {};
    ASSERT_EQ(stat((root / "one").c_str(), &one), 0);
    ASSERT_EQ(stat((root / "sub" / "two").c_str(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino);
  }
  scx_delete(&scan);
  fs_testing::freeMediaTree(owned);
  EXPECT_EQ(sha256OfFile(image), before);
}

// An HFS+ volume whose two volume headers are zeroed and whose files are plain text (no
// carved file tells where its blocks lie): the block sizes the catalog's files imply reach
// the layout inference, and every file is recovered whole.
TEST_F(HfsDeepScanGeneratedTest, VolumeWithoutHeadersIsReadWithTheBlockSizeItsFilesImply) {
  if (!generate("headless")) GTEST_SKIP() << "the fixtures' tools and python3 are needed";
  ScanContext* scan = nullptr;
  FsContext* fs = deepScanHfs(image, &scan);
  ASSERT_NE(fs, nullptr);
  auto* ctx = reinterpret_cast<HfsFsContext*>(fs);
  EXPECT_EQ(ctx->n_hfsp_vhs, 0);
  int32_t blockSize = 0;
  int64_t offset = -1;
  ASSERT_EQ(hfs_current_layout(ctx, &blockSize, &offset), 0);
  EXPECT_EQ(blockSize, 4096);
  EXPECT_EQ(offset, 0);
  expectVolumes(scan, key);
  EXPECT_EQ(sha256OfFile(image), before);
}

}  // namespace

namespace {

// An HFS+ volume header or HFS master directory block with the fields the volume list reads.
std::vector<uint8_t> header(bool plus, uint32_t blockSize, uint32_t blocks, uint16_t firstSector = 0) {
  std::vector<uint8_t> h(kHfsHeaderSize, 0);
  if (plus) {
    write_be16(h.data() + hfsp_header_field::kSignature, 0x482B);
    write_be32(h.data() + hfsp_header_field::kBlockSize, blockSize);
    write_be32(h.data() + hfsp_header_field::kTotalBlocks, blocks);
  } else {
    write_be16(h.data() + hfs_mdb_field::kSignature, 0x4244);
    write_be32(h.data() + hfs_mdb_field::kBlockSize, blockSize);
    write_be16(h.data() + hfs_mdb_field::kAllocationBlocks, static_cast<uint16_t>(blocks));
    write_be16(h.data() + hfs_mdb_field::kFirstBlock, firstSector);
  }
  return h;
}

// The volumes a deep scan notes from the headers it meets, in the order it meets them: an
// alternate header or a stray copy inside a volume of its kind is no new volume, a header
// of the other kind inside one is (an HFS+ volume in its HFS wrapper), damaged sizes are
// refused, and the list outlives the scan state through its work file, read back without
// the records it cannot trust.
TEST(HfsDeepVolumes, HeadersMakeTheVolumeListAndEachPositionItsVolume) {
  hfs_test::Catalog cat;
  HfsFsContext* ctx = cat.ctx;
  constexpr int64_t kMiB = 1 << 20;
  struct Note {
    bool plus;
    uint32_t blockSize, blocks;
    uint16_t firstSector;
    int64_t position;
    bool noted;
  };
  const Note notes[] = {
      {true, 4096, 256, 0, kMiB + 1024, true},             // HFS+ over [1 MiB, 2 MiB)
      {true, 4096, 256, 0, 2 * kMiB - 1024, false},        // its alternate
      {true, 4096, 16, 0, kMiB + 65536, false},            // a stray copy inside it
      {false, 1024, 2000, 6, 4 * kMiB + 1024, true},       // HFS, blocks from 4 MiB + 3 KiB
      {true, 4096, 64, 0, 4 * kMiB + 8192 + 1024, true},   // HFS+ in its wrapper
      {false, 1024, 2000, 6, 4 * kMiB + 2048000, false},   // the wrapper's alternate
      {true, 0, 256, 0, 8 * kMiB + 1024, false},           // no block size
      {true, 1000, 256, 0, 8 * kMiB + 1024, false},        // not whole sectors
      {true, 4096, 0, 0, 8 * kMiB + 1024, false},          // no blocks
      {true, 0x80000000u, 0xFFFFFFFFu, 0, 8 * kMiB + 1024, false},  // past any medium
      {true, 4096, 256, 0, 512, false},                    // before any volume could start
  };
  for (const Note& n : notes) {
    const std::vector<uint8_t> h = header(n.plus, n.blockSize, n.blocks, n.firstSector);
    const size_t before = hfs_scan_state(ctx)->deep_volumes.size();
    hfs_deep_note_header(ctx, h.data(), n.position, n.plus);
    EXPECT_EQ(hfs_scan_state(ctx)->deep_volumes.size(), before + (n.noted ? 1 : 0)) << n.position;
  }
  struct Where {
    int64_t position;
    int volume;  // index in the list, -1 none
  };
  const Where places[] = {{kMiB - 1, -1}, {kMiB, 0}, {2 * kMiB - 1, 0}, {2 * kMiB, -1},
                          {4 * kMiB + 4096, 1}, {4 * kMiB + 8192, 2}, {4 * kMiB + 8192 + 64 * 4096, 1},
                          {4 * kMiB + 3072 + 2000 * 1024 + 1024, -1}};
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    hfs_deep_volume_at(ctx, 0);  // a fresh scan state reads the list on its first look-up
    const std::vector<HfsDeepVolume>& list = hfs_scan_state(ctx)->deep_volumes;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].alloc0, 4 * kMiB + 3072);
    EXPECT_EQ(list[1].block_size, 1024);
    for (const Where& w : places) {
      const HfsDeepVolume* v = hfs_deep_volume_at(ctx, w.position);
      EXPECT_EQ(v ? static_cast<int>(v - list.data()) : -1, w.volume) << w.position;
    }
  };
  check("noted");
  hfs_deep_save_volumes(ctx);
  hfs_scan_state_free(ctx);
  check("read back");

  // A damaged record of the work file is left out, the others kept.
  char path[4096];
  ASSERT_EQ(get_file_path(ctx->common.storage, "deep_volumes", path, sizeof path), 0);
  std::string file = readFile(path);
  ASSERT_EQ(file.size(), 3 * 40u);
  write_le32(reinterpret_cast<uint8_t*>(file.data()) + 40 + 24, 3);  // the HFS volume's block size
  writeFile(path, file);
  hfs_scan_state_free(ctx);
  EXPECT_EQ(hfs_deep_volume_at(ctx, 4 * kMiB + 4096), nullptr);
  EXPECT_NE(hfs_deep_volume_at(ctx, kMiB), nullptr);
}

// Ids of the node being parsed carry its volume's number; the root's parent, none, and ids
// too large for the tag stay as they are.
TEST(HfsDeepVolumes, IdsCarryTheirVolumesTag) {
  hfs_test::Catalog cat;
  HfsScanState* s = hfs_scan_state(cat.ctx);
  ASSERT_NE(s, nullptr);
  const struct {
    uint32_t tag, id, tagged;
  } cases[] = {{0, 19, 19}, {3, 19, 19 | (3u << 27)}, {3, 2, 2 | (3u << 27)}, {3, 1, 1}, {3, 0, 0},
               {15, (1u << 27) - 1, 0x7FFFFFFFu}, {3, 1u << 27, 1u << 27}};
  for (const auto& c : cases) {
    s->deep_tag = c.tag;
    EXPECT_EQ(hfs_deep_tag(cat.ctx, c.id), c.tagged) << c.tag << " " << c.id;
    if (c.id < (1u << 27)) EXPECT_EQ(hfs_deep_untag(c.tagged), c.id);
  }
}

}  // namespace
