#pragma once
// The application controller: one per process. It checks the machine (root, one instance,
// TLS support), creates the engine bridge, the engine and the media list, sends standard
// error into the log, asks for the end-user agreement, opens the main window and runs the
// event loop; its destructor shuts the engine down.
//
// The application runs as root (a desktop launcher starts it through pkexec); without root
// it refuses to start. Every refused start returns 1.
#include <QApplication>
#include <QPointer>
#include <functional>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

#include "backend/engine/engine.h"

class AnalyticsClient;
class CrashReporter;
class QMediaList;
class PlainMainWindow;
class Promotion;
class QEngineCallbacks;
class QMainWindow;
class QTranslator;
class UpdateChecker;

// Sends what is written to a stream (std::cerr) into the log, one information line per
// text line; a line feed alone logs nothing. Removing it logs a pending partial line and puts
// the stream's own buffer back.
class StdToLog : public std::streambuf {
public:
  explicit StdToLog(std::ostream& stream);
  ~StdToLog() override;
  StdToLog(const StdToLog&) = delete;
  StdToLog& operator=(const StdToLog&) = delete;

protected:
  int overflow(int ch) override;

private:
  void flushLine();

  std::ostream& stream_;
  std::streambuf* previous_;
  std::string line_;
  std::mutex mutex_;
};

// True when another process runs the executable of this one's file name (processes of
// other users included).
bool isAnotherInstanceRunning();
// Effective uid 0.
bool isUserAdministrator();
// The "failed to initialize" box with a detail text.
void showInitFailure(const QString& detail);

class AppController : public QApplication {
  Q_OBJECT
public:
  // What start-up asks of the machine, replaceable by tests.
  struct Hooks {
    std::function<bool()> isAdministrator = isUserAdministrator;
    std::function<bool()> isAnotherInstanceRunning = ::isAnotherInstanceRunning;
    // Adjusts the engine's start parameters before the engine is made.
    std::function<void(TL::EngineParams&)> adjustEngineParams;
    // Runs once the main window is open and started.
    std::function<void(AppController&)> windowOpened;
  };
  static Hooks& hooks();

  AppController(int& argc, char** argv);
  ~AppController() override;

  int run();
  std::shared_ptr<TL::Engine> createEngine(const QString& programName, std::string& errorText,
                                           QEngineCallbacks* callbacks);
  void openMainWindow(bool expert);
  void loadTranslations();

  std::shared_ptr<TL::Engine> engine() const { return engine_; }
  QMediaList* mediaList() const { return mediaList_; }
  QMainWindow* mainWindow() const;
  AnalyticsClient* analytics() const { return analytics_; }
  void showCrashReportResult(bool submitted);

  // The main window's state a test can read.
  QTranslator* appTranslator() const { return appTranslator_; }
  QTranslator* qtTranslator() const { return qtTranslator_; }
  QString language() const { return language_; }

public slots:
  void engineRecoverNodeDidFinish(int status, const NV::ustring& path, bool isPreview);
  void engineMediaSlowReadDetected(const NV::ustring& path, qint64 nearOffset, unsigned durationMS);

private:
  QString previewFileName_;
  std::shared_ptr<TL::Engine> engine_;
  QEngineCallbacks* callbacks_ = nullptr;
  QMediaList* mediaList_ = nullptr;
  AnalyticsClient* analytics_ = nullptr;
  PlainMainWindow* expertWindow_ = nullptr;
  PlainMainWindow* guidedWindow_ = nullptr;
  UpdateChecker* updater_ = nullptr;
  CrashReporter* crashReporter_ = nullptr;
  Promotion* promotion_ = nullptr;
  QTranslator* appTranslator_ = nullptr;
  QTranslator* qtTranslator_ = nullptr;
  QString language_;
  std::unique_ptr<StdToLog> stdToLog_;
};
