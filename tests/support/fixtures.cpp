#include "tests/support/fixtures.h"

#include <zlib.h>

#include <algorithm>

#include "backend/scan_store/recovered_naming.h"
#include "tests/support/test_support.h"

namespace testing_support {

std::filesystem::path gunzipFixture(const std::string& fixture, const std::filesystem::path& dir,
                                    const std::string& name)
{
  const std::filesystem::path root = fixturesDir();
  if (root.empty() || !std::filesystem::exists(root / fixture)) return {};
  gzFile in = gzopen((root / fixture).c_str(), "rb");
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

} // namespace testing_support
