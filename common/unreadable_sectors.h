#pragma once
// The sectors a source failed to give, kept for the life of the process (or until the
// source changes), as a rescue tool keeps its map of bad areas. A failing drive can take
// seconds to minutes over each failed read and wears further with every one: a sector it
// failed once is not asked of it again. Later reads that touch a known bad sector are
// answered from here: the file layer reads only the good stretches around it.
//
// Beside the sectors known to fail, a file keeps the ranges in doubt: a read of many sectors
// failed there and only the sectors its caller needed were asked again alone, so which of
// the others fail is not known. A sector in doubt is asked alone when something needs it,
// never again as part of a larger read.
//
// Files are told apart by what the system calls them, not by path: a block device by its
// device number (every path to it is one drive), any other file by its file system's device
// and inode. Ranges are byte ranges, in whole sectors of the reads that found them. A range
// that is empty or starts before byte 0 changes nothing: unreadable_add, unreadable_doubt,
// unreadable_resolve and unreadable_note_run all refuse it whole (the last answers false).
//
// What is known of a file lasts while the file stays what it was. A regular file's entries
// go as soon as a read meets the file with another size or modification time
// (unreadable_file_has); a block device's when unreadable_forget_changed finds it gone, or
// its number taken by another medium or device (its size, its disk sequence number, a loop
// device's backing file). Devices coming and going elsewhere leave them alone.
//
// Thread-safe: the deep scan's reader thread, the recovery's copy threads and the scanning
// thread read the same source at once.
#include <cstdint>
#include <vector>

struct UnreadableKey {
  uint64_t device = 0;
  uint64_t inode = 0;  // 0 for a block device
  // What a regular file was when the key was taken (unreadable_key_of): its size and
  // modification time in nanoseconds. Not part of the file's identity.
  int64_t size = 0;
  int64_t mtime = 0;
  bool operator<(const UnreadableKey& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
  bool operator==(const UnreadableKey& o) const { return device == o.device && inode == o.inode; }
};

struct UnreadableRange {
  int64_t start = 0;  // first byte
  int64_t end = 0;    // byte just past
};

// A known bad range (bad) or one in doubt, as unreadable_entries_in gives them.
struct UnreadableEntry {
  int64_t start = 0;
  int64_t end = 0;
  bool bad = false;
};

// The key of the file open on fd; false when fstat fails.
bool unreadable_key_of(int fd, UnreadableKey* key);
// The key of the file at path (a device node names its drive); false when stat fails.
bool unreadable_key_of_path(const char* path, UnreadableKey* key);
// Whether any sector of any file is known to be unreadable or in doubt (a lock-free test, so
// that reads of sound sources pay nothing).
bool unreadable_any();
// Whether the file has any known unreadable sector or any range in doubt. A regular file
// whose key shows another size or modification time than the one its entries were found
// with is forgotten first: its sectors may read now.
bool unreadable_file_has(const UnreadableKey& key);
// Adds [start, end) to the file's unreadable sectors (merged with what touches it); it is
// no longer in doubt.
void unreadable_add(const UnreadableKey& key, int64_t start, int64_t end);
// The known unreadable ranges of the file that overlap [start, end), cut to it, in order.
std::vector<UnreadableRange> unreadable_in(const UnreadableKey& key, int64_t start, int64_t end);
// The whole known unreadable run (merged ranges) that holds the byte at; {at, at} when the
// byte is not known to be unreadable.
UnreadableRange unreadable_run_at(const UnreadableKey& key, int64_t at);
// Puts [start, end) in doubt, but for the sectors known to be unreadable.
void unreadable_doubt(const UnreadableKey& key, int64_t start, int64_t end);
// Takes [start, end) out of doubt: its sectors were asked alone (those that failed were
// added as unreadable).
void unreadable_resolve(const UnreadableKey& key, int64_t start, int64_t end);
// The file's unreadable ranges and ranges in doubt that overlap [start, end), cut to it, in
// order (they never overlap each other).
std::vector<UnreadableEntry> unreadable_entries_in(const UnreadableKey& key, int64_t start, int64_t end);
// The places of the reads of the file that failed whole and were put in doubt (those that
// touch merged), overlapping [start, end), cut to it, in order: what the drive failed, also
// where its sectors were asked alone since.
std::vector<UnreadableRange> unreadable_failed_reads_in(const UnreadableKey& key, int64_t start, int64_t end);
// Whether the unreadable run that holds [start, end) is new to the error list of the given
// epoch (common/error_list.h counts its clears) under the given code: true the first time the
// run, or any part of it, is offered for that epoch and code, which marks the whole run as
// told. A run that grew by adjacent sectors since is still the same run.
bool unreadable_note_run(const UnreadableKey& key, int64_t start, int64_t end, uint64_t epoch, int code);
// Bytes known unreadable in all files (ranges in doubt are not counted).
int64_t unreadable_total_bytes();
// Forgets every map: a test serving another file under a device number that was used before.
void unreadable_forget_all();
// Forgets the file's map.
void unreadable_forget(const UnreadableKey& key);
// Forgets the maps of the block devices that are gone or changed (see above); keeps the rest.
// Called when the system announces that a drive came, went or changed.
void unreadable_forget_changed();
