/*
 * Asks the fetch helper for the appcast, picks the newest release above the running version and
 * offers its page in a dialog. The timed check and the menu's check both end in start(), which
 * runs the helper and has the answer posted through the mailbox to finished(). The interactive
 * flag travels with the request and decides there whether a failure or a lack of news is shown or
 * stays out of the person's sight. A set run_ marks a check in progress, and finished() clears it
 * before doing anything else.
 */
#include "qt/promo/update_checker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QUrl>

#include "common/build_info.h"
#include "common/log.h"
#include "qt/appdata/app_data_config.h"
#include "qt/appdata/fetch_run.h"
#include "qt/appdata/gui_mailbox.h"
#include "qt/promo/web_widget.h"
#include "qt/shell/child_programs.h"

namespace {

const char* const kFeedPath = "/resources/tl6/tl6_updates_linux.xml";
const QString kIgnored = QStringLiteral("QGlitter/IgnoredVersions");
const QString kLastCheck = QStringLiteral("QGlitter/LastUpdateCheck");
const QString kInterval = QStringLiteral("QGlitter/CheckInterval");
// 24 * 60 * 60, one day; used when the settings hold no interval.
constexpr qint64 kDefaultIntervalSeconds = 86400;
// Every item's record at its longest: an answer beyond this is no appcast's.
constexpr size_t kMaxAnswerBytes = 2u << 20;

QString productName() { return QString::fromUtf8(build_info_product()); }

}  // namespace

// One pass that keeps the best item so far. With 1.2 running and items 1.1, 1.4 and 1.3, the first
// is dropped, 1.4 becomes the best and 1.3 does not replace it; with 1.4 ignored, 1.3 is returned.
// The result points into items, so it must not be used after that vector changes or goes away.
const AppcastItem* newestOffer(const QVector<AppcastItem>& items, const QString& currentVersion,
                               const QStringList& ignoredVersions) {
  const AppcastItem* best = nullptr;
  for (const AppcastItem& item : items) {
    // Order is decided by compareVersions(), but the ignore list matches the exact version text.
    if (compareVersions(item.version, currentVersion) <= 0 || ignoredVersions.contains(item.version)) continue;
    // The strict comparison keeps the earlier of two items with equal versions.
    if (!best || compareVersions(item.version, best->version) > 0) best = &item;
  }
  return best;
}

// Posted calls run on the checker handed to the inherited constructor. Defining the type here lets
// the header do with a forward declaration.
struct AppcastUpdateChecker::Mailbox : GuiMailbox<AppcastUpdateChecker> {
  using GuiMailbox::GuiMailbox;
};

AppcastUpdateChecker::AppcastUpdateChecker(QString feedUrl, QString currentVersion, QString caFile)
    : feedUrl_(std::move(feedUrl)),
      currentVersion_(std::move(currentVersion)),
      caFile_(std::move(caFile)),
      mailbox_(std::make_shared<Mailbox>(this)) {}

AppcastUpdateChecker::~AppcastUpdateChecker() {
  // The helper's callback holds its own share of the mailbox and can keep it alive longer than
  // this object, so it is closed explicitly and before the helper is dropped.
  mailbox_->close();
  run_.reset();  // a helper still running is killed
}

std::unique_ptr<AppcastUpdateChecker> AppcastUpdateChecker::fromSettings() {
  const NV::net::ServiceEndpoint endpoint = serviceEndpoint();
  return std::make_unique<AppcastUpdateChecker>(QString::fromStdString(endpoint.url(kFeedPath)),
                                                QString::fromUtf8(build_info_version()),
                                                QString::fromStdString(endpoint.caFile()));
}

void AppcastUpdateChecker::checkInBackground() {
  if (feedUrl_.isEmpty()) return;
  QSettings settings;
  // The floor is one hour: a setting of 60, of 0 or of text that is no number all give 3600.
  const qint64 interval = qMax<qint64>(3600, settings.value(kInterval, kDefaultIntervalSeconds).toLongLong());
  const qint64 last = settings.value(kLastCheck, 0).toLongLong();
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  // A last time of 0 means no check yet. A last time in the future, as after the clock was set
  // back, does not hold the check off either. With a day's interval, a check 80000 seconds ago
  // stops this one and one 90000 seconds ago lets it run.
  if (last > 0 && last <= now && now - last < interval) return;
  start(false);
}

void AppcastUpdateChecker::checkNow() {
  // The person asked for this check, so a missing address is explained here, where the background
  // check returns silently.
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
  if (run_) return;  // one check at a time
  FetchRequest request;
  request.arguments = {"appcast", feedUrl_.toStdString()};
  request.caFile = caFile_;
  auto mailbox = mailbox_;
  // The callback captures the mailbox and not this, so it can reach the checker only through
  // post().
  run_ = startFetchHelper(request, kMaxAnswerBytes, [mailbox, interactive](int result, std::string output) {
    mailbox->post([interactive, result, output = std::move(output)](AppcastUpdateChecker* self) {
      self->finished(interactive, output, result);
    });
  });
}

void AppcastUpdateChecker::finished(bool interactive, const std::string& output, int result) {
  // Frees the slot that start() tests, so every path below, early returns included, leaves the
  // checker ready for another check.
  run_.reset();
  QSettings settings;
  QVector<AppcastItem> items;
  std::vector<NV::net::FetchRecord> records;
  FetchFailure fetchFailure;
  QString failure;
  // An answer must pass both steps, first as records, then as appcast items. From here on a
  // non-empty failure text is what marks the check as failed.
  if (!fetchRecordsOf(result, output, kMaxAppcastItems, &records, &fetchFailure))
    failure = fetchFailure.kind == FetchFailure::Invalid ? QStringLiteral("not an appcast") : fetchFailureText(fetchFailure);
  else if (!appcastItemsOf(records, &items))
    failure = QStringLiteral("fetch helper: an item that fails its check");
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
  // Written only after a good answer: a failed check leaves the old time, so it does not hold off
  // the next background check. A menu check counts too and postpones the background one.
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
  // Null when the item has no link. The click test below checks for that first, since two null
  // pointers would compare equal.
  QPushButton* open = chosen.link.isEmpty() ? nullptr : box.addButton(tr("Open Release Page"), QMessageBox::AcceptRole);
  if (open) open->setObjectName(QStringLiteral("openReleasePage"));
  QPushButton* skip = box.addButton(tr("Skip This Version"), QMessageBox::DestructiveRole);
  skip->setObjectName(QStringLiteral("skipVersion"));
  box.addButton(tr("Remind Me Later"), QMessageBox::RejectRole)->setObjectName(QStringLiteral("remindLater"));
  execModal(box);
  if (open && box.clickedButton() == open) NV::openInDesktopBrowser(QUrl(chosen.link));
  if (box.clickedButton() == skip) {
    // Read again because ignored is empty in a menu check; saving that list would lose the
    // versions skipped earlier.
    QStringList list = settings.value(kIgnored).toStringList();
    if (!list.contains(chosen.version)) list.append(chosen.version);
    settings.setValue(kIgnored, list);
  }
  // The version is reported whichever button was pressed, skipping included.
  emit checkFinished(chosen.version, QString());
}
