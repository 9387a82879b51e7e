#pragma once
// Installing one downloaded application-data package into the data folder.
#include <QByteArray>
#include <QString>

#include "qt/appdata/package_archive.h"

// Installs the bytes of a package archive as the folder <dataFolder>/<package>: unpacked into
// a new private folder "<package>.install.XXXXXX" (leftovers of an interrupted run removed
// first), then renamed into place, which must not exist yet. False with the reason otherwise;
// nothing is left behind then.
bool installPackage(const QByteArray& archive, const QString& dataFolder, const QString& package,
                    const appdata::PackageLimits& limits, QString* reason);
