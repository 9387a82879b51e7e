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

// True when the existing folder lies on one of the devices, as folder_on_source_reads decides
// for a source of these devices alone. Names that are not block devices count for nothing; a
// folder on no block device (tmpfs) or one that cannot be resolved or does not exist lies on
// none.
bool folder_on_source(const std::string& folder, const std::vector<std::string>& devices);

// True when a file system with this device number (a file's st_dev) lies on one of the
// devices, as folder_on_source decides for a folder on it.
bool file_system_on_source(dev_t fileSystem, const std::vector<std::string>& devices);

// What a scan or a recovery of one entry reads: block devices (names that are not block
// devices count for nothing) and files (a device node among them counts as its device).
struct SourceReads {
  std::vector<std::string> devices;
  std::vector<MediaFileIdentity> files;
};

// The entry's devices (source_devices_of) and the files its media reads (media_source_files:
// the image file, a disk image's extents, RAID members); empty for null.
SourceReads source_reads_of(const TL::Disk* disk);
// The same for a media: its own path and the files it reads.
SourceReads source_reads_of_media(const Media* media);

// True when writing into the folder (or, for a folder still to be made, into the nearest
// existing one above it) could change what the source reads. Both sides are followed down
// through every layer to the devices and files beneath them: partitions to their disks,
// device-mapper and md devices to their members, loop devices to their image files (an image
// that is itself a loop device or another device's node to that device), files in an overlay
// mount to the file the mount serves from its upper or lower folder, a folder in an overlay
// mount to the upper folder its writes go to, and a FUSE or other mount to the file or device
// its source names. The folder lies on the source when the two share a disk or a file. A FUSE
// mount whose source names a program rather than a file (a helper serving an image) cannot be
// followed past its own files: they are compared by their device and inode.
bool folder_on_source_reads(const std::string& folder, const SourceReads& source);

// Device and inode of every image file that the devices are built on: the image of a loop
// device among them or beneath them (through device-mapper and md members and through loop
// devices whose image lies on another loop device). Writing such a file changes what the
// devices read. Names that are not block devices count for nothing.
std::vector<MediaFileIdentity> files_beneath_devices(const std::vector<std::string>& devices);

// The same for the block device holding a file system (a file's st_dev): the image files
// that writing a file on it may change; none for a file system on no block device.
std::vector<MediaFileIdentity> files_beneath_file_system(dev_t fileSystem);
