#include "backend/media/media_create.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "backend/media/diskimage/disk_image_file.h"
#include "backend/media/disks.h"
#include "backend/media/media_checksum.h"
#include "backend/media/media_read.h"
#include "backend/media/media_stream.h"
#include "backend/media/raid_set.h"
#include "backend/media/volumes.h"
#include "common/error_list.h"
#include "common/log_file.h"
#include "common/virtual_file.h"
#include "tests/support/probe_stub.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::probeFileSystem;
using testing_support::gunzipFixture;
using testing_support::logOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr int64_t kMiB = 1048576;

// Installs the probe for one test.
class ProbeInstalled {
public:
  ProbeInstalled() { media_set_identify_fs_hook(probeFileSystem); }
  ~ProbeInstalled() { media_set_identify_fs_hook(nullptr); }
};

// Frees a media and, first, every child it lists.
void freeTree(Media* media) {
  if (!media) return;
  for (int32_t id : media->child_ids) {
    Media* child = media_find_if([id](Media* m) { return m->id == id; });
    if (child && child->parent == media) freeTree(child);
  }
  media_free(&media);
}

// Frees the trees it is given when the test ends, so that no record outlives its test in
// the process-wide list.
class Trees {
public:
  ~Trees() {
    for (auto it = roots_.rbegin(); it != roots_.rend(); ++it) freeTree(*it);
  }
  Media* keep(Media* media) {
    if (media && std::find(roots_.begin(), roots_.end(), media) == roots_.end())
      roots_.push_back(media);
    return media;
  }

private:
  std::vector<Media*> roots_;
};

Media* child(const Media* parent, int i) {
  const int32_t id = media_get_child_id(parent, static_cast<uint32_t>(i));
  return media_find_if([id](Media* m) { return m->id == id; });
}

// n bytes of a media from at (relative to its start) as seen through a byte stream.
std::string bytesAt(Media* media, uint64_t at, size_t n) {
  TL::ByteStreamMedia stream(media, at, n);
  std::string bytes(n, '\0');
  if (!stream.isOpen() || stream.read(bytes.data(), static_cast<uint32_t>(n)) != static_cast<int32_t>(n))
    return {};
  return bytes;
}

// The first bytes of a media as seen through a byte stream.
std::string headOf(Media* media, size_t n) { return bytesAt(media, 0, n); }

// A listed disk record over the file at path, its range [0, size) as the disk maker sets it;
// null when it can't be made.
Media* diskRecord(const std::string& path, const char* name, int64_t size = 4096) {
  Media* media = media_init(media_alloc(), path.c_str(), name, MEDIA_KIND_DISK, 0);
  if (media) media->orig_stop_pos = media->stop_pos = size;
  return media;
}

// The sampled checksums of the file at path, taken through a record of its own.
MediaChecksum checksumOf(const std::string& path) {
  MediaChecksum sums;
  Media* fresh = media_new_with_path(path.c_str());
  if (!fresh) return sums;
  if (media_retain(fresh) == 0) {
    media_compute_checksum(fresh, &sums);
    media_release(fresh);
  }
  media_free(&fresh);
  return sums;
}

class MediaCreate : public ::testing::Test {
protected:
  void SetUp() override { clear_errors(); }
  void TearDown() override {
    // Whatever a test read, the images it unpacked are unchanged.
    for (const auto& [path, bytes] : originals_) EXPECT_TRUE(readFile(path) == bytes) << path;
    clear_errors();
  }

  // The unpacked fixture, or a skip when the fixtures are missing.
  std::string unpack(const std::string& fixture, const std::string& name) {
    const std::filesystem::path path = gunzipFixture("images/" + fixture, dir_.path(), name);
    if (!path.empty()) originals_.emplace_back(path.string(), readFile(path));
    return path.string();
  }

  TempDir dir_;
  Trees trees_;
  std::vector<std::pair<std::string, std::string>> originals_;
};

#define UNPACK_OR_SKIP(var, fixture)                                        \
  const std::string var = unpack(fixture, fixture);                         \
  REQUIRE_FIXTURE(!var.empty(), std::string("images/") + fixture)

TEST_F(MediaCreate, SuperfloppyGetsOneWholeMediaChild) {
  UNPACK_OR_SKIP(path, "fat16.img.gz");
  ProbeInstalled probe;
  Media* m = trees_.keep(media_new_with_file(path.c_str()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, MEDIA_KIND_FILE);
  EXPECT_STREQ(media_get_name(m), "fat16.img.gz");
  EXPECT_EQ(m->orig_stop_pos, 16 * kMiB);
  EXPECT_EQ(media_get_size(m), 16 * kMiB);
  EXPECT_EQ(m->read_only, 1);
  EXPECT_TRUE(m->characteristics_done);
  EXPECT_EQ(m->checksum.ncs, 16);
  EXPECT_EQ(m->retain_count, 0);
  EXPECT_EQ(media_num_partitions(m), 0);
  EXPECT_EQ(m->partition_scheme, PARTITION_SCHEME_WHOLE);
  EXPECT_EQ(media_get_fs_code(m), 0x42);  // taken from the child

  ASSERT_EQ(media_num_children(m), 1);
  Media* c = child(m, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, MEDIA_KIND_PARTITION);
  EXPECT_EQ(c->slice, 0u);
  EXPECT_EQ(c->parent, m);
  EXPECT_EQ(c->start_pos, 0);
  EXPECT_EQ(c->stop_pos, 16 * kMiB);
  EXPECT_EQ(media_get_fs_code(c), 0x42);
  EXPECT_STREQ(media_get_name(c), "FAT16VOL");  // the volume's name replaces "Partition 0"
  EXPECT_STREQ(media_get_path(c), path.c_str());
  EXPECT_TRUE(c->characteristics_done);
}

TEST_F(MediaCreate, WithoutARecognisedFileSystemNoWholeMediaChildRemains) {
  UNPACK_OR_SKIP(path, "fat16.img.gz");
  const size_t listed = media_list().media.size();
  Media* m = trees_.keep(media_new_with_file(path.c_str()));  // no probe installed
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(media_num_children(m), 0);
  EXPECT_EQ(m->partition_scheme, PARTITION_SCHEME_NONE);
  EXPECT_EQ(m->fs_type, 0);
  EXPECT_EQ(media_list().media.size(), listed + 1);  // the dropped child is not listed
}

struct Expected {
  const char* name;
  int64_t start;
  int64_t size;
  int32_t fsCode;
};

void expectChildren(Media* m, const std::vector<Expected>& expected) {
  ASSERT_EQ(media_num_partitions(m), static_cast<int32_t>(expected.size()));
  ASSERT_EQ(media_num_children(m), static_cast<int32_t>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    Media* c = child(m, static_cast<int>(i));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, MEDIA_KIND_PARTITION);
    EXPECT_EQ(c->slice, i + 1);
    EXPECT_STREQ(media_get_name(c), expected[i].name);
    EXPECT_EQ(c->start_pos, expected[i].start) << expected[i].name;
    EXPECT_EQ(c->orig_start_pos, expected[i].start);
    EXPECT_EQ(c->stop_pos, expected[i].start + expected[i].size) << expected[i].name;
    EXPECT_EQ(c->orig_stop_pos, expected[i].start + expected[i].size);
    EXPECT_EQ(media_get_fs_code(c), expected[i].fsCode) << expected[i].name;
    EXPECT_EQ(c->parent, m);
    EXPECT_EQ(c->sector_size, m->sector_size);
  }
}

TEST_F(MediaCreate, MbrDiskGetsNumberedPartitions) {
  UNPACK_OR_SKIP(path, "disk-mbr.img.gz");
  ProbeInstalled probe;
  Media* m = trees_.keep(media_new_with_file(path.c_str()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->partition_scheme, PARTITION_SCHEME_MBR);
  EXPECT_EQ(m->fs_type, 0);  // a partitioned disk has no file system of its own
  expectChildren(m, {{"Partition 1", 2048 * 512, 73728 * 512, 0x43},
                     {"Partition 2", 75776 * 512, 49152 * 512, 0x51}});
  // A child reads the bytes of its own range.
  const std::string boot = headOf(child(m, 0), 512);
  ASSERT_EQ(boot.size(), 512u);
  EXPECT_EQ(boot.substr(82, 8), "FAT32   ");
}

TEST_F(MediaCreate, GptDiskGetsNumberedPartitions) {
  UNPACK_OR_SKIP(path, "disk-gpt.img.gz");
  ProbeInstalled probe;
  Media* m = trees_.keep(media_new_with_file(path.c_str()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->partition_scheme, PARTITION_SCHEME_GPT);
  expectChildren(m, {{"Partition 1", 2048 * 512, 32768 * 512, 0x81},
                     {"Partition 2", 34816 * 512, 32768 * 512, 0x32}});
}

TEST_F(MediaCreate, AddingTheSamePathAgainReturnsTheSameRecord) {
  UNPACK_OR_SKIP(path, "disk-mbr.img.gz");
  ProbeInstalled probe;
  Media* first = trees_.keep(media_new_with_file(path.c_str()));
  ASSERT_NE(first, nullptr);
  const int32_t id = first->id;
  const std::vector<int32_t> children = first->child_ids;
  const size_t listed = media_list().media.size();

  first->attached = false;  // as after the device went away
  Media* again = media_new_with_file(path.c_str());
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->id, id);
  EXPECT_TRUE(again->attached);
  EXPECT_EQ(again->child_ids, children);  // the partitions were found again, not remade
  EXPECT_EQ(media_list().media.size(), listed);
}

TEST_F(MediaCreate, AFileReplacedWhileInUseIsReadAgainOnceLetGo) {
  // A file replaced under its name (another written beside it and renamed over it) while a
  // scan reads it: the scan goes on reading the first file, and the next time the file is
  // added after the scan let it go, what the path holds now is read, not the first file's
  // partitions.
  UNPACK_OR_SKIP(original, "disk-mbr.img.gz");
  ProbeInstalled probe;
  const std::string path = (dir_ / "replaced.img").string();
  writeFile(path, readFile(original));
  Media* m = trees_.keep(media_new_with_file(path.c_str()));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->partition_scheme, PARTITION_SCHEME_MBR);
  ASSERT_EQ(media_retain(m), 0);  // a scan reads it
  const std::string first = headOf(m, 512);

  std::string wiped = readFile(original);
  std::fill(wiped.begin(), wiped.begin() + kMiB, '\0');
  const std::string beside = (dir_ / "replaced.img.new").string();
  writeFile(beside, wiped);
  std::filesystem::rename(beside, path);

  EXPECT_EQ(media_new_with_file(path.c_str()), m);
  EXPECT_EQ(headOf(m, 512), first) << "the scan goes on reading the file it began with";
  ASSERT_GE(media_release(m), 0);

  EXPECT_EQ(media_new_with_file(path.c_str()), m);
  EXPECT_NE(m->partition_scheme, PARTITION_SCHEME_MBR);
  EXPECT_EQ(media_num_children(m), 0);
  EXPECT_EQ(headOf(m, 512), std::string(512, '\0'));
  // The first file's partitions stay listed as orphans (a saved scan may still name them).
  while (Media* orphan = media_find_if([&path](Media* media) {
           return media->kind == MEDIA_KIND_PARTITION && !media->parent && path == media_get_path(media);
         }))
    media_free(&orphan);
}

TEST_F(MediaCreate, DiskImagePartitionsReadTheImagesDisk) {
  // The same 24 MiB disk in two containers; the container file is smaller or larger.
  const std::pair<const char*, const char*> images[] = {
      {"vdisk-vhd-fixed.vhd.gz", "disk.vhd"}, {"vdisk-vdi.vdi.gz", "disk.vdi"}};
  for (const auto& [fixture, name] : images) {
    SCOPED_TRACE(fixture);
    const std::string path = unpack(fixture, name);
    REQUIRE_FIXTURE(!path.empty(), std::string("images/") + fixture);
    ProbeInstalled probe;
    // Without its image the path is no disk image.
    EXPECT_EQ(media_new_with_disk_image(path.c_str(), nullptr, 512), nullptr);

    std::weak_ptr<VirtualFile> image;
    {
      Trees trees;
      Media* m = trees.keep(
          media_new_with_disk_image(path.c_str(), NV::DiskImage::open(norvale::u8string(path)), 512));
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->kind, MEDIA_KIND_DISK_IMAGE);
      EXPECT_EQ(m->orig_stop_pos, 25165824);  // the disk inside, not the container file
      EXPECT_EQ(media_get_size(m), 25165824);
      EXPECT_EQ(m->partition_scheme, PARTITION_SCHEME_MBR);
      // The FAT16 volume names its partition.
      expectChildren(m, {{"VDISK", 2048 * 512, 24576 * 512, 0x42}});
      EXPECT_EQ(headOf(child(m, 0), 512).substr(54, 8), "FAT16   ");
      EXPECT_EQ(child(m, 0)->image_file, m->image_file);
      EXPECT_FALSE(vfile_lookup(path.c_str()));  // nothing global names the path

      // The read-ahead reader reads the disk too: its first sector is the MBR.
      ASSERT_EQ(media_retain(m), 0);
      ASSERT_EQ(setup_reader(m, 0), 0);
      ASSERT_EQ(media_seek(m, 0), 0);
      const uint8_t* bytes = nullptr;
      int32_t count = 0;
      ASSERT_EQ(media_get_bytes(m, &bytes, 512, &count), 0);
      ASSERT_EQ(count, 512);
      EXPECT_EQ(bytes[510], 0x55);
      EXPECT_EQ(bytes[511], 0xAA);
      media_free_reader(m);
      media_release(m);
      image = m->image_file;
    }
    // Freeing the media and its partitions closes the image, and the path reads as the
    // plain container file again.
    EXPECT_TRUE(image.expired());
    const int64_t container = static_cast<int64_t>(std::filesystem::file_size(path));
    FileRecord* raw = file_open(path.c_str(), "rb", FILE_KIND_FD);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->vf, nullptr);
    EXPECT_EQ(file_length(raw), container);
    file_free(&raw);
    Trees trees;
    Media* plain = trees.keep(media_new_with_file(path.c_str()));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(media_get_size(plain), container);
    EXPECT_EQ(plain->fp->vf, nullptr);
  }
}

TEST_F(MediaCreate, RaidSetOverADiskImageReadsTheImage) {
  // A VDI container holds a header where its disk has the MBR: a member read on its path
  // alone would give the header.
  const std::string path = unpack("vdisk-vdi.vdi.gz", "member.vdi");
  REQUIRE_FIXTURE(!path.empty(), "images/vdisk-vdi.vdi.gz");
  Media* image = trees_.keep(
      media_new_with_disk_image(path.c_str(), NV::DiskImage::open(norvale::u8string(path)), 512));
  ASSERT_NE(image, nullptr);
  std::shared_ptr<RaidSet> set = rs_create("media-create-test-image-set", 0, RAID_SET_CONCAT, {image});
  ASSERT_TRUE(set);
  Media* raid = trees_.keep(media_new_with_raid_set(set));
  ASSERT_NE(raid, nullptr);
  const std::string head = headOf(raid, 512);
  ASSERT_EQ(head.size(), 512u);
  EXPECT_EQ(static_cast<uint8_t>(head[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(head[511]), 0xAA);
  vfile_unregister("media-create-test-image-set");
}

TEST_F(MediaCreate, PartitionOfAnUnknownFileSystemIsDroppedOnlyWhenAsked) {
  const std::string path = (dir_ / "zeros.img").string();
  writeFile(path, std::string(64 * 1024, '\0'));
  ProbeInstalled probe;
  Media* m = trees_.keep(media_new_with_file(path.c_str()));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(media_num_children(m), 0);

  const PartitionEntry entry{3, 4096, 8192};
  EXPECT_EQ(media_new_partition(m, &entry, true), nullptr);
  EXPECT_EQ(media_num_children(m), 0);

  Media* kept = media_new_partition(m, &entry, false);
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(media_get_name(kept), "Partition 3");
  EXPECT_EQ(kept->start_pos, 4096);
  EXPECT_EQ(kept->stop_pos, 12288);
  EXPECT_EQ(kept->fs_type, 0);
  ASSERT_EQ(media_num_children(m), 1);

  // The same slice at the same place on the same path is found again, keeping a range set on
  // it, and listed once.
  kept->stop_pos = 8192;
  EXPECT_EQ(media_new_partition(m, &entry, false), kept);
  EXPECT_EQ(kept->start_pos, 4096);
  EXPECT_EQ(kept->stop_pos, 8192);
  EXPECT_EQ(media_num_children(m), 1);
  // Found at another place (the parent's range was set anew), it is another partition, which
  // takes the old one's place among the children; the old one keeps reading its own place.
  const PartitionEntry moved{3, 0, 100};
  Media* other = media_new_partition(m, &moved, false);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, kept);
  EXPECT_EQ(other->start_pos, 0);
  EXPECT_EQ(other->stop_pos, 100);
  EXPECT_EQ(kept->start_pos, 4096);
  EXPECT_EQ(kept->parent, nullptr);
  ASSERT_EQ(media_num_children(m), 1);
  EXPECT_EQ(media_get_child_id(m, 0), other->id);
  media_free(&kept);

  // A range that can't be expressed is refused.
  const PartitionEntry broken{4, INT64_MAX - 10, 100};
  EXPECT_EQ(media_new_partition(m, &broken, false), nullptr);
  const PartitionEntry negative{5, -512, 100};
  EXPECT_EQ(media_new_partition(m, &negative, false), nullptr);
  EXPECT_EQ(media_num_children(m), 1);
}

TEST_F(MediaCreate, PartitionsAreTakenAgainOnlyByTheirOwnParent) {
  const std::string path = (dir_ / "shared.img").string();
  writeFile(path, std::string(64 * 1024, '\0'));
  // Both are freed by the test itself.
  Media* asFile = media_new_with_file(path.c_str());
  Media* asDisk = media_init(media_alloc(), path.c_str(), "disk", MEDIA_KIND_DISK, 0);
  ASSERT_TRUE(asFile && asDisk);
  const PartitionEntry entry{1, 4096, 8192};
  Media* ofFile = media_new_partition(asFile, &entry, false);
  ASSERT_NE(ofFile, nullptr);
  // Another record on the same path gets a partition of its own.
  Media* ofDisk = media_new_partition(asDisk, &entry, false);
  ASSERT_NE(ofDisk, nullptr);
  EXPECT_NE(ofDisk, ofFile);
  EXPECT_EQ(ofFile->parent, asFile);
  EXPECT_EQ(ofDisk->parent, asDisk);

  // When the parent record goes, its partition is found again by the next record of the
  // path, which adopts it.
  const int32_t orphanId = ofFile->id;
  freeTree(asDisk);  // frees ofDisk too
  asDisk = nullptr;
  asFile->child_ids.clear();  // keep the partition listed while its parent goes
  media_free(&asFile);
  Media* orphan = media_find_if([orphanId](Media* m) { return m->id == orphanId; });
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(orphan->parent, nullptr);
  // A partition without parent never stands for the whole device.
  Media* device = media_get_or_new_for_device(path.c_str(), nullptr, 0, 1, MEDIA_KIND_DISK);
  EXPECT_NE(device, orphan);
  freeTree(device);
  Media* next = trees_.keep(media_new_with_file(path.c_str()));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(media_new_partition(next, &entry, false), orphan);  // freed with next's tree
  EXPECT_EQ(orphan->parent, next);
  ASSERT_EQ(media_num_children(next), 1);
  EXPECT_EQ(media_get_child_id(next, 0), orphanId);
}

TEST_F(MediaCreate, CharacterisationOfAnUnreadableMediaIsLogged) {
  const std::string path = (dir_ / "gone.img").string();
  Media* m = trees_.keep(media_init(media_alloc(), path.c_str(), "Gone", MEDIA_KIND_FILE, 0));
  ASSERT_NE(m, nullptr);
  const std::string log = logOf([&] { media_init_characteristics(m); });
  EXPECT_FALSE(m->characteristics_done);
  EXPECT_EQ(m->retain_count, 0);
  EXPECT_NE(log.find("[E] Failed to retain media: -1"), std::string::npos) << log;
  EXPECT_NE(log.find("[E] media_init_characteristics: Can't open Gone"), std::string::npos) << log;
}

TEST_F(MediaCreate, DiskSectorSizes) {
  UNPACK_OR_SKIP(path, "fat16.img.gz");
  struct Case {
    uint32_t blockSize;
    uint32_t sectorSize;
    bool logged;
  };
  const Case cases[] = {{512, 512, false}, {2048, 2048, false}, {4096, 4096, false},
                        {1024, 512, true},  {0, 512, true}};
  for (const Case& c : cases) {
    NV::Disk disk;
    disk.setDevicePath(path);
    disk.setSize(16 * kMiB);
    disk.setBlockSize(c.blockSize);
    disk.setVendor("Test");
    disk.setProduct("Disk");
    Media* m = nullptr;
    const std::string log = logOf([&] { m = trees_.keep(media_for_disk(disk)); });
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, MEDIA_KIND_DISK);
    EXPECT_EQ(m->sector_size, c.sectorSize) << c.blockSize;
    const std::string line = "[E] media_for_disk: invalid sectorSize (" +
                             std::to_string(c.blockSize) + ") for " + path;
    EXPECT_EQ(log.find(line) != std::string::npos, c.logged) << log;
  }
}

TEST_F(MediaCreate, RefreshedDiskKeepsItsRecord) {
  UNPACK_OR_SKIP(path, "disk-mbr.img.gz");
  NV::Disk disk;
  disk.setDevicePath(path);
  disk.setSize(65011712);
  disk.setBlockSize(512);
  disk.setVendor("Acme");
  disk.setProduct("Drive");
  disk.setReadOnly(false);
  Media* m = trees_.keep(media_for_disk(disk));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->read_only, 0);
  EXPECT_EQ(media_get_size(m), 65011712);
  const int32_t id = m->id;
  const size_t listed = media_list().media.size();

  EXPECT_EQ(media_for_disk(disk), m);  // still attached
  media_detach_device(path.c_str());
  EXPECT_FALSE(m->attached);
  disk.setReadOnly(true);
  Media* back = media_for_disk(disk);  // came back
  EXPECT_EQ(back, m);
  EXPECT_EQ(back->id, id);
  EXPECT_TRUE(back->attached);
  EXPECT_EQ(back->read_only, 1);
  EXPECT_EQ(media_list().media.size(), listed);
  EXPECT_TRUE(back->characteristics_done);
  EXPECT_EQ(back->partition_scheme, PARTITION_SCHEME_MBR);
}

TEST_F(MediaCreate, ScoringOfADeviceThatComesBack) {
  // Each case lists one detached disk record and asks for a device; the record is either
  // taken again or a new one is made.
  struct Case {
    const char* label;
    bool samePath;
    const char* oldName;
    int64_t oldSize;
    const char* askedName;
    int64_t askedSize;
    bool reused;
  };
  const Case cases[] = {
      {"same path", true, "", 4096, nullptr, 4096, true},
      {"same path, same name", true, "Acme", 4096, "Acme", 4096, true},
      {"same path, other name", true, "Acme", 4096, "Other", 4096, false},
      {"same path, other size", true, "Acme", 4096, "Acme", 8192, false},
      {"same path, size unknown", true, "Acme", 4096, "Acme", 0, true},
      {"other path, same name", false, "Acme", 4096, "Acme", 4096, true},
      {"other path, Apple name", false, "Apple Read-Only", 4096, "Apple Read-Only", 4096, true},
      {"other path, no name", false, "", 4096, "Acme", 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string oldPath = (dir / "old").string();
    const std::string newPath = (dir / "new").string();
    writeFile(oldPath, std::string(4096, 'a'));
    writeFile(newPath, std::string(4096, 'b'));
    Media* old = diskRecord(oldPath, c.oldName, c.oldSize);
    ASSERT_NE(old, nullptr);
    old->attached = false;
    const std::string asked = c.samePath ? oldPath : newPath;
    Media* got = media_get_or_new_for_device(asked.c_str(), c.askedName, c.askedSize, 1,
                                             MEDIA_KIND_DISK);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got == old, c.reused);
    EXPECT_TRUE(got->attached);
    // Taken again or new, the record reads the node asked for, never the old one.
    EXPECT_STREQ(media_get_path(got), asked.c_str());
    if (got == old) {
      EXPECT_EQ(headOf(got, 16), readFile(asked).substr(0, 16));
      EXPECT_TRUE(got->characteristics_done);
      const MediaChecksum sums = checksumOf(asked);
      EXPECT_EQ(got->checksum.ncs, sums.ncs);
      EXPECT_EQ(got->checksum.csum[0], sums.csum[0]);
    }
    if (got != old) {
      EXPECT_EQ(got->kind, MEDIA_KIND_DISK);
      EXPECT_STREQ(media_get_path(got), asked.c_str());
      freeTree(got);
    }
    freeTree(old);
  }
}

TEST_F(MediaCreate, ADriveBackUnderAnotherNodeLeavesItsOldNodeToTheDriveThere) {
  // A USB drive enumerated anew comes back under another node while another drive, of the
  // same layout, now answers at its old one. The drive keeps its record, id and partitions,
  // all read through its new node; the other drive gets records of its own. Either drive
  // may be listed first.
  UNPACK_OR_SKIP(original, "disk-mbr.img.gz");
  constexpr int64_t kMark = 31 * kMiB;  // inside the first partition, past its file system's head
  const auto driveWith = [&original](const std::string& mark) {
    std::string bytes = readFile(original);
    bytes.replace(kMark, mark.size(), mark);
    return bytes;
  };
  const std::string driveA = driveWith("drive A");
  const std::string driveB = driveWith("drive B");
  const int64_t partitionStart = 2048 * 512;
  const auto markOf = [](Media* partition) { return bytesAt(partition, kMark - partitionStart, 7); };
  ProbeInstalled probe;
  for (const bool backFirst : {true, false}) {
    SCOPED_TRACE(backFirst ? "the drive that came back is listed first" : "the other drive is listed first");
    TempDir dir;
    Trees trees;
    const std::string oldNode = (dir / "sdb").string();
    const std::string newNode = (dir / "sdc").string();
    writeFile(oldNode, driveA);
    NV::Disk disk;
    disk.setDevicePath(oldNode);
    disk.setSize(driveA.size());
    disk.setBlockSize(512);
    disk.setVendor("Acme");
    disk.setProduct("Stick");
    Media* m = trees.keep(media_for_disk(disk));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(media_num_children(m), 2);
    const int32_t id = m->id;
    const std::vector<int32_t> partitions = m->child_ids;
    ASSERT_EQ(markOf(child(m, 0)), "drive A");

    media_detach_device(oldNode.c_str());
    writeFile(newNode, driveA);
    writeFile(oldNode, driveB);
    NV::Disk other = disk;
    other.setVendor("Other");
    other.setProduct("Disk");
    disk.setDevicePath(newNode);
    Media* back = nullptr;
    Media* otherMedia = nullptr;
    if (backFirst) back = media_for_disk(disk);
    otherMedia = trees.keep(media_for_disk(other));
    if (!backFirst) back = media_for_disk(disk);

    ASSERT_EQ(back, m);
    EXPECT_EQ(back->id, id);
    EXPECT_STREQ(media_get_path(back), newNode.c_str());
    EXPECT_EQ(back->partition_scheme, PARTITION_SCHEME_MBR);
    EXPECT_EQ(back->child_ids, partitions);  // found again on the new node, not remade
    for (int i = 0; i < media_num_children(back); ++i) {
      EXPECT_EQ(child(back, i)->parent, back);
      EXPECT_STREQ(media_get_path(child(back, i)), newNode.c_str());
    }
    EXPECT_EQ(markOf(child(back, 0)), "drive A");

    ASSERT_NE(otherMedia, nullptr);
    EXPECT_NE(otherMedia, back);
    EXPECT_STREQ(media_get_path(otherMedia), oldNode.c_str());
    ASSERT_EQ(media_num_children(otherMedia), 2);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(std::count(partitions.begin(), partitions.end(), otherMedia->child_ids[i]), 0);
    EXPECT_EQ(markOf(child(otherMedia, 0)), "drive B");
    // Nothing was written to either drive.
    EXPECT_TRUE(readFile(newNode) == driveA);
    EXPECT_TRUE(readFile(oldNode) == driveB);
  }
}

TEST_F(MediaCreate, ADriveInUseIsNotMovedToAnotherNode) {
  // A drive record a scan still holds (itself or one of its partitions) goes on reading,
  // through its old node, for that scan: it is not taken for a drive at another node, whose
  // file record would be swapped under the reader. The drive there gets a record of its own.
  for (const bool partitionHeld : {false, true}) {
    SCOPED_TRACE(partitionHeld ? "a partition is held" : "the drive is held");
    TempDir dir;
    Trees trees;
    const std::string oldNode = (dir / "sdb").string();
    const std::string newNode = (dir / "sdc").string();
    writeFile(oldNode, std::string(4096, 'a'));
    writeFile(newNode, std::string(4096, 'b'));
    Media* old = trees.keep(diskRecord(oldNode, "Acme"));
    ASSERT_NE(old, nullptr);
    const PartitionEntry entry{1, 0, 4096};
    Media* partition = media_new_partition(old, &entry, false);
    ASSERT_NE(partition, nullptr);
    Media* held = partitionHeld ? partition : old;
    ASSERT_EQ(media_retain(held), 0);
    media_detach_device(oldNode.c_str());

    Media* got = trees.keep(media_get_or_new_for_device(newNode.c_str(), "Acme", 4096, 1, MEDIA_KIND_DISK));
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, old);
    EXPECT_STREQ(media_get_path(got), newNode.c_str());
    EXPECT_STREQ(media_get_path(old), oldNode.c_str());
    EXPECT_STREQ(media_get_path(partition), oldNode.c_str());
    EXPECT_EQ(headOf(held, 4), "aaaa");
    EXPECT_GE(media_release(held), 0);
  }
}

TEST_F(MediaCreate, ARaidMemberBackUnderAnotherNodeIsReadThere) {
  // A set's member drive comes back under another node while another file takes its old one:
  // the set, opened again, reads the member's new node.
  const std::string first = (dir_ / "sdb").string();
  const std::string oldNode = (dir_ / "sdc").string();
  const std::string newNode = (dir_ / "sdd").string();
  writeFile(first, std::string(4096, 'a'));
  writeFile(oldNode, std::string(4096, 'b'));
  Media* members[2] = {trees_.keep(diskRecord(first, "One")), trees_.keep(diskRecord(oldNode, "Two"))};
  ASSERT_TRUE(members[0] && members[1]);
  const char* name = "media-create-test-moved-set";
  std::shared_ptr<RaidSet> set = rs_create(name, 0, RAID_SET_CONCAT, {members[0], members[1]});
  ASSERT_TRUE(set);
  rs_list_add(set);
  Media* raid = trees_.keep(media_new_with_raid_set(set));
  ASSERT_NE(raid, nullptr);
  EXPECT_EQ(headOf(raid, 8192), std::string(4096, 'a') + std::string(4096, 'b'));

  media_detach_device(oldNode.c_str());
  writeFile(newNode, std::string(4096, 'b'));
  writeFile(oldNode, std::string(4096, 'c'));
  EXPECT_EQ(media_get_or_new_for_device(newNode.c_str(), "Two", 4096, 1, MEDIA_KIND_DISK), members[1]);
  EXPECT_EQ(headOf(raid, 8192), std::string(4096, 'a') + std::string(4096, 'b'));

  rs_list().erase(std::find(rs_list().begin(), rs_list().end(), set));
  vfile_unregister(name);
}

TEST_F(MediaCreate, AnAttachedDeviceWithTheSamePathIsTakenAtOnce) {
  const std::string path = (dir_ / "dev").string();
  writeFile(path, std::string(4096, 'a'));
  Media* old = trees_.keep(diskRecord(path, "Acme"));
  ASSERT_NE(old, nullptr);
  // Neither the other size nor the other name matters for an attached record.
  EXPECT_EQ(media_get_or_new_for_device(path.c_str(), "Other", 8192, 0, MEDIA_KIND_DISK), old);
  EXPECT_EQ(old->read_only, 0);
  EXPECT_TRUE(old->characteristics_done);
}

TEST_F(MediaCreate, OverlapOfFilesDisksAndPartitions) {
  const std::string fileA = (dir_ / "a.img").string();
  const std::string fileB = (dir_ / "b.img").string();
  const std::string diskPath = (dir_ / "disk").string();
  writeFile(fileA, std::string(4096, 'a'));
  writeFile(fileB, std::string(4096, 'b'));
  writeFile(diskPath, std::string(8192, 'd'));
  const std::string otherDiskPath = (dir_ / "disk2").string();
  writeFile(otherDiskPath, std::string(8192, 'e'));

  Media* a = trees_.keep(media_new_with_file(fileA.c_str()));
  Media* b = trees_.keep(media_new_with_file(fileB.c_str()));
  // The same file under another spelling of its path.
  const std::string aliasPath = (dir_ / "." / "a.img").string();
  Media* alias = trees_.keep(media_init(media_alloc(), aliasPath.c_str(), "alias", MEDIA_KIND_FILE,
                                        MEDIA_FLAG_PRIVATE));
  Media* disk = trees_.keep(media_init(media_alloc(), diskPath.c_str(), "d", MEDIA_KIND_DISK, 0));
  Media* disk2 =
      trees_.keep(media_init(media_alloc(), otherDiskPath.c_str(), "e", MEDIA_KIND_DISK, 0));
  ASSERT_TRUE(a && b && alias && disk && disk2);
  disk->stop_pos = disk2->stop_pos = 8192;
  const PartitionEntry e1{1, 0, 4096}, e2{2, 4096, 4096};
  Media* p1 = media_new_partition(disk, &e1, false);
  Media* p2 = media_new_partition(disk, &e2, false);
  Media* q1 = media_new_partition(disk2, &e1, false);
  ASSERT_TRUE(p1 && p2 && q1);

  struct Case {
    const char* label;
    Media* x;
    Media* y;
    bool overlap;
  };
  const Case cases[] = {
      {"file and itself under another path", a, alias, true},
      {"two files", a, b, false},
      {"two disks", disk, disk2, false},
      {"disk and itself", disk, disk, true},
      {"disk and its partition", disk, p1, true},
      {"partition and its disk", p2, disk, true},
      {"disk and another disk's partition", disk, q1, false},
      {"partitions of one disk", p1, p2, true},
      {"partitions of two disks", p1, q1, false},
      // The test folder is no device of these records.
      {"file and a disk", a, disk, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_overlaps(c.x, c.y) != 0, c.overlap) << c.label;
    EXPECT_EQ(media_overlaps(c.y, c.x) != 0, c.overlap) << c.label << " (swapped)";
  }
  EXPECT_EQ(media_overlaps(nullptr, a), 0);
}

TEST_F(MediaCreate, AFileOverlapsTheDiskOfTheVolumeItLiesOn) {
  const NV::Volume volume = NV::volumeForPath(dir_.str());
  if (volume.path().empty() || volume.devicePath().empty())
    GTEST_SKIP() << "the test folder lies on no block-device volume";
  const std::string file = (dir_ / "clone.img").string();
  writeFile(file, std::string(4096, 'c'));
  Media* image = trees_.keep(media_new_with_file(file.c_str()));
  // A record of the disk, not opened: nothing here reads the real device.
  Media* disk = trees_.keep(media_init(media_alloc(), volume.devicePath().c_str(), "host",
                                       MEDIA_KIND_DISK, MEDIA_FLAG_PRIVATE));
  ASSERT_TRUE(image && disk);
  EXPECT_NE(media_overlaps(image, disk), 0);
  EXPECT_NE(media_overlaps(disk, image), 0);
}

TEST_F(MediaCreate, RaidSetMediaReadsTheAssembledSet) {
  const std::string m1 = unpack("raid0-member1.img.gz", "raid0-member1.img");
  const std::string m2 = unpack("raid0-member2.img.gz", "raid0-member2.img");
  const std::string m3 = unpack("raid0-member3.img.gz", "raid0-member3.img");
  REQUIRE_FIXTURE(!m1.empty() && !m2.empty() && !m3.empty(), "images/raid0-member{1,2,3}.img.gz");
  Media* members[3];
  const std::string paths[3] = {m1, m2, m3};
  for (int i = 0; i < 3; ++i) {
    members[i] = trees_.keep(media_new_with_file(paths[i].c_str()));
    ASSERT_NE(members[i], nullptr);
  }
  ProbeInstalled probe;
  std::shared_ptr<RaidSet> set =
      rs_create("media-create-test-set", 65536, 1, {members[0], members[1], members[2]});
  ASSERT_TRUE(set);
  Media* raid = trees_.keep(media_new_with_raid_set(set));
  ASSERT_NE(raid, nullptr);
  EXPECT_EQ(raid->kind, MEDIA_KIND_RAID_SET);
  EXPECT_EQ(raid->flags, MEDIA_FLAG_RAID_SET);
  EXPECT_EQ(set->media_id, raid->id);
  EXPECT_TRUE(raid->attached);
  EXPECT_EQ(media_is_read_only(raid), 0);
  EXPECT_EQ(media_get_size(raid), 25165824);
  EXPECT_EQ(media_get_fs_code(raid), 0x51);  // NTFS over the whole set
  EXPECT_EQ(raid->partition_scheme, PARTITION_SCHEME_WHOLE);
  ASSERT_EQ(media_num_children(raid), 1);
  EXPECT_EQ(headOf(child(raid, 0), 16).substr(3, 8), "NTFS    ");

  // Writing a member alters the set, and so does writing the set's partition.
  for (Media* member : members) {
    EXPECT_NE(media_overlaps(raid, member), 0);
    EXPECT_NE(media_overlaps(member, raid), 0);
    EXPECT_NE(media_overlaps(child(raid, 0), member), 0);
  }
  const std::string other = (dir_ / "other.img").string();
  writeFile(other, std::string(4096, 'o'));
  Media* unrelated = trees_.keep(media_new_with_file(other.c_str()));
  EXPECT_EQ(media_overlaps(raid, unrelated), 0);

  // A set with a member that is gone is not attached.
  members[2]->attached = false;
  std::shared_ptr<RaidSet> partial =
      rs_create("media-create-test-set2", 65536, 1, {members[0], members[1], members[2]});
  ASSERT_TRUE(partial);
  Media* detached = trees_.keep(media_new_with_raid_set(partial));
  ASSERT_NE(detached, nullptr);
  EXPECT_FALSE(detached->attached);

  EXPECT_EQ(media_new_with_raid_set(nullptr), nullptr);
  vfile_unregister("media-create-test-set");
  vfile_unregister("media-create-test-set2");
}

} // namespace

TEST_F(MediaCreate, AReturningDeviceShowsWhatItHoldsNow) {
  // A stick reformatted while it was away comes back under the same device path: its record
  // is taken again, but the old partitions, scheme and file system must not survive.
  UNPACK_OR_SKIP(original, "disk-mbr.img.gz");
  const std::string device = (dir_ / "device.img").string();
  writeFile(device, readFile(original));
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(device));
  Media* m = trees_.keep(media_get_or_new_for_device(device.c_str(), "stick", size, 1,
                                                      MEDIA_KIND_DISK));
  ASSERT_NE(m, nullptr);
  m->orig_stop_pos = m->stop_pos = size;  // as the disk maker sets them
  m->sector_size = 512;
  media_init_characteristics(m);
  media_synthesize_partitions(m);
  ASSERT_EQ(m->partition_scheme, PARTITION_SCHEME_MBR);
  ASSERT_EQ(media_num_children(m), 2);

  {
    std::string wiped = readFile(device);
    std::fill(wiped.begin(), wiped.begin() + kMiB, '\0');
    writeFile(device, wiped);
  }
  Media* again = media_get_or_new_for_device(device.c_str(), "stick", size, 1, MEDIA_KIND_DISK);
  EXPECT_EQ(again, m);
  media_synthesize_partitions(again);
  EXPECT_NE(again->partition_scheme, PARTITION_SCHEME_MBR);
  EXPECT_EQ(media_num_children(again), 0);
  media_for_each([m](Media* media) { EXPECT_NE(media->parent, m); });
  // The old partitions stay listed as orphans (a saved scan may still name them).
  while (Media* orphan = media_find_if([&device](Media* media) {
           return media->kind == MEDIA_KIND_PARTITION && !media->parent &&
                  device == media_get_path(media);
         }))
    media_free(&orphan);
}
