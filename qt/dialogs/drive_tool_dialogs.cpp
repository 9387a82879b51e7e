#include "qt/dialogs/drive_tool_dialogs.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <cstring>

#include "common/posix_shims.h"

#include "backend/drive_ops/overwrite_tools.h"
#include "qt/shell/app_controller.h"

std::vector<std::string> protectedDriveFolders() {
  std::vector<std::string> folders = {QDir::homePath().toStdString(),
                                      QCoreApplication::applicationDirPath().toStdString()};
  if (auto* app = qobject_cast<AppController*>(QCoreApplication::instance()))
    if (app->engine()) {
      const std::string workspace = app->engine()->CopyWorkspace().bytes();
      if (!workspace.empty()) folders.push_back(workspace);
    }
  return folders;
}

std::vector<NV::Disk> writableDrives(const std::vector<std::string>& protectedFolders) {
  std::vector<NV::Disk> drives;
  for (const NV::Disk& disk : NV::listDisks()) {
    if (disk.isReadOnly() || disk.mediaClass() == "AppleAPFSMedia") continue;
    if (TL::overwrite_is_protected(disk.devicePath(), protectedFolders)) continue;
    drives.push_back(disk);
  }
  std::sort(drives.begin(), drives.end(),
            [](const NV::Disk& a, const NV::Disk& b) { return a.description() < b.description(); });
  return drives;
}

QString errorText(int errnoValue) {
  char buffer[512] = {};
  compat_strerror_r(errnoValue, buffer, sizeof buffer - 1);
  return QString::fromLatin1(buffer);
}
