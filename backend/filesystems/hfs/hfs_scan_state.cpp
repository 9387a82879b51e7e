// The per-scan state of the HFS scanner and its reads of the medium.
#include "backend/filesystems/hfs/hfs_scan_state.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/media/media_stream.h"

HfsScanState* hfs_scan_state(HfsFsContext* ctx) {
  if (!ctx) return nullptr;
  // Without memory the state stays null and the next call tries again; the reads below still go
  // on, only without noting last_read_pos.
  if (!ctx->scan) ctx->scan = new (std::nothrow) HfsScanState;
  return ctx->scan;
}

void hfs_scan_state_free(HfsFsContext* ctx) {
  if (!ctx) return;
  delete ctx->scan;
  ctx->scan = nullptr;
}

int32_t hfs_read_at(HfsFsContext* ctx, int64_t position, void* buffer, int32_t length) {
  if (!ctx || !ctx->common.media || !buffer || length < 0 || position < 0) return -1;
  Media* media = ctx->common.media;
  const int64_t size = media_get_size(media);
  if (position >= size) return 0;
  // Comparing with size - position cannot overflow, as position is below size here: with size 1000
  // and position 900, a length of 512 becomes 100.
  if (int64_t{length} > size - position) length = static_cast<int32_t>(size - position);
  if (media_seek(media, position) != 0) return -18;
  if (HfsScanState* s = hfs_scan_state(ctx)) s->last_read_pos = position;
  int32_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < length) {
    const int got = media_read(media, out + done, length - done);
    // A failure after some bytes ends as a short count; the status itself comes back only when
    // nothing was read.
    if (got <= 0) return done > 0 ? done : got;
    done += got;
  }
  return done;
}

int32_t hfs_read_node(HfsFsContext* ctx, int64_t position, void* buffer, int32_t length, std::vector<bool>* unread) {
  unread->clear();
  if (!ctx || !ctx->common.media || !buffer) return -1;
  Media* media = ctx->common.media;
  // With a reader, beside it: its sequential buffers hold zeros where a read failed.
  const bool beside = media_get_max_read_size(media) > 0;
  const auto read = [&](int64_t at, uint8_t* to, int32_t n) {
    return beside ? media_read_aside(media, at, to, n) : hfs_read_at(ctx, at, to, n);
  };
  const int32_t got = read(position, static_cast<uint8_t*>(buffer), length);
  if (HfsScanState* s = hfs_scan_state(ctx)) s->last_read_pos = position;
  // Only a failure inside the medium is worth a retry by sector. The -18 of a failed seek, a
  // length of 0 or less and a range that leaves the medium return here with unread empty, so a
  // short count can come without flags.
  if (got == length || got == -18 || length <= 0 || position < 0 || position + length > hfs_medium_size(ctx))
    return got;
  auto* out = static_cast<uint8_t*>(buffer);
  // Rounded up, so 1000 bytes make 2 sectors, the last piece being 488 bytes.
  const int32_t sectors = (length + 511) / 512;
  unread->assign(static_cast<size_t>(sectors), false);
  bool any = false;
  for (int32_t i = 0; i < sectors; ++i) {
    const int32_t at = i * 512;
    const int32_t piece = std::min(512, length - at);
    if (read(position + at, out + at, piece) == piece) {
      any = true;
    } else {
      // A short read may have filled part of the piece; clearing all of it keeps flagged sectors
      // to zeros.
      std::memset(out + at, 0, static_cast<size_t>(piece));
      (*unread)[static_cast<size_t>(i)] = true;
    }
  }
  if (!any) {
    unread->clear();
    return got;
  }
  // Without a reader the pieces went through hfs_read_at, which moves last_read_pos to each sector
  // it reads; the parsers need the node's start.
  if (HfsScanState* s = hfs_scan_state(ctx)) s->last_read_pos = position;
  return length;
}

int64_t hfs_medium_size(HfsFsContext* ctx) {
  return ctx && ctx->common.media ? media_get_size(ctx->common.media) : 0;
}

void hfs_count(int index) {
  Context_hfs* module = hfs_module();
  if (module && index >= 0 && index < kHfsCounterCount && module->counters[index]) ++*module->counters[index];
}
