/*
 * Turns block numbers of a container into byte positions on a reader and passes on the reads that
 * stay within bounds. init() must succeed first: it sets the geometry the other two methods
 * compute with, and until then the block count is 0, so both refuse every request. readBlock()
 * fetches one whole block and keeps failed ones in a set it consults on later calls, while read()
 * fetches a byte run and neither consults nor fills that set.
 */
#include "backend/filesystems/apfs/drive.h"

#include <limits>
#include <utility>

#include "backend/filesystems/apfs/object_utils.h"

namespace apfs {

namespace {
constexpr const char* kUnit = "apfs/Drive";

// a * b + c, false when it does not fit in 64 bits.
bool mulAdd(uint64_t a, uint64_t b, uint64_t c, uint64_t& out) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  return !__builtin_add_overflow(product, c, &out);
}
} // namespace

bool Drive::init(dt::ReaderPtr reader, uint64_t offset, uint64_t blockSize, uint64_t blockCount) {
  const uint64_t readerSize = reader ? reader->length() : 0;
  uint64_t end = 0;
  // With offset 20480, blockSize 4096 and blockCount 100 the end is 430080, so a reader of exactly
  // 430080 bytes passes. The comparison comes last because end means nothing when mulAdd fails.
  if (!reader || blockSize == 0 || blockCount == 0 || !mulAdd(blockSize, blockCount, offset, end) ||
      end > readerSize) {
    diag(kUnit, 27,
         "invalid parameters: offset: " + num(offset) + ", blockSize: " + num(blockSize) +
             ", blockNumber: " + num(blockCount) + ", readerSize " + num(readerSize));
    return false;
  }
  reader_ = std::move(reader);
  offset_ = offset;
  blockSize_ = blockSize;
  blockCount_ = blockCount;
  return true;
}

bool Drive::readBlock(uint64_t blockNumber, void* buffer) const {
  if (blockNumber >= blockCount_) {
    diag(kUnit, 55, "invalid address: " + num(blockNumber));
    return false;
  }
  if (unread_.count(blockNumber)) {
    diag(kUnit, 59, "read failed before: address: " + num(blockNumber));
    return false;
  }
  // init() bounded offset + blockSize * blockCount, so this cannot wrap.
  if (blockSize_ > std::numeric_limits<uint32_t>::max() ||
      !reader_->read(offset_ + blockNumber * blockSize_, buffer, static_cast<uint32_t>(blockSize_))) {
    diag(kUnit, 59, "read failed: address: " + num(blockNumber));
    // An oversized block is refused before the reader is asked, so only a real read failure is
    // remembered.
    if (blockSize_ <= std::numeric_limits<uint32_t>::max()) unread_.insert(blockNumber);
    return false;
  }
  return true;
}

bool Drive::read(uint64_t blockNumber, uint64_t dataOffset, void* buffer, uint64_t dataSize) const {
  if (blockNumber >= blockCount_) {
    diag(kUnit, 68, "invalid address: " + num(blockNumber));
    return false;
  }
  uint64_t position = 0;
  // dataOffset has no bound from init(), so the sum is checked for wrapping at each step.
  if (dataSize > std::numeric_limits<uint32_t>::max() ||
      !mulAdd(blockNumber, blockSize_, offset_, position) ||
      __builtin_add_overflow(position, dataOffset, &position) ||
      !reader_->read(position, buffer, static_cast<uint32_t>(dataSize))) {
    diag(kUnit, 72,
         "read failed: address: " + num(blockNumber) + ", dataOffset: " + num(dataOffset) +
             ", dataSize: " + num(dataSize));
    return false;
  }
  return true;
}

} // namespace apfs
