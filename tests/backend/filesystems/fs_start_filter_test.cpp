// The first-bytes filters of the file-system modules only spare the deep scan calls: a block
// the filter turns away is one the module's own boot-sector check refuses too. Checked over
// every block of the fixture volumes (their boot sectors and backups among them) and over
// the boot sectors with each of their first eight bytes changed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/filesystems/exfat/exfat_file_system.h"
#include "backend/filesystems/fat/fat_file_system.h"
#include "backend/filesystems/fat/fat_volume.h"
#include "backend/filesystems/mfs/mfs_file_system.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

struct Filter {
  uint8_t allowed[8][256];
  explicit Filter(fil_start_filter_fn fn) {
    std::memset(allowed, 1, sizeof allowed);
    for (int p = 0; p < 8; ++p)
      if (fn) fn(p, allowed[p]);
  }
  bool accepts(const uint8_t* block) const {
    for (int p = 0; p < 8; ++p)
      if (!allowed[p][block[p]]) return false;
    return true;
  }
};

bool fatAccepts(const uint8_t* block) {
  FatType type;
  FatBootParams params;
  return NV::Fat::checkBootSector(block, 512, &type, &params);
}

bool exfatAccepts(const uint8_t* block) { return checkExfatBootSector(block, 512, nullptr); }

struct Case {
  const char* fixture;
  bool exfat;
};

TEST(FsStartFilter, RefusesOnlyBlocksTheBootSectorCheckRefuses) {
  testing_support::TempDir dir;
  tl::FileModuleFat fat;
  tl::FileModuleExfat exfat;
  const Filter fatFilter(fat.start_filter());
  const Filter exfatFilter(exfat.start_filter());
  for (const Case& c : {Case{"images/fat12-floppy.img.gz", false}, Case{"images/fat16.img.gz", false},
                        Case{"images/fat32.img.gz", false}, Case{"images/exfat.img.gz", true}}) {
    SCOPED_TRACE(c.fixture);
    const auto image = testing_support::gunzipFixture(c.fixture, dir.path(), "volume.img");
    REQUIRE_FIXTURE(!image.empty(), c.fixture);
    const std::string bytes = testing_support::readFile(image);
    const Filter& filter = c.exfat ? exfatFilter : fatFilter;
    auto check = c.exfat ? exfatAccepts : fatAccepts;
    int bootSectors = 0, refused = 0;
    std::vector<uint8_t> block(512);
    for (size_t at = 0; at + 512 <= bytes.size(); at += 512) {
      std::memcpy(block.data(), bytes.data() + at, 512);
      const bool accepted = check(block.data());
      if (!filter.accepts(block.data())) {
        ++refused;
        EXPECT_FALSE(accepted) << "the filter turns away the boot sector at " << at;
        continue;
      }
      if (!accepted) continue;
      ++bootSectors;
      // Every value of each first byte: what the check still accepts, the filter must too.
      for (int p = 0; p < 8; ++p) {
        std::vector<uint8_t> changed = block;
        for (int v = 0; v < 256; ++v) {
          changed[p] = static_cast<uint8_t>(v);
          if (check(changed.data()))
            EXPECT_TRUE(filter.accepts(changed.data())) << "byte " << p << " = " << v << " at " << at;
        }
      }
    }
    EXPECT_GE(bootSectors, 1);
    // The filter is worth its table: nearly every other block is turned away.
    EXPECT_GT(refused, static_cast<int>(bytes.size() / 512) * 9 / 10);
  }
}

// The MFS module has no block test: it takes no block of its own volume (the master
// directory block among them), and its filter turns every block away.
TEST(FsStartFilter, TheModuleWithoutABlockTestIsOfferedNoBlock) {
  testing_support::TempDir dir;
  tl::FileModuleMfs mfs;
  const Filter filter(mfs.start_filter());
  const auto image = testing_support::gunzipFixture("images/mfs-400k.img.gz", dir.path(), "volume.img");
  REQUIRE_FIXTURE(!image.empty(), "images/mfs-400k.img.gz");
  const std::string bytes = testing_support::readFile(image);
  ASSERT_GE(bytes.size(), 2048u);
  for (size_t at = 0; at + 512 <= bytes.size(); at += 512) {
    const auto* block = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    EXPECT_EQ(mfs.match_block(block, 512, int64_t(at)), 0) << at;
    EXPECT_FALSE(filter.accepts(block)) << at;
  }
}

}  // namespace
