// Catalog node parsing, fork copies and recovery of the HFS scanner on nodes and catalogs
// built in the test: which records become items and how, which are skipped, how a fork
// whose extents do not cover its size is reported, and how hard links are recovered.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_extents.h"
#include "backend/filesystems/hfs/hfs_nodes.h"
#include "backend/filesystems/hfs/hfs_recovery.h"
#include "backend/scan_store/fs_context.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "common/byte_order.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

using hfs_test::Catalog;

void be16(std::vector<uint8_t>& v, size_t at, uint32_t x) { write_be16(v.data() + at, static_cast<uint16_t>(x)); }
void be32(std::vector<uint8_t>& v, size_t at, uint32_t x) { write_be32(v.data() + at, x); }

// An HFS+ catalog key of parent and a name given as UTF-16 units.
std::vector<uint8_t> key(uint32_t parent, const std::u16string& name) {
  std::vector<uint8_t> k(8 + 2 * name.size());
  be16(k, 0, static_cast<uint32_t>(k.size() - 2));
  be32(k, 2, parent);
  be16(k, 6, static_cast<uint32_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) be16(k, 8 + 2 * i, name[i]);
  return k;
}

std::vector<uint8_t> folderData(uint32_t id) {
  std::vector<uint8_t> d(88);
  be16(d, 0, 1);
  be32(d, 8, id);
  return d;
}

std::vector<uint8_t> fileData(uint32_t id, uint64_t size, std::vector<std::pair<uint32_t, uint32_t>> extents) {
  std::vector<uint8_t> d(248);
  be16(d, 0, 2);
  be32(d, 8, id);
  be32(d, 88, static_cast<uint32_t>(size >> 32));
  be32(d, 92, static_cast<uint32_t>(size));
  for (size_t i = 0; i < extents.size(); ++i) {
    be32(d, 104 + 8 * i, extents[i].first);
    be32(d, 108 + 8 * i, extents[i].second);
  }
  return d;
}

// A node of 4096 bytes of the given kind holding the records (key, data) in order.
std::vector<uint8_t> node(uint8_t kind, const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>& records) {
  std::vector<uint8_t> n(4096);
  n[8] = kind;
  be16(n, 10, static_cast<uint32_t>(records.size()));
  size_t at = 14;
  for (size_t i = 0; i < records.size(); ++i) {
    be16(n, 4096 - 2 - 2 * i, static_cast<uint32_t>(at));
    std::memcpy(n.data() + at, records[i].first.data(), records[i].first.size());
    at += records[i].first.size();
    at += at & 1;
    std::memcpy(n.data() + at, records[i].second.data(), records[i].second.size());
    at += records[i].second.size();
  }
  be16(n, 4096 - 2 - 2 * records.size(), static_cast<uint32_t>(at));
  return n;
}

// A catalog in creation mode over a medium of 1 MiB + 16 KiB of known bytes.
struct Parsing {
  Catalog cat;
  Media* media = nullptr;
  std::string bytes;
  Parsing() {
    bytes.resize((1 << 20) + 16384);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    testing_support::writeFile(cat.dir / "medium", bytes);
    media = media_new_with_file((cat.dir / "medium").c_str());
    cat.ctx->common.media = media;
    EXPECT_EQ(hfs_set_work_mode(cat.ctx, kWorkCreate), 0);
  }
  ~Parsing() {
    hfs_close_work_files(cat.ctx);
    cat.ctx->common.media = nullptr;
    media_free(&media);
  }
  // The items written, by name, with their keys.
  std::map<std::string, std::vector<uint8_t>> items() {
    hfs_close_work_files(cat.ctx);
    const std::string names = testing_support::readFile(cat.dir / "names");
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& k : cat.keys()) {
      const size_t at = static_cast<size_t>(key_name_offset(k.data()));
      out[names.substr(at + 1, static_cast<uint8_t>(names[at]))] = k;
    }
    return out;
  }
};

TEST(HfsNodes, LeafRecordsBecomeItemsOrAreSkipped) {
  Parsing p;
  std::vector<uint8_t> badKey = key(2, u"bad");
  be16(badKey, 0, 5);  // a key length below 6: the record is skipped, not the node
  std::vector<uint8_t> fileThread(20);
  be16(fileThread, 0, 4);
  std::vector<uint8_t> unknown(20);
  be16(unknown, 0, 7);
  const auto leaf = node(kHfsNodeLeaf, {
      {key(2, u".HFS+ Private Directory Data\r"), folderData(20)},
      {badKey, folderData(21)},
      {key(2, u"iNode123"), fileData(22, 10, {{100, 1}})},
      {key(2, u"iNode0"), fileData(23, 10, {{101, 1}})},
      {key(2, u"iNodex"), fileData(24, 10, {{102, 1}})},
      {key(2, u"a/b"), fileData(25, 10, {{103, 1}})},
      {key(2, u"Cafe\u0301"), fileData(26, 10, {{104, 1}})},  // NFD on disk
      {key(2, u"too big"), fileData(27, (1 << 20) + 16385, {{105, 300}})},
      {key(2, u"start zero"), fileData(28, 10, {{0, 5}})},
      {key(2, u"thread"), fileThread},
      {key(2, u"unknown"), unknown},
  });
  ASSERT_EQ(parse_hfsp_cat_node(p.cat.ctx, leaf.data(), 4096, 0), 0);
  const auto items = p.items();
  EXPECT_EQ(items.size(), 6u);
  ASSERT_TRUE(items.count(".HFS+ Private Directory Data"));
  EXPECT_TRUE(key_flags(items.at(".HFS+ Private Directory Data").data()) & kKeyHidden);
  ASSERT_TRUE(items.count("iNode123"));
  EXPECT_TRUE(key_flags(items.at("iNode123").data()) & kKeyInode);
  EXPECT_EQ(key_link(items.at("iNode123").data()), 123);
  EXPECT_FALSE(key_flags(items.at("iNode0").data()) & kKeyInode);
  EXPECT_FALSE(key_flags(items.at("iNodex").data()) & kKeyInode);
  EXPECT_TRUE(items.count("a:b"));
  EXPECT_TRUE(items.count("Caf\xC3\xA9"));
  EXPECT_FALSE(items.count("too big"));
  EXPECT_FALSE(items.count("start zero"));
}

// Names are stored in NFC and cut to whole characters within 255 bytes, plain ASCII or not.
TEST(HfsNodes, Utf16NamesAreNormalizedAndCut) {
  auto be = [](const std::u16string& text) {
    std::vector<uint8_t> out;
    for (char16_t c : text) {
      out.push_back(static_cast<uint8_t>(c >> 8));
      out.push_back(static_cast<uint8_t>(c & 0xFF));
    }
    return out;
  };
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"file number 7.txt", "file number 7.txt"},
      {std::u16string(300, u'a'), std::string(255, 'a')},
      {u"Cafe\u0301", "Caf\xC3\xA9"},                                 // decomposed: composed
      {u"abc\u00E9", "abc\xC3\xA9"},                                  // ASCII, then not
      {std::u16string(254, u'a') + u"\u00E9", std::string(254, 'a')},  // no half character
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> units = be(c.in);
    EXPECT_EQ(hfs_utf16be_name(units.data(), static_cast<int>(c.in.size())), c.out);
  }
}

TEST(HfsNodes, OnlyLeafNodesAreParsedAndBadHeadersRefused) {
  Parsing p;
  const auto index = node(kHfsNodeIndex, {{key(2, u"x"), folderData(30)}});
  EXPECT_EQ(parse_hfsp_cat_node(p.cat.ctx, index.data(), 4096, 0), 0);
  auto bad = index;
  bad[8] = 7;  // no such node kind
  EXPECT_EQ(parse_hfsp_cat_node(p.cat.ctx, bad.data(), 4096, 0), -1);
  auto many = index;
  be16(many, 10, 3000);  // more offsets than the node holds
  EXPECT_EQ(parse_hfsp_cat_node(p.cat.ctx, many.data(), 4096, 0), -1);
  EXPECT_TRUE(p.items().empty());
}

TEST(HfsExtents, ForkOffsetsThroughExtents) {
  const HfsExtent two[] = {{10, 2}, {20, 1}};
  const HfsExtent zeroStart[] = {{0, 2}};
  struct Case {
    int64_t offset;
    const HfsExtent* extents;
    int n;
    bool hfsPlus;
    int64_t expected;
  } cases[] = {
      {0, two, 2, true, 10 * 512},
      {700, two, 2, true, 10 * 512 + 700},
      {1024, two, 2, true, 20 * 512},        // the first byte of the second extent
      {1536, two, 2, true, -1},              // exactly at the end of the last extent
      {0, zeroStart, 1, true, -1},           // no HFS+ file owns block 0
      {600, zeroStart, 1, false, 600},       // an HFS file may (the extents file does)
  };
  for (const Case& c : cases)
    EXPECT_EQ(hfs_extent_offset(c.offset, 512, c.extents, c.n, c.hfsPlus), c.expected) << c.offset;
}

TEST(HfsExtents, AForkIsCopiedWholeOrReportedMissing) {
  Parsing p;
  // The builder's layout: 4096-byte blocks, block 0 at 1 MiB.
  const std::string& medium = p.bytes;
  const auto block = [&](int b) { return medium.substr((1 << 20) + 4096 * static_cast<size_t>(b), 4096); };
  struct Case {
    const char* name;
    int64_t size;
    std::vector<std::pair<uint32_t, uint32_t>> extents;
    int status;
    std::string expected;
  } cases[] = {
      {"two extents", 8000, {{0, 1}, {2, 1}}, 0, block(0) + block(2).substr(0, 3904)},
      {"extents end before the size", 8192, {{1, 1}}, -35, block(1)},
      {"beyond the medium", 100, {{9, 1}}, -18, ""},
  };
  for (const Case& c : cases) {
    uint8_t k[kCatKeySize] = {};
    uint8_t e[kCatExtraSize] = {};
    key_set_id(k, 40);
    write_le64(e + cat_extra_field::kDataSize, static_cast<uint64_t>(c.size));
    e[cat_extra_field::kDataExtents] = static_cast<uint8_t>(c.extents.size());
    for (size_t i = 0; i < c.extents.size(); ++i)
      extra_set_extent(e, static_cast<int>(i), c.extents[i].first, c.extents[i].second);
    std::string out;
    int error = 0;
    const int st = hfs_copy_fork(
        p.cat.ctx, [&](const uint8_t* d, uint32_t n) { out.append(reinterpret_cast<const char*>(d), n); return true; },
        k, e, 0, c.name, &error, false);
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_EQ(error, c.status == 0 ? 0 : 1) << c.name;
    EXPECT_TRUE(out == c.expected) << c.name << ": " << out.size() << " bytes";
  }
  // Without its medium a fork is not read, and that is no success.
  uint8_t k[kCatKeySize] = {};
  uint8_t e[kCatExtraSize] = {};
  write_le64(e + cat_extra_field::kDataSize, 10);
  e[cat_extra_field::kDataExtents] = 1;
  extra_set_extent(e, 0, 0, 1);
  Media* held = p.cat.ctx->common.media;
  p.cat.ctx->common.media = nullptr;
  int error = 0;
  EXPECT_EQ(hfs_copy_fork(p.cat.ctx, [](const uint8_t*, uint32_t) { return true; }, k, e, 0, "x", &error, false), -7);
  EXPECT_EQ(error, 1);
  p.cat.ctx->common.media = held;
}

}  // namespace

namespace {

// Two hard links to one inode recovered into one destination become one file with two
// names, and so does the AppleDouble companion of its resource fork (over 64 KiB, which no
// attribute holds); a second destination gets its own copy; a person's file where a folder
// goes stays as it was, and the folder takes a free name.
TEST(HfsRecovery, HardLinksShareOneCopyPerDestination) {
  Catalog cat;
  std::string medium(2 << 20, '\0');
  for (size_t i = 0; i < medium.size(); ++i) medium[i] = static_cast<char>(i * 13 + i / 512);
  testing_support::writeFile(cat.dir / "medium", medium);
  Media* media = media_new_with_file((cat.dir / "medium").c_str());
  cat.ctx->common.media = media;
  using hfs_test::file;
  using hfs_test::folder;
  std::vector<hfs_test::Item> items = {folder(2, 1, "Vol"), folder(18, 2, "HFS+ Private Data"),
                                       file(19, 18, "iNode123", 5000), file(20, 2, "a", 0), file(21, 2, "b", 0)};
  items[2].flags |= kKeyInode;
  items[2].link = 123;
  items[2].rsrc = 70000;
  items[2].extents = {{190, 2}, {200, 18}};
  items[2].dataExtents = 1;
  for (int i : {3, 4}) {
    items[static_cast<size_t>(i)].flags |= kKeyHardLink;
    items[static_cast<size_t>(i)].link = 123;
  }
  cat.write(items);
  ASSERT_EQ(hfs_postprocess(cat.ctx), 0);
  const std::string expected = medium.substr((1 << 20) + 190 * 4096, 5000);
  const std::string fork = medium.substr((1 << 20) + 200 * 4096, 70000);
  // In the second destination a file stands where the volume's folder goes: it is neither
  // moved, written through nor entered; the folder becomes "Vol-01".
  std::filesystem::create_directories(cat.dir / "two");
  testing_support::writeFile(cat.dir / "two" / "Vol", "in the way");
  for (const char* name : {"one", "two"}) {
    const std::filesystem::path dest = cat.dir / name;
    const std::string vol = std::string(name) == "two" ? "Vol-01" : "Vol";
    RecoverSettings settings;
    settings.destination = norvale::u8string(dest.string());
    char written[1024] = {};
    ASSERT_EQ(cat_recover_node(cat.ctx, kKeynumCatalog, &settings, written, sizeof written), 0) << name;
    struct stat a {}, b {};
    ASSERT_EQ(stat((dest / vol / "a").c_str(), &a), 0);
    ASSERT_EQ(stat((dest / vol / "b").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << name;
    EXPECT_EQ(testing_support::readFile(dest / vol / "a"), expected) << name;
    EXPECT_EQ(testing_support::readFile(dest / vol / "HFS+ Private Data" / "iNode123"), expected) << name;
    ASSERT_EQ(stat((dest / vol / "._a").c_str(), &a), 0) << name;
    ASSERT_EQ(stat((dest / vol / "._b").c_str(), &b), 0) << name;
    EXPECT_EQ(a.st_ino, b.st_ino) << name;
    const auto companion = testing_support::parseAppleDouble(testing_support::readFile(dest / vol / "._a"));
    ASSERT_TRUE(companion && companion->fork) << name;
    EXPECT_EQ(*companion->fork, fork) << name;
  }
  struct stat one {}, two {};
  ASSERT_EQ(stat((cat.dir / "one" / "Vol" / "a").c_str(), &one), 0);
  ASSERT_EQ(stat((cat.dir / "two" / "Vol-01" / "a").c_str(), &two), 0);
  EXPECT_NE(one.st_ino, two.st_ino);
  EXPECT_EQ(testing_support::readFile(cat.dir / "two" / "Vol"), "in the way");
  hfs_close_work_files(cat.ctx);
  cat.ctx->common.media = nullptr;
  media_free(&media);
}

// A resource fork on blocks that an older file's resource fork claims, or one whose own
// extents overlap, is not the file's: the file is written, its fork left out and reported; the
// older file and one on blocks of its own keep theirs.
TEST(HfsRecovery, ResourceForksOnClaimedBlocksAreLeftOutAndReported) {
  Catalog cat;
  std::string medium(2 << 20, '\0');
  for (size_t i = 0; i < medium.size(); ++i) medium[i] = static_cast<char>(i * 7 + i / 509);
  testing_support::writeFile(cat.dir / "medium", medium);
  Media* media = media_new_with_file((cat.dir / "medium").c_str());
  cat.ctx->common.media = media;
  using hfs_test::file;
  using hfs_test::folder;
  std::vector<hfs_test::Item> items = {folder(2, 1, "Vol"), file(20, 2, "older", 100), file(21, 2, "newer", 100),
                                       file(22, 2, "itself", 100), file(23, 2, "apart", 100)};
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> extents = {
      {{190, 1}, {200, 2}}, {{191, 1}, {200, 1}}, {{192, 1}, {210, 2}, {211, 2}}, {{193, 1}, {220, 2}}};
  for (size_t i = 0; i < extents.size(); ++i) {
    items[i + 1].rsrc = 3000;
    items[i + 1].extents = extents[i];
    items[i + 1].dataExtents = 1;
  }
  items[3].rsrc = 12000;  // over its first extent: its second lies inside the first
  cat.write(items);
  ASSERT_EQ(hfs_postprocess(cat.ctx), 0);
  const std::filesystem::path dest = cat.dir / "out";
  RecoverFailures failures;
  RecoverSettings settings;
  settings.destination = norvale::u8string(dest.string());
  settings.failures = &failures;
  char written[1024] = {};
  EXPECT_NE(cat_recover_node(cat.ctx, kKeynumCatalog, &settings, written, sizeof written), 0);
  std::map<std::string, std::string> failed;
  for (const RecoverFailure& f : failures.listed) failed[std::filesystem::path(f.path).filename()] = f.left_out;
  EXPECT_EQ(failed, (std::map<std::string, std::string>{{"itself", "resource fork"}, {"newer", "resource fork"}}));
  // A fork is on the file as its attribute or in its companion, never for the damaged ones.
  const auto forkOf = [&](const char* name) {
    const std::filesystem::path path = dest / "Vol" / name;
    std::string value(70000, '\0');
    const ssize_t n = getxattr(path.c_str(), "user.com.apple.ResourceFork", value.data(), value.size());
    if (n >= 0) return value.substr(0, static_cast<size_t>(n));
    const auto companion = testing_support::parseAppleDouble(
        testing_support::readFile(dest / "Vol" / (std::string("._") + name)));
    return companion && companion->fork ? *companion->fork : std::string();
  };
  EXPECT_EQ(forkOf("older"), medium.substr((1 << 20) + 200 * 4096, 3000));
  EXPECT_EQ(forkOf("apart"), medium.substr((1 << 20) + 220 * 4096, 3000));
  EXPECT_EQ(forkOf("newer"), "");
  EXPECT_EQ(forkOf("itself"), "");
  for (const char* name : {"older", "newer", "itself", "apart"})
    EXPECT_EQ(testing_support::readFile(dest / "Vol" / name).size(), 100u) << name;
  hfs_close_work_files(cat.ctx);
  cat.ctx->common.media = nullptr;
  media_free(&media);
}

}  // namespace

namespace {

// Symbolic links come back as links when their text is a usable target; an empty text is
// skipped with a warning, an impossible length fails the item and nothing is followed.
TEST(HfsRecovery, SymbolicLinksFromTheirDataFork) {
  Catalog cat;
  std::string medium(2 << 20, '\0');
  const std::string text = "../elsewhere/target";
  medium.replace((1 << 20) + 10 * 4096, text.size(), text);
  testing_support::writeFile(cat.dir / "medium", medium);
  Media* media = media_new_with_file((cat.dir / "medium").c_str());
  cat.ctx->common.media = media;
  ASSERT_EQ(hfs_set_work_mode(cat.ctx, kWorkCreate), 0);
  ASSERT_EQ(cat.add(hfs_test::folder(2, 1, "Vol")), 0);
  struct Link {
    const char* name;
    int64_t size;
    uint32_t block;
  } links[] = {{"good", static_cast<int64_t>(text.size()), 10}, {"empty", 1, 11}, {"too long", 5000, 12}};
  uint32_t id = 30;
  for (const Link& l : links) {
    uint8_t k[kCatKeySize] = {};
    uint8_t e[kCatExtraSize] = {};
    key_set_id(k, id++);
    key_set_parent_id(k, 2);
    key_set_flags(k, kKeySymlink);
    write_le64(e + cat_extra_field::kDataSize, static_cast<uint64_t>(l.size));
    e[cat_extra_field::kMode] = 0xFF;
    e[cat_extra_field::kMode + 1] = 0xA1;  // 0120777: a symbolic link
    e[cat_extra_field::kDataExtents] = 2;
    extra_set_extent(e, 0, l.block, 1);
    extra_set_extent(e, 1, l.block + 20, 1);
    ASSERT_EQ(cat_write_node(cat.ctx, l.name, k, e), 0);
  }
  hfs_close_work_files(cat.ctx);
  ASSERT_EQ(hfs_postprocess(cat.ctx), 0);
  const std::filesystem::path dest = cat.dir / "out";
  RecoverSettings settings;
  settings.destination = norvale::u8string(dest.string());
  char written[1024] = {};
  EXPECT_EQ(cat_recover_node(cat.ctx, kKeynumCatalog, &settings, written, sizeof written), -36);
  EXPECT_TRUE(std::filesystem::is_symlink(dest / "Vol" / "good"));
  EXPECT_EQ(std::filesystem::read_symlink(dest / "Vol" / "good").string(), text);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest / "Vol" / "empty")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest / "Vol" / "too long")));
  hfs_close_work_files(cat.ctx);
  cat.ctx->common.media = nullptr;
  media_free(&media);
}

}  // namespace
