// The TIFF module: TIFF images and the camera raw formats built on TIFF. The IFD chain, the
// sub-IFDs and the EXIF IFD are walked with every tag value checked, and the file's length
// grows over every structure, strip and tile they reference.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"

namespace {

constexpr uint32_t kTiffId = fm_code("tiff");
// One past the highest 32-bit file offset. raise_extent stops growing the length once it has
// reached this value.
constexpr int64_t k4GiB = int64_t(1) << 32;
// Caps the entries of one strip table, so at four bytes each a table costs at most 256 KiB of the
// read budget. tile_ends allows sixteen times as many tiles.
constexpr uint32_t kMaxStrips = 65536;
// Sub-IFDs kept from tag 330. The EXIF IFD is queued in the same list by tiff_parse0 and gets one
// place more, so a full list still takes it.
constexpr int kMaxSubIfds = 15;
// A chain longer than this, or one that comes back to an IFD it walked, is damaged.
constexpr int kMaxChain = 1024;
// Bytes that the checks of one file may read out of line: values can point at the same
// bytes again and again, and a hostile directory must not make one candidate read for ever.
constexpr int64_t kRandomReadBudget = int64_t(256) << 20;

// Indexed by Context_tiff::kind, which travels in the span's subtype to tiff_name_file. The order
// must match the numbers assigned to kind while parsing: 3 gives cr2, 4 gives dng, 10 gives rw2. A
// subtype past the end is named tif.
const char* const kExtensions[] = {"tif", "nef", "dcr", "cr2", "dng", "mos",
                                   "srf", "arw", "orf", "fff", "rw2"};
const uint32_t kCompressions[] = {1,     2,     3,     4,     5,     6,     7,     8,
                                  9,     10,    99,    262,   32766, 32767, 32769, 32771,
                                  32773, 32809, 32867, 32895, 32896, 32897, 32898, 32908,
                                  32909, 32946, 32947, 34661, 34676, 34677, 34712, 34713,
                                  34715, 34718, 34719, 34720, 65000, 65535};
const uint32_t kPhotometrics[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 32803, 32844, 32845, 34892};

// Bytes of one value of a TIFF field type. Types not listed count as one byte; parse_ifd_entry has
// refused 0 and anything above 12 before it asks.
int type_size(uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 1;
  }
}

template <size_t N>
bool in_list(const uint32_t (&list)[N], uint32_t value) {
  for (uint32_t v : list)
    if (v == value) return true;
  return false;
}

// A queued sub-IFD in one of two forms, told apart by count. With count 0, position is the medium
// offset of the IFD itself; otherwise it is the offset of a table of count 32-bit file offsets,
// which tiff_parse0 reads later.
struct SubIfd {
  int64_t position;
  uint32_t count;
};

// Working state of the module, shared by matching and parsing. parse_ifd_entry decodes one entry
// into tag, type, count and values, and check_ifd_vals reads those members, so the two must run as
// a pair for each entry. The results gather in extent, kind, the maximum dimensions and the date,
// from which tiff_parse_fil fills the span.
struct Context_tiff : FilModule {
  int32_t lenient_ascii = 1;
  // The one buffer behind read_random. Each call overwrites it, so a caller that needs two tables
  // at once must copy the first.
  std::vector<uint8_t> read_buffer;
  bool big_endian = false;
  uint32_t ifd_offset = 0;
  int entry_count = 0;
  // Length of the file so far, relative to file_start. The inherited capture, by contrast, is an
  // absolute medium offset.
  int64_t extent = 0;
  int tag_count = 0;
  int samples_per_pixel = 1, bits_per_sample = 0;
  std::vector<uint32_t> strip_offsets, strip_byte_counts;
  uint32_t rows_per_strip = 0xFFFFFFFF;
  uint32_t raw_jpeg_offset = 0;
  // The last dimensions seen, and the largest over all IFDs. A raw file may hold a thumbnail IFD
  // beside the full image, and the maxima go into the file name and the minimum size test.
  uint32_t width = 0, length = 0, max_width = 0, max_length = 0;
  uint32_t compression = 1, photometric = 0, new_subfile_type = 0, planar = 0;
  char make[32] = {}, model[32] = {};
  uint32_t jpeg_if_offset = 0, jpeg_if_length = 0, exif_ifd = 0;
  // The entry being checked.
  uint16_t tag = 0, type = 0;
  uint32_t count = 0, value_offset = 0;
  uint32_t values[4] = {};
  char chars[4] = {};
  bool out_of_line = false;
  int64_t entry_position = 0;
  std::vector<SubIfd> subifds;
  uint32_t tile_width = 0, tile_length = 0;
  uint32_t tile_offsets_count = 0, tile_offsets_offset = 0;
  uint32_t tile_counts_count = 0, tile_counts_offset = 0;
  int64_t date = 0;
  // Set when the structures do not give the length. end_at_next_start takes it from the next start
  // found on the medium; strips_failed says that the strips of a kind 10 file did not check out.
  int strips_failed = 0, end_at_next_start = 0;
  int kind = 0;
  int64_t file_start = 0;
  int64_t random_budget = 0;
  Media* media = nullptr;
  fm_out_node* out = nullptr;

  uint16_t r16(const uint8_t* p) const { return big_endian ? read_be16(p) : read_le16(p); }
  uint32_t r32(const uint8_t* p) const { return big_endian ? read_be32(p) : read_le32(p); }

  // Forgets what belongs to one IFD, before the next one in the chain is read. The dimensions,
  // make, model, kind, extent and exif_ifd are kept on purpose, since they describe the file as a
  // whole.
  void clear_ifd() {
    bits_per_sample = 0;
    samples_per_pixel = 1;
    compression = 1;
    new_subfile_type = 0;
    rows_per_strip = 0xFFFFFFFF;
    subifds.clear();
    strip_offsets.clear();
    strip_byte_counts.clear();
    jpeg_if_offset = jpeg_if_length = 0;
  }
  // Full reset for a new candidate, including a fresh read budget. file_start and media must be
  // set again afterwards. Settings such as lenient_ascii and the output node are not touched.
  void clear() {
    clear_ifd();
    big_endian = false;
    ifd_offset = 0;
    entry_count = 0;
    extent = 0;
    tag_count = 0;
    raw_jpeg_offset = 0;
    width = length = max_width = max_length = 0;
    photometric = planar = 0;
    std::memset(make, 0, sizeof make);
    std::memset(model, 0, sizeof model);
    exif_ifd = 0;
    tile_width = tile_length = tile_offsets_count = tile_offsets_offset = 0;
    tile_counts_count = tile_counts_offset = 0;
    date = 0;
    strips_failed = end_at_next_start = 0;
    kind = 0;
    file_start = 0;
    random_budget = kRandomReadBudget;
    media = nullptr;
  }
};

// Raises extent to value: 0, or 2 when the value passes the size limit.
int raise_extent(Context_tiff* ctx, int64_t value) {
  // A value inside the present extent passes without a look at the size limit, so the extent only
  // grows here.
  if (ctx->extent >= k4GiB || ctx->extent >= value) return 0;
  // A limit of zero or less means no limit.
  if (ctx->max_file_size > 0 && value > ctx->max_file_size) return 2;
  ctx->extent = value;
  return 0;
}

// Checks the eight-byte header and leaves the byte order, ifd_offset and, for the raw variants,
// kind in the context. It does not reset kind, so callers clear it first.
uint32_t header_test(Context_tiff* ctx, const uint8_t* d, int length) {
  // The longest signature compared below is 13 bytes from offset 4, which needs 4 + 13 = 17 bytes.
  if (length < 17) return fil_score(0, 31);
  if (d[0] == 'I' && d[1] == 'I') {
    ctx->big_endian = false;
  } else if (d[0] == 'M' && d[1] == 'M') {
    ctx->big_endian = true;
  } else {
    return fil_score(0, 31);
  }
  // The magic is read in the file's own byte order, so one constant covers both: "IIRO" read
  // little-endian and "MMOR" read big-endian both give 0x4F52.
  const uint16_t magic = ctx->r16(d + 2);
  if (magic == 42) {
  } else if (magic == 0x4F52 || magic == 0x5352) {
    ctx->kind = 8;
  } else if (d[2] == 'U') {
    ctx->kind = 10;
  } else {
    return fil_score(0, 31);
  }
  ctx->ifd_offset = ctx->r32(d + 4);
  static const uint8_t kFff1[] = {0x00, 0x03, 0x17, 0x12, 0x00, 0x03};
  static const uint8_t kFff2[] = {0x00, 0x08, 0x00, 0x00, 0x00, 0x1B, 0x00,
                                  0xFE, 0x00, 0x04, 0x00, 0x01, 0x00};
  // These signatures sit where the IFD offset is and overrule any kind the magic chose.
  if (std::memcmp(d + 4, kFff1, sizeof kFff1) == 0 || std::memcmp(d + 4, kFff2, sizeof kFff2) == 0)
    ctx->kind = 9;
  return fil_score(31, 31);
}

// Decodes a 12-byte entry: tag, type, count, then four bytes holding the values or their offset.
// The extent grows over values stored elsewhere, so a value past the size limit makes the entry
// fail with 2.
int parse_ifd_entry(Context_tiff* ctx, const uint8_t* e) {
  ctx->tag = ctx->r16(e);
  ctx->type = ctx->r16(e + 2);
  ctx->count = ctx->r32(e + 4);
  ctx->out_of_line = false;
  if (ctx->tag == 0) return 0;
  if (ctx->type == 0 || ctx->type > 12) return 2;
  if (ctx->tag == 34310) {
    std::snprintf(ctx->make, sizeof ctx->make, "%s", "Leaf");
    ctx->kind = 5;
  }
  // Worked out in 64 bits, as a count near 2^32 times 8 would wrap in 32. Two shorts make 4 bytes
  // and stay in the entry; three make 6 and lie at value_offset.
  const uint64_t bytes = uint64_t(type_size(ctx->type)) * ctx->count;
  if (bytes > 4) {
    ctx->out_of_line = true;
    ctx->value_offset = ctx->r32(e + 8);
    if (raise_extent(ctx, int64_t(ctx->value_offset) + int64_t(bytes)) != 0) return 2;
  } else {
    ctx->value_offset = ctx->r32(e + 8);
    switch (ctx->type) {
      case 1: case 6: case 7:
        for (int i = 0; i < 4; ++i) ctx->values[i] = e[8 + i];
        break;
      case 2:
        std::memcpy(ctx->chars, e + 8, 4);
        break;
      // Inline shorts fill the field from its first byte in either byte order, so they are read as
      // two halves. Reading the field as one 32-bit number would misplace a big-endian short.
      case 3: case 8:
        ctx->values[0] = ctx->r16(e + 8);
        ctx->values[1] = ctx->r16(e + 10);
        break;
      default:
        ctx->values[0] = ctx->r32(e + 8);
        break;
    }
  }
  return 0;
}

// n bytes at file offset `offset` through the random-access reader into read_buffer.
int read_random(Context_tiff* ctx, uint32_t offset, uint64_t n) {
  const int64_t at = ctx->file_start + int64_t(offset);
  if (n > 64 * 1024 * 1024 || at + int64_t(n) > media_get_size(ctx->media)) return -1;
  if (int64_t(n) > ctx->random_budget) return -1;
  // Charged before the read, so a range that fails to read still uses up budget and repeated
  // failures come to an end.
  ctx->random_budget -= int64_t(n);
  ctx->read_buffer.resize(size_t(n));
  if (n == 0) return 0;
  if (media_random_seek(ctx->media, at) != 0) return -1;
  size_t done = 0;
  // A read may return fewer bytes than asked for, so the loop goes on from what arrived. Zero or
  // an error fails the whole range.
  while (done < n) {
    const int32_t piece = int32_t(n - done < 65536 ? n - done : 65536);
    const int rc = media_random_read(ctx->media, ctx->read_buffer.data() + done, piece);
    if (rc <= 0) return -1;
    done += size_t(rc);
  }
  return 0;
}

// The entry's values as unsigned integers (inline or out of line).
int entry_values(Context_tiff* ctx, std::vector<uint32_t>& out) {
  out.clear();
  const int size = type_size(ctx->type);
  if (!ctx->out_of_line) {
    const uint32_t n = ctx->count < 4 ? ctx->count : 4;
    for (uint32_t i = 0; i < n; ++i) out.push_back(ctx->values[i]);
    return 0;
  }
  if (read_random(ctx, ctx->value_offset, uint64_t(size) * ctx->count) != 0) return 255;
  const uint8_t* p = ctx->read_buffer.data();
  for (uint32_t i = 0; i < ctx->count; ++i) {
    switch (ctx->type) {
      case 1: out.push_back(p[i]); break;
      case 3: out.push_back(ctx->r16(p + 2 * i)); break;
      default: out.push_back(ctx->r32(p + 4 * size_t(i))); break;
    }
  }
  return 0;
}

// Copies an ASCII value into out, cut to fit and always terminated. A failed read gives an empty
// string instead of an error, so a lost make or model does not by itself reject the file.
void text_of(Context_tiff* ctx, char* out, size_t size) {
  if (!ctx->out_of_line) {
    std::snprintf(out, size, "%.*s", 4, ctx->chars);
    return;
  }
  const uint32_t n = ctx->count < size - 1 ? ctx->count : uint32_t(size - 1);
  if (read_random(ctx, ctx->value_offset, n) != 0) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, ctx->read_buffer.data(), n);
  out[n] = '\0';
}

// Requires 7-bit text. Returns 2 for a bad value and 255 when it cannot be read; both stop the
// walk of the IFD.
int check_ascii(Context_tiff* ctx) {
  if (!ctx->out_of_line) {
    for (int i = 0; i < 4 && uint32_t(i) < ctx->count; ++i)
      if (uint8_t(ctx->chars[i]) >= 0x80) return 2;
    return 0;
  }
  if (ctx->count > 1000000) return 2;
  if (read_random(ctx, ctx->value_offset, ctx->count) != 0) return 255;
  bool nul = false;
  int ordinary = 0;
  for (uint32_t i = 0; i < ctx->count; ++i) {
    const uint8_t c = ctx->read_buffer[i];
    if (c == 0) {
      nul = true;
    } else if (c >= 0x80) {
      // Some writers leave rubbish after the terminator. In lenient mode "Canon", a zero and then
      // 0xFF passes, because ordinary characters came before the zero; a zero followed by 0xFF
      // alone is refused.
      if (ctx->lenient_ascii && nul && ordinary > 0) break;
      return 2;
    } else if (!nul) {
      ++ordinary;
    }
  }
  // The string has been checked to its end, so capture, the furthest offset verified so far, moves
  // there.
  const int64_t end = ctx->file_start + int64_t(ctx->value_offset) + ctx->count;
  if (end > ctx->capture) ctx->capture = end;
  return 0;
}

// Tests the entry just decoded against the values its tag may take and stores what later steps
// need. Nonzero rejects the IFD; unknown tags pass. collect is false inside a sub-IFD, where tag
// 330 is then ignored, so sub-IFDs do not nest and the walk cannot recurse.
int check_ifd_vals(Context_tiff* ctx, bool collect) {
  if (ctx->type == 2 && ctx->tag != 34310) {
    const int rc = check_ascii(ctx);
    if (rc != 0) return rc;
  }
  const uint32_t v = ctx->values[0];
  std::vector<uint32_t> list;
  switch (ctx->tag) {
    case 6: case 257:
      ctx->length = v;
      if (v > ctx->max_length) ctx->max_length = v;
      break;
    case 7: case 256:
      ctx->width = v;
      if (v > ctx->max_width) ctx->max_width = v;
      break;
    case 46: ctx->raw_jpeg_offset = ctx->value_offset; break;
    case 254:
      // The field is a set of three flag bits, so 7 is the highest valid value.
      if (v >= 8) return 2;
      ctx->new_subfile_type = v;
      break;
    case 255:
      if (v >= 4) return 2;
      break;
    case 258:
      if (ctx->out_of_line) {
        if (entry_values(ctx, list) != 0 || list.empty()) return 2;
        // One depth per sample is listed, and the first stands for all: 8, 8, 8 is kept as 8.
        ctx->bits_per_sample = int(list[0]);
      } else {
        ctx->bits_per_sample = int(v);
      }
      break;
    case 259:
      if (!in_list(kCompressions, v)) return 2;
      ctx->compression = v;
      // Kind 4 outranks this guess, since its own tag 50706 identifies the format directly while
      // this compression only hints at one.
      if (v == 34713 && ctx->kind != 4) ctx->kind = 1;
      if (v == 65000) ctx->kind = 2;
      break;
    case 262:
      if (!in_list(kPhotometrics, v)) return 2;
      ctx->photometric = v;
      if (v == 32803 && ctx->kind != 4) ctx->kind = 1;
      break;
    case 263: if (v < 1 || v > 3) return 2; break;
    case 266: if (v < 1 || v > 2) return 2; break;
    case 271: text_of(ctx, ctx->make, sizeof ctx->make); break;
    case 272: text_of(ctx, ctx->model, sizeof ctx->model); break;
    case 273:
    case 279: {
      if ((ctx->type != 1 && ctx->type != 3 && ctx->type != 4) || ctx->count > kMaxStrips) return 2;
      if (entry_values(ctx, list) != 0) return 2;
      (ctx->tag == 273 ? ctx->strip_offsets : ctx->strip_byte_counts) = list;
      break;
    }
    case 274: if (v < 1 || v > 9) return 2; break;
    case 277:
      if (v < 1 || v > 8) return 2;
      ctx->samples_per_pixel = int(v);
      break;
    case 278:
      if (v == 0) return 2;
      ctx->rows_per_strip = v;
      break;
    case 284:
      if (v < 1 || v > 2) return 2;
      ctx->planar = v;
      break;
    case 290: if (v < 1 || v > 5) return 2; break;
    case 296: if (v < 1 || v > 3) return 2; break;
    case 306: {
      // The date form is 19 characters and a terminator. Twenty values never fit in the entry, so
      // the text is read from value_offset, and the 21-byte buffer takes all of it plus a final
      // zero. An unreadable or malformed date, such as one of all zeros, rejects the IFD.
      if (ctx->count != 20) return 2;
      char text[21] = {};
      text_of(ctx, text, sizeof text);
      const int64_t d = tiff_parse_date(text, 20);
      if (d == -1) return 2;
      ctx->date = d;
      break;
    }
    // TIFF tile sides are multiples of 16. Any other value is stored as 0, which makes tile_ends
    // skip the tiles without failing the file.
    case 322: ctx->tile_width = v % 16 == 0 ? v : 0; break;
    case 323: ctx->tile_length = v % 16 == 0 ? v : 0; break;
    case 324:
      ctx->tile_offsets_count = ctx->count;
      ctx->tile_offsets_offset = ctx->value_offset;
      break;
    case 325:
      ctx->tile_counts_count = ctx->count;
      ctx->tile_counts_offset = ctx->value_offset;
      break;
    case 330:
      // Entries beyond the cap are dropped silently; the file is not refused for them.
      if (!collect || ctx->subifds.size() >= size_t(kMaxSubIfds)) break;
      if (!ctx->out_of_line) {
        // A single offset fits in the entry, so v is the IFD's own offset and count 0 marks it as
        // such. In the other branch value_offset leads to a table of offsets.
        ctx->subifds.push_back({ctx->file_start + int64_t(v), 0});
        if (raise_extent(ctx, int64_t(v)) != 0) return 2;
      } else {
        ctx->subifds.push_back({ctx->file_start + int64_t(ctx->value_offset), ctx->count});
      }
      break;
    case 513: ctx->jpeg_if_offset = v; break;
    case 514:
      ctx->jpeg_if_length = v;
      // Works only when tag 513 came first, as it does in a directory sorted by tag. With no
      // offset known, the length alone says nothing about the end of the file.
      if (ctx->jpeg_if_offset != 0 &&
          raise_extent(ctx, int64_t(ctx->jpeg_if_offset) + int64_t(v)) != 0)
        return 2;
      break;
    case 34665: ctx->exif_ifd = v; break;
    case 50706: ctx->kind = 4; break;
    default: break;
  }
  return 0;
}

// Grows the extent over every strip. Fails with -1 when there are no strips, when offsets and byte
// counts differ in number, or when a strip ends past the size limit.
int check_image(Context_tiff* ctx) {
  const size_t n = ctx->strip_offsets.size();
  if (n < 1 || n > kMaxStrips || n != ctx->strip_byte_counts.size()) return -1;
  for (size_t i = 0; i < n; ++i) {
    const int64_t end = int64_t(ctx->strip_offsets[i]) + int64_t(ctx->strip_byte_counts[i]);
    if (raise_extent(ctx, end) != 0) return -1;
  }
  return 0;
}

// Grows the extent over the tiles when their tables agree with the image size, then forgets the
// tile fields so that they cannot be applied to the next IFD.
void tile_ends(Context_tiff* ctx) {
  const uint32_t n = ctx->tile_offsets_count;
  if (ctx->tile_width && ctx->tile_length && n && ctx->tile_counts_count &&
      n == ctx->tile_counts_count && n <= kMaxStrips * 16) {
    // Rounded up, as edge tiles are stored whole. An image of 1000 by 600 with tiles of 256 by 256
    // has 4 across and 3 down, so both tables must have 12 entries.
    const uint64_t across = (uint64_t(ctx->width) + ctx->tile_width - 1) / ctx->tile_width;
    const uint64_t down = (uint64_t(ctx->length) + ctx->tile_length - 1) / ctx->tile_length;
    if (across * down == n && read_random(ctx, ctx->tile_offsets_offset, uint64_t(n) * 4) == 0) {
      // A copy, because the next read_random reuses read_buffer.
      std::vector<uint8_t> offsets = ctx->read_buffer;
      if (read_random(ctx, ctx->tile_counts_offset, uint64_t(n) * 4) == 0) {
        for (uint32_t i = 0; i < n; ++i) {
          const int64_t end = int64_t(ctx->r32(offsets.data() + 4 * size_t(i))) +
                              int64_t(ctx->r32(ctx->read_buffer.data() + 4 * size_t(i)));
          // A tile that ends past the limit is left out and the others still count, unlike a
          // strip, which fails the image.
          if (ctx->max_file_size > 0 && end > ctx->max_file_size) continue;
          raise_extent(ctx, end);
        }
      }
    }
  }
  ctx->tile_width = ctx->tile_length = 0;
  ctx->tile_offsets_count = ctx->tile_offsets_offset = 0;
  ctx->tile_counts_count = ctx->tile_counts_offset = 0;
}

// Walks a single IFD at a medium offset and grows the extent over its strips and tiles. Only the
// strip tables and rows_per_strip are reset, so a field this IFD omits keeps the value read before
// it. An IFD without strips, as an EXIF IFD normally is, succeeds once its entries pass.
int parse_subifd(Context_tiff* ctx, int64_t position) {
  Media* media = ctx->media;
  if (position < 0 || position + 2 > media_get_size(media)) return 2;
  int rc = media_seek(media, position);
  if (rc != 0) return rc;
  uint8_t nb[2];
  rc = fm_read(media, nb, 2);
  if (rc != 0) return rc;
  const int n = ctx->r16(nb);
  ctx->strip_offsets.clear();
  ctx->strip_byte_counts.clear();
  ctx->rows_per_strip = 0xFFFFFFFF;
  for (int i = 0; i < n; ++i) {
    uint8_t e[12];
    rc = fm_read(media, e, 12);
    if (rc != 0) return rc;
    rc = parse_ifd_entry(ctx, e);
    if (rc == 0) rc = check_ifd_vals(ctx, false);
    if (rc != 0) return rc;
  }
  if (ctx->strip_offsets.empty() && ctx->strip_byte_counts.empty()) return 0;
  if (ctx->strip_byte_counts.empty() || ctx->rows_per_strip == 0 ||
      ctx->strip_offsets.size() != ctx->strip_byte_counts.size() ||
      ctx->strip_offsets.size() > kMaxStrips)
    return 2;
  // A single uncompressed strip with a byte count of zero gets its size from the dimensions. A
  // width of 100 at 12 bits takes (1200 + 7) / 8 = 150 bytes a row, and 64 rows make 9600. The
  // result is capped to 32 bits.
  if (ctx->strip_byte_counts.size() == 1 && ctx->strip_byte_counts[0] == 0 && ctx->compression == 1) {
    const uint64_t row = (uint64_t(ctx->width) * uint64_t(ctx->bits_per_sample) + 7) / 8;
    const uint64_t bytes = row * ctx->rows_per_strip;
    ctx->strip_byte_counts[0] = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(bytes);
  }
  rc = check_image(ctx);
  if (rc != 0) return rc;
  tile_ends(ctx);
  return 0;
}

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Measures one file from the current position, in the order header, IFD chain, then sub-IFDs and
// EXIF IFD. Returns 0 when all of it checked out. On failure the extent, capture and tag count
// reached so far stay in the context, and tiff_parse_fil may still keep the file as damaged.
int tiff_parse0(Context_tiff* ctx, FsContext* cbr) {
  Media* media = ctx->media;
  const int64_t start = ctx->file_start;
  const int64_t size = media_get_size(media);
  const int n0 = size - start < 512 ? int(size - start) : 512;
  uint8_t sector[512];
  int rc = fm_read(media, sector, n0);
  if (rc != 0) return rc == -34 ? 2 : rc;
  if (!fil_score_matches(header_test(ctx, sector, n0))) return 2;
  const int64_t after = start + n0;
  int64_t limit = size;
  if (ctx->max_file_size > 0 && after + ctx->max_file_size < limit) limit = after + ctx->max_file_size;
  // Looked up before the walk, as a fallback end for formats whose own structures do not give the
  // length.
  const span* any = cbr_next_start(cbr, nullptr, after, limit, kCbrStrongPoints, nullptr);
  const int64_t next_any = any ? any->start : 0;
  const span* other = cbr_next_start(cbr, ctx->paths, after, limit, kCbrStrongPoints, nullptr);
  const int64_t next_other = other ? other->start : 0;
  ctx->capture = start;
  ctx->max_width = ctx->max_length = 0;

  std::set<uint32_t> walked;
  for (int chain = 0;; ++chain) {
    // Inserting the offset fails when this IFD was walked before, which catches a chain that loops
    // back on itself.
    if (chain >= kMaxChain || !walked.insert(ctx->ifd_offset).second) return 2;
    ctx->clear_ifd();
    const int64_t ifd = start + int64_t(ctx->ifd_offset);
    if (ifd + 2 > size) return 2;
    rc = media_seek(media, ifd);
    if (rc != 0) return rc;
    uint8_t nb[2];
    rc = fm_read(media, nb, 2);
    if (rc != 0) return rc;
    ctx->entry_count = ctx->r16(nb);
    if (ctx->entry_count == 0) return 2;
    // An IFD is a 2-byte count, 12 bytes an entry and a 4-byte link to the next. With 10 entries
    // at offset 8 it ends at 8 + 120 + 6 = 134.
    if (raise_extent(ctx, int64_t(ctx->ifd_offset) + 12 * int64_t(ctx->entry_count) + 6) != 0) return 2;
    uint8_t batch[64 * 12];
    for (int done = 0; done < ctx->entry_count;) {
      const int k = ctx->entry_count - done < 64 ? ctx->entry_count - done : 64;
      const int64_t batch_at = media_get_byte_pos(media);
      // Directory entries draw on the same budget as out-of-line values, so a long chain of large
      // directories is bounded too.
      ctx->random_budget -= 12 * k;
      if (ctx->random_budget < 0) return 2;
      rc = fm_read(media, batch, 12 * k);
      if (rc != 0) return rc;
      for (int i = 0; i < k; ++i) {
        ctx->entry_position = batch_at + 12 * i;
        rc = parse_ifd_entry(ctx, batch + 12 * i);
        if (rc != 0) return rc;
        // Moved before the values are checked, so that after a failure capture still points at the
        // entry that failed.
        if (ctx->entry_position > ctx->capture) ctx->capture = ctx->entry_position;
        rc = check_ifd_vals(ctx, true);
        if (rc != 0) return rc;
        ++ctx->tag_count;
      }
      done += k;
      // check_ifd_vals reads through the random-access reader only, so the sequential
      // position is where the batch ended.
      rc = media_seek(media, batch_at + 12 * k);
      if (rc != 0) return rc;
    }
    if (!ctx->strip_offsets.empty() && !ctx->strip_byte_counts.empty() && ctx->rows_per_strip) {
      if (ctx->strip_offsets.size() != ctx->strip_byte_counts.size() ||
          ctx->strip_offsets.size() > kMaxStrips)
        return 2;
      if (check_image(ctx) != 0) {
        // Strips that do not fit are fatal except for kind 10, whose length is then taken from the
        // next start.
        if (ctx->kind != 10) return -1;
        ctx->strips_failed = 1;
        ctx->end_at_next_start = 1;
      }
      tile_ends(ctx);
    } else if (starts_with(ctx->model, "Canon ")) {
      ctx->kind = 3;
    } else if (starts_with(ctx->model, "NIKON ")) {
      ctx->kind = 1;
    } else if (ctx->kind != 5) {
      if (starts_with(ctx->model, "DSC-F")) {
        ctx->kind = 6;
      } else if (starts_with(ctx->model, "DSLR") || starts_with(ctx->model, "NEX-") ||
                 starts_with(ctx->model, "ILCA-") || starts_with(ctx->model, "ILCE-") ||
                 starts_with(ctx->model, "SLT-") || starts_with(ctx->model, "DSC-RX")) {
        ctx->kind = 7;
      } else if (starts_with(ctx->model, "E-")) {
        ctx->kind = 8;
      } else {
        return 2;
      }
      ctx->end_at_next_start = 1;
    }
    uint8_t next[4];
    rc = fm_read(media, next, 4);
    if (rc != 0) return rc;
    const int64_t past = media_get_byte_pos(media);
    if (past > ctx->capture) ctx->capture = past;
    // An offset of zero ends the chain.
    ctx->ifd_offset = ctx->r32(next);
    if (ctx->ifd_offset == 0) break;
  }

  if (ctx->strips_failed && next_other) {
    ctx->extent = next_other - start;
    // An embedded JPEG that reaches past the next start shows that this start lies inside the
    // file, so the end of the JPEG is used instead.
    if (ctx->raw_jpeg_offset && media_seek(media, start + ctx->raw_jpeg_offset) == 0) {
      int64_t end = 0;
      int w = 0, h = 0;
      if (jpeg_measure_embedded(media, &end, &w, &h) == 0 && end > start + ctx->extent)
        ctx->extent = end - start;
    }
    return 0;
  }
  if (ctx->end_at_next_start) {
    ctx->extent = (next_any ? next_any : limit) - start;
    return 0;
  }
  if (ctx->exif_ifd) {
    const int64_t at = start + int64_t(ctx->exif_ifd);
    if (at + 2 > size) return 2;
    rc = media_seek(media, at);
    if (rc != 0) return rc;
    uint8_t nb[2];
    rc = fm_read(media, nb, 2);
    if (rc != 0) return rc;
    // Added here because parse_subifd grows the extent over values and strips but not over the
    // directory itself.
    if (raise_extent(ctx, int64_t(ctx->exif_ifd) + 12 * int64_t(ctx->r16(nb)) + 8) != 0) return 2;
    if (ctx->subifds.size() < size_t(kMaxSubIfds) + 1) ctx->subifds.push_back({at, 0});
  }
  const std::vector<SubIfd> subifds = ctx->subifds;
  for (const SubIfd& sub : subifds) {
    if (sub.count == 0) {
      rc = parse_subifd(ctx, sub.position);
      if (rc != 0) return rc;
      continue;
    }
    // Bounds the work one table can cause: at most 128 sub-IFDs, or 512 bytes of offsets.
    if (sub.count > 128) return 2;
    if (read_random(ctx, uint32_t(sub.position - start), uint64_t(sub.count) * 4) != 0) return 2;
    // Copied, since the checks in parse_subifd read other values into the same buffer.
    const std::vector<uint8_t> offsets = ctx->read_buffer;
    for (uint32_t i = 0; i < sub.count; ++i) {
      rc = parse_subifd(ctx, start + int64_t(ctx->r32(offsets.data() + 4 * size_t(i))));
      if (rc != 0) return rc;
    }
  }
  rc = media_seek(media, start + ctx->extent);
  if (rc != 0) return rc;
  return 0;
}

// Scores a possible start from its first block. When the first IFD lies in that block, its first
// two entries are tried as well: two good entries score 55, a lone one 43. A bad entry or an empty
// IFD scores nothing, and an IFD further away leaves the header's 31.
uint32_t tiff_match_start(FilModule* module, const uint8_t* data, int length) {
  auto* ctx = static_cast<Context_tiff*>(module);
  ctx->kind = 0;
  const uint32_t header = header_test(ctx, data, length);
  if (!fil_score_matches(header)) return header;
  const int sector = 512;
  // The count and two entries take 2 + 24 = 26 bytes. For an IFD at offset 8 the entries start at
  // 10 and 22 and end at 34.
  if (uint64_t(ctx->ifd_offset) + 26 <= uint64_t(sector) && int64_t(ctx->ifd_offset) + 26 <= length) {
    const int n = ctx->r16(data + ctx->ifd_offset);
    // parse_ifd_entry grows the extent as a side effect. It starts from 0 for this trial and is
    // put back afterwards.
    const int64_t saved_extent = ctx->extent;
    ctx->extent = 0;
    int result;
    if (n == 0 || parse_ifd_entry(ctx, data + ctx->ifd_offset + 2) != 0) {
      result = 0;
    } else if (n == 1) {
      result = 1;
    } else if (parse_ifd_entry(ctx, data + ctx->ifd_offset + 14) != 0) {
      result = 2;
    } else {
      result = 3;
    }
    ctx->extent = saved_extent;
    switch (result) {
      case 0: return fil_score(0, 31);
      case 1: return fil_score(43, 43);
      case 2: return fil_score(0, 43);
      default: return fil_score(55, 55);
    }
  }
  return fil_score(31, 31);
}

void tiff_start_filter(int position, uint8_t allowed[256]) {
  const char* keep;
  switch (position) {
    case 0: case 1: keep = "IM"; break;
    case 2: keep = "\x01*ORU"; break;
    case 3: keep = "\x01*ORS"; break;
    default: return;
  }
  std::memset(allowed, 0, 256);
  // A C string cannot hold a zero byte in its middle, so \x01 stands for zero in the lists above
  // and is translated here.
  for (const char* k = keep; *k; ++k) allowed[uint8_t(*k == '\x01' ? 0 : *k)] = 1;
}

int tiff_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_tiff*>(module);
  fm_node* node = fm_builtin_settings_node("Images/TIFF/T.tif", "Built-in TIFF module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 0x9600000, FM_GET_INHERIT);
  ctx->lenient_ascii = int32_t(fm_prop_get_int(node, FM_DESC_LENIENT_ASCII, 1, 0));
  ctx->min_image_dim = int32_t(fm_prop_get_int(node, FM_DESC_MIN_IMAGE_DIM, 256, FM_GET_INHERIT));
  fm_builtin_bind_starts(ctx, "TIFF starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_images(), "TIFF");
  return 0;
}

// Reads the settings again on every prepare, so changes take effect before the next scan.
int tiff_prepare(FilModule* module) {
  tiff_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

int tiff_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!module->enabled || !fm_module_media(module)) return 0;
  const uint32_t score = tiff_match_start(module, data, length);
  if (!fil_score_matches(score)) return 0;
  // The kind is not settled by the first block; tiff_parse_fil writes the real one to the span.
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int tiff_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, tiff_match_start(module, data, length), "Images/TIFF", results);
}

void tiff_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.tif", "*.TIF", "*.tiff", "*.TIFF", "*.nef", "*.NEF",
                                      "*.dcr", "*.DCR", "*.cr2",  "*.CR2",  "*.orf", "*.ORF",
                                      "*.fff", "*.FFF", "*.dng",  "*.DNG",  "*.mos", "*.MOS",
                                      "*.arw", "*.ARW", "*.rw2",  "*.RW2",  nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Parses the file at the current span and fills the span in. A file whose walk failed is still
// recorded, flagged damaged, if enough of it was understood. Otherwise the span is not written and
// its end stays 0.
int tiff_parse_fil(FilModule* module) {
  auto* ctx = static_cast<Context_tiff*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear();
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kTiffId;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->file_start = s->start;
  ctx->media = media;
  const int r = tiff_parse0(ctx, cbr);
  // Zero means that no dimension was seen and passes. With the default minimum of 256, a 160-pixel
  // maximum is refused.
  auto dim_ok = [&](uint32_t v) { return v == 0 || int64_t(v) >= ctx->min_image_dim; };
  // Three tags and more than 128 bytes are the least that counts as a file, and all of it must lie
  // on the medium.
  if (ctx->extent > 128 && (ctx->max_file_size <= 0 || ctx->extent <= ctx->max_file_size) &&
      ctx->tag_count > 2 && dim_ok(ctx->max_width) && dim_ok(ctx->max_length) &&
      s->start + ctx->extent <= media_get_size(media)) {
    if (r == 0) s->state |= SPAN_STATE_COMPLETE;
    // The fence goes to capture, the furthest point verified, not to the computed end of the file.
    cbr_raise_fence(cbr, ctx->capture);
    s->end = s->start + ctx->extent;
    s->words[0] = ctx->max_width;
    s->words[1] = ctx->max_length;
    s->words[2] = uint32_t(uint64_t(ctx->date));
    s->subtype = uint16_t(ctx->kind);
    if (r != 0) s->state |= SPAN_STATE_DAMAGED;
    cbr_write_span(cbr);
    if (ctx->starts) ++*ctx->starts;
  }
  // Drops the media pointer and the tables, so nothing of this file carries over to the next.
  ctx->clear();
  return r;
}

int tiff_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_tiff*>(module);
  if (!ctx->out) tiff_load_settings(module);
  const char* ext = s->subtype < sizeof kExtensions / sizeof kExtensions[0] ? kExtensions[s->subtype]
                                                                           : "tif";
  char name[64];
  std::snprintf(name, sizeof name, "T%ux%u-%s.%s", s->words[0], s->words[1],
                fm_out_node_seq_text(ctx->out), ext);
  int64_t time = int64_t(s->words[2]);
  // A zero in words[2] means that the file had no date, and the file is then added without a time.
  if (time != 0) return fm_out_add_file_at(ctx->out, name, s, &time);
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

bool tiff_date_length_ok(int length) { return length == 20; }

// Turns "2011:05:09 14:03:27" into seconds since the epoch, read as local time, or returns -1. The
// text must have 20 readable bytes, the last of them zero. Slashes may stand in for the colons of
// the date.
int64_t tiff_parse_date(const char* text, int length) {
  if (!text || !tiff_date_length_ok(length) || text[19] != '\0') return -1;
  static const char kShape[] = "DDDD?DD?DD DD:DD:DD";
  for (int i = 0; i < 19; ++i) {
    const char c = text[i];
    switch (kShape[i]) {
      case 'D': if (c < '0' || c > '9') return -1; break;
      case '?': if (c != ':' && c != '/') return -1; break;
      default: if (c != kShape[i]) return -1; break;
    }
  }
  // The shape check has shown these positions to be digits, so no sign or stray character can
  // reach the sum.
  auto num = [&](int at, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  struct tm t {};
  t.tm_year = num(0, 4);
  t.tm_mon = num(5, 2);
  // Only year and month are range-checked. mktime carries other excesses over, so 31 February
  // becomes a day in early March.
  if (t.tm_year < 1900 || t.tm_year > 2100 || t.tm_mon < 1 || t.tm_mon > 12) return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_mday = num(8, 2);
  t.tm_hour = num(11, 2);
  t.tm_min = num(14, 2);
  t.tm_sec = num(17, 2);
  // Negative lets mktime work out whether daylight saving time applied on that date.
  t.tm_isdst = -1;
  return int64_t(std::mktime(&t));
}

void tiff_init() {
  auto* ctx = fil_module_find_or_new<Context_tiff>(kTiffId);
  if (!ctx) return;
  ctx->clear();
  ctx->name_file = tiff_name_file;
  ctx->match = tiff_match;
  ctx->parse = tiff_parse_fil;
  ctx->identify = tiff_identify;
  ctx->reload_settings = tiff_load_settings;
  ctx->prepare = tiff_prepare;
  ctx->start_filter = tiff_start_filter;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = tiff_list_extensions;
  ctx->read_buffer.reserve(4096);
  for (int k = 0; k <= 12; ++k) fm_path_register_subtype(ctx, localize_path("Images/TIFF"), k);
  fil_module_add_path(ctx, localize_path("Images/JPEG"));
  tiff_load_settings(ctx);
}
