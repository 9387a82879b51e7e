#pragma once
// The engine as benchmarks drive it: callbacks that let the caller wait for a command's
// end, an engine over a scratch folder, and walks over what a scan found.
#include <sys/resource.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/engine/tl_engine.h"
#include "common/error_list.h"
#include "common/log_file.h"

namespace bench {

class WaitingCallbacks : public TL::EngineCallbacks {
public:
  // The machine's drives are left out of the media list unless listDisks is set.
  bool engineShouldIgnoreDisk(TL::Disk*) override { return !listDisks; }
  void engineMediaListWillReload() override {}
  void engineMediaListDidReload() override { end(0); }
  void engineMediaScanWillStart() override {}
  void engineMediaScanDidFinish(int status) override {
    // Read on the engine's thread as the scan ends, before any later command records more.
    scanErrors = error_list_total();
    char* text = error_list_string();
    scanErrorText = text ? text : "";
    std::free(text);
    scanLosses = error_list_losses();
    scanLossTotal = error_list_loss_total();
    end(status);
  }
  void engineTreeInfoWillLoad() override {}
  void engineTreeInfoDidLoad(int status, TreeInfo) override { end(status); }
  void engineRecoverWillStart() override {}
  void engineRecoverDidFinish(int status, RecoverInfo info) override {
    recovered = info;
    end(status);
  }
  void engineRecoverNodeWillStart() override {}
  void engineRecoverNodeDidFinish(int status, const norvale::u8string&, bool) override { end(status); }
  void engineMediaTestWillStart() override {}
  void engineMediaTestDidFinish(int status, std::string, uint64_t) override { end(status); }
  void engineMediaCloneWillStart() override {}
  void engineMediaCloneDidFinish(int status, int64_t unwrittenBytes, int64_t unreadableBytes) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cloneUnwritten = unwrittenBytes;
      cloneUnreadable = unreadableBytes;
      cloneStatus_ = status;
      ++cloneEnds_;
    }
    end(status);
  }
  void engineMediaPartitionAndFormatWillStart() override {}
  void engineMediaPartitionAndFormatDidFinish(int status, const norvale::u8string&) override { end(status); }
  void engineScansDidChange() override {}
  void engineFMPrefsDidChange() override {}
  void engineMediaSlowReadDetected(const norvale::u8string&, int64_t, uint32_t) override {}
  void engineSearchWillStart() override {}
  void engineSearchDidFinish(int status, std::vector<SearchResult>) override { end(status); }
  void engineAutodetectRaidWillStart() override {}
  void engineAutodetectRaidProgress(int, int) override {}
  void engineAutodetectRaidDidFinish(int status, std::vector<TL::RaidAutodetectResult> results) override {
    raid = std::move(results);
    end(status);
  }

  // Posts through `post` and waits for the command's end: its status.
  int run(const std::function<void()>& post) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t before = ends_;
    lock.unlock();
    post();
    lock.lock();
    wake_.wait(lock, [&] { return ends_ > before; });
    return status_;
  }

  // Posts a clone through `post` and waits for the clone's own end (with the machine's
  // drives listed, a device's arrival may end a media reload meanwhile): its status.
  int runClone(const std::function<void()>& post) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t before = cloneEnds_;
    lock.unlock();
    post();
    lock.lock();
    wake_.wait(lock, [&] { return cloneEnds_ > before; });
    return cloneStatus_;
  }

  bool listDisks = false;
  RecoverInfo recovered{};
  // The engine errors the last scan recorded: their number and the list's text; and what
  // it could not read, a line each (the first of them), with their number.
  int64_t scanErrors = 0;
  std::string scanErrorText;
  std::vector<std::string> scanLosses;
  int64_t scanLossTotal = 0;
  // The last clone's bytes the destination did not take, and the source's bytes it could not
  // read (the copy holds the fill byte there).
  int64_t cloneUnwritten = 0;
  int64_t cloneUnreadable = 0;
  std::vector<TL::RaidAutodetectResult> raid;

private:
  void end(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    ++ends_;
    wake_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t ends_ = 0;
  int status_ = 0;
  uint64_t cloneEnds_ = 0;
  int cloneStatus_ = 0;
};

// An engine whose workspace and settings live in `folder`.
struct EngineSession {
  WaitingCallbacks callbacks;
  std::shared_ptr<TL::Engine> engine;
  // Where links to sources the engine cannot open by their own names are made.
  std::string linkFolder;

  // settings: the folder of settings.ini, the engine's own folder when empty. devices: the
  // engine lists the machine's drives (with callbacks.listDisks) and follows their arrivals.
  explicit EngineSession(const std::filesystem::path& folder, const std::filesystem::path& settings = {},
                         bool devices = false) {
    TL::EngineParams params;
    params.programName = "Tessaril";
    // The engine takes its folders as text: one it cannot take starts no engine.
    const std::filesystem::path& settingsFolder = settings.empty() ? folder : settings;
    for (const std::filesystem::path& given : {folder, settingsFolder})
      if (!TL::engineOpensPath(given.string())) {
        std::fprintf(stderr, "engine start failed: the folder %s is not UTF-8\n", log_name(given.string()).c_str());
        return;
      }
    params.homeDir = norvale::u8string(folder.string());
    params.callbacks = &callbacks;
    params.devices = devices;
    callbacks.listDisks = devices;
    params.workspaceBase = norvale::u8string(folder.string());
    params.settingsFolder = norvale::u8string(settingsFolder.string());
    linkFolder = (folder / "sources").string();
    norvale::u8string error;
    engine = TLEngine::create(params, error);
    if (!engine) std::fprintf(stderr, "engine start failed: %s\n", error.c_str());
  }

  // Adds files as the application's File > Add File to Scan does (disk images through their
  // reader, anything else as raw bytes), or a RAID set over them, and reloads; the disk
  // entry to scan, or null (with the reason on standard error) when a step failed. A file
  // whose name the engine cannot open by (not UTF-8) is added through a link in the
  // session's folder, named as the file with those bytes escaped.
  std::shared_ptr<TL::Disk> addSource(const std::vector<std::string>& files, int raidType,
                                      int32_t stripe) {
    std::vector<std::string> listed;
    for (const std::string& f : files) {
      listed.emplace_back();
      if (TL::addSourceFileBytes(*engine, f, linkFolder, &listed.back()) == TL::AddedSource::None) {
        std::fprintf(stderr, "cannot add %s\n", f.c_str());
        return nullptr;
      }
      if (listed.back() != f)
        std::fprintf(stderr, "%s is added as %s\n", log_name(f).c_str(), log_name(listed.back()).c_str());
    }
    if (callbacks.run([&] { engine->beginReloadMedia(); }) != 0) {
      std::fprintf(stderr, "media reload failed\n");
      return nullptr;
    }
    auto find = [&](const std::string& path) -> std::shared_ptr<TL::Disk> {
      for (const auto& d : engine->CopyDisks())
        if (d->filePath().bytes() == path || d->rawPath() == path) return d;
      return nullptr;
    };
    if (raidType == 0) return listed.size() == 1 ? find(listed[0]) : nullptr;
    TL::RaidSetConfig config;
    for (const std::string& f : listed) config.members.push_back(find(f));
    config.type = raidType;
    config.stripeSize = stripe;
    config.name = "Bench RAID";
    if (engine->AddRaidSet(config) != 0) {
      std::fprintf(stderr, "cannot make a RAID set of the files\n");
      return nullptr;
    }
    if (callbacks.run([&] { engine->beginReloadMedia(); }) != 0) {
      std::fprintf(stderr, "media reload failed\n");
      return nullptr;
    }
    return find("Bench RAID");
  }
};

struct TreeCounts {
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t bytes = 0;
};

// The walk below node with path as the one buffer of every item's path: a child's path is
// its parent's with the name appended, and cut back when the child is done. Built anew
// for every item (the parent's copied, then the name added), the paths of a large volume
// cost two heap blocks per item.
inline void walkInto(TL::Engine& engine, const TL::Node& node, std::string& path,
                     const std::function<void(const TL::Node&, const std::string&)>& visit) {
  const size_t base = path.size();
  for (const auto& child : engine.NodeChildren(node)) {
    path.resize(base);
    path.push_back('/');
    path.append(child->name());
    visit(*child, path);
    if (child->isFolder()) walkInto(engine, *child, path, visit);
  }
  path.resize(base);
}

// Walks a node's subtree depth first; `visit` sees every node with its path.
inline void walk(TL::Engine& engine, const TL::Node& node, const std::string& path,
                 const std::function<void(const TL::Node&, const std::string&)>& visit) {
  std::string buffer = path;
  walkInto(engine, node, buffer, visit);
}

// Peak resident memory of the process in MiB.
inline double peakMemoryMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace bench
