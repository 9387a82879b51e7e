// Disk images on a failing drive: the image file is served through the project's FUSE
// program with one of its sectors unreadable, and quick-scanned and recovered through the
// engine as the windows do. Whatever piece its format stores (a VMDK grain, a VDI block, a
// UDIF chunk, a Disk Copy image's sectors), the scan lists everything, only the file whose
// data the sector held comes back in part ("(incomplete)", every byte before the loss
// kept), every other file comes back whole, the sector is asked of the drive once, and the
// image file is not changed. A compressed chunk loses the sectors it decodes to, no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "backend/media/diskimage/disk_image_file.h"
#include "common/byte_order.h"
#include "common/file_layer.h"
#include "common/virtual_file.h"
#include "tests/backend/media/diskimage/qemu_image_maker.h"
#include "tests/backend/media/diskimage/udif_writer.h"
#include "tests/backend/media/failing_source_scan.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using failing_source::askedAlone;
using failing_source::Recovered;
using failing_source::scanAndRecoverAll;
using testing_support::FaultyFuse;
using testing_support::TempDir;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

constexpr int64_t kMiB = 1 << 20;
// The file the unreadable sector lies in, and where in it: far enough in that a compressed
// chunk of 16 sectors around it lies within the file.
constexpr const char* kTarget = "BIG.BIN";
constexpr size_t kTargetSize = 100000;
constexpr size_t kTargetBad = 24576;

// A 16 MiB disk with an MBR and one 15 MiB FAT16 volume of 2 KiB clusters from 1 MiB on:
// two folders made first, the target right after them, then files inside the folders and
// beside them. The files' names and bytes go to *files.
std::string makeDisk(const fs::path& dir, std::map<std::string, std::string>* files) {
  if (!qemu_image_test::haveTools() || !testing_support::haveProgram("sfdisk")) return {};
  const fs::path raw = dir / "disk.raw";
  const fs::path part = dir / "part.raw";
  testing_support::writeFile(raw, std::string());
  fs::resize_file(raw, 16 * kMiB);
  testing_support::writeFile(part, std::string());
  fs::resize_file(part, 15 * kMiB);
  const std::string p = qemu_image_test::quoted(part);
  std::string command = "printf 'label: dos\\nstart=2048, size=30720, type=6\\n' | sfdisk -q " +
                        qemu_image_test::quoted(raw) + " >/dev/null 2>&1 && mkfs.fat -F 16 -s 4 -n FAILING " + p +
                        " >/dev/null 2>&1 && export MTOOLS_SKIP_CHECK=1 && mmd -i " + p + " ::/DOCS ::/PICS";
  const auto add = [&](const std::string& to, const std::string& name, size_t size, uint32_t seed) {
    const std::string bytes = qemu_image_test::patternBytes(size, seed);
    (*files)[name] = bytes;
    testing_support::writeFile(dir / name, bytes);
    command += " && mcopy -i " + p + " " + qemu_image_test::quoted(dir / name) + " ::/" + to + name;
  };
  add("", kTarget, kTargetSize, 1);
  for (int i = 0; i < 4; ++i) add("DOCS/", "D" + std::to_string(i) + ".TXT", 3000 + 700 * i, 10 + i);
  for (int i = 0; i < 4; ++i) add("PICS/", "P" + std::to_string(i) + ".DAT", 9000 + 2100 * i, 20 + i);
  for (int i = 0; i < 3; ++i) add("", "R" + std::to_string(i) + ".BIN", 20000 + 5000 * i, 30 + i);
  if (testing_support::runCommand(command) != 0) return {};
  std::string disk = testing_support::readFile(raw);
  const std::string volume = testing_support::readFile(part);
  disk.replace(kMiB, volume.size(), volume);
  testing_support::writeFile(raw, disk);
  return disk;
}

// One container of the disk: how it is made, and where the sector made unreadable lies in
// it (given the disk's bytes and the container's own).
struct Format {
  const char* name;
  const char* file;  // its file name (the VDI reader takes only a ".vdi" name)
  // The container's bytes; empty when it could not be made.
  std::string (*make)(const fs::path& dir, const std::string& disk);
  // The UDIF compression of its 16-sector chunks (0: the sectors are stored as they are):
  // the whole chunk around the sector is lost.
  uint32_t compression;
};

std::string qemu(const fs::path& dir, const char* options, const char* name) {
  const fs::path out = qemu_image_test::convert(dir / "disk.raw", dir, name, options);
  return out.empty() ? std::string() : testing_support::readFile(out);
}

std::string udif(const std::string& disk, uint64_t chunkSectors, uint32_t type) {
  udif_test::Image image;
  image.sectorCount = disk.size() / 512;
  image.blocks.push_back(udif_test::blockFromDisk(disk, 0, chunkSectors, type));
  return udif_test::serialize(image);
}

const Format kFormats[] = {
    {"sparse VMDK", "disk.vmdk", [](const fs::path& d, const std::string&) { return qemu(d, "-O vmdk", "made.vmdk"); }, 0},
    {"fixed VHD", "disk.vhd",
     [](const fs::path& d, const std::string&) { return qemu(d, "-O vpc -o subformat=fixed", "made.vhd"); }, 0},
    {"VDI", "disk.vdi", [](const fs::path& d, const std::string&) { return qemu(d, "-O vdi", "made.vdi"); }, 0},
    {"UDIF raw", "disk.dmg", [](const fs::path&, const std::string& disk) { return udif(disk, 64, udif_test::kRaw); },
     0},
    {"UDIF zlib", "disk.dmg", [](const fs::path&, const std::string& disk) { return udif(disk, 16, udif_test::kZlib); },
     udif_test::kZlib},
    {"UDIF bzip2", "disk.dmg",
     [](const fs::path&, const std::string& disk) { return udif(disk, 16, udif_test::kBzip2); }, udif_test::kBzip2},
};

class FailingDriveImage : public testing::TestWithParam<Format> {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

void PrintTo(const Format& f, std::ostream* out) { *out << f.name; }

TEST_P(FailingDriveImage, OneUnreadableSectorCostsOnlyTheFileItHolds) {
  const Format& f = GetParam();
  TempDir dir;
  std::map<std::string, std::string> files;
  const std::string disk = makeDisk(dir.path(), &files);
  if (disk.empty()) GTEST_SKIP() << "mkfs.fat, mtools, sfdisk and qemu-img make the disk";
  const std::string container = f.make(dir.path(), disk);
  ASSERT_FALSE(container.empty()) << "the image was not made";
  const fs::path image = dir.path() / f.file;
  testing_support::writeFile(image, container);

  const std::string& target = files.at(kTarget);
  const size_t targetOnDisk = disk.find(target.substr(0, 4096));
  ASSERT_NE(targetOnDisk, std::string::npos);
  ASSERT_EQ(disk.find(target), targetOnDisk) << "the target lies in one run of clusters";
  int64_t bad = -1;
  size_t lostFrom = kTargetBad;  // the first byte of the file the sector costs
  if (f.compression == 0) {
    // The sector's bytes are stored as they are: the unreadable sector of the file is the
    // image's sector holding them.
    const size_t at = container.find(target.substr(kTargetBad, 512));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(at % 512, 0u);
    bad = static_cast<int64_t>(at);
  } else {
    // The chunk decoding to the disk's sector: a sector in the middle of its stored bytes.
    const uint64_t sector = (targetOnDisk + kTargetBad) / 512;
    const udif_test::Block block = udif_test::blockFromDisk(disk, 0, 16, f.compression);
    uint64_t stored = 0;
    for (const udif_test::Chunk& c : block.chunks) {
      if (sector >= c.first && sector < c.first + c.count) {
        ASSERT_GE(c.stored.size(), 1024u);
        bad = static_cast<int64_t>((stored + c.stored.size() / 2) / 512 * 512);
        ASSERT_LE(static_cast<uint64_t>(bad) + 512, stored + c.stored.size()) << "the sector is the chunk's alone";
        ASSERT_GE(static_cast<uint64_t>(bad), stored);
        ASSERT_GE(c.first * 512, targetOnDisk) << "the chunk lies inside the target";
        ASSERT_LE((c.first + c.count) * 512, targetOnDisk + target.size());
        lostFrom = c.first * 512 - targetOnDisk;
        break;
      }
      stored += c.stored.size();
    }
    ASSERT_GE(bad, 0);
  }

  const std::string before = testing_support::sha256OfFile(image);
  Recovered r;
  {
    TempDir run;
    FaultyFuse fuse(run, image, {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
    ASSERT_TRUE(fuse.ready());
    // Added by a name the readers take: the VDI reader wants its extension.
    const fs::path served = run.path() / f.file;
    fs::create_symlink(fuse.file(), served);
    r = scanAndRecoverAll(served, run.path() / "out");
    EXPECT_EQ(askedAlone(fuse, bad), 1u) << "the sector was asked of the drive once";
    EXPECT_LE(fuse.failedReads().size(), 2u) << "the piece holding it, then the sector alone";
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);

  ASSERT_EQ(r.scan.status, 0);
  EXPECT_TRUE(r.scan.losses.empty()) << r.scan.losses.front();
  EXPECT_EQ(r.info.failed.count, 1u);
  EXPECT_EQ(r.info.failed.partial, 1u);
  ASSERT_EQ(r.info.failed.listed.size(), 1u);
  EXPECT_EQ(fs::path(r.info.failed.listed[0].path).filename(), "BIG (incomplete).BIN");
  for (const auto& [name, bytes] : files) {
    if (name == kTarget) continue;
    ASSERT_TRUE(r.files.count(name)) << name << " was not recovered";
    EXPECT_TRUE(r.files.at(name) == bytes) << name << " differs";
  }
  EXPECT_FALSE(r.files.count(kTarget)) << "the damaged file is not passed for whole";
  ASSERT_TRUE(r.files.count("BIG (incomplete).BIN"));
  const std::string& kept = r.files.at("BIG (incomplete).BIN");
  EXPECT_GE(kept.size(), lostFrom);
  EXPECT_TRUE(kept.compare(0, lostFrom, target, 0, lostFrom) == 0) << "the bytes before the loss differ";
}

INSTANTIATE_TEST_SUITE_P(Formats, FailingDriveImage, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

// ---- The image's own structures ----

// A sector of the image's own map unreadable: a VMDK's primary grain table or directory is
// read from the redundant copy (every file comes back whole, and the loss is named with what
// served); where both copies fail, or a VDI's block map (it has no second copy) fails, the
// line names the map and the bytes of the disk it leaves unknown, and only those read as
// unreadable. Each structure's sectors are asked of the drive once; the image is unchanged.
TEST(FailingDriveImageMaps, EachLossIsNamedByWhatItHeldAndWhatServed) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int64_t kHalf = 8 * kMiB;
  // Where the structures lie in a container: a sector of each, by the header's fields.
  struct Places {
    int64_t primaryDirectory, redundantDirectory, primaryTable, redundantTable, blockMap;
  };
  const auto vmdkPlaces = [](const std::string& c) {
    const auto* b = reinterpret_cast<const uint8_t*>(c.data());
    Places p{};
    p.redundantDirectory = static_cast<int64_t>(read_le64(b + 48)) * 512;
    p.primaryDirectory = static_cast<int64_t>(read_le64(b + 56)) * 512;
    p.primaryTable = static_cast<int64_t>(read_le32(b + p.primaryDirectory)) * 512;
    p.redundantTable = static_cast<int64_t>(read_le32(b + p.redundantDirectory)) * 512;
    return p;
  };
  const struct Case {
    const char* name;
    const char* format;  // the Format's name
    // The container's unreadable sectors.
    std::vector<int64_t> (*bad)(const Places&);
    // The expected line, given the served file's path and the places.
    std::string (*line)(const std::string& path, const Places&);
    bool filesWhole;  // the scan completes and every file comes back whole
  } cases[] = {
      {"the primary grain table", "sparse VMDK", [](const Places& p) { return std::vector<int64_t>{p.primaryTable}; },
       [](const std::string& path, const Places& p) {
         return "VMDK: the grain table of sectors 0 to 32767 of " + path + " could not be read: the read at byte " +
                std::to_string(p.primaryTable) + " failed; read from the redundant grain table instead, nothing lost";
       },
       true},
      {"the primary grain directory", "sparse VMDK",
       [](const Places& p) { return std::vector<int64_t>{p.primaryDirectory}; },
       [](const std::string& path, const Places& p) {
         return "VMDK: the grain directory of sectors 0 to 32767 of " + path +
                " could not be read: the read at byte " + std::to_string(p.primaryDirectory) +
                " failed; read from the redundant grain directory instead, nothing lost";
       },
       true},
      // The tables' second sectors map the disk's second half, which holds no file.
      {"both copies of a grain table's sector", "sparse VMDK",
       [](const Places& p) { return std::vector<int64_t>{p.primaryTable + 512, p.redundantTable + 512}; },
       [](const std::string& path, const Places& p) {
         return "VMDK: the grain table of sectors 0 to 32767 of " + path + " could not be read: the read at byte " +
                std::to_string(p.primaryTable + 512) + " failed; the " + std::to_string(kHalf) +
                " bytes of the disk it maps from byte " + std::to_string(kHalf) +
                " read as unreadable; a found file whose data lie there is recovered without them";
       },
       true},
      // One map sector maps the whole 16 MiB disk: nothing of it can be read.
      {"the VDI block map", "VDI", [](const Places& p) { return std::vector<int64_t>{p.blockMap}; },
       [](const std::string& path, const Places& p) {
         return "VDI: the block map of " + path + " could not be read: the read at byte " +
                std::to_string(p.blockMap) + " failed; the " + std::to_string(2 * kHalf) +
                " bytes of the disk it maps from byte 0 read as unreadable; a found file whose data lie there is "
                "recovered without them";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Format& f = *std::find_if(std::begin(kFormats), std::end(kFormats),
                                    [&](const Format& k) { return std::string(k.name) == c.format; });
    TempDir dir;
    std::map<std::string, std::string> files;
    const std::string disk = makeDisk(dir.path(), &files);
    if (disk.empty()) GTEST_SKIP() << "mkfs.fat, mtools, sfdisk and qemu-img make the disk";
    const std::string container = f.make(dir.path(), disk);
    ASSERT_FALSE(container.empty()) << "the image was not made";
    const fs::path image = dir.path() / f.file;
    testing_support::writeFile(image, container);
    Places places{};
    if (std::string(c.format) == "VDI")
      places.blockMap = read_le32(reinterpret_cast<const uint8_t*>(container.data()) + 340);
    else
      places = vmdkPlaces(container);
    const std::vector<int64_t> bad = c.bad(places);
    std::vector<std::string> args;
    for (const int64_t at : bad) {
      ASSERT_GT(at, 0);
      ASSERT_LE(static_cast<size_t>(at) + 512, container.size());
      args.push_back("--bad");
      args.push_back(std::to_string(at) + ":" + std::to_string(at + 512));
    }
    const std::string before = testing_support::sha256OfFile(image);
    Recovered r;
    std::string served;
    {
      TempDir run;
      FaultyFuse fuse(run, image, args);
      ASSERT_TRUE(fuse.ready());
      const fs::path link = run.path() / f.file;
      fs::create_symlink(fuse.file(), link);
      served = link.string();
      r = scanAndRecoverAll(link, run.path() / "out");
      for (const int64_t at : bad) EXPECT_EQ(askedAlone(fuse, at), 1u) << "the sector at " << at << " was asked once";
    }
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
    ASSERT_EQ(r.scan.losses.size(), 1u) << testing::PrintToString(r.scan.losses);
    EXPECT_EQ(r.scan.losses[0], c.line(served, places));
    EXPECT_GT(r.scan.errors, 0);
    if (!c.filesWhole) {
      EXPECT_NE(r.scan.status, 0) << "nothing of the disk can be read";
      continue;
    }
    ASSERT_EQ(r.scan.status, 0);
    EXPECT_EQ(r.info.failed.count, 0u);
    EXPECT_EQ(r.files.size(), files.size());
    for (const auto& [name, bytes] : files) {
      ASSERT_TRUE(r.files.count(name)) << name << " was not recovered";
      EXPECT_TRUE(r.files.at(name) == bytes) << name << " differs";
    }
  }
}

// ---- The image as a file of the file layer ----

// Records bound to a Disk Copy 4.2 image whose file has one unreadable sector, over the
// image's sectors 20 and 21 (the file's sectors begin 84 bytes into the image's): reads fail
// as a failing drive's do, with every other byte and the damage in the image's positions;
// the image answers which of its bytes are unreadable; small reads in a row are answered
// from one window; the sector is asked of the drive once.
TEST(FailingDriveVirtualFile, ReadsOfTheImageFailAsADrivesDo) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string data = qemu_image_test::patternBytes(409600, 3);
  std::string header(84, '\0');
  header[0] = 4;
  header.replace(1, 4, "test");
  header[65] = 0x06;  // 409600 bytes of data, big-endian, at 64
  header[66] = 0x40;
  header[75] = 1;     // a data checksum that is not 0
  header[82] = 0x01;  // the private word 0x0100
  const fs::path image = dir.path() / "floppy.image";
  testing_support::writeFile(image, header + data);
  const std::string before = testing_support::sha256OfFile(image);
  constexpr int64_t kBad = 10752;  // the file's sector over the image's bytes 10240 to 11263
  {
    TempDir run;
    FaultyFuse fuse(run, image, {"--bad", std::to_string(kBad) + ":" + std::to_string(kBad + 512)});
    ASSERT_TRUE(fuse.ready());
    std::shared_ptr<VirtualFileDiskImage> file;
    ASSERT_EQ(vf_disk_image_open(fuse.file().c_str(), &file), 0);
    FileRecord* cached = file_open_virtual(file, fuse.file().c_str(), "rb", FILE_KIND_CACHED);
    FileRecord* plain = file_open_virtual(file, fuse.file().c_str(), "rb", FILE_KIND_FD);
    ASSERT_TRUE(cached && plain);
    std::string buffer(2048, 'x');
    // Sectors before the bad ones, one at a time: the first read brings the window in.
    const size_t readsBefore = fuse.readCount();
    for (int sector = 0; sector < 20; ++sector) {
      ASSERT_EQ(file_pread(cached, buffer.data(), 512, sector * 512), 512) << sector;
      EXPECT_EQ(buffer.substr(0, 512), data.substr(static_cast<size_t>(sector) * 512, 512)) << sector;
    }
    const size_t windowReads = fuse.readCount() - readsBefore;
    for (int sector = 22; sector < 40; ++sector)
      ASSERT_EQ(file_pread(cached, buffer.data(), 512, sector * 512), 512) << sector;
    EXPECT_EQ(fuse.readCount() - readsBefore, windowReads) << "the later sectors came from the window";
    EXPECT_EQ(askedAlone(fuse, kBad), 1u);

    const struct {
      const char* name;
      FileRecord* record;
      int64_t at;
      int32_t length;
      int64_t firstBad;
      int64_t badBytes;
    } cases[] = {
        {"the two sectors, from the window", cached, 10240, 1024, 10240, 1024},
        {"part of a sector before them and part of them", cached, 9828, 600, 10240, 188},
        {"a long read of the image", plain, 0, 2048 * 64, 10240, 1024},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string got(static_cast<size_t>(c.length), 'x');
      EXPECT_EQ(file_pread(c.record, got.data(), c.length, c.at), -1);
      EXPECT_EQ(file_errno(c.record), EIO);
      FileReadDamage damage;
      ASSERT_TRUE(file_read_damage(&damage));
      EXPECT_EQ(damage.position, c.at);
      EXPECT_EQ(damage.length, c.length);
      EXPECT_EQ(damage.first_bad, c.firstBad);
      EXPECT_EQ(damage.bad_bytes, c.badBytes);
      std::string want = data.substr(static_cast<size_t>(c.at), static_cast<size_t>(c.length));
      want.replace(static_cast<size_t>(c.firstBad - c.at), static_cast<size_t>(c.badBytes),
                   std::string(static_cast<size_t>(c.badBytes), '\0'));
      EXPECT_TRUE(got == want) << "every other byte is the image's";
    }
    // After a sound read, no damage is left to be taken for its own.
    ASSERT_EQ(file_pread(plain, buffer.data(), 512, 0), 512);
    EXPECT_FALSE(file_read_damage(nullptr));
    EXPECT_TRUE(file_range_unreadable(cached, 10240 + 1000, 1));
    EXPECT_TRUE(file_range_unreadable(plain, 9000, 2000));
    EXPECT_FALSE(file_range_unreadable(plain, 9728, 512));
    EXPECT_FALSE(file_range_unreadable(plain, 11264, 4096));
    EXPECT_EQ(askedAlone(fuse, kBad), 1u) << "the sector was asked of the drive once";
    file_free(&cached);
    file_free(&plain);
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// ---- A compressed chunk's own bytes ----

// A UDIF chunk is read to its stored end and no further: a bad sector that begins right
// after it, in the next chunk, costs this one nothing and is not asked for; reading the next
// chunk then loses every sector it decodes to, named unreadable, and asks for the sector
// once.
TEST(FailingDriveUdif, AChunkIsReadToItsOwnEndOnly) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string disk = qemu_image_test::patternBytes(128 * 1024, 7);
  udif_test::Image made;
  made.sectorCount = disk.size() / 512;
  made.blocks.push_back(udif_test::blockFromDisk(disk, 0, 16, udif_test::kZlib));
  const fs::path image = dir.path() / "disk.dmg";
  testing_support::writeFile(image, udif_test::serialize(made));
  // The fourth chunk's stored bytes, and the first whole sector of the file after them.
  const std::vector<udif_test::Chunk>& chunks = made.blocks[0].chunks;
  uint64_t start = 0;
  for (size_t k = 0; k < 3; ++k) start += chunks[k].stored.size();
  const uint64_t end = start + chunks[3].stored.size();
  const int64_t bad = static_cast<int64_t>((end + 511) / 512 * 512);
  ASSERT_LE(static_cast<uint64_t>(bad) + 512, end + chunks[4].stored.size()) << "the sector is the next chunk's";
  ASSERT_GT(static_cast<uint64_t>(bad), end) << "the chunk does not end on a sector";
  {
    TempDir run;
    FaultyFuse fuse(run, image, {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
    ASSERT_TRUE(fuse.ready());
    std::shared_ptr<NV::DiskImage> reader = NV::DiskImage::open(norvale::u8string(fuse.file().c_str()));
    ASSERT_TRUE(reader);
    std::string sectors(16 * 512, '\x01');
    std::vector<NV::SectorRun> unreadable;
    EXPECT_EQ(reader->readSectors(chunks[3].first, 16, sectors.data(), &unreadable), NV::SectorRead::ok);
    EXPECT_TRUE(sectors == disk.substr(chunks[3].first * 512, 16 * 512));
    EXPECT_TRUE(unreadable.empty());
    EXPECT_TRUE(fuse.failedReads().empty()) << "the sector after the chunk was asked for";
    for (const auto& [offset, length] : fuse.reads())
      EXPECT_FALSE(offset < bad + 512 && offset + length > bad) << "read " << offset << "+" << length;

    EXPECT_EQ(reader->readSectors(chunks[4].first, 16, sectors.data(), &unreadable), NV::SectorRead::unreadable);
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].first, chunks[4].first);
    EXPECT_EQ(unreadable[0].count, 16u);
    EXPECT_EQ(sectors, std::string(16 * 512, '\0'));
    EXPECT_TRUE(reader->sectorsUnreadable(chunks[4].first + 3, 1));
    EXPECT_FALSE(reader->sectorsUnreadable(chunks[3].first, 16));
    EXPECT_EQ(askedAlone(fuse, bad), 1u);
    // Read again, the chunk's loss is known: the drive is not asked.
    const size_t failed = fuse.failedReads().size();
    EXPECT_FALSE(reader->readSector(chunks[4].first + 5, sectors.data(), 512));
    EXPECT_EQ(reader->readSectors(chunks[5].first, 16, sectors.data(), nullptr), NV::SectorRead::ok);
    EXPECT_EQ(reader->readSectors(chunks[4].first, 16, sectors.data(), nullptr), NV::SectorRead::unreadable);
    EXPECT_EQ(fuse.failedReads().size(), failed);
  }
}

// ---- MFS in a Disk Copy 4.2 image ----

// The MFS floppy fixture in its Disk Copy 4.2 image: one sector in the data of one file, and
// then in the file directory. A file's sector costs that file alone, kept in part and named
// as such; a directory sector costs the files it names, and the scan names it among its
// losses and completes with that error, listing the volume.
TEST(FailingDriveDc42, AnMfsFileOrDirectorySectorCostsWhatItHolds) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/mfs-400k-dc42.image.gz", dir.path(), "mfs.image");
  REQUIRE_FIXTURE(!image.empty(), "images/mfs-400k-dc42.image.gz");
  const std::string before = testing_support::sha256OfFile(image);
  const Recovered sound = scanAndRecoverAll(image, dir.path() / "sound");
  ASSERT_EQ(sound.status, 0);
  ASSERT_TRUE(sound.files.count("Garden Picture"));
  const std::string picture = sound.files.at("Garden Picture");
  ASSERT_EQ(picture.size(), 10781u);
  const std::string container = testing_support::readFile(image);
  const size_t at = container.find(picture.substr(4096, 512));
  ASSERT_NE(at, std::string::npos);
  {
    // The image file's sector that begins inside the file's ninth sector.
    const int64_t bad = static_cast<int64_t>((at + 511) / 512 * 512);
    TempDir run;
    FaultyFuse fuse(run, image, {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
    ASSERT_TRUE(fuse.ready());
    const Recovered r = scanAndRecoverAll(fuse.file(), run.path() / "out");
    EXPECT_EQ(askedAlone(fuse, bad), 1u);
    ASSERT_EQ(r.scan.status, 0);
    EXPECT_EQ(r.info.failed.partial, 1u);
    ASSERT_EQ(r.info.failed.listed.size(), 1u);
    EXPECT_EQ(fs::path(r.info.failed.listed[0].path).filename(), "Garden Picture (incomplete)");
    ASSERT_TRUE(r.files.count("Garden Picture (incomplete)"));
    const std::string& kept = r.files.at("Garden Picture (incomplete)");
    EXPECT_GE(kept.size(), 4096u);
    EXPECT_TRUE(kept.compare(0, 4096, picture, 0, 4096) == 0);
    for (const auto& [name, bytes] : sound.files)
      if (name != "Garden Picture") EXPECT_TRUE(r.files.count(name) && r.files.at(name) == bytes) << name;
  }
  {
    // The image file's sector over the directory's first two sectors (the image's sectors 4
    // and 5 begin 84 bytes on): every file it names is lost.
    TempDir run;
    FaultyFuse fuse(run, image, {"--bad", "2560:3072"});
    ASSERT_TRUE(fuse.ready());
    failing_source::ScanEnd scanned;
    {
      engine_testing::EngineHandle h;
      const auto disk = failing_source::addSource(h, fuse.file());
      ASSERT_TRUE(disk);
      scanned = failing_source::scanOnce(h, *disk, 1);
    }
    failing_source::freeListedMedia();
    EXPECT_EQ(scanned.status, 0) << "the scan completed, with errors";
    EXPECT_GT(scanned.errors, 0);
    ASSERT_EQ(scanned.losses.size(), 1u);
    EXPECT_EQ(scanned.losses[0].rfind("MFS: sectors 0 to 1 of the file directory of \"/Fixture Disk\" could not be "
                                      "read: the read at byte 2048 failed",
                                      0),
              0u)
        << scanned.losses[0];
    EXPECT_EQ(askedAlone(fuse, 2560), 1u);
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
