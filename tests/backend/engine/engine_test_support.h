#pragma once
// What the engine tests share: a recording fake of the engine callbacks and an engine made
// over temporary folders; the small file system the scans find is test_file_system.h.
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
#include "tests/backend/engine/test_file_system.h"
#include "tests/support/test_support.h"

namespace engine_testing {

// ---- Recording callbacks ----

class RecordingCallbacks : public TL::EngineCallbacks {
public:
  struct Event {
    std::string name;
    int status = 0;
    size_t serial = 0;  // its place among all events recorded, clear() or not
  };

  bool ignoreDisks = true;  // keeps the platform's drives out of the media list
  std::string keepDevice;   // when set, the one platform drive that is listed

  bool engineShouldIgnoreDisk(TL::Disk* disk) override {
    if (!keepDevice.empty()) return !disk || disk->rawPath() != keepDevice;
    return ignoreDisks;
  }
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
  void engineMediaTestDidFinish(int status, std::string message, uint64_t badBlocks) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      testMessage = std::move(message);
      testBadBlocks = badBlocks;
    }
    add("TestEnd", status);
  }
  void engineMediaCloneWillStart() override { add("CloneStart"); }
  void engineMediaCloneDidFinish(int status, int64_t unwrittenBytes, int64_t unreadableBytes) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cloneUnwritten = unwrittenBytes;
      cloneUnreadable = unreadableBytes;
    }
    add("CloneEnd", status);
  }
  void engineMediaPartitionAndFormatWillStart() override { add("FormatStart"); }
  void engineMediaPartitionAndFormatDidFinish(int status, const norvale::u8string& message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      formatMessage = message.bytes();
    }
    add("FormatEnd", status);
  }
  void engineScansDidChange() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++scansChanged;
  }
  void engineFMPrefsDidChange() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++fmPrefsChanged;
  }
  void engineMediaSlowReadDetected(const norvale::u8string&, int64_t, uint32_t) override {}
  void engineSearchWillStart() override { add("SearchStart"); }
  void engineSearchDidFinish(int status, std::vector<SearchResult> results) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      searchResults = std::move(results);
    }
    add("SearchEnd", status);
  }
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
  int fmPrefsChanged = 0;
  std::vector<std::pair<int, int>> raidProgress;
  std::vector<TL::RaidAutodetectResult> raidResults;
  std::vector<SearchResult> searchResults;
  std::string testMessage;
  uint64_t testBadBlocks = 0;
  int64_t cloneUnwritten = 0;
  int64_t cloneUnreadable = 0;
  std::string formatMessage;
  // Called on the notifying thread with each event's name after it was recorded.
  std::function<void(const std::string&)> onEvent;

  // Waits until `count` events of that name have arrived (device events may interleave
  // reloads with the command being waited for). The limit (times timeScale()) only ends a
  // wait for an event that will never come.
  bool waitForNamed(const std::string& name, size_t count, int seconds = 600) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(seconds) * testing_support::timeScale(), [&] {
      size_t n = 0;
      for (const Event& e : events_) n += e.name == name;
      return n >= count;
    });
  }
  // The serial the next event will get: a mark that waitForSpan counts from.
  size_t mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }
  // Waits until an event named `last` follows one named `first`, both recorded at `from` or
  // later. Counting ends alone is not enough: a command that reads the drives again reports
  // the new list at its own end, with no start of a reload before it.
  bool waitForSpan(size_t from, const std::string& first, const std::string& last, int seconds = 600) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(seconds) * testing_support::timeScale(), [&] {
      bool started = false;
      for (const Event& e : events_) {
        if (e.serial < from) continue;
        if (e.name == first) started = true;
        else if (started && e.name == last) return true;
      }
      return false;
    });
  }
  size_t countNamed(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Event& e : events_) n += e.name == name;
    return n;
  }

private:
  void add(const std::string& name, int status = 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({name, status, recorded_++});
      if (name.size() > 3 && name.compare(name.size() - 3, 3, "End") == 0) ++ends_;
    }
    if (onEvent) onEvent(name);
    wake_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Event> events_;
  size_t ends_ = 0;
  size_t recorded_ = 0;
};

// The media records a reload makes stay listed, as in the engine; the test program frees
// them at its end so that the leak check sees only real leaks. Add it once per program:
//   const auto* const kFree = testing::AddGlobalTestEnvironment(new FreeListedMedia);
class FreeListedMedia : public testing::Environment {
public:
  void TearDown() override {
    std::vector<Media*> listed;
    {
      MediaRecordList& list = media_list();
      std::lock_guard<std::mutex> guard(list.mutex);
      listed = list.media;  // newest first: children before their parents
    }
    for (Media* media : listed) media_free(&media);
  }
};

// ---- Engine over temporary folders ----

struct EngineHandle {
  testing_support::TempDir dir;
  // The folder the engine works in: the handle's own, or one given to stand for the same
  // installation across two runs.
  std::filesystem::path root;
  RecordingCallbacks callbacks;
  std::shared_ptr<TL::Engine> engine;

  explicit EngineHandle(bool devices = false) : EngineHandle(devices, std::filesystem::path()) {}
  EngineHandle(bool devices, const std::filesystem::path& home) : root(home.empty() ? dir.path() : home) {
    TL::EngineParams params;
    params.programName = "Tessaril";
    params.homeDir = norvale::u8string(root.string().c_str());
    params.callbacks = &callbacks;
    params.devices = devices;
    params.workspaceBase = norvale::u8string((root / "base").string().c_str());
    params.settingsFolder = norvale::u8string((root / "settings").string().c_str());
    norvale::u8string error;
    engine = TLEngine::create(params, error);
  }
  ~EngineHandle() { engine.reset(); }
  TLEngine* tl() { return static_cast<TLEngine*>(engine.get()); }
  std::filesystem::path workspace() const { return root / "base" / "Workspace"; }

  // Adds the file, reloads and returns its disk entry (null when it is not listed).
  std::shared_ptr<TL::Disk> addFile(const std::filesystem::path& path) {
    if (!engine->AddFileToScan(norvale::u8string(path.string().c_str()))) return nullptr;
    return reloadAndFind(path);
  }
  // A reload that the machine's own device changes started before this one was asked for
  // may end first, listing what was there before, and so does the end of a format or clone:
  // the wait is for the end of a reload that started after the request.
  std::shared_ptr<TL::Disk> reloadAndFind(const std::filesystem::path& path) {
    const size_t from = callbacks.mark();
    engine->beginReloadMedia();
    if (!callbacks.waitForSpan(from, "ReloadStart", "ReloadEnd")) return nullptr;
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
  // Posts a command through `post` and waits for its end, named endName: the end's status.
  // Only that end counts: with the machine's drives listed, a device's arrival anywhere on
  // the machine ends media reloads meanwhile.
  int run(const std::function<void()>& post, const std::string& endName) {
    const size_t before = callbacks.countNamed(endName);
    post();
    EXPECT_TRUE(callbacks.waitForNamed(endName, before + 1)) << endName;
    return callbacks.lastStatus(endName);
  }
};

}  // namespace engine_testing
