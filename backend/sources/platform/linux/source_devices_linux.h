#pragma once
// The Linux side of folder_on_source: block devices by their numbers in sysfs, and the
// device of a folder from the mount table. The sysfs folder is a parameter so that tests can
// run the walk over a fake tree.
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
// device, and the device holding a loop device's image file.
std::vector<dev_t> lowerDevices(const std::string& sysRoot, dev_t device);

// Device and inode of every image file beneath a block device: the image of each loop device
// reached from it through its whole disk, device-mapper and md members, and the devices
// holding such images (an image stored on another loop device's file system), followed down
// to kMaxStackedDevices devices. Writing one of these files changes what the device reads.
std::vector<std::pair<dev_t, ino_t>> filesBeneath(const std::string& sysRoot, dev_t device);

// The block device of the file system that holds an absolute, resolved path; false when it
// is on none (tmpfs and other virtual file systems).
bool deviceOfFolder(const std::vector<NV::platform::MountEntry>& mounts, const std::string& folder,
                    dev_t* device);

// True when the device, or a device it is built from (followed down to kMaxStackedDevices
// devices), belongs to one of the disks (whole-disk numbers).
bool deviceOnDisks(const std::string& sysRoot, dev_t device, const std::set<dev_t>& disks);

}  // namespace TL::platform
