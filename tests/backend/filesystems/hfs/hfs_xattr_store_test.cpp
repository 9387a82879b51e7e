// The extended-attribute store: attributes of the fixture's files recorded by where their
// bytes lie, read back from the image, duplicates removed, hostile rows answered safely,
// blocks claimed twice marked as damage, values streamed in bounded pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/filesystems/hfs/hfs_xattr_store.h"
#include "backend/media/media.h"
#include "common/status.h"
#include "common/storage.h"
#include "common/virtual_file.h"
#include "tests/backend/filesystems/hfs/hfs_fixture_volume.h"
#include "tests/support/fixtures.h"
#include "tests/support/owned_media.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::OwnedMedia;

class XattrStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder = storage_new(nullptr, dir.str().c_str());
    ASSERT_NE(folder, nullptr);
  }
  void TearDown() override { storage_free(&folder); }

  std::vector<HfsAttr> retrieve(Media* media, int64_t id) {
    HfsAttrs* reader = hfs_attrs_new(folder, kHfsAttrsRead);
    EXPECT_NE(reader, nullptr);
    std::vector<HfsAttr> list;
    EXPECT_EQ(hfs_attrs_retrieve(media, reader, id, &list), 0);
    hfs_attrs_destroy(reader);
    return list;
  }

  testing_support::TempDir dir;
  storage* folder = nullptr;
};

TEST_F(XattrStoreTest, AttributesOfTheKeysFilesComeBackFromTheImage) {
  hfs_test::FixtureVolume volume(dir.path());
  REQUIRE_FIXTURE(volume.ok(), "images/hfsplus.img.gz");
  const std::string before = testing_support::sha256OfFile(volume.path);
  ASSERT_TRUE(volume.files.count("README.TXT"));
  ASSERT_TRUE(volume.files.count("alpha-large.dat"));
  const hfs_test::FixtureFile readme = volume.files["README.TXT"];
  const hfs_test::FixtureFile large = volume.files["alpha-large.dat"];
  const int64_t readmeAt = int64_t{readme.first_block} * volume.block_size;
  const int64_t largeAt = int64_t{large.first_block} * volume.block_size;

  HfsAttrs* writer = hfs_attrs_new(folder, kHfsAttrsWrite);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(hfs_attrs_mode(writer), kHfsAttrsWrite);
  const char data = 1;  // only its presence counts: the bytes stay on the medium
  hfs_attrs_store(writer, readme.id, "user.readme", &data, static_cast<int32_t>(readme.size), readmeAt);
  // Reached twice (the same node read from two places): kept once.
  hfs_attrs_store(writer, readme.id, "com.apple.FinderInfo", &data, 32, readmeAt);
  hfs_attrs_store(writer, readme.id, "com.apple.FinderInfo", &data, 32, readmeAt);
  // The same name at another place is another attribute.
  hfs_attrs_store(writer, large.id, "com.apple.FinderInfo", &data, 32, largeAt);
  hfs_attrs_store(writer, large.id, "com.apple.ResourceFork", &data, 4096, largeAt + 4096);
  // Nothing to record: no length, no name, no data.
  hfs_attrs_store(writer, large.id, "user.empty", &data, 0, largeAt);
  hfs_attrs_store(writer, large.id, "", &data, 10, largeAt);
  hfs_attrs_store(writer, large.id, "user.null", nullptr, 10, largeAt);
  EXPECT_EQ(hfs_attrs_get_insert_name_id(writer, "com.apple.FinderInfo"),
            hfs_attrs_get_insert_name_id(writer, "com.apple.FinderInfo"));
  hfs_attrs_destroy(writer);

  OwnedMedia media(media_new_with_path(volume.path.c_str()));
  ASSERT_NE(media.get(), nullptr);
  const std::vector<HfsAttr> readmeAttrs = retrieve(media.get(), readme.id);
  ASSERT_EQ(readmeAttrs.size(), 2u);
  for (const HfsAttr& a : readmeAttrs) {
    EXPECT_EQ(a.id, static_cast<int32_t>(readme.id));
    const std::string bytes(a.data.begin(), a.data.end());
    if (a.name == "user.readme") {
      EXPECT_EQ(testing_support::sha256(bytes), "a627eca1b3ee3a0955d8bda5d20f96944eae5b325b002af936fd71d819f16b51");
    } else {
      EXPECT_EQ(a.name, "com.apple.FinderInfo");
      EXPECT_EQ(bytes, volume.bytes.substr(static_cast<size_t>(readmeAt), 32));
    }
  }
  const std::vector<HfsAttr> largeAttrs = retrieve(media.get(), large.id);
  ASSERT_EQ(largeAttrs.size(), 2u);
  for (const HfsAttr& a : largeAttrs) EXPECT_TRUE(a.name == "com.apple.FinderInfo" || a.name == "com.apple.ResourceFork");

  HfsAttrs* reader = hfs_attrs_new(folder, kHfsAttrsRead);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(hfs_attrs_mode(reader), kHfsAttrsRead);
  std::vector<uint8_t> fork;
  ASSERT_EQ(hfs_attrs_retrieve_attribute(media.get(), reader, large.id, "com.apple.ResourceFork", &fork), 0);
  EXPECT_EQ(std::string(fork.begin(), fork.end()), volume.bytes.substr(static_cast<size_t>(largeAt + 4096), 4096));
  EXPECT_EQ(hfs_attrs_retrieve_attribute(media.get(), reader, large.id, "user.empty", &fork), -1);
  EXPECT_EQ(hfs_attrs_has_any(media.get(), reader, large.id), 0);
  EXPECT_EQ(hfs_attrs_has_any(media.get(), reader, 999999), -1);
  std::vector<HfsAttr> none;
  EXPECT_EQ(hfs_attrs_retrieve(media.get(), reader, 999999, &none), 0);
  EXPECT_TRUE(none.empty());
  // A reader stores nothing.
  hfs_attrs_store(reader, 5, "user.x", &data, 1, 0);
  hfs_attrs_destroy(reader);
  EXPECT_TRUE(retrieve(media.get(), 5).empty());
  EXPECT_EQ(testing_support::sha256OfFile(volume.path), before);
}

TEST_F(XattrStoreTest, ReaderNeedsTheDatabase) {
  EXPECT_EQ(hfs_attrs_new(folder, kHfsAttrsRead), nullptr);
  EXPECT_EQ(hfs_attrs_mode(nullptr), -1);
  std::vector<HfsAttr> list;
  EXPECT_EQ(hfs_attrs_retrieve(nullptr, nullptr, 1, &list), -1);
}

// "attrs.db" travels with exported scans: rows no scan wrote give no bytes, not a huge
// allocation or a read outside the medium.
TEST_F(XattrStoreTest, HostileRowsGiveNoData) {
  const std::string image(8192, 'x');
  testing_support::writeFile(dir / "image", image);
  HfsAttrs* writer = hfs_attrs_new(folder, kHfsAttrsWrite);
  const char data = 1;
  hfs_attrs_store(writer, 7, "user.good", &data, 16, 4096);
  hfs_attrs_store(writer, 7, "user.past-end", &data, 16, 8190);
  hfs_attrs_store(writer, 7, "user.negative", &data, 16, -4096);
  hfs_attrs_destroy(writer);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "attrs.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO names VALUES (100, 'user.huge');"
                         "INSERT INTO attrs VALUES (7, 100, 0, 1099511627776);"
                         "INSERT INTO names VALUES (101, 'user.minus');"
                         "INSERT INTO attrs VALUES (7, 101, 0, -5);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  OwnedMedia media(media_new_with_path((dir / "image").c_str()));
  const std::vector<HfsAttr> list = retrieve(media.get(), 7);
  ASSERT_EQ(list.size(), 5u);
  for (const HfsAttr& a : list) {
    if (a.name == "user.good") EXPECT_EQ(std::string(a.data.begin(), a.data.end()), std::string(16, 'x'));
    else EXPECT_TRUE(a.data.empty()) << a.name;
  }
}

// A value in several places comes back with its pieces in order, by name and in the list;
// it has no single place to hand out. Runs rows that cannot describe the value (one missing,
// one number twice, lengths that do not add up, a place outside the medium) give no bytes.
TEST_F(XattrStoreTest, ValuesInSeveralPlacesComeBackWholeOrNotAtAll) {
  std::string image(8192, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + i / 256);
  testing_support::writeFile(dir / "image", image);
  const std::vector<HfsAttrRun> runs = {{4096, 10}, {100, 5}, {6000, 3}};
  const std::string expected = image.substr(4096, 10) + image.substr(100, 5) + image.substr(6000, 3);
  HfsAttrs* writer = hfs_attrs_new(folder, kHfsAttrsWrite);
  for (const char* name : {"user.runs", "user.gap", "user.twice", "user.sum", "user.outside"})
    hfs_attrs_store_runs(writer, 7, name, runs);
  // Refused at the writer: no runs, a run of no bytes.
  hfs_attrs_store_runs(writer, 7, "user.none", {});
  hfs_attrs_store_runs(writer, 7, "user.zero", {{4096, 10}, {100, 0}});
  hfs_attrs_destroy(writer);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "attrs.db").c_str(), &db), SQLITE_OK);
  const auto nameId = [&](const char* name) {
    return "(SELECT id FROM names WHERE name = '" + std::string(name) + "')";
  };
  const std::string tamper =
      "DELETE FROM runs WHERE seq = 1 AND name_id = " + nameId("user.gap") + ";" +
      "INSERT INTO runs VALUES (7, " + nameId("user.twice") + ", 4096, 0, 200, 10);" +
      "UPDATE runs SET length = 4 WHERE seq = 2 AND name_id = " + nameId("user.sum") + ";" +
      "UPDATE runs SET offset = 8190 WHERE seq = 2 AND name_id = " + nameId("user.outside") + ";";
  ASSERT_EQ(sqlite3_exec(db, tamper.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  OwnedMedia media(media_new_with_path((dir / "image").c_str()));
  std::map<std::string, std::string> got;
  for (const HfsAttr& a : retrieve(media.get(), 7)) got[a.name] = std::string(a.data.begin(), a.data.end());
  const std::map<std::string, std::string> want = {
      {"user.runs", expected}, {"user.gap", ""}, {"user.twice", ""}, {"user.sum", ""}, {"user.outside", ""}};
  EXPECT_EQ(got, want);
  HfsAttrs* reader = hfs_attrs_new(folder, kHfsAttrsRead);
  std::vector<uint8_t> value;
  ASSERT_EQ(hfs_attrs_retrieve_attribute(media.get(), reader, 7, "user.runs", &value), 0);
  EXPECT_EQ(std::string(value.begin(), value.end()), expected);
  int64_t offset = 0, length = 0;
  EXPECT_EQ(hfs_attrs_locate_attribute(media.get(), reader, 7, "user.runs", &offset, &length), -1);
  hfs_attrs_destroy(reader);
}

// Fork-data values whose runs overlap are damaged, whichever item they belong to, all but the
// one whose run begins first (at the same place, the one stored first); so is a value whose
// own runs overlap, and one the scan found in the volume's structures. The same attribute
// stored twice (its node reached twice) is not an overlap, nor is an inline value, which lies
// in a node. A store without the damaged table knows of no damage.
TEST_F(XattrStoreTest, ValuesOnBlocksClaimedTwiceAreMarkedDamaged) {
  HfsAttrs* writer = hfs_attrs_new(folder, kHfsAttrsWrite);
  ASSERT_NE(writer, nullptr);
  const char data = 1;
  hfs_attrs_store_runs(writer, 7, "user.first", {{4096, 100}});
  hfs_attrs_store_runs(writer, 7, "user.same", {{4096, 100}});
  hfs_attrs_store_runs(writer, 7, "user.inside", {{4150, 10}});
  hfs_attrs_store_runs(writer, 7, "user.own", {{5000, 10}, {5100, 10}});
  hfs_attrs_store_runs(writer, 7, "user.self", {{6000, 10}, {6005, 10}});
  hfs_attrs_store_runs(writer, 7, "user.metadata", {{7000, 10}}, kHfsAttrInMetadata);
  hfs_attrs_store_runs(writer, 7, "user.first", {{4096, 100}});
  hfs_attrs_store(writer, 7, "user.inline", &data, 8, 4120);
  hfs_attrs_store_runs(writer, 8, "user.other", {{4190, 20}});
  hfs_attrs_destroy(writer);

  const auto damage = [&](int64_t id) {
    HfsAttrs* reader = hfs_attrs_new(folder, kHfsAttrsRead);
    std::vector<HfsAttrEntry> list;
    EXPECT_EQ(hfs_attrs_list(reader, id, &list), 0);
    hfs_attrs_destroy(reader);
    std::vector<std::pair<std::string, int>> out;
    for (const HfsAttrEntry& e : list) out.emplace_back(e.name, e.damage);
    return out;
  };
  using Marks = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(damage(7), (Marks{{"user.first", 0},
                              {"user.same", kHfsAttrOverlaps},
                              {"user.inside", kHfsAttrOverlaps},
                              {"user.own", 0},
                              {"user.self", kHfsAttrOverlaps},
                              {"user.metadata", kHfsAttrInMetadata},
                              {"user.inline", 0}}));
  EXPECT_EQ(damage(8), (Marks{{"user.other", kHfsAttrOverlaps}}));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "attrs.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE damaged;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(damage(8), (Marks{{"user.other", 0}}));
}

// Serves an image's reads from its file, failing those that touch [failFrom, failTo).
struct FailingImage {
  static inline int fd = -1;
  static inline int64_t failFrom = 0, failTo = 0;
  static int read(FileRecord* record, void* buffer, int32_t length) {
    if (record->position < failTo && record->position + length > failFrom) {
      errno = EIO;
      return -1;
    }
    const ssize_t n = pread(fd, buffer, static_cast<size_t>(length), record->position);
    if (n > 0) record->position += n;
    return static_cast<int>(n);
  }
};

// A value is handed on run by run in pieces of at most kHfsAttrReadChunk, never read whole:
// the largest value a store holds comes out in order and complete. A piece the medium fails
// goes on as zeros and says so; a sink that refuses stops the read; a value whose places
// cannot hold it hands on nothing.
TEST_F(XattrStoreTest, ValuesAreHandedOnInBoundedPieces) {
  // A sparse medium of 80 MiB with a few marked bytes; the value's runs cover all of them.
  const std::filesystem::path path = dir / "image";
  testing_support::writeFile(path, "");
  std::filesystem::resize_file(path, 80 << 20);
  const std::vector<std::pair<int64_t, char>> marks = {
      {4096, 'a'}, {(1 << 20) + 7, 'b'}, {(40 << 20) + 3, 'c'}, {4096 + kHfsAttrMaxLength - 1, 'd'}};
  {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    for (const auto& [at, c] : marks) {
      std::fseek(f, static_cast<long>(at), SEEK_SET);
      std::fputc(c, f);
    }
    std::fclose(f);
  }
  // Three runs in medium order, the middle one not a multiple of the piece size.
  const int64_t second = (1 << 20) + 12345;
  const std::vector<HfsAttrRun> runs = {{4096, 1 << 20}, {4096 + (1 << 20), second},
                                        {4096 + (1 << 20) + second, kHfsAttrMaxLength - (1 << 20) - second}};
  HfsAttrs* writer = hfs_attrs_new(folder, kHfsAttrsWrite);
  hfs_attrs_store_runs(writer, 7, "user.largest", runs);
  hfs_attrs_destroy(writer);

  FailingImage::fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(FailingImage::fd, 0);
  static VirtualFileOps ops;
  ops.read = FailingImage::read;
  ASSERT_EQ(vfile_register(path.c_str(), std::make_shared<VirtualFile>(&ops)), 0);
  {
    OwnedMedia media(media_new_with_path(path.c_str()));
    ASSERT_NE(media.get(), nullptr);
    HfsAttrs* reader = hfs_attrs_new(folder, kHfsAttrsRead);
    std::vector<HfsAttrEntry> list;
    ASSERT_EQ(hfs_attrs_list(reader, 7, &list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].length, kHfsAttrMaxLength);
    EXPECT_EQ(hfs_attrs_check(media.get(), reader, 7, list[0]), 0);

    const struct {
      const char* name;
      int64_t failFrom, failTo;  // the medium's failing bytes
      int64_t refuseAt;          // the sink refuses the piece that reaches past this count
      int status;
    } cases[] = {
        {"whole", 0, 0, INT64_MAX, 0},
        {"a failing sector", (40 << 20), (40 << 20) + 512, INT64_MAX, status::kCopyShortRead},
        {"a refusing sink", 0, 0, 3 << 20, status::kShortWrite},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FailingImage::failFrom = c.failFrom;
      FailingImage::failTo = c.failTo;
      int64_t total = 0;
      uint32_t largest = 0;
      std::map<int64_t, char> seen;  // the marks, by their place in the value
      const int rc = hfs_attrs_read(media.get(), reader, 7, list[0], [&](const uint8_t* d, uint32_t n) {
        if (total + n > c.refuseAt) return false;
        largest = std::max(largest, n);
        for (const auto& [at, mark] : marks)
          if (at - 4096 >= total && at - 4096 < total + n) seen[at - 4096] = static_cast<char>(d[at - 4096 - total]);
        total += n;
        return true;
      });
      EXPECT_EQ(rc, c.status);
      EXPECT_LE(largest, static_cast<uint32_t>(kHfsAttrReadChunk));
      if (c.status == status::kShortWrite) {
        EXPECT_LE(total, c.refuseAt);
        continue;
      }
      EXPECT_EQ(total, kHfsAttrMaxLength);
      const std::map<int64_t, char> want = {{0, 'a'},
                                            {(1 << 20) + 7 - 4096, 'b'},
                                            {(40 << 20) + 3 - 4096, c.failTo ? '\0' : 'c'},
                                            {kHfsAttrMaxLength - 1, 'd'}};
      EXPECT_EQ(seen, want);
    }
    FailingImage::failFrom = FailingImage::failTo = 0;

    // Places that cannot hold the value: nothing is handed on.
    HfsAttrEntry longer = list[0];
    longer.length += 1;
    HfsAttrEntry outside{"user.outside", list[0].name_id, (80 << 20) - 10, 20, 0};
    for (const HfsAttrEntry& e : {longer, outside}) {
      SCOPED_TRACE(e.name);
      bool called = false;
      EXPECT_EQ(hfs_attrs_check(media.get(), reader, 7, e), -1);
      EXPECT_EQ(hfs_attrs_read(media.get(), reader, 7, e, [&](const uint8_t*, uint32_t) { return called = true; }),
                -1);
      EXPECT_FALSE(called);
    }
    hfs_attrs_destroy(reader);
  }
  vfile_unregister(path.c_str());
  ::close(FailingImage::fd);
}

}  // namespace
