#pragma once
// Block-addressed access to one APFS container on a byte reader: where block 0 lies on the
// reader, the block size and the block count. After the first container superblock has
// been found the analyzer reads the medium only through a drive.
//
// Block numbers come from on-disk pointers, so every request is checked against the block
// count before the reader sees it; the reader itself refuses reads past its end.
//
// A block whose readBlock failed is remembered and not asked of the reader again: a failing
// drive is asked for a bad block once, and the analysis can tell a node it could not read
// from a damaged one.
#include <cstdint>
#include <memory>
#include <set>

#include "common/reader_base.h"

namespace apfs {

class Drive {
public:
  // Takes the reader when offset + blockSize * blockCount (computed exactly) fits inside
  // it and neither blockSize nor blockCount is 0; otherwise logs and changes nothing.
  bool init(dt::ReaderPtr reader, uint64_t offset, uint64_t blockSize, uint64_t blockCount);

  // blockSize() bytes of block `blockNumber` into `buffer`.
  bool readBlock(uint64_t blockNumber, void* buffer) const;
  // `dataSize` bytes from `dataOffset` bytes into block `blockNumber`. Only the block
  // number is checked against the container: such reads may run on into the next blocks.
  bool read(uint64_t blockNumber, uint64_t dataOffset, void* buffer, uint64_t dataSize) const;

  // Whether a readBlock of the block failed.
  bool unreadable(uint64_t blockNumber) const { return unread_.count(blockNumber) != 0; }
  // The reader's byte where the block begins.
  uint64_t position(uint64_t blockNumber) const { return offset_ + blockNumber * blockSize_; }

  uint64_t blockSize() const { return blockSize_; }
  uint64_t blockCount() const { return blockCount_; }
  uint64_t offset() const { return offset_; }

private:
  dt::ReaderPtr reader_;
  uint64_t offset_ = 0;
  uint64_t blockSize_ = 0;
  uint64_t blockCount_ = 0;
  mutable std::set<uint64_t> unread_;
};

using DrivePtr = std::shared_ptr<Drive>;

} // namespace apfs
