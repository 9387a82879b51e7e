#include "backend/media/partition_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/media/media.h"
#include "common/byte_stream.h"
#include "tests/support/bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::fixturesDir;
using testing_support::haveProgram;
using testing_support::runCommand;
using testing_support::TempDir;

// ---- Building maps in memory ----

using Bytes = std::vector<uint8_t>;

using testing_support::putBe16;
using testing_support::putBe32;
using testing_support::putLe32;
using testing_support::putLe64;

struct MbrSlot {
  uint8_t status;
  uint8_t type;
  uint32_t start;
  uint32_t count;
};

// An MBR or EBR sector at byte offset `at`: up to four records and the 55 AA signature.
void putMbr(Bytes& img, size_t at, const std::vector<MbrSlot>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t e = at + 446 + 16 * i;
    img[e] = records[i].status;
    img[e + 4] = records[i].type;
    putLe32(img, e + 8, records[i].start);
    putLe32(img, e + 12, records[i].count);
  }
  img[at + 510] = 0x55;
  img[at + 511] = 0xAA;
}

struct GptPart {
  uint64_t first;
  uint64_t last;
  std::u16string name;
};

struct GptLayout {
  uint32_t blockSize = 512;
  uint64_t arrayLba = 2;
  uint32_t entryCount = 128;
  uint32_t entrySize = 128;
  bool headerCrc = false;  // write each header's own CRC (sfdisk does; a backup needs it)
};

// A GPT disk of `blocks` blocks: protective MBR, primary header and array, backup array
// and header at the end. The type GUID of entry i is filled with i + 1.
Bytes makeGpt(uint64_t blocks, const std::vector<GptPart>& parts, GptLayout layout = {}) {
  const uint32_t bs = layout.blockSize;
  Bytes img(blocks * bs, 0);
  const uint64_t protectiveCount = blocks - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : blocks - 1;
  putMbr(img, 0, {{0x00, 0xEE, 1, static_cast<uint32_t>(protectiveCount)}});

  Bytes array(static_cast<size_t>(layout.entryCount) * layout.entrySize, 0);
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t e = i * layout.entrySize;
    std::memset(array.data() + e, static_cast<int>(i + 1), 16);
    std::memset(array.data() + e + 16, static_cast<int>(0xA0 + i), 16);
    putLe64(array, e + 32, parts[i].first);
    putLe64(array, e + 40, parts[i].last);
    for (size_t c = 0; c < parts[i].name.size() && c < 36; ++c) {
      array[e + 56 + 2 * c] = static_cast<uint8_t>(parts[i].name[c]);
      array[e + 57 + 2 * c] = static_cast<uint8_t>(parts[i].name[c] >> 8);
    }
  }
  const uint32_t crc = TL::gpt_crc32(array.data(), array.size());
  const uint64_t arrayBlocks = (array.size() + bs - 1) / bs;

  auto header = [&](uint64_t lba, uint64_t backup, uint64_t arrayLba) {
    const size_t h = lba * bs;
    std::memcpy(img.data() + h, "EFI PART", 8);
    putLe32(img, h + 8, 0x00010000);
    putLe32(img, h + 12, 92);
    putLe64(img, h + 24, lba);
    putLe64(img, h + 32, backup);
    putLe64(img, h + 72, arrayLba);
    putLe32(img, h + 80, layout.entryCount);
    putLe32(img, h + 84, layout.entrySize);
    putLe32(img, h + 88, crc);
    if (layout.headerCrc) putLe32(img, h + 16, TL::gpt_crc32(img.data() + h, 92));
    std::memcpy(img.data() + arrayLba * bs, array.data(), array.size());
  };
  header(1, blocks - 1, layout.arrayLba);
  header(blocks - 1, 1, blocks - 1 - arrayBlocks);
  return img;
}

struct ApmPart {
  uint32_t lba;       // where the map entry lies (512-byte units)
  uint32_t mapCount;  // map block count of the entry
  uint32_t start;
  uint32_t count;
  const char* type;
};

void putApm(Bytes& img, const ApmPart& p) {
  const size_t at = static_cast<size_t>(p.lba) * 512;
  img[at] = 'P';
  img[at + 1] = 'M';
  putBe32(img, at + 4, p.mapCount);
  putBe32(img, at + 8, p.start);
  putBe32(img, at + 12, p.count);
  std::strncpy(reinterpret_cast<char*>(img.data() + at + 48), p.type, 32);
}

void putBlock0(Bytes& img, uint16_t blockSize) {
  img[0] = 'E';
  img[1] = 'R';
  putBe16(img, 2, blockSize);
}

// A plausible HFS+ volume header (signature, version, "10.0", block size, total blocks).
void putHfspHeader(Bytes& img, size_t at, uint32_t blockSize, uint32_t totalBlocks) {
  img[at] = 'H';
  img[at + 1] = '+';
  img[at + 3] = 4;
  std::memcpy(img.data() + at + 8, "10.0", 4);
  putBe32(img, at + 40, blockSize);
  putBe32(img, at + 44, totalBlocks);
}

// A memory stream with a chosen block size.
class MemoryStream : public NV::ByteStream {
public:
  MemoryStream(Bytes bytes, uint32_t blockSize) : bytes_(std::move(bytes)), blockSize_(blockSize) {
    open(kModeRead);
  }
  // Every read that touches [badStart, badEnd) fails, as a failing drive's do.
  MemoryStream(Bytes bytes, uint32_t blockSize, uint64_t badStart, uint64_t badEnd)
      : bytes_(std::move(bytes)), blockSize_(blockSize), badStart_(badStart), badEnd_(badEnd) {
    open(kModeRead);
  }
  // The positions read, in order.
  std::vector<uint64_t> reads;

protected:
  bool _open(int) override { return true; }
  uint64_t _length() override { return bytes_.size(); }
  uint32_t _blockSize() override { return blockSize_; }
  bool _seek(uint64_t position) override {
    if (position > bytes_.size()) return false;
    position_ = position;
    return true;
  }
  int32_t _read(void* destination, uint32_t count) override {
    reads.push_back(position_);
    if (position_ < badEnd_ && position_ + count > badStart_) return -1;
    const uint64_t n = std::min<uint64_t>(count, bytes_.size() - position_);
    std::memcpy(destination, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<int32_t>(n);
  }

  int32_t _write(const void*, uint32_t, uint64_t*) override { return -1; }

private:
  Bytes bytes_;
  uint32_t blockSize_;
  uint64_t badStart_ = 0;
  uint64_t badEnd_ = 0;
  uint64_t position_ = 0;
};

std::shared_ptr<NV::ByteStream> streamOf(const Bytes& bytes, uint32_t blockSize = 512) {
  return std::make_shared<MemoryStream>(bytes, blockSize);
}

struct Expected {
  uint32_t slice;
  int64_t start;
  int64_t size;
};

std::string describe(const PartitionTable& t) {
  std::ostringstream out;
  out << "scheme " << t.scheme << ":";
  for (const PartitionEntry& e : t.entries) {
    out << " {" << e.slice << ", " << e.start << ", " << e.size << "}";
  }
  return out.str();
}

void expectTable(const PartitionTable& t, int32_t scheme, const std::vector<Expected>& want) {
  SCOPED_TRACE(describe(t));
  EXPECT_EQ(t.scheme, scheme);
  ASSERT_EQ(t.entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t.entries[i].slice, want[i].slice) << "entry " << i;
    EXPECT_EQ(t.entries[i].start, want[i].start) << "entry " << i;
    EXPECT_EQ(t.entries[i].size, want[i].size) << "entry " << i;
  }
}

PartitionTable readTable(const Bytes& bytes, uint32_t blockSize = 512) {
  PartitionTable t;
  EXPECT_EQ(partition_map_read(streamOf(bytes, blockSize), &t), 0);
  return t;
}

// ---- Images on disk ----

std::string sha256Of(const fs::path& path) {
  std::string out;
  if (runCommand("sha256sum '" + path.string() + "'", &out) != 0) return {};
  return out.substr(0, 64);
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readBytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Reads the partition table of an image file through a media record, as the media layer
// does, and checks that the image was not written to.
PartitionTable readImage(const fs::path& path, uint32_t sectorSize = 512) {
  const std::string before = sha256Of(path);
  Media* media = media_new_with_path(path.c_str());
  PartitionTable t;
  EXPECT_NE(media, nullptr);
  if (media == nullptr) return t;
  media->sector_size = sectorSize;
  EXPECT_EQ(media_read_partition_table(media, &t), 0);
  media_free(&media);
  EXPECT_EQ(sha256Of(path), before) << "the image changed";
  return t;
}

// Partitions as sfdisk lists them: name -> {start sector, sectors}.
std::map<std::string, std::pair<int64_t, int64_t>> sfdiskDump(const fs::path& image) {
  std::string out;
  std::map<std::string, std::pair<int64_t, int64_t>> parts;
  if (runCommand("sfdisk -d '" + image.string() + "'", &out) != 0) return parts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(" : start=");
    if (colon == std::string::npos) continue;
    long long start = 0, size = 0;
    if (std::sscanf(line.c_str() + colon, " : start= %lld, size= %lld", &start, &size) == 2) {
      parts[fs::path(line.substr(0, colon)).filename().string()] = {start, size};
    }
  }
  return parts;
}

fs::path makeSfdiskImage(const TempDir& dir, const std::string& name, int64_t bytes,
                         const std::string& script) {
  const fs::path image = dir / name;
  fs::resize_file((std::ofstream(image), image), static_cast<uintmax_t>(bytes));
  const fs::path scriptFile = dir / (name + ".sfdisk");
  std::ofstream(scriptFile) << script;
  std::string out;
  const int rc = runCommand("sfdisk --no-reread --no-tell-kernel -q '" + image.string() + "' < '" +
                                scriptFile.string() + "' 2>&1",
                            &out);
  EXPECT_EQ(rc, 0) << out;
  return image;
}

// A gzipped fixture unpacked into dir, checked against the sha256 of its key.
fs::path unpackFixture(const TempDir& dir, const std::string& relative, const std::string& sha256) {
  const fs::path source = fixturesDir() / relative;
  const fs::path target = dir / fs::path(relative).stem();
  if (runCommand("gzip -dc '" + source.string() + "' > '" + target.string() + "'") != 0) return {};
  if (!sha256.empty()) {
    EXPECT_EQ(sha256Of(target), sha256) << relative;
  }
  return target;
}

#define SKIP_WITHOUT_SFDISK()                                            \
  do {                                                                   \
    if (!haveProgram("sfdisk")) GTEST_SKIP() << "sfdisk is not installed"; \
  } while (0)
#define SKIP_WITHOUT_FIXTURES()                                                         \
  do {                                                                                  \
    REQUIRE_FIXTURE(!fixturesDir().empty(), "");                                        \
    if (!haveProgram("gzip") || !haveProgram("sha256sum"))                              \
      GTEST_SKIP() << "gzip or sha256sum is not installed";                             \
  } while (0)

// ---- MBR ----

TEST(PartitionMapMbr, SfdiskPrimariesAndLogicalsGetAbsoluteStartsInTableOrder) {
  SKIP_WITHOUT_SFDISK();
  TempDir dir;
  // Slot 1 primary, slot 2 extended with two logicals, slot 3 primary.
  const fs::path image = makeSfdiskImage(dir, "mbr.img", 64 << 20,
                                         "label: dos\n"
                                         "start=2048, size=8192, type=83\n"
                                         "start=12288, size=61440, type=5\n"
                                         "start=75776, size=4096, type=7\n"
                                         "start=14336, size=8192, type=83\n"
                                         "start=24576, size=16384, type=c\n");
  const auto dump = sfdiskDump(image);
  ASSERT_EQ(dump.size(), 5u);
  std::vector<Expected> want;
  uint32_t slice = 0;
  for (const char* name : {"mbr.img1", "mbr.img5", "mbr.img6", "mbr.img3"}) {
    ASSERT_TRUE(dump.count(name)) << name;
    want.push_back({++slice, dump.at(name).first * 512, dump.at(name).second * 512});
  }
  EXPECT_EQ(want[1].start, 14336 * 512);  // logical starts are absolute, not EBR-relative
  expectTable(readImage(image), PARTITION_SCHEME_MBR, want);
}

TEST(PartitionMapMbr, EntryFieldsDecideWhichEntriesAreUsable) {
  const uint32_t blocks = 4096;
  struct Case {
    const char* what;
    MbrSlot slot;
    bool kept;
  } cases[] = {
      {"status 0x00", {0x00, 0x83, 100, 200}, true},
      {"status 0x80", {0x80, 0x83, 100, 200}, true},
      {"status 0x40", {0x40, 0x83, 100, 200}, true},
      {"status 0x20", {0x20, 0x83, 100, 200}, false},
      {"start 0", {0x00, 0x83, 0, 200}, false},
      {"count 0", {0x00, 0x83, 100, 0}, false},
      {"ends at the disk's end", {0x00, 0x83, 100, blocks - 100}, true},
      {"passes the disk's end", {0x00, 0x83, 100, blocks - 99}, false},
      {"start + count wraps 32 bits", {0x00, 0x83, 0xFFFFFF00u, 0x200}, false},
      {"protective, count 0xFFFFFFFF", {0x00, 0xEE, 1, 0xFFFFFFFFu}, true},
      {"protective, other count past the end", {0x00, 0xEE, 1, blocks}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes img(blocks * 512, 0);
    putMbr(img, 0, {c.slot});
    TL::MbrReader checked(streamOf(img), true);
    EXPECT_EQ(checked.isValid(), c.kept);
    EXPECT_EQ(checked.entries().size(), c.kept ? 1u : 0u);
  }
  // Without the bounds check an entry past the end is kept.
  Bytes img(blocks * 512, 0);
  putMbr(img, 0, {{0x00, 0x83, 100, blocks}});
  EXPECT_EQ(TL::MbrReader(streamOf(img), false).entries().size(), 1u);
}

TEST(PartitionMapMbr, SignatureMustBe55AA) {
  Bytes img(1 << 20, 0);
  putMbr(img, 0, {{0x80, 0x83, 63, 1024}});
  EXPECT_TRUE(TL::MbrReader(streamOf(img), true).isValid());
  img[511] = 0x00;
  EXPECT_FALSE(TL::MbrReader(streamOf(img), true).isValid());
  expectTable(readTable(img), PARTITION_SCHEME_NONE, {});
}

TEST(PartitionMapMbr, OnlyType5IsFollowedAsExtended) {
  Bytes img(8192 * 512, 0);
  putMbr(img, 0, {{0, 0x0F, 1000, 1000}, {0, 0x85, 3000, 1000}, {0, 0x05, 5000, 2000}});
  putMbr(img, 1000 * 512, {{0, 0x83, 10, 10}});  // would be a logical if 0x0F were followed
  putMbr(img, 5000 * 512, {{0, 0x83, 63, 500}});
  const std::vector<TL::MbrEntry> entries = TL::MbrReader(streamOf(img), true).entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].type, 0x0F);
  EXPECT_EQ(entries[1].type, 0x85);
  EXPECT_EQ(entries[2].type, 0x83);
  EXPECT_EQ(entries[2].startLba, 5063u);
}

TEST(PartitionMapMbr, ExtendedChainsThatLoopEnd) {
  // EBRs at base + offset, each with one logical at +63 and a link to base + link (0: none).
  struct Ebr {
    uint32_t offset;
    uint32_t link;
  };
  struct Case {
    const char* what;
    std::vector<Ebr> chain;
  } cases[] = {
      {"an EBR links to itself", {{0, 1000}, {1000, 1000}}},
      {"two EBRs link to each other", {{0, 1000}, {1000, 2000}, {2000, 1000}}},
  };
  const uint32_t base = 2048;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes img(8192 * 512, 0);
    putMbr(img, 0, {{0x00, 0x83, 63, 1900}, {0x00, 0x05, base, 4000}});
    for (const Ebr& e : c.chain) {
      std::vector<MbrSlot> records = {{0, 0x83, 63, 500}};
      if (e.link != 0) records.push_back({0, 0x05, e.link, 600});
      putMbr(img, (base + e.offset) * 512, records);
    }
    const std::vector<TL::MbrEntry> entries = TL::MbrReader(streamOf(img), true).entries();
    ASSERT_EQ(entries.size(), c.chain.size() + 1);
    EXPECT_EQ(entries[0].startLba, 63u);
    for (size_t i = 0; i < c.chain.size(); ++i) {
      EXPECT_EQ(entries[i + 1].startLba, base + c.chain[i].offset + 63);
    }
  }
}

TEST(PartitionMapMbr, OverlongExtendedChainEndsAtTheLimit) {
  const uint32_t chain = TL::MbrReader::kMaxExtendedRecords + 100;
  const uint32_t base = 64;
  Bytes img((base + 2 * chain + 8) * 512, 0);
  putMbr(img, 0, {{0x00, 0x05, base, 2 * chain + 4}});
  for (uint32_t i = 0; i < chain; ++i) {
    const uint32_t ebr = base + 2 * i;
    putMbr(img, ebr * 512, {{0, 0x83, 1, 1}, {0, 0x05, 2 * (i + 1), 2}});
  }
  const std::vector<TL::MbrEntry> entries = TL::MbrReader(streamOf(img), true).entries();
  EXPECT_EQ(entries.size(), static_cast<size_t>(TL::MbrReader::kMaxExtendedRecords));
  EXPECT_EQ(entries.back().startLba, base + 2 * (TL::MbrReader::kMaxExtendedRecords - 1) + 1);
}

TEST(PartitionMapMbr, LogicalsOutsideTheMediumAreDropped) {
  const uint32_t blocks = 8192;
  Bytes img(blocks * 512, 0);
  const uint32_t base = 4096;
  putMbr(img, 0, {{0x00, 0x05, base, 4096}});
  // Relative start + count fits the disk, the absolute end does not.
  putMbr(img, base * 512, {{0, 0x83, 63, 1000}, {0, 0x05, 2000, 100}});
  putMbr(img, (base + 2000) * 512, {{0, 0x83, 63, 3000}});
  // An EBR link beyond the medium is not followed.
  const std::vector<TL::MbrEntry> entries = TL::MbrReader(streamOf(img), true).entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].startLba, base + 63);
  expectTable(readTable(img), PARTITION_SCHEME_MBR, {{1, (base + 63) * 512LL, 1000 * 512LL}});
}

// ---- GPT ----

TEST(PartitionMapGpt, SfdiskThreePartitionsWithNames) {
  SKIP_WITHOUT_SFDISK();
  TempDir dir;
  const fs::path image = makeSfdiskImage(
      dir, "gpt.img", 48 << 20,
      "label: gpt\n"
      "start=2048, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"Linux root\"\n"
      "start=18432, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Daten\"\n"
      "start=26624, size=32768, type=48465300-0000-11AA-AA11-00306543ECAC, name=\"Mac ü\"\n");
  const auto dump = sfdiskDump(image);
  ASSERT_EQ(dump.size(), 3u);
  std::vector<Expected> want;
  for (uint32_t i = 1; i <= 3; ++i) {
    const auto& p = dump.at("gpt.img" + std::to_string(i));
    want.push_back({i, p.first * 512, p.second * 512});
  }
  expectTable(readImage(image), PARTITION_SCHEME_GPT, want);

  TL::GptReader gpt(streamOf(readBytes(image)));
  ASSERT_TRUE(gpt.isValid());
  const auto entries = gpt.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "Linux root");
  EXPECT_EQ(entries[1].name, "Daten");
  EXPECT_EQ(entries[2].name, "Mac \xC3\xBC");
  // The type GUID as stored: the first three fields little-endian.
  const uint8_t basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  EXPECT_EQ(std::memcmp(entries[1].typeGuid.data(), basicData, 16), 0);
  EXPECT_EQ(gpt.backupEntries().size(), 3u);
}

TEST(PartitionMapGpt, DamagedPrimaryIsReadFromTheIntactBackup) {
  SKIP_WITHOUT_SFDISK();
  TempDir dir;
  const int64_t size = 32 << 20;
  const fs::path image = makeSfdiskImage(dir, "gpt.img", size,
                                         "label: gpt\n"
                                         "start=2048, size=8192\n"
                                         "start=10240, size=8192\n");
  const Bytes intact = readBytes(image);
  const std::vector<Expected> both = {{1, 2048 * 512, 8192 * 512}, {2, 10240 * 512, 8192 * 512}};
  // Each way of spoiling the primary, sfdisk's backup left whole.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"a letter of the first primary entry's name", [](Bytes& b) { b[2 * 512 + 56] ^= 0x20; }},
      {"2^31 entries claimed, the header's own CRC made to match",
       [](Bytes& b) {
         putLe32(b, 512 + 80, 0x80000000u);
         putLe32(b, 512 + 16, 0);
         putLe32(b, 512 + 16, TL::gpt_crc32(b.data() + 512, 92));
       }},
      {"the primary header zeroed", [](Bytes& b) { std::fill_n(b.begin() + 512, 512, 0); }},
      {"2^31 entries and a wrong backup place: the last block is read",
       [](Bytes& b) {
         putLe32(b, 512 + 80, 0x80000000u);
         putLe64(b, 512 + 32, 7);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = intact;
    c.spoil(bytes);
    writeBytes(image, bytes);
    TL::GptReader gpt(streamOf(bytes));
    EXPECT_FALSE(gpt.isValid());
    EXPECT_TRUE(gpt.usesBackup());
    EXPECT_EQ(gpt.usableEntries().size(), 2u);
    expectTable(readImage(image), PARTITION_SCHEME_GPT, both);
  }
  // With the backup's own CRC spoilt as well nothing vouches for either copy: the protective
  // entry, from LBA 1 over the rest of the disk, is all that is left.
  Bytes bytes = intact;
  bytes[2 * 512 + 56] ^= 0x20;
  bytes[size - 512 + 16] ^= 0x01;
  writeBytes(image, bytes);
  EXPECT_FALSE(TL::GptReader(streamOf(bytes)).usesBackup());
  expectTable(readImage(image), PARTITION_SCHEME_MBR, {{1, 512, size - 512}});
}

TEST(PartitionMapGpt, BackupIsTrustedOnlyWhenWholeByItsOwnChecks) {
  const uint64_t blocks = 4096;
  GptLayout layout;
  layout.headerCrc = true;
  const Bytes intact = makeGpt(blocks, {{64, 127, u"a"}, {200, 299, u"b"}}, layout);
  const size_t backup = (blocks - 1) * 512;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
    bool fromBackup;
  } cases[] = {
      {"the backup whole", [](Bytes&) {}, true},
      {"the backup's own CRC wrong", [&](Bytes& b) { b[backup + 16] ^= 1; }, false},
      {"the backup placed elsewhere than it says",
       [&](Bytes& b) {
         putLe64(b, backup + 24, blocks - 2);
         putLe32(b, backup + 16, 0);
         putLe32(b, backup + 16, TL::gpt_crc32(b.data() + backup, 92));
       },
       false},
      {"the backup's array spoilt", [&](Bytes& b) { b[backup - 32 * 512 + 40] ^= 1; }, false},
      {"no protective MBR", [](Bytes& b) { b[446 + 4] = 0x07; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes img = intact;
    putLe32(img, 512 + 80, 0x80000000u);  // the primary claims 2^31 entries
    c.spoil(img);
    TL::GptReader gpt(streamOf(img));
    EXPECT_FALSE(gpt.isValid());
    EXPECT_EQ(gpt.usesBackup(), c.fromBackup);
    const PartitionTable t = readTable(img);
    if (c.fromBackup) {
      expectTable(t, PARTITION_SCHEME_GPT, {{1, 64 * 512, 64 * 512}, {2, 200 * 512, 100 * 512}});
    } else {
      EXPECT_NE(t.scheme, PARTITION_SCHEME_GPT);
    }
  }
  // A primary that is good is read even though its own CRC is wrong, and the backup is
  // then not looked at for the map.
  Bytes img = intact;
  putLe32(img, 512 + 16, 0xDEADBEEF);
  TL::GptReader gpt(streamOf(img));
  EXPECT_TRUE(gpt.isValid());
  EXPECT_FALSE(gpt.usesBackup());
}

TEST(PartitionMapGpt, EntryArrayElsewhereThanLba2IsNoGpt) {
  const uint64_t blocks = 4096;
  GptLayout layout;
  layout.arrayLba = 3;
  const Bytes img = makeGpt(blocks, {{64, 127, u"a"}}, layout);
  EXPECT_FALSE(TL::GptReader(streamOf(img)).isValid());
  expectTable(readTable(img), PARTITION_SCHEME_MBR, {{1, 512, (blocks - 1) * 512}});
}

TEST(PartitionMapGpt, HeaderAndArrayShapesThatAreRefused) {
  const uint64_t blocks = 4096;
  struct Case {
    const char* what;
    GptLayout layout;
  } cases[] = {
      {"entries smaller than the fields read", {512, 2, 128, 64}},
      {"entry array beyond the size bound", {512, 2, 0x100000, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GptLayout small = c.layout;
    // Build with a small array so the image stays small, then state the header's claim.
    small.entryCount = 4;
    Bytes img = makeGpt(blocks, {{64, 127, u"a"}}, small);
    putLe32(img, 512 + 80, c.layout.entryCount);
    putLe32(img, 512 + 84, c.layout.entrySize);
    EXPECT_FALSE(TL::GptReader(streamOf(img)).isValid());
  }
  struct HeaderCase {
    const char* what;
    size_t offset;
    uint32_t value;
  } headerCases[] = {
      {"revision 0x00010001", 8, 0x00010001},
      {"header size 91", 12, 91},
  };
  for (const HeaderCase& c : headerCases) {
    SCOPED_TRACE(c.what);
    Bytes img = makeGpt(blocks, {{64, 127, u"a"}});
    putLe32(img, 512 + c.offset, c.value);
    EXPECT_FALSE(TL::GptReader(streamOf(img)).isValid());
  }
  // A header whose own CRC is wrong is still read.
  Bytes img = makeGpt(blocks, {{64, 127, u"a"}});
  putLe32(img, 512 + 16, 0xDEADBEEF);
  EXPECT_TRUE(TL::GptReader(streamOf(img)).isValid());
}

TEST(PartitionMapGpt, UnusedAndOutsideEntriesAreNotPartitions) {
  const uint64_t blocks = 4096;
  const Bytes img = makeGpt(blocks, {{64, 127, u"in"},
                                     {0, 100, u"first 0"},
                                     {200, 0, u"last 0"},
                                     {300, 299, u"last before first"},
                                     {1000, blocks, u"ends past the disk"},
                                     {blocks + 10, blocks + 20, u"starts past the disk"},
                                     {2000, 2047, u"also in"}});
  TL::GptReader gpt(streamOf(img));
  ASSERT_TRUE(gpt.isValid());
  EXPECT_EQ(gpt.entries().size(), 4u);  // the reader keeps used entries as they are
  expectTable(readTable(img), PARTITION_SCHEME_GPT,
              {{1, 64 * 512, 64 * 512}, {2, 2000 * 512, 48 * 512}});
  // A GPT none of whose entries fits counts as no GPT: its protective entry remains.
  const Bytes none = makeGpt(blocks, {{1000, blocks, u"ends past the disk"}});
  expectTable(readTable(none), PARTITION_SCHEME_MBR, {{1, 512, (blocks - 1) * 512}});
}

TEST(PartitionMapGpt, LargeSectorsScaleEveryPosition) {
  const uint32_t bs = 4096;
  const uint64_t blocks = 1024;
  GptLayout layout;
  layout.blockSize = bs;
  const Bytes img = makeGpt(blocks, {{6, 261, u"one"}, {262, 1000, u"two"}}, layout);
  TempDir dir;
  writeBytes(dir / "gpt4k.img", img);
  expectTable(readImage(dir / "gpt4k.img", bs), PARTITION_SCHEME_GPT,
              {{1, 6LL * bs, 256LL * bs}, {2, 262LL * bs, 739LL * bs}});
  // Read with 512-byte sectors the header is not at LBA 1: the protective entry is all.
  EXPECT_EQ(readImage(dir / "gpt4k.img", 512).scheme, PARTITION_SCHEME_MBR);
}

// ---- Apple partition map ----

TEST(PartitionMapApple, MapEntryCountLimitsTheScan) {
  Bytes img(8 << 20, 0);
  putBlock0(img, 512);
  putApm(img, {1, 3, 1, 63, "Apple_partition_map"});
  putApm(img, {2, 3, 100, 100, "Apple_HFS"});
  putApm(img, {3, 3, 300, 100, "Apple_RAID"});
  putApm(img, {4, 3, 500, 100, "Apple_HFS"});  // beyond the map's 3 entries
  expectTable(readTable(img), PARTITION_SCHEME_APM,
              {{1, 100 * 512, 100 * 512}, {2, 300 * 512, 100 * 512}});
}

TEST(PartitionMapApple, BlockSizeFoundByTheHfsProbeHoldsForLaterEntries) {
  Bytes img(16 << 20, 0);
  putBlock0(img, 512);
  putApm(img, {1, 4, 1, 63, "Apple_partition_map"});
  putApm(img, {2, 4, 100, 200, "Apple_HFSX"});
  putHfspHeader(img, 100 * 4096 + 1024, 4096, 200);
  putApm(img, {3, 4, 300, 100, "Apple_Boot_SoftRAID_Volume"});
  putApm(img, {4, 4, 600, 10, "Apple_Driver43"});
  expectTable(readTable(img), PARTITION_SCHEME_APM,
              {{1, 100 * 4096, 200 * 4096}, {2, 300 * 4096, 100 * 4096}});
}

TEST(PartitionMapApple, EntriesThatRepeatOrDoNotFitAreDropped) {
  const int64_t size = 4 << 20;
  Bytes img(size, 0);
  putBlock0(img, 512);
  putApm(img, {1, 7, 1, 63, "Apple_partition_map"});
  putApm(img, {2, 7, 100, 100, "Apple_HFS"});
  putApm(img, {3, 7, 100, 50, "Hidden_HFS"});                       // same start
  putApm(img, {4, 7, 0, size / 512, "Apple_HFS"});                  // as large as the disk
  putApm(img, {5, 7, size / 512 - 10, 20, "Apple_RAID"});           // runs off the end
  putApm(img, {6, 7, 400, 0, "Apple_HFS"});                         // empty
  expectTable(readTable(img), PARTITION_SCHEME_APM, {{1, 100 * 512, 100 * 512}});
}

TEST(PartitionMapApple, WithoutMapOnly63SectorsAreSearchedAndNoBlock0LeavesScheme0) {
  struct Case {
    uint32_t lba;
    bool found;
  } cases[] = {{63, true}, {64, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lba);
    Bytes img(4 << 20, 0);
    putApm(img, {c.lba, 0, 1000, 100, "Apple_HFS"});
    const PartitionTable t = readTable(img);
    EXPECT_EQ(t.scheme, PARTITION_SCHEME_NONE);
    EXPECT_EQ(t.entries.size(), c.found ? 1u : 0u);
  }
}

// ---- A map that cannot be read ----

// A FAT boot sector at `at` counting `sectors` 512-byte sectors.
void putFatBoot(Bytes& img, size_t at, uint32_t sectors) {
  img[at] = 0xEB;
  img[at + 1] = 0x3C;
  img[at + 2] = 0x90;
  std::memcpy(img.data() + at + 3, "mkfs.fat", 8);
  img[at + 11] = 0x00;  // 512 bytes per sector
  img[at + 12] = 0x02;
  img[at + 13] = 4;     // sectors per cluster
  img[at + 14] = 4;     // reserved sectors
  img[at + 16] = 2;     // FAT copies
  img[at + 21] = 0xF8;
  if (sectors < 0x10000) {
    img[at + 19] = static_cast<uint8_t>(sectors);
    img[at + 20] = static_cast<uint8_t>(sectors >> 8);
  } else {
    putLe32(img, at + 32, sectors);
  }
  img[at + 510] = 0x55;
  img[at + 511] = 0xAA;
}

// An NTFS boot sector at `at` counting `sectors` sectors (the backup boot sector follows them).
void putNtfsBoot(Bytes& img, size_t at, uint64_t sectors) {
  img[at] = 0xEB;
  img[at + 1] = 0x52;
  img[at + 2] = 0x90;
  std::memcpy(img.data() + at + 3, "NTFS    ", 8);
  img[at + 12] = 0x02;
  putLe64(img, at + 40, sectors);
  img[at + 510] = 0x55;
  img[at + 511] = 0xAA;
}

// An exFAT boot sector at `at` counting `sectors` sectors of 512 bytes.
void putExfatBoot(Bytes& img, size_t at, uint64_t sectors) {
  img[at] = 0xEB;
  img[at + 1] = 0x76;
  img[at + 2] = 0x90;
  std::memcpy(img.data() + at + 3, "EXFAT   ", 8);
  putLe64(img, at + 72, sectors);
  img[at + 108] = 9;
  img[at + 510] = 0x55;
  img[at + 511] = 0xAA;
}

// The MBR sector of a disk cannot be read: its volumes are looked for where partitions
// usually begin, each found by its boot sector and sized by it, the next one looked for
// where the last ends (right there or on the next MiB); an extended partition's records
// found there lead to its logical partitions. The table names where the map was lost.
TEST(PartitionMapLost, VolumesAreFoundWhereTheyUsuallyBegin) {
  constexpr int64_t kMiB = 1 << 20;
  const struct Case {
    const char* name;
    std::function<void(Bytes&)> build;
    std::vector<Expected> want;
  } cases[] = {
      {"FAT at 1 MiB, NTFS on the next MiB after it",
       [](Bytes& img) {
         putFatBoot(img, kMiB, 8000);
         putNtfsBoot(img, 5 * kMiB, 4095);
       },
       {{1, kMiB, 8000 * 512}, {2, 5 * kMiB, 4096 * 512}}},
      {"FAT at sector 63, exFAT right after it",
       [](Bytes& img) {
         putFatBoot(img, 63 * 512, 2048);
         putExfatBoot(img, (63 + 2048) * 512, 4000);
       },
       {{1, 63 * 512, 2048 * 512}, {2, (63 + 2048) * 512, 4000 * 512}}},
      {"a volume that says it is larger than the disk ends with it",
       [](Bytes& img) { putFatBoot(img, kMiB, 100000); },
       {{1, kMiB, 15 * kMiB}}},
      {"logical partitions behind the first volume",
       [](Bytes& img) {
         putFatBoot(img, kMiB, 2048);
         // The extended partition's first record on the next MiB: a logical partition one
         // MiB on, and the next record after it.
         putMbr(img, 2 * kMiB, {{0x00, 0x0B, 2048, 4096}, {0x00, 0x05, 8192, 4096}});
         putMbr(img, 6 * kMiB, {{0x00, 0x07, 2048, 2048}});
       },
       {{1, kMiB, kMiB}, {2, 3 * kMiB, 2 * kMiB}, {3, 7 * kMiB, kMiB}}},
      {"no volume where partitions begin", [](Bytes& img) { putFatBoot(img, 3 * kMiB, 2048); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img(16 * kMiB, 0);
    // What the map held does not matter: it cannot be read.
    putMbr(img, 0, {{0x80, 0x0C, 2048, 2048}});
    c.build(img);
    auto stream = std::make_shared<MemoryStream>(img, 512, 0, 512);
    PartitionTable t;
    EXPECT_EQ(partition_map_read(stream, &t), 0);
    expectTable(t, PARTITION_SCHEME_NONE, c.want);
    EXPECT_EQ(t.unreadable_at, 0);
    // A few sectors are read, not the disk.
    EXPECT_LT(stream->reads.size(), 100u);
  }
}

// A first sector that reads but holds no map is no lost map, and nothing is looked for; a
// GPT disk whose protective MBR cannot be read is read from its primary header, which its
// own check sums vouch for.
TEST(PartitionMapLost, OnlyAnUnreadableMapIsLost) {
  Bytes plain(16 << 20, 0);
  putFatBoot(plain, 1 << 20, 2048);
  PartitionTable unsigned_;
  EXPECT_EQ(partition_map_read(streamOf(plain), &unsigned_), 0);
  expectTable(unsigned_, PARTITION_SCHEME_NONE, {});
  EXPECT_EQ(unsigned_.unreadable_at, -1);

  const Bytes gpt = makeGpt(4096, {{34, 1000, u"one"}, {1001, 3000, u"two"}});
  PartitionTable t;
  EXPECT_EQ(partition_map_read(std::make_shared<MemoryStream>(gpt, 512, 0, 512), &t), 0);
  expectTable(t, PARTITION_SCHEME_GPT, {{1, 34 * 512, 967 * 512}, {2, 1001 * 512, 2000 * 512}});
  EXPECT_EQ(t.unreadable_at, -1);
}

// ---- Whole media ----

TEST(PartitionMapMedia, EmptyOrMissingMediaAndStreams) {
  PartitionTable t;
  EXPECT_EQ(media_read_partition_table(nullptr, &t), -1);
  EXPECT_EQ(partition_map_read(nullptr, &t), -1);
  EXPECT_EQ(partition_map_read(streamOf({}), &t), -1);
  TempDir dir;
  writeBytes(dir / "empty.img", {});
  Media* media = media_new_with_path((dir / "empty.img").c_str());
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media_read_partition_table(media, &t), -1);
  media_free(&media);
  // Shorter than one sector: no map, no failure.
  expectTable(readTable(Bytes(100, 0x55)), PARTITION_SCHEME_NONE, {});
}

TEST(PartitionMapFixtures, ImagesAgainstTheirKeys) {
  SKIP_WITHOUT_FIXTURES();
  struct Case {
    const char* file;
    const char* sha256;
    int32_t scheme;
    std::vector<Expected> want;
  } cases[] = {
      {"images/disk-mbr.img.gz", "e1ed54df2330fbe11b1db49d8809126bd0224f5f2225be93e94f3d4143d2a8e0",
       PARTITION_SCHEME_MBR,
       {{1, 2048LL * 512, 73728LL * 512}, {2, 75776LL * 512, 49152LL * 512}}},
      {"images/disk-gpt.img.gz", "050b0a16386b8ffb9d3173fbf1788f0931ccecfb01a31261940bfdc19e8e7b26",
       PARTITION_SCHEME_GPT,
       {{1, 2048LL * 512, 32768LL * 512}, {2, 34816LL * 512, 32768LL * 512}}},
      // The map's own entry and Apple_Free are not partitions.
      {"images/disk-apm.img.gz", "84baac8459a9395df3578a12c0ee99c4579e343d0cbd2146ae7e4bd10ad2b696",
       PARTITION_SCHEME_APM,
       {{1, 64LL * 512, 32768LL * 512}, {2, 32832LL * 512, 12288LL * 512}}},
      // Driver map, map, HFS, MFS and ProDOS partitions: only the HFS one is taken.
      {"real/mfsreader-apm-combined.dsk.gz", "", PARTITION_SCHEME_APM,
       {{1, 5LL * 512, 1600LL * 512}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path image = unpackFixture(dir, c.file, c.sha256);
    ASSERT_FALSE(image.empty());
    expectTable(readImage(image), c.scheme, c.want);
  }
}

TEST(PartitionMapFixtures, GptNamesAndGuidsOfDiskGpt) {
  SKIP_WITHOUT_FIXTURES();
  TempDir dir;
  const fs::path image = unpackFixture(dir, "images/disk-gpt.img.gz", "");
  TL::GptReader gpt(streamOf(readBytes(image)));
  ASSERT_TRUE(gpt.isValid());
  const auto entries = gpt.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Shared data");
  EXPECT_EQ(entries[1].name, "Mac Daten \xC3\xBC");
  // 48465300-0000-11AA-AA11-00306543ECAC and 00000001-0002-4000-8000-000000001EF1 as stored.
  const uint8_t hfsType[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                               0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
  const uint8_t unique[16] = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x40,
                              0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1E, 0xF1};
  EXPECT_EQ(std::memcmp(entries[1].typeGuid.data(), hfsType, 16), 0);
  EXPECT_EQ(std::memcmp(entries[1].uniqueGuid.data(), unique, 16), 0);
  EXPECT_EQ(entries[1].firstLba, 34816u);
  EXPECT_EQ(entries[1].lastLba, 34816u + 32768 - 1);
}

TEST(PartitionMapCrc, KnownValues) {
  const std::string check = "123456789";
  EXPECT_EQ(TL::gpt_crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()),
            0xCBF43926u);
  EXPECT_EQ(TL::gpt_crc32(nullptr, 0), 0u);
}

} // namespace
