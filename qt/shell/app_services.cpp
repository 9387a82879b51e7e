/*
 * Gives the shell its process-wide service hooks and plain defaults behind them. Two registries
 * are built on first use and handed out by reference, so what one caller stores is seen by later
 * ones. Toasts go to a registered hook if there is one, while scan and recovery results are
 * written to the log. The service address comes from settings and can be passed to the analytics
 * wrapper, which turns Qt event data into the JSON its client takes.
 */
#include "qt/shell/app_services.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QTimer>
#include <mutex>

#include "backend/scan_store/fs_context.h"
#include "common/log.h"

ServiceFactories& serviceFactories() {
  static ServiceFactories factories;
  return factories;
}

// The hook is looked up on every call, so one installed later takes effect at once; until then the
// text goes to the log.
void Notifications::showToast(const QString& title, const QString& text) {
  if (serviceFactories().toast) {
    serviceFactories().toast(title, text);
    return;
  }
  NV::log::log<3>("Notification: %s: %s", title.toStdString().c_str(), text.toStdString().c_str());
}

void LogCompletionNotifier::scanFinished(const QString& mediaName, int status, const QString& headline,
                                         const QString&) {
  NV::log::log<3>("Scan of %s finished (%d) %s", mediaName.toStdString().c_str(), status,
                  headline.toStdString().c_str());
}

void LogCompletionNotifier::recoveryFinished(const QString& headline, const QString& mediaName,
                                             const QString& errorText, const RecoverInfo& info) {
  NV::log::log<3>("%s: recovery from %s finished: %llu files, %llu failed %s", headline.toStdString().c_str(),
                  mediaName.toStdString().c_str(), static_cast<unsigned long long>(info.files),
                  static_cast<unsigned long long>(info.failed.count), errorText.toStdString().c_str());
}

UpdateAndPromotionMakers& updateAndPromotionMakers() {
  static UpdateAndPromotionMakers makers;
  return makers;
}

NV::net::ServiceEndpoint serviceEndpoint() {
  QSettings settings;
  const QString url = settings.value(QStringLiteral("ServiceURL")).toString().trimmed();
  const QString ca = settings.value(QStringLiteral("ServiceCAFile")).toString();
  // Trimming makes a setting of only spaces count as unset, which yields a default endpoint
  // without a log line. Only a non-blank URL that fails to parse is logged.
  if (url.isEmpty()) return {};
  auto endpoint = NV::net::ServiceEndpoint::parse(url.toStdString(), ca.toStdString());
  if (endpoint.empty()) NV::log::log<2>("%s: ServiceURL is no https://host[:port]; nothing is sent", __func__);
  return endpoint;
}

ServiceAnalyticsClient::ServiceAnalyticsClient(bool enabled, NV::net::ServiceEndpoint endpoint)
    : client_(std::make_unique<NV::net::AnalyticsClient>("tessaril", enabled, std::move(endpoint))) {
  NV::net::AnalyticsClient::setCurrent(client_.get());
}

ServiceAnalyticsClient::~ServiceAnalyticsClient() = default;

void ServiceAnalyticsClient::sendEvent(const QString& name, const QJsonObject& properties, bool async) {
  // These two names have their own client calls, so properties and the async flag are ignored for
  // them.
  if (name == QLatin1String("launch")) return client_->trackLaunch();
  if (name == QLatin1String("quit")) return client_->trackQuit();
  // The front end passes {} for "no properties"; only menu actions send an empty object.
  nlohmann::json props;
  if (!properties.isEmpty()) {
    // The final false turns off exceptions: bad input comes back as a discarded value, replaced by
    // null below so the event is still tracked.
    props = nlohmann::json::parse(QJsonDocument(properties).toJson(QJsonDocument::Compact).toStdString(), nullptr,
                                  false);
    if (props.is_discarded()) props = nullptr;
  } else if (name.startsWith(QLatin1String("menu_"))) {
    props = nlohmann::json::object();
  }
  client_->track(name.toStdString(), props, async ? NV::net::AnalyticsClient::kAsync : 0);
}

bool ServiceAnalyticsClient::enabled() const { return client_->enabled(); }

bool ServiceAnalyticsClient::setEnabled(bool enable) { return client_->setEnabled(enable); }
