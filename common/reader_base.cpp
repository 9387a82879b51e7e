#include "common/reader_base.h"

#include <cstdio>
#include <cstring>

namespace dt {

Reader::~Reader() = default;

bool Reader::read(uint64_t position, void* destination, uint32_t count) {
  // Written so that no sum can wrap: position and count both come from on-disk fields.
  if (position > length_ || count > length_ - position)
    return false;
  if (count == 0)
    return true;
  if (destination == nullptr)
    return false;
  return readAt(position, destination, count);
}

} // namespace dt

namespace {

constexpr size_t kHeaderSize = 2;
constexpr size_t kMaxField = 255;

// One record's place in the string; its key and value may run past a damaged end.
struct RecordView {
  size_t offset;
  size_t keyLength;
  size_t valueLength;
};

// The stored text may be damaged (it can come back from storage), so every record is
// read against the end of the string. False when no complete two-byte header is left.
bool recordAt(const std::string& data, size_t offset, RecordView* record) {
  if (offset >= data.size() || data.size() - offset < kHeaderSize)
    return false;
  record->offset = offset;
  record->keyLength = static_cast<uint8_t>(data[offset]);
  record->valueLength = static_cast<uint8_t>(data[offset + 1]);
  return true;
}

size_t recordEnd(const RecordView& record) {
  return record.offset + kHeaderSize + record.keyLength + record.valueLength;
}

// The first record whose key has the same length and bytes; false when there is none.
bool findRecord(const std::string& data, const std::string& key, RecordView* found) {
  RecordView record{};
  size_t offset = 0;
  while (recordAt(data, offset, &record)) {
    const size_t keyStart = offset + kHeaderSize;
    if (record.keyLength == key.size() && data.size() - keyStart >= record.keyLength &&
        data.compare(keyStart, record.keyLength, key) == 0) {
      *found = record;
      return true;
    }
    offset = recordEnd(record);
  }
  return false;
}

} // namespace

void Attributes::add(const std::string& key, const void* value, uint32_t length) {
  size_t keyLength = key.size();
  if (keyLength > kMaxField) {
    std::fprintf(stderr, "common/Attributes(51): %zu\n", keyLength);
    keyLength = kMaxField;
  }
  size_t valueLength = value == nullptr ? 0 : length;
  if (valueLength > kMaxField) {
    std::fprintf(stderr, "common/Attributes(55): %zu\n", valueLength);
    valueLength = kMaxField;
  }
  data_.push_back(static_cast<char>(keyLength));
  data_.push_back(static_cast<char>(valueLength));
  data_.append(key, 0, keyLength);
  if (valueLength != 0)
    data_.append(static_cast<const char*>(value), valueLength);
}

const uint8_t* Attributes::find(const std::string& key) const {
  RecordView record{};
  if (!findRecord(data_, key, &record))
    return nullptr;
  return reinterpret_cast<const uint8_t*>(data_.data()) + record.offset;
}

std::string Attributes::get(const std::string& key, const char* defaultText) const {
  RecordView record{};
  if (!findRecord(data_, key, &record))
    return defaultText == nullptr ? std::string() : std::string(defaultText);
  // A value that runs past the end of a damaged string is cut there.
  const size_t valueStart = record.offset + kHeaderSize + record.keyLength;
  return data_.substr(valueStart, record.valueLength);
}

void Attributes::remove(const std::string& key) {
  RecordView record{};
  if (!findRecord(data_, key, &record))
    return;
  const size_t end = recordEnd(record);
  data_.erase(record.offset, (end > data_.size() ? data_.size() : end) - record.offset);
}
