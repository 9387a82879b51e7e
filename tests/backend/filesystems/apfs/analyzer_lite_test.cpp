/*
 * Checks the analyzer at three depths: the container name made from volume names alone, checkpoint
 * copies recognised in small containers built in memory, and the three load modes run on a real
 * image from mkapfs. The image is made once for the suite and shared, so damage is laid over it by
 * PatchedReader during reads and the file itself stays as it was. The tests on the image are
 * skipped when mkapfs can't make one.
 */
#include "backend/filesystems/apfs/analyzer_lite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>

#include "backend/filesystems/apfs/object_map.h"
#include "backend/filesystems/apfs/superblocks.h"
#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using apfs::AnalyzerLite;
using apfs_test::Bytes;

// A helper name is left out by its exact spelling, so "preboot" stays. A " - Data" name goes when
// its first half is in the list too, whatever the order, and stays when alone. If nothing but
// helpers is present, their names are joined after all: "Preboot, Recovery".
TEST(ApfsContainerName, LeavesOutHelperVolumesAndDataHalves) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const Case cases[] = {
      {{"System", "System - Data", "Preboot", "Recovery", "VM", "Update"}, "System"},
      {{"Work - Data"}, "Work - Data"},
      {{"Work - Data", "Work"}, "Work"},
      {{"Preboot", "Recovery"}, "Preboot, Recovery"},
      {{"preboot", "Data"}, "preboot, Data"},
      {{" - Data"}, " - Data"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    apfs::ContainerInfo info;
    info.names = c.names;
    EXPECT_EQ(AnalyzerLite::containerName(info), c.want) << c.want;
  }
}

// An image file with some blocks replaced and, optionally, a shorter length.
class PatchedReader : public dt::Reader {
public:
  PatchedReader(const std::filesystem::path& path, std::map<uint64_t, Bytes> patches, uint64_t length = 0)
      : file_(path), patches_(std::move(patches)) {
    setLength(length ? length : file_.length());
  }

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    // The whole range comes from the file first and the patches go over it byte by byte, so a
    // patch may begin before the range or run past it. With a 4096-byte patch at 4096 and a read
    // of 100 bytes at 6000, byte 1904 of the patch lands in out[0].
    if (!file_.read(position, destination, count)) return false;
    auto* out = static_cast<uint8_t*>(destination);
    for (const auto& [at, bytes] : patches_) {
      for (size_t i = 0; i < bytes.size(); ++i)
        if (at + i >= position && at + i < position + count) out[at + i - position] = bytes[i];
    }
    return true;
  }

private:
  apfs_test::FileReader file_;
  std::map<uint64_t, Bytes> patches_;
};

// A small container's superblock of transaction xid whose checkpoint takes ring blocks 1
// (its map) and 2 (the superblock's copy) of a descriptor area of 8 blocks from block 1.
Bytes ringSuperblock(uint64_t xid) {
  Bytes b = apfs_test::block(4096, 1, xid, 0x80000001, 0);
  std::memcpy(b.data() + 32, "NXSB", 4);
  testing_support::putLe32(b, 36, 4096);
  testing_support::putLe64(b, 40, 64);
  testing_support::putLe32(b, 104, 8);
  testing_support::putLe64(b, 112, 1);
  // The checkpoint starts at index 0 of the area and is two blocks long, so its last block, the
  // copy, lies at 1 + 0 + 2 - 1 = 2.
  testing_support::putLe32(b, 136, 0);
  testing_support::putLe32(b, 140, 2);
  apfs_test::seal(b);
  return b;
}

// The object id is the number of the block the map claims to lie in: with 1 it fits in block 1,
// with 3 it doesn't.
Bytes checkpointMap(uint64_t oid, uint64_t xid) {
  Bytes b = apfs_test::block(4096, oid, xid, 0x4000000C, 0);
  apfs_test::seal(b);
  return b;
}

// A copy of the container superblock in the descriptor area tells where its container
// begins only when it lies where its checkpoint puts it and the checkpoint's map block
// before it names its own block in the same transaction; a block 0, a copy whose map is
// another's, and a copy that would put its container before the source's start are none.
// The search after a lost block 0 finds the copy, and on a source without a descriptor area
// reads only the first 64 KiB after block 0.
TEST(ApfsCheckpointCopy, TellsACopyFromABlockZeroAndFindsIt) {
  constexpr uint64_t kStart = 3 * 4096;  // the container begins three blocks into the source
  struct Case {
    const char* name;
    std::function<void(apfs_test::MemoryContainer&)> change;
    bool copy;
  } cases[] = {
      {"sound", [](apfs_test::MemoryContainer&) {}, true},
      {"block 0 zeroed", [](apfs_test::MemoryContainer& c) { c.put(0, Bytes(4096, 0)); }, true},
      {"map names another block", [](apfs_test::MemoryContainer& c) { c.put(1, checkpointMap(3, 7)); }, false},
      {"map of another transaction", [](apfs_test::MemoryContainer& c) { c.put(1, checkpointMap(1, 6)); }, false},
      {"map's checksum broken",
       [](apfs_test::MemoryContainer& c) {
         Bytes map = checkpointMap(1, 7);
         map[100] = 1;
         c.put(1, map);
       },
       false},
      {"copy's checksum broken",
       [](apfs_test::MemoryContainer& c) {
         Bytes copy = ringSuperblock(7);
         copy[300] ^= 1;
         c.put(2, copy);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apfs_test::MemoryContainer container(4096, 64, kStart);
    container.put(0, ringSuperblock(7));
    container.put(1, checkpointMap(1, 7));
    container.put(2, ringSuperblock(7));
    c.change(container);
    AnalyzerLite lite(container.reader());
    uint64_t start = 0, found = 0;
    // The copy is at 20480 and its ring puts it in block 2, so the container begins at 20480 -
    // 8192 = 12288, which is kStart.
    EXPECT_EQ(lite.checkpointCopy(kStart + 2 * 4096, start), c.copy);
    if (c.copy) EXPECT_EQ(start, kStart);
    // Block 0 can carry the same fields as the copy, but taken as one it would place its container
    // at 4096 and need its map at 8192, ahead of the real container.
    EXPECT_FALSE(lite.checkpointCopy(kStart, start)) << "block 0";
    EXPECT_EQ(lite.findCheckpointCopy(kStart, found), c.copy);
    if (c.copy) EXPECT_EQ(found, kStart + 2 * 4096);
  }
  {
    SCOPED_TRACE("a copy at the source's start");
    apfs_test::MemoryContainer container(4096, 64);
    container.put(0, ringSuperblock(7));
    AnalyzerLite lite(container.reader());
    uint64_t start = 0;
    // Block 2 of a container can't lie at offset 0, as the container would then begin at -8192.
    EXPECT_FALSE(lite.checkpointCopy(0, start));
  }
  {
    SCOPED_TRACE("no descriptor area");
    apfs_test::MemoryContainer container(4096, 4096);
    auto reader = container.reader();
    uint64_t found = 0;
    EXPECT_FALSE(AnalyzerLite(reader).findCheckpointCopy(0, found));
    // 64 KiB in blocks of 4096 bytes make 16 reads, although the container has 4096 blocks.
    EXPECT_EQ(reader->reads, 16);
  }
}

class ApfsAnalyzerLite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir;
    image_ = dir_->path() / "empty.img";
    {
      // resize_file needs an existing file, so one byte is written first, and the inner block
      // closes the stream before the size changes.
      std::ofstream(image_).put(0);
    }
    std::filesystem::resize_file(image_, 130u << 20);
    const std::string command = "mkapfs -L 'Empty Vol' " + image_.string() + " >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0;
    if (made_) digest_ = testing_support::sha256OfFile(image_);
  }
  static void TearDownTestSuite() {
    if (made_) EXPECT_EQ(testing_support::sha256OfFile(image_), digest_);
    delete dir_;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "mkapfs (apfsprogs) not available";
  }
  // Reads from the unpatched image, so a test can alter the returned copy and hand it to
  // PatchedReader. EXPECT is used because gtest's ASSERT macros need a function that returns void.
  Bytes block(uint64_t number) {
    Bytes b(4096);
    apfs_test::FileReader file(image_);
    EXPECT_TRUE(file.read(number * 4096, b.data(), 4096));
    return b;
  }
  // Runs the three modes; the results and the log lines of each.
  std::vector<std::pair<bool, std::vector<std::string>>> modes(const std::shared_ptr<dt::Reader>& reader) {
    std::vector<std::pair<bool, std::vector<std::string>>> out;
    // The tests index the results in this order: 0 for the volume name, 1 for detection, 2 for
    // verification. A new capture per mode keeps their log lines apart.
    for (int mode : {AnalyzerLite::kVolumeName, AnalyzerLite::kDetect, AnalyzerLite::kVerify}) {
      testing_support::LoggerCapture log;
      apfs::ContainerInfo info;
      const bool ok = AnalyzerLite(reader).loadContainer(0, info, mode);
      out.push_back({ok, log.lines(7)});
    }
    return out;
  }

  static testing_support::TempDir* dir_;
  static std::filesystem::path image_;
  static std::string digest_;
  static bool made_;
};
testing_support::TempDir* ApfsAnalyzerLite::dir_ = nullptr;
std::filesystem::path ApfsAnalyzerLite::image_;
std::string ApfsAnalyzerLite::digest_;
bool ApfsAnalyzerLite::made_ = false;

TEST_F(ApfsAnalyzerLite, EmptyContainerFromMkapfs) {
  auto reader = std::make_shared<apfs_test::FileReader>(image_);
  AnalyzerLite lite(reader);
  apfs::ContainerInfo detected;
  EXPECT_TRUE(lite.loadContainer(0, detected, AnalyzerLite::kDetect));
  EXPECT_EQ(detected.blockSize, 4096u);
  EXPECT_EQ(detected.blockCount, (130u << 20) / 4096);
  EXPECT_TRUE(detected.names.empty());
  apfs::ContainerInfo named;
  testing_support::LoggerCapture log;
  EXPECT_TRUE(lite.loadContainer(0, named, AnalyzerLite::kVolumeName));
  EXPECT_EQ(named.names, (std::vector<std::string>{"Empty Vol"}));
  EXPECT_EQ(AnalyzerLite::containerName(named), "Empty Vol");
  EXPECT_TRUE(log.lines(7).empty());
  // Nothing at another offset.
  apfs::ContainerInfo none;
  EXPECT_FALSE(lite.loadContainer(4096, none, AnalyzerLite::kVolumeName));
  EXPECT_EQ(log.lines(7), (std::vector<std::string>{"apfs/AnalyzerLite(37): isNxsb failed: offset: 4096, bufferSize: 65536"}));
}

TEST_F(ApfsAnalyzerLite, DamageFailsTheModesThatLookAtIt) {
  using Result = std::vector<std::pair<bool, std::vector<std::string>>>;
  {
    SCOPED_TRACE("wrong checksum");
    Bytes first = block(0);
    // The flipped bit isn't followed by a new seal, so the checksum fails in all three modes,
    // though just the volume name mode logs it.
    first[300] ^= 1;
    const Result r = modes(std::make_shared<PatchedReader>(image_, std::map<uint64_t, Bytes>{{0, first}}));
    EXPECT_EQ(r, (Result{{false, {"apfs/AnalyzerLite(50): fletcher_64 failed: offset: 0"}}, {false, {}}, {false, {}}}));
  }
  {
    SCOPED_TRACE("container longer than the source");
    // The superblock still promises 130 MiB while the source ends at 100 MiB. Detection fails
    // without a log line; the other two modes log the same lines.
    const Result r = modes(std::make_shared<PatchedReader>(image_, std::map<uint64_t, Bytes>{}, 100u << 20));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_FALSE(r[0].first);
    EXPECT_EQ(r[0].second.back(), "apfs/AnalyzerLite(69): drive init failed: offset: 0");
    EXPECT_EQ(r[1], (Result::value_type{false, {}}));
    EXPECT_EQ(r[2], r[0]);
  }
  {
    SCOPED_TRACE("volume superblock of another volume");
    // Where the container's object map puts the volume superblock.
    auto reader = std::make_shared<apfs_test::FileReader>(image_);
    apfs::Nxsb nxsb;
    const Bytes first = block(0);
    ASSERT_TRUE(apfs::parseNxsb(first.data(), first.size(), nxsb));
    auto drive = std::make_shared<apfs::Drive>();
    ASSERT_TRUE(drive->init(reader, 0, nxsb.blockSize, nxsb.blockCount));
    apfs::OMap omap(std::make_shared<apfs::DriveParser>(drive));
    ASSERT_TRUE(omap.load(nxsb.omapOid, nxsb.xid));
    // The volume is listed by a virtual object id, which the object map turns into a block number
    // as of the superblock's transaction.
    const uint64_t at = omap.lookup(nxsb.fileSystems.at(0), nxsb.xid).paddr;
    Bytes apsb = block(at);
    testing_support::putLe64(apsb, 8, nxsb.fileSystems[0] + 1);
    // Sealing again keeps the checksum right, so the changed object id at offset 8 is the one
    // thing wrong. Detection still succeeds because it doesn't look at the volume superblock.
    apfs_test::seal(apsb);
    const Result r = modes(std::make_shared<PatchedReader>(image_, std::map<uint64_t, Bytes>{{at * 4096, apsb}}));
    const std::string line = "apfs/AnalyzerLite(89): apsb oid/xid: " + std::to_string(nxsb.fileSystems[0] + 1) + "/" +
                             std::to_string(apfs::readObjectHeader(apsb.data()).xid) + ": offset: 0";
    EXPECT_EQ(r, (Result{{false, {line}}, {true, {}}, {false, {line}}}));
  }
}

} // namespace
