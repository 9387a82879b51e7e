// The first-bytes filters and block gates of the built-in modules only spare the deep scan
// calls: a block a filter or gate turns away is one the module's own start test refuses too.
// Checked over real starts of each module's files with every value of each of their first
// eight bytes (a gate: with changed bytes anywhere in the block), and over blocks of other
// content, which the filter or gate should mostly turn away.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "common/dynarray.h"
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

// The start test of a module as the deep scan's per-block test sees it: its identification
// of the block (a module's identify scores a block as its match does), or its match_start.
template <uint32_t Id>
bool identifies(const std::string& block) {
  FilModule* module = fil_module_find(Id);
  if (!module) return false;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(block.data());
  if (!module->identify) return module->match_start && fil_score_matches(module->match_start(module, data, int(block.size())));
  DynArray* results = dynarray_new(0, 0);
  module->identify(module, data, int(block.size()), results);
  const bool found = results && results->count > 0;
  dynarray_free(results);
  return found;
}

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text += char(v);
  return text;
}

// A placeable metafile header (key, handle, box, units, reserved, checksum of the ten words
// before it) followed by a standard header.
std::string placeableMetafile() {
  std::string head = bytes({0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0, 0, 0, 0x40, 1, 0x40, 1, 0xA0, 5, 0, 0, 0, 0});
  uint16_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum ^= uint16_t(uint8_t(head[i]) | uint8_t(head[i + 1]) << 8);
  head += char(sum & 0xFF);
  head += char(sum >> 8);
  return head + bytes({1, 0, 9, 0, 0, 3, 0x30, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0});
}

// Three 192-byte transport packets, each a time stamp and the sync byte.
std::string timestampedPackets(int firstByte) {
  std::string block(512, '\0');
  for (size_t at : {size_t(0), size_t(192), size_t(384)}) {
    block[at] = char(firstByte);
    block[at + 4] = 0x47;
  }
  return block;
}

// A QuickCeph header: text lines (carriage returns) up to the two words at 440 that tell the
// kind (zeros, or 110 and 111).
std::string quickCephHeader(int lines, bool pro) {
  std::string head;
  for (int i = 0; i < lines; ++i) head += "Patient " + std::to_string(i) + "\r";
  head.resize(440, ' ');
  head += pro ? bytes({0, 0, 0, 110, 0, 0, 0, 111}) : std::string(8, '\0');
  head.resize(512, 'x');
  return head;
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
      {fm_code("pkzp"), identifies<fm_code("pkzp")>, {bytes({'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0}), bytes({'P', 'K', 3, 4, 10, 0, 0, 0, 0, 0})}},
      {fm_code("qtim"),
       identifies<fm_code("qtim")>,
       {bytes({0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'}), bytes({0, 0, 0, 8, 'w', 'i', 'd', 'e'}),
        bytes({0, 0, 0x10, 0, 'm', 'd', 'a', 't'}), bytes({0, 0, 0, 0x6C, 'm', 'o', 'o', 'v'}),
        bytes({0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A})}},
      {fm_code("WMF "),
       identifies<fm_code("WMF ")>,
       {bytes({1, 0, 9, 0, 0, 3, 0x30, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0}),
        bytes({0, 0, 9, 0, 0, 1, 0x30, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0}), placeableMetafile()}},
      {fm_code("m2ts"), identifies<fm_code("m2ts")>, {timestampedPackets(0x00), timestampedPackets(0x3F)}},
      {fm_code("rsrc"),
       identifies<fm_code("rsrc")>,
       {bytes({0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0x32})}},
      {fm_code("qcph"), identifies<fm_code("qcph")>, {quickCephHeader(11, false), quickCephHeader(12, true)}},
      {fm_code("mpeg"),
       identifies<fm_code("mpeg")>,
       {bytes({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8}),
        bytes({0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1, 0, 0, 1, 0xBB})}},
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

// A 512-byte block with the given bytes at the given offsets, zeros elsewhere.
std::string block(std::initializer_list<std::pair<int, std::string>> parts) {
  std::string b(512, '\0');
  for (const auto& [at, text] : parts) b.replace(size_t(at), text.size(), text);
  return b;
}

// A ustar header of one small file, its checksum right.
std::string tarHeader() {
  std::string h = block({{0, "notes.txt"}, {100, "0000644"}, {124, "00000000017"}, {257, "ustar"}, {263, "00"}});
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : uint8_t(h[i]);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, std::string(field, 6) + '\0');
  return h;
}

TEST_F(BuiltinStartFilterTest, GatesRefuseOnlyBlocksTheModulesStartTestRefuses) {
  const Case cases[] = {
      {fm_code("zip "),
       identifies<fm_code("zip ")>,
       {block({{0, "BZh91AY&SY"}}), block({{0, bytes({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3})}}),
        block({{0, bytes({0x1F, 0x9E, 8})}}), block({{0, bytes({'R', 'a', 'r', '!', 0x1A, 7, 0})}}), tarHeader()}},
      {fm_code("endb"),
       identifies<fm_code("endb")>,
       {block({{0, "abcd"}, {256, "TOC "}}),
        block({{0, bytes({0, 0, 0, 3, 0, 0, 0, 1})}, {44, bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 24})}})}},
      {fm_code("pano"),
       identifies<fm_code("pano")>,
       {block({{0, bytes({0, 0, 0x10, 0, 0, 5})}, {6, "Sales"}, {16, bytes({1, 6})}, {18, "DESIGN"}})}},
  };
  std::vector<std::string> others = {std::string(512, '\0'), padded("%PDF-1.4"), padded("<html>"),
                                     padded("Dear reader, ")};
  for (int i = 0; i < 64; ++i) {
    std::string other(512, '\0');
    for (size_t k = 0; k < other.size(); ++k) other[k] = char((i * 131 + k * 17 + (k * k) % 251) & 0xFF);
    others.push_back(other);
  }
  for (const Case& c : cases) {
    FilModule* module = fil_module_find(c.module);
    ASSERT_NE(module, nullptr);
    ASSERT_NE(module->block_gate, nullptr);
    const auto gate = [&](const std::string& b) {
      return module->block_gate(reinterpret_cast<const uint8_t*>(b.data()), int(b.size()));
    };
    for (size_t n = 0; n < c.samples.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "module " << c.module << ", sample " << n);
      const std::string& sample = c.samples[n];
      ASSERT_TRUE(c.starts(sample));
      EXPECT_TRUE(gate(sample));
      // Every byte changed in turn: what the start test still accepts, the gate must too.
      for (size_t p = 0; p < sample.size(); ++p) {
        for (int v : {0x00, 0xFF, uint8_t(sample[p]) ^ 1}) {
          std::string changed = sample;
          changed[p] = char(v);
          if (c.starts(changed)) EXPECT_TRUE(gate(changed)) << "byte " << p << " = " << v;
        }
      }
      // A block cut short is refused by the gate only where the start test refuses it.
      for (int length : {3, 10, 28, 511}) {
        const std::string cut = sample.substr(0, size_t(length));
        if (c.starts(cut)) EXPECT_TRUE(gate(cut)) << "length " << length;
      }
    }
    int refused = 0;
    for (const std::string& other : others) {
      if (!gate(other)) {
        ++refused;
        EXPECT_FALSE(c.starts(other));
      }
    }
    EXPECT_GT(refused, int(others.size()) * 9 / 10);
  }
}

}  // namespace
