#include "common/byte_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Does pattern (under mask: 0 = any byte; for bmatch8's tail the mask selects bits) match
// data at offset?
bool matchesAt(const Bytes& data, size_t at, const Bytes& pattern, const Bytes& mask,
               bool bitMask) {
  if (at + pattern.size() > data.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const uint8_t b = data[at + i];
    if (mask.empty()) {
      if (b != pattern[i]) return false;
    } else if (bitMask && i >= 8) {
      if ((mask[i] & b) != (mask[i] & pattern[i])) return false;
    } else if (mask[i] != 0 && b != pattern[i]) {
      return false;
    }
  }
  return true;
}

// Feeds data to the matcher in pieces of the given sizes (cycled), following the calling
// protocol, and returns the absolute end offsets of every match.
std::vector<int64_t> streamBmatch8(Bmatch8* m, const Bytes& data, const std::vector<int>& pieces) {
  std::vector<int64_t> ends;
  size_t at = 0;
  for (size_t p = 0; at < data.size(); ++p) {
    const int size = std::min<int>(pieces[p % pieces.size()], static_cast<int>(data.size() - at));
    // A copy of exactly that size, so that a read past the piece is caught by the sanitizer.
    const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at) + size);
    for (int guard = 0;; ++guard) {
      const int r = bmatch8_search(m, piece.data(), size);
      EXPECT_GE(r, 0);
      if (r <= 0) break;
      EXPECT_LE(r, size);
      ends.push_back(static_cast<int64_t>(at) + r);
      if (guard > size + 64) {
        ADD_FAILURE() << "search does not advance";
        break;
      }
    }
    at += static_cast<size_t>(size);
  }
  return ends;
}

TEST(Bmatch8, FindsEveryOccurrenceWhateverTheBufferSplit) {
  std::mt19937 rng(7);
  struct Case {
    int length;
    bool masked;
    int alphabet;  // small alphabets make many partial matches and overlaps
  };
  const Case cases[] = {{1, false, 4},  {3, false, 2},  {8, false, 2},  {9, false, 2},
                        {12, false, 3}, {12, true, 3},  {20, false, 2}, {20, true, 2},
                        {40, false, 2}, {5, true, 2},   {64, false, 1}, {100, true, 2}};
  const std::vector<std::vector<int>> splits = {{1}, {3, 1, 7}, {8}, {13, 2}, {4096}};
  for (const Case& c : cases) {
    Bytes pattern(static_cast<size_t>(c.length));
    for (auto& b : pattern) b = static_cast<uint8_t>('a' + rng() % c.alphabet);
    Bytes mask;
    if (c.masked) {
      mask.assign(pattern.size(), 0xFF);
      for (size_t i = 0; i < mask.size(); ++i) {
        if (rng() % 4 == 0) mask[i] = i < 8 ? 0 : 0x0F;
      }
    }
    Bytes data(3000);
    for (auto& b : data) b = static_cast<uint8_t>('a' + rng() % c.alphabet);
    // A few planted copies, one of them at the very end.
    for (size_t at : {size_t{0}, size_t{1234}, data.size() - pattern.size()}) {
      std::copy(pattern.begin(), pattern.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::vector<int64_t> expected;
    for (size_t at = 0; at + pattern.size() <= data.size(); ++at) {
      if (matchesAt(data, at, pattern, mask, true))
        expected.push_back(static_cast<int64_t>(at + pattern.size()));
    }
    for (const auto& split : splits) {
      Bmatch8* m = bmatch8_new();
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(bmatch8_set_pattern(m, pattern.data(), mask.empty() ? nullptr : mask.data(),
                                    c.length),
                0);
      EXPECT_EQ(streamBmatch8(m, data, split), expected)
          << "length " << c.length << " masked " << c.masked << " first piece " << split[0];
      bmatch8_free(&m);
      EXPECT_EQ(m, nullptr);
    }
  }
}

TEST(Bmatch8, TwelveBytePatternSplitAfterItsPrefix) {
  const Bytes pattern = bytes("ABCDEFGHijkl");
  Bmatch8* m = bmatch8_new();
  ASSERT_EQ(bmatch8_set_pattern(m, pattern.data(), nullptr, 12), 0);
  const Bytes first = bytes("xxxxABCDEFGH");
  const Bytes second = bytes("ijklyyyy");
  EXPECT_EQ(bmatch8_search(m, first.data(), static_cast<int>(first.size())), 0);
  EXPECT_EQ(m->pending.size(), 1u);
  EXPECT_EQ(bmatch8_search(m, second.data(), static_cast<int>(second.size())), 4);
  EXPECT_TRUE(m->pending.empty());
  EXPECT_EQ(bmatch8_search(m, second.data(), static_cast<int>(second.size())), 0);
  bmatch8_free(&m);
}

TEST(Bmatch8, ShortPatternsNeverLeavePendingCandidates) {
  for (int length = 1; length <= 8; ++length) {
    const Bytes pattern(static_cast<size_t>(length), 'a');
    Bmatch8* m = bmatch8_new();
    ASSERT_EQ(bmatch8_set_pattern(m, pattern.data(), nullptr, length), 0);
    const Bytes data(50, 'a');
    int hits = 0;
    while (bmatch8_search(m, data.data(), static_cast<int>(data.size())) > 0) ++hits;
    EXPECT_EQ(hits, 50 - length + 1) << length;
    EXPECT_TRUE(m->pending.empty()) << length;
    bmatch8_free(&m);
  }
}

TEST(Bmatch8, MaskBytes) {
  // Prefix: a mask byte 0 at position 2 matches anything there. Tail: 0x0F compares the low
  // four bits only.
  Bytes pattern = bytes("ab?defghijKl");
  Bytes mask(12, 0xFF);
  mask[2] = 0;
  mask[10] = 0x0F;
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"abXdefghijKl", 12},
      {"ab\x01" "defghijKl", 12},
      {"abXdefghij\x4Bl", 12},  // 0x4B: low bits of 'K'
      {"abXdefghij\xFBl", 12},  // 0xFB: low bits of 'K' too
      {"abXdefghij\x4Cl", 0},
      {"aXXdefghijKl", 0},
  };
  for (const Case& c : cases) {
    Bmatch8* m = bmatch8_new();
    ASSERT_EQ(bmatch8_set_pattern(m, pattern.data(), mask.data(), 12), 0);
    const Bytes data = bytes(c.text);
    EXPECT_EQ(bmatch8_search(m, data.data(), static_cast<int>(data.size())), c.expected)
        << c.text;
    bmatch8_free(&m);
  }
}

TEST(Bmatch8, ResetStartsANewStream) {
  const Bytes pattern = bytes("0123456789");
  Bmatch8* m = bmatch8_new();
  ASSERT_EQ(bmatch8_set_pattern(m, pattern.data(), nullptr, 10), 0);
  const Bytes first = bytes("..01234567");
  EXPECT_EQ(bmatch8_search(m, first.data(), 10), 0);
  EXPECT_EQ(m->position, 10u);
  bmatch8_reset(m);
  EXPECT_EQ(m->position, 0u);
  // "89" would complete the candidate of the old stream; in a new stream it is no match.
  const Bytes second = bytes("89........");
  EXPECT_EQ(bmatch8_search(m, second.data(), 10), 0);
  bmatch8_free(&m);
}

TEST(Bmatch8, RefusesWhatItCannotSearch) {
  const Bytes data = bytes("abc");
  Bmatch8* m = bmatch8_new();
  // No pattern yet: a search would match everywhere.
  EXPECT_EQ(bmatch8_search(m, data.data(), 3), -1);
  EXPECT_EQ(bmatch8_set_pattern(m, data.data(), nullptr, 0), -1);
  EXPECT_EQ(bmatch8_set_pattern(m, nullptr, nullptr, 3), -1);
  EXPECT_EQ(bmatch8_set_pattern(m, data.data(), nullptr, 3), 0);
  EXPECT_EQ(bmatch8_search(m, nullptr, 3), -1);
  EXPECT_EQ(bmatch8_search(m, nullptr, 0), 0);
  m->kind = kBmatch64Kind;
  EXPECT_EQ(bmatch8_search(m, data.data(), 3), -1);
  m->kind = kBmatch8Kind;
  EXPECT_EQ(bmatch8_search(nullptr, data.data(), 3), -1);
  bmatch8_free(&m);
  bmatch8_free(&m);  // null is fine
}

// ---- bmatch64 ----

struct Hit {
  int pattern;
  int64_t start;
  bool operator<(const Hit& o) const {
    return std::tie(start, pattern) < std::tie(o.start, o.pattern);
  }
  bool operator==(const Hit& o) const { return pattern == o.pattern && start == o.start; }
};

std::vector<Hit> streamBmatch64(bmatch64* m, const Bytes& data, int piece) {
  std::vector<Hit> hits;
  for (size_t at = 0; at < data.size(); at += static_cast<size_t>(piece)) {
    const int size = std::min<int>(piece, static_cast<int>(data.size() - at));
    const Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at) + size);
    int r;
    while ((r = bmatch64_search(m, chunk.data(), size)) > 0) {
      int indexes[64];
      int64_t starts[64];
      const int n = bmatch64_matches(m, indexes, starts);
      EXPECT_GT(n, 0);
      for (int i = 0; i < n; ++i) hits.push_back({indexes[i], starts[i]});
    }
    EXPECT_EQ(r, 0);
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

TEST(Bmatch64, FindsEveryPatternOccurrenceWhateverTheBufferSplit) {
  std::mt19937 rng(11);
  for (int count : {1, 2, 5, 16, 21, 64}) {
    bmatch64* m = bmatch64_new(count);
    ASSERT_NE(m, nullptr);
    const int longest = 64 / count;
    std::vector<Bytes> patterns, masks;
    for (int j = 0; j < count; ++j) {
      Bytes p(static_cast<size_t>(1 + static_cast<int>(rng() % static_cast<unsigned>(longest))));
      for (auto& b : p) b = static_cast<uint8_t>('a' + rng() % 3);
      Bytes mask;
      if (j % 3 == 1) {
        mask.assign(p.size(), 0xFF);
        mask[rng() % mask.size()] = 0;
      }
      ASSERT_EQ(bmatch64_add(m, p.data(), mask.empty() ? nullptr : mask.data(),
                             static_cast<int>(p.size())),
                0);
      patterns.push_back(p);
      masks.push_back(mask);
    }
    Bytes data(2000);
    for (auto& b : data) b = static_cast<uint8_t>('a' + rng() % 3);
    std::vector<Hit> expected;
    for (size_t at = 0; at < data.size(); ++at) {
      for (int j = 0; j < count; ++j) {
        if (matchesAt(data, at, patterns[static_cast<size_t>(j)], masks[static_cast<size_t>(j)],
                      false))
          expected.push_back({j, static_cast<int64_t>(at)});
      }
    }
    std::sort(expected.begin(), expected.end());
    for (int piece : {1, 5, 64, 4096}) {
      bmatch64_reset(m);
      EXPECT_EQ(streamBmatch64(m, data, piece), expected) << count << " patterns, piece " << piece;
    }
    bmatch64_free(&m);
    EXPECT_EQ(m, nullptr);
  }
}

TEST(Bmatch64, CountAndLengthLimits) {
  EXPECT_EQ(bmatch64_new(0), nullptr);
  EXPECT_EQ(bmatch64_new(65), nullptr);
  bmatch64* m = bmatch64_new(16);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->longest_pattern, 4);
  const Bytes five = bytes("abcde");
  EXPECT_EQ(bmatch64_add(m, five.data(), nullptr, 5), -1);
  EXPECT_EQ(bmatch64_add(m, five.data(), nullptr, 0), -1);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(bmatch64_add(m, five.data(), nullptr, 4), 0) << j;
  EXPECT_EQ(bmatch64_add(m, five.data(), nullptr, 1), -1);  // the seventeenth
  bmatch64_free(&m);

  bmatch64* ones = bmatch64_new(64);
  ASSERT_NE(ones, nullptr);
  for (int j = 0; j < 64; ++j) {
    const uint8_t b = static_cast<uint8_t>(j);
    ASSERT_EQ(bmatch64_add(ones, &b, nullptr, 1), 0);
  }
  const Bytes data = {63, 0, 7};
  EXPECT_EQ(streamBmatch64(ones, data, 3),
            (std::vector<Hit>{{63, 0}, {0, 1}, {7, 2}}));
  bmatch64_free(&ones);
}

TEST(Bmatch64, PatternsEndingAtTheSameByteComeTogether) {
  bmatch64* m = bmatch64_new(3);
  const Bytes a = bytes("xyz"), b = bytes("yz"), c = bytes("q");
  ASSERT_EQ(bmatch64_add(m, a.data(), nullptr, 3), 0);
  ASSERT_EQ(bmatch64_add(m, b.data(), nullptr, 2), 0);
  ASSERT_EQ(bmatch64_add(m, c.data(), nullptr, 1), 0);
  const Bytes data = bytes("..xyz..");
  EXPECT_EQ(bmatch64_search(m, data.data(), 7), 5);
  int indexes[64];
  int64_t starts[64];
  // In ascending bit order: "yz" ends at bit 1 + 1 * 3, "xyz" at bit 0 + 2 * 3.
  ASSERT_EQ(bmatch64_matches(m, indexes, starts), 2);
  EXPECT_EQ(indexes[0], 1);
  EXPECT_EQ(starts[0], 3);
  EXPECT_EQ(indexes[1], 0);
  EXPECT_EQ(starts[1], 2);
  EXPECT_EQ(bmatch64_search(m, data.data(), 7), 0);
  bmatch64_free(&m);
}

TEST(Bmatch64, SplitPatternHasItsAbsoluteStart) {
  bmatch64* m = bmatch64_new(2);
  const Bytes sig = bytes("PK\x03\x04");
  ASSERT_EQ(bmatch64_add(m, sig.data(), nullptr, 4), 0);
  const Bytes first = bytes("0123456789PK");
  const Bytes second = bytes("\x03\x04rest");
  EXPECT_EQ(bmatch64_search(m, first.data(), 12), 0);
  EXPECT_EQ(bmatch64_search(m, second.data(), 6), 2);
  int64_t start = -1;
  EXPECT_EQ(bmatch64_matches(m, nullptr, &start), 1);
  EXPECT_EQ(start, 10);
  bmatch64_free(&m);
}

TEST(Bmatch64, InvalidMatcher) {
  const Bytes data = bytes("abc");
  EXPECT_EQ(bmatch64_search(nullptr, data.data(), 3), -1);
  bmatch64* m = bmatch64_new(1);
  EXPECT_EQ(bmatch64_add(m, nullptr, nullptr, 1), -1);
  EXPECT_EQ(bmatch64_search(m, nullptr, 3), -1);
  m->kind = kBmatch8Kind;
  EXPECT_EQ(bmatch64_search(m, data.data(), 3), -1);
  m->position = 5;
  bmatch64_reset(m);  // refused for a record of another kind
  EXPECT_EQ(m->position, 5u);
  m->kind = kBmatch64Kind;
  bmatch64_free(&m);
}

}  // namespace
