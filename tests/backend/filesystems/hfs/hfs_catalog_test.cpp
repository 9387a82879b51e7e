/*
 * These tests drive the catalog from record writing through sorting to browsing, on small
 * synthetic volumes in temporary folders. The usual path is to write items, sort them by parent
 * and name so that each key gets its number, then require a mode that opens the files for lookups.
 * Some tests instead feed hand-made records straight to comparisons, ranks and index searches.
 * Failures are checked by return value and often by the shared error list or captured log, so the
 * error list is cleared before a step that should add to it.
 */
#include "backend/filesystems/hfs/hfs_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/scan_store/node.h"
#include "common/c_helpers.h"
#include "common/error_list.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using namespace hfs_test;
using testing_support::errorListText;

// Looks for the decimal code anywhere in the error list's text, so an entry left by an earlier
// step would also satisfy it.
bool hasError(int code) {
  const std::string text = errorListText();
  return text.find(std::to_string(code)) != std::string::npos;
}

// The 300-byte name must be cut to 255 bytes before it is hashed, and the key's size is both forks
// together, 100 + 10 = 110. While option 0x8 is set, a write still returns 0 but adds no key, so
// two of the three items remain.
TEST(CatalogRecords, WriterStoresNamesSizesAndNothingWhileSuppressed) {
  Catalog c;
  // The items are added one by one rather than through write(), because the option has to change
  // between them.
  ASSERT_EQ(hfs_set_work_mode(c.ctx, 1), 0);
  const std::string longName(300, 'n');
  Item big = file(20, 2, longName);
  big.rsrc = 10;
  ASSERT_EQ(c.add(big), 0);
  ASSERT_EQ(c.add(file(21, 2, "a/b")), 0);
  c.ctx->common.options |= 0x8;
  ASSERT_EQ(c.add(file(22, 2, "suppressed")), 0);
  c.ctx->common.options &= ~0x8;
  hfs_close_work_files(c.ctx);
  EXPECT_EQ(c.ctx->n_main_keys_total, 2);
  const auto keys = c.keys();
  ASSERT_EQ(keys.size(), 2u);
  const std::string names = testing_support::readFile(c.dir / "names");
  EXPECT_EQ(static_cast<uint8_t>(names[0]), 255);
  EXPECT_EQ(key_hash(keys[0].data()), str_hash131(std::string(255, 'n').c_str()));
  EXPECT_EQ(key_size(keys[0].data()), 110);
  EXPECT_TRUE(key_flags(keys[0].data()) & kKeyRsrc);
  // The slash in "a/b" is stored as a colon, between a length byte and a zero byte. The literal is
  // split after \x03 because the letter a would otherwise be read as another hex digit.
  EXPECT_EQ(names.substr(static_cast<size_t>(key_name_offset(keys[1].data())), 5), std::string("\x03" "a:b", 4) + '\0');
  EXPECT_EQ(key_extra_index(keys[1].data()), 1);
}

// Three small parts are checked in turn: the five-byte number files, the cache of converted keys
// and the order of extent records.
TEST(CatalogRecords, KeynumArraysConvertedKeysAndExtentOrder) {
  uint8_t five[5];
  // The highest byte comes first, whatever the byte order of the machine.
  keynum_to_char5(0x1234567890LL, five);
  EXPECT_EQ(std::vector<uint8_t>(five, five + 5), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x90}));
  Catalog c;
  KeynumChar5Array w;
  // Room for three numbers, so index 3 is refused on writing. Index 1 is skipped on purpose and
  // must read back as 0.
  ASSERT_EQ(keynum_char5_array_file_init_for_writing(&w, c.store, "main_keynum_cache", 3), 0);
  ASSERT_EQ(keynum_char5_array_file_write(&w, 0, 0x1234567890LL), 0);
  ASSERT_EQ(keynum_char5_array_file_write(&w, 2, 0xFFFFFFFFFFLL), 0);
  EXPECT_NE(keynum_char5_array_file_write(&w, 3, 1), 0);
  keynum_char5_array_file_close(&w);
  KeynumChar5Array r;
  ASSERT_EQ(keynum_char5_array_load(&r, c.store, "main_keynum_cache"), 0);
  EXPECT_EQ(keynum_char5_array_get(&r, 0), 0x1234567890LL);
  EXPECT_EQ(keynum_char5_array_get(&r, 1), 0);
  // A stored value of all ones reads back as -1, whereas index 3, past the end, gives the plain
  // 40-bit number.
  EXPECT_EQ(keynum_char5_array_get(&r, 2), -1);
  EXPECT_EQ(keynum_char5_array_get(&r, 3), 0xFFFFFFFFFFLL);

  // With room for two keys, inserting 1, 2 and 3 pushes out 1.
  ConvertedKeyCache cache(2);
  uint8_t k[kCatKeySize] = {};
  for (int64_t n : {1, 2, 3}) {
    key_set_id(k, n);
    cache.insert(n, k);
  }
  EXPECT_EQ(cache.find(1), nullptr);  // the least recently used went
  // This lookup also counts as a use: it makes 2 newer than 3, which decides what the next insert
  // pushes out.
  ASSERT_NE(cache.find(2), nullptr);
  key_set_id(k, 4);
  cache.insert(4, k);                 // 3 is now the oldest
  EXPECT_EQ(cache.find(3), nullptr);
  EXPECT_EQ(key_id(cache.find(4)), 4);

  // Builds a raw extent record: file id at byte 0, first block at 4, fork at 8 and block count at
  // 19. The arguments come in sorting order, not in byte order.
  auto ext = [](uint32_t file, uint32_t fork, uint32_t first, uint32_t blocks) {
    std::vector<uint8_t> r(kCatExtentSize, 0);
    write_le32(r.data(), file);
    write_le32(r.data() + 4, first);
    write_le32(r.data() + 8, fork);
    r[12] = 1;
    write_le32(r.data() + 19, blocks);
    return r;
  };
  // Expected order: file, then fork, then first block. Where those are equal the longer extent
  // comes first, so the nine-block record precedes the two-block one.
  std::vector<std::vector<uint8_t>> list = {ext(5, 1, 0, 1), ext(5, 0, 8, 1), ext(5, 0, 0, 2), ext(4, 1, 0, 1),
                                            ext(5, 0, 0, 9)};
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return cat_compare_extents(nullptr, a.data(), b.data()) < 0; });
  // Prints file/fork/first block/blocks, so a wrong order can be read from the failure message.
  auto describe = [](const std::vector<uint8_t>& r) {
    return std::to_string(read_le32(r.data())) + "/" + std::to_string(read_le32(r.data() + 8)) + "/" +
           std::to_string(read_le32(r.data() + 4)) + "/" + std::to_string(read_le32(r.data() + 19));
  };
  std::vector<std::string> order;
  for (const auto& r : list) order.push_back(describe(r));
  EXPECT_EQ(order, (std::vector<std::string>{"4/1/0/1", "5/0/0/9", "5/0/0/2", "5/0/8/1", "5/1/0/1"}));
}

// A small sorted and numbered catalog, opened for browsing.
class StoreTest : public ::testing::Test {
protected:
  // After sorting, the folder has number 0 because its parent is 1, and "nine", the x name and the
  // y name follow as 1, 2 and 3. The tests below rely on these numbers.
  void SetUp() override {
    Item nine = file(30, 2, "nine");
    for (uint32_t i = 0; i < 9; ++i) nine.extents.push_back({100 + i, 1});
    // Drops the extent that file() supplied, leaving nine that start at blocks 100 to 108.
    nine.extents.erase(nine.extents.begin());
    std::vector<Item> items = {folder(2, 1, "Vol"), file(20, 2, std::string(15, 'x')), file(21, 2, std::string(16, 'y')), nine};
    cat.write(items);
    ASSERT_EQ(cat_sort_by_parent_and_name(cat.ctx), 0);
    ASSERT_EQ(cat_require_mode(cat.ctx, kCatModeNodes), 0);
  }
  Catalog cat;
};

// Covers lookups by number, the special numbers, name copying into a small buffer, node
// information and the errors of refused lookups.
TEST_F(StoreTest, LookupsNamesAndNodeInformation) {
  HfsFsContext* ctx = cat.ctx;
  // The keys are numbered in the order of parent and name.
  for (int64_t kn = 0; kn < ctx->n_main_keys_total; ++kn) EXPECT_EQ(key_keynum(cat_get_key_by_num(ctx, kn, 0)), kn);
  // Sixteen bytes hold 15 characters and the closing zero: the x name just fits, while the
  // 16-character y name loses its last character.
  char buffer[16];
  const uint8_t* x = cat_get_key_by_num(ctx, 1, 0);  // "nine" sorts before "xxx..."
  const uint8_t* fifteen = cat_get_key_by_num(ctx, 2, 0);
  EXPECT_EQ(cat_get_name(ctx, fifteen, buffer, sizeof buffer), 15);
  EXPECT_EQ(std::string(buffer), std::string(15, 'x'));
  EXPECT_EQ(cat_get_name(ctx, cat_get_key_by_num(ctx, 3, 0), buffer, sizeof buffer), 15);
  EXPECT_EQ(std::string(buffer), std::string(15, 'y'));
  // The file system's own key has no stored name: the length returned is 0, yet the buffer
  // receives the display name.
  EXPECT_EQ(cat_get_name(ctx, ctx->common.fs_key, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Volume");

  EXPECT_EQ(cat_get_key_by_num(ctx, kKeynumCatalog, 0), nullptr);
  // The special number for the catalog is resolved through this field, so the same lookup that
  // just gave null now finds the folder with id 2.
  ctx->kn_catalog = 0;
  EXPECT_EQ(key_id(cat_get_key_by_num(ctx, kKeynumCatalog, 0)), 2);
  EXPECT_EQ(cat_get_key_by_num(ctx, kKeynumRoot, 0), ctx->common.fs_key);
  EXPECT_EQ(cat_get_key_by_num(ctx, kKeynumScan, 0), nullptr);

  // Eight extents at most reach the node information.
  NodeInfo info;
  ASSERT_EQ(cat_node_info(ctx, 1, &info, FS_INFO_FULL), 0);
  EXPECT_STREQ(info.name, "nine");
  // The count still tells the true number, nine, although only eight extents are passed on. The
  // eighth starts at block 107, which the user's layout turns into 1048576 + 107 * 4096.
  EXPECT_EQ(info.num_data_extents, 9);
  EXPECT_EQ(info.data_extents[7].value(), (1u << 20) + 4096u * 107);
  EXPECT_EQ(info.data_extents[7].length, 4096u);
  EXPECT_EQ(info.rsrc_extents[0].length, 0u);
  ASSERT_EQ(cat_node_info(ctx, 0, &info, FS_INFO_FULL), 0);
  EXPECT_TRUE(info.flags & NodeFlags::kFolder);
  // Only numbers 0 to 3 exist here.
  EXPECT_EQ(cat_node_info(ctx, 99, &info, FS_INFO_FULL), -1);
  (void)x;

  clear_errors();
  // A search by id needs keys sorted by id. These are sorted by parent, so the lookup must refuse
  // even though id 20 exists.
  const std::string log = testing_support::logOf([&] { EXPECT_EQ(cat_get_key_by_id(ctx, 20, 0), nullptr); });
  EXPECT_NE(log.find("cat_get_key_by_id: keys not sorted properly"), std::string::npos);
  EXPECT_TRUE(hasError(158));
  clear_errors();
  EXPECT_EQ(cat_get_key_by_num(ctx, -1, 0), nullptr);
  EXPECT_TRUE(hasError(161));
}

// Asking for the current mode again must keep what is already open; the unchanged pointer shows
// that nothing was loaded a second time. After the refusal of mode 9 the context must still accept
// a valid mode, and moving to the side files closes the keys cache.
TEST_F(StoreTest, ModesAreOpenedOnceAndUnknownOnesRefused) {
  HfsFsContext* ctx = cat.ctx;
  FileRecord* extra = ctx->cat->extra;
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(cat_require_mode(ctx, kCatModeNodes), 0);
  EXPECT_EQ(ctx->cat->extra, extra);
  clear_errors();
  EXPECT_EQ(cat_require_mode(ctx, 9), -15);
  EXPECT_TRUE(hasError(568));
  EXPECT_EQ(cat_require_mode(ctx, kCatModeSideFiles), 0);
  EXPECT_FALSE(blockcache_is_open(ctx->cat->keys_cache));
  EXPECT_EQ(ctx->common.cat_mode, kCatModeSideFiles);
}

// Names and item data are read through windows far smaller than these side files: every
// item reads back right in forward, backward and jumping orders (the last name ends the
// file), and a store written again after browsing is read afresh, never from an old window.
TEST(CatalogStore, ItemDataReadsBackAcrossWindowsAndAfterRewriting) {
  Catalog c;
  auto items = [](const std::string& stem, int64_t sizeBase) {
    std::vector<Item> out = {folder(2, 1, "Vol")};
    for (int i = 0; i < 700; ++i) {
      // Four digits with leading zeros make name order equal to creation order, so item i gets
      // number i + 1 after the folder.
      char name[16];
      std::snprintf(name, sizeof name, "%04d", i);
      out.push_back(file(100 + i, 2, name + std::string(180, stem[static_cast<size_t>(i) % stem.size()]),
                         sizeBase + i));
    }
    return out;
  };
  // The stems differ in letters and length, so data left over from the first round would show in
  // the second. Item 5 ends in b's with size 2005 first, then in z's with size 3005.
  for (const std::string stem : {"ab", "xyz"}) {
    const int64_t sizeBase = stem.size() * 1000;
    c.write(items(stem, sizeBase));
    ASSERT_EQ(cat_sort_by_parent_and_name(c.ctx), 0);
    ASSERT_EQ(cat_require_mode(c.ctx, kCatModeNodes), 0);
    ASSERT_EQ(c.ctx->n_main_keys_total, 701);
    // A failed ASSERT leaves only this lambda, so the loops go on to the other numbers; each
    // message carries the number concerned.
    auto check = [&](int64_t kn) {
      NodeInfo info;
      ASSERT_EQ(cat_node_info(c.ctx, kn, &info, FS_INFO_FULL), 0) << kn;
      if (kn == 0) return;  // the folder
      const int i = static_cast<int>(kn - 1);
      char name[16];
      std::snprintf(name, sizeof name, "%04d", i);
      EXPECT_EQ(std::string(info.name), name + std::string(180, stem[static_cast<size_t>(i) % stem.size()])) << kn;
      EXPECT_EQ(info.data_size, sizeBase + i) << kn;
      EXPECT_EQ(info.id, 100 + i) << kn;
    };
    for (int64_t kn = 0; kn < 701; ++kn) check(kn);
    for (int64_t kn = 700; kn >= 0; --kn) check(kn);
    // Backward inside groups of ten, forward from group to group (as a folder's children
    // can lie), and from both ends in turn.
    for (int64_t base = 0; base < 701; base += 10)
      for (int64_t kn = std::min<int64_t>(base + 9, 700); kn >= base; --kn) check(kn);
    // Visits 0, 700, 1, 699 and so on until the two ends meet at 350.
    for (int64_t k = 0; k < 701; ++k) check(k % 2 ? 700 - k / 2 : k / 2);
    // Browsing is ended before the next round replaces the files.
    ASSERT_EQ(cat_require_mode(c.ctx, kCatModeNone), 0);
  }
}

// Builds a chain of nested folders one level too deep, then the same chain one level shorter, to
// pin down the exact limit. A last catalog checks that children are not listed from keys in the
// wrong order.
TEST(CatalogCaches, RecursionLimitUnknownKeynumsAndUnsortedChildren) {
  Catalog c;
  std::vector<Item> items = {folder(2, 1, "Vol")};
  // The root is at depth 0 and the volume's folder at 1, so folder d100 lies at depth 101.
  for (int64_t depth = 1; depth <= 100; ++depth) items.push_back(folder(100 + depth, depth == 1 ? 2 : 99 + depth, "d"));
  c.write(items);
  ASSERT_EQ(cat_sort_by_parent_and_name(c.ctx), 0);
  // Points the walk at the volume's folder, which sorts first because its parent id is the lowest.
  c.ctx->kn_catalog = 0;
  clear_errors();
  const std::string log = testing_support::logOf([&] { EXPECT_EQ(cat_create_cache(c.ctx), -1); });
  EXPECT_NE(log.find("recursion limit"), std::string::npos);
  EXPECT_TRUE(hasError(513));
  EXPECT_FALSE(std::filesystem::exists(c.dir / "children_cache"));  // a half-built cache is removed

  // With one level less the caches are built; an unknown keynum has no children.
  Catalog ok;
  // Removes the deepest folder, so the chain now ends at depth 100.
  items.pop_back();
  ok.write(items);
  ASSERT_EQ(cat_sort_by_parent_and_name(ok.ctx), 0);
  ok.ctx->max_keynum = ok.ctx->n_main_keys_total - 1;
  ASSERT_EQ(cat_create_cache(ok.ctx), 0);
  ASSERT_EQ(cat_require_mode(ok.ctx, kCatModeNodes), 0);
  ASSERT_NE(ok.ctx->cat->children, nullptr);
  std::vector<int64_t> kids;
  // In parent order the deepest folder comes last and has nothing inside, so its count is 0. The
  // volume's folder at number 0 has exactly one child.
  EXPECT_EQ(cat_get_children_keynums(ok.ctx, ok.ctx->n_main_keys_total - 1, &kids), 0);
  EXPECT_EQ(cat_get_children_keynums(ok.ctx, 0, &kids), 1);
  int code = 0;
  EXPECT_EQ(cat_bits_cache_get(ok.ctx, 1, &code), 0);
  EXPECT_EQ(code, 1);

  // Without a children cache, keys sorted by id cannot list children.
  Catalog byId;
  byId.write({folder(2, 1, "Vol"), file(20, 2, "a")});
  // The children of a folder lie together only when the keys are sorted by parent, so this order
  // has to be refused with an error, not answered with an empty list.
  ASSERT_GE(cat_sort_with_options(byId.ctx, kCatSortById, nullptr, nullptr), 0);
  clear_errors();
  EXPECT_EQ(cat_get_children_keynums(byId.ctx, 0, &kids), -1);
  EXPECT_TRUE(hasError(145));
}

// The keys are read in the order written, since nothing is sorted here: 0 to 2 share id 20, 3 and
// 4 share their first four letters, and 5 and 6 have the same name.
TEST(CatalogSort, KeyOrders) {
  Catalog c;
  Item small = file(20, 2, "a", 10), large = file(20, 2, "b", 99), older = file(20, 2, "c", 10);
  older.date = 5;
  Item x1 = file(30, 3, "abcdX"), x2 = file(31, 3, "abcdY");
  Item same1 = file(40, 4, "same"), same2 = file(41, 4, "same");
  same2.date = 2000;
  c.write({small, large, older, x1, x2, same1, same2});
  // Opens the side files, which the name comparison needs to read full names.
  ASSERT_EQ(cat_require_mode(c.ctx, kCatModeSideFiles), 0);
  auto keys = c.keys();
  // By id: the larger item first, then the later date.
  EXPECT_LT(compare_keys_by_id(nullptr, keys[1].data(), keys[0].data()), 0);
  // Both items hold 10 bytes, so the date decides: 1000 goes before 5.
  EXPECT_LT(compare_keys_by_id(nullptr, keys[0].data(), keys[2].data()), 0);
  EXPECT_EQ(compare_keys_by_id(nullptr, keys[0].data(), keys[0].data()), 0);
  // Equal prefixes and hashes fall back on the full names.
  key_set_hash(keys[3].data(), 7);
  // With both hashes set to 7 and the prefix "abcd" shared, only the fifth letter, X or Y, is left
  // to decide.
  key_set_hash(keys[4].data(), 7);
  EXPECT_LT(compare_key_names(c.ctx, keys[3].data(), keys[4].data()), 0);
  EXPECT_GT(compare_key_names(c.ctx, keys[4].data(), keys[3].data()), 0);
  // Identical names: the newer first.
  EXPECT_LT(compare_key_names(c.ctx, keys[6].data(), keys[5].data()), 0);
  // This comparison is given no context, so it cannot read names, and it puts the same two keys
  // the other way round.
  EXPECT_LT(compare_keys_by_parent(nullptr, keys[5].data(), keys[6].data()), 0);
}

// Where a key order's rank tells two keys apart it must order them as the comparison does:
// signed ids on both sides of zero and beyond 32 bits, names that end inside the compared
// prefix, bytes above 0x7F, and hashes.
TEST(CatalogSort, RanksOrderKeysAsTheComparisons) {
  // The shapes form near-ties. The first two differ only in id and in a byte after the end of the
  // name, which must not count; ids 22 and 25 share the prefix "abc" and differ in hash; two keys
  // share id 20 under different parents.
  struct Shape {
    int64_t id, parent;
    const char prefix[4];
    uint32_t hash;
  } shapes[] = {
      {20, 2, {'a', 'b', 0, 'x'}, 5},   {21, 2, {'a', 'b', 0, 'y'}, 5},   {22, 2, {'a', 'b', 'c', 0}, 1},
      {23, 2, {'\xE9', 't', 0, 0}, 9}, {24, 2, {'z', 0, 0, 0}, 9},       {-7, -3, {'a', 0, 0, 0}, 0},
      {-8, 3, {'a', 0, 0, 0}, 0xFFFFFFFF}, {int64_t{1} << 40, int64_t{1} << 33, {'q', 0, 0, 0}, 3},
      {20, int64_t{1} << 33, {'q', 0, 0, 0}, 4}, {25, 2, {'a', 'b', 'c', 0}, 0},   {26, 2, {'b', 'a', 0, 0}, 7},
  };
  std::vector<std::vector<uint8_t>> keys;
  for (const Shape& s : shapes) {
    std::vector<uint8_t> k(kCatKeySize, 0);
    key_set_id(k.data(), s.id);
    key_set_parent_id(k.data(), s.parent);
    std::memcpy(k.data() + cat_key_field::kPrefix, s.prefix, 4);
    key_set_hash(k.data(), s.hash);
    keys.push_back(k);
  }
  // Each order's rank and comparison are fetched by the same option, so a mismatched pair would
  // show here.
  for (int option : {kCatSortById, kCatSortByParent, kCatSortByName}) {
    const CatSortRank rank = cat_sort_rank_for(option);
    const RecordCompare compare = cat_sort_compare_for(option);
    ASSERT_NE(rank, nullptr);
    for (size_t i = 0; i < keys.size(); ++i) {
      for (size_t j = 0; j < keys.size(); ++j) {
        // A rank is two 64-bit words, the first the more significant; the second counts only when
        // the first words are equal.
        uint64_t a[2], b[2];
        rank(keys[i].data(), a);
        rank(keys[j].data(), b);
        if (a[0] == b[0] && a[1] == b[1]) continue;  // the comparison decides
        const bool before = a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
        // Keys the rank tells apart never reach the comparison's name lookups.
        const int c = compare(nullptr, keys[i].data(), keys[j].data());
        EXPECT_EQ(before, c < 0) << "order " << option << ": " << i << " vs " << j;
        // A rank may leave a tie open, but it must not separate keys that the comparison calls
        // equal.
        EXPECT_NE(c, 0) << "order " << option << ": " << i << " vs " << j;
      }
    }
  }
}

// An extent record of four blocks whose fork field stays zero; only the file and first block vary.
std::vector<uint8_t> extentRecord(uint32_t file, uint32_t first) {
  std::vector<uint8_t> r(kCatExtentSize, 0);
  write_le32(r.data(), file);
  write_le32(r.data() + 4, first);
  r[12] = 1;
  write_le32(r.data() + 19, 4);
  return r;
}

// Checks three things: how densely the index is filled, how repeated extents are removed, and
// where an index search starts.
TEST(CatalogSort, OverflowExtentsFilterAndIndex) {
  struct Case {
    int records;
    // Up to 63 records each get an entry of their own. With 640 the step is 10, which gives 64
    // entries.
    int expectStride, expectEntries;
  } cases[] = {{0, 0, 0}, {63, 1, 63}, {640, 10, 64}};
  for (const Case& k : cases) {
    Catalog c;
    ASSERT_EQ(cat_require_mode(c.ctx, kCatModeCreate), 0);
    // File ids are written from highest to lowest, so the sort has to reverse them. Afterwards
    // they run from 1 up to the number of records.
    for (int i = 0; i < k.records; ++i) ASSERT_EQ(cat_write_ext(c.ctx, extentRecord(static_cast<uint32_t>(k.records - i), 0).data()), 0);
    cat_end_access(c.ctx);
    ASSERT_EQ(cat_sort_overflow_extents(c.ctx), 0);
    EXPECT_EQ(c.ctx->n_ext_index, k.expectEntries) << k.records;
    if (k.records > 0) {
      const auto& idx = c.ctx->cat->ext_index;
      // An entry carries the last key of its group: with a step of 10 the first group ends at file
      // 10, so its key equals the step.
      EXPECT_EQ(idx[0].key, k.expectStride);
      EXPECT_EQ(idx.back().key, k.records);
      EXPECT_EQ(ext_index_lookup(idx.data(), static_cast<int>(idx.size()), 1), -1);
      EXPECT_EQ(ext_index_lookup(idx.data(), static_cast<int>(idx.size()), k.records + 1), 0);
    }
  }

  // A single record has nothing to be compared with, and filtering must leave the file byte for
  // byte the same.
  Catalog one;
  ASSERT_EQ(cat_require_mode(one.ctx, kCatModeCreate), 0);
  ASSERT_EQ(cat_write_ext(one.ctx, extentRecord(5, 0).data()), 0);
  cat_end_access(one.ctx);
  const std::string before = testing_support::readFile(one.dir / "extents");
  ASSERT_EQ(cat_filter_overflow_extents(one.ctx), 0);
  EXPECT_EQ(testing_support::readFile(one.dir / "extents"), before);

  Catalog three;
  ASSERT_EQ(cat_require_mode(three.ctx, kCatModeCreate), 0);
  // Three identical records shrink to one, and the record at block 8 stays, so four become two.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cat_write_ext(three.ctx, extentRecord(5, 0).data()), 0);
  ASSERT_EQ(cat_write_ext(three.ctx, extentRecord(5, 8).data()), 0);
  cat_end_access(three.ctx);
  const std::string log = testing_support::logOf([&] { ASSERT_EQ(cat_filter_overflow_extents(three.ctx), 0); });
  EXPECT_NE(log.find("Filtered overflow extents: 4 --> 2"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(three.dir / "extents"), 2 * kCatExtentSize);

  // The index search on a hand-made index with repeated keys.
  const KeyIndexEntry idx[] = {{10, 31}, {20, 63}, {20, 95}, {30, 100}};
  // The result is the last entry whose key is below the one sought, or -1 if there is none. For 20
  // that is entry 0, since the run of 20s may begin in the group right after it; for 25 it is
  // entry 2. An empty index and a key past the last entry both give 0.
  EXPECT_EQ(ext_index_lookup(idx, 0, 5), 0);
  EXPECT_EQ(ext_index_lookup(idx, 4, 31), 0);
  EXPECT_EQ(ext_index_lookup(idx, 4, 10), -1);
  EXPECT_EQ(ext_index_lookup(idx, 4, 20), 0);
  EXPECT_EQ(ext_index_lookup(idx, 4, 25), 2);
}

// First checks which files and forks enter the list of matching names, then how votes become a
// ranked list of layouts.
TEST(CatalogLists, MatchingNamesAndLayouts) {
  Catalog c;
  Item withRsrc = file(24, 2, "Icon", 0);
  withRsrc.rsrc = 800;
  withRsrc.extents = {{7, 1}};
  // No extent counts as data, so the one at block 7 belongs to the resource fork. The next file
  // keeps its extent as data, so its resource fork has no known start and is listed with -1.
  withRsrc.dataExtents = 0;
  Item rsrcOnly = file(25, 2, "other.txt", 0);
  rsrcOnly.rsrc = 900;
  c.write({folder(2, 1, "Vol"), file(20, 2, "a.jpg", 5000), file(21, 2, "a.JPG", 5000), file(22, 2, "jpg", 5000),
           file(23, 2, "small.jpg", 10), withRsrc, rsrcOnly});
  ASSERT_EQ(cat_sort_by_parent_and_name(c.ctx), 0);
  // Of the four names with jpg in them only a.jpg may be listed: a.JPG differs in case, "jpg"
  // lacks the dot, and small.jpg has just 10 bytes.
  const int64_t n = cat_make_matching_name_list(c.ctx, {"*.jpg", "Icon"}, "matches", 100, 1);
  const std::string bytes = testing_support::readFile(c.dir / "matches");
  ASSERT_EQ(bytes.size(), static_cast<size_t>(n) * 32);
  std::vector<std::string> found;
  // Each 32-byte record is read as key number at byte 0, fork at 8 (1 for resource) and start
  // block at 16.
  for (size_t at = 0; at < bytes.size(); at += 32) {
    const auto* rec = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    char name[256];
    cat_get_name(c.ctx, cat_get_key_by_num(c.ctx, static_cast<int64_t>(read_le64(rec)), 0), name, sizeof name);
    found.push_back(std::string(name) + ":" + std::to_string(rec[8]) + ":" +
                    std::to_string(static_cast<int64_t>(read_le64(rec + 16))));
  }
  // Sorted by name so that the check does not depend on the order of the list.
  std::sort(found.begin(), found.end());
  // Icon matches by its whole name but has no data worth listing; its resource fork and
  // the other file's are listed with or without a matching name.
  EXPECT_EQ(found, (std::vector<std::string>{"Icon:1:7", "a.jpg:0:200", "other.txt:1:-1"}));

  // The upper 16 bits hold the number of samples and the lower 16 the hits: 100 of 100 gives 100
  // percent, and 3 of 10 gives 30.
  abl_add_k2_bs_offset(c.ctx->abl_table, "Quickscan", 100u << 16 | 100, 4096, 8192);
  abl_add_k2_bs(c.ctx->abl_table, "HFSP BS histogram primary", 10u << 16 | 3, 512);
  const auto layouts = abl_layout_list(c.ctx);
  ASSERT_EQ(layouts.size(), 3u);
  EXPECT_EQ(layouts[0].percent, 100);
  EXPECT_STREQ(layouts[0].offset_sources, "Quickscan");
  EXPECT_EQ(layouts[1].percent, 30);
  // The third layout has no votes: it is the block size and offset that the Catalog constructor
  // set, listed last with 0 percent.
  EXPECT_EQ(layouts[2].block_size, 4096);
  EXPECT_EQ(layouts[2].offset, 1 << 20);
  EXPECT_EQ(layouts[2].percent, 0);
}

}  // namespace
