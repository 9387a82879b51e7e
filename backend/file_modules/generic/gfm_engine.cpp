// The generic module: loading definitions from the built-in text and the "filemodules"
// folder into 512 slots, their settings, groups of colliding definitions, sources that come
// and go, and the writers of new definition files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/module_sources.h"
#include "backend/file_modules/output_naming.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/byte_matcher.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/settings_store.h"

// Hooks of the matching half.
int gfm_match(FilModule* module, const uint8_t* block, int length, int64_t position);
int gfm_parse(FilModule* module);
int gfm_name_file(FilModule* module, span* s);
int gfm_reset(FilModule* module);
void gfm_report(FilModule* module, DynArray* list, int flags);
void gfm_list_extensions(const fil_start_count* item, DynArray* patterns);
int gfm_identify(FilModule* module, const uint8_t* data, int length, DynArray* results);

namespace {

Context_gfm* g_module = nullptr;
std::string g_folder_override;
std::string g_folder;
// The translated "File Modules" every definition's settings path starts with. Translating it
// splits and looks up the text each time, and a load asks for every definition's path
// several times: it is translated once per load (gfm_init), after the translators are in.
std::string g_top;

const std::string& translated_top() {
  if (g_top.empty()) g_top = localize_path("File Modules");
  return g_top;
}

bool ends_with_nocase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

std::string last_component(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void clear_slot(gfm_definition* def) {
  if (def->ignore_list) dynarray_free(def->ignore_list);
  def->ignore_list = nullptr;
  // Rebuilt in place: assigning a fresh definition would first build all of its 5 KiB
  // elsewhere and then copy them over.
  std::destroy_at(def);
  std::construct_at(def);
}

int slot_index(const Context_gfm* module, const gfm_definition* def) {
  return int(def - module->definitions);
}

bool same_output(const gfm_definition& a, const gfm_definition& b) {
  return std::strcmp(a.parent, b.parent) == 0 && std::strcmp(a.folder, b.folder) == 0 &&
         std::strcmp(a.base, b.base) == 0 && std::strcmp(a.extension, b.extension) == 0;
}

uint64_t output_hash(const gfm_definition& def) {
  uint64_t h = 1469598103934665603ull;
  for (const char* field : {def.parent, def.folder, def.base, def.extension}) {
    for (const char* c = field; *c; ++c) h = (h ^ uint8_t(*c)) * 1099511628211ull;
    h = (h ^ 0xffu) * 1099511628211ull;  // field end: "ab"+"c" and "a"+"bc" differ
  }
  return h;
}

bool register_path(Context_gfm* module, gfm_definition* def) {
  return fm_path_register_subtype(module, gfm_definition_path(def, 1), slot_index(module, def)) !=
         nullptr;
}

bool identical(const gfm_definition& a, const gfm_definition& b) {
  if (a.start_length != b.start_length) return false;
  for (int k = 0; k < a.start_length; ++k)
    if (a.start_offsets[k] != b.start_offsets[k] || a.start_bytes[k] != b.start_bytes[k])
      return false;
  return true;
}

// Every byte of a at its offset with its value in b (bytes of b elsewhere passed over).
bool contained(const gfm_definition& a, const gfm_definition& b) {
  int j = 0;
  for (int k = 0; k < a.start_length; ++k) {
    while (j < b.start_length && b.start_offsets[j] < a.start_offsets[k]) ++j;
    if (j >= b.start_length || b.start_offsets[j] != a.start_offsets[k] ||
        b.start_bytes[j] != a.start_bytes[k])
      return false;
    ++j;
  }
  return true;
}

// The live definitions by the (offset, byte) pairs of their starts. A definition identical to
// a, or holding a's start, holds a's first pair: only those are compared with a, instead of
// every later definition (a pairwise pass over 512 slots ran at every reload).
class StartIndex {
 public:
  explicit StartIndex(const Context_gfm* module) {
    // Only the pairs that are some definition's first are ever asked for: the others (most
    // of the several thousand) are passed over by a bit of a hashed filter.
    std::vector<uint32_t> firsts;
    for (int i = 0; i < module->definition_count; ++i) {
      const gfm_definition& def = module->definitions[i];
      if (!def.live) continue;
      if (def.start_length <= 0) {
        empty_.push_back(i);
        continue;
      }
      const uint32_t first = key(def.start_offsets[0], def.start_bytes[0]);
      firsts.push_back(first);
      filter_[slot(first) / 64] |= uint64_t(1) << (slot(first) % 64);
    }
    std::sort(firsts.begin(), firsts.end());
    for (int i = 0; i < module->definition_count; ++i) {
      const gfm_definition& def = module->definitions[i];
      if (!def.live) continue;
      const int length = std::clamp(def.start_length, 0, kGfmMaxPattern);
      for (int k = 0; k < length; ++k) {
        const uint32_t pair = key(def.start_offsets[k], def.start_bytes[k]);
        if (!(filter_[slot(pair) / 64] >> (slot(pair) % 64) & 1)) continue;
        if (std::binary_search(firsts.begin(), firsts.end(), pair)) pairs_.push_back({pair, i});
      }
    }
    std::sort(pairs_.begin(), pairs_.end());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
  }

  // The definitions after slot i that may be identical to a or hold its start, ascending.
  void later_sharing_first(const gfm_definition& a, int i, std::vector<int>* out) const {
    out->clear();
    if (a.start_length <= 0) {
      for (auto it = std::upper_bound(empty_.begin(), empty_.end(), i); it != empty_.end(); ++it)
        out->push_back(*it);
      return;
    }
    const uint32_t first = key(a.start_offsets[0], a.start_bytes[0]);
    auto it = std::upper_bound(pairs_.begin(), pairs_.end(), std::make_pair(first, i));
    for (; it != pairs_.end() && it->first == first; ++it) out->push_back(it->second);
  }

 private:
  static uint32_t key(uint16_t offset, uint8_t byte) { return (uint32_t(offset) << 8) | byte; }
  static uint32_t slot(uint32_t pair) { return (pair * 2654435761u) >> 16; }
  uint64_t filter_[1024] = {};  // one bit per slot of 65536
  std::vector<std::pair<uint32_t, int>> pairs_;
  std::vector<int> empty_;
};

// Switched off because another definition has the same start: every start decides so again.
void disable(gfm_definition* def) {
  def->enabled = 0;
  if (def->node) fm_prop_node_fill_int(def->node, FM_DESC_ENABLED, 0);
}

void share_group(gfm_definition* a, gfm_definition* b, int* counter) {
  if (!a->group) a->group = ++*counter;
  b->group = a->group;
  if (a->node) a->node->group = a->group;
  if (b->node) b->node->group = b->group;
}

// Whether the definitions already hold what the settings say: nothing in the settings and no
// definition moved since they were last applied.
bool settings_applied(const Context_gfm* module) {
  return !module->applied_generation.stale() &&
         module->applied_count == module->definition_count;
}

int gfm_reload_settings(FilModule* m) {
  auto* module = static_cast<Context_gfm*>(m);
  if (module->busy) return 0;
  {
    std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
    if (!settings_applied(module)) gfm_apply_settings(module);
  }
  gfm_check_duplicates(module);
  gfm_build_start_table(module);
  return 0;
}

int gfm_prepare(FilModule* m) {
  auto* module = static_cast<Context_gfm*>(m);
  {
    std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
    if (!settings_applied(module)) gfm_apply_settings(module);
  }
  gfm_build_start_table(module);
  for (int i = 0; i < module->definition_count; ++i) {
    gfm_definition& def = module->definitions[i];
    if (def.live && def.starts) *def.starts = 0;
  }
  // What was read ahead came from the medium of an earlier scan.
  module->look_position = -1;
  module->look_length = 0;
  return 0;
}

void path_provider(DynArray* paths) {
  Context_gfm* module = g_module;
  if (!module || !paths) return;
  // Room for every definition at once: the list is built again for each scan saved, and
  // growing it a record at a time copies it over and over.
  if (paths->elem_size == int32_t(sizeof(cbr_fm_path)))
    dynarray_reserve(paths, (int64_t(paths->count) + module->definition_count) * paths->elem_size, 1);
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!def.live) continue;
    cbr_fm_path record{};
    std::snprintf(record.path, sizeof record.path, "%s", gfm_definition_path(&def, 1));
    record.fm_id = kGfmId;
    record.subtype = uint16_t(i);
    dynarray_push(paths, &record);
  }
}

// Writes the bytes to path without following a link there: a new file beside it, then a
// rename over it. 0 or a negative errno.
int write_file_safely(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".partial";
  u8_unlink(temporary.c_str());
  const int fd = u8_open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC);
  if (fd < 0) return -errno;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno ? errno : EIO;
      ::close(fd);
      u8_unlink(temporary.c_str());
      return -e;
    }
    done += size_t(n);
  }
  if (::close(fd) != 0 || u8_rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno ? errno : EIO;
    u8_unlink(temporary.c_str());
    return -e;
  }
  return 0;
}

// A definition file is read only when it is a regular file of at most this size: a FIFO
// would hold the engine's start for good, a device could answer without end, and a file
// of gigabytes would cost its size in memory and seconds at every start. The built-in text,
// some two hundred definitions, is 42 KiB.
constexpr int64_t kGfmMaxFileBytes = int64_t(1) << 20;

enum class FileRead { kRead, kSkipped, kFailed };

// The whole text of a definition file into *text. A file that is passed over on purpose
// (not a regular file, a link that leads out of the folder, too large) gives kSkipped, a
// regular file that cannot be read kFailed; either with the reason in *why. With a folder
// descriptor, name is opened beneath that folder.
FileRead read_definition_file(int folder_fd, const char* name, std::string* text, std::string* why) {
  text->clear();
  struct stat st {};
  // Not opened at all unless it is a file or a link: opening a device may act on it.
  if (folder_fd != AT_FDCWD && ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    *why = "not a regular file";
    return FileRead::kSkipped;
  }
  // Opened without blocking and checked on the descriptor, so nothing can be put in its
  // place between the check and the read.
  const int fd = sys_open_regular(folder_fd, name);
  if (fd < 0) {
    if (errno == EINVAL) *why = "not a regular file";
    else if (errno == EXDEV) *why = "a symbolic link that leads out of the folder";
    else if (errno == ELOOP) *why = "a symbolic link, not followed";
    else *why = std::strerror(errno);
    return errno == EINVAL || errno == EXDEV || errno == ELOOP ? FileRead::kSkipped
                                                               : FileRead::kFailed;
  }
  FileRead result = FileRead::kRead;
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    result = FileRead::kFailed;
  } else if (st.st_size > kGfmMaxFileBytes) {
    *why = "larger than 1 MiB (" + std::to_string(int64_t(st.st_size)) + " bytes)";
    result = FileRead::kSkipped;
  } else {
    // One byte more than the limit is asked for: a file that grew since is noticed.
    text->resize(size_t(kGfmMaxFileBytes) + 1);
    size_t done = 0;
    while (done < text->size()) {
      const ssize_t n = ::read(fd, text->data() + done, text->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::strerror(errno);
        result = FileRead::kFailed;
      }
      if (n <= 0) break;
      done += size_t(n);
    }
    text->resize(done);
    if (result == FileRead::kRead && done > size_t(kGfmMaxFileBytes)) {
      *why = "larger than 1 MiB";
      result = FileRead::kSkipped;
    }
  }
  ::close(fd);
  if (result != FileRead::kRead) text->clear();
  return result;
}

std::string ctime_now() {
  const time_t now = std::time(nullptr);
  char buffer[64];
  const char* text = ctime_r(&now, buffer);
  return text ? text : "\n";
}

}  // namespace

Context_gfm::~Context_gfm() {
  for (int i = 0; i < definitions.built(); ++i) {
    gfm_definition& def = definitions[i];
    if (def.ignore_list) dynarray_free(def.ignore_list);
    def.ignore_list = nullptr;
  }
  bmatch8_free(&matcher);
  if (g_module == this) {
    g_module = nullptr;
    cbr_set_fm_path_provider(nullptr);
  }
}

Context_gfm* gfm_module() { return g_module; }

const char* gfm_folder() {
  if (!g_folder_override.empty()) {
    g_folder = g_folder_override;
  } else {
    std::string settings = prefs_path().c_str();
    std::string home = settings.empty() ? std::string(prefs_default_folder().c_str())
                                        : settings.substr(0, settings.find_last_of('/'));
    g_folder = home + "/filemodules";
  }
  return g_folder.c_str();
}

void gfm_set_folder(const char* folder) { g_folder_override = folder ? folder : ""; }

namespace {

// Appends text while room is left, cutting it where the room ends, as a formatter into a
// buffer of that size would.
struct PathText {
  char* at;
  size_t room;
  void add(const char* text) {
    const size_t n = std::min(std::strlen(text), room);
    std::memcpy(at, text, n);
    at += n;
    room -= n;
  }
};

}  // namespace

const char* gfm_definition_path(const gfm_definition* def, int flags) {
  static char buffer[256];
  // Every scan asks for every definition's path several times (some thousands of calls):
  // put together by plain copies in place, not by a formatter.
  char name[32];
  PathText leaf{name, sizeof name - 1};
  if (!(flags & 2)) {
    leaf.add(def->base);
    if (def->extension[0]) {
      leaf.add(".");
      leaf.add(def->extension);
    }
  }
  *leaf.at = '\0';
  PathText out{buffer, sizeof buffer - 1};
  if (!(flags & 1)) {
    out.add(translated_top().c_str());
    out.add("/");
  }
  out.add(def->parent);
  out.add("/");
  out.add(def->folder);
  if (!(flags & 2)) {
    out.add("/");
    out.add(name);
  }
  *out.at = '\0';
  return buffer;
}

gfm_definition* gfm_find_definition(Context_gfm* module, const char* path) {
  if (!module || !path) return nullptr;
  const std::string wanted = path;
  for (int i = 0; i < module->definition_count; ++i) {
    gfm_definition* def = &module->definitions[i];
    if (def->source < 0) continue;
    if (wanted == gfm_definition_path(def, 0)) return def;
  }
  return nullptr;
}

void gfm_list_definitions(Context_gfm* module, DynArray* list, int flags) {
  if (!module || !list) return;
  struct Record {
    char path[256];
    uint32_t fm_id;
    int32_t slot;
  };
  static_assert(sizeof(Record) == 264);
  if (list->count == 0) list->elem_size = int32_t(sizeof(Record));
  if (list->elem_size != int32_t(sizeof(Record))) return;
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!def.live && !(flags & 4)) continue;
    Record r{};
    std::snprintf(r.path, sizeof r.path, "%s", gfm_definition_path(&def, flags & 3));
    r.fm_id = kGfmId;
    r.slot = i;
    dynarray_push(list, &r);
  }
}

// ---- Loading ----

int gfm_begin_definition(Context_gfm* module, int finished) {
  if (finished != 0 && module->current) {
    clear_slot(module->current);
  } else {
    if (module->definition_count >= kGfmMaxDefinitions) {
      log_info("Too many GFM definitions (max = %d)", kGfmMaxDefinitions);
      module->current = nullptr;
      module->definition_open = 0;
      return -1;
    }
    // A slot taken for the first time was just built empty; only a reused one is cleared.
    const bool reused = module->definition_count < module->definitions.built();
    module->current = module->definitions.take(module->definition_count++);
    if (reused) clear_slot(module->current);
  }
  module->current->source = module->current_source;
  module->current->live = 1;
  module->definition_open = 1;
  return 0;
}

int gfm_finish_definition(Context_gfm* module) {
  if (!module->definition_open || !module->current) return 0;
  module->definition_open = 0;
  gfm_definition* def = module->current;
  def->kind = module->current_kind;
  def->source_flags = module->current_source_flags;
  char* error = const_cast<char*>(gfm_error_text());
  auto refuse = [&](const char* text) {
    std::snprintf(error, 1024, "%s", text);
    return -1;
  };
  if (!def->title[0]) return refuse("Bad or missing Title: line");
  if (!def->folder[0]) return refuse("Bad or missing Directory: line");
  if (!def->parent[0]) return refuse("Bad or missing ParentDirectory: line");
  if (def->start_length <= 0) return refuse("Bad or missing StartPattern: line");
  int result = 0;
  // The first slot with the same output, in slot order. Indexed slots are compared by their
  // fields as they are now, so one cleared since it was filed never matches.
  const uint64_t hash = output_hash(*def);
  const std::vector<int>* candidates = nullptr;
  if (module->output_slots) {
    auto it = module->output_slots->find(hash);
    static const std::vector<int> none;
    candidates = it == module->output_slots->end() ? &none : &it->second;
  }
  const int checks = candidates ? int(candidates->size()) : module->definition_count;
  for (int c = 0; c < checks; ++c) {
    const int i = candidates ? (*candidates)[size_t(c)] : c;
    if (i >= module->definition_count) continue;
    gfm_definition* other = &module->definitions[i];
    if (other == def || !same_output(*other, *def)) continue;
    if (other->live && other->source >= 0)
      return refuse("Duplicate ParentFolder/Folder/NameTemplate fields: line");
    // A slot left by an unloaded source: the definition takes it back with its number.
    clear_slot(other);
    *other = *def;
    def->ignore_list = nullptr;
    def = other;
    result = 1;
    break;
  }
  if (!register_path(module, def)) {
    std::snprintf(error, 1024, "Error adding File Module definition %s",
                  gfm_definition_path(def, 1));
    if (result == 1) clear_slot(def);
    return -1;
  }
  // A slot taken back is already filed under these fields.
  if (result == 0 && module->output_slots)
    (*module->output_slots)[hash].push_back(slot_index(module, def));
  ++module->good_count;
  return result;
}

namespace {

// Loads the definitions of one text (kind as gfm_load_text takes it) from its bytes.
int load_definitions(Context_gfm* module, const char* path, const char* text, size_t length,
                     int kind) {
  fm_settings_changed();
  const std::string p = path;
  int load_kind = kind;
  uint32_t flags = 4;
  if (ends_with_nocase(p, ".agfm")) {
    load_kind = GFM_KIND_AGFM;
    flags = 8;
  } else if (kind == 1) {
    load_kind = GFM_KIND_GFM;
    flags = 16;
  } else {
    load_kind = GFM_KIND_BUILTIN;
  }
  module->good_count = 0;
  log_info("GFM loading definitions from %s", path);
  std::string name = last_component(p);
  if (p.find('.') != std::string::npos) {
    const size_t dot = name.rfind('.');
    const std::string bare = dot == std::string::npos ? name : name.substr(0, dot);
    if (fm_source* found = fm_source_find_or_add(bare.c_str(), 0)) {
      if (found->kind == FM_SOURCE_KIND_BUILTIN) {
        log_warning("load_file: built-in source %s already loaded, skipping.", found->name);
        return 0;
      }
      log_info("load_file: replacing %s by %s", found->name, path);
      gfm_unload_source(found->index, 0);
    }
  }
  if (ends_with_nocase(name, ".agfm")) name.resize(name.size() - 5);
  else if (ends_with_nocase(name, ".gfm")) name.resize(name.size() - 4);
  fm_source* source = fm_source_find_or_add(name.c_str(), 1);
  if (!source) {
    log_error("Can't load %s", path);
    return -4;
  }
  source->kind = load_kind;
  std::snprintf(source->path, sizeof source->path, "%s", load_kind == 0 ? "" : path);

  DynArray* buffer = dynarray_new(0, 0);
  if (!buffer) return -4;
  // At most 1 MiB from a file; the built-in text is far smaller.
  if (length > size_t(INT32_MAX) || (length > 0 && !dynarray_append(buffer, text, int32_t(length)))) {
    dynarray_free(buffer);
    log_error("Can't load %s", path);
    return -4;
  }
  buffer->cursor = 0;
  module->current_source = source->index;
  module->current_source_flags = flags;
  module->current_kind = uint8_t(load_kind);
  module->current = nullptr;
  module->definition_open = 0;
  std::unordered_map<uint64_t, std::vector<int>> output_slots;
  for (int i = 0; i < module->definition_count; ++i)
    output_slots[output_hash(module->definitions[i])].push_back(i);
  module->output_slots = &output_slots;
  char line[kGfmLineSize];
  std::vector<gfm_token> tokens;
  tokens.reserve(16);
  int number = 0, refusals = 0;
  while (dynarray_read_line(buffer, line, sizeof line)) {
    ++number;
    if (gfm_tokenize(line, &tokens, kGfmMaxTokens) == 0) continue;
    if (gfm_parse_line(module, tokens) != 0) {
      log_error("Error on line %d of %s: %s\n%s\n\n", number, path, gfm_error_text(), "");
      if (++refusals >= 11) break;
    }
  }
  dynarray_free(buffer);
  const int finished = gfm_finish_definition(module);
  if (finished != 0) {
    if (finished < 0)
      log_error("Error on line %d of %s: %s\n%s\n\n", number, path, gfm_error_text(), "");
    if (module->current && module->definition_count > 0 &&
        module->current == &module->definitions[module->definition_count - 1]) {
      clear_slot(module->current);
      --module->definition_count;
    }
  }
  module->current = nullptr;
  module->output_slots = nullptr;
  if (module->good_count == 1) log_info("(%d good definition)", module->good_count);
  else log_info("(%d good definitions)", module->good_count);
  return 0;
}

// Whether gfm_load_text takes the text it is given rather than the file at path: the
// built-in kind, as load_definitions tells it.
bool given_text_kind(const char* path, int kind) {
  return kind != GFM_KIND_GFM && !ends_with_nocase(path, ".agfm");
}

}  // namespace

int gfm_load_text(Context_gfm* module, const char* path, const char* text, int kind) {
  if (!module || !path) return -1;
  if (text && given_text_kind(path, kind))
    return load_definitions(module, path, text, std::strlen(text), kind);
  std::string bytes, why;
  if (read_definition_file(AT_FDCWD, path, &bytes, &why) != FileRead::kRead) {
    log_error("Can't load %s", path);
    log_info("GFM %s: %s", path, why.c_str());
    return -4;
  }
  return load_definitions(module, path, bytes.data(), bytes.size(), kind);
}

int gfm_load_folder(Context_gfm* module, const char* folder, int kind) {
  if (!module || !folder) return -1;
  log_info("GFM loading files from directory \"%s\"", folder);
  DIR* dir = opendir(folder);
  if (!dir) {
    log_info("opendir(%s): %d", folder, errno);
    return -4;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() >= 4 && (ends_with_nocase(name, ".gfm") || ends_with_nocase(name, ".agfm")))
      names.push_back(name);
  }
  // Each file is opened beneath the folder, never through a link that leaves it.
  const int folder_fd = dirfd(dir);
  int result = 0;
  std::string text, why;
  for (const std::string& name : names) {
    const std::string path = std::string(folder) + "/" + name;
    const FileRead read = read_definition_file(folder_fd, name.c_str(), &text, &why);
    if (read == FileRead::kSkipped) {
      log_warning("GFM skipping %s: %s", path.c_str(), why.c_str());
      continue;
    }
    int rc = -4;
    if (read == FileRead::kFailed) {
      log_error("Can't load %s", path.c_str());
      log_info("GFM %s: %s", path.c_str(), why.c_str());
    } else {
      rc = load_definitions(module, path.c_str(), text.data(), text.size(), kind);
    }
    if (rc != 0 && result == 0) result = rc;
  }
  closedir(dir);
  return result;
}

void gfm_init() {
  Context_gfm* module = dynamic_cast<Context_gfm*>(fil_module_find(kGfmId));
  if (!module) {
    module = new Context_gfm();
    fil_module_register(module, kGfmId);
  }
  module->is_gfm = 1;
  g_top.clear();  // translated afresh for this load
  for (int i = 0; i < module->definition_count; ++i) clear_slot(&module->definitions[i]);
  module->definition_count = 0;
  module->name_file = gfm_name_file;
  module->match = gfm_match;
  module->identify = gfm_identify;
  module->reload_settings = gfm_reload_settings;
  module->parse = gfm_parse;
  module->prepare = gfm_prepare;
  module->reset = gfm_reset;
  module->report = gfm_report;
  module->list_extensions = gfm_list_extensions;
  g_module = module;
  cbr_set_fm_path_provider(path_provider);
  module->enabled = 1;
  {
    std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
    fm_node* node = fm_node_get(translated_top().c_str(), FM_KIND_STRUCTURE);
    if (node) {
      fm_prop_get_int(node, FM_DESC_ENABLED, 1, 0);
      module->use_matcher = 1;
    }
  }
  int result = gfm_load_text(module, "BUILTIN", gfm_builtin_text(), 0);
  if (result == 0) result = gfm_load_folder(module, gfm_folder(), 1);
  log_info("GFM %d definitions loaded", module->definition_count);
  gfm_apply_settings(module);
  gfm_check_duplicates(module);
  gfm_build_start_table(module);
  module->last_load_result = result;
}

// ---- Settings and groups ----

void gfm_enable_every_definition(Context_gfm* module) {
  if (!module) return;
  for (int i = 0; i < module->definition_count; ++i)
    if (fm_node* node = module->definitions[i].node) fm_prop_node_set_int(node, FM_DESC_ENABLED, 1);
  gfm_apply_settings(module);
  gfm_build_start_table(module);
}

int gfm_apply_settings(Context_gfm* module) {
  if (!module) return -1;
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  prefs_batch_begin();
  int result = 0;
  for (int i = 0; i < module->definition_count; ++i) {
    gfm_definition* def = &module->definitions[i];
    if (def->source < 0) {
      def->live = 0;
      continue;
    }
    def->live = 1;
    fm_source* source = fm_source_get(def->source);
    if (source && !source->enabled) {
      def->enabled = 0;
      def->live = 0;
      continue;
    }
    register_path(module, def);
    fm_node* node =
        fm_node_get_source(gfm_definition_path(def, 0), def->source, int(def->source_flags));
    if (!node) {
      add_error(306);
      result = -1;
      break;
    }
    def->node = node;
    node->enable_hook = gfm_on_enable;
    node->hook_context = module;
    fm_path_record record;
    record.count = 2;
    std::snprintf(record.names[0], kFmOutNameSize, "%.31s", def->parent);
    std::snprintf(record.names[1], kFmOutNameSize, "%.31s", def->folder);
    if (fm_out_root()) def->out_node = fm_out_node_get_path(fm_out_root(), &record, 1);
    def->enabled = int(fm_prop_get_int(node, FM_DESC_ENABLED,
                                       (def->line_flags & GFM_LINE_DISABLED) ? 0 : 1,
                                       FM_GET_INHERIT));
    if (!node->title) fm_node_set_title(node, def->title);
    def->group = node->group;
    def->type = uint32_t(fm_prop_get_int(node, FM_DESC_TYPE_CODE, int32_t(def->type_default), 0));
    def->creator =
        uint32_t(fm_prop_get_int(node, FM_DESC_CREATOR_CODE, int32_t(def->creator_default), 0));
    if (def->line_flags & GFM_LINE_MAX_SIZE)
      def->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, def->max_file_size_given, 0);
    else
      def->max_file_size =
          fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, kGfmDefaultMaxFileSize, FM_GET_INHERIT);
    if (def->line_flags & GFM_LINE_MIN_CAPTURE)
      def->min_capture_size =
          fm_prop_get_int(node, FM_DESC_MIN_CAPTURE_SIZE, def->min_capture_given, 0);
    if (def->line_flags & GFM_LINE_MIN_FILE)
      def->min_file_size = fm_prop_get_int(node, FM_DESC_MIN_FILE_SIZE, def->min_file_size_given, 0);
    def->repeats = (def->line_flags & GFM_LINE_REPEATS)
                       ? int(fm_prop_get_int(node, FM_DESC_START_REPEATS, 1, 0))
                       : 0;
    find_add_display_var(def->title, 6, "GFM", "%lu", &def->starts);
  }
  prefs_batch_end();
  // What this pass itself created (nodes, properties, titles) is part of what it read.
  if (result == 0) module->applied_generation.take();
  else module->applied_generation.clear();
  module->applied_count = module->definition_count;
  return result;
}

int gfm_check_duplicates(Context_gfm* module) {
  if (!module) return -1;
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  // What this check switches off it also writes to the settings, where applying them again
  // would read it back: definitions applied before the check are still applied after it.
  const bool applied = settings_applied(module);
  int result = 0, counter = 0;
  for (int i = 0; i < module->definition_count; ++i) module->definitions[i].group = 0;
  const StartIndex index(module);
  std::vector<int> candidates;
  for (int i = 0; i < module->definition_count; ++i) {
    gfm_definition* a = &module->definitions[i];
    if (!a->live) continue;
    index.later_sharing_first(*a, i, &candidates);
    for (int l : candidates) {
      gfm_definition* b = &module->definitions[l];
      if (!b->live) continue;
      if (identical(*a, *b)) {
        share_group(a, b, &counter);
        if (a->enabled && b->enabled) {
          log_info("File Modules Warning: Duplicate start patterns for \"%s/%s/%s\" and "
                   "\"%s/%s/%s\"", a->parent, a->folder, a->base, b->parent, b->folder, b->base);
          disable(b);
          result = -1;
        }
      } else if (a->start_length >= 4 && contained(*a, *b)) {
        if (a->kind == b->kind) share_group(a, b, &counter);
        if (a->enabled && b->enabled) {
          const gfm_definition* first = a->kind >= b->kind ? a : b;
          const gfm_definition* second = first == a ? b : a;
          log_info("File Modules Note: Start pattern for \"%s/%s/%s\" may mask that for "
                   "\"%s/%s/%s\"", first->parent, first->folder, first->base, second->parent,
                   second->folder, second->base);
          if (a->kind == b->kind) {
            disable(b);
            result = -1;
          }
        }
      }
    }
    a->points = fm_text_score(a->start_bytes, a->start_length);
    if (a->points < 32)
      log_info("Warning: Inadequate starting pattern for definition %s", log_name(a->title).c_str());
    for (int k = 0; k < a->start_length; ++k) {
      if (a->start_offsets[k] < kGfmExaminedBytes) continue;
      log_info("Warning: Start pattern of definition %s reaches past the first %d bytes and "
               "never matches", log_name(a->title).c_str(), kGfmExaminedBytes);
      break;
    }
  }
  if (applied) module->applied_generation.take();
  return result;
}

int gfm_on_enable(fm_node* node, void* context, int value, int query) {
  auto* module = static_cast<Context_gfm*>(context);
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  const std::string path = node ? fm_node_path_text(node) : "";
  gfm_definition* def = module ? gfm_find_definition(module, path.c_str()) : nullptr;
  if (!node || !fm_node_find(path.c_str()) || !def) {
    add_error(486);
    return 0;
  }
  ++module->busy;
  if (!query) {
    def->enabled = value;
    if (fm_prop_node_set_int(def->node ? def->node : node, FM_DESC_ENABLED, value) != 0)
      add_error(487);
  }
  int count = 0;
  for (int i = 0; i < module->definition_count; ++i) {
    gfm_definition* other = &module->definitions[i];
    if (other == def || !def->group || other->group != def->group || !other->enabled) continue;
    ++count;
    if (!query) {
      other->enabled = 0;
      if (!other->node || fm_prop_node_set_int(other->node, FM_DESC_ENABLED, 0) != 0)
        add_error(488);
    }
  }
  --module->busy;
  return count;
}

int gfm_unload_source(int index, int delete_file) {
  Context_gfm* module = g_module;
  fm_source* source = fm_source_get(index);
  if (!module || !source || source->kind == FM_SOURCE_KIND_BUILTIN) return -1;
  fm_settings_changed();
  for (int i = 0; i < module->definition_count; ++i) {
    gfm_definition* def = &module->definitions[i];
    if (def->source != index) continue;
    if (def->ignore_list) dynarray_free(def->ignore_list);
    def->ignore_list = nullptr;
    def->live = 0;
    def->source = -1;
    def->node = nullptr;
    def->out_node = nullptr;
    def->starts = nullptr;
  }
  fm_tree_remove_source(index);
  if (delete_file && source->path[0]) u8_unlink(source->path);
  fm_source_remove(index);
  return 0;
}

int gfm_delete_source(int index) { return gfm_unload_source(index, 1); }

// ---- Writers ----

std::string gfm_safe_file_name(const char* title) {
  if (!title) return {};
  std::string cleaned;
  for (const char* p = title; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '"') continue;
    cleaned += char(c);
  }
  // Points and blanks alone name no file: the sanitizer would make "#00" of them, a name
  // that says nothing of the definition.
  if (cleaned.find_first_not_of(". ") == std::string::npos) return {};
  std::string name = sanitize_file_name(cleaned.c_str(), 200);
  while (!name.empty() && (name[0] == '.' || name[0] == ' ')) name.erase(0, 1);
  if (name.find('/') != std::string::npos || name.empty()) return {};
  return name;
}

int gfm_load_file(const char* path, int overwrite) {
  if (!path) return -1;
  const std::string component = last_component(path).substr(0, 255);
  if (component.find('.') == std::string::npos) return -1;
  const std::string folder = gfm_folder();
  const std::string destination = folder + "/" + component;
  if (!sys_same_file(path, destination)) {
    log_info("gfm_load_file: Copying %s to %s", path, folder.c_str());
    if (sys_exists(destination) && !overwrite) return -13;
    if (sys_mkdir_p(folder) != 0) return -errno;
    std::string bytes, why;
    int rc = -1;
    if (read_definition_file(AT_FDCWD, path, &bytes, &why) != FileRead::kRead) {
      log_error("Can't load %s", path);
      log_info("GFM %s: %s", path, why.c_str());
    } else {
      rc = write_file_safely(destination, bytes);
    }
    if (rc != 0) {
      log_info("copy_file failed: %d", rc);
      return rc;
    }
  }
  if (g_module) g_module->last_load_result = 0;
  gfm_init();
  return g_module ? g_module->last_load_result : -1;
}

int gfm_add_user_definition(const char* start_pattern, const char* max_size,
                            const char* name_template, const char* title) {
  if (!start_pattern || !max_size || !name_template || !title) return -1;
  // The title is written as it was typed; only the file's name is made safe from it.
  const std::string name = gfm_safe_file_name(title);
  std::string text;
  if (gfm_user_definition_text(start_pattern, max_size, name_template, title, ctime_now().c_str(),
                               &text) != 0) {
    log_error("Can't save the definition \"%s\": %s", log_name(title).c_str(), gfm_error_text());
    return -1;
  }
  const std::string folder = gfm_folder();
  const std::string path = folder + "/" + name + ".gfm";
  if (sys_exists(path)) return -13;
  if (sys_mkdir_p(folder) != 0) return -errno;
  const int rc = write_file_safely(path, text);
  if (rc != 0) {
    log_info("Failed to save agfm file %s: %s", path.c_str(), std::strerror(-rc));
    return rc;
  }
  return gfm_load_file(path.c_str(), 0);
}

int gfm_write_learned(const gfm_learned& learned, std::string* written, std::string* refusal) {
  std::string text;
  if (gfm_learned_text(learned, ctime_now().c_str(), &text) != 0) {
    log_error("Can't save the definition \"%s\": %s", log_name(learned.folder).c_str(), gfm_error_text());
    if (refusal) *refusal = gfm_error_text();
    return -1;
  }
  const std::string name = gfm_safe_file_name(learned.folder.c_str());
  const std::string folder = gfm_folder();
  const std::string path = folder + "/" + name + ".agfm";
  if (sys_exists(path)) return -13;
  if (sys_mkdir_p(folder) != 0) return -errno;
  const int rc = write_file_safely(path, text);
  if (rc != 0) {
    log_info("Failed to save agfm file %s: %s", path.c_str(), std::strerror(-rc));
    return rc;
  }
  if (written) *written = path;
  return gfm_load_file(path.c_str(), 1);
}

// ---- Module table ----

fil_module_init_row gfm_init_row() { return {"gfm", gfm_init}; }

bool gfm_modules_init() {
  size_t count = 0;
  const fil_module_init_row* builtin = fm_builtin_module_rows(&count);
  std::vector<fil_module_init_row> rows(builtin, builtin + count);
  rows.push_back(gfm_init_row());
  fil_module_init_steps steps{nullptr, cbr_init, rows.data(), rows.size()};
  return fil_modules_init(&steps);
}
