// A drive that goes away in the middle of a recovery. Volumes of each file system are built
// in the test and served through the project's FUSE program, which stops answering after a
// number of reads (every later read fails, with ENXIO as a device gone, or with EIO as a drive
// gone from the bus gives); the same volume served intact is recovered first, and its reads
// counted, so that the drive goes half way through the recovery. The recovery stops within a
// few failed requests, says that the drive stopped answering, keeps the files it wrote (byte
// for byte those of the intact run), writes nothing for what it had not reached (no file filled
// with zeros) and names every such file; the source keeps its bytes. Served again intact (the
// drive back), the same recovery run again adds what was missing under the files' own names,
// and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backend/engine/tl_engine.h"
#include "common/error_list.h"
#include "common/failing_reads.h"
#include "common/file_layer.h"
#include "common/status.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/backend/media/media_read_test_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using engine_testing::EngineHandle;
using testing_support::FaultyFuse;
using testing_support::TempDir;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// Files of 40 to 313 KiB in two folders: enough of them for the copy threads (32 files or more).
std::map<std::string, std::string> testFiles() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i)
    files[std::string(i % 2 ? "odd" : "even") + "/file" + std::to_string(i) + ".bin"] =
        media_read_test::prngBytes(40960 + 7000 * static_cast<size_t>(i), 100 + i);
  return files;
}

// Writes the files into a mounted volume.
void writeFiles(const fs::path& mount) {
  for (const auto& [name, bytes] : testFiles()) {
    fs::create_directories((mount / name).parent_path());
    testing_support::writeFile(mount / name, bytes);
  }
}

// A volume of the kind holding the test's files (HFS+: the listing bench's writer, 300 files
// of one block each), or an empty path with why in *reason.
fs::path buildVolume(const std::string& kind, const TempDir& dir, std::string* reason) {
  const fs::path image = dir.path() / (kind + ".img");
  const fs::path mount = dir.path() / ("mnt-" + kind);
  fs::create_directories(mount);
  const std::string img = "'" + image.string() + "'";
  const std::string mnt = "'" + mount.string() + "'";
  if (kind == "fat") {
    if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy")) {
      *reason = "mkfs.fat and mtools are needed";
      return {};
    }
    if (testing_support::runCommand("truncate -s 32M " + img + " && mkfs.fat " + img + " >/dev/null 2>&1") != 0) {
      *reason = "mkfs.fat failed";
      return {};
    }
    const fs::path staging = dir.path() / "staging";
    writeFiles(staging);
    if (testing_support::runCommand("mcopy -s -i " + img + " '" + (staging / "even").string() + "' '" +
                                    (staging / "odd").string() + "' ::/ >/dev/null 2>&1") != 0) {
      *reason = "mcopy failed";
      return {};
    }
    return image;
  }
  if (kind == "exfat") {
    // exfat-fuse mounts only a block device.
    if (const std::string why = testing_support::loopUnavailable({"mkfs.exfat", "mount.exfat-fuse"}); !why.empty()) {
      *reason = why;
      return {};
    }
    if (testing_support::runCommand("truncate -s 32M " + img + " && mkfs.exfat -L GONE " + img + " >/dev/null 2>&1") !=
        0) {
      *reason = "mkfs.exfat failed";
      return {};
    }
    testing_support::LoopDevice loop(dir, image);
    if (!loop.mount(loop.path(), mount.string(), "exfat-fuse")) {
      *reason = "exfat-fuse did not mount the volume";
      return {};
    }
    writeFiles(mount);
    return image;  // unmounted and detached here
  }
  if (kind == "ntfs") {
    for (const char* tool : {"mkntfs", "ntfs-3g"})
      if (!testing_support::haveProgram(tool)) {
        *reason = std::string(tool) + " is not installed";
        return {};
      }
    if (testing_support::runCommand("truncate -s 32M " + img + " && mkntfs -F -f -q -L gone " + img +
                                    " >/dev/null 2>&1 && ntfs-3g " + img + " " + mnt) != 0) {
      *reason = "mkntfs or ntfs-3g failed";
      return {};
    }
    writeFiles(mount);
    if (testing_support::runCommand("umount " + mnt) != 0) {
      *reason = "umount failed";
      return {};
    }
    return image;
  }
  // HFS+
  if (!testing_support::haveProgram("python3")) {
    *reason = "python3 is needed";
    return {};
  }
  if (testing_support::runCommand("python3 '" + (testing_support::sourceDir() / "bench/hfsplus_bench_image.py").string() +
                                  "' " + img + " 300 >/dev/null") != 0) {
    *reason = "hfsplus_bench_image.py failed";
    return {};
  }
  return image;
}

struct Outcome {
  int scanStatus = -1;
  int recoverStatus = -1;
  size_t scanReads = 0;   // requests the scan made of the drive
  size_t totalReads = 0;  // and with the recovery's
  RecoverInfo info;
  std::string reason;                // the engine's words for the failure
  std::vector<std::string> losses;  // the error list's lines after the recovery
  std::vector<std::pair<long long, long long>> failed;
};

// Quick-scans the served file through a new engine and recovers everything it found into
// out; then, when given, runs `after` with the engine and the recovery's settings.
using After = std::function<void(EngineHandle&, int64_t scan, const RecoverSettings&)>;
Outcome scanAndRecover(FaultyFuse& fuse, const fs::path& out, const After& after = nullptr) {
  Outcome r;
  EngineHandle h;
  EXPECT_NE(TL::addSourceFile(*h.engine, norvale::u8string(fuse.file().c_str())), TL::AddedSource::None);
  const auto disk = h.reloadAndFind(fuse.file());
  EXPECT_TRUE(disk);
  if (!disk) return r;
  r.scanStatus = h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd");
  r.scanReads = fuse.readCount() + fuse.failedReads().size();
  const auto scans = h.engine->CopyScans();
  EXPECT_EQ(scans.size(), 1u);
  if (scans.size() != 1) return r;
  for (const auto& root : h.engine->ScanChildren(*scans[0]))
    EXPECT_EQ(h.engine->SelectNode({Keyref::fromValue(root->keyref()), Keyref{-1, 0xff}}, 1), 0);
  RecoverSettings settings;
  settings.destination = norvale::u8string(out.string().c_str());
  settings.merge = true;
  r.recoverStatus = h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd");
  r.info = h.callbacks.recoverInfo;
  r.reason = h.engine->LastFailureReason();
  r.losses = error_list_losses();
  r.totalReads = fuse.readCount() + fuse.failedReads().size();
  r.failed = fuse.failedReads();
  if (after) after(h, scans[0]->keyref().value(), settings);
  return r;
}

// The regular files below root, by path relative to it.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = testing_support::readFile(e.path());
  return out;
}

// The file a stream's file ("NAME#3ASTREAM", an NTFS named stream kept beside its file) belongs to.
std::string streamOwner(const std::string& name) {
  const size_t at = name.find("#3A");
  return at == std::string::npos ? name : name.substr(0, at);
}

// The name a partial copy of relative path `name` would have: " (incomplete)" before the extension.
std::string wholeName(const std::string& partial) {
  const std::string mark = " (incomplete)";
  const size_t at = partial.find(mark);
  return at == std::string::npos ? partial : partial.substr(0, at) + partial.substr(at + mark.size());
}

struct GoneCase {
  const char* kind;
  const char* how;  // the errno of every read once the drive is gone
};

void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.kind << " with " << c.how; }

class DriveGoesAway : public testing::TestWithParam<GoneCase> {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    fs_testing::registerScanners();
  }
  TempDir dir_;
};

TEST_P(DriveGoesAway, MidRecoveryStopsAtOnceNamesWhatWasNotReachedAndARunAgainAddsIt) {
  const GoneCase& c = GetParam();
  std::string reason;
  const fs::path image = buildVolume(c.kind, dir_, &reason);
  if (image.empty()) {
    if (testing_support::underCI()) FAIL() << reason;
    GTEST_SKIP() << reason;
  }
  const std::string before = testing_support::sha256OfFile(image);

  const fs::path intactOut = dir_.path() / "intact";
  Outcome intact;
  {
    TempDir run;
    FaultyFuse fuse(run, image, {});
    ASSERT_TRUE(fuse.ready());
    intact = scanAndRecover(fuse, intactOut);
  }
  ASSERT_EQ(intact.scanStatus, 0);
  ASSERT_EQ(intact.recoverStatus, 0);
  const std::map<std::string, std::string> whole = filesBelow(intactOut);
  ASSERT_GE(whole.size(), 40u);
  ASSERT_GT(intact.totalReads, intact.scanReads + 8);

  // The drive goes half way through the recovery's requests.
  const size_t goneAfter = intact.scanReads + (intact.totalReads - intact.scanReads) / 2;
  const fs::path goneOut = dir_.path() / "gone";
  Outcome gone;
  // Once the drive is back (served again, intact), the same recovery run again.
  int againStatus = -1;
  RecoverInfo again;
  std::map<std::string, std::string> written;  // what the first run wrote
  {
    TempDir run;
    FaultyFuse fuse(run, image, {"--gone-after", std::to_string(goneAfter) + ":" + c.how});
    ASSERT_TRUE(fuse.ready());
    gone = scanAndRecover(fuse, goneOut, [&](EngineHandle& h, int64_t scan, const RecoverSettings& settings) {
      written = filesBelow(goneOut);
      fuse.stop();
      FaultyFuse back(run, image, {});
      if (!back.ready()) return;
      againStatus = h.run([&] { h.engine->beginRecoverMarked(scan, settings); }, "RecoverEnd");
      again = h.callbacks.recoverInfo;
    });
  }
  ASSERT_EQ(gone.scanStatus, 0);
  EXPECT_EQ(gone.recoverStatus, status::kDisconnected);
  // Stopped at once: the request that failed and, from a drive that gives EIO, the sector read
  // well before asked again, on the walk's thread and on each of the three copy threads.
  EXPECT_LE(gone.failed.size(), 8u) << gone.failed.size() << " failed requests after the drive went";
  EXPECT_NE(gone.reason.find("the drive stopped answering at byte"), std::string::npos) << gone.reason;
  EXPECT_TRUE(std::any_of(gone.losses.begin(), gone.losses.end(), [](const std::string& line) {
    return line.find("the drive stopped answering at byte") != std::string::npos;
  }));

  // What was written is the intact run's, byte for byte; a copy cut short holds only what
  // was read (a beginning of the file), never zeros for what was not; every file neither
  // written whole nor begun is named as not recovered.
  size_t wholeFiles = 0;
  for (const auto& [name, bytes] : written) {
    const auto it = whole.find(wholeName(name));
    ASSERT_NE(it, whole.end()) << name << " is no file of the volume";
    if (wholeName(name) == name) {
      EXPECT_TRUE(bytes == it->second) << name << " differs from the intact run's copy";
      ++wholeFiles;
    } else {
      EXPECT_LT(bytes.size(), it->second.size()) << name;
      EXPECT_TRUE(it->second.compare(0, bytes.size(), bytes) == 0) << name << " is no beginning of the file";
    }
  }
  EXPECT_GT(wholeFiles, 0u);
  std::vector<std::string> named;
  for (const RecoverFailure& f : gone.info.failed.listed) named.push_back(f.path);
  size_t notReached = 0;
  size_t files = 0;  // of the volume, streams kept beside their files not counted
  for (const auto& entry : whole) {
    const std::string& name = entry.first;
    if (streamOwner(name) == name) ++files;
    if (written.count(name)) continue;
    const bool isNamed = std::any_of(named.begin(), named.end(), [&](const std::string& path) {
      const std::string tail = "/" + streamOwner(name);
      return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    });
    const bool partial = std::any_of(written.begin(), written.end(),
                                     [&](const auto& w) { return wholeName(w.first) == name && w.first != name; });
    EXPECT_TRUE(isNamed || partial) << name << " was neither recovered nor named";
    if (!partial) ++notReached;
  }
  EXPECT_GT(notReached, 0u) << "the drive went after the recovery's end";
  EXPECT_EQ(gone.info.files + gone.info.failed.count, files);

  // Run again once the drive is back, the recovery adds what it had not written whole, under
  // the files' own names, and nothing else: every file of the volume is there as the intact
  // run wrote it, beside only the partial copies of the first run.
  EXPECT_EQ(againStatus, 0);
  EXPECT_EQ(again.failed.count, 0u);
  const std::map<std::string, std::string> after = filesBelow(goneOut);
  for (const auto& [name, bytes] : whole) {
    const auto it = after.find(name);
    EXPECT_TRUE(it != after.end() && it->second == bytes) << name << " is not recovered whole after the second run";
  }
  for (const auto& entry : after)
    EXPECT_TRUE(whole.count(entry.first) || written.count(entry.first)) << entry.first << " is new and no file of the volume";
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DriveGoesAway,
                         testing::Values(GoneCase{"fat", "ENXIO"}, GoneCase{"fat", "EIO"}, GoneCase{"exfat", "ENXIO"},
                                         GoneCase{"exfat", "EIO"}, GoneCase{"ntfs", "ENXIO"}, GoneCase{"ntfs", "EIO"},
                                         GoneCase{"hfsplus", "ENXIO"}, GoneCase{"hfsplus", "EIO"}),
                         [](const testing::TestParamInfo<GoneCase>& info) {
                           return std::string(info.param.kind) + "_" + info.param.how;
                         });

}  // namespace
