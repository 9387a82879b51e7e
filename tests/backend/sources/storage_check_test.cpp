/*
 * Checks which folders check_temp_location and check_location_not_on_media accept, and the exact
 * text each refusal or warning gives, without asking about real volumes or drives. The fixture
 * installs a provider whose callbacks answer from g_platform, so a test first sets that global's
 * volume and onMedia and then runs the check. The folder is real, a temporary directory owned by
 * the fixture. Disk entries refer to their media by id, so the media built by diskOfSize has to
 * stay allocated until the check has run.
 */
#include "backend/sources/storage_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/media/media.h"
#include "backend/sources/engine_disk.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kTwoTB = 2199023255552;  // 2 TiB as drives report "2 TB"

// What the fake platform answers.
struct FakePlatform {
  NV::Volume volume;
  bool onMedia = false;
  int volumeLookups = 0;
};
// Global because the provider's lambdas capture nothing; it outlives each fixture object, so SetUp
// has to clear it.
FakePlatform g_platform;

NV::Volume fakeVolume(uint64_t freeBytes, int32_t fileSystem = NV::Volume::kFsOther, bool readOnly = false) {
  NV::Volume v;
  v.setPath("/mnt/work");
  v.setReadOnly(readOnly);
  v.setFileSystem(fileSystem);
  // The used 1000 bytes are added to the size, so size minus used gives exactly freeBytes, even
  // for 0.
  v.setSize(freeBytes + 1000);
  v.setUsed(1000);
  return v;
}

class StorageCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    g_platform = FakePlatform{};
    // 100 GiB free by default, enough to pass the space checks here; the cast comes before the
    // shift because 100 << 30 overflows a 32-bit int.
    g_platform.volume = fakeVolume(static_cast<uint64_t>(100) << 30);
    StorageCheckProvider provider;
    provider.volume_for_path = [](const std::string&) {
      ++g_platform.volumeLookups;
      return g_platform.volume;
    };
    // On the source only when asked about the entry's own device.
    provider.folder_on_source = [](const std::string&, const std::vector<std::string>& devices) {
      return g_platform.onMedia && devices == std::vector<std::string>{"/dev/sdz"};
    };
    storage_check_set_provider(provider);
  }

  void TearDown() override {
    // The provider is process-wide, so the fake one must not stay installed for tests outside this
    // fixture.
    storage_check_reset_provider();
    media_free(&media_);
  }

  // A disk entry whose listed media spans size bytes.
  const TL::Disk* diskOfSize(int64_t size) {
    // Overwrites media_ without freeing the old one, so a test that calls this in a loop calls
    // media_free(&media_) at the end of each pass.
    media_ = media_init(media_alloc(), nullptr, "drive", MEDIA_KIND_DISK, 0);
    media_->start_pos = 0;
    media_->stop_pos = size;
    disk_.setMediaId(media_get_id(media_));
    disk_.setRawPath("/dev/sdz");
    return &disk_;
  }

  bool check(int32_t scanType, const TL::Disk* disk, std::string* message) {
    return check_temp_location(dir_.path().c_str(), scanType, disk, message);
  }

  TempDir dir_;
  Media* media_ = nullptr;
  TL::Disk disk_;
};

TEST_F(StorageCheckTest, SpaceEstimateOfEachScanType) {
  Media* big = media_init(media_alloc(), nullptr, "big", MEDIA_KIND_DISK, MEDIA_FLAG_PRIVATE);
  big->stop_pos = kTwoTB;
  // Types 2 and 3 need a hundredth of the media's size and types 0, 1 and 4 half that, each plus a
  // fixed 20 MiB, which is all that remains without media.
  const std::vector<std::tuple<const Media*, int32_t, int64_t>> cases = {
      {nullptr, 0, 20 * kMiB},
      {nullptr, 3, 20 * kMiB},
      {big, 0, kTwoTB / 200 + 20 * kMiB},
      {big, 1, kTwoTB / 200 + 20 * kMiB},
      {big, 2, kTwoTB / 100 + 20 * kMiB},
      {big, 3, kTwoTB / 100 + 20 * kMiB},
      {big, 4, kTwoTB / 200 + 20 * kMiB},
  };
  for (const auto& [media, type, expected] : cases)
    EXPECT_EQ(scan_space_required(media, type), expected) << type;
  media_free(&big);
}

TEST_F(StorageCheckTest, MinimumFreeSpaceIsExactly100MiB) {
  struct Case {
    uint64_t freeBytes;
    bool ok;
    std::string message;
  };
  // Messages use decimal megabytes: 104857600 bytes print as 104.9 MB, and so does one byte less,
  // hence the refusal that shows the same figure twice.
  const std::vector<Case> cases = {
      {104857600, true, ""},
      {104857599, false, "This location must have 104.9 MB free space available, but only has 104.9 MB."},
      {52428800, false, "This location must have 104.9 MB free space available, but only has 52.4 MB."},
      {0, false, "This location must have 104.9 MB free space available, but only has 0 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freeBytes);
    g_platform.volume = fakeVolume(c.freeBytes);
    std::string message;
    // Scan type 0: no estimate, whatever the media's size.
    EXPECT_EQ(check(0, diskOfSize(kTwoTB), &message), c.ok);
    EXPECT_EQ(message, c.message);
    media_free(&media_);
  }
}

TEST_F(StorageCheckTest, FreeSpaceMustCoverAFifthOfTheEstimate) {
  const int64_t estimate = kTwoTB / 100 + 20 * kMiB;  // a deep scan of 2 TB, about 22 GB
  struct Case {
    int32_t type;
    int64_t freeBytes;
    bool ok;
  };
  // Both fifths, about 4.4 GB and 2.2 GB, lie far above the 100 MiB minimum, so the estimate alone
  // decides. The fifth is rounded down: for type 1, 11016087797 / 5 gives 2203217559, and exactly
  // that many free bytes must pass.
  const std::vector<Case> cases = {
      {3, estimate / 5, true},
      {3, estimate / 5 - 1, false},
      {1, (kTwoTB / 200 + 20 * kMiB) / 5, true},
      {1, (kTwoTB / 200 + 20 * kMiB) / 5 - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freeBytes);
    g_platform.volume = fakeVolume(static_cast<uint64_t>(c.freeBytes));
    std::string message;
    EXPECT_EQ(check(c.type, diskOfSize(kTwoTB), &message), c.ok);
    if (c.ok) {
      EXPECT_EQ(message, "");
    } else {
      const std::string required = c.type == 3 ? "22 GB" : "11 GB";
      EXPECT_EQ(message,
                "This location does not have enough free space for the scan (" + required + " required).");
    }
    media_free(&media_);
  }
}

TEST_F(StorageCheckTest, WithoutADiskTheEstimateIs20MiB) {
  // A fifth of 20 MiB is only 4 MiB, so the 100 MiB minimum is what counts, and this volume meets
  // it exactly.
  g_platform.volume = fakeVolume(104857600);
  EXPECT_TRUE(check(3, nullptr, nullptr));
  // An entry whose media is no longer listed counts the same.
  TL::Disk gone;
  gone.setMediaId(999999);
  EXPECT_TRUE(check(3, &gone, nullptr));
}

TEST_F(StorageCheckTest, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    bool missingFolder;
    bool onMedia;
    NV::Volume volume;
    std::string message;
  };
  NV::Volume none;
  // The first two rows also meet the conditions of later refusals (read-only, no free space), so
  // their messages prove the order. A default-constructed volume is reported as read-only, and the
  // last row has ample space, leaving the read-only flag as its only reason.
  const std::vector<Case> cases = {
      {"missing folder", true, true, fakeVolume(0, 0, true), "This location no longer exists."},
      {"on the scanned drive", false, true, fakeVolume(0, 0, true),
       "This location is on the same drive as the volume selected for scanning."},
      {"no volume", false, false, none, "This location is read-only."},
      {"read-only volume", false, false, fakeVolume(1ull << 40, 0, true), "This location is read-only."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_platform.onMedia = c.onMedia;
    g_platform.volume = c.volume;
    const std::string folder = c.missingFolder ? (dir_ / "missing").string() : dir_.str();
    std::string message;
    EXPECT_FALSE(check_temp_location(folder.c_str(), 3, diskOfSize(kTwoTB), &message));
    EXPECT_EQ(message, c.message);
    // Repeats the refusal with a null message pointer, reusing disk_ while its media is still
    // allocated.
    EXPECT_FALSE(check_temp_location(folder.c_str(), 3, &disk_, nullptr));
    media_free(&media_);
  }
}

TEST_F(StorageCheckTest, FatVolumesPassWithAWarning) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {NV::Volume::kFsFat32, "This location does not support files larger than 4 GB."},
      {NV::Volume::kFsFat, "This location does not support files larger than 4 GB."},
      {NV::Volume::kFsExFat, ""},
      {NV::Volume::kFsNtfs, ""},
  };
  for (const auto& [fileSystem, expected] : cases) {
    g_platform.volume = fakeVolume(1ull << 40, fileSystem);
    std::string message;
    // A true result can still carry text, so a caller has to read the message on success too.
    EXPECT_TRUE(check(3, nullptr, &message));
    EXPECT_EQ(message, expected) << fileSystem;
  }
}

TEST_F(StorageCheckTest, FreeSpaceIsLookedUpAfresh) {
  check(0, nullptr, nullptr);
  // One check asks for the volume twice, so the free space does not rest on the first answer.
  EXPECT_EQ(g_platform.volumeLookups, 2);
}

TEST_F(StorageCheckTest, DestinationNotOnTheScannedMedia) {
  std::string message;
  g_platform.onMedia = true;
  // Without a disk there is no source device to compare, so the check passes although onMedia is
  // set.
  EXPECT_TRUE(check_location_not_on_media(dir_.path().c_str(), nullptr, &message));
  EXPECT_EQ(message, "");
  EXPECT_FALSE(check_location_not_on_media(dir_.path().c_str(), diskOfSize(kMiB), &message));
  EXPECT_EQ(message, "This location is on the same drive as the volume selected for scanning.");
  g_platform.onMedia = false;
  // Removes the refusal text left by the previous call, so the last comparison sees only what the
  // next call writes.
  message.clear();
  EXPECT_TRUE(check_location_not_on_media(dir_.path().c_str(), &disk_, &message));
  EXPECT_EQ(message, "");
}

} // namespace
