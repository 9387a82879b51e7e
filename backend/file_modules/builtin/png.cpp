// The PNG module: the signature, then every chunk with its CRC up to IEND; the name carries
// the image's width and height. A chunk whose bytes the drive failed to give (zeros where it
// failed) does not end the walk: the image is kept, damaged, and whole to IEND when the
// lengths of its chunks were read; a lost length ends it past the unreadable sectors.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"

namespace {

constexpr uint32_t kPngId = fm_code("png ");
constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

void png_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[kSignature[position]] = 1;
}

uint32_t png_match_start(FilModule*, const uint8_t* data, int length) {
  if (length >= 8 && std::memcmp(data, kSignature, 8) == 0) return fil_score(64, 64);
  return fil_score(0, 64);
}

struct CrcRun {
  uLong crc;
};

bool crc_piece(const uint8_t* data, int32_t length, int64_t, void* context) {
  auto* run = static_cast<CrcRun*>(context);
  run->crc = crc32(run->crc, data, uInt(length));
  return true;
}

int png_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  span* s = cbr_current_span(cbr);
  const fil_subtype* subtype = fil_module_find_subtype(module, 0);
  const int64_t max_size = fil_subtype_max_file_size(subtype);
  const int64_t limit = module->start > INT64_MAX - max_size ? INT64_MAX : module->start + max_size;
  uint8_t signature[8];
  if (fm_read(media, signature, 8) != 0 || std::memcmp(signature, kSignature, 8) != 0) return 2;
  uint32_t width = 0, height = 0;
  // A chunk the source could not wholly give (its bytes read as zeros in the sectors the
  // drive failed) breaks its check sum, not the file: the file is kept, damaged.
  bool damaged = false;
  const auto finish = [&](bool whole) {
    const int32_t minimum = fil_subtype_min_image_dim(subtype);
    if (int64_t(width) < minimum || int64_t(height) < minimum) return 2;
    if (s) s->state |= whole && !damaged ? SPAN_STATE_COMPLETE : SPAN_STATE_DAMAGED;
    return 0;
  };
  for (;;) {
    const int64_t chunk = media_get_byte_pos(media);
    uint8_t head[8];
    int rc = fm_read(media, head, 8);
    if (rc != 0) return rc == -34 ? 2 : rc;
    if (fm_unreadable(media, chunk, 8)) {
      // Where the next chunk begins is lost with its length: the file ends past the
      // unreadable sectors, so that what it keeps holds them.
      module->end = fm_unreadable_end(media, chunk, 8, std::min(limit, media_get_size(media)));
      if (module->end <= chunk) return 2;
      cbr_raise_fence(cbr, module->end);
      damaged = true;
      return finish(false);
    }
    const uint32_t length = read_be32(head);
    CrcRun run{crc32(0L, head + 4, 4)};
    bool iend = false;
    if (std::memcmp(head + 4, "IHDR", 4) == 0) {
      if (length != 13) return 2;
      uint8_t ihdr[13];
      if (fm_read(media, ihdr, 13) != 0) return 2;
      run.crc = crc32(run.crc, ihdr, 13);
      width = read_be32(ihdr);
      height = read_be32(ihdr + 4);
      if (s) {
        s->words[0] = width;
        s->words[1] = height;
      }
    } else if (std::memcmp(head + 4, "IEND", 4) == 0) {
      iend = true;
    } else {
      if (length > 0x7FFFFFFFu || int64_t(length) > max_size) return 2;
      if (fm_consume(media, length, crc_piece, &run) != 0) return 2;
    }
    uint8_t stored[4];
    rc = fm_read(media, stored, 4);
    if (rc != 0) return rc == -34 ? 2 : rc;
    if (read_be32(stored) != uint32_t(run.crc)) {
      if (!fm_unreadable(media, chunk, int64_t(length) + 12)) return 2;
      damaged = true;
    }
    module->end = media_get_byte_pos(media);
    cbr_raise_fence(cbr, module->end);
    if (iend) return finish(true);
  }
}

int png_make_name(FilModule*, fil_subtype* subtype, FsContext*, span* s, char* buffer, int size,
                  const char* base, const char* sequence, const char* extension) {
  std::snprintf(buffer, size_t(size), "%s%ux%u-%s.%s", base, s->words[0], s->words[1], sequence,
                extension ? extension : (subtype ? subtype->ext : "png"));
  return 0;
}

}  // namespace

void png_init() {
  FilModule* module = fil_module_new<FilModule>(kPngId);
  module->start_filter = png_start_filter;
  module->match_start = png_match_start;
  module->find_end = png_find_end;
  module->make_name = png_make_name;
  fil_subtype* subtype =
      fil_module_add_subtype_or_throw(module, 0, "Images/PNG/P.png", 20971520, "png");
  fil_subtype_set_min_image_dim(subtype, 64);
}
