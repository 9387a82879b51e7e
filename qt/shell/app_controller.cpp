#include "qt/shell/app_controller.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTranslator>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <exception>
#include <iostream>
#include <unistd.h>

#include "backend/engine/tl_engine.h"
#include "common/build_info.h"
#include "common/localized_string.h"
#include "common/log.h"
#include "common/online/http_client.h"
#include "qt/appdata/app_data_updater.h"
#include "qt/shell/about_dialogs.h"
#include "qt/shell/app_services.h"
#include "qt/shell/app_style.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "qt/shell/plain_main_window.h"
#include "qt/shell/progress_display.h"
#include "qt/shell/window_ports.h"

// ---- Standard error into the log ----

StdToLog::StdToLog(std::ostream& stream) : stream_(stream), previous_(stream.rdbuf()) {
  stream_.rdbuf(this);
}

StdToLog::~StdToLog() {
  flushLine();
  stream_.rdbuf(previous_);
}

int StdToLog::overflow(int ch) {
  if (ch == traits_type::eof()) return traits_type::not_eof(ch);
  if (ch == '\n') {
    flushLine();
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    line_.push_back(static_cast<char>(ch));
  }
  return ch;
}

void StdToLog::flushLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (line_.empty()) return;
  NV::log::log<3>("%s", line_.c_str());
  line_.clear();
}

// ---- Machine checks ----

bool isUserAdministrator() { return ::geteuid() == 0; }

namespace {

// The file name of a process's executable: from its /proc link, or, where that link can't be
// read, from the command name the kernel keeps (cut to 15 bytes).
std::string executableName(const std::string& procDir, bool* truncated) {
  *truncated = false;
  char buffer[4096];
  const ssize_t n = ::readlink((procDir + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (n > 0) {
    std::string path(buffer, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  FILE* comm = std::fopen((procDir + "/comm").c_str(), "re");
  if (!comm) return {};
  char name[64] = {};
  const bool read = std::fgets(name, sizeof name, comm) != nullptr;
  std::fclose(comm);
  if (!read) return {};
  std::string text(name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  *truncated = true;
  return text;
}

}  // namespace

bool isAnotherInstanceRunning() {
  bool ownTruncated = false;
  const std::string own = executableName("/proc/self", &ownTruncated);
  if (own.empty()) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  int count = 0;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    bool truncated = false;
    const std::string other = executableName("/proc/" + name, &truncated);
    if (other.empty()) continue;
    if (truncated ? own.compare(0, 15, other) == 0 && other.size() == std::min<size_t>(own.size(), 15)
                  : other == own)
      ++count;
  }
  ::closedir(proc);
  return count > 1;
}

namespace {

int showRefusal(const QString& text, bool exitButton) {
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), text,
                  exitButton ? QMessageBox::NoButton : QMessageBox::Ok);
  if (exitButton) box.addButton(AppController::translate("AppController", "Exit"), QMessageBox::AcceptRole);
  return execModal(box);
}

}  // namespace

void showInitFailure(const QString& detail) {
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                  AppController::translate("AppController",
                                           "%1 has failed to initialize. Please contact %2 for support.")
                      .arg(QCoreApplication::applicationName(), QString::fromUtf8(build_info_company())));
  if (!detail.isEmpty()) box.setInformativeText(detail);
  box.addButton(AppController::translate("AppController", "Exit"), QMessageBox::AcceptRole);
  execModal(box);
}

// ---- Controller ----

namespace {
// The line numbers of the controller's own trace lines are fixed: support tooling that reads
// logs finds the start banner and the shutdown failures by them.
constexpr int kStartLine = 789;
constexpr int kShutdownErrorLine = 245;
constexpr int kShutdownUnknownLine = 247;
}  // namespace

AppController::Hooks& AppController::hooks() {
  static Hooks hooks;
  return hooks;
}

AppController::AppController(int& argc, char** argv) : QApplication(argc, argv) {
  NV::net::http::restart();  // a run after an earlier controller's shutdown may send again
  updater_ = new NullUpdateChecker;
  promotion_ = new NullPromotion;
  setupApplicationStyle();
}

AppController::~AppController() {
  // The last event and every request still in the background get one second in all.
  const auto leaveBy = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The previewers and web viewers still open go first: the engine's shutdown deletes the
  // files they show, and nothing started here may outlive the application.
  endChildPrograms();
  try {
    if (analytics_) analytics_->sendEvent(QStringLiteral("quit"), {}, false);
    if (engine_) engine_->Shutdown();
  } catch (const std::exception& e) {
    std::cerr << "appcontroller(" << kShutdownErrorLine << "): " << e.what() << "\n";
  } catch (...) {
    std::cerr << "appcontroller(" << kShutdownUnknownLine << ")\n";
  }
  closeProgressDialog();
  delete expertWindow_;  // with the menu bar it adopted
  delete guidedWindow_;
  if (!menuBarAdopted_) delete menuBar_;
  allocationBlocks_.reset();
  driveFailure_.reset();
  for (QPointer<QWidget>* kept : {&preferences_, &logViewer_, &typesmith_, &testsWindow_, &noDriveHelp_})
    delete kept->data();
  delete promotion_;
  delete crashReporter_;
  delete updater_;
  setAppAnalyticsClient(nullptr);
  delete analytics_;
  // Requests still in the background are cancelled; leaving waits for them at most a second.
  NV::net::http::shutdown(std::max(std::chrono::milliseconds(0),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       leaveBy - std::chrono::steady_clock::now())));
  delete mediaList_;
  engine_.reset();
  delete callbacks_;  // the engine, which held it, is gone
}

QMainWindow* AppController::mainWindow() const { return openWindow(); }

MainWindow* AppController::openWindow() const { return expertWindow_ ? expertWindow_ : guidedWindow_; }

int AppController::run() {
  // Identity; the settings are keyed by the organisation and application names from here.
  setApplicationName(QString::fromUtf8(build_info_product()));
  setApplicationVersion(QString::fromUtf8(build_info_version()));
  setOrganizationName(QString::fromUtf8(build_info_company()));
  setOrganizationDomain(QString::fromUtf8(build_info_domain()));

  // Where application data is found: the versioned data folder, then beside the program.
  const QString dataFolder =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + '/' + applicationVersion();
  {
    AppDataConfig config;
    config.load(dataFolder, applicationDirPath());
    AppDataConfig::reload(config);
  }
  // Off unless the person turned it on and named a download host: no address is built in.
  const QString downloadBase =
      QSettings().value(QStringLiteral("UpdateApplicationData"), false).toBool()
          ? appDataBaseUrl(QSettings().value(QStringLiteral("DownloadURL")).toString(), applicationVersion())
          : QString();

  // Translations, the data version that tells whether an update brought new ones, Qt's
  // messages into the log.
  loadTranslations();
  const QString configVersion = AppDataConfig::current()->version();
  qInstallMessageHandler(qtMessageHandler);
  setAttribute(Qt::AA_UseHighDpiPixmaps);

  // Analytics (sending only once the person turned it on) and the crash reporter.
  {
    QSettings settings;
    analytics_ =
        new ServiceAnalyticsClient(settings.value(QStringLiteral("SubmitAnalytics"), false).toBool(), serviceEndpoint());
  }
  setAppAnalyticsClient(analytics_);
  analytics_->sendEvent(QStringLiteral("launch"), {}, true);
  if (serviceFactories().crashReporter) crashReporter_ = serviceFactories().crashReporter(*this).release();
  if (!crashReporter_) crashReporter_ = new NullCrashReporter;
  if (const auto& make = updateAndPromotionMakers().updateChecker) {
    delete updater_;
    updater_ = make();
  }
  if (const auto& make = updateAndPromotionMakers().promotion) {
    delete promotion_;
    promotion_ = make();
  }

  // The refusals: not an administrator, or another copy running.
  if (!hooks().isAdministrator()) {
    showRefusal(tr("%1 must be launched as an administrator.").arg(applicationName()), true);
    return 1;
  }
  if (hooks().isAnotherInstanceRunning()) {
    const QString product = QString::fromUtf8(build_info_product());
    showRefusal(tr("Only one copy of %1 can be open at once. Please make sure %2 is not running with "
                   "other logged-in users.")
                    .arg(product, product),
                true);
    return 1;
  }

  // The bridge, the engine, the media list.
  callbacks_ = new QEngineCallbacks;
  std::string errorText;
  engine_ = createEngine(applicationName(), errorText, callbacks_);
  if (!engine_) {
    showInitFailure(QString::fromStdString(errorText));
    return 1;
  }
  attachEngine(engine_, callbacks_, new MediaList(engine_, callbacks_));

  // Standard error into the log.
  stdToLog_ = std::make_unique<StdToLog>(std::cerr);
  std::cerr << "appcontroller(" << kStartLine << "): *** " << applicationFilePath() << " ***\n";
  NV::log::log<3>("Qt %s", qVersion());

  // Application data, brought up to date behind a small dialog (the updater's deadline
  // bounds the wait).
  {
    QDialog wait(nullptr, Qt::Popup);
    auto* layout = new QVBoxLayout(&wait);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(new QLabel(tr("Initializing application..."), &wait));
    AppDataUpdater updater(downloadBase);
    int pending = 1;
    connect(&updater, &AppDataUpdater::finished, &wait, [&pending, &wait] {
      if (--pending == 0) wait.done(0);
    });
    updater.start();
    wait.exec();
  }
  if (AppDataConfig::current()->version() != configVersion) loadTranslations();

  // The end-user agreement.
  if (!acceptLicenseAgreement(localizedResourcePath(QStringLiteral("license/eula.txt")))) {
    stdToLog_.reset();
    return 1;
  }

  // The main window.
  const bool expert = isExpertMode();
  createMenuBar(expert);
  openMainWindow(expert);
  installEventFilter(this);
  connect(callbacks_,
          &QEngineCallbacks::engineRecoverNodeDidFinish, this,
          &AppController::engineRecoverNodeDidFinish);
  connect(callbacks_,
          &QEngineCallbacks::engineMediaSlowReadDetected,
          this, &AppController::engineMediaSlowReadDetected);

  // Background services: each goes to the network only when the person turned it on.
  if (QSettings().value(QStringLiteral("AutomaticallyCheckForUpdates"), false).toBool())
    updater_->checkInBackground();
  crashReporter_->setCompletionHandler([this](bool submitted) { showCrashReportResult(submitted); });
  crashReporter_->submitPendingReports();
  promotion_->check(QString());

  if (hooks().windowOpened) hooks().windowOpened(*this);
  const int result = exec();
  NV::log::log<3>("Event loop ended (%d)", result);
  stdToLog_.reset();
  return result;
}

std::shared_ptr<TL::Engine> AppController::createEngine(const QString& programName, std::string& errorText,
                                                        QEngineCallbacks* callbacks) {
  TL::EngineParams params;
  params.programName = norvale::u8string(programName.toUtf8().constData());
  params.homeDir = norvale::u8string(QDir::toNativeSeparators(QDir::homePath()).toUtf8().constData());
  params.callbacks = callbacks;
  params.firstFlag = true;
  params.devices = true;
  params.firstText = emptyText();
  params.workspaceBase = norvale::u8string(
      QDir::toNativeSeparators(
          QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).absolutePath())
          .toUtf8()
          .constData());
  if (hooks().adjustEngineParams) hooks().adjustEngineParams(params);
  norvale::u8string error;
  std::shared_ptr<TL::Engine> engine = TLEngine::create(params, error);
  errorText = error.bytes();
  return engine;
}

void AppController::openMainWindow(bool expert) {
  appAnalyticsClient()->sendEvent(expert ? QStringLiteral("open_expert_window") : QStringLiteral("open_guided_window"),
                                  {}, true);
  // The guided window is not built yet: without a maker the plain window stands in.
  MainWindow* window = hooks().makeMainWindow ? hooks().makeMainWindow(*this, expert) : nullptr;
  if (!window) window = new PlainMainWindow(this, mediaList_, engine_, expert);
  adoptMainWindow(window, expert);
  window->show();
  window->start();
}

void AppController::adoptMainWindow(MainWindow* window, bool expert) {
  (expert ? expertWindow_ : guidedWindow_) = window;
  if (menuBar_ && !menuBarAdopted_) {
    window->setMenuBar(menuBar_);
    menuBarAdopted_ = true;
  }
}

void AppController::loadTranslations() {
  const auto config = AppDataConfig::current();
  QString language;
  QFile settingsFile(config->resolve(QStringLiteral("application/settings.json")));
  if (settingsFile.open(QIODevice::ReadOnly))
    language = QJsonDocument::fromJson(settingsFile.readAll()).object().value(QStringLiteral("lang")).toString();
  if (language.isEmpty()) {
    const QStringList parts = QLocale::system().name().split('_');
    language = parts.size() == 2 && !parts.first().isEmpty() ? parts.first() : QStringLiteral("en");
  }
  language_ = language;

  delete qtTranslator_;
  qtTranslator_ = new QTranslator(this);
  if (qtTranslator_->load(QStringLiteral("qtbase_") + language,
                          config->fallbackFolder() + QStringLiteral("/locale/") + language +
                              QStringLiteral("/translations"))) {
    installTranslator(qtTranslator_);
  } else {
    delete qtTranslator_;
    qtTranslator_ = nullptr;
  }
  delete appTranslator_;
  appTranslator_ = new QTranslator(this);
  if (appTranslator_->load(language,
                           config->resolve(QStringLiteral("locale/") + language + QStringLiteral("/translations")))) {
    installTranslator(appTranslator_);
  } else {
    delete appTranslator_;
    appTranslator_ = nullptr;
  }
  refreshLocalizedUnitNames();
  setCurrentLanguage(language);
}

void AppController::showCrashReportResult(bool submitted) {
  if (submitted)
    Notifications::showToast(tr("Crash Report Submitted"), tr("Thank you for your submission."));
  else
    Notifications::showToast(tr("Failed to Submit Crash Report"),
                             tr("Please connect to the Internet to complete submission."));
}

