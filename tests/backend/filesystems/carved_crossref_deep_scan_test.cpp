// The carved-file cross-reference fed by the file systems a deep scan reads: a FAT volume
// (mkfs.fat, mcopy), an exFAT volume (mkfs.exfat, its file entries written here) and an HFS+
// volume (data/make-hfs-apm.py) whose files each begin with a JPEG. With cross-referencing on
// the scan keeps none of its carved copies of them; with it off it keeps them all, so the
// volumes do hold what the carver finds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "backend/filesystems/exfat/exfat_file_system.h"
#include "backend/filesystems/file_system.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "common/byte_order.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/support/fixtures.h"

namespace {

namespace stdfs = std::filesystem;
using deep_scan_test::Carved;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::sha256OfFile;
using testing_support::writeFile;

constexpr const char kMarker[] = "@@file ";

// Text files whose data start with the marker, so that their starts can be found in the image.
std::string markedText(int n, size_t size) {
  std::string s = kMarker + std::to_string(n) + "@@";
  while (s.size() < size) s += "lantern meadow quartz saddle thistle " + std::to_string(n * 7 + s.size()) + "\n";
  s.resize(size);
  return s;
}

// A FAT32 volume of mkfs.fat with the files copied in by mcopy.
bool makeFat(const stdfs::path& dir, const stdfs::path& image) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy")) return false;
  if (runCommand("mkfs.fat -C -F 32 -S 512 -s 1 '" + image.string() + "' 40960 >/dev/null") != 0) return false;
  for (int n = 0; n < 4; ++n) {
    const stdfs::path file = dir / ("f" + std::to_string(n) + ".txt");
    writeFile(file, markedText(n, 9000 + 1000 * n));
    if (runCommand("mcopy -i '" + image.string() + "' '" + file.string() + "' ::/") != 0) return false;
  }
  return true;
}

// An exFAT volume of mkfs.exfat with four files in the root folder, each in consecutive
// clusters without a FAT chain, as the Linux driver writes them.
bool makeExfat(const stdfs::path&, const stdfs::path& image) {
  if (!testing_support::haveProgram("mkfs.exfat")) return false;
  if (runCommand("truncate -s 16M '" + image.string() + "' && mkfs.exfat -c 4K '" + image.string() +
                 "' >/dev/null 2>&1") != 0)
    return false;
  std::string bytes = readFile(image);
  ExfatBootParams p;
  if (!checkExfatBootSector(reinterpret_cast<const uint8_t*>(bytes.data()), 512, &p)) return false;
  const auto cluster = [&](uint64_t c) { return p.heap_offset + (c - 2) * p.bytes_per_cluster; };
  uint64_t rootEnd = cluster(p.root_cluster), bitmap = 0;
  while (bytes[rootEnd] != 0) {
    if (static_cast<uint8_t>(bytes[rootEnd]) == 0x81) bitmap = cluster(read_le32(bytes.data() + rootEnd + 20));
    rootEnd += 32;
  }
  if (bitmap == 0) return false;
  uint32_t next = static_cast<uint32_t>(p.cluster_count) - 64;
  for (int n = 0; n < 4; ++n) {
    const std::string data = markedText(n, 9000 + 1000 * n);
    const uint32_t clusters = static_cast<uint32_t>((data.size() + p.bytes_per_cluster - 1) / p.bytes_per_cluster);
    bytes.replace(cluster(next), data.size(), data);
    for (uint32_t c = next; c < next + clusters; ++c) bytes[bitmap + (c - 2) / 8] |= static_cast<char>(1 << ((c - 2) % 8));
    const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + n)) + u".txt";
    std::string set(96, '\0');
    set[0] = '\x85';
    set[1] = 2;
    set[4] = 0x20;
    set[32] = '\xC0';
    set[33] = 0x03;  // allocation possible, no FAT chain
    set[35] = static_cast<char>(name.size());
    const uint64_t length = data.size();
    write_le32(reinterpret_cast<uint8_t*>(set.data()) + 52, next);
    write_le64(reinterpret_cast<uint8_t*>(set.data()) + 56, length);
    write_le64(reinterpret_cast<uint8_t*>(set.data()) + 40, length);
    set[64] = '\xC1';
    for (size_t i = 0; i < name.size(); ++i) write_le16(reinterpret_cast<uint8_t*>(set.data()) + 66 + 2 * i, name[i]);
    bytes.replace(rootEnd, set.size(), set);
    rootEnd += set.size();
    next += clusters;
  }
  writeFile(image, bytes);
  return true;
}

// An HFS+ volume of the deep-scan generator whose files start with the marker.
bool makeHfsPlus(const stdfs::path& dir, const stdfs::path& image) {
  if (testing_support::fixturesDir().empty()) return false;
  const stdfs::path script = testing_support::sourceDir() / "tests/backend/filesystems/data/make-hfs-apm.py";
  return runCommand("python3 '" + script.string() + "' '" + testing_support::fixturesDir().string() + "' intact '" +
                    image.string() + "' '" + (dir / "intact.json").string() + "'") == 0;
}

class CarvedCrossReferenceTest : public deep_scan_test::DeepScanTest {
 protected:
  void SetUp() override {
    deep_scan_test::DeepScanTest::SetUp();
    fat_init();
    exfat_init();
    hfs_init();
    acceptSmallFiles();
  }
};

TEST_F(CarvedCrossReferenceTest, FilesTheVolumeListsAreNotKeptAsCarvedCopies) {
  struct Case {
    const char* name;
    std::function<bool(const stdfs::path&, const stdfs::path&)> make;
  };
  const Case cases[] = {{"fat32", makeFat}, {"exfat", makeExfat}, {"hfsplus", makeHfsPlus}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path image = dir / (std::string(c.name) + ".img");
    if (!c.make(dir.path(), image)) {
      ADD_FAILURE() << "can't make the volume (its tools missing?)";
      continue;
    }
    // A JPEG at the start of every file of the volume.
    std::string bytes = readFile(image);
    std::set<int64_t> starts;
    for (size_t at = bytes.find(kMarker); at != std::string::npos; at = bytes.find(kMarker, at + 1)) {
      const std::string jpeg = deep_scan_test::smallJpeg(static_cast<uint32_t>(starts.size() + 1), 2000);
      bytes.replace(at, jpeg.size(), jpeg);
      starts.insert(static_cast<int64_t>(at));
    }
    ASSERT_GE(starts.size(), 4u);
    writeFile(image, bytes);
    const std::string before = sha256OfFile(image);

    for (const int crossref : {1, 0}) {
      SCOPED_TRACE(crossref ? "cross-referenced" : "not cross-referenced");
      setProp("Scanning/Reconstructed Files", "cbr_crossref_enable", crossref);
      int status = -1;
      ScanContext* scan = deepScan(image, &status);
      ASSERT_NE(scan, nullptr);
      EXPECT_EQ(status, 0);
      size_t copies = 0;
      for (const Carved& carved : carved(scan)) copies += starts.count(carved.start);
      EXPECT_EQ(copies, crossref ? 0u : starts.size());
    }
    EXPECT_EQ(sha256OfFile(image), before);
  }
}

}  // namespace
