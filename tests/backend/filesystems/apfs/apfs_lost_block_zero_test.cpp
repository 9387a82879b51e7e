// Containers whose block 0 is lost, read from the copy of the container superblock that a
// checkpoint keeps in the descriptor area. A container of our own writer
// (tests/support/tools/mkapfs_tree.py) with its first sector unreadable (served through the
// project's FUSE program as a failing drive serves it), with a broken checksum, or zeroed:
// the quick and the deep scan list and recover every file of the volume and of its snapshot,
// an unreadable sector is named among the scan's losses with what served in its place, and a
// damaged one is a warning. The fixture made by mkapfs, whose descriptor area holds fourteen
// checkpoints, is read at its newest one. An unreadable object map of the newest checkpoint is
// read from an earlier checkpoint where one is on the disk. The sources' bytes stay unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "backend/scan_store/catalog/catalog_recovery.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace fs_testing;
using testing_support::FaultyFuse;
using testing_support::TempDir;

enum class Damage { kUnreadable, kBrokenChecksum, kZeroed };
enum class Scan { kQuick, kDeep };

// What a scan left: its status, its nodes by path ("/<volume folder>/a/b" with their sizes,
// -1 for a folder), the digests of the files recovered from each volume folder by path
// inside it, its losses, the engine error codes and the log.
struct Outcome {
  int status = -1;
  std::map<std::string, int64_t> nodes;
  std::map<std::string, std::map<std::string, std::string>> recovered;
  std::vector<std::string> losses;
  std::set<int> errors;
  std::string log;
};

Outcome scanFile(const std::string& file, Scan kind, const stdfs::path& folder, bool recover) {
  Outcome out;
  Workspace workspace(folder);
  clear_errors();
  out.log = testing_support::logOf([&] {
    std::unique_ptr<QuickScan> scan;
    if (kind == Scan::kQuick)
      scan = std::make_unique<QuickScan>(file, workspace.get());
    else
      scan = std::make_unique<DeepScan>(file, workspace.get());
    out.status = scan->status();
    FsContext* fs = scan->fs(FS_TYPE_APFS);
    if (!fs) return;
    std::vector<NodeInfo> volumes;
    for (const FoundNode& n : listTree(fs, &volumes))
      out.nodes["/" + n.volume + n.path] = n.folder() ? -1 : n.info.data_size;
    if (!recover) return;
    for (const NodeInfo& volume : volumes) {
      const stdfs::path destination = folder / ("recovered-" + std::to_string(out.recovered.size()));
      stdfs::create_directories(destination);
      RecoverSettings settings;
      settings.destination = norvale::u8string(destination.string());
      char written[kRecRecoveredPathSize] = {};
      fs->ops.recover_node(fs, volume.key, volume.subkey & 0xFF, &settings, written, sizeof written);
      std::map<std::string, std::string>& files = out.recovered[volume.name];
      for (const auto& top : stdfs::directory_iterator(destination))
        for (const auto& entry : stdfs::recursive_directory_iterator(top.path()))
          if (entry.is_regular_file() && !entry.is_symlink())
            files["/" + stdfs::relative(entry.path(), top.path()).string()] =
                testing_support::sha256OfFile(entry.path());
    }
  });
  out.losses = error_list_losses();
  out.errors = errorCodes(testing_support::errorListText());
  clear_errors();
  return out;
}

class ApfsLostBlockZero : public testing::Test {
protected:
  void SetUp() override {
    registerScanners();
    if (!testing_support::haveProgram("python3")) {
      if (testing_support::underCI()) FAIL() << "python3 is missing";
      GTEST_SKIP() << "python3 is missing: the container writer cannot run";
    }
  }

  // A fresh container of the writer at image (with the writer's options), its manifest read.
  void write(const stdfs::path& image, const std::string& options = "") {
    const stdfs::path manifest = dir_.path() / "manifest.json";
    const stdfs::path writer = testing_support::sourceDir() / "tests/support/tools/mkapfs_tree.py";
    ASSERT_EQ(testing_support::runCommand("python3 '" + writer.string() + "' " + options + " '" + image.string() +
                                          "' '" + manifest.string() + "'"),
              0);
    std::ifstream in(manifest);
    manifest_ = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(manifest_.is_object());
  }

  // Every entry of the manifest's volume and snapshot listed in its folder, every file
  // recovered with its bytes, and nothing more than the manifest (the found-files folder
  // stays empty).
  void expectWholeContainer(const Outcome& o) {
    const std::string volume = manifest_["volume_name"];
    const std::string snapshot = volume + " - " + manifest_["snapshot"]["name"].get<std::string>();
    size_t expected = 0;
    for (const auto& [folder, entries] :
         {std::pair{volume, manifest_["entries"]}, std::pair{snapshot, manifest_["snapshot"]["entries"]}}) {
      for (const nlohmann::json& e : entries) {
        const std::string path = e["path"];
        const std::string type = e["type"];
        SCOPED_TRACE(folder + path);
        ++expected;
        const auto it = o.nodes.find("/" + folder + path);
        if (it == o.nodes.end()) {
          ADD_FAILURE() << "not listed";
          continue;
        }
        EXPECT_EQ(it->second == -1, type == "dir");
        if (type != "file") continue;
        EXPECT_EQ(it->second, e["size"].get<int64_t>());
        const auto files = o.recovered.find(folder);
        const bool recovered = files != o.recovered.end() && files->second.count(path) != 0;
        EXPECT_TRUE(recovered);
        if (recovered) EXPECT_EQ(files->second.at(path), e["sha256"].get<std::string>());
      }
    }
    EXPECT_EQ(o.nodes.size(), expected);
  }

  TempDir dir_;
  nlohmann::json manifest_;
};

TEST_F(ApfsLostBlockZero, QuickAndDeepScansReadTheCheckpointsCopy) {
  const struct {
    const char* what;
    Damage damage;
    Scan kind;
  } cases[] = {
      {"unreadable, quick scan", Damage::kUnreadable, Scan::kQuick},
      {"unreadable, deep scan", Damage::kUnreadable, Scan::kDeep},
      {"broken checksum, quick scan", Damage::kBrokenChecksum, Scan::kQuick},
      {"broken checksum, deep scan", Damage::kBrokenChecksum, Scan::kDeep},
      // A quick scan looks past a first sector that reads as another file system's or none.
      {"zeroed, deep scan", Damage::kZeroed, Scan::kDeep},
  };
  const bool fuse = testing_support::faultyFuseUnavailable().empty();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.damage == Damage::kUnreadable && !fuse) {
      std::printf("skipped: %s (%s)\n", c.what, testing_support::faultyFuseUnavailable().c_str());
      continue;
    }
    const stdfs::path image = dir_.path() / "container.img";
    write(image);
    if (HasFatalFailure()) return;
    std::string bytes = testing_support::readFile(image);
    // The writer's only checkpoint: its map at block 1, its superblock at block 2.
    const std::string served = "the copy of the newest checkpoint's container superblock (block 2, transaction " +
                               std::to_string(read_le64(reinterpret_cast<const uint8_t*>(bytes.data()) + 16)) +
                               ") serves in its place";
    if (c.damage == Damage::kBrokenChecksum) bytes[200] = static_cast<char>(bytes[200] ^ 0x40);
    if (c.damage == Damage::kZeroed) bytes.replace(0, 4096, std::string(4096, '\0'));
    if (c.damage != Damage::kUnreadable) testing_support::writeFile(image, bytes);
    const std::string before = testing_support::sha256OfFile(image);

    Outcome o;
    const stdfs::path folder = dir_.path() / "scan";
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    if (c.damage == Damage::kUnreadable) {
      FaultyFuse served(folder, image, {"--bad", "0:512"});
      ASSERT_TRUE(served.ready());
      o = scanFile(served.file(), c.kind, folder, true);
    } else {
      o = scanFile(image.string(), c.kind, folder, true);
    }
    EXPECT_EQ(o.status, 0);
    expectWholeContainer(o);
    const std::string lost = "APFS: the container superblock (block 0, sector 0) could not be read: the read at "
                             "byte 0 failed; " + served;
    const std::string damaged = "APFS: the container superblock at byte 0 (block 0) is damaged; " + served;
    if (c.damage == Damage::kUnreadable) {
      EXPECT_NE(std::find(o.losses.begin(), o.losses.end(), lost), o.losses.end()) << o.log;
      EXPECT_EQ(o.errors.count(engine_error::kApfsSuperblockUnreadable), 1u);
    } else {
      EXPECT_TRUE(o.losses.empty()) << o.losses.front();
      EXPECT_EQ(o.errors.count(engine_error::kApfsSuperblockUnreadable), 0u);
      EXPECT_NE(o.log.find(damaged), std::string::npos) << o.log;
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

// One block of the newest checkpoint's object maps unreadable on a drive the FUSE program
// serves: the container's map or its tree's one node, the volume's map or its tree's one node.
// Where the container keeps an earlier checkpoint whose maps are still on the disk (the
// writer's second transaction rewrites only the maps), the quick scan (and the deep scan)
// reads the volume through them: every file listed under its name and recovered as the intact container gives it, and
// the loss line names the block by what it held and what served. With one checkpoint there is
// none: the loss line says what was lost, and nothing of the volume is listed by name. The
// checkpoint map and the space manager are named by what they hold, nothing lost.
TEST_F(ApfsLostBlockZero, AnUnreadableMapIsServedByAnEarlierCheckpointOrNamedByWhatItHeld) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string cmap = "the container's object map (block @) of the newest checkpoint";
  const std::string vmap = "the object map (block @) of volume \"/Generated\"";
  const struct {
    const char* map;    // the manifest's name of the block, or empty
    uint64_t block;     // without one: the block
    int checkpoints;
    std::string what;   // what the loss line names ("@" the block)
    const char* line;   // the start of what it says of it
    Scan kind = Scan::kQuick;
  } cases[] = {
      {"container", 0, 2, cmap, "the object map of the earlier checkpoint of transaction 3 (block "},
      {"container", 0, 2, cmap, "the object map of the earlier checkpoint of transaction 3 (block ", Scan::kDeep},
      {"volume", 0, 2, vmap, "the volume's object map of the earlier checkpoint of transaction 3 serves in its place",
       Scan::kDeep},
      {"container_tree", 0, 2, cmap, "the object map of the earlier checkpoint of transaction 3 (block "},
      {"volume", 0, 2, vmap, "the volume's object map of the earlier checkpoint of transaction 3 serves in its place"},
      {"volume_tree", 0, 2, vmap,
       "the volume's object map of the earlier checkpoint of transaction 3 serves in its place"},
      {"container", 0, 1, cmap, "no earlier checkpoint's object map serves: the volumes it maps are not found"},
      {"volume", 0, 1, "the object map node (block @) of volume \"/Generated\"",
       "the nodes of the volume's file-system tree it maps are not found through it"},
      // The checkpoint map and the space manager: the writer puts them at blocks 1 and 10.
      {"", 1, 1, "the checkpoint map (block 1) of the newest checkpoint (transaction 3)",
       "it locates the space manager, the reaper and the free queues, which listing files does not need, nothing "
       "lost"},
      {"", 10, 1, "the space manager, the reaper and the free queues of the checkpoint data area (blocks 9 to 40)",
       "listing files does not need them, nothing lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ", " + std::to_string(c.checkpoints) + " checkpoints" +
                 (c.kind == Scan::kDeep ? ", deep scan" : ""));
    const stdfs::path image = dir_.path() / "container.img";
    write(image, "--checkpoints " + std::to_string(c.checkpoints));
    if (HasFatalFailure()) return;
    const std::string before = testing_support::sha256OfFile(image);
    const uint64_t block = c.map[0] ? manifest_["maps"][c.map].get<uint64_t>() : c.block;
    const int64_t bad = static_cast<int64_t>(block) * 4096;
    const stdfs::path folder = dir_.path() / "scan";
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    Outcome o;
    {
      FaultyFuse served(folder, image, {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
      ASSERT_TRUE(served.ready());
      o = scanFile(served.file(), c.kind, folder, true);
    }
    std::string what = c.what;
    if (const size_t at = what.find('@'); at != std::string::npos) what.replace(at, 1, std::to_string(block));
    const std::string wanted =
        "APFS: " + what + " could not be read: the read at byte " + std::to_string(bad) + " failed; " + c.line;
    EXPECT_TRUE(std::any_of(o.losses.begin(), o.losses.end(),
                            [&](const std::string& l) { return l.rfind(wanted, 0) == 0; }))
        << wanted << "\n" << testing::PrintToString(o.losses);
    EXPECT_EQ(o.losses.size(), 1u) << testing::PrintToString(o.losses);
    if (c.checkpoints == 2 || !c.map[0]) {
      expectWholeContainer(o);
    } else {
      // Nothing of the volume by name.
      EXPECT_FALSE(std::any_of(o.nodes.begin(), o.nodes.end(),
                               [](const auto& n) { return n.first.rfind("/Generated/", 0) == 0; }));
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

// The fixture's descriptor area holds the superblocks of transactions 1 to 14 at its even
// blocks, the newest at block 28. With its first sector unreadable a quick scan finds the
// oldest copy first and must go on to the newest: it lists what a quick scan of the sound
// image lists.
TEST_F(ApfsLostBlockZero, MkapfsContainerIsReadAtItsNewestCheckpoint) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const stdfs::path image = testing_support::gunzipFixture("images/apfs.img.gz", dir_.path(), "apfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/apfs.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  const stdfs::path soundFolder = dir_.path() / "sound";
  stdfs::create_directories(soundFolder);
  const Outcome sound = scanFile(image.string(), Scan::kQuick, soundFolder, false);
  ASSERT_EQ(sound.status, 0);
  ASSERT_GT(sound.nodes.size(), 20u);

  const stdfs::path folder = dir_.path() / "served";
  stdfs::create_directories(folder);
  FaultyFuse served(folder, image, {"--bad", "0:512"});
  ASSERT_TRUE(served.ready());
  const Outcome lost = scanFile(served.file(), Scan::kQuick, folder, false);
  EXPECT_EQ(lost.status, 0);
  EXPECT_EQ(lost.nodes, sound.nodes);
  EXPECT_EQ(lost.losses, (std::vector<std::string>{
                             "APFS: the container superblock (block 0, sector 0) could not be read: the read at byte "
                             "0 failed; the copy of the newest checkpoint's container superblock (block 28, "
                             "transaction 14) serves in its place"}));
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
