/*
 * Places an HFS or HFS+ fixture volume in a disk image and checks the allocation bitmap that the
 * functions under test copy into the work folder as "alloc". They are given the byte offset of a
 * volume header and return the block size and the volume's range in 512-byte units. The expected
 * values come from the image's own header fields, and the free space is recounted by walking the
 * copied file with the iterator, so copy and range are checked together.
 */
#include "backend/filesystems/hfs/hfs_alloc_file.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/alloc_bitmap.h"
#include "backend/media/media.h"
#include "common/byte_order.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/progress.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "tests/support/fixtures.h"

namespace {

class AllocFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    progress_reset();
    clear_errors();
    abl_registry_reset();
  }
  // The context holds the same pointer as media_, so it is cleared before the medium is freed.
  void TearDown() override {
    cat.ctx->common.media = nullptr;
    if (media_) media_free(&media_);
    abl_registry_reset();
  }

  // The fixture volume at offset in a zero-filled disk, opened as the context's medium.
  std::string place(const char* fixture, int64_t offset) {
    const auto path = testing_support::gunzipFixture(std::string("images/") + fixture + ".img.gz",
                                                     dir.path(), fixture);
    // An empty result tells the test that the fixture is unavailable; media_ then stays null.
    if (path.empty()) return std::string();
    // The 64 KiB of zeros after the volume keep its end apart from the end of the disk.
    const std::string disk = std::string(static_cast<size_t>(offset), '\0') +
                             testing_support::readFile(path) + std::string(65536, '\0');
    diskPath_ = (dir / "disk.img").string();
    testing_support::writeFile(diskPath_, disk);
    media_ = media_new_with_path(diskPath_.c_str());
    cat.ctx->common.media = media_;
    return disk;
  }

  // Free units of the copied bitmap, walked as the deleted-files scan does.
  int64_t freeUnits(int32_t blockSize, int64_t first, int64_t end) {
    FileRecord* f = file_open((cat.dir / "alloc").c_str(), "rb", FILE_KIND_STREAM);
    if (!f) return -1;
    AllocIterator it;
    int64_t count = -1, below = 0;
    if (alloc_iter_init(&it, f, blockSize, 512, first, end) == 0)
      alloc_iter_count_free(&it, INT64_MAX, 0, &count, &below);
    file_free(&f);
    return count;
  }

  hfs_test::Catalog cat;
  testing_support::TempDir dir;
  std::string diskPath_;
  Media* media_ = nullptr;
};

TEST_F(AllocFileTest, HfsPlusBitmapIsCopiedFromTheAllocationFile) {
  const int64_t at = 1 << 20;
  const std::string disk = place("hfsplus", at);
  REQUIRE_FIXTURE(!disk.empty(), "images/hfsplus.img.gz");
  int32_t blockSize = 0;
  int64_t first = 0, end = 0;
  ASSERT_EQ(hfsp_make_alloc_file_at(cat.ctx, at + 1024, &blockSize, &first, &end), 0);
  EXPECT_EQ(blockSize, 4096);
  EXPECT_EQ(first, at / 512);
  // 6,144 blocks of 4,096 bytes are 8 units each: 2,048 + 49,152 = 51,200.
  EXPECT_EQ(end, at / 512 + 6144 * 8);
  EXPECT_EQ(cat.ctx->hfsp_start, at);
  // The allocation file is one block at block 1 of the volume.
  EXPECT_EQ(testing_support::readFile(cat.dir / "alloc"), disk.substr(at + 4096, 4096));
  // The volume's own count of free blocks; the bitmap's padding past its 6,144 blocks is
  // not free space.
  const uint32_t freeBlocks = read_be32(disk.data() + at + 1024 + 48);
  EXPECT_EQ(freeUnits(blockSize, first, end), int64_t{freeBlocks} * 8);
  const std::vector<AblEntry> entries = abl_copy_sorted(cat.ctx->abl_table, 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].offset, at);
  EXPECT_EQ(abl_offset_sources(entries[0]), "HFSP VH via NCC");
  EXPECT_EQ(testing_support::errorListText(), "[]");
  // Making the bitmap file must leave the disk image unchanged.
  EXPECT_EQ(testing_support::readFile(diskPath_), disk);
}

TEST_F(AllocFileTest, HfsBitmapIsCopiedFromItsSectors) {
  const std::string disk = place("hfs", 0);
  REQUIRE_FIXTURE(!disk.empty(), "images/hfs.img.gz");
  int32_t blockSize = 0;
  int64_t first = 0, end = 0;
  ASSERT_EQ(hfss_make_alloc_file_at(cat.ctx, 1024, &blockSize, &first, &end), 0);
  const uint8_t* mdb = reinterpret_cast<const uint8_t*>(disk.data()) + 1024;
  EXPECT_EQ(blockSize, static_cast<int32_t>(read_be32(mdb + 20)));
  // The HFS header gives the first block's position in 512-byte sectors, so it compares with the
  // unit number directly.
  EXPECT_EQ(first, read_be16(mdb + 28));
  const uint16_t blocks = read_be16(mdb + 18);
  // 16,375 blocks: their bits fill four sectors.
  EXPECT_EQ(testing_support::readFile(cat.dir / "alloc"),
            disk.substr(512 * read_be16(mdb + 14), 512 * (blocks / 4096 + 1)));
  EXPECT_EQ(freeUnits(blockSize, first, end), int64_t{read_be16(mdb + 34)} * (blockSize / 512));
}

TEST_F(AllocFileTest, UnusableHeadersAreRefused) {
  const int64_t at = 1 << 20;
  REQUIRE_FIXTURE(!place("hfsplus", at).empty(), "images/hfsplus.img.gz");
  int32_t blockSize = 0;
  int64_t first = 0, end = 0;
  // An offset 512 bytes short of the header. The list is cleared after each refusal, so each check
  // sees only its own error code.
  EXPECT_EQ(hfsp_make_alloc_file_at(cat.ctx, at + 512, &blockSize, &first, &end), -1);
  EXPECT_EQ(testing_support::errorListText(), "[360]");
  clear_errors();
  EXPECT_EQ(hfsp_make_alloc_file_at(cat.ctx, -1, &blockSize, &first, &end), -1);
  EXPECT_EQ(testing_support::errorListText(), "[390]");
  clear_errors();
  // An HFS+ header is refused by the HFS function.
  EXPECT_EQ(hfss_make_alloc_file_at(cat.ctx, at + 1024, &blockSize, &first, &end), -1);
  EXPECT_EQ(testing_support::errorListText(), "[419]");

  // A header whose block size would size a 2 GiB buffer.
  std::string disk = testing_support::readFile(diskPath_);
  write_be32(disk.data() + at + 1024 + 40, 0x80000000u);
  testing_support::writeFile(diskPath_, disk);
  // The medium is reopened on the rewritten image, and the context's pointer must follow because
  // the old medium is gone.
  media_free(&media_);
  media_ = media_new_with_path(diskPath_.c_str());
  cat.ctx->common.media = media_;
  clear_errors();
  EXPECT_EQ(hfsp_make_alloc_file_at(cat.ctx, at + 1024, &blockSize, &first, &end), -1);
  EXPECT_EQ(testing_support::errorListText(), "[360]");
}

}  // namespace
