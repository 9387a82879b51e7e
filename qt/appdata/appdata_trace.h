#pragma once
// The trace lines of the application-data code: "unit(line)", then ": " and a detail when
// there is one, on standard error (which start-up sends into the log).
#include <QString>
#include <iostream>

inline void appdataTrace(const char* unit, int line, const QString& detail = QString()) {
  std::cerr << unit << '(' << line << ')';
  if (!detail.isEmpty()) std::cerr << ": " << detail.toStdString();
  std::cerr << '\n';
}
