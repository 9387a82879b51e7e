// A file whose data hold one sector a failing drive cannot give, served through the project's
// FUSE program, scanned and recovered with the rest of its volume as the engine recovers the
// marked files: the file comes back at its full size under its " (incomplete)" name, differing
// from the intact volume's copy only in that sector (the fill byte there; an NTFS compression
// unit the sector lies in is filled over what it decodes to), the failure list names the byte
// range of the file that could not be read, so does the log, every other file of the volume
// comes back byte for byte, and the source keeps its bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/media/raid_set.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/settings_store.h"
#include "common/virtual_file.h"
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

constexpr int64_t kSector = 512;
// The fixture RAID's layout: 64 KiB stripes over its three members, in file order.
constexpr int64_t kStripe = 65536;

enum class Kind { kQuick, kDeep };

// What the scanned file's extents place where: the medium's byte of a file offset, or the
// first compressed unit's first run on the medium and the file's bytes that unit covers.
struct Place {
  int64_t medium = -1;
  int64_t fileStart = 0, fileEnd = 0;
};

std::vector<MediaExtent> extentsOf(const FoundNode& node) {
  if (node.info.num_data_extents <= kNodeInlineExtents)
    return {node.info.data_extents, node.info.data_extents + std::max(node.info.num_data_extents, 0)};
  DynArray* list = fs_node_extents(node.fs, node.info.key, node.info.subkey & 0xFF, FS_FORK_DATA);
  std::vector<MediaExtent> out;
  if (list) out.assign(static_cast<const MediaExtent*>(list->data), static_cast<const MediaExtent*>(list->data) + list->count);
  dynarray_free(list);
  return out;
}

// The sector of plain data holding byte `at` of the file.
Place plainSector(const std::vector<MediaExtent>& extents, int64_t at) {
  int64_t logical = 0;
  for (const MediaExtent& e : extents) {
    const int64_t length = static_cast<int64_t>(e.length);
    if (e.kind() != MediaExtentKind::PLAIN && e.kind() != MediaExtentKind::SPARSE) break;
    if (e.kind() == MediaExtentKind::PLAIN && at >= logical && at < logical + length)
      return {static_cast<int64_t>(e.value()) + (at - logical), at, at + kSector};
    logical += length;
  }
  return {};
}

// The first sector of the first compressed unit's data, and the bytes of the file it decodes to.
Place compressedUnit(const std::vector<MediaExtent>& extents, int64_t size) {
  int64_t logical = 0, lba = -1, perCluster = 0, unitStart = -1, medium = -1;
  for (const MediaExtent& e : extents) {
    switch (e.kind()) {
      case MediaExtentKind::PLAIN:
      case MediaExtentKind::SPARSE:
        logical += static_cast<int64_t>(e.length);
        break;
      case MediaExtentKind::NTFS_COMPRESSED_INIT:
        lba = static_cast<int64_t>(e.value());
        perCluster = e.w2();
        break;
      case MediaExtentKind::NTFS_COMPRESSED_DATA:
        if (medium < 0) {
          medium = (lba + static_cast<int64_t>(e.value()) * perCluster) * kSector;
          unitStart = logical;
        }
        if ((e.w2() >> 16) != 0) {
          const int64_t unit = int64_t{e.w2() >> 16} * perCluster * kSector;
          if (unitStart >= 0) return {medium, unitStart, std::min(unitStart + unit, size)};
          logical += unit;
        }
        break;
      default:
        return {};
    }
  }
  return {};
}

int64_t allocatedBytes(const stdfs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

// A source as the engine reads it: one image, or the fixture's striped set over its members.
class Source {
public:
  Source(const std::vector<stdfs::path>& files, const std::string& name) {
    if (files.size() == 1) {
      media_ = media_new_with_file(files[0].c_str());
      owned_.push_back(media_);
    } else {
      std::vector<Media*> members;
      for (const stdfs::path& f : files) {
        members.push_back(media_new_with_path(f.c_str()));
        owned_.push_back(members.back());
      }
      name_ = name;
      std::shared_ptr<RaidSet> set = rs_create(name.c_str(), kStripe, RAID_SET_STRIPED, members);
      if (set) {
        media_ = media_new_with_raid_set(set);
        owned_.insert(owned_.begin(), media_);
      }
    }
    if (media_) media_init_characteristics(media_);
  }
  ~Source() {
    freeMediaTree(owned_);
    if (!name_.empty()) vfile_unregister(name_.c_str());
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  Media* get() const { return media_; }

private:
  Media* media_ = nullptr;
  std::vector<Media*> owned_;
  std::string name_;
};

// A scan of a source through the scan store, as the engine runs one.
class Scanned : public QuickScan {
public:
  Scanned(Media* media, Kind kind, storage* workspace) {
    if (!media) return;
    if (kind == Kind::kDeep) {
      scan_ = scx_new(SCAN_TYPE_DEEP, media, workspace);
      if (!scan_) return;
      status_ = cbr_run_deep_scan(scan_);
      scx_end(scan_, status_);
      return;
    }
    scan_ = scx_new(SCAN_TYPE_QUICK, media, workspace);
    if (!scan_) return;
    scx_begin(scan_);
    status_ = fs_quick_scan_all(scan_);
    scx_end(scan_, 0);
  }
};

enum class Spot { kPlain, kCompressedUnit };

struct Row {
  const char* name;
  std::vector<const char*> fixtures;  // one image, or the members of the striped set
  Kind kind;
  int32_t type;
  const char* path;  // below the volume folder ("/0" the first volume's); empty: the carved file
  Spot spot;
  int64_t at;  // the file's byte whose sector the drive cannot give
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"FAT32", {"images/fat32.img.gz"}, Kind::kQuick, FS_TYPE_FAT, "/0/Backup/blossom-large.dat", Spot::kPlain, 204800},
    {"exFAT", {"images/exfat.img.gz"}, Kind::kQuick, FS_TYPE_EXFAT, "/0/School/sunset-large.dat", Spot::kPlain, 204800},
    {"NTFS", {"images/ntfs.img.gz"}, Kind::kQuick, FS_TYPE_NTFS, "/0/Recipes/border-large.dat", Spot::kPlain, 204800},
    {"NTFScompressed", {"images/ntfs.img.gz"}, Kind::kQuick, FS_TYPE_NTFS, "/0/Compressed/pine-log.txt",
     Spot::kCompressedUnit, 0},
    // In the second of its two stretches of data: the holes around it stay holes.
    {"NTFSsparse", {"images/ntfs.img.gz"}, Kind::kQuick, FS_TYPE_NTFS, "/0/fossil-sparse.vhdx.tmp", Spot::kPlain,
     2105344 + 512},
    {"HFSplus", {"images/hfsplus.img.gz"}, Kind::kQuick, FS_TYPE_HFS, "/0/Letters/alpha-large.dat", Spot::kPlain, 204800},
    {"APFS", {"images/apfs.img.gz"}, Kind::kQuick, FS_TYPE_APFS, "/0/Music/spark-large.dat", Spot::kPlain, 204800},
    {"MFS", {"images/mfs-400k.img.gz"}, Kind::kQuick, FS_TYPE_MFS, "/0/Garden Picture", Spot::kPlain, 4096},
    {"RAID0",
     {"images/raid0-member1.img.gz", "images/raid0-member2.img.gz", "images/raid0-member3.img.gz"},
     Kind::kQuick, FS_TYPE_NTFS, "/0/Scans/fern-large.dat", Spot::kPlain, 204800},
    // A BMP the deep scan carves at 670,208 (its header gives its length).
    {"carved", {"images/carve.img.gz"}, Kind::kDeep, FS_TYPE_CBR, "", Spot::kPlain, 32768},
};

class DamagedFileRecovery : public testing::TestWithParam<Row> {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    registerScanners();
    // The file types the deep scan carves, as the engine starts them, with their settings in
    // the test's folder.
    prefs_set_folder(norvale::u8string(dir_.str()));
    ASSERT_TRUE(fm_builtin_modules_init());
  }
  void TearDown() override {
    cbr_shutdown();
    prefs_discard();
  }
  TempDir dir_;
};

// One sector of a file unreadable, in each kind of volume: quick scan (or deep scan) and
// recovery of the whole volume beside the same of the intact volume.
TEST_P(DamagedFileRecovery, AFileWithAnUnreadableSectorComesBackWholeButForIt) {
  const Row& c = GetParam();
  const stdfs::path& folder = dir_.path();
  std::vector<stdfs::path> images;
  std::vector<std::string> before;
  for (const char* fixture : c.fixtures) {
    images.push_back(testing_support::gunzipFixture(fixture, folder, stdfs::path(fixture).stem().string()));
    REQUIRE_FIXTURE(!images.back().empty(), fixture);
    before.push_back(testing_support::sha256OfFile(images.back()));
  }

  // The intact volume, read straight from the image: its copies, and where the file lies.
  std::map<std::string, std::string> intact;
  std::string path = c.path;
  std::string below;  // the file's path as recovered below the file system's folder
  Place place;
  int64_t size = 0;
  {
    Workspace workspace(folder / "intact-scan");
    Source source(images, std::string("damaged-intact-") + c.name);
    Scanned scan(source.get(), c.kind, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    const std::map<std::string, FoundNode> nodes = scan.nodes(c.type);
    if (path.empty()) {
      // The carved file that starts at the key's offset.
      for (const auto& [p, node] : nodes) {
        const std::vector<MediaExtent> e = extentsOf(node);
        if (!node.folder() && !e.empty() && e[0].kind() == MediaExtentKind::PLAIN && e[0].value() == 670208) path = p;
      }
    }
    const auto found = nodes.find(path);
    ASSERT_NE(found, nodes.end()) << path;
    below = "/" + found->second.volume + found->second.path;
    size = found->second.info.data_size;
    place = c.spot == Spot::kPlain ? plainSector(extentsOf(found->second), c.at)
                                   : compressedUnit(extentsOf(found->second), size);
    ASSERT_GE(place.medium, 0);
    ASSERT_EQ(place.medium % kSector, 0);
    RecoverFailures failures;
    ASSERT_EQ(recoverWholeTree(scan.fs(c.type), folder / "intact", &failures), 0);
    ASSERT_EQ(failures.count, 0u);
    intact = testing_support::filesBelow(folder / "intact");
  }
  // The recovered path of the file, and of its partial copy.
  std::string recovered;
  for (const auto& [p, bytes] : intact) {
    if (p.size() < below.size() || p.compare(p.size() - below.size(), below.size(), below) != 0) continue;
    EXPECT_TRUE(recovered.empty()) << "recovered twice: " << recovered << " and " << p;
    recovered = p;
  }
  ASSERT_FALSE(recovered.empty()) << below;
  const std::string leaf = recovered.substr(recovered.rfind('/') + 1);
  const std::string partial = recovered.substr(0, recovered.rfind('/') + 1) + incomplete_file_name(leaf, 0);

  // The sector the drive cannot give: of the image, or of the member of the set that holds it.
  size_t served = 0;
  int64_t bad = place.medium;
  if (images.size() > 1) {
    const int64_t stripe = place.medium / kStripe;
    served = static_cast<size_t>(stripe % static_cast<int64_t>(images.size()));
    bad = stripe / static_cast<int64_t>(images.size()) * kStripe + place.medium % kStripe;
  }
  std::map<std::string, std::string> damaged;
  RecoverFailures failures;
  int recoveredStatus = 0;
  std::string log;
  {
    FaultyFuse fuse(folder, images[served], {"--bad", std::to_string(bad) + ":" + std::to_string(bad + kSector)});
    ASSERT_TRUE(fuse.ready());
    std::vector<stdfs::path> sources = images;
    sources[served] = fuse.file();
    Workspace workspace(folder / "served-scan");
    Source source(sources, std::string("damaged-served-") + c.name);
    Scanned scan(source.get(), c.kind, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    log = testing_support::logOf([&] { recoveredStatus = recoverWholeTree(scan.fs(c.type), folder / "damaged", &failures); });
    // The drive was asked for the bad sector on its own once, by the scan or the copy: the
    // copy filled it from what the process knows of the drive.
    const auto failed = fuse.failedReads();
    EXPECT_EQ(std::count(failed.begin(), failed.end(), std::pair<long long, long long>(bad, kSector)), 1)
        << testing::PrintToString(failed);
    damaged = testing_support::filesBelow(folder / "damaged");
    clear_errors();
  }

  EXPECT_NE(recoveredStatus, 0);
  ASSERT_EQ(failures.count, 1u);
  ASSERT_EQ(failures.listed.size(), 1u);
  const RecoverFailure& failure = failures.listed[0];
  EXPECT_TRUE(failure.partial);
  EXPECT_EQ(failure.path, (folder / "damaged").string() + partial);
  const std::vector<std::pair<uint64_t, uint64_t>> range = {
      {static_cast<uint64_t>(place.fileStart), static_cast<uint64_t>(place.fileEnd)}};
  EXPECT_EQ(failure.unreadable, range);
  const std::string named =
      "bytes " + std::to_string(place.fileStart) + " to " + std::to_string(place.fileEnd - 1);
  EXPECT_EQ(unreadable_ranges_text(failure.unreadable), named);
  EXPECT_NE(log.find("Unreadable " + named + " of \""), std::string::npos) << log;

  // The copy: the file's size, the fill over its unreadable bytes, every other byte the same.
  ASSERT_EQ(damaged.count(partial), 1u) << partial;
  const std::string& whole = intact.at(recovered);
  const std::string& copy = damaged.at(partial);
  ASSERT_EQ(copy.size(), static_cast<size_t>(size));
  std::string expected = whole;
  std::fill(expected.begin() + place.fileStart, expected.begin() + place.fileEnd,
            static_cast<char>(kUnreadableFillByte));
  EXPECT_TRUE(copy == expected) << "the copy differs from the intact one outside its unreadable bytes";
  EXPECT_NE(whole.substr(place.fileStart, place.fileEnd - place.fileStart),
            expected.substr(place.fileStart, place.fileEnd - place.fileStart))
      << "the unreadable bytes held the fill anyway: nothing shows they were filled";
  // Holes stay holes: the copy takes no more room than the intact one.
  EXPECT_LE(allocatedBytes(folder / "damaged" / partial.substr(1)), allocatedBytes(folder / "intact" / recovered.substr(1)));

  // Every other file byte for byte.
  std::map<std::string, std::string> others = damaged;
  others.erase(partial);
  std::map<std::string, std::string> wanted = intact;
  wanted.erase(recovered);
  EXPECT_TRUE(others == wanted) << others.size() << " other files, " << wanted.size() << " wanted";

  for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(testing_support::sha256OfFile(images[i]), before[i]);
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamagedFileRecovery, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
