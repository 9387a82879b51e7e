#include "common/uuid.h"

#include <cstdio>
#include <stdexcept>

#include "common/posix_shims.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The value of `digits` hexadecimal digits at `text[at]`; false at any other character.
bool parseHex(const std::string& text, size_t at, size_t digits, uint32_t* value) {
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hexValue(text[at + i]);
    if (d < 0)
      return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

} // namespace

const Uuid Uuid::namespaceDNS{std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8")};
const Uuid Uuid::namespaceURL{std::string("6ba7b811-9dad-11d1-80b4-00c04fd430c8")};

Uuid::Uuid(const std::string& text) {
  // The only accepted form is 8-4-4-4-12 hexadecimal digits: no braces, no blanks, no
  // missing or extra characters.
  static const char kNotUuid[] = "Not a UUID string.";
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-')
    throw std::invalid_argument(kNotUuid);
  uint32_t data1 = 0, data2 = 0, data3 = 0;
  if (!parseHex(text, 0, 8, &data1) || !parseHex(text, 9, 4, &data2) ||
      !parseHex(text, 14, 4, &data3))
    throw std::invalid_argument(kNotUuid);
  std::array<uint8_t, 16> bytes{};
  // The three leading fields are kept little-endian, as in GUID memory.
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<uint8_t>(data1 >> (8 * i));
  bytes[4] = static_cast<uint8_t>(data2);
  bytes[5] = static_cast<uint8_t>(data2 >> 8);
  bytes[6] = static_cast<uint8_t>(data3);
  bytes[7] = static_cast<uint8_t>(data3 >> 8);
  static const size_t kTail[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    uint32_t b = 0;
    if (!parseHex(text, kTail[i], 2, &b))
      throw std::invalid_argument(kNotUuid);
    bytes[8 + i] = static_cast<uint8_t>(b);
  }
  bytes_ = bytes;
}

Uuid Uuid::fromBytes(const std::vector<uint8_t>& bytes, int byteOrder) {
  if (bytes.size() != 16)
    throw std::invalid_argument("invalid uuid array size");
  Uuid uuid;
  for (size_t i = 0; i < 16; ++i)
    uuid.bytes_[i] = bytes[i];
  if (byteOrder == 1) {
    std::swap(uuid.bytes_[0], uuid.bytes_[3]);
    std::swap(uuid.bytes_[1], uuid.bytes_[2]);
    std::swap(uuid.bytes_[4], uuid.bytes_[5]);
    std::swap(uuid.bytes_[6], uuid.bytes_[7]);
  }
  return uuid;
}

Uuid Uuid::generate() {
  Uuid uuid;
  randomBytes(uuid.bytes_.data(), uuid.bytes_.size());
  // Version 4 (random) in the high nibble of the third field, RFC 4122 variant (10xx) in
  // byte 8, as random identifiers carry them.
  uuid.bytes_[7] = static_cast<uint8_t>((uuid.bytes_[7] & 0x0F) | 0x40);
  uuid.bytes_[8] = static_cast<uint8_t>((uuid.bytes_[8] & 0x3F) | 0x80);
  return uuid;
}

std::string Uuid::toString() const {
  char text[37];
  const auto& b = bytes_;
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3],
                b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return std::string(text, 36);
}
