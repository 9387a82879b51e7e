/*
 * Sends one form POST per call and turns the reply into a Result that is emitted as a signal. The
 * HTTP handler runs on a worker thread and touches the sender only through the relay, which queues
 * the signal on the sender's own thread.
 */
#include "qt/reporting/send_email.h"

#include <QSettings>

#include "common/online/http_client.h"
#include "qt/shell/app_services.h"
#include "qt/reporting/thread_relay.h"

namespace NV {

SendEmail::SendEmail(NV::net::ServiceEndpoint endpoint, QString key, QObject* parent)
    : QObject(parent), endpoint_(std::move(endpoint)), key_(std::move(key)), relay_(std::make_shared<ThreadRelay>(this)) {}

// Detaching takes the relay's lock, so a post in progress ends first and later ones are dropped.
SendEmail::~SendEmail() { relay_->detach(); }

bool SendEmail::configured() {
  return !serviceEndpoint().empty() && !QSettings().value(QStringLiteral("NotificationEmailKey")).toString().trimmed().isEmpty();
}

// A key of nothing but spaces counts as missing, as in configured; keep the two tests alike.
std::unique_ptr<SendEmail> SendEmail::fromSettings(QObject* parent) {
  QSettings settings;
  const NV::net::ServiceEndpoint endpoint = serviceEndpoint();
  const QString key = settings.value(QStringLiteral("NotificationEmailKey")).toString().trimmed();
  if (endpoint.empty() || key.isEmpty()) return nullptr;
  return std::make_unique<SendEmail>(endpoint, key, parent);
}

void SendEmail::send(const QString& to, const QString& subject, const QString& message) {
  NV::net::http::request request(endpoint_.url("/api/send_email.php"), 0);
  request.caFile = endpoint_.caFile();
  request.maxBody = 64 * 1024;
  const NV::net::http::form_fields fields{{"key", key_.toStdString()},
                                          {"to", to.toStdString()},
                                          {"subject", subject.toStdString()},
                                          {"message", message.toStdString()}};
  // The handler keeps its own reference, so the relay outlives a sender destroyed during the
  // request.
  std::shared_ptr<ThreadRelay> relay = relay_;
  NV::net::http::post_async(
      request, fields, [relay, this](const NV::net::completion_response& reply, const std::error_code& ec) {
        Result result;
        const QString text = QString::fromStdString(reply.text()).trimmed();
        // A 503 reply without a transport error gives status 1 and networkError 503; a 200 reply
        // of "ok" plus a newline counts as sent, since the text is trimmed.
        if (ec || reply.status() != 200) {
          result.status = 1;
          result.networkError = ec ? ec.value() : reply.status();
        } else if (text != QLatin1String("ok")) {
          result.status = 2;
          result.response = text;
        }
        // Runs on this sender's thread, and only while the sender exists.
        relay->post([this, result] { emit emailFinished(result); });
      });
}

}  // namespace NV
