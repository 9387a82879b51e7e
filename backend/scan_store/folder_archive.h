#pragma once
// Folder archives: files and folder trees below one base folder packed into one sequential
// container and unpacked again below another folder. Exported scan files are folder
// archives written through the file layer's gzip kind, so what follows describes the
// decompressed stream.
//
// Header (24 bytes): "FileArch", version byte 1, gzip flag byte (1 when written through the
// gzip kind), 6 zero bytes, tag (up to 7 characters and a NUL, zero-padded).
// Chunk header (32 bytes): "Blk\0", a 4-byte tag ("dnam", "fnam", "fdat", "eof "), 16 zero
// bytes, the payload length as unsigned 64-bit big-endian. "dnam" and "fnam" carry a path
// relative to the base folder ('/' separated) with its NUL; "fdat" the bytes of the file
// named by the preceding "fnam"; "eof " (empty) ends the stream.
//
// A container is outside input (users exchange scan files): every name is checked before
// it is used (relative, no "." or ".." or empty components, at most 260 bytes with its NUL),
// every length before anything is allocated or copied, and extraction never writes outside
// its destination folder, not even through a symbolic link that already lies below it.
//
// C-style: plain records, int status codes. One container per thread.
#include <cstddef>
#include <cstdint>

struct DynArray;
struct FileRecord;

// Copy buffer of a container: data moves in pieces of at most this many bytes.
constexpr size_t kFarBufferSize = 32768;
constexpr size_t kFarHeaderSize = 24;
constexpr size_t kFarChunkHeaderSize = 32;
// Longest member name, its NUL included.
constexpr size_t kFarMaxNameSize = 260;
// Size of the output path buffer handed to the extraction callback; joined paths must be
// shorter.
constexpr size_t kFarPathSize = 1024;
// Largest member far_read_member reads into memory.
constexpr uint64_t kFarMaxMemberSize = 0xA00000;

// Chunk types as far_read_chunk_header reports them.
constexpr int FAR_CHUNK_EOF = 0;
constexpr int FAR_CHUNK_DNAM = 1;
constexpr int FAR_CHUNK_FNAM = 2;
constexpr int FAR_CHUNK_FDAT = 3;

// Member kinds handed to the extraction callback.
constexpr int FAR_MEMBER_FOLDER = 1;
constexpr int FAR_MEMBER_FILE = 3;

// Flags the extraction callback returns.
constexpr uint32_t FAR_SKIP_DATA = 0x10000;    // do not write this file (skip its data)
constexpr uint32_t FAR_SKIP_FOLDER = 0x20000;  // do not create this folder
constexpr uint32_t FAR_ABORT = 0x40000;        // stop now; far_extract returns the flags
constexpr uint32_t FAR_STOP_AFTER = 0x80000;   // stop after this member; likewise

struct FolderArchive {
  char* base;          // base folder, owned; member names are relative to it
  FileRecord* file;    // the container (opened by far_write_header)
  uint8_t* buffer;     // kFarBufferSize bytes
  int64_t total;       // count-only mode: sum of the sizes of the files that would be added
  bool count_only;     // add no file data nor their "fnam"/"fdat" chunks; sum their sizes
};

// ---- Writing ----

// A container record for path (not opened yet). An empty or "." base means the current
// folder. Null on failure (logged).
FolderArchive* far_new(const char* container_path, const char* base_folder);
// (Re)opens the container for writing with the file kind (4 = gzip) and writes the header
// with the tag: 0 or -1.
int far_write_header(FolderArchive* far, int kind, const char* tag);
// A regular file through far_add_file; a folder as "dnam" and, with recurse, its contents.
// Anything else fails. 0 or -1.
int far_add_path(FolderArchive* far, const char* path, int recurse);
// "dnam" of an existing folder: 0 or -1.
int far_add_dir(FolderArchive* far, const char* folder);
// The folder's regular files and (recursively) sub-folders; symbolic links and other
// entries are left out. The first failure ends the walk: 0 or -1.
int far_add_folder(FolderArchive* far, const char* folder);
// "fnam" and "fdat" of a regular file, copied in pieces and added to the current progress
// position; in count-only mode only its size is summed. -1 when the file cannot be read, or
// ends before the size it had when it was added (the container would be unreadable).
int far_add_file(FolderArchive* far, const char* file);
// "fnam" with name and "fdat" with the array's bytes (count x element size): 0 or -1.
int far_add_buffer(FolderArchive* far, const char* name, const DynArray* array);
// Writes "eof " and closes the container (finishing the compressed stream): 0, or -1 when
// something could not be written.
int far_close(FolderArchive* far);
// Closes the container when open and frees the record; *far becomes null.
void far_free(FolderArchive** far);

// The member name of a path: the rest after the base folder and '/', else the path without
// its leading '/'. Empty for the base folder itself.
const char* far_relative_path(const FolderArchive* far, const char* path);

// ---- Reading ----

// Opens a container (plain, else through the gzip kind) positioned after its header, which
// must be complete with version 1. Null when neither works. The caller frees it (file_free).
FileRecord* far_open(const char* container_path);
// The 24-byte header: 0 or -1. kind receives the gzip flag byte, tag (8 bytes) the tag
// with a NUL; both may be null.
int far_read_header(FileRecord* file, int* kind, char* tag);
// One chunk header: 0 or -1 (not "Blk\0", an unknown tag, or a length whose top byte is
// 0x80 or more).
int far_read_chunk_header(FileRecord* file, int* type, uint64_t* length);
// True for a member name that may be extracted: not empty, relative, without empty, "."
// or ".." components, at most kFarMaxNameSize - 1 bytes.
bool far_member_name_ok(const char* name);

// Called for each member with the output path (a kFarPathSize buffer it may rewrite in
// place, keeping it below the destination), the buffer size, FAR_MEMBER_FOLDER or
// FAR_MEMBER_FILE and the file's size; returns 0 or FAR_* flags.
using far_extract_callback = uint32_t (*)(void* context, char* path, size_t size, int kind,
                                          int64_t file_size);
// Extracts the container below destination: 0 at "eof ", the callback's flags when it
// aborts or stops, -1 on any damage (bad chunk, bad or escaping name, data without a name,
// a stream without "eof ") or a failed folder, file or write. Files are only ever created:
// anything already at a file's path (a file, a link, a FIFO) fails the extraction without
// being opened. What was extracted before a failure stays; the caller removes it. A null
// callback extracts everything.
int far_extract(const char* container_path, const char* destination, far_extract_callback callback,
                void* context);
// Reads into array (created with element size 1 when null) the data of the first member
// whose name ends with member_name (case-sensitive). The array stays empty when no such
// member exists, the container is damaged, or the member is larger than
// kFarMaxMemberSize. Null only when no array can be had.
DynArray* far_read_member(const char* container_path, const char* member_name, DynArray* array);
