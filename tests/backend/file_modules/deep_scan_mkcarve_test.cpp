// The benchmark's carving image at 64 MiB with every kind of file it makes: each file of a
// type the document, archive, database and container modules cover is carved with exactly
// its bytes into its type's folder, and so is each binary property list and bitmap. (XML
// documents are checked on an image scanned with plain text off: switched on, plain text
// comes first in module order and takes every block that reads as text.)
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/support/fixtures.h"

namespace {

using deep_scan_test::Carved;
using deep_scan_test::DeepScanTest;

TEST_F(DeepScanTest, BenchmarkImageOfEveryKindCarvesOurTypesExactly) {
  const std::filesystem::path script = testing_support::sourceDir() / "bench/carving/mkcarve.py";
  if (!std::filesystem::exists(script)) GTEST_SKIP() << "no benchmark image maker at " << script;
  for (const char* tool : {"python3", "ffmpeg", "convert", "sqlite3"})
    if (!testing_support::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::filesystem::path image = dir / "all.img";
  // One file of every kind.
  ASSERT_EQ(testing_support::runCommand("python3 '" + script.string() + "' '" + image.string() +
                                        "' --types all --size-mb 64 --files 46 --seed 5 >/dev/null"),
            0);
  const nlohmann::json key = nlohmann::json::parse(testing_support::readFile(image.string() + ".key.json"));
  const std::string before = testing_support::sha256OfFile(image);
  // Plain text and PostScript are off by default.
  setProp("File Modules/Text/TXT/T.txt", "enabled", 1);
  setProp("File Modules/Text/Postscript/T.ps", "enabled", 1);

  ScanContext* scan = deepScan(image);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(testing_support::sha256OfFile(image), before) << "the scan changed its source";
  std::map<int64_t, Carved> byStart;
  for (const Carved& c : carved(scan)) byStart[c.start] = c;

  const std::map<std::string, std::string> folderOf = {
      {"mp4", "Movies/MP4/"},        {"mov", "Movies/QuickTime/"},     {"m4a", "Audio/AAC/"},
      {"wav", "Audio/WAV/"},         {"avi", "Movies/AVI/"},           {"webp", "Images/WebP/"},
      {"zip", "Archives/ZIP/"},      {"docx", "Documents/Office/"},    {"xlsx", "Documents/Office/"},
      {"pptx", "Documents/Office/"}, {"odt", "Documents/OpenOffice/"}, {"doc", "Documents/Office/"},
      {"xls", "Documents/Office/"},  {"psd", "Images/PSD/"},           {"gz", "Archives/ZIP/"},
      {"bz2", "Archives/ZIP/"},      {"html", "Text/HTML/"},           {"rtf", "Text/Rich Text/"},
      {"txt", "Text/TXT/"},          {"ps", "Text/Postscript/"},       {"sqlite", "Misc/Databases/SQLite/"},
      {"plist", "Misc/BPLIST/"},     {"bmp", "Images/BMP/"}};
  int checked = 0;
  for (const nlohmann::json& file : key["files"]) {
    const std::string type = file["type"];
    const auto folder = folderOf.find(type);
    if (folder == folderOf.end()) continue;
    const int64_t offset = file["offset"], length = file["length"];
    // A text of 512 bytes or less is below the text module's minimum size.
    if (folder->second.rfind("Text/", 0) == 0 && length <= 512) continue;
    SCOPED_TRACE(type + " at " + std::to_string(offset));
    ++checked;
    const auto found = byStart.find(offset);
    if (found == byStart.end()) {
      ADD_FAILURE() << "not carved";
      continue;
    }
    const Carved& c = found->second;
    EXPECT_EQ(c.path.rfind(folder->second, 0), 0u) << c.path;
    EXPECT_EQ(c.size, length) << c.path;
    EXPECT_EQ(testing_support::sha256(bytesOf(image.string(), c)), std::string(file["sha256"])) << c.path;
  }
  EXPECT_GT(checked, 15);
}

}  // namespace
