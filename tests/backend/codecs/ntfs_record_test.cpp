/*
 * Checks the NTFS update-sequence fixup in both directions, and the parser that recognizes a
 * record by its magic. Each 512-byte stride of a record ends in a two-byte sequence number on
 * disk, while the words that belong there are kept in an array inside the record. fixupRecord with
 * true puts the saved words back, and with false saves them and stamps the number again. Synthetic
 * records cover the limits, and a record from a real image confirms that applying and then
 * preparing restores the bytes on disk.
 */
#include "backend/codecs/ntfs_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/support/bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::putLe16;
using testing_support::TempDir;


// A record of the given size with "FILE", the update-sequence array at offset with count
// entries, and distinct bytes everywhere else.
std::vector<uint8_t> makeRecord(size_t size, uint16_t offset, uint16_t count) {
  std::vector<uint8_t> r(size);
  // The factor 7 is odd, so all 256 byte values appear before the pattern repeats.
  for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(i * 7 + 3);
  r[0] = 'F', r[1] = 'I', r[2] = 'L', r[3] = 'E';
  putLe16(r, 4, offset);
  putLe16(r, 6, count);
  return r;
}

// The view points into the vector, so fixups change r itself, and r must not be resized while a
// view or parser uses it.
MutableByteView view(std::vector<uint8_t>& r) { return MutableByteView(r.data(), static_cast<uint32_t>(r.size())); }

TEST(FixupRecordTest, ApplyCopiesTheSavedWordsToTheStrideEnds) {
  // Three entries mean one sequence number and two saved words, one for each 512-byte stride of
  // the 1,024 bytes.
  auto r = makeRecord(1024, 48, 3);
  putLe16(r, 48, 0x0005);  // sequence number
  putLe16(r, 50, 0xA1A2);
  putLe16(r, 52, 0xB1B2);
  putLe16(r, 510, 0x0005);
  putLe16(r, 1022, 0x0005);
  auto expected = r;
  putLe16(expected, 510, 0xA1A2);
  putLe16(expected, 1022, 0xB1B2);
  EXPECT_TRUE(ntfs::fixupRecord(view(r), true));
  EXPECT_EQ(r, expected);
}

TEST(FixupRecordTest, ApplyDoesNotCompareTheSequenceNumber) {
  auto r = makeRecord(1024, 48, 3);  // stride ends hold unrelated bytes: a torn record
  // With makeRecord's pattern the sequence number is 0x5A53 and both stride ends hold 0xFCF5, so a
  // comparison would fail. The call must still succeed and write 0x6861 and 0x766F.
  const uint16_t saved0 = read_le16(r.data() + 50), saved1 = read_le16(r.data() + 52);
  EXPECT_TRUE(ntfs::fixupRecord(view(r), true));
  EXPECT_EQ(read_le16(r.data() + 510), saved0);
  EXPECT_EQ(read_le16(r.data() + 1022), saved1);
}

TEST(FixupRecordTest, CountsThatDoNotFitLeaveTheRecordAlone) {
  struct Case {
    size_t size;
    uint16_t offset;
    uint16_t count;
    bool ok;
  };
  // A count fits when (count - 1) * 512 bytes lie in the record, the array of 2 * count bytes ends
  // inside it, and the offset is at least 8. For offset 1018 and count 3 the array ends at 1018 +
  // 6 = 1024, just in range.
  const Case cases[] = {
      {1024, 48, 1, true},     // only the sequence number: nothing to do
      {1024, 48, 0, false},    // no sequence number at all
      {1024, 48, 4, false},    // 3 strides need 1,536 bytes
      {1024, 48, 3, true},
      {1024, 1020, 3, false},  // the array runs past the record
      {1024, 1018, 3, true},   // the array ends exactly at the record's end
      {512, 510, 1, true},
      {512, 511, 1, false},
      {4096, 48, 9, true},
      {4096, 48, 0xFFFF, false},
      {1024, 1, 3, false},     // the array over the header's offset and count fields
      {1024, 6, 3, false},
      {1024, 8, 1, true},      // the first byte after them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.offset) + "/" + std::to_string(c.count));
    // Both directions must accept and refuse the same headers.
    for (const bool apply : {true, false}) {
      auto r = makeRecord(c.size, c.offset, c.count);
      const auto before = r;
      EXPECT_EQ(ntfs::fixupRecord(view(r), apply), c.ok);
      // A refused record must be untouched, not half converted. A count of 1 succeeds but has no
      // stride to change.
      if (!c.ok || c.count <= 1) {
        EXPECT_EQ(r, before);
      }
    }
  }
}

TEST(FixupRecordTest, PrepareThenApplyGivesTheRecordBack) {
  auto r = makeRecord(4096, 48, 9);
  putLe16(r, 48, 0x1234);
  const auto original = r;
  ASSERT_TRUE(ntfs::fixupRecord(view(r), false));
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(read_le16(r.data() + 512 * k + 510), 0x1234);
    EXPECT_EQ(read_le16(r.data() + 50 + 2 * k), read_le16(original.data() + 512 * k + 510));
  }
  ASSERT_TRUE(ntfs::fixupRecord(view(r), true));
  // Only the array changed: it now holds the saved stride ends.
  for (size_t i = 0; i < r.size(); ++i) {
    // Bytes 50 to 65 are the eight saved words after the sequence number at 48, which itself must
    // stay the same.
    if (i >= 50 && i < 66) continue;
    ASSERT_EQ(r[i], original[i]) << i;
  }
}

TEST(FixupRecordTest, RecordTooShortForItsHeaderThrows) {
  // Six bytes hold the offset field at 4 but not the count field at 6, so the read throws instead
  // of returning false.
  std::vector<uint8_t> r(6);
  EXPECT_THROW(ntfs::fixupRecord(view(r), true), std::out_of_range);
}

TEST(NtfsRecordParserTest, ChecksMagicAndSetsTheSectorCount) {
  auto r = makeRecord(1024, 48, 3);
  NtfsRecordParser file(view(r));
  EXPECT_EQ(file.sectorCount(), 0u);
  EXPECT_FALSE(file.checkMagic(ntfs::kIndxMagic));
  EXPECT_EQ(file.sectorCount(), 0u);
  uint64_t vcn = 99;
  // A failed check must leave the caller's vcn alone, hence the marker value 99.
  EXPECT_FALSE(file.checkIndexBlock(vcn));
  EXPECT_EQ(vcn, 99u);
  EXPECT_TRUE(file.checkMagic(ntfs::kFileMagic));
  EXPECT_EQ(file.sectorCount(), 2u);

  auto zero = makeRecord(512, 48, 0);
  NtfsRecordParser empty(view(zero));
  EXPECT_TRUE(empty.checkMagic(ntfs::kFileMagic));
  // The sector count is the entry count minus one, so a count of 0 wraps around in unsigned
  // arithmetic.
  EXPECT_EQ(empty.sectorCount(), UINT64_MAX);  // rejected by every later size check

  auto index = makeRecord(4096, 40, 9);
  index[0] = 'I', index[1] = 'N', index[2] = 'D', index[3] = 'X';
  // The block number is read as eight little-endian bytes at offset 16, so 0x10 to 0x17 give a
  // value whose top byte is 0x17.
  for (int i = 0; i < 8; ++i) index[16 + i] = static_cast<uint8_t>(0x10 + i);
  NtfsRecordParser block(view(index));
  EXPECT_TRUE(block.checkIndexBlock(vcn));
  EXPECT_EQ(vcn, 0x1716151413121110ull);
  EXPECT_EQ(block.sectorCount(), 8u);
}

TEST(NtfsRecordParserTest, RefusesViewsShorterThanOneStride) {
  std::vector<uint8_t> bytes(511);
  EXPECT_THROW(NtfsRecordParser(MutableByteView(bytes.data(), 0)), std::out_of_range);
  // std::out_of_range derives from std::logic_error, so this line would accept either, while the
  // one above insists on the narrower type.
  EXPECT_THROW(NtfsRecordParser(MutableByteView(bytes.data(), 511)), std::logic_error);
}

// MFT record 0 of the ntfs fixture, as ntfs-3g wrote it.
TEST(FixupRecordTest, RealMftRecordRoundTrips) {
  const auto image = testing_support::fixturesDir() / "images" / "ntfs.img.gz";
  REQUIRE_FIXTURE(!testing_support::fixturesDir().empty() && std::filesystem::exists(image), "images/ntfs.img.gz");
  TempDir dir;
  std::string bytes;
  // The first MiB is enough as long as the MFT record starts within it, which is asserted below
  // before the record is copied.
  ASSERT_EQ(testing_support::runCommand("gzip -dc '" + image.string() + "' | head -c 1048576", &bytes), 0);
  ASSERT_GE(bytes.size(), 4096u);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const ByteView boot(p, 512);
  // Bytes per sector times sectors per cluster. With 512 and 8, an MFT at cluster 4 would start at
  // byte 16,384.
  const uint64_t clusterBytes = uint64_t{boot.getLE16(11)} * boot.getU8(13);
  const uint64_t mft = boot.getLE64(48) * clusterBytes;
  ASSERT_LE(mft + 1024, bytes.size());
  std::vector<uint8_t> r(p + mft, p + mft + 1024);
  const auto onDisk = r;

  NtfsRecordParser parser(view(r));
  ASSERT_TRUE(parser.checkMagic(ntfs::kFileMagic));
  EXPECT_EQ(parser.sectorCount(), 2u);
  const uint16_t usa = read_le16(r.data() + 4);
  ASSERT_EQ(read_le16(r.data() + 510), read_le16(r.data() + usa));  // the stride ends hold the sequence number
  ASSERT_TRUE(ntfs::fixupRecord(view(r), true));
  EXPECT_EQ(read_le16(r.data() + 510), read_le16(onDisk.data() + usa + 2));
  EXPECT_EQ(read_le16(r.data() + 1022), read_le16(onDisk.data() + usa + 4));
  EXPECT_EQ(r[read_le16(r.data() + 20)], 0x10);  // the first attribute: standard information
  // Preparing reuses the sequence number already in the record rather than advancing it, so the
  // result can equal the disk bytes exactly.
  ASSERT_TRUE(ntfs::fixupRecord(view(r), false));
  EXPECT_EQ(r, onDisk);
}

} // namespace
