#pragma once
// The one table that turns an engine status into a sentence for the user. Callers decide
// beforehand whether a status is worth showing (most stay silent on -5, cancelled).
#include <QObject>
#include <QString>

class ErrorString : public QObject {
  Q_OBJECT
public:
  // The translated text of a known status (-1 to -41, context "ErrorString"); "Unknown error
  // %1" with the code for any other value, 0 included.
  static QString message(int status);
  // The same, but a general error (-1) for which the engine knows the system's reason
  // (TL::Engine::LastFailureReason, "Input/output error") is told by that reason.
  static QString message(int status, const QString& reason);
};
