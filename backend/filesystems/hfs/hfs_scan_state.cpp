// The per-scan state of the HFS scanner and its reads of the medium.
#include "backend/filesystems/hfs/hfs_scan_state.h"

#include <new>

#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/media/media_stream.h"

HfsScanState* hfs_scan_state(HfsFsContext* ctx) {
  if (!ctx) return nullptr;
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
  if (int64_t{length} > size - position) length = static_cast<int32_t>(size - position);
  if (media_seek(media, position) != 0) return -18;
  if (HfsScanState* s = hfs_scan_state(ctx)) s->last_read_pos = position;
  int32_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < length) {
    const int got = media_read(media, out + done, length - done);
    if (got <= 0) return done > 0 ? done : got;
    done += got;
  }
  return done;
}

int64_t hfs_medium_size(HfsFsContext* ctx) {
  return ctx && ctx->common.media ? media_get_size(ctx->common.media) : 0;
}

void hfs_count(int index) {
  Context_hfs* module = hfs_module();
  if (module && index >= 0 && index < kHfsCounterCount && module->counters[index]) ++*module->counters[index];
}
