#pragma once
// Support archives: one zip that gathers what the maker's support needs, an "Info.xml" that
// describes the build, the crash dumps of a crash report and the files the application adds
// (its logs). Both the "Save Support Information" action and the crash reporter build them.
//
// The program runs as root and the temporary folder is shared with every user, so an
// archive is never written under a predictable name there: each store makes a private
// folder with mkdtemp (mode 0700) and creates the zip inside it with O_EXCL|O_NOFOLLOW.
// Files are copied into the zip block by block, never read whole into memory. The caller
// removes the archive with discardSupportArchive, which takes the private folder with it.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/zip_archive.h"

namespace NV {

class SupportLogStore {
public:
  // "<product>-<kind>-<creation time>.zip", kind "SupportInfo" or "CrashReport", in a new
  // private folder under tempFolder (the system's temporary folder when empty).
  SupportLogStore(const std::string& product, bool isSupportInfo, const std::string& tempFolder = {});
  ~SupportLogStore();  // closes the zip
  SupportLogStore(const SupportLogStore&) = delete;
  SupportLogStore& operator=(const SupportLogStore&) = delete;

  bool addData(const void* bytes, size_t size, const std::string& entryName);
  // A regular file (no link followed) as an entry; an empty name means the file's own name.
  bool addFile(const std::string& path, const std::string& entryName = {});

  const std::string& zipPath() const { return zipPath_; }  // empty when no folder could be made
  int64_t creationTime() const { return creationTime_; }
  bool isOpen() const { return zip_.isOpen(); }

private:
  int64_t creationTime_ = 0;
  std::string zipPath_;
  NV::Zip zip_;
};

class SupportReportBuilder {
public:
  // product: the executable's file name without extension.
  SupportReportBuilder();

  void addCrashFiles(const std::vector<std::string>& paths);
  void setContributor(std::function<void(SupportLogStore&)> contributor) { contributor_ = std::move(contributor); }
  void setTempFolder(std::string folder) { tempFolder_ = std::move(folder); }
  // Writes a new archive and returns its path (empty when no private folder could be made;
  // failed entries are logged and left out).
  std::string build();

  static std::string infoXml(bool isCrashReport, int64_t date, const std::string& product,
                             const std::string& comment = {}, const std::string& email = {});
  const std::string& product() const { return product_; }

private:
  std::string product_;
  std::string email_;
  std::string comment_;
  std::string tempFolder_;
  std::set<std::string> crashFiles_;
  std::function<void(SupportLogStore&)> contributor_;
};

// Removes an archive that build() returned and the private folder that holds it.
void discardSupportArchive(const std::string& zipPath);

}  // namespace NV
