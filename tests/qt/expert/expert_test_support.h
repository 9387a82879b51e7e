#pragma once
// What the expert window's tests over the real engine share: the application's names, an
// engine working in folders of the test's own (no device events), the window opened on it,
// and the found-files tree read by name.
#include <QAbstractItemModel>
#include <QJsonObject>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/engine/tl_engine.h"
#include "qt/expert/expert_window.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "tests/qt/shell/engine_attach.h"
#include "tests/qt/shell/shell_test_support.h"

namespace expert_testing {

class QuietAnalytics : public AnalyticsClient {
public:
  void sendEvent(const QString&, const QJsonObject&, bool) override {}
  bool enabled() const override { return false; }
};

// Names the application as the shipped one does and keeps analytics quiet.
inline void nameApplication(AppController& app, QuietAnalytics* analytics) {
  app.setOrganizationName(QStringLiteral("Norvale Engineering, Inc."));
  app.setApplicationName(QStringLiteral("Tessaril"));
  setAppAnalyticsClient(analytics);
}

// The application as these tests start it once its settings are in place: the controller over
// a command line of its name alone, named as the shipped one, with analytics quiet.
struct TestApplication {
  TestApplication() { nameApplication(app, &analytics); }
  TestApplication(const TestApplication&) = delete;
  TestApplication& operator=(const TestApplication&) = delete;

  int argc = 1;
  char name[9] = "tessaril";
  char* argv[2] = {name, nullptr};
  QuietAnalytics analytics;
  AppController app{argc, argv};
};

using shell_testing::attachEngine;

// The expert window with the menu bar, shown at a size that fits its panes.
inline ExpertWindow* openExpertWindow(AppController& app, const std::shared_ptr<TL::Engine>& engine) {
  app.createMenuBar(true);
  auto* window = new ExpertWindow(&app, engine);
  app.adoptMainWindow(window, true);
  window->resize(1100, 700);
  window->show();
  return window;
}

// The row named `name` below parent, fetching the folder's children first. The model defers a
// fetch while the engine is busy (the window may still be finishing a command of its own just
// after a scan), so the fetch is retried until the row appears or a minute has passed.
inline QModelIndex childNamed(QAbstractItemModel* model, const QModelIndex& parent, const QString& name) {
  QModelIndex found;
  shell_testing::waitUntil(
      [&] {
        if (model->canFetchMore(parent)) model->fetchMore(parent);
        for (int r = 0; r < model->rowCount(parent); ++r)
          if (model->index(r, 0, parent).data().toString() == name) {
            found = model->index(r, 0, parent);
            return true;
          }
        return false;
      },
      60000);
  return found;
}

}  // namespace expert_testing
