// The facade's file-module operations as the preferences and the learning dialog use them.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "backend/engine/scan_driver.h"
#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/generic/typesmith.h"
#include "backend/file_modules/module_settings.h"
#include "backend/sources/slow_read_monitor.h"
#include "common/settings_store.h"
#include "common/status.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/fixtures.h"

namespace {

using engine_testing::EngineHandle;
namespace fs = std::filesystem;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

NV::Buffer userFields(const std::string& folder, const std::string& base) {
  NV::Buffer fields{size_t(kAgfmUserFields)};
  std::memcpy(fields.data() + 320, folder.data(), std::min<size_t>(folder.size(), 63));
  std::memcpy(fields.data() + 384, base.data(), std::min<size_t>(base.size(), 31));
  return fields;
}

// A drive of 4 MiB of one letter added to the engine, and a user-defined file module
// "Kept" that finds nothing on it: null, the failure noted, when either is missing.
std::shared_ptr<TL::Disk> addPlainDriveAndKeptModule(EngineHandle& h) {
  const fs::path image = h.dir / "plain.img";
  testing_support::writeFile(image, std::string(4 << 20, 'x'));
  std::shared_ptr<TL::Disk> disk = h.addFile(image);
  EXPECT_TRUE(disk);
  if (!disk) return nullptr;
  const int added = h.tl()->GFMAdd({"@0 \"KEPT\" 00", "1MB", "K.kpt", "Kept"});
  EXPECT_EQ(added, 0);
  return added == 0 ? disk : nullptr;
}

TEST(EngineFmOps, DefinitionsSourcesAndPropertiesThroughTheFacade) {
  EngineHandle h;
  ASSERT_TRUE(h.engine);
  TLEngine& e = *h.tl();

  std::string error = "untouched";
  EXPECT_TRUE(e.ValidatePattern("@0 \"ABCD\" 00", &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(e.ValidatePattern("@0 zz", &error));
  EXPECT_EQ(error, "Bad hexadecimal byte zz");
  EXPECT_TRUE(e.ValidateSize("50MB"));
  EXPECT_FALSE(e.ValidateSize("50"));

  TL::GfmUserDefinition def{"@0 \"TESSARIL\" 00 01", "2MB", "T.tsr", "Tessaril Test"};
  ASSERT_EQ(e.GFMAdd(def), 0);
  EXPECT_EQ(e.GFMAdd(def), -13);
  const fs::path file = h.dir / "settings" / "filemodules" / "Tessaril Test.gfm";
  EXPECT_TRUE(fs::exists(file));

  int32_t mine = -1, builtin = -1;
  for (const TL::FmSourceEntry& source : e.FMGetSources()) {
    if (source.name == "Tessaril Test") mine = source.index;
    if (source.name == "BUILTIN") builtin = source.index;
  }
  ASSERT_GE(mine, 0);
  ASSERT_GE(builtin, 0);

  const std::vector<std::string> extensions = e.CopyExtensions();
  EXPECT_TRUE(std::is_sorted(extensions.begin(), extensions.end()));
  EXPECT_EQ(std::count(extensions.begin(), extensions.end(), "eps"), 1);
  EXPECT_EQ(std::count(extensions.begin(), extensions.end(), "tsr"), 1);

  EXPECT_TRUE(e.SetBoolProp("File Modules/User Defined/Tessaril Test/T.tsr/enabled", false));
  EXPECT_FALSE(e.SetIntProp("File Modules/Nowhere/enabled", 1));
  EXPECT_FALSE(e.CopyFMInfo().size() == 0);

  const int before = h.callbacks.fmPrefsChanged;
  EXPECT_EQ(e.FMSourceDelete({}), -1);
  EXPECT_EQ(e.FMSourceDelete({builtin}), -1);
  EXPECT_EQ(e.FMSourceDelete({mine}), 0);
  EXPECT_EQ(h.callbacks.fmPrefsChanged, before + 3);
  EXPECT_FALSE(fs::exists(file));
}

TEST(EngineFmOps, ALearningSessionThroughTheFacade) {
  EngineHandle h;
  ASSERT_TRUE(h.engine);
  TLEngine& e = *h.tl();
  const int32_t id = e.AGFMNew();
  ASSERT_GT(id, 0);
  std::vector<TL::AgfmSample> samples;
  for (int i = 0; i < 3; ++i) {
    const fs::path path = h.dir / ("s" + std::to_string(i));
    testing_support::writeFile(path, "FACADE-SAMPLE" + std::string(600 + size_t(i) * 100, char('a' + i)));
    samples.push_back({norvale::u8string(path.c_str()), i + 1});
  }
  samples.push_back({norvale::u8string((h.dir / "missing").c_str()), 9});
  const NV::Buffer result = e.AGFMAddFiles(id, samples);
  EXPECT_EQ(result.size(), size_t(kAgfmResultPart + 3 * kAgfmSampleRecord));
  EXPECT_NE(e.AGFMLastError(id), "");
  EXPECT_EQ(e.AGFMLastError(id), "");  // each message is given once
  EXPECT_EQ(e.AGFMSetMatching(id, 2).size(), size_t(kAgfmResultPart));
  EXPECT_EQ(e.AGFMSave(id, userFields("", "F")), -1);
  EXPECT_EQ(e.AGFMLastError(id), "The folder name may not be empty or blank\n");
  EXPECT_EQ(e.AGFMSave(id, userFields("Facade", "F")), 0);
  EXPECT_TRUE(fs::exists(h.dir / "settings" / "filemodules" / "Facade.agfm"));
  EXPECT_EQ(e.AGFMRemoveFiles(id, {1}).size(), size_t(kAgfmResultPart + 2 * kAgfmSampleRecord));
  e.AGFMEnd(id);
  EXPECT_EQ(e.AGFMSetMatching(id, 1).size(), 0u);
  EXPECT_EQ(e.AGFMSave(id, userFields("Facade2", "F")), -12);
}

// While a command works (a deep scan held paused after its first read), every call that would
// use the file modules is refused and changes nothing; the calls that do not use them still
// answer, and once the command has ended the refused ones go through.
TEST(EngineFmOps, CallsThatUseTheModulesAreRefusedWhileACommandWorks) {
  EngineHandle h;
  ASSERT_TRUE(h.engine);
  TLEngine& e = *h.tl();
  auto disk = addPlainDriveAndKeptModule(h);
  ASSERT_TRUE(disk);
  int32_t kept = -1;
  for (const TL::FmSourceEntry& source : e.FMGetSources())
    if (source.name == "Kept") kept = source.index;
  ASSERT_GE(kept, 0);
  const fs::path folder = h.dir / "settings" / "filemodules";
  const int32_t id = e.AGFMNew();
  std::vector<TL::AgfmSample> samples;
  for (int i = 0; i < 3; ++i) {
    const fs::path path = h.dir / ("s" + std::to_string(i));
    testing_support::writeFile(path, "BUSY-SAMPLE" + std::string(700 + size_t(i) * 50, char('a' + i)));
    samples.push_back({norvale::u8string(path.c_str()), i + 1});
  }
  ASSERT_EQ(e.AGFMAddFiles(id, {samples[0]}).size(), size_t(kAgfmResultPart + kAgfmSampleRecord));

  scan_request_pause();
  struct Resume {
    ~Resume() { scan_resume(); }
  } resume;
  const size_t ends = h.countEnds();
  e.beginDeepScan(*disk);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300) * testing_support::timeScale();
  while (scan_pause_state() != kScanPausePaused && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(scan_pause_state(), kScanPausePaused);

  const int changes = h.callbacks.fmPrefsChanged;
  EXPECT_EQ(e.AGFMAddFiles(id, samples).size(), 0u);
  EXPECT_EQ(e.AGFMRemoveFiles(id, {1}).size(), 0u);
  EXPECT_EQ(e.AGFMEnable(id, {}).size(), 0u);
  EXPECT_EQ(e.AGFMSave(id, userFields("Busy", "B")), status::kBusy);
  EXPECT_EQ(e.GFMAdd({"@0 \"LATE\" 00", "1MB", "L.lat", "Late"}), status::kBusy);
  EXPECT_EQ(e.FMSourceSetEnabled(kept, false), status::kBusy);
  EXPECT_EQ(e.FMSourceDelete({kept}), status::kBusy);
  EXPECT_EQ(h.callbacks.fmPrefsChanged, changes);
  EXPECT_FALSE(fs::exists(folder / "Busy.agfm"));
  EXPECT_FALSE(fs::exists(folder / "Late.gfm"));
  EXPECT_TRUE(fs::exists(folder / "Kept.gfm"));
  for (const TL::FmSourceEntry& source : e.FMGetSources())
    if (source.index == kept) EXPECT_NE(source.enabled, 0);
  // Choosing a matching strength and checking a typed pattern use no module.
  EXPECT_EQ(e.AGFMSetMatching(id, 1).size(), size_t(kAgfmResultPart));
  std::string error;
  EXPECT_TRUE(e.ValidatePattern("@0 \"ABCD\"", &error));

  scan_resume();
  ASSERT_TRUE(h.callbacks.waitForEnds(ends + 1));
  EXPECT_EQ(e.AGFMAddFiles(id, samples).size(), size_t(kAgfmResultPart + 3 * kAgfmSampleRecord));
  EXPECT_EQ(e.GFMAdd({"@0 \"LATE\" 00", "1MB", "L.lat", "Late"}), 0);
  EXPECT_EQ(e.FMSourceDelete({kept}), 0);
  EXPECT_FALSE(fs::exists(folder / "Kept.gfm"));
  e.AGFMEnd(id);
}

// Every file the engine's scans list, by its path below the scan, with its size.
std::map<std::string, int64_t> listing(TL::Engine& engine) {
  std::map<std::string, int64_t> listed;
  std::function<void(const TL::Node&, const std::string&)> walk = [&](const TL::Node& node, const std::string& path) {
    for (const auto& child : engine.NodeChildren(node)) {
      const std::string p = path + "/" + child->name();
      if (child->isFolder())
        walk(*child, p);
      else
        listed[p] = child->dataSize();
    }
  };
  for (const auto& scan : engine.CopyScans())
    for (const auto& root : engine.ScanChildren(*scan)) walk(*root, "/" + root->name());
  return listed;
}

// Writes an HFS+ volume (whose module reads the medium while matching) followed by copies of
// the carved files to image: the fixture that is missing, or empty.
std::string writeDeepScanImage(const fs::path& folder, const fs::path& image, int copies = 2) {
  const fs::path hfs = testing_support::gunzipFixture("images/hfsplus.img.gz", folder, "hfsplus.img");
  if (hfs.empty()) return "images/hfsplus.img.gz";
  const fs::path carve = testing_support::gunzipFixture("images/carve.img.gz", folder, "carve.img");
  if (carve.empty()) return "images/carve.img.gz";
  std::ofstream out(image, std::ios::binary);
  out << std::ifstream(hfs, std::ios::binary).rdbuf();
  for (int i = 0; i < copies; ++i) out << std::ifstream(carve, std::ios::binary).rdbuf();
  return {};
}

// Samples are learned while a deep scan runs, as the learning window lets a person do:
// identification runs every file module over the samples, and it must leave the modules the
// scan is using alone. The scan lists what it lists without learning beside it, and the
// learning calls made while it ran come back whole once it has ended.
TEST(EngineFmOps, LearningBesideADeepScanLeavesTheScanAsItWas) {
  EngineHandle h;
  ASSERT_TRUE(h.engine);
  TLEngine& e = *h.tl();
  const fs::path image = h.dir / "made.img";
  const std::string missing = writeDeepScanImage(h.dir.path(), image);
  REQUIRE_FIXTURE(missing.empty(), missing);
  const std::string before = testing_support::sha256OfFile(image);
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);

  ASSERT_EQ(h.run([&] { e.beginDeepScan(*disk); }, "ScanEnd"), 0);
  const std::map<std::string, int64_t> alone = listing(e);
  ASSERT_GT(alone.size(), 100u);
  ASSERT_EQ(e.DeleteAllScans(), 0);

  // Samples of a few kinds the modules know, and one they do not.
  std::vector<TL::AgfmSample> samples;
  const std::string heads[] = {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11), "\x89PNG\r\n\x1A\n", "%PDF-1.4\n",
                               "LEARNED-BESIDE"};
  for (int i = 0; i < 4; ++i) {
    const fs::path path = h.dir / ("sample" + std::to_string(i));
    std::string bytes = heads[i];
    for (int k = 0; bytes.size() < 3u << 20; ++k) bytes += char(k * 131 + i);
    testing_support::writeFile(path, bytes);
    samples.push_back({norvale::u8string(path.c_str()), i + 1});
  }
  const std::vector<int32_t> ids = {1, 2, 3, 4};
  std::atomic<bool> scanning{true};
  int learned = 0, refused = 0;
  std::thread learning([&] {
    const int32_t session = e.AGFMNew();
    do {
      (e.AGFMAddFiles(session, samples).size() > 0 ? learned : refused) += 1;
      e.AGFMRemoveFiles(session, ids);
    } while (scanning);
    e.AGFMEnd(session);
  });
  const int status = h.run([&] { e.beginDeepScan(*disk); }, "ScanEnd");
  scanning = false;
  learning.join();
  RecordProperty("learned", learned);
  RecordProperty("refused", refused);
  EXPECT_EQ(status, 0);
  const std::map<std::string, int64_t> beside = listing(e);
  EXPECT_EQ(beside.size(), alone.size());
  EXPECT_TRUE(beside == alone);

  // Once the scan has ended, learning reads the samples again.
  const int32_t session = e.AGFMNew();
  EXPECT_EQ(e.AGFMAddFiles(session, samples).size(), size_t(kAgfmResultPart + 4 * kAgfmSampleRecord));
  e.AGFMEnd(session);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// Every node below node that holds a property of the descriptor, by path, with its value.
void integerProperties(const fm_prop_desc* desc, const fm_node* node, std::map<std::string, int64_t>* out) {
  for (const fm_node* child = node->first_child; child; child = child->next_sibling) {
    if (const fm_prop* prop = fm_node_prop(child, desc)) {
      char path[kFmNodePathTextSize];
      fm_node_path(child, path, sizeof path);
      (*out)[path] = desc->type == FM_TYPE_BOOL    ? prop->value.b
                     : desc->type == FM_TYPE_INT32 ? prop->value.i32
                                                   : prop->value.i64;
    }
    integerProperties(desc, child, out);
  }
}

// Holds a deep scan paused after its first read until the end of the scope.
struct PausedDeepScan {
  PausedDeepScan(EngineHandle& h, const TL::Disk& disk) {
    scan_request_pause();
    h.tl()->beginDeepScan(disk);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300) * testing_support::timeScale();
    while (scan_pause_state() != kScanPausePaused && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    paused = scan_pause_state() == kScanPausePaused;
  }
  ~PausedDeepScan() { scan_resume(); }
  PausedDeepScan(const PausedDeepScan&) = delete;
  PausedDeepScan& operator=(const PausedDeepScan&) = delete;
  bool paused = false;
};

// A person edits the Scan Engine preferences while a deep scan runs: every module's switch
// and largest file size, each turned and turned back, over and over. Each change makes the
// modules re-read their settings, which the scan is using; the scan lists what it lists
// alone, and once it has ended the modules hold the settings as they were.
TEST(EngineFmOps, ModuleSettingsChangedBesideADeepScanLeaveTheScanAsItWas) {
  EngineHandle h;
  ASSERT_TRUE(h.engine);
  TLEngine& e = *h.tl();
  const fs::path image = h.dir / "made.img";
  // A scan long enough for many edits to land while it works.
  const std::string missing = writeDeepScanImage(h.dir.path(), image, 32);
  REQUIRE_FIXTURE(missing.empty(), missing);
  const std::string before = testing_support::sha256OfFile(image);
  auto disk = h.addFile(image);
  ASSERT_TRUE(disk);
  ASSERT_EQ(h.run([&] { e.beginDeepScan(*disk); }, "ScanEnd"), 0);
  const std::map<std::string, int64_t> alone = listing(e);
  ASSERT_GT(alone.size(), 100u);
  ASSERT_EQ(e.DeleteAllScans(), 0);

  std::map<std::string, int64_t> enabled, sizes;
  {
    std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
    integerProperties(FM_DESC_ENABLED, fm_tree_root(), &enabled);
    integerProperties(FM_DESC_MAX_FILE_SIZE, fm_tree_root(), &sizes);
  }
  ASSERT_GT(enabled.size(), 100u);
  std::atomic<bool> scanning{true};
  std::thread editing;
  {
    // The edits begin once the scan works.
    PausedDeepScan scan(h, *disk);
    ASSERT_TRUE(scan.paused);
    editing = std::thread([&] {
      // Each property turned and turned back, until the scan has ended.
      std::vector<std::tuple<std::string, int64_t, int64_t>> turns;
      for (const auto& [path, value] : enabled) turns.emplace_back(path + "/enabled", value == 0, value);
      for (const auto& [path, value] : sizes) turns.emplace_back(path + "/max_file_size", 4096, value);
      for (size_t i = 0; scanning; i = (i + 1) % turns.size()) {
        const auto& [key, other, value] = turns[i];
        e.SetLLProp(key, other);
        e.SetLLProp(key, value);
      }
    });
  }
  const bool ended = h.callbacks.waitForNamed("ScanEnd", 2);
  scanning = false;
  editing.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(h.callbacks.lastStatus("ScanEnd"), 0);
  const std::map<std::string, int64_t> beside = listing(e);
  EXPECT_EQ(beside.size(), alone.size());
  EXPECT_TRUE(beside == alone);

  ASSERT_EQ(e.DeleteAllScans(), 0);
  ASSERT_EQ(h.run([&] { e.beginDeepScan(*disk); }, "ScanEnd"), 0);
  EXPECT_TRUE(listing(e) == alone);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// While a command works, a changed setting is in the settings at once (the preferences show
// it), the modules take it up when the command ends, before it reports its end, and the
// preferences are then told. A reset waits the same way; the drive-failure settings, read on
// every slow read, change at once.
TEST(EngineFmOps, ASettingChangedWhileACommandWorksReachesTheModulesWhenItEnds) {
  EngineHandle h;
  ASSERT_TRUE(h.engine);
  TLEngine& e = *h.tl();
  auto disk = addPlainDriveAndKeptModule(h);
  ASSERT_TRUE(disk);
  const std::string node = "File Modules/User Defined/Kept/K.kpt";
  const gfm_definition* kept = gfm_find_definition(gfm_module(), node.c_str());
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->enabled, 1);
  const auto stored = [&node] {
    int64_t value = -1;
    prefs_get_int64(node.c_str(), "enabled", &value);
    return value;
  };
  const std::string slow = "Drive Failure Detection/slow_duration_ms";
  const DriveFailureSettings& drives = DriveFailureSettings::instance();

  std::atomic<int> enabledAtEnd{-1};
  h.callbacks.onEvent = [&](const std::string& name) {
    if (name == "ScanEnd") enabledAtEnd = kept->enabled;
  };
  {
    PausedDeepScan scan(h, *disk);
    ASSERT_TRUE(scan.paused);
    const int changes = h.callbacks.fmPrefsChanged;
    EXPECT_TRUE(e.SetBoolProp(node + "/enabled", false));
    EXPECT_TRUE(e.SetLLProp(slow, 4321));
    EXPECT_FALSE(e.SetBoolProp("File Modules/Nowhere/enabled", false));
    EXPECT_EQ(stored(), 0);
    EXPECT_EQ(kept->enabled, 1);
    EXPECT_EQ(drives.slowDurationMs.load(), 4321);
    EXPECT_EQ(h.callbacks.fmPrefsChanged, changes);
  }
  ASSERT_TRUE(h.callbacks.waitForNamed("ScanEnd", 1));
  EXPECT_EQ(enabledAtEnd, 0);
  EXPECT_EQ(kept->enabled, 0);
  const int taken = h.callbacks.fmPrefsChanged;
  EXPECT_GT(taken, 0);

  {
    PausedDeepScan scan(h, *disk);
    ASSERT_TRUE(scan.paused);
    e.ResetProps();
    EXPECT_EQ(stored(), -1);
    EXPECT_EQ(kept->enabled, 0);
    EXPECT_EQ(drives.slowDurationMs.load(), 3000);
  }
  ASSERT_TRUE(h.callbacks.waitForNamed("ScanEnd", 2));
  h.callbacks.onEvent = nullptr;
  EXPECT_EQ(enabledAtEnd, 1);
  EXPECT_EQ(kept->enabled, 1);
  EXPECT_GT(h.callbacks.fmPrefsChanged, taken + 1);

  // With no command at work, a change reaches the modules at once.
  EXPECT_TRUE(e.SetBoolProp(node + "/enabled", false));
  EXPECT_EQ(kept->enabled, 0);
}

}  // namespace
