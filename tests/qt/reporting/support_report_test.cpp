/*
 * Checks that building a support archive in a folder others can write to cannot be steered by
 * links planted there. The first test fills such a folder with links to a victim file, builds both
 * kinds of archive with one builder, inspects each through the two Python helpers and discards it,
 * then confirms that only the links remain. The second test checks the exclusive open of the zip
 * class alone. The helpers need python3 on the path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

#include "qt/reporting/support_report.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The entry names of a zip, through Python's zipfile (which also checks the archive reads).
std::vector<std::string> zipEntries(const std::string& path) {
  const std::string command =
      "python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
      "print(\"\\n\".join(z.namelist()))' '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  if (::pclose(pipe) != 0) return {"<unreadable>"};
  std::vector<std::string> names;
  size_t at = 0;
  // For "a\nb\n" this takes "a" at 0 and "b" at 2, then stops at 4, so the final newline adds no
  // empty name. Text without a final newline still yields its last name, since substr clamps the
  // length.
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    names.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The exit status is not looked at: an entry that is absent makes Python fail with nothing on
// standard output, so the result is empty and the caller's text checks fail.
std::string zipEntryText(const std::string& path, const std::string& entry) {
  const std::string command = "python3 -c 'import sys,zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())' '" +
                              path + "' '" + entry + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

TEST(SupportArchive, PlantedLinksInTheSharedFolderAreNeverFollowed) {
  TempDir shared;  // stands for the machine's temporary folder, writable by anyone
  TempDir outside;
  const fs::path victim = outside / "victim";
  testing_support::writeFile(victim, "precious");
  const fs::path log = outside / "ScanEngineLog.txt";
  testing_support::writeFile(log, "log line\n");
  const fs::path dump = outside / "Tessaril-1-1.dmp";
  testing_support::writeFile(dump, "backtrace\n");

  NV::SupportReportBuilder builder;
  builder.setTempFolder(shared.str());
  const std::string product = builder.product();
  // A link at every name an archive could predictably get, around the current second.
  const int64_t now = ::time(nullptr);
  // With now at 1000 the links cover 998 to 1030, 33 for each kind, which leaves room for a slow
  // run.
  for (const char* kind : {"SupportInfo", "CrashReport"})
    for (int64_t t = now - 2; t <= now + 30; ++t)
      fs::create_symlink(victim, shared / (product + "-" + kind + "-" + std::to_string(t) + ".zip"));
  for (const char* name : {"Info.xml", "ScanEngineLog.txt"}) fs::create_symlink(victim, shared / name);
  const auto plantedCount = std::distance(fs::directory_iterator(shared.path()), fs::directory_iterator());

  // The lambda holds log by reference, so log must outlive the last build().
  builder.setContributor([&](NV::SupportLogStore& store) { store.addFile(log.string()); });
  // The plain report comes first because both passes share the builder, and nothing here takes the
  // crash files out again.
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash report" : "support information");
    if (crash) builder.addCrashFiles({dump.string(), dump.string(), (outside / "gone.dmp").string()});
    const std::string path = builder.build();
    ASSERT_FALSE(path.empty());
    const fs::path folder = fs::path(path).parent_path();
    EXPECT_EQ(folder.parent_path(), shared.path());
    EXPECT_NE(folder, shared.path());
    // lstat describes a link itself rather than its target, so a link standing in for the folder
    // or the archive fails the type checks.
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits too, so 01700 would also fail.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(fs::path(path).filename().string().find(crash ? "-CrashReport-" : "-SupportInfo-"), std::string::npos);

    // The same dump given twice is stored once; the missing one is left out.
    std::vector<std::string> expected{"Info.xml", "ScanEngineLog.txt"};
    // Appending keeps the list in the sorted order zipEntries returns.
    if (crash) expected.push_back("Tessaril-1-1.dmp");
    EXPECT_EQ(zipEntries(path), expected);
    const std::string info = zipEntryText(path, "Info.xml");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(info.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<info>\n", 0), 0u) << info;
    EXPECT_NE(info.find(std::string("<isCrashReport>") + (crash ? "true" : "false") + "</isCrashReport>"),
              std::string::npos);
    EXPECT_NE(info.find("<product>" + product + "</product>"), std::string::npos);

    NV::discardSupportArchive(path);
    EXPECT_FALSE(fs::exists(folder));
  }
  EXPECT_EQ(testing_support::readFile(victim), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(shared.path()), fs::directory_iterator()), plantedCount);
  // The count alone would miss a link replaced by a regular file of the same name.
  for (const auto& entry : fs::directory_iterator(shared.path())) EXPECT_TRUE(entry.is_symlink()) << entry.path();
}

TEST(SupportArchive, TheZipRefusesAnEntryAlreadyAtItsPath) {
  TempDir dir;
  const fs::path target = dir / "victim";
  testing_support::writeFile(target, "precious");
  for (const fs::path& planted : {dir / "link.zip", dir / "file.zip"}) {
    if (planted.filename() == "link.zip")
      fs::create_symlink(target, planted);
    else
      testing_support::writeFile(planted, "old");
    NV::Zip zip;
    // Following the link would reach "precious" and reopening the file would reach "old", so both
    // contents are read again after the loop.
    EXPECT_FALSE(zip.open(planted.string(), /*mustBeNew=*/true)) << planted;
  }
  EXPECT_EQ(testing_support::readFile(target), "precious");
  EXPECT_EQ(testing_support::readFile(dir / "file.zip"), "old");
}

}  // namespace
