// Volumes of real containers read the way the analyzer reads them: the container's object
// map resolves the volume superblock and the volume's map its root tree, the tree loader
// lists the folders of the answer key (and not the deleted files whose old records the
// parser also met), the file data of every live file reads back with the key's digest,
// and the quick container check names the volumes, also of an empty container made by
// mkapfs. The images' bytes stay unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "backend/filesystems/apfs/analyzer_lite.h"
#include "backend/filesystems/apfs/file_data_reader.h"
#include "backend/filesystems/apfs/fs_loader.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "tests/backend/codecs/decmpfs_test_support.h"
#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using apfs_test::Bytes;

// An empty sha256 means there is no digest to compare, as for folders; checkAgainstKey then checks
// only that the path is listed and of the right kind.
struct KeyEntry {
  std::string path;  // without a leading "/"
  bool folder = false;
  bool deleted = false;
  std::string sha256;
};

// Reads an answer key in either of two layouts: entries under the first volume or at the top
// level, with the kind in "type" or in "kind". A file that can't be opened gives an empty list, so
// callers must assert the entry count; otherwise checkAgainstKey would loop over nothing and pass.
std::vector<KeyEntry> readKey(const std::string& relative) {
  const char* root = std::getenv("TESSARIL_FIXTURES");
  std::ifstream in(std::string(root ? root : "") + "/" + relative);
  std::vector<KeyEntry> out;
  if (!in) return out;
  const nlohmann::json key = nlohmann::json::parse(in);
  const nlohmann::json& entries = key.contains("volumes") ? key["volumes"][0]["entries"] : key["entries"];
  for (const nlohmann::json& e : entries) {
    KeyEntry k;
    k.path = e["path"].get<std::string>();
    // Volume::list builds paths without a leading slash, so "/a/b" has to become "a/b" to match.
    if (!k.path.empty() && k.path[0] == '/') k.path.erase(0, 1);
    const std::string kind = e.contains("type") ? e["type"].get<std::string>() : e["kind"].get<std::string>();
    k.folder = kind == "dir";
    k.deleted = e.value("deleted", false);
    if (kind == "file" && e.contains("sha256")) k.sha256 = e["sha256"].get<std::string>();
    out.push_back(k);
  }
  return out;
}

// A retained media record over an image file, for reading file data back.
class ImageMedia {
public:
  // The record is retained for the whole life of the object, and the destructor undoes both steps
  // in reverse order: release, then free. Copying is deleted because two owners would release and
  // free the same record.
  explicit ImageMedia(const std::filesystem::path& path) : media_(media_new_with_path(path.c_str())) {
    EXPECT_EQ(media_retain(media_), 0);
  }
  ~ImageMedia() {
    media_release(media_);
    media_free(&media_);
  }
  ImageMedia(const ImageMedia&) = delete;
  ImageMedia& operator=(const ImageMedia&) = delete;

  // Gathers the content through the reader's callback, which appends each piece it is handed, so
  // the pieces must arrive in file order. A size of 0 makes no read and returns an empty string.
  std::string read(const apfs::FileDataReader::FileData& data) {
    std::string out;
    MediaReadExtents reader;
    const int count = static_cast<int>(data.extents.size());
    EXPECT_EQ(reader.init(media_, data.extents.data(), count,
                          [&out](const uint8_t* p, int32_t n) { out.append(reinterpret_cast<const char*>(p), n); }),
              0);
    // Reads in 64 KiB steps with a shorter last one: a size of 70000 gives 65536 bytes at 0 and
    // 4464 bytes at 65536.
    for (uint64_t at = 0; at < data.size; at += 65536)
      EXPECT_EQ(reader.read(static_cast<int64_t>(at), static_cast<int32_t>(std::min<uint64_t>(65536, data.size - at))), 0);
    return out;
  }

private:
  Media* media_;
};

// One volume of a container at offset 0, loaded as the analyzer loads it.
struct Volume {
  apfs::DrivePtr drive;
  apfs::DriveParserPtr parser;
  apfs::Apsb apsb;
  // Stays null until the last steps of openVolume, so a non-null loader is the sign that the
  // volume was opened.
  std::unique_ptr<apfs::FSLoader> loader;

  // Walks the folders from the root (id 2): path -> {folder?, file id}.
  void list(uint64_t folder, const std::string& prefix, std::map<std::string, std::pair<bool, uint64_t>>& out,
            int depth = 0) const {
    for (const auto& rec : loader->dirRecs(folder)) {
      const std::string path = prefix.empty() ? rec.name : prefix + "/" + rec.name;
      // 4 is the directory type in an APFS directory record, the same value as DT_DIR.
      const bool isFolder = rec.type == 4;
      out[path] = {isFolder, rec.fileId};
      // The depth limit ends the walk even if damaged records make a folder its own descendant; a
      // folder met at depth 64 is still listed but not entered.
      if (isFolder && depth < 64) list(rec.fileId, path, out, depth + 1);
    }
  }
};

// What openVolume parses first: the descriptor and data areas of the checkpoints, or each block of
// the container.
enum class Feed { kCheckpoints, kEveryBlock };

// Goes from block 0 to a loaded tree: superblock, drive, parser, container map, volume superblock,
// volume map, loader. A failed ASSERT returns from this function only and the calling test runs
// on, so the caller has to check v.loader before using the volume.
void openVolume(const std::shared_ptr<dt::Reader>& reader, Volume& v, Feed feed) {
  Bytes first(4096);
  ASSERT_TRUE(reader->read(0, first.data(), 4096));
  apfs::Nxsb nxsb;
  ASSERT_TRUE(apfs::parseNxsb(first.data(), first.size(), nxsb));
  v.drive = std::make_shared<apfs::Drive>();
  ASSERT_TRUE(v.drive->init(reader, 0, nxsb.blockSize, nxsb.blockCount));
  v.parser = std::make_shared<apfs::DriveParser>(v.drive);
  // The analyzer starts from the checkpoint areas, or from every block a deep scan met;
  // either way old copies of nodes are parsed too.
  {
    testing_support::LoggerCapture quiet;
    if (feed == Feed::kEveryBlock) {
      for (uint64_t b = 0; b < nxsb.blockCount; ++b) v.parser->parse(b);
    } else {
      // The top bit of the two area sizes is a flag and not part of the count, so it is masked
      // off: 0x80000008 means 8 blocks. Without the mask the loop would run over two billion
      // blocks.
      for (uint64_t b = 0; b < (nxsb.xpDescBlocks & 0x7FFFFFFF); ++b) v.parser->parse(nxsb.xpDescBase + b);
      for (uint64_t b = 0; b < (nxsb.xpDataBlocks & 0x7FFFFFFF); ++b) v.parser->parse(nxsb.xpDataBase + b);
    }
    v.parser->scanFoundAddresses(nullptr);
  }
  apfs::OMap containerMap(v.parser);
  ASSERT_TRUE(containerMap.load(nxsb.omapOid, nxsb.xid));
  // Only the first volume is opened below, so a container with several is refused here rather than
  // checked in part.
  ASSERT_EQ(nxsb.fileSystems.size(), 1u);
  // The superblock's list holds virtual object ids, not block addresses. The map turns the id into
  // the address valid at the container's transaction, and getApsb needs that address.
  const apfs::OMapEntry volume = containerMap.lookup(nxsb.fileSystems[0], nxsb.xid);
  ASSERT_FALSE(apfs::OMap::isEmpty(volume));
  v.apsb = v.parser->getApsb(volume.paddr);
  // Proves that the block the map pointed to holds the volume asked for.
  ASSERT_EQ(v.apsb.oid, nxsb.fileSystems[0]);

  auto volumeMap = std::make_shared<apfs::OMap>(v.parser);
  // An object map is a physical object whose id is its block address, so it loads directly, while
  // the tree's id needs a lookup in it. From here on the volume's own transaction is used, not the
  // container's.
  ASSERT_TRUE(volumeMap->load(v.apsb.fsOmapOid, v.apsb.xid));
  const apfs::OMapEntry root = volumeMap->lookup(v.apsb.fsTreeOid, v.apsb.xid);
  ASSERT_FALSE(apfs::OMap::isEmpty(root));
  EXPECT_TRUE(v.parser->getFsNode(root.paddr, true, false, 0, 0, 0).isRoot);
  v.loader = std::make_unique<apfs::FSLoader>(v.parser, volumeMap);
  // Takes the virtual id of the root, not root.paddr: the loader has the volume's map and resolves
  // node ids itself.
  v.loader->loadFsTree(v.apsb.fsTreeOid, v.apsb.xid, v.apsb.sealedVolume);
}

// The key's live entries listed with their kinds, and every live file's data read back
// with its digest. Returns the number of compressed files met.
int checkAgainstKey(const Volume& v, const std::filesystem::path& image, const std::vector<KeyEntry>& key) {
  std::map<std::string, std::pair<bool, uint64_t>> listed;
  v.list(2, "", listed);
  ImageMedia media(image);
  // The reader asks for attributes and extents through these callbacks, which ignore the
  // transaction argument and answer from the loader's records. They refer to v, so v must outlive
  // the reader.
  apfs::FileDataReader files(
      *v.drive, [&](uint64_t oid, uint64_t) { return v.loader->xattrs(oid); },
      [&](uint64_t oid, uint64_t) { return v.loader->fsExtents(oid); });
  int compressed = 0;
  for (const KeyEntry& k : key) {
    SCOPED_TRACE(k.path);
    if (k.deleted) {
      EXPECT_EQ(listed.count(k.path), 0u);
      continue;
    }
    // This check has to come before listed[k.path]: operator[] would insert a missing path as a
    // file with id 0, and the checks below would go on with that made-up entry.
    if (listed.count(k.path) == 0) {
      ADD_FAILURE() << "not listed";
      continue;
    }
    EXPECT_EQ(listed[k.path].first, k.folder);
    if (k.sha256.empty()) continue;
    const uint64_t id = listed[k.path].second;
    const auto inodes = v.loader->inodes(id);
    // More than one inode would mean that an old copy of the record was taken along with the
    // current one.
    if (inodes.size() != 1) {
      ADD_FAILURE() << inodes.size() << " inodes";
      continue;
    }
    // Counted before the data is read, so a compressed file whose data fails is counted too.
    if (inodes[0].bsdFlags & apfs::kBsdCompressed) ++compressed;
    apfs::FileDataReader::FileData data;
    if (!files.getFileData(id, v.apsb.xid, inodes[0], true, data)) {
      ADD_FAILURE() << "no file data";
      continue;
    }
    EXPECT_EQ(testing_support::sha256(media.read(data)), k.sha256);
  }
  return compressed;
}

// The tests share one temporary folder, made before the first and deleted after the last. Each
// puts its image there under its own file name, so they don't overwrite one another.
class ApfsVolumes : public ::testing::Test {
protected:
  static void SetUpTestSuite() { dir_ = new testing_support::TempDir; }
  static void TearDownTestSuite() { delete dir_; }
  static testing_support::TempDir* dir_;
};
testing_support::TempDir* ApfsVolumes::dir_ = nullptr;

TEST_F(ApfsVolumes, MkapfsContainerWithFilesFromTheKey) {
  const auto image = testing_support::gunzipFixture("images/apfs.img.gz", dir_->path(), "apfs.img");
  REQUIRE_FIXTURE(!image.empty(), "images/apfs.img.gz");
  const std::string digest = testing_support::sha256OfFile(image);
  const auto reader = std::make_shared<apfs_test::FileReader>(image);
  {
    // The capture ends with this block, so the log check at its end covers opening the volume and
    // reading its files, but not the AnalyzerLite run after it.
    testing_support::LoggerCapture log;
    Volume v;
    openVolume(reader, v, Feed::kCheckpoints);
    ASSERT_TRUE(v.loader);
    EXPECT_EQ(v.apsb.volumeName, "Macintosh SSD");
    EXPECT_FALSE(v.loader->fsLeaves().empty());
        // The checkpoints lead to an older version of the root folder's leaf as well; the
    // loader takes each record from the current one only.
    EXPECT_EQ(v.parser->dirRecs().find(2).size(), 10u);
    ASSERT_EQ(v.loader->dirRecs(2).size(), 5u);
    // One common transaction shows that the five records come from a single version of the leaf,
    // not from a mix of both.
    for (const auto& rec : v.loader->dirRecs(2)) EXPECT_EQ(rec.nodeXid, 9u) << rec.name;
    const auto key = readKey("images/apfs.json");
    ASSERT_EQ(key.size(), 22u);
    EXPECT_EQ(checkAgainstKey(v, image, key), 0);
    EXPECT_TRUE(log.lines(7).empty()) << log.lines(7).front();
  }
  apfs::AnalyzerLite lite(reader);
  apfs::ContainerInfo info;
  EXPECT_TRUE(lite.loadContainer(0, info, apfs::AnalyzerLite::kVerify));
  EXPECT_EQ(info.names, (std::vector<std::string>{"Macintosh SSD"}));
  EXPECT_EQ(info.blockSize, 4096u);
  EXPECT_EQ(info.blockCount, 131072u);
  EXPECT_EQ(testing_support::sha256OfFile(image), digest);
}

TEST_F(ApfsVolumes, MacOsContainerWithFilesFromTheKey) {
  const auto image = testing_support::gunzipFixture("real/dfvfs-apfs.raw.gz", dir_->path(), "dfvfs-apfs.raw");
  REQUIRE_FIXTURE(!image.empty(), "real/dfvfs-apfs.raw.gz");
  const std::string digest = testing_support::sha256OfFile(image);
  const auto reader = std::make_shared<apfs_test::FileReader>(image);
  Volume v;
  openVolume(reader, v, Feed::kEveryBlock);
  ASSERT_TRUE(v.loader);
  EXPECT_EQ(v.apsb.volumeName, "apfs_test");
  // Its snapshot-metadata tree is a root leaf listing as many snapshots as the volume counts.
  const apfs::SnapNode& snapshots = v.parser->getSnapNode(v.apsb.snapshotTreeOid);
  // The snapshot-metadata tree is asked for by the id in the volume superblock, with no object map
  // lookup in between; the node returned must carry that same id.
  EXPECT_EQ(snapshots.oid, v.apsb.snapshotTreeOid);
  EXPECT_TRUE(snapshots.isRoot);
  EXPECT_TRUE(snapshots.isLeaf);
  EXPECT_EQ(snapshots.snapshots.size(), v.apsb.snapshotCount);
  const auto key = readKey("real/dfvfs-apfs.raw.key.json");
  ASSERT_EQ(key.size(), 10u);
  EXPECT_EQ(checkAgainstKey(v, image, key), 0);

  // The symbolic link's target, and a file with a resource fork listed as a file.
  std::map<std::string, std::pair<bool, uint64_t>> listed;
  v.list(2, "", listed);
  // Asserted first because listed["a_link"] would otherwise create the entry and hide a missing
  // link.
  ASSERT_EQ(listed.count("a_link"), 1u);
  const auto link = v.loader->inodes(listed["a_link"].second);
  ASSERT_EQ(link.size(), 1u);
  apfs::FileDataReader files(
      *v.drive, [&](uint64_t oid, uint64_t) { return v.loader->xattrs(oid); },
      [&](uint64_t oid, uint64_t) { return v.loader->fsExtents(oid); });
  apfs::FileDataReader::FileData target;
  ASSERT_TRUE(files.getFileData(listed["a_link"].second, v.apsb.xid, link[0], false, target));
  ImageMedia media(image);
  // The attribute's size counts the terminating zero.
  EXPECT_EQ(media.read(target), std::string("a_directory/another_file", 25));

  apfs::AnalyzerLite lite(reader);
  apfs::ContainerInfo info;
  EXPECT_TRUE(lite.loadContainer(0, info, apfs::AnalyzerLite::kVolumeName));
  EXPECT_EQ(apfs::AnalyzerLite::containerName(info), "apfs_test");
  EXPECT_EQ(testing_support::sha256OfFile(image), digest);
}

// Records of a file-system leaf for the compressed-file volume below.
apfs_test::Kv named(uint32_t recordType, uint64_t id, const std::string& name, uint16_t lengthBytes) {
  // Starts a record whose key ends in a name: a length field, the name, a terminating zero. The
  // length counts the zero, so "z.txt" is stored as 6. Directory records use a 4-byte field,
  // attributes a 2-byte one. The value is left empty for the caller to fill.
  Bytes rest;
  testing_support::appendLe(rest, static_cast<uint32_t>(name.size() + 1), lengthBytes);
  rest.insert(rest.end(), name.begin(), name.end());
  rest.push_back(0);
  return {apfs_test::fsKey(recordType, id, rest), {}};
}
// An entry of the root folder (id 2). The value is the file id, a date left at 0 and the type 8, a
// regular file: 18 bytes in all.
apfs_test::Kv dirRecord(const std::string& name, uint64_t fileId) {
  apfs_test::Kv kv = named(9, 2, name, 4);
  testing_support::appendLe(kv.value, fileId, 8);
  testing_support::appendLe(kv.value, 0, 8);
  testing_support::appendLe(kv.value, 8, 2);
  return kv;
}
// The 92 bytes are the fixed part of an inode value: parent id at 0, own id at 8, BSD flags at 68,
// mode at 80 (0x8000, a regular file). No extended field follows, so the inode carries no data
// stream size of its own.
apfs_test::Kv compressedInode(uint64_t id) {
  Bytes value(92, 0);
  testing_support::putLe64(value, 0, 2);
  testing_support::putLe64(value, 8, id);
  testing_support::putLe32(value, 68, apfs::kBsdCompressed);
  testing_support::putLe16(value, 80, 0x8000);
  return {apfs_test::fsKey(3, id), value};
}
// Flag 2 marks data stored inside the record. Its length field has two bytes, so data must be
// shorter than 65536 bytes.
apfs_test::Kv embeddedXattr(uint64_t id, const std::string& name, const Bytes& data) {
  apfs_test::Kv kv = named(4, id, name, 2);
  testing_support::appendLe(kv.value, 2, 2);
  testing_support::appendLe(kv.value, data.size(), 2);
  kv.value.insert(kv.value.end(), data.begin(), data.end());
  return kv;
}
// Flag 1 marks data kept in a separate stream: the value holds the stream's id at 4 and its size
// in bytes at 12. The content is found through a fileExtent record with the same stream id.
apfs_test::Kv streamXattr(uint64_t id, const std::string& name, uint64_t stream, uint64_t size) {
  apfs_test::Kv kv = named(4, id, name, 2);
  kv.value.resize(52, 0);
  testing_support::putLe16(kv.value, 0, 1);
  testing_support::putLe64(kv.value, 4, stream);
  testing_support::putLe64(kv.value, 12, size);
  return kv;
}
// Maps the start of a stream (offset 0 in the key) to a block. The length is in bytes, the place
// is a block number.
apfs_test::Kv fileExtent(uint64_t stream, uint64_t length, uint64_t block) {
  Bytes value(24, 0);
  testing_support::putLe64(value, 0, length);
  testing_support::putLe64(value, 8, block);
  return {apfs_test::fsKey(8, stream, apfs_test::le64(0)), value};
}

TEST_F(ApfsVolumes, CompressedFilesReadBackThroughTheTree) {
  // A volume whose root leaf holds a zlib file compressed inside its attribute and an
  // LZVN file whose compressed data is a resource fork in block 12.
  std::string text;
  for (int i = 0; i < 120; ++i) text += "line " + std::to_string(i) + " of a compressed file\n";
  // Type 3 keeps the zlib data in the attribute itself; type 8, used for v.txt below, keeps LZVN
  // data in the resource fork, so that attribute has no payload.
  const Bytes zlibAttr = decmpfs_test::xattr(3, text.size(), decmpfs_test::zlibStream(text));
  const Bytes fork = decmpfs_test::lzvnFork({decmpfs_test::lzvnSample()});
  const std::string lzvnText = decmpfs_test::lzvnSampleText();

  // Sixteen blocks, of which the test fills four: the object map at 2, its tree at 3, the volume's
  // root leaf at 10 and the fork at 12. No superblock is written, so the test sets up drive, map
  // and loader by hand instead of calling openVolume.
  apfs_test::MemoryContainer c(4096, 16);
  c.put(2, apfs_test::omapObject(4096, 2, 20, 3));
  c.put(3, apfs_test::treeNode(4096, 3, 20, 0x40000002, 11, true,
                               {{apfs_test::omapKey(1026, 20), apfs_test::omapVal(0, 4096, 10)}}));
  c.put(10, apfs_test::treeNode(4096, 1026, 20, 0x00000002, 14, true,
                                {dirRecord("z.txt", 20), dirRecord("v.txt", 21), compressedInode(20),
                                 compressedInode(21), embeddedXattr(20, "com.apple.decmpfs", zlibAttr),
                                 embeddedXattr(21, "com.apple.decmpfs", decmpfs_test::xattr(8, lzvnText.size(), {})),
                                 streamXattr(21, "com.apple.ResourceFork", 30, fork.size()),
                                 fileExtent(30, 4096, 12)}));
  // The fork is padded to a whole block for the disk, while the attribute above keeps its true
  // size, so the padding lies outside the stream.
  Bytes forkBlock = fork;
  forkBlock.resize(4096, 0);
  c.put(12, forkBlock);
  const std::filesystem::path image = dir_->path() / "compressed.img";
  testing_support::writeFile(image, std::string(c.bytes.begin(), c.bytes.end()));

  const auto reader = std::make_shared<apfs_test::FileReader>(image);
  auto drive = std::make_shared<apfs::Drive>();
  ASSERT_TRUE(drive->init(reader, 0, 4096, 16));
  auto parser = std::make_shared<apfs::DriveParser>(drive);
  auto omap = std::make_shared<apfs::OMap>(parser);
  ASSERT_TRUE(omap->load(2, 20));
  testing_support::LoggerCapture log;
  apfs::FSLoader loader(parser, omap);
  // No block was fed to the parser beforehand: the root is reached only through the map, which
  // takes id 1026 at transaction 20 to block 10.
  loader.loadFsTree(1026, 20, false);
  EXPECT_TRUE(log.lines(7).empty()) << log.lines(7).front();

  apfs::FileDataReader files(
      *drive, [&](uint64_t oid, uint64_t) { return loader.xattrs(oid); },
      [&](uint64_t oid, uint64_t) { return loader.fsExtents(oid); });
  files.contentCheck = true;
  ImageMedia media(image);
  const std::pair<const char*, const std::string*> expected[] = {{"z.txt", &text}, {"v.txt", &lzvnText}};
  const auto recs = loader.dirRecs(2);
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {
    SCOPED_TRACE(rec.name);
    // Any name but z.txt is compared with the LZVN text, so a wrong name would show up as wrong
    // content.
    const std::string& want = *(rec.name == "z.txt" ? expected[0].second : expected[1].second);
    const auto inodes = loader.inodes(rec.fileId);
    ASSERT_EQ(inodes.size(), 1u);
    apfs::FileDataReader::FileData data;
    ASSERT_TRUE(files.getFileData(rec.fileId, 20, inodes[0], true, data));
    // The size must be that of the decompressed text, not of the fork or of the data in the
    // attribute.
    EXPECT_EQ(data.size, want.size());
    EXPECT_EQ(media.read(data), want);
  }
}

} // namespace
