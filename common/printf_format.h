#pragma once
// printf-style formatting, two ways.
//
// printfFormat is type-safe: each argument travels as a PrintfArg (its address and two
// callbacks chosen at compile time from its type), and the format only sets the output
// stream's state (width, precision, fill, adjustment, base, float notation, case, sign).
// The argument's type, not the conversion character, decides how a value is written: a
// text under "%d" is written as text, a number under "%s" as a decimal number, a number
// under "%x" in hexadecimal whatever its size. The class-based log calls (common/log.h)
// build such lists without copying their arguments.
//
// stringPrintf and u8stringPrintf take C variable arguments and format them with the C
// library's rules through compat_vasprintf.

#include <cstdarg>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace norvale {
class u8string;
}

// Writes the value at `value`. [specBegin, specEnd) is the conversion specification; the
// character just before specEnd is the conversion character (specBegin == specEnd when the
// format has no specification left). truncation is -1, or the maximum number of
// characters for a "%s" with a precision.
using PrintfFormatFn = void (*)(std::ostream& os, const char* specBegin, const char* specEnd,
                                int truncation, const void* value);
// The value as an int, for "*" widths and precisions.
using PrintfToIntFn = int (*)(const void* value);

struct PrintfArg {
  const void* value;  // not owned, not copied: must outlive the formatting call
  PrintfFormatFn format;
  PrintfToIntFn toInt;
};

struct PrintfArgList {
  const PrintfArg* args;
  int count;
};

// Writes the formatted text to os. The stream's width, precision, flags and fill are
// saved first and restored at the end. Never throws on its own: a conversion without an
// argument ends the output, surplus arguments are ignored, an unknown conversion writes
// the value with the state set so far, and "*" without an argument counts as 0.
void printfFormat(std::ostream& os, const char* format, const PrintfArg* args, int count);
void printfFormat(std::ostream& os, const char* format, const PrintfArgList& list);

// Writes text up to the next conversion ("%%" as one "%") and returns the position of
// the "%" that starts it, or of the terminating NUL.
const char* printfWriteLiteral(std::ostream& os, const char* text);

// Reads one conversion specification starting at its "%", sets the stream state and
// returns the position after the conversion character (the NUL's position when the
// format ends inside the conversion; the argument itself when it is not at a "%"). "*"
// widths and precisions consume arguments, advancing index.
const char* printfApplySpec(std::ostream& os, bool& space, int& truncation, const char* spec,
                            const PrintfArg* args, int& index, int count);

// Reads decimal digits, advancing cursor past them; 0 when there are none. Saturates at
// INT_MAX instead of overflowing.
int printfParseInt(const char*& cursor);

// ---- Format and to-integer callbacks per argument type --------------------------------

void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, const char* text);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc,
                       const std::string& text);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc,
                       std::string_view text);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, char v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, signed char v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, unsigned char v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, bool v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, short v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, unsigned short v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, int v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, unsigned int v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, long v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, unsigned long v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, long long v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc,
                       unsigned long long v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, float v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, double v);
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, long double v);
// Any other object pointer: the address.
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, const void* p);
// A char array (a literal or a fixed-size field): its text up to the first NUL, never
// past the array's end.
void printfFormatCharArray(std::ostream& os, const char* b, const char* e, int trunc,
                           const char* chars, std::size_t size);

int printfToInt(const char*);
int printfToInt(const std::string&);
int printfToInt(std::string_view);
int printfToInt(const void*);
int printfToInt(long long v);           // every signed integer: its low 32 bits
int printfToInt(unsigned long long v);  // every unsigned integer: its low 32 bits
int printfToInt(long double v);         // floating values: truncated, clamped to int

namespace printf_detail {

template <class T>
using Plain = std::remove_cv_t<std::remove_reference_t<T>>;

// Text classes that expose their UTF-8 bytes (norvale::u8string) format as byte strings.
template <class T>
concept hasBytes = requires(const T& t) {
  { t.bytes() } -> std::convertible_to<const std::string&>;
};

template <class T>
void formatThunk(std::ostream& os, const char* b, const char* e, int trunc, const void* v) {
  const T& value = *static_cast<const T*>(v);
  if constexpr (std::is_enum_v<T>)
    printfFormatValue(os, b, e, trunc, static_cast<std::underlying_type_t<T>>(value));
  else if constexpr (std::is_pointer_v<T> &&
                     std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>)
    printfFormatValue(os, b, e, trunc, static_cast<const char*>(value));
  else if constexpr (std::is_pointer_v<T>)
    printfFormatValue(os, b, e, trunc, static_cast<const void*>(value));
  else if constexpr (hasBytes<T>)
    printfFormatValue(os, b, e, trunc, std::string_view(value.bytes()));  // norvale::u8string
  else
    printfFormatValue(os, b, e, trunc, value);
}

template <class T>
int toIntThunk(const void* v) {
  const T& value = *static_cast<const T*>(v);
  if constexpr (std::is_enum_v<T>)
    return toIntThunk<std::underlying_type_t<T>>(v);
  else if constexpr (std::is_same_v<T, bool>)
    return value ? 1 : 0;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return printfToInt(static_cast<long long>(value));
  else if constexpr (std::is_integral_v<T>)
    return printfToInt(static_cast<unsigned long long>(value));
  else if constexpr (std::is_floating_point_v<T>)
    return printfToInt(static_cast<long double>(value));
  else if constexpr (std::is_pointer_v<T> || hasBytes<T>)
    return 0;
  else
    return printfToInt(value);
}

template <std::size_t N>
void formatCharArray(std::ostream& os, const char* b, const char* e, int trunc, const void* v) {
  printfFormatCharArray(os, b, e, trunc, static_cast<const char*>(v), N);
}

inline int textToInt(const void*) { return 0; }

}  // namespace printf_detail

// The PrintfArg of one value: refers to it in place, so the value must outlive the use of
// the record.
template <class T>
PrintfArg makePrintfArg(const T& value) {
  using U = printf_detail::Plain<T>;
  if constexpr (std::is_array_v<U>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>,
                  "only char arrays can be formatted");
    return PrintfArg{static_cast<const void*>(value),
                     &printf_detail::formatCharArray<std::extent_v<U>>,
                     &printf_detail::textToInt};
  } else {
    return PrintfArg{static_cast<const void*>(&value), &printf_detail::formatThunk<U>,
                     &printf_detail::toIntThunk<U>};
  }
}

// One value formatted into a byte string.
template <class T>
std::string printfToString(const char* format, const T& value) {
  std::ostringstream out;
  const PrintfArg arg = makePrintfArg(value);
  printfFormat(out, format, &arg, 1);
  return out.str();
}

// Formats with the C library's printf rules into a new text allocated with malloc (the
// caller frees it) stored in *out, and returns its length. When the length can't be
// measured or memory is short, *out is null and 0 is returned; when the second formatting
// yields another length, *out is null and that length is returned.
int compat_vasprintf(char** out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The C-formatted text; empty when formatting fails or produces nothing.
std::string stringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same as a validated, normalized u8string; invalid UTF-8 throws utf8::invalid_utf8.
norvale::u8string u8stringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
