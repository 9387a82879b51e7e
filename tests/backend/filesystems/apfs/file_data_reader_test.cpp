/*
 * Checks how getFileData turns an inode, its attributes and its extents into a size and a list of
 * media extents. The tests fill two maps, keyed by object id, and write compression headers
 * straight into an in-memory container; get then runs a reader over that state, with callbacks
 * that look up the maps. The tests cover plain files, compressed files with data in an attribute
 * or in the resource fork, and symbolic links. Inputs that do not fit together must make the call
 * fail.
 */
#include "backend/filesystems/apfs/file_data_reader.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/log_capture.h"

namespace {

using apfs_test::Bytes;
using Attr = apfs::XAttrStorage::XAttr;
using Extent = apfs::FileExtentStorage::FileExtent;

constexpr uint32_t kSize = 4096;
constexpr uint64_t kBlocks = 128;
// Not zero, so the expected values prove that the offset is added: block 100 lies at 1048576 + 100
// * 4096 = 1458176.
constexpr uint64_t kBase = 1048576;  // the container's offset on the medium

// What an extent list should hold: kind, value, length.
struct Want {
  MediaExtentKind kind;
  uint64_t value;
  uint64_t length;
};

class ApfsFileData : public ::testing::Test {
protected:
  // The decmpfs header at block `block`, byte `at`.
  void header(uint64_t block, uint64_t at, uint32_t magic, uint32_t type, uint64_t size) {
    // Sixteen little-endian bytes: magic at 0, type at 4, uncompressed size at 8. They are
    // attribute content inside a block, so no checksum is written.
    Bytes h(16);
    testing_support::putLe32(h, 0, magic);
    testing_support::putLe32(h, 4, type);
    testing_support::putLe64(h, 8, size);
    std::copy(h.begin(), h.end(), c_.bytes.begin() + kBase + block * kSize + at);
  }
  // Builds a new drive and reader for each call, so a test can change the maps or the header
  // between calls. An object id absent from a map yields an empty list, which is how a missing
  // attribute is simulated.
  bool get(const apfs::InodeStorage::Inode& inode, bool dataFork, apfs::FileDataReader::FileData& out,
           bool check = false) {
    auto drive = std::make_shared<apfs::Drive>();
    EXPECT_TRUE(drive->init(c_.reader(), kBase, kSize, kBlocks));
    apfs::FileDataReader reader(
        *drive, [this](uint64_t oid, uint64_t) { return attrs_[oid]; },
        [this](uint64_t oid, uint64_t) { return extents_[oid]; });
    reader.contentCheck = check;
    return reader.getFileData(16, 5, inode, dataFork, out);
  }
  static void expectExtents(const apfs::FileDataReader::FileData& got, const std::vector<Want>& want) {
    // Guards the indexing below. A failure here leaves only this helper; the calling test goes on.
    ASSERT_EQ(got.extents.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got.extents[i].kind(), want[i].kind);
      EXPECT_EQ(got.extents[i].value(), want[i].value);
      EXPECT_EQ(got.extents[i].length, want[i].length);
    }
  }
  static Attr embedded(const char* name, uint64_t block, uint64_t at, uint64_t size) {
    Attr a;
    a.name = name;
    a.blockAddress = block;
    a.embedded = true;
    a.dataOffset = at;
    a.size = size;
    return a;
  }
  // The stream's id is the key under which extents_ must hold its extents.
  static Attr streamed(const char* name, uint64_t stream, uint64_t size) {
    Attr a;
    a.name = name;
    a.streamOid = stream;
    a.size = size;
    a.nodeXid = 4;
    return a;
  }

  apfs_test::MemoryContainer c_{kSize, kBlocks, kBase};
  std::map<uint64_t, std::vector<Attr>> attrs_;
  std::map<uint64_t, std::vector<Extent>> extents_;
  apfs::InodeStorage::Inode file_{0, 0, 2, 40, 0x8000, 0, "f", 12288, 0, 1};
  // Differs from file_ in the 0x20 flag and in its size of 0, so the sizes expected for it can
  // only come from the compression header.
  apfs::InodeStorage::Inode compressed_{0, 0, 2, 40, 0x8000, 0x20, "f", 0, 0, 1};
  testing_support::LoggerCapture log_;
};

TEST_F(ApfsFileData, PlainExtentsAndHoles) {
  // Keyed by the inode's private id, 40. The last two numbers are length and block; block 0 marks
  // a hole.
  extents_[40] = {{0, 0, 0, 8192, 100}, {0, 0, 8192, 4096, 0}};
  apfs::FileDataReader::FileData out;
  ASSERT_TRUE(get(file_, true, out));
  EXPECT_EQ(out.size, 12288u);
  expectExtents(out, {{MediaExtentKind::PLAIN, 1458176, 8192}, {MediaExtentKind::SPARSE, 0, 4096}});

  // The media layer's holes hold 32-bit lengths: a 5 GiB hole becomes five pieces.
  extents_[40] = {{0, 0, 0, uint64_t{5} << 30, 0}};
  ASSERT_TRUE(get(file_, true, out));
  ASSERT_EQ(out.extents.size(), 5u);
  for (const MediaExtent& e : out.extents) EXPECT_EQ(e.w2(), uint32_t{1} << 30);

  // A block outside the container would read unrelated bytes.
  extents_[40] = {{0, 0, 0, 8192, 100}, {0, 0, 8192, 4096, kBlocks}};
  EXPECT_FALSE(get(file_, true, out));
}

TEST_F(ApfsFileData, CompressedInTheAttribute) {
  header(5, 200, apfs::kDecmpfsMagic, 7, 1234);
  // An unrelated attribute comes first, so the right one has to be found by its name.
  attrs_[16] = {embedded("com.apple.FinderInfo", 5, 100, 32), embedded("com.apple.decmpfs", 5, 200, 300)};
  apfs::FileDataReader::FileData out;
  ASSERT_TRUE(get(compressed_, true, out));
  EXPECT_EQ(out.size, 1234u);
  // The first entry carries no address: its value is the compression type and its length the
  // uncompressed size. The data entry covers the whole attribute, header included.
  expectExtents(out, {{MediaExtentKind::APFS_COMPRESSED_INIT, 7, 1234},
                      {MediaExtentKind::APFS_COMPRESSED_DATA, kBase + 5 * kSize + 200, 300}});

  struct Case {
    const char* what;
    uint32_t magic, type;
    uint64_t size;
  };
  // Type 10, a foreign magic, and 15 bytes, one less than the header needs.
  const Case refused[] = {{"unknown type", apfs::kDecmpfsMagic, 10, 300},
                          {"wrong magic", 0x636D7067, 7, 300},
                          {"shorter than the header", apfs::kDecmpfsMagic, 7, 15}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    header(5, 200, c.magic, c.type, 1234);
    attrs_[16] = {embedded("com.apple.decmpfs", 5, 200, c.size)};
    EXPECT_FALSE(get(compressed_, true, out));
  }
  // An inode flagged as compressed but without the attribute is refused, not read as a plain file.
  attrs_[16].clear();
  EXPECT_FALSE(get(compressed_, true, out));
}

TEST_F(ApfsFileData, CompressedInTheResourceFork) {
  header(5, 200, apfs::kDecmpfsMagic, 4, 50000);
  // With type 4 the attribute holds just the 16-byte header, and the data comes from the stream of
  // the resource fork.
  attrs_[16] = {embedded("com.apple.decmpfs", 5, 200, 16), streamed("com.apple.ResourceFork", 70, 10000)};
  extents_[70] = {{0, 0, 0, 4096, 30}, {0, 0, 4096, 8192, 40}};
  apfs::FileDataReader::FileData out;
  ASSERT_TRUE(get(compressed_, true, out));
  EXPECT_EQ(out.size, 50000u);
  // The extents hold 12288 bytes but the fork only 10000, so the second is cut to 10000 - 4096 =
  // 5904.
  expectExtents(out, {{MediaExtentKind::APFS_COMPRESSED_INIT, 4, 50000},
                      {MediaExtentKind::APFS_COMPRESSED_DATA, kBase + 30 * kSize, 4096},
                      {MediaExtentKind::APFS_COMPRESSED_DATA, kBase + 40 * kSize, 5904}});
  // With the content check, a fork of zeros has no plausible block table.
  EXPECT_FALSE(get(compressed_, true, out, true));

  // A stream whose extents end before the attribute's size.
  extents_[70] = {{0, 0, 0, 4096, 30}};
  EXPECT_FALSE(get(compressed_, true, out));
}

TEST_F(ApfsFileData, SymbolicLinkTargets) {
  apfs::FileDataReader::FileData out;
  // With dataFork false the target comes from the symlink attribute; without one the call fails.
  EXPECT_FALSE(get(file_, false, out));
  attrs_[16] = {streamed("com.apple.fs.symlink", 71, 5000)};
  extents_[71] = {{0, 0, 0, 4096, 30}, {0, 0, 4096, 4096, 31}};
  ASSERT_TRUE(get(file_, false, out));
  EXPECT_EQ(out.size, 5000u);
  // The second extent is trimmed to 5000 - 4096 = 904 bytes.
  expectExtents(out, {{MediaExtentKind::PLAIN, kBase + 30 * kSize, 4096}, {MediaExtentKind::PLAIN, kBase + 31 * kSize, 904}});
  attrs_[16] = {embedded("com.apple.fs.symlink", 6, 300, 9)};
  ASSERT_TRUE(get(file_, false, out));
  expectExtents(out, {{MediaExtentKind::PLAIN, kBase + 6 * kSize + 300, 9}});
}

} // namespace
