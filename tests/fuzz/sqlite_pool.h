#pragma once
// SQLite's memory for the harnesses that write a catalog per input: blocks kept in free lists
// by size class and handed out again, instead of each going through the sanitizer's
// allocator (which records a stack for every block and cycles freed ones through its
// quarantine). A catalog's statements and schema take some thousand small blocks per input,
// and that bookkeeping cost more than the scanning the input drives.
//
// The checks stay: the bytes past what a block was asked for (at least a 16-byte zone) and a
// free block's bytes are poisoned, so running off a block SQLite handed out, or reading one
// after it went back, is still reported. What is lost is the report of the freeing stack.
#include <sanitizer/asan_interface.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace sqlite_pool {

// Header in front of every block: the class (kLarge for a block straight from malloc) and
// the size asked for.
struct Header {
  uint32_t cls;
  uint32_t pad;
  uint64_t asked;
};
static_assert(sizeof(Header) == 16);

// Up to 2 MiB: a connection's page cache starts with one block of some twenty pages (a third
// of a megabyte with 16 KiB pages), which from malloc the sanitizer maps and unmaps anew for
// every catalog, a flush of every CPU's address cache each time.
constexpr int kClasses = 17;           // 32 bytes .. 2 MiB of payload
constexpr uint32_t kLarge = 0xFFFFFFFF;
constexpr size_t kRedZone = 16;
// Blocks above this are rounded up to a power of two (blockSize).
constexpr size_t kRoundFrom = size_t{128} << 10;
// A class keeps at most this many bytes of free blocks; the rest go back to malloc.
constexpr size_t kKeepBytesPerClass = 8u << 20;

inline size_t classPayload(int cls) { return size_t{32} << cls; }

struct Pool {
  std::mutex mutex;
  std::vector<void*> free[kClasses];
};

inline Pool& pool() {
  // Never destroyed: SQLite may free blocks from later static destructors.
  static Pool& p = *new Pool;
  return p;
}

inline int classOf(size_t n) {
  for (int c = 0; c < kClasses; ++c)
    if (n + kRedZone <= classPayload(c)) return c;
  return -1;
}

// A block past 128 KiB is rounded up to a power of two (up to 1 GiB), which SQLite
// learns through xRoundup and xSize and uses: a string SQLite grows past half its length
// limit is enlarged a few bytes at a time, a reallocation each, and the sanitizer's realloc
// moves every block, so building a string of a megabyte a character at a time (printf's %c
// with a precision) took a minute, where the C library grows a large block without copying it.
inline size_t blockSize(size_t n) {
  if (n <= kRoundFrom || n > (size_t(1) << 30)) return n;
  return std::bit_ceil(n);
}

inline void* payloadOf(Header* h) { return reinterpret_cast<uint8_t*>(h) + sizeof(Header); }
inline Header* headerOf(void* p) {
  return reinterpret_cast<Header*>(static_cast<uint8_t*>(p) - sizeof(Header));
}

inline void* xMalloc(int n) {
  if (n <= 0) return nullptr;
  const size_t asked = blockSize(static_cast<size_t>(n));
  const int c = classOf(asked);
  Header* h = nullptr;
  if (c < 0) {
    h = static_cast<Header*>(std::malloc(sizeof(Header) + asked));
    if (!h) return nullptr;
    h->cls = kLarge;
  } else {
    {
      Pool& p = pool();
      std::lock_guard<std::mutex> lock(p.mutex);
      if (!p.free[c].empty()) {
        h = static_cast<Header*>(p.free[c].back());
        p.free[c].pop_back();
      }
    }
    if (!h) {
      h = static_cast<Header*>(std::malloc(sizeof(Header) + classPayload(c)));
      if (!h) return nullptr;
      h->cls = static_cast<uint32_t>(c);
    }
    // Only the bytes asked for may be touched; the class's rest stays poisoned.
    ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(payloadOf(h)) + asked, classPayload(c) - asked);
    ASAN_UNPOISON_MEMORY_REGION(payloadOf(h), asked);
  }
  h->asked = asked;
  return payloadOf(h);
}

inline void xFree(void* p) {
  if (!p) return;
  Header* h = headerOf(p);
  if (h->cls == kLarge) {
    std::free(h);
    return;
  }
  const int c = static_cast<int>(h->cls);
  Pool& pl = pool();
  {
    std::lock_guard<std::mutex> lock(pl.mutex);
    if (pl.free[c].size() * classPayload(c) < kKeepBytesPerClass) {
      ASAN_POISON_MEMORY_REGION(p, classPayload(c));
      pl.free[c].push_back(h);
      return;
    }
  }
  ASAN_UNPOISON_MEMORY_REGION(p, classPayload(c));
  std::free(h);
}

inline int xSize(void* p) { return p ? static_cast<int>(headerOf(p)->asked) : 0; }

inline void* xRealloc(void* p, int n) {
  if (!p) return xMalloc(n);
  if (n <= 0) {
    xFree(p);
    return nullptr;
  }
  void* q = xMalloc(n);
  if (!q) return nullptr;
  const size_t keep = std::min<size_t>(headerOf(p)->asked, static_cast<size_t>(n));
  std::memcpy(q, p, keep);
  xFree(p);
  return q;
}

inline int xRoundup(int n) { return n <= 0 ? n : static_cast<int>(blockSize(static_cast<size_t>(n))); }
inline int xInit(void*) { return SQLITE_OK; }
inline void xShutdown(void*) {}

// Installs the pool; must come before SQLite's first use in the process. Without it (SQLite
// already running) the process keeps SQLite's own allocator.
inline void install() {
  static const sqlite3_mem_methods methods = {xMalloc, xFree,   xRealloc, xSize,
                                              xRoundup, xInit, xShutdown, nullptr};
  (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
}

}  // namespace sqlite_pool
