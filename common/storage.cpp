// Storage folders: paths of named and numbered files in folders the engine owns.
#include "common/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/byte_stream.h"
#include "common/c_helpers.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/path.h"

namespace {

// The workspace: the first top-level storage. Other code finds it without being handed it.
std::atomic<storage*> gRoot{nullptr};

bool isAbsolute(const char* name) { return name[0] == '/'; }

// A folder name that ends in a separator would make every joined path carry two of them
// (the bare root "/" is the one exception).
bool endsInSeparator(const char* name) {
  const size_t length = std::strlen(name);
  return length > 1 && name[length - 1] == '/';
}

norvale::u8string joinName(storage* s, const char* name) {
  if (!s || !name) return norvale::u8string();
  return NV::path::join(s->path, norvale::u8string(name));
}

norvale::u8string joinNumber(storage* s, int32_t number) {
  if (!s) return norvale::u8string();
  return NV::path::join(s->path, norvale::u8string(std::to_string(number)));
}

} // namespace

storage* storage_new(storage* parent, const char* name) {
  if (!name || isAbsolute(name) != (parent == nullptr) || endsInSeparator(name)) {
    add_error(engine_error::kStorageBadName);
    return nullptr;
  }
  // Built before the allocation: a name that is not UTF-8 throws and leaves nothing behind.
  norvale::u8string path = parent ? NV::path::join(parent->path, norvale::u8string(name))
                                  : norvale::u8string(name);
  storage* s = new (std::nothrow) storage;
  if (!s) return nullptr;
  s->path = std::move(path);
  // A folder that can't be made now shows up as a failure of the first file made in it.
  (void)mkdir_p(s->path.c_str());
  s->parent = parent;
  if (!parent) {
    storage* none = nullptr;
    gRoot.compare_exchange_strong(none, s);
  }
  return s;
}

int storage_set_path(storage* s, const char* path) {
  if (!s || s->parent || !path || !isAbsolute(path)) {
    add_error(engine_error::kStorageBadPath);
    return -1;
  }
  s->path = norvale::u8string(path);
  return 0;
}

void storage_free(storage** s) {
  if (!s || !*s) return;
  storage* doomed = *s;
  gRoot.compare_exchange_strong(doomed, nullptr);
  delete *s;
  *s = nullptr;
}

storage* storage_root() { return gRoot.load(); }

const char* storage_root_path(storage* s) {
  if (!s) return nullptr;
  while (s->parent) s = s->parent;
  return s->path.c_str();
}

const char* storage_path(storage* s) { return s ? s->path.c_str() : nullptr; }

void storage_join(norvale::u8string& out, storage* s, const char* name) {
  out = joinName(s, name);
}

void storage_join_number(norvale::u8string& out, storage* s, int32_t number) {
  out = joinNumber(s, number);
}

char* storage_file_path_dup(storage* s, const char* name) {
  if (!s || !name) return nullptr;
  try {
    const norvale::u8string path = joinName(s, name);
    char* copy = static_cast<char*>(std::malloc(path.bytes().size() + 1));
    if (copy) std::memcpy(copy, path.c_str(), path.bytes().size() + 1);
    return copy;
  } catch (...) {
    return nullptr;
  }
}

int get_file_path(storage* s, const char* name, char* buffer, size_t size) {
  const norvale::u8string path = joinName(s, name);
  const size_t length = path.bytes().size();
  const bool clipped = !buffer || length + 1 > size;
  if (clipped) log_error("get_file_path: clipping '%s'", path.c_str());
  if (buffer) str_copy_count(buffer, path.c_str(), size);
  return clipped ? -1 : 0;
}

FileRecord* storage_open(storage* s, const char* name, const char* mode, int kind) {
  return file_open(joinName(s, name).c_str(), mode, kind);
}

FileRecord* storage_open_number(storage* s, int32_t number, const char* mode) {
  return file_open(joinNumber(s, number).c_str(), mode, FILE_KIND_STREAM);
}

std::shared_ptr<NV::ByteStreamFile> storage_open_stream(storage* s, const char* name, int mode) {
  auto stream = std::make_shared<NV::ByteStreamFile>(joinName(s, name));
  if (!stream->open(mode)) return {};
  return stream;
}

int storage_exists(storage* s, const char* name) {
  struct stat status;
  return u8_stat(joinName(s, name).c_str(), &status) == 0 ? 0 : -1;
}

int storage_touch(storage* s, const char* name) {
  const norvale::u8string path = joinName(s, name);
  struct stat status;
  if (u8_stat(path.c_str(), &status) == 0) return 0;
  if (errno != ENOENT) return -1;
  const int fd = u8_open(path.c_str(), O_WRONLY | O_CREAT);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

int64_t storage_file_size(storage* s, const char* name) {
  return path_file_size(joinName(s, name).c_str());
}

int storage_rename(storage* s, const char* oldName, const char* newName) {
  return u8_rename(joinName(s, oldName).c_str(), joinName(s, newName).c_str()) == 0 ? 0 : -1;
}

int storage_rename_number(storage* s, int32_t number, const char* newName) {
  return u8_rename(joinNumber(s, number).c_str(), joinName(s, newName).c_str()) == 0 ? 0 : -1;
}

int storage_delete(storage* s, const char* name) {
  if (!name || !*name) return -1;
  return u8_unlink(joinName(s, name).c_str()) == 0 ? 0 : -1;
}

int storage_delete_number(storage* s, int32_t number) {
  return u8_unlink(joinNumber(s, number).c_str()) == 0 ? 0 : -1;
}
