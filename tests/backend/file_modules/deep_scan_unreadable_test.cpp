// Deep scans of a source whose reads fail in one sector inside each of several carved
// files, served through the project's FUSE program as a failing drive serves them: a file
// whose walk meets the unreadable sector (a PNG chunk's check sum, a PNG chunk's or an Ogg
// page's header, a RIFF chunk's header, transport stream packets) is kept, marked damaged,
// and holds the sector, so that its recovery is named as incomplete; a file whose bytes are really broken is still
// dropped; each bad sector is asked of the drive once; the source is not changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

using deep_scan_test::Carved;
using deep_scan_test::DeepScanTest;
using testing_support::FaultyFuse;
using testing_support::haveProgram;
using testing_support::readFile;
using testing_support::runCommand;

// The tool's output file in folder, or "" when it failed.
std::string made(const std::filesystem::path& folder, const std::string& name, const std::string& command) {
  const std::filesystem::path out = folder / name;
  if (runCommand(command + " '" + out.string() + "' >/dev/null 2>&1") != 0) return {};
  return readFile(out);
}

// Where the n-th (from 0) occurrence of text lies in bytes, or npos.
size_t nth(const std::string& bytes, const std::string& text, int n, size_t from = 0) {
  size_t at = bytes.find(text, from);
  while (at != std::string::npos && n-- > 0) at = bytes.find(text, at + 1);
  return at;
}

// The largest IDAT chunk of a PNG: its header's offset and data length.
std::pair<size_t, size_t> largestIdat(const std::string& png) {
  std::pair<size_t, size_t> best{0, 0};
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = read_be32(reinterpret_cast<const uint8_t*>(png.data()) + at);
    if (png.compare(at + 4, 4, "IDAT") == 0 && length > best.second) best = {at, length};
    at += 12 + length;
  }
  return best;
}

struct Sample {
  const char* kind;
  std::string bytes;
  size_t bad = 0;         // offset in the sample of a byte of the sector made unreadable
  bool kept = true;       // carved (damaged) despite it
  bool whole = true;      // carved to the sample's own end (else it ends past the sector)
  std::string alter;      // when set, these bytes replace the sample's at `bad`, which stays readable
};

class DeepScanUnreadable : public DeepScanTest {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!haveProgram("convert") || !haveProgram("ffmpeg")) GTEST_SKIP() << "ImageMagick and ffmpeg make the samples";
    DeepScanTest::SetUp();
  }
};

TEST_F(DeepScanUnreadable, FilesCutByAnUnreadableSectorAreKeptDamaged) {
  const std::filesystem::path f = dir.path();
  const std::string pngA = made(f, "a.png", "convert -seed 11 -size 200x150 plasma:fractal");
  const std::string pngB = made(f, "b.png", "convert -seed 12 -size 160x120 plasma:fractal");
  const std::string pngC = made(f, "c.png", "convert -seed 13 -size 160x100 plasma:fractal");
  const std::string pngD = made(f, "d.png", "convert -seed 14 -size 128x100 plasma:fractal");
  const std::string ogg = made(f, "a.ogg",
                               "ffmpeg -v quiet -y -f lavfi -i anoisesrc=duration=8:seed=7 -c:a libvorbis -f ogg");
  const std::string oggLong = made(f, "long.ogg",
                                   "ffmpeg -v quiet -y -f lavfi -i anoisesrc=duration=30:seed=7 -c:a libvorbis -f ogg");
  const std::string avi = made(f, "a.avi",
                               "ffmpeg -v quiet -y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
                               "-pix_fmt yuv420p -c:v mpeg4 -f avi");
  const std::string ts = made(f, "a.ts",
                              "ffmpeg -v quiet -y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
                              "-pix_fmt yuv420p -c:v mpeg2video -f mpegts");
  const std::string m2ts = made(f, "a.m2ts",
                                "ffmpeg -v quiet -y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
                                "-pix_fmt yuv420p -c:v mpeg2video -f mpegts -mpegts_m2ts_mode 1");
  for (const std::string* s : {&pngA, &pngB, &pngC, &pngD, &ogg, &oggLong, &avi, &ts, &m2ts})
    ASSERT_FALSE(s->empty()) << "a sample was not made";
  ASSERT_GT(pngA.size(), 60000u) << "the PNG is large enough for several sectors of image data";

  const auto idatA = largestIdat(pngA);
  const auto idatB = largestIdat(pngB);
  ASSERT_GT(idatA.second, 4096u);
  ASSERT_GT(idatB.second, 4096u);
  // The second IDAT chunk's header of C: the chunks after it cannot be found.
  const size_t headC = nth(pngC, "IDAT", 1) - 4;
  ASSERT_NE(nth(pngC, "IDAT", 1), std::string::npos);
  // An Ogg page in the middle of the stream, and the AVI's "movi" list header.
  const size_t page = nth(ogg, "OggS", 5);
  ASSERT_NE(page, std::string::npos);
  // A page whose first 27 bytes read while its segment table runs into the next sector, which
  // the drive fails: the page is cut though the sector it begins in reads.
  size_t across = std::string::npos;
  for (size_t at = oggLong.find("OggS", 1); at != std::string::npos && at + 27 <= oggLong.size();
       at = oggLong.find("OggS", at + 1))
    if (at % 512 + 27 <= 512 && at % 512 + 27 + static_cast<uint8_t>(oggLong[at + 26]) > 512 && at > 4096) {
      across = at;
      break;
    }
  ASSERT_NE(across, std::string::npos) << "a page header across a sector boundary";
  const size_t movi = avi.find("movi");
  ASSERT_NE(movi, std::string::npos);
  ASSERT_GT(movi - 8, 512u) << "the list header lies past the file's first sector";

  std::vector<Sample> samples = {
      {"PNG, a sector of its image data", pngA, idatA.first + 8 + idatA.second / 2, true, true, ""},
      {"PNG, another", pngB, idatB.first + 8 + idatB.second / 2, true, true, ""},
      {"PNG, a chunk header", pngC, headC, true, false, ""},
      {"Ogg, a page header", ogg, page, true, true, ""},
      {"Ogg, a page's segment table", oggLong, (across / 512 + 1) * 512, true, true, ""},
      {"AVI, a list header", avi, movi - 8, true, true, ""},
      // Packets of a transport stream, on a sector of their own: the stream goes on past them.
      {"MPEG transport stream, its packets", ts, ts.size() / 2, true, true, ""},
      {"M2TS stream, its packets", m2ts, m2ts.size() / 2, true, true, ""},
      // Bytes that read but are wrong break the check sum as before: no file.
      {"PNG, broken bytes", pngD, largestIdat(pngD).first + 100, false, false, std::string(16, '\x5A')},
  };
  // Each sample on a 4 KiB boundary between stretches of noise; its bad sector in place.
  std::string image = deep_scan_test::noise(1, 65536);
  std::vector<int64_t> starts, bad;
  for (Sample& s : samples) {
    image += deep_scan_test::noise(static_cast<uint32_t>(image.size()), (4096 - image.size() % 4096) % 4096);
    starts.push_back(static_cast<int64_t>(image.size()));
    std::string bytes = s.bytes;
    if (!s.alter.empty()) bytes.replace(s.bad, s.alter.size(), s.alter);
    image += bytes;
    image += deep_scan_test::noise(static_cast<uint32_t>(image.size()), 20000);
    if (s.alter.empty()) bad.push_back((starts.back() + static_cast<int64_t>(s.bad)) / 512 * 512);
  }
  image += deep_scan_test::noise(2, 65536);
  const std::filesystem::path path = f / "carve.img";
  testing_support::writeFile(path, image);
  const std::string before = testing_support::sha256OfFile(path);
  acceptSmallFiles();
  setProp("File Modules/Movies/MPEG/M.mpg", "min_file_size", 0);

  std::vector<std::string> args;
  for (const int64_t b : bad) {
    args.push_back("--bad");
    args.push_back(std::to_string(b) + ":" + std::to_string(b + 512));
  }
  {
    testing_support::TempDir mount;
    FaultyFuse fuse(mount, path, args);
    ASSERT_TRUE(fuse.ready());
    int status = -99;
    ScanContext* scan = deepScan(fuse.file(), &status);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(status, 0);
    std::map<int64_t, Carved> byStart;
    for (const Carved& c : carved(scan)) byStart[c.start] = c;
    size_t b = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      SCOPED_TRACE(s.kind);
      const auto found = byStart.find(starts[i]);
      if (!s.kept) {
        EXPECT_EQ(found, byStart.end()) << found->second.path;
        continue;
      }
      const int64_t badEnd = bad[b++] + 512;
      if (found == byStart.end()) {
        ADD_FAILURE() << "nothing carved at " << starts[i];
        continue;
      }
      const Carved& c = found->second;
      EXPECT_EQ(c.flags, 2) << "kept as damaged";
      if (s.whole)
        EXPECT_EQ(c.size, static_cast<int64_t>(s.bytes.size()));
      else
        EXPECT_EQ(c.start + c.size, badEnd) << "ends past the unreadable sector";
      EXPECT_GE(c.start + c.size, badEnd) << "holds the unreadable sector";
    }
    // Each bad sector was asked of the drive once on its own; the rest of the scan read
    // around it.
    for (const int64_t at : bad) {
      size_t alone = 0;
      for (const auto& [offset, size] : fuse.failedReads()) alone += offset == at && size == 512;
      EXPECT_EQ(alone, 1u) << "sector at " << at;
    }
    scx_delete(&scan);
    media_free(&media.back());
    media.pop_back();
  }
  EXPECT_EQ(testing_support::sha256OfFile(path), before);
}

}  // namespace
