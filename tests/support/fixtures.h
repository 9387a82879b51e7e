#pragma once
// Fixture images unpacked into a test's folder, and SHA-256 digests through the system's
// sha256sum (an implementation independent of the product's).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

// Whether the tests run under CI (the environment variable CI set and not empty). There the
// fixtures are part of the run: a missing one fails the test that needs it.
bool underCI();

// What a test says when a fixture is not there: "missing fixture: " and the path it looked
// at (a path relative to the fixtures folder, a whole path, or empty for the folder itself).
std::string missingFixture(const std::string& fixture);

// Stops the test unless present holds: a skip where fixtures may be absent, a failure under
// CI, both naming the missing fixture. For a test body or SetUp.
#define REQUIRE_FIXTURE(present, fixture)                                         \
  do {                                                                            \
    if (!(present)) {                                                             \
      if (::testing_support::underCI()) FAIL() << ::testing_support::missingFixture(fixture); \
      GTEST_SKIP() << ::testing_support::missingFixture(fixture);                 \
    }                                                                             \
  } while (0)

// The gzipped fixture (a path relative to the fixtures folder, or a whole path to one of the
// project's own) unpacked to dir/name; empty when the fixture is missing or cannot be unpacked.
std::filesystem::path gunzipFixture(const std::string& fixture, const std::filesystem::path& dir,
                                    const std::string& name);

// Lower-case hex SHA-256 of a file; empty when sha256sum is not available.
std::string sha256OfFile(const std::filesystem::path& path);

// Lower-case hex SHA-256 of bytes; empty when sha256sum is not available.
std::string sha256(const std::string& bytes);

// Where recovery puts a found "/"-separated path below root: each component made a valid file
// name the way recovery makes it.
std::filesystem::path recoveredPath(const std::filesystem::path& root, const std::string& path);

// An AppleDouble file read back, checked independently of the writer: its Finder information
// (32 bytes), resource fork and extended attributes (the Mac's attribute block inside the
// Finder information entry), or nothing when it is not well formed (bad magic or version,
// filler not zero, an entry beyond the file, no Finder information, an attribute block whose
// entries or values lie outside it).
struct AppleDouble {
  std::string finder;
  std::optional<std::string> fork;
  std::map<std::string, std::string> attributes;
};
std::optional<AppleDouble> parseAppleDouble(const std::string& bytes);

} // namespace testing_support
