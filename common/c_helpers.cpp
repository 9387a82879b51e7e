/*
 * Implements small helpers on raw bytes, NUL-terminated text and path strings. The two bounded
 * searches share one byte matcher, while the trimming and case functions edit the caller's buffer
 * in place. Scratch results live in function-local static storage, so a returned pointer keeps its
 * text until that buffer is handed out again, and the rotation counters are shared by all callers.
 * Both size queries work the same way: they ask for the status first, ask the kernel instead for a
 * block device, and log before giving up with 0.
 */
#include "common/c_helpers.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>

#include "common/byte_order.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/path.h"
#include "common/posix_shims.h"
#include "common/printf_format.h"
#include "common/u8string.h"

namespace {

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Explicit ranges keep the folding independent of the locale. The bytes of a multi-byte UTF-8
// character lie outside both ranges, so such characters survive intact.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The first occurrence of pattern (plen bytes, plen > 0) inside the n bytes at haystack.
const char* findBytes(const char* haystack, size_t n, const char* pattern, size_t plen) {
  // Must come before the subtraction, which would wrap around for a pattern longer than the
  // haystack.
  if (plen > n) return nullptr;
  const size_t last = n - plen;
  for (size_t i = 0; i <= last; ++i) {
    // The cheap first-byte test spares most memcmp calls. Since last is n - plen, the comparison
    // stays inside the haystack, and embedded NULs are compared like other bytes.
    if (haystack[i] == pattern[0] && std::memcmp(haystack + i, pattern, plen) == 0) return haystack + i;
  }
  return nullptr;
}

} // namespace

// ---- Text ----

void str_lower(char* text) {
  if (!text) return;
  for (; *text; ++text) *text = asciiLower(*text);
}

void str_upper(char* text) {
  if (!text) return;
  for (; *text; ++text) *text = asciiUpper(*text);
}

char* str_rtrim(char* text) {
  if (!text) return nullptr;
  size_t len = std::strlen(text);
  while (len > 0 && isTrimmed(text[len - 1])) text[--len] = '\0';
  return len > 0 ? text + len - 1 : text;
}

char* str_rtrim_end(char* text) { return str_rtrim(text); }

char* str_trim(char* text) {
  if (!text) return nullptr;
  // The tail goes first, so a text of blanks alone is already empty when the leading blanks are
  // counted.
  str_rtrim(text);
  size_t lead = 0;
  while (text[lead] && isTrimmed(text[lead])) ++lead;
  // Source and destination overlap, hence memmove; the + 1 carries the terminating NUL along.
  if (lead) std::memmove(text, text + lead, std::strlen(text + lead) + 1);
  return text;
}

int str_starts_with(const char* buffer, const char* prefix) {
  if (!buffer || !prefix) return 0;
  for (; *prefix; ++prefix, ++buffer) {
    // A buffer shorter than the prefix fails here at its NUL, so nothing beyond its end is read.
    if (*buffer != *prefix) return 0;
  }
  return 1;
}

int str_equal(const char* a, const char* b) {
  if (!a || !b) return 0;
  return std::strcmp(a, b) == 0 ? 1 : 0;
}

int str_ends_with_nocase(const char* text, const char* suffix) {
  if (!text || !suffix) return 0;
  const size_t tlen = std::strlen(text);
  const size_t slen = std::strlen(suffix);
  // Keeps tlen - slen from wrapping when the suffix is the longer text.
  if (slen > tlen) return 0;
  const char* tail = text + (tlen - slen);
  for (size_t i = 0; i < slen; ++i) {
    if (asciiLower(tail[i]) != asciiLower(suffix[i])) return 0;
  }
  return 1;
}

size_t str_copy_count(char* dst, const char* src, size_t size) {
  if (!dst || !src || size == 0) return 0;
  size_t i = 0;
  // The size test comes first, so no more than size - 1 source characters are examined. With size
  // 4, "hello" is stored as "hel" and the result is 4.
  while (i < size - 1 && src[i]) {
    dst[i] = src[i];
    ++i;
  }
  dst[i] = '\0';
  return i + 1;
}

char* str_copy_len(char* dst, size_t size, const char* src, size_t n) {
  if (!dst || size == 0) return dst;
  // A null source counts as empty text. The source is not scanned for a NUL, so it must have
  // min(n, size - 1) readable bytes.
  const size_t count = src ? (n < size - 1 ? n : size - 1) : 0;
  if (count) std::memcpy(dst, src, count);
  dst[count] = '\0';
  return dst;
}

const char* str_search_n(const char* buffer, size_t n, const char* pattern) {
  if (!buffer || !pattern) return nullptr;
  const size_t plen = std::strlen(pattern);
  if (plen == 0) return buffer;
  return findBytes(buffer, n, pattern, plen);
}

const char* str_find_bounded(const char* text, const char* pattern, size_t bound) {
  if (!text || !pattern) return nullptr;
  const size_t plen = std::strlen(pattern);
  if (plen == 0) return text;
  // strnlen ends the search area at the NUL or at bound, whichever comes first, so text needs no
  // terminator within bound bytes. str_search_n has no such stop and looks past NULs.
  return findBytes(text, strnlen(text, bound), pattern, plen);
}

uint32_t str_hash131(const char* text) {
  uint32_t h = 0;
  if (!text) return h;
  // The signed char cast gives the same hash whether plain char is signed or not: byte 0xE9 counts
  // as -23, added as 0xFFFFFFE9. For "ab" the result is 97 * 131 + 98 = 12805.
  for (; *text; ++text) h = h * 131u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*text)));
  return h;
}

int str_is_ascii(const void* buffer, size_t length) {
  // A null buffer passes only as an empty one.
  if (!buffer) return length == 0 ? 1 : 0;
  auto* p = static_cast<const unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i) {
    if (p[i] & 0x80) return 0;
  }
  return 1;
}

uint64_t parse_uint64(const char* text) {
  constexpr uint64_t kInvalid = ~uint64_t{0};
  if (!text || !*text) return kInvalid;
  uint64_t value = 0;
  for (; *text; ++text) {
    // Signs and blanks are non-digits too, so "+5" and " 5" are both invalid.
    if (*text < '0' || *text > '9') return kInvalid;
    value = value * 10u + static_cast<uint64_t>(*text - '0');
  }
  return value;
}

char* asprintf_dup(const char* format, ...) {
  if (!format) return nullptr;
  char* out = nullptr;
  va_list args;
  va_start(args, format);
  compat_vasprintf(&out, format, args);
  va_end(args);
  return out;
}

char* unescape_static(const char* text) {
  // One buffer serves all calls: the next call overwrites the text returned by this one.
  static char buffer[1024];
  size_t o = 0;
  if (text) {
    // The limit leaves room for the NUL. An escape takes two input characters but one output
    // place.
    for (size_t i = 0; text[i] && o < sizeof buffer - 1; ++i) {
      char c = text[i];
      if (c == '\\') {
        // Steps onto the escaped character, so the loop's own increment then moves past the whole
        // pair. A doubled backslash therefore yields one backslash.
        c = text[++i];
        if (c == '\0') break;  // a final lone backslash is dropped
        if (c == 'r') c = '\r';
        else if (c == 'n') c = '\n';
        else if (c == 't') c = '\t';
      }
      buffer[o++] = c;
    }
  }
  buffer[o] = '\0';
  return buffer;
}

char* temp_buf16() {
  static char buffers[4][16];
  static unsigned next = 0;
  // The fourth call after this one clears and returns the same buffer, so at most four results can
  // be held at once. Wrapping of the unsigned counter does not disturb the rotation, as 4 divides
  // its range.
  char* buffer = buffers[next++ % 4];
  std::memset(buffer, 0, 16);
  return buffer;
}

void* xmalloc(size_t size) {
  // Asking for at least one byte makes null mean failure, since malloc(0) may return null on
  // success.
  void* p = std::malloc(size ? size : 1);
  if (!p) log_error("Can't allocate %d bytes", static_cast<int>(size));
  return p;
}

// ---- Numbers and bytes ----

uint32_t get_bits(const void* bytes, uint32_t bitOffset, int width) {
  if (!bytes || width < 1 || width > 31) return 0;
  const size_t first = bitOffset / 8;
  const unsigned shift = bitOffset % 8;
  // Rounds up to the whole bytes the field touches. The widest case, shift 7 with width 31, needs
  // 38 bits and so 5 bytes, which is why the window has 64 bits.
  const size_t count = (shift + static_cast<unsigned>(width) + 7) / 8;  // at most 5 bytes
  const uint64_t window = read_be(static_cast<const uint8_t*>(bytes) + first, static_cast<int>(count));
  // Counts the window's bits to the right of the field. For bitOffset 5 and width 6, two bytes are
  // read and drop is 16 - 5 - 6 = 5; the mask 63 then removes the five bits to the left.
  const unsigned drop = static_cast<unsigned>(count * 8) - shift - static_cast<unsigned>(width);
  return static_cast<uint32_t>((window >> drop) & ((uint64_t{1} << width) - 1));
}

int popcount32(uint32_t value) { return __builtin_popcount(value); }

// For 48 and 18 the remainders are 12, 6 and 0, giving 6. The sign is not normalised: 4 and -2
// give -2.
int64_t gcd64(int64_t a, int64_t b) {
  while (b != 0) {
    // x % -1 is 0 for every x, but INT64_MIN % -1 traps on this hardware.
    const int64_t r = (b == -1) ? 0 : a % b;
    a = b;
    b = r;
  }
  return a;
}

// value & (value - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 leaves 8. Zero would pass
// that test and is excluded separately.
int is_power_of_two(uint32_t value) { return (value != 0 && (value & (value - 1)) == 0) ? 1 : 0; }

int64_t now_usec() {
  compat_timeval tv{};
  compat_gettimeofday(&tv, nullptr);
  // The cast comes before the multiplication so that the product is computed in 64 bits.
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// ---- Paths as text ----

const char* path_basename(const char* path) {
  if (!path) return nullptr;
  const char* slash = std::strrchr(path, '/');
  // The result points into path, and a path ending in "/" gives an empty text.
  return slash ? slash + 1 : path;
}

char* path_basename_noext(const char* path, const char* suffix) {
  static char buffers[4][256];
  static unsigned next = 0;
  char* out = buffers[next++ % 4];
  out[0] = '\0';
  if (!path) return out;
  str_copy_trunc(out, path_basename(path), sizeof buffers[0]);
  // The generic file-module loader names a module after its definition file; dropping the
  // extension (given with or without its dot) keeps the name the same at load and lookup.
  if (suffix && *suffix) {
    const size_t len = std::strlen(out);
    const size_t slen = std::strlen(suffix);
    // The strict comparison keeps a name that consists of the suffix alone from becoming empty.
    if (len > slen && std::strcmp(out + len - slen, suffix) == 0) {
      size_t cut = len - slen;
      // Takes the dot as well when the suffix came without one: "a.txt" with "txt" has cut 2,
      // lowered to 1. Requiring cut > 1 leaves at least one character.
      if (suffix[0] != '.' && cut > 1 && out[cut - 1] == '.') --cut;
      out[cut] = '\0';
    }
  }
  return out;
}

const char* path_extension(const char* path) {
  if (!path) return nullptr;
  const char* dot = std::strrchr(path, '.');
  if (!dot) return nullptr;
  const char* slash = std::strrchr(path, '/');
  // The dot belongs to a folder, as in "/a.b/c", so the last component has no extension.
  if (slash && slash > dot) return nullptr;
  return dot + 1;
}

char* path_strip_extension(char* text) {
  if (!text) return nullptr;
  char* dot = std::strrchr(text, '.');
  if (dot) *dot = '\0';
  return dot;
}

int path_dirname(const char* path, char* out, size_t outSize) {
  if (!out || outSize < 2) return -1;
  const char* result = ".";
  size_t resultLen = 1;
  if (path && *path) {
    size_t len = std::strlen(path);
    while (len > 1 && path[len - 1] == '/') --len;
    if (len == 1 && path[0] == '/') {
      result = "/";
    } else {
      // Traced for "/usr//lib/": the trailing slash is ignored, slash stops at 6 where "lib"
      // starts, and end goes from 5 to 4, leaving "/usr".
      size_t slash = len;
      while (slash > 0 && path[slash - 1] != '/') --slash;
      if (slash > 0) {
        size_t end = slash - 1;  // index of the last separator
        while (end > 0 && path[end - 1] == '/') --end;
        // Nothing but slashes precedes the last component, as in "/usr", so the parent is the
        // root.
        if (end == 0) {
          result = "/";
        } else {
          result = path;
          resultLen = end;
        }
      }
    }
  }
  // Equality is refused too, because the NUL needs a byte of its own.
  if (resultLen >= outSize) {
    out[0] = '\0';
    return -1;
  }
  std::memcpy(out, result, resultLen);
  out[resultLen] = '\0';
  return 0;
}

char* path_dirname_inplace(char* path) {
  if (!path) return nullptr;
  if (std::strcmp(path, "/") == 0) return path;
  size_t len = std::strlen(path);
  // Dropping one character removes a trailing slash, so "/a/b/" and "/a/b" both end up as "/a".
  if (len) path[len - 1] = '\0';
  char* slash = std::strrchr(path, '/');
  if (!slash) path[0] = '\0';
  else if (slash == path) path[1] = '\0';
  else *slash = '\0';
  return path;
}

char** path_components(const char* path, int* count) {
  if (count) *count = 0;
  if (!path || !*path || !count) return nullptr;
  // Count first, so the array is allocated once.
  size_t n = (path[0] == '/') ? 1 : 0;
  // This pass must split exactly as the filling pass below does, since n fixes the size of the
  // array. "/a//b/" counts 3: the empty root component, "a" and "b".
  for (const char* p = path; *p;) {
    while (*p == '/') ++p;
    if (!*p) break;
    ++n;
    while (*p && *p != '/') ++p;
  }
  if (n > static_cast<size_t>(INT32_MAX)) return nullptr;
  char** list = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
  if (!list) return nullptr;
  size_t k = 0;
  auto add = [&](const char* begin, size_t len) {
    char* item = static_cast<char*>(std::malloc(len + 1));
    if (!item) return false;
    std::memcpy(item, begin, len);
    item[len] = '\0';
    list[k++] = item;
    return true;
  };
  bool ok = true;
  if (path[0] == '/') ok = add(path, 0);
  for (const char* p = path; ok && *p;) {
    while (*p == '/') ++p;
    if (!*p) break;
    const char* begin = p;
    while (*p && *p != '/') ++p;
    ok = add(begin, static_cast<size_t>(p - begin));
  }
  if (!ok) {
    // k counts the texts stored so far, so exactly those are freed with the array. *count is still
    // 0 from the start.
    path_components_free(list, static_cast<int>(k));
    return nullptr;
  }
  *count = static_cast<int>(k);
  return list;
}

void path_components_free(char** components, int count) {
  if (!components) return;
  for (int i = 0; i < count; ++i) std::free(components[i]);
  std::free(components);
}

const char* path_after_prefix(const char* path, const char* prefix) {
  if (!path || !prefix) return nullptr;
  const size_t len = std::strlen(prefix);
  // Equal first len characters prove that path reaches index len, so reading it is in bounds.
  // Requiring "/" there rejects "/ab" for the prefix "/a"; the prefix is therefore passed without
  // its trailing slash.
  if (std::strncmp(path, prefix, len) != 0 || path[len] != '/') return nullptr;
  return path + len + 1;
}

int path_strip_disk_slice(char* name) {
  if (!name) return 0;
  if (!str_starts_with(name, "/dev/disk") && !str_starts_with(name, "/dev/rdisk")) return 0;
  char* s = std::strrchr(name, 's');
  // "/dev/disk" has 9 characters, so an "s" before index 9 belongs to the word "disk" and a whole
  // disk stays uncut. One level goes per call: "/dev/disk2s1s1" becomes "/dev/disk2s1".
  if (!s || s - name < 9) return 0;
  for (const char* p = s + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  *s = '\0';
  return 1;
}

int is_drive_path(const char* path) {
  if (!path || !path[0] || !path[1]) return 0;
  const char c = path[0];
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return (letter && path[1] == ':') ? 1 : 0;
}

char* slashes_to_colons(char* text) {
  if (!text) return nullptr;
  for (; *text; ++text) {
    if (*text == '/') *text = ':';
  }
  return text;
}

char* path_join_dup(const char* folder, const char* name) {
  if (!folder || !name) return nullptr;
  // Standard exceptions from building or joining the strings end here as a null result, so callers
  // need no handler.
  try {
    const norvale::u8string joined = NV::path::join(norvale::u8string(folder), norvale::u8string(name));
    const std::string& bytes = joined.bytes();
    char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, bytes.c_str(), bytes.size() + 1);
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

int64_t fd_file_size(int fd) {
  struct stat st {};
  // An empty file also gives 0, but without a log line.
  if (fstat(fd, &st) == 0) {
    // A block device's status says 0; its size comes from the kernel.
    if (!S_ISBLK(st.st_mode)) return static_cast<int64_t>(st.st_size);
    uint64_t size = 0;
    if (compat_block_device_size(fd, &size) == 0) return static_cast<int64_t>(size);
  }
  log_error("Can't get size for fd %d", fd);
  return 0;
}

int64_t path_file_size(const char* path) {
  if (!path) {
    log_error("Can't get size for %s", "(null)");
    return 0;
  }
  if (!utf8::is_valid(path, path + std::strlen(path))) {
    log_error("Encoding failure with path: %s", path);
    return 0;
  }
  struct stat st {};
  if (u8_stat(path, &st) == 0) {
    if (!S_ISBLK(st.st_mode)) return static_cast<int64_t>(st.st_size);
    // The status call has no device size, so the device is opened briefly for the kernel query.
    // The descriptor is closed before the result is tested, and a failed open or query falls
    // through to the log line below.
    const int fd = u8_open(path, O_RDONLY);
    if (fd >= 0) {
      uint64_t size = 0;
      const int rc = compat_block_device_size(fd, &size);
      close(fd);
      if (rc == 0) return static_cast<int64_t>(size);
    }
  }
  log_error("Can't get size for %s", path);
  return 0;
}
