/*
 * Runs the path, stream, descriptor, time, xattr and folder-listing functions against a real file
 * system and compares their results with what the standard library or plain system calls see.
 * Tests that touch the disk build their own TempDir, prepare it with writeFile or std::filesystem,
 * call the function, then look at the disk again, since a right return value alone would not show
 * a stray file or a followed link. Many checks also cover errno, which is preset to a value that
 * the call must replace. The time conversions and the environment lookups need no files and work
 * on fixed values.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tests/support/test_support.h"

using norvale::u8string;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

// The UTF-8 form of a path, as callers build it (through u8string, as the engine does).
std::string w(const fs::path& path) {
  // On this platform string() gives the path's bytes unchanged, so the only processing between the
  // test's path and the tested function is what u8string does.
  return u8string(path.string()).bytes();
}

// Collects the names into a set because a folder lists its entries in no fixed order. A set also
// hides duplicates, so this helper cannot show that a name came back twice; OneFileOnceThenNothing
// covers that for a single file.
std::set<std::string> listNames(const fs::path& folder) {
  std::set<std::string> names;
  // Each name is copied into the set before next() is called again, so nothing here depends on how
  // long the returned pointer stays valid.
  DirectoryIterator it{u8string(folder.string())};
  while (const u8string* name = it.next()) names.insert(name->bytes());
  return names;
}

// ---- folder creation ----

TEST(FilesMkdir, CreatesMissingParents) {
  TempDir dir;
  // The rows run in order inside one folder and build on each other: the second finds the whole
  // path made by the first, and the third finds a/b and adds only d.
  const struct {
    const char* relative;
    const char* expectedFolder;
  } cases[] = {
      {"a/b/c", "a/b/c"},
      {"a/b/c", "a/b/c"},  // everything exists already
      {"a/b/d", "a/b/d"},  // one new folder in one that is there
      {"x//y/", "x/y"},
      {"zoë/été/😀", "zoë/été/😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // A value that no call would set by itself. Success has to store 0 in errno, also when every
    // folder was there already, so callers may read errno without clearing it first.
    errno = 12345;
    EXPECT_EQ(sys_mkdir_p(w(dir.str() + "/" + c.relative)), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(fs::is_directory(dir / c.expectedFolder));
  }
}

TEST(FilesMkdir, Failures) {
  TempDir dir;
  writeFile(dir / "file", "x");
  // Clearing errno first proves that the EINVAL below comes from this call. The later checks that
  // skip the reset follow a different errno value, so they still show a change.
  errno = 0;
  EXPECT_EQ(sys_mkdir_p(""), -1);
  EXPECT_EQ(errno, EINVAL);

  // A file in the way: EACCES, and nothing is created below it or beside it.
  EXPECT_EQ(sys_mkdir_p(w(dir / "file" / "b" / "c")), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(readFile(dir / "file"), "x");
  // The same when the path itself is the file: it exists, but not as a folder.
  errno = 0;
  EXPECT_EQ(sys_mkdir_p(w(dir / "file")), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(readFile(dir / "file"), "x");

  // The root alone exists by definition.
  errno = 5;
  EXPECT_EQ(sys_mkdir_p("/"), 0);
  EXPECT_EQ(errno, 0);

  // Bytes that are not UTF-8 cannot name a file.
  std::string bad = w(dir / "q");
  // The byte is added after w() has run, so it reaches sys_mkdir_p as it is, whatever u8string
  // would do with it. 0xFF can occur nowhere in UTF-8.
  bad.push_back('\xFF');
  EXPECT_EQ(sys_mkdir_p(bad), -1);
  EXPECT_EQ(errno, EINVAL);
}

// ---- existence, size, stat, rename, remove ----

TEST(FilesPaths, ExistenceAndFolderFlag) {
  TempDir dir;
  writeFile(dir / "file", "abc");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "link-to-folder");
  fs::create_symlink(dir / "missing", dir / "dangling");
  // The rows separate two questions: existence is asked of the name itself, the folder flag of
  // what the name leads to. A link to a folder is therefore true for both, while a dangling link
  // exists but is no folder.
  const struct {
    const char* name;
    bool exists;
    bool folder;
  } cases[] = {
      {"file", true, false},          {"folder", true, true},   {"link-to-folder", true, true},
      {"dangling", true, false},      {"missing", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected answer, so a call that leaves the flag alone fails.
    // For "missing" it starts true and must come back false, which means the flag is written even
    // when the path does not exist.
    bool isFolder = !c.folder;
    EXPECT_EQ(sys_exists(w(dir / c.name), &isFolder), c.exists);
    EXPECT_EQ(isFolder, c.folder);
    EXPECT_EQ(sys_exists(w(dir / c.name)), c.exists);
    EXPECT_EQ(sys_is_directory(w(dir / c.name)), c.folder);
  }
}

TEST(FilesPaths, SizeStatRenameAndRemove) {
  TempDir dir;
  const fs::path a = dir / "été.bin", b = dir / "b.bin";
  writeFile(a, std::string(1000, 'a'));
  writeFile(b, "old");
  EXPECT_EQ(sys_file_size(w(a)), 1000u);
  // A missing file reports size 0, the same as an empty one. Callers that must tell them apart
  // need sys_exists or sys_stat.
  EXPECT_EQ(sys_file_size(w(dir / "missing")), 0u);

  struct stat st {};
  EXPECT_EQ(sys_stat(w(a), &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_EQ(sys_stat(w(dir / "missing"), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  // Rename replaces an existing file.
  EXPECT_EQ(sys_rename(w(a), w(b)), 0);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(readFile(b).size(), 1000u);
  // The first rename took the source away, so repeating it fails. The 1000 bytes now under the
  // target's name stay, as the successful unlink that follows shows.
  EXPECT_EQ(sys_rename(w(a), w(b)), -1);

  EXPECT_EQ(sys_unlink(w(b)), 0);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(sys_unlink(w(b)), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FilesPaths, Utf8Functions) {
  TempDir dir;
  // The names use Spanish, Greek and Cyrillic letters, all two bytes long in UTF-8, to show that
  // the char* functions hand such names to the file system unchanged: plain readFile and
  // fs::exists find the results under the same bytes.
  const std::string file = (dir / "ñandú.txt").string();
  const std::string moved = (dir / "κείμενο.txt").string();
  const std::string folder = (dir / "папка").string();
  writeFile(file, "hello");

  struct stat st {};
  EXPECT_EQ(u8_stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(u8_rename(file.c_str(), moved.c_str()), 0);
  EXPECT_EQ(readFile(moved), "hello");
  EXPECT_EQ(u8_unlink(moved.c_str()), 0);
  EXPECT_EQ(u8_stat(moved.c_str(), &st), -1);

  fs::create_directory(folder);
  EXPECT_EQ(u8_rmdir(folder.c_str()), 0);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(FilesPaths, InvalidPathsFailWithEinval) {
  TempDir dir;
  const std::string invalid = dir.str() + "/bad\xC0\x80name";  // an overlong NUL
  struct stat st {};
  // All six calls run while this array is being filled, before the loop looks at any result. By
  // then errno holds only what the last failure left, so the two calls after the loop check errno
  // on their own.
  const struct {
    const char* what;
    int result;
  } results[] = {
      {"u8_open", u8_open(invalid.c_str(), O_RDWR | O_CREAT)},
      {"u8_open null", u8_open(nullptr, O_RDONLY)},
      {"u8_stat", u8_stat(invalid.c_str(), &st)},
      {"u8_unlink", u8_unlink(invalid.c_str())},
      {"u8_rmdir", u8_rmdir(invalid.c_str())},
      {"u8_rename", u8_rename(invalid.c_str(), (dir.str() + "/x").c_str())},
  };
  for (const auto& r : results) EXPECT_EQ(r.result, -1) << r.what;
  errno = 0;
  EXPECT_EQ(u8_open(invalid.c_str(), O_RDWR | O_CREAT), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(u8_fopen(invalid.c_str(), "w"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // O_CREAT and "w" would each have made a file if the name had reached the kernel in any form. An
  // empty folder shows that the path is refused before anything is opened.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A NUL inside a path would let the kernel see a shorter one.
  std::shared_ptr<NV::Error> error;
  // The explicit length 4 keeps the NUL and the b; built from the literal alone, the string would
  // end at "/a". Passed on as a C string, the path would create a file named "a", which the
  // empty-folder check below would notice.
  EXPECT_EQ(sys_fopen(dir.str() + std::string("/a\0b", 4), "w", &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), EINVAL);
  // Cut at the NUL, this path would name the test folder, which exists. Only a refusal of the
  // whole string can give false here.
  EXPECT_FALSE(sys_exists(w(dir.path()) + std::string(1, '\0') + "x"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- times ----

TEST(FilesTimes, ModificationAndCreationTimes) {
  TempDir dir;
  const fs::path file = dir / "f";
  writeFile(file, "x");
  EXPECT_TRUE(sys_set_modification_time(w(file), 1000000000));
  struct stat st {};
  // Reads the times back with plain stat, so an error shared by the setter and sys_stat could not
  // hide. Both the access and the modification time must have taken the given value.
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_FALSE(sys_set_modification_time(w(dir / "missing"), 1));

  // Folders have no creation time here; files have their birth time when the file system
  // records one, else 0.
  EXPECT_EQ(sys_creation_time(w(dir.path())), 0);
  EXPECT_EQ(sys_creation_time(w(dir / "missing")), 0);
  const int64_t born = sys_creation_time(w(file));
  // A birth time of 0 means the file system keeps none, and then there is nothing to compare.
  // Otherwise an hour of tolerance allows for clocks that differ, as on a network mount.
  if (born != 0) {
    EXPECT_LE(std::llabs(born - static_cast<int64_t>(time(nullptr))), 3600);
  }

  // Linux offers no way to set a birth time: reported as not done, file untouched.
  EXPECT_FALSE(sys_set_creation_time(w(file), 1000));
  EXPECT_EQ(sys_creation_time(w(file)), born);
}

TEST(FilesTimes, Conversions) {
  // A FILETIME counts 100 ns ticks since 1601 and is passed as low and high halves.
  // 116444736000000000 ticks divided by 10000000 are 11644473600 seconds, the distance from 1601
  // to 1970, hence 0 here and the negative value for zero ticks.
  EXPECT_EQ(filetime_to_unix(uint32_t(116444736000000000ULL), uint32_t(116444736000000000ULL >> 32)), 0);
  EXPECT_EQ(unix_to_filetime(0), 116444736000000000ULL);
  EXPECT_EQ(filetime_to_unix(0, 0), -11644473600);
  // Hostile values wrap instead of overflowing.
  EXPECT_EQ(filetime_to_unix(0xFFFFFFFF, 0xFFFFFFFF), -11644473600);
  // Classic Mac times count seconds from 1904, 2082844800 before the Unix epoch. The last case
  // needs the input to stay unsigned: 4294967295 - 2082844800 = 2212122495, where a signed reading
  // would land before 1904.
  EXPECT_EQ(mac_time_to_unix(0), -2082844800);
  EXPECT_EQ(mac_time_to_unix(2082844800u), 0);
  EXPECT_EQ(mac_time_to_unix(0xFFFFFFFFu), 4294967295LL - 2082844800);

  // Whole seconds must survive the trip in both directions. The values include one second before
  // 1970, the FILETIME origin itself, which becomes 0 ticks, and a date in the year 3000, beyond
  // 32-bit seconds.
  for (int64_t t : {int64_t(0), int64_t(-1), int64_t(1700000000), int64_t(-11644473600), int64_t(32503680000)}) {
    const uint64_t ft = unix_to_filetime(t);
    EXPECT_EQ(filetime_to_unix(uint32_t(ft), uint32_t(ft >> 32)), t) << t;
  }
  // Sub-second remainders truncate toward zero, before 1970 too.
  const uint64_t justBefore1970 = 116444736000000000ULL - 1;
  // The order of the arithmetic matters. Subtracting the epoch first leaves -1 tick, which divides
  // to 0; dividing first would give 11644473599 - 11644473600 = -1.
  EXPECT_EQ(filetime_to_unix(uint32_t(justBefore1970), uint32_t(justBefore1970 >> 32)), 0);
}

TEST(FilesTimes, DosTimestampsAreLocalTime) {
  // The tests run with TZ=UTC.
  const struct {
    uint16_t date, time;
    int64_t expected;
  } cases[] = {
      {0x0021, 0x0000, 315532800},   // 1980-01-01 00:00:00
      {0x585D, 0x6DBD, 1709214358},  // 2024-02-29 13:45:58
      {0x0000, 0x0000, 312768000},   // month 0, day 0: normalized, 1979-11-30
  };
  for (const auto& c : cases) EXPECT_EQ(dos_time_to_unix(c.date, c.time), c.expected) << std::hex << c.date;
}

// ---- same file ----

TEST(FilesPaths, SameFile) {
  TempDir dir;
  writeFile(dir / "a", "1");
  // Same content as "a" but a separate file, so comparing bytes instead of identity would wrongly
  // match.
  writeFile(dir / "b", "1");
  fs::create_hard_link(dir / "a", dir / "hard");
  fs::create_symlink(dir / "a", dir / "soft");
  EXPECT_TRUE(sys_same_file(w(dir / "a"), w(dir / "hard")));
  EXPECT_TRUE(sys_same_file(w(dir / "a"), w(dir / "soft")));
  EXPECT_TRUE(sys_same_file(w(dir / "a"), w(dir.str() + "/./a")));
  EXPECT_FALSE(sys_same_file(w(dir / "a"), w(dir / "b")));
  EXPECT_FALSE(sys_same_file(w(dir / "a"), w(dir / "missing")));
  // Even two identical spellings are not the same file when nothing is there: identity needs a
  // file that can be looked up.
  EXPECT_FALSE(sys_same_file(w(dir / "missing"), w(dir / "missing")));
}

// ---- streams and descriptors ----

TEST(FilesStreams, OpenModes) {
  TempDir dir;
  const std::string path = (dir / "s.txt").string();
  FILE* f = sys_fopen(path, "w");
  ASSERT_TRUE(f);
  // The carriage return must reach the disk as written, with no newline translation. That makes 5
  // bytes here and 3 from the append, the 8 that fread returns later although 16 were asked for.
  fputs("one\r\n", f);
  EXPECT_EQ(fclose(f), 0);
  f = u8_fopen(path.c_str(), "a");
  ASSERT_TRUE(f);
  fputs("two", f);
  EXPECT_EQ(fclose(f), 0);
  EXPECT_EQ(readFile(path), "one\r\ntwo");

  f = sys_fopen(w(path), "r");
  ASSERT_TRUE(f);
  char buffer[16] = {};
  EXPECT_EQ(fread(buffer, 1, sizeof buffer, f), 8u);
  EXPECT_EQ(fwrite("x", 1, 1, f), 0u);  // read-only stream
  fclose(f);

  // "r+" opens without truncating, so writing three bytes replaces "one" and leaves the rest of
  // the file.
  f = sys_fopen(path, "r+");
  ASSERT_TRUE(f);
  fputs("ONE", f);
  fclose(f);
  EXPECT_EQ(readFile(path), "ONE\r\ntwo");

  errno = 0;
  EXPECT_EQ(sys_fopen(path, "wx"), nullptr);  // exclusive creation of an existing file
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(sys_fopen(path, "q"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(FilesStreams, MissingFileGivesSystemError) {
  TempDir dir;
  std::shared_ptr<NV::Error> error;
  errno = 0;
  EXPECT_EQ(sys_fopen(w(dir / "missing"), "r", &error), nullptr);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NV::SYSTEM");
  EXPECT_EQ(error->code(), ENOENT);
  EXPECT_FALSE(error->message().empty());

  // A FileResult carries either a stream or the error that prevented it. Closing one without a
  // stream succeeds and drops the error, which leaves the same object ready for the next open;
  // closing one with a stream also sets the pointer to null.
  FileResult result;
  result.stream = sys_fopen((dir / "missing").string(), "rb", &result.error);
  EXPECT_EQ(result.stream, nullptr);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(close_file_result(result), 0);
  EXPECT_FALSE(result.error);

  result.stream = sys_fopen((dir / "new").string(), "wb", &result.error);
  ASSERT_TRUE(result.stream);
  EXPECT_FALSE(result.error);
  fputs("data", result.stream);
  EXPECT_EQ(close_file_result(result), 0);
  EXPECT_EQ(result.stream, nullptr);
  EXPECT_EQ(readFile(dir / "new"), "data");
}

TEST(FilesStreams, CreatingRefusesSymbolicLinks) {
  TempDir dir;
  const fs::path target = dir / "target", link = dir / "link";
  writeFile(target, "precious");
  fs::create_symlink(target, link);
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  // These modes can all create a file, and that is what makes a link unacceptable. Followed, "w"
  // would empty the target and "a" would append to it, and the dangling link would bring "nowhere"
  // into being; the checks after both loops rule that out.
  for (const char* mode : {"w", "wb", "a", "w+", "a+"}) {
    SCOPED_TRACE(mode);
    errno = 0;
    EXPECT_EQ(sys_fopen(link.string(), mode), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(sys_fopen((dir / "dangling").string(), mode), nullptr);
  }
  // The third combination only reads but may create, and it is refused as well. The deciding flag
  // is O_CREAT, not the wish to write.
  for (int flags : {O_WRONLY | O_CREAT, O_RDWR | O_CREAT | O_TRUNC, O_RDONLY | O_CREAT}) {
    errno = 0;
    EXPECT_EQ(u8_open(link.c_str(), flags), -1) << flags;
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(u8_open((dir / "dangling").c_str(), flags), -1);
  }
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // Reading through a link, and writing into an existing file without creating, still work.
  FILE* f = sys_fopen(link.string(), "r");
  ASSERT_TRUE(f);
  fclose(f);
  const int fd = u8_open(link.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST(FilesDescriptors, OpenCreatesWithReadWritePermission) {
  TempDir dir;
  const std::string path = (dir / "créé").string();
  // Fixes the mask so that the permission check does not depend on the caller's shell: 0666 with
  // 022 removed is 0644. The mask belongs to the whole process, so the old one is put back before
  // any assertion can leave the test.
  const mode_t old = umask(022);
  const int fd = u8_open(path.c_str(), O_WRONLY | O_CREAT);
  umask(old);
  ASSERT_GE(fd, 0);
  // Close-on-exec keeps the descriptor from leaking into programs that this process starts.
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(sys_write(fd, "abc", 3), 3);
  EXPECT_EQ(close(fd), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(readFile(path), "abc");
}

TEST(FilesDescriptors, PositionedIoLeavesThePositionAlone) {
  TempDir dir;
  const std::string path = (dir / "p").string();
  writeFile(path, "0123456789");
  const int fd = u8_open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A starting position that is neither 0 nor an offset used below, so any call that moves it is
  // noticed when it is compared with 3 again.
  ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);

  // The file has 10 bytes. Reading 4 at offset 8 gives the 2 that are left, an offset at or past
  // the end gives 0, and only a negative offset is an error.
  const struct {
    int64_t offset;
    size_t count;
    ssize_t result;
    const char* bytes;
  } reads[] = {
      {0, 4, 4, "0123"}, {8, 4, 2, "89"}, {10, 4, 0, ""}, {1000, 4, 0, ""}, {-1, 4, -1, ""},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.offset);
    char buffer[8] = {};
    EXPECT_EQ(sys_pread(fd, buffer, r.count, r.offset), r.result);
    if (r.result > 0) {
      EXPECT_EQ(std::string(buffer, size_t(r.result)), r.bytes);
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  }
  char c = 0;
  EXPECT_EQ(sys_pread_c(fd, &c, 1, 9), 1);
  EXPECT_EQ(c, '9');

  EXPECT_EQ(sys_pwrite(fd, "AB", 2, 4), 2);
  // The file had 10 bytes, so writing at offset 12 makes it 13 long, with bytes 10 and 11 reading
  // as zero. The expected string needs its explicit length because of those zeros.
  EXPECT_EQ(sys_pwrite_retry(fd, "Z", 1, 12), 1);  // beyond the end: a hole of zeros
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  close(fd);
  EXPECT_EQ(readFile(path), std::string("0123AB6789\0\0Z", 13));

  errno = 0;
  EXPECT_EQ(sys_pread(-1, &c, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(sys_pwrite_retry(-1, &c, 1, 0), -1);
  EXPECT_EQ(sys_write(-1, &c, 1), -1);
}

// ---- folder listing ----

TEST(FilesDirectoryIterator, EmptyAndMissingFolders) {
  TempDir dir;
  DirectoryIterator empty{u8string(dir.str())};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(empty.next(), nullptr);

  // A folder that cannot be opened lists nothing, exactly like an empty one. next() alone does not
  // tell the two cases apart.
  DirectoryIterator missing{u8string(dir.str() + "/missing")};
  EXPECT_EQ(missing.next(), nullptr);
  DirectoryIterator notFolder{u8string("")};
  EXPECT_EQ(notFolder.next(), nullptr);
}

TEST(FilesDirectoryIterator, OneFileOnceThenNothing) {
  TempDir dir;
  writeFile(dir / "only", "");
  DirectoryIterator it{u8string(dir.str())};
  const u8string* name = it.next();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->bytes(), "only");
  // The end is final: further calls keep returning null and do not start over, and close() after
  // the end changes nothing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(it.next(), nullptr);
  it.close();
  EXPECT_EQ(it.next(), nullptr);
}

TEST(FilesDirectoryIterator, ListsEveryEntryByteForByte) {
  TempDir dir;
  // A decomposed name (e + COMBINING ACUTE) must come back exactly as the file system holds
  // it, or it could not be opened again.
  const std::string decomposed = "cafe\xCC\x81.txt";
  const std::set<std::string> expected{"a", "été", decomposed, "😀", "sub", ".hidden"};
  for (const std::string& name : expected) {
    if (name == "sub") {
      fs::create_directory(dir / name);
    } else {
      writeFile(dir / name, name);
    }
  }
  // The name is left out of the expected set on purpose. Skipping it must not end the listing, or
  // names that happen to come after it would be lost.
  writeFile(dir / "bad\xFF", "x");  // not UTF-8: cannot be represented, skipped
  EXPECT_EQ(listNames(dir.path()), expected);

  DirectoryIterator it{u8string(dir.str())};
  // Goes through the folder again to use the listed bytes in a path. Composing the accent into one
  // character would produce a different file name and the open would fail.
  while (const u8string* name = it.next()) {
    if (name->bytes() != decomposed) continue;
    FILE* f = u8_fopen((dir.str() + "/" + name->bytes()).c_str(), "r");
    ASSERT_TRUE(f);
    fclose(f);
    EXPECT_TRUE(sys_exists(w(dir.path()) + "/" + name->bytes()));
  }
}

TEST(FilesDirectoryIterator, CloseEndsTheListing) {
  TempDir dir;
  for (const char* name : {"1", "2", "3"}) writeFile(dir / name, "");
  DirectoryIterator it{u8string(dir.str())};
  ASSERT_NE(it.next(), nullptr);
  // Two of the three entries are still unread here, so null afterwards comes from the close and
  // not from the natural end.
  it.close();
  EXPECT_EQ(it.next(), nullptr);
}

// ---- extended attributes ----

bool userXattrsWork(const fs::path& folder) {
  const fs::path probe = folder / ".probe";
  writeFile(probe, "");
  const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

TEST(FilesXattr, WriteAndReadBack) {
  TempDir dir;
  if (!userXattrsWork(dir.path())) GTEST_SKIP() << "the test folder's file system refuses user xattrs";
  const fs::path file = dir / "récupéré.dat";
  writeFile(file, "data fork");
  const std::string path = w(file);

  EXPECT_EQ(sys_getxattr(path, "com.apple.FinderInfo").size(), 0u);  // never written

  // The values cover embedded NUL bytes, which need the explicit length, a value of 3000 bytes, a
  // name outside ASCII and an empty value. The empty one reads back with size 0, just like an
  // attribute that was never written.
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"com.apple.FinderInfo", std::string("TEXTttxt\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32)},
      {"com.apple.ResourceFork", std::string(3000, '\x7F')},
      {"nom-é", "valeur"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.size());
    EXPECT_TRUE(sys_setxattr(path, c.name, NV::Buffer(c.value.data(), c.value.size())));
    const NV::Buffer back = sys_getxattr(path, c.name);
    EXPECT_EQ(back.size(), c.value.size());
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(back.data()), back.size()) == c.value);
  }
  // Writing again replaces the value.
  EXPECT_TRUE(sys_setxattr(path, "nom-é", NV::Buffer("v2", 2)));
  const NV::Buffer back = sys_getxattr(path, "nom-é");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), "v2");
  // The data fork is untouched.
  EXPECT_EQ(readFile(file), "data fork");
  // Stored as user attributes, visible to other tools.
  char raw[8] = {};
  // Asks the kernel directly under the name with "user." in front, the prefix that sys_setxattr
  // adds and sys_getxattr hides from callers. The result 2 is the length of "v2".
  EXPECT_EQ(getxattr(file.c_str(), "user.nom-é", raw, sizeof raw), 2);
}

TEST(FilesXattr, RefusalsAreFailures) {
  TempDir dir;
  if (!userXattrsWork(dir.path())) GTEST_SKIP() << "the test folder's file system refuses user xattrs";
  const fs::path file = dir / "f";
  writeFile(file, "");
  fs::create_symlink(file, dir / "link");

  errno = 0;
  EXPECT_FALSE(sys_setxattr(w(dir / "missing"), "a", NV::Buffer("x", 1)));
  EXPECT_EQ(errno, ENOENT);

  // Larger than the file system keeps for one file: a failure, with the reason in errno.
  const NV::Buffer huge(size_t(1) << 20);
  errno = 0;
  EXPECT_FALSE(sys_setxattr(w(file), "com.apple.ResourceFork", huge));
  // File systems differ in how they report a value that is too large, so any of the three codes
  // will do. Nothing of the value may remain, which the read after it checks.
  EXPECT_TRUE(errno == E2BIG || errno == ENOSPC || errno == ERANGE) << errno;
  EXPECT_EQ(sys_getxattr(w(file), "com.apple.ResourceFork").size(), 0u);

  // Not through a symbolic link.
  EXPECT_FALSE(sys_setxattr(w(dir / "link"), "a", NV::Buffer("x", 1)));
  // Looks at the link's target, because a call that followed the link would have put the attribute
  // there.
  EXPECT_EQ(sys_getxattr(w(file), "a").size(), 0u);

  // A name the kernel can't take.
  EXPECT_FALSE(sys_setxattr(w(file), std::string(300, 'n'), NV::Buffer("x", 1)));
  EXPECT_FALSE(sys_setxattr(w(file), "", NV::Buffer("x", 1)));
}

// ---- folders ----

TEST(FilesFolders, FromTheEnvironment) {
  // The trailing slash follows a rule for each function, not the variable: the data folder loses
  // the one it was given, the temp folder gains one. Callers can append a file name directly only
  // to sys_temp_dir().
  const ScopedEnv env{{"HOME", "/h/zoë"}, {"XDG_DATA_HOME", "/d/data/"}, {"TMPDIR", "/t/tmp"}};
  EXPECT_EQ(sys_home_dir().bytes(), "/h/zoë");
  EXPECT_EQ(sys_app_data_dir().bytes(), "/d/data");
  EXPECT_EQ(sys_temp_dir().bytes(), "/t/tmp/");
  EXPECT_EQ(sys_known_folder(kFolderProfile).bytes(), "/h/zoë");
  EXPECT_EQ(sys_known_folder("{3eb685db-65f9-4cf6-a03a-e3ef65729f3d}").bytes(), "/d/data");
  EXPECT_EQ(sys_known_folder("{00000000-0000-0000-0000-000000000000}").bytes(), "");
  EXPECT_EQ(sys_known_folder(nullptr).bytes(), "");
  EXPECT_EQ(sys_system_volume_root().bytes(), "/");
}

TEST(FilesFolders, FallbacksWhenTheEnvironmentSaysNothingUsable) {
  {
    // Relative values are ignored, as the XDG rules say.
    const ScopedEnv env{{"HOME", "/h"}, {"XDG_DATA_HOME", "relative/data"}, {"TMPDIR", "tmp"}};
    EXPECT_EQ(sys_app_data_dir().bytes(), "/h/.local/share");
    EXPECT_EQ(sys_temp_dir().bytes(), "/tmp/");
  }
  {
    const ScopedEnv env{{"HOME", nullptr}, {"XDG_DATA_HOME", nullptr}, {"TMPDIR", nullptr}};
    EXPECT_EQ(sys_temp_dir().bytes(), "/tmp/");
    const std::string home = sys_home_dir().bytes();  // from the password database
    EXPECT_FALSE(home.empty());
    EXPECT_EQ(home.front(), '/');
    // With a home of "/" plain joining would give "//.local/share", so the expected text drops the
    // home part in that case.
    EXPECT_EQ(sys_app_data_dir().bytes(), (home == "/" ? "" : home) + "/.local/share");
  }
  {
    // Text that is not UTF-8 cannot be a folder name here.
    const ScopedEnv env{{"HOME", "/h/\xFF"}};
    // A HOME that is set but not UTF-8 gives an empty result; the password database is not asked
    // instead. Callers have to be ready for an empty home folder.
    EXPECT_EQ(sys_home_dir().bytes(), "");
  }
}

} // namespace
