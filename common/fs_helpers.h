#pragma once
// The engine's C-style operations on the file system: folder listing, creating folders with
// their parents, deleting folder trees (only inside the workspace), checking that a folder
// is writable, sizes, existence and identity of paths, free names beside existing files,
// whole-file reads and copies, and copying a byte range between two file records. Beside
// them stands localize_path, which translates the components of a "/"-separated category
// path for display.
//
// Paths are UTF-8 and reach the kernel byte for byte. Most functions report failure with an
// int status (common/status.h) and record an engine error code (common/engine_errors.h).
// Tree deletion never follows a symbolic link: a link inside the tree is removed as a link.
#include <cstdint>
#include <functional>
#include <string>

#include "common/path.h"
#include "common/u8string.h"

struct DynArray;
struct FileRecord;

// ---- Workspace folder name ----

// Size of the buffer holding the workspace folder's name, NUL included.
constexpr int kWorkspaceFolderNameSize = 200;
// The name of the workspace folder ("Workspace" until the engine sets another). Recursive
// deletes refuse any path none of whose components equals it.
const char* workspace_folder_name();
// Called by the engine when it sets up its workspace; the name is cut to 199 bytes. A null
// name is ignored.
void set_workspace_folder_name(const char* name);

// ---- Listing ----

// One entry of a listing: its name (malloc'ed), valid until the next read, rewind or close.
struct dir_entry {
  char* name;
};
struct dir_stream;

// A stream positioned before the first entry, or null for a null or empty path or a folder
// that cannot be listed. The listing includes "." and ".."; names that are not valid UTF-8
// are left out.
dir_stream* dir_open(const char* path);
// The next entry, or null at the end (also for a null stream).
dir_entry* dir_read(dir_stream* stream);
// Starts the listing again from the first entry.
void dir_rewind(dir_stream* stream);
// 0; -1 with errno EINVAL for a null stream.
int dir_close(dir_stream* stream);

// ---- Folders ----

// Creates the folder and its missing parents; with parent set, the folders that would contain
// the file path. A folder created last gets at most the permission bits of mode. 0, -4 on
// failure, -12 for a null path or one that is not valid UTF-8.
int mkdir_p_mode(const char* path, int parent, int mode);
int mkdir_p(const char* path);                          // mkdir_p_mode(path, 0, 0755)
int mkdir_p_with_mode(const char* path, int mode);      // mkdir_p_mode(path, 0, mode)
int mkdir_parent(const char* path);                     // mkdir_p_mode(path, 1, 0755)
// Opens the folder `path` for writing below it. `base` is the folder the person chose and is
// opened as named, links included (it is created with its parents when missing); every level
// of `path` below it is created when missing and opened without following links, so that a
// link planted at one of those levels can never carry what is written elsewhere. An empty
// base stands for path's parent folder. Folders made here go to the invoking user. The
// descriptor (close it), or -1 with errno set: ELOOP when a level is a link, ENOTDIR when it
// is no folder, EINVAL when path does not lie below base or holds "." or ".." below it.
// failed (may be null) receives the path up to the level that could not be opened.
int open_folder_below(const std::string& base, const std::string& path, std::string* failed);
// Deletes everything inside the folder (nothing when it cannot be opened): 0, or -1 on the
// first failure.
int remove_tree_contents(const char* path);
// remove_tree_contents, then the folder itself (a symbolic link given here is removed as a
// link); the first failure's result.
int remove_tree(const char* path);
// remove_tree only when a component of the path equals workspace_folder_name() and none is
// ".."; otherwise logs "recursive delete: unsafe path \"%s\"" and returns -12.
int recursive_delete(const char* path);
// Makes sure the folder exists and files can be created, written and deleted in it (a test
// file is written and deleted; an existing file named "0" is left alone). 0, or -4 with
// engine error 24 to 29 and the system's error noted (error_list_note_system_error) where it
// gave one: -4 alone does not tell a full volume from a refused one.
int ensure_writable_dir(const char* path);

// ---- Sizes, existence and identity ----

// Total size of the regular files below the folder, recursing into subfolders; symbolic
// links and other entries are skipped; folders that cannot be listed count 0.
int64_t dir_size_u8(const norvale::u8string& path);
// dir_size_u8; 0 after any failure.
int64_t dir_size(const char* path);
// 1 when the path's status can be read, else 0.
int path_exists(const char* path);
// 1 for an existing folder, else 0.
int is_directory(const char* path);
// 1 for an existing regular file, or a symbolic link that does not lead to something else
// (a folder, a device); else 0.
int is_file(const char* path);
// 1 when both name the same file (device and file number; for missing paths, the same
// folder and equal base names), 0 when not, -1 on an error.
int same_path(const char* a, const char* b);
// 1 when both exist and name the same file, 0 otherwise or after any failure.
int same_file(const char* a, const char* b);

// ---- Names ----

namespace NV::path {
// The last component, without its extension and the dot before it unless keepExtension.
norvale::u8string filename(const norvale::u8string& path, bool keepExtension, Style style);
// A copy of the path with its last component removed (removeLastComponent).
norvale::u8string parentPath(const norvale::u8string& path, Style style);
} // namespace NV::path

// The text after the last "." of the last component; empty when it has no dot.
norvale::u8string path_extension_u8(const norvale::u8string& path, NV::path::Style style);

// Builds the name of candidate n from the stem of the original name.
using UniquePathNamer = std::function<norvale::u8string(const norvale::u8string& stem, uint32_t n)>;
// "%s-%u" of the stem and n.
norvale::u8string unique_path_default_namer(const norvale::u8string& stem, uint32_t n);
// The path itself when nothing (not even a dangling link) exists there; otherwise the first
// free name parent / namer(stem, n) [+ "." extension] for n = 1, 2, ...; after n =
// 4,294,967,294 the path itself.
norvale::u8string unique_path_with(const norvale::u8string& path, const UniquePathNamer& namer);
norvale::u8string unique_path(const norvale::u8string& path);
// When something exists at the path (shorter than 1,021 bytes), renames it to the first free
// name "%s-%02d%s" (stem, n = 1 to 99, extension with its dot). 0 after a rename, when
// nothing exists, when no name was free or another error stopped the search; -1 when the
// rename failed.
int move_aside(const char* path);

// ---- Whole files ----

// The whole file as bytes; empty when it cannot be opened.
std::string read_file(const norvale::u8string& path);
// Copies source into destination (a destination that is an existing folder receives the
// source's file name). True only when every byte was read, written and flushed. Refuses to
// copy a file onto itself.
bool copy_file(const norvale::u8string& source, const norvale::u8string& destination);
// copy_file: 1 or 0; -1 after an exception (logged "Exception in tl_simple_copy_file").
int tl_simple_copy_file(const char* source, const char* destination);
// Copies count bytes from the source's position to the destination's position through the
// 2 MiB "copy" work buffer; consecutive pieces follow each other in the destination whatever
// its kind. 0; -1 no buffer or bad record; -5 cancelled (68); -34 short read (69); -3 short
// write (70).
int fp_copy_bytes(FileRecord* source, FileRecord* destination, int64_t count);
// Size of the "copy" and "sort" work buffers.
constexpr int32_t kWorkBufferSize = 2097152;
// The named array "sort" with 2 MiB reserved and its count set to 2 MiB (count 0 when the
// reservation failed); null when no array can be had. Freed with dynarray_free.
DynArray* sort_buffer_new();

// ---- Display paths ----

// The "/"-separated text with each component translated (NVLocalizedString), in a shared
// static buffer of 1,024 bytes; a result that does not fit is cut (on a character boundary)
// and engine error 550 recorded once. One thread at a time; use the result at once.
const char* localize_path(const char* text);
