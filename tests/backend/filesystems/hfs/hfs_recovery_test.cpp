// Recovery of HFS+ files through the scan store, on a generated volume whose one text file is
// transparently compressed (its data fork empty, its content in its compression attribute), on
// the fixture volume, and on generated volumes whose attributes claim blocks twice; and the
// attribute list a found file shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/scan_store/apple_double.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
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
using testing_support::sha256OfFile;

constexpr const char* kDigest = "02a2a6af2f1ecf4720d7d49d640f0d0a269a7ec733e41973bdd34f09dad0e252";

// Serves an image's reads from its file, failing every read that touches [failFrom, failTo)
// while failing is set: a medium whose sectors there went bad after the scan.
struct FaultyImage {
  static inline int fd = -1;
  static inline bool failing = false;
  static inline int64_t failFrom = 0, failTo = 0;
  static int read(FileRecord* record, void* buffer, int32_t length) {
    if (failing && record->position < failTo && record->position + length > failFrom) {
      errno = EIO;
      return -1;
    }
    const ssize_t n = pread(fd, buffer, static_cast<size_t>(length), record->position);
    if (n > 0) record->position += n;
    return static_cast<int>(n);
  }
};

// With "skip existing files", a file already there is left alone only when it has the size the
// recovery would give it; for a compressed file that is the decoded size, not its empty data
// fork (an empty leftover of an earlier attempt must not stand for the file).
TEST(HfsRecovery, SkipExistingComparesACompressedFileByItsDecodedSize) {
  registerScanners();
  testing_support::TempDir dir;
  const stdfs::path image =
      testing_support::gunzipFixture((testing_support::sourceDir() /
                                      "tests/backend/filesystems/data/hfsplus-compressed.img.gz")
                                         .string(),
                                     dir.path(), "hfsplus-compressed.img");
  ASSERT_FALSE(image.empty());
  const std::string before = sha256OfFile(image);
  {
    Workspace workspace(dir.path());
    QuickScan scan(image, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    const auto nodes = scan.nodes(FS_TYPE_HFS);
    const auto it = nodes.find("/0/passwords.txt");
    ASSERT_NE(it, nodes.end());
    const FoundNode& file = it->second;
    ASSERT_EQ(file.info.data_size, 116);

    const stdfs::path destination = dir.path() / "recovered";
    stdfs::create_directories(destination);
    const stdfs::path out = destination / "passwords.txt";
    std::ofstream(out).flush();  // an empty file under the name
    ASSERT_EQ(stdfs::file_size(out), 0u);

    RecoverSettings settings;
    settings.destination = norvale::u8string(destination.string());
    settings.merge = true;
    settings.existing_file_behaviour = kRecoverExistingSkip;
    char written[kRecRecoveredPathSize] = {};
    const auto recover = [&] {
      return file.fs->ops.recover_node(file.fs, file.info.key, file.info.subkey & 0xFF, &settings, written,
                                       sizeof written);
    };
    ASSERT_EQ(recover(), 0);
    EXPECT_EQ(sha256OfFile(out), std::string(kDigest)) << "the empty file was taken for the recovered one";

    // Recovered whole, the file is skipped the next time: the same file stays.
    struct stat first {};
    ASSERT_EQ(stat(out.c_str(), &first), 0);
    ASSERT_EQ(recover(), 0);
    struct stat second {};
    ASSERT_EQ(stat(out.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(sha256OfFile(out), std::string(kDigest));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(destination)) ++entries;
    EXPECT_EQ(entries, 1u);
  }
  EXPECT_EQ(sha256OfFile(image), before);
}

// "Overwrite existing files" onto a file that has another name outside the destination: a
// whole copy takes the name and the other name keeps the old bytes (never written through); a
// copy the source fails part way (its sectors unreadable) leaves the old file as it was, the
// partial copy kept beside it as "NAME (incomplete).EXT" and listed.
TEST(HfsRecovery, OverwriteReplacesOnlyWithAWholeCopy) {
  registerScanners();
  testing_support::TempDir dir;
  const stdfs::path image = testing_support::gunzipFixture("images/hfsplus.img.gz", dir.path(), "hfsplus.img");
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  const std::string before = sha256OfFile(image);
  FaultyImage::fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(FaultyImage::fd, 0);
  static VirtualFileOps ops;
  ops.read = FaultyImage::read;
  ASSERT_EQ(vfile_register(image.c_str(), std::make_shared<VirtualFile>(&ops)), 0);
  {
    Workspace workspace(dir.path());
    QuickScan scan(image, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    const auto nodes = scan.nodes(FS_TYPE_HFS);
    const auto it = nodes.find("/0/Letters/smörgåsbord/lemon_02.bin");
    ASSERT_NE(it, nodes.end());
    const FoundNode& file = it->second;
    ASSERT_EQ(file.info.data_size, 32595);
    DynArray* extents = file.fs->ops.extents(file.fs, file.info.key, file.info.subkey & 0xFF, 0);
    ASSERT_TRUE(extents && extents->count > 0);
    const MediaExtent first = static_cast<const MediaExtent*>(extents->data)[0];
    dynarray_free(extents);
    FaultyImage::failFrom = static_cast<int64_t>(first.value()) + 4096;
    FaultyImage::failTo = FaultyImage::failFrom + 512;

    const struct {
      const char* name;
      bool fault;
    } cases[] = {{"whole copy", false}, {"copy the source fails", true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const stdfs::path destination = dir.path() / (std::string("out-") + (c.fault ? "fault" : "whole"));
      stdfs::create_directories(destination);
      const stdfs::path out = destination / "lemon_02.bin";
      const stdfs::path outside = dir.path() / (std::string("outside-") + (c.fault ? "fault" : "whole"));
      testing_support::writeFile(outside, "the old file, with a name outside the destination\n");
      stdfs::create_hard_link(outside, out);
      const std::string old = testing_support::readFile(outside);

      RecoverFailures failures;
      RecoverSettings settings;
      settings.destination = norvale::u8string(destination.string());
      settings.existing_file_behaviour = kRecoverExistingOverwrite;
      settings.failures = &failures;
      char written[kRecRecoveredPathSize] = {};
      FaultyImage::failing = c.fault;
      const int rc = file.fs->ops.recover_node(file.fs, file.info.key, file.info.subkey & 0xFF, &settings, written,
                                               sizeof written);
      FaultyImage::failing = false;
      EXPECT_EQ(testing_support::readFile(outside), old) << "written through";
      std::vector<std::string> names;
      for (const auto& e : stdfs::directory_iterator(destination)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      if (!c.fault) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(failures.count, 0u);
        EXPECT_EQ(testing_support::sha256(testing_support::readFile(out)),
                  "79d0170cc3606eb8002e8a8c0829509d4e0ba063e2703c68947bb816b1e5f16b");
        EXPECT_EQ(names, std::vector<std::string>{"lemon_02.bin"});
        continue;
      }
      EXPECT_NE(rc, 0);
      EXPECT_EQ(testing_support::readFile(out), old) << "the old file was lost to a copy that failed";
      EXPECT_EQ(names, (std::vector<std::string>{"lemon_02 (incomplete).bin", "lemon_02.bin"}));
      ASSERT_EQ(failures.count, 1u);
      EXPECT_TRUE(failures.listed[0].partial);
      EXPECT_EQ(failures.listed[0].path, (destination / "lemon_02 (incomplete).bin").string());
    }
  }
  vfile_unregister(image.c_str());
  ::close(FaultyImage::fd);
  EXPECT_EQ(sha256OfFile(image), before);
}

// A destination that takes no file over 150,000 bytes (a file-size limit, as a full disk
// would stop it): the files over it are not counted as recovered; each is listed as failed
// and its partial copy is kept as "NAME (incomplete).EXT", never under its own name.
TEST(HfsRecovery, AFileCutShortIsListedAndItsPartialCopyKeptMarked) {
  registerScanners();
  testing_support::TempDir dir;
  const stdfs::path image = testing_support::gunzipFixture("images/hfsplus.img.gz", dir.path(), "hfsplus.img");
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  const std::string before = sha256OfFile(image);
  {
    Workspace workspace(dir.path());
    QuickScan scan(image, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    std::vector<NodeInfo> volumes;
    scan.nodes(FS_TYPE_HFS, &volumes);
    ASSERT_EQ(volumes.size(), 1u);
    FsContext* fs = scan.fs(FS_TYPE_HFS);
    const stdfs::path destination = dir.path() / "recovered";
    stdfs::create_directories(destination);
    // The limit needs a process of its own; a fresh one, as a fork could inherit a lock.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto limited = [&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{150000, 150000};
      setrlimit(RLIMIT_FSIZE, &limit);
      fs->recovered = TreeInfo{};
      RecoverFailures failures;
      RecoverSettings settings;
      settings.destination = norvale::u8string(destination.string());
      settings.failures = &failures;
      char written[kRecRecoveredPathSize] = {};
      int code = 0;
      if (fs->ops.recover_node(fs, volumes[0].key, volumes[0].subkey & 0xFF, &settings, written, sizeof written) == 0)
        code |= 1;
      // The large file and the volume's journal file are the two over the limit.
      if (failures.count != 2 || failures.partial != 2 || failures.listed.size() != 2) code |= 2;
      bool largeKept = false;
      for (const RecoverFailure& failure : failures.listed) {
        const stdfs::path kept(failure.path);
        std::string own = kept.filename().string();
        const size_t mark = own.find(" (incomplete)");
        if (!failure.partial || mark == std::string::npos) {
          code |= 4;
          continue;
        }
        std::error_code error;
        if (stdfs::file_size(kept, error) != 150000u) code |= 8;
        own.erase(mark, std::string(" (incomplete)").size());
        if (stdfs::exists(kept.parent_path() / own)) code |= 16;
        largeKept = largeKept || kept.filename() == "alpha-large (incomplete).dat";
      }
      if (!largeKept) code |= 64;
      if (fs->recovered.files == 0) code |= 32;
      for (const RecoverFailure& failure : failures.listed)
        std::fprintf(stderr, "failed: %s%s\n", failure.path.c_str(), failure.partial ? " (partial)" : "");
      _exit(code);
    };
    EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EQ(sha256OfFile(image), before);
}

// A file whose fork-data attributes claim blocks already claimed: a second attribute on the
// blocks of the first, one on a block inside them, one on the catalog file's first block. Their
// bytes are somebody else's: they are reported, not copied (the first keeps its blocks). The
// file is written whole and reported recovered only in part, naming them; the first value,
// larger than an attribute holds and than one read, is in the companion whole beside the file.
TEST(HfsRecovery, AttributesOnBlocksClaimedTwiceAreReportedNotCopied) {
  registerScanners();
  testing_support::TempDir dir;
  const stdfs::path image = dir / "damaged.img";
  ASSERT_EQ(testing_support::runCommand(
                "python3 '" +
                (testing_support::sourceDir() / "tests/backend/filesystems/data/make-hfsplus-catalog.py").string() +
                "' '" + testing_support::fixturesDir().string() + "' attrs-damaged '" + image.string() + "' '" +
                (dir / "damaged.key.json").string() + "'"),
            0);
  const std::string before = sha256OfFile(image);
  const auto pattern = [](size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
    return out;
  };
  {
    Workspace workspace(dir.path());
    QuickScan scan(image, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    const auto nodes = scan.nodes(FS_TYPE_HFS);
    const auto it = nodes.find("/0/damaged");
    ASSERT_NE(it, nodes.end());
    const FoundNode& file = it->second;
    const stdfs::path destination = dir.path() / "recovered";
    stdfs::create_directories(destination);
    RecoverFailures failures;
    RecoverSettings settings;
    settings.destination = norvale::u8string(destination.string());
    settings.failures = &failures;
    char written[kRecRecoveredPathSize] = {};
    EXPECT_NE(file.fs->ops.recover_node(file.fs, file.info.key, file.info.subkey & 0xFF, &settings, written,
                                        sizeof written),
              0);
    const stdfs::path out = destination / "damaged";
    EXPECT_EQ(testing_support::readFile(out), pattern(500, 29));
    ASSERT_EQ(failures.count, 1u);
    ASSERT_EQ(failures.listed.size(), 1u);
    EXPECT_EQ(failures.left_out, 1u);
    EXPECT_EQ(failures.listed[0].path, out.string());
    EXPECT_EQ(failures.listed[0].left_out,
              "attribute \"org.example.catalog\", attribute \"org.example.inside\", attribute \"org.example.second\"");
    const std::optional<testing_support::AppleDouble> companion =
        testing_support::parseAppleDouble(testing_support::readFile(destination / "._damaged"));
    ASSERT_TRUE(companion.has_value());
    ASSERT_TRUE(companion->attributes.count("org.example.first"));
    EXPECT_TRUE(companion->attributes.at("org.example.first") == pattern(300000, 31));
    // The small value is an attribute of the file where the destination holds one, else beside it.
    char small[64] = {};
    const ssize_t got = getxattr(out.c_str(), "user.org.example.small", small, sizeof small);
    const auto beside = companion->attributes.find("org.example.small");
    EXPECT_EQ(got >= 0                                  ? std::string(small, static_cast<size_t>(got))
              : beside != companion->attributes.end() ? beside->second
                                                      : std::string(),
              "a small inline value");
    for (const char* name : {"org.example.catalog", "org.example.inside", "org.example.second"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(companion->attributes.count(name));
      EXPECT_LT(getxattr(out.c_str(), (std::string("user.") + name).c_str(), nullptr, 0), 0);
    }
  }
  EXPECT_EQ(sha256OfFile(image), before);
}

// Writes an image of the compressed-files image tool (bench/hfsplus_compressed_image.py) of a
// kind into dir: its path, empty when the tool failed.
stdfs::path compressedImage(const stdfs::path& dir, const std::string& kind, const std::string& arg = "") {
  const stdfs::path image = dir / (kind + ".img");
  if (testing_support::runCommand("python3 '" +
                                  (testing_support::sourceDir() / "bench/hfsplus_compressed_image.py").string() +
                                  "' '" + image.string() + "' " + kind + " " + arg + " >/dev/null") != 0)
    return {};
  return image;
}

// A volume of the compressed-files image tool, scanned (from the image, or from the file that
// serves it when one is given), and its whole volume recovered into "recovered": the recovery's
// status, its failures and what the scan listed, by path.
struct CompressedVolume {
  int status = -99;
  RecoverFailures failures;
  std::map<std::string, int64_t> listed;  // size of each file the scan found
  stdfs::path out;                        // the volume's folder in the destination

  CompressedVolume(const testing_support::TempDir& dir, const std::string& kind, const std::string& arg = "") {
    const stdfs::path image = compressedImage(dir.path(), kind, arg);
    if (!image.empty()) recover(dir.path(), image, image);
  }
  CompressedVolume(const stdfs::path& dir, const stdfs::path& image, const stdfs::path& scanned) {
    recover(dir, image, scanned);
  }

  void recover(const stdfs::path& dir, const stdfs::path& image, const stdfs::path& scanned) {
    const std::string before = sha256OfFile(image);
    {
      Workspace workspace(dir);
      QuickScan scan(scanned, workspace.get());
      if (scan.status() != 0) return;
      for (const auto& [path, node] : scan.nodes(FS_TYPE_HFS)) listed[path] = node.info.data_size;
      std::vector<NodeInfo> volumes;
      scan.nodes(FS_TYPE_HFS, &volumes);
      FsContext* fs = scan.fs(FS_TYPE_HFS);
      if (volumes.size() != 1 || !fs) return;
      const stdfs::path destination = dir / "recovered";
      stdfs::create_directories(destination);
      RecoverSettings settings;
      settings.destination = norvale::u8string(destination.string());
      settings.failures = &failures;
      char written[kRecRecoveredPathSize] = {};
      status = fs->ops.recover_node(fs, volumes[0].key, volumes[0].subkey & 0xFF, &settings, written, sizeof written);
      out = destination / "Compressed";
    }
    EXPECT_EQ(sha256OfFile(image), before);
  }

  // The failures, each as "NAME: what was left out" (or "NAME: partial", or "NAME: not
  // recovered" for a file of which nothing was kept), sorted.
  std::vector<std::string> failed() const {
    std::vector<std::string> names;
    for (const RecoverFailure& f : failures.listed)
      names.push_back(stdfs::path(f.path).filename().string() + ": " +
                      (f.partial ? "partial" : f.left_out.empty() ? "not recovered" : f.left_out));
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Bytes a file takes on its file system: its holes take none.
int64_t allocated(const stdfs::path& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

bool allZeros(const std::string& bytes) { return bytes.find_first_not_of('\0') == std::string::npos; }

// A sound file whose zlib resource fork holds incompressible chunks and, every sixteenth, a
// chunk of zeros is decoded a piece at a time to its whole content, the zeros left as holes;
// a compressed file of the sparse kind is listed with its header's size and recovered as that
// many zeros, all of it a hole.
TEST(HfsCompressedRecovery, ForksDecodeInPiecesAndZerosBecomeHoles) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
  registerScanners();
  {
    testing_support::TempDir dir;
    const CompressedVolume v(dir, "bigfork", "2");
    ASSERT_EQ(v.status, 0) << testing::PrintToString(v.failed());
    const stdfs::path file = v.out / "sound.aiff";
    // 2 MiB of fork: 31 stored chunks and two of zeros.
    constexpr int64_t kSize = 33 * 65536;
    EXPECT_EQ(v.listed.at("/0/sound.aiff"), kSize);
    const std::string bytes = testing_support::readFile(file);
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), kSize);
    EXPECT_TRUE(allZeros(bytes.substr(15 * 65536, 65536)));
    EXPECT_FALSE(allZeros(bytes.substr(14 * 65536, 65536)));
    const std::string key = testing_support::readFile(dir / "bigfork.img.key.json");
    EXPECT_NE(key.find(testing_support::sha256(bytes)), std::string::npos);
    EXPECT_LE(allocated(file), kSize - 2 * 65536) << "the chunks of zeros were written";
    // The resource fork held the compressed data: not copied beside the file.
    EXPECT_FALSE(stdfs::exists(v.out / "._sound.aiff"));
  }
  {
    testing_support::TempDir dir;
    const CompressedVolume v(dir, "sparse");
    ASSERT_EQ(v.status, 0) << testing::PrintToString(v.failed());
    EXPECT_EQ(v.listed.at("/0/empty.bin"), 1 << 20);
    const stdfs::path file = v.out / "empty.bin";
    const std::string bytes = testing_support::readFile(file);
    EXPECT_EQ(bytes.size(), 1u << 20);
    EXPECT_TRUE(allZeros(bytes));
    EXPECT_LT(allocated(file), 65536);
  }
}

// Resource forks that claim the blocks of another file's fork: the first file keeps them and is
// decoded (272 MiB of zeros, all holes); the others are not decoded from blocks that are not
// theirs, each reported as recovered without its resource fork.
TEST(HfsCompressedRecovery, ResourceForksOnAnotherForksBlocksAreReported) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
  registerScanners();
  testing_support::TempDir dir;
  const CompressedVolume v(dir, "shared", "4");
  EXPECT_NE(v.status, 0);
  EXPECT_EQ(v.failed(), (std::vector<std::string>{"shared01.aiff: resource fork", "shared02.aiff: resource fork",
                                                  "shared03.aiff: resource fork"}));
  EXPECT_EQ(v.failures.left_out, 3u);
  const stdfs::path first = v.out / "shared00.aiff";
  EXPECT_EQ(stdfs::file_size(first), 4352u * 65536);
  EXPECT_LT(allocated(first), 1 << 20);
  for (const char* name : {"shared01.aiff", "shared02.aiff", "shared03.aiff"})
    EXPECT_LT(allocated(v.out / name), 1 << 20) << name;
}

// A file of the image tool's answer key.
struct KeyFile {
  std::string name;
  int64_t size = 0;
  std::string sha256;
  bool whole = false;
  int64_t rsrcAt = -1;                              // where its own resource fork lies
  std::vector<std::pair<int64_t, int64_t>> chunks;  // (offset in the fork, length) of each
  std::vector<std::pair<uint64_t, uint64_t>> lost;  // the bytes a damaged file's copy lacks
  std::string keptSha256;                           // of that copy, those bytes zeros
};

std::map<std::string, KeyFile> readKey(const stdfs::path& image) {
  std::map<std::string, KeyFile> out;
  QFile file(QString::fromStdString(image.string() + ".key.json"));
  if (!file.open(QIODevice::ReadOnly)) return out;
  for (const QJsonValue& v : QJsonDocument::fromJson(file.readAll()).object()["files"].toArray()) {
    const QJsonObject o = v.toObject();
    KeyFile f;
    f.name = o["path"].toString().mid(1).toStdString();
    f.size = o["size"].toVariant().toLongLong();
    f.sha256 = o["sha256"].toString().toStdString();
    f.whole = o["whole"].toBool();
    if (o.contains("rsrc_at")) f.rsrcAt = o["rsrc_at"].toVariant().toLongLong();
    for (const QJsonValue& c : o["chunks"].toArray())
      f.chunks.push_back({c.toArray()[0].toVariant().toLongLong(), c.toArray()[1].toVariant().toLongLong()});
    for (const QJsonValue& r : o["lost"].toArray())
      f.lost.push_back({r.toArray()[0].toVariant().toULongLong(), r.toArray()[1].toVariant().toULongLong()});
    f.keptSha256 = o["kept_sha256"].toString().toStdString();
    out[f.name] = f;
  }
  return out;
}

// An HFS+ volume of sound compressed files beside damaged ones, written from the published
// layout: a first zlib chunk that inflates to 100 KiB or 8 MiB (its bytes would shift every
// later chunk's, so only its own 64 KiB share is lost), resource forks of 16 blocks whose records claim 2^28, 2^31, 2^32 and 2^62
// bytes and one of a block claiming 1 TiB (each holding its file's sound 1 MiB), and a
// resource fork on another file's data blocks (which hold a valid compressed fork). Quick and
// deep scans list every file; recovery writes the sound ones byte for byte and names every
// damaged one as not recovered whole: what decoded is kept as a partial copy (the forks that
// claim too much decode whole from their blocks; a chunk that inflates past its share is
// zeros over that share, named with its range, the chunks after it decoded; a table of fewer
// chunks than the size needs leaves the file at its size, the bytes no chunk gives zeros and
// named; a header that claims more than the volume holds is filled out only as far as its
// table's chunks could reach), and the fork on another's blocks is left out. The data file
// keeps its blocks.
TEST(HfsCompressedRecovery, DamagedCompressedFilesAreListedAndNamedNotWhole) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
  registerScanners();
  testing_support::TempDir dir;
  const stdfs::path image = compressedImage(dir.path(), "damaged");
  ASSERT_FALSE(image.empty());
  const std::map<std::string, KeyFile> key = readKey(image);
  ASSERT_EQ(key.size(), 14u);
  const CompressedVolume v(dir.path(), image, image);
  EXPECT_NE(v.status, 0);
  for (const auto& [name, file] : key) {
    ASSERT_EQ(v.listed.count("/0/" + name), 1u) << name << " is not listed";
    EXPECT_EQ(v.listed.at("/0/" + name), file.size) << name;
  }
  EXPECT_EQ(v.failed(), (std::vector<std::string>{
                            "borrower.bin: resource fork", "claims1t (incomplete).bin: partial",
                            "claims256m (incomplete).bin: partial", "claims2g (incomplete).bin: partial",
                            "claims4e (incomplete).bin: partial", "claims4g (incomplete).bin: partial",
                            "fewchunks (incomplete).bin: partial", "fewchunks4g (incomplete).bin: partial",
                            "inflates100k (incomplete).bin: partial",
                            "inflates8m (incomplete).bin: partial", "onechunk (incomplete).bin: partial"}));
  for (const char* name : {"sound.bin", "sound-lzvn.bin", "holder.bin"})
    EXPECT_EQ(sha256OfFile(v.out / name), key.at(name).sha256) << name;
  for (const char* name : {"claims256m", "claims2g", "claims4g", "claims4e", "claims1t"}) {
    EXPECT_FALSE(stdfs::exists(v.out / (std::string(name) + ".bin"))) << name;
    EXPECT_EQ(sha256OfFile(v.out / (std::string(name) + " (incomplete).bin")), key.at(std::string(name) + ".bin").sha256)
        << name;
  }
  // The files that lack bytes: kept at their size, those bytes zeros and named.
  for (const char* name : {"inflates100k", "inflates8m", "onechunk", "fewchunks"}) {
    const KeyFile& file = key.at(std::string(name) + ".bin");
    ASSERT_FALSE(file.lost.empty()) << name;
    EXPECT_FALSE(stdfs::exists(v.out / (std::string(name) + ".bin"))) << name;
    const stdfs::path kept = v.out / (std::string(name) + " (incomplete).bin");
    EXPECT_EQ(static_cast<int64_t>(stdfs::file_size(kept)), file.size) << name;
    EXPECT_EQ(sha256OfFile(kept), file.keptSha256) << name;
    const auto listed = std::find_if(v.failures.listed.begin(), v.failures.listed.end(),
                                     [&](const RecoverFailure& f) { return f.path == kept.string(); });
    ASSERT_NE(listed, v.failures.listed.end()) << name;
    EXPECT_EQ(listed->unreadable, file.lost) << name;
  }
  {
    // Its header claims more than the volume holds: kept as far as its table's two chunks reach.
    const KeyFile& file = key.at("fewchunks4g.bin");
    const stdfs::path kept = v.out / "fewchunks4g (incomplete).bin";
    EXPECT_EQ(stdfs::file_size(kept), 2u * 65536);
    EXPECT_EQ(sha256OfFile(kept), file.keptSha256);
    const auto listed = std::find_if(v.failures.listed.begin(), v.failures.listed.end(),
                                     [&](const RecoverFailure& f) { return f.path == kept.string(); });
    ASSERT_NE(listed, v.failures.listed.end());
    EXPECT_EQ(listed->unreadable, file.lost);
  }
  EXPECT_NE(sha256OfFile(v.out / "borrower.bin"), key.at("borrower.bin").sha256);

  // The deep scan lists them all too.
  const std::string before = sha256OfFile(image);
  {
    Workspace workspace(dir.path() / "deep");
    DeepScan scan(image, workspace.get());
    std::set<std::string> names;
    for (const auto& [path, node] : scan.nodes(FS_TYPE_HFS)) names.insert(stdfs::path(path).filename().string());
    for (const auto& [name, file] : key) EXPECT_EQ(names.count(name), 1u) << name << " is not listed by the deep scan";
  }
  EXPECT_EQ(sha256OfFile(image), before);
}

// A compressed file whose resource fork holds an unreadable sector, in its second chunk, on a
// drive the FUSE program serves: the file is written at its full size with only that chunk's
// 64 KiB as zeros, named as incomplete and listed with that range; every other chunk is decoded
// byte for byte, and the bad sector is asked of the drive once on its own.
TEST(HfsCompressedRecovery, AnUnreadableChunkCostsOnlyTheBytesItDecodesTo) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  registerScanners();
  testing_support::TempDir dir;
  const stdfs::path image = compressedImage(dir.path(), "damaged");
  ASSERT_FALSE(image.empty());
  const KeyFile sound = readKey(image)["sound.bin"];
  ASSERT_EQ(sound.chunks.size(), 3u);
  ASSERT_GT(sound.rsrcAt, 0);
  // A sector in the middle of the second chunk (a stored one of 64 KiB).
  const int64_t bad = (sound.rsrcAt + sound.chunks[1].first + sound.chunks[1].second / 2) / 512 * 512;
  std::string whole;
  {
    const CompressedVolume v(dir.path() / "sound", image, image);
    whole = testing_support::readFile(v.out / "sound.bin");
  }
  ASSERT_EQ(testing_support::sha256(whole), sound.sha256);
  FaultyFuse fuse(dir.path(), image, {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
  ASSERT_TRUE(fuse.ready());
  const CompressedVolume v(dir.path() / "served", image, fuse.file());
  EXPECT_NE(v.status, 0);
  const stdfs::path kept = v.out / "sound (incomplete).bin";
  EXPECT_FALSE(stdfs::exists(v.out / "sound.bin"));
  const std::string bytes = testing_support::readFile(kept);
  ASSERT_EQ(bytes.size(), whole.size());
  EXPECT_TRUE(allZeros(bytes.substr(65536, 65536)));
  EXPECT_TRUE(bytes.substr(0, 65536) == whole.substr(0, 65536));
  EXPECT_TRUE(bytes.substr(131072) == whole.substr(131072));
  const auto listed = std::find_if(v.failures.listed.begin(), v.failures.listed.end(),
                                   [&](const RecoverFailure& f) { return f.path == kept.string(); });
  ASSERT_NE(listed, v.failures.listed.end()) << testing::PrintToString(v.failed());
  EXPECT_TRUE(listed->partial);
  EXPECT_EQ(listed->unreadable, (std::vector<std::pair<uint64_t, uint64_t>>{{65536, 131072}}));
  int alone = 0;
  for (const auto& [offset, size] : fuse.failedReads()) {
    EXPECT_TRUE(offset <= bad && bad < offset + size) << offset << "+" << size;
    alone += offset == bad && size == 512;
  }
  EXPECT_EQ(alone, 1);
}

// Two files of more than eight extents (12 and 20 runs) beside a plain one, on a volume whose
// one extents-overflow leaf holds their other extents, that leaf's first sector failing on a
// drive the FUSE program serves: the scan names the node and the forks that needed it; each
// file is written at its listed size, the blocks its catalog record gives in place and the
// rest zeros, kept as incomplete with that range; the plain file comes back as from the intact
// volume, the bad sector is asked of the drive once on its own, and the source keeps its bytes.
TEST(HfsRecovery, AnUnreadableExtentsOverflowNodeCostsOnlyTheExtentsItHeld) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  registerScanners();
  testing_support::TempDir dir;
  const stdfs::path image = dir / "fragmented.img";
  // 492,519 bytes in 12 runs (121 blocks, 81 in the first eight runs) and 327,685 in 20 (81
  // blocks, 33 in the first eight).
  ASSERT_EQ(testing_support::runCommand(
                "python3 -c \"import sys; sys.path.insert(0, sys.argv[1]); import hfsplus_bench_image as h\n"
                "def data(n, seed): return bytes((i * 7 + i // 251 + seed) & 255 for i in range(n))\n"
                "h.write_volume(sys.argv[2], 'Compressed', ["
                "{'id': 16, 'parent': 2, 'name': 'twelve.bin', 'dir': False, 'data': data(492519, 1), 'runs': 12},"
                "{'id': 17, 'parent': 2, 'name': 'twenty.bin', 'dir': False, 'data': data(327685, 2), 'runs': 20},"
                "{'id': 18, 'parent': 2, 'name': 'plain.txt', 'dir': False, 'data': data(9000, 3)}])\" '" +
                (testing_support::sourceDir() / "bench").string() + "' '" + image.string() + "'"),
            0);
  const std::string before = sha256OfFile(image);
  // The extents-overflow file's first block (the volume header's record of it), and its node 1.
  const std::string header = testing_support::readFile(image).substr(1024, 512);
  const int64_t extentsFile =
      int64_t{read_be32(reinterpret_cast<const uint8_t*>(header.data()) + 192 + 16)} * 4096;
  const int64_t bad = extentsFile + 4096;

  std::map<std::string, std::string> intact;
  {
    const CompressedVolume v(dir.path() / "intact", image, image);
    ASSERT_EQ(v.status, 0) << testing::PrintToString(v.failed());
    intact = testing_support::filesBelow(v.out);
  }
  ASSERT_EQ(intact.at("/twelve.bin").size(), 492519u);
  ASSERT_EQ(intact.at("/twenty.bin").size(), 327685u);

  FaultyFuse fuse(dir.path(), image, {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
  ASSERT_TRUE(fuse.ready());
  std::unique_ptr<CompressedVolume> v;
  const std::string log =
      testing_support::logOf([&] { v = std::make_unique<CompressedVolume>(dir.path() / "served", image, fuse.file()); });
  EXPECT_NE(v->status, 0);
  EXPECT_NE(log.find("HFS+: extents-overflow node 1 of \"/Compressed\" could not be read: the read at byte " +
                     std::to_string(bad) + " failed; the overflow extents it and the leaves after it hold are not "
                     "read: the 2 forks that continue past their first eight extents (of \"twelve.bin\", "
                     "\"twenty.bin\") are recovered at their full size"),
            std::string::npos)
      << log;
  EXPECT_EQ(v->listed.at("/0/twelve.bin"), 492519);
  EXPECT_EQ(v->listed.at("/0/twenty.bin"), 327685);
  const std::map<std::string, std::string> served = testing_support::filesBelow(v->out);
  EXPECT_EQ(served.at("/plain.txt"), intact.at("/plain.txt"));
  EXPECT_EQ(served.count("/twelve.bin") + served.count("/twenty.bin"), 0u) << "a file kept its plain name";
  const struct {
    const char* name;
    const char* kept;
    uint64_t placed;  // the bytes of its first eight extents
  } files[] = {{"twelve.bin", "twelve (incomplete).bin", 331776}, {"twenty.bin", "twenty (incomplete).bin", 135168}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string& whole = intact.at(std::string("/") + f.name);
    ASSERT_EQ(served.count(std::string("/") + f.kept), 1u);
    const std::string& copy = served.at(std::string("/") + f.kept);
    ASSERT_EQ(copy.size(), whole.size());
    EXPECT_TRUE(copy.substr(0, f.placed) == whole.substr(0, f.placed));
    EXPECT_TRUE(allZeros(copy.substr(f.placed)));
    const auto listed = std::find_if(v->failures.listed.begin(), v->failures.listed.end(),
                                     [&](const RecoverFailure& r) { return r.path == (v->out / f.kept).string(); });
    ASSERT_NE(listed, v->failures.listed.end()) << testing::PrintToString(v->failed());
    EXPECT_TRUE(listed->partial);
    EXPECT_EQ(listed->unreadable, (std::vector<std::pair<uint64_t, uint64_t>>{{f.placed, whole.size()}}));
  }
  EXPECT_EQ(v->failures.listed.size(), 2u) << testing::PrintToString(v->failed());
  // The bad sector was asked of the drive on its own once.
  const auto failed = fuse.failedReads();
  EXPECT_EQ(std::count(failed.begin(), failed.end(), std::pair<long long, long long>(bad, 512)), 1)
      << testing::PrintToString(failed);
  v.reset();
  EXPECT_EQ(sha256OfFile(image), before);
}

// Small volumes with one stretch of the metadata the drive fails, each recovered whole and then
// served through the FUSE program with that stretch failing: every file of the whole run comes
// back under its own name with its very bytes, or is absent and named in the failure list (as
// listed); no other bytes ever stand under a file's plain name. The source keeps its bytes.
// - The attributes leaves unreadable: the compressed files' compression attributes are gone with
//   them, and an empty data fork is not their content.
// - A damaged catalog holding two files of one name, the sector of the one the whole run names
//   so failing: its thread record still names it, and the other file does not take its name.
// - Two compressed files of one name, the resource fork's first sector of the one the whole run
//   names so failing: nothing of it decodes, and the other file does not take its name.
TEST(HfsRecovery, AFileWhoseRecordsTheDriveFailsIsNamedNotReplaced) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  registerScanners();
  // The volume's files, as entries and attributes of the bench image writers; "bad" is the
  // stretch [first, end) that fails, from the image's bytes.
  const std::string volume =
      "import sys, zlib; sys.path.insert(0, sys.argv[1]); import hfsplus_bench_image as h\n"
      "import hfsplus_compressed_image as c\n"
      "def text(n, seed): return bytes(65 + (i * 7 + seed) % 26 for i in range(n))\n"
      "entries = [{'id': 16, 'parent': 2, 'name': 'packed.txt', 'dir': False, 'data': b'', 'flags': c.UF_COMPRESSED},"
      "{'id': 17, 'parent': 2, 'name': 'plain.txt', 'dir': False, 'data': text(1500, 3)},"
      "{'id': 18, 'parent': 2, 'name': 'squeezed.txt', 'dir': False, 'data': b'', 'flags': c.UF_COMPRESSED}]\n"
      "attributes = [{'id': 16, 'name': 'com.apple.decmpfs', 'inline': c.decmpfs(3, 1200, zlib.compress(text(1200, 1)))},"
      "{'id': 18, 'name': 'com.apple.decmpfs', 'inline': c.decmpfs(3, 900, zlib.compress(text(900, 2)))}]\n";
  const auto be32 = [](const std::string& bytes, size_t at) {
    return int64_t{read_be32(reinterpret_cast<const uint8_t*>(bytes.data()) + at)};
  };
  const struct {
    const char* name;
    std::string script;  // writes the volume to sys.argv[2]
    std::function<std::pair<int64_t, int64_t>(const std::string&)> bad;
    std::vector<std::string> failed;
    std::string logged;  // a line of the log that names the loss
  } cases[] = {
      {"attributes leaves", volume + "h.write_volume(sys.argv[2], 'Compressed', entries, attributes=attributes)\n",
       [&](const std::string& bytes) {
         // The attributes file past its header node.
         const int64_t first = be32(bytes, 1024 + 352 + 16) * 4096;
         const int64_t nodeSize = int64_t{read_be16(reinterpret_cast<const uint8_t*>(bytes.data()) + first + 32)};
         return std::make_pair(first + nodeSize, first + be32(bytes, 1024 + 352 + 20) * 4096);
       },
       {"packed.txt: not recovered", "squeezed.txt: not recovered"},
       "/packed.txt\": it is compressed, and its compression attribute (\"com.apple.decmpfs\") could "
       "not be read from the attributes file; not recovered"},
      {"the record of one of two files of one name",
       "import sys; sys.path.insert(0, sys.argv[1]); import hfsplus_bench_image as h\n"
       "def text(n, seed): return bytes(65 + (i * 7 + seed) % 26 for i in range(n))\n"
       "h.write_volume(sys.argv[2], 'Compressed', [{'id': 16, 'parent': 2, 'name': 'plain.txt', 'dir': False, "
       "'data': text(1500, 3)}, {'id': 17, 'parent': 2, 'name': 'twin.txt', 'dir': False, 'data': text(900, 4)}, "
       "{'id': 18, 'parent': 2, 'name': 'twin.txt', 'dir': False, 'data': text(700, 5)}, "
       "{'id': 19, 'parent': 2, 'name': 'b.txt', 'dir': False, 'data': text(100, 6)}, "
       "{'id': 20, 'parent': 2, 'name': 'c.txt', 'dir': False, 'data': text(100, 7)}])\n",
       [&](const std::string& bytes) {
         // The sector where the catalog record of the larger twin (id 17, which the whole run
         // gives the plain name) begins, past its leaf's first sector, the other twin's record
         // wholly in the next: its key, then the record's type and, 8 bytes in, its id.
         const std::string name("\0t\0w\0i\0n\0.\0t\0x\0t", 16);
         for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
           const size_t end = at + name.size();
           if (end + 12 <= bytes.size() && bytes.compare(end, 2, std::string("\0\2", 2)) == 0 && be32(bytes, end + 8) == 17)
             return std::make_pair(int64_t(at - 8) / 512 * 512, int64_t(at - 8) / 512 * 512 + 512);
         }
         return std::make_pair(int64_t{0}, int64_t{0});
       },
       {"twin.txt: not recovered"},
       "/twin.txt\" could not be read (its thread record names it)"},
      {"the resource fork of one of two compressed files of one name",
       volume +
           "entries = [{'id': 16, 'parent': 2, 'name': 'zlib4.txt', 'dir': False, 'data': b'', 'flags': c.UF_COMPRESSED,"
           " 'rsrc': c.zlib_fork([zlib.compress(text(1500, 1))])}, {'id': 17, 'parent': 2, 'name': 'zlib4.txt',"
           " 'dir': False, 'data': b'', 'flags': c.UF_COMPRESSED}, {'id': 18, 'parent': 2, 'name': 'plain.txt',"
           " 'dir': False, 'data': text(1500, 3)}]\n"
           "attributes = [{'id': 16, 'name': 'com.apple.decmpfs', 'inline': c.decmpfs(4, 1500)},"
           "{'id': 17, 'name': 'com.apple.decmpfs', 'inline': c.decmpfs(3, 1200, zlib.compress(text(1200, 2)))}]\n"
           "h.write_volume(sys.argv[2], 'Compressed', entries, attributes=attributes)\n",
       [&](const std::string& bytes) {
         // The block that starts with the resource fork's header: its data at 0x100, its
         // attributes' length 0x32.
         for (size_t at = 0; at + 16 <= bytes.size(); at += 4096)
           if (be32(bytes, at) == 0x100 && be32(bytes, at + 12) == 0x32)
             return std::make_pair(int64_t(at), int64_t(at) + 512);
         return std::make_pair(int64_t{0}, int64_t{0});
       },
       {"zlib4.txt: not recovered"},
       "/zlib4.txt\": 0 bytes decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const stdfs::path image = dir / "volume.img";
    ASSERT_EQ(testing_support::runCommand("python3 -c \"" + c.script + "\" '" +
                                          (testing_support::sourceDir() / "bench").string() + "' '" + image.string() +
                                          "'"),
              0);
    const std::string before = sha256OfFile(image);
    std::map<std::string, std::string> intact;
    {
      const CompressedVolume v(dir.path() / "intact", image, image);
      ASSERT_EQ(v.status, 0) << testing::PrintToString(v.failed());
      intact = testing_support::filesBelow(v.out);
    }
    const auto [first, end] = c.bad(testing_support::readFile(image));
    ASSERT_LT(first, end);
    FaultyFuse fuse(dir.path(), image, {"--bad", std::to_string(first) + ":" + std::to_string(end)});
    ASSERT_TRUE(fuse.ready());
    std::unique_ptr<CompressedVolume> v;
    const std::string log =
        testing_support::logOf([&] { v = std::make_unique<CompressedVolume>(dir.path() / "served", image, fuse.file()); });
    EXPECT_NE(v->status, 0);
    EXPECT_EQ(v->failed(), c.failed);
    const std::map<std::string, std::string> served = testing_support::filesBelow(v->out);
    for (const auto& [path, bytes] : intact) {
      const auto there = served.find(path);
      const std::string named = stdfs::path(path).filename().string() + ": not recovered";
      // Missing: named as not recovered, or not found by the scan, which named the loss.
      if (there == served.end())
        EXPECT_TRUE(std::find(c.failed.begin(), c.failed.end(), named) != c.failed.end() ||
                    v->listed.count("/0" + path) == 0)
            << path << " is missing";
      else
        EXPECT_TRUE(there->second == bytes) << path << " holds " << there->second.size() << " other bytes";
    }
    for (const std::string& f : c.failed)
      EXPECT_EQ(served.count("/" + f.substr(0, f.find(':'))), 0u) << f;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    v.reset();
    EXPECT_EQ(sha256OfFile(image), before);
  }
}

// Fork-data attributes whose forks cannot be read (4 GiB or 60 MiB claimed over one block, an
// extent past or across the volume's end) are kept by the scan as damage: their files are
// written and reported as recovered without them, as attributes on another's blocks are.
TEST(HfsCompressedRecovery, UnreadableAttributesAreReportedNotDropped) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
  registerScanners();
  testing_support::TempDir dir;
  const CompressedVolume v(dir, "attrs");
  EXPECT_NE(v.status, 0);
  const std::string lacks = ": attribute \"org.example.value\"";
  EXPECT_EQ(v.failed(), (std::vector<std::string>{"acrossend" + lacks, "claims4g" + lacks, "claims60m" + lacks,
                                                  "pastend" + lacks}));
  for (const char* name : {"acrossend", "claims4g", "claims60m", "pastend", "fine"})
    EXPECT_EQ(testing_support::readFile(v.out / name), std::string("the file ") + name + "\n") << name;
}

// A fork-data attribute with one sector the drive cannot give, the volume served through the
// FUSE program: the file keeps its name and its data, the attribute its full length with only
// that sector's bytes as zeros, and the failure list names the attribute and its range.
TEST(HfsCompressedRecovery, AnAttributeWithAnUnreadableSectorLosesOnlyIt) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  registerScanners();
  testing_support::TempDir dir;
  const stdfs::path image = compressedImage(dir.path(), "attrs");
  ASSERT_FALSE(image.empty());
  std::string value;
  while (value.size() < 1400) value += "a whole value\n";
  // The value's second sector: the only sector of the image that starts with its bytes.
  const std::string bytes = testing_support::readFile(image);
  int64_t bad = -1;
  for (size_t at = 0; at + 512 <= bytes.size(); at += 512) {
    if (bytes.compare(at, 512, value, 512, 512) != 0) continue;
    ASSERT_LT(bad, 0) << "the value's sector is not one of a kind";
    bad = static_cast<int64_t>(at);
  }
  ASSERT_GE(bad, 0);
  FaultyFuse fuse(dir.path(), image, {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
  ASSERT_TRUE(fuse.ready());
  const CompressedVolume v(dir.path() / "served", image, fuse.file());
  EXPECT_NE(v.status, 0);
  const std::string lacks = ": attribute \"org.example.value\"";
  EXPECT_EQ(v.failed(), (std::vector<std::string>{"acrossend" + lacks, "claims4g" + lacks, "claims60m" + lacks,
                                                  "fine: the unreadable bytes 512 to 1023 of its attribute \"org.example.value\"",
                                                  "pastend" + lacks}));
  const stdfs::path fine = v.out / "fine";
  EXPECT_EQ(testing_support::readFile(fine), "the file fine\n");
  std::string expected = value;
  std::fill(expected.begin() + 512, expected.begin() + 1024, '\0');
  std::string kept(value.size() + 1, '\0');
  const ssize_t got = getxattr(fine.c_str(), "user.org.example.value", kept.data(), kept.size());
  if (got >= 0) {
    kept.resize(static_cast<size_t>(got));
  } else {
    // A destination without attributes: the companion beside the file holds it.
    const auto parsed = testing_support::parseAppleDouble(testing_support::readFile(v.out / "._fine"));
    ASSERT_TRUE(parsed && parsed->attributes.count("org.example.value"));
    kept = parsed->attributes.at("org.example.value");
  }
  EXPECT_EQ(kept, expected);
}

// The attribute list the inspector shows names each value's whole length and holds only its
// first bytes: a file that claims forty values of 1 MiB, all on the same blocks (the volume is
// 17 MiB), costs forty heads, not 40 MiB.
TEST(HfsAttributeList, EachValueIsListedWithItsLengthAndOnlyItsHead) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
  registerScanners();
  testing_support::TempDir dir;
  const stdfs::path image = dir / "shared.img";
  ASSERT_EQ(testing_support::runCommand("python3 '" +
                                        (testing_support::sourceDir() / "bench/hfsplus_xattr_image.py").string() +
                                        "' '" + image.string() + "' shared 40 1 >/dev/null"),
            0);
  // The first value's bytes, which every attribute's blocks hold: a line naming the value
  // and the block, repeated over each 4 KiB block.
  std::string head;
  for (int block = 0; head.size() < kFsExtAttrHeadBytes; ++block) {
    const std::string line = "attribute 0 block " + std::to_string(block) + "\n";
    std::string bytes;
    while (bytes.size() < 4096) bytes += line;
    head += bytes.substr(0, 4096);
  }
  head.resize(kFsExtAttrHeadBytes);
  const std::string before = sha256OfFile(image);
  {
    Workspace workspace(dir.path());
    QuickScan scan(image, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    const auto nodes = scan.nodes(FS_TYPE_HFS);
    const auto it = nodes.find("/0/attributed");
    ASSERT_NE(it, nodes.end());
    DynArray* array = fs_ext_attrs(it->second.fs, it->second.info.key, it->second.info.subkey & 0xFF);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->elem_size, static_cast<int32_t>(sizeof(FsExtAttr)));
    std::vector<std::string> names;
    auto* records = static_cast<FsExtAttr*>(array->data);
    for (int32_t i = 0; i < array->count; ++i) {
      const FsExtAttr& r = records[i];
      names.push_back(r.name ? r.name : "");
      EXPECT_EQ(r.size, uint64_t{1} << 20) << names.back();
      EXPECT_EQ(r.length, kFsExtAttrHeadBytes) << names.back();
      EXPECT_TRUE(r.data && std::string(reinterpret_cast<const char*>(r.data), r.length) == head) << names.back();
      std::free(r.name);
      std::free(r.data);
    }
    dynarray_free(array);
    EXPECT_EQ(names.size(), 40u);
    EXPECT_EQ(names.empty() ? "" : names.front(), "org.example.large00");
  }
  EXPECT_EQ(sha256OfFile(image), before);
}

}  // namespace
