// Folder archives: see folder_archive.h for the stream layout.
//
// Workload: a scan export writes a few catalog files of up to some gigabytes each through
// gzip, so the copy loops move 32 KiB pieces through one buffer per container; reading
// one member into memory is limited to 10 MiB (the scan list, a few KiB in practice).
#include "backend/scan_store/folder_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/byte_order.h"
#include "common/dynarray.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"

namespace {

constexpr char kMagic[8] = {'F', 'i', 'l', 'e', 'A', 'r', 'c', 'h'};
constexpr uint8_t kVersion = 1;
constexpr char kChunkMagic[4] = {'B', 'l', 'k', '\0'};
// Chunk tags in the order of the FAR_CHUNK_* codes.
constexpr char kChunkTags[4][4] = {{'e', 'o', 'f', ' '},
                                   {'d', 'n', 'a', 'm'},
                                   {'f', 'n', 'a', 'm'},
                                   {'f', 'd', 'a', 't'}};
// Longest name far_read_member looks at, its NUL included.
constexpr uint64_t kMemberSearchNameSize = 1024;

// A path without its trailing '/' (the root stays "/").
std::string trimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Appends at the container's position. The descriptor kind writes without moving the
// position, so the position is moved past each piece here.
int writeAll(FileRecord* file, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<size_t>(length, kFarBufferSize));
    if (file_write_full(file, p, piece) != 0) return status::kFailed;
    if (file->kind == FILE_KIND_FD && file_skip(file, piece) != 0) return status::kFailed;
    p += piece;
    length -= static_cast<size_t>(piece);
  }
  return status::kOk;
}

int writeChunkHeader(FolderArchive* far, int type, uint64_t length) {
  uint8_t header[kFarChunkHeaderSize] = {};
  std::memcpy(header, kChunkMagic, 4);
  std::memcpy(header + 4, kChunkTags[type], 4);
  write_be64(header + 24, length);
  return writeAll(far->file, header, sizeof header);
}

// A "fnam" or "dnam" chunk of a member name. Names a reader would refuse are not written:
// the container would be unreadable.
int writeNameChunk(FolderArchive* far, int type, const char* name) {
  if (!far_member_name_ok(name)) {
    log_error("%s: bad member name \"%s\"", "far_add", name ? name : "");
    return status::kFailed;
  }
  const size_t length = std::strlen(name) + 1;
  if (writeChunkHeader(far, type, length) != 0) return status::kFailed;
  return writeAll(far->file, name, length);
}

// Reads and drops count bytes of the stream: 0, or -1 when it ends first.
int skipPayload(FileRecord* file, uint8_t* buffer, uint64_t count) {
  while (count > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<uint64_t>(count, kFarBufferSize));
    const int n = file_read_next(file, buffer, piece);
    if (n <= 0) return status::kFailed;
    count -= static_cast<uint64_t>(n);
  }
  return status::kOk;
}

// Reads a name payload of length bytes (its NUL included) into out (size bytes): 0, or -1
// when it does not fit, cannot be read, or is not a C text of exactly that length.
int readName(FileRecord* file, uint64_t length, char* out, size_t size) {
  if (length < 1 || length > size) return status::kFailed;
  if (file_read_full(file, out, static_cast<int32_t>(length)) != 0) return status::kFailed;
  if (out[length - 1] != '\0' || std::strlen(out) != length - 1) return status::kFailed;
  return status::kOk;
}

// True when no existing component of destination/relative below destination is a
// symbolic link, and every existing component but the last is a folder: what is created
// there then lands inside destination.
bool staysBelow(const std::string& destination, const char* relative) {
  std::string prefix = destination;
  const char* p = relative;
  while (*p) {
    const char* slash = std::strchr(p, '/');
    const size_t n = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    prefix.push_back('/');
    prefix.append(p, n);
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return false;
    if (slash && !S_ISDIR(st.st_mode)) return false;
    if (!slash) break;
    p = slash + 1;
  }
  return true;
}

// The part of an output path below destination when the path is destination, '/', and
// an acceptable member name; else null.
const char* memberBelow(const std::string& destination, const char* path) {
  const size_t n = destination.size();
  if (std::strncmp(path, destination.c_str(), n) != 0) return nullptr;
  const char* rest = path + n;
  // The root as destination ends with its '/' already.
  if (destination != "/") {
    if (*rest != '/') return nullptr;
    ++rest;
  }
  return far_member_name_ok(rest) ? rest : nullptr;
}

// Joins destination and a member name into the callback's buffer: false when it does
// not fit.
bool joinOutput(const std::string& destination, const char* name, char* out) {
  std::string joined = destination;
  if (joined != "/") joined.push_back('/');
  joined.append(name);
  if (joined.size() >= kFarPathSize) return false;
  std::memcpy(out, joined.c_str(), joined.size() + 1);
  return true;
}

// Copies count bytes from the container into a new file at path: 0 or -1. The file must
// not exist yet: an existing file may have other names outside the destination (a hard
// link), and a FIFO would wait for a reader forever; neither is opened.
int extractFile(FileRecord* in, const char* path, uint64_t count, uint8_t* buffer) {
  const int fd = u8_open(path, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) {
    log_error("%s: can't create %s: %s", "far_extract", path, std::strerror(errno));
    return status::kFailed;
  }
  int rc = status::kOk;
  while (count > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<uint64_t>(count, kFarBufferSize));
    const int n = file_read_next(in, buffer, piece);
    if (n <= 0) {
      log_error("%s: container ends inside %s", "far_extract", path);
      rc = status::kFailed;
      break;
    }
    int done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<int>(w);
    }
    if (done < n) {
      log_error("%s: can't write %s", "far_extract", path);
      rc = status::kFailed;
      break;
    }
    count -= static_cast<uint64_t>(n);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) rc = status::kFailed;
  if (::close(fd) != 0 && errno != EINTR) rc = status::kFailed;
  return rc;
}

} // namespace

// ---- Writing ----

FolderArchive* far_new(const char* container_path, const char* base_folder) {
  if (!container_path || !*container_path) return nullptr;
  std::string base = base_folder ? base_folder : "";
  if (base.empty() || base == ".") {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      log_error("%s: getcwd failed: %d", "far_new", errno);
      return nullptr;
    }
    base = cwd;
  }
  base = trimTrailingSlashes(base);

  FolderArchive* far = new (std::nothrow) FolderArchive{};
  if (!far) return nullptr;
  far->base = strdup(base.c_str());
  far->file = file_new(container_path);
  far->buffer = new (std::nothrow) uint8_t[kFarBufferSize];
  if (!far->base || !far->file || !far->buffer) {
    far_free(&far);
    return nullptr;
  }
  return far;
}

int far_write_header(FolderArchive* far, int kind, const char* tag) {
  if (!far || !far->file) return status::kFailed;
  if (file_is_open(far->file)) file_close(far->file);
  if (!file_open_into(far->file, far->file->path, "wb", kind, 0, -1)) {
    log_error("%s: can't create %s", "far_write_header", file_path(far->file));
    return status::kFailed;
  }
  uint8_t header[kFarHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  header[8] = kVersion;
  header[9] = kind == FILE_KIND_GZIP ? 1 : 0;
  if (tag) std::memcpy(header + 16, tag, std::min<size_t>(std::strlen(tag), 7));
  return writeAll(far->file, header, sizeof header);
}

const char* far_relative_path(const FolderArchive* far, const char* path) {
  if (!path) return "";
  if (far && far->base) {
    const size_t n = std::strlen(far->base);
    if (std::strncmp(path, far->base, n) == 0) {
      if (n == 1 && far->base[0] == '/') return path + 1;
      if (path[n] == '/') return path + n + 1;
      // The base itself is where extraction starts: it has no name of its own.
      if (path[n] == '\0') return path + n;
    }
  }
  while (*path == '/') ++path;
  return path;
}

int far_add_path(FolderArchive* far, const char* path, int recurse) {
  if (!far || !path) return status::kFailed;
  struct stat st {};
  if (::lstat(path, &st) != 0) {
    log_error("%s: can't stat %s", "far_add_path", path);
    return status::kFailed;
  }
  if (S_ISREG(st.st_mode)) return far_add_file(far, path);
  if (S_ISDIR(st.st_mode)) {
    if (far_add_dir(far, path) != 0) return status::kFailed;
    return recurse ? far_add_folder(far, path) : status::kOk;
  }
  log_error("%s: %s is neither a file nor a folder", "far_add_path", path);
  return status::kFailed;
}

int far_add_dir(FolderArchive* far, const char* folder) {
  if (!far || !folder || !is_directory(folder)) return status::kFailed;
  const char* relative = far_relative_path(far, folder);
  // The base folder itself is where extraction starts; it has no chunk of its own.
  if (!*relative) return status::kOk;
  return writeNameChunk(far, FAR_CHUNK_DNAM, relative);
}

int far_add_folder(FolderArchive* far, const char* folder) {
  if (!far || !folder) return status::kFailed;
  dir_stream* listing = dir_open(folder);
  if (!listing) {
    log_error("%s: can't list %s", "far_add_folder", folder);
    return status::kFailed;
  }
  int rc = status::kOk;
  while (dir_entry* entry = dir_read(listing)) {
    const char* name = entry->name;
    if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    std::string path = trimTrailingSlashes(folder);
    path.push_back('/');
    path.append(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Symbolic links are left out: following one could leave the folder or loop.
    if (S_ISREG(st.st_mode)) {
      rc = far_add_file(far, path.c_str());
    } else if (S_ISDIR(st.st_mode)) {
      rc = far_add_dir(far, path.c_str());
      if (rc == 0) rc = far_add_folder(far, path.c_str());
    }
    if (rc != 0) break;
  }
  dir_close(listing);
  return rc;
}

int far_add_file(FolderArchive* far, const char* file) {
  if (!far || !file) return status::kFailed;
  struct stat st {};
  if (u8_stat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    log_error("%s: can't stat %s", "far_add_file", file);
    return status::kFailed;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (far->count_only) {
    far->total += static_cast<int64_t>(size);
    return status::kOk;
  }
  FileRecord* source = file_open(file, "rb", FILE_KIND_FD);
  if (!source) return status::kFailed;
  int rc = writeNameChunk(far, FAR_CHUNK_FNAM, far_relative_path(far, file));
  if (rc == 0) rc = writeChunkHeader(far, FAR_CHUNK_FDAT, size);
  uint64_t remaining = size;
  while (rc == 0 && remaining > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<uint64_t>(remaining, kFarBufferSize));
    const int n = file_read_next(source, far->buffer, piece);
    if (n < 0) {
      log_error("%s: read error on %s", "far_add_file", file);
      rc = status::kFailed;
    } else if (n == 0) {
      // The file shrank while it was added: the chunk cannot be completed.
      log_error("%s: %s ended %llu bytes early", "far_add_file", file,
                static_cast<unsigned long long>(remaining));
      rc = status::kFailed;
    } else {
      rc = writeAll(far->file, far->buffer, static_cast<size_t>(n));
      progress_add(n);
      remaining -= static_cast<uint64_t>(n);
    }
  }
  file_free(&source);
  return rc;
}

int far_add_buffer(FolderArchive* far, const char* name, const DynArray* array) {
  if (!far || !name) return status::kFailed;
  uint64_t length = 0;
  if (array && array->count > 0 && array->data) {
    const uint64_t elemSize = array->elem_size > 0 ? static_cast<uint64_t>(array->elem_size) : 1;
    length = static_cast<uint64_t>(array->count) * elemSize;
  }
  if (writeNameChunk(far, FAR_CHUNK_FNAM, name) != 0) return status::kFailed;
  if (writeChunkHeader(far, FAR_CHUNK_FDAT, length) != 0) return status::kFailed;
  return length ? writeAll(far->file, array->data, static_cast<size_t>(length)) : status::kOk;
}

int far_close(FolderArchive* far) {
  if (!far || !far->file) return status::kFailed;
  int rc = writeChunkHeader(far, FAR_CHUNK_EOF, 0);
  if (file_close(far->file) != 0) rc = status::kFailed;
  return rc;
}

void far_free(FolderArchive** far) {
  if (!far || !*far) return;
  FolderArchive* f = *far;
  *far = nullptr;
  if (f->file) file_free(&f->file);
  std::free(f->base);
  delete[] f->buffer;
  delete f;
}

// ---- Reading ----

int far_read_header(FileRecord* file, int* kind, char* tag) {
  uint8_t header[kFarHeaderSize];
  if (file_read_full(file, header, sizeof header) != 0) return status::kFailed;
  // Only the version is checked: older writers put other magics and tags.
  if (header[8] != kVersion) return status::kFailed;
  if (kind) *kind = header[9];
  if (tag) {
    std::memcpy(tag, header + 16, 8);
    tag[7] = '\0';
  }
  return status::kOk;
}

FileRecord* far_open(const char* container_path) {
  if (!container_path) return nullptr;
  for (int kind : {FILE_KIND_FD, FILE_KIND_GZIP}) {
    FileRecord* file = file_open(container_path, "rb", kind);
    if (!file) continue;
    if (far_read_header(file, nullptr, nullptr) == 0) return file;
    file_free(&file);
  }
  return nullptr;
}

int far_read_chunk_header(FileRecord* file, int* type, uint64_t* length) {
  uint8_t header[kFarChunkHeaderSize];
  if (file_read_full(file, header, sizeof header) != 0) return status::kFailed;
  if (std::memcmp(header, kChunkMagic, 4) != 0) return status::kFailed;
  int found = -1;
  for (int i = 0; i < 4; ++i) {
    if (std::memcmp(header + 4, kChunkTags[i], 4) == 0) found = i;
  }
  if (found < 0) return status::kFailed;
  if (header[24] >= 0x80) return status::kFailed;
  if (type) *type = found;
  if (length) *length = read_be64(header + 24);
  return status::kOk;
}

bool far_member_name_ok(const char* name) {
  if (!name || !*name || name[0] == '/') return false;
  if (std::strlen(name) >= kFarMaxNameSize) return false;
  const char* p = name;
  while (true) {
    const char* slash = std::strchr(p, '/');
    const size_t n = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    if (n == 0) return false;
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    if (!slash) return true;
    p = slash + 1;
  }
}

int far_extract(const char* container_path, const char* destination, far_extract_callback callback,
                void* context) {
  if (!destination || !*destination) return status::kFailed;
  FileRecord* in = far_open(container_path);
  if (!in) return status::kFailed;
  const std::string dest = trimTrailingSlashes(destination);
  uint8_t* buffer = new (std::nothrow) uint8_t[kFarBufferSize];
  if (!buffer) {
    file_free(&in);
    return status::kFailed;
  }

  char name[kFarMaxNameSize];
  char filePath[kFarPathSize];  // output path of the pending "fnam"
  char path[kFarPathSize];
  bool pending = false;
  int result = status::kFailed;
  auto refuse = [&](const char* what, const char* text) {
    log_error("%s: %s \"%s\"", "far_extract", what, text);
  };

  while (true) {
    int type = 0;
    uint64_t length = 0;
    if (far_read_chunk_header(in, &type, &length) != 0) {
      log_error("%s: bad or missing chunk in %s", "far_extract", container_path);
      break;
    }
    if (type == FAR_CHUNK_EOF) {
      result = status::kOk;
      break;
    }
    if (type == FAR_CHUNK_DNAM || type == FAR_CHUNK_FNAM) {
      if (readName(in, length, name, sizeof name) != 0) {
        log_error("%s: bad member name in %s", "far_extract", container_path);
        break;
      }
      if (!far_member_name_ok(name)) {
        refuse("refused member name", name);
        break;
      }
      if (!joinOutput(dest, name, type == FAR_CHUNK_FNAM ? filePath : path)) {
        refuse("output path too long for", name);
        break;
      }
      if (type == FAR_CHUNK_FNAM) {
        pending = true;
        continue;
      }
      const uint32_t flags =
          callback ? callback(context, path, sizeof path, FAR_MEMBER_FOLDER, 0) : 0;
      path[sizeof path - 1] = '\0';
      if (flags & FAR_ABORT) {
        result = static_cast<int>(flags);
        break;
      }
      if (!(flags & FAR_SKIP_FOLDER)) {
        const char* below = memberBelow(dest, path);
        if (!below || !staysBelow(dest, below)) {
          refuse("folder would leave the destination", path);
          break;
        }
        if (mkdir_p(path) != 0) {
          log_error("%s: can't create folder %s", "far_extract", path);
          break;
        }
      }
      if (flags & FAR_STOP_AFTER) {
        result = static_cast<int>(flags);
        break;
      }
      continue;
    }

    // "fdat"
    if (!pending) {
      log_error("%s: file data without a name in %s", "far_extract", container_path);
      break;
    }
    // The callback may rewrite its copy; a skipped file's name stays pending unchanged.
    char* output = path;
    std::memcpy(output, filePath, kFarPathSize);
    const uint32_t flags = callback ? callback(context, output, kFarPathSize, FAR_MEMBER_FILE,
                                               static_cast<int64_t>(length))
                                    : 0;
    output[kFarPathSize - 1] = '\0';
    if (flags & FAR_ABORT) {
      result = static_cast<int>(flags);
      break;
    }
    if (flags & FAR_SKIP_DATA) {
      // The name stays pending for data that may follow.
      if (skipPayload(in, buffer, length) != 0) {
        log_error("%s: container ends inside skipped data", "far_extract");
        break;
      }
      continue;
    }
    const char* below = memberBelow(dest, output);
    if (!below || !staysBelow(dest, below)) {
      refuse("file would leave the destination", output);
      break;
    }
    if (mkdir_parent(output) != 0) {
      log_error("%s: can't create the folder of %s", "far_extract", output);
      break;
    }
    if (extractFile(in, output, length, buffer) != 0) break;
    pending = false;
    if (flags & FAR_STOP_AFTER) {
      result = static_cast<int>(flags);
      break;
    }
  }

  delete[] buffer;
  file_free(&in);
  return result;
}

DynArray* far_read_member(const char* container_path, const char* member_name, DynArray* array) {
  if (!array) array = dynarray_alloc();
  if (!array) return nullptr;
  array->count = 0;
  if (!member_name) return array;
  FileRecord* in = far_open(container_path);
  if (!in) return array;
  uint8_t* buffer = new (std::nothrow) uint8_t[kFarBufferSize];
  if (!buffer) {
    file_free(&in);
    return array;
  }

  const size_t wanted = std::strlen(member_name);
  char name[kMemberSearchNameSize];
  bool pending = false;
  bool matches = false;
  while (true) {
    int type = 0;
    uint64_t length = 0;
    if (far_read_chunk_header(in, &type, &length) != 0 || type == FAR_CHUNK_EOF) break;
    if (type == FAR_CHUNK_FNAM) {
      if (length < 1 || length > kMemberSearchNameSize) break;
      if (file_read_full(in, name, static_cast<int32_t>(length)) != 0) break;
      name[length - 1] = '\0';
      const size_t n = std::strlen(name);
      matches = n >= wanted && std::memcmp(name + n - wanted, member_name, wanted) == 0;
      pending = true;
      continue;
    }
    if (type == FAR_CHUNK_FDAT && pending && matches) {
      // Checked before anything is allocated.
      if (length > kFarMaxMemberSize) break;
      const int32_t n = static_cast<int32_t>(length);
      if (n > 0) {
        array->elem_size = 1;
        void* data = dynarray_append(array, nullptr, n);
        if (!data || file_read_full(in, data, n) != 0) array->count = 0;
      }
      break;
    }
    if (skipPayload(in, buffer, length) != 0) break;
  }
  delete[] buffer;
  file_free(&in);
  return array;
}
