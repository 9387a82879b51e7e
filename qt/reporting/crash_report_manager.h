#pragma once
// Finds the crash dumps of earlier runs that have not been handled yet. The dumps are the
// text files the program's own fatal-signal handler writes (crash_handler.h); which ones
// were already sent, or declined by the user, is kept as a JSON text that the crash
// reporter stores in the front-end settings:
//   [{"path":"/.../Tessaril-1765000000-4242.dmp","date":1765000000}, ...]
// A record names a file by path and creation time, so a file replaced under the same name
// counts as new again. Files older than one day are not offered at all.
#include <cstdint>
#include <string>
#include <vector>

struct CrashDumpRecord {
  std::string path;
  int64_t date = 0;  // creation time (birth time, else modification time), seconds since 1970
  bool operator==(const CrashDumpRecord& other) const { return path == other.path && date == other.date; }
};

struct FileListQuery {
  std::vector<std::string> names;       // text a file name must contain (any case)
  std::vector<std::string> folders;     // where to look
  std::vector<std::string> extensions;  // accepted extensions, lower case, without the dot
};

// The regular files of the folders whose extension matches, whose name contains one of the
// names, and that were created at most 86,400 s before now (a date in the future passes).
// Symbolic links are not followed.
std::vector<CrashDumpRecord> listFilesWithExtension(const FileListQuery& query, int64_t now);

namespace NV {

class CrashReportManager {
public:
  // The dumps of the executables in the folder that the state does not already name.
  void findReports(const std::vector<std::string>& executables, const std::string& folder, const std::string& state,
                   int64_t now);
  // Makes sure the dump folder exists; dumps themselves come from the installed handler.
  bool enableCrashDumps(const std::string& folder);
  // Replaces the handled list with the state text; a bad text is logged and changes nothing.
  bool loadState(const std::string& state);
  std::string saveState() const;
  // The new dumps count as handled from now on (sent and accepted, or declined).
  void markReported();

  const std::vector<CrashDumpRecord>& reported() const { return reported_; }
  const std::vector<CrashDumpRecord>& newDumps() const { return newDumps_; }

private:
  std::vector<CrashDumpRecord> reported_;
  std::vector<CrashDumpRecord> newDumps_;
};

}  // namespace NV
