// Documents and archives made by Python's zipfile and carved from small images: each file
// with exactly its bytes and the name of its kind; truncated and corrupted copies are
// never carved whole.
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/backend/file_modules/carve_layout.h"

namespace {

using carve_layout::Bytes;
using carve_layout::CarveCaseTest;
using testing_support::readFile;

// Writes the archives into the folder: each made the way office suites, book and app
// packagers and archivers lay them out.
constexpr const char* kMakeZips = R"PY(
import io, sys, zipfile, os
out = sys.argv[1]
D = zipfile.ZIP_DEFLATED
def save(name, build):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', D) as z: build(z)
    open(os.path.join(out, name), 'wb').write(b.getvalue())
def types(part, ctype):
    return ('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="xml" ContentType="application/xml"/>'
            f'<Override PartName="/{part}" ContentType="{ctype}"/></Types>')
def office(part, ctype, stored=False):
    def build(z):
        z.writestr('[Content_Types].xml', types(part, ctype), zipfile.ZIP_STORED if stored else D)
        z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships/>')
        z.writestr(part, '<?xml version="1.0"?><doc>' + 'text ' * 400 + '</doc>')
    return build
save('plain.zip', lambda z: [z.writestr(f'file{i}.txt', ('words %d ' % i) * 500) for i in range(3)])
save('single.zip', lambda z: z.writestr('notes.txt', 'a note ' * 300))
W = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'
save('a.docx', office('word/document.xml', W))
save('stored.docx', office('word/document.xml', W, stored=True))
save('a.docm', office('word/document.xml', 'application/vnd.ms-word.document.macroEnabled.main+xml'))
save('a.xlsx', office('xl/workbook.xml', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml'))
save('a.pptx', office('ppt/presentation.xml', 'application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml'))
save('a.ppsx', office('ppt/presentation.xml', 'application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml'))
def odt(z):
    z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.text')
    z.writestr('META-INF/manifest.xml', '<manifest/>')
    z.writestr('content.xml', '<office:document-content>' + 'text ' * 300 + '</office:document-content>')
save('a.odt', odt)
def epub(z):
    z.writestr(zipfile.ZipInfo('mimetype'), 'application/epub+zip')
    z.writestr('OEBPS/ch1.xhtml', '<html>' + 'chapter ' * 300 + '</html>')
save('a.epub', epub)
def jar(z):
    z.writestr('META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\n')
    z.writestr('app/Main.class', bytes(range(256)) * 8)
save('a.jar', jar)
def ipa(z):
    z.writestr('Payload/Game.app/Info.plist', '<plist/>' * 50)
    z.writestr('Payload/Game.app/Game', bytes(range(256)) * 8)
save('a.ipa', ipa)
# Written to a stream that cannot seek: every member's sizes follow its data in a descriptor.
class Stream(io.RawIOBase):
    def __init__(self): self.data = bytearray()
    def writable(self): return True
    def write(self, b): self.data += b; return len(b)
s = Stream()
with zipfile.ZipFile(s, 'w', D) as z:
    for i in range(2):
        with z.open(f'streamed{i}.txt', 'w') as f: f.write(('streamed %d ' % i).encode() * 400)
open(os.path.join(out, 'streamed.zip'), 'wb').write(bytes(s.data))
# A photo stored as it is: its start inside the member's data is no file of its own.
photo = open(os.path.join(out, 'photo.jpg'), 'rb').read()
def album(z):
    # Stored members without extra fields: the photo's data begins 1,024 bytes in.
    z.writestr(zipfile.ZipInfo('intro.txt'), 'x' * 946)
    z.writestr(zipfile.ZipInfo('photo.jpg'), photo)
save('album.zip', album)
)PY";

Bytes makeZip(const std::filesystem::path& dir, const char* name) { return readFile(dir / name); }

}  // namespace

TEST_F(CarveCaseTest, ZipArchivesAndDocumentsCarveWithTheirKind) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::filesystem::path made = dir / "made";
  std::filesystem::create_directories(made);
  // A JPEG the JPEG module carves: big enough for its minimum size, placed in the album at a
  // 512-byte boundary of the image so that matching records its start.
  setProp("File Modules/Images/JPEG/J.jpg", "min_image_dim", 0);
  testing_support::writeFile(made / "photo.jpg", deep_scan_test::smallJpeg(7, 3000));
  testing_support::writeFile(made / "make.py", kMakeZips);
  ASSERT_EQ(testing_support::runCommand("python3 '" + (made / "make.py").string() + "' '" +
                                        made.string() + "'"),
            0);
  auto file = [&](const char* name) { return makeZip(made, name); };
  const Bytes plain = file("plain.zip");
  ASSERT_GT(plain.size(), 100u);
  // Damaged copies: cut before its central directory; a central directory header whose
  // signature is broken; the end record's comment length running past the bound is as
  // good as a cut.
  const Bytes cut = plain.substr(0, plain.find("PK\x01\x02"));
  Bytes broken = plain;
  broken[broken.find("PK\x01\x02") + 3] = '\x09';
  // The album's photo starts on a block boundary, so matching records its start.
  const Bytes album = file("album.zip");
  ASSERT_EQ(album.find("\xFF\xD8"), 1024u);

  const std::vector<carve_layout::Case> cases = {
      {"plain zip", plain, "Archives/ZIP/A-00001.zip", 1},
      {"one member", file("single.zip"), "Archives/ZIP/notes.txt.zip", 1},
      {"docx", file("a.docx"), "Documents/Office/D-00001.docx", 1},
      {"docx with stored content types", file("stored.docx"), "Documents/Office/D-00002.docx", 1},
      {"docm", file("a.docm"), "Documents/Office/D-00003.docm", 1},
      {"xlsx", file("a.xlsx"), "Documents/Office/SS-00004.xlsx", 1},
      {"pptx", file("a.pptx"), "Documents/Office/PP-00005.pptx", 1},
      {"ppsx", file("a.ppsx"), "Documents/Office/PP-00006.ppsx", 1},
      {"odt", file("a.odt"), "Documents/OpenOffice/O-00001.odt", 1},
      {"epub", file("a.epub"), "Documents/eBooks/E-00001.epub", 1},
      {"jar", file("a.jar"), "Archives/Java Archive/J-00001.jar", 1},
      {"ipa", file("a.ipa"), "Applications/iPhone/Game.ipa", 1},
      // Numbered names count on past a file named after its member.
      {"data descriptors", file("streamed.zip"), "Archives/ZIP/A-00003.zip", 1},
      {"album with a stored photo", album, "Archives/ZIP/A-00004.zip", 1},
      {"cut zip", cut, nullptr, -1},
      {"broken central directory", broken, nullptr, -1},
      {"cut docx", file("a.docx").substr(0, file("a.docx").find("PK\x01\x02")), nullptr, -1},
      {"cut odt", file("a.odt").substr(0, file("a.odt").size() / 2), nullptr, -1},
  };
  for (const carve_layout::Carved& c : expectCarves("zips.img", cases))
    EXPECT_NE(c.path.rfind("Images/JPEG/", 0), 0u) << "the album's photo carved apart: " << c.path;
}

namespace {

// A compound-file writer: version 3, 512-byte sectors; the header, one allocation-table
// sector, the main stream's sectors and one directory sector holding the root (with the
// class identifier), the main stream and two small streams, or free entries when asked.
constexpr const char* kMakeCompound = R"PY(
import struct, sys, uuid
def compound(path, stream, clsid, size, free_entries=False):
    data = (b'compound document text ' * (size // 23 + 1))[:size]
    n = (len(data) + 511) // 512
    FREE, END, FATSECT = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
    fat = [FATSECT] + [i + 1 for i in range(1, n)] + [END, END]
    fat += [FREE] * (128 - len(fat))
    hdr = bytearray(512)
    hdr[0:8] = bytes.fromhex('D0CF11E0A1B11AE1')
    struct.pack_into('<HHHHH', hdr, 24, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into('<IIIIIIIII', hdr, 40, 0, 1, n + 1, 0, 4096, END, 0, END, 0)
    struct.pack_into('<I', hdr, 76, 0)
    for i in range(1, 109): struct.pack_into('<I', hdr, 76 + 4 * i, FREE)
    def entry(name, kind, left, right, child, start, size, cls=b'\0' * 16):
        e = bytearray(128); u = (name + '\0').encode('utf-16-le')
        e[0:len(u)] = u; struct.pack_into('<HBB', e, 64, len(u), kind, 1)
        struct.pack_into('<III', e, 68, left, right, child); e[80:96] = cls
        struct.pack_into('<IQ', e, 116, start, size); return bytes(e)
    entries = [entry('Root Entry', 5, FREE, FREE, 1, END, 0, uuid.UUID(clsid).bytes_le),
               entry(stream, 2, 2, 3, FREE, 1, len(data))]
    if free_entries:
        entries += [bytes(128), bytes(128)]
    else:
        entries += [entry('Data', 2, FREE, FREE, FREE, 0, 64), entry('1Table', 2, FREE, FREE, FREE, 0, 64)]
    body = struct.pack('<128I', *fat) + data.ljust(n * 512, b'\0') + b''.join(entries)
    open(path, 'wb').write(bytes(hdr) + body)
out = sys.argv[1]
compound(out + '/a.doc', 'WordDocument', '00020906-0000-0000-C000-000000000046', 9000)
compound(out + '/a.xls', 'Workbook', '00020820-0000-0000-C000-000000000046', 5000)
compound(out + '/free.doc', 'WordDocument', '00020906-0000-0000-C000-000000000046', 6000, True)
)PY";

}  // namespace

TEST_F(CarveCaseTest, CompoundDocumentsCarveByTheirTablesAndClass) {
  if (!testing_support::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::filesystem::path made = dir / "made";
  std::filesystem::create_directories(made);
  testing_support::writeFile(made / "make.py", kMakeCompound);
  ASSERT_EQ(testing_support::runCommand("python3 '" + (made / "make.py").string() + "' '" +
                                        made.string() + "'"),
            0);
  if (testing_support::haveProgram("file")) {
    // The writer's files are compound documents to an independent reader too.
    for (const auto& [name, what] : {std::pair{"a.doc", "Microsoft Word"}, {"a.xls", "Microsoft Excel"}}) {
      std::string kind;
      testing_support::runCommand("file -b '" + (made / name).string() + "'", &kind);
      EXPECT_TRUE(kind.find("CDFV2") != std::string::npos ||
                  kind.find("Composite Document File V2") != std::string::npos)
          << kind;
      EXPECT_NE(kind.find(what), std::string::npos) << kind;
    }
  }
  const Bytes doc = readFile(made / "a.doc"), xls = readFile(made / "a.xls");
  const Bytes freeEntries = readFile(made / "free.doc");
  ASSERT_GT(doc.size(), 9000u);
  // A copy cut inside its stream: the directory sector it names holds other bytes. A copy
  // whose sector shift is out of range has no size at all.
  const Bytes cut = doc.substr(0, 4096);
  Bytes badShift = xls;
  badShift[30] = 20;
  const std::vector<carve_layout::Case> cases = {
      {"doc", doc, "Documents/Office/D00001.doc", 0},
      {"xls", xls, "Documents/Office/D00002.xls", 0},
      {"cut doc", cut, nullptr, -1},
      {"bad sector shift", badShift, nullptr, -1},
  };
  expectCarves("compound.img", cases);
  // Free directory entries fail the directory walk: the file is kept with the size its
  // allocation table gives, flagged damaged.
  carve_layout::Layout l;
  const int64_t at = l.add(freeEntries);
  testing_support::writeFile(dir / "free.img", l.image);
  ScanContext* scan = deepScan(dir / "free.img");
  ASSERT_NE(scan, nullptr);
  const std::vector<carve_layout::Carved> freeFiles = carved(scan);
  const carve_layout::Carved* c = carve_layout::at(freeFiles, at);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->path, "Documents/Office/D00001.doc");
  EXPECT_EQ(c->size, int64_t(freeEntries.size()));
  EXPECT_EQ(c->flags, 2);
}

TEST_F(CarveCaseTest, CompressedStreamsEndExactlyWhereTheirDataEnds) {
  for (const char* tool : {"gzip", "bzip2"})
    if (!testing_support::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::filesystem::path made = dir / "made";
  std::filesystem::create_directories(made);
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the report\n";
  testing_support::writeFile(made / "report.txt", text);
  testing_support::writeFile(made / "short.txt", "a short note\n");
  // An iWork '08 Pages document's main part: XML naming its document element early on.
  std::string pages = "<?xml version=\"1.0\"?>\n<sl:document xmlns:sl=\"http://developer.apple.com/namespaces/sl\">";
  while (pages.size() < 3000) pages += "<sl:p>page text</sl:p>";
  pages += "</sl:document>\n";
  testing_support::writeFile(made / "index.xml", pages);
  auto run = [&](const std::string& command, const char* out) {
    EXPECT_EQ(testing_support::runCommand("cd '" + made.string() + "' && " + command), 0) << command;
    return readFile(made / out);
  };
  const Bytes named = run("gzip -c report.txt > report.gz", "report.gz");
  const Bytes unnamed = run("gzip -n -c report.txt > plain.gz", "plain.gz");
  const Bytes bz = run("bzip2 -c report.txt > report.bz2", "report.bz2");
  const Bytes tinyBz = run("bzip2 -c short.txt > short.bz2", "short.bz2");
  const Bytes iwork = run("gzip -n -c index.xml > index.xml.gz", "index.xml.gz");
  ASSERT_LT(tinyBz.size(), 512u);
  // Damaged copies: a gzip cut in its data and one with a flipped byte inside it (neither
  // inflates: each is kept only as damaged); a bzip2 stream without its end marker.
  const Bytes gzCut = unnamed.substr(0, unnamed.size() / 2);
  Bytes gzFlipped = unnamed;
  gzFlipped[gzFlipped.size() / 2] ^= 0x55;
  const Bytes bzCut = bz.substr(0, bz.size() - 12);
  expectCarves("compressed.img",
               {
                   {"gzip with its name", named, "Archives/ZIP/report.txt.gz", 1},
                   {"gzip", unnamed, "Archives/ZIP/Z-00002.gz", 1},
                   {"bzip2", bz, "Archives/ZIP/Z-00003.bz2", 1},
                   {"bzip2 inside one block", tinyBz, "Archives/ZIP/Z-00004.bz2", 1},
                   {"iWork Pages", iwork, "Documents/iWork/Pages/Untitled-00001.pages/index.xml.gz", 1},
                   {"cut gzip", gzCut, nullptr, -1},
                   {"gzip with a flipped byte", gzFlipped, nullptr, -1},
                   {"bzip2 without its end", bzCut, nullptr, -1},
               });
}

namespace {

Bytes prose(int words) {
  static const char* const kWords[] = {"recovery", "of", "the", "quarterly", "figures", "went",
                                       "well", "and", "nothing", "was", "lost", "today"};
  Bytes b;
  for (int i = 0; i < words; ++i) {
    b += kWords[(i * 7 + i / 3) % 12];
    b += (i % 13 == 12) ? ".\n" : " ";
  }
  return b;
}

}  // namespace

TEST_F(CarveCaseTest, TextsEndAtTheirTerminatorOrAtBytesThatCannotBeText) {
  // Plain text and PostScript are off by default; HTML and RTF are on.
  setProp("File Modules/Text/TXT/T.txt", "enabled", 1);
  setProp("File Modules/Text/Postscript/T.ps", "enabled", 1);
  const Bytes txt = prose(400) + "\n";
  // Editors end an RTF file with a line break after its closing brace.
  const Bytes rtf = "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}}\\f0\\fs24 " + prose(200) + " \\{braced\\} }\r\n";
  const Bytes html5 = "<!DOCTYPE html>\n<html><head><title>Report</title></head><body><p>" + prose(200) +
                      "</p></body></html>\n";
  const Bytes html = "<HTML><BODY>" + prose(150) + "</BODY></HTML>\r\n";
  const Bytes ps = "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n/Helvetica findfont 11 scalefont setfont\n" +
                   prose(120) + "\nshowpage\n%%EOF\n";
  // An RTF whose outermost brace closes before binary bytes ends right after the brace.
  const Bytes rtfThenBinary = "{\\rtf1 " + prose(150) + "}";
  // Damaged copies: an HTML file cut before its terminator and an RTF file whose text runs
  // into binary bytes are kept only as damaged; an HTML file of 512 bytes or less is none.
  const Bytes htmlCut = html5.substr(0, html5.size() - 40);
  Bytes rtfBroken = rtf;
  rtfBroken.replace(rtf.size() / 2, 4, "\x80\x81\x82\x83");
  const Bytes htmlShort = "<html><body>short page</body></html>\n";
  const std::vector<carve_layout::Case> cases = {
      {"plain text", txt, "Text/TXT/T00001.txt", 0},
      {"rtf", rtf, "Text/Rich Text/T00001.rtf", 1},
      {"html5", html5, "Text/HTML/T00001.htm", 1},
      {"html", html, "Text/HTML/T00002.htm", 1},
      {"postscript", ps, "Text/Postscript/T00001.ps", 1},
      {"rtf then binary", rtfThenBinary, "Text/Rich Text/T00002.rtf", 1, Bytes("\x01\x02\x03\xF0\xF1", 5)},
      {"cut html", htmlCut, nullptr, -1},
      {"rtf with binary inside", rtfBroken, nullptr, -1},
      {"short html", htmlShort, nullptr, -1},
      {"cut postscript", ps.substr(0, ps.size() - 12), nullptr, -1},
      {"cut rtf", rtf.substr(0, rtf.size() / 2), nullptr, -1},
  };
  expectCarves("texts.img", cases);
}

TEST_F(CarveCaseTest, SqliteDatabasesCarveByPageCountAndProbeTheirSchema) {
  if (!testing_support::haveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  const std::filesystem::path made = dir / "made";
  std::filesystem::create_directories(made);
  auto database = [&](const char* name, const std::string& sql) {
    const std::filesystem::path path = made / name;
    const std::filesystem::path script = made / (std::string(name) + ".sql");
    testing_support::writeFile(script, sql);
    EXPECT_EQ(testing_support::runCommand("sqlite3 '" + path.string() + "' < '" + script.string() + "'"), 0);
    return readFile(path);
  };
  const std::string rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) ";
  const Bytes plain = database("plain.db", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);" +
                                               rows + "INSERT INTO notes(body) SELECT 'note ' || i FROM n;");
  const Bytes quickbooks = database("qb.db", "CREATE TABLE schemaHistory(version INTEGER);"
                                             "INSERT INTO schemaHistory VALUES (60), (70);");
  const Bytes coreData = database("cd.db", "CREATE TABLE Z_PRIMARYKEY(Z_ENT INTEGER, Z_NAME TEXT);"
                                           "INSERT INTO Z_PRIMARYKEY VALUES (1, 'QBCCInfo'), (2, 'vehicles');");
  const Bytes mail = database("mail.db", "CREATE TABLE messages(id);CREATE TABLE recipients(id);"
                                         "CREATE TABLE subjects(id);");
  const Bytes contacts = database("ab.db", "CREATE TABLE ZABCDRECORD(Z_PK);CREATE TABLE ZABCDCONTACTINDEX(Z_PK);");
  // A QuickBooks schema whose every version costs milliseconds to compute (replaces over
  // strings of up to 800,000 bytes, 5,000 rows): its probe would run for minutes, so the
  // database is carved without its kind once the connection's budget is spent. The rows go
  // in under a cheap expression that the schema then trades for the slow one.
  const Bytes slow = database(
      "slow.db",
      "CREATE TABLE schemaHistory(id INTEGER PRIMARY KEY, n INTEGER, version INTEGER GENERATED ALWAYS AS"
      " (70 + min(0, n)) VIRTUAL);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5000)"
      " INSERT INTO schemaHistory(n) SELECT i FROM c;"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_schema SET sql = replace(sql, 'min(0, n)', 'min(0, length(replace(replace(replace("
      "printf(''%.*c'', 200000 + n, ''x''), ''x'', ''yy''), ''y'', ''zz''), ''z'', ''w'')))');");
  ASSERT_GT(plain.size(), 4096u);
  // Damaged copies: cut in half (its header counts pages the image no longer holds there),
  // and one whose page size is no power the format allows.
  const Bytes cut = plain.substr(0, plain.size() / 2);
  Bytes badPage = plain;
  badPage[16] = 0x03;
  badPage[17] = 0xE8;
  expectCarves("sqlite.img",
               {
                   {"plain database", plain, "Misc/Databases/SQLite/SQL00001.db", 1},
                   {"QuickBooks 2007", quickbooks, "Documents/QuickBooks/QuickBooks 2007/QB00001.qb2007", 1},
                   {"QuickBooks 2011", coreData, "Documents/QuickBooks/QuickBooks 2011/QB00001.qb2011", 1},
                   {"Mail envelope index", mail, "Misc/Databases/Mail Database/Envelope Index00001", 1},
                   {"Address Book", contacts, "Misc/Databases/Address Book/AB00001.abcddb", 1},
                   {"slow QuickBooks versions", slow, "Misc/Databases/SQLite/SQL00002.db", -1},
                   {"cut database", cut, nullptr, -1},
                   {"page size 1000", badPage, nullptr, -1},
               });
}
