/*
 * Runs the node operations (walking, information, reading, recovery, postprocessing) against a
 * stub file system whose nodes live in a map, so each expected order, status and byte is known in
 * advance. The fixture registers stubInit for the FAT and NTFS types; creating a file system
 * through scanWith then fills its operation table with the stub functions, which answer from
 * g_tree. The stubs note what they were asked in g_calls and neighbouring globals, and take the
 * status they return from other globals that a test sets beforehand. Because that state is global,
 * SetUp clears the tree, the call list and the programmed results before each test. A test fills
 * the tree, makes a scan, finished or still running, and calls the operation under test on it.
 */
#include "backend/scan_store/node_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/fs_modules.h"
#include "backend/file_modules/module_settings.h"
#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "common/buffer.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/fs_helpers.h"
#include "common/progress.h"
#include "common/settings_store.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

// ---- A stub scanner over an in-memory tree ----

struct StubNode {
  // Id of the containing folder in g_tree. The root uses 0, which is no node's id, so it is
  // nobody's child.
  int64_t parent;
  std::string name;
  bool folder;
  std::string data;       // served by the read-data slot
  int64_t extent = -1;    // media offset of the data for the extents slot; -1 none
  // Signed, so that a test can store a negative size and see whether it comes back unchanged.
  int32_t rsrc_size = 0;
};

constexpr int64_t kRootId = 1;
// Folders from this keynum on each hold the next one: a chain without end.
constexpr int64_t kEndlessChain = 100000;
// The chain covers ids 100000 to 999999. That is finite, but far longer than the depth at which
// the walk is expected to give up.
bool inChain(int64_t id) { return id >= kEndlessChain && id < kEndlessChain * 10; }

// Keyed by node id, so iteration runs in ascending id order; stubChildren lists children in that
// order, whatever their names or kinds.
std::map<int64_t, StubNode> g_tree;
// stubInit reads this flag and the next one when a file system is created. Changing them later
// does not alter one that already exists.
bool g_readSlot = true;       // fill the read_data operation
bool g_extentsSlot = true;    // fill the extents operation
// One entry per call of a recovery or postprocess stub, in call order, such as "recover 5" for
// file system type 5 or "node 17/7" for a key and keynum.
std::vector<std::string> g_calls;
std::map<int32_t, int> g_recoverStatus;      // per fs type
std::map<int32_t, TreeInfo> g_recoverCounts;  // what a recovery leaves in fs->recovered
std::map<int32_t, bool> g_recoverLeavesMarks;  // a recovery that passes marked files over
std::map<int32_t, int> g_postprocessStatus;
// A copy taken during the call, because the settings a stub receives by pointer may be gone once
// the operation returns.
RecoverSettings g_lastSettings;
int32_t g_optionsDuringCall = 0;
int64_t g_frameTotalDuringCall = 0;

// Turns a reference as the stubs receive it into an id of g_tree. The root has a key of its own
// and its keynum is ignored, which is why the walks can pass 0xFF with it; other references are
// joined from the key and the high part in keynum.
int64_t keynumOf(int32_t key, int32_t keynum) {
  if (key == kKeyFsRoot) return kRootId;
  return keyref_keynum(key, keynum);
}

// Builds the answer for one node with a full reference: scan slot, file system type and index are
// packed in with the id. Clearing comes first, as the folder flag is or-ed in and callers reuse
// one NodeInfo for several nodes. The media id is not set here, although the information test
// expects one for a node, so that has to come from the layer above.
void fillInfo(FsContext* fs, int64_t id, const StubNode& n, NodeInfo* info) {
  nodeinfo_clear(info);
  const Keyref ref = keyref_for_node(fs->scan->slot, fs->fs_type, fs->index, id);
  info->key = ref.key;
  info->subkey = ref.subkey;
  info->id = id;
  info->parent_id = n.parent;
  nodeinfo_set_name(info, n.name.c_str());
  if (n.folder) info->flags |= NodeFlags::kFolder;
  info->data_size = static_cast<int64_t>(n.data.size());
  info->rsrc_size = n.rsrc_size;
}

int stubNodeInfo(FsContext* fs, int32_t key, int32_t keynum, NodeInfo* info, int) {
  const int64_t id = keynumOf(key, keynum);
  // Chain nodes are made up on the spot and are not in g_tree, so this test has to come before the
  // lookup.
  if (inChain(id)) {
    fillInfo(fs, id, StubNode{id - 1, "chain", true, ""}, info);
    return 0;
  }
  auto it = g_tree.find(id);
  if (it == g_tree.end()) return -1;
  fillInfo(fs, id, it->second, info);
  return 0;
}

// Appends to the caller's array and reports success even if nothing matches: an unknown parent
// looks like an empty folder, not like an error.
int stubChildren(FsContext* fs, int32_t key, int32_t keynum, DynArray* out) {
  const int64_t parent = keynumOf(key, keynum);
  NodeInfo info;
  if (inChain(parent)) {
    // Each chain folder has exactly one child, the folder with the next id.
    fillInfo(fs, parent + 1, StubNode{parent, "chain", true, ""}, &info);
    dynarray_push(out, &info);
    return 0;
  }
  for (const auto& [id, n] : g_tree) {
    if (n.parent != parent || id == kRootId) continue;
    fillInfo(fs, id, n, &info);
    dynarray_push(out, &info);
  }
  return 0;
}

int32_t stubRootChildCount(FsContext*) {
  int32_t n = 0;
  // Adds the truth value of the condition, so each direct child of the root counts 1. With
  // smallTree that gives 3 (a, b and c), since d lies in c.
  for (const auto& [id, node] : g_tree) n += id != kRootId && node.parent == kRootId;
  return n;
}

// Serves the part of the request that lies inside the data. An offset equal to the size is
// accepted and produces no callback, while one beyond it gives -18. Reading 20 bytes at offset 10
// of a 100-byte node hands out pieces of 7, 7 and 6 bytes, so a caller that kept just one piece
// would be noticed.
int stubReadData(FsContext*, int32_t key, int32_t keynum, int64_t offset, uint32_t length, int,
                 fs_read_callback callback, void* context) {
  auto it = g_tree.find(keynumOf(key, keynum));
  if (it == g_tree.end()) return -1;
  const std::string& data = it->second.data;
  if (offset < 0 || static_cast<uint64_t>(offset) > data.size()) return -18;
  const size_t end = std::min<size_t>(data.size(), static_cast<size_t>(offset) + length);
  // Pieces of 7 bytes, as a scanner reading block by block hands them out.
  for (size_t at = static_cast<size_t>(offset); at < end; at += 7) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(7, end - at));
    // A callback that returns false ends the reading early, and the result is still 0.
    if (!callback(reinterpret_cast<const uint8_t*>(data.data()) + at, n, context)) break;
  }
  return 0;
}

// Describes the node's data as a single run on the medium. Null stands for a node without extents,
// which fs_read_node is expected to turn into -1.
DynArray* stubExtents(FsContext*, int32_t key, int32_t keynum, int) {
  auto it = g_tree.find(keynumOf(key, keynum));
  if (it == g_tree.end() || it->second.extent < 0) return nullptr;
  DynArray* array = dynarray_new(0, 0);
  // Has to be set before the push: the elements are MediaExtent here, whereas other arrays made
  // with the same dynarray_new(0, 0) carry NodeInfo.
  array->elem_size = sizeof(MediaExtent);
  const MediaExtent e = MediaExtent::plain(static_cast<uint64_t>(it->second.extent),
                                           it->second.data.size());
  dynarray_push(array, &e);
  return array;
}

// Plays a scanner's whole recovery without writing anything: it logs the call, keeps the settings,
// and puts the programmed counts and status in place. Types a test did not program get zero counts
// and status 0, because operator[] creates the missing entry.
int stubRecoverSelected(FsContext* fs, const RecoverSettings* settings) {
  g_calls.push_back("recover " + std::to_string(fs->fs_type));
  g_lastSettings = *settings;
  fs->recovered = g_recoverCounts[fs->fs_type];
  // A scanner unmarks what it wrote; what failed, it reports and leaves marked.
  if (g_recoverStatus[fs->fs_type] == 0 && !g_recoverLeavesMarks[fs->fs_type]) fs->root_selection = 0;
  return g_recoverStatus[fs->fs_type];
}

// The options and the progress total are sampled here because fs_recover_node changes both just
// for the duration of the call; afterwards there would be nothing left to check.
int stubRecoverNode(FsContext* fs, int32_t key, int32_t keynum, const RecoverSettings* settings,
                    char* path, size_t size) {
  g_calls.push_back("node " + std::to_string(key) + "/" + std::to_string(keynum));
  g_optionsDuringCall = fs->options;
  progress_get_pos(nullptr, &g_frameTotalDuringCall);
  std::snprintf(path, size, "%s/%s", settings->destination.c_str(), "file.txt");
  return 0;
}

int stubPostprocess(FsContext* fs) {
  g_calls.push_back("post " + std::to_string(fs->fs_type));
  return g_postprocessStatus[fs->fs_type];
}

// Runs when a file system of a registered type is created. The type number goes into both names,
// so a test can tell from "Stub 4" which file system answered. The result is that of
// fs_register_live, so a failed registration becomes a failed creation.
int stubInit(FilModule* module, FsContext* fs) {
  std::snprintf(fs->short_name, sizeof fs->short_name, "S%d", module->fs_type);
  std::snprintf(fs->long_name, sizeof fs->long_name, "Stub %d", module->fs_type);
  fs->root_id = kRootId;
  fs->ops.node_info = stubNodeInfo;
  fs->ops.children = stubChildren;
  fs->ops.root_child_count = stubRootChildCount;
  if (g_readSlot) fs->ops.read_data = stubReadData;
  if (g_extentsSlot) fs->ops.extents = stubExtents;
  fs->ops.recover_selected = stubRecoverSelected;
  fs->ops.recover_node = stubRecoverNode;
  fs->ops.postprocess = stubPostprocess;
  return fs_register_live(fs);
}

// The modules are static, so pointers handed to the type registry stay valid from one test to the
// next. The mask keeps the index inside the array; types that agree in their low four bits would
// share a module, which 4 (FAT) and 5 (NTFS) do not.
FilModule* moduleFor(int32_t type) {
  static FilModule modules[16];
  return &modules[type & 15];
}

// ---- Walk recording ----

struct Visit {
  std::string name;
  std::vector<std::string> path;
};

struct Recorder {
  std::vector<Visit> visits;
  // Left empty it stops nothing, since the nodes these walks report all have names.
  std::string stopAt;  // a name whose visit returns 9
};

// Walk callback. It copies the names out of the path, so the record stays usable after the walk
// has moved on. The 9 is an arbitrary nonzero value that fs_walk is expected to pass back
// unchanged.
int record(fs_walk_data* data, void* context) {
  auto* r = static_cast<Recorder*>(context);
  Visit v{data->node->name, {}};
  for (const NodeInfo* p : *data->path) v.path.push_back(p->name);
  r->visits.push_back(v);
  return v.name == r->stopAt ? 9 : 0;
}

std::vector<std::string> names(const Recorder& r) {
  std::vector<std::string> out;
  for (const Visit& v : r.visits) out.push_back(v.name);
  return out;
}

class NodeOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    set_workspace_folder_name("Workspace");
    prefs_reset();
    fm_tree_clear();
    g_tree.clear();
    g_calls.clear();
    g_recoverStatus.clear();
    g_recoverCounts.clear();
    g_recoverLeavesMarks.clear();
    g_postprocessStatus.clear();
    // Both ways of reading are on by default; a test that wants just one has to switch the other
    // off before it creates its scan.
    g_readSlot = g_extentsSlot = true;
    // Registrations are global too, so those of the previous test are dropped before the two types
    // are registered again.
    fs_unregister_all_types();
    for (int32_t type : {FS_TYPE_FAT, FS_TYPE_NTFS}) {
      moduleFor(type)->fs_context_init = stubInit;
      ASSERT_EQ(fs_register_type(moduleFor(type), type, sizeof(FsContext)), 0);
    }
    workspacePath_ = dir_ / "Workspace";
    stdfs::create_directories(workspacePath_);
    workspace_ = storage_new(nullptr, workspacePath_.c_str());
    ASSERT_NE(workspace_, nullptr);
    std::string bytes(8192, '\0');
    // A period of 251 does not divide the usual block sizes: byte 512 is 10, not 0. A read that is
    // off by a whole sector therefore returns visibly different bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    mediaBytes_ = bytes;
    imagePath_ = (dir_ / "disk.img").string();
    writeFile(imagePath_, bytes);
    media_ = media_new_with_path(imagePath_.c_str());
    ASSERT_NE(media_, nullptr);
  }

  // Scans are made from the medium and the workspace, so they are closed before either of those is
  // freed.
  void TearDown() override {
    progress_reset();
    scx_close_all();
    storage_free(&workspace_);
    media_free(&media_);
  }

  // The tree of the walking examples: root holds folder c (with file d) listed before the
  // files a and b.
  void smallTree() {
    g_tree[kRootId] = {0, "", true, ""};
    g_tree[10] = {kRootId, "c", true, ""};
    g_tree[11] = {kRootId, "a", false, "aaa"};
    g_tree[12] = {kRootId, "b", false, "bb"};
    g_tree[13] = {10, "d", false, "d"};
  }

  // Makes a scan with one file system per listed type, in that order, so the position in the list
  // is the index for scx_fs_at. With finish false the scan stays running, which the recovery
  // functions are expected to refuse. References count file systems from 1, so scx_fs_at(scan, 1)
  // has index 2 in a keyref.
  ScanContext* scanWith(std::initializer_list<int32_t> types, bool finish) {
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media_, workspace_);
    if (!scan) return nullptr;
    scx_begin(scan);
    for (int32_t type : types) EXPECT_NE(fs_new_of_type(scan, type), nullptr);
    if (finish) {
      EXPECT_EQ(scx_end(scan, 0), 0);
    }
    return scan;
  }

  TempDir dir_;
  stdfs::path workspacePath_;
  storage* workspace_ = nullptr;
  std::string imagePath_;
  std::string mediaBytes_;
  Media* media_ = nullptr;
};

// ---- Walking ----

TEST_F(NodeOpsTest, WalkReportsFilesBeforeFoldersAndFoldersBeforeTheirContents) {
  smallTree();
  ScanContext* scan = scanWith({FS_TYPE_NTFS}, false);
  Recorder r;
  fs_walk_record walk;
  walk.fs = scx_fs_at(scan, 0);
  walk.key = kKeyFsRoot;
  walk.keynum = 0xFF;
  walk.callback = record;
  walk.context = &r;
  walk.mode = FS_WALK_KEEP_PATH;
  ASSERT_EQ(fs_walk(&walk), 0);
  // The stub lists c first because its id, 10, is the lowest. The files come first here because
  // the walk reorders each level.
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The path holds the containing folders but not the node itself, and the root shows up under the
  // name "Found Files", though its name in g_tree is empty.
  EXPECT_EQ(r.visits[0].path, (std::vector<std::string>{"Found Files"}));
  EXPECT_EQ(r.visits[2].path, (std::vector<std::string>{"Found Files"}));
  EXPECT_EQ(r.visits[3].path, (std::vector<std::string>{"Found Files", "c"}));

  // Without mode 1 the path stays empty.
  Recorder plain;
  walk.context = &plain;
  walk.mode = 0;
  ASSERT_EQ(fs_walk(&walk), 0);
  EXPECT_EQ(names(plain), names(r));
  for (const Visit& v : plain.visits) EXPECT_TRUE(v.path.empty());
}

TEST_F(NodeOpsTest, WalkOfADeeperTreeFromAFolder) {
  g_tree[kRootId] = {0, "", true, ""};
  g_tree[20] = {kRootId, "x", true, ""};
  g_tree[21] = {20, "y", true, ""};
  g_tree[22] = {21, "f", false, ""};
  g_tree[23] = {20, "e", false, ""};
  g_tree[24] = {kRootId, "z", true, ""};
  g_tree[25] = {24, "g", false, ""};
  g_tree[26] = {kRootId, "a", false, ""};
  ScanContext* scan = scanWith({FS_TYPE_FAT}, false);
  Recorder r;
  fs_walk_record walk;
  walk.fs = scx_fs_at(scan, 0);
  walk.callback = record;
  walk.context = &r;
  walk.mode = FS_WALK_KEEP_PATH;
  walk.key = kKeyFsRoot;
  walk.keynum = 0xFF;
  ASSERT_EQ(fs_walk(&walk), 0);
  // Files of a level come first, then each folder is followed at once by its whole contents: a,
  // then x with e, y and f, and only then z with g.
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "x", "e", "y", "f", "z", "g"}));
  EXPECT_EQ(r.visits[4].path, (std::vector<std::string>{"Found Files", "x", "y"}));

  // From folder x, the path still starts at the root but holds only what lies below x.
  Recorder fromX;
  walk.context = &fromX;
  const Keyref x = keyref_for_node(1, FS_TYPE_FAT, 1, 20);
  walk.key = x.key;
  walk.keynum = x.subkey;  // only the keynum byte is used
  ASSERT_EQ(fs_walk(&walk), 0);
  EXPECT_EQ(names(fromX), (std::vector<std::string>{"e", "y", "f"}));
  // The start folder itself is missing from the path: f lies in x/y, yet only y follows the root's
  // name.
  EXPECT_EQ(fromX.visits[2].path, (std::vector<std::string>{"Found Files", "y"}));
}

TEST_F(NodeOpsTest, WalkEndings) {
  smallTree();
  ScanContext* scan = scanWith({FS_TYPE_NTFS}, false);
  fs_walk_record walk;
  walk.fs = scx_fs_at(scan, 0);
  walk.key = kKeyFsRoot;
  walk.keynum = 0xFF;
  walk.callback = record;

  Recorder stop;
  stop.stopAt = "b";
  walk.context = &stop;
  // The callback's own value ends the walk and is returned; c and d are not visited after b.
  EXPECT_EQ(fs_walk(&walk), 9);
  EXPECT_EQ(names(stop), (std::vector<std::string>{"a", "b"}));

  Recorder cancelled;
  walk.context = &cancelled;
  // Requested before the walk starts, so the cancel has to be noticed before the first callback.
  // The reset afterwards keeps it from reaching the calls below.
  progress_request_cancel();
  EXPECT_EQ(fs_walk(&walk), -5);
  EXPECT_TRUE(cancelled.visits.empty());
  progress_reset();

  walk.fs = nullptr;
  EXPECT_EQ(fs_walk(&walk), -15);
  walk.fs = scx_fs_at(scan, 0);
  walk.callback = nullptr;
  EXPECT_EQ(fs_walk(&walk), -15);
}

TEST_F(NodeOpsTest, DamagedTreesCannotMakeTheWalkEndless) {
  smallTree();
  // Folder c lists itself among its children.
  ScanContext* scan = scanWith({FS_TYPE_NTFS}, false);
  FsContext* fs = scx_fs_at(scan, 0);
  // Captures nothing and reaches the tree through g_tree, so it can stand in the operation slot
  // like the plain function it wraps.
  auto selfListing = [](FsContext* f, int32_t key, int32_t keynum, DynArray* out) {
    const int rc = stubChildren(f, key, keynum, out);
    if (keynumOf(key, keynum) == 10) {
      NodeInfo self;
      fillInfo(f, 10, g_tree[10], &self);
      dynarray_push(out, &self);
    }
    return rc;
  };
  fs->ops.children = selfListing;
  Recorder cyclic;
  fs_walk_record walk;
  walk.fs = fs;
  walk.key = kKeyFsRoot;
  walk.keynum = 0xFF;
  walk.callback = record;
  walk.context = &cyclic;
  ASSERT_EQ(fs_walk(&walk), 0);
  // The second c is the entry c has for itself. It is reported like any child but not entered
  // again, otherwise d and c would repeat without end.
  EXPECT_EQ(names(cyclic), (std::vector<std::string>{"a", "b", "c", "d", "c"}));

  // A chain of folders without end stops descending at a depth no real tree reaches.
  fs->ops.children = stubChildren;
  Recorder chain;
  walk.context = &chain;
  const Keyref start = keyref_for_node(1, FS_TYPE_NTFS, 1, kEndlessChain);
  walk.key = start.key;
  walk.keynum = start.subkey;
  ASSERT_EQ(fs_walk(&walk), 0);
  // The bounds leave the exact depth limit open: it has to lie well above real nesting and far
  // below the 900000 folders the chain offers.
  EXPECT_GT(chain.visits.size(), 1000u);
  EXPECT_LT(chain.visits.size(), 10000u);
}

// ---- Information ----

TEST_F(NodeOpsTest, InformationOfEveryKindOfReference) {
  smallTree();
  ScanContext* scan = scanWith({FS_TYPE_NTFS, FS_TYPE_FAT}, true);
  ASSERT_NE(scan, nullptr);
  FsContext* fat = scx_fs_at(scan, 1);
  // Expected back below as the 2 in the root's flags, next to the folder flag.
  fat->root_selection = 2;
  NodeInfo info;

  info.media_id = 77;
  // The pair -2, -1 refers to the list of scans itself, hence one child for the one open scan.
  ASSERT_EQ(node_info_for_keyref(-2, -1, &info, 0), 0);
  EXPECT_EQ(info.key, -2);
  EXPECT_EQ(info.subkey, -1);
  EXPECT_EQ(info.child_count, 1);
  EXPECT_GT(info.mtime, 0);
  EXPECT_EQ(info.media_id, 77);  // left as the caller put it

  const Keyref scanRef = keyref_for_scan(scan->slot);
  ASSERT_EQ(node_info_for_keyref(scanRef.key, scanRef.subkey, &info, 0), 0);
  EXPECT_STREQ(info.name, scan->name);
  EXPECT_EQ(info.child_count, 2);
  EXPECT_EQ(info.flags, NodeFlags::kFolder);
  EXPECT_EQ(info.mtime, scan->start_time.seconds);
  EXPECT_EQ(info.media_id, media_get_id(media_));

  const Keyref root = keyref_for_fs_root(scan->slot, FS_TYPE_FAT, 2);
  ASSERT_EQ(node_info_for_keyref(root.key, root.subkey, &info, 0), 0);
  EXPECT_EQ(info.keyref(), root);
  // The text in brackets is the long name stubInit wrote; it tells the roots of several file
  // systems in one scan apart.
  EXPECT_STREQ(info.name, "Found Files (Stub 4)");
  EXPECT_EQ(info.child_count, 3);
  EXPECT_EQ(info.flags, NodeFlags::kFolder | 2u);
  // A file system root carries no media id, whereas the scan above it and the nodes below it do.
  EXPECT_EQ(info.media_id, 0);

  const Keyref node = keyref_for_node(scan->slot, FS_TYPE_FAT, 2, 13);
  ASSERT_EQ(node_info_for_keyref(node.key, node.subkey, &info, 0), 0);
  EXPECT_EQ(info.keyref(), node);
  EXPECT_STREQ(info.name, "d");
  EXPECT_EQ(info.media_id, media_get_id(media_));

  struct Failure {
    const char* what;
    Keyref ref;
    int expected;
  };
  const Failure failures[] = {
      {"unused slot", keyref_for_scan(9), -12},
      {"no such file system", keyref_for_node(scan->slot, FS_TYPE_FAT, 3, 13), -1},
      {"no such node", keyref_for_node(scan->slot, FS_TYPE_FAT, 2, 99), -1},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(node_info_for_keyref(f.ref.key, f.ref.subkey, &info, 0), f.expected);
  }
  // A file system answers only for references to itself, so the scan's own reference is refused as
  // a bad argument, like a null file system or a null result.
  EXPECT_EQ(fs_node_info(fat, scanRef.key, scanRef.subkey, &info, 0), -15);
  EXPECT_EQ(fs_node_info(nullptr, node.key, node.subkey, &info, 0), -15);
  EXPECT_EQ(fs_node_info(fat, node.key, node.subkey, nullptr, 0), -15);
  EXPECT_EQ(scx_node_info(-1, 0, &info), -1);
  EXPECT_TRUE(fs_scan_finished(fat));
}

// Copies the entries out, so they can still be compared after the array is refilled by the next
// call.
std::vector<NodeInfo> infos(DynArray* array) {
  std::vector<NodeInfo> out;
  for (int32_t i = 0; i < array->count; ++i) out.push_back(static_cast<NodeInfo*>(array->data)[i]);
  return out;
}

TEST_F(NodeOpsTest, TreeInfoListsScansAndFileSystemsWithResults) {
  smallTree();
  ScanContext* first = scanWith({FS_TYPE_NTFS}, true);
  ScanContext* second = scanWith({FS_TYPE_FAT, FS_TYPE_NTFS}, true);
  ASSERT_TRUE(first && second);
  // The second file system of the second scan has an empty root.
  FsContext* empty = scx_fs_at(second, 1);
  // Replaced after the scan has finished, so the listing below drops this file system only if it
  // asks for the child count at that moment.
  empty->ops.root_child_count = [](FsContext*) { return int32_t{0}; };

  DynArray* array = dynarray_new(0, 0);
  ASSERT_EQ(scx_tree_info(-2, -1, array), 0);
  std::vector<NodeInfo> scans = infos(array);
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[0].keyref(), keyref_for_scan(1));
  EXPECT_EQ(scans[1].keyref(), keyref_for_scan(2));
  EXPECT_STREQ(scans[1].name, second->name);
  EXPECT_EQ(scans[1].child_count, second->num_children);

  const Keyref ref = keyref_for_scan(2);
  ASSERT_EQ(scx_tree_info(ref.key, ref.subkey, array), 0);
  std::vector<NodeInfo> fss = infos(array);
  // The array still held two scans from the previous call; a size of 1 shows that the old contents
  // are replaced, not added to.
  ASSERT_EQ(fss.size(), 1u);
  EXPECT_EQ(fss[0].keyref(), keyref_for_fs_root(2, FS_TYPE_FAT, 1));

  const Keyref unused = keyref_for_scan(5);
  EXPECT_EQ(scx_tree_info(unused.key, unused.subkey, array), -1);
  EXPECT_EQ(array->count, 0);
  dynarray_free(array);
}

// The name is the 64-bit reference as 20 decimal digits, padded with zeros, plus the extension of
// the node's own name. For node 6 the slot gives 1 << 56 and the index 2 << 40, which with the 6
// makes 72059793061183494.
TEST_F(NodeOpsTest, NodeFileNames) {
  g_tree[kRootId] = {0, "", true, ""};
  g_tree[0x1200000005] = {kRootId, "photo.final.jpg", false, ""};
  g_tree[6] = {kRootId, "README", false, ""};
  g_tree[7] = {kRootId, "a.b/../../etc", false, ""};
  g_tree[8] = {kRootId, "trailing.", false, ""};
  ScanContext* scan = scanWith({FS_TYPE_NTFS, FS_TYPE_FAT}, false);
  FsContext* fat = scx_fs_at(scan, 1);
  struct Case {
    int64_t keynum;
    const char* expected;
  };
  // Slot 1, index 2 (type bits left out) or-ed into the subkey.
  const Case cases[] = {
      {0x1200000005, "00072059870370594821.jpg"},
      {6, "00072059793061183494"},
      {7, "00072059793061183495"},
      {8, "00072059793061183496."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    char buffer[64];
    const Keyref local{static_cast<int32_t>(c.keynum & 0xFFFFFFFF),
                       static_cast<int32_t>(c.keynum >> 32)};
    ASSERT_EQ(fs_node_file_name(fat, buffer, sizeof buffer, local.key, local.subkey), 0);
    EXPECT_STREQ(buffer, c.expected);
  }
  char small[10];
  // Ten bytes cannot hold the 20 digits; the call has to fail instead of returning a shortened
  // name.
  EXPECT_EQ(fs_node_file_name(fat, small, sizeof small, 6, 0), -1);
  char buffer[64];
  EXPECT_EQ(fs_node_file_name(fat, buffer, sizeof buffer, 99, 0), -1);
  EXPECT_EQ(fs_node_file_name(nullptr, buffer, sizeof buffer, 6, 0), -1);

  // A negative subkey prints all 64 bits set.
  const Keyref root = keyref_for_fs_root(0xF, FS_TYPE_FAT, 0xFF);
  // Answers for any key, because the altered reference below matches no node in g_tree.
  fat->ops.node_info = [](FsContext*, int32_t, int32_t, NodeInfo* info, int) {
    nodeinfo_clear(info);
    nodeinfo_set_name(info, "x.bin");
    return 0;
  };
  ASSERT_EQ(fs_node_file_name(fat, buffer, sizeof buffer, 5, root.subkey | int32_t(0x80000000)),
            0);
  EXPECT_STREQ(buffer, "18446744073709551615.bin");
}

TEST_F(NodeOpsTest, NodeSizes) {
  g_tree[kRootId] = {0, "", true, ""};
  g_tree[5] = {kRootId, "f", false, std::string(100, 'x'), -1, -5};
  ScanContext* scan = scanWith({FS_TYPE_NTFS}, false);
  FsContext* fs = scx_fs_at(scan, 0);
  EXPECT_EQ(fs_node_size(fs, 5, 0, FS_FORK_DATA), 100);
  // The stored value is passed on as it is, negative or not.
  EXPECT_EQ(fs_node_size(fs, 5, 0, FS_FORK_RSRC), -5);
  EXPECT_EQ(fs_node_size(fs, 5, 0, 2), 0);
  // A missing node also gives 0, so the size alone cannot tell it from an empty one.
  EXPECT_EQ(fs_node_size(fs, 6, 0, FS_FORK_DATA), 0);
}

// ---- Data ----

TEST_F(NodeOpsTest, ReadThroughTheScannerOrThroughExtents) {
  g_tree[kRootId] = {0, "", true, ""};
  // The same 100 bytes are reachable both ways: as the node's data and as the extent at media
  // offset 1000. Both passes must therefore deliver the same result.
  g_tree[5] = {kRootId, "f", false, mediaBytes_.substr(1000, 100), 1000};
  g_tree[6] = {kRootId, "g", false, "no extents"};
  const std::string expected = mediaBytes_.substr(1010, 20);
  struct Case {
    const char* what;
    bool readSlot;
    bool extentsSlot;
  };
  for (const Case& c : {Case{"read-data slot", true, false}, Case{"extents", false, true}}) {
    SCOPED_TRACE(c.what);
    g_readSlot = c.readSlot;
    g_extentsSlot = c.extentsSlot;
    ScanContext* scan = scanWith({FS_TYPE_NTFS}, false);
    FsContext* fs = scx_fs_at(scan, 0);
    NV::Buffer out;
    // A byte already in the buffer shows that reading appends and does not overwrite.
    out.append("<", 1);
    ASSERT_EQ(fs_read_node(fs, 5, 0, 10, 20, FS_FORK_DATA, &out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "<" + expected);
    ASSERT_EQ(scx_delete(&scan), 0);
  }
  g_readSlot = false;
  ScanContext* scan = scanWith({FS_TYPE_NTFS}, false);
  FsContext* fs = scx_fs_at(scan, 0);
  NV::Buffer out;
  EXPECT_EQ(fs_read_node(fs, 6, 0, 0, 5, FS_FORK_DATA, &out), -1);  // no extents
  g_extentsSlot = false;
  // The flag no longer affects this file system, as its slots were filled at creation, so the slot
  // is emptied directly.
  fs->ops.extents = nullptr;
  EXPECT_EQ(fs_read_node(fs, 5, 0, 0, 5, FS_FORK_DATA, &out), -1);  // no extents slot
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(fs_read_node(nullptr, 5, 0, 0, 5, FS_FORK_DATA, &out), -15);
}

TEST_F(NodeOpsTest, CopyBufferIsTheSharedNamedOne) {
  DynArray* buffer = fs_copy_buffer_new();
  ASSERT_NE(buffer, nullptr);
  EXPECT_STREQ(buffer->name, "copy");
  // The count is the full size from the start, so the whole buffer is usable without pushing
  // anything.
  EXPECT_EQ(buffer->count, static_cast<int32_t>(kFsCopyBufferSize));
  EXPECT_GE(buffer->capacity, static_cast<int32_t>(kFsCopyBufferSize));
  dynarray_free(buffer);
}

TEST_F(NodeOpsTest, NodeStreamKeepsInsideItsFork) {
  std::string data(100, '\0');
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>('A' + i % 26);
  g_tree[kRootId] = {0, "", true, ""};
  g_tree[5] = {kRootId, "f", false, data};
  ScanContext* scan = scanWith({FS_TYPE_NTFS}, false);
  const Keyref ref = keyref_for_node(scan->slot, FS_TYPE_NTFS, 1, 5);
  auto stream = std::make_shared<TL::ByteStreamNode>(ref.value(), FS_FORK_DATA);
  EXPECT_TRUE(stream->isOpen());
  EXPECT_EQ(stream->length(), 100u);
  char buffer[16] = {};
  // Bytes 95 to 104 would pass the end at 100. The request is refused as a whole; there is no
  // short read of 5.
  EXPECT_EQ(stream->readAt(95, buffer, 10), -1);
  EXPECT_EQ(stream->readAt(95, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), data.substr(95, 5));
  EXPECT_EQ(stream->readAt(0, buffer, 16), 16);
  EXPECT_EQ(std::string(buffer, 16), data.substr(0, 16));
  // readAt moves the position as well, so a plain read continues behind the 16 bytes just read.
  EXPECT_EQ(stream->read(buffer, 3), 3);  // goes on from 16
  EXPECT_EQ(std::string(buffer, 3), data.substr(16, 3));
  // The end itself is a valid position, one byte further is not.
  EXPECT_TRUE(stream->seek(100));
  EXPECT_FALSE(stream->seek(101));
  EXPECT_EQ(stream->write("x", 1), -1);

  // A stream that outlives its scan reads nothing instead of touching freed records.
  ASSERT_EQ(scx_delete(&scan), 0);
  EXPECT_EQ(stream->readAt(0, buffer, 4), -1);
  try {
    TL::ByteStreamNode gone(ref.value(), FS_FORK_DATA);
    ADD_FAILURE() << "a deleted scan's reference made a stream";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid keyref");
  }
}

// ---- Recovery ----

TEST_F(NodeOpsTest, RecoverSelectedOfOneFileSystem) {
  smallTree();
  ScanContext* running = scanWith({FS_TYPE_NTFS}, false);
  FsContext* notFinished = scx_fs_at(running, 0);
  notFinished->root_selection = 1;
  RecoverSettings settings{norvale::u8string("/dest"), true, 2, nullptr, {}};
  // Refused although something is marked, because the scan has not finished.
  EXPECT_EQ(fs_recover_selected(notFinished, &settings), -1);

  ScanContext* scan = scanWith({FS_TYPE_NTFS}, true);
  FsContext* fs = scx_fs_at(scan, 0);
  g_calls.clear();
  EXPECT_EQ(fs_recover_selected(fs, &settings), 0);  // nothing selected: no work
  EXPECT_TRUE(g_calls.empty());

  fs->root_selection = 2;
  fs->child_state_counts[1] = 4;
  g_recoverStatus[FS_TYPE_NTFS] = -34;
  EXPECT_EQ(fs_recover_selected(fs, &settings), -34);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"recover 5"}));
  EXPECT_STREQ(g_lastSettings.destination.c_str(), "/dest/Found Files");
  // The file system's folder is one more level below the chosen folder, never followed.
  EXPECT_STREQ(g_lastSettings.base.c_str(), "/");
  EXPECT_TRUE(g_lastSettings.merge);
  EXPECT_EQ(g_lastSettings.existing_file_behaviour, 2);
  // The counts are reset even though the recovery failed with -34.
  EXPECT_EQ(fs->child_state_counts[1], 0);
  // The folder name was added to a copy; the caller's settings stay as they were, so they can be
  // used for the next file system.
  EXPECT_STREQ(settings.destination.c_str(), "/dest");
}

TEST_F(NodeOpsTest, RecoverSelectedOfAScan) {
  smallTree();
  ScanContext* scan = scanWith({FS_TYPE_NTFS, FS_TYPE_FAT}, true);
  FsContext* ntfs = scx_fs_at(scan, 0);
  FsContext* fat = scx_fs_at(scan, 1);
  ntfs->root_selection = 1;
  ntfs->selected = TreeInfo{3, 9, 1, 1, 500};
  fat->root_selection = 0;  // nothing marked: 0 for it, and it is not asked
  fat->selected = TreeInfo{2, 0, 0, 0, 20};
  fat->recovered = TreeInfo{50, 50, 0, 0, 50};  // left from an earlier recovery
  g_recoverCounts[FS_TYPE_NTFS] = TreeInfo{3, 2, 0, 0, 400};
  RecoverSettings settings{norvale::u8string("/dest"), false, 0, nullptr, {}};
  // Starting from 1 instead of 0 shows that results are added: 1 + 3 files, 1 + 2 folders and 1 +
  // 400 bytes.
  RecoverInfo info{1, 1, 1, {}};
  progress_push(0, -1);
  ASSERT_EQ(scx_recover_selected(scan, &settings, &info), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"recover 5"}));
  EXPECT_EQ(info.files, 4u);
  EXPECT_EQ(info.folders, 3u);
  EXPECT_EQ(info.bytes, 401u);
  // The old count of 50 is cleared even for a file system that is not asked, otherwise it would
  // enter the totals.
  EXPECT_EQ(fat->recovered.files, 0u);
  // The sum of the marked counts: 3, 1 and 1 from the first file system and 2 from the second. The
  // 9 folders are left out.
  EXPECT_EQ(progress_get_passes(), 3 + 1 + 1 + 2);
  // 500 + 20 marked bytes, so the second file system's marked bytes count although its scanner is
  // not called.
  EXPECT_EQ(progress_get_bytes(1), 520);
  EXPECT_EQ(progress_get_bytes(0), 0);
  // The caller keeps the count the line showed last: the marked bytes, none written here.
  EXPECT_EQ(info.asked, 520u);
  EXPECT_EQ(info.written, 0u);
  EXPECT_EQ(progress_summary_template(), "Recovered $U0 of $U1");
  progress_pop();
}

TEST_F(NodeOpsTest, RecoverSelectedOfAScanStopsOnCancel) {
  smallTree();
  ScanContext* scan = scanWith({FS_TYPE_NTFS, FS_TYPE_FAT}, true);
  scx_fs_at(scan, 0)->root_selection = 1;
  scx_fs_at(scan, 1)->root_selection = 1;
  g_recoverStatus[FS_TYPE_NTFS] = -5;
  g_recoverCounts[FS_TYPE_NTFS] = TreeInfo{1, 0, 0, 0, 10};
  RecoverSettings settings{norvale::u8string("/dest"), false, 0, nullptr, {}};
  RecoverInfo info;
  EXPECT_EQ(scx_recover_selected(scan, &settings, &info), -5);
  // FAT is marked as well but is not called once NTFS reports -5.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"recover 5"}));
  // What was recovered before the cancel is still added to the result.
  EXPECT_EQ(info.files, 1u);
  // The result structure is optional. NTFS is still marked, because the stub clears the mark only
  // on success, so the second call meets the same cancel.
  EXPECT_EQ(scx_recover_selected(scan, &settings, nullptr), -5);
}

// A scanner that ends its recovery with success but leaves marked files behind (files it
// neither wrote nor reported) does not pass for complete: the recovery fails, the file
// system's folder is listed as not recovered and the error list says why.
TEST_F(NodeOpsTest, RecoverSelectedThatLeavesMarkedFilesIsAFailure) {
  smallTree();
  ScanContext* scan = scanWith({FS_TYPE_NTFS}, true);
  FsContext* fs = scx_fs_at(scan, 0);
  fs->root_selection = 1;
  fs->selected = TreeInfo{4, 1, 0, 0, 900};
  g_recoverCounts[FS_TYPE_NTFS] = TreeInfo{3, 1, 0, 0, 600};
  g_recoverLeavesMarks[FS_TYPE_NTFS] = true;
  // Emptied first, so that the list checked at the end holds just what this recovery reports.
  clear_errors();
  RecoverSettings settings{norvale::u8string("/dest"), false, 0, nullptr, {}};
  RecoverInfo info;
  EXPECT_EQ(scx_recover_selected(scan, &settings, &info), -1);
  EXPECT_EQ(info.files, 3u);
  ASSERT_EQ(info.failed.count, 1u);
  EXPECT_EQ(info.failed.listed[0].path, "/dest/Found Files");
  EXPECT_FALSE(info.failed.listed[0].partial);
  EXPECT_EQ(testing_support::errorListText(), "[716]");
}

TEST_F(NodeOpsTest, RecoverSelectedOfAScanWithNothingToDo) {
  ScanContext* empty = scanWith({FS_TYPE_NTFS}, true);  // its root has no children
  RecoverSettings settings{norvale::u8string("/dest"), false, 0, nullptr, {}};
  // For a whole scan, having nothing to recover is a failure, unlike the single file system above,
  // where nothing selected gives 0.
  EXPECT_EQ(scx_recover_selected(empty, &settings, nullptr), -1);
  smallTree();
  ScanContext* running = scanWith({FS_TYPE_NTFS}, false);
  EXPECT_EQ(scx_recover_selected(running, &settings, nullptr), -1);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(NodeOpsTest, RecoverOneNode) {
  smallTree();
  ScanContext* scan = scanWith({FS_TYPE_NTFS}, true);
  FsContext* fs = scx_fs_at(scan, 0);
  fs->options = 3;
  RecoverSettings settings{norvale::u8string("/out"), false, 1, nullptr, {}};
  // The id splits into 0x11 = 17 for the key and 7 for the high part. It is not in g_tree, which
  // does not matter because the stub never looks it up.
  const Keyref node = keyref_for_node(scan->slot, FS_TYPE_NTFS, 1, 0x0700000011LL);
  char path[64];
  ASSERT_EQ(fs_recover_node(node.key, node.subkey, &settings, 42, path, sizeof path), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"node 17/7"}));  // the local reference
  EXPECT_EQ(g_optionsDuringCall, 42);
  EXPECT_EQ(fs->options, 3);
  EXPECT_EQ(g_frameTotalDuringCall, -1);
  EXPECT_EQ(progress_get_pos(nullptr, nullptr), -1);  // the frame is gone again
  EXPECT_STREQ(path, "/out/file.txt");

  const Keyref missing = keyref_for_node(scan->slot, FS_TYPE_NTFS, 2, 1);
  EXPECT_EQ(fs_recover_node(missing.key, missing.subkey, &settings, 0, path, sizeof path), -1);
  fs->ops.recover_node = nullptr;
  EXPECT_EQ(fs_recover_node(node.key, node.subkey, &settings, 0, path, sizeof path), -1);
  // The file system's own options are intact after the failed calls too.
  EXPECT_EQ(fs->options, 3);
}

TEST_F(NodeOpsTest, PostprocessCallsEveryFileSystem) {
  ScanContext* scan = scanWith({FS_TYPE_NTFS, FS_TYPE_FAT, FS_TYPE_NTFS}, false);
  g_postprocessStatus[FS_TYPE_FAT] = -3;
  g_postprocessStatus[FS_TYPE_NTFS] = 0;
  g_calls.clear();
  // The third file system succeeds after the FAT failure, and the -3 still has to come back.
  EXPECT_EQ(scx_postprocess_all(scan), -3);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"post 5", "post 4", "post 5"}));
  // A file system without this operation is skipped. Of the two failures left, -3 and then -7, the
  // first is the one returned.
  scx_fs_at(scan, 0)->ops.postprocess = nullptr;
  g_postprocessStatus[FS_TYPE_NTFS] = -7;
  EXPECT_EQ(scx_postprocess_all(scan), -3);
}

}  // namespace
