#pragma once
// What the drive tool windows share: the drives they may offer and the texts of their errors.
#include <QString>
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
