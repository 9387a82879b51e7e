#include "common/dynarray.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/posix_shims.h"
#include "common/status.h"
#include "common/u8string.h"

namespace {

// ---- Pool ----
//
// Two last-in first-out lists of parked arrays. The pool is created on first use and never
// destroyed, so arrays freed during static destruction still find it; parked arrays stay
// reachable from it for the life of the process.
struct Pool {
  std::mutex mutex;
  DynArray* unnamed = nullptr;
  DynArray* named = nullptr;
};

Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

// Hands out a parked array in its state of use: emptied, memory kept.
DynArray* resetForUse(DynArray* array) {
  array->link = nullptr;
  array->count = 0;
  array->cursor = 0;
  array->max_count = 0;
  array->elem_size = 1;
  return array;
}

DynArray* newPooled(const char* name) {
  DynArray* array = new (std::nothrow) DynArray();
  if (!array) {
    add_error(engine_error::kArrayRecordAlloc);
    return nullptr;
  }
  array->flags = kDynArrayPooled;
  if (name) str_copy_trunc(array->name, name, sizeof array->name);
  return array;
}

// ---- Sizes ----

int32_t elementSize(const DynArray* array) {
  return array->elem_size > 0 ? array->elem_size : 1;
}

uint8_t* bytes(const DynArray* array) {
  return static_cast<uint8_t*>(array->data);
}

uint8_t* element(const DynArray* array, int64_t index) {
  return bytes(array) + index * elementSize(array);
}

bool hasMaximum(const DynArray* array) {
  return array->max_count > 0;
}

bool isByteArray(const DynArray* array) {
  return array && (array->elem_size == 0 || array->elem_size == 1);
}

// Grows the data to cover `bytes` without recording anything; false when that cannot be had.
bool grow(DynArray* array, int64_t bytes, bool exact) {
  if (bytes <= array->capacity) return true;
  const int64_t granule = array->granule > 0 ? array->granule : kDynArrayDefaultGranule;
  const int64_t needed = (bytes - 1) / granule + 1;
  int64_t blocks = needed;
  if (!exact) {
    // A growing array gains at least a quarter of its size each time, so repeated appends
    // cost amortized constant time.
    const int64_t current = array->capacity / granule;
    if (blocks - current < current / 4) blocks = current + current / 4;
    if (granule * blocks > INT32_MAX) blocks = needed;
  }
  const int64_t capacity = granule * blocks;
  if (capacity > INT32_MAX) return false;
  void* data = std::realloc(array->data, static_cast<size_t>(capacity));
  if (!data) return false;
  array->data = data;
  array->capacity = static_cast<int32_t>(capacity);
  return true;
}

// Changes the element size, first making room so that count * size stays within capacity.
bool setElementSize(DynArray* array, int32_t size) {
  if (array->elem_size == size) return true;
  if (dynarray_reserve(array, static_cast<int64_t>(array->count) * size, 1) != 0) return false;
  array->elem_size = size;
  return true;
}

int compareElements(const DynArray* array, const void* key, const void* item) {
  if (array->compare) return array->compare(key, item);
  return dynarray_memcmp(static_cast<size_t>(elementSize(array)), key, item);
}

// Appends n bytes (copied or zeroed) to a byte array only when all of them fit.
uint8_t* appendAll(DynArray* array, const void* source, int64_t n) {
  if (n <= 0 || n > INT32_MAX) return nullptr;
  if (hasMaximum(array) && n > static_cast<int64_t>(array->max_count) - array->count) return nullptr;
  return static_cast<uint8_t*>(dynarray_append(array, source, static_cast<int32_t>(n)));
}

bool endsWithBlank(const DynArray* array) {
  if (array->count <= 0 || !array->data) return false;
  const char last = static_cast<const char*>(array->data)[array->count - 1];
  return last == ' ' || last == '\t' || last == '\r' || last == '\n';
}

bool isDelimiter(const char* delimiters, size_t delimiterCount, char c) {
  return c != '\0' && delimiters && std::memchr(delimiters, c, delimiterCount) != nullptr;
}

} // namespace

// ---- Creation and release ----

DynArray* dynarray_new(int32_t initialCapacity, int32_t granule) {
  DynArray* array = new (std::nothrow) DynArray();
  if (!array) {
    add_error(engine_error::kArrayRecordAlloc);
    return nullptr;
  }
  if (granule > 0) array->granule = granule;
  if (initialCapacity > 0 && !grow(array, initialCapacity, true)) {
    delete array;
    add_error(engine_error::kArrayInitialData);
    return nullptr;
  }
  return array;
}

DynArray* dynarray_alloc() {
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    DynArray** list = p.unnamed ? &p.unnamed : &p.named;
    if (DynArray* array = *list) {
      *list = array->link;
      return resetForUse(array);
    }
  }
  return newPooled(nullptr);
}

DynArray* dynarray_named(const char* name, int create) {
  if (!name) return dynarray_alloc();
  // Names are stored cut to 15 characters; cutting the request the same way lets a long
  // name find its own parked array instead of adding a new one on every request.
  char key[sizeof(DynArray::name)];
  str_copy_trunc(key, name, sizeof key);
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (DynArray** link = &p.named; *link; link = &(*link)->link) {
      DynArray* array = *link;
      if (std::strcmp(array->name, key) == 0) {
        *link = array->link;
        return resetForUse(array);
      }
    }
  }
  return create ? newPooled(key) : nullptr;
}

DynArray* dynarray_named_text(const char* name) {
  return dynarray_named(name, 1);
}

void dynarray_free(DynArray* array) {
  if (!array) return;
  if (DynArrayDestroy destroy = array->destroy) {
    array->destroy = nullptr;
    destroy(array);
  }
  if (array->flags & kDynArrayPooled) {
    array->compare = nullptr;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    DynArray** list = array->name[0] ? &p.named : &p.unnamed;
    array->link = *list;
    *list = array;
    return;
  }
  std::free(array->data);
  delete array;
}

void dynarray_release(DynArray** array) {
  if (!array) return;
  DynArray* old = *array;
  *array = nullptr;
  dynarray_free(old);
}

void dynarray_destroy(DynArray* array) {
  if (!array) return;
  if (DynArrayDestroy destroy = array->destroy) {
    array->destroy = nullptr;
    destroy(array);
  }
  std::free(array->data);
  array->data = nullptr;
  array->capacity = 0;
  array->count = 0;
  array->cursor = 0;
}

void dynarray_clear(DynArray* array) {
  if (!array) return;
  array->count = 0;
  if (array->data && array->capacity > 0) std::memset(array->data, 0, static_cast<size_t>(array->capacity));
}

void dynarray_free_strings(DynArray* array) {
  if (!array || array->elem_size != static_cast<int32_t>(sizeof(char*)) || !array->data) return;
  char** strings = static_cast<char**>(array->data);
  for (int32_t i = 0; i < array->count; ++i) {
    std::free(strings[i]);
    strings[i] = nullptr;
  }
}

// ---- Growth ----

int dynarray_reserve(DynArray* array, int64_t bytes, int exact) {
  if (!array) return status::kFailed;
  if (grow(array, bytes, exact != 0)) return status::kOk;
  add_error(engine_error::kArrayGrow);
  return status::kNoMemory;
}

int dynarray_reserve_bytes(DynArray* array, int64_t bytes) {
  return dynarray_reserve(array, bytes, 1);
}

// ---- Elements ----

void* dynarray_append(DynArray* array, const void* source, int32_t n) {
  if (!array || n <= 0) return nullptr;
  if (hasMaximum(array)) {
    const int32_t left = array->max_count - array->count;
    if (left <= 0) return nullptr;
    if (n > left) n = left;
  }
  const int64_t size = elementSize(array);
  if (dynarray_reserve(array, (static_cast<int64_t>(array->count) + n) * size, 0) != 0) return nullptr;
  uint8_t* target = element(array, array->count);
  if (source)
    std::memmove(target, source, static_cast<size_t>(n * size));
  else
    std::memset(target, 0, static_cast<size_t>(n * size));
  array->count += n;
  return target;
}

void* dynarray_push(DynArray* array, const void* source) {
  return dynarray_append(array, source, 1);
}

void* dynarray_insert(DynArray* array, const void* source, int32_t index, int32_t n) {
  if (!array || index < 0 || index > array->count || n <= 0) return nullptr;
  int64_t newCount = static_cast<int64_t>(array->count) + n;
  if (hasMaximum(array)) {
    if (array->max_count < static_cast<int64_t>(index) + n) return nullptr;
    if (newCount > array->max_count) newCount = array->max_count;  // the last ones fall off
  }
  if (newCount > INT32_MAX) return nullptr;
  const int64_t size = elementSize(array);
  if (dynarray_reserve(array, newCount * size, 0) != 0) return nullptr;
  const int64_t kept = newCount - index - n;  // elements that move up
  uint8_t* target = element(array, index);
  if (kept > 0) std::memmove(element(array, index + static_cast<int64_t>(n)), target, static_cast<size_t>(kept * size));
  if (source)
    std::memcpy(target, source, static_cast<size_t>(n * size));
  else
    std::memset(target, 0, static_cast<size_t>(n * size));
  array->count = static_cast<int32_t>(newCount);
  return target;
}

int32_t dynarray_remove(DynArray* array, void* destination, int32_t index, int32_t n) {
  if (!array || index < 0 || index >= array->count || n <= 0) return 0;
  if (n > array->count - index) n = array->count - index;
  const int64_t size = elementSize(array);
  uint8_t* first = element(array, index);
  if (destination) std::memcpy(destination, first, static_cast<size_t>(n * size));
  const int64_t after = static_cast<int64_t>(array->count) - index - n;
  if (after > 0) std::memmove(first, element(array, static_cast<int64_t>(index) + n), static_cast<size_t>(after * size));
  array->count -= n;
  return n;
}

int dynarray_pop(DynArray* array, void* destination) {
  if (!array || array->count <= 0) return 0;
  array->count -= 1;
  if (destination) std::memcpy(destination, element(array, array->count), static_cast<size_t>(elementSize(array)));
  return 1;
}

void* dynarray_find_or_append(DynArray* array, const void* key) {
  if (!array || !key) return nullptr;
  for (int32_t i = 0; i < array->count; ++i) {
    uint8_t* item = element(array, i);
    if (compareElements(array, key, item) == 0) return item;
  }
  return dynarray_push(array, key);
}

void* dynarray_find_or_insert_sorted(DynArray* array, const void* key) {
  if (!array || !key) return nullptr;
  // The first element not less than the key; in an ascending array that is the first equal
  // element when there is one, else the first greater one.
  int32_t lo = 0;
  int32_t hi = array->count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (compareElements(array, key, element(array, mid)) > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < array->count) {
    uint8_t* item = element(array, lo);
    if (compareElements(array, key, item) == 0) return item;
  }
  return dynarray_insert(array, key, lo, 1);
}

int32_t dynarray_bsearch(DynArray* array, const void* key) {
  if (!array || !key) return -1;
  int32_t lo = 0;
  int32_t hi = array->count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int c = compareElements(array, key, element(array, mid));
    if (c == 0) return mid;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

void dynarray_sort(DynArray* array) {
  if (!array || array->count < 2 || !array->data) return;
  const size_t size = static_cast<size_t>(elementSize(array));
  if (array->compare) {
    std::qsort(array->data, static_cast<size_t>(array->count), size, array->compare);
    return;
  }
  compat_qsort_r(array->data, static_cast<size_t>(array->count), size,
                 reinterpret_cast<void*>(size), [](void* context, const void* a, const void* b) {
                   return dynarray_memcmp(reinterpret_cast<size_t>(context), a, b);
                 });
}

int32_t dynarray_unique(DynArray* array) {
  if (!array) return 0;
  if (array->count < 2 || array->elem_size <= 0) return array->count;
  const size_t size = static_cast<size_t>(array->elem_size);
  int32_t kept = 1;
  for (int32_t i = 1; i < array->count; ++i) {
    uint8_t* item = element(array, i);
    if (compareElements(array, element(array, kept - 1), item) == 0) continue;
    if (kept != i) std::memmove(element(array, kept), item, size);
    ++kept;
  }
  array->count = kept;
  return kept;
}

int dynarray_memcmp(size_t elemSize, const void* a, const void* b) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < elemSize; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

// ---- Byte strings ----

char* dynarray_append_string(DynArray* array, const char* text) {
  if (!isByteArray(array) || !text) return nullptr;
  return reinterpret_cast<char*>(appendAll(array, text, static_cast<int64_t>(std::strlen(text)) + 1));
}

char* dynarray_strcat(DynArray* array, const char* text) {
  if (!isByteArray(array) || !text) return nullptr;
  const int32_t before = array->count;
  if (array->count > 0 && array->data && static_cast<char*>(array->data)[array->count - 1] == '\0')
    array->count -= 1;
  char* appended = dynarray_append_string(array, text);
  if (!appended) array->count = before;
  return appended;
}

char* dynarray_strcat_open(DynArray* array, const char* text) {
  char* appended = dynarray_strcat(array, text);
  if (appended) array->count -= 1;
  return appended;
}

char* dynarray_path_append(DynArray* array, const char* component) {
  if (!isByteArray(array)) return nullptr;
  const int32_t before = array->count;
  const char* text = static_cast<const char*>(array->data);
  // A trailing "/" goes (also one just before a counted NUL), then a counted NUL; a "/" that
  // is the whole text is the root and stays, so "/" and "x" give "/x".
  if (text && array->count >= 2 && text[array->count - 1] == '\0' && text[array->count - 2] == '/')
    array->count -= array->count > 2 ? 2 : 1;
  else if (text && array->count >= 2 && text[array->count - 1] == '/')
    array->count -= 1;
  if (text && array->count > 0 && text[array->count - 1] == '\0') array->count -= 1;
  bool ok;
  if (component) {
    const bool needSlash = array->count > 0 && text[array->count - 1] != '/';
    const int32_t beforeComponent = array->count;
    ok = (!needSlash || appendAll(array, "/", 1)) && dynarray_append_string(array, component);
    if (!ok) array->count = beforeComponent;
  } else {
    ok = appendAll(array, nullptr, 1) != nullptr;
  }
  if (!ok) {
    array->count = before;
    return nullptr;
  }
  return static_cast<char*>(array->data);
}

void dynarray_printf(DynArray* array, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dynarray_vprintf(array, nullptr, format, args);
  va_end(args);
}

void dynarray_printf_word(DynArray* array, const char* format, ...) {
  if (!array) return;
  va_list args;
  va_start(args, format);
  dynarray_vprintf(array, endsWithBlank(array) ? nullptr : " ", format, args);
  va_end(args);
}

void dynarray_vprintf(DynArray* array, const char* prefix, const char* format, va_list args) {
  if (!isByteArray(array) || !format) return;
  if (array->count <= 0) prefix = nullptr;
  const int64_t prefixLength = prefix ? static_cast<int64_t>(std::strlen(prefix)) : 0;
  // An estimate: most formats print about as much as their own length.
  const int64_t estimate = static_cast<int64_t>(array->count) + static_cast<int64_t>(std::strlen(format)) +
                           prefixLength + 1;
  if (dynarray_reserve(array, estimate, 0) != 0) return;
  if (prefixLength > 0) {
    std::memcpy(bytes(array) + array->count, prefix, static_cast<size_t>(prefixLength));
    array->count += static_cast<int32_t>(prefixLength);
  }
  va_list first;
  va_copy(first, args);
  char* room = reinterpret_cast<char*>(bytes(array) + array->count);
  const int length = std::vsnprintf(room, static_cast<size_t>(array->capacity - array->count), format, first);
  va_end(first);
  if (length < 0) {
    const int error = errno;
    log_error("_vscprintf failed: %d\n", error);
    log_error("vsnprintf failed: %d\n", error);
    return;
  }
  if (length >= array->capacity - array->count) {
    if (dynarray_reserve(array, static_cast<int64_t>(array->count) + length + 1, 0) != 0) {
      // The text stays as it was, still terminated after what was appended before.
      bytes(array)[array->count] = 0;
      return;
    }
    va_list second;
    va_copy(second, args);
    std::vsnprintf(reinterpret_cast<char*>(bytes(array) + array->count),
                   static_cast<size_t>(array->capacity - array->count), format, second);
    va_end(second);
  }
  array->count += length;
}

char* dynarray_append_fixed_string(DynArray* array, const char* text) {
  if (!array || array->elem_size <= 1) return nullptr;
  char* slot = static_cast<char*>(dynarray_append(array, nullptr, 1));
  if (slot && text) str_copy_trunc(slot, text, static_cast<size_t>(array->elem_size));
  return slot;
}

char* dynarray_append_strdup(DynArray* array, const char* text) {
  if (!array || !text) return nullptr;
  if (!setElementSize(array, static_cast<int32_t>(sizeof(char*)))) return nullptr;
  char* copy = strdup(text);
  if (!copy) return nullptr;
  if (!dynarray_push(array, &copy)) {
    std::free(copy);
    return nullptr;
  }
  return copy;
}

char* dynarray_read_line(DynArray* array, char* destination, int32_t size) {
  if (!isByteArray(array) || !destination || size < 1 || !array->data) return nullptr;
  const char* text = static_cast<const char*>(array->data);
  const int32_t end = array->count;
  int32_t position = array->cursor;
  if (position < 0 || position >= end) return nullptr;
  const int32_t start = position;
  while (position < end && text[position] != '\r' && text[position] != '\n') ++position;
  int32_t length = position - start;
  if (length > size - 1) length = size - 1;
  std::memcpy(destination, text + start, static_cast<size_t>(length));
  destination[length] = '\0';
  if (position < end) {
    const char first = text[position++];
    // CR LF and LF CR are one line end each.
    if (position < end && (text[position] == '\r' || text[position] == '\n') && text[position] != first)
      ++position;
  }
  array->cursor = position;
  return destination;
}

char** dynarray_split(DynArray* array, const char* delimiters, const char* text, int32_t length) {
  if (!array) return nullptr;
  array->count = 0;
  if (!text || length < 0) return nullptr;
  const size_t textLength = length > 0 ? static_cast<size_t>(length) : std::strlen(text);
  if (textLength == 0) return nullptr;
  const size_t delimiterCount = delimiters ? std::strlen(delimiters) : 0;
  int64_t fields = 1;
  for (size_t i = 0; i < textLength; ++i)
    if (isDelimiter(delimiters, delimiterCount, text[i])) ++fields;
  // The pointers, then a private copy of the text and its NUL, in one zero-filled block.
  const int64_t pointerBytes = fields * static_cast<int64_t>(sizeof(char*));
  const int64_t blockBytes = pointerBytes + static_cast<int64_t>(textLength) + 1;
  if (dynarray_reserve(array, blockBytes, 1) != 0) return nullptr;
  array->elem_size = static_cast<int32_t>(sizeof(char*));
  std::memset(array->data, 0, static_cast<size_t>(blockBytes));
  char** pointers = static_cast<char**>(array->data);
  char* copy = reinterpret_cast<char*>(bytes(array) + pointerBytes);
  std::memcpy(copy, text, textLength);
  int64_t field = 0;
  pointers[field++] = copy;
  for (size_t i = 0; i < textLength; ++i) {
    if (!isDelimiter(delimiters, delimiterCount, copy[i])) continue;
    copy[i] = '\0';
    pointers[field++] = copy + i + 1;
  }
  array->count = static_cast<int32_t>(fields);
  return pointers;
}

int32_t dynarray_split_spans(DynArray* array, const char* delimiters, const char* text) {
  if (!array) return -1;
  if (!setElementSize(array, static_cast<int32_t>(sizeof(DynArraySpan)))) return -1;
  if (!text || !*text || !delimiters) return 0;
  const size_t textLength = std::strlen(text);
  if (textLength > static_cast<size_t>(INT32_MAX)) return -1;
  const size_t delimiterCount = std::strlen(delimiters);
  int64_t fields = 1;
  for (size_t i = 0; i < textLength; ++i)
    if (isDelimiter(delimiters, delimiterCount, text[i])) ++fields;
  if (hasMaximum(array) && fields > static_cast<int64_t>(array->max_count) - array->count) return -1;
  auto* spans = static_cast<DynArraySpan*>(dynarray_append(array, nullptr, static_cast<int32_t>(fields)));
  if (!spans) return -1;
  int32_t current = 0;
  spans[0].offset = 0;
  for (size_t i = 0; i < textLength; ++i) {
    if (!isDelimiter(delimiters, delimiterCount, text[i])) continue;
    const int32_t offset = static_cast<int32_t>(i);
    spans[current].length = offset - spans[current].offset;
    spans[++current].offset = offset + 1;
  }
  spans[current].length = static_cast<int32_t>(textLength) - spans[current].offset;
  return static_cast<int32_t>(fields);
}

// ---- Files ----

int dynarray_load_file(DynArray* array, const char* path) {
  if (!array || !path) return status::kFailed;
  struct stat st {};
  if (u8_stat(path, &st) != 0) return status::kFailed;
  int64_t size = st.st_size > 0 ? static_cast<int64_t>(st.st_size) : 0;
  if (hasMaximum(array) && size > array->max_count) size = array->max_count;  // limits bytes
  // The data ends with a NUL so the contents can be read as a text.
  if (dynarray_reserve(array, size + 1, 1) != 0) return status::kFailed;
  FileRecord* file = file_open(path, "rb", FILE_KIND_STREAM);
  if (!file) return status::kFailed;
  int64_t done = 0;
  bool failed = false;
  while (done < size) {
    const int64_t want = size - done < (1 << 30) ? size - done : (1 << 30);
    const int got = file_read_next(file, bytes(array) + done, static_cast<int32_t>(want));
    if (got < 0) failed = true;
    if (got <= 0) break;
    done += got;
  }
  if (done < size) add_error(engine_error::kArrayLoadShortRead);
  file_free(&file);
  bytes(array)[done] = 0;
  array->cursor = 0;
  array->count = static_cast<int32_t>(done / elementSize(array));
  return failed ? status::kFailed : status::kOk;
}

int dynarray_save_file(DynArray* array, const char* path, int permission) {
  if (!array || !path || !norvale::u8string::is_valid_utf8(path)) {
    errno = EINVAL;
    return status::kFailed;
  }
  const int64_t total = static_cast<int64_t>(array->count) * elementSize(array);
  // Never through a symbolic link: the process may run as root in a folder the user owns.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, permission);
  if (fd < 0) return status::kFailed;
  int64_t done = 0;
  while (done < total) {
    const ssize_t written = sys_write(fd, bytes(array) + done, static_cast<size_t>(total - done));
    if (written <= 0) break;
    done += written;
  }
  const int error = done < total ? (errno ? errno : EIO) : 0;
  const int closed = ::close(fd);
  if (error) {
    errno = error;
    return status::kFailed;
  }
  return closed == 0 ? status::kOk : status::kFailed;
}
