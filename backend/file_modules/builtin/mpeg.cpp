// The MPEG module: MPEG-1 program streams, MPEG-2 program streams that begin with a zero
// clock reference, MPEG video elementary streams and MPEG transport streams. The start test
// decides the kind; the walk follows the stream's start codes to its end code (MPEG-1
// program streams, elementary streams), follows an MPEG-2 program stream's packs to its end
// code or to where its pack structure stops, or follows transport packets while their sync
// bytes hold (past packets the drive failed to give, the file then kept damaged). A program
// stream whose pack or packet the drive failed to give goes on at the next pack header past
// the unreadable sectors, as a player takes it up again, the file kept damaged.
//
// An MPEG-2 program stream (a DVD's VOB) often opens with several packs whose clock is still
// zero, each of which the start test takes for a start; the walk carries the stream across
// them, and the fence it leaves drops them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/module_settings.h"
#include "common/fs_helpers.h"

namespace {

constexpr uint32_t kMpegId = fm_code("mpeg");
constexpr int16_t kNextStartPoints = 24;
constexpr int64_t kMinProgramStream = 102400;
// Start codes walked per elementary stream before it counts as endless.
constexpr int64_t kMaxStartCodes = int64_t(1) << 26;

enum Subtype : uint16_t { kMpeg1 = 1, kVideo = 2, kMpeg2 = 3, kTransport = 4, kSpare = 5 };

struct Context_mpeg : FilModule {
  DynArray* excluded = nullptr;  // the transport path: the module's own later packets
  DynArray* own = nullptr;       // both output paths: the module's own later starts
  fm_out_node* out = nullptr;
  int32_t found_subtype = 0;
  int32_t packet_size = 0;
  int32_t sequence_seen = 0;
  int32_t width = 0, height = 0;
  int32_t system_seen = 0;
  int32_t rate_bound = 0, fixed = 0;
  uint32_t last_code = 0;
  // The transport walk went on over packets the drive failed to give.
  bool damaged = false;
  ~Context_mpeg() override {
    dynarray_free(excluded);
    dynarray_free(own);
  }

  void clear() {
    found_subtype = packet_size = sequence_seen = width = height = 0;
    system_seen = rate_bound = fixed = 0;
    last_code = 0;
    damaged = false;
  }
};

// Frame rates of ISO/IEC 13818-2 by code; 0 for a code that gives none.
bool frame_rate_ok(int code) { return code >= 1 && code <= 8; }

// A sequence header at d (its start code included): stores the size when valid.
bool sequence_header(Context_mpeg* ctx, const uint8_t* d, int length) {
  if (length < 8 || d[0] != 0 || d[1] != 0 || d[2] != 1 || d[3] != 0xB3) return false;
  if (!frame_rate_ok(d[7] & 0x0F)) return false;
  if (ctx) {
    ctx->width = (d[4] << 4) | (d[5] >> 4);
    ctx->height = ((d[5] & 0x0F) << 8) | d[6];
    ctx->sequence_seen = 1;
  }
  return true;
}

bool follows(int a, int b) { return b == ((a + 1) & 0x0F); }

int transport_points(const uint8_t* d, int length, int n) {
  if (length < 2 * n + 4) return 0;
  for (int i = 0; i < 3; ++i)
    if (d[i * n] != 0x47 || (d[i * n + 1] & 0x80)) return 0;
  int pid[3], cc[3];
  for (int i = 0; i < 3; ++i) {
    pid[i] = ((d[i * n + 1] & 0x1F) << 8) | d[i * n + 2];
    cc[i] = d[i * n + 3] & 0x0F;
  }
  if (pid[0] == pid[1] && pid[1] == pid[2]) {
    const int n_follow = int(follows(cc[0], cc[1])) + int(follows(cc[1], cc[2]));
    return n_follow == 2 ? 48 : n_follow == 1 ? 40 : 32;
  }
  if (pid[0] == pid[1]) return follows(cc[0], cc[1]) ? 36 : 28;
  if (pid[1] == pid[2]) return follows(cc[1], cc[2]) ? 36 : 28;
  if (pid[0] == pid[2]) return follows(cc[0], cc[2]) ? 36 : 28;
  return 16;
}

uint32_t mpeg_test_start(Context_mpeg* ctx, const uint8_t* d, int length) {
  if (ctx) ctx->found_subtype = 0;
  if (length < 16) return fil_score(0, 32);
  if (d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xBA) {
    static const uint8_t kZeroClock[8] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00};
    if (std::memcmp(d, kZeroClock, 8) == 0) {
      if (ctx) ctx->found_subtype = kMpeg2;
      return fil_score(32, 32);
    }
    if ((d[4] & 0xF1) == 0x21 && (d[6] & 1) && (d[8] & 1) && (d[11] & 1) && (d[9] & 0x80) &&
        d[12] == 0 && d[13] == 0 && d[14] == 1 && d[15] == 0xBB) {
      if (ctx) ctx->found_subtype = kMpeg1;
      return fil_score(32, 32);
    }
    return fil_score(0, 32);
  }
  if (d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xB3) {
    if (ctx) ctx->found_subtype = kVideo;
    Context_mpeg probe;
    return sequence_header(&probe, d, length) ? fil_score(32, 32) : fil_score(0, 32);
  }
  if (d[0] == 0x47) {
    bool high = false;
    for (int i = 1; i <= 8; ++i) high = high || d[i] >= 0x80;
    if (high) {
      for (int n : {188, 204, 208}) {
        const int points = transport_points(d, length, n);
        if (points > 0) {
          if (ctx) {
            ctx->found_subtype = kTransport;
            ctx->packet_size = n;
          }
          return fil_score(uint16_t(points), uint16_t(points));
        }
      }
      return fil_score(0, 24);
    }
  }
  return fil_score(0, 32);
}

// A pack or sequence header opens with the start code 00 00 01, a transport stream with its
// sync byte 0x47.
void mpeg_start_filter(int position, uint8_t allowed[256]) {
  if (position != 0) return;
  std::memset(allowed, 0, 256);
  allowed[0x00] = allowed[0x47] = 1;
}

int mpeg_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_mpeg*>(module);
  fm_node* node = fm_builtin_settings_node("Movies/MPEG/M.mpg", "Built-in MPEG module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 1073741824, FM_GET_INHERIT);
  ctx->min_image_dim = int32_t(fm_prop_get_int(node, FM_DESC_MIN_IMAGE_DIM, 256, FM_GET_INHERIT));
  ctx->min_file_size = int32_t(fm_prop_get_int(node, FM_DESC_MIN_FILE_SIZE, 131072, FM_GET_INHERIT));
  fm_builtin_bind_starts(ctx, "MPEG starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_movies(), "MPEG");
  return 0;
}

int mpeg_prepare(FilModule* module) {
  mpeg_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

int mpeg_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_mpeg*>(module);
  if (!fm_module_media(module) || !module->enabled) return 0;
  const uint32_t score = mpeg_test_start(ctx, data, length);
  if (!fil_score_matches(score)) return 0;
  module->subtype = uint16_t(ctx->found_subtype);
  return fm_builtin_record_start(module, score, position);
}

int mpeg_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, mpeg_test_start(nullptr, data, length), "Movies/MPEG", results);
}

void mpeg_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.mpg", "*.MPG", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Sequential reads through the read-ahead reader's hand-outs, up to a limit.
class Stream {
 public:
  Stream(Media* media, int64_t position, int64_t limit) : media_(media), base_(position), limit_(limit) {}

  int64_t position() const { return base_ + at_; }
  int64_t limit() const { return limit_; }
  Media* media() const { return media_; }

  // Reading goes on at pos.
  void seek(int64_t pos) {
    base_ = pos;
    at_ = count_ = 0;
  }

  int byte(uint8_t* out) {
    if (at_ >= count_) {
      const int rc = refill();
      if (rc != 0) return rc;
    }
    *out = data_[at_++];
    return 0;
  }

  int read(uint8_t* out, int64_t n) {
    while (n > 0) {
      if (at_ >= count_) {
        const int rc = refill();
        if (rc != 0) return rc;
      }
      const int64_t take = n < count_ - at_ ? n : count_ - at_;
      std::memcpy(out, data_ + at_, size_t(take));
      out += take;
      at_ += int32_t(take);
      n -= take;
    }
    return 0;
  }

  int skip(int64_t n) {
    if (n <= count_ - at_) {
      at_ += int32_t(n);
      return 0;
    }
    base_ = base_ + at_ + n;
    at_ = count_ = 0;
    return base_ <= limit_ ? 0 : -34;
  }

  uint32_t code4(int* rc) {
    uint8_t b[4];
    *rc = read(b, 4);
    return *rc == 0 ? read_be32(b) : 0;
  }

  // The next start code: bytes are read one at a time until the last three were 00 00 01.
  uint32_t next_code(int* rc) {
    uint32_t window = 0xFFFFFFFF;
    for (;;) {
      uint8_t b;
      *rc = byte(&b);
      if (*rc != 0) return 0;
      window = window << 8 | b;
      if ((window & 0xFFFFFF00u) == 0x00000100u) return window;
    }
  }

 private:
  int refill() {
    base_ += at_;
    at_ = count_ = 0;
    if (base_ >= limit_) return -34;
    if (media_get_byte_pos(media_) != base_) {
      const int rc = media_seek(media_, base_);
      if (rc != 0) return rc;
    }
    const int64_t want = limit_ - base_ < kMediaMaxRequest ? limit_ - base_ : kMediaMaxRequest;
    int32_t got = 0;
    if (media_get_bytes(media_, &data_, int32_t(want), &got) != 0 || got <= 0) return -34;
    count_ = got;
    return 0;
  }

  Media* media_;
  int64_t base_;
  int64_t limit_;
  const uint8_t* data_ = nullptr;
  int32_t count_ = 0;
  int32_t at_ = 0;
};

int to_result(int rc) { return rc == -34 ? 2 : rc; }

// How far past the damage a program stream's next pack header is looked for: packs are a
// few KiB, so a stream that has none in this stretch has ended.
constexpr int64_t kPackResyncReach = 1 << 20;

// Where a program stream whose unit from `from` (its bytes read up to `to`) met sectors the
// drive failed to give goes on: the next pack header past them, -1 when none lies within
// reach, -2 when the unit met no unreadable sector (the stream really stops there).
int64_t pack_resync(Stream& in, int64_t from, int64_t to, bool mpeg2) {
  Media* media = in.media();
  const int64_t bound = std::min(in.limit(), media_get_size(media));
  const int64_t past = fm_unreadable_end(media, from, std::max<int64_t>(to - from, 4), bound);
  if (past <= from) return -2;
  return fm_resync(media, past, std::min(bound, fm_add_clamped(past, kPackResyncReach)), 14, 1,
                   [mpeg2](const uint8_t* d, int) {
                     if (d[0] != 0 || d[1] != 0 || d[2] != 1 || d[3] != 0xBA) return false;
                     if (!mpeg2) return (d[4] >> 4) == 2;
                     return (d[4] & 0xC4) == 0x44 && (d[6] & 0x04) && (d[8] & 0x04) && (d[9] & 0x01) &&
                            (d[12] & 0x03) == 0x03;
                   });
}

// Walks an MPEG-1 program stream pack by pack and packet by packet. The end code makes the
// file complete; a stream that stops without it (many writers leave it out) ends after its
// last whole pack or packet, at another file's start or at the size limit.
int walk_mpeg1(Context_mpeg* ctx, Stream& in, span* s) {
  int64_t good_end = ctx->start;
  int64_t units = 0;
  std::vector<uint8_t> packet;
  // One step: 0 to go on, 1 at the end code, 2 (or an error) where the stream stops.
  auto step = [&](uint32_t* code) -> int {
    int rc = 0;
    if (*code == 0x1BA) {
      uint8_t pack[8];
      rc = in.read(pack, 8);
      if (rc != 0) return to_result(rc);
      if ((pack[0] >> 4) != 2) return 2;
      *code = in.code4(&rc);
      if (rc != 0) return to_result(rc);
      if (*code == 0x1BB) {
        uint8_t size[2];
        rc = in.read(size, 2);
        if (rc != 0) return to_result(rc);
        const uint16_t length = read_be16(size);
        if (length < 6) return 2;
        uint8_t header[6];
        rc = in.read(header, 6);
        if (rc == 0) rc = in.skip(length - 6);
        if (rc != 0) return to_result(rc);
        const int32_t rate =
            int32_t((uint32_t(header[0]) << 16 | uint32_t(header[1]) << 8 | header[2]) >> 1) & 0x3FFFFF;
        const int32_t fixed = (header[3] >> 1) & 1;
        if (!(header[0] & 0x80) || !(header[2] & 1) || !(header[4] & 0x20)) return 2;
        if (ctx->system_seen && (rate != ctx->rate_bound || fixed != ctx->fixed)) return 2;
        ctx->system_seen = 1;
        ctx->rate_bound = rate;
        ctx->fixed = fixed;
        *code = in.code4(&rc);
        if (rc != 0) return to_result(rc);
      }
      good_end = in.position() - 4;
      ++units;
      return 0;
    }
    if (*code >= 0x1BC && *code <= 0x1FF) {
      ctx->capture = in.position() - 4;
      uint8_t size[2];
      rc = in.read(size, 2);
      if (rc != 0) return to_result(rc);
      const uint16_t length = read_be16(size);
      if (length == 0) return 2;
      if (!ctx->sequence_seen) {
        packet.resize(length);
        rc = in.read(packet.data(), length);
        for (int i = 0; rc == 0 && i + 8 <= length; ++i) {
          if (packet[size_t(i)] == 0 && sequence_header(ctx, packet.data() + i, length - i)) break;
        }
      } else {
        rc = in.skip(length);
      }
      if (rc != 0) return to_result(rc);
      good_end = in.position();
      ++units;
      *code = in.code4(&rc);
      if (rc != 0) return to_result(rc);
      return 0;
    }
    if (*code == 0x1B9) return 1;
    return 2;
  };
  int rc;
  uint32_t code = in.code4(&rc);
  if (rc != 0) return to_result(rc);
  if (code != 0x1BA) return 2;
  for (;;) {
    const int result = step(&code);
    if (result == 0) continue;
    if (result == 1) {
      s->state |= SPAN_STATE_COMPLETE;
      ctx->end = in.position();
      return 0;
    }
    if (result < 0 && result != -18 && result != -1) return result;
    const int64_t next = pack_resync(in, good_end, in.position(), false);
    if (next >= 0) {
      ctx->damaged = true;
      good_end = next;
      in.seek(next + 4);
      code = 0x1BA;
      continue;
    }
    if (next == -1) {
      // No pack follows the damage: the stream ends past it, holding what it lost.
      ctx->damaged = true;
      good_end = fm_unreadable_end(in.media(), good_end, std::max<int64_t>(in.position() - good_end, 4),
                                   std::min(in.limit(), media_get_size(in.media())));
    }
    // The stream stops here: a file when it held more than its first pack.
    if (units < 2 || !ctx->system_seen) return 2;
    ctx->end = good_end;
    return 0;
  }
}

// Skips one extension and then one user-data start code, each followed by the next code.
uint32_t skip_extension_and_user(Stream& in, uint32_t code, int* rc) {
  if (code == 0x1B5) {
    code = in.next_code(rc);
    if (*rc != 0) return 0;
  }
  if (code == 0x1B2) code = in.next_code(rc);
  return code;
}

int walk_video(Context_mpeg* ctx, Stream& in, span* s) {
  int rc;
  uint32_t code = in.next_code(&rc);
  if (rc != 0) return to_result(rc);
  if (code != 0x1B3) return 2;
  enum { kSequence, kGroup, kPicture } loop = kSequence;
  for (int64_t codes = 0; codes < kMaxStartCodes; ++codes) {
    if (loop == kSequence) {
      uint8_t head[8];
      rc = in.read(head, 8);
      if (rc != 0) return to_result(rc);
      uint8_t seq[8] = {0, 0, 1, 0xB3, head[0], head[1], head[2], head[3]};
      if (!ctx->sequence_seen) sequence_header(ctx, seq, 8);
      uint8_t flag = head[7];
      if (flag & 2) {
        uint8_t matrix[64];
        rc = in.read(matrix, 64);
        if (rc != 0) return to_result(rc);
        flag = matrix[63];
      }
      if (flag & 1) {
        rc = in.skip(64);
        if (rc != 0) return to_result(rc);
      }
      code = in.next_code(&rc);
      if (rc == 0) code = skip_extension_and_user(in, code, &rc);
      if (rc != 0) return to_result(rc);
      loop = kGroup;
    }
    if (loop == kGroup) {
      if (code != 0x1B8) return 2;
      rc = in.skip(4);
      if (rc == 0) code = in.next_code(&rc);
      if (rc == 0) code = skip_extension_and_user(in, code, &rc);
      if (rc != 0) return to_result(rc);
      loop = kPicture;
    }
    if (code != 0x100) return 2;
    code = in.next_code(&rc);
    if (rc == 0) code = skip_extension_and_user(in, code, &rc);
    if (rc != 0) return to_result(rc);
    if (code < 0x101 || code > 0x1AF) return 2;
    while (code >= 0x101 && code <= 0x1AF) {
      code = in.next_code(&rc);
      if (rc != 0) return to_result(rc);
    }
    if (code == 0x100) {
      loop = kPicture;
    } else if (code == 0x1B8) {
      loop = kGroup;
    } else if (code == 0x1B3) {
      loop = kSequence;
    } else {
      if (code != 0x1B7) return 2;
      s->state |= SPAN_STATE_COMPLETE;
      ctx->end = ctx->capture = in.position();
      return 0;
    }
  }
  return 2;
}

// Walks an MPEG-2 program stream: a pack header (10 bytes after its start code, then its
// stuffing), then the system header and packets, each skipped by its length, up to the next
// pack. The end code ends the file after it. Where the pack structure stops (a code that is
// none of these, a pack header whose marker bits are wrong, a packet of no length, the size
// limit) the file ends after its last whole pack header or packet.
//
// Other files' starts do not bound the walk beforehand: the generic program-stream
// definition and the audio modules find starts in the stream's own packs and payload, and
// every unit the walk goes past is vouched for by the start code that follows it. Only the
// last unit has no such witness: when another file starts inside it, that file overwrote the
// stream there, and the stream ends before it.
int walk_mpeg2(Context_mpeg* ctx, Stream& in, span* s, FsContext* cbr) {
  int64_t good_end = ctx->start;
  int64_t unit_start = ctx->start;  // where the last whole unit began
  int rc;
  uint32_t code = in.code4(&rc);
  if (rc != 0) return to_result(rc);
  if (code != 0x1BA) return 2;
  // The units from `code` on, to the end code (true) or to where the structure stops.
  const auto walk = [&]() {
    for (;;) {
      const int64_t at = in.position() - 4;
      if (code == 0x1BA) {
        // '01', the clock and the mux rate with their marker bits, 5 reserved bits and the
        // stuffing length.
        uint8_t pack[10];
        rc = in.read(pack, 10);
        if (rc != 0) return false;
        if ((pack[0] & 0xC4) != 0x44 || !(pack[2] & 0x04) || !(pack[4] & 0x04) || !(pack[5] & 0x01) ||
            (pack[8] & 0x03) != 0x03)
          return false;
        rc = in.skip(pack[9] & 0x07);
        if (rc != 0) return false;
      } else if (code == 0x1BB || (code >= 0x1BC && code <= 0x1FF)) {
        ctx->capture = at;
        uint8_t size[2];
        rc = in.read(size, 2);
        if (rc != 0) return false;
        const uint16_t length = read_be16(size);
        if (length == 0) return false;
        rc = in.skip(length);
        if (rc != 0) return false;
      } else {
        return code == 0x1B9;
      }
      unit_start = at;
      good_end = in.position();
      code = in.code4(&rc);
      if (rc != 0) return false;
    }
  };
  for (;;) {
    if (walk()) {
      s->state |= SPAN_STATE_COMPLETE;
      ctx->end = in.position();
      return 0;
    }
    // A read the medium failed is the medium's error; the walk's own limit ends the stream.
    if (rc < 0 && rc != -34 && rc != -18 && rc != -1) return rc;
    const int64_t next = pack_resync(in, good_end, in.position(), true);
    if (next < 0) {
      if (next == -1) {
        // No pack follows the damage: the stream ends past it, holding what it lost.
        ctx->damaged = true;
        good_end = fm_unreadable_end(in.media(), good_end, std::max<int64_t>(in.position() - good_end, 4),
                                     std::min(in.limit(), media_get_size(in.media())));
      }
      break;
    }
    ctx->damaged = true;
    unit_start = good_end = next;
    in.seek(next + 4);
    code = 0x1BA;
    rc = 0;
  }
  if (fm_clip_to_next_start(cbr, ctx->own, unit_start, good_end) < good_end) good_end = unit_start;
  if (good_end - ctx->start <= kMinProgramStream) return 2;
  ctx->end = good_end;
  return 0;
}

int64_t other_bound(Context_mpeg* ctx, Media* media, FsContext* cbr) {
  int64_t end = fm_add_clamped(ctx->start, ctx->max_file_size);
  if (end > media_get_size(media)) end = media_get_size(media);
  return fm_clip_to_next_start(cbr, ctx->excluded, ctx->start, end, kNextStartPoints);
}

int walk_transport(Context_mpeg* ctx, Media* media, FsContext* cbr) {
  const int64_t bound = other_bound(ctx, media, cbr);
  uint8_t head[512];
  if (fm_read_upto(media, ctx->start, head, 512) < 512) return 2;
  if (!fil_score_matches(mpeg_test_start(ctx, head, 512)) || ctx->packet_size == 0) return 2;
  const int n = ctx->packet_size;
  Stream in(media, ctx->start, bound);
  int64_t position = ctx->start;
  while (position < bound) {
    uint8_t packet[4];
    if (in.read(packet, 4) != 0) break;
    // The transport error bit of a packet that follows a stream is clear, as the start
    // test requires of the first three. A packet the drive failed to give (zeros where it
    // failed) is no end of the stream: the walk goes on past it, the file kept damaged.
    if (packet[0] != 0x47 || (packet[1] & 0x80)) {
      if (!fm_unreadable(media, position, n)) break;
      ctx->damaged = true;
    }
    ctx->capture = position;
    position += n;
    if (in.skip(n - 4) != 0) break;
  }
  ctx->end = position < bound ? position : bound;
  return ctx->end > ctx->start ? 0 : 2;
}

int mpeg_parse(FilModule* module) {
  auto* ctx = static_cast<Context_mpeg*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear();
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kMpegId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->start = ctx->capture = s->start;
  uint8_t sector[512];
  const int got = fm_read_upto(media, s->start, sector, 512);
  if (got < 16 || !fil_score_matches(mpeg_test_start(ctx, sector, got))) {
    ctx->clear();
    return got < 0 && got != -34 ? got : 2;
  }
  ctx->subtype = uint16_t(ctx->found_subtype);
  int result;
  int64_t size_limit = fm_add_clamped(s->start, ctx->max_file_size);
  if (size_limit > media_get_size(media)) size_limit = media_get_size(media);
  // A stream that runs into another file's strong start stops there; the MPEG-2 walk
  // judges those starts itself.
  const int64_t stream_limit = fm_clip_to_next_start(cbr, ctx->own, s->start, size_limit);
  Stream in(media, s->start, ctx->found_subtype == kMpeg2 ? size_limit : stream_limit);
  switch (ctx->found_subtype) {
    case kMpeg1: result = walk_mpeg1(ctx, in, s); break;
    case kVideo: result = walk_video(ctx, in, s); break;
    case kTransport: result = walk_transport(ctx, media, cbr); break;
    default: result = walk_mpeg2(ctx, in, s, cbr); break;
  }
  if (result == 0 && ctx->end - ctx->start >= ctx->min_file_size) {
    if (ctx->damaged) s->state &= uint8_t(~SPAN_STATE_COMPLETE);
    s->state |= ctx->damaged ? SPAN_STATE_DAMAGED : SPAN_STATE_COMPLETE;
    cbr_set_fence(cbr, ctx->end);
    s->end = ctx->end;
    s->words[0] = uint32_t(ctx->width);
    s->words[1] = uint32_t(ctx->height);
    s->subtype = ctx->subtype;
    cbr_write_span(cbr);
    if (ctx->starts) ++*ctx->starts;
  }
  ctx->clear();
  return result;
}

int mpeg_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_mpeg*>(module);
  if (!ctx->out) mpeg_load_settings(module);
  char name[64];
  if (s->subtype == kTransport) {
    std::snprintf(name, sizeof name, "M%s.m2t", fm_out_node_seq_text(ctx->out));
  } else {
    std::snprintf(name, sizeof name, "M%ux%u-%s.mpg", s->words[0], s->words[1],
                  fm_out_node_seq_text(ctx->out));
  }
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void mpeg_init() {
  auto* ctx = fil_module_find_or_new<Context_mpeg>(kMpegId);
  if (!ctx) return;
  ctx->clear();
  ctx->name_file = mpeg_name_file;
  ctx->match = mpeg_match;
  ctx->zero_inert = 1;  // no start code, no sync byte, no state
  ctx->start_filter = mpeg_start_filter;
  ctx->identify = mpeg_identify;
  ctx->reload_settings = mpeg_load_settings;
  ctx->parse = mpeg_parse;
  ctx->reset = fil_module_reset_module_starts;
  ctx->prepare = mpeg_prepare;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = mpeg_list_extensions;
  fm_own_exclusions(&ctx->excluded, ctx, localize_path("Movies/MPEG/M.m2t"), kTransport);
  const std::string mpg = localize_path("Movies/MPEG/M.mpg");
  for (int subtype : {kMpeg1, kVideo, kMpeg2, kSpare}) fm_path_register_subtype(ctx, mpg.c_str(), subtype);
  // The module's own paths, for the walks that stop at another file's start.
  fm_own_exclusions(&ctx->own, ctx, localize_path("Movies/MPEG/M.m2t"), kTransport);
  fm_path_list_add_entry(ctx->own, fm_path_register_subtype(ctx, mpg.c_str(), kMpeg1));
  mpeg_load_settings(ctx);
}
