// The deep scan's audio, video and camera raw modules over real samples: files that ffmpeg
// and ImageMagick write, and for the formats no Debian tool writes, files built here from
// their published layouts.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/support/fixtures.h"

namespace {

using deep_scan_test::Carved;
using deep_scan_test::DeepScanTest;
using deep_scan_test::noise;
using testing_support::haveProgram;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::sha256;
using testing_support::sha256OfFile;

// ---- Builders of the formats no Debian tool writes ----

std::string be16(uint16_t v) { return {char(v >> 8), char(v)}; }
std::string be32(uint32_t v) { return be16(uint16_t(v >> 16)) + be16(uint16_t(v)); }
std::string le16(uint16_t v) { return {char(v), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); }

std::string padTo512(std::string s) {
  s.resize((s.size() + 511) / 512 * 512, '\0');
  return s;
}

// Canon CIFF (the "CIFF 1.0r4" specification of Canon's camera image file format): a 26-byte
// header ("II", header length 26, "HEAPCCDR", version) and the root heap to the file's end,
// whose last 4 bytes give its directory's offset; a directory is a 16-bit count and 10-byte
// entries {tag, size, offset}. Here the root holds an image-properties sub-heap (tag 0x300A)
// with the sensor record 0x1031 (width and height at bytes 2 and 4) and the raw data (0x2005).
// `nested` lays a chain of that many sub-heaps, each inside the one before, in place of the
// properties heap.
std::string crw(uint16_t width, uint16_t height, size_t rawBytes, int nested = 0) {
  std::string heap;
  if (nested == 0) {
    std::string sensor = le16(0) + le16(width) + le16(height) + std::string(6, '\0');
    heap = sensor + le16(1) + le16(0x1031) + le32(12) + le32(0) + le32(12);
  } else {
    heap = le16(0) + le32(0);  // the innermost heap: an empty directory at its start
    for (int i = 0; i < nested; ++i) {
      const uint32_t inner = uint32_t(heap.size());
      heap += le16(1) + le16(0x300A) + le32(inner) + le32(0) + le32(inner);
    }
  }
  std::string root = heap + noise(3, rawBytes);
  const uint32_t directory = uint32_t(root.size());
  root += le16(2) + le16(0x300A) + le32(uint32_t(heap.size())) + le32(0) + le16(0x2005) +
          le32(uint32_t(rawBytes)) + le32(uint32_t(heap.size())) + le32(directory);
  return std::string("II") + le32(26) + "HEAPCCDR" + le32(0x00010002) + std::string(8, '\0') + root;
}

// Minolta MRW (Dave Coffin's notes on the MRW layout): "\0MRM", the big-endian length of the
// header blocks, then blocks {tag, big-endian length, data}: PRD, TTW, WBG, RIF, PAD; the raw
// data follows them.
std::string mrw(size_t rawBytes) {
  std::string blocks = std::string("\0PRD", 4) + be32(24) + std::string(24, '\x01') +
                       std::string("\0WBG", 4) + be32(12) + std::string(12, '\x02') +
                       std::string("\0RIF", 4) + be32(20) + std::string(20, '\x03');
  // A PAD block fills the header to a whole block, as cameras write it.
  const size_t pad = (512 - (16 + blocks.size() + 8) % 512) % 512;
  blocks += std::string("\0PAD", 4) + be32(uint32_t(pad)) + std::string(pad, '\0');
  return padTo512(std::string("\0MRM", 4) + be32(uint32_t(blocks.size())) + blocks + noise(5, rawBytes));
}

// Fujifilm RAF (the layout documented by the RAF format notes of the raw-decoding
// community): "FUJIFILM" and version texts, then at 84 the big-endian offset and at 88 the
// length of the embedded JPEG preview, then the raw data.
std::string raf(const std::string& preview, size_t rawBytes) {
  std::string head = std::string("FUJIFILMCCD-RAW 0201FF383501") + std::string(56, '\0');
  head.resize(84, '\0');
  head += be32(148) + be32(uint32_t(preview.size()));
  head.resize(148, '\0');
  return padTo512(head + preview + noise(7, rawBytes));
}

// Sigma X3F (Sigma's "X3F file format" document): "FOVb", version 2.2, the data, then the
// section directory "SECd", version 2.0, entry count, 12-byte entries, and the directory's
// offset as the file's last 4 bytes. A decoy directory mark lies in the data first.
std::string x3f(size_t dataBytes) {
  std::string file = std::string("FOVb") + le32(0x00020002) + std::string(248, '\0');
  file += noise(11, dataBytes / 2) + "SECd" + le32(0x00020000) + le32(1) + std::string(12, '\x05') +
          le32(12345) + noise(12, dataBytes / 2);
  const uint32_t directory = uint32_t(file.size());
  file += "SECd" + le32(0x00020000) + le32(3);
  for (int i = 0; i < 3; ++i) file += le32(uint32_t(i)) + le32(0) + le32(16);
  return file + le32(directory);
}

// RED R3D (the chunk layout described by the R3D notes of the open video tools): chunks of
// {big-endian size, type}, padded to even sizes, from "RED1" (the clip name at offset 67) to
// "REOB".
std::string r3d(const std::string& clip) {
  std::string first = be32(101) + "RED1" + std::string(59, '\0') + clip;
  first.resize(101, '\0');
  first += '\0';  // the odd chunk's pad byte
  std::string video = be32(4096) + "REDV" + noise(13, 4088);
  return first + video + be32(16) + "REOB" + std::string(8, '\0');
}

// ARRI raw (the ARRI raw header layout of the open raw decoders): "ARRI" 12 34 56 78, then
// little-endian fields, the image data's offset at 68 and its length at 72.
std::string arri(size_t imageBytes) {
  std::string head = std::string("ARRI\x12\x34\x56\x78", 8) + std::string(60, '\0');
  head += le32(4096) + le32(uint32_t(imageBytes));
  head.resize(4096, '\0');
  return head + noise(17, imageBytes);
}

// xar (the xar archive header of the xar project's documentation): "xar!", header size 28,
// version 1, the compressed and plain table-of-contents lengths and the checksum kind, all
// big-endian, then the table of contents and the heap.
std::string xar(size_t heapBytes) {
  std::string toc = noise(19, 300);
  std::string head = std::string("xar!") + be16(28) + be16(1) + be32(0) + be32(uint32_t(toc.size())) +
                     be32(0) + be32(900) + be32(1);
  return padTo512(head + toc + noise(23, heapBytes));
}

// GIMP XCF (GIMP's "xcf.txt" format description): "gimp xcf v011", a NUL, big-endian width,
// height and base type, then the properties and layers.
std::string xcf(uint32_t width, uint32_t height) {
  return padTo512(std::string("gimp xcf v011", 13) + std::string(1, '\0') + be32(width) + be32(height) +
                  be32(0) + noise(29, 6000));
}

// Pixelmator (the document layout of the Pixelmator format notes): "PXMD" "META", a
// little-endian length d, a binary property list, and a ZIP part at 12 + d.
std::string pxm() {
  std::string plist = std::string("bplist00") + noise(31, 200);
  return padTo512(std::string("PXMDMETA") + le32(uint32_t(plist.size())) + plist + "PK\x03\x04" +
                  noise(37, 5000));
}

// Windows Metafile ([MS-WMF]): the placeable header with its XOR checksum, the standard
// header (type 1, header size 9 words, version 0x300, the file size in words), records, and
// the end-of-file record {size 3, function 0}.
std::string wmf() {
  std::string records;
  for (int i = 0; i < 40; ++i) records += le32(5) + le16(0x0209) + le32(uint32_t(i * 977));
  records += le32(3) + le16(0);
  const uint32_t words = uint32_t((18 + records.size()) / 2);
  std::string standard = le16(1) + le16(9) + le16(0x300) + le32(words) + le16(0) + le32(5) + le16(0);
  std::string placeable = le32(0x9AC6CDD7) + le16(0) + le16(0) + le16(0) + le16(1000) + le16(800) +
                          le16(1440) + le32(0);
  uint16_t sum = 0;
  for (int i = 0; i < 10; ++i) sum ^= read_le16(placeable.data() + 2 * i);
  return placeable + le16(sum) + standard + records;
}

// Compiled HTML Help (the ITSF layout of the CHM format notes): "ITSF", version 3, header
// length 96, 1, the two format GUIDs at 24 and 40, then the header section table, whose
// first entry gives the length of the file.
std::string chm(size_t bytes) {
  static const uint8_t guid[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                   0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
  std::string g0(reinterpret_cast<const char*>(guid), 16), g1 = g0;
  g1[0] = '\x11';
  std::string head = std::string("ITSF") + le32(3) + le32(96) + le32(1) + le32(0) + le32(0x409) + g0 + g1;
  head.resize(96, '\0');
  head += le32(96 + 16) + le32(0) + le32(uint32_t(bytes)) + le32(0);
  return head + noise(41, bytes - head.size());
}

// ---- Samples made by ffmpeg and ImageMagick ----

// Runs the tool with its output in the test folder and returns the file's bytes ("" on
// failure).
std::string made(const std::filesystem::path& folder, const std::string& name, const std::string& command) {
  const std::filesystem::path out = folder / name;
  if (runCommand(command + " '" + out.string() + "' >/dev/null 2>&1") != 0) return {};
  return readFile(out);
}

const char* const kVideo = "ffmpeg -v quiet -y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -pix_fmt yuv420p ";
const char* const kAudio = "ffmpeg -v quiet -y -f lavfi -i sine=frequency=440:duration=1 ";

enum class Truncated { kNone, kSome, kUnsaid };

struct Sample {
  std::string kind;
  std::string bytes;
  std::string name;  // the carved file's path, or its folder ending in "/"
  bool boundEnded;   // ends at the next strong start: the next sample follows at once
  Truncated truncated;
};

class DeepScanAvTest : public DeepScanTest {
 protected:
  // Made once per test program: the tools take longer than the scans.
  static const std::vector<Sample>& samples() {
    static const std::vector<Sample>* made_once = new std::vector<Sample>(makeSamples());
    return *made_once;
  }
  static std::vector<Sample> makeSamples() {
    static testing_support::TempDir folder;
    const std::filesystem::path f = folder.path();
    auto vid = [&](const char* name, const std::string& args) { return made(f, name, kVideo + args); };
    auto aud = [&](const char* name, const std::string& args) { return made(f, name, kAudio + args); };
    std::vector<Sample> s = {
        {"ts", vid("a.ts", "-c:v mpeg2video -f mpegts"), "Movies/MPEG/M00001.m2t", false, Truncated::kSome},
        {"m2ts", vid("a.m2ts", "-c:v mpeg2video -f mpegts -mpegts_m2ts_mode 1"), "Movies/MTS/M00001.mts", false,
         Truncated::kSome},
        {"mpeg1", vid("a.mpg", "-c:v mpeg1video -f mpeg"), "Movies/MPEG/M160x120-00002.mpg", false,
         Truncated::kSome},
        // A program stream of more than 100 KiB: shorter ones are no file.
        {"mpeg2",
         made(f, "a.vob",
              "ffmpeg -v quiet -y -f lavfi -i testsrc=size=320x240:rate=25:duration=1 -pix_fmt yuv420p "
              "-c:v mpeg2video -b:v 4M -minrate 4M -maxrate 4M -bufsize 2M -f vob"), "Movies/MPEG/M0x0-00003.mpg", true, Truncated::kUnsaid},
        {"dv-pal", made(f, "p.dv", "ffmpeg -v quiet -y -f lavfi -i testsrc=size=720x576:rate=25:duration=1 -target pal-dv"),
         "Movies/DV/M00001.dv", false, Truncated::kNone},
        {"dv-ntsc",
         made(f, "n.dv", "ffmpeg -v quiet -y -f lavfi -i testsrc=size=720x480:rate=30000/1001:duration=1 -target ntsc-dv"),
         "Movies/DV/M00002.dv", false, Truncated::kSome},
        {"ogg-vorbis", aud("a.ogg", "-c:a libvorbis -metadata TITLE=Harbour -f ogg"), "Audio/Ogg/Harbour.ogg", false,
         Truncated::kNone},
        {"ogg-flac", aud("b.ogg", "-c:a flac -f ogg"), "Audio/Ogg/O-00002.ogg", false, Truncated::kNone},
        {"mxf", vid("a.mxf", "-c:v mpeg2video -r 25 -f mxf"), "Movies/MXF/M00001.mxf", false, Truncated::kSome},
        {"aiff", aud("a.aiff", "-f aiff"), "Audio/AIFF/A00001.aiff", false, Truncated::kNone},
        {"au", aud("a.au", "-f au"), "Audio/AU/A00001.au", false, Truncated::kUnsaid},
        {"pict", made(f, "a.pct", "convert -seed 5 -size 64x48 plasma:"), "Images/PICT/P00001.pct", false,
         Truncated::kUnsaid},
        {"pict-palette", made(f, "b.pct", "convert -seed 6 -size 220x30 plasma: -colors 16"),
         "Images/PICT/P00002.pct", false, Truncated::kUnsaid},
        {"dpx", made(f, "a.dpx", "convert -seed 4 -size 64x48 plasma:"), "Images/DPX/D00001.dpx", false,
         Truncated::kUnsaid},
        {"crw", crw(3072, 2048, 700 * 1024), "Images/CRW/R3072x2048-00001.crw", false, Truncated::kNone},
        {"mrw", mrw(40000), "Images/mrw/M00001.mrw", true, Truncated::kUnsaid},
        {"raf", raf(deep_scan_test::smallJpeg(9, 600), 30000), "Images/RAF/", true, Truncated::kUnsaid},
        {"x3f", x3f(20000), "Images/X3F/M00001.x3f", false, Truncated::kNone},
        // The clip name's slash becomes a colon, which the catalog keeps escaped.
        {"r3d", r3d("A001/C002"), "Movies/R3D/A001#3AC002", false, Truncated::kNone},
        {"arri", arri(30000), "Images/ARRI/A00001.ari", false, Truncated::kUnsaid},
        {"xar", xar(20000), "Archives/XAR/X00001.xar", true, Truncated::kUnsaid},
        {"xcf", xcf(800, 600), "Images/XCF/X800x600-00001.xcf", true, Truncated::kUnsaid},
        {"pxm", pxm(), "Images/Pixelmator/P00001.pxm", true, Truncated::kUnsaid},
        {"chm", chm(16384), "Documents/Compiled HTML Help/C00001.chm", false, Truncated::kNone},
        {"wmf", wmf(), "Images/WMF/WMF00001.wmf", false, Truncated::kNone},
        // Theora video with Vorbis sound: the first pages of both streams come before any
        // data page, and the file ends with the last page of the stream that ends last.
        {"ogg-theora-vorbis",
         made(f, "tv.ogg",
              "ffmpeg -v quiet -y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi "
              "-i sine=frequency=440:duration=1 -pix_fmt yuv420p -c:v libtheora -c:a libvorbis -f ogg"),
         "Audio/Ogg/O-00003.ogg", false, Truncated::kNone},
        // A DVD program stream with sound, as ffmpeg writes it: its first packs all carry a
        // zero clock, and it has no end code.
        {"vob",
         made(f, "b.vob",
              "ffmpeg -v quiet -y -f lavfi -i testsrc=size=320x240:rate=25:duration=3 -f lavfi "
              "-i sine=frequency=440:duration=3 -pix_fmt yuv420p -f vob"),
         "Movies/MPEG/M0x0-00004.mpg", false, Truncated::kSome},
    };
    return s;
  }

  // Lays the samples (each cut to `keep` of its length) into an image at block starts with
  // seeded gaps of noise between them; a bound-ended sample is followed at once by the next
  // one, and every sample is followed by one with a strong start.
  static std::string layOut(const std::vector<Sample>& list, double keep, std::vector<int64_t>* starts) {
    std::string image(4096, '\0');
    uint32_t seed = 1;
    for (const Sample& s : list) {
      starts->push_back(int64_t(image.size()));
      std::string bytes = s.bytes.substr(0, size_t(double(s.bytes.size()) * keep));
      image += bytes;
      const size_t gap = s.boundEnded && keep == 1.0 ? 0 : 512 + (seed++ * 397) % 1536;
      image += noise(seed, gap);
      image.resize((image.size() + 511) / 512 * 512, '\x81');
    }
    // An AIFF-free tail: the last sample's walk ends in zeros, as on a real disk.
    image += std::string(64 * 1024, '\0');
    return image;
  }

  static void acceptAvFiles() {
    acceptSmallFiles();
    setProp("File Modules/Movies/MPEG/M.mpg", "min_file_size", 0);
    setProp("File Modules/Images/CRW/R.crw", "min_image_dim", 0);
  }
};

bool toolsPresent() { return haveProgram("ffmpeg") && haveProgram("convert"); }

TEST_F(DeepScanAvTest, EverySampleIsCarvedWithExactlyItsBytesAndName) {
  if (!toolsPresent()) GTEST_SKIP() << "ffmpeg and ImageMagick make the samples";
  const std::vector<Sample> list = samples();
  for (const Sample& s : list) ASSERT_FALSE(s.bytes.empty()) << s.kind << " was not made";
  std::vector<int64_t> starts;
  const std::filesystem::path image = dir / "av.img";
  testing_support::writeFile(image, layOut(list, 1.0, &starts));
  const std::string before = sha256OfFile(image);
  acceptAvFiles();

  int status = -99;
  ScanContext* scan = deepScan(image, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sha256OfFile(image), before) << "the scan changed its source";
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  for (size_t i = 0; i < list.size(); ++i) {
    const Sample& s = list[i];
    SCOPED_TRACE(s.kind);
    auto found = byStart.find(starts[i]);
    ASSERT_NE(found, byStart.end()) << "nothing carved at " << starts[i];
    const Carved& c = found->second;
    if (s.name.back() == '/') {
      EXPECT_EQ(c.path.rfind(s.name, 0), 0u) << c.path;
    } else {
      EXPECT_EQ(c.path, s.name);
    }
    EXPECT_EQ(c.size, int64_t(s.bytes.size()));
    EXPECT_EQ(sha256(bytesOf(image.string(), c)), sha256(s.bytes));
  }
  EXPECT_EQ(byStart.size(), list.size()) << "a sample's inside was carved as a file of its own";
}

// A file cut by the end of the medium (the last sectors of a disk image) is never carved past
// that end, whatever its last header claims (an Ogg page once did). One scan per sample.
class DeepScanAvCutTest : public DeepScanAvTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DeepScanAvCutTest, NoCarveRunsPastTheEndOfTheMedium) {
  if (!toolsPresent()) GTEST_SKIP() << "ffmpeg and ImageMagick make the samples";
  if (GetParam() >= samples().size()) GTEST_SKIP() << "no such sample";
  const Sample& s = samples()[GetParam()];
  SCOPED_TRACE(s.kind);
  acceptAvFiles();
  const std::string bytes = std::string(4096, '\0') + s.bytes.substr(0, s.bytes.size() * 3 / 5);
  const std::filesystem::path image = dir / "cut.img";
  testing_support::writeFile(image, bytes);
  ScanContext* scan = deepScan(image);
  ASSERT_NE(scan, nullptr);
  for (const Carved& c : carved(scan)) EXPECT_LE(c.start + c.size, int64_t(bytes.size())) << c.path;
  EXPECT_EQ(testing_support::readFile(image), bytes);
}

INSTANTIATE_TEST_SUITE_P(EachSample, DeepScanAvCutTest, ::testing::Range(size_t(0), size_t(27)));

TEST_F(DeepScanAvTest, TruncatedSamplesEndAsTheirFormatsSay) {
  if (!toolsPresent()) GTEST_SKIP() << "ffmpeg and ImageMagick make the samples";
  const std::vector<Sample> list = samples();
  std::vector<int64_t> starts;
  const std::filesystem::path image = dir / "cut.img";
  testing_support::writeFile(image, layOut(list, 0.5, &starts));
  acceptAvFiles();
  int status = -99;
  ScanContext* scan = deepScan(image, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  for (size_t i = 0; i < list.size(); ++i) {
    const Sample& s = list[i];
    SCOPED_TRACE(s.kind);
    auto found = byStart.find(starts[i]);
    switch (s.truncated) {
      case Truncated::kNone:
        EXPECT_EQ(found, byStart.end()) << "carved " << found->second.path;
        break;
      case Truncated::kSome:
        // The walk ends in the cut: no further than the noise after it.
        ASSERT_NE(found, byStart.end());
        EXPECT_LE(found->second.size, int64_t(s.bytes.size() / 2) + 4096);
        EXPECT_GT(found->second.size, 0);
        break;
      case Truncated::kUnsaid:
        break;
    }
  }
}

// The pages of an Ogg file from its start: each page's offset.
std::vector<size_t> oggPages(const std::string& ogg) {
  std::vector<size_t> pages;
  for (size_t at = 0; at + 27 <= ogg.size() && ogg.compare(at, 4, "OggS") == 0;) {
    pages.push_back(at);
    const size_t segments = uint8_t(ogg[at + 26]);
    size_t body = 0;
    for (size_t i = 0; i < segments && at + 27 + i < ogg.size(); ++i) body += uint8_t(ogg[at + 27 + i]);
    at += 27 + segments + body;
  }
  return pages;
}

// Chained Ogg files (one after another, as the format allows) come apart: a Vorbis file and
// a Theora and Vorbis file laid one right after the other are carved as two files, each
// with exactly its bytes. A link cut after its first data pages and followed by another
// link's first page is no file: it does not take the next link in.
TEST_F(DeepScanAvTest, ChainedOggsComeApartAndABrokenLinkTakesNoOtherIn) {
  if (!toolsPresent()) GTEST_SKIP() << "ffmpeg and ImageMagick make the samples";
  const std::string* multiplexed = nullptr;
  for (const Sample& s : samples())
    if (s.kind == "ogg-theora-vorbis") multiplexed = &s.bytes;
  ASSERT_TRUE(multiplexed && !multiplexed->empty());
  // The first link fills whole blocks, so that the second one starts where the deep scan
  // looks: an artist comment as long as it takes.
  std::string first;
  int64_t pad = 1;
  int64_t target = 0;
  for (int tries = 0; tries < 8; ++tries) {
    first = made(dir.path(), "tide.ogg",
                 std::string(kAudio) + "-c:a libvorbis -metadata TITLE=Tide -metadata ARTIST=" +
                     std::string(size_t(pad), 'a') + " -f ogg");
    ASSERT_FALSE(first.empty());
    if (first.size() % 512 == 0) break;
    // A length the comment's segment table steps over gets another try a block further.
    if (target == 0 || tries == 4) target = (int64_t(first.size()) + 511) / 512 * 512 + (tries == 4 ? 512 : 0);
    pad += target - int64_t(first.size());
  }
  ASSERT_EQ(first.size() % 512, 0u) << "no artist length makes the link fill whole blocks";
  // The multiplexed file cut after a data page half way in.
  size_t cut = 0;
  for (size_t page : oggPages(*multiplexed))
    if (page <= multiplexed->size() / 2) cut = page;
  ASSERT_GT(cut, 4096u);

  std::string image = noise(3, 4096);
  const int64_t chain = int64_t(image.size());
  image += first + *multiplexed + noise(4, 3000);
  image.resize((image.size() + 511) / 512 * 512, '\x81');
  const int64_t broken = int64_t(image.size());
  image += multiplexed->substr(0, cut) + first + noise(5, 3000) + std::string(64 * 1024, '\0');
  const std::filesystem::path path = dir / "chain.img";
  testing_support::writeFile(path, image);
  int status = -99;
  ScanContext* scan = deepScan(path, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(path), image) << "the scan changed its source";
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  ASSERT_TRUE(byStart.count(chain));
  EXPECT_EQ(byStart[chain].path, "Audio/Ogg/Tide.ogg");
  EXPECT_EQ(bytesOf(path.string(), byStart[chain]), first);
  const int64_t second = chain + int64_t(first.size());
  ASSERT_TRUE(byStart.count(second));
  EXPECT_EQ(byStart[second].path.rfind("Audio/Ogg/", 0), 0u) << byStart[second].path;
  EXPECT_EQ(bytesOf(path.string(), byStart[second]), *multiplexed);
  EXPECT_FALSE(byStart.count(broken)) << byStart[broken].path << " " << byStart[broken].size;
}

// Hostile heaps: a CRW whose properties heap nests 100,000 sub-heaps deep is no file, and
// neither its check nor the scan runs out of stack; a sound CRW after it is still carved.
TEST_F(DeepScanAvTest, ACrwHeapNestedDeepEndsThatCandidateOnly) {
  const std::string deep = crw(0, 0, 700 * 1024, 100000);
  const std::string sound = crw(4000, 3000, 700 * 1024);
  std::string image = padTo512(deep) + noise(2, 20000);
  image.resize((image.size() + 511) / 512 * 512, '\x81');
  const int64_t soundStart = int64_t(image.size());
  image += sound + std::string(64 * 1024, '\0');
  const std::filesystem::path path = dir / "crw.img";
  testing_support::writeFile(path, image);
  int status = -99;
  ScanContext* scan = deepScan(path, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  const std::vector<Carved> files = carved(scan);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].start, soundStart);
  EXPECT_EQ(files[0].size, int64_t(sound.size()));
  EXPECT_EQ(files[0].path, "Images/CRW/R4000x3000-00001.crw");
}

// A 192-byte packet stream needs 100 packets: 100 before a broken one make a file of 19,200
// bytes, 99 make none.
TEST_F(DeepScanAvTest, TransportStreamOfHundredPacketsIsTheShortestFile) {
  auto stream = [](int packets) {
    std::string s;
    for (int i = 0; i < packets; ++i) {
      std::string p = be32(uint32_t(i * 1000));
      p += {char(0x47), char(0x01), char(0x00), char(0x10 | (i & 15))};
      p += noise(uint32_t(i), 192 - p.size());
      s += p;
    }
    return s + std::string(192, '\xFF');
  };
  std::string image(4096, '\0');
  const int64_t first = int64_t(image.size());
  image += padTo512(stream(100)) + std::string(4096, '\0');
  const int64_t second = int64_t(image.size());
  image += padTo512(stream(99)) + std::string(4096, '\0');
  const std::filesystem::path path = dir / "m2ts.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  ASSERT_TRUE(byStart.count(first));
  EXPECT_EQ(byStart[first].size, 19200);
  EXPECT_FALSE(byStart.count(second));
}

// A stream walk that meets another file's start stops there: a JPEG header in the payload
// of a packet at a block start ends the 192-byte packet stream around it, though its
// packets go on, and the stream's part before it (more than 100 packets) is the file.
TEST_F(DeepScanAvTest, AStreamWalkStopsAtAnotherFilesStart) {
  std::string s;
  for (int i = 0; i < 160; ++i) {
    std::string p = be32(uint32_t(i * 1000));
    p += {char(0x47), char(0x01), char(0x00), char(0x10 | (i & 15))};
    p += noise(uint32_t(i + 500), 192 - p.size());
    s += p;
  }
  // Block 41 of the stream lies 64 bytes into packet 109, inside its payload.
  const size_t jpegAt = 41 * 512;
  const std::string jfif = deep_scan_test::smallJpeg(1, 10).substr(0, 100);
  s.replace(jpegAt, jfif.size(), jfif);
  std::string image(4096, '\0');
  const int64_t start = int64_t(image.size());
  image += s + std::string(4096, '\0');
  const std::filesystem::path path = dir / "walk.img";
  testing_support::writeFile(path, image);
  acceptAvFiles();
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  ASSERT_TRUE(byStart.count(start));
  EXPECT_EQ(byStart[start].size, int64_t(jpegAt));
}

}  // namespace

namespace {

// A generated carving image of every kind the generator makes: every file of the kinds these
// modules cover is carved with exactly its bytes, and so is every XML document and property
// list (plain text is off, as it is by default, so the XML module takes its documents).
TEST_F(DeepScanAvTest, GeneratedCarvingImageYieldsTheseKindsExactly) {
  const std::filesystem::path generator = testing_support::sourceDir() / "bench/carving/mkcarve.py";
  if (!toolsPresent() || !haveProgram("python3") || !std::filesystem::exists(generator))
    GTEST_SKIP() << "the carving image generator, ffmpeg and ImageMagick make the image";
  const std::filesystem::path image = dir / "carve64.img";
  ASSERT_EQ(runCommand("python3 '" + generator.string() + "' '" + image.string() +
                       "' --files 60 --size-mb 64 --seed 13 --types all >/dev/null 2>&1"),
            0);
  // The key: one flat object per file with its type, offset, length and digest.
  struct Entry {
    std::string type, sha;
    int64_t offset = 0, length = 0;
  };
  std::vector<Entry> key;
  const std::string text = readFile(image.string() + ".key.json");
  auto field = [](const std::string& obj, const char* name) {
    const size_t p = obj.find(std::string("\"") + name + "\"");
    if (p == std::string::npos) return std::string();
    size_t v = obj.find(':', p) + 1;
    while (obj[v] == ' ' || obj[v] == '"') ++v;
    size_t e = v;
    while (e < obj.size() && obj[e] != '"' && obj[e] != ',' && obj[e] != '}') ++e;
    return obj.substr(v, e - v);
  };
  for (size_t at = text.find("\"type\""); at != std::string::npos; at = text.find("\"type\"", at + 1)) {
    const size_t open = text.rfind('{', at), close = text.find('}', at);
    const std::string obj = text.substr(open, close - open + 1);
    key.push_back({field(obj, "type"), field(obj, "sha256"), std::stoll(field(obj, "offset")),
                   std::stoll(field(obj, "length"))});
  }
  const std::string before = sha256OfFile(image);
  acceptAvFiles();
  ScanContext* scan = deepScan(image);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(sha256OfFile(image), before) << "the scan changed its source";
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  const std::map<std::string, std::string> folderOf = {
      {"ts", "Movies/MPEG/"}, {"mpg", "Movies/MPEG/"}, {"dv", "Movies/DV/"},   {"ogg", "Audio/Ogg/"},
      {"mxf", "Movies/MXF/"}, {"aiff", "Audio/AIFF/"}, {"au", "Audio/AU/"},     {"dpx", "Images/DPX/"},
      {"pict", "Images/PICT/"}, {"xml", "Text/XML/"},   {"plist", "Misc/BPLIST/"}};
  int checked = 0;
  for (const Entry& k : key) {
    auto folder = folderOf.find(k.type);
    if (folder == folderOf.end()) continue;
    SCOPED_TRACE(k.type + " at " + std::to_string(k.offset));
    ++checked;
    auto found = byStart.find(k.offset);
    ASSERT_NE(found, byStart.end());
    EXPECT_EQ(found->second.path.rfind(folder->second, 0), 0u) << found->second.path;
    EXPECT_EQ(found->second.size, k.length);
    EXPECT_EQ(sha256(bytesOf(image.string(), found->second)), k.sha);
  }
  EXPECT_GE(checked, 11);
}

}  // namespace
