#pragma once
// What the engine tests share: a recording fake of the engine callbacks, a small
// catalog-backed file system ("TSTFS") that the quick scan finds on images built by the
// tests, and an engine made over temporary folders.
//
// A TSTFS image starts with the text "TSTFS\n" followed by one line per entry
// "<id> <pid> <dir> <offset> <size> <name>\n" (id 1 is the root and is not listed), ended
// by an empty line; file data lies at the given byte offsets.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backend/engine/tl_engine.h"
#include "backend/file_modules/file_module.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "backend/scan_store/fs_context.h"
#include "common/dynarray.h"
#include "tests/backend/scan_store/catalog/test_catalog.h"
#include "tests/support/test_support.h"

namespace engine_testing {

// ---- Recording callbacks ----

class RecordingCallbacks : public TL::EngineCallbacks {
public:
  struct Event {
    std::string name;
    int status = 0;
  };

  bool ignoreDisks = true;  // keeps the platform's drives out of the media list

  bool engineShouldIgnoreDisk(TL::Disk*) override { return ignoreDisks; }
  void engineMediaListWillReload() override { add("ReloadStart"); }
  void engineMediaListDidReload() override { add("ReloadEnd"); }
  void engineMediaScanWillStart() override { add("ScanStart"); }
  void engineMediaScanDidFinish(int status) override { add("ScanEnd", status); }
  void engineTreeInfoWillLoad() override { add("TreeInfoStart"); }
  void engineTreeInfoDidLoad(int status, TreeInfo info) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      treeInfo = info;
    }
    add("TreeInfoEnd", status);
  }
  void engineRecoverWillStart() override { add("RecoverStart"); }
  void engineRecoverDidFinish(int status, RecoverInfo info) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      recoverInfo = info;
    }
    add("RecoverEnd", status);
  }
  void engineRecoverNodeWillStart() override { add("RecoverNodeStart"); }
  void engineRecoverNodeDidFinish(int status, const norvale::u8string& path, bool isPreview) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      recoveredPath = path.bytes();
      preview = isPreview;
    }
    add("RecoverNodeEnd", status);
  }
  void engineMediaTestWillStart() override { add("TestStart"); }
  void engineMediaTestDidFinish(int status, std::string, uint64_t) override { add("TestEnd", status); }
  void engineMediaCloneWillStart() override { add("CloneStart"); }
  void engineMediaCloneDidFinish(int status) override { add("CloneEnd", status); }
  void engineMediaPartitionAndFormatWillStart() override { add("FormatStart"); }
  void engineMediaPartitionAndFormatDidFinish(int status, const norvale::u8string&) override {
    add("FormatEnd", status);
  }
  void engineScansDidChange() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++scansChanged;
  }
  void engineFMPrefsDidChange() override {}
  void engineMediaSlowReadDetected(const norvale::u8string&, int64_t, uint32_t) override {}
  void engineSearchWillStart() override { add("SearchStart"); }
  void engineSearchDidFinish(int status, std::vector<SearchResult>) override { add("SearchEnd", status); }
  void engineAutodetectRaidWillStart() override { add("RaidStart"); }
  void engineAutodetectRaidProgress(int current, int total) override {
    std::lock_guard<std::mutex> lock(mutex_);
    raidProgress.emplace_back(current, total);
  }
  void engineAutodetectRaidDidFinish(int status, std::vector<TL::RaidAutodetectResult> results) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      raidResults = std::move(results);
    }
    add("RaidEnd", status);
  }

  // Waits until `count` end events (names ending in "End") have arrived.
  bool waitForEnds(size_t count, int seconds = 60) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(seconds), [&] { return ends_ >= count; });
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.name);
    return out;
  }
  // The status of the last end event of that name; 1 when there is none.
  int lastStatus(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->name == name) return it->status;
    return 1;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    ends_ = 0;
  }

  TreeInfo treeInfo{};
  RecoverInfo recoverInfo{};
  std::string recoveredPath;
  bool preview = false;
  int scansChanged = 0;
  std::vector<std::pair<int, int>> raidProgress;
  std::vector<TL::RaidAutodetectResult> raidResults;

private:
  void add(const std::string& name, int status = 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({name, status});
      if (name.size() > 3 && name.compare(name.size() - 3, 3, "End") == 0) ++ends_;
    }
    wake_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Event> events_;
  size_t ends_ = 0;
};

// ---- TSTFS ----

constexpr int32_t kTestFsType = 9;

struct TestEntry {
  int64_t id;
  int64_t pid;
  bool dir;
  std::string name;
  std::string data;  // files only
};

// Hooks a test may set; reset by EngineTest's set-up.
struct TestFsHooks {
  std::function<int(FsContext*)> quickScan;          // replaces the parsing quick scan
  std::function<int(FsContext*, const RecoverSettings*)> recoverSelected;
};
inline TestFsHooks& testFsHooks() {
  static TestFsHooks hooks;
  return hooks;
}

inline catalog_test::TestCat* catOf(FsContext* fs) {
  return static_cast<catalog_test::TestCat*>(fs->fs_object);
}

// Fills the full reference (slot, type, index) into records the catalog answers locally.
inline int tstNodeInfo(FsContext* fs, int32_t key, int32_t keynum, NodeInfo* info, int detail) {
  const int rc = catOf(fs)->node_info(keyref_keynum(key, keynum), info, detail);
  if (rc == 0) info->subkey |= static_cast<int32_t>(fs_keyref_base(fs) >> 32);
  return rc;
}
inline int tstChildren(FsContext* fs, int32_t key, int32_t keynum, DynArray* out) {
  return catOf(fs)->get_children(keyref_keynum(key, keynum), out);
}
inline int tstSetSelection(FsContext* fs, DynArray* refs, int32_t value) {
  return catOf(fs)->set_selection(refs, value);
}
inline int tstRecoverSelected(FsContext* fs, const RecoverSettings* settings) {
  if (testFsHooks().recoverSelected) return testFsHooks().recoverSelected(fs, settings);
  CatalogRecovery recovery(*catOf(fs));
  return recovery.recover_selected(*settings);
}
inline int tstRecoverNode(FsContext* fs, int32_t key, int32_t keynum, const RecoverSettings* settings,
                          char* path, size_t size) {
  CatalogRecovery recovery(*catOf(fs));
  return recovery.recover_node(keyref_keynum(key, keynum), *settings, path, static_cast<int>(size));
}
inline int64_t tstNodeCount(FsContext* fs) {
  int64_t n = 0;
  if (!catOf(fs) || catOf(fs)->ensure_reading() != 0) return 0;
  catOf(fs)->get_int64_for_sql_("SELECT COUNT(*) - 1 FROM nodes;", &n);
  return n;
}
inline int32_t tstRootChildCount(FsContext* fs) {
  int count = 0;
  if (!catOf(fs)) return 0;
  catOf(fs)->get_num_children(1, &count);
  return count;
}
inline void tstDestroy(FsContext* fs) {
  delete catOf(fs);
  fs->fs_object = nullptr;
}

// Parses the listing at the start of the media into the catalog: 0, or -1 when the media is
// not a TSTFS image.
inline int tstQuickScan(FsContext* fs) {
  if (testFsHooks().quickScan) return testFsHooks().quickScan(fs);
  char header[4096] = {};
  if (media_seek(fs->media, 0) != 0) return -1;
  const int n = media_read(fs->media, header, sizeof header - 1);
  if (n < 6 || std::memcmp(header, "TSTFS\n", 6) != 0) return -1;
  auto* cat = new catalog_test::TestCat(fs);
  fs->fs_object = cat;
  fs->root_id = 1;
  if (cat->add_node(1, std::nullopt, "", true, 0) != 0) return -1;
  std::istringstream lines(std::string(header + 6, static_cast<size_t>(n - 6)));
  std::string line;
  while (std::getline(lines, line) && !line.empty()) {
    long long id = 0, pid = 0, offset = 0, size = 0;
    int dir = 0, used = 0;
    if (std::sscanf(line.c_str(), "%lld %lld %d %lld %lld %n", &id, &pid, &dir, &offset, &size, &used) < 5)
      break;
    std::vector<MediaExtent> extents;
    if (!dir && size > 0)
      extents.push_back(MediaExtent::plain(static_cast<uint64_t>(offset), static_cast<uint64_t>(size)));
    if (cat->add_node(id, pid, line.substr(static_cast<size_t>(used)), dir != 0, dir ? 0 : size, extents) != 0)
      return -1;
  }
  cat->update_num_children();
  cat->close();
  return 0;
}

inline int tstInit(FilModule*, FsContext* fs) {
  std::strcpy(fs->short_name, "TST");
  std::strcpy(fs->long_name, "TSTFS");
  fs->ops.destroy = tstDestroy;
  fs->ops.quick_scan = tstQuickScan;
  fs->ops.node_info = tstNodeInfo;
  fs->ops.children = tstChildren;
  fs->ops.extents = catalog_test::testExtents;
  fs->ops.set_selection = tstSetSelection;
  fs->ops.recover_selected = tstRecoverSelected;
  fs->ops.recover_node = tstRecoverNode;
  fs->ops.node_count = tstNodeCount;
  fs->ops.root_child_count = tstRootChildCount;
  return fs_register_live(fs);
}

inline void registerTestFs() {
  static FilModule module;
  static bool done = false;
  if (done) return;
  done = true;
  module.fs_context_init = tstInit;
  fs_register_type(&module, kTestFsType, sizeof(FsContext));
}

// Writes a TSTFS image: the listing, then every file's data at 4096-byte aligned offsets.
inline void writeTestImage(const std::filesystem::path& path, const std::vector<TestEntry>& entries,
                           size_t minimumSize = 0) {
  std::string listing = "TSTFS\n";
  std::string data;
  const size_t base = 4096;
  for (const TestEntry& e : entries) {
    const size_t offset = base + data.size();
    listing += std::to_string(e.id) + " " + std::to_string(e.pid) + " " + (e.dir ? "1" : "0") + " " +
               std::to_string(e.dir ? 0 : offset) + " " + std::to_string(e.dir ? 0 : e.data.size()) +
               " " + e.name + "\n";
    if (!e.dir) {
      data += e.data;
      data.resize((data.size() + 4095) / 4096 * 4096, '\0');
    }
  }
  listing += "\n";
  listing.resize(base, '\0');
  std::string image = listing + data;
  if (image.size() < minimumSize) image.resize(minimumSize, '\0');
  testing_support::writeFile(path, image);
}

// The media records a reload makes stay listed, as in the engine; the test program frees
// them at its end so that the leak check sees only real leaks. Add it once per program:
//   const auto* const kFree = testing::AddGlobalTestEnvironment(new FreeListedMedia);
class FreeListedMedia : public testing::Environment {
public:
  void TearDown() override {
    std::vector<Media*> listed;
    {
      MediaList& list = media_list();
      std::lock_guard<std::mutex> guard(list.mutex);
      listed = list.media;  // newest first: children before their parents
    }
    for (Media* media : listed) media_free(&media);
  }
};

// ---- Engine over temporary folders ----

struct EngineHandle {
  testing_support::TempDir dir;
  RecordingCallbacks callbacks;
  std::shared_ptr<TL::Engine> engine;

  explicit EngineHandle(bool devices = false) {
    TL::EngineParams params;
    params.programName = "Tessaril";
    params.homeDir = norvale::u8string(dir.str().c_str());
    params.callbacks = &callbacks;
    params.devices = devices;
    params.workspaceBase = norvale::u8string((dir / "base").string().c_str());
    params.settingsFolder = norvale::u8string((dir / "settings").string().c_str());
    norvale::u8string error;
    engine = TLEngine::create(params, error);
  }
  ~EngineHandle() { engine.reset(); }
  TLEngine* tl() { return static_cast<TLEngine*>(engine.get()); }
  std::filesystem::path workspace() const { return dir / "base" / "Workspace"; }

  // Adds the file, reloads and returns its disk entry (null when it is not listed).
  std::shared_ptr<TL::Disk> addFile(const std::filesystem::path& path) {
    if (!engine->AddFileToScan(norvale::u8string(path.string().c_str()))) return nullptr;
    return reloadAndFind(path);
  }
  std::shared_ptr<TL::Disk> reloadAndFind(const std::filesystem::path& path) {
    const size_t ends = countEnds();
    engine->beginReloadMedia();
    if (!callbacks.waitForEnds(ends + 1)) return nullptr;
    for (const auto& disk : engine->CopyDisks())
      if (disk->filePath().bytes() == path.string() || disk->rawPath() == path.string()) return disk;
    return nullptr;
  }
  size_t countEnds() {
    size_t n = 0;
    for (const auto& e : callbacks.events())
      if (e.name.size() > 3 && e.name.compare(e.name.size() - 3, 3, "End") == 0) ++n;
    return n;
  }
  // Posts a command through `post` and waits for its end: the end's status.
  int run(const std::function<void()>& post, const std::string& endName) {
    const size_t ends = countEnds();
    post();
    EXPECT_TRUE(callbacks.waitForEnds(ends + 1)) << endName;
    return callbacks.lastStatus(endName);
  }
};

}  // namespace engine_testing
