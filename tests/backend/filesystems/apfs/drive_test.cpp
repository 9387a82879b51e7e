#include "backend/filesystems/apfs/drive.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/log_capture.h"

namespace {

using apfs_test::Bytes;
using apfs_test::MemoryReader;

// 4 blocks of 512 bytes after a 100-byte lead-in; byte i holds i % 251.
std::shared_ptr<MemoryReader> medium() {
  Bytes b(100 + 4 * 512);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i % 251);
  return std::make_shared<MemoryReader>(std::move(b));
}

TEST(ApfsDrive, InitChecksTheContainerAgainstTheReader) {
  const auto reader = medium();
  struct Case {
    uint64_t offset, blockSize, blockCount;
    bool ok;
  } cases[] = {
      {100, 512, 4, true},  // ends exactly at the reader's end
      {100, 512, 5, false},
      {101, 512, 4, false},
      {100, 0, 4, false},
      {100, 512, 0, false},
      {0, 1ull << 32, 1ull << 32, false},   // product beyond 64 bits
      {~0ull, 1, 1, false},                 // sum beyond 64 bits
  };
  for (const Case& c : cases) {
    apfs::Drive drive;
    testing_support::LoggerCapture log;
    EXPECT_EQ(drive.init(reader, c.offset, c.blockSize, c.blockCount), c.ok) << c.offset << " " << c.blockSize;
    EXPECT_EQ(drive.blockSize(), c.ok ? c.blockSize : 0);
    EXPECT_EQ(log.lines(7).size(), c.ok ? 0u : 1u);
  }
  apfs::Drive drive;
  testing_support::LoggerCapture log;
  EXPECT_FALSE(drive.init(reader, 100, 0, 4));
  EXPECT_EQ(log.lines(7).at(0), "apfs/Drive(27): invalid parameters: offset: 100, blockSize: 0, "
                                "blockNumber: 4, readerSize 2148");
  EXPECT_FALSE(drive.init(nullptr, 0, 512, 1));
}

TEST(ApfsDrive, ReadsBlocksAndPartsOfBlocks) {
  const auto reader = medium();
  apfs::Drive drive;
  ASSERT_TRUE(drive.init(reader, 100, 512, 4));
  Bytes buffer(512);
  ASSERT_TRUE(drive.readBlock(3, buffer.data()));
  EXPECT_EQ(buffer[0], (100 + 3 * 512) % 251);
  EXPECT_EQ(buffer[511], (100 + 4 * 512 - 1) % 251);

  // A read may cross into the next block: four bytes of block 1, four of block 2.
  Bytes part(8);
  ASSERT_TRUE(drive.read(1, 508, part.data(), 8));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(part[i], (100 + 512 + 508 + i) % 251);

  testing_support::LoggerCapture log;
  const int readsBefore = reader->reads;
  EXPECT_FALSE(drive.readBlock(4, buffer.data()));
  EXPECT_FALSE(drive.read(4, 0, part.data(), 8));
  EXPECT_EQ(reader->reads, readsBefore);  // refused before the reader is asked
  // Past the reader's end, and a size that the reader cannot take in one request.
  EXPECT_FALSE(drive.read(3, 510, part.data(), 8));
  EXPECT_FALSE(drive.read(0, 0, part.data(), 1ull << 32));
  EXPECT_FALSE(drive.read(0, ~0ull, part.data(), 8));
  const auto lines = log.lines(7);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "apfs/Drive(55): invalid address: 4");
  EXPECT_EQ(lines[1], "apfs/Drive(68): invalid address: 4");
  EXPECT_EQ(lines[2], "apfs/Drive(72): read failed: address: 3, dataOffset: 510, dataSize: 8");
}

TEST(ApfsDrive, ReadFailureOfTheReaderIsReported) {
  // A reader shorter than the container cannot be taken, so failures come from a reader
  // that refuses a block inside its length.
  struct Failing : dt::Reader {
    Failing() { setLength(4096); }
    bool readAt(uint64_t, void*, uint32_t) override { return false; }
  };
  apfs::Drive drive;
  ASSERT_TRUE(drive.init(std::make_shared<Failing>(), 0, 4096, 1));
  Bytes buffer(4096);
  testing_support::LoggerCapture log;
  EXPECT_FALSE(drive.readBlock(0, buffer.data()));
  EXPECT_EQ(log.lines(7), std::vector<std::string>{"apfs/Drive(59): read failed: address: 0"});
}

} // namespace
