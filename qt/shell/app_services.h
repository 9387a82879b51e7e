#pragma once
// The services that start-up calls: usage analytics (real: ServiceAnalyticsClient, off until
// the person turns it on), the crash reporter, the update checker, desktop notifications,
// promotions and the application-data updater. Those whose real implementations come later
// are small interfaces with a do-nothing implementation named as such (Null...); none of
// those makes a network request.
//
// The update checker and promotions are real in qt/promo (made through the makers below,
// both off until the person turns them on); the application-data updater and AppDataConfig,
// which says where application-data files are found, live in qt/appdata.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "common/online/analytics_client.h"
#include "common/online/service_endpoint.h"
#include "qt/appdata/app_data_config.h"

class AnalyticsClient {
public:
  virtual ~AnalyticsClient() = default;
  virtual void sendEvent(const QString& name, const QJsonObject& properties, bool async) = 0;
  virtual bool enabled() const = 0;
  // Switches sending (the preferences' usage-sharing box); returns the previous state.
  virtual bool setEnabled(bool enable) { return enabled(); }
};

// Records nothing and sends nothing.
class NullAnalyticsClient : public AnalyticsClient {
public:
  explicit NullAnalyticsClient(bool enabled) : enabled_(enabled) {}
  void sendEvent(const QString&, const QJsonObject&, bool) override {}
  bool enabled() const override { return enabled_; }
  bool setEnabled(bool enabled) override {
    const bool was = enabled_;
    enabled_ = enabled;
    return was;
  }

private:
  bool enabled_;
};

// The web service's address from the settings: "ServiceURL" ("https://host[:port]"; empty,
// the default, means no service at all) and "ServiceCAFile" (a certificate authority to
// trust instead of the system's). Nothing of it is compiled in.
NV::net::ServiceEndpoint serviceEndpoint();

// The usage analytics of the web service (common/online/analytics_client.h) behind the
// front end's interface. Sending is off unless the person turned it on ("SubmitAnalytics",
// default false); events are logged either way. "launch" carries the clock check and
// "quit" waits at most a second.
class ServiceAnalyticsClient : public AnalyticsClient {
public:
  ServiceAnalyticsClient(bool enabled, NV::net::ServiceEndpoint endpoint);
  ~ServiceAnalyticsClient() override;
  void sendEvent(const QString& name, const QJsonObject& properties, bool async) override;
  bool enabled() const override;
  bool setEnabled(bool enable) override;
  NV::net::AnalyticsClient& client() { return *client_; }

private:
  std::unique_ptr<NV::net::AnalyticsClient> client_;
};

class CrashReporter {
public:
  virtual ~CrashReporter() = default;
  // Where a finished submission is reported (true: submitted).
  virtual void setCompletionHandler(std::function<void(bool)> handler) = 0;
  virtual void submitPendingReports() = 0;
};

// Keeps no reports and submits none.
class NullCrashReporter : public CrashReporter {
public:
  void setCompletionHandler(std::function<void(bool)>) override {}
  void submitPendingReports() override {}
};

class UpdateChecker {
public:
  virtual ~UpdateChecker() = default;
  virtual void checkInBackground() = 0;
  // Whether checkNow does anything; the menu entry is disabled otherwise.
  virtual bool canCheckNow() const { return false; }
  virtual void checkNow() {}
};

// Never checks.
class NullUpdateChecker : public UpdateChecker {
public:
  void checkInBackground() override {}
};

class Promotion {
public:
  virtual ~Promotion() = default;
  virtual void check(const QString& text) = 0;
};

// Shows no promotion.
class NullPromotion : public Promotion {
public:
  void check(const QString&) override {}
};

// Makers of the real update checker and promotion service, set by their library before the
// controller runs (main.cpp); the controller calls them once the application's name (and so
// its settings) is known. Empty: the do-nothing stand-ins above.
struct UpdateAndPromotionMakers {
  std::function<UpdateChecker*()> updateChecker;
  std::function<Promotion*()> promotion;
};
UpdateAndPromotionMakers& updateAndPromotionMakers();

// Desktop notifications: handed to the installed sink (see ServiceFactories), else written
// to the log.
namespace Notifications {
void showToast(const QString& title, const QString& text);
}

struct RecoverInfo;

// What a main window tells the person when a long scan or recovery ends (a toast or an
// e-mail, as the person asked). One per main window.
class CompletionNotifier {
public:
  virtual ~CompletionNotifier() = default;
  // An operation started now (its duration decides whether it is worth a notification).
  virtual void markStart() = 0;
  // headline and detail: the window's message for the status (both empty when it shows
  // none), so that every report of the end says the same.
  virtual void scanFinished(const QString& mediaName, int status, const QString& headline,
                            const QString& detail) = 0;
  // headline: the window's headline ("Recovery Complete", "Recovery Incomplete", "Recovery
  // Failed"); errorText: its text of the failures and the error, empty for a whole success.
  virtual void recoveryFinished(const QString& headline, const QString& mediaName, const QString& errorText,
                                const RecoverInfo& info) = 0;
  // A read failure the drive-failure window gave a notice for; first: the window's first report.
  virtual void readFailure(const QString& title, const QString& text, bool first) {
    (void)title;
    (void)text;
    (void)first;
  }
};

// Writes each notification to the log.
class LogCompletionNotifier : public CompletionNotifier {
public:
  void markStart() override {}
  void scanFinished(const QString& mediaName, int status, const QString& headline, const QString& detail) override;
  void recoveryFinished(const QString& headline, const QString& mediaName, const QString& errorText,
                        const RecoverInfo& info) override;
};

class AppController;

// Where the real services come from: filled once at start, before the controller is made,
// by the library that implements them. An empty entry leaves the do-nothing form in place.
struct ServiceFactories {
  std::function<void(const QString& title, const QString& text)> toast;
  // Asks for the desktop's light or dark preference without waiting for it: the callback
  // gets it on the application's thread when it comes (true: dark; none when the desktop
  // states none or gives no answer in time). The asking ends with the application.
  std::function<void(std::function<void(std::optional<bool>)>)> desktopPrefersDark;
  std::function<std::unique_ptr<CompletionNotifier>()> completionNotifier;
  std::function<std::unique_ptr<CrashReporter>(AppController&)> crashReporter;
};
ServiceFactories& serviceFactories();
