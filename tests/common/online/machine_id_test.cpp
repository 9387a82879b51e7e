/*
 * Checks how machine identifiers are derived from a machine id file and the board's files, how
 * they are written as text, and how they are cached. The tests put these source files in a
 * temporary directory laid out like a system root, so expected digests do not depend on the host.
 * Fresh computations take that root as an argument, while the cached and text-only calls use the
 * one set through setIdentityRoot, which therefore has to come before them. Type 1 and type 2
 * identifiers are computed and cached separately, and type 0 stands for no identifier.
 */
#include "common/online/machine_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/support/test_support.h"

using namespace NV;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Exactly 32 characters without dashes, the shortest id that type 2 accepts.
const char kGuid[] = "4c4c4544004e3510804bb4c04f4d3732";

// A fake root with the machine id and the board's files; an empty value leaves a file out.
void makeRoot(const std::filesystem::path& root, const std::string& guid, const std::string& vendor,
              const std::string& name, const std::string& serial) {
  std::filesystem::create_directories(root / "etc");
  std::filesystem::create_directories(root / "sys/class/dmi/id");
  // The newline ends the file's line but is not part of the value: the identity text expected
  // further down contains none.
  if (!guid.empty()) writeFile(root / "etc/machine-id", guid + "\n");
  if (!vendor.empty()) writeFile(root / "sys/class/dmi/id/board_vendor", vendor + "\n");
  if (!name.empty()) writeFile(root / "sys/class/dmi/id/board_name", name + "\n");
  if (!serial.empty()) writeFile(root / "sys/class/dmi/id/board_serial", serial + "\n");
}

}  // namespace

// Digests worked out apart (Python's hashlib over the same salts) for known inputs.
TEST(MachineId, DigestsOfKnownSources) {
  struct Case {
    std::string guid, vendor, name, serial;
    std::string type1, type2;  // empty: no identifier of that type
  };
  const Case cases[] = {
      {kGuid, "Norvale Boards Inc.", "NB-X570", "SN123456", "0EEAC463-1A8C-6E4E-6533-ABD5BA973CFB-4B74BCB6",
       "57535BB0-FA1B-F6B3-8923-8544AFB4E395-B8F65ED3-6259E5A1-F8551822-3DAE5AF3"},
      // No board data: the identity text is the machine id alone.
      {kGuid, "", "", "", "0EEAC463-1A8C-6E4E-6533-ABD5BA973CFB-4B74BCB6",
       "602ED30E-57D0-3CD5-CAD9-D370D0EDDF3B-20FDBDE3-822E44A2-46D6619E-962DB202"},
      // Type 1 hashes the text as stored; type 2 drops its dashes.
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "Norvale Boards Inc.", "NB-X570", "SN123456",
       "F908038C-D95E-C470-9B8C-ACD794D906E4-1A2C12FA",
       "594B3C4A-7133-8B67-3721-122BE2760334-037F7935-9CA8367D-3A4806DB-E18049AA"},
      // Too short for type 2 (32 needed), long enough for type 1 (21 or more).
      {"0123456789abcdef01234", "V", "N", "S", "set", ""},
      {"0123456789abcdef0123", "V", "N", "S", "", ""},
      {"", "V", "N", "S", "", ""},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so a file left out here cannot be supplied by the case
    // before.
    TempDir dir;
    makeRoot(dir.path(), c.guid, c.vendor, c.name, c.serial);
    MachineId one, two;
    // The return value is the type computed, or 0 when the source gives no identifier.
    EXPECT_EQ(computeMachineId(one, 1, dir.path()), c.type1.empty() ? 0 : 1) << c.guid;
    EXPECT_EQ(computeMachineId(two, 2, dir.path()), c.type2.empty() ? 0 : 2) << c.guid;
    if (c.type1 == "set") {
      // 32 hex digits and 4 dashes make 36 characters; one more dash and 8 digits make 45.
      EXPECT_EQ(one.toText().size(), 45u);
    } else if (!c.type1.empty()) {
      EXPECT_EQ(one.toText(), c.type1);
    } else {
      // On failure the text is a fixed default, not the zero bytes written out in hex.
      EXPECT_EQ(one.toText(), defaultMachineIdText());
      EXPECT_EQ(one.identityBytes(), std::vector<uint8_t>(16, 0));
    }
    if (!c.type2.empty()) EXPECT_EQ(two.toText(), c.type2);
  }
}

TEST(MachineId, IdentityTextAndValidity) {
  TempDir dir;
  makeRoot(dir.path(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "Vendor", "", "Serial");
  std::string text;
  EXPECT_TRUE(checkDataValidity(text, dir.path()));
  // The parts are joined with no separator, and the missing board name simply adds nothing.
  EXPECT_EQ(text, "3f2504e04f8911d39a0c0305e82c3301VendorSerial");

  EXPECT_EQ(baseboardText(dir.path() / "nothing"), noDataMarker());
  EXPECT_EQ(checkValidity(noDataMarker(), 1), data_validity::unavailable);
  EXPECT_EQ(checkValidity("", 1), data_validity::invalid);
  EXPECT_EQ(checkValidity("x", 1), data_validity::valid);
  EXPECT_EQ(std::string(noDataMarker()).size(), 64u);
}

TEST(MachineId, TextFormsAndIdentityBytes) {
  MachineId id;
  // The product wraps at one byte: 15 gives FF, 16 gives 272 - 256 = 10 hex, and 17 gives 21 hex,
  // hence the group 10213243.
  for (size_t i = 0; i < id.digest.size(); ++i) id.digest[i] = static_cast<uint8_t>(i * 17);
  id.type = 1;
  EXPECT_EQ(id.toText(), "00112233-4455-6677-8899-AABBCCDDEEFF-10213243");
  EXPECT_EQ(id.identityBytes().size(), 20u);
  id.type = 2;
  EXPECT_EQ(id.toText(), "00112233-4455-6677-8899-AABBCCDDEEFF-10213243-54657687-98A9BACB-DCEDFE0F");
  EXPECT_EQ(id.identityBytes().size(), 32u);
  // Type 0 ignores the digest, which is still filled in here.
  id.type = 0;
  EXPECT_EQ(id.toText(), "00000000-0000-0000-C000-000000000046");
}

TEST(MachineId, CachedIdentifiersAreComputedOnceAndKept) {
  TempDir dir;
  makeRoot(dir.path(), kGuid, "Norvale Boards Inc.", "NB-X570", "SN123456");
  setIdentityRoot(dir.path());

  MachineId id;
  // Starts as true so that the check below proves the call wrote false.
  bool cached = true;
  EXPECT_EQ(cachedMachineId(id, 3, &cached), 0);
  EXPECT_FALSE(cached);
  EXPECT_EQ(id.type, 0);

  // Threads racing on first use all end with the one stored identifier.
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element; the vector has its full size beforehand, so the
  // references stay valid, and the texts are read after all joins.
  for (auto& text : texts) threads.emplace_back([&text] {
    MachineId mine;
    cachedMachineId(mine, 2);
    text = mine.toText();
  });
  for (auto& t : threads) t.join();
  for (const auto& text : texts)
    EXPECT_EQ(text, "57535BB0-FA1B-F6B3-8923-8544AFB4E395-B8F65ED3-6259E5A1-F8551822-3DAE5AF3");

  // The threads stored type 2 only, so the first request for type 1 is still computed.
  EXPECT_EQ(cachedMachineId(id, 1, &cached), 1);
  EXPECT_FALSE(cached);
  // A changed source shows in fresh computations only, never in the cache.
  writeFile(dir.path() / "etc/machine-id", "3f2504e0-4f89-11d3-9a0c-0305e82c3301\n");
  EXPECT_EQ(cachedMachineId(id, 1, &cached), 1);
  EXPECT_TRUE(cached);
  EXPECT_EQ(id.toText(), "0EEAC463-1A8C-6E4E-6533-ABD5BA973CFB-4B74BCB6");
  // This call reads the source again and gives the type 1 form, so it follows the changed file
  // while the cache keeps the old value.
  EXPECT_EQ(machineIdText(), "F908038C-D95E-C470-9B8C-ACD794D906E4-1A2C12FA");

  std::filesystem::remove(dir.path() / "etc/machine-id");
  // With no machine id the result is empty, not the default text.
  EXPECT_EQ(machineIdText(), std::nullopt);
}

TEST(MachineId, SystemVersionIsThreeNumbers) {
  // The whole string has to match, so a suffix after the third number would fail.
  EXPECT_TRUE(std::regex_match(osVersionString(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}
