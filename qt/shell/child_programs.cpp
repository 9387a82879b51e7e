/*
 * Runs and ends the helper programs of the application, and holds small routines for texts,
 * resources, pixmaps and modal boxes that sit around them. A launcher makes a process on the heap,
 * ties its deletion to its end, registers it in a shared list of held processes and then starts
 * it. Output of a StdProcess is gathered into lines and logged to std::cerr. At shutdown
 * endChildPrograms empties the list in stages: grace, polite signal, kill, delete. The modal hook
 * and the analytics client are likewise process-wide slots reached through accessor functions.
 */
#include "qt/shell/child_programs.h"

#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QThread>
#include <sys/types.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <vector>

#include "common/localized_string.h"
#include "qt/shell/app_services.h"

// Writes UTF-8 bytes by explicit length, so a NUL inside the text does not cut the output short.
std::ostream& operator<<(std::ostream& out, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return out.write(bytes.constData(), bytes.size());
}

// ---- Child programs held until the application ends ----

namespace {

// The QPointer turns null by itself when a process deletes itself after finishing, so a stale
// entry is recognisable and never dereferenced.
struct HeldChild {
  QPointer<QProcess> process;
  std::chrono::milliseconds grace;
};

std::vector<HeldChild>& heldChildren() {
  static std::vector<HeldChild> held;
  return held;
}

// Accepts null, which a held entry yields once its process is gone. A process still in the
// Starting state counts as running.
bool running(const QProcess* process) { return process && process->state() != QProcess::NotRunning; }

}  // namespace

// Keeps the process within reach of endChildPrograms, which later deletes it, so it must be
// allocated with new. Holding the same process twice does no harm: the first delete clears both
// QPointers.
void holdChildProgram(QProcess* process, std::chrono::milliseconds grace) {
  if (!process) return;
  auto& held = heldChildren();
  // Entries of processes already deleted go, so the list stays as short as what runs.
  held.erase(std::remove_if(held.begin(), held.end(), [](const HeldChild& c) { return c.process.isNull(); }),
             held.end());
  held.push_back({process, grace});
}

void endChildPrograms() {
  std::vector<HeldChild> held;
  // Taking the list over leaves the shared one empty, so a second call finds nothing to signal or
  // delete again.
  held.swap(heldChildren());
  // A helper that ends by itself (a notification on its way) gets its grace, all of them
  // together at most a second; a window program (the previewer, the web viewer) none.
  const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (const HeldChild& child : held) {
    if (child.grace.count() <= 0 || !running(child.process)) continue;
    // The deadline is shared: if a first helper with a grace of 800 ms uses all of it, a second
    // with 500 ms gets only about 200. Once the deadline has passed, left is zero or negative, and
    // the floor of 1 ms keeps a negative number, which Qt reads as waiting without limit, out of
    // waitForFinished.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - std::chrono::steady_clock::now());
    child.process->waitForFinished(int(std::max<long long>(1, std::min(left, child.grace).count())));
  }
  for (const HeldChild& child : held) {
    if (!running(child.process)) continue;
    // A process that is still starting may have no process id yet, and without one there is
    // nothing to signal.
    if (child.process->state() == QProcess::Starting) child.process->waitForStarted(3000);
    if (auto* group = qobject_cast<GroupProcess*>(child.process.data()))
      group->terminateGroup();
    else
      child.process->terminate();
  }
  // Waiting is a separate pass after every program has been asked to end, so they shut down side
  // by side instead of one after another.
  for (const HeldChild& child : held) {
    if (!running(child.process)) continue;
    if (!child.process->waitForFinished(3000)) {
      if (auto* group = qobject_cast<GroupProcess*>(child.process.data()))
        group->killGroup();
      else
        child.process->kill();
      // Collects the killed program before its QProcess is deleted below, as Qt warns when a
      // QProcess is destroyed while running.
      child.process->waitForFinished(3000);
    }
  }
  // Held processes are made with new and delete themselves once finished; no event loop
  // runs any more to take that deleteLater.
  for (const HeldChild& child : held) delete child.process.data();
}

// ---- GroupProcess ----

void GroupProcess::setupChildProcess() {
  // Runs in the child between fork and exec: only async-signal-safe calls.
  ::setpgid(0, 0);
}

void GroupProcess::terminateGroup() { signalGroup(SIGTERM); }
void GroupProcess::killGroup() { signalGroup(SIGKILL); }

void GroupProcess::signalGroup(int signal) {
  // While the program has not been waited for, its id is this process's child's and the
  // group it leads is its own: no other process can have taken either number.
  const qint64 pid = processId();
  // The id check matters because kill with 0 addresses the caller's own process group, which would
  // hit this application.
  if (state() == QProcess::NotRunning || pid <= 0) return;
  // A negative id addresses the whole group, so programs started by the child are reached too.
  // That fails while the child has not yet run setpgid; the signal then goes to the single
  // process.
  if (::kill(static_cast<pid_t>(-pid), signal) != 0) ::kill(static_cast<pid_t>(pid), signal);
}

// ---- StdProcess ----

StdProcess::StdProcess(QString name) : QProcess(nullptr), name_(std::move(name)) {
  connect(this, &QProcess::started, this, &StdProcess::onStarted);
  connect(this, &QProcess::readyReadStandardOutput, this, &StdProcess::onReadyReadStdout);
  connect(this, &QProcess::readyReadStandardError, this, &StdProcess::onReadyReadStderr);
  connect(this, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
          &StdProcess::onFinished);
  connect(this, &QProcess::errorOccurred, this, &StdProcess::onError);
}

// Logs what is left of a last line that never got its newline; such a remainder is not emitted
// through recvStdout.
StdProcess::~StdProcess() {
  if (!stdoutBuffer_.isEmpty())
    std::cerr << "stdprocess(" << __LINE__ << "): " << name_ << " stdout: " << stdoutBuffer_ << "\n";
  if (!stderrBuffer_.isEmpty())
    std::cerr << "stdprocess(" << __LINE__ << "): " << name_ << " stderr: " << stderrBuffer_ << "\n";
}

void StdProcess::writeLine(const QString& text) { write((text + '\n').toUtf8()); }

void StdProcess::onStarted() {
  std::cerr << "stdprocess(" << __LINE__ << "): " << name_ << " onStarted\n";
}

void StdProcess::onReadyReadStdout() { takeStdout(QString::fromUtf8(readAllStandardOutput())); }
void StdProcess::onReadyReadStderr() { takeStderr(QString::fromUtf8(readAllStandardError())); }

// Chunks end anywhere, so an unfinished line stays in the buffer until a later chunk completes it.
// With "ab\r" followed by "\nc", the first call emits nothing; the second drops the carriage
// return, emits "ab" and keeps "c".
void StdProcess::takeStdout(const QString& chunk) {
  for (const QChar c : chunk) {
    if (c != '\n') {
      stdoutBuffer_.append(c);
      continue;
    }
    if (stdoutBuffer_.endsWith('\r')) stdoutBuffer_.chop(1);
    std::cerr << "stdprocess(" << __LINE__ << "): " << name_ << " stdout: " << stdoutBuffer_ << "\n";
    const QString line = stdoutBuffer_;
    // Cleared before the signal goes out, so a slot that leads back into this method starts with
    // an empty buffer and not with the line just delivered.
    stdoutBuffer_.clear();
    emit recvStdout(line);
  }
}

// Splits lines as takeStdout does, but they go only to the log; no signal carries them.
void StdProcess::takeStderr(const QString& chunk) {
  for (const QChar c : chunk) {
    if (c != '\n') {
      stderrBuffer_.append(c);
      continue;
    }
    if (stderrBuffer_.endsWith('\r')) stderrBuffer_.chop(1);
    std::cerr << "stdprocess(" << __LINE__ << "): " << name_ << " stderr: " << stderrBuffer_ << "\n";
    stderrBuffer_.clear();
  }
}

void StdProcess::onFinished(int exitCode, QProcess::ExitStatus exitStatus) {
  std::cerr << "stdprocess(" << __LINE__ << "): " << name_ << " onFinished: exitCode: " << exitCode
            << ", exitStatus: " << static_cast<int>(exitStatus) << "\n";
}

void StdProcess::onError(QProcess::ProcessError error) {
  std::cerr << "stdprocess(" << __LINE__ << "): " << name_ << " onError: " << static_cast<int>(error)
            << "\n";
}

// ---- Launchers ----

QByteArray previewMessage(const QString& filePath, const QString& fileName, const QString& missingBytes) {
  const auto config = AppDataConfig::current();
  QJsonObject message;
  message.insert(QStringLiteral("appDataConfigFallbackPath"), config->fallbackFolder());
  message.insert(QStringLiteral("appDataConfigPath"), config->folder());
  message.insert(QStringLiteral("fileName"), fileName);
  message.insert(QStringLiteral("filePath"), filePath);
  message.insert(QStringLiteral("lang"), currentLanguage());
  // The key is left out altogether when there is no text for it, instead of being sent empty.
  if (!missingBytes.isEmpty()) message.insert(QStringLiteral("missingBytes"), missingBytes);
  // The compact form contains no raw newline, since JSON escapes those inside strings; the message
  // therefore stays one line when launchPreview sends it with writeLine.
  return QJsonDocument(message).toJson(QJsonDocument::Compact);  // keys come out sorted
}

void launchPreview(const QString& filePath, const QString& fileName, const QString& missingBytes) {
  auto* process = new StdProcess(QStringLiteral("preview"));
  // The message waits for the started signal and then goes to the program's standard input. The
  // lambda copies the strings because launchPreview has long returned by then.
  QObject::connect(process, &QProcess::started, process, [process, filePath, fileName, missingBytes] {
    process->writeLine(QString::fromUtf8(previewMessage(filePath, fileName, missingBytes)));
  });
  QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
                   &QObject::deleteLater);
  // Needed besides finished, which Qt does not emit for a program that fails to start. After a
  // crash both signals come, and a repeated deleteLater is harmless.
  QObject::connect(process, &QProcess::errorOccurred, process, &QObject::deleteLater);
  holdChildProgram(process);
  const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/preview");
  std::cerr << "preview(" << __LINE__ << "): " << program << " " << fileName << "\n";
  process->start(program, {QStringLiteral("protocol=internal")}, QIODevice::ReadWrite);
}

QStringList webViewArguments(const QString& url) {
  const auto config = AppDataConfig::current();
  // Each entry reaches the program as one argument without a shell in between, so spaces or
  // ampersands in the URL need no quoting.
  return {QStringLiteral("url=") + url, QStringLiteral("lang=") + currentLanguage(),
          QStringLiteral("appDataConfigPath=") + config->folder(),
          QStringLiteral("appDataConfigFallbackPath=") + config->fallbackFolder()};
}

void launchWebView(const QString& url) {
  auto* process = new StdProcess(QStringLiteral("webview"));
  QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
                   &QObject::deleteLater);
  QObject::connect(process, &QProcess::errorOccurred, process, &QObject::deleteLater);
  holdChildProgram(process);
  const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/webview");
  process->start(program, webViewArguments(url), QIODevice::ReadWrite);
}

void launchWebView(const QUrl& url) { launchWebView(url.toString(QUrl::FullyEncoded)); }

void openHelpPage() {
  const QString path = localizedResourcePath(QStringLiteral("help/index.htm"));
  // Going through a file URL percent-encodes special characters, so a space in the folder name
  // arrives as %20.
  launchWebView(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
}

// ---- Resources and texts ----

QString localizedResourcePath(const QString& relativePath) {
  const auto config = AppDataConfig::current();
  const QString language = currentLanguage();
  if (language != QLatin1String("en") && !language.isEmpty()) {
    const QString candidate =
        config->resolve(QStringLiteral("locale/") + language + '/' + relativePath);
    // Only the translated file is tested for existence. For language "de" and "help/index.htm"
    // that is locale/de/help/index.htm; if it is no file, the English path is returned untested.
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  return config->resolve(QStringLiteral("locale/en/") + relativePath);
}

QString relativeDateText(const QDateTime& value, const QDateTime& now) {
  const QDateTime reference = now.isValid() ? now : QDateTime::currentDateTime();
  // Counts calendar days, not spans of 24 hours: 23:50 seen from 00:10 the next day gives -1 and
  // reads as yesterday. Later dates give a positive number and get the full date.
  const qint64 d = reference.date().daysTo(value.date());
  const QLocale locale = QLocale::system();
  const QString time = locale.toString(value.time(), QLocale::ShortFormat);
  if (d == -1) return QCoreApplication::translate("DateTimeRelative", "Yesterday, %1").arg(time);
  if (d == 0) return QCoreApplication::translate("DateTimeRelative", "Today, %1").arg(time);
  return locale.toString(value, QLocale::ShortFormat);
}

QPixmap tintedPixmap(const QPixmap& source, const QColor& color) {
  QPixmap result(source.size());
  result.setDevicePixelRatio(source.devicePixelRatio());
  result.fill(Qt::transparent);
  QPainter painter(&result);
  painter.drawPixmap(0, 0, source);
  // SourceAtop paints only where the pixmap already has coverage and keeps its alpha, so the
  // colour takes the shape of the source and transparent parts stay transparent.
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(result.rect(), color);
  painter.end();
  return result;
}

// Builds the text in a local string and moves it to out only at the end, so on failure out keeps
// its old content. Unknown escapes, a lone backslash at the end and incomplete hex pairs return
// false.
bool unescapeString(const std::string& in, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string result;
  result.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '\\') {
      result.push_back(c);
      continue;
    }
    if (i + 1 >= in.size()) return false;
    const char e = in[++i];
    switch (e) {
    case '"':
    case '\'':
    case '\\': result.push_back(e); break;
    case 'n': result.push_back('\n'); break;
    case 'r': result.push_back('\r'); break;
    case 't': result.push_back('\t'); break;
    case 'x': {
      if (i + 2 >= in.size()) return false;
      const int hi = hex(in[i + 1]);
      const int lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For \x41, hi is 4 and lo is 1, giving 4 * 16 + 1 = 65, the letter A. The index then skips
      // both digits; the loop's own increment moves past the last one.
      result.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      break;
    }
    default: return false;
    }
  }
  out = std::move(result);
  return true;
}

// ---- Boxes and modal runs ----

namespace {
std::function<int(QDialog&)>& modalHook() {
  static std::function<int(QDialog&)> hook;
  return hook;
}
AnalyticsClient*& analyticsSlot() {
  static AnalyticsClient* client = nullptr;
  return client;
}
}  // namespace

// An installed hook replaces the dialog's event loop and supplies the result itself; setting an
// empty function brings exec back.
int execModal(QDialog& dialog) {
  if (modalHook()) return modalHook()(dialog);
  return dialog.exec();
}

void setModalHook(std::function<int(QDialog&)> hook) { modalHook() = std::move(hook); }

void showErrorMessageBox(const QString& caption, const QString& text) {
  std::cerr << caption << ": " << text << "\n";
  // Widgets need a QApplication and its thread. Without them the text has still reached std::cerr,
  // which lets qtMessageHandler call this from any thread.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) ||
      QThread::currentThread() != QCoreApplication::instance()->thread())
    return;
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
  execModal(box);
}

// Never returns null: until a client is set, callers get a disabled one that sends nothing.
AnalyticsClient* appAnalyticsClient() {
  static NullAnalyticsClient none(false);
  return analyticsSlot() ? analyticsSlot() : &none;
}

// Stores the bare pointer without taking ownership, so the client must outlive its use here or be
// replaced by null first.
void setAppAnalyticsClient(AnalyticsClient* client) { analyticsSlot() = client; }

// Gives callers that return a reference an empty string that outlives the call.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
