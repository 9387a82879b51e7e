/*
 * Checks how saved scans find their media, hold on to it and let it go. The fixture keeps a
 * workspace on disk, a stub file system type and a set of listed media. Each saved scan occupies a
 * slot and holds an archived copy to match with. Tests make media come and go, by setting the
 * attached flag or by reporting a source as removed, and then look at the scan's media pointer,
 * its match state and the pointer kept by its file system. The last tests do the same while a scan
 * is running, where losing the drive must also request a stop.
 */
#include "backend/scan_store/media_attach.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/media/media.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/media_archive.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/notifications.h"
#include "common/progress.h"
#include "common/storage.h"
#include "tests/backend/scan_store/stub_file_system.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The stub file system only has a folder: its catalog is whatever the test writes.
constexpr int32_t kStubType = FS_TYPE_HFS;

// Shared default of listed media and archived copies, so a pair with the same name also agrees in
// size.
constexpr int64_t kSize = 1 << 20;

class MediaAttachTest : public testing::Test {
 protected:
  // The folder must exist before storage_new opens it, and the stub type must be registered before
  // savedScan creates a file system of that type.
  void SetUp() override {
    set_workspace_folder_name("Workspace");
    scan_store_testing::registerStubFileSystem(kStubType);
    scan_store_testing::watchScansChanged();
    fs::create_directories(dir_ / "Workspace");
    workspace_ = storage_new(nullptr, (dir_ / "Workspace").c_str());
    ASSERT_NE(workspace_, nullptr);
  }

  // The order matters: scans hold plain pointers to the listed media and use folders of the
  // workspace, so they are closed before either is freed. The progress state is shared by the
  // whole process and would otherwise carry a cancel request into the next test.
  void TearDown() override {
    scx_close_all();
    storage_free(&workspace_);
    // A reference to the stored pointer, because media_free takes the address of the pointer.
    for (Media*& m : listed_) media_free(&m);
    progress_set_state(0);
    progress_reset();
  }

  // A listed, attached media of a kind with a path and a name over [0, size).
  Media* attached(const std::string& name, int64_t size = kSize, int32_t kind = MEDIA_KIND_FILE,
                  const char* path = nullptr) {
    // The path is null unless a test gives one. The paths used here name no file that the test
    // creates, so matching relies on the fields of the record.
    Media* m = media_init(media_alloc(), path, name.c_str(), kind, 0);
    EXPECT_NE(m, nullptr);
    setRange(m, size);
    // The list owns the record; tests use the returned pointer and don't free it.
    listed_.push_back(m);
    return m;
  }

  // The private copy a saved scan keeps of a media called name.
  static Media* archivedCopy(const std::string& name, int64_t size = kSize) {
    Media* m = media_init(media_alloc(), nullptr, name.c_str(), MEDIA_KIND_ARCHIVED, MEDIA_FLAG_PRIVATE);
    setRange(m, size);
    return m;
  }

  // Sets the original and the current range alike, starting at 0, so that records of equal size
  // agree in position too.
  static void setRange(Media* m, int64_t size) {
    m->orig_start_pos = m->start_pos = 0;
    m->orig_stop_pos = m->stop_pos = size;
  }

  // A used slot whose scan keeps an archived copy of name and has one file system.
  ScanContext* savedScan(int32_t slot, const char* name, int64_t size = kSize) {
    ScanContext* scan = scx_alloc_slot(workspace_, slot);
    EXPECT_NE(scan, nullptr);
    if (!scan) return nullptr;
    // A null name gives a scan with nothing to match by, which the tests for unmatched scans need.
    scan->archived_media = name ? archivedCopy(name, size) : nullptr;
    // Starting as not attached means that a search without result leaves the state as it was and
    // reports no change.
    scan->media_match = MEDIA_MATCH_NOT_ATTACHED;
    EXPECT_NE(fs_new_of_type(scan, kStubType), nullptr);
    return scan;
  }

  // Reads the pointer that the file system keeps for itself. Matching must update it together with
  // scan->media, and savedScan guarantees that index 0 exists.
  static Media* fsMedia(ScanContext* scan) { return scx_fs_at(scan, 0)->media; }

  TempDir dir_;
  storage* workspace_ = nullptr;
  std::vector<Media*> listed_;
};

// ---- Matching one scan ----

TEST_F(MediaAttachTest, MatchStateFollowsTheCandidates) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // attached media, created in this order
    int32_t state;
    std::vector<int> acceptable;     // indexes of names the scan may be attached to
  };
  const std::vector<Case> cases = {
      {"one match among others", {"other", "disk", "third"}, MEDIA_MATCH_UNIQUE, {1}},
      {"two identical images", {"disk", "disk"}, MEDIA_MATCH_AMBIGUOUS, {0, 1}},
      {"only different media", {"other", "third"}, MEDIA_MATCH_NOT_ATTACHED, {}},
      {"nothing attached", {}, MEDIA_MATCH_NOT_ATTACHED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Media*> media;
    for (const std::string& n : c.names) media.push_back(attached(n));
    ScanContext* scan = savedScan(1, "disk");
    ASSERT_NE(scan, nullptr);

    EXPECT_EQ(scx_match_media(scan), !c.acceptable.empty());
    EXPECT_EQ(scan->media_match, c.state);
    EXPECT_EQ(fsMedia(scan), scan->media);
    if (c.acceptable.empty()) {
      EXPECT_EQ(scan->media, nullptr);
      EXPECT_EQ(scan->match_score, 0u);
    } else {
      bool found = false;
      for (int i : c.acceptable) found = found || scan->media == media[static_cast<size_t>(i)];
      EXPECT_TRUE(found);
      // The kept score must belong to the media that was chosen, so it is computed again with the
      // same order of arguments.
      EXPECT_EQ(scan->match_score,
                static_cast<uint32_t>(media_match(scan->media, scan->archived_media, nullptr)));
    }
    // Nothing changed since: a second match reports no change.
    EXPECT_FALSE(scx_match_media(scan));

    // Scans go first because they point to the media. Emptying the list lets the next case start
    // without candidates and keeps TearDown from visiting the freed records.
    scx_close_all();
    for (Media*& m : listed_) media_free(&m);
    listed_.clear();
  }
}

// Clearing the flag makes the drive disappear while its record stays alive. The loss counts as a
// change, so the match returns true, and the file system's pointer is cleared as well.
TEST_F(MediaAttachTest, AScanLosesItsMediaWhenNoCandidateRemains) {
  Media* disk = attached("disk");
  ScanContext* scan = savedScan(2, "disk");
  ASSERT_TRUE(scx_match_media(scan));
  ASSERT_EQ(scan->media, disk);

  disk->attached = false;
  EXPECT_TRUE(scx_match_media(scan));
  EXPECT_EQ(scan->media, nullptr);
  EXPECT_EQ(fsMedia(scan), nullptr);
  EXPECT_EQ(scan->media_match, MEDIA_MATCH_NOT_ATTACHED);
  EXPECT_EQ(scan->match_score, 0u);
}

// A fitting name is attached, but the scan has no copy to compare it with. The state must stay at
// NONE and not turn into NOT_ATTACHED. A null scan simply reports no change.
TEST_F(MediaAttachTest, WithoutArchivedMediaNothingChanges) {
  attached("disk");
  ScanContext* scan = savedScan(1, nullptr);
  scan->media_match = MEDIA_MATCH_NONE;
  EXPECT_FALSE(scx_match_media(scan));
  EXPECT_EQ(scan->media_match, MEDIA_MATCH_NONE);
  EXPECT_EQ(scan->media, nullptr);
  EXPECT_FALSE(scx_match_media(nullptr));
}

// A choice made with scx_set_media holds although the media doesn't match, as long as some other
// candidate does. Once no candidate is left the scan is detached and the choice is forgotten:
// afterwards it takes "disk", not the media chosen earlier, which was attached throughout.
TEST_F(MediaAttachTest, APinnedChoiceHoldsUntilNothingMatches) {
  Media* disk = attached("disk");
  Media* chosen = attached("somewhere else");
  ScanContext* scan = savedScan(1, "disk");
  // The counter may already have moved, so the test compares against its value at this point.
  const int posted = scan_store_testing::scansChangedCount();

  ASSERT_EQ(scx_set_media(scan, chosen), 0);
  EXPECT_EQ(scan_store_testing::scansChangedCount(), posted + 1);
  EXPECT_TRUE(scan->media_pinned);
  EXPECT_EQ(scan->media_match, MEDIA_MATCH_UNIQUE);
  EXPECT_EQ(fsMedia(scan), chosen);

  // The archived media matches "disk", but the user's choice stays.
  EXPECT_FALSE(scx_match_media(scan));
  EXPECT_EQ(scan->media, chosen);
  EXPECT_EQ(fsMedia(scan), chosen);

  // No candidate at all: detached despite the pin.
  disk->attached = false;
  EXPECT_TRUE(scx_match_media(scan));
  EXPECT_EQ(scan->media, nullptr);
  EXPECT_EQ(scan->media_match, MEDIA_MATCH_NOT_ATTACHED);

  // The drive is back: the scan attaches to it by itself again.
  disk->attached = true;
  EXPECT_TRUE(scx_match_media(scan));
  EXPECT_EQ(scan->media, disk);
  EXPECT_EQ(scan->media_match, MEDIA_MATCH_UNIQUE);
  // Without a scan the call fails with -12.
  EXPECT_EQ(scx_set_media(nullptr, disk), -12);
}

// Four slots with different outcomes, and slot 4 left unused in between. One entry must come back,
// for the slot whose attachment changed during this call.
TEST_F(MediaAttachTest, MatchAllListsOnlyChangedSlots) {
  Media* disk = attached("disk");
  ScanContext* fresh = savedScan(1, "disk");     // not attached yet: changes
  savedScan(2, nullptr);                          // nothing to match
  ScanContext* settled = savedScan(3, "disk");   // already attached: no change
  // Attached beforehand, so that the call below finds the same media again and has nothing to
  // report.
  ASSERT_TRUE(scx_match_media(settled));
  savedScan(5, "unknown");                        // stays unattached: no change

  DynArray* changes = scx_match_all_media();
  ASSERT_NE(changes, nullptr);
  ASSERT_EQ(changes->count, 1);
  const auto* change = static_cast<const MediaAttachChange*>(changes->data);
  EXPECT_EQ(change->slot, 1);
  EXPECT_EQ(change->media_match, MEDIA_MATCH_UNIQUE);
  EXPECT_EQ(change->scan_state, fresh->state);
  EXPECT_EQ(fresh->media, disk);
  dynarray_free(changes);
}

// ---- Detaching ----

TEST_F(MediaAttachTest, DetachingKeepsAPrivateCopyOfTheMedia) {
  Media* disk = attached("disk", 3 * kSize, MEDIA_KIND_FILE, "/images/disk.img");
  ScanContext* scan = savedScan(4, "disk", 3 * kSize);
  ASSERT_TRUE(scx_match_media(scan));
  // Without the old copy the detach has to make a new one from the attached media, which is what
  // the checks below look at.
  media_free(&scan->archived_media);

  scx_detach_media(scan);
  EXPECT_EQ(scan->media, nullptr);
  EXPECT_EQ(scan->media_match, MEDIA_MATCH_NOT_ATTACHED);
  ASSERT_NE(scan->archived_media, nullptr);
  EXPECT_NE(scan->archived_media, disk);
  EXPECT_EQ(media_get_kind(scan->archived_media), MEDIA_KIND_ARCHIVED);
  EXPECT_STREQ(media_get_name(scan->archived_media), "disk");
  EXPECT_EQ(media_get_orig_stop_pos(scan->archived_media), 3 * kSize);
  // The file systems keep what they had; the temporary archive is gone.
  EXPECT_EQ(fsMedia(scan), disk);
  // rfind with position 0 tests for a prefix: it gives 0 when the name starts with the text and
  // npos otherwise.
  for (const auto& e : fs::directory_iterator(storage_path(scan->folder)))
    EXPECT_EQ(e.path().filename().string().rfind("scx_tmp_ar_", 0), std::string::npos);
  // The copy matches its media again once that is back.
  EXPECT_TRUE(scx_match_media(scan));
  EXPECT_EQ(scan->media, disk);
}

// The private copy passes through a temporary archive in the scan's folder. With the folder gone
// no copy can be made, so the state becomes NONE instead of NOT_ATTACHED.
TEST_F(MediaAttachTest, DetachingWithoutAFolderLeavesNoMediaInformation) {
  attached("disk");
  ScanContext* scan = savedScan(1, "disk");
  ASSERT_TRUE(scx_match_media(scan));
  fs::remove_all(storage_path(scan->folder));
  scx_detach_media(scan);
  EXPECT_EQ(scan->media, nullptr);
  EXPECT_EQ(scan->media_match, MEDIA_MATCH_NONE);
}

// The kind of removal decides what is compared. A drive is found by its path without regard to
// case, an image file by its path if the media is of the file kind, and a RAID set by its name if
// the media is a set.
TEST_F(MediaAttachTest, RemovedSourcesDetachTheFirstScanMadeFromThem) {
  struct Case {
    const char* what;
    int32_t mediaKind;
    const char* mediaPath;
    const char* mediaName;
    const char* removed;
    int32_t detachKind;
    bool detaches;
  };
  const std::vector<Case> cases = {
      {"drive, other case", MEDIA_KIND_DISK, "/dev/sdx", "disk", "/DEV/SDX", SCX_DETACH_DRIVE, true},
      {"another drive", MEDIA_KIND_DISK, "/dev/sdx", "disk", "/dev/sdy", SCX_DETACH_DRIVE, false},
      {"image file", MEDIA_KIND_FILE, "/images/a.img", "disk", "/images/a.img", SCX_DETACH_FILE, true},
      {"drive path as a file", MEDIA_KIND_DISK, "/dev/sdx", "disk", "/dev/sdx", SCX_DETACH_FILE, false},
      {"RAID set by name", MEDIA_KIND_RAID_SET, nullptr, "raid0", "raid0", SCX_DETACH_RAID_SET, true},
      {"file kind by name", MEDIA_KIND_FILE, "/images/a.img", "raid0", "raid0", SCX_DETACH_RAID_SET, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Media* m = attached(c.mediaName, kSize, c.mediaKind, c.mediaPath);
    ScanContext* first = savedScan(2, c.mediaName);
    ScanContext* second = savedScan(6, c.mediaName);
    // Both scans are tied to the media directly, so the cases don't depend on matching. Slots 2
    // and 6 then show which scan is taken first.
    scx_set_media(first, m);
    scx_set_media(second, m);

    // False even in the cases that detach a scan, since the result is about a running scan and
    // none is running here.
    EXPECT_FALSE(scx_detach_device(c.removed, c.detachKind));
    EXPECT_EQ(first->media == nullptr, c.detaches);
    EXPECT_EQ(second->media, m);  // only the first in slot order
    EXPECT_FALSE(progress_cancel_requested());

    scx_close_all();
    for (Media*& l : listed_) media_free(&l);
    listed_.clear();
  }
}

// The detach clears the media and requests a cancel, but the scan itself lives on until scx_end.
// Until then scx_has_detached_devices is what still tells that the drive was lost.
TEST_F(MediaAttachTest, RemovingTheDriveOfTheRunningScanStopsIt) {
  Media* drive = attached("disk", kSize, MEDIA_KIND_DISK, "/dev/sdx");
  ScanContext* running = scx_new(SCAN_TYPE_QUICK, drive, workspace_);
  ASSERT_NE(running, nullptr);
  // The progress state is set by hand before scx_begin, as no scan driver runs in this test.
  progress_set_state(1);
  scx_begin(running);

  EXPECT_TRUE(scx_detach_device("/dev/sdx", SCX_DETACH_DRIVE));
  EXPECT_TRUE(progress_cancel_requested());
  EXPECT_TRUE(scx_has_detached_devices(running));
  EXPECT_EQ(running->media, nullptr);

  // The driver ends the scan as stopped by the detach; the drive's records follow.
  scx_end(running, -30);
  EXPECT_EQ(running->state, SCAN_STATE_STOPPED);
  // The record is still valid memory, owned by the fixture's list; it has merely lost its attached
  // state.
  EXPECT_FALSE(media_is_attached(drive));
}

// The two drives differ in name and path, so the saved scan can match the old one alone. It loses
// its media, while the running scan on the other drive keeps its own and gets no cancel request.
TEST_F(MediaAttachTest, RemovingAnotherDriveLeavesTheRunningScanAlone) {
  Media* removed = attached("old", kSize, MEDIA_KIND_DISK, "/dev/sdx");
  Media* scanned = attached("new", kSize, MEDIA_KIND_DISK, "/dev/sdy");
  ScanContext* saved = savedScan(1, "old");
  ASSERT_TRUE(scx_match_media(saved));
  ScanContext* running = scx_new(SCAN_TYPE_QUICK, scanned, workspace_);
  ASSERT_NE(running, nullptr);
  progress_set_state(1);
  scx_begin(running);

  EXPECT_FALSE(scx_detach_device("/dev/sdx", SCX_DETACH_DRIVE));
  EXPECT_EQ(saved->media, nullptr);
  EXPECT_EQ(running->media, scanned);
  EXPECT_FALSE(progress_cancel_requested());
  EXPECT_FALSE(scx_has_detached_devices(running));
  // Ends the running scan normally, so that TearDown doesn't close a scan still in progress.
  scx_end(running, 0);
  (void)removed;
}

} // namespace
