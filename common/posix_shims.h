#pragma once
// The small POSIX-style vocabulary the engine's C code is written against: bounded copies,
// token splitting, sleeps, sorting with a context, error texts, wall-clock and local time,
// a monotonic seconds clock and random bytes. Each has one fixed contract here so that every
// caller sees the same results whatever the platform library does.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// Time of day since 1970-01-01 00:00 UTC, as the engine's records store it.
struct compat_timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

// Copies src cut to size - 1 characters, always terminated (nothing for size 0 or a null
// argument); returns the length of the copy.
size_t str_copy_trunc(char* dst, const char* src, size_t size);

// Copies at most size - 1 characters and terminates; does nothing for a null source or
// destination, a size of 0 or an empty source.
void str_copy_bounded(char* dst, size_t size, const char* src);

// Copies at most min(size - 1, n) characters, stopping at the source's NUL, and terminates;
// returns the position of the terminating NUL in dst. Returns dst untouched when any argument
// is null or 0.
char* str_copy_bounded_n(char* dst, size_t size, const char* src, size_t n);

// strsep: the next token of *cursor, ended at the first character of delims (overwritten by a
// NUL); the cursor moves past it, or to the text's end when there is no delimiter. Null when
// cursor or *cursor is null or *cursor is an empty text.
char* compat_strsep(char** cursor, const char* delims);

// Sleeps usec / 1000 milliseconds, at least 1.
void compat_usleep(uint64_t usec);

// Context-passing quicksort with the BSD argument order: the context comes before the
// comparison, and the comparison receives the context first.
void compat_qsort_r(void* base, size_t count, size_t size, void* context,
                    int (*compare)(void* context, const void* a, const void* b));

// The platform's error text for errnum into buf (cut to fit, always terminated); 0, or
// EINVAL for a null buffer or a size of 0.
int compat_strerror_r(int errnum, char* buf, size_t size);

// 0; fills *tv from the system clock (nothing for null). The second argument is ignored.
int compat_gettimeofday(compat_timeval* tv, void* ignored);

// Splits microseconds since 1970 into seconds and microseconds (the step that
// compat_gettimeofday applies to the clock's reading).
compat_timeval compat_timeval_from_usec(int64_t usec);

// Local broken-down time of *t into *out; returns out (null only for a null argument). A time
// the platform cannot convert leaves *out all zero.
struct tm* compat_localtime_r(const int64_t* t, struct tm* out);

// Reads the monotonic counter's resolution; runs once during static initialization.
void NVClockInit();
// Seconds since an arbitrary start of the monotonic counter; 0 on failure.
double NVClockGet();

// Fills buffer with random bytes from the kernel, or from the fallback generator when the
// kernel refuses.
void randomBytes(void* buffer, size_t length);
// Fills buffer from the process's fallback generator (a 64-bit Mersenne Twister seeded with the
// time in 100-nanosecond units since 1970 on first use).
void randomBytesFallback(void* buffer, size_t length);
// The layout step of the fallback: draws length / 8 + 1 values and copies the first length
// bytes of them, each value least significant byte first.
void randomBytesFrom(const std::function<uint64_t()>& draw, void* buffer, size_t length);

// Size in bytes of the block device open on fd; 0 on success, -1 with errno otherwise
// (not a block device, or the kernel refuses).
int compat_block_device_size(int fd, uint64_t* size);
// The logical sector size of the block device open on fd; 0 for anything else.
int compat_block_device_sector_size(int fd);
// A text that changes when the block device numbered rdev (its st_rdev) is another medium or
// device than before: its size, the kernel's disk sequence number (new with every medium and
// every attachment of a loop device) and, for a loop device, the identity of its backing file.
// Empty when the system lists no such device (gone).
std::string compat_block_device_generation(uint64_t rdev);
// A second descriptor on the file open on fd that reads past the page cache (direct I/O),
// or -1 with errno when the file or its file system does not take it. The caller closes it.
int compat_open_direct(int fd);
