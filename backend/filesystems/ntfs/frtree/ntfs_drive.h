#pragma once
// Reading an NTFS volume record by record, also when its MFT is damaged.
//
// NTFSDrive adds the volume parameters to the drive. NtfsFileRecordsCache reads MFT file
// records through the $MFT runs, checks and fixes them up and indexes their attributes.
// NtfsFileReader opens a file's base record with the extension records its attribute list
// names, rebuilds the $MFT runs from record 0 of the MFT or of its mirror, and finds and
// reads attribute data. ntfs::BaseDataReader streams attribute data in compression-unit
// chunks, putting the "(unreadable)" filler where sectors cannot be read, so a damaged file
// is still delivered whole; data claiming more than the volume can hold end where it does.
//
// Every record, offset, length and run comes from the medium: each is bounds-checked, and
// damage is answered with false, never with a read outside a buffer. Only a broken calling
// order throws (std::logic_error), and cancellation (InterruptedException) passes through.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/drive.h"
#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"
#include "backend/filesystems/ntfs/frtree/runlist_reader.h"
#include "backend/filesystems/ntfs/frtree/tree_elem.h"
#include "backend/filesystems/ntfs/frtree/volume_params.h"

class NTFSDrive : public Drive {
public:
  // The parameters must be valid (std::logic_error otherwise).
  NTFSDrive(std::shared_ptr<dt::Driver> driver, const NTFS_FS_PARAMS& params,
            const UnreadableList* unreadable);

  uint64_t mftLcn(bool mirror) const { return mirror ? params_.mftMirrLcn : params_.mftLcn; }
  // All ones when the cluster lies outside the volume.
  uint64_t clusterToLba(uint64_t lcn) const;
  // sectors (0: one cluster) from cluster lcn on; false when they do not lie inside the
  // volume or cannot be read.
  bool readClusters(uint64_t lcn, uint8_t* buffer, uint64_t sectors);

  uint64_t clusterCount() const { return geometry_.clusterCount; }
  const ClusterGeometry& geometry() const { return geometry_; }
  uint64_t sectorsPerCluster() const { return params_.sectorsPerCluster; }
  uint64_t sectorsPerRecord() const { return params_.sectorsPerFileRecord; }
  const NTFS_FS_PARAMS& params() const { return params_; }

private:
  NTFS_FS_PARAMS params_;
  ClusterGeometry geometry_;
};

// One attribute instance of a cached record (or one attribute-list entry).
struct AttributeRef {
  uint32_t offset = 0;  // in its record
  uint32_t type = 0;
  uint32_t length = 0;
  uint32_t nameLength = 0;  // UTF-16 characters
  uint32_t nameOffset = 0;
  bool resident = false;
  uint32_t headerSize = 0;
  uint64_t lowestVcn = 0;
  uint64_t recordNumber = 0;  // the record holding it
};

// Where an attribute's data lie.
struct DataInfo {
  uint64_t size = 0;
  bool resident = false;
  uint64_t valueRecord = 0;  // resident: the record holding the value
  uint32_t valueOffset = 0;  // resident: the value's offset in that record
  std::vector<Run> runs;     // non-resident
  // Non-resident data part of whose runs were held by extension records that could not be
  // read: the clusters they covered (lost runs among runs), each with the records that the
  // attribute list names for them (none when the list itself could not be read).
  struct LostPart {
    uint64_t firstVcn = 0;
    uint64_t clusters = 0;
    std::vector<uint64_t> records;
  };
  std::vector<LostPart> lost;
};

class NtfsFileRecordsCache {
public:
  explicit NtfsFileRecordsCache(NTFSDrive* drive);

  void setRuns(const std::vector<Run>& runs);
  const std::vector<Run>& runs() const { return mft_.runs(); }
  // Forgets the cached records and whether a read failed; the buffer stays.
  void clear();
  // Whether a record load since the last clear() could not read the record's sectors.
  bool readFailed() const { return readFailed_; }
  // Whether the last load could not read the record's sectors.
  bool lastLoadUnread() const { return lastLoadUnread_; }
  // Whole records the $MFT runs hold.
  uint64_t recordCount() const { return mftRecords_; }
  // Record n's header, read and checked as load checks it, without caching the record; false
  // when it cannot be read or is no file record.
  bool readHeader(uint64_t n, ntfs::RecordHeaderInfo& info);
  // Frees the read-ahead chunks; the next read that needs one allocates it again.
  void releaseReadAhead() { chunks_.clear(); chunks_.shrink_to_fit(); }

  // Reads record n, checks its header (its base record must be expectedBase), applies the
  // fixup and indexes its attributes. False when the record is unusable; a record whose
  // attribute walk fails stays cached with the attributes found before the damage. A file's
  // own record (expectedBase 0, not a folder) whose later sectors the drive fails is kept
  // with the attributes that lie before them (lastLoadUnread() says so, readableBytes where).
  bool load(uint64_t n, uint64_t expectedBase, bool& deleted);
  bool isCached(uint64_t n) const { return slotOf(n) != SIZE_MAX; }

  // Null when record n is not cached; with mustExist, std::logic_error instead.
  const uint8_t* recordData(uint64_t n, bool mustExist) const;
  ByteView recordView(uint64_t n) const;
  // The bytes of cached record n from its start that were read: all of them, or, for a
  // file's record the drive failed in part, those before its first failed sector (the rest
  // are zeros); 0 when it is not cached.
  uint32_t readableBytes(uint64_t n) const;

  // Appends to out every attribute from index first on with this type and name.
  void findAttributes(std::vector<AttributeRef>& out, uint32_t type, const uint16_t* name,
                      uint32_t nameLength, size_t first = 0) const;
  const std::vector<AttributeRef>& attributes() const { return attributes_; }
  const std::vector<uint64_t>& recordNumbers() const { return numbers_; }

  // Record n's sectors into buffer (recordBytes()) without any check.
  bool readRecordRaw(uint8_t* buffer, uint64_t n);
  // The first records of the MFT, which $MFTMirr holds a copy of.
  static constexpr uint64_t kMirroredRecords = 4;
  // A mirrored record whose sectors in the MFT could not be read and that its copy in the
  // mirror served: where each copy lies on the drive.
  struct MirrorServed {
    uint64_t mftLba = 0;
    uint64_t mirrorLba = 0;
  };
  // By record number; forgotten with the runs.
  const std::map<uint64_t, MirrorServed>& mirrorServed() const { return mirrorServed_; }
  // The LBA of record n's first sector by the runs; all ones when they do not place it.
  uint64_t recordLba(uint64_t n) const;
  uint32_t recordBytes() const { return recordBytes_; }
  uint32_t sectorsPerRecord() const { return sectorsPerRecord_; }

private:
  size_t slotOf(uint64_t n) const;
  // Record n's sectors into out, from the read-ahead chunk where it holds them, or for one
  // of the first records whose read failed, from the mirror; false when the read failed (out
  // may then hold part of them).
  bool readRecord_(uint64_t n, uint8_t* out);
  // Record n (one of the mirrored ones) from $MFTMirr, where the runs place it elsewhere.
  bool readFromMirror_(uint64_t n, uint8_t* out);
  // Whether record n's copy read from the mirror can stand for it: a file record with a whole
  // update sequence, its own number where it gives one, and the bytes of every sector of the
  // record the MFT still gives.
  bool mirrorStandsFor_(uint64_t n, const uint8_t* copy);

  NTFSDrive* drive_;
  RunlistReader mft_;
  uint32_t sectorsPerRecord_;
  uint32_t recordBytes_;
  // Read-ahead: the map reads the MFT in record order, then once more folder by folder
  // (whose records mostly lie together), and one read of many records costs about what one
  // record's read does. Each chunk holds the records from first on (all ones: none), read
  // whole in one go; the least recently used one makes room. A chunk whose read failed is
  // not tried again: its records are read one by one, and a record whose own read failed is
  // not asked of the drive again (the walk after the analysis asks for the records it lists
  // once more), so that a bad sector is read once, and costs only the records it holds.
  // A chunk ends with the runs: a small MFT (the runs of record 0 alone, while they are
  // being rebuilt, or all of a small volume's) is read ahead whole, in a buffer of its size.
  // A chunk's bytes are taken when it first needs them, uncleared: a read fills them before
  // they count. They always have room for a whole chunk and go back to a process-wide spare
  // list with their chunk (see ntfs_drive.cpp).
  struct ChunkBytes {
    ChunkBytes() = default;
    ChunkBytes(ChunkBytes&& other) noexcept : data(other.data) { other.data = nullptr; }
    ChunkBytes& operator=(ChunkBytes&& other) noexcept {
      if (this != &other) {
        give();
        data = other.data;
        other.data = nullptr;
      }
      return *this;
    }
    ~ChunkBytes() { give(); }
    void take();
    void give();
    // The chunk's records take the first used bytes (see ntfs_drive.cpp).
    void fit(size_t used);
    uint8_t* data = nullptr;
  };
  struct Chunk {
    uint64_t first = UINT64_MAX;
    uint64_t used = 0;
    uint64_t capacity = 0;  // records the bytes hold
    ChunkBytes bytes;
  };
  uint64_t chunkRecords_ = 0;
  uint64_t mftRecords_ = 0;  // whole records the runs hold
  // Forgotten with the runs. A failing drive fails few records; past the cap the reads
  // are tried again rather than remembered.
  static constexpr size_t kFailedLimit = 1 << 16;
  std::set<uint64_t> failedChunks_;
  std::set<uint64_t> failedRecords_;
  // Of a failed record read in part, the bytes before the first sector the drive failed: the
  // record's next load reads only those, so that its bad sector is asked once.
  std::map<uint64_t, uint32_t> partlyRead_;
  std::map<uint64_t, MirrorServed> mirrorServed_;
  uint64_t chunkClock_ = 0;
  std::vector<Chunk> chunks_;
  std::vector<uint8_t> buffer_;
  std::vector<uint64_t> numbers_;
  std::vector<uint32_t> readable_;  // by slot, as numbers_
  std::vector<AttributeRef> attributes_;
  // A bit per attribute type (a multiple of 0x10 below 0x400) among attributes_: a record
  // is asked for types it mostly lacks (an attribute list, an index root), and those asks
  // then skip the walk over its attributes.
  uint64_t typesPresent_ = 0;
  bool readFailed_ = false;
  bool lastLoadUnread_ = false;
  std::vector<uint8_t> scratch_;  // readHeader's record
};

class NtfsFileReader {
public:
  explicit NtfsFileReader(NTFSDrive* drive);

  // Rebuilds the $MFT runs from record 0 of the MFT (or of its mirror).
  bool loadMftRunlist(bool mirror);
  void setMftRunlist(const std::vector<Run>& runs);
  const std::vector<Run>& mftRunlist() const { return cache_.runs(); }

  // Makes record n (and the extension records its attribute list names) current. An
  // extension record the drive cannot give costs only what it held: it is among
  // lostRecords(), and the data runs it held are lost runs. Where the attribute list itself
  // cannot be read, the extension records are found in the MFT by the base record each names.
  bool openRecord(uint64_t n);
  // The extension records of the current record that could not be read.
  const std::vector<uint64_t>& lostRecords() const { return lostRecords_; }
  // Whether the current record's attribute list could not be read, and where it lies: {first
  // sector, sectors} of each of its runs.
  bool attributeListLost() const { return listLost_; }
  // After openRecord failed: whether it was for sectors that could not be read (rather than
  // a record that is not one).
  bool recordUnread() const { return cache_.readFailed(); }
  uint64_t currentRecord() const { return current_; }
  bool isDeleted() const { return deleted_; }
  // True when the current record's $I30 index root can be read.
  bool isDirectory();
  // The unnamed $DATA of the current record.
  bool dataInfo(DataInfo& out);
  // The same without a copy: valid until another record is opened; null when it cannot be made.
  const DataInfo* currentDataInfo();
  // The named $DATA attributes (alternate data streams) of the current record, each name
  // once, in record order; a stream whose runs cannot be made is left out.
  struct NamedData {
    std::u16string name;
    DataInfo info;
  };
  std::vector<NamedData> namedData();
  // The value of the attribute of this type and name, at most limit bytes; out holds what
  // was read (with the filler for unreadable sectors) also when false is returned.
  bool readAttribute(std::vector<uint8_t>& out, uint64_t limit, uint32_t type,
                     const uint16_t* name, uint32_t nameLength);
  // filled, when given, says whether a sector of the value could not be read (its bytes are
  // the filler).
  bool readAttributeValue(std::vector<uint8_t>& out, uint64_t limit,
                          const std::vector<AttributeRef>& instances, bool* filled = nullptr);
  // The current record as a tree element: its preferred name (POSIX, then Win32, then DOS),
  // parent record, size, time and flags (link kind FROM).
  bool getNodeInfo(tree::Elem& e);
  // The current directory's $I30 entries in index order (DOS names left out); false when
  // the index is damaged anywhere, with the entries read before the damage in out.
  bool readIndex(std::vector<tree::Elem>& out);
  // True when some of the data lie on known unreadable sectors.
  bool hasUnreadable(const DataInfo& d) const;
  // The folders whose index readIndex could not read because the drive failed one of its
  // blocks, by record number, each with where its index allocation lies: {first sector,
  // sectors} of each of its runs. At most kUnreadIndexesKept folders.
  static constexpr size_t kUnreadIndexesKept = 1024;
  using SectorRuns = std::vector<std::pair<uint64_t, uint64_t>>;
  const std::map<uint64_t, SectorRuns>& unreadIndexes() const { return unreadIndexes_; }
  const SectorRuns& attributeListSectors() const { return listSectors_; }
  // The current record's own number from its header, or -1.
  int64_t recordNumberInHeader() const;
  // The LBA of record n's first sector; all ones when the $MFT runs do not place it on disk.
  uint64_t recordLba(uint64_t n) const;
  // "MFT Index: n, LBA: ..." and the text dump of record n as it lies on the disk.
  void dumpRecord(std::ostream& out, uint64_t n);
  // Sets the bit of every record loaded for the current file.
  void markRecords(Bitmap& bitmap) const;

  NTFSDrive* drive() const { return drive_; }
  NtfsFileRecordsCache& cache() { return cache_; }
  const NtfsFileRecordsCache& cache() const { return cache_; }

private:
  bool buildDataInfo(const std::vector<AttributeRef>& instances, DataInfo& out) const;
  // readAttributeValue of one instance, without copying a resident value: 1 with the value
  // as a view into its cached record, 0 when readAttributeValue would fail, -1 when the
  // instance is not resident (readAttributeValue reads it then).
  int residentView(const AttributeRef& a, uint64_t limit, ByteView& out) const;
  struct IndexWalk;
  bool walkNode(IndexWalk& walk, ByteView node, int depth, std::vector<tree::Elem>& out);
  bool readIndexBlock(IndexWalk& walk, uint64_t vcn);
  // Notes the current folder among those whose index the drive failed.
  void noteUnreadIndex(const IndexWalk& walk);
  // The in-use extension records whose header names base as their base record, found by one
  // pass over the MFT the first time any is asked for.
  const std::vector<uint64_t>& extensionRecordsOf(uint64_t base);
  // Where the data lie, as {first sector, sectors} per stored run.
  SectorRuns sectorRunsOf(const std::vector<Run>& runs) const;

  NTFSDrive* drive_;
  NtfsFileRecordsCache cache_;
  uint64_t current_ = UINT64_MAX;
  bool opened_ = false;  // the cache holds record current_ with all its extension records
  bool deleted_ = false;
  uint64_t dataInfoRecord_ = UINT64_MAX;
  DataInfo dataInfo_;
  uint64_t indexRootRecord_ = UINT64_MAX;
  bool indexRootRead_ = false;
  std::vector<uint8_t> indexRoot_;
  std::vector<tree::Elem> indexScratch_;  // readIndex's entries before they are handed out
  // Attribute lists of the current record, kept from one record to the next.
  std::vector<AttributeRef> dataAttrs_;
  // Index blocks, one per depth of the walk (a subnode's block is parsed while its parent's
  // is still in use), and the read-ahead of a small allocation: kept from one directory to
  // the next so that every block does not cost an allocation and fresh pages.
  std::vector<std::vector<uint8_t>> indexBlocks_;
  std::vector<uint8_t> indexAllocation_;
  std::map<uint64_t, SectorRuns> unreadIndexes_;
  std::vector<uint64_t> lostRecords_;
  std::vector<AttributeRef> listEntries_;  // the current record's attribute list
  bool listLost_ = false;
  SectorRuns listSectors_;
  bool extensionsSearched_ = false;
  std::map<uint64_t, std::vector<uint64_t>> extensions_;
};

namespace ntfs {

// Receives an attribute's data piece by piece, in order.
class BaseDataReader {
public:
  explicit BaseDataReader(NtfsFileReader* reader);
  virtual ~BaseDataReader();
  BaseDataReader(const BaseDataReader&) = delete;
  BaseDataReader& operator=(const BaseDataReader&) = delete;

  // Streams the data to consume, at most limit bytes of it (the size a listing gives the
  // file) and at most what the volume can hold (see realSize); false when some sector had to
  // be replaced by the filler or the data claim more than either bound: the rest is damage.
  bool readData(const DataInfo& d, uint64_t limit = UINT64_MAX);
  // Whether the last readData put the filler in place of a sector (rather than ending at a
  // bound).
  bool filled() const { return filled_; }

protected:
  virtual void consume(const uint8_t* bytes, uint64_t count) = 0;

private:
  // The bytes readData streams: the data's size within both bounds.
  uint64_t realSize(const DataInfo& d, uint64_t limit) const;

  NtfsFileReader* reader_;
  RunlistReader runs_;
  uint64_t sectorSize_;
  uint64_t unitSectors_;
  uint64_t unitBytes_;
  std::vector<uint8_t> chunk_;
  bool filled_ = false;
};

// Appends the data to a buffer at a moving cursor (the buffer must be large enough).
class BufferDataReader : public BaseDataReader {
public:
  BufferDataReader(NtfsFileReader* reader, std::vector<uint8_t>& out)
      : BaseDataReader(reader), out_(out) {}

protected:
  void consume(const uint8_t* bytes, uint64_t count) override;

private:
  std::vector<uint8_t>& out_;
  uint64_t cursor_ = 0;
};

// Attribute types the readers look for.
constexpr uint32_t kAttrStandardInformation = 0x10;
constexpr uint32_t kAttrAttributeList = 0x20;
constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrBitmap = 0xB0;
// "$I30" in UTF-16.
extern const uint16_t kI30Name[4];

} // namespace ntfs
