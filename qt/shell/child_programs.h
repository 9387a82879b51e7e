#pragma once
// The child programs beside the executable (the previewer "preview" and the web viewer
// "webview"), the process wrapper that starts and traces them, the list of child programs
// that end with the application, and small functions the
// front end shares: localised resource paths, relative date texts, a tinted pixmap, the
// backslash-escape decoder of typed patterns, the error box, modal runs and a few accessors.
#include <QDateTime>
#include <QPixmap>
#include <QProcess>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>

class QDialog;
class AnalyticsClient;

// Child programs started with QProcess end when the application does: a previewer or web
// viewer left open would otherwise live on, as root, with no one to close it. process is made
// with new and deletes itself (deleteLater) once it has finished; grace is how long a helper
// that ends by itself may still take when the application ends.
void holdChildProgram(QProcess* process, std::chrono::milliseconds grace = std::chrono::milliseconds(0));
// Ends every held child program still running (SIGTERM, then SIGKILL after three seconds),
// waits for each and deletes the process objects. The controller calls it as it goes; the
// programs of the child-process runner end with the objects that started them. A held
// GroupProcess is ended with everything in its process group.
void endChildPrograms();

// A child process whose program leads a process group of its own, so that what it starts
// ends with it: runuser's gdbus, which the signals QProcess sends to runuser alone would leave
// running.
class GroupProcess : public QProcess {
  Q_OBJECT
public:
  using QProcess::QProcess;
  // SIGTERM or SIGKILL to the whole group while the program runs; nothing once it has ended.
  void terminateGroup();
  void killGroup();

protected:
  void setupChildProcess() override;

private:
  void signalGroup(int signal);
};

// A child process whose standard output and error are read line by line. Every line, its
// start, its end and its errors are traced to standard error (which start-up sends into the
// log); recvStdout carries each complete standard-output line.
class StdProcess : public QProcess {
  Q_OBJECT
public:
  explicit StdProcess(QString name);
  ~StdProcess() override;
  // Writes the text and one line feed, as UTF-8, to the child's standard input.
  void writeLine(const QString& text);

  // Feeds decoded output as if the child had written it (the read handlers use these).
  void takeStdout(const QString& chunk);
  void takeStderr(const QString& chunk);

signals:
  void recvStdout(QString line);
  void recvStderr(QString line);  // declared for listeners; never emitted

private:
  void onStarted();
  void onReadyReadStdout();
  void onReadyReadStderr();
  void onFinished(int exitCode, QProcess::ExitStatus exitStatus);
  void onError(QProcess::ProcessError error);

  QString name_;
  QString stdoutBuffer_;
  QString stderrBuffer_;
};

// The one-line message the previewer reads on its standard input (compact JSON, keys sorted);
// missingBytes, when given, names the byte ranges the copy holds filled ("bytes 512 to 1023").
QByteArray previewMessage(const QString& filePath, const QString& fileName,
                          const QString& missingBytes = QString());

// Starts the previewer for one file; it reports nothing back.
void launchPreview(const QString& filePath, const QString& fileName, const QString& missingBytes = QString());
// Starts the web viewer on a URL.
void launchWebView(const QString& url);
void launchWebView(const QUrl& url);
// The web viewer's four arguments for a URL.
QStringList webViewArguments(const QString& url);
// Opens the help start page of the current language.
void openHelpPage();

// The application-data path of a resource in the current language's folder when that file
// exists (and the language is not "en"), else the English one, existing or not.
QString localizedResourcePath(const QString& relativePath);

// "Today, <time>", "Yesterday, <time>", else the short date and time. now is the reference
// (the current time when invalid).
QString relativeDateText(const QDateTime& value, const QDateTime& now = QDateTime());

// Every visible pixel of the pixmap in the colour, keeping its opacity.
QPixmap tintedPixmap(const QPixmap& source, const QColor& color);

// Decodes \" \' \\ \n \r \t and \xHH. On failure (a lone trailing backslash, a short or
// non-hexadecimal \x, an unknown escape) out is left unchanged and the result is false.
bool unescapeString(const std::string& in, std::string& out);

// An error box without an owner window, with an OK button.
void showErrorMessageBox(const QString& caption, const QString& text);

// Runs a dialog or message box modally and returns its result. Tests install a hook that
// answers instead (the hook gets the dialog fully built and returns the result).
int execModal(QDialog& dialog);
void setModalHook(std::function<int(QDialog&)> hook);

// The running controller's analytics client (a do-nothing one when none runs).
AnalyticsClient* appAnalyticsClient();
void setAppAnalyticsClient(AnalyticsClient* client);

// The empty text; start-up passes it as one of the engine's start parameters.
const std::string& emptyText();

// Writes the UTF-8 bytes of the text.
std::ostream& operator<<(std::ostream& out, const QString& text);
