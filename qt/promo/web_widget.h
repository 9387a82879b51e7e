#pragma once
// NV::WebWidget: a page view inside the application that never renders remote content.
//
// The application runs as root; a web engine fed pages from the network would run their
// content with root's rights. So the view is a QTextBrowser: it shows local pages (files and
// Qt resources, their images and style sheets from local files only) and nothing else. An
// http or https address, given to navigate() or followed as a link, is not loaded here: the
// view shows a short local page that names the address, and following that page's link (or
// any web link when links open externally) hands the address to the desktop user's browser,
// started as that user, never as root. Other schemes (javascript, data, ftp, ...) are
// ignored.
#include <QProcessEnvironment>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>

class QTextBrowser;

namespace NV {

// Opens a URL in the desktop user's browser (xdg-open, through runuser as the user who
// started the application when this process is root). False when no browser could be
// started. Tests replace the starter: it gets the program and its arguments.
bool openInDesktopBrowser(const QUrl& url);
using ProcessStarter = std::function<bool(const QString& program, const QStringList& arguments)>;
void setProcessStarter(ProcessStarter starter);  // empty: QProcess::startDetached

class WebWidget : public QWidget {
  Q_OBJECT
public:
  explicit WebWidget(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  // Shows a local page, or the stand-in page of a web address. Starts a new history.
  void navigate(const QUrl& url);
  // Web links that the user follows go to the desktop user's browser at once; otherwise
  // they show the stand-in page first.
  void setOpenLinksExternally(bool on) { openLinksExternally_ = on; }
  bool openLinksExternally() const { return openLinksExternally_; }

  QTextBrowser* view() const { return view_; }
  QSize sizeHint() const override { return {800, 600}; }

  // The page that stands for a web address: its title and a link to it.
  static QString standInPage(const QUrl& url);

signals:
  void titleChanged(const QString& title);
  void backEnabled(bool on);
  void forwardEnabled(bool on);

private:
  void follow(const QUrl& link);

  QTextBrowser* view_;
  bool openLinksExternally_ = false;
};

}  // namespace NV
