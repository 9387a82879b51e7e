// The PICT module: Macintosh PICT version 2 pictures stored as files, a 512-byte header of
// zeros before the picture. The start is the block after an all-zero block that begins with
// a version 2 picture header; the file takes the zero block in. Its opcodes are walked to the
// end-of-picture opcode where they are of the kinds picture writers use; a picture whose
// walk meets another opcode runs to the next strong start or the size limit.
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/module_settings.h"
#include "common/fs_helpers.h"

namespace {

constexpr uint32_t kPictId = fm_code("pict");
constexpr int kZeroHeader = 512;
// Pictures longer than this are not walked (the default size limit is 1 MiB).
constexpr size_t kMaxWalked = size_t(64) << 20;

struct pict_context : FilModule {
  fm_out_node* out = nullptr;
  uint8_t zeros[kZeroHeader] = {};
  int32_t previous_zero = 0;
  // cbr_zero_sectors at the last match: the deep scan offers no sector of zeros (zero_inert),
  // so a change says the block before was one.
  uint64_t zeros_seen = 0;
};

bool picture_header(const uint8_t* d, int length) {
  return length >= 16 && read_be16(d + 10) == 0x0011 && read_be16(d + 12) == 0x02FF &&
         read_be16(d + 14) == 0x0C00;
}

// Depends on the block tested before: a picture header scores only after a zero block.
uint32_t pict_test(pict_context* ctx, const uint8_t* d, int length) {
  const bool header = ctx->previous_zero && picture_header(d, length);
  // Nearly every block that is no zero header says so in its first byte, before a call to
  // compare it whole.
  ctx->previous_zero = length >= kZeroHeader && d[0] == 0 &&
                       (cbr_offered_zeros(fm_module_cbr(ctx), d) ||
                        std::memcmp(d, ctx->zeros, kZeroHeader) == 0);
  return header ? fil_score(42, 42) : fil_score(0, 42);
}

// Reads picture opcodes from a buffer; every read is checked against its end.
class OpReader {
 public:
  OpReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  uint16_t u16() {
    if (!need(2)) return 0;
    const uint16_t v = read_be16(data_ + at_);
    at_ += 2;
    return v;
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    return data_[at_++];
  }
  void skip(size_t n) {
    if (need(n)) at_ += n;
  }
  void align() {
    if (at_ & 1) skip(1);
  }

 private:
  bool need(size_t n) {
    if (!ok_ || n > size_ - at_) ok_ = false;
    return ok_;
  }
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

// How the byte count of a packed row is sized: by the row's length in the pixel map (more
// than 250 bytes: a 16-bit count), or by the row's unpacked samples (more than 200: a 16-bit
// count), as some writers do.
enum class RowCounts { kByRowBytes, kBySamples };

// Skips one pixel-map or bit-map opcode's operands and pixel data.
void skip_bits(OpReader& in, uint16_t op, RowCounts rule) {
  const bool direct = op == 0x009A || op == 0x009B;
  if (direct) in.skip(4);  // the base address
  const uint16_t row_word = in.u16();
  const bool pixmap = row_word & 0x8000;
  const int row_bytes = row_word & 0x3FFF;
  const int top = int16_t(in.u16()), left = int16_t(in.u16());
  const int bottom = int16_t(in.u16()), right = int16_t(in.u16());
  int pack_type = 0, components = 1;
  if (pixmap) {
    in.skip(2);
    pack_type = in.u16();
    in.skip(16);
    components = in.u16();
    in.skip(14);
    if (!direct) {
      in.skip(6);
      const int colors = in.u16();
      in.skip(size_t(colors + 1) * 8);
    }
  }
  in.skip(18);  // source and destination rectangles, transfer mode
  if (op == 0x0099 || op == 0x009B) {
    const uint16_t region = in.u16();
    if (region < 2) in.skip(size_t(-1));
    in.skip(region - 2u);
  }
  const int height = bottom - top, width = right - left;
  if (!in.ok() || height <= 0 || width <= 0 || row_bytes == 0) {
    in.skip(size_t(-1));
    return;
  }
  if (row_bytes < 8 || pack_type == 1) {
    in.skip(size_t(row_bytes) * size_t(height));
  } else {
    const int samples = width * (direct && pack_type == 4 ? components : 1);
    const bool wide = rule == RowCounts::kByRowBytes ? row_bytes > 250 : samples > 200;
    for (int row = 0; row < height && in.ok(); ++row) in.skip(wide ? in.u16() : in.u8());
  }
  in.align();
}

// The picture's length up to and with its end opcode, or 0 when an opcode is not one the
// walk knows or the data ends first.
size_t picture_length(const uint8_t* data, size_t size, RowCounts rule) {
  OpReader in(data, size);
  in.skip(10);
  if (in.u16() != 0x0011 || in.u16() != 0x02FF || in.u16() != 0x0C00) return 0;
  in.skip(24);
  while (in.ok()) {
    const uint16_t op = in.u16();
    switch (op) {
      case 0x0000: case 0x001E: break;
      case 0x0001: {
        const uint16_t region = in.u16();
        if (region < 2) return 0;
        in.skip(region - 2u);
        break;
      }
      case 0x00A0: in.skip(2); break;
      case 0x00A1: {
        in.skip(2);
        in.skip(in.u16());
        in.align();
        break;
      }
      case 0x0098: case 0x0099: case 0x009A: case 0x009B: skip_bits(in, op, rule); break;
      case 0x00FF: return in.ok() ? in.at() : 0;
      default: return 0;
    }
  }
  return 0;
}

int pict_load_settings(FilModule* module) {
  auto* ctx = static_cast<pict_context*>(module);
  fm_node* node = fm_builtin_settings_node("Images/PICT/PICT.pct", "Built-in PICT module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 1048576, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "PICT_starts", "%u");
  ctx->out = fm_builtin_out_node(cbr_category_images(), "PICT");
  return 0;
}

int pict_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<pict_context*>(module);
  if (!fm_module_media(module) || !module->enabled) return 0;
  const uint64_t zeros = cbr_zero_sectors(fm_module_cbr(module));
  if (zeros != ctx->zeros_seen) {
    ctx->zeros_seen = zeros;
    ctx->previous_zero = 1;
  }
  const uint32_t score = pict_test(ctx, data, length);
  if (!fil_score_matches(score) || position < kZeroHeader) return 0;
  return fm_builtin_record_start(module, score, position);
}

int pict_prepare(FilModule* module) {
  auto* ctx = static_cast<pict_context*>(module);
  ctx->previous_zero = 0;
  ctx->zeros_seen = 0;
  ctx->zero_inert = 1;
  return 0;
}

int pict_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  // A sample file holds the zero header and the picture header after it.
  auto* ctx = static_cast<pict_context*>(module);
  const bool whole = length >= kZeroHeader + 16 && std::memcmp(data, ctx->zeros, kZeroHeader) == 0 &&
                     picture_header(data + kZeroHeader, length - kZeroHeader);
  return fm_builtin_identify(module, whole ? fil_score(42, 42) : 0, "Images/PICT", results);
}

void pict_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.pct", "*.PCT", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

int pict_parse(FilModule* module) {
  auto* ctx = static_cast<pict_context*>(module);
  Media* media = nullptr;
  FsContext* cbr = nullptr;
  span* s = nullptr;
  const int rc = fm_builtin_parse_open(module, &media, &cbr, &s);
  if (rc != 0) return rc;
  if (s->start < kZeroHeader) return 2;
  int64_t end = fm_add_clamped(s->start, ctx->max_file_size);
  if (end > media_get_size(media)) end = media_get_size(media);
  end = fm_clip_to_next_start(cbr, nullptr, s->start, end);
  // A picture whose opcodes walk to their end ends there.
  if (end - s->start <= int64_t(kMaxWalked)) {
    std::vector<uint8_t> picture(size_t(end - s->start));
    if (fm_read_at(media, s->start, picture.data(), int32_t(picture.size())) == 0) {
      for (RowCounts rule : {RowCounts::kByRowBytes, RowCounts::kBySamples}) {
        const size_t length = picture_length(picture.data(), picture.size(), rule);
        if (length > 0) {
          end = s->start + int64_t(length);
          s->state |= SPAN_STATE_COMPLETE;
          break;
        }
      }
    }
  }
  s->start -= kZeroHeader;
  ctx->end = end;
  cbr_set_fence(cbr, end);
  s->end = end;
  s->subtype = ctx->subtype;
  cbr_write_span(cbr);
  if (ctx->starts) ++*ctx->starts;
  return 0;
}

int pict_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<pict_context*>(module);
  if (!ctx->out) pict_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "%s%s.%s", "P", fm_out_node_seq_text(ctx->out), "pct");
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void pict_init() {
  auto* ctx = fil_module_find_or_new<pict_context>(kPictId);
  if (!ctx) return;
  ctx->name_file = pict_name_file;
  ctx->match = pict_match;
  ctx->prepare = pict_prepare;
  ctx->parse = pict_parse;
  ctx->list_extensions = pict_list_extensions;
  ctx->reload_settings = pict_load_settings;
  ctx->identify = pict_identify;
  pict_load_settings(ctx);
}
