/*
 * Decides which drives an overwriting tool may offer and words what it tells the user. The folders
 * from protectedDriveFolders are what writableDrives filters the disk list with. The mount points
 * from overwriteMountPoints go into an OverwriteTarget, and overwriteQuestion turns a list of
 * those into the confirmation text.
 */
#include "qt/dialogs/drive_tool_dialogs.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <cstring>

#include "common/posix_shims.h"

#include "backend/drive_ops/overwrite_tools.h"
#include "backend/engine/clone.h"
#include "qt/shell/app_controller.h"

std::vector<std::string> protectedDriveFolders() {
  std::vector<std::string> folders = {QDir::homePath().toStdString(),
                                      QCoreApplication::applicationDirPath().toStdString()};
  // The cast gives null when the application object is not an AppController; the list then holds
  // just the home and program folders.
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
  // The buffer starts zeroed and its last byte is held back from the call, so the text stays
  // terminated even if all 511 bytes are filled.
  compat_strerror_r(errnoValue, buffer, sizeof buffer - 1);
  return QString::fromLatin1(buffer);
}

QStringList overwriteMountPoints(const QString& device) {
  QStringList mounted;
  if (device.isEmpty()) return mounted;
  for (const std::string& point : clone_device_mount_points(device.toStdString())) mounted << QString::fromStdString(point);
  return mounted;
}

QString overwriteQuestion(const std::vector<OverwriteTarget>& targets) {
  const auto tr = [](const char* text) { return QCoreApplication::translate("OverwriteQuestion", text); };
  QStringList parts;
  for (const OverwriteTarget& target : targets) {
    QString name = target.name;
    if (!target.device.isEmpty()) name = name.isEmpty() ? target.device : tr("%1 (%2)").arg(name, target.device);
    const QString volumes = target.mounted.join(QStringLiteral(", "));
    // One paragraph per drive, worded by whether something is mounted and whether the target is a
    // partition. Passing name and volumes in a single arg call matters: a drive name that itself
    // contains "%2" is not substituted again.
    parts << (target.mounted.isEmpty()
                  ? tr("This operation will overwrite data on \"%1\".").arg(name)
              : target.partition
                  ? tr("This operation will overwrite data on \"%1\". The volumes mounted from its drive (%2) will "
                       "be unmounted first.")
                        .arg(name, volumes)
                  : tr("This operation will overwrite data on \"%1\". The volumes mounted from it (%2) will be "
                       "unmounted first.")
                        .arg(name, volumes));
  }
  parts << tr("Are you sure you want to continue?");
  return parts.join(QStringLiteral("\n\n"));
}
