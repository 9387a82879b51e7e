#pragma once
// HexPageCache: the hex view's background reader. The GUI thread asks for 4 KiB pages and
// gets at once what is cached; whatever is missing is read on the cache's own thread, which
// alone uses the stream (a stream has no lock), and the owner is told through `notify` when
// a page arrives. A slow or failing drive therefore never blocks painting: missing bytes
// are shown as unread until they come, and a failed 512-byte piece as unreadable.
//
// The reading thread owns a shared state and outlives the cache object when a read hangs:
// the destructor only asks it to stop and drops the notification, it does not wait.
#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>

namespace NV {
class ByteStream;
}

class HexPageCache {
public:
  static constexpr int kPageSize = 4096;
  static constexpr int kPieceSize = 512;
  static constexpr int kPiecesPerPage = kPageSize / kPieceSize;
  static constexpr int kMaxPages = 4096;  // 16 MiB of cached data at most

  // What the cache knows of one page.
  struct Page {
    bool present = false;        // read (whole or in part); the rest is still unknown
    QByteArray bytes;            // kPageSize bytes, or fewer for the data's last page
    uint8_t failedPieces = 0;    // bit i: piece i could not be read
  };

  // The stream must be open; the cache's thread is its only user from here on. `notify` is
  // called on that thread after each page arrives (it must only post to the GUI thread).
  HexPageCache(std::shared_ptr<NV::ByteStream> stream, uint64_t length,
               std::function<void()> notify);
  ~HexPageCache();
  HexPageCache(const HexPageCache&) = delete;
  HexPageCache& operator=(const HexPageCache&) = delete;

  // The page if it is cached; otherwise nothing, and the page is queued. Each call to
  // `want` replaces the list of wanted pages, so scrolling far away abandons what is no
  // longer on screen.
  bool page(uint64_t index, Page* out);
  void want(uint64_t firstPage, uint64_t lastPage);
  uint64_t length() const { return length_; }

  struct State;  // shared with the reading thread

private:
  std::shared_ptr<State> state_;
  uint64_t length_;
};
