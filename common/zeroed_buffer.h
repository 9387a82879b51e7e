#pragma once
// A buffer of zero bytes taken straight from anonymous memory rather than from the heap. Its
// pages come in only as they are first touched, so a large buffer of which one use needs a
// little (a read-ahead ring over a small medium, a block cache over a small file) costs next
// to nothing to make and to drop, and never needs clearing.
//
// Inaccessible guard pages lie before and after the bytes, which end right at the second one
// (when their length is a multiple of 64, as the buffers' lengths are), so that running off
// the buffer faults at once instead of reading or writing a neighbour's memory, as a heap
// block's overrun check would catch it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

class ZeroedBuffer {
public:
  ZeroedBuffer() = default;
  ~ZeroedBuffer() { release(); }
  ZeroedBuffer(const ZeroedBuffer&) = delete;
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
  ZeroedBuffer(ZeroedBuffer&& other) noexcept { *this = std::move(other); }
  ZeroedBuffer& operator=(ZeroedBuffer&& other) noexcept {
    if (this != &other) {
      release();
      mapping_ = std::exchange(other.mapping_, nullptr);
      mappingLength_ = std::exchange(other.mappingLength_, 0);
      bytes_ = std::exchange(other.bytes_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }

  // length zero bytes in place of what the buffer held; false, and an empty buffer, for a
  // length of 0 or when the system refuses.
  bool allocate(size_t length) {
    release();
    if (length == 0) return false;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // The bytes keep 64-byte alignment; the slack before them lies inside the first page.
    const size_t rounded = (length + 63) / 64 * 64;
    if (rounded < length || rounded > SIZE_MAX - 3 * page) return false;
    const size_t pages = (rounded + page - 1) / page * page;
    const size_t total = pages + 2 * page;
    void* mapped = ::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
    if (mapped == MAP_FAILED) return false;
    auto* base = static_cast<uint8_t*>(mapped);
    if (::mprotect(base + page, pages, PROT_READ | PROT_WRITE) != 0) {
      ::munmap(mapped, total);
      return false;
    }
    mapping_ = base;
    mappingLength_ = total;
    bytes_ = base + page + (pages - rounded);
    length_ = length;
    return true;
  }

  void release() {
    if (mapping_) ::munmap(mapping_, mappingLength_);
    mapping_ = bytes_ = nullptr;
    mappingLength_ = length_ = 0;
  }

  // Gives the pages back to the system while keeping the mapping: the bytes read as zeros
  // again and come back page by page as they are touched. Cheaper than a fresh mapping,
  // whose making and unmapping each cost a round of the address space's bookkeeping.
  bool discard() {
    if (!mapping_) return true;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return ::madvise(mapping_ + page, mappingLength_ - 2 * page, MADV_DONTNEED) == 0;
  }

  uint8_t* data() const { return bytes_; }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }

private:
  uint8_t* mapping_ = nullptr;
  size_t mappingLength_ = 0;
  uint8_t* bytes_ = nullptr;
  size_t length_ = 0;
};

// One buffer given up by its last user, kept for the next that asks for the same length:
// media and caches are made and dropped many times over (every scan, every volume probed),
// and a fresh mapping each time costs its page faults and, when dropped, a flush of the
// address space's TLB entries on every core the process runs on. What the kept bytes hold
// is the giver's affair: a user that needs zeros clears what it wrote before giving it up.
class SpareZeroedBuffer {
public:
  // Moves the kept buffer into *out when it has length bytes; false, with nothing moved,
  // otherwise.
  bool take(ZeroedBuffer* out, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() != length) return false;
    *out = std::move(kept_);
    return true;
  }

  // Keeps *buffer (left empty) in place of the one kept before; an empty one is not kept.
  void keep(ZeroedBuffer* buffer) {
    if (buffer->empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    kept_ = std::move(*buffer);
  }

private:
  std::mutex mutex_;
  ZeroedBuffer kept_;
};
