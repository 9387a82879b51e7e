// Sources that answer slowly, served through the project's FUSE program with every read
// logged: a media reload reads nothing again of a source whose identity did not change (a
// plain file, a disk image, a loop device over the file); a scan's saves at its start and end do not sample the source again; a file that
// goes away leaves its scan without a medium until it is back, and is read again then; and a saved scan of a disk
// image finds its file again after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/media/media_checksum.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/loop_device.h"

namespace {

namespace fs = std::filesystem;
using engine_testing::EngineHandle;
using testing_support::FaultyFuse;
using testing_support::TempDir;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// A slow start, where every reload and every scan reads first.
const std::vector<std::string> kSlowStart = {"--slow", "0:65536:50"};

// A new process starts with an empty media list: the records of the engine before go.
void forgetListedMedia() { engine_testing::FreeListedMedia().TearDown(); }

std::shared_ptr<TL::Disk> find(EngineHandle& h, const std::string& path) {
  for (const auto& disk : h.engine->CopyDisks())
    if (disk->filePath().bytes() == path || disk->rawPath() == path) return disk;
  return nullptr;
}

// The scan of the engine's list made from that medium; null when there is none.
std::shared_ptr<TL::Scan> scanOf(EngineHandle& h, const std::string& mediaName) {
  for (const auto& scan : h.engine->CopyScans())
    if (scan->mediaNameText() == mediaName) return scan;
  return nullptr;
}

// The floppy fixture unpacked into a folder of the test's, its digest, and the FUSE program
// serving it with a slow start.
struct ServedFloppy {
  fs::path image;
  std::string before;
  std::unique_ptr<FaultyFuse> fuse;
};

// Serves the floppy fixture from dir; the test is skipped when the FUSE program or the
// fixture is missing.
void serveFloppy(const TempDir& dir, ServedFloppy* floppy) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  floppy->image = testing_support::gunzipFixture("images/floppy-dc42.image.gz", dir.path(), "floppy.image");
  REQUIRE_FIXTURE(!floppy->image.empty(), "images/floppy-dc42.image.gz");
  floppy->before = testing_support::sha256OfFile(floppy->image);
  floppy->fuse = std::make_unique<FaultyFuse>(dir, floppy->image, kSlowStart);
  ASSERT_TRUE(floppy->fuse->ready());
}

// Adds the served image to the engine and quick-scans it: the name of its medium in that one
// scan, empty (the failure noted) when a step failed.
std::string quickScanned(EngineHandle& h, const std::string& file) {
  std::shared_ptr<TL::Disk> disk;
  if (h.engine->AddDiskImage(norvale::u8string(file.c_str()))) disk = h.reloadAndFind(file);
  EXPECT_TRUE(disk) << file;
  if (!disk) return {};
  const int status = h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd");
  EXPECT_EQ(status, 0);
  const auto scans = h.engine->CopyScans();
  EXPECT_EQ(scans.size(), 1u);
  return status == 0 && scans.size() == 1 ? scans.front()->mediaNameText() : std::string();
}

// The places a medium of that size is sampled for its checksum, past the first (which the
// scans read anyway).
std::vector<long long> samplePlaces(long long size) {
  const long long step = (size - (kMediaChecksumSampleSize + 1)) / 7680 * 512;
  std::vector<long long> places;
  for (int k = 1; k < kMediaChecksumCount; ++k) places.push_back(k * step);
  return places;
}

TEST(SlowSource, ReloadsAndScanSavesReadNothingOfASourceThatDidNotChange) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* kind;
    const char* fixture;
    bool loopDevice;
    bool samplesAtFileOffsets;  // the medium's bytes lie at the same offsets in the file
  };
  const Case cases[] = {
      {"plain file", "fat32.img", false, true},
      {"disk image", "floppy-dc42.image", false, false},
      {"loop device over the file", "fat16.img", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const fs::path image = testing_support::gunzipFixture(std::string("images/") + c.fixture + ".gz", dir.path(), c.fixture);
    REQUIRE_FIXTURE(!image.empty(), c.fixture);
    const std::string before = testing_support::sha256OfFile(image);
    FaultyFuse fuse(dir, image, kSlowStart);
    ASSERT_TRUE(fuse.ready());
    testing_support::LoopDevice loop;
    if (c.loopDevice) {
      if (const std::string why = testing_support::loopUnavailable(); !why.empty()) {
        std::printf("loop device case skipped: %s\n", why.c_str());
        continue;
      }
      ASSERT_TRUE(loop.attach(dir, fuse.file(), "-r"));
    }
    const std::string source = c.loopDevice ? loop.path() : fuse.file();
    EngineHandle h(c.loopDevice);
    ASSERT_TRUE(h.engine);
    h.callbacks.keepDevice = c.loopDevice ? source : std::string();
    if (!c.loopDevice) ASSERT_NE(TL::addSourceFile(*h.engine, norvale::u8string(source.c_str())), TL::AddedSource::None);

    // The first reload reads the source; the next ones read nothing of it.
    std::shared_ptr<TL::Disk> disk = h.reloadAndFind(source);
    ASSERT_TRUE(disk);
    EXPECT_GT(fuse.readCount(), 0u);
    const size_t listed = fuse.readCount();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.reloadAndFind(source));
    EXPECT_EQ(fuse.readCount(), listed) << "a reload read the unchanged source again";

    // A quick scan reads its file system, but does not sample the source again when it
    // saves itself at its start and end.
    disk = find(h, source);
    ASSERT_TRUE(disk);
    ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
    const auto places = samplePlaces(static_cast<long long>(disk->size()));
    const auto reads = fuse.reads();
    for (size_t i = listed; c.samplesAtFileOffsets && i < reads.size(); ++i)
      EXPECT_EQ(std::count(places.begin(), places.end(), reads[i].first), 0)
          << "the scan sampled the source again at " << reads[i].first;
    const size_t scanned = fuse.readCount();
    ASSERT_TRUE(h.reloadAndFind(source));
    EXPECT_EQ(fuse.readCount(), scanned);

    // A range set on the medium (the drive parameters) reads other sectors: the next reload
    // reads its table again.
    disk = find(h, source);
    ASSERT_TRUE(disk);
    MediaParams params;
    ASSERT_EQ(h.engine->MediaGetParams(disk->mediaId(), &params), 0);
    ASSERT_EQ(h.engine->MediaSetParams(disk->mediaId(), MediaRange{0, params.orig_stop_pos / 2}), 0);
    ASSERT_TRUE(h.reloadAndFind(source));
    EXPECT_GT(fuse.readCount(), scanned);

    h.engine.reset();
    forgetListedMedia();
    loop.detach();
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

// A disk image whose file goes away (its drive unplugged) leaves its scan without a medium:
// nothing can be recovered from it until the file is back, and then its scan is whole again.
TEST(SlowSource, AScanOfAnImageThatGoesAwayHasNoMediumUntilItComesBack) {
  TempDir dir;
  ServedFloppy floppy;
  ASSERT_NO_FATAL_FAILURE(serveFloppy(dir, &floppy));
  if (IsSkipped()) return;
  FaultyFuse& fuse = *floppy.fuse;
  {
    EngineHandle h;
    const std::string name = quickScanned(h, fuse.file());
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(scanOf(h, name)->isMediaReady());

    fuse.stop();
    h.reloadAndFind(fuse.file());
    EXPECT_FALSE(find(h, fuse.file())) << "a file that is gone is not listed";
    ASSERT_TRUE(scanOf(h, name));
    EXPECT_FALSE(scanOf(h, name)->isMediaReady());
    EXPECT_EQ(scanOf(h, name)->mediaStateString(), "No Media");

    // Served again (a new mount, as a drive plugged in again), it is read again.
    ASSERT_TRUE(fuse.start());
    const size_t served = fuse.readCount();
    ASSERT_TRUE(h.reloadAndFind(fuse.file()));
    EXPECT_GT(fuse.readCount(), served);
    EXPECT_TRUE(scanOf(h, name)->isMediaReady());
    EXPECT_EQ(scanOf(h, name)->info().media_id, find(h, fuse.file())->mediaId());
  }
  forgetListedMedia();
  EXPECT_EQ(testing_support::sha256OfFile(floppy.image), floppy.before);
}

// The engine lists only the files added in its own run: a saved scan of a disk image must
// find the image again where it was, at the first reload after a restart.
TEST(SlowSource, ASavedScanOfAnImageFindsItsFileAfterARestart) {
  TempDir dir;
  ServedFloppy floppy;
  ASSERT_NO_FATAL_FAILURE(serveFloppy(dir, &floppy));
  if (IsSkipped()) return;
  FaultyFuse& fuse = *floppy.fuse;
  // Both runs work in the same folders.
  const fs::path home = dir / "home";
  std::string name;
  {
    EngineHandle first(false, home);
    name = quickScanned(first, fuse.file());
    ASSERT_FALSE(name.empty());
  }
  forgetListedMedia();
  {
    EngineHandle second(false, home);
    ASSERT_EQ(second.engine->CopyScans().size(), 1u);
    ASSERT_TRUE(second.reloadAndFind(fuse.file())) << "the image is listed again for its scan";
    ASSERT_TRUE(scanOf(second, name));
    EXPECT_TRUE(scanOf(second, name)->isMediaReady()) << scanOf(second, name)->mediaStateString();
    // Listed once, however many reloads follow.
    ASSERT_TRUE(second.reloadAndFind(fuse.file()));
    size_t listed = 0;
    for (const auto& disk : second.engine->CopyDisks()) listed += disk->filePath().bytes() == fuse.file();
    EXPECT_EQ(listed, 1u);
  }
  forgetListedMedia();
  EXPECT_EQ(testing_support::sha256OfFile(floppy.image), floppy.before);
}

}  // namespace
