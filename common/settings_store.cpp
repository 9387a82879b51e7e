// The engine's settings.ini store: an INI document in memory behind one lock.
#include "common/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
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

// Names in the order of their ASCII lower-case forms, as the parser's own case-insensitive
// order, but bytes that are equal are passed over without being folded: section names are
// node paths that share long beginnings ("File Modules/Images/..."), and every setting read
// or filled in at start walks the section tree with them.
// Bytes compare as the parser's signed characters do.
struct NoCaseOrder {
  static int fold(char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
  bool operator()(const char* left, const char* right) const {
    for (;; ++left, ++right) {
      const char a = *left;
      const char b = *right;
      if (a == b) {
        if (a == 0) return false;
        continue;
      }
      // A name that ends first comes first; 0 folds to itself, below every other byte's
      // fold only when that byte is not negative, so the ends are told apart here.
      if (a == 0) return true;
      if (b == 0) return false;
      const int fa = fold(a), fb = fold(b);
      if (fa != fb) return fa < fb;
    }
  }
};

// Narrow text, ASCII case-insensitive names, bytes passed through unchanged; one value
// per key, no multi-line values.
using Document = CSimpleIniTempl<char, NoCaseOrder, SI_ConvertA<char>>;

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
  // outermost batch saves (a save that would only write again what the file holds is
  // skipped, see savedCurrent).
  bool changed = false;
  // Since the last save (or its skip) only filled-in defaults changed the document: while the
  // file still holds what that save wrote, they need no save of their own. Each start fills
  // them in again, so they reach the file with the next save a real change causes.
  bool onlyFilled = false;
  // The document's text as last written out, while the document has not changed since:
  // the saves that follow write it again without walking the whole document.
  std::string text;
  bool textCurrent = false;
  // The file the last successful save left. While that file is still there and holds
  // exactly the document's text, a save would write the same bytes again (nothing changed,
  // or only values set to what they were): it is skipped, sparing a write, a sync and a
  // rename.
  bool savedCurrent = false;
  std::string savedTarget;
  struct stat savedStat {};
  // Something other than a filled-in default changed since the last save. A save without
  // one that makes the first file is not synced: the file holds nothing the next start would
  // not fill in again, and one lost or left empty by a crash is rebuilt (or set aside) then.
  // The sync was most of a first start's time on a busy disk.
  bool realChange = false;
  uint64_t syncs = 0;
};

Store& store() {
  static Store* instance = new Store;  // never destroyed: callers may run during exit
  return *instance;
}

// Names and values that a save would not load back as they are, so they are refused: a
// line break would read back as more than one entry (and could forge others); the parser
// trims outer blanks of names and values, ends a key at "=", takes a line starting with "["
// for a section and one starting with ";" or "#" for a comment, drops a byte-order mark,
// and ends a section name at "]".
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool breaksLines(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

bool outerBlanks(const char* text) {
  const size_t n = std::strlen(text);
  return n > 0 && (isBlank(text[0]) || isBlank(text[n - 1]));
}

bool startsWithMark(const char* text) { return std::strncmp(text, "\xEF\xBB\xBF", 3) == 0; }

bool storableSection(const char* section) {
  return !breaksLines(section) && !outerBlanks(section) && !std::strchr(section, ']') &&
         !startsWithMark(section);
}

bool storableKey(const char* key) {
  return *key && !breaksLines(key) && !outerBlanks(key) && !std::strchr(key, '=') &&
         key[0] != '[' && key[0] != ';' && key[0] != '#' && !startsWithMark(key);
}

bool storableValue(const char* value) { return !breaksLines(value) && !outerBlanks(value); }

std::string errorText(int error) {
  char text[256];
  compat_strerror_r(error, text, sizeof text);
  return text;
}

// The file the settings live in: the path itself, or the file it links to when the link is
// the process's own. A link someone else planted (the folder may be the invoking user's
// while the engine runs as root) is not followed: it is set aside like a damaged file.
std::string settingsFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
    return path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string resolved = real;
    std::free(real);
    return resolved;
  }
  // A link to a file that does not exist yet: the save creates it.
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
  target.resize(static_cast<size_t>(n));
  if (target[0] == '/') return target;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
}

// Whether the file at path is still the file described by before and holds exactly text.
// Read back rather than judged by its times, whose grain may hide a rewrite of the same size.
bool stillHolds(const std::string& path, const struct stat& before, const std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat now {};
  bool same = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == before.st_dev &&
              now.st_ino == before.st_ino && now.st_size >= 0 &&
              static_cast<uint64_t>(now.st_size) == text.size();
  if (same) {
    std::string held(text.size() + 1, '\0');
    size_t got = 0;
    while (got < held.size()) {
      const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    same = got == text.size() && std::memcmp(held.data(), text.data(), got) == 0;
  }
  ::close(fd);
  return same;
}

// Writes the document to the settings file. The text goes to a new temporary file next to
// it that then replaces the old file, so a failed or interrupted save leaves the previous
// settings in place; the temporary is created, never opened if it exists (a hard link
// there would have its other file overwritten). Called with the store lock held.
void save(Store& s) {
  if (s.batchDepth > 0) return;
  const std::string path = s.path.bytes();
  if (mkdir_parent(path.c_str()) != 0) {
    log_error("prefs: couldn't create path to file %s", path.c_str());
    return;
  }
  const std::string target = settingsFile(path);
  if (s.onlyFilled && !s.textCurrent && s.savedCurrent && target == s.savedTarget &&
      stillHolds(target, s.savedStat, s.text))
    return;
  SI_Error written = SI_OK;
  if (!s.textCurrent) {
    s.text.clear();
    written = s.document.Save(s.text, false);
    s.textCurrent = written >= 0;
  }
  if (s.textCurrent && s.savedCurrent && target == s.savedTarget &&
      stillHolds(target, s.savedStat, s.text)) {
    s.onlyFilled = true;
    return;
  }
  // No save of this process yet, but the file may already hold this very text: values set
  // at start to what an earlier run stored (a definition switched off by its default, then
  // on again) leave the document as it was loaded. Writing it again cost a synced
  // replacement of the file on every start.
  if (s.textCurrent && !s.savedCurrent) {
    struct stat held {};
    if (::lstat(target.c_str(), &held) == 0 && S_ISREG(held.st_mode) &&
        stillHolds(target, held, s.text)) {
      s.savedCurrent = true;
      s.savedStat = held;
      s.savedTarget = target;
      s.onlyFilled = true;
      s.realChange = false;
      return;
    }
  }
  s.savedCurrent = false;
  s.onlyFilled = false;
  struct stat existing {};
  const bool sync = s.realChange || ::lstat(target.c_str(), &existing) == 0;
  const std::string temporary = target + ".tmp";
  struct stat st {};
  if (::lstat(temporary.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) u8_unlink(temporary.c_str());
  const int fd = u8_open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!file) {
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
      u8_unlink(temporary.c_str());
    }
    log_error("prefs: can't open file %s (%s)", path.c_str(), errorText(error).c_str());
    return;
  }
  bool ok = written >= 0 && std::fwrite(s.text.data(), 1, s.text.size(), file) == s.text.size();
  ok = ok && std::fflush(file) == 0 && !std::ferror(file);
  ok = ok && (!sync || ::fsync(fileno(file)) == 0);
  ok = (std::fclose(file) == 0) && ok;
  ok = ok && u8_rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    log_error("prefs: couldn't save to %s", path.c_str());
    u8_unlink(temporary.c_str());
    return;
  }
  s.savedCurrent = s.textCurrent && ::lstat(target.c_str(), &s.savedStat) == 0;
  s.savedTarget = target;
  s.onlyFilled = s.savedCurrent;
  s.realChange = false;
  if (sync) ++s.syncs;
}

// Moves a settings file that cannot be loaded out of the way of the next save, which would
// otherwise replace it: it may hold the person's settings, damaged by one byte.
void setAside(const std::string& file) {
  for (int n = 0; n < 100; ++n) {
    const std::string aside = file + (n == 0 ? std::string(".damaged") : ".damaged-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log_error("prefs: %s could not be loaded; kept as %s", file.c_str(), aside.c_str());
      return;
    }
    if (errno != EEXIST) break;
  }
  log_error("prefs: %s could not be loaded nor kept aside (%s)", file.c_str(),
            errorText(errno).c_str());
}

// Drops what a loaded file holds that a save would not write back as it is: the parser
// keeps a broken section line ("[name" without "]") as the name of the section after it,
// line breaks included.
void dropUnstorable(Document& document) {
  Document::TNamesDepend sections;
  document.GetAllSections(sections);
  std::vector<std::string> badSections;
  std::vector<std::pair<std::string, std::string>> badKeys;
  for (const auto& section : sections) {
    if (!storableSection(section.pItem)) {
      badSections.emplace_back(section.pItem);
      continue;
    }
    Document::TNamesDepend keys;
    document.GetAllKeys(section.pItem, keys);
    for (const auto& key : keys) {
      const char* value = document.GetValue(section.pItem, key.pItem, "");
      if (!storableKey(key.pItem) || !storableValue(value)) badKeys.emplace_back(section.pItem, key.pItem);
    }
  }
  for (const auto& [section, key] : badKeys) document.Delete(section.c_str(), key.c_str(), false);
  for (const std::string& section : badSections) document.Delete(section.c_str(), nullptr);
  if (!badSections.empty() || !badKeys.empty())
    log_warning("prefs: %zu sections and %zu keys of the settings file dropped", badSections.size(),
                badKeys.size());
}

// Reads the whole settings file into the document. Anything that is not plain INI text
// (not a regular file, a failed or short read, a NUL byte, an absurd size) empties the
// document and is set aside.
void load(Store& s) {
  s.textCurrent = false;
  s.onlyFilled = false;
  const std::string target = settingsFile(s.path.bytes());
  // Never blocks: a FIFO in its place is refused like any other file that is not regular.
  const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return;  // no settings yet: keep what is there
  FILE* file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
  if (!file && fd >= 0) ::close(fd);
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, [](FILE* f) { return f ? std::fclose(f) : 0; });
  const auto damaged = [&] {
    s.document.Reset();
    closer.reset();
    setAside(target);
  };
  struct stat status;
  if (!file || ::fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode) ||
      fseeko(file, 0, SEEK_END) != 0) {
    damaged();
    return;
  }
  const off_t length = ftello(file);
  if (length < 0 || length > kMaxFileSize) {
    damaged();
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
    damaged();
    return;
  }
  data[size] = '\0';
  // The parser stops at a NUL byte without an error; a file holding one is damaged.
  if (std::memchr(data.get(), '\0', size) != nullptr || s.document.LoadData(data.get(), size) < 0) {
    damaged();
    return;
  }
  dropUnstorable(s.document);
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
  if (size > 0) {
    // Copied as "%s" would, without the formatter: every setting read at start comes here.
    const size_t n = strnlen(value, size - 1);
    std::memcpy(buffer, value, n);
    buffer[n] = '\0';
  }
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

namespace {

int setValue(const char* section, const char* key, const char* value, bool filled) {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  SI_Error result = SI_FAIL;
  const char* const text = value ? value : "";
  if (section && key && storableSection(section) && storableKey(key) && storableValue(text)) {
    // A value set to what the store holds changes nothing: the document is not marked, so
    // the next save is not made to write out (or compare) the whole text again.
    const char* const held = s.document.GetValue(section, key, nullptr);
    if (held && std::strcmp(held, text) == 0) return 0;
    result = s.document.SetValue(section, key, text);
  }
  if (result < 0) {
    log_error("prefs: can't set value (%d)", result);
    return 0;
  }
  s.changed = true;
  s.textCurrent = false;
  if (!filled) {
    s.onlyFilled = false;
    s.realChange = true;
  }
  return 0;
}

std::string int64Text(int64_t value) {
  // As "%lld" writes it; every default filled in at start is one.
  char text[kNumberBuffer];
  const auto end = std::to_chars(text, text + sizeof text, static_cast<long long>(value)).ptr;
  return std::string(text, end);
}

std::string floatText(float value) {
  char text[kNumberBuffer];
  std::snprintf(text, sizeof text, "%.4f", static_cast<double>(value));
  return text;
}

} // namespace

int prefs_set_string(const char* section, const char* key, const char* value) {
  return setValue(section, key, value, false);
}

int prefs_set_int64(const char* section, const char* key, int64_t value) {
  return setValue(section, key, int64Text(value).c_str(), false);
}

int prefs_set_float(const char* section, const char* key, float value) {
  return setValue(section, key, floatText(value).c_str(), false);
}

int prefs_fill_string(const char* section, const char* key, const char* value) {
  return setValue(section, key, value, true);
}

int prefs_fill_int64(const char* section, const char* key, int64_t value) {
  return setValue(section, key, int64Text(value).c_str(), true);
}

int prefs_fill_float(const char* section, const char* key, float value) {
  return setValue(section, key, floatText(value).c_str(), true);
}

int prefs_delete(const char* section, const char* key) {
  if (!section || !key) return 0;
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  // The last flag keeps the section when its last key goes.
  if (!s.document.Delete(section, key, false)) return 0;
  s.changed = true;
  s.textCurrent = false;
  s.onlyFilled = false;
  s.realChange = true;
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
  s.textCurrent = false;
  s.onlyFilled = false;
  s.realChange = true;
}

void prefs_discard() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.document.Reset();
  s.path = norvale::u8string();
  s.batchDepth = 0;
  s.changed = false;
  s.textCurrent = false;
  s.savedCurrent = false;
  s.onlyFilled = false;
  s.realChange = false;
  s.text.clear();
}

uint64_t prefs_sync_count() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.syncs;
}
