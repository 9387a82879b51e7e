// The HFS+ attributes B-tree's leaf records as they reach the attribute store (inline and
// fork-data values, fork data continued in extents records, hostile keys, names and lengths), and the compression header of
// compressed files read back through the store.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_attributes.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/hfs_xattr_store.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "common/storage.h"
#include "common/byte_order.h"
#include "tests/support/log_capture.h"
#include "tests/support/owned_media.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::OwnedMedia;

constexpr int32_t kNodeSize = 512;
constexpr int64_t kNodeAt = 4096;       // where the node lies in the medium
constexpr int32_t kBlockSize = 512;     // allocation blocks from byte 0
constexpr uint32_t kForkBlock = 10;     // a fork-data value's block
const std::string kForkValue = "fork-data attribute value";

void be16(std::vector<uint8_t>& v, size_t at, uint32_t x) { write_be16(v.data() + at, static_cast<uint16_t>(x)); }
void be32(std::vector<uint8_t>& v, size_t at, uint32_t x) { write_be32(v.data() + at, x); }

// A key of file id and an ASCII name; keyLength overrides the stored key length (0: its
// own), units the stored name length (-1: the name's).
std::vector<uint8_t> attrKey(uint32_t id, const std::string& name, int keyLength = 0, int units = -1) {
  std::vector<uint8_t> k(14 + 2 * name.size());
  be16(k, 0, keyLength ? static_cast<uint32_t>(keyLength) : static_cast<uint32_t>(k.size() - 2));
  be32(k, 4, id);
  be16(k, 12, units < 0 ? static_cast<uint32_t>(name.size()) : static_cast<uint32_t>(units));
  for (size_t i = 0; i < name.size(); ++i) be16(k, 14 + 2 * i, static_cast<uint8_t>(name[i]));
  return k;
}

std::vector<uint8_t> inlineRecord(uint32_t id, const std::string& name, const std::string& value,
                                  int64_t claimed = -1) {
  std::vector<uint8_t> r = attrKey(id, name);
  const size_t data = r.size();
  r.resize(data + 16 + value.size());
  be32(r, data, 0x10);
  be32(r, data + 12, claimed < 0 ? static_cast<uint32_t>(value.size()) : static_cast<uint32_t>(claimed));
  std::memcpy(r.data() + data + 16, value.data(), value.size());
  return r;
}

std::vector<uint8_t> forkRecord(uint32_t id, const std::string& name, uint64_t size, uint32_t start,
                                uint32_t count, uint32_t type = 0x20) {
  std::vector<uint8_t> r = attrKey(id, name);
  const size_t data = r.size();
  r.resize(data + 8 + 80);
  be32(r, data, type);
  be32(r, data + 8 + 4, static_cast<uint32_t>(size));
  be32(r, data + 8 + 16, start);
  be32(r, data + 8 + 20, count);
  return r;
}

// A leaf node holding the records in order (offset table at its end).
std::vector<uint8_t> leafNode(const std::vector<std::vector<uint8_t>>& records, uint32_t next = 0) {
  std::vector<uint8_t> n(kNodeSize, 0);
  be32(n, 0, next);
  n[8] = 0xFF;
  be16(n, 10, static_cast<uint32_t>(records.size()));
  size_t at = 14;
  for (size_t i = 0; i < records.size(); ++i) {
    be16(n, kNodeSize - 2 - 2 * i, static_cast<uint32_t>(at));
    std::memcpy(n.data() + at, records[i].data(), std::min(records[i].size(), kNodeSize - at));
    at += records[i].size();
  }
  be16(n, kNodeSize - 2 - 2 * records.size(), static_cast<uint32_t>(std::min<size_t>(at, kNodeSize)));
  return n;
}

class AttributesTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder = storage_new(nullptr, dir.str().c_str());
    ASSERT_NE(folder, nullptr);
  }
  void TearDown() override { storage_free(&folder); }

  // Parses node into a new store over a medium holding it at kNodeAt and the fork value at
  // kForkBlock: the records kept, the parser's result in *status.
  int parse(const std::vector<uint8_t>& node, int* status = nullptr, uint32_t* next = nullptr, int64_t volumeEnd = 0) {
    std::string medium(8192, '\0');
    std::memcpy(medium.data() + kNodeAt, node.data(), node.size());
    std::memcpy(medium.data() + kForkBlock * kBlockSize, kForkValue.data(), kForkValue.size());
    mediumPath = dir.path() / "medium.img";
    testing_support::writeFile(mediumPath, medium);
    HfsAttrs* writer = hfs_attrs_new(folder, kHfsAttrsWrite);
    EXPECT_NE(writer, nullptr);
    int kept = -1;
    const int st = parse_hfsp_attr_node(writer, HfsAttrVolume{kBlockSize, 0, 8192, {}, volumeEnd}, node.data(),
                                        kNodeSize, kNodeAt, next, &kept);
    if (status) *status = st;
    hfs_attrs_destroy(writer);
    return kept;
  }

  // The damage the store lists for each attribute of the item.
  std::map<std::string, int> damage(int64_t id) {
    HfsAttrs* reader = hfs_attrs_new(folder, kHfsAttrsRead);
    std::vector<HfsAttrEntry> list;
    if (reader) hfs_attrs_list(reader, id, &list);
    hfs_attrs_destroy(reader);
    std::map<std::string, int> out;
    for (const HfsAttrEntry& e : list) out[e.name] = e.damage;
    return out;
  }

  std::vector<HfsAttr> read(int64_t id) {
    OwnedMedia media(media_new_with_path(mediumPath.c_str()));
    HfsAttrs* reader = hfs_attrs_new(folder, kHfsAttrsRead);
    std::vector<HfsAttr> list;
    if (reader && media.get()) hfs_attrs_retrieve(media.get(), reader, id, &list);
    hfs_attrs_destroy(reader);
    return list;
  }

  testing_support::TempDir dir;
  std::filesystem::path mediumPath;
  storage* folder = nullptr;
};

// A record is kept when whole; a fork-data record whose fork the medium cannot hold (its
// extents short of its size, past or across the volume's end, at block 0, a size over what an
// attribute is read to) is kept marked damaged with the size it claims, no bytes read, so that
// its file is reported without it.
TEST_F(AttributesTest, LeafRecordsReachTheStoreOnlyWhenWhole) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    std::string value;  // expected of "a" on item 7; empty: nothing kept
    int64_t damaged = 0;  // else: kept damaged, listed with this length
    int64_t volumeEnd = 0;  // where the volume ends, when before the medium's end
  };
  std::vector<uint8_t> longKey = inlineRecord(7, "a", "v");
  be16(longKey, 0, 267);
  std::vector<uint8_t> shortKey = inlineRecord(7, "a", "v");
  be16(shortKey, 0, 11);
  std::vector<uint8_t> nameBeyondKey = inlineRecord(7, "a", "value");
  be16(nameBeyondKey, 12, 40);
  const std::vector<Case> cases = {
      {"inline value", inlineRecord(7, "a", "inline value"), "inline value"},
      {"fork data in one extent", forkRecord(7, "a", kForkValue.size(), kForkBlock, 1), kForkValue},
      {"fork data past its first extent", forkRecord(7, "a", 2 * kBlockSize + 1, kForkBlock, 2), "",
       2 * kBlockSize + 1},
      {"fork data across the medium's end", forkRecord(7, "a", 600, 15, 2), "", 600},
      {"fork data past the medium's end", forkRecord(7, "a", 600, 40, 1), "", 600},
      {"fork data at block 0", forkRecord(7, "a", 10, 0, 1), "", 10},
      {"fork data past the volume's end, inside the medium",
       forkRecord(7, "a", kForkValue.size(), kForkBlock, 1), "", static_cast<int64_t>(kForkValue.size()),
       kForkBlock * kBlockSize},
      {"fork data of 60 MiB over one block", forkRecord(7, "a", 60u << 20, kForkBlock, 1), "", 60 << 20},
      {"fork data of 4 GiB", forkRecord(7, "a", 0xFFFFF000u, kForkBlock, 1), "", 0xFFFFF000u},
      {"extents record", forkRecord(7, "a", 10, kForkBlock, 1, 0x30), ""},
      {"unknown record type", forkRecord(7, "a", 10, kForkBlock, 1, 0x40), ""},
      {"key length over 266", longKey, ""},
      {"key length under 12", shortKey, ""},
      {"name length 0", inlineRecord(7, "", "v"), ""},
      {"name length 128", inlineRecord(7, std::string(128, 'a'), "v"), ""},
      {"name longer than its key", nameBeyondKey, ""},
      {"value length equal to the record", inlineRecord(7, "a", "v", 36), ""},
      {"value past the node", inlineRecord(7, "a", "v", 400), ""},
      {"value length near 4 GiB", inlineRecord(7, "a", "v", 0xFFFFFFF0u), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir.path() / "attrs.db");
    int status = -9;
    EXPECT_EQ(parse(leafNode({c.record}), &status, nullptr, c.volumeEnd), c.value.empty() && c.damaged == 0 ? 0 : 1);
    EXPECT_EQ(status, 0);
    const std::vector<HfsAttr> got = read(7);
    if (c.damaged != 0) {
      EXPECT_EQ(damage(7), (std::map<std::string, int>{{"a", kHfsAttrUnreadable}}));
      HfsAttrs* reader = hfs_attrs_new(folder, kHfsAttrsRead);
      std::vector<HfsAttrEntry> list;
      hfs_attrs_list(reader, 7, &list);
      hfs_attrs_destroy(reader);
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].length, c.damaged);
      // Listed, never read: its places cannot hold it.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].data.empty());
    } else if (c.value.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].name, "a");
      EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), c.value);
    }
  }
}

// Attribute names come from the medium: those the log names (a record refused, a fork-data
// value dropped) reach it with their control characters escaped.
TEST_F(AttributesTest, NamesReachTheLogEscaped) {
  const std::string name = "ring\a\x1b[2J";
  testing_support::LogFileCapture log;
  EXPECT_EQ(parse(leafNode({inlineRecord(7, name, "v", 400), forkRecord(8, name, 0, kForkBlock, 1),
                            forkRecord(9, name, 2 * kBlockSize + 1, kForkBlock, 2)})),
            1);
  const std::string text = log.text();
  EXPECT_EQ(text.find_first_of("\a\x1b"), std::string::npos) << text;
  EXPECT_NE(text.find("Bad attribute data length: bytes_len=400 name=ring#07#1B[2J"), std::string::npos) << text;
  EXPECT_NE(text.find("Fork-data attribute not kept (damaged): name=ring#07#1B[2J size=0"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Fork-data attribute kept as damaged (fragmented): name=ring#07#1B[2J size=1025"),
            std::string::npos)
      << text;
}

TEST_F(AttributesTest, NodesAreCheckedBeforeTheirRecords) {
  // Five records, one of them bad: four kept, the forward link returned.
  uint32_t next = 0;
  int status = -9;
  EXPECT_EQ(parse(leafNode({inlineRecord(1, "a", "1"), inlineRecord(2, "b", "22"), inlineRecord(3, "", "x"),
                            inlineRecord(4, "c", "333"), inlineRecord(5, "d", "4444")},
                           42),
                  &status, &next),
            4);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(next, 42u);
  const std::vector<HfsAttr> fourth = read(4);
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_EQ(std::string(fourth[0].data.begin(), fourth[0].data.end()), "333");

  std::vector<uint8_t> index = leafNode({inlineRecord(1, "a", "1")});
  index[8] = 0x00;
  EXPECT_EQ(parse(index, &status), 0);
  EXPECT_EQ(status, -1);
  std::vector<uint8_t> empty = leafNode({});
  EXPECT_EQ(parse(empty, &status), 0);
  EXPECT_EQ(status, -1);
  // Record offsets that do not start at 14 or do not ascend end the node's records.
  std::vector<uint8_t> badFirst = leafNode({inlineRecord(1, "a", "1")});
  be16(badFirst, kNodeSize - 2, 20);
  EXPECT_EQ(parse(badFirst, &status), 0);
  std::vector<uint8_t> descending = leafNode({inlineRecord(1, "a", "1"), inlineRecord(2, "b", "2")});
  be16(descending, kNodeSize - 4, 10);
  EXPECT_EQ(parse(descending, &status), 0);
  // A record count larger than the node's offset table holds.
  std::vector<uint8_t> tooMany = leafNode({inlineRecord(1, "a", "1")});
  be16(tooMany, 10, 0xFFFF);
  EXPECT_LE(parse(tooMany, &status), 1);
}

// A fork-data record (type 0x20: the value's size and up to 8 extents) or an extents record
// (type 0x30: up to 8 more, its key's start block the fork block they begin at).
std::vector<uint8_t> extentsRecord(uint32_t id, const std::string& name, uint32_t type, uint64_t size,
                                   uint32_t startBlock, const std::vector<std::pair<uint32_t, uint32_t>>& extents) {
  std::vector<uint8_t> r = attrKey(id, name);
  be32(r, 8, startBlock);
  const size_t data = r.size();
  const size_t list = type == 0x20 ? data + 8 + 16 : data + 8;
  r.resize(list + 64);
  be32(r, data, type);
  if (type == 0x20) {
    be32(r, data + 8, static_cast<uint32_t>(size >> 32));
    be32(r, data + 12, static_cast<uint32_t>(size));
  }
  for (size_t i = 0; i < extents.size() && i < 8; ++i) {
    be32(r, list + 8 * i, extents[i].first);
    be32(r, list + 8 * i + 4, extents[i].second);
  }
  return r;
}

// A value in eleven one-block extents, every other block from block 20, is read back whole
// when its fork-data record and the extents record after it (in the next leaf) are parsed as
// one walk; any break in that chain leaves the value out and keeps the records around it.
TEST_F(AttributesTest, FragmentedForkDataIsReadWholeAcrossLeaves) {
  constexpr int64_t kMedium = 32768;
  std::string medium(kMedium, '\0');
  for (size_t i = 0; i < medium.size(); ++i) medium[i] = static_cast<char>(i * 7 + i / 509);
  mediumPath = dir.path() / "medium.img";
  testing_support::writeFile(mediumPath, medium);
  std::vector<std::pair<uint32_t, uint32_t>> extents;
  std::string value;
  const uint64_t size = 11 * kBlockSize - 100;
  for (uint32_t i = 0; i < 11; ++i) {
    extents.push_back({20 + 2 * i, 1});
    value += medium.substr((20 + 2 * i) * kBlockSize, kBlockSize);
  }
  value.resize(size);
  const std::vector<std::pair<uint32_t, uint32_t>> first(extents.begin(), extents.begin() + 8);
  const std::vector<std::pair<uint32_t, uint32_t>> rest(extents.begin() + 8, extents.end());
  const auto fork = [&](const std::string& name) { return extentsRecord(7, name, 0x20, size, 0, first); };
  const auto more = [&](const std::string& name, uint32_t start, std::vector<std::pair<uint32_t, uint32_t>> list) {
    return extentsRecord(7, name, 0x30, 0, start, list);
  };
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> leaf1, leaf2;
    std::map<std::string, std::string> expected;  // of item 7
  };
  const std::vector<Case> cases = {
      {"continued in the next leaf", {inlineRecord(7, "a", "before"), fork("big")}, {more("big", 8, rest)},
       {{"a", "before"}, {"big", value}}},
      {"continued in the same leaf", {fork("big"), more("big", 8, rest), inlineRecord(7, "z", "after")}, {},
       {{"big", value}, {"z", "after"}}},
      // A fork whose extents cannot be followed is listed damaged, without its bytes.
      {"extents for another start block", {fork("big")}, {more("big", 9, rest)}, {{"big", ""}}},
      {"extents of another name", {fork("big")}, {more("bug", 8, rest)}, {{"big", ""}}},
      {"another record in between", {fork("big"), inlineRecord(7, "c", "between")}, {more("big", 8, rest)},
       {{"big", ""}, {"c", "between"}}},
      {"the walk ends first", {fork("big")}, {}, {{"big", ""}}},
      {"an extent past the medium", {fork("big")}, {more("big", 8, {{20, 1}, {22, 1}, {kMedium / kBlockSize, 1}})},
       {{"big", ""}}},
      {"an extent at block 0", {fork("big")}, {more("big", 8, {{20, 1}, {0, 1}, {22, 1}})}, {{"big", ""}}},
      {"extents that stop short", {fork("big")}, {more("big", 8, {{20, 1}})}, {{"big", ""}}},
      {"extents without a fork", {more("big", 8, rest)}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir.path() / "attrs.db");
    // The leaves lie at kNodeAt and right after it, where inline values are read back.
    const std::vector<uint8_t> nodes[2] = {leafNode(c.leaf1), leafNode(c.leaf2)};
    std::string bytes = medium;
    for (int i = 0; i < 2; ++i)
      std::memcpy(bytes.data() + kNodeAt + i * kNodeSize, nodes[i].data(), nodes[i].size());
    testing_support::writeFile(mediumPath, bytes);
    HfsAttrs* writer = hfs_attrs_new(folder, kHfsAttrsWrite);
    ASSERT_NE(writer, nullptr);
    HfsAttrFork pending;
    const HfsAttrVolume volume{kBlockSize, 0, kMedium};
    for (int i = 0; i < 2; ++i) {
      if ((i == 0 ? c.leaf1 : c.leaf2).empty()) continue;
      EXPECT_EQ(parse_hfsp_attr_node(writer, volume, nodes[i].data(), kNodeSize, kNodeAt + i * kNodeSize, nullptr,
                                     nullptr, &pending),
                0);
    }
    hfs_attr_fork_drop(&pending, writer);
    hfs_attrs_destroy(writer);
    std::map<std::string, std::string> got;
    for (const HfsAttr& a : read(7)) got[a.name] = std::string(a.data.begin(), a.data.end());
    EXPECT_EQ(got, c.expected);
    const std::map<std::string, int> damaged = damage(7);
    if (c.expected.count("big") && c.expected.at("big").empty()) EXPECT_EQ(damaged.at("big"), kHfsAttrUnreadable);
  }
}

// A compressed item's header and data, from the attribute store of a context.
class CompressionTest : public AttributesTest {
protected:
  void TearDown() override {
    hfs_attrs_destroy(ctx.attrs);
    media_free(media.out());
    AttributesTest::TearDown();
  }
  // Stores value as "com.apple.decmpfs" of item 9 and opens the context over it.
  void store(const std::string& value) {
    std::vector<uint8_t> node = leafNode({inlineRecord(9, "com.apple.decmpfs", value)});
    ASSERT_EQ(parse(node), 1);
    media_free(media.out());
    *media.out() = media_new_with_path(mediumPath.c_str());
    ctx.common.storage = folder;
    ctx.common.media = media.get();
    key_set_id(key, 9);
    key_set_flags(key, kKeyCompressed);
  }
  static std::string header(uint32_t type, uint64_t size) {
    std::string h(16, '\0');
    std::memcpy(h.data(), "fpmc", 4);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(type >> (8 * i));
    for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<char>(size >> (8 * i));
    return h;
  }
  static std::string deflate(const std::string& text) {
    uLongf n = compressBound(text.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
                       text.size()),
              Z_OK);
    out.resize(n);
    return out;
  }

  HfsFsContext ctx{};
  OwnedMedia media;
  uint8_t key[kCatKeySize] = {};
  uint8_t extra[kCatExtraSize] = {};
};

TEST_F(CompressionTest, DataInTheAttributeDecodesToItsHeadersSize) {
  const std::string text = "compressed file contents, compressed file contents, compressed file contents\n";
  store(header(3, text.size()) + deflate(text));
  HfsDecmpfsInfo info;
  ASSERT_EQ(hfs_decmpfs_info(&ctx, key, &info), 0);
  EXPECT_EQ(info.type, 3u);
  EXPECT_EQ(info.size, text.size());
  EXPECT_EQ(info.length, deflate(text).size());
  std::vector<uint8_t> out;
  ASSERT_EQ(hfs_decmpfs_read(&ctx, key, extra, &out), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
  // Without the compressed flag the attribute is not taken as the file's data.
  key_set_flags(key, 0);
  EXPECT_EQ(hfs_decmpfs_info(&ctx, key, &info), -1);
  EXPECT_EQ(hfs_decmpfs_read(&ctx, key, extra, &out), -1);
}

TEST_F(CompressionTest, AHeaderClaimingMoreGetsOnlyWhatDecodes) {
  const std::string text(100, 'z');
  store(header(3, uint64_t{1} << 40) + deflate(text));
  HfsDecmpfsInfo info;
  ASSERT_EQ(hfs_decmpfs_info(&ctx, key, &info), 0);
  EXPECT_EQ(info.size, uint64_t{1} << 40);
  std::vector<uint8_t> out;
  // Short: the caller fails the file rather than recovering it whole.
  ASSERT_EQ(hfs_decmpfs_read(&ctx, key, extra, &out), 1);
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
}

TEST_F(CompressionTest, DamagedHeadersAreNotCompressedFiles) {
  for (const std::string& value : {std::string("fpmc short"), std::string(16, 'x') + "data",
                                   header(42, 10) + "0123456789"}) {
    std::filesystem::remove(dir.path() / "attrs.db");
    hfs_attrs_destroy(ctx.attrs);
    ctx.attrs = nullptr;
    store(value);
    HfsDecmpfsInfo info;
    std::vector<uint8_t> out;
    EXPECT_EQ(hfs_decmpfs_info(&ctx, key, &info), -1);
    EXPECT_EQ(hfs_decmpfs_read(&ctx, key, extra, &out), -1);
  }
}

}  // namespace
