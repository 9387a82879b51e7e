#pragma once
// What the windows' road tests over the real engine share: the application controller with
// an engine in folders of the test's own, small images laid out from real files, and deep
// scans run and read back through the engine interface.
#include <QCoreApplication>
#include <QObject>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/engine/tl_engine.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "tests/qt/shell/engine_attach.h"
#include "tests/qt/shell/shell_test_support.h"

namespace prefs_testing {

namespace fs = std::filesystem;

// The controller as the application runs it, named as the shipped one.
struct RoadApplication {
  RoadApplication() {
    app.setOrganizationName(QStringLiteral("Norvale Engineering, Inc."));
    app.setApplicationName(QStringLiteral("Tessaril"));
  }
  int argc = 1;
  char name[9] = "tessaril";
  char* argv[2] = {name, nullptr};
  AppController app{argc, argv};
};

using shell_testing::attachEngine;

// Runs a shell command line of the test's own making; true when it exited with 0.
inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Writes the files one after another at 4 KiB-aligned offsets behind 8 KiB of zeros, with
// zeros between and after them: the image a deep scan carves them from.
inline bool layOut(const fs::path& image, const std::vector<fs::path>& files) {
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  std::string bytes(8192, '\0');
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.empty()) return false;
    bytes += content;
    bytes.resize((bytes.size() + 4095) / 4096 * 4096 + 4096, '\0');
  }
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

// Adds the image as a source and reloads: its disk entry, or null.
inline std::shared_ptr<TL::Disk> addImage(AppController& app, TL::Engine& engine, const fs::path& image) {
  if (!engine.AddFileToScan(norvale::u8string(image.string().c_str()))) return nullptr;
  bool reloaded = false;
  QObject context;
  QObject::connect(app.callbacks(), &QEngineCallbacks::engineMediaListDidReload, &context, [&] { reloaded = true; });
  engine.beginReloadMedia();
  if (!shell_testing::waitUntil([&] { return reloaded; }, 60000)) return nullptr;
  for (const auto& disk : engine.CopyDisks())
    if (disk->filePath().bytes() == image.string()) return disk;
  return nullptr;
}

inline void collectNames(TL::Engine& engine, const std::vector<std::shared_ptr<TL::Node>>& nodes,
                         std::vector<std::string>* names) {
  for (const auto& node : nodes) {
    if (node->isFolder())
      collectNames(engine, engine.NodeChildren(*node), names);
    else
      names->push_back(node->name());
  }
}

// Forgets earlier scans, deep-scans the disk and returns the names of the files found.
inline std::vector<std::string> deepScan(AppController& app, TL::Engine& engine, const TL::Disk& disk) {
  engine.DeleteAllScans();
  bool finished = false;
  QObject context;
  QObject::connect(app.callbacks(), &QEngineCallbacks::engineMediaScanDidFinish, &context,
                   [&](int) { finished = true; });
  engine.beginDeepScan(disk);
  std::vector<std::string> names;
  if (!shell_testing::waitUntil([&] { return finished && engine.state() == TL::kEngineIdle; }, 300000)) return names;
  for (const auto& scan : engine.CopyScans()) collectNames(engine, engine.ScanChildren(*scan), &names);
  return names;
}

inline size_t countEnding(const std::vector<std::string>& names, const std::string& suffix) {
  return size_t(std::count_if(names.begin(), names.end(), [&](const std::string& n) {
    if (n.size() < suffix.size()) return false;
    std::string tail = n.substr(n.size() - suffix.size());
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return tail == suffix;
  }));
}

inline std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

}  // namespace prefs_testing
