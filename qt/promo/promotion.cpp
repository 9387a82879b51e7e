/*
 * Asks the promotion service whether there is something to show and opens its page in a window of
 * its own. NVPromotion reads the settings once and hands the service address to NVPromotionImpl,
 * whose check() collects the request fields and starts a fetch helper. The answer comes back
 * through a mailbox to replyFinished, which checks it, drops promotions the person has switched
 * off, and opens at most one NVPromotionWidget. The widget stores the do-not-show-again choice
 * when it closes, under the promotion's key in QSettings, where the next reply looks it up.
 */
#include "qt/promo/promotion.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSettings>
#include <QSizePolicy>
#include <QVBoxLayout>
#include <cstring>

#include "common/build_info.h"
#include "common/log.h"
#include "common/online/machine_id.h"
#include "common/online/request_envelope.h"
#include "qt/appdata/fetch_run.h"
#include "qt/appdata/gui_mailbox.h"
#include "qt/promo/web_widget.h"
#include "qt/shell/child_programs.h"

namespace {

const char* const kPromoPath = "/api/promo/api.php";
// One promotion's record at its longest: an answer beyond this is no promotion's.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

QString settingsKey(const QString& key) { return QStringLiteral("NVPromo_") + key; }

void track(const char* event, const QString& key) {
  appAnalyticsClient()->sendEvent(QString::fromLatin1(event), QJsonObject{{QStringLiteral("key"), key}}, true);
}

}  // namespace

// A key that was never stored counts as not disabled.
bool promotionDisabled(const QString& key) { return QSettings().value(settingsKey(key), false).toBool(); }

void setPromotionDisabled(const QString& key) {
  QSettings settings;
  settings.setValue(settingsKey(key), true);
  // Written out at once, so the choice is not lost if the program ends abruptly.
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
  // Keeps the part before the underscore: de_DE gives de. The C locale names no language and is
  // sent as an empty field.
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
  // A size counts only when both numbers are given. The Ignored policy then makes the layout
  // disregard the page's own size hint, leaving the minimum as the lower limit.
  if (info.width != 0 && info.height != 0) {
    page_->setMinimumSize(info.width, info.height);
    page_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  }
  checkBox_->setObjectName(QStringLiteral("doNotShowAgain"));
  checkBox_->setText(info.checkboxLabel.isEmpty() ? tr("Do not show this again") : info.checkboxLabel);
  checkBox_->setStyleSheet(QStringLiteral("padding: 4px"));
  track("promo_show", key_);
}

// The tick takes effect only here: ticking and unticking while the window is open stores nothing.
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
  // The helper's callback may still hold the mailbox after this object is gone, so it is closed
  // before anything else goes.
  mailbox_->close();
  run_.reset();  // a helper still running is killed
  delete shown_.data();
}

void NVPromotionImpl::check() {
  // One request at a time: a call during a running one is dropped, and this early return does not
  // emit handled.
  if (serviceBase_.isEmpty() || run_) return;
  FetchRequest request;
  request.arguments = {"promotion", (serviceBase_ + QLatin1String(kPromoPath)).toStdString()};
  request.caFile = caFile_;
  const QMap<QString, QString> map = promotionRequestFields();
  for (auto it = map.cbegin(); it != map.cend(); ++it) request.fields.emplace_back(it.key().toStdString(), it.value().toStdString());
  // The callback captures the shared mailbox and not this, so it stays valid if the object is
  // destroyed before the helper ends.
  auto mailbox = mailbox_;
  run_ = startFetchHelper(request, kMaxAnswerBytes, [mailbox](int result, std::string output) {
    mailbox->post([result, output = std::move(output)](NVPromotionImpl* self) { self->replyFinished(output, result); });
  });
}

// Each path through here emits handled once, with true only when a window was opened.
void NVPromotionImpl::replyFinished(const std::string& output, int result) {
  // Cleared before any return, since check() refuses to start while run_ is set.
  run_.reset();
  std::vector<NV::net::FetchRecord> records;
  FetchFailure failure;
  PromotionInfo info;
  bool usable = false;
  if (!fetchRecordsOf(result, output, 1, &records, &failure)) {
    NV::log::log<2>("%s: network error: %s", "NVPromotionImpl::replyFinished", fetchFailureText(failure).toUtf8().constData());
    emit handled(false);
    return;
  }
  if (!promotionOf(records, &usable, &info)) {
    NV::log::log<2>("%s: the fetch helper's answer fails its check", "NVPromotionImpl::replyFinished");
    emit handled(false);
    return;
  }
  // The person's choice holds, force or not; and one window at a time.
  if (!usable || promotionDisabled(info.key) || shown_) {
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
  // Off unless the setting was turned on, and while it is off the service address is not looked up
  // at all. It is read only here, so a later change needs a new object to take effect.
  const bool on = settings.value(QStringLiteral("ShowPromotions"), false).toBool();
  const NV::net::ServiceEndpoint endpoint = on ? serviceEndpoint() : NV::net::ServiceEndpoint();
  impl_ = std::make_unique<NVPromotionImpl>(QString::fromStdString(endpoint.base()));
  impl_->setCaFile(QString::fromStdString(endpoint.caFile()));
}

// The argument is not used.
void NVPromotion::check(const QString&) { impl_->check(); }
