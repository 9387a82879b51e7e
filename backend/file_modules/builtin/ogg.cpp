// The Ogg module: Ogg streams from their first page, walked page by page to the last page of
// their last open stream; a Vorbis comment header on the second page names the file after its
// title.
//
// A multiplexed file (video and sound, as a Theora and a Vorbis stream) opens with the first
// pages of all its streams, grouped before any data page, and ends once every one of those
// streams has had its last page. A chained file (one stream after another) begins its next
// link only after its streams have ended, so the walk stops before it; a first page after
// data pages while a stream is still open is no part of this file. A page header the drive
// failed to give is passed over to the next page of an open stream, found by its capture
// pattern: the file is kept, damaged.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/module_settings.h"
#include "common/fs_helpers.h"
#include "common/text_encoding.h"

namespace {

constexpr uint32_t kOggId = fm_code("OggS");
constexpr int kPageHeaderMax = 27 + 255;
constexpr int64_t kMaxTitlePacket = 1048576;
// Streams one file may carry: writers multiplex a handful (video, sound, subtitles, an
// index); more first pages than this are no file of theirs.
constexpr int kMaxStreams = 64;

struct ogg_context : FilModule {
  fm_out_node* out = nullptr;
  char name[256] = {};
  // The walk went past pages the drive failed to give.
  bool damaged = false;
};

// 0 not a page, 1 first page, 2 last page, 3 any other.
int ogg_page_info(const uint8_t* d, int length, int64_t* page_length, int* header_length,
                  int* body_length) {
  if (length < 27 || std::memcmp(d, "OggS", 4) != 0 || d[4] != 0 || d[5] >= 8) return 0;
  const int segments = d[26];
  if (length < 27 + segments) return 0;
  int body = 0;
  for (int i = 0; i < segments; ++i) body += d[27 + i];
  if (header_length) *header_length = 27 + segments;
  if (body_length) *body_length = body;
  if (page_length) *page_length = 27 + segments + body;
  if (d[5] & 2) return 1;
  if (d[5] & 4) return 2;
  return 3;
}

void ogg_start_filter(int position, uint8_t allowed[256]) {
  static const char kMagic[] = "OggS";
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kMagic[position])] = 1;
}

int ogg_load_settings(FilModule* module) {
  auto* ctx = static_cast<ogg_context*>(module);
  fm_node* node = fm_builtin_settings_node("Audio/Ogg/File.ogg", "Built-in Ogg module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 104857600, 0);
  fm_builtin_bind_starts(ctx, "Ogg starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_audio(), "Ogg");
  return 0;
}

uint32_t ogg_test(const uint8_t* data, int length) {
  return ogg_page_info(data, length, nullptr, nullptr, nullptr) == 1 ? fil_score(64, 64) : 0;
}

int ogg_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!fm_module_media(module) || !module->enabled) return 0;
  if (!fil_score_matches(ogg_test(data, length))) return 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, fil_score(64, 64), position);
}

int ogg_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, ogg_test(data, length), "Audio/Ogg", results);
}

// The title comment of a Vorbis comment header into the name buffer (unchanged otherwise).
void ogg_read_title(ogg_context* ctx, Media* media, int64_t offset, int64_t length) {
  const int64_t n = length < kMaxTitlePacket ? length : kMaxTitlePacket;
  if (n <= 11) return;
  std::vector<uint8_t> packet(static_cast<size_t>(n));
  if (fm_read_at(media, offset, packet.data(), int32_t(n)) != 0) return;
  const uint8_t* p = packet.data();
  if (p[0] != 3 || std::memcmp(p + 1, "vorbis", 6) != 0) return;
  const uint32_t vendor = read_le32(p + 7);
  if (vendor == 0 || int64_t(vendor) + 15 >= n) return;
  const uint32_t count = read_le32(p + vendor + 11);
  if (count == 0) return;
  int64_t at = int64_t(vendor) + 15;
  for (uint32_t i = 0; i < count && at + 4 < n; ++i) {
    const uint32_t size = read_le32(p + at);
    at += 4;
    if (size == 0) continue;
    if (at + int64_t(size) >= n) break;
    const char* text = reinterpret_cast<const char*>(p + at);
    const char* eq = static_cast<const char*>(std::memchr(text, '=', size));
    if (eq && eq - text == 5 && strncasecmp(text, "title", 5) == 0) {
      const char* value = eq + 1;
      const char* value_end = text + size;
      if (const void* next = std::memchr(value, '=', size_t(value_end - value)))
        value_end = static_cast<const char*>(next);
      size_t value_length = size_t(value_end - value);
      if (value_length > 254) value_length = 254;
      char utf8[256];
      if (value_length > 0 && cp1252_to_utf8(value, unsigned(value_length), utf8, sizeof utf8) == 0 &&
          utf8[0])
        std::snprintf(ctx->name, sizeof ctx->name, "%.250s.ogg", utf8);
    }
    at += size;
  }
}

// The logical streams a walk has met by their serial numbers, and which of them are still
// open.
struct OggStreams {
  uint32_t serial[kMaxStreams];
  bool ended[kMaxStreams];
  int count = 0;
  int open = 0;

  int find(uint32_t number) const {
    for (int i = 0; i < count; ++i)
      if (serial[i] == number) return i;
    return -1;
  }
};

// The next page of one of the open streams after the unreadable sectors that cut the page
// header of `length` bytes at `from`, found by its capture pattern as a player finds it: its
// position (always past from), or -1 when none begins before a page's length past them (or
// before end).
int64_t ogg_resync(Media* media, const OggStreams& streams, int64_t from, int length, int64_t end) {
  const int64_t readable = std::max(fm_unreadable_end(media, from, length, end), from + 1);
  const int64_t last = std::min(end, fm_add_clamped(readable, kPageHeaderMax + 255 * 255));
  constexpr int32_t kPiece = 65536;
  std::vector<uint8_t> bytes(kPiece + kPageHeaderMax);
  for (int64_t at = readable; at < last; at += kPiece) {
    const int got = fm_read_upto(media, at, bytes.data(), int32_t(bytes.size()));
    if (got < 27) return -1;
    for (int i = 0; i + 27 <= got && at + i < last; ++i) {
      if (bytes[size_t(i)] != 'O' || std::memcmp(bytes.data() + i, "OggS", 4) != 0) continue;
      const int kind = ogg_page_info(bytes.data() + i, got - i, nullptr, nullptr, nullptr);
      const int stream = streams.find(read_le32(bytes.data() + i + 14));
      if (kind >= 2 && stream >= 0 && !streams.ended[stream] &&
          !fm_unreadable(media, at + i, 27 + bytes[size_t(i) + 26]))
        return at + i;
    }
  }
  return -1;
}

int ogg_find_end(ogg_context* ctx, Media* media, FsContext* cbr) {
  const int64_t start = ctx->start;
  const int64_t size_limit = fm_add_clamped(start, ctx->max_file_size);
  ctx->end = fm_clip_to_next_start(cbr, nullptr, start, size_limit);
  ctx->damaged = false;
  // A page whose stated length runs past the medium is cut: no file ends beyond the medium.
  const int64_t media_end = media_get_size(media);
  int64_t position = start;
  int64_t pages = 0;
  OggStreams streams;
  bool data_seen = false;
  for (;;) {
    uint8_t header[kPageHeaderMax];
    const int got = fm_read_upto(media, position, header, kPageHeaderMax);
    if (got < 27) return 2;
    int64_t page_length = 0;
    int header_length = 0, body_length = 0;
    int kind = ogg_page_info(header, got, &page_length, &header_length, &body_length);
    // A page header the drive failed to give (zeros where it failed) says nothing of the
    // page: the walk goes on at the next page of an open stream, the file kept damaged, or
    // ends past the unreadable sectors when no such page follows.
    if (pages > 0 && fm_unreadable(media, position, kind == 0 ? 27 : header_length)) {
      const int64_t bound = std::min(ctx->end, media_end);
      const int cut = kind == 0 ? 27 : header_length;
      const int64_t next = ogg_resync(media, streams, position, cut, bound);
      ctx->damaged = true;
      if (next < 0) {
        ctx->end = fm_unreadable_end(media, position, cut, bound);
        if (ctx->end <= position) return 2;
        cbr_set_fence(cbr, ctx->end);
        return 0;
      }
      cbr_raise_fence(cbr, next);
      position = next;
      continue;
    }
    if (kind == 0) return 2;
    const int64_t next = position + page_length;
    if (next > media_end) return 2;
    const uint32_t serial = read_le32(header + 14);
    int stream = streams.find(serial);
    if (kind == 1) {
      // First pages come together before any data page, one per stream.
      if (data_seen || stream >= 0 || streams.count == kMaxStreams) return 2;
      stream = streams.count++;
      streams.serial[stream] = serial;
      streams.ended[stream] = false;
      ++streams.open;
    } else {
      // Every later page belongs to a stream that began here and has not ended.
      data_seen = true;
      if (stream < 0 || streams.ended[stream]) return 2;
    }
    // A last page ends its stream; a stream of one page is first and last at once.
    if (header[5] & 4) {
      streams.ended[stream] = true;
      --streams.open;
    }
    if (streams.open == 0) {
      // The last page of the last open stream ends the file, at the latest where another
      // file starts (the next link of a chain begins right there). One that would pass that
      // start (or the size limit) makes no file and leaves the fence where it was: that
      // file's start must still be parsed.
      if (next > ctx->end) return 2;
      cbr_set_fence(cbr, next);
      ctx->end = next;
      return 0;
    }
    if (pages == 1 && body_length > 0) ogg_read_title(ctx, media, position + header_length, body_length);
    // A refused walk leaves the fence inside the pages it read.
    cbr_raise_fence(cbr, start + 4 * (pages + 1));
    // A page that crosses another file's start, or the size limit, cannot end below it.
    if (next >= size_limit || next >= ctx->end) return 2;
    ++pages;
    position = next;
  }
}

int ogg_parse(FilModule* module) {
  auto* ctx = static_cast<ogg_context*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->name[0] = '\0';
  const int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kOggId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->start = s->start;
  const int result = ogg_find_end(ctx, media, cbr);
  if (result == 0) {
    s->end = ctx->end;
    s->subtype = ctx->subtype;
    if (ctx->damaged) s->state |= SPAN_STATE_DAMAGED;
    if (ctx->name[0]) {
      const int64_t offset = cbr_add_name(cbr, ctx->name);
      s->words[0] = offset > 0 && offset <= int64_t(UINT32_MAX) ? uint32_t(offset) : 0;
    }
    cbr_write_span(cbr);
    if (ctx->starts) ++*ctx->starts;
  }
  ctx->name[0] = '\0';
  return result;
}

int ogg_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<ogg_context*>(module);
  if (!ctx->out) ogg_load_settings(module);
  char name[256] = {};
  if (s->words[0] == 0 || cbr_read_name(fm_module_cbr(module), s->words[0], name, sizeof name) != 0 ||
      !name[0])
    std::snprintf(name, sizeof name, "O-%s.ogg", fm_out_node_seq_text(ctx->out));
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void ogg_init() {
  auto* ctx = fil_module_find_or_new<ogg_context>(kOggId);
  if (!ctx) return;
  ctx->start_filter = ogg_start_filter;
  ctx->match = ogg_match;
  ctx->parse = ogg_parse;
  ctx->name_file = ogg_name_file;
  ctx->identify = ogg_identify;
  ctx->reload_settings = ogg_load_settings;
  fm_path_register_subtype(ctx, localize_path("Audio/Ogg"), 0);
  ogg_load_settings(ctx);
}
