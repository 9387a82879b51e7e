#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/fat_entries.h"
#include "tests/support/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::putLe16;
using testing_support::putLe32;
using testing_support::putLe64;

Bytes mbr(std::initializer_list<std::array<uint32_t, 4>> entries) {  // boot, type, start, count
  Bytes s(512, 0);
  size_t i = 0;
  for (const auto& e : entries) {
    const size_t at = 446 + 16 * i++;
    s[at] = static_cast<uint8_t>(e[0]);
    s[at + 4] = static_cast<uint8_t>(e[1]);
    putLe32(s, at + 8, e[2]);
    putLe32(s, at + 12, e[3]);
  }
  putLe16(s, 510, 0xAA55);
  return s;
}

TEST(SectorRecognisersTest, PartitionSectors) {
  EXPECT_TRUE(isPartitionSector(mbr({{0x00, 0x07, 2048, 1000}}).data()));
  EXPECT_FALSE(isPartitionSector(mbr({{0x00, 0x87, 2048, 1000}}).data()));  // not a known type
  EXPECT_FALSE(isPartitionSector(mbr({{0x00, 0x07, 0, 1000}}).data()));
  EXPECT_FALSE(isPartitionSector(mbr({{0x00, 0x07, 2048, 1000}, {0x01, 0x0B, 9000, 10}}).data()));
  auto noSig = mbr({{0x80, 0x0C, 2048, 1000}});
  noSig[511] = 0;
  EXPECT_FALSE(isPartitionSector(noSig.data()));
}

Bytes fatBoot(uint16_t reserved, uint32_t spf, uint8_t spc, uint16_t rootEntries, uint32_t rootCluster) {
  Bytes s(512, 0);
  putLe16(s, 11, 512);
  s[13] = spc;
  putLe16(s, 14, reserved);
  s[16] = 2;
  putLe16(s, 17, rootEntries);
  putLe32(s, 32, 2000000);
  if (spf < 0x10000 && rootEntries != 0) putLe16(s, 22, static_cast<uint16_t>(spf));
  else putLe32(s, 36, spf);
  putLe32(s, 44, rootCluster);
  putLe16(s, 510, 0xAA55);
  return s;
}

TEST(SectorRecognisersTest, FatBootSectorsGiveTheirLayout) {
  BootSectorSummary b;
  ASSERT_TRUE(recogniseBootSector(fatBoot(32, 1000, 8, 0, 2).data(), b));
  EXPECT_EQ(b.kind, kBootKindFat);
  EXPECT_EQ(b.dataStart, 2032u);
  EXPECT_EQ(b.rootDirStart, 2032u);
  ASSERT_TRUE(recogniseBootSector(fatBoot(1, 200, 4, 512, 0).data(), b));
  EXPECT_EQ(b.rootDirStart, 401u);
  EXPECT_EQ(b.dataStart, 433u);
  EXPECT_EQ(b.rootCluster, 0u);

  auto big = fatBoot(32, 1000, 8, 0, 2);
  putLe16(big, 11, 4096);  // neither FAT nor (without the OEM name) NTFS
  EXPECT_FALSE(recogniseBootSector(big.data(), b));

  BootSectorSummary a, c;
  recogniseBootSector(fatBoot(32, 1000, 8, 0, 2).data(), a);
  recogniseBootSector(fatBoot(32, 1000, 8, 0, 3).data(), c);
  EXPECT_TRUE(bootSummariesEqual(a, a));
  EXPECT_FALSE(bootSummariesEqual(a, c));
}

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

  const uint8_t twelve[] = {0x03, 0x40, 0x00};
  EXPECT_EQ(fatEntry(1, 0, ByteView(twelve, 3), 0), 0x003u);
  EXPECT_EQ(fatEntry(1, 1, ByteView(twelve, 3), 0), 0x004u);
  EXPECT_EQ(fatEntry(1, 0, ByteView(twelve, 3), 1), 0x400u);
  EXPECT_THROW(fatEntry(1, 2, ByteView(twelve, 3), 0), std::out_of_range);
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

// A 1,024-byte MFT record named `name` whose unnamed $DATA starts at cluster lcn.
Bytes mftRecord(const std::u16string& name, uint8_t lcn, bool withData = true) {
  Bytes r(1024, 0);
  r[0] = 'F', r[1] = 'I', r[2] = 'L', r[3] = 'E';
  putLe16(r, 4, 48);
  putLe16(r, 6, 3);
  putLe16(r, 48, 1);
  putLe16(r, 20, 56);
  putLe16(r, 22, 1);
  putLe32(r, 28, 1024);
  uint32_t at = 56;
  // $FILE_NAME, resident, value at 24.
  const uint32_t valueLength = 66 + 2 * static_cast<uint32_t>(name.size());
  const uint32_t fnLength = (24 + valueLength + 7) & ~7u;
  putLe32(r, at, 0x30);
  putLe32(r, at + 4, fnLength);
  putLe32(r, at + 16, valueLength);
  putLe16(r, at + 20, 24);
  r[at + 24 + 64] = static_cast<uint8_t>(name.size());
  for (size_t i = 0; i < name.size(); ++i) putLe16(r, at + 24 + 66 + 2 * i, name[i]);
  at += fnLength;
  if (withData) {
    putLe32(r, at, 0x80);
    putLe32(r, at + 4, 72);
    r[at + 8] = 1;
    putLe16(r, at + 32, 64);
    putLe64(r, at + 48, 4096);
    r[at + 64] = 0x11, r[at + 65] = 0x04, r[at + 66] = lcn;
    at += 72;
  }
  putLe32(r, at, 0xFFFFFFFF);
  putLe32(r, 24, at + 8);
  putLe16(r, 510, 1);
  putLe16(r, 1022, 1);
  return r;
}

TEST(SectorRecognisersTest, MftRecords) {
  MftRecordSighting s;
  uint32_t size = 0;
  auto r = mftRecord(u"$MFTMirr", 0x20);
  ASSERT_TRUE(recogniseMftRecord(r.data(), r.size(), s, size));
  EXPECT_EQ(s.kind, 2u);
  EXPECT_EQ(s.firstLcn, 0x20);
  EXPECT_EQ(s.dataSize, 4096);
  EXPECT_EQ(size, 1024u);
  EXPECT_FALSE(recogniseMftRecord(r.data(), 1023, s, size));  // cut off by the window

  r = mftRecord(u"$MFTx", 0x20);
  ASSERT_TRUE(recogniseMftRecord(r.data(), r.size(), s, size));
  EXPECT_EQ(s.kind, 0u);
  EXPECT_EQ(s.firstLcn, -1);

  r = mftRecord(u"$Bitmap", 0x20);
  putLe32(r, 56 + 4, 2000);  // an attribute reaching past the used size
  EXPECT_FALSE(recogniseMftRecord(r.data(), r.size(), s, size));
}

TEST(SectorRecognisersTest, UnreadableFillerAndRanges) {
  Bytes s(512);
  fillUnreadable(s.data(), s.size());
  EXPECT_EQ(std::string(s.begin() + 504, s.end()), "(unreada");
  EXPECT_TRUE(isUnreadableFiller(s.data(), s.size()));
  for (size_t i : {size_t{0}, size_t{300}, size_t{511}}) {
    Bytes t = s;
    t[i] ^= 1;
    EXPECT_FALSE(isUnreadableFiller(t.data(), t.size())) << i;
  }

  UnreadableList list;
  for (uint64_t lba : {100, 101, 102, 110, 111, 200}) list.addUnreadableSector(lba);
  list.consolidate();
  list.addUnreadableSector(103);
  list.addUnreadableSector(109);
  list.consolidate();
  EXPECT_EQ(list.sorted(), (std::vector<SectorRange>{{100, 4}, {109, 3}, {200, 1}}));
  EXPECT_TRUE(list.overlapsUnreadable(96, 5));
  EXPECT_FALSE(list.overlapsUnreadable(104, 5));
  EXPECT_TRUE(list.overlapsUnreadable(104, 6));
}

} // namespace
