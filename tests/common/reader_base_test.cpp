#include "common/reader_base.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A reader over bytes in memory that counts how often the subclass is reached.
class MemoryReader : public dt::Reader {
public:
  explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) { setLength(bytes_.size()); }
  int calls = 0;

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    ++calls;
    std::memcpy(destination, bytes_.data() + position, count);
    return true;
  }

private:
  std::string bytes_;
};

class FailingReader : public dt::Reader {
public:
  FailingReader() { setLength(100); }

protected:
  bool readAt(uint64_t, void*, uint32_t) override { return false; }
};

TEST(Reader, StartsWithLengthZero) {
  struct Bare : dt::Reader {
    bool readAt(uint64_t, void*, uint32_t) override { return true; }
  } bare;
  EXPECT_EQ(bare.length(), 0u);
  char out = 0;
  EXPECT_FALSE(bare.read(0, &out, 1));
}

// Positions and counts come from damaged volumes: nothing outside the source may reach
// the subclass, including sums that would wrap.
TEST(Reader, RefusesRequestsOutsideTheSource) {
  const struct {
    uint64_t position;
    uint32_t count;
    bool ok;
  } cases[] = {
      {0, 10, true},           {9, 1, true},           {10, 0, true},
      {0, 0, true},            {10, 1, false},         {9, 2, false},
      {11, 0, false},          {0, 11, false},         {UINT64_MAX, 1, false},
      {UINT64_MAX - 5, 10, false}, {5, UINT32_MAX, false},
  };
  for (const auto& c : cases) {
    MemoryReader reader("0123456789");
    std::vector<char> out(16, '#');
    EXPECT_EQ(reader.read(c.position, out.data(), c.count), c.ok)
        << c.position << " " << c.count;
    if (c.ok && c.count != 0) {
      EXPECT_EQ(std::string(out.data(), c.count),
                std::string("0123456789").substr(c.position, c.count));
    } else {
      EXPECT_EQ(reader.calls, 0) << c.position << " " << c.count;
    }
  }
}

TEST(Reader, NullDestinationAndSubclassFailure) {
  MemoryReader reader("abc");
  EXPECT_FALSE(reader.read(0, nullptr, 1));
  EXPECT_TRUE(reader.read(0, nullptr, 0));
  EXPECT_EQ(reader.calls, 0);

  dt::ReaderPtr failing = std::make_shared<FailingReader>();
  char out[4];
  EXPECT_FALSE(failing->read(0, out, 4));
}

std::string record(const std::string& key, const std::string& value) {
  return std::string(1, static_cast<char>(key.size())) +
         std::string(1, static_cast<char>(value.size())) + key + value;
}

TEST(Attributes, GetReturnsValueOrDefault) {
  Attributes attrs;
  attrs.add("drive", "disk0", 5);
  attrs.add("empty", "", 0);
  attrs.add("floppy", "\x01", 1);
  EXPECT_EQ(attrs.get("drive", "none"), "disk0");
  EXPECT_EQ(attrs.get("empty", "none"), "");
  EXPECT_EQ(attrs.get("floppy", ""), std::string("\x01", 1));
  EXPECT_EQ(attrs.get("absent", "none"), "none");
  EXPECT_EQ(attrs.get("absent", nullptr), "");
  EXPECT_EQ(attrs.get("driv", "none"), "none");   // a prefix is not a match
  EXPECT_EQ(attrs.get("drives", "none"), "none");
  EXPECT_EQ(attrs.data(), record("drive", "disk0") + record("empty", "") +
                              record("floppy", std::string("\x01", 1)));
}

TEST(Attributes, ValuesAreRawBytes) {
  Attributes attrs;
  const char bytes[] = {0, 'x', 0};
  attrs.add("k", bytes, 3);
  attrs.add("nul", nullptr, 10);   // no bytes to copy: stored empty
  EXPECT_EQ(attrs.get("k", ""), std::string(bytes, 3));
  EXPECT_EQ(attrs.get("nul", "d"), "");
}

TEST(Attributes, LongFieldsAreCutWithAWarning) {
  const struct {
    size_t keySize;
    size_t valueSize;
    const char* warning;
  } cases[] = {
      {300, 1, "common/Attributes(51): 300\n"},
      {1, 256, "common/Attributes(55): 256\n"},
      {255, 255, ""},
      {400, 1000, "common/Attributes(51): 400\ncommon/Attributes(55): 1000\n"},
  };
  for (const auto& c : cases) {
    std::string key(c.keySize, 'k');
    key[0] = 'K';
    const std::string value(c.valueSize, 'v');
    Attributes attrs;
    testing::internal::CaptureStderr();
    attrs.add(key, value.data(), static_cast<uint32_t>(value.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    const size_t k = std::min<size_t>(c.keySize, 255), v = std::min<size_t>(c.valueSize, 255);
    ASSERT_EQ(attrs.data().size(), 2 + k + v);
    EXPECT_EQ(static_cast<uint8_t>(attrs.data()[0]), k);
    EXPECT_EQ(static_cast<uint8_t>(attrs.data()[1]), v);
    EXPECT_EQ(attrs.get(key.substr(0, k), "?"), value.substr(0, v));
  }
}

TEST(Attributes, RemoveClosesTheGap) {
  Attributes attrs;
  attrs.add("A", "1", 1);
  attrs.add("B", "22", 2);
  attrs.remove("A");
  EXPECT_EQ(attrs.data(), record("B", "22"));
  EXPECT_EQ(attrs.find("B"), reinterpret_cast<const uint8_t*>(attrs.data().data()));
  attrs.remove("A");   // absent: nothing happens
  EXPECT_EQ(attrs.data(), record("B", "22"));
}

TEST(Attributes, FirstRecordOfAKeyWins) {
  Attributes attrs;
  attrs.add("x", "old", 3);
  attrs.add("y", "", 0);
  attrs.add("x", "new", 3);
  EXPECT_EQ(attrs.get("x", ""), "old");
  EXPECT_EQ(attrs.find("x"), reinterpret_cast<const uint8_t*>(attrs.data().data()));
  // Setting a key is remove then add.
  attrs.remove("x");
  EXPECT_EQ(attrs.get("x", ""), "new");
  EXPECT_EQ(attrs.data(), record("y", "") + record("x", "new"));
}

TEST(Attributes, EmptyKeyMatchesOnlyAnEmptyKey) {
  Attributes attrs;
  attrs.add("a", "1", 1);
  EXPECT_EQ(attrs.find(""), nullptr);
  attrs.add("", "e", 1);
  const uint8_t* found = attrs.find("");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found - reinterpret_cast<const uint8_t*>(attrs.data().data()), 4);
  EXPECT_EQ(attrs.get("", "?"), "e");
}

// A record string kept elsewhere may come back damaged: records that run past the end are
// never matched in full and are cut at the end.
TEST(Attributes, DamagedRecordStringsStayInBounds) {
  const std::string good = record("a", "1");
  const struct {
    std::string data;
    const char* key;
    const char* expected;   // get(key, "?")
  } cases[] = {
      {good + std::string("\x05", 1), "a", "1"},                       // a lone length byte
      {good + std::string("\x05", 1), "", "?"},
      {good + std::string("\x03\x00" "ab", 4), "ab", "?"},              // key cut short
      {good + std::string("\x03\x00" "ab", 4), "abc", "?"},
      {good + std::string("\x01\x09" "zvalu", 7), "z", "valu"},         // value cut short
      {std::string("\xFF\xFF", 2), "", "?"},
      {std::string("\x00\xFF", 2), "", ""},                             // empty key, no value bytes
      {std::string("\x00\x00\x00\x00\x01\x01" "kv", 8), "k", "v"},
  };
  for (const auto& c : cases) {
    Attributes attrs(c.data);
    EXPECT_EQ(attrs.get(c.key, "?"), c.expected) << testing::PrintToString(c.data);
    attrs.remove(c.key);
    EXPECT_LE(attrs.data().size(), c.data.size());
  }

  Attributes cut(good + std::string("\x01\x09" "zval", 6));
  cut.remove("z");   // removes to the end of the string
  EXPECT_EQ(cut.data(), good);
}

} // namespace
