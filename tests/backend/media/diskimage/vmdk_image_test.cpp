#include "backend/media/diskimage/vmdk_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "tests/backend/media/diskimage/qemu_image_maker.h"
#include "tests/support/bytes.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::putLe16;
using testing_support::putLe32;
using testing_support::putLe64;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The bytes of one grain: they depend on the extent's seed, the grain and the offset, so a
// read of the wrong grain, extent or sector shows.
std::string grainBytes(uint32_t seed, uint64_t grain, uint64_t grainSize) {
  std::string bytes(grainSize * 512, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 13 + (i >> 9) * 29 + grain * 71 + seed * 157 + 3) & 0xFF);
  return bytes;
}

// A sparse extent file: header, optional embedded descriptor from sector 1, grain directory,
// grain tables, then the allocated grains in ascending order.
struct SparseExtent {
  uint64_t capacity = 4096;
  uint64_t grainSize = 8;
  uint32_t seed = 1;
  std::set<uint64_t> allocated = {0, 1, 7, 100, 511};
  std::set<uint64_t> entryOne;  // unallocated grains whose table entry is 1 rather than 0
  std::string embedded;         // embedded descriptor text
  std::map<size_t, uint32_t> directoryPatch;  // directory index -> entry written instead
  std::map<uint64_t, uint32_t> tablePatch;    // grain -> table entry written instead

  uint64_t directoryCount() const {
    const uint64_t span = grainSize * 512;
    return (capacity + span - 1) / span;
  }
  uint64_t descriptorSectors() const { return (embedded.size() + 511) / 512; }
  uint64_t directorySector() const { return 1 + descriptorSectors(); }
  uint64_t firstTableSector() const { return directorySector() + (directoryCount() * 4 + 511) / 512; }

  std::string bytes() const {
    const uint64_t grainStart = firstTableSector() + directoryCount() * 4;
    std::string s(grainStart * 512, '\0');
    putLe32(s, 0, 0x564D444B);
    putLe32(s, 4, 1);
    putLe32(s, 8, 3);
    putLe64(s, 12, capacity);
    putLe64(s, 20, grainSize);
    putLe64(s, 28, embedded.empty() ? 0 : 1);
    putLe64(s, 36, descriptorSectors());
    putLe32(s, 44, 512);
    putLe64(s, 48, 0);
    putLe64(s, 56, directorySector());
    putLe64(s, 64, grainStart);
    s[72] = 0;
    s[73] = '\n';
    s[74] = ' ';
    s[75] = '\r';
    s[76] = '\n';
    putLe16(s, 77, 0);
    std::memcpy(&s[512], embedded.data(), embedded.size());
    for (uint64_t t = 0; t < directoryCount(); ++t) {
      const auto patched = directoryPatch.find(t);
      putLe32(s, directorySector() * 512 + t * 4,
            patched != directoryPatch.end() ? patched->second
                                            : static_cast<uint32_t>(firstTableSector() + t * 4));
    }
    uint64_t next = grainStart;
    for (uint64_t g = 0; g < capacity / grainSize; ++g) {
      uint32_t entry = entryOne.count(g) ? 1 : 0;
      if (allocated.count(g)) {
        entry = static_cast<uint32_t>(next);
        s += grainBytes(seed, g, grainSize);
        next += grainSize;
      }
      const auto patched = tablePatch.find(g);
      if (patched != tablePatch.end()) entry = patched->second;
      putLe32(s, firstTableSector() * 512 + g * 4, entry);
    }
    return s;
  }

  // The extent's sectors as its tables describe them.
  std::string sector(uint64_t r) const {
    const uint64_t g = r / grainSize;
    if (!allocated.count(g)) return std::string(512, '\0');
    return grainBytes(seed, g, grainSize).substr((r % grainSize) * 512, 512);
  }
};

std::string descriptorText(const std::string& createType, const std::vector<std::string>& extentLines) {
  std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n";
  text += "createType=\"" + createType + "\"\n\n# Extent description\n";
  for (const std::string& line : extentLines) text += line + "\n";
  text += "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\nddb.adapterType = \"ide\"\n";
  return text;
}

// Writes image files and checks, when the test ends, that reading them changed nothing.
class VmdkTest : public testing::Test {
protected:
  fs::path write(const fs::path& relative, const std::string& bytes) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    writeFile(path, bytes);
    written_.push_back({path, bytes});
    return path;
  }
  void TearDown() override {
    for (const auto& [path, bytes] : written_)
      EXPECT_TRUE(readFile(path) == bytes) << path << " changed";
  }
  static norvale::u8string u8(const fs::path& path) { return norvale::u8string(path.string()); }

  // True when the reader takes the file; a refusal must be "invalid disk image", and the
  // factory must then give nothing.
  static bool accepts(const fs::path& path) {
    bool accepted = false;
    try {
      NV::DiskImageVMDK image(u8(path));
      accepted = true;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("invalid disk image")) << e.what();
    }
    if (!accepted) {
      EXPECT_FALSE(NV::DiskImage::open(u8(path))) << path;
    }
    return accepted;
  }

  TempDir dir_;
  std::vector<std::pair<fs::path, std::string>> written_;
};

TEST_F(VmdkTest, MonolithicReadsEverySector) {
  SparseExtent extent;
  extent.entryOne = {2, 3};
  const std::string bytes = extent.bytes();
  const fs::path path = write("disk.vmdk", bytes);
  auto image = NV::DiskImage::open(u8(path));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->sectorSize(), 512u);
  EXPECT_EQ(image->sectorCount(), 4096u);
  EXPECT_EQ(image->imageSize(), bytes.size());
  EXPECT_FALSE(image->verify());
  std::string sector(512, '\0');
  // Backwards too, so the one-grain cache is missed as often as it is hit.
  for (uint64_t s = 0; s < 4096; ++s) {
    ASSERT_TRUE(image->readSector(s, sector.data(), 512)) << s;
    ASSERT_TRUE(sector == extent.sector(s)) << s;
  }
  for (uint64_t s = 4096; s-- > 0;) {
    ASSERT_TRUE(image->readSector(s, sector.data(), 512)) << s;
    ASSERT_TRUE(sector == extent.sector(s)) << s;
  }
  for (const uint32_t length : {0u, 511u, 513u, 4096u})
    EXPECT_FALSE(image->readSector(0, sector.data(), length)) << length;
}

// 2097152 sectors of 128-sector grains: 32 directory entries, each a 512-entry table.
TEST_F(VmdkTest, EveryGrainTableOfALargeExtent) {
  SparseExtent extent;
  extent.capacity = 2097152;
  extent.grainSize = 128;
  extent.allocated.clear();
  for (uint64_t t = 0; t < 32; ++t) extent.allocated.insert(t * 512 + t);  // one grain per table
  extent.allocated.insert(16383);                                          // the last grain
  ASSERT_EQ(extent.directoryCount(), 32u);
  const fs::path path = write("large.vmdk", extent.bytes());
  NV::DiskImageVMDK image(u8(path));
  EXPECT_EQ(image.sectorCount(), 2097152u);
  std::string sector(512, '\0');
  for (const uint64_t grain : extent.allocated) {
    for (const uint64_t s : {grain * 128, grain * 128 + 127, grain * 128 + 64}) {
      ASSERT_TRUE(image.readSector(s, sector.data(), 512)) << s;
      EXPECT_TRUE(sector == extent.sector(s)) << s;
    }
  }
  ASSERT_TRUE(image.readSector(65536 + 5 * 128, sector.data(), 512));
  EXPECT_EQ(sector, std::string(512, '\0'));
}

// A split image: two extents of 4194304 sectors; sector 4194304 is sector 0 of the second,
// whose file name holds a blank.
TEST_F(VmdkTest, SplitImageReadsAcrossExtents) {
  SparseExtent first, second;
  first.capacity = second.capacity = 4194304;
  first.grainSize = second.grainSize = 128;
  first.allocated = {32767};
  second.allocated = {0, 1};
  second.seed = 2;
  const std::string firstBytes = first.bytes(), secondBytes = second.bytes();
  write("split/my disk-s001.vmdk", firstBytes);
  write("split/my disk-s002.vmdk", secondBytes);
  for (const char* type : {"twoGbMaxExtentSparse", "2GbMaxExtentSparse", "monolithicSparse"}) {
    const fs::path descriptor =
        write(std::string("split/") + type + ".vmdk",
              descriptorText(type, {"RW 4194304 SPARSE \"my disk-s001.vmdk\"",
                                    "RDONLY 4194304 SPARSE \"my disk-s002.vmdk\""}));
    auto image = NV::DiskImage::open(u8(descriptor));
    ASSERT_TRUE(image) << type;
    EXPECT_EQ(image->sectorCount(), 8388608u);
    EXPECT_EQ(image->imageSize(), firstBytes.size() + secondBytes.size());
    std::string sector(512, '\0');
    const struct {
      uint64_t sector;
      std::string expected;
    } reads[] = {
        {4194303, first.sector(4194303)},  {4194304, second.sector(0)},
        {4194304 + 200, second.sector(200)}, {4194176, first.sector(4194176)},
        {0, std::string(512, '\0')},       {8388607, std::string(512, '\0')},
    };
    for (const auto& r : reads) {
      ASSERT_TRUE(image->readSector(r.sector, sector.data(), 512)) << r.sector;
      EXPECT_TRUE(sector == r.expected) << type << " sector " << r.sector;
    }
    EXPECT_FALSE(image->readSector(8388608, sector.data(), 512));
  }
}

TEST(VmdkDescriptor, Parse) {
  const std::string ok = "createType=\"monolithicSparse\"\n";
  const struct {
    const char* name;
    std::string text;
    bool accepted;
    std::vector<std::string> extents;
  } cases[] = {
      {"plain", ok + "RW 8 SPARSE \"a.vmdk\"\n", true, {"a.vmdk"}},
      {"CR LF, blanks, tabs, comments",
       "# comment\r\n\t createType = \"twoGbMaxExtentSparse\" \r\n\r\n  RW 8 SPARSE \"a.vmdk\"\t\r\n"
       "# RW 8 SPARSE \"b.vmdk\"\r\n",
       true, {"a.vmdk"}},
      {"last line without LF", ok + "RW 8 SPARSE \"a.vmdk\"", true, {"a.vmdk"}},
      {"quoted blanks and unquoted names", ok + "RW 8 SPARSE \"my  disk.vmdk\"\nRDONLY 8 FLAT b.vmdk 0\n",
       true, {"my  disk.vmdk", "b.vmdk"}},
      {"quote inside a token", ok + "RW 8 SPARSE a\"b c\"\n", true, {"ab c"}},
      {"2Gb", "createType=2GbMaxExtentSparse\nRW 8 SPARSE a\n", true, {"a"}},
      {"later key replaces", "createType=monolithicFlat\n" + ok + "RW 8 SPARSE a\n", true, {"a"}},
      {"key replaced by a refused one", ok + "createType=\"vmfs\"\nRW 8 SPARSE a\n", false, {}},
      {"flat create type", "createType=\"monolithicFlat\"\nRW 8 FLAT a 0\n", false, {}},
      {"stream-optimized", "createType=\"streamOptimized\"\nRW 8 SPARSE a\n", false, {}},
      {"create type case", "createType=\"MonolithicSparse\"\nRW 8 SPARSE a\n", false, {}},
      {"no create type", "RW 8 SPARSE a\n", false, {}},
      {"no extents", ok, false, {}},
      {"extent type ZERO", ok + "RW 8 SPARSE a\nRW 8 ZERO b\n", false, {}},
      {"extent type VMFS", ok + "RW 8 VMFS a\n", false, {}},
      {"extent type case", ok + "RW 8 sparse a\n", false, {}},
      {"three tokens ignored", ok + "RW 8 SPARSE\nRW 8 SPARSE a\n", true, {"a"}},
      {"open quote ignored", ok + "RW 8 SPARSE \"a\nRW 8 SPARSE b\n", true, {"b"}},
      {"lower-case access ignored", ok + "rw 8 SPARSE a\nRW 8 SPARSE b\n", true, {"b"}},
      {"double = ignored", "createType==monolithicSparse\nRW 8 SPARSE a\n", false, {}},
      {"text ends at NUL", ok + "RW 8 SPARSE a\n" + std::string(3000, '\0') + "RW 8 SPARSE b\n", true, {"a"}},
      {"long line", ok + "RW 8 SPARSE a\n#" + std::string(9000, 'x') + "\n", false, {}},
      {"size not a number", ok + "RW 8x SPARSE a\n", false, {}},
      {"negative size", ok + "RW -8 SPARSE a\n", false, {}},
      {"size 0", ok + "RW 0 SPARSE a\n", false, {}},
      {"size beyond 64 bits", ok + "RW 99999999999999999999 SPARSE a\n", false, {}},
  };
  for (const auto& c : cases) {
    NV::DiskImageVMDK::Descriptor d;
    EXPECT_EQ(NV::DiskImageVMDK::parseDescriptor(c.text.data(), c.text.size(), &d), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(d.extentFiles, c.extents) << c.name;
      EXPECT_EQ(d.extentSectors, std::vector<uint64_t>(c.extents.size(), 8)) << c.name;
    }
  }

  NV::DiskImageVMDK::Descriptor d;
  const std::string keys = "createType = \"monolithicSparse\"\nddb.uuid = \"a\"b\"\nRW 8 SPARSE a\n";
  ASSERT_TRUE(NV::DiskImageVMDK::parseDescriptor(keys.data(), keys.size(), &d));
  EXPECT_EQ(d.keys.at("createType"), "monolithicSparse");
  EXPECT_EQ(d.keys.at("ddb.uuid"), "ab");

  std::string many = ok;
  for (int i = 0; i < 4097; ++i) many += "RW 8 SPARSE e" + std::to_string(i) + "\n";
  EXPECT_FALSE(NV::DiskImageVMDK::parseDescriptor(many.data(), many.size(), &d));
}

// Every listed extent must be a sparse extent file inside the descriptor's folder.
TEST_F(VmdkTest, DescriptorsThatAreRefused) {
  const SparseExtent extent;
  write("images/x.vmdk", extent.bytes());
  write("images/sub/y.vmdk", extent.bytes());
  write("outside.vmdk", extent.bytes());
  write("images/flat.raw", std::string(8 * 512, '\x11'));
  write("images/inner.vmdk", descriptorText("monolithicSparse", {"RW 4096 SPARSE \"x.vmdk\""}));
  write("elsewhere/x.vmdk", extent.bytes());
  fs::create_directory_symlink("../elsewhere", dir_ / "images/l");      // a folder outside
  fs::create_symlink(dir_ / "outside.vmdk", dir_ / "images/abs.vmdk");  // a file outside
  fs::create_symlink("x.vmdk", dir_ / "images/alias.vmdk");
  fs::create_symlink("sub/y.vmdk", dir_ / "images/inside.vmdk");
  fs::create_hard_link(dir_ / "images/x.vmdk", dir_ / "images/hard.vmdk");
  const std::string absolute = (dir_ / "images/x.vmdk").string();
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"valid", descriptorText("twoGbMaxExtentSparse", {"RW 4096 SPARSE \"x.vmdk\""}), true},
      {"in a subfolder", descriptorText("twoGbMaxExtentSparse", {"RW 4096 SPARSE \"sub/y.vmdk\""}), true},
      {"flat create type", descriptorText("monolithicFlat", {"RW 8 FLAT \"flat.raw\" 0"}), false},
      {"flat extent", descriptorText("twoGbMaxExtentSparse", {"RW 8 FLAT \"flat.raw\" 0"}), false},
      {"extent that is a descriptor", descriptorText("twoGbMaxExtentSparse", {"RW 4096 SPARSE \"inner.vmdk\""}), false},
      {"missing extent", descriptorText("twoGbMaxExtentSparse",
                                        {"RW 4096 SPARSE \"x.vmdk\"", "RW 4096 SPARSE \"gone.vmdk\""}), false},
      {"absolute name", descriptorText("twoGbMaxExtentSparse", {"RW 4096 SPARSE \"" + absolute + "\""}), false},
      {"way up", descriptorText("twoGbMaxExtentSparse", {"RW 4096 SPARSE \"../outside.vmdk\""}), false},
      {"way up inside", descriptorText("twoGbMaxExtentSparse", {"RW 4096 SPARSE \"sub/../../outside.vmdk\""}), false},
      {"same file twice", descriptorText("twoGbMaxExtentSparse",
                                         {"RW 4096 SPARSE \"x.vmdk\"", "RW 4096 SPARSE \"./x.vmdk\""}), false},
      // Names are resolved in the folder: links may not lead out of it, and one file reached
      // by two names counts twice in memory but once on disk.
      {"through a linked folder", descriptorText("twoGbMaxExtentSparse", {"RW 4096 SPARSE \"l/x.vmdk\""}), false},
      {"link to a file outside", descriptorText("twoGbMaxExtentSparse", {"RW 4096 SPARSE \"abs.vmdk\""}), false},
      {"link staying inside", descriptorText("twoGbMaxExtentSparse", {"RW 4096 SPARSE \"inside.vmdk\""}), true},
      {"link to a listed extent", descriptorText("twoGbMaxExtentSparse",
                                                 {"RW 4096 SPARSE \"x.vmdk\"", "RW 4096 SPARSE \"alias.vmdk\""}), false},
      {"hard link to a listed extent", descriptorText("twoGbMaxExtentSparse",
                                                      {"RW 4096 SPARSE \"x.vmdk\"", "RW 4096 SPARSE \"hard.vmdk\""}), false},
      {"folder as extent", descriptorText("twoGbMaxExtentSparse", {"RW 4096 SPARSE \"sub\""}), false},
  };
  for (const auto& c : cases) {
    const fs::path path = write(std::string("images/") + c.name + ".vmdk", c.text);
    EXPECT_EQ(accepts(path), c.accepted) << c.name;
  }
}

// A FIFO named as an extent (or as the image) would wait for a writer forever: it is
// refused at once. Should an open block, writers are attached so that the test ends and fails.
TEST_F(VmdkTest, FifosAreRefusedWithoutWaiting) {
  write("x.vmdk", SparseExtent().bytes());
  ASSERT_EQ(mkfifo((dir_ / "pipe.vmdk").c_str(), 0600), 0);
  const fs::path descriptor =
      write("disk.vmdk", descriptorText("twoGbMaxExtentSparse",
                                        {"RW 4096 SPARSE \"x.vmdk\"", "RW 4096 SPARSE \"pipe.vmdk\""}));
  for (const fs::path& path : {descriptor, dir_ / "pipe.vmdk"}) {
    auto opened = std::async(std::launch::async, [&] { return accepts(path); });
    if (opened.wait_for(std::chrono::seconds(60) * testing_support::timeScale()) != std::future_status::ready) {
      ADD_FAILURE() << path << ": the open waits on the FIFO";
      do {  // every reader that tries the file waits again
        const int writer = ::open((dir_ / "pipe.vmdk").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
      } while (opened.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    }
    EXPECT_FALSE(opened.get()) << path;
  }
}

TEST_F(VmdkTest, DescriptorSizeLimit) {
  write("x.vmdk", SparseExtent().bytes());
  const std::string text = descriptorText("monolithicSparse", {"RW 4096 SPARSE \"x.vmdk\""});
  auto padded = [&](size_t size) {
    std::string t = text;
    while (t.size() < size) {
      const size_t n = std::min<size_t>(size - t.size(), 1000);
      t += n == 1 ? std::string("\n") : "#" + std::string(n - 2, 'p') + "\n";
    }
    return t;
  };
  const std::string below = padded(102399), at = padded(102400);
  ASSERT_EQ(below.size(), 102399u);
  ASSERT_EQ(at.size(), 102400u);
  EXPECT_TRUE(accepts(write("below.vmdk", below)));
  EXPECT_FALSE(accepts(write("at.vmdk", at)));
}

TEST_F(VmdkTest, EmbeddedDescriptor) {
  const struct {
    const char* name;
    std::string embedded;
    bool accepted;
  } cases[] = {
      {"valid", descriptorText("monolithicSparse", {"RW 4096 SPARSE \"disk.vmdk\""}), true},
      {"zeros", std::string(10240, '\0'), true},
      {"flat", descriptorText("monolithicFlat", {"RW 4096 FLAT \"disk-flat.vmdk\" 0"}), false},
      {"no extent", "createType=\"monolithicSparse\"\n", false},
  };
  for (const auto& c : cases) {
    SparseExtent extent;
    extent.embedded = c.embedded;
    const fs::path path = write(std::string("embedded ") + c.name + ".vmdk", extent.bytes());
    EXPECT_EQ(accepts(path), c.accepted) << c.name;
  }
}

// A header or table that does not fit the rules or the file refuses the extent.
TEST_F(VmdkTest, RefusesDamagedExtents) {
  SparseExtent good;
  good.embedded = descriptorText("monolithicSparse", {"RW 4096 SPARSE \"disk.vmdk\""});
  const std::string base = good.bytes();
  const uint64_t fileSectors = base.size() / 512;
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"magic", [](std::string& s) { s[0] = 'k'; }},
      {"version 2", [](std::string& s) { putLe32(s, 4, 2); }},
      {"version 3", [](std::string& s) { putLe32(s, 4, 3); }},
      {"grain size 4", [](std::string& s) { putLe64(s, 20, 4); }},
      {"grain size 0", [](std::string& s) { putLe64(s, 20, 0); }},
      {"odd grain size", [](std::string& s) { putLe64(s, 20, 9); }},
      {"huge grain size", [](std::string& s) { putLe64(s, 20, uint64_t{1} << 40); }},
      {"capacity not a multiple of the grain", [](std::string& s) { putLe64(s, 12, 4100); }},
      // Without a descriptor line to size it (one would: the header's claim is not used).
      {"absurd capacity", [](std::string& s) { putLe64(s, 12, uint64_t{1} << 60); putLe64(s, 36, 0); }},
      {"table entries 256", [](std::string& s) { putLe32(s, 44, 256); }},
      {"single end of line", [](std::string& s) { s[73] = '\r'; }},
      {"non end of line", [](std::string& s) { s[74] = '\n'; }},
      {"double end of line 1", [](std::string& s) { s[75] = '\n'; }},
      {"double end of line 2", [](std::string& s) { s[76] = '\r'; }},
      {"compression", [](std::string& s) { putLe16(s, 77, 1); }},
      {"directory beyond the file", [=](std::string& s) { putLe64(s, 56, fileSectors); }},
      {"directory far beyond", [](std::string& s) { putLe64(s, 56, uint64_t{1} << 60); }},
      {"directory offset wraps", [](std::string& s) { putLe64(s, 56, ~uint64_t{0}); }},
      {"table beyond the file", [=](std::string& s) { putLe32(s, good.directorySector() * 512, static_cast<uint32_t>(fileSectors)); }},
      {"embedded descriptor beyond the file", [=](std::string& s) { putLe64(s, 28, fileSectors); }},
      {"embedded descriptor wraps", [](std::string& s) { putLe64(s, 28, ~uint64_t{0} / 256); }},
      {"absurd embedded descriptor", [](std::string& s) { putLe64(s, 36, uint64_t{1} << 40); }},
      {"embedded descriptor damaged",
       [](std::string& s) { s[s.find("createType=\"monolithicSparse") + 12] = 'X'; }},
      {"cut inside the tables", [=](std::string& s) { s.resize(good.firstTableSector() * 512 + 100); }},
      {"header only", [](std::string& s) { s.resize(512); }},
      {"short header", [](std::string& s) { s.resize(511); }},
      {"empty", [](std::string& s) { s.clear(); }},
  };
  for (const auto& c : cases) {
    std::string bytes = base;
    c.damage(bytes);
    EXPECT_FALSE(accepts(write(std::string("damaged ") + c.name + ".vmdk", bytes))) << c.name;
  }
  EXPECT_TRUE(accepts(write("undamaged.vmdk", base)));
}

// A grain that lies beyond the file fails its own sectors; the grains around it still read,
// whatever was cached before.
TEST_F(VmdkTest, GrainsBeyondTheFileFailOnlyTheirSectors) {
  SparseExtent extent;
  extent.allocated = {0, 1, 2};
  const uint64_t fileSectors = extent.bytes().size() / 512;
  extent.tablePatch = {{5, static_cast<uint32_t>(fileSectors)},      // just past the end
                       {6, static_cast<uint32_t>(fileSectors - 4)},  // cut by the end
                       {7, 0xFFFFFFFF}};
  const fs::path path = write("damaged grains.vmdk", extent.bytes());
  NV::DiskImageVMDK image(u8(path));
  std::string sector(512, '\0');
  const struct {
    uint64_t sector;
    bool ok;
  } reads[] = {{8, true}, {40, false}, {9, true}, {48, false}, {20, true}, {47, false},
               {56, false}, {63, false}, {16, true}, {40, false}, {23, true}, {64, true}};
  for (const auto& r : reads) {
    ASSERT_EQ(image.readSector(r.sector, sector.data(), 512), r.ok) << r.sector;
    if (r.ok) {
      EXPECT_TRUE(sector == extent.sector(r.sector)) << r.sector;
    }
  }
}

// Directory entries name the sector of a table. Sector 0 is the header, never a table: such
// an entry reads as zeros instead of sending reads to wherever the header's bytes point.
// Entries that share a table read alike.
TEST_F(VmdkTest, DirectoryEntriesOfNoTableAndSharedTables) {
  SparseExtent extent;
  extent.capacity = 4 * 4096;  // four tables of 512 grains of 8 sectors
  extent.allocated = {3, 512 + 3, 1024 + 3};
  extent.directoryPatch = {{1, 0}};
  const fs::path path = write("directory.vmdk", extent.bytes());
  NV::DiskImageVMDK image(u8(path));
  std::string sector(512, '\0');
  for (uint64_t s = 4096; s < 8192; s += 7) {
    ASSERT_TRUE(image.readSector(s, sector.data(), 512)) << s;
    ASSERT_EQ(sector, std::string(512, '\0')) << s;
  }
  ASSERT_TRUE(image.readSector(2 * 4096 + 24, sector.data(), 512));
  EXPECT_TRUE(sector == extent.sector(2 * 4096 + 24));

  // Table 3 made to share table 0's sector reads table 0's grains.
  extent.directoryPatch = {{3, static_cast<uint32_t>(extent.firstTableSector())}};
  const fs::path sharing = write("shared table.vmdk", extent.bytes());
  NV::DiskImageVMDK shared(u8(sharing));
  ASSERT_TRUE(shared.readSector(3 * 4096 + 24, sector.data(), 512));
  EXPECT_TRUE(sector == extent.sector(24));
}

// Many sparse extent files of 1 MiB (a few KiB written in each) whose directories name a
// table at nearly every sector, so that tables overlap and most lie in the files' holes.
// What opening keeps follows what the files hold, not the capacities and lengths they
// declare: per extent a handful of tables, where one table per named sector would take
// about 4 MiB. The one real table of each extent still reads its grain.
TEST_F(VmdkTest, OverlappingAndHoleTablesCostOnlyWhatTheFilesHold) {
  constexpr int kExtents = 300;
  constexpr uint64_t kFileSectors = 2048;  // 1 MiB
  constexpr uint32_t kTables = 1900, kRealTable = 2040, kGrain = 2024;
  const uint64_t capacity = uint64_t{kTables} * 8 * 512;  // grains of 8 sectors
  std::vector<std::string> lines;
  // What each file holds: its length and its written bytes (the first and the last 16 KiB;
  // between them lies the hole), hashed in-process.
  const auto digest = [](const fs::path& path) {
    std::string bytes(32768, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    const bool read = fd >= 0 && ::pread(fd, bytes.data(), 16384, 0) == 16384 &&
                      ::pread(fd, bytes.data() + 16384, 16384, kFileSectors * 512 - 16384) == 16384;
    if (fd >= 0) ::close(fd);
    return read ? std::hash<std::string>{}(bytes + std::to_string(fs::file_size(path))) : size_t{0};
  };
  std::vector<std::pair<fs::path, size_t>> digests;
  for (int e = 0; e < kExtents; ++e) {
    std::string header(512, '\0');
    putLe32(header, 0, 0x564D444B);
    putLe32(header, 4, 1);
    putLe32(header, 8, 3);
    putLe64(header, 12, capacity);
    putLe64(header, 20, 8);
    putLe32(header, 44, 512);
    putLe64(header, 56, 1);  // the directory from sector 1
    header[73] = '\n';
    header[74] = ' ';
    header[75] = '\r';
    header[76] = '\n';
    std::string directory(kTables * 4, '\0');
    putLe32(directory, 0, kRealTable);
    for (uint32_t i = 1; i < kTables; ++i) putLe32(directory, i * 4, 1 + i);
    std::string table(2048, '\0');
    putLe32(table, 0, kGrain);
    const std::string name = "s" + std::to_string(e) + ".vmdk";
    const fs::path path = dir_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), 512);
    ASSERT_EQ(::pwrite(fd, directory.data(), directory.size(), 512), static_cast<ssize_t>(directory.size()));
    const std::string grain = grainBytes(static_cast<uint32_t>(e), 0, 8);
    ASSERT_EQ(::pwrite(fd, grain.data(), grain.size(), kGrain * 512), 4096);
    ASSERT_EQ(::pwrite(fd, table.data(), table.size(), kRealTable * 512), 2048);
    ASSERT_EQ(::ftruncate(fd, kFileSectors * 512), 0);
    ::close(fd);
    lines.push_back("RW " + std::to_string(capacity) + " SPARSE \"" + name + "\"");
    digests.push_back({path, digest(path)});
  }
  const fs::path descriptor = write("many.vmdk", descriptorText("twoGbMaxExtentSparse", lines));

  NV::DiskImageVMDK image(u8(descriptor));
  EXPECT_EQ(image.sectorCount(), kExtents * capacity);
  // A few tables and their directory entries per extent, not one per named sector.
  EXPECT_LE(image.tableBytes(), uint64_t{kExtents} * 6 * (2048 + 8));
  std::string sector(512, '\0');
  for (int e = 0; e < kExtents; e += 37) {
    SCOPED_TRACE(e);
    ASSERT_TRUE(image.readSector(e * capacity, sector.data(), 512));
    EXPECT_TRUE(sector == grainBytes(static_cast<uint32_t>(e), 0, 8).substr(0, 512));
    // Sectors under the overlapping tables read as something or fail; none crosses the file.
    for (uint64_t r = 4096; r < capacity; r += 4096 * 97) image.readSector(e * capacity + r, sector.data(), 512);
  }
  for (const auto& [path, before] : digests) EXPECT_EQ(digest(path), before) << path;
}

// A split image of 900 extents of 8 sectors each by their descriptor lines, whose sparse
// headers each claim 4 GiB (3.9 TB in all): the image is as large as the descriptor says, so
// a deep scan reads 3.6 MiB rather than terabytes, and every extent's grain reads from its
// own file. A self-contained file is as large as its embedded descriptor's one extent line
// says, and a line larger than the header's capacity reads as zeros past it.
TEST_F(VmdkTest, ExtentsAreSizedByTheirDescriptorLines) {
  constexpr int kExtents = 900;
  constexpr uint64_t kClaimed = uint64_t{1} << 23;  // sectors: 4 GiB
  // Header, directory (sector 1), one table (sectors 2 to 5), one grain of 8 sectors (6 on).
  const auto extentFile = [](uint32_t seed, uint64_t capacity, const std::string& embedded) {
    std::string s(6 * 512, '\0');
    putLe32(s, 0, 0x564D444B);
    putLe32(s, 4, 1);
    putLe32(s, 8, 3);
    putLe64(s, 12, capacity);
    putLe64(s, 20, 8);
    putLe32(s, 44, 512);
    putLe64(s, 56, 1);
    s[73] = '\n';
    s[74] = ' ';
    s[75] = '\r';
    s[76] = '\n';
    putLe32(s, 512, 2);
    putLe32(s, 1024, 6);
    s += grainBytes(seed, 0, 8);
    if (!embedded.empty()) {
      putLe64(s, 28, s.size() / 512);
      putLe64(s, 36, 1);
      s += embedded + std::string(512 - embedded.size() % 512, '\0');
    }
    return s;
  };
  std::vector<std::string> lines;
  for (int e = 0; e < kExtents; ++e) {
    const std::string name = "e" + std::to_string(e) + ".vmdk";
    write(name, extentFile(static_cast<uint32_t>(e), kClaimed, ""));
    lines.push_back("RW 8 SPARSE \"" + name + "\"");
  }
  const fs::path descriptor = write("many small.vmdk", descriptorText("twoGbMaxExtentSparse", lines));
  NV::DiskImageVMDK image(u8(descriptor));
  EXPECT_EQ(image.sectorCount(), kExtents * 8u);
  std::string sector(512, '\0');
  for (int e = 0; e < kExtents; e += 89) {
    SCOPED_TRACE(e);
    for (uint64_t r = 0; r < 8; r += 7) {
      ASSERT_TRUE(image.readSector(e * 8 + r, sector.data(), 512));
      EXPECT_TRUE(sector == grainBytes(static_cast<uint32_t>(e), 0, 8).substr(r * 512, 512));
    }
  }
  EXPECT_FALSE(image.readSector(kExtents * 8, sector.data(), 512));

  // Claims whose directory fits the small file: three tables' span.
  constexpr uint64_t kHeaderSays = 3 * 4096;
  const struct {
    const char* name;
    std::string embedded;
    uint64_t sectors;
  } selfContained[] = {
      {"no embedded descriptor", "", kHeaderSays},
      {"one extent line", descriptorText("monolithicSparse", {"RW 16 SPARSE \"self.vmdk\""}), 16},
      {"two extent lines: the header's", descriptorText("monolithicSparse", {"RW 16 SPARSE a", "RW 16 SPARSE b"}),
       kHeaderSays},
  };
  for (const auto& c : selfContained) {
    SCOPED_TRACE(c.name);
    NV::DiskImageVMDK self(u8(write(std::string(c.name) + ".vmdk", extentFile(7, kHeaderSays, c.embedded))));
    EXPECT_EQ(self.sectorCount(), c.sectors);
  }
  // A line beyond the header's capacity (8 sectors): the rest reads as zeros.
  NV::DiskImageVMDK longer(
      u8(write("longer.vmdk", extentFile(7, 8, descriptorText("monolithicSparse", {"RW 24 SPARSE \"l.vmdk\""})))));
  ASSERT_EQ(longer.sectorCount(), 24u);
  ASSERT_TRUE(longer.readSector(7, sector.data(), 512));
  EXPECT_TRUE(sector == grainBytes(7, 0, 8).substr(7 * 512, 512));
  ASSERT_TRUE(longer.readSector(20, sector.data(), 512));
  EXPECT_EQ(sector, std::string(512, '\0'));
}

// Formats the reader does not take, written by qemu-img: the factory gives nothing and no
// exception escapes.
TEST_F(VmdkTest, QemuFormatsThatAreRefused) {
  if (!qemu_image_test::haveTools()) GTEST_SKIP() << "mkfs.fat, mtools or qemu-img missing";
  const fs::path raw = qemu_image_test::makeFatDisk(dir_.path());
  ASSERT_FALSE(raw.empty());
  const struct {
    const char* name;
    const char* options;
  } cases[] = {
      {"stream.vmdk", "-O vmdk -o subformat=streamOptimized"},
      {"flat.vmdk", "-O vmdk -o subformat=monolithicFlat"},
      {"split-flat.vmdk", "-O vmdk -o subformat=twoGbMaxExtentFlat"},
  };
  for (const auto& c : cases) {
    const fs::path image = qemu_image_test::convert(raw, dir_.path(), c.name, c.options);
    ASSERT_FALSE(image.empty()) << c.options;
    const std::string before = readFile(image);
    EXPECT_FALSE(accepts(image)) << c.name;
    EXPECT_TRUE(readFile(image) == before) << c.name;
  }
}

// A split image as qemu-img writes it for a disk of more than 2 GiB: the data around the
// boundary between the extents reads back from the right files.
TEST_F(VmdkTest, QemuSplitImageOfTwoExtents) {
  if (!qemu_image_test::haveTools()) GTEST_SKIP() << "qemu-img missing";
  const fs::path raw = dir_ / "big.raw";
  writeFile(raw, std::string());
  const uint64_t size = (uint64_t{2} << 30) + (uint64_t{1} << 20);
  fs::resize_file(raw, size);
  const std::string data = qemu_image_test::patternBytes(256 * 1024, 9);
  const uint64_t boundary = uint64_t{2} << 30;
  {
    FILE* f = std::fopen(raw.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(boundary - data.size() / 2), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
  }
  const fs::path image =
      qemu_image_test::convert(raw, dir_.path(), "big.vmdk", "-O vmdk -o subformat=twoGbMaxExtentSparse");
  ASSERT_FALSE(image.empty());
  fs::remove(raw);
  const fs::path files[] = {image, dir_ / "big-s001.vmdk", dir_ / "big-s002.vmdk"};
  std::vector<std::string> before;
  for (const fs::path& file : files) before.push_back(readFile(file));
  ASSERT_FALSE(before.back().empty());

  auto reader = NV::DiskImage::open(u8(image));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->sectorCount(), size / 512);
  const uint64_t first = (boundary - data.size() / 2) / 512;
  std::string sector(512, '\0');
  for (uint64_t i = 0; i < data.size() / 512; ++i) {
    ASSERT_TRUE(reader->readSector(first + i, sector.data(), 512)) << i;
    ASSERT_TRUE(sector == data.substr(i * 512, 512)) << i;
  }
  for (const uint64_t s : {uint64_t{0}, first - 1, first + data.size() / 512, size / 512 - 1}) {
    ASSERT_TRUE(reader->readSector(s, sector.data(), 512)) << s;
    EXPECT_EQ(sector, std::string(512, '\0')) << s;
  }
  reader.reset();
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(readFile(files[i]) == before[i]) << files[i];
}

} // namespace
