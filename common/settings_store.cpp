// The engine's settings.ini store: an INI document in memory behind one lock.
#include "common/settings_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/path.h"
#include "common/posix_shims.h"

// The Debian package ships SimpleIni as a header plus a library built for other converters;
// the narrow, pass-through instantiation used here is compiled from the header itself.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace {

// Narrow text, ASCII case-insensitive names, bytes passed through unchanged; one value
// per key, no multi-line values.
using Document = CSimpleIniTempl<char, SI_NoCase<char>, SI_ConvertA<char>>;

constexpr const char* kFileName = "settings.ini";
constexpr const char* kKeptSection = "Global";
// Numbers travel through text buffers of this size.
constexpr size_t kNumberBuffer = 50;
// A settings file holds a few kilobytes; one beyond this is not a settings file.
constexpr off_t kMaxFileSize = 64 << 20;

struct Store {
  std::mutex lock;
  Document document;
  norvale::u8string path;
  int32_t batchDepth = 0;
  // Set by every change and never cleared: once anything changed, every close of an
  // outermost batch saves.
  bool changed = false;
};

Store& store() {
  static Store* instance = new Store;  // never destroyed: callers may run during exit
  return *instance;
}

// A value written with a line break would read back as more than one entry (and could
// forge others), so such text is refused.
bool breaksLines(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

std::string errorText(int error) {
  char text[256];
  compat_strerror_r(error, text, sizeof text);
  return text;
}

// Writes the document to path. The text goes to a temporary file next to it that then
// replaces the old file, so a failed or interrupted save leaves the previous settings in
// place. Called with the store lock held.
void save(Store& s) {
  if (s.batchDepth > 0) return;
  const std::string path = s.path.bytes();
  if (mkdir_parent(path.c_str()) != 0) {
    log_error("prefs: couldn't create path to file %s", path.c_str());
    return;
  }
  const std::string temporary = path + ".tmp";
  FILE* file = sys_fopen(temporary, "w");
  if (!file) {
    const int error = errno;
    log_error("prefs: can't open file %s (%s)", path.c_str(), errorText(error).c_str());
    return;
  }
  const SI_Error written = s.document.SaveFile(file, false);
  bool ok = written >= 0 && std::fflush(file) == 0 && !std::ferror(file);
  ok = ok && ::fsync(fileno(file)) == 0;
  ok = (std::fclose(file) == 0) && ok;
  ok = ok && u8_rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    log_error("prefs: couldn't save to %s", path.c_str());
    u8_unlink(temporary.c_str());
  }
}

// Reads the whole file at path into the document. Anything that is not plain INI text
// (not a regular file, a failed or short read, a NUL byte, an absurd size) empties the
// document.
void load(Store& s) {
  FILE* file = sys_fopen(s.path.bytes(), "r");
  if (!file) return;  // no settings yet: keep what is there
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
  struct stat status;
  if (::fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode) ||
      fseeko(file, 0, SEEK_END) != 0) {
    s.document.Reset();
    return;
  }
  const off_t length = ftello(file);
  if (length < 0 || length > kMaxFileSize) {
    s.document.Reset();
    return;
  }
  if (length == 0) return;
  std::unique_ptr<char[]> data(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  if (!data) {
    s.document.Reset();
    return;
  }
  const size_t size = static_cast<size_t>(length);
  if (fseeko(file, 0, SEEK_SET) != 0 || std::fread(data.get(), 1, size, file) != size) {
    s.document.Reset();
    return;
  }
  data[size] = '\0';
  // The parser stops at a NUL byte without an error; a file holding one is damaged.
  if (std::memchr(data.get(), '\0', size) != nullptr || s.document.LoadData(data.get(), size) < 0)
    s.document.Reset();
}

// The value of section/key, or null; with the store lock held.
const char* lookup(Store& s, const char* section, const char* key) {
  if (!section || !key) return nullptr;
  return s.document.GetValue(section, key, nullptr);
}

} // namespace

norvale::u8string prefs_default_folder() {
  return NV::path::join(sys_app_data_dir(), norvale::u8string("Tessaril"));
}

void prefs_set_folder(const norvale::u8string& folder) {
  Store& s = store();
  norvale::u8string path =
      NV::path::joinComponents({folder, norvale::u8string(kFileName)}, NV::path::kNative);
  std::lock_guard<std::mutex> guard(s.lock);
  s.path = std::move(path);
}

norvale::u8string prefs_path() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.path;
}

void prefs_load() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  load(s);
}

void prefs_flush() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  save(s);
}

void prefs_batch_begin() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.batchDepth;
}

void prefs_batch_end() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.batchDepth < 1) return;
  --s.batchDepth;
  if (s.batchDepth == 0 && s.changed) save(s);
}

int prefs_get_string(const char* section, const char* key, char* buffer, size_t size) {
  if (!buffer) size = 0;
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  const char* value = lookup(s, section, key);
  if (!value) {
    if (size > 0) std::memset(buffer, 0, size);
    return -1;
  }
  if (size > 0) std::snprintf(buffer, size, "%s", value);
  return 0;
}

int prefs_get_int64(const char* section, const char* key, int64_t* out) {
  char text[kNumberBuffer];
  if (prefs_get_string(section, key, text, sizeof text) != 0) return -1;
  text[sizeof text - 1] = '\0';
  const long long value = std::strtoll(text, nullptr, 10);
  if (out) *out = value;
  return 0;
}

int prefs_set_string(const char* section, const char* key, const char* value) {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  SI_Error result = SI_FAIL;
  if (section && key && !breaksLines(section) && !breaksLines(key) && !breaksLines(value))
    result = s.document.SetValue(section, key, value ? value : "");
  if (result < 0) {
    log_error("prefs: can't set value (%d)", result);
    return 0;
  }
  s.changed = true;
  return 0;
}

int prefs_set_int64(const char* section, const char* key, int64_t value) {
  char text[kNumberBuffer];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return prefs_set_string(section, key, text);
}

int prefs_set_float(const char* section, const char* key, float value) {
  char text[kNumberBuffer];
  std::snprintf(text, sizeof text, "%.4f", static_cast<double>(value));
  return prefs_set_string(section, key, text);
}

int prefs_delete(const char* section, const char* key) {
  if (!section || !key) return 0;
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  // The last flag keeps the section when its last key goes.
  if (!s.document.Delete(section, key, false)) return 0;
  s.changed = true;
  return 1;
}

void prefs_reset() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  Document::TNamesDepend sections;
  s.document.GetAllSections(sections);
  // Copies: deleting a section frees the name its list entry points at.
  std::vector<std::string> doomed;
  for (const auto& entry : sections)
    if (std::strcmp(entry.pItem, kKeptSection) != 0) doomed.emplace_back(entry.pItem);
  for (const std::string& name : doomed) s.document.Delete(name.c_str(), nullptr);
  s.changed = true;
}

void prefs_discard() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.document.Reset();
  s.path = norvale::u8string();
  s.batchDepth = 0;
  s.changed = false;
}
