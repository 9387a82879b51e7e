#pragma once
// Cloning a medium byte for byte onto a drive or into an image file, for rescuing a failing
// drive before it is scanned, and the qualification that says which media may take a clone.
//
// The copy goes in chunks of 128 KiB, positioned explicitly, so a failed or short read never
// shifts later chunks. It never stops at a read or write error: unreadable bytes are replaced
// by the fill byte and written; bytes the destination does not take are counted, and fail
// the clone once it has visited everything. The four strategies differ only in
// the order in which they visit the chunks (straight, reverse, bisect, segment: see
// CloneStrategy). Once every chunk has been visited, the chunks that could not be read whole
// are read again sector by sector, so that every readable sector ends up in the copy however
// coarse the first pass was; what still fails is listed. While the source reads well, the
// straight order asks for several chunks in one request (1 MiB, doubling with every run that
// reads whole up to 8 MiB), and writes each such run on a thread of its own while it reads
// the next; a request that fails is not kept and its chunks are visited one by one, after the
// run before it has been written. Runs go around the kernel's cache (O_DIRECT) on both sides
// where the offsets are aligned and both descriptors take it; otherwise through the cache.
//
// The destination is written only after the copy has been opened, and only once the opened
// destination has been judged again (clone_opened_refusal): a file is opened without
// truncation or following a link, checked, and only then emptied. It is synced to the device
// before the clone reports success, and a drive's cached pages are dropped at the end (the
// runs went around them), so that what is read from it afterwards is what the clone wrote.
// A clone whose destination did not take every byte fails (-27), naming the bytes.
//
// One clone runs at a time in the process. The device-notification thread asks
// clone_media_detached whether a removed device is the running clone's source; the clone
// then stops at its next chunk and reports -30 instead of -5.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/engine/engine.h"

struct Media;

constexpr int32_t kCloneChunkSize = 131072;
// A chunk read that takes this long counts as slow (bisect and segment treat it as trouble).
constexpr int64_t kCloneSlowReadMicros = 5001000;
// The engine state word while a clone runs.
constexpr int32_t kCloneStateWord = 8;

// One work item of bisect and segment: offsets within the source's and the destination's
// device or file, and the bytes to copy.
struct CloneRange {
  int64_t source = 0;
  int64_t destination = 0;
  int64_t length = 0;
};

// What one clone did. Byte ranges are relative to the start of the copied range.
struct CloneReport {
  int64_t length = 0;       // bytes the clone covers
  int64_t bytesDone = 0;    // bytes visited (read or filled, and written)
  int64_t goodBytes = 0;
  int64_t badBytes = 0;     // filled with the fill byte
  int32_t readErrors = 0;
  int32_t writeErrors = 0;
  int32_t slowReads = 0;
  int32_t rescuedSectors = 0;  // sectors read by the sector pass after failing in a chunk
  std::vector<std::pair<int64_t, int64_t>> unreadable;  // [start, end), sorted, merged
  // What the destination did not take, after the sector pass wrote again what it rescued:
  // [start, end), sorted, merged, and the bytes in them. Any fails the clone.
  std::vector<std::pair<int64_t, int64_t>> unwritten;
  int64_t unwrittenBytes = 0;
};

// Copies [sourceStart, sourceStop) of the source's device or file to [destinationStart,
// destinationStop) of destinationPath; the shorter of the two ranges is copied. With
// options.createDestinationFile the destination is created or truncated, otherwise it must
// exist and is written in place. Statuses: 0 done (also with unreadable bytes), -1 an open
// failed, a refused destination, an unknown strategy or an empty work item (bisect,
// segment), -3 the data could not be flushed to the device, -5 cancelled, -10 no buffer, -27
// bytes the destination did not take (report->unwritten), -30 the source went away.
int clone_media(Media* source, int64_t sourceStart, int64_t sourceStop, const char* destinationPath,
                int64_t destinationStart, int64_t destinationStop, const CloneOptions& options,
                CloneReport* report = nullptr);

// Device-notification thread: true (and the running clone is cancelled, to report -30) when
// a clone runs and device is its source.
bool clone_media_detached(const char* device);

// The device or file of the last clone's source (kept after the clone).
std::string clone_source_device();

// For tests: the duration from which a chunk read counts as slow (kCloneSlowReadMicros
// unless changed).
void clone_set_slow_read_micros(int64_t micros);

// ---- Qualification ----

// How much a medium objects to taking a clone.
constexpr int32_t kCloneBlocked = 0;
constexpr int32_t kCloneWarning = 1;  // the clone is allowed
constexpr int32_t kCloneFine = 2;

struct CloneQualEntry {
  int32_t mediaId = 0;
  int32_t level = kCloneFine;
  std::string message;  // translated; empty for kCloneFine
};

// What the qualification needs to know beyond the media records.
struct CloneGuards {
  std::string workspace;  // the workspace folder; its drive is never a destination
  // True when a running scan reads the medium.
  std::function<bool(const Media*)> scanning;
};

// One entry per listed medium as a clone destination of source (null: none). Rules, first
// match wins: the source itself; a file or disk image the user added; a RAID set or a
// medium that is not attached; read-only; overlapping the source (shared device or file,
// the source's file lying on the destination); the same drive as the source; holding the
// system's root, the home folder or the workspace; read by a running scan; smaller than the
// source (a warning with allowSmaller).
std::vector<CloneQualEntry> clone_qualify(const Media* source, bool allowSmaller,
                                          const CloneGuards& guards);

// The qualification of one medium (the same rules).
CloneQualEntry clone_qualify_one(const Media* destination, const Media* source, bool allowSmaller,
                                 const CloneGuards& guards);

// Why an image file may not be written at path for a clone of source, or empty when it
// may: an existing name that is not a regular file (a link included); the source's own
// file or any file behind it (a disk image's files, RAID members, the backing file of a
// loop device it reads or that lies beneath it), compared by device and inode; a file or
// folder on a volume of the source's drives, or on a volume stored in one of the files
// behind it.
std::string clone_file_refusal(const Media* source, const std::string& path);

// The sentence that tells the person why a clone into path was refused, from the words of
// clone_file_refusal or clone_opened_refusal: "The clone's destination "PATH" was refused:
// WHY." (what a failed clone reports as its reason).
std::string clone_refusal_text(const std::string& path, const std::string& why);

// The same judgement of an opened destination (st: its fstat), file or drive, for the
// moment between the check and the open: a drive that is the source's device, lies over
// one of the files behind the source, or holds one of them.
std::string clone_opened_refusal(const Media* source, const std::string& path,
                                 const struct stat& st);

// True when a file system on the device (or on a partition of its disk, or stacked on it)
// is mounted.
bool clone_device_mounted(const std::string& device);
// The mount points of those file systems, in the mount table's order: what a clone onto the
// device unmounts first.
std::vector<std::string> clone_device_mount_points(const std::string& device);
