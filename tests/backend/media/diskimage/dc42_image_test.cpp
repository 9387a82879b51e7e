/*
 * Builds small Disk Copy 4.2 images in memory, opens the reader on them through a stream, and
 * checks which headers it accepts, which bytes each sector returns and which reads it refuses.
 * Dc42 supplies a valid default image that a test alters or cuts short, and its sector pattern is
 * also the expected answer when sectors are read back. Its checksum field is not computed from the
 * data, so successful verification is tested on unpacked fixture images instead.
 */
#include "backend/media/diskimage/dc42_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/buffer.h"
#include "common/byte_stream.h"
#include "tests/backend/media/diskimage/disk_image_test_helpers.h"
#include "tests/support/bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::gunzipFixture;
using testing_support::LoggerCapture;
using testing_support::putBe32;
using testing_support::readFile;
using testing_support::TempDir;

// A Disk Copy 4.2 image: the 84-byte header, then sectors whose bytes name their sector
// number, then the tag bytes.
struct Dc42 {
  // Independent of the 12 name characters that bytes() writes, so a test can claim another length
  // without moving any later field.
  uint8_t nameLength = 12;
  uint32_t dataSize = 819200;
  uint32_t tagSize = 19200;
  // Not the sum of the generated sectors. Opening only needs it to be nonzero, but verify() could
  // not be expected to succeed on this image.
  uint32_t dataChecksum = 0x12345678;
  uint8_t privateHigh = 0x01;
  uint8_t privateLow = 0x00;

  std::string bytes() const {
    std::string s(84, '\0');
    s[0] = static_cast<char>(nameLength);
    std::memcpy(&s[1], "Test Disk 42", 12);
    putBe32(s, 64, dataSize);
    putBe32(s, 68, tagSize);
    putBe32(s, 72, dataChecksum);
    s[80] = 2;
    s[81] = 0x22;
    s[82] = static_cast<char>(privateHigh);
    s[83] = static_cast<char>(privateLow);
    // The file grows with dataSize, so an unusual size is refused for its value and not because
    // sectors are absent.
    for (uint32_t sector = 0; sector < dataSize / 512; ++sector) s += sectorBytes(sector);
    s.append(tagSize, '\x5a');
    return s;
  }

  static std::string sectorBytes(uint32_t sector) {
    std::string b(512, '\0');
    // The multiplier is odd, so two different sectors differ in every four-byte word. Sector 0
    // begins with 0 and sector 1 with 0x01000193, which exposes a read from the wrong sector.
    for (size_t i = 0; i < 512; i += 4) putBe32(b, i, sector * 0x01000193u + static_cast<uint32_t>(i));
    return b;
  }
};

using disk_image_test::memoryStream;
constexpr auto accepts = &disk_image_test::accepts<NV::DiskImageDC42>;

TEST(DiskImageDC42, An800KImageHasItsGeometry) {
  auto o = memoryStream(Dc42{}.bytes());
  NV::DiskImageDC42 image(o->stream);
  EXPECT_EQ(image.sectorSize(), 512u);
  EXPECT_EQ(image.sectorCount(), 1600u);
  // 84 header bytes + 819200 data bytes + 19200 tag bytes = 838484.
  EXPECT_EQ(image.imageSize(), 838484u);
}

TEST(DiskImageDC42, HeaderRules) {
  struct Case {
    const char* what;
    Dc42 header;
    bool accepted;
  };
  // Each row starts from a fresh valid header, so a refusal can only come from the fields that row
  // changes.
  auto with = [](auto change) {
    Dc42 d;
    change(d);
    return d;
  };
  // A name starts at byte 1, so 63 characters end just before the data size at byte 64 and 64
  // would run into it. The 1440K row shows that the tag size need not correspond to the data size.
  const Case cases[] = {
      {"63-character name", with([](Dc42& d) { d.nameLength = 63; }), true},
      {"64-character name", with([](Dc42& d) { d.nameLength = 64; }), false},
      {"400K, no tags", with([](Dc42& d) { d.dataSize = 409600; d.tagSize = 0; }), true},
      {"720K", with([](Dc42& d) { d.dataSize = 737280; d.tagSize = 0; }), true},
      {"1440K with 400K-sized tags", with([](Dc42& d) { d.dataSize = 1474560; d.tagSize = 9600; }), true},
      {"data size not a floppy", with([](Dc42& d) { d.dataSize = 819200 + 512; }), false},
      {"no data", with([](Dc42& d) { d.dataSize = 0; }), false},
      {"tag size not a floppy", with([](Dc42& d) { d.tagSize = 4800; }), false},
      {"zero data checksum", with([](Dc42& d) { d.dataChecksum = 0; }), false},
      {"private word bytes swapped", with([](Dc42& d) { d.privateHigh = 0; d.privateLow = 1; }), false},
      {"private word zero", with([](Dc42& d) { d.privateHigh = 0; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(accepts(c.header.bytes()), c.accepted) << c.what;
}

TEST(DiskImageDC42, ShortFilesAreRefused) {
  // 83 is the boundary case, one byte less than a header.
  for (size_t size : {0, 1, 83}) EXPECT_FALSE(accepts(Dc42{}.bytes().substr(0, size))) << size;
  // The header alone is enough to open; the sectors then fail to read.
  auto o = memoryStream(Dc42{}.bytes().substr(0, 84));
  NV::DiskImageDC42 image(o->stream);
  char sector[512];
  EXPECT_FALSE(image.readSector(0, sector, 512));
}

TEST(DiskImageDC42, SectorsComeFromAfterTheHeader) {
  auto o = memoryStream(Dc42{}.bytes());
  NV::DiskImageDC42 image(o->stream);
  char sector[512];
  // Sector 1599 is the last one: it starts at 84 + 1599 * 512 = 818772 and ends at 819284, where
  // the tags begin.
  for (uint64_t s : {0u, 1u, 799u, 1599u}) {
    ASSERT_TRUE(image.readSector(s, sector, 512)) << s;
    EXPECT_EQ(std::string(sector, 512), Dc42::sectorBytes(static_cast<uint32_t>(s))) << s;
  }
  struct Bad {
    uint64_t sector;
    void* buffer;
    uint32_t length;
  };
  // 1600 is the first sector past the end, and UINT64_MAX would wrap if multiplied by 512 before
  // the range check. A length of 1024 fails too, as a read takes exactly one sector.
  const Bad bad[] = {{1600, sector, 512}, {UINT64_MAX, sector, 512}, {0, nullptr, 512},
                     {0, sector, 511},    {0, sector, 513},          {0, sector, 1024}};
  for (const Bad& b : bad)
    EXPECT_FALSE(image.readSector(b.sector, b.buffer, b.length)) << b.sector << "/" << b.length;
}

TEST(DiskImageDC42, ATruncatedImageFailsOnlyTheMissingSectors) {
  // 100 whole sectors and half of the next survive.
  auto o = memoryStream(Dc42{}.bytes().substr(0, 84 + 100 * 512 + 256));
  NV::DiskImageDC42 image(o->stream);
  // The count comes from the header's data size, not from the 51540 bytes present.
  ASSERT_EQ(image.sectorCount(), 1600u);
  char sector[512];
  LoggerCapture log;
  EXPECT_TRUE(image.readSector(99, sector, 512));
  EXPECT_FALSE(image.readSector(100, sector, 512));
  EXPECT_FALSE(image.readSector(1599, sector, 512));
  // Reading sector 0 again shows that earlier failures leave the stream usable.
  EXPECT_TRUE(image.readSector(0, sector, 512));
  EXPECT_FALSE(image.verify());
  const auto lines = log.lines();
  // Stops here when nothing was logged, since front() and back() need a non-empty list.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "7 Can't seek to sector offset");
  EXPECT_EQ(lines.back(), "7 NV::DiskImageDC42::verify: Can't read sector 100");
}

TEST(DiskImageDC42, FixturesVerifyTheirChecksums) {
  // The checksums in these headers were computed by the fixtures' own writer.
  struct Case {
    const char* fixture;
    uint64_t sectors;
    uint64_t imageSize;
  };
  // The first has no tags: 2880 * 512 + 84 = 1474644. The second has 9600 tag bytes: 800 * 512 +
  // 84 + 9600 = 419284.
  const Case cases[] = {{"images/floppy-dc42.image.gz", 2880, 1474644},
                        {"images/mfs-400k-dc42.image.gz", 800, 419284}};
  for (const Case& c : cases) {
    // A folder per case, because both fixtures unpack to the same file name.
    TempDir dir;
    const auto path = gunzipFixture(c.fixture, dir.path(), "image");
    REQUIRE_FIXTURE(!path.empty(), c.fixture);
    std::string bytes = readFile(path);
    {
      auto o = memoryStream(bytes);
      NV::DiskImageDC42 image(o->stream);
      EXPECT_EQ(image.sectorCount(), c.sectors);
      EXPECT_EQ(image.imageSize(), c.imageSize);
      EXPECT_EQ(image.imageSize(), bytes.size());
      EXPECT_TRUE(image.verify()) << c.fixture;
    }
    // One changed data bit, and a header checksum one off, both fail.
    std::string flipped = bytes;
    // Lands inside the middle sector: for 800 sectors, 84 + 512 * 400 + 7 = 204891. The header is
    // untouched, so the image still opens and only verify() can notice.
    flipped[84 + 512 * (c.sectors / 2) + 7] ^= 0x10;
    auto changed = memoryStream(flipped);
    EXPECT_FALSE(NV::DiskImageDC42(changed->stream).verify()) << c.fixture;
    std::string offByOne = bytes;
    // Byte 75 is the lowest byte of the big-endian checksum at 72, so flipping its lowest bit
    // moves the value by exactly one.
    offByOne[75] = static_cast<char>(offByOne[75] ^ 1);
    auto header = memoryStream(offByOne);
    EXPECT_FALSE(NV::DiskImageDC42(header->stream).verify()) << c.fixture;
    // Tags are not part of the data checksum.
    if (bytes.size() > 84 + c.sectors * 512) {
      // Only the 400K fixture gets here. Its last byte is a tag byte, and inverting all its bits
      // must leave verify() successful.
      std::string tags = bytes;
      tags.back() = static_cast<char>(tags.back() ^ 0xff);
      auto t = memoryStream(tags);
      EXPECT_TRUE(NV::DiskImageDC42(t->stream).verify()) << c.fixture;
    }
  }
}

} // namespace
