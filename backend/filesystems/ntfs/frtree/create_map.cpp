/*
 * Rebuilds the tree of a FAT or NTFS volume and returns it as a finished map. createMap owns the
 * status callback and turns errors into an empty result; build makes the map for the volume's
 * kind, then has it analyse the found files and complete its tree. The callback is lent to the
 * steps, the NTFS drive and the map, so it has to outlive build.
 */
#include "backend/filesystems/ntfs/frtree/create_map.h"

#include <new>
#include <stdexcept>
#include <vector>

#include "backend/filesystems/fat/fat_map.h"
#include "backend/filesystems/ntfs/frtree/ntfs_map.h"
#include "common/log.h"

namespace tree {

const char* const kNoMftRunlistMessage =
    "Cannot recreate MFT runlist.\nInput valid MFT (or MFT Mirror) location\n"
    "or try to find more NTFS File Records";

namespace {

std::shared_ptr<Map> build(const std::shared_ptr<dt::Driver>& driver, const FS_PARAMS& params,
                           const FoundSectors& found, bool analyzeFatCopies,
                           FrTreeInterface& frTreeInterface, InterfaceCallback* status) {
  std::shared_ptr<Map> map;
  UsesInterfaceCallback steps;
  steps.setInterfaceCallback(status);
  if (params.kind == FS_PARAMS::FAT) {
    // A FAT size that no FAT type has is not a FAT volume (and not a bitmap to allocate).
    if (fatTypeOfFatSize(params.fat.sectorsPerFat) == 0) return nullptr;
    // Without the comparison of the FAT copies, choice goes to the map just as it is constructed
    // here.
    Bitmap choice(params.fat.sectorsPerFat);
    if (analyzeFatCopies) {
      steps.showStatus(2, "Analyzing FATs");
      analyzeFats(choice, *driver, params.fat, status);
    }
    steps.showStatus(2, "Building Tree");
    map = std::make_shared<FATMapImpl>(driver, params.fat, choice, found.unreadable,
                                       found.fatDirectoryRuns);
    map->setInterfaceCallback(status);
    // The FAT tree is completed here and once more after the found files are analysed; the NTFS
    // tree is completed at the end alone.
    map->completeTree();
  } else if (params.kind == FS_PARAMS::NTFS) {
    std::vector<Run> runs;
    {
      // The drive is gone before the map is made; what leaves this block is the runs.
      NTFSDrive drive(driver, params.ntfs, &found.unreadable);
      drive.setInterfaceCallback(status);
      rebuildMftRunlist(runs, drive, found.mftRecordRuns);
    }
    if (runs.empty()) {
      frTreeInterface.showMessage(0, kNoMftRunlistMessage);
      return nullptr;
    }
    map = std::make_shared<NTFSMapImpl>(driver, params.ntfs, runs, found.unreadable);
    map->setInterfaceCallback(status);
  } else {
    return nullptr;
  }
  // The map must not keep the callback that is released when this returns, also when a
  // step below throws.
  struct Detach {
    // Refers to the map object, not to the shared_ptr, so it still holds when the return moves the
    // pointer out.
    Map& map;
    ~Detach() { map.setInterfaceCallback(nullptr); }
  } detach{*map};
  steps.showStatus(2, "Analyzing Found Files");
  map->analyzeFoundFiles();
  steps.showStatus(2, "Finishing Tree");
  map->completeTree();
  return map;
}

} // namespace

std::shared_ptr<Map> createMap(std::shared_ptr<dt::Driver> driver, const FS_PARAMS& params,
                               const FoundSectors& found, bool analyzeFatCopies,
                               FrTreeInterface& frTreeInterface) {
  // Declared before the try so that it outlives build and the detaching at its end.
  std::unique_ptr<InterfaceCallback> status = frTreeInterface.createInterfaceCallback("Building Tree");
  try {
    if (!driver || (params.kind == FS_PARAMS::NTFS && !params.ntfs.valid())) return nullptr;
    return build(driver, params, found, analyzeFatCopies, frTreeInterface, status.get());
  } catch (const InterruptedException&) {
    // Caught ahead of the std::exception handler, which would turn a cancellation derived from
    // that class into an empty result.
    throw;
  } catch (const std::bad_alloc&) {
    NV::log::log<1>("%s: %s", "tree::createMap", "out of memory");
  } catch (const std::exception& e) {
    NV::log::log<1>("%s: %s", "tree::createMap", e.what());
  }
  return nullptr;
}

} // namespace tree
