#include "backend/engine/raid_layout_evidence.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "backend/codecs/ntfs_record.h"
#include "backend/filesystems/apfs/block_classifier.h"
#include "backend/filesystems/apfs/btree_parser.h"
#include "backend/filesystems/apfs/drive_parser.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/superblocks.h"
#include "backend/filesystems/apfs/tree_records.h"
#include "backend/filesystems/exfat/exfat_file_system.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/media/partition_map.h"
#include "common/byte_order.h"
#include "common/byte_view.h"

namespace TL {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads of the candidate set, within the set and within the judgement's budget.
class SetReader {
public:
  SetReader(const RaidReadAt& read, int64_t size) : read_(read), size_(size) {}

  // Exactly count bytes at pos into out; false when they are not all there or the budget
  // is spent.
  bool read(int64_t pos, int64_t count, Bytes& out) {
    if (pos < 0 || count < 0 || pos > size_ || count > size_ - pos) return false;
    if (count > kEvidenceReadBudget - used_) return false;
    used_ += count;
    out.resize(static_cast<size_t>(count));
    int64_t done = 0;
    while (done < count) {
      const int32_t piece = static_cast<int32_t>(std::min<int64_t>(count - done, 1 << 20));
      const int got = read_(pos + done, out.data() + done, piece);
      if (got != piece) return false;
      done += piece;
    }
    return true;
  }
  int64_t size() const { return size_; }
  bool spent() const { return used_ >= kEvidenceReadBudget; }

private:
  const RaidReadAt& read_;
  int64_t size_;
  int64_t used_ = 0;
};

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

bool powerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

void tally(RaidLayoutEvidence& e, bool good) { (good ? e.agree : e.disagree) += 1; }

constexpr uint32_t kApfsCheckpointMap = 12;
constexpr uint32_t kHfsVariableIndexKeys = 0x4;  // a B-tree header's attribute
constexpr size_t kMaxContentFiles = 64;          // files whose content is judged
constexpr int64_t kMaxContentBytes = 4LL << 20;  // of each, from its start

// ---- NTFS ----

struct Run {
  int64_t lcn;  // -1: sparse
  int64_t clusters;
};

// Decodes a runlist that starts at offset of the record and must end inside it. Empty on
// damage.
std::vector<Run> decodeRuns(const ByteView& rec, uint32_t offset) {
  std::vector<Run> runs;
  int64_t lcn = 0;
  uint32_t at = offset;
  while (runs.size() < 4096) {
    const uint8_t header = rec.getU8(at);
    if (header == 0) return runs;
    const uint32_t lengthBytes = header & 0x0F;
    const uint32_t offsetBytes = header >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8) return {};
    rec.checkRange(at + 1, lengthBytes + offsetBytes);
    uint64_t length = 0;
    for (uint32_t i = 0; i < lengthBytes; ++i) length |= static_cast<uint64_t>(rec.peekU8(at + 1 + i)) << (8 * i);
    int64_t delta = 0;
    if (offsetBytes > 0) {
      uint64_t raw = 0;
      for (uint32_t i = 0; i < offsetBytes; ++i)
        raw |= static_cast<uint64_t>(rec.peekU8(at + 1 + lengthBytes + i)) << (8 * i);
      if (offsetBytes < 8 && (raw >> (8 * offsetBytes - 1)) & 1) raw |= ~0ULL << (8 * offsetBytes);
      delta = static_cast<int64_t>(raw);
    }
    if (length == 0 || length > (1ULL << 40)) return {};
    if (offsetBytes > 0) {
      if ((delta > 0 && lcn > INT64_MAX / 2 - delta) || (delta < 0 && lcn < -(INT64_MAX / 2) - delta)) return {};
      lcn += delta;
      if (lcn < 0) return {};
    }
    runs.push_back({offsetBytes > 0 ? lcn : -1, static_cast<int64_t>(length)});
    at += 1 + lengthBytes + offsetBytes;
  }
  return {};
}

// Reads count bytes at byte offset `from` of a non-resident stream laid out by runs; false
// for a range the runs do not hold (or a sparse one).
bool readThroughRuns(SetReader& reader, int64_t volume, int64_t cluster, const std::vector<Run>& runs,
                     int64_t from, int64_t count, Bytes& out) {
  out.clear();
  Bytes piece;
  int64_t runStart = 0;
  for (const Run& run : runs) {
    if (count == 0) break;
    if (run.clusters > INT64_MAX / cluster) return false;
    const int64_t runBytes = run.clusters * cluster;
    if (from < runStart + runBytes) {
      if (run.lcn < 0 || run.lcn > INT64_MAX / cluster) return false;
      const int64_t inRun = from - runStart;
      const int64_t n = std::min(count, runBytes - inRun);
      if (!reader.read(volume + run.lcn * cluster + inRun, n, piece)) return false;
      out.insert(out.end(), piece.begin(), piece.end());
      from += n;
      count -= n;
    }
    runStart += runBytes;
  }
  return count == 0;
}

enum class Record { kZero, kGood, kBad };

// Judges one multi-sector record in place: all zero, whole under its update sequence (and
// naming the expected number, where it names one), or not. A whole record is fixed up.
Record checkRecord(Bytes& bytes, size_t at, uint32_t size, uint32_t magic, int64_t number,
                   const std::vector<int64_t>& vcns) {
  uint8_t* p = bytes.data() + at;
  if (allZero(p, size)) return Record::kZero;
  MutableByteView rec(p, size);
  if (rec.getLE32(0) != magic) return Record::kBad;
  const uint32_t usaOffset = rec.getLE16(ntfs::record::kUpdateSequenceOffset);
  const uint32_t usaCount = rec.getLE16(ntfs::record::kUpdateSequenceCount);
  if (usaCount != size / ntfs::record::kStride + 1 || usaOffset < 0x28 || (usaOffset & 1) ||
      !rec.has(usaOffset, 2ULL * usaCount))
    return Record::kBad;
  const uint16_t sequence = rec.getLE16(usaOffset);
  for (uint32_t s = 1; s < usaCount; ++s)
    if (rec.getLE16(s * ntfs::record::kStride - 2) != sequence) return Record::kBad;
  if (magic == ntfs::kFileMagic && usaOffset >= 0x30 &&
      rec.getLE32(ntfs::record::kRecordNumber) != static_cast<uint32_t>(number))
    return Record::kBad;
  if (magic == ntfs::kIndxMagic) {
    const int64_t vcn = static_cast<int64_t>(rec.getLE64(ntfs::record::kIndexBlockVcn));
    if (std::find(vcns.begin(), vcns.end(), vcn) == vcns.end()) return Record::kBad;
  }
  if (!ntfs::fixupRecord(rec, true)) return Record::kBad;
  return Record::kGood;
}

struct Directory {
  uint32_t blockSize = 0;
  int64_t size = 0;
  std::vector<Run> runs;
};

// Walks the attributes of a fixed-up file record: the MFT's own data runs (record 0) and a
// folder's index blocks.
void readAttributes(const ByteView& rec, bool wantData, std::vector<Run>* dataRuns, int64_t* dataInit,
                    Directory* dir) {
  uint32_t at = rec.getLE16(ntfs::record::kFirstAttributeOffset);
  const uint32_t end = std::min<uint32_t>(rec.getLE32(ntfs::record::kBytesInUse), rec.size());
  for (int n = 0; n < 64 && at + 16 <= end; ++n) {
    const uint32_t type = rec.getLE32(at);
    const uint32_t length = rec.getLE32(at + 4);
    if (type == 0xFFFFFFFF || length < 16 || length > end - at) return;
    const ByteView attr = slice(rec, at, length);
    const bool nonResident = attr.getU8(8) != 0;
    const bool named = attr.getU8(9) != 0;
    if (wantData && type == 0x80 && !named && nonResident) {
      *dataRuns = decodeRuns(attr, attr.getLE16(0x20));
      *dataInit = static_cast<int64_t>(attr.getLE64(0x38));
    } else if (dir && type == 0x90 && !nonResident) {
      const uint32_t content = attr.getLE16(0x14);
      dir->blockSize = attr.getLE32(content + 8);
    } else if (dir && type == 0xA0 && nonResident) {
      dir->runs = decodeRuns(attr, attr.getLE16(0x20));
      dir->size = static_cast<int64_t>(attr.getLE64(0x30));
    }
    at += length;
  }
}

void ntfsEvidence(SetReader& reader, int64_t volume, const Bytes& boot, RaidLayoutEvidence& e) {
  const ByteView bpb(boot.data(), static_cast<uint32_t>(boot.size()));
  const uint32_t sector = bpb.getLE16(11);
  const uint8_t rawSpc = bpb.getU8(13);
  const uint64_t spc = rawSpc <= 0x80 ? rawSpc : (rawSpc >= 0xF4 ? 1ULL << (256 - rawSpc) : 0);
  // A boot sector that names NTFS but whose fields are impossible counts against the layout.
  if (sector < 256 || sector > 4096 || !powerOfTwo(sector) || spc == 0 || spc * sector > (2u << 20)) {
    e.disagree += 1;
    return;
  }
  const int64_t cluster = static_cast<int64_t>(spc * sector);
  const int8_t perRecord = static_cast<int8_t>(bpb.getU8(0x40));
  const int64_t recordSize = perRecord > 0 ? perRecord * cluster : (perRecord >= -16 ? 1LL << -perRecord : 0);
  const uint64_t sectors = bpb.getLE64(0x28);
  const uint64_t mftLcn = bpb.getLE64(0x30);
  const uint64_t mirrorLcn = bpb.getLE64(0x38);
  const uint64_t maxLcn = static_cast<uint64_t>(INT64_MAX / cluster / 2);
  if (recordSize < 1024 || recordSize > 65536 || (recordSize % ntfs::record::kStride) != 0 || mftLcn >= maxLcn ||
      mirrorLcn >= maxLcn || sectors >= static_cast<uint64_t>(INT64_MAX / sector / 2)) {
    e.disagree += 1;
    return;
  }
  e.agree += 1;  // the boot sector itself

  // The backup boot sector closes the volume: it is read at the far end of the set.
  Bytes backup;
  const int64_t backupAt = volume + static_cast<int64_t>(sectors) * sector;
  tally(e, reader.read(backupAt, 512, backup) && std::memcmp(backup.data(), boot.data(), 512) == 0);

  const uint32_t rs = static_cast<uint32_t>(recordSize);
  std::vector<Run> mftRuns;
  int64_t mftInit = 0;
  Bytes record0;
  Bytes firstRecords;  // records 0-3 as stored, for the mirror
  if (reader.read(volume + static_cast<int64_t>(mftLcn) * cluster, recordSize, record0)) {
    firstRecords = record0;
    if (checkRecord(record0, 0, rs, ntfs::kFileMagic, 0, {}) == Record::kGood)
      readAttributes(ByteView(record0.data(), rs), true, &mftRuns, &mftInit, nullptr);
  }
  int64_t records = 0;
  if (!mftRuns.empty() && mftInit > 0) {
    records = std::min<int64_t>(mftInit / recordSize, 65536);
  } else {
    // No readable run list: the first records always lie where the boot sector says.
    mftRuns = {{static_cast<int64_t>(mftLcn), (16 * recordSize + cluster - 1) / cluster}};
    records = 16;
  }

  std::vector<Directory> dirs;
  constexpr int64_t kBatch = 256;
  Bytes batch;
  for (int64_t first = 0; first < records && !reader.spent(); first += kBatch) {
    const int64_t n = std::min(kBatch, records - first);
    if (!readThroughRuns(reader, volume, cluster, mftRuns, first * recordSize, n * recordSize, batch)) {
      e.disagree += 1;
      break;
    }
    if (first == 0) firstRecords.assign(batch.begin(), batch.begin() + std::min<int64_t>(n, 4) * recordSize);
    for (int64_t i = 0; i < n; ++i) {
      const size_t at = static_cast<size_t>(i * recordSize);
      const Record verdict = checkRecord(batch, at, rs, ntfs::kFileMagic, first + i, {});
      if (verdict == Record::kZero) continue;
      tally(e, verdict == Record::kGood);
      if (verdict != Record::kGood || dirs.size() >= 1024) continue;
      const ByteView rec(batch.data() + at, rs);
      const uint16_t flags = rec.getLE16(ntfs::record::kFlags);
      if ((flags & 3) != 3 || (rec.getLE64(ntfs::record::kBaseRecord) & 0xFFFFFFFFFFFFULL) != 0) continue;
      Directory dir;
      readAttributes(rec, false, nullptr, nullptr, &dir);
      if (!dir.runs.empty() && dir.size > 0 && dir.blockSize >= 512 && dir.blockSize <= 65536 &&
          powerOfTwo(dir.blockSize))
        dirs.push_back(std::move(dir));
    }
  }

  // Index blocks name their own VCN: in clusters, or in 512-byte units for blocks smaller
  // than a cluster.
  int64_t blocks = 0;
  Bytes block;
  for (const Directory& dir : dirs) {
    const int64_t count = std::min<int64_t>(dir.size / dir.blockSize, 4096);
    for (int64_t b = 0; b < count && blocks < 16384 && !reader.spent(); ++b, ++blocks) {
      const int64_t byte = b * dir.blockSize;
      if (!readThroughRuns(reader, volume, cluster, dir.runs, byte, dir.blockSize, block)) {
        e.disagree += 1;
        break;
      }
      const Record verdict = checkRecord(block, 0, dir.blockSize, ntfs::kIndxMagic, 0,
                                              {byte / cluster, byte / 512, byte / dir.blockSize});
      if (verdict != Record::kZero) tally(e, verdict == Record::kGood);
    }
  }

  // The MFT mirror repeats the first records, far from the MFT.
  Bytes mirror;
  const int64_t mirrored = static_cast<int64_t>(firstRecords.size()) / recordSize;
  if (mirrored > 0 && reader.read(volume + static_cast<int64_t>(mirrorLcn) * cluster, mirrored * recordSize, mirror)) {
    for (int64_t i = 0; i < mirrored; ++i) {
      const uint8_t* a = firstRecords.data() + i * recordSize;
      if (allZero(a, rs)) continue;
      tally(e, std::memcmp(a, mirror.data() + i * recordSize, rs) == 0);
    }
  } else if (mirrored > 0) {
    e.disagree += 1;
  }
}

// ---- A file's own content ----

// A PNG's chunks each end in the CRC of their type and data.
int pngVerdict(const uint8_t* p, size_t n, bool whole) {
  size_t at = 8;
  int checked = 0;
  while (at + 12 <= n) {
    const uint32_t length = read_be32(p + at);
    if (length > n - at - 12) break;  // runs past what was read
    if (gpt_crc32(p + at + 4, size_t{length} + 4) != read_be32(p + at + 8 + length)) return -1;
    ++checked;
    if (std::memcmp(p + at + 4, "IEND", 4) == 0) return 1;
    at += size_t{length} + 12;
  }
  if (whole) return -1;  // the whole file read without reaching its end
  return checked > 1 ? 1 : 0;
}

// A JPEG is a chain of marked segments, each giving its length, and entropy-coded data in
// which a 0xFF byte is only ever followed by 0x00, a restart marker or another marker.
int jpegVerdict(const uint8_t* p, size_t n, bool whole) {
  size_t at = 2;
  int segments = 0;
  while (at + 2 <= n) {
    if (p[at] != 0xFF) return -1;
    uint8_t marker = p[at + 1];
    while (marker == 0xFF && at + 2 < n) marker = p[++at + 1];
    at += 2;
    if (marker == 0xD9) return segments > 0 ? 1 : 0;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker < 0xC0 || marker == 0xFF) return -1;
    if (at + 2 > n) break;
    const uint32_t length = read_be16(p + at);
    if (length < 2) return -1;
    if (length > n - at) break;
    at += length;
    ++segments;
    if (marker != 0xDA) continue;
    // The scan's data, up to the marker that ends it.
    while (at + 1 < n) {
      if (p[at] != 0xFF) {
        ++at;
        continue;
      }
      const uint8_t next = p[at + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
        at += next == 0xFF ? 1 : 2;
        continue;
      }
      break;
    }
  }
  if (whole) return -1;
  return segments > 1 ? 1 : 0;
}

}  // namespace

int raid_content_verdict(const uint8_t* bytes, size_t size, bool whole) {
  static const uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (size >= 8 && std::memcmp(bytes, kPng, 8) == 0) return pngVerdict(bytes, size, whole);
  if (size >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return jpegVerdict(bytes, size, whole);
  return 0;
}

namespace {

// ---- FAT ----

struct Fat {
  int bits = 0;  // 12, 16, 32
  int64_t volume = 0;
  uint32_t sector = 0;
  int64_t cluster = 0;
  int64_t dataStart = 0;  // bytes from the volume start
  uint32_t clusters = 0;  // data clusters; valid numbers are 2 .. clusters + 1
  uint32_t rootCluster = 0;  // FAT32
  Bytes table;            // the first FAT (up to its cap)

  uint32_t entry(uint32_t c) const {
    if (bits == 32) {
      const uint64_t at = 4ULL * c;
      return at + 4 <= table.size() ? read_le32(table.data() + at) & 0x0FFFFFFF : 0xFFFFFFFF;
    }
    if (bits == 16) {
      const uint64_t at = 2ULL * c;
      return at + 2 <= table.size() ? read_le16(table.data() + at) : 0xFFFFFFFF;
    }
    const uint64_t at = c + c / 2;
    if (at + 2 > table.size()) return 0xFFFFFFFF;
    const uint16_t pair = read_le16(table.data() + at);
    return (c & 1) ? pair >> 4 : pair & 0x0FFF;
  }
  uint32_t endMark() const { return bits == 32 ? 0x0FFFFFF8 : bits == 16 ? 0xFFF8 : 0xFF8; }
  uint32_t badMark() const { return endMark() - 1; }
  bool validNext(uint32_t v) const { return v == 0 || v >= badMark() || (v >= 2 && v < clusters + 2u); }
  bool inVolume(uint32_t c) const { return c >= 2 && c < clusters + 2u; }
  int64_t clusterAt(uint32_t c) const { return volume + dataStart + static_cast<int64_t>(c - 2) * cluster; }

  // The chain from first: its length, or -1 when it leaves the volume, runs into a free or
  // bad entry or loops (longer than the volume).
  int64_t chainLength(uint32_t first) const {
    int64_t length = 0;
    uint32_t c = first;
    while (true) {
      if (!inVolume(c) || length > clusters) return -1;
      ++length;
      const uint32_t next = entry(c);
      if (next >= endMark() && next != 0xFFFFFFFF) return length;
      if (next == 0 || next == badMark() || next == 0xFFFFFFFF) return -1;
      c = next;
    }
  }
};

uint8_t shortNameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

bool validShortName(const uint8_t* name) {
  static const char kBad[] = "\"*+,/:;<=>?[\\]|";
  for (int i = 0; i < 11; ++i) {
    const uint8_t ch = name[i];
    if (i == 0 && ch == 0x05) continue;
    if (ch < 0x20 || (ch < 0x80 && std::strchr(kBad, ch))) return false;
  }
  return name[0] != ' ';
}

struct PendingDir {
  uint32_t first;   // 0: the fixed root folder of FAT12/16
  uint32_t parent;  // the parent's first cluster (0 for the root)
  bool root;
};

// Judges the entries of one folder (its clusters or the fixed root region as one buffer);
// queues its sub-folders.
void fatFolder(const Fat& fat, const Bytes& bytes, const PendingDir& dir, std::vector<PendingDir>& pending,
               std::vector<std::pair<uint32_t, uint32_t>>& files, RaidLayoutEvidence& e) {
  size_t start = 0;
  if (!dir.root) {
    // A folder's first cluster names itself and its parent.
    const uint8_t* dot = bytes.data();
    const bool self = bytes.size() >= 64 && std::memcmp(dot, ".          ", 11) == 0 &&
                      std::memcmp(dot + 32, "..         ", 11) == 0 && (dot[11] & 0x10) && (dot[43] & 0x10);
    const auto clusterOf = [&](const uint8_t* entry) {
      return static_cast<uint32_t>(read_le16(entry + 26)) |
             (fat.bits == 32 ? static_cast<uint32_t>(read_le16(entry + 20)) << 16 : 0);
    };
    // A folder in the root names its parent 0 (some writers: the root's own cluster).
    const uint32_t parent = self ? clusterOf(dot + 32) : 0xFFFFFFFF;
    const bool parentOk = parent == dir.parent || (dir.parent == 0 && parent == fat.rootCluster);
    tally(e, self && clusterOf(dot) == dir.first && parentOk);
    if (!(self && clusterOf(dot) == dir.first)) return;
    start = 64;
  }
  int pendingLongChecksum = -1;
  for (size_t at = start; at + 32 <= bytes.size(); at += 32) {
    const uint8_t* entry = bytes.data() + at;
    if (entry[0] == 0) return;
    if (entry[0] == 0xE5) {
      pendingLongChecksum = -1;
      continue;
    }
    const uint8_t attr = entry[11];
    if ((attr & 0x3F) == 0x0F) {
      const uint8_t order = entry[0] & 0x1F;
      const bool sane = order >= 1 && order <= 20 && (entry[0] & 0x80) == 0 && entry[12] == 0 &&
                        read_le16(entry + 26) == 0;
      if (!sane) {
        e.disagree += 1;
        pendingLongChecksum = -1;
      } else {
        pendingLongChecksum = entry[13];
      }
      continue;
    }
    bool good = (attr & 0xC0) == 0 && validShortName(entry);
    if (good && pendingLongChecksum >= 0) good = shortNameChecksum(entry) == pendingLongChecksum;
    pendingLongChecksum = -1;
    if (good && (attr & 0x08)) {
      e.agree += 1;  // a volume label
      continue;
    }
    const uint32_t first = static_cast<uint32_t>(read_le16(entry + 26)) |
                           (fat.bits == 32 ? static_cast<uint32_t>(read_le16(entry + 20)) << 16 : 0);
    const uint32_t size = read_le32(entry + 28);
    if (good && (attr & 0x10)) {
      good = fat.inVolume(first);
      if (good && pending.size() < 4096) pending.push_back({first, dir.root ? 0u : dir.first, false});
    } else if (good && first != 0) {
      // A file's chain is as long as its size needs.
      const int64_t need = (static_cast<int64_t>(size) + fat.cluster - 1) / fat.cluster;
      good = fat.chainLength(first) == need;
      if (good && files.size() < kMaxContentFiles) files.emplace_back(first, size);
    } else if (good) {
      good = size == 0;
    }
    tally(e, good);
  }
}

void fatEvidence(SetReader& reader, int64_t volume, const Bytes& boot, RaidLayoutEvidence& e) {
  const ByteView bpb(boot.data(), static_cast<uint32_t>(boot.size()));
  Fat fat;
  fat.volume = volume;
  fat.sector = bpb.getLE16(11);
  const uint32_t spc = bpb.getU8(13);
  const uint32_t reserved = bpb.getLE16(14);
  const uint32_t fats = bpb.getU8(16);
  const uint32_t rootEntries = bpb.getLE16(17);
  const uint32_t total = bpb.getLE16(19) ? bpb.getLE16(19) : bpb.getLE32(32);
  const uint32_t fatSize = bpb.getLE16(22) ? bpb.getLE16(22) : bpb.getLE32(36);
  if (fat.sector < 512 || fat.sector > 4096 || !powerOfTwo(fat.sector) || !powerOfTwo(spc) || spc > 128 ||
      reserved == 0 || fats == 0 || fats > 4 || fatSize == 0 || total == 0) {
    e.disagree += 1;
    return;
  }
  fat.cluster = static_cast<int64_t>(spc) * fat.sector;
  fat.bits = bpb.getLE16(22) == 0 ? 32 : 0;
  const uint64_t rootSectors = (static_cast<uint64_t>(rootEntries) * 32 + fat.sector - 1) / fat.sector;
  const uint64_t meta = reserved + static_cast<uint64_t>(fats) * fatSize + (fat.bits == 32 ? 0 : rootSectors);
  const uint64_t clusters = meta < total ? (total - meta) / spc : 0;
  if (clusters == 0 || clusters > 0x0FFFFFF0) {
    e.disagree += 1;
    return;
  }
  if (fat.bits == 0) fat.bits = clusters < 4085 ? 12 : 16;
  fat.clusters = static_cast<uint32_t>(clusters);
  fat.dataStart = static_cast<int64_t>(meta) * fat.sector;
  if (fat.bits == 32) fat.rootCluster = bpb.getLE32(44);
  e.agree += 1;  // the boot sector itself

  if (fat.bits == 32) {
    // FSInfo and the backup boot sector, near the start.
    Bytes info;
    const uint32_t infoSector = bpb.getLE16(48);
    const uint32_t backupSector = bpb.getLE16(50);
    if (infoSector > 0 && infoSector < reserved)
      tally(e, reader.read(volume + static_cast<int64_t>(infoSector) * fat.sector, 512, info) &&
                   read_le32(info.data()) == 0x41615252 && read_le32(info.data() + 484) == 0x61417272);
    if (backupSector > 0 && backupSector < reserved)
      tally(e, reader.read(volume + static_cast<int64_t>(backupSector) * fat.sector, 512, info) &&
                   std::memcmp(info.data(), boot.data(), 90) == 0);
  }

  // The FAT: entries that point inside the volume, and a second copy that agrees, judged a
  // sector at a time.
  const int64_t fatBytes = std::min<int64_t>(static_cast<int64_t>(fatSize) * fat.sector, 16LL << 20);
  const int64_t fatAt = volume + static_cast<int64_t>(reserved) * fat.sector;
  if (!reader.read(fatAt, fatBytes, fat.table)) {
    e.disagree += 1;
    return;
  }
  tally(e, fat.table[0] == bpb.getU8(21));
  const uint64_t used = std::min<uint64_t>(fat.table.size(),
                                           fat.bits == 32   ? (clusters + 2) * 4
                                           : fat.bits == 16 ? (clusters + 2) * 2
                                                            : (clusters + 2) * 3 / 2);
  for (uint64_t s = 0; s * fat.sector < used; ++s) {
    const uint64_t from = s * fat.sector;
    const uint64_t to = std::min<uint64_t>(used, from + fat.sector);
    if (allZero(fat.table.data() + from, to - from)) continue;
    const int width = fat.bits / 4;  // in half-bytes
    const uint64_t firstEntry = std::max<uint64_t>(2, (from * 2 + width - 1) / width);
    bool good = true;
    for (uint64_t c = firstEntry; (c * width + width) / 2 <= to && c < clusters + 2 && good; ++c)
      good = fat.validNext(fat.entry(static_cast<uint32_t>(c)));
    tally(e, good);
  }
  if (fats > 1) {
    Bytes second;
    if (reader.read(fatAt + static_cast<int64_t>(fatSize) * fat.sector, fatBytes, second)) {
      for (uint64_t from = 0; from < used; from += fat.sector) {
        const uint64_t n = std::min<uint64_t>(fat.sector, used - from);
        if (allZero(fat.table.data() + from, n) && allZero(second.data() + from, n)) continue;
        tally(e, std::memcmp(fat.table.data() + from, second.data() + from, n) == 0);
      }
    } else {
      e.disagree += 1;
    }
  }

  // The folders, from the root down.
  std::vector<PendingDir> pending;
  std::vector<std::pair<uint32_t, uint32_t>> files;  // first cluster, size
  pending.push_back({fat.rootCluster, 0u, true});
  Bytes bytes, piece;
  for (size_t next = 0; next < pending.size() && !reader.spent(); ++next) {
    const PendingDir dir = pending[next];
    bytes.clear();
    if (dir.root && fat.bits != 32) {
      const int64_t at = volume + (static_cast<int64_t>(reserved) + static_cast<int64_t>(fats) * fatSize) * fat.sector;
      if (!reader.read(at, static_cast<int64_t>(rootEntries) * 32, bytes)) {
        e.disagree += 1;
        continue;
      }
    } else {
      // Each cluster of the chain, up to 4096 of them (2 MiB of entries at most here).
      uint32_t c = dir.first;
      for (int n = 0; n < 4096 && fat.inVolume(c); ++n) {
        if (!reader.read(fat.clusterAt(c), fat.cluster, piece)) break;
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        if (bytes.size() > (2u << 20)) break;
        if (!dir.root && n == 0 && bytes.size() >= 64 && std::memcmp(bytes.data(), ".          ", 11) != 0) break;
        const uint32_t following = fat.entry(c);
        if (following >= fat.endMark()) break;
        c = following;
      }
      if (bytes.empty()) {
        e.disagree += 1;
        continue;
      }
    }
    fatFolder(fat, bytes, dir, pending, files, e);
  }

  // The files' own content, where its type says how it must read (the metadata of a few
  // small files can lie wholly in stripes that several layouts share).
  for (const auto& [first, size] : files) {
    if (reader.spent()) break;
    const int64_t want = std::min<int64_t>(size, kMaxContentBytes);
    bytes.clear();
    uint32_t c = first;
    while (static_cast<int64_t>(bytes.size()) < want && fat.inVolume(c)) {
      if (!reader.read(fat.clusterAt(c), std::min<int64_t>(fat.cluster, want - static_cast<int64_t>(bytes.size())),
                       piece))
        break;
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      c = fat.entry(c);
    }
    if (static_cast<int64_t>(bytes.size()) != want) continue;
    const int verdict = raid_content_verdict(bytes.data(), bytes.size(), want == size);
    if (verdict != 0) tally(e, verdict > 0);
  }
}

// ---- APFS ----

// Every APFS object carries its checksum, its object id and its transaction; a physical
// object's id is its own block number, and the object maps say at which block each version
// of a virtual object lies. So an object read where the container says it lies checks out
// through the right layout and hardly ever through a wrong one, whose stripe edges put
// other blocks there.
class ApfsJudge {
public:
  ApfsJudge(SetReader& reader, int64_t volume, uint64_t blockSize, uint64_t blockCount, RaidLayoutEvidence& e)
      : reader_(reader), volume_(volume), blockSize_(blockSize), blockCount_(blockCount), e_(e) {}

  // The block, when it lies in the container and the set.
  bool block(uint64_t number, Bytes& out) {
    if (number >= blockCount_ || number > static_cast<uint64_t>(INT64_MAX - volume_) / blockSize_) return false;
    return reader_.read(volume_ + static_cast<int64_t>(number * blockSize_), static_cast<int64_t>(blockSize_), out);
  }

  // Judges the object that must lie at block `number`: its checksum, its object id, its
  // transaction (unless 0) and its type word (the bits of typeMask). Each block is judged
  // once; the block stays in out when it checks out.
  bool object(uint64_t number, uint64_t oid, uint64_t xid, uint32_t type, uint32_t typeMask, Bytes& out) {
    if (const auto seen = judged_.find(number); seen != judged_.end()) {
      if (!seen->second) return false;
      return block(number, out);
    }
    if (judged_.size() >= kMaxObjects || reader_.spent()) return false;
    bool good = block(number, out) && apfs::checksumValid(out.data(), out.size());
    if (good) {
      const apfs::ObjectHeader header = apfs::readObjectHeader(out.data());
      good = header.oid == oid && (xid == 0 || header.xid == xid) && (header.type & typeMask) == (type & typeMask);
    }
    judged_[number] = good;
    tally(e_, good);
    return good;
  }

  // The object map at block `at` and its tree's leaf records, each (oid, xid, flags, block).
  void objectMap(uint64_t at, std::vector<apfs::OMapEntry>& leaves) {
    Bytes bytes;
    if (!object(at, at, 0, apfs::kStoragePhysical | apfs::kTypeOmap, 0xC000FFFF, bytes)) return;
    uint64_t tree = 0;
    if (!apfs::parseOMap(bytes.data(), static_cast<uint32_t>(bytes.size()), tree)) return;
    std::vector<std::pair<uint64_t, int>> pending{{tree, 0}};
    std::set<uint64_t> seen;
    for (size_t next = 0; next < pending.size() && pending.size() < kMaxNodes; ++next) {
      const auto [node, depth] = pending[next];
      // A sound tree reaches each node once, within a few levels.
      if (depth > 16 || !seen.insert(node).second) {
        e_.disagree += 1;
        continue;
      }
      if (!object(node, node, 0, apfs::kStoragePhysical, apfs::kStorageMask, bytes)) continue;
      const uint32_t type = apfs::readObjectHeader(bytes.data()).type;
      apfs::BTreeParser parser;
      parser.keySize = 16;
      parser.valueSize = 16;
      apfs::BTreeNode parsed;
      if (read_le32(bytes.data() + 28) != apfs::kTypeOmap ||
          !parser.parse(bytes.data(), static_cast<uint32_t>(bytes.size()), type, false, parsed)) {
        e_.disagree += 1;
        continue;
      }
      const ByteView view(bytes.data(), static_cast<uint32_t>(bytes.size()));
      for (const apfs::BTreeEntry& entry : parsed.entries) {
        if (entry.keyLength != 16) continue;
        const ByteView key = apfs::entryKey(view, entry), value = apfs::entryValue(view, entry);
        if (!parsed.isLeaf) {
          if (value.size() == 8) pending.push_back({value.peekLE64(0), depth + 1});
        } else if (value.size() == 16 && leaves.size() < kMaxObjects) {
          leaves.push_back({key.peekLE64(0), key.peekLE64(8), value.peekLE32(0), value.peekLE32(4), value.peekLE64(8)});
        }
      }
    }
  }

  // Every object an object map maps, each at its block as that version of that object.
  // Volume superblocks among them go to *volumes.
  void mappedObjects(const std::vector<apfs::OMapEntry>& leaves, std::vector<Bytes>* volumes) {
    Bytes bytes;
    for (const apfs::OMapEntry& m : leaves) {
      // A node kept without header, or encrypted, names nothing to check it by.
      if (m.flags & (kOMapEncrypted | kOMapNoHeader)) continue;
      if (m.size != blockSize_) continue;  // checked over all its blocks, not one
      if (!object(m.paddr, m.oid & kObjIdMask, m.xid, 0, 0, bytes)) continue;
      if (volumes && volumes->size() < 100 && (apfs::readObjectHeader(bytes.data()).type & 0xFFFF) == apfs::kTypeFs &&
          std::memcmp(bytes.data() + 32, "APSB", 4) == 0)
        volumes->push_back(bytes);
    }
  }

private:
  static constexpr size_t kMaxObjects = 16384;
  static constexpr size_t kMaxNodes = 4096;
  static constexpr uint32_t kOMapEncrypted = 0x4;
  static constexpr uint32_t kOMapNoHeader = 0x8;
  static constexpr uint64_t kObjIdMask = 0x0FFFFFFFFFFFFFFFull;

  SetReader& reader_;
  int64_t volume_;
  uint64_t blockSize_;
  uint64_t blockCount_;
  RaidLayoutEvidence& e_;
  std::map<uint64_t, bool> judged_;
};

void apfsEvidence(SetReader& reader, int64_t volume, RaidLayoutEvidence& e) {
  Bytes head;
  apfs::Nxsb nxsb;
  if (!reader.read(volume, 4096, head) || !apfs::parseNxsb(head.data(), head.size(), nxsb)) {
    e.disagree += 1;
    return;
  }
  ApfsJudge judge(reader, volume, nxsb.blockSize, nxsb.blockCount, e);
  Bytes bytes;
  if (!judge.object(0, nxsb.oid, nxsb.xid, apfs::kStorageEphemeral | apfs::kTypeNxSuperblock, 0xC000FFFF, bytes))
    return;

  // The checkpoint descriptor area: each map block names its own block, each superblock copy
  // lies where its checkpoint puts it; the newest says where the container stands.
  apfs::Nxsb newest = nxsb;
  const uint64_t ringBlocks = nxsb.xpDescBlocks;
  if ((ringBlocks >> 31) == 0 && ringBlocks <= 1024) {
    for (uint64_t i = 0; i < ringBlocks && !reader.spent(); ++i) {
      if (nxsb.xpDescBase > UINT64_MAX - i) break;
      const uint64_t at = nxsb.xpDescBase + i;
      if (!judge.block(at, bytes)) {
        e.disagree += 1;
        break;
      }
      if (allZero(bytes.data(), bytes.size())) continue;
      apfs::Nxsb copy;
      apfs::CheckpointPlace place;
      if (apfs::isNxsb(bytes.data()) && apfs::parseNxsb(bytes.data(), bytes.size(), copy) &&
          apfs::checkpointPlace(copy, place) && place.superblock == at) {
        if (judge.object(at, 1, 0, apfs::kStorageEphemeral | apfs::kTypeNxSuperblock, 0xC000FFFF, bytes) &&
            copy.xid > newest.xid && copy.blockSize == nxsb.blockSize)
          newest = copy;
      } else {
        judge.object(at, at, 0, apfs::kStoragePhysical | kApfsCheckpointMap, 0xC000FFFF, bytes);
      }
    }
  }

  // The ephemeral objects the newest checkpoint's maps list, each in the data area.
  apfs::CheckpointPlace place;
  if (apfs::checkpointPlace(newest, place)) {
    const uint64_t ring = newest.xpDescBlocks;
    for (uint64_t k = 1; k < newest.xpDescLen && k <= 64; ++k) {
      const uint64_t mapAt = newest.xpDescBase + (place.superblock - newest.xpDescBase + ring - k) % ring;
      if (!judge.object(mapAt, mapAt, newest.xid, apfs::kStoragePhysical | kApfsCheckpointMap, 0xC000FFFF, bytes))
        continue;
      const Bytes map = bytes;
      const uint32_t count = std::min<uint32_t>(read_le32(map.data() + 36), (map.size() - 40) / 40);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = map.data() + 40 + 40 * i;
        // An object of several blocks (a large space manager) is checked over all of them,
        // which one block's read cannot do: it says nothing here.
        if (read_le32(entry + 8) != nxsb.blockSize) continue;
        judge.object(read_le64(entry + 32), read_le64(entry + 24), 0, read_le32(entry), 0xFFFF, bytes);
      }
    }
  }

  // The container's object map and every object it maps, the volume superblocks among them;
  // then each volume's object map and its objects, and the roots of its physical trees.
  std::vector<apfs::OMapEntry> leaves;
  judge.objectMap(newest.omapOid, leaves);
  std::vector<Bytes> volumes;
  judge.mappedObjects(leaves, &volumes);
  std::set<uint64_t> volumeMaps;
  for (const Bytes& superblock : volumes) {
    const uint64_t omap = read_le64(superblock.data() + 128);
    if (!volumeMaps.insert(omap).second) continue;
    leaves.clear();
    judge.objectMap(omap, leaves);
    judge.mappedObjects(leaves, nullptr);
    for (const uint32_t field : {144u, 152u}) {
      const uint64_t root = read_le64(superblock.data() + field);
      if (root != 0) judge.object(root, root, 0, apfs::kStoragePhysical | apfs::kTypeBtree, 0xC000FFFF, bytes);
    }
  }
}

// ---- HFS+ ----

// HFS+ B-tree nodes lie at node-size offsets of their tree's file: each has a descriptor
// that says its kind and height, a table of record offsets at its end, and links to its
// siblings, so that the leaves form a chain from the first leaf to the last; the index nodes
// above name their children. The volume header has its alternate 1024 bytes before the
// volume's end.
struct HfsFork {
  uint64_t size = 0;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // start block, blocks
};

HfsFork hfsFork(const uint8_t* p) {
  HfsFork fork;
  fork.size = read_be64(p);
  for (int i = 0; i < 8; ++i) {
    const uint32_t start = read_be32(p + 16 + 8 * i), count = read_be32(p + 20 + 8 * i);
    if (count == 0) break;
    fork.extents.push_back({start, count});
  }
  return fork;
}

// Reads count bytes at byte `from` of a fork (inside its first eight extents).
bool readFork(SetReader& reader, int64_t volume, uint64_t blockSize, const HfsFork& fork, uint64_t from,
              uint64_t count, Bytes& out) {
  uint64_t runStart = 0;
  for (const auto& [start, blocks] : fork.extents) {
    const uint64_t bytes = blocks * blockSize;
    if (from >= runStart && from - runStart + count <= bytes) {
      const uint64_t at = (start * blockSize) + (from - runStart);
      if (at > static_cast<uint64_t>(INT64_MAX / 2)) return false;
      return reader.read(volume + static_cast<int64_t>(at), static_cast<int64_t>(count), out);
    }
    runStart += bytes;
  }
  return false;
}

// A node's descriptor and record-offset table as a sound node has them: its kind and
// height, at least one record, the first at the descriptor's end, each after the one before,
// the free space after the last and before the table.
bool hfsNodeSound(const Bytes& node, uint8_t kind, uint8_t height, HfsNodeDescriptor* out) {
  const ByteView view(node.data(), static_cast<uint32_t>(node.size()));
  if (!hfs_read_node_descriptor(view, out) || out->kind != kind || out->height != height || out->records == 0)
    return false;
  int32_t last = -1;
  for (int64_t i = 0; i <= out->records; ++i) {
    const int32_t offset = hfs_record_offset(view, i);
    if (offset < 0 || offset <= last || (i == 0 && offset != kHfsNodeDescriptorSize)) return false;
    last = offset;
  }
  return last <= hfs_offset_entry_at(node.size(), out->records);
}

void hfsTreeEvidence(SetReader& reader, int64_t volume, uint64_t blockSize, const HfsFork& fork,
                     RaidLayoutEvidence& e) {
  Bytes node;
  if (fork.size == 0 || fork.extents.empty()) return;
  if (!readFork(reader, volume, blockSize, fork, 0, 512, node)) {
    e.disagree += 1;
    return;
  }
  HfsNodeDescriptor descriptor;
  HfsBTreeHeader header;
  const ByteView head(node.data(), static_cast<uint32_t>(node.size()));
  const bool sane = hfs_read_node_descriptor(head, &descriptor) && hfs_read_btree_header(head, &header) &&
                    descriptor.kind == kHfsNodeHeader && descriptor.height == 0 && header.node_size >= 512 &&
                    powerOfTwo(header.node_size) && header.total_nodes > 0 &&
                    uint64_t{header.node_size} * header.total_nodes <= fork.size && header.depth <= 16;
  tally(e, sane);
  if (!sane || header.depth == 0) return;
  const uint32_t attributes = read_be32(node.data() + kHfsHeaderRecordAt + 38);
  const uint64_t size = header.node_size;

  // The leaves, from the first along their forward links: each a leaf whose backward link
  // names the one before; the chain ends at the last leaf.
  std::set<uint32_t> leaves;
  uint32_t previous = 0;
  uint32_t at = header.first_leaf;
  while (at != 0 && leaves.size() < std::min<uint32_t>(header.total_nodes, 16384) && !reader.spent()) {
    if (at >= header.total_nodes || leaves.count(at) ||
        !readFork(reader, volume, blockSize, fork, at * size, size, node)) {
      e.disagree += 1;
      break;
    }
    const bool good = hfsNodeSound(node, kHfsNodeLeaf, 1, &descriptor) && descriptor.backward == previous;
    tally(e, good);
    if (!good) break;
    leaves.insert(at);
    previous = at;
    at = descriptor.forward;
    if (at == 0) tally(e, previous == header.last_leaf);
  }

  // The index nodes from the root down: each at its height, naming children of the height
  // below (the leaves among them met in the chain).
  std::vector<std::pair<uint32_t, uint32_t>> level{{header.root, header.depth}};
  std::set<uint32_t> seen;
  for (size_t next = 0; next < level.size() && level.size() < 4096 && !reader.spent(); ++next) {
    const auto [number, height] = level[next];
    if (height <= 1) continue;
    if (!seen.insert(number).second) {
      e.disagree += 1;  // a sound tree names each node once
      continue;
    }
    if (number >= header.total_nodes || !readFork(reader, volume, blockSize, fork, number * size, size, node)) {
      e.disagree += 1;
      continue;
    }
    const bool good = hfsNodeSound(node, kHfsNodeIndex, static_cast<uint8_t>(height), &descriptor);
    tally(e, good);
    if (!good) continue;
    const ByteView view(node.data(), static_cast<uint32_t>(node.size()));
    for (int64_t r = 0; r < descriptor.records; ++r) {
      const int32_t offset = hfs_record_offset(view, r);
      // Index keys are as long as they say, or all of the tree's greatest length.
      const uint32_t keyLength =
          (attributes & kHfsVariableIndexKeys) ? view.getBE16(static_cast<uint32_t>(offset)) : header.max_key_length;
      // The child's number lies inside its record (the sound node's offsets ascend to the
      // free space, so the next one bounds it).
      if (int64_t{offset} + 2 + keyLength + 4 > hfs_record_offset(view, r + 1)) {
        e.disagree += 1;
        continue;
      }
      const uint32_t child = view.getBE32(static_cast<uint32_t>(offset) + 2 + keyLength);
      if (height == 2)
        tally(e, leaves.count(child) != 0);
      else
        level.push_back({child, height - 1});
    }
  }
}

void hfsPlusEvidence(SetReader& reader, int64_t volume, const Bytes& header, RaidLayoutEvidence& e) {
  const uint32_t blockSize = read_be32(header.data() + 40);
  const uint32_t blocks = read_be32(header.data() + 44);
  if (blockSize < 512 || blockSize > (1u << 20) || !powerOfTwo(blockSize) || blocks < 2) {
    e.disagree += 1;
    return;
  }
  e.agree += 1;  // the volume header itself
  // The alternate volume header closes the volume, at the far end of the set.
  Bytes alternate;
  const int64_t alternateAt = volume + static_cast<int64_t>(uint64_t{blocks} * blockSize) - 1024;
  tally(e, reader.read(alternateAt, 512, alternate) && std::memcmp(alternate.data(), header.data(), 4) == 0 &&
               std::memcmp(alternate.data() + 16, header.data() + 16, 4) == 0 &&
               std::memcmp(alternate.data() + 40, header.data() + 40, 8) == 0);
  // The extents, catalog and attributes trees.
  for (const uint32_t fork : {192u, 272u, 352u})
    hfsTreeEvidence(reader, volume, blockSize, hfsFork(header.data() + fork), e);
}

// ---- exFAT ----

// exFAT's boot region checks itself with a checksum (and so does its backup); a folder's
// entry sets carry a checksum each and name the clusters of the folders and files below;
// the allocation bitmap marks every cluster of those chains, which the FAT links or which
// follow one another; the up-case table has a checksum in its entry.
uint32_t exfatBootChecksum(const uint8_t* region, uint64_t sector) {
  uint32_t sum = 0;
  for (uint64_t i = 0; i < 11 * sector; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
  }
  return sum;
}

uint16_t exfatSetChecksum(const uint8_t* set, size_t bytes) {
  uint16_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

class ExfatJudge {
public:
  ExfatJudge(SetReader& reader, int64_t volume, const ExfatBootParams& p, RaidLayoutEvidence& e)
      : reader_(reader), volume_(volume), p_(p), e_(e) {}

  bool inHeap(uint64_t c) const { return c >= 2 && c - 2 < p_.cluster_count; }
  int64_t clusterAt(uint64_t c) const {
    return volume_ + static_cast<int64_t>(p_.heap_offset + (c - 2) * p_.bytes_per_cluster);
  }

  bool readFat() {
    const uint64_t entries = std::min<uint64_t>(p_.cluster_count + 2, kMaxFatEntries);
    return reader_.read(volume_ + static_cast<int64_t>(p_.fat_offset * p_.bytes_per_sector),
                        static_cast<int64_t>(entries * 4), fat_);
  }
  uint32_t next(uint64_t c) const { return 4 * c + 4 <= fat_.size() ? read_le32(fat_.data() + 4 * c) : 0; }
  bool used(uint64_t c) const {
    // Past the bytes read of a large volume's bitmap nothing is known: no contradiction.
    const uint64_t bit = c - 2;
    return bitmap_.empty() || bit / 8 >= bitmap_.size() || ((bitmap_[bit / 8] >> (bit % 8)) & 1);
  }

  // The clusters of a chain of `length` bytes: consecutive ones, or the FAT's; empty when
  // it leaves the heap, ends early or loops, or when it runs past the part of a large
  // volume's FAT that was read (chainUnknown then says so).
  std::vector<uint64_t> clusters(uint64_t first, uint64_t length, bool noFatChain) {
    const uint64_t count = length / p_.bytes_per_cluster + (length % p_.bytes_per_cluster != 0);
    std::vector<uint64_t> out;
    unknown_ = false;
    if (count == 0 || count > kMaxChain || !inHeap(first)) return out;
    // Hostile sets can each claim a long chain: the clusters followed in all are bounded.
    chainWork_ += count;
    if (chainWork_ > kMaxChainWork) return out;
    uint64_t c = first;
    for (uint64_t n = 0; n < count; ++n) {
      if (!inHeap(c)) return {};
      out.push_back(c);
      if (noFatChain) {
        ++c;
        continue;
      }
      if (4 * c + 4 > fat_.size()) {
        unknown_ = true;
        return {};
      }
      const uint32_t following = next(c);
      if (n + 1 == count) return following == 0xFFFFFFFF ? out : std::vector<uint64_t>{};
      c = following;
    }
    return out;
  }

  // Whether the chains followed so far have used up what one judgement may follow.
  bool chainsSpent() const { return chainWork_ > kMaxChainWork; }
  // Whether the last chain left the part of the FAT that was read.
  bool chainUnknown() const { return unknown_; }

  // A chain the bitmap must mark whole.
  bool marked(const std::vector<uint64_t>& chain) const {
    for (uint64_t c : chain)
      if (!used(c)) return false;
    return true;
  }

  // Up to kMaxFolderBytes of a chain's clusters.
  bool read(const std::vector<uint64_t>& chain, Bytes& out) {
    out.clear();
    Bytes piece;
    for (uint64_t c : chain) {
      const uint64_t n = std::min<uint64_t>(p_.bytes_per_cluster, kMaxFolderBytes - out.size());
      if (n == 0) break;
      if (!reader_.read(clusterAt(c), static_cast<int64_t>(n), piece)) return false;
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return true;
  }

  // The root's bitmap and up-case table entries, before any folder is judged against them.
  void rootTables(const Bytes& root) {
    for (size_t at = 0; at + 32 <= root.size() && root[at] != 0; at += 32) {
      const uint8_t* entry = root.data() + at;
      const uint64_t first = read_le32(entry + 20), length = read_le64(entry + 24);
      // A bitmap past the cap (a volume of hundreds of gigabytes) is not judged, nor judged by.
      if (entry[0] == 0x81 && (entry[1] & 1) == 0 && bitmap_.empty() && length <= kMaxBitmapBytes) {
        const std::vector<uint64_t> chain = clusters(first, length, false);
        Bytes bytes;
        const bool good = !chain.empty() && length == (p_.cluster_count + 7) / 8 && read(chain, bytes);
        tally(e_, good);
        if (good) {
          bytes.resize(std::min<uint64_t>(length, bytes.size()));
          bitmap_ = std::move(bytes);
          tally(e_, marked(chain));
        }
      } else if (entry[0] == 0x82) {
        const std::vector<uint64_t> chain = length <= kMaxUpcaseBytes ? clusters(first, length, false)
                                                                        : std::vector<uint64_t>{};
        Bytes bytes;
        bool good = !chain.empty() && read(chain, bytes) && bytes.size() >= length;
        if (good) {
          uint32_t sum = 0;
          for (uint64_t i = 0; i < length; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + bytes[i];
          good = sum == read_le32(entry + 4);
        }
        tally(e_, good);
      }
    }
  }

  // The entry sets of a folder's bytes; its folders go to pending.
  void folder(const Bytes& bytes, std::vector<std::tuple<uint64_t, uint64_t, bool>>& pending) {
    for (size_t at = 0; at + 32 <= bytes.size();) {
      const uint8_t* entry = bytes.data() + at;
      if (entry[0] == 0) return;
      if (entry[0] != 0x85) {
        at += 32;
        continue;
      }
      const size_t secondaries = entry[1];
      const size_t length = (secondaries + 1) * 32;
      if (secondaries < 2 || secondaries > 18 || at + length > bytes.size()) {
        e_.disagree += 1;
        at += 32;
        continue;
      }
      const bool good = entry[32] == 0xC0 && exfatSetChecksum(entry, length) == read_le16(entry + 2);
      tally(e_, good);
      at += good ? length : 32;
      if (!good) continue;
      const uint8_t* stream = entry + 32;
      const uint64_t first = read_le32(stream + 20), size = read_le64(stream + 24);
      const bool noFatChain = (stream[1] & 2) != 0;
      if (first == 0 || size == 0) continue;
      // Two sets that claim one cluster contradict each other: one of them was read from
      // where it does not lie.
      if (!claimed_.insert(first).second) {
        e_.disagree += 1;
        continue;
      }
      const std::vector<uint64_t> chain = clusters(first, size, noFatChain);
      if (chainsSpent() || chainUnknown()) continue;
      tally(e_, !chain.empty() && marked(chain));
      if ((read_le16(entry + 4) & 0x10) && !chain.empty() && pending.size() < 4096)
        pending.emplace_back(first, size, noFatChain);
    }
  }

private:
  static constexpr uint64_t kMaxFatEntries = 2u << 20;  // 8 MiB of FAT
  static constexpr uint64_t kMaxBitmapBytes = 8u << 20;
  static constexpr uint64_t kMaxUpcaseBytes = 128u << 10;  // 65536 UTF-16 units
  static constexpr uint64_t kMaxChain = 1u << 20;
  static constexpr uint64_t kMaxChainWork = 1u << 22;
  static constexpr uint64_t kMaxFolderBytes = 2u << 20;

  SetReader& reader_;
  int64_t volume_;
  ExfatBootParams p_;
  RaidLayoutEvidence& e_;
  Bytes fat_;
  Bytes bitmap_;
  std::set<uint64_t> claimed_;
  uint64_t chainWork_ = 0;
  bool unknown_ = false;  // the last chain ran past the FAT read
};

void exfatEvidence(SetReader& reader, int64_t volume, const Bytes& boot, RaidLayoutEvidence& e) {
  ExfatBootParams p;
  if (!checkExfatBootSector(boot.data(), boot.size(), &p) || p.cluster_count == 0) {
    e.disagree += 1;
    return;
  }
  e.agree += 1;  // the boot sector itself
  // The main boot region and its backup right after it, each checked by its checksum sector.
  Bytes region;
  for (int copy = 0; copy < 2; ++copy) {
    bool good = reader.read(volume + static_cast<int64_t>(12 * copy * p.bytes_per_sector),
                            static_cast<int64_t>(12 * p.bytes_per_sector), region);
    if (good) {
      const uint32_t sum = exfatBootChecksum(region.data(), p.bytes_per_sector);
      for (uint64_t i = 0; i < p.bytes_per_sector && good; i += 4)
        good = read_le32(region.data() + 11 * p.bytes_per_sector + i) == sum;
    }
    tally(e, good);
  }
  ExfatJudge judge(reader, volume, p, e);
  if (!judge.readFat()) {
    e.disagree += 1;
    return;
  }
  tally(e, judge.next(0) == 0xFFFFFFF8 && judge.next(1) == 0xFFFFFFFF);
  // The root's chain is as long as the FAT makes it.
  std::vector<uint64_t> root;
  for (uint64_t c = p.root_cluster; judge.inHeap(c) && root.size() < 4096; c = judge.next(c)) {
    if (std::find(root.begin(), root.end(), c) != root.end()) break;
    root.push_back(c);
  }
  Bytes bytes;
  if (root.empty() || !judge.read(root, bytes)) {
    e.disagree += 1;
    return;
  }
  judge.rootTables(bytes);
  std::vector<std::tuple<uint64_t, uint64_t, bool>> pending;
  judge.folder(bytes, pending);
  for (size_t next = 0; next < pending.size() && !reader.spent(); ++next) {
    const auto [first, size, noFatChain] = pending[next];
    if (judge.chainsSpent()) break;
    if (!judge.read(judge.clusters(first, size, noFatChain), bytes)) {
      e.disagree += 1;
      continue;
    }
    judge.folder(bytes, pending);
  }
}

// ---- Volumes ----

bool isNtfsBoot(const Bytes& s) { return s.size() >= 512 && std::memcmp(s.data() + 3, "NTFS    ", 8) == 0; }

bool isExfatBoot(const Bytes& s) { return s.size() >= 512 && std::memcmp(s.data() + 3, "EXFAT   ", 8) == 0; }

bool isApfsContainer(const Bytes& s) { return s.size() >= 512 && apfs::isNxsb(s.data()); }

bool isHfsPlusHeader(const Bytes& s) {
  if (s.size() < 512) return false;
  const uint16_t signature = read_be16(s.data()), version = read_be16(s.data() + 2);
  return (signature == 0x482B && version == 4) || (signature == 0x4858 && version == 5);
}

bool isFatBoot(const Bytes& s) {
  if (s.size() < 512 || read_le16(s.data() + 510) != 0xAA55) return false;
  if (s[0] != 0xEB && s[0] != 0xE9) return false;
  const uint16_t sector = read_le16(s.data() + 11);
  return sector >= 512 && sector <= 4096 && powerOfTwo(sector) && powerOfTwo(s[13]) && s[16] >= 1 && s[16] <= 4 &&
         read_le16(s.data() + 14) != 0 && (s[21] == 0xF0 || s[21] >= 0xF8);
}

// Judges the volume at byte volume of the set; true when one was recognised.
bool volumeEvidence(SetReader& reader, int64_t volume, RaidLayoutEvidence& e) {
  Bytes boot;
  if (!reader.read(volume, 512, boot)) return false;
  if (isNtfsBoot(boot)) {
    ntfsEvidence(reader, volume, boot, e);
    return true;
  }
  if (isFatBoot(boot)) {
    fatEvidence(reader, volume, boot, e);
    return true;
  }
  if (isExfatBoot(boot)) {
    exfatEvidence(reader, volume, boot, e);
    return true;
  }
  if (isApfsContainer(boot)) {
    apfsEvidence(reader, volume, e);
    return true;
  }
  Bytes header;
  if (reader.read(volume + 1024, 512, header) && isHfsPlusHeader(header)) {
    hfsPlusEvidence(reader, volume, header, e);
    return true;
  }
  return false;
}

}  // namespace

RaidLayoutEvidence raid_layout_evidence(const RaidReadAt& read, int64_t size) {
  RaidLayoutEvidence e;
  if (!read || size < 512) return e;
  SetReader reader(read, size);
  try {
    if (volumeEvidence(reader, 0, e)) return e;
    // A partitioned set: the volumes of its MBR, or of the GPT its protective MBR stands for.
    Bytes mbr;
    if (!reader.read(0, 512, mbr) || read_le16(mbr.data() + 510) != 0xAA55) return e;
    std::vector<int64_t> starts;
    bool gpt = false;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* p = mbr.data() + 446 + 16 * i;
      if (p[4] == 0xEE) gpt = true;
      else if (p[4] != 0 && read_le32(p + 8) != 0) starts.push_back(static_cast<int64_t>(read_le32(p + 8)) * 512);
    }
    Bytes header, entries;
    if (gpt && reader.read(512, 512, header) && std::memcmp(header.data(), "EFI PART", 8) == 0) {
      const uint64_t lba = read_le64(header.data() + 72);
      const uint32_t count = std::min<uint32_t>(read_le32(header.data() + 80), 128);
      const uint32_t entrySize = read_le32(header.data() + 84);
      if (lba >= 2 && lba < (1ULL << 40) && entrySize >= 128 && entrySize <= 1024 && entrySize % 8 == 0 &&
          reader.read(static_cast<int64_t>(lba) * 512, static_cast<int64_t>(count) * entrySize, entries)) {
        for (uint32_t i = 0; i < count; ++i) {
          const uint8_t* p = entries.data() + static_cast<size_t>(i) * entrySize;
          const uint64_t first = read_le64(p + 32);
          if (!allZero(p, 16) && first > 0 && first < (1ULL << 40)) starts.push_back(static_cast<int64_t>(first) * 512);
        }
      }
    }
    if (starts.size() > 8) starts.resize(8);
    for (int64_t start : starts) volumeEvidence(reader, start, e);
  } catch (const std::out_of_range&) {
    // A structure that does not fit where it was read: what was judged so far stands, and
    // the damage counts against the layout.
    e.disagree += 1;
  }
  return e;
}

}  // namespace TL
