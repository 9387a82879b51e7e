/*
 * Checks the helpers that read APFS object blocks: checksum, type and storage texts, time
 * conversion, header fields and the diagnostic line. Checksums are compared with hand-worked
 * values and with a slow local model; the validity test seals one good block and then damages
 * copies of it. No test shares state with another.
 */
#include "backend/filesystems/apfs/object_utils.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/log_capture.h"

namespace {

using apfs_test::Bytes;

// The published definition, with its modulo after every word.
uint64_t fletcherModel(const Bytes& data) {
  const uint64_t m = 0xFFFFFFFF;
  uint64_t s1 = 0, s2 = 0;
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    // The top byte is widened before its shift: as a plain int, 0x80 << 24 would land on the sign
    // bit and spread into the upper half of w.
    const uint64_t w = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (uint64_t{data[i + 3]} << 24);
    s1 = (s1 + w) % m;
    s2 = (s2 + s1) % m;
  }
  // The remainder is below m, so each half lies in 1..m and is never 0; sums of zero give
  // 0xFFFFFFFF.
  const uint64_t c1 = m - ((s1 + s2) % m);
  const uint64_t c2 = m - ((s1 + c1) % m);
  return (c2 << 32) | c1;
}

TEST(ApfsObjectUtils, Fletcher64Vectors) {
  const Bytes oneTwo = {1, 0, 0, 0, 2, 0, 0, 0};
  // Words 1 and 2 give s1 = 3 and s2 = 1 + 3 = 4, so the low half is m - 7 = 0xFFFFFFF8 and the
  // high half is 4.
  EXPECT_EQ(apfs::fletcher64(oneTwo.data(), oneTwo.size()), 0x00000004FFFFFFF8ull);
  // Words equal to the modulus fold to zero, like all-zero data.
  const Bytes ones(8, 0xFF);
  EXPECT_EQ(apfs::fletcher64(ones.data(), ones.size()), 0xFFFFFFFFFFFFFFFFull);
  const Bytes zeros(4088, 0);
  EXPECT_EQ(apfs::fletcher64(zeros.data(), zeros.size()), 0xFFFFFFFFFFFFFFFFull);

  // Accumulating without a modulo per word gives the published result for the largest
  // blocks and beyond them (worst case: every word 0xFFFFFFFE), and for random data.
  std::mt19937 random(7);
  for (size_t size : {size_t{65528}, size_t{4 * 70000}}) {
    Bytes high(size, 0xFF);
    for (size_t i = 0; i < size; i += 4) high[i] = 0xFE;
    EXPECT_EQ(apfs::fletcher64(high.data(), size), fletcherModel(high)) << size;
    Bytes noise(size);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    EXPECT_EQ(apfs::fletcher64(noise.data(), size), fletcherModel(noise)) << size;
  }
}

TEST(ApfsObjectUtils, ChecksumRejectsZeroBlocksAndAnyFlippedBit) {
  // The checksum of zero bytes is all ones, so a stored checksum of zero cannot match.
  EXPECT_FALSE(apfs::checksumValid(Bytes(4096, 0).data(), 4096));
  Bytes b = apfs_test::block(4096, 5, 9, 0x40000002, 11);
  b[100] = 0x5A;
  apfs_test::seal(b);
  EXPECT_TRUE(apfs::checksumValid(b.data(), b.size()));
  // Bit 0 lies in the stored checksum, bit 67 is bit 3 of byte 8, the first byte after it, and bit
  // 32767 is the top bit of the last byte.
  for (size_t bit : {size_t{0}, size_t{8 * 8 + 3}, size_t{8 * 4095 + 7}}) {
    Bytes damaged = b;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(apfs::checksumValid(damaged.data(), damaged.size())) << bit;
  }
  EXPECT_FALSE(apfs::checksumValid(b.data(), 16));
}

TEST(ApfsObjectUtils, TypeAndStorageTexts) {
  struct Case {
    uint32_t word;
    const char* type;
    const char* storage;
  } cases[] = {
      {0x40000002, "BTREE", "PHYSICAL"},
      {0x80000001, "NX_SUPERBLOCK", "EPHEMERAL"},
      {0x0000001F, "FEXT_TREE", "VIRTUAL"},
      {0x0000001B, "GBITMAP_BLOCK", "VIRTUAL"},
      {0x00001234, "4660", "VIRTUAL"},
      {0xC0000002, "BTREE", "3221225472"},
      {0x00000004, "4", "VIRTUAL"},
      {0x0000001C, "28", "VIRTUAL"},
      {0x4FFF000E, "FSTREE", "PHYSICAL"},  // flag bits ignored
  };
  // The low 16 bits pick the type and the top two the storage; values without a name come out in
  // decimal, as 0x1234 gives 4660 and 0xC0000000 gives 3221225472.
  for (const Case& c : cases) {
    EXPECT_EQ(apfs::typeText(c.word), c.type) << std::hex << c.word;
    EXPECT_EQ(apfs::storageText(c.word), c.storage) << std::hex << c.word;
  }
  EXPECT_EQ(apfs::objectDescription(0x80000001),
            "OBJECT_TYPE: NX_SUPERBLOCK, OBJECT_STORAGE_TYPE: EPHEMERAL");
  EXPECT_EQ(apfs::objectDescription(0), "OBJECT_TYPE: 0, OBJECT_STORAGE_TYPE: VIRTUAL");
}

TEST(ApfsObjectUtils, TimesAreWholeSecondsSince1970) {
  EXPECT_EQ(apfs::timeToUnixSeconds(1500000000999999999ull), 1500000000u);
  EXPECT_EQ(apfs::timeToUnixSeconds(999999999), 0u);
  // Nanoseconds are divided rounding down, and this quotient needs more than 32 bits.
  EXPECT_EQ(apfs::timeToUnixSeconds(UINT64_MAX), 18446744073u);
}

TEST(ApfsObjectUtils, HeaderAndDiagnosticLine) {
  // Eight different bytes in the oid make a wrong byte order show.
  const Bytes b = apfs_test::block(4096, 0x0102030405060708, 77, 0x80000001, 11);
  const apfs::ObjectHeader h = apfs::readObjectHeader(b.data());
  EXPECT_EQ(h.oid, 0x0102030405060708u);
  EXPECT_EQ(h.xid, 77u);
  EXPECT_EQ(h.type, 0x80000001u);
  EXPECT_EQ(h.subtype, 11u);

  testing_support::LoggerCapture log;
  apfs::diag("apfs/NxsbParser", 43, "invalid magic");
  EXPECT_EQ(log.lines(7), std::vector<std::string>{"apfs/NxsbParser(43): invalid magic"});
}

} // namespace
