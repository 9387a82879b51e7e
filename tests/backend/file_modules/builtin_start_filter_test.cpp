// The first-bytes filters of the built-in modules only spare the deep scan calls: a block a
// filter turns away is one the module's own start test refuses too. Checked over real
// starts of each module's files with every value of each of their first eight bytes, and
// over blocks of other content, which the filter should mostly turn away.
#include <cstring>
#include <string>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"

namespace {

using deep_scan_test::DeepScanTest;

struct Filter {
  uint8_t allowed[8][256];
  explicit Filter(fil_start_filter_fn fn) {
    std::memset(allowed, 1, sizeof allowed);
    for (int p = 0; p < 8; ++p)
      if (fn) fn(p, allowed[p]);
  }
  bool accepts(const std::string& block) const {
    for (int p = 0; p < 8; ++p)
      if (!allowed[p][uint8_t(block[size_t(p)])]) return false;
    return true;
  }
};

struct Case {
  uint32_t module;
  bool (*starts)(const std::string& block);
  std::vector<std::string> samples;
};

bool mailStarts(const std::string& block) {
  return fil_score_matches(eml_header_score(reinterpret_cast<const uint8_t*>(block.data()), int(block.size())));
}

std::string padded(std::string text) {
  text.resize(512, 'x');
  return text;
}

class BuiltinStartFilterTest : public DeepScanTest {};

TEST_F(BuiltinStartFilterTest, RefusesOnlyBlocksTheModulesStartTestRefuses) {
  const Case cases[] = {
      {fm_code("eml "),
       mailStarts,
       {"Return-Path: <a@b.example>\r\n", "received: from mx", "USER-AGENT: x", "Date: Mon, 1 Jan",
        "To: someone", "subject: hello", "Message-ID: <1@x>", "Envelope-To: a", "In-Reply-To: <2@x>",
        "MIME-Version: 1.0", "X-Mozilla-Status: 0001", "X-NAV-TimeoutProtection: x",
        "x-uniform-type-identifier: com.apple.mail-draft", "to: ab"}},
  };
  std::vector<std::string> others = {std::string(512, '\0'), padded("%PDF-1.4"), padded("<html>"),
                                     padded("From someone"), padded("Dear reader, "), padded("toast: ")};
  for (int i = 0; i < 64; ++i) {
    std::string block(512, '\0');
    for (size_t k = 0; k < block.size(); ++k) block[k] = char((i * 131 + k * 17 + (k * k) % 251) & 0xFF);
    others.push_back(block);
  }
  for (const Case& c : cases) {
    FilModule* module = fil_module_find(c.module);
    ASSERT_NE(module, nullptr);
    ASSERT_NE(module->start_filter, nullptr);
    const Filter filter(module->start_filter);
    for (const std::string& text : c.samples) {
      SCOPED_TRACE(text);
      const std::string block = padded(text);
      ASSERT_TRUE(c.starts(block));
      EXPECT_TRUE(filter.accepts(block));
      // Every value of each first byte: what the start test still accepts, the filter must too.
      for (int p = 0; p < 8; ++p) {
        std::string changed = block;
        for (int v = 0; v < 256; ++v) {
          changed[size_t(p)] = char(v);
          if (c.starts(changed)) EXPECT_TRUE(filter.accepts(changed)) << "byte " << p << " = " << v;
        }
      }
    }
    int refused = 0;
    for (const std::string& block : others) {
      if (!filter.accepts(block)) {
        ++refused;
        EXPECT_FALSE(c.starts(block));
      }
    }
    // The filter is worth its table: nearly every other block is turned away.
    EXPECT_GT(refused, int(others.size()) * 9 / 10);
  }
}

}  // namespace
