#include "backend/filesystems/hfs/hfs_vh_pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_block_matcher.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/media/media.h"
#include "common/byte_order.h"
#include "common/error_list.h"
#include "common/progress.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "tests/support/fixtures.h"

namespace {

// A deep scan's matching over a disk image in memory: every 512-byte block offered to the
// HFS module in order, then the end of matching.
class Matching {
 public:
  explicit Matching(hfs_test::Catalog& cat) : ctx(cat.ctx) {
    module.enabled = 1;
    module.fs_context = &ctx->common;
    ctx->scan_type = SCAN_TYPE_DEEP;
    EXPECT_EQ(hfs_open_match_files(ctx), 0);
  }
  // gated: as the deep scan offers them, only the blocks the module's block gate lets by.
  // Returns the count turned away.
  size_t offer(const std::string& disk, bool gated = false) {
    size_t refused = 0;
    for (size_t at = 0; at + 512 <= disk.size(); at += 512) {
      module.start = static_cast<int64_t>(at);
      const int length = static_cast<int>(std::min<size_t>(disk.size() - at, 65536));
      const auto* block = reinterpret_cast<const uint8_t*>(disk.data() + at);
      if (gated && !hfs_block_may_match(block, length)) {
        ++refused;
        continue;
      }
      hfs_match_block(&module, block, length);
    }
    return refused;
  }
  std::vector<AblEntry> finish() {
    EXPECT_EQ(hfs_end_matching(&module), 0);
    return abl_copy_sorted(ctx->abl_table, 0);
  }
  HfsFsContext* ctx;
  Context_hfs module;
};

std::string fixtureImage(const testing_support::TempDir& dir, const std::string& name) {
  const auto path = testing_support::gunzipFixture("images/" + name + ".img.gz", dir.path(), name);
  return path.empty() ? std::string() : testing_support::readFile(path);
}

class VhPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    progress_reset();
    clear_errors();
    abl_registry_reset();
  }
  void TearDown() override { abl_registry_reset(); }
  hfs_test::Catalog cat;
  testing_support::TempDir dir;
};

// A partition map wiped off a disk: the HFS+ volume that started at 1 MiB is found there by
// its two headers, with its block size.
TEST_F(VhPairingTest, VolumeOfAWipedDiskIsFoundByItsHeaderPair) {
  const std::string image = fixtureImage(dir, "hfsplus");
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  const std::string disk = std::string(1 << 20, '\0') + image + std::string(1 << 20, '\0');
  Matching m(cat);
  m.offer(disk);
  EXPECT_EQ(m.ctx->n_hfsp_vhs, 2);
  EXPECT_GE(m.ctx->n_hdr_nodes, 2);  // the catalog's and the extents file's at least
  const std::vector<AblEntry> entries = m.finish();
  EXPECT_EQ(m.ctx->n_hfsp_pairs, 1);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].block_size, 4096);
  EXPECT_EQ(entries[0].offset, 1 << 20);
  EXPECT_EQ(abl_offset_sources(entries[0]), "One HFSP VH pair");
  // The primary's catalog and extents files start at header nodes (32 points each); the
  // alternate, read as a primary, points elsewhere.
  const uint32_t score = entries[0].score;
  EXPECT_EQ(score >> 16, 2u * kHfspVhScoreMax + 64);
  EXPECT_EQ(testing_support::errorListText(), "[]");
}

// Without pairs the best headers stand alone; an alternate in the medium's second half
// names the volume it ends. A header less than 1024 bytes into the medium is not kept.
TEST_F(VhPairingTest, UnpairedHeadersGiveUnmatchedClues) {
  const std::string image = fixtureImage(dir, "hfsplus");
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  const std::string primary = image.substr(1024, 512);
  const std::string alternate = image.substr(image.size() - 1024, 512);
  const int64_t volume = 4 << 20;
  std::string disk(volume + image.size() + (1 << 20), '\0');
  disk.replace(static_cast<size_t>(volume) + image.size() - 1024, 512, alternate);
  disk.replace(512, 512, primary);  // a header at 512: its volume would start before 0
  const std::string path = (dir / "disk.img").string();
  testing_support::writeFile(path, disk);
  Media* media = media_new_with_path(path.c_str());
  ASSERT_NE(media, nullptr);
  cat.ctx->common.media = media;
  Matching m(cat);
  m.offer(disk);
  EXPECT_EQ(m.ctx->n_hfsp_vhs, 1);
  const std::vector<AblEntry> entries = m.finish();
  cat.ctx->common.media = nullptr;
  media_free(&media);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].offset, volume);
  EXPECT_EQ(abl_offset_sources(entries[0]), "Unmatched HFSP VH");
}

// Catalog nodes back to back form one group; a gap starts the next. The hot-file B-tree's
// header node is left to the system files: no header-node record, no span.
TEST_F(VhPairingTest, NodeGroupsAndHotFileHeaders) {
  const std::string image = fixtureImage(dir, "hfsplus");
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  const size_t catalog = 263 * 4096;  // the fixture's catalog file: 8,192-byte nodes
  Matching m(cat);
  const auto offerNode = [&](size_t n, const std::string& bytes) {
    m.module.start = static_cast<int64_t>(catalog + n * 8192);
    return hfs_match_block(&m.module, reinterpret_cast<const uint8_t*>(bytes.data()), 8192);
  };
  const auto node = [&](size_t n) { return image.substr(catalog + n * 8192, 8192); };
  for (size_t n : {4, 5, 6}) offerNode(n, node(n));
  EXPECT_EQ(m.ctx->cat_grp, 1);
  EXPECT_EQ(m.ctx->group_length, 2);
  EXPECT_EQ(m.ctx->match_score.nodesize, 8192);
  offerNode(9, node(9));
  EXPECT_EQ(m.ctx->cat_grp, 2);
  EXPECT_EQ(m.ctx->group_length, 0);
  EXPECT_EQ(m.ctx->n_hfsp_leafs, 4);

  std::string header = node(0);
  offerNode(0, header);
  EXPECT_EQ(m.ctx->n_hdr_nodes, 1);
  const std::string hot = "CLUSTERED HOT FILES B-TREE";
  header.replace(152, hot.size(), hot);
  EXPECT_EQ(offerNode(0, header), 0);
  EXPECT_EQ(m.ctx->n_hdr_nodes, 1);
}

// The same for an HFS volume: its master directory block and the alternate after its
// allocation area pair into a kind-1 clue at the allocation area's start.
TEST_F(VhPairingTest, HfsVolumeIsFoundByItsMasterDirectoryBlocks) {
  const std::string image = fixtureImage(dir, "hfs");
  REQUIRE_FIXTURE(!image.empty(), "images/hfs.img.gz");
  const int64_t volume = 512 * 1024;
  const std::string disk = std::string(volume, '\0') + image + std::string(65536, '\0');
  Matching m(cat);
  m.offer(disk);
  EXPECT_EQ(m.ctx->n_hfs_vhs, 2);
  const std::vector<AblEntry> entries = m.finish();
  EXPECT_EQ(m.ctx->n_hfs_pairs, 1);
  ASSERT_EQ(entries.size(), 1u);
  const uint8_t* mdb = reinterpret_cast<const uint8_t*>(image.data()) + 1024;
  EXPECT_EQ(entries[0].kind, 1);
  EXPECT_EQ(entries[0].block_size, static_cast<int32_t>(read_be32(mdb + 20)));
  EXPECT_EQ(entries[0].offset, volume + 512 * int64_t{read_be16(mdb + 28)});
  EXPECT_EQ(abl_offset_sources(entries[0]), "One HFS VH pair");
}

// The deep scan asks the block gate before it sets up a call: over an HFS+ and an HFS volume
// (with zeros around them, as on a disk), matching only the blocks it lets by finds the same
// headers, nodes, node groups and volumes as matching every block, and nearly every block
// is turned away.
TEST_F(VhPairingTest, TheBlockGateTurnsAwayOnlyBlocksTheMatcherIgnores) {
  for (const char* name : {"hfsplus", "hfs"}) {
    SCOPED_TRACE(name);
    const std::string image = fixtureImage(dir, name);
    REQUIRE_FIXTURE(!image.empty(), std::string("images/") + name + ".img.gz");
    const std::string disk = std::string(1 << 20, '\0') + image + std::string(1 << 20, '\0');
    hfs_test::Catalog everyCat, gatedCat;
    Matching every(everyCat), gated(gatedCat);
    EXPECT_EQ(every.offer(disk), 0u);
    const size_t refused = gated.offer(disk, true);
    EXPECT_GT(refused, disk.size() / 512 * 9 / 10);
    for (auto field : {&HfsFsContext::n_hfsp_vhs, &HfsFsContext::n_hfs_vhs, &HfsFsContext::n_hdr_nodes,
                       &HfsFsContext::n_hfsp_leafs, &HfsFsContext::n_hfs_leafs, &HfsFsContext::cat_grp})
      EXPECT_EQ(gated.ctx->*field, every.ctx->*field);
    EXPECT_EQ(gated.ctx->last_node_pos, every.ctx->last_node_pos);
    EXPECT_GE(every.ctx->n_hfsp_vhs + every.ctx->n_hfs_vhs, 2);
    const std::vector<AblEntry> a = every.finish(), b = gated.finish();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].offset, b[i].offset);
      EXPECT_EQ(a[i].block_size, b[i].block_size);
      EXPECT_EQ(a[i].score, b[i].score);
    }
  }
}

TEST(HfsBlockMatcher, NodePointsJudgeTheNodeSizeTheRecordsFit) {
  // An index node of height 2 whose three record offsets fit 4,096 bytes only.
  std::vector<uint8_t> node(8192, 0);
  node[8] = 0;
  node[9] = 2;
  write_be16(node.data() + 10, 3);
  const auto place = [&](int size) {
    write_be16(node.data() + size - 2, 14);
    write_be16(node.data() + size - 4, 100);
    write_be16(node.data() + size - 6, 200);
    write_be16(node.data() + size - 8, 300);
  };
  place(4096);
  HfsFsContext ctx{};
  ctx.match_score.nodesize = 4096;
  const uint32_t aligned = hfsp_node_points(&ctx, node.data(), 8192, 8192);
  const uint32_t unaligned = hfsp_node_points(&ctx, node.data(), 8192, 8192 + 512);
  // 4 + 4 (height) + 16 (size) + 4 (aligned) of 4 + 4 + 20.
  EXPECT_EQ(aligned, (28u << 16) | 28u);
  EXPECT_EQ(unaligned & 0xFFFF, 20u);
  // Only the bytes given are read: with 2,048 of them no size fits.
  EXPECT_LT(static_cast<int16_t>(hfsp_node_points(&ctx, node.data(), 2048, 0) & 0xFFFF), 0);
  write_be16(node.data() + 12, 1);  // reserved
  EXPECT_EQ(hfsp_node_points(&ctx, node.data(), 8192, 8192) & 0xFFFF, 12u);
}

}  // namespace
