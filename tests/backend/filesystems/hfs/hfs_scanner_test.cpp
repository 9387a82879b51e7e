// The HFS scanner's road from a medium to recovered files on images built for the case:
// a classic HFS volume with a file in more than three extents (hfsutils), volumes whose
// primary header is lost, selection and recovery of the selection.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/filesystems/hfs/hfs_volume.h"
#include "backend/media/media_create.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/node.h"
#include "common/byte_order.h"
#include "common/error_list.h"
#include "common/progress.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "common/dynarray.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/backend/media/media_read_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using fs_testing::FoundNode;
using fs_testing::QuickScan;
using fs_testing::Workspace;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::sha256OfFile;
using testing_support::TempDir;

bool haveHfsutils() { return runCommand("command -v hformat >/dev/null && command -v hcopy >/dev/null") == 0; }

// A 4 MiB classic HFS volume filled with files of 20000 bytes, every other one deleted,
// then a 160000-byte file copied into the holes. The sources stay in dir/src.
stdfs::path buildFragmentedHfs(const stdfs::path& dir) {
  const stdfs::path src = dir / "src";
  stdfs::create_directories(src);
  const stdfs::path image = dir / "frag.img";
  std::string script = "set -e; export HOME='" + dir.string() + "'; cd '" + src.string() + "'; " +
                       "dd if=/dev/zero of='" + image.string() + "' bs=1k count=4096 status=none; " +
                       "hformat -l Frag '" + image.string() + "' >/dev/null; hmount '" + image.string() +
                       "' >/dev/null; " +
                       "n=0; while [ $n -lt 400 ] && head -c 20000 /dev/urandom > f$n && hcopy -r f$n :f$n 2>/dev/null; "
                       "do n=$((n+1)); done; hdel :f$n 2>/dev/null || true; rm -f f$n; " +
                       "for i in $(seq 0 2 $((n-1))); do hdel :f$i; rm f$i; done; " +
                       "head -c 160000 /dev/urandom > big.bin; hcopy -r big.bin :big.bin; humount >/dev/null";
  return runCommand(script) == 0 ? image : stdfs::path();
}

// The recovered top folder's path, after recovering the catalog pseudo node.
stdfs::path recoverVolume(FsContext* fs, const stdfs::path& destination) {
  RecoverSettings settings;
  settings.destination = norvale::u8string(destination.string());
  char written[1024] = {};
  EXPECT_EQ(fs->ops.recover_node(fs, kKeynumCatalog, 0xFF, &settings, written, sizeof written), 0);
  for (const auto& e : stdfs::directory_iterator(destination)) return e.path();
  return {};
}

TEST(HfsScanner, AFileInMoreThanThreeExtentsIsRecoveredWhole) {
  if (!haveHfsutils()) GTEST_SKIP() << "hfsutils missing";
  fs_testing::registerScanners();
  TempDir dir;
  const stdfs::path image = buildFragmentedHfs(dir.path());
  ASSERT_FALSE(image.empty());
  const std::string before = sha256OfFile(image);
  Workspace ws(dir.path());
  {
    QuickScan scan(image, ws.get());
    ASSERT_EQ(scan.status(), 0);
    const auto nodes = scan.nodes(FS_TYPE_HFS);
    auto big = nodes.find("/0/big.bin");
    ASSERT_NE(big, nodes.end());
    EXPECT_EQ(big->second.info.data_size, 160000);
    // The catalog record holds three extents; the rest come from the overflow tree.
    FsContext* fs = scan.fs(FS_TYPE_HFS);
    DynArray* extents = fs->ops.extents(fs, big->second.info.key, big->second.info.subkey & 0xFF, FS_FORK_DATA);
    ASSERT_NE(extents, nullptr);
    EXPECT_GT(extents->count, 3);
    uint64_t covered = 0;
    for (int32_t i = 0; i < extents->count; ++i) covered += static_cast<const MediaExtent*>(extents->data)[i].length;
    EXPECT_GE(covered, 160000u);
    dynarray_free(extents);

    const stdfs::path out = dir.path() / "out";
    stdfs::create_directories(out);
    const stdfs::path root = recoverVolume(fs, out);
    EXPECT_EQ(root.filename(), "Frag");
    int files = 0, equal = 0;
    for (const auto& e : stdfs::directory_iterator(dir.path() / "src")) {
      ++files;
      if (readFile(root / e.path().filename()) == readFile(e.path())) ++equal;
      else ADD_FAILURE() << "differs: " << e.path().filename();
    }
    EXPECT_GT(files, 50);
    EXPECT_EQ(equal, files);
  }
  EXPECT_EQ(sha256OfFile(image), before);
}

// Zeroes the primary header (1024 bytes in) of a copy of an image.
stdfs::path withoutPrimaryHeader(const stdfs::path& image, const stdfs::path& copy) {
  stdfs::copy_file(image, copy, stdfs::copy_options::overwrite_existing);
  std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(1024);
  const std::string zeros(512, '\0');
  f.write(zeros.data(), 512);
  return copy;
}

// Every file path of a scan with the SHA-256 of its recovered bytes.
std::map<std::string, std::string> recoveredFiles(const stdfs::path& image, const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  Workspace ws(dir);
  QuickScan scan(image, ws.get());
  EXPECT_EQ(scan.status(), 0) << image;
  FsContext* fs = scan.fs(FS_TYPE_HFS);
  if (!fs) return out;
  const stdfs::path dest = dir / "out";
  stdfs::create_directories(dest);
  const stdfs::path root = recoverVolume(fs, dest);
  for (const auto& [path, n] : scan.nodes(FS_TYPE_HFS))
    if (!n.folder() && path.rfind("/0/", 0) == 0)
      out[path] = sha256OfFile(testing_support::recoveredPath(root, path.substr(2)));
  return out;
}

TEST(HfsScanner, APrimaryHeaderLostIsFoundThroughTheAlternate) {
  fs_testing::registerScanners();
  TempDir dir;
  std::vector<stdfs::path> images;
  const stdfs::path plus = testing_support::gunzipFixture("images/hfsplus.img.gz", dir.path(), "hfsplus.img");
  REQUIRE_FIXTURE(!plus.empty(), "images/hfsplus.img.gz");
  images.push_back(plus);
  if (haveHfsutils()) {
    stdfs::create_directories(dir.path() / "classic");
    const stdfs::path classic = buildFragmentedHfs(dir.path() / "classic");
    ASSERT_FALSE(classic.empty());
    images.push_back(classic);
  }
  for (const stdfs::path& image : images) {
    SCOPED_TRACE(image.filename().string());
    const stdfs::path damaged = withoutPrimaryHeader(image, image.string() + ".damaged");
    const std::string before = sha256OfFile(damaged);
    const auto whole = recoveredFiles(image, dir.path() / (image.filename().string() + "-whole"));
    const auto found = recoveredFiles(damaged, dir.path() / (image.filename().string() + "-damaged"));
    EXPECT_GT(whole.size(), 10u);
    EXPECT_EQ(found, whole);
    EXPECT_EQ(sha256OfFile(damaged), before);
  }
}

// A catalog node the quick scan cannot read is logged by its number and place, besides the
// error the list already held for it: the files it held are not listed, and the log says
// which part of the catalog they were in. The source is not changed.
TEST(HfsScanner, ACatalogNodeThatCannotBeReadIsNamedInTheLog) {
  fs_testing::registerScanners();
  TempDir dir;
  struct Case {
    const char* fixture;
    const char* fsName;
  };
  for (const Case& c : {Case{"hfsplus.img", "HFS+"}, Case{"hfs.img", "HFS"}}) {
    SCOPED_TRACE(c.fixture);
    const stdfs::path image =
        testing_support::gunzipFixture(std::string("images/") + c.fixture + ".gz", dir.path(), c.fixture);
    REQUIRE_FIXTURE(!image.empty(), std::string("images/") + c.fixture + ".gz");
    const std::string bytes = readFile(image);
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    // Where the catalog file begins, from the volume header or the master directory block.
    uint64_t catalog = 0;
    if (std::string(c.fsName) == "HFS+")
      catalog = uint64_t{read_be32(b + 1024 + 0x120)} * read_be32(b + 1024 + 0x28);
    else
      catalog = uint64_t{read_be16(b + 1024 + 0x1C)} * 512 +
                uint64_t{read_be16(b + 1024 + 0x96)} * read_be32(b + 1024 + 0x14);
    const uint32_t nodeSize = read_be16(b + catalog + 32);  // the header record's node size
    ASSERT_GE(nodeSize, 512u);
    // The first node past the window the catalog's header is read with, which must read.
    const uint32_t node = kHfsNodeBufferSize / nodeSize + 1;
    ASSERT_LT(node, read_be32(b + catalog + 36)) << "within the catalog's nodes";
    const uint64_t at = catalog + uint64_t{node} * nodeSize;
    const std::string before = sha256OfFile(image);
    Workspace workspace(dir.path() / (std::string(c.fixture) + "-ws"));
    std::string log;
    {
      media_read_test::FlakyDevice flaky(image.string());
      media_read_test::FlakyDevice::state().bad.emplace_back(at, at + nodeSize);
      clear_errors();
      log = testing_support::logOf([&] { QuickScan scan(image, workspace.get()); });
    }
    EXPECT_NE(testing_support::errorListText(), "[]");
    EXPECT_NE(log.find(std::string(c.fsName) + ": catalog node " + std::to_string(node) +
                       " could not be read: the read at byte " + std::to_string(at) +
                       " failed; the folders and files it holds are not listed"),
              std::string::npos)
        << log;
    EXPECT_EQ(sha256OfFile(image), before);
  }
  clear_errors();
}

TEST(HfsScanner, SelectionCountsAndRecoveryOfTheSelection) {
  fs_testing::registerScanners();
  TempDir dir;
  const stdfs::path image = testing_support::gunzipFixture("images/hfs.img.gz", dir.path(), "hfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/hfs.img.gz");
  Workspace ws(dir.path());
  QuickScan scan(image, ws.get());
  ASSERT_EQ(scan.status(), 0);
  FsContext* fs = scan.fs(FS_TYPE_HFS);
  const auto nodes = scan.nodes(FS_TYPE_HFS);
  const FoundNode& school = nodes.at("/0/School");
  const FoundNode& crystal = nodes.at("/0/School/Crystal Note");

  // One file of a folder: the folder and the volume become partly selected.
  DynArray* refs = dynarray_new(0, 0);
  refs->elem_size = sizeof(Keyref);
  for (const Keyref& r : {crystal.info.keyref(), school.info.keyref(), Keyref{kKeynumCatalog, 0xFF}})
    dynarray_push(refs, &r);
  ASSERT_EQ(fs->ops.set_selection(fs, refs, 1), 0);
  dynarray_free(refs);
  EXPECT_EQ(fs->selected.files, 1u);
  EXPECT_EQ(fs->selected.bytes, 903u + 1662u);  // with its resource fork
  NodeInfo info;
  ASSERT_EQ(fs_node_info(fs, school.info.key, school.info.subkey & 0xFF, &info, FS_INFO_FULL), 0);
  EXPECT_EQ(info.flags & NodeFlags::kSelectionMask, 2u);
  EXPECT_EQ(fs->root_selection, 2);

  // Recovering the selection writes that one file and unmarks it.
  const stdfs::path out = dir.path() / "out";
  RecoverSettings settings;
  settings.destination = norvale::u8string(out.string());
  ASSERT_EQ(fs->ops.recover_selected(fs, &settings), 0);
  EXPECT_EQ(readFile(out / "Classic HFS" / "School" / "Crystal Note").size(), 903u);
  EXPECT_FALSE(stdfs::exists(out / "Classic HFS" / "Read Me"));
  EXPECT_EQ(fs->recovered.files, 1u);
  EXPECT_EQ(fs->selected.files, 0u);
  EXPECT_EQ(fs->root_selection, 0);
  // Nothing is left to recover.
  EXPECT_EQ(fs->ops.recover_selected(fs, &settings), -1);
}

// A search over a medium without any volume stops at the cancel request, before reading on.
TEST(HfsScanner, TheHeaderSearchStopsWhenCancelled) {
  fs_testing::registerScanners();
  hfs_test::Catalog cat;
  const stdfs::path medium = cat.dir / "zeros";
  { std::ofstream(medium, std::ios::binary).close(); }
  stdfs::resize_file(medium, 256 << 20);
  Media* media = media_new_with_file(medium.c_str());
  ASSERT_NE(media, nullptr);
  cat.ctx->common.media = media;
  EXPECT_EQ(hfs_quick_scan(cat.ctx), -1);  // nothing there
  progress_request_cancel();
  EXPECT_EQ(hfs_quick_scan(cat.ctx), -5);
  progress_reset();
  cat.ctx->common.media = nullptr;
  media_free(&media);
}

// The search reads the medium in large pieces while its window moves a sector at a time: a
// header is found wherever it lies against those pieces, up to the region's last sector,
// with either window, and on a medium whose size is no multiple of the pieces.
TEST(HfsScanner, TheHeaderSearchFindsAHeaderWhereverItLies) {
  fs_testing::registerScanners();
  hfs_test::Catalog cat;
  const stdfs::path plus = testing_support::gunzipFixture("images/hfsplus.img.gz", cat.dir.path(), "hfsplus.img");
  REQUIRE_FIXTURE(!plus.empty(), "images/hfsplus.img.gz");
  const std::string image = readFile(plus);
  ASSERT_GT(image.size(), 2048u);
  const std::string header = image.substr(1024, 512);
  constexpr int64_t kEnd = 1100 * 512;  // where the search stops, short of the medium's end
  struct Case {
    int32_t window;
    int64_t at;
  };
  const Case cases[] = {
      {0x8000, 5 * 512},           {0x8000, 0x8000 + 255 * 512}, {0x8000, 0x8000 + 256 * 512},
      {0x8000, 700 * 512},         {0x8000, kEnd - 512},         {512, 0},
      {512, 256 * 512},            {512, 257 * 512},             {512, kEnd - 512},
  };
  const stdfs::path medium = cat.dir / "medium";
  for (const Case& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window) + " header at " + std::to_string(c.at));
    std::string bytes(static_cast<size_t>(kEnd + 3 * 512 + 100), '\0');
    bytes.replace(static_cast<size_t>(c.at), header.size(), header);
    {
      std::ofstream out(medium, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Read straight from the file, as at the start of a deep scan, and through a reader.
    for (const bool reader : {false, true}) {
      SCOPED_TRACE(reader ? "through a reader" : "from the file");
      Media* media = media_new_with_file(medium.c_str());
      ASSERT_NE(media, nullptr);
      ASSERT_EQ(media_retain(media), 0);
      if (reader) ASSERT_EQ(setup_reader(media, 0), 0);
      cat.ctx->common.media = media;
      EXPECT_EQ(hfs_scan_headers(cat.ctx, 0, kEnd, c.window), 0);
      EXPECT_EQ(hfs_scan_state(cat.ctx)->hfsp_vh_pos, c.at);
      cat.ctx->common.media = nullptr;
      if (reader) media_free_reader(media);
      media_release(media);
      media_free(&media);
    }
    EXPECT_EQ(readFile(medium), bytes);
  }
}

}  // namespace
