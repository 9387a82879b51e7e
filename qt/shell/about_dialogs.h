#pragma once
// Who made the application and under which terms: the about box, the acknowledgements of the
// libraries it uses, and the end-user agreement that start-up asks for once per version.
#include <QColor>
#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QTextBrowser;
class QDialogButtonBox;

class NVAboutWindow : public QDialog {
  Q_OBJECT
public:
  explicit NVAboutWindow(QWidget* parent = nullptr);
  // Replaces the image (scaled to the icon's place) and fixes the size again.
  void setIcon(const QPixmap& pixmap);
  QString copyrightText() const;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QLabel* iconLabel_;
  QLabel* nameLabel_;
  QLabel* versionLabel_;
  QLabel* copyrightLabel_;
  QLabel* detailLabel_;
  QColor topColor_{0, 0, 0};
  QColor bottomColor_{153, 153, 153};
};

class CreditsDialog : public QDialog {
  Q_OBJECT
public:
  // Shows the text of the file or resource at path; an empty browser when it can't be read.
  CreditsDialog(QWidget* parent, const QString& path);
  QString text() const;

private:
  QTextBrowser* browser_;
};

class NVLicenseDialog : public QDialog {
  Q_OBJECT
public:
  explicit NVLicenseDialog(QWidget* parent = nullptr);
  // Shows the agreement with each of its paragraphs as one line (paragraphText), so the
  // window wraps the text at its own width.
  void showText(const QString& text);
  // Plain text wrapped at a fixed width made into paragraphs: a line that goes on from the
  // one before it (not blank, not starting a list item such as "2. " or "- ") is joined to it
  // with one blank; blank lines and list items start anew.
  static QString paragraphText(const QString& text);
  QPushButton* agreeButton() const { return agreeButton_; }
  QTextBrowser* browser() const { return browser_; }

private:
  QTextBrowser* browser_;
  QLabel* promptLabel_;
  QPushButton* agreeButton_;
};

// True when the user has agreed to this version's agreement, now or before (any value stored
// under "NVLicenseAccepted<version>" counts). The agreement is the local file at localPath,
// installed with the application; a missing or empty one (or an empty path) shows a critical
// box and returns false.
bool acceptLicenseAgreement(const QString& localPath);
