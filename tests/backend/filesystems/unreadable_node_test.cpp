// Quick and deep scans of HFS, HFS+, APFS and MFS volumes with one sector of one catalog
// leaf, file-system tree leaf or directory sector unreadable, served through the project's
// FUSE program as a failing drive serves them (every read that touches the sector fails,
// whatever its length): each scan lists everything but what that node holds, reports the
// loss by a log line naming the node and by its error code, and leaves the source's bytes
// alone; the deep scan lists at least what the quick scan lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/filesystems/hfs/abl_table.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/text_encoding.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"

namespace {

namespace stdfs = std::filesystem;
using testing_support::FaultyFuse;
using testing_support::TempDir;

const uint8_t* at(const std::string& s, size_t offset) { return reinterpret_cast<const uint8_t*>(s.data()) + offset; }

// One case: a volume image, the byte range made unreadable, and what the range's node holds.
struct Patched {
  stdfs::path image;
  int64_t badStart = 0;
  int64_t badEnd = 0;
  std::set<std::string> held;  // the names of the items the unreadable sector holds, as listed
  bool exact = true;           // every one of them is lost, and nothing else
  size_t most = 0;             // when not exact: the most items its loss may cost
  std::vector<std::string> report;  // what the log's report of the node says, in pieces
  int code = 0;                // the error code the report records
};

// The catalog leaf of an HFS+ (hfsPlus) or HFS volume at the image's start, without folder
// records, whose second sector (HFS+) or one sector (HFS, whose nodes are a sector long)
// names the most files; that sector is made unreadable. The records that lie in it, wholly
// or partly, are lost.
Patched catalogLeaf(const stdfs::path& image, bool hfsPlus) {
  Patched p;
  p.image = image;
  const std::string bytes = testing_support::readFile(image);
  if (bytes.size() < 2048) return p;
  const uint8_t* header = at(bytes, 1024);
  uint64_t catalog = 0, length = 0;
  if (hfsPlus) {
    const uint32_t blockSize = read_be32(header + 40);
    catalog = uint64_t{read_be32(header + 288)} * blockSize;  // the catalog's first extent
    length = uint64_t{read_be32(header + 292)} * blockSize;
  } else {
    const uint32_t blockSize = read_be32(header + 20);
    const uint64_t first = uint64_t{read_be16(header + 28)} * 512;
    catalog = first + uint64_t{read_be16(header + 150)} * blockSize;
    length = uint64_t{read_be16(header + 152)} * blockSize;
  }
  if (catalog + 512 > bytes.size() || catalog + length > bytes.size()) return p;
  const uint32_t nodeSize = read_be16(at(bytes, catalog + 32));
  if (nodeSize < 512 || nodeSize > length) return p;
  const int64_t bad = hfsPlus ? 512 : 0;  // the unreadable sector in a node
  // The names of leaf n's records (all of them, and those in the bad sector), and whether
  // they are all files.
  const auto leaf = [&](uint64_t n, std::vector<std::string>* all, std::set<std::string>* inBad, int* count) {
    const uint64_t node = catalog + n * nodeSize;
    if (bytes[node + 8] != '\xFF') return false;  // leaves only
    const int records = read_be16(at(bytes, node + 10));
    bool files = records > 0;
    *count = records;
    for (int r = 0; r < records; ++r) {
      const uint32_t rec = read_be16(at(bytes, node + nodeSize - 2 - 2 * r));
      const uint32_t next = read_be16(at(bytes, node + nodeSize - 4 - 2 * r));
      if (rec + 8 > nodeSize) return false;
      std::string name;
      uint32_t data = 0;
      if (hfsPlus) {
        const uint32_t units = read_be16(at(bytes, node + rec + 6));
        data = rec + 2 + read_be16(at(bytes, node + rec));
        if (rec + 8 + 2 * units > nodeSize) return false;
        std::u16string text;
        for (uint32_t u = 0; u < units; ++u)
          text += static_cast<char16_t>(read_be16(at(bytes, node + rec + 8 + 2 * u)));
        name = wideToUtf8(text);
      } else {
        const uint32_t nameLength = static_cast<uint8_t>(bytes[node + rec + 6]);
        data = rec + 1 + static_cast<uint8_t>(bytes[node + rec]);
        if (rec + 7 + nameLength > nodeSize) return false;
        name = decodeToUtf8(at(bytes, node + rec + 7), kTextEncodingMacRoman, nameLength);
      }
      data += data & 1;
      if (data + 2 > nodeSize) return false;
      // Folder records are left out (their loss would move what lies below them); thread
      // records, which name no item, may be there.
      const int type = hfsPlus ? read_be16(at(bytes, node + data)) : static_cast<uint8_t>(bytes[node + data]);
      files = files && type >= 2 && type <= 4;
      if (type != 2) continue;
      all->push_back(name);
      if (rec < bad + 512 && next > bad) inBad->insert(name);
    }
    return files;
  };
  // A file that two leaves name (a stale copy of a node beside the live one) is lost with
  // neither.
  std::map<std::string, int> leaves;
  for (uint64_t n = 1; n < length / nodeSize; ++n) {
    std::vector<std::string> all;
    std::set<std::string> inBad;
    int count = 0;
    leaf(n, &all, &inBad, &count);
    for (const std::string& name : std::set<std::string>(all.begin(), all.end())) ++leaves[name];
  }
  size_t most = 0;
  for (uint64_t n = 1; n < length / nodeSize; ++n) {
    const uint64_t node = catalog + n * nodeSize;
    std::vector<std::string> all;
    std::set<std::string> names;
    int records = 0;
    if (!leaf(n, &all, &names, &records)) continue;
    std::set<std::string> unique;
    for (const std::string& name : names)
      if (leaves[name] == 1) unique.insert(name);
    if (unique.size() <= most) continue;
    most = unique.size();
    p.held = unique;
    p.badStart = static_cast<int64_t>(node) + bad;
    p.badEnd = p.badStart + 512;
    // An HFS+ node lists the records of the sectors that were read.
    p.report = {std::string(hfsPlus ? "HFS+" : "HFS") + ": catalog node " + std::to_string(n) +
                " could not be read: the read at byte " + std::to_string(p.badStart) + " failed; " +
                (hfsPlus ? std::to_string(names.size()) + " of its " + std::to_string(records) +
                               " records are not listed"
                         : std::string("the folders and files it holds are not listed"))};
    p.code = hfsPlus ? engine_error::kHfspNodeRead : engine_error::kHfsNodeRead;
  }
  return p;
}

// The newest version of the APFS volume's file-system tree leaf that holds the most records;
// its second sector is made unreadable. The container starts the image and has blocks of
// 4 KiB. A record names a folder or file, or holds one's attributes or extents: the items
// lost are at most as many as the records (their names may lie in other nodes).
Patched fsTreeLeaf(const stdfs::path& image) {
  Patched p;
  p.image = image;
  constexpr size_t kBlock = 4096;
  std::map<uint64_t, std::tuple<uint64_t, size_t, uint32_t>> newest;  // oid -> xid, block, records
  std::ifstream in(image, std::ios::binary);
  std::string block(kBlock, '\0');
  for (size_t b = 0; in.read(block.data(), kBlock); ++b) {
    const uint8_t* o = at(block, 0);
    // A b-tree node that is not the root, of the file-system tree, with the leaf flag.
    if (read_le32(o + 24) != 3 || read_le32(o + 28) != 0xE || !(read_le16(o + 32) & 2)) continue;
    const uint64_t oid = read_le64(o + 8), xid = read_le64(o + 16);
    auto it = newest.find(oid);
    if (it == newest.end() || std::get<0>(it->second) < xid) newest[oid] = {xid, b, read_le32(o + 36)};
  }
  for (const auto& [oid, version] : newest) {
    const size_t blockNumber = std::get<1>(version);
    const uint32_t records = std::get<2>(version);
    if (records <= p.most) continue;
    p.most = records;
    p.exact = false;
    const int64_t start = static_cast<int64_t>(blockNumber * kBlock);
    p.badStart = start + 512;
    p.badEnd = start + 1024;
    p.report = {"APFS: file-system tree node " + std::to_string(oid) + " (block " + std::to_string(blockNumber) +
                    ") of \"/",
                "\" could not be read: the read at byte " + std::to_string(start) +
                    " failed; the folders and files it holds are not listed"};
    p.code = engine_error::kApfsNodeUnreadable;
  }
  return p;
}

// The MFS floppy with the eight entries of its one directory sector spread over two: the
// first four stay in sector 0, which is made unreadable; the others move to sector 1.
Patched directorySector(const stdfs::path& image) {
  Patched p;
  p.image = image;
  std::string bytes = testing_support::readFile(image);
  if (bytes.size() < 4096 || read_be16(at(bytes, 1024)) != 0xD2D7) return p;
  const uint64_t directory = uint64_t{read_be16(at(bytes, 1024 + 14))} * 512;
  const std::string sector = bytes.substr(directory, 512);
  std::string first(512, '\0'), second(512, '\0');
  size_t offset = 0, moved = 0;
  for (int entry = 0; offset + 51 < 512 && (sector[offset] & 0x80); ++entry) {
    const size_t length = (51 + static_cast<uint8_t>(sector[offset + 50]) + 1) / 2 * 2;
    if (offset + length > 512) break;
    if (entry < 4) {
      first.replace(offset, length, sector, offset, length);
      p.held.insert(
          decodeToUtf8(at(sector, offset + 51), kTextEncodingMacRoman, static_cast<uint8_t>(sector[offset + 50])));
    } else {
      second.replace(moved, length, sector, offset, length);
      moved += length;
    }
    offset += length;
  }
  bytes.replace(directory, 512, first);
  bytes.replace(directory + 512, 512, second);
  testing_support::writeFile(image, bytes);
  p.badStart = static_cast<int64_t>(directory);
  p.badEnd = p.badStart + 512;
  p.report = {"MFS: sector 0 of the file directory of \"/",
              "\" could not be read: the read at byte " + std::to_string(directory) +
                  " failed; the files named there are not listed; 4 of the 8 files it names are listed"};
  p.code = engine_error::kMfsDirectoryUnreadable;
  return p;
}

// The last part of a listed path.
std::string leafName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// What a scan of a served image listed, by path ("/<volume folder>/a/b"), with its status,
// log and error codes.
struct Listing {
  int status = -1;
  std::set<std::string> paths;
  std::string log;
  std::set<int> errors;
};

class UnreadableNode : public deep_scan_test::DeepScanTest {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    deep_scan_test::DeepScanTest::SetUp();
    abl_registry_reset();
    apfs_init();
    hfs_init();
    mfs_init();
  }
  void TearDown() override {
    deep_scan_test::DeepScanTest::TearDown();
    abl_registry_reset();
  }

  // A quick or deep scan of the image served with [badStart, badEnd) unreadable (whole: all
  // of it readable), listing what the file system of the type found; checks that the
  // image's bytes did not change.
  Listing scanServed(const Patched& p, int32_t type, bool deep, bool whole = false) {
    Listing out;
    const std::string before = testing_support::sha256OfFile(p.image);
    TempDir mount;
    std::vector<std::string> args;
    if (!whole) args = {"--bad", std::to_string(p.badStart) + ":" + std::to_string(p.badEnd)};
    {
      FaultyFuse fuse(mount, p.image, args);
      EXPECT_TRUE(fuse.ready());
      if (!fuse.ready()) return out;
      clear_errors();
      out.log = testing_support::logOf([&] {
        const auto add = [&](FsContext* fs) {
          if (!fs) return;
          for (const fs_testing::FoundNode& n : fs_testing::listTree(fs))
            out.paths.insert("/" + n.volume + n.path);
        };
        if (!deep) {
          fs_testing::QuickScan scan(fuse.file(), workspace);
          out.status = scan.status();
          add(scan.fs(type));
          return;
        }
        ScanContext* scan = deepScan(fuse.file(), &out.status);
        if (scan) add(scx_find_fs_of_type(scan, type));
        // The served file is closed before it goes away.
        if (scan) scx_delete(&scan);
        if (!media.empty()) {
          media_free(&media.back());
          media.pop_back();
        }
      });
      out.errors = fs_testing::errorCodes(testing_support::errorListText());
      clear_errors();
    }
    EXPECT_EQ(testing_support::sha256OfFile(p.image), before);
    return out;
  }

  // The scans of one case: the whole volume's quick scan lists everything; the quick scan
  // with the sector unreadable lists all but some of what the node holds and reports it; so
  // does the deep scan, which lists at least what that quick scan lists.
  void check(const Patched& p, int32_t type, bool deepToo) {
    ASSERT_TRUE(p.exact ? !p.held.empty() : p.most > 0) << "no node to make unreadable";
    const Listing whole = scanServed(p, type, false, true);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(whole.errors.count(p.code), 0u);
    std::vector<const char*> kinds = {"quick"};
    if (deepToo) kinds.push_back("deep");
    std::set<std::string> quick;
    for (const char* kind : kinds) {
      SCOPED_TRACE(kind);
      const bool deep = std::strcmp(kind, "deep") == 0;
      const Listing patched = scanServed(p, type, deep);
      EXPECT_EQ(patched.status, 0);
      std::vector<std::string> missing;
      for (const std::string& path : whole.paths)
        if (!patched.paths.count(path)) missing.push_back(path);
      EXPECT_FALSE(missing.empty()) << "the node's items are listed from somewhere else";
      std::set<std::string> lost;
      for (const std::string& path : missing) {
        if (p.exact) EXPECT_TRUE(p.held.count(leafName(path))) << path << " is lost";
        lost.insert(leafName(path));
      }
      if (p.exact) EXPECT_EQ(lost, p.held);
      else EXPECT_LE(missing.size(), p.most);
      for (const std::string& piece : p.report)
        EXPECT_NE(patched.log.find(piece), std::string::npos) << piece << "\n" << patched.log;
      EXPECT_EQ(patched.errors.count(p.code), 1u);
      if (!deep) {
        quick = patched.paths;
        continue;
      }
      for (const std::string& path : quick) EXPECT_TRUE(patched.paths.count(path)) << path << " is not listed";
    }
  }

  TempDir data_;
};

TEST_F(UnreadableNode, HfsPlusCatalogLeafCostsOnlyItsItems) {
  const stdfs::path image = testing_support::gunzipFixture("images/hfsplus.img.gz", data_.path(), "hfsplus.img");
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  check(catalogLeaf(image, true), FS_TYPE_HFS, true);
}

TEST_F(UnreadableNode, HfsCatalogLeafCostsOnlyItsItems) {
  const stdfs::path image = testing_support::gunzipFixture("images/hfs.img.gz", data_.path(), "hfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/hfs.img.gz");
  check(catalogLeaf(image, false), FS_TYPE_HFS, true);
}

TEST_F(UnreadableNode, ApfsFileSystemTreeLeafCostsOnlyItsItems) {
  const stdfs::path image = testing_support::gunzipFixture("images/apfs.img.gz", data_.path(), "apfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/apfs.img.gz");
  check(fsTreeLeaf(image), FS_TYPE_APFS, true);
}

// MFS has no part in a deep scan: its volumes are found by the quick scan only.
TEST_F(UnreadableNode, MfsDirectorySectorCostsOnlyItsEntries) {
  const stdfs::path image = testing_support::gunzipFixture("images/mfs-400k.img.gz", data_.path(), "mfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/mfs-400k.img.gz");
  check(directorySector(image), FS_TYPE_MFS, false);
}

}  // namespace
