#pragma once
// A source on a failing drive, scanned and recovered through the engine's facade as the
// windows and the headless scan driver do: how the scan ended (status, errors, losses), what
// the recovery counted and wrote, and the helpers that find a file's bytes in an image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/engine/engine.h"
#include "backend/engine/tl_engine.h"
#include "common/error_list.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/test_support.h"

namespace failing_source {

// How a scan ended: its status, the engine errors it recorded, the error list and its losses,
// read on the engine's thread as the scan ends.
struct ScanEnd {
  int status = 1;
  int64_t errors = -1;
  std::string errorText;
  std::vector<std::string> losses;
};

// Runs one scan of the disk (1 quick, 3 deep) and says how it ended.
inline ScanEnd scanOnce(engine_testing::EngineHandle& h, const TL::Disk& disk, int type) {
  ScanEnd end;
  std::mutex mutex;
  h.callbacks.onEvent = [&](const std::string& name) {
    if (name != "ScanEnd") return;
    std::lock_guard<std::mutex> lock(mutex);
    end.errors = error_list_total();
    char* text = error_list_string();
    end.errorText = text ? text : "";
    std::free(text);
    end.losses = error_list_losses();
  };
  end.status = h.run(
      [&] {
        if (type == 1)
          h.engine->beginQuickScan(disk);
        else
          h.engine->beginDeepScan(disk);
      },
      "ScanEnd");
  h.callbacks.onEvent = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  return end;
}

// Adds the file as File > Add File to Scan does (a disk image through its reader) and returns
// its disk entry, null when it is not listed.
inline std::shared_ptr<TL::Disk> addSource(engine_testing::EngineHandle& h, const std::filesystem::path& source) {
  if (TL::addSourceFile(*h.engine, norvale::u8string(source.string().c_str())) == TL::AddedSource::None)
    return nullptr;
  return h.reloadAndFind(source);
}

// Frees the media records the engines made (they stay listed after an engine ends, as in
// the application): an image among them holds its file open, and a served file must be let
// go before its mount is taken away.
inline void freeListedMedia() { engine_testing::FreeListedMedia().TearDown(); }

// What a scan and the recovery of everything it found left.
struct Recovered {
  ScanEnd scan;
  int status = 1;   // the recovery's
  RecoverInfo info;
  // The recovered files by name (the last part of their path), with their bytes.
  std::map<std::string, std::string> files;
};

// Quick-scans the source (added as a file, an image through its reader) with a new engine,
// marks everything the scan found and recovers it into out.
// The engine's media records are freed at the end.
inline Recovered scanAndRecoverAll(const std::filesystem::path& source, const std::filesystem::path& out) {
  Recovered r;
  [&] {
    engine_testing::EngineHandle h;
    const auto disk = addSource(h, source);
    EXPECT_TRUE(disk) << source;
    if (!disk) return;
    r.scan = scanOnce(h, *disk, 1);
    if (r.scan.status != 0) return;
    const auto scans = h.engine->CopyScans();
    EXPECT_EQ(scans.size(), 1u);
    if (scans.size() != 1) return;
    for (const auto& root : h.engine->ScanChildren(*scans[0]))
      EXPECT_EQ(h.engine->SelectNode({Keyref::fromValue(root->keyref()), Keyref{-1, 0xff}}, 1), 0);
    RecoverSettings settings;
    settings.destination = norvale::u8string(out.string().c_str());
    settings.merge = true;
    r.status = h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd");
    r.info = h.callbacks.recoverInfo;
  }();
  freeListedMedia();
  if (std::filesystem::is_directory(out))
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
      if (entry.is_regular_file()) r.files[entry.path().filename().string()] = testing_support::readFile(entry.path());
  return r;
}

// How often the drive was asked for the sector at `at` on its own and failed.
template <class Fuse>
size_t askedAlone(const Fuse& fuse, int64_t at) {
  size_t n = 0;
  for (const auto& [offset, size] : fuse.failedReads()) n += offset == at && size == 512;
  return n;
}

}  // namespace failing_source
