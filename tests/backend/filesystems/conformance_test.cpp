// The fixture conformance suite: every image with an answer key, scanned through the scan
// store as the engine scans it, then compared with its key. Each row is one image and scan
// kind; every file system adds its rows here.
//
// Per row: every live entry of the key is listed with its path, type and size; every live
// file recovered through the scan store equals the key's sha256 (a deep-scan row marks the
// whole file system and recovers the marked files, as the window's Recover does); where the scan lists
// deleted entries, those the key marks content_intact are found with equal bytes, unless the
// row excepts one with the reason the image shows; the source's bytes are unchanged. A
// summary line per row is printed.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/media/diskimage/disk_image_file.h"
#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/deep_scan_driver.h"
#include "backend/media/media_create.h"
#include "backend/media/raid_set.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/storage.h"
#include "common/virtual_file.h"
#include "tests/backend/filesystems/conformance_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace fs_testing;
using testing_support::fixturesDir;
using testing_support::gunzipFixture;
using testing_support::sha256OfFile;
using testing_support::TempDir;

// Generated: a volume made at test time by a generator of this tree's
// tests/backend/filesystems/data/ (files[0]) from the fixtures' tools or Debian's; the row's
// key names the kind to make, and the generator writes the image and its answer key.
enum class Source { Plain, DiskImage, Jbod, Raid0, Tarball, Generated };

struct Row {
  const char* name;           // the row as the summary names it
  Source source;
  const char* key;            // answer key, relative to the fixtures folder
  std::vector<const char*> files;  // gzipped images (or the tarball and the image inside)
  std::set<std::string> filesystems;  // the key's volumes this row compares
  bool listsDeleted;          // the scanner lists deleted entries
  int keylessFiles = -1;      // an image without key: the files the scan must find
  int64_t partition = -1;     // scan only the partition that starts at this byte offset
  // The scanner puts what it finds outside the volumes' trees (deleted files among them)
  // into a folder beside the volume folders whose name ends with this text; its deleted
  // files are found there, at their old path or by name, and carry no deleted mark.
  const char* foundFolderSuffix = nullptr;
  // Deleted files of the key (content intact) that the image itself shows to be beyond
  // recovery, each with the reason. Such a file is not counted; should the scan bring it
  // back with equal bytes after all, the row fails so that the exception is dropped.
  std::map<std::string, const char*> deletedBeyondRecovery = {};
  bool keyInTree = false;     // the key (and a source named without folder) lies in this tree's
                              // tests/backend/filesystems/data/
  bool deep = false;          // a deep scan instead of a quick one; its volume folders are
                              // matched with the key's volumes by label
};

const std::set<std::string> kFat = {"fat12", "fat16", "fat32"};
const std::set<std::string> kExfat = {"exfat"};
const std::set<std::string> kMfs = {"mfs"};
const std::set<std::string> kHfs = {"hfs"};
const std::set<std::string> kHfsPlus = {"hfsplus"};
const std::set<std::string> kHfsBoth = {"hfs", "hfsplus"};
const std::set<std::string> kApfs = {"apfs"};
const std::set<std::string> kNtfs = {"ntfs"};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"fat12-floppy", Source::Plain, "images/fat12-floppy.json", {"images/fat12-floppy.img.gz"}, kFat, false},
      {"fat16", Source::Plain, "images/fat16.json", {"images/fat16.img.gz"}, kFat, false},
      {"fat32", Source::Plain, "images/fat32.json", {"images/fat32.img.gz"}, kFat, false},
      {"disk-mbr (FAT32)", Source::Plain, "images/disk-mbr.json", {"images/disk-mbr.img.gz"}, kFat, false},
      {"vdisk-vhd-fixed", Source::DiskImage, "images/vdisk-vhd-fixed.json", {"images/vdisk-vhd-fixed.vhd.gz"}, kFat, false},
      {"vdisk-vmdk-sparse", Source::DiskImage, "images/vdisk-vmdk-sparse.json", {"images/vdisk-vmdk-sparse.vmdk.gz"}, kFat, false},
      {"vdisk-vdi", Source::DiskImage, "images/vdisk-vdi.json", {"images/vdisk-vdi.vdi.gz"}, kFat, false},
      {"floppy-dc42", Source::DiskImage, "images/floppy-dc42.json", {"images/floppy-dc42.image.gz"}, kFat, false},
      {"floppy-udif-zlib", Source::DiskImage, "images/floppy-udif-zlib.json", {"images/floppy-udif-zlib.dmg.gz"}, kFat, false},
      {"floppy-udif-bzip2", Source::DiskImage, "images/floppy-udif-bzip2.json", {"images/floppy-udif-bzip2.dmg.gz"}, kFat, false},
      {"floppy-udif-raw", Source::DiskImage, "images/floppy-udif-raw.json", {"images/floppy-udif-raw.dmg.gz"}, kFat, false},
      {"exfat", Source::Plain, "images/exfat.json", {"images/exfat.img.gz"}, kExfat, true},
      {"disk-gpt (exFAT)", Source::Plain, "images/disk-gpt.json", {"images/disk-gpt.img.gz"}, kExfat, true},
      {"real exfat-rawtools", Source::Tarball, "real/exfat-rawtools-exfat.img.key.json", {"real/exfat-rawtools-exfat.tar.xz", "exfat.img"}, kExfat, true},
      {"hfs", Source::Plain, "images/hfs.json", {"images/hfs.img.gz"}, kHfs, false},
      {"hfsplus", Source::Plain, "images/hfsplus.json", {"images/hfsplus.img.gz"}, kHfsPlus, false},
      {"disk-apm (HFS+)", Source::Plain, "images/disk-apm.json", {"images/disk-apm.img.gz"}, kHfsPlus, false},
      {"disk-apm (HFS)", Source::Plain, "images/disk-apm.json", {"images/disk-apm.img.gz"}, kHfs, false, -1, 16809984},
      {"disk-gpt (HFS+)", Source::Plain, "images/disk-gpt.json", {"images/disk-gpt.img.gz"}, kHfsPlus, false},
      {"real dfvfs-hfsplus", Source::Plain, "real/dfvfs-hfsplus.raw.key.json", {"real/dfvfs-hfsplus.raw.gz"}, kHfsPlus, false},
      // A UDIF image of a GPT disk whose HFS+ volume holds an extended attribute; its key,
      // with the attribute's digest, was made by walking the volume's B-trees independently.
      {"real dfvfs-hfsplus_zlib", Source::DiskImage, "dfvfs-hfsplus_zlib.dmg.key.json", {"real/dfvfs-hfsplus_zlib.dmg.gz"}, kHfsPlus, false, -1, -1, nullptr, {}, true},
      // The same disk with one file made transparently compressed (its data deflated into its
      // compression attribute; made by data/make-hfsplus-compressed.py).
      {"hfsplus-compressed", Source::Plain, "hfsplus-compressed.img.key.json", {"hfsplus-compressed.img.gz"}, kHfsPlus, false, -1, -1, nullptr, {}, true},
      // A real HFS floppy without key: its one file is the Finder's empty Desktop file.
      {"real mfsreader-hfs400K", Source::Plain, nullptr, {"real/mfsreader-hfs400K.dsk.gz"}, kHfs, false, 1},
      // HFS+ volumes of one kind of content each, from the fixtures' formatter: a resource
      // fork over what an attribute holds (recovered into an AppleDouble companion), hard
      // links in two folders to one inode, names holding "/".
      {"hfsplus resource forks", Source::Generated, "rsrc", {"make-hfsplus-catalog.py"}, kHfsPlus, false},
      {"hfsplus hard links", Source::Generated, "links", {"make-hfsplus-catalog.py"}, kHfsPlus, false},
      {"hfsplus slash names", Source::Generated, "slash", {"make-hfsplus-catalog.py"}, kHfsPlus, false},
      // Among seven files one whose catalog key holds a name of 300 UTF-16 units, past what
      // HFS+ allows: listed and recovered under its first 255.
      {"hfsplus name past 255 units", Source::Generated, "longname", {"make-hfsplus-catalog.py"}, kHfsPlus, false},
      // An extended attribute stored as fork data in eleven extents, three of them in an
      // extents record.
      {"hfsplus fragmented attribute", Source::Generated, "attrs", {"make-hfsplus-catalog.py"}, kHfsPlus, false},
      // An Apple-partitioned disk whose HFS+ and HFS volumes number their folders and files
      // with the same ids (made by data/make-hfs-apm.py from hfsutils and the fixtures' tools).
      {"apm disk of equal ids (HFS+)", Source::Generated, "apm", {"make-hfs-apm.py"}, kHfsPlus, false},
      {"apm disk of equal ids (HFS)", Source::Generated, "apm", {"make-hfs-apm.py"}, kHfs, false, -1, 8421376},
      // The same disk deep-scanned: both volumes in one scan, every file recovered as marked.
      {"apm disk of equal ids (deep)", Source::Generated, "apm", {"make-hfs-apm.py"}, kHfsBoth, false, -1, -1,
       nullptr, {}, false, true},
      // FAT volumes of a dozen files (one fragmented) whose first FAT copy is zeroed, read
      // through the intact second (made by data/make-fat-mirror.py with mkfs.fat, mtools and dd).
      {"fat32 first FAT zeroed", Source::Generated, "fat32", {"make-fat-mirror.py"}, kFat, false},
      {"fat16 first FAT zeroed", Source::Generated, "fat16", {"make-fat-mirror.py"}, kFat, false},
      {"fat12 first FAT zeroed", Source::Generated, "fat12", {"make-fat-mirror.py"}, kFat, false},
      // FAT volumes of twelve files with only a short name, each holding a byte an 8.3 name
      // may not hold (lower case, "*", "?", ":", "/", DEL, a control byte, 0xFF, a NUL or a
      // blank inside, a backslash) or the 0x05 that stands for 0xE5, one in a folder of such a
      // name: listed with names made valid (data/make-fat-shortnames.py with mkfs.fat, mtools).
      {"fat16 unusual short names", Source::Generated, "fat16", {"make-fat-shortnames.py"}, kFat, false},
      {"fat32 unusual short names", Source::Generated, "fat32", {"make-fat-shortnames.py"}, kFat, false},
      {"fat16 unusual short names (deep)", Source::Generated, "fat16", {"make-fat-shortnames.py"}, kFat, false, -1,
       -1, nullptr, {}, false, true},
      // A GPT disk whose primary header claims 2^31 entries (its own CRC made to match): the
      // partition of its FAT volume comes from the intact backup header (data/make-gpt-backup.py
      // with sfdisk, mkfs.fat and mtools).
      {"gpt primary header 2^31 entries", Source::Generated, "fat16", {"make-gpt-backup.py"}, kFat, false},
      {"mfs-400k", Source::Plain, "images/mfs-400k.json", {"images/mfs-400k.img.gz"}, kMfs, false},
      {"mfs-400k-dc42", Source::DiskImage, "images/mfs-400k-dc42.json", {"images/mfs-400k-dc42.image.gz"}, kMfs, false},
      // Real classic Mac disks without answer keys: the MFS floppy holds three files; on the
      // combined disk the partition map lists only the HFS entries as partitions, so a quick
      // scan of the whole disk finds no MFS volume at all (its MFS partition is never offered).
      {"real mfsreader-mfs400K", Source::Plain, nullptr, {"real/mfsreader-mfs400K.dsk.gz"}, kMfs, false, 3},
      {"real mfsreader-apm-combined", Source::Plain, nullptr, {"real/mfsreader-apm-combined.dsk.gz"}, kMfs, false, 0},
      // Its HFS partition, with a key read by hfsutils (data/make-hfs-key.py): MacRoman names, a
      // name holding "/", resource forks of which one is over 64 KiB, invisible Finder files.
      {"real mfsreader-apm-combined (HFS)", Source::Plain, "mfsreader-apm-combined-hfs.key.json",
       {"real/mfsreader-apm-combined.dsk.gz"}, kHfs, false, -1, 2560, nullptr, {}, true},
      {"ntfs", Source::Plain, "images/ntfs.json", {"images/ntfs.img.gz"}, kNtfs, true},
      {"disk-mbr (NTFS)", Source::Plain, "images/disk-mbr.json", {"images/disk-mbr.img.gz"}, kNtfs, true},
      {"raid0 (NTFS)", Source::Raid0, "images/raid0.json", {"images/raid0-member1.img.gz", "images/raid0-member2.img.gz", "images/raid0-member3.img.gz"}, kNtfs, true},
      {"real colinfinck-ntfs", Source::Plain, "real/colinfinck-ntfs-testfs1.img.key.json", {"real/colinfinck-ntfs-testfs1.img.gz"}, kNtfs, true},
      {"jbod", Source::Jbod, "images/jbod.json", {"images/jbod-member1.img.gz", "images/jbod-member2.img.gz"}, kFat, false},
      // /monsoon-deleted.txt: its data blocks are intact, but nothing ties them to it any more.
      // No directory record names it anywhere in the image. Its inode value and its one
      // file-extent value survive only as freed chunks on the value free list of the leaf that
      // held them (the live leaf and its previous copy), its keys as freed chunks on the key
      // free list. A node's free list links its chunks through the first four bytes of each
      // chunk, and those bytes are exactly what is missing: the low half of every key's object
      // id (no key says whose record it is), of the inode's parent id and of the extent's
      // length. The extent still names the block where the data lies, but pairing that
      // ownerless, lengthless extent with the inode would be a guess, not a record.
      {"apfs", Source::Plain, "images/apfs.json", {"images/apfs.img.gz"}, kApfs, true, -1, -1, "Found Files",
       {{"/monsoon-deleted.txt",
         "its directory record is gone; the free-list links overwrote its keys' object ids and its extent's length"}}},
      {"real dfvfs-apfs", Source::Plain, "real/dfvfs-apfs.raw.key.json", {"real/dfvfs-apfs.raw.gz"}, kApfs, true, -1, -1,
       "Found Files"},
  };
  return table;
}

// One entry of a key, in one form for both key formats.
struct KeyEntry {
  std::string path;  // "/a/b"
  bool dir = false;
  bool symlink = false;
  int64_t size = 0;
  std::string sha256;
  bool deleted = false;
  bool intact = false;
  int64_t rsrcSize = -1;  // with a resource fork: its size, sha256, type and creator
  std::string rsrcSha256, type, creator;
  struct Stream {
    std::string name, sha256;
    int64_t size = 0;
  };
  std::vector<Stream> streams;  // NTFS alternate data streams
  std::map<std::string, std::string> xattrs;  // attribute name -> sha256 of its value
};

struct KeyVolume {
  std::string filesystem;
  std::vector<KeyEntry> entries;
  std::string label;
};

QJsonObject readKey(const stdfs::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

KeyEntry entryOf(const QJsonObject& e) {
  KeyEntry k;
  k.path = e["path"].toString().toStdString();
  if (k.path.empty() || k.path[0] != '/') k.path = "/" + k.path;
  const QString type = e.contains("type") ? e["type"].toString() : e["kind"].toString();
  k.dir = type == "dir";
  k.symlink = type == "symlink";
  k.size = e["size"].toVariant().toLongLong();
  k.sha256 = e["sha256"].toString().toStdString();
  // A key of another reader leaves out the digest of an empty file it could not read.
  if (k.sha256.empty() && k.size == 0 && !k.dir && !k.symlink)
    k.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  k.deleted = e["deleted"].toBool();
  k.intact = !e.contains("content_intact") || e["content_intact"].toBool();
  const QJsonObject xattrs = e["xattrs"].toObject();
  for (auto it = xattrs.begin(); it != xattrs.end(); ++it)
    k.xattrs[it.key().toStdString()] = it.value().toString().toStdString();
  if (e.contains("mac_type")) {
    k.rsrcSize = e["resource_fork"].toObject()["size"].toVariant().toLongLong();
    k.rsrcSha256 = e["resource_fork"].toObject()["sha256"].toString().toStdString();
    k.type = e["mac_type"].toString().toStdString();
    k.creator = e["mac_creator"].toString().toStdString();
  }
  for (const QJsonValue& v : e["streams"].toArray()) {
    const QJsonObject o = v.toObject();
    k.streams.push_back({o["name"].toString().toStdString(), o["sha256"].toString().toStdString(),
                         o["size"].toVariant().toLongLong()});
  }
  return k;
}

std::vector<KeyVolume> volumesOf(const QJsonObject& key, const std::set<std::string>& wanted) {
  std::vector<KeyVolume> out;
  if (key.contains("volumes")) {
    for (const QJsonValue& v : key["volumes"].toArray()) {
      const std::string filesystem = v["filesystem"].toString().toStdString();
      if (!wanted.count(filesystem)) continue;
      KeyVolume volume{filesystem, {}, v["label"].toString().toStdString()};
      for (const QJsonValue& e : v["entries"].toArray()) volume.entries.push_back(entryOf(e.toObject()));
      out.push_back(volume);
    }
  } else {
    // A key made by another reader: one volume, its metadata files ("$...") left out.
    KeyVolume volume{"", {}, {}};
    for (const QJsonValue& e : key["entries"].toArray()) {
      KeyEntry k = entryOf(e.toObject());
      if (k.path.rfind("/$", 0) == 0) continue;
      // That reader prints control characters in names (the HFS+ private folders' NUL and
      // carriage return) as "^": such a path names no file.
      if (k.path.find('^') != std::string::npos) continue;
      volume.entries.push_back(k);
    }
    out.push_back(volume);
  }
  return out;
}

// Whether the test folder's file system stores a user attribute of that size at all (ext4
// without large attributes stops at one block).
bool xattrFits(const stdfs::path& dir, int64_t size) {
  const stdfs::path probe = dir / ".xattr-probe";
  testing_support::writeFile(probe, "");
  const std::string value(static_cast<size_t>(size), 'x');
  const bool fits = setxattr(probe.c_str(), "user.probe", value.data(), value.size(), 0) == 0;
  stdfs::remove(probe);
  return fits;
}

// A node's extended attribute as its file system lists it: its value's first bytes and the
// value's length (empty and 0 when it has no such attribute).
struct ListedAttr {
  std::string head;
  uint64_t size = 0;
};
ListedAttr extAttr(FsContext* fs, const FoundNode& n, const std::string& name) {
  ListedAttr out;
  DynArray* array = fs_ext_attrs(fs, n.info.key, n.info.subkey & 0xFF);
  if (!array) return out;
  auto* records = static_cast<FsExtAttr*>(array->data);
  for (int32_t i = 0; records && array->elem_size == static_cast<int32_t>(sizeof(FsExtAttr)) && i < array->count;
       ++i) {
    if (records[i].name && name == records[i].name && records[i].data) {
      out.head.assign(reinterpret_cast<const char*>(records[i].data), records[i].length);
      out.size = records[i].size;
    }
    std::free(records[i].name);
    std::free(records[i].data);
  }
  dynarray_free(array);
  return out;
}

struct Tally {
  int listed = 0, listedExpected = 0;
  int recovered = 0, recoveredExpected = 0;
  int deleted = 0, deletedExpected = 0;
  int beyondRecovery = 0;
  int streams = 0, streamsExpected = 0;
  int forks = 0, forksExpected = 0;  // resource forks in AppleDouble companions
};

class Conformance : public testing::TestWithParam<size_t> {
protected:
  void SetUp() override { registerScanners(); }
  TempDir dir_;
};

// The media of a row; members and records are kept for the row's life.
struct RowMedia {
  std::vector<Media*> owned;
  std::vector<std::string> virtualFiles;
  Media* media = nullptr;
  ~RowMedia() {
    // Partition children the media layer made for the records go with them.
    std::vector<Media*> all;
    for (Media* m : owned) {
      if (!m) continue;
      for (int32_t id : m->child_ids)
        if (Media* child = media_with_id(id)) all.push_back(child);
    }
    for (Media*& m : all) media_free(&m);
    for (Media*& m : owned) media_free(&m);
    for (const std::string& name : virtualFiles) vfile_unregister(name.c_str());
  }
};

TEST_P(Conformance, ScanMatchesTheKey) {
  const Row& row = rows()[GetParam()];
  SCOPED_TRACE(row.name);
  REQUIRE_FIXTURE(!fixturesDir().empty(), "");
  const stdfs::path dataFolder = testing_support::sourceDir() / "tests/backend/filesystems/data";
  const stdfs::path keyFolder = row.keyInTree ? dataFolder : fixturesDir();
  std::vector<stdfs::path> sources;
  stdfs::path keyPath = row.key ? keyFolder / row.key : stdfs::path();
  if (row.source == Source::Generated) {
    const stdfs::path image = dir_ / (std::string(row.key) + ".img");
    keyPath = dir_ / (std::string(row.key) + ".key.json");
    ASSERT_EQ(testing_support::runCommand("python3 '" + (dataFolder / row.files[0]).string() + "' '" +
                                          fixturesDir().string() + "' " + row.key + " '" + image.string() +
                                          "' '" + keyPath.string() + "'"),
              0);
    sources.push_back(image);
  }
  const QJsonObject key = row.key ? readKey(keyPath) : QJsonObject();
  ASSERT_TRUE(!row.key || !key.isEmpty()) << row.key;

  // Unpack and fingerprint the sources.
  if (row.source == Source::Tarball) {
    const stdfs::path tarball = fixturesDir() / row.files[0];
    ASSERT_EQ(testing_support::runCommand("tar -xJf '" + tarball.string() + "' -C '" +
                                          dir_.str() + "'"), 0);
    sources.push_back(dir_ / row.files[1]);
  } else if (row.source != Source::Generated) {
    for (const char* f : row.files) {
      const std::string from = row.keyInTree && !std::strchr(f, '/') ? (keyFolder / f).string() : std::string(f);
      const stdfs::path unpacked = gunzipFixture(from, dir_.path(), stdfs::path(f).stem().string());
      REQUIRE_FIXTURE(!unpacked.empty(), from);
      sources.push_back(unpacked);
    }
  }
  std::vector<std::string> before;
  for (const stdfs::path& p : sources) before.push_back(sha256OfFile(p));

  RowMedia rm;
  switch (row.source) {
    case Source::Plain:
    case Source::Tarball:
    case Source::Generated:
      rm.media = media_new_with_file(sources[0].c_str());
      rm.owned.push_back(rm.media);
      break;
    case Source::DiskImage:
      rm.media = media_new_with_disk_image(
          sources[0].c_str(), NV::DiskImage::open(norvale::u8string(sources[0].string())), 512);
      rm.owned.push_back(rm.media);
      break;
    case Source::Jbod:
    case Source::Raid0: {
      std::vector<Media*> members;
      for (const stdfs::path& p : sources) {
        members.push_back(media_new_with_path(p.c_str()));
        rm.owned.push_back(members.back());
      }
      const std::string name = std::string("conformance-") + row.name;
      // The striped set of the fixture: 64 KiB stripes, the members in file order.
      std::shared_ptr<RaidSet> set =
          row.source == Source::Raid0 ? rs_create(name.c_str(), 65536, RAID_SET_STRIPED, members)
                                      : rs_create(name.c_str(), 0, RAID_SET_CONCAT, members);
      ASSERT_NE(set, nullptr);
      rm.virtualFiles.push_back(name);
      rm.media = media_new_with_raid_set(set);
      rm.owned.insert(rm.owned.begin(), rm.media);
      break;
    }
  }
  ASSERT_NE(rm.media, nullptr);
  media_init_characteristics(rm.media);

  // The quick (or deep) scan, as the engine runs it, of the medium or of one partition of it.
  Media* source = rm.media;
  if (row.partition >= 0) {
    source = nullptr;
    for (int32_t id : rm.media->child_ids)
      if (Media* child = media_with_id(id); child && media_get_start_pos(child) == row.partition) source = child;
    ASSERT_NE(source, nullptr) << "no partition at " << row.partition;
  }
  Workspace workspace(dir_.path());
  // A deep scan holds the reconstructed-files context beside the file systems' own.
  struct DeepContext {
    explicit DeepContext(bool on) : on(on) {
      if (on) cbr_init();
    }
    ~DeepContext() {
      if (on) cbr_shutdown();
    }
    bool on;
  } deepContext(row.deep);
  ScanContext* scan = scx_new(row.deep ? SCAN_TYPE_DEEP : SCAN_TYPE_QUICK, source, workspace.get());
  ASSERT_NE(scan, nullptr);
  if (row.deep) {
    const int scanned = cbr_run_deep_scan(scan);
    ASSERT_EQ(scanned, 0);
    scx_end(scan, scanned);
  } else {
    scx_begin(scan);
    const int scanned = fs_quick_scan_all(scan);
    if (row.keylessFiles != 0) {
      ASSERT_EQ(scanned, 0);
    }
    scx_end(scan, 0);
  }

  // Found volumes of the row's file systems, in scan order.
  struct FoundVolume {
    FsContext* fs;
    NodeInfo folder;
    std::map<std::string, FoundNode> nodes;  // by path
  };
  std::vector<FoundVolume> found, foundFolders;
  const auto isFoundFolder = [&row](const NodeInfo& folder) {
    const std::string name = folder.name;
    const std::string suffix = row.foundFolderSuffix ? row.foundFolderSuffix : "";
    return !suffix.empty() && name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  for (int32_t i = 0; i < scx_num_fs(scan); ++i) {
    FsContext* fs = scx_fs_at(scan, i);
    // HFS volumes count in the rows of their own file systems, and only they do there.
    const bool hfsRow = row.filesystems.count("hfs") || row.filesystems.count("hfsplus");
    if (!fs || !fs_module_filesystem(fs) || hfsRow != (fs->fs_type == FS_TYPE_HFS)) continue;
    // A disk with volumes of several file systems: each row compares its own.
    if (row.filesystems.count("ntfs") != (fs->fs_type == FS_TYPE_NTFS)) continue;
    std::vector<NodeInfo> folders;
    const std::vector<FoundNode> nodes = listTree(fs, &folders);
    for (size_t v = 0; v < folders.size(); ++v) {
      FoundVolume volume{fs, folders[v], {}};
      for (const FoundNode& n : nodes)
        if (n.volumeIndex == static_cast<int>(v)) volume.nodes[n.path] = n;
      (isFoundFolder(folders[v]) ? foundFolders : found).push_back(volume);
    }
  }
  // The found-files folders recovered once, for the deleted entries.
  std::vector<stdfs::path> foundRoots;
  for (size_t f = 0; f < foundFolders.size(); ++f) {
    const stdfs::path destination = dir_ / ("found-" + std::to_string(f));
    stdfs::create_directories(destination);
    RecoverSettings settings;
    settings.destination = norvale::u8string(destination.string());
    char written[kRecRecoveredPathSize] = {};
    EXPECT_EQ(foundFolders[f].fs->ops.recover_node(foundFolders[f].fs, foundFolders[f].folder.key,
                                                   foundFolders[f].folder.subkey & 0xFF, &settings, written,
                                                   sizeof written), 0);
    stdfs::path root = destination;
    for (const auto& e : stdfs::directory_iterator(destination)) root = e.path();
    foundRoots.push_back(root);
  }
  // A deleted file of the key among the found files: at its old path, else any file of its
  // name whose bytes equal the key's.
  const auto foundDeleted = [&](const KeyEntry& k) {
    const std::string leaf = k.path.substr(k.path.rfind('/') + 1);
    for (size_t f = 0; f < foundFolders.size(); ++f) {
      if (foundFolders[f].nodes.count(k.path) &&
          sha256OfFile(testing_support::recoveredPath(foundRoots[f], k.path)) == k.sha256)
        return true;
      for (const auto& [path, n] : foundFolders[f].nodes)
        if (!n.folder() && path.substr(path.rfind('/') + 1) == leaf &&
            sha256OfFile(testing_support::recoveredPath(foundRoots[f], path)) == k.sha256)
          return true;
    }
    return false;
  };
  if (!row.key) {
    // No key: count the files found and recover them all, checking each one's size.
    int files = 0, recoveredFiles = 0;
    for (size_t v = 0; v < found.size(); ++v) {
      const stdfs::path destination = dir_ / ("recovered-" + std::to_string(v));
      stdfs::create_directories(destination);
      RecoverSettings settings;
      settings.destination = norvale::u8string(destination.string());
      char written[kRecRecoveredPathSize] = {};
      EXPECT_EQ(found[v].fs->ops.recover_node(found[v].fs, found[v].folder.key,
                                              found[v].folder.subkey & 0xFF, &settings, written,
                                              sizeof written), 0);
      stdfs::path root = destination;
      for (const auto& e : stdfs::directory_iterator(destination)) root = e.path();
      for (const auto& [path, n] : found[v].nodes) {
        if (n.folder()) continue;
        ++files;
        std::error_code ec;
        if (static_cast<int64_t>(stdfs::file_size(testing_support::recoveredPath(root, path), ec)) == n.info.data_size && !ec)
          ++recoveredFiles;
      }
    }
    EXPECT_EQ(files, row.keylessFiles);
    EXPECT_EQ(recoveredFiles, files);
    for (size_t i = 0; i < sources.size(); ++i)
      EXPECT_EQ(sha256OfFile(sources[i]), before[i]) << "the scan changed " << sources[i];
    std::printf("[conformance] %-22s quick  volumes %zu  files %d (expected %d)  recovered-size-equal %d/%d\n",
                row.name, found.size(), files, row.keylessFiles, recoveredFiles, files);
    return;
  }
  const std::vector<KeyVolume> expected = volumesOf(key, row.filesystems);
  ASSERT_EQ(found.size(), expected.size());
  if (row.deep) {
    // One scan lists every volume: each key volume is the volume folder of its label.
    std::vector<FoundVolume> byLabel;
    for (const KeyVolume& k : expected)
      for (const FoundVolume& f : found)
        if (k.label == f.folder.name) byLabel.push_back(f);
    ASSERT_EQ(byLabel.size(), expected.size());
    found = byLabel;
  }
  // A deep row marks every file system of its kind and recovers the marked files at once.
  const stdfs::path markedDestination = dir_ / "recovered-marked";
  if (row.deep) {
    size_t files = 0;
    for (const KeyVolume& k : expected)
      for (const KeyEntry& e : k.entries) files += !e.dir && !e.deleted;
    std::set<FsContext*> marked;
    for (const FoundVolume& f : found) {
      if (!marked.insert(f.fs).second) continue;
      const Keyref root{kKeyFsRoot, static_cast<int32_t>(kKeyrefPseudoByte)};
      DynArray* refs = dynarray_new(0, 0);
      refs->elem_size = sizeof(Keyref);
      dynarray_push(refs, &root);
      EXPECT_EQ(fs_set_selection(f.fs, refs, 1), 0);
      dynarray_free(refs);
    }
    stdfs::create_directories(markedDestination);
    RecoverSettings settings;
    settings.destination = norvale::u8string(markedDestination.string());
    RecoverInfo info;
    EXPECT_EQ(scx_recover_selected(scan, &settings, &info), 0);
    EXPECT_EQ(info.files, files);
    EXPECT_EQ(info.failed.count, 0u);
  }

  Tally tally;
  for (size_t v = 0; v < expected.size(); ++v) {
    FoundVolume& volume = found[v];
    stdfs::path root;
    if (row.deep) {
      root = markedDestination / volume.fs->display_name / volume.folder.name;
    } else {
      // Recover the whole volume folder through the scan store.
      const stdfs::path destination = dir_ / ("recovered-" + std::to_string(v));
      stdfs::create_directories(destination);
      RecoverSettings settings;
      settings.destination = norvale::u8string(destination.string());
      char written[kRecRecoveredPathSize] = {};
      const int recovered = volume.fs->ops.recover_node(volume.fs, volume.folder.key,
                                                        volume.folder.subkey & 0xFF, &settings,
                                                        written, sizeof written);
      EXPECT_EQ(recovered, 0);
      root = destination;
      for (const auto& e : stdfs::directory_iterator(destination)) root = e.path();
    }

    for (const KeyEntry& k : expected[v].entries) {
      if (k.deleted) {
        if (!row.listsDeleted || k.dir || !k.intact) continue;
        const auto exception = row.deletedBeyondRecovery.find(k.path);
        if (exception != row.deletedBeyondRecovery.end()) {
          ++tally.beyondRecovery;
          const auto it = volume.nodes.find(k.path);
          const bool recoveredAfterAll =
              row.foundFolderSuffix
                  ? foundDeleted(k)
                  : it != volume.nodes.end() && it->second.deleted() &&
                        sha256OfFile(testing_support::recoveredPath(root, k.path)) == k.sha256;
          if (recoveredAfterAll)
            ADD_FAILURE() << "deleted file recovered with equal bytes although excepted (" << exception->second
                          << "): drop the exception: " << k.path;
          continue;
        }
        ++tally.deletedExpected;
        if (row.foundFolderSuffix) {
          if (foundDeleted(k))
            ++tally.deleted;
          else
            ADD_FAILURE() << "deleted file not found with equal bytes: " << k.path;
          continue;
        }
        auto it = volume.nodes.find(k.path);
        if (it == volume.nodes.end() || !it->second.deleted()) {
          ADD_FAILURE() << "deleted entry not found: " << k.path;
          continue;
        }
        if (sha256OfFile(testing_support::recoveredPath(root, k.path)) == k.sha256) {
          ++tally.deleted;
        } else {
          ADD_FAILURE() << "deleted file differs: " << k.path;
        }
        continue;
      }
      ++tally.listedExpected;
      auto it = volume.nodes.find(k.path);
      if (it == volume.nodes.end()) {
        ADD_FAILURE() << "not listed: " << k.path;
        continue;
      }
      const FoundNode& n = it->second;
      if (k.symlink) {
        // Listed as an item, recovered as a symbolic link.
        ++tally.recoveredExpected;
        if (!n.folder()) ++tally.listed;
        if (stdfs::is_symlink(testing_support::recoveredPath(root, k.path))) ++tally.recovered;
        else ADD_FAILURE() << "not recovered as a symbolic link: " << k.path;
        continue;
      }
      EXPECT_EQ(n.folder(), k.dir) << k.path;
      if (!k.dir) {
        EXPECT_EQ(n.info.data_size, k.size) << k.path;
      }
      if (k.rsrcSize >= 0) {
        EXPECT_EQ(n.info.rsrc_size, k.rsrcSize) << k.path;
        EXPECT_EQ(TL::fourCharCodeText(n.info.hfs_type), k.type) << k.path;
        EXPECT_EQ(TL::fourCharCodeText(n.info.hfs_creator), k.creator) << k.path;
      }
      if (n.folder() == k.dir && (k.dir || n.info.data_size == k.size)) ++tally.listed;
      if (k.dir) continue;
      if ((n.info.flags & NodeFlags::kCompressed) && volume.fs->ops.extents) {
        // A compressed file reads as its decoded bytes through its extents too.
        DynArray* extents = volume.fs->ops.extents(volume.fs, n.info.key, n.info.subkey & 0xFF, 0);
        ASSERT_NE(extents, nullptr) << k.path;
        std::string bytes;
        MediaReadExtents reader;
        ASSERT_EQ(reader.init(volume.fs->media, static_cast<const MediaExtent*>(extents->data), extents->count,
                              [&](const uint8_t* d, int32_t count) { bytes.append(reinterpret_cast<const char*>(d), count); }),
                  0);
        EXPECT_EQ(reader.read(0, static_cast<int32_t>(k.size)), 0) << k.path;
        dynarray_free(extents);
        EXPECT_EQ(testing_support::sha256(bytes), k.sha256) << "compressed data of " << k.path;
      }
      ++tally.recoveredExpected;
      if (k.rsrcSize > 0 && (k.rsrcSize > kRecMaxXattrValue || !xattrFits(dir_.path(), k.rsrcSize))) {
        // No attribute holds it: the AppleDouble companion "._NAME" beside the file does.
        ++tally.forksExpected;
        const stdfs::path file = testing_support::recoveredPath(root, k.path);
        const stdfs::path side = file.parent_path() / (kRecAppleDoublePrefix + file.filename().string());
        const std::optional<testing_support::AppleDouble> parsed =
            testing_support::parseAppleDouble(testing_support::readFile(side));
        if (parsed && parsed->fork && testing_support::sha256(*parsed->fork) == k.rsrcSha256 &&
            parsed->finder.substr(0, 8) == k.type + k.creator)
          ++tally.forks;
        else
          ADD_FAILURE() << "resource fork of " << k.path << " not in its AppleDouble companion";
      } else if (k.rsrcSize > 0) {
        // Recovery stores it as the user attribute of that name.
        std::string fork(static_cast<size_t>(k.rsrcSize), '\0');
        const std::string attribute = std::string("user.") + kRecXattrResourceFork;
        const ssize_t got = getxattr((testing_support::recoveredPath(root, k.path)).c_str(), attribute.c_str(),
                                     fork.data(), fork.size());
        EXPECT_EQ(got, k.rsrcSize) << "resource fork of " << k.path;
        if (got == k.rsrcSize) {
          EXPECT_EQ(testing_support::sha256(fork), k.rsrcSha256) << "resource fork of " << k.path;
        }
      }
      for (const KeyEntry::Stream& stream : k.streams) {
        // Alternate data streams come back as user attributes of their names; one the test
        // folder cannot hold as an attribute, as a file "NAME:STREAM" beside the file.
        ++tally.streamsExpected;
        const stdfs::path file = testing_support::recoveredPath(root, k.path);
        std::string value;
        if (stream.size <= kRecMaxXattrValue && xattrFits(dir_.path(), stream.size)) {
          value.assign(static_cast<size_t>(stream.size), '\0');
          const ssize_t got = getxattr(file.c_str(), ("user." + stream.name).c_str(), value.data(), value.size());
          value.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
        } else {
          const std::string side = sanitize_file_name((file.filename().string() + ":" + stream.name).c_str(), 255);
          value = testing_support::readFile(file.parent_path() / side);
        }
        if (static_cast<int64_t>(value.size()) == stream.size && testing_support::sha256(value) == stream.sha256)
          ++tally.streams;
        else
          ADD_FAILURE() << "stream " << stream.name << " of " << k.path << " not recovered equal";
      }
      for (const auto& [name, digest] : k.xattrs) {
        // Recovered as the user attribute of the same name.
        const std::string attribute = "user." + name;
        const std::string file = testing_support::recoveredPath(root, k.path).string();
        const ssize_t size = getxattr(file.c_str(), attribute.c_str(), nullptr, 0);
        if (size < 0 && errno == ENOTSUP) continue;
        if (size < 0 && errno == ENODATA) {
          // A value larger than the test folder's attributes hold: the AppleDouble companion
          // beside the file keeps it, and the node's attribute list names its length with
          // its first bytes.
          const ListedAttr listed = extAttr(volume.fs, n, name);
          EXPECT_FALSE(xattrFits(dir_.path(), static_cast<int64_t>(listed.size)))
              << attribute << " of " << k.path << " fits the destination but was not recovered";
          const stdfs::path side = stdfs::path(file).parent_path() /
                                   (kRecAppleDoublePrefix + stdfs::path(file).filename().string());
          const std::optional<testing_support::AppleDouble> parsed =
              testing_support::parseAppleDouble(testing_support::readFile(side));
          const bool kept = parsed && parsed->attributes.count(name) &&
                            testing_support::sha256(parsed->attributes.at(name)) == digest;
          EXPECT_TRUE(kept) << name << " of " << k.path << " is neither on the file nor in its companion";
          if (kept) {
            const std::string& whole = parsed->attributes.at(name);
            EXPECT_EQ(listed.size, whole.size()) << name << " of " << k.path << " as listed";
            EXPECT_TRUE(listed.head == whole.substr(0, kFsExtAttrHeadBytes))
                << name << " of " << k.path << " as listed";
          }
          continue;
        }
        std::string value(static_cast<size_t>(std::max<ssize_t>(size, 0)), '\0');
        ASSERT_GE(size, 0) << attribute << " of " << k.path;
        ASSERT_EQ(getxattr(file.c_str(), attribute.c_str(), value.data(), value.size()), size);
        EXPECT_EQ(testing_support::sha256(value), digest) << attribute << " of " << k.path;
      }
      if (sha256OfFile(testing_support::recoveredPath(root, k.path)) == k.sha256) {
        ++tally.recovered;
      } else {
        ADD_FAILURE() << "recovered file differs: " << k.path;
      }
    }
  }

  for (size_t i = 0; i < sources.size(); ++i)
    EXPECT_EQ(sha256OfFile(sources[i]), before[i]) << "the scan changed " << sources[i];

  std::printf("[conformance] %-22s %s  listed %3d/%-3d  recovered-equal %3d/%-3d  deleted %s%s%s%s\n",
              row.name, row.deep ? "deep " : "quick", tally.listed, tally.listedExpected, tally.recovered, tally.recoveredExpected,
              row.listsDeleted ? (std::to_string(tally.deleted) + "/" + std::to_string(tally.deletedExpected)).c_str()
                               : "not listed by this scanner",
              tally.beyondRecovery ? (" (+" + std::to_string(tally.beyondRecovery) + " beyond recovery)").c_str() : "",
              tally.streamsExpected ? ("  streams " + std::to_string(tally.streams) + "/" +
                                       std::to_string(tally.streamsExpected)).c_str()
                                    : "",
              tally.forksExpected ? ("  AppleDouble forks " + std::to_string(tally.forks) + "/" +
                                     std::to_string(tally.forksExpected)).c_str()
                                  : "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Conformance, testing::Range<size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           std::string name = rows()[info.param].name;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// A quick scan makes its catalog only for a medium that holds a volume of its type: each
// other type's scan fails and leaves no catalog in its folder (made, it cost its creation's
// syncs only to be removed with the failed context). An HFS+ volume, which every other type
// must turn away, and a medium of zeros, which all must.
TEST(QuickScanCatalog, MadeOnlyForAFoundVolume) {
  registerScanners();
  TempDir dir;
  const stdfs::path hfs = gunzipFixture(
      (testing_support::sourceDir() / "tests/backend/filesystems/data/hfsplus-compressed.img.gz").string(),
      dir.path(), "hfsplus.img");
  ASSERT_FALSE(hfs.empty());
  const stdfs::path zeros = dir.path() / "zeros.img";
  {
    std::FILE* out = std::fopen(zeros.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::vector<char> bytes(4 << 20, 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    ASSERT_EQ(std::fclose(out), 0);
  }
  const struct {
    stdfs::path image;
    int32_t found;  // the type whose scan succeeds, 0 for none
  } cases[] = {{hfs, FS_TYPE_HFS}, {zeros, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.filename().string());
    const std::string before = sha256OfFile(c.image);
    Workspace workspace(dir.path() / c.image.stem());
    Media* media = media_new_with_file(c.image.c_str());
    ASSERT_NE(media, nullptr);
    media_init_characteristics(media);
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace.get());
    ASSERT_NE(scan, nullptr);
    scx_begin(scan);
    for (const FsTypeRecord& type : fs_registered_types()) {
      FsContext* fs = fs_new(scan, &type, 0);
      ASSERT_NE(fs, nullptr);
      SCOPED_TRACE(fs->short_name);
      const int rc = fs->ops.quick_scan ? fs->ops.quick_scan(fs) : -1;
      char catalog[1024] = {};
      ASSERT_EQ(get_file_path(fs->storage, kCatDbFileName, catalog, sizeof catalog), 0);
      if (type.type == c.found) {
        EXPECT_EQ(rc, 0);
      } else {
        EXPECT_NE(rc, 0);
        EXPECT_FALSE(stdfs::exists(catalog)) << catalog;
      }
      fs_free(&fs);
    }
    scx_end(scan, 0);
    scx_delete(&scan);
    std::vector<Media*> owned{media};
    freeMediaTree(owned);
    EXPECT_EQ(sha256OfFile(c.image), before);
  }
}

// A deep scan's file-system context that met nothing of its type is finished without a
// catalog: an empty one cost its creation's syncs on every deep scan. The contexts of the
// types that find their volumes from starts recorded while matching, each module begun and
// fed the medium of zeros as a deep scan does, then finished; the medium keeps its bytes.
TEST(DeepScanCatalog, NoneForATypeThatFoundNothing) {
  registerScanners();
  cbr_init();  // a deep scan's context holds the reconstructed-files context
  TempDir dir;
  const stdfs::path zeros = dir.path() / "zeros.img";
  {
    std::FILE* out = std::fopen(zeros.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::vector<char> bytes(1 << 20, 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    ASSERT_EQ(std::fclose(out), 0);
  }
  const std::string before = sha256OfFile(zeros);
  Workspace workspace(dir.path() / "deep");
  Media* media = media_new_with_file(zeros.c_str());
  ASSERT_NE(media, nullptr);
  media_init_characteristics(media);
  ScanContext* scan = scx_new(SCAN_TYPE_DEEP, media, workspace.get());
  ASSERT_NE(scan, nullptr);
  scx_begin(scan);
  const std::vector<FsTypeRecord> types = fs_registered_types();
  const std::vector<char> zeroRun(1 << 16, 0);
  const std::pair<int32_t, uint32_t> kinds[] = {{FS_TYPE_FAT, fm_code("fat ")},
                                                {FS_TYPE_EXFAT, fm_code("exft")},
                                                {FS_TYPE_NTFS, fm_code("ntfs")},
                                                {FS_TYPE_APFS, fm_code("apfs")}};
  for (const auto& [kind, code] : kinds) {
    const FsTypeRecord* type = nullptr;
    for (const FsTypeRecord& t : types)
      if (t.type == kind) type = &t;
    ASSERT_NE(type, nullptr) << kind;
    FilModule* record = fil_module_find(code);
    ASSERT_NE(record, nullptr) << kind;
    record->scan = scan;
    record->enabled = 1;
    if (record->scan_begin) record->scan_begin(record);
    FsContext* fs = scx_find_fs_of_type(scan, kind);
    if (!fs) fs = fs_new(scan, type, 0);
    ASSERT_NE(fs, nullptr);
    SCOPED_TRACE(fs->short_name);
    if (record->match_run)
      for (int64_t at = 0; at < (1 << 20); at += static_cast<int64_t>(zeroRun.size()))
        record->match_run(record, reinterpret_cast<const uint8_t*>(zeroRun.data()),
                          static_cast<int32_t>(zeroRun.size()), at);
    record->scan = nullptr;
    EXPECT_EQ(fs->ops.postprocess ? fs->ops.postprocess(fs) : 0, 0);
    char catalog[1024] = {};
    ASSERT_EQ(get_file_path(fs->storage, kCatDbFileName, catalog, sizeof catalog), 0);
    EXPECT_FALSE(stdfs::exists(catalog)) << catalog;
    // Read as every other context's: an empty listing.
    EXPECT_EQ(fs->ops.root_child_count ? fs->ops.root_child_count(fs) : 0, 0);
    fs_free(&fs);
  }
  scx_end(scan, 0);
  scx_delete(&scan);
  std::vector<Media*> owned{media};
  freeMediaTree(owned);
  cbr_shutdown();
  EXPECT_EQ(sha256OfFile(zeros), before);
}

}  // namespace
