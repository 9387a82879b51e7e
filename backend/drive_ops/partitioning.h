#pragma once
// Prepares a drive as a recovery destination: wipes its partition table and file-system
// signatures, creates one partition over the whole drive with an MBR or GPT table and
// formats it as NTFS, FAT32 or exFAT with a label.
//
// The work is done by the system's tools, each run through the child process runner with
// an argument vector (never a shell): sfdisk reads a generated script on its standard
// input, partx makes the kernel see the new partition, and mkfs.ntfs, mkfs.vfat or
// mkfs.exfat formats it. The label is checked against the chosen file system's rules
// before any tool runs. The drive must not be mounted or held exclusively (give up a hold
// of NV::takeDiskOffline with NV::releaseDisk first): the tools refuse a busy drive.
#include <string>

#include "common/u8string.h"

struct Media;

namespace TL {

// File-system values of partitionAndFormatMedia.
constexpr int kFormatNtfs = 1;
constexpr int kFormatFat32 = 2;
constexpr int kFormatExfat = 4;

// Partitions and formats the whole drive at devicePath ("/dev/NAME", or a link to it).
// True when every tool ran and exited with code 0 and the result was flushed to the drive.
// When a tool fails, its collected output is appended to *errorText (when given); every
// other failure (a bad argument, a refused label, a missing tool, a device that is not a
// whole-disk block device) is only logged and leaves *errorText unchanged.
bool partitionAndFormatMedia(const std::string& devicePath, bool mbr, int fileSystem,
                             const norvale::u8string& label, std::string* errorText);

// The same for the drive of a media record: the whole drive at its device path (for a
// partition's record, the drive the partition lies on). False for a record without a path.
bool partitionAndFormatMedia(const Media* media, bool mbr, int fileSystem,
                             const norvale::u8string& label, std::string* errorText);

// The sfdisk script for the scheme and file system: the table type and one partition of the
// file system's type over the whole drive. Empty for an unsupported file-system value.
std::string partitionScript(bool mbr, int fileSystem);

// Empty when the label may be given to the file system (an empty label is allowed);
// otherwise why it may not ("too long", "invalid character", ...). Every value other than
// the three file systems gives "unsupported file system".
std::string checkVolumeLabel(int fileSystem, const norvale::u8string& label);

// The device node of partition number of the disk: "/dev/sdb" 1 -> "/dev/sdb1",
// "/dev/loop0" 1 -> "/dev/loop0p1" (a name ending in a digit takes a "p").
std::string partitionDevicePath(const std::string& devicePath, int number);

}  // namespace TL
