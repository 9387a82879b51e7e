// The MP3 module: MPEG audio from an ID3v2 tag or a frame header, walked frame by frame to
// an ID3v1 tag or the last frame, named after its ID3 title and track. A frame header the
// drive failed to give does not end the walk: it goes on at the next frame past the
// unreadable sectors, found by its sync as a player finds it, the file kept damaged.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/c_helpers.h"
#include "common/fs_helpers.h"
#include "common/text_encoding.h"

namespace {

constexpr uint32_t kMp3Id = fm_code("mp3 ");
// mp3_test_start gives one of these three results: a tag scores above a bare frame header, and the
// zero score stands for no start at all.
constexpr uint32_t kScoreId3 = fil_score(28, 28);
constexpr uint32_t kScoreFrame = fil_score(13, 13);
constexpr uint32_t kScoreNone = fil_score(0, 13);
// Gates the look back for an ID3v1 tag inside the last frame: below this count mp3_walk stops
// without searching.
constexpr int kMinFramesWithoutTags = 50;

// State of the file being walked. mp3_parse clears it before and after a walk, the walk and the
// tag readers fill it, and mp3_parse then turns it into the span's words. mp3_match borrows id3v2
// as a scratch flag.
struct Context_mp3 : FilModule {
  char name[256] = {};
  int32_t id3v2 = 0;
  int32_t id3v2_version = 0;
  int32_t id3v1_name = 0;
  int32_t id3v1_size = 0;
  // Includes an estimate of the frames lost in unreadable sectors, so the duration covers them
  // too.
  int32_t frames = 0;
  int32_t sample_rate = 0;
  int32_t samples_per_frame = 0;
  int64_t last_frame = -1;      // media offset of the last frame header walked
  int64_t last_frame_end = -1;  // end of the last whole frame
  bool damaged = false;         // the walk went past sectors the drive failed to give
  fm_out_node* out = nullptr;

  // Leaves out and the inherited settings alone, because they outlive a single file.
  void clear() {
    std::memset(name, 0, sizeof name);
    id3v2 = id3v2_version = id3v1_name = id3v1_size = frames = 0;
    sample_rate = samples_per_frame = 0;
    last_frame = last_frame_end = -1;
    damaged = false;
  }
};

// In kbit/s, indexed by version group, layer - 1 and the high four bits of the third header byte.
// Column 0 (free format) yields a frame length of 0, which the callers turn away by their own
// length checks; column 15 is already refused by header_ok.
constexpr int kBitrates[2][3][16] = {
    // MPEG 1: Layer I, II, III
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    // MPEG 2 and 2.5
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
// Rows follow the two raw version bits: 0 is MPEG 2.5, 1 is reserved, 2 is MPEG 2, 3 is MPEG 1.
// The zero row makes frame_of fail instead of dividing by zero.
constexpr int kSampleRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// Reads three bytes, so b + 1 is still fine in the walk's five-byte buffer. It wants eleven sync
// bits and refuses the reserved version, layer and sampling rate and bitrate index 15. Bitrate
// index 0 passes, so a true result does not yet promise a usable length.
bool header_ok(const uint8_t* b) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  if (((b[1] >> 3) & 3) == 1 || ((b[1] >> 1) & 3) == 0) return false;
  return (b[2] >> 4) != 15 && ((b[2] >> 2) & 3) != 3;
}

struct Frame {
  int length;  // without padding
  int padding;
  int sample_rate;
  int samples;
};

// Leaves f untouched on failure. Example: FF FB 90 is MPEG 1 Layer III at 128 kbit/s and 44,100
// Hz, with 1,152 samples: 144 * 128000 / 44100 gives 417 bytes, and the padding bit is clear.
bool frame_of(const uint8_t* b, Frame* f) {
  if (!header_ok(b)) return false;
  const int version = (b[1] >> 3) & 3;  // 0 2.5, 2 MPEG 2, 3 MPEG 1
  const int layer = 4 - ((b[1] >> 1) & 3);  // 1, 2, 3
  const int bitrate = kBitrates[version == 3 ? 0 : 1][layer - 1][b[2] >> 4] * 1000;
  const int rate = kSampleRates[version][(b[2] >> 2) & 3];
  if (rate == 0) return false;
  // Layer II frames hold 1,152 samples in every version (ISO/IEC 13818-3); only Layer III
  // of the low sampling frequencies halves them.
  const int samples = layer == 1 ? 384 : (layer == 2 || version == 3) ? 1152 : 576;
  const int unit = layer == 1 ? 32 : 8;
  f->padding = (b[2] >> 1) & 1;
  f->length = int((int64_t(samples / unit) * bitrate / rate) * unit / 8);
  f->sample_rate = rate;
  f->samples = samples;
  return true;
}

// Needs ten readable bytes. The four size bytes carry seven bits each, so one with its top bit set
// means this is no tag.
bool id3v2_header(const uint8_t* d) {
  return d[0] == 'I' && d[1] == 'D' && d[2] == '3' && d[3] < 0xFF && d[4] < 0xFF && d[6] < 0x80 &&
         d[7] < 0x80 && d[8] < 0x80 && d[9] < 0x80;
}

// Joins four groups of seven bits: 00 00 02 01 is 2 * 128 + 1 = 257, not 513.
uint32_t syncsafe(const uint8_t* p) {
  return uint32_t(p[0] & 0x7F) << 21 | uint32_t(p[1] & 0x7F) << 14 | uint32_t(p[2] & 0x7F) << 7 |
         (p[3] & 0x7F);
}

// ctx may be null, as when mp3_identify calls. The id3v2 flag is set here but not cleared, so a
// caller that relies on it must clear it first.
uint32_t mp3_test_start(Context_mp3* ctx, const uint8_t* d, int length) {
  if (length >= 10 && id3v2_header(d)) {
    if (ctx) ctx->id3v2 = 1;
    return kScoreId3;
  }
  if (length >= 4 && header_ok(d)) return kScoreFrame;
  return kScoreNone;
}

// Allows, for each of the first three positions, the bytes that either an ID3v2 tag or a frame
// header can hold there. Positions are judged apart, so mixtures such as 'I' followed by 0xFF get
// through and are left to mp3_test_start. It must stay at least as wide as header_ok and
// id3v2_header, or real starts are lost.
void mp3_start_filter(int position, uint8_t allowed[256]) {
  if (position > 2) return;
  for (int v = 0; v < 256; ++v) {
    bool ok;
    if (position == 0) {
      ok = v == 0x49 || v == 0xFF;
    } else if (position == 1) {
      ok = v == 0x44 || v >= 0xE0;
    } else {
      ok = v == 0x33 || ((v >> 4) != 0xF && ((v >> 2) & 3) != 3);
    }
    allowed[v] = ok ? 1 : 0;
  }
}

int mp3_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_mp3*>(module);
  fm_node* node = fm_builtin_settings_node("Audio/MP3/M.mp3", "Built-in MP3 module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  // 100 MiB unless set otherwise; for mp3_walk a value of 0 or less means the medium's size is the
  // limit.
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 104857600, FM_GET_INHERIT);
  // In seconds, compared with the duration mp3_parse works out from the frame count.
  ctx->min_duration = int32_t(fm_prop_get_int(node, FM_DESC_MIN_DURATION, 10, FM_GET_INHERIT));
  fm_builtin_bind_starts(ctx, "MP3 starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_audio(), "MP3");
  return 0;
}

int mp3_prepare(FilModule* module) {
  mp3_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

// A tag is taken at its word, but a bare frame header is only a few bits of evidence, so it must
// also give a length and, where the data reaches that far, be followed by a second header.
int mp3_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_mp3*>(module);
  if (!fm_module_media(module) || !ctx->enabled) return 0;
  ctx->id3v2 = 0;
  const uint32_t score = mp3_test_start(ctx, data, length);
  if (!fil_score_matches(score)) return 0;
  if (!ctx->id3v2) {
    Frame f;
    if (!frame_of(data, &f)) return 0;
    const int total = f.length + f.padding;
    if (total < 1) return 0;
    // With a 417-byte frame in 512 bytes of data, the header at 417 is checked; a frame too long
    // for the data is accepted on its first header alone.
    if (total + 3 < length && !header_ok(data + total)) return 0;
  }
  ctx->id3v2 = 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

// Passes no context, so identifying data leaves the walk state as it was.
int mp3_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, mp3_test_start(nullptr, data, length), "Audio/MP3", results);
}

void mp3_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.mp3", "*.MP3", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// A text frame's content (encoding byte first) as trimmed UTF-8 in out (empty on failure).
void frame_text(const uint8_t* data, int size, char* out, size_t out_size) {
  out[0] = '\0';
  if (size < 2) return;
  // One byte goes to the encoding mark, and the text is capped at 251 bytes.
  const int length = size - 1 < 251 ? size - 1 : 251;
  // Starts as a failure, so an encoding byte that no branch takes ends as empty text.
  int rc = -1;
  if (data[0] == 0) {
    rc = cp1252_to_utf8(data + 1, unsigned(length), out, out_size);
  } else if (data[0] == 1 && length >= 4) {
    // A byte-order mark picks the order and is no part of the text.
    const uint8_t* text = data + 1;
    // An odd last byte is dropped: 11 bytes make 5 units, or 4 once a byte-order mark is taken
    // off.
    int units = length / 2;
    bool big_endian = false;
    if (text[0] == 0xFF && text[1] == 0xFE) {
      text += 2;
      --units;
    } else if (text[0] == 0xFE && text[1] == 0xFF) {
      text += 2;
      --units;
      big_endian = true;
    }
    rc = units > 0 ? utf16_to_utf8(text, unsigned(units), out, out_size, big_endian) : -1;
  }
  if (rc != 0) {
    out[0] = '\0';
    return;
  }
  str_trim(out);
}

// Expects the medium at the tag's first byte and on 0 leaves it at the byte after the tag, where
// the first frame is due. A tag that passes the limit, has another version or leaves nothing after
// it gives 2. Trouble inside the tag's frames merely ends the search for title and track, since
// the tag's end is already known.
int read_id3v2(Context_mp3* ctx, Media* media, int64_t limit) {
  const int64_t start = media_get_byte_pos(media);
  uint8_t h[10];
  int rc = fm_read(media, h, 10);
  if (rc != 0) return rc == -34 ? 2 : rc;
  // The stored size leaves out the 10-byte header and, in version 4, the 10-byte footer announced
  // by flag 0x10. A size of 257 ends the tag at start + 267, or at start + 277 with a footer.
  const int64_t tag_end = start + 10 + syncsafe(h + 6) + ((h[3] == 4 && (h[5] & 0x10)) ? 10 : 0);
  if (tag_end > limit) return 2;
  const int version = h[3];
  if (version != 2 && version != 3 && version != 4) return 2;
  ctx->id3v2_version = version;
  // Version 2 has a three-letter id and a three-byte size; later versions have four of each and
  // two flag bytes.
  const int header_size = version == 2 ? 6 : 10;
  char title[256] = {};
  long track = 0;
  std::vector<uint8_t> text;
  while (media_get_byte_pos(media) + header_size <= tag_end) {
    const int64_t frame_at = media_get_byte_pos(media);
    uint8_t fh[10];
    if (fm_read(media, fh, header_size) != 0) break;
    int64_t size;
    if (version == 2) {
      size = int64_t(fh[3]) << 16 | int64_t(fh[4]) << 8 | fh[5];
    } else if (version == 4) {
      // Version 4 sizes are syncsafe while version 3 sizes are plain big-endian: 00 00 02 01 means
      // 257 here and 513 there.
      size = syncsafe(fh + 4);
    } else {
      size = read_be32(fh + 4);
    }
    const int64_t frame_end = frame_at + header_size + size;
    // Zero padding after the last frame reads as size 0 and ends the loop here; a frame that
    // overruns the tag does too.
    if (size <= 0 || frame_end > tag_end) break;
    const bool is_title = version == 2 ? std::memcmp(fh, "TT2", 3) == 0 : std::memcmp(fh, "TIT2", 4) == 0;
    const bool is_track = version == 2 ? std::memcmp(fh, "TRK", 3) == 0 : std::memcmp(fh, "TRCK", 4) == 0;
    if (is_title || is_track) {
      const int n = size < 256 ? int(size) : 256;
      text.resize(size_t(n));
      if (fm_read(media, text.data(), n) != 0) break;
      char value[256];
      frame_text(text.data(), n, value, sizeof value);
      if (is_title) {
        std::snprintf(title, sizeof title, "%s", value);
      } else {
        char number[10] = {};
        // A track may be written as "5/12"; the part before the slash counts.
        const char* slash = std::strchr(value, '/');
        const size_t len = slash ? size_t(slash - value) : std::strlen(value);
        // Nine digits at most, which fit both the buffer and a 32-bit long.
        std::snprintf(number, sizeof number, "%.*s", int(len < 9 ? len : 9), value);
        str_trim(number);
        track = std::strtol(number, nullptr, 10);
      }
    }
    if (media_seek(media, frame_end) != 0) break;
  }
  // Title "Song" with track 7 becomes "07 Song.mp3", without a track "Song.mp3". The precisions
  // keep room for the extension. With no title the name stays empty, so an ID3v1 title can still
  // fill it.
  if (title[0]) {
    if (track < 1) {
      std::snprintf(ctx->name, sizeof ctx->name, "%.240s.mp3", title);
    } else {
      std::snprintf(ctx->name, sizeof ctx->name, "%02ld %.200s.mp3", track, title);
    }
  }
  return tag_end < media_get_size(media) ? media_seek(media, tag_end) : 2;
}

// An ID3v1 tag at the start of data: true when it parses (size and, when the file has no
// name yet, the name from its title).
bool parse_id3v1(Context_mp3* ctx, const uint8_t* data, int size) {
  if (size < 128 || std::memcmp(data, "TAG", 3) != 0) return false;
  char title[96] = {};
  int tag_size = 128;
  // "TAG+" opens a 227-byte extended block that stands before the ordinary 128-byte tag, 355 bytes
  // together. The title's first 30 characters come from the ordinary tag, the next 60 from the
  // extended one.
  if (data[3] == 0x2B) {
    if (size < 355 || std::memcmp(data + 227, "TAG", 3) != 0) return false;
    std::memcpy(title, data + 230, 30);
    std::memcpy(title + 30, data + 4, 60);
    tag_size = 355;
  } else {
    std::memcpy(title, data + 3, 30);
  }
  size_t n = 0;
  // A character outside printable ASCII rejects the whole tag, as does a blank title. This keeps a
  // chance "TAG" in audio data from passing as the end of the file.
  while (n < 90 && title[n]) {
    if (uint8_t(title[n]) < 0x20 || uint8_t(title[n]) > 0x7E) return false;
    ++n;
  }
  title[n] = '\0';
  while (n > 0 && title[n - 1] == ' ') title[--n] = '\0';
  if (n == 0) return false;
  // A name from the ID3v2 tag takes precedence, as it holds longer titles.
  if (!ctx->name[0]) std::snprintf(ctx->name, sizeof ctx->name, "%.240s.mp3", title);
  ctx->id3v1_name = 1;
  ctx->id3v1_size = tag_size;
  return true;
}

// Shrinks the buffer to what the medium still holds: 128 bytes before the end, a request for 2048
// gives 128. Reading moves the medium, so a caller that goes on walking must seek again.
int read_up_to(Media* media, int64_t at, std::vector<uint8_t>& buffer, int want) {
  const int64_t size = media_get_size(media);
  if (at < 0 || at >= size) return -18;
  const int n = int(size - at < want ? size - at : want);
  buffer.resize(size_t(n));
  const int rc = media_seek(media, at);
  if (rc != 0) return rc;
  return fm_read(media, buffer.data(), n);
}

// How far past the damage the next frame is looked for: frames are at most a few KiB.
constexpr int64_t kFrameResyncReach = 65536;

// The next frame past the unreadable sectors that cut the frame header at `at`: a header of
// the stream's sampling rate followed by another where its length says, or -1.
int64_t mp3_resync(const Context_mp3* ctx, Media* media, int64_t at, int64_t limit) {
  const int64_t bound = std::min(limit, media_get_size(media));
  // If no unreadable sector lies at the header there is nothing to step over, and the result is
  // -1.
  const int64_t from = fm_unreadable_end(media, at, 5, bound);
  if (from <= at) return -1;
  const int rate = ctx->sample_rate;
  return fm_resync(media, from, std::min(bound, fm_add_clamped(from, kFrameResyncReach)), 4, 1,
                   [rate](const uint8_t* d, int count) {
                     // The sampling rate ties the candidate to this stream, and the length test
                     // matches the one in mp3_walk. The following header is checked when it lies
                     // within the bytes handed in.
                     Frame f;
                     if (!frame_of(d, &f) || f.sample_rate != rate) return false;
                     const int length = f.length + f.padding;
                     return length > 5 && (length + 4 > count || header_ok(d + length));
                   });
}

// Starts with the medium at s->start. It returns 0 when an ID3v1 tag closes the file, with s->end
// set; other results leave the frame count and last_frame_end in ctx, from which mp3_parse can
// still make a file.
int mp3_walk(Context_mp3* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = s->start;
  const int64_t limit = ctx->max_file_size > 0 ? start + ctx->max_file_size : media_get_size(media);
  ctx->frames = 0;
  if (ctx->id3v2) {
    const int rc = read_id3v2(ctx, media, limit);
    if (rc != 0) return rc;
  }
  // Four header bytes and one more, so that a header one byte late can be read without another
  // seek.
  uint8_t b[5];
  int rc = fm_read(media, b, 5);
  if (rc != 0) return rc;
  std::vector<uint8_t> buffer;
  for (;;) {
    // Holds because each pass begins right after a five-byte read; a new path back to the loop's
    // top must do that read too.
    const int64_t at = media_get_byte_pos(media) - 5;
    if (b[0] == 'T' && b[1] == 'A' && b[2] == 'G') {
      rc = read_up_to(media, at, buffer, 2048);
      if (rc != 0) return rc;
      if (!parse_id3v1(ctx, buffer.data(), int(buffer.size()))) return 2;
      s->end = at + ctx->id3v1_size;
      // If the tag ends the medium, the position goes back to the tag's start instead of to the
      // end.
      media_seek(media, s->end < media_get_size(media) ? s->end : at);
      return ctx->frames == 0 ? 2 : 0;
    }
    int shift;
    if (header_ok(b)) {
      shift = 0;
    } else if (header_ok(b + 1)) {
      // One stray byte between frames is tolerated, and the frame is then counted from the byte
      // after it.
      shift = 1;
    } else if (ctx->frames > 0 && fm_unreadable(media, at, 5)) {
      // Zeros where the drive failed: the walk goes on at the next frame after them, or,
      // when none follows, the file ends past them so that it holds what it lost.
      ctx->damaged = true;
      const int64_t next = mp3_resync(ctx, media, at, limit);
      if (next < 0) {
        ctx->last_frame_end = std::max(ctx->last_frame_end, fm_unreadable_end(media, at, 5, media_get_size(media)));
        return 2;
      }
      // The frames lost between, at the length of the last one walked.
      const int64_t frame = ctx->last_frame_end - ctx->last_frame;
      // With 417-byte frames, a gap of 4,096 bytes adds 9. The cap bounds what a single gap can
      // add.
      if (frame > 0) ctx->frames += int32_t(std::min<int64_t>((next - at) / frame, INT32_MAX / 2));
      cbr_set_fence(cbr, next);
      rc = media_seek(media, next);
      if (rc == 0) rc = fm_read(media, b, 5);
      if (rc != 0) return rc;
      continue;
    } else {
      // A last frame cut short has its tag earlier than its length says, so the walk has stepped
      // over it. The search is for streams without an ID3v2 tag and with enough frames to be
      // believed.
      if (ctx->frames < kMinFramesWithoutTags || ctx->id3v2 || ctx->id3v1_name) return 2;
      rc = read_up_to(media, ctx->last_frame, buffer, 2048);
      if (rc != 0) return 2;
      for (size_t i = 0; i + 3 <= buffer.size(); ++i) {
        if (std::memcmp(buffer.data() + i, "TAG", 3) != 0) continue;
        if (parse_id3v1(ctx, buffer.data() + i, int(buffer.size() - i))) {
          // A 128-byte tag found 200 bytes into the last frame ends the file at last_frame + 328;
          // the cut frame stays in.
          s->end = ctx->last_frame + int64_t(i) + ctx->id3v1_size;
          return 0;
        }
        // The first "TAG" decides; if it does not parse, later ones are not tried.
        break;
      }
      return 2;
    }
    Frame f;
    if (!frame_of(b + shift, &f)) return 2;
    const int length = f.length + f.padding;
    // Refuses the zero length of a free-format header and makes sure the walk moves forward past
    // the bytes already read.
    if (length <= 5) return 2;
    ctx->last_frame = at + shift;
    const int64_t frame_end = at + shift + length;
    // Comes before last_frame_end is moved, so a frame cut off by the medium's end is neither
    // counted nor kept.
    if (frame_end > media_get_size(media)) return -34;
    ctx->last_frame_end = frame_end;
    ctx->sample_rate = f.sample_rate;
    ctx->samples_per_frame = f.samples;
    cbr_set_fence(cbr, frame_end);
    ++ctx->frames;
    // A frame that ends the medium ends the walk: nothing follows to read.
    if (frame_end == media_get_size(media)) return -34;
    rc = media_seek(media, frame_end);
    if (rc != 0) return rc;
    // Checked after the frame is counted, so the frame that crosses the limit still belongs to the
    // file.
    if (frame_end - start > ctx->max_file_size && ctx->max_file_size > 0) return 2;
    rc = fm_read(media, b, 5);
    if (rc != 0) return rc;
  }
}

// Finds out whether a tag opens the file, runs the walk and writes the span if the audio lasts
// long enough. A non-zero walk result does not bar a file: many streams just stop without an end
// tag. The walk's result is returned either way.
int mp3_parse(FilModule* module) {
  auto* ctx = static_cast<Context_mp3*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear();
  const int64_t start = s->start;
  int rc = media_seek(media, start);
  if (rc != 0) return rc;
  uint8_t sector[10];
  if (fm_read(media, sector, 10) == 0 && id3v2_header(sector)) ctx->id3v2 = 1;
  // The look at the header moved the medium, and both the tag reader and the frame walk begin at
  // the start.
  rc = media_seek(media, start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kMp3Id;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  const int result = mp3_walk(ctx, media, cbr, s);
  const int64_t duration =
      ctx->sample_rate > 0 ? int64_t(ctx->samples_per_frame) * ctx->frames / ctx->sample_rate : 0;
  // 2,500 frames of 1,152 samples at 44,100 Hz make 65 seconds. The last frame's rate and sample
  // count stand for the whole file.
  if (duration >= ctx->min_duration) {
    if (ctx->damaged) s->state |= SPAN_STATE_DAMAGED;
    if (result == 0) {
      if (!ctx->damaged) s->state |= SPAN_STATE_COMPLETE;
    } else {
      // Without an end tag the file ends with its last whole frame; the bytes read ahead
      // for the next header are not part of it.
      s->end = ctx->last_frame_end > s->start ? ctx->last_frame_end : media_get_byte_pos(media);
    }
    // The name is stored apart and its offset goes into words[3], where 0 means no name;
    // mp3_name_file relies on that.
    const int64_t offset = ctx->name[0] ? cbr_add_name(cbr, ctx->name) : 0;
    s->words[0] = uint32_t(ctx->frames);
    s->words[1] = uint32_t(ctx->sample_rate);
    s->words[2] = uint32_t(duration);
    s->words[3] = offset > 0 ? uint32_t(offset) : 0;
    // An empty span is neither written nor counted as a start.
    if (s->end > s->start) {
      cbr_write_span(cbr);
      if (ctx->starts) ++*ctx->starts;
    }
  }
  ctx->clear();
  return result;
}

int mp3_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_mp3*>(module);
  // The output node comes from the settings, so they are loaded first if that has not happened
  // yet.
  if (!ctx->out) mp3_load_settings(module);
  char name[256] = {};
  // No stored name, a failed read and an empty name all fall back to a sequence name.
  if (s->words[3] == 0 || cbr_read_name(fm_module_cbr(module), s->words[3], name, sizeof name) != 0 ||
      !name[0]) {
    std::snprintf(name, sizeof name, "M%s.mp3", fm_out_node_seq_text(ctx->out));
  }
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void mp3_init() {
  auto* ctx = fil_module_find_or_new<Context_mp3>(kMp3Id);
  if (!ctx) return;
  ctx->clear();
  ctx->name_file = mp3_name_file;
  ctx->match = mp3_match;
  ctx->identify = mp3_identify;
  ctx->reload_settings = mp3_load_settings;
  ctx->parse = mp3_parse;
  ctx->reset = fil_module_reset_module_starts;
  ctx->prepare = mp3_prepare;
  ctx->start_filter = mp3_start_filter;
  ctx->list_extensions = mp3_list_extensions;
  ctx->report = fil_module_report_module_starts;
  // Subtype 0 is the value mp3_match and mp3_parse set.
  fm_path_register_subtype(ctx, localize_path("Audio/MP3/M.mp3"), 0);
  mp3_load_settings(ctx);
}
