#include "qt/promo/promotion.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QSizePolicy>
#include <QVBoxLayout>
#include <cstring>

#include "common/build_info.h"
#include "common/log.h"
#include "common/online/http_client.h"
#include "common/online/machine_id.h"
#include "common/online/request_envelope.h"
#include "qt/appdata/gui_mailbox.h"
#include "qt/promo/web_widget.h"
#include "qt/shell/child_programs.h"

namespace {

const char* const kPromoPath = "/api/promo/api.php";
constexpr size_t kMaxReplyBytes = 64 * 1024;

QString settingsKey(const QString& key) { return QStringLiteral("NVPromo_") + key; }

void track(const char* event, const QString& key) {
  appAnalyticsClient()->sendEvent(QString::fromLatin1(event), QJsonObject{{QStringLiteral("key"), key}}, true);
}

}  // namespace

bool parsePromotion(const char* data, size_t length, PromotionInfo* info) {
  // "error", its prefixes and the empty reply: the service has nothing to show.
  if (std::strncmp(data ? data : "", "error", std::min<size_t>(length, 5)) == 0 || length == 0) {
    NV::log::log<6>("%s: error/empty response", "parsePromotion");
    return false;
  }
  if (length > kMaxReplyBytes) {
    NV::log::log<6>("%s: invalid response", "parsePromotion");
    return false;
  }
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(data, static_cast<int>(length)), &error);
  if (error.error != QJsonParseError::NoError) {
    NV::log::log<2>("%s: exception %s", "parsePromotion", error.errorString().toUtf8().constData());
    return false;
  }
  const QJsonObject o = doc.object();
  const auto value = [&o](const char* name) { return o.value(QLatin1String(name)); };
  if (!doc.isObject() || !value("title").isString() || !value("url").isString() || !value("key").isString() ||
      !value("width").isDouble() || !value("height").isDouble()) {
    NV::log::log<6>("%s: error/empty response", "parsePromotion");
    return false;
  }
  PromotionInfo p;
  p.title = value("title").toString().left(200);
  p.url = value("url").toString();
  p.width = qBound(0, value("width").toInt(), 4000);
  p.height = qBound(0, value("height").toInt(), 4000);
  p.key = value("key").toString();
  if (value("checkboxLabel").isString()) p.checkboxLabel = value("checkboxLabel").toString().left(200);
  if (value("disableCheckbox").isBool()) p.disableCheckbox = value("disableCheckbox").toBool();
  if (value("force").isBool()) p.force = value("force").toBool();
  // The key names a settings entry: plain characters only.
  static const QRegularExpression plainKey(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
  const QUrl url(p.url, QUrl::StrictMode);
  const bool web = url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
                   !url.host().isEmpty();
  if (!web || p.width == 0 || !plainKey.match(p.key).hasMatch()) {
    NV::log::log<6>("%s: invalid response", "parsePromotion");
    return false;
  }
  *info = p;
  return true;
}

bool promotionDisabled(const QString& key) { return QSettings().value(settingsKey(key), false).toBool(); }

void setPromotionDisabled(const QString& key) {
  QSettings settings;
  settings.setValue(settingsKey(key), true);
  settings.sync();
}

QMap<QString, QString> promotionRequestFields() {
  NV::MachineId type2, type1;
  NV::cachedMachineId(type2, 2);
  NV::cachedMachineId(type1, 1);
  QMap<QString, QString> fields;
  fields.insert(QStringLiteral("app"), QString::fromUtf8(build_info_product()).toLower());
  fields.insert(QStringLiteral("os"), QStringLiteral("linux"));
  fields.insert(QStringLiteral("osvers"), QString::fromStdString(NV::osVersionString()));
  fields.insert(QStringLiteral("version"), QString::fromUtf8(build_info_version()));
  fields.insert(QStringLiteral("build"), QString::fromUtf8(build_info_build()));
  fields.insert(QStringLiteral("cmc"), type2.type == 2 ? QString::fromStdString(type2.toText())
                                                       : QStringLiteral("00000000-0000-0000-0000-000000000000"));
  const QString language = QLocale::system().name().section('_', 0, 0);
  fields.insert(QStringLiteral("lang"), language == QLatin1String("C") ? QString() : language);
  const QString alternate = type1.type == 1 ? QString::fromStdString(type1.toText())
                                            : QString::fromLatin1(NV::defaultMachineIdText());
  const QByteArray plaintext =
      QJsonDocument(QJsonObject{{QStringLiteral("alt_mids"), QJsonArray{alternate}}}).toJson(QJsonDocument::Compact);
  // Sealed with the type-2 identifier (a type-0 record when there is none). Obfuscation, not
  // secrecy: the keys derive from values the request carries in the clear.
  std::error_code ec;
  fields.insert(QStringLiteral("data"),
                QString::fromStdString(NV::net::encryptEnvelope(type2, plaintext.toStdString(), ec)));
  return fields;
}

// ---- Window ----

NVPromotionWidget::NVPromotionWidget(const PromotionInfo& info, QWidget* parent)
    : QWidget(parent, Qt::Window), key_(info.key), page_(new NV::WebWidget(this)), checkBox_(new QCheckBox(this)) {
  setObjectName(QStringLiteral("promotionWindow"));
  setWindowTitle(info.title);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(page_, 1);
  layout->addWidget(checkBox_, 0);
  page_->setOpenLinksExternally(true);
  page_->navigate(QUrl(info.url));
  if (info.width != 0 && info.height != 0) {
    page_->setMinimumSize(info.width, info.height);
    page_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  }
  checkBox_->setObjectName(QStringLiteral("doNotShowAgain"));
  checkBox_->setText(info.checkboxLabel.isEmpty() ? tr("Do not show this again") : info.checkboxLabel);
  checkBox_->setStyleSheet(QStringLiteral("padding: 4px"));
  track("promo_show", key_);
}

void NVPromotionWidget::closeEvent(QCloseEvent* event) {
  if (checkBox_->isChecked()) {
    setPromotionDisabled(key_);
    track("promo_disabled", key_);
  }
  track("promo_close", key_);
  QWidget::closeEvent(event);
}

// ---- Request and reply ----

struct NVPromotionImpl::Mailbox : GuiMailbox<NVPromotionImpl> {
  using GuiMailbox::GuiMailbox;
};

NVPromotionImpl::NVPromotionImpl(QString serviceBase, QObject* parent)
    : QObject(parent), serviceBase_(std::move(serviceBase)), mailbox_(std::make_shared<Mailbox>(this)) {}

NVPromotionImpl::~NVPromotionImpl() {
  mailbox_->close();
  delete shown_.data();
}

void NVPromotionImpl::check() {
  if (serviceBase_.isEmpty()) return;
  NV::net::http::request req;
  req.url = (serviceBase_ + QLatin1String(kPromoPath)).toStdString();
  req.timeout = 20;
  req.caFile = caFile_.toStdString();
  req.maxBody = kMaxReplyBytes;
  NV::net::http::form_fields fields;
  const QMap<QString, QString> map = promotionRequestFields();
  for (auto it = map.cbegin(); it != map.cend(); ++it) fields[it.key().toStdString()] = it.value().toStdString();
  auto mailbox = mailbox_;
  NV::net::http::post_async(req, fields, [mailbox](const NV::net::completion_response& reply, const std::error_code& ec) {
    QString error;
    if (ec)
      error = QStringLiteral("network error %1").arg(ec.value());
    else if (!reply.ok())
      error = QStringLiteral("HTTP status %1").arg(reply.status());
    const QByteArray body(reinterpret_cast<const char*>(reply.body.data()), static_cast<int>(reply.body.size()));
    mailbox->post([body, error](NVPromotionImpl* self) { self->replyFinished(body, error); });
  });
}

void NVPromotionImpl::replyFinished(const QByteArray& body, const QString& error) {
  if (!error.isEmpty()) {
    NV::log::log<2>("%s: network error: %s", "NVPromotionImpl::replyFinished", error.toUtf8().constData());
    emit handled(false);
    return;
  }
  PromotionInfo info;
  // The person's choice holds, force or not; and one window at a time.
  if (!parsePromotion(body.constData(), static_cast<size_t>(body.size()), &info) || promotionDisabled(info.key) ||
      shown_) {
    emit handled(false);
    return;
  }
  auto* window = new NVPromotionWidget(info);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setAttribute(Qt::WA_QuitOnClose, false);  // an open promotion never keeps the program running
  shown_ = window;
  window->show();
  emit handled(true);
}

NVPromotion::NVPromotion() {
  QSettings settings;
  const bool on = settings.value(QStringLiteral("ShowPromotions"), false).toBool();
  const NV::net::ServiceEndpoint endpoint = on ? serviceEndpoint() : NV::net::ServiceEndpoint();
  impl_ = std::make_unique<NVPromotionImpl>(QString::fromStdString(endpoint.base()));
  impl_->setCaFile(QString::fromStdString(endpoint.caFile()));
}

void NVPromotion::check(const QString&) { impl_->check(); }
