#pragma once
// Where a FAT or NTFS volume lies and how it is laid out, as the file-system search or the
// front end settled it. The FAT and NTFS drives and tree maps are built from these records;
// the front end prints them. All sector numbers are absolute LBAs on the device.
#include <cstdint>
#include <ostream>

#include "common/byte_view.h"

struct FAT_FS_PARAMS {
  uint64_t startingLba = 0;
  uint32_t totalSectors = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t fatLba = 0;
  uint64_t fatMirrorLba = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t rootDirectoryEntries = 0;  // 0 on FAT32
  uint64_t rootDirectoryLba = 0;
  uint32_t rootDirectoryCluster = 0;  // FAT32 only
  uint64_t dataClusterLba = 0;        // where cluster 2 begins

  // (start + total − data cluster LBA) / sectors per cluster; std::logic_error when the
  // cluster size is 0.
  uint64_t clusterCount() const;
};

struct NTFS_FS_PARAMS {
  uint64_t startingLba = 0;
  uint64_t totalSectors = 0;  // as the boot sector states; the backup lies just after them
  uint64_t sectorsPerCluster = 0;
  uint64_t mftLcn = 0;
  uint64_t mftMirrLcn = 0;
  uint64_t sectorsPerFileRecord = 0;

  bool valid() const {
    return totalSectors != 0 && sectorsPerCluster != 0 && sectorsPerFileRecord != 0 &&
           (mftLcn != 0 || mftMirrLcn != 0);
  }
};

// Parses the boot sector in the view; false (params untouched) when it is not NTFS, else
// fills params and returns their validity.
bool readNtfsParams(uint64_t startingLba, ByteView bootSector, NTFS_FS_PARAMS& params);

// Labelled lines ("Starting LBA: 63", ...), a line feed between lines and none after the last.
std::ostream& operator<<(std::ostream& out, const NTFS_FS_PARAMS& params);
std::ostream& operator<<(std::ostream& out, const FAT_FS_PARAMS& params);
