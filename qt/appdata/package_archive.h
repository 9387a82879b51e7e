#pragma once
// Reading and unpacking an application-data package: a zip archive downloaded from the
// network. The fetch helper reads it without root and hands the root process its members
// one by one, which the root process writes with the same checks. Every byte is hostile.
//
// The whole archive is checked before anything is written: the central directory and each
// member's local header lie inside the archive, the member names are plain relative paths
// (no absolute path, no "..", "." or empty component, no backslash, no NUL), no member is a
// symbolic link or a special file, only stored and deflated members without encryption, at
// most `maxEntries` members, no member larger than `maxEntryBytes` and all of them together
// no larger than `maxTotalBytes`. Zip64 archives are refused (packages are small).
//
// Writing goes only below one folder given as an open descriptor: every folder is made with
// mkdirat and entered with O_NOFOLLOW, every file is created with O_EXCL|O_NOFOLLOW, so
// neither a member nor anything already in the folder can redirect a write elsewhere. Each
// member inflates into a buffer of exactly its stated size, and its CRC-32 must match.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_view.h"

namespace appdata {

struct PackageLimits {
  uint32_t maxEntries = 20000;
  uint64_t maxEntryBytes = uint64_t(256) << 20;
  uint64_t maxTotalBytes = uint64_t(1) << 30;
};

struct PackageEntry {
  std::string name;  // as stored; a folder's name ends with "/"
  bool folder = false;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc32 = 0;
  uint32_t compressedSize = 0;
  uint32_t size = 0;
  uint32_t dataOffset = 0;  // where the member's bytes start in the archive
};

// True when the name is a safe relative member name; else false and the reason.
bool isSafeMemberName(std::string_view name, std::string* reason);

// Lists and checks every member (see above). False with the reason of the first refusal.
bool readPackageIndex(ByteView archive, const PackageLimits& limits, std::vector<PackageEntry>* entries,
                      std::string* reason);

// The bytes of one listed member, inflated and checked against its CRC-32.
bool readPackageMember(ByteView archive, const PackageEntry& entry, std::string* bytes, std::string* reason);

// Where the members of a package go, one at a time in archive order: a folder, or a file
// whose bytes arrive in pieces between beginFile and endFile. Each call returns false with
// the reason to stop the unpacking.
class PackageSink {
public:
  virtual ~PackageSink() = default;
  virtual bool folder(const std::string& name, std::string* reason) = 0;
  virtual bool beginFile(const std::string& name, uint64_t size, std::string* reason) = 0;
  virtual bool write(const char* data, size_t length, std::string* reason) = 0;
  virtual bool endFile(std::string* reason) = 0;
};

// Checks the whole archive, then hands every member to the sink; a file is inflated and
// checked against its CRC-32 before the sink sees a byte of it. False with the reason when
// anything was refused or failed.
bool unpackPackage(ByteView archive, const PackageLimits& limits, PackageSink& sink, std::string* reason);

// The sink that writes below one folder open as folderFd (which should be empty and private
// to this process). It checks again what it is handed, since that may come from another
// process: safe member names, the limits, and every file exactly the size it announced.
class PackageFolderWriter : public PackageSink {
public:
  PackageFolderWriter(int folderFd, const PackageLimits& limits);
  ~PackageFolderWriter() override;
  PackageFolderWriter(const PackageFolderWriter&) = delete;
  PackageFolderWriter& operator=(const PackageFolderWriter&) = delete;

  bool folder(const std::string& name, std::string* reason) override;
  bool beginFile(const std::string& name, uint64_t size, std::string* reason) override;
  bool write(const char* data, size_t length, std::string* reason) override;
  bool endFile(std::string* reason) override;
  // True when no file is open: the last one ended whole.
  bool idle() const { return file_ < 0; }

private:
  bool count(const std::string& name, uint64_t size, std::string* reason);

  int folderFd_;
  PackageLimits limits_;
  uint64_t entries_ = 0;
  uint64_t total_ = 0;
  int file_ = -1;
  uint64_t left_ = 0;  // bytes the open file still expects
  std::string name_;
};

// unpackPackage into the folder open as folderFd; the folder may then hold part of the
// members when it fails, and is for the caller to remove.
bool extractPackage(ByteView archive, int folderFd, const PackageLimits& limits, std::string* reason);

}  // namespace appdata
