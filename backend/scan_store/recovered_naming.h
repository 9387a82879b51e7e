#pragma once
// Names of recovered files. Names of found files come from damaged metadata or from other
// systems: they may hold bytes that are not UTF-8, characters the destination refuses or
// reserved device words, and several found files may share one name in a folder.
//
// sanitize_file_name makes a valid file name under the active rules (mode 1: Windows
// restrictions, mode 0: UNIX restrictions); a refused byte is written as "#" and two
// upper-case hex digits. Whatever the mode, the result is never empty, ".", ".." or holds a
// "/", so a name from a medium can never lead outside the destination folder.
// get_recover_filename places the name in a destination folder and, when asked, finds a free
// name with a "-%02d" suffix.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Modes of the name rules.
constexpr int kRecoverNameUnix = 0;
constexpr int kRecoverNameWindows = 1;

// The process-wide mode (initially 1), read once per sanitize call.
void set_recover_name_mode(int mode);
int get_recover_name_mode();

// Destination path buffer: the first `length` bytes of text hold the destination folder and
// the byte at that position is the separator the caller placed there; the file name is
// written right after it (at the start when length is 0), never beyond byte 4,096, then a NUL.
struct recover_path {
    static constexpr int32_t kTextSize = 4100;
    static constexpr int32_t kMaxPath = 4096;
    int32_t length = 0;
    char text[kTextSize] = {};
};

// Writes "#" and two upper-case hex digits of the byte into out (3 bytes, no NUL).
void escape_name_byte(unsigned char byte, char out[3]);

// The name made valid; cut to maxLength bytes at a character boundary (maxLength below 3 counts
// as 3, so that "#00" always fits). A null name is treated as empty.
std::string sanitize_file_name(const char* name, size_t maxLength);

// Existing-file behaviours of recovery.
constexpr int kRecoverExistingRename = 0;
constexpr int kRecoverExistingOverwrite = 1;
constexpr int kRecoverExistingSkip = 2;

// Places the sanitized name after the folder in path. With keyNames set, behaviour not 0, or
// nothing at that path (no file, folder or link), returns 0. Otherwise tries the suffixes
// -01 ... -4998 and returns 0 with the first free one, or -37 after logging "%s: too many
// renames for %s" (path then holds the last candidate, which must not be used). nameBuffer
// receives the last unsanitized name formed; *outPath points at path->text. A path length
// outside 0 .. 4,095 gives -15.
int get_recover_filename(recover_path* path, bool keyNames, int existingBehaviour,
                         const char* name, char* nameBuffer, size_t nameBufferSize,
                         const char** outPath);

// The renaming step of get_recover_filename for a name whose own place is not to be used:
// places the first "-NN" name (from -01) for which taken, given the whole path, is false;
// -37 (logged) when none up to -4998 is, -15 for a path length out of range. taken decides
// what counts as in the way (get_recover_filename: anything at that path).
int get_free_recover_filename(recover_path* path, const char* name, char* nameBuffer, size_t nameBufferSize,
                              const std::function<bool(const char* path)>& taken);

// The name a partial copy of the file `leaf` is kept under, so that it is never taken for
// the whole file: " (incomplete)" before the extension ("report (incomplete).pdf"), and for
// n above 0 a "-NN" suffix after that. A leading dot starts no extension. The stem is cut at
// a character boundary so that the name stays within maxLength bytes.
std::string incomplete_file_name(const std::string& leaf, int n, size_t maxLength = 255);

// Renames `from` to `to` in the folder dirFd, never replacing anything there: 0, or -1 with
// errno (EEXIST when `to` is taken). Where the file system refuses RENAME_NOREPLACE, `to` is
// made as a second name of the file (a hard link) and `from` removed; where it has no hard
// links either, `to` is first made exclusively as an empty placeholder and `from` renamed
// onto it, so that only the placeholder made here is ever replaced.
int rename_no_replace(int dirFd, const char* from, const char* to);

// Renames `from` (in the folder dirFd) to the first free incomplete name of leaf, never
// replacing anything: 0 with the name given in *kept, or -1 with errno set.
int keep_as_incomplete(int dirFd, const char* from, const char* leaf, std::string* kept);
