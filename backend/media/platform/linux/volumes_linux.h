#pragma once
// The mount table (/proc/self/mountinfo) and the volume records built from it. The folders
// it reads are parameters so that tests can run it over a fake sysfs tree and mount table.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/media/volumes.h"

namespace NV::platform {

// One line of /proc/self/mountinfo, with the octal escapes of its paths decoded.
struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;        // the folder of the file system mounted here ("/" for all of it)
  std::string mountPoint;
  std::string options;     // per-mount options ("rw,relatime")
  std::string fsType;
  std::string source;      // "/dev/sdb1", "tmpfs", ...
  std::string superOptions;
};

// A field of the mount table with its "\ooo" escapes (blank, tab, line feed, backslash)
// turned back into bytes; any other backslash stays as it is.
std::string decodeMountField(const std::string& field);

// The lines of a mount table; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(const std::string& text);

inline constexpr char kOwnMountTable[] = "/proc/self/mountinfo";
// The mount table of this process (or the one at path); empty when it can't be read. The
// process's own is kept and read again only after a mount or unmount.
std::vector<MountEntry> readMountTable(const std::string& path = kOwnMountTable);

// The block device of a mount: its major:minor when the table gives a real one, else
// (btrfs and other file systems with anonymous device numbers) the device node named by
// the mount source. False when the mount is not on a block device we can name.
bool mountDevice(const MountEntry& mount, uint32_t* major, uint32_t* minor);

// True when option is one of the comma-separated options.
bool hasMountOption(const std::string& options, const std::string& option);

// The name the system reports for a file system ("NTFS", "FAT32", "FAT", "exFAT", "CDFS",
// "HFS", or the type itself for anything else) from the mount's type and what probing the
// device found (its type and version, empty when it was not probed). FUSE mounts
// ("fuseblk") take the probed type.
std::string fileSystemName(const std::string& fsType, const std::string& probedType,
                           const std::string& probedVersion);

// Where the volume records come from.
struct VolumeSources {
  std::string sysRoot = "/sys";
  // Folder of the device nodes probed for labels and FAT versions; empty: no probing.
  std::string devRoot = "/dev";
  // Whether statvfs is asked for the used space.
  bool readUsage = true;
};

// The volume records of a mount table (see NV::listVolumes).
std::vector<Volume> volumesFromMounts(const std::vector<MountEntry>& mounts,
                                      const VolumeSources& sources);

// The mounts that name their file systems, one a file system (a device), in the table's
// order: of the visible mounts of a device, those of the whole file system (root "/") when
// there are any, and among them the mount point "/" first, else the shortest one (the first
// in the table among equals). A bind mount of a folder thus names a drive only when nothing
// mounts the whole file system. Mounts on no block device we can name are left out.
std::vector<MountEntry> namingMounts(const std::vector<MountEntry>& mounts);

// The mount point among the visible mounts that holds an absolute, normalized path; empty
// when none does.
std::string mountPointOf(const std::vector<MountEntry>& mounts, const std::string& path);

// volumeForPath over a given mount table: the visible mount that holds the path, as a
// volume record, or an empty record.
Volume volumeForPathIn(const std::string& path, const std::vector<MountEntry>& mounts,
                       const VolumeSources& sources);

// storageVolumeForPath over a given mount table.
Volume storageVolumeForPathIn(const std::string& path, const std::vector<MountEntry>& mounts,
                              const VolumeSources& sources);

// The file-system code of a statfs magic number (FAT, exFAT, NTFS, HFS, ISO 9660); 0 for
// any other.
int32_t fileSystemCodeOfMagic(uint64_t magic);

} // namespace NV::platform
