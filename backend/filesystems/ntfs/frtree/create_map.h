#pragma once
// Building the tree map of one volume of the file-system collection: the FAT map (after an
// optional comparison of the FAT with its mirror), or the NTFS map over a $MFT runlist
// rebuilt from the MFT, its mirror and the file records the sector scan found.
//
// The status callback the caller's FrTreeInterface makes for "Building Tree" is owned here
// and released on every path. Cancellation (InterruptedException from that callback) passes
// through to the caller; every other exception of the rebuilder stays here: it is logged and
// the result is empty, so nothing but the caller's own cancellation ever unwinds through
// the caller's frames.
#include <memory>

#include "backend/filesystems/ntfs/frtree/driver.h"
#include "backend/filesystems/ntfs/frtree/interface_callback.h"
#include "backend/filesystems/ntfs/frtree/sector_scanner.h"
#include "backend/filesystems/ntfs/frtree/tree_map.h"
#include "backend/filesystems/ntfs/frtree/volume_params.h"

struct FS_PARAMS {
  enum Kind : int32_t { NONE = 0, FAT = 1, NTFS = 2 };
  FAT_FS_PARAMS fat;
  NTFS_FS_PARAMS ntfs;
  int32_t kind = NONE;
};

namespace tree {

// The message shown when no $MFT runlist can be made.
extern const char* const kNoMftRunlistMessage;

// The map of the volume params describe, with its found files analysed and its tree
// completed; empty when kind is neither FAT nor NTFS, when the $MFT runlist cannot
// be recreated (the caller is told through showMessage) or on an internal error.
std::shared_ptr<Map> createMap(std::shared_ptr<dt::Driver> driver, const FS_PARAMS& params,
                               const FoundSectors& found, bool analyzeFatCopies,
                               FrTreeInterface& frTreeInterface);

} // namespace tree
