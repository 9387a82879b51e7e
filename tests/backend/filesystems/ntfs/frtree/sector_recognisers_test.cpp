/*
 * Checks the code that decides from raw bytes what a disk sector holds: a partition table, a FAT
 * boot sector, an NTFS file record or the filler text for unreadable data. Small builders lay out
 * a valid sector or record in zeroed memory, and the tests then spoil single fields to show what
 * gets it rejected. The last test also covers the list that joins unreadable sectors into ranges.
 */
#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
  // One bad entry rejects the whole sector: the first is valid, but the second has boot byte 0x01,
  // neither 0x00 nor 0x80.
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
  // FAT12/16 keep the sectors per FAT in 16 bits at offset 22; FAT32 leaves that 0 and uses 32
  // bits at offset 36. A root entry count of 0 selects the FAT32 form.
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
  // 1 reserved + 2 FATs * 200 = 401. The fixed root directory holds 512 entries of 32 bytes, 32
  // sectors, so data starts at 433.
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

// A 1,024-byte MFT record named `name` whose unnamed $DATA starts at cluster lcn.
Bytes mftRecord(const std::u16string& name, uint8_t lcn, bool withData = true) {
  Bytes r(1024, 0);
  r[0] = 'F', r[1] = 'I', r[2] = 'L', r[3] = 'E';
  // The update sequence array is 3 words at offset 48: the number 1, then the saved last words of
  // the two 512-byte sectors, left 0. The same 1 must stand at 510 and 1022.
  putLe16(r, 4, 48);
  putLe16(r, 6, 3);
  putLe16(r, 48, 1);
  putLe16(r, 20, 56);
  putLe16(r, 22, 1);
  putLe32(r, 28, 1024);
  uint32_t at = 56;
  // $FILE_NAME, resident, value at 24.
  const uint32_t valueLength = 66 + 2 * static_cast<uint32_t>(name.size());
  // Attributes are 8-byte aligned: for $MFTMirr the value is 66 + 16 = 82 bytes, and 24 + 82 = 106
  // rounds up to 112, so $DATA begins at 168.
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
    // Header 0x11 means one length byte and one offset byte: 4 clusters from lcn. The offset is
    // signed, so lcn must stay below 0x80.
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

  // A name that merely begins with $MFT is still recognised as a record, but its $DATA start is
  // not reported.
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
  // The text repeats from the first byte whatever the length, and nothing past it is written.
  for (size_t length : {size_t{0}, size_t{5}, size_t{12}, size_t{13}, size_t{24}, size_t{25}, size_t{4099}}) {
    Bytes u(length + 1, 0xEE);
    fillUnreadable(u.data(), length);
    for (size_t i = 0; i < length; ++i)
      ASSERT_EQ(u[i], static_cast<uint8_t>(kUnreadableText[i % kUnreadableTextLength])) << length << " " << i;
    EXPECT_EQ(u[length], 0xEE) << length;
  }

  UnreadableList list;
  for (uint64_t lba : {100, 101, 102, 110, 111, 200}) list.addUnreadableSector(lba);
  list.consolidate();
  // 103 extends 100-102 at its end, and 109 extends 110-111 at its front although it arrives after
  // 200.
  list.addUnreadableSector(103);
  list.addUnreadableSector(109);
  list.consolidate();
  EXPECT_EQ(list.sorted(), (std::vector<SectorRange>{{100, 4}, {109, 3}, {200, 1}}));
  // 96-100 touches the first bad sector; 104-108 exactly fills the gap, and a sixth sector reaches
  // 109.
  EXPECT_TRUE(list.overlapsUnreadable(96, 5));
  EXPECT_FALSE(list.overlapsUnreadable(104, 5));
  EXPECT_TRUE(list.overlapsUnreadable(104, 6));
}

} // namespace
