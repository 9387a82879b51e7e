#include "common/virtual_file.h"

VirtualFile::~VirtualFile() = default;

VirtualFileRegistry& vfile_registry() {
  // Built on first use (thread-safe) and destroyed at process exit.
  static VirtualFileRegistry registry;
  return registry;
}

int vfile_register(const char* path, std::shared_ptr<VirtualFile> file) {
  if (!path) return -1;
  std::shared_ptr<VirtualFile> previous;
  {
    VirtualFileRegistry& registry = vfile_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& slot = registry.files[path];
    previous = std::move(slot);
    slot = std::move(file);
  }
  // The replaced file is released outside the lock: its destructor may close media.
  previous.reset();
  return 0;
}

void vfile_unregister(const char* path) {
  if (!path) return;
  std::shared_ptr<VirtualFile> previous;
  {
    VirtualFileRegistry& registry = vfile_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.files.find(path);
    if (it == registry.files.end()) return;
    previous = std::move(it->second);
    registry.files.erase(it);
  }
}

std::shared_ptr<VirtualFile> vfile_lookup(const char* path) {
  if (!path) return {};
  VirtualFileRegistry& registry = vfile_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.files.find(path);
  return it == registry.files.end() ? nullptr : it->second;
}

int file_attach_virtual(FileRecord* record, const char* path) {
  if (!record) return -1;
  std::shared_ptr<VirtualFile> file = vfile_lookup(path);
  if (!file) return -1;
  if (record->vf) return record->vf == file ? 0 : -1;
  record->vf = std::move(file);
  return 0;
}

int file_bind_virtual(FileRecord* record, std::shared_ptr<VirtualFile> file) {
  if (!record || !file) return -1;
  if (record->vf) return record->vf == file ? 0 : -1;
  record->vf = std::move(file);
  return 0;
}

FileRecord* file_open_virtual(std::shared_ptr<VirtualFile> file, const char* path,
                              const char* mode, int kind) {
  if (!file || !path) return nullptr;
  FileRecord* record = file_new(path);
  if (!record) return nullptr;
  if (file_bind_virtual(record, std::move(file)) != 0 ||
      file_open_into(record, path, mode, kind, 0, -1) != record) {
    file_free(&record);
    return nullptr;
  }
  return record;
}
