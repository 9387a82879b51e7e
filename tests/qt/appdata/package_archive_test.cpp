// Package archives made by Python's zipfile: safe ones unpack byte for byte, hostile ones are
// refused whole before anything is written, and an installation never writes outside its
// data folder.
#include "qt/appdata/package_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <filesystem>

#include "qt/appdata/package_install.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Builds a zip from a JSON list of members (see make_package.py) and returns its bytes.
std::string makeZip(const TempDir& dir, const std::string& members) {
  writeFile(dir / "members.json", members);
  const fs::path script = testing_support::sourceDir() / "tests/qt/appdata/make_package.py";
  EXPECT_EQ(testing_support::runCommand("python3 '" + script.string() + "' '" + (dir / "p.zip").string() + "' '" +
                                        (dir / "members.json").string() + "'"),
            0);
  return readFile(dir / "p.zip");
}

ByteView view(const std::string& bytes) {
  return ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

size_t countEntries(const fs::path& folder) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

TEST(PackageArchive, SafePackageUnpacksByteForByte) {
  TempDir dir;
  const std::string big(70000, 'x');
  const std::string zip = makeZip(dir, R"([{"name": "index.htm", "data": "<html>hi</html>"},
      {"name": "img/", "mode": "40755"}, {"name": "img/a.txt", "data": "stored", "stored": true},
      {"name": "deep/er/b.txt", "data": ")" + big + R"("}])");
  fs::create_directories(dir / "out");
  const int fd = ::open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY);
  std::string reason;
  EXPECT_TRUE(appdata::extractPackage(view(zip), fd, {}, &reason)) << reason;
  ::close(fd);
  EXPECT_EQ(readFile(dir / "out/index.htm"), "<html>hi</html>");
  EXPECT_EQ(readFile(dir / "out/img/a.txt"), "stored");
  EXPECT_EQ(readFile(dir / "out/deep/er/b.txt"), big);
}

TEST(PackageArchive, HostileMembersRefuseTheWholeArchive) {
  struct Case {
    const char* what;
    std::string members;
    appdata::PackageLimits limits;
  } cases[] = {
      {"parent component", R"([{"name": "ok.txt", "data": "a"}, {"name": "../escape.txt", "data": "x"}])", {}},
      {"inner parent", R"([{"name": "a/../../escape.txt", "data": "x"}])", {}},
      {"absolute", R"([{"name": "/tmp/escape.txt", "data": "x"}])", {}},
      {"backslash", R"([{"name": "..\\escape.txt", "data": "x"}])", {}},
      {"dot", R"([{"name": "a/./b", "data": "x"}])", {}},
      {"empty component", R"([{"name": "a//b", "data": "x"}])", {}},
      {"symbolic link", R"([{"name": "link", "data": "/etc", "mode": "120777"}])", {}},
      {"fifo", R"([{"name": "pipe", "mode": "10644"}])", {}},
      {"duplicate", R"([{"name": "a", "data": "1"}, {"name": "a", "data": "2"}])", {}},
      {"file and folder", R"([{"name": "a", "data": "1"}, {"name": "a/", "mode": "40755"}])", {}},
      {"member too large", R"([{"name": "a", "data": "12345"}])", {20000, 4, 1 << 20}},
      {"package too large", R"([{"name": "a", "data": "123"}, {"name": "b", "data": "123"}])", {20000, 100, 5}},
      {"too many members", R"([{"name": "a"}, {"name": "b"}, {"name": "c"}])", {2, 100, 100}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string zip = makeZip(dir, c.members);
    fs::create_directories(dir / "root/out");
    const int fd = ::open((dir / "root/out").c_str(), O_RDONLY | O_DIRECTORY);
    std::string reason;
    EXPECT_FALSE(appdata::extractPackage(view(zip), fd, c.limits, &reason)) << c.what;
    ::close(fd);
    EXPECT_FALSE(reason.empty()) << c.what;
    EXPECT_EQ(countEntries(dir / "root"), 1u) << c.what << ": something was written";
    EXPECT_FALSE(fs::exists(dir / "escape.txt")) << c.what;
  }
}

TEST(PackageArchive, DamagedArchivesAreRefusedNotTrusted) {
  TempDir dir;
  const std::string good = makeZip(dir, R"([{"name": "a.txt", "data": "hello hello hello hello"}])");
  std::vector<appdata::PackageEntry> entries;
  std::string reason;
  ASSERT_TRUE(appdata::readPackageIndex(view(good), {}, &entries, &reason)) << reason;
  ASSERT_EQ(entries.size(), 1u);

  std::string flipped = good;  // a byte of the deflated data: CRC or inflate fails
  flipped[entries[0].dataOffset + 1] ^= 0x55;
  std::string bytes;
  EXPECT_FALSE(appdata::readPackageMember(view(flipped), entries[0], &bytes, &reason));

  // Every truncation and a central directory offset pointing past the end.
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(appdata::readPackageIndex(view(good.substr(0, cut)), {}, &entries, &reason)) << cut;
  std::string moved = good;
  const size_t end = moved.rfind(std::string("PK\x05\x06", 4));
  moved[end + 19] = '\x7f';  // the offset's high byte
  EXPECT_FALSE(appdata::readPackageIndex(view(moved), {}, &entries, &reason));
}

TEST(PackageArchive, InstallRenamesIntoPlaceAndRemovesLeftoversWithoutFollowingLinks) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path outside = dir / "outside";
  fs::create_directories(data);
  fs::create_directories(outside);
  writeFile(outside / "keep.txt", "keep");
  // A leftover of an interrupted run, and one planted as a link to a folder elsewhere.
  fs::create_directories(data / "help.install/old");
  fs::create_directory_symlink(outside, data / "help.install.AbCdEf");

  const std::string zip = makeZip(dir, R"([{"name": "index.htm", "data": "page"}])");
  // Members handed over as the fetch helper hands them: unpacked from the archive elsewhere.
  const auto install = [&](const std::string& archive, const char* package, QString* reason) {
    PackageInstall into(QString::fromStdString(data.string()), QString::fromLatin1(package), {});
    std::string why;
    if (!into.begin(reason)) return false;
    if (!appdata::unpackPackage(view(archive), {}, into.sink(), &why)) {
      *reason = QString::fromStdString(why);
      return false;
    }
    return into.commit(reason);
  };
  QString reason;
  ASSERT_TRUE(install(zip, "help", &reason)) << reason.toStdString();
  EXPECT_EQ(readFile(data / "help/index.htm"), "page");
  EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
  EXPECT_EQ(countEntries(data), 2u);  // help/ and help/index.htm: no leftovers

  // The folder exists now: a second install does not replace it, and leaves nothing behind.
  const std::string other = makeZip(dir, R"([{"name": "index.htm", "data": "other"}])");
  EXPECT_FALSE(install(other, "help", &reason));
  EXPECT_EQ(readFile(data / "help/index.htm"), "page");
  EXPECT_EQ(countEntries(data), 2u);
  // Unsafe package names never reach the file system.
  for (const char* name : {"..", "../x", "a/b", ".hidden", "x.install", ""})
    EXPECT_FALSE(install(zip, name, &reason)) << name;
  EXPECT_EQ(countEntries(data), 2u);
  EXPECT_EQ(countEntries(outside), 1u);
}
