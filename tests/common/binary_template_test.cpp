// Binary templates: the field functions' values and errors over small byte strings, the
// sandbox (no system access, an endless loop ends, memory is capped), 64-bit offsets, and
// every built-in template over its structure in the fixtures, checked against the answer
// keys and what sleuthkit's mmls and fsstat read from the same images.
#include "common/binary_template.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/byte_stream.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

using NV::BinaryTemplate;
using Section = BinaryTemplate::Section;

// A stream over a copy of some bytes.
struct MemoryStream {
  explicit MemoryStream(const std::string& bytes) : buffer(bytes.data(), bytes.size()) {
    stream = std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead);
  }
  NV::Buffer buffer;
  std::shared_ptr<NV::ByteStream> stream;
};

std::string loadError(const std::string& script) {
  try {
    BinaryTemplate t(script);
  } catch (const std::string& error) {
    return error;
  }
  return {};
}

// The node at a "/"-separated path of names below root (the first of equal names).
const Section* find(const Section* root, const std::string& path) {
  size_t start = 0;
  while (root && start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos
                                                                           : slash - start);
    const Section* next = nullptr;
    for (const auto& child : root->children)
      if (child->name == name) { next = child.get(); break; }
    root = next;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return root;
}

std::string value(const Section* root, const std::string& path) {
  const Section* s = find(root, path);
  return s ? s->value : "<missing " + path + ">";
}

// Applies a script over bytes; returns the root and the error text.
std::shared_ptr<Section> applyTo(const std::string& script, const std::string& bytes,
                                 std::string* error) {
  BinaryTemplate t(script);
  MemoryStream m(bytes);
  return t.apply(m.stream, error);
}

TEST(BinaryTemplate, LoadRefusals) {
  const std::string noName = "Script must supply a template name via the template() function.";
  struct Case { const char* script; std::string expected; };
  const Case cases[] = {
      {"template('')", noName},
      {"x = 1", noName},
      {"uint8('a')\ntemplate('t')", "template() must be the first function called."},
      {"template('t')\ntemplate('u')", "template() can only be called once."},
      {"template('t')\nuint8('a', 2)", "Incorrect number of arguments specified for uint8."},
      {"template('t')\nchar('a', 0)", "Invalid count '0'"},
      {"template('t')\nhex('a', -3.5)", "Invalid count '-3'"},
      {"template('t')\nchar('a', 1e12)", "is too large"},
      {"template('t')\nendian('middle')", "Unknown endian 'middle'"},
      {"template('t')\nbeginSection()", "beginSection() can only take 1 argument."},
      {"template('t')\nbeginSection('a', 'b')", "beginSection() can only take 1 argument."},
      {"template('t')\nendSection(1)", "endSection() cannot take any arguments."},
      {"template('t')\nuint8({})", "bad argument #1 to 'uint8'"},
      {"template('t'", "expected near <eof>"},
  };
  for (const Case& c : cases) {
    const std::string error = loadError(c.script);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.script << " -> " << error;
  }
  // The position prefix quotes the script's first line and the failing line.
  EXPECT_NE(loadError("template('t')\n\nuint8('a', 2)").find(":3: "), std::string::npos);
  // endian may come before template; a load with it succeeds and keeps the name.
  BinaryTemplate t("endian('little')\ntemplate('Little One')\nuint32('x')");
  EXPECT_EQ(t.name(), "Little One");
}

TEST(BinaryTemplate, FieldValues) {
  struct Case { const char* body; std::string bytes; std::string expected; uint64_t size; };
  // "Name" in big-endian UTF-16, padded with NUL code units to 36 units.
  const std::string name = std::string("\0N\0a\0m\0e", 8) + std::string(64, '\0');
  const Case cases[] = {
      {"hex('f')", "\x80", "0x80", 1},
      {"hex('f', 2)", "\x55\xAA", "0x55AA", 2},
      {"char('f', 2.9)", "ABC", "AB", 2},
      {"uint32('f')", std::string("\0\0\1\0", 4), "256", 4},
      {"endian('little')\nuint32('f')", std::string("\0\0\1\0", 4), "65536", 4},
      {"int8('f')", std::string(1, '\0'), "0", 1},
      {"int8('f')", "\xFF", "-1", 1},
      {"int16('f')", std::string("\x80\x00", 2), "-32768", 2},
      {"int64('f')", std::string(8, '\xFF'), "-1", 8},
      {"uint64('f')", std::string(8, '\xFF'), "18446744073709551615", 8},
      {"endian('little')\nint32('f')", "\xFE\xFF\xFF\xFF", "-2", 4},
      {"macdatetime('f')", "\xE5\x7B\x3A\x80", "3850058368", 4},
      {"fourcc('f')", std::string("\x48\x2B\x00\x04", 4), "H+  ", 4},
      {"utf16('f', 36)", name, "Name", 72},
      {"endian('little')\nutf16('f', 2)", std::string("\xFC\0Z\0", 4), "\xC3\xBCZ", 4},
      {"char('f', 3)", std::string("a\0b", 3), std::string("a\0b", 3), 3},
  };
  for (const Case& c : cases) {
    std::string error;
    auto root = applyTo(std::string("template('t')\n") + c.body, c.bytes, &error);
    ASSERT_EQ(error, "") << c.body;
    ASSERT_EQ(root->children.size(), 1u) << c.body;
    EXPECT_EQ(root->children[0]->value, c.expected) << c.body;
    EXPECT_EQ(root->children[0]->size, c.size) << c.body;
  }
}

TEST(BinaryTemplate, SectionsSpansAndFailures) {
  std::string error;
  // Nested sections: the outer span covers its field and the inner section.
  auto root = applyTo(
      "template('t')\nuint8('a')\nbeginSection('outer')\nuint16('b')\n"
      "beginSection('inner')\nuint32('c')\nendSection()\nendSection()\nbeginSection('empty')\n"
      "endSection()",
      std::string(16, '\1'), &error);
  ASSERT_EQ(error, "");
  const Section* outer = find(root.get(), "outer");
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->offset, 1u);
  EXPECT_EQ(outer->size, 6u);
  EXPECT_EQ(find(root.get(), "outer/inner")->offset, 3u);
  EXPECT_EQ(find(root.get(), "outer/inner")->size, 4u);
  EXPECT_EQ(find(root.get(), "empty")->offset, 7u);
  EXPECT_EQ(find(root.get(), "empty")->size, 0u);
  EXPECT_EQ(root->size, 7u);

  // Sections left open: only the innermost is closed at the end.
  root = applyTo("template('t')\nbeginSection('a')\nuint8('x')\nbeginSection('b')\nuint8('y')",
                 "\1\2", &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(find(root.get(), "a/b")->offset, 1u);
  EXPECT_EQ(find(root.get(), "a/b")->size, 1u);
  EXPECT_EQ(find(root.get(), "a")->size, 0u);

  // A field crossing the end: the full byte count in the error, earlier fields kept.
  root = applyTo("template('t')\nuint8('a')\nuint32('b')", "\1\2\3", &error);
  EXPECT_NE(error.find("Can't read 4 bytes."), std::string::npos) << error;
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(root->children[0]->value, "1");

  root = applyTo("template('t')\nbeginSection('a')\nendSection()\nendSection()", "", &error);
  EXPECT_NE(error.find("endSection() called too many times"), std::string::npos) << error;

  // Runs do not leak into each other: each starts at offset 0 with big-endian order.
  BinaryTemplate t("template('t')\nn = (n or 0) + 1\nuint16('v')\nendian('little')");
  MemoryStream m(std::string("\1\0", 2));
  EXPECT_EQ(t.apply(m.stream, &error)->children[0]->value, "256");
  EXPECT_EQ(t.apply(m.stream, &error)->children[0]->value, "256");
}

TEST(BinaryTemplate, SandboxStopsWhatATemplateMustNotDo) {
  struct Case { const char* body; const char* expected; };
  const Case cases[] = {
      {"while true do end", "instruction budget"},
      {"local function f() return f() + 1 end\nf()", "not enough memory"},
      {"os.execute('touch /tmp/should-not-exist')", "global 'os'"},
      {"io.open('/etc/passwd')", "global 'io'"},
      {"require('os')", "global 'require'"},
      {"load(string.char(27) .. 'Lua')()", "global 'load'"},
      {"dofile('/etc/passwd')", "global 'dofile'"},
      {"debug.sethook()", "global 'debug'"},
      {"string.dump(print)", "field 'dump'"},
      {"local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1000) .. i end", "not enough memory"},
      {"x = string.rep('x', 1 << 30)", "not enough memory"},
      // The load run reads nothing, so only the budget ends this one there.
      {"while true do uint8('b') end", "instruction budget"},
  };
  for (const Case& c : cases) {
    // Load runs the script too (without data), so a body's failure shows at load already;
    // applying gives the same error with the stream present.
    const std::string error = loadError(std::string("template('t')\n") + c.body);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.body << " -> " << error;
  }
  // A coroutine does not escape the budget either.
  EXPECT_NE(loadError("template('t')\nlocal co = coroutine.wrap(function() while true do end end)\n"
                      "co()")
                .find("instruction budget"),
            std::string::npos);
  // After a failure the template stays usable: its state is not left broken.
  BinaryTemplate t("template('t')\nif stop then while true do end end\nuint8('a')");
  MemoryStream m("\7");
  std::string error;
  auto root = t.apply(m.stream, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(root->children.at(0)->value, "7");
}

// A stream of 6 GiB whose every byte is the low byte of its offset divided by 4096.
class LargeStream : public NV::ByteStream {
protected:
  uint64_t _length() override { return uint64_t(6) << 30; }
  bool _seek(uint64_t position) override { at_ = position; return position <= _length(); }
  int32_t _read(void* destination, uint32_t count) override {
    const uint64_t n = std::min<uint64_t>(count, _length() - at_);
    for (uint64_t i = 0; i < n; ++i) static_cast<uint8_t*>(destination)[i] = uint8_t((at_ + i) >> 12);
    at_ += n;
    return int32_t(n);
  }
  int32_t _write(const void*, uint32_t, uint64_t*) override { return -1; }
  uint64_t at_ = 0;
};

TEST(BinaryTemplate, OffsetsPastFourGiB) {
  auto stream = std::make_shared<LargeStream>();
  ASSERT_TRUE(stream->open(NV::ByteStream::kModeRead));
  BinaryTemplate t("template('t')\nbeginSection('s')\nuint8('a')\nuint16('b')\nendSection()");
  const uint64_t start = (uint64_t(5) << 30) + 4095;
  std::string error;
  auto root = t.apply(stream, &error, start);
  ASSERT_EQ(error, "");
  const Section* s = find(root.get(), "s");
  EXPECT_EQ(s->offset, start);
  EXPECT_EQ(s->size, 3u);
  EXPECT_EQ(find(root.get(), "s/b")->offset, start + 1);
  EXPECT_EQ(find(root.get(), "s/a")->value, std::to_string(((start) >> 12) & 0xFF));
  // Near the end of the stream a read that crosses it fails cleanly.
  root = t.apply(stream, &error, (uint64_t(6) << 30) - 2);
  EXPECT_NE(error.find("Can't read 2 bytes."), std::string::npos) << error;
  EXPECT_EQ(find(root.get(), "s/a")->offset, (uint64_t(6) << 30) - 2);
}

// ---- The built-in templates over the fixtures ----

class BuiltinTemplates : public ::testing::Test {
protected:
  static std::string script(const std::string& file) {
    return testing_support::readFile(testing_support::sourceDir() / "qt/hexview/templates" / file);
  }
  // Applies a built-in template at an offset of an unpacked fixture; the image's bytes
  // are checked unchanged at the end of each test.
  std::shared_ptr<Section> apply(const std::string& fixture, const std::string& file,
                                 uint64_t offset, const std::string& expectedName) {
    std::filesystem::path& image = images_[fixture];
    if (image.empty()) {
      image = testing_support::gunzipFixture("images/" + fixture + ".img.gz", dir_.path(),
                                             fixture + ".img");
      if (image.empty()) return nullptr;
      digests_[fixture] = testing_support::sha256OfFile(image);
    }
    BinaryTemplate t(script(file));
    EXPECT_EQ(t.name(), expectedName);
    auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(image.string()));
    EXPECT_TRUE(stream->open(NV::ByteStream::kModeRead));
    std::string error;
    auto root = t.apply(stream, &error, offset);
    EXPECT_EQ(error, "") << file;
    return root;
  }
  void TearDown() override {
    for (const auto& [fixture, image] : images_)
      EXPECT_EQ(testing_support::sha256OfFile(image), digests_[fixture]) << fixture;
  }
  testing_support::TempDir dir_;
  std::map<std::string, std::filesystem::path> images_;
  std::map<std::string, std::string> digests_;
};

// The bytes of a GUID written as text (mixed-endian as GPT stores it) as a hex field shows them.
std::string guidHex(const std::string& text) {
  std::string h;
  for (char c : text)
    if (c != '-') h.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  auto swap = [&](size_t at, size_t bytes) {
    std::string part = h.substr(at, 2 * bytes), out;
    for (size_t i = bytes; i-- > 0;) out += part.substr(2 * i, 2);
    h.replace(at, 2 * bytes, out);
  };
  swap(0, 4); swap(8, 2); swap(12, 2);
  return "0x" + h;
}

TEST_F(BuiltinTemplates, MasterBootRecordOfDiskMbr) {
  // mmls: Win95 FAT32 (0x0c) 2048 + 73728, NTFS (0x07) 75776 + 49152; the key: first active.
  auto root = apply("disk-mbr", "MBR.lua", 0, "Master Boot Record");
  REQUIRE_FIXTURE(root, "images/disk-mbr.img.gz");
  const char* expected[][4] = {{"12", "2048", "73728", "0x80"}, {"7", "75776", "49152", "0x00"},
                               {"0", "0", "0", "0x00"}, {"0", "0", "0", "0x00"}};
  for (int i = 0; i < 4; ++i) {
    const std::string p = "Partition " + std::to_string(i + 1) + "/";
    EXPECT_EQ(value(root.get(), p + "Partition Type"), expected[i][0]);
    EXPECT_EQ(value(root.get(), p + "First Sector LBA"), expected[i][1]);
    EXPECT_EQ(value(root.get(), p + "Num Sectors"), expected[i][2]);
    EXPECT_EQ(value(root.get(), p + "Status"), expected[i][3]);
    EXPECT_EQ(find(root.get(), p.substr(0, p.size() - 1))->offset, 446u + 16u * i);
    EXPECT_EQ(find(root.get(), p.substr(0, p.size() - 1))->size, 16u);
  }
  EXPECT_EQ(value(root.get(), "Signature"), "0x55AA");
  EXPECT_EQ(root->size, 512u);
}

TEST_F(BuiltinTemplates, GuidPartitionTableOfDiskGpt) {
  auto header = apply("disk-gpt", "GPTHeader.lua", 512, "GUID Partition Table Header");
  REQUIRE_FIXTURE(header, "images/disk-gpt.img.gz");
  EXPECT_EQ(value(header.get(), "Signature"), "0x4546492050415254");  // "EFI PART"
  EXPECT_EQ(value(header.get(), "Header Size"), "92");
  EXPECT_EQ(value(header.get(), "Current LBA"), "1");
  EXPECT_EQ(value(header.get(), "Backup LBA"), "69631");  // the disk's last sector
  EXPECT_EQ(value(header.get(), "First Usable LBA"), "2048");
  EXPECT_EQ(value(header.get(), "Partitions LBA"), "2");
  EXPECT_EQ(value(header.get(), "Partition Entry Size"), "128");
  EXPECT_EQ(value(header.get(), "Disk GUID"), guidHex("00000001-0000-4000-8000-000000001EEF"));
  EXPECT_EQ(header->offset, 512u);
  EXPECT_EQ(header->size, 92u);

  // The key and mmls: "Shared data" 2048-34815 (basic data), "Mac Daten ü" 34816-67583 (HFS+).
  auto entries = apply("disk-gpt", "GPTEntry.lua", 1024, "GUID Partition Table Entry");
  struct Row { const char* name; const char* first; const char* last; const char* type; const char* guid; };
  const Row rows[] = {
      {"Shared data", "2048", "34815", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
       "00000001-0001-4000-8000-000000001EF0"},
      {"Mac Daten \xC3\xBC", "34816", "67583", "48465300-0000-11AA-AA11-00306543ECAC",
       "00000001-0002-4000-8000-000000001EF1"},
  };
  for (int i = 0; i < 2; ++i) {
    const std::string p = "Partition " + std::to_string(i + 1) + "/";
    EXPECT_EQ(value(entries.get(), p + "Name"), rows[i].name);
    EXPECT_EQ(find(entries.get(), p + "Name")->size, 72u);
    EXPECT_EQ(value(entries.get(), p + "First LBA"), rows[i].first);
    EXPECT_EQ(value(entries.get(), p + "Last LBA"), rows[i].last);
    EXPECT_EQ(value(entries.get(), p + "GUID Type"), guidHex(rows[i].type));
    EXPECT_EQ(value(entries.get(), p + "GUID Unique"), guidHex(rows[i].guid));
  }
  EXPECT_EQ(value(entries.get(), "Partition 3/Name"), "");
  EXPECT_EQ(value(entries.get(), "Partition 4/First LBA"), "0");
  EXPECT_EQ(entries->size, 512u);
}

TEST_F(BuiltinTemplates, ApplePartitionMapOfDiskApm) {
  auto ddr = apply("disk-apm", "APMDriveDescriptor.lua", 0, "Apple Drive Descriptor Record");
  REQUIRE_FIXTURE(ddr, "images/disk-apm.img.gz");
  EXPECT_EQ(value(ddr.get(), "Signature"), "ER");
  EXPECT_EQ(value(ddr.get(), "Block Size"), "512");
  EXPECT_EQ(value(ddr.get(), "Block Count"), "47168");  // the image's 24150016 bytes / 512

  // mmls and the key: the map itself, two Apple_HFS partitions and trailing free space.
  struct Row { const char* name; const char* type; const char* start; const char* count; };
  const Row rows[] = {{"Apple", "Apple_partition_map", "1", "63"},
                      {"Macintosh HD", "Apple_HFS", "64", "32768"},
                      {"Old Stuff", "Apple_HFS", "32832", "12288"},
                      {"", "Apple_Free", "45120", "2048"}};
  for (int i = 0; i < 4; ++i) {
    auto entry = apply("disk-apm", "APMEntry.lua", 512u * (i + 1), "Apple Partition Map Entry");
    EXPECT_EQ(value(entry.get(), "Signature"), "0x504D");
    EXPECT_EQ(value(entry.get(), "Num entries"), "4");
    EXPECT_STREQ(value(entry.get(), "Name").c_str(), rows[i].name);
    EXPECT_EQ(find(entry.get(), "Name")->size, 32u);
    EXPECT_STREQ(value(entry.get(), "Type").c_str(), rows[i].type);
    EXPECT_EQ(value(entry.get(), "Physical Block Start"), rows[i].start);
    EXPECT_EQ(value(entry.get(), "Physical Block Count"), rows[i].count);
    EXPECT_EQ(entry->size, 512u);
  }
}

TEST_F(BuiltinTemplates, ExfatBootSector) {
  // fsstat: 512-byte sectors, 4096-byte clusters (2 - 5633), one FAT at 2048 - 2095, the
  // heap from 4096, the root directory at sector 4120 (cluster 5), serial 6bbd-78e8.
  auto root = apply("exfat", "ExFAT.lua", 0, "exFAT Boot Sector");
  REQUIRE_FIXTURE(root, "images/exfat.img.gz");
  const std::pair<const char*, std::string> fields[] = {
      {"OEM", "EXFAT   "},          {"Partition Offset", "0"}, {"Volume Length", "49152"},
      {"FAT Offset", "2048"},       {"FAT Length", "48"},      {"Cluster Offset", "4096"},
      {"Cluster Length", "5632"},   {"Root Cluster", "5"},     {"Volume Serial", "1807579368"},
      {"Revision", "0x0001"},       {"Bytes Per Sector", "9"}, {"Sectors Per Cluster", "3"},
      {"Num FATs", "1"},            {"Signature", "0x55AA"}};
  for (const auto& [name, expected] : fields) EXPECT_EQ(value(root.get(), name), expected) << name;
  EXPECT_EQ(root->size, 512u);
}

TEST_F(BuiltinTemplates, HfsPlusVolumeHeaderAndNodeDescriptor) {
  // fsstat: last mounted by 482b4c78, created 2026-01-01 00:00 UTC, journal info block 2,
  // 134 files, 9 folders, 4096-byte blocks 0 - 6143 of which 5334 free, identifier
  // 5446584e48465350.
  auto root = apply("hfsplus", "HFSPlusVolumeHeader.lua", 1024, "HFS+ Volume Header");
  REQUIRE_FIXTURE(root, "images/hfsplus.img.gz");
  const std::pair<const char*, std::string> fields[] = {
      {"Signature", "H+"},         {"Last Mounted Version", "H+Lx"},
      {"Create Date", "3850070400"}, {"Journal Info Block", "2"},
      {"File Count", "134"},       {"Folder Count", "9"},
      {"Block Size", "4096"},      {"Total Blocks", "6144"},
      {"Free Blocks", "5334"},     {"Finder Info/Volume ID", "0x5446584E48465350"}};
  for (const auto& [name, expected] : fields) EXPECT_EQ(value(root.get(), name), expected) << name;
  EXPECT_EQ(find(root.get(), "Create Date")->kind, NV::kTemplateMacDateTime);
  const Section* catalog = find(root.get(), "Catalog File");
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->offset, 1024u + 0x110);
  EXPECT_EQ(catalog->size, 80u);
  EXPECT_EQ(find(root.get(), "Catalog File/Extents")->children.size(), 16u);
  EXPECT_EQ(root->size, 512u);

  // The catalog B-tree's header node at the start of its first extent: kind 1 (header),
  // height 0, three records (header, user data, map).
  const uint64_t start = std::stoull(value(root.get(), "Catalog File/Extents/Start Block"));
  auto node = apply("hfsplus", "HFSPlusNodeDescriptor.lua", start * 4096, "HFS+ Node Descriptor");
  EXPECT_EQ(value(node.get(), "kind"), "1");
  EXPECT_EQ(value(node.get(), "height"), "0");
  EXPECT_EQ(value(node.get(), "numRecords"), "3");
  EXPECT_EQ(node->size, 14u);
}

} // namespace
