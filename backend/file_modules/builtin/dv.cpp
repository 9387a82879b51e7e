// The DV module: raw DV video (DIF sequences of 80-byte blocks). The stream is walked block
// by block, checking the order of the block types and the continuity of the subcode
// timecode, and ends at the first block that breaks the pattern or at another file's start.
// Frames are of fixed size: a block the drive failed to give does not end the stream, which
// goes on at the next frame past the unreadable sectors, the file kept damaged.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/module_settings.h"
#include "common/fs_helpers.h"

namespace {

constexpr uint32_t kDvId = fm_code("dv  ");
constexpr int kBlock = 80;
constexpr int kRunBlocks = 512;  // blocks taken at a time: 40 KiB, below the largest hand-out
constexpr uint16_t kMaxPoints = 92;

enum : uint8_t { kHeader = 0, kSubcode = 1, kVaux = 2, kAudio = 3, kVideo = 4 };

struct DvBlock {
  uint8_t type, sequence, fsc, number;
  bool has_timecode;
  // Set only with has_timecode; zero otherwise, so that a copy never carries undefined bytes.
  uint8_t frames = 0, seconds = 0, minutes = 0, hours = 0;
};

struct Context_dv : FilModule {
  int32_t max_errors = 1;
  uint8_t started = 0;
  uint8_t prev_type = 0, prev_sequence = 0, prev_fsc = 0, prev_number = 0;
  uint8_t video_seen = 0, last_video = 0, wrap_frame = 0, has_timecode = 0;
  uint8_t tc_frames = 0, tc_seconds = 0, tc_minutes = 0, tc_hours = 0;
  int32_t frames = 0;
  int32_t errors = 0;
  // The header said 625/50 (12 DIF sequences a frame) rather than 525/60 (10).
  uint8_t pal = 0;
  // The walk went past blocks the drive failed to give.
  bool damaged = false;
  fm_out_node* out = nullptr;
  DynArray* own = nullptr;  // the module's own output path: later frames do not end a stream
  ~Context_dv() override { dynarray_free(own); }

  void clear() {
    started = prev_type = prev_sequence = prev_fsc = prev_number = 0;
    video_seen = last_video = wrap_frame = has_timecode = 0;
    tc_frames = tc_seconds = tc_minutes = tc_hours = 0;
    frames = errors = 0;
    pal = 0;
    damaged = false;
  }
};

bool block_id(const uint8_t* d, uint8_t type_bits) {
  return (d[0] | 0x0F) == type_bits && d[1] == 0x07 && d[2] == 0x00;
}

uint32_t dv_match_start(const uint8_t* d, int length) {
  if (length < 243) return fil_score(0, kMaxPoints);
  int points = 0;
  points += block_id(d, 0x1F) ? 20 : -20;
  points += (d[76] == 0xFF && d[77] == 0xFF && d[78] == 0xFF && d[79] == 0xFF) ? 32 : -32;
  points += block_id(d + 80, 0x3F) ? 20 : -20;
  points += block_id(d + 240, 0x5F) ? 20 : -20;
  return fil_score(uint16_t(int16_t(points)), kMaxPoints);
}

void dv_start_filter(int position, uint8_t allowed[256]) {
  if (position != 1 && position != 2) return;
  std::memset(allowed, 0, 256);
  allowed[position == 1 ? 0x07 : 0x00] = 1;
}

int dv_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_dv*>(module);
  fm_node* node = fm_builtin_settings_node("Movies/DV/M.dv", "Built-in DV module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 107374182400, FM_GET_INHERIT);
  ctx->min_duration = int32_t(fm_prop_get_int(node, FM_DESC_MIN_DURATION, 1, FM_GET_INHERIT));
  ctx->max_errors = 1;
  fm_builtin_bind_starts(ctx, "DV starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_movies(), "DV");
  return 0;
}

int dv_prepare(FilModule* module) {
  dv_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

int dv_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!fm_module_media(module) || !module->enabled) return 0;
  const uint32_t score = dv_match_start(data, length);
  if (!fil_score_matches(score) || fil_score_points(score) < kMaxPoints) return 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int dv_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, dv_match_start(data, length), "Movies/DV", results);
}

void dv_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.dv", "*.DV", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// A BCD field of `bits` significant bits: its value, or -1 when all its bits are set (no
// timecode) or its digits are out of range.
int bcd(uint8_t value, int bits) {
  const uint8_t mask = uint8_t((1u << bits) - 1);
  value &= mask;
  if (value == mask) return -1;
  const int units = value & 0x0F, tens = value >> 4;
  if (units > 9) return -1;
  return tens * 10 + units;
}

bool dv_decode_block(const uint8_t* d, DvBlock* b) {
  b->type = d[0] >> 5;
  b->sequence = d[1] >> 4;
  b->fsc = (d[1] >> 3) & 1;
  b->number = d[2];
  b->has_timecode = false;
  if (b->type > 4 || !(d[0] & 0x10) || (d[1] & 7) != 7 || b->sequence > 11) return false;
  switch (b->type) {
    case kHeader: if (b->number != 0 || d[8] != 0xFF) return false; break;
    case kSubcode: if (b->number > 1 || d[5] != 0xFF) return false; break;
    case kVaux: if (b->number > 2) return false; break;
    case kAudio: if (b->number > 8) return false; break;
    default: if (b->number > 134) return false; break;
  }
  if (b->type == kSubcode) {
    const int f = bcd(d[31], 6), s = bcd(d[32], 7), m = bcd(d[33], 7), h = bcd(d[34], 6);
    if (f >= 0 && s >= 0 && m >= 0 && h >= 0) {
      b->has_timecode = true;
      b->frames = uint8_t(f);
      b->seconds = uint8_t(s);
      b->minutes = uint8_t(m);
      b->hours = uint8_t(h);
    }
  }
  return true;
}

// Whether the block may follow the previous one.
bool dv_follows(const Context_dv* c, const DvBlock& b) {
  const uint8_t pt = c->prev_type, pn = c->prev_number;
  switch (b.type) {
    case kHeader: return pt == kVideo && pn == 134;
    case kSubcode: return b.number == 0 ? pt == kHeader : pt == kSubcode && pn == 0;
    case kVaux: return b.number == 0 ? pt == kSubcode && pn == 1 : pt == kVaux && pn == b.number - 1;
    case kAudio: return b.number == 0 ? pt == kVaux && pn == 2 : pt == kVideo && (pn + 1) / 15 == b.number;
    default:
      if (b.number % 15 == 0) return pt == kAudio && pn * 15 == b.number;
      return pt == kVideo && pn == b.number - 1;
  }
}

// Checks the timecode of a block: false ends the stream.
bool dv_timecode_ok(Context_dv* c, const DvBlock& b) {
  if (!b.has_timecode || !c->has_timecode) return true;
  if (b.frames == c->tc_frames)
    return b.hours == c->tc_hours && b.minutes == c->tc_minutes && b.seconds == c->tc_seconds;
  if (b.frames == c->tc_frames + 1) {
    c->errors = 0;
  } else if (b.frames == 0 && (c->tc_frames == 29 || c->tc_frames == 24)) {
    if (c->wrap_frame && c->wrap_frame != c->tc_frames) return false;
    c->wrap_frame = c->tc_frames;
    ++c->frames;
    c->errors = 0;
  } else if (++c->errors > c->max_errors) {
    return false;
  }
  return !(c->video_seen && c->last_video != 134);
}

// A frame's bytes: 150 blocks in each of its DIF sequences.
int64_t dv_frame_bytes(const Context_dv* c) { return int64_t(c->pal ? 12 : 10) * 150 * kBlock; }

// The first block of the next frame past the unreadable sectors that cut the block at
// `position` (on the stream's block grid from start), looked for over one frame's length, or
// -1. The stream's state is then that of a frame's end, its timecode taken afresh.
int64_t dv_resync(Context_dv* c, Media* media, int64_t start, int64_t position, int64_t limit) {
  int64_t from = fm_unreadable_end(media, position, kBlock, limit);
  from = start + (from - start + kBlock - 1) / kBlock * kBlock;
  const int64_t last = std::min(limit - 2 * kBlock, fm_add_clamped(from, dv_frame_bytes(c) + kBlock));
  const int64_t next = fm_resync(media, from, last + 1, 2 * kBlock, kBlock, [](const uint8_t* d, int) {
    DvBlock head, sub;
    return dv_decode_block(d, &head) && head.type == kHeader && head.sequence == 0 && head.fsc == 0 &&
           dv_decode_block(d + kBlock, &sub) && sub.type == kSubcode && sub.number == 0;
  });
  if (next < 0) return -1;
  // The frames wholly lost between: the frame the damage began in was counted already.
  c->frames += int32_t(std::min<int64_t>((next - position) / dv_frame_bytes(c), INT32_MAX / 2));
  c->prev_type = kVideo;
  c->prev_number = 134;
  c->last_video = 134;
  c->has_timecode = 0;
  c->errors = 0;
  return next;
}

int dv_find_end(Context_dv* c, Media* media, FsContext* cbr) {
  const int64_t start = c->start;
  const int64_t size_limit = fm_add_clamped(start, c->max_file_size);
  // Another file's strong start ends the stream like a broken block would.
  const int64_t limit = fm_clip_to_next_start(cbr, c->own, start, size_limit);
  int64_t position = start;
  int rc = 0;
  // The blocks are taken a run at a time (a hand-out per 80-byte block would cost more than
  // checking it); runs lie inside the medium, and a block that ends the stream leaves the
  // medium's position right after it, as reading block by block does. A run that cannot be
  // had sends the walk back to single blocks from where it stands.
  const int64_t medium = media_get_size(media);
  const int most = std::min(kRunBlocks, std::max(1, media_get_max_read_size(media) / kBlock));
  bool single = false, stopped = false;
  while (!stopped && position + kBlock <= limit) {
    const int64_t room = std::min(limit, medium) - position;
    int n = single ? 1 : int(std::min<int64_t>(room / kBlock, most));
    if (n < 2) n = 1;
    const uint8_t* run = nullptr;
    rc = media_get_bytes_full(media, &run, n * kBlock);
    if (rc != 0 && n > 1) {
      single = true;
      rc = media_seek(media, position);
      if (rc != 0) break;
      continue;
    }
    if (rc != 0) break;
    for (int j = 0; j < n && !stopped; ++j) {
      const uint8_t* d = run + j * kBlock;
      DvBlock b;
      bool ends = !dv_decode_block(d, &b);
      if (!ends && !c->started) {
        c->started = 1;
        ++c->frames;
      } else if (!ends) {
        ends = !dv_follows(c, b);
        if (!ends) {
          if (b.type == kHeader && b.sequence == 0 && b.fsc == 0) ++c->frames;
          if (b.type == kVideo) {
            c->video_seen = 1;
            c->last_video = b.number;
          }
          ends = !dv_timecode_ok(c, b);
        }
      }
      if (ends && c->started && fm_unreadable(media, position, kBlock)) {
        // Zeros where the drive failed: the stream goes on at the next frame after them,
        // or, when none follows, ends past them so that the file holds what it lost.
        c->damaged = true;
        const int64_t next = dv_resync(c, media, start, position, std::min(limit, medium));
        if (next < 0) {
          position = std::max(position, fm_unreadable_end(media, position, kBlock, std::min(limit, medium)));
          stopped = true;
        } else {
          position = next;
          single = false;
          rc = media_seek(media, position);
          if (rc != 0) stopped = true;
        }
        break;
      }
      if (ends) {
        stopped = true;
        if (j + 1 < n) rc = media_seek(media, position + kBlock);
        break;
      }
      if (b.type == kHeader && b.sequence == 0) c->pal = (d[3] & 0x80) != 0;
      c->prev_type = b.type;
      c->prev_sequence = b.sequence;
      c->prev_fsc = b.fsc;
      c->prev_number = b.number;
      if (b.has_timecode) {
        c->has_timecode = 1;
        c->tc_frames = b.frames;
        c->tc_seconds = b.seconds;
        c->tc_minutes = b.minutes;
        c->tc_hours = b.hours;
      }
      position += kBlock;
    }
  }
  // A failed read ends the walk where the readable stream ends, as a broken block does.
  if (rc != 0 && rc != -18 && rc != -1) return rc;
  c->end = position;
  const int rate = c->wrap_frame == 24 ? 25 : 30;
  cbr_set_fence(cbr, c->end);
  if (c->end <= start) return 2;
  // A clip the drive's damage cut counts the frames its length spans, not only those walked:
  // the sectors it lost do not make it too short to keep.
  int64_t frames = c->frames;
  if (c->damaged) frames = std::max<int64_t>(frames, (c->end - start) / dv_frame_bytes(c));
  return (rate / 2 + frames) / rate >= c->min_duration ? 0 : 2;
}

int dv_parse(FilModule* module) {
  if (!module) return -1;
  auto* ctx = static_cast<Context_dv*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear();
  const int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kDvId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->start = s->start;
  const int result = dv_find_end(ctx, media, cbr);
  if (result == 0) {
    s->end = ctx->end;
    s->subtype = 0;
    if (ctx->damaged) s->state |= SPAN_STATE_DAMAGED;
    cbr_write_span(cbr);
    if (ctx->starts) ++*ctx->starts;
  }
  ctx->clear();
  return result;
}

int dv_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_dv*>(module);
  if (!ctx->out) dv_load_settings(module);
  return fm_builtin_name_file(ctx->out, "dv", s);
}

}  // namespace

void dv_init() {
  auto* ctx = fil_module_find_or_new<Context_dv>(kDvId);
  if (!ctx) return;
  ctx->clear();
  ctx->name_file = dv_name_file;
  ctx->match = dv_match;
  ctx->identify = dv_identify;
  ctx->reload_settings = dv_load_settings;
  ctx->prepare = dv_prepare;
  ctx->parse = dv_parse;
  ctx->start_filter = dv_start_filter;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = dv_list_extensions;
  fm_own_exclusions(&ctx->own, ctx, localize_path("Movies/DV/M.dv"), 0);
  dv_load_settings(ctx);
}
