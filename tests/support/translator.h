#pragma once
// Translations as an installed translator would give them, for the tests of localized text.
// A translator needs the application object: testApplication makes the process's one on
// first use (a program that must see none yet calls it only after that check).
#include <QCoreApplication>
#include <QString>
#include <QTranslator>

#include <map>
#include <string>
#include <utility>

namespace testing_support {

// A translator with a fixed table of source texts for one context (the engine's
// "LocalizedStrings" unless another is named); every other text is left untranslated.
class TableTranslator : public QTranslator {
public:
  explicit TableTranslator(std::map<std::string, QString> table,
                           const char* context = "LocalizedStrings")
      : context_(context), table_(std::move(table)) {}
  bool isEmpty() const override { return table_.empty(); }
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (!context || context_ != context || !source) return QString();
    auto it = table_.find(source);
    return it == table_.end() ? QString() : it->second;
  }

private:
  std::string context_;
  std::map<std::string, QString> table_;
};

// The process's QCoreApplication, made on first use and kept until the process ends.
inline QCoreApplication& testApplication() {
  if (QCoreApplication* existing = QCoreApplication::instance()) return *existing;
  static int argc = 1;
  static char name[] = "tessaril_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

}  // namespace testing_support
