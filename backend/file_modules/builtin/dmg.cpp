// The disk-image module ('dmg '): Apple disk images found by content. Images that begin with
// an Apple partition map, images whose data fork begins with a compressed chunk and whose
// end carries a "koly" trailer, images found by the resource list that precedes that
// trailer, sparse images, encrypted images of both versions (sized from their clear headers
// and trailers; nothing is decrypted), and bare HFS+ volumes small enough to be image files.
//
// A trailer-ended image is opened with the project's UDIF reader before it is taken whole,
// and the HFS+ catalog inside a sparse image is walked with the HFS scanner's own node
// readers (installed by the scanner, which sits above the file modules), never parsed here.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/diskimage/udif_image.h"
#include "backend/media/hfs_headers.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/media/media_stream.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

constexpr uint32_t kDmgId = fm_code("dmg ");
constexpr int kHeaderRead = 4096;
constexpr int64_t kSparseHeader = 4096;
constexpr int kFirstBands = 1008, kMoreBands = 1010;
constexpr uint8_t kKoly[8] = {'k', 'o', 'l', 'y', 0, 0, 0, 4};
// Kinds found by their first chunk or their resource list rather than a fixed signature: a
// weak start, taken only when its trailer agrees and the image opens.
constexpr uint32_t kScoreTrailerKinds = fil_score(24, 32);

enum Kind : uint16_t {
  kVerifiedMap = 0,
  kPartitionMap = 1,
  kSignature2 = 2,
  kZlib = 3,
  kBzip2 = 4,
  kResourceList = 7,
  kSparse = 9,
  kEncrypted1 = 10,
  kBareHfsPlus = 11,
  kEncrypted2 = 12,
};

dmg_hfs_readers g_hfs{};

struct Context_dmg : FilModule {
  std::vector<uint32_t> bands;
  int64_t ebare_max_size = 0;
  fm_out_node* out = nullptr;
  // Parse fields.
  int64_t length = 0;
  int64_t volume_start = 0;
  int64_t furthest = 0;
  int64_t band_size = 0;
  int32_t block_size = 0;
  int32_t node_size = 0;
  bool confirm = false;  // a trailer kind whose first bytes alone are weak
  // What the last trailer search read, kept across starts: weak starts follow one another
  // through tens of megabytes of compressed data, and each searched again the bytes the one
  // before had already read. From koly_from, no trailer begins before koly_hit (a trailer
  // found there) or, when none was found, before koly_to - 7 (koly_to: the end of the read).
  const Media* koly_media = nullptr;
  int64_t koly_from = -1, koly_to = -1, koly_hit = -1;

  void forget_koly() {
    koly_media = nullptr;
    koly_from = koly_to = koly_hit = -1;
  }

  void clear_parse() {
    length = volume_start = furthest = band_size = 0;
    block_size = node_size = 0;
    confirm = false;
    bands.clear();
  }
};

const char* kind_prefix(int kind) {
  if (kind == 8) return "unknown";
  return kind == kEncrypted1 || kind == kEncrypted2 ? "C" : "D";
}
const char* kind_ext(int kind) {
  if (kind == 8) return "unk";
  return kind == kSparse ? "sparseimage" : "dmg";
}

int dmg_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_dmg*>(module);
  fm_node* node = fm_builtin_settings_node("Archives/DMG/S.dmg", "Built-in dmg module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0);
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 10485760, FM_GET_INHERIT);
  ctx->ebare_max_size = fm_prop_get_int(node, FM_DESC_EBARE_MAX_SIZE, 524288000, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "DMG starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_archives(), "DMG");
  return 0;
}

int dmg_prepare(FilModule* module) {
  static_cast<Context_dmg*>(module)->forget_koly();
  dmg_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

void dmg_start_filter(int position, uint8_t allowed[256]) {
  static const char kFirst[] = "eHB\x86sxE<";
  static const char kSecond[] = "n+\x01ZEpR?\x5E\x9C\xDA";
  if (position < 0 || position > 1) return;
  std::memset(allowed, 0, 256);
  allowed[0] = 1;
  for (const char* c = position == 0 ? kFirst : kSecond; *c; ++c) allowed[uint8_t(*c)] = 1;
}

// The HFS+ volume-header points plus the block-size points (maximum 85); remembers the
// block size when the points come out above zero.
uint32_t dmg_hfsp_score(Context_dmg* ctx, const uint8_t* header, bool twice = false) {
  const int32_t vh = hfsp_vh_points(header);
  int points = packed_score_points(vh);
  int maximum = packed_score_max(vh) + 29;
  const uint32_t bs = read_be32(header + 40);
  int bonus = -29;
  if (bs == 512 || bs == 1024 || bs == 2048) bonus = 1;
  if (bs == 4096) bonus = 29;
  if (bs == 8192 || bs == 16384 || bs == 32768) bonus = 20;
  points += bonus * (twice ? 2 : 1);
  if (twice) maximum += 29;
  if (points > 0) ctx->block_size = int32_t(bs);
  return fil_score(uint16_t(int16_t(points)), uint16_t(maximum));
}

int64_t fence_of(FsContext* cbr) {
  const CbrFsContext* ctx = cbr_context(cbr);
  return ctx ? ctx->fence : 0;
}

bool partition_starts_at(Media* media, int64_t position) {
  if (!media) return false;
  for (const PartitionEntry& e : media->partition_table.entries)
    if (e.start == position) return true;
  return false;
}

// The structure test. length: at least 512 bytes of the block. ctx->start is its offset.
uint32_t dmg_match_start(Context_dmg* ctx, const uint8_t* b, int length) {
  ctx->confirm = false;
  if (!b || length < 512) return fil_score(0, 48);
  if (b[0] == 'E' && b[1] == 'R') {
    if (ctx->start == 0) return fil_score(0, 48);
    if (b[2] != 2 || b[3] != 0 || read_be32(b + 8) != 0) return fil_score(0, 48);
    ctx->subtype = kPartitionMap;
    ctx->length = int64_t(read_be32(b + 4)) * 512;
    return fil_score(48, 48);
  }
  if (std::memcmp(b, "\x86\x45\x52\x02\x00", 5) == 0) {
    ctx->subtype = kSignature2;
    return fil_score(32, 32);
  }
  if (std::memcmp(b, "\x78\x01\x73\x0D\x62", 5) == 0) {
    ctx->subtype = kZlib;
    return fil_score(32, 32);
  }
  if (std::memcmp(b, "sprs", 4) == 0 && read_be32(b + 4) == 3 && read_be32(b + 8) == 2048) {
    ctx->subtype = kSparse;
    return fil_score(48, 48);
  }
  if (std::memcmp(b + 244, "cdsaencr", 8) == 0 && read_be32(b + 240) == 1) {
    int64_t size = read_be32(b + 236);
    if (size % 4096) size += 4096 - size % 4096;
    const int64_t file_end = ctx->start + 252;
    int64_t file_start = file_end - (size + 1276);
    ctx->length = size + 1276;
    if (file_start < 0) {
      file_start = 0;
      ctx->length = file_end;
    }
    ctx->start = file_start;
    ctx->end = file_end;
    ctx->subtype = kEncrypted1;
    return fil_score(64, 64);
  }
  const uint32_t hfsp = dmg_hfsp_score(ctx, b);
  if (fil_score_matches(hfsp)) {
    if (partition_starts_at(fm_module_media(ctx), ctx->start - 1024)) return fil_score(0, 48);
    ctx->subtype = kBareHfsPlus;
    return hfsp;
  }
  if (std::memcmp(b, "encrcdsa", 8) == 0) {
    ctx->subtype = kEncrypted2;
    return fil_score(48, 48);
  }
  // The data fork of most compressed images begins with a zlib or bzip2 chunk, and a raw
  // image's resource list often starts on a sector boundary.
  if (b[0] == 0x78 && (b[1] == 0x01 || b[1] == 0x5E || b[1] == 0x9C || b[1] == 0xDA)) {
    ctx->subtype = kZlib;
    ctx->confirm = true;
    return kScoreTrailerKinds;
  }
  if (std::memcmp(b, "BZh", 3) == 0 && b[3] >= '1' && b[3] <= '9' &&
      std::memcmp(b + 4, "1AY&SY", 6) == 0) {
    ctx->subtype = kBzip2;
    ctx->confirm = true;
    return kScoreTrailerKinds;
  }
  if (std::memcmp(b, "<?xml", 5) == 0 && memmem(b, size_t(length), "<key>blkx</key>", 15) &&
      memmem(b, size_t(length), "<key>resource-fork</key>", 24)) {
    ctx->subtype = kResourceList;
    ctx->confirm = true;
    return kScoreTrailerKinds;
  }
  return fil_score(0, 48);
}

int dmg_match(FilModule* module, const uint8_t* block, int length, int64_t position) {
  auto* ctx = static_cast<Context_dmg*>(module);
  if (!ctx->enabled || !fm_module_media(module)) return 0;
  ctx->start = position;
  FsContext* cbr = fm_module_cbr(module);
  // A sector of zeros holds none of the signatures, and as a volume header it scores below
  // zero: the structure test would come to no start after some hundred instructions.
  if (cbr_offered_zeros(cbr, block)) {
    ctx->confirm = false;
    return 0;
  }
  const uint32_t score = dmg_match_start(ctx, block, length);
  if (!fil_score_matches(score)) return 0;
  if (span* s = cbr_current_span(cbr)) {
    *s = span{};
    s->state = SPAN_STATE_STARTED;
    s->start = s->end = position;
    s->fm_id = kDmgId;
    s->subtype = ctx->subtype;
    s->score = score;
    if (ctx->subtype == kEncrypted1) {
      s->start = s->end = ctx->start;
      s->words[0] = uint32_t(ctx->length);
    }
    cbr_write_span(cbr);
  }
  if (ctx->starts) ++*ctx->starts;
  return 1;
}

int dmg_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  auto* ctx = static_cast<Context_dmg*>(module);
  ctx->start = 1;  // sample data is never the medium's own partition map
  const uint32_t score = dmg_match_start(ctx, data, length);
  return fm_builtin_identify(module, score, "Archives/DMG", results);
}

void dmg_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.dmg", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

void dmg_report(FilModule*, DynArray*, int) {}

// ---- Reads ----

int read_at(Media* media, int64_t offset, void* buffer, int32_t n) {
  if (offset < 0 || n > media_get_size(media) - offset) return -34;
  const int rc = media_seek(media, offset);
  return rc != 0 ? rc : fm_read(media, buffer, n);
}

// Image bytes through the band list of a sparse image: 0, -1 outside every band, or a read
// status.
int dmg_sparse_read(Context_dmg* ctx, Media* media, int64_t a, uint8_t* buffer, int64_t n) {
  while (n > 0) {
    if (ctx->band_size <= 0 || a < 0) return -1;
    const int64_t number = a / ctx->band_size + 1;
    size_t k = 0;
    while (k < ctx->bands.size() && ctx->bands[k] != number) ++k;
    if (k == ctx->bands.size()) return -1;
    const int64_t within = a - (number - 1) * ctx->band_size;
    int64_t take = ctx->band_size - within;
    if (take > n) take = n;
    const int64_t physical = ctx->start + kSparseHeader + int64_t(k) * ctx->band_size + within;
    const int rc = read_at(media, physical, buffer, int32_t(take));
    if (rc != 0) return rc == -34 ? -1 : rc;
    if (physical + take > ctx->furthest) ctx->furthest = physical + take;
    a += take;
    buffer += take;
    n -= take;
  }
  return 0;
}

// How far the catalog of the HFS+ volume whose header lies at image offset vh reaches in
// the sparse image: moves capture to the furthest byte of the file its nodes were read from.
void dmg_walk_catalog(Context_dmg* ctx, Media* media, int64_t vh) {
  if (!g_hfs.header_node || !g_hfs.catalog_offset || !g_hfs.catalog_node_ok) return;
  const int64_t volume = vh - 1024;
  ctx->furthest = 0;
  uint8_t header[512];
  if (dmg_sparse_read(ctx, media, vh, header, 512) != 0) return;
  if (!fil_score_matches(dmg_hfsp_score(ctx, header)) || ctx->block_size <= 0) return;
  const int64_t first = g_hfs.catalog_offset(header, 0, ctx->block_size);
  if (first < 0) return;
  std::vector<uint8_t> node(32768);
  if (dmg_sparse_read(ctx, media, volume + first, node.data(), 32768) != 0) return;
  int32_t node_size = 0;
  uint32_t total = 0;
  if (!g_hfs.header_node(node.data(), 32768, &node_size, &total)) return;
  if (node_size < 512 || node_size > 32768 || (node_size & (node_size - 1)) != 0) return;
  ctx->node_size = node_size;
  for (uint32_t j = 1; j < total; ++j) {
    if (progress_cancel_requested()) return;
    const int64_t offset = g_hfs.catalog_offset(header, int64_t(j) * node_size, ctx->block_size);
    if (offset < 0) return;
    if (dmg_sparse_read(ctx, media, volume + offset, node.data(), node_size) != 0) return;
    if (!g_hfs.catalog_node_ok(node.data(), node_size)) return;
    if (ctx->furthest > ctx->capture) ctx->capture = ctx->furthest;
  }
}

// ---- End finders ----

// Opens [start, end) with the UDIF reader: true when its trailer, resource list and block
// tables all read.
bool opens_as_udif(Media* media, int64_t start, int64_t end) {
  try {
    auto stream = std::make_shared<TL::ByteStreamMedia>(media, uint64_t(start), uint64_t(end - start));
    if (!stream->isOpen()) return false;
    NV::DiskImageUDIF image(stream);
    return image.imageSize() == uint64_t(end - start);
  } catch (const std::exception&) {
    return false;
  }
}

// The first trailer signature in data[0, n), or null. The search reads every byte of what
// lies between a weak start and the next strong one, often tens of megabytes: sixteen
// positions at a time are kept only where the signature's first and last bytes both agree
// (about one position in 65536 of compressed data), and only those are compared whole; the
// C library's general search spent several instructions on every byte.
const uint8_t* find_koly(const uint8_t* data, size_t n) {
  constexpr size_t kLength = sizeof kKoly;
  if (n < kLength) return nullptr;
  const size_t last = n - kLength;  // the last position a signature can start at
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(char(kKoly[0]));
  const __m128i final = _mm_set1_epi8(char(kKoly[kLength - 1]));
  // Positions i to i + 15 need bytes up to i + 15 + 7, all inside the data.
  for (; i + 16 <= last + 1; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + kLength - 1));
    unsigned hits = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first),
                                                             _mm_cmpeq_epi8(b, final))));
    while (hits) {
      const size_t at = i + size_t(__builtin_ctz(hits));
      if (std::memcmp(data + at, kKoly, kLength) == 0) return data + at;
      hits &= hits - 1;
    }
  }
#endif
  for (; i <= last; ++i)
    if (data[i] == kKoly[0] && std::memcmp(data + i, kKoly, kLength) == 0) return data + i;
  return nullptr;
}

// The size of the reads that look for a trailer.
int32_t koly_read_size(Media* media) {
  const int32_t piece = media_get_max_read_size(media) > 0 ? media_get_max_read_size(media)
                                                           : kMediaMaxRequest;
  return piece > kMediaMaxRequest ? kMediaMaxRequest : piece;
}

// The first trailer that begins at or after at and ends by limit, read from at in reads of
// size bytes: its start, -1 when there is none, -2 when a read failed or the scan was
// cancelled. Leaves the medium where the read that found it ended (limit when none).
int64_t koly_scan(Media* media, int64_t at, int64_t limit, int32_t size) {
  // The trailer's eight bytes are looked for over large reads; the last seven
  // bytes of each read are kept before the next, so that a trailer split between two reads
  // is found where it starts. The first trailer from the read position is the one taken.
  constexpr int32_t kCarry = int32_t(sizeof kKoly) - 1;
  if (media_seek(media, at) != 0) return -2;
  std::vector<uint8_t> chunk(size_t(kCarry) + size_t(size));
  int32_t carried = 0;
  while (at < limit) {
    if (progress_cancel_requested()) return -2;
    const int32_t n = limit - at < int64_t(size) ? int32_t(limit - at) : size;
    if (fm_read(media, chunk.data() + carried, n) != 0) return -2;
    const size_t total = size_t(carried) + size_t(n);
    if (const uint8_t* hit = find_koly(chunk.data(), total)) return at - carried + (hit - chunk.data());
    at += n;
    const int32_t keep = total < size_t(kCarry) ? int32_t(total) : kCarry;
    std::memmove(chunk.data(), chunk.data() + total - size_t(keep), size_t(keep));
    carried = keep;
  }
  return -1;
}

// The trailer that ends the image: its end after a search from the read position up to
// limit, or -1. What an earlier search read is not read again, so that a run of weak starts
// costs one pass over its bytes rather than one per start; the answer, and where the medium
// is left, are those of a search of its own.
int64_t koly_search(Context_dmg* ctx, Media* media, int64_t limit) {
  constexpr int64_t kLength = int64_t(sizeof kKoly);
  const int64_t from = media_get_byte_pos(media);
  if (from < 0 || limit <= from) return -1;
  const int32_t size = koly_read_size(media);
  const bool known = ctx->koly_media == media && ctx->koly_from >= 0 && ctx->koly_from <= from;
  int64_t hit = -1;
  if (known && ctx->koly_hit >= from) {
    hit = ctx->koly_hit;  // no trailer begins between from and it
  } else if (known && ctx->koly_hit < 0 && from <= ctx->koly_to) {
    // No trailer begins before koly_to - 7: only the bytes past the earlier read are new.
    if (limit > ctx->koly_to) {
      const int64_t resume = std::max(from, ctx->koly_to - (kLength - 1));
      const int64_t found = koly_scan(media, resume, limit, size);
      if (found == -2) return -1;
      hit = found;
      if (found >= 0) ctx->koly_hit = found, ctx->koly_to = -1;
      else ctx->koly_to = limit;
    }
  } else {
    const int64_t found = koly_scan(media, from, limit, size);
    if (found == -2) return -1;
    hit = found;
    ctx->koly_media = media;
    ctx->koly_from = from;
    ctx->koly_hit = found;
    ctx->koly_to = found >= 0 ? -1 : limit;
  }
  if (hit < 0 || hit + kLength > limit) {
    media_seek(media, limit);
    return -1;
  }
  // Where a search of its own would have stopped: at the end of the read holding the
  // trailer's last byte.
  const int64_t reads = (hit + kLength - from + size - 1) / size;
  media_seek(media, std::min(limit, from + reads * size));
  return hit + 512;
}

// The trailer-ended kinds whose start alone is weak: the trailer must name a resource list
// that ends where the trailer begins, and the image must open.
int dmg_confirm_trailer(Context_dmg* ctx, Media* media, FsContext* cbr, int64_t limit) {
  const int64_t from = ctx->start;
  if (media_seek(media, from) != 0) return 2;
  const int64_t end = koly_search(ctx, media, limit);
  if (end < 0 || end > media_get_size(media)) return 2;
  uint8_t trailer[512];
  if (read_at(media, end - 512, trailer, 512) != 0) return 2;
  const uint64_t xml_offset = read_be64(trailer + 216), xml_length = read_be64(trailer + 224);
  const int64_t trailer_at = end - 512;
  int64_t image_start = ctx->start;
  if (ctx->subtype == kResourceList) {
    // The list found is the one the trailer names: it ends where the trailer begins.
    if (xml_length != uint64_t(trailer_at - from) || xml_offset > uint64_t(from)) return 2;
    image_start = from - int64_t(xml_offset);
  } else if (xml_offset > uint64_t(trailer_at - from) ||
             xml_offset + xml_length != uint64_t(trailer_at - from)) {
    return 2;
  }
  if (!opens_as_udif(media, image_start, end)) return 2;
  ctx->start = image_start;
  ctx->end = end;
  cbr_raise_fence(cbr, end);
  return 0;
}

int dmg_find_sparse(Context_dmg* ctx, Media* media, FsContext* cbr, const uint8_t* head) {
  const int64_t start = ctx->start, media_end = media_get_size(media);
  ctx->band_size = int64_t(read_be32(head + 8)) * 512;
  int64_t next = int64_t(read_be64(head + 20));
  if (next < 0 || next > media_end - start) return 2;
  ctx->bands.clear();
  uint32_t largest = 0;
  size_t largest_at = 0;
  auto take_bands = [&](const uint8_t* list, int count) {
    for (int i = 0; i < count; ++i) {
      const uint32_t band = read_be32(list + 4 * i);
      if (band == 0) break;
      if (band > largest) {
        largest = band;
        largest_at = ctx->bands.size();
      }
      ctx->bands.push_back(band);
    }
  };
  take_bands(head + 64, kFirstBands);
  int64_t headers = 1;
  std::vector<uint8_t> more(kSparseHeader);
  while (next != 0) {
    const int64_t here = start + next;
    const int rc = read_at(media, here, more.data(), int32_t(kSparseHeader));
    if (rc != 0) return rc == -34 ? 2 : rc;
    if (std::memcmp(more.data(), "sprs", 4) != 0) break;
    cbr_raise_fence(cbr, here);
    ctx->end = here;
    const int64_t following = int64_t(read_be64(more.data() + 12));
    if (following != 0 && (following < 0 || start + following <= here ||
                           following > media_end - start))
      break;
    take_bands(more.data() + 56, kMoreBands);
    ++headers;
    next = following;
  }
  if (ctx->bands.empty()) return 0;
  ctx->end = start + int64_t(ctx->bands.size()) * ctx->band_size + headers * kSparseHeader;
  // The bands are the image's own bytes: the partition map and volume inside them are no
  // files of their own.
  cbr_raise_fence(cbr, ctx->end);
  // The image's partition map, read through the bands (image offset 0 is band 1's, wherever
  // that band is stored): the HFS partition's alternate header must lie in the last band.
  uint8_t block[512];
  if (dmg_sparse_read(ctx, media, 0, block, 512) != 0 || block[0] != 'E' || block[1] != 'R')
    return 0;
  int64_t physical_start = -1, block_count = 0;
  for (int i = 1; i <= 8; ++i) {
    if (dmg_sparse_read(ctx, media, 512 * i, block, 512) != 0) return 0;
    if (block[0] == 'P' && block[1] == 'M' && std::memcmp(block + 48, "Apple_HFS", 10) == 0) {
      physical_start = read_be32(block + 8);
      block_count = read_be32(block + 12);
      break;
    }
  }
  if (physical_start < 0) return 0;
  const int64_t vh = (physical_start + 2) * 512;
  const int64_t alt = (physical_start + block_count - 2) * 512;
  const int64_t band_from = (int64_t(largest) - 1) * ctx->band_size;
  if (alt < band_from || alt >= band_from + ctx->band_size) return 0;
  const int64_t p = start + kSparseHeader + int64_t(largest_at) * ctx->band_size + (alt - band_from);
  uint8_t alternate[1024];
  if (read_at(media, p, alternate, 1024) != 0 || !fil_score_matches(dmg_hfsp_score(ctx, alternate)))
    return 0;
  cbr_raise_fence(cbr, p + 1024);
  dmg_walk_catalog(ctx, media, vh);
  cbr_raise_fence(cbr, ctx->capture);
  return 0;
}

int dmg_find_bare(Context_dmg* ctx, Media* media, FsContext* cbr, const uint8_t* head) {
  const int64_t header_at = ctx->start;
  const int64_t volume = header_at - 1024;
  if (volume < 0 || volume < fence_of(cbr)) return 2;
  if (!fil_score_matches(dmg_hfsp_score(ctx, head, true))) return 2;
  const int64_t size = int64_t(read_be32(head + 44)) * int64_t(read_be32(head + 40));
  const int64_t m = media_get_size(media);
  if (m > 0) {
    const bool fits = volume + size <= m || header_at + 1024 - size >= 0;
    if (size > m || size < 1000 || !fits || m / size < 2) return 2;
  }
  ctx->start = volume;
  ctx->end = volume + size;
  if (ctx->end > m || size >= ctx->ebare_max_size) return 2;
  uint8_t bytes[1024];
  int rc = read_at(media, volume, bytes, 1024);
  if (rc != 0) return rc == -34 ? 2 : rc;
  for (const uint8_t b : bytes)
    if (b != 0) return 2;
  rc = read_at(media, ctx->end - 1024, bytes, 1024);
  if (rc != 0) return rc == -34 ? 2 : rc;
  if (!fil_score_matches(dmg_hfsp_score(ctx, bytes))) return 2;
  ctx->capture = ctx->end;
  cbr_raise_fence(cbr, ctx->end);
  return 0;
}

// The partition-map pass of an image that begins with a driver descriptor: 0 when its HFS
// partition's alternate header verifies, 1 to go on, else an error.
int dmg_partition_pass(Context_dmg* ctx, Media* media, FsContext* cbr, const uint8_t* head) {
  const int64_t start = ctx->start;
  const int64_t d = read_be16(head + 2);
  if (d < 512 || d > 32768 || d % 512) return 2;
  for (int i = 0; i < 8; ++i) {
    const uint8_t* entry = head + 512 * i;
    if (entry[0] != 'P' || entry[1] != 'M' || std::memcmp(entry + 48, "Apple_HFS", 10) != 0)
      continue;
    const int64_t alt =
        start + (int64_t(read_be32(entry + 8)) + read_be32(entry + 12)) * d - 1024;
    uint8_t header[1024];
    if (read_at(media, alt, header, 1024) != 0) return 2;
    if (fil_score_matches(dmg_hfsp_score(ctx, header))) {
      ctx->capture = alt;
      ctx->end = start + ctx->length;
      cbr_raise_fence(cbr, alt);
      return 0;
    }
  }
  return 1;
}

void dmg_map_fallback(Context_dmg* ctx, Media* media, FsContext* cbr, int64_t limit) {
  const int64_t start = ctx->start;
  if (media_seek(media, start) != 0) return;
  int64_t best = start, alt = -1;
  uint8_t entry[512];
  for (int i = 0; i < 8; ++i) {
    if (fm_read(media, entry, 512) != 0) break;
    if (entry[0] != 'P' || entry[1] != 'M') continue;
    const int64_t e = start + (int64_t(read_be32(entry + 8)) + read_be32(entry + 12)) * 512;
    if (e > best) best = e;
    if (std::memcmp(entry + 48, "Apple_HFS", 10) == 0) alt = e - 1024;
  }
  ctx->end = best < limit ? best : limit;
  if (alt < 0 || alt >= limit) return;
  uint8_t header[1024];
  if (read_at(media, alt, header, 1024) != 0 || !fil_score_matches(dmg_hfsp_score(ctx, header)))
    return;
  cbr_raise_fence(cbr, alt + 1024);
  ctx->subtype = kVerifiedMap;
}

int dmg_find_end(Context_dmg* ctx, Media* media, FsContext* cbr) {
  const int64_t start = ctx->start;
  const uint16_t kind = ctx->subtype;
  const bool raw = kind == 0 || kind == 1 || kind == 5 || kind == 6;
  const int64_t media_end = media_get_size(media);
  int64_t limit = ctx->max_file_size > 0 && ctx->max_file_size < media_end - start
                      ? start + ctx->max_file_size
                      : media_end;
  if (kind == kEncrypted1) {
    if (ctx->length <= 0 || ctx->length > media_end - start) return 2;
    ctx->end = start + ctx->length;
    cbr_raise_fence(cbr, ctx->end);
    return 0;
  }
  std::vector<uint8_t> head(kHeaderRead, 0);
  const int64_t available = media_end - start;
  const int32_t n = available < kHeaderRead ? int32_t(available) : kHeaderRead;
  if (n < 512) return 2;
  int rc = read_at(media, start, head.data(), n);
  if (rc != 0) return rc;
  const int64_t keep_start = ctx->start;
  if (!fil_score_matches(dmg_match_start(ctx, head.data(), n)) || ctx->subtype != kind)
    return 2;
  ctx->start = keep_start;
  if (raw && ctx->length != 0 && start + ctx->length + 16384 < limit)
    limit = start + ctx->length + 16384;
  const span* next =
      cbr_next_start(cbr, ctx->paths, start, limit, kCbrStrongPoints, nullptr);
  const bool next_found = next && next->start > start && next->start < limit;
  ctx->end = next_found ? next->start : limit;
  // A weak start's trailer is looked for only up to the next strong start: a bzip2 or zlib
  // file that is no image then costs a read of its own bytes, not of the size limit. (An
  // image whose resource list starts on a sector is found again from that list.)
  if (ctx->confirm) return dmg_confirm_trailer(ctx, media, cbr, ctx->end);
  if (media_seek(media, start + n) != 0) return 2;
  switch (kind) {
    case kSparse:
      return dmg_find_sparse(ctx, media, cbr, head.data());
    case kBareHfsPlus:
      return dmg_find_bare(ctx, media, cbr, head.data() + 0);
    case kEncrypted2: {
      const int64_t size = int64_t(read_be64(head.data() + 56));
      const int64_t offset = int64_t(read_be64(head.data() + 64));
      if (size <= 0 || offset <= 0 || size > media_end || offset > media_end - size) return 2;
      const int64_t e = start + size + offset;
      if (e > media_end || (next_found && e > next->start)) return 2;
      ctx->end = e;
      cbr_raise_fence(cbr, e);
      return 0;
    }
    default:
      break;
  }
  if (raw) {
    rc = dmg_partition_pass(ctx, media, cbr, head.data());
    if (rc != 1) return rc;
    if (media_seek(media, start + n) != 0) return 2;
  }
  if (kind >= 1 && kind <= 7) {
    const int64_t end = koly_search(ctx, media, ctx->end);
    if (end > 0) {
      ctx->end = end;
      cbr_raise_fence(cbr, end);
      span* s = cbr_current_span(cbr);
      if (s && opens_as_udif(media, start, end)) s->state |= SPAN_STATE_COMPLETE;
      return 0;
    }
    if (kind == kPartitionMap) dmg_map_fallback(ctx, media, cbr, limit);
  }
  return 0;
}

int dmg_parse(FilModule* module) {
  auto* ctx = static_cast<Context_dmg*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear_parse();
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  const uint16_t kind = s->subtype;
  const uint32_t words0 = s->words[0];
  s->start = ctx->start = ctx->capture = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kDmgId;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->subtype = kind;
  if (kind == kEncrypted1) ctx->length = words0;
  rc = dmg_find_end(ctx, media, cbr);
  ctx->bands.clear();
  // A size taken from a header (a partition map's block count, a sparse image's bands) may
  // run past a medium that holds only part of the image: the file keeps what is there.
  const int64_t media_end = media_get_size(media);
  if (rc == 0 && ctx->end > media_end) ctx->end = media_end;
  if (rc == 0 && ctx->end <= ctx->start) rc = 2;
  if (rc == 0) {
    s->start = ctx->start;
    s->end = ctx->end;
    s->subtype = ctx->subtype;
    if (ctx->confirm) s->state |= SPAN_STATE_COMPLETE;
    cbr_write_span(cbr);
    if (ctx->starts) ++*ctx->starts;
  }
  ctx->clear_parse();
  return rc;
}

int dmg_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_dmg*>(module);
  if (!ctx->out) dmg_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "%s-%s.%s", kind_prefix(s->subtype),
                fm_out_node_seq_text(ctx->out), kind_ext(s->subtype));
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void dmg_set_hfs_readers(const dmg_hfs_readers* readers) { g_hfs = readers ? *readers : dmg_hfs_readers{}; }

void dmg_init() {
  auto* ctx = fil_module_find_or_new<Context_dmg>(kDmgId);
  if (!ctx) return;
  ctx->start_filter = dmg_start_filter;
  ctx->match = dmg_match;
  ctx->zero_inert = 1;  // what a match of zeros sets, the next match and the parse set again
  ctx->parse = dmg_parse;
  ctx->name_file = dmg_name_file;
  ctx->identify = dmg_identify;
  ctx->reload_settings = dmg_load_settings;
  ctx->prepare = dmg_prepare;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = dmg_report;
  ctx->list_extensions = dmg_list_extensions;
  for (int kind = 0; kind <= 12; ++kind) {
    char path[64];
    const int shown = kind >= 4 && kind <= 7 ? 0 : kind;
    std::snprintf(path, sizeof path, "Archives/DMG/%s.%s", kind_prefix(shown), kind_ext(shown));
    fm_path_register_subtype(ctx, localize_path(path), kind);
  }
  if (!ctx->paths) fil_module_add_path(ctx, "hfs");
  dmg_load_settings(ctx);
}
