#pragma once
// Small pieces the audio, video and camera raw modules share: reads at a checked position,
// the bound a file may not pass (size limit, media end, the next strong start of another
// kind) and the list that keeps a stream's own later starts from ending it.
#include <cstdint>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/dynarray.h"

// A start with this many points ends the file before it.
constexpr int16_t kFmStrongStart = 32;

// start + size without overflow.
inline int64_t fm_add_clamped(int64_t start, int64_t size) {
  if (size <= 0) return start;
  return start > INT64_MAX - size ? INT64_MAX : start + size;
}

// Exactly n bytes at `position` into buffer: 0, -34 when the medium ends first (without a
// seek outside the medium, which would log), or the media's negative status.
inline int fm_read_at(Media* media, int64_t position, void* buffer, int32_t n) {
  const int64_t size = media_get_size(media);
  if (position < 0 || n < 0 || position > size || size - position < n) return -34;
  if (n == 0) return 0;
  int rc = media_seek(media, position);
  if (rc != 0) return rc;
  // The read-ahead reader hands out at most kMediaMaxRequest bytes per read.
  auto* out = static_cast<uint8_t*>(buffer);
  for (int32_t done = 0; done < n && rc == 0;) {
    const int32_t piece = n - done < kMediaMaxRequest ? n - done : kMediaMaxRequest;
    rc = fm_read(media, out + done, piece);
    done += piece;
  }
  return rc;
}

// As fm_read_at, but a shorter tail at the medium's end is read too: the count, or negative.
inline int fm_read_upto(Media* media, int64_t position, void* buffer, int32_t n) {
  const int64_t size = media_get_size(media);
  if (position < 0 || position >= size || n <= 0) return -34;
  if (size - position < n) n = int32_t(size - position);
  const int rc = fm_read_at(media, position, buffer, n);
  return rc == 0 ? n : rc;
}

// Where a walk that met sectors the drive failed to give takes up its file again, as a player
// finds its place: the first position from `from` on, in steps of `step` bytes and before
// `last`, whose `need` bytes `accept(bytes, count)` takes (count is at least need) and none of
// which lie in an unreadable sector; -1 when none does (or a read fails).
template <typename Accept>
int64_t fm_resync(Media* media, int64_t from, int64_t last, int32_t need, int32_t step, Accept accept) {
  if (from < 0 || need <= 0 || step <= 0 || step > 65536) return -1;
  const int32_t piece = 65536 / step * step;
  std::vector<uint8_t> bytes(size_t(piece) + size_t(need));
  for (int64_t at = from; at < last; at += piece) {
    const int got = fm_read_upto(media, at, bytes.data(), int32_t(bytes.size()));
    if (got < need) return -1;
    for (int32_t i = 0; i + need <= got && at + i < last; i += step)
      if (accept(bytes.data() + i, got - i) && !fm_unreadable(media, at + i, need)) return at + i;
  }
  return -1;
}

// The limit lowered to the first recorded start after `start` with at least min_points whose
// output path is not in the exclusion list.
inline int64_t fm_clip_to_next_start(FsContext* cbr, DynArray* exclusions, int64_t start,
                                     int64_t limit, int16_t min_points = kFmStrongStart) {
  const span* next = cbr_next_start(cbr, exclusions, start, limit, min_points, nullptr);
  if (next && next->start > start && next->start < limit) return next->start;
  return limit;
}

// The least of the medium's size, start + max_size (when positive) and the next strong start
// of another kind.
inline int64_t fm_stream_bound(Media* media, FsContext* cbr, DynArray* exclusions, int64_t start,
                               int64_t max_size) {
  int64_t limit = media_get_size(media);
  if (max_size > 0 && fm_add_clamped(start, max_size) < limit) limit = fm_add_clamped(start, max_size);
  return fm_clip_to_next_start(cbr, exclusions, start, limit);
}

// Makes *list hold exactly the registry entry of the module's path for the subtype (the
// entry is looked up afresh on every init, so a cleared registry leaves no stale pointer).
inline void fm_own_exclusions(DynArray** list, FilModule* module, const char* localized_path,
                              int32_t subtype) {
  fm_path_entry* entry = fm_path_register_subtype(module, localized_path, subtype);
  if (!*list) *list = dynarray_new(0, 0);
  if (!*list) return;
  (*list)->count = 0;
  fm_path_list_add_entry(*list, entry);
}
