#pragma once
// Thin wrappers through which the rest of the system touches the file system: path
// operations on UTF-8 paths (the sys_ functions take std::string, the u8_ functions C strings), the user's and the system's folders, extended attributes, a folder iterator,
// positioned reads and writes, and the time-stamp conversions of file systems.
//
// Three result conventions, fixed per function: 0 / -1 with errno (descriptor, stat, rename,
// remove and folder-creation functions), bool (existence, times, attributes, same-file), and
// an empty or zero value when the answer is unknown (sizes, creation times, folders). Nothing
// here throws: a path that is not valid UTF-8 or holds a NUL fails with errno EINVAL.
//
// Paths reach the kernel byte for byte as UTF-8. Functions that may create a file refuse a
// symbolic link in the last component (errno ELOOP): the process may run as root while writing
// into folders that the user controls.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/buffer.h"
#include "common/u8string.h"

namespace NV {
class Error;
}

// ---- Paths ----

// True when something exists at the path (a symbolic link counts, even a dangling one);
// *isFolder, when given, says whether the path leads to a folder.
bool sys_exists(const std::string& path, bool* isFolder = nullptr);
// True when the path exists and leads to a folder.
bool sys_is_directory(const std::string& path);
// Creates the folder and its missing parents. The first component (the root "/", or the first
// name of a relative path) is taken as existing. 0 and errno 0 when everything exists
// afterwards; -1 with errno from mkdir; -1 with EACCES when a component exists and is not a
// folder; -1 with EINVAL for an empty path.
int sys_mkdir_p(const std::string& path);
// Moves old to new, replacing an existing file; a move across file systems fails. 0 or -1.
int sys_rename(const std::string& oldPath, const std::string& newPath);
// Deletes a file: 0, or -1 with errno.
int sys_unlink(const std::string& path);
// stat of the path (symbolic links followed): 0, or -1 with errno.
int sys_stat(const std::string& path, struct stat* out);
// Size of the file at the path; 0 when it cannot be read.
uint64_t sys_file_size(const std::string& path);
// Creation (birth) time as Unix time; 0 when unknown, not recorded by the file system, or for a
// folder.
int64_t sys_creation_time(const std::string& path);
// Linux has no call that sets a birth time: nothing is changed and the result is false.
bool sys_set_creation_time(const std::string& path, int64_t unixTime);
// Sets the access and the modification time (of a symbolic link itself, not its target).
bool sys_set_modification_time(const std::string& path, int64_t unixTime);
// True when both paths exist and name the same file (same device and inode).
bool sys_same_file(const std::string& a, const std::string& b);
// The bytes of the extended attribute `name` of the file; empty when absent or unreadable.
NV::Buffer sys_getxattr(const std::string& path, const std::string& name);
// Stores the extended attribute `name`. False when the file or its file system refuses it
// (no user attributes, value too large, no space).
bool sys_setxattr(const std::string& path, const std::string& name, const NV::Buffer& value);

// A stdio stream (fopen mode letters; "b" is implied). Null on failure, with *error, when
// given, set to an "NV::SYSTEM" error carrying errno.
FILE* sys_fopen(const std::string& path, const std::string& mode,
                std::shared_ptr<NV::Error>* error = nullptr);

// A stream together with the error of its open, for callers that keep both.
struct FileResult {
  FILE* stream = nullptr;
  std::shared_ptr<NV::Error> error;
};
// Closes the stream when open and releases the error. Returns fclose's result (0 when there was
// no stream), so that a failed flush of written data is not lost.
int close_file_result(FileResult& result);

// sys_fopen without the error object; null on failure.
FILE* u8_fopen(const char* path, const char* mode);
// A descriptor opened with flags (plus close-on-exec; plus O_NOFOLLOW with O_CREAT); a
// created file gets read and write permission (0666 before the umask). -1 on failure.
int u8_open(const char* path, int flags);
int u8_rename(const char* oldPath, const char* newPath);
// A read-only descriptor on a regular file, for reading files named by outside data. The
// open never blocks (a FIFO would wait for a writer forever) and anything but a regular file
// is refused (EINVAL) after it, on the descriptor itself. With a folder descriptor, path is
// resolved beneath that folder: an absolute path, a ".." or a symbolic link that would leave
// it fails (EXDEV); without one (AT_FDCWD) path is opened as given. -1 with errno on failure.
int sys_open_regular(int folderFd, const char* path);
int u8_rmdir(const char* path);
int u8_stat(const char* path, struct stat* out);
int u8_unlink(const char* path);

// ---- Folders (empty on failure) ----

// Folder ids understood by sys_known_folder: the Windows known-folder ids, as text with
// braces, mapped to their places in this system.
inline constexpr const char* kFolderRoamingAppData = "{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}";
inline constexpr const char* kFolderLocalAppData = "{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}";
inline constexpr const char* kFolderProfile = "{5E6C858F-0E22-4760-9AFE-EA3317B67173}";
inline constexpr const char* kFolderWindows = "{F38BF404-1D43-42F2-9305-67DE0B28FC23}";
// The folder of an id (compared without case); empty for an unknown id.
norvale::u8string sys_known_folder(const char* folderId);
// The user's application-data folder: $XDG_DATA_HOME, else ~/.local/share.
norvale::u8string sys_app_data_dir();
// The mount point of the file system that holds the operating system ("/").
norvale::u8string sys_system_volume_root();
// The user's home folder: $HOME when it is an absolute path, else the password database's.
norvale::u8string sys_home_dir();
// The folder for temporary files, with its trailing separator: $TMPDIR, else "/tmp/".
norvale::u8string sys_temp_dir();

// ---- Folder listing ----

// Lists a folder's entries other than "." and ".." in the platform's order. Names that are not
// valid UTF-8 cannot be represented and are skipped. One thread uses an iterator at a time.
class DirectoryIterator {
public:
  explicit DirectoryIterator(const norvale::u8string& folder);
  ~DirectoryIterator();
  DirectoryIterator(const DirectoryIterator&) = delete;
  DirectoryIterator& operator=(const DirectoryIterator&) = delete;

  // The next entry's name, valid until the next call of next or close; null when there is none
  // (and on every later call).
  const norvale::u8string* next();
  // Ends the listing and empties the current name; the destructor calls it too.
  void close();

private:
  bool readEntry();  // the next usable entry into current_; false at the end

  void* handle_ = nullptr;  // DIR*; null when finished or never started
  bool started_ = false;
  norvale::u8string current_;
};

// ---- Descriptors ----

// Reads at offset without changing the descriptor's position: bytes read, or -1 with errno.
ssize_t sys_pread(int fd, void* buffer, size_t count, int64_t offset);
ssize_t sys_pread_c(int fd, void* buffer, size_t count, int64_t offset);
// Writes at offset without changing the position: bytes written, or -1 with errno.
ssize_t sys_pwrite(int fd, const void* data, size_t count, int64_t offset);
// sys_pwrite, repeated while it fails with EINTR.
ssize_t sys_pwrite_retry(int fd, const void* data, size_t count, int64_t offset);
// write, repeated while it fails with EINTR.
ssize_t sys_write(int fd, const void* data, size_t count);

// ---- Time stamps ----

// A DOS date and time (local time) as Unix time; -1 when the calendar cannot represent it.
int64_t dos_time_to_unix(uint16_t date, uint16_t time);
// A FILETIME (100 ns units since 1601) given as its halves, as Unix time (truncated toward 0).
int64_t filetime_to_unix(uint32_t low, uint32_t high);
// Unix time as FILETIME.
uint64_t unix_to_filetime(int64_t unixTime);
// Seconds since 1904-01-01 as Unix time (negative before 1970).
int64_t mac_time_to_unix(uint32_t macSeconds);
