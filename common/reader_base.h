#pragma once
// Two small types under the drive layer of the NTFS and FAT tree rebuilder.
//
// dt::Reader is the abstract source of bytes that a drive reads its sectors from. The
// drive reads structures of damaged volumes through it, so offsets and counts come from
// hostile data: read() checks every request against the source's length before a
// subclass sees it, and subclasses implement only readAt().
//
// Attributes is a compact key/value store in one byte string: records of
// {key length K (1 byte), value length V (1 byte), K key bytes, V value bytes}, one after
// another, no header, no terminator. Lookups see the first record of a key.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace dt {

class Reader {
public:
  Reader() = default;
  virtual ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // True only when all `count` bytes at `position` were read into `destination`. A
  // request that reaches past length() (or a null destination for a non-zero count) is
  // refused without touching the source; a count of 0 inside the source succeeds.
  bool read(uint64_t position, void* destination, uint32_t count);

  // The size of the source in bytes; 0 until the subclass sets it.
  uint64_t length() const { return length_; }

protected:
  void setLength(uint64_t length) { length_ = length; }
  // Reads exactly `count` bytes; called only for requests inside [0, length()).
  virtual bool readAt(uint64_t position, void* destination, uint32_t count) = 0;

private:
  uint64_t length_ = 0;
};

using ReaderPtr = std::shared_ptr<Reader>;

} // namespace dt

class Attributes {
public:
  Attributes() = default;
  // Takes over a record string kept elsewhere. It is not trusted: a record that runs past
  // the end of the string is never matched, and its value is cut at the end.
  explicit Attributes(std::string records) : data_(std::move(records)) {}

  // Appends one record. A key or value longer than 255 bytes is cut to its first 255
  // bytes after a warning line on the standard error stream. A null value stores an
  // empty one.
  void add(const std::string& key, const void* value, uint32_t length);
  // The first complete record whose key equals `key` (pointing at its key-length byte),
  // or null.
  const uint8_t* find(const std::string& key) const;
  // The value bytes of the first record of `key`, or the default text (empty for null)
  // when the key is absent.
  std::string get(const std::string& key, const char* defaultText) const;
  // Removes the first record of `key` and closes the gap; nothing when absent.
  void remove(const std::string& key);

  const std::string& data() const { return data_; }

private:
  std::string data_;
};
