/*
 * Binds a sector device to the list of known unreadable ranges, so that reads go through the
 * cancellation check while queries about bad ranges are answered from the list alone.
 */
#include "backend/filesystems/ntfs/frtree/drive.h"

#include <stdexcept>

// sectorSize_ is declared before driver_, so it is read before the pointer is moved away.
Drive::Drive(std::shared_ptr<dt::Driver> driver, const UnreadableList* unreadable)
    : sectorSize_(driver ? driver->sectorSize() : 0), driver_(std::move(driver)),
      unreadable_(unreadable) {
  if (!driver_ || !unreadable_) throw std::logic_error("frtree/Drive:9");
}

Drive::~Drive() = default;

bool Drive::readSectors(uint64_t lba, uint64_t count, void* buffer) {
  checkInterrupted();
  return driver_->read(lba, count, buffer);
}

bool Drive::isUnreadable(uint64_t lba, uint64_t count) const {
  return unreadable_->overlapsUnreadable(lba, count);
}
