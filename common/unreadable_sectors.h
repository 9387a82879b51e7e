#pragma once
// The sectors a source failed to give, kept for the life of the process (or until
// forgotten), as a rescue tool keeps its map of bad areas. A failing drive can take seconds
// to minutes over each failed read and wears further with every one: a sector it failed
// once is not asked of it again. Later reads that touch a known bad sector are answered
// from here: the file layer reads only the good stretches around it.
//
// Files are told apart by what the system calls them, not by path: a block device by its
// device number (every path to it is one drive), any other file by its file system's device
// and inode. Ranges are byte ranges, in whole sectors of the reads that found them.
//
// Thread-safe: the deep scan's reader thread, the recovery's copy threads and the scanning
// thread read the same source at once.
#include <cstdint>
#include <vector>

struct UnreadableKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator<(const UnreadableKey& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
  bool operator==(const UnreadableKey& o) const { return device == o.device && inode == o.inode; }
};

struct UnreadableRange {
  int64_t start = 0;  // first byte
  int64_t end = 0;    // byte just past
};

// The key of the file open on fd; false when fstat fails.
bool unreadable_key_of(int fd, UnreadableKey* key);
// Whether any sector of any file is known to be unreadable (a lock-free test, so that reads
// of sound sources pay nothing).
bool unreadable_any();
// Whether the file has any known unreadable sector.
bool unreadable_file_has(const UnreadableKey& key);
// Adds [start, end) to the file's map (merged with what touches it).
void unreadable_add(const UnreadableKey& key, int64_t start, int64_t end);
// The known unreadable ranges of the file that overlap [start, end), cut to it, in order.
std::vector<UnreadableRange> unreadable_in(const UnreadableKey& key, int64_t start, int64_t end);
// Bytes known unreadable in all files.
int64_t unreadable_total_bytes();
// Forgets every map: a drive plugged in again, or a test serving another file under a
// device number that was used before.
void unreadable_forget_all();
