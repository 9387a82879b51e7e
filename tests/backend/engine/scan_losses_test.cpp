// What a scan and a recovery say they lack, through the engine's facade alone: the quick and
// deep scans of a sound fixture end with no error and nothing unread; a source whose reads
// fail in a small patch ends its scan with what the patch held listed among its losses; and
// a file whose data hold the patch is kept as a partial copy of its full size that lacks only
// the patch's bytes, on whichever thread its copy ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "backend/engine/tl_engine.h"
#include "common/error_list.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/backend/media/failing_source_scan.h"
#include "tests/backend/media/media_read_test_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using engine_testing::EngineHandle;
using testing_support::FaultyFuse;
using testing_support::TempDir;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

using failing_source::ScanEnd;
using failing_source::scanOnce;

// ---- Sound sources ----

struct SoundFixture {
  const char* gz;  // under the fixtures' images/
  bool quick;      // it holds a volume a quick scan lists
  bool deep;       // a deep scan finds something there (else it is not kept, as it should not be)
};

void PrintTo(const SoundFixture& f, std::ostream* out) { *out << f.gz; }

class SoundFixtureScans : public testing::TestWithParam<SoundFixture> {};

// A sound volume's scans meet nothing they could not read and record no error: each quick
// and deep scan completes "with no errors", whatever file system the volume holds (the deep
// scan's modules of every other file system find nothing there and say nothing).
TEST_P(SoundFixtureScans, EndWithNoErrorAndNothingUnread) {
  const SoundFixture& f = GetParam();
  TempDir dir;
  std::string name = f.gz;
  name.resize(name.size() - 3);
  const fs::path image = testing_support::gunzipFixture(std::string("images/") + f.gz, dir.path(), name);
  REQUIRE_FIXTURE(!image.empty(), std::string("images/") + f.gz);
  const std::string before = testing_support::sha256OfFile(image);
  EngineHandle h;
  // Added as the windows and the headless scan driver add a file: a disk image through its reader.
  ASSERT_NE(TL::addSourceFile(*h.engine, norvale::u8string(image.string().c_str())), TL::AddedSource::None);
  const auto disk = h.reloadAndFind(image);
  ASSERT_TRUE(disk);
  std::vector<int> types;
  if (f.quick) types.push_back(1);
  if (f.deep) types.push_back(3);
  for (const int type : types) {
    SCOPED_TRACE(type == 1 ? "quick scan" : "deep scan");
    const ScanEnd end = scanOnce(h, *disk, type);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.errors, 0) << end.errorText;
    EXPECT_TRUE(end.losses.empty()) << end.losses.front();
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SoundFixtureScans,
    testing::Values(SoundFixture{"ntfs.img.gz", true, true}, SoundFixture{"fat32.img.gz", true, true},
                    SoundFixture{"fat16.img.gz", true, true}, SoundFixture{"fat12-floppy.img.gz", true, true},
                    SoundFixture{"exfat.img.gz", true, true}, SoundFixture{"hfs.img.gz", true, true},
                    SoundFixture{"hfsplus.img.gz", true, true}, SoundFixture{"apfs.img.gz", true, true},
                    SoundFixture{"mfs-400k.img.gz", true, false}, SoundFixture{"mfs-400k-dc42.image.gz", true, false},
                    SoundFixture{"disk-mbr.img.gz", true, true}, SoundFixture{"disk-gpt.img.gz", true, true},
                    SoundFixture{"disk-apm.img.gz", true, true}, SoundFixture{"carve.img.gz", false, true},
                    SoundFixture{"floppy-dc42.image.gz", true, true}, SoundFixture{"floppy-udif-raw.dmg.gz", true, true},
                    SoundFixture{"floppy-udif-zlib.dmg.gz", true, true},
                    SoundFixture{"floppy-udif-bzip2.dmg.gz", true, true},
                    SoundFixture{"vdisk-vdi.vdi.gz", true, true}, SoundFixture{"vdisk-vhd-fixed.vhd.gz", true, true},
                    // A dynamic VHD is no image the engine reads: its own bytes are scanned, and
                    // only a deep scan finds what its blocks hold.
                    SoundFixture{"vdisk-vhd-dynamic.vhd.gz", false, true},
                    SoundFixture{"vdisk-vmdk-sparse.vmdk.gz", true, true}),
    [](const testing::TestParamInfo<SoundFixture>& info) {
      std::string name = info.param.gz;
      name.resize(name.find(".gz"));
      for (char& c : name)
        if (c == '-' || c == '.') c = '_';
      return name;
    });

// ---- A source with an unreadable patch ----

class FaultySource : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
      GTEST_SKIP() << "mkfs.fat and mtools are needed";
  }

  // A 32 MiB FAT16 volume "FAULTY" of 4 KiB clusters holding BIG.BIN (kBig bytes, whole
  // clusters in a row), the folder DOCS with INNER.TXT and `small` files of 1 KiB.
  fs::path makeVolume(int small) {
    const fs::path image = dir_.path() / "fat.img";
    const std::string i = " -i '" + image.string() + "' ";
    std::string command = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 16 -s 8 -n FAULTY '" + image.string() +
                          "' 32768 >/dev/null";
    const auto copy = [&](const std::string& file, const std::string& bytes, const std::string& to) {
      testing_support::writeFile(dir_.path() / file, bytes);
      command += " && mcopy" + i + "'" + (dir_.path() / file).string() + "' " + to;
    };
    copy("big.bin", big_, "::/BIG.BIN");
    command += " && mmd" + i + "::/DOCS";
    copy("inner.txt", "inner", "::/DOCS/INNER.TXT");
    for (int n = 0; n < small; ++n)
      copy("small" + std::to_string(n), std::string(1024, static_cast<char>('a' + n % 26)),
           "::/S" + std::to_string(n) + ".TXT");
    EXPECT_EQ(testing_support::runCommand(command), 0);
    return image;
  }

  // Quick-scans the source through a new engine, marks everything it found and recovers it
  // into out: the recovery's status, with how the scan ended and what the recovery counted.
  static int scanAndRecoverAll(const fs::path& source, const fs::path& out, ScanEnd* scanned, RecoverInfo* info) {
    EngineHandle h;
    const auto disk = h.addFile(source);
    EXPECT_TRUE(disk);
    if (!disk) return 1;
    *scanned = scanOnce(h, *disk, 1);
    const auto scans = h.engine->CopyScans();
    EXPECT_EQ(scans.size(), 1u);
    if (scanned->status != 0 || scans.size() != 1) return 1;
    for (const auto& root : h.engine->ScanChildren(*scans[0]))
      EXPECT_EQ(h.engine->SelectNode({Keyref::fromValue(root->keyref()), Keyref{-1, 0xff}}, 1), 0);
    RecoverSettings settings;
    settings.destination = norvale::u8string(out.string().c_str());
    settings.merge = true;
    const int rc = h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd");
    *info = h.callbacks.recoverInfo;
    return rc;
  }

  // The one regular file named name below folder; empty when there is none.
  static fs::path findFile(const fs::path& folder, const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file() && entry.path().filename() == name) return entry.path();
    return {};
  }

  // Where the bytes first occur in the image.
  static int64_t offsetOf(const fs::path& image, const std::string& bytes) {
    const size_t at = testing_support::readFile(image).find(bytes);
    return at == std::string::npos ? -1 : static_cast<int64_t>(at);
  }

  static constexpr size_t kBig = 512 * 1024;
  TempDir dir_;
  const std::string big_ = media_read_test::prngBytes(kBig, 41);
};

// Recovery reads a file's data in steps of 64 KiB: 4 KiB unreadable at 224 KiB into BIG.BIN
// lie inside the step from 192 KiB. The partial copy keeps every byte of the file but those
// 4 KiB (zeros there, the rest of that step and every later one as the file holds them), is
// listed as such with the file's unreadable bytes, and every other file is recovered whole;
// the scan lists everything and loses nothing: its search for volume headers met the failed
// read there, but only looked and asked none of those sectors again, and names that read.
TEST_F(FaultySource, APartialCopyKeepsEveryByteButTheFailedSectors) {
  constexpr int64_t kBad = 229376;
  const struct {
    const char* name;
    int small;  // files beside BIG.BIN: many make the recovery copy on its copy threads
  } cases[] = {{"copied on the walking thread", 0}, {"copied on a copy thread", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = makeVolume(c.small);
    const int64_t data = offsetOf(image, big_.substr(0, 4096));
    ASSERT_GT(data, 0);
    ASSERT_EQ(offsetOf(image, big_), data) << "BIG.BIN lies in one run of clusters";
    const std::string before = testing_support::sha256OfFile(image);
    TempDir run;
    {
      FaultyFuse fuse(run, image, {"--bad", std::to_string(data + kBad) + ":" + std::to_string(data + kBad + 4096)});
      ASSERT_TRUE(fuse.ready());
      ScanEnd scanned;
      RecoverInfo info;
      EXPECT_NE(scanAndRecoverAll(fuse.file(), run.path() / "out", &scanned, &info), 0);
      ASSERT_EQ(scanned.status, 0);
      // The search for volume headers only looked there and skipped on: the scan needed none
      // of those bytes and lost nothing, but met a failed read, which it names as one whose
      // bytes the recovery reads again.
      ASSERT_EQ(scanned.losses.size(), 1u) << testing::PrintToString(scanned.losses);
      EXPECT_NE(scanned.losses[0].find(" were not asked again on their own; a found file whose data lie there reads "
                                       "them again when it is recovered"),
                std::string::npos)
          << scanned.losses[0];
      EXPECT_EQ(info.failed.count, 1u);
      EXPECT_EQ(info.failed.partial, 1u);
      ASSERT_EQ(info.failed.listed.size(), 1u);
      EXPECT_TRUE(info.failed.listed[0].partial);
      EXPECT_EQ(fs::path(info.failed.listed[0].path).filename(), "BIG (incomplete).BIN");
      EXPECT_EQ(info.files, static_cast<uint64_t>(c.small) + 1);  // INNER.TXT and the small files
      int others = 0;
      for (const auto& entry : fs::recursive_directory_iterator(run.path() / "out")) {
        if (!entry.is_regular_file()) continue;
        if (entry.path().filename() != "BIG (incomplete).BIN") ++others;
        EXPECT_NE(entry.path().filename(), "BIG.BIN");
      }
      EXPECT_EQ(others, c.small + 1);
      EXPECT_EQ(unreadable_ranges_text(info.failed.listed[0].unreadable),
                "bytes " + std::to_string(kBad) + " to " + std::to_string(kBad + 4095));
      const std::string kept = testing_support::readFile(findFile(run.path() / "out", "BIG (incomplete).BIN"));
      std::string expected = big_;
      expected.replace(kBad, 4096, std::string(4096, '\0'));
      EXPECT_EQ(kept.size(), kBig);
      EXPECT_TRUE(kept == expected) << "the partial copy differs from the file outside its failed sectors";
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
    fs::remove(image);
  }
}

// HFS+ copies a file in 128 KiB chunks and goes on past one that fails: the failed chunk is
// read again around its bad sectors, so that only their bytes are zeros and every other byte
// of the chunk is the file's.
TEST_F(FaultySource, AnHfsPartialCopyLosesOnlyTheFailedSectors) {
  TempDir fixture;
  const fs::path image = testing_support::gunzipFixture("images/hfsplus.img.gz", fixture.path(), "hfsplus.img");
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  // The file as a sound source gives it, and where its bytes lie.
  ScanEnd scanned;
  RecoverInfo info;
  ASSERT_EQ(scanAndRecoverAll(image, fixture.path() / "whole", &scanned, &info), 0);
  const std::string whole = testing_support::readFile(findFile(fixture.path() / "whole", "alpha-large.dat"));
  ASSERT_EQ(whole.size(), 1048909u);
  const int64_t data = offsetOf(image, whole);
  ASSERT_GT(data, 0) << "alpha-large.dat lies in one run of blocks";
  constexpr int64_t kBad = 229376;  // inside the chunk from 128 KiB
  {
    TempDir run;
    FaultyFuse fuse(run, image, {"--bad", std::to_string(data + kBad) + ":" + std::to_string(data + kBad + 4096)});
    ASSERT_TRUE(fuse.ready());
    EXPECT_NE(scanAndRecoverAll(fuse.file(), run.path() / "out", &scanned, &info), 0);
    EXPECT_TRUE(scanned.losses.empty()) << scanned.losses.front();
    EXPECT_EQ(info.failed.partial, 1u);
    ASSERT_EQ(info.failed.listed.size(), 1u);
    EXPECT_EQ(unreadable_ranges_text(info.failed.listed[0].unreadable),
              "bytes " + std::to_string(kBad) + " to " + std::to_string(kBad + 4095));
    const std::string kept = testing_support::readFile(findFile(run.path() / "out", "alpha-large (incomplete).dat"));
    ASSERT_EQ(kept.size(), whole.size());
    EXPECT_TRUE(kept.compare(0, kBad, whole, 0, kBad) == 0) << "the bytes before the bad sectors differ";
    EXPECT_EQ(kept.substr(kBad, 4096), std::string(4096, '\0'));
    EXPECT_TRUE(kept.compare(kBad + 4096, std::string::npos, whole, kBad + 4096) == 0)
        << "the bytes after the bad sectors differ";
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// A folder whose entries cannot be read is one of the quick scan's losses: the scan completes
// with its error and the loss named as the scanner reported it, while the rest is listed. A
// deep scan reads past the blocks it cannot read; the folder's line alone names them, once,
// though its matching met them as zeros too.
TEST_F(FaultySource, AScanThatCouldNotReadAFolderListsItAmongItsLosses) {
  const fs::path image = makeVolume(0);
  const int64_t inner = offsetOf(image, "INNER   TXT");
  ASSERT_GT(inner, 0);
  const std::string bytes = testing_support::readFile(image);
  int64_t docs = inner / 512 * 512;
  while (docs > 0 && bytes.compare(static_cast<size_t>(docs), 11, ".          ") != 0) docs -= 512;
  ASSERT_GT(docs, 0);
  const std::string before = testing_support::sha256OfFile(image);
  {
    FaultyFuse fuse(dir_, image, {"--bad", std::to_string(docs) + ":" + std::to_string(docs + 4096)});
    ASSERT_TRUE(fuse.ready());
    EngineHandle h;
    const auto disk = h.addFile(fuse.file());
    ASSERT_TRUE(disk);
    const ScanEnd scanned = scanOnce(h, *disk, 1);
    EXPECT_EQ(scanned.status, 0);
    EXPECT_GT(scanned.errors, 0);
    ASSERT_EQ(scanned.losses.size(), 1u);
    const std::string folderLoss = "FAT: folder \"/FAULTY/DOCS\" could not be read: the read at byte " +
                                   std::to_string(docs) +
                                   " failed; the 128 entry slots of 8 unreadable sectors, the first there, are not listed";
    EXPECT_EQ(scanned.losses[0], folderLoss);

    const ScanEnd deep = scanOnce(h, *disk, 3);
    EXPECT_EQ(deep.status, 0);
    EXPECT_NE(deep.errorText.find("717"), std::string::npos) << deep.errorText;
    // The folder, as the FAT module read it past the scan's reader: the blocks the matching
    // met as zeros are the folder's 8 sectors, which its line names.
    EXPECT_EQ(deep.losses, std::vector<std::string>{folderLoss});
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
