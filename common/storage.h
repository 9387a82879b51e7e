#pragma once
// Storage folders: folders on the local disk that the engine owns. The workspace is the
// root storage; below it live one storage per scan slot and the scanners' working
// storages. The engine's C code names the data files of a scan relative to its storage
// ("cat.db", "3", ...) and lets these functions join the storage's path with the name and
// then open, size, create, rename or delete the file.
//
// A storage's path is fixed when it is created (parent path joined with the name);
// changing the parent's path later does not change it. A parent must outlive the
// storages created in it. Storages carry no lock: the engine creates and frees them on
// its own threads, and the threads that open files in them only read their paths.
//
// Names are UTF-8; a name that is not valid UTF-8 makes an operation throw the string's
// exception (utf8::invalid_utf8), except storage_file_path_dup, which returns null. A null
// storage or a null name gives an empty path, on which the file primitive then fails.
// Numbered files are named by the decimal text of their number ("-3" for -3).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/u8string.h"

struct FileRecord;
namespace NV {
class ByteStreamFile;
}

struct storage {
  storage* parent = nullptr;  // the storage this one was created in; null for a top-level one
  norvale::u8string path;     // full path of the folder
};

// A new storage: with a parent, name must be relative (not start with "/") and becomes
// parent path + "/" + name; without one, name must be an absolute path. A name longer than
// one byte must not end in "/". A failed check records engine error 560 and returns null.
// The folder and its missing parents are created; a failure there is ignored (the first
// file operation in the storage fails instead). The first top-level storage becomes the
// root.
storage* storage_new(storage* parent, const char* name);
// Replaces the path of a top-level storage: 0, or -1 after recording engine error 563 when
// the storage is null or has a parent, or the path is not absolute.
int storage_set_path(storage* s, const char* path);
// Frees *s and sets it to null; clears the root when *s was the root. Null does nothing.
void storage_free(storage** s);
// The root storage, or null.
storage* storage_root();
// The path of the storage's topmost ancestor (its own without a parent); null for null.
const char* storage_root_path(storage* s);
// The storage's path; null for null.
const char* storage_path(storage* s);

// The full path of a name (of a numbered file) in the storage into out.
void storage_join(norvale::u8string& out, storage* s, const char* name);
void storage_join_number(norvale::u8string& out, storage* s, int32_t number);
// The full path in a malloc'ed text the caller frees; null when the path can't be built
// (null storage or name, invalid UTF-8) or memory is short.
char* storage_file_path_dup(storage* s, const char* name);
// Copies the full path into buffer, cut to size - 1 bytes and terminated; a path that does
// not fit is logged ("get_file_path: clipping '%s'") before it is cut. Returns 0, or -1
// when the path was cut, so that a caller never opens or deletes a clipped name unawares.
int get_file_path(storage* s, const char* name, char* buffer, size_t size);

// file_open of the full path with mode and kind (common/file_layer.h); null on failure.
FileRecord* storage_open(storage* s, const char* name, const char* mode, int kind);
// file_open of the numbered file with the stream kind.
FileRecord* storage_open_number(storage* s, int32_t number, const char* mode);
// A byte stream on the full path, already opened with the stream mode (1 read, 2 write,
// 3 read-write, 4 append); empty when opening fails.
std::shared_ptr<NV::ByteStreamFile> storage_open_stream(storage* s, const char* name, int mode);

// 0 when the file's status can be read, -1 otherwise.
int storage_exists(storage* s, const char* name);
// 0 when the file exists or was created empty (never through a symbolic link), -1
// otherwise.
int storage_touch(storage* s, const char* name);
// Size of the file (path_file_size: 0 after logging when it can't be read).
int64_t storage_file_size(storage* s, const char* name);
// Renames a file of the storage to another name in the same storage, replacing the target:
// 0 or -1.
int storage_rename(storage* s, const char* oldName, const char* newName);
int storage_rename_number(storage* s, int32_t number, const char* newName);
// Deletes a file: 0, or -1 (also for a null or empty name, without touching the disk).
int storage_delete(storage* s, const char* name);
int storage_delete_number(storage* s, int32_t number);
