#include "common/uuid.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The EFI system partition type as GPT stores it on disk.
const std::vector<uint8_t> kEspOnDisk = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                         0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
const char kEspText[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(Uuid, GptBytesPrintAndParseAlike) {
  const Uuid fromDisk = Uuid::fromBytes(kEspOnDisk, 0);
  EXPECT_EQ(fromDisk.toString(), kEspText);
  const Uuid parsed{std::string(kEspText)};
  EXPECT_EQ(parsed, fromDisk);
  EXPECT_EQ(std::vector<uint8_t>(parsed.bytes().begin(), parsed.bytes().end()), kEspOnDisk);
}

TEST(Uuid, NetworkOrderBytesAreSwappedIntoMemoryOrder) {
  const std::vector<uint8_t> network = {0xC1, 0x2A, 0x73, 0x28, 0xF8, 0x1F, 0x11, 0xD2,
                                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(Uuid::fromBytes(network, 1), Uuid::fromBytes(kEspOnDisk, 0));
  EXPECT_EQ(Uuid::fromBytes(network, 1).toString(), kEspText);
}

TEST(Uuid, FromBytesNeedsExactlySixteen) {
  for (size_t size : {0u, 15u, 17u}) {
    const std::vector<uint8_t> bytes(size, 0x11);
    EXPECT_EQ(messageOf([&] { Uuid::fromBytes(bytes, 0); }), "invalid uuid array size")
        << size;
  }
}

TEST(Uuid, ParsesEitherCaseAndPrintsUppercase) {
  EXPECT_EQ(Uuid(std::string("c12a7328-f81f-11d2-ba4b-00a0c93ec93b")).toString(), kEspText);
  EXPECT_EQ(Uuid(std::string("c12A7328-F81f-11d2-Ba4b-00a0C93ec93B")).toString(), kEspText);
  EXPECT_EQ(Uuid().toString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Uuid::namespaceDNS.toString(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  EXPECT_EQ(Uuid::namespaceURL.toString(), "6BA7B811-9DAD-11D1-80B4-00C04FD430C8");
}

TEST(Uuid, RejectsMalformedText) {
  const char* cases[] = {
      "",
      "C12A7328-F81F-11D2-BA4B-00A0C93EC93",    // one digit short
      "C12A7328-F81F-11D2-BA4B-00A0C93EC93B0",  // one digit over
      "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}",
      "C12A7328F81F-11D2-BA4B-00A0C93EC93B0",   // hyphen missing, length kept
      "C12A732-8F81F-11D2-BA4B-00A0C93EC93B",   // hyphen moved
      "C12A7328-F81F-11D2-BA4B_00A0C93EC93B",
      "G12A7328-F81F-11D2-BA4B-00A0C93EC93B",
      "C12A7328-F81F-11D2-BA4B-00A0C93EC93G",
      "C12A7328-F81F-11D2-BA4B-00A0C93EC9 B",
      "C12A7328-F81F-11D2-BA-B-00A0C93EC93B",
      "+12A7328-F81F-11D2-BA4B-00A0C93EC93B",   // a sign is not a digit
      " C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
      "C12A7328-F81F-11D2-BA4B-00A0C93EC93B ",
      "0x2A7328-F81F-11D2-BA4B-00A0C93EC93B",
  };
  for (const char* text : cases)
    EXPECT_EQ(messageOf([&] { Uuid{std::string(text)}; }), "Not a UUID string.") << text;
  const std::string withNul("C12A7328-F81F-11D2-BA4B-00A0C93EC9\0B", 36);
  EXPECT_EQ(messageOf([&] { Uuid{withNul}; }), "Not a UUID string.");
}

TEST(Uuid, GeneratedIdentifiersAreRandomVersionFour) {
  const Uuid a = Uuid::generate();
  const Uuid b = Uuid::generate();
  EXPECT_NE(a, b);
  EXPECT_NE(a, Uuid());
  for (const Uuid& u : {a, b}) {
    const std::string text = u.toString();
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(Uuid(text), u);
  }
}

} // namespace
