// The MFT record dump over small hand-made records: the layout of the header and attribute
// blocks, damage reported in the text, and the runs, names and attributes as a person reads
// them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/mft_dump.h"
#include "tests/support/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::putLe16;
using testing_support::putLe32;
using testing_support::putLe64;

// A 1,024-byte in-use record, update sequence at 48 (strides already carrying the
// sequence number), attributes from 56, the given attribute bytes and then the end marker.
Bytes record(const Bytes& attribute = {}) {
  Bytes r(1024, 0);
  r[0] = 'F', r[1] = 'I', r[2] = 'L', r[3] = 'E';
  putLe16(r, 4, 48);
  putLe16(r, 6, 3);
  putLe16(r, 20, 56);
  putLe16(r, 22, 1);
  putLe32(r, 28, 1024);
  putLe16(r, 48, 1);
  putLe16(r, 510, 1);
  putLe16(r, 1022, 1);
  std::copy(attribute.begin(), attribute.end(), r.begin() + 56);
  putLe32(r, 56 + attribute.size(), 0xFFFFFFFF);
  putLe32(r, 24, static_cast<uint32_t>(64 + attribute.size()));
  return r;
}

// A non-resident unnamed $DATA whose runlist starts at 64.
Bytes dataAttribute(const Bytes& runlist) {
  Bytes a(64 + ((runlist.size() + 7) / 8) * 8, 0);
  putLe32(a, 0, 0x80);
  putLe32(a, 4, static_cast<uint32_t>(a.size()));
  a[8] = 1;
  putLe16(a, 32, 64);
  std::copy(runlist.begin(), runlist.end(), a.begin() + 64);
  return a;
}

// A resident $FILE_NAME with namespace ns and attributes attrs, named "ab".
Bytes fileNameAttribute(uint8_t ns, uint32_t attrs) {
  Bytes a(24 + 72, 0);
  putLe32(a, 0, 0x30);
  putLe32(a, 4, static_cast<uint32_t>(a.size()));
  putLe32(a, 16, 70);
  putLe16(a, 20, 24);
  putLe64(a, 24, 5 | (uint64_t{5} << 48));
  putLe32(a, 24 + 56, attrs);
  a[24 + 64] = 2;
  a[24 + 65] = ns;
  a[24 + 66] = 'a', a[24 + 68] = 'b';
  return a;
}

std::string dump(Bytes r, size_t cut = 0) {
  std::ostringstream out;
  dumpMftRecord(out, r.data(), static_cast<uint32_t>(cut ? cut : r.size()));
  return out.str();
}

TEST(MftDumpTest, RecordLayoutAndDamage) {
  const std::string empty = dump(record());
  EXPECT_EQ(empty.find("Invalid"), std::string::npos) << empty;
  EXPECT_NE(empty.find("Magic:\t'FILE'\nUpdate Sequence Offset:\t48, Size:\t3\n"), std::string::npos);
  EXPECT_NE(empty.find("Flags:\t In use\n"), std::string::npos);
  EXPECT_NE(empty.find("XP MFT Index:\t0\n"), std::string::npos);
  EXPECT_TRUE(empty.ends_with("Attributes {\n\tAttribute Offset: 56\n\t$END\n}\n")) << empty;

  // Cut in the middle of an attribute: the text so far, then the marker.
  const std::string cut = dump(record(dataAttribute({0x21, 0x18, 0x34, 0x56, 0})), 70);
  EXPECT_NE(cut.find("Invalid NTFS File Record"), std::string::npos);
  EXPECT_TRUE(cut.ends_with("}\n\nOut Of Range\n")) << cut;

  Bytes bad = record();
  putLe32(bad, 56, 0x80);
  putLe32(bad, 60, 4000);  // past the record
  EXPECT_NE(dump(bad).find("\tAttribute Offset: 56\n\t\n\tInvalid Attribute\n}"), std::string::npos);
}

TEST(MftDumpTest, RunsNamesAndAttributes) {
  struct Case {
    Bytes attribute;
    const char* expected;
  } cases[] = {
      {dataAttribute({0x21, 0x18, 0x34, 0x56, 0}), "Runlist Offset:\t64\t{22068, 24} 24 clusters\n"},
      {dataAttribute({0x11, 0x0C, 0x40, 0x01, 0x04, 0}), "\t{64, 16 (compressed to 12)} 16 clusters\n"},
      {dataAttribute({0x11, 0x01, 0x40, 0}), "\t{64, 1} 1 cluster\n"},
      {dataAttribute({0x91, 0x01, 0x40, 0}), "\tInvalid Runlist:\t"},
      {fileNameAttribute(2, 0x21), "File Namespace:\tDOS\n"},
      {fileNameAttribute(1, 0x21), "Attributes:\t Read-only, Archive\n"},
      {fileNameAttribute(1, 0x10008000), "Attributes:\t Directory, Left:\t32768\n"},
      {fileNameAttribute(0, 0), "File Name:\t'ab'\n"},
  };
  for (const Case& c : cases) {
    const std::string text = dump(record(c.attribute));
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.expected << "\n" << text;
    EXPECT_EQ(text.find("Out Of Range"), std::string::npos) << text;
  }
}

} // namespace
