/*
 * Tests how file-system contexts are registered by type, created in a scan, looked up by
 * reference, run as scanners, used to identify media, and saved and reloaded. Real scanners are
 * replaced by stubs: stubInit fills a context's operation slots, and the stubs answer from
 * g_behaviour and log to g_calls, so a test can assert both the results and the exact order of
 * calls. The fixture rebuilds the type registry, a temporary workspace and a blank image before
 * each test. A test has to set g_behaviour before it creates contexts, because stubInit reads it
 * to decide which slots exist.
 */
#include "backend/scan_store/fs_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/fs_modules.h"
#include "backend/file_modules/module_settings.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/scan_store/archive.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/settings_store.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

// ---- Stub scanners, one per type code, configured per test ----

struct StubFs {
  // Must stay the first member: the archive stubs and several tests cast an FsContext pointer
  // straight to StubFs. Registering the types with sizeof(StubFs) is what makes room for the field
  // behind it.
  FsContext common;
  int32_t extra;  // scanner state behind the common part, saved through slots 74/75
};

// What one stub type answers. The defaults describe a scanner that recognises nothing: probe and
// detect refuse, and the quick scan returns -1.
struct Behaviour {
  bool probe = false;
  bool detect = false;
  bool hasQuickScan = true;
  int quick = -1;
  int32_t subtype = 0;
  const char* volume = nullptr;  // null: no volume-name slot
  int volumeStatus = 0;
  int initStatus = 0;
};

// Read with operator[], so a type that a test never mentions gets a default entry and simply
// refuses.
std::map<int32_t, Behaviour> g_behaviour;
std::vector<std::string> g_calls;  // "probe 5", "detect 3", "quick 4", "destroy 5", ...
int g_settingsReloaded = 0;
int g_selectionCalls = 0;

// Formats the log entry from the context's own type code, so type 5 probing gives "probe 5". The
// expected sequences in the tests depend on this exact text.
std::string call(const char* what, const FsContext* fs) {
  return std::string(what) + " " + std::to_string(fs->fs_type);
}

bool stubProbe(FsContext* fs) {
  g_calls.push_back(call("probe", fs));
  return g_behaviour[fs->fs_type].probe;
}
bool stubDetect(FsContext* fs) {
  g_calls.push_back(call("detect", fs));
  return g_behaviour[fs->fs_type].detect;
}
// Sets the subtype even when the result is a failure. stubInit has already stored the same value,
// so this matters only if the map changes after creation.
int stubQuick(FsContext* fs) {
  g_calls.push_back(call("quick", fs));
  fs->subtype = g_behaviour[fs->fs_type].subtype;
  return g_behaviour[fs->fs_type].quick;
}
void stubDestroy(FsContext* fs) { g_calls.push_back(call("destroy", fs)); }
// Installed only when volume is set, so the format has a string to print as long as the entry is
// not cleared while the context lives. It fills the buffer even when volumeStatus reports failure,
// which lets a test check that the caller then ignores the text.
int stubVolume(FsContext* fs, char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s", g_behaviour[fs->fs_type].volume);
  return g_behaviour[fs->fs_type].volumeStatus;
}
void stubSettings(FsContext*) { ++g_settingsReloaded; }
// Returns 7 so that a test can tell a result passed on from this slot from the 0 given when the
// slot is not called.
int stubSelection(FsContext*, DynArray*, int32_t) {
  ++g_selectionCalls;
  return 7;
}
// The item name has to match the one in stubUnarchive, since the pair carries the same field out
// and back.
int stubArchive(FsContext* fs, Archive* ar) {
  return archive_long(ar, "stub_extra", reinterpret_cast<StubFs*>(fs)->extra);
}
int stubUnarchive(FsContext* fs, Archive* ar) {
  return unarchive_long(ar, "stub_extra", &reinterpret_cast<StubFs*>(fs)->extra);
}

const char* shortNameOf(int32_t type) {
  switch (type) {
    case FS_TYPE_CBR: return "CBR";
    case FS_TYPE_HFS: return "HFS";
    case FS_TYPE_FAT: return "FAT";
    case FS_TYPE_NTFS: return "NTFS";
    case FS_TYPE_MFS: return "MFS";
    case FS_TYPE_APFS: return "APFS";
    default: return "EXFAT";
  }
}

// Plays the part of a module's init. A configured failure returns before any slot is set or the
// context is made live, so the caller has to clean up a context without a destroy operation. On
// success the last step makes the context live, and that status becomes the result.
int stubInit(FilModule* module, FsContext* fs) {
  const Behaviour& b = g_behaviour[module->fs_type];
  if (b.initStatus != 0) return b.initStatus;
  fs->subtype = b.subtype;
  std::snprintf(fs->short_name, sizeof fs->short_name, "%s", shortNameOf(module->fs_type));
  std::snprintf(fs->long_name, sizeof fs->long_name, "Stub %s", shortNameOf(module->fs_type));
  fs->ops.destroy = stubDestroy;
  fs->ops.probe = stubProbe;
  fs->ops.detect = stubDetect;
  // Leaving the slot unset, rather than installing a stub that fails, exercises the path for
  // scanners without a quick scan.
  if (b.hasQuickScan) fs->ops.quick_scan = stubQuick;
  if (b.volume) fs->ops.volume_name = stubVolume;
  fs->ops.settings_reloaded = stubSettings;
  fs->ops.set_selection = stubSelection;
  fs->ops.archive = stubArchive;
  fs->ops.unarchive = stubUnarchive;
  return fs_register_live(fs);
}

// The modules of the engine's start-up order: reconstructed files, then apfs, exfat, fat,
// hfs, mfs, ntfs.
constexpr int32_t kStartupOrder[] = {FS_TYPE_CBR, FS_TYPE_APFS, FS_TYPE_EXFAT, FS_TYPE_FAT,
                                     FS_TYPE_HFS, FS_TYPE_MFS,  FS_TYPE_NTFS};

// The mask keeps the index inside the array. The codes used here, 2 to 8, do not collide, but two
// codes that differ by a multiple of 16 would share a module.
FilModule* moduleFor(int32_t type) {
  static FilModule modules[16];  // live for the process, like registered modules
  return &modules[type & 15];
}

// Lists the type codes in registry order, which is also the order in which the scans try them.
std::vector<int32_t> typeOrder() {
  std::vector<int32_t> out;
  for (const FsTypeRecord& r : fs_registered_types()) out.push_back(r.type);
  return out;
}

// Gives each test a fresh registry, an empty settings store, a workspace folder and a 64 KiB image
// of zero bytes. Tests start with no scan and create theirs through newScan.
class FsContextTest : public testing::Test {
 protected:
  void SetUp() override {
    set_workspace_folder_name("Workspace");
    g_behaviour.clear();
    g_calls.clear();
    g_settingsReloaded = 0;
    g_selectionCalls = 0;
    // Settings reads store their defaults; every test starts from an empty store.
    prefs_reset();
    fm_tree_clear();
    // Has to come before the registrations below: registering a known type again keeps its old
    // place and size, so leftovers from an earlier test would change the order.
    fs_unregister_all_types();
    for (int32_t type : kStartupOrder) {
      FilModule* m = moduleFor(type);
      m->fs_context_init = stubInit;
      // The modules outlive each test, so a context pointer left by the previous one has to be
      // dropped here.
      m->fs_context = nullptr;
      ASSERT_EQ(fs_register_type(m, type, sizeof(StubFs)), 0);
    }
    workspacePath_ = dir_ / "Workspace";
    stdfs::create_directories(workspacePath_);
    workspace_ = storage_new(nullptr, workspacePath_.c_str());
    ASSERT_NE(workspace_, nullptr);
    // The file name matters: the identification tests look for a prescan folder called
    // "Prescan.disk.img".
    imagePath_ = (dir_ / "disk.img").string();
    writeFile(imagePath_, std::string(64 * 1024, '\0'));
    media_ = media_new_with_path(imagePath_.c_str());
    ASSERT_NE(media_, nullptr);
  }

  void TearDown() override {
    // Scans go first because their contexts still point to the media, and the scans were created
    // with the workspace freed next.
    scx_close_all();
    storage_free(&workspace_);
    media_free(&media_);
  }

  // Slots are handed out in turn, so the first scan of a test has slot 1 and the folder "Scan.01",
  // and a second one has slot 2.
  ScanContext* newScan() { return scx_new(SCAN_TYPE_QUICK, media_, workspace_); }

  // Gives the type codes of the scan's contexts in the scan's own order, so one comparison checks
  // both which contexts were kept and their sequence.
  std::vector<int32_t> fsTypes(const ScanContext* scan) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < scx_num_fs(scan); ++i) out.push_back(scx_fs_at(scan, i)->fs_type);
    return out;
  }

  TempDir dir_;
  stdfs::path workspacePath_;
  storage* workspace_ = nullptr;
  std::string imagePath_;
  Media* media_ = nullptr;
};

// ---- Types ----

TEST_F(FsContextTest, StartupRegistrationGivesTheProbingOrder) {
  // Each new type goes to the front of the list, so the result is kStartupOrder reversed: CBR,
  // registered first, is tried last.
  EXPECT_EQ(typeOrder(), (std::vector<int32_t>{FS_TYPE_NTFS, FS_TYPE_MFS, FS_TYPE_HFS, FS_TYPE_FAT,
                                               FS_TYPE_EXFAT, FS_TYPE_APFS, FS_TYPE_CBR}));
  for (int32_t type : kStartupOrder) EXPECT_EQ(moduleFor(type)->fs_type, type);
}

TEST_F(FsContextTest, RegisteringATypeAgainKeepsOneEntryWithTheNewModule) {
  FilModule second;
  // The larger size is passed on purpose, to show that a second registration replaces the module
  // but not the context size.
  ASSERT_EQ(fs_register_type(&second, FS_TYPE_NTFS, sizeof(StubFs) + 100), 0);
  const std::vector<FsTypeRecord> types = fs_registered_types();
  int entries = 0;
  for (const FsTypeRecord& r : types) {
    if (r.type != FS_TYPE_NTFS) continue;
    ++entries;
    EXPECT_EQ(r.module, &second);
    EXPECT_EQ(r.context_size, sizeof(StubFs));  // the size stays
  }
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(types.front().type, FS_TYPE_NTFS);  // its place stays too
  EXPECT_EQ(second.fs_type, FS_TYPE_NTFS);
  // Puts the static module back, because second is a local and the registry would otherwise keep
  // its address after the test ends.
  ASSERT_EQ(fs_register_type(moduleFor(FS_TYPE_NTFS), FS_TYPE_NTFS, sizeof(StubFs)), 0);
}

TEST_F(FsContextTest, AContextSizeBelowTheCommonPartIsRefused) {
  FilModule small;
  // Checks both sides of the limit: one byte less than FsContext is refused and leaves no entry,
  // while exactly its size is accepted and, as a new type, goes to the front.
  EXPECT_EQ(fs_register_type(&small, 9, sizeof(FsContext) - 1), -1);
  EXPECT_EQ(fs_find_type(9), nullptr);
  EXPECT_EQ(fs_register_type(&small, 9, sizeof(FsContext)), 0);
  EXPECT_EQ(typeOrder().front(), 9);
}

// ---- Life cycle ----

TEST_F(FsContextTest, NewContextIsFilledRegisteredAndLive) {
  ScanContext* scan = newScan();
  ASSERT_NE(scan, nullptr);
  FsContext* fs = fs_new_of_type(scan, FS_TYPE_HFS);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->index, 1);
  EXPECT_EQ(fs->root_id, -1);
  EXPECT_EQ(fs->media, media_);
  EXPECT_EQ(fs->scan, scan);
  EXPECT_EQ(fs->module, moduleFor(FS_TYPE_HFS));
  // The module keeps a pointer to its newest context, so the second creation below moves it on.
  EXPECT_EQ(moduleFor(FS_TYPE_HFS)->fs_context, fs);
  EXPECT_STREQ(fs->display_name, "Found Files");
  EXPECT_EQ(fs->max_dir_entries, kFsDefaultMaxDirEntries);
  // Creation itself loads the settings once and reports that to the scanner.
  EXPECT_EQ(g_settingsReloaded, 1);
  // The folder name is built from the context's short name and its index, so HFS with index 1
  // gives "HFS.1" inside the folder of scan slot 1.
  EXPECT_TRUE(stdfs::is_directory(workspacePath_ / "Scan.01" / "HFS.1"));
  EXPECT_EQ(scx_num_fs(scan), 1);
  // The root reference is split into key and subkey and looked up again, which shows that the
  // context can be found by reference as soon as it is created.
  const Keyref root = Keyref::fromValue(fs_root_keyref(fs));
  EXPECT_EQ(fs_for_keyref(root.key, root.subkey), fs);

  FsContext* second = fs_new_of_type(scan, FS_TYPE_HFS);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->index, 2);
  EXPECT_TRUE(stdfs::is_directory(workspacePath_ / "Scan.01" / "HFS.2"));
  EXPECT_EQ(moduleFor(FS_TYPE_HFS)->fs_context, second);
}

// Covers three ways to fail: the module's init refuses, the type is unknown, and the index does
// not fit. Each returns null and adds nothing to the scan.
TEST_F(FsContextTest, FailedCreationLeavesNothingBehind) {
  ScanContext* scan = newScan();
  ASSERT_NE(scan, nullptr);
  g_behaviour[FS_TYPE_FAT].initStatus = -3;
  EXPECT_EQ(fs_new_of_type(scan, FS_TYPE_FAT), nullptr);
  EXPECT_EQ(fs_new_of_type(scan, 12), nullptr);                // never registered
  EXPECT_EQ(fs_new_with_index(scan, FS_TYPE_HFS, 256), nullptr);  // index out of range
  EXPECT_EQ(scx_num_fs(scan), 0);
  EXPECT_EQ(moduleFor(FS_TYPE_FAT)->fs_context, nullptr);
  // Looks for index 1, the one the failed FAT context would have had. The type bits can be 0
  // because the lookup does not compare them.
  EXPECT_EQ(fs_for_keyref(0, keyref_context_bits(scan->slot, 0, 1)), nullptr);
  // The index the failed context had is free again.
  FsContext* fs = fs_new_of_type(scan, FS_TYPE_HFS);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->index, 1);
}

TEST_F(FsContextTest, FreeUnlinksDestroysAndKeepsTheFolder) {
  ScanContext* scan = newScan();
  ASSERT_NE(scan, nullptr);
  FsContext* fs = fs_new_with_index(scan, FS_TYPE_NTFS, 7);
  ASSERT_NE(fs, nullptr);
  // The reference is taken while the context exists, so that the lookup after the free has a
  // formerly valid value to try.
  const Keyref root = Keyref::fromValue(fs_root_keyref(fs));
  g_calls.clear();
  fs_free(&fs);
  EXPECT_EQ(fs, nullptr);
  // The log was emptied just before, so this also shows that the scanner is told exactly once.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"destroy 5"}));
  EXPECT_EQ(scx_num_fs(scan), 0);
  EXPECT_EQ(fs_for_keyref(root.key, root.subkey), nullptr);
  EXPECT_EQ(moduleFor(FS_TYPE_NTFS)->fs_context, nullptr);
  EXPECT_TRUE(stdfs::is_directory(workspacePath_ / "Scan.01" / "NTFS.7"));
  fs_free(&fs);  // null is ignored
}

// ---- References ----

TEST_F(FsContextTest, KeyrefBaseAndRootLayout) {
  // Created only to occupy slot 1, so that the context under test lands in slot 2 and its slot
  // shows up in the reference.
  ScanContext* first = newScan();
  ScanContext* second = newScan();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->slot, 2);
  FsContext* fs = fs_new_with_index(second, FS_TYPE_EXFAT, 0x2A);
  ASSERT_NE(fs, nullptr);
  // The upper half holds the slot in its top byte, the type in the next four bits and the index in
  // bits 8 to 15. Slot 2, type 8 and index 0x2A give 0x02802A00.
  EXPECT_EQ(static_cast<uint64_t>(fs_keyref_base(fs)), 0x02802A00ull << 32);
  // The root is node -4 held in the low 40 bits, 0xFFFFFFFFFC. Its top byte spills into the low
  // byte of the upper half, turning 0x02802A00 into 0x02802AFF.
  EXPECT_EQ(static_cast<uint64_t>(fs_root_keyref(fs)), 0x02802AFFFFFFFFFCull);
  (void)first;
}

// Indexes count within one scan and across its types, so slot and index identify a context without
// the type. In scan b, HFS gets index 1 and FAT index 2.
TEST_F(FsContextTest, LookupByReferenceComparesSlotAndIndexOnly) {
  ScanContext* a = newScan();
  ScanContext* b = newScan();
  FsContext* a1 = fs_new_of_type(a, FS_TYPE_NTFS);
  FsContext* b1 = fs_new_of_type(b, FS_TYPE_HFS);
  FsContext* b2 = fs_new_of_type(b, FS_TYPE_FAT);
  ASSERT_TRUE(a1 && b1 && b2);
  struct Case {
    const char* what;
    int32_t subkey;
    FsContext* expected;
  };
  // The values or-ed into the low byte, 0x12 and 0xFF, stand for the upper bits of a node number
  // and must not affect the match.
  const Case cases[] = {
      {"node of slot 1 index 1", keyref_context_bits(1, FS_TYPE_NTFS, 1) | 0x12, a1},
      {"type bits are not compared", keyref_context_bits(1, FS_TYPE_APFS, 1), a1},
      {"slot 2 index 2", keyref_context_bits(2, FS_TYPE_FAT, 2) | 0xFF, b2},
      {"slot 2 index 1", keyref_context_bits(2, 0, 1), b1},
      {"unused index", keyref_context_bits(1, FS_TYPE_NTFS, 2), nullptr},
      {"unused slot", keyref_context_bits(3, FS_TYPE_NTFS, 1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fs_for_keyref(5, c.subkey), c.expected);
  }
}

// Takes over the array and frees it, so the caller must not use it again. A null array counts as
// an empty list, which lets the tests treat both results alike.
std::vector<FsContext*> contextsOf(DynArray* array) {
  std::vector<FsContext*> out;
  if (!array) return out;
  auto* items = static_cast<FsContext**>(array->data);
  for (int32_t i = 0; i < array->count; ++i) out.push_back(items[i]);
  dynarray_free(array);
  return out;
}

TEST_F(FsContextTest, ListsForReferencesAndSelection) {
  ScanContext* a = newScan();
  ScanContext* b = newScan();
  FsContext* a1 = fs_new_of_type(a, FS_TYPE_NTFS);
  FsContext* a2 = fs_new_of_type(a, FS_TYPE_HFS);
  FsContext* b1 = fs_new_of_type(b, FS_TYPE_FAT);
  ASSERT_TRUE(a1 && a2 && b1);
  // Builds a reference array, runs the lookup and frees the input. The array returned by the
  // lookup is freed separately by contextsOf.
  auto listOf = [](std::vector<Keyref> refs) {
    DynArray* array = dynarray_new(0, 0);
    array->elem_size = sizeof(Keyref);
    for (const Keyref& r : refs) dynarray_push(array, &r);
    std::vector<FsContext*> out = contextsOf(fs_list_for_keyrefs(array));
    dynarray_free(array);
    return out;
  };
  const Keyref nodeB1 = keyref_for_node(2, FS_TYPE_FAT, 1, 77);
  EXPECT_EQ(listOf({keyref_for_scan(1)}), (std::vector<FsContext*>{a1, a2}));
  // Contexts appear in the order they are first mentioned and only once. The node gives b1, the
  // scan adds a1 and a2, the repeated node adds nothing, and the last reference is the root of a1,
  // already listed.
  EXPECT_EQ(listOf({nodeB1, keyref_for_scan(1), nodeB1, keyref_for_fs_root(1, 5, 1)}),
            (std::vector<FsContext*>{b1, a1, a2}));
  // The root of all scans gives every live context, newest first, and ends the list.
  EXPECT_EQ(listOf({keyref_all_scans(), nodeB1}), (std::vector<FsContext*>{b1, a2, a1}));
  EXPECT_TRUE(listOf({}).empty());

  EXPECT_TRUE(contextsOf(fs_list_selected()).empty());
  // Any of the two non-zero values, 1 and 2, counts as selected. The list comes back newest first,
  // so b1 precedes a2 although it was marked later.
  a2->root_selection = 2;
  b1->root_selection = 1;
  EXPECT_EQ(contextsOf(fs_list_selected()), (std::vector<FsContext*>{b1, a2}));
}

// ---- Names, slots, settings ----

TEST_F(FsContextTest, DisplayNames) {
  ScanContext* scan = newScan();
  FsContext* ntfs = fs_new_of_type(scan, FS_TYPE_NTFS);
  FsContext* cbr = fs_new_of_type(scan, FS_TYPE_CBR);
  ASSERT_TRUE(ntfs && cbr);
  // CBR is the exception: it shows its own long name from the start, and asking for the longer
  // form below leaves it unchanged. The other type shows the general name, with its long name
  // added in brackets only on request.
  EXPECT_STREQ(cbr->display_name, "Stub CBR");
  fs_update_display_name(ntfs, 1);
  EXPECT_STREQ(fs_display_name(ntfs), "Found Files (Stub NTFS)");
  fs_update_display_name(ntfs, 0);
  EXPECT_STREQ(fs_display_name(ntfs), "Found Files");
  fs_update_display_name(cbr, 1);
  EXPECT_STREQ(fs_display_name(cbr), "Stub CBR");
  EXPECT_EQ(fs_display_name(nullptr), nullptr);
}

TEST_F(FsContextTest, SelectionIsPassedOnlyWithReferences) {
  ScanContext* scan = newScan();
  FsContext* fs = fs_new_of_type(scan, FS_TYPE_NTFS);
  ASSERT_NE(fs, nullptr);
  DynArray* refs = dynarray_new(0, 0);
  refs->elem_size = sizeof(Keyref);
  // An empty array and a null one both succeed with 0 without reaching the scanner. Only the call
  // with one reference returns the stub's 7.
  EXPECT_EQ(fs_set_selection(fs, refs, 1), 0);
  EXPECT_EQ(fs_set_selection(fs, nullptr, 1), 0);
  EXPECT_EQ(g_selectionCalls, 0);
  const Keyref ref{5, 0};
  dynarray_push(refs, &ref);
  EXPECT_EQ(fs_set_selection(fs, refs, 1), 7);
  EXPECT_EQ(g_selectionCalls, 1);
  dynarray_free(refs);
}

TEST_F(FsContextTest, AbsentOperationsGiveTheirFallbacks) {
  ScanContext* scan = newScan();
  FsContext* fs = fs_new_of_type(scan, FS_TYPE_NTFS);
  ASSERT_NE(fs, nullptr);
  // Runs the same checks on a context whose scanner did not install these slots and on a null
  // context. Both have to give the same fallback.
  for (FsContext* c : {fs, static_cast<FsContext*>(nullptr)}) {
    EXPECT_EQ(fs_deleted_scan(c), -1);
    EXPECT_EQ(fs_root_child_count(c), 0);
    EXPECT_EQ(fs_node_count(c), 0);
    EXPECT_TRUE(fs_abl(c).empty());
    EXPECT_EQ(fs_abl_count(c), -1);
    EXPECT_EQ(fs_ext_attrs(c, 1, 0), nullptr);
    EXPECT_EQ(fs_refresh_root_selection(c), -1);
    EXPECT_EQ(fs_layout_params(c, nullptr), -1);
    EXPECT_EQ(fs_list_pseudo_children(c, 1, 0, nullptr, nullptr), -1);
    EXPECT_EQ(fs_recover_hook(c, nullptr, nullptr, 0), -1);
    EXPECT_EQ(fs_node_extents(c, 1, 0, 0), nullptr);
    // These two return nothing, so the check is that calling them without a slot, or without a
    // context, does no harm.
    fs_set_abl(c, 1);
    fs_flush(c);
  }
  DynArray* out = dynarray_new(0, 0);
  EXPECT_EQ(fs_children(fs, 1, 0, out), -1);
  // The element size is set even though the call fails, so a caller may rely on the array being
  // laid out for NodeInfo.
  EXPECT_EQ(out->elem_size, static_cast<int32_t>(sizeof(NodeInfo)));
  EXPECT_EQ(fs_children(fs, 1, 0, nullptr), -1);
  dynarray_free(out);
}

// Values are stored before the contexts exist, so creation has to pick them up. The settings node
// is named after the context's long name, here "Stub FAT", which is why the stub's init has to set
// it.
TEST_F(FsContextTest, SettingsComeFromTheFileSystemsNodes) {
  prefs_set_int64("Scanning/Stub FAT", "max_dir_entries", 321);
  prefs_set_int64("Recovery/Stub FAT", "perm_promote", 0);
  prefs_set_int64("Recovery", "chown", 0);
  ScanContext* scan = newScan();
  fs_init_categories();
  FsContext* fat = fs_new_of_type(scan, FS_TYPE_FAT);
  FsContext* hfs = fs_new_of_type(scan, FS_TYPE_HFS);
  ASSERT_TRUE(fat && hfs);
  EXPECT_EQ(fat->max_dir_entries, 321);
  EXPECT_EQ(moduleFor(FS_TYPE_FAT)->perm_promote, 0);
  EXPECT_EQ(moduleFor(FS_TYPE_FAT)->chown, 0);  // inherited from the category
  // HFS has no value of its own, so it gets the default and not the 321 stored for FAT.
  EXPECT_EQ(hfs->max_dir_entries, kFsDefaultMaxDirEntries);
  EXPECT_EQ(moduleFor(FS_TYPE_HFS)->perm_promote, 2);

  // A change of the category value reaches every live context through "PrefsChanged".
  g_settingsReloaded = 0;
  ASSERT_EQ(fm_prop_set_int("Scanning", "max_dir_entries", 55, 0), 0);
  // HFS follows the category because it has no value of its own, while FAT keeps its 321.
  EXPECT_EQ(hfs->max_dir_entries, 55);
  EXPECT_EQ(fat->max_dir_entries, 321);
  // There are two live contexts and both have to be told, including FAT, whose value did not
  // change. More than one notice each is allowed.
  EXPECT_GE(g_settingsReloaded, 2);
}

// ---- Scanning ----

TEST_F(FsContextTest, QuickScanKeepsEverySuccessfulTypeInListOrder) {
  g_behaviour[FS_TYPE_FAT].quick = 0;
  g_behaviour[FS_TYPE_NTFS].quick = 0;
  // MFS has no quick scan slot, so the log below shows "destroy 6" with no "quick 6" before it:
  // the context is made and then discarded.
  g_behaviour[FS_TYPE_MFS].hasQuickScan = false;
  ScanContext* scan = newScan();
  ASSERT_EQ(fs_quick_scan_all(scan), 0);
  EXPECT_EQ(fsTypes(scan), (std::vector<int32_t>{FS_TYPE_NTFS, FS_TYPE_FAT}));
  // MFS and HFS were tried between the two kept types, yet FAT gets index 2, so a discarded
  // context gives its index back.
  EXPECT_EQ(scx_fs_at(scan, 0)->index, 1);
  EXPECT_EQ(scx_fs_at(scan, 1)->index, 2);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"quick 5", "destroy 6", "quick 3", "destroy 3",
                                               "quick 4", "quick 8", "destroy 8", "quick 7",
                                               "destroy 7", "quick 2", "destroy 2"}));
}

// With seven types registered, a full pass makes 7 quick calls. Cancelling with -5 at HFS ends
// after NTFS, MFS and HFS, so 3 calls, and NTFS, which had already succeeded, stays. An error such
// as -20 only drops its own context, and one success is enough for a result of 0.
TEST_F(FsContextTest, QuickScanResults) {
  struct Case {
    const char* what;
    std::map<int32_t, int> results;
    int expected;
    std::vector<int32_t> kept;
    size_t quickCalls;
  };
  const Case cases[] = {
      {"nothing recognised", {}, -1, {}, 7},
      {"cancel stops at once", {{FS_TYPE_NTFS, 0}, {FS_TYPE_HFS, -5}}, -5, {FS_TYPE_NTFS}, 3},
      {"errors discard only their context", {{FS_TYPE_MFS, -20}, {FS_TYPE_CBR, 0}}, 0,
       {FS_TYPE_CBR}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_behaviour.clear();
    g_calls.clear();
    for (auto [type, rc] : c.results) g_behaviour[type].quick = rc;
    ScanContext* scan = newScan();
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(fs_quick_scan_all(scan), c.expected);
    EXPECT_EQ(fsTypes(scan), c.kept);
    size_t quickCalls = 0;
    // Searching backwards from position 0 matches only at the start of the string, so this adds 1
    // for each entry that begins with "quick".
    for (const std::string& s : g_calls) quickCalls += s.rfind("quick", 0) == 0;
    EXPECT_EQ(quickCalls, c.quickCalls);
    // Removes the scan and its kept contexts, so that each case starts with no contexts from the
    // one before.
    ASSERT_EQ(scx_delete(&scan), 0);
  }
}

TEST_F(FsContextTest, QuickScanFailsWhenAContextCannotBeMade) {
  g_behaviour[FS_TYPE_NTFS].quick = 0;
  g_behaviour[FS_TYPE_HFS].initStatus = -1;
  ScanContext* scan = newScan();
  // Unlike a scanner that fails to recognise the media, a context that cannot be created ends the
  // whole pass with -10. NTFS comes before HFS in the list and is kept.
  EXPECT_EQ(fs_quick_scan_all(scan), -10);
  EXPECT_EQ(fsTypes(scan), (std::vector<int32_t>{FS_TYPE_NTFS}));
}

// FAT stands before APFS in the list, so APFS is never probed although it would accept. Each
// refused context is destroyed before the next is tried.
TEST_F(FsContextTest, DetectKeepsTheFirstProbeThatAccepts) {
  g_behaviour[FS_TYPE_FAT].probe = true;
  g_behaviour[FS_TYPE_APFS].probe = true;
  ScanContext* scan = newScan();
  FsContext* fs = fs_detect(scan);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->fs_type, FS_TYPE_FAT);
  EXPECT_EQ(fsTypes(scan), (std::vector<int32_t>{FS_TYPE_FAT}));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"probe 5", "destroy 5", "probe 6", "destroy 6",
                                               "probe 3", "destroy 3", "probe 4"}));
  g_behaviour.clear();
  EXPECT_EQ(fs_detect(scan), nullptr);
  // The second attempt finds nothing and cleans up after itself, while the FAT context from the
  // first stays in the scan.
  EXPECT_EQ(scx_num_fs(scan), 1);
}

// ---- Media identification ----

TEST_F(FsContextTest, IdentifyProbesEveryTypeBeforeAnyDetect) {
  // Only detect is set, so all seven probes have to fail before the second round starts. HFS is
  // third in that round, which ends it before EXFAT is asked.
  g_behaviour[FS_TYPE_HFS].detect = true;
  g_behaviour[FS_TYPE_HFS].subtype = 2;
  g_behaviour[FS_TYPE_HFS].volume = "Macintosh HD";
  g_behaviour[FS_TYPE_EXFAT].detect = true;
  ASSERT_EQ(media_identify_fs(media_), 0);
  std::vector<std::string> tests;
  for (const std::string& s : g_calls)
    if (s.rfind("destroy", 0) != 0) tests.push_back(s);
  EXPECT_EQ(tests, (std::vector<std::string>{"probe 5", "probe 6", "probe 3", "probe 4", "probe 8",
                                             "probe 7", "probe 2", "detect 5", "detect 6",
                                             "detect 3"}));
  // The code holds the type above the low four bits and the subtype in them: type 3 and subtype 2
  // give 3 * 16 + 2 = 50.
  EXPECT_EQ(media_get_fs_code(media_), FS_TYPE_HFS << 4 | 2);
  EXPECT_EQ(media_get_fs_type(media_), FS_TYPE_HFS);
  EXPECT_STREQ(media_get_name(media_), "Macintosh HD");
  // Every context made was freed, and the prescan folder is gone.
  const auto destroyed = std::count_if(g_calls.begin(), g_calls.end(),
                                       [](const std::string& s) { return s.rfind("destroy", 0) == 0; });
  // Each of the ten tests, seven probes and three detects, ran in a context of its own, so there
  // must be as many destroy entries.
  EXPECT_EQ(static_cast<size_t>(destroyed), tests.size());
  EXPECT_FALSE(stdfs::exists(workspacePath_ / "Prescan.disk.img"));
  EXPECT_EQ(fs_for_keyref(0, keyref_context_bits(0, 0, 1)), nullptr);

  // Named and typed: nothing is probed again.
  g_calls.clear();
  EXPECT_EQ(media_identify_fs(media_), 0);
  EXPECT_TRUE(g_calls.empty());
}

// Finding the type and finding the name are separate: when the volume name fails, the result is
// still 0 and the code is stored, but the name stays empty.
TEST_F(FsContextTest, IdentifyResults) {
  struct Case {
    const char* what;
    int32_t type;
    Behaviour b;
    int expected;
    int32_t code;
    const char* name;
  };
  const Case cases[] = {
      {"nothing found", 0, {}, -1, 0, ""},
      {"probe wins, subtype kept", FS_TYPE_NTFS, {.probe = true, .subtype = 3}, 0,
       FS_TYPE_NTFS << 4 | 3, ""},
      {"volume name taken on 0", FS_TYPE_FAT, {.probe = true, .volume = "USBSTICK"}, 0,
       FS_TYPE_FAT << 4, "USBSTICK"},
      {"volume name ignored on failure", FS_TYPE_FAT,
       {.probe = true, .volume = "junk", .volumeStatus = -1}, 0, FS_TYPE_FAT << 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_behaviour.clear();
    // Type 0 marks the case in which no stub is configured, so each type refuses.
    if (c.type) g_behaviour[c.type] = c.b;
    Media* media = media_new_with_path(imagePath_.c_str());
    ASSERT_NE(media, nullptr);
    // Name and code are both cleared, because media that already has them is not probed again.
    media_set_name(media, "");
    media_set_fs_code(media, 0);
    EXPECT_EQ(media_identify_fs(media), c.expected);
    EXPECT_EQ(media_get_fs_code(media), c.code);
    EXPECT_STREQ(media_get_name(media), c.name);
    EXPECT_FALSE(stdfs::exists(workspacePath_ / "Prescan.disk.img"));
    media_free(&media);
  }
}

TEST_F(FsContextTest, IdentifyIsTheMediaLayersHook) {
  // The test does not install the hook itself, so it has to be in place already.
  EXPECT_EQ(media_get_identify_fs_hook(), &media_identify_fs);
  g_behaviour[FS_TYPE_APFS].probe = true;
  media_set_name(media_, "");
  media_set_fs_code(media_, 0);
  EXPECT_EQ(media_identify_fs_through_hook(media_), 0);
  EXPECT_EQ(media_get_fs_type(media_), FS_TYPE_APFS);
}

// ---- Persistence ----

class FsArchiveTest : public FsContextTest {
 protected:
  // Writes one "fs" block of a context of the given type and index to path.
  void writeBlock(const std::string& path, FsContext* fs) {
    Archive* ar = archive_new(path.c_str(), ARCHIVE_WRITE, 1);
    // A fatal assertion here leaves only this helper, not the calling test, which then goes on to
    // read a file that may be missing or incomplete.
    ASSERT_NE(ar, nullptr);
    ASSERT_EQ(fs_archive(fs, ar), 0);
    archive_free(&ar);
  }
  int readBlock(const std::string& path, FsContext* fs, int32_t compat = kScanCompatVersion) {
    Archive* ar = archive_new(path.c_str(), ARCHIVE_READ, 1);
    // Fatal assertions cannot be used in a function that returns a value, so -100 marks an archive
    // that could not be opened, apart from the -1 of a refused block.
    if (!ar) return -100;
    archive_set_compat_version(ar, compat);
    const int rc = fs_unarchive(fs, ar);
    archive_free(&ar);
    return rc;
  }
};

// The numbers mostly differ from field to field, so that two swapped items would be noticed. The
// root id and the 1ull << 40 byte count do not fit in 32 bits and would show any narrowing on the
// way.
TEST_F(FsArchiveTest, BlockRoundTripsEveryField) {
  ScanContext* scan = newScan();
  FsContext* fs = fs_new_with_index(scan, FS_TYPE_HFS, 3);
  ASSERT_NE(fs, nullptr);
  fs->subtype = 5;
  fs->root_id = 0x123456789ALL;
  for (size_t i = 0; i < kFsKeySize; ++i) fs->fs_key[i] = static_cast<uint8_t>(i * 3);
  fs->max_dir_entries = 4321;
  fs->mode = 2;
  fs->cat_mode = -7;
  fs->selected = TreeInfo{1, 2, 3, 4, 1ull << 40};
  fs->recovered = TreeInfo{9, 8, 7, 6, 5};
  fs->biggest_id = 99;
  fs->recurse_depth = 11;
  fs->filter = 12;
  fs->options = 13;
  std::snprintf(fs->path, sizeof fs->path, "%s", "some/where");
  reinterpret_cast<StubFs*>(fs)->extra = 4242;
  const std::string path = (dir_ / "fs.arch").string();
  writeBlock(path, fs);

  ScanContext* other = newScan();
  // Type and index have to equal those of the saved context, since a block for another index is
  // refused.
  FsContext* back = fs_new_with_index(other, FS_TYPE_HFS, 3);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(readBlock(path, back), 0);
  EXPECT_EQ(back->subtype, 5);
  EXPECT_EQ(back->root_id, 0x123456789ALL);
  EXPECT_EQ(std::memcmp(back->fs_key, fs->fs_key, kFsKeySize), 0);
  EXPECT_EQ(back->max_dir_entries, 4321);
  EXPECT_EQ(back->mode, 2);
  EXPECT_EQ(back->cat_mode, -7);
  EXPECT_EQ(back->selected.bytes, 1ull << 40);
  EXPECT_EQ(back->selected.symlinks, 4u);
  EXPECT_EQ(back->recovered.files, 9u);
  EXPECT_EQ(back->biggest_id, 99);
  EXPECT_EQ(back->recurse_depth, 11);
  EXPECT_EQ(back->filter, 12);
  EXPECT_EQ(back->options, 13);
  EXPECT_STREQ(back->path, "some/where");
  EXPECT_EQ(reinterpret_cast<StubFs*>(back)->extra, 4242);
}

TEST_F(FsArchiveTest, UnreadableBlocksAreRefused) {
  ScanContext* scan = newScan();
  FsContext* fs = fs_new_with_index(scan, FS_TYPE_HFS, 4);
  ASSERT_NE(fs, nullptr);
  const std::string path = (dir_ / "fs.arch").string();
  writeBlock(path, fs);

  ScanContext* other = newScan();
  FsContext* three = fs_new_with_index(other, FS_TYPE_HFS, 3);
  ASSERT_NE(three, nullptr);
  // A marker value: it would be overwritten if the scanner's own state were read from the refused
  // block.
  reinterpret_cast<StubFs*>(three)->extra = -1;
  EXPECT_EQ(readBlock(path, three), -1);  // every item read, but index 4 is not 3
  EXPECT_EQ(reinterpret_cast<StubFs*>(three)->extra, -1);  // the scanner was not asked

  FsContext* four = fs_new_with_index(other, FS_TYPE_HFS, 4);
  ASSERT_NE(four, nullptr);
  EXPECT_EQ(readBlock(path, four, 3), -1);  // archive older than version 4
  // The same block loads with the current version, which shows that the version alone caused the
  // refusal above.
  EXPECT_EQ(readBlock(path, four), 0);

  // A stored type nobody registered.
  fs->fs_type = 13;
  writeBlock(path, fs);
  // Changed only while the block is written. The real type is put back before the context is
  // closed, since the stubs use it to find their entry and to log the call.
  fs->fs_type = FS_TYPE_HFS;
  EXPECT_EQ(readBlock(path, four), -1);
}

TEST_F(FsArchiveTest, DamagedItemsStayInsideTheirFields) {
  // A hand-made block: the path item without any terminator and a key of the wrong length.
  const std::string path = (dir_ / "fs.arch").string();
  Archive* ar = archive_new(path.c_str(), ARCHIVE_WRITE, 1);
  ASSERT_NE(ar, nullptr);
  // Fifty characters more than the field holds, and written by size() so that no terminator is
  // stored. The reader has to cut the text and end it itself.
  const std::string longPath(kFsPathSize + 50, 'x');
  const uint8_t shortKey[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const uint8_t counters[kTreeInfoSize] = {};
  archive_start_block(ar, "fs", 1);
  archive_long(ar, "fs_type", FS_TYPE_HFS);
  // Matches the index of the context created below; otherwise the block would be refused before
  // its damaged items could be checked.
  archive_long(ar, "index", 1);
  archive_long(ar, "subtype", 0);
  archive_quad(ar, "id_root", 1);
  archive_bytes(ar, "fskey", shortKey, sizeof shortKey);
  archive_quad(ar, "max_dir_entries", 1);
  archive_long(ar, "mode", 0);
  archive_long(ar, "cat_mode", 0);
  archive_bytes(ar, "selected", counters, sizeof counters);
  archive_bytes(ar, "recovered", counters, sizeof counters);
  archive_quad(ar, "biggest_id", 1);
  archive_long(ar, "recurse_depth", 0);
  archive_long(ar, "filter", 0);
  archive_long(ar, "options", 0);
  archive_bytes(ar, "path", longPath.data(), static_cast<int32_t>(longPath.size()));
  // The scanner's own item follows the common ones. Reading it back as 3 shows that the odd
  // lengths before it did not throw the reader off.
  archive_long(ar, "stub_extra", 3);
  archive_end_block(ar, "fs");
  archive_free(&ar);

  ScanContext* scan = newScan();
  FsContext* fs = fs_new_with_index(scan, FS_TYPE_HFS, 1);
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(readBlock(path, fs), 0);
  // One byte of the field is kept for the terminator, so the long path is cut to kFsPathSize - 1
  // characters.
  EXPECT_EQ(std::strlen(fs->path), kFsPathSize - 1);
  EXPECT_EQ(fs->fs_key[9], 10);
  EXPECT_EQ(fs->fs_key[10], 0);  // the rest of a short key is zero
  EXPECT_EQ(reinterpret_cast<StubFs*>(fs)->extra, 3);
}

TEST_F(FsArchiveTest, FileSystemsComeBackWithTheirScan) {
  g_behaviour[FS_TYPE_NTFS].quick = 0;
  g_behaviour[FS_TYPE_FAT].quick = 0;
  ScanContext* scan = newScan();
  scx_begin(scan);
  ASSERT_EQ(fs_quick_scan_all(scan), 0);
  FsContext* fat = scx_fs_at(scan, 1);
  fat->root_id = 17;
  fat->selected.files = 3;
  fs_set_key_flags(fat, 0x5);
  reinterpret_cast<StubFs*>(fat)->extra = 808;
  ASSERT_EQ(scx_end(scan, 0), 0);
  scx_close_all();
  // Confirms that no context is left in memory, so what appears after loading can only come from
  // the workspace.
  EXPECT_EQ(fs_for_keyref(0, keyref_context_bits(1, 0, 1)), nullptr);

  ScanContext* loaded = scx_load_slot(workspace_, 1);
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(fsTypes(loaded), (std::vector<int32_t>{FS_TYPE_NTFS, FS_TYPE_FAT}));
  FsContext* back = scx_fs_at(loaded, 1);
  EXPECT_EQ(back->index, 2);
  EXPECT_EQ(back->root_id, 17);
  EXPECT_EQ(back->selected.files, 3u);
  // The stored flags survive, and loading adds one more flag that marks the context as reloaded.
  EXPECT_EQ(fs_key_flags(back), 0x5u | kFsKeyFlagReloaded);
  EXPECT_EQ(reinterpret_cast<StubFs*>(back)->extra, 808);
  // The hand-made block in the test above loads without any name item, so the name is not needed
  // from the archive: the module's init sets it when the context is made again.
  EXPECT_STREQ(back->short_name, "FAT");
  // Slot 1 with index 2 finds the reloaded context, so references made before the scan was closed
  // still lead to the same file system.
  EXPECT_EQ(fs_for_keyref(0, keyref_context_bits(1, 0, 2)), back);
}

}  // namespace
