#pragma once
// Container (NXSB) and volume (APSB) superblock records and their parsers. Each parser
// decides whether a block is acceptable as such a superblock and keeps the few fields the
// analyzer uses. The checksum is the caller's: it runs checksumValid() on the block first.
#include <cstdint>
#include <string>
#include <vector>

namespace apfs {

// A container superblock; a default record stands for "none".
struct Nxsb {
  uint64_t oid = 0;
  uint64_t xid = 0;
  uint64_t blockSize = 0;
  uint64_t blockCount = 0;
  uint64_t omapOid = 0;       // physical address of the container's object map
  uint64_t xpDescBase = 0;
  uint64_t xpDescBlocks = 0;  // kept whole, its top bit (non-contiguous area) included
  uint64_t xpDataBase = 0;
  uint64_t xpDataBlocks = 0;
  uint32_t xpDescIndex = 0;  // the first block of this superblock's checkpoint in the ring
  uint32_t xpDescLen = 0;    // the blocks that checkpoint takes, this superblock the last
  std::vector<uint64_t> fileSystems;  // the non-zero volume oids, in array order
};

// A volume superblock; a default record stands for "none".
struct Apsb {
  uint64_t oid = 0;
  uint64_t xid = 0;
  uint32_t type = 0;             // the whole o_type word
  std::string volumeName;        // UTF-8 as stored, up to the first zero (at most 256 bytes)
  uint64_t time = 0;             // last modification, nanoseconds since 1970
  uint64_t fsOmapOid = 0;        // physical address of the volume's object map
  uint64_t fsTreeOid = 0;        // virtual oid of the file-system tree root
  uint64_t snapshotTreeOid = 0;  // physical address of the snapshot-metadata tree root
  uint64_t snapshotCount = 0;
  bool sealedVolume = false;
  uint64_t fextTreeOid = 0;      // file-extent tree root of a sealed volume, else 0
};

// Accepts an ephemeral container superblock of subtype 0 with the NXSB magic, a block size
// of 4, 8, ..., 64 KiB and at most 100 volumes. `bufferSize` below 4096 is refused
// before any byte is read. On false the record is partly filled and must be dropped.
bool parseNxsb(const uint8_t* buffer, uint64_t bufferSize, Nxsb& nxsb);

// Where the checkpoint that a container superblock belongs to lies in the descriptor area,
// a ring of xpDescBlocks blocks from xpDescBase: its xpDescLen blocks from ring index
// xpDescIndex on, one or more checkpoint-map blocks and then the superblock itself, whose
// copy there block 0 repeats. Block numbers count from the container's block 0. False for
// an area that is not contiguous or fields that do not fit it (a checkpoint takes at least
// a map block and the superblock).
struct CheckpointPlace {
  uint64_t superblock = 0;  // the checkpoint's superblock
  uint64_t lastMap = 0;     // the map block just before it in the ring
};
bool checkpointPlace(const Nxsb& nxsb, CheckpointPlace& place);

// Accepts a block with the APSB magic whose sealed flag agrees with its file-extent tree
// (present exactly when sealed). The type of the block is not looked at: callers hand it
// only blocks whose header says volume superblock. Buffers below 1040 bytes are refused.
bool parseApsb(const uint8_t* buffer, uint64_t bufferSize, Apsb& apsb);

// Compact JSON descriptions for the analyzer's diagnostics, members ordered by name.
// Container: "blockCount", "blockSize", "fileSystems" ([{"oid": n}, ...]), "omapOid", "oid",
// "xid", "xpDataBase", "xpDataBlocks", "xpDescBase", "xpDescBlocks". Volume: the record's
// fields, "type" and "storageType" as texts of the type word, and the snapshot fields under
// the names "shapshotTreeOid" and "shapshotCount" that existing diagnostics carry.
std::string describeNxsb(const Nxsb& nxsb);
std::string describeApsb(const Apsb& apsb);

} // namespace apfs
