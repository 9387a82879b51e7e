// The HFS+ journal over the journaled hfsplus fixture: transactions that carry the volume's
// own catalog leaf nodes (one of them wrapping round the end of the buffer) are written into
// a copy of the image, then listed, copied into the scan folder and walked for the key's
// files. Damaged headers, block lists and chains end with an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_journal.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/media/hfs_headers.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/byte_order.h"
#include "common/progress.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "tests/backend/filesystems/hfs/hfs_fixture_volume.h"
#include "tests/support/fixtures.h"
#include "tests/support/owned_media.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::OwnedMedia;

void putLe(std::string& s, size_t at, uint64_t v, int width) { write_le(s.data() + at, v, width); }

// One transaction as the tests write it.
struct Txn {
  int64_t offset;
  std::vector<uint32_t> leaves;
};

// The fixture with two transactions in its journal: the first starts 20 KiB before the end
// of the buffer and wraps, the second follows it; the header's end is after the second.
class JournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    volume = std::make_unique<hfs_test::FixtureVolume>(dir.path());
    REQUIRE_FIXTURE(volume->ok(), "images/hfsplus.img.gz");
    ASSERT_GE(volume->leaves.size(), 2u);
    J = volume->journal_pos;
    image = volume->bytes;
    h = read_le32(image.data() + J + 40);
    bl = read_le32(image.data() + J + 32);
    S = static_cast<int64_t>(read_le64(image.data() + J + 24));
    ASSERT_EQ(S, volume->journal_size);
    first = {S - 20480, {volume->leaves[0], volume->leaves[1]}};
    second = {h + 12288, {volume->leaves.back()}};
    writeTxn(first);
    writeTxn(second);
    setHeader(first.offset, h + 12288 + bl + volume->node_size);
    save();
  }

  // Writes bytes at a buffer offset, wrapping round to h.
  void putRing(int64_t at, const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      int64_t o = at + static_cast<int64_t>(i);
      if (o >= S) o = h + (o - S);
      image[static_cast<size_t>(J + o)] = bytes[i];
    }
  }
  std::string getRing(int64_t at, int64_t length) const {
    std::string out;
    for (int64_t i = 0; i < length; ++i) {
      int64_t o = at + i;
      if (o >= S) o = h + (o - S);
      out.push_back(image[static_cast<size_t>(J + o)]);
    }
    return out;
  }
  // Writes a transaction carrying the nodes' bytes (the transaction's own leaves by default).
  void writeTxn(const Txn& t, const std::vector<std::string>& nodes = {}) {
    std::string list(bl, '\0');
    const size_t n = t.leaves.size() + 1;
    putLe(list, 0, bl / 16 - 1, 2);
    putLe(list, 2, n, 2);
    putLe(list, 4, bl + volume->node_size * t.leaves.size(), 4);
    putLe(list, 12, 2, 4);
    std::string data;
    for (size_t i = 0; i < t.leaves.size(); ++i) {
      putLe(list, 16 + 16 * (i + 1), blockOf(t.leaves[i]), 8);
      putLe(list, 16 + 16 * (i + 1) + 8, volume->node_size, 4);
      data += i < nodes.size() ? nodes[i] : volume->nodeBytes(t.leaves[i]);
    }
    putRing(t.offset, list + data);
  }
  void setHeader(int64_t start, int64_t end) {
    putLe(image, static_cast<size_t>(J + 8), static_cast<uint64_t>(start), 8);
    putLe(image, static_cast<size_t>(J + 16), static_cast<uint64_t>(end), 8);
  }
  int64_t blockOf(uint32_t leaf) const { return volume->nodePosition(leaf) / 512; }
  void save() { testing_support::writeFile(volume->path, image); }

  int transactions(std::vector<HfsJournalTransaction>* out) {
    OwnedMedia media(media_new_with_path(volume->path.c_str()));
    return hfs_journal_transactions(media.get(), J, out);
  }

  testing_support::TempDir dir;
  std::unique_ptr<hfs_test::FixtureVolume> volume;
  std::string image;
  int64_t J = 0, h = 0, bl = 0, S = 0;
  Txn first, second;
};

TEST_F(JournalTest, TransactionsListTheirBlocksAsTheImageHoldsThem) {
  std::vector<HfsJournalTransaction> list;
  ASSERT_EQ(transactions(&list), 0);
  ASSERT_EQ(list.size(), 2u);
  const Txn* written[2] = {&first, &second};
  for (size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(list[t].offset, written[t]->offset);
    EXPECT_EQ(list[t].flags, 2u);
    ASSERT_EQ(list[t].blocks.size(), written[t]->leaves.size());
    for (size_t b = 0; b < list[t].blocks.size(); ++b) {
      const HfsJournalBlock& block = list[t].blocks[b];
      EXPECT_EQ(block.block, blockOf(written[t]->leaves[b]));
      EXPECT_EQ(block.size, volume->node_size);
      EXPECT_EQ(getRing(block.offset, block.size), volume->nodeBytes(written[t]->leaves[b]));
    }
  }
  // The first transaction's second node starts past the wrap.
  EXPECT_LT(list[0].blocks[1].offset, list[0].offset);
  // An empty journal (start == end) has none.
  setHeader(h + 4096, h + 4096);
  save();
  ASSERT_EQ(transactions(&list), 0);
  EXPECT_TRUE(list.empty());
}

// Each damage ends the listing with -1 at once: lengths, counts and chains are checked
// before they are followed.
TEST_F(JournalTest, DamagedJournalsEndWithAnError) {
  const std::string good = image;
  const size_t t1 = static_cast<size_t>(J + first.offset);
  const size_t t2 = static_cast<size_t>(J + second.offset);
  const size_t hdr = static_cast<size_t>(J);
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    int width;
  };
  const Case cases[] = {
      {"no blocks", t1 + 2, 0, 2},
      {"more blocks than the list holds", t1 + 2, 2000, 2},
      {"count above its maximum", t1, 1, 2},
      {"bytes used below the list", t1 + 4, 100, 4},
      {"bytes used past the end", t1 + 4, 0xFFFFFFFF, 4},
      {"block larger than the transaction", t1 + 16 + 16 + 8, 0x7FFFFFFF, 4},
      {"end inside a transaction", hdr + 16, static_cast<uint64_t>(second.offset + 100), 8},
      // The second transaction claims the rest of the buffer: its chain would lead back to
      // the first one instead of arriving at the end.
      {"chain round the buffer", t2 + 4, static_cast<uint64_t>(S - h - 32768), 4},
      {"block list size 0", hdr + 32, 0, 4},
      {"block list larger than the journal", hdr + 32, 1u << 30, 4},
      {"size beyond the medium", hdr + 24, uint64_t{1} << 40, 8},
      {"start beyond the size", hdr + 8, static_cast<uint64_t>(S + 512), 8},
      {"header size not a power of two", hdr + 40, 768, 4},
      {"other byte order", hdr + 4, 0x78563412, 4},
  };
  for (const Case& c : cases) {
    image = good;
    putLe(image, c.at, c.value, c.width);
    save();
    std::vector<HfsJournalTransaction> list;
    EXPECT_EQ(transactions(&list), -1) << c.what;
  }
}

TEST(JournalHeader, MagicEndianAndHeaderSize) {
  struct Case {
    uint32_t magic, endian, h;
    int expected;
  };
  const Case cases[] = {{kHfsJournalMagic, kHfsJournalEndian, 512, 0},
                        {kHfsJournalMagic, kHfsJournalEndian, 4096, 0},
                        {kHfsJournalMagic, kHfsJournalEndian, 768, -1},
                        {kHfsJournalMagic, kHfsJournalEndian, 256, -1},
                        {kHfsJournalMagic, 0x78563412, 512, -1},
                        {0x784C4E4A, kHfsJournalEndian, 512, -1}};
  for (const Case& c : cases) {
    std::string raw(kHfsJournalHeaderBytes, '\0');
    putLe(raw, 0, c.magic, 4);
    putLe(raw, 4, c.endian, 4);
    putLe(raw, 40, c.h, 4);
    HfsJournalHeader header;
    EXPECT_EQ(hfs_journal_parse_header(reinterpret_cast<const uint8_t*>(raw.data()), &header), c.expected)
        << std::hex << c.magic << " " << c.endian << " " << std::dec << c.h;
  }
}

TEST(JournalCopyPlan, KeepsTheBytesBeforeTheStart) {
  auto plan = [](int64_t start, int64_t size, int64_t h, int64_t max) {
    HfsJournalHeader header;
    header.start = start;
    header.end = start;
    header.size = size;
    header.jhdr_size = static_cast<uint32_t>(h);
    return hfs_journal_copy_plan(header, max);
  };
  auto total = [](const std::vector<HfsJournalPiece>& p) {
    int64_t n = 0;
    for (const auto& x : p) n += x.length;
    return n;
  };
  // Start at the buffer's beginning, journal within the limit: the buffer in disk order.
  auto p = plan(512, 1 << 20, 512, 0x20000000);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].offset, 512);
  EXPECT_EQ(p[0].length, (1 << 20) - 512);
  // Start inside: the whole buffer, rotated to begin at the start.
  p = plan(4096, 1 << 20, 512, 0x20000000);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].offset, 4096);
  EXPECT_EQ(p[1].offset, 512);
  EXPECT_EQ(p[1].length, 4096 - 512);
  EXPECT_EQ(total(p), (1 << 20) - 512);
  // A 1 GiB journal under the default limit keeps 0x20000000 - h bytes, ending at the start.
  p = plan(0x30000000, int64_t{1} << 30, 512, 0x20000000);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].offset + p[0].length, 0x30000000);
  EXPECT_EQ(total(p), 0x20000000 - 512);
  // The kept part wraps when the start is near the buffer's beginning.
  p = plan(512 + 100, int64_t{1} << 30, 512, 0x20000000);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].offset + p[0].length, int64_t{1} << 30);
  EXPECT_EQ(p[1].length, 100);
  EXPECT_EQ(total(p), 0x20000000 - 512);
  // Refused: a limit no larger than the header, a journal too small, a start inside the header.
  EXPECT_TRUE(plan(512, 1 << 20, 512, 512).empty());
  EXPECT_TRUE(plan(512, 1024, 512, 0x20000000).empty());
  EXPECT_TRUE(plan(100, 1 << 20, 512, 0x20000000).empty());
  EXPECT_TRUE(plan((1 << 20) + 1, 1 << 20, 512, 0x20000000).empty());
}

// A catalog key of the given UTF-16 units followed by a zeroed record of the type.
std::string catalogKey(const std::u16string& name, int type) {
  std::string k(8 + 2 * name.size() + (type == 1 ? 88 : 248), '\0');
  auto be16 = [&](size_t at, uint16_t v) {
    k[at] = static_cast<char>(v >> 8);
    k[at + 1] = static_cast<char>(v);
  };
  be16(0, static_cast<uint16_t>(6 + 2 * name.size()));
  k[5] = 16;
  be16(6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) be16(8 + 2 * i, name[i]);
  be16(8 + 2 * name.size(), static_cast<uint16_t>(type));
  return k;
}

TEST(JournalRecordPoints, ScoresNamesOfFolderAndFileKeys) {
  struct Case {
    std::u16string name;
    int type;
    int maximum, points;
  };
  const Case cases[] = {{std::u16string(10, u'a'), 1, 12, 12},  {std::u16string(40, u'a'), 1, 12, 8},
                        {u"x", 2, 8, 4},                        {std::u16string(10, u'\u6587'), 2, 8, 8},
                        {std::u16string(35, u'\u6587'), 1, 8, 4}, {u"Budget", 3, 0, 0}};
  for (const Case& c : cases) {
    const std::string k = catalogKey(c.name, c.type);
    int type = 0;
    const uint8_t* data = nullptr;
    const int32_t score =
        hfs_journal_record_points(reinterpret_cast<const uint8_t*>(k.data()), static_cast<int64_t>(k.size()), &type, &data);
    EXPECT_EQ(packed_score_max(score), c.maximum) << c.name.size();
    EXPECT_EQ(packed_score_points(score), c.points) << c.name.size();
    if (c.maximum) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(data, reinterpret_cast<const uint8_t*>(k.data()) + 8 + 2 * c.name.size());
    }
  }
  // A record cut short by the end of what can be read, and a key length that disagrees
  // with its name, are no records.
  std::string k = catalogKey(u"Letters", 2);
  EXPECT_EQ(hfs_journal_record_points(reinterpret_cast<const uint8_t*>(k.data()), static_cast<int64_t>(k.size()) - 1,
                                      nullptr, nullptr),
            0);
  k[1] = 30;
  EXPECT_EQ(hfs_journal_record_points(reinterpret_cast<const uint8_t*>(k.data()), static_cast<int64_t>(k.size()),
                                      nullptr, nullptr),
            0);
}

// The context of a scan of the image, with a module whose journal limit the test sets.
struct Scan {
  explicit Scan(const std::filesystem::path& image, int64_t maxJournal) : media(media_new_with_path(image.c_str())) {
    module.max_journal_size = maxJournal;
    cat.ctx->common.module = &module;
    cat.ctx->common.media = media.get();
  }
  ~Scan() { cat.ctx->common.media = nullptr; }
  Context_hfs module;
  hfs_test::Catalog cat;
  OwnedMedia media;
};

TEST_F(JournalTest, CopiedAndWalkedForTheKeysFiles) {
  const std::string before = testing_support::sha256OfFile(volume->path);
  Scan scan(volume->path, kHfsDefaultMaxJournal);
  HfsFsContext* ctx = scan.cat.ctx;
  ASSERT_EQ(hfs_set_work_mode(ctx, kWorkCreate), 0);
  ASSERT_EQ(copy_and_parse_journal(ctx, J, "j0"), 0);
  hfs_close_work_files(ctx);
  EXPECT_EQ(ctx->common.options & 0x10, 0);

  // The copy: the header, then the whole buffer rotated to begin at the oldest transaction.
  const std::string copy = testing_support::readFile(scan.cat.dir / "j0");
  ASSERT_EQ(static_cast<int64_t>(copy.size()), S);
  EXPECT_EQ(copy.substr(0, h), image.substr(static_cast<size_t>(J), h));
  EXPECT_EQ(copy.substr(h), getRing(first.offset, S - h));

  // Every folder and file record of the nodes the transactions carry became a journal item.
  const std::string names = testing_support::readFile(scan.cat.dir / "names");
  std::multiset<std::string> found;
  for (const auto& key : scan.cat.keys()) {
    EXPECT_TRUE(key_flags(key.data()) & kKeyJournal);
    const auto at = static_cast<size_t>(key_name_offset(key.data()));
    ASSERT_LT(at, names.size());
    found.insert(names.substr(at + 1, static_cast<uint8_t>(names[at])));
  }
  std::multiset<std::string> expected;
  for (const Txn* t : {&first, &second})
    for (uint32_t leaf : t->leaves)
      for (const std::string& n : volume->recordNames(leaf))
        if (n.find('?') == std::string::npos) expected.insert(n.substr(n.find_first_not_of('\0')));
  for (const std::string& n : expected) EXPECT_GE(found.count(n), expected.count(n)) << n;
  EXPECT_TRUE(found.count("README.TXT") || found.count("Letters") || found.count("alpha-large.dat"));
  EXPECT_EQ(testing_support::sha256OfFile(volume->path), before);
}

TEST_F(JournalTest, LimitedCopyKeepsTheBytesBeforeTheStart) {
  Scan scan(volume->path, h + 65536);
  ASSERT_EQ(hfs_copy_journal(scan.cat.ctx, J, "j0"), 0);
  const std::string copy = testing_support::readFile(scan.cat.dir / "j0");
  ASSERT_EQ(static_cast<int64_t>(copy.size()), h + 65536);
  EXPECT_EQ(copy.substr(h), getRing(first.offset - 65536, 65536));
  // No limit: no copy.
  Scan off(volume->path, 0);
  EXPECT_EQ(hfs_copy_journal(off.cat.ctx, J, "j0"), -1);
  // A header whose journal runs past the medium is refused.
  putLe(image, static_cast<size_t>(J + 24), static_cast<uint64_t>(image.size()), 8);
  save();
  Scan past(volume->path, kHfsDefaultMaxJournal);
  EXPECT_EQ(hfs_copy_journal(past.cat.ctx, J, "j1"), -1);
  EXPECT_FALSE(std::filesystem::exists(past.cat.dir / "j1"));
}

TEST_F(JournalTest, AnEmptyCopyHoldsNoRecord) {
  Scan scan(volume->path, kHfsDefaultMaxJournal);
  testing_support::writeFile(scan.cat.dir / "j0", std::string(65536, '\0'));
  ASSERT_EQ(hfs_set_work_mode(scan.cat.ctx, kWorkCreate), 0);
  EXPECT_EQ(hfs_parse_journal_file(scan.cat.ctx, "j0"), -1);
  EXPECT_EQ(hfs_parse_journal_file(scan.cat.ctx, "missing"), -1);
  hfs_close_work_files(scan.cat.ctx);
}

TEST_F(JournalTest, AWalkStopsAtACancelRequest) {
  Scan scan(volume->path, kHfsDefaultMaxJournal);
  Media* media = scan.media.get();
  ASSERT_EQ(media_retain(media), 0);
  ASSERT_EQ(media_seek(media, 0), 0);
  progress_request_cancel();
  int64_t end = -1;
  EXPECT_EQ(hfs_walk_journal(scan.cat.ctx, media, media_get_size(media), &end, 1, nullptr), -5);
  progress_reset();
  EXPECT_EQ(end, 0);
  EXPECT_EQ(scan.cat.ctx->common.options & 0x10, 0);
  // Without the walk flag a journal limit of 0 refuses the walk.
  scan.module.max_journal_size = 0;
  ASSERT_EQ(media_seek(media, 0), 0);
  EXPECT_EQ(hfs_walk_journal(scan.cat.ctx, media, media_get_size(media), &end, 0, nullptr), -1);
  media_release(media);
}

}  // namespace

namespace {

TEST_F(JournalTest, CarvedJournalSpanIsWalkedCopiedAndParsed) {
  Scan scan(volume->path, kHfsDefaultMaxJournal);
  HfsFsContext* ctx = scan.cat.ctx;
  ctx->common.fs_type = FS_TYPE_HFS;
  ASSERT_EQ(hfs_set_work_mode(ctx, kWorkCreate), 0);
  HfsCarvedJournal carved;
  ASSERT_EQ(hfsp_parse_carved_journal(ctx, J, &carved), 0);
  hfs_close_work_files(ctx);
  EXPECT_TRUE(carved.good);
  EXPECT_EQ(carved.span_end, J + S);
  // The extents B-tree's header node follows the journal on this volume.
  EXPECT_TRUE(carved.header_node_after);
  EXPECT_EQ(carved.capture, J + S);
  EXPECT_TRUE(std::filesystem::exists(scan.cat.dir / "j0"));
  EXPECT_FALSE(scan.cat.keys().empty());

  // A size field below 4096, or one running to the medium's end, is no journal.
  for (uint64_t size : {uint64_t{4095}, static_cast<uint64_t>(image.size() - J)}) {
    putLe(image, static_cast<size_t>(J + 24), size, 8);
    save();
    Scan again(volume->path, kHfsDefaultMaxJournal);
    again.cat.ctx->common.fs_type = FS_TYPE_HFS;
    EXPECT_EQ(hfsp_parse_carved_journal(again.cat.ctx, J, &carved), 2) << size;
    EXPECT_FALSE(std::filesystem::exists(again.cat.dir / "j0"));
  }
  EXPECT_EQ(hfsp_parse_carved_journal(nullptr, J, &carved), -1);
}

}  // namespace

namespace {

// A file whose record only the journal holds (renamed and given an id the catalog does not
// use, as a deleted file's record survives there) shows up in the quick scan's tree.
TEST_F(JournalTest, QuickScanFindsAFileOnlyTheJournalHolds) {
  std::string name;
  for (char c : std::string("README.TXT")) name += std::string(1, '\0') + c;
  std::string node;
  size_t at = std::string::npos;
  for (uint32_t l : volume->leaves) {
    node = volume->nodeBytes(l);
    at = node.find(name);
    if (at != std::string::npos) {
      break;
    }
  }
  ASSERT_NE(at, std::string::npos);
  const size_t key = at - 8;
  const uint8_t* k = reinterpret_cast<const uint8_t*>(node.data() + key);
  const size_t record = key + 2 + read_be16(k);
  ASSERT_EQ(read_be16(node.data() + record), 2);
  node.replace(at, name.size(), std::string("\0R\0E\0A\0D\0M\0E\0.\0O\0L\0D", 20));
  node[record + 8] = 0;
  node[record + 9] = 0;
  node[record + 10] = 0x27;
  node[record + 11] = 0x0F;  // id 9999
  writeTxn(first, {node});
  save();
  const std::string before = testing_support::sha256OfFile(volume->path);

  fs_testing::registerScanners();
  fs_testing::Workspace ws(dir.path());
  {
    fs_testing::QuickScan scan(volume->path, ws.get());
    ASSERT_EQ(scan.status(), 0);
    bool found = false, live = false;
    for (const auto& [path, n] : scan.nodes(FS_TYPE_HFS)) {
      if (path.size() >= 11 && path.compare(path.size() - 11, 11, "/README.OLD") == 0) found = true;
      if (path.size() >= 11 && path.compare(path.size() - 11, 11, "/README.TXT") == 0) live = true;
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(live);
  }
  EXPECT_EQ(testing_support::sha256OfFile(volume->path), before);
}

}  // namespace
