// The plain-text test of the text module weighs the first block's bytes sixteen at a time;
// its verdict must be the byte-by-byte rule's for every placement of the bytes that decide
// it: bad bytes on both sides of a sixteen-byte boundary and in the tail, escapes right
// before a boundary, counts on either side of the limit of eight bad bytes, and escapes
// before and after the bad bytes that already pass it.
#include <string>
#include <vector>

#include "backend/file_modules/file_identify.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/support/test_support.h"

namespace {

using deep_scan_test::DeepScanTest;

// The rule written out byte by byte: a byte of 0x80 or above weighs -2, control bytes -1
// (one more right after an escape), line ends, space, comma and most printable bytes 1.
bool plainText(const std::string& block) {
  int sum = 0, bad = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    const uint8_t b = uint8_t(block[i]);
    int w = 0;
    if (b >= 0x80) w = -2;
    else if (b <= 6 || b == 12 || (b >= 14 && b <= 26) || (b >= 28 && b <= 31) || b == 127) w = -1;
    else if (b == 10 || b == 13 || b == 32 || b == 44 || (b >= 46 && b <= 126)) w = 1;
    if (w < 0 && i > 0 && uint8_t(block[i - 1]) == 0x1B) ++w;
    if (w < 0 && ++bad > 8) return false;
    sum += w;
  }
  return sum > 0;
}

std::string prose() {
  std::string text = "bright lines of a report, written for the archive.\n";
  while (text.size() < 512) text += "the figures went well and nothing was lost today; ";
  text.resize(512);
  return text;
}

// The prose with the given bytes put at the given offsets.
std::string with(std::vector<std::pair<int, int>> bytes, std::string text = prose()) {
  for (const auto& [at, value] : bytes) text[size_t(at)] = char(value);
  return text;
}

// n bytes of the value at offsets first, first + step, ...
std::vector<std::pair<int, int>> spread(int n, int first, int step, int value) {
  std::vector<std::pair<int, int>> bytes;
  for (int k = 0; k < n; ++k) bytes.push_back({first + k * step, value});
  return bytes;
}

// Each escape at first + k * step followed by the value.
std::vector<std::pair<int, int>> escaped(int n, int first, int step, int value) {
  std::vector<std::pair<int, int>> bytes;
  for (int k = 0; k < n; ++k) {
    bytes.push_back({first + k * step, 0x1B});
    bytes.push_back({first + k * step + 1, value});
  }
  return bytes;
}

class TextModuleTest : public DeepScanTest {};

TEST_F(TextModuleTest, PlainTextVerdictIsTheByteRulesAtEveryPlacement) {
  struct Case {
    const char* name;
    std::string block;
  };
  std::string flat(512, '!');  // printable bytes that weigh nothing
  std::string cycle;            // tabs and every printable byte that weighs nothing, in turn
  const std::string weightless = "\t!\"#$%&'()*+-";
  while (cycle.size() < 512) cycle += weightless;
  cycle.resize(512);
  const std::vector<Case> cases = {
      {"prose", prose()},
      {"eight high bytes", with(spread(8, 3, 61, 0x90))},
      {"nine high bytes", with(spread(9, 3, 57, 0x90))},
      {"nine controls about boundaries", with(spread(9, 14, 16, 0x01))},
      {"eight controls about boundaries", with(spread(8, 15, 16, 0x02))},
      {"nine bad bytes in the tail", with(spread(9, 500, 1, 0xC3))},
      {"eight bad bytes in the tail", with(spread(8, 504, 1, 0x7F))},
      {"escaped controls across boundaries", with(escaped(12, 15, 32, 0x01))},
      {"escaped controls inside chunks", with(escaped(12, 4, 40, 0x1F))},
      {"escaped high bytes across boundaries", with(escaped(9, 15, 32, 0xE0))},
      {"escapes before the tail", with(escaped(8, 495, 2, 0x05))},
      {"every weight but the bad ones", with({{1, 7}, {2, 8}, {3, 9}, {4, 11}, {17, 27}, {31, 45}, {32, 33}})},
      {"weightless", flat},
      {"weightless with one letter", with({{0, 'b'}}, flat)},
      {"weightless with a bad byte", with({{0, 'b'}, {200, 0xFF}, {300, 'c'}, {301, 'd'}}, flat)},
      {"all high", std::string(512, '\xA0')},
      {"weightless with tabs and line ends", with({{5, '\t'}, {16, '\n'}, {31, '\r'}, {47, '\t'}}, flat)},
      {"tabs only", std::string(512, '\t')},
      {"every weightless printable and tabs", cycle},
      {"every weightless printable and tabs with one letter", with({{100, 'b'}}, cycle)},
      {"tabs and a control in one chunk", with({{16, '\t'}, {17, 0x01}, {18, '\t'}, {300, 'b'}}, flat)},
      // Bad bytes are counted ahead of the weighing until an escape comes in sight.
      {"zeros", std::string(512, '\0')},
      {"nine bad bytes in two chunks before an escape", with({{0, 1}, {3, 2}, {6, 3}, {9, 4}, {12, 5},
                                                               {16, 0x90}, {19, 0x91}, {22, 0x92},
                                                               {25, 0x93}, {40, 0x1B}, {41, 'a'}})},
      {"eight bad bytes then an escaped control", with({{0, 0xF0}, {2, 0xF1}, {4, 0xF2}, {6, 0xF3}, {8, 0xF4},
                                                         {10, 0xF5}, {12, 0xF6}, {14, 0xF7}, {20, 0x1B}, {21, 0x01}})},
      {"eight bad bytes then an escaped high byte", with({{0, 0xF0}, {2, 0xF1}, {4, 0xF2}, {6, 0xF3}, {8, 0xF4},
                                                          {10, 0xF5}, {12, 0xF6}, {14, 0xF7}, {20, 0x1B}, {21, 0x81}})},
      {"an escape first, then nine bad bytes", with({{3, 0x1B}, {4, 'a'}, {100, 0x01}, {105, 0x02}, {110, 0x03},
                                                     {115, 0x04}, {120, 0x05}, {125, 0x06}, {130, 0x0E},
                                                     {135, 0x0F}, {140, 0x10}})},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.block.size(), 512u);
    const std::string path = (dir / "sample.txt").string();
    // The identification reads 1,024 bytes: the second block holds prose too.
    testing_support::writeFile(path, c.block + prose());
    bool text = false;
    for (const fil_identify_result& r : fm_identify_file(path.c_str())) text = text || std::string(r.folder) == "Text/TXT";
    EXPECT_EQ(text, plainText(c.block));
    accepted += text;
  }
  // Both verdicts occur, so the table tests the boundary between them.
  EXPECT_GT(accepted, 3);
  EXPECT_LT(accepted, int(cases.size()) - 3);
}

}  // namespace
