// A container written at test time by our own writer (tests/support/tools/mkapfs_tree.py),
// checked by apfsck and read by fsapfsinfo, then quick-scanned through the scan store as the
// engine scans: every node of the writer's manifest is listed with its type, size,
// modification time and extents (a sparse file's hole as a sparse extent), the inline
// compressed file, the symbolic link's target and both names of the hard link read back
// the manifest's bytes, and the snapshot's folder holds the snapshot's tree; a copy cut short
// of its last blocks is read as far as it goes. The image's bytes stay unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/media/extent_reader.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace fs_testing;
using testing_support::haveProgram;
using testing_support::runCommand;
using testing_support::sha256OfFile;
using testing_support::TempDir;

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

// A run of a file's data as the manifest names it: a block address, or 0 for a hole.
struct DataRun {
  uint64_t offset = 0;  // byte offset on the medium; 0 for a hole
  uint64_t length = 0;
  bool operator==(const DataRun& o) const { return offset == o.offset && length == o.length; }
};

std::ostream& operator<<(std::ostream& out, const DataRun& r) {
  return out << (r.offset ? "at " + std::to_string(r.offset) : std::string("hole")) << " x " << r.length;
}

// The extents of a found file as runs, adjacent holes joined.
std::vector<DataRun> runsOf(const FoundNode& node) {
  std::vector<DataRun> out;
  DynArray* extents = node.fs->ops.extents(node.fs, node.info.key, node.info.subkey & 0xFF, 0);
  if (!extents) return out;
  for (int32_t i = 0; i < extents->count; ++i) {
    const MediaExtent& e = static_cast<const MediaExtent*>(extents->data)[i];
    const bool hole = e.kind() == MediaExtentKind::SPARSE;
    if (hole && !out.empty() && out.back().offset == 0)
      out.back().length += e.length;
    else
      out.push_back({hole ? 0 : e.value(), e.length});
  }
  dynarray_free(extents);
  return out;
}

class ApfsGenerated : public testing::Test {
protected:
  static void SetUpTestSuite() {
    registerScanners();
    dir_ = new TempDir;
    if (!haveProgram("python3")) return;
    image_ = *dir_ / "generated.img";
    const stdfs::path manifest = *dir_ / "generated.json";
    const stdfs::path writer = testing_support::sourceDir() / "tests/support/tools/mkapfs_tree.py";
    if (runCommand("python3 '" + writer.string() + "' '" + image_.string() + "' '" + manifest.string() + "'") != 0) {
      image_.clear();
      return;
    }
    std::ifstream in(manifest);
    manifest_ = nlohmann::json::parse(in, nullptr, false);
    digest_ = sha256OfFile(image_);
  }
  static void TearDownTestSuite() {
    if (!image_.empty()) EXPECT_EQ(sha256OfFile(image_), digest_) << "the scan changed the image";
    delete dir_;
    image_.clear();
  }
  void SetUp() override {
    if (!haveProgram("python3")) {
      if (inCi()) FAIL() << "python3 is missing";
      GTEST_SKIP() << "python3 is missing: the container writer cannot run";
    }
    ASSERT_FALSE(image_.empty()) << "the container writer failed";
    ASSERT_TRUE(manifest_.is_object()) << "unreadable manifest";
  }

  // Recovers a folder node into its own destination; the folder written there.
  stdfs::path recover(const FoundNode& folder, const std::string& name) {
    const stdfs::path destination = *dir_ / name;
    stdfs::create_directories(destination);
    RecoverSettings settings;
    settings.destination = norvale::u8string(destination.string());
    char written[kRecRecoveredPathSize] = {};
    EXPECT_EQ(folder.fs->ops.recover_node(folder.fs, folder.info.key, folder.info.subkey & 0xFF, &settings, written,
                                          sizeof written),
              0);
    for (const auto& e : stdfs::directory_iterator(destination)) return e.path();
    return destination;
  }

  // Every entry of a manifest tree against the nodes of one volume folder (by path).
  void compareTree(const nlohmann::json& entries, const std::map<std::string, FoundNode>& nodes,
                   const stdfs::path& recovered) {
    size_t expected = 0;
    for (const nlohmann::json& e : entries) {
      const std::string path = e["path"];
      const std::string type = e["type"];
      SCOPED_TRACE(path);
      ++expected;
      auto it = nodes.find(path);
      if (it == nodes.end()) {
        ADD_FAILURE() << "not listed";
        continue;
      }
      const FoundNode& n = it->second;
      EXPECT_EQ(n.folder(), type == "dir");
      if (e.contains("modify_ns")) EXPECT_EQ(n.info.mtime, e["modify_ns"].get<int64_t>() / 1000000000);
      const stdfs::path file = testing_support::recoveredPath(recovered, path);
      if (type == "symlink") {
        EXPECT_TRUE(n.info.flags & NodeFlags::kSymlink);
        std::error_code ec;
        EXPECT_EQ(stdfs::read_symlink(file, ec).string(), e["target"].get<std::string>());
        continue;
      }
      if (type != "file") continue;
      EXPECT_EQ(n.info.data_size, e["size"].get<int64_t>());
      EXPECT_EQ(sha256OfFile(file), e["sha256"].get<std::string>()) << "recovered bytes differ";
      EXPECT_EQ((n.info.flags & NodeFlags::kHardLink) != 0, e.value("hardlink", false));
      EXPECT_EQ((n.info.flags & NodeFlags::kCompressed) != 0, e.value("compressed", false));
      if (e.contains("extents") && !e.value("compressed", false)) {
        std::vector<DataRun> want;
        for (const nlohmann::json& x : e["extents"])
          want.push_back({x["block"].get<uint64_t>() * 4096, x["length"].get<uint64_t>()});
        EXPECT_EQ(runsOf(n), want);
        EXPECT_EQ((n.info.flags & NodeFlags::kSparse) != 0, e.value("sparse", false));
      }
    }
    // Nothing more than the manifest: every listed node is one of its entries.
    EXPECT_EQ(nodes.size(), expected);
  }

  static TempDir* dir_;
  static stdfs::path image_;
  static nlohmann::json manifest_;
  static std::string digest_;
};

TempDir* ApfsGenerated::dir_ = nullptr;
stdfs::path ApfsGenerated::image_;
nlohmann::json ApfsGenerated::manifest_;
std::string ApfsGenerated::digest_;

TEST_F(ApfsGenerated, ApfsckAndFsapfsinfoAcceptTheContainer) {
  for (const char* tool : {"apfsck", "fsapfsinfo"})
    ASSERT_TRUE(haveProgram(tool)) << tool << " is missing (scripts/install-deps.sh installs it)";
  // -u is left out: the checker reports every compressed file as a feature it does not know.
  std::string report;
  EXPECT_EQ(runCommand("apfsck -cw '" + image_.string() + "' 2>&1", &report), 0) << report;
  std::string listing;
  ASSERT_EQ(runCommand("fsapfsinfo -H '" + image_.string() + "' 2>&1", &listing), 0) << listing;
  for (const nlohmann::json& e : manifest_["entries"]) {
    const std::string path = e["path"];
    EXPECT_NE(listing.find(path + "\n"), std::string::npos) << path;
  }
}

TEST_F(ApfsGenerated, ScanListsAndRecoversTheVolumeAndItsSnapshot) {
  Workspace workspace(dir_->path());
  QuickScan scan(image_, workspace.get());
  ASSERT_EQ(scan.status(), 0);
  FsContext* fs = scan.fs(FS_TYPE_APFS);
  ASSERT_NE(fs, nullptr);
  std::vector<NodeInfo> volumes;
  const std::vector<FoundNode> all = listTree(fs, &volumes);

  const std::string volumeName = manifest_["volume_name"];
  const std::string snapshotFolder = volumeName + " - " + manifest_["snapshot"]["name"].get<std::string>();
  std::map<std::string, std::map<std::string, FoundNode>> byVolume;
  for (const FoundNode& n : all) byVolume[n.volume][n.path] = n;
  std::vector<std::string> names;
  for (const NodeInfo& v : volumes) names.push_back(v.name);
  // The found-files folder is always there; every file lies in a tree, so it stays empty.
  const std::string foundFolder = volumeName + " - Found Files";
  EXPECT_EQ(names, (std::vector<std::string>{volumeName, snapshotFolder, foundFolder}));
  EXPECT_TRUE(byVolume[foundFolder].empty());

  for (const NodeInfo& v : volumes) {
    if (v.name == foundFolder) continue;
    const bool snapshot = v.name == snapshotFolder;
    SCOPED_TRACE(v.name);
    FoundNode folder{v.name, 0, "", v, fs};
    const stdfs::path recovered = recover(folder, snapshot ? "recovered-snapshot" : "recovered-volume");
    compareTree(snapshot ? manifest_["snapshot"]["entries"] : manifest_["entries"], byVolume[v.name], recovered);
  }

  // Both names of the hard link read the same bytes.
  const auto& nodes = byVolume[volumeName];
  ASSERT_TRUE(nodes.count("/Documents/shared.dat") && nodes.count("/shared-link.dat"));
  EXPECT_EQ(runsOf(nodes.at("/Documents/shared.dat")), runsOf(nodes.at("/shared-link.dat")));
}

}  // namespace

namespace {

// The container on a medium that ends before it does (a truncated copy, a RAID set whose
// last row is partial): what the medium holds is read as a whole container's would be, so
// every file of the volume and its snapshot is listed and recovered with its bytes, and the
// blocks past the end are named among the scan's losses.
TEST_F(ApfsGenerated, ContainerItsMediumCutsShortIsReadAsFarAsItGoes) {
  const uint64_t blocks = manifest_["block_count"].get<uint64_t>();
  const uint64_t kept = blocks - 16;
  const stdfs::path cut = *dir_ / "cut.img";
  std::string bytes = testing_support::readFile(image_);
  bytes.resize(kept * 4096);
  testing_support::writeFile(cut, bytes);
  const std::string before = sha256OfFile(cut);
  const stdfs::path folder = *dir_ / "cut-scan";
  stdfs::create_directories(folder);
  Workspace workspace(folder);
  clear_errors();
  {
    QuickScan scan(cut, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    FsContext* fs = scan.fs(FS_TYPE_APFS);
    ASSERT_NE(fs, nullptr);
    std::vector<NodeInfo> volumes;
    std::map<std::string, std::map<std::string, FoundNode>> byVolume;
    for (const FoundNode& n : listTree(fs, &volumes)) byVolume[n.volume][n.path] = n;
    const std::string volumeName = manifest_["volume_name"];
    const std::string snapshotFolder = volumeName + " - " + manifest_["snapshot"]["name"].get<std::string>();
    for (const NodeInfo& v : volumes) {
      if (v.name != volumeName && v.name != snapshotFolder) continue;
      SCOPED_TRACE(v.name);
      const bool snapshot = v.name == snapshotFolder;
      const stdfs::path recovered = recover(FoundNode{v.name, 0, "", v, fs}, snapshot ? "cut-snapshot" : "cut-volume");
      compareTree(snapshot ? manifest_["snapshot"]["entries"] : manifest_["entries"], byVolume[v.name], recovered);
    }
    EXPECT_EQ(byVolume.count(volumeName) + byVolume.count(snapshotFolder), 2u);
  }
  EXPECT_EQ(error_list_losses(),
            (std::vector<std::string>{"APFS: blocks " + std::to_string(kept) + " to " + std::to_string(blocks - 1) +
                                      " of the container could not be read: the medium ends before byte " +
                                      std::to_string(kept * 4096) + "; what they hold is not listed"}));
  EXPECT_EQ(errorCodes(testing_support::errorListText()).count(engine_error::kApfsContainerCutShort), 1u);
  clear_errors();
  EXPECT_EQ(sha256OfFile(cut), before);
}

}  // namespace
