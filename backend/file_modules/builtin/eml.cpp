// The mail message modules: Internet messages stored as plain text ('eml ', named after
// their subject) and Apple Mail message files ('emlx': a length line, the message, then an
// XML property list).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/c_helpers.h"
#include "common/fs_helpers.h"

namespace {

// Recognises two kinds of stored mail by their opening header, finds where each one ends and names
// the result. For both, the match handler scores a block and records a start, and the parse
// handler seeks to the span's start, runs the find_end function and writes the span only when that
// returns 0. Plain mail ends where its text ends, while emlx takes its length from the first line
// and then looks for the closing tag of the property list. A plain mail's subject travels from the
// context through the name store to the span's words[0], which the naming handler reads back
// later.
constexpr uint32_t kEmlId = fm_code("eml ");
constexpr uint32_t kEmlxId = fm_code("emlx");
constexpr uint32_t kScoreMail = fil_score(48, 48);
constexpr uint32_t kScoreNone = fil_score(0, 48);
constexpr int kBlock = 512;
// The blank line that closes the mail header must fall within these six blocks, 3072 bytes, or
// eml_find_end gives the mail up.
constexpr int kHeaderBlocks = 6;

// Each entry ends in a colon and a space, and both take part in the comparison, so "Date:"
// followed directly by its value does not count. Letter case does not matter here.
const char* const kEmlHeaders[] = {
    "return-path: ", "received: ", "user-agent: ", "date: ", "to: ", "subject: ", "message-id: ",
    "envelope-to: ", "in-reply-to: ", "mime-version: ", "x-mozilla-status: ",
    "x-nav-timeoutprotection: ", "x-uniform-type-identifier: "};
// Compared byte for byte, unlike the list above, which is why Return-Path appears in two
// spellings.
const char* const kEmlxHeaders[] = {
    "Message-Id:",   "Envelope-to:", "In-Reply-To:",       "Return-Path:",
    "Return-path:",  "Mime-Version:", "Received:",         "X-Mozilla-Status:",
    "X-NAV-TimeoutProtection", "X-Uniform-Type-Identifier:", "Date:"};

struct eml_context : FilModule {
  fm_out_node* out = nullptr;
  // Holds the file name made from the subject only between eml_find_end and the end of eml_parse;
  // empty means that no usable subject was found.
  char name[256] = {};
};

struct Context_emlx : FilModule {
  // Both numbers are written by emlx_score as a side effect, even when it then finds no known
  // header, so they are valid only right after a score that matched.
  int32_t length = 0;
  int32_t header_offset = 0;
  fm_out_node* out = nullptr;
};

// ---- eml ----

// Whether the first byte can open one of the headers: every header name starts with one of
// these letters, and most blocks fail here.
bool eml_first_byte(uint8_t b) {
  // Setting bit 0x20 folds upper case onto lower case, so 'R' (0x52) is tested as 'r' (0x72).
  switch (b | 0x20) {
    case 'r': case 'u': case 'd': case 't': case 's': case 'm': case 'e': case 'i': case 'x':
      return true;
    default:
      return false;
  }
}

uint32_t eml_score(const uint8_t* data, int length) {
  if (!data || length < 1) return kScoreNone;
  if (!eml_first_byte(data[0])) return kScoreNone;
  for (const char* header : kEmlHeaders) {
    const size_t n = std::strlen(header);
    // The length test comes first so that a short buffer is never compared beyond its end.
    if (size_t(length) >= n && strncasecmp(reinterpret_cast<const char*>(data), header, n) == 0)
      return kScoreMail;
  }
  return kScoreNone;
}

// The deep scan's first-bytes filter: at each of the first eight positions only a byte that
// agrees (as strncasecmp compares) with that byte of some header, or any byte where some
// header is already shorter, can begin a mail.
void eml_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  for (const char* header : kEmlHeaders) {
    // The shortest header, "to: ", has four characters, so from position 4 on every byte is
    // allowed and only positions 0 to 3 really filter.
    if (std::strlen(header) <= size_t(position)) {
      std::memset(allowed, 1, 256);
      return;
    }
    const char h[2] = {header[position], 0};
    // Zero is left out because it would make an empty string of c; no header contains it.
    for (int v = 1; v < 256; ++v) {
      const char c[2] = {char(v), 0};
      if (strncasecmp(c, h, 1) == 0) allowed[v] = 1;
    }
  }
  if (position == 0)
    for (int v = 0; v < 256; ++v)
      if (!eml_first_byte(uint8_t(v))) allowed[v] = 0;
}

int eml_load_settings(FilModule* module) {
  auto* ctx = static_cast<eml_context*>(module);
  fm_node* node = fm_builtin_settings_node("Mail/EML/EML.EML", "Built-in EML module");
  // Without a settings node the enabled flag and size limit keep the values they had; the output
  // node is set either way.
  if (node) {
    ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
    ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 10485760, FM_GET_INHERIT);
    fm_builtin_bind_starts(ctx, "eml_starts", "%u");
  }
  ctx->out = fm_builtin_out_node(cbr_category_mail(), "EML");
  return 0;
}

int eml_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!module->enabled || !fm_module_media(module)) return 0;
  const uint32_t score = eml_score(data, length);
  if (!fil_score_matches(score)) return 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int eml_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  static_cast<eml_context*>(module)->name[0] = '\0';
  return fm_builtin_identify(module, eml_score(data, length), "Mail/EML", results);
}

void eml_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.eml", "*.EML", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Only 7-bit printable characters, tab, line feed and carriage return count as text. A zero byte
// ends a mail, and so does any byte from 0x80 up.
bool is_text(uint8_t c) { return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r'; }

// Walks the mail in 512-byte blocks up to the first byte that is not text, keeping the leading
// blocks so that the subject can be read from them. It returns 0 with ctx->end set, and 2 when
// there is no mail to keep, which includes a mail without a blank line after its header or without
// a subject.
int eml_find_end(eml_context* ctx, Media* media, FsContext* cbr) {
  const int64_t start = ctx->start;
  int64_t limit = start + ctx->max_file_size;
  if (limit > media_get_size(media)) limit = media_get_size(media);
  cbr_limit_next_start(cbr, start, kCbrStrongPoints, &limit);
  if (media_seek(media, start) != 0) return 2;
  const uint8_t* block = nullptr;
  if (media_get_bytes_full(media, &block, kBlock) != 0) return 2;
  if (!fil_score_matches(eml_score(block, kBlock))) return 2;
  // Only whole blocks are walked. With fewer than 512 bytes before the limit the count is 0, end
  // stays -1 and the result is 2.
  const int64_t count = (limit - start) / kBlock;
  std::vector<char> header(size_t(kHeaderBlocks) * kBlock + 1, '\0');
  int copied = 0;
  int64_t end = -1;
  // The first block was already read for the score, so each pass checks the block in hand and
  // fetches the next one at the bottom. A zero byte at offset 100 of the third block gives start +
  // 2 * 512 + 100 = start + 1124.
  for (int64_t i = 0; i < count; ++i) {
    for (int j = 0; j < kBlock; ++j) {
      if (!is_text(block[j])) {
        end = start + i * kBlock + j;
        break;
      }
    }
    // The copy is made before the loop can break, so a mail that ends inside its first block still
    // has its header searched. The copied block may hold bytes past the mail's end.
    if (copied < kHeaderBlocks) {
      std::memcpy(header.data() + size_t(copied) * kBlock, block, kBlock);
      ++copied;
    }
    if (end >= 0) break;
    if (i + 1 >= count) {
      end = start + (i + 1) * kBlock;
      break;
    }
    if (media_get_bytes_full(media, &block, kBlock) != 0) return 2;
  }
  if (end < 0) return 2;
  const char* text = header.data();
  const size_t text_size = size_t(copied) * kBlock;
  std::string view(text, text_size);
  // CRLF line ends are tried first and bare line feeds second; the kind that matched also decides
  // where the subject line stops.
  size_t header_end = view.find("\r\n\r\n");
  const char* line_end = "\r\n";
  if (header_end == std::string::npos) {
    header_end = view.find("\n\n");
    line_end = "\n";
  }
  if (header_end == std::string::npos) return 2;
  // This search respects letter case although eml_score does not, and the subject has to stand
  // before the blank line, so the same words in the body are not taken.
  const size_t subject = view.find("Subject: ");
  if (subject == std::string::npos || subject >= header_end) return 2;
  const size_t from = subject + 9;
  size_t to = view.find(line_end, from);
  if (to == std::string::npos) to = text_size;
  if (to > from) {
    char value[256] = {};
    // At most 249 bytes of the subject are kept, so with ".eml" and the terminator the name needs
    // 254 of its 256 bytes. An empty subject leaves the name empty and the mail is still kept.
    const size_t n = to - from < 249 ? to - from : 249;
    std::memcpy(value, text + from, n);
    value[n] = '\0';
    str_rtrim_end(value);
    if (value[0]) std::snprintf(ctx->name, sizeof ctx->name, "%.250s.%s", value, "eml");
  }
  if (end > limit) end = limit;
  ctx->end = end;
  cbr_set_fence(cbr, end);
  return 0;
}

int eml_parse(FilModule* module) {
  auto* ctx = static_cast<eml_context*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->name[0] = '\0';
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  // The start is read back from the medium after the seek, so the span and ctx->start hold the
  // position the walk really begins at.
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kEmlId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->start = s->start;
  rc = eml_find_end(ctx, media, cbr);
  if (rc != 0) {
    ctx->name[0] = '\0';
    return rc;
  }
  s->end = ctx->end;
  s->subtype = ctx->subtype;
  if (ctx->name[0]) {
    // The span keeps only the stored name's offset, since the context's buffer is cleared below
    // and reused for the next mail. This must come before cbr_write_span for the offset to be
    // written with the span.
    const int64_t offset = cbr_add_name(cbr, ctx->name);
    if (offset > 0) s->words[0] = uint32_t(offset);
  }
  cbr_write_span(cbr);
  if (ctx->starts) ++*ctx->starts;
  ctx->name[0] = '\0';
  return 0;
}

int eml_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<eml_context*>(module);
  if (!ctx->out) eml_load_settings(module);
  char name[256] = {};
  // An offset of 0 stands for no name. Then, or when the stored name cannot be read or is empty,
  // the file is called "M", the output node's sequence text and ".eml".
  if (s->words[0] == 0 ||
      cbr_read_name(fm_module_cbr(module), s->words[0], name, sizeof name) != 0 || !name[0]) {
    std::snprintf(name, sizeof name, "M%s.%s", fm_out_node_seq_text(ctx->out), "eml");
  }
  return fm_out_add_file(ctx->out, name, s);
}

// ---- emlx ----

uint32_t emlx_score(Context_emlx* ctx, const uint8_t* data, int length) {
  // Reads the decimal length line, then requires a known header right after it. "1234", six spaces
  // and a line feed give length 1234 and header_offset 11. The line feed must lie within the first
  // 16 bytes, so header_offset is at most 16 and the later subtraction from length cannot go
  // negative.
  if (!data || length < 16) return kScoreNone;
  int64_t value = 0;
  int line_feed = -1;
  for (int i = 0; i < 16; ++i) {
    const uint8_t c = data[i];
    if (c == ' ') continue;
    if (c == '\n') {
      line_feed = i;
      break;
    }
    if (c < '0' || c > '9') return kScoreNone;
    value = value * 10 + (c - '0');
    // Checking after every digit keeps value within 32 bits, so the next multiplication by ten
    // cannot overflow and the cast below loses nothing.
    if (ctx->max_file_size > 0 && value > ctx->max_file_size) return kScoreNone;
    if (value > INT32_MAX) return kScoreNone;
  }
  if (line_feed < 0 || value < 20) return kScoreNone;
  ctx->length = int32_t(value);
  ctx->header_offset = line_feed + 1;
  for (const char* header : kEmlxHeaders) {
    const size_t n = std::strlen(header);
    if (size_t(length - ctx->header_offset) >= n &&
        std::memcmp(data + ctx->header_offset, header, n) == 0)
      return kScoreMail;
  }
  return kScoreNone;
}

void emlx_start_filter(int position, uint8_t allowed[256]) {
  if (position > 1) return;
  std::memset(allowed, 0, 256);
  // A length below 20 is refused by emlx_score, so a start has at least two digits, and the filter
  // asks for them in the first two bytes.
  for (int v = '0'; v <= '9'; ++v) allowed[v] = 1;
}

int emlx_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_emlx*>(module);
  fm_node* node = fm_builtin_settings_node("Mail/AppleMail/Mail.emlx", "Built-in AppleMail EMLX");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 52428800, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "EMLX starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_mail(), "AppleMail");
  return 0;
}

int emlx_prepare(FilModule* module) {
  emlx_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

int emlx_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_emlx*>(module);
  if (!ctx->enabled || !fm_module_media(module)) return 0;
  const uint32_t score = emlx_score(ctx, data, length);
  if (!fil_score_matches(score)) return 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int emlx_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, emlx_score(static_cast<Context_emlx*>(module), data, length),
                             "Mail/AppleMail", results);
}

void emlx_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.emlx", "*.EMLX", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Expects the medium to stand at the file's start, where emlx_parse has just put it. Scoring the
// head again refreshes length and header_offset, which may hold values from another candidate.
int emlx_find_end(Context_emlx* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = media_get_byte_pos(media);
  uint8_t head[128];
  int rc = fm_read(media, head, 128);
  if (rc != 0) return rc == -34 ? 2 : rc;
  if (!fil_score_matches(emlx_score(ctx, head, 128))) return 2;
  // The property list begins right behind the message: length 1234 and header_offset 11 put it at
  // start + 1245. Finding the XML declaration exactly there confirms the length line.
  const int64_t p = start + ctx->header_offset + ctx->length;
  if (p >= media_get_size(media)) return 2;
  rc = media_seek(media, p);
  if (rc != 0) return rc;
  uint8_t xml[13];
  rc = fm_read(media, xml, 13);
  if (rc != 0) return rc == -34 ? 2 : rc;
  if (std::memcmp(xml, "<?xml version", 13) != 0) return 2;
  ctx->end = ctx->capture = p;
  static const char kClose[] = "</plist>\n";
  std::vector<uint8_t> chunk(4096);
  int64_t at = p + 13;
  // The closing tag is looked for in at most four chunks, 16384 bytes after the declaration's
  // first 13; past that, or at the medium's end, the result is 2.
  for (int c = 0; c < 4; ++c) {
    const int64_t left = media_get_size(media) - at;
    if (left <= 0) return 2;
    const int n = left < 4096 ? int(left) : 4096;
    rc = fm_read(media, chunk.data(), n);
    if (rc != 0) return rc;
    for (int i = 0; i < n && i < 4087; ++i) {
      // The second test keeps the nine-byte comparison inside the bytes just read, which matters
      // when the last chunk is short.
      if (chunk[size_t(i)] != '<' || i + 9 > n) continue;
      if (std::memcmp(chunk.data() + i, kClose, 9) == 0) {
        // The end includes the tag's line feed: a tag at index 100 of the first chunk ends the
        // file at p + 13 + 100 + 9 = p + 122.
        ctx->end = at + i + 9;
        cbr_set_fence(cbr, ctx->end);
        s->state |= SPAN_STATE_COMPLETE;
        return 0;
      }
    }
    at += n;
  }
  return 2;
}

int emlx_parse(FilModule* module) {
  auto* ctx = static_cast<Context_emlx*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->length = ctx->header_offset = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kEmlxId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  rc = emlx_find_end(ctx, media, cbr, s);
  if (rc != 0) return rc;
  s->end = ctx->end;
  s->subtype = 0;
  cbr_write_span(cbr);
  if (ctx->starts) ++*ctx->starts;
  ctx->length = ctx->header_offset = 0;
  return 0;
}

int emlx_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_emlx*>(module);
  if (!ctx->out) emlx_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "%s.%s", fm_out_node_seq_text(ctx->out), "emlx");
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

// Offers the plain mail header test outside the unnamed namespace without needing a module; the
// score is either 48 of 48 points or 0.
uint32_t eml_header_score(const uint8_t* data, int length) { return eml_score(data, length); }

void eml_init() {
  auto* ctx = fil_module_find_or_new<eml_context>(kEmlId);
  if (!ctx) return;
  ctx->match = eml_match;
  ctx->start_filter = eml_start_filter;
  ctx->parse = eml_parse;
  ctx->name_file = eml_name_file;
  ctx->identify = eml_identify;
  ctx->reload_settings = eml_load_settings;
  ctx->list_extensions = eml_list_extensions;
  // Settings are loaded at once, so the size limit and output node are set before a handler first
  // runs.
  eml_load_settings(ctx);
}

void emlx_init() {
  auto* ctx = fil_module_find_or_new<Context_emlx>(kEmlxId);
  if (!ctx) return;
  ctx->match = emlx_match;
  ctx->parse = emlx_parse;
  ctx->name_file = emlx_name_file;
  ctx->identify = emlx_identify;
  ctx->reload_settings = emlx_load_settings;
  ctx->start_filter = emlx_start_filter;
  ctx->prepare = emlx_prepare;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = emlx_list_extensions;
  fm_path_register_subtype(ctx, localize_path("Mail/AppleMail/Mail.emlx"), 0);
  emlx_load_settings(ctx);
}
