#include "common/printf_format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/u8string.h"

namespace {

using std::ios_base;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The conversion character of a specification; NUL when there is none.
char conversionOf(const char* specBegin, const char* specEnd) {
  return specEnd > specBegin ? specEnd[-1] : '\0';
}

// Saves the part of a stream's state that a conversion changes and puts it back on every
// way out, exceptions from a value's output included.
class FormatStateGuard {
public:
  explicit FormatStateGuard(std::ostream& os)
      : os_(os), flags_(os.flags()), width_(os.width()), precision_(os.precision()),
        fill_(os.fill()) {}
  ~FormatStateGuard() {
    os_.flags(flags_);
    os_.width(width_);
    os_.precision(precision_);
    os_.fill(fill_);
  }
  FormatStateGuard(const FormatStateGuard&) = delete;
  FormatStateGuard& operator=(const FormatStateGuard&) = delete;

private:
  std::ostream& os_;
  ios_base::fmtflags flags_;
  std::streamsize width_;
  std::streamsize precision_;
  char fill_;
};

void writeAtMost(std::ostream& os, const char* text, std::size_t length, int truncation) {
  os.write(text, static_cast<std::streamsize>(
                     std::min(length, static_cast<std::size_t>(truncation))));
}

// Numbers under a "%s" with a precision: the plain decimal text, cut to the precision,
// without padding.
template <class T>
void writeTruncatedNumber(std::ostream& os, int truncation, T value) {
  std::ostringstream fresh;
  fresh << value;
  const std::string text = fresh.str();
  writeAtMost(os, text.data(), text.size(), truncation);
}

template <class T>
void formatInteger(std::ostream& os, const char* b, const char* e, int truncation, T value) {
  if (conversionOf(b, e) == 'c') {
    os << static_cast<char>(static_cast<unsigned char>(value & 0xFF));
  } else if (truncation >= 0) {
    writeTruncatedNumber(os, truncation, value);
  } else {
    os << value;
  }
}

template <class T>
void formatFloating(std::ostream& os, int truncation, T value) {
  if (truncation >= 0)
    writeTruncatedNumber(os, truncation, value);
  else
    os << value;
}

void formatSmallChar(std::ostream& os, const char* b, const char* e, int value) {
  switch (conversionOf(b, e)) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      os << value;
      break;
    default:
      os << static_cast<char>(value);
      break;
  }
}

void formatText(std::ostream& os, int truncation, std::string_view text) {
  if (truncation >= 0)
    writeAtMost(os, text.data(), text.size(), truncation);
  else
    os << text;
}

}  // namespace

// ---- Format engine ---------------------------------------------------------------------

const char* printfWriteLiteral(std::ostream& os, const char* text) {
  const char* piece = text;
  const char* p = text;
  for (;;) {
    if (*p == '\0') {
      os.write(piece, p - piece);
      return p;
    }
    if (*p == '%') {
      os.write(piece, p - piece);
      if (p[1] != '%') return p;
      // "%%": the second "%" starts the next piece of literal text.
      piece = p + 1;
      p += 2;
      continue;
    }
    ++p;
  }
}

int printfParseInt(const char*& cursor) {
  int value = 0;
  while (isDigit(*cursor)) {
    const int digit = *cursor - '0';
    value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    ++cursor;
  }
  return value;
}

const char* printfApplySpec(std::ostream& os, bool& space, int& truncation, const char* spec,
                            const PrintfArg* args, int& index, int count) {
  if (*spec != '%') return spec;
  const char* p = spec + 1;

  os.width(0);
  os.precision(6);
  os.fill(' ');
  os.flags(os.flags() & (ios_base::skipws | ios_base::unitbuf));

  int extraColumn = 0;
  for (;; ++p) {
    if (*p == '#') {
      os.setf(ios_base::showbase | ios_base::showpoint);
    } else if (*p == '0') {
      if (!(os.flags() & ios_base::left)) {
        os.fill('0');
        os.setf(ios_base::internal, ios_base::adjustfield);
      }
    } else if (*p == '-') {
      os.fill(' ');
      os.setf(ios_base::left, ios_base::adjustfield);
    } else if (*p == ' ') {
      if (!(os.flags() & ios_base::showpos)) space = true;
    } else if (*p == '+') {
      os.setf(ios_base::showpos);
      space = false;
      extraColumn = 1;
    } else {
      break;
    }
  }

  bool widthGiven = false;
  if (isDigit(*p)) {
    os.width(printfParseInt(p));
    widthGiven = true;
  } else if (*p == '*') {
    int width = 0;
    if (index < count) {
      width = args[index].toInt(args[index].value);
      if (width < 0) {
        os.fill(' ');
        os.setf(ios_base::left, ios_base::adjustfield);
        width = width == INT_MIN ? INT_MAX : -width;
      }
    }
    ++index;
    ++p;
    os.width(width);
    widthGiven = true;
  }

  bool precisionGiven = false;
  int precision = 0;
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      if (index < count) precision = args[index].toInt(args[index].value);
      ++index;
      ++p;
    } else if (isDigit(*p)) {
      precision = printfParseInt(p);
    } else if (*p == '-' && isDigit(p[1])) {
      ++p;
      printfParseInt(p);
    }
    os.precision(precision);
    precisionGiven = true;
  }

  while (*p == 'l' || *p == 'h' || *p == 'L' || *p == 'j' || *p == 'z' || *p == 't') ++p;

  bool integer = false;
  switch (*p) {
    case 'd': case 'i': case 'u':
      os.setf(ios_base::dec, ios_base::basefield);
      integer = true;
      break;
    case 'o':
      os.setf(ios_base::oct, ios_base::basefield);
      integer = true;
      break;
    case 'X':
      os.setf(ios_base::uppercase);
      [[fallthrough]];
    case 'x': case 'p':
      os.setf(ios_base::hex, ios_base::basefield);
      integer = true;
      break;
    case 'E':
      os.setf(ios_base::uppercase);
      [[fallthrough]];
    case 'e':
      os.setf(ios_base::scientific, ios_base::floatfield);
      os.setf(ios_base::dec, ios_base::basefield);
      break;
    case 'F':
      os.setf(ios_base::uppercase);
      [[fallthrough]];
    case 'f':
      os.setf(ios_base::fixed, ios_base::floatfield);
      break;
    case 'G':
      os.setf(ios_base::uppercase);
      [[fallthrough]];
    case 'g':
      os.setf(ios_base::dec, ios_base::basefield);
      os.unsetf(ios_base::floatfield);
      return p + 1;
    case 's':
      if (precisionGiven) truncation = precision;
      os.setf(ios_base::boolalpha);
      return p + 1;
    case '\0':
      return p;
    default:
      break;
  }

  // A precision pads integers with zeros to that many digits, as printf does, unless a
  // width was given; "+" needs one more column for the sign.
  if (integer && precisionGiven && !widthGiven) {
    os.width(static_cast<std::streamsize>(precision) + extraColumn);
    os.setf(ios_base::internal, ios_base::adjustfield);
    os.fill('0');
  }
  return p + 1;
}

void printfFormat(std::ostream& os, const char* format, const PrintfArg* args, int count) {
  FormatStateGuard guard(os);
  const char* p = format ? format : "";
  int index = 0;
  while (index < count) {
    p = printfWriteLiteral(os, p);
    // The format is used up: the remaining arguments have no conversion and are ignored.
    if (*p == '\0') return;

    bool space = false;
    int truncation = -1;
    const char* end = printfApplySpec(os, space, truncation, p, args, index, count);
    // "*" took the last argument: nothing is left for this conversion, so output ends.
    if (index >= count) return;

    const PrintfArg& arg = args[index];
    if (!space) {
      arg.format(os, p, end, truncation, arg.value);
    } else {
      // printf's " " flag: the value is formatted with a sign, which becomes a blank.
      std::ostringstream signedText;
      signedText.copyfmt(os);
      signedText.setf(ios_base::showpos);
      arg.format(signedText, p, end, truncation, arg.value);
      std::string text = signedText.str();
      std::replace(text.begin(), text.end(), '+', ' ');
      os.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    ++index;
    p = end;
  }
  // A conversion without an argument ends the output here.
  printfWriteLiteral(os, p);
}

void printfFormat(std::ostream& os, const char* format, const PrintfArgList& list) {
  printfFormat(os, format, list.args, list.count);
}

// ---- Per-type callbacks ----------------------------------------------------------------

void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, const char* text) {
  if (conversionOf(b, e) == 'p') {
    os << static_cast<const void*>(text);
    return;
  }
  if (!text) text = "(null)";
  if (trunc >= 0)
    os.write(text, static_cast<std::streamsize>(strnlen(text, static_cast<std::size_t>(trunc))));
  else
    os << text;
}

void printfFormatValue(std::ostream& os, const char*, const char*, int trunc,
                       const std::string& text) {
  formatText(os, trunc, text);
}

void printfFormatValue(std::ostream& os, const char*, const char*, int trunc,
                       std::string_view text) {
  formatText(os, trunc, text);
}

void printfFormatCharArray(std::ostream& os, const char* b, const char* e, int trunc,
                           const char* chars, std::size_t size) {
  if (conversionOf(b, e) == 'p') {
    os << static_cast<const void*>(chars);
    return;
  }
  formatText(os, trunc, std::string_view(chars, strnlen(chars, size)));
}

void printfFormatValue(std::ostream& os, const char* b, const char* e, int, char v) {
  formatSmallChar(os, b, e, v);
}
void printfFormatValue(std::ostream& os, const char* b, const char* e, int, signed char v) {
  formatSmallChar(os, b, e, v);
}
void printfFormatValue(std::ostream& os, const char* b, const char* e, int, unsigned char v) {
  formatSmallChar(os, b, e, v);
}

void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, bool v) {
  formatInteger(os, b, e, trunc, v);
}
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, short v) {
  formatInteger(os, b, e, trunc, v);
}
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, unsigned short v) {
  formatInteger(os, b, e, trunc, v);
}
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, int v) {
  formatInteger(os, b, e, trunc, v);
}
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, unsigned int v) {
  formatInteger(os, b, e, trunc, v);
}
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, long v) {
  formatInteger(os, b, e, trunc, v);
}
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, unsigned long v) {
  formatInteger(os, b, e, trunc, v);
}
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc, long long v) {
  formatInteger(os, b, e, trunc, v);
}
void printfFormatValue(std::ostream& os, const char* b, const char* e, int trunc,
                       unsigned long long v) {
  formatInteger(os, b, e, trunc, v);
}

void printfFormatValue(std::ostream& os, const char*, const char*, int trunc, float v) {
  formatFloating(os, trunc, v);
}
void printfFormatValue(std::ostream& os, const char*, const char*, int trunc, double v) {
  formatFloating(os, trunc, v);
}
void printfFormatValue(std::ostream& os, const char*, const char*, int trunc, long double v) {
  formatFloating(os, trunc, v);
}

void printfFormatValue(std::ostream& os, const char*, const char*, int, const void* p) {
  os << p;
}

int printfToInt(const char*) { return 0; }
int printfToInt(const std::string&) { return 0; }
int printfToInt(std::string_view) { return 0; }
int printfToInt(const void*) { return 0; }
int printfToInt(long long v) { return static_cast<int>(static_cast<std::uint32_t>(v)); }
int printfToInt(unsigned long long v) { return static_cast<int>(static_cast<std::uint32_t>(v)); }
int printfToInt(long double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<long double>(INT_MIN)) return INT_MIN;
  if (v >= static_cast<long double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(v);
}

// ---- C-formatted texts -----------------------------------------------------------------

int compat_vasprintf(char** out, const char* format, va_list args) {
  if (!out) return 0;
  *out = nullptr;
  if (!format) return 0;

  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return 0;

  const std::size_t size = static_cast<std::size_t>(length) + 1;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) return 0;

  va_list produce;
  va_copy(produce, args);
  const int written = std::vsnprintf(text, size, format, produce);
  va_end(produce);
  if (written != length) {
    std::free(text);
    return written;
  }
  *out = text;
  return length;
}

namespace {

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};

// The C formatting's text, or empty; a text whose formatting failed is never used.
std::string formatC(const char* format, va_list args) {
  char* raw = nullptr;
  const int length = compat_vasprintf(&raw, format, args);
  std::unique_ptr<char, FreeText> text(raw);
  if (length <= 0 || !text) return std::string();
  return std::string(text.get());
}

}  // namespace

std::string stringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatC(format, args);
  va_end(args);
  return text;
}

norvale::u8string u8stringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatC(format, args);
  va_end(args);
  if (text.empty()) return norvale::u8string();
  return norvale::u8string(std::move(text));
}
