#include "common/virtual_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/error_list.h"
#include "common/log_file.h"
#include "common/status.h"
#include "tests/support/test_support.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

// A virtual file that writes down every slot called and answers with values no real file
// would give.
class Recorder : public VirtualFile {
public:
  explicit Recorder(const VirtualFileOps* ops) : VirtualFile(ops) {}
  std::vector<std::string> calls;
};

Recorder* recorderOf(FileRecord* f) { return static_cast<Recorder*>(f->vf.get()); }
void note(FileRecord* f, const std::string& call) { recorderOf(f)->calls.push_back(call); }

FileRecord* openSlot(FileRecord* f, const char* mode, int kind) {
  note(f, std::string("open:") + (mode ? mode : "null") + ":" + std::to_string(kind));
  return f;
}
FileRecord* failingOpen(FileRecord* f, const char*, int) {
  note(f, "open-failed");
  f->vf.reset();  // undoes what it set up
  return nullptr;
}
int readSlot(FileRecord* f, void* buffer, int32_t length) {
  note(f, "read:" + std::to_string(length));
  std::memset(buffer, 'v', static_cast<size_t>(length));
  f->position += length;
  return length;
}
int writeSlot(FileRecord* f, const void*, int32_t length) {
  note(f, "write:" + std::to_string(length));
  return 1000 + length;
}
int overwriteSlot(FileRecord* f, const void*, int32_t length) {
  note(f, "overwrite:" + std::to_string(length));
  return 2000 + length;
}
int seekSlot(FileRecord* f, int64_t position) {
  note(f, "seek:" + std::to_string(position));
  if (position == 13) return -77;
  f->position = position;
  return 0;
}
int64_t tellSlot(FileRecord* f) {
  note(f, "tell");
  return 4242;
}
void freeSlot(FileRecord** pointer) {
  FileRecord* f = *pointer;
  note(f, "free");
  f->vf.reset();
  file_free(pointer);
}
int errorSlot(FileRecord* f) {
  note(f, "errno");
  return 77;
}
void closeSlot(FileRecord* f) { note(f, "close"); }
int reopenSlot(FileRecord* f, const char* mode, int kind) {
  note(f, std::string("reopen:") + (mode ? mode : "null") + ":" + std::to_string(kind));
  return -55;
}
int64_t sizeSlot(FileRecord* f) {
  note(f, "size");
  return 123456;
}
int isOpenSlot(FileRecord* f) {
  note(f, "is_open");
  return 1;
}

const VirtualFileOps kFullOps = {
    .open = openSlot,
    .read = readSlot,
    .write = writeSlot,
    .overwrite = overwriteSlot,
    .seek = seekSlot,
    .tell = tellSlot,
    .free = freeSlot,
    .last_error = errorSlot,
    .close = closeSlot,
    .reopen = reopenSlot,
    .size = sizeSlot,
    .is_open = isOpenSlot,
};
const VirtualFileOps kOpenAndReadOps = {.open = openSlot, .read = readSlot};
const VirtualFileOps kReadOnlyOps = {.read = readSlot};
const VirtualFileOps kFailingOps = {.open = failingOpen};

class VirtualFiles : public ::testing::Test {
protected:
  void TearDown() override {
    for (const std::string& p : registered) vfile_unregister(p.c_str());
    file_clear_write_error();
    clear_errors();
  }
  std::shared_ptr<Recorder> add(const std::string& p, const VirtualFileOps* ops) {
    auto file = std::make_shared<Recorder>(ops);
    EXPECT_EQ(vfile_register(p.c_str(), file), 0);
    registered.push_back(p);
    return file;
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  TempDir dir;
  std::vector<std::string> registered;
};

TEST_F(VirtualFiles, FilledSlotsAnswerEveryOperation) {
  const std::string p = path("image.dmg");  // nothing exists there
  auto file = add(p, &kFullOps);
  FileRecord* f = file_open(p.c_str(), "R+b", FILE_KIND_CACHED);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->vf, file);
  char buffer[16];
  const struct {
    std::function<int64_t()> call;
    int64_t result;
    std::vector<std::string> expectedSlots;
  } cases[] = {
      {[&] { return file_read_next(f, buffer, 5); }, 5, {"read:5"}},
      {[&] { return file_read(f, buffer, 6, 3); }, 6, {"read:6"}},
      {[&] { return file_pread(f, buffer, 3, 7); }, 3, {"seek:7", "read:3"}},
      {[&] { return file_pread(f, buffer, 3, 13); }, -77, {"seek:13"}},
      {[&] { return file_read_full(f, buffer, 4); }, 0, {"read:4"}},
      {[&] { return file_write(f, "abc", 3); }, 1003, {"write:3"}},
      {[&] { return file_write_full(f, "abc", 3); }, status::kShortWrite, {"write:3"}},
      {[&] { return file_overwrite(f, "ab", 2); }, 2002, {"overwrite:2"}},
      {[&] { return file_seek(f, 9); }, 0, {"seek:9"}},
      {[&] { return file_seek_write(f, 13); }, -77, {"seek:13"}},
      {[&] { return file_skip(f, 1); }, 0, {"seek:10"}},
      {[&] { return file_tell(f); }, 4242, {"tell"}},
      {[&] { return file_errno(f); }, 77, {"errno"}},
      {[&] { return file_length(f); }, 123456, {"size"}},
      {[&] { return file_is_open(f); }, 1, {"is_open"}},
      {[&] { return file_reopen(f, nullptr, FILE_KIND_STREAM); }, -55, {"reopen:null:2"}},
      {[&] { return file_close(f); }, 0, {"close"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    file->calls.clear();
    EXPECT_EQ(cases[i].call(), cases[i].result) << i;
    EXPECT_EQ(file->calls, cases[i].expectedSlots) << i;
  }
  // A negative position never reaches the seek slot.
  file->calls.clear();
  EXPECT_EQ(file_seek(f, -1), status::kNoScan);
  EXPECT_TRUE(file->calls.empty());

  file->calls.clear();
  file_free(&f);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(file->calls, std::vector<std::string>{"free"});
  EXPECT_FALSE(fs::exists(p));  // the open never touched the file system
}

TEST_F(VirtualFiles, OpenSlotGetsModeAndKind) {
  const std::string p = path("set");
  auto file = add(p, &kFullOps);
  FileRecord* given = file_new(nullptr);
  EXPECT_EQ(file_open_into(given, p.c_str(), "rb", FILE_KIND_FD, 0, -1), given);
  EXPECT_EQ(file->calls, std::vector<std::string>{"open:rb:1"});
  EXPECT_STREQ(file_path(given), p.c_str());
  file_free(&given);
}

TEST_F(VirtualFiles, EmptySlotsLeaveTheOperationToTheKind) {
  const std::string p = path("partial");
  auto file = add(p, &kOpenAndReadOps);
  FileRecord* f = file_open(p.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  char buffer[4];
  EXPECT_EQ(file_read_next(f, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "vvvv");
  // Only opened through the virtual file: the descriptor is closed.
  EXPECT_EQ(file_is_open(f), 0);
  EXPECT_EQ(file_tell(f), 4);
  EXPECT_EQ(file_seek(f, 2), 0);
  EXPECT_LT(file_write(f, "x", 1), 0);
  EXPECT_EQ(file_length(f), 0);  // a closed record: the size of its path, where nothing is
  EXPECT_EQ(file->calls, (std::vector<std::string>{"open:rb:1", "read:4"}));
  file_free(&f);
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(VirtualFiles, AVirtualFileWithoutOpenSlotLetsTheRealFileOpen) {
  const std::string p = path("real");
  writeFile(p, "real bytes");
  auto file = add(p, &kReadOnlyOps);
  FileRecord* f = file_open(p.c_str(), "rb", FILE_KIND_CACHED);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_is_open(f), 1);
  EXPECT_EQ(file_length(f), 10);
  char buffer[4];
  EXPECT_EQ(file_read_next(f, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "vvvv");  // the read slot still answers
  file_free(&f);
}

TEST_F(VirtualFiles, AVirtualFileWithoutTableIsLoggedAndReadsTheRealFile) {
  TempDir logDir;
  const std::string logPath = (logDir / "log.txt").string();
  log_open(logPath.c_str());
  const std::string p = path("bare");
  writeFile(p, "abcd");
  add(p, nullptr);
  FileRecord* f = file_open(p.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(f, nullptr);
  char buffer[4];
  EXPECT_EQ(file_read_next(f, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  file_free(&f);
  log_close();
  EXPECT_NE(readFile(logPath).find("[E] file_read f->vf->ops = 0, name=" + p), std::string::npos);
}

TEST_F(VirtualFiles, FailedOpenSlot) {
  const std::string p = path("broken");
  auto file = add(p, &kFailingOps);
  // A record the open allocated is freed (the leak checker sees it otherwise).
  EXPECT_EQ(file_open(p.c_str(), "rb", FILE_KIND_CACHED), nullptr);
  // A record of the caller stays with the caller.
  FileRecord* given = file_new(p.c_str());
  EXPECT_EQ(file_open_into(given, p.c_str(), "rb", FILE_KIND_CACHED, 0, -1), nullptr);
  EXPECT_EQ(given->vf, nullptr);
  EXPECT_STREQ(file_path(given), p.c_str());
  EXPECT_EQ(file->calls, (std::vector<std::string>{"open-failed", "open-failed"}));
  file_free(&given);
}

TEST_F(VirtualFiles, RegisteringAgainReplacesButBoundRecordsKeepTheirs) {
  const std::string p = path("twice");
  auto first = add(p, &kFullOps);
  FileRecord* bound = file_open(p.c_str(), "rb", FILE_KIND_CACHED);
  ASSERT_NE(bound, nullptr);
  std::weak_ptr<Recorder> firstAlive = first;
  first.reset();
  auto second = add(p, &kFullOps);
  EXPECT_EQ(vfile_lookup(p.c_str()), second);
  ASSERT_FALSE(firstAlive.expired());  // the bound record holds it
  char buffer[2];
  EXPECT_EQ(file_read_next(bound, buffer, 2), 2);
  EXPECT_EQ(firstAlive.lock()->calls.back(), "read:2");
  EXPECT_TRUE(second->calls.empty());
  file_free(&bound);
  EXPECT_TRUE(firstAlive.expired());
}

TEST_F(VirtualFiles, LookupComparesBytesExactly) {
  const std::string p = path("Disk.IMG");
  auto file = add(p, &kFullOps);
  EXPECT_EQ(vfile_lookup(p.c_str()), file);
  EXPECT_EQ(vfile_lookup(path("disk.img").c_str()), nullptr);
  EXPECT_EQ(vfile_lookup((p + "/").c_str()), nullptr);
  EXPECT_EQ(vfile_lookup(nullptr), nullptr);
  EXPECT_EQ(vfile_register(nullptr, file), -1);
  vfile_unregister(nullptr);
  vfile_unregister(path("not registered").c_str());
  EXPECT_EQ(vfile_lookup(p.c_str()), file);
}

TEST_F(VirtualFiles, AttachBindsOnlyOnce) {
  auto a = add(path("a"), &kFullOps);
  auto b = add(path("b"), &kFullOps);
  FileRecord* f = file_new(path("a").c_str());
  EXPECT_EQ(file_attach_virtual(nullptr, path("a").c_str()), -1);
  EXPECT_EQ(file_attach_virtual(f, path("unregistered").c_str()), -1);
  EXPECT_EQ(f->vf, nullptr);
  EXPECT_EQ(file_attach_virtual(f, path("a").c_str()), 0);
  EXPECT_EQ(file_attach_virtual(f, path("a").c_str()), 0);
  EXPECT_EQ(file_attach_virtual(f, path("b").c_str()), -1);
  EXPECT_EQ(f->vf, a);
  // The binding holds before the record is ever opened.
  EXPECT_EQ(file_reopen(f, "rb", FILE_KIND_CACHED), -55);
  file_free(&f);
  EXPECT_TRUE(b->calls.empty());
}

TEST_F(VirtualFiles, UnregisteringLeavesOpenRecordsAndUncoversTheRealPath) {
  const std::string p = path("gone");
  auto file = add(p, &kFullOps);
  FileRecord* bound = file_open(p.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(bound, nullptr);
  vfile_unregister(p.c_str());
  EXPECT_EQ(vfile_lookup(p.c_str()), nullptr);
  EXPECT_EQ(file_tell(bound), 4242);  // still bound
  // A new open finds the real path: missing first, then present.
  EXPECT_EQ(file_open(p.c_str(), "rb", FILE_KIND_FD), nullptr);
  writeFile(p, "disk");
  FileRecord* real = file_open(p.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->vf, nullptr);
  char buffer[4];
  EXPECT_EQ(file_read_next(real, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "disk");
  file_free(&real);
  file_free(&bound);
}

TEST_F(VirtualFiles, RegistryIsSharedBetweenThreads) {
  auto file = std::make_shared<Recorder>(&kFullOps);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = path("thread" + std::to_string(t));
      for (int i = 0; i < 200; ++i) {
        vfile_register(mine.c_str(), file);
        EXPECT_EQ(vfile_lookup(mine.c_str()), file);
        vfile_register(path("shared").c_str(), file);
        vfile_lookup(path("shared").c_str());
        vfile_unregister(mine.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  registered.push_back(path("shared"));
  EXPECT_EQ(vfile_lookup(path("thread0").c_str()), nullptr);
  EXPECT_EQ(file.use_count(), 2);  // the test and the shared entry
}

}  // namespace
