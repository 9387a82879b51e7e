// The MFS parser and scanner on volumes built in the test: directory rules, block chains,
// bounded names, and the catalog rows as the scan store reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "backend/filesystems/mfs/mfs_file_system.h"
#include "common/buffer.h"
#include "common/byte_stream.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using namespace fs_testing;
using testing_support::TempDir;

constexpr uint32_t kBlocks = 391;
constexpr uint32_t kBlockSize = 1024;
constexpr uint32_t kDirStart = 4, kDirLength = 12;
constexpr uint64_t kDataStart = (kDirStart + kDirLength) * 512;

void be16(std::string& s, size_t at, uint16_t v) { write_be16(s.data() + at, v); }
void be32(std::string& s, size_t at, uint32_t v) { write_be32(s.data() + at, v); }

// A 400 KB MFS volume; files are added entry by entry.
struct MfsImage {
  std::string bytes = std::string(409600, '\0');
  uint16_t files = 0;
  size_t dirAt = kDirStart * 512;

  MfsImage(const std::string& name = "Disk") {
    be16(bytes, 1024, 0xD2D7);
    be16(bytes, 1024 + 14, kDirStart);
    be16(bytes, 1024 + 16, kDirLength);
    be16(bytes, 1024 + 18, kBlocks);
    be32(bytes, 1024 + 20, kBlockSize);
    bytes[1024 + 36] = static_cast<char>(name.size());
    bytes.replace(1024 + 37, name.size(), name);
  }
  void setMap(uint32_t block, uint32_t next) {
    const size_t at = 1024 + 64 + (block / 2 - 1) * 3;
    uint32_t pair = (uint8_t(bytes[at]) << 16) | (uint8_t(bytes[at + 1]) << 8) | uint8_t(bytes[at + 2]);
    pair = (block & 1) ? ((pair & 0xFFF000) | next) : ((pair & 0x000FFF) | (next << 12));
    bytes[at] = static_cast<char>(pair >> 16);
    bytes[at + 1] = static_cast<char>(pair >> 8);
    bytes[at + 2] = static_cast<char>(pair);
  }
  // Chains the blocks in order and fills each with its fill byte.
  void chain(const std::vector<uint32_t>& blocks, char fill) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      setMap(blocks[i], i + 1 < blocks.size() ? blocks[i + 1] : 1);
      bytes.replace(kDataStart + (blocks[i] - 2) * kBlockSize, kBlockSize, kBlockSize, fill);
    }
  }
  void addFile(const std::string& name, uint32_t number, uint16_t dataBlock, uint32_t dataLength,
               uint16_t rsrcBlock = 0, uint32_t rsrcLength = 0, uint32_t created = 0) {
    if (dirAt % 512 + 51 + name.size() > 512) dirAt += 512 - dirAt % 512;
    bytes[dirAt] = static_cast<char>(0x80);
    bytes.replace(dirAt + 2, 8, "TEXTttxt");
    be32(bytes, dirAt + 18, number);
    be16(bytes, dirAt + 22, dataBlock);
    be32(bytes, dirAt + 24, dataLength);
    be16(bytes, dirAt + 32, rsrcBlock);
    be32(bytes, dirAt + 34, rsrcLength);
    be32(bytes, dirAt + 42, created);
    be32(bytes, dirAt + 46, 3000000000u);
    bytes[dirAt + 50] = static_cast<char>(name.size());
    bytes.replace(dirAt + 51, name.size(), name);
    dirAt += 51 + name.size();
    dirAt += dirAt & 1;
    be16(bytes, 1024 + 12, ++files);
  }
  NV::Mfs parser() {
    buffer = NV::Buffer(bytes.data(), bytes.size());
    return NV::Mfs(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead));
  }
  NV::Buffer buffer;
};

TEST(MfsParser, MasterDirectoryBlockRules) {
  struct Case {
    const char* what;
    size_t at;
    uint16_t value;
    bool accepted;
  } cases[] = {
      {"good", 0, 0, true},
      {"no files", 1024 + 12, 0, false},
      {"directory before sector 4", 1024 + 14, 3, false},
      {"empty directory", 1024 + 16, 0, false},
      {"block size not of sectors", 1024 + 22, 1000, false},
      {"signature", 1024, 0x4244, false},
  };
  for (const Case& c : cases) {
    MfsImage image;
    image.addFile("a", 1, 0, 0);
    if (c.at) be16(image.bytes, c.at, c.value);
    EXPECT_EQ(image.parser().parseMDB(), c.accepted) << c.what;
  }
}

TEST(MfsParser, BlockChains) {
  MfsImage image;
  image.chain({10, 11}, 'a');          // consecutive: one extent
  image.chain({20, 40, 60}, 'b');      // three extents
  image.chain({kBlocks + 1}, 'c');     // the volume's last block
  image.setMap(80, 0);                 // a free block inside a chain
  image.setMap(70, 80);
  image.setMap(90, 91);                // a cycle
  image.setMap(91, 90);
  image.addFile("a", 1, 0, 0);
  NV::Mfs mfs = image.parser();
  ASSERT_TRUE(mfs.parseMDB());
  auto extents = mfs.blockChainExtents(10, 2000);
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0].offset, kDataStart + 8 * kBlockSize);
  EXPECT_EQ(extents[0].length, 2000u);
  EXPECT_EQ(mfs.blockChainExtents(20, 3 * kBlockSize).size(), 3u);
  EXPECT_EQ(mfs.blockChainExtents(kBlocks + 1, 100).size(), 1u);
  EXPECT_EQ(mfs.blockChainExtents(kBlocks + 2, 100).size(), 0u);  // outside the volume
  EXPECT_TRUE(mfs.blockChainExtents(70, 3000).empty());            // invalid next block
  EXPECT_TRUE(mfs.blockChainExtents(10, 0).empty());
  std::vector<MfsExtent> cycle;
  const std::string log = testing_support::logOf([&] { cycle = mfs.blockChainExtents(90, 2048); });
  EXPECT_EQ(cycle.size(), 1u);
  EXPECT_NE(log.find("longer than the volume"), std::string::npos);
}

TEST(MfsParser, ForksEndWhereTheMediumDoes) {
  // The chain 20, 40, 60 of 1 KiB blocks, on media cut after block 40, inside it, or whole;
  // and a damaged block size of almost 2 GiB, whose one block runs far past the medium.
  constexpr uint64_t kHuge = 0x7FFFFE00;
  const uint64_t block20 = kDataStart + 18 * kBlockSize, block40 = kDataStart + 38 * kBlockSize,
                 block60 = kDataStart + 58 * kBlockSize;
  const struct {
    const char* what;
    uint64_t medium, blockSize;
    uint32_t first, length;
    std::vector<std::pair<uint64_t, uint64_t>> extents;
  } cases[] = {
      {"whole medium", 409600, kBlockSize, 20, 3000, {{block20, 1024}, {block40, 1024}, {block60, 952}}},
      {"cut after block 40", block40 + 1024, kBlockSize, 20, 3000, {{block20, 1024}, {block40, 1024}}},
      {"cut inside block 40", block40 + 100, kBlockSize, 20, 3000, {{block20, 1024}, {block40, 100}}},
      {"block of 2 GiB, fork of 4 GiB", 409600, kHuge, 2, 0xFFFFFFFF, {{kDataStart, 409600 - kDataStart}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MfsImage image;
    image.chain({20, 40, 60}, 'b');
    image.setMap(2, 1);
    image.addFile("a", 1, 0, 0);
    be32(image.bytes, 1024 + 20, static_cast<uint32_t>(c.blockSize));
    image.bytes.resize(c.medium);
    NV::Mfs mfs = image.parser();
    ASSERT_TRUE(mfs.parseMDB());
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const MfsExtent& e : mfs.blockChainExtents(c.first, c.length)) got.emplace_back(e.offset, e.length);
    EXPECT_EQ(got, c.extents);
  }
}

TEST(MfsParser, DirectoryEntriesAndNames) {
  MfsImage image(std::string(40, 'V'));
  image.bytes[1024 + 36] = 40;  // past its 27 bytes
  image.addFile("First", 5, 0, 0);
  // Sector 1 of the directory starts with an unused entry: nothing of it counts.
  image.dirAt = (kDirStart + 2) * 512;
  image.addFile("Third", 7, 0, 0);
  // Two entries fill sector 3 up to byte 440; the entry there has a name length that
  // points past the sector.
  image.dirAt = (kDirStart + 3) * 512;
  image.addFile(std::string(255, 'A'), 8, 0, 0);
  image.addFile(std::string(83, 'B'), 9, 0, 0);
  const size_t last = (kDirStart + 3) * 512 + 440;
  ASSERT_EQ(image.dirAt, last);
  image.bytes[last] = static_cast<char>(0x80);
  image.bytes[last + 50] = static_cast<char>(255);
  image.bytes.replace(last + 51, 21, std::string(21, 'N'));
  be16(image.bytes, 1024 + 12, 5);
  NV::Mfs mfs = image.parser();
  ASSERT_TRUE(mfs.parseMDB());
  EXPECT_EQ(mfs.volumeName(), std::string(27, 'V'));
  const auto entries = mfs.entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "First");
  EXPECT_EQ(entries[1].name, "Third");
  EXPECT_EQ(entries[2].name, std::string(255, 'A'));
  EXPECT_EQ(entries[4].name, std::string(21, 'N'));  // cut at the sector's end
  EXPECT_EQ(entries[1].type, 0x54455854u);
}

TEST(MfsScanner, RowsThroughTheScanStore) {
  registerScanners();
  TempDir dir;
  MfsImage image("Floppy");
  image.chain({10}, 'd');
  std::vector<uint32_t> rsrc;
  for (uint32_t k = 0; k < 10; ++k) rsrc.push_back(100 + 3 * k);
  image.chain(rsrc, 'r');
  // File numbers 2 and 3 are the folders' own ids in the catalog's numbering.
  image.addFile("Two", 2, 10, 700, 100, 10 * kBlockSize, 2082844800u + 86400);
  image.addFile("Three", 3, 0, 0);
  const auto path = dir / "mfs.img";
  testing_support::writeFile(path, image.bytes);
  Workspace workspace(dir.path());
  QuickScan scan(path, workspace.get());
  ASSERT_EQ(scan.status(), 0);
  std::vector<NodeInfo> volumes;
  const auto nodes = scan.nodes(FS_TYPE_MFS, &volumes);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_STREQ(volumes[0].name, "Floppy");
  EXPECT_EQ(volumes[0].child_count, 2);
  ASSERT_TRUE(nodes.count("/0/Two") && nodes.count("/0/Three"));
  const NodeInfo& two = nodes.at("/0/Two").info;
  EXPECT_EQ(two.hfs_type, 0x54455854u);     // 'TEXT'
  EXPECT_EQ(two.hfs_creator, 0x74747874u);  // 'ttxt'
  EXPECT_EQ(two.data_size, 700);
  EXPECT_EQ(two.rsrc_size, static_cast<int32_t>(10 * kBlockSize));
  EXPECT_EQ(two.num_rsrc_extents, 10);
  EXPECT_EQ(two.rsrc_extents[7].value(), kDataStart + (rsrc[7] - 2) * kBlockSize);
  EXPECT_EQ(two.ctime, 86400);
  EXPECT_EQ(nodes.at("/0/Three").info.ctime, 0);  // unset date
  EXPECT_GT(two.mtime, 0);
}

// A directory the medium ends inside lists the files before the cut and is reported: the
// scan completes with errors, the error list holds the directory's code, and the log names
// the volume, where reading stopped and how many of its files are listed. The source is not
// changed.
TEST(MfsScanner, ADirectoryCutShortIsReported) {
  registerScanners();
  TempDir dir;
  MfsImage image("Floppy");
  image.addFile("One", 1, 0, 0);
  image.dirAt = (kDirStart + 1) * 512;
  image.addFile("Two", 2, 0, 0);
  const auto path = dir / "mfs.img";
  const uint64_t cut = (kDirStart + 1) * 512;
  testing_support::writeFile(path, image.bytes.substr(0, cut));
  const std::string before = testing_support::sha256OfFile(path);
  Workspace workspace(dir.path());
  clear_errors();
  std::unique_ptr<QuickScan> scan;
  const std::string log =
      testing_support::logOf([&] { scan = std::make_unique<QuickScan>(path, workspace.get()); });
  EXPECT_EQ(scan->status(), 0);
  const auto nodes = scan->nodes(FS_TYPE_MFS);
  EXPECT_TRUE(nodes.count("/0/One"));
  EXPECT_FALSE(nodes.count("/0/Two"));
  scan.reset();
  EXPECT_EQ(testing_support::errorListText(),
            "[" + std::to_string(engine_error::kMfsDirectoryUnreadable) + "]");
  EXPECT_NE(log.find("MFS: the file directory of \"/Floppy\" could not be read: the medium ends before byte " +
                     std::to_string(cut) + "; 1 of the 2 files it names are listed"),
            std::string::npos)
      << log;
  EXPECT_EQ(testing_support::sha256OfFile(path), before);
  clear_errors();
}

}  // namespace
