#include "backend/filesystems/ntfs/frtree/ntfs_drive.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>

#include "backend/codecs/ntfs_record.h"
#include "backend/filesystems/ntfs/frtree/mft_dump.h"
#include "common/spare_buffers.h"

namespace {

constexpr uint64_t kAttributeListLimit = 1000000;
constexpr uint64_t kIndexRootLimit = 1000000;
constexpr uint32_t kAttributeListEntryMin = 26;
constexpr uint64_t kFileNameLimit = 1000;
constexpr uint64_t kRecordBytesLimit = 1 << 16;
// What one read-ahead of file records covers, and how many are kept. A read of this size
// also goes straight past the media layer's 128 KiB window (512-byte sectors) instead of
// being copied through it.
constexpr uint64_t kReadAheadBytes = 128 * 1024;
constexpr size_t kReadAheadChunks = 8;
constexpr uint64_t kStandardInformationLimit = 100;
// Index blocks are a few KiB; a larger size in a damaged root is not allocated.
constexpr uint64_t kIndexBlockLimit = 1 << 20;
// Index allocations up to this size are read whole when a walk first needs a block.
constexpr uint64_t kIndexReadAheadLimit = 1 << 20;
// B-trees of directories are shallow; a deeper walk is a damaged or hostile index.
constexpr int kIndexDepthLimit = 64;

// Read-ahead chunk buffers of caches that ended, kept for the next cache: a volume's map
// makes several caches, each reading ahead into chunks.
SpareBuffers<kReadAheadBytes, 16> gSpareChunks;

struct FileName {
  uint64_t parent = 0;
  uint64_t modified = 0;
  uint64_t size = 0;
  uint32_t flags = 0;
  uint8_t nameSpace = 0;
  std::string name;
};

// A $FILE_NAME value (an attribute's or an index key's); false when it is cut short.
bool parseFileName(ByteView v, FileName& f) {
  try {
    if (v.size() < 66) return false;
    const uint32_t chars = v.getU8(64);
    v.checkRange(66, 2 * chars);
    f.parent = ntfs::fileReferenceRecord(v.getLE64(0));
    f.modified = v.getLE64(16);
    f.size = v.getLE64(48);
    f.flags = v.getLE32(56);
    f.nameSpace = v.getU8(65);
    f.name = ntfs::utf16ToUtf8(v.data() + 66, chars);
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

// Takes the name over: the caller's FileName is spent.
tree::Elem elemFromFileName(FileName&& f, int64_t address, int64_t index) {
  // Field by field: the name is moved once.
  tree::Elem e;
  e.name = std::move(f.name);
  e.address = address;
  e.index = index;
  e.size = static_cast<int64_t>(f.size);
  e.time = static_cast<int32_t>(ntfs::ntfsTimeToUnix(f.modified));
  e.setFlag(tree::Elem::DIRECTORY, (f.flags & 0x10000000) != 0);
  e.setFlag(tree::Elem::SYSTEM, (f.flags & 0x04) != 0);
  e.hidden = (f.flags & 0x02) != 0 ? 1 : 0;
  return e;
}

uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mulSat(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
}

ntfs::AttributeCursor cursorOf(const AttributeRef& a) {
  ntfs::AttributeCursor c;
  c.offset = a.offset;
  c.type = a.type;
  c.length = a.length;
  c.nameLength = static_cast<uint8_t>(a.nameLength);
  c.nameOffset = static_cast<uint16_t>(a.nameOffset);
  c.resident = a.resident;
  c.headerSize = a.headerSize;
  c.startVcn = a.lowestVcn;
  return c;
}

// The bit of an attribute type among a record's types; 0 for a type the 64 bits cannot show
// (only those are searched for without the bits).
uint64_t typeBit(uint32_t type) {
  return type % 0x10 == 0 && type < 0x400 ? uint64_t{1} << (type / 0x10) : 0;
}

// The attribute's flags (at 12) mark it compressed in their low byte.
bool isCompressed(ByteView record, const AttributeRef& a) {
  return (record.getLE16(a.offset + 12) & 0x00FF) != 0;
}

// Attribute-list entries in the shape of attribute references; false for a malformed list.
bool parseAttributeList(const std::vector<uint8_t>& value, std::vector<AttributeRef>& out) {
  const ByteView v(value.data(), static_cast<uint32_t>(value.size()));
  uint32_t at = 0;
  while (at < v.size()) {
    if (v.size() - at < kAttributeListEntryMin) return false;
    AttributeRef e;
    e.type = v.getLE32(at);
    e.length = v.getLE16(at + 4);
    e.nameLength = v.getU8(at + 6);
    e.nameOffset = v.getU8(at + 7);
    e.lowestVcn = v.getLE64(at + 8);
    e.recordNumber = ntfs::fileReferenceRecord(v.getLE64(at + 16));
    if (e.length < kAttributeListEntryMin || e.length > v.size() - at) return false;
    if (e.nameLength != 0 &&
        (e.nameOffset < kAttributeListEntryMin || e.nameOffset + 2 * e.nameLength > e.length))
      return false;
    out.push_back(e);
    at += e.length;
  }
  return true;
}

} // namespace

// ---------------------------------------------------------------------------------------

NTFSDrive::NTFSDrive(std::shared_ptr<dt::Driver> driver, const NTFS_FS_PARAMS& params,
                     const UnreadableList* unreadable)
    : Drive(std::move(driver), unreadable), params_(params) {
  if (!params_.valid()) throw std::logic_error("frtree/NTFSDrive:14");
  geometry_ = {params_.startingLba, params_.sectorsPerCluster,
               params_.totalSectors / params_.sectorsPerCluster};
}

uint64_t NTFSDrive::clusterToLba(uint64_t lcn) const { return geometry_.toLba(lcn); }

bool NTFSDrive::readClusters(uint64_t lcn, uint8_t* buffer, uint64_t sectors) {
  if (sectors == 0) sectors = params_.sectorsPerCluster;
  if (!geometry_.holds(lcn, sectors)) return false;
  checkInterrupted();
  return readSectors(clusterToLba(lcn), sectors, buffer);
}

// ---------------------------------------------------------------------------------------

NtfsFileRecordsCache::NtfsFileRecordsCache(NTFSDrive* drive)
    : drive_(drive), mft_(drive, drive->geometry()), sectorsPerRecord_(0), recordBytes_(0) {
  // File records are 1 or 4 KiB; a size from a damaged boot sector beyond any real one
  // leaves the cache without records (every load fails) instead of allocating it.
  const uint64_t bytes = mulSat(drive->sectorSize(), drive->sectorsPerRecord());
  if (bytes > kRecordBytesLimit) return;
  sectorsPerRecord_ = static_cast<uint32_t>(drive->sectorsPerRecord());
  recordBytes_ = static_cast<uint32_t>(bytes);
  // Room for the records of a typical file, held in place while more are loaded; each record's
  // slot is cleared when it is loaded, so the room is not filled here (up to 640 KiB).
  buffer_.reserve(static_cast<size_t>(recordBytes_) * 10);
  if (recordBytes_ != 0) chunkRecords_ = std::max<uint64_t>(1, kReadAheadBytes / recordBytes_);
}

void NtfsFileRecordsCache::ChunkBytes::take() {
  give();
  data = static_cast<uint8_t*>(gSpareChunks.take());
  if (!data) throw std::bad_alloc();
}

// A chunk of a small MFT uses the start of a buffer that always has room for a whole one.
void NtfsFileRecordsCache::ChunkBytes::fit(size_t used) { gSpareChunks.fit(data, used); }

void NtfsFileRecordsCache::ChunkBytes::give() {
  gSpareChunks.give(data);
  data = nullptr;
}

void NtfsFileRecordsCache::setRuns(const std::vector<Run>& runs) {
  mft_.setRuns(runs);
  for (Chunk& c : chunks_) c.first = UINT64_MAX;
  failedChunks_.clear();
  failedRecords_.clear();
  partlyRead_.clear();
  mirrorServed_.clear();
  uint64_t clusters = 0;
  for (const Run& r : runs) clusters = addSat(clusters, r.clusters);
  mftRecords_ = sectorsPerRecord_ == 0
                    ? 0
                    : mulSat(clusters, drive_->sectorsPerCluster()) / sectorsPerRecord_;
}

bool NtfsFileRecordsCache::readRecord_(uint64_t n, uint8_t* out) {
  const uint64_t first = n - n % chunkRecords_;
  // The chunk's records: a chunk stops where the runs do (a record past them is read alone,
  // and fails as such).
  const uint64_t records = n < mftRecords_ ? std::min(chunkRecords_, mftRecords_ - first) : 0;
  Chunk* chunk = nullptr;
  for (Chunk& c : chunks_)
    if (c.first == first) chunk = &c;
  if (records <= 1) {
    chunk = nullptr;
  } else if (chunk) {
    // A record served from memory still gives the user's cancel request its look.
    drive_->checkInterrupted();
  } else if (failedChunks_.count(first) == 0) {
    if (chunks_.size() < kReadAheadChunks) {
      chunk = &chunks_.emplace_back();
    } else {
      chunk = &chunks_[0];
      for (Chunk& c : chunks_)
        if (c.used < chunk->used) chunk = &c;
    }
    // records <= chunkRecords_, whose bytes fit kReadAheadBytes (a record is at most
    // kRecordBytesLimit).
    if (chunk->capacity < records) {
      chunk->bytes.take();
      chunk->capacity = chunkRecords_;
    }
    chunk->bytes.fit(static_cast<size_t>(records * recordBytes_));
    chunk->first = UINT64_MAX;
    if (mft_.read(mulSat(first, sectorsPerRecord_), records * sectorsPerRecord_,
                  chunk->bytes.data)) {
      chunk->first = first;
    } else {
      if (failedChunks_.size() < kFailedLimit) failedChunks_.insert(first);
      chunk = nullptr;
    }
  }
  if (!chunk) {
    if (failedRecords_.count(n) == 0) {
      if (mft_.read(mulSat(n, sectorsPerRecord_), sectorsPerRecord_, out)) return true;
      if (failedRecords_.size() < kFailedLimit) failedRecords_.insert(n);
    }
    // The first records have a second copy: a sector of the MFT the drive cannot give costs
    // them nothing where that copy is theirs.
    return readFromMirror_(n, out);
  }
  chunk->used = ++chunkClock_;
  std::memcpy(out, chunk->bytes.data + (n - first) * recordBytes_, recordBytes_);
  return true;
}

bool NtfsFileRecordsCache::readFromMirror_(uint64_t n, uint8_t* out) {
  if (n >= kMirroredRecords || sectorsPerRecord_ == 0) return false;
  if (const auto served = mirrorServed_.find(n); served != mirrorServed_.end())
    return drive_->readSectors(served->second.mirrorLba, sectorsPerRecord_, out);
  const uint64_t mirror = drive_->mftLcn(true);
  const uint64_t base = drive_->clusterToLba(mirror);
  const uint64_t mft = recordLba(n);
  const uint64_t offset = mulSat(n, sectorsPerRecord_);
  // Only a copy that lies elsewhere in the volume: the runs may be the mirror's own (record 0
  // read from it while the MFT's is out of reach).
  if (mirror == 0 || base == UINT64_MAX || mft == UINT64_MAX ||
      !drive_->geometry().holds(mirror, addSat(offset, sectorsPerRecord_)) || mft == addSat(base, offset))
    return false;
  if (!drive_->readSectors(base + offset, sectorsPerRecord_, out) || !mirrorStandsFor_(n, out)) return false;
  mirrorServed_[n] = {mft, base + offset};
  return true;
}

bool NtfsFileRecordsCache::mirrorStandsFor_(uint64_t n, const uint8_t* copy) {
  const ByteView record(copy, recordBytes_);
  try {
    // A file record whose update sequence is whole: every stride ends in its sequence number.
    if (record.getLE32(ntfs::record::kMagic) != ntfs::kFileMagic) return false;
    const uint32_t array = record.getLE16(ntfs::record::kUpdateSequenceOffset);
    const uint32_t entries = record.getLE16(ntfs::record::kUpdateSequenceCount);
    if (entries != recordBytes_ / ntfs::record::kStride + 1 || array < ntfs::record::kUpdateSequenceCount + 2 ||
        array + 2 * entries > recordBytes_)
      return false;
    const uint16_t sequence = record.getLE16(array);
    for (uint32_t k = 1; k < entries; ++k)
      if (record.getLE16(k * ntfs::record::kStride - 2) != sequence) return false;
    // The number it gives itself, where its header has room for one before the array.
    if (array >= ntfs::record::kRecordNumber + 4 && record.getLE32(ntfs::record::kRecordNumber) != n) return false;
  } catch (const std::out_of_range&) {
    return false;
  }
  // The sectors of the record that the MFT still gives are the copy's, byte for byte: a
  // mirror that was written apart from the MFT does not stand in for it.
  const uint64_t sectorBytes = drive_->sectorSize();
  std::vector<uint8_t> sector(static_cast<size_t>(sectorBytes));
  for (uint64_t k = 0; k < sectorsPerRecord_; ++k)
    if (mft_.read(addSat(mulSat(n, sectorsPerRecord_), k), 1, sector.data()) &&
        std::memcmp(sector.data(), copy + k * sectorBytes, sectorBytes) != 0)
      return false;
  return true;
}

uint64_t NtfsFileRecordsCache::recordLba(uint64_t n) const {
  const uint64_t spc = drive_->sectorsPerCluster();
  if (spc == 0) return UINT64_MAX;
  const uint64_t s = mulSat(n, sectorsPerRecord_);
  const uint64_t c = s / spc;
  uint64_t vcn = 0;
  for (const Run& r : runs()) {
    if (c < addSat(vcn, r.clusters)) {
      if (r.stored == 0 || r.stored != r.clusters) return UINT64_MAX;
      const uint64_t lba = drive_->clusterToLba(r.firstCluster);
      if (lba == UINT64_MAX) return UINT64_MAX;
      return lba + (c - vcn) * spc + s % spc;
    }
    vcn = addSat(vcn, r.clusters);
  }
  return UINT64_MAX;
}

void NtfsFileRecordsCache::clear() {
  numbers_.clear();
  readable_.clear();
  attributes_.clear();
  typesPresent_ = 0;
  readFailed_ = false;
}

size_t NtfsFileRecordsCache::slotOf(uint64_t n) const {
  for (size_t i = 0; i < numbers_.size(); ++i)
    if (numbers_[i] == n) return i;
  return SIZE_MAX;
}

bool NtfsFileRecordsCache::load(uint64_t n, uint64_t expectedBase, bool& deleted) {
  // NtfsRecordParser needs a whole stride.
  if (recordBytes_ < ntfs::record::kStride) return false;
  const size_t slot = numbers_.size();
  if (buffer_.size() < (slot + 1) * recordBytes_) buffer_.resize((slot + 1) * recordBytes_);
  uint8_t* bytes = buffer_.data() + slot * recordBytes_;
  lastLoadUnread_ = false;
  uint32_t readable = recordBytes_;
  if (!readRecord_(n, bytes)) {
    // The sectors before the first one the drive fails (known to the file layer by now, so
    // not asked again), the rest cleared: it must not leave an earlier record's bytes, or part
    // of this one's, to pass the checks.
    readable = 0;
    const uint64_t ss = drive_->sectorSize();
    const auto known = partlyRead_.find(n);
    const uint32_t limit = known == partlyRead_.end() ? recordBytes_ : known->second;
    while (readable < limit &&
           mft_.read(addSat(mulSat(n, sectorsPerRecord_), readable / ss), 1, bytes + readable))
      readable += static_cast<uint32_t>(ss);
    readable = std::min(readable, limit);
    if (known == partlyRead_.end() && partlyRead_.size() < kFailedLimit) partlyRead_.emplace(n, readable);
    std::memset(bytes + readable, 0, recordBytes_ - readable);
    readFailed_ = lastLoadUnread_ = true;
  }

  const MutableByteView record(bytes, recordBytes_);
  ntfs::RecordHeaderInfo info;
  try {
    NtfsRecordParser parser(record);
    if (!ntfs::checkHeader(parser, info) || info.baseRecord != expectedBase) return false;
    if (readable < recordBytes_) {
      // Only a file's own record is kept in part (an extension record costs what it held, a
      // folder's its listing): its header, its update sequence and the strides read check out.
      constexpr uint16_t kDirectoryFlag = 0x02;
      if (expectedBase != 0 || readable < ntfs::record::kStride ||
          (record.getLE16(ntfs::record::kFlags) & kDirectoryFlag) != 0 ||
          !ntfs::readableStridesMatch(record, readable))
        return false;
    }
    if (!ntfs::fixupRecord(record, true)) return false;
  } catch (const std::out_of_range&) {
    return false;
  }

  numbers_.push_back(n);
  readable_.push_back(readable);
  try {
    ntfs::AttributeCursor c;
    c.offset = static_cast<uint32_t>(info.attributesOffset);
    for (;;) {
      // In a record read in part, the walk ends where the readable bytes do: an attribute
      // whose header lies past them is lost, and so is one that needs bytes past them, but
      // for the value of a resident $DATA, whose readable part is kept.
      if (readable < recordBytes_ && static_cast<uint64_t>(c.offset) + 24 > readable) break;
      if (!ntfs::nextAttribute(record, c)) return false;
      if (c.type == ntfs::kAttrEnd) break;
      if (readable < recordBytes_ && static_cast<uint64_t>(c.offset) + c.length > readable) {
        ntfs::ResidentValue v;
        if (c.type != ntfs::kAttrData || !c.resident || !ntfs::residentValue(record, c, v) ||
            static_cast<uint64_t>(c.offset) + v.offset > readable)
          break;
      }
      AttributeRef a;
      a.offset = c.offset;
      a.type = c.type;
      a.length = c.length;
      a.nameLength = c.nameLength;
      a.nameOffset = c.nameOffset;
      a.resident = c.resident;
      a.headerSize = c.headerSize;
      a.lowestVcn = c.resident ? 0 : c.startVcn;
      a.recordNumber = n;
      attributes_.push_back(a);
      typesPresent_ |= typeBit(a.type);
      c.offset += c.length;  // length >= 24 and within the record: the walk ends
    }
  } catch (const std::out_of_range&) {
    return false;
  }
  deleted = !info.inUse;
  return true;
}

const uint8_t* NtfsFileRecordsCache::recordData(uint64_t n, bool mustExist) const {
  const size_t slot = slotOf(n);
  if (slot == SIZE_MAX) {
    if (mustExist) throw std::logic_error("frtree/NtfsFileRecordsCache:145");
    return nullptr;
  }
  return buffer_.data() + slot * recordBytes_;
}

uint32_t NtfsFileRecordsCache::readableBytes(uint64_t n) const {
  const size_t slot = slotOf(n);
  return slot == SIZE_MAX ? 0 : readable_[slot];
}

ByteView NtfsFileRecordsCache::recordView(uint64_t n) const {
  return ByteView(recordData(n, true), recordBytes_);
}

void NtfsFileRecordsCache::findAttributes(std::vector<AttributeRef>& out, uint32_t type,
                                          const uint16_t* name, uint32_t nameLength,
                                          size_t first) const {
  // A type the bits can show and that no attribute has: nothing to append.
  const uint64_t bit = typeBit(type);
  if (bit != 0 && (typesPresent_ & bit) == 0) return;
  for (size_t i = first; i < attributes_.size(); ++i) {
    const AttributeRef& a = attributes_[i];
    if (a.type != type || a.nameLength != nameLength) continue;
    if (nameLength != 0) {
      // The walk checked that the name lies inside the attribute.
      const uint8_t* p = recordData(a.recordNumber, true) + a.offset + a.nameOffset;
      bool same = true;
      for (uint32_t k = 0; k < nameLength && same; ++k)
        same = (p[2 * k] | (p[2 * k + 1] << 8)) == name[k];
      if (!same) continue;
    }
    out.push_back(a);
  }
}

bool NtfsFileRecordsCache::readHeader(uint64_t n, ntfs::RecordHeaderInfo& info) {
  if (recordBytes_ < ntfs::record::kStride) return false;
  scratch_.resize(recordBytes_);
  if (!readRecord_(n, scratch_.data())) return false;
  try {
    NtfsRecordParser parser(MutableByteView(scratch_.data(), recordBytes_));
    return ntfs::checkHeader(parser, info);
  } catch (const std::out_of_range&) {
    return false;
  }
}

bool NtfsFileRecordsCache::readRecordRaw(uint8_t* buffer, uint64_t n) {
  return mft_.read(mulSat(n, sectorsPerRecord_), sectorsPerRecord_, buffer);
}

// ---------------------------------------------------------------------------------------

NtfsFileReader::NtfsFileReader(NTFSDrive* drive) : drive_(drive), cache_(drive) {}

void NtfsFileReader::setMftRunlist(const std::vector<Run>& runs) {
  cache_.setRuns(runs);
  cache_.clear();
  extensionsSearched_ = false;
  extensions_.clear();
  current_ = UINT64_MAX;
  opened_ = false;
  dataInfoRecord_ = indexRootRecord_ = UINT64_MAX;
}

bool NtfsFileReader::loadMftRunlist(bool mirror) {
  const uint64_t spc = drive_->sectorsPerCluster();
  const uint64_t k = (drive_->sectorsPerRecord() + spc - 1) / spc;
  setMftRunlist({Run{drive_->mftLcn(mirror), k, k}});
  bool deleted = false;
  if (!cache_.load(0, 0, deleted)) return false;

  std::vector<AttributeRef> data;
  cache_.findAttributes(data, ntfs::kAttrData, nullptr, 0);
  if (data.size() != 1 || data[0].resident) return false;
  RunlistBuilder builder;
  // Adds the runlist of one $DATA extent; it must continue where the runs end.
  auto addExtent = [&](const AttributeRef& a) {
    try {
      if (a.lowestVcn != builder.clustersCovered()) return false;
      const ByteView record = cache_.recordView(a.recordNumber);
      ntfs::RunlistLocation loc;
      if (!ntfs::runlistLocation(record, cursorOf(a), loc)) return false;
      return builder.parse(record.data() + a.offset + loc.offset, loc.length);
    } catch (const std::out_of_range&) {
      return false;
    }
  };
  try {
    builder.setCompressed(isCompressed(cache_.recordView(0), data[0]));
  } catch (const std::out_of_range&) {
    return false;
  }
  if (!addExtent(data[0])) return false;
  cache_.setRuns(builder.runs());

  std::vector<AttributeRef> lists;
  cache_.findAttributes(lists, ntfs::kAttrAttributeList, nullptr, 0);
  if (!lists.empty()) {
    std::vector<uint8_t> value;
    std::vector<AttributeRef> entries;
    if (!readAttributeValue(value, kAttributeListLimit, lists) ||
        !parseAttributeList(value, entries))
      return false;
    for (const AttributeRef& e : entries) {
      if (e.type != ntfs::kAttrData || e.nameLength != 0 || e.recordNumber == 0 ||
          cache_.isCached(e.recordNumber))
        continue;
      const size_t before = cache_.attributes().size();
      if (!cache_.load(e.recordNumber, 0, deleted)) return false;
      std::vector<AttributeRef> added;
      cache_.findAttributes(added, ntfs::kAttrData, nullptr, 0, before);
      if (added.size() != 1 || added[0].resident || !addExtent(added[0])) return false;
      cache_.setRuns(builder.runs());
    }
  }
  if (!builder.flush()) return false;
  setMftRunlist(builder.runs());
  return true;
}

bool NtfsFileReader::openRecord(uint64_t n) {
  // Asked again for the record it holds whole (its extents, then its streams), the reader
  // keeps it: the medium is only read, so the same bytes would come back.
  if (opened_ && n == current_) return true;
  opened_ = false;
  current_ = n;
  dataInfoRecord_ = indexRootRecord_ = UINT64_MAX;
  cache_.clear();
  lostRecords_.clear();
  listEntries_.clear();
  listLost_ = false;
  listSectors_.clear();
  if (!cache_.load(n, 0, deleted_)) return false;
  std::vector<AttributeRef> lists;
  cache_.findAttributes(lists, ntfs::kAttrAttributeList, nullptr, 0);
  if (lists.empty()) return opened_ = true;
  std::vector<uint8_t> value;
  bool filled = false;
  bool scratch = false;
  const bool listed = readAttributeValue(value, kAttributeListLimit, lists, &filled);
  if (!listed || !parseAttributeList(value, listEntries_)) {
    // A list that is damaged, not unreadable, leaves the record unusable as before.
    if (!filled) return false;
    // The drive failed the list: each extension record names its base record in its header,
    // so the MFT still tells which records are this file's.
    listLost_ = true;
    listEntries_.clear();
    DataInfo where;
    if (buildDataInfo(lists, where) && !where.resident) listSectors_ = sectorRunsOf(where.runs);
    for (const uint64_t e : extensionRecordsOf(n))
      if (!cache_.isCached(e)) cache_.load(e, n, scratch);
    return opened_ = true;
  }
  for (const AttributeRef& e : listEntries_) {
    // A record named by several entries is read once.
    if (cache_.isCached(e.recordNumber) ||
        std::find(lostRecords_.begin(), lostRecords_.end(), e.recordNumber) != lostRecords_.end())
      continue;
    if (!cache_.load(e.recordNumber, n, scratch)) {
      // One the drive cannot give costs what it held; damage still costs the file.
      if (!cache_.lastLoadUnread()) return false;
      lostRecords_.push_back(e.recordNumber);
    }
  }
  return opened_ = true;
}

const std::vector<uint64_t>& NtfsFileReader::extensionRecordsOf(uint64_t base) {
  // A failing drive loses few lists; a volume holds few extension records against its files.
  constexpr size_t kExtensionsKept = size_t{1} << 20;
  if (!extensionsSearched_) {
    extensionsSearched_ = true;
    size_t kept = 0;
    for (uint64_t k = 0; k < cache_.recordCount() && kept < kExtensionsKept; ++k) {
      ntfs::RecordHeaderInfo info;
      if (cache_.readHeader(k, info) && info.inUse && info.baseRecord != 0 && info.baseRecord != k) {
        extensions_[info.baseRecord].push_back(k);
        ++kept;
      }
    }
  }
  static const std::vector<uint64_t> kNone;
  const auto found = extensions_.find(base);
  return found == extensions_.end() ? kNone : found->second;
}

NtfsFileReader::SectorRuns NtfsFileReader::sectorRunsOf(const std::vector<Run>& runs) const {
  SectorRuns where;
  const uint64_t spc = drive_->sectorsPerCluster();
  for (const Run& r : runs) {
    if (r.stored == 0) continue;
    const uint64_t lba = drive_->clusterToLba(r.firstCluster);
    if (lba != UINT64_MAX) where.emplace_back(lba, mulSat(r.stored, spc));
  }
  return where;
}

bool NtfsFileReader::buildDataInfo(const std::vector<AttributeRef>& instances, DataInfo& out) const {
  if (instances.empty()) return false;
  try {
    const AttributeRef& first = instances[0];
    if (first.resident) {
      if (instances.size() != 1) return false;
      const ByteView record = cache_.recordView(first.recordNumber);
      ntfs::ResidentValue v;
      if (!ntfs::residentValue(record, cursorOf(first), v)) return false;
      // Field by field, so that the runs' room stays for the next non-resident value.
      out.runs.clear();
      out.lost.clear();
      out.size = v.length;
      out.resident = true;
      out.valueRecord = first.recordNumber;
      out.valueOffset = first.offset + v.offset;
      return true;
    }
    // Only where records of the file could not be read may its runs leave out clusters: those
    // are lost, filled and named. Anywhere else a gap is damage.
    const bool recordsLost = !lostRecords_.empty() || listLost_;
    // Records found through the MFT come in record order, not in the order of their clusters.
    std::vector<AttributeRef> sorted;
    const auto byVcn = [](const AttributeRef& a, const AttributeRef& b) { return a.lowestVcn < b.lowestVcn; };
    const std::vector<AttributeRef>* ordered = &instances;
    if (recordsLost && !std::is_sorted(instances.begin(), instances.end(), byVcn)) {
      sorted = instances;
      std::stable_sort(sorted.begin(), sorted.end(), byVcn);
      ordered = &sorted;
    }
    RunlistBuilder builder;
    builder.setCompressed(isCompressed(cache_.recordView((*ordered)[0].recordNumber), (*ordered)[0]));
    out.lost.clear();
    const auto addLost = [&](uint64_t firstVcn, uint64_t clusters) {
      if (!builder.addLost(clusters)) return false;
      DataInfo::LostPart part{firstVcn, clusters, {}};
      for (const AttributeRef& e : listEntries_)
        if (e.type == first.type && e.lowestVcn >= firstVcn && e.lowestVcn - firstVcn < clusters &&
            std::find(lostRecords_.begin(), lostRecords_.end(), e.recordNumber) != lostRecords_.end() &&
            std::find(part.records.begin(), part.records.end(), e.recordNumber) == part.records.end())
          part.records.push_back(e.recordNumber);
      out.lost.push_back(std::move(part));
      return true;
    };
    uint64_t size = 0;
    for (size_t i = 0; i < ordered->size(); ++i) {
      const AttributeRef& a = (*ordered)[i];
      if (a.resident) return false;
      const uint64_t covered = builder.clustersCovered();
      if (a.lowestVcn != covered) {
        // The first extent (which gives the size) must be there.
        if (!recordsLost || i == 0 || a.lowestVcn < covered || !addLost(covered, a.lowestVcn - covered)) return false;
      }
      const ByteView record = cache_.recordView(a.recordNumber);
      ntfs::RunlistLocation loc;
      if (!ntfs::runlistLocation(record, cursorOf(a), loc)) return false;
      if (!builder.parse(record.data() + a.offset + loc.offset, loc.length)) return false;
      if (i == 0) size = loc.realSize;
    }
    if (!builder.flush()) return false;
    if (recordsLost) {
      // The last extents' records lost: the clusters up to the size are lost too.
      const uint64_t clusterBytes = mulSat(drive_->sectorsPerCluster(), drive_->sectorSize());
      const uint64_t needed = clusterBytes == 0 ? 0 : size / clusterBytes + (size % clusterBytes != 0);
      const uint64_t covered = builder.clustersCovered();
      if (needed > covered && (needed - covered > drive_->clusterCount() || !addLost(covered, needed - covered)))
        return false;
    }
    const uint64_t clusters = drive_->clusterCount();
    for (const Run& r : builder.runs())
      if (!r.lost() && (r.firstCluster > clusters || r.stored > clusters - r.firstCluster)) return false;
    if (mulSat(mulSat(builder.clustersCovered(), drive_->sectorsPerCluster()), drive_->sectorSize()) <
        size)
      return false;
    out.size = size;
    out.resident = false;
    out.valueRecord = 0;
    out.valueOffset = 0;
    out.runs.assign(builder.runs().begin(), builder.runs().end());
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

const DataInfo* NtfsFileReader::currentDataInfo() {
  if (dataInfoRecord_ != current_ || current_ == UINT64_MAX) {
    dataAttrs_.clear();
    cache_.findAttributes(dataAttrs_, ntfs::kAttrData, nullptr, 0);
    if (!buildDataInfo(dataAttrs_, dataInfo_)) return nullptr;
    dataInfoRecord_ = current_;
  }
  return &dataInfo_;
}

bool NtfsFileReader::dataInfo(DataInfo& out) {
  const DataInfo* d = currentDataInfo();
  if (d == nullptr) return false;
  out = *d;
  return true;
}

std::vector<NtfsFileReader::NamedData> NtfsFileReader::namedData() {
  std::vector<NamedData> out;
  if (current_ == UINT64_MAX) return out;
  // A record holds a few dozen attributes at most; the cap guards a damaged list.
  constexpr size_t kMaxStreams = 256;
  for (const AttributeRef& a : cache_.attributes()) {
    if (a.type != ntfs::kAttrData || a.nameLength == 0 || out.size() >= kMaxStreams) continue;
    const uint8_t* p = cache_.recordData(a.recordNumber, true) + a.offset + a.nameOffset;
    std::u16string name;
    for (uint32_t k = 0; k < a.nameLength; ++k) name.push_back(static_cast<char16_t>(p[2 * k] | (p[2 * k + 1] << 8)));
    if (std::any_of(out.begin(), out.end(), [&](const NamedData& n) { return n.name == name; })) continue;
    std::vector<AttributeRef> instances;
    cache_.findAttributes(instances, ntfs::kAttrData, reinterpret_cast<const uint16_t*>(name.data()),
                          static_cast<uint32_t>(name.size()));
    NamedData named{name, {}};
    if (buildDataInfo(instances, named.info)) out.push_back(std::move(named));
  }
  return out;
}

bool NtfsFileReader::readAttributeValue(std::vector<uint8_t>& out, uint64_t limit,
                                        const std::vector<AttributeRef>& instances, bool* filled) {
  if (filled) *filled = false;
  DataInfo d;
  if (!buildDataInfo(instances, d) || d.size >= (1ULL << 32) || d.size > limit) return false;
  out.assign(d.size, 0);
  ntfs::BufferDataReader reader(this, out);
  const bool whole = reader.readData(d);
  if (filled) *filled = reader.filled();
  return whole;
}

int NtfsFileReader::residentView(const AttributeRef& a, uint64_t limit, ByteView& out) const {
  if (!a.resident) return -1;
  // The checks of buildDataInfo, readAttributeValue and the data reader, in their order.
  try {
    const ByteView record = cache_.recordView(a.recordNumber);
    ntfs::ResidentValue v;
    if (!ntfs::residentValue(record, cursorOf(a), v) || v.length > limit) return 0;
    out = ByteView();
    if (v.length == 0) return 1;
    const uint32_t offset = a.offset + v.offset;
    if (static_cast<uint64_t>(offset) + v.length > cache_.recordBytes()) return 0;
    out = slice(record, offset, v.length);
    return 1;
  } catch (const std::out_of_range&) {
    return 0;
  }
}

bool NtfsFileReader::readAttribute(std::vector<uint8_t>& out, uint64_t limit, uint32_t type,
                                   const uint16_t* name, uint32_t nameLength) {
  std::vector<AttributeRef> instances;
  cache_.findAttributes(instances, type, name, nameLength);
  return readAttributeValue(out, limit, instances);
}

bool NtfsFileReader::isDirectory() {
  if (indexRootRecord_ != current_ || current_ == UINT64_MAX) {
    indexRootRead_ = readAttribute(indexRoot_, kIndexRootLimit, ntfs::kAttrIndexRoot,
                                   ntfs::kI30Name, 4);
    indexRootRecord_ = current_;
  }
  return indexRootRead_;
}

bool NtfsFileReader::getNodeInfo(tree::Elem& e) {
  const bool directory = isDirectory();
  const DataInfo* d = directory ? nullptr : currentDataInfo();
  if (!directory && d == nullptr) return false;
  FileName chosen;
  bool found = false;
  // Names and the standard information are resident in practice: they are parsed where they
  // lie in the record, and only another value is copied out first. The unnamed attributes
  // of both types are taken straight from the record's attributes, in their order (what
  // findAttributes would list), without copying them out.
  const std::vector<AttributeRef>& attributes = cache_.attributes();
  for (const AttributeRef& a : attributes) {
    if (a.type != ntfs::kAttrFileName || a.nameLength != 0) continue;
    FileName f;
    ByteView view;
    const int direct = residentView(a, kFileNameLimit, view);
    std::vector<uint8_t> value;
    if (direct < 0) {
      if (!readAttributeValue(value, kFileNameLimit, {a})) continue;
      view = ByteView(value.data(), static_cast<uint32_t>(value.size()));
    } else if (direct == 0) {
      continue;
    }
    if (!parseFileName(view, f)) continue;
    if (!found || f.nameSpace < chosen.nameSpace) {
      chosen = std::move(f);
      found = true;
      if (chosen.nameSpace == 0) break;
    }
  }
  if (!found) return false;
  e = elemFromFileName(std::move(chosen), static_cast<int64_t>(chosen.parent), -1);
  const AttributeRef* standard = nullptr;
  size_t standards = 0;
  for (const AttributeRef& a : attributes)
    if (a.type == ntfs::kAttrStandardInformation && a.nameLength == 0 && standards++ == 0) standard = &a;
  if (standards == 1) {
    ByteView view;
    const int direct = residentView(*standard, kStandardInformationLimit, view);
    std::vector<uint8_t> value;
    if (direct < 0 && readAttributeValue(value, kStandardInformationLimit, {*standard}))
      view = ByteView(value.data(), static_cast<uint32_t>(value.size()));
    else if (direct <= 0)
      view = ByteView();
    if (view.size() >= 48) e.time = static_cast<int32_t>(ntfs::ntfsTimeToUnix(view.getLE64(8)));
  }
  e.setFlag(tree::Elem::DIRECTORY, directory);
  e.setFlag(tree::Elem::DELETED, deleted_);
  e.setLink(tree::Elem::FROM);
  if (directory) {
    e.size = 0;
    e.setFlag(tree::Elem::HAS_UNREADABLE, false);
  } else {
    e.size = static_cast<int64_t>(d->size);
    e.setFlag(tree::Elem::HAS_UNREADABLE, hasUnreadable(*d));
  }
  return true;
}

struct NtfsFileReader::IndexWalk {
  uint64_t blockSectors = 0;
  int64_t counter = 0;
  bool haveRuns = false;
  std::set<uint64_t> vcns;
  std::unique_ptr<RunlistReader> runs;
  // A small allocation is read whole at once (its blocks lie together, and one read costs
  // about what one block's does); blocks inside it are served from the reader's read-ahead
  // buffer (its first heldBytes), the others (or all, when that read fails) are read one by one.
  uint64_t heldBytes = 0;
};

bool NtfsFileReader::readIndex(std::vector<tree::Elem>& out) {
  if (!isDirectory() || indexRoot_.size() <= 15) return false;
  // The root stays in indexRoot_ while the walk reads blocks: no other attribute is read.
  const std::vector<uint8_t> root = indexRoot_;
  const ByteView view(root.data(), static_cast<uint32_t>(root.size()));
  const uint64_t blockBytes = view.getLE32(8);
  const uint64_t ss = drive_->sectorSize();
  if (blockBytes == 0 || blockBytes % ss != 0 || blockBytes > kIndexBlockLimit) return false;
  IndexWalk walk;
  walk.blockSectors = blockBytes / ss;
  // Sized once for the deepest walk allowed: the blocks never move while one is parsed.
  if (indexBlocks_.empty()) indexBlocks_.resize(kIndexDepthLimit + 1);
  // The walk fills a vector kept from one directory to the next, and out gets the entries
  // in one allocation of their size: a directory's entries stay in memory until the whole
  // tree is written, and without the room a growing vector leaves, a large volume's entries
  // take a third less. A scratch vector grown by a very large directory is not kept.
  constexpr size_t kScratchEntries = 4096;
  constexpr size_t kScratchBytes = 256 * 1024;
  std::vector<tree::Elem>& entries = indexScratch_;
  entries.clear();
  bool ok = false;
  try {
    ok = walkNode(walk, slice(view, 16), 0, entries);
  } catch (const std::out_of_range&) {
    ok = false;
  }
  out.reserve(out.size() + entries.size());
  std::move(entries.begin(), entries.end(), std::back_inserter(out));
  out.shrink_to_fit();
  entries.clear();
  if (entries.capacity() > kScratchEntries) std::vector<tree::Elem>().swap(entries);
  if (indexAllocation_.capacity() > kScratchBytes) std::vector<uint8_t>().swap(indexAllocation_);
  for (std::vector<uint8_t>& b : indexBlocks_)
    if (b.capacity() > kScratchBytes) std::vector<uint8_t>().swap(b);
  return ok;
}

bool NtfsFileReader::walkNode(IndexWalk& walk, ByteView node, int depth,
                              std::vector<tree::Elem>& out) {
  if (depth > kIndexDepthLimit || node.size() < 16) return false;
  const uint32_t first = node.getLE32(0), end = node.getLE32(4);
  if (first < 16 || end > node.size() || end < first) return false;
  uint32_t at = first;
  for (;;) {
    if (static_cast<uint64_t>(at) + 16 > end) return false;
    const uint64_t reference = node.getLE64(at);
    const uint32_t length = node.getLE16(at + 8);
    const uint32_t keyLength = node.getLE16(at + 10);
    const uint8_t flags = node.getU8(at + 12);
    if (length < 16 || static_cast<uint64_t>(at) + length > end) return false;
    if (flags & 1) {
      if (length < keyLength + 8u || length < 24) return false;
      const uint64_t vcn = node.getLE64(at + length - 8);
      std::vector<uint8_t>& block = indexBlocks_[depth];
      block.resize(walk.blockSectors * drive_->sectorSize());
      if (walk.vcns.count(vcn)) return false;  // a loop in the tree
      if (!walk.haveRuns) {
        std::vector<AttributeRef> allocation;
        cache_.findAttributes(allocation, ntfs::kAttrIndexAllocation, ntfs::kI30Name, 4);
        DataInfo d;
        if (!buildDataInfo(allocation, d) || d.resident) return false;
        walk.runs = std::make_unique<RunlistReader>(drive_, drive_->geometry());
        walk.runs->setRuns(d.runs);
        walk.haveRuns = true;
        const uint64_t ss = drive_->sectorSize();
        if (d.size != 0 && d.size <= kIndexReadAheadLimit) {
          const uint64_t bytes = (d.size + ss - 1) / ss * ss;
          // Not cleared first: the bytes are used only when the read filled every one of them,
          // and clearing each folder's allocation cost a 100,000-file volume some 25 million
          // instructions.
          indexAllocation_.resize(bytes);
          if (walk.runs->read(0, bytes / ss, indexAllocation_.data())) walk.heldBytes = bytes;
        }
      }
      walk.vcns.insert(vcn);
      const uint64_t firstSector = mulSat(vcn, drive_->sectorsPerCluster());
      const uint64_t heldSectors = walk.heldBytes / drive_->sectorSize();
      if (firstSector < heldSectors && walk.blockSectors <= heldSectors - firstSector) {
        // Served from memory, the block still gives a cancel request its look.
        drive_->checkInterrupted();
        std::memcpy(block.data(), indexAllocation_.data() + firstSector * drive_->sectorSize(),
                    block.size());
      } else {
        std::fill(block.begin(), block.end(), uint8_t{0});
        if (!walk.runs->read(firstSector, walk.blockSectors, block.data())) {
          if (walk.runs->driveFailed()) noteUnreadIndex(walk);
          return false;
        }
      }
      const MutableByteView view(block.data(), static_cast<uint32_t>(block.size()));
      NtfsRecordParser parser(view);
      uint64_t blockVcn = 0;
      if (!parser.checkIndexBlock(blockVcn) || blockVcn != vcn || !ntfs::fixupRecord(view, true))
        return false;
      // Entries of a subnode sort before the entry that points to it.
      if (!walkNode(walk, slice(ByteView(view), ntfs::record::kIndexNodeHeader), depth + 1, out))
        return false;
    }
    if (flags & 2) return true;
    if (16u + keyLength > length) return false;
    FileName f;
    if (!parseFileName(slice(node, at + 16, keyLength), f)) return false;
    if (f.nameSpace != 2)
      out.push_back(elemFromFileName(
          std::move(f), static_cast<int64_t>(ntfs::fileReferenceRecord(reference)), walk.counter));
    ++walk.counter;
    at += length;
  }
}

void NtfsFileReader::noteUnreadIndex(const IndexWalk& walk) {
  if (unreadIndexes_.size() >= kUnreadIndexesKept || unreadIndexes_.count(current_) != 0) return;
  SectorRuns& where = unreadIndexes_[current_];
  const uint64_t spc = drive_->sectorsPerCluster();
  for (const Run& r : walk.runs->runs()) {
    if (r.stored == 0 || r.clusters == 0) continue;
    const uint64_t lba = drive_->clusterToLba(r.firstCluster);
    if (lba != UINT64_MAX) where.emplace_back(lba, mulSat(r.clusters, spc));
  }
}

bool NtfsFileReader::hasUnreadable(const DataInfo& d) const {
  const uint64_t ss = drive_->sectorSize(), spc = drive_->sectorsPerCluster();
  if (d.resident && cache_.isCached(d.valueRecord) &&
      uint64_t{d.valueOffset} + d.size > cache_.readableBytes(d.valueRecord))
    return true;
  if (d.resident) {
    const uint64_t position = mulSat(d.valueRecord, cache_.sectorsPerRecord());
    const uint64_t cluster = position / spc;
    uint64_t vcn = 0;
    for (const Run& r : cache_.runs()) {
      if (cluster < addSat(vcn, r.clusters)) {
        if (r.stored == 0 || r.stored != r.clusters) return false;
        const uint64_t lba = drive_->clusterToLba(r.firstCluster);
        if (lba == UINT64_MAX) return false;
        const uint64_t recordLba = lba + (cluster - vcn) * spc + position % spc;
        const uint64_t firstSector = d.valueOffset / ss;
        const uint64_t endSector = (d.valueOffset + d.size + ss - 1) / ss;
        return endSector > firstSector &&
               drive_->isUnreadable(recordLba + firstSector, endSector - firstSector);
      }
      vcn = addSat(vcn, r.clusters);
    }
    return false;
  }
  if (!d.lost.empty()) return true;
  uint64_t remaining = d.size / ss + (d.size % ss != 0);
  for (const Run& r : d.runs) {
    if (remaining == 0) break;
    if (r.stored == 0) {
      remaining -= std::min(remaining, mulSat(r.clusters, spc));
      continue;
    }
    const uint64_t lba = drive_->clusterToLba(r.firstCluster);
    uint64_t share;
    if (r.stored == r.clusters) {
      share = std::min(mulSat(r.clusters, spc), remaining);
    } else {
      share = mulSat(r.stored, spc);
    }
    if (lba != UINT64_MAX && drive_->isUnreadable(lba, share)) return true;
    remaining -= std::min(remaining, r.clusters == 0 ? 0 : mulSat(r.clusters, spc));
  }
  return false;
}

int64_t NtfsFileReader::recordNumberInHeader() const {
  const uint8_t* data = cache_.recordData(current_, false);
  if (!data) return -1;
  try {
    return ntfs::ownRecordNumber(ByteView(data, cache_.recordBytes()));
  } catch (const std::out_of_range&) {
    return -1;
  }
}

uint64_t NtfsFileReader::recordLba(uint64_t n) const { return cache_.recordLba(n); }

void NtfsFileReader::dumpRecord(std::ostream& out, uint64_t n) {
  out << "MFT Index" << ": " << n << ", " << "LBA" << ": " << recordLba(n) << "\n";
  std::vector<uint8_t> record(cache_.recordBytes());
  if (!cache_.readRecordRaw(record.data(), n)) {
    out << "Cannot read file record" << " " << n;
    return;
  }
  dumpMftRecord(out, record.data(), static_cast<uint32_t>(record.size()));
}

void NtfsFileReader::markRecords(Bitmap& bitmap) const {
  for (uint64_t n : cache_.recordNumbers())
    if (n < bitmap.bitCount()) bitmap.set(n, true);
}

// ---------------------------------------------------------------------------------------

namespace ntfs {

const uint16_t kI30Name[4] = {'$', 'I', '3', '0'};

BaseDataReader::BaseDataReader(NtfsFileReader* reader)
    : reader_(reader),
      runs_(reader->drive(), reader->drive()->geometry()),
      sectorSize_(reader->drive()->sectorSize()),
      unitSectors_(16 * reader->drive()->sectorsPerCluster()),
      unitBytes_(unitSectors_ * sectorSize_) {}

BaseDataReader::~BaseDataReader() = default;

uint64_t BaseDataReader::realSize(const DataInfo& d, uint64_t limit) const {
  uint64_t size = std::min(d.size, limit);
  if (d.resident) return size;
  // Data on clusters holds at most what the volume's clusters do, or 16 times that when a
  // compression unit (16 clusters) is stored in fewer: a larger size is claimed through
  // sparse runs of a damaged record, and making its zeros would not end.
  const NTFSDrive* drive = reader_->drive();
  uint64_t room = mulSat(mulSat(drive->clusterCount(), drive->sectorsPerCluster()), sectorSize_);
  if (std::any_of(d.runs.begin(), d.runs.end(),
                  [](const Run& r) { return r.stored != 0 && r.stored != r.clusters; }))
    room = mulSat(room, 16);
  return std::min(size, room);
}

bool BaseDataReader::readData(const DataInfo& d, uint64_t limit) {
  filled_ = false;
  const uint64_t size = realSize(d, limit);
  // What lies past the bound is dropped at once rather than walked through, and reported.
  const bool cut = size < d.size;
  if (d.resident) {
    if (size != 0) {
      const uint8_t* record = reader_->cache().recordData(d.valueRecord, true);
      // The attribute walk and the resident-value check placed the value in the record.
      if (static_cast<uint64_t>(d.valueOffset) + d.size > reader_->cache().recordBytes())
        return false;
      // A value that reaches into a sector of its record the drive failed: the filler there.
      const uint64_t readable = reader_->cache().readableBytes(d.valueRecord);
      const uint64_t kept = readable > d.valueOffset ? std::min<uint64_t>(size, readable - d.valueOffset) : 0;
      if (kept < size) {
        std::vector<uint8_t> value(record + d.valueOffset, record + d.valueOffset + size);
        fillUnreadable(value.data() + kept, size - kept);
        consume(value.data(), size);
        filled_ = true;
        return false;
      }
      consume(record + d.valueOffset, size);
    }
    return !cut;
  }
  if (chunk_.size() != unitBytes_) chunk_.assign(unitBytes_, 0);
  runs_.setRuns(d.runs);
  const uint64_t total = size / sectorSize_ + (size % sectorSize_ != 0);
  bool whole = !cut;
  for (uint64_t start = 0; start < total; start += unitSectors_) {
    // Sparse stretches never reach the drive: cancellation is checked here as well.
    reader_->drive()->checkInterrupted();
    const uint64_t count = std::min(unitSectors_, total - start);
    uint8_t* chunk = chunk_.data();
    if (!runs_.read(start, count, chunk)) {
      whole = false;
      filled_ = true;
      if (count == 1) {
        fillUnreadable(chunk, sectorSize_);
      } else {
        for (uint64_t s = 0; s < count; ++s)
          if (!runs_.read(start + s, 1, chunk + s * sectorSize_))
            fillUnreadable(chunk + s * sectorSize_, sectorSize_);
      }
    }
    const uint64_t bytes = std::min(count * sectorSize_, size - start * sectorSize_);
    consume(chunk, bytes);
  }
  return whole;
}

void BufferDataReader::consume(const uint8_t* bytes, uint64_t count) {
  const uint64_t room = out_.size() > cursor_ ? out_.size() - cursor_ : 0;
  const uint64_t n = std::min(count, room);
  if (n != 0) std::memcpy(out_.data() + cursor_, bytes, n);
  cursor_ += count;
}

} // namespace ntfs
