// The deep scan end to end: matching, parsing and the carved-file catalog over real images.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "backend/scan_store/catalog/catdb.h"
#include "common/dynarray.h"
#include "tests/support/fixtures.h"

namespace {

using deep_scan_test::Carved;
using deep_scan_test::DeepScanTest;
using testing_support::gunzipFixture;
using testing_support::readFile;
using testing_support::sha256;
using testing_support::sha256OfFile;

// The answer key's entries of the carve fixture.
struct KeyFile {
  int index = 0;
  std::string type;
  int64_t offset = 0;
  int64_t length = 0;
  std::string sha;
  bool fragmented = false;
};

// A minimal reader of the key's "carved" list (flat objects with known fields).
std::vector<KeyFile> readKey(const std::filesystem::path& path) {
  std::vector<KeyFile> out;
  const std::string text = readFile(path);
  size_t at = text.find("\"carved\"");
  while (at != std::string::npos) {
    at = text.find("\"index\"", at);
    if (at == std::string::npos) break;
    const size_t end = text.find('}', text.find("\"sha256\"", at));
    const std::string obj = text.substr(at, end - at);
    auto field = [&](const char* name) {
      const size_t p = obj.find(std::string("\"") + name + "\"");
      if (p == std::string::npos) return std::string();
      size_t v = obj.find(':', p) + 1;
      while (obj[v] == ' ' || obj[v] == '"') ++v;
      size_t e = v;
      while (e < obj.size() && obj[e] != '"' && obj[e] != ',' && obj[e] != '}') ++e;
      return obj.substr(v, e - v);
    };
    KeyFile k;
    k.index = std::stoi(field("index"));
    k.type = field("type");
    k.offset = std::stoll(field("offset"));
    k.length = std::stoll(field("length"));
    k.sha = field("sha256");
    k.fragmented = obj.find("\"fragments\"") != std::string::npos;
    out.push_back(k);
    at = end;
  }
  return out;
}

TEST_F(DeepScanTest, CarveFixtureYieldsEveryBuiltTypeWithItsBytesAndName) {
  const std::filesystem::path image = gunzipFixture("images/carve.img.gz", dir.path(), "carve.img");
  REQUIRE_FIXTURE(!image.empty(), "images/carve.img.gz");
  const std::string before = sha256OfFile(image);
  const std::vector<KeyFile> key = readKey(testing_support::fixturesDir() / "images/carve.json");
  ASSERT_EQ(key.size(), 45u);
  acceptSmallFiles();

  int status = -99;
  ScanContext* scan = deepScan(image, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sha256OfFile(image), before) << "the scan changed its source";

  const std::vector<Carved> files = carved(scan);
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : files) byStart[c.start] = c;

  const std::map<std::string, std::string> folderOf = {
      {"jpeg", "Images/JPEG/"}, {"png", "Images/PNG/"}, {"gif", "Images/GIF/"},
      {"tiff", "Images/TIFF/"}, {"mp3", "Audio/MP3/"},
      {"mp4", "Movies/MP4/"}, {"mov", "Movies/QuickTime/"}, {"wav", "Audio/WAV/"},
      {"zip", "Archives/ZIP/"}, {"docx", "Documents/Office/"}, {"xlsx", "Documents/Office/"},
      {"xls", "Documents/Office/"}, {"gzip", "Archives/ZIP/"}, {"bzip2", "Archives/ZIP/"},
      {"html", "Text/HTML/"}, {"rtf", "Text/Rich Text/"}, {"sqlite", "Misc/Databases/SQLite/"},
      {"xml", "Text/XML/"}, {"bmp", "Images/BMP/"}};
  std::set<int64_t> expectedStarts;
  for (const KeyFile& k : key) {
    auto folder = folderOf.find(k.type);
    if (folder == folderOf.end()) continue;
    expectedStarts.insert(k.offset);
    SCOPED_TRACE(k.type + " #" + std::to_string(k.index));
    auto found = byStart.find(k.offset);
    ASSERT_NE(found, byStart.end());
    const Carved& c = found->second;
    EXPECT_EQ(c.path.rfind(folder->second, 0), 0u) << c.path;
    if (k.fragmented) {
      // The second fragment lies 12 KiB further on, behind random bytes and another file.
      // The first fragment's scan data is whole; in the random bytes after it a marker
      // segment fails its check, and the carve ends at that marker, damaged: it keeps the
      // first fragment and takes in neither the other file nor the second fragment.
      const int64_t firstEnd = k.offset + 5120, otherFile = 279552;
      EXPECT_GE(c.start + c.size, firstEnd);
      EXPECT_LT(c.start + c.size, otherFile);
      EXPECT_EQ(c.flags, 2) << "flagged " << c.flags;
      continue;
    }
    EXPECT_EQ(c.size, k.length) << c.path;
    EXPECT_EQ(sha256(bytesOf(image.string(), c)), k.sha) << c.path;
  }
  // Names as the modules give them: size-named images with their sequence, TIFF with its
  // largest dimensions, the JPEG (no Exif date) with its size, the MP3 after its ID3v2
  // title (UTF-16 with a byte-order mark).
  std::set<std::string> names;
  for (const Carved& c : files) names.insert(c.path);
  for (const char* name :
       {"Images/JPEG/J404x291-00001.jpg", "Images/PNG/P203x186-00001.png",
        "Images/PNG/P119x136-00002.png", "Images/GIF/G137x63-00001.gif",
        "Images/GIF/G110x126-00002.gif", "Images/GIF/G146x103-00003.gif",
        "Images/TIFF/T143x41-00001.tif", "Images/TIFF/T134x69-00002.tif",
        "Audio/MP3/mosaic thunder.mp3"})
    EXPECT_TRUE(names.count(name)) << name;
  // Nothing else is reported as one of these types.
  for (const Carved& c : files) {
    EXPECT_TRUE(expectedStarts.count(c.start)) << "unexpected " << c.path << " at " << c.start;
  }
}

// Modules keep what they read of their settings from one scan to the next: a setting changed
// between two scans still reaches the second one.
TEST_F(DeepScanTest, ASettingChangedBetweenScansReachesTheNextScan) {
  const std::filesystem::path image = gunzipFixture("images/carve.img.gz", dir.path(), "carve.img");
  REQUIRE_FIXTURE(!image.empty(), "images/carve.img.gz");
  acceptSmallFiles();
  const auto zips = [&] {
    int n = 0;
    for (const Carved& c : carved(deepScan(image)))
      if (c.path.rfind("Archives/ZIP/", 0) == 0 && c.path.size() > 4 &&
          c.path.compare(c.path.size() - 4, 4, ".zip") == 0)
        ++n;
    return n;
  };
  const int before = zips();
  ASSERT_GT(before, 0);
  // Every zip of the image is larger than this.
  setProp("File Modules/Archives/ZIP/A.zip", "max_file_size", 64);
  EXPECT_EQ(zips(), 0);
  setProp("File Modules/Archives/ZIP/A.zip", "max_file_size", 100 << 20);
  EXPECT_EQ(zips(), before);
}

}  // namespace

// ---- Generated images ----

namespace {

using Bytes = std::string;

// Appends a field in the stated byte order.
template <void (*write)(void*, uint16_t)>
void append16(Bytes& b, uint32_t v) {
  char field[2];
  write(field, static_cast<uint16_t>(v));
  b.append(field, 2);
}
template <void (*write)(void*, uint32_t)>
void append32(Bytes& b, uint32_t v) {
  char field[4];
  write(field, v);
  b.append(field, 4);
}
void be16(Bytes& b, uint32_t v) { append16<write_be16>(b, v); }
void be32(Bytes& b, uint32_t v) { append32<write_be32>(b, v); }
void le16(Bytes& b, uint32_t v) { append16<write_le16>(b, v); }
void le32(Bytes& b, uint32_t v) { append32<write_le32>(b, v); }

// A scan header over the three components of jpegHead's frame.
Bytes jpegScanHeader() {
  Bytes b = "\xFF\xDA";
  be16(b, 12);
  b += std::string("\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 10);
  return b;
}

// The segments of a structurally valid baseline JPEG up to and with its scan header (the
// module checks structure, never decodes): with a date, an Exif segment holding it as
// DateTime; with a restart interval, its segment.
Bytes jpegHead(int width, int height, const char* date = nullptr, int restartInterval = 0) {
  Bytes b = "\xFF\xD8";
  if (date) {
    Bytes tiff = "II*";
    tiff += '\0';
    le32(tiff, 8);
    le16(tiff, 1);
    le16(tiff, 306);
    le16(tiff, 2);
    le32(tiff, 20);
    le32(tiff, 26);
    le32(tiff, 0);
    tiff += date;
    tiff += '\0';
    b += "\xFF\xE1";
    be16(b, uint32_t(2 + 6 + tiff.size()));
    b += std::string("Exif\0\0", 6) + tiff;
  } else {
    b += "\xFF\xE0";
    be16(b, 16);
    b += std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  }
  b += "\xFF\xDB";
  be16(b, 67);
  b += '\0';
  b += std::string(64, '\x01');
  b += "\xFF\xC0";
  be16(b, 17);
  b += '\x08';
  be16(b, uint32_t(height));
  be16(b, uint32_t(width));
  b += std::string("\x03\x01\x22\x00\x02\x11\x00\x03\x11\x00", 10);
  b += "\xFF\xC4";
  be16(b, 20);
  b += '\0';
  b += std::string("\x00\x01", 2) + std::string(14, '\0');
  b += '\0';
  if (restartInterval) {
    b += "\xFF\xDD";
    be16(b, 4);
    be16(b, uint32_t(restartInterval));
  }
  b += jpegScanHeader();
  return b;
}

Bytes jpeg(int width, int height, const char* date = nullptr) {
  return jpegHead(width, height, date) + std::string(3000, '\x55') + "\xFF\xD9";
}

uint32_t crcOf(const Bytes& typeAndData);

void pngChunk(Bytes& b, const char* type, const Bytes& data, bool badCrc = false) {
  be32(b, uint32_t(data.size()));
  const Bytes body = std::string(type, 4) + data;
  b += body;
  be32(b, crcOf(body) ^ (badCrc ? 1u : 0u));
}

Bytes png(uint32_t width, uint32_t height, const Bytes& idat, bool badCrc = false) {
  Bytes b("\x89PNG\r\n\x1A\n", 8);
  Bytes ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  pngChunk(b, "IHDR", ihdr);
  pngChunk(b, "IDAT", idat, badCrc);
  pngChunk(b, "IEND", "");
  return b;
}

// An icon with two images: at offsets 38 and 1000, of 962 and 500 bytes.
Bytes ico() {
  Bytes b;
  le16(b, 0);
  le16(b, 1);
  le16(b, 2);
  const uint32_t entries[2][3] = {{16, 962, 38}, {32, 500, 1000}};
  for (const auto& e : entries) {
    b += char(e[0]);
    b += char(e[0]);
    b += std::string("\0\0", 2);
    le16(b, 1);
    le16(b, 32);
    le32(b, e[1]);
    le32(b, e[2]);
  }
  b.resize(1500, '\x11');
  return b;
}

// An ID3v2 tag (version 3 or 4) with a title and a track, 40 MPEG-1 Layer III frames
// (128 kbit/s, 44.1 kHz, 417 bytes each), then, when asked, an ID3v1 tag.
Bytes mp3(int version = 3, const char* title = "Song", bool id3v1 = true) {
  Bytes frames;
  auto frame = [&](const char* id, const Bytes& text) {
    frames += id;
    be32(frames, uint32_t(text.size() + 1));
    frames += std::string("\0\0\0", 3);
    frames += text;
  };
  frame("TIT2", title);
  frame("TRCK", "3/12");
  Bytes b = "ID3";
  b += char(version);
  b += std::string("\x00\x00", 2);
  const uint32_t size = uint32_t(frames.size());
  b += char((size >> 21) & 0x7F);
  b += char((size >> 14) & 0x7F);
  b += char((size >> 7) & 0x7F);
  b += char(size & 0x7F);
  b += frames;
  for (int i = 0; i < 40; ++i) b += std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\x21');
  if (!id3v1) return b;
  Bytes tag = "TAG";
  tag += title;
  tag.resize(128, '\0');
  return b + tag;
}

Bytes eml(const std::string& subject) {
  return "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nTo: someone@example.org\r\nSubject: " +
         subject + "\r\nMessage-ID: <1@example.org>\r\n\r\nThe body of the message.\r\n" +
         std::string(700, 'x') + "\r\n";
}

// A 20 x 10 grey TIFF with one strip, in either byte order.
Bytes tiff(bool bigEndian) {
  Bytes b = bigEndian ? Bytes("MM\0*", 4) : Bytes("II*\0", 4);
  auto u16 = [&](uint32_t v) { bigEndian ? be16(b, v) : le16(b, v); };
  auto u32 = [&](uint32_t v) { bigEndian ? be32(b, v) : le32(b, v); };
  u32(8);
  const uint32_t entries[][3] = {{256, 3, 20}, {257, 3, 10}, {258, 3, 8},   {259, 3, 1},
                                 {262, 3, 1},  {273, 4, 122}, {277, 3, 1}, {278, 3, 10},
                                 {279, 4, 200}};
  u16(9);
  for (const auto& e : entries) {
    u16(e[0]);
    u16(e[1]);
    u32(1);
    if (e[1] == 3) {
      u16(e[2]);
      u16(0);
    } else {
      u32(e[2]);
    }
  }
  u32(0);
  b += std::string(200, '\x80');
  return b;
}

}  // namespace

namespace {
uint32_t crcOf(const Bytes& typeAndData) {
  return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(typeAndData.data()),
                        uInt(typeAndData.size())));
}

// Lays files out at 4 KiB boundaries with zero bytes between them: the image and each
// file's offset.
struct Layout {
  Bytes image;
  std::vector<int64_t> offsets;
  int64_t add(const Bytes& file) {
    const int64_t at = int64_t((image.size() + 4095) / 4096 * 4096);
    image.resize(size_t(at), '\0');
    image += file;
    offsets.push_back(at);
    return at;
  }
  void finish() { image.resize((image.size() + 8191) / 4096 * 4096, '\0'); }
};

const Carved* at(const std::vector<Carved>& files, int64_t start) {
  for (const Carved& c : files)
    if (c.start == start) return &c;
  return nullptr;
}

}  // namespace

TEST_F(DeepScanTest, EdgeCaseImage) {
  setProp("File Modules/Audio/MP3/M.mp3", "min_duration", 1);
  setProp("File Modules/Images/TIFF/T.tif", "min_image_dim", 0);

  // A PNG whose data holds, 512 bytes into the file, the start of a GIF: matching records
  // both starts; the PNG claims its bytes and the second start is never parsed.
  Bytes idat(2000, '\x42');
  idat.replace(512 - 41, 6, "GIF89a");
  Layout l;
  const Bytes dated = jpeg(300, 300, "2014:05:03 10:22:41");
  const int64_t jDated = l.add(dated);
  const int64_t jSmall = l.add(jpeg(40, 30));
  const Bytes goodPng = png(64, 64, idat);
  const int64_t pGood = l.add(goodPng);
  const int64_t pBad = l.add(png(64, 64, Bytes(300, 'z'), true));
  const int64_t icon = l.add(ico());
  const Bytes song = mp3();
  const int64_t audio = l.add(song);
  // ID3v2.4, the version current encoders write, and no ID3v1 tag: the file ends with its
  // last whole frame.
  const Bytes tune = mp3(4, "Tune", false);
  const int64_t audio4 = l.add(tune);
  const Bytes mail1 = eml("Quarterly report");
  const int64_t m1 = l.add(mail1);
  const int64_t m2 = l.add(eml("../../etc/passwd\x01 x"));
  const Bytes tl = tiff(false), tb = tiff(true);
  const int64_t tLe = l.add(tl);
  const int64_t tBe = l.add(tb);
  l.finish();
  const std::filesystem::path image = dir / "edge.img";
  testing_support::writeFile(image, l.image);

  ScanContext* scan = deepScan(image);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(readFile(image), l.image) << "the scan changed its source";
  const std::vector<Carved> files = carved(scan);
  auto expectFile = [&](int64_t start, const std::string& path, const Bytes& bytes, int64_t flags) {
    SCOPED_TRACE(path);
    const Carved* c = at(files, start);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->path, path);
    EXPECT_EQ(c->size, int64_t(bytes.size()));
    EXPECT_EQ(bytesOf(image.string(), *c), bytes);
    EXPECT_EQ(c->flags, flags);
  };
  expectFile(jDated, "Images/JPEG/2014-05-03 10-22.jpg", dated, 1);
  EXPECT_EQ(at(files, jDated)->date, testing_support::utc(2014, 5, 3, 10, 22, 41));
  // The JPEG module reads its minimum with inheritance, so the 64 of the "Images" category
  // holds over the module's own 256.
  EXPECT_EQ(at(files, jSmall), nullptr) << "a 40 x 30 JPEG is below the minimum";
  expectFile(pGood, "Images/PNG/P64x64-00001.png", goodPng, 1);
  EXPECT_EQ(at(files, pGood + 512), nullptr) << "the fenced GIF start";
  EXPECT_EQ(at(files, pBad), nullptr) << "a chunk with a wrong CRC";
  expectFile(icon, "Images/ico/M00001.ico", ico(), 0);
  expectFile(audio, "Audio/MP3/03 Song.mp3", song, 1);
  expectFile(audio4, "Audio/MP3/03 Tune.mp3", tune, 0);
  expectFile(m1, "Mail/EML/Quarterly report.eml", mail1, 0);
  const Carved* hostile = at(files, m2);
  ASSERT_NE(hostile, nullptr);
  // The subject's separators and control character never reach the name.
  EXPECT_EQ(hostile->path.rfind("Mail/EML/", 0), 0u);
  EXPECT_EQ(hostile->path.find('/', 9), std::string::npos) << hostile->path;
  EXPECT_EQ(hostile->path.find('\x01'), std::string::npos);
  expectFile(tLe, "Images/TIFF/T20x10-00001.tif", tl, 1);
  expectFile(tBe, "Images/TIFF/T20x10-00002.tif", tb, 1);
  EXPECT_EQ(files.size(), 9u);
}

// An image file need not hold whole sectors: a file that ends in its partial last sector
// is carved whole, whether the medium fits in the reader's buffers or is read ahead on the
// reader's thread.
TEST_F(DeepScanTest, AFileEndingInThePartialLastSectorIsCarvedWhole) {
  struct Row {
    const char* label;
    Bytes file;
    size_t before;  // bytes of noise before the file
  };
  const Row rows[] = {
      {"JPEG on a small medium", jpeg(300, 300), 5000},
      {"PNG past the read-ahead ring", png(64, 64, Bytes(2000, '\x42')), size_t(3) << 20},
  };
  uint32_t seed = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Layout l;
    l.image = deep_scan_test::noise(seed++, row.before);
    const int64_t start = l.add(row.file);
    ASSERT_NE(l.image.size() % 512, 0u);
    const std::filesystem::path image = dir / ("tail-" + std::to_string(seed) + ".img");
    testing_support::writeFile(image, l.image);
    ScanContext* scan = deepScan(image);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(readFile(image), l.image) << "the scan changed its source";
    const std::vector<Carved> files = carved(scan);
    const Carved* c = at(files, start);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->size, int64_t(row.file.size()));
    EXPECT_EQ(bytesOf(image.string(), *c), row.file);
    EXPECT_EQ(c->flags, 1) << c->path;
  }
}

// The JPEG carve walks the entropy-coded data of each scan: stuffed bytes, fill and restart
// markers in turn belong there, and so do the segments between the scans of a progressive
// image. A marker that does not (a restart out of turn or without an interval, another
// photo's start, a segment that fails its check) ends the carve there, damaged.
TEST_F(DeepScanTest, JpegScanDataDecidesCompleteOrDamaged) {
  const Bytes data(1000, '\x55');
  const Bytes eoi = "\xFF\xD9";
  const Bytes dht = jpegHead(300, 300).substr(jpegHead(300, 300).find("\xFF\xC4"), 22);
  Bytes restarts = data;
  for (int i = 0; i < 10; ++i) restarts += Bytes("\xFF\x00\x12\xFF", 4) + char(0xD0 + i % 8) + data;
  struct Case {
    const char* what;
    int restartInterval;
    Bytes body;          // after the head
    int64_t damagedAt;   // -1: complete and whole; else the size of the damaged carve
  } cases[] = {
      {"stuffed bytes, restart markers in turn, fill before the end", 4,
       restarts + "\xFF\xFF\xFF\xD9", -1},
      {"two scans with tables between them", 0, data + dht + jpegScanHeader() + data + eoi, -1},
      {"a restart marker out of turn", 4, data + "\xFF\xD0" + data + "\xFF\xD2" + data + eoi, 2002},
      {"a restart marker without an interval", 0, data + "\xFF\xD0" + data + eoi, 1000},
      {"a foreign header", 0, data + "\xFF\xC0" + data + eoi, 1000},
      {"a segment after the scan that fails its check", 0, data + Bytes("\xFF\xDC\x00\x09", 4) + data + eoi, 1000},
  };
  Layout l;
  std::vector<std::pair<int64_t, Bytes>> placed;
  for (const Case& c : cases) {
    const Bytes file = jpegHead(300, 300, nullptr, c.restartInterval) + c.body;
    placed.emplace_back(l.add(file), file);
  }
  // A photo whose data holds, on a sector boundary, the start of another whole photo.
  const Bytes inner = jpeg(320, 240);
  Bytes outer = jpegHead(300, 300);
  const int64_t innerAt = 2048;
  outer += Bytes(size_t(innerAt) - outer.size(), '\x55') + inner + data + eoi;
  const int64_t outerStart = l.add(outer);
  l.finish();
  const std::filesystem::path image = dir / "jpegs.img";
  testing_support::writeFile(image, l.image);

  ScanContext* scan = deepScan(image);
  ASSERT_NE(scan, nullptr);
  const std::vector<Carved> files = carved(scan);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const Carved* carve = at(files, placed[i].first);
    ASSERT_NE(carve, nullptr);
    const int64_t head = int64_t(jpegHead(300, 300, nullptr, c.restartInterval).size());
    if (c.damagedAt < 0) {
      EXPECT_EQ(carve->flags, 1);
      EXPECT_EQ(bytesOf(image.string(), *carve), placed[i].second);
    } else {
      EXPECT_EQ(carve->flags, 2);
      EXPECT_EQ(carve->size, head + c.damagedAt);
    }
  }
  const Carved* outerCarve = at(files, outerStart);
  ASSERT_NE(outerCarve, nullptr);
  EXPECT_EQ(outerCarve->flags, 2);
  EXPECT_EQ(outerCarve->size, innerAt);
  const Carved* innerCarve = at(files, outerStart + innerAt);
  ASSERT_NE(innerCarve, nullptr);
  EXPECT_EQ(innerCarve->flags, 1);
  EXPECT_EQ(bytesOf(image.string(), *innerCarve), inner);
}

TEST_F(DeepScanTest, ATiffWhoseIfdChainComesBackEndsThatCandidateOnly) {
  setProp("File Modules/Images/TIFF/T.tif", "min_image_dim", 0);
  Bytes looped = tiff(false);
  // The next-IFD offset after the nine entries points back at the first IFD.
  const size_t next = 8 + 2 + 9 * 12;
  looped[next] = 8;
  Layout l;
  l.add(looped);
  const int64_t after = l.add(tiff(true));
  l.finish();
  const std::filesystem::path image = dir / "loop.img";
  testing_support::writeFile(image, l.image);
  int status = -99;
  ScanContext* scan = deepScan(image, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  const std::vector<Carved> files = carved(scan);
  // The looping file is kept as damaged (its strips were measured); the scan goes on.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].flags, 2);
  EXPECT_EQ(files[1].start, after);
  EXPECT_EQ(files[1].flags, 1);
}

TEST_F(DeepScanTest, FullFoldersSplitIntoNumberedSiblings) {
  setProp("Scanning/Reconstructed Files", "max_dir_entries", 2);
  Layout l;
  for (int i = 0; i < 5; ++i) l.add(ico());
  l.finish();
  const std::filesystem::path image = dir / "icons.img";
  testing_support::writeFile(image, l.image);
  ScanContext* scan = deepScan(image);
  std::vector<std::string> paths;
  for (const Carved& c : carved(scan)) paths.push_back(c.path);
  // The sequence keeps counting across folder instances.
  EXPECT_EQ(paths, (std::vector<std::string>{"Images/ico/M00001.ico", "Images/ico/M00002.ico",
                                             "Images/ico1/M00003.ico", "Images/ico1/M00004.ico",
                                             "Images/ico2/M00005.ico"}));
}

// ---- Saving and reloading ----

namespace {

std::vector<cbr_fm_path> g_definitionPaths;

void providePaths(DynArray* list) {
  for (const cbr_fm_path& p : g_definitionPaths) dynarray_push(list, &p);
}

cbr_fm_path definitionPath(const char* path, uint16_t subtype) {
  cbr_fm_path p{};
  std::snprintf(p.path, sizeof p.path, "%s", path);
  p.fm_id = fm_code("gfm ");
  p.subtype = subtype;
  return p;
}

std::filesystem::path smallImage(const std::filesystem::path& dir) {
  Layout l;
  l.add(ico());
  l.add(tiff(false));
  l.add(ico());
  l.finish();
  const std::filesystem::path image = dir / "small.img";
  testing_support::writeFile(image, l.image);
  return image;
}

}  // namespace

TEST_F(DeepScanTest, SavedScanReloadsWithItsCatalogSpansAndModuleTranslation) {
  setProp("File Modules/Images/TIFF/T.tif", "min_image_dim", 0);
  cbr_set_fm_path_provider(providePaths);
  g_definitionPaths = {definitionPath("Documents/Ledger", 3)};
  ScanContext* scan = deepScan(smallImage(dir.path()));
  ASSERT_NE(scan, nullptr);
  const int32_t slot = scan->slot;
  const std::vector<Carved> before = carved(scan);
  ASSERT_EQ(before.size(), 3u);
  char spansPath[4096];
  get_file_path(scan->cbr_fs->storage, "spans", spansPath, sizeof spansPath);
  const std::string spansBefore = readFile(spansPath);
  EXPECT_EQ(spansBefore.size(), 3u * kSpanRecordSize);
  // The parse phase's ring, sized to its spans, is saved and comes back as a whole ring.
  const CbrFsContext* ring = cbr_context(scan->cbr_fs);
  ASSERT_NE(ring->span_cache, nullptr);
  const int32_t readAt = ring->sc_r, writeAt = ring->sc_w;
  ASSERT_LE(writeAt, ring->span_cache_size);
  const std::vector<span> ringBefore(ring->span_cache, ring->span_cache + ring->span_cache_size);
  scx_close_all();

  // The next run numbers the definition 5: spans saved with 3 are read as 5.
  g_definitionPaths = {definitionPath("Documents/Ledger", 5)};
  int status = -99;
  ScanContext* loaded = scx_load_slot(workspace, slot, &status);
  cbr_set_fm_path_provider(nullptr);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(status, 0);
  ASSERT_NE(loaded->cbr_fs, nullptr);
  const std::vector<Carved> after = carved(loaded);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].path, before[i].path);
    EXPECT_EQ(after[i].start, before[i].start);
    EXPECT_EQ(after[i].size, before[i].size);
  }
  EXPECT_EQ(readFile(spansPath), spansBefore);
  EXPECT_EQ(cbr_context(loaded->cbr_fs)->n_spans, 3);
  const CbrFsContext* ringAfter = cbr_context(loaded->cbr_fs);
  ASSERT_NE(ringAfter->span_cache, nullptr);
  ASSERT_EQ(ringAfter->span_cache_size, kSpanCacheSize);
  EXPECT_EQ(ringAfter->sc_r, readAt);
  EXPECT_EQ(ringAfter->sc_w, writeAt);
  for (int i = 0; i < kSpanCacheSize; ++i) {
    const span& want = i < int(ringBefore.size()) ? ringBefore[size_t(i)] : span{};
    EXPECT_EQ(ringAfter->span_cache[i].start, want.start) << i;
    EXPECT_EQ(ringAfter->span_cache[i].fm_id, want.fm_id) << i;
  }
  span s;
  s.fm_id = fm_code("gfm ");
  s.subtype = 3;
  cbr_translate_span(loaded->cbr_fs, &s);
  EXPECT_EQ(s.subtype, 5);
}

TEST_F(DeepScanTest, SavedScanWithAnOversizedModuleListDoesNotLoad) {
  cbr_set_fm_path_provider(providePaths);
  g_definitionPaths.clear();
  for (int i = 0; i <= kFmListMax; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "Documents/D%05d", i);
    g_definitionPaths.push_back(definitionPath(path, uint16_t(i)));
  }
  ScanContext* scan = deepScan(smallImage(dir.path()));
  ASSERT_NE(scan, nullptr);
  const int32_t slot = scan->slot;
  scx_close_all();
  int status = 0;
  scx_load_slot(workspace, slot, &status);
  cbr_set_fm_path_provider(nullptr);
  g_definitionPaths.clear();
  EXPECT_NE(status, 0);
}

// ---- Files that a file system also found ----

TEST_F(DeepScanTest, CarvedFilesThatAFileSystemFoundAreDropped) {
  setProp("Scanning/Reconstructed Files", "cbr_crossref_enable", 1);
  Layout l;
  const int64_t first = l.add(ico());
  const int64_t second = l.add(ico());
  l.finish();
  const std::filesystem::path image = dir / "two.img";
  testing_support::writeFile(image, l.image);
  Media* m = media_new_with_path(image.c_str());
  ASSERT_NE(m, nullptr);
  media.push_back(m);
  ScanContext* scan = scx_new(SCAN_TYPE_DEEP, m, workspace);
  ASSERT_NE(scan, nullptr);
  // A file system of the same scan wrote a file that starts where the first icon does.
  cbr_crossref_add(scan, uint64_t(first));
  const int rc = cbr_run_deep_scan(scan);
  scx_end(scan, rc);
  const std::vector<Carved> files = carved(scan);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].start, second);
}

// ---- Deleted files of a FAT32 volume ----

TEST_F(DeepScanTest, DeletedFilesOfAFat32VolumeAreCarved) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy") ||
      !testing_support::haveProgram("mdel"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  const std::filesystem::path image = dir / "fat32.img";
  const std::filesystem::path photo = dir / "photo.jpg", picture = dir / "picture.png";
  const Bytes photoBytes = jpeg(640, 480, "2021:07:14 08:30:00");
  Bytes idat;
  for (int i = 0; i < 20000; ++i) idat += char(i * 7);
  const Bytes pictureBytes = png(320, 200, idat);
  testing_support::writeFile(photo, photoBytes);
  testing_support::writeFile(picture, pictureBytes);
  const std::string img = image.string();
  ASSERT_EQ(testing_support::runCommand("mkfs.fat -C -F 32 -S 512 -s 1 " + img + " 40960 >/dev/null"), 0);
  ASSERT_EQ(testing_support::runCommand("mcopy -i " + img + " " + photo.string() + " ::/photo.jpg"), 0);
  ASSERT_EQ(testing_support::runCommand("mcopy -i " + img + " " + picture.string() + " ::/picture.png"), 0);
  ASSERT_EQ(testing_support::runCommand("mdel -i " + img + " ::/photo.jpg ::/picture.png"), 0);
  const std::string before = sha256OfFile(image);

  ScanContext* scan = deepScan(image);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(sha256OfFile(image), before);
  std::map<std::string, std::string> found;
  for (const Carved& c : carved(scan)) found[c.path] = sha256(bytesOf(img, c));
  EXPECT_EQ(found["Images/JPEG/2021-07-14 08-30.jpg"], sha256(photoBytes));
  EXPECT_EQ(found["Images/PNG/P320x200-00001.png"], sha256(pictureBytes));
}
