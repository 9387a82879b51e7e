#pragma once
// The main window of the guided (standard) mode: one task at a time on a row of pages. The
// window owns the frame (top bar with image, title and status; action bar with Back, a
// status text, an auxiliary button and Next), the stack of page ids that Back walks, the
// start of the long engine commands and the reaction to the engine's ends.
//
// Page ids: 0 start-up, 1 welcome, 2 media, 3 scan, 4 progress, 5 (unused here: no recovery
// drive is written on this system), 6 results, 7 clone, 8 recovery drive.
//
// The guided road keeps one set of results: a new scan replaces the scans this window made
// (guided_scans in results_page.h, by key and start time), never one made in the advanced
// window, and only after the person said yes. Deleting a large scan takes a while, so the
// deletion runs off the GUI thread, with Back hidden and Next off, and the scan starts once
// it is done. The progress of a recovery or a clone is titled with the source it reads.
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "qt/guided/base_page.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/main_window.h"

class ClonePage;
class EmberlinePage;
class MediaPage;
class ProgressPage;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class ScanPage;
class ScanResultsPage;
class StartupPage;
class WelcomePage;

class AssistedMainWindow : public MainWindow, public AssistedController {
  Q_OBJECT
  Q_INTERFACES(AssistedController)
public:
  enum PageId { kStartup = 0, kWelcome, kMedia, kScan, kProgress, kEmberlineProgress, kResults, kClone, kEmberline };

  AssistedMainWindow(AppController* controller, std::shared_ptr<TL::Engine> engine);
  ~AssistedMainWindow() override;

  // ---- MainWindow ----
  SelectedMedium selectedMedium() override;
  SelectedFoundNode selectedFoundNode() override;
  void start() override;

  // ---- AssistedController ----
  void setTitle(const QString& title) override;
  void setImage(const QPixmap& pixmap) override;
  bool showSelectedMedia() override;
  void showMedia(const std::shared_ptr<MediaItem>& item) override;
  void setStatus(const QString& status) override;
  void setActionText(const QString& text) override;
  void setActionBarVisible(bool visible) override;
  void setNextEnabled(bool enabled) override;
  void setNextText(const QString& text) override;
  void next() override;
  void setBackVisible(bool visible) override;
  void back() override;
  void showProgress(int mode, BasePage* listener) override;
  void showResults() override;
  void showEmberline() override;
  AppController* appController() override { return controller(); }
  QPushButton* auxButton() override { return auxButton_; }

  void showPage(int id);
  void startScan();
  void startRecovery();
  void startClone();
  void createRecoveryDrive();

  // For tests.
  const std::vector<int>& pageStack() const { return stack_; }
  void setPageStack(std::vector<int> stack) { stack_ = std::move(stack); }
  BasePage* currentPage() const { return current_; }
  BasePage* page(int id) const;
  ElidedLabel* titleLabel() const { return titleLabel_; }
  QLabel* statusLabel() const { return topStatusLabel_; }
  QLabel* actionLabel() const { return actionLabel_; }
  QPushButton* backButton() const { return backButton_; }
  QPushButton* nextButton() const { return nextButton_; }
  QToolButton* previewButton() const { return previewButton_; }
  QToolButton* searchButton() const { return searchButton_; }
  QWidget* actionBar() const { return actionBar_; }
  // True while the guided scans a new scan replaces are being deleted, once it has results.
  bool isReplacingScans() const { return replacing_; }

public slots:
  void handleWelcomeAction(int action);
  void on_backButton_clicked();
  void on_nextButton_clicked();
  void engineMediaListDidReload();
  void engineMediaScanWillStart();
  void engineMediaScanDidFinish(int status, const ScanLosses& losses = ScanLosses());
  void engineRecoverWillStart();
  void engineRecoverDidFinish(int status, const RecoverInfo& info);
  void engineMediaCloneWillStart();
  void engineMediaCloneDidFinish(int status, qint64 unwrittenBytes, qint64 unreadableBytes = 0);
  void engineScansDidChange();

protected:
  QString recoverySourceName() override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  BasePage* makePage_(int id);
  void switchTo_(int id, BasePage* page);
  void beginScan_(int type, const std::shared_ptr<TL::Disk>& disk);
  // Leaves the progress page for the page the command was started from.
  void leaveProgress_();
  // The source chosen on the media page went away (or none is chosen) while the person is on
  // a later step: the media page shows again, saying so, so that the next step never starts
  // without a source.
  bool chosenSourceGone_() const;
  void leadBackToSources_();
  // Deletes the scans in replaced_ off the GUI thread, then calls then.
  void removeReplacedScans_(std::function<void()> then);

  QWidget* topWidget_ = nullptr;
  QLabel* imgLabel_ = nullptr;
  ElidedLabel* titleLabel_ = nullptr;
  QLabel* topStatusLabel_ = nullptr;
  QStackedWidget* stackedWidget_ = nullptr;
  QFrame* actionBarTopLine_ = nullptr;
  QWidget* actionBar_ = nullptr;
  QPushButton* backButton_ = nullptr;
  QLabel* actionLabel_ = nullptr;
  QPushButton* auxButton_ = nullptr;
  QPushButton* nextButton_ = nullptr;
  QToolButton* previewButton_ = nullptr;
  QToolButton* searchButton_ = nullptr;
  class QSpacerItem* imgSpacer_ = nullptr;

  BasePage* current_ = nullptr;
  StartupPage* startupPage_ = nullptr;
  WelcomePage* welcomePage_ = nullptr;
  MediaPage* mediaPage_ = nullptr;
  ScanPage* scanPage_ = nullptr;
  ProgressPage* progressPage_ = nullptr;
  ScanResultsPage* resultsPage_ = nullptr;
  ClonePage* clonePage_ = nullptr;
  EmberlinePage* emberlinePage_ = nullptr;
  std::vector<int> stack_;
  // The keys of the saved scans when the running guided scan started: the new one is
  // remembered as the window's own.
  std::vector<std::pair<int64_t, int64_t>> scansBefore_;
  // The guided scans the running scan replaces: deleted once it has results.
  std::vector<std::shared_ptr<TL::Scan>> replaced_;
  bool replacing_ = false;
  bool scanStarted_ = false;  // a scan this window started has not ended yet
  QString recoverFolder_;  // the folder the running recovery was given
  uint64_t recoverAsked_ = 0;  // and the number of files marked for it
};

// Installs the guided window as the controller's window of the standard mode (keeping the
// maker of the advanced window), and the no-drive help window as the help port.
void installGuidedWindow();
