// Deep-scan block classification: which blocks are typed as which APFS object, which of
// them the scanner records, blocks handed over whole or in sector-sized pieces, damaged
// blocks skipped; then every block of two real containers, typed and recorded as the
// images hold them, with damaged copies of some blocks skipped. The images never change.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/filesystems/apfs/block_classifier.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/scan_database.h"
#include "backend/filesystems/apfs/superblocks.h"
#include "common/byte_order.h"
#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using apfs::BlockKind;
using apfs_test::Bytes;
using testing_support::putLe16;
using testing_support::putLe32;
using testing_support::putLe64;

constexpr uint32_t kNxsbMagic = 0x4253584E;
constexpr uint32_t kApsbMagic = 0x42535041;

// Sealed blocks of the kinds the classifier tells apart.
Bytes nxsb(uint32_t blockSize = 4096, uint32_t declaredBlockSize = 0) {
  Bytes b = apfs_test::block(blockSize, 1, 5, 0x80000001, 0);
  putLe32(b, 32, kNxsbMagic);
  putLe32(b, 36, declaredBlockSize ? declaredBlockSize : blockSize);
  putLe64(b, 40, 1024);
  apfs_test::seal(b);
  return b;
}

Bytes apsb(uint32_t type = 13, uint32_t subtype = 0, uint32_t size = 4096) {
  Bytes b = apfs_test::block(size, 1026, 5, type, subtype);
  putLe32(b, 32, kApsbMagic);
  apfs_test::seal(b);
  return b;
}

// A b-tree node with `keys` variable-size entries in a table of contents of 8 x keys bytes.
Bytes node(uint32_t type, uint32_t subtype, uint16_t flags, uint16_t level = 0, uint32_t keys = 2) {
  Bytes b = apfs_test::block(4096, 1030, 5, type, subtype);
  putLe16(b, 32, flags);
  putLe16(b, 34, level);
  putLe32(b, 36, keys);
  putLe16(b, 40, 0);
  putLe16(b, 42, static_cast<uint16_t>(8 * keys));
  apfs_test::seal(b);
  return b;
}

Bytes checkpointMap(uint32_t count) {
  Bytes b = apfs_test::block(4096, 3, 5, 0x4000000C, 0);
  putLe32(b, 32, 1);
  putLe32(b, 36, count);
  apfs_test::seal(b);
  return b;
}

// The scan tables of a fresh in-memory catalog, with a scanner over them; a lazy one asks
// for them only when it needs them (counted in opens).
struct ScanTables {
  explicit ScanTables(bool lazy = false) {
    EXPECT_EQ(sqlite3_open(":memory:", &conn), SQLITE_OK);
    db = std::make_shared<apfs::DB>(conn);
    if (lazy)
      scanner = std::make_unique<apfs::Scanner>([this] { return ++opens, db; });
    else
      scanner = std::make_unique<apfs::Scanner>(db);
    scanner->init();
  }
  ~ScanTables() {
    scanner.reset();
    db.reset();
    sqlite3_close(conn);
  }
  // Hands the bytes over in pieces of `piece` bytes from `offset` on.
  void scan(const Bytes& bytes, uint64_t offset = 0, size_t piece = 0) {
    if (piece == 0) piece = bytes.size();
    for (size_t at = 0; at + piece <= bytes.size(); at += piece) scanner->scanBlock(offset + at, bytes.data() + at, piece);
  }
  // "n:<offset>" / "a:<offset>" / "b:<offset>" rows, table by table, after finishing.
  std::vector<std::string> rows() {
    scanner->finish();
    std::vector<std::string> out;
    db->loopNxsb([&](uint64_t a) { return out.push_back("n:" + std::to_string(a)), true; });
    db->loopApsb([&](uint64_t a) { return out.push_back("a:" + std::to_string(a)), true; });
    db->loopBtree([&](uint64_t a) { return out.push_back("b:" + std::to_string(a)), true; });
    return out;
  }

  sqlite3* conn = nullptr;
  apfs::DBPtr db;
  std::unique_ptr<apfs::Scanner> scanner;
  int opens = 0;
};

using Rows = std::vector<std::string>;

TEST(BlockClassifier, TypesBlocksByHeaderAndChecksRecordsThreeKinds) {
  const auto corrupt = [](Bytes b) {
    b[2000] ^= 1;
    return b;
  };
  const auto first4k = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + 4096); };
  const auto withOid = [](Bytes b, uint64_t oid) {
    putLe64(b, 8, oid);
    apfs_test::seal(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes block;
    BlockKind kind;
    bool recorded;
  };
  const Case cases[] = {
      {"container superblock", nxsb(), BlockKind::ContainerSuperblock, true},
      {"container superblock, block size 3000", nxsb(4096, 3000), BlockKind::None, false},
      // Not whole, so not typed; the scanner records it on its header once no more bytes come.
      {"container superblock of 8 KiB, given 4 KiB", first4k(nxsb(8192)), BlockKind::None, true},
      {"volume superblock", apsb(), BlockKind::VolumeSuperblock, true},
      {"volume superblock of a snapshot", apsb(0x4000000D), BlockKind::VolumeSuperblock, false},
      {"volume superblock, subtype 1", apsb(13, 1), BlockKind::None, false},
      {"fs tree root leaf", node(2, 14, 3), BlockKind::BTreeNode, true},
      {"fs tree leaf", node(3, 14, 2), BlockKind::BTreeNode, true},
      {"fs tree leaf, fixed entries", node(3, 14, 6), BlockKind::BTreeNode, true},
      {"fs tree index node", node(3, 14, 0, 1), BlockKind::BTreeNode, false},
      {"fs tree index root", node(2, 14, 1, 1), BlockKind::BTreeNode, false},
      {"fs tree leaf with level 1", node(3, 14, 2, 1), BlockKind::None, false},
      {"fs tree leaf flagged root", node(3, 14, 3), BlockKind::None, false},
      {"fs tree leaf, unknown flag", node(3, 14, 0x102), BlockKind::None, false},
      {"fs tree leaf, no-header flag", node(3, 14, 0x12), BlockKind::None, false},
      {"fs tree leaf, table past the block", node(3, 14, 2, 0, 600), BlockKind::None, false},
      {"fs tree leaf, physical", node(0x40000003, 14, 2), BlockKind::BTreeNode, false},
      {"object map leaf", node(0x40000002, 11, 7), BlockKind::BTreeNode, false},
      {"object map", withOid(apfs_test::block(4096, 9, 5, 0x4000000B, 0), 9), BlockKind::ObjectMap, false},
      {"object map, unsealed", apfs_test::block(4096, 9, 5, 0x4000000B, 0), BlockKind::None, false},
      {"checkpoint map", checkpointMap(3), BlockKind::CheckpointMap, false},
      {"checkpoint map, 102 entries", checkpointMap(102), BlockKind::None, false},
      {"space manager", withOid(apfs_test::block(4096, 9, 5, 0x80000005, 0), 9), BlockKind::OtherObject, false},
      {"object id 0", withOid(nxsb(), 0), BlockKind::None, false},
      {"unnamed type 4", withOid(apfs_test::block(4096, 9, 5, 4, 0), 9), BlockKind::None, false},
      {"corrupted container superblock", corrupt(nxsb()), BlockKind::None, false},
      {"corrupted fs tree leaf", corrupt(node(3, 14, 2)), BlockKind::None, false},
      {"zeroed", Bytes(4096, 0), BlockKind::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const apfs::BlockClass k = apfs::classifyBlock(c.block.data(), c.block.size(), 0);
    EXPECT_EQ(k.kind, c.kind);
    ScanTables t;
    t.scan(c.block);
    EXPECT_EQ(t.rows().size(), c.recorded ? 1u : 0u);
  }
  EXPECT_TRUE(apfs::isNxsb(nxsb().data()));
  EXPECT_FALSE(apfs::isNxsb(apsb().data()));
}

// A scanner that asks for its database when needed asks at the first container superblock
// (a scan that meets none makes no catalog); what it recorded before goes in first, so the
// rows are those of a scanner given the database at once.
TEST(BlockClassifier, DatabaseAskedForAtTheFirstContainerSuperblock) {
  const auto join = [](std::initializer_list<Bytes> blocks) {
    Bytes out;
    for (const Bytes& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const auto cut = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + 4096); };
  struct Case {
    const char* name;
    Bytes medium;
    int opens;
  };
  const Case cases[] = {
      {"none", join({apsb(), node(3, 14, 2), Bytes(4096, 0)}), 0},
      {"after others", join({apsb(), node(3, 14, 2), nxsb(), node(2, 14, 3)}), 1},
      {"first, then another", join({nxsb(), apsb(), nxsb()}), 1},
      // Cut short: recorded on its header once no more bytes come.
      {"8 KiB, last and cut", join({apsb(), cut(nxsb(8192))}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t piece : {size_t{4096}, size_t{512}}) {
      ScanTables eager;
      eager.scan(c.medium, 8192, piece);
      ScanTables lazy(true);
      lazy.scan(c.medium, 8192, piece);
      const Rows expected = eager.rows();
      lazy.scanner->finish();
      EXPECT_EQ(lazy.opens, c.opens);
      EXPECT_EQ(lazy.scanner->opened(), c.opens > 0);
      if (c.opens > 0) EXPECT_EQ(lazy.rows(), expected);
    }
  }
}

TEST(BlockClassifier, BlocksInSectorPiecesAreCheckedWhole) {
  // Whole blocks in 512-byte pieces: each recorded once at its start; a damaged byte in the
  // last piece of a block skips it; the same offset scanned again gives a second row.
  Bytes medium;
  for (const Bytes& b : {nxsb(), apsb(), node(3, 14, 2), node(2, 14, 3)}) medium.insert(medium.end(), b.begin(), b.end());
  Bytes damaged = medium;
  damaged[3 * 4096 - 1] ^= 0x80;
  {
    ScanTables t;
    t.scan(medium, 1 << 20, 512);
    EXPECT_EQ(t.rows(), (Rows{"n:1048576", "a:1052672", "b:1056768", "b:1060864"}));
  }
  {
    testing_support::LoggerCapture log;
    ScanTables t;
    t.scan(damaged, 0, 512);
    EXPECT_EQ(t.rows(), (Rows{"n:0", "a:4096", "b:12288"}));
    EXPECT_EQ(log.lines(7), std::vector<std::string>{"apfs/Scanner(2): checksum failed: offset: 8192, blockSize: 4096"});
  }
  {
    // A stray superblock header in file data announcing 64 KiB blocks: the blocks that
    // start inside its span are still settled on their own, and it fails its checksum.
    testing_support::LoggerCapture log;
    Bytes stray(4096, 0x5A);
    const Bytes fake = nxsb(4096, 65536);
    std::copy(fake.begin(), fake.begin() + 512, stray.begin() + 512);
    stray.insert(stray.end(), medium.begin() + 4096, medium.begin() + 3 * 4096);
    stray.resize(20 * 4096, 0);
    ScanTables t;
    t.scan(stray, 0, 512);
    EXPECT_EQ(t.rows(), (Rows{"a:4096", "b:8192"}));
    EXPECT_EQ(log.lines(7), std::vector<std::string>{"apfs/Scanner(2): checksum failed: offset: 512, blockSize: 65536"});
  }
  {
    ScanTables t;
    t.scan(medium, 0, 1024);
    t.scan(Bytes(medium.begin(), medium.begin() + 4096), 0, 4096);
    EXPECT_EQ(t.rows(), (Rows{"n:0", "n:0", "a:4096", "b:8192", "b:12288"}));
  }
}

TEST(BlockClassifier, BlockSizeComesFromTheLastVerifiedContainerSuperblock) {
  // 8 KiB blocks: before a container superblock the 4 KiB default fails their checksums;
  // after one they pass, also in pieces.
  Bytes medium = nxsb(8192);
  const Bytes volume = apsb(13, 0, 8192);
  {
    ScanTables t;
    t.scan(volume, 8192, 512);
    EXPECT_TRUE(t.rows().empty());
  }
  medium.insert(medium.end(), volume.begin(), volume.end());
  ScanTables t;
  t.scan(medium, 0, 512);
  EXPECT_EQ(t.scanner->blockSize(), 8192u);
  EXPECT_EQ(t.rows(), (Rows{"n:0", "a:8192"}));
}

TEST(BlockClassifier, CandidatesCutShortAreRecordedOnTheirHeader) {
  // A quick scan hands over the first 512 bytes of the medium and of each partition: those
  // candidates cannot be checksummed and are recorded on their header checks; the analysis
  // verifies them. A candidate and a second one inside it are both settled.
  ScanTables t;
  const Bytes container = nxsb();
  t.scanner->scanBlock(0, container.data(), 512);
  const Bytes volume = apsb();
  t.scanner->scanBlock(1 << 20, volume.data(), 512);
  Bytes inner = node(3, 14, 2);
  // A leaf header 512 bytes into the pending volume superblock: settled on its own.
  Bytes piece(volume.begin() + 512, volume.begin() + 1024);
  std::copy(inner.begin(), inner.begin() + 512, piece.begin());
  t.scanner->scanBlock((1 << 20) + 512, piece.data(), piece.size());
  // Shorter than a sector: not looked at.
  t.scanner->scanBlock(1 << 21, container.data(), 511);
  EXPECT_EQ(t.rows(), (Rows{"n:0", "a:1048576", "b:1049088"}));
}

// ---- Real containers ----

class ApfsImages : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir;
    apfs_ = testing_support::gunzipFixture("images/apfs.img.gz", dir_->path(), "apfs.img");
    dfvfs_ = testing_support::gunzipFixture("real/dfvfs-apfs.raw.gz", dir_->path(), "dfvfs-apfs.raw");
    for (const auto& p : {apfs_, dfvfs_})
      if (!p.empty()) digests_[p.string()] = testing_support::sha256OfFile(p);
  }
  static void TearDownTestSuite() {
    for (const auto& [path, digest] : digests_) EXPECT_EQ(testing_support::sha256OfFile(path), digest) << path;
    digests_.clear();
    delete dir_;
  }

  struct Walk {
    std::map<BlockKind, int> kinds;
    std::map<std::string, int> btrees;  // "<type word hex>/<subtype>" of b-tree nodes
    Rows rows;
  };

  // Every 4 KiB block typed, and the whole medium handed to a scanner in 512-byte pieces
  // as a deep scan does, with the blocks of `damage` changed in the copy read.
  static Walk walk(const std::filesystem::path& image, const std::map<uint64_t, void (*)(uint8_t*)>& damage = {}) {
    Walk w;
    apfs_test::FileReader reader(image);
    ScanTables t;
    Bytes chunk(1 << 20);
    for (uint64_t at = 0; at < reader.length(); at += chunk.size()) {
      const uint64_t n = std::min<uint64_t>(chunk.size(), reader.length() - at);
      EXPECT_TRUE(reader.read(at, chunk.data(), static_cast<uint32_t>(n)));
      for (uint64_t b = 0; b + 4096 <= n; b += 4096) {
        const auto d = damage.find((at + b) / 4096);
        if (d != damage.end()) d->second(chunk.data() + b);
        const apfs::BlockClass c = apfs::classifyBlock(chunk.data() + b, 4096, 4096);
        if (c.kind == BlockKind::None) continue;
        ++w.kinds[c.kind];
        if (c.kind == BlockKind::BTreeNode) {
          char key[32];
          std::snprintf(key, sizeof key, "%x/%u", c.type, c.subtype);
          ++w.btrees[key];
        }
      }
      for (uint64_t p = 0; p + 512 <= n; p += 512) t.scanner->scanBlock(at + p, chunk.data() + p, 512);
    }
    w.rows = t.rows();
    return w;
  }

  static testing_support::TempDir* dir_;
  static std::filesystem::path apfs_;
  static std::filesystem::path dfvfs_;
  static std::map<std::string, std::string> digests_;
};

testing_support::TempDir* ApfsImages::dir_ = nullptr;
std::filesystem::path ApfsImages::apfs_;
std::filesystem::path ApfsImages::dfvfs_;
std::map<std::string, std::string> ApfsImages::digests_;

Rows offsets(char table, std::initializer_list<uint64_t> blocks) {
  Rows out;
  for (uint64_t b : blocks) out.push_back(std::string(1, table) + ":" + std::to_string(b * 4096));
  return out;
}

Rows concat(std::initializer_list<Rows> parts) {
  Rows out;
  for (const Rows& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(ApfsImages, MkapfsContainerIsTypedAndRecordedAsItHoldsThem) {
  REQUIRE_FIXTURE(!apfs_.empty(), "images/apfs.img.gz");
  // The container superblock at block 0 and the checkpoint descriptor area, read with the
  // superblock parser: every superblock in the area is recorded, every other block there
  // is a checkpoint map.
  apfs_test::FileReader reader(apfs_);
  Bytes first(4096);
  ASSERT_TRUE(reader.read(0, first.data(), first.size()));
  apfs::Nxsb sb;
  ASSERT_TRUE(apfs::parseNxsb(first.data(), first.size(), sb));
  Rows nxsbRows = {"n:0"};
  int maps = 0;
  for (uint64_t i = 0; i < sb.xpDescBlocks; ++i) {
    Bytes b(4096);
    ASSERT_TRUE(reader.read((sb.xpDescBase + i) * 4096, b.data(), b.size()));
    apfs::Nxsb area;
    if (!apfs::checksumValid(b.data(), b.size())) continue;
    if (apfs::parseNxsb(b.data(), b.size(), area))
      nxsbRows.push_back("n:" + std::to_string((sb.xpDescBase + i) * 4096));
    else if (apfs::readObjectHeader(b.data()).type == 0x4000000C)
      ++maps;
  }

  const Walk w = walk(apfs_);
  // Counts from an independent reading of the image's blocks (checksum, then type words).
  EXPECT_EQ(w.kinds, (std::map<BlockKind, int>{{BlockKind::ContainerSuperblock, 15},
                                               {BlockKind::VolumeSuperblock, 8},
                                               {BlockKind::CheckpointMap, 14},
                                               {BlockKind::ObjectMap, 16},
                                               {BlockKind::BTreeNode, 61},
                                               {BlockKind::OtherObject, 34}}));
  EXPECT_EQ(w.kinds.at(BlockKind::CheckpointMap), maps);
  EXPECT_EQ(w.btrees, (std::map<std::string, int>{{"2/14", 8},
                                                  {"3/14", 5},
                                                  {"40000002/11", 16},
                                                  {"40000002/15", 3},
                                                  {"40000002/16", 1},
                                                  {"80000002/9", 28}}));
  EXPECT_EQ(w.rows, concat({nxsbRows,
                            offsets('a', {20002, 98306, 98314, 98321, 98327, 98333, 98336, 98345}),
                            offsets('b', {20005, 98318, 98349, 98350, 98351, 98352})}));
}

// A scan with nothing waiting skips the pieces the type-word gate refuses: over every piece
// of both containers, what the header checks would record (also with any value in one of
// the type and subtype bytes), the gate lets by; and it turns nearly all else away.
TEST_F(ApfsImages, TheTypeWordGateRefusesNoCandidate) {
  for (const std::filesystem::path* image : {&apfs_, &dfvfs_}) {
    REQUIRE_FIXTURE(!image->empty(), "the APFS images");
    SCOPED_TRACE(image->string());
    const std::string bytes = testing_support::readFile(*image);
    size_t recorded = 0, refused = 0;
    for (size_t at = 0; at + 512 <= bytes.size(); at += 512) {
      const auto* piece = reinterpret_cast<const uint8_t*>(bytes.data() + at);
      if (!apfs::mayBeRecorded(piece)) ++refused;
      if (!apfs::classifyHeader(piece, bytes.size() - at, 4096).recorded()) continue;
      ++recorded;
      EXPECT_TRUE(apfs::mayBeRecorded(piece)) << at;
      Bytes changed(piece, piece + 512);
      for (size_t p = 24; p < 32; ++p) {
        const uint8_t kept = changed[p];
        for (int v = 0; v < 256; ++v) {
          changed[p] = static_cast<uint8_t>(v);
          if (apfs::classifyHeader(changed.data(), changed.size(), 4096).recorded())
            EXPECT_TRUE(apfs::mayBeRecorded(changed.data())) << at << " byte " << p << " = " << v;
        }
        changed[p] = kept;
      }
    }
    EXPECT_GE(recorded, 5u);
    EXPECT_GT(refused, bytes.size() / 512 * 9 / 10);
  }
}

TEST_F(ApfsImages, RealContainerIsTypedAndRecordedAndDamagedBlocksAreSkipped) {
  REQUIRE_FIXTURE(!dfvfs_.empty(), "real/dfvfs-apfs.raw.gz");
  const Walk w = walk(dfvfs_);
  EXPECT_EQ(w.kinds, (std::map<BlockKind, int>{{BlockKind::ContainerSuperblock, 5},
                                               {BlockKind::VolumeSuperblock, 3},
                                               {BlockKind::CheckpointMap, 4},
                                               {BlockKind::ObjectMap, 6},
                                               {BlockKind::BTreeNode, 17},
                                               {BlockKind::OtherObject, 11}}));
  EXPECT_EQ(w.btrees, (std::map<std::string, int>{
                          {"2/14", 2}, {"40000002/11", 6}, {"40000002/15", 2}, {"40000002/16", 1}, {"80000002/9", 6}}));
  const Rows whole = concat({offsets('n', {0, 2, 4, 6, 8}), offsets('a', {90, 104, 107}), offsets('b', {89, 101})});
  EXPECT_EQ(w.rows, whole);

  // The copy read has the superblock at block 2 zeroed, one bit of the volume superblock at
  // block 107 flipped near its end and the header of the leaf at block 89 kept while its
  // last word changes: each is skipped, the rest stays.
  const Walk d = walk(dfvfs_, {{2, [](uint8_t* b) { std::fill_n(b, 4096, 0); }},
                               {107, [](uint8_t* b) { b[4000] ^= 0x10; }},
                               {89, [](uint8_t* b) { b[4095] ^= 0xFF; }}});
  EXPECT_EQ(d.rows, concat({offsets('n', {0, 4, 6, 8}), offsets('a', {90, 104}), offsets('b', {101})}));
  EXPECT_EQ(d.kinds.at(BlockKind::ContainerSuperblock), 4);
  EXPECT_EQ(d.kinds.at(BlockKind::VolumeSuperblock), 2);
}

} // namespace
