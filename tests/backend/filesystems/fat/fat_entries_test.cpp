// The tree rebuilder's FAT rules: directory sectors and single entries as the sector scan
// and the FAT drive judge them, names, FAT entry kinds and sizes, and the recogniser of a
// FAT's first sector.
#include "backend/filesystems/fat/fat_entries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::putLe16;
using testing_support::putLe32;

Bytes dirEntry(const char* name11, uint8_t attr, uint32_t cluster, uint32_t size = 0) {
  Bytes e(32, 0);
  std::memcpy(e.data(), name11, 11);
  e[11] = attr;
  putLe16(e, 20, static_cast<uint16_t>(cluster >> 16));
  putLe16(e, 26, static_cast<uint16_t>(cluster));
  putLe16(e, 22, (13 << 11) | (45 << 5) | 10);    // 13:45:20
  putLe16(e, 24, (46 << 9) | (6 << 5) | 15);      // 2026-06-15
  putLe32(e, 28, size);
  return e;
}

void put(Bytes& sector, int index, const Bytes& entry) { std::copy(entry.begin(), entry.end(), sector.begin() + 32 * index); }

TEST(FatEntriesTest, DirectorySectors) {
  Bytes s(512, 0);
  put(s, 0, dirEntry(".          ", 0x10, 10));
  put(s, 1, dirEntry("..         ", 0x10, 0));
  bool dots = false, cont = true;
  uint32_t dot = 0, dotdot = 1, highest = 0;
  ASSERT_TRUE(recogniseFatDirectorySector(s.data(), dots, cont, dot, dotdot, highest));  // only "." and ".."
  EXPECT_TRUE(dots);
  EXPECT_FALSE(cont);
  EXPECT_EQ(dot, 10u);
  EXPECT_EQ(dotdot, 0u);

  put(s, 2, dirEntry("README  TXT", 0x20, 77, 1234));
  put(s, 3, dirEntry("lower   md ", 0x20, 12, 5));
  ASSERT_TRUE(recogniseFatDirectorySector(s.data(), dots, cont, dot, dotdot, highest));
  EXPECT_EQ(highest, 77u);

  Bytes one = s;
  put(one, 0, dirEntry(".          ", 0x10, 1));
  EXPECT_FALSE(recogniseFatDirectorySector(one.data(), dots, cont, dot, dotdot, highest));

  Bytes junk = s;
  junk[100 + 32 * 4] = 1;  // bytes after the end of the directory must be 0
  EXPECT_FALSE(recogniseFatDirectorySector(junk.data(), dots, cont, dot, dotdot, highest));

  // A deleted directory: damaged entries starting with 0xE5 are skipped, but one plausible
  // entry is needed.
  Bytes deleted(512, 0);
  for (int i = 0; i < 16; ++i) put(deleted, i, dirEntry("\xE5?\x01" "BAD   ???", 0x7F, 0));
  EXPECT_FALSE(recogniseFatDirectorySector(deleted.data(), dots, cont, dot, dotdot, highest));
  put(deleted, 15, dirEntry("\xE5OO     TXT", 0x20, 5, 10));
  ASSERT_TRUE(recogniseFatDirectorySector(deleted.data(), dots, cont, dot, dotdot, highest));
  EXPECT_FALSE(dots);
  EXPECT_TRUE(cont);
}

TEST(FatEntriesTest, EntryRules) {
  auto e = dirEntry("FILE    TXT", 0x20, 3);
  EXPECT_TRUE(isValidEntry(e.data()));
  putLe16(e, 24, (46 << 9) | (13 << 5) | 1);  // month 13
  EXPECT_FALSE(isValidEntry(e.data()));
  putLe16(e, 24, (127 << 9) | (1 << 5) | 1);  // year 2107 is fine
  EXPECT_TRUE(isValidEntry(e.data()));
  EXPECT_FALSE(isValidEntry(dirEntry("FI LE   TXT", 0x20, 3).data()));  // a space inside the name
  EXPECT_FALSE(isValidEntry(dirEntry("FILE*   TXT", 0x20, 3).data()));
  EXPECT_FALSE(isValidEntry(dirEntry("SUBDIR     ", 0x10, 3, 100).data()));  // directory with a size

  EXPECT_EQ(shortNameText(dirEntry("\xE5OO     TXT", 0x20, 0).data(), '#'), "#OO.TXT");
  EXPECT_EQ(shortNameText(dirEntry("\x05OO     TXT", 0x20, 0).data(), '#'), "\xE5OO.TXT");

  EXPECT_EQ(fatEntryKind(3, 0x1FFFFFF7), kFatEntryBad);
  EXPECT_EQ(fatEntryKind(2, 2), kFatEntryInvalid);
  EXPECT_STREQ(fatEntryText(2, 0xFFF8), "EOF");
  EXPECT_STREQ(fatEntryText(2, 1234), "1234");
  EXPECT_EQ(fatTypeOfFatSize(14), 0);
  EXPECT_EQ(fatTypeOfFatSize(512), 3);
  EXPECT_EQ(defaultSectorsPerCluster(8400, 2), 0u);
  EXPECT_EQ(defaultSectorsPerCluster(8401, 2), 2u);
  EXPECT_EQ(defaultSectorsPerCluster(532480, 3), 1u);
  EXPECT_EQ(defaultSectorsPerCluster(532481, 3), 8u);
}

Bytes sector(std::initializer_list<int> head) {
  Bytes s(512, 0);
  size_t i = 0;
  for (int v : head) s[i++] = static_cast<uint8_t>(v);
  return s;
}

TEST(FatEntriesTest, FatStarts) {
  const struct {
    const char* what;
    Bytes bytes;
    const char* expect;
  } rows[] = {
      {"FAT16 start", sector({0xF8, 0xFF, 0xFF, 0xFF, 3, 0, 4, 0, 0xFF, 0xFF}), "FAT type 2"},
      {"a FAT16 start naming a cluster twice is no FAT16 (FAT12 reads it)", sector({0xF8, 0xFF, 0xFF, 0xFF, 3, 0, 3, 0}),
       "FAT type 1"},
      {"FAT16 or FAT32 start", sector({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "FAT type 4"},
      {"FAT32 start", sector({0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}), "FAT type 3"},
      {"FAT12 start", sector({0xF0, 0xFF, 0xFF, 0x03, 0x40, 0x00}), "FAT type 1"},
      {"FAT12 start with entry 1", sector({0xF0, 0xFF, 0xFF, 0x01, 0x00, 0x00}), "no"},
      {"not a FAT", sector({0xF8, 0xFF, 0x00, 0x00}), "no"},
  };
  for (const auto& row : rows) {
    uint32_t type = 0;
    EXPECT_EQ(recogniseFatStart(row.bytes.data(), type) ? "FAT type " + std::to_string(type) : "no", row.expect)
        << row.what;
  }
}


// The sector scan asks the first-entry bytes before the directory rule: every directory
// sector of the FAT volumes passes them, so do the hand-made kinds the rule accepts (only
// "." and "..", a deleted directory), and what they refuse the rule refuses too.
TEST(FatEntriesTest, TheFirstEntryGateRefusesNoDirectorySector) {
  testing_support::TempDir dir;
  Bytes dots(512, 0);
  put(dots, 0, dirEntry(".          ", 0x10, 10));
  put(dots, 1, dirEntry("..         ", 0x10, 0));
  Bytes deleted(512, 0);
  put(deleted, 0, dirEntry("\xE5OO     TXT", 0x20, 5, 10));
  Bytes endsAtOne(512, 0);
  put(endsAtOne, 1, dirEntry("README  TXT", 0x20, 77, 1234));  // after an end: refused by both
  std::vector<Bytes> sectors{dots, deleted, endsAtOne, Bytes(512, 0), Bytes(512, 0xFF)};
  for (const char* fixture : {"images/fat12-floppy.img.gz", "images/fat16.img.gz", "images/fat32.img.gz"}) {
    const auto image = testing_support::gunzipFixture(fixture, dir.path(), "volume.img");
    REQUIRE_FIXTURE(!image.empty(), fixture);
    const std::string bytes = testing_support::readFile(image);
    for (size_t at = 0; at + 512 <= bytes.size(); at += 512)
      sectors.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + 512));
  }
  size_t directories = 0;
  for (const Bytes& s : sectors) {
    bool dotsFirst = false, cont = false;
    uint32_t dot = 0, dotdot = 0, highest = 0;
    const bool accepted = recogniseFatDirectorySector(s.data(), dotsFirst, cont, dot, dotdot, highest);
    directories += accepted ? 1 : 0;
    if (accepted) EXPECT_TRUE(fatDirectorySectorMayBe(s.data()));
  }
  EXPECT_GE(directories, 6u);
}

} // namespace
