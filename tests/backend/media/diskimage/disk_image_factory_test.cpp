#include "backend/media/diskimage/disk_image_factory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/media/diskimage/dc42_image.h"
#include "backend/media/diskimage/nvrldsk_image.h"
#include "backend/media/diskimage/udif_image.h"
#include "backend/media/diskimage/vdi_image.h"
#include "backend/media/diskimage/vhd_image.h"
#include "backend/media/diskimage/vmdk_image.h"
#include "common/byte_stream.h"
#include "tests/backend/media/diskimage/disk_image_test_helpers.h"
#include "tests/backend/media/diskimage/nvrldsk_writer.h"
#include "tests/backend/media/diskimage/udif_writer.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::gunzipFixture;
using testing_support::LoggerCapture;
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

// An image that claims more sectors than a file position can count is refused where it is
// opened, the log naming the claim: no medium could ever be made of it. One sector fewer than
// that is still opened.
TEST(DiskImageFactory, AnImageLargerThanAFileCanBeIsRefused) {
  TempDir dir;
  std::string disk(32 * 512, '\0');
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<char>(i * 7 + 1);
  constexpr uint64_t kMostSectors = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 512;
  const struct {
    uint64_t sectors;
    bool opened;
  } cases[] = {{32, true}, {kMostSectors, true}, {kMostSectors + 1, false}, {uint64_t{1} << 54, false},
               {~uint64_t{0}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    udif_test::Image udif;
    udif.blocks = {udif_test::blockFromDisk(disk, 0, 8, udif_test::kBzip2)};
    udif.sectorCount = c.sectors;
    const fs::path path = dir / "claims.dmg";
    writeFile(path, udif_test::serialize(udif));
    LoggerCapture log;
    const std::shared_ptr<NV::DiskImage> image = openPath(path);
    EXPECT_EQ(static_cast<bool>(image), c.opened);
    if (c.opened) {
      EXPECT_EQ(image->sectorCount(), c.sectors);
      EXPECT_TRUE(log.lines(2).empty());
    } else {
      EXPECT_EQ(log.lines(2), std::vector<std::string>{"UDIF: the image claims " + std::to_string(c.sectors) +
                                                       " sectors of 512 bytes, more than a file can hold; refused"});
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


// The factory passes over a reader whose signature check fails, so a check stricter than its
// reader's open would lose images, and one looser would only cost a refusal. Each reader's
// check is held against its open: on its own image with each signature byte changed, and on
// every other reader's image.
struct Reader {
  const char* name;
  bool (*matches)(NV::ByteStream&);
  std::string (*refusal)(const fs::path&);  // empty when the reader opens the file
  // The refusals that come from the bytes the check reads; any other refusal of a file the
  // check passes is a later, deeper test of the reader's own.
  std::set<std::string> signatureRefusals;
};

template <typename Image, bool kByPath = false>
std::string refusalOf(const fs::path& path) {
  try {
    if constexpr (kByPath) {
      Image image{norvale::u8string(path.string())};
    } else {
      auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(path.string()));
      if (!stream->open(NV::ByteStream::kModeRead)) return "open";
      Image image(stream);
    }
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

bool checkOf(const Reader& reader, const fs::path& path) {
  NV::ByteStreamFile stream(norvale::u8string(path.string()));
  EXPECT_TRUE(stream.open(NV::ByteStream::kModeRead)) << path;
  return reader.matches(stream);
}

std::set<std::string> refusals(std::initializer_list<const char*> checks) {
  std::set<std::string> out;
  for (const char* check : checks) out.insert(std::string("invalid disk image: ") + check);
  return out;
}

TEST(DiskImageFactory, EachReadersSignatureCheckAgreesWithItsOpen) {
  TempDir dir;
  const fs::path fixed = gunzipFixture("images/vdisk-vhd-fixed.vhd.gz", dir.path(), "fixed.vhd");
  const fs::path floppy = gunzipFixture("images/floppy-dc42.image.gz", dir.path(), "floppy.image");
  const fs::path vdi = gunzipFixture("images/vdisk-vdi.vdi.gz", dir.path(), "disk.vdi");
  REQUIRE_FIXTURE(!fixed.empty(), "images/vdisk-vhd-fixed.vhd.gz");
  REQUIRE_FIXTURE(!floppy.empty(), "images/floppy-dc42.image.gz");
  REQUIRE_FIXTURE(!vdi.empty(), "images/vdisk-vdi.vdi.gz");

  const std::string vhd = readFile(fixed);
  const std::string footer = vhd.substr(vhd.size() - NV::DiskImageVHD::kFooterSize);
  udif_test::Image udif;
  std::string disk(64 * 512, '\0');
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<char>(i * 7 + 1);
  udif.blocks = {udif_test::blockFromDisk(disk, 0, 16, udif_test::kRaw)};
  udif.sectorCount = 64;
  // A sparse extent of one grain table's span with no table written: every grain reads as zeros.
  std::string vmdk(1024, '\0');
  const auto le = [&](size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) vmdk[at + i] = static_cast<char>(value >> (8 * i));
  };
  le(0, NV::DiskImageVMDK::kMagic, 4);
  le(4, 1, 4);
  le(12, 4096, 8);  // capacity
  le(20, 8, 8);     // grain size
  le(44, 512, 4);   // entries per table
  le(56, 1, 8);     // directory sector
  vmdk[73] = '\n';
  vmdk[74] = ' ';
  vmdk[75] = '\r';
  vmdk[76] = '\n';

  struct Case {
    Reader reader;
    std::string image;
    // Byte ranges the check reads, from the start (or, when negative, back from the end).
    std::vector<std::pair<int64_t, int64_t>> signature;
  };
  const std::vector<Case> cases = {
      {{"UDIF", &NV::DiskImageUDIF::signatureMatches, &refusalOf<NV::DiskImageUDIF>,
        refusals({"UDIF trailer signature", "UDIF trailer version", "UDIF trailer size"})},
       udif_test::serialize(udif),
       {{-512, -500}}},
      {{"Disk Copy 4.2", &NV::DiskImageDC42::signatureMatches, &refusalOf<NV::DiskImageDC42>,
        refusals({"Disk Copy 4.2 name length", "Disk Copy 4.2 data size", "Disk Copy 4.2 tag size",
                  "Disk Copy 4.2 data checksum", "Disk Copy 4.2 private word"})},
       readFile(floppy).substr(0, 84 + 4096),  // the header is all the open reads
       {{0, 1}, {64, 84}}},
      {{"NVRLDSK1", &NV::DiskImageNorvale::signatureMatches, &refusalOf<NV::DiskImageNorvale>,
        refusals({"NVRLDSK1 magic", "NVRLDSK1 chunk size", "NVRLDSK1 compression",
                  "NVRLDSK1 sector size code", "NVRLDSK1 reserved header bytes"})},
       nvrldsk_test::serialize(nvrldsk_test::fromDisk(std::string(65536, 'n'), 4096,
                                                      nvrldsk_test::kBzip2, 0,
                                                      nvrldsk_test::mixedKinds)),
       {{0, 16}}},
      {{"VHD", &NV::DiskImageVHD::signatureMatches, &refusalOf<NV::DiskImageVHD>,
        refusals({"VHD footer version", "VHD dynamic header offset", "VHD disk type",
                  "VHD footer checksum"})},
       std::string(4096, 'v') + footer,  // the footer is all the open reads
       {{-512, -420}}},
      {{"VDI", &NV::DiskImageVDI::signatureMatches, &refusalOf<NV::DiskImageVDI, true>,
        refusals({"VDI signature", "VDI version", "VDI header size", "VDI image type",
                  "VDI legacy sector size", "VDI block size"})},
       readFile(vdi),
       {{64, 80}, {360, 364}, {376, 380}}},
      // A changed magic or version leaves the file to be read as descriptor text, which the
      // check only screens for its one required key: no refusal is the check's alone.
      {{"VMDK", &NV::DiskImageVMDK::signatureMatches, &refusalOf<NV::DiskImageVMDK, true>, {}},
       vmdk,
       {{0, 8}}},
  };

  const fs::path file = dir / "probe.vdi";
  const auto agree = [&](const Reader& reader, const std::string& bytes, const std::string& what) {
    writeFile(file, bytes);
    const bool matches = checkOf(reader, file);
    const std::string refusal = reader.refusal(file);
    if (!matches) {
      EXPECT_NE(refusal, "") << reader.name << ", " << what << ": the check refused an image";
    } else {
      EXPECT_EQ(reader.signatureRefusals.count(refusal), 0u)
          << reader.name << ", " << what << ": the check passed what the open refused ("
          << refusal << ")";
    }
    return matches;
  };

  for (const Case& c : cases) {
    ASSERT_TRUE(agree(c.reader, c.image, "its own image")) << c.reader.name;
    ASSERT_EQ(c.reader.refusal(file), "") << c.reader.name;
    for (const auto& [from, to] : c.signature) {
      const int64_t size = static_cast<int64_t>(c.image.size());
      for (int64_t at = from < 0 ? size + from : from; at < (to <= 0 ? size + to : to); ++at) {
        for (uint8_t flip : {0x01, 0x80}) {
          std::string changed = c.image;
          changed[static_cast<size_t>(at)] ^= static_cast<char>(flip);
          agree(c.reader, changed, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
        }
      }
    }
    for (const Case& other : cases) {
      if (&other == &c) continue;
      EXPECT_FALSE(agree(c.reader, other.image, std::string("the image of ") + other.reader.name))
          << c.reader.name;
    }
  }
  // Short files: every check refuses what no header fits in.
  for (const Case& c : cases) {
    EXPECT_FALSE(agree(c.reader, "", "an empty file"));
    EXPECT_FALSE(agree(c.reader, c.image.substr(0, 11), "its first 11 bytes"));
  }
}

} // namespace
