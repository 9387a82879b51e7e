// The parsers over real blocks of a container made by mkapfs: the container superblock,
// the checkpoint descriptor area, the container's and the volume's object maps, the
// file-system tree and the records of one of its leaves, checked against the answer key.
// Damaged copies of those blocks are refused. The image's bytes stay unchanged.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "backend/filesystems/apfs/btree_parser.h"
#include "backend/filesystems/apfs/drive.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/superblocks.h"
#include "backend/filesystems/apfs/tree_records.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"
#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using apfs_test::Bytes;

class ApfsFixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir;
    image_ = testing_support::gunzipFixture("images/apfs.img.gz", dir_->path(), "apfs.img");
    if (!image_.empty()) digest_ = testing_support::sha256OfFile(image_);
  }
  static void TearDownTestSuite() {
    if (!image_.empty()) {
      EXPECT_EQ(testing_support::sha256OfFile(image_), digest_);
    }
    delete dir_;
  }
  void SetUp() override {
    REQUIRE_FIXTURE(!image_.empty(), "images/apfs.img.gz");
    reader_ = std::make_shared<apfs_test::FileReader>(image_);
    Bytes first(4096);
    ASSERT_TRUE(reader_->read(0, first.data(), 4096));
    ASSERT_TRUE(apfs::checksumValid(first.data(), first.size()));
    ASSERT_TRUE(apfs::parseNxsb(first.data(), first.size(), nxsb_));
    ASSERT_TRUE(drive_.init(reader_, 0, nxsb_.blockSize, nxsb_.blockCount));
  }

  // A block whose checksum holds.
  Bytes object(uint64_t block) {
    Bytes b(drive_.blockSize());
    EXPECT_TRUE(drive_.readBlock(block, b.data())) << block;
    EXPECT_TRUE(apfs::checksumValid(b.data(), b.size())) << block;
    return b;
  }

  // The leaf entries (oid -> physical address, newest xid) of an object map whose root
  // is a single leaf, as mkapfs writes small maps.
  std::map<uint64_t, uint64_t> omapEntries(uint64_t omapBlock) {
    const Bytes omap = object(omapBlock);
    uint64_t tree = 0;
    EXPECT_TRUE(apfs::parseOMap(omap.data(), static_cast<uint32_t>(omap.size()), tree));
    const Bytes root = object(tree);
    apfs::BTreeParser parser;
    apfs::BTreeNode node;
    EXPECT_TRUE(parser.parse(root.data(), static_cast<uint32_t>(root.size()),
                             apfs::readObjectHeader(root.data()).type, false, node));
    EXPECT_TRUE(node.isLeaf);
    EXPECT_EQ(parser.keySize, 16u);
    std::map<uint64_t, uint64_t> out;
    for (const apfs::BTreeEntry& e : node.entries) {
      EXPECT_EQ(e.valueLength, 16u);
      out[read_le64(root.data() + e.keyOffset)] = read_le64(root.data() + e.valueOffset + 8);
    }
    return out;
  }

  void containerSuperblockAndCheckpoint();
  void objectMapsVolumeAndFileSystemTree();
  void damagedAndTruncatedBlocksAreRefused();

  static testing_support::TempDir* dir_;
  static std::filesystem::path image_;
  static std::string digest_;
  std::shared_ptr<apfs_test::FileReader> reader_;
  apfs::Nxsb nxsb_;
  apfs::Drive drive_;
};

testing_support::TempDir* ApfsFixture::dir_ = nullptr;
std::filesystem::path ApfsFixture::image_;
std::string ApfsFixture::digest_;

void ApfsFixture::containerSuperblockAndCheckpoint() {
  EXPECT_EQ(nxsb_.blockSize, 4096u);
  EXPECT_EQ(nxsb_.blockCount * nxsb_.blockSize, 536870912u);
  EXPECT_EQ(nxsb_.fileSystems.size(), 1u);

  // The descriptor area holds older checkpoints too; the newest valid superblock there is
  // the copy in block 0.
  uint64_t newestXid = 0, superblocks = 0;
  const uint64_t descBlocks = nxsb_.xpDescBlocks & 0x7FFFFFFF;
  for (uint64_t i = 0; i < descBlocks; ++i) {
    Bytes b(4096);
    ASSERT_TRUE(drive_.readBlock(nxsb_.xpDescBase + i, b.data()));
    if (!apfs::checksumValid(b.data(), b.size())) continue;
    apfs::Nxsb copy;
    testing_support::LoggerCapture quiet;
    if (!apfs::parseNxsb(b.data(), b.size(), copy)) {
      EXPECT_EQ(apfs::readObjectHeader(b.data()).type, 0x4000000Cu);  // checkpoint map
      continue;
    }
    ++superblocks;
    newestXid = std::max(newestXid, copy.xid);
    if (copy.xid == nxsb_.xid) {
      Bytes first(4096);
      ASSERT_TRUE(drive_.readBlock(0, first.data()));
      EXPECT_EQ(b, first);
    }
  }
  EXPECT_GT(superblocks, 1u);
  EXPECT_EQ(newestXid, nxsb_.xid);
}

void ApfsFixture::objectMapsVolumeAndFileSystemTree() {
  const auto containerMap = omapEntries(nxsb_.omapOid);
  ASSERT_EQ(containerMap.count(nxsb_.fileSystems[0]), 1u);
  const Bytes volume = object(containerMap.at(nxsb_.fileSystems[0]));
  ASSERT_EQ(apfs::readObjectHeader(volume.data()).type & apfs::kTypeMask, apfs::kTypeFs);
  apfs::Apsb apsb;
  ASSERT_TRUE(apfs::parseApsb(volume.data(), volume.size(), apsb));
  EXPECT_EQ(apsb.volumeName, "Macintosh SSD");
  EXPECT_EQ(apsb.oid, nxsb_.fileSystems[0]);
  EXPECT_FALSE(apsb.sealedVolume);

  // The file-system tree's root is virtual: found through the volume's object map.
  const auto volumeMap = omapEntries(apsb.fsOmapOid);
  ASSERT_EQ(volumeMap.count(apsb.fsTreeOid), 1u);
  const Bytes root = object(volumeMap.at(apsb.fsTreeOid));
  apfs::BTreeParser parser;
  apfs::BTreeNode index;
  ASSERT_TRUE(parser.parse(root.data(), 4096, 0x00000002, false, index));
  ASSERT_FALSE(index.isLeaf);
  ASSERT_FALSE(index.entries.empty());

  // Every child is a leaf here; the records of all of them give the three files of the
  // Korean-named folder with the sizes of the answer key.
  std::map<uint64_t, apfs::InodeStorage::Inode> inodes;
  std::map<std::string, uint64_t> files;
  size_t extents = 0;
  for (const apfs::BTreeEntry& e : index.entries) {
    ASSERT_EQ(e.valueLength, 8u);
    const uint64_t child = read_le64(root.data() + e.valueOffset);
    ASSERT_EQ(volumeMap.count(child), 1u) << child;
    const Bytes leaf = object(volumeMap.at(child));
    apfs::BTreeNode node;
    ASSERT_TRUE(parser.parse(leaf.data(), 4096, 0x00000003, false, node));
    ASSERT_TRUE(node.isLeaf);
    for (const apfs::BTreeEntry& r : node.entries) {
      const uint8_t* key = leaf.data() + r.keyOffset;
      const uint8_t* value = leaf.data() + r.valueOffset;
      const uint64_t oid = read_le64(key) & 0x0FFFFFFFFFFFFFFFull;
      switch (read_le64(key) >> 60) {
      case 3: {
        apfs::InodeStorage::Inode inode;
        ASSERT_TRUE(apfs::parseInode(value, r.valueLength, inode)) << oid;
        inodes[oid] = inode;
        break;
      }
      case 8: {
        apfs::FileExtentStorage::FileExtent extent;
        ASSERT_TRUE(apfs::parseFileExtent(key, r.keyLength, value, r.valueLength, extent));
        EXPECT_LT(extent.physBlock, nxsb_.blockCount);
        ++extents;
        break;
      }
      case 9: {
        apfs::DirRecStorage::DirRec rec;
        ASSERT_TRUE(apfs::parseDirRec(key, r.keyLength, value, r.valueLength, rec));
        files[rec.name] = rec.fileId;
        break;
      }
      }
    }
  }
  EXPECT_GT(extents, 0u);
  const std::pair<const char*, uint64_t> expected[] = {
      {"atlas_02.bin", 29972}, {"bucket_00.bin", 27361}, {"field_01.bin", 38684}};
  for (const auto& [name, size] : expected) {
    ASSERT_EQ(files.count(name), 1u) << name;
    ASSERT_EQ(inodes.count(files.at(name)), 1u) << name;
    const auto& inode = inodes.at(files.at(name));
    EXPECT_EQ(inode.name, name);
    EXPECT_EQ(inode.size, size) << name;
    EXPECT_EQ(inode.mode & 0xF000, 0x8000) << name;
    ASSERT_EQ(inodes.count(inode.parentId), 1u);
    EXPECT_EQ(inodes.at(inode.parentId).name, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\xA9\x94\xEB\xAA\xA8");
  }
}

void ApfsFixture::damagedAndTruncatedBlocksAreRefused() {
  Bytes omap = object(nxsb_.omapOid);
  uint64_t tree = 0;
  ASSERT_TRUE(apfs::parseOMap(omap.data(), 4096, tree));
  Bytes root = object(tree);
  root[200] ^= 0x10;
  EXPECT_FALSE(apfs::checksumValid(root.data(), root.size()));

  // A container superblock cut short, and one whose block count reaches past the image.
  Bytes first(4096);
  ASSERT_TRUE(drive_.readBlock(0, first.data()));
  apfs::Nxsb nxsb;
  testing_support::LoggerCapture log;
  EXPECT_FALSE(apfs::parseNxsb(first.data(), 2048, nxsb));
  apfs::Drive drive;
  EXPECT_FALSE(drive.init(reader_, 4096, nxsb_.blockSize, nxsb_.blockCount));

  // The root node parsed as if the block were shorter: its tree information no longer
  // matches, so nothing past the given size is read.
  root[200] ^= 0x10;
  apfs::BTreeParser parser;
  apfs::BTreeNode node;
  EXPECT_FALSE(parser.parse(root.data(), 2048, apfs::readObjectHeader(root.data()).type, false, node));
  EXPECT_EQ(log.lines(7).size(), 3u);
}

// One test, so that the 512 MiB image is unpacked once.
TEST_F(ApfsFixture, ParsedFromRealBlocks) {
  {
    SCOPED_TRACE("container superblock and checkpoint");
    containerSuperblockAndCheckpoint();
  }
  {
    SCOPED_TRACE("object maps, volume and file-system tree");
    objectMapsVolumeAndFileSystemTree();
  }
  {
    SCOPED_TRACE("damaged and truncated blocks");
    damagedAndTruncatedBlocksAreRefused();
  }
}

} // namespace
