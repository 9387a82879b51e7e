#pragma once
// The operating-system calls of the drive operations (partitioning and formatting, secure
// overwrite, surface test), behind functions of our own so that another platform's can
// slot in beside platform/linux/drive_system.cpp. Raw drive access is raw_disk.h, running
// programs child_process.h.
//
// Failures come back as the platform's error numbers (errno values: 0 for success), which
// the callers log and report as they are.
#include <cstddef>
#include <string>
#include <vector>

namespace TL {

// The full path of a system tool found in the system's own program folders, never on PATH
// (the operations run as root, and PATH may come from the user); empty when none holds an
// executable of that name.
std::string drive_find_system_tool(const char* name);

// The canonical path of path, every link resolved, into *real: 0 or the error number.
int drive_real_path(const std::string& path, std::string* real);

// What a device path names.
enum class DriveNodeKind {
  kWholeDisk,
  kPartition,
  kNotBlockDevice,
  kOpenFailed,  // *error holds why
};
// Opens path read-only and tells what it is.
DriveNodeKind drive_node_kind(const std::string& path, int* error);

// True when path names a block device now (it may still be appearing).
bool drive_is_block_device(const std::string& path);

// The whole disk ("/dev/NAME") that the block device at path belongs to: the device itself
// for a whole disk, the disk it lies on for a partition. Empty when path names no block
// device.
std::string drive_whole_disk_of(const std::string& path);

// Writes what the device node's cache still holds out to the device: 0 or the error number.
int drive_flush_path(const std::string& path);

// A new file in the temporary folder whose name begins with prefix, holding content; its
// path goes to *path as soon as the file exists (the caller deletes it, also on failure).
// 0, or the error number (with *path empty when the file could not be made).
int drive_write_temp_file(const std::string& prefix, const std::string& content,
                          std::string* path);

// Deletes the file at path: 0 or the error number.
int drive_delete_file(const std::string& path);

// Moves the descriptor's position to the start: 0 or the error number.
int drive_rewind(int descriptor);
// Writes what the kernel still caches for the descriptor out to the device: 0 or the error
// number.
int drive_sync(int descriptor);
// Writes out and drops every page the kernel caches of the block device open on the
// descriptor, so that later reads come from the device: writes around the cache (O_DIRECT)
// can leave older pages of the same sectors behind. 0 for anything but a block device; 0 or
// the error number.
int drive_drop_cache(int descriptor);

// Memory aligned to alignment (a power of two, a multiple of the pointer size) for
// uncached transfers; null when it can't be had. Freed with drive_free_aligned.
void* drive_alloc_aligned(size_t alignment, size_t size);
void drive_free_aligned(void* memory);

}  // namespace TL

namespace TL {

// Fills buffer with length bytes from the kernel's random source: 0 or the error number.
int drive_kernel_random(void* buffer, size_t length);

// The whole drives ("/dev/NAME") that hold the file system of path: the disk of its
// partition and, for a stacked device (a RAID, a mapped or looped volume), every disk
// beneath it. Empty when path is on no block device (a RAM or network file system) or
// can't be examined.
std::vector<std::string> drive_disks_holding(const std::string& path);

}  // namespace TL
