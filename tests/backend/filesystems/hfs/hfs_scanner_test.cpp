// The HFS scanner's road from a medium to its recovered files: finding the volume, reading
// its catalog, listing, selecting and recovering items.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using fs_testing::QuickScan;
using fs_testing::Workspace;

TEST(HfsScannerDebug, Lists) {
  const char* image = std::getenv("HFS_DEBUG_IMAGE");
  if (!image) GTEST_SKIP();
  fs_testing::registerScanners();
  testing_support::TempDir dir;
  Workspace ws(dir.path());
  QuickScan scan(image, ws.get());
  std::printf("status %d\n", scan.status());
  std::vector<NodeInfo> volumes;
  for (const auto& [path, n] : scan.nodes(FS_TYPE_HFS, &volumes))
    std::printf("%s %lld %d\n", path.c_str(), static_cast<long long>(n.info.data_size), n.folder());
  for (const NodeInfo& v : volumes) std::printf("volume %s key %d sub %x\n", v.name, v.key, v.subkey);
}

}  // namespace
