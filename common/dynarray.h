#pragma once
// DynArray: the engine's C-style growable array. One plain record serves as a byte-string
// builder (element size 1: printf-style appends, path joining, line reading), as an array of
// fixed records (optionally bounded, sorted insertion, binary search, de-duplication) and as
// an array of string pointers. Callers read and set the fields directly.
//
// Arrays from dynarray_alloc / dynarray_named are pooled: dynarray_free parks them, memory
// and all, on one of two process-wide lists (unnamed, named), and the next request reuses
// them, so hot paths allocate nothing after their first use. Parked arrays live as long as
// the process. Arrays from dynarray_new are freed for good by dynarray_free.
//
// Invariant kept by every function here: count * element size <= capacity, and
// capacity is a multiple of the granule. Sizes are 32-bit; a request that would pass
// INT32_MAX bytes fails like an allocation failure.
//
// Memory failures are recorded in the engine error list (224 growth, 225 record, 226 the
// initial data of dynarray_new); functions returning pointers return null on any failure
// and leave the array unchanged.
//
// An array belongs to one thread at a time; only the pool lists are shared (one mutex).
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct DynArray;

// Ordering of searching, sorting and de-duplication: key against element, <0, 0 or >0.
using DynArrayCompare = int (*)(const void* key, const void* element);
// Called once when the array is freed, parked or destroyed, then cleared.
using DynArrayDestroy = void (*)(DynArray* array);

// flags bit 0: the array came from the pool and goes back to it.
constexpr uint32_t kDynArrayPooled = 1;
// Default allocation unit in bytes.
constexpr int32_t kDynArrayDefaultGranule = 128;
// Longest name of a named array (the name field holds it and a NUL).
constexpr int kDynArrayNameMax = 15;

struct DynArray {
  DynArray* link = nullptr;       // next parked array on a pool list; null while in use
  char name[16] = {};             // empty for unnamed arrays
  int32_t capacity = 0;           // bytes allocated for data
  int32_t granule = kDynArrayDefaultGranule;  // capacities are multiples of it
  int32_t count = 0;              // elements in use
  int32_t cursor = 0;             // byte offset of the next line for dynarray_read_line
  int32_t max_count = 0;          // 0: unbounded; else count never exceeds it
  int32_t elem_size = 1;          // bytes per element; 0 counts as 1
  void* data = nullptr;           // capacity bytes, or null before the first growth
  DynArrayCompare compare = nullptr;  // null: bytewise comparison (dynarray_memcmp)
  DynArrayDestroy destroy = nullptr;
  uint32_t flags = 0;
};

// One field found by dynarray_split_spans (element size 8).
struct DynArraySpan {
  int32_t offset;
  int32_t length;
};

// ---- Creation and release ----

// A new unpooled array (element size 1). With an initial capacity the data is allocated at
// once, rounded up to the granule (0 means 128). Null with add_error(225) when the record
// cannot be allocated, with add_error(226) when the data cannot.
DynArray* dynarray_new(int32_t initialCapacity, int32_t granule);
// A pooled array: the first parked unnamed array, else the first parked named one (which
// keeps its name), reset (count, cursor, maximum 0, element size 1) with its memory kept;
// else a new pooled array. Null with add_error(225) when allocation fails.
DynArray* dynarray_alloc();
// Null name: dynarray_alloc. Otherwise the parked array of that name (compared after cutting
// the given name to 15 characters, as it was stored), reset as by dynarray_alloc; when none
// is parked, null if create is 0, else a new pooled array of that name.
DynArray* dynarray_named(const char* name, int create);
// dynarray_named(name, 1).
DynArray* dynarray_named_text(const char* name);
// Calls and clears destroy; then parks a pooled array (compare cleared, memory kept) on the
// named or unnamed list, or frees an unpooled one. Null is ignored.
void dynarray_free(DynArray* array);
// Clears *array, then dynarray_free on the old value.
void dynarray_release(DynArray** array);
// Calls and clears destroy and frees the data (count, cursor and capacity 0); the record stays.
void dynarray_destroy(DynArray* array);
// Count 0 and the whole capacity zero-filled.
void dynarray_clear(DynArray* array);
// For arrays of pointers (element size = sizeof(void*)): frees each element as a malloc'ed
// string and sets it to null; the count is unchanged. Usable as the destroy function.
void dynarray_free_strings(DynArray* array);

// ---- Growth ----

// 0 when the capacity already covers bytes; otherwise grows to a multiple of the granule,
// at least a quarter more than before unless exact. -10 with add_error(224) when memory
// cannot be had (or bytes passes INT32_MAX); the old data stays valid.
int dynarray_reserve(DynArray* array, int64_t bytes, int exact);
// As dynarray_reserve, the new capacity being bytes rounded up to the granule.
int dynarray_reserve_bytes(DynArray* array, int64_t bytes);

// ---- Elements (n counts elements; a null source means zero-filled elements) ----

// Appends n elements, cut to what the maximum count leaves. Pointer to the first new one;
// null for n <= 0, when nothing is left or on failure.
void* dynarray_append(DynArray* array, const void* source, int32_t n);
// Appends one element; null when the maximum count is reached or memory fails.
void* dynarray_push(DynArray* array, const void* source);
// Inserts n elements at index, moving the rest up and dropping those that would pass the
// maximum count. Null for a null array, an index outside 0..count, n <= 0, or a maximum
// count below index + n.
void* dynarray_insert(DynArray* array, const void* source, int32_t index, int32_t n);
// Removes min(n, count - index) elements at index (copied to destination when given) and
// closes the gap; the number removed (0 for a bad index or n <= 0).
int32_t dynarray_remove(DynArray* array, void* destination, int32_t index, int32_t n);
// Removes the last element (copied out when destination is given): 1, or 0 when empty.
int dynarray_pop(DynArray* array, void* destination);
// The first element equal to key, else key appended (as dynarray_push); null for null key.
void* dynarray_find_or_append(DynArray* array, const void* key);
// For an ascending array: the first element equal to key, else key inserted before the
// first greater element; null for a null key or on failure.
void* dynarray_find_or_insert_sorted(DynArray* array, const void* key);
// Index of an element equal to key by binary search, or -1 (also for a null key).
int32_t dynarray_bsearch(DynArray* array, const void* key);
// Ascending sort of all elements.
void dynarray_sort(DynArray* array);
// Removes each element equal to the element kept before it; the new count.
int32_t dynarray_unique(DynArray* array);
// Bytewise comparison of two elements as unsigned bytes: -1, 0 or 1.
int dynarray_memcmp(size_t elemSize, const void* a, const void* b);

// ---- Byte strings (element size 0 or 1 unless noted) ----
// Texts built by append_string, strcat and path_append count their NUL in count; those built
// by printf, printf_word and strcat_open keep a NUL after the text without counting it.

// Appends text and its NUL; pointer to the appended text.
char* dynarray_append_string(DynArray* array, const char* text);
// Drops a counted trailing NUL, appends text and its NUL (counted); pointer to the text.
char* dynarray_strcat(DynArray* array, const char* text);
// dynarray_strcat, leaving the final NUL uncounted.
char* dynarray_strcat_open(DynArray* array, const char* text);
// Drops a trailing "/" (not a lone root "/") and a counted NUL, then appends "/" (when the
// array is not empty) and component with its NUL; a null component appends just a NUL.
// Returns data.
char* dynarray_path_append(DynArray* array, const char* component);
// Appends the printf output (NUL kept, not counted).
void dynarray_printf(DynArray* array, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same, preceded by " " unless the array is empty or ends with a blank, tab, CR or LF.
void dynarray_printf_word(DynArray* array, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The worker of both; prefix (may be null) is written only when the array is not empty.
void dynarray_vprintf(DynArray* array, const char* prefix, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Element size n > 1: appends one zero-filled element holding at most n - 1 characters of
// text. Null for element size <= 1, a full array or a memory failure.
char* dynarray_append_fixed_string(DynArray* array, const char* text);
// Sets the element size to sizeof(char*) and appends a malloc'ed copy of text; the copy, or
// null (copy freed) when it cannot be appended.
char* dynarray_append_strdup(DynArray* array, const char* text);
// Copies the next line from the cursor (cut to size - 1 characters, terminated) and moves the
// cursor past it and its line end (CR, LF, CRLF or LFCR). Null at the end or for size < 1.
char* dynarray_read_line(DynArray* array, char* destination, int32_t size);
// Replaces the contents by string pointers (element size sizeof(char*)), one per field of the
// first length bytes of text (0: up to its NUL) split at any character of delimiters; the
// fields point into a copy of the text kept in the same block after the pointers.
// Consecutive delimiters give empty fields. Returns the pointers, or null when there are
// none (null or empty text) or on failure.
char** dynarray_split(DynArray* array, const char* delimiters, const char* text, int32_t length);
// Sets the element size to 8 and appends one DynArraySpan per field of text. Nothing for a
// null or empty text or null delimiters. The number of spans appended, or -1 on failure.
int32_t dynarray_split_spans(DynArray* array, const char* delimiters, const char* text);

// ---- Files ----

// Replaces the contents with the whole file (a NUL stored after it, not counted); with a
// maximum count, at most that many bytes. 0, or -1 when the path cannot be examined, opened
// or read (or the file does not fit in 32-bit sizes). A short read records add_error(387).
int dynarray_load_file(DynArray* array, const char* path);
// Writes count * element size bytes to a new file (created or truncated, never through a
// symbolic link, with permission before the umask). 0 when every byte was written and the
// file closed cleanly, else -1 with errno.
int dynarray_save_file(DynArray* array, const char* path, int permission);
