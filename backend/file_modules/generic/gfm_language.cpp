// The definition language: tokens, keys, the two pattern grammars, sizes, and the writers
// that turn bytes and sizes back into text.
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/output_naming.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"

namespace {

// Holds the latest failure message for every function here, so a new failure overwrites the one
// before. gfm_check_pattern, gfm_parse_line and the two text writers empty it before they work;
// the tokenizer and the pattern compilers do not, so after calling those directly only the return
// code tells whether the text is current.
char g_error[1024];

// The attribute lets the compiler check each call's arguments against its format string.
void set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_error, sizeof g_error, format, args);
  va_end(args);
}

// Cuts to size - 1 bytes and always terminates. The copy goes through a C string, so it also ends
// at the first zero byte in the text.
void copy_text(char* out, size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

// The cast matters: a char may be signed, and the ctype functions are undefined for negative
// values other than EOF.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// 1 to `most` hex digits and nothing else: the value.
bool hex_number(const char* text, int most, uint32_t* value) {
  // Callers pass at most 8 for `most`, which is what keeps the shifts below within 32 bits. On
  // refusal *value is left as it was.
  const size_t n = std::strlen(text);
  if (n < 1 || n > size_t(most)) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_hex(text[i])) return false;
    const char c = char(std::tolower(static_cast<unsigned char>(text[i])));
    // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 1 << 4 | 15 = 31.
    v = v << 4 | uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  *value = v;
  return true;
}

// A quoted token's bytes with the backslash escapes decoded.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) break;  // a trailing lone backslash is dropped
      c = text[++i];
      if (c == 'r') c = '\r';
      else if (c == 'n') c = '\n';
      else if (c == 't') c = '\t';
    }
    out += c;
  }
  return out;
}

// Compares exactly, case and final colon included; b is the optional short form of the key.
bool has_key(const std::string& key, const char* a, const char* b = nullptr) {
  return key == a || (b && key == b);
}

// Folder-like fields refuse separators.
bool check_separators(const std::string& value, const char* key) {
  if (value.find('/') != std::string::npos) {
    set_error("Illegal '/' character in %s field", key);
    return false;
  }
  if (value.find('\\') != std::string::npos) {
    set_error("Illegal '\\' character in %s field", key);
    return false;
  }
  return true;
}

// The first character lands in the top byte, so "TEXT" gives 0x54455854. The text must hold at
// least four bytes; the caller checks the length first.
uint32_t four_cc(const std::string& text) {
  return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 |
         uint32_t(uint8_t(text[2])) << 8 | uint32_t(uint8_t(text[3]));
}

// Shared by the three size keys. The flag records that the line was given, which keeps a given
// size of 0 distinct from no line at all.
int parse_size_line(gfm_definition* def, const std::vector<gfm_token>& tokens, const char* key,
                    int64_t* given, uint32_t flag) {
  if (tokens.size() < 2) {
    set_error("No size on %s line", key);
    return -1;
  }
  // A quoted size is turned into -1 so that it takes the same refusal as an unreadable one.
  const int64_t size = tokens[1].quoted ? -1 : gfm_parse_size(tokens[1].text.c_str());
  if (size < 0) {
    set_error("Missing or bad first argument to %s", key);
    return -1;
  }
  *given = size;
  def->line_flags |= flag;
  // Unquoted words after the size are ignored; a quoted one refuses the line.
  for (size_t i = 2; i < tokens.size(); ++i) {
    if (tokens[i].quoted) {
      set_error("Quoted string not allowed on %s line", key);
      return -1;
    }
  }
  return 0;
}

}  // namespace

// Returns the shared buffer itself, not a copy: a caller that needs the text beyond the next call
// into this code must copy it.
const char* gfm_error_text() { return g_error; }

std::string gfm_value(const std::string& token) {
  // Only a backslash right before a quote is an escape: any other backslash has always been
  // taken as it stands (a title "C:\temp" of a file written by hand keeps its backslash).
  if (token.find("\\\"") == std::string::npos) return token;
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    // Stepping over the backslash leaves i on the quote, which the next statement copies: a\"b
    // becomes a"b.
    if (token[i] == '\\' && i + 1 < token.size() && token[i + 1] == '"') ++i;
    out += token[i];
  }
  return out;
}

// The inverse of gfm_value: what is written here comes back unchanged through gfm_tokenize and
// gfm_value. The text is appended to *out, and only after all checks, so a refusal leaves *out
// untouched.
bool gfm_quote_value(const std::string& value, const char* what, std::string* out) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    set_error("The %s may not contain a line break", what);
    return false;
  }
  // The tokenizer works on a C string, so a zero byte would end the line there.
  if (value.find('\0') != std::string::npos) {
    set_error("The %s may not contain a zero byte", what);
    return false;
  }
  // The closing quote would follow the backslash and be read as part of the text.
  if (!value.empty() && value.back() == '\\') {
    set_error("The %s may not end with a backslash", what);
    return false;
  }
  *out += '"';
  // Only quotes gain a backslash. Other backslashes are written as they are, because gfm_value
  // does not decode them; doubling them here would change the value on reading.
  for (char c : value) {
    if (c == '"') *out += '\\';
    *out += c;
  }
  *out += '"';
  return true;
}

namespace {

// What a character is to the tokenizer. Looked up once per character rather than compared
// with each delimiter in turn; the end of the line is none of them, so a run of text stops
// there too.
enum : uint8_t { kText, kQuote, kSemicolon, kBlank, kLineEnd };

// Built at compile time. Entries not set below stay 0, which is kText, so kText must remain the
// first enumerator. Bytes from 0x80 up are therefore text, and UTF-8 passes through whole.
constexpr std::array<uint8_t, 256> kCharKind = [] {
  std::array<uint8_t, 256> kinds{};
  kinds['\0'] = kLineEnd;
  kinds['"'] = kQuote;
  kinds[';'] = kSemicolon;
  kinds[' '] = kinds['\t'] = kinds['\r'] = kinds['\n'] = kBlank;
  return kinds;
}();

}  // namespace

// Splits a line into quoted and unquoted tokens and returns how many were stored. Tokens past
// `max` are scanned but dropped, and a null line gives none. For example, S: "a b" 00 ;note gives
// S:, a b (quoted) and 00.
int gfm_tokenize(const char* line, std::vector<gfm_token>* tokens, int max) {
  // Every line of every definition text passes through here: a token's characters are one
  // run of the line, so each is copied in one piece, and the vector's elements (with the
  // room their text already has) are reused from the line before rather than rebuilt.
  size_t count = 0;
  // Null means that no token is open. While `quoted` is true this is always set, even for an empty
  // string, so "" yields an empty quoted token, whereas an unquoted token has at least one
  // character.
  const char* begin = nullptr;  // the open token's first character
  bool quoted = false;
  auto push = [&](const char* end, int q) {
    if (int(count) < max) {
      if (count == tokens->size()) tokens->emplace_back();
      gfm_token& token = (*tokens)[count++];
      token.text.assign(begin, size_t(end - begin));
      token.quoted = q;
    }
    begin = nullptr;
    quoted = false;
  };
  const char* p = line;
  for (; p && *p; ++p) {
    // The byte is cast to unsigned before indexing; a negative char would index outside the table.
    const uint8_t kind = kCharKind[uint8_t(*p)];
    // A quote after a backslash is text, and inside quotes only a quote is not.
    const bool text = kind == kText || (kind == kQuote ? p > line && p[-1] == '\\' : quoted);
    if (text) {
      // The run below leaves p on its last character, and the loop's own ++p then moves to the
      // delimiter.
      if (!begin) begin = p;
      while (kCharKind[uint8_t(p[1])] == kText) ++p;
      continue;
    }
    if (kind == kQuote) {
      // A quote that closes a string pushes it without the quotes. Any other quote opens a string,
      // first ending an unquoted token that touches it: FF"ab" gives FF and then ab.
      if (begin && quoted) {
        push(p, 1);
      } else {
        if (begin) push(p, 0);
        begin = p + 1;
        quoted = true;
      }
      continue;
    }
    // Only a semicolon outside quotes gets here, as one inside was already taken as text. It
    // starts a comment that runs to the end of the line.
    if (kind == kSemicolon) break;
    if (begin) push(p, 0);  // a blank
  }
  // Closes the token still open at the end of the line or at a comment. A string without its
  // closing quote is kept as a quoted token.
  if (begin) push(p, quoted ? 1 : 0);
  // Drops tokens left over from a longer line before this one.
  tokens->resize(count);
  return int(count);
}

// Compiles to parallel arrays of byte values and their file offsets. Wildcards are not stored;
// they only move the offset. So "PK" x x 04 stores P at 0, K at 1 and 04 at 4. Compilation starts
// from an empty pattern, so a later start pattern replaces an earlier one.
int gfm_compile_start_pattern(gfm_definition* def, const std::vector<gfm_token>& tokens,
                              size_t first) {
  def->start_length = 0;
  uint32_t offset = 0, repeat = 1;
  for (size_t t = first; t < tokens.size(); ++t) {
    const std::string& text = tokens[t].text;
    uint32_t value = 0;
    if (tokens[t].quoted) {
      const std::string bytes = unescape(text);
      for (uint32_t r = 0; r < repeat; ++r) {
        // Checked for the whole string before any of it is copied, so one repetition is stored
        // entirely or not at all.
        if (def->start_length + int(bytes.size()) + 1 >= kGfmMaxPattern) {
          set_error("Too many start pattern bytes");
          return -1;
        }
        for (char b : bytes) {
          def->start_bytes[def->start_length] = uint8_t(b);
          def->start_offsets[def->start_length++] = uint16_t(offset++);
        }
      }
    } else if (text == "x" || text == "X") {
      // The repeat count applies here too: #10 x moves the offset on by 16.
      offset += repeat;
    } else if (text[0] == '@') {
      if (!hex_number(text.c_str() + 1, 8, &value)) {
        set_error("Missing or non-numerical argument to @");
        return -1;
      }
      // @ sets an absolute offset rather than a distance. Offsets are stored in 16 bits, so only
      // the low 16 bits are kept: @12345 gives 0x2345.
      offset = value & 0xFFFF;
    } else if (text[0] == '#') {
      if (!hex_number(text.c_str() + 1, 8, &value)) {
        set_error("Missing or non-numerical argument to #");
        return -1;
      }
      repeat = value;
      // Skips the reset at the foot of the loop, so that the count survives until the next token
      // uses it.
      continue;
    } else if (hex_number(text.c_str(), 2, &value)) {
      // One digit is enough for a byte: A is read as 0A.
      for (uint32_t r = 0; r < repeat; ++r) {
        if (def->start_length >= kGfmMaxPattern - 1) {
          set_error("Too many start pattern bytes");
          return -1;
        }
        def->start_bytes[def->start_length] = uint8_t(value);
        def->start_offsets[def->start_length++] = uint16_t(offset++);
      }
    } else {
      set_error("Bad hexadecimal byte %s", text.c_str());
      return -1;
    }
    // Keeps the running offset within the 16 bits it is stored in, also after a long run of
    // wildcards.
    offset &= 0xFFFF;
    repeat = 1;
  }
  return 0;
}

// Unlike the start pattern, this one is contiguous: a wildcard takes a place, stored as byte 0
// with mask 0, while a fixed byte has mask FF. "IEND" x x gives length 6 with the last two masks
// 0. There is no @ here. Returns the length, 0 for no tokens, or -1.
int gfm_compile_end_pattern(const std::vector<gfm_token>& tokens, size_t first, uint8_t* bytes,
                            uint8_t* mask, int capacity) {
  int length = 0;
  uint32_t repeat = 1, value = 0;
  // Both arrays grow together under one limit. The check is made per byte, so a huge repeat count
  // stops as soon as the arrays are full.
  auto add = [&](uint8_t b, uint8_t m) {
    if (length >= capacity) {
      set_error("Too many end pattern bytes");
      return false;
    }
    bytes[length] = b;
    mask[length++] = m;
    return true;
  };
  for (size_t t = first; t < tokens.size(); ++t) {
    const std::string& text = tokens[t].text;
    if (tokens[t].quoted) {
      const std::string decoded = unescape(text);
      for (uint32_t r = 0; r < repeat; ++r)
        for (char b : decoded)
          if (!add(uint8_t(b), 0xFF)) return -1;
    } else if (text == "x" || text == "X") {
      // Wildcards count against the capacity like any other byte.
      for (uint32_t r = 0; r < repeat; ++r)
        if (!add(0, 0)) return -1;
    } else if (text[0] == '#') {
      if (!hex_number(text.c_str() + 1, 8, &value)) {
        set_error("Missing or non-numerical argument to #");
        return -1;
      }
      repeat = value;
      continue;
    } else if (hex_number(text.c_str(), 2, &value)) {
      for (uint32_t r = 0; r < repeat; ++r)
        if (!add(uint8_t(value), 0xFF)) return -1;
    } else {
      set_error("Bad hexadecimal byte %s", text.c_str());
      return -1;
    }
    repeat = 1;
  }
  return length;
}

// Checks a start pattern without touching a loaded definition: it is compiled into a throwaway
// one. Returns 0 if usable, -1 if refused and -12 for null text. The message buffer is optional
// and is emptied first.
int gfm_check_pattern(const char* text, char* message, size_t size) {
  g_error[0] = '\0';
  if (message && size) message[0] = '\0';
  if (!text) return -12;
  std::vector<gfm_token> tokens;
  // Cut to the length of a definition line, so that the check sees no more than a line could hold.
  std::string copy(text, strnlen(text, kGfmLineSize - 1));
  // Empty text, or text holding only a comment, is refused without a message; the caller has to
  // supply the wording.
  if (gfm_tokenize(copy.c_str(), &tokens, kGfmMaxTokens) == 0) return -1;
  auto scratch = std::make_unique<gfm_definition>();
  if (gfm_compile_start_pattern(scratch.get(), tokens, 0) != 0) {
    if (message && size) std::snprintf(message, size, "%s", g_error);
    return -1;
  }
  // Matching looks at the first 2,048 bytes of a file: a byte past them is never compared,
  // and a pattern holding one would never find a file.
  for (int k = 0; k < scratch->start_length; ++k) {
    // The compiler accepts offsets up to FFFF, so this range needs its own test: a byte at @7FF
    // (2,047) passes and one at @800 (2,048) is refused.
    if (scratch->start_offsets[k] < kGfmExaminedBytes) continue;
    set_error("Start pattern byte at @%X lies past the first %d bytes", scratch->start_offsets[k],
              kGfmExaminedBytes);
    if (message && size) std::snprintf(message, size, "%s", g_error);
    return -1;
  }
  return 0;
}

// Reads a number followed directly by a unit letter, in either case; what follows the letter is
// ignored, so 1K, 1k and 1KB all give 1024. A number without a unit gives -1, as does any other
// failure. A fraction of a byte is dropped: 1.4MB gives 1468006.
int64_t gfm_parse_size(const char* text) {
  if (!text) return -1;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Written as !(value >= 0) so that NaN is refused along with negative numbers.
  if (end == text || !(value >= 0) || value > 9.2e18) return -1;
  double unit = 0;
  switch (std::toupper(static_cast<unsigned char>(*end))) {
    case 'B': unit = 1; break;
    case 'K': unit = 1024.0; break;
    case 'M': unit = 1048576.0; break;
    case 'G': unit = 1073741824.0; break;
    case 'T': unit = 1099511627776.0; break;
    default: return -1;
  }
  const double bytes = value * unit;
  // Tested again after scaling. The limit lies just under 2^63, about 9.22e18, because converting
  // a larger double to int64_t is undefined.
  if (bytes >= 9.2e18) return -1;
  return int64_t(bytes);
}

// The comparisons are strict, so an exact power stays in the smaller unit: 1024 prints as 1024B
// and 1048576 as 1024.0KB. One decimal is kept, so the text may not read back to the same number;
// exact_size_text deals with that.
const char* gfm_size_text(int64_t value, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  const float v = float(value);
  if (value > (int64_t(1) << 40)) std::snprintf(buffer, size, "%.1fTB", double(v / 1099511627776.0f));
  else if (value > (int64_t(1) << 30)) std::snprintf(buffer, size, "%.1fGB", double(v / 1073741824.0f));
  else if (value > (int64_t(1) << 20)) std::snprintf(buffer, size, "%.1fMB", double(v / 1048576.0f));
  else if (value > 1024) std::snprintf(buffer, size, "%.1fKB", double(v / 1024.0f));
  // A bare number would not read back as a size: small values carry the unit B.
  else std::snprintf(buffer, size, "%lldB", static_cast<long long>(value));
  return buffer;
}

// Turns bytes and mask back into pattern text, appended to *out. A null mask makes every byte
// significant. Bit 4 of flags suppresses quoted strings, bits 1 and 2 choose how wildcards are
// written, and any flag at all turns off the short form for repeated bytes.
void gfm_pattern_text(std::string* out, const uint8_t* bytes, const uint8_t* mask, int length,
                      int flags) {
  if (!out || !bytes || length <= 0) return;
  char piece[32];
  // Adds a blank only where one is missing, so text already in *out is continued properly.
  auto word = [&](const char* text) {
    if (!out->empty() && out->back() != ' ') *out += ' ';
    *out += text;
  };
  const bool any_as_x = (flags & 3) == 3;
  int i = 0, position = 0;
  auto significant = [&](int k) { return !mask || mask[k] != 0; };
  while (i < length) {
    int z = 0;
    while (i + z < length && !significant(i + z)) ++z;
    if (z > 0) {
      // Advanced before writing because @ names the offset of the next fixed byte: five wildcards
      // from position 4 give @9.
      position += z;
      i += z;
      // Short gaps are written as single x tokens, as are gaps of any length when bits 1 and 2 are
      // both set.
      if (z < 5 || any_as_x) {
        for (int k = 0; k < z; ++k) word("x");
      } else if (flags & 2) {
        // The end pattern grammar has no @, so this counted form is the one that both grammars can
        // read.
        std::snprintf(piece, sizeof piece, "#%X x", z);
        word(piece);
      } else {
        std::snprintf(piece, sizeof piece, "@%X", position);
        word(piece);
      }
    }
    int r = 0;
    while (i + r < length && significant(i + r)) ++r;
    if (r == 0) continue;
    if (r > 2 && !(flags & 4)) {
      int scanned = 0, alnum = 0, other = 0;
      while (scanned < r) {
        const uint8_t c = bytes[i + scanned];
        // Stops at a quote or backslash as well, since unescape would not read those back as they
        // stand.
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
        if (std::isalnum(c)) ++alnum;
        else ++other;
        ++scanned;
      }
      // Quoted only when at least three characters were found and letters and digits are not
      // outnumbered: PK!! is written as text, but a!! as hexadecimal.
      if (alnum >= other && scanned > 2) {
        std::string quoted = "\"";
        quoted.append(reinterpret_cast<const char*>(bytes + i), size_t(scanned));
        quoted += '"';
        word(quoted.c_str());
        i += scanned;
        position += scanned;
        r -= scanned;
      }
    }
    if (r == 0) continue;
    // Takes just the first group of equal bytes and returns to the outer loop, which gives the
    // rest another chance to be text. So 89 50 4E 47 0D 0A comes out as 89 "PNG" 0D 0A.
    int s = 1;
    while (s < r && bytes[i + s] == bytes[i]) ++s;
    if (s < 2 || flags) {
      for (int k = 0; k < s; ++k) {
        std::snprintf(piece, sizeof piece, "%02X", bytes[i + k]);
        word(piece);
      }
    } else {
      // Four zero bytes become #4 00.
      std::snprintf(piece, sizeof piece, "#%X %02X", s, bytes[i]);
      word(piece);
    }
    i += s;
    position += s;
  }
}

// ---- Lines ----

int gfm_parse_line(Context_gfm* module, const std::vector<gfm_token>& tokens) {
  g_error[0] = '\0';
  if (tokens.empty()) return 0;
  const gfm_token& key_token = tokens[0];
  const std::string& key = key_token.text;
  if (key_token.quoted || key.size() < 2 || key.back() != ':') {
    set_error("Syntax error");
    return -1;
  }
  const char* k = key.c_str();
  const size_t args = tokens.size() - 1;
  if (has_key(key, "Title:", "T:")) {
    // Definitions have no closing line: the next title finishes the one before, and that result is
    // handed on to the begin call. This comes before the argument check, so even a malformed title
    // ends the previous definition.
    const int finished = gfm_finish_definition(module);
    if (gfm_begin_definition(module, finished) != 0) return 0;
    if (args != 1) {
      set_error("Syntax error on %s line", k);
      return -1;
    }
    copy_text(module->current->title, sizeof module->current->title, gfm_value(tokens[1].text));
    return 0;
  }
  gfm_definition* def = module->definition_open ? module->current : nullptr;
  if (!def) return 0;  // lines before the first title, or while the table is full
  if (key == "SampleFile:") {
    if (args != 1) {
      set_error("Syntax error on %s line", k);
      return -1;
    }
    // Checked for form only; the sample's name is not kept.
    return 0;
  }
  if (has_key(key, "Folder:", "D:") || has_key(key, "ParentFolder:", "P:")) {
    const bool parent = has_key(key, "ParentFolder:", "P:");
    char* field = parent ? def->parent : def->folder;
    if (args != 1) {
      if (parent) set_error("Syntax error");
      else set_error("Syntax error on %s line", k);
      return -1;
    }
    // A field that already holds text marks the duplicate, so the first folder is kept.
    if (field[0]) {
      set_error("Duplicate %s line code", k);
      return -1;
    }
    const std::string value = gfm_value(tokens[1].text);
    if (!check_separators(value, k)) return -1;
    // The size is spelled out because `field` is a pointer, and sizeof would give the pointer's
    // size.
    copy_text(field, 256, value);
    return 0;
  }
  if (has_key(key, "NameTemplate:", "N:")) {
    if (args != 1) {
      set_error("Syntax error on %s line", k);
      return -1;
    }
    const std::string value = gfm_value(tokens[1].text);
    if (!check_separators(value, k)) return -1;
    // Splits at the last point: scan.tar.gz gives base scan.tar and extension gz. Without a point
    // the extension is cleared, so nothing remains from an earlier template.
    const size_t dot = value.rfind('.');
    if (dot == std::string::npos) {
      copy_text(def->base, sizeof def->base, value);
      def->extension[0] = '\0';
    } else {
      // The precision limits the copy to the part before the point, and to what the field can hold
      // with its terminator.
      std::snprintf(def->base, sizeof def->base, "%.*s", int(dot < 255 ? dot : 255), value.c_str());
      std::snprintf(def->extension, sizeof def->extension, "%s", value.c_str() + dot + 1);
    }
    return 0;
  }
  // Index 1 skips the key itself.
  if (has_key(key, "StartPattern:", "S:")) return gfm_compile_start_pattern(def, tokens, 1);
  if (key == "StartPatternRepeats:") {
    def->line_flags |= GFM_LINE_REPEATS;
    def->repeats_default = 1;
    return 0;
  }
  if (has_key(key, "EndPattern:", "E:")) {
    // Stored tokens serve as the mark that a line was seen. EndPattern: and L: exclude each other,
    // in whichever order they come.
    if (!def->end_tokens.empty()) {
      set_error("Duplicate %s line code", k);
      return -1;
    }
    if (!def->length_tokens.empty()) {
      set_error("Can't have both %s and L: line codes", k);
      return -1;
    }
    for (size_t i = 1; i < tokens.size(); ++i) {
      const std::string& t = tokens[i].text;
      uint32_t v = 0;
      // A first look that refuses @ and stray words in terms of this line. Tokens starting with #
      // or x are judged in full by the compiler below.
      if (!tokens[i].quoted && t[0] != '#' && t[0] != 'x' && t[0] != 'X' &&
          !hex_number(t.c_str(), 2, &v)) {
        set_error("Bad token on %s line", k);
        return -1;
      }
    }
    const int length =
        gfm_compile_end_pattern(tokens, 1, def->end_bytes, def->end_mask, kGfmMaxPattern);
    // Length 0, as from a key with nothing after it, is refused too, in that case without a
    // message.
    if (length <= 0) {
      def->end_length = 0;
      return -1;
    }
    def->end_length = length;
    def->end_tokens.assign(tokens.begin() + 1, tokens.end());
    return 0;
  }
  if (key == "L:") {
    if (!def->length_tokens.empty()) {
      set_error("Duplicate %s line code", k);
      return -1;
    }
    if (!def->end_tokens.empty()) {
      set_error("Can't have both E: and %s line codes", k);
      return -1;
    }
    for (size_t i = 1; i < tokens.size(); ++i) {
      // strchr also matches the terminator, so an empty token would pass; quoted tokens, the only
      // ones that can be empty, are refused first. The accepted tokens are stored unevaluated.
      if (tokens[i].quoted || !std::strchr("@nN+-*/", tokens[i].text[0])) {
        set_error("Bad token on %s line", k);
        return -1;
      }
    }
    if (args == 0) return 0;
    def->length_tokens.assign(tokens.begin() + 1, tokens.end());
    return 0;
  }
  if (has_key(key, "Ignore:", "I:")) {
    if (args == 0) {
      set_error("No FM types on ignore line");
      return -1;
    }
    if (args > size_t(kGfmMaxIgnore)) {
      set_error("Too many FM types on ignore line (max = %d)", kGfmMaxIgnore);
      return -1;
    }
    // All tokens are checked before the first is added, so a refused line adds nothing to the
    // list.
    for (size_t i = 1; i < tokens.size(); ++i) {
      if (!tokens[i].quoted) {
        set_error("Bad Ignore: field, must be a quoted FM path");
        return -1;
      }
    }
    // Created on first use. Further ignore lines add to the same list, so the limit above applies
    // per line and not to the whole definition.
    if (!def->ignore_list) {
      def->ignore_list = dynarray_new(0, 0);
      if (def->ignore_list) def->ignore_list->elem_size = int32_t(sizeof(void*));
    }
    for (size_t i = 1; i < tokens.size(); ++i)
      fm_path_list_add(def->ignore_list, localize_path(gfm_value(tokens[i].text).c_str()));
    return 0;
  }
  if (key == "Disabled:") {
    def->line_flags |= GFM_LINE_DISABLED;
    return 0;
  }
  if (key == "MaxFileSize:")
    return parse_size_line(def, tokens, k, &def->max_file_size_given, GFM_LINE_MAX_SIZE);
  if (key == "MinCaptureSize:")
    return parse_size_line(def, tokens, k, &def->min_capture_given, GFM_LINE_MIN_CAPTURE);
  if (key == "MinFileSize:")
    return parse_size_line(def, tokens, k, &def->min_file_size_given, GFM_LINE_MIN_FILE);
  if (has_key(key, "CreatorType:", "C:")) {
    if (args != 2) {
      set_error("Syntax error");
      return -1;
    }
    uint32_t codes[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const gfm_token& t = tokens[size_t(i) + 1];
      // Quoted codes are taken as four raw bytes with no escapes decoded; unquoted ones are read
      // as hexadecimal, so "TEXT" and 54455854 mean the same.
      if (t.quoted) {
        if (t.text.size() != 4) {
          set_error(i == 0 ? "Bad creator code length" : "Bad type code length");
          return -1;
        }
        codes[i] = four_cc(t.text);
      } else {
        codes[i] = uint32_t(std::strtoul(t.text.c_str(), nullptr, 16));
      }
    }
    def->creator_default = codes[0];
    def->type_default = codes[1];
    return 0;
  }
  return -1;  // an unknown key: refused without a message of its own
}

// ---- Writers ----

namespace {

// A value the loader would refuse or cut is refused here first, with a message for the
// person who typed it: a definition that is saved loads back to what was saved.
bool field_fits(const std::string& value, const char* what, size_t most, bool path_part) {
  if (path_part && value.find_first_of("/\\") != std::string::npos) {
    set_error("The %s may not contain a slash or a backslash", what);
    return false;
  }
  if (value.size() > most) {
    set_error("The %s may be at most %zu bytes long", what, most);
    return false;
  }
  return true;
}

// The loader reads a line up to its 1,023rd character and drops the rest.
bool line_fits(const std::string& line, const char* what) {
  if (line.size() >= size_t(kGfmLineSize)) {
    set_error("The %s does not fit on one definition line", what);
    return false;
  }
  return true;
}

// Appends `key "value"` and a line feed.
bool value_line(std::string* out, const char* key, const std::string& value, const char* what) {
  // Built apart from *out, so that a refused value leaves no half-written line there.
  std::string line = std::string(key) + " ";
  if (!gfm_quote_value(value, what, &line) || !line_fits(line, what)) return false;
  *out += line + "\n";
  return true;
}

// Appends `key text` and a line feed, the text written as it is (a pattern or a size).
bool text_line(std::string* out, const char* key, const std::string& text, const char* what) {
  // The explicit length 3 is needed: without it the string would end before the zero byte and that
  // byte would not be searched for.
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    set_error("The %s may not contain a line break or a zero byte", what);
    return false;
  }
  const std::string line = std::string(key) + " " + text;
  if (!line_fits(line, what)) return false;
  *out += line + "\n";
  return true;
}

// The size as the size text writes it when that reads back to the same number of bytes,
// else as a count of bytes ("1500000B"): "1.4MB" would lose what the person set.
std::string exact_size_text(int64_t value) {
  char text[32];
  gfm_size_text(value, text, sizeof text);
  // 1536 prints as 1.5KB, reads back as 1536 and is kept; 1500000 prints as 1.4MB, reads back as
  // 1468006 and is written as 1500000B.
  if (gfm_parse_size(text) != value)
    std::snprintf(text, sizeof text, "%lldB", static_cast<long long>(value));
  return text;
}

// A creator or type code: its four characters quoted when each is a plain character a
// quoted token keeps as it stands, else the hexadecimal number, which reads back the same.
std::string code_text(uint32_t code) {
  char c[5];
  fm_id_text(code, c);
  bool plain = true;
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = uint8_t(c[i]);
    // Quotes and backslashes are excluded because the reader of this line takes a quoted code
    // undecoded: an escape would count towards its four characters.
    plain = plain && b >= 0x20 && b <= 0x7E && b != '"' && b != '\\';
  }
  char text[16];
  if (plain) std::snprintf(text, sizeof text, "\"%s\"", c);
  else std::snprintf(text, sizeof text, "%08X", code);
  return text;
}

// A text cut to at most `most` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string text, size_t most) {
  if (text.size() <= most) return text;
  // text[n] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), n moves back
  // to that character's first byte, so the whole character goes. With 254 ASCII bytes, then a
  // two-byte character and a limit of 255, 254 bytes remain.
  size_t n = most;
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

constexpr size_t kFieldBytes = 255;     // title, folders and name of a definition
constexpr size_t kExtensionBytes = 15;  // extension of the name template

}  // namespace

// Writes a learned definition as text that gfm_parse_line can read. All fields are checked first,
// and *text is emptied at the start and filled only at the end, so a failure after that leaves it
// empty.
int gfm_learned_text(const gfm_learned& l, const char* ctime_text, std::string* text) {
  if (!text) return -1;
  text->clear();
  g_error[0] = '\0';
  const std::string parent = localize_path("User Defined");
  if (l.folder.empty()) {
    set_error("The folder name may not be empty or blank");
    return -1;
  }
  if (l.base.empty()) {
    set_error("The filename template may not be empty or blank");
    return -1;
  }
  // The folder name also names the definition's file.
  if (gfm_safe_file_name(l.folder.c_str()).empty()) {
    set_error("The folder name needs a character other than quotes, points, blanks and control characters");
    return -1;
  }
  if (!field_fits(l.folder, "folder name", kFieldBytes, true) ||
      !field_fits(parent, "category folder", kFieldBytes, true) ||
      !field_fits(l.base, "filename template", kFieldBytes, true) ||
      !field_fits(l.extension, "extension", kExtensionBytes, true) ||
      !field_fits(l.title, "title", kFieldBytes, false))
    return -1;
  // The loader splits the template at its last point.
  if (l.extension.find('.') != std::string::npos) {
    set_error("The extension may not contain a point");
    return -1;
  }
  if (l.extension.empty() && l.base.find('.') != std::string::npos) {
    set_error("A filename template without an extension may not contain a point");
    return -1;
  }
  std::string out;
  char line[2048];
  // The semicolon makes this a comment to the tokenizer. Text from ctime brings its own line feed,
  // so none is added here, and the null case supplies one.
  std::snprintf(line, sizeof line, ";%s %s", "User Defined Generic File Module",
                ctime_text ? ctime_text : "\n");
  out += line;
  out += ";\n";
  // Without a title of its own the definition is named after its folder, cut to what a
  // title holds so that it reads back whole.
  const std::string title =
      l.title.empty()
          ? cut_utf8(std::string(localize_path("User-defined file type")) + ": " + l.folder, kFieldBytes)
          : l.title;
  // Must precede the other keys, because the parser ignores lines that come before a title.
  if (!value_line(&out, "Title:", title, "title")) return -1;
  for (const std::string& s : l.samples)
    if (!value_line(&out, "SampleFile:", s, "sample file name")) return -1;
  if (!value_line(&out, "Folder:", l.folder, "folder name") ||
      !value_line(&out, "ParentFolder:", parent, "category folder") ||
      !value_line(&out, "NameTemplate:", l.extension.empty() ? l.base : l.base + "." + l.extension,
                  "filename template") ||
      !text_line(&out, "StartPattern:", l.start_pattern, "start pattern"))
    return -1;
  if (l.use_end && !l.end_pattern.empty() &&
      !text_line(&out, "EndPattern:", l.end_pattern, "end pattern"))
    return -1;
  // The parser wants exactly two codes on this line, so it is written only when both are set.
  if (l.creator && l.type) out += "CreatorType: " + code_text(l.creator) + " " + code_text(l.type) + "\n";
  // In a learned definition a size of 0 means not set, and its line is left out; the same holds
  // for the next two.
  if (l.max_file_size) out += "MaxFileSize: " + exact_size_text(l.max_file_size) + "\n";
  if (l.min_capture_size) out += "MinCaptureSize: " + exact_size_text(l.min_capture_size) + "\n";
  if (l.min_file_size) out += "MinFileSize: " + exact_size_text(l.min_file_size) + "\n";
  // Four paths to a line, fewer where four would not fit on it.
  std::string ignore;
  int on_line = 0;
  for (const std::string& path : l.ignore) {
    std::string quoted;
    if (!gfm_quote_value(path, "ignored file type", &quoted)) return -1;
    quoted += ' ';
    // The length is tested with the new path included, and the full line is written out before
    // that path starts the next one.
    if (on_line > 0 && (on_line == 4 || ignore.size() + quoted.size() >= size_t(kGfmLineSize))) {
      out += ignore + "\n";
      ignore.clear();
      on_line = 0;
    }
    if (on_line == 0) ignore = "Ignore: ";
    ignore += quoted;
    // Can fail only for a path too long to fit even on a line of its own.
    if (!line_fits(ignore, "ignored file type")) return -1;
    ++on_line;
  }
  if (on_line > 0) out += ignore + "\n";
  out += "\n\n";
  *text = std::move(out);
  return 0;
}

// The counterpart for a definition typed in by a person: sizes and patterns arrive as text and are
// written as typed once they are known to read back. A null argument, apart from ctime_text,
// returns -1 before *text is touched.
int gfm_user_definition_text(const char* start_pattern, const char* max_size,
                             const char* name_template, const char* title, const char* ctime_text,
                             std::string* text) {
  if (!text || !start_pattern || !max_size || !name_template || !title) return -1;
  text->clear();
  g_error[0] = '\0';
  const std::string name = name_template;
  // The same split the parser makes, so the limits below are tested on the very pieces it will
  // store.
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  const std::string parent = localize_path("User Defined");
  if (!title[0]) {
    set_error("The title may not be empty or blank");
    return -1;
  }
  // The title also names the definition's file.
  if (gfm_safe_file_name(title).empty()) {
    set_error("The title needs a character other than quotes, points, blanks and control characters");
    return -1;
  }
  // Held to the rules of a path part because the title is also written as the folder, where the
  // parser refuses separators.
  if (!field_fits(title, "title", kFieldBytes, true) ||
      !field_fits(parent, "category folder", kFieldBytes, true) ||
      !field_fits(base, "filename template", kFieldBytes, true) ||
      !field_fits(extension, "extension", kExtensionBytes, true))
    return -1;
  // A separate buffer is needed: set_error writes into g_error, so g_error itself must not be one
  // of its arguments.
  char message[512];
  if (gfm_check_pattern(start_pattern, message, sizeof message) != 0) {
    set_error("Invalid start pattern: %s", message[0] ? message : "no pattern");
    return -1;
  }
  // The size must read back from the line alone: a quoted word after it refuses the line.
  std::vector<gfm_token> tokens;
  const std::string size_line = std::string("MaxFileSize: ") + max_size;
  const int64_t size = gfm_parse_size(max_size);
  // The order of the tests matters: tokens[1] exists only once the count has been found to be at
  // least 2. Comparing both results catches text that the tokenizer would split differently from a
  // direct read.
  bool size_reads = size >= 0 && gfm_tokenize(size_line.c_str(), &tokens, kGfmMaxTokens) >= 2 &&
                    !tokens[1].quoted && gfm_parse_size(tokens[1].text.c_str()) == size;
  // The same rule parse_size_line applies: 10KB "x" is refused although 10KB alone is fine.
  for (size_t i = 2; size_reads && i < tokens.size(); ++i) size_reads = !tokens[i].quoted;
  if (!size_reads) {
    set_error("Invalid file size");
    return -1;
  }
  std::string out = std::string(";User Defined Generic File Module ") + (ctime_text ? ctime_text : "\n");
  if (!value_line(&out, "Title:", title, "title") || !value_line(&out, "Folder:", title, "title") ||
      !value_line(&out, "ParentFolder:", parent, "category folder") ||
      !value_line(&out, "NameTemplate:", name, "filename template") ||
      !text_line(&out, "StartPattern:", start_pattern, "start pattern") ||
      !text_line(&out, "MaxFileSize:", max_size, "file size"))
    return -1;
  *text = std::move(out);
  return 0;
}
