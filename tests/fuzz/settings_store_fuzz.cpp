// The settings store: whatever it loads it saves so that the saved file loads back equal,
// and whatever a caller sets and the store accepts reads back equal after a save and a load.
//
// Input: first byte even: the bytes of settings.ini; loaded, saved (A), loaded from A and
// saved again (B): A and B must hold the same lines. First byte odd: records of section,
// key and value separated by 0x1F, records ended by 0x1E, handed to prefs_set_string;
// every value read back before the save must read back the same after it.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/settings_store.h"
#include "tests/fuzz/scratch_base.h"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    std::string pattern = fuzz_scratch::base() + "/settings-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    return pattern;
  }();
  return dir;
}

// Empties the folder: damaged files are set aside there.
void clearFolder() {
  DIR* d = opendir(folder().c_str());
  if (!d) abort();
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) unlink((folder() + "/" + e->d_name).c_str());
  }
  closedir(d);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The saved text without its empty lines: the writer spaces comments and sections out
// differently depending on where they were read from; the entries, their order and the
// comments must stay.
std::string withoutEmptyLines(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.append(text, at, end - at).push_back('\n');
    at = end + 1;
  }
  return out;
}

void restart() {
  prefs_discard();
  prefs_set_folder(norvale::u8string(folder()));
}

std::string get(const std::string& section, const std::string& key) {
  std::vector<char> buffer(70000);
  if (prefs_get_string(section.c_str(), key.c_str(), buffer.data(), buffer.size()) != 0) return std::string("\x01") + "absent";
  return buffer.data();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NV::log::level = 0;
  if (size < 1 || size > 65536) return 0;
  clearFolder();
  restart();
  const std::string file = folder() + "/settings.ini";
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (data[0] % 2 == 0) {
    {
      std::ofstream out(file, std::ios::binary);
      out << text;
    }
    prefs_load();
    prefs_set_string("Fuzz", "touched", "1");  // something to save, also after a refusal
    prefs_flush();
    const std::string a = withoutEmptyLines(readAll(file));
    restart();
    prefs_load();
    prefs_flush();
    const std::string b = withoutEmptyLines(readAll(file));
    if (b != a) {
      std::fprintf(stderr, "saved:\n%s\nsaved again:\n%s\n", a.c_str(), b.c_str());
      abort();
    }
    return 0;
  }

  struct Entry {
    std::string section, key, value;
  };
  std::vector<Entry> entries;
  size_t at = 0;
  while (at < text.size() && entries.size() < 64) {
    size_t end = text.find('\x1e', at);
    if (end == std::string::npos) end = text.size();
    const std::string record = text.substr(at, end - at);
    at = end + 1;
    const size_t a = record.find('\x1f');
    const size_t b = a == std::string::npos ? a : record.find('\x1f', a + 1);
    if (b == std::string::npos) continue;
    entries.push_back({record.substr(0, a), record.substr(a + 1, b - a - 1), record.substr(b + 1)});
  }
  for (const Entry& e : entries) prefs_set_string(e.section.c_str(), e.key.c_str(), e.value.c_str());
  std::vector<std::string> before;
  for (const Entry& e : entries) before.push_back(get(e.section, e.key));
  prefs_flush();
  restart();
  prefs_load();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (get(entries[i].section, entries[i].key) != before[i]) abort();
  }
  return 0;
}
