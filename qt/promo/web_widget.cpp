/*
 * Shows local pages in a text browser and passes web addresses to the desktop user's browser. The
 * application enters through navigate(), clicked links through follow(), and both can put the page
 * built by standInPage() in place of an http or https address. Starting the browser goes through
 * one replaceable starter shared by the whole process.
 */
#include "qt/promo/web_widget.h"

#include <QHBoxLayout>
#include <QProcess>
#include <QTextBrowser>
#include <iostream>
#include <unistd.h>

#include "qt/viewers/viewer_support.h"

namespace NV {

namespace {

// The static inside the function is built at first use, so the starter can be set at any point of
// startup. While it is empty, QProcess does the work.
ProcessStarter& starterSlot() {
  static ProcessStarter starter;
  return starter;
}

bool isWebUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Local pages only: whatever a page refers to outside the machine stays unloaded.
class LocalBrowser : public QTextBrowser {
public:
  using QTextBrowser::QTextBrowser;
  QVariant loadResource(int type, const QUrl& name) override {
    // Names without a scheme are relative ones, such as "a.png", and go on to the base class. An
    // http image gets an empty result, so the page shows without it.
    if (!name.isLocalFile() && !name.scheme().isEmpty() && name.scheme() != QLatin1String("qrc")) return {};
    return QTextBrowser::loadResource(type, name);
  }
};

}  // namespace

bool openInDesktopBrowser(const QUrl& url) {
  const QStringList command = viewers::browserCommand(url, geteuid(), QProcessEnvironment::systemEnvironment());
  if (command.isEmpty()) {
    std::cerr << "webwidget(" << __LINE__ << "): no desktop user to open " << url.toString().toStdString() << "\n";
    return false;
  }
  const ProcessStarter& starter = starterSlot();
  return starter ? starter(command.first(), command.mid(1)) : QProcess::startDetached(command.first(), command.mid(1));
}

void setProcessStarter(ProcessStarter starter) { starterSlot() = std::move(starter); }

WebWidget::WebWidget(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags), view_(new LocalBrowser(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  view_->setObjectName(QStringLiteral("webView"));
  view_->setOpenLinks(false);  // every link goes through follow()
  connect(view_, &QTextBrowser::anchorClicked, this, &WebWidget::follow);
  connect(view_, &QTextBrowser::backwardAvailable, this, &WebWidget::backEnabled);
  connect(view_, &QTextBrowser::forwardAvailable, this, &WebWidget::forwardEnabled);
  connect(view_, &QTextBrowser::sourceChanged, this, [this] { emit titleChanged(view_->documentTitle()); });
}

// The address lands in an attribute and in text, so it is escaped for HTML. Both values go into
// one arg() call, which fills the places in a single pass: with chained calls, the "%20" of an
// encoded address could be taken for a place marker.
QString WebWidget::standInPage(const QUrl& url) {
  const QString address = url.toString(QUrl::FullyEncoded).toHtmlEscaped();
  return QStringLiteral("<html><head><title>%1</title></head><body><p>%2</p><p><a href=\"%1\">%1</a></p></body></html>")
      .arg(address, tr("This page is on the web. It opens in your web browser:").toHtmlEscaped());
}

void WebWidget::navigate(const QUrl& url) {
  view_->clearHistory();
  if (isWebUrl(url)) {
    view_->setHtml(standInPage(url));
    emit titleChanged(view_->documentTitle());
    return;
  }
  // An address that is not for showing here leaves the page as it is; unlike follow(), this method
  // never starts the browser.
  if (viewers::linkAction(url) == viewers::LinkAction::ShowHere) view_->setSource(url);
}

void WebWidget::follow(const QUrl& link) {
  // Relative links need the current page's address before their scheme can be judged: "b.html"
  // followed on /docs/a.html becomes /docs/b.html.
  const QUrl target = view_->source().isEmpty() ? link : view_->source().resolved(link);
  if (isWebUrl(target)) {
    // The stand-in page has no source: its one link is the address it stands for.
    if (openLinksExternally_ || view_->source().isEmpty()) {
      openInDesktopBrowser(target);
    } else {
      view_->setHtml(standInPage(target));
      emit titleChanged(view_->documentTitle());
    }
    return;
  }
  switch (viewers::linkAction(target)) {
    case viewers::LinkAction::ShowHere: view_->setSource(target); break;
    case viewers::LinkAction::HandToBrowser: openInDesktopBrowser(target); break;  // mailto
    case viewers::LinkAction::Refuse: break;
  }
}

}  // namespace NV
