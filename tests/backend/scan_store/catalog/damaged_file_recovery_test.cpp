// A file whose data hold one sector a failing drive cannot give, served through the project's
// FUSE program, scanned and recovered with the rest of its volume as the engine recovers the
// marked files: the file comes back at its full size under its " (incomplete)" name, differing
// from the intact volume's copy only in that sector (the fill byte there; an NTFS compression
// unit the sector lies in is filled over what it decodes to), the failure list names the byte
// range of the file that could not be read, so does the log, every other file of the volume
// comes back byte for byte, and the source keeps its bytes. The file's resource fork or named
// stream, which the bad sector does not touch, comes back byte for byte beside its partial
// copy, named after it. A compressed unit keeps every LZNT1 chunk it can read and place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  int64_t runBytes = 0;  // a compressed unit: its first run's bytes, all of the unit's when oneRun
  bool oneRun = false;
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
  int64_t logical = 0, lba = -1, perCluster = 0, unitStart = -1, medium = -1, runBytes = 0;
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
      case MediaExtentKind::NTFS_COMPRESSED_DATA: {
        const bool first = medium < 0;
        if (first) {
          medium = (lba + static_cast<int64_t>(e.value()) * perCluster) * kSector;
          unitStart = logical;
          runBytes = int64_t{e.w2() & 0xFFFF} * perCluster * kSector;
        }
        if ((e.w2() >> 16) != 0) {
          const int64_t unit = int64_t{e.w2() >> 16} * perCluster * kSector;
          if (unitStart >= 0) return {medium, unitStart, std::min(unitStart + unit, size), runBytes, first};
          logical += unit;
        }
        break;
      }
      default:
        return {};
    }
  }
  return {};
}

// The sector to fail in chunk k of a compression unit whose compressed bytes lie in one run
// at place.medium, and the file's bytes that lose it: a sector wholly inside chunk k's bytes
// costs that chunk's 4 KiB; the sector that holds chunk k's header, and the tail of chunk
// k - 1, costs everything from chunk k - 1 on (nothing after it can be placed).
bool chunkSector(const std::string& volume, bool header, int64_t k, Place* place) {
  std::vector<int64_t> chunks;
  for (int64_t at = 0; at + 2 <= place->runBytes;) {
    const uint16_t h = static_cast<uint8_t>(volume[place->medium + at]) |
                       static_cast<uint16_t>(static_cast<uint8_t>(volume[place->medium + at + 1]) << 8);
    if (h == 0) break;
    chunks.push_back(at);
    at += 2 + (h & 0x0FFF) + 1;
  }
  if (k < 1 || k + 1 >= static_cast<int64_t>(chunks.size())) {
    ADD_FAILURE() << "the unit holds " << chunks.size() << " chunks";
    return false;
  }
  constexpr int64_t kChunk = 4096;
  if (header) {
    const int64_t at = chunks[k];
    if (at % kSector == 0 || at % kSector > kSector - 2) {
      ADD_FAILURE() << "chunk " << k << "'s header at " << at << " starts or straddles a sector";
      return false;
    }
    place->medium += at / kSector * kSector;
    place->fileStart += (k - 1) * kChunk;
    return true;
  }
  const int64_t at = (chunks[k] + 2 + kSector - 1) / kSector * kSector;
  if (at + kSector > chunks[k + 1]) {
    ADD_FAILURE() << "chunk " << k << " holds no whole sector";
    return false;
  }
  place->medium += at;
  place->fileStart += k * kChunk;
  place->fileEnd = place->fileStart + kChunk;
  return true;
}

// Numbered lines of words: text that NTFS compresses to about half.
std::string numberedText(size_t size) {
  static const char* const kWords[] = {"amber ", "birch ", "cedar ", "delta ", "ember ", "fjord ", "grove ",
                                       "heron ", "inlet ", "juniper ", "kestrel ", "larch ", "marsh ", "nectar ",
                                       "osprey ", "pollen "};
  std::string out;
  uint32_t x = 2463534242u;
  const auto next = [&x] {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    return x;
  };
  for (uint32_t line = 0; out.size() < size; ++line) {
    out += "line " + std::to_string(line) + ": ";
    for (int w = 0; w < 5; ++w) out += kWords[next() % 16];
    out += std::to_string(next() % 100000) + "\n";
  }
  out.resize(size);
  return out;
}

std::string prng(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// An NTFS volume of size (truncate's words) labelled label, made in the test by mkntfs (4 KiB
// clusters) and written through ntfs-3g (in the foreground, so that its end is waited for) by
// write, which says why it could not in *reason. Empty, with why in *reason, where it cannot be
// made.
stdfs::path buildNtfsWith(const stdfs::path& folder, const std::string& size, const std::string& label,
                          const std::function<bool(const stdfs::path& mount, std::string* reason)>& write,
                          std::string* reason) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    *reason = "writing NTFS through ntfs-3g needs root and /dev/fuse";
    return {};
  }
  for (const char* program : {"mkntfs", "ntfs-3g"})
    if (!testing_support::haveProgram(program)) {
      *reason = std::string(program) + " is not installed";
      return {};
    }
  const stdfs::path image = folder / "built-ntfs.img", mount = folder / "built-ntfs";
  stdfs::create_directories(mount);
  if (testing_support::runCommand("truncate -s " + size + " '" + image.string() + "' && mkntfs -F -Q -q -c 4096 -s 512 " +
                                  (label.empty() ? std::string() : "-L " + label + " ") + "'" + image.string() +
                                  "' >/dev/null 2>&1") != 0) {
    *reason = "mkntfs failed";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
    }
    ::execlp("ntfs-3g", "ntfs-3g", "-o", "no_detach,streams_interface=windows", image.c_str(), mount.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto served = [&mount] {
    struct statfs st {};
    return ::statfs(mount.c_str(), &st) == 0 && st.f_type == 0x65735546;  // FUSE
  };
  for (int i = 0; i < 1200 * testing_support::timeScale() && pid > 0 && !served(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (pid < 0 || !served()) {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    *reason = "ntfs-3g did not serve the volume";
    return {};
  }
  const bool written = write(mount, reason);
  testing_support::runCommand("umount '" + mount.string() + "'");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!written) return {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *reason = "ntfs-3g did not end cleanly";
    return {};
  }
  return image;
}

// The volume of the rows below: "ads.txt" with a named stream "big" larger than an attribute
// holds, and "Compressed/log.txt" in a folder NTFS compresses.
stdfs::path buildNtfs(const stdfs::path& folder, std::string* reason) {
  return buildNtfsWith(folder, "16M", "", [](const stdfs::path& mount, std::string* why) {
    testing_support::writeFile(mount / "ads.txt", prng(300000, 1));
    testing_support::writeFile(mount / "ads.txt:big", prng(98427, 2));
    stdfs::create_directories(mount / "Compressed");
    const uint8_t compressed[4] = {0, 0, 0x08, 0};  // FILE_ATTRIBUTE_COMPRESSED, big-endian
    if (::setxattr((mount / "Compressed").c_str(), "system.ntfs_attrib_be", compressed, 4, 0) != 0) {
      *why = "ntfs-3g does not mark a folder compressed";
      return false;
    }
    testing_support::writeFile(mount / "Compressed" / "log.txt", numberedText(200000));
    return true;
  }, reason);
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

// Where the bad sector lies: at a byte of plain data, at the first compressed unit's start,
// wholly inside chunk `at` of that unit, or over chunk `at`'s header.
enum class Spot { kPlain, kCompressedUnit, kInsideChunk, kChunkHeader };

struct Row {
  const char* name;
  std::vector<const char*> fixtures;  // one image, or the members of the striped set; none: buildNtfs's volume
  Kind kind;
  int32_t type;
  const char* path;  // below the volume folder ("/0" the first volume's); empty: the carved file
  Spot spot;
  int64_t at;  // the file's byte whose sector the drive cannot give (a chunk: its number)
  const char* side = nullptr;  // the fork's companion or the stream's file beside the intact copy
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
    // Its 22,761-byte resource fork goes into the AppleDouble companion (an ext4 attribute
    // holds less), beside the partial copy.
    {"MFSwithFork", {"images/mfs-400k.img.gz"}, Kind::kQuick, FS_TYPE_MFS, "/0/Fern Tool", Spot::kPlain, 512,
     "._Fern Tool"},
    // The 98,427-byte stream goes into a file of its own beside the partial copy.
    {"NTFSwithStream", {}, Kind::kQuick, FS_TYPE_NTFS, "/0/ads.txt", Spot::kPlain, 204800, "ads.txt:big"},
    {"NTFSchunkInside", {}, Kind::kQuick, FS_TYPE_NTFS, "/0/Compressed/log.txt", Spot::kInsideChunk, 7},
    {"NTFSchunkHeader", {}, Kind::kQuick, FS_TYPE_NTFS, "/0/Compressed/log.txt", Spot::kChunkHeader, 8},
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
  if (c.fixtures.empty()) {
    std::string why;
    images.push_back(buildNtfs(folder, &why));
    if (images.back().empty()) GTEST_SKIP() << why;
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
    if (c.spot == Spot::kInsideChunk || c.spot == Spot::kChunkHeader) {
      ASSERT_TRUE(place.oneRun) << "the unit's compressed bytes lie in one run";
      ASSERT_TRUE(chunkSector(testing_support::readFile(images[0]), c.spot == Spot::kChunkHeader, c.at, &place));
    }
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
  EXPECT_EQ(failure.left_out, "") << "its fork or streams lack nothing";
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

  // Every other file byte for byte; the file's companion or stream files beside its partial
  // copy, named after it.
  const std::string parent = recovered.substr(0, recovered.rfind('/') + 1);
  const std::string partialLeaf = partial.substr(parent.size());
  // A stream's file is "NAME:STREAM" under the recovery's name rules.
  const auto ruled = [](const std::string& name) { return sanitize_file_name(name.c_str(), 255); };
  if (c.side) ASSERT_EQ(intact.count(parent + ruled(c.side)), 1u) << "the intact copy has " << c.side << " beside it";
  std::map<std::string, std::string> others = damaged;
  others.erase(partial);
  std::map<std::string, std::string> wanted;
  for (const auto& [p, bytes] : intact) {
    if (p == recovered) continue;
    std::string as = p;
    if (p.rfind(parent, 0) == 0) {
      const std::string l = p.substr(parent.size());
      if (l == "._" + leaf)
        as = parent + "._" + partialLeaf;
      else if (l.rfind(ruled(leaf + ":"), 0) == 0)
        as = parent + ruled(partialLeaf + ":") + l.substr(ruled(leaf + ":").size());
    }
    wanted[as] = bytes;
  }
  for (const auto& [p, bytes] : wanted)
    EXPECT_TRUE(others.count(p) && others.at(p) == bytes) << p << " is not recovered byte for byte";
  EXPECT_TRUE(others == wanted) << others.size() << " other files, " << wanted.size() << " wanted";

  for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(testing_support::sha256OfFile(images[i]), before[i]);
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamagedFileRecovery, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// ---- A fragmented NTFS file whose own records the drive cannot give ----

uint64_t littleEndian(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b.at(at + static_cast<size_t>(i)));
  return v;
}

// The built volume as its own bytes say, read apart from the scanner: where each MFT record
// lies, a record fixed up, its attributes, and runlists.
struct NtfsBytes {
  std::string image;
  int64_t cluster = 0, recordBytes = 0;
  std::vector<std::pair<int64_t, int64_t>> mft;  // {first byte, bytes} of each of its runs

  // A runlist's runs: {first cluster, clusters}.
  static std::vector<std::pair<int64_t, int64_t>> runs(const std::string& r, size_t at) {
    std::vector<std::pair<int64_t, int64_t>> out;
    int64_t lcn = 0;
    while (at < r.size() && r[at] != 0) {
      const int n = static_cast<uint8_t>(r[at]) & 15, m = static_cast<uint8_t>(r[at]) >> 4;
      const auto length = static_cast<int64_t>(littleEndian(r, at + 1, n));
      auto delta = static_cast<int64_t>(littleEndian(r, at + 1 + n, m));
      if (m > 0 && m < 8 && (static_cast<uint8_t>(r[at + n + m]) & 0x80)) delta -= int64_t{1} << (8 * m);
      lcn += delta;
      out.emplace_back(m == 0 ? -1 : lcn, length);
      at += 1 + n + m;
    }
    return out;
  }
  static std::string fixedUp(std::string r) {
    const size_t array = littleEndian(r, 4, 2), count = littleEndian(r, 6, 2);
    for (size_t k = 1; k < count && k * 512 <= r.size(); ++k) r.replace(k * 512 - 2, 2, r.substr(array + 2 * k, 2));
    return r;
  }
  // The first attribute of this type in record r, or npos.
  static size_t attribute(const std::string& r, uint32_t type) {
    for (size_t at = littleEndian(r, 20, 2); at + 8 <= r.size();) {
      const uint64_t t = littleEndian(r, at, 4), length = littleEndian(r, at + 4, 4);
      if (t == type) return at;
      if (t == 0xFFFFFFFF || length == 0) break;
      at += length;
    }
    return std::string::npos;
  }
  bool load(const stdfs::path& path) {
    image = testing_support::readFile(path);
    cluster = static_cast<int64_t>(littleEndian(image, 11, 2) * static_cast<uint8_t>(image[13]));
    const auto perRecord = static_cast<int8_t>(image[64]);
    recordBytes = perRecord > 0 ? perRecord * cluster : int64_t{1} << -perRecord;
    const std::string zero = fixedUp(image.substr(littleEndian(image, 48, 8) * cluster, recordBytes));
    const size_t a = attribute(zero, 0x80);
    if (a == std::string::npos) return false;
    for (const auto& [lcn, n] : runs(zero, a + littleEndian(zero, a + 32, 2))) mft.emplace_back(lcn * cluster, n * cluster);
    return !mft.empty();
  }
  int64_t recordOffset(int64_t n) const {
    int64_t at = n * recordBytes;
    for (const auto& [first, bytes] : mft) {
      if (at < bytes) return first + at;
      at -= bytes;
    }
    return -1;
  }
  std::string record(int64_t n) const {
    const int64_t at = recordOffset(n);
    return at < 0 ? std::string() : fixedUp(image.substr(at, recordBytes));
  }
  // The base record of the file of this name (its name may lie in an extension record), or -1.
  int64_t fileRecord(const std::string& name) const {
    for (int64_t n = 0;; ++n) {
      const std::string r = record(n);
      if (r.empty()) return -1;
      if (r.compare(0, 4, "FILE") != 0 || (littleEndian(r, 22, 2) & 1) == 0) continue;
      const size_t a = attribute(r, 0x30);
      if (a == std::string::npos) continue;
      const size_t v = a + littleEndian(r, a + 20, 2);
      std::string found;
      for (size_t k = 0; k < static_cast<uint8_t>(r[v + 64]); ++k) found += r[v + 66 + 2 * k];
      if (found != name) continue;
      const auto base = static_cast<int64_t>(littleEndian(r, 32, 8) & 0xFFFFFFFFFFFFull);
      return base != 0 ? base : n;
    }
  }
};

// The records a fragmented file's data need (an extension record in the middle of its
// clusters, its last one, its attribute list), and a small file's own record whose second
// sector holds the end of its resident data.
enum class Lost { kExtensionRecord, kLastExtensionRecord, kAttributeList, kResidentTail };

struct LostRow {
  const char* name;
  Lost lost;
};

void PrintTo(const LostRow& row, std::ostream* out) { *out << row.name; }

const LostRow kLostRows[] = {
    // Its second sector: the line names that sector, not the record's first.
    {"ExtensionRecord", Lost::kExtensionRecord},
    {"LastExtensionRecord", Lost::kLastExtensionRecord},
    {"AttributeList", Lost::kAttributeList},
    {"ResidentTail", Lost::kResidentTail},
};

constexpr const char* kLostVolume = "LOSTVOL";
constexpr int64_t kFragmentedBytes = 24313856;

class LostRecordRecovery : public testing::TestWithParam<LostRow> {
protected:
  // One volume for every row, with what was written to it by name: "frag.bin", written 8 KiB
  // at a time between small files, so that its runs fill extension records that a
  // non-resident attribute list names, and "note.txt", 216 bytes resident in its record.
  static void SetUpTestSuite() {
    if (!testing_support::faultyFuseUnavailable().empty()) return;
    registerScanners();
    folder_ = new TempDir;
    image_ = buildNtfsWith(folder_->path(), "64M", kLostVolume, [](const stdfs::path& mount, std::string*) {
      written_["note.txt"] = prng(216, 3);
      testing_support::writeFile(mount / "note.txt", written_["note.txt"]);
      const std::string& data = written_["frag.bin"] = prng(kFragmentedBytes, 4);
      const int fd = ::open((mount / "frag.bin").c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0) return false;
      constexpr size_t kStep = 8192;
      bool ok = true;
      for (size_t at = 0; ok && at < data.size(); at += kStep) {
        ok = ::pwrite(fd, data.data() + at, kStep, static_cast<off_t>(at)) == static_cast<ssize_t>(kStep);
        const std::string small = "s" + std::to_string(at / kStep) + ".txt";
        written_[small] = std::string(4096, static_cast<char>('a' + at / kStep % 26));
        testing_support::writeFile(mount / small, written_[small]);
      }
      return ::close(fd) == 0 && ok;
    }, &why_);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (image_.empty()) GTEST_SKIP() << why_;
  }
  static TempDir* folder_;
  static stdfs::path image_;
  static std::string why_;
  static std::map<std::string, std::string> written_;  // by name, every file in the volume's root
  TempDir dir_;
};

TempDir* LostRecordRecovery::folder_ = nullptr;
stdfs::path LostRecordRecovery::image_;
std::string LostRecordRecovery::why_;
std::map<std::string, std::string> LostRecordRecovery::written_;

// One sector of a record the file needs unreadable: the file is listed and recovered at its
// size, only the bytes that record held filled and named (none where the list alone is lost:
// its extension records are found by their base record), every other byte and file the
// bytes written to the volume, the scan's line naming the sector that failed and what it cost.
TEST_P(LostRecordRecovery, OnlyWhatTheRecordHeldIsLost) {
  const LostRow& c = GetParam();
  NtfsBytes v;
  ASSERT_TRUE(v.load(image_));
  constexpr int64_t kMask = 0xFFFFFFFFFFFF;
  const std::string volume = std::string("/") + kLostVolume;
  std::string file, line;
  int64_t bad = -1;
  std::vector<std::pair<uint64_t, uint64_t>> lost;
  if (c.lost == Lost::kResidentTail) {
    file = "note.txt";
    const int64_t n = v.fileRecord(file);
    ASSERT_GE(n, 0);
    const std::string r = v.record(n);
    const size_t a = NtfsBytes::attribute(r, 0x80);
    ASSERT_NE(a, std::string::npos);
    ASSERT_EQ(r[a + 8], 0) << "resident";
    const uint64_t value = a + littleEndian(r, a + 20, 2), size = littleEndian(r, a + 16, 4);
    ASSERT_EQ(size, 216u);
    ASSERT_LT(value, 512u);
    ASSERT_GT(value + size, 512u) << "the data reach into the record's second sector";
    bad = v.recordOffset(n) + kSector;
    lost = {{512 - value, size}};
    line = "NTFS: MFT record " + std::to_string(n) + " (the record of \"" + volume + "/note.txt\") could not be read: " +
           "the read at byte " + std::to_string(bad) + " failed; bytes " + std::to_string(512 - value) + " to " +
           std::to_string(size - 1) + " of \"" + volume + "/note.txt\" (held by MFT record " + std::to_string(n) +
           ") are lost, the rest of the file is kept";
  } else {
    file = "frag.bin";
    const int64_t n = v.fileRecord(file);
    ASSERT_GE(n, 0);
    const std::string r = v.record(n);
    const size_t a = NtfsBytes::attribute(r, 0x20), d = NtfsBytes::attribute(r, 0x80);
    ASSERT_NE(a, std::string::npos) << "frag.bin has an attribute list";
    ASSERT_NE(d, std::string::npos);
    ASSERT_EQ(r[a + 8], 1) << "the list is not resident";
    ASSERT_EQ(static_cast<int64_t>(littleEndian(r, d + 48, 8)), kFragmentedBytes);
    const auto listRuns = NtfsBytes::runs(r, a + littleEndian(r, a + 32, 2));
    std::string list;
    for (const auto& [lcn, clusters] : listRuns) list += v.image.substr(lcn * v.cluster, clusters * v.cluster);
    list.resize(littleEndian(r, a + 48, 8));
    std::vector<std::pair<int64_t, int64_t>> data;  // {lowest VCN, record} of each $DATA extent
    for (size_t at = 0; at + 26 <= list.size() && littleEndian(list, at + 4, 2) != 0; at += littleEndian(list, at + 4, 2))
      if (littleEndian(list, at, 4) == 0x80 && list[at + 6] == 0)
        data.emplace_back(littleEndian(list, at + 8, 8), littleEndian(list, at + 16, 8) & kMask);
    ASSERT_GE(data.size(), 4u) << "the data fill the base record and at least three extension records";
    const std::string named = "\"" + volume + "/frag.bin\"";
    if (c.lost == Lost::kAttributeList) {
      bad = listRuns[0].first * v.cluster;
      line = "NTFS: the attribute list of " + named + " could not be read: the read at byte " + std::to_string(bad) +
             " failed; its extension records were found in the MFT by their base record, nothing lost";
    } else {
      const size_t k = c.lost == Lost::kLastExtensionRecord ? data.size() - 1 : data.size() / 2;
      const int64_t held = data[k].second;
      ASSERT_NE(held, n);
      const int64_t start = data[k].first * v.cluster;
      const int64_t end = k + 1 < data.size() ? data[k + 1].first * v.cluster : kFragmentedBytes;
      bad = v.recordOffset(held) + (c.lost == Lost::kExtensionRecord ? kSector : 0);
      lost = {{static_cast<uint64_t>(start), static_cast<uint64_t>(std::min(end, kFragmentedBytes))}};
      line = "NTFS: MFT record " + std::to_string(held) + " (an extension record of " + named +
             ") could not be read: the read at byte " + std::to_string(bad) + " failed; bytes " + std::to_string(start) +
             " to " + std::to_string(lost[0].second - 1) + " of " + named + " (held by MFT record " +
             std::to_string(held) + ") are lost, the rest of the file is kept";
    }
  }

  const std::string before = testing_support::sha256OfFile(image_);
  std::map<std::string, std::string> damaged;
  std::vector<std::string> losses;
  RecoverFailures failures;
  {
    FaultyFuse fuse(dir_, image_, {"--bad", std::to_string(bad) + ":" + std::to_string(bad + kSector)});
    ASSERT_TRUE(fuse.ready());
    Workspace workspace(dir_.path() / "served-scan");
    Source source({fuse.file()}, std::string("lost-served-") + c.name);
    Scanned scan(source.get(), Kind::kQuick, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    losses = error_list_losses();
    recoverWholeTree(scan.fs(FS_TYPE_NTFS), dir_.path() / "damaged", &failures);
    // The bad sector was asked on its own once, whatever read it since.
    const auto failed = fuse.failedReads();
    EXPECT_EQ(std::count(failed.begin(), failed.end(), std::pair<long long, long long>(bad, kSector)), 1)
        << testing::PrintToString(failed);
    // The files of the volume's root, by name; its own files ("$MFT", ...) aside.
    const std::string root = "/" + std::string(kLostVolume) + "/";
    for (const auto& [p, bytes] : testing_support::filesBelow(dir_.path() / "damaged")) {
      const size_t at = p.rfind(root);
      if (at != std::string::npos && p.find('/', at + root.size()) == std::string::npos && p[at + root.size()] != '$')
        damaged[p.substr(at + root.size())] = bytes;
    }
    clear_errors();
  }
  EXPECT_NE(std::find(losses.begin(), losses.end(), line), losses.end())
      << line << "\nis not among:\n" << testing::PrintToString(losses);

  // $MFT's own data hold the bad sector where it lies in a record: its copy loses it, as a
  // file's data would.
  std::vector<RecoverFailure> failed;
  for (const RecoverFailure& f : failures.listed)
    if (f.path.find("/$MFT") == std::string::npos) failed.push_back(f);
  std::map<std::string, std::string> wanted = written_;
  if (lost.empty()) {
    EXPECT_EQ(failures.count, 0u);
  } else {
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].partial);
    EXPECT_EQ(failed[0].unreadable, lost);
    std::string expected = written_.at(file);
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(lost[0].first),
              expected.begin() + static_cast<std::ptrdiff_t>(lost[0].second), static_cast<char>(kUnreadableFillByte));
    ASSERT_NE(expected, written_.at(file)) << "nothing shows the lost bytes were filled";
    wanted.erase(file);
    wanted[incomplete_file_name(file, 0)] = expected;
  }
  for (const auto& [p, bytes] : wanted)
    EXPECT_TRUE(damaged.count(p) && damaged.at(p) == bytes) << p << " is not recovered as wanted";
  EXPECT_EQ(damaged.size(), wanted.size());
  EXPECT_EQ(testing_support::sha256OfFile(image_), before);
}

INSTANTIATE_TEST_SUITE_P(Records, LostRecordRecovery, testing::ValuesIn(kLostRows),
                         [](const testing::TestParamInfo<LostRow>& info) { return std::string(info.param.name); });

}  // namespace
