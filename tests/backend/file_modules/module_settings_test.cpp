/*
 * Exercises the tree of module settings: nodes addressed by slash-separated paths, the typed
 * properties they hold, and the packed bytes made from them. A typical test creates a node with
 * fm_node_get, reads a property once so that the node owns it, and then sets it, because the
 * setters refuse a property the node lacks. Results are checked in the tree, in the stored
 * settings text and in the number of "PrefsChanged" posts. The tree is reached through free
 * functions without a handle, so the tests work on process-wide state that even their helper
 * threads share. The last tests watch the generation count, which moves when the tree or the
 * translators change.
 */
#include "backend/file_modules/module_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/file_modules/module_sources.h"
#include "common/buffer.h"
#include "common/byte_stream.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/localized_string.h"
#include "common/msgpack.h"
#include "common/notifications.h"
#include "tests/backend/file_modules/file_modules_test_support.h"

using file_modules_test::ModulesTest;
namespace fs = std::filesystem;

namespace {

class Settings : public ModulesTest {
protected:
  void SetUp() override {
    ModulesTest::SetUp();
    // Nodes made by fm_node_get carry source 0, and kinds such as FM_KIND_MODULE are refused while
    // that source is disabled, so the built-in source has to be open before a test body runs.
    fm_builtin_source_open();
  }
};

// The context is the address of a plain int, not an atomic, so a test that posts from another
// thread joins it before reading the count.
void count_post(const char*, void*, void* context) { ++*static_cast<int*>(context); }

// Counts "PrefsChanged" posts while it lives.
struct PostCounter {
  // Registers the address of this object's own member. The destructor passes the same name,
  // callback and context, so that exactly this registration ends before the int does.
  PostCounter() { notify_add_observer("PrefsChanged", count_post, &posts); }
  ~PostCounter() { notify_remove_observer("PrefsChanged", count_post, &posts); }
  int posts = 0;
};

// Follows the sibling links from the first child, so the result keeps the order of the list and a
// test can check sorting as well as membership.
std::vector<std::string> child_names(const fm_node* node) {
  std::vector<std::string> names;
  for (const fm_node* c = node->first_child; c; c = c->next_sibling) names.push_back(c->name);
  return names;
}

// Copies by count rather than up to a terminator, because the packed form contains zero bytes. The
// array is freed here, so callers hold only the string.
std::string packed(int kind_mask) {
  DynArray* out = dynarray_new(0, 0);
  EXPECT_EQ(fm_info_pack(out, kind_mask), 0);
  std::string bytes(static_cast<const char*>(out->data), size_t(out->count));
  dynarray_free(out);
  return bytes;
}

// Returns an empty string when the mask filters the node out: fm_node_pack still reports success
// then, and simply writes nothing.
std::string pack_node(const fm_node* node, int kind_mask) {
  NV::Buffer buffer;
  {
    // The inner block ends the writer and its stream before the bytes are taken from the buffer.
    NV::MsgPack writer(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeAppend));
    EXPECT_TRUE(fm_node_pack(writer, node, kind_mask));
  }
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// ---- Paths and nodes ----

TEST_F(Settings, PathSplit) {
  struct Case {
    const char* path;
    std::vector<std::string> parts;
  };
  const std::string long63(63, 'n');
  // Empty components vanish, so "//a//b/" gives two parts. Eight components yield just the first
  // six, and the long component is expected back as exactly 63 characters.
  const Case cases[] = {
      {"File Modules/Images/JPEG", {"File Modules", "Images", "JPEG"}},
      {"//a//b/", {"a", "b"}},
      {"", {}},
      {"1/2/3/4/5/6/7/8", {"1", "2", "3", "4", "5", "6"}},
      {"x/nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
       {"x", long63}},
  };
  for (const Case& c : cases) {
    char parts[kFmPathMaxParts][kFmNodeNameSize];
    const int n = fm_path_split(c.path, parts, kFmPathMaxParts);
    // Each row of the array becomes one string through its char pointer, so the split must
    // terminate every row it counts, even one that was cut short.
    std::vector<std::string> got(parts, parts + n);
    EXPECT_EQ(got, c.parts) << c.path;
  }
  char parts[kFmPathMaxParts][kFmNodeNameSize];
  EXPECT_EQ(fm_path_split(nullptr, parts, kFmPathMaxParts), 0);
  // The last argument limits how many rows are written: with 2, "c" is dropped and the result is
  // 2, not the number of components in the path.
  EXPECT_EQ(fm_path_split("a/b/c", parts, 2), 2);
}

TEST_F(Settings, SiblingsStandInCaseInsensitiveOrderAndMatchExactly) {
  // The names arrive out of order, so the sorted result below can only come from the insertion
  // itself.
  for (const char* name : {"b", "C", "A", "a2", "B"}) {
    ASSERT_NE(fm_node_get((std::string("Top/") + name).c_str(), FM_KIND_STRUCTURE), nullptr);
  }
  fm_node* top = fm_node_find("Top");
  ASSERT_NE(top, nullptr);
  // "b" and "B" tie when case is ignored, and here they stand in the order they were added.
  // Sorting ignores case but lookup does not, which is why "top" and "Top/c" are not found below.
  EXPECT_EQ(child_names(top), (std::vector<std::string>{"A", "a2", "b", "B", "C"}));
  EXPECT_EQ(fm_node_find("top"), nullptr);
  EXPECT_EQ(fm_node_find("Top/c"), nullptr);
  EXPECT_EQ(fm_node_find("Top/C/missing"), nullptr);
  EXPECT_STREQ(fm_node_path_text(fm_node_find("Top/a2")), "Top/a2");
  EXPECT_STREQ(fm_node_path_text(fm_tree_root()), "");
}

TEST_F(Settings, KindFlagsAccumulateAndSourceBoundKindsNeedAnEnabledSource) {
  fm_node* node = fm_node_get("File Modules/Images", FM_KIND_STRUCTURE);
  ASSERT_NE(node, nullptr);
  // Asking again for an existing path returns the same node and adds the new kind bit to the old
  // ones. The parent on the way gains the bit too, as the check on "File Modules" shows.
  EXPECT_EQ(fm_node_get("File Modules/Images", FM_KIND_MODULE), node);
  EXPECT_EQ(node->kind, FM_KIND_STRUCTURE | FM_KIND_MODULE);
  EXPECT_EQ(fm_node_find("File Modules")->kind, FM_KIND_STRUCTURE | FM_KIND_MODULE);
  EXPECT_TRUE(fm_node_has_source(node, 0));

  fm_source_set_enabled_entry(0, 0);
  // Each of these kinds needs an enabled source, and the node already existing does not help.
  // Adding 32 to 4 does not lift the refusal either.
  for (int kind : {2, 4, 8, 16, 4 | 32}) {
    EXPECT_EQ(fm_node_get("File Modules/Images", kind), nullptr) << kind;
  }
  EXPECT_EQ(fm_node_get("File Modules/Images", FM_KIND_FS), node);
  // FM_KIND_MODULE is refused for source 77, which this test never enabled. FM_KIND_STRUCTURE has
  // no such need, so other tests use it with arbitrary source numbers.
  EXPECT_EQ(fm_node_get_source("File Modules/Other", 77, FM_KIND_MODULE), nullptr);
}

TEST_F(Settings, BadSourceIndexesAreRecordedAndLogged) {
  fm_node* node = fm_node_get("Top", FM_KIND_STRUCTURE);
  startLog();
  fm_node_mark_source(node, 512);
  fm_node_mark_source(node, -3);
  fm_node_remove_source(node, 600);
  const std::string log = logged();
  EXPECT_NE(log.find("Bad FM source index = 512"), std::string::npos) << log;
  EXPECT_NE(log.find("Bad FM source index = -3"), std::string::npos) << log;
  EXPECT_NE(log.find("Bad FM source index = 600"), std::string::npos) << log;
  char* errors = error_list_string();
  // The two bad marks share one code, written with a repeat count, and the bad removal has its
  // own. The string belongs to the caller, who releases it with free.
  EXPECT_STREQ(errors, "[2*478 479]");
  std::free(errors);
  fm_node_mark_source(node, 511);
  EXPECT_TRUE(fm_node_has_source(node, 511));
  // 511 is the highest valid index: 511 / 8 is byte 63 and 511 % 8 is bit 7, hence 0x80 in the
  // last byte of the mask.
  EXPECT_EQ(node->source_mask[63], 0x80);
}

TEST_F(Settings, RemovingASourceKeepsNodesOtherSourcesDefine) {
  // Source 3 alone defines "Only" and "Deep/Leaf"; "Shared" and "Deep" also carry BUILTIN.
  fm_node_get("T/Shared", FM_KIND_STRUCTURE);
  fm_node_get("T/Deep", FM_KIND_STRUCTURE);
  fm_node_get_source("T/Shared", 3, FM_KIND_STRUCTURE);
  fm_node_get_source("T/Only/x", 3, FM_KIND_STRUCTURE);
  fm_node_get_source("T/Deep/Leaf", 3, FM_KIND_STRUCTURE);
  // Drops source 3 from the whole tree. "T/Only" goes together with its child, "T/Deep" loses just
  // its leaf, and "T/Shared" stays with source 0 alone.
  fm_tree_remove_source(3);
  fm_node* t = fm_node_find("T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(child_names(t), (std::vector<std::string>{"Deep", "Shared"}));
  EXPECT_EQ(child_names(fm_node_find("T/Deep")), std::vector<std::string>{});
  EXPECT_TRUE(fm_node_has_source(fm_node_find("T/Shared"), 0));
  EXPECT_FALSE(fm_node_has_source(fm_node_find("T/Shared"), 3));

  // A node that lost its last source but still has a child defined otherwise stays.
  fm_node_get_source("U/Mid", 4, FM_KIND_STRUCTURE);
  fm_node* leaf = fm_node_get_source("U/Mid/Leaf", 4, FM_KIND_STRUCTURE);
  fm_node_mark_source(leaf, 0);
  // Writes the mask by hand so that "Mid" carries source 4 alone, as bit 4 of byte 0. Removing
  // that source from "U" downwards leaves "Mid" with none, and it survives only because its leaf
  // still has source 0.
  fm_node_find("U/Mid")->source_mask[0] = 1 << 4;
  fm_node_remove_source(fm_node_find("U"), 4);
  EXPECT_NE(fm_node_find("U/Mid/Leaf"), nullptr);
}

// ---- Reading and inheriting ----

TEST_F(Settings, ModuleNodeInheritsEnabledFromItsCategory) {
  fm_category_prefs_init();
  // The path is relative to "File Modules", so this is the node "File Modules/Images/JPEG", whose
  // category is "File Modules/Images".
  fm_node* jpeg = fm_module_node("Images/JPEG");
  ASSERT_NE(jpeg, nullptr);
  EXPECT_EQ(fm_prop_get_int(jpeg, FM_DESC_ENABLED, 1, FM_GET_INHERIT), 1);
  PostCounter counter;
  EXPECT_EQ(fm_prop_set_int("File Modules/Images", "enabled", 0, 0), 0);
  EXPECT_EQ(counter.posts, 1);
  // The earlier inherited read did not pin the value 1 on the module: it has no value of its own,
  // so each such read looks up the ancestors again and now meets the category's 0.
  EXPECT_EQ(fm_prop_get_int(jpeg, FM_DESC_ENABLED, 1, FM_GET_INHERIT), 0);
  EXPECT_EQ(fm_prop_get_int(fm_module_node("Audio/AIFF"), FM_DESC_ENABLED, 1, FM_GET_INHERIT), 1);
  EXPECT_EQ(stored("File Modules/Images", "enabled"), "0");
  // The module's own setting wins over its category's.
  ASSERT_EQ(fm_prop_set_int_value(jpeg, FM_DESC_ENABLED, 1, 1), 0);
  EXPECT_EQ(fm_prop_get_int(jpeg, FM_DESC_ENABLED, 1, FM_GET_INHERIT), 1);
}

TEST_F(Settings, CategoryDefaultsReachSettingsIniOnlyWhereNotInherited) {
  fm_category_prefs_init();
  // Only nodes that store a value of their own get a section, so "Audio" and "Mail" exist in the
  // tree yet are absent here. The limits are 100 * 1024 * 1024 and 10 * 1024 * 1024 * 1024; the
  // second does not fit in 32 bits.
  EXPECT_EQ(settingsFile(),
            "[File Modules]\n"
            "enabled = 1\n"
            "max_file_size = 104857600\n"
            "\n\n"
            "[File Modules/Movies]\n"
            "min_image_dim = 64\n"
            "max_file_size = 10737418240\n"
            "\n\n"
            "[File Modules/Images]\n"
            "min_image_dim = 64\n"
            "\n\n"
            "[Scanning]\n"
            "max_dir_entries = 10000\n");
  fm_node* modules = fm_node_find("File Modules");
  EXPECT_EQ(child_names(modules), (std::vector<std::string>{"Audio", "Documents", "Images", "Mail",
                                                            "Misc", "Movies", "Text"}));
  // Inherited reads take the nearest set value: "Images" has none of its own.
  EXPECT_EQ(fm_prop_get_int(fm_node_find("File Modules/Images"), FM_DESC_MAX_FILE_SIZE, 5,
                            FM_GET_INHERIT),
            104857600);
  EXPECT_EQ(fm_prop_get_int(fm_node_find("Scanning/Reconstructed Files"),
                            FM_DESC_MAX_DIR_ENTRIES, 1, FM_GET_INHERIT),
            10000);
}

TEST_F(Settings, ReadFlagsDecideWhatIsStoredAndMarked) {
  struct Case {
    int flags;
    bool stored_before;   // settings.ini already holds 7
    std::string in_ini;   // after the read
    int64_t value;
    int state;            // bit 0: set, bit 1: marked
  };
  // The default offered is 42. A plain read stores it; FM_GET_DEFAULT_SET and FM_GET_NO_STORE also
  // set it on the property but leave the file alone. A 7 already in the file beats the default. In
  // the last case no ancestor has a value, so FM_GET_INHERIT ends up storing the default like a
  // plain read.
  const Case cases[] = {
      {0, false, "42", 42, 1},
      {FM_GET_MARK, false, "42", 42, 3},
      {FM_GET_DEFAULT_SET, false, "<absent>", 42, 1},
      {FM_GET_NO_STORE, false, "<absent>", 42, 1},
      {0, true, "7", 7, 1},
      {FM_GET_MARK, true, "7", 7, 3},
      {FM_GET_INHERIT, false, "42", 42, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets a path of its own, because a property keeps the value of its first read and
    // would carry it into the next case.
    const std::string path = "Cases/N" + std::to_string(n++);
    // The file must hold the 7 before the first read, as later changes to the file no longer reach
    // a property that exists.
    if (c.stored_before) prefs_set_int64(path.c_str(), "max_bad_chars", 7);
    fm_node* node = fm_node_get(path.c_str(), FM_KIND_STRUCTURE);
    EXPECT_EQ(fm_prop_get_int(node, FM_DESC_MAX_BAD_CHARS, 42, c.flags), c.value) << path;
    EXPECT_EQ(stored(path.c_str(), "max_bad_chars"), c.in_ini) << path;
    const fm_prop* prop = fm_node_prop(node, FM_DESC_MAX_BAD_CHARS);
    ASSERT_NE(prop, nullptr);
    const int state = ((prop->flags & FM_PROP_SET) ? 1 : 0) | ((prop->flags & FM_PROP_MARKED) ? 2 : 0);
    EXPECT_EQ(state, c.state) << path;
  }
}

// A value the program decides again at every start is kept like a filled-in default: read
// back and stored, but the first settings file it goes out with waits for no sync; a value
// the person sets does.
TEST_F(Settings, AValueTheProgramDerivesIsStoredAsAFilledInDefault) {
  fm_node* node = fm_node_get("Derived", FM_KIND_STRUCTURE);
  // Creates the property with 1, since filling works only on one the node already has. The sync
  // count is taken afterwards, so whatever this read causes is not counted.
  ASSERT_EQ(fm_prop_get_int(node, FM_DESC_ENABLED, 1, 0), 1);
  const uint64_t syncs = prefs_sync_count();
  // The batch makes the settings file go out at its end, so the file text and the sync count can
  // be checked right after it.
  prefs_batch_begin();
  EXPECT_EQ(fm_prop_node_fill_int(node, FM_DESC_ENABLED, 0), 0);
  prefs_batch_end();
  EXPECT_EQ(fm_prop_get_int(node, FM_DESC_ENABLED, 1, 0), 0);
  EXPECT_EQ(stored("Derived", "enabled"), "0");
  EXPECT_NE(testing_support::readFile(dir / "settings.ini").find("[Derived]\nenabled = 0"),
            std::string::npos);
  EXPECT_EQ(prefs_sync_count(), syncs);
  prefs_batch_begin();
  EXPECT_EQ(fm_prop_node_set_int(node, FM_DESC_ENABLED, 1), 0);
  prefs_batch_end();
  EXPECT_EQ(prefs_sync_count(), syncs + 1);
  // Only on a property the node has.
  EXPECT_NE(fm_prop_node_fill_int(fm_node_get("Derived/Bare", FM_KIND_STRUCTURE), FM_DESC_ENABLED, 0), 0);
}

TEST_F(Settings, ASecondReadKeepsThePropertyValue) {
  fm_node* node = fm_node_get("Keep", FM_KIND_STRUCTURE);
  EXPECT_EQ(fm_prop_get_int(node, FM_DESC_HFS_QS_BLOCKS, 10, 0), 10);
  // Changes the store behind the tree's back. The next read also offers another default, yet both
  // 99 and 11 lose to the 10 the property already holds.
  prefs_set_int64("Keep", "hfs_qs_blocks", 99);
  EXPECT_EQ(fm_prop_get_int(node, FM_DESC_HFS_QS_BLOCKS, 11, 0), 10);
}

TEST_F(Settings, NoStorePropertiesAreNeverWrittenByIntAndStringSetters) {
  fm_node* node = fm_node_get("NoStore", FM_KIND_STRUCTURE);
  // The no-store flag of this first read stays with the property: neither the set nor the later
  // read with flags 0 mentions it, and still nothing reaches the store.
  fm_prop_get_int(node, FM_DESC_MAX_DURATION, 5, FM_GET_NO_STORE);
  EXPECT_EQ(fm_prop_node_set_int(node, FM_DESC_MAX_DURATION, 6), 0);
  EXPECT_EQ(fm_prop_get_int(node, FM_DESC_MAX_DURATION, 5, 0), 6);
  EXPECT_EQ(stored("NoStore", "max_duration"), "<absent>");
}

TEST_F(Settings, StringProperties) {
  fm_node* parent = fm_node_get("Str", FM_KIND_STRUCTURE);
  fm_node* child = fm_node_get("Str/Child", FM_KIND_STRUCTURE);
  EXPECT_STREQ(fm_prop_get_string(parent, FM_DESC_EXTENSION, "jpg", 0), "jpg");
  EXPECT_EQ(stored("Str", "extension"), "jpg");
  // The child takes its parent's "jpg" instead of the offered "png", and does not keep it: once
  // the parent is set to "jpeg", the same read gives "jpeg".
  EXPECT_STREQ(fm_prop_get_string(child, FM_DESC_EXTENSION, "png", 1), "jpg");
  EXPECT_EQ(fm_prop_set_string("Str", "extension", "jpeg"), 0);
  EXPECT_EQ(stored("Str", "extension"), "jpeg");
  EXPECT_STREQ(fm_prop_get_string(child, FM_DESC_EXTENSION, "png", 1), "jpeg");
  // Stored before the node is first read, so its own "tif" wins over both the parent's "jpeg" and
  // the default.
  prefs_set_string("Str/Other", "extension", "tif");
  fm_node* other = fm_node_get("Str/Other", FM_KIND_STRUCTURE);
  EXPECT_STREQ(fm_prop_get_string(other, FM_DESC_EXTENSION, "x", 1), "tif");
  // A string read of an integer descriptor gives the default and creates nothing.
  EXPECT_STREQ(fm_prop_get_string(other, FM_DESC_ENABLED, "d", 0), "d");
  EXPECT_EQ(fm_node_prop(other, FM_DESC_ENABLED), nullptr);
}

// ---- Setting ----

TEST_F(Settings, SettersRefuseMissingPropertiesAndTypeMismatches) {
  fm_node* node = fm_node_get("Types", FM_KIND_STRUCTURE);
  // Both properties must exist first. Otherwise the type mismatches below would return the same -1
  // as a missing property and prove nothing about types.
  fm_prop_get_int(node, FM_DESC_ENABLED, 1, 0);
  fm_prop_get_string(node, FM_DESC_EXTENSION, "e", 0);
  struct Case {
    const char* what;
    int result;
  };
  // The setters run while the table is being built, so all the refusals have happened before the
  // first check, and the reads after the loop see their combined effect.
  const Case cases[] = {
      {"int on string", fm_prop_set_int_value(node, FM_DESC_EXTENSION, 3, 1)},
      {"string on bool", fm_prop_set_string_value(node, FM_DESC_ENABLED, "x", 1)},
      {"float on string", fm_prop_set_float_value(node, FM_DESC_EXTENSION, 1.0f, 1)},
      {"missing property", fm_prop_set_int_value(node, FM_DESC_MAX_FILE_SIZE, 3, 1)},
      {"null node", fm_prop_set_int_value(nullptr, FM_DESC_ENABLED, 0, 1)},
      {"unknown key", fm_prop_set_int("Types", "no_such_key", 1, 0)},
      {"unknown path", fm_prop_set_int("Nowhere", "enabled", 1, 0)},
      {"float unknown path", fm_prop_set_float("Nowhere", "enabled", 1.0f)},
      {"string unknown key", fm_prop_set_string("Types", "nope", "x")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, -1) << c.what;
  EXPECT_EQ(fm_prop_get_int(node, FM_DESC_ENABLED, 1, 0), 1);
  EXPECT_STREQ(fm_prop_get_string(node, FM_DESC_EXTENSION, "e", 0), "e");
  EXPECT_EQ(fm_node_find("Nowhere"), nullptr);
}

TEST_F(Settings, FloatSetOfAnIntegerPropertyNeedsAnIntegralValue) {
  fm_node* node = fm_node_get("Float", FM_KIND_STRUCTURE);
  fm_prop_get_int(node, FM_DESC_MIN_DURATION, 1, 0);
  startLog();
  // Despite the word "truncation" in the log, the value is refused: the property and the stored
  // text both stay at 1 instead of becoming 2.
  EXPECT_EQ(fm_prop_set_float("Float", "min_duration", 2.5f), -1);
  const std::string log = logged();
  EXPECT_NE(log.find("Setting integer property min_duration to nonintegral value 2.500000 with "
                     "truncation."),
            std::string::npos)
      << log;
  EXPECT_EQ(fm_prop_get_int(node, FM_DESC_MIN_DURATION, 1, 0), 1);
  EXPECT_EQ(stored("Float", "min_duration"), "1");
  EXPECT_EQ(fm_prop_set_float("Float", "min_duration", std::nanf("")), -1);
  EXPECT_EQ(fm_prop_set_float("Float", "min_duration", INFINITY), -1);
  EXPECT_EQ(stored("Float", "min_duration"), "1");

  EXPECT_EQ(fm_prop_set_float("Float", "min_duration", 3.0f), 0);
  // The store keeps the text of the float while the property holds the integer 3, so a later load
  // has to accept "3.0000" for an integer descriptor.
  EXPECT_EQ(stored("Float", "min_duration"), "3.0000");
  EXPECT_EQ(fm_prop_get_int(node, FM_DESC_MIN_DURATION, 1, 0), 3);
  // Read back from the file by a fresh tree.
  fm_tree_clear();
  fm_node* again = fm_node_get("Float", FM_KIND_STRUCTURE);
  EXPECT_EQ(fm_prop_get_int(again, FM_DESC_MIN_DURATION, 1, 0), 3);
}

// The fields start at -1 so that a recorded value or flags of 0 can be told from a hook that was
// never called.
struct HookCall {
  fm_node* node = nullptr;
  int value = -1;
  int flags = -1;
  int calls = 0;
};

int enable_hook(fm_node* node, void* context, int value, int flags) {
  HookCall* call = static_cast<HookCall*>(context);
  call->node = node;
  call->value = value;
  call->flags = flags;
  ++call->calls;
  // Neither 0 nor -1, the setters' own results, so a 7 from a setter can only have come through
  // the hook.
  return 7;
}

TEST_F(Settings, EnabledSetRunsTheNodesHook) {
  fm_node* node = fm_node_get("Hooked", FM_KIND_STRUCTURE);
  fm_prop_get_int(node, FM_DESC_ENABLED, 1, 0);
  fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 1, 0);
  HookCall call;
  node->enable_hook = enable_hook;
  node->hook_context = &call;
  PostCounter counter;

  // With flags 0 the value is set and stored, one post goes out, and the hook's result replaces
  // the setter's own.
  EXPECT_EQ(fm_prop_set_int("Hooked", "enabled", 0, 0), 7);
  EXPECT_EQ(call.calls, 1);
  EXPECT_EQ(call.node, node);
  EXPECT_EQ(call.value, 0);
  EXPECT_EQ(call.flags, 0);
  EXPECT_EQ(counter.posts, 1);
  EXPECT_EQ(stored("Hooked", "enabled"), "0");

  // Nonzero flags: only the hook runs; nothing is set or posted.
  EXPECT_EQ(fm_prop_set_int("Hooked", "enabled", 1, 2), 7);
  EXPECT_EQ(call.calls, 2);
  EXPECT_EQ(call.flags, 2);
  EXPECT_EQ(counter.posts, 1);
  EXPECT_EQ(fm_prop_get_int(node, FM_DESC_ENABLED, 1, 0), 0);

  // Other keys never call it.
  EXPECT_EQ(fm_prop_set_int("Hooked", "max_file_size", 9, 0), 0);
  EXPECT_EQ(call.calls, 2);
  EXPECT_EQ(counter.posts, 2);
  // A failed set posts and returns the failure without the hook.
  EXPECT_EQ(fm_prop_set_int("Hooked", "max_image_dim", 9, 0), -1);
  EXPECT_EQ(call.calls, 2);
  EXPECT_EQ(counter.posts, 3);
}

// A run of changes inside a post batch reaches the modules as one "PrefsChanged" at the
// outermost end, with every value already in place; a run that would not have posted posts
// nothing, and another thread's change is not held back.
TEST_F(Settings, PostBatchPostsOnceAtItsOutermostEnd) {
  fm_node* node = fm_node_get("Batched/A", FM_KIND_STRUCTURE);
  fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 1, 0);
  fm_prop_get_int(node, FM_DESC_MAX_DIR_ENTRIES, 1, 0);
  PostCounter counter;
  fm_prefs_post_batch_begin();
  EXPECT_EQ(fm_prop_set_int("Batched/A", "max_file_size", 9, 0), 0);
  fm_prefs_post_batch_begin();
  // "Batched" has no such property itself, so the call goes on to its child "A". The inner end
  // that follows posts nothing, because the outer batch is still open.
  EXPECT_EQ(fm_prop_set_int_tree("Batched", "max_dir_entries", 4), 0);
  fm_prefs_post_batch_end();
  EXPECT_EQ(counter.posts, 0);
  // Set at once, only the post waits.
  EXPECT_EQ(fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 1, 0), 9);
  EXPECT_EQ(fm_prop_get_int(node, FM_DESC_MAX_DIR_ENTRIES, 1, 0), 4);
  // Batches belong to the thread that began them, so this change posts at once and brings the
  // count to 1 while the main thread's two sets still wait.
  std::thread other([] { fm_prop_set_int("Batched/A", "max_file_size", 8, 0); });
  other.join();
  EXPECT_EQ(counter.posts, 1);
  fm_props_reset();
  // The sets and the reset were all held back and come out as a single post, which takes the count
  // from 1 to 2.
  fm_prefs_post_batch_end();
  EXPECT_EQ(counter.posts, 2);

  // Nothing that posts: nothing posted at the end; an end without a begin does nothing.
  fm_prefs_post_batch_begin();
  EXPECT_EQ(fm_prop_set_int("Batched/A", "enabled", 0, 2), 0);
  // An unknown path does not post. That differs from an existing node that lacks the property,
  // where the failed set does post.
  EXPECT_NE(fm_prop_set_int("Batched/Missing", "max_file_size", 1, 0), 0);
  fm_prefs_post_batch_end();
  fm_prefs_post_batch_end();
  EXPECT_EQ(counter.posts, 2);
  // Out of every batch each change posts again.
  EXPECT_EQ(fm_prop_set_int("Batched/A", "max_file_size", 7, 0), 0);
  EXPECT_EQ(counter.posts, 3);
}

TEST_F(Settings, TreeSetFallsBackToTheChildren) {
  fm_node* a = fm_node_get("Group/A", FM_KIND_STRUCTURE);
  fm_node* b = fm_node_get("Group/B", FM_KIND_STRUCTURE);
  fm_node_get("Group/C", FM_KIND_STRUCTURE);
  fm_prop_get_int(a, FM_DESC_MAX_DIR_ENTRIES, 1, 0);
  fm_prop_get_int(b, FM_DESC_MAX_DIR_ENTRIES, 1, 0);
  PostCounter counter;
  // "A" and "B" are both set for one post. "C" lacks the property and does not gain it, and that
  // does not spoil the result of 0.
  EXPECT_EQ(fm_prop_set_int_tree("Group", "max_dir_entries", 5), 0);
  EXPECT_EQ(counter.posts, 1);
  EXPECT_EQ(fm_prop_get_int(a, FM_DESC_MAX_DIR_ENTRIES, 1, 0), 5);
  EXPECT_EQ(fm_prop_get_int(b, FM_DESC_MAX_DIR_ENTRIES, 1, 0), 5);
  EXPECT_EQ(fm_node_prop(fm_node_find("Group/C"), FM_DESC_MAX_DIR_ENTRIES), nullptr);
  // No node in the group has this property, so the call fails and, having changed nothing, posts
  // nothing.
  EXPECT_EQ(fm_prop_set_int_tree("Group", "max_duration", 5), -1);
  EXPECT_EQ(counter.posts, 1);
}

TEST_F(Settings, ResetReturnsEveryPropertyToItsDefault) {
  fm_node* node = fm_node_get("Reset", FM_KIND_STRUCTURE);
  fm_node* child = fm_node_get("Reset/Child", FM_KIND_STRUCTURE);
  // The default given at the first read is what a reset goes back to: 4 here, not the 40 set
  // later. The child's 8 is never used, because its inherited read finds the parent's 4.
  fm_prop_get_int(node, FM_DESC_MAX_BAD_CHARS, 4, 0);
  fm_prop_get_int(child, FM_DESC_MAX_BAD_CHARS, 8, FM_GET_INHERIT);
  fm_prop_get_string(node, FM_DESC_EXTENSION, "raw", 0);
  fm_prop_node_set_int(node, FM_DESC_MAX_BAD_CHARS, 40);
  fm_prop_set_int_value(child, FM_DESC_MAX_BAD_CHARS, 80, 1);
  fm_prop_set_string("Reset", "extension", "cooked");
  PostCounter counter;
  fm_props_reset();
  EXPECT_EQ(counter.posts, 1);
  EXPECT_EQ(fm_node_prop(node, FM_DESC_MAX_BAD_CHARS)->value.i32, 4);
  EXPECT_STREQ(fm_node_prop(node, FM_DESC_EXTENSION)->value.s, "raw");
  // The inherited child was never set by default: it inherits again.
  EXPECT_FALSE(fm_node_prop(child, FM_DESC_MAX_BAD_CHARS)->flags & FM_PROP_SET);
  EXPECT_EQ(fm_prop_get_int(child, FM_DESC_MAX_BAD_CHARS, 8, FM_GET_INHERIT), 4);
}

// ---- Packing ----

TEST_F(Settings, PackedLeafWithoutPropertiesEndsWithItsFlags) {
  fm_node* leaf = fm_node_get("Leaf", FM_KIND_MODULE);
  ASSERT_NE(leaf, nullptr);
  leaf->group = 3;
  // String "Leaf" twice (path and title), Int32 1 mask byte, Binary {0x01}, then char 1
  // (leaf), kind 4, group 3, Int32 0 properties. Non-negative Int32 values travel in the
  // UInt32 form and chars below 0x80 as Bool items.
  const std::string expected = std::string("\x0B\x03\x04Leaf\x0B\x03\x04Leaf", 14) +
                               std::string("\x03\x01\x0C\x03\x01\x01", 6) +
                               std::string("\x01\x01\x01\x04\x01\x03\x03\x00", 8);
  EXPECT_EQ(pack_node(leaf, 0), expected);
  EXPECT_EQ(pack_node(leaf, FM_KIND_STRUCTURE), "");
  EXPECT_EQ(pack_node(leaf, FM_KIND_MODULE | FM_KIND_STRUCTURE), expected);
  // The low byte of 0x100 is zero, so the mask acts like 0, which means no filtering.
  EXPECT_EQ(pack_node(leaf, 0x100), expected) << "only the low byte filters";
}

TEST_F(Settings, PackedTreeBeginsWithTheDescriptorTable) {
  const std::string bytes = packed(0);
  NV::Buffer buffer(bytes.data(), bytes.size());
  NV::MsgPack reader(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead));
  int32_t count = 0;
  ASSERT_TRUE(reader.readInt32(&count));
  ASSERT_EQ(count, kFmPropDescCount);
  for (int i = 0; i < count; ++i) {
    char type = 0, kind = 0, flags = 0;
    int64_t minimum = 0, maximum = 0;
    const char* text = nullptr;
    // The && chain reads strictly from left to right, so the order of the calls is the order of
    // the fields in the stream; swapping two would misread everything after them.
    ASSERT_TRUE(reader.readChar(&type) && reader.readChar(&kind) && reader.readChar(&flags));
    ASSERT_TRUE(reader.readInt64(&minimum) && reader.readInt64(&maximum));
    ASSERT_TRUE(reader.readString(&text));
    EXPECT_STREQ(text, fm_prop_descs[i].key);
    // Three more strings follow the key and must all be consumed to reach the next descriptor.
    // Only the last one is left in text for the checks on entries 0 and 24.
    ASSERT_TRUE(reader.readString(&text) && reader.readString(&text) && reader.readString(&text));
    // Entry 18 is FM_DESC_SLOW_DURATION_MS, so moving descriptors in the table means updating the
    // indexes used here.
    if (i == 18) {
      EXPECT_GE(maximum, 3000) << "the slow-read default must fit";
    }
    if (i == 24) {
      EXPECT_STREQ(text, "None:For all items");
    }
    if (i == 0) {
      EXPECT_STREQ(text, "");
    }
  }
  const char* path = nullptr;
  ASSERT_TRUE(reader.readString(&path));
  EXPECT_STREQ(path, "") << "the root comes first";
}

// Builds a fixed tree: the category defaults, two module folders, a definition source's
// node with a group, a string property and a title.
void build_golden_tree() {
  fm_category_prefs_init();
  fm_node* jpeg = fm_module_node("Images/JPEG");
  fm_node_set_title(jpeg, "JPEG images");
  fm_prop_get_int(jpeg, FM_DESC_ENABLED, 1, FM_GET_INHERIT);
  // 50 * 1024 * 1024, half the general limit, held by the module itself. FM_GET_DEFAULT_SET keeps
  // it out of the settings file.
  fm_prop_get_int(jpeg, FM_DESC_MAX_FILE_SIZE, 52428800, FM_GET_DEFAULT_SET);
  fm_prop_get_string(jpeg, FM_DESC_EXTENSION, "jpg", 0);
  fm_node* user = fm_node_get_source("File Modules/Documents/Letters", 9, FM_KIND_STRUCTURE);
  user->group = 2;
  fm_prop_get_int(user, FM_DESC_START_REPEATS, 0, FM_GET_MARK);
  fm_node* fs = fm_node_get("Scanning/HFS+", FM_KIND_FS);
  fm_prop_get_int(fs, FM_DESC_MAX_JOURNAL_SIZE, 1073741824, 0);
  fm_prop_get_int(fs, FM_DESC_PERM_PROMOTE, 1, 0);
}

TEST_F(Settings, PackedTreeMatchesTheGoldenBytes) {
  build_golden_tree();
  const std::string bytes = packed(0);
  // The source directory variable must be set, because a path cannot be built from the null
  // pointer getenv returns otherwise.
  const fs::path golden =
      fs::path(std::getenv("TESSARIL_SOURCE_DIR")) / "tests/backend/file_modules/data/settings_tree.bin";
  // In update mode the file is rewritten just before it is compared, so the comparison then passes
  // whatever the bytes are; the difference has to be judged by hand.
  if (std::getenv("TESSARIL_UPDATE_GOLDEN")) testing_support::writeFile(golden, bytes);
  EXPECT_EQ(bytes, testing_support::readFile(golden));

  // The kind mask keeps only matching nodes: the file-system node and nothing of
  // "File Modules".
  const std::string fs_only = packed(FM_KIND_FS);
  EXPECT_NE(fs_only.find("Scanning/HFS+"), std::string::npos);
  EXPECT_EQ(fs_only.find("File Modules"), std::string::npos);
  EXPECT_LT(fs_only.size(), bytes.size());
}

TEST_F(Settings, PackAppendsToTheCallersBytes) {
  DynArray* out = dynarray_new(0, 0);
  dynarray_append(out, "ab", 2);
  ASSERT_EQ(fm_info_pack(out, 0), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(out->data), 2), "ab");
  EXPECT_EQ(static_cast<const uint8_t*>(out->data)[2], 0x03);
  // The table's count follows its type byte directly, after the caller's two bytes. This check
  // holds only while the count fits in one byte.
  EXPECT_EQ(static_cast<const uint8_t*>(out->data)[3], kFmPropDescCount);
  dynarray_free(out);
  EXPECT_EQ(fm_info_pack(nullptr, 0), -1);
}

TEST_F(Settings, DescriptorLookup) {
  EXPECT_EQ(fm_prop_desc_find("enabled"), FM_DESC_ENABLED);
  EXPECT_EQ(fm_prop_desc_find("chown"), FM_DESC_CHOWN);
  EXPECT_EQ(fm_prop_desc_find("Enabled"), nullptr);
  EXPECT_EQ(fm_prop_desc_find(nullptr), nullptr);
  // The index is the position in fm_prop_descs, the same number the packed table uses.
  EXPECT_EQ(fm_prop_desc_index(FM_DESC_SLOW_DURATION_MS), 18);
  EXPECT_STREQ(FM_DESC_SLOW_DURATION_MS->key, "slow_duration_ms");
  EXPECT_EQ(fm_prop_desc_index(nullptr), -1);
}

// ---- Threads ----

// Without the tree's lock this test reports data races under ThreadSanitizer and usually
// touches freed nodes under AddressSanitizer.
TEST_F(Settings, ConcurrentReadersAndWritersSeeAConsistentTree) {
  fm_category_prefs_init();
  std::atomic<bool> stop{false};
  std::atomic<int> packs{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string bytes = packed(0);
      NV::Buffer buffer(bytes.data(), bytes.size());
      NV::MsgPack m(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead));
      int32_t count = 0;
      // Records the failure without leaving the loop, so packs keeps rising and the main thread's
      // wait for it still ends.
      if (!m.readInt32(&count) || count != kFmPropDescCount) ADD_FAILURE() << "bad pack";
      fm_node* images = fm_node_find("File Modules/Images");
      fm_prop_get_int(images, FM_DESC_ENABLED, 1, FM_GET_INHERIT);
      ++packs;
    }
  });
  // The worker adds module folders and sources, sets and drops them while the front end
  // packs the tree.
  for (int i = 0; i < 300; ++i) {
    // 300 rounds over 40 names revisit each folder seven or eight times, so the run mixes creating
    // nodes with changing ones the reader may be packing.
    const std::string path = "Images/Kind" + std::to_string(i % 40);
    fm_node* node = fm_module_node(path.c_str());
    fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, i, 0);
    fm_prop_set_int(("File Modules/" + path).c_str(), "max_file_size", i + 1, 0);
    fm_source* source = fm_source_find_or_add(("def" + std::to_string(i % 5)).c_str(), 1);
    fm_node_get_source(("File Modules/Defs/D" + std::to_string(i)).c_str(), source->index,
                       FM_KIND_MODULE);
    // The source follows i % 5 and the switching i % 7. As 5 and 7 share no factor, each of the
    // five sources gets both disabled and enabled during the run; for example, i = 7 disables
    // "def2" and i = 22 enables it.
    if (i % 7 == 0) fm_source_set_enabled(source->index, 0);
    if (i % 7 == 1) fm_source_set_enabled(source->index, 1);
  }
  while (packs < 3) std::this_thread::yield();
  // Set only after at least three packs, so the reader has really run even if the writing loop
  // finished first.
  stop = true;
  reader.join();
  EXPECT_NE(fm_node_find("File Modules/Images/Kind39"), nullptr);
}

} // namespace

// A file system's category nodes are created without moving the count the modules re-derive
// their state by; a change another thread makes meanwhile still moves it, and so does the
// next change once the scope is over.
TEST_F(Settings, UncountedScopeHidesOnlyItsOwnThreadsChanges) {
  const uint64_t start = fm_settings_generation();
  {
    FmSettingsUncounted uncounted;
    fm_node* node = fm_node_get("Scanning/Scope FS", FM_KIND_FS);
    ASSERT_NE(node, nullptr);
    fm_prop_get_int(node, FM_DESC_MAX_DIR_ENTRIES, 7, FM_GET_INHERIT);
    EXPECT_EQ(fm_settings_generation(), start);
    // The other thread is outside this thread's scope, so its new node moves the shared count even
    // while the scope is open. ASSERT_NE returns from the lambda only, not from the test.
    std::thread other([] { ASSERT_NE(fm_node_get("File Modules/Scope Other", FM_KIND_MODULE), nullptr); });
    other.join();
    EXPECT_GT(fm_settings_generation(), start);
  }
  // Read afresh, because the other thread has already moved the count past start and a comparison
  // with that would pass without the next change.
  const uint64_t after = fm_settings_generation();
  ASSERT_NE(fm_node_get("File Modules/Scope Mine", FM_KIND_MODULE), nullptr);
  EXPECT_GT(fm_settings_generation(), after);
}

// Modules keep their folder names translated from one scan to the next: translators installed
// anew must move the count, or the names of the translators before would stay.
TEST_F(Settings, TranslatorsInstalledAnewMoveTheCount) {
  const uint64_t start = fm_settings_generation();
  // Nothing else happens between the two reads of the count, so the rise can come only from this
  // call, though no node or property changes.
  refreshLocalizedUnitNames();
  EXPECT_GT(fm_settings_generation(), start);
}
