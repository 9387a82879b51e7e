// Every disk-image reader, opened through the factory, against the disk it holds: the same
// bytes sector for sector, the same bytes through the virtual file and the file layer at an
// odd offset, and the image file left as it was.
//
// To add a reader, add rows to cases(): a gzipped fixture with the SHA-256 of the disk inside
// (or a gzipped raw companion), or a maker that writes the image into a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "backend/media/diskimage/disk_image_file.h"
#include "common/file_layer.h"
#include "common/status.h"
#include "common/virtual_file.h"
#include "tests/backend/media/diskimage/disk_image_test_helpers.h"
#include "tests/backend/media/diskimage/nvrldsk_writer.h"
#include "tests/backend/media/diskimage/qemu_image_maker.h"
#include "tests/backend/media/diskimage/udif_writer.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::gunzipFixture;
using testing_support::sha256;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

struct ConformanceCase {
  std::string name;
  std::string fixture;     // gzipped image, relative to the fixtures folder
  std::string rawSha256;   // SHA-256 of the disk inside the image
  std::string rawFixture;  // or: gzipped raw disk, relative to the fixtures folder
                           // or, with neither: the maker leaves the disk in dir/"expected.raw"
  // Or: writes the image into the folder and returns its path (empty to skip the case).
  std::function<fs::path(const fs::path& dir)> make;
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const ConformanceCase& c, std::ostream* out) { *out << c.name; }

// An NVRLDSK1 image of the FAT12 floppy fixture with zero, compressed and stored chunks.
fs::path makeNvrldsk(const fs::path& dir, uint8_t compression, uint8_t sectorCode) {
  const fs::path raw = gunzipFixture("images/fat12-floppy.img.gz", dir, "floppy.raw");
  if (raw.empty()) return {};
  const nvrldsk_test::Image image = nvrldsk_test::fromDisk(
      readFile(raw), 65536, compression, sectorCode, nvrldsk_test::mixedKinds);
  const fs::path out = dir / "floppy.nvrldsk";
  writeFile(out, nvrldsk_test::serialize(image));
  return out;
}

// A fixture unpacked under a name of its own: the VDI reader is offered only paths that end
// in ".vdi".
std::function<fs::path(const fs::path&)> unpackAs(const std::string& fixture,
                                                 const std::string& name) {
  return [fixture, name](const fs::path& dir) { return gunzipFixture(fixture, dir, name); };
}

// A FAT disk written by mkfs.fat and mtools, converted by qemu-img with the given options; the
// disk itself is left as dir/"expected.raw".
std::function<fs::path(const fs::path&)> qemuImage(const std::string& name,
                                                  const std::string& options) {
  return [name, options](const fs::path& dir) -> fs::path {
    if (!qemu_image_test::haveTools()) {
      std::cerr << "mkfs.fat, mtools or qemu-img missing: skipped\n";
      return {};
    }
    const fs::path raw = qemu_image_test::makeFatDisk(dir);
    EXPECT_FALSE(raw.empty()) << "mkfs.fat or mtools failed";
    if (raw.empty()) return {};
    const fs::path image = qemu_image_test::convert(raw, dir, name, options);
    EXPECT_FALSE(image.empty()) << "qemu-img convert " << options << " failed";
    fs::rename(raw, dir / "expected.raw");
    return image;
  };
}

// A UDIF image of the FAT12 floppy fixture: a zlib block with absolute chunk offsets, then a
// bzip2 block and a raw block with offsets relative to their own data.
fs::path makeUdif(const fs::path& dir) {
  const fs::path raw = gunzipFixture("images/fat12-floppy.img.gz", dir, "floppy.raw");
  if (raw.empty()) return {};
  const std::string disk = readFile(raw);
  udif_test::Image image;
  image.blocks = {udif_test::blockFromDisk(disk.substr(0, 1000 * 512), 0, 64, udif_test::kZlib),
                  udif_test::blockFromDisk(disk.substr(1000 * 512, 1000 * 512), 1000, 50,
                                           udif_test::kBzip2),
                  udif_test::blockFromDisk(disk.substr(2000 * 512), 2000, 128, udif_test::kRaw)};
  image.blocks[1].relativeOffsets = image.blocks[2].relativeOffsets = true;
  image.sectorCount = disk.size() / 512;
  const fs::path out = dir / "floppy.dmg";
  writeFile(out, udif_test::serialize(image));
  return out;
}

std::vector<ConformanceCase> cases() {
  return {
      {"vhd_fixed", "images/vdisk-vhd-fixed.vhd.gz",
       "7b45ec3752128b9a358608942ac1277c85c1b7ed38fca807357a8f0698cc8af4", "", nullptr},
      {"dc42_floppy", "images/floppy-dc42.image.gz",
       "b65acadbf6f2ceaa84aa008d0d8a0db38b2c2e286c2df22ce9c4f259b118d54a", "", nullptr},
      {"dc42_mfs_with_tags", "images/mfs-400k-dc42.image.gz",
       "f400d5b9ef5d1d66c723d759cb41f6235aadd89829481db32913d5cfa665e4ff", "", nullptr},
      {"nvrldsk_zlib", "", "", "images/fat12-floppy.img.gz",
       [](const fs::path& dir) { return makeNvrldsk(dir, nvrldsk_test::kZlib, 0); }},
      {"nvrldsk_bzip2", "", "", "images/fat12-floppy.img.gz",
       [](const fs::path& dir) { return makeNvrldsk(dir, nvrldsk_test::kBzip2, 0); }},
      {"nvrldsk_4096", "", "", "images/fat12-floppy.img.gz",
       [](const fs::path& dir) { return makeNvrldsk(dir, nvrldsk_test::kZlib, 1); }},
      {"vdi_dynamic_fixture", "", "7b45ec3752128b9a358608942ac1277c85c1b7ed38fca807357a8f0698cc8af4",
       "", unpackAs("images/vdisk-vdi.vdi.gz", "disk.vdi")},
      {"vmdk_sparse_fixture", "images/vdisk-vmdk-sparse.vmdk.gz",
       "7b45ec3752128b9a358608942ac1277c85c1b7ed38fca807357a8f0698cc8af4", "", nullptr},
      {"qemu_vhd_fixed", "", "", "", qemuImage("disk.vhd", "-O vpc -o subformat=fixed,force_size=on")},
      {"qemu_vdi_static", "", "", "", qemuImage("disk.vdi", "-O vdi -o static=on")},
      {"qemu_vdi_dynamic", "", "", "", qemuImage("disk.VDI", "-O vdi")},
      {"qemu_vmdk_monolithic_sparse", "", "", "",
       qemuImage("disk.vmdk", "-O vmdk -o subformat=monolithicSparse")},
      {"qemu_vmdk_split_sparse", "", "", "",
       qemuImage("disk.vmdk", "-O vmdk -o subformat=twoGbMaxExtentSparse")},
      {"udif_zlib", "images/floppy-udif-zlib.dmg.gz",
       "b65acadbf6f2ceaa84aa008d0d8a0db38b2c2e286c2df22ce9c4f259b118d54a", "", nullptr},
      {"udif_bzip2", "images/floppy-udif-bzip2.dmg.gz",
       "b65acadbf6f2ceaa84aa008d0d8a0db38b2c2e286c2df22ce9c4f259b118d54a", "", nullptr},
      {"udif_raw", "images/floppy-udif-raw.dmg.gz",
       "b65acadbf6f2ceaa84aa008d0d8a0db38b2c2e286c2df22ce9c4f259b118d54a", "", nullptr},
      // Made by the format's own tools: GPT + HFS+, zlib chunks, ignored areas.
      {"udif_real_hfsplus_zlib", "real/dfvfs-hfsplus_zlib.dmg.gz",
       "c86d3616818e175caca2f6022f49e190e5b1cfe39b2e8f9373119e22aa7eaf58", "", nullptr},
      {"udif_generated_mixed", "", "", "images/fat12-floppy.img.gz", makeUdif},
  };
}

class DiskImageConformance : public testing::TestWithParam<ConformanceCase> {};

TEST_P(DiskImageConformance, ReadsTheDiskItHolds) {
  const ConformanceCase& c = GetParam();
  TempDir dir;
  const fs::path image = c.make ? c.make(dir.path()) : gunzipFixture(c.fixture, dir.path(), "image");
  REQUIRE_FIXTURE(!image.empty(), c.make ? std::string(c.name) : std::string(c.fixture));
  const std::string before = readFile(image);

  std::shared_ptr<NV::DiskImage> reader = NV::DiskImage::open(norvale::u8string(image.string()));
  ASSERT_TRUE(reader) << c.name;
  std::string disk;
  ASSERT_TRUE(disk_image_test::readAllSectors(*reader, &disk));
  if (!c.rawSha256.empty()) {
    EXPECT_EQ(sha256(disk), c.rawSha256);
  } else {
    const fs::path raw = c.rawFixture.empty() ? dir.path() / "expected.raw"
                                              : gunzipFixture(c.rawFixture, dir.path(), "expected.raw");
    ASSERT_FALSE(raw.empty());
    const std::string expected = readFile(raw);
    ASSERT_EQ(disk.size(), expected.size());
    EXPECT_TRUE(disk == expected);
  }

  // The interface's refusals hold for every reader.
  std::vector<char> sector(reader->sectorSize());
  EXPECT_FALSE(reader->readSector(reader->sectorCount(), sector.data(), reader->sectorSize()));
  EXPECT_FALSE(reader->readSector(0, nullptr, reader->sectorSize()));
  EXPECT_FALSE(reader->readSector(0, sector.data(), 0));

  // Through the virtual file and the file layer: a range at an odd offset that crosses
  // sector boundaries, then the whole disk in pieces.
  const std::string path = image.string();
  std::shared_ptr<VirtualFileDiskImage> file;
  ASSERT_EQ(vf_disk_image_open(path.c_str(), &file), 0);
  FileRecord* record = file_open_virtual(file, path.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(file_length(record), static_cast<int64_t>(disk.size()));
  const int64_t offset = static_cast<int64_t>(disk.size() / 3) | 1;
  std::string range(3001, '\0');
  ASSERT_EQ(file_pread(record, range.data(), 3001, offset), 3001);
  EXPECT_TRUE(range == disk.substr(static_cast<size_t>(offset), 3001));
  EXPECT_EQ(file_tell(record), offset + 3001);

  std::string whole(disk.size(), '\0');
  ASSERT_EQ(file_seek(record, 0), 0);
  const int32_t piece = 40000;  // not a multiple of any sector size
  for (size_t done = 0; done < disk.size();) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(piece, disk.size() - done));
    ASSERT_EQ(file_read_next(record, whole.data() + done, n), n) << "at " << done;
    done += static_cast<size_t>(n);
  }
  EXPECT_TRUE(whole == disk);
  // Past the end nothing is delivered.
  EXPECT_EQ(file_read_next(record, range.data(), 1), status::kCopyShortRead);

  file_free(&record);
  EXPECT_EQ(record, nullptr);
  file.reset();
  reader.reset();

  EXPECT_TRUE(readFile(image) == before) << "the image file changed";
}

INSTANTIATE_TEST_SUITE_P(Readers, DiskImageConformance, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<ConformanceCase>& info) {
                           return info.param.name;
                         });

} // namespace
