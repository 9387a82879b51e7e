// The deep scan's tar archives: archives that GNU tar and Python's tarfile write, carved with
// exactly their bytes (members, end marker and the zero padding of the last record), and a
// cut or damaged copy carved only as far as its members are whole.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/support/fixtures.h"

namespace {

using deep_scan_test::Carved;
using deep_scan_test::DeepScanTest;
using deep_scan_test::noise;
using testing_support::haveProgram;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::sha256;

std::string padTo512(std::string s) {
  s.resize((s.size() + 511) / 512 * 512, '\x81');
  return s;
}

class DeepScanTarTest : public DeepScanTest {
 protected:
  // Archives made by the tools, keyed by kind ("" when a tool is missing or failed).
  std::map<std::string, std::string> archives() {
    const std::filesystem::path src = dir / "src";
    std::filesystem::create_directories(src / "folder");
    testing_support::writeFile(src / "a.txt", std::string(3000, 'a'));
    testing_support::writeFile(src / "folder" / "b.bin", noise(3, 70000));
    std::filesystem::create_symlink("a.txt", src / "link");
    std::map<std::string, std::string> out;
    const std::filesystem::path gnu = dir / "gnu.tar", posix = dir / "posix.tar", py = dir / "py.tar";
    if (runCommand("tar -C '" + src.string() + "' -cf '" + gnu.string() + "' a.txt folder link") == 0)
      out["gnu"] = readFile(gnu);
    if (runCommand("tar -C '" + src.string() + "' --format=posix -cf '" + posix.string() + "' a.txt folder") == 0)
      out["posix"] = readFile(posix);
    const std::string script =
        "import io, sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT) as t:\n"
        "    for i, n in enumerate((700, 5000, 1)):\n"
        "        d = (b'word ' * n)[:n]; info = tarfile.TarInfo('part%d.txt' % i)\n"
        "        info.size = len(d); info.mtime = 1600000000; t.addfile(info, io.BytesIO(d))\n";
    testing_support::writeFile(dir / "mk.py", script);
    if (runCommand("python3 '" + (dir / "mk.py").string() + "' '" + py.string() + "'") == 0)
      out["python"] = readFile(py);
    return out;
  }
};

TEST_F(DeepScanTarTest, ArchivesAreCarvedWithExactlyTheirBytes) {
  if (!haveProgram("tar") || !haveProgram("python3")) GTEST_SKIP() << "tar and python3 make the archives";
  const std::map<std::string, std::string> made = archives();
  ASSERT_EQ(made.size(), 3u);
  std::string image(4096, '\0');
  std::map<int64_t, std::string> starts;
  uint32_t seed = 1;
  for (const auto& [kind, bytes] : made) {
    ASSERT_EQ(bytes.size() % 10240, 0u) << kind << ": tar writes whole records";
    starts[int64_t(image.size())] = kind;
    image += padTo512(bytes + noise(seed++, 900));
  }
  image += std::string(64 * 1024, '\0');
  const std::filesystem::path path = dir / "tar.img";
  testing_support::writeFile(path, image);
  ScanContext* scan = deepScan(path);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(readFile(path), image) << "the scan changed its source";
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;
  for (const auto& [start, kind] : starts) {
    SCOPED_TRACE(kind);
    const auto found = byStart.find(start);
    ASSERT_NE(found, byStart.end()) << "nothing carved at " << start;
    EXPECT_EQ(found->second.path.rfind("Archives/TAR/", 0), 0u) << found->second.path;
    EXPECT_EQ(found->second.size, int64_t(made.at(kind).size()));
    EXPECT_EQ(sha256(bytesOf(path.string(), found->second)), sha256(made.at(kind)));
  }
  // The members inside (a text, noise) are no files of their own.
  EXPECT_EQ(byStart.size(), starts.size());
}

// Damage ends an archive before the member it hits: a cut in a member's data, a header whose
// checksum no longer holds, a size that runs past the medium. A lone header block with a bad
// checksum is no archive.
TEST_F(DeepScanTarTest, ADamagedArchiveEndsAfterItsLastWholeMember) {
  if (!haveProgram("python3")) GTEST_SKIP() << "python3 makes the archive";
  const std::string tar = archives().at("python");
  ASSERT_GE(tar.size(), 10240u);
  // Members: header 0, data of 700 bytes (2 blocks) -> header 1 at 1536, 5000 bytes (10
  // blocks) -> header 2 at 7168.
  struct Case {
    const char* name;
    std::string bytes;
    int64_t expected;  // carved size; 0 for nothing
  };
  std::string badSum = tar;
  badSum[1536 + 2] ^= 1;  // header 1's name
  std::string hugeSize = tar;
  std::memcpy(&hugeSize[1536 + 124], "77777777777", 11);  // recomputed checksum below
  {
    int64_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : uint8_t(hugeSize[1536 + i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", unsigned(sum));
    std::memcpy(&hugeSize[1536 + 148], field, 7);
  }
  std::string loneBad = tar.substr(0, 512);
  loneBad[148] = '9';
  const Case cases[] = {
      {"cut in member 1's data", tar.substr(0, 4000), 1536},
      {"header 1 damaged", badSum + noise(4, 2000), 1536},
      {"member 1 larger than the medium", hugeSize, 1536},
      {"lone damaged header", loneBad + noise(5, 2000), 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = std::string(4096, '\0') + c.bytes;
    const std::filesystem::path path = dir / ("damaged" + std::to_string(n++) + ".img");
    testing_support::writeFile(path, image);
    ScanContext* scan = deepScan(path);
    ASSERT_NE(scan, nullptr);
    // Members after a damaged header may start an archive of their own; the one at the
    // start ends before the damage.
    std::vector<Carved> tars;
    for (const Carved& f : carved(scan))
      if (f.path.rfind("Archives/TAR/", 0) == 0 && f.start == 4096) tars.push_back(f);
    if (c.expected == 0) {
      EXPECT_TRUE(tars.empty());
      continue;
    }
    ASSERT_EQ(tars.size(), 1u);
    EXPECT_EQ(tars[0].size, c.expected);
  }
}

}  // namespace
