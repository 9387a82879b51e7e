// Deep scans of a source whose reads fail in one sector inside each of several carved
// files, served through the project's FUSE program as a failing drive serves them: a file
// whose walk meets the unreadable sector (a PNG chunk's check sum, a PNG chunk's or an Ogg
// page's header, a RIFF chunk's header, a JPEG segment after its scan, transport stream
// packets) is kept, marked damaged, and holds the sector, so that its recovery is named as
// incomplete; a file whose bytes are really broken is still dropped; each bad sector is asked
// of the drive once; the source is not changed. Streams of fixed frames, packs or frame syncs
// (DV, MPEG program streams, MP3) and ZIP-based documents are followed past the sector to
// their full length, and the scan's loss line names the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/filesystems/file_system.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/backend/filesystems/conformance_support.h"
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
  const std::string jpegMade = made(f, "a.jpg", "convert -seed 15 -size 160x120 plasma:fractal");
  for (const std::string* s : {&pngA, &pngB, &pngC, &pngD, &ogg, &oggLong, &avi, &ts, &m2ts, &jpegMade})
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
  // A comment after the JPEG's scan whose marker ends a sector, its length in the next one (fill
  // bytes before the marker put it there): the segment breaks on the unreadable length, after
  // the scan, where the image would otherwise end.
  const size_t eoi = jpegMade.rfind("\xFF\xD9");
  ASSERT_NE(eoi, std::string::npos);
  const size_t fill = (510 + 512 - eoi % 512) % 512 + 1;
  const std::string jpeg =
      jpegMade.substr(0, eoi) + std::string(fill, '\xFF') + std::string("\xFE\x00\x04" "ab" "\xFF\xD9", 8);
  const size_t comment = eoi + fill - 1;
  ASSERT_EQ(comment % 512, 510u);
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
      {"JPEG, a segment's length after its scan", jpeg, comment + 2, true, false, ""},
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

// A python3 program that writes the documents into the folder given first: ZIP archives
// laid out as office suites write them, small enough that their records lie in the first
// sectors.
constexpr const char* kMakeDocuments = R"PY(
import io, sys, zipfile, os
out = sys.argv[1]
def office(name, part, ctype):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml',
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   f'<Override PartName="/{part}" ContentType="{ctype}"/></Types>')
        z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships/>')
        z.writestr('docProps/app.xml', '<?xml version="1.0"?><Properties/>')
        z.writestr(part, '<?xml version="1.0"?><doc>' + ''.join('word%d ' % i for i in range(300)) + '</doc>')
    open(os.path.join(out, name), 'wb').write(b.getvalue())
W = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'
office('a.docx', 'word/document.xml', W)
office('b.docx', 'word/document.xml', W)
office('a.xlsx', 'xl/workbook.xml', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml')
)PY";

struct Stream {
  const char* kind;
  std::string bytes;
  size_t bad = 0;     // offset in the sample of a byte of the sector made unreadable
  bool whole = true;  // carved to its own end (else its end is lost in the sector: it ends past it)
};

// The offset of the first tag header of an FLV file at or after `from`, or npos.
size_t flvTagFrom(const std::string& flv, size_t from) {
  for (size_t at = 13; at + 15 <= flv.size();) {
    if (at >= from) return at;
    const auto* tag = reinterpret_cast<const uint8_t*>(flv.data()) + at;
    at += 15 + (size_t(tag[1]) << 16 | size_t(tag[2]) << 8 | tag[3]);
  }
  return std::string::npos;
}

// The carved files of a deep scan of the image, by start, the scan's settled loss lines, and
// the recovery of every carved file: the files written (path below the destination, size) and
// its failures.
struct Carving {
  std::map<int64_t, Carved> byStart;
  std::vector<std::string> losses;
  std::map<std::string, uintmax_t> written;
  RecoverFailures failures;
};

TEST_F(DeepScanUnreadable, StreamsAndDocumentsCutByAnUnreadableSectorAreKeptWhole) {
  const std::filesystem::path f = dir.path();
  const std::string dv =
      made(f, "a.dv", "ffmpeg -v quiet -y -f lavfi -i testsrc=size=720x576:rate=25:duration=1 -target pal-dv");
  const std::string dvShort =
      made(f, "b.dv", "ffmpeg -v quiet -y -f lavfi -i testsrc2=size=720x576:rate=25:duration=1 -target pal-dv");
  const std::string mpeg1 = made(f, "a.mpg",
                                 "ffmpeg -v quiet -y -f lavfi -i testsrc=size=352x288:rate=25:duration=3 -f lavfi "
                                 "-i sine=frequency=440:duration=3 -pix_fmt yuv420p -c:v mpeg1video -b:v 1M "
                                 "-c:a mp2 -f mpeg");
  const std::string vob = made(f, "a.vob",
                               "ffmpeg -v quiet -y -f lavfi -i testsrc=size=320x240:rate=25:duration=3 -f lavfi "
                               "-i sine=frequency=440:duration=3 -pix_fmt yuv420p -f vob");
  const std::string flv = made(f, "a.flv",
                               "ffmpeg -v quiet -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
                               "-pix_fmt yuv420p -f flv");
  const std::string mp3 =
      made(f, "a.mp3", "ffmpeg -v quiet -y -f lavfi -i sine=frequency=440:duration=8 -c:a libmp3lame -b:a 64k -f mp3");
  testing_support::writeFile(f / "documents.py", kMakeDocuments);
  ASSERT_EQ(runCommand("python3 '" + (f / "documents.py").string() + "' '" + f.string() + "'"), 0);
  const std::string docx = readFile(f / "a.docx"), docx2 = readFile(f / "b.docx"), xlsx = readFile(f / "a.xlsx");
  for (const std::string* s : {&dv, &dvShort, &mpeg1, &vob, &flv, &mp3, &docx, &docx2, &xlsx})
    ASSERT_FALSE(s->empty()) << "a sample was not made";
  constexpr size_t kFrame = 144000;  // a PAL DV frame
  ASSERT_EQ(dv.size(), 25 * kFrame);
  ASSERT_GT(docx2.size(), 1100u) << "the second sector lies in the document";
  const size_t flvTag = flvTagFrom(flv, flv.size() / 2);
  ASSERT_NE(flvTag, std::string::npos);

  const std::vector<Stream> samples = {
      // 64 KiB into a frame, and at the start of a frame of a one-second clip that the cut
      // would leave under the minimum duration.
      {"DV, inside a frame", dv, 10 * kFrame + 65536},
      {"DV, at a frame start", dvShort, 12 * kFrame + 100},
      {"MPEG-1 program stream", mpeg1, mpeg1.size() / 2},
      {"MPEG-2 program stream", vob, vob.size() / 2},
      {"MP3", mp3, mp3.size() / 2},
      // A module that walks no further than the damage: the file ends past the sector.
      {"FLV, a tag header", flv, flvTag, false},
      {"docx, 512 bytes in", docx, 512},
      // The sector holds the end record of these small documents: where they end is lost, and
      // they end past it.
      {"docx, 1,024 bytes in", docx2, 1024, false},
      {"xlsx, 1,024 bytes in", xlsx, 1024, false},
  };
  // Each sample on a 4 KiB boundary between stretches of noise; its bad sector in place.
  std::string image = deep_scan_test::noise(3, 65536);
  std::vector<int64_t> starts, bad;
  for (const Stream& s : samples) {
    image += deep_scan_test::noise(static_cast<uint32_t>(image.size()), (4096 - image.size() % 4096) % 4096);
    starts.push_back(static_cast<int64_t>(image.size()));
    bad.push_back((starts.back() + static_cast<int64_t>(s.bad)) / 512 * 512);
    image += s.bytes;
    image += deep_scan_test::noise(static_cast<uint32_t>(image.size()), 20000);
  }
  image += deep_scan_test::noise(4, 65536);
  const std::filesystem::path path = f / "streams.img";
  testing_support::writeFile(path, image);
  const std::string before = testing_support::sha256OfFile(path);
  acceptSmallFiles();
  setProp("File Modules/Movies/MPEG/M.mpg", "min_file_size", 0);

  // A deep scan of the file as served: what it carved, and its loss lines.
  const auto carve = [&](const std::filesystem::path& source, const std::filesystem::path& destination) {
    Carving out;
    clear_errors();
    int status = -99;
    ScanContext* scan = deepScan(source, &status);
    EXPECT_NE(scan, nullptr);
    if (!scan) return out;
    EXPECT_EQ(status, 0);
    fs_settle_losses(scan);
    for (const Carved& c : carved(scan)) out.byStart[c.start] = c;
    for (const LossLine& line : error_list_loss_lines()) out.losses.push_back(line.text);
    fs_testing::recoverWholeTree(scan ? scan->cbr_fs : nullptr, destination, &out.failures);
    for (const auto& e : std::filesystem::recursive_directory_iterator(destination))
      if (e.is_regular_file()) out.written[e.path().filename().string()] = e.file_size();
    scx_delete(&scan);
    media_free(&media.back());
    media.pop_back();
    return out;
  };
  const Carving intact = carve(path, f / "intact");
  EXPECT_EQ(intact.failures.count, 0u);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto found = intact.byStart.find(starts[i]);
    ASSERT_NE(found, intact.byStart.end()) << samples[i].kind << ": carved whole from the intact image";
    ASSERT_EQ(found->second.size, static_cast<int64_t>(samples[i].bytes.size())) << samples[i].kind;
  }

  std::vector<std::string> args;
  for (const int64_t b : bad) {
    args.push_back("--bad");
    args.push_back(std::to_string(b) + ":" + std::to_string(b + 512));
  }
  {
    testing_support::TempDir mount;
    FaultyFuse fuse(mount, path, args);
    ASSERT_TRUE(fuse.ready());
    const Carving damaged = carve(fuse.file(), f / "damaged");
    EXPECT_EQ(damaged.byStart.size(), intact.byStart.size()) << "as many files as from the intact image";
    for (size_t i = 0; i < samples.size(); ++i) {
      SCOPED_TRACE(samples[i].kind);
      const auto found = damaged.byStart.find(starts[i]);
      if (found == damaged.byStart.end()) {
        ADD_FAILURE() << "nothing carved at " << starts[i];
        continue;
      }
      const Carved& c = found->second;
      if (samples[i].whole)
        EXPECT_EQ(c.size, static_cast<int64_t>(samples[i].bytes.size())) << "followed past the sector to its end";
      else
        EXPECT_EQ(c.start + c.size, bad[i] + 512) << "ends past the sector";
      EXPECT_EQ(c.flags, 2) << "kept as damaged, so that its recovery is named with the ranges";
      EXPECT_EQ(c.path, intact.byStart.at(starts[i]).path);
      // Recovered at that size under its incomplete name, never under its plain one, and the
      // failure list names the sector's bytes of the file.
      const std::string leaf = c.path.substr(c.path.rfind('/') + 1);
      EXPECT_EQ(damaged.written.count(leaf), 0u) << leaf;
      const auto copy = damaged.written.find(incomplete_file_name(leaf, 0));
      ASSERT_NE(copy, damaged.written.end()) << testing::PrintToString(damaged.written);
      EXPECT_EQ(copy->second, static_cast<uintmax_t>(c.size));
      const uint64_t from = static_cast<uint64_t>(bad[i] - c.start);
      const std::string stem = leaf.substr(0, leaf.rfind('.'));
      bool listed = false;
      for (const RecoverFailure& failure : damaged.failures.listed)
        for (const auto& [first, end] : failure.unreadable)
          listed = listed || (failure.partial && failure.path.find(stem) != std::string::npos && first <= from &&
                              from < end);
      EXPECT_TRUE(listed) << "the failure list names bytes " << from << " of " << leaf;
      // The loss line of the sector names the file that holds it.
      const std::string at = "the read at byte " + std::to_string(bad[i]) + " failed";
      bool named = false;
      for (const std::string& line : damaged.losses)
        named = named ||
                (line.find("the found file " + c.path) != std::string::npos && line.find(at) != std::string::npos);
      EXPECT_TRUE(named) << testing::PrintToString(damaged.losses);
    }
    // No file is kept whole under its plain name where it holds a bad sector, nor shorter
    // under it than from the intact image.
    for (const auto& [start, c] : damaged.byStart) {
      bool holds = false;
      for (const int64_t b : bad) holds = holds || (b + 512 > c.start && b < c.start + c.size);
      if (holds) EXPECT_EQ(c.flags, 2) << c.path;
      const auto twin = intact.byStart.find(start);
      if (twin != intact.byStart.end() && c.flags != 2) EXPECT_EQ(c.size, twin->second.size) << c.path;
    }
  }
  EXPECT_EQ(testing_support::sha256OfFile(path), before);
}

}  // namespace
