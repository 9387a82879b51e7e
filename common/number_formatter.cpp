#include "common/number_formatter.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/localized_string.h"

// The fallback numeric punctuation: the "C" locale's '.' decimal point with ','
// separating groups of three. The formatter also uses it, with the user's grouping, to
// lay out the digits; the user's own separators are put in afterwards as UTF-8 texts,
// since a locale's separators can be longer than one byte.
class comma_numpunct : public std::numpunct<char> {
public:
  explicit comma_numpunct(std::string grouping = "\3") : grouping_(std::move(grouping)) {}

protected:
  char do_decimal_point() const override { return '.'; }
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return grouping_; }

private:
  std::string grouping_;
};

namespace {

constexpr int kUnitCount = 10;
const char* const kDecimalNames[kUnitCount] = {"bytes", "KB", "MB", "GB", "TB",
                                               "PB",    "EB", "ZB", "YB", "BB"};
const char* const kBinaryNames[kUnitCount] = {"bytes", "KiB", "MiB", "GiB", "TiB",
                                              "PiB",   "EiB", "ZiB", "YiB", "BiB"};

// The unit names, English until loadUnitNames translates them. Written once at
// start-up, then only read.
struct UnitNames {
  std::string decimal[kUnitCount];  // table A
  std::string binary[kUnitCount];   // table B
  std::string byte = "byte";
  std::string bytes = "bytes";
  UnitNames() {
    for (int i = 0; i < kUnitCount; ++i) {
      decimal[i] = kDecimalNames[i];
      binary[i] = kBinaryNames[i];
    }
  }
};

UnitNames& unitNames() {
  static UnitNames names;
  return names;
}

// ---- the user's numeric punctuation ----

struct Punctuation {
  std::string decimalPoint = ".";
  std::string thousandsSep = ",";
  std::string grouping = "\3";
  bool isFallback() const {
    return decimalPoint == "." && thousandsSep == "," && grouping == "\3";
  }
};

// The locale name the environment gives the numeric category, as setlocale(..., "")
// resolves it.
std::string numericLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return {};
}

// A separator text of the locale as UTF-8 (a legacy code page's byte is converted).
std::string toUtf8(const char* text, const char* codeset) {
  std::string in(text);
  bool ascii = true;
  for (unsigned char c : in) ascii = ascii && c < 0x80;
  if (ascii || !codeset || std::strcmp(codeset, "UTF-8") == 0) return in;
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out(in.size() * 4 + 4, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  const size_t converted = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (converted == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - outLeft);
  return out;
}

Punctuation readPunctuation(const std::string& name) {
  Punctuation result;  // the fallback
  // With no locale configured (or the plain "C"/"POSIX" one) there is no user choice
  // to follow; the fallback gives the grouped English form.
  if (name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0)
    return result;
  locale_t loc = newlocale(LC_NUMERIC_MASK | LC_CTYPE_MASK, name.c_str(), locale_t(0));
  if (loc == locale_t(0)) return result;  // not installed
  const char* codeset = nl_langinfo_l(CODESET, loc);
  std::string decimalPoint = toUtf8(nl_langinfo_l(RADIXCHAR, loc), codeset);
  std::string thousandsSep = toUtf8(nl_langinfo_l(THOUSEP, loc), codeset);
  const char* grouping = nl_langinfo_l(GROUPING, loc);
  std::string groups = grouping ? grouping : "";
  freelocale(loc);
  if (decimalPoint.empty()) return result;
  result.decimalPoint = decimalPoint;
  result.thousandsSep = thousandsSep;
  // A locale without a separator does not group.
  result.grouping = thousandsSep.empty() ? std::string() : groups;
  return result;
}

// The punctuation of the user's locale, read again only when the environment names
// another locale (reading a locale's data costs far more than formatting a number).
Punctuation userPunctuation() {
  static std::mutex lock;
  static std::string cachedName;
  static Punctuation cached;
  static bool valid = false;
  const std::string name = numericLocaleName();
  std::lock_guard<std::mutex> guard(lock);
  if (!valid || name != cachedName) {
    cached = readPunctuation(name);
    cachedName = name;
    valid = true;
  }
  return cached;
}

// Digits laid out with '.' and ',' and the user's grouping.
template <typename T>
std::string layOut(T value, int precision, bool fixed, const Punctuation& punct) {
  std::ostringstream stream;
  stream.imbue(std::locale(std::locale::classic(), new comma_numpunct(punct.grouping)));
  if (fixed) stream << std::fixed;
  stream.precision(precision);
  stream << value;
  return stream.str();
}

// The canonical '.' and ',' replaced by the user's texts.
std::string localize(const std::string& canonical, const Punctuation& punct) {
  if (punct.isFallback()) return canonical;
  std::string out;
  out.reserve(canonical.size() + 8);
  for (char c : canonical) {
    if (c == '.')
      out += punct.decimalPoint;
    else if (c == ',')
      out += punct.thousandsSep;
    else
      out += c;
  }
  return out;
}

// formatDecimal on the canonical layout: trailing zeros of the fraction go, then a point
// left at the end. A text without a fraction keeps its zeros (100 stays 100).
std::string stripFraction(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// strtod of the "C" locale: the application's global C locale follows the user's (Qt
// sets it), but a typed size is read in the standard notation.
double parseNumber(const char* text, char** end) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  if (cLocale == locale_t(0)) return std::strtod(text, end);
  return strtod_l(text, end, cLocale);
}

} // namespace

namespace NV {

NumberFormatter::~NumberFormatter() = default;

std::string NumberFormatter::formatDouble(double value, int precision) const {
  const Punctuation punct = userPunctuation();
  return localize(layOut(value, precision, true, punct), punct);
}

std::string NumberFormatter::formatInteger(int64_t value, int precision) const {
  const Punctuation punct = userPunctuation();
  return localize(layOut(value, precision, false, punct), punct);
}

std::string NumberFormatter::formatInteger(int64_t value) const {
  return formatInteger(value, 0);
}

std::string NumberFormatter::formatDecimal(double value, int precision) const {
  const Punctuation punct = userPunctuation();
  return localize(stripFraction(layOut(value, precision, true, punct)), punct);
}

std::string NumberFormatter::formatBytes(uint64_t bytes, int unitSystem, int precision) const {
  const UnitNames& names = unitNames();
  const double base = unitSystem == 1 ? 1000.0 : 1024.0;
  const std::string* table = unitSystem == 3 ? names.binary : names.decimal;
  double f = static_cast<double>(bytes);
  int i = 0;
  while (f >= base) {
    f /= base;
    ++i;
  }
  // A 64-bit count stops at index 6.
  if (i >= kUnitCount) throw std::out_of_range("NumberFormatter::formatBytes unit index");
  const std::string& unit = bytes == 1 ? names.byte : table[i];
  return formatDecimal(f, precision) + " " + unit;
}

bool NumberFormatter::parseBytes(const std::string& text, int unitSystem, uint64_t* bytes) {
  if (unitSystem != 2) return false;
  std::string copy = text;
  trim(copy);
  if (copy.empty()) return false;

  const char* start = copy.c_str();
  char* end = nullptr;
  const double number = parseNumber(start, &end);
  if (end == start) return false;  // no number at all

  // Whatever follows the number up to the first blank is skipped (so "10MB" has no
  // unit word), then the blanks; the rest is the unit word.
  size_t pos = static_cast<size_t>(end - start);
  while (pos < copy.size() && copy[pos] != ' ') ++pos;
  while (pos < copy.size() && copy[pos] == ' ') ++pos;
  const std::string unit = copy.substr(pos);

  const UnitNames& names = unitNames();
  double power = 1.0;
  for (int k = 0; k < kUnitCount; ++k, power *= 1024.0) {
    if (!equalsIgnoringAsciiCase(unit, names.decimal[k])) continue;
    const double value = number * power;
    // Negative, not-a-number and sizes beyond 64 bits have no byte count.
    if (!(value >= 0.0) || value >= 18446744073709551616.0) return false;
    if (bytes) *bytes = static_cast<uint64_t>(value);
    return true;
  }
  return false;
}

void NumberFormatter::loadUnitNames() {
  UnitNames& names = unitNames();
  names.bytes = NVLocalizedString("bytes").bytes();
  names.byte = NVLocalizedString("byte").bytes();
  names.decimal[0] = names.bytes;
  names.binary[0] = names.bytes;
  for (int i = 1; i < kUnitCount; ++i) {
    names.decimal[i] = NVLocalizedString(kDecimalNames[i]).bytes();
    names.binary[i] = NVLocalizedString(kBinaryNames[i]).bytes();
  }
}

std::string& NumberFormatter::trim(std::string& text) {
  const char* const blanks = " \t\n\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    text.clear();
    return text;
  }
  const size_t last = text.find_last_not_of(blanks);
  text.erase(last + 1);
  text.erase(0, first);
  return text;
}

} // namespace NV

std::string format_size(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + "B";

  // Each unit ends 50 units of the next lower magnitude below the next power, so that a
  // value that would print as 1000.0 of a unit is shown in the next one. The division is
  // done in double precision: a float keeps 24 bits, which rounds 999,949,999 up to
  // 999,950,016 and would print "1000.0MB" below the threshold.
  const char* unit;
  double divisor;
  if (bytes < 999950ULL) {
    unit = "KB";
    divisor = 1e3;
  } else if (bytes < 999950000ULL) {
    unit = "MB";
    divisor = 1e6;
  } else if (bytes < 999950000000ULL) {
    unit = "GB";
    divisor = 1e9;
  } else if (bytes < 999950000000000ULL) {
    unit = "TB";
    divisor = 1e12;
  } else {
    unit = "PB";
    divisor = 1e15;
  }
  const double quotient = static_cast<double>(bytes) / divisor;
  const int decimals = quotient < 10.0 ? 3 : quotient < 100.0 ? 2 : 1;
  // The classic locale: a report reads "1.5KB" whatever the process's C locale says.
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << std::fixed;
  stream.precision(decimals);
  stream << quotient;
  std::string text = stream.str();
  const size_t point = text.find('.');
  if (point != std::string::npos)
    while (text.size() > point + 2 && text.back() == '0') text.pop_back();
  return text + unit;
}
