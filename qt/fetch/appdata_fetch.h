#pragma once
// The application-data updater's part of the fetch helper, run without root: the downloaded
// "appdata.json" read into plain records, and package archives checked whole and handed over
// member by member (records of modes "manifest" and "packages", common/online/fetch_records.h).
#include <QByteArray>
#include <functional>
#include <string>
#include <string_view>

#include "qt/appdata/package_archive.h"

// The answer to a downloaded "appdata.json": "manifest <version>" and "node <location>
// <package>" per node when AppDataConfig::parse takes it, else "error invalid 0"; then "done".
std::string manifestRecords(const QByteArray& json);

// Writes the answer for one downloaded package archive through write: "package <name>", its
// members ("folder <member>", "file <member> <bytes>" and the bytes), "end <name>". An
// archive whose index is refused gives only "failed <name> refused 0 <reason>"; one refused
// part way (a member that does not inflate to its size or CRC) ends with that record in
// place of "end". False only when write fails.
bool writePackageRecords(const std::function<bool(std::string_view)>& write, const std::string& package,
                         ByteView archive, const appdata::PackageLimits& limits);
