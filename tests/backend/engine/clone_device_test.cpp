// Clones of real block devices (loop devices over images in the test's folder) through the
// engine, the destinations it refuses, and clones of a file served through FUSE whose reads
// fail or stall in given ranges, read exactly as a damaged drive would be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/engine/clone.h"
#include "backend/media/media.h"
#include "common/progress.h"
#include "common/status.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/loop_device.h"

namespace {

using engine_testing::EngineHandle;
using testing_support::FaultyFuse;
using testing_support::LoopDevice;
using testing_support::TempDir;
constexpr int64_t kChunk = kCloneChunkSize;

const auto* const kFreeMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

std::vector<uint8_t> patterned(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Bytes of a file or device, read past any cache.
std::vector<uint8_t> readAll(const std::string& path, size_t size) {
  std::vector<uint8_t> out(size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

CloneOptions options(int32_t strategy, int8_t fill = 0) {
  CloneOptions o;
  o.strategy = strategy;
  o.fillByte = fill;
  return o;
}

class CloneDeviceTest : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string why = testing_support::loopUnavailable({"mkfs.vfat"});
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // An engine that lists the machine's drives, loop devices included.
  static std::unique_ptr<EngineHandle> deviceEngine() {
    auto handle = std::make_unique<EngineHandle>(true);
    handle->callbacks.ignoreDisks = false;
    return handle;
  }
};

// A loop device cloned through the engine into a new image file and onto another loop
// device: both copies byte-equal, the source unchanged, and none of the destination's pages
// left in the kernel's cache, where a later read would find them instead of the copy.
TEST_F(CloneDeviceTest, LoopDeviceClonesToAnImageFileAndAnotherLoopDevice) {
  TempDir dir;
  const size_t size = 48 * kChunk + 4096;
  const std::vector<uint8_t> source = patterned(size, 7);
  writeFile(dir / "source.img", source);
  ASSERT_TRUE(testing_support::makeImage(dir / "target.img", size + 8192, 0xEE));
  LoopDevice from(dir, dir / "source.img");
  LoopDevice to(dir, dir / "target.img");
  ASSERT_FALSE(from.path().empty());
  ASSERT_FALSE(to.path().empty());

  auto handle = deviceEngine();
  ASSERT_TRUE(handle->engine);
  const auto src = handle->reloadAndFind(from.path());
  const auto dst = handle->reloadAndFind(to.path());
  ASSERT_TRUE(src && dst);
  EXPECT_EQ(handle->engine->CloneQual(*src, false).count(dst->mediaId()), 0u);

  const auto file = dir / "copy.img";
  EXPECT_EQ(handle->run([&] { handle->engine->beginCloneToFile(*src, norvale::u8string(file.c_str()), options(kCloneSegment)); },
                        "CloneEnd"), 0);
  EXPECT_EQ(readAll(file.string(), size + 1), source);

  // Held open across the clone (the reverse order writes through the kernel's cache): after
  // it, reads through the device come from the drive, not from pages the clone left.
  const int held = ::open(to.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  EXPECT_EQ(handle->run([&] { handle->engine->beginClone(*src, *dst, options(kCloneReverse)); }, "CloneEnd"), 0);
  const size_t marked = size / 2 / 4096 * 4096;
  EXPECT_TRUE(testing_support::readsReachTheImage(held, to.image(), static_cast<off_t>(marked)));
  ::close(held);
  std::vector<uint8_t> target = readAll(to.path(), size + 8192);
  ASSERT_EQ(target.size(), size + 8192);
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + marked, target.begin()));
  EXPECT_TRUE(std::equal(source.begin() + marked + 4096, source.end(), target.begin() + marked + 4096));
  EXPECT_TRUE(std::all_of(target.begin() + static_cast<long>(size), target.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(readAll(from.path(), size + 1), source);
  // Start and end bracket every clone.
  const auto names = handle->callbacks.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "CloneStart"), 2);
}

// A clone onto a drive whose volume is mounted ends with the drive read again: the list shows
// what the clone wrote, under its own name, and no longer the volume it unmounted.
TEST_F(CloneDeviceTest, TheListShowsTheClonedDriveWhenTheCloneEnds) {
  TempDir dir;
  ASSERT_TRUE(testing_support::makeImage(dir / "source.img", 32 << 20));
  ASSERT_TRUE(testing_support::makeImage(dir / "target.img", 32 << 20));
  ASSERT_EQ(testing_support::runCommand("mkfs.vfat -n CLONED '" + (dir / "source.img").string() + "' >/dev/null 2>&1"), 0);
  ASSERT_EQ(testing_support::runCommand("mkfs.vfat -n OLDNAME '" + (dir / "target.img").string() + "' >/dev/null 2>&1"), 0);
  LoopDevice from(dir, dir / "source.img");
  LoopDevice to(dir, dir / "target.img");
  ASSERT_FALSE(from.path().empty());
  ASSERT_FALSE(to.path().empty());
  const std::string point = (dir / "old").string();
  const bool mounted = to.mount(to.path(), point, "vfat");

  auto handle = deviceEngine();
  ASSERT_TRUE(handle->engine);
  const auto src = handle->reloadAndFind(from.path());
  const auto dst = handle->reloadAndFind(to.path());
  ASSERT_TRUE(src && dst);
  EXPECT_EQ(dst->name(), "OLDNAME");
  if (mounted) EXPECT_EQ(dst->volumePath().bytes(), point);

  const size_t reloads = handle->callbacks.countNamed("ReloadEnd");
  EXPECT_EQ(handle->run([&] { handle->engine->beginClone(*src, *dst, options(kCloneStraight)); }, "CloneEnd"), 0);
  // The windows hear of the new list right after the clone's end, from the same thread: wait
  // for it rather than race it.
  EXPECT_TRUE(handle->callbacks.waitForNamed("ReloadEnd", reloads + 1));
  std::shared_ptr<TL::Disk> listed;
  for (const auto& entry : handle->engine->CopyDisks())
    if (entry->rawPath() == to.path()) listed = entry;
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->name(), "CLONED");
  EXPECT_EQ(listed->volumePath().bytes(), "");
  const auto names = handle->callbacks.names();
  EXPECT_NE(std::find(std::find(names.begin(), names.end(), "CloneEnd"), names.end(), "ReloadEnd"), names.end());
}

// A drive smaller than the source is offered for a partial clone with the difference in the
// units the media lists give sizes in: 33.6 MB less 16.8 MB is 16.8 MB (not "16 MB").
TEST_F(CloneDeviceTest, ASmallerDriveIsSmallerByTheDifferenceOfTheSizesShown) {
  TempDir dir;
  ASSERT_TRUE(testing_support::makeImage(dir / "source.img", 32 << 20));
  ASSERT_TRUE(testing_support::makeImage(dir / "small.img", 16 << 20));
  LoopDevice from(dir, dir / "source.img");
  LoopDevice to(dir, dir / "small.img");
  ASSERT_FALSE(from.path().empty());
  ASSERT_FALSE(to.path().empty());
  auto handle = deviceEngine();
  ASSERT_TRUE(handle->engine);
  const auto src = handle->reloadAndFind(from.path());
  const auto dst = handle->reloadAndFind(to.path());
  ASSERT_TRUE(src && dst);
  for (const bool allowSmaller : {true, false}) {
    const CloneQualificationMap qual = handle->engine->CloneQual(*src, allowSmaller);
    ASSERT_EQ(qual.count(dst->mediaId()), 1u);
    EXPECT_EQ(qual.at(dst->mediaId()).message, "The destination is smaller than the source by 16.8 MB.");
    EXPECT_EQ(qual.at(dst->mediaId()).allowed, allowSmaller);
  }
}

// Nothing behind the source is ever a destination: the loop device's backing file (by its
// name, a hard link or a symbolic link), another loop device over the same file, a loop
// device over a file added as the source, and a volume stored in the source's file. Each
// clone is refused before anything is written; the source keeps its bytes.
TEST_F(CloneDeviceTest, NothingBehindTheSourceIsEverWritten) {
  if (!testing_support::haveProgram("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 is not installed";
  TempDir dir;
  const size_t size = 4 << 20;
  const std::vector<uint8_t> source = patterned(size, 5);
  writeFile(dir / "source.img", source);
  LoopDevice from(dir, dir / "source.img");
  LoopDevice twin(dir, dir / "source.img");
  ASSERT_FALSE(from.path().empty());
  ASSERT_FALSE(twin.path().empty());
  std::filesystem::create_hard_link(dir / "source.img", dir / "hard.img");
  std::filesystem::create_symlink(dir / "source.img", dir / "soft.img");
  // A volume stored in a file, mounted through a loop device of its own.
  ASSERT_TRUE(testing_support::makeImage(dir / "volume.img", 16 << 20));
  ASSERT_EQ(testing_support::runCommand("mkfs.ext4 -q -F '" + (dir / "volume.img").string() + "' >/dev/null 2>&1"), 0);
  LoopDevice volume(dir, dir / "volume.img");
  ASSERT_TRUE(volume.mount(volume.path(), (dir / "mounted").string(), "ext4"));

  auto handle = deviceEngine();
  ASSERT_TRUE(handle->engine);
  const auto fileSource = handle->addFile(dir / "source.img");
  const auto volumeSource = handle->addFile(dir / "volume.img");
  const auto drive = handle->reloadAndFind(from.path());
  const auto twinDrive = handle->reloadAndFind(twin.path());
  ASSERT_TRUE(fileSource && volumeSource && drive && twinDrive);

  const std::string overlap = "The clone source and destination overlap, so writing to the destination could alter the source.";
  struct DriveCase {
    const char* what;
    std::shared_ptr<TL::Disk> source, destination;
  };
  for (const DriveCase& c : {DriveCase{"another loop device over the same file", drive, twinDrive},
                             DriveCase{"a loop device over the source's file", fileSource, drive}}) {
    SCOPED_TRACE(c.what);
    const CloneQualificationMap qual = handle->engine->CloneQual(*c.source, true);
    ASSERT_EQ(qual.count(c.destination->mediaId()), 1u);
    EXPECT_EQ(qual.at(c.destination->mediaId()).message, overlap);
    EXPECT_EQ(handle->run([&] { handle->engine->beginClone(*c.source, *c.destination, options(kCloneStraight)); },
                          "CloneEnd"), status::kFailed);
  }
  struct FileCase {
    const char* what;
    std::shared_ptr<TL::Disk> source;
    std::filesystem::path destination;
  };
  for (const FileCase& c : {FileCase{"the loop device's backing file", drive, dir / "source.img"},
                            FileCase{"a hard link to it", drive, dir / "hard.img"},
                            FileCase{"a symbolic link to it", drive, dir / "soft.img"},
                            FileCase{"a volume stored in the source", volumeSource, dir / "mounted" / "copy.img"}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(handle->run([&] { handle->engine->beginCloneToFile(*c.source, norvale::u8string(c.destination.c_str()), options(kCloneStraight)); },
                          "CloneEnd"), status::kFailed);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "mounted" / "copy.img"));
  EXPECT_EQ(readAll((dir / "source.img").string(), size + 1), source);
  EXPECT_EQ(readAll(from.path(), size + 1), source);
}

// Destinations the engine never writes: the source itself, a read-only drive, the drive
// holding the workspace, a drive a running scan reads, and a mounted drive whose file system
// stays busy. Each is refused (by the qualification and again by the worker) and left as it
// was; an idle mounted drive is unmounted and written.
TEST_F(CloneDeviceTest, RefusedDestinationsStayUnwritten) {
  TempDir dir;
  const size_t size = 8 << 20;
  const std::vector<uint8_t> source = patterned(size, 11);
  writeFile(dir / "source.img", source);
  ASSERT_TRUE(testing_support::makeImage(dir / "ro.img", size, 0x11));
  ASSERT_TRUE(testing_support::makeImage(dir / "ws.img", size, 0));
  ASSERT_TRUE(testing_support::makeImage(dir / "busy.img", size, 0));
  ASSERT_TRUE(testing_support::makeImage(dir / "idle.img", size, 0));
  LoopDevice from(dir, dir / "source.img");
  LoopDevice ro(dir, dir / "ro.img", "-r");
  LoopDevice ws(dir, dir / "ws.img");
  LoopDevice busy(dir, dir / "busy.img");
  LoopDevice idle(dir, dir / "idle.img");
  for (LoopDevice* d : {&ws, &busy, &idle}) {
    ASSERT_FALSE(d->path().empty());
    ASSERT_EQ(testing_support::runCommand("mkfs.vfat " + d->path() + " >/dev/null 2>&1"), 0);
  }
  std::filesystem::create_directories(dir / "ws");
  std::filesystem::create_directories(dir / "busy");
  std::filesystem::create_directories(dir / "idle");
  ASSERT_TRUE(ws.mount(ws.path(), (dir / "ws").string(), "vfat"));
  ASSERT_TRUE(busy.mount(busy.path(), (dir / "busy").string(), "vfat"));
  ASSERT_TRUE(idle.mount(idle.path(), (dir / "idle").string(), "vfat"));
  const int held = ::open((dir / "busy" / "held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);

  auto handle = deviceEngine();
  ASSERT_TRUE(handle->engine);
  std::filesystem::create_directories(dir / "ws" / "space");
  ASSERT_EQ(handle->engine->SetWorkspace(norvale::u8string((dir / "ws" / "space").c_str())), 0);
  const auto src = handle->reloadAndFind(from.path());
  const auto roDisk = handle->reloadAndFind(ro.path());
  const auto wsDisk = handle->reloadAndFind(ws.path());
  const auto busyDisk = handle->reloadAndFind(busy.path());
  const auto idleDisk = handle->reloadAndFind(idle.path());
  ASSERT_TRUE(src && roDisk && wsDisk && busyDisk && idleDisk);

  const CloneQualificationMap qual = handle->engine->CloneQual(*src, false);
  struct Case {
    std::shared_ptr<TL::Disk> disk;
    const char* message;  // null: not refused by the qualification, but by the unmount step
    int status;
  };
  const Case cases[] = {
      {src, "The clone source and destination cannot be the same.", status::kFailed},
      {roDisk, "The destination is read only.", status::kFailed},
      {wsDisk, "The destination contains the workspace folder.", status::kFailed},
      {busyDisk, nullptr, status::kUnmountFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk->rawPath());
    const std::vector<uint8_t> before = readAll(c.disk->rawPath(), size);
    if (c.message) {
      ASSERT_EQ(qual.count(c.disk->mediaId()), 1u);
      EXPECT_EQ(qual.at(c.disk->mediaId()).message, c.message);
      EXPECT_FALSE(qual.at(c.disk->mediaId()).allowed);
    } else {
      EXPECT_EQ(qual.count(c.disk->mediaId()), 0u);
    }
    EXPECT_EQ(handle->run([&] { handle->engine->beginClone(*src, *c.disk, options(kCloneStraight)); }, "CloneEnd"),
              c.status);
    // The refusal is the clone's reason, as the person is told it.
    if (c.message) EXPECT_EQ(handle->engine->LastFailureReason(), c.message);
    // Mounted file systems change under their own use (the engine's log in the workspace);
    // what matters is that no byte of the source arrived.
    const std::vector<uint8_t> after = readAll(c.disk->rawPath(), size);
    if (c.disk == src || c.disk == roDisk)
      EXPECT_EQ(after, before);
    else
      EXPECT_FALSE(std::search(after.begin(), after.end(), source.begin() + 4096, source.begin() + 4096 + 64) != after.end());
  }
  ::close(held);

  // A running scan's medium is refused too.
  CloneGuards guards;
  guards.scanning = [&](const Media* m) { return media_get_id(m) == idleDisk->mediaId(); };
  const CloneQualEntry scanned = clone_qualify_one(media_with_id(idleDisk->mediaId()),
                                                   media_with_id(src->mediaId()), false, guards);
  EXPECT_EQ(scanned.level, kCloneBlocked);
  EXPECT_EQ(scanned.message, "The destination is being scanned.");

  // Without a source only what is never writable objects.
  const CloneQualificationMap plain = handle->engine->CloneQual();
  EXPECT_EQ(plain.count(roDisk->mediaId()), 1u);
  EXPECT_EQ(plain.count(idleDisk->mediaId()), 0u);

  // Mounted but idle: unmounted, then written.
  EXPECT_EQ(handle->run([&] { handle->engine->beginClone(*src, *idleDisk, options(kCloneBisect)); }, "CloneEnd"), 0);
  EXPECT_EQ(readAll(idle.path(), size), source);
  EXPECT_FALSE(clone_device_mounted(idle.path()));
  EXPECT_EQ(readAll(from.path(), size), source);
}

// The FUSE-served damaged file: each strategy copies every readable sector, fills and lists
// every unreadable one, and keeps the data of slow reads.
TEST(CloneFuseTest, EveryStrategyRescuesEveryReadableSectorOfAFailingFile) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const int64_t size = 24 * kChunk + 1536;
  const std::vector<uint8_t> source = patterned(static_cast<size_t>(size), 3);
  writeFile(dir / "source.img", source);
  const std::vector<std::pair<int64_t, int64_t>> bad = {
      {2 * kChunk + 512, 2 * kChunk + 1536}, {7 * kChunk - 4096, 7 * kChunk + 4096}, {size - 1536, size - 1024}};
  std::vector<std::string> args;
  for (const auto& [a, b] : bad) args.insert(args.end(), {"--bad", std::to_string(a) + ":" + std::to_string(b)});
  args.insert(args.end(), {"--slow", std::to_string(15 * kChunk) + ":" + std::to_string(15 * kChunk + 512) + ":60"});
  FaultyFuse fuse(dir, dir / "source.img", args);
  ASSERT_TRUE(fuse.ready());
  clone_set_slow_read_micros(40000);
  progress_reset();
  for (int32_t strategy : {kCloneStraight, kCloneReverse, kCloneBisect, kCloneSegment}) {
    SCOPED_TRACE(clone_strategy_name(strategy));
    Media* media = media_new_with_path(fuse.file().c_str());
    ASSERT_NE(media, nullptr);
    const auto copy = dir / "copy.img";
    CloneReport report;
    CloneOptions o = options(strategy, static_cast<int8_t>(0xA5));
    o.createDestinationFile = true;
    ASSERT_EQ(clone_media(media, 0, size, copy.c_str(), 0, size, o, &report), 0);
    media_free(&media);
    const std::vector<uint8_t> out = readAll(copy.string(), static_cast<size_t>(size));
    ASSERT_EQ(out.size(), source.size());
    for (int64_t i = 0; i < size; ++i) {
      bool unreadable = false;
      for (const auto& [a, b] : bad) unreadable = unreadable || (i >= a && i < b);
      ASSERT_EQ(out[i], unreadable ? 0xA5 : source[i]) << "byte " << i;
    }
    EXPECT_EQ(report.unreadable, bad);
    if (strategy == kCloneBisect || strategy == kCloneSegment) EXPECT_GE(report.slowReads, 1);
  }
  clone_set_slow_read_micros(kCloneSlowReadMicros);
  EXPECT_EQ(readAll((dir / "source.img").string(), static_cast<size_t>(size)), source);
}

// Through the engine's command, a clone that read around unreadable bytes ends with 0 and
// counts them, so that the window can say the copy is not whole.
TEST(CloneFuseTest, TheEnginesCloneCountsTheBytesItCouldNotRead) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 || !testing_support::haveProgram("fusermount3"))
    GTEST_SKIP() << "needs root, /dev/fuse and fusermount3";
  // The server starts before the engine's threads do: it is forked.
  TempDir dir;
  const int64_t size = 8 * kChunk;
  writeFile(dir / "source.img", patterned(static_cast<size_t>(size), 5));
  FaultyFuse fuse(dir, dir / "source.img",
                  {"--bad", std::to_string(kChunk + 512) + ":" + std::to_string(kChunk + 2560), "--bad",
                   std::to_string(5 * kChunk) + ":" + std::to_string(5 * kChunk + 512)});
  ASSERT_TRUE(fuse.ready());
  EngineHandle handle;
  ASSERT_TRUE(handle.engine);
  const auto disk = handle.addFile(fuse.file());
  ASSERT_TRUE(disk);
  CloneOptions o = options(kCloneStraight, 0);
  o.createDestinationFile = true;
  const auto copy = handle.dir / "copy.img";
  EXPECT_EQ(handle.run([&] { handle.engine->beginCloneToFile(*disk, norvale::u8string(copy.c_str()), o); }, "CloneEnd"),
            0);
  EXPECT_EQ(handle.callbacks.cloneUnreadable, 2048 + 512);
  EXPECT_EQ(handle.callbacks.cloneUnwritten, 0);
}

}  // namespace
