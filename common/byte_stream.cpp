#include "common/byte_order.h"
#include "common/byte_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "common/buffer.h"
#include "common/error.h"
#include "common/files.h"
#include "common/log.h"
#include "common/path.h"

namespace NV {

namespace {

// Results are int32: a larger transfer could not be reported as a byte count.
constexpr uint32_t kMaxTransfer = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// Find reads the stream in blocks of this size.
constexpr uint32_t kFindBlock = 512;

uint8_t foldAscii(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

} // namespace

// ---- ByteStream ----

ByteStream::~ByteStream() = default;

bool ByteStream::_open(int) { return true; }
bool ByteStream::_close() { return true; }
uint32_t ByteStream::_blockSize() { return 512; }
uint32_t ByteStream::_alignment() { return 0; }

bool ByteStream::open(int mode) {
  if (open_) return false;
  mode_ = mode;
  if (!_open(mode)) return false;
  cachedLength_ = _length();
  open_ = true;
  position_ = 0;
  cachedBlockSize_ = _blockSize();
  cachedAlignment_ = _alignment();
  return true;
}

int32_t ByteStream::read(void* destination, uint32_t count) {
  if (mode_ == kModeWrite || mode_ == kModeAppend) return -1;
  if (count > kMaxTransfer) return -1;
  const uint32_t a = cachedAlignment_;
  if (a != 0 && (position_ % a != 0 || count % a != 0)) return readAligned(destination, count);

  if (pendingSeek_ && !_seek(position_)) return 0;
  pendingSeek_ = false;
  const int32_t got = _read(destination, count);
  if (got < 0) return -1;
  position_ += static_cast<uint64_t>(got);
  return got;
}

// The backing object reads whole blocks of the alignment only: read every block the request
// touches into the bounce buffer and copy out the requested part.
int32_t ByteStream::readAligned(void* destination, uint32_t count) {
  const uint32_t a = cachedAlignment_;
  const uint64_t start = position_;
  uint32_t inBlock = static_cast<uint32_t>(start % a);
  const uint64_t blockStart = start - inBlock;
  if (!_seek(blockStart)) return -1;
  position_ = blockStart;
  if (bounce_.size() != a) bounce_.assign(a, 0);

  auto* out = static_cast<uint8_t*>(destination);
  uint32_t copied = 0;
  while (copied < count) {
    const int32_t got = _read(bounce_.data(), a);
    if (got < 0) {
      // The backing object's own position is unknown now; the next read places it again.
      pendingSeek_ = true;
      return copied > 0 ? static_cast<int32_t>(copied) : -1;
    }
    // A short block is the end of the backing object: hand out only the bytes that arrived and
    // stop there, so a read past the end never reports invented bytes as data.
    const uint32_t arrived = static_cast<uint32_t>(got);
    const uint32_t avail = arrived > inBlock ? arrived - inBlock : 0;
    const uint32_t take = std::min({count - copied, a - inBlock, avail});
    std::memcpy(out + copied, bounce_.data() + inBlock, take);
    copied += take;
    if (arrived < a) {
      position_ = start + copied;
      pendingSeek_ = true;
      return static_cast<int32_t>(copied);
    }
    inBlock = 0;
    position_ += a;
  }
  position_ = start + count;
  pendingSeek_ = false;
  return static_cast<int32_t>(count);
}

int32_t ByteStream::readAt(uint64_t position, void* destination, uint32_t count) {
  if (!seek(position)) return -1;
  return read(destination, count);
}

bool ByteStream::seek(uint64_t position) {
  if (position > cachedLength_ || mode_ == kModeAppend) return false;
  if (position != position_) {
    position_ = position;
    pendingSeek_ = true;
  }
  return true;
}

int32_t ByteStream::write(const void* source, uint32_t count) {
  if (count == 0 || count > kMaxTransfer || mode_ == kModeRead) return -1;
  if (mode_ != kModeAppend && !_seek(position_)) return -1;
  const int32_t put = _write(source, count, &cachedLength_);
  if (put > 0) position_ += static_cast<uint64_t>(put);
  return put;
}

bool ByteStream::read32(uint32_t* value) {
  uint8_t b[4];
  if (read(b, 4) != 4) return false;
  if (value) {
    *value = read_le32(b);
  }
  return true;
}

bool ByteStream::read64(uint64_t* value) {
  uint8_t b[8];
  if (read(b, 8) != 8) return false;
  if (value) *value = read_le64(b);
  return true;
}

bool ByteStream::write32(uint32_t value) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return write(b, 4) == 4;
}

bool ByteStream::write64(uint64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return write(b, 8) == 8;
}

uint64_t ByteStream::length() { return _length(); }

uint32_t ByteStream::blockSize() const { return cachedBlockSize_ != 0 ? cachedBlockSize_ : 512; }

bool ByteStream::contains(const Range& range) {
  const uint64_t total = _length();
  return range.length <= total && range.offset <= total - range.length;
}

// A plain search that restarts one byte after (forward) or before (backward) a failed partial
// match, reading again from there: simple, and a pattern that straddles two blocks is found
// because a partial match carries over into the next block.
bool ByteStream::Find(std::shared_ptr<ByteStream> stream, const FindOptions* options,
                      uint64_t* foundOffset) {
  if (!stream || !options || !options->pattern || !foundOffset || options->patternLength == 0)
    return false;
  const Range* range = options->range;
  if (range && !stream->contains(*range)) return false;
  const uint64_t start = range ? range->offset : 0;
  const uint64_t end = range ? range->offset + range->length : stream->_length();
  if (start >= end) return false;

  const uint8_t* pattern = options->pattern;
  const uint32_t last = options->patternLength - 1;
  const bool fold = options->ignoreCase;
  const bool backward = options->backward;
  auto same = [fold](uint8_t a, uint8_t b) {
    return fold ? foldAscii(a) == foldAscii(b) : a == b;
  };

  uint8_t block[kFindBlock] = {};
  bool partial = false;
  uint32_t index = backward ? last : 0;
  // Forward: the candidate's first byte. Backward: the candidate's last byte.
  uint64_t candidate = 0;
  uint64_t blockStart;
  uint32_t blockLength;
  if (!backward) {
    blockStart = start;
    blockLength = 0;
  } else if (end - start > kFindBlock) {
    blockStart = end - kFindBlock;
    blockLength = kFindBlock;
  } else {
    blockStart = start;
    blockLength = static_cast<uint32_t>(end - start);
  }

  for (;;) {
    if (!partial && options->progress) {
      const double done = backward ? static_cast<double>(end - blockStart)
                                   : static_cast<double>(blockStart);
      bool stop = false;
      options->progress(done / static_cast<double>(end), &stop);
      if (stop) return false;
    }
    if (!backward) blockLength = static_cast<uint32_t>(std::min<uint64_t>(kFindBlock, end - blockStart));
    if (stream->readAt(blockStart, block, blockLength) != static_cast<int32_t>(blockLength)) {
      NV::log::log<6>("Find: couldn't seek to %llu and read %u\n",
                      static_cast<unsigned long long>(blockStart), blockLength);
      return false;
    }

    bool restart = false;
    uint64_t next = 0;  // forward: the next block's start; backward: its exclusive end
    if (!backward) {
      for (uint32_t i = 0; i < blockLength; ++i) {
        if (same(block[i], pattern[index])) {
          if (!partial) {
            partial = true;
            candidate = blockStart + i;
          }
          if (index == last) {
            *foundOffset = candidate;
            return true;
          }
          ++index;
        } else if (partial) {
          partial = false;
          index = 0;
          next = candidate + 1;
          restart = true;
          break;
        }
      }
      if (!restart) {
        next = blockStart + kFindBlock;
        if (next >= end) return false;
      }
      blockStart = next;
    } else {
      for (uint32_t i = blockLength; i-- > 0;) {
        if (same(block[i], pattern[index])) {
          if (!partial) {
            partial = true;
            candidate = blockStart + i;
          }
          if (index == 0) {
            *foundOffset = candidate - last;
            return true;
          }
          --index;
        } else if (partial) {
          partial = false;
          index = last;
          next = candidate;
          restart = true;
          break;
        }
      }
      if (!restart) next = blockStart;
      if (next <= start) return false;
      if (next - start <= kFindBlock) {
        blockStart = start;
        blockLength = static_cast<uint32_t>(next - start);
      } else {
        blockStart = next - kFindBlock;
        blockLength = kFindBlock;
      }
    }
  }
}

// ---- ByteStreamFile ----

ByteStreamFile::ByteStreamFile(const norvale::u8string& path) : path_(path.bytes()) {}

ByteStreamFile::ByteStreamFile(int readDescriptor) : adopted_(readDescriptor) {}

ByteStreamFile::~ByteStreamFile() {
  _close();
  if (adopted_ >= 0) ::close(adopted_);
}

bool ByteStreamFile::_open(int mode) {
  if (adopted_ >= 0 || mode == kModeRead) {
    int fd = adopted_;
    adopted_ = -1;
    if (mode != kModeRead) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    if (fd < 0) {
      fd = sys_open_regular(AT_FDCWD, path_.c_str());
    }
    if (fd >= 0) file_ = ::fdopen(fd, "rb");
    if (!file_) {
      const int saved = errno;
      if (fd >= 0) ::close(fd);
      lastError_ = errorFromErrno(saved);
      return false;
    }
    lastWasWrite_ = false;
    return true;
  }
  const char* access = nullptr;
  switch (mode) {
    case kModeRead: access = "rb"; break;
    case kModeWrite: access = "wb"; break;
    case kModeReadWrite: access = "r+b"; break;
    case kModeAppend: access = "ab"; break;
    default: return false;
  }
  file_ = sys_fopen(path_, access, &lastError_);
  lastWasWrite_ = false;
  return file_ != nullptr;
}

bool ByteStreamFile::_close() {
  if (!file_) return true;
  const int result = std::fclose(file_);
  file_ = nullptr;
  return result == 0;
}

uint64_t ByteStreamFile::_length() {
  if (!file_) return 0;
  std::fflush(file_);
  struct stat st;
  if (fstat(fileno(file_), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool ByteStreamFile::_seek(uint64_t position) {
  if (!file_ || position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  // Every write positions first; a seek flushes stdio's buffer, so writing on from where the
  // last write ended skips it (otherwise a stream of small writes costs two system calls each).
  if (lastWasWrite_ && ftello(file_) == static_cast<off_t>(position)) return true;
  if (fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) return false;
  lastWasWrite_ = false;
  return true;
}

int32_t ByteStreamFile::_read(void* destination, uint32_t count) {
  if (!file_) return -1;
  if (lastWasWrite_) {
    // stdio forbids a read straight after a write on one stream; a seek to the current place
    // flushes and switches direction.
    const off_t here = ftello(file_);
    if (here < 0 || fseeko(file_, here, SEEK_SET) != 0) return -1;
    lastWasWrite_ = false;
  }
  return static_cast<int32_t>(std::fread(destination, 1, count, file_));
}

int32_t ByteStreamFile::_write(const void* source, uint32_t count, uint64_t* length) {
  if (!file_) return -1;
  lastWasWrite_ = true;
  const size_t put = std::fwrite(source, 1, count, file_);
  if (put == 0) return 0;
  // In append mode the data lands at the end whatever the position was, so the end is asked
  // of the stream rather than computed.
  const off_t end = ftello(file_);
  if (length && end >= 0 && static_cast<uint64_t>(end) > *length) *length = static_cast<uint64_t>(end);
  return static_cast<int32_t>(put);
}

// ---- ByteStreamBuffer ----

ByteStreamBuffer::ByteStreamBuffer(Buffer* buffer, int mode) : buffer_(buffer) { open(mode); }

uint64_t ByteStreamBuffer::_length() { return buffer_ ? buffer_->size() : 0; }

bool ByteStreamBuffer::_seek(uint64_t position) {
  if (position > _length()) return false;
  bufferPosition_ = position;
  return true;
}

int32_t ByteStreamBuffer::_read(void* destination, uint32_t count) {
  if (mode() == kModeWrite) return -1;
  if (!buffer_) return 0;
  const size_t got = buffer_->read(static_cast<size_t>(bufferPosition_), count, destination);
  bufferPosition_ += got;
  return static_cast<int32_t>(got);
}

int32_t ByteStreamBuffer::_write(const void* source, uint32_t count, uint64_t* length) {
  if (mode() == kModeRead || !buffer_ || !source) return -1;
  const uint64_t end = bufferPosition_ + count;
  // Bytes after the written ones stay: a write in the middle of a buffer must not drop its
  // tail.
  const uint64_t used = std::max<uint64_t>(end, buffer_->size());
  try {
    buffer_->resize(static_cast<size_t>(used));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (!buffer_->replace(static_cast<size_t>(bufferPosition_), count, source, count)) return -1;
  bufferPosition_ = end;
  if (length) *length = buffer_->size();
  return static_cast<int32_t>(count);
}

// ---- ByteStreamRange ----

ByteStreamRange::ByteStreamRange(std::shared_ptr<ByteStream> parent, const Range& window)
    : parent_(std::move(parent)), windowOffset_(window.offset), windowLength_(window.length) {
  if (!parent_) throw std::invalid_argument("null parent stream");
  open(parent_->mode());
}

ByteStreamRange::~ByteStreamRange() = default;

uint64_t ByteStreamRange::_length() { return windowLength_; }

bool ByteStreamRange::_seek(uint64_t position) {
  if (position >= windowLength_) return false;
  // A window placed so far out that its offsets wrap names nothing in the parent.
  if (position > std::numeric_limits<uint64_t>::max() - windowOffset_) return false;
  if (!parent_->seek(windowOffset_ + position)) return false;
  windowPosition_ = position;
  return true;
}

int32_t ByteStreamRange::_read(void* destination, uint32_t count) {
  if (windowPosition_ >= windowLength_) return -1;
  if (windowPosition_ > std::numeric_limits<uint64_t>::max() - windowOffset_) return -1;
  if (count > windowLength_ - windowPosition_) count = static_cast<uint32_t>(windowLength_ - windowPosition_);
  const int32_t got = parent_->readAt(windowOffset_ + windowPosition_, destination, count);
  if (got > 0) windowPosition_ += static_cast<uint64_t>(got);
  return got;
}

int32_t ByteStreamRange::_write(const void*, uint32_t, uint64_t*) { return -1; }

} // namespace NV
