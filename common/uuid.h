#pragma once
// Uuid: a 16-byte universally unique identifier kept in the GUID memory layout: a 32-bit
// field and two 16-bit fields, each stored little-endian, then 8 single bytes. Text is the
// usual 36-character form, each field printed most significant byte first.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

class Uuid {
public:
  // The nil identifier (all zero).
  Uuid() = default;
  // Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hexadecimal digits of either case,
  // nothing before or after). Anything else throws std::invalid_argument
  // "Not a UUID string.".
  explicit Uuid(const std::string& text);

  // Exactly 16 bytes, else std::invalid_argument "invalid uuid array size". With
  // byteOrder 0 the bytes are already in GUID memory order (as GPT stores identifiers);
  // with 1 the three leading fields are given big-endian (RFC 4122 network order) and are
  // swapped into memory order.
  static Uuid fromBytes(const std::vector<uint8_t>& bytes, int byteOrder);
  // A new random (version 4) identifier.
  static Uuid generate();

  // Uppercase "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" form.
  std::string toString() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  bool operator==(const Uuid& other) const = default;

  // The RFC 4122 name-space identifiers, parsed from text at start-up.
  static const Uuid namespaceDNS;
  static const Uuid namespaceURL;

private:
  std::array<uint8_t, 16> bytes_{};
};
