// The JPEG module: JFIF and Exif images, walked marker by marker and through the
// entropy-coded data of their scans to their end-of-image marker, with the secondary images
// of a Multi-Picture index, named after their Exif date when they have one. An image is
// complete only when that walk reaches its end marker; one whose own bytes break the
// structure on the way (a fragmented photo, another file in its middle) is written as
// damaged, ending where the fault begins; one whose walk fails on sectors the drive did not
// give ends past them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"

namespace {

constexpr uint32_t kJpegId = fm_code("jpeg");
constexpr uint32_t kScoreJfif = fil_score(64, 64);
constexpr uint32_t kScoreExif = fil_score(40, 40);
constexpr uint32_t kScoreNone = fil_score(0, 40);
constexpr int kMaxMpfImages = 8;

struct MpfImage {
  uint32_t attributes;
  int64_t start;
  int64_t end;
};

struct Context_jpeg : FilModule {
  std::vector<MpfImage> mpf;
  int64_t limit = 0;
  int marker_kind = 0;
  int soi = 0, eoi = 0, sof = 0;
  int embedded = 0, secondary = 0;
  int width = 0, height = 0, components = 0;
  uint8_t component_ids[256] = {};
  int restart_interval = 0;
  int scan_components = 0;
  int scans = 0;
  int64_t segment_at = -1;  // the marker of the segment being read after a scan, else -1
  uint8_t state = 0;
  int64_t exif_date = 0;
  fm_out_node* out = nullptr;

  void clear_walk() {
    mpf.clear();
    limit = 0;
    marker_kind = 0;
    soi = eoi = sof = 0;
    secondary = 0;
    width = height = components = 0;
    std::memset(component_ids, 0, sizeof component_ids);
    restart_interval = scan_components = scans = 0;
    segment_at = -1;
    state = 0;
    exif_date = 0;
  }
};

Context_jpeg* g_jpeg = nullptr;

uint32_t jpeg_test_start(Context_jpeg* ctx, const uint8_t* d, int length) {
  if (length < 11 || d[0] != 0xFF || d[1] != 0xD8 || d[2] != 0xFF) return kScoreNone;
  if (d[3] == 0xE0 && read_be16(d + 4) > 15 && std::memcmp(d + 6, "JFIF", 4) == 0) {
    if (ctx) ctx->marker_kind = 1;
    return kScoreJfif;
  }
  if (d[3] == 0xE1 && std::memcmp(d + 6, "Exif", 4) == 0) {
    if (ctx) ctx->marker_kind = 2;
    return kScoreExif;
  }
  return kScoreNone;
}

void jpeg_start_filter(int position, uint8_t allowed[256]) {
  uint8_t keep[2] = {0, 0};
  int n = 0;
  switch (position) {
    case 0:
    case 2: keep[n++] = 0xFF; break;
    case 1: keep[n++] = 0xD8; break;
    case 3: keep[n++] = 0xE0; keep[n++] = 0xE1; break;
    default: return;
  }
  std::memset(allowed, 0, 256);
  for (int i = 0; i < n; ++i) allowed[keep[i]] = 1;
}

int jpeg_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_jpeg*>(module);
  fm_node* node = fm_builtin_settings_node("Images/JPEG/J.jpg", "Built-in JPEG module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 10485760, FM_GET_INHERIT);
  ctx->min_image_dim = int32_t(fm_prop_get_int(node, FM_DESC_MIN_IMAGE_DIM, 256, FM_GET_INHERIT));
  fm_builtin_bind_starts(ctx, "JPEG starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_images(), "JPEG");
  return 0;
}

int jpeg_prepare(FilModule* module) {
  jpeg_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

int jpeg_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_jpeg*>(module);
  if (!fm_module_media(module) || !ctx->enabled) return 0;
  const uint32_t score = jpeg_test_start(ctx, data, length);
  if (!fil_score_matches(score)) return 0;
  ctx->subtype = 0;
  return fm_builtin_record_start(ctx, score, position);
}

int jpeg_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, jpeg_test_start(nullptr, data, length), "Images/JPEG",
                             results);
}

void jpeg_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.jpg", "*.JPG", "*.jpeg", "*.JPEG", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// ---- Segments ----

// Reads a segment's length and payload (length - 2 bytes) at the position after its
// marker: 0, 2 for a bad length or one that passes the limit, or a read error.
int read_segment(Context_jpeg* ctx, Media* media, std::vector<uint8_t>& payload) {
  uint8_t lb[2];
  int rc = fm_read(media, lb, 2);
  if (rc != 0) return rc;
  const int length = read_be16(lb);
  if (length < 2) return 2;
  if (media_get_byte_pos(media) + (length - 2) > ctx->limit) return 2;
  payload.resize(size_t(length - 2));
  return fm_read(media, payload.data(), length - 2);
}

int parse_sof(Context_jpeg* ctx, const std::vector<uint8_t>& p) {
  if (p.size() < 6) return 2;
  const int precision = p[0];
  if (precision != 8 && precision != 12 && precision != 16) return 2;
  const int height = read_be16(p.data() + 1);
  const int width = read_be16(p.data() + 3);
  const int n = p[5];
  if (n == 0 || p.size() < size_t(6 + 3 * n)) return 2;
  for (int i = 0; i < n; ++i) {
    if (p[size_t(6 + 3 * i + 2)] > 3) return 2;
    ctx->component_ids[i] = p[size_t(6 + 3 * i)];
  }
  ctx->height = height;
  ctx->width = width;
  ctx->components = n;
  ctx->sof = 1;
  return 0;
}

int parse_dht(const std::vector<uint8_t>& p) {
  size_t at = 0;
  while (at < p.size()) {
    const uint8_t tc = p[at];
    if (tc >= 32 || (tc & 0x0F) > 3) return 2;
    if (at + 17 > p.size()) return 2;
    int total = 0;
    uint32_t code = 0;
    for (int len = 1; len <= 16; ++len) {
      const int count = p[at + size_t(len)];
      total += count;
      code += uint32_t(count);
      // Codes of this length must fit in len bits.
      if (code > (uint32_t(1) << len)) return 2;
      code <<= 1;
    }
    if (total > 256) return 2;
    at += 17 + size_t(total);
    if (at > p.size()) return 2;
  }
  return at == p.size() ? 0 : 2;
}

int parse_dqt(const std::vector<uint8_t>& p) {
  size_t at = 0;
  while (at < p.size()) {
    const uint8_t pq = p[at];
    if (pq >= 32 || (pq & 0x0F) > 3 || (pq >> 4) > 1) return 2;
    const size_t entry = (pq >> 4) ? 2 : 1;
    if (at + 1 + 64 * entry > p.size()) return 2;
    for (size_t i = 0; i < 64; ++i) {
      const size_t o = at + 1 + i * entry;
      const int value = entry == 2 ? read_be16(p.data() + o) : p[o];
      if (value == 0) return 2;
    }
    at += 1 + 64 * entry;
  }
  return 0;
}

// The Multi-Picture index: base is the media offset of the bytes after "MPF\0", p the
// segment payload from there.
int read_mpf(Context_jpeg* ctx, int64_t base, const uint8_t* p, size_t size) {
  if (size < 8) return -1;
  bool le;
  if (p[0] == 'I' && p[1] == 'I' && p[2] == 0x2A && p[3] == 0) {
    le = true;
  } else if (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 0x2A) {
    le = false;
  } else {
    return -1;
  }
  auto r16 = [&](size_t at) { return le ? read_le16(p + at) : read_be16(p + at); };
  auto r32 = [&](size_t at) { return le ? read_le32(p + at) : read_be32(p + at); };
  if (r32(4) != 8 || size < 10) return -1;
  const int entries = r16(8);
  if (entries < 3 || entries > 8 || size < size_t(10 + 12 * entries)) return -1;
  const uint8_t* e = p + 10;
  auto tag = [&](int i) { return r16(size_t(10 + 12 * i)); };
  (void)e;
  if (tag(0) != 0xB000 || tag(1) != 0xB001 || tag(2) != 0xB002) return -1;
  const uint32_t n = r32(size_t(10 + 12 * 1 + 8));
  ctx->mpf.clear();
  if (n < 1) return 0;
  if (n > kMaxMpfImages) return -1;
  const uint32_t count = r32(size_t(10 + 12 * 2 + 4));
  const uint32_t offset = r32(size_t(10 + 12 * 2 + 8));
  if (count != n * 16 || offset < uint32_t(entries * 12 + 14)) return -1;
  if (uint64_t(offset) + uint64_t(n) * 16 > size) return -1;
  if (base + int64_t(offset) + int64_t(n) * 16 > ctx->limit) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t at = size_t(offset) + 16 * i;
    MpfImage image;
    image.attributes = r32(at);
    const uint32_t image_size = r32(at + 4);
    const uint32_t image_offset = r32(at + 8);
    image.start = image_offset == 0 ? ctx->start : base + int64_t(image_offset);
    image.end = image.start + int64_t(image_size);
    if (image.end > ctx->limit) return -1;
    ctx->mpf.push_back(image);
  }
  return 0;
}

void read_exif_date(Context_jpeg* ctx, const uint8_t* p, size_t size) {
  if (size < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) return;
  const uint8_t* t = p + 6;
  const size_t tsize = size - 6;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') {
    le = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    le = false;
  } else {
    return;
  }
  auto r16 = [&](size_t at) { return le ? read_le16(t + at) : read_be16(t + at); };
  auto r32 = [&](size_t at) { return le ? read_le32(t + at) : read_be32(t + at); };
  if (r16(2) != 42) return;
  const uint32_t ifd = r32(4);
  if (ifd < 8 || uint64_t(ifd) + 2 > tsize) return;
  const int n = r16(ifd);
  for (int i = 0; i < n; ++i) {
    const uint64_t at = uint64_t(ifd) + 2 + 12 * uint64_t(i);
    if (at + 12 > tsize) return;
    if (r16(size_t(at)) != 306) continue;
    if (r16(size_t(at) + 2) != 2 || r32(size_t(at) + 4) != 20) return;
    const uint32_t value = r32(size_t(at) + 8);
    if (uint64_t(value) + 20 > tsize) return;
    char text[20];
    std::memcpy(text, t + value, 20);
    const int64_t date = tiff_parse_date(text, 20);
    if (date != -1) ctx->exif_date = date;
    return;
  }
}

// ---- Entropy-coded data ----

// After a scan header come the scan's entropy-coded bytes. Inside them a 0xFF byte is only
// ever followed by 0x00 (a stuffed data byte), by more 0xFF (fill before a marker), by a
// restart marker (RST0 to RST7 in turn from the scan's start, and only when a restart
// interval is in force), or by the marker that ends the scan: the end of the image, or a
// segment that may come between scans (tables, restart interval, another scan header,
// application data, a comment, the number of lines). Anything else there is not this
// image's data: a foreign header, another file's start, or bytes that never were a JPEG,
// which is what a fragmented photo shows where its first piece ends. That is a structure
// fault of the image's own bytes, and the carve ends before it.
bool ends_scan(uint8_t marker) {
  return marker == 0xD9 || marker == 0xC4 || marker == 0xCC || marker == 0xDA || marker == 0xDB ||
         marker == 0xDC || marker == 0xDD || marker == 0xFE || (marker >= 0xE0 && marker <= 0xEF);
}

struct EntropyWalk {
  bool prev_ff = false;
  bool restarts = false;     // a restart interval is in force
  int next_restart = 0;      // the number the next restart marker must carry
  int64_t marker = -1;       // where the 0xFF of the marker that stopped the walk lies
  bool fault = false;        // that marker does not belong there
};

bool walk_entropy_data(const uint8_t* data, int32_t length, int64_t position, void* context) {
  auto* walk = static_cast<EntropyWalk*>(context);
  for (int32_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    if (!walk->prev_ff) {
      walk->prev_ff = b == 0xFF;
      continue;
    }
    if (b == 0xFF) continue;  // fill
    walk->prev_ff = false;
    if (b == 0x00) continue;  // a stuffed 0xFF data byte
    if (b >= 0xD0 && b <= 0xD7 && walk->restarts && b - 0xD0 == walk->next_restart) {
      walk->next_restart = (walk->next_restart + 1) & 7;
      continue;
    }
    walk->marker = position + i - 1;
    walk->fault = !ends_scan(b);
    return false;
  }
  return true;
}

// Walks the entropy-coded data of a scan from the media position to the marker that ends it
// and leaves the media at that marker for the marker walk: 0. A marker that does not belong
// in the data leaves the media at it and gives 2; so does data that runs to the walk's limit
// (or max_file_size bytes) without a marker. A read error of the media is returned.
int jpeg_entropy_data(Context_jpeg* ctx, Media* media) {
  const int64_t from = media_get_byte_pos(media);
  int64_t stop = ctx->limit;
  if (ctx->max_file_size > 0 && from + ctx->max_file_size < stop) stop = from + ctx->max_file_size;
  if (stop <= from) return 2;
  EntropyWalk walk;
  walk.restarts = ctx->restart_interval > 0;
  const int rc = fm_consume(media, stop - from, walk_entropy_data, &walk);
  if (walk.marker >= 0) {
    const int seek = media_seek(media, walk.marker);
    if (seek != 0) return seek;
    return walk.fault ? 2 : 0;
  }
  if (rc == -5) return rc;
  return 2;
}

// The end of a secondary image of a Multi-Picture index: its size in the index, when its
// last two bytes are the end-of-image marker, without reading its data. When those bytes lie
// in sectors the drive did not give, the mark cannot be seen but the index still says where
// the image ends: it ends there, not whole.
bool jpeg_secondary_end(Context_jpeg* ctx, Media* media, int64_t limit) {
  if (!ctx->secondary || limit <= 1) return false;
  uint8_t tail[2];
  const int64_t here = media_get_byte_pos(media);
  if (media_seek(media, limit - 2) == 0 && fm_read(media, tail, 2) == 0) {
    if (tail[0] == 0xFF && tail[1] == 0xD9) {
      ctx->state |= SPAN_STATE_COMPLETE;
      ctx->end = ctx->capture = limit;
      return true;
    }
    if (fm_unreadable(media, limit - 2, 2)) {
      ctx->end = ctx->capture = limit;
      return true;
    }
  }
  media_seek(media, here);
  return false;
}

int jpeg_walk_markers(Context_jpeg* ctx, Media* media, int64_t limit) {
  if (!ctx->secondary) {
    ctx->limit = media_get_size(media);
    const int64_t here = media_get_byte_pos(media);
    if (ctx->max_file_size > 0 && here + ctx->max_file_size < ctx->limit)
      ctx->limit = here + ctx->max_file_size;
  }
  ctx->end = media_get_byte_pos(media);
  std::vector<uint8_t> payload;
  for (;;) {
    // Once a scan has been read, a marker segment that fails its check is not this image's.
    ctx->segment_at = ctx->scans > 0 ? media_get_byte_pos(media) : -1;
    uint8_t marker[2];
    int rc = fm_read(media, marker, 2);
    if (rc != 0) return rc == -34 ? 2 : rc;
    if (marker[0] != 0xFF) return 2;
    const uint8_t m = marker[1];
    if ((m >= 0xC0 && m <= 0xC3) || (m >= 0xC9 && m <= 0xCB)) {
      if (!ctx->soi || ctx->sof) return 2;
      rc = read_segment(ctx, media, payload);
      if (rc != 0) return rc == -34 ? 2 : rc;
      if (parse_sof(ctx, payload) != 0) return 2;
    } else if (m == 0xC4) {
      if (!ctx->soi) return 2;
      rc = read_segment(ctx, media, payload);
      if (rc != 0) return rc == -34 ? 2 : rc;
      if (parse_dht(payload) != 0) return 2;
    } else if (m == 0xDB) {
      rc = read_segment(ctx, media, payload);
      if (rc != 0) return rc == -34 ? 2 : rc;
      if (parse_dqt(payload) != 0) return 2;
    } else if (m >= 0xD0 && m <= 0xD7) {
      return 2;
    } else if (m == 0xD8) {
      if (ctx->soi) return 2;
      ctx->soi = 1;
    } else if (m == 0xD9) {
      if (!ctx->soi) return 2;
      ctx->eoi = 1;
      // After its scans, the image ends here and is whole.
      if (ctx->scans > 0) {
        ctx->state |= SPAN_STATE_COMPLETE;
        ctx->end = media_get_byte_pos(media);
      }
      return 0;
    } else if (m == 0xDA) {
      if (!ctx->soi) return 2;
      rc = read_segment(ctx, media, payload);
      if (rc != 0) return rc == -34 ? 2 : rc;
      if (payload.empty()) return 2;
      const int ns = payload[0];
      if (payload.size() < size_t(1 + 2 * ns)) return 2;
      ctx->scan_components = ns;
      if (ns != 0) {
        if (!ctx->sof) return 2;
        for (int i = 0; i < ns; ++i) {
          const uint8_t id = payload[size_t(1 + 2 * i)];
          bool known = false;
          for (int c = 0; c < ctx->components && !known; ++c) known = ctx->component_ids[c] == id;
          if (!known) return 2;
        }
      }
      const int64_t here = media_get_byte_pos(media);
      if (here > ctx->capture) ctx->capture = here;
      if (ctx->scans++ == 0 && jpeg_secondary_end(ctx, media, limit)) return 0;
      ctx->segment_at = -1;  // the data walk stops at its own fault
      rc = jpeg_entropy_data(ctx, media);
      if (rc != 0) return rc;
    } else if (m == 0xCC) {
      // Arithmetic-coding conditioning of the frames C9-CB, before a scan.
      if (!ctx->soi) return 2;
      rc = read_segment(ctx, media, payload);
      if (rc != 0) return rc == -34 ? 2 : rc;
    } else if (m == 0xDC) {
      // The number of lines, after the first scan.
      if (!ctx->scans) return 2;
      rc = read_segment(ctx, media, payload);
      if (rc != 0) return rc == -34 ? 2 : rc;
      if (payload.size() != 2) return 2;
    } else if (m == 0xDD) {
      if (!ctx->soi) return 2;
      rc = read_segment(ctx, media, payload);
      if (rc != 0) return rc == -34 ? 2 : rc;
      if (payload.size() != 2) return 2;
      ctx->restart_interval = read_be16(payload.data());
    } else if (m >= 0xE0 && m <= 0xEF) {
      const int64_t segment = media_get_byte_pos(media);
      rc = read_segment(ctx, media, payload);
      if (rc != 0) return rc == -34 ? 2 : rc;
      if (m == 0xE2 && payload.size() >= 4 && std::memcmp(payload.data(), "MPF\0", 4) == 0) {
        if (read_mpf(ctx, segment + 6, payload.data() + 4, payload.size() - 4) != 0)
          log_warning("%s: Failed to parse JPEG MPF IFD", "jpeg_app");
      } else if (m == 0xE1) {
        read_exif_date(ctx, payload.data(), payload.size());
      }
    } else if (m == 0xFE) {
      if (!ctx->soi) return 2;
      rc = read_segment(ctx, media, payload);
      if (rc != 0) return rc == -34 ? 2 : rc;
    } else {
      return 2;
    }
  }
}

// One image's walk. When it fails in a marker segment after a scan, the media goes back to
// that segment's marker, where a damaged image's carve then ends. A segment that failed on
// bytes the drive did not give (zeros in its sectors) failed on the damage, not on the image:
// the media goes to the end of that unreadable run instead, so that the carve holds it and is
// not taken for an image that ends before it.
int jpeg_walk_image(Context_jpeg* ctx, Media* media, int64_t limit) {
  const int rc = jpeg_walk_markers(ctx, media, limit);
  if (rc == 2 && ctx->segment_at >= 0) {
    const int64_t reached = media_get_byte_pos(media);
    const int64_t past = fm_unreadable_end(media, ctx->segment_at, std::max<int64_t>(reached - ctx->segment_at, 2),
                                           media_get_size(media));
    media_seek(media, past > ctx->segment_at ? past : ctx->segment_at);
  }
  return rc;
}

int jpeg_walk(Context_jpeg* ctx, Media* media) {
  ctx->secondary = 0;
  const int result = jpeg_walk_image(ctx, media, 0);
  const int width = ctx->width, height = ctx->height;
  int64_t capture = ctx->capture, end = ctx->end;
  const uint8_t first_state = ctx->state;
  int rc = result;
  if (result == 0 && ctx->mpf.size() > 1) {
    const std::vector<MpfImage> images = ctx->mpf;
    const int64_t limit = ctx->limit;
    const int64_t exif_date = ctx->exif_date;
    bool all = true;
    uint8_t complete = 0;
    int64_t best_capture = capture, best_end = end;
    for (size_t i = 1; i < images.size(); ++i) {
      const int seek = media_seek(media, images[i].start);
      if (seek != 0) {
        rc = seek;
        all = false;
        break;
      }
      ctx->clear_walk();
      ctx->limit = limit;
      ctx->secondary = 1;
      ctx->capture = 0;
      if (jpeg_walk_image(ctx, media, images[i].end) != 0) {
        all = false;
        break;
      }
      if (ctx->capture > best_capture) best_capture = ctx->capture;
      if (ctx->end > best_end) best_end = ctx->end;
      complete = ctx->state & SPAN_STATE_COMPLETE;
    }
    ctx->exif_date = exif_date;
    ctx->state = first_state;
    if (all) {
      capture = best_capture;
      end = best_end;
      ctx->state = uint8_t((first_state & ~SPAN_STATE_COMPLETE) | complete);
    }
  }
  ctx->width = width;
  ctx->height = height;
  ctx->capture = capture;
  ctx->end = end;
  ctx->secondary = 0;
  return rc;
}

int jpeg_parse(FilModule* module) {
  auto* ctx = static_cast<Context_jpeg*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear_walk();
  const int64_t start = s->start;
  int rc = media_seek(media, start);
  if (rc != 0) return rc;
  ctx->start = ctx->capture = start;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kJpegId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->state = s->state;
  const int result = jpeg_walk(ctx, media);
  s->words[0] = uint32_t(ctx->width);
  s->words[1] = uint32_t(ctx->height);
  s->words[2] = uint32_t(uint64_t(ctx->exif_date));
  s->state = ctx->state;
  s->end = ctx->end;
  if (ctx->width >= ctx->min_image_dim && ctx->height >= ctx->min_image_dim &&
      ctx->width > 0 && ctx->height > 0) {
    if (result != 0) {
      s->end = media_get_byte_pos(media);
      s->state |= SPAN_STATE_DAMAGED;
    } else if (CbrFsContext* c = cbr_context(cbr)) {
      ++c->n_strong_fils;
    }
    if (s->end > s->start) {
      cbr_raise_fence(cbr, ctx->capture);
      cbr_write_span(cbr);
      if (ctx->starts) ++*ctx->starts;
    }
  }
  ctx->clear_walk();
  return result;
}

int jpeg_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_jpeg*>(module);
  if (!ctx->out) jpeg_load_settings(module);
  char name[256];
  int64_t date = int64_t(s->words[2]);
  if (date != 0) {
    const time_t t = time_t(date);
    struct tm local {};
    char stamp[64] = {};
    if (localtime_r(&t, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M", &local);
    std::snprintf(name, sizeof name, "%s.jpg", stamp);
  } else {
    std::snprintf(name, sizeof name, "J%ux%u-%s.jpg", s->words[0], s->words[1],
                  fm_out_node_seq_text(ctx->out));
  }
  if (date > 0) return fm_out_add_file_at(ctx->out, name, s, &date);
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void jpeg_init() {
  auto* ctx = fil_module_find_or_new<Context_jpeg>(kJpegId);
  if (!ctx) return;
  g_jpeg = ctx;
  ctx->clear_walk();
  ctx->name_file = jpeg_name_file;
  ctx->match = jpeg_match;
  ctx->parse = jpeg_parse;
  ctx->reset = fil_module_reset_module_starts;
  ctx->prepare = jpeg_prepare;
  ctx->start_filter = jpeg_start_filter;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = jpeg_list_extensions;
  ctx->identify = jpeg_identify;
  ctx->reload_settings = jpeg_load_settings;
  fm_path_register_subtype(ctx, localize_path("Images/JPEG/J.jpg"), 0);
  jpeg_load_settings(ctx);
}

int jpeg_measure_embedded(Media* media, int64_t* end, int* width, int* height) {
  Context_jpeg* ctx = g_jpeg;
  if (!ctx || !media) return 2;
  ctx->clear_walk();
  ctx->embedded = 1;
  ctx->start = ctx->capture = media_get_byte_pos(media);
  const int rc = jpeg_walk(ctx, media);
  if (rc == 0) {
    if (end) *end = ctx->end;
    if (width) *width = ctx->width;
    if (height) *height = ctx->height;
  }
  cbr_raise_fence(fm_module_cbr(ctx), ctx->capture);
  ctx->embedded = 0;
  ctx->clear_walk();
  return rc;
}
