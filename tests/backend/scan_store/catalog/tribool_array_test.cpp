/*
 * Checks the packed three-state array and the cache that maps a parent id to its list of children,
 * both in memory and after their bytes or files are read back. The array tests compare stored
 * bytes as well as values, so the bit layout is fixed here too. The cache tests share a fixture
 * with an empty cache and a temporary folder; hash_init or a load has to come before an entry can
 * be added. Files written by hand then pin the error codes and show that a failed load does not
 * keep the entry it had read.
 */
#include "backend/scan_store/catalog/tribool_array.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/storage.h"
#include "tests/support/test_support.h"

namespace {

std::vector<uint8_t> bytesOf(const TriboolArray& a) {
    return std::vector<uint8_t>(a.bytes().data(), a.bytes().data() + a.bytes().size());
}

TEST(TriboolArray, SetGetPacksTwoBitsPerEntry) {
    TriboolArray a(5);
    EXPECT_EQ(bytesOf(a), (std::vector<uint8_t>{0, 0}));
    a.set(4, 2);
    // Entry i lies in byte i / 4, the first of four entries in the top two bits. Entry 4 is thus
    // first in byte 1, and state 2 (binary 10) gives 0x80. Further down, entry 0 as 1 gives 0x40
    // and entry 3 as 2 gives 0x02, together 0x42.
    EXPECT_EQ(bytesOf(a), (std::vector<uint8_t>{0x00, 0x80}));
    EXPECT_EQ(a.setCount(), 1u);
    a.set(0, 1);
    a.set(3, 2);
    EXPECT_EQ(bytesOf(a), (std::vector<uint8_t>{0x42, 0x80}));
    a.set(0, 2);  // non-zero to non-zero: count unchanged
    a.set(3, 3);  // not a state: ignored
    EXPECT_EQ(a.setCount(), 3u);
    int v = -1;
    a.get(3, &v);
    EXPECT_EQ(v, 2);
    a.set(4, 0);
    EXPECT_EQ(bytesOf(a), (std::vector<uint8_t>{0x82, 0x00}));
    EXPECT_EQ(a.setCount(), 2u);
}

TEST(TriboolArray, IndexOutOfRangeThrows) {
    TriboolArray a(5);
    int v = 0;
    // Index 5 must fail although the two bytes have room for entries 5 to 7: the limit is the
    // count asked for, not the space in the bytes.
    for (uint64_t index : {uint64_t{5}, uint64_t{7}, UINT64_MAX}) {
        try {
            a.get(index, &v);
            ADD_FAILURE() << index;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "tribool index out of range");
        }
        EXPECT_THROW(a.set(index, 1), std::out_of_range);
    }
    TriboolArray empty;
    EXPECT_THROW(empty.get(0, &v), std::out_of_range);
    TriboolArray zero(0);  // a catalog with no keys yet
    EXPECT_EQ(zero.count(), 0u);
    EXPECT_THROW(zero.get(0, &v), std::out_of_range);
}

TEST(TriboolArray, FillWritesWholeBytesAndCountsEntries) {
    struct Case { int value; uint8_t byte; uint64_t setCount; };
    // State 1 four times over is 01010101 (0x55), state 2 is 10101010 (0xAA). The fill also
    // reaches the three spare slots of the second byte, yet setCount must be 5, the number of real
    // entries.
    for (const Case& c : {Case{1, 0x55, 5}, Case{2, 0xAA, 5}, Case{0, 0x00, 0}}) {
        TriboolArray a(5);
        // An entry set beforehand shows that fill replaces the old count instead of adding to it.
        a.set(1, 1);
        a.fill(c.value);
        EXPECT_EQ(bytesOf(a), (std::vector<uint8_t>{c.byte, c.byte})) << c.value;
        EXPECT_EQ(a.setCount(), c.setCount) << c.value;
    }
    TriboolArray a(5);
    a.set(2, 2);
    a.fill(3);  // not a state
    EXPECT_EQ(bytesOf(a), (std::vector<uint8_t>{0x08, 0}));
    EXPECT_EQ(a.setCount(), 1u);
}

TEST(TriboolArray, SavedBytesLoadBack) {
    // 0x41 is 01 00 00 01, so entries 0 and 3 hold state 1. An array built from bytes takes four
    // entries per byte, here 8, and has to work out setCount from the content.
    const uint8_t raw[] = {0x41, 0x00};
    TriboolArray fromBytes(NV::Buffer(raw, sizeof raw));
    EXPECT_EQ(fromBytes.count(), 8u);
    EXPECT_EQ(fromBytes.setCount(), 2u);

    // Against a plain vector of states: the bytes of one array build an equal array.
    std::mt19937 rng(7);
    // 1,001 entries need 251 bytes, the last with one real entry and three zero ones, so loading
    // gives 251 * 4 = 1,004. With 5,000 writes many entries are overwritten, which moves the count
    // both up and down.
    TriboolArray a(1001);
    std::vector<int> model(1001, 0);
    for (int i = 0; i < 5000; ++i) {
        const uint64_t index = rng() % 1001;
        const int value = static_cast<int>(rng() % 3);
        a.set(index, value);
        model[index] = value;
    }
    TriboolArray loaded(a.bytes());
    EXPECT_EQ(loaded.count(), 1004u);  // whole bytes
    uint64_t nonZero = 0;
    for (uint64_t i = 0; i < 1001; ++i) {
        int v = -1;
        loaded.get(i, &v);
        ASSERT_EQ(v, model[i]) << i;
        nonZero += model[i] != 0;
    }
    EXPECT_EQ(loaded.setCount(), nonZero);
    EXPECT_EQ(a.setCount(), nonZero);

    TriboolArray moved;
    moved = std::move(loaded);
    EXPECT_EQ(moved.count(), 1004u);
    // The moved-from array must report no entries, so that its count does not outlive the bytes it
    // gave away.
    EXPECT_EQ(loaded.count(), 0u);
}

TEST(TriboolArray, CountsFromTwoToThe31AreRefused) {
    // The limit is exclusive: kMaxCount itself already throws.
    EXPECT_THROW(TriboolArray{TriboolArray::kMaxCount}, std::length_error);
    EXPECT_THROW(TriboolArray{UINT64_MAX}, std::length_error);
}

// ---- children cache ----

struct CacheFixture : ::testing::Test {
    // Must stay declared before folder, whose initializer uses this path; members are built in the
    // order of declaration.
    testing_support::TempDir dir;
    storage* folder = storage_new(nullptr, dir.str().c_str());
    childrencache cache;
    void TearDown() override {
        childrencache_clear(&cache);
        storage_free(&folder);
    }
    // Copies the items at once, because the borrowed list points into the cache entry. A failed
    // lookup also yields an empty vector, so tests that must prove an entry is absent ask
    // hash_find instead.
    std::vector<int64_t> children(childrencache* c, int64_t pid) {
        childrencache_list list;
        if (childrencache_get(c, pid, &list, true) != 0) return {};
        return std::vector<int64_t>(list.items, list.items + list.count);
    }
    std::string path(const char* name) { return (dir / name).string(); }
};

TEST_F(CacheFixture, AddGrowsBy256AndTrims) {
    hash_init(&cache, 7);
    std::vector<int64_t> kids(300);
    for (int i = 0; i < 300; ++i) kids[i] = 1000 + i;
    ASSERT_EQ(childrencache_add_multiple(&cache, 10, kids.data(), 200, 0), 0);
    childrencache_entry* entry = hash_find(&cache, 10, false);
    ASSERT_NE(entry, nullptr);
    // Room is added in steps of 256: 200 children fit into 256, while 300 need a second step to
    // 512.
    EXPECT_EQ(entry->capacity, 256);
    ASSERT_EQ(childrencache_add_multiple(&cache, 10, kids.data() + 200, 100, 0), 0);
    EXPECT_EQ(entry->capacity, 512);
    EXPECT_EQ(children(&cache, 10), kids);
    ASSERT_EQ(childrencache_add(&cache, 10, 5), 0);
    // Adding nothing with a last argument of 1 cuts the capacity down to the count, 300 + 1 = 301.
    // The next add then grows by a full step to 557.
    ASSERT_EQ(childrencache_add_multiple(&cache, 10, nullptr, 0, 1), 0);
    EXPECT_EQ(entry->count, 301);
    EXPECT_EQ(entry->capacity, 301);
    ASSERT_EQ(childrencache_add(&cache, 10, 6), 0);  // grows again after a trim
    EXPECT_EQ(entry->capacity, 301 + 256);
    EXPECT_EQ(children(&cache, 10).back(), 6);
}

TEST_F(CacheFixture, LookupsWithoutTableOrEntry) {
    childrencache_list list;
    int64_t child = 1;
    // Without a table, adding gives -15 and reading -12; with a table but no such parent, reading
    // gives -1.
    EXPECT_EQ(childrencache_add(&cache, 1, 2), -15);
    EXPECT_EQ(childrencache_get(&cache, 1, &list, true), -12);
    EXPECT_EQ(hash_find(&cache, 1, true), nullptr);
    hash_init(&cache, 0);  // refused
    EXPECT_EQ(cache.table, nullptr);
    hash_init(&cache, 3);
    EXPECT_EQ(childrencache_get(&cache, 99, &list, true), -1);
    // Adding creates the missing entry, so the parent that gave -1 just before is found
    // afterwards.
    EXPECT_EQ(childrencache_add_multiple(&cache, 99, &child, 1, 0), 0);
    EXPECT_EQ(children(&cache, 99), std::vector<int64_t>{1});
}

TEST_F(CacheFixture, BorrowedAndCopiedLists) {
    hash_init(&cache, 5);
    const int64_t kids[] = {4, 5, 6};
    ASSERT_EQ(childrencache_add_multiple(&cache, 42, kids, 3, 0), 0);
    childrencache_list borrowed;
    ASSERT_EQ(childrencache_get(&cache, 42, &borrowed, true), 0);
    // Capacity -1 marks items that belong to the cache entry. The caller must not free them, and
    // the copying call further down relies on the mark to leave them alone.
    EXPECT_EQ(borrowed.capacity, -1);
    EXPECT_EQ(borrowed.items, hash_find(&cache, 42, false)->children);

    // A copy replaces a list the caller owns (freeing it) and never frees a borrowed one.
    childrencache_list owned;
    owned.items = static_cast<int64_t*>(std::malloc(sizeof(int64_t)));
    owned.count = owned.capacity = 1;
    ASSERT_EQ(childrencache_get(&cache, 42, &owned, false), 0);
    ASSERT_EQ(childrencache_get(&cache, 42, &borrowed, false), 0);
    for (childrencache_list* list : {&owned, &borrowed}) {
        EXPECT_EQ(list->count, 3);
        EXPECT_EQ(list->capacity, 3);
        EXPECT_NE(list->items, hash_find(&cache, 42, false)->children);
        EXPECT_EQ(std::vector<int64_t>(list->items, list->items + 3), std::vector<int64_t>(kids, kids + 3));
        // Both lists hold copies by now, so the caller frees both, including the one that was
        // borrowed before.
        std::free(list->items);
    }
}

TEST_F(CacheFixture, SaveAndLoadRoundTrip) {
    hash_init(&cache, 7);
    std::map<int64_t, std::vector<int64_t>> expected = {
        {10, {11, 12, -13}}, {20, {INT64_MIN, INT64_MAX, 0}}, {1, {2}}};
    for (int64_t pid = 100; pid < 120; ++pid) expected[pid] = {pid * 3, pid * 5};
    for (const auto& [pid, kids] : expected) {
        ASSERT_EQ(childrencache_add_multiple(&cache, pid, kids.data(), static_cast<unsigned>(kids.size()), 1), 0);
    }
    ASSERT_EQ(childrencache_save(&cache, folder, "children_cache"), 0);
    // 7 heads (parent 1 among them when its bucket's head took it) plus the chained entries.
    const std::string file = testing_support::readFile(path("children_cache"));
    ASSERT_GE(file.size(), 4u);
    // Little-endian. The casts to uint8_t keep a char above 0x7F from being sign-extended into the
    // higher bytes.
    const uint32_t header = static_cast<uint8_t>(file[0]) | static_cast<uint8_t>(file[1]) << 8 |
                            static_cast<uint8_t>(file[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(file[3])) << 24;
    // 3 + 20 = 23 parents and 7 buckets give 7 + 23 - 1 = 29: heads are counted even when they
    // hold no children.
    EXPECT_EQ(header, 7u + expected.size() - 1);

    childrencache* loaded = childrencache_new();
    ASSERT_EQ(childrencache_load(loaded, folder, "children_cache"), 0);
    for (const auto& [pid, kids] : expected) EXPECT_EQ(children(loaded, pid), kids) << pid;
    EXPECT_EQ(hash_find(loaded, 555, false), nullptr);
    childrencache_free(loaded);

    childrencache none;
    // A cache without a table counts as saved, but no file is created for it.
    EXPECT_EQ(childrencache_save(&none, folder, "empty"), 0);
    EXPECT_FALSE(std::filesystem::exists(path("empty")));
}

TEST_F(CacheFixture, IncrementalFileLoadsLikeSavedOne) {
    childrencachefile file;
    ASSERT_EQ(childrencachefile_create(&file, folder, "children_cache"), 0);
    std::vector<int64_t> many(700);
    for (int i = 0; i < 700; ++i) many[i] = i * 7;
    const int64_t few[] = {3, 1};
    ASSERT_EQ(childrencachefile_add(&file, 9, many.data(), 700), 0);
    ASSERT_EQ(childrencachefile_add(&file, 8, nullptr, 0), 0);
    ASSERT_EQ(childrencachefile_add(&file, -4, few, 2), 0);
    childrencachefile_destroy(&file);
    // The header also counts the entry without children, so it reads 3 although only two parents
    // are found after loading.
    EXPECT_EQ(testing_support::readFile(path("children_cache")).substr(0, 4), std::string("\x03\0\0\0", 4));

    ASSERT_EQ(childrencache_load(&cache, folder, "children_cache"), 0);
    EXPECT_EQ(children(&cache, 9), many);
    EXPECT_EQ(children(&cache, -4), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(hash_find(&cache, 8, false), nullptr);  // count 0 is ignored

    childrencachefile unused;
    EXPECT_EQ(childrencachefile_add(&unused, 1, few, 2), -12);
}

// Damaged or hostile files fail cleanly, and huge promised counts are refused before any
// memory is set aside for them (the sanitizer build would report the attempt).
TEST_F(CacheFixture, DamagedFilesAreRefused) {
    const std::string entry10 = std::string("\x08\x0A\x03\x02\x08\x05\x08\x06", 8);  // pid 10: {5, 6}
    struct Case { const char* label; std::string bytes; int expected; };
    // Only a file too short for its four-byte entry count gives -34; damage after that gives -12.
    // Most cases promise more than follows, such as two entries with only entry10 present, or
    // three children with one stored.
    const Case cases[] = {
        {"short_header", std::string("\x01\0", 2), -34},
        {"more_entries_than_items", std::string("\x02\0\0\0", 4) + entry10, -12},
        {"header_beyond_file", std::string("\xFF\xFF\xFF\xFF", 4) + entry10, -12},
        {"child_count_beyond_file", std::string("\x01\0\0\0\x08\x0A\x33\xFF\xFF\xFF\xFF\x08\x05", 13), -12},
        {"child_count_above_int32", std::string("\x01\0\0\0\x08\x0A\x33\x80\0\0\0", 11), -12},
        {"truncated_children", std::string("\x01\0\0\0\x08\x0A\x03\x03\x08\x05", 10), -12},
        {"wrong_item_type", std::string("\x01\0\0\0\x0B\x03\x01\x03\x00", 9), -12},
    };
    for (const Case& c : cases) {
        testing_support::writeFile(path("children_cache"), c.bytes);
        EXPECT_EQ(childrencache_load(&cache, folder, "children_cache"), c.expected) << c.label;
        EXPECT_EQ(hash_find(&cache, 10, false), nullptr) << c.label;  // no half-loaded cache
    }
    testing_support::writeFile(path("children_cache"), std::string("\x01\0\0\0", 4) + entry10);
    // The same cache object loads a sound file after seven failed loads, which shows that they
    // left it usable.
    ASSERT_EQ(childrencache_load(&cache, folder, "children_cache"), 0);
    EXPECT_EQ(children(&cache, 10), (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(childrencache_load(&cache, folder, "missing"), -1);
    EXPECT_EQ(childrencache_load(nullptr, folder, "children_cache"), -15);
}

} // namespace
