/*
 * Checks the caches a CatDB builds beside its node table: totals, a size and a folder bit per key
 * number, and lists of children. Opening for reading builds them from the table and writes them to
 * db-cache and children_cache; a writer can instead hand over its rows with build_cache, and the
 * next open uses those unless a write comes between. The catalog tests add nodes, switch to
 * reading and compare copies of what the caches hold. The others check the hash function and
 * SizeArray on their own, including its packed form.
 */
#include "backend/scan_store/catalog/catalog_caches.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/catalog/tribool_array.h"
#include "common/buffer.h"
#include "common/byte_order.h"
#include "common/byte_stream.h"
#include "common/msgpack.h"
#include "tests/backend/scan_store/catalog/test_catalog.h"
#include "tests/support/test_support.h"

using catalog_test::TestFs;
using testing_support::TempDir;

namespace {

// A negative count, which means failure, becomes an empty result, so a failed call looks like a
// folder without children. The array belongs to the caller, hence the free.
std::vector<int64_t> childrenOf(CatDB& cat, int64_t keynum) {
  int64_t* kids = nullptr;
  const int n = cat.children_keynums(keynum, &kids);
  std::vector<int64_t> out(kids, kids + std::max(n, 0));
  free(kids);
  return out;
}

// Returns a copy, because close empties the array while a test may still need the earlier values.
std::vector<int64_t> sizesOf(const CatDB& cat) {
  const SizeArray& s = cat.sizes();
  return std::vector<int64_t>(s.values, s.values + s.count);
}

std::vector<uint8_t> bitsOf(const CatDB& cat) {
  uint32_t n = 0;
  const uint8_t* b = cat.is_dir_bits().bytes(&n);
  return std::vector<uint8_t>(b, b + n);
}


class CachesTest : public ::testing::Test {
 protected:
  // Rows 1 (folder, no parent), 2 (file of 100 under 1) and 3 (file of 50 under 1).
  void buildSmall(TestFs& t) {
    ASSERT_EQ(t.cat->add_node(1, std::nullopt, "d", true, 0), 0);
    ASSERT_EQ(t.cat->add_node(2, 1, "a", false, 100), 0);
    ASSERT_EQ(t.cat->add_node(3, 1, "b", false, 50), 0);
    ASSERT_EQ(t.cat->ensure_reading(), 0);
  }
  TempDir dir;
};

// Fixed results pin the algorithm itself. The db-cache test can't do that: it calls the same
// function to compute the hash it expects, so a changed algorithm would still match there.
TEST(CatalogHash, Fnv1a64KnownVectors) {
  struct Case {
    const char* text;
    uint64_t hash;
  };
  const Case cases[] = {{"", 0xcbf29ce484222325ull},
                        {"a", 0xaf63dc4c8601ec8cull},
                        {"foobar", 0x85944171f73967e8ull}};
  for (const Case& c : cases)
    EXPECT_EQ(catalog_fnv1a64(reinterpret_cast<const uint8_t*>(c.text), strlen(c.text)), c.hash)
        << c.text;
}

TEST_F(CachesTest, SmallCatalogGivesItsTotalsSizesAndChildren) {
  TestFs t(dir.str(), 1);
  buildSmall(t);
  const TreeInfo& totals = t.cat->totals();
  EXPECT_EQ(totals.files, 2u);
  EXPECT_EQ(totals.folders, 1u);
  EXPECT_EQ(totals.bytes, 150u);
  EXPECT_EQ(totals.hard_links, 0u);
  EXPECT_EQ(totals.symlinks, 0u);
  // The highest key number, 3, plus one: the arrays are indexed by key number and slot 0 has no
  // row.
  EXPECT_EQ(t.cat->key_count(), 4);
  // Highest bit first: key 0 would be 0x80, so 0x40 marks key 1 alone as a folder, and one byte
  // covers all four keys.
  EXPECT_EQ(bitsOf(*t.cat), std::vector<uint8_t>{0x40});
  EXPECT_EQ(sizesOf(*t.cat), (std::vector<int64_t>{0, 0, 100, 50}));
  EXPECT_EQ(childrenOf(*t.cat, 1), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(childrenOf(*t.cat, 0), (std::vector<int64_t>{1}));

  struct Case {
    int64_t keynum;
    bool dir;
    int64_t size;
  };
  const Case cases[] = {{1, true, 0}, {2, false, 100}, {3, false, 50}, {kCatRootPseudoKeynum, true, 0},
                        {500, false, 0}, {-3, false, 0}};
  for (const Case& c : cases) {
    // Both start with wrong values, so an output that get_node leaves untouched fails the check.
    // Key numbers without a row, 500 and -3, still return 0, with size 0 and no folder flag.
    bool isDir = !c.dir;
    int64_t size = -1;
    EXPECT_EQ(t.cat->get_node(c.keynum, &isDir, &size), 0);
    EXPECT_EQ(isDir, c.dir) << c.keynum;
    EXPECT_EQ(size, c.size) << c.keynum;
  }
}

TEST_F(CachesTest, DbCacheFileHoldsTheHashAndTheRecord) {
  TestFs t(dir.str(), 1);
  buildSmall(t);
  const std::string file = testing_support::readFile(dir / "db-cache");
  ASSERT_GT(file.size(), 8u);
  // The first 8 bytes are the little-endian hash of everything after them; the size check above
  // keeps file.size() - 8 from wrapping.
  EXPECT_EQ(read_le64(file.data() + 0), catalog_fnv1a64(reinterpret_cast<const uint8_t*>(file.data()) + 8,
                                           file.size() - 8));

  NV::Buffer record(file.data() + 8, file.size() - 8);
  NV::MsgPack reader(std::make_shared<NV::ByteStreamBuffer>(&record, NV::ByteStream::kModeRead));
  // The record is read strictly in sequence: three totals, the sizes, then the folder bits. A
  // change of that order in the writer breaks the reads below.
  int64_t files = 0, folders = 0, bytes = 0;
  ASSERT_TRUE(reader.readInt64(&files));
  ASSERT_TRUE(reader.readInt64(&folders));
  ASSERT_TRUE(reader.readInt64(&bytes));
  EXPECT_EQ(files, 2);
  EXPECT_EQ(folders, 1);
  EXPECT_EQ(bytes, 150);
  SizeArray sizes;
  ASSERT_EQ(sizearray_unpack(&sizes, &reader), 0);
  EXPECT_EQ(std::vector<int64_t>(sizes.values, sizes.values + sizes.count),
            (std::vector<int64_t>{0, 0, 100, 50}));
  sizearray_free(&sizes);
  const uint8_t* bits = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(reader.readBinary(&bits, &n));
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(bits[0], 0x40);

  // A separate cache object is filled from the file, so the answer can't come from the lists t.cat
  // already holds.
  childrencache* loaded = childrencache_new();
  ASSERT_EQ(childrencache_load(loaded, t.fs->storage, "children_cache"), 0);
  childrencache_list list;
  ASSERT_EQ(childrencache_get(loaded, 1, &list, true), 0);
  EXPECT_EQ(std::vector<int64_t>(list.items, list.items + list.count),
            (std::vector<int64_t>{2, 3}));
  childrencache_free(loaded);
}

TEST_F(CachesTest, EveryOpenRebuildsWhateverTheFilesHold) {
  TestFs t(dir.str(), 1);
  buildSmall(t);
  const auto sizes = sizesOf(*t.cat);
  const auto bits = bitsOf(*t.cat);
  ASSERT_EQ(t.cat->close(), 0);
  // Totals and key count outlive the close; the per-keynum caches do not.
  EXPECT_EQ(t.cat->key_count(), 4);
  EXPECT_EQ(t.cat->sizes().count, 0u);
  // Neither file holds usable content now, so equal results after reopening must come from the
  // node table.
  testing_support::writeFile(dir / "db-cache", std::string(64, '\xff'));
  testing_support::writeFile(dir / "children_cache", "\x09\0\0\0garbage");
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  EXPECT_EQ(t.cat->totals().files, 2u);
  EXPECT_EQ(t.cat->key_count(), 4);
  EXPECT_EQ(sizesOf(*t.cat), sizes);
  EXPECT_EQ(bitsOf(*t.cat), bits);
  EXPECT_EQ(childrenOf(*t.cat, 1), (std::vector<int64_t>{2, 3}));
}

// A writer that knows every row it wrote hands them over: the caches and their files come
// out as the table read would make them, and the next open keeps them without reading the
// table, until the catalog is written again.
TEST_F(CachesTest, CachesBuiltFromWrittenRowsStandUntilTheNextWrite) {
  TestFs t(dir.str(), 1);
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "d", true, 0), 0);
  ASSERT_EQ(t.cat->add_node(2, 1, "a", false, 100), 0);
  ASSERT_EQ(t.cat->add_node(3, 1, "b", false, 50), 0);
  // Each row is key number, parent, size and folder flag. Parent 0 stands for the missing parent
  // of row 1 and lists it under 0, as the table does.
  ASSERT_EQ(t.cat->build_cache({{1, 0, 0, true}, {2, 1, 100, false}, {3, 1, 50, false}}), 0);
  const std::string built = testing_support::readFile(dir / "db-cache");
  const std::string builtChildren = testing_support::readFile(dir / "children_cache");
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  EXPECT_EQ(t.cat->totals().files, 2u);
  EXPECT_EQ(t.cat->totals().folders, 1u);
  EXPECT_EQ(t.cat->totals().bytes, 150u);
  EXPECT_EQ(t.cat->key_count(), 4);
  EXPECT_EQ(sizesOf(*t.cat), (std::vector<int64_t>{0, 0, 100, 50}));
  EXPECT_EQ(bitsOf(*t.cat), std::vector<uint8_t>{0x40});
  EXPECT_EQ(childrenOf(*t.cat, 1), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(childrenOf(*t.cat, 0), (std::vector<int64_t>{1}));

  // The same table read back writes the same files.
  ASSERT_EQ(t.cat->close(), 0);
  ASSERT_EQ(t.cat->open_for_reading(), 0);
  EXPECT_EQ(testing_support::readFile(dir / "db-cache"), built);
  EXPECT_EQ(testing_support::readFile(dir / "children_cache"), builtChildren);

  // Rows that disagree with the table show which one the open used: the handed rows, once.
  ASSERT_EQ(t.cat->ensure_writing(), 0);
  // Row 2 says 7 where the table says 100, so the size at index 2 tells the two sources apart.
  ASSERT_EQ(t.cat->build_cache({{1, 0, 0, true}, {2, 1, 7, false}, {3, 1, 50, false}}), 0);
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  EXPECT_EQ(sizesOf(*t.cat), (std::vector<int64_t>{0, 0, 7, 50}));
  // A write after the rows were handed over: the next open reads the table again.
  ASSERT_EQ(t.cat->build_cache({{1, 0, 0, true}, {2, 1, 7, false}, {3, 1, 50, false}}), 0);
  ASSERT_EQ(t.cat->add_node(4, 1, "c", false, 9), 0);
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  EXPECT_EQ(sizesOf(*t.cat), (std::vector<int64_t>{0, 0, 100, 50, 9}));
  EXPECT_EQ(childrenOf(*t.cat, 1), (std::vector<int64_t>{2, 3, 4}));
}

// A byte total that overflows counts as 0, as the table's SUM gives up on it.
TEST_F(CachesTest, BuiltCachesCountAnOverflowingByteTotalAsZero) {
  TestFs t(dir.str(), 1);
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "d", true, 0), 0);
  ASSERT_EQ(t.cat->add_node(2, 1, "a", false, INT64_MAX), 0);
  ASSERT_EQ(t.cat->add_node(3, 1, "b", false, 1), 0);
  ASSERT_EQ(t.cat->build_cache({{1, 0, 0, true}, {2, 1, INT64_MAX, false}, {3, 1, 1, false}}), 0);
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  // Saved before the close, then compared with the total of an open that reads the table: both
  // ways must treat INT64_MAX + 1 alike.
  const uint64_t built = t.cat->totals().bytes;
  ASSERT_EQ(t.cat->close(), 0);
  ASSERT_EQ(t.cat->open_for_reading(), 0);
  EXPECT_EQ(built, t.cat->totals().bytes);
  EXPECT_EQ(built, 0u);
  EXPECT_EQ(t.cat->totals().files, 2u);
}

TEST_F(CachesTest, CatalogWithoutFoldersHasNoChildren) {
  TestFs t(dir.str(), 0);
  ASSERT_EQ(t.cat->add_node(1, 0, "a", false, 10), 0);
  ASSERT_EQ(t.cat->add_node(2, 0, "b", false, 20), 0);
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  // Both rows name parent 0, but with no folder in the catalog no table is made, and asking for
  // children must cope with the null pointer.
  EXPECT_EQ(t.cat->children_cache()->table, nullptr);
  EXPECT_EQ(childrenOf(*t.cat, 0), std::vector<int64_t>{});
  EXPECT_EQ(t.cat->totals().bytes, 30u);
  EXPECT_EQ(sizesOf(*t.cat), (std::vector<int64_t>{0, 10, 20}));
}

TEST_F(CachesTest, IdsBeyondWhatTheArraysCanHoldAreRefused) {
  TestFs t(dir.str(), 1);
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "d", true, 0), 0);
  // Arrays indexed by key number would need 2^40 + 1 entries, over 8 TiB for the sizes alone. The
  // open fails with -12 and leaves the key count at 0, and a selection can't be read either.
  ASSERT_EQ(t.cat->add_node(int64_t{1} << 40, 1, "far", false, 1), 0);
  EXPECT_EQ(t.cat->ensure_reading(), -12);
  EXPECT_EQ(t.cat->key_count(), 0);
  int state = 0;
  EXPECT_EQ(t.cat->get_selection(2, &state), -1);
}

TEST(SizeArrayTest, InitSetGetAndBounds) {
  SizeArray a;
  // A refused length leaves the array empty, so the same object can be initialised again.
  EXPECT_EQ(sizearray_init(&a, uint64_t{1} << 32), -12);
  EXPECT_EQ(a.count, 0u);
  ASSERT_EQ(sizearray_init(&a, 3), 0);
  EXPECT_EQ(sizearray_set(&a, 1, -7), 0);
  EXPECT_EQ(sizearray_set(&a, 3, 99), 0);  // outside: ignored
  EXPECT_EQ(sizearray_get(&a, 1), -7);
  EXPECT_EQ(sizearray_get(&a, 3), 0);
  sizearray_free(&a);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.values, nullptr);
}

TEST(SizeArrayTest, PackAndUnpack) {
  SizeArray a;
  ASSERT_EQ(sizearray_init(&a, 3), 0);
  // The values cover the sign bit and eight distinct bytes, so a lost sign or a wrong byte order
  // shows. Slot 1 is never set and must come back as the 0 that init gave it.
  sizearray_set(&a, 0, INT64_MIN);
  sizearray_set(&a, 2, 0x0102030405060708);
  NV::Buffer buffer;
  {
    NV::MsgPack w(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeAppend));
    ASSERT_EQ(sizearray_pack(&a, &w), 0);
  }
  SizeArray empty;
  {
    NV::MsgPack w(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeAppend));
    EXPECT_EQ(sizearray_pack(&empty, &w), -1);
  }
  SizeArray b;
  NV::MsgPack r(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead));
  ASSERT_EQ(sizearray_unpack(&b, &r), 0);
  ASSERT_EQ(b.count, 3u);
  EXPECT_EQ(b.values[0], INT64_MIN);
  EXPECT_EQ(b.values[1], 0);
  EXPECT_EQ(b.values[2], 0x0102030405060708);
  EXPECT_EQ(sizearray_unpack(&b, &r), -12);  // nothing left
  sizearray_free(&a);
  sizearray_free(&b);
}

}  // namespace
