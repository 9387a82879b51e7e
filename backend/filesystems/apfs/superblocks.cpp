/*
 * Turns raw container and volume superblock blocks into records by reading little-endian fields at
 * fixed offsets. Both parsers go from buffer size to header and magic before the remaining fields,
 * and a refusal writes one diagnostic and returns false. The checkpoint lookup works on a record
 * already filled by the container parser and fails silently, without a diagnostic. The describe
 * functions turn the records into one-line JSON; nothing here keeps state between calls.
 */
#include "backend/filesystems/apfs/superblocks.h"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "backend/filesystems/apfs/object_utils.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"

namespace apfs {

namespace {
constexpr uint32_t kMaxFileSystems = 100;
constexpr uint64_t kNxsbMinBuffer = 4096;
constexpr uint64_t kApsbMinBuffer = 1040;  // up to and including apfs_fext_tree_oid
constexpr uint32_t kApsbSealedFlag = 0x20;
constexpr uint32_t kVolumeNameMax = 256;
// Bit 31 of the descriptor block count. When it is set, base plus index does not give a block's
// place, so checkpointPlace gives up.
constexpr uint64_t kNonContiguousArea = uint64_t{1} << 31;
} // namespace

bool parseNxsb(const uint8_t* buffer, uint64_t bufferSize, Nxsb& nxsb) {
  constexpr const char* kUnit = "apfs/NxsbParser";
  if (bufferSize < kNxsbMinBuffer) {
    diag(kUnit, 21, "bufferSize: " + num(bufferSize));
    return false;
  }
  const ObjectHeader header = readObjectHeader(buffer);
  // The whole type word is compared, storage bits included, so the right object type with another
  // storage kind is refused too.
  if (header.type != (kStorageEphemeral | kTypeNxSuperblock) || header.subtype != 0) {
    diag(kUnit, 37,
         "objType: " + objectDescription(header.type) + ", objSubtype: " +
             objectDescription(header.subtype));
    return false;
  }
  nxsb.oid = header.oid;
  nxsb.xid = header.xid;
  if (std::memcmp(buffer + 32, "NXSB", 4) != 0) {
    diag(kUnit, 43, "invalid magic");
    return false;
  }
  const uint32_t blockSize = read_le32(buffer + 36);
  // Any multiple of 4096 in range passes, not just powers of two: 12288 is accepted, 6144 is not.
  if (blockSize < 4096 || blockSize > 65536 || blockSize % 4096 != 0) {
    diag(kUnit, 48, "blockSize: " + num(blockSize));
    return false;
  }
  nxsb.blockSize = blockSize;
  nxsb.blockCount = read_le64(buffer + 40);
  // The checkpoint fields are stored as read; checkpointPlace tests them before computing with
  // them.
  nxsb.xpDescBlocks = read_le32(buffer + 104);
  nxsb.xpDataBlocks = read_le32(buffer + 108);
  nxsb.xpDescBase = read_le64(buffer + 112);
  nxsb.xpDataBase = read_le64(buffer + 120);
  nxsb.xpDescIndex = read_le32(buffer + 136);
  nxsb.xpDescLen = read_le32(buffer + 140);
  nxsb.omapOid = read_le64(buffer + 160);
  const uint32_t maxFileSystems = read_le32(buffer + 180);
  if (maxFileSystems > kMaxFileSystems) {
    diag(kUnit, 87, "maxFileSystems: " + num(maxFileSystems));
    return false;
  }
  // Clearing keeps a reused record from carrying over volumes of an earlier block. Zero slots are
  // skipped, so a position in the list is not the slot number: slots 0, 1026, 0, 1028 give {1026,
  // 1028}.
  nxsb.fileSystems.clear();
  // 184 + 100 * 8 lies well inside the 4096 bytes checked above.
  for (uint32_t i = 0; i < maxFileSystems; ++i)
    if (const uint64_t oid = read_le64(buffer + 184 + 8 * i)) nxsb.fileSystems.push_back(oid);
  return true;
}

bool checkpointPlace(const Nxsb& nxsb, CheckpointPlace& place) {
  const uint64_t blocks = nxsb.xpDescBlocks;
  // At least two blocks also rules out a modulo by zero below, and the limit on the base keeps
  // base plus ring index from wrapping.
  if ((blocks & kNonContiguousArea) != 0 || blocks < 2 || nxsb.xpDescLen < 2 || nxsb.xpDescLen > blocks ||
      nxsb.xpDescIndex >= blocks || nxsb.xpDescBase > std::numeric_limits<uint64_t>::max() - blocks)
    return false;
  // Both indexes stay below 2^32 + 2^32: no wrap before the modulo.
  const uint64_t last = (uint64_t{nxsb.xpDescIndex} + nxsb.xpDescLen - 1) % blocks;
  // With base 1, 8 blocks, index 5 and length 4, last is (5 + 4 - 1) % 8 = 0: the superblock is
  // block 1 and its map wraps back to block 8. Adding blocks before subtracting 1 keeps the
  // unsigned value from going below zero.
  place.superblock = nxsb.xpDescBase + last;
  place.lastMap = nxsb.xpDescBase + (last + blocks - 1) % blocks;
  return true;
}

bool parseApsb(const uint8_t* buffer, uint64_t bufferSize, Apsb& apsb) {
  constexpr const char* kUnit = "apfs/ApsbParser";
  // A whole block always holds the fields read here; a shorter buffer is refused rather
  // than read past.
  if (bufferSize < kApsbMinBuffer) {
    diag(kUnit, 22, "bufferSize: " + num(bufferSize));
    return false;
  }
  const ObjectHeader header = readObjectHeader(buffer);
  apsb.oid = header.oid;
  apsb.xid = header.xid;
  apsb.type = header.type;
  if (std::memcmp(buffer + 32, "APSB", 4) != 0) {
    diag(kUnit, 30, "invalid magic");
    return false;
  }
  apsb.sealedVolume = (read_le64(buffer + 56) & kApsbSealedFlag) != 0;
  apsb.fsOmapOid = read_le64(buffer + 128);
  apsb.fsTreeOid = read_le64(buffer + 136);
  apsb.snapshotTreeOid = read_le64(buffer + 152);
  apsb.snapshotCount = read_le64(buffer + 216);
  apsb.time = read_le64(buffer + 256);
  const char* name = reinterpret_cast<const char*>(buffer + 704);
  // A name filling all 256 bytes has no terminator, hence the bounded length; it ends at byte 960,
  // inside the size checked above.
  apsb.volumeName.assign(name, strnlen(name, kVolumeNameMax));
  const uint64_t fextTreeOid = read_le64(buffer + 1032);
  if (apsb.sealedVolume != (fextTreeOid != 0)) {
    // A logged 0 means the sealed flag was set without a tree; any other value is a tree on an
    // unsealed volume.
    diag(kUnit, 83, "fextTreeOid: " + num(fextTreeOid));
    return false;
  }
  apsb.fextTreeOid = fextTreeOid;
  return true;
}

std::string describeNxsb(const Nxsb& nxsb) {
  // Made an array explicitly so that a container without volumes prints [] rather than null.
  nlohmann::json fileSystems = nlohmann::json::array();
  for (uint64_t oid : nxsb.fileSystems) fileSystems.push_back({{"oid", oid}});
  const nlohmann::json out = {
      {"oid", nxsb.oid},
      {"xid", nxsb.xid},
      {"blockSize", nxsb.blockSize},
      {"blockCount", nxsb.blockCount},
      {"omapOid", nxsb.omapOid},
      {"xpDescBase", nxsb.xpDescBase},
      {"xpDescBlocks", nxsb.xpDescBlocks},
      {"xpDataBase", nxsb.xpDataBase},
      {"xpDataBlocks", nxsb.xpDataBlocks},
      {"fileSystems", fileSystems},
  };
  return out.dump();
}

std::string describeApsb(const Apsb& apsb) {
  const nlohmann::json out = {
      {"oid", apsb.oid},
      {"xid", apsb.xid},
      {"type", typeText(apsb.type)},
      {"storageType", storageText(apsb.type)},
      // The name comes from the medium; invalid UTF-8 is replaced, never thrown on.
      {"volumeName", apsb.volumeName},
      {"time", apsb.time},
      {"fsOmapOid", apsb.fsOmapOid},
      {"fsTreeOid", apsb.fsTreeOid},
      {"shapshotTreeOid", apsb.snapshotTreeOid},
      {"shapshotCount", apsb.snapshotCount},
      {"sealedVolume", apsb.sealedVolume},
      {"fextTreeOid", apsb.fextTreeOid},
  };
  // The first three arguments repeat the defaults, compact and with non-ASCII left as is, just to
  // reach the error handler.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace apfs
