// The deep-scan modules for Mac and application files, end to end: each real or built
// sample laid into an image between random bytes is carved with exactly its bytes, name and
// kind, and a truncated copy is handled as its format allows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_module.h"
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
import plistlib, sys, os, struct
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

# A bitmap from ImageMagick and an icon from icnsutils.
import subprocess
subprocess.run(['/usr/bin/convert', '-size', '40x30', 'gradient:red-blue', 'BMP3:' + os.path.join(out, 'picture.bmp')], check=True)
subprocess.run(['/usr/bin/convert', '-size', '32x32', 'gradient:green-yellow', 'PNG32:' + os.path.join(out, 'icon.png')], check=True)
subprocess.run(['png2icns', os.path.join(out, 'icon.icns'), os.path.join(out, 'icon.png')], check=True, stdout=subprocess.DEVNULL)

# A bare HFS+ volume from the fixtures' formatter, and the same volume behind an Apple
# partition map inside a sparse image whose two bands are stored last band first.
sys.path.insert(0, sys.argv[2])
import mkhfsplus
vol = os.path.join(out, 'volume.hfs')
mkhfsplus.make(vol, 1)
volume = open(vol, 'rb').read()
first = 64
disk = bytearray((first + len(volume) // 512) * 512)
disk[0:8] = struct.pack('>2sHI', b'ER', 512, len(disk) // 512)
def pm(block, start, count, name, kind):
    e = bytearray(512)
    e[0:16] = struct.pack('>2sHIII', b'PM', 0, 2, start, count)
    e[16:16 + len(name)] = name
    e[48:48 + len(kind)] = kind
    disk[block * 512:(block + 1) * 512] = e
pm(1, 1, 63, b'Apple', b'Apple_partition_map')
pm(2, first, len(volume) // 512, b'disk image', b'Apple_HFS')
disk[first * 512:] = volume
band = 2048 * 512
bands = [disk[i:i + band] for i in range(0, len(disk), band)]
bands = [b + bytes(band - len(b)) for b in bands]
order = list(range(len(bands)))[::-1]
head = bytearray(4096)
head[0:28] = struct.pack('>4sIIIIQ', b'sprs', 3, 2048, 0, 0, 0)
head[12:20] = struct.pack('>Q', len(disk) // 512)
for i, k in enumerate(order):
    head[64 + 4 * i:68 + 4 * i] = struct.pack('>I', k + 1)
put('disk.sparseimage', bytes(head) + b''.join(bands[k] for k in order))
)PY";

struct Sample {
  std::string file;    // the sample's file in the samples folder, or empty for bytes
  Bytes bytes;         // the sample's bytes (read from the file when one is named)
  std::string path;    // the expected catalog path, "" when no file may be carved
  int64_t size = -1;   // the expected carve size; -1: the sample's own size
  int64_t offset = 0;  // set when the image is laid out
  int64_t flags = -1;  // the expected complete (1) or damaged (2) flag; -1: not checked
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

void put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, '\0');
  write_be32(&b[at], v);
}

// A ".DS_Store" laid out as the Finder writes one: the root block at 2,048 with three block
// addresses (the last, 0x100C, a 4 KiB block at 4,096), its address table filling a whole
// 1 KiB unit, then the table of contents naming "DSDB".
Bytes dsStore() {
  Bytes b(8196, ' ');
  put32(b, 0, 1);
  b.replace(4, 4, "Bud1");
  put32(b, 8, 2048);
  put32(b, 12, 2048);
  put32(b, 16, 2048);
  put32(b, 2052, 3);
  put32(b, 2056, 0);
  put32(b, 2060, 0x0000080B);
  put32(b, 2064, 0x0000100C);
  put32(b, 2068, 0x00000805);
  for (size_t i = 2072; i < 3084; ++i) b[i] = '\0';
  put32(b, 3084, 1);
  b[3088] = 4;
  b.replace(3089, 4, "DSDB");
  put32(b, 3093, 3);
  return b;
}

// An HFS+ hot-file B-tree (no Debian tool writes one; built from the published B-tree layout):
// a 4 KiB header node whose user record carries the tree's tag, then one leaf node. The deep
// scan reaches it only through the HFS scanner's node recognition.
Bytes hotFilesTree() {
  Bytes b(8192, '\0');
  auto put16 = [&](size_t at, uint16_t v) { write_be16(&b[at], v); };
  b[8] = 1;        // header node, height 0
  put16(10, 3);    // three records
  put16(14, 1);    // depth
  put32(b, 16, 1);  // root
  put32(b, 20, 1);  // leaf records
  put32(b, 24, 1);  // first leaf
  put32(b, 28, 1);  // last leaf
  put16(32, 4096);  // node size
  put16(34, 516);   // longest key
  put32(b, 36, 2);  // total nodes
  put32(b, 46, 4096);
  b[50] = char(0x80);  // a user tree
  put32(b, 52, 6);
  put32(b, 120, 0xFF28FF26);
  b.replace(152, 26, "CLUSTERED HOT FILES B-TREE");
  put16(4094, 14);
  put16(4092, 120);
  put16(4090, 248);
  put16(4088, 4088);
  b[4096 + 8] = char(0xFF);  // the leaf: height 1, one record
  b[4096 + 9] = 1;
  put16(4096 + 10, 1);
  put16(4096 + 4094, 14);
  put16(4096 + 4092, 40);
  return b;
}

// StuffIt archives from their headers: classic (one entry) and 5 carry their length.
Bytes stuffIt(int kind, uint32_t length) {
  Bytes b(length, '\x33');
  if (kind == 1) {
    b.replace(0, 4, "SIT!");
    b[4] = 0, b[5] = 1;
    put32(b, 6, length);
    b.replace(10, 4, "rLau");
  } else if (kind == 2) {
    const Bytes text = "StuffIt (c)1997-2002 Aladdin Systems, Inc., http://www.aladdinsys.com/StuffIt/";
    b.replace(0, text.size(), text);
    b[80] = 0x1A, b[81] = 0, b[82] = 5, b[83] = 0x10;
    put32(b, 84, length);
    b[88] = b[89] = b[90] = 0;
  } else {
    b.replace(0, 10, "StuffIt!\xA1\x0A");
  }
  return b;
}

// A real resource fork: the first one on the classic Mac OS MFS floppy of the fixtures,
// found as the module would find it (its header at a block start, its map repeating it).
Bytes realResourceFork(const std::filesystem::path& dir) {
  const std::filesystem::path image =
      testing_support::gunzipFixture("real/mfsreader-mfs400K.dsk.gz", dir, "mfs.dsk");
  if (image.empty()) return {};
  const Bytes all = readFile(image);
  for (size_t at = 0; at + 16 <= all.size(); at += 512) {
    const uint32_t data = read_be32(&all[at]), map = read_be32(&all[at + 4]);
    const uint32_t dataLength = read_be32(&all[at + 8]), mapLength = read_be32(&all[at + 12]);
    if (data != 256 || data + dataLength != map || at + map + mapLength > all.size()) continue;
    if (all.compare(at + map, 16, all, at, 16) == 0) return all.substr(at, map + mapLength);
  }
  return {};
}

Bytes fixture(const std::string& name, const std::filesystem::path& dir) {
  const std::filesystem::path path =
      testing_support::gunzipFixture(name, dir, std::filesystem::path(name).stem().string());
  return path.empty() ? Bytes() : readFile(path);
}

// Two PEF containers, the second 16 bytes after the first one's last section: one file.
Bytes pefPair() {
  auto container = [](uint32_t lastEnd) {
    Bytes c(lastEnd, '\x4E');
    c.replace(0, 16, Bytes("Joy!peffpwpc\0\0\0\x01", 16));
    for (size_t i = 16; i < 40; ++i) c[i] = 0;
    c[33] = 2;  // two sections
    const uint32_t offsets[2] = {96, 1000}, lengths[2] = {800, lastEnd - 1000};
    for (int i = 0; i < 2; ++i) {
      const size_t at = 40 + 28 * size_t(i);
      for (size_t j = 0; j < 28; ++j) c[at + j] = 0;
      put32(c, at, 0xFFFFFFFF);
      put32(c, at + 16, lengths[i]);
      put32(c, at + 20, offsets[i]);
      c[at + 24] = uint8_t(i);
      c[at + 25] = 1;
    }
    return c;
  };
  return container(3000) + Bytes(16, '\0') + container(1500);
}

// A Panorama database: its length less 4, the name, the DESIGN marker, and a trailer.
Bytes panorama(const std::string& name, bool goodTrailer) {
  Bytes b(4000, '\x41');
  put32(b, 0, uint32_t(b.size() - 4));
  b[4] = 0;
  b[5] = char(name.size());
  b.replace(6, name.size(), name);
  const size_t marker = (10 + name.size() + 1) & ~size_t(1);
  b.replace(marker, 8, Bytes("\x01\x06" "DESIGN", 8));
  if (goodTrailer) b.replace(b.size() - 10, 10, Bytes("XTABS\0\0\0\0\0", 10));
  return b;
}

// A Quick Ceph Image Pro patient file: CR-separated fields, a data length in the table at
// 512, the data, and the end pattern.
Bytes quickCeph() {
  Bytes b(1024, '\0');
  const std::string text =
      "Doe\rA\rB\rC\rD\rE\rF\rG\rH\rceph\rK\rJane\rM\rN\r";
  b.replace(0, text.size(), text);
  put32(b, 440, 110);
  put32(b, 444, 111);
  for (uint32_t i = 128; i <= 252; ++i) put32(b, 4 * i, i);
  put32(b, 4 * 130, 2000);
  return b + Bytes(2000, '\x21') + Bytes("\0\0\0\xFF", 4);
}

// An ArchiCAD project: its name at 16, the table at 268 naming the end part, the end part.
Bytes archicadProject() {
  Bytes b(2112, '\x20');
  b.replace(0, 6, Bytes("MM\0\x56\0\0", 6));
  b.replace(16, 10, Bytes("House.pln\0", 10));
  b.replace(256, 4, "MlTl");
  put32(b, 268, 32);
  b.replace(272 + 4, 4, "ABCD");
  b.replace(288 + 4, 4, "EOPF");
  put32(b, 288 + 8, 2048);
  put32(b, 288 + 12, 64);
  b.replace(2048, 8, "MlBgEOPF");
  return b;
}

// An ArchiCAD library: the first record (type 469), the name list (455) with one entry, and
// the end record (-2).
Bytes archicadLibrary() {
  Bytes b(606, '\0');
  b[0] = 0x01, b[1] = 0x33, b[2] = char(0xBE);
  auto record = [&](size_t at, uint16_t type, uint32_t length) {
    b[at] = char(type >> 8), b[at + 1] = char(type);
    put32(b, at + 2, length);
  };
  record(88, 469, 300);
  b[350] = char(0xFF), b[351] = char(0xEB);
  record(394, 455, 200);
  const std::string name = "Doors Lib";
  put32(b, 394 + 128, 21);
  put32(b, 394 + 132, 1);
  const size_t list = 394 + 138;
  put32(b, list, uint32_t(6 + name.size()));
  put32(b, list + 4, uint32_t(name.size()));
  b.replace(list + 8, name.size(), name);
  b.replace(list + 8 + name.size(), 4, Bytes("MM\x01\x01", 4));
  record(600, 0xFFFE, 0);
  return b;
}

// A Logic X ProjectData file of 2,024 bytes.
Bytes logicProject() {
  Bytes b(2024, '\x11');
  b.replace(0, 4, Bytes("\x23\x47\xC0\xAB", 4));
  const uint32_t le[3] = {4, 0x80001, 2000};
  for (int i = 0; i < 3; ++i) write_le32(&b[8 + 4 * size_t(i)], le[i]);
  return b;
}

// An iPhoto 6 library: the version record, the table count, a data record, the table marker
// and the table numbered 1 to 3.
Bytes iphotoLibrary() {
  Bytes b;
  auto record = [&](const char* tag, uint32_t tagLength, const Bytes& body) {
    b += Bytes(tag, 4);
    Bytes length(4, '\0');
    write_be32(&length[0], tagLength);
    b += length + body;
  };
  record("dbVS", 4, Bytes("\0\0\0\x06", 4));
  record("dbCT", 4, Bytes("\0\0\0\x03", 4));
  record("dbAL", 100, Bytes(100, 'x'));
  record("dbTV", 0, "");
  const uint32_t lengths[3] = {10, 0, 20};
  for (uint32_t i = 0; i < 3; ++i) {
    Bytes head(8, '\0');
    write_be32(&head[0], i + 1);
    write_be32(&head[4], lengths[i]);
    b += head + Bytes(lengths[i], 'y');
  }
  return b;
}

// An InDesign document found by its master page: two pages, then a stream of 100 bytes (its
// length little-endian, as the byte-order flag says) ending the XMP packet: 12,288 bytes.
Bytes inDesign() {
  Bytes b(12288, '\x55');
  b.replace(0, 12, Bytes("\x06\x06\xED\xF5\xD8\x1D\x46\xE5\xBD\x31\xEF\xE7", 12));
  b[24] = 1;
  write_le32(&b[280], 2);
  write_le32(&b[8192 + 32], 100);
  b.replace(8192 + 100, 20, "<?xpacket end=\"w\"?>\n");
  return b;
}

// Norton file-system parts: a volume whose one extent ends at block 8, and a data file.
Bytes nortonPart(const char* kind, uint32_t blocks) {
  Bytes b(blocks ? blocks * 512 : 512, '\x66');
  b.replace(0, 12, Bytes("FS05\0\0\0\0", 8) + kind + "tp");
  for (size_t i = 72; i < 256; ++i) b[i] = 0;
  put32(b, 76, blocks);
  return b;
}

// An Entourage Signatures database of the older form: its table of block offsets (out of
// order) leads to known block codes.
Bytes entourageDatabase() {
  Bytes b(4096, '\x01');
  put32(b, 0, 3);
  put32(b, 4, 0);
  put32(b, 124, 4096);
  b.replace(256, 4, "TOC ");
  put32(b, 272, 2048);
  put32(b, 276, 1024);
  put32(b, 280, 0);
  b.replace(1024, 4, "dbHd");
  b.replace(2048, 4, "SSID");
  return b;
}

// An Entourage message-source record with 4 bytes of zero slack after it.
Bytes entourageMessage() {
  Bytes b(124, 'm');
  b.replace(0, 4, "MSrc");
  put32(b, 4, 124);
  put32(b, 8, 100);
  b[16] = 0;
  b.replace(20, 8, "Subject:");
  for (size_t i = 120; i < 124; ++i) b[i] = 0;
  return b;
}

// A keychain: its header states its length less 24.
Bytes keychain() {
  Bytes b(3000, '\x07');
  b.replace(0, 8, Bytes("kych\0\1\0\0", 8));
  put32(b, 20, 3000 - 24);
  return b;
}

// AddressBook data: a first chunk whose last 16 bytes restate its length and point at a
// 0x80 byte, and a second chunk.
Bytes addressBook() {
  Bytes b(1500, '\x30');
  b.replace(0, 4, Bytes("LJ\x1A\0", 4));
  put32(b, 4, 1000);
  put32(b, 1000 - 16 + 4, 1000 - 16);
  put32(b, 1000 - 16 + 12, 600);
  b[600] = char(0x80);
  b.replace(1000, 4, Bytes("JL\x0A\0", 4));
  put32(b, 1004, 500);
  return b;
}

class MacModulesTest : public DeepScanTest {
protected:
  // As at engine start, the HFS scanner registers before the built-in modules: it sizes
  // journals and reads catalogs for them.
  void SetUp() override {
    DeepScanTest::SetUp();
    reset();
    size_t count = 0;
    const fil_module_init_row* builtin = fm_builtin_module_rows(&count);
    std::vector<fil_module_init_row> rows = {{"hfs", hfs_init}};
    rows.insert(rows.end(), builtin, builtin + count);
    fil_module_init_steps steps{nullptr, cbr_init, rows.data(), rows.size()};
    ASSERT_TRUE(fil_modules_init(&steps));
  }

  std::filesystem::path samples() {
    const std::filesystem::path folder = dir / "samples";
    std::filesystem::create_directories(folder);
    const std::filesystem::path script = dir / "samples.py";
    testing_support::writeFile(script, kPythonSamples);
    const std::filesystem::path tools = testing_support::fixturesDir() / "tools";
    EXPECT_EQ(testing_support::runCommand("python3 '" + script.string() + "' '" +
                                          folder.string() + "' '" + tools.string() + "'"),
              0);
    return folder;
  }
};

TEST_F(MacModulesTest, EachSampleIsCarvedWithItsBytesNameAndKind) {
  const std::filesystem::path folder = samples();
  const Bytes fork = realResourceFork(dir.path());
  REQUIRE_FIXTURE(!fork.empty(), "real/mfsreader-mfs400K.dsk.gz");
  std::vector<Sample> table = {
      {"generic.bplist", {}, "Misc/BPLIST/B00001.plist"},
      {"page.bplist", {}, "Documents/Web Archive/B00001.webarchive"},
      {"settings.plist", {}, "Text/XML Property List/P00001.plist"},
      {"catalog.xml", {}, "Text/XML/X00001.xml"},
      {"", fixture("images/floppy-udif-zlib.dmg.gz", dir.path()), "Archives/DMG/D-00001.dmg"},
      {"", fixture("images/floppy-udif-bzip2.dmg.gz", dir.path()), "Archives/DMG/D-00002.dmg"},
      {"", fixture("images/floppy-udif-raw.dmg.gz", dir.path()), "Archives/DMG/D-00003.dmg"},
      {"", fixture("real/dfvfs-hfsplus_zlib.dmg.gz", dir.path()), "Archives/DMG/D-00004.dmg"},
      {"disk.sparseimage", {}, "Archives/DMG/D-00005.sparseimage"},
      {"volume.hfs", {}, "Archives/DMG/D-00006.dmg"},
      {"", dsStore(), "Misc/ETC/.DS_Store-00001"},
      {"", hotFilesTree(), "Misc/ETC/.hotfiles.btree-00002"},
      {"", fork, "Misc/RSRC/R-00001.rsrc"},
      {"", stuffIt(1, 3000), "Archives/SIT/S-00001.sit"},
      {"", stuffIt(2, 5000), "Archives/SIT/S-00002.sit"},
      {"", stuffIt(3, 2000), "Archives/SIT/S-00003.sitx", -2},
      {"", pefPair(), "Misc/PEF/P-00001.pef"},
      {"", panorama("Clinic", true), "Documents/PanoramaDB/Clinic", -1, 0, 1},
      {"", panorama("Ledger", false), "Documents/PanoramaDB/Ledger", -1, 0, 2},
      {"", quickCeph(), "Documents/QuickCeph/Doe, Jane.ceph", -1, 0, 1},
      {"", archicadProject(), "Documents/ArchiCAD/House.pln", -1, 0, 1},
      {"", archicadLibrary(), "Documents/ArchiCAD/Doors Lib", -1, 0, 1},
      {"", logicProject(), "Audio/Logic X/ProjectData-00001"},
      {"", iphotoLibrary(), "Misc/Databases/iPhoto Library/iPhoto 6/Library600001.iPhoto"},
      {"", inDesign(), "Documents/INDD/InDesign00001.indd"},
      {"", nortonPart("VS", 8), "Misc/Norton/Norton FS Volume-00001"},
      {"", nortonPart("UN", 0), "Misc/Norton/Norton FS Data-00002", 0},
      {"", entourageDatabase(), "Mail/Entourage/Signatures-00001", -1, 0, 1},
      {"", entourageMessage(), "Mail/Entourage/E00002.eml", 120, 0, 1},
      {"", keychain(), "Misc/MISC/login-00001.keychain"},
      {"picture.bmp", {}, "Images/BMP/B-00001.bmp"},
      {"", addressBook(), "Documents/AddressBook/AddressBook-00001.data"},
      {"icon.icns", {}, "Images/ICNS/Icon-00001.icns"},
  };
  for (Sample& s : table) {
    if (!s.file.empty()) s.bytes = readFile(folder / s.file);
    ASSERT_FALSE(s.bytes.empty()) << s.file;
  }
  table.push_back({"", table[1].bytes, "Documents/Web Archive/B00002.webarchive"});
  // Truncated copies, each followed by a whole sample that bounds it: a binary list without
  // its trailer is no file; an XML document whose root never closes runs to the next start.
  ASSERT_EQ(table.size(), 34u);
  const Bytes cutList = table[0].bytes.substr(0, table[0].bytes.size() / 2);
  const Bytes cutXml = table[2].bytes.substr(0, table[2].bytes.size() / 2);
  table.push_back({"", cutList, ""});
  table.push_back({"", table[1].bytes, "Documents/Web Archive/B00003.webarchive"});
  table.push_back({"", cutXml, "Text/XML Property List/P00002.plist", -2});
  table.push_back({"", table[3].bytes, "Text/XML/X00002.xml"});
  // An image cut before its trailer, a folder-settings file cut before its table of
  // contents and a resource fork cut before its map are no files.
  table.push_back({"", table[4].bytes.substr(0, table[4].bytes.size() / 2), ""});
  table.push_back({"", table[10].bytes.substr(0, 3000), ""});
  table.push_back({"", table[12].bytes.substr(0, 1024), ""});

  // Quick Ceph entries are off by default.
  setProp("File Modules/Documents/QuickCeph/QCPro.qc", "enabled", 1);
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
    if (s.flags >= 0) EXPECT_EQ(it->flags, s.flags);
  }
  for (const Carved& c : files) {
    EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                            [&](const Sample& s) { return s.offset == c.start; }))
        << "unexpected " << c.path << " at " << c.start;
  }
}

// A trailer search does not read again what the search from an earlier start read, and
// still answers as a search of its own: copies cut before their trailers, whose searches
// run into a later image's trailer or into none, leave the images after them whole, and an
// image whose trailer is cut by the medium's end is no file.
TEST_F(MacModulesTest, ImagesEndedByTheirTrailerAreFoundAfterCutCopies) {
  const Bytes zlib = fixture("images/floppy-udif-zlib.dmg.gz", dir.path());
  const Bytes bzip2 = fixture("images/floppy-udif-bzip2.dmg.gz", dir.path());
  const Bytes raw = fixture("images/floppy-udif-raw.dmg.gz", dir.path());
  ASSERT_FALSE(zlib.empty() || bzip2.empty() || raw.empty());
  auto cut = [](const Bytes& b) { return b.substr(0, b.size() / 2); };
  struct Piece {
    Bytes bytes;
    bool carved;  // carved whole, with exactly its bytes
  };
  struct Row {
    const char* label;
    std::vector<Piece> pieces;
    bool gapAfter;  // random bytes after the last piece
  };
  const std::vector<Row> rows = {
      {"trailer past cut copies", {{cut(zlib), false}, {cut(bzip2), false}, {zlib, true}, {bzip2, true}}, true},
      {"no trailer", {{cut(zlib), false}, {cut(raw), false}, {cut(bzip2), false}}, true},
      {"trailer cut by the medium's end", {{cut(zlib), false}, {raw.substr(0, raw.size() - 500), false}}, false},
      // The medium ends inside a sector, right after the trailer: its last partial sector
      // is scanned too.
      {"trailer in the medium's partial last sector", {{cut(bzip2), false}, {zlib, true}}, false},
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.label);
    Image layout(40 + uint32_t(r));
    std::vector<int64_t> at;
    for (const Piece& p : row.pieces) at.push_back(layout.add(p.bytes));
    if (row.gapAfter) layout.gap();
    if (!row.gapAfter && row.pieces.back().carved) ASSERT_NE(layout.image.size() % 512, 0u);
    const std::filesystem::path image = dir / ("trailer-" + std::to_string(r) + ".img");
    testing_support::writeFile(image, layout.image);
    ScanContext* scan = deepScan(image);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(readFile(image), layout.image) << "the scan changed its source";
    std::vector<Carved> images;
    for (const Carved& c : carved(scan))
      if (c.path.rfind("Archives/DMG/", 0) == 0) images.push_back(c);
    size_t expected = 0;
    for (size_t i = 0; i < row.pieces.size(); ++i) {
      if (!row.pieces[i].carved) continue;
      ++expected;
      auto it = std::find_if(images.begin(), images.end(), [&](const Carved& c) { return c.start == at[i]; });
      if (it == images.end()) {
        ADD_FAILURE() << "piece " << i << " at " << at[i] << " was not carved";
        continue;
      }
      EXPECT_EQ(bytesOf(image.string(), *it), row.pieces[i].bytes) << "piece " << i;
    }
    EXPECT_EQ(images.size(), expected);
    for (const Carved& c : images) EXPECT_LE(c.start + c.size, int64_t(layout.image.size())) << c.path;
  }
}

// The journal of the journaled HFS+ fixture is found by its header and sized by the HFS
// scanner's journal reader: it ends where the journal info block says.
TEST_F(MacModulesTest, AnHfsPlusJournalIsSizedByItsInfoBlock) {
  const std::filesystem::path image =
      testing_support::gunzipFixture("images/hfsplus.img.gz", dir.path(), "hfsplus.img");
  REQUIRE_FIXTURE(!image.empty(), "images/hfsplus.img.gz");
  const Bytes all = readFile(image);
  ASSERT_GT(all.size(), 4096u);
  const int64_t blockSize = read_be32(&all[1024 + 40]);
  const int64_t info = int64_t(read_be32(&all[1024 + 12])) * blockSize;
  ASSERT_LT(size_t(info + 52), all.size());
  const int64_t journal = int64_t(read_be64(&all[size_t(info) + 36]));
  const int64_t size = int64_t(read_be64(&all[size_t(info) + 44]));
  ASSERT_EQ(all.compare(size_t(journal), 4, "xLNJ"), 0);

  ScanContext* scan = deepScan(image);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(readFile(image), all) << "the scan changed its source";
  const std::vector<Carved> files = carved(scan);
  auto it = std::find_if(files.begin(), files.end(),
                         [&](const Carved& c) { return c.start == journal; });
  ASSERT_NE(it, files.end());
  EXPECT_EQ(it->path, "Misc/ETC/.journal-00001");
  EXPECT_EQ(it->size, size);
}

// Truncated copies of the application formats, each cut in half and followed at once by a
// whole file with a strong start, are handled as their formats say: a format whose header
// states its length is carved to that length (the cut is not visible to it); one whose
// structure is walked is dropped or, when it ends where the next file starts, kept as
// damaged. The file after the cut copy is still carved with exactly its bytes, except after
// a Logic X project, whose stated length also fences out the starts inside it. A name taken
// from a file's contents keeps no path separator.
TEST_F(MacModulesTest, TruncatedCopiesAreHandledAsTheirFormatsSay) {
  constexpr int64_t kNone = -1, kToNextFile = -2, kUnchecked = -3;
  struct Row {
    const char* label;
    Bytes bytes;
    int64_t size;       // the cut copy's carve size, or one of the marks above
    int64_t flags;      // its complete (1) or damaged (2) flag; -1: not checked
    bool nextIsKept;
  };
  const std::vector<Row> rows = {
      {"StuffIt", stuffIt(1, 3000), 3000, -1, true},
      {"StuffIt 5", stuffIt(2, 5000), 5000, -1, true},
      // The first container's sections end at 3,000; the second one lies past the cut.
      {"PEF", pefPair(), 3000, -1, true},
      {"Panorama", panorama("Clinic", true), 4000, 2, true},
      // Its end pattern is searched up to the next start of a kind it cannot hold.
      {"Quick Ceph", quickCeph(), kUnchecked, -1, true},
      {"ArchiCAD project", archicadProject(), kToNextFile, 2, true},
      {"ArchiCAD library", archicadLibrary(), kNone, -1, true},
      {"Logic X", logicProject(), 2024, -1, false},
      {"iPhoto 6", iphotoLibrary(), kNone, -1, true},
      {"InDesign", inDesign(), kNone, -1, true},
      {"Norton volume", nortonPart("VS", 8), 4096, -1, true},
      {"Entourage", entourageDatabase(), 4096, -1, true},
      {"keychain", keychain(), 3000, -1, true},
      {"AddressBook", addressBook(), kNone, -1, true},
      {".DS_Store", dsStore(), 8196, -1, true},
      {"hot files", hotFilesTree(), 8192, -1, true},
  };
  setProp("File Modules/Documents/QuickCeph/QCPro.qc", "enabled", 1);
  setProp("File Modules/Images/JPEG/J.jpg", "min_image_dim", 0);
  const Bytes after = deep_scan_test::smallJpeg(5, 6000);
  Image layout(35);
  std::vector<int64_t> cutAt, afterAt;
  for (const Row& r : rows) {
    cutAt.push_back(layout.add(r.bytes.substr(0, r.bytes.size() / 2)));
    layout.image.resize((layout.image.size() + 511) / 512 * 512, '\0');
    afterAt.push_back(int64_t(layout.image.size()));
    layout.image += after;
  }
  // A database whose name holds a path separator.
  const int64_t namedAt = layout.add(panorama("Q1/Q2", true));
  layout.gap();
  const std::filesystem::path image = dir / "cut.img";
  testing_support::writeFile(image, layout.image);
  int status = -99;
  ScanContext* scan = deepScan(image, &status);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(image), layout.image) << "the scan changed its source";
  const std::vector<Carved> files = carved(scan);
  auto at = [&](int64_t start) -> const Carved* {
    auto it = std::find_if(files.begin(), files.end(), [&](const Carved& c) { return c.start == start; });
    return it == files.end() ? nullptr : &*it;
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.label);
    const Carved* cut = at(cutAt[i]);
    if (r.size == kNone) {
      EXPECT_EQ(cut, nullptr) << cut->path;
    } else if (cut == nullptr) {
      ADD_FAILURE() << "the cut copy was not carved";
    } else {
      if (r.size == kToNextFile) EXPECT_EQ(cut->size, afterAt[i] - cutAt[i]);
      if (r.size >= 0) EXPECT_EQ(cut->size, r.size);
      if (r.flags >= 0) EXPECT_EQ(cut->flags, r.flags);
    }
    const Carved* next = at(afterAt[i]);
    if (!r.nextIsKept) {
      EXPECT_EQ(next, nullptr);
      continue;
    }
    ASSERT_NE(next, nullptr) << "the file after the cut copy was lost";
    EXPECT_EQ(next->size, int64_t(after.size())) << next->path;
    EXPECT_EQ(bytesOf(image.string(), *next), after);
  }
  for (const Carved& c : files) EXPECT_LE(c.start + c.size, int64_t(layout.image.size())) << c.path;
  const Carved* named = at(namedAt);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->path, "Documents/PanoramaDB/Q1#2FQ2");
}

}  // namespace
