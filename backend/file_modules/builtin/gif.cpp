// The GIF module: GIF87a and GIF89a images walked block by block to their trailer, named
// after their logical screen size.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"

namespace {

// Checks the six-byte signature, then follows the block structure to find where an image ends.
// gif_match records a start; gif_parse returns to it, lets gif_walk read from there and decides
// from the outcome and the screen size whether the span is kept. The walk leaves the size both in
// the context, for that decision, and in the span's words, from which gif_name_file builds the
// name.
constexpr uint32_t kGifId = fm_code("gif ");
constexpr uint32_t kScoreGif = fil_score(47, 47);
constexpr uint32_t kScoreNone = fil_score(0, 47);

struct Context_gif : FilModule {
  // Filled by gif_walk and zeroed by gif_parse before and after, so a walk that fails in the
  // header leaves 0 and the span is dropped.
  uint16_t screen_width = 0;
  uint16_t screen_height = 0;
  fm_out_node* out = nullptr;
};

uint32_t gif_test_start(const uint8_t* d, int length) {
  if (length < 6 || std::memcmp(d, "GIF8", 4) != 0) return kScoreNone;
  if ((d[4] == '7' || d[4] == '9') && d[5] == 'a') return kScoreGif;
  return kScoreNone;
}

// Covers the four bytes both versions share; the version digit and the 'a' are left to
// gif_test_start.
void gif_start_filter(int position, uint8_t allowed[256]) {
  static const char kStart[] = "GIF8";
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kStart[position])] = 1;
}

int gif_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_gif*>(module);
  fm_node* node = fm_builtin_settings_node("Images/GIF/G.gif", "Built-in GIF module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 10485760, FM_GET_INHERIT);
  // Least width and height, in pixels, for gif_parse to keep an image. It is not applied when a
  // start is matched, as the size is read later.
  ctx->min_image_dim = int32_t(fm_prop_get_int(node, FM_DESC_MIN_IMAGE_DIM, 256, FM_GET_INHERIT));
  fm_builtin_bind_starts(ctx, "GIF starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_images(), "GIF");
  return 0;
}

int gif_prepare(FilModule* module) {
  gif_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

int gif_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!fm_module_media(module) || !module->enabled) return 0;
  const uint32_t score = gif_test_start(data, length);
  if (!fil_score_matches(score)) return 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int gif_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, gif_test_start(data, length), "Images/GIF", results);
}

void gif_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.gif", "*.GIF", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Skips data sub-blocks up to their terminator: 0 or a read status.
int skip_sub_blocks(Media* media) {
  // Each sub-block is a size byte and that many bytes of data. For 03 a b c 02 d e 00 the loop
  // skips three bytes, then two, and stops just after the 00. Every round consumes at least one
  // byte, so the walk ends at the latest with a failed read.
  for (;;) {
    uint8_t size;
    const int rc = fm_read(media, &size, 1);
    if (rc != 0) return rc;
    if (size == 0) return 0;
    const int skip = fm_skip(media, size);
    if (skip != 0) return skip;
  }
}

// Reads from the current media position and returns 0 at the trailer, 2 at something a GIF cannot
// contain, or the status of a failed read. Wherever it stops, the media position matters:
// gif_parse uses it as the end of the span.
int gif_walk(Context_gif* ctx, Media* media, FsContext* cbr, span* s) {
  uint8_t head[13];
  int rc = fm_read(media, head, 13);
  // Status -34 becomes 2 for the header only; later reads pass it on unchanged.
  if (rc != 0) return rc == -34 ? 2 : rc;
  if (!fil_score_matches(gif_test_start(head, 13))) return 2;
  ctx->screen_width = read_le16(head + 6);
  ctx->screen_height = read_le16(head + 8);
  s->words[0] = ctx->screen_width;
  s->words[1] = ctx->screen_height;
  if (head[10] & 0x80) {
    // The global colour table has 2^(n+1) entries of three bytes, n being the low three bits: 0x87
    // skips 3 << 8 = 768 bytes, 0x80 skips 6.
    rc = fm_skip(media, 3 << ((head[10] & 7) + 1));
    if (rc != 0) return rc;
  }
  uint8_t block = 0;
  // Set when block already holds the next byte to examine, so that the loop does not read past it.
  bool have_block = false;
  for (;;) {
    if (!have_block) {
      rc = fm_read(media, &block, 1);
      if (rc != 0) return rc;
    }
    have_block = false;
    switch (block) {
      // Stray zero bytes between blocks are skipped; this also takes the terminator of a graphic
      // control extension.
      case 0x00:
        break;
      case 0x21: {
        uint8_t label;
        rc = fm_read(media, &label, 1);
        if (rc != 0) return rc;
        if (label == 0x01) {
          uint8_t text[13];
          rc = fm_read(media, text, 13);
          if (rc != 0) return rc;
          // The fixed part of an extension starts with its own length, which must be 12 here, 4
          // for graphic control and 11 for an application block.
          if (text[0] != 12) return 2;
          rc = skip_sub_blocks(media);
        } else if (label == 0xF9) {
          uint8_t gce[5];
          rc = fm_read(media, gce, 5);
          if (rc != 0) return rc;
          if (gce[0] != 4) return 2;
          // The byte after the control data is normally a 0 terminator. It is handed to the loop
          // instead of being demanded, so a file that lacks the terminator does not lose the first
          // byte of its next block.
          rc = fm_read(media, &block, 1);
          if (rc != 0) return rc;
          have_block = true;
        } else if (label == 0xFE) {
          rc = skip_sub_blocks(media);
        } else if (label == 0xFF) {
          uint8_t app[12];
          rc = fm_read(media, app, 12);
          if (rc != 0) return rc;
          if (app[0] != 11) return 2;
          rc = skip_sub_blocks(media);
        } else {
          return 2;
        }
        if (rc != 0) return rc;
        break;
      }
      case 0x2C: {
        uint8_t desc[9];
        rc = fm_read(media, desc, 9);
        if (rc != 0) return rc;
        // Held in 32 bits so that the sums below cannot wrap at 65536.
        const uint32_t left = read_le16(desc), top = read_le16(desc + 2);
        const uint32_t width = read_le16(desc + 4), height = read_le16(desc + 6);
        if (desc[8] & 0x80) {
          rc = fm_skip(media, 3 << ((desc[8] & 7) + 1));
          if (rc != 0) return rc;
        }
        // A frame must lie within the logical screen: on a 320-pixel-wide screen, left 300 with
        // width 21 reaches 321 and ends the walk.
        if (left + width > ctx->screen_width || top + height > ctx->screen_height) return 2;
        // The code size is stepped over without a check; the compressed data follows as sub-blocks
        // and is not decoded.
        uint8_t lzw;
        rc = fm_read(media, &lzw, 1);
        if (rc != 0) return rc;
        rc = skip_sub_blocks(media);
        if (rc != 0) return rc;
        break;
      }
      case 0x3B:
        s->state |= SPAN_STATE_COMPLETE;
        // The position is now just behind the trailer byte, which is the exact end of the image.
        cbr_set_fence(cbr, media_get_byte_pos(media));
        return 0;
      default:
        return 2;
    }
  }
}

// Walks the image and writes the span if its screen is large enough, even when the walk failed.
// The walk's status is returned either way, so a non-zero result can still come with a written
// span.
int gif_parse(FilModule* module) {
  auto* ctx = static_cast<Context_gif*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->screen_width = ctx->screen_height = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kGifId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  const int result = gif_walk(ctx, media, cbr, s);
  // Both sides must reach the minimum. The tests against 0 matter when the minimum is set to 0,
  // since they still drop a walk that never got a screen size.
  if (ctx->screen_width >= ctx->min_image_dim && ctx->screen_height >= ctx->min_image_dim &&
      ctx->screen_width > 0 && ctx->screen_height > 0) {
    // A failed read leaves the position where the walk began its last read; the end is
    // never before the header.
    s->end = media_get_byte_pos(media);
    // What was walked before the failure is kept, but marked as damaged.
    if (result != 0) s->state |= SPAN_STATE_DAMAGED;
    if (s->end > s->start) {
      cbr_write_span(cbr);
      if (ctx->starts) ++*ctx->starts;
    }
  }
  ctx->screen_width = ctx->screen_height = 0;
  return result;
}

// Takes the size from the span, as gif_parse has already cleared it in the context; a 320 by 200
// image is named "G320x200-", the sequence text and ".gif".
int gif_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_gif*>(module);
  if (!ctx->out) gif_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "G%ux%u-%s.gif", s->words[0], s->words[1],
                fm_out_node_seq_text(ctx->out));
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void gif_init() {
  auto* ctx = fil_module_find_or_new<Context_gif>(kGifId);
  if (!ctx) return;
  ctx->name_file = gif_name_file;
  ctx->match = gif_match;
  ctx->identify = gif_identify;
  ctx->reload_settings = gif_load_settings;
  ctx->parse = gif_parse;
  ctx->start_filter = gif_start_filter;
  ctx->reset = fil_module_reset_module_starts;
  ctx->prepare = gif_prepare;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = gif_list_extensions;
  // Subtype 0 is the one gif_match and gif_parse set for both GIF versions.
  fm_path_register_subtype(ctx, localize_path("Images/GIF/G.gif"), 0);
  gif_load_settings(ctx);
}
