#pragma once
// LogViewer: the engine's log file as raw text or as a coloured list of entries with a count
// of errors and warnings. ConsoleWidget: a small developer console that looks texts up in the
// translation catalogues.
#include <QDialog>
#include <QWidget>

#include <memory>

namespace TL {
class Engine;
}
class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QTextBrowser;

class LogViewer : public QDialog {
  Q_OBJECT
public:
  LogViewer(QWidget* parent, std::shared_ptr<TL::Engine> engine);
  QTextBrowser* browser() const { return browser_; }
  QLabel* statusLabel() const { return statusLabel_; }
  QCheckBox* rawCheckBox() const { return rawCheckBox_; }

  // The text colour of an entry of a level; invalid for the browser's own text colour.
  static QColor levelColor(int level);

public slots:
  void refresh();

private slots:
  void on_refreshButton_clicked() { refresh(); }
  void on_rawCheckBox_clicked(bool) { refresh(); }

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  std::shared_ptr<TL::Engine> engine_;
  QTextBrowser* browser_;
  QCheckBox* rawCheckBox_;
  QLabel* statusLabel_;
};

class ConsoleWidget : public QWidget {
  Q_OBJECT
public:
  explicit ConsoleWidget(QWidget* parent = nullptr);
  // Echoes and runs one command, as if typed.
  void runCommand(const QString& command);
  QString output() const;
  QComboBox* input() const { return input_; }

  // Backslash escapes of typed text: \" \n \r \t; any other backslash stays as typed.
  static QString unescape(const QString& text);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void print(const QString& text);

  QPlainTextEdit* output_;
  QComboBox* input_;
};
