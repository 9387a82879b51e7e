/*
 * Turns sector addresses into byte offsets on a reader and keeps typed device attributes in a
 * byte-valued store. The setters and getters share one encoding: a flag is one byte, a number
 * eight bytes with the lowest first.
 */
#include "backend/filesystems/ntfs/frtree/driver.h"

#include <cstring>
#include <stdexcept>

namespace dt {

Driver::Driver(std::shared_ptr<Reader> reader, uint64_t sectorSize)
    : reader_(std::move(reader)), sectorSize_(sectorSize), sectorCount_(0) {
  if (!reader_) throw std::logic_error("frtree/Driver:11");
  if (sectorSize_ == 0) throw std::logic_error("frtree/Driver:12");
  // A partial sector at the end is not counted: 1300 bytes at 512 give 2.
  sectorCount_ = reader_->length() / sectorSize_;
}

bool Driver::read(uint64_t lba, uint64_t count, void* buffer) const {
  // The products are taken in 128 bits so that a huge lba cannot wrap to a valid offset. The
  // length must fit 32 bits: with 512-byte sectors, at most 8,388,607 per call.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * sectorSize_;
  const unsigned __int128 position = static_cast<unsigned __int128>(lba) * sectorSize_;
  if (bytes > UINT32_MAX || position > UINT64_MAX) return false;
  return reader_->read(static_cast<uint64_t>(position), buffer, static_cast<uint32_t>(bytes));
}

bool Driver::flag(const char* key, bool absent) const {
  const uint8_t* record = attributes_.find(key);
  if (!record) return absent;
  const std::string v = attributes_.get(key, "");
  return v.size() == 1 ? v[0] != 0 : absent;
}

uint64_t Driver::number(const char* key, uint64_t absent) const {
  if (!attributes_.find(key)) return absent;
  const std::string v = attributes_.get(key, "");
  if (v.size() != 8) return absent;
  uint64_t n = 0;
  // Starts at the highest byte, undoing the order setNumber writes.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(v[static_cast<size_t>(i)]);
  return n;
}

void Driver::setFlag(const char* key, bool value) {
  attributes_.remove(key);
  const uint8_t b = value ? 1 : 0;
  attributes_.add(key, &b, 1);
}

void Driver::setNumber(const char* key, uint64_t value) {
  attributes_.remove(key);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  attributes_.add(key, b, 8);
}

} // namespace dt
