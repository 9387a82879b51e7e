// What the root process makes of the fetch helper's stream of package members: a whole
// package is installed byte for byte; a stream that is hostile or cut short installs nothing
// of the package it concerns, writes nothing outside the data folder and leaves no unpacking
// folder behind.
#include "qt/appdata/package_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;

namespace {

// The header carries the name and the byte count and the raw bytes follow it: file("a", "x") is a
// file record with the fields a and 1, then x. Because the length is given, the bytes may hold
// line feeds or text that looks like a record.
std::string file(const std::string& name, const std::string& bytes) {
  return NV::net::recordLine("file", {name, std::to_string(bytes.size())}) + bytes;
}
std::string rec(const char* kind, std::initializer_list<std::string_view> fields) {
  return NV::net::recordLine(kind, fields);
}

// The two values are independent: installed comes from the receiver and whole from the reader. A
// stream can be whole although one of its packages failed.
struct Outcome {
  QStringList installed;
  bool whole = false;
};

// Feeds the stream to a receiver that was asked for "help" and "docs", in pieces of 3 bytes.
Outcome receive(const fs::path& data, const std::string& stream, const appdata::PackageLimits& limits = {}) {
  // The receiver is local, so it is destroyed before a test looks at the folder; any unpacking
  // folder has to be gone by then. It is declared before the reader because the reader's callbacks
  // refer to it.
  PackageReceiver receiver(QString::fromStdString(data.string()), {QStringLiteral("help"), QStringLiteral("docs")},
                           limits);
  NV::net::FetchRecordReader reader(
      [&](const NV::net::FetchRecord& r, uint64_t* payload) { return receiver.record(r, payload); },
      [&](const char* bytes, size_t length) { return receiver.payload(bytes, length); });
  // Pieces this small split header lines and file contents across calls, so the reader has to keep
  // its state between them. A stream of 8 bytes goes in as 3, 3 and 2. Once feed() returns false
  // the rest is not offered.
  for (size_t at = 0; at < stream.size(); at += 3)
    if (!reader.feed(stream.data() + at, std::min<size_t>(3, stream.size() - at))) break;
  return {receiver.installed(), reader.whole()};
}

// Paths are relative to folder and sorted, as the iteration order is unspecified. The iterator
// throws if the folder does not exist, so a caller that is unsure checks that first.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    names.push_back(fs::relative(it->path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(PackageReceiver, AWholePackageIsInstalledByteForByte) {
  TempDir dir;
  // The length is given because the first byte is zero and a plain C string would end there. The
  // content also has a line feed before the word done, which must not be taken for a record.
  const std::string binary("\0\n\tdone\n", 8);
  // No folder record announces deep/er, so its parents have to be made from the file's name, and
  // empty.txt has no payload at all. The failure of docs comes after help has ended and must not
  // undo it.
  const Outcome outcome = receive(dir / "data", rec("package", {"help"}) + rec("folder", {"img/"}) +
                                                    file("img/a.bin", binary) + file("empty.txt", "") +
                                                    file("deep/er/b.txt", "bee") + rec("end", {"help"}) +
                                                    rec("failed", {"docs", "status", "404", ""}) + rec("done", {}));
  EXPECT_TRUE(outcome.whole);
  EXPECT_EQ(outcome.installed, QStringList{QStringLiteral("help")});
  EXPECT_EQ(readFile(dir / "data/help/img/a.bin"), binary);
  EXPECT_EQ(readFile(dir / "data/help/deep/er/b.txt"), "bee");
  // The full listing also shows that no unpacking folder is left beside help.
  EXPECT_EQ(entries(dir / "data"), (std::vector<std::string>{"help", "help/deep", "help/deep/er", "help/deep/er/b.txt",
                                                             "help/empty.txt", "help/img", "help/img/a.bin"}));
}

TEST(PackageReceiver, HostileOrCutShortStreamsInstallNothingOfTheirPackage) {
  const std::string begin = rec("package", {"help"});
  // Includes the final done record, so a case that uses it is refused for its own defect and not
  // for being cut short.
  const std::string end = rec("end", {"help"}) + rec("done", {});
  // The limits are the number of members, the bytes of one member and the bytes of the package.
  // Each is passed by one: 5 bytes against 4, 3 + 3 = 6 bytes against 5, and three members against
  // 2.
  struct Case {
    const char* what;
    std::string stream;
    appdata::PackageLimits limits;
  } cases[] = {
      {"parent component", begin + file("../../escape.txt", "x") + end, {}},
      {"absolute name", begin + file("/tmp/escape.txt", "x") + end, {}},
      {"inner parent", begin + rec("folder", {"a/../../"}) + file("a/../../escape.txt", "x") + end, {}},
      {"a package not asked for", rec("package", {"other"}) + file("a", "x") + rec("end", {"other"}) + rec("done", {}), {}},
      {"an unsafe package name", rec("package", {".."}) + file("a", "x") + rec("end", {".."}) + rec("done", {}), {}},
      {"a member outside a package", file("a", "x") + begin + end, {}},
      {"the same member twice", begin + file("a", "1") + file("a", "2") + end, {}},
      {"a folder where a file is", begin + file("a", "1") + rec("folder", {"a/"}) + file("a/b", "2") + end, {}},
      {"member too large", begin + file("a", "12345") + end, {20000, 4, 1 << 20}},
      {"package too large", begin + file("a", "123") + file("b", "123") + end, {20000, 100, 5}},
      {"too many members", begin + file("a", "") + file("b", "") + file("c", "") + end, {2, 100, 100}},
      {"a size that is no number", begin + rec("file", {"a", "-1"}) + "x" + end, {}},
      {"the end of another package", begin + file("a", "x") + rec("end", {"docs"}) + rec("done", {}), {}},
      {"cut inside a file", begin + rec("file", {"a", "100"}) + "short", {}},
      {"cut before its end", begin + file("a", "x"), {}},
      {"failed part way", begin + file("a", "x") + rec("failed", {"help", "refused", "0", "CRC mismatch: b"}) +
                              rec("done", {}), {}},
      {"an unknown record", begin + rec("link", {"a", "/etc"}) + end, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Outcome outcome = receive(dir / "data", c.stream, c.limits);
    EXPECT_TRUE(outcome.installed.isEmpty()) << c.what;
    // Nothing but empty leftovers-free data: no package folder, no unpacking folder.
    EXPECT_TRUE(!fs::exists(dir / "data") || entries(dir / "data").empty()) << c.what;
    // A name such as ../../escape.txt, taken from a folder inside data, would end up directly in
    // dir. The listing of dir may therefore hold data and nothing else.
    EXPECT_EQ(entries(dir.path()), !fs::exists(dir / "data") ? std::vector<std::string>{}
                                                             : std::vector<std::string>{"data"})
        << c.what << ": something was written outside";
  }
}
