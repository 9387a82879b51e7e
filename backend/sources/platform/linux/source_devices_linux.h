#pragma once
// The Linux side of folder_on_source: block devices by their numbers in sysfs, and the
// device of a folder from the mount table. The sysfs folder is a parameter so that tests can
// run the walk over a fake tree.
#include <sys/stat.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/media/platform/linux/volumes_linux.h"

namespace TL::platform {

// Devices visited when following stacked devices down to the disks they sit on: a bound for
// a damaged or looping tree, far above any real stack.
constexpr size_t kMaxStackedDevices = 64;

// The whole disk a block device belongs to: itself, or the disk of a partition (the folder
// above the partition's in sysfs).
dev_t wholeDisk(const std::string& sysRoot, dev_t device);

// The devices a block device is built from: the members ("slaves") of a device-mapper or md
// device, and the device a loop device reads its image from: the image itself when it is a
// device node (a loop device on a loop device), else, with fileSystems, the device of the
// file system holding it (followed through an overlay to the file it serves).
std::vector<dev_t> lowerDevices(const std::string& sysRoot, dev_t device, bool fileSystems = true);

// A file with its status.
struct FileStatus {
  std::string path;
  struct stat st {};
};

// An absolute path's file and, for a file in an overlay mount, the file the mount serves it
// from (followed through overlays over overlays); files that cannot be examined are left out.
std::vector<FileStatus> filesBehind(const std::vector<NV::platform::MountEntry>& mounts, const std::string& path);

// The FUSE mount holding an absolute, resolved path when its source names no file or device
// (a program serving files, such as an image it reads from somewhere): what lies behind its
// files cannot be followed from here. Null otherwise.
const NV::platform::MountEntry* servingFuseMount(const std::vector<NV::platform::MountEntry>& mounts,
                                                 const std::string& path);

// What reading a block device reads, followed down through partitions' disks, device-mapper
// and md members and loop devices whose image is a device node (not into the file system
// holding an image: writing beside the image leaves it alone): the whole disks into disks, and
// device and inode of each image file (and what an overlay serves it from) into files.
void readsBeneath(const std::string& sysRoot, dev_t device, std::set<dev_t>* disks,
                  std::vector<std::pair<dev_t, ino_t>>* files);

// Whether writing into a folder (absolute, resolved, existing) could change a disk or a file
// that is read: the folder's writes followed to an overlay's upper folder, to the device of
// its file system and every device and image file beneath that device, and to the file or
// device a mount names as its source (FUSE file systems), each file also through the file
// system holding it.
bool writesReach(const std::string& sysRoot, const std::vector<NV::platform::MountEntry>& mounts,
                 const std::string& folder, const std::set<dev_t>& disks,
                 const std::vector<std::pair<dev_t, ino_t>>& files);

// Device and inode of every image file beneath a block device: the image of each loop device
// reached from it through its whole disk, device-mapper and md members, and the devices
// holding such images (an image stored on another loop device's file system), followed down
// to kMaxStackedDevices devices. Writing one of these files changes what the device reads.
std::vector<std::pair<dev_t, ino_t>> filesBeneath(const std::string& sysRoot, dev_t device);

// The paths of the image files of the loop devices that filesBeneath finds, in its order.
std::vector<std::string> backingFilesBeneath(const std::string& sysRoot, dev_t device);

// The files an overlay mount serves for an absolute, resolved path in it: the upper folder's
// copy when there is one, else the first lower folder's that exists; empty for a path in no
// overlay mount.
std::vector<std::string> overlayFilesOf(const std::vector<NV::platform::MountEntry>& mounts,
                                        const std::string& path);

// Where writes to an absolute, resolved path in an overlay mount go: the same path in its
// upper folder; empty for a path in no overlay mount or in one without an upper folder
// (nothing can be written there).
std::string overlayUpperOf(const std::vector<NV::platform::MountEntry>& mounts, const std::string& path);

// The block device of the file system that holds an absolute, resolved path; false when it
// is on none (tmpfs and other virtual file systems).
bool deviceOfFolder(const std::vector<NV::platform::MountEntry>& mounts, const std::string& folder,
                    dev_t* device);

// True when the device, or a device it is built from (followed down to kMaxStackedDevices
// devices), belongs to one of the disks (whole-disk numbers).
bool deviceOnDisks(const std::string& sysRoot, dev_t device, const std::set<dev_t>& disks);

}  // namespace TL::platform
