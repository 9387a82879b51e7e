#pragma once
// The analyzer's view of a container's blocks. Given a block number the parser reads the
// block once, recognises the few object kinds the analyzer uses (container and volume
// superblocks, object maps and their trees, file-system, snapshot-metadata and
// file-extent tree nodes, the space manager's free queue), checks the checksum, type and
// size of each before any field is used, parses it and keeps the result in a cache keyed
// by block number. Every record of a file-system tree leaf goes into the record storages.
//
// The parser never follows a pointer by itself: the block numbers parsed objects point to
// go into a set of found addresses that scanFoundAddresses() drains pass by pass. So the
// analysis is a worklist over the container in which every reachable block is read at
// most once, whether or not it belongs to a current tree, and older versions of metadata
// are found as well.
//
// Getters never fail: a block that cannot be read or is not the asked kind yields a default
// record (numbers 0, lists empty, nodes a root leaf), which callers recognise by its oid 0.
// The caches only grow while the parser lives, within a memory budget: past it, new
// objects are no longer kept and getters answer with the default record. The record
// storages have a budget of their own: past it, further leaf records are dropped (one log
// line), so that a huge or hostile medium with endless copies of tree nodes cannot exhaust
// memory. The volume trees are read first, so the budget costs found files first.
// Single-threaded.
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "backend/filesystems/apfs/drive.h"
#include "backend/filesystems/apfs/record_storages.h"
#include "backend/filesystems/apfs/superblocks.h"
#include "common/byte_view.h"

namespace apfs {

struct BTreeNode;

// Progress and cancellation of a long analysis: called once per parsed block. An
// implementation abandons the analysis by throwing (std::runtime_error "interrupted").
class AnalyzerCallback {
public:
  virtual ~AnalyzerCallback() = default;
  virtual void itemProcessed() = 0;
};

// An object map (omap_phys_t): its own identity and the block of its tree's root.
struct OMapObject {
  uint64_t oid = 0;
  uint64_t xid = 0;
  uint64_t treeOid = 0;
};

// One object-map record. In an index node flags and size are 0 and paddr is the child.
struct OMapEntry {
  uint64_t oid = 0;
  uint64_t xid = 0;
  uint32_t flags = 0;
  uint32_t size = 0;
  uint64_t paddr = 0;
};

struct OMapNode {
  uint64_t oid = 0;
  uint64_t xid = 0;
  bool isRoot = true;
  bool isLeaf = true;
  std::vector<OMapEntry> entries;
};

// A file-system tree node: in an index node the child object ids, in key order.
struct FsNode {
  uint64_t oid = 0;
  uint64_t xid = 0;
  bool isRoot = true;
  bool isLeaf = true;
  std::vector<uint64_t> children;
};

// A snapshot-metadata tree node; in an index node each element carries only the child's
// block number in sblockOid.
struct SnapNode {
  uint64_t oid = 0;
  uint64_t xid = 0;
  bool isRoot = true;
  bool isLeaf = true;
  std::vector<Snapshot> snapshots;
};

// A file-extent tree record; in an index node length is 0 and physBlock is the child.
struct FextEntry {
  uint64_t privateId = 0;
  uint64_t logicalAddr = 0;
  uint64_t length = 0;
  uint64_t physBlock = 0;
};

struct FextNode {
  uint64_t oid = 0;
  uint64_t xid = 0;
  bool isRoot = true;
  bool isLeaf = true;
  std::vector<FextEntry> entries;
};

// Blocks a single free-queue entry may add to the found addresses.
constexpr uint64_t kFreeQueueRunLimit = 256;
// Approximate bytes the seven caches may hold before new objects are no longer kept.
constexpr uint64_t kParserCacheBudget = uint64_t{1} << 30;
// Approximate bytes the four record storages may hold.
constexpr uint64_t kParserRecordBudget = uint64_t{2} << 30;

class DriveParser {
public:
  // `cacheBudget`: approximate bytes the caches may hold.
  // `recordBudget`: approximate bytes the record storages may hold.
  explicit DriveParser(DrivePtr drive, uint64_t cacheBudget = kParserCacheBudget,
                       uint64_t recordBudget = kParserRecordBudget);

  // Examines the block once; the effects are in the caches, storages and found addresses.
  void parse(uint64_t blockNumber);

  // The record cached for the block, parsing the block first when it is not cached.
  // References stay valid while the parser lives.
  const Nxsb& getNxsb(uint64_t blockNumber);
  const Apsb& getApsb(uint64_t blockNumber);
  const OMapObject& getOMapObject(uint64_t blockNumber);
  const OMapNode& getOMapNode(uint64_t blockNumber);
  const SnapNode& getSnapNode(uint64_t blockNumber);
  const FextNode& getFextNode(uint64_t blockNumber);
  // As the others, except that a node stored without object header (a sealed volume's
  // tree) is read here directly: `isRoot` picks its type, `oid` and `xid` are its
  // identity from the object map, and `base` is added to its index entries' children.
  const FsNode& getFsNode(uint64_t blockNumber, bool isRoot, bool noHeader, uint64_t oid, uint64_t xid,
                          uint64_t base);

  // Parses the found addresses in ascending order, pass after pass, until none is left;
  // the callback (when given) is told of each block and may throw to abandon.
  void scanFoundAddresses(AnalyzerCallback* callback);

  DirRecStorage& dirRecs() { return dirRecs_; }
  FileExtentStorage& fileExtents() { return fileExtents_; }
  InodeStorage& inodes() { return inodes_; }
  XAttrStorage& xattrs() { return xattrs_; }

  const Drive& drive() const { return *drive_; }
  const std::set<uint64_t>& foundAddresses() const { return foundAddresses_; }
  bool isVisited(uint64_t blockNumber) const { return visited_.count(blockNumber) != 0; }

private:
  template <class Record>
  const Record& getOrDefault(std::unordered_map<uint64_t, Record>& cache, uint64_t blockNumber);
  template <class Record>
  void store(std::unordered_map<uint64_t, Record>& cache, uint64_t blockNumber, Record record,
             uint64_t bytes);

  bool checksumOk(uint64_t blockNumber, int number);
  // The block in the buffer, blockSize_ bytes.
  ByteView bufferView_() const { return ByteView(buffer_.data(), blockSize_); }
  // The node in the buffer through the b-tree parser, its fixed entry sizes preset (0 for
  // trees without them): false, with diagnostic `number`, when the parser refuses it.
  bool parseBTree_(uint64_t blockNumber, uint32_t typeWord, bool noHeader, uint32_t keySize, uint32_t valueSize,
                   int number, BTreeNode& parsed);
  // Counts a leaf record against the record budget; false when it is not to be kept.
  bool keepRecord_(uint64_t bytes);
  void parseOMapNode(uint64_t blockNumber, uint32_t typeWord, uint32_t kind);
  void parseFreeQueue(uint64_t blockNumber);
  void parseSnapNode(uint64_t blockNumber, uint32_t typeWord, uint32_t kind);
  void parseFextNode(uint64_t blockNumber, uint32_t typeWord, uint32_t kind);
  void parseFsTreeNode(uint64_t blockNumber, uint32_t objectType, bool noHeader, uint64_t oid, uint64_t xid,
                       uint64_t base);

  DrivePtr drive_;
  std::vector<uint8_t> buffer_;
  uint32_t blockSize_ = 0;  // 0 when the drive's block size is unusable
  std::set<uint64_t> foundAddresses_;
  std::set<uint64_t> visited_;
  std::unordered_map<uint64_t, Nxsb> nxsbCache_;
  std::unordered_map<uint64_t, Apsb> apsbCache_;
  std::unordered_map<uint64_t, OMapObject> omapCache_;
  std::unordered_map<uint64_t, OMapNode> omapNodeCache_;
  std::unordered_map<uint64_t, FsNode> fsNodeCache_;
  std::unordered_map<uint64_t, SnapNode> snapNodeCache_;
  std::unordered_map<uint64_t, FextNode> fextNodeCache_;
  uint64_t cacheBudget_;
  uint64_t cacheBytes_ = 0;
  bool budgetLogged_ = false;
  uint64_t recordBudget_;
  uint64_t recordBytes_ = 0;
  bool recordBudgetLogged_ = false;
  DirRecStorage dirRecs_;
  FileExtentStorage fileExtents_;
  InodeStorage inodes_;
  XAttrStorage xattrs_;
};

using DriveParserPtr = std::shared_ptr<DriveParser>;

} // namespace apfs
