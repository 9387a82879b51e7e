#pragma once
// The only way the tree rebuilder reaches a device: a sector-addressed view of a byte
// reader with a fixed sector size, and a blob of device attributes the caller fills
// (floppy or not, partition tables or not, geometry, names for reports).
#include <cstdint>
#include <memory>
#include <string>

#include "common/reader_base.h"

namespace dt {

// Attribute keys.
constexpr const char* kAttrId = "ID";
constexpr const char* kAttrDescription = "DESCRIPTION";
constexpr const char* kAttrDescriptionBin = "DESCRIPTION_BIN";
constexpr const char* kAttrIsFloppy = "IS_FLOPPY";
constexpr const char* kAttrUsesPartitionTables = "USES_PARTITION_TABLES";
constexpr const char* kAttrHeads = "HEADS";
constexpr const char* kAttrSectors = "SECTORS";
constexpr const char* kAttrRepairHeads = "REPAIR_HEADS";
constexpr const char* kAttrRepairSectors = "REPAIR_SECTORS";

class Driver {
public:
  // Throws std::logic_error for a null reader or a sector size of 0.
  Driver(std::shared_ptr<Reader> reader, uint64_t sectorSize);

  Attributes& attributes() { return attributes_; }
  const Attributes& attributes() const { return attributes_; }

  // count sectors at lba into buffer: true only when every byte arrived. Reads past the end
  // are the reader's to refuse.
  bool read(uint64_t lba, uint64_t count, void* buffer) const;

  const std::shared_ptr<Reader>& reader() const { return reader_; }
  uint64_t sectorSize() const { return sectorSize_; }
  uint64_t sectorCount() const { return sectorCount_; }

  // Attribute lookups: a value of the wrong length counts as absent.
  bool flag(const char* key, bool absent) const;
  uint64_t number(const char* key, uint64_t absent) const;
  std::string text(const char* key) const { return attributes_.get(key, ""); }
  void setFlag(const char* key, bool value);
  void setNumber(const char* key, uint64_t value);

private:
  std::shared_ptr<Reader> reader_;
  uint64_t sectorSize_;
  uint64_t sectorCount_;
  Attributes attributes_;
};

} // namespace dt
