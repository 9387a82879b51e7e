#pragma once
// Buffers of one size kept for the next taker. Buffers too big for the allocator's
// small-block pools are mapped fresh on every allocation and given back on every free, and
// each hand-back flushes the address space's TLB entries on every CPU: users that take and
// give such buffers often (a stream per open file, a read-ahead chunk per records cache)
// keep the ones they ended here instead. A kept buffer is poisoned under AddressSanitizer,
// so a use after it was given back is still reported.

#include <cstddef>
#include <cstdlib>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPARE_BUFFERS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(SPARE_BUFFERS_ASAN)
#define SPARE_BUFFERS_ASAN 1
#endif
#ifdef SPARE_BUFFERS_ASAN
#include <sanitizer/asan_interface.h>
#endif

template <size_t Size, int Count>
class SpareBuffers {
public:
  static constexpr size_t kSize = Size;

  // A buffer of Size bytes, kept or new (null when memory is short). Its bytes are whatever
  // they were.
  void* take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_ > 0) {
        void* buffer = kept_[--held_];
        kept_[held_] = nullptr;
#ifdef SPARE_BUFFERS_ASAN
        ASAN_UNPOISON_MEMORY_REGION(buffer, Size);
#endif
        return buffer;
      }
    }
    return std::malloc(Size);
  }

  // Keeps a buffer from take for the next one while fewer than Count are kept; frees it
  // otherwise.
  void give(void* buffer) {
    if (!buffer) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_ < Count) {
#ifdef SPARE_BUFFERS_ASAN
        ASAN_POISON_MEMORY_REGION(buffer, Size);
#endif
        kept_[held_++] = buffer;
        return;
      }
    }
    std::free(buffer);
  }

  // A taker that uses only the first used bytes of a taken buffer: under AddressSanitizer
  // the rest is poisoned, so running past them is reported as it would be in a buffer of
  // exactly that size.
  static void fit(void* buffer, size_t used) {
#ifdef SPARE_BUFFERS_ASAN
    if (!buffer) return;
    if (used > Size) used = Size;
    ASAN_UNPOISON_MEMORY_REGION(buffer, used);
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(buffer) + used, Size - used);
#else
    (void)buffer;
    (void)used;
#endif
  }

private:
  std::mutex mutex_;
  void* kept_[Count] = {};
  int held_ = 0;
};
