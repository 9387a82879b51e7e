// UDIF images: written here from the public layout (zero, raw, ignored, zlib and bzip2 chunks,
// several blocks, relative and absolute data offsets), the floppy fixtures, and a real image
// made by the format's own tools; damaged and hostile images are refused at open or fail the
// reads of their own chunks only.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/media/diskimage/udif_image.h"
#include "common/buffer.h"
#include "common/byte_stream.h"
#include "tests/backend/media/diskimage/disk_image_test_helpers.h"
#include "tests/backend/media/diskimage/udif_writer.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using namespace udif_test;
using NV::DiskImageUDIF;
using testing_support::LoggerCapture;

// A disk whose sectors each carry their number, so a sector read from the wrong place shows;
// sectors whose number is a multiple of `zeroEvery` are all zero.
std::string patternDisk(uint64_t sectors, uint64_t zeroEvery = 0) {
  std::string disk(sectors * 512, '\0');
  for (uint64_t s = 0; s < sectors; ++s) {
    if (zeroEvery != 0 && s % zeroEvery == 0) continue;
    for (size_t i = 0; i < 512; ++i)
      disk[s * 512 + i] = static_cast<char>((s * 131 + i * 7 + (i >> 5)) & 0xFF);
  }
  return disk;
}

std::string sectorOf(const std::string& disk, uint64_t sector) { return disk.substr(sector * 512, 512); }

// An image in memory, read through a stream that counts its backing reads and can be told to
// fail them over a range of file offsets.
class TestStream : public NV::ByteStreamBuffer {
public:
  explicit TestStream(NV::Buffer* buffer) : ByteStreamBuffer(buffer, kModeRead) {}
  int reads = 0;
  uint64_t failFrom = 0;
  uint64_t failTo = 0;  // empty range: nothing fails

protected:
  bool _seek(uint64_t position) override {
    where_ = position;
    return ByteStreamBuffer::_seek(position);
  }
  int32_t _read(void* destination, uint32_t count) override {
    ++reads;
    if (where_ < failTo && where_ + count > failFrom) return -1;
    const int32_t got = ByteStreamBuffer::_read(destination, count);
    if (got > 0) where_ += static_cast<uint64_t>(got);
    return got;
  }

private:
  uint64_t where_ = 0;
};

struct Opened {
  std::unique_ptr<NV::Buffer> bytes;
  std::shared_ptr<TestStream> stream;
  std::unique_ptr<DiskImageUDIF> image;
};

Opened openBytes(const std::string& file) {
  Opened o;
  o.bytes = std::make_unique<NV::Buffer>(file.data(), file.size());
  o.stream = std::make_shared<TestStream>(o.bytes.get());
  o.image = std::make_unique<DiskImageUDIF>(o.stream);
  return o;
}

bool refused(const std::string& file) {
  try {
    openBytes(file);
  } catch (const std::invalid_argument& e) {
    return disk_image_test::isRefusal(e.what());
  }
  return false;
}

std::string readAll(DiskImageUDIF& image) {
  std::string disk;
  EXPECT_TRUE(disk_image_test::readAllSectors(image, &disk));
  return disk;
}

std::string readOne(DiskImageUDIF& image, uint64_t sector, bool* ok) {
  std::string out(512, 'x');
  *ok = image.readSector(sector, out.data(), 512);
  return out;
}

// --- well-formed images ------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  uint32_t type;
  uint64_t chunkSectors;
  bool relativeOffsets;
};

TEST(UdifImage, ReadsEveryChunkKindInEveryLayout) {
  const LayoutCase cases[] = {
      {"raw, one sector per chunk", kRaw, 1, false},
      {"raw, relative offsets", kRaw, 7, true},
      {"zlib, 16 sectors", kZlib, 16, false},
      {"zlib, relative offsets", kZlib, 5, true},
      {"bzip2, 64 sectors", kBzip2, 64, false},
      {"bzip2, relative offsets", kBzip2, 3, true},
  };
  for (const LayoutCase& c : cases) {
    // Two blocks; zero runs in the second become zero-fill chunks.
    const std::string disk = patternDisk(300, 0) + std::string(40 * 512, '\0') + patternDisk(60, 4);
    Image image;
    Block first = blockFromDisk(disk.substr(0, 100 * 512), 0, c.chunkSectors, c.type);
    Block second = blockFromDisk(disk.substr(100 * 512), 100, c.chunkSectors, c.type);
    first.relativeOffsets = second.relativeOffsets = c.relativeOffsets;
    image.blocks = {first, second};
    image.sectorCount = disk.size() / 512;
    const std::string file = serialize(image);
    Opened o = openBytes(file);
    EXPECT_EQ(o.image->sectorSize(), 512u) << c.name;
    EXPECT_EQ(o.image->sectorCount(), 400u) << c.name;
    EXPECT_FALSE(o.image->verify());
    // The property list ends 512 bytes before the end of the file: imageSize is the file.
    EXPECT_EQ(o.image->imageSize(), file.size()) << c.name;
    EXPECT_TRUE(readAll(*o.image) == disk) << c.name;
    // Backwards, so no read profits from the one before.
    for (uint64_t s = 400; s-- > 0;) {
      bool ok = false;
      ASSERT_TRUE(readOne(*o.image, s, &ok) == sectorOf(disk, s) && ok) << c.name << " " << s;
    }
  }
}

TEST(UdifImage, MixedChunksAndUnorderedTables) {
  // One block whose table lists its chunks out of order, with every readable type, an ignored
  // area and a raw chunk stored shorter than its sectors (the rest reads as zeros).
  const std::string disk = patternDisk(64);
  Block b;
  auto chunk = [&](uint32_t type, uint64_t first, uint64_t count) {
    Chunk c;
    c.type = type;
    c.first = first;
    c.count = count;
    const std::string bytes = disk.substr(first * 512, count * 512);
    if (type == kZlib) c.stored = compressZlib(bytes);
    if (type == kBzip2) c.stored = compressBzip2(bytes);
    if (type == kRaw) c.stored = bytes;
    return c;
  };
  // Chunks whose data is shorter than their sectors, after full ones: the rest of each reads
  // as zeros, never as what the chunk before left in memory.
  const std::string shortData(700, '\x5A');
  Chunk shortRaw = chunk(kRaw, 40, 8);
  shortRaw.stored = shortData;
  Chunk shortZlib = chunk(kZlib, 48, 8);
  shortZlib.stored = compressZlib(shortData);
  Chunk shortBzip2 = chunk(kBzip2, 56, 8);
  shortBzip2.stored = compressBzip2(shortData);
  b.count = 64;
  b.chunks = {chunk(kBzip2, 30, 10), chunk(kZlib, 0, 10), shortRaw, chunk(kRaw, 10, 10),
              chunk(kIgnored, 20, 10), shortZlib, shortBzip2};
  Image image;
  image.blocks = {b};
  image.sectorCount = 64;
  Opened o = openBytes(serialize(image));

  const std::string shortChunk = shortData + std::string(8 * 512 - 700, '\0');
  std::string expected = disk.substr(0, 20 * 512) + std::string(10 * 512, '\0') +
                         disk.substr(30 * 512, 10 * 512) + shortChunk + shortChunk + shortChunk;
  EXPECT_TRUE(readAll(*o.image) == expected);
}

TEST(UdifImage, OverlappingChunksAreRefused) {
  // Chunks one sector apart, each claiming 64 MiB: past the first chunk's end every sector
  // would be served by a different chunk, and each read would decode 64 MiB anew. No image
  // the format's tools write has two chunks for one sector, in one block or in two.
  const std::string data = compressZlib(std::string(1000, 'a'));
  Block stairs;
  stairs.count = 140000;
  for (uint64_t i = 0; i < 8; ++i) stairs.chunks.push_back(Chunk{kZlib, i, 131072, data, {}, {}});
  Block first;
  first.count = 16;
  first.chunks = {Chunk{kZlib, 0, 8, data, {}, {}}, Chunk{kRaw, 4, 12, std::string(12 * 512, 'b'), {}, {}}};
  Block second = first;
  second.chunks = {Chunk{kRaw, 0, 16, std::string(16 * 512, 'b'), {}, {}}};
  Block later = second;  // a block whose chunk reaches into another block's
  later.first = 8;
  Block apart = later;
  apart.first = 16;
  Block empty;  // chunks of no sectors overlap nothing
  empty.first = 4;
  empty.chunks = {Chunk{kZero, 0, 0, {}, {}, {}}, Chunk{kEnd, 0, 0, {}, {}, {}}};
  const struct {
    const char* name;
    std::vector<Block> blocks;
    bool refused;
  } cases[] = {
      {"chunks one sector apart", {stairs}, true},
      {"chunks of one block overlapping", {first}, true},
      {"chunks of two blocks overlapping", {second, later}, true},
      {"blocks side by side", {second, apart}, false},
      {"empty chunks", {second, empty}, false},
  };
  for (const auto& c : cases) {
    Image image;
    image.blocks = c.blocks;
    image.sectorCount = 140000;
    EXPECT_EQ(refused(serialize(image)), c.refused) << c.name;
  }
}

// --- fixtures ----------------------------------------------------------------------------

struct FixtureCase {
  const char* fixture;
  const char* rawSha256;
  uint64_t sectors;
  uint64_t imageSize;  // property-list offset + length + 512
};

TEST(UdifImage, FixturesAndARealImageReadTheirDisks) {
  const FixtureCase cases[] = {
      {"images/floppy-udif-zlib.dmg.gz",
       "b65acadbf6f2ceaa84aa008d0d8a0db38b2c2e286c2df22ce9c4f259b118d54a", 2880, 55012 + 13917 + 512},
      {"images/floppy-udif-bzip2.dmg.gz",
       "b65acadbf6f2ceaa84aa008d0d8a0db38b2c2e286c2df22ce9c4f259b118d54a", 2880, 0},
      {"images/floppy-udif-raw.dmg.gz",
       "b65acadbf6f2ceaa84aa008d0d8a0db38b2c2e286c2df22ce9c4f259b118d54a", 2880, 0},
      // Written by the format's own tools: a GPT disk with an HFS+ partition, zlib chunks,
      // ignored areas and end-of-table entries in every block.
      {"real/dfvfs-hfsplus_zlib.dmg.gz",
       "c86d3616818e175caca2f6022f49e190e5b1cfe39b2e8f9373119e22aa7eaf58", 3817, 20056},
  };
  for (const FixtureCase& c : cases) {
    testing_support::TempDir dir;
    const auto path = testing_support::gunzipFixture(c.fixture, dir.path(), "image.dmg");
    REQUIRE_FIXTURE(!path.empty(), c.fixture);
    const std::string before = testing_support::readFile(path);
    std::string disk;
    {
      auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(path.string()));
      ASSERT_TRUE(stream->open(NV::ByteStream::kModeRead));
      DiskImageUDIF image(stream);
      EXPECT_EQ(image.sectorCount(), c.sectors) << c.fixture;
      if (c.imageSize != 0) {
        EXPECT_EQ(image.imageSize(), c.imageSize) << c.fixture;
      }
      ASSERT_TRUE(disk_image_test::readAllSectors(image, &disk)) << c.fixture;
    }
    EXPECT_EQ(testing_support::sha256(disk), c.rawSha256) << c.fixture;
    EXPECT_TRUE(testing_support::readFile(path) == before) << "the image changed: " << c.fixture;
  }
}

TEST(UdifImage, RealImageHoldsAConsistentGptDiskWithHfsPlus) {
  // Checks of the decoded bytes that do not depend on any reader: the GPT headers' CRCs and
  // the HFS+ volume header where the partition entry says the volume starts.
  testing_support::TempDir dir;
  const auto path =
      testing_support::gunzipFixture("real/dfvfs-hfsplus_zlib.dmg.gz", dir.path(), "image.dmg");
  REQUIRE_FIXTURE(!path.empty(), "real/dfvfs-hfsplus_zlib.dmg.gz");
  auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(path.string()));
  ASSERT_TRUE(stream->open(NV::ByteStream::kModeRead));
  DiskImageUDIF image(stream);
  std::string disk;
  ASSERT_TRUE(disk_image_test::readAllSectors(image, &disk));
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(disk[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(disk[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(disk[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(disk[at + 3])) << 24;
  };
  for (uint64_t headerSector : {uint64_t{1}, image.sectorCount() - 1}) {
    const size_t at = headerSector * 512;
    ASSERT_EQ(disk.substr(at, 8), "EFI PART");
    std::string header = disk.substr(at, le32(at + 12));
    header.replace(16, 4, 4, '\0');
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size()),
              le32(at + 16));
  }
  const size_t entries = 2 * 512;
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(disk.data() + entries), 128 * 128),
            le32(512 + 88));
  const size_t volume = le32(entries + 32) * 512;  // first LBA of the first partition
  EXPECT_EQ(volume, 40u * 512);
  EXPECT_EQ(disk.substr(volume + 1024, 2), "H+");
}

// --- refused at open -----------------------------------------------------------------------

Image smallImage() {
  Image image;
  image.blocks = {blockFromDisk(patternDisk(32), 0, 8, kZlib)};
  image.sectorCount = 32;
  return image;
}

TEST(UdifImage, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
  };
  auto with = [](std::function<void(Image&)> change) {
    return [change] {
      Image image = smallImage();
      change(image);
      return serialize(image);
    };
  };
  auto chunkType = [&](uint32_t type) {
    return with([type](Image& i) { i.blocks[0].chunks[1].type = type; });
  };
  const Case cases[] = {
      {"empty file", [] { return std::string(); }},
      {"shorter than a trailer", [] { return std::string(511, '\0'); }},
      {"trailer only, all zero", [] { return std::string(512, '\0'); }},
      {"signature", with([](Image& i) { i.signature = "kolx"; })},
      {"version", with([](Image& i) { i.version = 3; })},
      {"trailer size", with([](Image& i) { i.trailerSize = 511; })},
      {"no list offset", with([](Image& i) { i.xmlOffset = 0; })},
      {"no list length", with([](Image& i) { i.xmlLength = 0; })},
      {"no sectors", with([](Image& i) { i.sectorCount = 0; })},
      {"list beyond the file", with([](Image& i) { i.xmlOffset = 1u << 20; })},
      {"list longer than the file", with([](Image& i) { i.xmlLength = 1u << 20; })},
      {"absurd list length", with([](Image& i) { i.xmlLength = ~uint64_t{0} - 8; })},
      {"absurd list offset", with([](Image& i) { i.xmlOffset = ~uint64_t{0} - 8; })},
      {"list cut short", with([](Image& i) { i.xmlLength = 300; })},
      {"not a dictionary", with([](Image& i) { i.xml = "<plist><array/></plist>"; })},
      {"no resource-fork", with([](Image& i) { i.xml = "<plist><dict/></plist>"; })},
      {"resource-fork not a dictionary",
       with([](Image& i) { i.xml = "<dict><key>resource-fork</key><array/></dict>"; })},
      {"no blkx",
       with([](Image& i) { i.xml = "<dict><key>resource-fork</key><dict/></dict>"; })},
      {"blkx not an array", with([](Image& i) {
         i.xml = "<dict><key>resource-fork</key><dict><key>blkx</key><dict/></dict></dict>";
       })},
      {"blkx entry without Data", with([](Image& i) {
         i.xml = "<dict><key>resource-fork</key><dict><key>blkx</key><array><dict/></array>"
                 "</dict></dict>";
       })},
      {"Data not data", with([](Image& i) {
         i.xml = "<dict><key>resource-fork</key><dict><key>blkx</key><array><dict>"
                 "<key>Data</key><string>bWlzaA==</string></dict></array></dict></dict>";
       })},
      {"Data not base64", with([](Image& i) { i.dataElements = {{0, "mish!"}}; })},
      {"table signature", with([](Image& i) { i.blocks[0].signature = "MISH"; })},
      {"table shorter than its header", with([](Image& i) { i.dataElements = {{0, "bWlzaA=="}}; })},
      {"chunk count one too many", with([](Image& i) { i.blocks[0].chunkCount = 6; })},
      {"chunk count one too few", with([](Image& i) { i.blocks[0].chunkCount = 4; })},
      {"absurd chunk count", with([](Image& i) { i.blocks[0].chunkCount = 0xFFFFFFFF; })},
      {"ADC chunk never read", chunkType(kADC)},
      {"LZFSE chunk", chunkType(kLZFSE)},
      {"unknown chunk type", chunkType(0x80000008)},
      {"unknown low chunk type", chunkType(3)},
  };
  for (const Case& c : cases) EXPECT_TRUE(refused(c.make())) << c.name;
  EXPECT_FALSE(refused(serialize(smallImage())));
  EXPECT_THROW(DiskImageUDIF(nullptr), std::invalid_argument);
}

TEST(UdifImage, RefusedChunkTypesAreWarnedAboutAndNamedInTheRefusal) {
  struct Case {
    uint32_t type;
    const char* warning;
    const char* refusal;
  };
  const Case cases[] = {
      {kADC, "UDIF: ADC compression images not supported",
       "invalid disk image: UDIF chunk compressed with ADC (not supported)"},
      {kLZFSE, "UDIF: LZFSE compression images not supported",
       "invalid disk image: UDIF chunk compressed with LZFSE (not supported)"},
      {0x12345678, "UDIF: Unknown type 0x12345678", "invalid disk image: UDIF chunk type"},
  };
  for (const Case& c : cases) {
    LoggerCapture log;
    Image image = smallImage();
    image.blocks[0].chunks.back().type = c.type;  // the end-of-table entry, never read
    try {
      openBytes(serialize(image));
      ADD_FAILURE() << c.refusal << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
    EXPECT_EQ(log.lines(2), std::vector<std::string>{c.warning});
  }
}

// --- reading ---------------------------------------------------------------------------------

TEST(UdifImage, ZeroChunksLeaveTheDecodedChunkCached) {
  // zlib 0-7, zero 8-15, zlib 16-23.
  const std::string disk = patternDisk(24, 0).replace(8 * 512, 8 * 512, 8 * 512, '\0');
  Image image;
  image.blocks = {blockFromDisk(disk, 0, 8, kZlib)};
  image.sectorCount = 24;
  Opened o = openBytes(serialize(image));
  bool ok = false;
  EXPECT_TRUE(readOne(*o.image, 2, &ok) == sectorOf(disk, 2) && ok);
  const int afterDecode = o.stream->reads;
  EXPECT_GT(afterDecode, 0);
  EXPECT_TRUE(readOne(*o.image, 9, &ok) == std::string(512, '\0') && ok);
  EXPECT_TRUE(readOne(*o.image, 7, &ok) == sectorOf(disk, 7) && ok);
  EXPECT_TRUE(readOne(*o.image, 0, &ok) == sectorOf(disk, 0) && ok);
  EXPECT_EQ(o.stream->reads, afterDecode) << "the chunk was decoded again";
  EXPECT_TRUE(readOne(*o.image, 16, &ok) == sectorOf(disk, 16) && ok);
  EXPECT_GT(o.stream->reads, afterDecode);
}

TEST(UdifImage, UnreadableSectorsSayWhy) {
  // Block 0-15 whose chunks cover only 0-7, a comment chunk at 8-9 and an end-of-table entry
  // at 10-11; a later block covers 16-31.
  Block first = blockFromDisk(patternDisk(8), 0, 8, kRaw);
  first.count = 16;
  first.chunks.back().count = 2;  // end-of-table at 8-9
  first.chunks.back().first = 10;
  first.chunks.push_back(Chunk{kComment, 8, 2, {}, {}, {}});
  Image image;
  image.blocks = {first, blockFromDisk(patternDisk(32).substr(16 * 512), 16, 16, kRaw)};
  image.sectorCount = 40;
  Opened o = openBytes(serialize(image));

  struct Case {
    uint64_t sector;
    const char* message;
  };
  const Case cases[] = {
      {9, "NV::DiskImageUDIF::readChunkSectors: Unknown type 0x7FFFFFFE"},
      {10, "NV::DiskImageUDIF::readChunkSectors: Unknown type 0xFFFFFFFF"},
      {12, "NV::DiskImageUDIF::readChunkSectors: Can't find sector 12"},
      {35, "NV::DiskImageUDIF::readChunkSectors: Can't find sector 35"},  // no block at all
      {40, "NV::DiskImageUDIF::readSector: Invalid sector 40 (numSectors=40)"},
  };
  LoggerCapture log;
  for (const Case& c : cases) {
    log.clear();
    bool ok = true;
    readOne(*o.image, c.sector, &ok);
    EXPECT_FALSE(ok) << c.sector;
    EXPECT_EQ(log.lines(7), std::vector<std::string>{c.message}) << c.sector;
  }
  log.clear();
  std::string buffer(512, '\0');
  EXPECT_FALSE(o.image->readSector(3, buffer.data(), 511));
  EXPECT_FALSE(o.image->readSector(3, nullptr, 512));
  EXPECT_EQ(log.lines(7),
            (std::vector<std::string>{"NV::DiskImageUDIF::readSector: Invalid input (sector=3)",
                                      "NV::DiskImageUDIF::readSector: Invalid input (sector=3)"}));
  bool ok = false;
  EXPECT_TRUE(readOne(*o.image, 20, &ok) == sectorOf(patternDisk(32), 20) && ok);
}

// A damaged chunk among good ones: only its own sectors fail, with the given log lines; its
// bad data is decoded once, and the chunk cached before the failure is decoded again after.
struct DamageCase {
  const char* name;
  uint32_t type;
  std::function<void(Chunk&, uint64_t fileSize)> damage;
  std::vector<std::string> lines;  // level 7, for a read of sector 9
};

TEST(UdifImage, ADamagedChunkFailsOnlyItsOwnSectors) {
  const std::string didnt = "NV::DiskImageUDIF::readChunkSectors: Didn't get data for sector 9";
  const DamageCase cases[] = {
      {"zlib cut short", kZlib, [](Chunk& c, uint64_t) { c.length = c.stored.size() / 2; },
       {"Zlib stream ended incomplete", didnt}},
      {"zlib garbage", kZlib, [](Chunk& c, uint64_t) { c.stored.replace(0, 2, "\xFF\xFF"); },
       {"Inflate error: -3", didnt}},
      {"zlib longer than its sectors", kZlib,
       [](Chunk& c, uint64_t) { c.stored = compressZlib(std::string(9 * 512, 'q')); },
       {"Inflate error: -5", didnt}},
      {"bzip2 cut short", kBzip2, [](Chunk& c, uint64_t) { c.length = c.stored.size() - 10; },
       {"BZlib stream ended incomplete", didnt}},
      {"bzip2 garbage", kBzip2, [](Chunk& c, uint64_t) { c.stored.replace(0, 3, "XYZ"); },
       {"bzDecompress error: -5", didnt}},
      {"bzip2 longer than its sectors", kBzip2,
       [](Chunk& c, uint64_t) { c.stored = compressBzip2(std::string(9 * 512, 'q')); },
       {"BZlib stream ended incomplete", didnt}},
      {"length beyond the file", kZlib, [](Chunk& c, uint64_t size) { c.length = size; },
       {"Can't seek for data", didnt}},
      {"offset beyond the file", kRaw, [](Chunk& c, uint64_t size) { c.offset = size + 1; },
       {"Can't seek for data", didnt}},
      {"offset overflows", kRaw, [](Chunk& c, uint64_t) { c.offset = ~uint64_t{0} - 100; },
       {"Can't seek for data", didnt}},
      {"absurd length", kZlib, [](Chunk& c, uint64_t) { c.length = ~uint64_t{0}; },
       {"Can't seek for data", didnt}},
  };
  for (const DamageCase& c : cases) {
    const std::string disk = patternDisk(24);
    Image image;
    image.blocks = {blockFromDisk(disk, 0, 8, c.type)};
    image.sectorCount = 24;
    c.damage(image.blocks[0].chunks[1], serialize(image).size());  // sectors 8-15
    Opened o = openBytes(serialize(image));
    bool ok = false;
    ASSERT_TRUE(readOne(*o.image, 3, &ok) == sectorOf(disk, 3) && ok) << c.name;
    const int cached = o.stream->reads;
    LoggerCapture log;
    readOne(*o.image, 9, &ok);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(log.lines(7), c.lines) << c.name;
    // Its other sectors fail too, without decoding the bad data again.
    const int afterFailure = o.stream->reads;
    log.clear();
    readOne(*o.image, 15, &ok);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(o.stream->reads, afterFailure) << c.name;
    EXPECT_EQ(log.lines(7),
              std::vector<std::string>{
                  "NV::DiskImageUDIF::readChunkSectors: Didn't get data for sector 15"})
        << c.name;
    // The neighbours still read, and the chunk cached before is decoded afresh.
    const int before = o.stream->reads;
    EXPECT_TRUE(readOne(*o.image, 4, &ok) == sectorOf(disk, 4) && ok) << c.name;
    EXPECT_GT(o.stream->reads, before) << c.name;
    EXPECT_GT(o.stream->reads, cached) << c.name;
    EXPECT_TRUE(readOne(*o.image, 16, &ok) == sectorOf(disk, 16) && ok) << c.name;
  }
}

TEST(UdifImage, HugeChunksFailTheirReadsWithoutAllocating) {
  // Sector counts a file cannot back, in every chunk kind that is decoded into memory, and
  // sector ranges whose ends do not fit 64 bits.
  for (uint32_t type : {kRaw, kZlib, kBzip2}) {
    Image image = smallImage();
    Block& block = image.blocks[0];
    block.count = ~uint64_t{0};
    block.chunks.back().type = type;  // the end-of-table entry becomes a huge chunk at 32
    block.chunks.back().count = uint64_t{1} << 40;
    Chunk wrapping{kZlib, ~uint64_t{0} - 5, 100, {}, {}, {}};
    block.chunks.push_back(wrapping);
    image.sectorCount = ~uint64_t{0};
    Opened o = openBytes(serialize(image));
    bool ok = true;
    readOne(*o.image, 32, &ok);
    EXPECT_FALSE(ok) << type;
    readOne(*o.image, (uint64_t{1} << 40) + 31, &ok);
    EXPECT_FALSE(ok) << type;
    readOne(*o.image, ~uint64_t{0} - 1, &ok);
    EXPECT_FALSE(ok) << type;
    EXPECT_TRUE(readOne(*o.image, 31, &ok) == sectorOf(patternDisk(32), 31) && ok) << type;
  }
}

TEST(UdifImage, ABackingReadFailureFailsOnlyThatChunk) {
  const std::string disk = patternDisk(24);
  Image image;
  image.blocks = {blockFromDisk(disk, 0, 8, kBzip2)};
  image.sectorCount = 24;
  const std::string file = serialize(image);
  Opened o = openBytes(file);
  // The second chunk's data, where the writer put it: right after the first chunk's.
  const uint64_t start = image.blocks[0].chunks[0].stored.size();
  o.stream->failFrom = start;
  o.stream->failTo = start + 1;
  bool ok = false;
  readOne(*o.image, 8, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(readOne(*o.image, 0, &ok) == sectorOf(disk, 0) && ok);
  EXPECT_TRUE(readOne(*o.image, 23, &ok) == sectorOf(disk, 23) && ok);
  o.stream->failTo = 0;  // the file is readable again
  EXPECT_TRUE(readOne(*o.image, 8, &ok) == sectorOf(disk, 8) && ok);
}

} // namespace
