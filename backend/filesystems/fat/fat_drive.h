#pragma once
// A FAT volume as the FAT tree map reads it: FAT entries taken, sector by sector, from the
// FAT or from its mirror (a choice the FAT analysis makes), unreadable FAT sectors reading
// as zeros; cluster arithmetic; directories read cluster by cluster into tree nodes, a
// deleted directory (first cluster free) as a run of consecutive clusters; the check of a
// file's cluster chain; and the text describing one directory entry.
//
// Every number comes from the volume: clusters are checked against the cluster bound (never
// beyond what the FAT can describe), a directory is at most 1000 clusters, a long-name walk
// at most 20 entries, and a directory cluster that another directory already read ends the
// read (so folder loops end).
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "backend/filesystems/fat/fat_entries.h"
#include "backend/filesystems/ntfs/frtree/drive.h"
#include "backend/filesystems/ntfs/frtree/runlist_reader.h"
#include "backend/filesystems/ntfs/frtree/tree_map.h"
#include "backend/filesystems/ntfs/frtree/volume_params.h"

class FatsReader {
public:
  // The driver is not owned. std::logic_error unless sectors are 512 bytes and the FAT size
  // gives a FAT type.
  FatsReader(const dt::Driver* driver, const FAT_FS_PARAMS& params, const Bitmap& choice);

  bool isValidCluster(uint64_t c) const { return c >= 2 && c < bound_; }
  // The FAT entry of cluster c; 0 for an invalid c or an entry past the FAT.
  uint32_t nextCluster(uint64_t c);
  int clusterKind(uint32_t value) const { return fatEntryKind(type_, value); }
  int fatType() const { return type_; }
  uint32_t clusterBound() const { return bound_; }

private:
  void readFatSectors(uint64_t first, uint64_t count, uint8_t* out);

  const dt::Driver* driver_;
  FAT_FS_PARAMS params_;
  Bitmap choice_;
  uint32_t bound_;
  int type_;
  uint64_t cached_ = UINT64_MAX;
  bool reload_ = true;
  std::vector<uint8_t> buffer_;
};

// Names of the cluster kinds, as the status texts print them.
const char* fatClusterKindName(int kind);

class FATDrive : public Drive {
public:
  // The unreadable list is not owned and must outlive the drive.
  FATDrive(std::shared_ptr<dt::Driver> driver, const FAT_FS_PARAMS& params, const Bitmap& choice,
           const UnreadableList* unreadable);

  // -1 for an invalid cluster.
  int64_t clusterToLba(uint64_t c) const;
  // sectors of cluster c (0: the whole cluster); false for an invalid c or a failed read.
  bool readCluster(uint64_t c, uint8_t* buffer, uint64_t sectors);
  // Whether the FAT describes a file of sectors sectors from cluster first (a deleted file:
  // free consecutive clusters). unreadable is set when a sector lies on a known bad one.
  bool checkChain(uint64_t first, uint64_t sectors, bool deleted, bool& unreadable);
  // Reads the directory whose first cluster is first into node (its ".." cluster becomes the
  // node's parent key, 0 for the root). False when it cannot be read whole; what was parsed
  // stays in node.
  bool readDirectory(uint64_t first, tree::Node& node, bool& deleted, bool requireDots,
                     bool forbidDots, bool markUsed);
  void readRootDirectory(tree::Node& node);
  void describeEntry(std::ostream& out, int64_t key, const tree::Elem& e);

  const FAT_FS_PARAMS& params() const { return params_; }
  FatsReader& fats() { return fats_; }
  Bitmap& usedClusters() { return used_; }
  uint64_t bytesPerCluster() const { return bytesPerCluster_; }
  uint64_t sectorsPerCluster() const { return params_.sectorsPerCluster; }
  uint64_t clusterCount() const { return clusterCount_; }

private:
  struct Context {
    const uint8_t* buffer = nullptr;
    uint64_t entries = 0;
    const uint8_t* previous = nullptr;
    uint64_t previousEntries = 0;
  };
  bool parseEntries(const Context& context, int64_t firstIndex, bool requireDots, bool forbidDots,
                    bool deletedMode, bool& dotDotFound, uint32_t& dotDotCluster, tree::Node& node,
                    bool& more);
  void describeRawEntry(std::ostream& out, const uint8_t* entry);
  void clusterLine(std::ostream& out, const char* label, uint64_t cluster);

  FAT_FS_PARAMS params_;
  FatsReader fats_;
  uint64_t clusterCount_;
  uint64_t bytesPerCluster_;
  uint64_t entriesPerCluster_;
  uint64_t dataAreaBytes_;
  std::vector<uint8_t> directory_;
  Bitmap used_;
};
