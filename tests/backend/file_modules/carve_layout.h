#pragma once
// Small carving images for the deep-scan module tests: files laid at 512-byte offsets, each
// followed by zeros to its block's end and seeded random bytes, as a used disk holds them;
// and a case table checked against what a scan of the image carved.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/backend/file_modules/deep_scan_test_support.h"

namespace carve_layout {

using Bytes = std::string;
using deep_scan_test::Carved;

struct Layout {
  Bytes image = Bytes(8192, '\0');
  uint32_t x = 77;
  int64_t add(const Bytes& file) {
    const int64_t at = int64_t(image.size());
    image += file;
    image.resize((image.size() + 511) / 512 * 512, '\0');
    for (int i = 0; i < 1024; ++i) {
      x = x * 1103515245u + 12345;
      image += char(x >> 16);
    }
    return at;
  }
};

inline const Carved* at(const std::vector<Carved>& files, int64_t start) {
  for (const Carved& c : files)
    if (c.start == start) return &c;
  return nullptr;
}

// One file of a case table.
struct Case {
  const char* label;
  Bytes bytes;
  const char* path;  // expected name; null: nothing whole is carved at its start
  int64_t flags;     // -1: not checked
  Bytes tail = {};   // bytes laid right after the file, no part of it
};

class CarveCaseTest : public deep_scan_test::DeepScanTest {
 protected:
  // Lays the cases out, scans the image and checks each case: a named one carved at its
  // offset with exactly its bytes and that name, never flagged damaged; an unnamed one (a
  // truncated or corrupted copy) not carved, or carved only as damaged. The image comes
  // out of the scan unchanged. Returns the carved files.
  std::vector<Carved> expectCarves(const char* imageName, const std::vector<Case>& cases) {
    Layout l;
    std::vector<int64_t> offsets;
    for (const Case& c : cases) offsets.push_back(l.add(c.bytes + c.tail));
    const std::filesystem::path image = dir / imageName;
    testing_support::writeFile(image, l.image);
    ScanContext* scan = deepScan(image);
    EXPECT_NE(scan, nullptr);
    if (!scan) return {};
    EXPECT_EQ(testing_support::readFile(image), l.image) << "the scan changed its source";
    const std::vector<Carved> files = carved(scan);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.label);
      const Carved* found = at(files, offsets[i]);
      if (!c.path) {
        if (found) EXPECT_EQ(found->flags, 2) << found->path;
        continue;
      }
      if (!found) {
        ADD_FAILURE() << "not carved";
        continue;
      }
      EXPECT_EQ(found->path, c.path);
      EXPECT_EQ(found->size, int64_t(c.bytes.size()));
      EXPECT_EQ(bytesOf(image.string(), *found), c.bytes);
      EXPECT_NE(found->flags, 2) << found->path;
      if (c.flags >= 0) EXPECT_EQ(found->flags, c.flags) << found->path;
    }
    return files;
  }
};

}  // namespace carve_layout
