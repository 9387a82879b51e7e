#pragma once
// The tree map of a FAT12, FAT16 or FAT32 volume. Node keys are first clusters (1 for the
// fixed root directory of FAT12/16). Besides the directories reachable from the root, every
// cluster the sector scan recognised as part of a directory and that no directory read has
// claimed is read as a directory of its own (a deleted or lost folder) and hung into the
// tree through its ".." entry, or into the Orphans Folder. Files get a FAT status telling
// whether the FAT still describes their chain.
//
// analyzeFats compares the FAT with its mirror sector by sector and, where they differ,
// chooses the copy whose entries look sounder (fat_copy_choice's rule); the drive then reads
// each FAT sector from the chosen copy.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "backend/filesystems/fat/fat_drive.h"
#include "backend/filesystems/ntfs/frtree/sector_scanner.h"
#include "backend/filesystems/ntfs/frtree/tree_map.h"

namespace tree {

class FATMapImpl : public MapImpl {
public:
  FATMapImpl(std::shared_ptr<dt::Driver> driver, const FAT_FS_PARAMS& params, const Bitmap& choice,
             const UnreadableList& unreadable, const std::map<uint64_t, FatDirectoryRun>& found);
  ~FATMapImpl() override;

  void analyzeFoundFiles() override;
  bool readFile(DataSink& sink, void* argument, const Elem& e) override;
  std::vector<MediaExtent> fileExtents(const Elem&) override { return {}; }
  int64_t readFileData(const Elem& e, void* buffer, uint64_t length, uint64_t offset) override;
  int64_t addressToLba(int64_t address) override;
  bool isNtfs() const override { return false; }
  std::ostream& describeStatus(std::ostream& out, Position position, const Elem& e,
                               bool mask) override;
  void describeParameters(std::ostream& out, bool mask) override;
  Drive& drive() override { return drive_; }

  void recoverDirectory(uint64_t cluster);

protected:
  Node& loadNode(int64_t key, Elem& self) override;
  bool elemFromAddress(int64_t, Elem&) override { return false; }
  void checkStatuses(Node& node) override;
  bool canLink(const Elem& listed, const Elem& self) override;
  bool isPreferred(const Elem& candidate, const Elem& current) override;

private:
  void readDirNode(int64_t key, Node& node, Elem& self, bool requireDots);
  // Cluster k of the file starting at first: along its chain, then along the disk; 0 when
  // there is none.
  uint64_t chainCluster(uint64_t first, uint64_t k);

  UnreadableList unreadable_;
  FATDrive drive_;
  uint64_t sectorSize_;
  uint64_t sectorsPerCluster_;
  uint64_t bytesPerCluster_;
  std::vector<uint8_t> cluster_;
  std::map<uint64_t, FatDirectoryRun> found_;
  uint64_t cursorStart_ = 0;
  uint64_t cursorSteps_ = 0;
  uint64_t cursorCurrent_ = 0;
  int cursorMode_ = 2;
};

} // namespace tree

// Marks in choice (one bit per FAT sector, all clear) the FAT sectors to read from the mirror.
// May throw InterruptedException through the callback.
void analyzeFats(Bitmap& choice, const dt::Driver& driver, const FAT_FS_PARAMS& params,
                 InterfaceCallback* callback);
