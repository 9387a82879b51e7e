#pragma once
// What the guided window's tests share: a real engine working in folders of the test's own
// (no device events) attached to the controller, the guided window opened on it, and the
// ways a person moves through it (a click on a row, on a scan tile, on Next).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "backend/engine/tl_engine.h"
#include "qt/dialogs/destination_folder.h"
#include "qt/guided/assisted_main_window.h"
#include "qt/guided/guided_pages.h"
#include "qt/guided/results_page.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/node_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "qt/shell/window_ports.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/shell/engine_attach.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"

namespace guided_testing {

// Every guided window test runs a real engine, whose media records stay listed.
inline const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

class QuietAnalytics : public AnalyticsClient {
public:
  void sendEvent(const QString& name, const QJsonObject&, bool) override { events << name; }
  bool enabled() const override { return false; }
  QStringList events;
};

// Files whose extension is "txt".
class TxtSearchOptions : public SearchOptionsView {
public:
  void setSearchSelectedFolderEnabled(bool) override {}
  bool run() override { return true; }
  SearchRequest request() const override {
    SearchRequest request;
    auto p = std::make_shared<SearchConditionExtensionParameters>();
    p->extension = norvale::u8string("txt");
    request.conditions = {{kSearchExtension, p}};
    request.matchAll = true;
    return request;
  }
  bool searchSelectedFolderOnly() const override { return false; }
};

inline void nameApplication(QCoreApplication& app) {
  app.setOrganizationName(QStringLiteral("Norvale Engineering, Inc."));
  app.setApplicationName(QStringLiteral("Tessaril"));
}

using shell_testing::attachEngine;

// The application a guided window test keeps for the whole program: its settings in the
// folder's "config", its analytics going nowhere, and a real engine working in the folder
// attached to it (null, with why in error, when it did not start).
inline AppController* newApplication(const std::filesystem::path& dir, AnalyticsClient* analytics,
                                     std::shared_ptr<TL::Engine>* engine, std::string* error) {
  shell_testing::settingsIn((dir / "config").string());
  static int argc = 1;
  static char name[] = "tessaril";
  static char* argv[] = {name, nullptr};
  auto* app = new AppController(argc, argv);
  nameApplication(*app);
  setAppAnalyticsClient(analytics);
  *engine = attachEngine(*app, dir, error);
  return app;
}

// Ends what newApplication made, with the modal hook the tests set.
inline void deleteApplication(AppController*& app, std::shared_ptr<TL::Engine>& engine) {
  setModalHook(nullptr);
  setAppAnalyticsClient(nullptr);
  engine.reset();
  delete app;  // shuts the engine down; the controller deletes its window
  app = nullptr;
}

inline AssistedMainWindow* openGuidedWindow(AppController& app) {
  app.createMenuBar(false);
  auto* window = new AssistedMainWindow(&app, app.engine());
  app.adoptMainWindow(window, false);
  window->resize(760, 600);
  window->show();
  window->start();
  return window;
}

inline bool idle(const std::shared_ptr<TL::Engine>& engine) {
  return shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 120000);
}

inline bool onPage(AssistedMainWindow* window, int id, int ms = 120000) {
  return shell_testing::waitUntil(
      [&] { return !window->pageStack().empty() && window->pageStack().back() == id && window->currentPage() == window->page(id); },
      ms);
}

// A click on the top-level row whose name or tooltip (the image's path) holds text, as a
// person picks it.
inline bool clickRow(QAbstractItemView* view, const QString& text) {
  QAbstractItemModel* model = view->model();
  for (int r = 0; r < model->rowCount(); ++r) {
    const QModelIndex index = model->index(r, 0);
    if (!index.data().toString().contains(text) && !index.data(Qt::ToolTipRole).toString().contains(text)) continue;
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
    return true;
  }
  QStringList names;
  for (int r = 0; r < model->rowCount(); ++r) names << model->index(r, 0).data().toString();
  ADD_FAILURE() << "no row holds " << text.toStdString() << " in " << names.join(", ").toStdString();
  return false;
}

// The window back on its welcome page as at its start, whatever page an earlier test left it
// on; false when the welcome page does not show.
inline bool restartAtWelcome(AssistedMainWindow* window) {
  // Every test chooses its medium itself: the media page keeps an earlier test's choice.
  if (auto* media = static_cast<MediaPage*>(window->page(AssistedMainWindow::kMedia)))
    media->treeView()->clearSelection();
  window->setPageStack({0});
  window->showPage(AssistedMainWindow::kStartup);
  window->engineMediaListDidReload();
  return onPage(window, AssistedMainWindow::kWelcome, 1000);
}

// From the welcome page to the scan page, the medium whose row holds text chosen on the way.
inline void toScanPageWith(AssistedMainWindow* window, const QString& text) {
  window->handleWelcomeAction(WelcomePage::kScan);
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kMedia, 1000));
  ASSERT_TRUE(clickRow(static_cast<MediaPage*>(window->page(AssistedMainWindow::kMedia))->treeView(), text));
  QTest::mouseClick(window->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kScan, 1000));
}

inline void clickTile(ScanSelector* selector, int id) {
  selector->repaint();  // the tiles learn where they are drawn when painted
  QTest::mouseClick(selector, Qt::LeftButton, {}, selector->tileRect(id).center());
}

// On the scan page: a click on the scan tile `type` and on Start; done once the results page
// shows and the engine is idle. why() (when given) says what else the window showed, should
// the results page not come.
inline void scanToResults(AssistedMainWindow* window, const std::shared_ptr<TL::Engine>& engine, int type = 1,
                          const std::function<std::string()>& why = {}) {
  clickTile(static_cast<ScanPage*>(window->page(AssistedMainWindow::kScan))->selector(), type);
  QTest::mouseClick(window->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kResults)) << (why ? why() : std::string());
  ASSERT_TRUE(idle(engine));
}

// On the results page: a check on the top row marks everything found under it, as a person
// does; done once the page's count of marked files is one `counted` accepts and the engine is
// idle.
inline void markTopRow(AssistedMainWindow* window, const std::shared_ptr<TL::Engine>& engine,
                       const std::function<bool(uint64_t)>& counted) {
  auto* results = static_cast<ScanResultsPage*>(window->page(AssistedMainWindow::kResults));
  QAbstractItemModel* files = results->model();
  const QModelIndex top = files->index(0, 0);
  ASSERT_TRUE(top.isValid());
  ASSERT_TRUE(shell_testing::waitUntil([&] { return files->setData(top, Qt::Checked, Qt::CheckStateRole); }, 60000));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return counted(results->markedFileCount()); }, 60000));
  ASSERT_TRUE(idle(engine));
}

// The guided window as it stands under a message box: the top bar's title and status, the
// Next button (Cancel while a command runs), End Early, and the progress page's bar.
struct UnderTheMessage {
  bool onProgressPage = false;
  QString title, status, next;
  bool nextEnabled = true;
  bool auxVisible = true;
  bool barBusy = true;  // a bar of unknown fraction, still moving
  bool barFull = false;
  double barFraction = -1;  // how far the bar stands, 0 to 1; -1 while busy
  QString line;             // the progress page's line over its bar
};

inline UnderTheMessage underTheMessage(AssistedMainWindow* window) {
  UnderTheMessage seen;
  seen.title = window->titleLabel()->text();
  seen.status = window->statusLabel()->text();
  seen.next = window->nextButton()->text();
  seen.nextEnabled = window->nextButton()->isEnabled();
  seen.auxVisible = window->auxButton()->isVisible();
  auto* progress = static_cast<ProgressPage*>(window->page(AssistedMainWindow::kProgress));
  seen.onProgressPage = progress && window->currentPage() == progress;
  if (progress) {
    const QProgressBar* bar = progress->summaryProgressBar();
    seen.line = progress->summaryLabel()->text();
    seen.barBusy = bar->minimum() == bar->maximum();
    seen.barFull = !seen.barBusy && bar->value() == bar->maximum();
    seen.barFraction = seen.barBusy ? -1 : double(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum());
  }
  return seen;
}

// What every ending says under its message: how it ended (never "in progress"), a bar that
// stands still, and a "Done" that is off where Cancel was.
inline void expectEnded(const UnderTheMessage& seen, const QString& status, bool full) {
  EXPECT_TRUE(seen.onProgressPage);
  EXPECT_EQ(seen.status, status);
  EXPECT_EQ(seen.next, QStringLiteral("Done"));
  EXPECT_FALSE(seen.nextEnabled);
  EXPECT_FALSE(seen.auxVisible);
  EXPECT_FALSE(seen.barBusy);
  EXPECT_EQ(seen.barFull, full);
}

inline void shoot(QWidget* window, const char* name) {
  QTest::qWait(30);
  window->grab().save(QString::fromLatin1(name));
}

// The box a recovery ended with and what stood under it.
struct RecoveryEnding {
  QString box;
  UnderTheMessage under;
};

// Answers the window's dialogs as a person who only reads: the box a recovery ends with
// ("Recovery ...") is kept in *ending, with what stood under it, the window photographed as
// <name>_page.png and the box, its details open, as <name>.png; every other box is answered
// Ok, every other dialog refused.
inline void catchRecoveryEnding(AssistedMainWindow* window, RecoveryEnding* ending, const QString& name) {
  setModalHook([window, ending, name](QDialog& dialog) {
    auto* message = qobject_cast<QMessageBox*>(&dialog);
    if (!message) return int(QDialog::Rejected);
    if (message->text().startsWith(QStringLiteral("Recovery "))) {
      ending->box = message->text();
      ending->under = underTheMessage(window);
      shoot(window, (name + QStringLiteral("_page.png")).toUtf8().constData());
      message->show();
      for (QAbstractButton* button : message->buttons())
        if (message->buttonRole(button) == QMessageBox::ActionRole) button->click();  // "Show Details..."
      QTest::qWait(50);
      message->grab().save(name + QStringLiteral(".png"));
    }
    return int(QMessageBox::Ok);
  });
}

// What a guided window test that recovers once stands on: an X display of its own, the
// application (newApplication in dir/"app") with the guided window open, the folder
// dir/"recovered" given whenever a destination is asked for, and the box the recovery ends with
// caught into ending (catchRecoveryEnding, photographed under name). reason() says why it could
// not be made. The test itself unsets the hooks and ends the application (deleteApplication)
// where it checks what they leave.
class RecoveringWindow {
  // First made, last gone: the display outlives the application, as in a test of its own.
  shell_testing::XDisplay display_;
  QuietAnalytics analytics_;
  std::string reason_;

public:
  RecoveringWindow(const std::filesystem::path& dir, const QString& name) : destination(dir / "recovered") {
    if (!display_.useForQt()) {
      reason_ = "Xvfb did not start";
      return;
    }
    std::string error;
    app = newApplication(dir / "app", &analytics_, &engine, &error);
    if (!engine) {
      reason_ = error.empty() ? "the engine did not start" : error;
      return;
    }
    installGuidedWindow();
    window = openGuidedWindow(*app);
    std::filesystem::create_directories(destination);
    DestinationFolder::setChooser(
        [at = destination](const QString&, const QString&) { return QString::fromStdString(at.string()); });
    catchRecoveryEnding(window, &ending, name);
  }
  RecoveringWindow(const RecoveringWindow&) = delete;
  RecoveringWindow& operator=(const RecoveringWindow&) = delete;

  const std::string& reason() const { return reason_; }

  const std::filesystem::path destination;
  std::shared_ptr<TL::Engine> engine;
  AppController* app = nullptr;
  AssistedMainWindow* window = nullptr;
  RecoveryEnding ending;
};

// With files marked: a click on Recover (Next); done once the box the recovery ended with was
// caught into ending (catchRecoveryEnding) and the engine is idle.
inline void recoverToTheEnding(AssistedMainWindow* window, const std::shared_ptr<TL::Engine>& engine,
                               const RecoveryEnding& ending) {
  QTest::mouseClick(window->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !ending.box.isEmpty(); }, 120000));
  ASSERT_TRUE(idle(engine));
}

}  // namespace guided_testing
