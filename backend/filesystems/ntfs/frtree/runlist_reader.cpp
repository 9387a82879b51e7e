/*
 * Serves sector reads of an attribute by translating attribute positions into drive positions
 * through a list of runs. A read first takes what it can from the decoded unit in the cache, then
 * walks the runs from the saved position and fills the buffer by zeroing, by a drive read or by
 * decoding a unit into that same cache. setRuns has to come first, since it loads the runs and
 * drops the position and cache that belonged to the old ones. The position and the cache are
 * shared state changed by reads, so one reader serves one caller at a time. The bit set at the end
 * stands apart and keeps a running count of its set bits.
 */
#include "backend/filesystems/ntfs/frtree/runlist_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "backend/codecs/lznt1.h"

namespace {

constexpr uint64_t kUnitClusters = 16;
// Upper bound on the pieces one read may be split into, so that a damaged run list cannot keep it
// looping.
constexpr int kMaxSteps = 1000000;

// a × b, or all ones when the product does not fit.
uint64_t mulSat(uint64_t a, uint64_t b) {
  // The product is formed in 128 bits, where two 64-bit factors cannot overflow, so the comparison
  // sees its true size.
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
}
uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

} // namespace

uint64_t ClusterGeometry::toLba(uint64_t lcn) const {
  if (lcn >= clusterCount) return UINT64_MAX;
  return startingLba + lcn * sectorsPerCluster;
}

bool ClusterGeometry::holds(uint64_t lcn, uint64_t sectors) const {
  if (lcn >= clusterCount || sectorsPerCluster == 0) return false;
  // Rounds up without adding to sectors first, which could wrap: 9 sectors at 8 per cluster give 1
  // + 1 = 2 clusters.
  const uint64_t clusters = sectors / sectorsPerCluster + (sectors % sectorsPerCluster != 0);
  return clusters <= clusterCount - lcn;
}

RunlistReader::RunlistReader(Drive* drive, const ClusterGeometry& geometry)
    : drive_(drive), geometry_(geometry), sectorSize_(drive->sectorSize()),
      sectorsPerCluster_(geometry.sectorsPerCluster),
      clusterBytes_(sectorSize_ * sectorsPerCluster_),
      unitSectors_(kUnitClusters * sectorsPerCluster_), unitBytes_(unitSectors_ * sectorSize_) {}

// Leaves the cache alone, so a read that goes backwards can still be served from the decoded unit.
// An all-ones unitStartIndex_ means that no run of an open unit has been passed yet.
void RunlistReader::rewind() {
  currentVcn_ = 0;
  currentIndex_ = 0;
  unitStartIndex_ = UINT32_MAX;
}

void RunlistReader::setRuns(const std::vector<Run>& runs) {
  runs_ = runs;
  rewind();
  cachedUnitStart_ = UINT64_MAX;
  cachedUnitSectors_ = 0;
}

// A miss is not a failure: outside the cached unit the result is true with served at 0, and the
// caller goes on to the runs.
bool RunlistReader::serveFromCache(uint64_t first, uint64_t count, uint8_t* buffer,
                                   uint64_t& served) {
  served = 0;
  if (cachedUnitStart_ == UINT64_MAX || first < cachedUnitStart_ ||
      first - cachedUnitStart_ >= unitSectors_)
    return true;
  const uint64_t o = first - cachedUnitStart_;
  // With 128-sector units, a unit cached at 128 and a request for 10 sectors from 250, o is 122
  // and n is 6; the other 4 belong to the next unit. If the unit decoded to just 124 sectors, 122
  // + 6 exceeds that and the request fails.
  const uint64_t n = std::min(unitSectors_ - o, count);
  if (o + n > cachedUnitSectors_) return false;
  std::memcpy(buffer, unitCache_.get() + o * sectorSize_, n * sectorSize_);
  served = n;
  return true;
}

// Gathers the stored clusters of all the unit's runs into work_, then decodes them in one go,
// since the compressed data continues across run boundaries. If a piece cannot be read, the part
// before it is still decoded.
void RunlistReader::decompressUnit(uint64_t unitFirst, uint32_t s, uint32_t t) {
  if (!unitCache_) {
    unitCache_ = std::make_unique<uint8_t[]>(unitBytes_);
    work_ = std::make_unique<uint8_t[]>(unitBytes_);
  }
  uint64_t total = 0, read = 0;
  for (uint32_t i = s; i <= t; ++i) {
    total += runs_[i].stored;
    // work_ holds exactly one unit, so this must be checked before the read that would write past
    // its end.
    if (total > kUnitClusters) throw std::logic_error("frtree/RunlistReader:150");
    const uint64_t sectors = runs_[i].stored * sectorsPerCluster_;
    if (!geometry_.holds(runs_[i].firstCluster, sectors) ||
        !drive_->readSectors(geometry_.toLba(runs_[i].firstCluster), sectors,
                             work_.get() + read * clusterBytes_))
      break;
    read += runs_[i].stored;
  }
  uint32_t produced = 0;
  if (read != 0) {
    uint32_t sourcePos = 0;
    ntfs::decodeLznt1Unit(MutableByteView(unitCache_.get(), static_cast<uint32_t>(unitBytes_)), produced,
                          ByteView(work_.get(), static_cast<uint32_t>(read * clusterBytes_)),
                          sourcePos);
    // Pads to a whole sector: 1000 bytes produced with 512-byte sectors become 1024, with the last
    // 24 zeroed. Otherwise bytes of the previously cached unit would show through.
    const uint64_t padded = (produced + sectorSize_ - 1) / sectorSize_ * sectorSize_;
    std::memset(unitCache_.get() + produced, 0, padded - produced);
    produced = static_cast<uint32_t>(padded);
  }
  // Recorded even when nothing was decoded. The unit then counts as cached with 0 sectors, and
  // later reads in it fail at once instead of going to the drive again.
  cachedUnitStart_ = unitFirst;
  cachedUnitSectors_ = produced / sectorSize_;
}

bool RunlistReader::read(uint64_t first, uint64_t count, uint8_t* buffer) {
  driveFailed_ = false;
  uint64_t served = 0;
  if (!serveFromCache(first, count, buffer, served)) return false;
  first += served, count -= served, buffer += served * sectorSize_;
  if (count == 0) return true;

  // The search below moves forward only, so a target before the current run needs a restart from
  // the first one.
  if (first / sectorsPerCluster_ < currentVcn_) rewind();
  for (int step = 0; step < kMaxSteps; ++step) {
    const uint64_t v = first / sectorsPerCluster_;
    // The run holding v, from where the last search stopped.
    for (;;) {
      if (currentIndex_ >= runs_.size()) return false;
      const Run& r = runs_[currentIndex_];
      // A run of zero clusters adds stored data without advancing the position. The first one is
      // remembered as the unit's start: runs of (0 clusters, 3 stored) and (16 clusters, 2 stored)
      // are decoded together as indexes 0 to 1.
      if (r.clusters == 0) {
        if (unitStartIndex_ == UINT32_MAX) unitStartIndex_ = currentIndex_;
        ++currentIndex_;
        continue;
      }
      if (v < addSat(currentVcn_, r.clusters)) break;
      currentVcn_ = addSat(currentVcn_, r.clusters);
      unitStartIndex_ = UINT32_MAX;
      ++currentIndex_;
    }
    const Run& r = runs_[currentIndex_];
    uint64_t n = 0;
    if (r.stored != 0 && r.stored != r.clusters) {
      // Closes a compressed unit.
      const uint64_t unitFirst = mulSat(currentVcn_, sectorsPerCluster_);
      if (cachedUnitStart_ != unitFirst)
        decompressUnit(unitFirst,
                       unitStartIndex_ == UINT32_MAX ? currentIndex_ : unitStartIndex_,
                       currentIndex_);
      // n is 0 when first lies beyond the 16 clusters a unit can cover; going on would repeat the
      // same step without progress.
      if (!serveFromCache(first, count, buffer, n) || n == 0) return false;
    } else {
      const uint64_t runEnd = mulSat(addSat(currentVcn_, r.clusters), sectorsPerCluster_);
      n = std::min(runEnd - first, count);
      // Keeps one transfer's byte count within 32 bits; at 512 bytes per sector that is 8388607
      // sectors, and the next step takes the rest.
      if (mulSat(n, sectorSize_) > UINT32_MAX) n = UINT32_MAX / sectorSize_;
      if (r.lost()) {
        // Clusters whose place was held by a record that could not be read: not zeros.
        return false;
      } else if (r.stored == 0) {
        std::memset(buffer, 0, n * sectorSize_);
      } else {
        const uint64_t lba = geometry_.toLba(r.firstCluster);
        if (lba == UINT64_MAX) return false;
        // Offset into the run in sectors: sector 100, in a run starting at cluster 10 with 8
        // sectors per cluster, is 100 - 80 = 20.
        const uint64_t at = first - currentVcn_ * sectorsPerCluster_;
        if (!drive_->readSectors(addSat(lba, at), n, buffer)) {
          driveFailed_ = true;
          return false;
        }
      }
    }
    count -= n;
    if (count == 0) return true;
    first += n;
    buffer += n * sectorSize_;
  }
  return false;
}

// Rounds up to whole bytes, so 10 bits take 2. make_unique zeroes the array, which agrees with a
// set count of 0.
Bitmap::Bitmap(uint64_t bitCount)
    : bits_(std::make_unique<uint8_t[]>((bitCount + 7) / 8)), bitCount_(bitCount) {}

Bitmap::Bitmap(const Bitmap& other) : Bitmap(other.bitCount_) {
  std::memcpy(bits_.get(), other.bits_.get(), (bitCount_ + 7) / 8);
  setCount_ = other.setCount_;
}

Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this != &other) {
    // The copy is made before anything changes, so a failed allocation leaves this bitmap as it
    // was.
    Bitmap copy(other);
    bits_.swap(copy.bits_);
    bitCount_ = copy.bitCount_;
    setCount_ = copy.setCount_;
  }
  return *this;
}

bool Bitmap::get(uint64_t i) const {
  if (i >= bitCount_) throw std::logic_error("frtree/Bitmap:71");
  return (bits_[i / 8] >> (i % 8)) & 1;
}

bool Bitmap::set(uint64_t i, bool value) {
  // get also does the range check, so the writes below stay inside the array. The count moves only
  // when the bit really changes.
  const bool previous = get(i);
  if (previous == value) return previous;
  if (value) {
    bits_[i / 8] = static_cast<uint8_t>(bits_[i / 8] | (1u << (i % 8)));
    ++setCount_;
  } else {
    bits_[i / 8] = static_cast<uint8_t>(bits_[i / 8] & ~(1u << (i % 8)));
    --setCount_;
  }
  return previous;
}
