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
//   SPARSE                ignored; 64-bit byte count (one extent, however -> that many zero
//                         long the hole)                                   bytes
//   APFS_COMPRESSED_INIT  w0 compression type; 64-bit uncompressed size  -> see below
//   APFS_COMPRESSED_DATA  byte offset of a run of compressed data;
//                         64-bit byte count                              -> only the list's
//                                                                           last extent counts,
//                                                                           with the head's
//                                                                           uncompressed size
// Setup extents (kinds 1 and 3) come before the extents that use them; a compressed Apple
// file is the whole list, head (kind 6) first.
//
// C-style failure reporting: int statuses (common/status.h), engine error codes recorded in
// the error list (common/engine_errors.h: 597 seek, 598 read/decode/kind reader, 653 a plain
// extent beyond the media) and log lines.
#include <cstdint>
#include <functional>
#include <memory>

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
  // the bytes before that sector are handed to the sink before the failure is returned.
  int read(int64_t offset, int32_t length);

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
  std::unique_ptr<RecordLoader> recordLoader_;      // kinds 1 and 2
  std::unique_ptr<UnitDecoder> unitDecoder_;        // kinds 3 and 4
  std::unique_ptr<ZeroRun> zeroRun_;                // kind 5
  std::unique_ptr<DecmpfsDecoder> decmpfsDecoder_;  // kinds 6 and 7
};
