// Movies, audio and images in atom and chunk containers (made by ffmpeg) and Photoshop files
// (made by ImageMagick), carved from small images: each file with exactly its bytes and its
// kind's name; truncated or corrupted copies are dropped or flagged damaged, and the files
// after them still carve.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/backend/file_modules/carve_layout.h"

namespace {

using carve_layout::Bytes;
using carve_layout::CarveCaseTest;
using carve_layout::Case;
using testing_support::readFile;

// A file made by ffmpeg from its test sources (one second), or empty when it fails.
Bytes ffmpeg(const std::filesystem::path& dir, const std::string& name, const std::string& args) {
  const std::filesystem::path out = dir / name;
  const int rc = testing_support::runCommand("ffmpeg -v error -nostdin -y " + args + " '" +
                                             out.string() + "' >/dev/null 2>&1");
  return rc == 0 ? readFile(out) : Bytes();
}

constexpr const char* kVideo = "-f lavfi -i testsrc=size=64x48:rate=5:duration=1 -pix_fmt yuv420p -c:v mpeg4";
constexpr const char* kAudio = "-f lavfi -i sine=frequency=440:duration=1";

// Offset of the first occurrence of a four-character code at or after from.
size_t find4(const Bytes& b, const char* code, size_t from = 0) { return b.find(Bytes(code, 4), from); }

void le32At(Bytes& b, size_t at, uint32_t v) { write_le32(&b[at], v); }
void be32At(Bytes& b, size_t at, uint32_t v) { write_be32(&b[at], v); }

// A WAV of the given chunks after the form type, with its declared length.
Bytes riff(const char* magic, bool bigEndian, const Bytes& chunks) {
  Bytes b = Bytes(magic, 4) + Bytes(4, '\0') + "WAVE" + chunks;
  if (bigEndian) be32At(b, 4, uint32_t(b.size() - 8));
  else le32At(b, 4, uint32_t(b.size() - 8));
  return b;
}
Bytes chunk(const char* id, const Bytes& data, bool bigEndian = false) {
  Bytes b = Bytes(id, 4) + Bytes(4, '\0') + data;
  if (bigEndian) be32At(b, 4, uint32_t(data.size()));
  else le32At(b, 4, uint32_t(data.size()));
  if (data.size() & 1) b += '\0';
  return b;
}
Bytes fmt16(bool bigEndian) {
  Bytes f(16, '\0');
  f[0] = bigEndian ? 0 : 1;
  f[1] = bigEndian ? 1 : 0;
  return f;
}
// A region chunk naming its region: the name's length byte lies 68 bytes into the chunk.
Bytes region(const std::string& name) {
  Bytes data(60, '\0');
  data += char(name.size());
  data += name;
  return chunk("regn", data);
}

}  // namespace

TEST_F(CarveCaseTest, ContainerFilesCarveExactlyAndDamagedCopiesAreNeverWhole) {
  if (!testing_support::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::filesystem::path tmp = dir / "made";
  std::filesystem::create_directories(tmp);
  const Bytes mp4 = ffmpeg(tmp, "a.mp4", kVideo);
  const Bytes mov = ffmpeg(tmp, "a.mov", kVideo);
  const Bytes m4a = ffmpeg(tmp, "a.m4a",
                           std::string(kAudio) + " -c:a aac -metadata title='Night Drive' -metadata track=3 -f ipod");
  const Bytes avi = ffmpeg(tmp, "a.avi", std::string(kVideo) + " -f avi");
  const Bytes wav = ffmpeg(tmp, "a.wav", kAudio);
  for (const Bytes* made : {&mp4, &mov, &m4a, &avi, &wav}) ASSERT_GT(made->size(), 1000u);

  // Hand-made RIFF cases: big-endian sizes, an odd chunk with its pad byte, a region name.
  const Bytes rifx = riff("RIFX", true, chunk("fmt ", fmt16(true), true) + chunk("data", Bytes(400, 'a'), true));
  const Bytes odd = riff("RIFF", false, chunk("fmt ", fmt16(false)) + chunk("note", "abc") +
                                            chunk("data", Bytes(300, 'b')));
  const Bytes named = riff("RIFF", false, chunk("fmt ", fmt16(false)) + region("Take 1/2") +
                                              chunk("data", Bytes(200, 'c')));
  const Bytes empty = riff("RIFF", false, chunk("fmt ", fmt16(false)) + chunk("data", ""));
  ASSERT_EQ(empty.size(), 44u);

  // Damaged copies. A movie cut inside its media data; a movie whose 'moov' claims more than
  // the medium holds; a WAV whose format chunk's size is off by two; an AVI without its
  // index; a WAV cut before its data chunk.
  const Bytes mp4Cut = mp4.substr(0, mp4.size() / 2);
  Bytes movBad = mov;
  be32At(movBad, find4(movBad, "moov") - 4, 0x7FFFFFF0u);
  Bytes wavBad = wav;
  le32At(wavBad, find4(wavBad, "fmt ") + 4, 18);
  Bytes aviNoIndex = avi;
  aviNoIndex.replace(find4(aviNoIndex, "idx1"), 4, "JUNK");
  const Bytes wavCut = wav.substr(0, 30);

  expectCarves("containers.img",
               {
                   {"mp4", mp4, "Movies/MP4/QT00001.mp4", -1},
                   {"mov", mov, "Movies/QuickTime/QT00001.mov", -1},
                   {"m4a", m4a, "Audio/AAC/03 Night Drive.m4a", -1},
                   {"avi", avi, "Movies/AVI/M00001.avi", 1},
                   {"wav", wav, "Audio/WAV/Wave00001.wav", 1},
                   {"rifx", rifx, "Audio/WAV/Wave00002.wav", 1},
                   {"odd chunk", odd, "Audio/WAV/Wave00003.wav", 1},
                   // The region's "/" becomes ":", which the naming rules then spell out.
                   {"region name", named, "Audio/WAV/Take 1#3A2.wav", 1},
                   {"empty wav", empty, "Audio/WAV/Wave00005.wav", 1},
                   {"cut mp4", mp4Cut, nullptr, -1},
                   {"mov with a huge moov", movBad, nullptr, -1},
                   {"wav with a wrong chunk size", wavBad, nullptr, -1},
                   {"avi without index", aviNoIndex, nullptr, -1},
                   {"cut wav", wavCut, nullptr, -1},
                   {"cut m4a", m4a.substr(0, m4a.size() / 2), nullptr, -1},
                   {"cut avi", avi.substr(0, avi.size() / 2), nullptr, -1},
               });
}

namespace {

// A raw (uncompressed) Photoshop file of its own: no colour data, one resource block with an
// odd name and data length, no layers, 8-bit RGB.
Bytes rawPsd(uint32_t width, uint32_t height) {
  Bytes b = "8BPS";
  b += Bytes("\x00\x01", 2) + Bytes(6, '\0') + Bytes("\x00\x03", 2);
  Bytes dims(8, '\0');
  be32At(dims, 0, height);
  be32At(dims, 4, width);
  b += dims + Bytes("\x00\x08\x00\x03", 4) + Bytes(4, '\0');
  const Bytes block = Bytes("8BIM\x04\x04", 6) + Bytes("\x01x", 2) + Bytes("\x00\x00\x00\x03", 4) + "abc" + '\0';
  Bytes length(4, '\0');
  be32At(length, 0, uint32_t(block.size()));
  b += length + block + Bytes(4, '\0') + Bytes("\x00\x00", 2);
  b += Bytes(size_t(3) * width * height, 'p');
  return b;
}

}  // namespace

TEST_F(CarveCaseTest, PhotoshopFilesCarveToTheirImageData) {
  if (!testing_support::haveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  const std::filesystem::path tmp = dir / "made";
  std::filesystem::create_directories(tmp);
  auto convert = [&](const std::string& args, const char* name) {
    const std::filesystem::path out = tmp / name;
    EXPECT_EQ(testing_support::runCommand("convert " + args + " '" + out.string() + "'"), 0);
    return readFile(out);
  };
  // ImageMagick writes RLE image data behind its layer section.
  const Bytes gradient = convert("-size 40x30 gradient:red-blue", "a.psd");
  const Bytes drawing = convert("-size 64x48 xc:white -fill black -draw 'circle 32,24 12,12'", "b.psd");
  const Bytes raw = rawPsd(10, 10);
  ASSERT_GT(gradient.size(), 1000u);
  Bytes noSignature = drawing;
  noSignature.replace(noSignature.find("8BIM"), 4, "8BIX");
  const Bytes cut = gradient.substr(0, 40);
  expectCarves("psd.img", {
                              {"gradient", gradient, "Images/PSD/P00001.psd", -1},
                              {"drawing", drawing, "Images/PSD/P00002.psd", -1},
                              {"raw", raw, "Images/PSD/P00003.psd", -1},
                              {"resource without its signature", noSignature, nullptr, -1},
                              {"cut inside its resources", cut, nullptr, -1},
                          });
}

// A Photoshop file whose image data the medium cuts short keeps what is there, up to the
// medium's end, flagged damaged; no file row reaches past the medium.
TEST_F(CarveCaseTest, PhotoshopDataCutByTheMediumsEndIsKeptUpToItAndFlaggedDamaged) {
  const Bytes whole = rawPsd(40, 40);
  const Bytes head = whole.substr(0, 2048);
  const Bytes image = Bytes(8192, '\0') + head;
  const std::filesystem::path path = dir / "psd-cut.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(testing_support::readFile(path), image) << "the scan changed its source";
  const std::vector<deep_scan_test::Carved> files = carved(scan);
  const deep_scan_test::Carved* found = carve_layout::at(files, 8192);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->size, int64_t(head.size()));
  EXPECT_EQ(found->flags, 2);
  EXPECT_EQ(bytesOf(path.string(), *found), head);
}
