// The engine end to end on the fixture images: sources added, reloaded, scanned, browsed,
// marked and recovered through the facade alone, and RAID members autodetected.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/engine/tl_engine.h"
#include "common/msgpack.h"
#include "common/status.h"
#include "backend/file_modules/module_settings.h"
#include "backend/scan_store/recovered_naming.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using engine_testing::EngineHandle;
using testing_support::TempDir;

const auto* const kFreeListedMedia =
    testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

QJsonObject readKey(const std::string& name) {
  QFile file(QString::fromStdString((testing_support::fixturesDir() / "images" / name).string()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

struct KeyFile {
  std::string path;
  int64_t size;
  std::string sha256;
};

// The live files of the key's first volume whose path starts with prefix.
std::vector<KeyFile> liveFiles(const QJsonObject& key, const std::string& prefix) {
  std::vector<KeyFile> out;
  for (const QJsonValue& e : key["volumes"].toArray()[0].toObject()["entries"].toArray()) {
    const QJsonObject o = e.toObject();
    const std::string path = o["path"].toString().toStdString();
    if (o["type"].toString() != "file" || o["deleted"].toBool() || path.rfind(prefix, 0) != 0) continue;
    out.push_back({path, o["size"].toVariant().toLongLong(), o["sha256"].toString().toStdString()});
  }
  return out;
}

std::shared_ptr<TL::Node> childNamed(TL::Engine& engine, const TL::Node& parent, const std::string& name) {
  for (const auto& child : engine.NodeChildren(parent))
    if (child->name() == name) return child;
  return nullptr;
}

// A quick scan of a fixture that holds one volume: the scan, its one root and that root's one
// volume, or `ok` false with a failure that says which of them differed.
struct OneVolumeScan {
  bool ok = false;
  std::vector<std::shared_ptr<TL::Scan>> scans;
  std::vector<std::shared_ptr<TL::Node>> roots, volumes;
};

OneVolumeScan quickScanOneVolume(EngineHandle& h, TL::Disk& disk) {
  OneVolumeScan out;
  const int status = h.run([&] { h.engine->beginQuickScan(disk); }, "ScanEnd");
  EXPECT_EQ(status, 0);
  if (status != 0) return out;
  out.scans = h.engine->CopyScans();
  EXPECT_EQ(out.scans.size(), 1u);
  if (out.scans.size() != 1) return out;
  out.roots = h.engine->ScanChildren(*out.scans[0]);
  EXPECT_EQ(out.roots.size(), 1u);
  if (out.roots.size() != 1) return out;
  out.volumes = h.engine->NodeChildren(*out.roots[0]);
  EXPECT_EQ(out.volumes.size(), 1u);
  out.ok = out.volumes.size() == 1;
  return out;
}

// The engine registers the FAT, exFAT and MFS scanners itself when it starts.
class FixtureEndToEnd : public testing::Test {
protected:
  TempDir dir;
};

TEST_F(FixtureEndToEnd, Fat32QuickScanMarkAFolderAndRecoverIt) {
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  const QJsonObject key = readKey("fat32.json");
  REQUIRE_FIXTURE(!image.empty() && !key.isEmpty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);

  EngineHandle h;
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  const OneVolumeScan scanned = quickScanOneVolume(h, *disk);
  ASSERT_TRUE(scanned.ok);
  const auto& scans = scanned.scans;
  const auto& roots = scanned.roots;
  const auto& volumes = scanned.volumes;
  auto archive = childNamed(*h.engine, *volumes[0], "Archive");
  ASSERT_TRUE(archive);

  const std::vector<KeyFile> expected = liveFiles(key, "/Archive/");
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(h.engine->SelectNode({Keyref::fromValue(archive->keyref()), Keyref::fromValue(volumes[0]->keyref()),
                                  Keyref::fromValue(roots[0]->keyref()), Keyref{-1, 0xff}},
                                 1),
            0);
  ASSERT_EQ(h.run([&] { h.engine->beginLoadTreeInfo(*scans[0]); }, "TreeInfoEnd"), 0);
  uint64_t bytes = 0;
  for (const KeyFile& k : expected) bytes += static_cast<uint64_t>(k.size);
  EXPECT_EQ(h.callbacks.treeInfo.files, expected.size());
  EXPECT_EQ(h.callbacks.treeInfo.bytes, bytes);

  RecoverSettings settings;
  settings.destination = norvale::u8string((dir / "out").string().c_str());
  fs::create_directories(dir / "out");  // an existing folder: without merge, "out-1" is used
  ASSERT_EQ(h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd"), 0);
  EXPECT_EQ(h.callbacks.recoverInfo.files, expected.size());
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  const fs::path root = testing_support::recoveredPath(dir / "out-1", "/" + roots[0]->name() + "/" + volumes[0]->name());
  for (const KeyFile& k : expected)
    EXPECT_EQ(testing_support::sha256OfFile(testing_support::recoveredPath(root, k.path)), k.sha256) << k.path;
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

TEST_F(FixtureEndToEnd, Fat32SearchesFindTheKeysFilesWithTheirFoldersOnTheWorker) {
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  const QJsonObject key = readKey("fat32.json");
  REQUIRE_FIXTURE(!image.empty() && !key.isEmpty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);

  EngineHandle h;
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  const OneVolumeScan scanned = quickScanOneVolume(h, *disk);
  ASSERT_TRUE(scanned.ok);
  const auto& scans = scanned.scans;
  const auto& roots = scanned.roots;
  const auto& volumes = scanned.volumes;
  auto archive = childNamed(*h.engine, *volumes[0], "Archive");
  ASSERT_TRUE(archive);

  // Each result's path below the volume, from its ancestors (nearest first in the result).
  auto pathsOf = [](const std::vector<SearchResult>& results) {
    std::set<std::string> paths;
    for (const SearchResult& r : results) {
      std::string path;
      // The outermost two are the scan's "Found Files" root and the volume.
      for (size_t i = r.ancestors.size(); i-- > 2;) path += "/" + r.ancestors[i - 2].name;
      paths.insert(path + "/" + r.node->name());
    }
    return paths;
  };
  auto extensionRequest = [](int64_t scope, bool isNode, const char* extension) {
    SearchRequest request;
    request.scope = scope;
    request.scopeIsNode = isNode;
    auto p = std::make_shared<SearchConditionExtensionParameters>();
    p->extension = norvale::u8string(extension);
    request.conditions = {{kSearchExtension, p}};
    return request;
  };
  std::set<std::string> expected;
  for (const KeyFile& k : liveFiles(key, "/")) {
    std::string lower = k.path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".txt") == 0) expected.insert(k.path);
  }
  ASSERT_GE(expected.size(), 3u);

  // The whole scan, extension compared without case.
  ASSERT_EQ(h.run([&] { h.engine->beginSearchByName(extensionRequest(scans[0]->keyref().value(), false, "TXT")); },
                  "SearchEnd"),
            0);
  EXPECT_EQ(pathsOf(h.callbacks.searchResults), expected);
  EXPECT_EQ(h.engine->state(), TL::kEngineIdle);
  for (const SearchResult& r : h.callbacks.searchResults) {
    // The same key path as in the found-files tree, up to its top-level node.
    ASSERT_GE(r.ancestors.size(), 2u);
    EXPECT_EQ(r.ancestors.back().keyref.value(), roots[0]->keyref()) << r.node->name();
    EXPECT_EQ(r.ancestors[r.ancestors.size() - 2].keyref.value(), volumes[0]->keyref()) << r.node->name();
  }

  // One folder: only what lies below it.
  std::set<std::string> below;
  for (const std::string& path : expected)
    if (path.rfind("/Archive/", 0) == 0) below.insert(path);
  ASSERT_EQ(h.run([&] { h.engine->beginSearchByName(extensionRequest(archive->keyref(), true, "txt")); }, "SearchEnd"),
            0);
  EXPECT_EQ(pathsOf(h.callbacks.searchResults), below);

  // A request whose text is not UTF-8 ends at once with a failure and no results.
  const size_t ends = h.countEnds();
  h.tl()->postRecord(pack_command_with([&](NV::MsgPack& pack) {
    pack.writeInt32(kMsgSearchByName);
    pack.writeInt64(scans[0]->keyref().value());
    pack.writeChar(0);
    pack.writeChar(1);
    pack.writeInt32(1);
    pack.writeInt32(kSearchName);
    pack.writeString("\xff");
    pack.writeChar(0);
    pack.writeChar(0);
  }));
  ASSERT_TRUE(h.callbacks.waitForEnds(ends + 1));
  EXPECT_EQ(h.callbacks.lastStatus("SearchEnd"), status::kBadArgument);
  EXPECT_TRUE(h.callbacks.searchResults.empty());
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// What a front end polling the engine saw while a command ran: every snapshot that differed
// from the one before, with whether End Early was offered all through its taking.
class ProgressRecord {
public:
  struct Seen {
    std::string summary;
    std::string detail;
    double bar;  // what the bar under the summary shows
    double detailFraction;
    bool endEarly;
  };
  ProgressRecord(EngineHandle& h, const std::function<void()>& post, const std::string& endName) {
    std::atomic<bool> stop{false};
    std::thread poller([&] {
      while (!stop) {
        const bool before = h.engine->CanEndEarly();
        const TL::ProgressInfo info = h.engine->GetProgress();
        const bool after = h.engine->CanEndEarly();
        Seen seen{info.summaryText, info.detailText, info.phaseFraction >= 0 ? info.phaseFraction : info.summaryFraction,
                  info.detailFraction, before && after};
        if (this->seen.empty() || seen.summary != this->seen.back().summary || seen.detail != this->seen.back().detail ||
            seen.bar != this->seen.back().bar || seen.endEarly != this->seen.back().endEarly)
          this->seen.push_back(seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    status = h.run(post, endName);
    stop = true;
    poller.join();
  }
  std::vector<Seen> seen;
  int status = 1;
};

bool startsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

// The scans of an NTFS volume, which every file system's scanner looks at in turn, and a
// search between them: the summary says what is being done while the HFS scanner looks for
// its volume headers (not what the NTFS scanner did before it), that search is one step
// whose line never starts again, the bar under a phase whose text counts nothing never
// steps back, and End Early is offered only during the deep scan's block scan, which takes
// it (a search allowed it for itself, and a deep scan that followed offered it while it
// still looked for volumes, where a press ended it with nothing found).
TEST_F(FixtureEndToEnd, ScansSayWhatTheyDoAndOfferEndEarlyOnlyWhereTheyTakeIt) {
  const fs::path image = testing_support::gunzipFixture("images/ntfs.img.gz", dir.path(), "ntfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/ntfs.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  EngineHandle h;
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);

  const auto headerSearchGoesOnce = [](const ProgressRecord& record) {
    double last = -1;
    int seen = 0;
    for (const auto& s : record.seen) {
      if (!startsWith(s.detail, "Looked for volume headers")) continue;
      ++seen;
      EXPECT_GE(s.detailFraction, last) << s.detail << " after " << last;
      last = s.detailFraction;
    }
    // A poller can miss a search shorter than its period when the machine is busy (seen under a
    // fresh root's full test run); what it sees is checked above, and a miss is only told.
    if (seen == 0) std::cerr << "note: the volume-header search went unseen by the poller\n";
  };

  const ProgressRecord quick(h, [&] { h.engine->beginQuickScan(*disk); }, "ScanEnd");
  ASSERT_EQ(quick.status, 0);
  for (const auto& s : quick.seen)
    if (startsWith(s.detail, "Looked for volume headers")) EXPECT_EQ(s.summary, "Looking for volumes...") << s.detail;
  headerSearchGoesOnce(quick);

  auto scans = h.engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);
  SearchRequest request;
  request.scope = scans[0]->keyref().value();
  auto p = std::make_shared<SearchConditionExtensionParameters>();
  p->extension = norvale::u8string("txt");
  request.conditions = {{kSearchExtension, p}};
  ASSERT_EQ(h.run([&] { h.engine->beginSearchByName(request); }, "SearchEnd"), 0);
  EXPECT_FALSE(h.engine->CanEndEarly()) << "the search left End Early offered";

  const ProgressRecord deep(h, [&] { h.engine->beginDeepScan(*disk); }, "ScanEnd");
  ASSERT_EQ(deep.status, 0);
  headerSearchGoesOnce(deep);
  double last = 0;
  bool offered = false;
  for (const auto& s : deep.seen) {
    if (s.endEarly) {
      offered = true;
      EXPECT_TRUE(startsWith(s.summary, "Scanned block")) << "End Early offered under \"" << s.summary << "\"";
    }
    if (s.summary != "Looking for volumes (phase 1 of 3).") continue;
    EXPECT_GE(s.bar, last) << "the bar stepped back under \"" << s.summary << "\" (" << s.detail << ")";
    last = s.bar;
  }
  EXPECT_TRUE(offered) << "End Early was never offered";
  EXPECT_FALSE(h.engine->CanEndEarly());
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// A Deleted Files Scan that fails (FAT and NTFS volumes have none: their scanners take no part
// in it) is not kept as a finished, empty scan beside the quick scan, and neither is one that
// runs and finds nothing (the free blocks of the HFS+ fixture hold no file the carving
// modules take by default, and its journal is empty).
TEST_F(FixtureEndToEnd, AFailedDeletedFilesScanIsNotKept) {
  for (const char* fixture : {"images/fat32.img.gz", "images/ntfs.img.gz", "images/hfsplus.img.gz"}) {
    SCOPED_TRACE(fixture);
    const fs::path image = testing_support::gunzipFixture(fixture, dir.path(), "volume.img");
    REQUIRE_FIXTURE(!image.empty(), fixture);
    const std::string before = testing_support::sha256OfFile(image);
    EngineHandle h;
    auto disk = h.addFile(image);
    ASSERT_TRUE(disk);
    ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
    EXPECT_EQ(h.run([&] { h.engine->beginDeletedFilesScan(*disk); }, "ScanEnd"), -1);
    size_t quick = 0, deleted = 0;
    for (const auto& scan : h.engine->CopyScans()) (scan->scanType() == 2 ? deleted : quick) += 1;
    EXPECT_EQ(quick, 1u);
    EXPECT_EQ(deleted, 0u);
    // Nothing of it is left in the workspace either: the quick scan's slot folder alone.
    size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(h.workspace()))
      if (entry.is_directory() && entry.path().filename().string().rfind("Scan", 0) == 0) ++folders;
    EXPECT_EQ(folders, 1u);
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
    fs::remove(image);
  }
}

TEST_F(FixtureEndToEnd, JbodMembersAutodetectToTheConcatenationInKeyOrder) {
  const fs::path m1 = testing_support::gunzipFixture("images/jbod-member1.img.gz", dir.path(), "m1.img");
  const fs::path m2 = testing_support::gunzipFixture("images/jbod-member2.img.gz", dir.path(), "m2.img");
  const QJsonObject key = readKey("jbod.json");
  REQUIRE_FIXTURE(!m1.empty() && !m2.empty() && !key.isEmpty(), "images/jbod-member{1,2}.img.gz");
  const std::string before = testing_support::sha256OfFile(m1) + testing_support::sha256OfFile(m2);

  EngineHandle h;
  auto first = h.addFile(m1);
  auto second = h.addFile(m2);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(h.run([&] { h.engine->beginAutodetectRaidConfiguration({second, first}); }, "RaidEnd"), 0);
  const auto& results = h.callbacks.raidResults;
  ASSERT_FALSE(results.empty());
  // The layouts come best first: the concatenation heads them.
  const auto best = results.begin();
  EXPECT_EQ(best->type, 2);
  EXPECT_EQ(best->stripeSize, 0u);
  ASSERT_EQ(best->members.size(), 2u);
  EXPECT_EQ(best->members[0]->mediaId(), first->mediaId());
  EXPECT_EQ(best->members[1]->mediaId(), second->mediaId());
  EXPECT_TRUE(h.engine->CopyScans().empty());

  // The chosen set reads as the assembled volume and a quick scan of it lists its files.
  TL::RaidSetConfig config;
  config.members = best->members;
  config.type = best->type;
  config.stripeSize = static_cast<int32_t>(best->stripeSize);
  config.name = "RAID Set 1";
  ASSERT_EQ(h.engine->AddRaidSet(config), 0);
  auto set = h.reloadAndFind("RAID Set 1");
  ASSERT_TRUE(set);
  auto stream = h.engine->CreateDiskStrm(*set);
  ASSERT_TRUE(stream);
  std::string assembled(static_cast<size_t>(stream->length()), '\0');
  ASSERT_EQ(stream->read(assembled.data(), static_cast<uint32_t>(assembled.size())),
            static_cast<int32_t>(assembled.size()));
  EXPECT_EQ(testing_support::sha256(assembled), key["raid"].toObject()["assembled_sha256"].toString().toStdString());

  ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*set); }, "ScanEnd"), 0);
  auto roots = h.engine->ScanChildren(*h.engine->CopyScans().at(0));
  ASSERT_EQ(roots.size(), 1u);
  size_t files = 0;
  std::function<void(const TL::Node&)> count = [&](const TL::Node& node) {
    for (const auto& child : h.engine->NodeChildren(node)) {
      if (child->isFolder())
        count(*child);
      else if (!child->isDeleted())
        ++files;
    }
  };
  count(*roots[0]);
  EXPECT_EQ(files, liveFiles(key, "/").size());
  EXPECT_EQ(testing_support::sha256OfFile(m1) + testing_support::sha256OfFile(m2), before);
}

TEST_F(FixtureEndToEnd, CarveDeepScanListsAndRecoversTheBuiltTypesByteExact) {
  const fs::path image = testing_support::gunzipFixture("images/carve.img.gz", dir.path(), "carve.img");
  const QJsonObject key = readKey("carve.json");
  REQUIRE_FIXTURE(!image.empty() && !key.isEmpty(), "images/carve.img.gz");
  const std::string before = testing_support::sha256OfFile(image);

  EngineHandle h;
  ASSERT_TRUE(h.engine);
  // The fixture's files are small: lift the limits that drop small images and short audio.
  for (const char* path : {"File Modules/Images/JPEG/J.jpg", "File Modules/Images/GIF/G.gif",
                           "File Modules/Images/PNG", "File Modules/Images/TIFF/T.tif"})
    ASSERT_EQ(fm_prop_set_int(path, "min_image_dim", 0, 0), 0) << path;
  ASSERT_EQ(fm_prop_set_int("File Modules/Audio/MP3/M.mp3", "min_duration", 1, 0), 0);
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  ASSERT_EQ(h.run([&] { h.engine->beginDeepScan(*disk); }, "ScanEnd"), 0);
  auto scans = h.engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);
  auto roots = h.engine->ScanChildren(*scans[0]);
  ASSERT_EQ(roots.size(), 1u);

  // Every listed file, by its path below the root, with its size.
  std::map<std::string, int64_t> listed;
  std::function<void(const TL::Node&, const std::string&)> walk = [&](const TL::Node& node,
                                                                      const std::string& path) {
    for (const auto& child : h.engine->NodeChildren(node)) {
      const std::string p = path + "/" + child->name();
      if (child->isFolder())
        walk(*child, p);
      else
        listed[p] = child->dataSize();
    }
  };
  walk(*roots[0], "");

  ASSERT_EQ(h.engine->SelectNode({Keyref::fromValue(roots[0]->keyref()), Keyref{-1, 0xff}}, 1), 0);
  RecoverSettings settings;
  settings.destination = norvale::u8string((dir / "out").string().c_str());
  ASSERT_EQ(h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd"), 0);
  EXPECT_EQ(h.callbacks.recoverInfo.files, listed.size());
  const fs::path root = testing_support::recoveredPath(dir / "out", "/" + roots[0]->name());

  // The JPEG in two fragments is left out: its carve ends, damaged, after the first fragment.
  const std::map<std::string, std::string> folderOf = {{"jpeg", "/Images/JPEG/"}, {"png", "/Images/PNG/"},
                                                       {"gif", "/Images/GIF/"}, {"tiff", "/Images/TIFF/"},
                                                       {"mp3", "/Audio/MP3/"}};
  std::map<std::string, std::string> byHash;  // sha256 -> listed path
  for (const auto& [path, size] : listed) byHash[testing_support::sha256OfFile(testing_support::recoveredPath(root, path))] = path;
  size_t checked = 0;
  for (const QJsonValue& v : key["carved"].toArray()) {
    const QJsonObject o = v.toObject();
    const auto folder = folderOf.find(o["type"].toString().toStdString());
    if (folder == folderOf.end() || o.contains("fragments")) continue;
    ++checked;
    const std::string sha = o["sha256"].toString().toStdString();
    SCOPED_TRACE(folder->first + " at " + std::to_string(o["offset"].toVariant().toLongLong()));
    const auto found = byHash.find(sha);
    ASSERT_NE(found, byHash.end()) << "not recovered byte-exact";
    EXPECT_EQ(found->second.rfind(folder->second, 0), 0u) << found->second;
    EXPECT_EQ(listed[found->second], o["length"].toVariant().toLongLong());
  }
  EXPECT_GE(checked, 8u);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace

namespace {

// A deep scan through the facade of the hfsplus fixture: the HFS module rebuilds the volume
// from the catalog nodes it meets, and its files are listed and recovered byte-exact.
TEST_F(FixtureEndToEnd, HfsPlusDeepScanRebuildsTheVolumeFromItsCatalogNodes) {
  const fs::path image = testing_support::gunzipFixture("images/hfsplus.img.gz", dir.path(), "hfsplus.img");
  const QJsonObject key = readKey("hfsplus.json");
  REQUIRE_FIXTURE(!image.empty() && !key.isEmpty(), "images/hfsplus.img.gz");
  const std::string before = testing_support::sha256OfFile(image);

  EngineHandle h;
  ASSERT_TRUE(h.engine);
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  ASSERT_EQ(h.run([&] { h.engine->beginDeepScan(*disk); }, "ScanEnd"), 0);
  auto scans = h.engine->CopyScans();
  ASSERT_EQ(scans.size(), 1u);
  std::shared_ptr<TL::Node> volume;
  std::shared_ptr<TL::Node> hfsRoot;
  for (const auto& root : h.engine->ScanChildren(*scans[0]))
    if (auto v = childNamed(*h.engine, *root, "Mac HD")) {
      volume = v;
      hfsRoot = root;
    }
  ASSERT_TRUE(volume) << "no HFS volume listed";

  ASSERT_EQ(h.engine->SelectNode({Keyref::fromValue(volume->keyref()), Keyref::fromValue(hfsRoot->keyref()),
                                  Keyref{-1, 0xff}},
                                 1),
            0);
  RecoverSettings settings;
  settings.destination = norvale::u8string((dir / "out").string().c_str());
  ASSERT_EQ(h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd"), 0);
  const fs::path root = testing_support::recoveredPath(dir / "out", "/" + hfsRoot->name() + "/" + volume->name());
  const std::vector<KeyFile> expected = liveFiles(key, "/");
  ASSERT_GT(expected.size(), 100u);
  size_t equal = 0;
  for (const KeyFile& k : expected) {
    if (testing_support::sha256OfFile(testing_support::recoveredPath(root, k.path)) == k.sha256)
      ++equal;
    else
      ADD_FAILURE() << "differs: " << k.path;
  }
  EXPECT_EQ(equal, expected.size());
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace

namespace {

// Files added to scan as the front end and the headless scan driver add them: a disk image
// through its reader, so the FAT12 floppy inside a Disk Copy 4.2 and a zlib UDIF image is
// listed and recovered as its key has it; a file no reader takes is scanned as its own bytes.
TEST_F(FixtureEndToEnd, AddedFilesAreReadThroughTheirImageReaders) {
  struct Case {
    const char* fixture;
    const char* key;
    TL::AddedSource as;
    std::string name;      // the source's file name; the fixture's own when empty
    std::string listedAs;  // the name of the link it is added through; none when empty
  } cases[] = {
      {"images/floppy-dc42.image.gz", "floppy-dc42.json", TL::AddedSource::DiskImage, "", ""},
      {"images/floppy-udif-zlib.dmg.gz", "floppy-udif-zlib.json", TL::AddedSource::DiskImage, "", ""},
      {"images/fat12-floppy.img.gz", "fat12-floppy.json", TL::AddedSource::File, "", ""},
      // Names the engine cannot open by, as a command line gives them: not UTF-8, or UTF-8
      // that normalization changes (a decomposed accent). Added through links named safely.
      {"images/fat12-floppy.img.gz", "fat12-floppy.json", TL::AddedSource::File, "bad\xFF\xFE.img", "bad#FF#FE.img"},
      {"images/floppy-dc42.image.gz", "floppy-dc42.json", TL::AddedSource::DiskImage, "dc42\xE9.image", "dc42#E9.image"},
      {"images/fat12-floppy.img.gz", "fat12-floppy.json", TL::AddedSource::File, "cafe\xCC\x81.img", "caf\xC3\xA9.img"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + (" as " + c.name));
    const fs::path image = testing_support::gunzipFixture(c.fixture, dir.path(),
                                                          c.name.empty() ? fs::path(c.fixture).stem().string() : c.name);
    const QJsonObject key = readKey(c.key);
    REQUIRE_FIXTURE(!image.empty() && !key.isEmpty(), c.fixture);
    const std::string before = testing_support::sha256OfFile(image);

    EngineHandle h;
    std::string listedPath;
    ASSERT_EQ(TL::addSourceFileBytes(*h.engine, image.string(), (dir / "links").string(), &listedPath), c.as);
    EXPECT_EQ(listedPath, c.listedAs.empty() ? image.string() : (dir / "links" / c.listedAs).string());
    auto disk = h.reloadAndFind(listedPath);
    ASSERT_TRUE(disk);
    const OneVolumeScan scanned = quickScanOneVolume(h, *disk);
    ASSERT_TRUE(scanned.ok);
    const auto& scans = scanned.scans;
    const auto& roots = scanned.roots;
    const auto& volumes = scanned.volumes;

    std::map<std::string, int64_t> listed;
    std::function<void(const TL::Node&, const std::string&)> walk = [&](const TL::Node& node,
                                                                        const std::string& path) {
      for (const auto& child : h.engine->NodeChildren(node)) {
        const std::string p = path + "/" + child->name();
        if (child->isFolder())
          walk(*child, p);
        else
          listed[p] = child->dataSize();
      }
    };
    walk(*volumes[0], "");
    std::map<std::string, int64_t> expected;
    for (const KeyFile& k : liveFiles(key, "/")) expected[k.path] = k.size;
    EXPECT_EQ(listed, expected);

    ASSERT_EQ(h.engine->SelectNode({Keyref::fromValue(roots[0]->keyref()), Keyref{-1, 0xff}}, 1), 0);
    RecoverSettings settings;
    settings.destination = norvale::u8string((dir / "out").string().c_str());
    settings.merge = true;
    ASSERT_EQ(h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd"), 0);
    const fs::path root = testing_support::recoveredPath(dir / "out", "/" + roots[0]->name() + "/" + volumes[0]->name());
    for (const KeyFile& k : liveFiles(key, "/"))
      EXPECT_EQ(testing_support::sha256OfFile(testing_support::recoveredPath(root, k.path)), k.sha256) << k.path;
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
    fs::remove_all(dir / "out");
    fs::remove(image);
  }
  EngineHandle h;
  EXPECT_EQ(TL::addSourceFile(*h.engine, norvale::u8string((dir / "no such file").string().c_str())),
            TL::AddedSource::None);
  std::string listedPath = "unchanged";
  EXPECT_EQ(TL::addSourceFileBytes(*h.engine, (dir / "no such file\xFF").string(), (dir / "links").string(),
                                   &listedPath),
            TL::AddedSource::None);
}

// A recovery into a folder named by bytes the engine cannot take as text (a command line's
// argument): the folder is made and held open, and the files land inside that very folder,
// never through a link in it; a link given as the folder itself is refused, as the recovery
// refuses one there. A name the engine takes is given to it as it is.
TEST_F(FixtureEndToEnd, ARecoveryIntoAFolderNamedInBytesWritesInsideIt) {
  const fs::path image = testing_support::gunzipFixture("images/fat12-floppy.img.gz", dir.path(), "fat12.img");
  const QJsonObject key = readKey("fat12-floppy.json");
  REQUIRE_FIXTURE(!image.empty() && !key.isEmpty(), "images/fat12-floppy.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  EngineHandle h;
  ASSERT_EQ(TL::addSourceFile(*h.engine, norvale::u8string(image.string())), TL::AddedSource::File);
  auto disk = h.reloadAndFind(image);
  ASSERT_TRUE(disk);
  const OneVolumeScan scanned = quickScanOneVolume(h, *disk);
  ASSERT_TRUE(scanned.ok);
  const auto& scans = scanned.scans;
  const auto& roots = scanned.roots;
  const auto& volumes = scanned.volumes;
  const std::string volumeFolder = "/" + roots[0]->name() + "/" + volumes[0]->name();

  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  // An existing folder whose first level below is a link out of it.
  fs::create_directories(dir / "kept\xFF");
  fs::create_symlink(elsewhere, dir / "kept\xFF" / roots[0]->name());
  fs::create_symlink(elsewhere, dir / "link\xFF");
  struct Case {
    fs::path folder;
    int error;      // what recoverSettingsForFolder gives
    bool held;      // the folder is given by its descriptor
    bool written;   // the files are recovered into it
  } cases[] = {
      {dir / "out\xFF", 0, true, true},
      {dir / "a\xFE" / "b\xFF" / "", 0, true, true},  // folders above made too; a trailing slash
      {dir / "cafe\xCC\x81", 0, true, true},          // UTF-8 that normalization would change
      {dir / "plain", 0, false, true},
      {dir / "kept\xFF", 0, true, false},
      {dir / "link\xFF", ELOOP, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    RecoverSettings settings;
    settings.merge = true;
    TL::HeldFolder held;
    ASSERT_EQ(TL::recoverSettingsForFolder(c.folder.string(), &settings, &held), c.error);
    if (c.error != 0) {
      EXPECT_TRUE(settings.destination.empty());
      EXPECT_EQ(held.fd(), -1);
      continue;
    }
    EXPECT_EQ(held.fd() >= 0, c.held);
    EXPECT_EQ(settings.destination.bytes(), c.held ? held.path() : c.folder.string());
    ASSERT_EQ(h.engine->SelectNode({Keyref::fromValue(roots[0]->keyref()), Keyref{-1, 0xff}}, 1), 0);
    const int rc = h.run([&] { h.engine->beginRecoverMarked(scans[0]->keyref().value(), settings); }, "RecoverEnd");
    if (!c.written) {
      EXPECT_NE(rc, 0);
      continue;
    }
    EXPECT_EQ(rc, 0);
    const fs::path root = testing_support::recoveredPath(c.folder, volumeFolder);
    for (const KeyFile& k : liveFiles(key, "/"))
      EXPECT_EQ(testing_support::sha256OfFile(testing_support::recoveredPath(root, k.path)), k.sha256) << k.path;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(dir / "kept\xFF" / roots[0]->name()));
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// A source's name reaches the engine's log escaped as other names from outside are: its
// escape, bell, carriage return and line feed never ring the terminal, start a sequence or
// split a line. Its quick and deep scans log it, and the reload that lists it.
TEST_F(FixtureEndToEnd, ASourceNameReachesTheLogEscaped) {
  const fs::path image =
      testing_support::gunzipFixture("images/fat12-floppy.img.gz", dir.path(), "log\x1B[31m\a\r\nname.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat12-floppy.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  std::string log;
  {
    EngineHandle h;
    ASSERT_EQ(TL::addSourceFile(*h.engine, norvale::u8string(image.string())), TL::AddedSource::File);
    auto disk = h.reloadAndFind(image);
    ASSERT_TRUE(disk);
    ASSERT_EQ(h.run([&] { h.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
    ASSERT_EQ(h.run([&] { h.engine->beginDeepScan(*disk); }, "ScanEnd"), 0);
    log = testing_support::readFile(h.workspace() / "ScanEngineLog.txt");
  }
  EXPECT_EQ(log.find_first_of("\x1B\a\r"), std::string::npos);
  // Every line naming the source holds its whole name, escaped; none begins inside it.
  const std::string escaped = "log#1B[31m#07#0D#0Aname.img";
  size_t naming = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("name.img", 0), 0u) << line;
    if (line.find("name.img") == std::string::npos) continue;
    ++naming;
    EXPECT_NE(line.find(escaped), std::string::npos) << line;
  }
  EXPECT_GE(naming, 4u);  // the reload, both scans' starts and ends
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
