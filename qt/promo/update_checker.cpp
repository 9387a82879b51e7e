#include "qt/promo/update_checker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <QXmlStreamReader>

#include "common/build_info.h"
#include "common/log.h"
#include "common/online/http_client.h"
#include "qt/appdata/app_data_config.h"
#include "qt/appdata/gui_mailbox.h"
#include "qt/promo/web_widget.h"
#include "qt/shell/child_programs.h"

namespace {

const char* const kFeedPath = "/resources/tl6/tl6_updates_linux.xml";
const QString kIgnored = QStringLiteral("QGlitter/IgnoredVersions");
const QString kLastCheck = QStringLiteral("QGlitter/LastUpdateCheck");
const QString kInterval = QStringLiteral("QGlitter/CheckInterval");
constexpr qint64 kDefaultIntervalSeconds = 86400;

bool isWebLink(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
         !url.host().isEmpty();
}

QString productName() { return QString::fromUtf8(build_info_product()); }

}  // namespace

bool parseAppcast(const QByteArray& xml, QVector<AppcastItem>* items) {
  if (xml.size() > kMaxAppcastBytes) return false;
  QXmlStreamReader reader(xml);
  QVector<AppcastItem> found;
  bool rss = false;
  AppcastItem item;
  bool inItem = false;
  QString enclosure;
  while (!reader.atEnd() && found.size() < kMaxAppcastItems) {
    reader.readNext();
    if (reader.isStartElement()) {
      const QStringRef name = reader.name();
      if (name == QLatin1String("rss")) rss = true;
      if (name == QLatin1String("item")) {
        item = AppcastItem();
        enclosure.clear();
        inItem = true;
      } else if (inItem && name == QLatin1String("enclosure")) {
        const QXmlStreamAttributes a = reader.attributes();
        for (const QXmlStreamAttribute& attribute : a) {
          if (attribute.name() == QLatin1String("version") && item.version.isEmpty())
            item.version = attribute.value().toString().trimmed();
          else if (attribute.name() == QLatin1String("shortVersionString"))
            item.displayVersion = attribute.value().toString().trimmed();
          else if (attribute.name() == QLatin1String("url"))
            enclosure = attribute.value().toString().trimmed();
        }
      } else if (inItem && name == QLatin1String("title")) {
        item.title = reader.readElementText().trimmed().left(200);
      } else if (inItem && name == QLatin1String("link")) {
        item.link = reader.readElementText().trimmed();
      } else if (inItem && name == QLatin1String("version")) {
        item.version = reader.readElementText().trimmed();
      } else if (inItem && name == QLatin1String("shortVersionString")) {
        item.displayVersion = reader.readElementText().trimmed();
      }
    } else if (reader.isEndElement() && reader.name() == QLatin1String("item") && inItem) {
      inItem = false;
      if (!isWebLink(item.link)) item.link = enclosure;
      if (!isWebLink(item.link)) item.link.clear();
      if (item.displayVersion.isEmpty() || item.displayVersion.size() > 40) item.displayVersion = item.version;
      if (isValidVersion(item.version)) found.append(item);
    }
  }
  if (reader.hasError() || !rss) return false;
  *items = found;
  return true;
}

const AppcastItem* newestOffer(const QVector<AppcastItem>& items, const QString& currentVersion,
                               const QStringList& ignoredVersions) {
  const AppcastItem* best = nullptr;
  for (const AppcastItem& item : items) {
    if (compareVersions(item.version, currentVersion) <= 0 || ignoredVersions.contains(item.version)) continue;
    if (!best || compareVersions(item.version, best->version) > 0) best = &item;
  }
  return best;
}

struct AppcastUpdateChecker::Mailbox : GuiMailbox<AppcastUpdateChecker> {
  using GuiMailbox::GuiMailbox;
};

AppcastUpdateChecker::AppcastUpdateChecker(QString feedUrl, QString currentVersion, QString caFile)
    : feedUrl_(std::move(feedUrl)),
      currentVersion_(std::move(currentVersion)),
      caFile_(std::move(caFile)),
      mailbox_(std::make_shared<Mailbox>(this)) {}

AppcastUpdateChecker::~AppcastUpdateChecker() { mailbox_->close(); }

std::unique_ptr<AppcastUpdateChecker> AppcastUpdateChecker::fromSettings() {
  const NV::net::ServiceEndpoint endpoint = serviceEndpoint();
  return std::make_unique<AppcastUpdateChecker>(QString::fromStdString(endpoint.url(kFeedPath)),
                                                QString::fromUtf8(build_info_version()),
                                                QString::fromStdString(endpoint.caFile()));
}

void AppcastUpdateChecker::checkInBackground() {
  if (feedUrl_.isEmpty()) return;
  QSettings settings;
  const qint64 interval = qMax<qint64>(3600, settings.value(kInterval, kDefaultIntervalSeconds).toLongLong());
  const qint64 last = settings.value(kLastCheck, 0).toLongLong();
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  if (last > 0 && last <= now && now - last < interval) return;
  start(false);
}

void AppcastUpdateChecker::checkNow() {
  if (feedUrl_.isEmpty()) {
    QMessageBox box(QMessageBox::Information, tr("Check for Updates"),
                    tr("No service address is set, so %1 cannot look for updates.").arg(productName()),
                    QMessageBox::Ok);
    execModal(box);
    return;
  }
  start(true);
}

void AppcastUpdateChecker::start(bool interactive) {
  if (running_) return;
  running_ = true;
  NV::net::http::request req;
  req.url = feedUrl_.toStdString();
  req.timeout = 20;
  req.caFile = caFile_.toStdString();
  req.maxBody = kMaxAppcastBytes;
  auto mailbox = mailbox_;
  NV::net::http::get_async(req, [mailbox, interactive](const NV::net::completion_response& reply, const std::error_code& ec) {
    QString error;
    if (ec)
      error = QStringLiteral("network error %1").arg(ec.value());
    else if (!reply.ok())
      error = QStringLiteral("HTTP status %1").arg(reply.status());
    const QByteArray body(reinterpret_cast<const char*>(reply.body.data()), static_cast<int>(reply.body.size()));
    mailbox->post([interactive, body, error](AppcastUpdateChecker* self) { self->finished(interactive, body, error); });
  });
}

void AppcastUpdateChecker::finished(bool interactive, const QByteArray& body, const QString& error) {
  running_ = false;
  QSettings settings;
  QVector<AppcastItem> items;
  QString failure = error;
  if (failure.isEmpty() && !parseAppcast(body, &items)) failure = QStringLiteral("not an appcast");
  if (!failure.isEmpty()) {
    NV::log::log<2>("%s: %s", "AppcastUpdateChecker::finished", failure.toUtf8().constData());
    if (interactive) {
      QMessageBox box(QMessageBox::Warning, tr("Check for Updates"),
                      tr("%1 could not look for updates (%2).").arg(productName(), failure), QMessageBox::Ok);
      execModal(box);
    }
    emit checkFinished(QString(), failure);
    return;
  }
  settings.setValue(kLastCheck, QDateTime::currentSecsSinceEpoch());
  // The menu's check offers even a version the person skipped before; the background one not.
  const QStringList ignored = interactive ? QStringList() : settings.value(kIgnored).toStringList();
  const AppcastItem* offer = newestOffer(items, currentVersion_, ignored);
  if (!offer) {
    if (interactive) {
      QMessageBox box(QMessageBox::Information, tr("Check for Updates"),
                      tr("%1 %2 is the newest version available.").arg(productName(), currentVersion_), QMessageBox::Ok);
      execModal(box);
    }
    emit checkFinished(QString(), QString());
    return;
  }
  const AppcastItem chosen = *offer;
  QMessageBox box(QMessageBox::Information, tr("Update Available"),
                  tr("%1 %2 is available; you have %3.").arg(productName(), chosen.displayVersion, currentVersion_),
                  QMessageBox::NoButton);
  box.setObjectName(QStringLiteral("updateOffer"));
  box.setTextFormat(Qt::PlainText);  // the version text comes from the network
  box.setInformativeText(chosen.link.isEmpty() ? tr("Get it from the maker's web site.")
                                               : tr("The release page opens in your web browser."));
  QPushButton* open = chosen.link.isEmpty() ? nullptr : box.addButton(tr("Open Release Page"), QMessageBox::AcceptRole);
  if (open) open->setObjectName(QStringLiteral("openReleasePage"));
  QPushButton* skip = box.addButton(tr("Skip This Version"), QMessageBox::DestructiveRole);
  skip->setObjectName(QStringLiteral("skipVersion"));
  box.addButton(tr("Remind Me Later"), QMessageBox::RejectRole)->setObjectName(QStringLiteral("remindLater"));
  execModal(box);
  if (open && box.clickedButton() == open) NV::openInDesktopBrowser(QUrl(chosen.link));
  if (box.clickedButton() == skip) {
    QStringList list = settings.value(kIgnored).toStringList();
    if (!list.contains(chosen.version)) list.append(chosen.version);
    settings.setValue(kIgnored, list);
  }
  emit checkFinished(chosen.version, QString());
}
