#pragma once
// A real engine for the window tests: working in folders below the test's own (no device
// events unless asked) and attached to the controller as the application attaches its engine.
#include <filesystem>
#include <memory>
#include <string>

#include "backend/engine/tl_engine.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"

namespace shell_testing {

// The engine below dir, attached to the controller; null with the engine's error text when
// it does not start. With devices, it lists the machine's drives (loop devices included)
// and follows their announcements.
inline std::shared_ptr<TL::Engine> attachEngine(AppController& app, const std::filesystem::path& dir,
                                                std::string* error, bool devices = false) {
  auto* callbacks = new QEngineCallbacks;  // the controller's, deleted after the engine's shutdown
  TL::EngineParams params;
  params.programName = "Tessaril";
  params.homeDir = norvale::u8string(dir.string().c_str());
  params.callbacks = callbacks;
  params.devices = devices;
  params.workspaceBase = norvale::u8string((dir / "base").string().c_str());
  params.settingsFolder = norvale::u8string((dir / "settings").string().c_str());
  std::filesystem::create_directories(dir / "base");
  std::filesystem::create_directories(dir / "settings");
  norvale::u8string message;
  std::shared_ptr<TL::Engine> engine = TLEngine::create(params, message);
  if (!engine) {
    *error = message.bytes();
    delete callbacks;
    return nullptr;
  }
  app.attachEngine(engine, callbacks, new MediaList(engine, callbacks));
  return engine;
}

}  // namespace shell_testing
