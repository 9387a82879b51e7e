// The generic definitions: the language, loading and settings, the built-in table (every
// definition matched from its own bytes and carved from a medium), end finding, definition
// files in the user's folder, and real files written by Debian tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/file_modules/generic/gfm.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace deep_scan_test;
using Bytes = std::vector<std::pair<int, int>>;  // {offset, value}

Bytes compiled(const gfm_definition& def) {
  Bytes out;
  for (int k = 0; k < def.start_length; ++k) out.push_back({def.start_offsets[k], def.start_bytes[k]});
  return out;
}

// Filler that no module and no definition takes for a file start: bytes 0x80 to 0xFE.
std::string filler(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : out) {
    x = x * 1103515245u + 12345;
    c = char(0x80 + (x >> 16) % 0x7F);
  }
  return out;
}

// The definition's start bytes over filler.
std::string startBlock(const gfm_definition& def, size_t n, uint32_t seed) {
  std::string block = filler(n, seed);
  for (int k = 0; k < def.start_length; ++k)
    if (def.start_offsets[k] < n) block[def.start_offsets[k]] = char(def.start_bytes[k]);
  return block;
}

std::string endBytes(const gfm_definition& def) {
  std::string out;
  for (int k = 0; k < def.end_length; ++k) out += char(def.end_mask[k] ? def.end_bytes[k] : 0x80);
  return out;
}

bool containedIn(const gfm_definition& a, const gfm_definition& b) {
  const Bytes pa = compiled(a), pb = compiled(b);
  const std::set<std::pair<int, int>> sb(pb.begin(), pb.end());
  for (const auto& p : pa)
    if (!sb.count(p)) return false;
  return true;
}

// ---- Language ----

// Tokens as {text, quoted}.
using Tokens = std::vector<std::pair<std::string, int>>;

Tokens tokenized(const char* line, std::vector<gfm_token>* tokens, int max = kGfmMaxTokens) {
  const int count = gfm_tokenize(line, tokens, max);
  EXPECT_EQ(size_t(count), tokens->size());
  Tokens out;
  for (const gfm_token& t : *tokens) out.emplace_back(t.text, t.quoted);
  return out;
}

TEST(GfmLanguage, LinesSplitIntoTokensAtBlanksQuotesAndComments) {
  const struct {
    const char* line;
    Tokens tokens;
  } cases[] = {
      {"Title: \"A b; c\" ; comment", {{"Title:", 0}, {"A b; c", 1}}},
      {"ab\"cd\"ef", {{"ab", 0}, {"cd", 1}, {"ef", 0}}},
      // A quote after a backslash is part of the token, quoted or not; the backslash stays.
      {"S: \"a\\\"b\" x\\\"y", {{"S:", 0}, {"a\\\"b", 1}, {"x\\\"y", 0}}},
      {"N: \"a\\\\\"b", {{"N:", 0}, {"a\\\\\"b", 1}}},
      {"\"\"", {{"", 1}}},
      {"E: \"open to the end", {{"E:", 0}, {"open to the end", 1}}},
      {"\t 41  42\r\n", {{"41", 0}, {"42", 0}}},
      {" ; nothing", {}},
      {"", {}},
  };
  // One vector for every line, as loading uses it: nothing of a longer line before remains.
  std::vector<gfm_token> tokens;
  tokenized("Folder: \"a token longer than any kept in place\" x y z w", &tokens);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(tokenized(c.line, &tokens), c.tokens);
  }
  EXPECT_EQ(tokenized("a b c d", &tokens, 2), (Tokens{{"a", 0}, {"b", 0}}));
  EXPECT_EQ(gfm_tokenize(nullptr, &tokens, kGfmMaxTokens), 0);
  EXPECT_TRUE(tokens.empty());
}

struct StartCase {
  const char* text;
  Bytes bytes;
  const char* error;  // null: accepted
  // The pattern check's message for a pattern the compiler takes but that could never find
  // a file (null: as the compiler).
  const char* checkError = nullptr;
};

TEST(GfmLanguage, StartPatternsCompileOrAreRefusedWithTheirMessage) {
  Bytes eps;
  const char* head = "%!PS-Adobe-3";
  for (int i = 0; i < 12; ++i) eps.push_back({i, uint8_t(head[i])});
  for (int i = 0; i < 9; ++i) eps.push_back({51 + i, uint8_t("Version 3"[i])});
  Bytes zeros;
  for (int i = 0; i < 14; ++i) zeros.push_back({i, 0});
  zeros.push_back({14, 0x21});
  zeros.push_back({15, 0});
  const StartCase cases[] = {
      {"@0 25 21 50 53 2D 41 64 6F 62 65 2D 33 @33 \"Version 3\"", eps, nullptr},
      {"@0 #E 00 21 00", zeros, nullptr},
      {"89 \"PNG\\r\\n\" 1a a",
       {{0, 0x89}, {1, 'P'}, {2, 'N'}, {3, 'G'}, {4, 13}, {5, 10}, {6, 0x1A}, {7, 0x0A}},
       nullptr},
      {"@0 00 00 01 BA x x x x x x x x x x 00 00 01 BB",
       {{0, 0}, {1, 0}, {2, 1}, {3, 0xBA}, {14, 0}, {15, 0}, {16, 1}, {17, 0xBB}},
       nullptr},
      {"#0 41 42", {{0, 0x42}}, nullptr},
      {"#3 \"ab\"", {{0, 'a'}, {1, 'b'}, {2, 'a'}, {3, 'b'}, {4, 'a'}, {5, 'b'}}, nullptr},
      {"@7FF 41", {{0x7FF, 0x41}}, nullptr},
      {"@800 41", {{0x800, 0x41}}, nullptr, "Start pattern byte at @800 lies past the first 2048 bytes"},
      {"@1FFFF 41", {{0xFFFF, 0x41}}, nullptr, "Start pattern byte at @FFFF lies past the first 2048 bytes"},
      {"41 xx", {}, "Bad hexadecimal byte xx"},
      {"41 100", {}, "Bad hexadecimal byte 100"},
      {"# 41", {}, "Missing or non-numerical argument to #"},
      {"@ 41", {}, "Missing or non-numerical argument to @"},
      {"@123456789 41", {}, "Missing or non-numerical argument to @"},
      {"#1FF 41 #1 41", {}, "Too many start pattern bytes"},
      {"#1FE 41 \"a\"", {}, "Too many start pattern bytes"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto def = std::make_unique<gfm_definition>();
    std::vector<gfm_token> tokens;
    gfm_tokenize(c.text, &tokens, kGfmMaxTokens);
    const int rc = gfm_compile_start_pattern(def.get(), tokens, 0);
    char message[512];
    const char* checkError = c.checkError ? c.checkError : c.error;
    EXPECT_EQ(gfm_check_pattern(c.text, message, sizeof message), checkError ? -1 : 0);
    EXPECT_STREQ(message, checkError ? checkError : "");
    if (c.error) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(gfm_error_text(), c.error);
      EXPECT_STREQ(message, c.error);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(compiled(*def), c.bytes);
    }
  }
  // 511 bytes is the most a pattern holds.
  auto def = std::make_unique<gfm_definition>();
  std::vector<gfm_token> tokens;
  gfm_tokenize("#1FF 41", &tokens, kGfmMaxTokens);
  EXPECT_EQ(gfm_compile_start_pattern(def.get(), tokens, 0), 0);
  EXPECT_EQ(def->start_length, 511);
  EXPECT_EQ(gfm_check_pattern(nullptr, nullptr, 0), -12);
  EXPECT_EQ(gfm_check_pattern("  ; only a comment", nullptr, 0), -1);
}

// A definition text module with one open definition, for line tests.
struct Lines {
  Lines() : module(std::make_unique<Context_gfm>()) {
    module->current_source = 0;
    EXPECT_EQ(line("Title: \"Test\""), 0);
  }
  int line(const char* text) {
    std::vector<gfm_token> tokens;
    gfm_tokenize(text, &tokens, kGfmMaxTokens);
    return gfm_parse_line(module.get(), tokens);
  }
  gfm_definition& def() { return *module->current; }
  std::unique_ptr<Context_gfm> module;
};

TEST(GfmLanguage, LinesAreRefusedWithTheMessagesOfTheirKey) {
  const struct {
    std::vector<const char*> before;
    const char* line;
    const char* error;  // null: accepted
  } cases[] = {
      {{}, "Folder: \"a/b\"", "Illegal '/' character in Folder: field"},
      {{}, "D: \"a\\\\b\"", "Illegal '\\' character in D: field"},
      {{}, "ParentFolder: \"a\" \"b\"", "Syntax error"},
      {{}, "Folder: \"a\" \"b\"", "Syntax error on Folder: line"},
      {{"D: \"x\""}, "Folder: \"y\"", "Duplicate Folder: line code"},
      {{}, "EndPattern: @4 41", "Bad token on EndPattern: line"},
      {{"L: @4 +8"}, "EndPattern: 41", "Can't have both EndPattern: and L: line codes"},
      {{"E: 41"}, "L: @4", "Can't have both E: and L: line codes"},
      {{"E: 41"}, "E: 42", "Duplicate E: line code"},
      {{}, "L: \"quoted\"", "Bad token on L: line"},
      {{}, "StartPattern: 41 xx", "Bad hexadecimal byte xx"},
      {{}, "MaxFileSize: 50", "Missing or bad first argument to MaxFileSize:"},
      {{}, "MaxFileSize: -5M", "Missing or bad first argument to MaxFileSize:"},
      {{}, "MinFileSize:", "No size on MinFileSize: line"},
      {{}, "MaxFileSize: 2K \"x\"", "Quoted string not allowed on MaxFileSize: line"},
      {{}, "CreatorType: \"8BI\" \"EPSF\"", "Bad creator code length"},
      {{}, "C: \"8BIM\" \"EPS\"", "Bad type code length"},
      {{}, "CreatorType: \"8BIM\"", "Syntax error"},
      {{}, "Ignore:", "No FM types on ignore line"},
      {{}, "Ignore: Images/JPEG", "Bad Ignore: field, must be a quoted FM path"},
      {{}, "Title", "Syntax error"},
      {{}, "\"Title:\" \"x\"", "Syntax error"},
      {{}, "Unknown: 1", ""},
      {{}, "SampleFile: \"a\" \"b\"", "Syntax error on SampleFile: line"},
      {{}, "StartPatternRepeats: whatever", nullptr},
      {{}, "Disabled:", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Lines l;
    for (const char* b : c.before) EXPECT_EQ(l.line(b), 0) << b;
    EXPECT_EQ(l.line(c.line), c.error ? -1 : 0);
    if (c.error) EXPECT_STREQ(gfm_error_text(), c.error);
  }
  std::string ignore = "Ignore:";
  for (int i = 0; i < 32; ++i) ignore += " \"Images/JPEG\"";
  Lines l;
  EXPECT_EQ(l.line(ignore.c_str()), 0);
  ignore += " \"Images/PNG\"";
  EXPECT_EQ(l.line(ignore.c_str()), -1);
  EXPECT_STREQ(gfm_error_text(), "Too many FM types on ignore line (max = 32)");
}

TEST(GfmLanguage, ValuesAreTakenAsTheLinesGiveThem) {
  Lines l;
  EXPECT_EQ(l.line("Title: \"Semi;colon \\\"inside"), 0);
  EXPECT_STREQ(l.def().title, "Semi;colon \"inside");
  EXPECT_EQ(l.line("NameTemplate: \"archive.tar.gz\""), 0);
  EXPECT_STREQ(l.def().base, "archive.tar");
  EXPECT_STREQ(l.def().extension, "gz");
  EXPECT_EQ(l.line("N: plain"), 0);
  EXPECT_STREQ(l.def().base, "plain");
  EXPECT_STREQ(l.def().extension, "");
  EXPECT_EQ(l.line("MaxFileSize: 50MB"), 0);
  EXPECT_EQ(l.def().max_file_size_given, 52428800);
  EXPECT_EQ(l.line("MinCaptureSize: 1.5k ignored words"), 0);
  EXPECT_EQ(l.def().min_capture_given, 1536);
  EXPECT_EQ(l.line("MinFileSize: 2KB \"q\""), -1);
  EXPECT_EQ(l.def().min_file_size_given, 2048);
  EXPECT_EQ(l.line("CreatorType: \"8BIM\" \"EPSF\""), 0);
  EXPECT_EQ(l.def().creator_default, fm_code("8BIM"));
  EXPECT_EQ(l.def().type_default, fm_code("EPSF"));
  EXPECT_EQ(l.line("C: 0 0x1F"), 0);
  EXPECT_EQ(l.def().creator_default, 0u);
  EXPECT_EQ(l.def().type_default, 0x1Fu);
  EXPECT_EQ(l.line("EndPattern: \"\\r%%EOF\\r\" #2 x 0a"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(l.def().end_bytes), 7), "\r%%EOF\r");
  EXPECT_EQ(l.def().end_length, 10);
  EXPECT_EQ(l.def().end_mask[7], 0);
  EXPECT_EQ(l.def().end_mask[9], 0xFF);

  const std::pair<const char*, int64_t> sizes[] = {
      {"50MB", 52428800}, {"2KB", 2048},   {"1.5G", 1610612736}, {" 7b", 7},
      {"1T", 1099511627776}, {"512", -1}, {"-1K", -1},         {"K", -1},
      {"3X", -1},          {"", -1}};
  for (const auto& [text, bytes] : sizes) EXPECT_EQ(gfm_parse_size(text), bytes) << text;
  char buffer[32];
  const std::pair<int64_t, const char*> texts[] = {{52428800, "50.0MB"},
                                                   {512, "512B"},
                                                   {1048576, "1024.0KB"},
                                                   {3 * 1073741824LL / 2, "1.5GB"},
                                                   {2199023255552LL, "2.0TB"}};
  for (const auto& [value, text] : texts) {
    EXPECT_STREQ(gfm_size_text(value, buffer, sizeof buffer), text);
    // What the writer writes, the parser reads back (to the printed precision).
    EXPECT_GT(gfm_parse_size(buffer), 0) << buffer;
  }
}

// A value written by the definition writers reads back from its line exactly, or no line
// is written and the refusal says why.
TEST(GfmLanguage, QuotedValuesReadBackOrAreRefusedWithTheirMessage) {
  const struct {
    std::string value;
    const char* error;  // null: written and read back
  } cases[] = {
      {"Zork \"Q\" Files", nullptr},
      {"ne\"ar.bin", nullptr},
      {"\"", nullptr},
      {"\"\"", nullptr},
      {"\"quoted at both ends\"", nullptr},
      {"a\\\"b", nullptr},    // a backslash before a quote
      {"a\\\\\"b", nullptr},  // two before a quote
      {"C:\\temp files", nullptr},
      {"semi;colon # @1 x", nullptr},
      {"tab\tand  blanks ", nullptr},
      {" ", nullptr},
      {"", nullptr},
      {"\xC3\xBCnic\xC3\xB6" "de", nullptr},
      {"ends with \\", "The title may not end with a backslash"},
      {"\\", "The title may not end with a backslash"},
      {"line\nbreak", "The title may not contain a line break"},
      {"carriage\rreturn", "The title may not contain a line break"},
      {std::string("zero\0byte", 9), "The title may not contain a zero byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string line = "Title: ";
    const bool written = gfm_quote_value(c.value, "title", &line);
    EXPECT_EQ(written, c.error == nullptr);
    if (!written) {
      EXPECT_STREQ(gfm_error_text(), c.error);
      EXPECT_EQ(line, "Title: ");
      continue;
    }
    std::vector<gfm_token> tokens;
    ASSERT_EQ(gfm_tokenize(line.c_str(), &tokens, kGfmMaxTokens), 2) << line;
    EXPECT_EQ(tokens[1].quoted, 1);
    EXPECT_EQ(gfm_value(tokens[1].text), c.value) << line;
  }
  // Read as a line of a file: every key that takes a value gives it back.
  Lines l;
  EXPECT_EQ(l.line("Folder: \"Zork \\\"Q\\\" Files\""), 0);
  EXPECT_STREQ(l.def().folder, "Zork \"Q\" Files");
  EXPECT_EQ(l.line("NameTemplate: \"ne\\\"ar.bin\""), 0);
  EXPECT_STREQ(l.def().base, "ne\"ar");
  EXPECT_STREQ(l.def().extension, "bin");
  // A backslash that escapes nothing is still refused where separators are.
  EXPECT_EQ(l.line("P: \"a\\b\""), -1);
  EXPECT_STREQ(gfm_error_text(), "Illegal '\\' character in P: field");
}

TEST(GfmLanguage, PatternTextFromBytesReadsBackToTheSameBytes) {
  const struct {
    std::vector<int> bytes;  // -1: any byte
    int flags;
    const char* text;
  } cases[] = {
      {{0x47, 0x49, 0x46, 0x38}, 0, "\"GIF8\""},
      {{0, 0, 0, 0, 0, 0}, 0, "#6 00"},
      {{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0xFF}, 0, "@A FF"},
      {{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0xFF}, 2, "#A x FF"},
      {{-1, -1, -1, 0x41}, 2, "x x x 41"},
      {{-1, -1, -1, -1, -1, -1, 0x41}, 3, "x x x x x x 41"},
      {{0x47, 0x49, 0x46, 0x38}, 4, "47 49 46 38"},
      {{0x89, 'P', 'N', 'G', 13, 10, 0x1A, 10}, 0, "89 \"PNG\" 0D 0A 1A 0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> b, m;
    for (int v : c.bytes) {
      b.push_back(uint8_t(v < 0 ? 0 : v));
      m.push_back(v < 0 ? 0 : 0xFF);
    }
    std::string text;
    gfm_pattern_text(&text, b.data(), m.data(), int(b.size()), c.flags);
    EXPECT_EQ(text, c.text);
    if (c.flags & 2) continue;
    auto def = std::make_unique<gfm_definition>();
    std::vector<gfm_token> tokens;
    gfm_tokenize(text.c_str(), &tokens, kGfmMaxTokens);
    ASSERT_EQ(gfm_compile_start_pattern(def.get(), tokens, 0), 0);
    Bytes expected;
    for (size_t i = 0; i < b.size(); ++i)
      if (m[i]) expected.push_back({int(i), b[i]});
    EXPECT_EQ(compiled(*def), expected);
  }
}

// ---- Engine ----

class GfmTest : public DeepScanTest {
 protected:
  void SetUp() override {
    DeepScanTest::SetUp();
    folder = dir / "filemodules";
    gfm_set_folder(folder.c_str());
    gfm_init();
    module = gfm_module();
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override {
    DeepScanTest::TearDown();
    gfm_set_folder(nullptr);
  }
  gfm_definition* byTitle(const char* title) {
    for (int i = 0; i < module->definition_count; ++i)
      if (std::strcmp(module->definitions[i].title, title) == 0) return &module->definitions[i];
    return nullptr;
  }
  int slotOf(const char* title) {
    gfm_definition* def = byTitle(title);
    return def ? int(def - module->definitions) : -1;
  }
  void writeDefinitions(const char* name, const std::string& text) {
    std::filesystem::create_directories(folder);
    testing_support::writeFile(folder / name, text);
  }
  // The text of one definition per start pattern in the "Misc" folder, titled "<title> <i>"
  // with the name template "<name><i>".
  static std::string startDefinitions(const char* title, const char* name,
                                      const std::vector<const char*>& starts) {
    std::string text;
    for (size_t i = 0; i < starts.size(); ++i) {
      const std::string n = std::to_string(i);
      text += "Title: \"" + std::string(title) + " " + n + "\"\nD: \"" + title + " " + n +
              "\"\nP: \"Misc\"\nN: \"" + name + n + "\"\nS: " + starts[i] + "\n";
    }
    return text;
  }
  int live() const {
    int n = 0;
    for (int i = 0; i < module->definition_count; ++i) n += module->definitions[i].live;
    return n;
  }
  // The definition the matcher should pick by comparing every one in order: user sources
  // before the built-in text, and within a source the first that matches in the first
  // 2,048 bytes (matching looks no further); -1 for none.
  int firstMatchingDefinition(const uint8_t* data, int length) const {
    length = std::min(length, kGfmExaminedBytes);
    for (int kind = GFM_KIND_AGFM; kind >= GFM_KIND_BUILTIN; --kind)
      for (int i = 0; i < module->definition_count; ++i) {
        const gfm_definition& def = module->definitions[i];
        if (def.live && def.enabled && def.kind == kind && gfm_definition_matches(&def, data, length))
          return i;
      }
    return -1;
  }
  std::filesystem::path folder;
  Context_gfm* module = nullptr;
};

TEST_F(GfmTest, BuiltinDefinitionsLoadWithTheFolderMissingAndSixAreSwitchedOff) {
  EXPECT_EQ(module->definition_count, 213);
  EXPECT_EQ(module->last_load_result, -4);
  std::set<std::string> disabled;
  int endPatterns = 0;
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    EXPECT_TRUE(def.live) << def.title;
    EXPECT_EQ(def.kind, GFM_KIND_BUILTIN);
    EXPECT_GE(def.points, 32) << def.title;
    if (!def.enabled) disabled.insert(def.title);
    endPatterns += def.end_length > 0;
  }
  EXPECT_EQ(disabled, (std::set<std::string>{"Eudora 5 Inbox", "Eudora 5 Outbox", "Eudora 6 Inbox",
                                             "Eudora 6 Junk", "Eudora 6.1 Outbox",
                                             "Eudora 6 Settings"}));
  EXPECT_GT(endPatterns, 20);
  const gfm_definition* eps = byTitle("Photoshop 3 EPS Image");
  ASSERT_NE(eps, nullptr);
  EXPECT_EQ(eps->max_file_size, 52428800);
  EXPECT_EQ(eps->min_capture_size, 2048);
  EXPECT_EQ(eps->creator, fm_code("8BIM"));
  EXPECT_EQ(eps->type, fm_code("EPSF"));
  // Without MaxFileSize: the category's size is inherited (Movies: 10 GiB).
  EXPECT_EQ(byTitle("MPG")->max_file_size, 10737418240LL);
  EXPECT_EQ(byTitle("AppleMail Mbox")->group, byTitle("Eudora 6 Junk")->group);
  EXPECT_NE(byTitle("Eudora 5 Settings")->group, 0);
  EXPECT_EQ(byTitle("Eudora 5 Settings")->group, byTitle("Eudora 6 Settings")->group);
  EXPECT_STREQ(gfm_definition_path(eps, 0), "File Modules/Images/Photoshop EPS/PS3.eps");
  EXPECT_STREQ(gfm_definition_path(eps, 1), "Images/Photoshop EPS/PS3.eps");
  EXPECT_STREQ(gfm_definition_path(eps, 2), "File Modules/Images/Photoshop EPS");
  EXPECT_STREQ(gfm_definition_path(eps, 3), "Images/Photoshop EPS");
  EXPECT_EQ(gfm_find_definition(module, "File Modules/Images/Photoshop EPS/PS3.eps"), eps);
}

TEST_F(GfmTest, EveryBuiltinDefinitionMatchesItsOwnBytesAndNoOther) {
  constexpr int kBlock = kGfmExaminedBytes;
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    SCOPED_TRACE(def.title);
    const std::string block = startBlock(def, kBlock, uint32_t(i));
    const auto* data = reinterpret_cast<const uint8_t*>(block.data());
    for (int j = 0; j < module->definition_count; ++j) {
      const gfm_definition& other = module->definitions[j];
      if (j != i && gfm_definition_matches(&other, data, kBlock))
        EXPECT_TRUE(containedIn(other, def)) << "also matches " << other.title;
    }
    module->subtype = 0;
    const uint32_t score = gfm_match_definitions(module, data, kBlock);
    ASSERT_TRUE(fil_score_matches(score));
    const gfm_definition& won = module->definitions[module->subtype];
    if (def.enabled) {
      EXPECT_EQ(module->subtype, i);
      EXPECT_EQ(score, fil_score(uint16_t(def.points), uint16_t(def.points)));
    } else {
      // A switched-off member of a group gives way to the enabled one it contains.
      EXPECT_TRUE(won.enabled);
      EXPECT_EQ(won.group, def.group);
      EXPECT_TRUE(containedIn(won, def));
    }
    // A block cut short of the pattern's last byte is never compared beyond its end.
    int last = 0;
    for (int k = 0; k < def.start_length; ++k) last = std::max(last, int(def.start_offsets[k]));
    EXPECT_FALSE(gfm_definition_matches(&def, data, last));
  }
}

TEST_F(GfmTest, DeepScanCarvesEveryBuiltinDefinitionFromItsBytes) {
  // One 4 KiB file per enabled definition, its end pattern at 3,000 when it has one: each is
  // carved where it starts, up to its end pattern or to the next file, also where its start
  // pattern reaches past the first sector.
  constexpr size_t kFile = 4096, kEndAt = 3000;
  std::string image;
  struct Expect {
    int slot;
    int64_t start, size;
  };
  std::vector<Expect> expected;
  int pastTheSector = 0;
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!def.enabled) continue;
    int last = 0;
    for (int k = 0; k < def.start_length; ++k) last = std::max(last, int(def.start_offsets[k]));
    pastTheSector += last >= 512;
    std::string file = startBlock(def, kFile, uint32_t(i) + 1000);
    int64_t size = kFile;
    if (def.end_length) {
      const std::string end = endBytes(def);
      file.replace(kEndAt, end.size(), end);
      size = int64_t(kEndAt + end.size());
    }
    expected.push_back({i, int64_t(image.size()), size});
    image += file;
  }
  expected.back().size = int64_t(kFile);
  EXPECT_EQ(pastTheSector, 13);  // the compound-document formats tell themselves apart at 512
  const auto path = dir / "all.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(testing_support::readFile(path), image);
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  for (const Expect& e : expected) {
    const gfm_definition& def = module->definitions[e.slot];
    SCOPED_TRACE(def.title);
    auto found = byStart.find(e.start);
    ASSERT_NE(found, byStart.end());
    EXPECT_EQ(found->second.size, e.size);
    const std::string prefix = std::string(def.parent) + "/" + def.folder + "/" + def.base + "-";
    EXPECT_EQ(found->second.path.rfind(prefix, 0), 0u) << found->second.path;
    if (def.extension[0])
      EXPECT_EQ(found->second.path.substr(found->second.path.size() - std::strlen(def.extension)),
                def.extension);
  }
  EXPECT_EQ(byStart.size(), expected.size());
}

TEST_F(GfmTest, EnablingAGroupMemberSwitchesTheEnabledOneOff) {
  const std::string inbox = gfm_definition_path(byTitle("Eudora 6 Inbox"), 0);
  EXPECT_EQ(fm_prop_set_int(inbox.c_str(), "enabled", 1, 1), 1);
  EXPECT_TRUE(byTitle("AppleMail Mbox")->enabled);
  EXPECT_FALSE(byTitle("Eudora 6 Inbox")->enabled);
  EXPECT_EQ(fm_prop_set_int(inbox.c_str(), "enabled", 1, 0), 1);
  EXPECT_FALSE(byTitle("AppleMail Mbox")->enabled);
  EXPECT_TRUE(byTitle("Eudora 6 Inbox")->enabled);
  gfm_build_start_table(module);
  const std::string block = "From ?someone" + filler(500, 3);
  gfm_match_definitions(module, reinterpret_cast<const uint8_t*>(block.data()), int(block.size()));
  EXPECT_EQ(module->subtype, slotOf("Eudora 6 Inbox"));
}

// Only the slots definitions have taken are built: the rest of the 512 stay untouched memory
// until more load, and a slot already taken keeps its place as they do.
TEST_F(GfmTest, SlotsAreBuiltAsDefinitionsTakeThemAndNeverMove) {
  // A module loaded before in this process may have built a few more.
  EXPECT_GE(module->definitions.built(), module->definition_count);
  EXPECT_LT(module->definitions.built(), kGfmMaxDefinitions / 2);
  const gfm_definition* last = &module->definitions[module->definition_count - 1];
  const std::string lastTitle = last->title;
  writeDefinitions("more.gfm", "Title: \"Later\"\nD: \"Later\"\nP: \"Misc\"\nN: \"L.ltr\"\n"
                                "S: @0 \"LATERLATER\"\n");
  EXPECT_EQ(gfm_load_text(module, (folder / "more.gfm").c_str(), nullptr, 1), 0);
  EXPECT_GE(module->definitions.built(), module->definition_count);
  EXPECT_EQ(&module->definitions[module->definition_count - 2], last);
  EXPECT_EQ(last->title, lastTitle);
  ASSERT_NE(byTitle("Later"), nullptr);
  EXPECT_EQ(slotOf("Later"), module->definition_count - 1);
}

TEST_F(GfmTest, FolderFilesLoadAfterTheBuiltinTextAndKeepTheirSlots) {
  writeDefinitions("BUILTIN.gfm", "Title: \"Impostor\"\nD: \"Imp\"\nP: \"Misc\"\nN: \"I.imp\"\nS: @0 \"IMPOSTOR\"\n");
  writeDefinitions("mine.gfm",
                   "; two of mine\nTitle: \"Alpha\"\nFolder: \"Alpha\"\nParentFolder: \"Misc\"\n"
                   "NameTemplate: \"A.alp\"\nStartPattern: @0 \"ALPHA!\"\n\n"
                   "Title: \"Beta\"\nD: \"Beta\"\nP: \"User Defined\"\nN: \"B.bet\"\nS: @4 \"BETA\"\n"
                   "MaxFileSize: 1MB\n");
  const std::string theirs = std::string(
                   "Title: \"Alpha again\"\nD: \"Alpha\"\nP: \"Misc\"\nN: \"A.alp\"\nS: @0 \"ALPHA2\"\n"
                   "Title: \"Gamma\"\nD: \"Gamma\"\nP: \"Elsewhere\"\nN: \"G\"\nS: @0 \"GAMMA\"\n"
                   "Title: \"No folder\"\nP: \"Misc\"\nN: \"G\"\nS: @0 \"NOFOLDER\"\n");
  gfm_init();
  EXPECT_EQ(module->last_load_result, 0);
  writeDefinitions("theirs.gfm", theirs);
  EXPECT_EQ(gfm_load_text(module, (folder / "theirs.gfm").c_str(), nullptr, 1), 0);
  gfm_apply_settings(module);
  EXPECT_EQ(byTitle("Impostor"), nullptr);  // a file may not stand in for the built-in text
  EXPECT_EQ(byTitle("Alpha again"), nullptr);  // same output as Alpha
  EXPECT_EQ(byTitle("No folder"), nullptr);
  ASSERT_NE(byTitle("Gamma"), nullptr);
  EXPECT_EQ(module->definition_count, 216);
  EXPECT_EQ(byTitle("Beta")->max_file_size, 1048576);
  // Without MaxFileSize: the size set higher up the settings tree is inherited.
  EXPECT_EQ(byTitle("Gamma")->max_file_size, 104857600);
  EXPECT_EQ(byTitle("Alpha")->kind, GFM_KIND_GFM);
  const int alpha = slotOf("Alpha"), beta = slotOf("Beta");
  // Unloaded and loaded again: the same slots, so the subtype numbers stay.
  fm_source* mine = fm_source_find_or_add("mine", 0);
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(gfm_unload_source(mine->index, 0), 0);
  EXPECT_FALSE(module->definitions[alpha].live);
  EXPECT_EQ(gfm_load_text(module, (folder / "mine.gfm").c_str(), nullptr, 1), 0);
  gfm_apply_settings(module);
  EXPECT_EQ(slotOf("Alpha"), alpha);
  EXPECT_EQ(slotOf("Beta"), beta);
  EXPECT_TRUE(module->definitions[alpha].live);
  // Loading a file that is loaded already replaces it in place.
  EXPECT_EQ(gfm_load_text(module, (folder / "mine.gfm").c_str(), nullptr, 1), 0);
  EXPECT_EQ(slotOf("Beta"), beta);
  // The built-in text cannot be deleted; a file can, and its file goes with it.
  EXPECT_EQ(gfm_delete_source(fm_source_find_or_add("BUILTIN", 0)->index), -1);
  ASSERT_EQ(gfm_delete_source(fm_source_find_or_add("mine", 0)->index), 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "mine.gfm"));
  gfm_init();
  EXPECT_EQ(byTitle("Alpha"), nullptr);
  EXPECT_NE(byTitle("Alpha again"), nullptr);  // no longer a duplicate
  EXPECT_EQ(module->definition_count, 215);
}

TEST_F(GfmTest, AUserDefinitionIsWrittenUnderASafeNameAndLoaded) {
  char message[512];
  EXPECT_EQ(gfm_check_pattern("@0 \"TESSA\" 00 01", message, sizeof message), 0);
  // A title that climbs out of the folder cannot be the definition's folder either: refused
  // with the reason, nothing written anywhere.
  EXPECT_EQ(gfm_add_user_definition("@0 \"TESSA\" 00 01", "10MB", "T.tes", "../../Tessa\x01 Doc"),
            -1);
  EXPECT_STREQ(gfm_error_text(), "The title may not contain a slash or a backslash");
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_EQ(gfm_add_user_definition("@0 \"TESSA\" 00 01", "10MB", "T.tes", "..Tessa\x01 Doc"), 0);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "Tessa Doc.gfm");
  EXPECT_FALSE(std::filesystem::exists(dir / "Tessa Doc.gfm"));
  const gfm_definition* def = nullptr;
  for (int i = 0; i < module->definition_count; ++i)
    if (module->definitions[i].kind == GFM_KIND_GFM) def = &module->definitions[i];
  ASSERT_NE(def, nullptr);
  EXPECT_STREQ(def->title, "..Tessa\x01 Doc");
  EXPECT_STREQ(def->parent, "User Defined");
  EXPECT_EQ(def->max_file_size, 10485760);
  EXPECT_EQ(gfm_add_user_definition("@0 \"TESSA\" 00 01", "10MB", "T.tes", "..Tessa\x01 Doc"), -13);
}

// Both writers: what is saved loads back as it was given (titles, folders and name
// templates with quotes, semicolons, backslashes, blanks), or nothing is written and the
// refusal says why.
TEST_F(GfmTest, SavedDefinitionsLoadBackAsTheyWereSavedOrAreRefused) {
  const auto files = [&] {
    std::set<std::string> names;
    if (std::filesystem::exists(folder))
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
  };
  // The loaded definition that starts with these bytes at offset 0 and no others.
  const auto loaded = [&](const std::string& start) -> const gfm_definition* {
    for (int i = 0; i < module->definition_count; ++i) {
      const gfm_definition& def = module->definitions[i];
      if (def.live && def.start_length == int(start.size()) &&
          gfm_definition_matches(&def, reinterpret_cast<const uint8_t*>(start.data()), int(start.size())))
        return &def;
    }
    return nullptr;
  };
  const struct {
    std::string title, folder, base, extension;
    const char* error;  // null: saved and loaded back
  } learned[] = {
      {"Zork \"Q\" Files", "Zork \"Q\" Files", "ne\"ar", "bin", nullptr},
      {"", "Semi;colon # x", "a;b", "c\"d", nullptr},
      {"Back\\slash \\\"title", "Blanks  inside", " lead", "e", nullptr},
      {"\"", "\"Quoted\"", "\"", "", nullptr},
      {"T", "\"\"", "b", "c",
       "The folder name needs a character other than quotes, points, blanks and control characters"},
      {"T", " . ", "b", "c",
       "The folder name needs a character other than quotes, points, blanks and control characters"},
      {"Archive", "Archive", "name.with.points", "gz", nullptr},
      {"T", "Back\\slash", "b", "c", "The folder name may not contain a slash or a backslash"},
      {"T", "Folder 2", "b\\", "c", "The filename template may not contain a slash or a backslash"},
      {"Ends\\", "Folder 3", "b", "c", "The title may not end with a backslash"},
      {"Two\nlines", "Folder 4", "b", "c", "The title may not contain a line break"},
      {std::string(256, 'T'), "Folder 5", "b", "c", "The title may be at most 255 bytes long"},
      {"T", "Folder 6", "b", "tar.gz", "The extension may not contain a point"},
      {"T", "Folder 7", "a.b", "", "A filename template without an extension may not contain a point"},
      {"T", "Folder 8", "b", std::string(16, 'e'), "The extension may be at most 15 bytes long"},
  };
  for (const auto& c : learned) {
    SCOPED_TRACE(c.folder);
    gfm_learned l;
    l.title = c.title;
    l.folder = c.folder;
    l.base = c.base;
    l.extension = c.extension;
    l.samples = {"/samples/a \"b\".tsm"};
    const int n = int(&c - learned) + 1;  // each its own start
    l.start_pattern = "@0 \"LEARNED\" 00 " + std::to_string(10 + n);
    const std::string start = std::string("LEARNED\0", 8) + char(0x10 + n);
    l.creator = fm_code("TS\"1");  // a quote: written as its number
    l.type = fm_code("TSM ");
    l.max_file_size = 1500000;  // "1.4MB" would read back as 1,468,006
    l.min_capture_size = 2048;
    l.ignore = {"Images/JPEG", "Documents/Say \"Hi\""};
    const std::set<std::string> before = files();
    std::string refusal;
    const int rc = gfm_write_learned(l, nullptr, &refusal);
    if (c.error) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(refusal, c.error);
      EXPECT_EQ(files(), before);
      continue;
    }
    ASSERT_EQ(rc, 0) << refusal;
    EXPECT_EQ(refusal, "");
    const gfm_definition* def = loaded(start);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->title, c.title.empty() ? "User-defined file type: " + c.folder : c.title);
    EXPECT_EQ(def->folder, c.folder);
    EXPECT_STREQ(def->parent, "User Defined");
    EXPECT_EQ(def->base, c.base);
    EXPECT_EQ(def->extension, c.extension);
    EXPECT_EQ(def->creator_default, fm_code("TS\"1"));
    EXPECT_EQ(def->type_default, fm_code("TSM "));
    EXPECT_EQ(def->max_file_size_given, 1500000);
    EXPECT_EQ(def->min_capture_given, 2048);
    ASSERT_NE(def->ignore_list, nullptr);
    ASSERT_EQ(def->ignore_list->count, 2);
    const fm_path_entry* said = static_cast<fm_path_entry* const*>(def->ignore_list->data)[1];
    EXPECT_EQ(said, fm_path_find("Documents/Say \"Hi\""));
  }

  // The hand-written definition: its title is its title and its folder as typed, and names
  // its file; its name template, pattern and size are written as given. A title of which
  // no file name can be made is refused, not saved under "#00".
  const struct {
    const char* title;
    const char* name;
    const char* start;
    const char* size;
    const char* base;
    const char* extension;
    const char* error;  // null: saved and loaded back
  } added[] = {
      {"Near", "ne\"ar.bin", "@0 \"NEARFMT\"", "10MB", "ne\"ar", "bin", nullptr},
      {"Semi", "semi;colon \"x\".s;c", "@0 \"SEMIFMT\"", "1.5K", "semi;colon \"x\"", "s;c", nullptr},
      {"Zork \"Q\" Files", "Q.zork", "@0 \"ZORKFMT\"", "2KB", "Q", "zork", nullptr},
      {"Slash", "a/b.c", "@0 \"SLASH\" 04", "1M", nullptr, nullptr,
       "The filename template may not contain a slash or a backslash"},
      {"Long", "a.0123456789abcdef", "@0 \"LONG\" 05", "1M", nullptr, nullptr,
       "The extension may be at most 15 bytes long"},
      {"Pattern", "p.q", "@0 \"PAT\" 06\n", "1M", nullptr, nullptr,
       "The start pattern may not contain a line break or a zero byte"},
      {"Pattern 2", "p.q", "@0 xx", "1M", nullptr, nullptr, "Invalid start pattern: Bad hexadecimal byte xx"},
      {"Size", "s.q", "@0 \"SIZE\" 07", "5M \"x\"", nullptr, nullptr, "Invalid file size"},
      {"\"Q\" \\ \"R\"", "r.q", "@0 \"QUOTES\" 08", "1M", nullptr, nullptr,
       "The title may not contain a slash or a backslash"},
      {"\"\"\"", "q.q", "@0 \"QUOTES\" 09", "1M", nullptr, nullptr,
       "The title needs a character other than quotes, points, blanks and control characters"},
      {"\". .\"", "q.q", "@0 \"QUOTES\" 0A", "1M", nullptr, nullptr,
       "The title needs a character other than quotes, points, blanks and control characters"},
  };
  for (const auto& c : added) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = files();
    const int rc = gfm_add_user_definition(c.start, c.size, c.name, c.title);
    if (c.error) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(gfm_error_text(), c.error);
      EXPECT_EQ(files(), before);
      continue;
    }
    ASSERT_EQ(rc, 0) << gfm_error_text();
    const std::string start = c.start;  // a quoted text of seven letters
    const gfm_definition* def = loaded(start.substr(4, 7));
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->title, c.title);
    EXPECT_STREQ(def->folder, c.title);
    EXPECT_EQ(files().count(gfm_safe_file_name(c.title) + ".gfm"), 1u);
    EXPECT_STREQ(def->base, c.base);
    EXPECT_STREQ(def->extension, c.extension);
    EXPECT_EQ(def->max_file_size_given, gfm_parse_size(c.size));
  }
}

// A medium of sectors with the given pieces at their offsets.
std::string medium(size_t size, const std::vector<std::pair<size_t, std::string>>& pieces) {
  std::string out = filler(size, 99);
  for (const auto& [at, bytes] : pieces) out.replace(at, bytes.size(), bytes);
  return out;
}

// Every line of the built-in text is taken: no definition loses its codes or anything else
// to a refused line, and short Mac codes are padded with blanks to their four characters.
TEST_F(GfmTest, TheBuiltinTextLoadsWithoutARefusedLine) {
  const std::string log = testing_support::logOf([] { gfm_init(); });
  EXPECT_EQ(log.find("Error on line"), std::string::npos) << log;
  EXPECT_EQ(module->definition_count, 213);
  const struct {
    const char* title;
    uint32_t creator;
    uint32_t type;
  } codes[] = {{"FreeHand v04 Document", fm_code("FH4 "), fm_code("AGD4")},
               {"FreeHand v07 Document", fm_code("FH7 "), fm_code("AGD7")},
               {"FreeHand v08 Document", fm_code("FH8 "), fm_code("AGD8")},
               {"FreeHand v09 Document", fm_code("FH9 "), fm_code("AGD9")},
               {"FreeHand v10 Document", fm_code("FH10"), fm_code("AGD0")},
               {"Photoshop 6 PCX Image", fm_code("8BIM"), fm_code("PCX ")}};
  for (const auto& c : codes) {
    SCOPED_TRACE(c.title);
    const gfm_definition* def = byTitle(c.title);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->creator, c.creator);
    EXPECT_EQ(def->type, c.type);
  }
}

// A made-up format that tells itself by bytes at 0x300, past the first sector: found where
// its start lies in the middle of a read, in the last sectors of a read (whose later bytes
// the next read brings), and not where the medium ends before its telling bytes or they
// differ. Another whose files open with a sector of zeros is found there too.
TEST_F(GfmTest, AStartPatternPastTheFirstSectorFindsItsFiles) {
  writeDefinitions("far.gfm", "Title: \"Far Format\"\nD: \"Far\"\nP: \"Misc\"\nN: \"F.far\"\n"
                              "S: @0 \"FARFMT01\" @300 \"DEEPMARK\"\nMaxFileSize: 4KB\n"
                              "Title: \"Zero Lead\"\nD: \"Zero Lead\"\nP: \"Misc\"\nN: \"Z.zl\"\n"
                              "S: @400 \"ZEROLEAD\"\nMaxFileSize: 2KB\n");
  gfm_init();
  ASSERT_NE(byTitle("Far Format"), nullptr);
  ASSERT_NE(byTitle("Zero Lead"), nullptr);
  std::string zeroLed(2048, '\0');
  zeroLed.replace(0x400, 8, "ZEROLEAD");
  std::string file = filler(4096, 5);
  file.replace(0, 8, "FARFMT01");
  file.replace(0x300, 8, "DEEPMARK");
  std::string decoy = file;
  decoy.replace(0x300, 8, "DEEPMARX");
  constexpr size_t kRead = 65536;  // the deep scan's reads
  const std::vector<size_t> found = {0x2000, kRead - 512, 2 * kRead - 1024, 3 * kRead - 1536,
                                     4 * kRead + 0x4000};
  const size_t size = 5 * kRead;
  std::vector<std::pair<size_t, std::string>> pieces;
  for (size_t at : found) pieces.push_back({at, file});
  pieces.push_back({4 * kRead - 2048, decoy});
  pieces.push_back({size - 512, file.substr(0, 512)});  // the medium ends before 0x300
  const size_t zeroLedAt = 2 * kRead + 0x8000;
  pieces.push_back({zeroLedAt, zeroLed});
  const std::string image = medium(size, pieces);
  const auto path = dir / "far.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  std::set<int64_t> starts, zeroLedStarts;
  for (const Carved& c : carved(scan)) {
    if (c.path.rfind("Misc/Zero Lead/Z-", 0) == 0) zeroLedStarts.insert(c.start);
    if (c.path.rfind("Misc/Far/F-", 0) != 0) continue;
    starts.insert(c.start);
    EXPECT_EQ(c.size, 4096) << c.start;
  }
  EXPECT_EQ(starts, std::set<int64_t>(found.begin(), found.end()));
  EXPECT_EQ(zeroLedStarts, std::set<int64_t>{int64_t(zeroLedAt)});
  EXPECT_EQ(testing_support::readFile(path), image);
}

// A Word 6 document laid out as its formats publish it: a compound file of 512-byte
// sectors whose first sector holds the WordDocument stream, which opens with the file
// information block of Word 6 (identifier A5DC, version 101). The Word 6 definition tells
// it from the other Office definitions by those bytes at 0x200; with the compound-document
// module off, the definition finds and names it.
std::string word6Document() {
  constexpr uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSector = 0xFFFFFFFD;
  constexpr int kStreamSectors = 8;  // 4 KiB: kept in ordinary sectors, not the mini stream
  std::string doc(512 * (1 + kStreamSectors + 2), '\0');
  auto* d = reinterpret_cast<uint8_t*>(doc.data());
  const auto le16 = [&](size_t at, uint16_t v) { write_le16(d + at, v); };
  const auto le32 = [&](size_t at, uint32_t v) { write_le32(d + at, v); };
  const size_t fat = 512 * (1 + kStreamSectors), directory = fat + 512;
  // Header.
  std::memcpy(d, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  le16(0x18, 0x003E);  // minor version
  le16(0x1A, 0x0003);  // major version 3: 512-byte sectors
  le16(0x1C, 0xFFFE);  // byte order
  le16(0x1E, 9);       // sector shift
  le16(0x20, 6);       // mini sector shift
  le32(0x2C, 1);       // FAT sectors
  le32(0x30, kStreamSectors + 1);  // first directory sector
  le32(0x38, 4096);    // mini stream cutoff
  le32(0x3C, kEnd);    // no mini FAT
  le32(0x44, kEnd);    // no DIFAT sectors
  for (int i = 0; i < 109; ++i) le32(0x4C + 4 * size_t(i), kFree);
  le32(0x4C, kStreamSectors);  // the FAT sector
  // FAT: the stream's chain, the FAT itself, the directory.
  for (uint32_t i = 0; i < 128; ++i) le32(fat + 4 * i, kFree);
  for (uint32_t i = 0; i < kStreamSectors; ++i) le32(fat + 4 * i, i + 1 < kStreamSectors ? i + 1 : kEnd);
  le32(fat + 4 * kStreamSectors, kFatSector);
  le32(fat + 4 * (kStreamSectors + 1), kEnd);
  // Directory: the root (Word 6's class) and the WordDocument stream.
  const auto entry = [&](int n, const char16_t* name, uint8_t type, uint32_t child, uint32_t start,
                         uint32_t bytes) {
    const size_t at = directory + 128 * size_t(n);
    size_t length = 0;
    for (; name[length]; ++length) le16(at + 2 * length, uint16_t(name[length]));
    le16(at + 0x40, uint16_t(2 * (length + 1)));
    d[at + 0x42] = type;
    d[at + 0x43] = 1;  // black
    le32(at + 0x44, kFree);
    le32(at + 0x48, kFree);
    le32(at + 0x4C, child);
    le32(at + 0x74, start);
    le32(at + 0x78, bytes);
  };
  entry(0, u"Root Entry", 5, 1, kEnd, 0);
  std::memcpy(d + directory + 0x50, "\x00\x09\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
  entry(1, u"WordDocument", 2, kFree, 0, 512 * kStreamSectors);
  for (int n = 2; n < 4; ++n) {
    le32(directory + 128 * size_t(n) + 0x44, kFree);
    le32(directory + 128 * size_t(n) + 0x48, kFree);
    le32(directory + 128 * size_t(n) + 0x4C, kFree);
  }
  // The WordDocument stream: the file information block, then the text it points at.
  const size_t fib = 512;
  le16(fib + 0x00, 0xA5DC);  // wIdent
  le16(fib + 0x02, 101);     // nFib: Word 6
  le16(fib + 0x06, 0x0409);  // lid
  le16(fib + 0x0C, 101);     // nFibBack
  const char text[] = "A letter written with Word 6.\r";
  le32(fib + 0x18, 0x300);                       // fcMin
  le32(fib + 0x1C, 0x300 + uint32_t(sizeof text - 1));  // fcMac
  std::memcpy(d + fib + 0x300, text, sizeof text - 1);
  return doc;
}

TEST_F(GfmTest, AWord6DocumentIsFoundAndNamedByItsDefinition) {
  setProp("File Modules/Documents/Office/D.xxx", "enabled", 0);
  const std::string doc = word6Document();
  const size_t at = 3 * 65536 - 512;  // its telling bytes come with the next read
  const std::string image = medium(at + 65536, {{8192, doc}, {at, doc}});
  const auto path = dir / "word6.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  ASSERT_TRUE(byStart.count(8192));
  EXPECT_EQ(byStart[8192].path, "Documents/Word Document/Word 6-00001.doc");
  ASSERT_TRUE(byStart.count(int64_t(at)));
  EXPECT_EQ(byStart[int64_t(at)].path, "Documents/Word Document/Word 6-00002.doc");
  EXPECT_EQ(byStart.size(), 2u);
  EXPECT_EQ(testing_support::readFile(path), image);
}

// Only regular files of at most 1 MiB are read from the definitions folder: a FIFO never
// holds the start up, a huge file costs nothing, a link out of the folder is not followed,
// and each file passed over is named in the log.
TEST_F(GfmTest, TheFolderReadsOnlyRegularFilesOfAtMostOneMebibyte) {
  const auto text = [](const char* title, const char* start) {
    return std::string("Title: \"") + title + "\"\nD: \"" + title + "\"\nP: \"Misc\"\nN: \"x.y\"\nS: @0 \"" +
           start + "\"\n";
  };
  writeDefinitions("good.gfm", text("Good", "GOODFMT1"));
  // Just over the limit: a definition and then blank lines.
  std::string big = text("Big", "BIGFMT01");
  big.resize((size_t(1) << 20) + 1, '\n');
  writeDefinitions("big.gfm", big);
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  testing_support::writeFile(elsewhere / "outside.gfm", text("Outside", "OUTFMT01"));
  std::filesystem::create_symlink(elsewhere / "outside.gfm", folder / "link.gfm");
  std::filesystem::create_directories(folder / "folder.gfm");
  const auto fifo = folder / "fifo.gfm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::string log;
  auto loading = std::async(std::launch::async, [&] { log = testing_support::logOf([] { gfm_init(); }); });
  if (loading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the loader that waits for a writer go, so that the test ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    if (writer >= 0) ::close(writer);
    loading.wait();
    FAIL() << "loading the folder waits on the FIFO";
  }
  loading.get();
  EXPECT_NE(byTitle("Good"), nullptr);
  EXPECT_EQ(byTitle("Big"), nullptr);
  EXPECT_EQ(byTitle("Outside"), nullptr);
  EXPECT_EQ(module->last_load_result, 0);
  for (const char* skipped : {"fifo.gfm: not a regular file", "folder.gfm: not a regular file",
                              "big.gfm: larger than 1 MiB", "link.gfm: a symbolic link"})
    EXPECT_NE(log.find(std::string("GFM skipping ") + (folder / skipped).string()), std::string::npos)
        << skipped << "\n" << log;
}

// A pattern list element holds 15 characters: an extension whose "*.ext" is longer is left
// out of the lists, never cut into the pattern of another extension.
TEST_F(GfmTest, ExtensionPatternsTooLongForTheListAreLeftOut) {
  writeDefinitions("long.gfm", "Title: \"Fits\"\nD: \"Fits\"\nP: \"Misc\"\nN: \"F.abcdefghijklm\"\nS: @0 \"FITSFITS\"\n"
                               "Title: \"Longer\"\nD: \"Longer\"\nP: \"Misc\"\nN: \"L.abcdefghijklmn\"\n"
                               "S: @0 \"LONGERLONGER\"\n");
  ASSERT_EQ(gfm_load_text(module, (folder / "long.gfm").c_str(), nullptr, 1), 0);
  const struct {
    const char* title;
    std::vector<std::string> patterns;
  } cases[] = {{"Fits", {"*.ABCDEFGHIJKLM", "*.abcdefghijklm"}}, {"Longer", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_GE(slotOf(c.title), 0);
    DynArray* patterns = dynarray_new(0, 0);
    const fil_start_count item{module, slotOf(c.title), 0};
    fil_module_list_extensions(module, &item, patterns);
    std::vector<std::string> got;
    for (int i = 0; i < patterns->count; ++i)
      got.emplace_back(static_cast<const char*>(patterns->data) + i * kFilExtensionPatternSize);
    EXPECT_EQ(got, c.patterns);
    dynarray_free(patterns);
  }
}

TEST_F(GfmTest, EndsComeFromTheEndPatternTheSizesAndTheNextStart) {
  const std::string eps = startBlock(*byTitle("Photoshop 3 EPS Image"), 512, 1);
  const std::string pdf = startBlock(*byTitle("PDF Files"), 512, 2) + "%%EOF";
  const std::string ai = startBlock(*byTitle("Adobe Illustrator 10 Image"), 512, 3);
  writeDefinitions("ignore.gfm",
                   "Title: \"Container\"\nD: \"Box\"\nP: \"Misc\"\nN: \"Box.box\"\n"
                   "S: @0 \"CONTAINER\"\nIgnore: \"Documents/PDF\"\n");
  gfm_init();
  // Photoshop EPS: a start inside its 2 KiB minimum capture is passed over, the next ends it.
  // Illustrator 10: ends just after "\r%%EOF\r" 10,000 bytes in. A second Illustrator 10
  // start whose end pattern never comes gives no file. The container's end is the medium's
  // end, the PDF start inside it does not count.
  const std::string image =
      medium(300 * 1024, {{0, eps},
                          {1024, pdf},
                          {100352, pdf},
                          {110592, ai},
                          {110592 + 10000, "\r%%EOF\r"},
                          {131072, ai},
                          {200704, "CONTAINER"},
                          {204800, pdf}});
  const auto path = dir / "ends.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  ASSERT_TRUE(byStart.count(0));
  EXPECT_EQ(byStart[0].size, 100352);
  EXPECT_EQ(byStart[0].path, "Images/Photoshop EPS/PS3-00001.eps");
  EXPECT_FALSE(byStart.count(1024));
  ASSERT_TRUE(byStart.count(100352));
  EXPECT_EQ(byStart[100352].size, 512 + 5);
  ASSERT_TRUE(byStart.count(110592));
  EXPECT_EQ(byStart[110592].size, 10007);
  EXPECT_EQ(byStart[110592].path, "Images/Illustrator/Illustrator 10-00001.ai");
  EXPECT_FALSE(byStart.count(131072));
  ASSERT_TRUE(byStart.count(200704));
  EXPECT_EQ(byStart[200704].size, int64_t(image.size()) - 200704);
  ASSERT_TRUE(byStart.count(204800));  // found in its own right as well
  EXPECT_EQ(byStart[204800].size, 512 + 5);
  EXPECT_EQ(byStart.size(), 5u);
  EXPECT_EQ(testing_support::readFile(path), image);
}

// A text end pattern takes the line ending its writer put after it (LF, CR LF or CR) and
// nothing else, and never reads past the medium: a PDF ends after "%%EOF" and its newline.
TEST_F(GfmTest, ATextEndPatternKeepsItsLineEnding) {
  const std::string pdf = startBlock(*byTitle("PDF Files"), 512, 2) + "%%EOF";
  const std::string last = startBlock(*byTitle("PDF Files"), 1019, 3) + "%%EOF";  // 1 KiB
  struct Row { size_t at; std::string bytes; int64_t size; };
  const std::vector<Row> rows = {{0, pdf + "\n", 518},
                                 {4096, pdf + "\r\n", 519},
                                 {8192, pdf + "\r", 518},
                                 {12288, pdf + std::string(1, '\0'), 517},
                                 {16384, pdf + "x\n", 517},
                                 {31744, last, 1024}};  // ends with the medium
  std::vector<std::pair<size_t, std::string>> pieces;
  for (const Row& r : rows) pieces.push_back({r.at, r.bytes});
  const std::string image = medium(32 * 1024, pieces);
  const auto path = dir / "line-endings.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  for (const Row& r : rows) {
    ASSERT_TRUE(byStart.count(int64_t(r.at))) << r.at;
    EXPECT_EQ(byStart[int64_t(r.at)].size, r.size) << r.at;
  }
  EXPECT_EQ(testing_support::readFile(path), image);
}

// A Windows Media file written by ffmpeg ends where its header says; a copy whose stated
// length passes the next file's start runs to that start, as a file without one does.
TEST_F(GfmTest, AnAsfFileEndsAtTheLengthItsHeaderStates) {
  const auto wmv = dir / "movie.wmv";
  ASSERT_EQ(testing_support::runCommand("ffmpeg -loglevel error -f lavfi -i testsrc=duration=1:size=96x64:rate=5 "
                                        "-c:v wmv2 -f asf '" + wmv.string() + "'"),
            0);
  const std::string movie = testing_support::readFile(wmv);
  ASSERT_GT(movie.size(), 1000u);
  const size_t properties = movie.find(std::string("\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11", 8));
  ASSERT_NE(properties, std::string::npos);
  std::string damaged = movie;
  write_le64(reinterpret_cast<uint8_t*>(&damaged[properties + 40]), uint64_t(1) << 40);
  const size_t second = (movie.size() / 512 + 8) * 512, next = second + (movie.size() / 512 + 8) * 512;
  const std::string pdf = startBlock(*byTitle("PDF Files"), 512, 2) + "%%EOF";
  const std::string image = medium(next + 4096, {{0, movie}, {second, damaged}, {next, pdf}});
  const auto path = dir / "asf.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  ASSERT_TRUE(byStart.count(0));
  EXPECT_EQ(byStart[0].size, int64_t(movie.size()));
  EXPECT_EQ(byStart[0].path, "Movies/WMV/Movie-00001.wmv");
  ASSERT_TRUE(byStart.count(int64_t(second)));
  EXPECT_EQ(byStart[int64_t(second)].size, int64_t(next - second));
  EXPECT_EQ(testing_support::readFile(path), image);
}

TEST_F(GfmTest, ALargeMediumBoundsAFileByItsMaximumSize) {
  const auto path = dir / "large.img";
  {
    std::string head = startBlock(*byTitle("Photoshop 3 EPS Image"), 512, 1);
    testing_support::writeFile(path, head);
    std::filesystem::resize_file(path, 60ull * 1024 * 1024);
  }
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  const auto files = carved(scan);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].size, 52428800);
}

TEST_F(GfmTest, LearnedAndUserDefinitionsWinOverBuiltinOnesWithTheSameStart) {
  writeDefinitions("learned.agfm",
                   ";learned\n;\nTitle: \"Learned MIDI\"\nFolder: \"Learned MIDI\"\n"
                   "ParentFolder: \"User Defined\"\nNameTemplate: \"L.mid\"\n"
                   "StartPattern: @0 \"MThd\" 00 00 00 06 00 01\n\n\n");
  gfm_init();
  const gfm_definition* learned = byTitle("Learned MIDI");
  ASSERT_NE(learned, nullptr);
  EXPECT_EQ(learned->kind, GFM_KIND_AGFM);
  // A pattern holding the built-in one, in another kind: both stay enabled, and the learned
  // one takes the block.
  EXPECT_TRUE(learned->enabled);
  EXPECT_TRUE(byTitle("MIDI")->enabled);
  const std::string block = startBlock(*learned, 512, 5);
  gfm_match_definitions(module, reinterpret_cast<const uint8_t*>(block.data()), 512);
  EXPECT_EQ(module->subtype, slotOf("Learned MIDI"));
}

// The start-byte dispatch only spares comparisons: over blocks of every length it picks the
// definition that comparing every enabled one in order (learned, user, built-in; by slot)
// picks, with starts at more offsets than it has anchors, at offsets past the bytes the
// table examines, past the end of the block, and naming one offset twice (with the same byte,
// and with two bytes no block can hold at once).
TEST_F(GfmTest, TheStartByteDispatchPicksWhatComparingEveryDefinitionPicks) {
  writeDefinitions("anchors.gfm",
                   startDefinitions("Anchor", "A.a",
                                    {"@4 \"AT04\"", "@8 \"AT08\" @0 51", "@3C \"AT3C\"",
                                     "@101 \"ustar\"", "@1FE 55 AA @0 EB", "@7FF \"LATE\"",
                                     "@1000 \"FAR\"", "@0 00 00 00 @5 \"Z\"", "@200 \"NEXT\"",
                                     "@20 \"QR\" @21 \"R\"", "@20 \"QR\" @21 \"S\""}));
  gfm_init();
  ASSERT_NE(byTitle("Anchor 10"), nullptr);
  ASSERT_TRUE(byTitle("Anchor 6")->enabled);
  EXPECT_GT(module->anchors_in_use, 0);
  std::vector<std::string> blocks = {std::string(8192, '\0'), filler(8192, 1), std::string(8192, ' ')};
  for (int i = 0; i < module->definition_count; ++i)
    blocks.push_back(startBlock(module->definitions[i], 8192, uint32_t(i)));
  int matched = 0;
  for (const std::string& block : blocks) {
    const auto* data = reinterpret_cast<const uint8_t*>(block.data());
    for (const int length : {1, 7, 64, 512, 2048, 8192}) {
      module->subtype = 0xFFFF;
      const bool found = fil_score_matches(gfm_match_definitions(module, data, length));
      const int want = firstMatchingDefinition(data, length);
      ASSERT_EQ(found, want >= 0) << "length " << length << ", block of " << (want >= 0 ? module->definitions[want].title : "none");
      if (!found) continue;
      EXPECT_EQ(module->subtype, want) << "length " << length;
      ++matched;
    }
  }
  EXPECT_GT(matched, module->definition_count * 3);
}

// Zero blocks are refused before the start table only while every enabled definition wants a
// non-zero byte somewhere in its start: blocks of zeros with one byte set at each offset the
// test looks at, of every length, get what comparing every definition gets; a definition of
// zeros only turns the test off and takes the zero block.
TEST_F(GfmTest, ZeroBlocksAreRefusedOnlyWhenEveryDefinitionWantsANonZeroByteInTheSector) {
  // "FAR" lies past the 2,048 bytes matching looks at: that definition never matches and
  // takes no part.
  const std::string mine =
      startDefinitions("Zero", "Z.z",
                       {"@0 00 00 @1FF 41", "@0 00 @2 00 @100 00 @104 \"Z\"", "@1FF 4C @7FF \"LATE\"",
                        "@1000 \"FAR\"", "@3 00 @40 7E"});
  writeDefinitions("zeros.gfm", mine);
  gfm_init();
  ASSERT_NE(byTitle("Zero 4"), nullptr);
  const auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    std::vector<std::string> blocks = {std::string(8192, '\0')};
    for (int w = 0; w < module->zero_witness_count; ++w)
      for (const int value : {0x41, 0x5A, 0x7E, 0x01}) {
        blocks.push_back(std::string(8192, '\0'));
        blocks.back()[module->zero_witnesses[w]] = char(value);
      }
    for (int i = 0; i < module->definition_count; ++i) {
      std::string block(8192, '\0');
      const gfm_definition& def = module->definitions[i];
      for (int k = 0; k < def.start_length; ++k)
        if (def.start_offsets[k] < 8192) block[def.start_offsets[k]] = char(def.start_bytes[k]);
      blocks.push_back(block);
    }
    int matched = 0;
    for (const std::string& block : blocks) {
      const auto* data = reinterpret_cast<const uint8_t*>(block.data());
      for (const int length : {1, 7, 64, 300, 512, 2048, 8192}) {
        module->subtype = 0xFFFF;
        const bool found = fil_score_matches(gfm_match_definitions(module, data, length));
        const int want = firstMatchingDefinition(data, length);
        ASSERT_EQ(found, want >= 0) << "length " << length;
        if (!found) continue;
        EXPECT_EQ(module->subtype, want) << "length " << length;
        ++matched;
      }
    }
    EXPECT_GT(matched, 5 * 2);
  };
  EXPECT_TRUE(module->zero_refused);
  EXPECT_GT(module->zero_witness_count, 0);
  check("every start wants a non-zero byte in the sector");
  // A sector of zeros may start a file whose telling bytes come after it.
  writeDefinitions("zeros.gfm", mine + "Title: \"Later\"\nD: \"Later\"\nP: \"Misc\"\nN: \"L.zz\"\nS: @600 \"LATER\"\n");
  gfm_init();
  ASSERT_NE(byTitle("Later"), nullptr);
  EXPECT_FALSE(module->zero_refused);
  check("a start whose non-zero bytes lie past the sector");
  writeDefinitions("zeros.gfm", mine + "Title: \"Zeros\"\nD: \"Zeros\"\nP: \"Misc\"\nN: \"Z.zz\"\nS: @0 00 00 00 00 @10 00\n");
  gfm_init();
  ASSERT_NE(byTitle("Zeros"), nullptr);
  EXPECT_FALSE(module->zero_refused);
  check("a start of zeros only");
  const std::string zeros(512, '\0');
  ASSERT_TRUE(fil_score_matches(gfm_match_definitions(module, reinterpret_cast<const uint8_t*>(zeros.data()), 512)));
  EXPECT_EQ(module->subtype, slotOf("Zeros"));
}

// A deep scan prepares the module each time; the start table it matches with keeps up with
// every change of the definitions and of their settings made between scans.
TEST_F(GfmTest, EachScanMatchesWithTheDefinitionsAndSettingsOfTheMoment) {
  const auto mine = [](const char* start) {
    return std::string("Title: \"Alpha\"\nD: \"Alpha\"\nP: \"Misc\"\nN: \"A.alp\"\nS: @0 \"") +
           start + "\"\n";
  };
  writeDefinitions("mine.gfm", mine("TESSA ALPHA!"));
  const std::string file = (folder / "mine.gfm").string();
  // Loading as a reload does, up to the table: the table comes from the scan's preparation.
  const auto load = [&] {
    ASSERT_EQ(gfm_load_text(module, file.c_str(), nullptr, 1), 0);
    gfm_apply_settings(module);
    gfm_check_duplicates(module);
  };
  const auto setEnabled = [this](int value) {
    ASSERT_NE(byTitle("Alpha"), nullptr);
    fm_prop_node_set_int(byTitle("Alpha")->node, FM_DESC_ENABLED, value);
  };
  // The slot that takes a block starting with the text, -1 for none.
  const auto taker = [this](const std::string& start) {
    const std::string block = start + filler(512 - start.size(), 9);
    const uint32_t score =
        gfm_match_definitions(module, reinterpret_cast<const uint8_t*>(block.data()), 512);
    return fil_score_matches(score) ? int(module->subtype) : -1;
  };
  const struct Step {
    const char* name;
    std::function<void()> change;
    const char* matching;  // the start the definition takes now
    const char* refused;   // a start no definition takes now
  } steps[] = {
      {"loaded", load, "TESSA ALPHA!", "TESSA ALPHA?"},
      {"switched off", [&] { setEnabled(0); }, nullptr, "TESSA ALPHA!"},
      {"switched on", [&] { setEnabled(1); }, "TESSA ALPHA!", "TESSA ALPHA?"},
      {"start changed",
       [&] {
         writeDefinitions("mine.gfm", mine("TESSA ALPHA?"));
         load();
       },
       "TESSA ALPHA?", "TESSA ALPHA!"},
      // The source's switch reaches the scan without a reload of its own.
      {"source off", [&] { fm_source_set_enabled(fm_source_find_or_add("mine", 0)->index, 0); },
       nullptr, "TESSA ALPHA?"},
      {"source on", [&] { fm_source_set_enabled(fm_source_find_or_add("mine", 0)->index, 1); },
       "TESSA ALPHA?", "TESSA ALPHA!"},
      {"unloaded",
       [&] { ASSERT_EQ(gfm_unload_source(fm_source_find_or_add("mine", 0)->index, 0), 0); },
       nullptr, "TESSA ALPHA?"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    ASSERT_EQ(module->prepare(module), 0);
    if (step.matching) EXPECT_EQ(taker(step.matching), slotOf("Alpha"));
    EXPECT_EQ(taker(step.refused), -1);
    // Preparing again with nothing changed keeps the same answers.
    ASSERT_EQ(module->prepare(module), 0);
    if (step.matching) EXPECT_EQ(taker(step.matching), slotOf("Alpha"));
    EXPECT_EQ(taker(step.refused), -1);
  }
}

// Real files from the tools of the system, identified by their first bytes.
TEST_F(GfmTest, RealFilesWrittenByDebianToolsAreIdentified) {
  const auto run = [](const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  };
  const std::string d = dir.str();
  const struct {
    const char* file;
    std::string command;
    const char* title;
  } samples[] = {
      {"s.flac", "ffmpeg -nostdin -f lavfi -i sine=d=0.2 -y " + d + "/s.flac", "FLAC Audio File"},
      {"s.wmv", "ffmpeg -nostdin -f lavfi -i testsrc=size=64x48:rate=5 -t 0.4 -y " + d + "/s.wmv", "WMV"},
      {"s.mpg", "ffmpeg -nostdin -f lavfi -i testsrc=size=64x48:rate=5 -t 0.4 -f vob -y " + d + "/s.mpg", "MPG"},
      {"s.swf", "ffmpeg -nostdin -f lavfi -i testsrc=size=64x48:rate=5 -t 0.4 -y " + d + "/s.swf", "Flash Movie (FWS)"},
      {"s.pcx", "convert -size 16x16 xc:red " + d + "/s.pcx", "Photoshop 6 PCX Image"},
      {"s.bmp", "convert -size 16x16 xc:red " + d + "/s.bmp", "Photoshop 6 Windows BMP Image"},
      {"s.mbox",
       "python3 -c \"import mailbox,email.message as m;b=mailbox.mbox('" + d +
           "/s.mbox');x=m.EmailMessage();x['Subject']='hi';x.set_content('body');b.add(x);b.flush()\"",
       "AppleMail Mbox"},
      {"s.mid",
       "python3 -c \"import struct;open('" + d +
           "/s.mid','wb').write(b'MThd'+struct.pack('>IHHH',6,0,1,96)+b'MTrk'+struct.pack('>I',4)+b'\\x00\\xff\\x2f\\x00')\"",
       "MIDI"},
  };
  for (const auto& s : samples) {
    SCOPED_TRACE(s.file);
    if (!run(s.command)) {
      ADD_FAILURE() << "could not run " << s.command;
      continue;
    }
    std::string bytes = testing_support::readFile(dir / s.file);
    bytes.resize(std::min<size_t>(bytes.size(), kGfmExaminedBytes));
    DynArray* results = dynarray_new(0, 0);
    module->identify(module, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()),
                     results);
    module->subtype = 0;
    const uint32_t score = gfm_match_definitions(
        module, reinterpret_cast<const uint8_t*>(bytes.data()), int(std::min<size_t>(bytes.size(), 512)));
    EXPECT_TRUE(fil_score_matches(score));
    EXPECT_STREQ(module->definitions[module->subtype].title, s.title);
    EXPECT_GE(results->count, 1);
    dynarray_free(results);
  }
}

}  // namespace

// Of two definitions with the same start the check switches the second off; every later
// preparation and reload keeps it off without the definitions being applied again.
TEST_F(GfmTest, ADuplicateSwitchedOffByTheCheckStaysOffThroughScansAndReloads) {
  const auto def = [](const char* title) {
    return std::string("Title: \"") + title + "\"\nD: \"" + title +
           "\"\nP: \"Misc\"\nN: \"A.dup\"\nS: @0 \"TESSA TWIN!!\"\n";
  };
  writeDefinitions("twins.gfm", def("First") + def("Second"));
  ASSERT_EQ(gfm_load_text(module, (folder / "twins.gfm").string().c_str(), nullptr, 1), 0);
  gfm_apply_settings(module);
  EXPECT_EQ(gfm_check_duplicates(module), -1);
  ASSERT_NE(byTitle("Second"), nullptr);
  const std::string block = "TESSA TWIN!!" + filler(500, 3);
  const struct {
    const char* name;
    std::function<int()> step;
  } steps[] = {
      {"prepared", [&] { return module->prepare(module); }},
      {"prepared again", [&] { return module->prepare(module); }},
      {"reloaded", [&] { return module->reload_settings(module); }},
      {"prepared after the reload", [&] { return module->prepare(module); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.step(), 0);
    EXPECT_EQ(byTitle("Second")->enabled, 0);
    const uint32_t score =
        gfm_match_definitions(module, reinterpret_cast<const uint8_t*>(block.data()), 512);
    ASSERT_TRUE(fil_score_matches(score));
    EXPECT_EQ(module->subtype, slotOf("First"));
  }
}

// The check finds a later definition whose start holds an earlier one's anywhere, not only
// where its own start begins; starts that hold the same bytes at another offset, or share
// only a first byte, are left alone.
TEST_F(GfmTest, AStartHeldInsideAnotherAtAnyOffsetGroupsTheTwo) {
  const auto def = [](const char* title, const char* start) {
    return std::string("Title: \"") + title + "\"\nD: \"" + title +
           "\"\nP: \"Misc\"\nN: \"A.msk\"\nS: " + start + "\n";
  };
  writeDefinitions("masks.gfm",
                   def("Inner", "@6 \"TESSAMASK\"") + def("Outer", "@0 \"XXYYZZTESSAMASK!\"") +
                       def("Shifted", "@7 \"TESSAMASK\"") +
                       def("SameFirst", "@6 \"TOTALLY DIFFERENT\""));
  ASSERT_EQ(gfm_load_text(module, (folder / "masks.gfm").string().c_str(), nullptr, 1), 0);
  gfm_apply_settings(module);
  EXPECT_EQ(gfm_check_duplicates(module), -1);
  for (const char* title : {"Inner", "Outer", "Shifted", "SameFirst"})
    ASSERT_NE(byTitle(title), nullptr) << title;
  EXPECT_NE(byTitle("Inner")->group, 0);
  EXPECT_EQ(byTitle("Inner")->group, byTitle("Outer")->group);
  // Of the two one stays on.
  EXPECT_EQ(byTitle("Inner")->enabled + byTitle("Outer")->enabled, 1);
  EXPECT_EQ(byTitle("Shifted")->group, 0);
  EXPECT_EQ(byTitle("SameFirst")->group, 0);
  EXPECT_EQ(byTitle("Shifted")->enabled, 1);
  EXPECT_EQ(byTitle("SameFirst")->enabled, 1);
}
