// One table of byte vectors through the rebuilder's parsers: runlists, an LZNT1 unit, the
// update-sequence fixup, the NTFS boot-sector parse and UTF-16 names (FAT start recognition
// is tested with FAT's other rules).
// Each row feeds its bytes to one parser and compares a short text of the outcome.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/codecs/lznt1.h"
#include "backend/filesystems/ntfs/frtree/ntfs_boot_sector.h"
#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"
#include "backend/codecs/ntfs_record.h"
#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"
#include "tests/support/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::putLe16;
using testing_support::putLe32;
using testing_support::putLe64;

// Runs as "{first,clusters,stored}" after parse and flush; "parse-fail" / "flush-fail".
std::string runlist(Bytes& b) {
  RunlistBuilder builder;
  if (!builder.parse(b.data(), b.size())) return "parse-fail";
  if (!builder.flush()) return "flush-fail";
  std::ostringstream out;
  out << std::hex;
  for (const Run& r : builder.runs()) out << "{" << r.firstCluster << "," << r.clusters << "," << r.stored << "}";
  return out.str();
}

std::string lznt1(Bytes& b) {
  std::vector<uint8_t> out(64);
  uint32_t dpos = 0, spos = 0;
  const bool ok = ntfs::decompressLznt1(MutableByteView(out.data(), 64), dpos, ByteView(b.data(), static_cast<uint32_t>(b.size())), spos);
  return std::string(ok ? "ok:" : "fail:") + std::string(out.begin(), out.begin() + dpos);
}

// A 1,024-byte record: "FILE", array at 48 with the given count, sequence 0x0007, saved
// words 0xA1A1 and 0xB2B2, strides ending in the sequence number. Shows the two stride
// ends after applying.
Bytes record(uint16_t count) {
  Bytes r(1024, 0x11);
  r[0] = 'F', r[1] = 'I', r[2] = 'L', r[3] = 'E';
  putLe16(r, 4, 48);
  putLe16(r, 6, count);
  putLe16(r, 48, 0x0007);
  putLe16(r, 50, 0xA1A1);
  putLe16(r, 52, 0xB2B2);
  putLe16(r, 510, 0x0007);
  putLe16(r, 1022, 0x0007);
  return r;
}
std::string fixup(Bytes& b) {
  if (!ntfs::fixupRecord(MutableByteView(b.data(), static_cast<uint32_t>(b.size())), true)) return "fail";
  std::ostringstream out;
  out << std::hex << (b[510] | b[511] << 8) << "," << (b[1022] | b[1023] << 8);
  return out.str();
}

// An NTFS boot sector with the given bytes per sector, sectors per cluster and clusters
// per file record.
Bytes ntfsBoot(uint16_t bps, uint8_t spc, uint32_t perRecord, const char* oem = "NTFS    ") {
  Bytes s(512, 0);
  s[0] = 0xEB, s[1] = 0x52, s[2] = 0x90;
  std::copy(oem, oem + 8, s.begin() + 3);
  putLe16(s, 11, bps);
  s[13] = spc;
  putLe64(s, 40, 1000000);
  putLe64(s, 48, 4);
  putLe64(s, 56, 2);
  putLe32(s, 64, perRecord);
  putLe16(s, 510, 0xAA55);
  return s;
}
std::string ntfsParse(Bytes& b) {
  NtfsBootSummary s;
  if (!parseNtfsBootSector(ByteView(b.data(), static_cast<uint32_t>(b.size())), s)) return "no";
  return "spfr " + std::to_string(s.sectorsPerFileRecord);
}

// A UTF-16LE name as UTF-8, its bytes in hex.
std::string name(Bytes& b) {
  std::ostringstream out;
  out << std::hex;
  for (const char c : ntfs::utf16ToUtf8(b.data(), static_cast<uint32_t>(b.size() / 2)))
    out << static_cast<int>(static_cast<unsigned char>(c)) << ' ';
  return out.str();
}

struct Row {
  const char* what;
  Bytes bytes;
  std::function<std::string(Bytes&)> run;
  std::string expect;
};

TEST(ByteVectorsTest, ParsersAgainstTheTable) {
  Bytes tinyBoot = ntfsBoot(512, 1, 0xC0);
  tinyBoot.resize(511);
  const std::vector<Row> rows = {
      {"plain runlist", {0x21, 0x18, 0x34, 0x56, 0x00}, runlist, "{5634,18,18}"},
      {"two runs", {0x11, 0x30, 0x60, 0x21, 0x10, 0x00, 0x01, 0x00}, runlist, "{60,30,30}{160,10,10}"},
      {"contiguous runs merge", {0x11, 0x30, 0x60, 0x11, 0x10, 0x30, 0x11, 0x08, 0x20, 0x00}, runlist,
       "{60,40,40}{b0,8,8}"},
      {"negative offset", {0x11, 0x04, 0x40, 0x31, 0x04, 0xFF, 0xFF, 0xFF, 0x00}, runlist, "{40,4,4}{3f,4,4}"},
      {"compressed unit", {0x11, 0x0C, 0x40, 0x01, 0x04, 0x00}, runlist, "{40,10,c}"},
      {"unit split off a long run", {0x11, 0x14, 0x40, 0x01, 0x0C, 0x00}, runlist, "{40,10,10}{50,10,4}"},
      {"sparse only", {0x01, 0x04, 0x00}, runlist, "{0,4,0}"},
      {"sparse too short to close the unit", {0x11, 0x04, 0x40, 0x01, 0x02, 0x00}, runlist, "flush-fail"},
      {"offset field of 9 bytes", {0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00}, runlist, "parse-fail"},
      {"no end header", {0x11, 0x04, 0x40}, runlist, "parse-fail"},
      {"zero length", {0x10, 0x40, 0x00}, runlist, "parse-fail"},
      {"LZNT1 two literals", {0x02, 0xB0, 0x00, 0x61, 0x62, 0x00, 0x00, 0x00}, lznt1, "ok:ab"},
      {"LZNT1 without end header", {0x02, 0xB0, 0x00, 0x61, 0x62}, lznt1, "fail:ab"},
      {"LZNT1 reference before the start", {0x02, 0xB0, 0x01, 0x00, 0x10, 0x00, 0x00}, lznt1, "fail:"},
      {"fixup count 3", record(3), fixup, "a1a1,b2b2"},
      {"fixup count 1 changes nothing", record(1), fixup, "7,7"},
      {"fixup count 0", record(0), fixup, "fail"},
      {"fixup count 4 needs 1536 bytes", record(4), fixup, "fail"},
      {"NTFS 0xF6 per record", ntfsBoot(512, 8, 0xF6), ntfsParse, "spfr 2"},
      {"NTFS 2 clusters per record", ntfsBoot(512, 8, 2), ntfsParse, "spfr 16"},
      {"NTFS 4096-byte sectors", ntfsBoot(4096, 1, 0xF4), ntfsParse, "spfr 1"},
      {"NTFS 1024-byte sectors", ntfsBoot(1024, 8, 0xF6), ntfsParse, "no"},
      {"NTFS record of 1 byte", ntfsBoot(512, 1, 0xC0), ntfsParse, "no"},
      {"NTFS per-record above 255", ntfsBoot(512, 1, 0x100), ntfsParse, "no"},
      {"NTFS OEM name not padded with spaces", ntfsBoot(512, 8, 0xF6, "NTFSXXXX"), ntfsParse, "no"},
      {"NTFS sector cut short", tinyBoot, ntfsParse, "no"},
      {"ASCII name", {'a', 0, '.', 0, 0x7F, 0}, name, "61 2e 7f "},
      {"name with a character past ASCII last", {'a', 0, 0xE9, 0}, name, "61 c3 a9 "},
      {"name with a high byte", {'a', 0, 0x41, 0x01}, name, "61 c5 81 "},
      {"surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, name, "f0 9f 98 80 "},
      {"unpaired surrogate", {0x00, 0xD8, 'b', 0}, name, "ef bf bd 62 "},
      // Names of four characters and more are checked four at a time: a character past
      // ASCII in the first group, in a later group, and in the tail after the groups.
      {"long ASCII name", {'f', 0, 'i', 0, 'l', 0, 'e', 0, '0', 0, '.', 0, 'd', 0, 'a', 0, 't', 0}, name,
       "66 69 6c 65 30 2e 64 61 74 "},
      {"high byte in the first four", {'a', 0, 'b', 0, 0x41, 0x01, 'c', 0, 'd', 0}, name, "61 62 c5 81 63 64 "},
      {"byte past ASCII in the second four", {'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 0x80, 0, 'f', 0, 'g', 0}, name,
       "61 62 63 64 65 c2 80 66 67 "},
      {"high byte in the tail", {'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 0x00, 0x30}, name, "61 62 63 64 65 e3 80 80 "},
  };
  for (const Row& row : rows) {
    Bytes b = row.bytes;
    EXPECT_EQ(row.run(b), row.expect) << row.what;
  }
}

} // namespace
