/*
 * Tests the search in two layers: first the matching of conditions against single node records,
 * then whole searches over scans. The second layer uses a stub file system whose callbacks answer
 * from one global tree, so a search runs from scope to scan to stub callbacks and ends in the
 * context's result list. Results are reduced to names with their ancestor names and compared in
 * order. The tree and the children switch are global state that SetUp restores for each test. The
 * switch is read when a file system is created, so a test has to set it before calling newScan.
 */
#include "backend/scan_store/search.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/fs_modules.h"
#include "backend/file_modules/module_settings.h"
#include "backend/media/media.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/progress.h"
#include "common/settings_store.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

// ---- Conditions ----

SearchCondition nameCond(const char* text, int32_t rule, bool matchCase = false) {
  // The rule is passed on unchecked, which lets the table try a number that is no known rule. Case
  // is ignored unless a test asks otherwise.
  auto p = std::make_shared<SearchConditionTextParameters>();
  p->text = norvale::u8string(text);
  p->rule = rule;
  p->matchCase = matchCase;
  return {kSearchName, p};
}
SearchCondition extCond(const char* text) {
  auto p = std::make_shared<SearchConditionExtensionParameters>();
  p->extension = norvale::u8string(text);
  return {kSearchExtension, p};
}
SearchCondition sizeCond(int64_t lo, int64_t hi) {
  // Both bounds are part of the range: with 10 to 20, sizes 10 and 20 match and 21 does not.
  auto p = std::make_shared<SearchConditionSizeParameters>();
  p->minimum = lo;
  p->maximum = hi;
  return {kSearchSize, p};
}
SearchCondition dateCond(int32_t type, int64_t lo, int64_t hi) {
  // The type decides which time of the node is compared, modified or created; the parameter record
  // is the same for both.
  auto p = std::make_shared<SearchConditionDateParameters>();
  p->minimum = lo;
  p->maximum = hi;
  return {type, p};
}
SearchCondition kindCond(int32_t kind, bool negate = false) {
  auto p = std::make_shared<SearchConditionKindParameters>();
  p->kind = kind;
  p->negate = negate;
  return {kSearchKind, p};
}

NodeInfo node(const char* name, uint32_t flags = 0, int64_t size = 0, int64_t mtime = 0,
              int64_t ctime = 0) {
  // Flags of 0 make a plain file. Size and times default to 0, so a case spells out just the
  // values that it tests.
  NodeInfo n;
  nodeinfo_set_name(&n, name);
  n.flags = flags;
  n.data_size = size;
  n.mtime = mtime;
  n.ctime = ctime;
  return n;
}

bool matches(const std::vector<SearchCondition>& conditions, bool matchAll, const NodeInfo& n) {
  // Builds a new context for each call, so no state carries over from one table row to the next.
  SearchRequest request;
  request.conditions = conditions;
  request.matchAll = matchAll;
  SearchContext context(request);
  return search_match_criteria(&context, &n);
}

struct MatchCase {
  const char* what;
  std::vector<SearchCondition> conditions;
  bool matchAll;
  // The node is stored by value, so each row owns its record and rows can be reordered or removed
  // freely.
  NodeInfo node;
  bool expected;
};

TEST(SearchMatch, Conditions) {
  using NodeFlags::kFolder;
  using NodeFlags::kSymlink;
  // Rows come in pairs that hold and fail around one rule. For "ends with", ".b" in "a.b.b" first
  // occurs at index 1, so testing just the first occurrence would miss the match at the end.
  // Unknown types, unknown kinds and records of the wrong class do not match, and negation does
  // not turn an unknown kind into a match. With a name that is not UTF-8, one condition of two
  // holds: too few for "all", enough for "any". As the sole condition it leaves nothing that
  // holds, so the node fails.
  const MatchCase cases[] = {
      {"equal ignores case", {nameCond("photo.JPG", kSearchIsEqualTo)}, true, node("photo.jpg"), true},
      {"equal with case", {nameCond("photo.JPG", kSearchIsEqualTo, true)}, true, node("photo.jpg"), false},
      {"equal needs same length", {nameCond("photo", kSearchIsEqualTo)}, true, node("photo.jpg"), false},
      {"contains", {nameCond("OTO", kSearchContains)}, true, node("photo.jpg"), true},
      {"contains with case", {nameCond("OTO", kSearchContains, true)}, true, node("photo.jpg"), false},
      {"does not contain", {nameCond("xyz", kSearchDoesNotContain)}, true, node("photo.jpg"), true},
      {"does not contain, present", {nameCond("PHO", kSearchDoesNotContain)}, true, node("photo.jpg"), false},
      {"starts with", {nameCond("pho", kSearchStartsWith)}, true, node("photo.jpg"), true},
      {"starts with, inside", {nameCond("oto", kSearchStartsWith)}, true, node("photo.jpg"), false},
      {"ends with, repeated", {nameCond(".b", kSearchEndsWith)}, true, node("a.b.b"), true},
      {"ends with, not at end", {nameCond(".b", kSearchEndsWith)}, true, node("a.b.c"), false},
      {"ends with, longer text", {nameCond("xa.b", kSearchEndsWith)}, true, node("a.b"), false},
      {"unknown rule is contains", {nameCond("hot", 99)}, true, node("photo.jpg"), true},
      {"non-ASCII folds", {nameCond("ÄRGER", kSearchContains)}, true, node("großer ärger.txt"), true},
      {"extension ignores case", {extCond("jpg")}, true, node("photo.JPG"), true},
      {"extension after last dot", {extCond("gz")}, true, node("a.tar.gz"), true},
      {"extension is whole suffix", {extCond("tar")}, true, node("a.tar.gz"), false},
      {"no extension", {extCond("")}, true, node("README"), true},
      {"size inside", {sizeCond(10, 20)}, true, node("f", 0, 10), true},
      {"size upper bound", {sizeCond(10, 20)}, true, node("f", 0, 20), true},
      {"size above", {sizeCond(10, 20)}, true, node("f", 0, 21), false},
      {"size never a folder", {sizeCond(0, 100)}, true, node("d", kFolder, 0), false},
      {"modified inside", {dateCond(kSearchDateModified, 100, 200)}, true, node("f", 0, 0, 150, 5), true},
      {"modified uses mtime", {dateCond(kSearchDateModified, 100, 200)}, true, node("f", 0, 0, 5, 150), false},
      {"created uses ctime", {dateCond(kSearchDateCreated, 100, 200)}, true, node("f", 0, 0, 5, 150), true},
      {"date never a folder", {dateCond(kSearchDateCreated, 0, 200)}, true, node("d", kFolder, 0, 5, 5), false},
      {"kind file", {kindCond(kSearchKindFile)}, true, node("f"), true},
      {"kind file, symlink", {kindCond(kSearchKindFile)}, true, node("l", kSymlink), false},
      {"kind folder", {kindCond(kSearchKindFolder)}, true, node("d", kFolder), true},
      {"kind folder negated", {kindCond(kSearchKindFolder, true)}, true, node("d", kFolder), false},
      {"kind symlink", {kindCond(kSearchKindSymlink)}, true, node("l", kSymlink), true},
      {"kind unknown", {kindCond(7)}, true, node("f"), false},
      {"kind unknown negated", {kindCond(7, true)}, true, node("f"), false},
      {"unknown type", {{42, std::make_shared<SearchConditionSizeParameters>()}}, true, node("f"), false},
      {"record of another class", {{kSearchName, std::make_shared<SearchConditionSizeParameters>()}}, true, node("f"), false},
      {"no conditions", {}, true, node("f"), true},
      {"no conditions, any", {}, false, node("f"), true},
      {"all: one fails", {nameCond("x", kSearchContains), kindCond(kSearchKindFile)}, true, node("f"), false},
      {"any: one holds", {nameCond("x", kSearchContains), kindCond(kSearchKindFile)}, false, node("f"), true},
      {"any: none holds", {nameCond("x", kSearchContains), sizeCond(1, 2)}, false, node("f"), false},
      {"all: both hold", {nameCond("f", kSearchContains), kindCond(kSearchKindFile)}, true, node("f"), true},
      // A name that is not UTF-8 cannot be tested: the condition is skipped, so it neither
      // fails nor counts.
      {"bad name, all", {nameCond("a", kSearchContains), kindCond(kSearchKindFile)}, true, node("a\xff"), false},
      {"bad name, any", {nameCond("a", kSearchContains), kindCond(kSearchKindFile)}, false, node("a\xff"), true},
      {"bad name, only condition", {nameCond("zz", kSearchDoesNotContain)}, true, node("a\xff"), false},
  };
  // The row's description is attached to the failure message, since all rows share a single
  // expectation.
  for (const MatchCase& c : cases)
    EXPECT_EQ(matches(c.conditions, c.matchAll, c.node), c.expected) << c.what;
}

// ---- Searching file systems ----

struct StubNode {
  // Id of the containing folder; the root has 0, which is no node's id.
  int64_t parent;
  std::string name;
  uint32_t flags;
  int64_t size;
};

constexpr int64_t kRootId = 1;
// Being a map, it yields nodes in ascending id order. The expected result lists depend on that:
// 21, 30 and 31 are reported in this order.
std::map<int64_t, StubNode> g_tree;
// Decides whether stubInit installs the children callback. Changing it affects file systems
// created afterwards, not those that exist already.
bool g_childrenSlot = true;

int64_t keynumOf(int32_t key, int32_t keynum) {
  // The root is addressed by a special key that carries no node number, so it is mapped to its id
  // by hand; other keys have the id decoded from the pair.
  return key == kKeyFsRoot ? kRootId : keyref_keynum(key, keynum);
}

void fillInfo(FsContext* fs, int64_t id, const StubNode& n, NodeInfo* info) {
  // Cleared first because stubChildren passes the same record for one child after another.
  nodeinfo_clear(info);
  // Slot, type and index are part of the reference, so equal ids in two scans get different keys.
  // refOf below builds its expected values by the same call.
  const Keyref ref = keyref_for_node(fs->scan->slot, fs->fs_type, fs->index, id);
  info->key = ref.key;
  info->subkey = ref.subkey;
  info->id = id;
  info->parent_id = n.parent;
  nodeinfo_set_name(info, n.name.c_str());
  info->flags = n.flags;
  info->data_size = n.size;
}

int stubNodeInfo(FsContext* fs, int32_t key, int32_t keynum, NodeInfo* info, int) {
  auto it = g_tree.find(keynumOf(key, keynum));
  // An id that is not in the tree gives -1 and leaves info untouched.
  if (it == g_tree.end()) return -1;
  fillInfo(fs, it->first, it->second, info);
  return 0;
}

int stubChildren(FsContext* fs, int32_t key, int32_t keynum, DynArray* out) {
  const int64_t parent = keynumOf(key, keynum);
  NodeInfo info;
  for (const auto& [id, n] : g_tree) {
    // Walks the whole tree for each folder, which is fine for eight nodes. A folder without
    // children, or an unknown id, adds nothing and still returns 0.
    if (n.parent != parent || id == kRootId) continue;
    fillInfo(fs, id, n, &info);
    dynarray_push(out, &info);
  }
  return 0;
}

// The root is not counted, so the eight entries of the test tree give 7.
int64_t stubNodeCount(FsContext*) { return static_cast<int64_t>(g_tree.size()) - 1; }

int stubInit(FilModule* module, FsContext* fs) {
  std::snprintf(fs->short_name, sizeof fs->short_name, "S%d", module->fs_type);
  std::snprintf(fs->long_name, sizeof fs->long_name, "Stub %d", module->fs_type);
  fs->root_id = kRootId;
  // The callbacks are set before the file system is registered as live, because a search can reach
  // it from then on. With g_childrenSlot false the children entry is not assigned, which is what
  // the walk error test relies on.
  fs->ops.node_info = stubNodeInfo;
  if (g_childrenSlot) fs->ops.children = stubChildren;
  fs->ops.node_count = stubNodeCount;
  return fs_register_live(fs);
}

// Registered by address, so it is a global that outlives each test's scans.
FilModule g_module;

struct Found {
  std::string name;
  std::vector<std::string> ancestors;  // nearest first
  // Compares the name and the ancestors including their order, so a path listed from the root
  // downwards would not be equal.
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  // Lets GoogleTest print readable differences: the deepest file appears as "deep.jpg < Sub Docs",
  // then the file system's name and a closing ">".
  os << f.name << " <";
  for (const std::string& a : f.ancestors) os << " " << a;
  return os << " >";
}

class SearchTest : public testing::Test {
 protected:
  void SetUp() override {
    set_workspace_folder_name("Workspace");
    prefs_reset();
    fm_tree_clear();
    // Restored here because the walk error test switches it off, and an assertion failing in
    // between would leave it off for the next test.
    g_childrenSlot = true;
    // The previous test registered the same type, so the table is emptied before registering it
    // again.
    fs_unregister_all_types();
    g_module.fs_context_init = stubInit;
    ASSERT_EQ(fs_register_type(&g_module, FS_TYPE_FAT, sizeof(FsContext)), 0);
    const stdfs::path workspace = dir_ / "Workspace";
    stdfs::create_directories(workspace);
    workspace_ = storage_new(nullptr, workspace.c_str());
    ASSERT_NE(workspace_, nullptr);
    const std::string image = (dir_ / "disk.img").string();
    writeFile(image, std::string(4096, '\0'));
    media_ = media_new_with_path(image.c_str());
    ASSERT_NE(media_, nullptr);

    // root
    //   photo.jpg, a.b.b, link (symlink), Docs/
    //   Docs: report.PDF, Sub/
    //   Docs/Sub: deep.jpg
    g_tree = {
        {kRootId, {0, "", NodeFlags::kFolder, 0}},
        {10, {kRootId, "photo.jpg", 0, 100}},
        {11, {kRootId, "a.b.b", 0, 0}},
        {12, {kRootId, "link", NodeFlags::kSymlink, 0}},
        {20, {kRootId, "Docs", NodeFlags::kFolder, 0}},
        {21, {20, "report.PDF", 0, 5000}},
        {30, {20, "Sub", NodeFlags::kFolder, 0}},
        {31, {30, "deep.jpg", 0, 7}},
    };
  }

  void TearDown() override {
    // Progress flags are global. The cancel request raised by the last test would otherwise reach
    // the next search in the same process.
    progress_reset();
    // Scans were created with media_ and workspace_, so they are closed before either is freed.
    scx_close_all();
    storage_free(&workspace_);
    media_free(&media_);
  }

  // Creates a scan and ends it with code 0 once its file system exists. The scan stays open after
  // the return and is closed in TearDown. The result is null if the scan or its file system could
  // not be created, so callers assert on it first.
  FsContext* newScan() {
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
    if (!scan) return nullptr;
    scx_begin(scan);
    FsContext* fs = fs_new_of_type(scan, FS_TYPE_FAT);
    EXPECT_EQ(scx_end(scan, 0), 0);
    return fs;
  }

  static int64_t refOf(FsContext* fs, int64_t id) {
    return keyref_for_node(fs->scan->slot, fs->fs_type, fs->index, id).value();
  }

  // Keeps the order of the results, so comparing with an expected list also checks the order in
  // which the search reports nodes.
  static std::vector<Found> found(const SearchContext& context) {
    std::vector<Found> out;
    for (const SearchResult& r : context.results) {
      Found f{r.node->name(), {}};
      for (const SearchAncestor& a : r.ancestors) f.ancestors.push_back(a.name);
      out.push_back(f);
    }
    return out;
  }

  TempDir dir_;
  storage* workspace_ = nullptr;
  Media* media_ = nullptr;
};

TEST_F(SearchTest, ResultsCarryTheirAncestors) {
  FsContext* fs = newScan();
  ASSERT_NE(fs, nullptr);
  // The outermost ancestor is shown under the file system's display name; the root node's own name
  // in the tree is empty.
  const std::string root = fs_display_name(fs);
  const int64_t docs = refOf(fs, 20);

  struct Case {
    const char* what;
    int64_t scope;
    bool scopeIsNode;
    std::vector<SearchCondition> conditions;
    std::vector<Found> expected;
  };
  // Below Docs without conditions, three nodes are found and Docs itself is not among them, though
  // it appears as an ancestor. With sizes 0 to 10 just deep.jpg (7 bytes) remains: report.PDF has
  // 5000 bytes, and Sub is a folder, which a size condition does not match.
  const Case cases[] = {
      {"all scans, by extension", keyref_all_scans().value(), false, {extCond("JPG")},
       {{"photo.jpg", {root}}, {"deep.jpg", {"Sub", "Docs", root}}}},
      {"the scan", keyref_for_scan(fs->scan->slot).value(), false, {nameCond("re", kSearchStartsWith)},
       {{"report.PDF", {"Docs", root}}}},
      {"the file system's root", fs_root_keyref(fs), false, {kindCond(kSearchKindFolder)},
       {{"Docs", {root}}, {"Sub", {"Docs", root}}}},
      // Below a folder the ancestors are still the whole path: the scope and the folders
      // above it are in them, so marks travel along the same key path as in the full tree.
      {"below a folder", docs, true, {},
       {{"report.PDF", {"Docs", root}}, {"Sub", {"Docs", root}}, {"deep.jpg", {"Sub", "Docs", root}}}},
      {"below a folder, sizes", docs, true, {sizeCond(0, 10)}, {{"deep.jpg", {"Sub", "Docs", root}}}},
  };
  for (const Case& c : cases) {
    SearchRequest request;
    request.scope = c.scope;
    request.scopeIsNode = c.scopeIsNode;
    request.conditions = c.conditions;
    SearchContext context(request);
    context.results.push_back(SearchResult{});  // stale: cleared by the search
    EXPECT_EQ(search_scans(&context), 0) << c.what;
    EXPECT_EQ(found(context), c.expected) << c.what;
    // resultCount is kept apart from the vector, so it is checked against the same expected
    // length.
    EXPECT_EQ(context.resultCount, static_cast<int64_t>(c.expected.size())) << c.what;
  }
}

TEST_F(SearchTest, AncestorKeysAndNodeRecord) {
  FsContext* fs = newScan();
  ASSERT_NE(fs, nullptr);
  SearchRequest request;
  request.scope = keyref_all_scans().value();
  request.conditions = {nameCond("deep.jpg", kSearchIsEqualTo)};
  SearchContext context(request);
  ASSERT_EQ(search_scans(&context), 0);
  ASSERT_EQ(context.results.size(), 1u);
  const SearchResult& r = context.results[0];
  EXPECT_EQ(r.node->keyref(), refOf(fs, 31));
  EXPECT_EQ(r.node->dataSize(), 7);
  ASSERT_EQ(r.ancestors.size(), 3u);
  // Nearest ancestor first: Sub has id 30, Docs 20, then the root. The last one must equal
  // fs_root_keyref, the special root reference, and not a reference built from id 1.
  EXPECT_EQ(r.ancestors[0].keyref.value(), refOf(fs, 30));
  EXPECT_EQ(r.ancestors[1].keyref.value(), refOf(fs, 20));
  EXPECT_EQ(r.ancestors[2].keyref.value(), fs_root_keyref(fs));
}

TEST_F(SearchTest, EveryFileSystemOfAllScans) {
  FsContext* first = newScan();
  // Both scans show the same tree, so photo.jpg is found once in each with the same node id. The
  // two references must still differ, because the slot is part of them.
  FsContext* second = newScan();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  SearchRequest request;
  request.scope = keyref_all_scans().value();
  request.conditions = {nameCond("photo", kSearchContains)};
  SearchContext context(request);
  ASSERT_EQ(search_scans(&context), 0);
  ASSERT_EQ(context.results.size(), 2u);
  EXPECT_NE(context.results[0].node->keyref(), context.results[1].node->keyref());
}

TEST_F(SearchTest, NothingToSearch) {
  // No live file system at all.
  SearchRequest all;
  all.scope = keyref_all_scans().value();
  SearchContext none(all);
  EXPECT_EQ(search_scans(&none), 0);
  EXPECT_TRUE(none.results.empty());

  // A node scope whose file system is gone.
  SearchRequest gone;
  // No scan was made in this test, so slot 3 is empty and the reference is well formed but leads
  // nowhere. That counts as an empty search with result 0, not as an error.
  gone.scope = keyref_for_node(3, FS_TYPE_FAT, 1, 20).value();
  gone.scopeIsNode = true;
  SearchContext context(gone);
  EXPECT_EQ(search_scans(&context), 0);
  EXPECT_TRUE(context.results.empty());
}

// End Early, which a search offers, ends it with what it found: here pressed before its
// first node, over a whole scan and below a folder. A search that kept walking left the
// request set for whatever came next.
TEST_F(SearchTest, EndedEarlyASearchKeepsWhatItFound) {
  FsContext* fs = newScan();
  ASSERT_NE(fs, nullptr);
  for (const auto& [scope, isNode] : {std::pair{keyref_all_scans().value(), false}, std::pair{refOf(fs, 20), true}}) {
    SCOPED_TRACE(isNode ? "below a folder" : "all scans");
    SearchRequest request;
    request.scope = scope;
    request.scopeIsNode = isNode;
    // A full run first proves that this scope has something to find; without it, the empty result
    // further down would show nothing.
    SearchContext whole(request);
    ASSERT_EQ(search_scans(&whole), 0);
    ASSERT_FALSE(whole.results.empty());

    SearchContext ended(request);
    // The permission has to be given before the request. It is set anew in each round because an
    // ended search clears it, as the last check here confirms.
    progress_set_end_early_allowed(1);
    ASSERT_FALSE(progress_request_end_early());
    // Ending early counts as success and returns 0, unlike a cancel, which returns -5 in the next
    // test.
    EXPECT_EQ(search_scans(&ended), 0);
    EXPECT_TRUE(ended.results.empty());
    EXPECT_FALSE(progress_end_early_requested()) << "the request outlived the search";
    EXPECT_FALSE(progress_end_early_allowed());
  }
}

TEST_F(SearchTest, WalkErrorsAndCancel) {
  // Must be switched off before newScan, since the stub decides at creation whether it can list
  // children. The search then reports -1 because the walk cannot get past the root.
  g_childrenSlot = false;
  FsContext* broken = newScan();
  ASSERT_NE(broken, nullptr);
  SearchRequest request;
  request.scope = keyref_all_scans().value();
  SearchContext failed(request);
  EXPECT_EQ(search_scans(&failed), -1);

  g_childrenSlot = true;
  ASSERT_NE(newScan(), nullptr);
  // Limits the search to the second scan, which took slot 2. The first one still cannot list its
  // children, and its walk error could hide the cancel code expected here.
  request.scope = keyref_for_scan(2).value();
  SearchContext cancelled(request);
  // Raised before the search begins, so it has to stop without storing a result. The request stays
  // set until TearDown resets progress.
  progress_request_cancel();
  EXPECT_EQ(search_scans(&cancelled), -5);
  EXPECT_TRUE(cancelled.results.empty());
}

}  // namespace
