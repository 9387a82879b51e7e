#pragma once
// Notification e-mails go through the maker's e-mail web service (a form POST to
// "/api/send_email.php"); the application speaks no mail protocol. Both the service's
// address ("ServiceURL", "ServiceCAFile") and its key ("NotificationEmailKey") come from
// the settings: nothing is compiled in, and the key is never written to the log.
#include <QObject>
#include <QString>
#include <memory>

#include "common/online/service_endpoint.h"

class ThreadRelay;

namespace NV {

class SendEmail : public QObject {
  Q_OBJECT
public:
  struct Result {
    int status = 0;        // 0 sent, 1 network or HTTP error, 2 the service answered something else than "ok"
    int networkError = 0;  // the transport's code (or the HTTP status) when status is 1
    QString response;      // the trimmed answer when status is 2
  };

  SendEmail(NV::net::ServiceEndpoint endpoint, QString key, QObject* parent = nullptr);
  ~SendEmail() override;
  // From the settings; null when no service address or no key is configured.
  static std::unique_ptr<SendEmail> fromSettings(QObject* parent = nullptr);
  // Whether the settings name both (what fromSettings needs).
  static bool configured();

  // Starts one request and returns at once; emailFinished follows on this object's thread.
  void send(const QString& to, const QString& subject, const QString& message);

signals:
  void emailFinished(const NV::SendEmail::Result& result);

private:
  NV::net::ServiceEndpoint endpoint_;
  QString key_;
  std::shared_ptr<ThreadRelay> relay_;
};

}  // namespace NV

Q_DECLARE_METATYPE(NV::SendEmail::Result)
