/*
 * Serves reads at absolute offsets from a media: readRange checks a range once and feeds it in
 * pieces to the inherited read, while readAt turns one request into a seek and a media_read.
 */
#include "backend/media/media_reader.h"

#include <algorithm>

#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/log_file.h"

namespace {
// Largest single media read; longer ranges are read in pieces.
constexpr uint64_t kReadPiece = 1u << 30;
}  // namespace

MediaReader::MediaReader(Media* media) : media_(media) {
  retainStatus_ = media_retain(media);
  if (retainStatus_ != 0) {
    log_error("Failed to retain media: %d", retainStatus_);
    return;
  }
  retained_ = media;
  setLength(static_cast<uint64_t>(media_get_size(media)));
}

MediaReader::~MediaReader() {
  // Null after a failed retain, so no release goes out without its retain.
  if (retained_) media_release(retained_);
}

int64_t MediaReader::sectorSize() const { return media_get_sector_size(media_); }

bool MediaReader::covers(uint64_t position, uint64_t length) const {
  // Subtracting cannot wrap as position + length could: in a 1000-byte media, position 900 with
  // length 200 compares 200 against 100 and fails.
  return retained_ && position <= this->length() && length <= this->length() - position;
}

bool MediaReader::readRange(uint64_t position, void* destination, uint64_t length) {
  if (!covers(position, length)) return false;
  auto* out = static_cast<uint8_t*>(destination);
  while (length > 0) {
    // Pieces of 1 GiB fit the int32_t count media_read takes; 2.5 GiB goes as 1, 1 and 0.5.
    const uint64_t piece = std::min(length, kReadPiece);
    if (!read(position, out, static_cast<uint32_t>(piece))) return false;
    position += piece;
    out += piece;
    length -= piece;
  }
  return true;
}

bool MediaReader::readAt(uint64_t position, void* destination, uint32_t count) {
  if (!retained_) return false;
  if (media_seek(retained_, static_cast<int64_t>(position)) != 0) return false;
  return media_read(retained_, destination, static_cast<int32_t>(count)) ==
         static_cast<int32_t>(count);
}

MediaReaderPtr media_reader_make(Media* media) { return std::make_shared<MediaReader>(media); }
