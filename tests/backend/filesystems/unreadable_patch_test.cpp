// Quick and deep scans of sources with a small unreadable patch, served through the project's
// FUSE program as a failing drive serves them (every read that touches the patch fails,
// whatever its length): the scan reads around the patch, lists what the readable structures
// hold, completes with errors naming what went unread, recovers the rest whole, and leaves
// the source's bytes alone.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/deep_scan_driver.h"
#include "backend/filesystems/exfat/exfat_file_system.h"
#include "backend/filesystems/fat/fat_volume.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/text_encoding.h"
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

// What a scan of a served image left: its status, its nodes of one type by path
// ("/<volume index>/a/b"), its volume folders' names, the log and the error list's codes;
// when asked, the first volume's files by path inside it ("/a/b"): their digests as recovered
// into a folder, or their bytes read from the image where the scan's extents place them.
struct Scanned {
  int status = -1;
  std::map<std::string, FoundNode> nodes;
  std::vector<std::string> volumes;
  std::string log;
  std::set<int> errors;
  std::vector<std::string> losses;  // the scan's lines of what it could not read
  std::map<std::string, std::string> recovered;
  std::map<std::string, std::string> contents;  // read back: the bytes themselves
};

enum class Scan { kQuick, kDeep };

const char* scanName(Scan scan) { return scan == Scan::kQuick ? "quick scan" : "deep scan"; }

enum class Back { kNone, kRecover, kRead };

// Scans image (quick or deep), served with the byte ranges [first, second) of bad
// unreadable, and checks that its bytes did not change; recovers or reads back its first
// volume's files when asked.
template <class ScanKind>
Scanned scanServedAs(const stdfs::path& image, const std::vector<std::pair<int64_t, int64_t>>& bad, int32_t type,
                     Back back) {
  Scanned out;
  const std::string before = testing_support::sha256OfFile(image);
  TempDir dir;
  std::vector<std::string> args;
  for (const auto& [from, to] : bad) {
    args.push_back("--bad");
    args.push_back(std::to_string(from) + ":" + std::to_string(to));
  }
  {
    FaultyFuse fuse(dir, image, args);
    EXPECT_TRUE(fuse.ready());
    if (!fuse.ready()) return out;
    Workspace workspace(dir.path());
    clear_errors();
    out.log = testing_support::logOf([&] {
      ScanKind scan(fuse.file(), workspace.get());
      out.status = scan.status();
      std::vector<NodeInfo> volumes;
      out.nodes = scan.nodes(type, &volumes);
      for (const NodeInfo& v : volumes) out.volumes.push_back(v.name);
      if (back == Back::kRead) {
        // Each file's bytes as its listed extents place them in the image, read from the
        // image itself: through the served file every read would cost a window of its own.
        std::ifstream in(image, std::ios::binary);
        const uint64_t size = stdfs::file_size(image);
        for (const auto& [path, node] : out.nodes) {
          if (node.folder() || node.volumeIndex != 0) continue;
          // A listing carries up to eight extents inline; the catalog gives the rest.
          const bool inlined = node.info.num_data_extents <= kNodeInlineExtents;
          DynArray* extents =
              inlined ? nullptr : fs_node_extents(node.fs, node.info.key, node.info.subkey & 0xFF, FS_FORK_DATA);
          const MediaExtent* list = inlined ? node.info.data_extents
                                    : extents ? static_cast<const MediaExtent*>(extents->data)
                                              : nullptr;
          const int32_t count = inlined ? node.info.num_data_extents : extents ? extents->count : 0;
          std::string data;
          bool whole = true;
          for (int32_t k = 0; list && k < count && whole; ++k) {
            const MediaExtent& e = list[k];
            whole = e.kind() == MediaExtentKind::PLAIN && e.value() <= size && e.length <= size - e.value();
            if (!whole) break;
            std::string piece(e.length, '\0');
            in.seekg(static_cast<std::streamoff>(e.value()));
            in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            data += piece;
          }
          dynarray_free(extents);
          if (data.size() > static_cast<uint64_t>(node.info.data_size)) data.resize(node.info.data_size);
          if (whole && in && data.size() == static_cast<uint64_t>(node.info.data_size))
            out.contents[node.path] = data;
        }
        return;
      }
      if (back != Back::kRecover || volumes.empty()) return;
      const stdfs::path destination = dir.path() / "recovered";
      stdfs::create_directories(destination);
      RecoverSettings settings;
      settings.destination = norvale::u8string(destination.string());
      char written[kRecRecoveredPathSize] = {};
      FsContext* fs = scan.fs(type);
      fs->ops.recover_node(fs, volumes[0].key, volumes[0].subkey & 0xFF, &settings, written, sizeof written);
      for (const auto& volume : stdfs::directory_iterator(destination))
        for (const auto& entry : stdfs::recursive_directory_iterator(volume.path()))
          if (entry.is_regular_file())
            out.recovered["/" + stdfs::relative(entry.path(), volume.path()).string()] =
                testing_support::sha256OfFile(entry.path());
    });
    out.errors = errorCodes(testing_support::errorListText());
    out.losses = error_list_losses();
    clear_errors();
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
  return out;
}

Scanned scanServed(const stdfs::path& image, const std::vector<std::pair<int64_t, int64_t>>& bad, int32_t type,
                   bool recover = false, Scan kind = Scan::kQuick) {
  const Back back = recover ? Back::kRecover : Back::kNone;
  return kind == Scan::kQuick ? scanServedAs<QuickScan>(image, bad, type, back)
                              : scanServedAs<DeepScan>(image, bad, type, back);
}

// The same, quick or deep, with the first volume's files read back.
Scanned scanServedAndRead(const stdfs::path& image, const std::vector<std::pair<int64_t, int64_t>>& bad,
                          int32_t type, Scan kind) {
  return kind == Scan::kQuick ? scanServedAs<QuickScan>(image, bad, type, Back::kRead)
                              : scanServedAs<DeepScan>(image, bad, type, Back::kRead);
}

// How many of the files (by their bytes) came back byte for byte, and how many files read
// back are none of them.
std::pair<size_t, size_t> matchContents(const std::multiset<std::string>& expected,
                                        const std::map<std::string, std::string>& contents) {
  std::multiset<std::string> left = expected;
  size_t matched = 0, strangers = 0;
  for (const auto& [path, bytes] : contents) {
    const auto found = left.find(bytes);
    if (found == left.end()) {
      ++strangers;
      continue;
    }
    left.erase(found);
    ++matched;
  }
  return {matched, strangers};
}

// The live files whose short entries the FAT directory sector at `at` holds: what losing it
// costs.
size_t fatFilesInSector(const std::string& bytes, size_t at) {
  size_t files = 0;
  for (size_t k = 0; k < 512; k += 32) {
    const uint8_t first = static_cast<uint8_t>(bytes[at + k]);
    const uint8_t attributes = static_cast<uint8_t>(bytes[at + k + 11]);
    if (first != 0 && first != 0xE5 && attributes != 0x0F && (attributes & 0x18) == 0) ++files;
  }
  return files;
}

// The first cluster of the folder named `name` (case ignored) in the folder at cluster (0:
// the root), walked with the scanner's own parser.
uint32_t fatChildCluster(NV::Fat& parser, uint32_t cluster, const std::string& name) {
  struct Find {
    std::string name;
    uint32_t cluster = 0;
  } find{name, 0};
  parser.parseDirectory(cluster, nullptr,
                        [](NV::Fat*, const FatDirEntry& e, const FatDirEntry*, void* context) {
                          auto* f = static_cast<Find*>(context);
                          if (e.kind != FAT_ENTRY_DIR) return true;
                          const std::string longName = NV::Fat::longName(e).c_str();
                          if (strcasecmp(longName.c_str(), f->name.c_str()) == 0 ||
                              strcasecmp(e.short_name, f->name.c_str()) == 0)
                            f->cluster = e.first_cluster;
                          return true;
                        },
                        &find);
  return find.cluster;
}

// Where the bytes first occur in the file; npos when they don't.
size_t offsetOf(const stdfs::path& file, const std::string& bytes) {
  return testing_support::readFile(file).find(bytes);
}

// One file set of an exFAT folder as the image holds it: its name, whether it is a folder, its
// first cluster and the bytes of the image its entries take.
struct ExfatSet {
  std::string name;
  bool folder = false;
  bool deleted = false;
  uint32_t cluster = 0;
  size_t first = 0, end = 0;
};

// The file sets (live and deleted) of the folder cluster of `length` bytes at `at`.
std::vector<ExfatSet> exfatSets(const std::string& bytes, size_t at, size_t length) {
  std::vector<ExfatSet> out;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t k = 0; k + 64 <= length && at + length <= bytes.size();) {
    const uint8_t* e = b + at + k;
    if (e[0] == 0) break;
    const size_t secondaries = e[1];
    if ((e[0] & 0x7F) != 0x05 || secondaries < 2 || k + (secondaries + 1) * 32 > length) {
      k += 32;
      continue;
    }
    ExfatSet set;
    set.folder = (e[4] & 0x10) != 0;
    set.deleted = e[0] == 0x05;
    set.cluster = read_le32(e + 32 + 20);
    set.first = at + k;
    set.end = at + k + (secondaries + 1) * 32;
    const size_t units = e[32 + 3];
    std::u16string name;
    for (size_t j = 2; j <= secondaries && name.size() < units; ++j)
      for (size_t u = 0; u < 15 && name.size() < units; ++u)
        name.push_back(static_cast<char16_t>(read_le16(e + 32 * j + 2 + 2 * u)));
    set.name = wideToUtf8(name);
    out.push_back(set);
    k += (secondaries + 1) * 32;
  }
  return out;
}

class UnreadablePatch : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    registerScanners();
  }
  TempDir dir_;
};

// A 2 MiB FAT12 volume whose structures all lie in its first 128 KiB. A patch over a file's
// data costs nothing a quick scan reads; one over a folder's entries costs those entries,
// reported with where the reading stopped, and nothing else.
TEST_F(UnreadablePatch, FatVolumeListsWhatItsReadableStructuresHold) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  const stdfs::path image = dir_.path() / "fat.img";
  testing_support::writeFile(dir_.path() / "root.txt", "root");
  testing_support::writeFile(dir_.path() / "kept.txt", "kept");
  testing_support::writeFile(dir_.path() / "big.bin", std::string(65536, 'B'));
  testing_support::writeFile(dir_.path() / "inner.txt", "inner");
  const std::string i = " -i '" + image.string() + "' ";
  const auto copy = [&](const char* file, const char* to) {
    return " && mcopy" + i + "'" + (dir_.path() / file).string() + "' " + to;
  };
  ASSERT_EQ(testing_support::runCommand("export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 12 -s 4 -n PATCHED '" +
                                        image.string() + "' 2048 >/dev/null" + copy("root.txt", "::/ROOT.TXT") +
                                        " && mmd" + i + "::/KEEP" + copy("kept.txt", "::/KEEP/KEPT.TXT") +
                                        copy("big.bin", "::/BIG.BIN") + " && mmd" + i + "::/DOCS" +
                                        copy("inner.txt", "::/DOCS/INNER.TXT")),
            0);
  // BIG.BIN's data, and the DOCS folder's cluster (its entries begin with "." and "..").
  const size_t big = offsetOf(image, std::string(4096, 'B'));
  const size_t inner = offsetOf(image, "INNER   TXT");
  ASSERT_NE(big, std::string::npos);
  ASSERT_NE(inner, std::string::npos);
  const std::string bytes = testing_support::readFile(image);
  size_t docs = inner / 512 * 512;
  while (docs > 0 && bytes.compare(docs, 11, ".          ") != 0) docs -= 512;
  ASSERT_GT(docs, 0u);
  ASSERT_LT(docs + 8192, 131072u) << "the folder lies in the window of the root's read";

  const std::vector<std::string> all = {"/0/ROOT.TXT", "/0/KEEP", "/0/KEEP/KEPT.TXT", "/0/BIG.BIN", "/0/DOCS",
                                        "/0/DOCS/INNER.TXT"};
  const struct {
    const char* name;
    int64_t badStart;
    std::vector<std::string> missing;
    std::string logged;  // the log's report of the patch; empty when nothing is reported
  } cases[] = {
      {"a file's data", static_cast<int64_t>(big) + 4096, {}, ""},
      {"a folder's entries", static_cast<int64_t>(docs), {"/0/DOCS/INNER.TXT"},
       "FAT: folder \"/PATCHED/DOCS\" could not be read: the read at byte " + std::to_string(docs) +
           " failed; the 64 entry slots of 4 unreadable sectors, the first there, are not listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned scanned = scanServed(image, {{c.badStart, c.badStart + 8192}}, FS_TYPE_FAT);
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.volumes, std::vector<std::string>{"PATCHED"});
    for (const std::string& path : all) {
      const bool missing = std::find(c.missing.begin(), c.missing.end(), path) != c.missing.end();
      EXPECT_EQ(scanned.nodes.count(path), missing ? 0u : 1u) << path;
    }
    if (c.logged.empty()) {
      EXPECT_EQ(scanned.errors.count(engine_error::kFatFolderUnreadable), 0u);
    } else {
      EXPECT_NE(scanned.log.find(c.logged), std::string::npos) << scanned.log;
      EXPECT_EQ(scanned.errors.count(engine_error::kFatFolderUnreadable), 1u);
    }
  }
}

// A FAT32 volume of 150 files in 512-byte clusters (mkfs.fat, mtools) and the FAT16 fixture,
// each with one unreadable sector of a folder: a subfolder's first cluster, its second, the
// root's first, an unused root sector. The quick and the deep scan lose only the files whose
// entries that sector holds: the rest of the folder's chain is read, every subfolder still
// named is walked, and a folder whose own entry was lost is listed as "Orphans Folder.<its
// cluster>" where its ".." points; every other file comes back byte for byte, and the loss
// is reported with the folder's path, where the read failed and how many entry slots it cost.
TEST_F(UnreadablePatch, FatFolderSectorCostsOnlyTheEntriesItHolds) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  const stdfs::path image = dir_.path() / "fat32.img";
  const std::string i = " -i '" + image.string() + "' ";
  std::string command = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 32 -S 512 -s 1 -n LOSSES '" + image.string() +
                        "' 40960 >/dev/null && mmd" + i + "::/docs ::/other ::/docs/sub ::/docs/sub/inner";
  const struct {
    const char* folder;
    const char* stem;
    int count;
  } folders[] = {{"", "root-file", 40}, {"docs", "docs-file", 40}, {"docs/sub", "sub-file", 37},
                 {"docs/sub/inner", "inner-file", 13}, {"other", "other-file", 20}};
  std::multiset<std::string> all;
  for (const auto& f : folders) {
    const stdfs::path from = dir_.path() / "files" / f.folder;
    stdfs::create_directories(from);
    command += " && mcopy" + i;
    for (int n = 0; n < f.count; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "%s-%03d.txt", f.stem, n);
      std::string bytes = std::string("the file ") + f.folder + "/" + name + "\n";
      while (bytes.size() < 200u + static_cast<size_t>(n * 97 % 1400)) bytes += "amber lantern quartz meadow\n";
      testing_support::writeFile(from / name, bytes);
      all.insert(bytes);
      command += "'" + (from / name).string() + "' ";
    }
    command += std::string("::/") + f.folder + (f.folder[0] ? "/" : "");
  }
  ASSERT_EQ(testing_support::runCommand(command), 0);
  ASSERT_EQ(all.size(), 150u);

  // The clusters of the folders, found with the scanner's own parser.
  const auto locate = [](const stdfs::path& file, FatBootParams* params, uint32_t* root, uint32_t* sub,
                         uint32_t* subNext, uint32_t* docs) {
    auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(file.string()));
    stream->open(NV::ByteStream::kModeRead);
    NV::Fat parser(stream);
    if (!parser.parseBootSector()) return false;
    *params = parser.params();
    *root = params->root_cluster;
    *docs = fatChildCluster(parser, 0, "docs");
    *sub = *docs ? fatChildCluster(parser, *docs, "sub") : 0;
    *subNext = 0;
    return *sub == 0 || parser.getNextCluster(*sub, 0, subNext);
  };
  FatBootParams p;
  uint32_t root = 0, sub = 0, subNext = 0, docs = 0;
  ASSERT_TRUE(locate(image, &p, &root, &sub, &subNext, &docs));
  ASSERT_EQ(p.type, FAT_TYPE_32);
  ASSERT_EQ(p.bytes_per_cluster, 512u);
  ASSERT_NE(sub, 0u);
  ASSERT_TRUE(p.cluster_count + 2 > subNext && subNext >= 2) << "docs/sub fills more than one cluster";
  const auto clusterAt = [&](uint32_t c) { return static_cast<int64_t>((uint64_t{p.first_data_sector} + c - 2) * 512); };
  const std::string bytes = testing_support::readFile(image);
  // The root's first sector names docs: losing it must not lose the files below.
  bool docsInRoot = false;
  for (size_t k = 0; k < 512; k += 32) {
    const uint8_t* e = reinterpret_cast<const uint8_t*>(bytes.data() + clusterAt(root) + k);
    docsInRoot |= (e[11] & 0x10) != 0 && e[11] != 0x0F && static_cast<uint32_t>(e[26] | e[27] << 8 | e[20] << 16 | e[21] << 24) == docs;
  }
  ASSERT_TRUE(docsInRoot);

  // The FAT16 fixture (2 KiB clusters, a root area of its own before the data), its files as
  // an undamaged scan recovers them.
  const stdfs::path fat16 = testing_support::gunzipFixture("images/fat16.img.gz", dir_.path(), "fat16.img");
  REQUIRE_FIXTURE(!fat16.empty(), "images/fat16.img.gz");
  const Scanned whole16 = scanServedAndRead(fat16, {}, FS_TYPE_FAT, Scan::kQuick);
  ASSERT_EQ(whole16.status, 0);
  std::multiset<std::string> all16;
  for (const auto& [path, bytes] : whole16.contents) all16.insert(bytes);
  ASSERT_EQ(all16.size(), 14u);
  const std::string bytes16 = testing_support::readFile(fat16);
  FatBootParams p16;
  ASSERT_TRUE(NV::Fat::checkBootSector(reinterpret_cast<const uint8_t*>(bytes16.data()), 512, nullptr, &p16));
  const int64_t rootArea = p16.root_offset;
  const int64_t lastRootSector = rootArea + (int64_t{p16.root_entries} * 32 / 512 - 1) * 512;

  const struct {
    const char* name;
    const stdfs::path& image;
    const std::string& bytes;
    const std::multiset<std::string>& files;
    int64_t bad;
    std::string reported;     // the report's start, up to the byte
    const char* orphan;       // a node that only the search for lost folders lists, or null
  } cases[] = {
      {"docs/sub's first cluster", image, bytes, all, clusterAt(sub), "FAT: folder \"/LOSSES/docs/sub\"", nullptr},
      {"docs/sub's second cluster", image, bytes, all, clusterAt(subNext), "FAT: folder \"/LOSSES/docs/sub\"",
       nullptr},
      {"the root's first cluster", image, bytes, all, clusterAt(root), "FAT: root folder \"/LOSSES\"", "sub/inner"},
      {"the FAT16 root's first sector", fat16, bytes16, all16, rootArea, "FAT: root folder \"/FAT16VOL\"",
       "Satin/2010/Q2"},
      {"an unused FAT16 root sector", fat16, bytes16, all16, lastRootSector, "FAT: root folder \"/FAT16VOL\"",
       nullptr},
  };
  for (const auto& c : cases) {
    for (Scan kind : {Scan::kQuick, Scan::kDeep}) {
      SCOPED_TRACE(std::string(c.name) + ", " + scanName(kind));
      const size_t lost = fatFilesInSector(c.bytes, static_cast<size_t>(c.bad));
      const Scanned scanned = scanServedAndRead(c.image, {{c.bad, c.bad + 512}}, FS_TYPE_FAT, kind);
      EXPECT_EQ(scanned.status, 0);
      ASSERT_EQ(scanned.volumes.size(), 1u);
      const auto [matched, strangers] = matchContents(c.files, scanned.contents);
      EXPECT_EQ(matched, c.files.size() - lost);
      EXPECT_EQ(strangers, 0u);
      if (&c.files == &all) {
        EXPECT_GE(matched, 142u);
      }
      const std::string report = c.reported + " could not be read: the read at byte " + std::to_string(c.bad) +
                                 " failed; the 16 entry slots of that sector are not listed";
      EXPECT_NE(scanned.log.find(report), std::string::npos) << scanned.log;
      EXPECT_EQ(scanned.errors.count(engine_error::kFatFolderUnreadable), 1u);
      if (c.orphan) {
        bool listed = false;
        for (const auto& [path, node] : scanned.nodes)
          listed |= path.find("/Orphans Folder.") != std::string::npos &&
                    path.size() > std::strlen(c.orphan) &&
                    path.compare(path.size() - std::strlen(c.orphan), std::string::npos, c.orphan) == 0;
        EXPECT_TRUE(listed) << c.orphan;
      }
    }
  }
}

// A 40 MiB FAT32 volume (mkfs.fat, mtools) with BIG.BIN, 256 KiB of bytes no file type claims,
// deep-scanned against the same volume served whole with 4 KiB unreadable: inside BIG.BIN the
// stretch is named by that file, in free space by the scan's own line; the listing is the
// whole run's.
TEST_F(UnreadablePatch, FatFileDataADeepScanFailsToReadIsNamedByItsFile) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  const stdfs::path image = dir_.path() / "fat32.img";
  std::string big(262144, '\0');
  uint32_t x = 12345;
  for (char& c : big) c = static_cast<char>(0x80 | ((x = x * 1103515245u + 12345u) >> 16 & 0x3F));
  testing_support::writeFile(dir_.path() / "big.bin", big);
  ASSERT_EQ(testing_support::runCommand("export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 32 -S 512 -s 1 -n DATA '" +
                                        image.string() + "' 40960 >/dev/null && mcopy -i '" + image.string() + "' '" +
                                        (dir_.path() / "big.bin").string() + "' ::/BIG.BIN"),
            0);
  const size_t at = offsetOf(image, big.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(offsetOf(image, big.substr(65536, 4096)), at + 65536) << "BIG.BIN lies in consecutive clusters";
  const int64_t inFile = static_cast<int64_t>(at) + 65536, inFree = static_cast<int64_t>(at) + 1048576;
  const Scanned whole = scanServed(image, {}, FS_TYPE_FAT, false, Scan::kDeep);
  ASSERT_EQ(whole.status, 0);
  ASSERT_TRUE(whole.losses.empty()) << whole.losses.front();
  ASSERT_EQ(whole.nodes.count("/0/BIG.BIN"), 1u);
  const struct {
    const char* name;
    int64_t bad;
    std::string line;
  } cases[] = {
      {"inside BIG.BIN", inFile,
       "FAT: file \"/DATA/BIG.BIN\" could not be read: the read at byte " + std::to_string(inFile) +
           " failed; it is recovered at its full size with the unreadable bytes filled, named as incomplete with "
           "their ranges"},
      {"in free space", inFree,
       "Deep scan: blocks of " + std::string() + "%s could not be read: the read at byte " + std::to_string(inFree) +
           " failed; the 4096 bytes from there are in no structure the scan read; a found file whose data lie there "
           "is recovered without them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned served = scanServed(image, {{c.bad, c.bad + 4096}}, FS_TYPE_FAT, false, Scan::kDeep);
    EXPECT_EQ(served.status, 0);
    std::vector<std::string> listed, expected;
    for (const auto& [path, node] : served.nodes) listed.push_back(path);
    for (const auto& [path, node] : whole.nodes) expected.push_back(path);
    EXPECT_EQ(listed, expected);
    ASSERT_EQ(served.losses.size(), 1u) << testing::PrintToString(served.losses);
    // The scan's own line names the served file by its path, which the FUSE program chose.
    const size_t source = c.line.find("%s");
    if (source == std::string::npos) {
      EXPECT_EQ(served.losses[0], c.line);
    } else {
      EXPECT_TRUE(served.losses[0].starts_with(c.line.substr(0, source))) << served.losses[0];
      EXPECT_TRUE(served.losses[0].ends_with(c.line.substr(source + 2))) << served.losses[0];
    }
  }
}

// A 20 MiB FAT16 volume of 512-byte clusters, whose FAT (159 sectors a copy, 256 entries a
// sector) is more than the 64 KiB read at a time: SMALL.TXT, MID.BIN (clusters 3 to 18),
// FILLER.BIN (19 to the last cluster of FAT sector 131) and LATE.BIN (from the first of
// sector 132). A FAT sector that one copy fails is read from the other, wherever it lies; one
// that both copies fail costs only the chains passing through it, reported with the
// position of the entry that went unread, each such file kept at its size as "(incomplete)"
// with what its chain gave; every other file is recovered whole.
TEST_F(UnreadablePatch, FatSectorsAreReadFromTheOtherCopyAndOnlyTheChainsOfUnreadOnesAreLost) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  const stdfs::path image = dir_.path() / "fat16.img";
  constexpr uint32_t kLate = 132 * 256;  // LATE.BIN's first cluster
  const std::map<std::string, std::string> files = {
      {"SMALL.TXT", "small"},
      {"MID.BIN", std::string(8192, 'M')},
      {"FILLER.BIN", std::string(size_t{kLate - 19} * 512, 'F')},
      {"LATE.BIN", std::string(8192, 'L')},
  };
  std::string command = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 16 -s 1 -n PATCHED '" + image.string() +
                        "' 20480 >/dev/null";
  for (const char* name : {"SMALL.TXT", "MID.BIN", "FILLER.BIN", "LATE.BIN"}) {
    testing_support::writeFile(dir_.path() / name, files.at(name));
    command += " && mcopy -i '" + image.string() + "' '" + (dir_.path() / name).string() + "' ::/" + name;
  }
  ASSERT_EQ(testing_support::runCommand(command), 0);
  const std::string boot = testing_support::readFile(image).substr(0, 512);
  FatBootParams p;
  ASSERT_TRUE(NV::Fat::checkBootSector(reinterpret_cast<const uint8_t*>(boot.data()), boot.size(), nullptr, &p));
  ASSERT_EQ(p.type, FAT_TYPE_16);
  ASSERT_EQ(p.bytes_per_cluster, 512u);
  ASSERT_GT(p.sectors_per_fat, 132u);
  const auto clusterAt = [&](uint32_t cluster) {
    return (uint64_t{p.first_data_sector} + cluster - 2) * 512;
  };
  ASSERT_EQ(offsetOf(image, std::string(512, 'M')), clusterAt(3));
  ASSERT_EQ(offsetOf(image, std::string(512, 'L')), clusterAt(kLate)) << "LATE.BIN begins a FAT sector's entries";
  // Sector s of FAT copy k, as a byte range.
  const auto fatSector = [&](uint32_t k, uint32_t s) {
    const int64_t at = (int64_t{p.reserved_sectors} + int64_t{k} * p.sectors_per_fat + s) * 512;
    return std::pair<int64_t, int64_t>{at, at + 512};
  };
  std::map<std::string, std::string> digests;
  for (const auto& [name, bytes] : files) digests["/" + name] = testing_support::sha256(bytes);

  const struct {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> bad;
    const char* hurt;         // the file whose chain is lost; none when null
    uint32_t unreadCluster;  // the cluster whose FAT entry the report names
  } cases[] = {
      // Past the first 64 KiB the FAT is read from: the copy that was chosen by its first
      // window must still give up the sector to its mirror.
      {"copy 0's sector 130", {fatSector(0, 130)}, nullptr, 0},
      {"copy 0's sector 1 and copy 1's sector 3", {fatSector(0, 1), fatSector(1, 3)}, nullptr, 0},
      {"both copies' sector 1", {fatSector(0, 1), fatSector(1, 1)}, "FILLER.BIN", 256},
      {"both copies' sector 132", {fatSector(0, 132), fatSector(1, 132)}, "LATE.BIN", kLate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned scanned = scanServed(image, c.bad, FS_TYPE_FAT, true);
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.volumes, std::vector<std::string>{"PATCHED"});
    for (const auto& [name, bytes] : files) {
      const std::string path = "/" + name;
      EXPECT_EQ(scanned.nodes.count("/0" + path), 1u) << path;
      if (c.hurt && name == c.hurt) continue;
      EXPECT_EQ(scanned.recovered.count(path) ? scanned.recovered.at(path) : "not recovered", digests.at(path))
          << path;
    }
    // The failed reads themselves are on the error list too, whatever was lost.
    if (!c.hurt) {
      EXPECT_EQ(scanned.errors.count(engine_error::kFatChainUnreadable), 0u) << scanned.log;
      continue;
    }
    // Kept at its size under its incomplete name: the clusters its chain gave up to the one
    // whose entry went unread, the fill after them; never under its own name.
    const std::string hurt = c.hurt;
    const uint32_t first = hurt == "LATE.BIN" ? kLate : 19;
    std::string kept = files.at(hurt);
    std::fill(kept.begin() + int64_t{c.unreadCluster - first + 1} * 512, kept.end(), '\0');
    EXPECT_EQ(scanned.recovered.count("/" + hurt), 0u);
    const std::string incomplete = "/" + incomplete_file_name(hurt, 0);
    EXPECT_EQ(scanned.recovered.count(incomplete) ? scanned.recovered.at(incomplete) : "not recovered",
              testing_support::sha256(kept));
    const int64_t entry = fatSector(0, 0).first + int64_t{c.unreadCluster} * 2;
    const std::string report = "FAT: file \"/PATCHED/" + std::string(c.hurt) +
                               "\" could not be read: the read at byte " + std::to_string(entry) + " failed";
    EXPECT_NE(scanned.log.find(report), std::string::npos) << scanned.log;
    EXPECT_EQ(scanned.errors.count(engine_error::kFatChainUnreadable), 1u);
  }
}

// The exFAT fixture with one unreadable sector of a folder: a subfolder's first sector, the
// last of its sectors that holds entries, the root's first (label, bitmap and the first file
// sets). The quick and the deep scan lose only the file sets that sector holds or tears:
// every other entry of the folder is listed, so are the subfolders still named, a folder
// whose own set was lost is found again from its cluster and listed with its tree in the
// volume's "Orphans Folder", every listed file comes back byte for byte, and the loss is
// reported with the folder's path, where the read failed and how many entry slots it cost.
TEST_F(UnreadablePatch, ExfatFolderSectorCostsOnlyTheEntriesItHolds) {
  const stdfs::path image = testing_support::gunzipFixture("images/exfat.img.gz", dir_.path(), "exfat.img");
  REQUIRE_FIXTURE(!image.empty(), "images/exfat.img.gz");
  const Scanned whole = scanServedAndRead(image, {}, FS_TYPE_EXFAT, Scan::kQuick);
  ASSERT_EQ(whole.status, 0);
  ASSERT_EQ(whole.volumes.size(), 1u);
  ASSERT_TRUE(whole.errors.empty());
  const std::string bytes = testing_support::readFile(image);
  ExfatBootParams p;
  ASSERT_TRUE(checkExfatBootSector(reinterpret_cast<const uint8_t*>(bytes.data()), 512, &p));
  const auto clusterAt = [&](uint32_t c) { return static_cast<size_t>(p.heap_offset + (c - 2) * p.bytes_per_cluster); };
  const size_t rootAt = clusterAt(p.root_cluster);
  const std::vector<ExfatSet> rootSets = exfatSets(bytes, rootAt, p.bytes_per_cluster);
  const auto reports = std::find_if(rootSets.begin(), rootSets.end(), [](const ExfatSet& s) { return s.name == "Reports"; });
  ASSERT_NE(reports, rootSets.end());
  const size_t reportsAt = clusterAt(reports->cluster);
  const std::vector<ExfatSet> reportsSets = exfatSets(bytes, reportsAt, p.bytes_per_cluster);
  ASSERT_GE(reportsSets.size(), 6u);
  const size_t reportsLast = (reportsSets.back().end - 1) / 512 * 512;
  ASSERT_GT(reportsLast, reportsAt) << "the folder's entries fill more than one sector";
  // The subfolder Yarrow's set lies before the last sector: failing that one keeps Yarrow's
  // files listed, though the walk reads that sector before it enters Yarrow.
  const auto yarrow = std::find_if(reportsSets.begin(), reportsSets.end(), [](const ExfatSet& s) { return s.name == "Yarrow"; });
  ASSERT_NE(yarrow, reportsSets.end());
  ASSERT_LE(yarrow->end, reportsLast);

  const struct {
    const char* name;
    const char* folder;  // below the volume folder
    size_t bad;
    const std::vector<ExfatSet>& sets;
  } cases[] = {
      {"Reports' first sector", "/Reports", reportsAt, reportsSets},
      {"Reports' last sector of entries", "/Reports", reportsLast, reportsSets},
      {"the root's first sector", "", rootAt, rootSets},
  };
  for (const auto& c : cases) {
    // What the sector costs: the sets it holds or tears. A live folder among them whose own
    // cluster begins with a file set is found again, its tree moved below the volume's
    // "Orphans Folder" as "Orphans Folder.<cluster>"; anything else below a lost set is lost.
    std::vector<std::pair<std::string, std::string>> lost;  // path, and where it moves ("" lost)
    for (const ExfatSet& set : c.sets) {
      if (set.first >= c.bad + 512 || set.end <= c.bad) continue;
      const bool found = set.folder && !set.deleted && set.cluster >= 2 &&
                         static_cast<uint8_t>(bytes[clusterAt(set.cluster)]) == 0x85;
      lost.emplace_back(std::string("/0") + c.folder + "/" + set.name,
                        found ? "/0/Orphans Folder/Orphans Folder." + std::to_string(set.cluster) : "");
    }
    ASSERT_FALSE(lost.empty()) << c.name;
    std::map<std::string, FoundNode> kept = whole.nodes;
    std::map<std::string, std::string> moved;  // new path -> old path
    for (const auto& [gone, to] : lost)
      for (auto it = kept.begin(); it != kept.end();) {
        if (it->first != gone && it->first.rfind(gone + "/", 0) != 0) {
          ++it;
          continue;
        }
        if (!to.empty()) moved[to + it->first.substr(gone.size())] = it->first;
        it = kept.erase(it);
      }
    for (const auto& [to, from] : moved) kept[to] = whole.nodes.at(from);
    if (!moved.empty()) kept["/0/Orphans Folder"] = FoundNode{};
    for (Scan kind : {Scan::kQuick, Scan::kDeep}) {
      SCOPED_TRACE(std::string(c.name) + ", " + scanName(kind));
      const Scanned scanned = scanServedAndRead(image, {{c.bad, c.bad + 512}}, FS_TYPE_EXFAT, kind);
      EXPECT_EQ(scanned.status, 0);
      ASSERT_EQ(scanned.volumes.size(), 1u);
      std::vector<std::string> listed, expected;
      for (const auto& [path, node] : scanned.nodes) listed.push_back(path);
      for (const auto& [path, node] : kept) expected.push_back(path);
      EXPECT_EQ(listed, expected);
      for (const auto& [path, node] : kept) {
        if (node.folder() || node.deleted() || path == "/0/Orphans Folder") continue;
        const auto from = moved.find(path);
        const std::string inVolume = path.substr(2);
        const std::string before = (from == moved.end() ? path : from->second).substr(2);
        EXPECT_TRUE(scanned.contents.count(inVolume) && scanned.contents.at(inVolume) == whole.contents.at(before))
            << path;
      }
      const std::string report = "exFAT: folder \"/" + scanned.volumes[0] + c.folder +
                                 "\" could not be read: the read at byte " + std::to_string(c.bad) +
                                 " failed; the 16 entry slots there are not listed";
      EXPECT_NE(scanned.log.find(report), std::string::npos) << scanned.log;
      EXPECT_EQ(scanned.errors.count(engine_error::kExfatFolderUnreadable), 1u);
    }
  }
}

// A fragmented exFAT volume (tests/support/tools/mkexfat_fragmented.py): BIG1.bin and BIG2.bin
// take turns over clusters 100 to 299, CHAIN.bin is fragmented below cluster 60, SMALL.txt has
// no chain; TORN.txt's File and Stream entries end a sector of the root, its name begins the
// next, with AFTER.txt's whole set. Against the same volume served whole, quick and deep scan
// and recovery with one sector unreadable: the FAT's sector of clusters 128 to 255 costs the
// two chains through it only, each file kept at its size as "(incomplete)" with the clusters
// its chain gave and the rest filled, never under its own name with other clusters' bytes; the
// allocation bitmap's or the up-case table's sector costs nothing and is named alone; the
// root's sector of TORN.txt's name costs AFTER.txt and TORN.txt's name only: TORN.txt comes
// back whole as "Orphans Folder.<its first cluster>", named on the folder's line. Every failed
// read is on a line named by what it held, and the scan ends as one that met failed reads.
TEST_F(UnreadablePatch, ExfatFatSectorCostsOnlyTheChainsThroughItAndNothingIsGuessed) {
  if (!testing_support::haveProgram("mkfs.exfat")) GTEST_SKIP() << "mkfs.exfat is needed";
  const stdfs::path image = dir_.path() / "frag.img";
  std::string printed;
  ASSERT_EQ(testing_support::runCommand("python3 '" +
                                            (testing_support::sourceDir() /
                                             "tests/support/tools/mkexfat_fragmented.py")
                                                .string() +
                                            "' '" + image.string() + "' --torn",
                                        &printed),
            0)
      << printed;
  // What the writer printed: each file's size and first cluster ("first:NAME"), the places of
  // the FAT, the allocation bitmap and the up-case table.
  std::map<std::string, int64_t> at;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    int64_t value = 0, first = 0;
    words >> name >> value;
    at[name] = value;
    if (words >> first) at["first:" + name] = first;
  }
  const std::string bytes = testing_support::readFile(image);
  ExfatBootParams p;
  ASSERT_TRUE(checkExfatBootSector(reinterpret_cast<const uint8_t*>(bytes.data()), 512, &p));
  ASSERT_EQ(p.bytes_per_cluster, 4096u);
  const int64_t fat = at.at("fat");
  // A file's bytes along its chain in the image, and how many of them lie in clusters reached
  // before the entry of the first cluster past `lost` (the FAT sector's first entry) is read.
  const auto chainBytes = [&](const std::string& name, uint32_t lost, int64_t* reached) {
    std::string data;
    *reached = -1;
    for (uint32_t c = static_cast<uint32_t>(at.at("first:" + name));; c = read_le32(bytes.data() + fat + 4 * c)) {
      data += bytes.substr(static_cast<size_t>(p.heap_offset + (c - 2) * 4096), 4096);
      if (*reached < 0 && c >= lost && c < lost + 128) *reached = static_cast<int64_t>(data.size());
      if (read_le32(bytes.data() + fat + 4 * c) == 0xFFFFFFFF) break;
    }
    data.resize(static_cast<size_t>(at.at(name)));
    return data;
  };
  std::vector<std::string> names = {"BIG1.bin", "BIG2.bin", "CHAIN.bin"};
  // The files without a chain: their consecutive clusters.
  std::vector<std::string> consecutive = {"SMALL.txt", "TORN.txt", "AFTER.txt"};
  for (const auto& [name, value] : at)
    if (name.rfind("FFF", 0) == 0) consecutive.push_back(name);
  ASSERT_EQ(consecutive.size(), 4u) << "the filler before TORN.txt";
  std::map<std::string, std::string> intact;
  for (const std::string& name : names) {
    int64_t unused = 0;
    intact["/" + name] = chainBytes(name, 128, &unused);
  }
  for (const std::string& name : consecutive)
    intact["/" + name] = bytes.substr(static_cast<size_t>(p.heap_offset + (at.at("first:" + name) - 2) * 4096),
                                      static_cast<size_t>(at.at(name)));
  {
    const Scanned whole = scanServed(image, {}, FS_TYPE_EXFAT, true);
    ASSERT_EQ(whole.status, 0);
    ASSERT_TRUE(whole.losses.empty()) << testing::PrintToString(whole.losses);
    std::map<std::string, std::string> digests;
    for (const auto& [path, data] : intact) digests[path] = testing_support::sha256(data);
    ASSERT_EQ(whole.recovered, digests);
  }
  const std::string volume = "of \"/FRAG\" could not be read: the read at byte ";
  const int64_t fatSector = fat + 512;  // the entries of clusters 128 to 255
  const struct {
    const char* name;
    int64_t bad;
    std::vector<std::string> hurt;   // the files whose chains run through it
    std::string line;                // the line that names it
    std::string unnamed = {};        // a structure no line may name
    std::vector<std::string> lost = {};                          // files not listed
    std::vector<std::pair<std::string, std::string>> renamed = {};  // listed under another name
  } cases[] = {
      {"the FAT sector of clusters 128 to 255", fatSector, {"BIG1.bin", "BIG2.bin"},
       "exFAT: the FAT entries of clusters 128 to 255 " + volume + std::to_string(fatSector) +
           " failed; the cluster chains through them end there"},
      {"the allocation bitmap's first sector", at.at("bitmap"), {},
       "exFAT: the allocation bitmap " + volume + std::to_string(at.at("bitmap")) +
           " failed; the scan does not need it, nothing lost",
       "the up-case table"},
      {"the up-case table's first sector", at.at("upcase"), {},
       "exFAT: the up-case table " + volume + std::to_string(at.at("upcase")) +
           " failed; names are read without it, nothing lost",
       "the allocation bitmap"},
      {"the root's sector of TORN.txt's name", at.at("torn"), {},
       "exFAT: folder \"/FRAG\" could not be read: the read at byte " + std::to_string(at.at("torn")) +
           " failed; the 16 entry slots there are not listed; 1 file lost its name there and is listed as "
           "\"/FRAG/Orphans Folder." + std::to_string(at.at("first:TORN.txt")) + "\"",
       "", {"AFTER.txt"}, {{"TORN.txt", "Orphans Folder." + std::to_string(at.at("first:TORN.txt"))}}},
  };
  for (const auto& c : cases) {
    for (Scan kind : {Scan::kQuick, Scan::kDeep}) {
      SCOPED_TRACE(std::string(c.name) + ", " + scanName(kind));
      const Scanned scanned = scanServed(image, {{c.bad, c.bad + 512}}, FS_TYPE_EXFAT, true, kind);
      EXPECT_EQ(scanned.status, 0);
      // Met a failed read: named first by its place, and recorded for the scan's ending.
      EXPECT_NE(std::find(scanned.losses.begin(), scanned.losses.end(), c.line), scanned.losses.end())
          << testing::PrintToString(scanned.losses);
      EXPECT_FALSE(scanned.errors.empty());
      for (const std::string& line : scanned.losses) {
        EXPECT_EQ(line.find("in no structure the scan read"), std::string::npos) << line;
        if (!c.unnamed.empty()) EXPECT_EQ(line.find(c.unnamed), std::string::npos) << line;
      }
      std::map<std::string, std::string> expected;
      for (const auto& [path, data] : intact) expected[path] = testing_support::sha256(data);
      for (const std::string& name : c.lost) expected.erase("/" + name);
      for (const auto& [name, to] : c.renamed) {
        expected["/" + to] = expected.at("/" + name);
        expected.erase("/" + name);
      }
      for (const std::string& name : c.hurt) {
        int64_t reached = 0;
        std::string kept = chainBytes(name, 128, &reached);
        ASSERT_GT(reached, 0);
        std::fill(kept.begin() + reached, kept.end(), '\0');
        expected.erase("/" + name);
        expected["/" + incomplete_file_name(name, 0)] = testing_support::sha256(kept);
        const std::string file = "exFAT: file \"/FRAG/" + name + "\" could not be read: the read at byte " +
                                 std::to_string(fatSector) + " failed; its cluster chain ends there: it is listed " +
                                 "as far as byte " + std::to_string(reached) + " of its " +
                                 std::to_string(at.at(name)) + ", the rest is recovered as unreadable";
        EXPECT_NE(std::find(scanned.losses.begin(), scanned.losses.end(), file), scanned.losses.end())
            << testing::PrintToString(scanned.losses);
      }
      EXPECT_EQ(scanned.errors.count(engine_error::kExfatChainUnreadable), c.hurt.empty() ? 0u : 1u);
      EXPECT_EQ(scanned.recovered, expected);
    }
  }
}

// The NTFS fixture with 8 KiB of its MFT unreadable (records 90 to 97, the first eight files
// of its folder "Cache"): the volume keeps its label and every file its folders' indexes
// name; only the files of those eight records lose where their data lies, and the report
// names the records.
TEST_F(UnreadablePatch, NtfsVolumeLosesOnlyTheRecordsOfThePatch) {
  const stdfs::path image = testing_support::gunzipFixture("images/ntfs.img.gz", dir_.path(), "ntfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/ntfs.img.gz");
  constexpr int64_t kMft = 4 * 4096;  // the fixture's MFT: cluster 4, records of 1 KiB
  const Scanned whole = scanServed(image, {}, FS_TYPE_NTFS);
  ASSERT_EQ(whole.status, 0);
  ASSERT_TRUE(whole.errors.empty());
  const Scanned patched = scanServed(image, {{kMft + 90 * 1024, kMft + 98 * 1024}}, FS_TYPE_NTFS);
  EXPECT_EQ(patched.status, 0);
  EXPECT_EQ(patched.volumes, whole.volumes);
  EXPECT_EQ(patched.volumes, std::vector<std::string>{"NTFSVOL"});
  std::vector<std::string> changed;
  for (const auto& [path, node] : whole.nodes) {
    const auto found = patched.nodes.find(path);
    if (found == patched.nodes.end()) {
      ADD_FAILURE() << path << " is not listed";
      continue;
    }
    if (found->second.info.num_data_extents != node.info.num_data_extents) changed.push_back(path);
  }
  EXPECT_EQ(patched.nodes.size(), whole.nodes.size());
  EXPECT_EQ(changed, (std::vector<std::string>{"/0/Cache/item-0000 slate.txt", "/0/Cache/item-0001 birch.txt",
                                               "/0/Cache/item-0002 quill.txt", "/0/Cache/item-0003 river.txt",
                                               "/0/Cache/item-0004 paper.txt", "/0/Cache/item-0005 spruce.txt",
                                               "/0/Cache/item-0006 prism.txt", "/0/Cache/item-0007 autumn.txt"}));
  EXPECT_NE(patched.log.find("NTFS: 8 file records of \"/NTFSVOL\" (the first: record 90) could not be read: "
                             "the read at byte " + std::to_string(kMft + 90 * 1024) + " failed"),
            std::string::npos)
      << patched.log;
  EXPECT_EQ(patched.errors.count(engine_error::kNtfsRecordUnreadable), 1u);
}

// Scans of the NTFS fixture with one bad spot, beside the scan of the same kind of the whole
// volume: a file's record costs only where its data lie (its folder's index still names it);
// a folder's record costs nothing listed (its files name it as their parent, and its parent's
// index names it), where before its files went nameless into the Orphans Folder; the first
// 4 KiB (the boot sector) cost nothing, the volume being found through its backup boot sector
// at its end. Every file but those whose data hold the spot is recovered whole, each loss is
// reported, and the source keeps its bytes.
TEST_F(UnreadablePatch, NtfsScansLoseOnlyWhatTheBadSpotHolds) {
  const stdfs::path image = testing_support::gunzipFixture("images/ntfs.img.gz", dir_.path(), "ntfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/ntfs.img.gz");
  constexpr int64_t kMft = 4 * 4096;  // the fixture's MFT: cluster 4, records of 1 KiB
  const auto record = [](int64_t n) { return std::pair<int64_t, int64_t>{kMft + n * 1024, kMft + (n + 1) * 1024}; };
  const auto lost = [](int64_t n) {
    return "NTFS: 1 file records of \"/NTFSVOL\" (the first: record " + std::to_string(n) +
           ") could not be read: the read at byte " + std::to_string(kMft + n * 1024) + " failed";
  };
  const std::map<Scan, Scanned> whole = {{Scan::kQuick, scanServed(image, {}, FS_TYPE_NTFS, true)},
                                         {Scan::kDeep, scanServed(image, {}, FS_TYPE_NTFS, true, Scan::kDeep)}};
  for (const auto& [kind, scanned] : whole) {
    ASSERT_EQ(scanned.status, 0);
    ASSERT_EQ(scanned.errors.count(engine_error::kNtfsRecordUnreadable), 0u) << scanned.log;
    ASSERT_EQ(scanned.volumes, std::vector<std::string>{"NTFSVOL"});
  }
  ASSERT_EQ(whole.at(Scan::kDeep).nodes.size(), whole.at(Scan::kQuick).nodes.size());
  ASSERT_EQ(whole.at(Scan::kDeep).recovered, whole.at(Scan::kQuick).recovered);

  const struct {
    const char* name;
    Scan kind;
    std::vector<std::pair<int64_t, int64_t>> bad;
    std::vector<std::string> changed;  // the files that lose where their data lie
    std::vector<std::string> damaged;  // the files recovered otherwise (their data hold the spot)
    std::string logged;                // the report of the loss
    int error;                         // the engine error it adds
  } cases[] = {
      {"deep: a file's record", Scan::kDeep, {record(75)}, {"/0/Photos/smörgåsbord.txt"},
       {"/$MFT", "/Photos/smörgåsbord.txt"}, lost(75), engine_error::kNtfsRecordUnreadable},
      {"deep: the record of a folder of 300 files", Scan::kDeep, {record(89)}, {}, {"/$MFT"}, lost(89),
       engine_error::kNtfsRecordUnreadable},
      {"deep: the record of a folder between two", Scan::kDeep, {record(68)}, {}, {"/$MFT"}, lost(68),
       engine_error::kNtfsRecordUnreadable},
      {"quick: the record of a folder of 300 files", Scan::kQuick, {record(89)}, {}, {"/$MFT"}, lost(89),
       engine_error::kNtfsRecordUnreadable},
      // The boot sector's read fails, which the reader reports; the NTFS scanner says it
      // read the volume through the backup.
      {"deep: the first 4 KiB", Scan::kDeep, {{0, 4096}}, {}, {"/$Boot"},
       "NTFS: the boot sector of \"/NTFSVOL\" at byte 0 is missing or unreadable; the volume is read through "
       "its backup at byte " + std::to_string(65535 * 512),
       engine_error::kDescriptorRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned& intact = whole.at(c.kind);
    const Scanned patched = scanServed(image, c.bad, FS_TYPE_NTFS, true, c.kind);
    EXPECT_EQ(patched.status, 0) << patched.log;
    EXPECT_EQ(patched.volumes, intact.volumes);
    std::vector<std::string> changed;
    for (const auto& [path, node] : intact.nodes) {
      const auto found = patched.nodes.find(path);
      if (found == patched.nodes.end()) {
        ADD_FAILURE() << path << " is not listed";
        continue;
      }
      if (found->second.info.num_data_extents != node.info.num_data_extents) changed.push_back(path);
    }
    EXPECT_EQ(patched.nodes.size(), intact.nodes.size());
    EXPECT_EQ(changed, c.changed);
    std::vector<std::string> damaged;
    for (const auto& [path, digest] : intact.recovered) {
      const auto found = patched.recovered.find(path);
      if (found == patched.recovered.end() || found->second != digest) damaged.push_back(path);
    }
    EXPECT_EQ(damaged, c.damaged);
    EXPECT_NE(patched.log.find(c.logged), std::string::npos) << patched.log;
    // A code recorded with an errno carries it in its thousands.
    EXPECT_TRUE(std::any_of(patched.errors.begin(), patched.errors.end(), [&](int e) { return e % 1000 == c.error; }))
        << testing::PrintToString(patched.errors);
  }
}

// One stretch of a fixture unreadable, scanned quick and deep: each scan names every failed
// read it met once, by what it held and what served in its place (or what was lost), in the
// same lines for both scans, and completes with errors (the headless driver's exit status 5
// in both); the scan lists what the sound volume's scan of its kind lists, as the lines say,
// and where the stretch holds no file's bytes, the quick scan's recovery of the first volume
// gives every file the sound one gives, byte for byte.
struct NamedStretch {
  const char* name;
  int64_t bad;    // the unreadable stretch: [bad, bad + length)
  int64_t length;
  std::vector<std::string> lines;  // the lines both scans give, in order
  // Beside the lines, each scan's own lines for bytes of the stretch no structure holds: in
  // a quick scan for those that its reads around the structures met, in a deep scan one from
  // the stretch's first byte (it read all of them).
  bool ownLines = false;
  int64_t namedBytes = 0;  // of the stretch, the bytes the lines above name
  bool recoversAll = false;  // the stretch holds no file's bytes: the recovery is checked whole
  // With recoversAll: the files whose own bytes hold the stretch, which that recovery keeps
  // only as "NAME (incomplete)" (every other file byte for byte).
  std::vector<std::string> partial = {};
};

void expectStretchesNamed(const stdfs::path& image, int32_t type, const std::vector<NamedStretch>& cases) {
  std::map<Scan, std::vector<std::string>> sound;
  for (Scan kind : {Scan::kQuick, Scan::kDeep}) {
    const Scanned whole = scanServed(image, {}, type, false, kind);
    ASSERT_EQ(whole.status, 0);
    ASSERT_TRUE(whole.losses.empty()) << whole.losses.front();
    ASSERT_FALSE(whole.nodes.empty());
    for (const auto& [path, node] : whole.nodes) sound[kind].push_back(path);
  }
  std::map<std::string, std::string> recovered;
  if (std::any_of(cases.begin(), cases.end(), [](const NamedStretch& c) { return c.recoversAll; })) {
    recovered = scanServed(image, {}, type, true).recovered;
    ASSERT_FALSE(recovered.empty());
  }
  for (const NamedStretch& c : cases) {
    if (c.recoversAll) {
      SCOPED_TRACE(std::string(c.name) + ", quick scan and recovery");
      std::map<std::string, std::string> got = scanServed(image, {{c.bad, c.bad + c.length}}, type, true).recovered;
      std::map<std::string, std::string> expected = recovered;
      for (const std::string& path : c.partial) {
        EXPECT_EQ(got.erase(path + " (incomplete)"), 1u) << path;
        expected.erase(path);
      }
      EXPECT_EQ(got, expected);
    }
    for (Scan kind : {Scan::kQuick, Scan::kDeep}) {
      SCOPED_TRACE(std::string(c.name) + ", " + scanName(kind));
      const Scanned scanned = scanServed(image, {{c.bad, c.bad + c.length}}, type, false, kind);
      EXPECT_EQ(scanned.status, 0);
      std::vector<std::string> listed;
      for (const auto& [path, node] : scanned.nodes) listed.push_back(path);
      EXPECT_EQ(listed, sound.at(kind));
      // What the driver's exit status tells: a scan that met a failed read completed with errors.
      EXPECT_FALSE(scanned.errors.empty());
      std::vector<std::string> named, own;
      const std::string ownStart = std::string(kind == Scan::kQuick ? "Quick" : "Deep") + " scan: blocks of ";
      for (const std::string& line : scanned.losses) (line.rfind(ownStart, 0) == 0 ? own : named).push_back(line);
      EXPECT_EQ(named, c.lines);
      if (!c.ownLines) {
        EXPECT_TRUE(own.empty()) << own.front();
        continue;
      }
      for (const std::string& line : own) {
        const int64_t at = std::stoll(line.substr(line.find("at byte ") + 8));
        EXPECT_TRUE(at >= c.bad && at < c.bad + c.length) << line;
      }
      if (kind == Scan::kDeep) {
        // One line from the stretch's first byte for all of it that the lines above leave.
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own[0].substr(own[0].find(" could not be read")),
                  " could not be read: the read at byte " + std::to_string(c.bad) + " failed; the " +
                      std::to_string(c.length - c.namedBytes) +
                      " bytes from there are in no structure the scan read; a found file whose data lie there is "
                      "recovered without them");
      }
    }
  }
}

TEST_F(UnreadablePatch, FatReadsThatFailedAreNamedWithWhatServedThem) {
  const stdfs::path fat16 = testing_support::gunzipFixture("images/fat16.img.gz", dir_.path(), "fat16.img");
  REQUIRE_FIXTURE(!fat16.empty(), "images/fat16.img.gz");
  // Both volumes: two FATs after the reserved sectors (4 of FAT16, 32 of FAT32); FAT32 keeps
  // its backup boot sector six sectors on.
  expectStretchesNamed(fat16, FS_TYPE_FAT,
                       {{"the first FAT's sector 0", 2048, 512,
                         {"FAT: sector 0 of the first FAT of \"/FAT16VOL\" could not be read: the read at byte 2048 "
                          "failed; read from the second FAT instead, nothing lost"}}});
  const stdfs::path fat32 = testing_support::gunzipFixture("images/fat32.img.gz", dir_.path(), "fat32.img");
  REQUIRE_FIXTURE(!fat32.empty(), "images/fat32.img.gz");
  expectStretchesNamed(fat32, FS_TYPE_FAT,
                       {{"the first FAT's sectors 0 and 1", 16384, 1024,
                         {"FAT: sectors 0 to 1 of the first FAT of \"/FAT32VOL\" could not be read: the read at byte "
                          "16384 failed; read from the second FAT instead, nothing lost"}},
                        {"the boot sector", 0, 512,
                         {"FAT: the boot sector of \"/FAT32VOL\" could not be read: the read at byte 0 failed; the "
                          "volume is read through its backup at byte 3072, nothing lost"}}});
}

// The fixture's folder "Cache" keeps its 300 files' index in blocks of 4 KiB, the first of
// them at byte 4214784 (its block 0: the first the walk reads), more at 22196224 on. Its MFT
// starts at byte 16384 with records of 1 KiB; $MFTMirr keeps records 0 to 3 where the boot
// sector says: a sector of record 0 the drive fails is read there, and every file comes back
// whole but $MFT, whose data are the MFT itself: the copy stands in for the listing, not for
// the sector's bytes.
TEST_F(UnreadablePatch, NtfsReadsThatFailedAreNamedWithWhatTheyHeld) {
  const stdfs::path image = testing_support::gunzipFixture("images/ntfs.img.gz", dir_.path(), "ntfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/ntfs.img.gz");
  const std::string boot = testing_support::readFile(image).substr(0, 512);
  const int64_t cluster = static_cast<int64_t>(read_le16(boot.data() + 11)) * static_cast<uint8_t>(boot[13]);
  const int64_t mirror = static_cast<int64_t>(read_le64(boot.data() + 0x38)) * cluster;
  ASSERT_GT(mirror, 16384 + 4096);
  const std::string record0 = "NTFS: MFT record 0 of \"/NTFSVOL\" could not be read: the read at byte ";
  const std::string mirrored = " failed; read from its mirror ($MFTMirr) at byte " + std::to_string(mirror) +
                               ", nothing lost";
  const std::string index = "NTFS: the index of folder \"/NTFSVOL/Cache\" could not be read: the read at byte ";
  const std::string found = " failed; its files are listed from their own file records, nothing lost";
  expectStretchesNamed(image, FS_TYPE_NTFS,
                       {{"the first sector of MFT record 0", 16384, 512, {record0 + "16384" + mirrored}, false, 512,
                         true, {"/$MFT"}},
                        // The record's read is named from its start.
                        {"the second sector of MFT record 0", 16896, 512, {record0 + "16384" + mirrored}, false, 512,
                         true, {"/$MFT"}},
                        {"an index block of a folder", 4681728, 4096, {index + "4681728" + found}},
                        // 2 MiB among files' data, with 7 of the folder's index blocks in it.
                        {"2 MiB among files' data", 20971520, 2097152, {index + "22196224" + found}, true, 7 * 4096}});
}

// The same fixture with $MFTMirr's copy of record 0 changed on its own, and a sector of the
// MFT's record 0 failing: the copy stands in only for a file record whose update sequence is
// whole, that gives itself the number 0 and holds the bytes of every sector of the record the
// MFT still gives; otherwise the record is named lost, not served, and where its first sector
// reads, the record is read from it, the failing sector costing $MFT's record nothing (it is
// slack there). $MFT never comes back under its plain name holding the copy's bytes.
TEST_F(UnreadablePatch, NtfsMirrorStandsInOnlyForTheRecordItCopies) {
  const stdfs::path fixture = testing_support::gunzipFixture("images/ntfs.img.gz", dir_.path(), "ntfs.img");
  REQUIRE_FIXTURE(!fixture.empty(), "images/ntfs.img.gz");
  const std::string bytes = testing_support::readFile(fixture);
  const size_t cluster = static_cast<size_t>(read_le16(bytes.data() + 11)) * static_cast<uint8_t>(bytes[13]);
  const size_t mirror = static_cast<size_t>(read_le64(bytes.data() + 0x38)) * cluster;
  ASSERT_EQ(bytes.compare(mirror, 4096, bytes, 16384, 4096), 0);
  std::vector<std::string> sound;
  for (const auto& [path, node] : scanServed(fixture, {}, FS_TYPE_NTFS).nodes) sound.push_back(path);
  ASSERT_FALSE(sound.empty());
  const std::string served = "NTFS: MFT record 0 of \"/NTFSVOL\" could not be read: the read at byte 16384 failed; "
                             "read from its mirror ($MFTMirr) at byte " + std::to_string(mirror) + ", nothing lost";
  const std::string lost = "NTFS: 1 file records of \"/NTFSVOL\" (the first: record 0) could not be read: the read at "
                           "byte 16384 failed; the files and folders they hold are not listed";
  const std::string partial = "NTFS: MFT record 0 (the record of \"/NTFSVOL/$MFT\") could not be read: the read at byte "
                              "16896 failed; it held none of the file's data, nothing of it lost";
  // Record 0 holds 408 bytes in use: its second sector is all slack.
  const std::pair<int64_t, int64_t> first{16384, 16896}, second{16896, 17408}, both{16384, 17408};
  const struct {
    const char* name;
    size_t at;  // the byte of the copy changed
    std::pair<int64_t, int64_t> bad;
    const std::string& line;
  } cases[] = {
      {"a byte of the failing sector's slack", 1000, second, served},
      {"a byte of the sector the MFT still gives", 300, second, partial},
      {"a byte the MFT still gives, the first sector failing", 1000, first, lost},
      {"the failing sector's sequence number", 1022, second, partial},
      {"its own number, the whole record failing", 44, both, lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = bytes;
    changed[mirror + c.at] = static_cast<char>(changed[mirror + c.at] ^ 0x5A);
    const stdfs::path image = dir_.path() / "ntfs-mirror.img";
    {
      std::ofstream out(image, std::ios::binary | std::ios::trunc);
      out.write(changed.data(), static_cast<std::streamsize>(changed.size()));
    }
    const Scanned scanned = scanServed(image, {c.bad}, FS_TYPE_NTFS, true);
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.losses, std::vector<std::string>{c.line});
    // Lost or served, record 0 costs the listing nothing: the root's index names $MFT.
    std::vector<std::string> listed;
    for (const auto& [path, node] : scanned.nodes) listed.push_back(path);
    EXPECT_EQ(listed, sound);
    EXPECT_EQ(scanned.recovered.count("/$MFT"), 0u);
    EXPECT_EQ(scanned.recovered.count("/$MFT (incomplete)"), 1u);
  }
}

TEST_F(UnreadablePatch, HfsPlusReadsThatFailedAreNamedWithWhatServedThem) {
  const stdfs::path image = testing_support::gunzipFixture("images/hfsplus.img.gz", dir_.path(), "hfsplus.img");
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  // Blocks of 4 KiB: the allocation file in block 1, the extents-overflow file (its header
  // node first) in block 259; the alternate header 1024 bytes before the end of 24 MiB.
  expectStretchesNamed(
      image, FS_TYPE_HFS,
      {{"the primary volume header", 1024, 512,
        {"HFS+: the volume header of \"/Mac HD\" could not be read: the read at byte 1024 failed; the volume is read "
         "through its alternate header at byte 25164800, nothing lost"}},
       {"the extents-overflow file's header node", 1060864, 512,
        {"HFS+: the extents-overflow file of \"/Mac HD\" could not be read: the read at byte 1060864 failed; no fork "
         "the catalog lists continues past its first eight extents, nothing lost"}},
       {"an allocation file sector", 4096, 512,
        {"HFS+: the allocation file of \"/Mac HD\" could not be read: the read at byte 4096 failed; the scan does "
         "not need it, nothing lost"}},
       // The catalog (nodes of 8 KiB) in block 263: its header node holds where the tree
       // begins and how large its nodes are, and no folder or file.
       {"the catalog header node", 1077248, 512,
        {"HFS+: the catalog header node of \"/Mac HD\" could not be read: the read at byte 1077248 failed; its "
         "catalog is walked node by node from the catalog file's extents in the volume header, nothing lost"},
        false, 0, true},
       // Journaled: its info block in block 2 names its header at byte 12288.
       {"the journal header", 12288, 512,
        {"HFS+: the journal header of \"/Mac HD\" could not be read: the read at byte 12288 failed; the journal is "
         "not read: the catalog records it keeps are not looked for there"}},
       {"the catalog header node's map", 1077248 + 4096, 512,
        {"HFS+: the catalog header node of \"/Mac HD\" could not be read: the read at byte 1081344 failed; its "
         "header record was read; the rest is the map of nodes in use, which the scan does not need, nothing lost"},
        false, 0, true}});
}

// An HFS+ volume (bench/hfsplus_bench_image.py) of twelve files in its root, whose catalog is
// one leaf node of 26 records: the files' own records, then their thread records. One sector
// of the leaf unreadable, quick and deep scan against the volume served whole: the records
// wholly in the other sectors are listed, and the node's line names each file whose record
// went with the sector by its path, from its thread record.
TEST_F(UnreadablePatch, HfsPlusLeafSectorNamesTheFilesItLostByTheirThreadRecords) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
  const stdfs::path image = dir_.path() / "leaf.img";
  ASSERT_EQ(testing_support::runCommand(
                "python3 -c \"import sys; sys.path.insert(0, sys.argv[1]); import hfsplus_bench_image as h\n"
                "h.write_volume(sys.argv[2], 'Leaf', [{'id': 16 + i, 'parent': 2, 'name': 'file-%02d.txt' % i, "
                "'dir': False, 'data': b'leaf %d ' % i * (50 + i)} for i in range(12)])\" '" +
                (testing_support::sourceDir() / "bench").string() + "' '" + image.string() + "'"),
            0);
  const std::string bytes = testing_support::readFile(image);
  // The catalog's first extent (its header node, then the leaf), from the volume header.
  const int64_t catalog = int64_t{read_be32(reinterpret_cast<const uint8_t*>(bytes.data()) + 1024 + 272 + 16)} * 4096;
  const int64_t leaf = catalog + 8192;
  ASSERT_EQ(bytes[static_cast<size_t>(leaf) + 8], '\xFF') << "node 1 is a leaf";
  ASSERT_EQ(read_be16(reinterpret_cast<const uint8_t*>(bytes.data()) + leaf + 10), 26u);
  const int64_t bad = leaf + 1024;
  for (Scan kind : {Scan::kQuick, Scan::kDeep}) {
    SCOPED_TRACE(scanName(kind));
    const Scanned whole = scanServed(image, {}, FS_TYPE_HFS, false, kind);
    ASSERT_EQ(whole.status, 0);
    ASSERT_TRUE(whole.losses.empty()) << whole.losses.front();
    const Scanned served = scanServed(image, {{bad, bad + 512}}, FS_TYPE_HFS, false, kind);
    EXPECT_EQ(served.status, 0);
    std::vector<std::string> lost;
    for (const auto& [path, node] : whole.nodes)
      if (served.nodes.count(path) == 0) lost.push_back(path.substr(2));
    for (const auto& [path, node] : served.nodes) EXPECT_EQ(whole.nodes.count(path), 1u) << path;
    ASSERT_GE(lost.size(), 2u) << "the sector holds whole records of files";
    std::string names;
    for (const std::string& path : lost) names += (names.empty() ? "\"/Leaf" : ", \"/Leaf") + path + "\"";
    const std::string tail = "; " + std::to_string(lost.size()) + " of its 26 records are not listed: " + names +
                             " (their thread records name them)";
    const std::string at = " could not be read: the read at byte " + std::to_string(bad) + " failed";
    EXPECT_EQ(std::count_if(served.losses.begin(), served.losses.end(),
                            [&](const std::string& line) {
                              return line.rfind("HFS+: catalog node ", 0) == 0 && line.find(at) != std::string::npos &&
                                     line.ends_with(tail);
                            }),
              1)
        << testing::PrintToString(served.losses) << "\nexpected to end " << tail;
  }
}

TEST_F(UnreadablePatch, HfsReadsThatFailedAreNamedWithWhatServedThem) {
  const stdfs::path image = testing_support::gunzipFixture("images/hfs.img.gz", dir_.path(), "hfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/hfs.img.gz");
  // Blocks of 512 bytes from sector 7: the catalog (nodes of 512 bytes) from block 127.
  expectStretchesNamed(
      image, FS_TYPE_HFS,
      {{"the catalog header node", 68608, 512,
        {"HFS: the catalog header node of \"/Classic HFS\" could not be read: the read at byte 68608 failed; its "
         "catalog is walked node by node from the catalog file's extents in the master directory block, nothing "
         "lost"},
        false, 0, true}});
}

// Partitioned disks: the HFS+ volume of the GPT disk's second partition (from byte 17825792)
// and of the Apple partition map's second entry (from byte 32768, 16 MiB long), each filling
// its partition.
TEST_F(UnreadablePatch, HfsPlusInAGptPartitionReadsThatFailedAreNamedWithWhatServedThem) {
  const stdfs::path gpt = testing_support::gunzipFixture("images/disk-gpt.img.gz", dir_.path(), "disk-gpt.img");
  REQUIRE_FIXTURE(!gpt.empty(), "images/disk-gpt.img.gz");
  expectStretchesNamed(
      gpt, FS_TYPE_HFS,
      {{"the primary volume header", 17826816, 512,
        {"HFS+: the volume header of \"/Mac Data\" could not be read: the read at byte 17826816 failed; the volume "
         "is read through its alternate header at byte 34601984, nothing lost"},
        false, 0, true},
       {"the catalog header node", 18903040, 512,
        {"HFS+: the catalog header node of \"/Mac Data\" could not be read: the read at byte 18903040 failed; its "
         "catalog is walked node by node from the catalog file's extents in the volume header, nothing lost"},
        false, 0, true}});
}

TEST_F(UnreadablePatch, HfsPlusInAnApmPartitionReadsThatFailedAreNamedWithWhatServedThem) {
  const stdfs::path apm = testing_support::gunzipFixture("images/disk-apm.img.gz", dir_.path(), "disk-apm.img");
  REQUIRE_FIXTURE(!apm.empty(), "images/disk-apm.img.gz");
  expectStretchesNamed(
      apm, FS_TYPE_HFS,
      {{"the primary volume header", 33792, 512,
        {"HFS+: the volume header of \"/Macintosh HD\" could not be read: the read at byte 33792 failed; the "
         "volume is read through its alternate header at byte 16808960, nothing lost"},
        false, 0, true},
       {"the catalog header node", 1110016, 512,
        {"HFS+: the catalog header node of \"/Macintosh HD\" could not be read: the read at byte 1110016 failed; "
         "its catalog is walked node by node from the catalog file's extents in the volume header, nothing lost"},
        false, 0, true}});
}

}  // namespace
