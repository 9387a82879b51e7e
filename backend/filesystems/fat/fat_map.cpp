/*
 * Builds the directory tree of a FAT volume and reads file data through it, and separately decides
 * which FAT sectors should come from the mirror copy. The constructor reads the root at once,
 * further directories are read when a node is loaded, and a recovery pass then turns clusters
 * found by scanning into extra nodes. Both load and recovery go through one directory-reading
 * helper, and the drive's bitmap of used clusters keeps recovery from repeating work. File reads
 * follow the FAT chain first and then assume consecutive clusters. The single cluster buffer and
 * the chain cursor are shared state, so reads on one map must not overlap.
 */
#include "backend/filesystems/fat/fat_map.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "backend/filesystems/fat/fat_copy_choice.h"
#include "backend/filesystems/ntfs/frtree/disk_layout.h"
#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"

namespace tree {

namespace {

// Data clusters are numbered from 2, so key 1 for a fixed root can't collide with a directory's
// first cluster. With no fixed root entries, the key is the root's own cluster.
int64_t rootKeyOf(const FAT_FS_PARAMS& p) {
  return p.rootDirectoryEntries != 0 ? 1 : static_cast<int64_t>(p.rootDirectoryCluster);
}

// Adding the remainder test instead of b - 1 avoids overflow for large a: ceilDiv(1025, 512) is 2
// + 1 = 3. b must not be zero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

} // namespace

// The initialisers depend on the declaration order in the class: unreadable_ must exist before
// drive_ receives its address, and both size factors before bytesPerCluster_ and the buffer sized
// from it.
FATMapImpl::FATMapImpl(std::shared_ptr<dt::Driver> driver, const FAT_FS_PARAMS& params,
                       const Bitmap& choice, const UnreadableList& unreadable,
                       const std::map<uint64_t, FatDirectoryRun>& found)
    : MapImpl(rootKeyOf(params), true, true), unreadable_(unreadable),
      drive_(driver, params, choice, &unreadable_), sectorSize_(driver->sectorSize()),
      sectorsPerCluster_(params.sectorsPerCluster), bytesPerCluster_(sectorSize_ * sectorsPerCluster_),
      cluster_(bytesPerCluster_, 0), found_(found) {
  Node root;
  root.setState(Node::ATTACHED);
  drive_.readRootDirectory(root);
  root.setParentKey(kRootKey);
  insertNode(rootKey(), std::move(root));
}

FATMapImpl::~FATMapImpl() = default;

void FATMapImpl::readDirNode(int64_t key, Node& node, Elem& self, bool requireDots) {
  bool deleted = false;
  const bool ok = key >= 0 && drive_.readDirectory(static_cast<uint64_t>(key), node, deleted,
                                                   requireDots, false, true);
  // FAT writes cluster 0 in the ".." entry of a directory that sits directly in the root, so 0 is
  // translated to the key under which the root is stored.
  if (node.parentKey() == 0) node.setParentKey(rootKey());
  self = Elem("", key, -1, -1, -1);
  self.setFlag(Elem::DIRECTORY, true);
  self.setFlag(Elem::DELETED, deleted);
  self.setFlag(Elem::INVALID_DIRECTORY, !ok);
  self.setLink(Elem::FROM);
}

Node& FATMapImpl::loadNode(int64_t key, Elem& self) {
  Node q;
  q.setState(Node::ATTACHED);
  q.setParentKey(kNoKey);
  readDirNode(key, q, self, true);
  return addPendingNode(key, std::move(q));
}

bool FATMapImpl::canLink(const Elem& listed, const Elem& self) {
  return listed.has(Elem::DIRECTORY) && self.has(Elem::DIRECTORY) &&
         !self.has(Elem::INVALID_DIRECTORY);
}

// A live entry beats a deleted one whatever their times. Otherwise the later time wins, compared
// as unsigned 32-bit values, and a tie goes to the candidate.
bool FATMapImpl::isPreferred(const Elem& candidate, const Elem& current) {
  const bool a = candidate.has(Elem::DELETED), b = current.has(Elem::DELETED);
  if (a != b) return !a;
  return static_cast<uint32_t>(candidate.time) >= static_cast<uint32_t>(current.time);
}

// Directories and empty files are skipped and keep the status they had. For the others the chain
// is checked against the size in whole sectors: 1000 bytes with 512-byte sectors need 2.
void FATMapImpl::checkStatuses(Node& node) {
  for (Elem& e : node.elems()) {
    if (e.has(Elem::DIRECTORY) || e.size == 0) continue;
    bool unreadable = false;
    const bool ok = drive_.checkChain(static_cast<uint64_t>(e.address) & 0xFFFFFFFFu,
                                      ceilDiv(static_cast<uint64_t>(e.size), sectorSize_),
                                      e.has(Elem::DELETED), unreadable);
    e.setFatStatus(ok ? Elem::GOOD_IN_FAT : Elem::BAD_IN_FAT);
    e.setFlag(Elem::HAS_UNREADABLE, unreadable);
  }
  node.setState(Node::STATUSES_CHECKED);
}

// Works in two passes: the scanned runs are first trimmed to cluster ranges, then each cluster
// still unused is recovered.
void FATMapImpl::analyzeFoundFiles() {
  const FAT_FS_PARAMS& p = drive_.params();
  const uint64_t dataStart = p.dataClusterLba;
  const uint64_t dataEnd = dataStart + drive_.clusterCount() * sectorsPerCluster_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& [lba, run] : found_) {
    // The map is ordered by LBA, so no later run can lie inside the data area either.
    if (lba >= dataEnd) break;
    uint64_t start = lba, count = run.sectorCount;
    bool dots = run.startsWithDots;
    // A run that begins before the data area loses its front, and with it the sector holding the
    // dot entries. With dataStart 100, a run of 10 sectors at 96 becomes 6 sectors at 100.
    if (start < dataStart) {
      if (start + count <= dataStart) continue;
      count -= dataStart - start;
      start = dataStart;
      dots = false;
    }
    // Without dot entries the only evidence of a directory's start is cluster alignment. With
    // them, the cluster named by the "." entry must map to exactly this sector, which rejects
    // stale copies lying elsewhere.
    if (!dots) {
      if ((start - dataStart) % sectorsPerCluster_ != 0) continue;
    } else if (drive_.clusterToLba(run.dotCluster) != static_cast<int64_t>(start)) {
      continue;
    }
    count = std::min(count, dataEnd - start);
    // Ranges hold zero-based cluster indexes, rounded up at the end: with 8 sectors per cluster, 9
    // sectors starting 16 into the data area give index 2 and count 2.
    ranges.emplace_back((start - dataStart) / sectorsPerCluster_, ceilDiv(count, sectorsPerCluster_));
  }
  // Bit i stands for cluster i + 2. The bitmap is a live reference tested just before each
  // recovery, so clusters claimed by an earlier one are not read again.
  Bitmap& used = drive_.usedClusters();
  for (const auto& [first, count] : ranges)
    for (uint64_t i = first; i < first + count && i < used.bitCount(); ++i)
      if (!used.get(i)) recoverDirectory(i + 2);
}

// Dot entries are not required here, because a run may be a later fragment of a directory. A
// cluster that yields no entries leaves the tree unchanged.
void FATMapImpl::recoverDirectory(uint64_t cluster) {
  const int64_t key = static_cast<int64_t>(cluster);
  Node q;
  q.setState(Node::ATTACHED);
  q.setParentKey(kNoKey);
  Elem self;
  readDirNode(key, q, self, false);
  if (q.elemCount() == 0) return;
  // The key may already have a node. Its linked subdirectories are carried into the new contents
  // before the old list is overwritten, and its parent key is kept, so its place in the tree
  // survives.
  if (Node* r = findNode(key)) {
    for (const Elem& e : r->elems())
      if (e.has(Elem::DIRECTORY) && (e.link() == Elem::GOOD || e.link() == Elem::FROM))
        linkElem(key, q, e, 0, false);
    q.setParentKey(r->parentKey());
    r->setState(q.state());
    r->setParentKey(q.parentKey());
    r->elems() = std::move(q.elems());
  } else {
    Node& stored = addPendingNode(key, std::move(q));
    attachNode(&stored, self);
  }
  showNodePath(key);
}

// A cursor remembers the last position, so sequential reads cost one step per cluster; another
// start or a smaller k begins again. Mode 0 follows the FAT, 1 counts consecutive clusters and 2
// means nothing is left. For a chain 5, 9, end, k = 0 to 3 gives 5, 9, 10, 11.
uint64_t FATMapImpl::chainCluster(uint64_t a, uint64_t k) {
  FatsReader& fats = drive_.fats();
  if (a != cursorStart_ || k < cursorSteps_) {
    cursorStart_ = cursorCurrent_ = a;
    cursorSteps_ = 0;
    cursorMode_ = fats.isValidCluster(a) ? 0 : 2;
  }
  if (cursorMode_ == 2) return 0;
  while (cursorSteps_ < k) {
    // No chain is longer than the volume has clusters: a loop in the FAT ends here.
    if (cursorSteps_ >= fats.clusterBound()) cursorMode_ = 2;
    if (cursorMode_ == 0) {
      const uint32_t v = fats.nextCluster(cursorCurrent_);
      if (fats.isValidCluster(v)) {
        cursorCurrent_ = v;
      } else {
        cursorMode_ = 1;
      }
    }
    // Runs in the same pass that found the chain's end, so that pass still advances by one cluster
    // and the step count stays in line with the position.
    if (cursorMode_ == 1 && cursorSteps_ < k) {
      if (!fats.isValidCluster(cursorCurrent_ + 1)) cursorMode_ = 2;
      else cursorCurrent_ += 1;
    }
    if (cursorMode_ == 2) return 0;
    ++cursorSteps_;
  }
  return cursorCurrent_;
}

// Returns the full length after clamping to the file size, or -5 if any cluster is missing or
// unreadable; a partial count is never reported, though the buffer may already be partly filled. A
// negative size means no clamping.
int64_t FATMapImpl::readFileData(const Elem& e, void* buffer, uint64_t length, uint64_t offset) {
  if (length == 0 || e.address < 0) return e.address < 0 && length != 0 ? -5 : 0;
  // Bytes past the end of the file are not the file's.
  if (e.size >= 0) {
    const uint64_t size = static_cast<uint64_t>(e.size);
    if (offset >= size) return 0;
    length = std::min(length, size - offset);
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // With 4096-byte clusters, offset 5000 gives k = 1 and in = 904; in applies to the first cluster
  // only.
  uint64_t k = offset / bytesPerCluster_, in = offset % bytesPerCluster_, done = 0;
  while (done < length) {
    const uint64_t c = chainCluster(static_cast<uint64_t>(e.address), k);
    if (c == 0) return -5;
    const uint64_t want = length - done;
    // Reads start at the cluster's first sector, so the bytes skipped count too: in = 904 and want
    // = 100 need 2 sectors of 512 bytes.
    const uint64_t sectors = std::min(sectorsPerCluster_, ceilDiv(in + want, sectorSize_));
    if (!drive_.readCluster(c, cluster_.data(), sectors)) return -5;
    const uint64_t n = std::min(bytesPerCluster_ - in, want);
    std::memcpy(out + done, cluster_.data() + in, n);
    done += n;
    in = 0;
    ++k;
  }
  return static_cast<int64_t>(length);
}

// Unlike readFileData, a bad cluster does not stop the copy: filler takes its place, so the sink
// receives exactly the file's size and later data keeps its offset.
bool FATMapImpl::readFile(DataSink& sink, void* argument, const Elem& e) {
  sink.begin(FileHeader{e.name, e.size, e.time}, argument);
  FatsReader& fats = drive_.fats();
  uint64_t left = e.size > 0 ? static_cast<uint64_t>(e.size) : 0;
  uint64_t c = e.address < 0 ? 0 : static_cast<uint64_t>(e.address);
  bool chain = true;
  while (left > 0) {
    const int64_t lba = drive_.clusterToLba(c);
    // Clusters 0 and 1 are excluded from this shortcut because counting up from them still reaches
    // real data clusters.
    if (!chain && c >= 2 && (lba < 0 || static_cast<uint64_t>(lba) >= drive_.driver()->sectorCount())) {
      // Past the volume's last cluster or the medium's end with no chain to follow: every
      // cluster from here on is one no read can reach, so filler. A damaged entry can claim
      // gigabytes: the filler is made once, and only the cancel check is asked per cluster.
      fillUnreadable(cluster_.data(), std::min(bytesPerCluster_, left));
      for (uint64_t bytes = 0; left > 0; left -= bytes) {
        drive_.checkInterrupted();
        bytes = std::min(bytesPerCluster_, left);
        sink.write(cluster_.data(), bytes);
      }
      break;
    }
    const uint64_t bytes = std::min(bytesPerCluster_, left);
    const uint64_t sectors = bytes == bytesPerCluster_ ? sectorsPerCluster_ : ceilDiv(left, sectorSize_);
    if (!(fats.isValidCluster(c) && drive_.readCluster(c, cluster_.data(), sectors)))
      fillUnreadable(cluster_.data(), bytes);
    sink.write(cluster_.data(), bytes);
    left -= bytes;
    // Leaving here avoids looking up the FAT entry of the last cluster, whose value no longer
    // matters.
    if (left == 0) break;
    if (chain) {
      const uint32_t v = fats.nextCluster(c);
      if (fats.clusterKind(v) == kFatEntryNext) {
        c = v;
        continue;
      }
      // Once the chain breaks it is not resumed: the rest is taken from the clusters that follow
      // on disk, even if their FAT entries point elsewhere.
      chain = false;
    }
    ++c;
  }
  sink.end();
  return true;
}

int64_t FATMapImpl::addressToLba(int64_t address) {
  return drive_.clusterToLba(static_cast<uint64_t>(address) & 0xFFFFFFFFu);
}

std::ostream& FATMapImpl::describeStatus(std::ostream& out, Position position, const Elem& e,
                                         bool mask) {
  std::ostringstream text;
  text << "FAT Status" << ":\t";
  if (e.fatStatus() == Elem::GOOD_IN_FAT) text << "GOOD_IN_FAT";
  else if (e.fatStatus() == Elem::BAD_IN_FAT) text << "BAD_IN_FAT";
  text << "\n";
  drive_.describeEntry(text, position.key, e);
  out << "---\n" << (mask ? digitMask(text.str()) : text.str()) << "---\n";
  return out;
}

void FATMapImpl::describeParameters(std::ostream& out, bool mask) {
  std::ostringstream text;
  text << drive_.params();
  out << "FAT Drive Parameters" << ":\n" << (mask ? digitMask(text.str()) : text.str());
}

} // namespace tree

// ---------------------------------------------------------------------------------------

void analyzeFats(Bitmap& choice, const dt::Driver& driver, const FAT_FS_PARAMS& params,
                 InterfaceCallback* callback) {
  UsesInterfaceCallback status;
  status.setInterfaceCallback(callback);
  const uint64_t ss = driver.sectorSize();
  uint64_t chunk = driver.number(dt::kAttrSectors, 63);
  // The transfer size falls back to 63 sectors if unusable; a block of 256 is then read as four
  // pieces of 63 and one of 4.
  if (chunk == 0 || chunk > 256) chunk = 63;
  uint64_t differ = 0;
  const std::string tail = " sectors differ in FAT and FAT Mirror";
  status.showStatus(0, "0" + tail);
  const int type = fatTypeOfFatSize(params.sectorsPerFat);
  // Each early return leaves choice as it was passed in, so no sector is switched to the mirror.
  if (type < 1 || type > 3 || params.sectorsPerCluster == 0 || ss == 0) return;
  if (params.dataClusterLba >= params.startingLba + params.totalSectors) return;
  // Cluster numbers start at 2, so this is one past the last: 100 clusters are numbered 2 to 101
  // and bound is 102.
  const uint64_t bound = params.clusterCount() + 2;
  constexpr uint64_t kBlock = 256;
  // Capping at the bitmap's size keeps every sector number passed to choice.set within range.
  const uint64_t spf = std::min<uint64_t>(params.sectorsPerFat, choice.bitCount());
  // A block of sectors at a time, a small FAT in buffers of its own size.
  const uint64_t blockSectors = std::min(kBlock, spf);
  std::vector<uint8_t> fat(blockSectors * ss), mirror(blockSectors * ss);
  for (uint64_t first = 0; first < spf; first += kBlock) {
    const uint64_t count = std::min(kBlock, spf - first);
    for (uint64_t off = 0; off < count; off += chunk) {
      const uint64_t n = std::min(chunk, count - off);
      // A failed read is zeroed so that bytes left in the buffer from the previous block are not
      // compared as if they belonged to this one.
      if (!driver.read(params.fatLba + first + off, n, fat.data() + off * ss))
        std::memset(fat.data() + off * ss, 0, n * ss);
      if (!driver.read(params.fatMirrorLba + first + off, n, mirror.data() + off * ss))
        std::memset(mirror.data() + off * ss, 0, n * ss);
      status.checkInterrupted();
    }
    for (uint64_t s = 0; s < count; ++s) {
      if (std::memcmp(fat.data() + s * ss, mirror.data() + s * ss, ss) == 0) continue;
      ++differ;
      status.showStatus(0, std::to_string(differ) + tail);
      const uint64_t sector = first + s;
      uint64_t lo, hi;
      // Two FAT12 entries share 3 bytes, so both limits are rounded down to an even entry and a
      // pair is never split. For 512-byte sectors, sector 1 covers entries 340 to 681; entry 340
      // starts at byte 510, in the sector before.
      if (type == 1) {
        lo = (2 * sector * ss / 3) & ~uint64_t{1};
        hi = (2 * (sector + 1) * ss / 3) & ~uint64_t{1};
      } else {
        // Here entries fill sectors exactly: with 512 bytes, sector 1 holds entries 256 to 511 at
        // width 2, or 128 to 255 at width 4.
        const uint64_t width = type == 2 ? 2 : 4;
        lo = sector * ss / width;
        hi = (sector + 1) * ss / width;
      }
      // Entries 0 and 1 are reserved and describe no cluster, so they take no part in the scoring.
      lo = std::max<uint64_t>(lo, 2);
      bool last = false;
      // Entries from bound onwards belong to no cluster. The range is cut there, and the
      // comparison ends once this sector is judged.
      if (hi >= bound) {
        hi = bound;
        last = true;
      }
      // The views span the whole block, not one sector, and firstByte tells the scorer where in
      // the FAT the block begins.
      const uint32_t held = static_cast<uint32_t>(count * ss);
      const uint64_t firstByte = first * ss;
      const FatSoundness f = scoreFatEntries(type, ByteView(fat.data(), held), firstByte, lo, hi, bound);
      const FatSoundness m = scoreFatEntries(type, ByteView(mirror.data(), held), firstByte, lo, hi, bound);
      if (mirrorIsSounder(f, m)) choice.set(sector, true);
      if (last) return;
    }
  }
}
