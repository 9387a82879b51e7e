#include "qt/reporting/desktop_appearance.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <utility>
#include <vector>

#include "common/log.h"
#include "qt/shell/child_programs.h"

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// A few bytes are the whole answer; more is not one.
constexpr qint64 kAnswerLimit = 256;

std::optional<bool> fromScheme(uint scheme) {
  if (scheme == 1) return true;
  if (scheme == 2) return false;
  return std::nullopt;
}

// The question on its way, and who waits for its answer. One at a time: every start and
// restyle asks, and a desktop that does not answer must not gather programs.
struct PendingQuestion {
  QPointer<GroupProcess> process;
  QStringList argv;
  std::vector<std::function<void(std::optional<bool>)>> answers;
};

PendingQuestion& pending() {
  static PendingQuestion question;
  return question;
}

void deliver(const GroupProcess* process, std::optional<bool> answer) {
  PendingQuestion& question = pending();
  if (question.process != process) return;  // a question already answered or given up
  std::vector<std::function<void(std::optional<bool>)>> answers;
  answers.swap(question.answers);
  question.process = nullptr;
  question.argv.clear();
  NV::log::log<3>("Desktop colour scheme: %s", !answer ? "no preference" : *answer ? "dark" : "light");
  for (const auto& give : answers) give(answer);
}

}  // namespace

QStringList colorSchemeAsUserCommand(const SessionBusTarget& target, int timeoutSeconds) {
  return gdbusCallAsUserCommand(target, kPortal, kPortalPath, kSettings + QStringLiteral(".Read"), timeoutSeconds)
         << kNamespace << kKey;
}

std::optional<bool> colorSchemeFromGdbusOutput(const QString& output) {
  static const QRegularExpression scheme(QStringLiteral("^\\(<<uint32 (\\d{1,3})>>,\\)\\s*$"));
  const QRegularExpressionMatch match = scheme.match(output);
  if (!match.hasMatch()) return std::nullopt;
  return fromScheme(match.captured(1).toUInt());
}

void askDesktopPrefersDark(const SessionBusTarget& target, std::function<void(std::optional<bool>)> answer,
                           std::chrono::milliseconds limit) {
  if (!answer) answer = [](std::optional<bool>) {};
  if (!target.valid() || !QCoreApplication::instance()) {
    answer(std::nullopt);
    return;
  }
  const int seconds = static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  QStringList argv = colorSchemeAsUserCommand(target, seconds);
  // The process's own session: gdbus itself, without runuser's "-u <user> --".
  if (target.userName.isEmpty()) argv = argv.mid(4);

  PendingQuestion& question = pending();
  if (question.process && question.process->state() != QProcess::NotRunning && question.argv == argv) {
    question.answers.push_back(std::move(answer));
    return;
  }
  // A question whose program went without an answer (ended with an earlier application)
  // has no one left to tell.
  question.answers.clear();

  auto* process = new GroupProcess;
  prepareAsUserProcess(process, argv);
  question.process = process;
  question.argv = argv;
  question.answers.push_back(std::move(answer));
  QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
                   [process](int exitCode, QProcess::ExitStatus status) {
                     std::optional<bool> answer;
                     if (status == QProcess::NormalExit && exitCode == 0)
                       answer = colorSchemeFromGdbusOutput(
                           QString::fromUtf8(process->readAllStandardOutput().left(kAnswerLimit)));
                     deliver(process, answer);
                     process->deleteLater();
                   });
  QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    NV::log::log<3>("Desktop colour scheme: can't start %s", process->program().toUtf8().constData());
    deliver(process, std::nullopt);
    process->deleteLater();
  });
  // Over its time: gdbus's own limit covers the call, not a bus that never finishes the
  // greeting, nor runuser itself.
  QTimer::singleShot(limit, process, [process] { process->killGroup(); });
  holdChildProgram(process);
  process->start();
}
