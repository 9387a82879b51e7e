#include "backend/media/diskimage/disk_image_factory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/media/diskimage/dc42_image.h"
#include "backend/media/diskimage/nvrldsk_image.h"
#include "backend/media/diskimage/vhd_image.h"
#include "tests/backend/media/diskimage/disk_image_test_helpers.h"
#include "tests/backend/media/diskimage/nvrldsk_writer.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::gunzipFixture;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

std::shared_ptr<NV::DiskImage> openPath(const fs::path& path) {
  return NV::DiskImage::open(norvale::u8string(path.string()));
}

TEST(DiskImageFactory, VdiIsTriedByExtensionInAnyCase) {
  struct Case {
    const char* path;
    bool vdi;
  };
  const Case cases[] = {
      {"disk.vdi", true},        {"disk.VDI", true},       {"/a/b/Disk.vDi", true},
      {"x.tar.vdi", true},       {"disk.vd\xC4\xB1", true},  // dotless i maps to I
      {"disk.vdi.bak", false},   {"diskvdi", false},       {"disk.", false},
      {"disk.vd", false},        {"disk.vdix", false},     {"/dir.vdi/file", false},
      {"disk.\xEF\xBD\x96" "di", false},  // fullwidth v
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NV::diskImageHasVdiExtension(norvale::u8string(c.path)), c.vdi) << c.path;
}

TEST(DiskImageFactory, FilesNoReaderTakesGiveNothing) {
  TempDir dir;
  struct Case {
    const char* what;
    fs::path path;
  };
  std::vector<Case> cases = {
      {"missing file", dir / "missing.img"},
      {"a folder", dir.path()},
      {"missing file named vdi", dir / "missing.vdi"},
  };
  auto add = [&](const char* what, const std::string& name, const std::string& bytes) {
    writeFile(dir / name, bytes);
    cases.push_back({what, dir / name});
  };
  add("zero length", "empty.img", "");
  add("zero length named vdi", "empty.VDI", "");
  std::string garbage;
  for (uint32_t i = 0, x = 1; i < (1u << 20); ++i) {
    x = x * 1664525u + 1013904223u;
    garbage.push_back(static_cast<char>(x >> 24));
  }
  add("random bytes", "garbage.bin", garbage);
  add("zeros", "zeros.bin", std::string(1 << 20, '\0'));
  add("one sector of magic", "magic.bin", "NVRLDSK1" + std::string(504, '\0'));

  const fs::path fixed = gunzipFixture("images/vdisk-vhd-fixed.vhd.gz", dir.path(), "fixed.vhd");
  if (!fixed.empty()) {
    const std::string bytes = readFile(fixed);
    add("fixed VHD without its last 100 bytes", "cut.vhd", bytes.substr(0, bytes.size() - 100));
    std::string offByOne = bytes;
    offByOne[offByOne.size() - 512 + 67] ^= 1;
    add("fixed VHD with its footer checksum one off", "sum.vhd", offByOne);
  }
  const fs::path floppy = gunzipFixture("images/floppy-dc42.image.gz", dir.path(), "floppy.image");
  if (!floppy.empty()) add("Disk Copy header cut short", "cut.image", readFile(floppy).substr(0, 50));
  const fs::path raw = gunzipFixture("images/fat12-floppy.img.gz", dir.path(), "raw.img");
  if (!raw.empty()) cases.push_back({"a raw floppy dump", raw});
  for (const char* fixture : {"images/vdisk-vhd-dynamic.vhd.gz", "real/dfvfs-image.vhd.gz"}) {
    // Both are dynamic VHD images (disk type 3), which are not read.
    const fs::path p = gunzipFixture(fixture, dir.path(), fs::path(fixture).stem().string());
    if (!p.empty()) cases.push_back({fixture, p});
  }

  for (const Case& c : cases) {
    const std::string before = fs::is_regular_file(c.path) ? readFile(c.path) : "";
    std::shared_ptr<NV::DiskImage> image;
    EXPECT_NO_THROW(image = openPath(c.path)) << c.what;
    EXPECT_FALSE(image) << c.what;
    if (fs::is_regular_file(c.path)) {
      EXPECT_TRUE(readFile(c.path) == before) << c.what;
    }
  }
}

TEST(DiskImageFactory, EachFormatGoesToItsReader) {
  TempDir dir;
  const fs::path fixed = gunzipFixture("images/vdisk-vhd-fixed.vhd.gz", dir.path(), "fixed.vhd");
  const fs::path floppy = gunzipFixture("images/floppy-dc42.image.gz", dir.path(), "floppy.image");
  REQUIRE_FIXTURE(!fixed.empty(), "images/vdisk-vhd-fixed.vhd.gz");
  REQUIRE_FIXTURE(!floppy.empty(), "images/floppy-dc42.image.gz");
  const fs::path nvrldsk = dir / "disk";  // no extension at all
  writeFile(nvrldsk, nvrldsk_test::serialize(nvrldsk_test::fromDisk(
                         std::string(65536, 'n'), 4096, nvrldsk_test::kBzip2, 0,
                         nvrldsk_test::mixedKinds)));

  EXPECT_TRUE(std::dynamic_pointer_cast<NV::DiskImageVHD>(openPath(fixed)));
  EXPECT_TRUE(std::dynamic_pointer_cast<NV::DiskImageDC42>(openPath(floppy)));
  EXPECT_TRUE(std::dynamic_pointer_cast<NV::DiskImageNorvale>(openPath(nvrldsk)));

  // A Disk Copy image that is not a VDI image keeps its reader under a "vdi" name.
  const fs::path named = dir / "floppy.Vdi";
  fs::copy_file(floppy, named);
  EXPECT_TRUE(std::dynamic_pointer_cast<NV::DiskImageDC42>(openPath(named)));

  // A Disk Copy image with a valid fixed VHD footer after it satisfies both readers; Disk
  // Copy comes first.
  const std::string vhd = readFile(fixed);
  const fs::path both = dir / "both.image";
  writeFile(both, readFile(floppy) + vhd.substr(vhd.size() - 512));
  std::shared_ptr<NV::DiskImage> image = openPath(both);
  ASSERT_TRUE(std::dynamic_pointer_cast<NV::DiskImageDC42>(image));
  EXPECT_EQ(image->sectorCount(), 2880u);
}

TEST(DiskImageFactory, AVdiImageIsFoundOnlyUnderItsExtension) {
  TempDir dir;
  const fs::path vdi = gunzipFixture("images/vdisk-vdi.vdi.gz", dir.path(), "disk.VdI");
  REQUIRE_FIXTURE(!vdi.empty(), "images/vdisk-vdi.vdi.gz");
  ASSERT_TRUE(openPath(vdi)) << "the VDI reader refused the fixture under its own extension";
  const fs::path other = dir / "disk.img";
  fs::copy_file(vdi, other);
  EXPECT_FALSE(openPath(other));
}

} // namespace
