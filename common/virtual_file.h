#pragma once
// Virtual files: objects that stand in for a real file behind a path (a disk image read
// through its own format, a RAID set spread over member drives). A record
// (common/file_layer.h) bound to one answers each file operation whose slot the virtual file
// fills by that slot instead of by the record's own kind; readers cannot tell the difference.
//
// A record is bound in one of two ways. Its owner binds it directly (file_bind_virtual,
// file_open_virtual), as the media layer does with the disk image it opened; nothing else
// then sees the virtual file, and the path stays the real file for every other record. Or
// a maker registers the virtual file under a path text (a RAID set under its name), and
// every record opened on that path is bound to it. A bound record keeps its virtual file
// when it is opened again.
//
// The registry holds one reference to each registered virtual file and every bound record
// another, so a virtual file lives until it is unregistered (or replaced) and the last
// record bound to it is freed. Paths are compared byte for byte (case-sensitive, no
// normalization).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/file_layer.h"

// The twenty operation slots of a sort of virtual file; a null slot means the virtual file
// does not supply the operation and the record's kind handles it. Every slot gets the record
// the file layer is working on. Reserved slots stay null.
struct VirtualFileOps {
  // 0: the record on success; null on failure, after undoing what it set up in the record
  // (the file layer frees the record only when its open allocated it).
  FileRecord* (*open)(FileRecord* record, const char* mode, int kind) = nullptr;
  void* reserved1 = nullptr;
  void* reserved2 = nullptr;
  void* reserved3 = nullptr;
  // 4: bytes read, 0 at the end, negative on failure.
  int (*read)(FileRecord* record, void* buffer, int32_t length) = nullptr;
  // 5: bytes written or negative.
  int (*write)(FileRecord* record, const void* data, int32_t length) = nullptr;
  // 6: bytes written or negative; the position does not move.
  int (*overwrite)(FileRecord* record, const void* data, int32_t length) = nullptr;
  // 7: 0 or negative; the position is never negative.
  int (*seek)(FileRecord* record, int64_t position) = nullptr;
  // 8: the position.
  int64_t (*tell)(FileRecord* record) = nullptr;
  // 9: releases what the virtual file keeps for the record, frees the record (for example
  // with file_free after dropping record->vf) and clears *record.
  void (*free)(FileRecord** record) = nullptr;
  // 10: the record's error value, 0 for none.
  int (*last_error)(FileRecord* record) = nullptr;
  // 11
  void (*close)(FileRecord* record) = nullptr;
  // 12: mode may be null; 0 or negative.
  int (*reopen)(FileRecord* record, const char* mode, int kind) = nullptr;
  void* reserved13 = nullptr;
  // 14: size in bytes.
  int64_t (*size)(FileRecord* record) = nullptr;
  // 15: 1 or 0.
  int (*is_open)(FileRecord* record) = nullptr;
  // 16: whether [position, position + length) of the virtual file touches a byte that a
  // source it is read from failed to give (file_range_unreadable). Called without the
  // record's other operations' order: it may run while another record of the same virtual
  // file reads.
  bool (*range_unreadable)(const FileRecord* record, int64_t position, int64_t length) = nullptr;
  void* reserved17 = nullptr;
  void* reserved18 = nullptr;
  void* reserved19 = nullptr;
};

// Base of every virtual file. Subclasses add a shared pointer to the object they serve.
class VirtualFile {
public:
  explicit VirtualFile(const VirtualFileOps* ops) : ops(ops) {}
  virtual ~VirtualFile();
  VirtualFile(const VirtualFile&) = delete;
  VirtualFile& operator=(const VirtualFile&) = delete;

  const VirtualFileOps* ops;  // shared by all virtual files of one sort; may be null
};

// The process-wide map from path text to virtual file.
class VirtualFileRegistry {
public:
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<VirtualFile>> files;
};

// The registry, created on first use (thread-safe) and destroyed at process exit.
VirtualFileRegistry& vfile_registry();
// Stores file under path, replacing (and releasing) any earlier one. 0; -1 for a null path.
int vfile_register(const char* path, std::shared_ptr<VirtualFile> file);
// Removes the entry of path, if any. Records already bound keep their virtual file.
void vfile_unregister(const char* path);
// The virtual file registered under path; empty for a null or unregistered path.
std::shared_ptr<VirtualFile> vfile_lookup(const char* path);
// Binds record to the virtual file registered for path: 0 (also when already bound to that
// same one); -1 for a null record, an unregistered path or a record bound to another one.
int file_attach_virtual(FileRecord* record, const char* path);
// Binds record to file without the registry: 0 (also when already bound to that same one);
// -1 for a null record or file, or a record bound to another one.
int file_bind_virtual(FileRecord* record, std::shared_ptr<VirtualFile> file);
// A new record on path bound to file and opened through it (file_open_into); null when file
// is null or the open fails (the record is then freed).
FileRecord* file_open_virtual(std::shared_ptr<VirtualFile> file, const char* path,
                              const char* mode, int kind);
