// The deep scan's FLV and Matroska/WebM modules over files ffmpeg writes: each carved with
// exactly its bytes into its folder, whether its sizes were written back (a seekable output)
// or left open (a pipe), and a cut copy carved only as far as it still holds together.
#include <iterator>
#include <map>
#include <tuple>
#include <string>
#include <vector>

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

struct Sample {
  const char* kind;
  const char* args;    // ffmpeg's output arguments
  bool pipe;           // written to a pipe: sizes that are known only at the end stay open
  const char* folder;  // the carved file's folder and name start
  const char* ext;
};

const Sample kSamples[] = {
    {"flv", "-c:v flv1 -c:a adpcm_swf -ar 22050 -f flv", false, "Movies/FLV/M", ".flv"},
    {"flv-pipe", "-c:v flv1 -f flv", true, "Movies/FLV/M", ".flv"},
    {"mkv", "-c:v mpeg4 -c:a pcm_s16le -f matroska", false, "Movies/Matroska/M", ".mkv"},
    {"mkv-pipe", "-c:v mpeg4 -f matroska", true, "Movies/Matroska/M", ".mkv"},
    {"webm", "-c:v libvpx -b:v 200k -c:a libvorbis -f webm", false, "Movies/WebM/M", ".webm"},
};

class DeepScanVideoContainersTest : public DeepScanTest {
 protected:
  // Made on first use, once per test program: ffmpeg takes longer than the scans.
  static const std::string& file(size_t index) {
    static std::map<size_t, std::string>* made = new std::map<size_t, std::string>();
    static testing_support::TempDir folder;
    const auto found = made->find(index);
    if (found != made->end()) return found->second;
    const Sample& s = kSamples[index];
    const std::filesystem::path path = folder.path() / ("s" + std::to_string(index));
    const std::string command =
        std::string("ffmpeg -v quiet -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 ") +
        "-f lavfi -i sine=frequency=440:duration=2 -pix_fmt yuv420p " + s.args + " " +
        (s.pipe ? "pipe:1 > '" + path.string() + "'" : "'" + path.string() + "'") + " 2>/dev/null";
    return (*made)[index] = runCommand(command) == 0 ? readFile(path) : std::string();
  }
  static bool toolPresent() { return haveProgram("ffmpeg"); }
};

TEST_F(DeepScanVideoContainersTest, EachFileIsCarvedWithExactlyItsBytes) {
  if (!toolPresent()) GTEST_SKIP() << "ffmpeg makes the samples";
  std::string image(4096, '\0');
  std::vector<int64_t> starts;
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    ASSERT_FALSE(file(i).empty()) << kSamples[i].kind << " was not made";
    starts.push_back(int64_t(image.size()));
    image += file(i) + noise(uint32_t(i + 1), 700 + 300 * i);
    image.resize((image.size() + 511) / 512 * 512, '\x81');
  }
  image += std::string(64 * 1024, '\0');
  const std::filesystem::path path = dir / "video.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(readFile(path), image) << "the scan changed its source";
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    const Sample& s = kSamples[i];
    SCOPED_TRACE(s.kind);
    const auto found = byStart.find(starts[i]);
    ASSERT_NE(found, byStart.end()) << "nothing carved at " << starts[i];
    const Carved& c = found->second;
    EXPECT_EQ(c.path.rfind(s.folder, 0), 0u) << c.path;
    EXPECT_EQ(c.path.substr(c.path.size() - std::string(s.ext).size()), s.ext) << c.path;
    EXPECT_EQ(c.size, int64_t(file(i).size()));
    EXPECT_EQ(sha256(bytesOf(path.string(), c)), sha256(file(i)));
  }
  EXPECT_EQ(byStart.size(), std::size(kSamples)) << "a file's inside was carved as a file of its own";
}

// A copy cut by the end of the medium is carved as the whole part of it that still holds
// together (tags whose back-sizes agree, elements that fit), never past the cut; a header
// alone is no file. One scan per sample and cut.
class DeepScanVideoContainersCutTest : public DeepScanVideoContainersTest,
                                       public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(DeepScanVideoContainersCutTest, ACutCopyEndsWithinTheCut) {
  if (!toolPresent()) GTEST_SKIP() << "ffmpeg makes the samples";
  const auto [index, headerOnly] = GetParam();
  const std::string& sample = file(index);
  ASSERT_FALSE(sample.empty()) << kSamples[index].kind << " was not made";
  const size_t keep = headerOnly ? 40 : sample.size() * 3 / 5;
  const std::string bytes = std::string(4096, '\0') + sample.substr(0, keep);
  const std::filesystem::path path = dir / "cut.img";
  testing_support::writeFile(path, bytes);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(readFile(path), bytes) << "the scan changed its source";
  const std::vector<Carved> found = carved(scan);
  if (headerOnly) {
    EXPECT_TRUE(found.empty()) << found[0].path;
    return;
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].start, 4096);
  EXPECT_GT(found[0].size, 0);
  EXPECT_LE(found[0].size, int64_t(keep));
  EXPECT_EQ(bytesOf(path.string(), found[0]), sample.substr(0, size_t(found[0].size)));
}

INSTANTIATE_TEST_SUITE_P(EachSample, DeepScanVideoContainersCutTest,
                         ::testing::Combine(::testing::Range(size_t(0), std::size(kSamples)),
                                            ::testing::Bool()));

}  // namespace
