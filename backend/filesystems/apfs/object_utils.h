#pragma once
// The APFS object header, the block checksum and the texts of object types, shared by
// every unit of the APFS analyzer.
//
// Every block the analyzer parses starts with a 32-byte object header (checksum, oid, xid,
// type word, subtype word, all little-endian). A block is used only once its Fletcher-64
// checksum matches: blocks come from damaged or reused media and a single differing bit
// rejects them.
//
// Diagnostics: each failed check of the analyzer is one log line at parser-detail level,
// "apfs/<unit>(<number>): <message>", where the number is fixed per message so that a line
// in a user's log leads back to its check. A diagnostic never stops an analysis: the
// operation that writes it fails or skips the entry it concerns.
#include <cstdint>
#include <string>

namespace apfs {

constexpr uint32_t kObjectHeaderSize = 32;

// Storage kinds (o_type bits 30-31).
constexpr uint32_t kStorageMask = 0xC0000000;
constexpr uint32_t kStorageVirtual = 0x00000000;
constexpr uint32_t kStoragePhysical = 0x40000000;
constexpr uint32_t kStorageEphemeral = 0x80000000;
constexpr uint32_t kTypeMask = 0x0000FFFF;

// The object types the analyzer parses.
constexpr uint32_t kTypeNxSuperblock = 1;
constexpr uint32_t kTypeBtree = 2;
constexpr uint32_t kTypeBtreeNode = 3;
constexpr uint32_t kTypeOmap = 11;
constexpr uint32_t kTypeFs = 13;
constexpr uint32_t kTypeFsTree = 14;

struct ObjectHeader {
  uint64_t checksum = 0;
  uint64_t oid = 0;
  uint64_t xid = 0;
  uint32_t type = 0;     // the whole o_type word (type, flags, storage kind)
  uint32_t subtype = 0;
};

// The header of a block of at least kObjectHeaderSize bytes.
ObjectHeader readObjectHeader(const uint8_t* block);

// APFS Fletcher-64 over `size` bytes (a multiple of 4; trailing bytes of a shorter last
// word are ignored). Callers pass the block from byte 8 on.
uint64_t fletcher64(const uint8_t* data, uint64_t size);

// True when the block's stored checksum equals fletcher64 of bytes 8 to size. False for a
// block shorter than its header.
bool checksumValid(const uint8_t* block, uint64_t size);

// "VIRTUAL", "PHYSICAL", "EPHEMERAL", or the decimal masked value for the fourth kind.
std::string storageText(uint32_t typeWord);
// The object type's name (low 16 bits), or their decimal value when it has none.
std::string typeText(uint32_t typeWord);
// "OBJECT_TYPE: <type text>, OBJECT_STORAGE_TYPE: <storage text>".
std::string objectDescription(uint32_t typeWord);

// APFS times count nanoseconds since 1970-01-01 UTC; the catalog shows whole seconds.
constexpr uint64_t timeToUnixSeconds(uint64_t nanoseconds) { return nanoseconds / 1000000000u; }

// Writes one diagnostic line "<unit>(<number>): <message>" (unit as "apfs/Drive").
void diag(const char* unit, int number, const std::string& message);

// Decimal text of an unsigned number, for messages.
inline std::string num(uint64_t value) { return std::to_string(value); }

} // namespace apfs
