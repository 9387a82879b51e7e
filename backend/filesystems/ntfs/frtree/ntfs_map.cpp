/*
 * Works out where an NTFS volume's MFT records lie, builds a folder tree from them and serves the
 * files' bytes, streams and extents. rebuildMftRunlist joins the known MFT runs with runs of
 * records found by scanning; NTFSMapImpl takes such a runlist, in which a record's number is its
 * position. Folders come in through loadNode, and analyzeFoundFiles then walks the records that
 * used_ does not mark yet, so the two paths never list a record twice. The reader holds one open
 * record at a time, so helpers that look at the current record must run right after openRecord.
 * Losses are noted along the way, either per file or as unread records that belong to no known
 * file.
 */
#include "backend/filesystems/ntfs/frtree/ntfs_map.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "backend/filesystems/ntfs/frtree/disk_layout.h"
#include "common/text_encoding.h"

namespace {

// Sums and products stop at UINT64_MAX: a damaged run must not wrap round to a small number that
// would then pass a bounds check.
uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mulSat(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
// b must not be zero. Adding the remainder test instead of b - 1 keeps a large a from overflowing;
// ceilDiv(5, 2) is 2 + 1 = 3.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

uint64_t clustersCovered(const std::vector<Run>& runs) {
  uint64_t total = 0;
  for (const Run& r : runs) total = addSat(total, r.clusters);
  return total;
}

// MFT record numbers are 32-bit in practice; a runlist that claims more is damaged.
constexpr uint64_t kMaxRecords = uint64_t{1} << 32;

uint64_t recordCountFor(const std::vector<Run>& runs, const NTFS_FS_PARAMS& params,
                        const dt::Driver& driver) {
  if (params.sectorsPerFileRecord == 0) return 0;
  // The MFT cannot hold more records than the volume, or the device, has room for.
  uint64_t sectors = mulSat(clustersCovered(runs), params.sectorsPerCluster);
  // With 1000 clusters of 8 sectors, a volume of 6000 sectors on a larger device and 2 sectors per
  // record, this gives 6000 sectors and so 3000 records.
  sectors = std::min({sectors, params.totalSectors, driver.sectorCount()});
  return std::min(sectors / params.sectorsPerFileRecord, kMaxRecords);
}

// The extents kept from the analysis for the walk after it: files, and extents per file,
// beyond which a file's record is read again when its extents are asked for.
// Both keep the places of kept extents within 32 bits.
constexpr size_t kMaxKeptFiles = size_t{1} << 24;
// 2^24 files of 64 extents make at most 2^30 places. The limit must also stay within 255, as keep_
// stores the count in a uint8_t.
constexpr size_t kMaxKeptExtents = 64;

// A hole is one extent whatever its length: a run of 2^59 bytes in a small image must not
// become 10^8 extents. Neighbouring holes (a run outside the volume after a sparse run)
// merge into one.
void addSparse(std::vector<MediaExtent>& out, uint64_t bytes) {
  if (bytes == 0) return;
  // A lost stretch at the back is left alone: the copy fills and names it, while a hole is plain
  // zeros, so merging the two would hide which is which.
  if (!out.empty() && out.back().kind() == MediaExtentKind::SPARSE && !out.back().isLost()) {
    out.back().length = addSat(out.back().length, bytes);
    return;
  }
  out.push_back(MediaExtent::sparse(bytes));
}

} // namespace

namespace ntfs {

// Bytes that arrive while no sink is set are dropped.
void RecovererDataReader::consume(const uint8_t* bytes, uint64_t count) {
  if (sink_) sink_->write(bytes, count);
}

} // namespace ntfs

// ---------------------------------------------------------------------------------------

void rebuildMftRunlist(std::vector<Run>& out, NTFSDrive& drive,
                       const std::map<uint64_t, MftRecordRun>& found) {
  out.clear();
  NtfsFileReader reader(&drive);
  uint64_t best = 0;
  if (drive.mftLcn(false) != 0 && reader.loadMftRunlist(false)) {
    out = reader.mftRunlist();
    best = clustersCovered(out);
  }
  // The second list replaces the first only when it covers strictly more clusters; on a tie the
  // first one stays.
  if (drive.mftLcn(true) != 0 && reader.loadMftRunlist(true) &&
      clustersCovered(reader.mftRunlist()) > best)
    out = reader.mftRunlist();

  const NTFS_FS_PARAMS& p = drive.params();
  const uint64_t spc = p.sectorsPerCluster, spr = p.sectorsPerFileRecord;
  const uint64_t start = p.startingLba;
  const uint64_t volumeEnd = addSat(start, mulSat(drive.clusterCount(), spc));

  // The found runs of records, cut to the volume and to the clusters out does not hold.
  std::vector<Run> candidates;
  for (const auto& [lba, run] : found) {
    // The map is ordered by LBA, so the first run past the volume ends the search.
    if (lba >= volumeEnd) break;
    drive.checkInterrupted();
    if (run.sectorsPerRecord != spr || run.recordCount == 0) continue;
    uint64_t first = lba, records = run.recordCount;
    if (first < start) {
      // Whole records are dropped, rounding up, so that first stays on a record boundary. With
      // start 63, first 60 and 2 sectors per record, 2 records go and first becomes 64.
      const uint64_t drop = ceilDiv(start - first, spr);
      if (drop >= records) continue;
      records -= drop;
      first += drop * spr;
    }
    const uint64_t end = addSat(first, mulSat(records, spr));
    if (end > volumeEnd) {
      // The same at the far end: a record that only partly fits in the volume is dropped too.
      const uint64_t drop = ceilDiv(end - volumeEnd, spr);
      if (drop >= records) continue;
      records -= drop;
    }
    const uint64_t rel = first - start;
    const uint64_t c = rel / spc, o = rel % spc;
    // A run is stored as whole clusters, so its records must sit at multiples of the record size
    // within a cluster. With 8 sectors per cluster and 2 per record, an offset of 4 is accepted
    // and 3 is not, since records read from the cluster's start would then be cut in the wrong
    // places.
    if (o % spr != 0) continue;
    // The sectors before the first record count as well: 5 records of 2 sectors at offset 4 need
    // 14 sectors, which is 2 clusters of 8.
    const uint64_t k = ceilDiv(records * spr + o, spc);
    std::vector<std::pair<uint64_t, uint64_t>> parts = {{c, c + k}};
    // Each run already in the list is cut out of the parts left so far, as half-open cluster
    // ranges: [10, 20) less [12, 15) leaves [10, 12) and [15, 20). Holes occupy no clusters and
    // are passed over.
    for (const Run& r : out) {
      if (r.stored == 0) continue;
      const uint64_t a = r.firstCluster, b = addSat(r.firstCluster, r.stored);
      std::vector<std::pair<uint64_t, uint64_t>> kept;
      for (const auto& [x, y] : parts) {
        if (b <= x || a >= y) {
          kept.emplace_back(x, y);
          continue;
        }
        if (x < a) kept.emplace_back(x, a);
        if (b < y) kept.emplace_back(b, y);
      }
      parts.swap(kept);
    }
    for (const auto& [x, y] : parts) candidates.push_back(Run{x, y - x, y - x});
  }

  for (const Run& candidate : candidates) {
    drive.checkInterrupted();
    // Counted anew for each candidate, because out grows in this loop. It is the sector offset
    // within the MFT at which the next appended run would start.
    const uint64_t total = mulSat(clustersCovered(out), spc);
    // This points the reader at the candidate alone. That is harmless here, as out holds its own
    // copy of the runs.
    const int64_t i = tree::NTFSMapImpl::recordIndexOfRun(reader, candidate);
    uint64_t gap = 0;
    if (i >= 0 && mulSat(static_cast<uint64_t>(i), spr) >= total &&
        (mulSat(static_cast<uint64_t>(i), spr) - total) % spc == 0) {
      // The hole gives the appended records their right numbers. With 8 sectors per cluster, 2 per
      // record, 800 sectors placed and a run that starts at record 500, the gap is (1000 - 800) /
      // 8 = 25 clusters.
      gap = (mulSat(static_cast<uint64_t>(i), spr) - total) / spc;
    } else if (i >= 0 && mulSat(static_cast<uint64_t>(i), spr) < total) {
      // Copies of records the runs already place (the mirror's, for one): appending them
      // would list those files a second time under wrong numbers.
      continue;
    } else if (total % spr != 0) {
      // No number that fits a cluster boundary is known, so the run simply goes at the end, padded
      // up to a whole record. With 1 sector per cluster, 2 per record and a total of 5, the
      // padding is one cluster.
      const uint64_t g = spr - total % spr;
      if (g % spc != 0) continue;
      gap = g / spc;
    }
    if (gap != 0) out.push_back(Run{0, gap, 0});
    out.push_back(candidate);
  }
}

namespace tree {

// The drive, reader and data reader each hold a pointer to the member before them, and
// plainFolders_ takes its size from used_, so the order of the members in the class matters. The
// driver is copied, not moved, into drive_ because it is used again to size used_.
NTFSMapImpl::NTFSMapImpl(std::shared_ptr<dt::Driver> driver, const NTFS_FS_PARAMS& params,
                         const std::vector<Run>& mftRuns, const UnreadableList& unreadable)
    : MapImpl(5, false, true), unreadable_(unreadable), drive_(driver, params, &unreadable_),
      reader_(&drive_), dataReader_(&reader_), used_(recordCountFor(mftRuns, params, *driver)),
      plainFolders_(used_.bitCount()) {
  // Must come before loadNode, which already needs the runlist to find record 5, the root folder.
  reader_.setMftRunlist(mftRuns);
  Elem self;
  Node& root = loadNode(5, self);
  // On NTFS the root names itself as its parent; left so, a walk up through the parents would
  // never end.
  root.setParentKey(kRootKey);
}

NTFSMapImpl::~NTFSMapImpl() = default;

// Takes record address at most once. False means out of range, taken before, unreadable or without
// a usable name. On success out.address holds the parent's number, not the record's own, and
// callers must save it before they overwrite it. The record stays open in the reader for the
// caller's next steps.
bool NTFSMapImpl::elemFromAddress(int64_t address, Elem& out) {
  if (address < 0 || static_cast<uint64_t>(address) >= used_.bitCount()) return false;
  const uint64_t n = static_cast<uint64_t>(address);
  if (used_.get(n)) return false;
  used_.set(n, true);
  if (!reader_.openRecord(n)) {
    // Each record is asked for once (used_): a count of records, not of reads.
    if (reader_.recordUnread()) noteUnread_(n);
    return false;
  }
  reader_.markRecords(used_);
  noteLosses_(n);
  if (!reader_.getNodeInfo(out)) {
    // A record read in part that names no file is as good as unread.
    if (reader_.cache().readableBytes(n) < reader_.cache().recordBytes()) {
      // noteLosses_ may just have filed this record as a damaged file; that entry goes, so the
      // record is counted once, as unread.
      losses_.erase(n);
      noteUnread_(n);
    }
    return false;
  }
  // Remembered so that streams can answer for this folder without reading its record again.
  if (out.has(Elem::DIRECTORY) && !hasNamedData_()) plainFolders_.set(n, true);
  return true;
}

Node& NTFSMapImpl::loadNode(int64_t key, Elem& self) {
  Node q;
  q.setState(Node::ATTACHED);
  q.setParentKey(kNoKey);
  if (elemFromAddress(key, self)) {
    q.setParentKey(self.address);
    if (!reader_.readIndex(q.elems())) self.setFlag(Elem::INVALID_DIRECTORY, true);
  } else {
    self = Elem();
    self.setLink(Elem::FROM);
    self.setFlag(Elem::DIRECTORY, true);
    self.setFlag(Elem::INVALID_DIRECTORY, true);
  }
  self.address = key;
  return addPendingNode(key, std::move(q));
}

// A record number alone does not prove that a listing entry means this record, since records are
// reused; kind and exact name must agree too.
bool NTFSMapImpl::canLink(const Elem& listed, const Elem& self) {
  return listed.has(Elem::DIRECTORY) == self.has(Elem::DIRECTORY) && listed.name == self.name;
}

void NTFSMapImpl::analyzeFoundFiles() {
  const uint64_t records = used_.bitCount();
  // Room for a kept entry per record up front: the vector never moves (a move would hold the
  // old and the new copy at once), and the pages of entries never written are never touched.
  kept_.reserve(static_cast<size_t>(std::min<uint64_t>(records, kMaxKeptFiles)));
  for (uint64_t n = 0; n < records; ++n) {
    if (used_.get(n)) continue;
    Elem p;
    const int64_t key = static_cast<int64_t>(n);
    if (!elemFromAddress(key, p)) continue;
    // elemFromAddress left the parent's number here; the next line replaces it with the record's
    // own.
    const int64_t parent = p.address;
    p.address = key;
    if (p.has(Elem::DIRECTORY)) {
      Node q;
      q.setState(Node::ATTACHED);
      q.setParentKey(parent);
      if (!reader_.readIndex(q.elems())) p.setFlag(Elem::INVALID_DIRECTORY, true);
      Node& node = addPendingNode(key, std::move(q));
      attachNode(&node, p);
      showNodePath(key);
    } else {
      // keep_ works on the record that elemFromAddress left open, so no other record may be opened
      // before it.
      keep_(n);
      addFoundElem(parent, p);
    }
  }
}

void NTFSMapImpl::completeTree() {
  MapImpl::completeTree();
  reader_.cache().releaseReadAhead();
}

// Stores a file's extents so that fileExtents need not read the record again. Numbers must rise
// strictly, because keptOf_ searches kept_ by halves; a repeated or lower number is refused. A
// refused file loses only the shortcut.
void NTFSMapImpl::keep_(uint64_t n) {
  if (kept_.size() >= kMaxKeptFiles || n > UINT32_MAX || (!kept_.empty() && kept_.back().record >= n))
    return;
  try {
    const DataInfo* info = reader_.currentRecord() == n ? reader_.currentDataInfo() : nullptr;
    if (info == nullptr) return;
    const DataInfo& d = *info;
    Kept f;
    f.record = static_cast<uint32_t>(n);
    f.streams = hasNamedData_();
    // Small values inside the record need just an offset and a size. If either does not fit its
    // narrow field, or the value sits in another record, the file takes the extent path below.
    if (d.resident && d.valueRecord == n && d.valueOffset <= UINT16_MAX && d.size <= UINT32_MAX) {
      f.resident = true;
      f.valueOffset = static_cast<uint16_t>(d.valueOffset);
      // For a resident file first holds the size; for the others it is an index into keptExtents_.
      f.first = static_cast<uint32_t>(d.size);
    } else {
      const std::vector<MediaExtent> extents = extentsOf_(d);
      // Leaves before anything is appended, so no extents remain without an entry that refers to
      // them.
      if (extents.size() > kMaxKeptExtents) return;
      f.first = static_cast<uint32_t>(keptExtents_.size());
      f.count = static_cast<uint8_t>(extents.size());
      keptExtents_.insert(keptExtents_.end(), extents.begin(), extents.end());
    }
    kept_.push_back(f);
  } catch (const std::logic_error&) {
    // Not kept: the record is read again when its extents are asked for.
  }
}

// Looks at the attributes of the record now open. The unnamed data attribute is the file's
// content; a named one is an additional stream.
bool NTFSMapImpl::hasNamedData_() {
  const std::vector<AttributeRef>& attributes = reader_.cache().attributes();
  return std::any_of(attributes.begin(), attributes.end(),
                     [](const AttributeRef& a) { return a.type == ntfs::kAttrData && a.nameLength != 0; });
}

// Tries the last entry, then the one after it, then a binary search, and remembers the hit in
// lastKept_ even though the method is const. The pointer holds only until kept_ changes.
const NTFSMapImpl::Kept* NTFSMapImpl::keptOf_(int64_t n) const {
  if (n < 0 || n > UINT32_MAX) return nullptr;
  if (lastKept_ < kept_.size() && kept_[lastKept_].record == static_cast<uint64_t>(n))
    return &kept_[lastKept_];
  // A folder's files made one after the other sit in its listing in record order: the file
  // after the last one asked for is most often the next entry.
  if (lastKept_ + 1 < kept_.size() && kept_[lastKept_ + 1].record == static_cast<uint64_t>(n))
    return &kept_[++lastKept_];
  const auto it = std::lower_bound(kept_.begin(), kept_.end(), static_cast<uint64_t>(n),
                                   [](const Kept& f, uint64_t record) { return f.record < record; });
  if (it == kept_.end() || it->record != static_cast<uint64_t>(n)) return nullptr;
  lastKept_ = static_cast<size_t>(it - kept_.begin());
  return &*it;
}

// Does not consult used_, so a record taken during the analysis can be opened again here. Reader
// exceptions pass through to the caller.
bool NTFSMapImpl::openData(const Elem& e, DataInfo& d) {
  if (e.address < 0 || static_cast<uint64_t>(e.address) >= used_.bitCount()) return false;
  if (!reader_.openRecord(static_cast<uint64_t>(e.address))) return false;
  noteLosses_(static_cast<uint64_t>(e.address));
  return reader_.dataInfo(d);
}

void NTFSMapImpl::noteUnread_(uint64_t n) {
  const uint64_t lba = reader_.recordLba(n);
  // A record with no place on the medium has no sectors to report, so it is not counted.
  if (lba == UINT64_MAX) return;
  if (unreadSet_.size() < kUnreadKept) unreadSet_.insert(static_cast<int64_t>(n));
  // The first kUnreadKept records are kept one by one, so that unreadRecords can still leave out
  // those a file claims later. Past that only a summary is kept, from which nothing can be taken
  // back.
  if (unreadLba_.size() < kUnreadKept) {
    unreadLba_.emplace(n, lba);
    return;
  }
  UnreadRecords& u = unreadPastCap_;
  const uint64_t end = mulSat(addSat(lba, drive_.sectorsPerRecord()), drive_.sectorSize());
  // first, firstByte and pastEnd describe the lowest-numbered record, while endByte is the
  // furthest end of them all. In a fragmented MFT the lowest number need not have the lowest
  // place.
  if (u.count == 0 || n < u.first) {
    u.first = n;
    u.firstByte = mulSat(lba, drive_.sectorSize());
    u.pastEnd = addSat(lba, drive_.sectorsPerRecord()) > drive_.driver()->sectorCount();
  }
  u.endByte = std::max(u.endByte, end);
  ++u.count;
}

NTFSMapImpl::UnreadRecords NTFSMapImpl::unreadRecords() const {
  UnreadRecords u = unreadPastCap_;
  for (const auto& [n, lba] : unreadLba_) {
    // Claimed records are already reported as a loss of the file that needed them.
    if (claimed_.count(n) != 0) continue;
    const uint64_t end = addSat(lba, drive_.sectorsPerRecord());
    if (u.count == 0 || n < u.first) {
      u.first = n;
      u.firstByte = mulSat(lba, drive_.sectorSize());
      u.pastEnd = end > drive_.driver()->sectorCount();
    }
    u.endByte = std::max(u.endByte, mulSat(end, drive_.sectorSize()));
    ++u.count;
  }
  return u;
}

const std::vector<NTFSMapImpl::FileLoss>& NTFSMapImpl::fileLosses(int64_t n) const {
  static const std::vector<FileLoss> kNone;
  const auto found = n < 0 ? losses_.end() : losses_.find(static_cast<uint64_t>(n));
  return found == losses_.end() ? kNone : found->second;
}

// Call it with record n open. It lists, in order, the unread tail of the record itself, a lost
// attribute list and each lost record. An existing entry ends it early, so opening a file again
// does not repeat its losses.
void NTFSMapImpl::noteLosses_(uint64_t n) {
  const uint32_t readable = reader_.cache().readableBytes(n);
  const bool partial = readable < reader_.cache().recordBytes();
  if ((reader_.lostRecords().empty() && !reader_.attributeListLost() && !partial) || losses_.count(n) != 0) return;
  // A folder's lost records stay among the unread ones, which the scan names: no file's line
  // would name them.
  if (reader_.isDirectory()) return;
  std::vector<FileLoss>& losses = losses_[n];
  const DataInfo* d = reader_.currentDataInfo();
  const uint64_t clusterBytes = mulSat(drive_.sectorsPerCluster(), drive_.sectorSize());
  // The file's bytes of the lost parts that one record held (or, for the list, all of them).
  const auto bytesHeld = [&](uint64_t record, FileLoss& loss) {
    // A record of UINT64_MAX matches every lost part; any other value only the parts that name it.
    if (!d) return;
    for (const DataInfo::LostPart& part : d->lost) {
      if (record != UINT64_MAX && std::find(part.records.begin(), part.records.end(), record) == part.records.end())
        continue;
      const uint64_t first = mulSat(part.firstVcn, clusterBytes);
      // Cut to the file's size: with 4096-byte clusters and a size of 10000, a lost cluster at VCN
      // 2 covers bytes 8192 to 10000, not 12288.
      const uint64_t end = std::min(mulSat(addSat(part.firstVcn, part.clusters), clusterBytes), d->size);
      if (first < end) loss.bytes.emplace_back(first, end);
    }
  };
  if (partial) {
    FileLoss loss;
    loss.record = n;
    loss.own = true;
    const uint64_t lba = reader_.recordLba(n);
    const uint64_t skipped = readable / drive_.sectorSize();
    if (lba != UINT64_MAX && skipped < drive_.sectorsPerRecord())
      loss.where.emplace_back(lba + skipped, drive_.sectorsPerRecord() - skipped);
    // Converts from offsets in the record to offsets in the file. With 512 readable bytes and a
    // 300-byte value at offset 400, bytes 112 to 300 are lost; a value that starts beyond the
    // readable part is lost from byte 0.
    if (d && d->resident && d->valueRecord == n && uint64_t{d->valueOffset} + d->size > readable)
      loss.bytes.emplace_back(std::max<uint64_t>(readable, d->valueOffset) - d->valueOffset, d->size);
    losses.push_back(std::move(loss));
  }
  if (reader_.attributeListLost()) {
    FileLoss loss;
    loss.where = reader_.attributeListSectors();
    bytesHeld(UINT64_MAX, loss);
    losses.push_back(std::move(loss));
  }
  for (const uint64_t record : reader_.lostRecords()) {
    FileLoss loss;
    loss.record = record;
    const uint64_t lba = reader_.recordLba(record);
    if (lba != UINT64_MAX) loss.where.emplace_back(lba, drive_.sectorsPerRecord());
    bytesHeld(record, loss);
    losses.push_back(std::move(loss));
    // Makes unreadRecords skip this record, even if it was noted as unread earlier.
    claimed_.insert(record);
    // Read for this file: not asked for again as a record of its own.
    if (record < used_.bitCount()) used_.set(record, true);
  }
}

// If the data cannot be opened, the sink is never touched. Once begin was called, end follows also
// when reading throws one of the errors caught here, so the sink can close what it started. A
// negative listed size sets no limit.
bool NTFSMapImpl::readFile(DataSink& sink, void* argument, const Elem& e) {
  DataInfo d;
  try {
    if (!openData(e, d)) return false;
  } catch (const std::out_of_range&) {
    return false;
  } catch (const std::logic_error&) {
    return false;
  }
  FileHeader header{e.name, e.size, e.time};
  sink.begin(header, argument);
  dataReader_.setSink(&sink);
  bool ok = false;
  try {
    // The sink is told the listed size: data past it (a record that claims more than its
    // listing, as damage or a reused record does) is not passed on, and counts as damage.
    ok = dataReader_.readData(d, e.size < 0 ? UINT64_MAX : static_cast<uint64_t>(e.size));
  } catch (const std::out_of_range&) {
    ok = false;
  } catch (const std::logic_error&) {
    ok = false;
  }
  sink.end();
  return ok;
}

// Returns the number of bytes copied, 0 at or past the end, or -5 when reading fails or throws a
// logic_error. The buffer must have room for length bytes.
int64_t NTFSMapImpl::readFileData(const Elem& e, void* buffer, uint64_t length, uint64_t offset) {
  try {
    return readFileDataUnchecked(e, static_cast<uint8_t*>(buffer), length, offset);
  } catch (const std::out_of_range&) {
    return -5;
  } catch (const std::logic_error&) {
    return -5;
  }
}

int64_t NTFSMapImpl::readFileDataUnchecked(const Elem& e, uint8_t* buffer, uint64_t length,
                                           uint64_t offset) {
  DataInfo d;
  if (!openData(e, d)) return -5;
  const uint64_t size = e.size < 0 ? d.size : std::min(static_cast<uint64_t>(e.size), d.size);
  if (offset >= size || length == 0) return 0;
  // Cannot wrap, as offsets at or past size have returned already.
  length = std::min(length, size - offset);
  if (d.resident) {
    const uint8_t* record = reader_.cache().recordData(d.valueRecord, false);
    const uint64_t at = uint64_t{d.valueOffset} + offset;
    // at is tested first, so that the subtraction on the next line cannot go below zero.
    if (!record || at > reader_.cache().recordBytes() ||
        length > reader_.cache().recordBytes() - at)
      return -5;
    std::memcpy(buffer, record + at, length);
    return static_cast<int64_t>(length);
  }
  const uint64_t ss = drive_.sectorSize();
  RunlistReader runs(&drive_, drive_.geometry());
  runs.setRuns(d.runs);
  std::vector<uint8_t> sector(ss, 0);
  // Runs are read in whole sectors, so the request is split into head, middle and tail. With
  // 512-byte sectors, offset 700 and length 1500, sector 1 gives 324 bytes from position 188,
  // sectors 2 and 3 give 1024, and sector 4 gives the last 152.
  uint64_t s = offset / ss;
  const uint64_t r = offset % ss;
  uint64_t done = 0;
  if (r != 0) {
    if (!runs.read(s, 1, sector.data())) return -5;
    // A short request may end inside its first sector: 20 bytes at position 10 copy just 20.
    const uint64_t n = std::min(ss - r, length);
    std::memcpy(buffer, sector.data() + r, n);
    done = n;
    ++s;
  }
  const uint64_t whole = (length - done) / ss;
  // Whole sectors go straight into the caller's buffer; rounding down keeps them within length.
  if (whole != 0) {
    if (!runs.read(s, whole, buffer + done)) return -5;
    done += whole * ss;
    s += whole;
  }
  if (done < length) {
    std::fill(sector.begin(), sector.end(), 0);
    if (!runs.read(s, 1, sector.data())) return -5;
    std::memcpy(buffer + done, sector.data(), length - done);
  }
  return static_cast<int64_t>(length);
}

std::vector<MediaExtent> NTFSMapImpl::fileExtents(const Elem& e) {
  if (const Kept* f = keptOf_(e.address)) {
    if (f->resident) {
      // Only the fields that extentsOf_ uses for a resident value are filled in; the record's
      // place is worked out again from its number.
      DataInfo d;
      d.resident = true;
      d.size = f->first;
      d.valueRecord = f->record;
      d.valueOffset = f->valueOffset;
      return extentsOf_(d);
    }
    return std::vector<MediaExtent>(keptExtents_.begin() + static_cast<ptrdiff_t>(f->first),
                                    keptExtents_.begin() + static_cast<ptrdiff_t>(f->first + f->count));
  }
  DataInfo d;
  try {
    if (!openData(e, d)) return {};
  } catch (const std::logic_error&) {
    return {};
  }
  return extentsOf_(d);
}

// Two shortcuts avoid a read: a kept file without named data and a folder marked in plainFolders_.
// If the reader throws midway, the streams gathered so far are dropped and the result is empty.
std::vector<NTFSMapImpl::Stream> NTFSMapImpl::streams(const Elem& e) {
  std::vector<Stream> out;
  if (e.address < 0 || static_cast<uint64_t>(e.address) >= used_.bitCount()) return out;
  if (const Kept* f = keptOf_(e.address); f && !f->streams) return out;
  if (plainFolders_.get(static_cast<uint64_t>(e.address))) return out;
  try {
    if (!reader_.openRecord(static_cast<uint64_t>(e.address))) return out;
    for (const NtfsFileReader::NamedData& n : reader_.namedData()) {
      Stream s;
      // The length is passed in bytes, two for each UTF-16 unit.
      s.name = decodeToUtf8(n.name.data(), kTextEncodingUtf16LE,
                            static_cast<ptrdiff_t>(n.name.size() * 2));
      s.size = n.info.size;
      s.extents = extentsOf_(n.info);
      out.push_back(std::move(s));
    }
  } catch (const std::logic_error&) {
    return {};
  }
  return out;
}

// Turns runs into extents in file order. Equal stored and clusters make a plain extent: 4 clusters
// of 8 sectors of 512 bytes are 16384 bytes. Lost runs come next, then a nonzero stored that
// differs, such as 5 of 16, is compressed, and zero stored is a hole. A resident value whose
// record has no place gives an empty list.
std::vector<MediaExtent> NTFSMapImpl::extentsOf_(const DataInfo& d) {
  std::vector<MediaExtent> out;
  const uint64_t ss = drive_.sectorSize(), spc = drive_.sectorsPerCluster();
  if (d.resident) {
    const int64_t lba = addressToLba(static_cast<int64_t>(d.valueRecord));
    if (lba < 0) return out;
    out.reserve(2);  // one allocation per file, not one per extent
    // The first extent names the record's place and size, the second the value's offset and length
    // within it, so the two must stay together and in this order.
    out.push_back(MediaExtent::ntfsResidentInit(static_cast<uint64_t>(lba),
                                                static_cast<uint32_t>(reader_.cache().recordBytes())));
    out.push_back(MediaExtent::ntfsResidentData(d.valueOffset, static_cast<uint32_t>(d.size)));
    return out;
  }
  bool compressedSeen = false;
  out.reserve(d.runs.size());
  for (const Run& run : d.runs) {
    const uint64_t bytes = mulSat(mulSat(run.clusters, spc), ss);
    if (run.stored != 0 && run.stored == run.clusters) {
      const uint64_t lba = drive_.clusterToLba(run.firstCluster);
      // A run outside the volume has no place on the medium: it reads as zeros, so the
      // rest of the file keeps its offsets.
      if (lba == UINT64_MAX)
        addSparse(out, bytes);
      else
        out.push_back(MediaExtent::plain(mulSat(lba, ss), bytes));
    } else if (run.lost()) {
      // Clusters whose record could not be read: filled and named by the copy, not zeros.
      if (!out.empty() && out.back().isLost())
        out.back().length = addSat(out.back().length, bytes);
      else
        out.push_back(MediaExtent::lost(bytes));
    } else if (run.stored != 0) {
      // Compressed extents carry cluster numbers only. The volume's start and cluster size they
      // depend on are given once, ahead of the first of them.
      if (!compressedSeen) {
        out.push_back(MediaExtent::ntfsCompressedInit(drive_.params().startingLba,
                                                      static_cast<uint32_t>(spc)));
        compressedSeen = true;
      }
      // Both counts are capped, because a plain cast would turn 65536 into 0.
      out.push_back(MediaExtent::ntfsCompressedData(
          run.firstCluster, static_cast<uint16_t>(std::min<uint64_t>(run.stored, 0xFFFF)),
          static_cast<uint16_t>(std::min<uint64_t>(run.clusters, 0xFFFF))));
    } else {
      addSparse(out, bytes);
    }
  }
  return out;
}

// Returns -1 for a negative address, a record without a place, or an LBA too large for the signed
// result.
int64_t NTFSMapImpl::addressToLba(int64_t address) {
  if (address < 0) return -1;
  const uint64_t lba = reader_.recordLba(static_cast<uint64_t>(address));
  return lba == UINT64_MAX || lba > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(lba);
}

std::ostream& NTFSMapImpl::describeStatus(std::ostream& out, Position, const Elem& e, bool mask) {
  out << "---\n";
  // Collected in a string first, so that the mask and the closing newline apply to the whole dump.
  std::ostringstream text;
  if (e.address >= 0) reader_.dumpRecord(text, static_cast<uint64_t>(e.address));
  std::string s = text.str();
  if (!s.empty() && s.back() != '\n') s += '\n';
  out << (mask ? digitMask(s) : s) << "---\n";
  return out;
}

void NTFSMapImpl::describeParameters(std::ostream& out, bool mask) {
  std::ostringstream text;
  text << drive_.params();
  out << "NTFS Drive Parameters" << ":\n" << (mask ? digitMask(text.str()) : text.str());
}

// Works out which record number the run starts at, or -1 if no record tells. The reader's runlist
// is replaced by this run alone and stays so, which makes record i the i-th of the run: if it says
// it is number m, the run starts at m - i, so record 3 saying 503 votes for 500.
int64_t NTFSMapImpl::recordIndexOfRun(NtfsFileReader& reader, const Run& run) {
  NTFSDrive* drive = reader.drive();
  const uint64_t spr = drive->sectorsPerRecord();
  if (spr == 0) return -1;
  reader.setMftRunlist({run});
  const uint64_t records = mulSat(run.clusters, drive->sectorsPerCluster()) / spr;
  // Records that were never given their number (a formatter leaves some reserved records
  // with 0 there) would place the whole run wrongly: several records vote, the most common
  // answer wins and the earliest answer breaks a tie.
  constexpr int kVotes = 8;
  std::map<int64_t, int> votes;
  int64_t best = -1;
  int cast = 0;
  auto vote = [&](int64_t answer) {
    const int n = ++votes[answer];
    // The strict comparison keeps the current leader on a tie; answers 500, 0, 500 end with 500.
    if (best < 0 || n > votes[best]) best = answer;
    ++cast;
  };
  std::vector<Elem> index;
  for (uint64_t i = 0; i < records && cast < kVotes; ++i) {
    if (!reader.openRecord(i)) continue;
    const int64_t m = reader.recordNumberInHeader();
    // A number below i would put the run's start before record 0, so it is ignored and the names
    // are tried instead.
    if (m >= 0 && static_cast<uint64_t>(m) >= i) {
      vote(m - static_cast<int64_t>(i));
      continue;
    }
    Elem e;
    if (!reader.getNodeInfo(e)) continue;
    bool named = false;
    // Without a usable number, the record is looked up by kind and name in the last folder listing
    // read from this same run, whose entries carry record numbers.
    for (const Elem& listed : index)
      if (listed.has(Elem::DIRECTORY) == e.has(Elem::DIRECTORY) && listed.name == e.name &&
          listed.address >= static_cast<int64_t>(i)) {
        vote(listed.address - static_cast<int64_t>(i));
        named = true;
        break;
      }
    if (!named && e.has(Elem::DIRECTORY)) {
      std::vector<Elem> entries;
      // The older listing is kept when the new one cannot be read.
      if (reader.readIndex(entries)) index.swap(entries);
    }
  }
  return best;
}

} // namespace tree
