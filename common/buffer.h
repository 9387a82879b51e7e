#pragma once
// NV::Buffer: growable byte storage with a used size that may be smaller than the storage.
// It carries engine command records, record-reader scratch space, property-list data,
// extended attributes and catalog caches. One thread uses a buffer at a time.
//
// Invariant: used <= storage size. Storage added by growth is zero; bytes beyond a shrunk used
// size keep what they held. Growth that cannot be had (memory, or a used size beyond 32 bits)
// throws std::bad_alloc and leaves the buffer as it was.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace NV {

class Buffer {
public:
  Buffer() = default;
  // A copy of n bytes; a null pointer or n of 0 gives an empty buffer.
  Buffer(const void* bytes, size_t n);
  // n zero bytes, all used.
  explicit Buffer(size_t n);
  // A copy of the other buffer's used bytes; the storage is exactly that long.
  Buffer(const Buffer& other);
  Buffer& operator=(const Buffer& other);
  // Moves take over storage and used size and leave the other buffer empty.
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;

  // The first storage byte (null when there is no storage) and the used size.
  uint8_t* data() { return storage_.data(); }
  const uint8_t* data() const { return storage_.data(); }
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Bytes of storage, used or not.
  size_t storageSize() const { return storage_.size(); }

  // Copies n bytes after the used part, growing the storage as needed; nothing for a null
  // source or n of 0. The source may lie inside this buffer.
  void append(const void* source, size_t n);
  // Copies min(n, used - offset) bytes from offset; 0 for a null destination or an offset at or
  // beyond the used size.
  size_t read(size_t offset, size_t n, void* destination) const;
  // Replaces oldLength bytes at offset by newLength bytes of source. False, changing nothing,
  // for a null source, newLength 0 or offset + oldLength beyond the used size.
  bool replace(size_t offset, size_t oldLength, const void* source, size_t newLength);
  // Storage at least n bytes (new bytes zero); the used size does not change.
  void reserve(size_t n);
  // reserve(n), then the used size becomes n.
  void resize(size_t n);

private:
  std::vector<uint8_t> storage_;
  uint32_t used_ = 0;
};

} // namespace NV
