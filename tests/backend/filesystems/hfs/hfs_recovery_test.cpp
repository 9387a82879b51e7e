// Recovery of HFS+ files through the scan store, on a generated volume whose one text file is
// transparently compressed (its data fork empty, its content in its compression attribute).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/scan_store/catalog/catalog_recovery.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/recovered_naming.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace fs_testing;
using testing_support::sha256OfFile;

constexpr const char* kDigest = "02a2a6af2f1ecf4720d7d49d640f0d0a269a7ec733e41973bdd34f09dad0e252";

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

}  // namespace
