// The InDesign module ('indd'): documents found by their master page, sized from the page
// count and the XMP packet after the pages, and page-structured "DOCUMENT" databases sized
// from their page counts.
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

// indd_score tells two layouts apart and notes which in the module's subtype; indd_parse later
// picks the matching end finder from the span's subtype. indd_master_end follows the page count to
// the XMP packet, while indd_document_end checks pages up to a stated total. Both read through
// read_at, leave the result in the context's end and set the fence. indd_parse copies that end to
// the span and writes it only on success.
constexpr uint32_t kInddId = fm_code("indd");
constexpr uint8_t kMasterPage[12] = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5,
                                     0xBD, 0x31, 0xEF, 0xE7};
constexpr int64_t kPage = 4096;

struct Context_indd : FilModule {
  fm_out_node* out = nullptr;
};

// Besides scoring, this sets module->subtype: 1 for a master page, 0 for a "DOCUMENT" database. A
// failed score leaves the earlier value in place.
uint32_t indd_score(FilModule* module, const uint8_t* d, int length) {
  // The "DOCUMENT" mark fills bytes 92 to 99, so 100 bytes are needed before it can be compared.
  if (!d || length < 100) return fil_score(0, 96);
  if (std::memcmp(d, kMasterPage, 12) == 0) {
    module->subtype = 1;
    return fil_score(96, 96);
  }
  if (!d[0] && !d[1] && !d[4] && !d[5] && !d[6] && d[7] == 'V' &&
      std::memcmp(d + 92, "DOCUMENT", 8) == 0) {
    module->subtype = 0;
    return fil_score(112, 112);
  }
  return fil_score(0, 96);
}

int indd_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_indd*>(module);
  fm_node* node = fm_builtin_settings_node("Documents/InDesign/InDesign.indd", "Built-in InDesign module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0);
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 10737418240LL, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "INDD starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_documents(), "INDD");
  return 0;
}

int indd_prepare(FilModule* module) {
  indd_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

// The first eight bytes of a master page, or of a document: zeros but bytes 2 and 3 (any),
// then 'V'. Byte 7 keeps sectors of zeros, half of many media, from the module.
void indd_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 7 || position == 2 || position == 3) return;
  std::memset(allowed, 0, 256);
  // One filter serves both layouts, so a position allows two values, such as 0x06 or 0 at position
  // 0. Bytes are judged one by one and mixtures of the layouts get through; indd_score compares
  // the whole pattern.
  allowed[kMasterPage[position]] = 1;
  allowed[position == 7 ? uint8_t('V') : 0] = 1;
}

int indd_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!module->enabled || !fm_module_media(module)) return 0;
  const uint32_t score = indd_score(module, data, length);
  if (!fil_score_matches(score)) return 0;
  return fm_builtin_record_start(module, score, position);
}

int indd_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, indd_score(module, data, length), "Documents/InDesign", results);
}

void indd_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.indd", "*.INDD", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

int read_at(Media* media, int64_t offset, void* buffer, int32_t n) {
  // Comparing with what remains avoids overflow in offset + n, and an offset past the end leaves a
  // negative remainder that is refused too. The -34 lets callers tell a range outside the media
  // from a read error.
  if (offset < 0 || n > media_get_size(media) - offset) return -34;
  const int rc = media_seek(media, offset);
  return rc != 0 ? rc : fm_read(media, buffer, n);
}

int indd_master_end(Context_indd* ctx, Media* media, FsContext* cbr) {
  const int64_t start = ctx->start;
  std::vector<uint8_t> head(288);
  int rc = read_at(media, start, head.data(), 288);
  if (rc != 0) return rc == -34 ? 2 : rc;
  const bool little = head[24] == 1;
  // The page count is read as little-endian whatever byte 24 says; that flag governs just the
  // packet length below.
  const int64_t pages = int64_t(read_le32(&head[280])) * kPage;
  uint8_t word[4];
  // A 32-byte header follows the pages, then a four-byte length, so the packet itself starts at
  // pages + 36.
  if (read_at(media, start + pages + 32, word, 4) != 0) return 2;
  const int64_t length = little ? read_le32(word) : read_be32(word);
  char text[33] = {};
  // The packet ends at pages + 36 + length, so this window opens 36 bytes before its end. A
  // closing <?xpacket end="w"?> of 19 bytes at the very end starts at byte 17 of the window, and
  // the 13 bytes searched for fit.
  if (read_at(media, start + pages + length, text, 32) != 0) return 2;
  if (!memmem(text, 32, "<?xpacket end", 13)) return 2;
  int64_t size = pages + length + 36;
  // Rounds up to a whole page: 10 pages and a 5000-byte packet give 40960 + 5036 = 45996, which
  // becomes 49152. An exact multiple stays as it is.
  if (size % kPage) size += kPage - size % kPage;
  ctx->end = start + size;
  if (ctx->end > media_get_size(media)) return 2;
  cbr_set_fence(cbr, ctx->end);
  return 0;
}

int indd_document_end(Context_indd* ctx, Media* media, FsContext* cbr) {
  const int64_t start = ctx->start;
  std::vector<uint8_t> head(1024);
  int rc = read_at(media, start, head.data(), 1024);
  if (rc != 0) return rc == -34 ? 2 : rc;
  // Counts are taken as signed, so one with its top bit set turns negative and fails the check
  // against 1024 below. With 10 pages in total and 8 used, total is 41984 and used is 33792.
  const int64_t total = int64_t(int32_t(read_be32(&head[52]))) * kPage + 1024;
  const int64_t used = int64_t(int32_t(read_be32(&head[36]))) * kPage + 1024;
  if (total < 1024 || used < 1024 || used > total || start + total > media_get_size(media))
    return 2;
  static const uint8_t kZero[16] = {};
  uint8_t sixteen[16];
  int64_t at = start + 1024;
  // A used page may not begin with 16 zero bytes. As used - 1024 is a multiple of kPage, the loop
  // leaves at exactly on start + used, where the next loop takes over.
  for (; at < start + used; at += kPage) {
    if (progress_cancel_requested()) return 2;
    if (read_at(media, at, sixteen, 16) != 0) return 2;
    if (std::memcmp(sixteen, kZero, 16) == 0) return 2;
  }
  std::vector<uint8_t> piece(static_cast<size_t>(kMediaMaxRequest));
  // Pages past the used ones must be zero throughout; one other byte means the counts do not
  // describe this data. When used equals total there is nothing to read.
  for (; at < start + total;) {
    if (progress_cancel_requested()) return 2;
    const int32_t n = start + total - at < kMediaMaxRequest ? int32_t(start + total - at)
                                                            : kMediaMaxRequest;
    if (read_at(media, at, piece.data(), n) != 0) return 2;
    for (int32_t i = 0; i < n; ++i)
      if (piece[size_t(i)]) return 2;
    at += n;
  }
  ctx->end = start + total;
  cbr_set_fence(cbr, ctx->end);
  return 0;
}

int indd_parse(FilModule* module) {
  auto* ctx = static_cast<Context_indd*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  // The start is read back after the seek, so span and context share the position the media really
  // stands at.
  s->start = ctx->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kInddId;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  rc = s->subtype != 0 ? indd_master_end(ctx, media, cbr) : indd_document_end(ctx, media, cbr);
  // On failure the span keeps end 0 and is not written, even if indd_master_end has already put a
  // value in ctx->end.
  if (rc != 0) return rc;
  s->end = ctx->end;
  s->type = fm_code("InDd");
  s->creator = fm_code("InDn");
  cbr_write_span(cbr);
  if (ctx->starts) ++*ctx->starts;
  return 0;
}

int indd_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_indd*>(module);
  if (!ctx->out) indd_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "InDesign%s.indd", fm_out_node_seq_text(ctx->out));
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void indd_init() {
  auto* ctx = fil_module_find_or_new<Context_indd>(kInddId);
  if (!ctx) return;
  ctx->start_filter = indd_start_filter;
  ctx->match = indd_match;
  ctx->parse = indd_parse;
  ctx->name_file = indd_name_file;
  ctx->identify = indd_identify;
  ctx->reload_settings = indd_load_settings;
  ctx->prepare = indd_prepare;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = indd_list_extensions;
  // Both subtypes that indd_score can set share one path, so the two layouts come under the same
  // file type.
  fm_path_register_subtype(ctx, localize_path("Documents/InDesign/InDesign.indd"), 0);
  fm_path_register_subtype(ctx, localize_path("Documents/InDesign/InDesign.indd"), 1);
  indd_load_settings(ctx);
}
