// The compressed archives module: bzip2 streams, gzip members, the old gzip form, RAR
// archives, iWork '05-'08 documents whose main part is a gzip-compressed XML file, and tar
// archives (POSIX ustar and GNU).
//
// A bzip2 stream ends at its end-of-stream marker, searched at every bit alignment; a gzip
// member ends exactly where its deflate data and trailer end, found by inflating it (the
// first inflated bytes tell an iWork document from a plain gzip file); a member that does
// not inflate ends where its blocks stop looking compressed, flagged damaged. Every search
// and inflate reads at most up to the candidate's limit (its kind's size limit, lowered to
// the next strong start), and an inflate stops after a fixed amount of output.
//
// A tar archive is walked member by member: a 512-byte header whose checksum must hold, then
// its data rounded up to whole blocks. It ends after the two zero blocks of its end marker and
// the zero padding of its last record (tar writes whole records of 20 blocks); a header that
// does not hold, or a member that runs past the limit, ends it before that member, flagged
// damaged. Its walk is not cut at other files' starts: members hold whole files of any kind,
// and every header on the way is checked.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

constexpr uint32_t kArchivesId = fm_code("zip ");
constexpr int kKinds = 11;
constexpr int kTar = 10;
constexpr int64_t kDefaultMax = 0xA00000;
// Inflated bytes one gzip candidate may produce before it counts as not inflating.
constexpr int64_t kInflateOutputBudget = int64_t(256) << 20;
constexpr int64_t kTarDefaultMax = int64_t(8) << 30;
constexpr int kTarBlock = 512;
constexpr int64_t kTarRecord = 20 * kTarBlock;

struct KindRow {
  const char* settings;  // null: not a kind of its own
  const char* title;
  const char* counter;
  const char* format;
  const char* prefix;
  const char* ext;
};
const KindRow kRows[kKinds] = {
    {"Archives/ZIP/A.bz2", "Built-in BZIP2 module", "BZ2 starts", "%u", "Z", "bz2"},
    {"Archives/ZIP/A.gz", "Built-in GZIP module", "GZ starts", "%lu", "Z", "gz"},
    {"Archives/ZIP/B.gz", "Built-in Old GZIP module", "Old GZ starts", "%lu", "Z", "gz"},
    {nullptr, nullptr, nullptr, nullptr, "Z", "gz"},
    {nullptr, nullptr, nullptr, nullptr, "Z", "gz"},
    {nullptr, nullptr, nullptr, nullptr, "Z", "gz"},
    {"Archives/RAR/R.rar", "Built-in RAR module", "RAR starts", "%lu", "R", "rar"},
    {"Documents/iWork/Pages", "Built-in iWork '05-'08 Pages module", "Pages starts", "%lu", "", "pages"},
    {"Documents/iWork/Numbers", "Built-in iWork '05-'08 Numbers module", "Numbers starts", "%lu", "",
     "numbers"},
    {"Documents/iWork/Keynote", "Built-in iWork '05-'08 Keynote module", "Keynote starts", "%lu", "",
     "key"},
    {"Archives/TAR/A.tar", "Built-in TAR module", "TAR starts", "%lu", "T", "tar"},
};

struct Context_zip : FilModule {
  uint8_t kind_enabled[kKinds] = {};
  int64_t kind_max_file_size[kKinds] = {};
  uint32_t* kind_starts[kKinds] = {};
  int any_enabled = 0;
  fm_out_node* kind_nodes[kKinds] = {};
  // The settings the fields above were read at.
  FmSettingsStamp settings_at;
  DynArray* gz_paths = nullptr;
  int64_t name_offset = 0;
  int64_t limit = 0;
  int kind = 0;

  ~Context_zip() override { dynarray_release(&gz_paths); }
};

// The end-of-stream and block magics of bzip2, each shifted left by 0 to 7 bits: patterns
// 0-7 blocks, 8-15 the end of the stream.
struct Bzip2Patterns {
  uint32_t value[16] = {};
  bool first[256] = {};
  Bzip2Patterns() {
    for (int s = 0; s < 8; ++s) {
      value[s] = uint32_t((0x314159265359ull << s) >> 16);
      value[8 + s] = uint32_t((0x177245385090ull << s) >> 16);
    }
    for (uint32_t v : value) first[v >> 24] = true;
  }
};
const Bzip2Patterns kBzip2;

// A tar numeric field: octal (leading blanks, digits, then blanks or NULs), or the base-256
// form GNU tar writes for large values. The value, or -1.
int64_t tar_number(const uint8_t* field, int length) {
  if (field[0] & 0x80) {
    if (field[0] != 0x80) return -1;  // negative, or too large
    int64_t value = 0;
    for (int i = 1; i < length; ++i) {
      if (value > (INT64_MAX >> 8)) return -1;
      value = (value << 8) | field[i];
    }
    return value;
  }
  int i = 0;
  while (i < length && field[i] == ' ') ++i;
  int64_t value = 0;
  int digits = 0;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    if (value > (INT64_MAX >> 3)) return -1;
    value = value * 8 + (field[i] - '0');
  }
  if (digits == 0) return -1;
  for (; i < length; ++i)
    if (field[i] != ' ' && field[i] != 0) return -1;
  return value;
}

// A tar member header (512 bytes): the "ustar" magic, a name, and a checksum that holds (the
// sum of the header's bytes with the checksum field counted as blanks).
bool tar_header_ok(const uint8_t* h) {
  if (std::memcmp(h + 257, "ustar", 5) != 0 || h[0] == 0) return false;
  const int64_t stored = tar_number(h + 148, 8);
  if (stored < 0) return false;
  int64_t sum = 0;
  for (int i = 0; i < kTarBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == stored;
}

bool tar_zero_block(const uint8_t* b) {
  for (int i = 0; i < kTarBlock; ++i)
    if (b[i] != 0) return false;
  return true;
}

uint32_t archive_test(const uint8_t* d, int length, int* kind) {
  if (length >= 10 && std::memcmp(d, "BZh", 3) == 0) {
    *kind = 0;
    return std::memcmp(d + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ? 0x480048 : 0x180018;
  }
  if (length >= 10 && d[0] == 0x1F && d[1] == 0x8B && d[2] == 8 && d[3] < 32 &&
      (d[8] == 0 || d[8] == 2 || d[8] == 4) && (d[9] <= 13 || d[9] == 255)) {
    *kind = 1;
    return 0x280028;
  }
  if (length >= 3 && d[0] == 0x1F && d[1] == 0x9E && d[2] == 8) {
    *kind = 2;
    return 0x180018;
  }
  if (length >= 6 && std::memcmp(d, "Rar!\x1A\x07", 6) == 0) {
    *kind = 6;
    return 0x300030;
  }
  if (length >= kTarBlock && tar_header_ok(d)) {
    *kind = kTar;
    return 0x300030;
  }
  return 0x300000;
}

// The bytes every kind's test starts from: the first byte of the compressed kinds and RAR,
// the magic's first letter of a tar header. Nearly every block of other data fails here.
bool archives_gate(const uint8_t* d, int length) {
  if (length >= 3 && (d[0] == 'B' || d[0] == 0x1F || d[0] == 'R')) return true;
  return length >= kTarBlock && d[257] == 'u';
}

uint32_t archives_match_start(FilModule* module, const uint8_t* data, int length) {
  auto* ctx = static_cast<Context_zip*>(module);
  return archive_test(data, length, &ctx->kind);
}

int archives_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_zip*>(module);
  ctx->any_enabled = 0;
  ctx->max_file_size = 0;
  for (int k : {0, 1, 2, 6, 7, 8, 9, kTar}) {
    const KindRow& r = kRows[k];
    fm_node* node = fm_builtin_settings_node(r.settings, r.title);
    ctx->kind_enabled[k] = fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0;
    ctx->kind_max_file_size[k] =
        fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, k == kTar ? kTarDefaultMax : kDefaultMax, FM_GET_INHERIT);
    if (ctx->kind_enabled[k]) ctx->any_enabled = 1;
    ctx->max_file_size = std::max(ctx->max_file_size, ctx->kind_max_file_size[k]);
    find_add_display_var(r.counter, 6, cbr_display_name(), r.format, &ctx->kind_starts[k]);
  }
  ctx->kind_nodes[0] = ctx->kind_nodes[1] = ctx->kind_nodes[2] =
      fm_builtin_out_node(cbr_category_archives(), "ZIP");
  ctx->kind_nodes[6] = fm_builtin_out_node(cbr_category_archives(), "RAR");
  ctx->kind_nodes[kTar] = fm_builtin_out_node(cbr_category_archives(), "TAR");
  if (!ctx->gz_paths) {
    ctx->gz_paths = dynarray_new(0, 0);
    if (fm_path_entry* entry = fm_path_register_subtype(ctx, localize_path("Archives/ZIP/A.gz"), 0))
      fm_path_list_add_entry(ctx->gz_paths, entry);
  }
  ctx->settings_at.take();
  return 0;
}

int archives_reset(FilModule* module) {
  auto* ctx = static_cast<Context_zip*>(module);
  fm_builtin_reset_counters(ctx->kind_starts, std::size(ctx->kind_starts));
  return 0;
}

int archives_prepare(FilModule* module) {
  auto* ctx = static_cast<Context_zip*>(module);
  if (ctx->settings_at.stale()) archives_load_settings(module);
  return archives_reset(module);
}

void archives_report(FilModule* module, DynArray* list, int) {
  auto* ctx = static_cast<Context_zip*>(module);
  fm_builtin_report_counters(module, ctx->kind_starts, std::size(ctx->kind_starts), list);
}

void archives_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.zip", "*.bz2", "*.rar", "*.tar", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

int archives_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  int kind = 0;
  const uint32_t score = data ? archive_test(data, length, &kind) : 0;
  // The module's own switch stays off (its kinds carry theirs), so results are flagged.
  return fm_builtin_identify(module, score, "Archives/ZIP", results);
}

int archives_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_zip*>(module);
  if (!ctx->any_enabled || !fm_module_media(module)) return 0;
  int kind = 0;
  const uint32_t score = archive_test(data, length, &kind);
  if (!fil_score_matches(score) || !ctx->kind_enabled[kind]) return 0;
  FsContext* cbr = fm_module_cbr(module);
  if (span* s = cbr_current_span(cbr)) {
    s->state = SPAN_STATE_STARTED;
    s->start = s->end = position;
    s->fm_id = kArchivesId;
    s->subtype = uint16_t(kind);
    s->score = score;
    cbr_write_span(cbr);
  }
  if (ctx->kind_starts[kind]) ++*ctx->kind_starts[kind];
  return 1;
}

// ---- bzip2 ----

struct Bzip2Search {
  int64_t base = 0;  // medium offset of the first byte fed
  int64_t fed = 0;
  uint32_t window = 0;
  int64_t end = -1;
  int64_t fence = -1;
};

bool bzip2_piece(const uint8_t* data, int32_t length, int64_t, void* context) {
  auto* s = static_cast<Bzip2Search*>(context);
  for (int32_t i = 0; i < length; ++i) {
    s->window = s->window << 8 | data[i];
    ++s->fed;
    if (s->fed < 4 || !kBzip2.first[s->window >> 24]) continue;
    for (int p = 0; p < 16; ++p) {
      if (s->window != kBzip2.value[p]) continue;
      const int64_t m = s->base + s->fed - 4;  // first byte of the match
      if (p >= 8) {
        s->end = m + 10;
        return false;
      }
      s->fence = m + 6;
    }
  }
  return true;
}

int bzip2_end(Context_zip* ctx, Media* media, FsContext* cbr, int64_t start, int64_t* end) {
  // The search starts right after the stream header: a small stream's marker lies in its
  // first block of the medium.
  Bzip2Search search;
  search.base = start + 4;
  if (media_seek(media, search.base) != 0) return 2;
  const int rc = fm_consume(media, ctx->limit - search.base, bzip2_piece, &search);
  if (search.fence > 0) cbr_raise_fence(cbr, search.fence);
  if (rc == -5) return rc;
  if (search.end < 0 || search.end > ctx->limit) return 2;
  cbr_raise_fence(cbr, search.end);
  *end = search.end;
  return 0;
}

// ---- gzip ----

struct Inflate {
  z_stream z{};
  bool done = false;
  bool failed = false;
  int64_t output = 0;
  uint8_t head[512] = {};
  int head_length = 0;
};

bool inflate_piece(const uint8_t* data, int32_t length, int64_t, void* context) {
  auto* f = static_cast<Inflate*>(context);
  f->z.next_in = const_cast<uint8_t*>(data);
  f->z.avail_in = uInt(length);
  uint8_t out[32768];
  while (f->z.avail_in > 0) {
    f->z.next_out = out;
    f->z.avail_out = sizeof out;
    const int rc = inflate(&f->z, Z_NO_FLUSH);
    const int produced = int(sizeof out - f->z.avail_out);
    if (f->head_length < 512) {
      const int n = std::min(produced, 512 - f->head_length);
      std::memcpy(f->head + f->head_length, out, size_t(n));
      f->head_length += n;
    }
    f->output += produced;
    if (rc == Z_STREAM_END) {
      f->done = true;
      return false;
    }
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || f->output > kInflateOutputBudget) {
      f->failed = true;
      return false;
    }
    if (rc == Z_BUF_ERROR && produced == 0) break;
  }
  return true;
}

bool gzip_block_is_data(const uint8_t* b) {
  int counts[256] = {};
  for (int i = 0; i < 256; ++i)
    if (++counts[b[i]] >= 64) return false;
  return true;
}

// The name in a member header's block (FNAME), or empty; false when the name looks like
// no name (more than 3 of its bytes outside printable ASCII).
bool header_name(const uint8_t* b, int length, char* name, size_t size) {
  name[0] = '\0';
  if (!(b[3] & 8)) return true;
  int at = 10;
  if (b[3] & 4) at = 12 + read_le16(b + 10);
  int bad = 0, n = 0;
  for (int i = at; i < length && i <= 73; ++i) {
    if (b[i] < 0x20 || b[i] > 0x7E) ++bad;
    if (b[i] == 0) break;
    ++n;
  }
  if (bad > 3) return false;
  if (at < length) std::snprintf(name, size, "%.*s.gz", std::min(n, length - at), reinterpret_cast<const char*>(b + at));
  return true;
}

int gzip_end(Context_zip* ctx, Media* media, FsContext* cbr, int64_t start, int64_t* end, bool* damaged) {
  uint8_t first[512];
  const int32_t want = int32_t(std::min<int64_t>(512, media_get_size(media) - start));
  if (want < 18 || media_seek(media, start) != 0 || fm_read(media, first, want) != 0) return 2;
  const uint32_t mtime = read_le32(first + 4);
  if (int64_t(mtime) > int64_t(std::time(nullptr)) + 7776000) return 2;
  char name[96];
  if (header_name(first, want, name, sizeof name) && name[0]) {
    const int64_t offset = cbr_add_name(cbr, name);
    if (offset > 0) ctx->name_offset = offset;
  }
  // The member, inflated: its end is exact.
  Inflate f;
  if (inflateInit2(&f.z, 15 + 16) != Z_OK) return 2;
  if (media_seek(media, start) == 0) fm_consume(media, ctx->limit - start, inflate_piece, &f);
  const int64_t consumed = int64_t(f.z.total_in);
  inflateEnd(&f.z);
  if (f.done) {
    *end = start + consumed;
    cbr_raise_fence(cbr, *end);
    static const char kXml[] = "<?xml version=\"1.0\"?>";
    ctx->kind = 1;
    if (f.head_length == 512 && std::memcmp(f.head, kXml, sizeof kXml - 1) == 0) {
      const char* text = reinterpret_cast<const char*>(f.head);
      auto has = [&](const char* what) {
        return std::search(text, text + 512, what, what + std::strlen(what)) != text + 512;
      };
      if (has("sl:document")) ctx->kind = 7;
      else if (has("ls:document")) ctx->kind = 8;
      else if (has("key:presentation")) ctx->kind = 9;
    }
    return 0;
  }
  // A member that does not inflate ends where its blocks stop looking compressed.
  *damaged = true;
  ctx->kind = 1;
  int64_t pos = start;
  int64_t capture = start;
  int headers = 0;
  uint8_t block[512];
  while (pos + 512 <= ctx->limit) {
    if (media_seek(media, pos) != 0 || fm_read(media, block, 512) != 0) break;
    pos += 512;
    if (block[0] == 0x1F && block[1] == 0x8B && block[2] == 8 &&
        int64_t(read_le32(block + 4)) <= int64_t(std::time(nullptr)) + 7776000) {
      ++headers;
      capture = pos;
      continue;
    }
    if (!gzip_block_is_data(block)) break;
  }
  if (headers == 0) return 2;
  cbr_raise_fence(cbr, capture);
  *end = pos;
  return 0;
}

// ---- RAR ----

int rar_end(Context_zip* ctx, Media* media, FsContext* cbr, int64_t start, const uint8_t* first, int64_t* end) {
  const uint16_t h = read_le16(first + 12);
  if (h > 255) return 2;
  uint8_t b[512];
  const int64_t at = start + h + 14;
  const int32_t n1 = int32_t(std::min<int64_t>(512, media_get_size(media) - at));
  if (n1 < 32 || media_seek(media, at) != 0 || fm_read(media, b, n1) != 0) return 2;
  const uint32_t packed = read_le32(b);
  const uint16_t n = read_le16(b + 19);
  if (n > 255 || 25 + n > n1) return 2;
  if (n > 0) {
    char name[300];
    std::snprintf(name, sizeof name, "%.*s.rar", int(n), reinterpret_cast<const char*>(b + 25));
    const int64_t offset = cbr_add_name(cbr, name);
    if (offset > 0) ctx->name_offset = offset;
  }
  const int64_t q = start + h + n + int64_t(packed);
  if (q >= ctx->limit) return 2;
  const int32_t n2 = int32_t(std::min<int64_t>(512, media_get_size(media) - q));
  if (n2 < 512 || media_seek(media, q) != 0 || fm_read(media, b, n2) != 0) return 2;
  int offset = 508;
  for (int i = 0; i <= 507; ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 0) {
      offset = i;
      break;
    }
  }
  *end = q + 4 + offset;
  return 0;
}

// ---- tar ----

int tar_end(Media* media, FsContext* cbr, int64_t start, int64_t limit, int64_t* end, bool* damaged) {
  uint8_t block[kTarBlock];
  int64_t position = start;
  int64_t marker_end = -1;
  // Every step advances by at least one block and stays below the limit.
  for (int64_t steps = 0; limit - position >= kTarBlock; ++steps) {
    if ((steps & 1023) == 0 && progress_cancel_requested()) return -5;
    if (media_seek(media, position) != 0 || fm_read(media, block, kTarBlock) != 0) break;
    if (tar_zero_block(block)) {
      if (position == start) return 2;
      // The end marker: two zero blocks (a lone one at the limit is taken as it).
      marker_end = position + kTarBlock;
      if (limit - marker_end >= kTarBlock && media_seek(media, marker_end) == 0 &&
          fm_read(media, block, kTarBlock) == 0 && tar_zero_block(block))
        marker_end += kTarBlock;
      break;
    }
    if (!tar_header_ok(block)) break;
    int64_t size = tar_number(block + 124, 12);
    if (size < 0) break;
    // Links, devices, folders and FIFOs store no data whatever their size field says.
    if (block[156] >= '1' && block[156] <= '6') size = 0;
    const int64_t blocks = size / kTarBlock + (size % kTarBlock ? 1 : 0);
    if (blocks > (limit - position) / kTarBlock - 1) break;
    position += kTarBlock * (1 + blocks);
  }
  if (marker_end < 0) {
    // No end marker: the archive ends after its last whole member.
    if (position == start) return 2;
    *end = position;
    *damaged = true;
  } else {
    *end = marker_end;
    // The zero padding of the last record belongs to the archive.
    const int64_t padded = start + (marker_end - start + kTarRecord - 1) / kTarRecord * kTarRecord;
    int64_t at = marker_end;
    while (at < padded && limit - at >= kTarBlock && media_seek(media, at) == 0 &&
           fm_read(media, block, kTarBlock) == 0 && tar_zero_block(block))
      at += kTarBlock;
    if (at == padded) *end = padded;
  }
  cbr_raise_fence(cbr, *end);
  return 0;
}

int archives_find_end(Context_zip* ctx, Media* media, FsContext* cbr, int64_t* end, bool* damaged) {
  const int64_t start = media_get_byte_pos(media);
  const int64_t stop = media_get_size(media);
  uint8_t first[512];
  const int32_t want = int32_t(std::min<int64_t>(512, stop - start));
  int rc = fm_read(media, first, want);
  if (rc != 0) return rc;
  int kind = 0;
  if (!fil_score_matches(archive_test(first, want, &kind))) return 2;
  ctx->kind = kind;
  const int64_t max = ctx->kind_max_file_size[kind] > 0 ? ctx->kind_max_file_size[kind] : ctx->max_file_size;
  ctx->limit = max > 0 && start <= stop - max ? start + max : stop;
  if (kind == kTar) return tar_end(media, cbr, start, ctx->limit, end, damaged);
  const span* next = cbr_next_start(cbr, kind == 1 ? ctx->gz_paths : nullptr, start, ctx->limit, 32, nullptr);
  if (next && next->start > start && next->start < ctx->limit) ctx->limit = next->start;
  *end = ctx->limit;
  switch (kind) {
    case 0:
      return bzip2_end(ctx, media, cbr, start, end);
    case 1:
      return gzip_end(ctx, media, cbr, start, end, damaged);
    case 6:
      return rar_end(ctx, media, cbr, start, first, end);
    default:
      cbr_raise_fence(cbr, std::min(start + 512, ctx->limit));
      return 0;
  }
}

int archives_parse(FilModule* module) {
  auto* ctx = static_cast<Context_zip*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->name_offset = 0;
  ctx->limit = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kArchivesId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  int64_t end = 0;
  bool damaged = false;
  const int r = archives_find_end(ctx, media, cbr, &end, &damaged);
  if (r == 0 && end > s->start) {
    s->end = end;
    s->subtype = uint16_t(ctx->kind);
    if (damaged) s->state |= SPAN_STATE_DAMAGED;
    else if (ctx->kind != 2) s->state |= SPAN_STATE_COMPLETE;
    if (ctx->name_offset > 0) s->words[0] = uint32_t(ctx->name_offset);
    cbr_write_span(cbr);
    if (ctx->kind_starts[ctx->kind]) ++*ctx->kind_starts[ctx->kind];
  }
  ctx->name_offset = 0;
  ctx->limit = 0;
  return r;
}

int archives_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_zip*>(module);
  if (!ctx->kind_nodes[0]) archives_load_settings(module);
  const int kind = s->subtype;
  char name[512] = {};
  fm_out_node* node = nullptr;
  if (kind >= 7 && kind <= 9) {
    static const char* const kApp[] = {"Pages", "Numbers", "Keynote"};
    fm_out_node* iwork = fm_builtin_out_node(cbr_category_documents(), "iWork");
    fm_out_node* app = iwork ? fm_out_child(iwork, kApp[kind - 7]) : nullptr;
    if (app) {
      char folder[64];
      std::snprintf(folder, sizeof folder, "Untitled-%s.%s", fm_out_node_seq_text(app), kRows[kind].ext);
      node = fm_out_child(app, folder);
      fm_out_node_advance(app);
      std::snprintf(name, sizeof name, "%s", kind == 9 ? "index.apxl.gz" : "index.xml.gz");
    }
  }
  if (!node) {
    const bool known = (kind >= 0 && kind < 7) || kind == kTar;
    node = known && ctx->kind_nodes[kind] ? ctx->kind_nodes[kind] : ctx->kind_nodes[0];
    std::snprintf(name, sizeof name, "%s-%s.%s", known ? kRows[kind].prefix : "unknown",
                  fm_out_node_seq_text(node), known ? kRows[kind].ext : "unk");
  }
  char stored[512];
  if (s->words[0] != 0 && cbr_read_name(fm_module_cbr(module), s->words[0], stored, sizeof stored) == 0 &&
      stored[0])
    std::snprintf(name, sizeof name, "%s", stored);
  return fm_out_add_file(node, name, s);
}

}  // namespace

void zip_init() {
  auto* ctx = fil_module_find_or_new<Context_zip>(kArchivesId);
  if (!ctx) return;
  ctx->match = archives_match;
  ctx->block_gate = archives_gate;
  ctx->match_start = archives_match_start;
  ctx->parse = archives_parse;
  ctx->name_file = archives_name_file;
  ctx->identify = archives_identify;
  ctx->reset = archives_reset;
  ctx->prepare = archives_prepare;
  ctx->report = archives_report;
  ctx->list_extensions = archives_list_extensions;
  // No first-bytes filter: a tar header starts with its first member's name, any byte.
  ctx->reload_settings = archives_load_settings;
  ctx->enabled = 0;
  for (int k = 0; k < kKinds; ++k) fm_path_register_subtype(ctx, localize_path("Archives/ZIP"), k);
  archives_load_settings(ctx);
}
