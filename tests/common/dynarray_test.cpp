#include "common/dynarray.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/error_list.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::errorListText;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Frees an array at the end of a test.
struct Owned {
  DynArray* array;
  explicit Owned(DynArray* a) : array(a) {}
  ~Owned() { dynarray_free(array); }
  DynArray* operator->() const { return array; }
  operator DynArray*() const { return array; }
};

// The counted bytes of a byte array.
std::string counted(const DynArray* array) {
  return array->data ? std::string(static_cast<const char*>(array->data), static_cast<size_t>(array->count)) : "";
}

// The text up to the first NUL.
std::string text(const DynArray* array) {
  return array->data ? std::string(static_cast<const char*>(array->data)) : "";
}

DynArray* bytesArray(const std::string& bytes) {
  DynArray* array = dynarray_new(0, 0);
  if (!bytes.empty()) dynarray_append(array, bytes.data(), static_cast<int32_t>(bytes.size()));
  return array;
}

std::vector<int32_t> ints(const DynArray* array) {
  const auto* data = static_cast<const int32_t*>(array->data);
  return std::vector<int32_t>(data, data + array->count);
}

DynArray* intArray(const std::vector<int32_t>& values, int32_t maxCount = 0) {
  DynArray* array = dynarray_new(0, 0);
  array->elem_size = 4;
  if (!values.empty()) dynarray_append(array, values.data(), static_cast<int32_t>(values.size()));
  array->max_count = maxCount;
  return array;
}

int compareInts(const void* key, const void* element) {
  const int32_t a = *static_cast<const int32_t*>(key);
  const int32_t b = *static_cast<const int32_t*>(element);
  return a < b ? -1 : a > b ? 1 : 0;
}

class DynArrayTest : public ::testing::Test {
protected:
  void SetUp() override { clear_errors(); }
  void TearDown() override { clear_errors(); }
};

// ---- Bounded appends, inserts and removals ----

TEST_F(DynArrayTest, AppendIsCutToTheMaximumCount) {
  Owned array(intArray({}, 3));
  const int32_t five[] = {1, 2, 3, 4, 5};
  auto* first = static_cast<int32_t*>(dynarray_append(array, five, 5));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, array->data);
  EXPECT_EQ(ints(array), (std::vector<int32_t>{1, 2, 3}));

  EXPECT_EQ(dynarray_append(array, five, 1), nullptr);
  EXPECT_EQ(dynarray_push(array, five), nullptr);
  EXPECT_EQ(array->count, 3);

  Owned open(intArray({7}));
  EXPECT_EQ(dynarray_append(open, five, 0), nullptr);
  EXPECT_EQ(dynarray_append(open, five, -2), nullptr);
  // A null source appends zeroed elements.
  auto* zeroed = static_cast<int32_t*>(dynarray_append(open, nullptr, 2));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(ints(open), (std::vector<int32_t>{7, 0, 0}));
}

TEST_F(DynArrayTest, InsertMovesDropsAndRefuses) {
  struct Case {
    std::vector<int32_t> initial;
    int32_t maxCount;
    int32_t index;
    std::vector<int32_t> inserted;
    bool succeeds;
    std::vector<int32_t> expected;
  } cases[] = {
      {{1, 2, 3}, 0, 3, {9}, true, {1, 2, 3, 9}},           // at count: appends
      {{1, 2, 3}, 0, 0, {8, 9}, true, {8, 9, 1, 2, 3}},
      {{1, 2, 3}, 0, 4, {9}, false, {1, 2, 3}},             // beyond count
      {{1, 2, 3}, 0, -1, {9}, false, {1, 2, 3}},
      {{}, 0, 0, {5}, true, {5}},
      {{1, 2, 3, 4}, 5, 1, {8, 9}, true, {1, 8, 9, 2, 3}},  // the last one falls off
      {{1, 2, 3}, 3, 1, {9}, true, {1, 9, 2}},
      {{1, 2, 3}, 3, 3, {9}, false, {1, 2, 3}},             // index + n passes the maximum
      {{1, 2}, 3, 2, {8, 9}, false, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " max " << c.maxCount);
    Owned array(intArray(c.initial, c.maxCount));
    void* result =
        dynarray_insert(array, c.inserted.data(), c.index, static_cast<int32_t>(c.inserted.size()));
    EXPECT_EQ(result != nullptr, c.succeeds);
    if (result) {
      EXPECT_EQ(*static_cast<int32_t*>(result), c.inserted[0]);
    }
    EXPECT_EQ(ints(array), c.expected);
  }
  EXPECT_EQ(dynarray_insert(nullptr, nullptr, 0, 1), nullptr);
}

TEST_F(DynArrayTest, RemoveTakesOnlyWhatIsThere) {
  struct Case {
    int32_t index;
    int32_t n;
    int32_t removed;
    std::vector<int32_t> left;
  } cases[] = {
      {1, 2, 2, {1, 4, 5}},
      {3, 10, 2, {1, 2, 3}},  // more than remain
      {0, 5, 5, {}},
      {5, 1, 0, {1, 2, 3, 4, 5}},
      {-1, 1, 0, {1, 2, 3, 4, 5}},
      {2, 0, 0, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " n " << c.n);
    Owned array(intArray({1, 2, 3, 4, 5}));
    int32_t out[8] = {};
    EXPECT_EQ(dynarray_remove(array, out, c.index, c.n), c.removed);
    EXPECT_EQ(ints(array), c.left);
    for (int32_t i = 0; i < c.removed; ++i) EXPECT_EQ(out[i], c.index + i + 1);
  }
}

TEST_F(DynArrayTest, PopTakesTheLastElement) {
  Owned array(intArray({4, 5}));
  int32_t out = 0;
  EXPECT_EQ(dynarray_pop(array, &out), 1);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(dynarray_pop(array, nullptr), 1);
  EXPECT_EQ(dynarray_pop(array, &out), 0);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(array->count, 0);
}

// ---- Growth ----

TEST_F(DynArrayTest, ReserveGrowsInGranulesByAtLeastAQuarter) {
  struct Case {
    int32_t granule;
    int32_t capacity;  // reached first, exactly
    int64_t request;
    int exact;
    int32_t expected;
  } cases[] = {
      {128, 0, 1, 0, 128},
      {128, 128, 129, 0, 256},     // a quarter of one block is nothing: just what is asked
      {128, 1280, 1281, 0, 1536},  // 10 blocks grow to 12, not 11
      {128, 1280, 1281, 1, 1408},
      {128, 1280, 4000, 0, 4096},  // more than a quarter asked: the request decides
      {100, 0, 250, 1, 300},
      {128, 1280, 1000, 0, 1280},  // already covered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " request " << c.request);
    Owned array(dynarray_new(c.capacity, c.granule));
    ASSERT_EQ(array->capacity, c.capacity);
    EXPECT_EQ(dynarray_reserve(array, c.request, c.exact), 0);
    EXPECT_EQ(array->capacity, c.expected);
  }
  Owned array(dynarray_new(0, 128));
  EXPECT_EQ(dynarray_reserve_bytes(array, 1281), 0);
  EXPECT_EQ(array->capacity, 1408);
}

TEST_F(DynArrayTest, FailedGrowthKeepsTheData) {
  Owned array(bytesArray("keep"));
  void* before = array->data;
  const int32_t capacity = array->capacity;
  EXPECT_EQ(dynarray_reserve(array, int64_t{INT32_MAX} + 1, 1), -10);
  EXPECT_EQ(errorListText(), "[224]");
  EXPECT_EQ(array->data, before);
  EXPECT_EQ(array->capacity, capacity);
  EXPECT_EQ(counted(array), "keep");

  // Element counts whose bytes would pass 32 bits fail the same way.
  Owned wide(intArray({1}));
  wide->elem_size = 1 << 20;
  EXPECT_EQ(dynarray_append(wide, nullptr, 4096), nullptr);
  EXPECT_EQ(wide->count, 1);

  clear_errors();
  EXPECT_EQ(dynarray_new(INT32_MAX, 128), nullptr);
  EXPECT_EQ(errorListText(), "[226]");
}

TEST_F(DynArrayTest, ClearZeroesTheWholeCapacity) {
  Owned array(bytesArray("abcdef"));
  dynarray_clear(array);
  EXPECT_EQ(array->count, 0);
  const auto* bytes = static_cast<const uint8_t*>(array->data);
  for (int32_t i = 0; i < array->capacity; ++i) ASSERT_EQ(bytes[i], 0) << i;

  dynarray_destroy(array);
  EXPECT_EQ(array->data, nullptr);
  EXPECT_EQ(array->capacity, 0);
  EXPECT_NE(dynarray_append_string(array, "again"), nullptr);
}

// ---- Pool ----

int destroyCalls = 0;
void countDestroy(DynArray*) { ++destroyCalls; }

TEST_F(DynArrayTest, NamedArrayComesBackEmptiedWithItsMemory) {
  DynArray* first = dynarray_named_text("pool-test");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "pool-test");
  EXPECT_EQ(first->flags & kDynArrayPooled, kDynArrayPooled);
  first->elem_size = 4;
  first->max_count = 10;
  first->compare = compareInts;
  destroyCalls = 0;
  first->destroy = countDestroy;
  ASSERT_NE(dynarray_append(first, nullptr, 5), nullptr);
  first->cursor = 3;
  void* data = first->data;
  const int32_t capacity = first->capacity;
  dynarray_free(first);
  EXPECT_EQ(destroyCalls, 1);

  DynArray* again = dynarray_named("pool-test", 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->count, 0);
  EXPECT_EQ(again->cursor, 0);
  EXPECT_EQ(again->max_count, 0);
  EXPECT_EQ(again->elem_size, 1);
  EXPECT_EQ(again->compare, nullptr);
  EXPECT_EQ(again->destroy, nullptr);
  EXPECT_EQ(again->link, nullptr);
  EXPECT_EQ(again->data, data);
  EXPECT_EQ(again->capacity, capacity);
  // While it is in use it is not parked: asking without create finds nothing.
  EXPECT_EQ(dynarray_named("pool-test", 0), nullptr);
  dynarray_release(&again);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(destroyCalls, 1);
  EXPECT_EQ(dynarray_named("pool-test", 0), first);
  dynarray_free(first);
}

TEST_F(DynArrayTest, LongNamesAreCutAndStillFindTheirArray) {
  const char* name = "a-name-longer-than-fifteen";
  DynArray* first = dynarray_named_text(name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first->name), std::string(name).substr(0, kDynArrayNameMax));
  dynarray_free(first);
  DynArray* again = dynarray_named_text(name);
  EXPECT_EQ(again, first);
  dynarray_free(again);
}

TEST_F(DynArrayTest, AllocTakesANamedArrayWhenNoUnnamedOneIsParked) {
  DynArray* named = dynarray_named_text("alloc-fallback");
  ASSERT_NE(named, nullptr);
  dynarray_free(named);
  // Take every parked unnamed array; the next one handed out is the named one.
  std::vector<DynArray*> taken;
  DynArray* next = nullptr;
  for (;;) {
    next = dynarray_alloc();
    ASSERT_NE(next, nullptr);
    if (next->name[0]) break;
    taken.push_back(next);
    ASSERT_LT(taken.size(), 10000u);
  }
  EXPECT_EQ(next, named);
  EXPECT_STREQ(next->name, "alloc-fallback");
  dynarray_free(next);
  for (DynArray* array : taken) dynarray_free(array);
  EXPECT_EQ(dynarray_named("alloc-fallback", 0), named);
  dynarray_free(named);
  // A null name asks for any pooled array, as dynarray_alloc.
  DynArray* any = dynarray_named(nullptr, 0);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->flags & kDynArrayPooled, kDynArrayPooled);
  dynarray_free(any);
}

// ---- Searching and sorting ----

TEST_F(DynArrayTest, BytewiseOrderComparesUnsignedBytes) {
  struct Case {
    std::vector<uint8_t> a, b;
    int expected;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 0},
      {{0x7F, 0}, {0x80, 0}, -1},
      {{1, 0xFF}, {2, 0x00}, -1},
      {{9, 9, 1}, {9, 9, 0}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(dynarray_memcmp(c.a.size(), c.a.data(), c.b.data()), c.expected);
  EXPECT_EQ(dynarray_memcmp(0, "a", "b"), 0);

  Owned array(bytesArray(std::string("\x80\x7f\x00\x01", 4)));
  dynarray_sort(array);
  EXPECT_EQ(counted(array), std::string("\x00\x01\x7f\x80", 4));
}

TEST_F(DynArrayTest, SortUniqueAndBinarySearchWithACompareFunction) {
  Owned array(intArray({5, -3, 5, 12, -3, 0, 5}));
  array->compare = compareInts;
  dynarray_sort(array);
  EXPECT_EQ(ints(array), (std::vector<int32_t>{-3, -3, 0, 5, 5, 5, 12}));
  EXPECT_EQ(dynarray_unique(array), 4);
  EXPECT_EQ(ints(array), (std::vector<int32_t>{-3, 0, 5, 12}));
  struct Case {
    int32_t key;
    int32_t index;
  } cases[] = {{-3, 0}, {0, 1}, {5, 2}, {12, 3}, {-4, -1}, {1, -1}, {13, -1}};
  for (const Case& c : cases) EXPECT_EQ(dynarray_bsearch(array, &c.key), c.index) << c.key;
  EXPECT_EQ(dynarray_bsearch(array, nullptr), -1);

  Owned empty(intArray({}));
  const int32_t key = 1;
  EXPECT_EQ(dynarray_bsearch(empty, &key), -1);
  EXPECT_EQ(dynarray_unique(empty), 0);
}

TEST_F(DynArrayTest, UniqueRemovesRunsWithoutSorting) {
  Owned array(bytesArray("aabbbacc"));
  EXPECT_EQ(dynarray_unique(array), 4);
  EXPECT_EQ(counted(array), "abac");
  Owned single(bytesArray("z"));
  EXPECT_EQ(dynarray_unique(single), 1);
}

TEST_F(DynArrayTest, FindOrInsertSortedBuildsAnOrderedSet) {
  Owned array(intArray({}));
  array->compare = compareInts;
  for (int32_t value : {7, 3, 9, 3, 1, 7, 10, 0}) {
    auto* element = static_cast<int32_t*>(dynarray_find_or_insert_sorted(array, &value));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(*element, value);
  }
  EXPECT_EQ(ints(array), (std::vector<int32_t>{0, 1, 3, 7, 9, 10}));
  const int32_t three = 3;
  EXPECT_EQ(dynarray_find_or_insert_sorted(array, &three), static_cast<int32_t*>(array->data) + 2);
  EXPECT_EQ(dynarray_find_or_insert_sorted(array, nullptr), nullptr);

  // Bytewise, without a compare function.
  Owned bytes(dynarray_new(0, 0));
  for (char c : std::string("dbdae")) dynarray_find_or_insert_sorted(bytes, &c);
  EXPECT_EQ(counted(bytes), "abde");
}

TEST_F(DynArrayTest, FindOrAppendKeepsFirstSeenOrder) {
  Owned array(intArray({}, 3));
  for (int32_t value : {4, 2, 4, 2}) dynarray_find_or_append(array, &value);
  EXPECT_EQ(ints(array), (std::vector<int32_t>{4, 2}));
  const int32_t two = 2;
  EXPECT_EQ(dynarray_find_or_append(array, &two), static_cast<int32_t*>(array->data) + 1);
  const int32_t more[] = {8, 9};
  EXPECT_NE(dynarray_find_or_append(array, &more[0]), nullptr);
  EXPECT_EQ(dynarray_find_or_append(array, &more[1]), nullptr);  // the maximum is reached
  EXPECT_EQ(dynarray_find_or_append(array, nullptr), nullptr);
}

// ---- Byte strings ----

TEST_F(DynArrayTest, StringAppendsCountTheirNulAsDocumented) {
  Owned array(dynarray_new(0, 0));
  EXPECT_STREQ(dynarray_append_string(array, "ab"), "ab");
  EXPECT_EQ(counted(array), std::string("ab\0", 3));
  EXPECT_STREQ(dynarray_strcat(array, "cd"), "cd");
  EXPECT_EQ(counted(array), std::string("abcd\0", 5));
  EXPECT_STREQ(dynarray_strcat_open(array, "ef"), "ef");
  EXPECT_EQ(counted(array), "abcdef");
  EXPECT_EQ(text(array), "abcdef");
  dynarray_printf(array, "-%d", 42);
  EXPECT_EQ(counted(array), "abcdef-42");
  EXPECT_EQ(text(array), "abcdef-42");

  Owned records(intArray({}));
  EXPECT_EQ(dynarray_append_string(records, "x"), nullptr);
  EXPECT_EQ(dynarray_strcat(records, "x"), nullptr);
  EXPECT_EQ(dynarray_path_append(records, "x"), nullptr);
  dynarray_printf(records, "x");
  EXPECT_EQ(records->count, 0);

  // A text never goes in half: with too little room nothing is appended.
  Owned bounded(dynarray_new(0, 0));
  bounded->max_count = 4;
  EXPECT_EQ(dynarray_append_string(bounded, "abcd"), nullptr);
  EXPECT_EQ(bounded->count, 0);
  EXPECT_NE(dynarray_append_string(bounded, "abc"), nullptr);
}

TEST_F(DynArrayTest, PathAppendJoinsWithOneSlash) {
  struct Case {
    std::string initial;  // counted bytes
    const char* component;
    std::string expected;  // counted bytes
  } cases[] = {
      {std::string("dir/\0", 5), "x", std::string("dir/x\0", 6)},
      {"", "x", std::string("x\0", 2)},
      {std::string("dir\0", 4), "x", std::string("dir/x\0", 6)},
      {"dir", "x", std::string("dir/x\0", 6)},
      {"dir/", "x", std::string("dir/x\0", 6)},
      {std::string("/\0", 2), "x", std::string("/x\0", 3)},  // the root stays
      {"/", "tmp", std::string("/tmp\0", 5)},
      {std::string("dir\0", 4), nullptr, std::string("dir\0", 4)},
      {"", nullptr, std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initial);
    Owned array(bytesArray(c.initial));
    EXPECT_EQ(dynarray_path_append(array, c.component), array->data);
    EXPECT_EQ(counted(array), c.expected);
  }
  Owned chain(dynarray_new(0, 0));
  for (const char* part : {"a", "b", "c.txt"}) dynarray_path_append(chain, part);
  EXPECT_EQ(text(chain), "a/b/c.txt");
}

TEST_F(DynArrayTest, PrintfWordSeparatesWithOneBlank) {
  struct Case {
    std::string initial;
    std::string expected;
  } cases[] = {
      {"a", "a b"}, {"a ", "a b"}, {"", "b"}, {"a\t", "a\tb"}, {"a\n", "a\nb"}, {"a\r", "a\rb"},
  };
  for (const Case& c : cases) {
    Owned array(bytesArray(c.initial));
    dynarray_printf_word(array, "%s", "b");
    EXPECT_EQ(counted(array), c.expected) << c.initial;
    EXPECT_EQ(text(array), c.expected);
  }
}

TEST_F(DynArrayTest, PrintfGrowsPastItsEstimate) {
  Owned array(bytesArray("head:"));
  const std::string longText(5000, 'x');
  dynarray_printf(array, "%s|%d", longText.c_str(), 7);
  EXPECT_EQ(counted(array), "head:" + longText + "|7");
  EXPECT_EQ(static_cast<const char*>(array->data)[array->count], '\0');
  EXPECT_EQ(array->capacity % array->granule, 0);
}

TEST_F(DynArrayTest, FixedStringsAndDuplicatedStrings) {
  Owned fixed(dynarray_new(0, 0));
  fixed->elem_size = 4;
  EXPECT_STREQ(dynarray_append_fixed_string(fixed, "abcdef"), "abc");
  EXPECT_NE(dynarray_append_fixed_string(fixed, nullptr), nullptr);
  EXPECT_STREQ(dynarray_append_fixed_string(fixed, "z"), "z");
  EXPECT_EQ(std::string(static_cast<const char*>(fixed->data), 12), std::string("abc\0\0\0\0\0z\0\0\0", 12));
  fixed->max_count = 3;
  EXPECT_EQ(dynarray_append_fixed_string(fixed, "q"), nullptr);
  Owned bytes(dynarray_new(0, 0));
  EXPECT_EQ(dynarray_append_fixed_string(bytes, "q"), nullptr);

  // Duplicated strings are owned by the array and freed by its destroy function.
  Owned strings(dynarray_alloc());
  strings->destroy = dynarray_free_strings;
  const char* source = "one";
  char* copy = dynarray_append_strdup(strings, source);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, source);
  dynarray_append_strdup(strings, "two");
  EXPECT_EQ(strings->elem_size, static_cast<int32_t>(sizeof(char*)));
  char** list = static_cast<char**>(strings->data);
  EXPECT_STREQ(list[0], "one");
  EXPECT_STREQ(list[1], "two");
  strings->max_count = 2;
  EXPECT_EQ(dynarray_append_strdup(strings, "three"), nullptr);  // freed, not leaked

  Owned manual(dynarray_new(0, 0));
  dynarray_append_strdup(manual, "x");
  dynarray_free_strings(manual);
  EXPECT_EQ(static_cast<char**>(manual->data)[0], nullptr);
  EXPECT_EQ(manual->count, 1);
}

TEST_F(DynArrayTest, ReadLineTakesEveryLineEnd) {
  Owned array(bytesArray("one\r\ntwo\n\rthree"));
  char line[16];
  std::vector<std::string> lines;
  while (dynarray_read_line(array, line, sizeof line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(dynarray_read_line(array, line, sizeof line), nullptr);

  Owned blanks(bytesArray("a\n\nb\r\rlong line here\n"));
  lines.clear();
  char small[5];
  while (dynarray_read_line(blanks, small, sizeof small)) lines.push_back(small);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b", "", "long"}));

  blanks->cursor = 0;
  EXPECT_EQ(dynarray_read_line(blanks, small, 0), nullptr);
  blanks->cursor = -5;
  EXPECT_EQ(dynarray_read_line(blanks, small, sizeof small), nullptr);
  blanks->cursor = 1 << 20;
  EXPECT_EQ(dynarray_read_line(blanks, small, sizeof small), nullptr);
}

// ---- Splitting ----

TEST_F(DynArrayTest, SplitGivesOneFieldPerDelimiterPlusOne) {
  struct Case {
    const char* delimiters;
    std::string input;
    int32_t length;
    std::vector<std::string> fields;
  } cases[] = {
      {",", "a,,b", 0, {"a", "", "b"}},
      {",", "abc", 0, {"abc"}},
      {",", ",", 0, {"", ""}},
      {",;", "a;b,c", 0, {"a", "b", "c"}},
      {",", "a,b,c", 3, {"a", "b"}},
      {nullptr, "a,b", 0, {"a,b"}},
      {",", "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Owned array(bytesArray("previous contents"));
    std::string input = c.input;
    char** fields = dynarray_split(array, c.delimiters, input.c_str(), c.length);
    EXPECT_EQ(fields != nullptr, !c.fields.empty());
    ASSERT_EQ(array->count, static_cast<int32_t>(c.fields.size()));
    // The fields live in the array's own copy of the text.
    std::fill(input.begin(), input.end(), '#');
    for (size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(fields[i], c.fields[i]);
  }
  Owned array(bytesArray("x"));
  EXPECT_EQ(dynarray_split(array, ",", nullptr, 0), nullptr);
  EXPECT_EQ(dynarray_split(array, ",", "a,b", -1), nullptr);
  EXPECT_EQ(array->count, 0);
}

TEST_F(DynArrayTest, SplitSpansGivesOffsetsAndLengths) {
  struct Case {
    const char* delimiters;
    const char* input;
    std::vector<std::pair<int32_t, int32_t>> spans;
  } cases[] = {
      {",", "a,b", {{0, 1}, {2, 1}}},
      {",", "a,", {{0, 1}, {2, 0}}},
      {",", ",a", {{0, 0}, {1, 1}}},
      {"/", "Images//GIF", {{0, 6}, {7, 0}, {8, 3}}},
      {",", "abc", {{0, 3}}},
      {",", "", {}},
      {",", nullptr, {}},
      {nullptr, "a,b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input ? c.input : "(null)");
    Owned array(dynarray_new(0, 0));
    EXPECT_EQ(dynarray_split_spans(array, c.delimiters, c.input), static_cast<int32_t>(c.spans.size()));
    EXPECT_EQ(array->elem_size, 8);
    ASSERT_EQ(array->count, static_cast<int32_t>(c.spans.size()));
    const auto* spans = static_cast<const DynArraySpan*>(array->data);
    for (size_t i = 0; i < c.spans.size(); ++i) {
      EXPECT_EQ(spans[i].offset, c.spans[i].first) << i;
      EXPECT_EQ(spans[i].length, c.spans[i].second) << i;
    }
  }
}

// ---- Files ----

TEST_F(DynArrayTest, SaveAndLoadRoundTrip) {
  TempDir dir;
  const std::string path = (dir / "values.bin").string();
  Owned out(intArray({1, -2, 0x01020304}));
  ASSERT_EQ(dynarray_save_file(out, path.c_str(), 0600), 0);
  EXPECT_EQ(readFile(path), std::string("\x01\0\0\0\xfe\xff\xff\xff\x04\x03\x02\x01", 12));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  Owned in(dynarray_new(0, 0));
  in->elem_size = 4;
  in->cursor = 9;
  ASSERT_EQ(dynarray_load_file(in, path.c_str()), 0);
  EXPECT_EQ(ints(in), (std::vector<int32_t>{1, -2, 0x01020304}));
  EXPECT_EQ(in->cursor, 0);
  EXPECT_EQ(static_cast<const char*>(in->data)[12], '\0');

  // Saving over an existing file truncates it.
  Owned shorter(bytesArray("ab"));
  ASSERT_EQ(dynarray_save_file(shorter, path.c_str(), 0600), 0);
  EXPECT_EQ(readFile(path), "ab");
}

TEST_F(DynArrayTest, LoadIsLimitedByTheMaximumAndReadsLines) {
  TempDir dir;
  const std::string path = (dir / "lines.txt").string();
  writeFile(path, "first\r\nsecond\nthird");
  Owned limited(dynarray_new(0, 0));
  limited->max_count = 8;
  ASSERT_EQ(dynarray_load_file(limited, path.c_str()), 0);
  EXPECT_EQ(counted(limited), "first\r\ns");
  EXPECT_EQ(text(limited), "first\r\ns");

  Owned whole(dynarray_new(0, 0));
  ASSERT_EQ(dynarray_load_file(whole, path.c_str()), 0);
  char line[32];
  std::vector<std::string> lines;
  while (dynarray_read_line(whole, line, sizeof line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third"}));

  writeFile(path, "");
  ASSERT_EQ(dynarray_load_file(whole, path.c_str()), 0);
  EXPECT_EQ(whole->count, 0);
  EXPECT_EQ(text(whole), "");
}

TEST_F(DynArrayTest, LoadAndSaveFailuresLeaveThingsAlone) {
  TempDir dir;
  Owned array(bytesArray("kept"));
  EXPECT_EQ(dynarray_load_file(array, (dir / "missing").c_str()), -1);
  EXPECT_EQ(dynarray_load_file(array, nullptr), -1);
  EXPECT_EQ(counted(array), "kept");
  EXPECT_EQ(dynarray_load_file(array, dir.str().c_str()), -1);  // a folder cannot be read

  // Saving never writes through a symbolic link.
  const std::string target = (dir / "target").string();
  writeFile(target, "untouched");
  const std::string link = (dir / "link").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(dynarray_save_file(array, link.c_str(), 0644), -1);
  EXPECT_EQ(readFile(target), "untouched");
  EXPECT_EQ(dynarray_save_file(array, (dir / "no" / "such" / "folder").c_str(), 0644), -1);
  EXPECT_EQ(dynarray_save_file(array, "\xff\xfe", 0644), -1);
}

} // namespace
