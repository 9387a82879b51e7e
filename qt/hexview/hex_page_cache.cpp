/*
 * Serves pages from memory under a mutex while one detached thread fills the gaps. want() sets the
 * list of pages, readerLoop takes them off the front, reads the missing ones with the lock
 * released, stores them and calls notify; page() then finds them. Both sides work on one State
 * held by shared_ptr, so the thread can finish a read after the cache is gone.
 */
#include "qt/hexview/hex_page_cache.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/byte_stream.h"
#include "common/log.h"

struct HexPageCache::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::function<void()> notify;
  std::shared_ptr<NV::ByteStream> stream;
  uint64_t length = 0;
  std::deque<uint64_t> wanted;             // pages to read, nearest first
  std::unordered_map<uint64_t, Page> pages;
  std::list<uint64_t> age;                 // least recently used first
  std::unordered_map<uint64_t, std::list<uint64_t>::iterator> ageOf;

  // Moves a page to the young end. List iterators stay valid while other nodes come and go, so
  // ageOf can hold them and the list needs no searching.
  void touch(uint64_t index) {
    auto it = ageOf.find(index);
    if (it != ageOf.end()) age.erase(it->second);
    age.push_back(index);
    ageOf[index] = std::prev(age.end());
  }

  // Stored under the lock; the oldest pages go when the cache is full.
  void store(uint64_t index, Page page) {
    pages[index] = std::move(page);
    touch(index);
    while (pages.size() > size_t(kMaxPages)) {
      const uint64_t oldest = age.front();
      age.pop_front();
      ageOf.erase(oldest);
      pages.erase(oldest);
    }
  }
};

namespace {

// Reads one page outside the lock: whole when it can, else piece by piece so that one bad
// sector spoils only its own 512 bytes.
HexPageCache::Page readPage(NV::ByteStream& stream, uint64_t length, uint64_t index) {
  HexPageCache::Page page;
  page.present = true;
  const uint64_t start = index * HexPageCache::kPageSize;
  // The last page may be short: with length 5000, page 1 has 904 bytes. The subtraction relies on
  // the page starting inside the data, which want() ensures.
  const int size = int(std::min<uint64_t>(HexPageCache::kPageSize, length - start));
  page.bytes = QByteArray(size, '\0');
  if (stream.readAt(start, page.bytes.data(), uint32_t(size)) == size) return page;
  for (int piece = 0; piece * HexPageCache::kPieceSize < size; ++piece) {
    const int at = piece * HexPageCache::kPieceSize;
    const int n = std::min(HexPageCache::kPieceSize, size - at);
    if (stream.readAt(start + uint64_t(at), page.bytes.data() + at, uint32_t(n)) != n) {
      // A failure at byte 1024 of the page is piece 2 and sets bit 0x04.
      page.failedPieces |= uint8_t(1u << piece);
      NV::log::log<1>("HexView: Can't seek to %llu and read %llu bytes",
                      (unsigned long long)(start + uint64_t(at)), (unsigned long long)n);
    }
  }
  return page;
}

void readerLoop(std::shared_ptr<HexPageCache::State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stop || !state->wanted.empty(); });
    if (state->stop) return;
    const uint64_t index = state->wanted.front();
    state->wanted.pop_front();
    // A page being read is in neither wanted nor pages, so a want() in that time queues it again;
    // this spares the second read.
    if (state->pages.count(index)) continue;
    lock.unlock();
    HexPageCache::Page page = readPage(*state->stream, state->length, index);
    lock.lock();
    // The destructor may have run during the read.
    if (state->stop) return;
    state->store(index, std::move(page));
    if (state->notify) state->notify();  // posts only; the lock keeps the receiver alive
  }
}

} // namespace

HexPageCache::HexPageCache(std::shared_ptr<NV::ByteStream> stream, uint64_t length,
                           std::function<void()> notify)
    : state_(std::make_shared<State>()), length_(length) {
  state_->stream = std::move(stream);
  state_->length = length;
  state_->notify = std::move(notify);
  // The thread's own copy of the shared_ptr keeps State and stream alive.
  std::thread(readerLoop, state_).detach();
}

HexPageCache::~HexPageCache() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stop = true;
  state_->notify = nullptr;
  state_->wake.notify_all();
}

// A miss queues nothing; the caller follows up with want(). A hit makes the page the youngest.
bool HexPageCache::page(uint64_t index, Page* out) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->pages.find(index);
  if (it == state_->pages.end()) return false;
  state_->touch(index);
  *out = it->second;  // the bytes are shared, not copied
  return true;
}

void HexPageCache::want(uint64_t firstPage, uint64_t lastPage) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wanted.clear();
  for (uint64_t i = firstPage; i <= lastPage && i * kPageSize < length_; ++i)
    if (!state_->pages.count(i)) state_->wanted.push_back(i);
  if (!state_->wanted.empty()) state_->wake.notify_all();
}
