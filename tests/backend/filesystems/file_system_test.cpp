// The bridge between the scan store's plain records and the class-based scanners:
// registration, context set-up and the forwarding of the context's operations.
#include "backend/filesystems/file_system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backend/file_modules/module_settings.h"
#include "backend/scan_store/node_ops.h"
#include "common/buffer.h"
#include "common/dynarray.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace fs_testing;

// A scanner that records what reaches it.
struct Calls {
  int quickScans = 0;
  // Bumped by the StubFs destructor, which is how a test can see that freeing a context also
  // destroyed its scanner.
  int destroyed = 0;
  Keyref lastRef{};
  // Starts at -1, a value no test passes, so a node_info() call that never arrives can't look like
  // one that did.
  int lastWhich = -1;
};
// One record shared by every StubFs in the process and never reset, so a test that checks a
// counter takes its value beforehand and compares the difference.
Calls g_calls;

// Each answer is a fixed value that is easy to recognise, such as 7 root children against 42
// nodes, so a call forwarded to the wrong method shows up as a wrong number.
class StubFs : public tl::FileSystem {
public:
  // Keeps the pointer, not a copy, so the name must outlive the scanner; the tests pass string
  // literals. It may be null, which stands for a scanner without a name.
  StubFs(FsContext* fs, const char* name) : FileSystem(fs), name_(name) {}
  ~StubFs() override { ++g_calls.destroyed; }
  const char* name() override { return name_; }
  // The comma expression counts the call and then answers 0, whatever the count has reached.
  int quick_scan(Media*) override { return ++g_calls.quickScans, 0; }
  int postprocess() override { return 0; }
  int volume_name(Media*, char* b, size_t n) override { return std::snprintf(b, n, "VOL"), 0; }
  bool detect(Media*) override { return true; }
  // Answers the opposite of detect(), so the two can't be mistaken for each other.
  bool verify(Media*) override { return false; }
  int32_t root_child_count() override { return 7; }
  int children(Keyref, DynArray*) override { return 0; }
  // Only records its arguments. The NodeInfo stays unwritten although 0 is returned, so a caller
  // must not read it.
  int node_info(Keyref ref, NodeInfo*, int which) override {
    g_calls.lastRef = ref;
    g_calls.lastWhich = which;
    return 0;
  }
  int64_t node_count() override { return 42; }
  int set_selection(DynArray*, int32_t) override { return 0; }
  int recover_selected(const RecoverSettings*) override { return 0; }
  int recover_node(Keyref, const RecoverSettings*, char*, size_t) override { return 0; }
  DynArray* extents(Keyref, int) override { return nullptr; }
  // Hands over all the requested bytes in one callback: a length of 3 gives "zzz". The offset is
  // ignored, and the bytes live in a local string, so the callback has to copy what it wants to
  // keep.
  int read_data(Keyref, int64_t, uint32_t length, int, const tl::FsDataCallback& callback) override {
    const std::string bytes(length, 'z');
    callback(reinterpret_cast<const uint8_t*>(bytes.data()), length);
    return 0;
  }

private:
  const char* name_;
};

class StubModule : public tl::FileModule {
public:
  // The code is a parameter because the registry keeps one record per code; each test picks codes
  // of its own to get a record of its own.
  StubModule(uint32_t code, const char* name) : code_(code), name_(name) {}
  uint32_t fm_id() override { return code_; }
  // Reads the setting under the fixed name "Stub", not name_, so every StubModule follows the same
  // settings node, even one whose scanner has no name.
  void load_settings() override { loadEnabledSetting("Stub"); }
  int32_t fs_type() override { return 14; }
  // Makes a new scanner per call and passes on the module's own name pointer, null included.
  tl::FileSystem* create_filesystem(FsContext* fs) override { return new StubFs(fs, name_); }

private:
  uint32_t code_;
  const char* name_;
};

TEST(FileSystemBridge, RegistrationKeepsOneRecordPerCode) {
  registerScanners();
  EXPECT_FALSE(fs_module_register(nullptr));
  // Counted after the real scanners are in, so that only the stub can change the number.
  const size_t before = fil_module_list().size();
  ASSERT_TRUE(fs_module_register(new StubModule(fm_code("stb1"), "Stub")));
  FilModule* record = fil_module_find(fm_code("stb1"));
  ASSERT_NE(record, nullptr);
  // A second module object under the same code also succeeds, but must reuse the first record: the
  // list ends one longer than before, not two, and the lookup still gives the same pointer.
  ASSERT_TRUE(fs_module_register(new StubModule(fm_code("stb1"), "Stub")));
  EXPECT_EQ(fil_module_list().size(), before + 1);
  EXPECT_EQ(fil_module_find(fm_code("stb1")), record);
  EXPECT_EQ(record->is_fs, 1);
  EXPECT_EQ(record->fs_type, 14);
  EXPECT_EQ(record->fs_context_init, fs_module_context_init);
  EXPECT_EQ(record->enabled, 1);
  ASSERT_NE(fs_find_type(14), nullptr);
  // A code held by a module of another kind is never taken over.
  FilModule* plain = new FilModule();
  fil_module_register(plain, fm_code("stb2"));
  EXPECT_FALSE(fs_module_register(new StubModule(fm_code("stb2"), "Stub")));
  // The refused registration must leave the record as it was, with no bridge function set in it.
  EXPECT_EQ(plain->fs_context_init, nullptr);
  // The real modules' codes and types.
  EXPECT_EQ(fil_module_find(fm_code("fat "))->fs_type, FS_TYPE_FAT);
  EXPECT_EQ(fil_module_find(fm_code("exft"))->fs_type, FS_TYPE_EXFAT);
  EXPECT_EQ(fil_module_find(fm_code("mfs "))->fs_type, FS_TYPE_MFS);
}

TEST(FileSystemBridge, ContextOperationsForwardToTheScanner) {
  registerScanners();
  ASSERT_TRUE(fs_module_register(new StubModule(fm_code("stb3"), nullptr)));
  FilModule* record = fil_module_find(fm_code("stb3"));
  testing_support::TempDir dir;
  Workspace workspace(dir.path());
  // The content is of no interest, since StubFs never looks at its media; the file only has to
  // exist so that a media and a scan can be made.
  testing_support::writeFile(dir / "m.img", std::string(4096, '\0'));
  Media* media = media_new_with_path((dir / "m.img").c_str());
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace.get());
  ASSERT_NE(scan, nullptr);
  // A quick scan's scan_begin makes no context.
  record->scan = scan;
  record->scan_begin(record);
  EXPECT_EQ(scx_num_fs(scan), 0);
  // The record stays in the registry after this test, so its pointer to the scan is cleared before
  // the scan is deleted below.
  record->scan = nullptr;

  const int destroyed = g_calls.destroyed;
  FsContext* fs = fs_new_of_type(scan, 14);
  ASSERT_NE(fs, nullptr);
  EXPECT_STREQ(fs->short_name, "");  // a scanner without a name leaves both names empty
  EXPECT_STREQ(fs->long_name, "");
  EXPECT_EQ(fs->root_id, 1);
  EXPECT_EQ(fs->ops.quick_scan(fs), 0);
  EXPECT_TRUE(fs->ops.detect(fs));
  EXPECT_FALSE(fs->ops.probe(fs));
  EXPECT_EQ(fs->ops.root_child_count(fs), 7);
  EXPECT_EQ(fs->ops.node_count(fs), 42);
  NodeInfo info;
  // The context's operation takes key and subkey separately, while the scanner gets one Keyref.
  // The two values differ, so swapped or dropped halves would fail the comparison below.
  EXPECT_EQ(fs->ops.node_info(fs, 0x12345678, 0x9A, &info, 1), 0);
  EXPECT_EQ(g_calls.lastRef, (Keyref{0x12345678, 0x9A}));
  EXPECT_EQ(g_calls.lastWhich, 1);
  char name[16];
  EXPECT_EQ(fs->ops.volume_name(fs, name, sizeof name), 0);
  EXPECT_STREQ(name, "VOL");
  std::string read;
  // Asks for 3 bytes at offset 0 of node {5, 0}. The callback is a plain function that can't
  // capture, so the string to fill travels as the last argument and comes back as the void
  // pointer.
  EXPECT_EQ(fs->ops.read_data(fs, 5, 0, 0, 3, 0,
                              [](const uint8_t* b, uint32_t n, void* c) {
                                static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(b), n);
                                return true;
                              }, &read), 0);
  EXPECT_EQ(read, "zzz");
  EXPECT_EQ(fs_module_filesystem(fs)->root_keynum(), 1);
  // The context goes first, while its scan and media still exist, and separately from them, so the
  // destructor count can be tied to this call alone.
  fs_free(&fs);
  EXPECT_EQ(g_calls.destroyed, destroyed + 1);
  scx_delete(&scan);
  media_free(&media);
}

// A settings change reloads a bridged module through its own reader, so its record says
// what its "Scanning/<name>" node says rather than falling back to the file-type modules'
// reading (which left a module without subtypes disabled until its next scan).
TEST(FileSystemBridge, ReloadedSettingsComeFromTheModulesOwnReader) {
  registerScanners();
  ASSERT_TRUE(fs_module_register(new StubModule(fm_code("stb4"), "Stub")));
  FilModule* record = fil_module_find(fm_code("stb4"));
  ASSERT_NE(record, nullptr);
  // Disabling comes first and enabling last, so the record has to follow the setting both ways and
  // the stored setting is left at 1.
  for (const int64_t enabled : {0, 1}) {
    // The node's last part has to match the name that StubModule::load_settings() reads, or the
    // reload would not see the change.
    ASSERT_EQ(fm_prop_set_int("Scanning/Stub", "enabled", enabled, 0), 0);
    EXPECT_EQ(fil_module_reload_settings(record), 0);
    EXPECT_EQ(record->enabled, enabled);
  }
}

// A scanner with nothing but its name: every operation it lacks must answer as the scan
// store answers a context without that operation.
class BareFs : public tl::FileSystem {
public:
  using FileSystem::FileSystem;
  const char* name() override { return "Bare"; }
};

// Uses type 15 where StubModule uses 14, so asking for a context by type can't pick up a stub
// instead.
class BareModule : public tl::FileModule {
public:
  uint32_t fm_id() override { return fm_code("bar1"); }
  void load_settings() override {}
  int32_t fs_type() override { return 15; }
  tl::FileSystem* create_filesystem(FsContext* fs) override { return new BareFs(fs); }
};

// The expected fallbacks are mostly not written out. Each store function is called on a bridged
// context and on one whose operations are all null, and the two answers must agree.
TEST(FileSystemBridge, OperationsAScannerLacksGiveTheScanStoresFallbacks) {
  registerScanners();
  ASSERT_TRUE(fs_module_register(new BareModule()));
  testing_support::TempDir dir;
  Workspace workspace(dir.path());
  testing_support::writeFile(dir / "m.img", std::string(4096, 'm'));
  Media* media = media_new_with_path((dir / "m.img").c_str());
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace.get());
  ASSERT_NE(scan, nullptr);
  FsContext* bridged = fs_new_of_type(scan, 15);
  ASSERT_NE(bridged, nullptr);
  EXPECT_STREQ(bridged->short_name, "Bare");
  // A context of the same scan and media without any operation.
  auto* bare = static_cast<FsContext*>(std::calloc(1, sizeof(FsContext)));
  // Only these three fields are filled; calloc left the rest zero, operations included. They are
  // borrowed from the live scan and the bridged context, so this struct is later released with
  // plain free() and nothing it points to goes with it.
  bare->scan = scan;
  bare->media = media;
  bare->index = bridged->index;

  const Keyref node{5, 0};
  // Every probe boils its answer down to one int64_t so a single comparison serves them all.
  // Pointer results become "null or not", because two contexts need not return the same address.
  const std::vector<std::pair<const char*, std::function<int64_t(FsContext*)>>> probes = {
      {"deleted scan", [](FsContext* c) { return fs_deleted_scan(c); }},
      {"root child count", [](FsContext* c) { return fs_root_child_count(c); }},
      {"node count", [](FsContext* c) { return fs_node_count(c); }},
      {"refresh root selection", [](FsContext* c) { return fs_refresh_root_selection(c); }},
      {"layout params", [](FsContext* c) { return fs_layout_params(c, nullptr); }},
      {"pseudo children",
       [&](FsContext* c) { return fs_list_pseudo_children(c, node.key, node.subkey, nullptr, nullptr); }},
      {"recovery hook", [](FsContext* c) { return fs_recover_hook(c, nullptr, nullptr, 0); }},
      {"layouts", [](FsContext* c) { return int64_t(fs_abl(c).size()); }},
      {"current layout", [](FsContext* c) { return fs_abl_count(c); }},
      {"ext attrs", [&](FsContext* c) { return int64_t(fs_ext_attrs(c, node.key, node.subkey) != nullptr); }},
      {"extents", [&](FsContext* c) { return int64_t(fs_node_extents(c, node.key, node.subkey, 0) != nullptr); }},
      {"node info",
       [&](FsContext* c) {
         NodeInfo info;
         return int64_t(fs_node_info(c, node.key, node.subkey, &info, FS_INFO_FULL));
       }},
      {"children",
       [&](FsContext* c) {
         DynArray* out = dynarray_new(0, 0);
         const int rc = fs_children(c, node.key, node.subkey, out);
         dynarray_free(out);
         return int64_t(rc);
       }},
      {"set selection",
       [&](FsContext* c) {
         DynArray* refs = dynarray_new(0, 0);
         // The element size is set before the push, so the list already holds Keyrefs when the
         // node goes in.
         refs->elem_size = sizeof(Keyref);
         dynarray_push(refs, &node);
         const int rc = fs_set_selection(c, refs, 1);
         dynarray_free(refs);
         return int64_t(rc);
       }},
      {"read",
       [&](FsContext* c) {
         NV::Buffer out;
         // Packs return code and byte count into one number: -1 with an empty buffer gives -1000,
         // 0 with 16 bytes gives 16. At most 16 bytes are asked for, so the count doesn't run into
         // the thousands.
         return int64_t(fs_read_node(c, node.key, node.subkey, 0, 16, FS_FORK_DATA, &out) * 1000 +
                        int64_t(out.size()));
       }},
  };
  // The label is printed on a mismatch, as the probes all fail on this same line.
  for (const auto& [what, probe] : probes) EXPECT_EQ(probe(bridged), probe(bare)) << what;
  // The operations whose absence the scan store tests for itself.
  EXPECT_FALSE(bridged->ops.probe(bridged));
  // These go straight through the operation pointers, which are null in the bare context, so it
  // can't serve as the reference and the expected values are spelled out.
  EXPECT_FALSE(bridged->ops.detect(bridged));
  EXPECT_EQ(bridged->ops.quick_scan(bridged), -1);
  EXPECT_EQ(bridged->ops.postprocess(bridged), 0);
  // Starts non-empty so the check below proves that the failing call emptied the buffer, rather
  // than finding it empty already.
  char name[8] = "x";
  EXPECT_EQ(bridged->ops.volume_name(bridged, name, sizeof name), -1);
  EXPECT_STREQ(name, "");
  // Neither call has a result checked here; the test only requires that they return on a scanner
  // that lacks the operations.
  fs_set_abl(bridged, 1);
  fs_flush(bridged);
  std::free(bare);
  scx_delete(&scan);
  media_free(&media);
}

}  // namespace
