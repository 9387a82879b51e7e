#pragma once
// MediaReader: a dt::Reader over a media record, so that code written against readers (the
// file-system scanners, the tree rebuilder, the extent reader) can read a drive, partition,
// image or RAID set. The media is retained for the reader's life and released after it;
// positions are relative to the media's start and every read succeeds only in full.
//
// The reader seeks before every read, so it may interleave with the media's other users on
// the same thread. Requests are checked against the media's size before the media is
// touched: offsets and lengths usually come from the medium itself.
#include <cstdint>
#include <memory>

#include "common/reader_base.h"

struct Media;

class MediaReader : public dt::Reader {
public:
  // Retains the media; a failure is logged ("Failed to retain media: %d") and leaves the
  // reader without a media, so every read fails.
  explicit MediaReader(Media* media);
  ~MediaReader() override;

  Media* media() const { return media_; }
  // The media when retaining it worked, else null.
  Media* retained() const { return retained_; }
  int retainStatus() const { return retainStatus_; }
  // The media's sector size.
  int64_t sectorSize() const;
  // True when [position, position + length) lies inside the media.
  bool covers(uint64_t position, uint64_t length) const;
  // Any length: read in pieces; false unless every byte came.
  bool readRange(uint64_t position, void* destination, uint64_t length);

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override;

private:
  Media* media_ = nullptr;
  Media* retained_ = nullptr;
  int retainStatus_ = 0;
};

using MediaReaderPtr = std::shared_ptr<MediaReader>;
MediaReaderPtr media_reader_make(Media* media);
