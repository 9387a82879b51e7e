#include "common/buffer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>

namespace NV {

namespace {

constexpr size_t kMaxUsed = std::numeric_limits<uint32_t>::max();

// The used size is 32 bits wide; a buffer that would pass it counts as growth that cannot be
// had, so nothing wraps.
size_t checkedUsed(size_t n) {
  if (n > kMaxUsed) throw std::bad_alloc();
  return n;
}

bool inside(const std::vector<uint8_t>& storage, const void* p) {
  if (storage.empty()) return false;
  std::less<const uint8_t*> before;
  auto* q = static_cast<const uint8_t*>(p);
  return !before(q, storage.data()) && before(q, storage.data() + storage.size());
}

} // namespace

Buffer::Buffer(const void* bytes, size_t n) {
  if (!bytes || n == 0) return;
  auto* p = static_cast<const uint8_t*>(bytes);
  used_ = static_cast<uint32_t>(checkedUsed(n));
  storage_.assign(p, p + n);
}

Buffer::Buffer(size_t n) : storage_(checkedUsed(n)), used_(static_cast<uint32_t>(n)) {}

Buffer::Buffer(const Buffer& other)
    : storage_(other.storage_.begin(), other.storage_.begin() + other.used_), used_(other.used_) {}

Buffer& Buffer::operator=(const Buffer& other) {
  if (this != &other) {
    std::vector<uint8_t> copy(other.storage_.begin(), other.storage_.begin() + other.used_);
    storage_.swap(copy);
    used_ = other.used_;
  }
  return *this;
}

Buffer::Buffer(Buffer&& other) noexcept : storage_(std::move(other.storage_)), used_(other.used_) {
  other.storage_ = std::vector<uint8_t>();
  other.used_ = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    used_ = other.used_;
    other.storage_ = std::vector<uint8_t>();
    other.used_ = 0;
  }
  return *this;
}

void Buffer::append(const void* source, size_t n) {
  if (!source || n == 0) return;
  if (n > kMaxUsed - used_) throw std::bad_alloc();
  // Growing may move the storage, so bytes taken from this buffer itself are copied first.
  std::vector<uint8_t> own;
  if (inside(storage_, source)) {
    own.assign(static_cast<const uint8_t*>(source), static_cast<const uint8_t*>(source) + n);
    source = own.data();
  }
  const size_t newUsed = used_ + n;
  if (storage_.size() < newUsed) storage_.resize(newUsed);
  std::memcpy(storage_.data() + used_, source, n);
  used_ = static_cast<uint32_t>(newUsed);
}

size_t Buffer::read(size_t offset, size_t n, void* destination) const {
  if (!destination || offset >= used_) return 0;
  const size_t count = std::min(n, used_ - offset);
  std::memcpy(destination, storage_.data() + offset, count);
  return count;
}

bool Buffer::replace(size_t offset, size_t oldLength, const void* source, size_t newLength) {
  if (!source || newLength == 0 || offset > used_ || oldLength > used_ - offset) return false;
  const size_t newUsed = checkedUsed(used_ - oldLength + newLength);
  std::vector<uint8_t> own;
  if (inside(storage_, source)) {
    own.assign(static_cast<const uint8_t*>(source), static_cast<const uint8_t*>(source) + newLength);
    source = own.data();
  }
  if (newUsed == used_) {
    std::memcpy(storage_.data() + offset, source, newLength);
  } else if (newUsed > used_) {
    if (storage_.size() < newUsed) storage_.resize(newUsed);
    std::memmove(storage_.data() + offset + newLength, storage_.data() + offset + oldLength,
                 used_ - offset - oldLength);
    std::memcpy(storage_.data() + offset, source, newLength);
  } else {
    // Shrinking moves everything stored after the old bytes, spare storage included, and
    // shortens the storage by the difference.
    std::memcpy(storage_.data() + offset, source, newLength);
    storage_.erase(storage_.begin() + static_cast<std::ptrdiff_t>(offset + newLength),
                   storage_.begin() + static_cast<std::ptrdiff_t>(offset + oldLength));
  }
  used_ = static_cast<uint32_t>(newUsed);
  return true;
}

void Buffer::reserve(size_t n) {
  if (storage_.size() >= n) return;
  if (n > storage_.max_size()) throw std::bad_alloc();
  storage_.resize(n);
}

void Buffer::resize(size_t n) {
  checkedUsed(n);
  reserve(n);
  used_ = static_cast<uint32_t>(n);
}

} // namespace NV
