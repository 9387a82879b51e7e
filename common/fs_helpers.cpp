#include "common/fs_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/c_helpers.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/localized_string.h"
#include "common/platform/linux/invoking_user.h"
#include "common/log_file.h"
#include "common/posix_shims.h"
#include "common/progress.h"
#include "common/status.h"

namespace {

// ---- Workspace folder name ----

std::mutex& workspaceNameMutex() {
  static std::mutex mutex;
  return mutex;
}

char workspaceName[kWorkspaceFolderNameSize] = "Workspace";

std::string workspaceNameCopy() {
  std::lock_guard<std::mutex> lock(workspaceNameMutex());
  return workspaceName;
}

// ---- Paths ----

// Paths reach the kernel as the bytes given; like the portable file primitives, only valid
// UTF-8 is accepted.
bool validPath(const char* path) {
  return path && *path && norvale::u8string::is_valid_utf8(path);
}

int lstatPath(const char* path, struct stat* out) {
  if (!validPath(path)) {
    errno = path && *path ? EINVAL : ENOENT;
    return -1;
  }
  return ::lstat(path, out);
}

const char* orNull(const char* text) {
  return text ? text : "(null)";
}

std::string errorText(int error) {
  char text[256];
  compat_strerror_r(error, text, sizeof text);
  return text;
}

norvale::u8string fromBytes(std::string bytes) {
  return norvale::u8string(norvale::u8string::valid_bytes, std::move(bytes), -1, false);
}

bool existsW(const norvale::u8string& path) {
  return sys_exists(path.bytes());
}

// ---- Tree deletion ----
//
// Works relative to open folder descriptors and never follows a symbolic link: a link is
// removed as a link, so a tree holding a link to a folder elsewhere cannot reach outside
// itself, and no path is ever rebuilt or cut to a length limit. Each level of the tree holds
// one descriptor; a tree deeper than the descriptor limit fails with -1.
int removeContentsAt(int folderFd) {
  DIR* dir = ::fdopendir(folderFd);
  if (!dir) {
    ::close(folderFd);
    return status::kFailed;
  }
  const int fd = ::dirfd(dir);
  int result = status::kOk;
  // Passes repeat until one finds nothing, so entries that appear while the tree is deleted
  // (or that the listing skipped while it changed) go too.
  for (bool found = true; found && result == status::kOk;) {
    found = false;
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
      struct stat st {};
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        result = status::kFailed;
        break;
      }
      found = true;
      if (S_ISDIR(st.st_mode)) {
        const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 || removeContentsAt(child) != status::kOk || ::unlinkat(fd, name, AT_REMOVEDIR) != 0) {
          result = status::kFailed;
          break;
        }
      } else if (::unlinkat(fd, name, 0) != 0) {
        result = status::kFailed;
        break;
      }
    }
  }
  ::closedir(dir);
  return result;
}

// The path of a tree to delete without trailing "/" and "/." (the root "/" stays): either
// would make the kernel follow a symbolic link in the last component.
std::string treePath(const char* path) {
  std::string tree = path;
  for (;;) {
    if (tree.size() > 1 && tree.back() == '/')
      tree.pop_back();
    else if (tree.size() > 2 && tree.compare(tree.size() - 2, 2, "/.") == 0)
      tree.resize(tree.size() - 2);
    else
      break;
  }
  return tree;
}

// ---- Sizes ----

void addFolderSize(const std::string& folder, int64_t* total) {
  dir_stream* stream = dir_open(folder.c_str());
  if (!stream) return;
  while (const dir_entry* entry = dir_read(stream)) {
    if (!std::strcmp(entry->name, ".") || !std::strcmp(entry->name, "..")) continue;
    std::string child = folder;
    if (child.back() != '/') child += '/';
    child += entry->name;
    struct stat st {};
    // Links are not followed: a link to a folder above would make the walk endless.
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode))
      *total += st.st_size;
    else if (S_ISDIR(st.st_mode))
      addFolderSize(child, total);
  }
  dir_close(stream);
}

// Cuts a text that was truncated at its buffer's end back to the last whole character.
void trimPartialCharacter(char* text, size_t length) {
  if (length == 0) return;
  size_t lead = length - 1;
  size_t continuation = 0;
  while (lead > 0 && continuation < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
    --lead;
    ++continuation;
  }
  const unsigned char c = static_cast<unsigned char>(text[lead]);
  size_t expected = 1;
  if ((c & 0xE0) == 0xC0)
    expected = 2;
  else if ((c & 0xF0) == 0xE0)
    expected = 3;
  else if ((c & 0xF8) == 0xF0)
    expected = 4;
  if (lead + expected > length) text[lead] = '\0';
}

} // namespace

// ---- Workspace folder name ----

const char* workspace_folder_name() {
  return workspaceName;
}

void set_workspace_folder_name(const char* name) {
  if (!name) return;
  std::lock_guard<std::mutex> lock(workspaceNameMutex());
  str_copy_trunc(workspaceName, name, sizeof workspaceName);
}

// ---- Listing ----

struct dir_stream {
  DIR* handle = nullptr;
  dir_entry entry = {nullptr};
};

dir_stream* dir_open(const char* path) {
  if (!validPath(path)) return nullptr;
  DIR* handle = ::opendir(path);
  if (!handle) return nullptr;
  auto* stream = new (std::nothrow) dir_stream;
  if (!stream) {
    ::closedir(handle);
    return nullptr;
  }
  stream->handle = handle;
  return stream;
}

dir_entry* dir_read(dir_stream* stream) {
  if (!stream) return nullptr;
  free_and_null(&stream->entry.name);
  while (const dirent* entry = ::readdir(stream->handle)) {
    // A name that is not UTF-8 could not be opened through the UTF-8 primitives anyway.
    if (!norvale::u8string::is_valid_utf8(entry->d_name)) continue;
    stream->entry.name = strdup(entry->d_name);
    return stream->entry.name ? &stream->entry : nullptr;
  }
  return nullptr;
}

void dir_rewind(dir_stream* stream) {
  if (!stream) return;
  free_and_null(&stream->entry.name);
  ::rewinddir(stream->handle);
}

int dir_close(dir_stream* stream) {
  if (!stream) {
    errno = EINVAL;
    return -1;
  }
  free_and_null(&stream->entry.name);
  ::closedir(stream->handle);
  delete stream;
  return 0;
}

// ---- Folders ----

int mkdir_p_mode(const char* path, int parent, int mode) {
  if (!path || !norvale::u8string::is_valid_utf8(path)) return status::kNoScan;
  std::string folder = path;
  if (parent) {
    NV::path::removeLastComponent(folder, NV::path::kNative);
    // A bare file name lies in the current folder, which exists.
    if (folder.empty()) return status::kOk;
  }
  struct stat st {};
  const bool existed = ::stat(folder.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) return status::kOk;
  if (sys_mkdir_p(folder) != 0) return status::kFolderFailed;
  // The folders are made with the widest permission the umask leaves; the one asked for
  // is narrowed to mode, as mkdir(2) would.
  if (!existed && ::stat(folder.c_str(), &st) == 0)
    ::chmod(folder.c_str(), st.st_mode & static_cast<mode_t>(mode) & 07777);
  return status::kOk;
}

int mkdir_p(const char* path) {
  return mkdir_p_mode(path, 0, 0755);
}

int mkdir_p_with_mode(const char* path, int mode) {
  return mkdir_p_mode(path, 0, mode);
}

int mkdir_parent(const char* path) {
  return mkdir_p_mode(path, 1, 0755);
}

namespace {

// "a//b/" -> "a/b"; "/" stays.
std::string trimmedFolder(const std::string& path) {
  std::string out;
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out.push_back(c);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

int open_folder_below(const std::string& baseIn, const std::string& pathIn, std::string* failed) {
  const std::string path = trimmedFolder(pathIn);
  std::string base = trimmedFolder(baseIn);
  if (failed) *failed = path;
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (base.empty()) {
    const size_t slash = path.rfind('/');
    base = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  }
  std::string rest;
  if (path == base) {
    rest.clear();
  } else if (base == "." && path.find('/') == std::string::npos) {
    rest = path;
  } else {
    const std::string prefix = base == "/" ? base : base + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) {
      errno = EINVAL;
      return -1;
    }
    rest = path.substr(prefix.size());
  }
  // The chosen folder may be reached through links: it is the person's own choice.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && sys_mkdir_p(base) == 0)
    fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (failed) *failed = base;
    return -1;
  }
  std::string reached = base;
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string level = rest.substr(start, end - start);
    start = end + 1;
    reached += (reached == "/" ? "" : "/") + level;
    if (level == "." || level == "..") {
      ::close(fd);
      if (failed) *failed = reached;
      errno = EINVAL;
      return -1;
    }
    const bool created = ::mkdirat(fd, level.c_str(), 0777) == 0;
    if (!created && errno != EEXIST) {
      const int error = errno;
      ::close(fd);
      if (failed) *failed = reached;
      errno = error;
      return -1;
    }
    const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(fd);
    if (next < 0) {
      if (failed) *failed = reached;
      // A link names ELOOP whatever it points to; anything else that is no folder, ENOTDIR.
      struct stat st {};
      errno = error == ENOTDIR || error == ELOOP
                  ? (::lstat(reached.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR)
                  : error;
      return -1;
    }
    fd = next;
    if (created) NV::platform::give_to_invoking_user(fd);
  }
  if (failed) failed->clear();
  return fd;
}

int remove_tree_contents(const char* path) {
  if (!validPath(path)) return status::kOk;
  const int fd = ::open(treePath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return status::kOk;
  return removeContentsAt(fd);
}

int remove_tree(const char* path) {
  if (!validPath(path)) return status::kFailed;
  const std::string tree = treePath(path);
  struct stat st {};
  if (::lstat(tree.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return ::unlink(tree.c_str()) == 0 ? status::kOk : status::kFailed;
  const int result = remove_tree_contents(tree.c_str());
  if (result != status::kOk) return result;
  return ::rmdir(tree.c_str()) == 0 ? status::kOk : status::kFailed;
}

int recursive_delete(const char* path) {
  bool inWorkspace = false;
  bool climbs = false;
  if (path) {
    const std::string name = workspaceNameCopy();
    for (const std::string& component : NV::path::components(std::string(path), NV::path::kNative)) {
      if (component == name) inWorkspace = true;
      // ".." would lead back out of the workspace the guard vouches for.
      if (component == "..") climbs = true;
    }
  }
  if (!inWorkspace || climbs) {
    log_error("recursive delete: unsafe path \"%s\"", orNull(path));
    return status::kNoScan;
  }
  return remove_tree(path);
}

int ensure_writable_dir(const char* path) {
  const char* folder = orNull(path);
  struct stat st {};
  errno = 0;
  if (!path || u8_stat(path, &st) != 0) {
    const int error = path ? errno : EINVAL;
    if (error != 0 && error != ENOENT) {
      log_error("stat returns negative for \"%s\": %d (%s)", folder, error, errorText(error).c_str());
      error_list_note_system_error(error);
      add_error(engine_error::kDirStat);
      return status::kFolderFailed;
    }
    if (mkdir_p(path) != status::kOk) {
      const int made = errno;
      log_error("Can't create directory %s: %s", folder, errorText(made).c_str());
      if (made != 0) error_list_note_system_error(made);
      add_error(engine_error::kDirCreate);
      return status::kFolderFailed;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    log_error("%s already exists, but is not a directory.", folder);
    add_error(engine_error::kDirNotFolder);
    return status::kFolderFailed;
  }

  // The test file is "0"; when the folder already holds something of that name it is left
  // alone and a free name beside it is used instead.
  std::string testPath = std::string(path) + "/0";
  try {
    testPath = unique_path(fromBytes(testPath)).bytes();
  } catch (...) {
  }
  FileRecord* file = file_open(testPath.c_str(), "wb", FILE_KIND_FD);
  if (!file) {
    const int created = errno;
    log_error("Can't create files in %s: %s", folder, errorText(created).c_str());
    if (created != 0) error_list_note_system_error(created);
    add_error(engine_error::kDirTestCreate);
    return status::kFolderFailed;
  }
  static const char kTestText[] = "This is a test.";  // 16 bytes with its NUL
  const int written = file_write(file, kTestText, static_cast<int32_t>(sizeof kTestText));
  const int error = errno;
  const int closed = file_free(&file);
  if (written != static_cast<int>(sizeof kTestText) || closed != 0) {
    ::unlink(testPath.c_str());
    log_error("Can't write to tmp file 0 in %s: %s", folder, errorText(error).c_str());
    if (error != 0) error_list_note_system_error(error);
    add_error(engine_error::kDirTestWrite);
    return status::kFolderFailed;
  }
  if (::unlink(testPath.c_str()) != 0) {
    const int removed = errno;
    log_error("Can't delete files from %s: %s", folder, errorText(removed).c_str());
    error_list_note_system_error(removed);
    add_error(engine_error::kDirTestDelete);
    return status::kFolderFailed;
  }
  return status::kOk;
}

// ---- Sizes, existence and identity ----

int64_t dir_size_u8(const norvale::u8string& path) {
  int64_t total = 0;
  if (!path.empty()) addFolderSize(path.bytes(), &total);
  return total;
}

int64_t dir_size(const char* path) {
  try {
    if (!path) return 0;
    return dir_size_u8(norvale::u8string(path));
  } catch (...) {
    return 0;
  }
}

int path_exists(const char* path) {
  struct stat st {};
  return u8_stat(path, &st) == 0 ? 1 : 0;
}

int is_directory(const char* path) {
  struct stat st {};
  return u8_stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int is_file(const char* path) {
  struct stat st {};
  if (u8_stat(path, &st) == 0) return S_ISREG(st.st_mode) ? 1 : 0;
  // A link whose target is missing is still a file entry of its folder.
  return lstatPath(path, &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

int same_path(const char* a, const char* b) {
  if (!a || !b) return -1;
  struct stat sa {}, sb {};
  if (u8_stat(a, &sa) == 0) {
    if (u8_stat(b, &sb) != 0) return errno == ENOENT ? 0 : -1;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
  }
  if (errno != ENOENT) return -1;
  if (u8_stat(b, &sb) == 0) return 0;
  if (errno != ENOENT) return -1;
  // Both missing: the same place when their folders are the same and the names equal.
  char folderA[1024], folderB[1024];
  if (path_dirname(a, folderA, sizeof folderA) != 0 || path_dirname(b, folderB, sizeof folderB) != 0) return -1;
  // A folder that is its own parent and still missing (a deleted current folder) ends here.
  if (!std::strcmp(folderA, a) && !std::strcmp(folderB, b)) return -1;
  const int folders = same_path(folderA, folderB);
  if (folders != 1) return folders;
  return std::strcmp(path_basename(a), path_basename(b)) == 0 ? 1 : 0;
}

int same_file(const char* a, const char* b) {
  try {
    if (!a || !b) return 0;
    return sys_same_file(norvale::u8string(a).bytes(), norvale::u8string(b).bytes()) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// ---- Names ----

namespace NV::path {

norvale::u8string filename(const norvale::u8string& path, bool keepExtension, Style style) {
  // Separators and dots are ASCII, so cutting the bytes keeps whole characters.
  return fromBytes(filename(path.bytes(), keepExtension, style));
}

norvale::u8string parentPath(const norvale::u8string& path, Style style) {
  norvale::u8string parent = path;
  removeLastComponent(parent, style);
  return parent;
}

} // namespace NV::path

norvale::u8string path_extension_u8(const norvale::u8string& path, NV::path::Style style) {
  return fromBytes(NV::path::extension(path.bytes(), style));
}

norvale::u8string unique_path_default_namer(const norvale::u8string& stem, uint32_t n) {
  // Appended: g++ 12 takes a literal + std::string for an overlapping copy (-Wrestrict).
  std::string suffix = "-";
  suffix += std::to_string(n);
  return stem + norvale::u8string(std::move(suffix));
}

norvale::u8string unique_path_with(const norvale::u8string& path, const UniquePathNamer& namer) {
  if (!existsW(path)) return path;
  const norvale::u8string parent = NV::path::parentPath(path, NV::path::kNative);
  const norvale::u8string stem = NV::path::filename(path, false, NV::path::kNative);
  const norvale::u8string extension = path_extension_u8(path, NV::path::kNative);
  for (uint32_t n = 1; n < 0xFFFFFFFFu; ++n) {
    norvale::u8string candidate = NV::path::join(parent, namer(stem, n));
    if (!extension.empty()) candidate += norvale::u8string(".") + extension;
    if (!existsW(candidate)) return candidate;
  }
  return path;
}

norvale::u8string unique_path(const norvale::u8string& path) {
  return unique_path_with(path, unique_path_default_namer);
}

int move_aside(const char* path) {
  if (!path || std::strlen(path) >= 1021) return 0;
  struct stat st {};
  if (lstatPath(path, &st) != 0) return 0;
  char stem[1024];
  str_copy_trunc(stem, path, sizeof stem);
  const char* extension = path_extension(path);
  const char* dotted = "";
  if (extension) {
    stem[extension - 1 - path] = '\0';
    dotted = extension - 1;
  }
  for (int n = 1; n <= 99; ++n) {
    char candidate[1100];
    std::snprintf(candidate, sizeof candidate, "%s-%02d%s", stem, n, dotted);
    if (lstatPath(candidate, &st) == 0) continue;
    if (errno != ENOENT) return 0;
    return u8_rename(path, candidate) == 0 ? 0 : -1;
  }
  return 0;
}

// ---- Whole files ----

std::string read_file(const norvale::u8string& path) {
  std::string contents;
  FILE* file = sys_fopen(path.bytes(), "r");
  if (!file) return contents;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) contents.append(chunk, got);
  std::fclose(file);
  return contents;
}

bool copy_file(const norvale::u8string& source, const norvale::u8string& destination) {
  norvale::u8string target = destination;
  if (sys_is_directory(destination.bytes())) target = NV::path::join(destination, path_filename(source));
  // Opening the destination for writing would empty the source before it is read.
  if (sys_same_file(source.bytes(), target.bytes())) return false;
  FILE* in = sys_fopen(source.bytes(), "r");
  if (!in) return false;
  FILE* out = sys_fopen(target.bytes(), "w");
  if (!out) {
    std::fclose(in);
    return false;
  }
  bool ok = true;
  char chunk[4096];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, in);
    if (got > 0 && std::fwrite(chunk, 1, got, out) != got) {
      ok = false;
      break;
    }
    if (got < sizeof chunk) {
      if (std::ferror(in)) ok = false;
      break;
    }
  }
  std::fclose(in);
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

int tl_simple_copy_file(const char* source, const char* destination) {
  try {
    return copy_file(norvale::u8string(source), norvale::u8string(destination)) ? 1 : 0;
  } catch (...) {
    log_error("Exception in tl_simple_copy_file");
    return -1;
  }
}

int fp_copy_bytes(FileRecord* source, FileRecord* destination, int64_t count) {
  if (!source || !destination) return status::kFailed;
  DynArray* buffer = dynarray_named_text("copy");
  if (!buffer) return status::kFailed;
  if (dynarray_reserve_bytes(buffer, kWorkBufferSize) == status::kOk) buffer->count = kWorkBufferSize;
  if (!buffer->data) {
    dynarray_free(buffer);
    return status::kFailed;
  }
  // A buffer that could not grow still serves, in smaller pieces.
  const int32_t piece = buffer->capacity < kWorkBufferSize ? buffer->capacity : kWorkBufferSize;
  const int64_t start = file_tell(destination);
  bool writesStay = false;  // the descriptor kind writes without moving the position
  int result = status::kOk;
  for (int64_t remaining = count; remaining > 0;) {
    if (progress_cancel_requested()) {
      add_error(engine_error::kCopyCancelled);
      result = status::kCancelled;
      break;
    }
    const int32_t length = remaining < piece ? static_cast<int32_t>(remaining) : piece;
    if (file_read_next(source, buffer->data, length) != length) {
      add_error(engine_error::kCopyRead);
      result = status::kCopyShortRead;
      break;
    }
    const int64_t before = file_tell(destination);
    if (file_write(destination, buffer->data, length) != length) {
      add_error(engine_error::kCopyWrite);
      result = status::kWriteFailed;
      break;
    }
    // Each piece goes after the one before it, whatever the kind does with the position.
    if (before >= 0 && file_tell(destination) == before) {
      writesStay = true;
      file_seek_write(destination, before + length);
    }
    remaining -= length;
  }
  // A kind whose writes keep the position keeps it over the whole copy too.
  if (writesStay && start >= 0) file_seek_write(destination, start);
  dynarray_free(buffer);
  return result;
}

DynArray* sort_buffer_new() {
  DynArray* buffer = dynarray_named_text("sort");
  if (!buffer) return nullptr;
  if (dynarray_reserve_bytes(buffer, kWorkBufferSize) == status::kOk) buffer->count = kWorkBufferSize;
  return buffer;
}

// ---- Display paths ----

const char* localize_path(const char* text) {
  static char result[1024];
  constexpr size_t kSize = sizeof result;
  result[0] = '\0';
  DynArray* spans = dynarray_alloc();
  if (!spans) return result;
  dynarray_split_spans(spans, "/", text);
  size_t position = 0;
  bool recorded = false;
  const auto* list = static_cast<const DynArraySpan*>(spans->data);
  for (int32_t i = 0; i < spans->count; ++i) {
    if (position >= kSize) {
      add_error(engine_error::kLocalizedPathTooLong);
      recorded = true;
      break;
    }
    char component[1024];
    str_copy_len(component, sizeof component, text + list[i].offset, static_cast<size_t>(list[i].length));
    const NV::ustring translated = NVLocalizedString(component);
    const int written = std::snprintf(result + position, kSize - position, "%s%s", i ? "/" : "", translated.c_str());
    if (written > 0) position += static_cast<size_t>(written);
  }
  if (position >= kSize) {
    if (!recorded) add_error(engine_error::kLocalizedPathTooLong);
    trimPartialCharacter(result, kSize - 1);
  }
  dynarray_free(spans);
  return result;
}
