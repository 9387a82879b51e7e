/*
 * Provides the about window, the credits viewer and the licence question asked before the program
 * is used. The about window paints its own gradient and fixes its size to its contents. The
 * licence path is acceptLicenseAgreement, which looks for a stored acceptance, reads the text, has
 * NVLicenseDialog rejoin its wrapped lines and show it, and stores the answer only on agreement.
 */
#include "qt/shell/about_dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>

#include "common/build_info.h"
#include "qt/shell/app_style.h"
#include "qt/shell/child_programs.h"

// ---- About ----

NVAboutWindow::NVAboutWindow(QWidget* parent) : QDialog(parent) {
  // CustomizeWindowHint turns off the default decorations, so just the title, the system menu and
  // the close button named here are asked for.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  resize(523, 219);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(40, 8, 40, 8);
  iconLabel_ = new QLabel(this);
  iconLabel_->setFixedSize(180, 180);
  iconLabel_->setAlignment(Qt::AlignCenter);
  row->addWidget(iconLabel_);
  row->addItem(new QSpacerItem(20, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
  auto* column = new QVBoxLayout;
  // This expanding spacer and its twin at the end of the column share the spare height, which
  // keeps the labels vertically centred beside the icon.
  column->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
  nameLabel_ = new QLabel(this);
  nameLabel_->setTextFormat(Qt::PlainText);
  versionLabel_ = new QLabel(this);
  versionLabel_->setTextFormat(Qt::PlainText);
  copyrightLabel_ = new QLabel(this);
  copyrightLabel_->setTextFormat(Qt::RichText);
  detailLabel_ = new QLabel(this);
  detailLabel_->setTextFormat(Qt::PlainText);
  detailLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  detailLabel_->setCursor(Qt::IBeamCursor);
  column->addWidget(nameLabel_);
  column->addWidget(versionLabel_);
  column->addWidget(copyrightLabel_);
  column->addItem(new QSpacerItem(12, 12, QSizePolicy::Minimum, QSizePolicy::Fixed));
  column->addWidget(detailLabel_);
  column->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
  row->addLayout(column);

  QFont nameFont = nameLabel_->font();
  nameFont.setBold(true);
  nameFont.setPointSize(19);
  nameLabel_->setFont(nameFont);
  nameLabel_->setText(QCoreApplication::applicationName());
  QFont versionFont = versionLabel_->font();
  versionFont.setPointSize(10);
  versionLabel_->setFont(versionFont);
  versionLabel_->setText(QStringLiteral("%1 (%2)").arg(QCoreApplication::applicationVersion(),
                                                       QString::fromUtf8(build_info_build())));
  // This label is rich text, unlike the others, so the text is escaped; otherwise an ampersand or
  // angle bracket in the company name could be read as markup.
  copyrightLabel_->setText(copyrightText().toHtmlEscaped());
  for (QLabel* label : {nameLabel_, versionLabel_, copyrightLabel_, detailLabel_}) {
    // paintEvent fills the background with its own colours whatever the desktop theme, so the text
    // colour is set here too and not left to the theme's palette.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
  }
  // Comes last because setIcon fixes the window to its size hint, which depends on the fonts and
  // texts set above. It also replaces the size given to resize at the start.
  setIcon(applicationIconPixmap());
}

QString NVAboutWindow::copyrightText() const {
  return tr("Copyright %1 %2").arg(QString::fromUtf8(build_info_copyright_years()),
                                   QString::fromUtf8(build_info_company()));
}

void NVAboutWindow::setIcon(const QPixmap& pixmap) {
  // The picture is fitted into the label's 180 by 180 box with its proportions kept: 256 by 128
  // becomes 180 by 90. A null pixmap is passed on unscaled and leaves the label empty.
  iconLabel_->setPixmap(pixmap.isNull() ? pixmap
                                        : pixmap.scaled(iconLabel_->size(), Qt::KeepAspectRatio,
                                                        Qt::SmoothTransformation));
  setFixedSize(sizeHint());
}

void NVAboutWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Built for each paint from the current height, so the bottom colour lands on the lower edge.
  QLinearGradient gradient(0, 0, 0, height());
  gradient.setColorAt(0, topColor_);
  gradient.setColorAt(1, bottomColor_);
  painter.fillRect(rect(), gradient);
}

// ---- Credits ----

CreditsDialog::CreditsDialog(QWidget* parent, const QString& path) : QDialog(parent) {
  initShellResources();
  setWindowModality(Qt::WindowModal);
  resize(443, 403);
  auto* layout = new QVBoxLayout(this);
  browser_ = new QTextBrowser(this);
  layout->addWidget(browser_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, Qt::Horizontal, this);
  // Close has the reject role in Qt, so the button box reports it through rejected, not accepted.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  QFile file(path);
  // If the file can't be opened the dialog still appears, with an empty browser. The content, not
  // the file name, decides between HTML and plain text.
  if (file.open(QIODevice::ReadOnly)) {
    const QString text = QString::fromUtf8(file.readAll());
    if (Qt::mightBeRichText(text))
      browser_->setHtml(text);
    else
      browser_->setPlainText(text);
  }
}

QString CreditsDialog::text() const { return browser_->toPlainText(); }

// ---- End-user agreement ----

NVLicenseDialog::NVLicenseDialog(QWidget* parent) : QDialog(parent) {
  resize(640, 480);
  setWindowTitle(tr("License Agreement"));
  auto* layout = new QVBoxLayout(this);
  browser_ = new QTextBrowser(this);
  layout->addWidget(browser_);
  promptLabel_ = new QLabel(
      tr("If you agree to the terms of this license, press \"Agree\" to continue. If you do not "
         "agree, press \"Disagree\"."),
      this);
  promptLabel_->setWordWrap(true);
  layout->addWidget(promptLabel_);
  auto* buttons = new QDialogButtonBox(Qt::Horizontal, this);
  buttons->addButton(tr("Disagree"), QDialogButtonBox::RejectRole);
  agreeButton_ = buttons->addButton(tr("Agree"), QDialogButtonBox::AcceptRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void NVLicenseDialog::showText(const QString& text) { browser_->setPlainText(paragraphText(text)); }

// Undoes hard line wrapping so the browser can wrap to its own width. The lines "Terms apply", "to
// all.", "", "1. First", "rule", "2) Second" become "Terms apply to all.", "", "1. First rule",
// "2) Second". Blank lines are kept and end a paragraph; a list item starts a new line even
// without one before it.
QString NVLicenseDialog::paragraphText(const QString& text) {
  // White space must follow the marker, so a wrapped line starting with "3.5 percent" is joined to
  // the paragraph and not taken for item 3.
  static const QRegularExpression listItem(QStringLiteral("^\\s*(\\d+[.)]|[-*\\x{2022}])\\s"));
  QStringList out;
  bool open = false;  // the last line taken may go on
  for (QString line : text.split(QLatin1Char('\n'))) {
    // The first line of a paragraph is stored untrimmed to keep its indent, so the carriage return
    // of a Windows line ending has to be removed here.
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty()) {
      out << QString();
      open = false;
    } else if (open && !listItem.match(line).hasMatch()) {
      // out can't be empty here: open is true only after a line was appended.
      out.last() += QLatin1Char(' ') + trimmed;
    } else {
      out << line;
      open = true;
    }
  }
  return out.join(QLatin1Char('\n'));
}

// Returns true when this version's licence is accepted, now or earlier. The version is part of the
// key, so an acceptance stored under "NVLicenseAccepted2.1" doesn't cover 2.2, and the question
// comes again.
bool acceptLicenseAgreement(const QString& localPath) {
  const QString key = QStringLiteral("NVLicenseAccepted%1").arg(QCoreApplication::applicationVersion());
  QSettings settings;
  // The key's presence alone counts, not its value; storing false would also pass as accepted.
  if (settings.contains(key)) return true;

  QString text;
  QFile file(localPath);
  if (!localPath.isEmpty() && file.open(QIODevice::ReadOnly)) text = QString::fromUtf8(file.readAll());
  // An empty path, an unreadable file and an empty file all end here: without a text to show,
  // nothing can be agreed to.
  if (text.isEmpty()) {
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                    NVLicenseDialog::tr("The license file is missing. Please reinstall %1.")
                        .arg(QCoreApplication::applicationName()),
                    QMessageBox::Ok);
    execModal(box);
    return false;
  }
  NVLicenseDialog dialog;
  dialog.showText(text);
  // Closing the window counts as Disagree. Nothing is stored then, so the next call asks again.
  if (execModal(dialog) != QDialog::Accepted) return false;
  settings.setValue(key, true);
  // Writes the acceptance out now instead of leaving it to a later pass of the event loop.
  settings.sync();
  return true;
}
