#pragma once
// Qt's model checker over a model for as long as the object lives: it checks the model's
// answers at once and every change signal afterwards. Its failures arrive as warnings that
// start with "FAIL!"; they are collected here so a test can expect none.
#include <QAbstractItemModelTester>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Readable QStrings in GoogleTest's failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace models_testing {

class ModelCheck {
public:
  explicit ModelCheck(QAbstractItemModel* model) {
    current() = this;
    previous_ = qInstallMessageHandler(&ModelCheck::handle);
    tester_ = std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Warning);
  }
  ~ModelCheck() {
    tester_.reset();
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  const std::vector<std::string>& failures() const { return failures_; }
  std::string text() const {
    std::string all;
    for (const auto& f : failures_) all += f + "\n";
    return all;
  }

private:
  static ModelCheck*& current() {
    static ModelCheck* check = nullptr;
    return check;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (ModelCheck* c = current(); c && message.contains(QLatin1String("FAIL!"))) {
      c->failures_.push_back(message.toStdString());
      return;
    }
    if (ModelCheck* c = current(); c && c->previous_) c->previous_(type, context, message);
  }

  QtMessageHandler previous_ = nullptr;
  std::unique_ptr<QAbstractItemModelTester> tester_;
  std::vector<std::string> failures_;
};

}  // namespace models_testing
