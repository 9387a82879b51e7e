#pragma once
// What a read of a failing source may ask the drive, in one place beside the file layer
// (common/file_layer.h), which follows these rules in every read it makes:
//
//  - A sector the drive failed is never asked again while the source stays what it was: the
//    process's map of unreadable sectors (common/unreadable_sectors.h) keeps it, and a read
//    that touches it reads only the good stretches around it.
//  - A larger read that fails is put in doubt whole; of it only the sectors its caller needs
//    are asked, each alone, and the rest waits until a read needs it.
//  - A read that only looks for something (a search for a structure's signature, a probe of
//    how large a request the drive takes) asks nothing alone: it stops before the first
//    sector that failed or is in doubt, and a read of it that fails is put in doubt and
//    stops there too. Such a caller skips on past a failing stretch instead of asking it
//    sector by sector (FailingReadsProbe).
//  - A cancel or end-early request is answered before each sector asked alone, and before any
//    further read of a range where the drive failed: such a read fails with ECANCELED, asks
//    nothing more, and leaves what it did not ask in doubt.
//  - A deep scan ended early on a failing drive goes on to its later phases only looking, and
//    only at what its block scan read (FailingReadsReach): they ask the drive nothing more.
//
// Every reader asks the map through failing_range_touches, one lookup of a byte range.
#include <cstdint>
#include <string>

#include "common/unreadable_sectors.h"

// What a lookup counts: sectors known to fail only, or those in doubt too.
enum class FailingLookup { kUnreadable, kUnreadableOrDoubt };

// The map's key of the file open on fd, when the map knows any sector of it (false at once
// while the map is empty, the common case, which so costs nothing). Takes the file's key,
// which sees whether the file changed since its sectors failed (a stat), once a lookup, or
// once for all the lookups of a FailingReadLookups scope.
bool failing_key_of(int fd, UnreadableKey* key);

// Whether [position, position + length) of the file open on fd touches a sector known to
// be unreadable (with kUnreadableOrDoubt, or in doubt).
bool failing_range_touches(int fd, int64_t position, int64_t length, FailingLookup what);

// While one lives, the lookups of its thread take each file's key once, at the first of
// them: for a reader that looks up many ranges for one read of its own (a disk image's
// chunks and sectors), which would otherwise stat the file at each. The file's change is
// then seen by the next such read. Nests; the outermost scope decides.
class FailingReadLookups {
public:
  FailingReadLookups();
  ~FailingReadLookups();
  FailingReadLookups(const FailingReadLookups&) = delete;
  FailingReadLookups& operator=(const FailingReadLookups&) = delete;
};

// While one lives, the raw reads of its thread only look (see above): a read that meets a
// sector that failed or is in doubt, or that fails on the medium, gives the bytes before it
// and a count that stops there (0 for none), as the end of the data would. Nests.
class FailingReadsProbe {
public:
  FailingReadsProbe();
  ~FailingReadsProbe();
  FailingReadsProbe(const FailingReadsProbe&) = delete;
  FailingReadsProbe& operator=(const FailingReadsProbe&) = delete;
  // Whether a read of this scope stopped short before a sector that failed or is in doubt:
  // what it looked for may lie there, in a wider read of which only another sector failed.
  bool stoppedShort() const;

private:
  uint64_t stopsBefore_;
};

// While one lives, the probing reads of its thread (FailingReadsProbe) also stop before every
// byte of one file from reach on, as before a sector in doubt: the part of a failing source
// that a scan ended early never read, which its later phases must not ask. Only a file the
// map knows (one that failed a read) is held to it: every byte of a sound source may be read.
// The file is the one open on fd (any descriptor of it). Nests: the innermost scope decides.
class FailingReadsReach {
public:
  FailingReadsReach(int fd, int64_t reach);
  ~FailingReadsReach();
  FailingReadsReach(const FailingReadsReach&) = delete;
  FailingReadsReach& operator=(const FailingReadsReach&) = delete;

private:
  bool hadReach_;
  UnreadableKey key_;
  int64_t reach_;
};

// The reach of the open FailingReadsReach scope of this thread for the file with key, or
// INT64_MAX when none holds it.
int64_t failing_reads_reach(const UnreadableKey& key);
// Whether a probing read of this thread of the file open on fd at position would stop there
// at once for the reach: a walk over the file's bytes ends there, as at the end of the data.
bool failing_reads_past_reach(int fd, int64_t position);

// Counts a probing read that stopped short (the file layer's reads call it).
void failing_reads_note_stop();

// Whether a FailingReadsProbe scope is open on this thread.
bool failing_reads_probing();

// A drive that stopped answering: every read of it fails, wherever it asks. The file layer
// decides it in one place (common/file_layer.cpp) and notes it here, with the byte its
// first failed read asked for:
//  - a read that fails with ENXIO or ENODEV (the device went away);
//  - a read that fails on the medium, after which a sector this process read well from the
//    same file, asked again, fails too. A patch of bad sectors leaves the sectors read well
//    readable, so it never trips this; the sector is asked again after the first failure
//    that follows a good read, and then after the 2nd, 4th, 8th... failure in a row, so a
//    long bad patch costs a few good reads more, not one per sector.
// From then on every read of that file fails at once with ENXIO, asking the drive nothing,
// until the file is forgotten (file_forget_unreadable, a source plugged in again, a new run):
// recoveries and scans see the note, stop, and say so; nothing is filled in for what was
// not reached.
struct FailingDriveGone {
  UnreadableKey key;
  int64_t at = -1;  // the byte the first failed read asked for
  std::string path;
};
// Notes that the file of key stopped answering at byte `at` (the first note stands);
// logs and puts the loss line on the error list once.
void failing_note_gone(const UnreadableKey& key, const char* path, int64_t at);
// Whether a drive stopped answering since the last forget; *gone gets which.
bool failing_drive_gone(FailingDriveGone* gone = nullptr);
// Whether the file of key is the one that stopped answering.
bool failing_key_gone(const UnreadableKey& key);
// Forgets it (a new run asks the drive again).
void failing_forget_gone();
// While one lives, a drive found to have stopped answering also asks the running command to
// stop as Cancel does (progress_request_cancel): for a scan, whose every step would
// otherwise go on through reads that all fail. Its owner tells the ending apart by
// failing_drive_gone. Nests.
class FailingGoneStops {
public:
  FailingGoneStops();
  ~FailingGoneStops();
  FailingGoneStops(const FailingGoneStops&) = delete;
  FailingGoneStops& operator=(const FailingGoneStops&) = delete;
};
// The words every report uses: "the drive stopped answering at byte N".
std::string failing_gone_text(int64_t at);
