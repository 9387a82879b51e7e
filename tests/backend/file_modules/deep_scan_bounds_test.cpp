// Hostile inputs against the bounds the deep-scan modules keep: an Office archive's content
// types inflated only up to a cap and judged on what came out, XML parsed under a depth bound
// with entity expansion refused, and files whose header gives their length cut short by the
// end of the medium carved up to that end and no further.
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/backend/file_modules/carve_layout.h"

namespace {

using carve_layout::Bytes;
using carve_layout::CarveCaseTest;
using carve_layout::Carved;

// Office archives whose content types name a macro-enabled workbook: once at the start of the
// content types, and once after more than the inflate cap of blank space, where only the
// workbook member itself still says what the archive is. Both content types inflate to more
// than the cap from a few kilobytes.
constexpr const char* kMakeWorkbooks = R"PY(
import io, sys, zipfile, os
out = sys.argv[1]
T = ('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">')
O = ('<Override PartName="/xl/workbook.xml" '
     'ContentType="application/vnd.ms-excel.sheet.macroEnabled.main+xml"/>')
blank = ' ' * (6 << 20)
def save(name, types):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', types)
        z.writestr('xl/workbook.xml', '<?xml version="1.0"?><workbook>' + 'cell ' * 300 + '</workbook>')
    open(os.path.join(out, name), 'wb').write(b.getvalue())
save('early.xlsm', T + O + blank + '</Types>')
save('late.xlsm', T + blank + O + '</Types>')
)PY";

Bytes nested(int depth) {
  Bytes open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<e>";
    close += "</e>";
  }
  return "<?xml version=\"1.0\"?>\n" + open + "text" + close + "\n";
}

// Entities that expand to a billion copies of a short text from a few hundred bytes.
Bytes entityBomb() {
  Bytes dtd = "<!DOCTYPE bomb [<!ENTITY a0 \"lolololololololololo\">";
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&a" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  Bytes doc = "<?xml version=\"1.0\"?>\n" + dtd + "]>\n<bomb>&a9;</bomb>\n";
  while (doc.size() < 2048) doc += ' ';  // past one block, so no guess takes it whole
  return doc;
}

}  // namespace

TEST_F(CarveCaseTest, OfficeContentTypesAreInflatedOnlyUpToTheirCap) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::filesystem::path made = dir / "made";
  std::filesystem::create_directories(made);
  testing_support::writeFile(made / "make.py", kMakeWorkbooks);
  ASSERT_EQ(testing_support::runCommand("python3 '" + (made / "make.py").string() + "' '" +
                                        made.string() + "'"),
            0);
  const Bytes early = testing_support::readFile(made / "early.xlsm");
  const Bytes late = testing_support::readFile(made / "late.xlsm");
  ASSERT_LT(late.size(), size_t(1) << 20);
  expectCarves("workbooks.img",
               {
                   {"override before the cap", early, "Documents/Office/SS-00001.xlsm", 1},
                   {"override past the cap", late, "Documents/Office/SS-00002.xlsx", 1},
               });
}

// Nesting within the depth bound ends at the root's close; deeper nesting (100,000 levels
// included) and entity expansion stop the parse, so the document is never taken as whole,
// and the scan goes on to the files after it.
TEST_F(CarveCaseTest, XmlIsParsedUnderADepthBoundWithoutExpandingEntities) {
  struct Row {
    const char* label;
    Bytes bytes;
    bool whole;
  };
  const std::vector<Row> rows = {
      {"200 deep", nested(200), true},
      {"257 deep", nested(257), false},
      {"100,000 deep", nested(100000), false},
      {"entity expansion", entityBomb(), false},
  };
  carve_layout::Layout l;
  std::vector<int64_t> offsets;
  for (const Row& r : rows) offsets.push_back(l.add(r.bytes));
  // A file after them all, which each unfinished document reaches at most.
  const Bytes after = deep_scan_test::smallJpeg(3, 4000);
  setProp("File Modules/Images/JPEG/J.jpg", "min_image_dim", 0);
  const int64_t afterAt = l.add(after);
  const std::filesystem::path image = dir / "xml.img";
  testing_support::writeFile(image, l.image);
  int status = -99;
  ScanContext* scan = deepScan(image, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing_support::readFile(image), l.image) << "the scan changed its source";
  const std::vector<Carved> files = carved(scan);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    const Carved* c = carve_layout::at(files, offsets[i]);
    if (rows[i].whole) {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->path.rfind("Text/XML/", 0), 0u) << c->path;
      EXPECT_EQ(c->size, int64_t(rows[i].bytes.size()));
      EXPECT_EQ(c->flags, 1);
      continue;
    }
    if (!c) continue;
    EXPECT_NE(c->flags, 1) << c->path;
    EXPECT_LE(c->start + c->size, afterAt) << c->path;
  }
  const Carved* last = carve_layout::at(files, afterAt);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->size, int64_t(after.size()));
}

namespace {

// A keychain: "kych", version 1, and at 20 its length less 24.
Bytes keychain(uint32_t length) {
  Bytes b(length, '\x07');
  b.replace(0, 8, Bytes("kych\0\1\0\0", 8));
  write_be32(reinterpret_cast<uint8_t*>(&b[20]), length - 24);
  return b;
}

// An uncompressed 24-bit bitmap of width x height: its header's file size and pixel offset
// agree with the rows it holds.
Bytes bitmap(uint32_t width, uint32_t height) {
  const uint32_t row = (width * 3 + 3) / 4 * 4;
  Bytes b(54 + size_t(row) * height, '\x5C');
  auto le32 = [&](size_t at, uint32_t v) { write_le32(reinterpret_cast<uint8_t*>(&b[at]), v); };
  auto le16 = [&](size_t at, uint16_t v) { write_le16(reinterpret_cast<uint8_t*>(&b[at]), v); };
  b[0] = 'B', b[1] = 'M';
  le32(2, uint32_t(b.size()));
  le32(6, 0);
  le32(10, 54);
  le32(14, 40);
  le32(18, width);
  le32(22, height);
  le16(26, 1);
  le16(28, 24);
  le32(30, 0);
  le32(34, row * height);
  for (size_t i = 38; i < 54; ++i) b[i] = 0;
  return b;
}

}  // namespace

// A file whose header gives its length, cut by the end of the medium (the last sectors of a
// disk image): carved from its start to the medium's end, never past it. One scan per file.
TEST_F(CarveCaseTest, HeaderLengthsCutByTheMediumEndAtIt) {
  struct Row {
    const char* label;
    Bytes bytes;
    const char* folder;
  };
  const std::vector<Row> rows = {
      {"keychain", keychain(40000), "Misc/MISC/"},
      {"bitmap", bitmap(200, 100), "Images/BMP/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const Bytes whole = Bytes(8192, '\0') + r.bytes;
    const Bytes cut = whole.substr(0, whole.size() - r.bytes.size() / 3);
    for (const Bytes* medium : {&whole, &cut}) {
      const std::filesystem::path image = dir / (std::string(r.label) + std::to_string(medium->size()) + ".img");
      testing_support::writeFile(image, *medium);
      ScanContext* scan = deepScan(image);
      ASSERT_NE(scan, nullptr);
      EXPECT_EQ(testing_support::readFile(image), *medium) << "the scan changed its source";
      const std::vector<Carved> files = carved(scan);
      const Carved* c = carve_layout::at(files, 8192);
      ASSERT_NE(c, nullptr) << medium->size();
      EXPECT_EQ(c->path.rfind(r.folder, 0), 0u) << c->path;
      EXPECT_EQ(c->size, int64_t(medium->size()) - 8192);
      for (const Carved& f : files) EXPECT_LE(f.start + f.size, int64_t(medium->size())) << f.path;
    }
  }
}
