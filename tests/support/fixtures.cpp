#include "tests/support/fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "backend/scan_store/recovered_naming.h"
#include "tests/support/test_support.h"

namespace testing_support {

bool underCI()
{
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

std::string missingFixture(const std::string& fixture)
{
  const std::filesystem::path given(fixture);
  if (given.is_absolute()) return "missing fixture: " + given.string();
  const std::filesystem::path folder = fixturesDir();
  if (folder.empty()) {
    const char* env = std::getenv("TESSARIL_FIXTURES");
    const std::string base = env && *env ? env : "(TESSARIL_FIXTURES not set)";
    return "missing fixture: " + (fixture.empty() ? base : base + "/" + fixture);
  }
  return "missing fixture: " + (fixture.empty() ? folder.string() : (folder / given).string());
}

std::filesystem::path gunzipFixture(const std::string& fixture, const std::filesystem::path& dir,
                                    const std::string& name)
{
  // A fixture of the project's own is named by its whole path and needs no fixture folder.
  const std::filesystem::path given(fixture);
  const std::filesystem::path path = given.is_absolute() ? given : fixturesDir() / given;
  if ((!given.is_absolute() && fixturesDir().empty()) || !std::filesystem::exists(path)) return {};
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) return {};
  std::string bytes;
  char buffer[65536];
  int n;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  const bool ok = n == 0;
  gzclose(in);
  if (!ok) return {};
  const std::filesystem::path out = dir / name;
  writeFile(out, bytes);
  return out;
}

std::string sha256OfFile(const std::filesystem::path& path)
{
  std::string out;
  if (runCommand("sha256sum '" + path.string() + "'", &out) != 0) return {};
  return out.substr(0, out.find(' '));
}

std::string sha256(const std::string& bytes)
{
  TempDir dir;
  writeFile(dir / "data", bytes);
  return sha256OfFile(dir / "data");
}

std::filesystem::path recoveredPath(const std::filesystem::path& root, const std::string& path) {
  std::filesystem::path out = root;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    out /= sanitize_file_name(path.substr(start, end - start).c_str(), 255);
    start = end + 1;
  }
  return out;
}

std::optional<AppleDouble> parseAppleDouble(const std::string& bytes) {
  auto be = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return v;
  };
  if (bytes.size() < 26 || be(0, 4) != 0x00051607 || be(4, 4) != 0x00020000) return std::nullopt;
  if (bytes.substr(8, 16) != std::string(16, '\0')) return std::nullopt;
  const uint32_t count = be(24, 2);
  if (bytes.size() < 26 + 12 * size_t{count}) return std::nullopt;
  AppleDouble out;
  bool finder = false;
  uint32_t finderOffset = 0, finderLength = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 26 + 12 * size_t{i};
    const uint32_t id = be(at, 4), offset = be(at + 4, 4), length = be(at + 8, 4);
    if (size_t{offset} + length > bytes.size()) return std::nullopt;
    if (id == 9) {
      if (length < 32) return std::nullopt;
      finder = true;
      finderOffset = offset;
      finderLength = length;
      out.finder = bytes.substr(offset, 32);
    } else if (id == 2) {
      out.fork = bytes.substr(offset, length);
    }
  }
  if (!finder) return std::nullopt;
  // The attribute block: two entries, the Finder information first at 50 and long enough to
  // hold the attribute header at 84 with its magic.
  if (count == 2 && be(26, 4) == 9 && finderOffset == 50 && finderLength >= 120 - 50 && be(84, 4) == 0x41545452) {
    const uint64_t end = uint64_t{finderOffset} + finderLength;
    const uint64_t total = be(92, 4), dataStart = be(96, 4), dataLength = be(100, 4);
    const uint32_t attrs = be(118, 2);
    if (total > end || dataStart + dataLength > total) return std::nullopt;
    uint64_t at = 120;
    for (uint32_t i = 0; i < attrs; ++i) {
      if (at + 11 > total) return std::nullopt;
      const uint32_t offset = be(static_cast<size_t>(at), 4), length = be(static_cast<size_t>(at) + 4, 4);
      const uint32_t nameLength = static_cast<uint8_t>(bytes[static_cast<size_t>(at) + 10]);
      if (nameLength < 2 || at + 11 + nameLength > total || bytes[static_cast<size_t>(at + 10 + nameLength)] != '\0')
        return std::nullopt;
      if (uint64_t{offset} + length > total || offset < dataStart) return std::nullopt;
      out.attributes[bytes.substr(static_cast<size_t>(at) + 11, nameLength - 1)] = bytes.substr(offset, length);
      at += (11 + uint64_t{nameLength} + 3) & ~uint64_t{3};
    }
  }
  return out;
}

} // namespace testing_support
