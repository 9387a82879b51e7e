#include "common/number_formatter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "common/u8string.h"
#include "tests/support/test_support.h"
#include "tests/support/translator.h"

namespace {

using NV::NumberFormatter;
using testing_support::ScopedEnv;
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// With no user locale configured the formatter groups the English way.
class NumberFormatterTest : public testing::Test {
protected:
  ScopedEnv lcAll_{"LC_ALL", "C.UTF-8"};
  NumberFormatter fmt_;
};

// ---- formatBytes ----

struct BytesCase {
  uint64_t bytes;
  int unitSystem;
  const char* text;
};

void PrintTo(const BytesCase& c, std::ostream* os) {
  *os << c.bytes << " in system " << c.unitSystem;
}

class FormatBytesTest : public NumberFormatterTest,
                        public testing::WithParamInterface<BytesCase> {};

TEST_P(FormatBytesTest, Text) {
  const BytesCase& c = GetParam();
  EXPECT_EQ(fmt_.formatBytes(c.bytes, c.unitSystem, 1), c.text)
      << c.bytes << " in system " << c.unitSystem;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FormatBytesTest,
    testing::Values(
        BytesCase{0, 0, "0 bytes"}, BytesCase{1, 0, "1 byte"}, BytesCase{2, 0, "2 bytes"},
        BytesCase{1000, 0, "1,000 bytes"}, BytesCase{1023, 0, "1,023 bytes"},
        BytesCase{1024, 0, "1 KB"}, BytesCase{1025, 0, "1 KB"}, BytesCase{1536, 0, "1.5 KB"},
        BytesCase{1048576, 0, "1 MB"}, BytesCase{10ull << 40, 0, "10 TB"},
        BytesCase{kMax64, 0, "16 EB"},
        // steps of 1000
        BytesCase{1, 1, "1 byte"}, BytesCase{999, 1, "999 bytes"}, BytesCase{1000, 1, "1 KB"},
        BytesCase{1500, 1, "1.5 KB"}, BytesCase{1999, 1, "2 KB"},
        BytesCase{2500000000ull, 1, "2.5 GB"}, BytesCase{kMax64, 1, "18.4 EB"},
        // binary names
        BytesCase{1, 3, "1 byte"}, BytesCase{500, 3, "500 bytes"}, BytesCase{1024, 3, "1 KiB"},
        BytesCase{3ull << 30, 3, "3 GiB"}, BytesCase{kMax64, 3, "16 EiB"},
        // 2 and any other value: steps of 1024 with the plain names
        BytesCase{1536, 2, "1.5 KB"}, BytesCase{1536, 7, "1.5 KB"},
        BytesCase{1536, -1, "1.5 KB"}));

TEST_F(NumberFormatterTest, FormatBytesPrecision) {
  EXPECT_EQ(fmt_.formatBytes(1234567, 1, 3), "1.235 MB");
  EXPECT_EQ(fmt_.formatBytes(1500000, 1, 0), "2 MB");
  // no digits after the point keeps the zeros of the integer part
  EXPECT_EQ(fmt_.formatBytes(100, 0, 0), "100 bytes");
  EXPECT_EQ(fmt_.formatBytes(10240, 0, 0), "10 KB");
}

// ---- decimals and integers ----

struct DecimalCase {
  double value;
  int precision;
  const char* formatDouble;
  const char* formatDecimal;
};

void PrintTo(const DecimalCase& c, std::ostream* os) {
  *os << c.value << " with " << c.precision << " digits";
}

class DecimalTest : public NumberFormatterTest,
                    public testing::WithParamInterface<DecimalCase> {};

TEST_P(DecimalTest, Texts) {
  const DecimalCase& c = GetParam();
  EXPECT_EQ(fmt_.formatDouble(c.value, c.precision), c.formatDouble);
  EXPECT_EQ(fmt_.formatDecimal(c.value, c.precision), c.formatDecimal);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DecimalTest,
    testing::Values(DecimalCase{0.0, 1, "0.0", "0"}, DecimalCase{10.0, 1, "10.0", "10"},
                    DecimalCase{2.5, 1, "2.5", "2.5"}, DecimalCase{100.0, 1, "100.0", "100"},
                    DecimalCase{2.5, 3, "2.500", "2.5"}, DecimalCase{2.05, 1, "2.0", "2"},
                    DecimalCase{-2.5, 1, "-2.5", "-2.5"},
                    DecimalCase{1234567.5, 1, "1,234,567.5", "1,234,567.5"},
                    DecimalCase{1000000.0, 2, "1,000,000.00", "1,000,000"},
                    // without a fraction the integer's zeros stay
                    DecimalCase{100.0, 0, "100", "100"},
                    DecimalCase{1000.0, 0, "1,000", "1,000"}));

struct IntegerCase {
  int64_t value;
  const char* text;
};

void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.value; }

class IntegerTest : public NumberFormatterTest,
                    public testing::WithParamInterface<IntegerCase> {};

TEST_P(IntegerTest, Grouped) {
  EXPECT_EQ(fmt_.formatInteger(GetParam().value), GetParam().text);
  EXPECT_EQ(fmt_.formatInteger(GetParam().value, 3), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, IntegerTest,
    testing::Values(IntegerCase{0, "0"}, IntegerCase{999, "999"}, IntegerCase{1000, "1,000"},
                    IntegerCase{-1000, "-1,000"}, IntegerCase{1234567, "1,234,567"},
                    IntegerCase{std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
                    IntegerCase{std::numeric_limits<int64_t>::min(),
                                "-9,223,372,036,854,775,808"}));

// ---- parseBytes ----

struct ParseCase {
  const char* text;
  bool ok;
  uint64_t bytes;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"';
  for (const char* p = c.text; *p; ++p) {
    switch (*p) {
      case '\t': *os << "\\t"; break;
      case '\n': *os << "\\n"; break;
      case '\r': *os << "\\r"; break;
      default: *os << *p;
    }
  }
  *os << '"';
}

class ParseBytesTest : public NumberFormatterTest,
                       public testing::WithParamInterface<ParseCase> {};

TEST_P(ParseBytesTest, Result) {
  const ParseCase& c = GetParam();
  uint64_t bytes = 12345;  // untouched on failure
  EXPECT_EQ(NumberFormatter::parseBytes(c.text, 2, &bytes), c.ok) << '"' << c.text << '"';
  EXPECT_EQ(bytes, c.ok ? c.bytes : 12345u) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseBytesTest,
    testing::Values(
        ParseCase{"10 MB", true, 10485760}, ParseCase{"10 mb", true, 10485760},
        ParseCase{"10 Mb", true, 10485760}, ParseCase{"1.5 KB", true, 1536},
        ParseCase{"512 bytes", true, 512}, ParseCase{"512 BYTES", true, 512},
        ParseCase{"  2 GB\n", true, 2147483648ull}, ParseCase{"\t7 KB\r\n", true, 7168},
        ParseCase{"10    KB", true, 10240}, ParseCase{"0 TB", true, 0},
        ParseCase{"0.5 bytes", true, 0}, ParseCase{"1.5e3 bytes", true, 1500},
        ParseCase{"+3 KB", true, 3072}, ParseCase{"1 PB", true, 1ull << 50},
        ParseCase{"15 EB", true, 15ull << 60},
        // whatever sticks to the number is skipped up to the blank
        ParseCase{"10x KB", true, 10240},
        // refused
        ParseCase{"", false, 0}, ParseCase{" \t\r\n", false, 0}, ParseCase{"10", false, 0},
        ParseCase{"10MB", false, 0}, ParseCase{"1 byte", false, 0},
        ParseCase{"2 XB", false, 0}, ParseCase{"2 KiB", false, 0},
        ParseCase{"10 MB extra", false, 0}, ParseCase{"10\tMB", false, 0},
        // no number, negative, undefined or beyond 64 bits: no byte count
        ParseCase{"KB", false, 0}, ParseCase{"abc KB", false, 0},
        ParseCase{"-5 KB", false, 0}, ParseCase{"nan KB", false, 0},
        ParseCase{"inf KB", false, 0}, ParseCase{"16 EB", false, 0},
        ParseCase{"1 ZB", false, 0}, ParseCase{"1e300 BB", false, 0}));

TEST_F(NumberFormatterTest, ParseBytesReadsOnlyUnitSystem2) {
  for (int system : {0, 1, 3, -1, 99}) {
    uint64_t bytes = 7;
    EXPECT_FALSE(NumberFormatter::parseBytes("2 GB", system, &bytes)) << system;
    EXPECT_EQ(bytes, 7u);
  }
  EXPECT_TRUE(NumberFormatter::parseBytes("2 GB", 2, nullptr));
}

TEST_F(NumberFormatterTest, ParseBytesReadsWhatFormatBytesWrites) {
  for (uint64_t bytes : {0ull, 2ull, 1536ull, 5ull << 20, 3ull << 40, 7ull << 60}) {
    uint64_t parsed = 0;
    const std::string text = fmt_.formatBytes(bytes, 2, 1);
    ASSERT_TRUE(NumberFormatter::parseBytes(text, 2, &parsed)) << text;
    EXPECT_EQ(parsed, bytes) << text;
  }
}

// ---- trim ----

TEST(NumberFormatterTrim, RemovesBlanksTabsAndLineEndsAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {" \t\r\n ", ""},     {"x", "x"},
      {"  a b  ", "a b"}, {"\ta\tb\r\n", "a\tb"}, {"\va\f", "\va\f"},
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    std::string& result = NumberFormatter::trim(text);
    EXPECT_EQ(&result, &text);
    EXPECT_EQ(text, out) << '"' << in << '"';
  }
}

// ---- format_size ----

TEST(FormatSize, CompactText) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0B"},
      {999, "999B"},
      {1000, "1.0KB"},
      {1500, "1.5KB"},
      {10000, "10.0KB"},
      {123456, "123.5KB"},
      {999949, "999.9KB"},
      {999950, "1.0MB"},
      {2000000, "2.0MB"},
      {12345678, "12.35MB"},
      {999949999, "999.9MB"},
      {999950000, "1.0GB"},
      {999949999999ull, "999.9GB"},
      {999949999999999ull, "999.9TB"},
      {1000000000000ull, "1.0TB"},
      {999950000000000ull, "1.0PB"},
      {kMax64, "18446.7PB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

// ---- locales ----

// The locales these tests format with are generated by scripts/install-deps.sh. Where one
// is missing a test skips, except under CI, where everything is installed and a skip would
// hide a broken set-up.
class LocaleTest : public testing::Test {
protected:
  static bool installed(const char* name) {
    locale_t loc = newlocale(LC_ALL_MASK, name, locale_t(0));
    if (loc == locale_t(0)) return false;
    freelocale(loc);
    return true;
  }
  static std::string missing(const char* name) {
    return std::string("the locale ") + name +
           " is not installed (scripts/install-deps.sh generates it)";
  }
  static bool inCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
  }

  NumberFormatter fmt_;
};

#define REQUIRE_LOCALE(name)                                  \
  if (!installed(name)) {                                     \
    if (inCi()) FAIL() << missing(name);                      \
    GTEST_SKIP() << missing(name);                            \
  }

TEST_F(LocaleTest, CommaDecimalPoint) {
  REQUIRE_LOCALE("de_DE.UTF-8");
  ScopedEnv lang("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(fmt_.formatBytes(2048, 0, 1), "2 KB");
  EXPECT_EQ(fmt_.formatBytes(1536, 0, 1), "1,5 KB");
  EXPECT_EQ(fmt_.formatBytes(1023, 0, 1), "1.023 bytes");
  EXPECT_EQ(fmt_.formatDouble(1234567.5, 1), "1.234.567,5");
  EXPECT_EQ(fmt_.formatDecimal(2.5, 3), "2,5");
  EXPECT_EQ(fmt_.formatInteger(-1234567), "-1.234.567");
}

TEST_F(LocaleTest, ProcessCLocaleDoesNotChangeParsingOrCompactSizes) {
  // The application's C locale follows the user's; typed sizes and report texts keep
  // the standard notation.
  REQUIRE_LOCALE("de_DE.UTF-8");
  ScopedEnv lang("LC_ALL", "de_DE.UTF-8");
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "setlocale refused de_DE.UTF-8";
  uint64_t bytes = 0;
  EXPECT_TRUE(NumberFormatter::parseBytes("1.5 KB", 2, &bytes));
  const std::string compact = format_size(1500);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(bytes, 1536u);
  EXPECT_EQ(compact, "1.5KB");
}

TEST_F(LocaleTest, SeparatorsBeyondAsciiComeOutAsUtf8) {
  REQUIRE_LOCALE("fr_FR.UTF-8");
  REQUIRE_LOCALE("fr_FR.ISO-8859-1");
  {
    ScopedEnv lang("LC_ALL", "fr_FR.UTF-8");  // U+202F between groups
    EXPECT_EQ(fmt_.formatInteger(1234567), "1\u202F234\u202F567");
    EXPECT_EQ(fmt_.formatBytes(1536, 0, 1), "1,5 KB");
  }
  {
    ScopedEnv lang("LC_ALL", "fr_FR.ISO-8859-1");  // byte 0xA0 in that code page
    const std::string text = fmt_.formatInteger(1234567);
    EXPECT_EQ(text, "1\u00A0234\u00A0567");
    EXPECT_TRUE(norvale::u8string::is_valid_utf8(text.c_str()));
  }
}

TEST_F(LocaleTest, UnknownLocaleFallsBackToCommaGrouping) {
  ScopedEnv lang("LC_ALL", "xx_NOWHERE.UTF-8");
  EXPECT_EQ(fmt_.formatDouble(1234567.5, 1), "1,234,567.5");
  EXPECT_EQ(fmt_.formatBytes(1023, 0, 1), "1,023 bytes");
}

// ---- translated unit names ----

TEST_F(NumberFormatterTest, LoadUnitNamesUsesTheTranslations) {
  testing_support::testApplication();
  testing_support::TableTranslator translator({
      {"bytes", QStringLiteral("octets")},
      {"byte", QStringLiteral("octet")},
      {"KB", QStringLiteral("Ko")},
      {"MB", QStringLiteral("Mo")},
      {"KiB", QStringLiteral("Kio")},
      {"EB", QStringLiteral("Éo")},
  });
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  NumberFormatter::loadUnitNames();

  EXPECT_EQ(fmt_.formatBytes(0, 0, 1), "0 octets");
  EXPECT_EQ(fmt_.formatBytes(1, 0, 1), "1 octet");
  EXPECT_EQ(fmt_.formatBytes(1536, 0, 1), "1.5 Ko");
  EXPECT_EQ(fmt_.formatBytes(512, 3, 1), "512 octets");
  EXPECT_EQ(fmt_.formatBytes(1024, 3, 1), "1 Kio");
  EXPECT_EQ(fmt_.formatBytes(3ull << 30, 0, 1), "3 GB");  // no translation: English
  EXPECT_EQ(fmt_.formatBytes(5ull << 60, 0, 1), "5 Éo");
  uint64_t bytes = 0;
  EXPECT_TRUE(NumberFormatter::parseBytes("3 ko", 2, &bytes));
  EXPECT_EQ(bytes, 3072u);
  EXPECT_TRUE(NumberFormatter::parseBytes("2 OCTETS", 2, &bytes));
  EXPECT_EQ(bytes, 2u);
  EXPECT_TRUE(NumberFormatter::parseBytes("1 Éo", 2, &bytes));
  EXPECT_EQ(bytes, 1ull << 60);
  EXPECT_FALSE(NumberFormatter::parseBytes("3 KB", 2, &bytes));

  QCoreApplication::removeTranslator(&translator);
  NumberFormatter::loadUnitNames();
  EXPECT_EQ(fmt_.formatBytes(1536, 0, 1), "1.5 KB");
  EXPECT_EQ(fmt_.formatBytes(1, 0, 1), "1 byte");
}

} // namespace
