/*
 * Takes scan slots of a workspace through their life (taken, begun, ended, saved, closed, loaded,
 * deleted) and checks both the records in memory and the files on disk. A stub scanner registered
 * for two file-system types supplies the results: tests set its child count to make a file system
 * count as full or empty, and g_fp_name and g_unarchive_status carry data into and out of its save
 * and load. Slots, the current scan and the cancel request belong to the process, so tests put
 * them back before the next one runs. The next start of the program is played by scx_close_all and
 * then a load from the same folder. Contexts that a save would not write are made by hand, item by
 * item in the order the loader expects.
 */
#include "backend/scan_store/scan_context.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/fs_modules.h"
#include "backend/media/media.h"
#include "backend/scan_store/archive.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/media_archive.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/fs_helpers.h"
#include "common/notifications.h"
#include "common/progress.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// ---- A stub scanner: its own fields follow the common part ----

struct StubFs {
  // Must stay the first member: the stub casts between FsContext* and StubFs* with
  // reinterpret_cast, which works only while both have the same address. The fields after it have
  // room because the types are registered with sizeof(StubFs).
  FsContext common;
  int32_t children;  // what the root child count operation answers
  // Set by stubUnarchive alone, since stubArchive works with a local handle; the context owns it
  // until stubDestroy.
  FileRecord* fp;    // a working file the scanner saves as a handle
};

// The handle name the stub writes into its "fp" block; empty writes no block.
std::string g_fp_name;
// The status of the stub's last unarchive.
int g_unarchive_status = 0;

int32_t stubRootChildCount(FsContext* fs) { return reinterpret_cast<StubFs*>(fs)->children; }

// Saves the child count and, when g_fp_name is set, a handle to a file that is really called
// "work" but is stored under the name the test chose. That gap lets a test put any path into an
// otherwise regular context.
int stubArchive(FsContext* fs, Archive* ar) {
  auto* stub = reinterpret_cast<StubFs*>(fs);
  int rc = archive_long(ar, "stub_children", stub->children);
  if (rc == 0 && !g_fp_name.empty()) {
    FileRecord* fp = storage_open(fs->storage, "work", "wb", FILE_KIND_STREAM);
    rc = archive_fp_named(ar, fp, g_fp_name.c_str());
    // Runs whether or not the handle was archived, because fp is local to this save; the file
    // itself stays in the folder for a later load to open.
    file_free(&fp);
  }
  return rc;
}

// Reads the items in the order stubArchive wrote them. g_fp_name must still be set as it was at
// the save, since it decides whether a handle block is expected at all.
int stubUnarchive(FsContext* fs, Archive* ar) {
  auto* stub = reinterpret_cast<StubFs*>(fs);
  int rc = unarchive_long(ar, "stub_children", &stub->children);
  if (rc == 0 && !g_fp_name.empty()) rc = unarchive_fp(ar, &stub->fp, storage_path(fs->storage));
  // Kept in a global because a refused handle leaves the file system in the loaded scan, so a test
  // cannot tell from the list of file systems what happened here.
  g_unarchive_status = rc;
  return rc;
}

void stubDestroy(FsContext* fs) { file_free(&reinterpret_cast<StubFs*>(fs)->fp); }

// Serves both registered types. The short name is also the prefix of the file system's folder: a
// stub with index 2 keeps its files in "STB.2", the path the tests look up.
int stubInit(FilModule* module, FsContext* fs) {
  const bool cbr = module->fs_type == FS_TYPE_CBR;
  std::strcpy(fs->short_name, cbr ? "CBR" : "STB");
  std::strcpy(fs->long_name, cbr ? "Reconstructed Files" : "Stub");
  fs->ops.root_child_count = stubRootChildCount;
  fs->ops.archive = stubArchive;
  fs->ops.unarchive = stubUnarchive;
  fs->ops.destroy = stubDestroy;
  return fs_register_live(fs);
}

constexpr int32_t kStubType = FS_TYPE_NTFS;

// Called from each SetUp but registers once per process. The modules are static so that the
// pointers given to fs_register_type stay valid after this returns.
void registerStubTypes() {
  static FilModule cbrModule;
  static FilModule stubModule;
  static bool done = false;
  if (done) return;
  done = true;
  cbrModule.fs_context_init = stubInit;
  stubModule.fs_context_init = stubInit;
  fs_register_type(&cbrModule, FS_TYPE_CBR, sizeof(StubFs));
  fs_register_type(&stubModule, kStubType, sizeof(StubFs));
}

StubFs* stubOf(FsContext* fs) { return reinterpret_cast<StubFs*>(fs); }

// Counts "scans_changed" posts.
int g_scans_changed = 0;
// The count runs on from test to test, so checks compare it with a value taken just before the
// call under test.
void countScansChanged(const char*, void*, void*) { ++g_scans_changed; }

// Gives each test an empty workspace and a 256 KiB disk image opened as a medium. The scans borrow
// both, so they have to be gone before the fixture frees them.
class ScanContextTest : public testing::Test {
 protected:
  void SetUp() override {
    set_workspace_folder_name("Workspace");
    // Has to come before the first scan: a deep scan makes its reconstructed-files context as soon
    // as it is created.
    registerStubTypes();
    notify_add_observer("scans_changed", countScansChanged, nullptr);
    g_fp_name.clear();
    workspacePath_ = dir_ / "Workspace";
    fs::create_directories(workspacePath_);
    workspace_ = storage_new(nullptr, workspacePath_.c_str());
    ASSERT_NE(workspace_, nullptr);
    imagePath_ = (dir_ / "disk.img").string();
    // 262144 bytes, the end position that a finished quick scan and its archived medium are later
    // expected to report.
    writeFile(imagePath_, std::string(256 * 1024, '\x5A'));
    media_ = media_new_with_path(imagePath_.c_str());
    ASSERT_NE(media_, nullptr);
  }

  void TearDown() override {
    // Comes first because the scans in the slots still refer to the workspace and the medium freed
    // below. It also empties the slots for the next test, whose first scan is expected in slot 1.
    scx_close_all();
    storage_free(&workspace_);
    media_free(&media_);
    g_fp_name.clear();
  }

  // Turns slot 2 into ".../Workspace/Scan.02". The number has two digits, so the longest slot name
  // fits well within the 16 bytes.
  fs::path slotFolder(int slot) const {
    char name[16];
    scx_slot_folder_name(slot, name, sizeof name);
    return workspacePath_ / name;
  }

  // A finished quick scan in the next free slot, saved.
  ScanContext* finishedScan(int32_t type = SCAN_TYPE_QUICK) {
    ScanContext* scan = scx_new(type, media_, workspace_);
    if (!scan) return nullptr;
    scx_begin(scan);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a pointer does not allow. Callers check the pointer they get.
    EXPECT_EQ(scx_end(scan, 0), 0);
    return scan;
  }

  // Writes a "context" archive by hand into the slot's folder.
  void writeContext(int slot, const std::function<void(Archive*)>& body) {
    // The folder has to exist before the archive is opened in it. Writing the same slot again
    // replaces the earlier context, which tests use to try several contexts in one slot.
    fs::create_directories(slotFolder(slot));
    Archive* ar = archive_new((slotFolder(slot) / "context").c_str(), ARCHIVE_WRITE, 0);
    ASSERT_NE(ar, nullptr);
    archive_start_block(ar, "scx", 1);
    body(ar);
    archive_end_block(ar, "scx");
    archive_free(&ar);
  }

  // The items of a good context up to "many_file_systems" (version 4, media, times).
  void writeGoodHead(Archive* ar) {
    // The caller must go on with "n_fs_list", the next item the loader asks for. A failed ASSERT
    // in here leaves this helper only; the test itself runs on.
    ASSERT_EQ(archive_long(ar, "compat_version", kScanCompatVersion), 0);
    ASSERT_EQ(media_archive(media_, ar, 0), 0);
    writeTimes(ar, 8);
    writeScalarTail(ar);
  }
  // A time is two little-endian halves, seconds and then microseconds. With width 8 the 5 lands in
  // byte 4, with width 16 in byte 8, so both read as 32 s and 5 microseconds for the stop time.
  // Width 12 splits at byte 6 and matches neither form.
  void writeTimes(Archive* ar, int width) {
    std::vector<uint8_t> start(width, 0), stop(width, 0);
    start[0] = 0x10;  // 16 s
    stop[0] = 0x20;   // 32 s
    stop[width / 2] = 0x05;  // 5 microseconds
    archive_bytes(ar, "start_time", start.data(), width);
    archive_bytes(ar, "stop_time", stop.data(), width);
  }
  // The values differ from a zeroed record where a test relies on them: type, state and the 9 in
  // "status0" show whether a load got past the times.
  void writeScalarTail(Archive* ar) {
    archive_long(ar, "scan_type", SCAN_TYPE_DELETED);
    archive_long(ar, "scan_state", SCAN_STATE_FINISHED);
    archive_quad(ar, "start_pos", 0);
    archive_quad(ar, "stop_pos", 4096);
    archive_quad(ar, "byte_pos", 0);
    archive_quad(ar, "data_pos", 0);
    archive_long(ar, "status0", 9);
    archive_long(ar, "num_children", 1);
    archive_long(ar, "many_file_systems", 0);
  }

  TempDir dir_;
  fs::path workspacePath_;
  // Owned by the fixture; the scans created from it keep their folders below its path.
  storage* workspace_ = nullptr;
  std::string imagePath_;
  // Owned by the fixture and lent to the scans: scx_get_media gives back this same pointer, not a
  // copy.
  Media* media_ = nullptr;
};

// The scans are neither begun nor ended here: scx_new alone takes the lowest free slot, makes its
// folder and leaves the state at running.
TEST_F(ScanContextTest, SlotsFillInOrderAndTheSixteenthIsRefused) {
  for (int slot = 1; slot <= kScanSlotCount; ++slot) {
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
    ASSERT_NE(scan, nullptr) << slot;
    EXPECT_EQ(scan->slot, slot);
    EXPECT_EQ(scan->state, SCAN_STATE_RUNNING);
    EXPECT_EQ(scx_get_media(scan), media_);
    EXPECT_TRUE(fs::is_directory(slotFolder(slot)));
    // The name follows the scan's number, which keeps counting through the process, and not its
    // slot; after earlier tests slot 1 may well hold a scan with a higher number.
    EXPECT_EQ(std::string(scan->name), "Scan " + std::to_string(scan->number));
  }
  EXPECT_TRUE(fs::is_directory(workspacePath_ / "Scan.15"));
  EXPECT_EQ(scx_num_used_slots(), kScanSlotCount);
  // With fifteen slots in use there is none left, and the refusal must not disturb the count,
  // which is checked again below.
  EXPECT_EQ(scx_new(SCAN_TYPE_QUICK, media_, workspace_), nullptr);
  EXPECT_EQ(scx_alloc_slot(workspace_, 3), nullptr) << "a used slot cannot be taken";
  EXPECT_EQ(scx_num_used_slots(), kScanSlotCount);
}

TEST_F(ScanContextTest, DeletedSlotIsReusedWithANewNumber) {
  ScanContext* scans[3];
  // The assignment inside the macro runs once, because the assertion evaluates its arguments a
  // single time.
  for (auto& s : scans) ASSERT_NE(s = finishedScan(), nullptr);
  const int32_t oldNumber = scans[1]->number;
  ASSERT_TRUE(fs::exists(slotFolder(2) / "context"));

  const int before = g_scans_changed;
  // Deleting takes the folder off the disk, frees the slot, clears the caller's pointer and posts
  // one change. scx_free and scx_close_all, by contrast, leave the folder of a slot in place.
  EXPECT_EQ(scx_delete(&scans[1]), 0);
  EXPECT_EQ(scans[1], nullptr);
  EXPECT_EQ(g_scans_changed, before + 1);
  EXPECT_FALSE(fs::exists(slotFolder(2)));
  EXPECT_FALSE(scx_slot_used(2));

  ScanContext* again = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
  ASSERT_NE(again, nullptr);
  // Slots 1 and 3 are still in use, so 2 is the lowest free one. The number is not reused with it:
  // it goes on past that of the scan in slot 3.
  EXPECT_EQ(again->slot, 2);
  EXPECT_TRUE(fs::is_directory(workspacePath_ / "Scan.02"));
  EXPECT_GT(again->number, scans[2]->number);
  EXPECT_NE(again->number, oldNumber);
  EXPECT_EQ(again->media_match, MEDIA_MATCH_NONE) << "nothing of the deleted scan is left";
}

TEST_F(ScanContextTest, ClosedScansComeBackInSlotOrder) {
  ScanContext* scans[5];
  for (int i = 0; i < 5; ++i) {
    scans[i] = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
    ASSERT_NE(scans[i], nullptr);
    scx_begin(scans[i]);
    scans[i]->status0 = 100 + i;
    ASSERT_EQ(scx_end(scans[i], 0), 0);
    // scx_end has just stamped the clock's time and saved it. Overwriting the fields and saving
    // once more gives the reload fixed values to compare with.
    scans[i]->stop_time.seconds = 1000 + i;  // saved below with known values
    scans[i]->paused_ms = 2500 + i;
    ASSERT_EQ(scx_archive(scans[i]), 0);
  }
  // Indexes 1 and 3 are slots 2 and 4, which leaves gaps between the slots 1, 3 and 5 that the
  // reload must keep.
  ASSERT_EQ(scx_delete(&scans[1]), 0);
  ASSERT_EQ(scx_delete(&scans[3]), 0);
  const int32_t lastNumber = scans[4]->number;

  scx_close_all();
  EXPECT_EQ(scx_num_used_slots(), 0);
  for (int slot : {1, 3, 5}) EXPECT_TRUE(fs::exists(slotFolder(slot) / "context")) << slot;

  // The result is the number of slots loaded, not the highest slot: three scans, although the last
  // one sits in slot 5.
  EXPECT_EQ(scx_load_all(workspace_), 3);
  std::vector<int32_t> numbers;
  for (int slot = 1; slot <= kScanSlotCount; ++slot) {
    const bool expected = slot == 1 || slot == 3 || slot == 5;
    ASSERT_EQ(scx_slot_used(slot), expected) << slot;
    if (!expected) continue;
    const ScanContext* scan = scx_slot(slot);
    numbers.push_back(scan->number);
    EXPECT_EQ(std::string(scan->name), "Scan " + std::to_string(scan->number));
    EXPECT_EQ(scan->scan_type, SCAN_TYPE_QUICK);
    EXPECT_EQ(scan->state, SCAN_STATE_FINISHED);
    // Slot n was filled from index n - 1, so slot 3 must bring back 102 here, 1002 as its stop
    // second and 2502 ms of pause.
    EXPECT_EQ(scan->status0, 100 + slot - 1);
    EXPECT_EQ(scan->stop_time.seconds, 1000 + slot - 1);
    EXPECT_EQ(scan->paused_ms, 2500 + slot - 1);  // the time it was held paused
    EXPECT_EQ(scan->stop_pos, 256 * 1024);
    // The description of the medium read from the context, which gives the name and size without
    // the medium being attached to the scan.
    ASSERT_NE(scan->archived_media, nullptr);
    EXPECT_STREQ(media_get_name(scan->archived_media), "disk.img");
    EXPECT_EQ(media_get_stop_pos(scan->archived_media), 256 * 1024);
  }
  // New numbers, handed out in slot order.
  ASSERT_EQ(numbers.size(), 3u);
  // Numbers are not restored from disk. Each load hands out the next ones, so the three are
  // consecutive across the empty slots and higher than any given before the close.
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  EXPECT_EQ(numbers[2], numbers[1] + 1);
  EXPECT_GT(numbers[0], lastNumber);
}

// A missing or lower version gives -24 and a higher one -25. The rest of the context is complete
// in each case, so the version is the sole reason for a refusal.
TEST_F(ScanContextTest, ContextOfAnotherVersionIsRefused) {
  struct Case {
    const char* what;
    bool writeVersion;
    int32_t version;
    int expected;
  };
  const Case cases[] = {
      {"first item is not the version", false, 0, -24},
      {"version 3", true, 3, -24},
      {"version 0", true, 0, -24},
      {"version 5", true, 5, -25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeContext(4, [&](Archive* ar) {
      if (c.writeVersion) archive_long(ar, "compat_version", c.version);
      media_archive(media_, ar, 0);
      writeTimes(ar, 8);
      writeScalarTail(ar);
      archive_long(ar, "n_fs_list", 0);
    });
    // Directly: the status of reading the context.
    ScanContext* scan = scx_alloc_slot(workspace_, 4);
    // scx_alloc_slot takes the slot without reading its context, so the fields checked below hold
    // just what scx_init_with_archive put there.
    ASSERT_NE(scan, nullptr);
    Archive* ar = archive_new_in(scan->folder, "context", ARCHIVE_READ);
    ASSERT_NE(ar, nullptr);
    EXPECT_EQ(scx_init_with_archive(scan, ar), c.expected);
    EXPECT_EQ(scan->media_match, MEDIA_MATCH_INCOMPATIBLE);
    EXPECT_EQ(scan->archived_media, nullptr);
    EXPECT_EQ(scan->scan_type, 0) << "nothing after the version is read";
    archive_free(&ar);
    // Gives the slot back but keeps its folder. Without this the load below would be refused,
    // since a used slot is not loaded twice.
    scx_free(&scan);

    // Through a load: the slot stays listed with the incompatible state.
    int status = 0;
    scan = scx_load_slot(workspace_, 4, &status);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(status, c.expected);
    EXPECT_TRUE(scx_slot_used(4));
    EXPECT_EQ(scan->media_match, MEDIA_MATCH_INCOMPATIBLE);
    // The file does say finished, but that item comes after the version and was not read; an
    // incompatible scan must not offer results.
    EXPECT_FALSE(scx_is_finished(scan));
    scx_free(&scan);
  }
}

// Loading a single slot keeps a folder without a context in the list, with status -1. scx_load_all
// treats such a folder differently and removes it, as the next test shows.
TEST_F(ScanContextTest, MissingContextLeavesTheSlotListedWithoutMedia) {
  fs::create_directories(slotFolder(6));
  int status = 0;
  ScanContext* scan = scx_load_slot(workspace_, 6, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(scan->media_match, MEDIA_MATCH_NONE);
  EXPECT_EQ(scx_num_used_slots(), 1);
  EXPECT_EQ(scx_load_slot(workspace_, 6), nullptr) << "a used slot is not loaded twice";
  // Slot 16 lies past the last slot and is refused before there is any scan to report on.
  EXPECT_EQ(scx_load_slot(workspace_, 16), nullptr);
}

// A program that ends while it scans leaves the slot of the scan it began: saved as
// running when it began, it comes back at the next start named, dated and interrupted, its
// results unused. A slot folder that was never saved is removed; nothing comes back as an
// unnamed scan of 1970.
TEST_F(ScanContextTest, AScanThatNeverEndedComesBackInterruptedOrGoes) {
  ScanContext* running = scx_new(SCAN_TYPE_DEEP, media_, workspace_);
  ASSERT_NE(running, nullptr);
  scx_begin(running);
  const int32_t began = running->start_time.seconds;
  EXPECT_GT(began, 0);
  ASSERT_TRUE(fs::exists(slotFolder(1) / "context"));
  // Taking a slot makes its folder but writes no context; the first save comes with scx_begin.
  ASSERT_NE(scx_new(SCAN_TYPE_QUICK, media_, workspace_), nullptr);  // slot 2: never begun
  EXPECT_FALSE(fs::exists(slotFolder(2) / "context"));
  // The program ends here: the slots are dropped as they are, nothing more is written.
  scx_close_all();

  // One and not two: slot 2 has a folder without a context, so it is dropped and not counted.
  EXPECT_EQ(scx_load_all(workspace_), 1);
  ASSERT_TRUE(scx_slot_used(1));
  const ScanContext* back = scx_slot(1);
  // The file still says running. The load turns that into interrupted, since no scan can be
  // running that this process did not begin.
  EXPECT_EQ(back->state, SCAN_STATE_INTERRUPTED);
  EXPECT_FALSE(scx_is_finished(back));
  ScanInfo info;
  ASSERT_TRUE(scan_info_fill(back, true, &info));
  EXPECT_STREQ(info.media_name, "disk.img");
  EXPECT_EQ(info.start_time, began);
  // No end was recorded, so the start time serves for both and the scan sorts by the time it
  // began.
  EXPECT_EQ(info.stop_time, began);
  EXPECT_EQ(info.scan_type, SCAN_TYPE_DEEP);
  EXPECT_EQ(info.scan_state, SCAN_STATE_INTERRUPTED);

  EXPECT_FALSE(scx_slot_used(2));
  EXPECT_FALSE(fs::exists(slotFolder(2)));
}

// A scan names its medium as the media list did when it started, attached or not, in this
// run and the next; a kept name that is not a whole text of the record's size is no name.
TEST_F(ScanContextTest, TheMediumKeepsTheNameItWasScannedBy) {
  ScanContext* scan = finishedScan();
  ASSERT_NE(scan, nullptr);
  ScanInfo info;
  ASSERT_TRUE(scan_info_fill(scan, true, &info));
  EXPECT_STREQ(info.media_name, "disk.img") << "no name given: the medium's own";
  // The title goes straight into its own file "medianame" beside the context, so it lasts without
  // another save of the scan.
  ASSERT_EQ(scx_set_media_title(scan, "STICK"), 0);
  ASSERT_TRUE(scan_info_fill(scan, true, &info));
  EXPECT_STREQ(info.media_name, "STICK");
  EXPECT_EQ(readFile(slotFolder(1) / "medianame"), "STICK");

  scx_close_all();  // the next run
  ASSERT_EQ(scx_load_all(workspace_), 1);
  const ScanContext* back = scx_slot(1);
  ASSERT_TRUE(scan_info_fill(back, true, &info));
  EXPECT_STREQ(info.media_name, "STICK") << "with the medium gone";
  // With false a name is given for an attached medium only, and a scan fresh from disk has none
  // attached. With true the kept title serves, or else the archived medium's name.
  ASSERT_TRUE(scan_info_fill(back, false, &info));
  EXPECT_STREQ(info.media_name, "") << "an export names attached media only";

  // A name longer than the record is cut at a character boundary.
  std::string longName(600, 'a');
  // The two bytes of the character take indexes 510 and 511, while the record holds indexes 0 to
  // 510 and a NUL. A plain cut would keep the first byte alone and leave broken UTF-8, so the cut
  // moves back to 510 bytes.
  longName.replace(510, 2, "\xC3\xA9");  // "é" across the end of the record's 511 bytes
  ASSERT_EQ(scx_set_media_title(scx_slot(1), longName.c_str()), 0);
  ASSERT_TRUE(scan_info_fill(scx_slot(1), true, &info));
  EXPECT_EQ(std::string(info.media_name), std::string(510, 'a'));

  // Kept files that are no name: the medium's own name stands.
  const std::pair<std::string, std::string> damaged[] = {
      {std::string(600, 'b'), "longer than the record"},
      {std::string("ab\0cd", 5), "a NUL inside"},
      {"\xFF\xFE", "not UTF-8"},
      {"", "empty"},
  };
  // The title is read when the slot is loaded, so the slot is closed before the file is damaged
  // and loaded afresh after. The load itself must still succeed.
  for (const auto& [bytes, why] : damaged) {
    scx_close_all();
    writeFile(slotFolder(1) / "medianame", bytes);
    ASSERT_EQ(scx_load_all(workspace_), 1) << why;
    ASSERT_TRUE(scan_info_fill(scx_slot(1), true, &info));
    EXPECT_STREQ(info.media_name, "disk.img") << why;
  }
  // Passing null takes the title away together with its file, so the next load goes back to the
  // medium's own name.
  ASSERT_EQ(scx_set_media_title(scx_slot(1), nullptr), 0);
  EXPECT_FALSE(fs::exists(slotFolder(1) / "medianame"));
}

// Scratch scans (a harness's throwaway scans) are not saved as they start, but still when
// they end; the switch is off unless set, so the application's scans are always saved.
TEST_F(ScanContextTest, ScratchScansAreSavedOnlyWhenTheyEnd) {
  // The switch holds for the whole process. What was found on disk is kept in locals, so the
  // switch is off again before the results are judged.
  scx_set_scratch_scans(true);
  ScanContext* scratch = scx_new(SCAN_TYPE_DEEP, media_, workspace_);
  ASSERT_NE(scratch, nullptr);
  scx_begin(scratch);
  const bool savedAtStart = fs::exists(slotFolder(1) / "context");
  EXPECT_EQ(scx_end(scratch, 0), 0);
  const bool savedAtEnd = fs::exists(slotFolder(1) / "context");
  scx_set_scratch_scans(false);
  EXPECT_FALSE(savedAtStart);
  EXPECT_TRUE(savedAtEnd);

  // The scratch scan still holds slot 1, so this one gets slot 2 and its context is looked for
  // there.
  ScanContext* kept = scx_new(SCAN_TYPE_DEEP, media_, workspace_);
  ASSERT_NE(kept, nullptr);
  scx_begin(kept);
  EXPECT_TRUE(fs::exists(slotFolder(2) / "context"));
}

TEST_F(ScanContextTest, TimeItemsOfEitherWidth) {
  // 16-byte times keep the low 32 bits of each 64-bit half.
  writeContext(2, [&](Archive* ar) {
    archive_long(ar, "compat_version", 4);
    media_archive(media_, ar, 0);
    writeTimes(ar, 16);
    writeScalarTail(ar);
    archive_long(ar, "n_fs_list", 0);
  });
  // A value no load returns, so that the 0 below proves the status was really written.
  int status = -99;
  ScanContext* scan = scx_load_slot(workspace_, 2, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(scan->start_time.seconds, 16);
  EXPECT_EQ(scan->stop_time.seconds, 32);
  EXPECT_EQ(scan->stop_time.microseconds, 5);
  EXPECT_EQ(scan->status0, 9);
  EXPECT_NE(scan->archived_media, nullptr);
  // Frees slot 2 so that it can be taken again with the second context.
  scx_free(&scan);

  // A time of another width ends the load there: the media is read, the rest stays zero.
  writeContext(2, [&](Archive* ar) {
    archive_long(ar, "compat_version", 4);
    media_archive(media_, ar, 0);
    writeTimes(ar, 12);
    writeScalarTail(ar);
    archive_long(ar, "n_fs_list", 0);
  });
  // Taken without a load so that the zeros below can be told from values read: they are fields the
  // reader did not reach. The status is that of the last step that succeeded, so it does not show
  // that the times were refused.
  scan = scx_alloc_slot(workspace_, 2);
  Archive* ar = archive_new_in(scan->folder, "context", ARCHIVE_READ);
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(scx_init_with_archive(scan, ar), 0) << "the status of the media step";
  archive_free(&ar);
  EXPECT_NE(scan->archived_media, nullptr);
  EXPECT_EQ(scan->start_time.seconds, 0);
  EXPECT_EQ(scan->scan_type, 0);
  EXPECT_EQ(scan->status0, 0);
}

// The number of children of a finished scan counts file systems with results and does not add up
// what they hold: 4, 2 and 0 children give 2. A stopped scan keeps the 7 it had. The flag for many
// file systems needs two with results besides the reconstructed files, so the same 2 leaves it
// false here and sets it true in the last part.
TEST_F(ScanContextTest, EndingAScan) {
  struct Case {
    int status;
    int32_t state;
    int32_t children;
    bool many;
  };
  // The scan has a reconstructed-files tree with results and two file systems, one with
  // results and one without; before ending, its number of children is 7.
  const Case cases[] = {
      {-5, SCAN_STATE_STOPPED, 7, false},
      {-30, SCAN_STATE_STOPPED, 7, false},
      {0, SCAN_STATE_FINISHED, 2, false},
      {-1, SCAN_STATE_FINISHED, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScanContext* scan = scx_new(SCAN_TYPE_DEEP, media_, workspace_);
    ASSERT_NE(scan, nullptr);
    // A deep scan brings its reconstructed files with it as index 1. The two stubs therefore get 2
    // and 3, which explains the folder names checked below.
    ASSERT_NE(scan->cbr_fs, nullptr);
    EXPECT_EQ(scan->cbr_fs->index, 1);
    stubOf(scan->cbr_fs)->children = 4;
    FsContext* a = fs_new_of_type(scan, kStubType);
    FsContext* b = fs_new_of_type(scan, kStubType);
    ASSERT_TRUE(a && b);
    stubOf(a)->children = 2;
    scan->num_children = 7;
    scx_begin(scan);
    EXPECT_EQ(scx_current(), scan);
    const int posted = g_scans_changed;
    // The result tells whether the scan could be saved and not how it went, so it is 0 even for a
    // stopped scan.
    EXPECT_EQ(scx_end(scan, c.status), 0);
    EXPECT_EQ(scx_current(), nullptr);
    EXPECT_EQ(scan->state, c.state);
    EXPECT_EQ(scan->num_children, c.children);
    EXPECT_EQ(scan->many_file_systems, c.many);
    EXPECT_EQ(scan->media_match, MEDIA_MATCH_UNIQUE);
    EXPECT_EQ(scx_is_finished(scan), c.state == SCAN_STATE_FINISHED);
    EXPECT_EQ(g_scans_changed, posted + 1);
    EXPECT_TRUE(fs::exists(slotFolder(scan->slot) / "context"));
    EXPECT_TRUE(fs::exists(slotFolder(scan->slot) / "STB.2" / "key"));
    EXPECT_TRUE(fs::exists(slotFolder(scan->slot) / "STB.3" / "treeinfo"));
    ASSERT_EQ(scx_delete(&scan), 0);
  }

  // Two file systems other than the reconstructed files with results: many.
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
  // A quick scan has no reconstructed files, so both contexts count. It is ended without
  // scx_begin, which scx_end has to accept.
  FsContext* a = fs_new_of_type(scan, kStubType);
  FsContext* b = fs_new_of_type(scan, kStubType);
  stubOf(a)->children = 1;
  stubOf(b)->children = 1;
  ASSERT_EQ(scx_end(scan, 0), 0);
  EXPECT_EQ(scan->num_children, 2);
  EXPECT_TRUE(scan->many_file_systems);
}

// The devices removed during a run are listed in the scan until scx_end empties the list, which it
// does for a stopped scan too.
TEST_F(ScanContextTest, DetachedDevicesArePassedOnWhenTheScanEnds) {
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
  ASSERT_NE(scan, nullptr);
  EXPECT_FALSE(scx_has_detached_devices(scan));
  ASSERT_EQ(scx_add_detached_device(scan, "/dev/sdz"), 0);
  EXPECT_TRUE(scx_has_detached_devices(scan));
  scx_end(scan, -30);
  EXPECT_FALSE(scx_has_detached_devices(scan));
  EXPECT_EQ(scan->state, SCAN_STATE_STOPPED);
}

// How a run ends: its outcome, and whether the scan stays in its slot.
TEST_F(ScanContextTest, ARunEndsWithItsOutcomeAndOnlyScansWorthKeepingStay) {
  // A cancel request outlives the test that made it and would change each outcome below.
  progress_reset();
  // Without a scan there are no removed devices to consider, and the status comes back as given.
  EXPECT_EQ(scx_result_status(0, nullptr), 0);
  EXPECT_EQ(scx_result_status(-17, nullptr), -17);

  struct Case {
    const char* what;
    bool cancel;
    bool detached;
    bool results;
    bool abandon;
    bool requireResults;
    int run;
    int outcome;
    bool kept;
  };
  // A cancel turns a status of 0 into -5, or into -30 when a device was detached. A plain cancel
  // drops the scan even with results, while a removed drive keeps it even when empty. Other
  // failures keep what was found, and an empty scan stays unless results are required. Abandoning
  // drops the scan in both rows, yet still reports the removed drive: -5 with a detached device
  // comes out as -30.
  const Case cases[] = {
      {"finished with results", false, false, true, false, true, 0, 0, true},
      {"finished empty, results not required", false, false, false, false, false, 0, 0, true},
      {"finished empty, results required", false, false, false, false, true, 0, -1, false},
      {"user cancel", true, false, true, false, false, 0, -5, false},
      {"cancel by a removed drive", true, true, true, false, false, 0, -30, true},
      {"workspace write error keeps what was found", false, false, true, false, true, -3, -3, true},
      {"failed read keeps what was found", false, false, true, false, true, -34, -34, true},
      {"failed read with nothing found, results required", false, false, false, false, true, -34, -34, false},
      {"failed read with nothing found, results not required", false, false, false, false, false, -34, -34, true},
      {"empty, cut short by a removed drive", true, true, false, false, true, 0, -30, true},
      {"abandoned after a failed read", false, false, false, true, true, -1, -1, false},
      {"abandoned after a cancel by a removed drive", false, true, false, true, true, -5, -30,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    progress_reset();
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
    ASSERT_NE(scan, nullptr);
    const int32_t slot = scan->slot;
    if (c.results) stubOf(fs_new_of_type(scan, kStubType))->children = 1;
    if (c.detached) ASSERT_EQ(scx_add_detached_device(scan, "/dev/sdz"), 0);
    // Requested before the scan begins, so scx_begin must not clear it; otherwise the rows with a
    // cancel would end with the run's own 0.
    if (c.cancel) progress_request_cancel();
    scx_begin(scan);
    const int outcome =
        c.abandon ? scx_abandon(scan, c.run) : scx_conclude(scan, c.run, c.requireResults);
    EXPECT_EQ(outcome, c.outcome);
    // The scan may be gone by now, so its pointer is only compared and not read through.
    EXPECT_EQ(scx_slot_used(slot) && scx_slot(slot) == scan, c.kept);
    if (scx_slot_used(slot)) {
      ScanContext* left = scx_slot(slot);
      scx_delete(&left);
    }
  }
  // Leaves no cancel request behind for the tests that follow.
  progress_reset();
}

TEST_F(ScanContextTest, FileSystemsSurviveSaveAndReload) {
  ScanContext* scan = scx_new(SCAN_TYPE_DEEP, media_, workspace_);
  ASSERT_NE(scan, nullptr);
  FsContext* stub = fs_new_of_type(scan, kStubType);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->index, 2);
  stubOf(stub)->children = 3;
  // Byte i holds i + 1, so a shifted or swapped byte shows at once. Byte 80 becomes 81, byte 82
  // becomes 83 and byte 87 becomes 88.
  for (size_t i = 0; i < kFsKeySize; ++i) stub->fs_key[i] = static_cast<uint8_t>(i + 1);
  stub->fs_key[81] = 0x10;  // bits 8-15 of the flags word
  stub->selected = TreeInfo{5, 6, 7, 8, 1ull << 40};
  ASSERT_EQ(scx_end(scan, 0), 0);
  const std::string key = readFile(slotFolder(1) / "STB.2" / "key");
  ASSERT_EQ(key.size(), kFsKeySize);
  EXPECT_EQ(static_cast<uint8_t>(key[80]), 81) << "the saved key is the scanner's as it is";
  EXPECT_EQ(key[81], 0x10);
  const std::string counters = readFile(slotFolder(1) / "STB.2" / "treeinfo");
  ASSERT_EQ(counters.size(), kTreeInfoSize);
  EXPECT_EQ(counters[0], 5);
  EXPECT_EQ(counters[8], 6);
  // The counters are 8 bytes each, so the fifth starts at 32. 1 << 40 has its single bit in byte 5
  // of that field, which is byte 37 of the record.
  EXPECT_EQ(counters[32 + 5], 1) << "bytes counter, little-endian";

  scx_close_all();
  scan = scx_load_slot(workspace_, 1);
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(scx_num_fs(scan), 2);
  FsContext* cbr = scx_fs_at(scan, 0);
  FsContext* back = scx_fs_at(scan, 1);
  EXPECT_EQ(cbr->fs_type, FS_TYPE_CBR);
  EXPECT_EQ(cbr->index, 1);
  EXPECT_EQ(scan->cbr_fs, cbr);
  EXPECT_EQ(back->fs_type, kStubType);
  EXPECT_EQ(back->index, 2);
  EXPECT_EQ(scx_find_fs_of_type(scan, kStubType), back);
  EXPECT_EQ(stubOf(back)->children, 3);
  // The reconstructed files have no children and the stub has 3, so one file system has results.
  EXPECT_EQ(scan->num_children, 1);
  // Reloaded keys carry bit 9 in their flags word; the other bytes are as saved.
  EXPECT_EQ(back->fs_key[80], 81);
  EXPECT_EQ(back->fs_key[81], 0x10 | 0x02);
  // Bytes 80 to 83 were saved as 0x51, 0x10, 0x53 and 0x54, which read little-endian as
  // 0x54531051. Bit 9 lies in byte 81 and turns its 0x10 into 0x12.
  EXPECT_EQ(fs_key_flags(back), 0x54531051u | 0x200u);
  EXPECT_EQ(back->fs_key[0], 1);
  EXPECT_EQ(back->fs_key[87], 88);
  EXPECT_EQ(back->selected.files, 5u);
  EXPECT_EQ(back->selected.symlinks, 8u);
  EXPECT_EQ(back->selected.bytes, 1ull << 40);
  // Starts from values other than zero to show that the counters are added to what the caller
  // passes: 1 + 5 files, and 1 byte on top of 1 << 40.
  TreeInfo sum{1, 0, 0, 0, 1};
  EXPECT_EQ(scx_sum_fs_counters(scan, &sum), 0);
  EXPECT_EQ(sum.files, 6u);
  EXPECT_EQ(sum.bytes, (1ull << 40) + 1);

  DynArray* collected = dynarray_new(0, 0);
  // The array is made without an element size, so it has to be set before scx_collect_fs appends
  // the pointers.
  collected->elem_size = sizeof(FsContext*);
  scx_collect_fs(scan, collected);
  ASSERT_EQ(collected->count, 2);
  EXPECT_EQ(static_cast<FsContext**>(collected->data)[1], back);
  dynarray_free(collected);
}

// Saving again rewrites (and syncs) only the file-system files whose bytes changed; a file
// that no longer holds what was saved into it is written again.
TEST_F(ScanContextTest, SavingAgainRewritesOnlyTheFileSystemFilesThatChanged) {
  ScanContext* scan = scx_new(SCAN_TYPE_DEEP, media_, workspace_);
  ASSERT_NE(scan, nullptr);
  FsContext* stub = fs_new_of_type(scan, kStubType);
  ASSERT_NE(stub, nullptr);
  for (size_t i = 0; i < kFsKeySize; ++i) stub->fs_key[i] = static_cast<uint8_t>(i + 1);
  stub->selected = TreeInfo{5, 6, 7, 8, 9};
  scx_begin(scan);
  const fs::path key = slotFolder(1) / "STB.2" / "key";
  const fs::path counters = slotFolder(1) / "STB.2" / "treeinfo";
  ASSERT_TRUE(fs::exists(key));
  ASSERT_TRUE(fs::exists(counters));
  const std::string savedKey = readFile(key);
  // A whole day back, so that a rewrite shows in the time however coarse the file system's clock
  // is.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  auto age = [&] {
    fs::last_write_time(key, old);
    fs::last_write_time(counters, old);
  };
  age();

  ASSERT_EQ(scx_archive(scan), 0);
  EXPECT_EQ(fs::last_write_time(key), old) << "unchanged: left alone";
  EXPECT_EQ(fs::last_write_time(counters), old);

  // A change in the counters alone touches "treeinfo" and leaves "key" with its old time, so the
  // two files are judged separately.
  stub->selected.files = 50;
  ASSERT_EQ(scx_archive(scan), 0);
  EXPECT_EQ(fs::last_write_time(key), old);
  EXPECT_NE(fs::last_write_time(counters), old) << "changed counters are written";
  EXPECT_EQ(readFile(counters)[0], 50);

  // Files that no longer hold what was saved: other bytes of the same size, or none.
  age();
  {
    // The same size as the saved key, so a check by size would miss it: what is on disk has to be
    // compared byte by byte with what was saved.
    std::FILE* f = std::fopen(key.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string zeros(kFsKeySize, '\0');
    std::fwrite(zeros.data(), 1, zeros.size(), f);
    std::fclose(f);
  }
  fs::remove(counters);
  // Called on its own, without the context, since it is the step that decides which file-system
  // files to write.
  ASSERT_EQ(scx_write_fs_files(scan), 0);
  EXPECT_EQ(readFile(key), savedKey);
  ASSERT_TRUE(fs::exists(counters));
  EXPECT_EQ(readFile(counters)[0], 50);
  scx_delete(&scan);
}

// The file-system files of a save are all written before any is synced. One that cannot be
// written fails the save: what was written before it is whole, nothing stays open, and the
// next save, with the way clear, writes the rest.
TEST_F(ScanContextTest, AFileSystemFileThatCannotBeWrittenFailsTheSave) {
  // The order of writing is what the checks rest on: first key, first counters, second key, second
  // counters. The failure is placed at the third.
  ScanContext* scan = scx_new(SCAN_TYPE_DEEP, media_, workspace_);
  ASSERT_NE(scan, nullptr);
  FsContext* first = fs_new_of_type(scan, kStubType);
  FsContext* second = fs_new_of_type(scan, kStubType);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (size_t i = 0; i < kFsKeySize; ++i) {
    first->fs_key[i] = static_cast<uint8_t>(i + 1);
    second->fs_key[i] = static_cast<uint8_t>(i + 2);
  }
  ASSERT_EQ(scx_write_fs_files(scan), 0);
  const fs::path firstKey = fs::path(storage_path(first->storage)) / "key";
  const fs::path secondKey = fs::path(storage_path(second->storage)) / "key";
  const fs::path secondCounters = fs::path(storage_path(second->storage)) / "treeinfo";
  ASSERT_TRUE(fs::exists(secondKey));

  first->selected.files = 3;
  second->selected.files = 4;
  second->fs_key[0] = 0x7f;
  fs::remove(secondKey);
  // A file cannot be renamed over a directory, so putting the second key in place has to fail,
  // whatever rights the test runs with.
  fs::create_directory(secondKey);  // in the way of the second key
  // Counts the process's open descriptors through /proc. The iterator itself holds one while
  // counting, which is in both counts and so cancels out.
  const auto openFiles = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = openFiles();
  EXPECT_NE(scx_write_fs_files(scan), 0);
  EXPECT_EQ(openFiles(), before);
  // The first file system's counters come before the failure and are already the new ones; its key
  // did not change and still starts with 1.
  EXPECT_EQ(readFile(fs::path(storage_path(first->storage)) / "treeinfo")[0], 3);
  EXPECT_EQ(readFile(firstKey)[0], 1);
  EXPECT_NE(readFile(secondCounters)[0], 4) << "nothing after the failure is written";

  // Removes the directory, which is empty. The retry then writes the second key and counters,
  // still pending from the failed save.
  fs::remove(secondKey);
  ASSERT_EQ(scx_write_fs_files(scan), 0);
  EXPECT_EQ(readFile(secondKey)[0], 0x7f);
  EXPECT_EQ(readFile(secondCounters)[0], 4);
  scx_delete(&scan);
}

// Every file of a save is written beside its name and renamed over it, the context last: a
// save that stops part way (here a key that cannot be put in place; a crash would do the
// same) leaves the previous context beside whole files, and the slot loads. No file of a
// save is ever written under its own name, so none is found cut.
TEST_F(ScanContextTest, ASaveCutShortLeavesTheScanLoadable) {
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
  ASSERT_NE(scan, nullptr);
  FsContext* first = fs_new_of_type(scan, kStubType);
  ASSERT_NE(first, nullptr);
  scx_begin(scan);  // saved as it begins: the context says running
  const fs::path firstKey = fs::path(storage_path(first->storage)) / "key";
  const fs::path context = slotFolder(1) / "context";
  ASSERT_TRUE(fs::exists(firstKey));
  // Tells a replaced file from one written in place: a rename brings in another inode, while
  // writing into the file keeps the old one. The new file exists beside the old before the rename,
  // so the two cannot share a number. A file that cannot be read gives 0.
  const auto inode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t keyBefore = inode(firstKey);
  const ino_t contextBefore = inode(context);

  // A second file system whose key cannot be put in place, and a changed first key.
  FsContext* second = fs_new_of_type(scan, kStubType);
  ASSERT_NE(second, nullptr);
  const fs::path secondKey = fs::path(storage_path(second->storage)) / "key";
  fs::create_directories(secondKey);
  first->fs_key[0] = 0x42;
  // Here the failed save comes out as the result of scx_end, although the scan itself ended with
  // 0.
  EXPECT_NE(scx_end(scan, 0), 0);
  EXPECT_EQ(inode(context), contextBefore) << "the context is not replaced";
  EXPECT_NE(inode(firstKey), keyBefore) << "written beside, renamed over";
  EXPECT_EQ(readFile(firstKey)[0], 0x42);
  // The files written beside their names must be gone as well, also the one that could not be
  // renamed.
  for (const auto& entry : fs::recursive_directory_iterator(slotFolder(1)))
    EXPECT_NE(entry.path().extension(), ".new") << entry.path();

  // The program ends here, with nothing more written; the obstacle goes with it.
  scx_free(&scan);
  fs::remove(secondKey);
  int status = -1;
  scan = scx_load_slot(workspace_, 1, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(scan->state, SCAN_STATE_INTERRUPTED);
  // The context on disk is still the one from the beginning: it lists one file system and says
  // running. The folder of the second is not mentioned there and does not disturb the load.
  ASSERT_EQ(scx_num_fs(scan), 1);
  // The key file is newer than the context beside it, and its bytes are the ones that come back.
  EXPECT_EQ(scx_fs_at(scan, 0)->fs_key[0], 0x42);
}

// A quick scan has no reconstructed files, so its stub has index 1 and the folder "STB.1". Its
// context is made before the key is looked for, which is why it still counts after the failure.
TEST_F(ScanContextTest, AMissingKeyFileEndsTheLoad) {
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
  ASSERT_NE(fs_new_of_type(scan, kStubType), nullptr);
  ASSERT_EQ(scx_end(scan, 0), 0);
  scx_close_all();
  fs::remove(slotFolder(1) / "STB.1" / "key");
  fs::remove(slotFolder(1) / "STB.1" / "treeinfo");

  scan = scx_alloc_slot(workspace_, 1);
  Archive* ar = archive_new_in(scan->folder, "context", ARCHIVE_READ);
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(scx_init_with_archive(scan, ar), -1);
  archive_free(&ar);
  EXPECT_EQ(scx_num_fs(scan), 1) << "file systems made so far are kept";
}

TEST_F(ScanContextTest, DamagedFileSystemListsAreRefused) {
  struct Fs {
    int32_t type;
    int32_t index;
  };
  struct Case {
    const char* what;
    int32_t count;
    std::vector<Fs> list;
    int32_t kept;  // file systems made before the load stopped
  };
  // Each list has one thing wrong. Where 1 is kept, the first entry is good and the load stops at
  // the second: its index is taken, or it is not there although the count promises it.
  const Case cases[] = {
      {"negative count", -1, {}, 0},
      {"count beyond every index", 256, {}, 0},
      {"huge count", 0x40000000, {}, 0},
      {"index outside 1..255", 1, {{kStubType, 300}}, 0},
      {"negative index", 1, {{kStubType, -4}}, 0},
      {"index used twice", 2, {{kStubType, 3}, {kStubType, 3}}, 1},
      {"unregistered type", 1, {{9, 1}}, 0},
      {"count above the list", 2, {{kStubType, 1}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeContext(7, [&](Archive* ar) {
      writeGoodHead(ar);
      archive_long(ar, "n_fs_list", c.count);
      for (const Fs& f : c.list) {
        // Type and index appear twice, ahead of the block and again inside it, and the loader
        // expects both.
        archive_long(ar, "fs_type", f.type);
        archive_long(ar, "fs_index", f.index);
        archive_start_block(ar, "fs", 1);
        archive_long(ar, "fs_type", f.type);
        archive_long(ar, "index", f.index);
        archive_long(ar, "subtype", 0);
        archive_quad(ar, "id_root", 1);
        uint8_t key[kFsKeySize] = {};
        archive_bytes(ar, "fskey", key, sizeof key);
        archive_quad(ar, "max_dir_entries", 10000);
        archive_long(ar, "mode", 0);
        archive_long(ar, "cat_mode", 0);
        uint8_t counters[kTreeInfoSize] = {};
        archive_bytes(ar, "selected", counters, sizeof counters);
        archive_bytes(ar, "recovered", counters, sizeof counters);
        archive_quad(ar, "biggest_id", 0);
        archive_long(ar, "recurse_depth", 0);
        archive_long(ar, "filter", 0);
        archive_long(ar, "options", 0);
        std::vector<uint8_t> path(kFsPathSize, 0);
        archive_bytes(ar, "path", path.data(), static_cast<int32_t>(path.size()));
        // The stub's own item, which follows the common ones and is read by stubUnarchive.
        // g_fp_name is empty in this test, so no handle block may follow.
        archive_long(ar, "stub_children", 1);
        archive_end_block(ar, "fs");
      }
    });
    // Each file system's folder holds its key, so that a good list would load whole.
    for (const Fs& f : c.list) {
      // Indexes such as 300 and -4 must be refused before any folder matters, so none is made for
      // them.
      if (f.index < 1 || f.index > 255) continue;
      const fs::path folder = slotFolder(7) / ("STB." + std::to_string(f.index));
      fs::create_directories(folder);
      writeFile(folder / "key", std::string(kFsKeySize, '\0'));
    }
    ScanContext* scan = scx_alloc_slot(workspace_, 7);
    ASSERT_NE(scan, nullptr);
    Archive* ar = archive_new_in(scan->folder, "context", ARCHIVE_READ);
    ASSERT_NE(ar, nullptr);
    EXPECT_NE(scx_init_with_archive(scan, ar), 0);
    archive_free(&ar);
    EXPECT_EQ(scx_num_fs(scan), c.kept);
    // Leaves the folder as it is, so the load below meets the same damaged context again.
    scx_free(&scan);

    // A load of the same slot lists it all the same.
    int status = 0;
    scan = scx_load_slot(workspace_, 7, &status);
    ASSERT_NE(scan, nullptr);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(scx_slot_used(7));
    scx_free(&scan);
  }
}

TEST_F(ScanContextTest, StoredFileNamesStayInsideTheScanFolder) {
  // A file outside the workspace that a damaged or crafted scan might name.
  const fs::path victim = dir_ / "outside" / "victim";
  fs::create_directories(victim.parent_path());
  writeFile(victim, "keep");
  struct Case {
    std::string name;
    bool loads;
  };
  // Names are taken from the file system's folder, "Scan.NN/STB.1": three steps up lead out of the
  // workspace and to the victim, and "sub/.." only hides one of them. "../STB.1/work" leads back
  // to the file system's own file and is refused all the same, so a name is judged by its form and
  // not by where it ends.
  const Case cases[] = {
      {"work", true},
      {victim.string(), false},
      {"../../../outside/victim", false},
      {"../STB.1/work", false},
      {"../../Scan.02/context", false},
      {"sub/../../../../outside/victim", false},
      {"..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_fp_name = c.name;
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
    ASSERT_NE(scan, nullptr);
    ASSERT_NE(fs_new_of_type(scan, kStubType), nullptr);
    ASSERT_EQ(scx_end(scan, 0), 0);
    const int slot = scan->slot;
    scx_free(&scan);

    // A status no read returns. It separates a handle that was refused from a block that was not
    // reached, which would also leave fp null.
    g_unarchive_status = 12345;
    scan = scx_load_slot(workspace_, slot);
    ASSERT_NE(scan, nullptr);
    ASSERT_NE(g_unarchive_status, 12345) << "the scanner's block was read";
    if (c.loads) {
      EXPECT_EQ(g_unarchive_status, 0);
      ASSERT_EQ(scx_num_fs(scan), 1);
      EXPECT_NE(stubOf(scx_fs_at(scan, 0))->fp, nullptr);
    } else {
      EXPECT_NE(g_unarchive_status, 0);
      // A refused handle costs the scan that one file and not the whole file system.
      ASSERT_EQ(scx_num_fs(scan), 1) << "the context is kept, its handle is not opened";
      EXPECT_EQ(stubOf(scx_fs_at(scan, 0))->fp, nullptr);
    }
    // Deleting has to leave the victim alone just as loading did, so the file is read after both.
    ASSERT_EQ(scx_delete(&scan), 0);
    EXPECT_EQ(readFile(victim), "keep");
  }
}

TEST_F(ScanContextTest, FileSystemIndexes) {
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
  ASSERT_NE(scan, nullptr);
  std::vector<FsContext> records(kMaxFsIndex + 1);  // value-initialized: all zero
  // Index 0 asks for the lowest free index, which is written back into the record; another value
  // asks for exactly that index.
  auto take = [&](size_t i, int32_t index) {
    records[i].index = index;
    return scx_new_fs_index(scan, &records[i]);
  };
  EXPECT_EQ(take(0, 0), 0);
  EXPECT_EQ(records[0].index, 1);
  EXPECT_EQ(records[0].scan, scan);
  EXPECT_EQ(take(1, 7), 0);
  EXPECT_EQ(take(2, 0), 0);
  EXPECT_EQ(records[2].index, 2) << "the lowest free index";

  clear_errors();
  struct Bad {
    int32_t index;
  };
  // The first is in use, the others lie outside 1 to 255. All are refused with the same error,
  // which is looked up by its number in the error text.
  for (Bad bad : {Bad{7}, Bad{256}, Bad{-1}, Bad{4096}}) {
    EXPECT_EQ(take(3, bad.index), -1) << bad.index;
  }
  char* errors = error_list_string();
  ASSERT_NE(errors, nullptr);
  EXPECT_NE(std::string(errors).find("582"), std::string::npos) << errors;
  // The text belongs to the caller and comes from malloc, so it is released with free.
  std::free(errors);

  scx_remove_fs(scan, &records[1]);
  EXPECT_EQ(scx_num_fs(scan), 2);
  EXPECT_EQ(take(3, 7), 0) << "a removed index is free again";

  // Fill every index; the next one is refused with its own error.
  for (size_t i = 4; i < records.size(); ++i) {
    // Records 0, 2 and 3 hold indexes 1, 2 and 7. Records 4 to 255 add 252 more, which makes
    // exactly 255 and leaves none free.
    if (take(i, 0) != 0) break;
  }
  EXPECT_EQ(scx_num_fs(scan), kMaxFsIndex);
  FsContext extra{};
  clear_errors();
  EXPECT_EQ(scx_new_fs_index(scan, &extra), -1);
  errors = error_list_string();
  EXPECT_NE(std::string(errors).find("571"), std::string::npos) << errors;
  std::free(errors);

  // These records were never made by fs_new: take them off before the scan is freed.
  for (auto& r : records) scx_remove_fs(scan, &r);
  EXPECT_EQ(scx_num_fs(scan), 0);
}

TEST_F(ScanContextTest, KeyrefFindsTheSlot) {
  ScanContext* one = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
  ScanContext* two = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
  ASSERT_TRUE(one && two);
  struct Case {
    Keyref ref;
    ScanContext* expected;
  };
  // A reference to a file system's root or to a node leads to the same scan as one to the slot
  // itself, as the slot is part of each of them.
  const Case cases[] = {
      {keyref_for_scan(1), one},
      {keyref_for_scan(2), two},
      {keyref_for_fs_root(2, 5, 3), two},
      {keyref_for_node(1, 3, 1, 77), one},
      {keyref_for_scan(3), nullptr},   // unused slot
      {keyref_for_scan(0), nullptr},
      {keyref_all_scans(), nullptr},
      {Keyref{5, 0x000000FF}, nullptr},  // local reference, slot 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scx_for_keyref(c.ref.key, c.ref.subkey), c.expected)
        << std::hex << c.ref.key << " " << c.ref.subkey;
  }
}

TEST_F(ScanContextTest, ScanInfoRecordLayout) {
  ScanInfo info;
  info.slot = 7;
  info.number = 12;
  info.media_id = 3;
  std::strcpy(info.name, "Scan 12");
  // Fills the field to its last byte, so the packing has to set the final NUL itself.
  std::memset(info.media_name, 'm', sizeof info.media_name);  // unterminated on purpose
  const Keyref ref = keyref_for_scan(7);
  info.key = ref.key;
  info.subkey = ref.subkey;
  info.start_time = 0x11223344;
  info.stop_time = -2;
  info.total_size = 0x0102030405060708LL;
  info.scan_type = 3;
  info.scan_state = 2;
  info.media_match = 4;
  info.paused_ms = 0x0A0B0C0D0E0F1011LL;

  uint8_t b[kScanInfoSize];
  // A fill other than zero shows that the packing writes every byte, the gap at offset 12 and the
  // tail after 612 included.
  std::memset(b, 0xCC, sizeof b);
  scan_info_pack(info, b);
  // Each byte is widened to unsigned before the shift: a byte of 0x80 or more shifted by 24 as an
  // int would run into the sign bit.
  auto le32 = [&](size_t off) {
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
  };
  EXPECT_EQ(le32(0), 7u);
  EXPECT_EQ(le32(4), 12u);
  EXPECT_EQ(le32(8), 3u);
  EXPECT_EQ(le32(12), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 16), "Scan 12");
  EXPECT_EQ(b[48 + 510], 'm');
  EXPECT_EQ(b[48 + 511], 0) << "the media name is terminated in the record";
  EXPECT_EQ(le32(560), 0xFFFFFFFDu);
  // The slot sits in the top byte of the subkey: 7 gives 0x070000FF.
  EXPECT_EQ(le32(564), 0x070000FFu);
  EXPECT_EQ(le32(568), 0x11223344u);
  EXPECT_EQ(le32(572), 0u);
  // Times take 8 bytes in the record, so -2 has to be extended with its sign: the low word is
  // 0xFFFFFFFE and the high word 0xFFFFFFFF.
  EXPECT_EQ(le32(576), 0xFFFFFFFEu);
  EXPECT_EQ(le32(580), 0xFFFFFFFFu);
  // Eight-byte values go in with the low half first: 0x0102030405060708 is stored as 0x05060708
  // and then 0x01020304.
  EXPECT_EQ(le32(584), 0x05060708u);
  EXPECT_EQ(le32(588), 0x01020304u);
  EXPECT_EQ(le32(592), 3u);
  EXPECT_EQ(le32(596), 2u);
  EXPECT_EQ(le32(600), 4u);
  EXPECT_EQ(le32(604), 0x0E0F1011u);
  EXPECT_EQ(le32(608), 0x0A0B0C0Du);
  for (size_t i = 612; i < kScanInfoSize; ++i) ASSERT_EQ(b[i], 0) << i;

  ScanInfo back;
  ASSERT_EQ(scan_info_unpack(b, sizeof b, &back), 0);
  EXPECT_EQ(back.slot, 7);
  EXPECT_EQ(back.number, 12);
  EXPECT_STREQ(back.name, "Scan 12");
  EXPECT_EQ(std::strlen(back.media_name), 511u);
  EXPECT_EQ(back.key, ref.key);
  EXPECT_EQ(back.subkey, ref.subkey);
  EXPECT_EQ(back.stop_time, -2);
  EXPECT_EQ(back.total_size, 0x0102030405060708LL);
  EXPECT_EQ(back.media_match, 4);
  EXPECT_EQ(back.paused_ms, 0x0A0B0C0D0E0F1011LL);

  // Hostile bytes: names without a NUL stay bounded; a short record is refused.
  std::memset(b, 'x', sizeof b);
  ASSERT_EQ(scan_info_unpack(b, sizeof b, &back), 0);
  // The fields are 32 and 512 bytes, and the last byte of each is kept for the NUL, which leaves
  // 31 and 511 characters.
  EXPECT_EQ(std::strlen(back.name), 31u);
  EXPECT_EQ(std::strlen(back.media_name), 511u);
  EXPECT_EQ(scan_info_unpack(b, kScanInfoSize - 1, &back), -16);
}

// Newest first to the microsecond: a scan that ended later within the same second as another
// (slot 5) comes before it; the same time to the microsecond keeps slot order.
TEST_F(ScanContextTest, ScanInfoListIsNewestFirst) {
  ScanContext* scans[5];
  for (auto& s : scans) ASSERT_NE(s = finishedScan(), nullptr);
  // Changed in memory alone after the scans were saved; the list is made from the slots and so
  // sees these times. In slot 3 the 999999 microseconds must not outweigh the lower second.
  scans[0]->stop_time = {100, 0};
  scans[1]->stop_time = {300, 0};
  scans[2]->stop_time = {200, 999999};
  scans[3]->stop_time = {300, 0};
  scans[4]->stop_time = {300, 1};
  DynArray* list = scx_scan_info_list();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 5);
  const auto* infos = static_cast<const ScanInfo*>(list->data);
  // Slot 5 leads by one microsecond. Slots 2 and 4 have equal times and stay in slot order, and
  // then come 200 s and 100 s.
  const int expectedSlots[] = {5, 2, 4, 3, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(infos[i].slot, expectedSlots[i]) << i;
  EXPECT_EQ(infos[0].media_id, media_get_id(media_));
  EXPECT_STREQ(infos[0].media_name, "disk.img");
  EXPECT_EQ(infos[0].key, kKeyScan);
  EXPECT_GT(infos[0].total_size, 0) << "the context file counts";
  EXPECT_EQ(infos[0].scan_state, SCAN_STATE_FINISHED);
  // The list is made for the caller, who frees it.
  dynarray_free(list);
}

TEST_F(ScanContextTest, PrescanAndTransientContexts) {
  ScanContext* prescan = scx_new_prescan(media_, workspace_);
  ASSERT_NE(prescan, nullptr);
  EXPECT_TRUE(prescan->heap_allocated);
  EXPECT_EQ(prescan->slot, 0);
  // Without a slot number the folder is named after the medium.
  const fs::path folder = workspacePath_ / "Prescan.disk.img";
  EXPECT_TRUE(fs::is_directory(folder));
  FsContext* fsc = fs_new_of_type(prescan, kStubType);
  ASSERT_NE(fsc, nullptr);
  EXPECT_TRUE(fs::is_directory(folder / "STB.1"));
  EXPECT_EQ(scx_num_used_slots(), 0) << "a prescan takes no slot";
  // Unlike a scan in a slot, a prescan takes its folder with it when freed, and the file system's
  // folder inside it too.
  scx_free(&prescan);
  EXPECT_EQ(prescan, nullptr);
  EXPECT_FALSE(fs::exists(folder));

  // Made without a workspace, so it has a medium but no place on disk.
  ScanContext* transient = scx_new_transient(media_);
  ASSERT_NE(transient, nullptr);
  EXPECT_TRUE(transient->transient);
  EXPECT_EQ(scx_get_media(transient), media_);
  EXPECT_EQ(scx_num_fs(transient), 0);
  scx_free(&transient);
  // A null address, not the address of a null scan, has to be accepted too.
  scx_free(nullptr);
}

TEST_F(ScanContextTest, DeleteAllPostsOnce) {
  for (int i = 0; i < 3; ++i) ASSERT_NE(finishedScan(), nullptr);
  int posted = g_scans_changed;
  EXPECT_EQ(scx_delete_all(), 0);
  // One post for the three scans together, where deleting them one by one would post three times.
  EXPECT_EQ(g_scans_changed, posted + 1);
  EXPECT_EQ(scx_num_used_slots(), 0);
  for (int slot = 1; slot <= 3; ++slot) EXPECT_FALSE(fs::exists(slotFolder(slot)));
  posted = g_scans_changed;
  EXPECT_EQ(scx_delete_all(), 0);
  EXPECT_EQ(g_scans_changed, posted) << "nothing was used";
}

TEST_F(ScanContextTest, WorkspaceChangeReloadsTheSlots) {
  ASSERT_NE(finishedScan(), nullptr);
  ASSERT_NE(finishedScan(), nullptr);
  const fs::path otherPath = dir_ / "other" / "Workspace";
  fs::create_directories(otherPath / "Scan.09");
  // The context alone is enough to load this scan, because a quick scan without file systems has
  // no other files to look for.
  fs::copy_file(slotFolder(1) / "context", otherPath / "Scan.09" / "context");  // a saved scan
  storage* other = storage_new(nullptr, otherPath.c_str());
  ASSERT_NE(other, nullptr);

  // The message carries the new workspace: the slots of the old one are closed and those of the
  // new one loaded, with no direct call from here.
  notify_post("WorkspaceChanged", other);
  EXPECT_EQ(scx_num_used_slots(), 1);
  EXPECT_TRUE(scx_slot_used(9));
  EXPECT_TRUE(fs::exists(slotFolder(1) / "context")) << "closing keeps the folders";

  // Going back finds both scans again, each in its old slot, since they were closed and not
  // deleted.
  notify_post("WorkspaceChanged", workspace_);
  EXPECT_EQ(scx_num_used_slots(), 2);
  EXPECT_TRUE(scx_slot_used(1));
  EXPECT_TRUE(scx_slot_used(2));

  notify_post("EngineQuitting", nullptr);
  EXPECT_EQ(scx_num_used_slots(), 0);
  // Freed last, after the slots that were loaded from it are closed.
  storage_free(&other);
}

TEST(TreeInfoRecord, RoundTrip) {
  // The largest value in the last counter shows that all 64 bits survive. The five counters take 8
  // bytes each, so its final byte is at 39.
  const TreeInfo info{1, 2, 3, 4, 0xFFFFFFFFFFFFFFFFull};
  uint8_t b[kTreeInfoSize];
  treeinfo_pack(info, b);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[8], 2);
  EXPECT_EQ(b[16], 3);
  EXPECT_EQ(b[24], 4);
  EXPECT_EQ(b[39], 0xFF);
  TreeInfo back{};
  ASSERT_EQ(treeinfo_unpack(b, sizeof b, &back), 0);
  EXPECT_EQ(back.symlinks, 4u);
  EXPECT_EQ(back.bytes, info.bytes);
  // A record one byte short is refused with -16, as scan_info_unpack does, and not read in part.
  EXPECT_EQ(treeinfo_unpack(b, sizeof b - 1, &back), -16);
}

}  // namespace
