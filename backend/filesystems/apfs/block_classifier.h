#pragma once
// Deep-scan block classification: which blocks of a medium look like APFS objects, and the
// scanner that records the offsets of the three kinds the analysis revisits (container
// superblocks in nxsbs, volume superblocks in apsbs, file-system tree leaves in btrees)
// while a scan reads the medium. The analysis later parses those blocks again, which is how
// files are found in containers whose own structures are damaged or overwritten.
//
// A block is typed by its object header (type word at 24, subtype at 28) and the word after
// it (magic of a superblock, flags of a b-tree node), then checked before anything else in
// it is believed: the sizes it announces must fit the block (block size and count of a
// container superblock, table of contents of a b-tree node, entry count of a checkpoint
// map) and its Fletcher-64 checksum must hold over the whole block. The block size is a
// container superblock's own field; for every other object, that of the last container
// superblock whose checksum held, else 4096.
//
// Scans hand blocks over in pieces smaller than an APFS block (512-byte sectors). The
// scanner keeps the bytes after a candidate until the whole block has come, so that its
// checksum can be checked; a block that fails is skipped. When the pieces stop before the
// block is whole (a quick scan hands over only the first 512 bytes of the medium and of
// each partition), the candidate is recorded on its header checks alone: the analysis
// verifies every block it reads.
//
// Database failures leave scanBlock as the scan database's exception; the APFS file module
// catches them and goes on. Damage in a block never throws: the block is skipped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/scan_database.h"
#include "common/byte_order.h"

namespace apfs {

// Shortest block a scan hands over; shorter ones are not looked at.
constexpr size_t kMinScanBlockLength = 512;
// Block size assumed before any container superblock has been verified.
constexpr uint32_t kDefaultBlockSize = 4096;
constexpr uint32_t kMinBlockSize = 4096;
constexpr uint32_t kMaxBlockSize = 65536;
// Bytes of a block the header checks read.
constexpr size_t kHeaderCheckBytes = 48;

enum class BlockKind : uint8_t {
  None,                 // no APFS object, or one that fails a check
  ContainerSuperblock,  // ephemeral NX_SUPERBLOCK of subtype 0 with the "NXSB" magic
  VolumeSuperblock,     // FS of subtype 0 with the "APSB" magic (a snapshot's physical copy too)
  CheckpointMap,        // physical CHECKPOINT_MAP
  ObjectMap,            // physical OMAP
  BTreeNode,            // BTREE (root) or BTREE_NODE of any tree
  OtherObject,          // any other object type the analyzer names
};

struct BlockClass {
  BlockKind kind = BlockKind::None;
  uint32_t type = 0;       // whole o_type word
  uint32_t subtype = 0;
  uint16_t btnFlags = 0;   // b-tree nodes only
  uint32_t blockSize = 0;  // the size the block was checked against

  bool isLeaf() const { return kind == BlockKind::BTreeNode && (btnFlags & 0x2); }
  bool isRoot() const { return kind == BlockKind::BTreeNode && (btnFlags & 0x1); }
  // One of the three kinds the scan tables keep, by the exact type word: ephemeral
  // container superblocks, virtual volume superblocks and virtual file-system tree leaves.
  bool recorded() const;
};

// The container superblock test the quick container check shares: type word 0x80000001,
// subtype 0, "NXSB" at byte 32. Reads the first 36 bytes.
bool isNxsb(const uint8_t* block);

// Whether a block's type word (byte 24) and subtype (byte 28) are those of one of the three
// recorded kinds. Every candidate passes, so a scan with nothing waiting for bytes turns a
// block this refuses away before parsing it. Reads bytes 24-31.
// Inline: the deep scan asks it of every sector.
inline bool mayBeRecorded(const uint8_t* block) {
  const uint32_t type = read_le32(block + 24);
  const uint32_t subtype = read_le32(block + 28);
  if (type == (kStorageEphemeral | kTypeNxSuperblock) || type == kTypeFs) return subtype == 0;
  return (type == kTypeBtree || type == kTypeBtreeNode) && subtype == kTypeFsTree;
}

// The checks that need only the first kHeaderCheckBytes bytes: kind, exact sizes and
// counts against the block size. `containerBlockSize` is the block size for objects other
// than container superblocks (0 or an invalid size: the default). kind None when data is
// null or shorter than kHeaderCheckBytes.
BlockClass classifyHeader(const uint8_t* data, size_t length, uint32_t containerBlockSize);
// classifyHeader, then the block must lie within `length` and its checksum hold.
BlockClass classifyBlock(const uint8_t* data, size_t length, uint32_t containerBlockSize);

class Scanner {
public:
  explicit Scanner(DBPtr db);
  // Asks open for the database only at the first container superblock: the analysis finds
  // containers only through recorded ones, so a scan of a medium without any makes no
  // catalog. What is recorded before that waits in memory and goes in first, in order (up
  // to kHeldRecords; past them the database is asked for at once). A null database drops
  // the records.
  using Opener = std::function<DBPtr()>;
  explicit Scanner(Opener open);
  static constexpr size_t kHeldRecords = 1 << 16;
  // finish(); a database failure is reported and swallowed.
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Creates and empties the scan tables; forgets what an earlier scan left waiting.
  void init();
  // One block, or piece of the medium, of `length` bytes at byte `offset` of the medium.
  // Inserts at most one row per block start it completes.
  void scanBlock(uint64_t offset, const uint8_t* data, size_t length);
  // Records the candidates still waiting for bytes on their header checks alone.
  void finish();
  // Whether a candidate waits for the bytes of the pieces that follow it.
  bool waiting() const { return !pending_.empty(); }

  // Block size of the last container superblock that passed its checksum; 0 before one.
  uint32_t blockSize() const { return blockSize_; }
  // Whether the scan tables were made: false while nothing asked for the database.
  bool opened() const { return opened_; }

private:
  struct Candidate {
    uint64_t offset = 0;
    BlockClass header;
  };

  void resolve(uint64_t offset, const uint8_t* block, const BlockClass& header);
  void record(uint64_t offset, const BlockClass& block);
  void flushPending();
  // Gets the database and makes the scan tables, then records what waited. False when
  // there is no database.
  bool open();
  void insert(uint64_t offset, BlockKind kind);

  struct Held {
    uint64_t offset = 0;
    BlockKind kind = BlockKind::None;
  };

  DBPtr db_;
  Opener open_;
  bool opened_ = false;
  std::vector<Held> held_;
  uint32_t blockSize_ = 0;
  // The bytes from windowStart_ on, kept while candidates wait for the rest of their block.
  // At most two largest blocks long: a candidate whose block is whole is settled at once.
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0;
  std::vector<Candidate> pending_;  // ascending offsets, all inside the window
};

} // namespace apfs
