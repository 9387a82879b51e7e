#include "backend/media/media_stream.h"

#include "backend/media/media_read.h"
#include "common/log_file.h"

namespace TL {

ByteStreamMedia::ByteStreamMedia(Media* media)
    : media_(media), start_(0), length_(static_cast<uint64_t>(media_get_size(media))) {
  open(kModeRead);
}

ByteStreamMedia::ByteStreamMedia(Media* media, uint64_t start, uint64_t length)
    : media_(media), start_(start), length_(length) {
  open(kModeRead);
}

ByteStreamMedia::~ByteStreamMedia() {
  // The stream's one retain, taken by a successful open; _close leaves it outstanding.
  if (retained_) media_release(media_);
}

std::shared_ptr<ByteStreamMedia> ByteStreamMedia::make(Media* media) {
  return std::make_shared<ByteStreamMedia>(media);
}

bool ByteStreamMedia::_open(int mode) {
  if (mode != kModeRead || !media_) return false;
  if (media_retain(media_) != 0) return false;
  if (media_seek(media_, 0) != 0) {
    // A media that can't be positioned (one of size 0) leaves the stream closed; the
    // destructor only releases open streams, so give the retain back now.
    media_release(media_);
    return false;
  }
  retained_ = true;
  return true;
}

bool ByteStreamMedia::_close() { return true; }

uint64_t ByteStreamMedia::_length() { return length_; }

uint32_t ByteStreamMedia::_blockSize() { return media_get_sector_size(media_); }

uint32_t ByteStreamMedia::_alignment() { return 0; }

bool ByteStreamMedia::_seek(uint64_t offset) {
  if (offset > length_) {
    log_error("%s: Invalid offset %llu for start=%llu, len=%llu", "TL::ByteStreamMedia::_seek",
              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(start_),
              static_cast<unsigned long long>(length_));
    return false;
  }
  relativePos_ = offset;
  return true;
}

int32_t ByteStreamMedia::_read(void* destination, uint32_t count) {
  static const char* const kName = "TL::ByteStreamMedia::_read";
  // A stream whose open failed holds no retain: its media is not open for reading.
  if (!retained_) return -1;
  // Written so that no sum can wrap: P <= length always holds.
  if (relativePos_ > length_ || count > length_ - relativePos_) {
    log_error("%s: Invalid length %u for start=%llu, len=%llu, relative_pos=%llu", kName, count,
              static_cast<unsigned long long>(start_), static_cast<unsigned long long>(length_),
              static_cast<unsigned long long>(relativePos_));
    return -1;
  }
  const uint64_t position = start_ + relativePos_;
  if (position > static_cast<uint64_t>(INT64_MAX) ||
      media_seek(media_, static_cast<int64_t>(position)) != 0) {
    log_error("%s: Can't seek", kName);
    return -1;
  }
  const int r = media_read(media_, destination, static_cast<int32_t>(count));
  if (r < 0) {
    log_error("%s: media_read error %d", kName, r);
    return -1;
  }
  relativePos_ += static_cast<uint64_t>(r);
  return r;
}

int32_t ByteStreamMedia::_write(const void*, uint32_t, uint64_t*) { return -1; }

} // namespace TL
