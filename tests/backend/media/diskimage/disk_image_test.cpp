/*
 * Hands each disk-image reader bytes that fail one of its checks and compares the exact text of
 * the exception. The cases hold a function per format, so one loop can construct unrelated reader
 * types from a string.
 */
#include "backend/media/diskimage/disk_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "backend/media/diskimage/dc42_image.h"
#include "backend/media/diskimage/nvrldsk_image.h"
#include "backend/media/diskimage/udif_image.h"
#include "backend/media/diskimage/vhd_image.h"
#include "tests/backend/media/diskimage/disk_image_test_helpers.h"
#include "tests/support/bytes.h"

namespace {

using testing_support::putBe32;
using testing_support::putBe64;

// Wraps the construction of one reader type in a function. The image is dropped at once, since
// only whether its constructor throws matters.
template <typename Image>
std::function<void(const std::string&)> reader() {
  return [](const std::string& bytes) {
    // Declared before the image so that it is destroyed after it: the stream reads from the buffer
    // held here.
    auto o = disk_image_test::memoryStream(bytes);
    Image image(o->stream);
  };
}

// A fixed VHD footer that passes every check but the checksum, which is one off.
std::string vhdFooterWithBadChecksum() {
  std::string footer(512, '\0');
  putBe32(footer, 12, 0x00010000);
  putBe64(footer, 16, ~uint64_t{0});
  putBe32(footer, 60, 2);
  // Summed while the checksum field is still zero, as the VHD format requires.
  uint32_t sum = 0;
  for (unsigned char c : footer) sum += c;
  // The right value is the complement of the sum. The bytes set above add up to 1 + 8 * 255 + 2 =
  // 2043, so it would be 0xFFFFF804, and 0xFFFFF805 is stored.
  putBe32(footer, 64, ~sum + 1);
  return footer;
}

TEST(RejectImage, RefusalsNameTheirCheck) {
  struct Case {
    std::function<void(const std::string&)> open;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {reader<NV::DiskImageVHD>(), std::string(100, '\0'),
       "invalid disk image: VHD file shorter than its footer"},
      {reader<NV::DiskImageVHD>(), vhdFooterWithBadChecksum(),
       "invalid disk image: VHD footer checksum"},
      {reader<NV::DiskImageDC42>(), std::string(84, '\0'),
       "invalid disk image: Disk Copy 4.2 data size"},
      {reader<NV::DiskImageNorvale>(), "NVRLDSK2" + std::string(56, '\0'),
       "invalid disk image: NVRLDSK1 magic"},
      {reader<NV::DiskImageNorvale>(), "NVRLDSK1" + std::string(56, '\0'),
       "invalid disk image: NVRLDSK1 chunk size"},
      {reader<NV::DiskImageUDIF>(), std::string(1024, 'k'),
       "invalid disk image: UDIF trailer signature"},
  };
  for (const Case& c : cases) {
    try {
      c.open(c.bytes);
      // Reached only when the constructor returned, meaning the bytes were accepted.
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(NV::rejectImage("x"), std::invalid_argument);
}

} // namespace
