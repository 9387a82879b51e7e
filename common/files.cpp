#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include <utf8.h>

#include "common/error.h"
#include "common/path.h"
#include "common/platform/linux/file_system.h"
#include "common/platform/linux/xattr.h"
#include "common/trace_hook.h"

namespace {

// ---- Path conversion ----
//
// Paths reach the kernel as the UTF-8 bytes they were given: a Linux file name is a byte
// string, and normalizing it on the way would miss files whose names the file system holds in
// another normalization form. The text is only checked. A NUL inside a path would make the
// kernel see a shorter, different path, so it is refused like invalid UTF-8.

bool nativeFromUtf8(const char* path, std::string& out) {
  if (!path || !norvale::u8string::is_valid_utf8(path)) {
    errno = EINVAL;
    return false;
  }
  out = path;
  return true;
}

bool nativeFromUtf8(const std::string& path, std::string& out) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  return nativeFromUtf8(path.c_str(), out);
}

// ---- Streams ----

// Opens a stdio stream with fopen's mode letters ("b" changes nothing here). The descriptor
// is opened first so that a mode that may create the file refuses a symbolic link in the last
// component (ELOOP) instead of writing wherever it points.
FILE* openStream(const std::string& path, const std::string& mode) {
  int flags = 0;
  std::string streamMode;
  switch (mode.empty() ? '\0' : mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  streamMode.push_back(mode[0]);
  for (size_t i = 1; i < mode.size(); ++i) {
    switch (mode[i]) {
      case '+':
        flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
        break;
      case 'x':
        flags |= O_EXCL;
        break;
      default:  // 'b', 'e', 't' and unknown letters change nothing
        break;
    }
  }
  if (flags & O_RDWR) streamMode.push_back('+');
  flags |= O_CLOEXEC;
  if (flags & O_CREAT) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, streamMode.c_str());
  if (!stream) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return stream;
}

FILE* openStreamWithError(const std::string* nativePath, const std::string& mode,
                          std::shared_ptr<NV::Error>* error) {
  FILE* stream = nativePath ? openStream(*nativePath, mode) : nullptr;
  if (!stream && error) {
    const int saved = errno;
    *error = NV::errorFromErrno(saved);
    errno = saved;
  }
  return stream;
}

norvale::u8string folderText(const std::string& bytes) {
  if (bytes.empty() || !norvale::u8string::is_valid_utf8(bytes.c_str())) return norvale::u8string();
  return norvale::u8string(norvale::u8string::valid_bytes, bytes, -1, false);
}

} // namespace

// ---- Paths ----

bool sys_exists(const std::string& path, bool* isFolder) {
  if (isFolder) *isFolder = false;
  std::string native;
  if (!nativeFromUtf8(path, native)) return false;
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return false;
  if (isFolder) {
    struct stat target {};
    *isFolder = S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && ::stat(native.c_str(), &target) == 0 &&
                                        S_ISDIR(target.st_mode));
  }
  return true;
}

bool sys_is_directory(const std::string& path) {
  std::string native;
  struct stat st {};
  return nativeFromUtf8(path, native) && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int sys_mkdir_p(const std::string& path) {
  std::string native;
  if (!nativeFromUtf8(path, native)) return -1;
  const std::vector<std::string> parts = NV::path::components(native, NV::path::kNative);
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Most calls name a folder that is already there (every save makes sure of its folder):
  // one look at the whole path answers them, instead of one per component.
  struct stat whole {};
  const int looked = ::stat(native.c_str(), &whole);
  if (looked == 0 && S_ISDIR(whole.st_mode)) {
    errno = 0;
    return 0;
  }
  // Most of the rest name one new folder in one that is there (a scan's folder in the
  // workspace): one mkdir makes it, instead of a look at every component on the way.
  if (looked != 0 && errno == ENOENT) {
    if (::mkdir(native.c_str(), 0777) == 0) {
      errno = 0;
      return 0;
    }
    if (errno == EEXIST && ::stat(native.c_str(), &whole) == 0 && S_ISDIR(whole.st_mode)) {
      errno = 0;
      return 0;
    }
  }
  // The first component is the root, or the first name of a relative path: taken as existing.
  std::string built = parts[0];
  errno = 0;
  int result = 0;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty()) continue;
    if (built.back() != '/' && part.front() != '/') built.push_back('/');
    built += part;
    struct stat st {};
    if (::stat(built.c_str(), &st) != 0) {
      result = ::mkdir(built.c_str(), 0777);
      // Another thread or process may create the same folder between the test and mkdir.
      if (result != 0 && errno == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        result = 0;
      if (result != 0) break;
    } else if (!S_ISDIR(st.st_mode)) {
      errno = EACCES;
      result = -1;
      break;
    }
  }
  if (result == 0) errno = 0;
  return result;
}

int sys_rename(const std::string& oldPath, const std::string& newPath) {
  std::string from, to;
  if (!nativeFromUtf8(oldPath, from) || !nativeFromUtf8(newPath, to)) return -1;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int sys_unlink(const std::string& path) {
  std::string native;
  if (!nativeFromUtf8(path, native)) return -1;
  return ::unlink(native.c_str());
}

int sys_stat(const std::string& path, struct stat* out) {
  std::string native;
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  if (!nativeFromUtf8(path, native)) return -1;
  return ::stat(native.c_str(), out);
}

uint64_t sys_file_size(const std::string& path) {
  std::string native;
  struct stat st {};
  if (!nativeFromUtf8(path, native) || ::stat(native.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int64_t sys_creation_time(const std::string& path) {
  std::string native;
  struct stat st {};
  if (!nativeFromUtf8(path, native) || ::stat(native.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  int64_t seconds = 0;
  if (!NV::platform::birthTime(native, &seconds)) return 0;
  return seconds;
}

bool sys_set_creation_time(const std::string& path, int64_t unixTime) {
  // No Linux call sets a birth time; the file system records its own at creation.
  return false;
}

bool sys_set_modification_time(const std::string& path, int64_t unixTime) {
  std::string native;
  if (!nativeFromUtf8(path, native)) return false;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unixTime);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, native.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool sys_same_file(const std::string& a, const std::string& b) {
  std::string pa, pb;
  struct stat sa {}, sb {};
  if (!nativeFromUtf8(a, pa) || !nativeFromUtf8(b, pb)) return false;
  if (::stat(pa.c_str(), &sa) != 0 || ::stat(pb.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

NV::Buffer sys_getxattr(const std::string& path, const std::string& name) {
  std::string native, attribute;
  NV::Buffer value;
  if (!nativeFromUtf8(path, native) || !nativeFromUtf8(name, attribute)) return value;
  if (NV::xattr::get(native, attribute, value) != 0) value = NV::Buffer();
  return value;
}

bool sys_setxattr(const std::string& path, const std::string& name, const NV::Buffer& value) {
  std::string native, attribute;
  int failure = 0;
  if (!nativeFromUtf8(path, native) || !nativeFromUtf8(name, attribute))
    failure = EINVAL;
  else
    failure = NV::xattr::set(native, attribute, value.data(), value.size());
  if (failure == 0) return true;
  // Callers tell the reasons apart (no user attributes on the destination, a value too large)
  // by errno.
  if (auto trace = traceGlobalLogger())
    traceLog(trace, 0, 0, 3, "setxattr '%s' on '%s' failed", attribute.c_str(), native.c_str());
  errno = failure;
  return false;
}

FILE* sys_fopen(const std::string& path, const std::string& mode, std::shared_ptr<NV::Error>* error) {
  std::string native;
  const bool ok = nativeFromUtf8(path, native);
  return openStreamWithError(ok ? &native : nullptr, mode, error);
}

int close_file_result(FileResult& result) {
  int status = 0;
  if (result.stream) {
    status = ::fclose(result.stream);
    result.stream = nullptr;
  }
  result.error.reset();
  return status;
}

FILE* u8_fopen(const char* path, const char* mode) {
  std::string native;
  if (!nativeFromUtf8(path, native)) return nullptr;
  if (!mode) {
    errno = EINVAL;
    return nullptr;
  }
  return openStream(native, mode);
}

int u8_open(const char* path, int flags) {
  std::string native;
  if (!nativeFromUtf8(path, native)) return -1;
  flags |= O_CLOEXEC;
  if (flags & O_CREAT) flags |= O_NOFOLLOW;
  return ::open(native.c_str(), flags, 0666);
}

namespace {

// path resolved beneath folderFd. The kernel does it in one step where it can; where
// openat2 is missing the path is walked a component at a time, refusing every symbolic
// link (stricter than the kernel, which accepts links that stay inside).
int openBeneath(int folderFd, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folderFd, relative.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);

  if (relative.empty() || relative.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> parts;
  NV::path::tokenize(relative.data(), relative.data() + relative.size(), "/", parts, NV::path::kDropEmpty);
  int at = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; at >= 0 && i < parts.size(); ++i) {
    if (parts[i] == "..") {
      ::close(at);
      errno = EXDEV;
      return -1;
    }
    const bool last = i + 1 == parts.size();
    const int next = ::openat(at, parts[i].c_str(),
                              last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(at);
    errno = saved;
    at = next;
  }
  return at;
}

} // namespace

int sys_open_regular(int folderFd, const char* path) {
  std::string native;
  if (!nativeFromUtf8(path, native)) return -1;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = folderFd == AT_FDCWD ? ::open(native.c_str(), flags) : openBeneath(folderFd, native, flags);
  if (fd < 0) return -1;
  struct stat st {};
  const int status = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fcntl(fd, F_GETFL) : -1;
  // Reads of a regular file never wait anyway; the flag goes so as not to surprise a reader.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int u8_rename(const char* oldPath, const char* newPath) {
  std::string from, to;
  if (!nativeFromUtf8(oldPath, from) || !nativeFromUtf8(newPath, to)) return -1;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int u8_rmdir(const char* path) {
  std::string native;
  if (!nativeFromUtf8(path, native)) return -1;
  return ::rmdir(native.c_str());
}

int u8_stat(const char* path, struct stat* out) {
  std::string native;
  if (!nativeFromUtf8(path, native)) return -1;
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  return ::stat(native.c_str(), out);
}

int u8_unlink(const char* path) {
  std::string native;
  if (!nativeFromUtf8(path, native)) return -1;
  return ::unlink(native.c_str());
}

// ---- Folders ----

norvale::u8string sys_known_folder(const char* folderId) {
  if (!folderId) return norvale::u8string();
  if (!strcasecmp(folderId, kFolderRoamingAppData) || !strcasecmp(folderId, kFolderLocalAppData))
    return folderText(NV::platform::dataHomeFolder());
  if (!strcasecmp(folderId, kFolderProfile)) return folderText(NV::platform::homeFolder());
  // The operating system's own folder: the whole root file system.
  if (!strcasecmp(folderId, kFolderWindows)) return norvale::u8string("/");
  return norvale::u8string();
}

norvale::u8string sys_app_data_dir() {
  return sys_known_folder(kFolderRoamingAppData);
}

norvale::u8string sys_system_volume_root() {
  const norvale::u8string system = sys_known_folder(kFolderWindows);
  if (system.empty()) return system;
  const norvale::u8string root = folderText(NV::platform::mountPointOf(system.bytes()));
  return root.empty() ? system : root;
}

norvale::u8string sys_home_dir() {
  return folderText(NV::platform::homeFolder());
}

norvale::u8string sys_temp_dir() {
  std::string temp = NV::platform::tempFolder();
  if (temp.empty()) return norvale::u8string();
  if (temp.back() != '/') temp.push_back('/');
  return folderText(temp);
}

// ---- Folder listing ----

DirectoryIterator::DirectoryIterator(const norvale::u8string& folder) {
  if (folder.empty() || folder.bytes().find('\0') != std::string::npos) return;
  handle_ = ::opendir(folder.c_str());
  if (handle_ && !readEntry()) close();
}

DirectoryIterator::~DirectoryIterator() {
  close();
}

bool DirectoryIterator::readEntry() {
  DIR* dir = static_cast<DIR*>(handle_);
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    if (!norvale::u8string::is_valid_utf8(name)) continue;
    // Kept byte for byte, so that the name opens the same file again.
    current_ = norvale::u8string(norvale::u8string::valid_bytes, name, -1, false);
    return true;
  }
  return false;
}

const norvale::u8string* DirectoryIterator::next() {
  if (!handle_) return nullptr;
  if (!started_) {
    started_ = true;
    return &current_;
  }
  if (readEntry()) return &current_;
  close();
  return nullptr;
}

void DirectoryIterator::close() {
  if (handle_) {
    ::closedir(static_cast<DIR*>(handle_));
    handle_ = nullptr;
  }
  current_.clear();
}

// ---- Descriptors ----
//
// pread and pwrite leave the descriptor's position alone by themselves, so one descriptor may
// serve several threads' positioned I/O at once.

ssize_t sys_pread(int fd, void* buffer, size_t count, int64_t offset) {
  return ::pread(fd, buffer, count, static_cast<off_t>(offset));
}

ssize_t sys_pread_c(int fd, void* buffer, size_t count, int64_t offset) {
  return sys_pread(fd, buffer, count, offset);
}

ssize_t sys_pwrite(int fd, const void* data, size_t count, int64_t offset) {
  return ::pwrite(fd, data, count, static_cast<off_t>(offset));
}

ssize_t sys_pwrite_retry(int fd, const void* data, size_t count, int64_t offset) {
  ssize_t written;
  do {
    written = sys_pwrite(fd, data, count, offset);
  } while (written == -1 && errno == EINTR);
  return written;
}

ssize_t sys_write(int fd, const void* data, size_t count) {
  ssize_t written;
  do {
    written = ::write(fd, data, count);
  } while (written == -1 && errno == EINTR);
  return written;
}

// ---- Time stamps ----

int64_t dos_time_to_unix(uint16_t date, uint16_t time) {
  struct tm calendar {};
  calendar.tm_sec = (time & 0x1F) * 2;
  calendar.tm_min = (time >> 5) & 0x3F;
  calendar.tm_hour = (time >> 11) & 0x1F;
  calendar.tm_mday = date & 0x1F;
  calendar.tm_mon = ((date >> 5) & 0xF) - 1;
  calendar.tm_year = (date >> 9) + 80;
  calendar.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&calendar));
}

// FILETIME values come straight from disk; the arithmetic wraps (unsigned) instead of
// overflowing, so a hostile value gives a meaningless time, never undefined behaviour.
int64_t filetime_to_unix(uint32_t low, uint32_t high) {
  const uint64_t filetime = (static_cast<uint64_t>(high) << 32) | low;
  return static_cast<int64_t>(filetime - 116444736000000000ULL) / 10000000;
}

uint64_t unix_to_filetime(int64_t unixTime) {
  return (static_cast<uint64_t>(unixTime) + 11644473600ULL) * 10000000ULL;
}

int64_t mac_time_to_unix(uint32_t macSeconds) {
  return static_cast<int64_t>(macSeconds) - 2082844800;
}
