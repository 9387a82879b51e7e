#pragma once
// What the drive tool windows share: the drives they may offer and the texts of their errors.
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "backend/media/disks.h"

// Folders whose drives the overwriting tools never offer nor write: the workspace of the
// running engine, the home folder and the program's own folder (the system's root is
// always protected by the tools themselves).
std::vector<std::string> protectedDriveFolders();

// The drives of the disk list that an overwriting tool may offer: writable, not an APFS
// container and not holding one of the protected folders, sorted by description.
std::vector<NV::Disk> writableDrives(const std::vector<std::string>& protectedFolders);

// The system's message for an error number.
QString errorText(int errnoValue);

// A drive about to be overwritten as the overwrite question names it: its name and device
// node, the volumes mounted from it (or, for a partition, from its drive), which are
// unmounted first, and whether it is a partition.
struct OverwriteTarget {
  QString name;
  QString device;
  QStringList mounted;
  bool partition = false;
};

// The mount points of the volumes that overwriting the device takes down, in the mount
// table's order: those on the device, on a partition of its disk, or stacked on it.
QStringList overwriteMountPoints(const QString& device);

// The question asked before drives are overwritten: each named ("Name (/dev/sdb)", the
// device alone when it has no name) with the volumes that will be unmounted first, then
// "Are you sure you want to continue?".
QString overwriteQuestion(const std::vector<OverwriteTarget>& targets);
