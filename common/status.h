#pragma once
// Status codes of the engine's C-style functions: 0 for success, a negative value for a
// failure, sometimes a positive count for success. Every subsystem returns these; the
// front end turns them into messages with one table. Each code is defined once, here.

namespace status {

constexpr int kOk = 0;
constexpr int kFailed = -1;             // general failure, invalid input
constexpr int kWriteFailed = -3;        // write error in the temporary storage
constexpr int kFolderFailed = -4;       // folder operation failed, media can't be retained or read
constexpr int kCancelled = -5;          // cancelled by the user; never shown as an error
constexpr int kBusy = -6;               // refused: a running command uses what the call would change
constexpr int kNoMedia = -7;            // no such media
constexpr int kNoMemory = -10;          // out of memory
constexpr int kNoFreeSlots = -11;       // not enough free scan slots
constexpr int kNoScan = -12;            // no such scan, null record, negative position
constexpr int kExists = -13;            // an item of that name already exists
constexpr int kBadArgument = -15;       // not available for this kind, bad argument, wrong mode
constexpr int kArchiveRead = -16;       // archive read error, bad length
constexpr int kNotFound = -17;
constexpr int kOutOfRange = -18;        // position out of range
constexpr int kAlreadyOpen = -19;       // reopening an open file
constexpr int kShortRead = -20;         // short read of a "full" read
constexpr int kMissingCache = -23;      // missing cache file
constexpr int kArchiveTooOld = -24;
constexpr int kArchiveTooNew = -25;
constexpr int kShortWrite = -27;        // short write of a "full" write
constexpr int kDisconnected = -30;      // aborted because the drive was disconnected
constexpr int kCopyShortRead = -34;     // short read while copying
constexpr int kMissingData = -35;       // a file was written without some of its data
constexpr int kNoFreeName = -37;        // no free name after 4,998 renames
constexpr int kNoScanSlot = -39;        // no free scan slot, no scan context could be made
constexpr int kDatabase = -40;          // database error
constexpr int kUnmountFailed = -41;     // a destination volume or drive could not be taken offline

} // namespace status
