#pragma once
// The read-only help window that explains the start-pattern syntax of hand-made file-type
// definitions. The file-type dialog opens it from its "Pattern Syntax" button: one window per
// parent, made on the first request, shown without blocking on every request and destroyed
// with its parent.
#include <QDialog>

class QPlainTextEdit;

class FMSyntax : public QDialog {
  Q_OBJECT
public:
  explicit FMSyntax(QWidget* parent = nullptr);
  // The help text, as the window shows it.
  static QString helpText();
  // The parent's one window, made when it has none, then shown and raised.
  static FMSyntax* showFor(QWidget* parent);

private:
  QPlainTextEdit* text_ = nullptr;
};
