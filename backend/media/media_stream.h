#pragma once
// A window of a media record read as an NV::ByteStream, so that code written against byte
// streams (partition maps, the APFS and HFS readers, raw-data views) can read a drive,
// partition, image or RAID set. Read-only; the media stays retained while the stream is
// open and is released when the stream is destroyed.
//
// Every read seeks the media first, so several streams over one media (and the media's
// other users) may interleave as long as they run on one thread.
#include <cstdint>
#include <memory>

#include "backend/media/media.h"
#include "common/byte_stream.h"

namespace TL {

class ByteStreamMedia : public NV::ByteStream {
public:
  // The whole media, [0, media_get_size). Opens itself for reading; whether that worked
  // shows in isOpen().
  explicit ByteStreamMedia(Media* media);
  // The window [start, start + length) of the media, relative to its start.
  ByteStreamMedia(Media* media, uint64_t start, uint64_t length);
  ~ByteStreamMedia() override;

  // The first constructor inside a shared pointer.
  static std::shared_ptr<ByteStreamMedia> make(Media* media);

  Media* media() const { return media_; }
  uint64_t windowStart() const { return start_; }
  uint64_t windowLength() const { return length_; }

protected:
  bool _open(int mode) override;
  bool _close() override;
  uint64_t _length() override;
  uint32_t _blockSize() override;
  uint32_t _alignment() override;
  bool _seek(uint64_t offset) override;
  int32_t _read(void* destination, uint32_t count) override;
  // Sources are never written: -1.
  int32_t _write(const void* source, uint32_t count, uint64_t* length) override;

private:
  Media* media_;          // not owned
  uint64_t start_ = 0;    // relative to the media's start
  uint64_t length_ = 0;
  uint64_t relativePos_ = 0;
  bool retained_ = false;  // one retain of the media is outstanding for this stream
};

} // namespace TL
