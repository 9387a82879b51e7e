/*
 * Serves the bytes of a media by one of two routes: through the read-ahead reader once
 * setup_reader has attached one, otherwise straight through the file record. Callers give
 * positions relative to the media, and these become absolute by adding start_pos. Sequential reads
 * share byte_pos, where the next read begins, and data_pos, where the last one began, so both must
 * move together with the reader. The random, peek and copy-out calls leave these two alone. A
 * media has to be sought before a sequential read whose start matters.
 */
#include "backend/media/media_read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "backend/media/read_ahead.h"
#include "common/byte_matcher.h"
#include "common/error_list.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"

namespace {

// Gives an empty string instead of null for a missing media, record or path, so the result can go
// to the reader and the log unchecked.
const char* pathOf(const Media* media) {
  const char* path = media && media->fp ? file_path(media->fp) : nullptr;
  return path ? path : "";
}

// Size of a well-formed range; -1 when the range is inverted or does not fit.
int64_t rangeSize(const Media* media) {
  if (media->stop_pos < 0 || media->stop_pos < media->start_pos) return -1;
  int64_t size;
  // With stop_pos at or above both zero and start_pos, the difference can overflow only when
  // start_pos is negative. Equal ends give 0, which is a well-formed empty range.
  if (__builtin_sub_overflow(media->stop_pos, media->start_pos, &size)) return -1;
  return size;
}

// A read through the file record at its own position that stops at the media's end, so a
// partition never hands out its neighbour's bytes (whatever the record's kind, and also
// when a virtual file answers the read).
int readDirect(Media* media, void* buffer, int32_t length) {
  if (!media->fp) return status::kFailed;
  if (length < 0 || !buffer) return status::kFailed;
  const int64_t here = file_tell(media->fp);
  if (here < 0) return static_cast<int>(here);
  // The limit comes from the record's absolute position, not from byte_pos. With stop_pos 1000 and
  // the record at 900, a request for 512 bytes is cut to 100; at 1000 it returns 0 as the end.
  const int64_t left = media->stop_pos - here;
  if (left <= 0 || length == 0) return 0;
  const int32_t n = left < length ? static_cast<int32_t>(left) : length;
  media->data_pos = media->byte_pos;
  const int got = file_read(media->fp, buffer, n, media->stop_pos);
  if (got > 0) media->byte_pos += got;
  return got;
}

// Steps shared by the hand-out functions: the reader's pointer to up to n bytes at
// byte_pos, positions updated. 0 with *count set, or the failure status.
int handOut(Media* media, const char* name, const uint8_t** data, int32_t n, int32_t* count) {
  // Cleared before any check, so that after every failure the caller sees a null pointer and a
  // zero count rather than old values.
  if (data) *data = nullptr;
  if (count) *count = 0;
  if (!media) return status::kFailed;
  if (!media->rd) {
    log_error("%s: null md->rd", name);
    return status::kBadArgument;
  }
  // A request over the reader's limit is refused, not shortened; a caller needing more has to
  // split it as media_read does.
  if (n > rd_max_request(media->rd)) {
    log_error("%s: read request too large: %d", name, n);
    return status::kBadArgument;
  }
  if (n < 1) return status::kFailed;
  int32_t length = 0;
  const uint8_t* p = rd_get(media->rd, n, &length);
  // Fewer than n bytes still count as success, and the caller learns of it only from the count.
  if (!p || length < 1) return status::kFailed;
  media->data_pos = media->byte_pos;
  media->byte_pos += length;
  if (data) *data = p;
  if (count) *count = length;
  return status::kOk;
}

}  // namespace

int media_seek(Media* media, int64_t pos) {
  if (!media) return status::kFailed;
  const int64_t size = rangeSize(media);
  // The end itself is refused: a media of 1000 bytes accepts 0 to 999, and an empty one accepts
  // nothing. Reading can bring byte_pos to the end, but seeking cannot.
  if (pos >= 0 && size >= 0 && pos < size) {
    const int64_t target = media->start_pos + pos;
    int rc;
    if (media->rd) rc = rd_seek(media->rd, target);
    else if (media->fp) rc = file_seek(media->fp, target);
    else rc = status::kFailed;
    if (rc != 0) return status::kFailed;
    // Set only after the underlying seek succeeded, so a failed one leaves the old position in
    // force.
    media->byte_pos = pos;
    return status::kOk;
  }
  log_error("%s: %s pos %lld out of range (%lld)\n", "media_seek", log_name(media->name).c_str(),
            static_cast<long long>(pos), static_cast<long long>(size < 0 ? 0 : size));
  return status::kOutOfRange;
}

// With a reader the result is the whole length or a failure; without one it may be a shorter
// count, so callers that serve both cases must loop or compare.
int media_read(Media* media, void* buffer, int32_t length) {
  if (!media) return status::kFailed;
  if (!media->rd) return readDirect(media, buffer, length);
  if (!buffer) return status::kFailed;
  // A copy is not bound by the reader's largest hand-out: a longer read (the tree rebuilder
  // reads up to 128 KiB of file records at once while a deep scan's reader is attached) takes
  // several. A zero or negative length goes to the hand-out, which refuses it.
  const int32_t most = rd_max_request(media->rd);
  const int64_t started = media->byte_pos;
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  do {
    // If the largest hand-out were 65536, a read of 131072 would take two rounds and one of 70000
    // would take 65536 and then 4464.
    const int32_t want = std::min(length - done, most);
    const uint8_t* p = nullptr;
    int32_t count = 0;
    const int rc = media_get_bytes(media, &p, want, &count);
    // A failed first hand-out has consumed nothing, so there is no position to restore.
    if (rc != 0 && done == 0) return rc;
    if (rc != 0 || count < want) {
      // Undo the hand-outs so that the caller stays where its read began.
      if (media_seek(media, started) != 0) media->byte_pos = started;
      media->data_pos = started;
      return rc != 0 ? rc : status::kCopyShortRead;
    }
    // Copied before the next hand-out, because p points into memory that belongs to the reader.
    std::memcpy(out + done, p, static_cast<size_t>(want));
    done += want;
  } while (done < length);
  // Each hand-out moved data_pos to its own start; for the caller, the data began where the whole
  // read did.
  media->data_pos = started;
  return length;
}

int media_get_bytes(Media* media, const uint8_t** data, int32_t n, int32_t* count) {
  return handOut(media, "media_get_bytes", data, n, count);
}

int media_get_bytes_full(Media* media, const uint8_t** data, int32_t n) {
  int32_t count = 0;
  const int rc = handOut(media, "media_get_bytes_full", data, n, &count);
  if (rc != 0) return rc;
  // The positions have already moved past the short data by now, so a caller that wants to try
  // again must seek back first.
  return count < n ? status::kOutOfRange : status::kOk;
}

// Success does not promise data: when want bytes cannot be had the status is still kOk but the
// pointer is null, so callers test both.
int media_get_max_bytes(Media* media, const uint8_t** data, int32_t want) {
  if (data) *data = nullptr;
  if (!media) return status::kFailed;
  if (!media->rd) {
    log_error("%s: null md->rd", "media_get_max_bytes");
    return status::kBadArgument;
  }
  int32_t length = 0;
  const uint8_t* p = rd_get(media->rd, rd_max_request(media->rd), &length);
  // Records what the reader offered, not what was consumed. If it offers 65536 bytes and want is
  // 4096, this holds 65536 while byte_pos advances by 4096.
  media->last_read_len = length;
  if (!p || length < 1) return status::kFailed;
  media->data_pos = media->byte_pos;
  if (want < 1) {
    media->byte_pos += length;
  } else if (rd_pullup(media->rd, want) == want) {
    media->byte_pos = media->data_pos + want;
  } else {
    // Fewer than want bytes can be had here: hand out nothing, and consume nothing, so
    // that byte_pos and the reader stay together.
    rd_pullup(media->rd, 0);
    p = nullptr;
  }
  if (data) *data = p;
  return status::kOk;
}

int32_t media_get_max_read_size(const Media* media) {
  return media && media->rd ? rd_max_request(media->rd) : 0;
}

int32_t media_get_last_read_len(const Media* media) { return media ? media->last_read_len : 0; }

int64_t media_get_byte_pos(const Media* media) { return media ? media->byte_pos : -1; }

int64_t media_get_data_pos(const Media* media) { return media ? media->data_pos : -1; }

// Moves the file record alone; byte_pos, data_pos and an attached reader stay as they were.
int media_skip(Media* media, int64_t delta) {
  if (!media) return status::kFailed;
  return file_skip(media->fp, delta);
}

int media_copy_bytes(Media* media, FileRecord* destination, int64_t n) {
  if (!media) return status::kFailed;
  return fp_copy_bytes(media->fp, destination, n);
}

// RAID sets, media with an image file and media nobody retains are ruled out here; for the rest
// the file record decides.
bool media_can_copy_out(const Media* media) {
  return media && media->fp && !media->raid_set && !media->image_file && media->retain_count > 0 &&
         file_can_copy_out(media->fp);
}

namespace {

// The absolute position of [pos, pos + length) when the range lies inside the media, else -1.
int64_t absoluteRange(const Media* media, int64_t pos, int64_t length) {
  const int64_t size = rangeSize(media);
  // Comparing length with size - pos avoids the sum pos + length, which could overflow. For a size
  // of 1000 and pos 900, a length of 100 fits and 101 does not; pos 1000 is accepted with length
  // 0.
  if (size < 0 || pos < 0 || length < 0 || pos > size || length > size - pos) return -1;
  return media->start_pos + pos;
}

}  // namespace

int64_t media_copy_out(Media* media, int64_t pos, int64_t length, int to, int64_t toPosition) {
  if (!media_can_copy_out(media)) return status::kBadArgument;
  const int64_t at = absoluteRange(media, pos, length);
  if (at < 0) return status::kOutOfRange;
  return file_copy_out(media->fp, at, length, to, toPosition);
}

int media_peek(Media* media, int64_t pos, void* buffer, int32_t length) {
  if (!media_can_copy_out(media)) return status::kBadArgument;
  const int64_t at = absoluteRange(media, pos, length);
  if (at < 0) return status::kOutOfRange;
  return file_peek(media->fp, buffer, length, at);
}

int media_random_read(Media* media, void* buffer, int32_t length) {
  if (!media || !media->rd) return status::kFailed;
  return rd_random_read(media->rd, buffer, length);
}

// Only overflow is checked here, not whether pos lies inside the media. byte_pos is untouched, so
// a sequential read can carry on around random ones.
int media_random_seek(Media* media, int64_t pos) {
  if (!media || !media->rd) return status::kFailed;
  int64_t target;
  if (__builtin_add_overflow(media->start_pos, pos, &target)) return status::kFailed;
  return rd_random_seek(media->rd, target) == 0 ? status::kOk : status::kFailed;
}

// Returns the match's start relative to the media, or a negative status. The limit to governs
// where a chunk may begin; the last chunk is not cut there, so a match can lie beyond it.
int64_t media_byte_search(Media* media, int64_t from, int64_t to, const uint8_t* pattern,
                          int32_t length) {
  if (media_seek(media, from) != 0) return status::kFailed;
  Bmatch8* matcher = bmatch8_new();
  if (!matcher || bmatch8_set_pattern(matcher, pattern, nullptr, length) != 0) {
    log_error("%s: Can't create Bmatch8", "media_byte_search");
    bmatch8_free(&matcher);
    return status::kFailed;
  }
  std::unique_ptr<uint8_t[]> chunk;
  if (!media->rd) {
    // Only direct reads need a buffer of their own, since the reader hands out pointers. A failed
    // allocation is returned as a failure after the matcher is freed.
    chunk.reset(new (std::nothrow) uint8_t[kMediaSearchChunk]);
    if (!chunk) {
      bmatch8_free(&matcher);
      return status::kFailed;
    }
  }

  int64_t answer = status::kNotFound;
  progress_push(from, to - from);
  {
    ProgressGuard guard;
    while (media->byte_pos < to) {
      progress_set_pos(media->byte_pos - from);
      const uint8_t* data = nullptr;
      int32_t count = 0;
      if (media->rd) {
        // A read that fails or runs out ends the search with kNotFound, not with an error.
        if (media_get_bytes(media, &data, kMediaSearchChunk, &count) != 0) break;
      } else {
        count = readDirect(media, chunk.get(), kMediaSearchChunk);
        data = chunk.get();
      }
      if (count <= 0) break;
      const int end = bmatch8_search(matcher, data, count);
      if (end < 0) {
        log_error("bmatch8_search failed");
        answer = status::kFailed;
        break;
      }
      if (end > 0) {
        // The matcher reports the offset just past the match, hence the subtraction: data_pos
        // 4096, end 20 and length 8 give 4108.
        answer = media->data_pos + end - length;
        break;
      }
      // Asked only after the chunk was searched, so a match already read wins over a cancel.
      if (progress_cancel_requested()) {
        answer = status::kCancelled;
        break;
      }
    }
  }
  bmatch8_free(&matcher);
  return answer;
}

// Returns the number of bytes obtained, which may be less than length, and 0 for bad arguments; it
// never returns a negative status.
int32_t media_read_aside(Media* media, int64_t pos, uint8_t* out, int32_t length) {
  int32_t done = 0;
  if (!media || !out || length < 1) return 0;
  if (media_random_seek(media, pos) == 0) {
    while (done < length) {
      const int got = media_random_read(media, out + done, length - done);
      if (got <= 0) break;
      done += got;
    }
    return done;
  }
  // Without the media's reader: read directly and put the position back.
  const int64_t saved = media_get_byte_pos(media);
  if (media_seek(media, pos) != 0) return 0;
  while (done < length) {
    const int got = media_read(media, out + done, length - done);
    if (got <= 0) break;
    done += got;
  }
  // media_seek refuses and logs a position at the end, so it is called only for one below the
  // size.
  if (saved >= 0 && saved < media_get_size(media)) media_seek(media, saved);
  return done;
}

int setup_reader(Media* media, int32_t readAheadThread) {
  if (!media) return status::kFailed;
  // Any earlier reader goes first, so calling this again replaces it.
  media_free_reader(media);
  const char* path = pathOf(media);
  const int64_t sector = media->sector_size;
  ReadAheadParams params;
  params.path = path;
  params.block_size = static_cast<int32_t>(sector);
  params.start_block = sector > 0 ? media->start_pos / sector : 0;
  // An image file need not hold whole sectors: its last, partial one is read too, and
  // the reader hands out no byte past stop_pos.
  params.stop_block = sector > 0 ? media->stop_pos / sector : 0;
  if (sector > 0 && media->stop_pos % sector != 0) {
    params.stop_block += 1;
    params.stop_pos = media->stop_pos;
  }
  params.max_request = kMediaMaxRequest;
  const int64_t bufferSize = sector * kMediaSectorsPerBuffer;
  // The product is formed in 64 bits and replaced by 0 when it would not fit the 32-bit field,
  // instead of being truncated.
  params.buffer_size = bufferSize > INT32_MAX ? 0 : static_cast<int32_t>(bufferSize);
  params.buffer_count = readAheadThread ? kMediaReaderBuffers : kMediaPlainReaderBuffers;
  params.read_ahead_thread = readAheadThread;
  params.stream_access = media->raid_set ? 1 : 0;
  params.file = media->image_file;
  // An early end counts like a cancel here, so either request can stop the reader.
  params.canceler = [] { return progress_cancel_requested() || progress_end_early_requested(); };
  media->rd = rd_new(params);
  if (!media->rd) {
    char* errors = error_list_string();
    log_error("setup_reader: Failed to open reader for %s: %s", log_name(path ? path : "").c_str(),
              errors ? errors : "");
    std::free(errors);
    return status::kFailed;
  }
  return status::kOk;
}

void media_free_reader(Media* media) {
  if (!media) return;
  rd_free(media->rd);
  // Clearing the pointer sends later reads down the direct route and makes a second call harmless.
  media->rd = nullptr;
}

// The reader stays attached, so reads still go through it; media_free_reader is what detaches it.
void media_stop_reader(Media* media) {
  if (media && media->rd) rd_disable_threads(media->rd);
}

// Each condition is cleared once logged, so calling this repeatedly does not report the same slow
// or failed block again.
void media_log_read_problems(Media* media) {
  if (!media || !media->rd) return;
  ReadAheadReader* rd = media->rd;
  if (rd_has_slow(rd)) {
    log_warning("Slow read of %s near block %lld", log_name(rd->path).c_str(),
                static_cast<long long>(rd_slow_block(rd)));
    rd_clear_slow(rd);
  }
  if (rd_has_error(rd)) {
    log_error("Error reading %s near block %lld", log_name(rd->path).c_str(),
              static_cast<long long>(rd_error_block(rd)));
    rd_clear_error(rd);
  }
}
