#pragma once
// Small free functions the engine's C code uses everywhere: text trimming and case folding,
// bounded copies and searches, a string hash, number parsing, byte-order readers, a bit-field
// reader and text operations on "/"-separated paths. They work on NUL-terminated byte strings
// (UTF-8 where it matters) and allocate only where stated (with malloc; free with free).
// Operations on the file system itself, besides the two size queries, live elsewhere.
//
// temp_buf16, path_basename_noext and unescape_static hand out process-wide scratch buffers
// that are not safe for use from several threads at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// ---- Text ----

// ASCII letters to lower / upper case in place; bytes of 0x80 and above are unchanged.
void str_lower(char* text);
void str_upper(char* text);
// Removes trailing blanks, tabs, CR and LF in place; returns the last character kept, or the
// text's start when none is kept.
char* str_rtrim(char* text);
char* str_rtrim_end(char* text);
// str_rtrim, then moves the text after any leading LF, tab, CR and blanks to the start; returns
// the text.
char* str_trim(char* text);
// 1 when buffer begins with every character of prefix (1 for an empty prefix), else 0.
int str_starts_with(const char* buffer, const char* prefix);
// 1 when both are non-null and equal byte for byte, else 0 (two nulls are not equal).
int str_equal(const char* a, const char* b);
// 1 when text ends with suffix compared without ASCII case; 0 for null arguments.
int str_ends_with_nocase(const char* text, const char* suffix);
// Copies up to size - 1 characters, stopping after the source's NUL, always terminated; returns
// the bytes written including the NUL; 0 (nothing written) for size 0.
size_t str_copy_count(char* dst, const char* src, size_t size);
// Copies exactly min(n, size - 1) bytes (NULs included) and terminates after them; returns dst.
// Nothing is written for size 0.
char* str_copy_len(char* dst, size_t size, const char* src, size_t n);
// The first occurrence of pattern lying wholly within the first n bytes of buffer (which may
// hold NULs); buffer itself for an empty pattern; null when absent.
const char* str_search_n(const char* buffer, size_t n, const char* pattern);
inline char* str_search_n(char* buffer, size_t n, const char* pattern) {
  return const_cast<char*>(str_search_n(static_cast<const char*>(buffer), n, pattern));
}
// The first occurrence of pattern in text (stopping at the text's NUL) that ends within the
// first bound bytes; text for an empty pattern; null when absent.
const char* str_find_bounded(const char* text, const char* pattern, size_t bound);
inline char* str_find_bounded(char* text, const char* pattern, size_t bound) {
  return const_cast<char*>(str_find_bounded(static_cast<const char*>(text), pattern, bound));
}
// h = h * 131 + c over the bytes taken as signed 8-bit values, 32-bit wrapping, from h = 0.
uint32_t str_hash131(const char* text);
// 1 when no byte of the buffer has its high bit set, else 0.
int str_is_ascii(const void* buffer, size_t length);
// The value of a text made only of decimal digits (wrapping on overflow); all ones when the text
// is null, empty, or holds a non-digit.
uint64_t parse_uint64(const char* text);
// A malloc'ed formatted text, or null.
char* asprintf_dup(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text with \r, \n, \t decoded (a backslash before any other character keeps that
// character; a final lone backslash is dropped), cut to 1,023 characters, in a shared buffer.
char* unescape_static(const char* text);
// The next of four rotating 16-byte buffers, emptied.
char* temp_buf16();
// malloc, or null after logging "Can't allocate %d bytes".
void* xmalloc(size_t size);
// Frees *pointer and clears it (nothing for a null address).
template <typename T>
inline void free_and_null(T** pointer) {
  if (pointer) {
    std::free(const_cast<void*>(static_cast<const void*>(*pointer)));
    *pointer = nullptr;
  }
}

// ---- Numbers and bits (byte-order reads: common/byte_order.h) ----

// The width bits (1 to 31) starting at bitOffset, bits numbered from the most significant bit
// of the first byte; reads only the bytes the field covers. 0 for a width outside 1 to 31.
uint32_t get_bits(const void* bytes, uint32_t bitOffset, int width);
int popcount32(uint32_t value);
// Euclid's algorithm on signed values (a when b is 0).
int64_t gcd64(int64_t a, int64_t b);
// 1 for 1, 2, 4, ..., 2^31; else 0.
int is_power_of_two(uint32_t value);
// Wall-clock microseconds since 1970.
int64_t now_usec();

// ---- Paths as text ("/"-separated) ----

// Just after the last "/", or the path itself.
const char* path_basename(const char* path);
inline char* path_basename(char* path) {
  return const_cast<char*>(path_basename(static_cast<const char*>(path)));
}
// The last component (at most 255 bytes) in the next of four rotating 256-byte buffers, without
// suffix when the component ends with it (and is longer): "a.txt" gives "a" for the suffix
// "txt" or ".txt". A null or empty suffix removes nothing.
char* path_basename_noext(const char* path, const char* suffix);
// Just after the last "." when it lies after the last "/"; null otherwise.
const char* path_extension(const char* path);
inline char* path_extension(char* path) {
  return const_cast<char*>(path_extension(static_cast<const char*>(path)));
}
// Cuts text at its last "." in place; returns the cut position, or null when there is no dot.
char* path_strip_extension(char* text);
// POSIX directory name into out: "." for a null or empty path or one without "/", "/" for
// slashes only; trailing slashes are ignored and the slashes before the last component removed.
// 0; -1 for a null output, a size below 2, or a name that does not fit (out is then empty).
int path_dirname(const char* path, char* out, size_t outSize);
// In place: "/" stays; otherwise the last character goes, then the text is cut at its last "/"
// (a leading "/" is kept) or emptied when there is none. Returns path.
char* path_dirname_inplace(char* path);
// The components between slashes (runs count as one separator; a leading "/" gives an empty
// first component, a trailing "/" none) as a malloc'ed array of malloc'ed texts; *count gets
// their number. Null for a null or empty path, a null count address or a failed allocation.
char** path_components(const char* path, int* count);
void path_components_free(char** components, int count);
// The rest of path after prefix and a following "/"; null otherwise.
const char* path_after_prefix(const char* path, const char* prefix);
// For "/dev/disk..." or "/dev/rdisk..." whose last "s" stands after the ninth character and is
// followed only by digits, cuts the name at that "s" and returns 1; otherwise 0.
int path_strip_disk_slice(char* name);
// 1 when the path is longer than one character, starts with an ASCII letter and has ":" second.
int is_drive_path(const char* path);
// Replaces every "/" by ":" in place; returns the terminating NUL's position.
char* slashes_to_colons(char* text);
// A malloc'ed UTF-8 text of folder and name joined (NV::path::join); null after any failure.
char* path_join_dup(const char* folder, const char* name);
// Size of the file or block device open on fd; 0 after logging "Can't get size for fd %d".
int64_t fd_file_size(int fd);
// Size of the file or block device at a UTF-8 path; 0 after logging "Can't get size for %s"
// (or "Encoding failure with path: %s" for a path that is not valid UTF-8).
int64_t path_file_size(const char* path);
