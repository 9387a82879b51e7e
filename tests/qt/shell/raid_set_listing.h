#pragma once
// A RAID set over image files, made through the engine as the RAID window makes it and listed
// in the application's media list.
#include <QObject>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/engine_bridge.h"
#include "tests/qt/shell/shell_test_support.h"

namespace shell_testing {

// Reloads the engine's media and waits for the application to hear that it did.
inline bool reloadMedia(AppController& app, TL::Engine& engine) {
  bool reloaded = false;
  QObject context;
  QObject::connect(app.callbacks(), &QEngineCallbacks::engineMediaListDidReload, &context, [&] { reloaded = true; });
  engine.beginReloadMedia();
  return waitUntil([&] { return reloaded; }, 60000);
}

// Lists the member images, makes a striped set of them in that order under name, and lists
// it: true when every step went through.
inline bool listStripedSet(AppController& app, TL::Engine& engine, const std::vector<std::filesystem::path>& members,
                           int32_t stripe, const QString& name) {
  for (const auto& member : members)
    if (!engine.AddFileToScan(norvale::u8string(member.c_str()))) return false;
  if (!reloadMedia(app, engine)) return false;
  TL::RaidSetConfig config;
  config.type = 1;
  config.stripeSize = stripe;
  config.name = norvale::u8string(name.toUtf8().constData());
  for (const auto& member : members)
    for (const auto& disk : engine.CopyDisks())
      if (disk->filePath().bytes() == member.string()) config.members.push_back(disk);
  return config.members.size() == members.size() && engine.AddRaidSet(config) == 0 && reloadMedia(app, engine);
}

}  // namespace shell_testing
