/*
 * Reads container blocks one at a time into a single shared buffer, recognises them by their
 * object header and turns them into cached nodes, superblocks and stored leaf records. parse()
 * does the reading and dispatching, and the node parsers it calls work on whatever the buffer
 * holds at that moment. Getters look in their cache, call parse() on a miss and fall back to a
 * default record. Block numbers met on the way collect in foundAddresses_, which
 * scanFoundAddresses() works off until no new ones appear. The visited set keeps parse() from
 * handling a block twice, and two byte budgets limit what the caches and the record storages take
 * in.
 */
#include "backend/filesystems/apfs/drive_parser.h"

#include <algorithm>
#include <utility>

#include "backend/filesystems/apfs/btree_parser.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/tree_records.h"

namespace apfs {

namespace {
constexpr const char* kUnit = "apfs/DriveParser";

// Keeps the two storage bits at the top and the 16-bit type, and drops the flag bits between them,
// so an object is recognised whatever flags it carries: 0x50000002 becomes 0x40000002.
constexpr uint32_t kKindMask = 0xC000FFFF;
// These are compared with the whole subtype word of the header, which tells apart trees that share
// the same node type.
constexpr uint32_t kSubOMap = 11;
constexpr uint32_t kSubFsTree = 14;
constexpr uint32_t kSubFreeQueue = 9;
constexpr uint32_t kSubSnapMeta = 16;
constexpr uint32_t kSubFextTree = 31;

constexpr uint32_t kOMapFlagsKnown = 0x1F;  // deleted, saltwater, encrypted, no header, crypto generation
// The first key word packs a record type into its top 4 bits and an id into the other 60:
// 0x9000000000000402 is type 9, id 0x402.
constexpr uint64_t kObjIdMask = 0x0FFFFFFFFFFFFFFFull;
constexpr uint64_t kFextLengthMask = 0x00FFFFFFFFFFFFFFull;

constexpr uint32_t kRecSnapMetadata = 1;
constexpr uint32_t kRecInode = 3;
constexpr uint32_t kRecXattr = 4;
constexpr uint32_t kRecFileExtent = 8;
constexpr uint32_t kRecDirRec = 9;

// The largest block the parser reads (APFS allows up to 64 KiB).
constexpr uint64_t kMaxBlockSize = 65536;

// Rough heap cost of cached records, for the memory budget.
uint64_t costOf(const Nxsb& r) { return sizeof r + 8 * r.fileSystems.size(); }
uint64_t costOf(const Apsb& r) { return sizeof r + r.volumeName.size(); }
uint64_t costOf(const OMapObject& r) { return sizeof r; }
uint64_t costOf(const OMapNode& r) { return sizeof r + sizeof(OMapEntry) * r.entries.size(); }
uint64_t costOf(const FsNode& r) { return sizeof r + 8 * r.children.size(); }
// Names are counted one by one because their characters may lie outside the Snapshot structs.
uint64_t costOf(const SnapNode& r) {
  uint64_t bytes = sizeof r;
  for (const Snapshot& s : r.snapshots) bytes += sizeof s + s.name.size();
  return bytes;
}
uint64_t costOf(const FextNode& r) { return sizeof r + sizeof(FextEntry) * r.entries.size(); }
} // namespace

// A missing drive or a block size outside the accepted range leaves blockSize_ at 0. The read
// paths test that before they touch drive_, so such a parser answers with default records instead
// of dereferencing a null drive.
DriveParser::DriveParser(DrivePtr drive, uint64_t cacheBudget, uint64_t recordBudget)
    : drive_(std::move(drive)), cacheBudget_(cacheBudget), recordBudget_(recordBudget) {
  const uint64_t size = drive_ ? drive_->blockSize() : 0;
  if (size >= kObjectHeaderSize && size <= kMaxBlockSize) {
    blockSize_ = static_cast<uint32_t>(size);
  } else {
    diag(kUnit, 40, "blockSize: " + num(size));
  }
  // Never smaller than an object header, so looking at the header bytes stays inside the buffer.
  // The size does not change afterwards; each read overwrites the content, and views into it are
  // good only until the next one.
  buffer_.assign(std::max<uint64_t>(blockSize_, kObjectHeaderSize), 0);
}

// Keeps the record unless the budget would be exceeded. A refusal leaves cacheBytes_ as it was, so
// a smaller record may still fit later: with a budget of 1000 and 900 used, 80 bytes (112 with the
// node) are refused but 60 (92) are kept.
template <class Record>
void DriveParser::store(std::unordered_map<uint64_t, Record>& cache, uint64_t blockNumber, Record record,
                        uint64_t bytes) {
  // An entry costs its record plus the hash map's node.
  bytes += 32;
  if (cacheBytes_ + bytes > cacheBudget_) {
    if (!budgetLogged_) {
      budgetLogged_ = true;
      diag(kUnit, 60, "cache budget reached: " + num(cacheBytes_) + " bytes; further objects are not kept");
    }
    return;
  }
  // The first record stored for a block wins, since references to it may already have been handed
  // out. The cost is added only when an entry was really inserted.
  if (cache.try_emplace(blockNumber, std::move(record)).second) cacheBytes_ += bytes;
}

// Must be asked before a record is added to a storage, because a true answer has already charged
// the bytes. Call it once per record.
bool DriveParser::keepRecord_(uint64_t bytes) {
  // A record costs itself plus its share of the storage's vectors and hash nodes.
  bytes += 48;
  if (recordBytes_ + bytes > recordBudget_) {
    if (!recordBudgetLogged_) {
      recordBudgetLogged_ = true;
      diag(kUnit, 62, "record budget reached: " + num(recordBytes_) + " bytes; further records are not kept");
    }
    return false;
  }
  recordBytes_ += bytes;
  return true;
}

// Looks up, parses, looks up again. A block that turned out to be something else is then given a
// default record in this cache: getApsb() on an object map fills omapCache_ and leaves a default
// in apsbCache_, so the next call ends at the first lookup.
template <class Record>
const Record& DriveParser::getOrDefault(std::unordered_map<uint64_t, Record>& cache, uint64_t blockNumber) {
  if (auto it = cache.find(blockNumber); it != cache.end()) return it->second;
  parse(blockNumber);
  if (auto it = cache.find(blockNumber); it != cache.end()) return it->second;
  store(cache, blockNumber, Record{}, sizeof(Record));
  if (auto it = cache.find(blockNumber); it != cache.end()) return it->second;
  // Reached when the budget refused even the default. One static object per record type serves
  // these calls, so the returned reference stays valid without a cache entry.
  static const Record kDefault{};
  return kDefault;
}

const Nxsb& DriveParser::getNxsb(uint64_t blockNumber) { return getOrDefault(nxsbCache_, blockNumber); }
const Apsb& DriveParser::getApsb(uint64_t blockNumber) { return getOrDefault(apsbCache_, blockNumber); }
const OMapObject& DriveParser::getOMapObject(uint64_t blockNumber) { return getOrDefault(omapCache_, blockNumber); }
const OMapNode& DriveParser::getOMapNode(uint64_t blockNumber) { return getOrDefault(omapNodeCache_, blockNumber); }
const SnapNode& DriveParser::getSnapNode(uint64_t blockNumber) { return getOrDefault(snapNodeCache_, blockNumber); }
const FextNode& DriveParser::getFextNode(uint64_t blockNumber) { return getOrDefault(fextNodeCache_, blockNumber); }

// The cache is keyed by block number alone, so for a headerless node the oid, xid and base of the
// call that stored it also hold for later calls. With a header these arguments go unused, as the
// node's own header supplies its identity.
const FsNode& DriveParser::getFsNode(uint64_t blockNumber, bool isRoot, bool noHeader, uint64_t oid, uint64_t xid,
                                     uint64_t base) {
  if (auto it = fsNodeCache_.find(blockNumber); it != fsNodeCache_.end()) return it->second;
  if (noHeader) {
    // Such nodes carry no header to recognise them by, so they are read only when a tree
    // walk asks for them, and the zeros where a header would be are the only check before
    // the node's own.
    if (blockSize_ == 0 || !drive_->readBlock(blockNumber, buffer_.data())) {
      diag(kUnit, 186, "readBlock failed: " + num(blockNumber));
    } else if (std::any_of(buffer_.begin(), buffer_.begin() + kObjectHeaderSize, [](uint8_t b) { return b != 0; })) {
      diag(kUnit, 191, "noHeader failed: " + num(blockNumber));
    } else {
      // With no header to tell root from inner node, the type word is made up from isRoot. This
      // path bypasses the visited set, so it works even when a scan has already passed over the
      // block without recognising it.
      parseFsTreeNode(blockNumber, isRoot ? kTypeBtree : kTypeBtreeNode, true, oid, xid, base);
    }
  } else {
    parse(blockNumber);
  }
  if (auto it = fsNodeCache_.find(blockNumber); it != fsNodeCache_.end()) return it->second;
  store(fsNodeCache_, blockNumber, FsNode{}, sizeof(FsNode));
  if (auto it = fsNodeCache_.find(blockNumber); it != fsNodeCache_.end()) return it->second;
  static const FsNode kDefault{};
  return kDefault;
}

// parse() inserts into foundAddresses_ while the loop runs, so each pass first moves the set into
// a local one that stays unchanged. The work ends because parse() adds addresses only on the first
// visit to a block. When the callback throws, the addresses left in the current pass are dropped
// with the local set.
void DriveParser::scanFoundAddresses(AnalyzerCallback* callback) {
  while (!foundAddresses_.empty()) {
    std::set<uint64_t> pass;
    pass.swap(foundAddresses_);
    for (uint64_t blockNumber : pass) {
      parse(blockNumber);
      if (callback) callback->itemProcessed();
    }
  }
}

// Checks the block now in the buffer; blockNumber serves only the message and number is the
// diagnostic's id.
bool DriveParser::checksumOk(uint64_t blockNumber, int number) {
  if (checksumValid(buffer_.data(), blockSize_)) return true;
  diag(kUnit, number, "fletcher_64 failed: " + num(blockNumber));
  return false;
}

// Dispatches on storage class, type and subtype. These are compared before the checksum is
// computed, so file content and other unrecognised blocks cost only the read and leave no log
// line. A recognised object must pass the checksum before its body is parsed.
void DriveParser::parse(uint64_t blockNumber) {
  // Marked before reading, so a failing block is never tried again.
  if (!visited_.insert(blockNumber).second) return;
  if (blockSize_ == 0 || !drive_->readBlock(blockNumber, buffer_.data())) {
    diag(kUnit, 271, "readBlock failed: " + num(blockNumber));
    return;
  }
  const ObjectHeader header = readObjectHeader(buffer_.data());
  const uint32_t kind = header.type & kKindMask;
  const uint32_t sub = header.subtype;
  // A tree's root and its other nodes have different types but the same layout, so both are
  // accepted here, and the node parsers work out isRoot from the type.
  const bool physicalTree = kind == (kStoragePhysical | kTypeBtree) || kind == (kStoragePhysical | kTypeBtreeNode);
  const bool virtualTree = kind == kTypeBtree || kind == kTypeBtreeNode;

  if (kind == (kStoragePhysical | kTypeOmap)) {
    if (sub != 0 || !checksumOk(blockNumber, 280)) return;
    uint64_t treeOid = 0;
    if (!parseOMap(buffer_.data(), blockSize_, treeOid)) {
      diag(kUnit, 286, "omapParser failed: " + num(blockNumber));
      return;
    }
    OMapObject object{header.oid, header.xid, treeOid};
    store(omapCache_, blockNumber, object, costOf(object));
    // Queued whether or not the cache took the object, so the scan goes on finding blocks after
    // the cache budget is used up.
    foundAddresses_.insert(treeOid);
  } else if (physicalTree && sub == kSubOMap) {
    if (checksumOk(blockNumber, 301)) parseOMapNode(blockNumber, header.type, kind);
  } else if ((kind == kTypeFs || kind == (kStoragePhysical | kTypeFs)) && sub == 0) {
    if (!checksumOk(blockNumber, 362)) return;
    Apsb apsb;
    if (!parseApsb(buffer_.data(), blockSize_, apsb)) {
      diag(kUnit, 368, "apsbParser failed: " + num(blockNumber));
      return;
    }
    // The pointer and the cost are taken before the record is moved into the cache, because a
    // moved-from record may have lost its volume name and would be costed too low.
    const uint64_t omap = apsb.fsOmapOid;
    const uint64_t cost = costOf(apsb);
    store(apsbCache_, blockNumber, std::move(apsb), cost);
    foundAddresses_.insert(omap);
  } else if (virtualTree && sub == kSubFsTree) {
    if (checksumOk(blockNumber, 379)) parseFsTreeNode(blockNumber, header.type, false, header.oid, header.xid, 0);
  } else if (kind == (kStorageEphemeral | kTypeNxSuperblock)) {
    if (sub != 0 || !checksumOk(blockNumber, 396)) return;
    Nxsb nxsb;
    if (!parseNxsb(buffer_.data(), blockSize_, nxsb)) {
      diag(kUnit, 402, "nxsbParser failed: " + num(blockNumber));
      return;
    }
    const uint64_t omap = nxsb.omapOid;
    const uint64_t cost = costOf(nxsb);
    store(nxsbCache_, blockNumber, std::move(nxsb), cost);
    foundAddresses_.insert(omap);
  } else if (kind == (kStorageEphemeral | kTypeBtree)) {
    // Other ephemeral trees are passed over in silence, as the subtype is tested before the
    // checksum.
    if (sub == kSubFreeQueue && checksumOk(blockNumber, 412)) parseFreeQueue(blockNumber);
  } else if (physicalTree && sub == kSubSnapMeta) {
    if (checksumOk(blockNumber, 451)) parseSnapNode(blockNumber, header.type, kind);
  } else if (physicalTree && sub == kSubFextTree) {
    if (checksumOk(blockNumber, 511)) parseFextNode(blockNumber, header.type, kind);
  }
}

bool DriveParser::parseBTree_(uint64_t blockNumber, uint32_t typeWord, bool noHeader, uint32_t keySize,
                              uint32_t valueSize, int number, BTreeNode& parsed) {
  // A fresh parser for each node, so the entry sizes preset for one kind of tree cannot carry over
  // to another.
  BTreeParser btree;
  btree.keySize = keySize;
  btree.valueSize = valueSize;
  if (btree.parse(buffer_.data(), blockSize_, typeWord, noHeader, parsed)) return true;
  diag(kUnit, number, "btreeParser failed: " + num(blockNumber));
  return false;
}

// Turns an object-map node into entries and queues the block each one points to. An entry with a
// wrong size or unknown flags is logged and skipped while the rest of the node is kept, so entries
// may hold fewer records than the node on disk.
void DriveParser::parseOMapNode(uint64_t blockNumber, uint32_t typeWord, uint32_t kind) {
  BTreeNode parsed;
  if (!parseBTree_(blockNumber, typeWord, false, 16, 16, 311, parsed)) return;
  const ByteView block = bufferView_();
  const ObjectHeader header = readObjectHeader(buffer_.data());
  OMapNode node;
  node.oid = header.oid;
  node.xid = header.xid;
  node.isRoot = (kind & kTypeMask) == kTypeBtree;
  node.isLeaf = parsed.isLeaf;
  const std::string at = "address: " + num(blockNumber);
  for (const BTreeEntry& e : parsed.entries) {
    if (e.keyLength != 16) {
      diag(kUnit, 321, at + ", keySize: " + num(e.keyLength));
      continue;
    }
    const ByteView key = entryKey(block, e), value = entryValue(block, e);
    OMapEntry entry;
    // Both node levels use the same key, object id first and transaction id second; only the value
    // differs, 16 bytes in a leaf and 8 in an index node.
    entry.oid = key.peekLE64(0);
    entry.xid = key.peekLE64(8);
    if (node.isLeaf) {
      if (e.valueLength != 16) {
        diag(kUnit, 329, at + ", valueSize: " + num(e.valueLength));
        continue;
      }
      entry.flags = value.peekLE32(0);
      entry.size = value.peekLE32(4);
      entry.paddr = value.peekLE64(8);
      // A set bit outside the known five marks the entry as unusable: 0x20 & ~0x1F leaves 0x20,
      // while 0x04 leaves 0.
      if (entry.flags & ~kOMapFlagsKnown) {
        diag(kUnit, 334, at + ", ovFlags: " + num(entry.flags));
        continue;
      }
      // Objects are read one block at a time, so a mapping of another size could not be read
      // whole.
      if (entry.size != blockSize_) {
        diag(kUnit, 340, at + ", ovSize: " + num(entry.size));
        continue;
      }
    } else {
      if (e.valueLength != 8) {
        diag(kUnit, 346, at + ", valueSize: " + num(e.valueLength));
        continue;
      }
      entry.paddr = value.peekLE64(0);
    }
    node.entries.push_back(entry);
    // In a leaf this is the block of the mapped object, in an index node the child node; the scan
    // treats them alike and lets parse() find out what they are.
    foundAddresses_.insert(entry.paddr);
  }
  // Computed in a statement of its own: the order in which call arguments are evaluated is not
  // fixed, so a costOf(node) beside std::move(node) could see an emptied vector.
  const uint64_t cost = costOf(node);
  store(omapNodeCache_, blockNumber, std::move(node), cost);
}

// Caches nothing; its only effect is on the found addresses.
void DriveParser::parseFreeQueue(uint64_t blockNumber) {
  BTreeNode parsed;
  if (!parseBTree_(blockNumber, kStorageEphemeral | kTypeBtree, false, 16, 8, 423, parsed)) return;
  // Index entries describe child nodes rather than freed runs, so they must not be read as ranges.
  if (!parsed.isLeaf) return;
  const ByteView block = bufferView_();
  // Freed blocks often still hold older metadata; a bounded run of each is looked at.
  for (const BTreeEntry& e : parsed.entries) {
    if (e.keyLength != 16) continue;
    // The second key word is the first block of the run.
    const uint64_t start = entryKey(block, e).peekLE64(8);
    // A value length other than 0 or 8 leaves the count at 0, and the entry adds nothing.
    uint64_t count = 0;
    if (e.valueLength == 0) {
      count = kFreeQueueRunLimit;
    } else if (e.valueLength == 8) {
      count = std::min(entryValue(block, e).peekLE64(0), kFreeQueueRunLimit);
    }
    // The second condition stops the run when the address wraps: from the highest 64-bit number, i
    // = 1 gives 0, which is below start. Addresses beyond the container are left for the drive to
    // refuse.
    for (uint64_t i = 0; i < count && start + i >= start; ++i) foundAddresses_.insert(start + i);
  }
}

// Collects snapshots from a leaf, or child blocks from an index node. Children are not queued
// here, so a caller that walks this tree has to ask getSnapNode() for each of them.
void DriveParser::parseSnapNode(uint64_t blockNumber, uint32_t typeWord, uint32_t kind) {
  BTreeNode parsed;
  if (!parseBTree_(blockNumber, typeWord, false, 0, 0, 460, parsed)) return;
  const ByteView block = bufferView_();
  const ObjectHeader header = readObjectHeader(buffer_.data());
  SnapNode node;
  node.oid = header.oid;
  node.xid = header.xid;
  node.isRoot = (kind & kTypeMask) == kTypeBtree;
  node.isLeaf = parsed.isLeaf;
  const std::string at = "address: " + num(blockNumber);
  for (const BTreeEntry& e : parsed.entries) {
    const ByteView value = entryValue(block, e);
    if (node.isLeaf) {
      if (e.keyLength < 8) {
        diag(kUnit, 471, at + ", keySize: " + num(e.keyLength));
        continue;
      }
      const uint64_t word = entryKey(block, e).peekLE64(0);
      // The tree also holds records of other types; they are expected and skipped without a
      // message.
      if ((word >> 60) != kRecSnapMetadata) continue;
      Snapshot snapshot;
      if (!parseSnapMetadata(value.data(), value.size(), snapshot)) {
        diag(kUnit, 482, "snapMetadataParser failed: " + num(blockNumber));
        continue;
      }
      // The transaction id stands in the key, which parseSnapMetadata does not receive, so it is
      // filled in afterwards.
      snapshot.xid = word & kObjIdMask;
      node.snapshots.push_back(std::move(snapshot));
    } else {
      if (e.valueLength != 8) {
        diag(kUnit, 494, at + ", valueSize: " + num(e.valueLength));
        continue;
      }
      Snapshot child;
      child.sblockOid = value.peekLE64(0);
      node.snapshots.push_back(std::move(child));
    }
  }
  const uint64_t cost = costOf(node);
  store(snapNodeCache_, blockNumber, std::move(node), cost);
}

// Like the snapshot nodes, these do not queue their children; a walk has to fetch them through
// getFextNode(). Entries of a wrong size are skipped one by one.
void DriveParser::parseFextNode(uint64_t blockNumber, uint32_t typeWord, uint32_t kind) {
  BTreeNode parsed;
  if (!parseBTree_(blockNumber, typeWord, false, 16, 16, 522, parsed)) return;
  const ByteView block = bufferView_();
  const ObjectHeader header = readObjectHeader(buffer_.data());
  FextNode node;
  node.oid = header.oid;
  node.xid = header.xid;
  node.isRoot = (kind & kTypeMask) == kTypeBtree;
  node.isLeaf = parsed.isLeaf;
  const std::string at = "address: " + num(blockNumber);
  for (const BTreeEntry& e : parsed.entries) {
    if (e.keyLength != 16) {
      diag(kUnit, 532, at + ", keySize: " + num(e.keyLength));
      continue;
    }
    const ByteView key = entryKey(block, e), value = entryValue(block, e);
    FextEntry entry;
    entry.privateId = key.peekLE64(0);
    entry.logicalAddr = key.peekLE64(8);
    if (node.isLeaf) {
      if (e.valueLength != 16) {
        diag(kUnit, 540, at + ", valueSize: " + num(e.valueLength));
        continue;
      }
      // The top 8 bits of the word are not part of the length: 0x0100000000002000 yields 0x2000.
      entry.length = value.peekLE64(0) & kFextLengthMask;
      entry.physBlock = value.peekLE64(8);
    } else {
      if (e.valueLength != 8) {
        diag(kUnit, 547, at + ", valueSize: " + num(e.valueLength));
        continue;
      }
      entry.physBlock = value.peekLE64(0);
    }
    node.entries.push_back(entry);
  }
  const uint64_t cost = costOf(node);
  store(fextNodeCache_, blockNumber, std::move(node), cost);
}

// Sends leaf records to the four storages and index children to the node. The identity comes as
// arguments because a headerless node cannot supply it; oid and xid go with every stored record,
// so that copies of a record from different versions of the tree stay distinguishable.
void DriveParser::parseFsTreeNode(uint64_t blockNumber, uint32_t objectType, bool noHeader, uint64_t oid,
                                  uint64_t xid, uint64_t base) {
  BTreeNode parsed;
  if (!parseBTree_(blockNumber, objectType, noHeader, 0, 0, 571, parsed)) return;
  const ByteView block = bufferView_();
  FsNode node;
  node.oid = oid;
  node.xid = xid;
  node.isRoot = (objectType & kTypeMask) == kTypeBtree;
  node.isLeaf = parsed.isLeaf;
  const std::string at = "address: " + num(blockNumber);
  for (const BTreeEntry& e : parsed.entries) {
    const ByteView keyView = entryKey(block, e), valueView = entryValue(block, e);
    const uint8_t* key = keyView.data();
    const uint8_t* value = valueView.data();
    if (!node.isLeaf) {
      // A child value shorter than its 8 bytes would reach past the entry (and at the end
      // of the node past the block), so it is refused in both modes.
      if (e.valueLength < 8 || (!noHeader && e.valueLength != 8)) {
        diag(kUnit, 644, at + ", valueSize: " + num(e.valueLength));
        continue;
      }
      // Headerless trees give children relative to base: with base 1000 a stored 5 means 1005.
      // Only the first 8 bytes are used, so longer values are fine in that mode.
      const uint64_t child = noHeader ? base + valueView.peekLE64(0) : valueView.peekLE64(0);
      node.children.push_back(child);
      foundAddresses_.insert(child);
      continue;
    }
    // The first key word is needed for both the type and the object id, so a shorter key cannot be
    // assigned to any record.
    if (e.keyLength < 8) {
      diag(kUnit, 582, at + ", keySize: " + num(e.keyLength));
      continue;
    }
    const uint64_t word = keyView.peekLE64(0);
    const uint64_t objectId = word & kObjIdMask;
    // A record that fails to parse is logged and left out, and the loop goes on with the next
    // entry. Types without a case are ignored silently.
    switch (static_cast<uint32_t>(word >> 60)) {
    case kRecDirRec: {
      DirRecStorage::DirRec rec;
      if (!parseDirRec(key, e.keyLength, value, e.valueLength, rec)) {
        diag(kUnit, 595, "dirRecParser failed: " + num(blockNumber));
        break;
      }
      // keepRecord_ has to run before the move, since it needs the length of the name. A refusal
      // drops this record only; the node itself is still cached below.
      if (keepRecord_(sizeof rec + rec.name.size())) dirRecs_.add(objectId, oid, xid, std::move(rec));
      break;
    }
    case kRecFileExtent: {
      FileExtentStorage::FileExtent extent;
      if (!parseFileExtent(key, e.keyLength, value, e.valueLength, extent)) {
        diag(kUnit, 606, "fileExtentParser failed: " + num(blockNumber));
        break;
      }
      if (keepRecord_(sizeof extent)) fileExtents_.add(objectId, oid, xid, extent);
      break;
    }
    case kRecInode: {
      InodeStorage::Inode inode;
      if (!parseInode(value, e.valueLength, inode)) {
        diag(kUnit, 614, "inodeParser failed: " + num(blockNumber));
        break;
      }
      if (keepRecord_(sizeof inode + inode.name.size())) inodes_.add(objectId, oid, xid, std::move(inode));
      break;
    }
    case kRecXattr: {
      XAttrStorage::XAttr attribute;
      // Takes the whole block with offsets rather than the two views, because embedded data is not
      // copied out but located: its offset in the block is kept, and FileDataReader later reads it
      // from there.
      if (!parseXattr(block.data(), block.size(), e.keyOffset, e.keyLength, e.valueOffset, e.valueLength,
                      attribute)) {
        diag(kUnit, 626, "xattrParser failed: " + num(blockNumber));
        break;
      }
      if (keepRecord_(sizeof attribute + attribute.name.size()))
        xattrs_.add(objectId, oid, xid, blockNumber, std::move(attribute));
      break;
    }
    default: break;
    }
  }
  // The cost covers the node and its children only; leaf records were charged to the record budget
  // above.
  const uint64_t cost = costOf(node);
  store(fsNodeCache_, blockNumber, std::move(node), cost);
}

} // namespace apfs
