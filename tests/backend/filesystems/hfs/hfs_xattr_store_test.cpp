// The extended-attribute store: attributes of the fixture's files recorded by where their
// bytes lie, read back from the image, duplicates removed, hostile rows answered safely.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_xattr_store.h"
#include "backend/media/media.h"
#include "common/storage.h"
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

}  // namespace
