/*
 * Shows the engine's log in a window and offers a typed console for trying out translations. The
 * constructor, the Refresh button and the check box all lead to refresh(), which empties the
 * browser, reads the file again and fills it with either the plain text or one coloured line per
 * entry. In the console, eventFilter() sees the key presses, Enter hands the typed text to
 * runCommand(), and print() appends the results. Commands with arguments are matched by a fixed
 * prefix and a closing quote, then cut up and unescaped before use.
 */
#include "qt/diagnostics/log_viewer.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "backend/engine/engine.h"
#include "common/localized_string.h"
#include "common/log.h"
#include "common/log_reader.h"
#include "qt/shell/child_programs.h"

// Widgets made without a parent get one once their layout is installed, so the dialog deletes
// them. refresh() comes last because it uses the browser, the check box and the label.
LogViewer::LogViewer(QWidget* parent, std::shared_ptr<TL::Engine> engine)
    : QDialog(parent), engine_(std::move(engine)) {
  setWindowTitle(tr("Log"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  resize(400, 300);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  browser_ = new QTextBrowser;
  browser_->setObjectName(QStringLiteral("textBrowser"));
  browser_->setFrameShape(QFrame::NoFrame);
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  browser_->setFont(mono);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(4, 0, 4, 0);
  rawCheckBox_ = new QCheckBox(tr("Show raw text"));
  rawCheckBox_->setObjectName(QStringLiteral("rawCheckBox"));
  statusLabel_ = new QLabel;
  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  auto* refreshButton = new QPushButton(tr("Refresh"));
  refreshButton->setObjectName(QStringLiteral("refreshButton"));
  refreshButton->setAutoDefault(false);
  refreshButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+R")));
  row->addWidget(rawCheckBox_);
  row->addStretch(1);
  row->addWidget(statusLabel_);
  row->addStretch(1);
  row->addWidget(refreshButton);
  layout->addWidget(browser_, 1);
  layout->addWidget(line);
  layout->addLayout(row);
  connect(refreshButton, &QPushButton::clicked, this, &LogViewer::on_refreshButton_clicked);
  connect(rawCheckBox_, &QCheckBox::clicked, this, &LogViewer::on_rawCheckBox_clicked);
  restoreGeometry(QSettings().value(QStringLiteral("LogViewerWindowGeometry")).toByteArray());
  refresh();
}

// Closing only hides the window: the event is ignored, so the dialog lives on with its text and
// can be shown again. Showing it does not read the log again; refresh() does.
void LogViewer::closeEvent(QCloseEvent* event) {
  QSettings().setValue(QStringLiteral("LogViewerWindowGeometry"), saveGeometry());
  hide();
  event->ignore();
}

QColor LogViewer::levelColor(int level) {
  switch (level) {
    case 0: return QColor(194, 187, 255);
    case 1: return QColor(255, 199, 199);
    case 2: return QColor(254, 244, 156);
    case 4: return QColor(176, 240, 240);
    case 15: return QColor(200, 200, 200);
    case 16: return QColor(240, 240, 240);
    default: return QColor();
  }
}

// Rebuilds the whole text each time. The scroll value is taken before clear(), which would reset
// it. Without an engine the path stays empty, and in raw mode the label stays empty because
// nothing is counted.
void LogViewer::refresh() {
  const int scroll = browser_->verticalScrollBar()->value();
  browser_->clear();
  statusLabel_->clear();
  const norvale::u8string path = engine_ ? engine_->LogFilePath(0) : norvale::u8string();
  const QString qpath = QString::fromStdString(path.bytes());
  const QColor normal = browser_->palette().color(QPalette::Text);
  if (rawCheckBox_->isChecked()) {
    QFile file(qpath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
      NV::log::log<3>("%s: Can't open log file: %s", "LogViewer::refresh", qpath.toStdString());
    } else {
      browser_->setTextColor(normal);
      browser_->setPlainText(QString::fromUtf8(file.readAll()));
    }
  } else {
    int errors = 0, warnings = 0;
    for (const LogEntry& entry : read_log_file(path)) {
      const QColor color = levelColor(entry.level);
      browser_->setTextColor(color.isValid() ? color : normal);
      errors += entry.level == 1;
      warnings += entry.level == 2;
      // The time is in seconds with the milliseconds apart: 5 and 250 make 5250 ms. Below, both
      // texts go into one arg() call, which replaces the markers in a single pass, so a "%1"
      // inside a log entry stays as it is.
      const QDateTime when = QDateTime::fromMSecsSinceEpoch(entry.time * 1000 + entry.milliseconds);
      // A date no reader can take for another (day and month, or a two-digit year), with the
      // year first as the log file's own header has it.
      browser_->append(QStringLiteral("%1  %2").arg(when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                                                    QString::fromStdString(entry.text)));
      // Set inside the loop, so a log without entries leaves the label empty instead of showing
      // two zeros.
      statusLabel_->setText(tr("Errors: %1, Warnings: %2").arg(errors).arg(warnings));
    }
  }
  // The scroll bar clamps this to its new range, so a text that has become shorter is shown at its
  // end.
  browser_->verticalScrollBar()->setValue(scroll);
}

// ---- console ----

namespace {
// Each prefix includes the opening quote of the first argument. The code below subtracts 1 from
// sizeof for the terminating null: kLocalizedPrefix has 19 characters and a sizeof of 20.
const char kTranslatePrefix[] = "QCoreApplication::translate \"";
const char kLocalizedPrefix[] = "NVLocalizedString \"";
const char kWebViewPrefix[] = "show_webview \"";

QString quoted(const QString& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }
} // namespace

// The combo box is both input line and history. NoInsert leaves adding to eventFilter(), or Qt
// would add entries too. It must be editable before lineEdit() is used, which is null otherwise,
// and the index goes to -1 after the items are added, so that the line starts empty.
ConsoleWidget::ConsoleWidget(QWidget* parent) : QWidget(parent) {
  setWindowTitle(tr("Console"));
  auto* layout = new QVBoxLayout(this);
  output_ = new QPlainTextEdit;
  output_->setObjectName(QStringLiteral("consoleOutput"));
  output_->setReadOnly(true);
  input_ = new QComboBox;
  input_->setObjectName(QStringLiteral("consoleInput"));
  input_->setEditable(true);
  input_->setInsertPolicy(QComboBox::NoInsert);
  input_->addItems({QStringLiteral("help"), QStringLiteral("test_locale"),
                    QStringLiteral("QCoreApplication::translate \"context\" \"message\""),
                    QStringLiteral("NVLocalizedString \"message\"")});
  input_->setCurrentIndex(-1);
  input_->installEventFilter(this);
  input_->lineEdit()->installEventFilter(this);
  layout->addWidget(output_, 1);
  layout->addWidget(input_);
}

QString ConsoleWidget::output() const {
  return output_->toPlainText();
}

// Moves to the end first because the reader may have clicked or selected something, and
// insertPlainText() would insert there or replace the selection. It adds no line end itself.
void ConsoleWidget::print(const QString& text) {
  output_->moveCursor(QTextCursor::End);
  output_->insertPlainText(text);
  output_->moveCursor(QTextCursor::End);
  output_->ensureCursorVisible();
}

// Returning true swallows the key, false leaves it to Qt's own handling. Index -1 stands for the
// empty line after the newest item: with four items, Up goes from -1 to 3 here and from 3 to 2 by
// Qt, while Down goes from 3 back to -1 and does nothing at -1.
bool ConsoleWidget::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  const int key = static_cast<QKeyEvent*>(event)->key();
  const int current = input_->currentIndex(), last = input_->count() - 1;
  if (key == Qt::Key_Up) {
    if (current >= 0) return false;
    input_->setCurrentIndex(last);
    return true;
  }
  if (key == Qt::Key_Down) {
    if (current >= 0 && current != last) return false;
    if (current == last) input_->setCurrentIndex(-1);
    return true;
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    const QString text = input_->currentText();
    if (!text.isEmpty()) {
      // Only a repeat of the newest item is dropped, so A, B, A are kept as three entries.
      if (input_->count() == 0 || input_->itemText(last) != text) input_->addItem(text);
      runCommand(text);
      input_->setCurrentIndex(-1);
      input_->clearEditText();
    }
    return true;
  }
  return false;
}

QString ConsoleWidget::unescape(const QString& text) {
  QString out;
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] != QLatin1Char('\\') || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const QChar next = text[i + 1];
    if (next == QLatin1Char('"')) out += QLatin1Char('"');
    else if (next == QLatin1Char('n')) out += QLatin1Char('\n');
    else if (next == QLatin1Char('r')) out += QLatin1Char('\r');
    else if (next == QLatin1Char('t')) out += QLatin1Char('\t');
    else { out += text[i]; out += next; }
    // Skips the second half of the pair, so that it cannot start another: two backslashes and an n
    // stay as typed and do not become a backslash and a newline.
    ++i;
  }
  return out;
}

// Commands are compared exactly, without trimming, so "help" followed by a space is invalid. Each
// branch that handles a command returns, and what falls through them reaches the last line.
void ConsoleWidget::runCommand(const QString& command) {
  print(QStringLiteral("$ ") + command + QLatin1Char('\n'));
  if (command == QLatin1String("help")) {
    print(QStringLiteral("Commands:\n  test_locale\n  QCoreApplication::translate \"context\" "
                         "\"message\"[ \"disambiguation\"[ \"n\"]]\n  NVLocalizedString \"message\""));
    return;
  }
  if (command == QLatin1String("test_locale")) {
    print(QStringLiteral("QLocale::system().name(): %1\n").arg(QLocale::system().name()));
    // Raw literals keep a backslash and its letter as two characters, as if typed, for unescape()
    // to convert. Each sample goes through runCommand() again; none is test_locale, so this is one
    // level deep.
    const char* samples[] = {
        R"(QCoreApplication::translate "WorkspaceModel" "Warning: %1")",
        R"(QCoreApplication::translate "QObject" "[New Disk Image File]")",
        R"(QCoreApplication::translate "QObject" "Preparing file...")",
        R"(QCoreApplication::translate "ApplicationWindow" "LibreOffice or OpenOffice is required to show this file.\n\nDo you want to install LibreOffice now?")",
        R"(QCoreApplication::translate "EmberlineProgressPage" "To restart into the recovery drive:\n\n1. Insert the drive into the computer you want to recover from.\n2. Turn on, or restart the computer.\n3. Immediately press and hold the Option key.\n4. Select \"%1\" when it appears.")",
        R"(NVLocalizedString "%u days, %u hours")",
        R"(NVLocalizedString "Sorted $p of $P keys")",
        R"(NVLocalizedString "File Modules")",
    };
    for (const char* sample : samples) runCommand(QString::fromUtf8(sample));
    return;
  }
  const bool quotedEnd = command.endsWith(QLatin1Char('"'));
  // The size check is needed because one quote can match both as the end of the prefix and as the
  // closing quote: a bare prefix would give mid() a length of -1, which QString takes as all the
  // rest.
  if (quotedEnd && command.startsWith(QLatin1String(kTranslatePrefix)) &&
      command.size() > int(sizeof kTranslatePrefix - 1)) {
    const QString inner = command.mid(int(sizeof kTranslatePrefix - 1),
                                      command.size() - int(sizeof kTranslatePrefix - 1) - 1);
    // The separator is quote, space, quote: after the prefix and closing quote are cut from a
    // command with "a" "b", the five characters a" "b remain and split into a and b. Splitting
    // comes before unescape(), which could turn escaped quotes into a separator. Empty parts are
    // kept so that an empty argument holds its place.
    const QStringList parts = inner.split(QStringLiteral("\" \""), Qt::KeepEmptyParts);
    if (parts.size() >= 2 && parts.size() <= 4) {
      const QByteArray context = unescape(parts[0]).toUtf8(), message = unescape(parts[1]).toUtf8();
      const bool hasDisambiguation = parts.size() >= 3;
      // A disambiguation typed as empty is passed on as an empty string, one left out as a null
      // pointer; the flag keeps the two apart.
      const QByteArray disambiguation = hasDisambiguation ? unescape(parts[2]).toUtf8() : QByteArray();
      bool ok = false;
      // -1 is Qt's value for no number, so the call printed below leaves it out.
      const int n = parts.size() == 4 ? unescape(parts[3]).toInt(&ok) : -1;
      const QString result = QCoreApplication::translate(
          context.constData(), message.constData(), hasDisambiguation ? disambiguation.constData() : nullptr, n);
      QString call = QStringLiteral("QCoreApplication::translate(") + quoted(QString::fromUtf8(context)) +
                     QStringLiteral(", ") + quoted(QString::fromUtf8(message));
      if (hasDisambiguation) call += QStringLiteral(", ") + quoted(QString::fromUtf8(disambiguation));
      if (n != -1) call += QStringLiteral(", ") + QString::number(n);
      print(call + QStringLiteral(") => ") + quoted(result) + QLatin1Char('\n'));
      return;
    }
  }
  if (quotedEnd && command.startsWith(QLatin1String(kLocalizedPrefix)) &&
      command.size() > int(sizeof kLocalizedPrefix - 1)) {
    const QString message = unescape(command.mid(int(sizeof kLocalizedPrefix - 1),
                                                 command.size() - int(sizeof kLocalizedPrefix - 1) - 1));
    const QByteArray bytes = message.toUtf8();
    print(QStringLiteral("NVLocalizedString(") + quoted(message) + QStringLiteral(") => ") +
          quoted(QString::fromStdString(NVLocalizedString(bytes.constData()).bytes())) + QLatin1Char('\n'));
    return;
  }
  if (quotedEnd && command.startsWith(QLatin1String(kWebViewPrefix)) &&
      command.size() > int(sizeof kWebViewPrefix - 1)) {
    const QString url = unescape(command.mid(int(sizeof kWebViewPrefix - 1),
                                             command.size() - int(sizeof kWebViewPrefix - 1) - 1));
    launchWebView(url);
    print(QStringLiteral("show_webview(") + url + QLatin1Char(')'));
    return;
  }
  // Also reached by a translate command with fewer than two or more than four arguments.
  print(QStringLiteral("Invalid command"));
}
