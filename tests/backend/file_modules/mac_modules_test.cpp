// The deep-scan modules for Mac and application files, end to end: each real or built
// sample laid into an image between random bytes is carved with exactly its bytes, name and
// kind, and a truncated copy is handled as its format allows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/backend/file_modules/deep_scan_test_support.h"
#include "tests/support/fixtures.h"

namespace {

using deep_scan_test::Carved;
using deep_scan_test::DeepScanTest;
using testing_support::readFile;
using Bytes = std::string;

// Samples that Python's standard library writes (plistlib), one file each in dir.
const char kPythonSamples[] = R"PY(
import plistlib, sys, os
out = sys.argv[1]
def put(name, data):
    open(os.path.join(out, name), 'wb').write(data)
doc = {'Name': 'Tessaril', 'Count': 42, 'Ratio': 0.5, 'Items': ['a', 'b', 'c'] * 20,
       'Blob': bytes(range(256)) * 3, 'Flag': True, 'Nested': {'k%d' % i: i for i in range(40)}}
put('generic.bplist', plistlib.dumps(doc, fmt=plistlib.FMT_BINARY))
web = {'WebMainResource': {'WebResourceData': b'<html><body>' + b'x' * 900 + b'</body></html>',
       'WebResourceMIMEType': 'text/html', 'WebResourceURL': 'http://example.invalid/'}}
put('page.bplist', plistlib.dumps(web, fmt=plistlib.FMT_BINARY))
put('settings.plist', plistlib.dumps(doc, fmt=plistlib.FMT_XML))
items = ''.join('<item id="%d">entry %d</item>\n' % (i, i) for i in range(120))
put('catalog.xml', ('<?xml version="1.0" encoding="UTF-8"?>\n<catalog>\n' + items + '</catalog>\n').encode())
)PY";

struct Sample {
  std::string file;    // the sample's file in the samples folder, or empty for bytes
  Bytes bytes;         // the sample's bytes (read from the file when one is named)
  std::string path;    // the expected catalog path, "" when no file may be carved
  int64_t size = -1;   // the expected carve size; -1: the sample's own size
  int64_t offset = 0;  // set when the image is laid out
};

// Lays samples at 512-byte boundaries with seeded random bytes between them.
class Image {
public:
  explicit Image(uint32_t seed) : rng_(seed) {}
  int64_t add(const Bytes& bytes) {
    gap();
    const int64_t at = int64_t(image.size());
    image += bytes;
    return at;
  }
  void gap() {
    const size_t n = 512 + rng_() % 1536;
    for (size_t i = 0; i < n; ++i) image += char('A' + rng_() % 26 | (rng_() & 0x80));
    image.resize((image.size() + 511) / 512 * 512, 'Q');
  }
  Bytes image;

private:
  std::mt19937 rng_;
};

class MacModulesTest : public DeepScanTest {
protected:
  std::filesystem::path samples() {
    const std::filesystem::path folder = dir / "samples";
    std::filesystem::create_directories(folder);
    const std::filesystem::path script = dir / "samples.py";
    testing_support::writeFile(script, kPythonSamples);
    EXPECT_EQ(testing_support::runCommand("python3 '" + script.string() + "' '" +
                                          folder.string() + "'"),
              0);
    return folder;
  }
};

TEST_F(MacModulesTest, EachSampleIsCarvedWithItsBytesNameAndKind) {
  const std::filesystem::path folder = samples();
  std::vector<Sample> table = {
      {"generic.bplist", {}, "Misc/BPLIST/B00001.plist"},
      {"page.bplist", {}, "Documents/Web Archive/B00001.webarchive"},
      {"settings.plist", {}, "Text/XML Property List/P00001.plist"},
      {"catalog.xml", {}, "Text/XML/X00001.xml"},
  };
  for (Sample& s : table) {
    if (!s.file.empty()) s.bytes = readFile(folder / s.file);
    ASSERT_FALSE(s.bytes.empty()) << s.file;
  }
  // Truncated copies, each followed by a whole sample that bounds it: a binary list without
  // its trailer is no file; an XML document whose root never closes runs to the next start.
  const Bytes cutList = table[0].bytes.substr(0, table[0].bytes.size() / 2);
  const Bytes cutXml = table[2].bytes.substr(0, table[2].bytes.size() / 2);
  table.push_back({"", cutList, ""});
  table.push_back({"", table[1].bytes, "Documents/Web Archive/B00002.webarchive"});
  table.push_back({"", cutXml, "Text/XML Property List/P00002.plist", -2});
  table.push_back({"", table[3].bytes, "Text/XML/X00002.xml"});

  Image layout(34);
  for (Sample& s : table) s.offset = layout.add(s.bytes);
  layout.gap();
  const std::filesystem::path image = dir / "mac.img";
  testing_support::writeFile(image, layout.image);

  ScanContext* scan = deepScan(image);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(readFile(image), layout.image) << "the scan changed its source";
  const std::vector<Carved> files = carved(scan);
  for (size_t i = 0; i < table.size(); ++i) {
    const Sample& s = table[i];
    SCOPED_TRACE(s.file.empty() ? "row " + std::to_string(i) : s.file);
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const Carved& c) { return c.start == s.offset; });
    if (s.path.empty()) {
      EXPECT_EQ(it, files.end()) << it->path;
      continue;
    }
    ASSERT_NE(it, files.end());
    EXPECT_EQ(it->path, s.path);
    int64_t size = s.size == -1 ? int64_t(s.bytes.size()) : s.size;
    if (s.size == -2) size = table[i + 1].offset - s.offset;  // up to the next start
    EXPECT_EQ(it->size, size);
    if (s.size == -1) EXPECT_EQ(bytesOf(image.string(), *it), s.bytes);
  }
  for (const Carved& c : files) {
    EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                            [&](const Sample& s) { return s.offset == c.start; }))
        << "unexpected " << c.path << " at " << c.start;
  }
}

}  // namespace
