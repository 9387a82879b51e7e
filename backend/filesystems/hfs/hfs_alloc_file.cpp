/*
 * Both builders take the same path: prepare the clue table, hold the medium, read and score the
 * header, derive the layout, record it as a clue, then copy the bitmap to "alloc". They differ in
 * how they find the bitmap, one through a fork's extents, the other as a straight run of sectors.
 * Once the layout is known, a failed read or write is only recorded in the error list, so a result
 * of 0 does not mean that the copy is complete.
 */
#include "backend/filesystems/hfs/hfs_alloc_file.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/scan_context.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/storage.h"

namespace {

using namespace engine_error;

// Reads exactly length bytes at position: true, or false.
bool readAt(Media* media, int64_t position, void* buffer, int32_t length, bool* seekFailed) {
  *seekFailed = media_seek(media, position) != 0;
  // Kept apart from a short read, so that a caller can record which of the two failed.
  if (*seekFailed) return false;
  return media_read(media, buffer, length) == length;
}

// Ties the log context to a scope, so that every early return of a builder pops it.
struct LogContext {
  explicit LogContext(const char* text) { log_push_context(text); }
  ~LogContext() { log_pop_context(); }
};

void start(HfsFsContext* ctx, const char* name) {
  const auto* module = dynamic_cast<const Context_hfs*>(ctx->common.module);
  if (module && module->debug_level != 0) {
    const char* path = ctx->common.media ? media_get_path(ctx->common.media) : nullptr;
    log_info("%s: dev=%s", name, log_name(path ? path : "").c_str());
  }
  // Outside a deep scan the table starts empty. This has to run before the builder adds its own
  // clue, and it happens even when the header then proves unusable.
  if (ctx->scan_type != SCAN_TYPE_DEEP) abl_table_clear(ctx->abl_table);
}

// The fork offset of block k through the extents ({start, count} in blocks): the byte
// offset from allocation block 0, or -1 when the extents end before it.
int64_t mapBlock(const std::vector<std::pair<uint32_t, uint32_t>>& extents, int64_t k, int32_t blockSize) {
  // With extents {100, 4} and {300, 2}, block 5 passes the first extent, becomes block 1 of the
  // second and maps to block 301, byte 1232896 for 4096-byte blocks.
  for (const auto& [first, count] : extents) {
    if (k < count) return (static_cast<int64_t>(first) + k) * blockSize;
    k -= count;
  }
  return -1;
}

}  // namespace

// The copy goes one allocation block at a time, because neighbouring blocks of the bitmap may lie
// in different extents. The outputs are filled before the copy begins: they are valid with 0, -5
// and -10, and untouched with -1.
int hfsp_make_alloc_file_at(HfsFsContext* ctx, int64_t position, int32_t* blockSizeOut,
                            int64_t* firstSectorOut, int64_t* endSectorOut) {
  if (!ctx || !blockSizeOut || !firstSectorOut || !endSectorOut) return -1;
  LogContext context("ALLOC");
  start(ctx, "hfsp_make_alloc_file");
  Media* media = ctx->common.media;
  if (!media || position < 0) {
    add_error(kHfspAllocNoHeader);
    log_error("Can't find HFS+ volume header");
    return -1;
  }
  // Held open for the copy, whoever else uses the medium.
  if (media_retain(media) < 0) {
    add_error(kHfspAllocSeekHeader);
    return -1;
  }
  // None of the returns below releases the medium itself, so the holder has to follow the
  // successful retain directly.
  MediaHolder holder(media);
  uint8_t h[512];
  bool seekFailed = false;
  if (!readAt(media, position, h, sizeof h, &seekFailed)) {
    add_error(seekFailed ? kHfspAllocSeekHeader : kHfspAllocReadHeader);
    return -1;
  }
  const uint32_t blockSize = read_be32(h + hfsp_header_field::kBlockSize);
  const int32_t score = hfsp_vh_score(&ctx->match_score, h, position, -2);
  // These checks come before the size is cast to a signed int, divides the block count and sizes
  // the buffer. The last one lets only powers of two through: 4096 & 4095 is 0, but 6144 & 6143
  // leaves 4096.
  if (packed_score_points(score) <= 0 || blockSize < 512 || blockSize > kHfsAllocMaxBlockSize ||
      (blockSize & (blockSize - 1)) != 0) {
    add_error(kHfspAllocBadHeader);
    return -1;
  }
  const uint32_t totalBlocks = read_be32(h + hfsp_header_field::kTotalBlocks);
  const int32_t bs = static_cast<int32_t>(blockSize);
  *blockSizeOut = bs;
  ctx->hfsp_block_size = bs;
  // The volume header lies 1024 bytes into the volume, and block 0 is the volume's start. A header
  // at byte 21504 gives start 20480 and first sector 40; 1000 blocks of 4096 bytes then put the
  // end sector at 8040.
  ctx->hfsp_start = std::max<int64_t>(position - 1024, 0);
  *firstSectorOut = ctx->hfsp_start / 512;
  *endSectorOut = *firstSectorOut + static_cast<int64_t>(totalBlocks) * blockSize / 512;
  abl_add_k2_bs_offset(ctx->abl_table, "HFSP VH via NCC", static_cast<uint32_t>(score), bs, ctx->hfsp_start);

  std::vector<std::pair<uint32_t, uint32_t>> extents;
  const ByteView allocation(h + hfsp_header_field::kAllocationExtents, kHfspExtentRecordSize);
  HfsExtent e;
  for (int i = 0; hfs_read_extent(allocation, i, true, &e); ++i) {
    if (e.count == 0) break;
    extents.emplace_back(e.start, e.count);
  }
  if (extents.size() == 8)
    log_info("%s: the allocation file continues in overflow extents; copying its first eight",
             "hfsp_make_alloc_file");
  // One bit per allocation block: no more bitmap than the volume's blocks need.
  const int64_t needed = (static_cast<int64_t>(totalBlocks) + 8LL * bs - 1) / (8LL * bs);
  // A 4096-byte bitmap block covers 32768 allocation blocks, so a volume of 1,000,000 blocks needs
  // 31, and a fork that claims 500 is cut to 31.
  const int64_t blocks = std::min<int64_t>(read_be32(h + hfsp_header_field::kAllocationBlocks), needed);

  // Allocated before "alloc" is opened, so that the -10 return has no file to close.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(bs)]);
  if (!buffer) {
    log_error("%s: Can't allocation %d bytes\n", "hfsp_make_alloc_file", bs);
    return -10;
  }
  FileRecord* out = storage_open(ctx->common.storage, "alloc", "wb", FILE_KIND_STREAM);
  if (!out) {
    add_error(kHfspAllocWriteBlock);
    return 0;
  }
  int result = 0;
  for (int64_t k = 0; k < blocks; ++k) {
    if (progress_cancel_requested()) {
      result = -5;
      break;
    }
    const int64_t mapped = mapBlock(extents, k, bs);
    // The known extents are used up: what was copied so far stays, and the loop is left by break
    // so that the file is still closed below.
    if (mapped < 0) {
      add_error(kHfspAllocMapBlock);
      break;
    }
    // Extent block numbers count from allocation block 0, hence the added start. A block that
    // reads short is not written at all.
    if (!readAt(media, ctx->hfsp_start + mapped, buffer.get(), bs, &seekFailed)) {
      add_error(seekFailed ? kHfspAllocSeekBlock : kHfspAllocReadBlock);
      break;
    }
    if (file_write_full(out, buffer.get(), bs) != 0) {
      add_error(kHfspAllocWriteBlock);
      break;
    }
  }
  if (file_free(&out) != 0 && result == 0) add_error(kHfspAllocWriteBlock);
  return result;
}

// The bitmap has at most 16 sectors here and goes through a fixed buffer, without a cancel check,
// so the result is only ever 0 or -1.
int hfss_make_alloc_file_at(HfsFsContext* ctx, int64_t position, int32_t* blockSizeOut,
                            int64_t* firstSectorOut, int64_t* endSectorOut) {
  if (!ctx || !blockSizeOut || !firstSectorOut || !endSectorOut) return -1;
  LogContext context("HFSALLOC");
  start(ctx, "hfss_make_alloc_file");
  Media* media = ctx->common.media;
  if (!media || position < 0) {
    add_error(kHfsAllocNoHeader);
    log_error("Can't find HFS volume header");
    return -1;
  }
  if (media_retain(media) < 0) {
    add_error(kHfsAllocSeekMdb);
    return -1;
  }
  MediaHolder holder(media);
  // Only 162 bytes are read; the rest of the buffer stays zero for the scorer.
  uint8_t m[512] = {};
  bool seekFailed = false;
  if (!readAt(media, position, m, 162, &seekFailed)) {
    add_error(seekFailed ? kHfsAllocSeekMdb : kHfsAllocReadMdb);
    return -1;
  }
  const int32_t score = hfss_mdb_score(&ctx->match_score, m, position, -2);
  const uint32_t blockSize = read_be32(m + hfs_mdb_field::kBlockSize);
  // Unlike HFS+, any multiple of 512 will do, such as 1536, and no buffer depends on it; the upper
  // limit only keeps the cast to int32_t in range.
  if (packed_score_points(score) <= 0 || blockSize == 0 || blockSize % 512 != 0 ||
      blockSize > static_cast<uint32_t>(INT32_MAX)) {
    add_error(kHfsAllocBadMdb);
    return -1;
  }
  const int32_t bs = static_cast<int32_t>(blockSize);
  const uint16_t blocks = read_be16(m + hfs_mdb_field::kAllocationBlocks);
  const int64_t volume = position - 1024;
  *blockSizeOut = bs;
  ctx->hfs_block_size = bs;
  // Block 0 does not lie at the volume's start here: the header gives its distance in 512-byte
  // sectors. With the header at byte 1024 and a first block of 20, the area starts at byte 10240,
  // sector 20; 1000 blocks of 1024 bytes end it at sector 2020.
  ctx->hfs_start = std::max<int64_t>(volume + int64_t{read_be16(m + hfs_mdb_field::kFirstBlock)} * 512, 0);
  *firstSectorOut = ctx->hfs_start / 512;
  *endSectorOut = *firstSectorOut + static_cast<int64_t>(blocks) * bs / 512;
  abl_add_k2_bs_offset(ctx->abl_table, "HFSS VH via NCC", static_cast<uint32_t>(score), bs, ctx->hfs_start);

  FileRecord* out = storage_open(ctx->common.storage, "alloc", "wb", FILE_KIND_STREAM);
  if (!out) {
    add_error(kHfsAllocWriteBitmap);
    return 0;
  }
  // The bitmap's sector number counts from the volume's start, not from allocation block 0.
  const int64_t bitmap = volume + int64_t{read_be16(m + hfs_mdb_field::kBitmapStart)} * 512;
  // One sector holds 4096 bits: 5000 blocks take 2 sectors, and the 16-bit maximum of 65535 takes
  // 16.
  const int sectors = blocks / 4096 + 1;
  uint8_t sector[512];
  for (int i = 0; i < sectors; ++i) {
    if (!readAt(media, bitmap + 512LL * i, sector, 512, &seekFailed)) {
      add_error(kHfsAllocReadBitmap);
      break;
    }
    if (file_write_full(out, sector, 512) != 0) {
      add_error(kHfsAllocWriteBitmap);
      break;
    }
  }
  if (file_free(&out) != 0) add_error(kHfsAllocWriteBitmap);
  return 0;
}
