#pragma once
// Checks of the folder that will hold a scan's working files, and of a recovery
// destination: the folder must exist, must not lie on the media being scanned, must be
// writable and must have room for what the scan will write. Each refusal is a false result
// with a translated message for the front end; a FAT volume passes with a warning, since
// its files cannot grow beyond 4 GB.
//
// The media selected for scanning comes as its disk entry (null for none); an entry whose
// media is no longer listed counts as a media of size 0. Whether a folder lies on what the
// entry reads is folder_on_source_reads's answer (source_devices.h). Volume and source lookups go
// through a replaceable provider so that the thresholds can be checked without real volumes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/media/volumes.h"

namespace TL {
class Disk;
}

struct Media;

// Scan types the estimate knows (0 checks without an estimate; 4 is a clone).
constexpr int32_t SCAN_SPACE_NONE = 0;
constexpr int32_t SCAN_SPACE_CLONE = 4;

// Free space any scan folder needs.
constexpr int64_t kTempMinFreeSpace = 104857600;
// Fixed part of a scan's space estimate.
constexpr int64_t kScanSpaceFixed = 20971520;

// The platform lookups of the checks. The defaults are NV::storageVolumeForPath (a folder on
// a file system the mount table does not list is judged by that file system's own figures)
// and folder_on_source_reads (the replacement is given the entry's devices alone).
struct StorageCheckProvider {
  std::function<NV::Volume(const std::string& path)> volume_for_path;
  std::function<bool(const std::string& folder, const std::vector<std::string>& devices)> folder_on_source;
};
// Replaces the lookups; an empty function restores its default. Not thread-safe: set it
// before checks run (tests).
void storage_check_set_provider(const StorageCheckProvider& provider);
// Back to the platform lookups.
void storage_check_reset_provider();

// The media's size divided by 100 (deleted-files and deep scans) or 200 (other types),
// plus 20 MiB; without a media only the 20 MiB.
int64_t scan_space_required(const Media* media, int32_t scan_type);

// Whether folder can hold a scan's working files. message (may be null) receives the text
// to show: set for every refusal and for the FAT warning, which keeps the result true.
bool check_temp_location(const char* folder, int32_t scan_type, const TL::Disk* disk,
                         std::string* message);

// Whether recovered files can be written into folder, the one the person chose (a folder
// still to be made is judged by the nearest existing one above it). False, with the reason in
// message (may be null), when its volume is mounted read-only or the folder refuses writing:
// "This location is read-only." followed by the system's own words in parentheses.
bool check_recovery_destination(const char* folder, std::string* message);

// True when no entry is given or writing into folder cannot change what the entry reads
// (folder_on_source_reads over source_reads_of: its devices and files, through every layer
// beneath both); false with "This location is on the same drive as the volume selected for
// scanning." otherwise.
bool check_location_not_on_media(const char* folder, const TL::Disk* disk, std::string* message);
