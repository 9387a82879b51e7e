#pragma once
// NV::ByteStream: the random-access byte stream through which files, memory buffers, windows
// of other streams, media, found nodes and disk images are read and written.
//
// A subclass supplies small virtual operations on its backing object (_open, _close, _length,
// _blockSize, _alignment, _seek, _read, _write). The base class owns the logical position, the
// open mode and a cached length; it refuses what the mode forbids, defers seeks until the next
// read, and turns unaligned reads into whole aligned block reads for backing objects that need
// them (a non-zero _alignment). _read and _write work at the backing object's own current
// position and return the bytes moved, or a negative number for an error.
//
// Modes: 1 read, 2 write, 3 read-write, 4 append. In append mode the position starts at 0 and
// counts the bytes written; it cannot be moved.
//
// Streams are held in shared pointers. A stream has no lock: one thread uses it at a time.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/u8string.h"

namespace NV {

class Buffer;
class Error;

class ByteStream {
public:
  // The bytes [offset, offset + length) of a stream.
  struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  // The request of Find. The progress callable gets the searched fraction and a stop flag that
  // is false before the call; setting it stops the search.
  struct FindOptions {
    const uint8_t* pattern = nullptr;
    uint32_t patternLength = 0;
    const Range* range = nullptr;  // null: the whole stream
    bool ignoreCase = false;       // folds ASCII 'A'-'Z' only
    bool backward = false;
    std::function<void(double fraction, bool* stop)> progress;
  };

  static constexpr int kModeRead = 1;
  static constexpr int kModeWrite = 2;
  static constexpr int kModeReadWrite = 3;
  static constexpr int kModeAppend = 4;

  ByteStream() = default;
  virtual ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Opens once: false when already open or when _open(mode) fails (the mode stays stored).
  // Caches length, block size and alignment and puts the position at 0.
  bool open(int mode);
  // Bytes read at the position (advancing it), or -1 in write or append mode, on a failed
  // backing read, or for a count above INT32_MAX (which the result could not report).
  // A pending seek the backing object refuses returns 0.
  int32_t read(void* destination, uint32_t count);
  // seek(position), then read; -1 without reading when the seek is refused.
  int32_t readAt(uint64_t position, void* destination, uint32_t count);
  // Moves the position; false beyond the cached length and in append mode. The backing object
  // is positioned only by the next read or write.
  bool seek(uint64_t position);
  // Bytes written at the position (advancing it), or -1 for a count of 0 or above INT32_MAX,
  // in read mode, or when the backing object refuses the position.
  int32_t write(const void* source, uint32_t count);
  // 4 or 8 bytes, little-endian; true only when all of them moved.
  bool read32(uint32_t* value);
  bool read64(uint64_t* value);
  bool write32(uint32_t value);
  bool write64(uint64_t value);
  // The backing object's current length (not the cached one).
  uint64_t length();
  // The cached block size, or 512 when it is 0.
  uint32_t blockSize() const;
  // True when the range lies within the current length.
  bool contains(const Range& range);
  int mode() const { return mode_; }
  uint64_t position() const { return position_; }
  bool isOpen() const { return open_; }
  // The error a subclass left when its backing object failed (a file's open failure); empty
  // otherwise.
  const std::shared_ptr<Error>& lastError() const { return lastError_; }

  // Searches for options->pattern forward or backward, in 512-byte blocks. True with the
  // pattern's start offset in *foundOffset; false when not found, stopped through the progress
  // callable, on a failed read, or for bad arguments (nulls, an empty pattern, a range beyond
  // the stream).
  static bool Find(std::shared_ptr<ByteStream> stream, const FindOptions* options,
                   uint64_t* foundOffset);

protected:
  // Opening and closing succeed by default; the block size is 512 and the alignment 0 unless
  // a subclass says otherwise. Every subclass supplies the rest; a read-only one answers
  // _write with -1.
  virtual bool _open(int mode);
  virtual bool _close();
  virtual uint64_t _length() = 0;
  virtual uint32_t _blockSize();
  virtual uint32_t _alignment();
  virtual bool _seek(uint64_t position) = 0;
  virtual int32_t _read(void* destination, uint32_t count) = 0;
  // Raises *length (the stream's cached length) when the write ends beyond it.
  virtual int32_t _write(const void* source, uint32_t count, uint64_t* length) = 0;

  std::shared_ptr<Error> lastError_;

private:
  int32_t readAligned(void* destination, uint32_t count);

  bool open_ = false;
  uint64_t position_ = 0;
  uint64_t cachedLength_ = 0;
  std::vector<uint8_t> bounce_;
  int mode_ = 0;
  bool pendingSeek_ = false;
  uint32_t cachedBlockSize_ = 0;
  uint32_t cachedAlignment_ = 0;
};

// A file by path, through buffered file I/O. Mode 1 opens "rb", 2 "wb", 3 "r+b", 4 "ab". An
// open failure leaves an "NV::SYSTEM" error in lastError(). The destructor closes the file.
class ByteStreamFile : public ByteStream {
public:
  // Reading (mode 1) takes regular files only, opened without blocking: a FIFO or a device
  // named where an image or a stored file is expected is refused rather than waited on.
  explicit ByteStreamFile(const norvale::u8string& path);
  // A stream over a descriptor the caller opened for reading (sys_open_regular); the stream
  // owns it from here on, and opens only in mode 1.
  explicit ByteStreamFile(int readDescriptor);
  ~ByteStreamFile() override;

  // Closes the file (flushing what was written); true when nothing was open or the close
  // succeeded. The stream cannot be opened again.
  bool close() { return _close(); }

protected:
  bool _open(int mode) override;
  bool _close() override;
  uint64_t _length() override;
  bool _seek(uint64_t position) override;
  int32_t _read(void* destination, uint32_t count) override;
  int32_t _write(const void* source, uint32_t count, uint64_t* length) override;

private:
  std::string path_;  // UTF-8
  int adopted_ = -1;  // a caller's descriptor, until open
  FILE* file_ = nullptr;
  bool lastWasWrite_ = false;  // stdio needs a repositioning between a write and a read
};

// An NV::Buffer in memory, which the caller keeps alive longer than the stream. Opens itself in
// the given mode. Writers open it in append mode over an empty buffer; readers in read mode.
// A write never shortens the buffer: it grows it when it ends beyond the used size.
class ByteStreamBuffer : public ByteStream {
public:
  ByteStreamBuffer(Buffer* buffer, int mode);

protected:
  uint64_t _length() override;
  bool _seek(uint64_t position) override;
  int32_t _read(void* destination, uint32_t count) override;
  int32_t _write(const void* source, uint32_t count, uint64_t* length) override;

private:
  Buffer* buffer_;
  uint64_t bufferPosition_ = 0;
};

// A window of another stream, opened at once in the parent's mode. Reads go through the
// parent's readAt, so they move the parent's position. Writing is not supported: write
// returns -1.
class ByteStreamRange : public ByteStream {
public:
  // A null parent throws std::invalid_argument.
  ByteStreamRange(std::shared_ptr<ByteStream> parent, const Range& window);
  ~ByteStreamRange() override;

protected:
  uint64_t _length() override;
  bool _seek(uint64_t position) override;
  int32_t _read(void* destination, uint32_t count) override;
  int32_t _write(const void* source, uint32_t count, uint64_t* length) override;

private:
  std::shared_ptr<ByteStream> parent_;
  uint64_t windowOffset_;
  uint64_t windowLength_;
  uint64_t windowPosition_ = 0;
};

} // namespace NV
