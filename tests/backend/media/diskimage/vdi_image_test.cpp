#include "backend/media/diskimage/vdi_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "tests/support/bytes.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::putLe32;
using testing_support::putLe64;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr uint32_t kMiB = 1048576;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kZero = 0xFFFFFFFE;

// The bytes of data-area block `index`: every byte depends on the block and its offset, so a
// read from the wrong block or offset shows.
std::string dataBlock(uint32_t index) {
  std::string block(kMiB, '\0');
  for (uint32_t i = 0; i < kMiB; ++i) block[i] = static_cast<char>((i * 31 + (i >> 9) * 7 + index * 101 + 1) & 0xFF);
  return block;
}

// A VDI file: header, block map at 512, data area at 4096.
struct Vdi {
  uint32_t signature = 0xBEDA107F;
  uint32_t version = 0x00010001;
  uint32_t headerSize = 400;
  uint32_t type = 1;
  uint32_t blockMapOffset = 512;
  uint32_t dataOffset = 4096;
  uint32_t legacySectorSize = 512;
  uint64_t diskSize = 10 * uint64_t{kMiB};
  uint32_t blockSize = kMiB;
  // Ten blocks, three of them allocated out of order; the others never written or zeroed.
  std::vector<uint32_t> map = {2, kFree, 0, kZero, 1, kFree, kFree, kFree, kFree, kFree};
  uint32_t dataBlocks = 3;

  std::string bytes() const {
    std::string s(dataOffset, '\0');
    std::memcpy(&s[0], "<<< Tessaril test VDI image >>>\n", 32);
    putLe32(s, 64, signature);
    putLe32(s, 68, version);
    putLe32(s, 72, headerSize);
    putLe32(s, 76, type);
    putLe32(s, 340, blockMapOffset);
    putLe32(s, 344, dataOffset);
    putLe32(s, 360, legacySectorSize);
    putLe64(s, 368, diskSize);
    putLe32(s, 376, blockSize);
    putLe32(s, 380, 0);
    putLe32(s, 384, static_cast<uint32_t>(map.size()));
    for (size_t i = 0; i < map.size() && blockMapOffset + i * 4 + 4 <= s.size(); ++i)
      putLe32(s, blockMapOffset + i * 4, map[i]);
    for (uint32_t b = 0; b < dataBlocks; ++b) s += dataBlock(b);
    return s;
  }

  // The disk as the map describes it, built block by block.
  std::string disk() const {
    std::string d;
    for (uint32_t entry : map) d += entry == kFree || entry == kZero ? std::string(kMiB, '\0') : dataBlock(entry);
    d.resize(diskSize);
    return d;
  }
};

// Writes image files and checks, when the test ends, that reading them changed nothing.
class VdiTest : public testing::Test {
protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    writeFile(path, bytes);
    written_.push_back({path, bytes});
    return path;
  }
  void TearDown() override {
    for (const auto& [path, bytes] : written_) EXPECT_TRUE(readFile(path) == bytes) << path << " changed";
  }
  static norvale::u8string u8(const fs::path& path) { return norvale::u8string(path.string()); }

  TempDir dir_;
  std::vector<std::pair<fs::path, std::string>> written_;
};

TEST(VdiSectorSize, FromPath) {
  const struct {
    const char* path;
    int32_t size;
  } cases[] = {
      {"/images/disk.vdi", 512},
      {"/images/disk[sectorSize=4096].vdi", 4096},
      {"/images/[sectorSize=1536]/disk.vdi", 1536},
      {"/images/disk[sectorSize=].vdi", 512},
      {"/images/disk[sectorSize= \t+2048kb].vdi", 2048},
      {"/images/disk[sectorSize=4096", 4096},  // no "]": the number runs to the end
      {"/images/Ωmega-ディスク[sectorSize=4096].vdi", 4096},
      {"/images/disk[sectorSize=-512].vdi", -512},
      {"/images/disk[sectorSize=2147483647].vdi", 2147483647},
      {"/images/disk[SectorSize=4096].vdi", 512},  // the tag is case-sensitive
  };
  for (const auto& c : cases)
    EXPECT_EQ(NV::DiskImageVDI::sectorSizeFromPath(norvale::u8string(c.path)), c.size) << c.path;

  try {
    NV::DiskImageVDI::sectorSizeFromPath(norvale::u8string("disk[sectorSize=big].vdi"));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid stoi argument");
  }
  for (const char* path : {"disk[sectorSize=2147483648].vdi", "disk[sectorSize=-2147483649].vdi",
                           "disk[sectorSize=99999999999999999999999].vdi"}) {
    try {
      NV::DiskImageVDI::sectorSizeFromPath(norvale::u8string(path));
      ADD_FAILURE() << "no exception for " << path;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "stoi argument out of range") << path;
    }
  }
}

// Every sector of the disk, at every sector size the reader accepts.
TEST_F(VdiTest, ReadsEverySectorAtEverySectorSize) {
  const Vdi vdi;
  const std::string disk = vdi.disk();
  for (const uint32_t size : {512u, 1024u, 2048u, 4096u}) {
    const fs::path path = write("disk[sectorSize=" + std::to_string(size) + "].vdi", vdi.bytes());
    NV::DiskImageVDI image(u8(path));
    EXPECT_EQ(image.sectorSize(), size);
    EXPECT_EQ(image.sectorCount(), vdi.diskSize / size);
    EXPECT_EQ(image.imageSize(), 0u);
    EXPECT_FALSE(image.verify());
    std::string sector(size, '\0');
    for (uint64_t s = 0; s < image.sectorCount(); ++s) {
      ASSERT_TRUE(image.readSector(s, sector.data(), size)) << size << " sector " << s;
      ASSERT_TRUE(sector == disk.substr(s * size, size)) << size << " sector " << s;
    }
  }
}

TEST_F(VdiTest, SectorSizeFromTagGivesTheSectorCount) {
  const fs::path path = write("disk[sectorSize=4096].vdi", Vdi().bytes());
  NV::DiskImageVDI image(u8(path));
  EXPECT_EQ(image.sectorSize(), 4096u);
  EXPECT_EQ(image.sectorCount(), 2560u);
}

TEST_F(VdiTest, ReadSectorArguments) {
  const Vdi vdi;
  const fs::path path = write("disk.vdi", vdi.bytes());
  NV::DiskImageVDI image(u8(path));
  std::string buffer(1024, '\x77');
  EXPECT_FALSE(image.readSector(0, buffer.data(), 511));
  EXPECT_FALSE(image.readSector(0, nullptr, 512));
  EXPECT_FALSE(image.readSector(image.sectorCount(), buffer.data(), 512));
  EXPECT_FALSE(image.readSector(~uint64_t{0}, buffer.data(), 512));
  // A longer buffer gets exactly one sector.
  ASSERT_TRUE(image.readSector(1, buffer.data(), 1024));
  EXPECT_TRUE(buffer.substr(0, 512) == vdi.disk().substr(512, 512));
  EXPECT_EQ(buffer.substr(512), std::string(512, '\x77'));
}

TEST_F(VdiTest, RefusesDamagedHeaders) {
  const struct {
    const char* name;
    void (*damage)(Vdi&);
  } cases[] = {
      {"signature", [](Vdi& v) { v.signature = 0xBEDA1070; }},
      {"version", [](Vdi& v) { v.version = 0x00010000; }},
      {"header size", [](Vdi& v) { v.headerSize = 512; }},
      {"type 3", [](Vdi& v) { v.type = 3; }},
      {"type 0", [](Vdi& v) { v.type = 0; }},
      {"block size 2 MiB", [](Vdi& v) { v.blockSize = 2 * kMiB; }},
      {"legacy sector size", [](Vdi& v) { v.legacySectorSize = 4096; }},
      {"block map beyond the file", [](Vdi& v) { v.blockMapOffset = 0x7FFFFF00; }},
      {"block map cut by the file's end", [](Vdi& v) { v.blockMapOffset = 3 * kMiB + 4096 - 8; }},
      {"absurd disk size", [](Vdi& v) { v.diskSize = uint64_t{1} << 62; }},
      {"largest disk size", [](Vdi& v) { v.diskSize = ~uint64_t{0}; }},
  };
  for (const auto& c : cases) {
    Vdi vdi;
    c.damage(vdi);
    const fs::path path = write(std::string("damaged ") + c.name + ".vdi", vdi.bytes());
    try {
      NV::DiskImageVDI image(u8(path));
      ADD_FAILURE() << c.name << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("invalid disk image")) << c.name;
    }
    EXPECT_FALSE(NV::DiskImage::open(u8(path))) << c.name;
  }
}

TEST_F(VdiTest, RefusesShortAndMissingFiles) {
  const std::string whole = Vdi().bytes();
  for (const size_t length : {size_t{0}, size_t{300}, size_t{511}}) {
    const fs::path path = write("short" + std::to_string(length) + ".vdi", whole.substr(0, length));
    EXPECT_THROW(NV::DiskImageVDI(u8(path)), std::invalid_argument) << length;
    EXPECT_FALSE(NV::DiskImage::open(u8(path))) << length;
  }
  EXPECT_THROW(NV::DiskImageVDI(u8(dir_ / "missing.vdi")), std::invalid_argument);
}

TEST_F(VdiTest, AcceptsBothHeaderSizesAndTheFixedType) {
  const struct {
    const char* name;
    void (*change)(Vdi&);
  } cases[] = {
      {"header size 384", [](Vdi& v) { v.headerSize = 384; }},
      {"fixed", [](Vdi& v) {
         v.type = 2;
         v.map = {0, 1, 2};
         v.diskSize = 3 * kMiB;
       }},
      {"empty disk", [](Vdi& v) {
         v.map.clear();
         v.diskSize = 0;
       }},
  };
  for (const auto& c : cases) {
    Vdi vdi;
    c.change(vdi);
    const fs::path path = write(std::string(c.name) + ".vdi", vdi.bytes());
    NV::DiskImageVDI image(u8(path));
    EXPECT_EQ(image.sectorCount(), vdi.diskSize / 512) << c.name;
    std::string sector(512, '\0');
    if (image.sectorCount() != 0) {
      ASSERT_TRUE(image.readSector(image.sectorCount() - 1, sector.data(), 512)) << c.name;
      EXPECT_TRUE(sector == vdi.disk().substr(vdi.diskSize - 512)) << c.name;
    }
  }
}

TEST_F(VdiTest, SectorSizeTagsTheReaderRefuses) {
  const std::string bytes = Vdi().bytes();
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"disk[sectorSize=0].vdi", "invalid disk image"},
      {"disk[sectorSize=-4096].vdi", "invalid disk image"},
      {"disk[sectorSize=x].vdi", "invalid stoi argument"},
      {"disk[sectorSize=4294967296].vdi", "stoi argument out of range"},
      // Sizes no disk has: a 1 GiB sector costs that much memory on every read.
      {"disk[sectorSize=1].vdi", "invalid disk image"},
      {"disk[sectorSize=3].vdi", "invalid disk image"},
      {"disk[sectorSize=256].vdi", "invalid disk image"},
      {"disk[sectorSize=1536].vdi", "invalid disk image"},
      {"disk[sectorSize=8192].vdi", "invalid disk image"},
      {"disk[sectorSize=1073741824].vdi", "invalid disk image"},
  };
  for (const auto& c : cases) {
    const fs::path path = write(c.name, bytes);
    try {
      NV::DiskImageVDI image(u8(path));
      ADD_FAILURE() << c.name << " accepted";
    } catch (const std::exception& e) {
      // Refusals go on to name their check.
      EXPECT_TRUE(std::string_view(e.what()).starts_with(c.message)) << c.name << ": " << e.what();
    }
    // The factory treats every one of them as a refusal, and no other reader takes the file.
    EXPECT_FALSE(NV::DiskImage::open(u8(path))) << c.name;
  }
}

// A damaged block map entry fails the reads of its own block only.
TEST_F(VdiTest, BlocksBeyondTheFileFailOnlyTheirSectors) {
  Vdi vdi;
  vdi.map[1] = 3;           // one block past the three in the file
  vdi.map[5] = 0xFFFFFFFD;  // far beyond it
  const fs::path path = write("damaged map.vdi", vdi.bytes());
  NV::DiskImageVDI image(u8(path));
  const std::string disk = vdi.disk();
  std::string sector(512, '\0');
  for (const uint64_t s : {2048u, 2049u, 4095u, 5 * 2048u, 6 * 2048u - 1})
    EXPECT_FALSE(image.readSector(s, sector.data(), 512)) << s;
  for (const uint64_t s : {0u, 2047u, 4096u, 4 * 2048u + 7, 6 * 2048u}) {
    ASSERT_TRUE(image.readSector(s, sector.data(), 512)) << s;
    EXPECT_TRUE(sector == disk.substr(s * 512, 512)) << s;
  }
}

} // namespace
