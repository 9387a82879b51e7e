#include "qt/shell/app_services.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <mutex>

#include "backend/scan_store/fs_context.h"
#include "common/log.h"

void Notifications::showToast(const QString& title, const QString& text) {
  NV::log::log<3>("Notification: %s: %s", title.toStdString().c_str(), text.toStdString().c_str());
}

void LogCompletionNotifier::scanFinished(const QString& mediaName, int status) {
  NV::log::log<3>("Scan of %s finished (%d)", mediaName.toStdString().c_str(), status);
}

void LogCompletionNotifier::recoveryFinished(const QString& mediaName, const QString& errorText,
                                             const RecoverInfo& info) {
  NV::log::log<3>("Recovery from %s finished: %llu files, %llu failed %s", mediaName.toStdString().c_str(),
                  static_cast<unsigned long long>(info.files), static_cast<unsigned long long>(info.failed.count),
                  errorText.toStdString().c_str());
}

UpdateAndPromotionMakers& updateAndPromotionMakers() {
  static UpdateAndPromotionMakers makers;
  return makers;
}
