#include "common/zip_archive.h"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include "common/error.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

constexpr int kParamError = -102;   // minizip's ZIP_PARAMERROR
constexpr unsigned kUtf8Flag = 1u << 11;

struct Entry {
  std::string name;
  unsigned flag;
  std::string data;
};

// Every entry as an independent reader sees it, in archive order.
std::vector<Entry> readArchive(const fs::path& path) {
  std::vector<Entry> entries;
  unzFile unz = unzOpen64(path.c_str());
  if (unz == nullptr) {
    ADD_FAILURE() << "not a zip archive: " << path;
    return entries;
  }
  for (int r = unzGoToFirstFile(unz); r == UNZ_OK; r = unzGoToNextFile(unz)) {
    unz_file_info64 info;
    char name[70000];
    if (unzGetCurrentFileInfo64(unz, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
      break;
    Entry e{std::string(name, info.size_filename), static_cast<unsigned>(info.flag), {}};
    EXPECT_EQ(info.compression_method, 8u) << e.name;
    EXPECT_EQ(unzOpenCurrentFile(unz), UNZ_OK);
    char buf[8192];
    for (int n; (n = unzReadCurrentFile(unz, buf, sizeof buf)) > 0;)
      e.data.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(unzCloseCurrentFile(unz), UNZ_OK) << e.name;   // checks the CRC
    entries.push_back(std::move(e));
  }
  unzClose(unz);
  return entries;
}

bool needUnzip() { return testing_support::haveProgram("unzip"); }

// `unzip -t` over the archive: true when every entry tests clean.
bool unzipTests(const fs::path& archive) {
  std::string out;
  const int rc = runCommand("unzip -t '" + archive.string() + "' 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  return rc == 0;
}

std::string unzipPrint(const fs::path& archive, const std::string& name) {
  std::string out;
  const std::string command = "LC_ALL=C.UTF-8 unzip -p '" + archive.string() + "' '" + name + "'";
  EXPECT_EQ(runCommand(command, &out), 0) << name;
  return out;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(rng());
  return s;
}

std::string logLines(size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; ++i)
    s += "2024-05-01 12:00:00 [I] line " + std::to_string(i) + " of the log\n";
  return s;
}

void expectError(const std::shared_ptr<NV::Error>& error, int code, const char* message) {
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "NV::Zip");
  EXPECT_EQ(error->code(), code);
  EXPECT_EQ(error->message().bytes(), message);
}

TEST(Zip, EntriesFromMemoryAndFilesReadBack) {
  if (!needUnzip())
    GTEST_SKIP() << "unzip is not installed";
  TempDir dir;
  const std::string text = "support information\n";
  const std::string binary = randomBytes(200000, 1);   // incompressible, many buffers
  const std::string log = logLines(5000);                // many 4096-byte read blocks
  writeFile(dir / "big.log", log);
  writeFile(dir / "a.log", "alpha\n");
  writeFile(dir / "empty.txt", "");

  const fs::path archive = dir / "out.zip";
  NV::Zip zip;
  ASSERT_TRUE(zip.open(archive.string()));
  std::shared_ptr<NV::Error> error;
  EXPECT_TRUE(zip.addData(text.data(), static_cast<uint32_t>(text.size()), "notes.txt", &error));
  EXPECT_TRUE(
      zip.addData(binary.data(), static_cast<uint32_t>(binary.size()), "bin/data.bin", &error));
  EXPECT_TRUE(zip.addData(nullptr, 0, "nothing.bin", &error));
  EXPECT_TRUE(zip.addFile((dir / "big.log").string(), "logs/big.log", &error));
  EXPECT_TRUE(zip.addFile((dir / "a.log").string(), "", &error));        // named after the file
  EXPECT_TRUE(zip.addFile((dir / "empty.txt").string(), "empty.txt", &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(zip.close(), 0);

  ASSERT_TRUE(unzipTests(archive));
  EXPECT_EQ(unzipPrint(archive, "notes.txt"), text);
  EXPECT_EQ(unzipPrint(archive, "bin/data.bin"), binary);
  EXPECT_EQ(unzipPrint(archive, "logs/big.log"), log);
  EXPECT_EQ(unzipPrint(archive, "a.log"), "alpha\n");
  EXPECT_EQ(unzipPrint(archive, "empty.txt"), "");

  const std::vector<Entry> entries = readArchive(archive);
  std::vector<std::string> names;
  for (const auto& e : entries)
    names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "bin/data.bin", "nothing.bin",
                                             "logs/big.log", "a.log", "empty.txt"}));
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[1].data, binary);
  EXPECT_EQ(entries[2].data, "");
  EXPECT_LT(fs::file_size(archive), binary.size() + log.size() / 4);   // the log was deflated
}

TEST(Zip, NonAsciiNamesAreStoredAsUtf8) {
  if (!needUnzip())
    GTEST_SKIP() << "unzip is not installed";
  TempDir dir;
  const std::string fileName = "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.log";   // résumé 日本
  writeFile(dir / fileName, "from a file\n");
  const std::string dataName = "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/\xF0\x9F\x98\x80.txt";   // データ/😀
  const fs::path archive = dir / ("\xC3\xBC" "ber.zip");   // über.zip

  NV::Zip zip;
  ASSERT_TRUE(zip.open(archive.string()));
  EXPECT_TRUE(zip.addData("x", 1, dataName, nullptr));
  EXPECT_TRUE(zip.addFile((dir / fileName).string(), "", nullptr));
  EXPECT_TRUE(zip.addData("y", 1, "plain.txt", nullptr));
  EXPECT_EQ(zip.close(), 0);

  ASSERT_TRUE(unzipTests(archive));
  const std::vector<Entry> entries = readArchive(archive);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, dataName);
  EXPECT_EQ(entries[1].name, fileName);
  EXPECT_EQ(entries[2].name, "plain.txt");
  EXPECT_NE(entries[0].flag & kUtf8Flag, 0u);
  EXPECT_NE(entries[1].flag & kUtf8Flag, 0u);
  EXPECT_EQ(entries[2].flag & kUtf8Flag, 0u);
  EXPECT_EQ(unzipPrint(archive, fileName), "from a file\n");
  EXPECT_EQ(unzipPrint(archive, dataName), "x");

  std::string listing;
  ASSERT_EQ(runCommand("LC_ALL=C.UTF-8 unzip -Z1 '" + archive.string() + "'", &listing), 0);
  EXPECT_EQ(listing, dataName + "\n" + fileName + "\nplain.txt\n");

  // Unpacked, the files carry their own names and can be read by their owner.
  const fs::path out = dir / "out";
  ASSERT_EQ(runCommand("LC_ALL=C.UTF-8 unzip -q -d '" + out.string() + "' '" +
                       archive.string() + "'"),
            0);
  EXPECT_EQ(readFile(out / fileName), "from a file\n");
  EXPECT_EQ(readFile(out / dataName), "x");
  const fs::perms perms = fs::status(out / fileName).permissions();
  EXPECT_NE(perms & fs::perms::owner_read, fs::perms::none);
  EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
}

// Members are unpacked by other tools, often on Windows: a name must stay inside the folder
// it is unpacked into, and must be stored as given.
TEST(Zip, RefusesNamesThatLeaveTheFolder) {
  if (!needUnzip())
    GTEST_SKIP() << "unzip is not installed";
  TempDir dir;
  writeFile(dir / "f.txt", "f");
  const std::string refused[] = {
      "/etc/passwd", "\\windows\\x", "C:x", "c:\\x", "..", "../x", "a/../../x", "a/..",
      "a\\..\\x", "..\\x", std::string("a\0b", 3), std::string(65536, 'n'),
  };
  const std::string allowed[] = {"..a", "a..", "a/..b/c", "./dot", "dir/"};

  const fs::path archive = dir / "names.zip";
  NV::Zip zip;
  ASSERT_TRUE(zip.open(archive.string()));
  for (const auto& name : refused) {
    std::shared_ptr<NV::Error> error;
    EXPECT_FALSE(zip.addData("d", 1, name, &error)) << name.substr(0, 20);
    expectError(error, kParamError, "Can't open file.");
    error.reset();
    EXPECT_FALSE(zip.addFile((dir / "f.txt").string(), name, &error)) << name.substr(0, 20);
    expectError(error, kParamError, "Can't open zip file for writing.");
  }
  // An empty entry name falls back to the file name, which "/" does not have.
  std::shared_ptr<NV::Error> error;
  EXPECT_FALSE(zip.addFile("/", "", &error));
  expectError(error, kParamError, "Can't open zip file for writing.");
  EXPECT_FALSE(zip.addData("d", 1, "", nullptr));

  for (const auto& name : allowed)
    EXPECT_TRUE(zip.addData("d", 1, name, nullptr)) << name.substr(0, 20);
  EXPECT_EQ(zip.close(), 0);

  ASSERT_TRUE(unzipTests(archive));
  const std::vector<Entry> entries = readArchive(archive);
  ASSERT_EQ(entries.size(), std::size(allowed));
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].name, allowed[i]);

  // The longest name the 16-bit length field holds (too long for unzip's own limit).
  const fs::path longArchive = dir / "long.zip";
  ASSERT_TRUE(zip.open(longArchive.string()));
  EXPECT_TRUE(zip.addData("d", 1, std::string(65535, 'n'), nullptr));
  EXPECT_EQ(zip.close(), 0);
  const std::vector<Entry> longEntries = readArchive(longArchive);
  ASSERT_EQ(longEntries.size(), 1u);
  EXPECT_EQ(longEntries[0].name, std::string(65535, 'n'));
}

TEST(Zip, MissingFileFailsAndArchiveStaysUsable) {
  if (!needUnzip())
    GTEST_SKIP() << "unzip is not installed";
  TempDir dir;
  const fs::path archive = dir / "out.zip";
  NV::Zip zip;
  ASSERT_TRUE(zip.open(archive.string()));
  std::shared_ptr<NV::Error> error;
  EXPECT_FALSE(zip.addFile((dir / "missing.log").string(), "", &error));
  expectError(error, -1, "Can't open file.");
  EXPECT_FALSE(zip.addFile((dir / "missing.log").string(), "m", nullptr));
  EXPECT_TRUE(zip.isOpen());
  EXPECT_TRUE(zip.addData("after", 5, "after.txt", nullptr));
  EXPECT_EQ(zip.close(), 0);
  ASSERT_TRUE(unzipTests(archive));
  EXPECT_EQ(unzipPrint(archive, "after.txt"), "after");
}

// Only regular files are copied: a FIFO would block the open for ever and a device would
// never reach its end.
TEST(Zip, RefusesFilesThatAreNotRegular) {
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  std::vector<std::string> paths = {fifo.string(), (dir / "folder").string()};
  if (fs::exists("/dev/zero"))
    paths.push_back("/dev/zero");

  NV::Zip zip;
  ASSERT_TRUE(zip.open((dir / "out.zip").string()));
  for (const auto& path : paths) {
    std::shared_ptr<NV::Error> error;
    EXPECT_FALSE(zip.addFile(path, "x", &error)) << path;
    expectError(error, -1, "Can't open file.");
  }
  EXPECT_EQ(zip.close(), 0);
}

TEST(Zip, CloseAndOpenStates) {
  TempDir dir;
  NV::Zip zip;
  EXPECT_EQ(zip.close(), 0);

  // Nothing open: every add fails as an entry that cannot be opened.
  std::shared_ptr<NV::Error> error;
  EXPECT_FALSE(zip.addData("d", 1, "d", &error));
  expectError(error, kParamError, "Can't open file.");
  writeFile(dir / "f", "f");
  EXPECT_FALSE(zip.addFile((dir / "f").string(), "f", &error));
  expectError(error, kParamError, "Can't open zip file for writing.");

  EXPECT_FALSE(zip.open((dir / "no-such-folder" / "x.zip").string()));
  EXPECT_FALSE(zip.open(""));
  EXPECT_FALSE(zip.isOpen());

  ASSERT_TRUE(zip.open((dir / "one.zip").string()));
  EXPECT_FALSE(zip.open((dir / "two.zip").string()));   // the open archive is kept
  EXPECT_FALSE(fs::exists(dir / "two.zip"));
  EXPECT_TRUE(zip.addData("1", 1, "one", nullptr));
  EXPECT_FALSE(zip.addData(nullptr, 5, "no-bytes", &error));
  expectError(error, kParamError, "Can't write file.");
  EXPECT_EQ(zip.close(), 0);
  EXPECT_EQ(zip.close(), 0);
  EXPECT_FALSE(zip.isOpen());
  ASSERT_EQ(readArchive(dir / "one.zip").size(), 2u);   // the failed entry stays, empty

  // The same object makes a second archive after closing the first.
  ASSERT_TRUE(zip.open((dir / "two.zip").string()));
  EXPECT_EQ(zip.close(), 0);
  // Nothing but the end-of-central-directory record of an empty archive.
  EXPECT_EQ(readFile(dir / "two.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(Zip, CreatingReplacesAFileButNotThroughALink) {
  TempDir dir;
  const fs::path archive = dir / "out.zip";
  writeFile(archive, randomBytes(100000, 2));
  {
    NV::Zip zip;
    ASSERT_TRUE(zip.open(archive.string()));
    EXPECT_TRUE(zip.addData("new", 3, "new.txt", nullptr));
  }   // not closed: the destructor finishes the archive
  const std::vector<Entry> entries = readArchive(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "new");
  EXPECT_LT(fs::file_size(archive), 1000u);

  const fs::path target = dir / "precious";
  writeFile(target, "keep me");
  fs::create_symlink(target, dir / "link.zip");
  NV::Zip zip;
  EXPECT_FALSE(zip.open((dir / "link.zip").string()));
  EXPECT_EQ(readFile(target), "keep me");
}

// A write that fails when the entry's last data is flushed is a failure, not a success.
TEST(Zip, FullDeviceIsReportedAsAWriteFailure) {
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/full";
  NV::Zip zip;
  ASSERT_TRUE(zip.open("/dev/full"));
  std::shared_ptr<NV::Error> error;
  EXPECT_FALSE(zip.addData("data", 4, "d.txt", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message().bytes(), "Can't write file.");
  EXPECT_NE(error->code(), 0);
  EXPECT_NE(zip.close(), 0);
}

} // namespace
