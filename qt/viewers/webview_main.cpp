// The web viewer beside the application: shows the application's own help pages (local
// HTML) and hands outside links to the desktop user's browser; nothing remote is loaded.
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>
#include <QTextBrowser>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

#include "qt/viewers/viewer_support.h"

namespace {

// An empty command, or one that cannot be started, falls back to showing the address for the
// person to open by hand. The parent may be null, as it is before the browser window exists.
void handToBrowser(const QUrl& url, QWidget* parent) {
  const QStringList command = viewers::browserCommand(url, geteuid(), QProcessEnvironment::systemEnvironment());
  if (command.isEmpty() || !QProcess::startDetached(command.first(), command.mid(1)))
    QMessageBox::information(parent, QObject::tr("Help"),
                             QObject::tr("Open this address in your web browser:\n%1").arg(url.toString()));
}

} // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QUrl url(viewers::webViewUrlArgument(app.arguments()));
  // A starting address that is not local opens no help window: it is handed over or dropped, and
  // the process ends with 0.
  if (viewers::linkAction(url) != viewers::LinkAction::ShowHere) {
    if (viewers::linkAction(url) == viewers::LinkAction::HandToBrowser) handToBrowser(url, nullptr);
    return 0;
  }
  QTextBrowser browser;
  browser.setObjectName(QStringLiteral("helpBrowser"));
  // Stops QTextBrowser from following links itself, so each click has to pass through linkAction
  // below.
  browser.setOpenLinks(false);
  QObject::connect(&browser, &QTextBrowser::anchorClicked, &browser, [&browser](const QUrl& link) {
    const QUrl target = browser.source().resolved(link);
    switch (viewers::linkAction(target)) {
      case viewers::LinkAction::ShowHere: browser.setSource(target); break;
      case viewers::LinkAction::HandToBrowser: handToBrowser(target, &browser); break;
      case viewers::LinkAction::Refuse: break;
    }
  });
  // Connected before the first setSource so that the opening page sets the title too.
  QObject::connect(&browser, &QTextBrowser::sourceChanged, &browser,
                   [&browser] { browser.setWindowTitle(browser.documentTitle()); });
  browser.setSource(url);
  browser.resize(800, 600);
  browser.show();
  std::printf("webview: showing %s\n", url.toString().toUtf8().constData());
  // Output to a pipe is buffered, and exec does not return while the window is open.
  std::fflush(stdout);
  return app.exec();
}
