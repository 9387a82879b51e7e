#include "tests/support/test_support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "common/error_list.h"

namespace testing_support {

TempDir::TempDir()
{
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::filesystem::create_directories(base);
  std::string templ = base + "/tessaril-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir()
{
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path fixturesDir()
{
  const char* env = std::getenv("TESSARIL_FIXTURES");
  std::filesystem::path p = env ? env : "";
  if (!p.empty() && std::filesystem::exists(p)) return std::filesystem::canonical(p);
  return {};
}

std::filesystem::path sourceDir()
{
  if (const char* source = std::getenv("TESSARIL_SOURCE_DIR")) return source;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::pair<int64_t, int64_t> makeFat32WithJpeg(const std::filesystem::path& image) {
  if (!haveProgram("mkfs.fat") || !haveProgram("mcopy")) return {-1, -1};
  constexpr size_t kSize = 8000000;
  // Start of image, JFIF, one quantisation table, a 2000 x 2000 grey frame, one Huffman
  // table and the start of its scan; then noise (each 0xFF byte stuffed) and the end mark.
  static const unsigned char kHead[] = {
      0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
      0xFF, 0xDB, 0x00, 0x43, 0x00};
  std::string bytes(reinterpret_cast<const char*>(kHead), sizeof kHead);
  bytes.append(64, '\x01');
  static const unsigned char kFrame[] = {0xFF, 0xC0, 0x00, 0x0B, 8, 0x07, 0xD0, 0x07, 0xD0, 1, 1, 0x11, 0,
                                         0xFF, 0xC4, 0x00, 0x14, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0x3F, 0};
  bytes.append(reinterpret_cast<const char*>(kFrame), sizeof kFrame);
  uint32_t state = 0x9E3779B9u;
  while (bytes.size() < kSize - 2) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const char b = static_cast<char>(state >> 24);
    bytes.push_back(b);
    if (b == '\xFF' && bytes.size() < kSize - 2) bytes.push_back('\0');
  }
  bytes.resize(kSize - 2);
  if (bytes.back() == '\xFF') bytes.back() = '\x01';
  bytes.append("\xFF\xD9", 2);
  const std::filesystem::path file = image.parent_path() / "photo.jpg";
  writeFile(file, bytes);
  if (runCommand("export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 32 -n FAILING '" + image.string() +
                 "' 65536 >/dev/null && mcopy -i '" + image.string() + "' '" + file.string() + "' ::/PHOTO.JPG") != 0)
    return {-1, -1};
  const std::string volume = readFile(image);
  const size_t at = volume.find(bytes.substr(0, 4096));
  if (at == std::string::npos || volume.compare(at, bytes.size(), bytes) != 0) return {-1, -1};
  const int64_t bad = static_cast<int64_t>(at) + (2 << 20);
  return {bad, bad + (1 << 20)};
}

std::string readFile(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder)
{
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      out["/" + std::filesystem::relative(entry.path(), folder).string()] = readFile(entry.path());
  return out;
}

int timeScale() {
  static const int scale = [] {
    const char* text = std::getenv("TESSARIL_TEST_TIME_SCALE");
    if (!text || !*text) return 1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 1 && value <= 100 ? static_cast<int>(value) : 1;
  }();
  return scale;
}

bool haveProgram(const std::string& name)
{
  return runCommand("command -v " + name + " >/dev/null 2>&1") == 0;
}

int runCommand(const std::string& command, std::string* out)
{
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buf;
  std::string text;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) text.append(buf.data(), n);
  int status = pclose(pipe);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ScopedEnv::set(const char* name, const char* value)
{
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
  for (const auto& [name, old] : saved_) {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

std::string errorListText()
{
  char* text = error_list_string();
  if (!text) return "(null)";
  std::string out(text);
  std::free(text);
  return out;
}

int64_t utc(int year, int month, int day, int hour, int minute, int second)
{
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm));
}

} // namespace testing_support
