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
  // The same, but a status that only guesses at what went wrong is told by the reason the
  // engine knows for it (TL::Engine::LastFailureReason: "No space left on device", or its
  // own words for a refusal): a general error (-1), a write error (-3), a folder that could
  // not be made or used (-4, whose text guesses at access), a short write (-27) and a file
  // that could not be opened (-32, -33). Other statuses say what they say.
  static QString message(int status, const QString& reason);
};
