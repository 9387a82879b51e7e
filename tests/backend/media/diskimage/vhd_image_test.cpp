#include "backend/media/diskimage/vhd_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/buffer.h"
#include "common/byte_stream.h"
#include "tests/backend/media/diskimage/disk_image_test_helpers.h"
#include "tests/support/bytes.h"

namespace {

using testing_support::putBe32;
using testing_support::putBe64;
// A VHD image: data bytes (each sector filled with its number) and the 512-byte footer.
struct Vhd {
  uint64_t dataSectors = 64;
  uint64_t currentSize = 64 * 512;
  std::string cookie = "conectix";
  uint32_t version = 0x00010000;
  uint64_t dataOffset = ~uint64_t{0};
  uint32_t diskType = 2;
  int32_t checksumError = 0;  // added to the correct checksum

  static char sectorByte(uint64_t sector, size_t i) {
    return static_cast<char>(sector * 7 + i * 13 + 1);
  }

  std::string bytes() const {
    std::string s;
    for (uint64_t sector = 0; sector < dataSectors; ++sector)
      for (size_t i = 0; i < 512; ++i) s.push_back(sectorByte(sector, i));
    std::string f(512, '\0');
    std::memcpy(&f[0], cookie.data(), 8);
    putBe32(f, 8, 2);
    putBe32(f, 12, version);
    putBe64(f, 16, dataOffset);
    std::memcpy(&f[28], "tsrl", 4);
    putBe64(f, 40, currentSize);
    putBe64(f, 48, currentSize);
    putBe32(f, 56, 0x03C41011);
    putBe32(f, 60, diskType);
    for (int i = 0; i < 16; ++i) f[68 + i] = static_cast<char>(0xA0 + i);
    uint32_t sum = 0;
    for (unsigned char c : f) sum += c;
    putBe32(f, 64, ~sum + static_cast<uint32_t>(checksumError));
    return s + f;
  }
};

using disk_image_test::memoryStream;
constexpr auto accepts = &disk_image_test::accepts<NV::DiskImageVHD>;

TEST(DiskImageVHD, FooterRules) {
  struct Case {
    const char* what;
    Vhd vhd;
    bool accepted;
  };
  auto with = [](auto change) {
    Vhd v;
    change(v);
    return v;
  };
  const Case cases[] = {
      {"fixed", Vhd{}, true},
      {"any cookie", with([](Vhd& v) { v.cookie = "notavhd!"; }), true},
      {"dynamic", with([](Vhd& v) { v.diskType = 3; v.dataOffset = 512; }), false},
      {"differencing", with([](Vhd& v) { v.diskType = 4; v.dataOffset = 512; }), false},
      {"dynamic type, no dynamic header", with([](Vhd& v) { v.diskType = 3; }), false},
      {"fixed type with a dynamic header", with([](Vhd& v) { v.dataOffset = 512; }), false},
      {"checksum one more", with([](Vhd& v) { v.checksumError = 1; }), false},
      {"checksum one less", with([](Vhd& v) { v.checksumError = -1; }), false},
      {"other version", with([](Vhd& v) { v.version = 0x00020000; }), false},
      {"empty disk", with([](Vhd& v) { v.dataSectors = 0; v.currentSize = 0; }), true},
  };
  for (const Case& c : cases) EXPECT_EQ(accepts(c.vhd.bytes()), c.accepted) << c.what;
}

TEST(DiskImageVHD, FilesShorterThanAFooterAreRefused) {
  const std::string footerOnly = Vhd{0, 0}.bytes();
  ASSERT_EQ(footerOnly.size(), 512u);
  EXPECT_TRUE(accepts(footerOnly));
  for (size_t size : {0, 1, 511}) EXPECT_FALSE(accepts(footerOnly.substr(1, size))) << size;
}

TEST(DiskImageVHD, ReadsTheSectorsBeforeTheFooter) {
  auto o = memoryStream(Vhd{}.bytes());
  NV::DiskImageVHD image(o->stream);
  EXPECT_EQ(image.sectorSize(), 512u);
  EXPECT_EQ(image.sectorCount(), 64u);
  EXPECT_EQ(image.imageSize(), 0u);
  EXPECT_FALSE(image.verify());
  char sector[512];
  for (uint64_t s : {0u, 1u, 63u}) {
    ASSERT_TRUE(image.readSector(s, sector, 512)) << s;
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(sector[i], Vhd::sectorByte(s, i)) << s << ":" << i;
  }
  struct Bad {
    uint64_t sector;
    void* buffer;
    uint32_t length;
  };
  const Bad bad[] = {{64, sector, 512}, {UINT64_MAX, sector, 512}, {0, nullptr, 512},
                     {0, sector, 511},  {0, sector, 4096}};
  for (const Bad& b : bad) EXPECT_FALSE(image.readSector(b.sector, b.buffer, b.length));
}

TEST(DiskImageVHD, TheFooterIsNeverReadAsData) {
  // The footer counts one sector more than the file holds before it, and a size that is not
  // a whole number of sectors.
  Vhd vhd;
  vhd.currentSize = 65 * 512 + 100;
  auto o = memoryStream(vhd.bytes());
  NV::DiskImageVHD image(o->stream);
  ASSERT_EQ(image.sectorCount(), 65u);
  char sector[512];
  EXPECT_TRUE(image.readSector(63, sector, 512));
  EXPECT_FALSE(image.readSector(64, sector, 512));
  // A stream that shrank after opening fails what is gone and keeps the rest.
  const std::string bytes = Vhd{}.bytes();
  auto full = memoryStream(bytes);
  NV::DiskImageVHD shrunk(full->stream);
  full->buffer.resize(10 * 512);
  EXPECT_TRUE(shrunk.readSector(9, sector, 512));
  EXPECT_FALSE(shrunk.readSector(10, sector, 512));
}

} // namespace
