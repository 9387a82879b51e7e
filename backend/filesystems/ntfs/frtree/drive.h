#pragma once
// The common base of the rebuilder's volume drives (NTFS and FAT): a sector device bound to
// the list of sectors the sector scan found unreadable. Every sector read first asks the
// callback whether the user cancelled, and the unreadable list answers "is this range
// known bad?" without touching the device.
#include <cstdint>
#include <memory>

#include "backend/filesystems/ntfs/frtree/driver.h"
#include "backend/filesystems/ntfs/frtree/interface_callback.h"
#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"

class Drive : public UsesInterfaceCallback {
public:
  // The unreadable list is not owned and must outlive the drive; a null driver or list
  // throws std::logic_error.
  Drive(std::shared_ptr<dt::Driver> driver, const UnreadableList* unreadable);
  ~Drive() override;

  // count sectors at lba into buffer; checkInterrupted runs first (it may throw
  // InterruptedException). True only when every byte arrived.
  bool readSectors(uint64_t lba, uint64_t count, void* buffer);
  // True when [lba, lba + count) meets a known unreadable range.
  bool isUnreadable(uint64_t lba, uint64_t count) const;

  uint64_t sectorSize() const { return sectorSize_; }
  const std::shared_ptr<dt::Driver>& driver() const { return driver_; }

private:
  uint64_t sectorSize_;
  std::shared_ptr<dt::Driver> driver_;
  const UnreadableList* unreadable_;
};
