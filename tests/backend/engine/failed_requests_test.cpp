// What a failing drive is asked in vain. Sources are served through the project's FUSE
// program, which fails every read that touches a bad range and logs each failed request,
// then scanned and recovered through the engine's facade as the application and the
// headless scan driver do. A failed request costs a real failing drive seconds and wears it:
// each unreadable sector is asked alone once a run (and only when something needs it), a
// larger read that meets it fails at most once, and drives coming and going elsewhere do
// not make the engine forget what an unchanged image file failed to give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backend/engine/tl_engine.h"
#include "backend/media/device_notifications.h"
#include "backend/media/extent_reader.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/unreadable_sectors.h"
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
using Requests = std::vector<std::pair<long long, long long>>;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

enum class Scan { kQuick, kDeep };

const char* scanName(Scan scan) { return scan == Scan::kQuick ? "quick scan" : "deep scan"; }

struct Outcome {
  int scanStatus = -1;
  std::map<int, int64_t> scanErrors;  // code -> how many times the scan recorded it
  std::string scanErrorText;
  Requests failed;  // every failed request of the run, scan and recovery
};

// The error list's text ("[3*5481 717]") as code -> count.
std::map<int, int64_t> errorCounts(const std::string& text) {
  std::map<int, int64_t> out;
  std::istringstream in(text.size() > 2 ? text.substr(1, text.size() - 2) : std::string());
  std::string item;
  while (in >> item) {
    const size_t star = item.find('*');
    if (star == std::string::npos)
      out[std::stoi(item)] += 1;
    else
      out[std::stoi(item.substr(star + 1))] += std::stoll(item.substr(0, star));
  }
  return out;
}

// How many times the scan put a failed read of the file layer on its error list.
int64_t fileLayerEntries(const Outcome& o) {
  int64_t n = 0;
  for (const auto& [code, count] : o.scanErrors)
    if (code % 1000 == engine_error::kDescriptorRead || code % 1000 == engine_error::kCacheRefillRead) n += count;
  return n;
}

// The sectors the drive was asked for alone more than once.
std::vector<long long> askedAloneAgain(const Requests& failed) {
  std::map<long long, int> alone;
  for (const auto& [at, length] : failed)
    if (length == 512) ++alone[at];
  std::vector<long long> out;
  for (const auto& [at, times] : alone)
    if (times > 1) out.push_back(at);
  return out;
}

// Scans the served file once through a new engine, as the headless scan driver does, and
// when out is given recovers everything the scan found into it. With deviceEvents, the
// system announces a drive's arrival and another's removal between the scan and the
// recovery, as other drives plugged in and out meanwhile would.
Outcome scanServed(FaultyFuse& fuse, Scan kind, const fs::path* out, bool deviceEvents) {
  Outcome o;
  EngineHandle h;
  EXPECT_NE(TL::addSourceFile(*h.engine, norvale::u8string(fuse.file().c_str())), TL::AddedSource::None);
  const auto disk = h.reloadAndFind(fuse.file());
  EXPECT_TRUE(disk);
  if (!disk) return o;
  std::mutex mutex;
  h.callbacks.onEvent = [&](const std::string& name) {
    if (name != "ScanEnd") return;
    std::lock_guard<std::mutex> lock(mutex);
    char* text = error_list_string();
    o.scanErrorText = text ? text : "";
    std::free(text);
  };
  o.scanStatus = h.run(
      [&] {
        if (kind == Scan::kQuick)
          h.engine->beginQuickScan(*disk);
        else
          h.engine->beginDeepScan(*disk);
      },
      "ScanEnd");
  h.callbacks.onEvent = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    o.scanErrors = errorCounts(o.scanErrorText);
  }
  if (deviceEvents) {
    NV::Disk gone;
    gone.setDevicePath("/dev/tessaril-test-elsewhere");
    gone.setDeviceName("tessaril-test-elsewhere");
    NV::notifyDiskConnected(NV::Disk());
    NV::notifyDiskDisconnected(gone);
  }
  if (out) {
    const auto scans = h.engine->CopyScans();
    EXPECT_EQ(scans.size(), 1u);
    if (scans.size() == 1) {
      for (const auto& root : h.engine->ScanChildren(*scans[0]))
        EXPECT_EQ(h.engine->SelectNode({Keyref::fromValue(root->keyref()), Keyref{-1, 0xff}}, 1), 0);
      RecoverSettings settings;
      settings.destination = norvale::u8string(out->string().c_str());
      settings.merge = true;
      h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd");
    }
  }
  o.failed = fuse.failedReads();
  return o;
}

std::string describe(const Requests& failed) {
  std::map<long long, int> byLength;
  for (const auto& [at, length] : failed) ++byLength[length];
  std::string text = std::to_string(failed.size()) + " failed requests:";
  for (const auto& [length, count] : byLength) text += " " + std::to_string(count) + " of " + std::to_string(length);
  return text;
}

class FailedRequests : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    fs_testing::registerScanners();
  }
  TempDir dir_;
};

// The first 4 KiB unreadable: the boot sector of MFS, FAT12 (with its first FAT) and FAT32,
// the HFS master directory block, the HFS+ and NTFS boot areas, the APFS container's
// superblock, the MBR, the GPT header and entries, the Apple partition map. The format
// probes, the partition maps and the file systems all read there, a disk image's reader
// first; the drive is asked by the first read that meets the bad spot, then once for each of
// its eight sectors.
TEST_F(FailedRequests, AnUnreadableFirst4KiBIsAskedOnce) {
  const struct {
    const char* gz;
    Scan kind;
  } cases[] = {
      {"hfsplus.img.gz", Scan::kQuick},     {"fat32.img.gz", Scan::kQuick},   {"apfs.img.gz", Scan::kQuick},
      {"ntfs.img.gz", Scan::kQuick},        {"mfs-400k.img.gz", Scan::kQuick}, {"hfs.img.gz", Scan::kQuick},
      {"fat12-floppy.img.gz", Scan::kQuick}, {"disk-gpt.img.gz", Scan::kQuick}, {"disk-mbr.img.gz", Scan::kQuick},
      {"disk-apm.img.gz", Scan::kQuick},
      // The deep scan's reader measures the largest read the drive takes, at the start.
      {"fat12-floppy.img.gz", Scan::kDeep}, {"hfs.img.gz", Scan::kDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gz) + ", " + scanName(c.kind));
    std::string name = c.gz;
    name.resize(name.size() - 3);
    const fs::path image = testing_support::gunzipFixture(std::string("images/") + c.gz, dir_.path(), name);
    REQUIRE_FIXTURE(!image.empty(), std::string("images/") + c.gz);
    const std::string before = testing_support::sha256OfFile(image);
    {
      TempDir run;
      FaultyFuse fuse(run, image, {"--bad", "0:4096"});
      ASSERT_TRUE(fuse.ready());
      const Outcome o = scanServed(fuse, c.kind, nullptr, false);
      EXPECT_LE(o.failed.size(), 9u) << describe(o.failed);
      EXPECT_EQ(askedAloneAgain(o.failed), std::vector<long long>{}) << describe(o.failed);
      // The checks that only look (the medium's checksum samples, the recognisers) leave the
      // area in doubt, so the deep scan's readers may find it in two pieces, each a run.
      EXPECT_LE(fileLayerEntries(o), c.kind == Scan::kDeep ? 3 : 2) << o.scanErrorText;
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
    fs::remove(image);
  }
}

// 256 KiB unreadable in the largest file of the FAT32 and exFAT fixtures (the HFS search of
// the quick scan looks there, the deep scan and the recovery read there): each of its 512
// sectors is asked alone at most once over the scan and the recovery of everything, with
// drives announced coming and going between them or not, and the deep scan's error list
// holds the run once, not once a sector.
TEST_F(FailedRequests, AWideBadAreaInAFileIsAskedOncePerSector) {
  for (const auto& [gz, type] : {std::pair<const char*, int32_t>{"fat32.img.gz", FS_TYPE_FAT},
                                 std::pair<const char*, int32_t>{"exfat.img.gz", FS_TYPE_EXFAT}}) {
    SCOPED_TRACE(gz);
    std::string name = gz;
    name.resize(name.size() - 3);
    const fs::path image = testing_support::gunzipFixture(std::string("images/") + gz, dir_.path(), name);
    REQUIRE_FIXTURE(!image.empty(), std::string("images/") + gz);
    // The largest file's first extent, as a sound scan places it.
    int64_t extentAt = -1;
    int64_t extentLength = 0;
    {
      fs_testing::Workspace workspace(dir_.path() / "sound");
      fs_testing::QuickScan scan(image, workspace.get());
      ASSERT_EQ(scan.status(), 0);
      for (const auto& [path, node] : scan.nodes(type)) {
        if (node.folder() || node.deleted() || node.info.num_data_extents < 1) continue;
        const MediaExtent& e = node.info.data_extents[0];
        if (e.kind() == MediaExtentKind::PLAIN && static_cast<int64_t>(e.length) > extentLength) {
          extentAt = static_cast<int64_t>(e.value());
          extentLength = static_cast<int64_t>(e.length);
        }
      }
    }
    ASSERT_GE(extentLength, 300 * 1024) << "the fixture holds a file of one long extent";
    const int64_t bad = (extentAt + 32768) / 4096 * 4096;
    const std::string before = testing_support::sha256OfFile(image);
    for (const Scan kind : {Scan::kQuick, Scan::kDeep}) {
      for (const bool events : {false, true}) {
        SCOPED_TRACE(std::string(scanName(kind)) + (events ? ", drives coming and going" : ""));
        TempDir run;
        FaultyFuse fuse(run, image, {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 262144)});
        ASSERT_TRUE(fuse.ready());
        const fs::path out = run.path() / "out";
        const Outcome o = scanServed(fuse, kind, &out, events);
        EXPECT_EQ(o.scanStatus, 0);
        EXPECT_LE(o.failed.size(), 530u) << describe(o.failed);
        EXPECT_EQ(askedAloneAgain(o.failed), std::vector<long long>{}) << describe(o.failed);
        // The quick scan needs none of it (its search for HFS headers only looks there).
        if (kind == Scan::kDeep) EXPECT_GE(fileLayerEntries(o), 1) << o.scanErrorText;
        EXPECT_LE(fileLayerEntries(o), 2) << o.scanErrorText;
      }
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
    fs::remove(image);
  }
}

// An NTFS volume of 2,700 files written by ntfs-3g (mkntfs) whose folders' index blocks lie
// among file data, with 2 MiB unreadable over a 3 MiB file's data and the first index blocks
// after it. A quick scan reads those index blocks (4 KiB each) through windows of 128 KiB:
// it asks the drive alone only for their sectors, plus a few failing larger reads, and none
// of the other sectors of the area, which it does not need.
TEST_F(FailedRequests, AQuickScanAsksOnlyForTheSectorsItNeeds) {
  for (const char* tool : {"mkntfs", "ntfs-3g"})
    if (!testing_support::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  const fs::path image = dir_.path() / "ntfs.img";
  const fs::path mount = dir_.path() / "mnt";
  fs::create_directories(mount);
  const std::string big = media_read_test::prngBytes(3 << 20, 57);
  ASSERT_EQ(testing_support::runCommand("truncate -s 64M '" + image.string() + "' && mkntfs -F -f -q -L failing '" +
                                        image.string() + "' >/dev/null 2>&1 && ntfs-3g '" + image.string() + "' '" +
                                        mount.string() + "'"),
            0);
  {
    // The large file first, then folders of a hundred files each: every tenth holds 6,000
    // bytes outside its record, the others stay resident.
    testing_support::writeFile(mount / "big.bin", big);
    const std::string small(200, 'x');
    std::string data;
    for (int i = 0; i < 23; ++i) data += std::string(256, static_cast<char>(i));
    data += std::string(112, 'y');
    for (int n = 0; n < 2700; ++n) {
      const fs::path folder = mount / ("top" + std::to_string(n / 1000)) / ("sub" + std::to_string(n / 100 % 10));
      if (n % 100 == 0) fs::create_directories(folder);
      testing_support::writeFile(folder / ("file" + std::to_string(n) + ".dat"), n % 10 == 0 ? data : small);
    }
  }
  ASSERT_EQ(testing_support::runCommand("umount '" + mount.string() + "'"), 0);
  const std::string bytes = testing_support::readFile(image);
  const size_t bigAt = bytes.find(big.substr(0, 4096));
  ASSERT_NE(bigAt, std::string::npos);
  ASSERT_EQ(bytes.compare(bigAt, big.size(), big), 0) << "big.bin lies in one run";
  // The 2 MiB that end after the sixth index block past big.bin's data.
  const size_t bigEnd = bigAt + big.size();
  size_t end = 0;
  int blocks = 0;
  for (size_t at = (bigEnd + 4095) / 4096 * 4096; at + 4096 <= bytes.size() && blocks < 6; at += 4096)
    if (bytes.compare(at, 4, "INDX") == 0) {
      ++blocks;
      end = at + 4096;
    }
  ASSERT_EQ(blocks, 6);
  ASSERT_LE(end - bigEnd, 1u << 20) << "the index blocks follow the file's data";
  const size_t start = end - (2u << 20);
  int indexBlocks = 0;
  for (size_t at = start; at < end; at += 1024) {
    ASSERT_NE(bytes.compare(at, 4, "FILE"), 0) << "no file record in the area, at " << at;
    indexBlocks += at % 4096 == 0 && bytes.compare(at, 4, "INDX") == 0;
  }
  const std::string before = testing_support::sha256OfFile(image);
  {
    TempDir run;
    FaultyFuse fuse(run, image, {"--bad", std::to_string(start) + ":" + std::to_string(end)});
    ASSERT_TRUE(fuse.ready());
    const Outcome o = scanServed(fuse, Scan::kQuick, nullptr, false);
    EXPECT_EQ(o.scanStatus, 0);
    // The index blocks' sectors, and a failing window now and then.
    EXPECT_LE(o.failed.size(), static_cast<size_t>(indexBlocks) * 8 + 16) << describe(o.failed);
    EXPECT_EQ(askedAloneAgain(o.failed), std::vector<long long>{}) << describe(o.failed);
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// Every recovered file under root, by content.
std::map<std::string, int> recoveredContents(const fs::path& root) {
  std::map<std::string, int> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) ++out[testing_support::readFile(entry.path())];
  return out;
}

// A FAT32 volume of 64 MiB (512-byte clusters) holding 14 files of 200 to 720 KiB written by
// mtools one after the other, each in one run. 8 MiB of it unreadable: only free space (the
// volume's last 8 MiB, where the search for alternate HFS headers and the medium's last
// sector lie), or the last 3 MiB of the files and 5 MiB of free space after them. The quick
// scan and the recovery of everything ask the drive alone only for the sectors the files
// hold there, each once, and fail a larger read at most once for each window they read: the
// free space costs a few failed requests in all, and every file that has no byte there comes
// back whole.
TEST_F(FailedRequests, AWideBadAreaCostsOnlyTheSectorsTheFilesHold) {
  for (const char* tool : {"mkfs.fat", "mcopy"})
    if (!testing_support::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  const fs::path image = dir_.path() / "fat32.img";
  const fs::path files = dir_.path() / "files";
  fs::create_directories(files);
  std::vector<std::string> contents;
  for (int i = 0; i < 14; ++i) {
    contents.push_back(media_read_test::prngBytes(static_cast<size_t>(200 * 1024 + i * 40 * 1024 + 77 * i), 300 + i));
    testing_support::writeFile(files / ("file" + std::to_string(i) + ".bin"), contents.back());
  }
  ASSERT_EQ(testing_support::runCommand("mkfs.fat -C -F 32 -s 1 -n FAILING '" + image.string() +
                                        "' 65536 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i '" + image.string() + "' '" +
                                        files.string() + "'/* ::/"),
            0);
  const std::string bytes = testing_support::readFile(image);
  ASSERT_EQ(bytes.size(), 64u << 20);
  // Where each file lies: in one run, as mtools writes a fresh volume.
  std::vector<std::pair<int64_t, int64_t>> runs;
  int64_t filesEnd = 0;
  for (const std::string& data : contents) {
    const size_t at = bytes.find(data.substr(0, 4096));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.compare(at, data.size(), data), 0) << "each file lies in one run";
    runs.emplace_back(static_cast<int64_t>(at), static_cast<int64_t>(at + data.size()));
    filesEnd = std::max(filesEnd, static_cast<int64_t>(at + data.size()));
  }
  const std::string before = testing_support::sha256OfFile(image);
  const int64_t mib = 1 << 20;
  const int64_t acrossFrom = (filesEnd - 3 * mib) / 4096 * 4096;
  const struct {
    const char* what;
    int64_t from;
  } cases[] = {{"free space only", 56 * mib}, {"files and free space", acrossFrom}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t from = c.from;
    const int64_t to = from + 8 * mib;
    // The sectors the files hold in the area: all the scan and the recovery need there (the
    // FAT, the folders and the boot sectors lie before it).
    int64_t needed = 0;
    for (const auto& [start, end] : runs)
      if (std::min(end, to) > std::max(start, from))
        needed += (std::min(end, to) - std::max(start, from) + 511) / 512 + 1;
    TempDir run;
    FaultyFuse fuse(run, image, {"--bad", std::to_string(from) + ":" + std::to_string(to)});
    ASSERT_TRUE(fuse.ready());
    const fs::path out = run.path() / "out";
    const Outcome o = scanServed(fuse, Scan::kQuick, &out, false);
    EXPECT_EQ(o.scanStatus, 0);
    EXPECT_EQ(askedAloneAgain(o.failed), std::vector<long long>{}) << describe(o.failed);
    size_t alone = 0;
    size_t larger = 0;
    for (const auto& [at, length] : o.failed) (length <= 512 ? alone : larger) += 1;
    if (needed == 0) {
      EXPECT_LE(o.failed.size(), 64u) << describe(o.failed);
    } else {
      EXPECT_LE(alone, static_cast<size_t>(needed)) << describe(o.failed);
      // A larger read fails once a window of the reads that meet the area: the file data's
      // 128 KiB windows, and a few more of the searches that skip on past it.
      EXPECT_LE(larger, static_cast<size_t>((std::min(filesEnd, to) - from) / (128 * 1024) + 1 + 32))
          << describe(o.failed);
    }
    const std::map<std::string, int> back = recoveredContents(out);
    for (size_t i = 0; i < contents.size(); ++i) {
      const bool touched = runs[i].second > from && runs[i].first < to;
      if (!touched) EXPECT_EQ(back.count(contents[i]), 1u) << "file" << i << " comes back whole";
    }
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// What was learned of an image file's unreadable sectors stays while the file is unchanged:
// a drive's arrival and another's removal elsewhere leave it, and reading the file again asks
// the drive nothing more.
TEST_F(FailedRequests, OtherDrivesComingAndGoingKeepAnUnchangedFilesMap) {
  const std::string data = media_read_test::prngBytes(1 << 20, 23);
  const fs::path image = dir_.path() / "plain.img";
  testing_support::writeFile(image, data);
  TempDir run;
  FaultyFuse fuse(run, image, {"--bad", "65536:69632"});
  ASSERT_TRUE(fuse.ready());
  const auto readAll = [&] {
    FileRecord* f = file_open(fuse.file().c_str(), "rb", FILE_KIND_CACHED);
    ASSERT_NE(f, nullptr);
    std::string buffer(4096, '\0');
    for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += 4096) {
      const int n = file_pread(f, buffer.data(), 4096, at);
      EXPECT_EQ(n, at == 65536 ? -1 : 4096) << at;
      if (n == 4096) EXPECT_EQ(buffer, data.substr(static_cast<size_t>(at), 4096)) << at;
    }
    file_free(&f);
  };
  readAll();
  const size_t asked = fuse.failedReads().size();
  EXPECT_LE(asked, 9u) << describe(fuse.failedReads());
  EXPECT_EQ(askedAloneAgain(fuse.failedReads()), std::vector<long long>{});
  EXPECT_EQ(file_unreadable_bytes(), 4096);
  {
    EngineHandle h;  // its drives manager hears what the system announces
    NV::Disk gone;
    gone.setDevicePath("/dev/tessaril-test-elsewhere");
    NV::notifyDiskConnected(NV::Disk());
    NV::notifyDiskDisconnected(gone);
  }
  EXPECT_EQ(file_unreadable_bytes(), 4096);
  readAll();
  EXPECT_EQ(fuse.failedReads().size(), asked) << "the drive is not asked again";
  file_forget_unreadable();
  EXPECT_EQ(testing_support::readFile(image), data);
}

// A drive's own change does make the engine forget what it failed to give: a loop device
// (which reads whole, so what it failed is made up here) keeps its map while drives come and
// go elsewhere, and loses it once it is detached, or attached again to its file. An image
// file's map goes once the file itself changes, with no announcement at all.
TEST(UnreadableMap, ADrivesOrAFilesOwnChangeForgetsWhatItFailed) {
  if (const std::string why = testing_support::loopUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path image = dir.path() / "disk.img";
  const std::string data = media_read_test::prngBytes(1 << 20, 31);
  testing_support::writeFile(image, data);
  const fs::path file = dir.path() / "file.img";
  testing_support::writeFile(file, data);
  file_forget_unreadable();
  EngineHandle h;  // its drives manager hears what the system announces
  const auto announce = [](bool arrival, const std::string& path) {
    NV::Disk disk;
    disk.setDevicePath(path);
    if (arrival)
      NV::notifyDiskConnected(NV::Disk());
    else
      NV::notifyDiskDisconnected(disk);
  };
  const auto known = [](const std::string& path) {
    UnreadableKey key;
    return unreadable_key_of_path(path.c_str(), &key) && unreadable_file_has(key);
  };
  const auto fail = [](const std::string& path) {
    UnreadableKey key;
    ASSERT_TRUE(unreadable_key_of_path(path.c_str(), &key));
    unreadable_add(key, 4096, 8192);
  };

  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "attached again" : "detached");
    testing_support::LoopDevice loop(dir, image, "-r");
    const std::string device = loop.path();
    ASSERT_FALSE(device.empty());
    fail(device);
    fail(file.string());
    announce(true, "");
    announce(false, "/dev/tessaril-test-elsewhere");
    EXPECT_TRUE(known(device));
    EXPECT_TRUE(known(file.string()));
    if (again) {
      // The same file behind the same device node, attached anew: another device to the system.
      ASSERT_TRUE(loop.detach());
      testing_support::LoopDevice next;
      ASSERT_TRUE(next.attach(dir, image, "-r"));
      announce(true, "");
      if (next.path() == device) EXPECT_FALSE(known(device));
    } else {
      ASSERT_TRUE(loop.detach());
      announce(false, device);
      UnreadableKey key;
      if (unreadable_key_of_path(device.c_str(), &key)) EXPECT_FALSE(unreadable_file_has(key));
    }
    EXPECT_EQ(unreadable_total_bytes(), 4096) << "the file's map is left";
    EXPECT_TRUE(known(file.string()));
  }

  // The file written to: its next read reads all of it again.
  std::string changed = data;
  changed[5000] ^= 0x5a;
  testing_support::writeFile(file, changed);
  FileRecord* f = file_open(file.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  std::string buffer(8192, '\0');
  EXPECT_EQ(file_pread(f, buffer.data(), 8192, 0), 8192);
  EXPECT_EQ(buffer, changed.substr(0, 8192));
  file_free(&f);
  EXPECT_FALSE(known(file.string()));
  EXPECT_EQ(file_unreadable_bytes(), 0);
}

}  // namespace
