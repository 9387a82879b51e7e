// The engine's deep scan with every file type on, as the headless scan driver runs it
// (--scan deep --every-type --recover): video files ffmpeg writes, laid between random bytes,
// are listed and recovered whole, byte for byte, and nothing of theirs comes back as a piece.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "bench/every_type.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using engine_testing::EngineHandle;
using testing_support::readFile;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// The file ffmpeg writes with these arguments, or empty when it fails.
std::string ffmpeg(const fs::path& folder, const std::string& name, const std::string& args) {
  const fs::path out = folder / name;
  const std::string command = "ffmpeg -v quiet -nostdin -y " + args + " '" + out.string() + "' >/dev/null 2>&1";
  if (testing_support::runCommand(command) != 0) return {};
  return readFile(out);
}

TEST(DeepScanEveryType, TheoraVorbisOggAndVobAreRecoveredWhole) {
  if (!testing_support::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg makes the samples";
  testing_support::TempDir dir;
  const std::string sources =
      "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
      "-pix_fmt yuv420p ";
  const std::string ogg = ffmpeg(dir.path(), "tv.ogg", sources + "-c:v libtheora -c:a libvorbis -f ogg");
  const std::string vob = ffmpeg(dir.path(), "a.vob", sources + "-f vob");
  ASSERT_FALSE(ogg.empty()) << "ffmpeg wrote no Theora and Vorbis Ogg";
  ASSERT_FALSE(vob.empty()) << "ffmpeg wrote no VOB";

  // Each file at a block start, with random bytes before, between and after.
  std::mt19937 random(7);
  std::string image;
  auto filler = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) image += char(random() & 0xFF);
  };
  filler(64 * 1024);
  for (const std::string* file : {&ogg, &vob}) {
    image += *file;
    filler(40000 + (512 - (image.size() + 40000) % 512) % 512);
  }
  filler(64 * 1024);
  const fs::path path = dir / "av.img";
  testing_support::writeFile(path, image);

  EngineHandle h;
  ASSERT_TRUE(h.engine);
  bench::enableEveryType();
  auto disk = h.addFile(path);
  ASSERT_TRUE(disk);
  ASSERT_EQ(h.run([&] { h.engine->beginDeepScan(*disk); }, "ScanEnd"), 0);
  auto scans = h.engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);
  auto roots = h.engine->ScanChildren(*scans[0]);
  ASSERT_FALSE(roots.empty());
  for (const auto& root : roots) h.engine->SelectNode({Keyref::fromValue(root->keyref()), Keyref{-1, 0xff}}, 1);
  RecoverSettings settings;
  settings.destination = norvale::u8string((dir / "out").string().c_str());
  settings.merge = true;
  ASSERT_EQ(h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd"), 0);

  // Every recovered movie and Ogg file, by its path below the recovery folder.
  std::map<std::string, std::string> kept;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), dir / "out").string();
    if (relative.find("/Movies/") != std::string::npos || relative.find("/Audio/Ogg/") != std::string::npos)
      kept[relative] = readFile(entry.path());
  }
  std::string names;
  for (const auto& [relative, bytes] : kept) names += " " + relative;
  ASSERT_EQ(kept.size(), 2u) << "a file came back in pieces, or not at all:" << names;
  for (const auto& [relative, bytes] : kept) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(bytes, relative.find("/Audio/Ogg/") != std::string::npos ? ogg : vob);
  }
  EXPECT_EQ(readFile(path), image) << "the scan changed its source";
}

}  // namespace
