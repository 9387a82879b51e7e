/*
 * Builds a window of buttons that each set off one behaviour that is hard to provoke otherwise,
 * and fills the ports through which this window and the log viewer are opened. The constructor
 * makes two tab pages and connects their buttons to slots, which call Qt, the child-program
 * launcher, the notifications, the console or the file layer. The Drive Failures page works in two
 * steps: the spin boxes only hold numbers, and nothing is injected until a Set button is pressed.
 */
#include "qt/diagnostics/tests_window.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <csignal>

#include "common/file_layer.h"
#include "common/log.h"
#include "qt/diagnostics/log_viewer.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/window_ports.h"

// The variable can only switch the tools on. "0" does not force them off: it falls through to the
// setting like an unset variable, while other text, even "false", counts as on.
bool TestsUI::developerToolsEnabled() {
  const QByteArray env = qgetenv("TESSARIL_DEVELOPER");
  if (!env.isEmpty() && env != "0") return true;
  return QSettings().value(QStringLiteral("DeveloperTools"), false).toBool();
}

TestsUI::TestsUI(QWidget* parent) : QWidget(parent) {
  setWindowTitle(tr("Tests"));
  auto* tabs = new QTabWidget;
  auto* general = new QWidget;
  auto* column = new QVBoxLayout(general);
  // Makes, names and connects a button in one step, so the buttons stand in the order of the
  // calls. The captures by reference hold because it runs only inside the constructor.
  auto add = [&](const char* name, const QString& text, void (TestsUI::*slot)()) {
    auto* b = new QPushButton(text);
    b->setObjectName(QLatin1String(name));
    connect(b, &QPushButton::clicked, this, slot);
    column->addWidget(b);
  };
  add("aboutQtPushButton", tr("About Qt"), &TestsUI::on_aboutQtPushButton_clicked);
  add("forceCrashPushButton", tr("Force Crash"), &TestsUI::on_forceCrashPushButton_clicked);
  add("testQFatalPushButton", tr("Test qFatal"), &TestsUI::on_testQFatalPushButton_clicked);
  add("testPreviewPushButton", tr("Test Preview"), &TestsUI::on_testPreviewPushButton_clicked);
  add("testNotificationsPushButton", tr("Test Notifications"), &TestsUI::on_testNotificationsPushButton_clicked);
  add("testLocalePushButton", tr("Test Locale"), &TestsUI::on_testLocalePushButton_clicked);
  column->addStretch(1);
  tabs->addTab(general, tr("General"));

  auto* failures = new QWidget;
  auto* grid = new QGridLayout(failures);
  auto spin = [](const char* name, int value) {
    auto* s = new QSpinBox;
    s->setObjectName(QLatin1String(name));
    // The range has to come before the value: a new QSpinBox ends at 99, so the delay of 3000
    // would be cut to 99.
    s->setRange(0, 999999);
    s->setValue(value);
    return s;
  };
  auto line = [] {
    auto* f = new QFrame;
    f->setFrameShape(QFrame::HLine);
    f->setFrameShadow(QFrame::Sunken);
    return f;
  };
  auto right = [](const QString& text) {
    auto* l = new QLabel(text);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
  };
  readErrorsNumberSpinBox_ = spin("readErrorsNumberSpinBox", 1);
  slowReadsNumberSpinBox_ = spin("slowReadsNumberSpinBox", 1);
  slowReadsDelayMsSpinBox_ = spin("slowReadsDelayMsSpinBox", 3000);
  auto* readErrorsSet = new QPushButton(tr("Set"));
  readErrorsSet->setObjectName(QStringLiteral("readErrorsSetPushButton"));
  auto* slowReadsSet = new QPushButton(tr("Set"));
  slowReadsSet->setObjectName(QStringLiteral("slowReadsSetPushButton"));
  grid->addWidget(new QLabel(tr("\"Read Error\"s in the file layer's reads")), 0, 0, 1, 3);
  grid->addWidget(right(tr("Number:")), 1, 0);
  grid->addWidget(readErrorsNumberSpinBox_, 1, 1);
  grid->addWidget(readErrorsSet, 1, 2);
  grid->addWidget(line(), 2, 0, 1, 3);
  grid->addWidget(new QLabel(tr("\"Slow Read\"s in the file layer's reads")), 3, 0, 1, 3);
  grid->addWidget(right(tr("Number:")), 4, 0);
  grid->addWidget(slowReadsNumberSpinBox_, 4, 1);
  grid->addWidget(right(tr("Delay (ms)")), 5, 0);
  grid->addWidget(slowReadsDelayMsSpinBox_, 5, 1);
  grid->addWidget(slowReadsSet, 5, 2);
  grid->addWidget(line(), 6, 0, 1, 3);
  // Row 7 holds nothing and takes the spare height, which keeps rows 0 to 6 together at the top.
  grid->setRowStretch(7, 1);
  connect(readErrorsSet, &QPushButton::clicked, this, &TestsUI::on_readErrorsSetPushButton_clicked);
  connect(slowReadsSet, &QPushButton::clicked, this, &TestsUI::on_slowReadsSetPushButton_clicked);
  tabs->addTab(failures, tr("Drive Failures"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs);
}

void TestsUI::on_aboutQtPushButton_clicked() { QApplication::aboutQt(); }

// qFatal() passes the message to the installed handler and then ends the process, so it does not
// return here.
void TestsUI::on_testQFatalPushButton_clicked() { qFatal("Something went really wrong."); }

// Provokes the crash that crash-dump handling must survive: an abort, not undefined behaviour.
void TestsUI::on_forceCrashPushButton_clicked() { std::raise(SIGSEGV); }

// Offers the file dialog again after each preview until it is cancelled. Each pass makes a new
// dialog, which starts in the home folder again. The empty check guards first(), which needs at
// least one file.
void TestsUI::on_testPreviewPushButton_clicked() {
  for (;;) {
    QFileDialog dialog(this, tr("Test Preview"), QDir::homePath());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (execModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString path = dialog.selectedFiles().first();
    const QString name = QFileInfo(path).fileName();
    NV::log::log<6>("filePath: %s; fileName: %s", path.toStdString(), name.toStdString());
    launchPreview(path, name);
  }
}

void TestsUI::on_testNotificationsPushButton_clicked() {
  for (;;) {
    QDialog dialog(this);
    dialog.setWindowTitle(tr("Test Notifications"));
    auto* form = new QFormLayout(&dialog);
    auto* title = new QLineEdit(QStringLiteral("title (example)"));
    auto* subtitle = new QLineEdit(QStringLiteral("subtitle (example)"));
    form->addRow(tr("title:"), title);
    form->addRow(tr("subtitle:"), subtitle);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (execModal(dialog) != QDialog::Accepted) return;
    // The line edits belong to the dialog, which lives until the end of this pass, so their texts
    // can still be read here. The next pass builds a new form with the example texts.
    Notifications::showToast(title->text(), subtitle->text());
  }
}

void TestsUI::on_testLocalePushButton_clicked() {
  auto* console = new ConsoleWidget;
  console->setObjectName(QStringLiteral("localeConsole"));
  // The console has no parent and no pointer to it is kept, so closing it must delete it.
  console->setAttribute(Qt::WA_DeleteOnClose);
  console->resize(800, 600);
  console->show();
  console->runCommand(QStringLiteral("test_locale"));
}

void TestsUI::on_readErrorsSetPushButton_clicked() { xpread_inject_errors(readErrorsNumberSpinBox_->value()); }

void TestsUI::on_slowReadsSetPushButton_clicked() {
  xpread_inject_delays(slowReadsNumberSpinBox_->value(), slowReadsDelayMsSpinBox_->value());
}

void installDiagnosticWindows() {
  WindowPorts& ports = windowPorts();
  ports.logViewer = [](std::shared_ptr<TL::Engine> engine) -> QWidget* { return new LogViewer(nullptr, engine); };
  // The check is made at each call and not once at installation, so a changed setting counts the
  // next time the window is asked for. The caller has to expect null.
  ports.testsWindow = []() -> QWidget* {
    return TestsUI::developerToolsEnabled() ? new TestsUI : nullptr;
  };
}
