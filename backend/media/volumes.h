#pragma once
// The mounted volumes of the machine: one record per mount point of a file system that
// lives on a block device, with its label, file system, size, used space, icons and,
// above all, the disk that holds it and its start offset on that disk. The disks manager
// attaches volumes to partition entries by (device path, offset); the front end uses
// volumeForPath for free-space and destination checks.
//
// The functions take no lock, may run on any thread and read the mount table afresh on
// every call.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/media/disks.h"

namespace NV {

class Volume {
public:
  // File-system codes.
  enum FileSystem : int32_t {
    kFsOther = 0,
    kFsNtfs = 1,
    kFsFat32 = 2,
    kFsFat = 3,
    kFsExFat = 4,
    kFsHfs = 5,
    kFsCdfs = 6,
  };

  // Empty texts, file system 0, read-only, sizes 0, offset -1, null icons.
  Volume() = default;

  // The mount point, UTF-8 ("/", "/media/user/STICK"); empty in an empty record, which is
  // how callers tell "not found".
  std::string path() const { return path_; }
  // The file-system label; empty for an unlabelled volume.
  std::string displayName() const { return displayName_; }
  int32_t fileSystem() const { return fileSystem_; }
  bool isReadOnly() const { return readOnly_; }
  // Bytes of the partition (or whole disk) that holds the file system.
  uint64_t size() const { return size_; }
  uint64_t used() const { return used_; }
  // size minus used, or 0 when used exceeds size.
  uint64_t freeSpace() const { return used_ > size_ ? 0 : size_ - used_; }
  // "/dev/NAME" of the whole disk that holds the volume; empty when unknown.
  std::string devicePath() const { return devicePath_; }
  // Byte offset of the volume on that disk; -1 when unknown.
  int64_t offset() const { return offset_; }
  IconPair icons() const { return {smallIcon_, largeIcon_}; }

  void setPath(const std::string& path) { path_ = path; }
  void setDisplayName(const std::string& name) { displayName_ = name; }
  void setFileSystem(int32_t fileSystem) { fileSystem_ = fileSystem; }
  void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
  void setSize(uint64_t size) { size_ = size; }
  void setUsed(uint64_t used) { used_ = used; }
  void setDevicePath(const std::string& path) { devicePath_ = path; }
  void setOffset(int64_t offset) { offset_ = offset; }
  void setIcons(const IconPair& icons) {
    smallIcon_ = icons.first;
    largeIcon_ = icons.second;
  }

private:
  std::string path_;
  std::string displayName_;
  int32_t fileSystem_ = kFsOther;
  bool readOnly_ = true;
  uint64_t size_ = 0;
  uint64_t used_ = 0;
  std::string devicePath_;
  int64_t offset_ = -1;
  IconPtr smallIcon_;
  IconPtr largeIcon_;
};

// The file-system code of a name as the system reports it ("NTFS", "FAT32", "FAT",
// "exFAT", "CDFS", "HFS"; exact, case-sensitive); 0 for anything else.
int32_t fileSystemCode(const std::string& name);

// The volumes of every mount of a block-device file system with a non-zero size, in the
// order of the mount table. When one mount point is mounted over, only the visible (last)
// mount is listed. Never fails; empty when nothing qualifies.
std::vector<Volume> listVolumes();
// listVolumes over the folders (see DeviceFolders).
std::vector<Volume> listVolumes(const DeviceFolders& folders);

// The volumes that name the drives and partitions in the media list: one a file system, by
// the mount of the whole file system ("/" first, else the shortest mount point), a bind
// mount of one of its folders only when nothing mounts the whole of it.
std::vector<Volume> listNamingVolumes();
// listNamingVolumes over the folders (see DeviceFolders).
std::vector<Volume> listNamingVolumes(const DeviceFolders& folders);

// The listed volume whose mount point is the one that holds path (symbolic links of the
// existing part resolved), or an empty record when that mount is not a listed volume (a
// tmpfs, a network file system) or the path is empty.
Volume volumeForPath(const std::string& path);

// The file system that holds a folder meant to receive files (a scan's working folder):
// volumeForPath's record when the mount table lists one. Otherwise the folder may still be
// perfectly usable (a chroot whose root is no mount point of its own, a tmpfs), so the record
// comes from the file system's own figures (statvfs): its path is the folder, it names no
// device (empty device path, offset -1), it is read-only when mounted so or when the folder
// cannot be written, and its size and used space follow the block counts, as the listed
// volumes' do. An empty record when the folder cannot be examined.
Volume storageVolumeForPath(const std::string& path);

} // namespace NV
