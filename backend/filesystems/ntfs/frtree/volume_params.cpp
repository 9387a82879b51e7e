#include "backend/filesystems/ntfs/frtree/volume_params.h"

#include <stdexcept>

#include "backend/filesystems/ntfs/frtree/ntfs_boot_sector.h"

uint64_t FAT_FS_PARAMS::clusterCount() const {
  if (sectorsPerCluster == 0) throw std::logic_error("frtree/FAT_FS_PARAMS:10");
  return (startingLba + totalSectors - dataClusterLba) / sectorsPerCluster;
}

bool readNtfsParams(uint64_t startingLba, ByteView bootSector, NTFS_FS_PARAMS& params) {
  NtfsBootSummary s;
  if (!parseNtfsBootSector(bootSector, s)) return false;
  params.startingLba = startingLba;
  params.totalSectors = s.totalSectors;
  params.sectorsPerCluster = s.sectorsPerCluster;
  params.mftLcn = s.mftLcn;
  params.mftMirrLcn = s.mftMirrLcn;
  params.sectorsPerFileRecord = s.sectorsPerFileRecord;
  return params.valid();
}

std::ostream& operator<<(std::ostream& out, const NTFS_FS_PARAMS& p) {
  return out << "Starting LBA: " << p.startingLba << "\nTotal Sectors: " << p.totalSectors
             << "\nSectors Per Cluster: " << p.sectorsPerCluster << "\nMFT LCN: " << p.mftLcn
             << "\nMFTMirr LCN: " << p.mftMirrLcn
             << "\nSectors Per File Record: " << p.sectorsPerFileRecord;
}

std::ostream& operator<<(std::ostream& out, const FAT_FS_PARAMS& p) {
  return out << "Starting LBA: " << p.startingLba << "\nTotal Sectors: " << p.totalSectors
             << "\nSectors Per Cluster: " << p.sectorsPerCluster << "\nFAT LBA: " << p.fatLba
             << "\nFATMirr LBA: " << p.fatMirrorLba << "\nSectors Per FAT: " << p.sectorsPerFat
             << "\nRoot Directory Entries: " << p.rootDirectoryEntries
             << "\nRoot Directory LBA: " << p.rootDirectoryLba
             << "\nRoot Directory Cluster: " << p.rootDirectoryCluster
             << "\nData Cluster LBA: " << p.dataClusterLba;
}
