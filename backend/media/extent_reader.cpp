#include "backend/media/extent_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common/byte_view.h"
#include "backend/codecs/decmpfs.h"
#include "backend/codecs/lznt1.h"
#include "backend/codecs/ntfs_record.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/media/media_reader.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/status.h"

namespace {

constexpr const char* kInitName = "MediaReadExtents::Impl::init";
constexpr const char* kReadName = "MediaReadExtents::Impl::read";

// A compressed Apple file is decoded into memory once; neither the decoded file nor the
// gathered compressed input may exceed this.
constexpr uint64_t kMaxDecmpfsBytes = 2048000000;
// A unit that starts a new compression unit after it: NTFS units are 16 clusters.
constexpr uint32_t kFullUnitClusters = 16;
// NTFS compresses only volumes whose clusters are at most 64 KiB, in units of 16 clusters:
// no unit, and no unit's compressed input, is larger than this. Extents claiming more are
// damaged or hostile and would otherwise size a buffer of up to 4 GiB.
constexpr uint64_t kMaxClusterBytes = 64 * 1024;
constexpr uint64_t kMaxUnitBytes = kFullUnitClusters * kMaxClusterBytes;

constexpr uint64_t k60Bits = (uint64_t{1} << 60) - 1;

MediaExtent make(MediaExtentKind kind, uint64_t value, uint64_t length) {
  MediaExtent e;
  value &= k60Bits;
  e.w0 = static_cast<uint32_t>(value);
  e.w1 = static_cast<uint32_t>(value >> 32) | (static_cast<uint32_t>(kind) << 28);
  e.length = length;
  return e;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// a * b * c, or false when it does not fit 64 bits.
bool multiply(uint64_t a, uint64_t b, uint64_t c, uint64_t* out) {
  uint64_t ab = 0;
  return !__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(ab, c, out);
}

// After a read of [at, at + n) of the media that failed or came back short (got bytes, or
// a negative status), reads the rest again a sector at a time (the media's sectors), up to
// the first sector that fails: how many bytes from the start of out now hold the media's
// bytes. A failing drive then costs the file only what lies from its bad sector on, and the
// bad sector is asked for once more, not every sector around it.
uint64_t readablePrefix(Media* media, uint64_t at, uint8_t* out, uint64_t n, int got) {
  const uint64_t sector = std::max<uint64_t>(media_get_sector_size(media), 1);
  uint64_t done = got > 0 ? std::min<uint64_t>(static_cast<uint64_t>(got), n) : 0;
  while (done < n) {
    const uint64_t position = at + done;
    const uint64_t piece = std::min(n - done, sector - position % sector);
    if (media_seek(media, static_cast<int64_t>(position)) != 0) break;
    const int read = media_read(media, out + done, static_cast<int32_t>(piece));
    if (read > 0) done += std::min<uint64_t>(static_cast<uint64_t>(read), piece);
    if (read != static_cast<int>(piece)) break;
  }
  return done;
}

} // namespace

// ---- Unreadable ranges ----

void UnreadableRanges::add(int64_t start, int64_t end) {
  // A copy reads forward: bytes noted already are not counted twice.
  if (count > 0 && start < lastEnd_) start = lastEnd_;
  if (start < 0 || end <= start) return;
  bytes += end - start;
  if (count > 0 && start == lastEnd_) {
    if (count <= listed.size()) listed.back().second = static_cast<uint64_t>(end);
  } else {
    ++count;
    if (listed.size() < kMaxListed) listed.emplace_back(static_cast<uint64_t>(start), static_cast<uint64_t>(end));
  }
  lastEnd_ = end;
}

std::string unreadable_ranges_text(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::string out;
  for (const auto& [first, end] : ranges) {
    if (end <= first) continue;
    out += out.empty() ? "bytes " : ", ";
    out += std::to_string(first) + " to " + std::to_string(end - 1);
  }
  return out;
}

std::string UnreadableRanges::text() const {
  if (empty()) return std::string();
  std::string out = unreadable_ranges_text(listed);
  if (count > listed.size())
    out += " and " + std::to_string(count - listed.size()) + " more ranges, " + std::to_string(bytes) +
           " bytes in all";
  return out;
}

int64_t media_read_filling(Media* media, int64_t pos, uint8_t* out, int64_t n, int64_t got, uint8_t fill,
                           const std::function<void(int64_t start, int64_t end)>& unreadable) {
  if (!media || !out || n <= 0 || pos < 0 || n > INT32_MAX) return 0;
  const int64_t sector = std::max<int64_t>(media_get_sector_size(media), 1);
  int64_t done = std::clamp<int64_t>(got, 0, n);
  // Whether the sector where the last read stopped is read on its own next; after a bad one
  // is filled the rest is asked for at once again, so that the sectors after it cost one read,
  // not one each. A device that fails a whole read it cannot give in full (where a drive's
  // read hands over the sectors before its bad one) is read a sector at a time up to that one.
  bool alone = true;
  bool wholeGaveNothing = got <= 0;
  // Whether the file layer knows [at, at + length) of the media to be unreadable: it answers
  // such a sector from its map without asking the drive, so it is filled without a read.
  const auto known = [media](int64_t at, int64_t length) {
    return media->fp && file_range_unreadable(media->fp, media->start_pos + at, length);
  };
  while (done < n) {
    const int64_t at = pos + done;
    if (media_seek(media, at) != 0) break;
    if (!alone) {
      const int32_t want = static_cast<int32_t>(n - done);
      const int r = media_read(media, out + done, want);
      if (r > 0) done += std::min(r, want);
      if (r == want) continue;
      if (r == 0) break;
      alone = true;
      wholeGaveNothing = r < 0;
      continue;
    }
    const int64_t piece = std::min(n - done, sector - at % sector);
    const int r = media_read(media, out + done, static_cast<int32_t>(piece));
    if (r == piece) {
      done += piece;
      alone = wholeGaveNothing;
      continue;
    }
    if (r > 0) {
      done += r;  // the rest of the sector on its own again
      continue;
    }
    // The end of the media, or a failure that is not a bad sector: the copy stops here.
    if (r == 0 || !file_read_damage(nullptr)) break;
    int64_t end = at + piece;
    while (end < pos + n) {
      const int64_t next = std::min(pos + n - end, sector - end % sector);
      if (!known(end, next)) break;
      end += next;
    }
    std::fill(out + done, out + (end - pos), fill);
    unreadable(at, end);
    done = end - pos;
    alone = false;
  }
  return done;
}

// ---- MediaExtent ----

MediaExtent MediaExtent::plain(uint64_t offset, uint64_t length) {
  return make(MediaExtentKind::PLAIN, offset, length);
}
MediaExtent MediaExtent::ntfsResidentInit(uint64_t recordSector, uint32_t recordLength) {
  return make(MediaExtentKind::NTFS_RESIDENT_INIT, recordSector, recordLength);
}
MediaExtent MediaExtent::ntfsResidentData(uint32_t offsetInRecord, uint32_t size) {
  return make(MediaExtentKind::NTFS_RESIDENT_DATA, offsetInRecord, size);
}
MediaExtent MediaExtent::ntfsCompressedInit(uint64_t volumeStartSector, uint32_t sectorsPerCluster) {
  return make(MediaExtentKind::NTFS_COMPRESSED_INIT, volumeStartSector, sectorsPerCluster);
}
MediaExtent MediaExtent::ntfsCompressedData(uint64_t lcn, uint16_t runClusters, uint16_t unitClusters) {
  return make(MediaExtentKind::NTFS_COMPRESSED_DATA, lcn,
              runClusters | (static_cast<uint32_t>(unitClusters) << 16));
}
MediaExtent MediaExtent::sparse(uint64_t bytes) {
  return make(MediaExtentKind::SPARSE, 0, bytes);
}
MediaExtent MediaExtent::lost(uint64_t bytes) { return make(MediaExtentKind::SPARSE, 1, bytes); }
MediaExtent MediaExtent::apfsCompressedInit(uint32_t compressionType, uint64_t uncompressedSize) {
  return make(MediaExtentKind::APFS_COMPRESSED_INIT, compressionType, uncompressedSize);
}
MediaExtent MediaExtent::apfsCompressedData(uint64_t offset, uint64_t length) {
  return make(MediaExtentKind::APFS_COMPRESSED_DATA, offset, length);
}

void media_extent_pack(const MediaExtent& extent, uint8_t out[kMediaExtentSize]) {
  const uint32_t words[4] = {extent.w0, extent.w1, extent.w2(), extent.w3()};
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
}

MediaExtent media_extent_unpack(const uint8_t in[kMediaExtentSize]) {
  uint32_t words[4];
  for (int w = 0; w < 4; ++w) {
    words[w] = 0;
    for (int b = 0; b < 4; ++b) words[w] |= static_cast<uint32_t>(in[w * 4 + b]) << (8 * b);
  }
  MediaExtent e;
  e.w0 = words[0];
  e.w1 = words[1];
  e.length = words[2] | (static_cast<uint64_t>(words[3]) << 32);
  return e;
}

const char* media_extent_kind_name(MediaExtentKind kind) {
  switch (kind) {
    case MediaExtentKind::PLAIN: return "PLAIN";
    case MediaExtentKind::NTFS_RESIDENT_INIT: return "NTFS_RESIDENT_INIT";
    case MediaExtentKind::NTFS_RESIDENT_DATA: return "NTFS_RESIDENT_DATA";
    case MediaExtentKind::NTFS_COMPRESSED_INIT: return "NTFS_COMPRESSED_INIT";
    case MediaExtentKind::NTFS_COMPRESSED_DATA: return "NTFS_COMPRESSED_DATA";
    case MediaExtentKind::SPARSE: return "SPARSE";
    case MediaExtentKind::APFS_COMPRESSED_INIT: return "APFS_COMPRESSED_INIT";
    case MediaExtentKind::APFS_COMPRESSED_DATA: return "APFS_COMPRESSED_DATA";
  }
  return "UNKNOWN";
}

// ---- Kind readers ----

// Kinds 1 and 2: one MFT record, loaded and fixed up, whose resident streams kind-2
// extents read. A record whose later sectors the drive cannot give keeps the sectors before
// them (the header and its update sequence lie in the first, and the strides read are
// checked against it): only the bytes from the first failed sector on are lost.
struct MediaReadExtents::Impl::RecordLoader {
  std::vector<uint8_t> record;  // grown, never shrunk
  uint64_t recordLength = 0;
  uint64_t residentOffset = 0;
  uint64_t residentLength = 0;
  uint64_t readable = 0;  // the record's bytes before its first failed sector

  bool load(Media* media, const MediaExtent& extent) {
    recordLength = extent.w2();
    uint64_t position = 0;
    if (!multiply(extent.value(), media_get_sector_size(media), 1, &position)) return false;
    MediaReader reader(media);
    if (!reader.covers(position, recordLength) || recordLength > UINT32_MAX) return false;
    if (record.size() < recordLength) record.resize(recordLength);
    const MutableByteView view(record.data(), static_cast<uint32_t>(recordLength));
    readable = recordLength;
    if (!reader.readRange(position, record.data(), recordLength)) {
      const uint64_t sector = std::max<uint64_t>(media_get_sector_size(media), 1);
      readable = 0;
      while (readable < recordLength) {
        const uint64_t n = std::min(sector, recordLength - readable);
        if (!reader.readRange(position + readable, record.data() + readable, n)) break;
        readable += n;
      }
      std::fill(record.begin() + static_cast<std::ptrdiff_t>(readable),
                record.begin() + static_cast<std::ptrdiff_t>(recordLength), uint8_t{0});
      try {
        if (readable < ntfs::record::kStride || !ntfs::readableStridesMatch(view, static_cast<uint32_t>(readable)))
          return false;
      } catch (const std::out_of_range&) {
        return false;
      }
    }
    return ntfs::fixupRecord(view, true);
  }

  // Of the n bytes from d of the selected stream, those that lie before the failed sector.
  uint64_t readableOf(uint64_t d, uint64_t n) const {
    const uint64_t at = residentOffset + d;
    return at >= readable ? 0 : std::min(n, readable - at);
  }

  // Takes a kind-2 extent: false when its stream does not lie inside the loaded record.
  bool select(const MediaExtent& extent) {
    if (static_cast<uint64_t>(extent.w0) + extent.w2() > recordLength) return false;
    residentOffset = extent.w0;
    residentLength = extent.w2();
    return true;
  }

  bool copy(uint64_t d, uint64_t n, uint8_t* out) const {
    if (d + n > residentLength) return false;
    std::copy_n(record.data() + residentOffset + d, n, out);
    return true;
  }
};

// Kinds 3 and 4: the runs of one LZNT1 compression unit, decoded once when the unit's last
// run is reached and kept while reads stay inside it.
struct MediaReadExtents::Impl::UnitDecoder {
  struct Run {
    uint64_t lcn;
    uint64_t clusters;
  };

  uint64_t sectorSize = 0;
  uint64_t baseSector = 0;
  uint64_t sectorsPerCluster = 0;
  uint32_t unitClusters = 0;
  std::vector<Run> runs;
  // Kept across units so that a file's reads allocate them once.
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  uint64_t outputLength = 0;
  bool decoded = false;  // output holds the unit the listed runs describe
  // The unit's bytes [first, end) that are the fill: the chunks whose compressed bytes held
  // unreadable sectors, and everything after a chunk header that could not be read.
  std::vector<std::pair<uint64_t, uint64_t>> filled;
  // The last extent whose run was listed. A read that stopped inside a unit comes back to
  // the same extent; listing its run a second time would corrupt the unit's input.
  int32_t lastListed = -1;

  // Takes the kind-4 extent at index. Every run but the unit's last carries 0 unit
  // clusters, the last the unit's count; a full unit (16) makes the next run start a new
  // unit.
  void addRun(int32_t index, const MediaExtent& extent) {
    if (index <= lastListed) return;
    lastListed = index;
    decoded = false;
    filled.clear();
    if (unitClusters >= kFullUnitClusters) runs.clear();
    unitClusters = extent.w2() >> 16;
    runs.push_back({extent.value(), extent.w2() & 0xFFFFu});
  }

  // Logical bytes of the unit; saturated when the product overflows (decoding then fails).
  uint64_t unitBytes() const {
    uint64_t bytes = 0;
    return multiply(unitClusters, sectorsPerCluster, sectorSize, &bytes)
               ? bytes
               : std::numeric_limits<uint64_t>::max();
  }

  // With fill, a unit whose runs fail on unreadable sectors keeps every chunk that can be
  // read whole: each LZNT1 chunk decodes on its own, and its header gives where the next one
  // starts. A chunk whose bytes hold an unreadable sector becomes fill over the 4 KiB it
  // decodes to; once a header cannot be read, nothing after it can be placed, and the rest of
  // the unit is the fill.
  bool decode(Media* media, const uint8_t* fill) {
    if (decoded) return true;
    filled.clear();
    uint64_t clusterBytes = 0;
    if (!multiply(sectorsPerCluster, sectorSize, 1, &clusterBytes) || clusterBytes > kMaxClusterBytes ||
        unitClusters > kFullUnitClusters) {
      return false;
    }
    const uint64_t unit = unitBytes();  // at most kMaxUnitBytes now
    uint64_t inputBytes = 0;
    for (const Run& run : runs) {
      uint64_t runBytes = 0;
      if (!multiply(run.clusters, clusterBytes, 1, &runBytes)) return false;
      inputBytes = saturatingAdd(inputBytes, runBytes);
    }
    if (inputBytes > kMaxUnitBytes) return false;
    MediaReader reader(media);
    std::vector<uint64_t> positions;
    for (const Run& run : runs) {
      uint64_t clusterSector = 0;
      uint64_t position = 0;
      if (!multiply(sectorsPerCluster, run.lcn, 1, &clusterSector) ||
          !multiply(saturatingAdd(clusterSector, baseSector), sectorSize, 1, &position) ||
          !reader.covers(position, run.clusters * clusterBytes)) {
        return false;
      }
      positions.push_back(position);
    }
    input.resize(inputBytes);
    // The input's bytes [first, end) that are the fill: sectors the media could not give.
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    uint64_t gathered = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      const uint64_t runBytes = runs[i].clusters * clusterBytes;
      uint8_t* out = input.data() + gathered;
      if (!fill) {
        if (!reader.readRange(positions[i], out, runBytes)) return false;
      } else if (runBytes > 0) {
        // runBytes is at most kMaxUnitBytes here.
        const auto at = static_cast<int64_t>(positions[i]);
        const auto n = static_cast<int64_t>(runBytes);
        int got = media_seek(media, at) == 0 ? media_read(media, out, static_cast<int32_t>(n)) : -1;
        if (got != n) {
          const int64_t read = media_read_filling(media, at, out, n, got, *fill, [&](int64_t a, int64_t b) {
            holes.emplace_back(gathered + static_cast<uint64_t>(a - at), gathered + static_cast<uint64_t>(b - at));
          });
          if (read != n) return false;
          if (!holes.empty()) add_error(engine_error::kExtentRead);
        }
      }
      gathered += runBytes;
    }
    output.assign(unit, 0);
    outputLength = unit;
    if (!holes.empty()) {
      if (!decodeAround(holes, *fill)) return false;
      decoded = true;
      return true;
    }
    uint32_t outputPos = 0;
    uint32_t inputPos = 0;
    // A unit whose chunks fill its clusters exactly has no room for the closing zero
    // header; its source simply ends after the last chunk, which is as complete as a
    // closed unit.
    const ntfs::Lznt1End end =
        ntfs::decodeLznt1Unit(MutableByteView(output.data(), static_cast<uint32_t>(unit)), outputPos,
                              ByteView(input.data(), static_cast<uint32_t>(inputBytes)), inputPos);
    if (end == ntfs::Lznt1End::kBadChunk) return false;
    // Bytes beyond those produced stay zero: the output was zeroed before decoding.
    decoded = true;
    return true;
  }

  bool copy(uint64_t d, uint64_t n, uint8_t* out) const {
    if (d + n > outputLength) return false;
    std::copy_n(output.data() + d, n, out);
    return true;
  }

  // Decodes the gathered input chunk by chunk around its unreadable bytes (holes, in input
  // order), into the zeroed output. False for a chunk that is damaged rather than unreadable.
  bool decodeAround(const std::vector<std::pair<uint64_t, uint64_t>>& holes, uint8_t fillByte) {
    constexpr uint64_t kChunkBytes = 4096;
    const uint64_t inputBytes = input.size();
    const auto unreadable = [&holes](uint64_t first, uint64_t end) {
      for (const auto& [a, b] : holes)
        if (a < end && first < b) return true;
      return false;
    };
    const auto fillOutput = [&](uint64_t first, uint64_t end) {
      std::fill(output.begin() + static_cast<ptrdiff_t>(first), output.begin() + static_cast<ptrdiff_t>(end), fillByte);
      filled.emplace_back(first, end);
    };
    uint64_t source = 0;
    uint64_t at = 0;
    while (at < outputLength) {
      // As a whole decode does: a header in the last two bytes is not read, and the source
      // may end after a whole chunk without a zero header.
      if (source + 2 >= inputBytes) break;
      if (unreadable(source, source + 2)) {
        fillOutput(at, outputLength);
        break;
      }
      const uint16_t header = static_cast<uint16_t>(input[source] | (input[source + 1] << 8));
      if (header == 0) break;
      const uint64_t end = source + 2 + (header & 0x0FFFu) + 1;
      if (end > inputBytes) return false;
      if (unreadable(source + 2, end)) {
        fillOutput(at, std::min(outputLength, at + kChunkBytes));
        at = std::min(outputLength, at + kChunkBytes);
      } else {
        // The chunk alone: its back-references never reach before its own start.
        uint32_t produced = 0;
        uint32_t consumed = 0;
        const ntfs::Lznt1End how = ntfs::decodeLznt1Unit(
            MutableByteView(output.data() + at, static_cast<uint32_t>(outputLength - at)), produced,
            ByteView(input.data() + source, static_cast<uint32_t>(end - source)), consumed);
        if (how == ntfs::Lznt1End::kBadChunk) return false;
        at += produced;
      }
      source = end;
    }
    return true;
  }
};

// Kind 5: a run of zeros.
struct MediaReadExtents::Impl::ZeroRun {
  uint64_t length = 0;

  bool copy(uint64_t d, uint64_t n, uint8_t* out) const {
    if (d + n > length) return false;
    std::fill_n(out, n, uint8_t{0});
    return true;
  }
};

// Kinds 6 and 7: a transparently compressed file, decoded into memory once.
struct MediaReadExtents::Impl::DecmpfsDecoder {
  const MediaExtent* extents = nullptr;
  int32_t count = 0;
  uint32_t type = 0;
  uint64_t uncompressedSize = 0;
  std::unique_ptr<uint8_t[]> decoded;
  uint64_t decodedSize = 0;
  bool done = false;
  // Of a copy that keeps the file whole: the decoded bytes given as zeros in place of chunks
  // whose compressed bytes the drive could not give, in order.
  std::vector<DecmpfsRange> filled;

  // With fill set (a copy that keeps the file whole), a run of a resource fork that fails on
  // the drive's bad sectors costs only the chunks whose compressed bytes lie there: they
  // decode to zeros over their share, noted in `filled`, and the chunks after them decode as
  // they are. Otherwise, and for the attribute forms (one stream, nothing to skip to), a run
  // that cannot be read ends the gathering and what was gathered before it is decoded.
  void decode(Media* media, bool fill) {
    if (done) return;
    done = true;
    using Decoder = bool (*)(const uint8_t*, uint32_t, uint8_t**, uint8_t*);
    Decoder decoder = nullptr;
    switch (type) {
      case DECMPFS_TYPE_ZLIB_XATTR: decoder = decmpfs_zlib_xattr_decode; break;
      case DECMPFS_TYPE_ZLIB_RSRC: decoder = decmpfs_zlib_rsrc_decode; break;
      case DECMPFS_TYPE_LZVN_XATTR: decoder = decmpfs_lzvn_xattr_decode; break;
      case DECMPFS_TYPE_LZVN_RSRC: decoder = decmpfs_lzvn_rsrc_decode; break;
      case DECMPFS_TYPE_RAW_XATTR: decoder = decmpfs_raw_xattr_decode; break;
      default: return;  // other types decode nothing
    }
    const bool inFork = type == DECMPFS_TYPE_ZLIB_RSRC || type == DECMPFS_TYPE_LZVN_RSRC;
    fill = fill && inFork;
    // The compressed runs follow the head.
    std::vector<uint8_t> input;
    std::vector<std::pair<uint64_t, uint64_t>> missing;  // [first, end) of input not read
    {
      MediaReader reader(media);
      for (int32_t k = 1; k < count && extents[k].kind() == MediaExtentKind::APFS_COMPRESSED_DATA; ++k) {
        const uint64_t length = std::min<uint64_t>(extents[k].length, kMaxDecmpfsBytes - input.size());
        if (length == 0) continue;
        const uint64_t position = extents[k].value();
        if (!reader.covers(position, length)) break;
        const size_t before = input.size();
        input.resize(before + length);
        if (reader.readRange(position, input.data() + before, length)) continue;
        int64_t kept = 0;
        if (fill) {
          kept = media_read_filling(media, static_cast<int64_t>(position), input.data() + before,
                                    static_cast<int64_t>(length), 0, 0, [&](int64_t a, int64_t b) {
                                      missing.emplace_back(before + static_cast<uint64_t>(a) - position,
                                                           before + static_cast<uint64_t>(b) - position);
                                    });
        }
        input.resize(before + static_cast<size_t>(std::max<int64_t>(kept, 0)));
        if (static_cast<uint64_t>(kept) != length) break;
      }
    }
    // The header's size is the file's word, not the data's: no chunk format here expands
    // more than zlib's 1032 to 1, so a tiny input claiming gigabytes gets only what it
    // could decode to.
    const uint64_t reachable = static_cast<uint64_t>(input.size()) * 1032 + 65536;
    const uint64_t capacity = std::min({uncompressedSize, kMaxDecmpfsBytes, reachable});
    decoded = std::make_unique_for_overwrite<uint8_t[]>(capacity == 0 ? 1 : capacity);
    if (!missing.empty()) {
      // The fork read in pieces, which stop short where its bytes were not read: the
      // decoder takes such a chunk (or table) as unreadable.
      const DecmpfsReader read = [&input, &missing](uint64_t offset, uint8_t* buffer, uint32_t n) -> uint32_t {
        if (offset >= input.size()) return 0;
        uint64_t end = std::min<uint64_t>(offset + n, input.size());
        for (const auto& [first, last] : missing) {
          if (last <= offset || first >= end) continue;
          end = std::max(first, offset);
        }
        std::memcpy(buffer, input.data() + offset, static_cast<size_t>(end - offset));
        return static_cast<uint32_t>(end - offset);
      };
      uint64_t at = 0;
      const DecmpfsSink sink = [this, &at](const uint8_t* data, uint32_t n) {
        if (data)
          std::memcpy(decoded.get() + at, data, n);
        else
          std::memset(decoded.get() + at, 0, n);
        at += n;
        return true;
      };
      const DecmpfsStreamResult result = decmpfs_rsrc_stream(type, input.size(), capacity, read, sink);
      decodedSize = result.produced;
      filled = result.unreadable;
      return;
    }
    static const uint8_t kNoInput = 0;
    uint8_t* cursor = decoded.get();
    decoder(input.empty() ? &kNoInput : input.data(), static_cast<uint32_t>(input.size()), &cursor,
            decoded.get() + capacity);
    decodedSize = static_cast<uint64_t>(cursor - decoded.get());
  }

  bool copy(uint64_t d, uint64_t n, uint8_t* out) const {
    if (type == DECMPFS_TYPE_SPARSE) {
      if (d + n > uncompressedSize) return false;
      std::fill_n(out, n, uint8_t{0});
      return true;
    }
    if (d + n > decodedSize) return false;
    std::copy_n(decoded.get() + d, n, out);
    return true;
  }
};

// ---- MediaReadExtents ----

MediaReadExtents::MediaReadExtents()
    : impl_(std::make_unique<Impl>(nullptr, nullptr, 0, MediaExtentSink())) {}

MediaReadExtents::~MediaReadExtents() = default;

int MediaReadExtents::init(Media* media, const MediaExtent* extents, int32_t count,
                           MediaExtentSink sink) {
  if (!media || !sink || count < 0 || (!extents && count > 0)) {
    log_error("%s: Invalid input", kInitName);
    return status::kFailed;
  }
  impl_ = std::make_unique<Impl>(media, extents, count, std::move(sink));
  return status::kOk;
}

int MediaReadExtents::read(int64_t offset, int32_t length) { return impl_->read(offset, length); }

void MediaReadExtents::fill_unreadable(uint8_t fill, UnreadableRanges* ranges) { impl_->fillUnreadable(fill, ranges); }

MediaReadExtents::Impl::Impl(Media* media, const MediaExtent* extents, int32_t count,
                             MediaExtentSink sink)
    : media_(media), extents_(extents), count_(count), sink_(std::move(sink)) {}

MediaReadExtents::Impl::~Impl() = default;

int MediaReadExtents::Impl::init(Media* media, int64_t offset, int32_t length,
                                 const MediaExtent* extents, int32_t count, MediaExtentSink sink) {
  MediaReadExtents reader;
  const int rc = reader.init(media, extents, count, std::move(sink));
  if (rc != status::kOk) return rc;
  return reader.read(offset, length);
}

int MediaReadExtents::Impl::read(int64_t offset, int32_t length) {
  if (offset < 0 || length < 0 || !media_ || !sink_) {
    log_error("%s: Invalid input", kReadName);
    return status::kFailed;
  }
  if (static_cast<uint64_t>(offset) < logicalStart_) {
    log_error("%s: read forward", kReadName);
    return status::kFailed;
  }
  try {
    return readExtents(offset, length);
  } catch (const std::exception& e) {
    log_error("%s: ex thrown: %s", kReadName, e.what());
  } catch (...) {
    log_error("%s: ex thrown: %s", kReadName, "unknown exception");
  }
  return status::kFailed;
}

int MediaReadExtents::Impl::readExtents(int64_t offset, int32_t length) {
  const auto refused = [] {
    add_error(engine_error::kExtentRead);
    return status::kCopyShortRead;
  };

  // Grows to the largest piece an extent delivers (at most length): a short file's read
  // does not take a buffer of the whole request. Never cleared: every kind below fills all
  // n bytes before the sink sees them, or the read is refused.
  std::unique_ptr<uint8_t[]> work;
  uint64_t workSize = 0;
  uint64_t position = static_cast<uint64_t>(offset);
  uint64_t wanted = static_cast<uint64_t>(length);
  while (wanted > 0 && current_ < count_) {
    const MediaExtent& extent = extents_[current_];
    const MediaExtentKind kind = extent.kind();
    uint64_t logicalLength = 0;
    switch (kind) {
      case MediaExtentKind::NTFS_RESIDENT_INIT:
        recordLoader_ = std::make_unique<RecordLoader>();
        if (!recordLoader_->load(media_, extent)) return refused();
        ++current_;
        continue;
      case MediaExtentKind::NTFS_COMPRESSED_INIT:
        unitDecoder_ = std::make_unique<UnitDecoder>();
        unitDecoder_->sectorSize = media_get_sector_size(media_);
        unitDecoder_->baseSector = extent.value();
        unitDecoder_->sectorsPerCluster = extent.w2();
        ++current_;
        continue;
      case MediaExtentKind::NTFS_RESIDENT_DATA:
        if (!recordLoader_ || !recordLoader_->select(extent)) return refused();
        logicalLength = extent.w2();
        break;
      case MediaExtentKind::NTFS_COMPRESSED_DATA:
        if (!unitDecoder_) return refused();
        unitDecoder_->addRun(current_, extent);
        logicalLength = unitDecoder_->unitBytes();
        break;
      case MediaExtentKind::SPARSE:
        zeroRun_ = std::make_unique<ZeroRun>();
        zeroRun_->length = extent.length;
        logicalLength = extent.length;
        break;
      case MediaExtentKind::APFS_COMPRESSED_INIT:
      case MediaExtentKind::APFS_COMPRESSED_DATA:
        // The whole list is one compressed file, served at its last extent.
        if (current_ != count_ - 1) {
          ++current_;
          continue;
        }
        if (!decmpfsDecoder_) {
          if (extents_[0].kind() != MediaExtentKind::APFS_COMPRESSED_INIT) return refused();
          decmpfsDecoder_ = std::make_unique<DecmpfsDecoder>();
          decmpfsDecoder_->extents = extents_;
          decmpfsDecoder_->count = count_;
          decmpfsDecoder_->type = extents_[0].w0;
          decmpfsDecoder_->uncompressedSize = extents_[0].length;
        }
        logicalLength = decmpfsDecoder_->uncompressedSize;
        break;
      case MediaExtentKind::PLAIN:
        logicalLength = extent.length;
        break;
    }

    const uint64_t logicalEnd = saturatingAdd(logicalStart_, logicalLength);
    if (position < logicalEnd) {
      // position >= logicalStart_: reads only go forward.
      const uint64_t d = position - logicalStart_;
      const uint64_t n = std::min({logicalEnd - position, wanted, logicalLength});
      if (workSize < n) {
        work = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
        workSize = n;
      }
      uint8_t* out = work.get();
      bool produced = false;
      switch (kind) {
        case MediaExtentKind::PLAIN: {
          const uint64_t start = extent.value();
          const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(media_get_size(media_), 0));
          if (start > size || d > size - start || n > size - start - d) {
            add_error(engine_error::kExtentBeyondMedia);
            return status::kOutOfRange;
          }
          const int seek = media_seek(media_, static_cast<int64_t>(start + d));
          if (seek != 0) {
            add_error(engine_error::kExtentSeek);
            return seek < 0 ? seek : status::kFailed;
          }
          const int got = media_read(media_, out, static_cast<int32_t>(n));
          if (got != static_cast<int32_t>(n)) {
            add_error(engine_error::kExtentRead);
            if (ranges_) {
              // A copy that keeps the file whole: the bad sectors filled and listed by their
              // place in the file, every other byte read.
              const uint64_t from = start + d;
              const int64_t read = media_read_filling(
                  media_, static_cast<int64_t>(from), out, static_cast<int64_t>(n), got, fill_,
                  [this, position, from](int64_t a, int64_t b) {
                    ranges_->add(static_cast<int64_t>(position + (static_cast<uint64_t>(a) - from)),
                                 static_cast<int64_t>(position + (static_cast<uint64_t>(b) - from)));
                  });
              if (read == static_cast<int64_t>(n)) {
                produced = true;
                break;
              }
              if (read > 0) sink_(out, static_cast<int32_t>(read));
              return got < 0 ? got : status::kCopyShortRead;
            }
            // What can be read before the first failing sector is still the file's: it is
            // handed on, and only the rest of the range is lost.
            const uint64_t kept = readablePrefix(media_, start + d, out, n, got);
            if (kept > 0) sink_(out, static_cast<int32_t>(kept));
            return got < 0 ? got : status::kCopyShortRead;
          }
          produced = true;
          break;
        }
        case MediaExtentKind::NTFS_RESIDENT_DATA: {
          const uint64_t kept = recordLoader_->readableOf(d, n);
          if (kept == n) {
            produced = recordLoader_->copy(d, n, out);
            break;
          }
          // Part of the stream lies in a sector of its record that could not be read.
          if (kept > 0 && !recordLoader_->copy(d, kept, out)) return refused();
          if (!ranges_) {
            if (kept > 0) sink_(out, static_cast<int32_t>(kept));
            add_error(engine_error::kExtentRead);
            return status::kCopyShortRead;
          }
          std::memset(out + kept, fill_, static_cast<size_t>(n - kept));
          ranges_->add(static_cast<int64_t>(position + kept), static_cast<int64_t>(position + n));
          produced = d + n <= recordLoader_->residentLength;
          break;
        }
        case MediaExtentKind::NTFS_COMPRESSED_DATA:
          produced = unitDecoder_->decode(media_, ranges_ ? &fill_ : nullptr) && unitDecoder_->copy(d, n, out);
          if (produced && ranges_) {
            // The unit's filled bytes, by their place in the file.
            for (const auto& [a, b] : unitDecoder_->filled) {
              const uint64_t first = std::max(a, d), end = std::min(b, d + n);
              if (first < end)
                ranges_->add(static_cast<int64_t>(position + (first - d)), static_cast<int64_t>(position + (end - d)));
            }
          }
          break;
        case MediaExtentKind::SPARSE:
          if (extent.isLost()) {
            // Bytes nobody can read: the fill where the copy keeps the file whole, named as
            // unreadable; otherwise the read stops before them, as at a failed sector.
            if (!ranges_) {
              add_error(engine_error::kExtentRead);
              return status::kCopyShortRead;
            }
            std::memset(out, fill_, static_cast<size_t>(n));
            ranges_->add(static_cast<int64_t>(position), static_cast<int64_t>(position + n));
            produced = true;
            break;
          }
          produced = zeroRun_->copy(d, n, out);
          break;
        case MediaExtentKind::APFS_COMPRESSED_INIT:
        case MediaExtentKind::APFS_COMPRESSED_DATA:
          decmpfsDecoder_->decode(media_, ranges_ != nullptr);
          produced = decmpfsDecoder_->copy(d, n, out);
          if (produced && ranges_) {
            // The shares of the chunks that could not be read, by their place in the file.
            for (const DecmpfsRange& r : decmpfsDecoder_->filled) {
              const uint64_t first = std::max(r.first, d), end = std::min(r.end, d + n);
              if (first < end)
                ranges_->add(static_cast<int64_t>(position + (first - d)), static_cast<int64_t>(position + (end - d)));
            }
          }
          break;
        default:
          break;
      }
      if (!produced) return refused();
      sink_(out, static_cast<int32_t>(n));
      position += n;
      wanted -= n;
      // The next read may continue inside this extent.
      if (wanted == 0) break;
    }
    logicalStart_ = logicalEnd;
    ++current_;
  }
  return status::kOk;
}
