#pragma once
// Whether a folder lies on the source of a scan or a recovery. Writing there (recovered files,
// a scan's working files) could overwrite what is still to be read, so such a folder is
// refused.
//
// A folder lies on the source when the file system that holds it sits on the source's own
// block device, on any partition of that device's disk, or on a device stacked on it (device
// mapper and md members, a loop device whose image file lives there), compared by device
// numbers from the mount table and sysfs; where the mount table lists no mount that holds
// the folder (the root of a chroot is none), the folder's own file system names its device.
// A partition given as the source stands for its whole disk. Symbolic links in the folder
// are resolved first. The lookups are in platform/linux/source_devices_linux.h.
#include <sys/types.h>

#include <string>
#include <vector>

#include "backend/media/media.h"

namespace TL {
class Disk;
}

// The block devices a scan or recovery of the entry reads: the entry's device (a partition
// entry carries its disk's device) and, for a RAID set, every member's. Files and disk images
// read no device of their own; a device node added as a file counts. Empty for null.
std::vector<std::string> source_devices_of(const TL::Disk* disk);

// True when the existing folder lies on one of the devices. Names that are not block devices
// count for nothing; a folder on no block device (tmpfs) or one that cannot be resolved lies
// on none.
bool folder_on_source(const std::string& folder, const std::vector<std::string>& devices);

// True when a file system with this device number (a file's st_dev) lies on one of the
// devices, as folder_on_source decides for a folder on it.
bool file_system_on_source(dev_t fileSystem, const std::vector<std::string>& devices);

// True when the file system that holds the folder (or, for a folder still to be made, the
// nearest existing one above it) is built on one of the files: a loop device whose image it is
// lies beneath the file system's device, or a FUSE file system is mounted straight from it
// (the mount table names the file, or a loop device on it, as the mount's source). Writing
// there changes the file.
bool folder_on_source_files(const std::string& folder, const std::vector<MediaFileIdentity>& files);

// Device and inode of every image file that the devices are built on: the image of a loop
// device among them or beneath them (through device-mapper and md members and through loop
// devices whose image lies on another loop device). Writing such a file changes what the
// devices read. Names that are not block devices count for nothing.
std::vector<MediaFileIdentity> files_beneath_devices(const std::vector<std::string>& devices);

// The same for the block device holding a file system (a file's st_dev): the image files
// that writing a file on it may change; none for a file system on no block device.
std::vector<MediaFileIdentity> files_beneath_file_system(dev_t fileSystem);
