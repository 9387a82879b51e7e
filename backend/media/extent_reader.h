#pragma once
// Reading a found file back from its extent list. A scanner describes a file's data as a
// list of 16-byte extents: plain byte ranges of the media, and the pieces the NTFS and
// APFS/HFS+ readers need to rebuild data that is not stored plainly (resident data inside
// an NTFS file record, LZNT1-compressed NTFS units, sparse runs, transparently compressed
// Apple files). MediaReadExtents walks such a list forward and hands the bytes of a
// requested range of the file, piece by piece, to a sink. The scan store uses it to copy a
// found file when recovering it and to read node data for previews, in 64 KiB steps.
//
// Extent kinds, the value each carries and the logical bytes of the file it covers:
//   PLAIN                 byte offset in the media; 64-bit byte count    -> that count
//   NTFS_RESIDENT_INIT    sector number of an MFT record; w2 its length  -> none (loads the
//                         record, applying its update-sequence fixup)
//   NTFS_RESIDENT_DATA    w0 offset of the stream in the loaded record;
//                         w2 its size                                     -> w2
//   NTFS_COMPRESSED_INIT  starting sector of the volume; w2 sectors per
//                         cluster                                         -> none
//   NTFS_COMPRESSED_DATA  LCN of one run of a compression unit; w2 bits
//                         0-15 the run's clusters, bits 16-31 the unit's
//                         clusters (0 on every run but the unit's last)  -> unit clusters x
//                                                                           sectors per cluster
//                                                                           x sector size
//   SPARSE                0; 64-bit byte count (one extent, however  -> that many zero
//                         long the hole)                                   bytes
//                         1 (lost): bytes whose place the file system   -> that many bytes,
//                         could not read (an NTFS extension record that     the fill where the
//                         failed), not zeros                                copy keeps the file
//                                                                           whole (named among
//                                                                           its unreadable
//                                                                           ranges), else none
//   APFS_COMPRESSED_INIT  w0 compression type; 64-bit uncompressed size  -> see below
//   APFS_COMPRESSED_DATA  byte offset of a run of compressed data;
//                         64-bit byte count                              -> only the list's
//                                                                           last extent counts,
//                                                                           with the head's
//                                                                           uncompressed size
// Setup extents (kinds 1 and 3) come before the extents that use them; a compressed Apple
// file is the whole list, head (kind 6) first.
//
// A copy of a found file (recovery) asks the reader to fill what the media cannot give
// (fill_unreadable): a sector that fails on a drive is then written as the fill byte, the
// rest of the file as it is, and the reader lists the byte ranges of the file it filled.
//
// C-style failure reporting: int statuses (common/status.h), engine error codes recorded in
// the error list (common/engine_errors.h: 597 seek, 598 read/decode/kind reader, 653 a plain
// extent beyond the media) and log lines.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct Media;

enum class MediaExtentKind : uint32_t {
  PLAIN = 0,
  NTFS_RESIDENT_INIT = 1,
  NTFS_RESIDENT_DATA = 2,
  NTFS_COMPRESSED_INIT = 3,
  NTFS_COMPRESSED_DATA = 4,
  SPARSE = 5,
  APFS_COMPRESSED_INIT = 6,
  APFS_COMPRESSED_DATA = 7,
};

// Size of an extent as stored.
constexpr uint32_t kMediaExtentSize = 16;

// One extent. Stored as 16 little-endian bytes: w0 (0-3), w1 (4-7), the 64-bit length
// field (8-15, whose halves are w2 and w3). Bits 28-30 of w1 are the kind; for every kind
// but PLAIN, bits 0-27 of w1 are the high part of a 60-bit value (w0 + those bits x 2^32).
// For PLAIN all of w1 is the high half of the 64-bit offset, so plain offsets stay below
// 2^60.
struct MediaExtent {
  uint32_t w0 = 0;
  uint32_t w1 = 0;
  uint64_t length = 0;

  MediaExtentKind kind() const { return static_cast<MediaExtentKind>((w1 >> 28) & 7); }
  // PLAIN: the 64-bit offset; other kinds: the 60-bit value.
  uint64_t value() const {
    const uint64_t high = kind() == MediaExtentKind::PLAIN ? w1 : (w1 & 0x0FFFFFFFu);
    return static_cast<uint64_t>(w0) | (high << 32);
  }
  uint32_t w2() const { return static_cast<uint32_t>(length); }
  uint32_t w3() const { return static_cast<uint32_t>(length >> 32); }

  // Makers. Values wider than their field are cut to it (the plain offset and the 60-bit
  // values to 60 bits).
  static MediaExtent plain(uint64_t offset, uint64_t length);
  static MediaExtent ntfsResidentInit(uint64_t recordSector, uint32_t recordLength);
  static MediaExtent ntfsResidentData(uint32_t offsetInRecord, uint32_t size);
  static MediaExtent ntfsCompressedInit(uint64_t volumeStartSector, uint32_t sectorsPerCluster);
  static MediaExtent ntfsCompressedData(uint64_t lcn, uint16_t runClusters, uint16_t unitClusters);
  static MediaExtent sparse(uint64_t bytes);
  // A lost stretch of the file (SPARSE with value 1): read as a failed read, not as zeros.
  static MediaExtent lost(uint64_t bytes);
  bool isLost() const { return kind() == MediaExtentKind::SPARSE && value() != 0; }
  static MediaExtent apfsCompressedInit(uint32_t compressionType, uint64_t uncompressedSize);
  static MediaExtent apfsCompressedData(uint64_t offset, uint64_t length);
};

// The 16 stored bytes of an extent, and back.
void media_extent_pack(const MediaExtent& extent, uint8_t out[kMediaExtentSize]);
MediaExtent media_extent_unpack(const uint8_t in[kMediaExtentSize]);
// "PLAIN", "NTFS_RESIDENT_INIT", ... as the node-information view labels extents.
const char* media_extent_kind_name(MediaExtentKind kind);

// Receives the file's bytes: a pointer valid for the call only, and the count.
using MediaExtentSink = std::function<void(const uint8_t* data, int32_t count)>;

// The byte written in place of bytes a source could not give: in a recovered file's
// unreadable sectors and in a clone's (the default of CloneOptions::fillByte).
constexpr uint8_t kUnreadableFillByte = 0;

// The byte ranges of a file that its copy could not read, [start, end) from the file's
// start, in the order they were met (a copy reads forward), a range that adjoins the last one
// joined to it. The first kMaxListed are kept; count and bytes cover them all, so that a file
// in a dying area of a drive does not grow a list without bound.
struct UnreadableRanges {
  static constexpr size_t kMaxListed = 64;
  std::vector<std::pair<uint64_t, uint64_t>> listed;
  uint64_t count = 0;
  int64_t bytes = 0;

  // Notes [start, end); nothing for an empty, inverted or negative range.
  void add(int64_t start, int64_t end);
  bool empty() const { return count == 0; }
  // The listed ones as unreadable_ranges_text names them, those past them counted: "... and
  // 3 more ranges, 9216 bytes in all". Empty when there are none.
  std::string text() const;

private:
  int64_t lastEnd_ = 0;  // of the last range noted, listed or not
};

// "bytes 2560 to 3071" for [2560, 3072) (the last byte included, as the clone's log names
// what it filled), several joined by ", "; empty for none.
std::string unreadable_ranges_text(const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

// After a read of [pos, pos + n) of the media into out that failed or came back short (got:
// the bytes it read, or its negative status), reads the rest again as a copy of a damaged
// file wants it: from where it stopped, the rest at once, and where that stops, the sector
// there alone. A sector that fails on unreadable sectors (file_read_damage, common/
// file_layer.h: the file layer asked the drive for it once and remembers it) is filled with
// fill, handed to unreadable as a range of the media, and the reading goes on after it; so
// is every sector after it that the file layer already knows to be unreadable, without a
// read. The bytes of out from its start that now hold the media's bytes or the fill: n, or
// fewer where the media ends or fails otherwise (a drive gone, a read it refuses), where the
// copy stops as it always did.
int64_t media_read_filling(Media* media, int64_t pos, uint8_t* out, int64_t n, int64_t got, uint8_t fill,
                           const std::function<void(int64_t start, int64_t end)>& unreadable);

class MediaReadExtents {
public:
  class Impl;

  // A reader with an empty implementation.
  MediaReadExtents();
  ~MediaReadExtents();
  MediaReadExtents(const MediaReadExtents&) = delete;
  MediaReadExtents& operator=(const MediaReadExtents&) = delete;

  // Starts a reader over the list: logical start 0, first extent current. The array is not
  // copied and must outlive the reader; the caller retains the media for the reader's
  // life. 0; -1 after logging "%s: Invalid input" when the media is null, the sink empty,
  // the count negative or the array null with extents counted.
  int init(Media* media, const MediaExtent* extents, int32_t count, MediaExtentSink sink);
  // Hands [offset, offset + length) of the file to the sink, piece by piece (one call per
  // extent touched). Reads go forward: a read may start again inside the current extent,
  // not before it. 0, also when the extents end before the range does (what was found is
  // delivered); -1 invalid input, a backward read, a reader without init, or an exception
  // inside; -18 a plain extent beyond the media; -34 a read, decode or kind-reader
  // failure; or a failed seek's status. Bytes handed to the sink stay delivered. A plain
  // read that fails is read again a sector at a time up to its first failing sector, and
  // the bytes before that sector are handed to the sink before the failure is returned
  // (unless fill_unreadable asked for the file whole).
  int read(int64_t offset, int32_t length);
  // From now on, a plain piece whose read fails on unreadable sectors is handed to the sink
  // whole, each sector the media could not give filled with fill (media_read_filling), and
  // its place in the file added to ranges; a compressed NTFS unit whose runs fail so keeps
  // every LZNT1 chunk it can read whole and place (each chunk after one that fails, as far as
  // the chunk headers can be read), with fill over the 4 KiB of each chunk that fails and over
  // the rest of the unit from a header that fails; so is each chunk of an Apple
  // compressed file's resource fork whose compressed bytes fail so (zeros over its share,
  // the chunks after it decoded as they are). read() then succeeds. A failure of any
  // other kind (a decode error, a source gone) still ends the read as above. ranges must
  // outlive the reader.
  void fill_unreadable(uint8_t fill, UnreadableRanges* ranges);

private:
  std::unique_ptr<Impl> impl_;
};

// The implementation: the media, the caller's extent array, the sink, the logical start of
// the current extent, the current extent and the kind readers made on demand.
class MediaReadExtents::Impl {
public:
  Impl(Media* media, const MediaExtent* extents, int32_t count, MediaExtentSink sink);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // One-shot form: a reader over the list performs one read(offset, length) and is
  // discarded. The init status (-1) or the read's result.
  static int init(Media* media, int64_t offset, int32_t length, const MediaExtent* extents,
                  int32_t count, MediaExtentSink sink);
  int read(int64_t offset, int32_t length);
  void fillUnreadable(uint8_t fill, UnreadableRanges* ranges) {
    fill_ = fill;
    ranges_ = ranges;
  }

  struct RecordLoader;
  struct UnitDecoder;
  struct ZeroRun;
  struct DecmpfsDecoder;

private:
  int readExtents(int64_t offset, int32_t length);

  Media* media_;
  const MediaExtent* extents_;
  int32_t count_;
  MediaExtentSink sink_;
  uint64_t logicalStart_ = 0;  // of the current extent
  int32_t current_ = 0;        // index of the current extent
  uint8_t fill_ = kUnreadableFillByte;
  UnreadableRanges* ranges_ = nullptr;  // set: unreadable sectors are filled and listed here
  std::unique_ptr<RecordLoader> recordLoader_;      // kinds 1 and 2
  std::unique_ptr<UnitDecoder> unitDecoder_;        // kinds 3 and 4
  std::unique_ptr<ZeroRun> zeroRun_;                // kind 5
  std::unique_ptr<DecmpfsDecoder> decmpfsDecoder_;  // kinds 6 and 7
};
