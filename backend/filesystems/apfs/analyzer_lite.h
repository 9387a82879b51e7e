#pragma once
// Cheap questions about a possible APFS container at a byte offset of a source, answered
// without writing anything: is there a valid container superblock (detect), does the
// container with its volume list load (verify), and what are its volumes called. The APFS
// front end asks them at offset 0 of a medium; the analysis uses detect to choose among
// recorded container superblocks.
//
// When block 0 is lost (unreadable, damaged), the checkpoint descriptor area still holds
// the superblock of each checkpoint: checkpointCopy tells such a copy from a block 0 and
// says where its container begins, findCheckpointCopy looks for one after a given start.
//
// Every failure is a false result (with a log line in the modes that log), never an
// exception of its own.
#include <cstdint>
#include <string>
#include <vector>

#include "common/reader_base.h"

namespace apfs {

struct ContainerInfo {
  uint64_t blockSize = 0;
  uint64_t blockCount = 0;
  std::vector<std::string> names;  // volume names (UTF-8) in the superblock's order
};

class AnalyzerLite {
public:
  enum Mode : int {
    kVolumeName = 0,  // superblock, drive, object map and every volume; all failures logged
    kDetect = 1,      // superblock checks and the size test only; nothing logged
    kVerify = 2,      // as kVolumeName, logging from the drive step on
    kSuperblock = 3,  // superblock checks only (a container its source cuts short passes); nothing logged
  };

  explicit AnalyzerLite(dt::ReaderPtr reader);

  // Checks the container superblock at byte `offset` and, in modes 0 and 2, loads the
  // container's object map and volume superblocks, filling `info`. Names appended before
  // a later failure stay in `info`.
  bool loadContainer(uint64_t offset, ContainerInfo& info, int mode);

  // Whether the container superblock at byte `offset` is the copy that closes a checkpoint
  // in its container's descriptor area: its checksum holds, it lies where its own
  // checkpoint fields place the checkpoint's superblock, and the map block just before it
  // in the ring is a checkpoint map of the same transaction that names its own block (a
  // block 0 elsewhere has no such block before it). `start` is then its container's byte 0.
  bool checkpointCopy(uint64_t offset, uint64_t& start);

  // Looks for such a copy of a container whose block 0 is at byte `start`, as the only way
  // to it when that block cannot be read or is damaged: in the first 64 KiB after block 0,
  // which hold block 1 (where descriptor areas begin) at every block size, and from the
  // first checkpoint-map block met there on, a block at a time while the area's objects go
  // on (at most kCopySearchBlocks). Reads nothing else; false when none is found.
  bool findCheckpointCopy(uint64_t start, uint64_t& offset);
  static constexpr uint64_t kCopySearchBlocks = 4096;

  // One display name for the container: its volumes' names joined with ", ", leaving out
  // the system's helper volumes and the data half of a system/data pair.
  static std::string containerName(const ContainerInfo& info);

private:
  dt::ReaderPtr reader_;
};

} // namespace apfs
