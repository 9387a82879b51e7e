// The FAT volume parser and scanner: boot-sector rules, long names, and damaged chains and
// directories on volumes made with mkfs.fat and mtools, scanned through the scan store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backend/filesystems/fat/fat_file_system.h"
#include "backend/filesystems/fat/fat_volume.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/buffer.h"
#include "common/byte_stream.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"
#include "backend/file_modules/module_settings.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/backend/media/media_read_test_support.h"
#include "tests/support/bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace fs_testing;
using testing_support::runCommand;
using testing_support::TempDir;

// ---- Boot sectors ----

// A FAT boot sector with 512-byte sectors, one sector per cluster, one reserved sector, one
// FAT of fatSectors and no root entries: the cluster count is total - 1 - fatSectors.
std::vector<uint8_t> bootSector(uint32_t clusters, uint32_t fatSectors = 300) {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB; s[1] = 0x3C; s[2] = 0x90;
  s[0x0B] = 0x00; s[0x0C] = 0x02;  // 512
  s[0x0D] = 1;
  s[0x0E] = 1;
  s[0x10] = 1;
  s[0x15] = 0xF8;
  s[0x16] = static_cast<uint8_t>(fatSectors);
  s[0x17] = static_cast<uint8_t>(fatSectors >> 8);
  const uint32_t total = clusters + 1 + fatSectors;
  std::memcpy(s.data() + 0x20, &total, 4);
  s[0x1FE] = 0x55; s[0x1FF] = 0xAA;
  return s;
}

TEST(FatBootSector, RulesAndTypeLimits) {
  struct Case {
    const char* what;
    uint32_t clusters;
    std::function<void(std::vector<uint8_t>&)> change;
    bool accepted;
    FatType type;
  } cases[] = {
      {"4084 clusters", 4084, nullptr, true, FAT_TYPE_12},
      {"4085 clusters", 4085, nullptr, true, FAT_TYPE_16},
      {"65524 clusters", 65524, nullptr, true, FAT_TYPE_16},
      {"65525 clusters", 65525, nullptr, true, FAT_TYPE_32},
      {"0x55 alone passes the signature", 5000, [](auto& s) { s[0x1FF] = 0; }, true, FAT_TYPE_16},
      {"no signature", 5000, [](auto& s) { s[0x1FE] = 0; s[0x1FF] = 0; }, false, FAT_TYPE_12},
      {"bad jump", 5000, [](auto& s) { s[0] = 0x00; }, false, FAT_TYPE_12},
      {"3 sectors per cluster", 5000, [](auto& s) { s[0x0D] = 3; }, false, FAT_TYPE_12},
      {"64 sectors of 1024 bytes", 5000, [](auto& s) { s[0x0C] = 0x04; s[0x0D] = 64; }, false, FAT_TYPE_12},
      {"600-byte sectors", 5000, [](auto& s) { s[0x0B] = 0x58; }, false, FAT_TYPE_12},
      {"no reserved sectors", 5000, [](auto& s) { s[0x0E] = 0; }, false, FAT_TYPE_12},
      {"no FATs", 5000, [](auto& s) { s[0x10] = 0; }, false, FAT_TYPE_12},
      {"media 0xF1", 5000, [](auto& s) { s[0x15] = 0xF1; }, false, FAT_TYPE_12},
      {"both totals", 5000, [](auto& s) { s[0x13] = 1; }, false, FAT_TYPE_12},
      // Damage that would wrap the cluster count to four billion.
      {"FATs beyond the volume", 5000, [](auto& s) { s[0x20] = 10; s[0x21] = s[0x22] = s[0x23] = 0; }, false, FAT_TYPE_12},
      {"empty FAT", 5000, [](auto& s) { s[0x16] = s[0x17] = 0; }, false, FAT_TYPE_12},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> s = bootSector(c.clusters);
    if (c.change) c.change(s);
    FatType type = FAT_TYPE_12;
    FatBootParams params;
    EXPECT_EQ(NV::Fat::checkBootSector(s.data(), s.size(), &type, &params), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(type, c.type) << c.what;
      EXPECT_EQ(params.cluster_count, c.clusters) << c.what;
    }
  }
  std::vector<uint8_t> s = bootSector(5000);
  EXPECT_FALSE(NV::Fat::checkBootSector(s.data(), 511, nullptr, nullptr));
}

// ---- Entries and long names ----

std::vector<uint8_t> shortEntry(const char name[12], uint8_t attributes = 0x20) {
  std::vector<uint8_t> e(32, 0);
  std::memcpy(e.data(), name, 11);
  e[0x0B] = attributes;
  return e;
}

uint8_t checksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// One long-name part holding text[(sequence - 1) * 13 ...].
std::vector<uint8_t> lfnEntry(uint8_t ordinal, const std::u16string& text, uint8_t sum) {
  static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::vector<uint8_t> e(32, 0);
  e[0] = ordinal;
  e[0x0B] = 0x0F;
  e[0x0D] = sum;
  const size_t base = static_cast<size_t>((ordinal & 0x3F) - 1) * 13;
  for (int i = 0; i < 13; ++i) {
    const size_t at = base + i;
    const char16_t unit = at < text.size() ? text[at] : (at == text.size() ? 0 : 0xFFFF);
    e[kOffsets[i]] = static_cast<uint8_t>(unit);
    e[kOffsets[i] + 1] = static_cast<uint8_t>(unit >> 8);
  }
  return e;
}

TEST(FatEntries, LongNameSequencesAndShortNameRules) {
  const char kShort[12] = "LONGNA~1TXT";
  const uint8_t sum = checksum(reinterpret_cast<const uint8_t*>(kShort));
  const std::u16string name = u"Long name with łowercase.txt";  // 28 units: three parts
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> entries;
    bool delivered;
    std::string expected;
  } cases[] = {
      {"parts 0x43, 0x02, 0x01", {lfnEntry(0x43, name, sum), lfnEntry(0x02, name, sum), lfnEntry(0x01, name, sum), shortEntry(kShort)}, true, "Long name with łowercase.txt"},
      {"part 2 missing", {lfnEntry(0x43, name, sum), lfnEntry(0x01, name, sum), shortEntry(kShort)}, true, "LONGNA~1.TXT"},
      {"wrong checksum", {lfnEntry(0x43, name, sum ^ 1), lfnEntry(0x02, name, sum ^ 1), lfnEntry(0x01, name, sum ^ 1), shortEntry(kShort)}, true, "LONGNA~1.TXT"},
      {"lower case in the short name", {shortEntry("lower   TXT")}, true, "lower.TXT"},
      {"OEM byte in the short name", {shortEntry("CAF\x90    TXT")}, true, "CAF\x90.TXT"},
  };
  for (const Case& c : cases) {
    NV::Fat parser(nullptr);
    FatDirEntry entry;
    bool last = false;
    for (const auto& raw : c.entries) last = parser.parseEntry(raw.data(), &entry);
    EXPECT_EQ(last, c.delivered) << c.what;
    if (!c.delivered) continue;
    const norvale::u8string lfn = NV::Fat::longName(entry);
    EXPECT_EQ(lfn.empty() ? std::string(entry.short_name) : std::string(lfn.c_str()), c.expected) << c.what;
  }
}

// A live entry is delivered whatever bytes its 8.3 name holds, each kept (only trailing
// blanks of base and extension are padding); the byte rules still judge labels and slots past
// the end mark, and the first-byte rules (0 ends, 0xE5 deleted, 0x05 for 0xE5) and "." and
// ".." hold as before.
TEST(FatEntries, ShortNamesKeepEveryByteOfALiveEntry) {
  const std::vector<uint8_t> endMark(32, 0);
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> entries;  // the last is judged
    bool delivered;
    FatDirEntryKind kind;
    std::string name;  // the short name's bytes
  } cases[] = {
      {"blank inside the base", {shortEntry("A SC    TXT")}, true, FAT_ENTRY_FILE, "A SC.TXT"},
      {"NUL inside", {shortEntry("N\0L     TXT")}, true, FAT_ENTRY_FILE,
       std::string("N\0L.TXT", 7)},
      {"control byte, DEL and 0xFF", {shortEntry("\x01\x7F\xFF     T*T")}, true, FAT_ENTRY_FILE, "\x01\x7F\xFF.T*T"},
      {"slash in a folder's name", {shortEntry("S/T        ", 0x10)}, true, FAT_ENTRY_DIR, "S/T"},
      {"no extension", {shortEntry("BASE       ")}, true, FAT_ENTRY_FILE, "BASE"},
      {"0x05 stands for 0xE5", {shortEntry("\x05XE     TXT")}, true, FAT_ENTRY_FILE, "\xE5XE.TXT"},
      {"deleted", {shortEntry("\xE5*B     TXT")}, true, FAT_ENTRY_FREE, ""},
      {"end mark", {endMark}, true, FAT_ENTRY_FREE, ""},
      {"plain name past the end mark", {endMark, shortEntry("OK      TXT")}, true, FAT_ENTRY_FILE, "OK.TXT"},
      {"unusual name past the end mark", {endMark, shortEntry("a*b     TXT")}, false, FAT_ENTRY_FREE, ""},
      {"label", {shortEntry("MY DISK    ", 0x08)}, true, FAT_ENTRY_LABEL, "MY DISK"},
      {"label of unusual bytes", {shortEntry("my/disk    ", 0x08)}, false, FAT_ENTRY_FREE, ""},
      {"\".\" without the folder attribute", {shortEntry(".          ")}, true, FAT_ENTRY_DOT, "."},
      {"\"..\" without the folder attribute", {shortEntry("..         ")}, true, FAT_ENTRY_DOTDOT, ".."},
  };
  for (const Case& c : cases) {
    NV::Fat parser(nullptr);
    FatDirEntry entry;
    bool last = false;
    for (const auto& raw : c.entries) last = parser.parseEntry(raw.data(), &entry);
    EXPECT_EQ(last, c.delivered) << c.what;
    if (!c.delivered) continue;
    EXPECT_EQ(entry.kind, c.kind) << c.what;
    if (c.kind == FAT_ENTRY_LABEL)
      EXPECT_EQ(std::string(entry.short_name), c.name) << c.what;
    else if (c.kind != FAT_ENTRY_FREE)
      EXPECT_EQ(std::string(entry.short_name, entry.short_name_length), c.name) << c.what;
  }
}

TEST(FatEntries, AppendExtentMerges) {
  std::vector<FatExtent> list;
  appendExtent(list, {1000, 500});
  appendExtent(list, {1500, 500});   // touches the end: lengthened
  appendExtent(list, {1200, 100});   // inside: nothing
  appendExtent(list, {1900, 300});   // starts inside: reaches further
  appendExtent(list, {5000, 0});     // empty: ignored
  appendExtent(list, {4000, 512});
  EXPECT_EQ(list, (std::vector<FatExtent>{{1000, 1200}, {4000, 512}}));
}

// ---- Generated volumes ----

// Patches the little-endian bytes of an image file.
void patch(const stdfs::path& image, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The value as the width bytes of a little-endian field.
std::vector<uint8_t> field(uint64_t v, int width) {
  std::vector<uint8_t> bytes;
  testing_support::appendLe(bytes, v, width);
  return bytes;
}

// The decoded entries of one volume by path, with each entry's byte offset in the image.
struct Located {
  FatDirEntry entry;
  uint64_t where = 0;
};

class FatVolumeTest : public testing::Test {
protected:
  void SetUp() override {
    registerScanners();
    if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
      GTEST_SKIP() << "mkfs.fat and mtools are needed";
  }

  // A 1440 KB FAT12 volume: frag.bin (nine clusters), two empty files, D/E/x.txt.
  stdfs::path floppy() {
    const stdfs::path image = dir_ / "floppy.img";
    const stdfs::path data = dir_ / "data.bin";
    testing_support::writeFile(data, std::string(9 * 512, 'f'));
    testing_support::writeFile(dir_ / "x.txt", "inner file");
    testing_support::writeFile(dir_ / "empty", "");
    const std::string i = " -i '" + image.string() + "' ";
    const std::string cmd =
        "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 12 -s 1 -n FLOPPY '" + image.string() +
        "' 1440 >/dev/null && mcopy" + i + "'" + data.string() + "' ::/FRAG.BIN && mcopy" + i +
        "'" + (dir_ / "empty").string() + "' ::/A.TXT && mcopy" + i + "'" +
        (dir_ / "empty").string() + "' ::/B.TXT && mmd" + i + "::/D && mmd" + i +
        "::/D/E && mcopy" + i + "'" + (dir_ / "x.txt").string() + "' ::/D/E/X.TXT";
    if (runCommand(cmd) != 0) return {};
    return image;
  }

  // Every entry of the volume (offset 0 of the image) by path.
  std::map<std::string, Located> entries(const stdfs::path& image, NV::Fat** keep = nullptr) {
    std::map<std::string, Located> out;
    auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(image.string()));
    stream->open(NV::ByteStream::kModeRead);
    auto parser = std::make_unique<NV::Fat>(stream);
    if (!parser->parseBootSector()) return out;
    struct Walk {
      std::map<std::string, Located>* out;
      std::string prefix;
    };
    std::function<void(uint32_t, const FatDirEntry*, const std::string&)> walk =
        [&](uint32_t cluster, const FatDirEntry* parent, const std::string& prefix) {
          std::vector<FatDirEntry> found;
          parser->parseDirectory(cluster, parent, [](NV::Fat*, const FatDirEntry& e, const FatDirEntry*, void* c) {
            if (e.kind == FAT_ENTRY_FILE || e.kind == FAT_ENTRY_DIR)
              static_cast<std::vector<FatDirEntry>*>(c)->push_back(e);
            return true;
          }, &found);
          for (const FatDirEntry& e : found) {
            const std::string path = prefix + "/" + e.short_name;
            out[path] = {e, 0};
            if (e.kind == FAT_ENTRY_DIR) walk(e.first_cluster, &e, path);
          }
        };
    walk(0, nullptr, "");
    params_ = parser->params();
    return out;
  }

  uint64_t clusterOffset(uint32_t cluster) const {
    return (uint64_t{params_.first_data_sector} + (cluster - 2) * uint64_t{params_.sectors_per_cluster}) *
           params_.bytes_per_sector;
  }
  // FAT12 entry of a cluster, in FAT copy 0.
  void setFat12(const stdfs::path& image, uint32_t cluster, uint32_t value) {
    const uint64_t at = uint64_t{params_.reserved_sectors} * params_.bytes_per_sector + cluster / 2 * 3;
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    uint8_t b[3];
    in.read(reinterpret_cast<char*>(b), 3);
    uint32_t pair = b[0] | (b[1] << 8) | (b[2] << 16);
    pair = (cluster & 1) ? ((pair & 0x000FFF) | (value << 12)) : ((pair & 0xFFF000) | (value & 0xFFF));
    patch(image, at, {static_cast<uint8_t>(pair), static_cast<uint8_t>(pair >> 8), static_cast<uint8_t>(pair >> 16)});
  }
  // Byte offset of the directory entry whose 11 name bytes are given, searched in the
  // clusters of a directory (cluster 0: the FAT12 root area).
  uint64_t entryOffset(const stdfs::path& image, uint32_t dirCluster, const char name[12]) {
    const std::string bytes = testing_support::readFile(image);
    const uint64_t start = dirCluster == 0 ? params_.root_offset : clusterOffset(dirCluster);
    const uint64_t length = dirCluster == 0 ? params_.root_entries * 32u : params_.bytes_per_cluster;
    for (uint64_t at = start; at < start + length; at += 32)
      if (bytes.compare(at, 11, name) == 0) return at;
    return 0;
  }

  TempDir dir_;
  FatBootParams params_;
};

TEST_F(FatVolumeTest, FragmentsEmptyFilesAndExtentsThroughTheScanStore) {
  const stdfs::path image = floppy();
  ASSERT_FALSE(image.empty());
  auto before = entries(image);
  ASSERT_TRUE(before.count("/FRAG.BIN"));
  // Spread the nine clusters out: every other cluster from 2000 on, data copied along.
  const uint32_t first = before["/FRAG.BIN"].entry.first_cluster;
  const std::string bytes = testing_support::readFile(image);
  std::vector<uint32_t> chain;
  for (uint32_t k = 0; k < 9; ++k) chain.push_back(2000 + 2 * k);
  for (uint32_t k = 0; k < 9; ++k) {
    setFat12(image, chain[k], k + 1 < 9 ? chain[k + 1] : 0xFFF);
    std::vector<uint8_t> block(512, static_cast<uint8_t>('0' + k));
    patch(image, clusterOffset(chain[k]), block);
    setFat12(image, first + k, 0);
  }
  const uint64_t frag = entryOffset(image, 0, "FRAG    BIN");
  ASSERT_NE(frag, 0u);
  patch(image, frag + 0x1A, field(static_cast<uint16_t>(chain[0]), 2));

  Workspace workspace(dir_.path());
  QuickScan scan(image, workspace.get());
  ASSERT_EQ(scan.status(), 0);
  const auto nodes = scan.nodes(FS_TYPE_FAT);
  ASSERT_TRUE(nodes.count("/0/FRAG.BIN"));
  const FoundNode& f = nodes.at("/0/FRAG.BIN");
  EXPECT_EQ(f.info.num_data_extents, 9);
  // Eight extents inline, the ninth from the extents table.
  DynArray* extents = fs_node_extents(f.fs, f.info.key, f.info.subkey & 0xFF, FS_FORK_DATA);
  ASSERT_NE(extents, nullptr);
  ASSERT_EQ(extents->count, 9);
  EXPECT_EQ(static_cast<const MediaExtent*>(extents->data)[8].value(), clusterOffset(chain[8]));
  dynarray_free(extents);
  EXPECT_EQ(fs_node_extents(f.fs, f.info.key, f.info.subkey & 0xFF, FS_FORK_RSRC), nullptr);
  // Its bytes come back in chain order.
  std::string data;
  ASSERT_EQ(f.fs->ops.read_data(f.fs, f.info.key, f.info.subkey & 0xFF, 0, 9 * 512, FS_FORK_DATA,
                                [](const uint8_t* b, uint32_t n, void* c) {
                                  static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(b), n);
                                  return true;
                                }, &data), 0);
  ASSERT_EQ(data.size(), 9u * 512);
  EXPECT_EQ(data[0], '0');
  EXPECT_EQ(data[8 * 512], '8');
  // Two empty files: both listed, each with a row of its own.
  ASSERT_TRUE(nodes.count("/0/A.TXT") && nodes.count("/0/B.TXT"));
  EXPECT_NE(nodes.at("/0/A.TXT").info.id, nodes.at("/0/B.TXT").info.id);
  EXPECT_EQ(nodes.at("/0/A.TXT").info.num_data_extents, 0);
  EXPECT_TRUE(nodes.count("/0/D/E/X.TXT"));
  // The volume folder takes the label.
  std::vector<NodeInfo> volumes;
  scan.nodes(FS_TYPE_FAT, &volumes);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_STREQ(volumes[0].name, "FLOPPY");
}

// A volume's label names its folder in the tree: made valid as an entry's name is, whether it
// comes from the root's label entry or the boot sector (whose label no rule holds to any
// bytes), its bytes above 0x7F read in the OEM code page as a short name's are.
TEST_F(FatVolumeTest, VolumeLabelsAreMadeValidAsNames) {
  struct Case {
    const char* what;
    std::string bootLabel;  // the boot sector's 11 bytes; mkfs.fat's "FLOPPY" when empty
    std::string rootLabel;  // the root's label entry's 11 bytes; "" removes the entry
    std::string listed;
  } cases[] = {
      {"boot label with a slash, a control byte and 0xFF", std::string("A/B\x01\xFF      ", 11), "",
       "A#2FB#01\xC3\xBF"},
      {"root label entry with 0xFF", "", std::string("DISK\xFF      ", 11), "DISK\xC3\xBF"},
      // A label entry of bytes no label holds is none: the boot sector's label names the volume.
      {"root label entry with a slash", "", "MY/DISK    ", "FLOPPY"},
      // A volume made without a label: the boot sector holds the placeholder "NO NAME", which
      // names nothing; the volume is "Partition" and its number, as other file systems' are.
      {"no label, the boot sector's placeholder", "NO NAME    ", "", "Partition 0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove(dir_ / "floppy.img");
    const stdfs::path image = floppy();
    ASSERT_FALSE(image.empty());
    entries(image);
    if (!c.bootLabel.empty()) patch(image, 0x2B, std::vector<uint8_t>(c.bootLabel.begin(), c.bootLabel.end()));
    const uint64_t entry = entryOffset(image, 0, "FLOPPY     ");
    ASSERT_NE(entry, 0u);
    if (c.rootLabel.empty())
      patch(image, entry, {0xE5});
    else
      patch(image, entry, std::vector<uint8_t>(c.rootLabel.begin(), c.rootLabel.end()));
    const std::string before = testing_support::sha256OfFile(image);
    {
      const stdfs::path folder = dir_ / ("scan" + std::to_string(++n));
      Workspace workspace(folder);
      QuickScan scan(image, workspace.get());
      ASSERT_EQ(scan.status(), 0);
      std::vector<NodeInfo> volumes;
      const auto nodes = scan.nodes(FS_TYPE_FAT, &volumes);
      ASSERT_EQ(volumes.size(), 1u);
      const std::string name = volumes[0].name;
      EXPECT_EQ(name, c.listed);
      EXPECT_EQ(name.find('/'), std::string::npos);
      for (const char ch : name) EXPECT_GE(static_cast<unsigned char>(ch), 0x20u) << name;
      EXPECT_TRUE(nodes.count("/0/D/E/X.TXT"));
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

TEST_F(FatVolumeTest, CyclesAndLoopsEndTheWalk) {
  const stdfs::path image = floppy();
  ASSERT_FALSE(image.empty());
  auto before = entries(image);
  const uint32_t frag = before["/FRAG.BIN"].entry.first_cluster;
  const uint32_t d = before["/D"].entry.first_cluster;
  const uint32_t e = before["/D/E"].entry.first_cluster;
  // FRAG.BIN claims 4 MB over a chain that returns to its start; D's chain returns to
  // itself; E holds a folder entry pointing back at D.
  patch(image, entryOffset(image, 0, "FRAG    BIN") + 0x1C, field(4 << 20, 4));
  setFat12(image, frag + 8, frag);
  setFat12(image, d, d);
  const uint64_t x = entryOffset(image, e, "X       TXT");
  ASSERT_NE(x, 0u);
  patch(image, x + 0x0B, {0x10});
  patch(image, x + 0x1A, field(static_cast<uint16_t>(d), 2));

  Workspace workspace(dir_.path());
  std::map<std::string, FoundNode> nodes;
  const std::string log = testing_support::logOf([&] {
    QuickScan scan(image, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    nodes = scan.nodes(FS_TYPE_FAT);
  });
  EXPECT_TRUE(nodes.count("/0/D/E"));
  EXPECT_FALSE(nodes.count("/0/D/E/X.TXT"));  // the loop entry is not written
  EXPECT_EQ(nodes.at("/0/FRAG.BIN").info.num_data_extents, 1);  // nine clusters, merged
  size_t loops = 0;
  for (size_t at = log.find("Recursive loop while parsing FAT. Bailing."); at != std::string::npos;
       at = log.find("Recursive loop while parsing FAT. Bailing.", at + 1))
    ++loops;
  EXPECT_EQ(loops, 1u);
  EXPECT_NE(log.find("longer than the volume"), std::string::npos);
  EXPECT_NE(log.find("returns to cluster"), std::string::npos);
}

TEST_F(FatVolumeTest, VolumeFoundOnlyThroughItsBackupBootSectorIsScannedFromIt) {
  const stdfs::path image = dir_ / "fat32.img";
  testing_support::writeFile(dir_ / "f.txt", "kept by the backup");
  ASSERT_EQ(runCommand("export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 32 -s 1 -n BACKUP '" +
                       image.string() + "' 40000 >/dev/null && mcopy -i '" + image.string() +
                       "' '" + (dir_ / "f.txt").string() + "' ::/F.TXT"), 0);
  patch(image, 0, std::vector<uint8_t>(512, 0));
  Workspace workspace(dir_.path());
  QuickScan scan(image, workspace.get());
  ASSERT_EQ(scan.status(), 0);
  const auto nodes = scan.nodes(FS_TYPE_FAT);
  ASSERT_TRUE(nodes.count("/0/F.TXT"));
  EXPECT_EQ(nodes.at("/0/F.TXT").info.data_size, 18);
}

TEST_F(FatVolumeTest, TwoPartitionsAndTheDeepScanSpans) {
  if (!testing_support::haveProgram("sfdisk")) GTEST_SKIP() << "sfdisk is needed";
  const stdfs::path image = dir_ / "disk.img";
  const int64_t p1 = 2048, p1Size = 32768, p2 = p1 + p1Size, p2Size = 81920;  // sectors
  testing_support::writeFile(dir_ / "f.txt", "file");
  const std::string img = image.string();
  const std::string cmd =
      "export MTOOLS_SKIP_CHECK=1; truncate -s " + std::to_string((p2 + p2Size) * 512) + " '" + img +
      "' && printf 'start=" + std::to_string(p1) + ", size=" + std::to_string(p1Size) +
      ", type=6\\nstart=" + std::to_string(p2) + ", size=" + std::to_string(p2Size) +
      ", type=c\\n' | sfdisk -q '" + img + "' >/dev/null && mkfs.fat -F 16 --offset " +
      std::to_string(p1) + " -n ONE '" + img + "' " + std::to_string(p1Size / 2) +
      " >/dev/null && mkfs.fat -F 32 -s 1 --offset " + std::to_string(p2) + " -n TWO '" + img +
      "' " + std::to_string(p2Size / 2) + " >/dev/null";
  ASSERT_EQ(runCommand(cmd), 0);
  for (int64_t start : {p1, p2}) {
    const std::string i = " -i '" + img + "@@" + std::to_string(start * 512) + "' ";
    ASSERT_EQ(runCommand("export MTOOLS_SKIP_CHECK=1; mmd" + i + "::/FIRST && mmd" + i +
                         "::/SECOND && mcopy" + i + "'" + (dir_ / "f.txt").string() + "' ::/SECOND/F.TXT"), 0);
  }
  Workspace workspace(dir_.path());
  {
    QuickScan scan(image, workspace.get());
    ASSERT_EQ(scan.status(), 0);
    std::vector<NodeInfo> volumes;
    const auto nodes = scan.nodes(FS_TYPE_FAT, &volumes);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_STREQ(volumes[0].name, "ONE");
    EXPECT_STREQ(volumes[1].name, "TWO");
    EXPECT_TRUE(nodes.count("/0/SECOND/F.TXT"));
    EXPECT_TRUE(nodes.count("/1/SECOND/F.TXT"));
  }

  // The deep scan offers every block: spans at both boot sectors and at the FAT32 backup
  // six sectors on, none six sectors after the FAT16 one.
  static std::vector<span> written;
  static span current;
  written.clear();
  fil_framework_ops ops{};
  ops.current_span = [](FsContext*) { current = span{}; return &current; };
  ops.write_span = [](FsContext*) { written.push_back(current); };
  fil_module_set_framework(&ops);
  FilModule* record = fil_module_find(fm_code("fat "));
  ASSERT_NE(record, nullptr);
  Media* media = media_new_with_path(img.c_str());
  ASSERT_NE(media, nullptr);
  ScanContext scan{};
  scan.media = media;
  scan.scan_type = SCAN_TYPE_DEEP;
  FsContext cbr{};
  scan.cbr_fs = &cbr;
  record->scan = &scan;
  record->enabled = 1;
  const std::string bytes = testing_support::readFile(image);
  for (size_t at = 0; at + 512 <= bytes.size(); at += 512)
    record->match(record, reinterpret_cast<const uint8_t*>(bytes.data() + at), 512, static_cast<int64_t>(at));
  EXPECT_EQ(record->match(record, reinterpret_cast<const uint8_t*>(bytes.data() + p1 * 512), 511,
                          static_cast<int64_t>(p1 * 512)),
            0);
  record->scan = nullptr;
  fil_module_set_framework(nullptr);
  media_free(&media);
  std::vector<int64_t> starts;
  for (const span& s : written) {
    EXPECT_EQ(s.fm_id, fm_code("fat "));
    EXPECT_EQ(s.subtype, 1);
    EXPECT_EQ(s.start, s.end);
    starts.push_back(s.start);
  }
  EXPECT_EQ(starts, (std::vector<int64_t>{p1 * 512, p2 * 512, (p2 + 6) * 512}));
}

// A folder the medium ends before, or whose chain or entries cannot be read, is listed as
// far as it was read and reported: the scan completes with errors, the error list holds the
// folder's code, and the log names the folder by its path and where the reading stopped. So
// is a file whose cluster chain could not be followed to its size. The source is not changed.
TEST_F(FatVolumeTest, FoldersAndChainsThatCannotBeReadAreReported) {
  // FAT32 with 512-byte clusters: BIG.BIN's chain runs past cluster 16384, whose FAT entry
  // lies in the FAT's second 64 KiB; LATE's 22 entries take two clusters, the second taken
  // after its files' data.
  const stdfs::path full = dir_ / "full.img";
  testing_support::writeFile(dir_ / "root.txt", "root");
  testing_support::writeFile(dir_ / "big.bin", std::string(9000000, 'b'));
  testing_support::writeFile(dir_ / "f.txt", "inner");
  const std::string i = " -i '" + full.string() + "' ";
  std::string cmd = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 32 -s 1 -n CUT '" + full.string() +
                    "' 40000 >/dev/null && mcopy" + i + "'" + (dir_ / "root.txt").string() +
                    "' ::/ROOT.TXT && mcopy" + i + "'" + (dir_ / "big.bin").string() +
                    "' ::/BIG.BIN && mmd" + i + "::/LATE";
  for (int k = 1; k <= 20; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "F%02d.TXT", k);
    cmd += " && mcopy" + i + "'" + (dir_ / "f.txt").string() + "' ::/LATE/" + name;
  }
  ASSERT_EQ(runCommand(cmd), 0);
  auto located = entries(full);
  ASSERT_TRUE(located.count("/LATE/F20.TXT") && located.count("/BIG.BIN"));
  const uint32_t late = located["/LATE"].entry.first_cluster;
  // LATE's second cluster, from copy 0 of the FAT.
  const std::string bytes = testing_support::readFile(full);
  const uint64_t fatStart = uint64_t{params_.reserved_sectors} * params_.bytes_per_sector;
  const uint64_t fatBytes = uint64_t{params_.sectors_per_fat} * params_.bytes_per_sector;
  const uint32_t lateNext = read_le32(bytes.data() + fatStart + 4 * uint64_t{late}) & 0x0FFFFFFF;
  ASSERT_GT(lateNext, late + 1) << "LATE's second cluster comes after its files' data";
  ASSERT_GT(late, 16384u);
  const uint64_t window2 = fatStart + 65536;  // the FAT entry of cluster 16384

  struct Case {
    const char* name;
    uint64_t cutAt;        // the image's new length (0: whole)
    bool failSecondWindow; // reads of the FAT's second 64 KiB (both copies) fail
    std::vector<std::string> listed, missing;
    std::vector<std::string> logged;  // texts the log holds
    std::string errors;               // the error list
  };
  const std::vector<Case> cases = {
      {"cut before LATE's entries", clusterOffset(late), false,
       {"/0/ROOT.TXT", "/0/BIG.BIN", "/0/LATE"}, {"/0/LATE/F01.TXT"},
       {"FAT: folder \"/CUT/LATE\" could not be read: the medium ends before byte " +
        std::to_string(clusterOffset(late)) + "; the 32 entry slots of 2 unreadable sectors, the first there, are not listed"},
       "[" + std::to_string(engine_error::kFatFolderUnreadable) + "]"},
      {"cut inside LATE's entries", clusterOffset(lateNext), false,
       {"/0/LATE/F01.TXT", "/0/LATE/F14.TXT"}, {"/0/LATE/F15.TXT", "/0/LATE/F20.TXT"},
       {"FAT: folder \"/CUT/LATE\" could not be read: the medium ends before byte " +
        std::to_string(clusterOffset(lateNext))},
       "[" + std::to_string(engine_error::kFatFolderUnreadable) + "]"},
      {"FAT entries that cannot be read", 0, true,
       {"/0/BIG.BIN", "/0/LATE/F01.TXT", "/0/LATE/F14.TXT"}, {"/0/LATE/F15.TXT"},
       {"FAT: file \"/CUT/BIG.BIN\" could not be read: the read at byte " + std::to_string(window2) +
            " failed; its data is listed only as far as its cluster chain was read",
        "FAT: folder \"/CUT/LATE\" could not be read: the read at byte " +
            std::to_string(fatStart + 4 * uint64_t{late}) + " failed"},
       "[" + std::to_string(engine_error::kFatChainUnreadable) + " " +
           std::to_string(engine_error::kFatFolderUnreadable) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path image = dir_ / "case.img";
    stdfs::copy_file(full, image, stdfs::copy_options::overwrite_existing);
    if (c.cutAt) stdfs::resize_file(image, c.cutAt);
    const std::string before = testing_support::sha256OfFile(image);
    std::unique_ptr<media_read_test::FlakyDevice> flaky;
    if (c.failSecondWindow) {
      flaky = std::make_unique<media_read_test::FlakyDevice>(image.string());
      for (uint64_t copy = 0; copy < 2; ++copy) {
        const auto start = static_cast<int64_t>(window2 + copy * fatBytes);
        media_read_test::FlakyDevice::state().bad.emplace_back(start, start + 65536);
      }
    }
    Workspace workspace(dir_.path());
    std::unique_ptr<QuickScan> scan;
    clear_errors();
    const std::string log =
        testing_support::logOf([&] { scan = std::make_unique<QuickScan>(image, workspace.get()); });
    EXPECT_EQ(scan->status(), 0);
    const auto nodes = scan->nodes(FS_TYPE_FAT);
    EXPECT_EQ(testing_support::errorListText(), c.errors);
    for (const std::string& path : c.listed) EXPECT_TRUE(nodes.count(path)) << path;
    for (const std::string& path : c.missing) EXPECT_FALSE(nodes.count(path)) << path;
    for (const std::string& text : c.logged)
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    if (c.failSecondWindow) {
      // Listed with the clusters before the unread entry, whose FAT entry is the window's first.
      const FoundNode& big = nodes.at("/0/BIG.BIN");
      uint64_t extentBytes = 0;
      DynArray* extents = fs_node_extents(big.fs, big.info.key, big.info.subkey & 0xFF, FS_FORK_DATA);
      ASSERT_NE(extents, nullptr);
      for (int32_t k = 0; k < extents->count; ++k)
        extentBytes += static_cast<const MediaExtent*>(extents->data)[k].length;
      dynarray_free(extents);
      EXPECT_LT(extentBytes, 9000000u);
      EXPECT_EQ(big.info.data_size, 9000000);
    }
    scan.reset();
    flaky.reset();
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
  clear_errors();
}

TEST_F(FatVolumeTest, DisabledModuleLeavesTheMediumAlone) {
  const stdfs::path image = floppy();
  ASSERT_FALSE(image.empty());
  FilModule* record = fil_module_find(fm_code("fat "));
  ASSERT_NE(record, nullptr);
  fm_node* node = fm_node_get("Scanning/FAT", 32);
  ASSERT_NE(node, nullptr);
  fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT);
  ASSERT_EQ(fm_prop_set_int_value(node, FM_DESC_ENABLED, 0, 1), 0);
  Workspace workspace(dir_.path());
  {
    QuickScan scan(image, workspace.get());
    EXPECT_EQ(scan.fs(FS_TYPE_FAT), nullptr);
  }
  Media* media = media_new_with_path(image.c_str());
  FsContext fs{};
  tl::FileSystem* fat = static_cast<FileModuleObject*>(record)->owned->create_filesystem(&fs);
  EXPECT_EQ(fat->quick_scan(media), -9);
  delete fat;
  media_free(&media);
  ASSERT_EQ(fm_prop_set_int_value(node, FM_DESC_ENABLED, 1, 1), 0);
  static_cast<FileModuleObject*>(record)->owned->load_settings();
  EXPECT_EQ(record->enabled, 1);
}

}  // namespace
