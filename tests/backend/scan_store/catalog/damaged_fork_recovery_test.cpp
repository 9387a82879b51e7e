// A file whose resource fork or named stream holds one sector a failing drive cannot give,
// served through the project's FUSE program, scanned and recovered with the rest of its
// volume: the file's data come back whole under its own name, the fork or stream at its full
// length with only that sector's bytes as the fill, the failure list names the fork or stream
// and its byte range, every other file comes back byte for byte, and the source keeps its
// bytes. Where the data lose a sector too, the fork is kept so beside their partial copy.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/scan_store/apple_double.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/dynarray.h"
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

constexpr int64_t kSector = 512;

struct Row {
  const char* name;
  const char* fixture;
  int32_t type;
  const char* path;    // of the file, below the volume folder ("/0" the first volume's)
  const char* stream;  // the named stream; null: the resource fork
  int64_t at;          // the fork's or stream's byte whose sector the drive cannot give
  int64_t dataAt = -1;  // and the data's, whose copy is then kept as a partial one
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    // Both forks: the data fork stays whole under the file's own name.
    {"MFS", "images/mfs-400k.img.gz", FS_TYPE_MFS, "/0/Candle Letter", nullptr, 512},
    // The fork's last sector, which it fills only in part.
    {"MFSforkEnd", "images/mfs-400k.img.gz", FS_TYPE_MFS, "/0/Fern Tool", nullptr, 22528},
    {"HFS", "images/hfs.img.gz", FS_TYPE_HFS, "/0/School/Crystal Note", nullptr, 1024},
    // A sector of each fork: the partial copy of the data keeps the fork beside it, and its
    // one entry names the ranges of both.
    {"MFSbothForks", "images/mfs-400k.img.gz", FS_TYPE_MFS, "/0/Candle Letter", nullptr, 512, 4096},
    {"HFSbothForks", "images/hfs.img.gz", FS_TYPE_HFS, "/0/School/Crystal Note", nullptr, 1024, 0},
    {"NTFSstream", "images/ntfs.img.gz", FS_TYPE_NTFS, "/0/Photos/Monsoon/2009/Q4/shadow-jasmine.txt", "lemon-notes",
     1024},
};

// The fork (or stream) of a recovered file: the attribute on it, or the AppleDouble companion
// (the stream's file) beside it when the destination keeps no attribute; with where the
// bytes lie when they are a file of their own.
std::string sideBytes(const stdfs::path& file, const Row& row, stdfs::path* ownFile) {
  const std::string attribute = std::string("user.") + (row.stream ? row.stream : kRecXattrResourceFork);
  const ssize_t size = getxattr(file.c_str(), attribute.c_str(), nullptr, 0);
  if (size >= 0) {
    std::string value(static_cast<size_t>(size), '\0');
    if (getxattr(file.c_str(), attribute.c_str(), value.data(), value.size()) != size) return {};
    return value;
  }
  if (row.stream) {
    *ownFile = file.parent_path() / sanitize_file_name((file.filename().string() + ":" + row.stream).c_str(), 255);
    return testing_support::readFile(*ownFile);
  }
  *ownFile = file.parent_path() / (kRecAppleDoublePrefix + file.filename().string());
  const auto parsed = testing_support::parseAppleDouble(testing_support::readFile(*ownFile));
  return parsed && parsed->fork ? *parsed->fork : std::string();
}

class DamagedForkRecovery : public testing::TestWithParam<Row> {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    registerScanners();
  }
  TempDir dir_;
};

TEST_P(DamagedForkRecovery, AForkWithAnUnreadableSectorIsKeptWholeButForIt) {
  const Row& c = GetParam();
  const stdfs::path& folder = dir_.path();
  const stdfs::path image = testing_support::gunzipFixture(c.fixture, folder, "volume");
  REQUIRE_FIXTURE(!image.empty(), c.fixture);
  const std::string before = testing_support::sha256OfFile(image);

  // The intact volume: its copies, and the fork's bytes.
  std::map<std::string, std::string> intact;
  std::string recovered;  // the file's path below the destination
  {
    Workspace workspace(folder / "intact-scan");
    QuickScan scan(image, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    const std::map<std::string, FoundNode> nodes = scan.nodes(c.type);
    const auto found = nodes.find(c.path);
    ASSERT_NE(found, nodes.end()) << c.path;
    recovered = "/" + found->second.volume + found->second.path;
    RecoverFailures failures;
    ASSERT_EQ(recoverWholeTree(scan.fs(c.type), folder / "intact", &failures), 0);
    ASSERT_EQ(failures.count, 0u);
    intact = testing_support::filesBelow(folder / "intact");
  }
  // Recovery puts the volume's folder below a folder of the source's own.
  std::string at;
  for (const auto& [p, bytes] : intact) {
    if (p.size() < recovered.size() || p.compare(p.size() - recovered.size(), recovered.size(), recovered) != 0)
      continue;
    EXPECT_TRUE(at.empty()) << "recovered twice: " << at << " and " << p;
    at = p;
  }
  ASSERT_FALSE(at.empty()) << recovered;
  recovered = at;
  stdfs::path intactOwn;
  const std::string whole = sideBytes(folder / "intact" / recovered.substr(1), c, &intactOwn);
  ASSERT_GT(static_cast<int64_t>(whole.size()), c.at);
  const int64_t end = std::min<int64_t>(c.at + kSector, static_cast<int64_t>(whole.size()));

  // Where a sector lies: the only sector of the image that starts with its bytes.
  const std::string volume = testing_support::readFile(image);
  const auto sectorOf = [&volume](const std::string& held) {
    int64_t found = -1;
    for (int64_t at = 0; at + kSector <= static_cast<int64_t>(volume.size()); at += kSector) {
      if (volume.compare(static_cast<size_t>(at), held.size(), held) != 0) continue;
      if (found >= 0) return int64_t{-2};
      found = at;
    }
    return found;
  };
  const int64_t bad = sectorOf(whole.substr(static_cast<size_t>(c.at), static_cast<size_t>(end - c.at)));
  ASSERT_GE(bad, 0) << "the fork's sector is not one of a kind in the image";
  std::vector<std::string> served = {"--bad", std::to_string(bad) + ":" + std::to_string(bad + kSector)};
  const std::string& data = intact.at(recovered);
  const int64_t dataEnd = std::min<int64_t>(c.dataAt + kSector, static_cast<int64_t>(data.size()));
  // The copy the damaged run keeps: the partial one when the data lose a sector too.
  std::string copyAt = recovered;
  if (c.dataAt >= 0) {
    ASSERT_LT(c.dataAt, static_cast<int64_t>(data.size()));
    const int64_t dataBad = sectorOf(data.substr(static_cast<size_t>(c.dataAt), static_cast<size_t>(dataEnd - c.dataAt)));
    ASSERT_GE(dataBad, 0) << "the data's sector is not one of a kind in the image";
    served.insert(served.end(), {"--bad", std::to_string(dataBad) + ":" + std::to_string(dataBad + kSector)});
    const size_t slash = recovered.rfind('/') + 1;
    copyAt = recovered.substr(0, slash) + incomplete_file_name(recovered.substr(slash), 0);
  }

  std::map<std::string, std::string> damaged;
  RecoverFailures failures;
  int status = 0;
  std::string log;
  {
    FaultyFuse fuse(folder, image, served);
    ASSERT_TRUE(fuse.ready());
    Workspace workspace(folder / "served-scan");
    QuickScan scan(fuse.file(), workspace.get());
    ASSERT_EQ(scan.status(), 0);
    log = testing_support::logOf([&] { status = recoverWholeTree(scan.fs(c.type), folder / "damaged", &failures); });
    const auto failed = fuse.failedReads();
    EXPECT_EQ(std::count(failed.begin(), failed.end(), std::pair<long long, long long>(bad, kSector)), 1)
        << testing::PrintToString(failed);
    damaged = testing_support::filesBelow(folder / "damaged");
    clear_errors();
  }

  // The file under its own name, its data whole (or its partial copy, the fill over the
  // data's unreadable bytes only); the one failure names the fork and range (and the data's).
  EXPECT_NE(status, 0);
  ASSERT_EQ(failures.count, 1u);
  ASSERT_EQ(failures.listed.size(), 1u);
  const RecoverFailure& failure = failures.listed[0];
  EXPECT_EQ(failure.partial, c.dataAt >= 0);
  EXPECT_EQ(failure.path, (folder / "damaged").string() + copyAt);
  const std::string named = "bytes " + std::to_string(c.at) + " to " + std::to_string(end - 1);
  const std::string what = c.stream ? std::string("stream \"") + c.stream + "\"" : std::string("resource fork");
  EXPECT_EQ(failure.left_out, "the unreadable " + named + " of its " + what);
  EXPECT_NE(log.find("Unreadable " + named + " of the "), std::string::npos) << log;
  std::string dataWanted = data;
  if (c.dataAt >= 0) {
    const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
        {static_cast<uint64_t>(c.dataAt), static_cast<uint64_t>(dataEnd)}};
    EXPECT_EQ(failure.unreadable, ranges);
    std::fill(dataWanted.begin() + c.dataAt, dataWanted.begin() + dataEnd, static_cast<char>(kUnreadableFillByte));
    ASSERT_NE(dataWanted, data);
  }
  ASSERT_EQ(damaged.count(copyAt), 1u) << copyAt;
  EXPECT_TRUE(damaged.at(copyAt) == dataWanted) << "the data fork differs";

  // The fork at its full length, the fill over its unreadable bytes only.
  stdfs::path damagedOwn;
  const std::string copy = sideBytes(folder / "damaged" / copyAt.substr(1), c, &damagedOwn);
  ASSERT_EQ(copy.size(), whole.size());
  std::string expected = whole;
  std::fill(expected.begin() + c.at, expected.begin() + end, static_cast<char>(kUnreadableFillByte));
  EXPECT_NE(expected, whole) << "the unreadable bytes held the fill anyway: nothing shows they were filled";
  EXPECT_TRUE(copy == expected) << "the fork differs from the intact one outside its unreadable bytes";

  // Every other file byte for byte.
  if (!intactOwn.empty()) intact.erase("/" + stdfs::relative(intactOwn, folder / "intact").string());
  if (!damagedOwn.empty()) damaged.erase("/" + stdfs::relative(damagedOwn, folder / "damaged").string());
  damaged.erase(copyAt);
  intact.erase(recovered);
  EXPECT_TRUE(damaged == intact) << damaged.size() << " files, " << intact.size() << " wanted";

  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamagedForkRecovery, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
