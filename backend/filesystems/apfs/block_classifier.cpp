/*
 * Turns raw blocks into a verdict in two stages and passes accepted offsets to the scan tables.
 * classifyHeader judges a block by its first bytes, and classifyBlock adds the checksum over the
 * whole block. scanBlock applies the first stage to each usable piece, gathers bytes in window_
 * until a candidate is whole, then sends it through resolve, record and insert. flushPending goes
 * to record directly, without a checksum. A verified container superblock changes blockSize_,
 * which sizes the candidates found after it.
 */
#include "backend/filesystems/apfs/block_classifier.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "backend/filesystems/apfs/btree_node.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "common/byte_order.h"

namespace apfs {

namespace {

constexpr const char* kUnit = "apfs/Scanner";

constexpr uint32_t kNxsbTypeWord = kStorageEphemeral | kTypeNxSuperblock;  // 0x80000001
constexpr uint32_t kNxMagic = 0x4253584E;    // "NXSB"
constexpr uint32_t kApfsMagic = 0x42535041;  // "APSB"
constexpr uint32_t kTypeCheckpointMap = 12;
// Type and storage kind, the flag bits cleared.
constexpr uint32_t kKindMask = kStorageMask | kTypeMask;

// btreeNodeFits refuses a node with any bit outside this set, so a flag added to btree_node.h must
// be added here too, or the scan passes over the nodes that carry it.
constexpr uint16_t kBtnKnownFlags =
    kBtnRoot | kBtnLeaf | kBtnFixedKv | kBtnHashed | kBtnNoHeader | kBtnCheckKoffInval;

constexpr uint32_t kCpmHeaderSize = 40;
constexpr uint32_t kCpmEntrySize = 40;

bool validBlockSize(uint64_t size) {
  // size & (size - 1) clears the lowest set bit, so only a power of two gives 0: 4096 & 4095 is 0,
  // while 12288 & 12287 leaves 8192 and is refused.
  return size >= kMinBlockSize && size <= kMaxBlockSize && (size & (size - 1)) == 0;
}

// The named object types (object_utils' table): 1-27 except 4, and 31.
bool namedType(uint32_t type) { return (type >= 1 && type <= 27 && type != 4) || type == 31; }

// The node header read from the block's first bytes (kHeaderCheckBytes of them) against the
// block size it would have: flags that make sense, a level that agrees with the leaf flag,
// and a table of contents inside the key-value area that holds the announced entries.
bool btreeNodeFits(const uint8_t* data, uint32_t type, uint32_t blockSize) {
  BTreeNodeHeader header;
  BTreeNodeAreas areas;
  if (!readBTreeNodeHeader(ByteView(data, kHeaderCheckBytes), &header)) return false;
  if (header.flags & ~kBtnKnownFlags) return false;
  // A node stored without header cannot be the one whose header was just read.
  if (header.flags & kBtnNoHeader) return false;
  if (header.root() != (type == kTypeBtree)) return false;
  if (header.leaf() != (header.level == 0)) return false;
  // In a 4096-byte root the value area ends at 4056. A table at offset 0 with length 64 ends at
  // 120 and holds eight 8-byte entries; a key count of 9 needs 72 bytes and is refused.
  return btreeNodeAreas(header, blockSize, &areas) && header.tableHoldsKeys();
}

} // namespace

// Compares the whole type word, so storage or flag bits that classifyHeader tolerates fail here: a
// physical volume superblock is classified but not recorded.
bool BlockClass::recorded() const {
  switch (kind) {
  case BlockKind::ContainerSuperblock: return type == kNxsbTypeWord && subtype == 0;
  case BlockKind::VolumeSuperblock: return type == kTypeFs && subtype == 0;
  case BlockKind::BTreeNode:
    return (type == kTypeBtree || type == kTypeBtreeNode) && subtype == kTypeFsTree && (btnFlags & kBtnLeaf);
  default: return false;
  }
}

bool isNxsb(const uint8_t* block) {
  return read_le32(block + 24) == kNxsbTypeWord && read_le32(block + 28) == 0 &&
         read_le32(block + 32) == kNxMagic;
}

BlockClass classifyHeader(const uint8_t* data, size_t length, uint32_t containerBlockSize) {
  BlockClass none;
  if (!data || length < kHeaderCheckBytes) return none;
  const ObjectHeader header = readObjectHeader(data);
  // Object id and transaction id 0 mean "none" in APFS: no stored object carries them.
  if (header.oid == 0 || header.xid == 0) return none;
  const uint32_t kindWord = header.type & kKindMask;
  const uint32_t type = header.type & kTypeMask;
  const uint32_t storage = header.type & kStorageMask;
  if (storage == kStorageMask || !namedType(type)) return none;

  BlockClass c;
  c.type = header.type;
  c.subtype = header.subtype;
  c.blockSize = validBlockSize(containerBlockSize) ? containerBlockSize : kDefaultBlockSize;
  const uint32_t word32 = read_le32(data + 32);

  if (type == kTypeNxSuperblock) {
    if (kindWord != kNxsbTypeWord || header.subtype != 0 || word32 != kNxMagic) return none;
    const uint32_t blockSize = read_le32(data + 36);
    const uint64_t blockCount = read_le64(data + 40);
    if (!validBlockSize(blockSize) || blockCount == 0) return none;
    c.kind = BlockKind::ContainerSuperblock;
    c.blockSize = blockSize;
    return c;
  }
  if (type == kTypeFs) {
    if (storage == kStorageEphemeral || header.subtype != 0 || word32 != kApfsMagic) return none;
    c.kind = BlockKind::VolumeSuperblock;
    return c;
  }
  if (type == kTypeBtree || type == kTypeBtreeNode) {
    // The little-endian word at 32 holds the flags in its low half and the level in its high half,
    // so the cast drops the level: 0x00010004 gives flags 0x4.
    const uint16_t flags = static_cast<uint16_t>(word32);
    if (!btreeNodeFits(data, type, c.blockSize)) return none;
    c.kind = BlockKind::BTreeNode;
    c.btnFlags = flags;
    return c;
  }
  if (type == kTypeCheckpointMap) {
    if (kindWord != (kStoragePhysical | kTypeCheckpointMap) || header.subtype != 0) return none;
    const uint32_t count = read_le32(data + 36);
    // In a 4096-byte block 101 entries end at 4080 and fit; 102 would end at 4120. The product is
    // taken in 64 bits because a count of 536870912 times 40 would wrap to 0 in 32 bits and pass.
    if (kCpmHeaderSize + uint64_t{count} * kCpmEntrySize > c.blockSize) return none;
    c.kind = BlockKind::CheckpointMap;
    return c;
  }
  if (type == kTypeOmap) {
    if (kindWord != (kStoragePhysical | kTypeOmap) || header.subtype != 0) return none;
    c.kind = BlockKind::ObjectMap;
    return c;
  }
  c.kind = BlockKind::OtherObject;
  return c;
}

BlockClass classifyBlock(const uint8_t* data, size_t length, uint32_t containerBlockSize) {
  const BlockClass c = classifyHeader(data, length, containerBlockSize);
  // The order matters: the length test comes before checksumValid, which is handed the full block
  // size and not the number of bytes present.
  if (c.kind == BlockKind::None || length < c.blockSize || !checksumValid(data, c.blockSize))
    return BlockClass{};
  return c;
}

// ---- Scanner ----

Scanner::Scanner(DBPtr db) : db_(std::move(db)), opened_(true) {}

Scanner::Scanner(Opener open) : open_(std::move(open)) {}

Scanner::~Scanner() {
  try {
    // Destructors are noexcept by default, so a database exception leaving this one would end the
    // process.
    finish();
  } catch (const std::exception& e) {
    diag(kUnit, 1, std::string("exception: ") + e.what());
  }
}

void Scanner::init() {
  // A new scan: nothing carries over from blocks of an earlier one.
  pending_.clear();
  window_.clear();
  blockSize_ = 0;
  held_.clear();
  // When an opener has not been asked yet there is no database to prepare; open() calls initScan
  // once it has one.
  if (opened_ && db_) db_->initScan();
}

bool Scanner::open() {
  if (opened_) return db_ != nullptr;
  // Set before the opener runs, so it is asked at most once even if it throws or returns null;
  // insert() then drops later records on its null check.
  opened_ = true;
  if (open_) db_ = open_();
  std::vector<Held> held;
  // Emptied before the inserts, so a failure part way through cannot lead to the same records
  // being inserted again.
  held.swap(held_);
  if (!db_) return false;
  db_->initScan();
  for (const Held& h : held) insert(h.offset, h.kind);
  return true;
}

void Scanner::scanBlock(uint64_t offset, const uint8_t* data, size_t length) {
  if (!data || length < kMinScanBlockLength) return;
  // No medium reaches the end of the 64-bit range; there block ends would wrap.
  if (offset > std::numeric_limits<uint64_t>::max() - length - 2 * uint64_t{kMaxBlockSize}) return;
  // A piece that does not continue the kept bytes means the blocks waiting for more will
  // not get them.
  if (!pending_.empty() && offset != windowStart_ + window_.size()) flushPending();

  const BlockClass header = classifyHeader(data, length, blockSize_);
  const bool candidate = header.recorded();
  if (pending_.empty()) {
    if (!candidate) return;
    // A piece that already holds the whole block is checked in place, without copying it into
    // window_.
    if (length >= header.blockSize) {
      resolve(offset, data, header);
      return;
    }
    window_.clear();
    windowStart_ = offset;
  }
  // Candidates may overlap: a piece inside a waiting block can itself look like a block start, and
  // only the checksum tells which one is real.
  if (candidate) pending_.push_back({offset, header});

  uint64_t needEnd = 0;
  for (const Candidate& c : pending_) needEnd = std::max(needEnd, c.offset + c.header.blockSize);
  // needEnd lies beyond offset, because a candidate whose end was reached has already left
  // pending_. With 512-byte pieces and a 4096-byte candidate at 8192, needEnd is 12288, and the
  // eighth piece, at 11776, completes it.
  const uint64_t take = std::min<uint64_t>(length, needEnd - offset);
  window_.insert(window_.end(), data, data + take);

  // Taken out first: a database failure while settling one leaves none settled twice.
  const uint64_t windowEnd = windowStart_ + window_.size();
  std::vector<Candidate> current;
  current.swap(pending_);
  for (const Candidate& c : current) {
    if (c.offset + c.header.blockSize <= windowEnd)
      resolve(c.offset, window_.data() + (c.offset - windowStart_), c.header);
    else
      pending_.push_back(c);
  }
  if (pending_.empty()) {
    window_.clear();
    return;
  }
  // Candidates are appended in rising offset order, so the front one needs the earliest byte. With
  // candidates at 8192 and 8704, settling the first drops 512 bytes and moves windowStart_ to
  // 8704.
  const uint64_t keepFrom = pending_.front().offset;
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(keepFrom - windowStart_));
  windowStart_ = keepFrom;
}

void Scanner::resolve(uint64_t offset, const uint8_t* block, const BlockClass& header) {
  // Uses the size the candidate was found with, not blockSize_, which may have changed while it
  // waited. The header checks therefore repeat their earlier result, and None here means the
  // checksum failed.
  const BlockClass full = classifyBlock(block, header.blockSize, header.blockSize);
  if (full.kind == BlockKind::None) {
    diag(kUnit, 2, "checksum failed: offset: " + num(offset) + ", blockSize: " + num(header.blockSize));
    return;
  }
  // Set before record(), which can throw a database exception, so later candidates get the new
  // size either way.
  if (full.kind == BlockKind::ContainerSuperblock) blockSize_ = full.blockSize;
  record(offset, full);
}

void Scanner::record(uint64_t offset, const BlockClass& block) {
  if (!block.recorded()) return;
  if (!opened_) {
    // A container superblock, or any record once 65536 are held, goes on to open(). That writes
    // the held records first, and the current one follows through insert() below, which keeps the
    // order.
    if (block.kind != BlockKind::ContainerSuperblock && held_.size() < kHeldRecords) {
      held_.push_back({offset, block.kind});
      return;
    }
    if (!open()) return;
  }
  insert(offset, block.kind);
}

void Scanner::insert(uint64_t offset, BlockKind kind) {
  if (!db_) return;
  switch (kind) {
  case BlockKind::ContainerSuperblock: db_->insertNxsb(offset); break;
  case BlockKind::VolumeSuperblock: db_->insertApsb(offset); break;
  case BlockKind::BTreeNode: db_->insertBtree(offset); break;
  default: break;
  }
}

void Scanner::flushPending() {
  std::vector<Candidate> incomplete;
  incomplete.swap(pending_);
  window_.clear();
  // These headers were not verified, so blockSize_ is left alone; a container superblock among
  // them still makes record() open the database.
  for (const Candidate& c : incomplete) record(c.offset, c.header);
}

// A repeated call finds pending_ empty and does nothing, so the destructor adds no rows after an
// explicit finish(). Records still in held_ are not written here.
void Scanner::finish() { flushPending(); }

} // namespace apfs
