#include "backend/media/diskimage/nvrldsk_image.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/byte_stream.h"
#include "tests/backend/media/diskimage/disk_image_test_helpers.h"
#include "tests/backend/media/diskimage/nvrldsk_writer.h"

namespace {

using namespace nvrldsk_test;

// Disk bytes that compress somewhat and differ at every offset and in every chunk.
std::string diskBytes(size_t size, uint32_t seed) {
  std::string d(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    d[i] = static_cast<char>(i % 3 == 0 ? 'a' + (x >> 16) % 8 : (x >> 24));
  }
  return d;
}

struct Opened {
  NV::Buffer buffer;
  std::shared_ptr<NV::ByteStream> stream;
  std::unique_ptr<NV::DiskImageNorvale> image;
};

std::unique_ptr<Opened> open(const std::string& bytes) {
  auto o = std::make_unique<Opened>();
  o->buffer.append(bytes.data(), bytes.size());
  o->stream = std::make_shared<NV::ByteStreamBuffer>(&o->buffer, NV::ByteStream::kModeRead);
  o->image = std::make_unique<NV::DiskImageNorvale>(o->stream);
  return o;
}

constexpr auto accepts = &disk_image_test::accepts<NV::DiskImageNorvale>;

std::string sectorOf(NV::DiskImage& image, uint64_t sector) {
  std::string out(image.sectorSize(), '\0');
  if (!image.readSector(sector, out.data(), image.sectorSize())) return "failed";
  return out;
}

// Disk bytes in 8 KiB chunks where every third chunk, from the first, is all zeros.
std::string zeroThirds(size_t chunks, uint32_t seed) {
  std::string disk = diskBytes(chunks * 8192, seed);
  for (size_t c = 0; c < chunks; c += 3) std::fill_n(disk.begin() + c * 8192, 8192, '\0');
  return disk;
}

// The chunks of such a disk as zero, compressed and stored in turn.
Image threeChunks(uint8_t compression, const std::string& disk) {
  return fromDisk(disk, 8192, compression, 0, [](size_t index, const std::string&) {
    return index % 3 == 0 ? kZero : index % 3 == 1 ? kCompressed : kStored;
  });
}

TEST(DiskImageNorvale, Geometry) {
  struct Case {
    uint32_t chunkSize;
    uint8_t sectorCode;
    uint64_t diskUnits;
    uint32_t entries;
    uint32_t sectorSize;
    uint64_t sectorCount;
  };
  const Case cases[] = {
      {65536, 0, 384, 3, 512, 384},
      {65536, 1, 1000, 8, 4096, 125},  // 512000 bytes in 4096-byte sectors
      {65536, 1, 1001, 8, 4096, 125},  // a partial 4096-byte sector is not counted
      {4096, 1, 7, 1, 4096, 0},
  };
  for (const Case& c : cases) {
    Image image;
    image.chunkSize = c.chunkSize;
    image.sectorCode = c.sectorCode;
    image.diskUnits = c.diskUnits;
    image.chunks.assign(c.entries, Chunk{kZero, "", 0});
    const std::string bytes = serialize(image);
    auto o = open(bytes);
    EXPECT_EQ(o->image->sectorSize(), c.sectorSize);
    EXPECT_EQ(o->image->sectorCount(), c.sectorCount);
    EXPECT_EQ(o->image->imageSize(), bytes.size());
    EXPECT_FALSE(o->image->verify());
  }
}

TEST(DiskImageNorvale, EveryChunkKindReadsBack) {
  struct Case {
    uint8_t compression;
    uint8_t sectorCode;
  };
  for (const Case c : {Case{kZlib, 0}, Case{kBzip2, 0}, Case{kZlib, 1}, Case{kBzip2, 1}}) {
    // Chunk 0 zero, then compressed and stored chunks; the disk ends inside the last chunk.
    std::string disk = diskBytes(7 * 8192 + 4096, c.compression + 1);
    std::fill(disk.begin(), disk.begin() + 8192, '\0');
    Image image = fromDisk(disk, 8192, c.compression, c.sectorCode,
                           [](size_t index, const std::string& data) { return mixedKinds(index, data); });
    ASSERT_EQ(image.chunks[0].kind, kZero);
    ASSERT_EQ(image.chunks[1].kind, kStored);
    ASSERT_EQ(image.chunks[2].kind, kCompressed);
    auto o = open(serialize(image));
    const uint32_t s = o->image->sectorSize();
    ASSERT_EQ(o->image->sectorCount() * s, disk.size());
    std::string read;
    for (uint64_t i = 0; i < o->image->sectorCount(); ++i) read += sectorOf(*o->image, i);
    EXPECT_TRUE(read == disk) << int(c.compression) << "/" << int(c.sectorCode);
    // Backwards, so that every chunk is decoded again after another one.
    for (uint64_t i = o->image->sectorCount(); i-- > 0;)
      ASSERT_TRUE(sectorOf(*o->image, i) == disk.substr(i * s, s)) << i;
  }
}

TEST(DiskImageNorvale, Bzip2ChunksOfEveryBlockSizeDecodeInAnyOrder) {
  // The decoder's working memory is kept between chunks: chunks whose streams need tables
  // of other sizes, and a damaged one among them, must not disturb each other.
  const uint32_t chunkSize = 8192;
  const std::string disk = diskBytes(6 * chunkSize, 11);
  Image image = fromDisk(disk, chunkSize, kBzip2, 0,
                         [](size_t, const std::string&) { return kCompressed; });
  const int blocks[] = {9, 1, 9, 5, 1, 9};
  for (size_t i = 0; i < image.chunks.size(); ++i)
    image.chunks[i].bytes = compress(disk.substr(i * chunkSize, chunkSize), kBzip2, blocks[i]);
  image.chunks[3].bytes[image.chunks[3].bytes.size() / 2] ^= 0x55;
  auto o = open(serialize(image));
  const uint64_t perChunk = chunkSize / 512;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t k = 0; k < image.chunks.size(); ++k) {
      const uint64_t c = pass == 0 ? k : image.chunks.size() - 1 - k;
      std::vector<char> buffer(512);
      const bool read = o->image->readSector(c * perChunk + 1, buffer.data(), 512);
      if (c == 3) {
        EXPECT_FALSE(read);
        continue;
      }
      ASSERT_TRUE(read) << c;
      EXPECT_TRUE(std::string(buffer.data(), 512) == disk.substr(c * chunkSize + 512, 512)) << c;
    }
  }
}

TEST(DiskImageNorvale, ASectorIsFoundInItsChunk) {
  // 64 KiB chunks of 512-byte sectors: sector 300 is at 44 * 512 in chunk 2.
  const std::string disk = diskBytes(3 * 65536, 9);
  auto o = open(serialize(fromDisk(disk, 65536, kZlib, 0, [](size_t, const std::string&) {
    return kCompressed;
  })));
  EXPECT_TRUE(sectorOf(*o->image, 300) == disk.substr(2 * 65536 + 22528, 512));
}

TEST(DiskImageNorvale, RefusedLayouts) {
  const std::string disk = zeroThirds(3, 3);
  struct Case {
    const char* what;
    void (*change)(Image&);
  };
  const Case cases[] = {
      {"magic", [](Image& i) { i.magic = "NVRLDSK2"; }},
      {"chunk size 0", [](Image& i) { i.chunkSize = 0; }},
      {"chunk size not a multiple of 512", [](Image& i) { i.chunkSize = 1000; }},
      {"chunk size not a multiple of 4096", [](Image& i) { i.sectorCode = 1; i.chunkSize = 4608; }},
      {"chunk size beyond a stored length", [](Image& i) { i.chunkSize = 0x10000000; }},
      {"compression 2", [](Image& i) { i.compression = 2; }},
      {"sector size code 2", [](Image& i) { i.sectorCode = 2; }},
      {"first reserved byte", [](Image& i) { i.reserved[0] = 1; }},
      {"second reserved byte", [](Image& i) { i.reserved[1] = 0x80; }},
      {"disk size 0", [](Image& i) { i.diskUnits = 0; }},
      {"entry count 0", [](Image& i) { i.entryCount = 0; }},
      {"entry count beyond the file", [](Image& i) { i.entryCount = 0xFFFFFFFF; }},
      {"kind 3 on a chunk never read", [](Image& i) { i.chunks[2].kind = 3; }},
      {"kind 15", [](Image& i) { i.chunks[0].kind = 15; }},
      {"table shorter than the disk", [](Image& i) { i.diskUnits += 1; }},
      {"disk size at the 64-bit limit", [](Image& i) { i.diskUnits = UINT64_MAX; }},
  };
  EXPECT_TRUE(accepts(serialize(threeChunks(kZlib, disk))));
  for (const Case& c : cases) {
    Image image = threeChunks(kZlib, disk);
    c.change(image);
    EXPECT_FALSE(accepts(serialize(image))) << c.what;
  }
  const std::string good = serialize(threeChunks(kZlib, disk));
  for (size_t size : {0, 8, 16, 27}) EXPECT_FALSE(accepts(good.substr(0, size))) << size;
}

TEST(DiskImageNorvale, AZeroChunkStillMovesTheChunksAfterIt) {
  const std::string disk = zeroThirds(3, 5);
  Image image = threeChunks(kZlib, disk);
  image.chunks[0].bytes = std::string(100, '\xEE');  // stored bytes of a zero chunk
  auto o = open(serialize(image));
  EXPECT_TRUE(sectorOf(*o->image, 0) == std::string(512, '\0'));
  EXPECT_TRUE(sectorOf(*o->image, 16) == disk.substr(16 * 512, 512));
  EXPECT_TRUE(sectorOf(*o->image, 47) == disk.substr(47 * 512, 512));
}

TEST(DiskImageNorvale, ADamagedChunkFailsOnlyItsOwnSectors) {
  for (uint8_t compression : {kZlib, kBzip2}) {
    const std::string disk = zeroThirds(6, 7);
    Image image = threeChunks(compression, disk);
    // Chunk 1: damaged compressed data. Chunk 4: data that expands beyond twice the chunk
    // size. Chunk 5: a stored length larger than a chunk.
    image.chunks[1].bytes[image.chunks[1].bytes.size() / 2] ^= 0x55;
    image.chunks[1].bytes[image.chunks[1].bytes.size() / 3] ^= 0x55;
    image.chunks[4].bytes = compress(std::string(3 * 8192, 'x'), compression);
    image.chunks[5].bytes = disk.substr(5 * 8192, 8192) + "extra";
    auto o = open(serialize(image));
    NV::DiskImage& reader = *o->image;
    struct Step {
      uint64_t sector;
      bool ok;
    };
    const Step steps[] = {{16, false}, {17, false}, {32, true},  {16, false}, {0, true},
                          {63, true},  {64, false}, {79, false}, {80, false}, {95, false},
                          {48, true},  {20, false}, {47, true}};
    for (const Step& s : steps) {
      const std::string got = sectorOf(reader, s.sector);
      if (s.ok) EXPECT_TRUE(got == disk.substr(s.sector * 512, 512)) << s.sector;
      else EXPECT_EQ(got, "failed") << int(compression) << ": " << s.sector;
    }
  }
}

TEST(DiskImageNorvale, ShortChunksDoNotLendOtherChunksBytes) {
  const std::string disk = diskBytes(3 * 8192, 11);
  Image image = fromDisk(disk, 8192, kZlib, 0, [](size_t index, const std::string&) {
    return index == 0 ? kCompressed : index == 1 ? kStored : kCompressed;
  });
  // Chunk 1 keeps only its first 1000 bytes; chunk 2 decodes to only 2048 bytes.
  image.chunks[1].bytes.resize(1000);
  image.chunks[2].bytes = compress(disk.substr(2 * 8192, 2048), kZlib);
  auto o = open(serialize(image));
  NV::DiskImage& reader = *o->image;
  // Fill both buffers with whole chunks first.
  EXPECT_TRUE(sectorOf(reader, 0) == disk.substr(0, 512));
  EXPECT_TRUE(sectorOf(reader, 15) == disk.substr(15 * 512, 512));
  EXPECT_TRUE(sectorOf(reader, 16) == disk.substr(16 * 512, 512));
  EXPECT_EQ(sectorOf(reader, 17), "failed");  // bytes 512-1023 of chunk 1, only 1000 there
  EXPECT_EQ(sectorOf(reader, 31), "failed");
  EXPECT_TRUE(sectorOf(reader, 35) == disk.substr(35 * 512, 512));
  EXPECT_EQ(sectorOf(reader, 36), "failed");
  EXPECT_EQ(sectorOf(reader, 47), "failed");
}

TEST(DiskImageNorvale, ChunkDataBeyondTheFileFailsItsSectors) {
  // The zero chunk's stored length pushes the chunks after it past the end of the file.
  const std::string disk = zeroThirds(3, 13);
  Image image = threeChunks(kZlib, disk);
  image.chunks[0].storedLength = 4000000;
  auto o = open(serialize(image));
  EXPECT_TRUE(sectorOf(*o->image, 0) == std::string(512, '\0'));
  EXPECT_EQ(sectorOf(*o->image, 16), "failed");
  EXPECT_EQ(sectorOf(*o->image, 32), "failed");
}

TEST(DiskImageNorvale, ReadLengths) {
  const std::string disk = zeroThirds(3, 17);
  auto o = open(serialize(threeChunks(kBzip2, disk)));
  NV::DiskImage& reader = *o->image;
  std::vector<char> buffer(8192 + 512);
  struct Case {
    uint64_t sector;
    uint32_t length;
    bool ok;
  };
  const Case cases[] = {
      {16, 512, true},   {16, 1024, true},  {16, 8192, true},   {17, 8192, false},
      {31, 512, true},   {31, 513, false},  {16, 511, false},   {16, 0, false},
      {0, 8192, true},   {1, 8192, false},  {32, 4096, true},   {47, 1024, false},
      {48, 512, false},  {UINT64_MAX, 512, false},
  };
  for (const Case& c : cases) {
    const bool ok = reader.readSector(c.sector, buffer.data(), c.length);
    EXPECT_EQ(ok, c.ok) << c.sector << "/" << c.length;
    if (ok) {
      EXPECT_TRUE(std::string(buffer.data(), c.length) == disk.substr(c.sector * 512, c.length))
          << c.sector << "/" << c.length;
    }
  }
  EXPECT_FALSE(reader.readSector(16, nullptr, 512));
}

} // namespace
