#pragma once
// Whether a drive command (format, surface test) may take a drive as its target now, and
// taking the drive offline for it.
//
// The front end offers only drives that it thinks qualify, but what it saw may be stale by
// the time the worker runs the command: a scan may have started on the drive, the workspace
// may have moved onto it, a volume may have been mounted. So the worker asks again when the
// command starts and once more right before the first byte is written, after the drive was
// taken offline, and refuses with a reason that the user is shown.
//
// Taking a drive offline unmounts every volume on it and holds it exclusively (see
// NV::takeDiskOffline); the hold lasts as long as the DriveHold object, so that nothing
// mounts the drive again behind the writer's back.
#include <cstdint>
#include <string>

struct Media;
struct ShredStatus;
struct storage;

namespace TL {

// What the command does to its target.
enum class DriveUse {
  kRead,   // reads it raw (surface test); it is still taken offline
  kWrite,  // writes it (erase, partitioning, formatting)
};

// Empty when media may be the target now; otherwise why not, as a translated user text. A
// target must be a whole drive (a block device, not a partition, file or image), writable
// when it is written, and hold none of: the system's root file system, the invoking user's
// home folder, the workspace, the source of a running scan. With mustBeOffline the drive
// must also have no mounted volume (the check made right before writing).
std::string driveTargetRefusal(Media* media, storage* workspace, DriveUse use,
                               bool mustBeOffline);

// Holds a drive offline; gives the hold up when destroyed.
class DriveHold {
public:
  DriveHold() = default;
  ~DriveHold() { release(); }
  DriveHold(const DriveHold&) = delete;
  DriveHold& operator=(const DriveHold&) = delete;

  // Takes the platform disk whose device path equals devicePath byte for byte offline:
  // true when one was found and every volume on it was unmounted and the hold taken.
  bool take(const std::string& devicePath);
  // Gives the hold up (the partitioning tools need the drive to themselves); nothing when
  // none is held.
  void release();

private:
  std::string held_;
};

// True when a running scan reads the drive at devicePath (the device itself, a partition
// record on it or a RAID set with it as a member), for the overwriting tools that run
// outside the engine's commands. For a partition's device, a scan of the drive it lies on
// counts too.
bool driveReadByRunningScan(const std::string& devicePath);

// True when the platform lists the disk at devicePath with a mounted volume on it.
bool driveIsMounted(const std::string& devicePath);

// The erase pass of Format: zeroes size bytes from the start of the drive at devicePath in
// blocks of 8 MiB of whole sectors (a smaller drive: one block of its whole sectors; the
// remainder of the size goes with the last block, so every byte is written once) and
// returns only once the data is on the drive. The drive is written around the kernel's
// cache where it allows that, in large requests: a drive is erased at the speed it takes
// writes, not at the speed of the cache, and nothing is left in the cache to flush (a
// drive that refuses such writes is written through the cache and flushed). progress is the
// shred's block callback, context its context. 0, the shred's kShredCancelled after a stop
// request, or the errno value that ended it (the open's, EINVAL for an unusable geometry).
int zeroWholeDrive(const std::string& devicePath, uint32_t sectorSize, uint64_t size,
                   void (*progress)(void*, ShredStatus*), void* context);

}  // namespace TL
