// The shared readers of FAT structures at the edges of what they are given: FAT entries of
// the three widths from views that begin inside the FAT or end inside an entry, and
// directory entries that do not fit their view.
#include "backend/filesystems/fat/fat_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

namespace {

TEST(FatFormatTest, FatEntriesOfTheThreeWidths) {
  // FAT12 entries 0-3 (0x003, 0x004, 0xFFF, 0x123), then FAT32's reserved top bits.
  const uint8_t twelve[] = {0x03, 0x40, 0x00, 0xFF, 0x3F, 0x12};
  const uint8_t wide[] = {0x34, 0x12, 0x78, 0x56, 0xFF, 0xFF, 0xFF, 0xFF};
  const struct {
    const char* what;
    int type;
    ByteView bytes;
    uint64_t base;
    uint64_t n;
    bool read;
    uint32_t value;
  } rows[] = {
      {"FAT12 even entry", FAT_TYPE_12, ByteView(twelve, 6), 0, 0, true, 0x003},
      {"FAT12 odd entry", FAT_TYPE_12, ByteView(twelve, 6), 0, 1, true, 0x004},
      {"FAT12 entries 2 and 3", FAT_TYPE_12, ByteView(twelve, 6), 0, 3, true, 0x123},
      {"FAT12 from a view that begins at byte 1", FAT_TYPE_12, ByteView(twelve + 1, 5), 1, 1, true, 0x004},
      {"FAT12 entry before the view", FAT_TYPE_12, ByteView(twelve + 1, 5), 1, 0, false, 0},
      {"FAT12 entry cut by the view's end", FAT_TYPE_12, ByteView(twelve, 5), 0, 3, false, 0},
      {"FAT16", FAT_TYPE_16, ByteView(wide, 8), 0, 1, true, 0x5678},
      {"FAT16 from byte 2", FAT_TYPE_16, ByteView(wide + 2, 6), 2, 2, true, 0xFFFF},
      {"FAT32 keeps its top bits", FAT_TYPE_32, ByteView(wide, 8), 0, 1, true, 0xFFFFFFFF},
      {"FAT32 past the view", FAT_TYPE_32, ByteView(wide, 8), 0, 2, false, 0},
      {"an entry number no view reaches", FAT_TYPE_32, ByteView(wide, 8), 0, uint64_t{1} << 62, false, 0},
      {"no such type", 4, ByteView(wide, 8), 0, 0, false, 0},
  };
  for (const auto& row : rows) {
    uint32_t value = 0;
    EXPECT_EQ(readFatEntry(row.type, row.bytes, row.base, row.n, value), row.read) << row.what;
    if (row.read) EXPECT_EQ(value, row.value) << row.what;
  }
  EXPECT_EQ(fatEntryValue(FAT_TYPE_32, 0xFFFFFFF7), 0x0FFFFFF7u);
  EXPECT_EQ(fatEntryValue(FAT_TYPE_16, 0xFFF7), 0xFFF7u);
}

TEST(FatFormatTest, DirectoryEntriesMustFitTheirView) {
  uint8_t dir[64] = {};
  dir[32 + 0x14] = 0x01;  // the second entry's first cluster, high half
  dir[32 + 0x1A] = 0x02;
  EXPECT_EQ(FatDirEntryBytes(ByteView(dir, 64), 32).firstCluster(), 0x00010002u);
  EXPECT_THROW(FatDirEntryBytes(ByteView(dir, 63), 32), std::out_of_range);
  EXPECT_THROW(FatDirEntryBytes(ByteView(dir, 64), UINT32_MAX - 8), std::out_of_range);
}

}  // namespace
