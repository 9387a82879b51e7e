#include "common/printf_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utf8.h>

#include "common/u8string.h"

namespace {

template <class... Args>
std::string fmt(const char* format, const Args&... args) {
  std::ostringstream out;
  if constexpr (sizeof...(Args) == 0) {
    printfFormat(out, format, nullptr, 0);
  } else {
    const PrintfArg list[] = {makePrintfArg(args)...};
    printfFormat(out, format, list, static_cast<int>(sizeof...(Args)));
  }
  return out.str();
}

struct Case {
  const char* name;
  std::string got;
  std::string want;
};

void expectCases(const std::initializer_list<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PrintfFormat, FlagsWidthAndSign) {
  expectCases({
      {"%% escapes", fmt("100%% %d", 5), "100% 5"},
      {"width", fmt("%5d", 42), "   42"},
      {"left", fmt("%-5d|", 42), "42   |"},
      {"zero fill after the sign", fmt("%05d", -42), "-0042"},
      {"blank for the sign", fmt("% d", 42), " 42"},
      {"blank with width", fmt("% 5d", 42), "   42"},
      {"blank keeps a minus", fmt("% d", -42), "-42"},
      {"plus", fmt("%+d", 42), "+42"},
      {"plus wins over blank", fmt("%+ d", 42), "+42"},
      {"blank after plus", fmt("% +d", 42), "+42"},
      {"minus wins over zero", fmt("%-05d|", 42), "42   |"},
      {"minus after zero", fmt("%0-5d|", 42), "42   |"},
      {"text width", fmt("%5s|", "ab"), "   ab|"},
      {"text left", fmt("%-5s|", "ab"), "ab   |"},
  });
}

TEST(PrintfFormat, BasesAndCase) {
  expectCases({
      {"hex", fmt("%x", 255), "ff"},
      {"upper hex", fmt("%X", 255), "FF"},
      {"hex with base", fmt("%#x", 255), "0xff"},
      {"octal", fmt("%o", 8), "10"},
      {"octal with base", fmt("%#o", 8), "010"},
      {"64-bit hex", fmt("%x", 0xFFFFFFFFFFULL), "ffffffffff"},
      {"negative short in hex keeps its size", fmt("%x", static_cast<short>(-1)), "ffff"},
      {"next conversion starts from a reset state", fmt("%x %d", 255, 255), "ff 255"},
  });
}

TEST(PrintfFormat, PrecisionOfIntegers) {
  expectCases({
      {"zero padded", fmt("%.3d", 7), "007"},
      {"sign takes a column", fmt("%+.3d", 7), "+007"},
      {"width given: no padding from precision", fmt("%8.3d", 7), "       7"},
      {"star precision", fmt("%.*d", 3, 7), "007"},
      {"minus digits give zero", fmt("%.-3d|", 7), "7|"},
      {"dot alone gives zero", fmt("%.d|", 7), "7|"},
      {"precision of hex", fmt("%.4x", 255), "00ff"},
  });
}

TEST(PrintfFormat, StarWidth) {
  expectCases({
      {"negative star means left", fmt("%*d|", -6, 42), "42    |"},
      {"positive star", fmt("%*d|", 6, 42), "    42|"},
      {"star takes the low 32 bits of a 64-bit value", fmt("%*d|", 0x100000005LL, 1), "    1|"},
      {"text as star counts 0", fmt("%*d|", "x", 42), "42|"},
      {"star with zero flag", fmt("%0*d", 5, -42), "-0042"},
  });
}

TEST(PrintfFormat, Truncation) {
  const std::string abc = "abcdef";
  char unterminated[3] = {'x', 'y', 'z'};
  expectCases({
      {"C text", fmt("%.2s", "abcdef"), "ab"},
      {"C text, width ignored", fmt("%5.2s|", "abcdef"), "ab|"},
      {"byte string", fmt("%.2s", abc), "ab"},
      {"byte string, width ignored", fmt("%5.2s|", abc), "ab|"},
      {"longer than the text", fmt("%.20s|", abc), "abcdef|"},
      {"zero", fmt("%.0s|", abc), "|"},
      {"number under a precision", fmt("%.2s", 12345), "12"},
      {"star precision", fmt("%.*s", 3, abc), "abc"},
      {"negative star precision means none", fmt("%.*s", -1, abc), "abcdef"},
      {"char array stops at its end", fmt("%s|", unterminated), "xyz|"},
      {"char array stops at its NUL", fmt("%s|", "ab\0cd"), "ab|"},
  });
}

TEST(PrintfFormat, TypeDecidesOutput) {
  enum class Color { red = 3 };
  const unsigned char byte = 'B';
  expectCases({
      {"int as character", fmt("%c", 65), "A"},
      {"int as character takes the low byte", fmt("%c", 0x141), "A"},
      {"char as number", fmt("%d", 'A'), "65"},
      {"char as text", fmt("%s", 'A'), "A"},
      {"unsigned char as hex", fmt("%x", byte), "42"},
      {"unsigned char as text", fmt("%s", byte), "B"},
      {"text under %d", fmt("%d", "abc"), "abc"},
      {"number under %s", fmt("%s", 255), "255"},
      {"true", fmt("%s", true), "true"},
      {"false", fmt("%s", false), "false"},
      {"bool under %d", fmt("%d", true), "1"},
      {"enum as its number", fmt("%d", Color::red), "3"},
      {"length modifiers skipped", fmt("%lld %zu %hhd %jd %td", -5LL, std::size_t{7}, 1, 2, 3),
       "-5 7 1 2 3"},
      {"u8string as its bytes", fmt("%s|", norvale::u8string("h\xc3\xa9")), "h\xc3\xa9|"},
      {"null text", fmt("%s|%.3s", static_cast<const char*>(nullptr),
                        static_cast<const char*>(nullptr)),
       "(null)|(nu"},
  });
}

TEST(PrintfFormat, FloatingNotation) {
  expectCases({
      {"fixed", fmt("%.2f", 3.14159), "3.14"},
      {"fixed default precision", fmt("%f", 1.5), "1.500000"},
      {"scientific", fmt("%e", 1234.5), "1.234500e+03"},
      {"upper scientific", fmt("%E", 1234.5), "1.234500E+03"},
      {"general", fmt("%g", 0.0001), "0.0001"},
      {"float", fmt("%.1f", 2.25f), "2.2"},
      {"show point", fmt("%#.0f", 3.0), "3."},
  });
}

TEST(PrintfFormat, BlankFlagTurnsEveryPlusIntoABlank) {
  EXPECT_EQ(fmt("% s", "a+b"), "a b");
  EXPECT_EQ(fmt("[% 4s]", "+"), "[    ]");
}

TEST(PrintfFormat, ArgumentsAndConversionsOutOfStep) {
  expectCases({
      {"too few arguments: output ends at the first conversion without one",
       fmt("%s %s tail", "x"), "x "},
      {"no arguments: literal up to the first conversion", fmt("a%%b%dc"), "a%b"},
      {"surplus arguments are ignored", fmt("x", 5, 6), "x"},
      {"surplus after the last conversion", fmt("%d.", 1, 2, 3), "1."},
      {"empty format", fmt("", 5), ""},
      {"lone percent at the end formats there", fmt("abc %", 5), "abc 5"},
      {"format ends inside a specification", fmt("[%-5", 5), "[5    "},
      {"star consumes the only argument", fmt("a%*d b", 6), "a"},
      {"unknown conversion uses the state so far", fmt("%5q|", 5), "    5|"},
      {"percent-c is not a number", fmt("%c%c", 'o', 'k'), "ok"},
  });
}

TEST(PrintfFormat, StreamStateIsRestored) {
  struct Run {
    const char* format;
    int args;
  };
  for (const Run& run : {Run{"%s %s", 1}, Run{"%*d", 1}, Run{"%-#+08.3x|% s|%.2s", 3}}) {
    std::ostringstream out;
    out.setf(std::ios_base::hex | std::ios_base::uppercase | std::ios_base::left);
    out.width(9);
    out.precision(2);
    out.fill('*');
    const auto flags = out.flags();
    const int six = 6;
    const PrintfArg list[] = {makePrintfArg(six), makePrintfArg("a+b"), makePrintfArg("xyz")};
    printfFormat(out, run.format, list, run.args);
    EXPECT_EQ(out.flags(), flags) << run.format;
    EXPECT_EQ(out.width(), 9) << run.format;
    EXPECT_EQ(out.precision(), 2) << run.format;
    EXPECT_EQ(out.fill(), '*') << run.format;
  }
}

TEST(PrintfFormat, StreamStateIsRestoredWhenAValueThrows) {
  std::ostringstream out;
  out.fill('#');
  out.width(4);
  const PrintfArg throwing{nullptr,
                           [](std::ostream&, const char*, const char*, int, const void*) {
                             throw std::runtime_error("boom");
                           },
                           [](const void*) { return 0; }};
  EXPECT_THROW(printfFormat(out, "%08x", &throwing, 1), std::runtime_error);
  EXPECT_EQ(out.fill(), '#');
  EXPECT_EQ(out.width(), 4);
  EXPECT_FALSE(out.flags() & std::ios_base::hex);
}

TEST(PrintfFormat, SpecPartsReportPositions) {
  struct LiteralCase {
    const char* text;
    std::string written;
    std::size_t stop;
  };
  for (const LiteralCase& c : {LiteralCase{"ab%%cd%d", "ab%cd", 6}, LiteralCase{"100%%", "100%", 5},
                               LiteralCase{"", "", 0}, LiteralCase{"%s", "", 0},
                               LiteralCase{"x%", "x", 1}}) {
    std::ostringstream out;
    const char* stop = printfWriteLiteral(out, c.text);
    EXPECT_EQ(out.str(), c.written) << c.text;
    EXPECT_EQ(static_cast<std::size_t>(stop - c.text), c.stop) << c.text;
  }

  struct IntCase {
    const char* text;
    int value;
    std::size_t consumed;
  };
  for (const IntCase& c : {IntCase{"123x", 123, 3}, IntCase{"x", 0, 0}, IntCase{"", 0, 0},
                           IntCase{"0042", 42, 4}, IntCase{"99999999999999", INT_MAX, 14}}) {
    const char* cursor = c.text;
    EXPECT_EQ(printfParseInt(cursor), c.value) << c.text;
    EXPECT_EQ(static_cast<std::size_t>(cursor - c.text), c.consumed) << c.text;
  }

  std::ostringstream out;
  bool space = false;
  int truncation = -1;
  int index = 0;
  const char* notSpec = "abc";
  EXPECT_EQ(printfApplySpec(out, space, truncation, notSpec, nullptr, index, 0), notSpec);
  const char* spec = "% -12.4lsrest";
  EXPECT_EQ(printfApplySpec(out, space, truncation, spec, nullptr, index, 0), spec + 9);
  EXPECT_TRUE(space);
  EXPECT_EQ(truncation, 4);
  EXPECT_EQ(out.width(), 12);
  EXPECT_TRUE(out.flags() & std::ios_base::left);
  EXPECT_TRUE(out.flags() & std::ios_base::boolalpha);

  // "*" without arguments gives 0 and still advances the index.
  index = 0;
  EXPECT_EQ(*printfApplySpec(out, space, truncation, "%*.*dZ", nullptr, index, 0), 'Z');
  EXPECT_EQ(index, 2);
  EXPECT_EQ(out.width(), 0);
}

TEST(PrintfFormat, ToIntegerCallbacks) {
  struct IntCase {
    const char* name;
    PrintfArg arg;
    int want;
  };
  const char letter = 'A';
  const short negative = -5;
  const unsigned int allOnes = 0xFFFFFFFFu;
  const long long wide = 0x100000007LL;
  const unsigned long long wideNegative = 0xFFFFFFFF00000009ULL;
  const std::string text = "12";
  const char* ctext = "12";
  const double real = 3.9;
  for (const IntCase& c : {
           IntCase{"char", makePrintfArg(letter), 65},
           IntCase{"short", makePrintfArg(negative), -5},
           IntCase{"unsigned int", makePrintfArg(allOnes), -1},
           IntCase{"64-bit: low 32 bits", makePrintfArg(wide), 7},
           IntCase{"unsigned 64-bit: low 32 bits", makePrintfArg(wideNegative), 9},
           IntCase{"byte string", makePrintfArg(text), 0},
           IntCase{"C text", makePrintfArg(ctext), 0},
           IntCase{"literal", makePrintfArg("12"), 0},
           IntCase{"double truncated", makePrintfArg(real), 3},
       }) {
    EXPECT_EQ(c.arg.toInt(c.arg.value), c.want) << c.name;
  }
}

TEST(PrintfFormat, PrintfToString) {
  EXPECT_EQ(printfToString("%04d", 7), "0007");
  EXPECT_EQ(printfToString("<%s>", std::string("x")), "<x>");
  EXPECT_EQ(printfToString("%s %s", 1), "1 ");
}

int vasprintfVia(char** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vasprintfVia(char** out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = compat_vasprintf(out, format, args);
  va_end(args);
  return length;
}

TEST(PrintfFormat, CompatVasprintf) {
  char* text = nullptr;
  EXPECT_EQ(vasprintfVia(&text, "%s-%05d", "id", 42), 8);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "id-00042");
  std::free(text);

  text = reinterpret_cast<char*>(1);
  EXPECT_EQ(vasprintfVia(&text, "%s", ""), 0);
  ASSERT_NE(text, nullptr);  // an empty text is still a text
  EXPECT_STREQ(text, "");
  std::free(text);

  const std::string big(100000, 'q');
  text = nullptr;
  EXPECT_EQ(vasprintfVia(&text, "%s!", big.c_str()), 100001);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), big + "!");
  std::free(text);
}

TEST(PrintfFormat, StringPrintf) {
  expectCases({
      {"C rules", stringPrintf("%s=%-4d|%.1f", "n", 7, 2.25), "n=7   |2.2"},
      {"empty format", stringPrintf("%s", ""), ""},
      {"text ends at an embedded NUL", stringPrintf("ab%ccd", 0), "ab"},
      {"C rules, not the typed formatter", stringPrintf("%5.1s|", "xyz"), "    x|"},
  });
}

TEST(PrintfFormat, U8StringPrintf) {
  EXPECT_EQ(u8stringPrintf("%s %d", "h\xc3\xa9", 3).bytes(), "h\xc3\xa9 3");
  EXPECT_EQ(u8stringPrintf("%s", "").size(), 0u);
  // Built like any u8string: decomposed text is stored composed, invalid UTF-8 throws.
  EXPECT_EQ(u8stringPrintf("%s", "e\xcc\x81").bytes(), "\xc3\xa9");
  EXPECT_THROW(u8stringPrintf("bad %s", "\xff"), utf8::invalid_utf8);
}

}  // namespace
