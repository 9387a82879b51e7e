// The AppleDouble companion's bytes, read back by the tests' own parser (tests/support): the
// plain layout for Finder information and a fork, and the Mac's layout with extended
// attributes inside the Finder information entry, with what that layout cannot hold left out.
#include "backend/scan_store/apple_double.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/status.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

// An attribute whose source hands over value (kept alive by the source itself).
AppleDoubleAttribute attribute(const std::string& name, const std::string& value) {
  return {name, static_cast<int64_t>(value.size()), [value](const RecoverSink& sink) {
            return value.empty() || sink(reinterpret_cast<const uint8_t*>(value.data()),
                                         static_cast<unsigned>(value.size()))
                       ? 0
                       : -1;
          }};
}

std::string pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
  return out;
}

// Writes a companion into a new file of dir and reads its bytes back.
std::string companion(const TempDir& dir, const std::string& finder, const std::string& fork,
                      const std::vector<AppleDoubleAttribute>& attributes, std::vector<std::string>* leftOut,
                      int* rc) {
  const std::string path = (dir / "._file").string();
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const AppleDoubleForkSource source = [&fork](const RecoverSink& sink) {
    return sink(reinterpret_cast<const uint8_t*>(fork.data()), static_cast<unsigned>(fork.size())) ? 0 : -1;
  };
  int writeError = 0;
  *rc = apple_double_write(fd, reinterpret_cast<const uint8_t*>(finder.data()), static_cast<int64_t>(fork.size()),
                           source, &writeError, attributes, leftOut);
  ::close(fd);
  return testing_support::readFile(path);
}

TEST(AppleDouble, AttributesGoInsideTheFinderInformationAsTheMacLaysThemOut) {
  TempDir dir;
  const std::string finder = "TEXTttxt" + std::string(24, '\0');
  const std::string big = pattern(43822, 3);
  const struct {
    const char* name;
    std::string fork;
    std::map<std::string, std::string> values;
  } cases[] = {
      {"fork only", pattern(1000, 1), {}},
      {"attributes and a fork", pattern(70000, 2), {{"org.example.big", big}, {"a", "x"}}},
      {"attributes, no fork", "", {{"com.apple.quarantine", "0081;5f;Safari;"}, {"org.example.empty", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AppleDoubleAttribute> attributes;
    for (const auto& [name, value] : c.values) attributes.push_back(attribute(name, value));
    std::vector<std::string> leftOut;
    int rc = -1;
    const std::string file = companion(dir, finder, c.fork, attributes, &leftOut, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(leftOut.empty());
    const std::optional<testing_support::AppleDouble> parsed = testing_support::parseAppleDouble(file);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->finder, finder);
    EXPECT_EQ(parsed->attributes, c.values);
    if (c.values.empty()) {
      ASSERT_TRUE(parsed->fork.has_value());
      EXPECT_EQ(*parsed->fork, c.fork);
      continue;
    }
    // The Mac reads attributes only from a companion of two entries, the Finder information
    // at 50 and the fork last (present, if empty), the header's end where the fork begins.
    const auto* b = reinterpret_cast<const uint8_t*>(file.data());
    EXPECT_EQ(read_be16(b + 24), 2);
    EXPECT_EQ(read_be32(b + 26), 9u);
    EXPECT_EQ(read_be32(b + 30), 50u);
    EXPECT_EQ(read_be32(b + 38), 2u);
    EXPECT_EQ(read_be32(b + 42), read_be32(b + 92));
    EXPECT_EQ(read_be32(b + 30) + read_be32(b + 34), read_be32(b + 42));
    EXPECT_EQ(read_be32(b + 96) % 4, 0u);
    ASSERT_TRUE(parsed->fork.has_value());
    EXPECT_EQ(*parsed->fork, c.fork);
    EXPECT_EQ(file.size(), read_be32(b + 42) + c.fork.size());
  }
}

// Attributes the layout cannot hold are left out by name and the others written: names the
// Mac cannot store (empty, over 127 bytes, holding a NUL), and entries past the first 64 KiB,
// which the Mac never reads.
TEST(AppleDouble, WhatTheLayoutCannotHoldIsLeftOutByName) {
  TempDir dir;
  std::vector<AppleDoubleAttribute> attributes = {
      attribute("", "empty name"),
      attribute(std::string(128, 'n'), "too long a name"),
      attribute(std::string("nul\0inside", 10), "a NUL in its name"),
      attribute(std::string(127, 'k'), "the longest name kept"),
  };
  // Entries of 140 bytes: some 460 of them fill the first 64 KiB.
  for (int i = 0; i < 600; ++i) {
    char name[128];
    std::snprintf(name, sizeof name, "org.example.%0115d", i);
    attributes.push_back(attribute(name, "v"));
  }
  std::vector<std::string> leftOut;
  int rc = -1;
  const std::string file = companion(dir, std::string(32, '\0'), "", attributes, &leftOut, &rc);
  ASSERT_EQ(rc, 0);
  const std::optional<testing_support::AppleDouble> parsed = testing_support::parseAppleDouble(file);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_GE(leftOut.size(), 3u);
  EXPECT_EQ(leftOut[0], "");
  EXPECT_EQ(leftOut[1], std::string(128, 'n'));
  EXPECT_EQ(leftOut[2], std::string("nul\0inside", 10));
  EXPECT_TRUE(parsed->attributes.count(std::string(127, 'k')));
  EXPECT_EQ(parsed->attributes.size() + leftOut.size(), attributes.size());
  EXPECT_GT(parsed->attributes.size(), 400u);
  // Every entry the file holds lies within its first 64 KiB.
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  EXPECT_LE(read_be32(b + 96), 65536u);
  for (const std::string& name : leftOut) EXPECT_FALSE(parsed->attributes.count(name));
}

// Values go into their places as their sources read them. A source that fails, comes short
// or offers more than its value's size leaves that value named in leftOut, its place filled
// with zeros past what came, and every value after it where the entries say; a fork after them
// too. A cancelled source ends the write.
TEST(AppleDouble, AValueItsSourceGetsWrongIsNamedAndTheOthersStayInPlace) {
  TempDir dir;
  const std::string big = pattern(300000, 5);
  // Hands value over in pieces of 4 KiB, then answers rc.
  const auto pieces = [](std::string value, int rc) {
    return [value, rc](const RecoverSink& sink) {
      for (size_t at = 0; at < value.size(); at += 4096)
        if (!sink(reinterpret_cast<const uint8_t*>(value.data()) + at,
                  static_cast<unsigned>(std::min<size_t>(4096, value.size() - at))))
          return status::kShortWrite;
      return rc;
    };
  };
  const std::vector<AppleDoubleAttribute> attributes = {
      {"failing", 10000, pieces(pattern(5000, 1), status::kCopyShortRead)},
      {"short", 10000, pieces(pattern(6000, 2), 0)},
      {"long", 5000, pieces(pattern(9000, 3), 0)},
      {"whole", static_cast<int64_t>(big.size()), pieces(big, 0)},
  };
  std::vector<std::string> leftOut;
  int rc = -1;
  const std::string fork = pattern(70000, 7);
  const std::string file = companion(dir, std::string(32, '\0'), fork, attributes, &leftOut, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(leftOut, (std::vector<std::string>{"failing", "short", "long"}));
  const std::optional<testing_support::AppleDouble> parsed = testing_support::parseAppleDouble(file);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->attributes.at("failing"), pattern(5000, 1) + std::string(5000, '\0'));
  EXPECT_EQ(parsed->attributes.at("short"), pattern(6000, 2) + std::string(4000, '\0'));
  EXPECT_EQ(parsed->attributes.at("long"), pattern(4096, 3) + std::string(904, '\0'));
  EXPECT_TRUE(parsed->attributes.at("whole") == big);
  ASSERT_TRUE(parsed->fork.has_value());
  EXPECT_TRUE(*parsed->fork == fork);

  const std::vector<AppleDoubleAttribute> cancelled = {
      {"cancelled", 10, [](const RecoverSink&) { return status::kCancelled; }}};
  companion(dir, std::string(32, '\0'), "", cancelled, &leftOut, &rc);
  EXPECT_EQ(rc, status::kCancelled);
}

// What a companion holds is read back from the companion alone, for every layout it is
// written in; one cut short anywhere, or with an entry pointing past its end, is not taken
// for a companion at all.
TEST(AppleDouble, ItsContentsAreReadBackAndACutOrDamagedOneIsRefused) {
  TempDir dir;
  const std::string finder = "TEXTttxt" + std::string(24, '\0');
  const struct {
    const char* name;
    std::string fork;
    std::map<std::string, std::string> attributes;
  } kCases[] = {{"Finder information only", "", {}},
                {"and a fork", pattern(10000, 3), {}},
                {"and attributes", pattern(300, 5), {{"com.example.a", pattern(20, 7)}, {"com.example.bb", ""}}},
                {"attributes without a fork", "", {{"com.example.c", pattern(70000, 9)}}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<AppleDoubleAttribute> attributes;
    for (const auto& [name, value] : c.attributes) attributes.push_back(attribute(name, value));
    int rc = -1;
    const std::string bytes = companion(dir, finder, c.fork, attributes, nullptr, &rc);
    ASSERT_EQ(rc, 0);
    const auto read = [&dir](const std::string& written, AppleDoubleContents* out) {
      testing_support::writeFile(dir / "read", written);
      const int fd = ::open((dir / "read").c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && apple_double_contents(fd, out);
      if (fd >= 0) ::close(fd);
      return ok;
    };
    AppleDoubleContents contents;
    ASSERT_TRUE(read(bytes, &contents));
    EXPECT_TRUE(contents.finder);
    EXPECT_EQ(contents.fork, static_cast<int64_t>(c.fork.size()));
    std::map<std::string, int64_t> lengths;
    for (const auto& [name, value] : c.attributes) lengths[name] = static_cast<int64_t>(value.size());
    EXPECT_EQ(contents.attributes, lengths);
    // Cut short at every place that ends an entry or a value, and with an entry's offset
    // pointing past the end.
    for (size_t cut : {size_t{0}, size_t{20}, size_t{40}, size_t{100}, bytes.size() - 1}) {
      if (cut >= bytes.size()) continue;
      AppleDoubleContents cutContents;
      EXPECT_FALSE(read(bytes.substr(0, cut), &cutContents)) << cut;
    }
    std::string damaged = bytes;
    write_be32(reinterpret_cast<uint8_t*>(damaged.data()) + kRecAppleDoubleHeaderSize + 4, 0xFFFFFF00u);
    AppleDoubleContents damagedContents;
    EXPECT_FALSE(read(damaged, &damagedContents));
  }
}

}  // namespace
