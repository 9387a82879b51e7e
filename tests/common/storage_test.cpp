#include "common/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/byte_stream.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "tests/support/test_support.h"

using testing_support::errorListText;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

// Frees a storage when the test ends, however it ends.
struct Owned {
  storage* s;
  explicit Owned(storage* p) : s(p) {}
  ~Owned() { storage_free(&s); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

class Storage : public ::testing::Test {
protected:
  void SetUp() override {
    clear_errors();
    ASSERT_EQ(storage_root(), nullptr) << "a test left a root storage behind";
  }
  void TearDown() override { clear_errors(); }
  TempDir dir;
};

TEST_F(Storage, NameChecks) {
  Owned parent(storage_new(nullptr, dir.str().c_str()));
  ASSERT_NE(parent.s, nullptr);
  struct Case {
    bool withParent;
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {true, "Scan.01", true},
      {true, "a/b", true},
      {true, "/abs", false},      // absolute inside a parent
      {true, "Scan.01/", false},  // trailing separator
      {true, "/", false},
      {false, "Scan.01", false},  // relative without a parent
      {false, "/", true},         // a single separator passes the trailing check
      {false, dir.str() + "/top/", false},
      {false, dir.str() + "/top", true},
  };
  for (const Case& c : cases) {
    clear_errors();
    storage* s = storage_new(c.withParent ? parent.s : nullptr, c.name.c_str());
    EXPECT_EQ(s != nullptr, c.accepted) << c.name;
    EXPECT_EQ(errorListText(), c.accepted ? "[]" : "[560]") << c.name;
    storage_free(&s);
  }
  EXPECT_EQ(storage_new(parent.s, nullptr), nullptr);
}

TEST_F(Storage, CreatesItsFolderAndJoinsPaths) {
  const std::string top = dir.str() + "/work space";
  Owned root(storage_new(nullptr, top.c_str()));
  Owned scan(storage_new(root.s, "Scan.01"));
  Owned deep(storage_new(scan.s, "hfs/1"));
  ASSERT_NE(deep.s, nullptr);
  EXPECT_TRUE(fs::is_directory(top + "/Scan.01/hfs/1"));
  EXPECT_STREQ(storage_path(deep.s), (top + "/Scan.01/hfs/1").c_str());
  EXPECT_STREQ(storage_root_path(deep.s), top.c_str());
  EXPECT_STREQ(storage_root_path(root.s), top.c_str());

  norvale::u8string path;
  storage_join(path, scan.s, "cat.db");
  EXPECT_EQ(path.bytes(), top + "/Scan.01/cat.db");
  storage_join_number(path, scan.s, -3);
  EXPECT_EQ(path.bytes(), top + "/Scan.01/-3");
  storage_join_number(path, scan.s, 2147483647);
  EXPECT_EQ(path.bytes(), top + "/Scan.01/2147483647");
  storage_join(path, nullptr, "cat.db");
  EXPECT_TRUE(path.empty());
  storage_join(path, scan.s, nullptr);
  EXPECT_TRUE(path.empty());
  storage_join_number(path, nullptr, 1);
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(storage_path(nullptr), nullptr);
  EXPECT_EQ(storage_root_path(nullptr), nullptr);
}

TEST_F(Storage, AFolderThatCannotBeMadeStillGivesAStorage) {
  writeFile(dir / "file", "x");
  Owned s(storage_new(nullptr, (dir.str() + "/file/sub").c_str()));
  ASSERT_NE(s.s, nullptr);
  EXPECT_EQ(storage_touch(s.s, "a"), -1);  // the first file operation fails instead
}

TEST_F(Storage, RootIsTheFirstTopLevelStorage) {
  storage* first = storage_new(nullptr, (dir.str() + "/one").c_str());
  storage* second = storage_new(nullptr, (dir.str() + "/two").c_str());
  storage* child = storage_new(first, "Scan.01");
  EXPECT_EQ(storage_root(), first);
  storage_free(&second);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(storage_root(), first);
  storage_free(&child);
  storage_free(&first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(storage_root(), nullptr);
  storage* none = nullptr;
  storage_free(&none);
  storage_free(nullptr);

  storage* later = storage_new(nullptr, (dir.str() + "/three").c_str());
  EXPECT_EQ(storage_root(), later);
  storage_free(&later);
}

TEST_F(Storage, SetPathOnlyForTopLevelStorages) {
  Owned root(storage_new(nullptr, (dir.str() + "/old").c_str()));
  Owned scan(storage_new(root.s, "Scan.01"));
  const std::string scanPath = storage_path(scan.s);

  EXPECT_EQ(storage_set_path(scan.s, (dir.str() + "/elsewhere").c_str()), -1);
  EXPECT_EQ(errorListText(), "[563]");
  EXPECT_EQ(storage_path(scan.s), scanPath);
  clear_errors();
  EXPECT_EQ(storage_set_path(root.s, "relative/path"), -1);
  EXPECT_EQ(storage_set_path(root.s, nullptr), -1);
  EXPECT_EQ(storage_set_path(nullptr, "/x"), -1);
  EXPECT_EQ(errorListText(), "[3*563]");
  EXPECT_STREQ(storage_path(root.s), (dir.str() + "/old").c_str());

  EXPECT_EQ(storage_set_path(root.s, (dir.str() + "/new").c_str()), 0);
  EXPECT_STREQ(storage_path(root.s), (dir.str() + "/new").c_str());
  // A child keeps the path it was made with; the scan store rebuilds its storages.
  EXPECT_EQ(storage_path(scan.s), scanPath);
}

TEST_F(Storage, GetFilePathClipsAndSaysSo) {
  Owned s(storage_new(nullptr, (dir.str() + "/ws").c_str()));
  const std::string full = dir.str() + "/ws/name.bin";
  const std::string log = (dir / "ScanEngineLog.txt").string();
  log_open(log.c_str());

  char small[10];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(get_file_path(s.s, "name.bin", small, sizeof small), -1);
  EXPECT_EQ(std::string(small), full.substr(0, 9));

  std::string exact(full.size() + 1, 'x');
  EXPECT_EQ(get_file_path(s.s, "name.bin", exact.data(), exact.size()), 0);
  EXPECT_EQ(std::string(exact.c_str()), full);

  char none[1] = {'x'};
  EXPECT_EQ(get_file_path(nullptr, "name.bin", none, 1), 0);  // an empty path fits
  EXPECT_EQ(none[0], '\0');
  log_close();

  const std::string text = readFile(log);
  const std::string line = "[E] get_file_path: clipping '" + full + "'";
  const size_t first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "logged more than once";
}

TEST_F(Storage, InvalidUtf8Names) {
  Owned s(storage_new(nullptr, (dir.str() + "/ws").c_str()));
  const char bad[] = "a\xff" "b";
  EXPECT_EQ(storage_file_path_dup(s.s, bad), nullptr);
  norvale::u8string out;
  EXPECT_ANY_THROW(storage_join(out, s.s, bad));
  EXPECT_ANY_THROW(storage_new(s.s, bad));

  char* dup = storage_file_path_dup(s.s, "ok.txt");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(std::string(dup), dir.str() + "/ws/ok.txt");
  std::free(dup);
  EXPECT_EQ(storage_file_path_dup(nullptr, "ok.txt"), nullptr);
}

TEST_F(Storage, NamedFilesOpenedRenamedSizedAndDeleted) {
  Owned s(storage_new(nullptr, (dir.str() + "/ws").c_str()));
  const fs::path folder = dir / "ws";

  FileRecord* f = storage_open(s.s, "keys.bin", "wb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(file_write_full(f, "0123456789", 10), 0);
  file_free(&f);
  EXPECT_EQ(storage_exists(s.s, "keys.bin"), 0);
  EXPECT_EQ(storage_file_size(s.s, "keys.bin"), 10);

  EXPECT_EQ(storage_rename(s.s, "keys.bin", "sorted.bin"), 0);
  EXPECT_EQ(storage_exists(s.s, "keys.bin"), -1);
  EXPECT_EQ(readFile(folder / "sorted.bin"), "0123456789");

  // The target of a rename is replaced.
  writeFile(folder / "other.bin", "abc");
  EXPECT_EQ(storage_rename(s.s, "other.bin", "sorted.bin"), 0);
  EXPECT_EQ(readFile(folder / "sorted.bin"), "abc");
  EXPECT_EQ(storage_rename(s.s, "missing", "x"), -1);

  EXPECT_EQ(storage_delete(s.s, "sorted.bin"), 0);
  EXPECT_FALSE(fs::exists(folder / "sorted.bin"));
  EXPECT_EQ(storage_delete(s.s, "sorted.bin"), -1);

  // Reading back through the stream kind.
  writeFile(folder / "r.bin", "hello");
  f = storage_open(s.s, "r.bin", "rb", FILE_KIND_STREAM);
  ASSERT_NE(f, nullptr);
  char buffer[8] = {};
  EXPECT_EQ(file_read_next(f, buffer, 8), 5);
  EXPECT_STREQ(buffer, "hello");
  file_free(&f);
  EXPECT_EQ(storage_open(s.s, "absent.bin", "rb", FILE_KIND_FD), nullptr);
}

TEST_F(Storage, NumberedFiles) {
  Owned s(storage_new(nullptr, (dir.str() + "/ws").c_str()));
  const fs::path folder = dir / "ws";
  FileRecord* f = storage_open_number(s.s, 7, "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, FILE_KIND_STREAM);
  ASSERT_EQ(file_write_full(f, "run", 3), 0);
  file_free(&f);
  EXPECT_EQ(readFile(folder / "7"), "run");

  EXPECT_EQ(storage_rename_number(s.s, 7, "final"), 0);
  EXPECT_EQ(readFile(folder / "final"), "run");
  EXPECT_EQ(storage_rename_number(s.s, 7, "final"), -1);

  writeFile(folder / "-3", "x");
  EXPECT_EQ(storage_delete_number(s.s, -3), 0);
  EXPECT_FALSE(fs::exists(folder / "-3"));
  EXPECT_EQ(storage_delete_number(s.s, -3), -1);
}

TEST_F(Storage, Touch) {
  Owned s(storage_new(nullptr, (dir.str() + "/ws").c_str()));
  const fs::path folder = dir / "ws";
  writeFile(folder / "kept", "content");
  EXPECT_EQ(storage_touch(s.s, "kept"), 0);
  EXPECT_EQ(readFile(folder / "kept"), "content");

  EXPECT_EQ(storage_touch(s.s, "new"), 0);
  ASSERT_TRUE(fs::is_regular_file(folder / "new"));
  EXPECT_EQ(fs::file_size(folder / "new"), 0u);

  EXPECT_EQ(storage_touch(s.s, "no/such/folder/x"), -1);
  // A dangling symbolic link is not followed to create its target.
  fs::create_symlink(dir / "target", folder / "link");
  EXPECT_EQ(storage_touch(s.s, "link"), -1);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(Storage, NullStorageOrNameFailsInThePrimitive) {
  EXPECT_EQ(storage_open(nullptr, "a", "wb", FILE_KIND_FD), nullptr);
  EXPECT_EQ(storage_open_number(nullptr, 1, "wb"), nullptr);
  EXPECT_EQ(storage_open_stream(nullptr, "a", 2), nullptr);
  EXPECT_EQ(storage_exists(nullptr, "a"), -1);
  EXPECT_EQ(storage_touch(nullptr, "a"), -1);
  EXPECT_EQ(storage_rename(nullptr, "a", "b"), -1);
  EXPECT_EQ(storage_delete(nullptr, "a"), -1);
  EXPECT_EQ(storage_delete_number(nullptr, 1), -1);

  Owned s(storage_new(nullptr, (dir.str() + "/ws").c_str()));
  EXPECT_EQ(storage_exists(s.s, nullptr), -1);
  EXPECT_EQ(storage_delete(s.s, nullptr), -1);
  // An empty name would name the folder itself; it is refused before the disk is touched.
  EXPECT_EQ(storage_delete(s.s, ""), -1);
  EXPECT_TRUE(fs::is_directory(dir / "ws"));
}

TEST_F(Storage, ByteStreams) {
  Owned s(storage_new(nullptr, (dir.str() + "/ws").c_str()));
  {
    std::shared_ptr<NV::ByteStreamFile> out = storage_open_stream(s.s, "s.bin", 2);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->write("abcdef", 6), 6);
  }
  EXPECT_EQ(readFile(dir / "ws" / "s.bin"), "abcdef");
  std::shared_ptr<NV::ByteStreamFile> in = storage_open_stream(s.s, "s.bin", 1);
  ASSERT_TRUE(in);
  char buffer[6];
  EXPECT_EQ(in->read(buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  EXPECT_FALSE(storage_open_stream(s.s, "absent.bin", 1));
  EXPECT_FALSE(storage_open_stream(s.s, "s.bin", 9));  // not a stream mode
}

} // namespace
