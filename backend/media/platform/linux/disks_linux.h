#pragma once
// The drive enumeration over /sys/block and the state it shares with the device
// notification thread. The folders it reads are parameters so that tests can run it over
// a fake sysfs tree.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/media/disks.h"
#include "backend/media/platform/linux/volumes_linux.h"

namespace NV::platform {

struct DiskSources {
  std::string sysRoot = "/sys";
  // Folder of the device nodes asked for size, block size and write protection; empty:
  // the nodes are not opened and sysfs alone is used (a fake tree).
  std::string devRoot = "/dev";
};

// A small sysfs attribute with its trailing line feed removed. False when it can't be
// read; never reads more than 64 KiB.
bool readAttribute(const std::string& path, std::string* text);
// A decimal attribute; false when missing, empty, not all digits or beyond 64 bits.
bool readNumber(const std::string& path, uint64_t* value);
// A "major:minor" attribute.
bool readDeviceNumber(const std::string& path, uint32_t* major, uint32_t* minor);

// Device-reported text made fit for the record: invalid UTF-8 replaced, control characters
// turned into blanks, blanks, tabs, carriage returns and line feeds trimmed at both ends.
std::string cleanText(const std::string& bytes);

// The serial number of a SCSI VPD page 0x80 (unit serial number); empty when the page is
// not that page or its length runs past the data.
std::string serialFromVpdPage80(const std::string& page);

// Bus code of a block device from its resolved sysfs path below "devices/" (for example
// "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb") and
// its kernel name.
uint32_t busFromSysfsPath(const std::string& devicesPath, const std::string& name);

// The XDG theme icon of a drive, and that of the disk with this kernel name in sysfs.
std::string diskIconName(uint32_t bus, bool removable, bool optical);
std::string diskIconNameAt(const std::string& sysRoot, const std::string& name);

// The kernel name of a device path "/dev/NAME"; empty when the path is not of that form.
std::string deviceNameOfPath(const std::string& devicePath);

// sourceIdentity over the sysfs tree below sysRoot.
std::string sourceIdentityAt(const std::string& sysRoot, const std::string& path);

// The record of one whole disk by kernel name; nullopt when it is not there, is hidden or
// has no medium (size 0).
std::optional<Disk> readDisk(const DiskSources& sources, const std::string& name,
                             const std::vector<MountEntry>& mounts);

// Every disk of <sysRoot>/block with a medium, in natural name order (loop2 before loop10).
std::vector<Disk> enumerateDisks(const DiskSources& sources,
                                 const std::vector<MountEntry>& mounts);

// Where a block device lives: the whole disk's kernel name and, for a partition, its start
// and size; for a whole disk start is 0 and size its size. Sizes are bytes.
struct BlockDeviceInfo {
  std::string diskName;
  bool partition = false;
  uint64_t start = 0;
  uint64_t size = 0;
};
// From <sysRoot>/dev/block/MAJOR:MINOR; false when that is not a block device there.
bool blockDeviceInfo(const std::string& sysRoot, uint32_t major, uint32_t minor,
                     BlockDeviceInfo* info);

// Taking a disk offline with the unmount call as a parameter (tests pass a fake one).
using UnmountFunction = std::function<int(const std::string& mountPoint)>;  // 0 or errno
struct OfflinePlan {
  // Mount points of the disk and its partitions, in the order they are unmounted.
  std::vector<std::string> mountPoints;
  // The disk holds the running system's root file system: never unmounted.
  bool holdsRoot = false;
  bool found = false;
  // Device numbers of the disk and of its partitions.
  std::set<std::pair<uint32_t, uint32_t>> devices;
  // One of the mounts is a file system driven by a process (FUSE on a block device), which
  // may still write the device after its unmount has returned.
  bool userSpaceDriver = false;
};
OfflinePlan planOffline(const std::string& sysRoot, const std::string& name,
                        const std::vector<MountEntry>& mounts);
// Unmounts the plan's mount points in order; false at the first one that stays busy or
// fails. Nothing is unmounted when the plan holds the root file system.
bool unmountAll(const OfflinePlan& plan, const UnmountFunction& unmount);

// The process-wide platform lock (serializes listDisks, takeDiskOffline and the observer
// calls) and the cache of the last enumeration.
std::mutex& platformLock();
// A copy of the cached record of the disk with this kernel name.
std::optional<Disk> cachedDisk(const std::string& name);
// Whether the cache holds a record of that name.
bool isCached(const std::string& name);

} // namespace NV::platform
