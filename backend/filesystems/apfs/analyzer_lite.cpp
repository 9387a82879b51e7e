/*
 * Recognises an APFS container from its superblock and reads the volume names out of it, without
 * building the file tree. loadContainer checks the superblock at an offset and goes as deep as its
 * mode asks, from block size and count down to each volume superblock through the object map.
 * Where block 0 is lost, findCheckpointCopy walks the blocks after it and passes each superblock
 * it meets to checkpointCopy, which works back to where the container begins. containerName then
 * turns the collected names into one label.
 */
#include "backend/filesystems/apfs/analyzer_lite.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "backend/filesystems/apfs/block_classifier.h"
#include "backend/filesystems/apfs/drive.h"
#include "backend/filesystems/apfs/drive_parser.h"
#include "backend/filesystems/apfs/object_map.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/superblocks.h"

namespace apfs {

namespace {
constexpr const char* kUnit = "apfs/AnalyzerLite";
constexpr uint32_t kProbeSize = 0x10000;
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kPiece = 4096;
// Storage bits and type number are compared together, so a map block with other storage flags does
// not match.
constexpr uint32_t kCheckpointMapType = kStoragePhysical | 12;

bool validBlockSize(uint64_t size) {
  // The last test keeps powers of two: 12288 & 12287 is 8192, so 12288 is refused.
  return size >= kMinBlockSize && size <= kMaxBlockSize && (size & (size - 1)) == 0;
}
} // namespace

AnalyzerLite::AnalyzerLite(dt::ReaderPtr reader) : reader_(std::move(reader)) {}

// Proves a superblock to be a checkpoint's copy by its neighbour: the place it claims gives block
// 0, and the checkpoint map expected from there must exist and carry the same transaction. `start`
// is written only on success.
bool AnalyzerLite::checkpointCopy(uint64_t offset, uint64_t& start) {
  std::vector<uint8_t> block(kPiece, 0);
  if (!reader_ || !reader_->read(offset, block.data(), kPiece) || !isNxsb(block.data())) return false;
  Nxsb nxsb;
  CheckpointPlace place;
  if (!parseNxsb(block.data(), kPiece, nxsb) || !checkpointPlace(nxsb, place)) return false;
  const uint64_t size = nxsb.blockSize;
  uint64_t before = 0;
  // With 4096-byte blocks and a copy at block 8, `before` is 32768, so a copy at byte 1081344 puts
  // block 0 at 1048576. A copy nearer the reader's start than that cannot belong where it claims.
  if (__builtin_mul_overflow(place.superblock, size, &before) || before > offset) return false;
  // The first piece was enough to learn the block size, but the checksum covers the whole block.
  block.resize(size);
  if (!reader_->read(offset, block.data(), static_cast<uint32_t>(size)) || !checksumValid(block.data(), size))
    return false;
  const uint64_t from = offset - before;
  uint64_t mapAt = 0;
  if (__builtin_mul_overflow(place.lastMap, size, &mapAt) || __builtin_add_overflow(mapAt, from, &mapAt) ||
      !reader_->read(mapAt, block.data(), static_cast<uint32_t>(size)) || !checksumValid(block.data(), size))
    return false;
  const ObjectHeader map = readObjectHeader(block.data());
  if (map.type != kCheckpointMapType || map.subtype != 0 || map.oid != place.lastMap || map.xid != nxsb.xid)
    return false;
  start = from;
  return true;
}

// Works without block 0, so the block size is unknown at first: either a copy is met directly, or
// a checkpoint map reveals the size and the walk goes on block by block.
bool AnalyzerLite::findCheckpointCopy(uint64_t start, uint64_t& offset) {
  if (!reader_ || start >= reader_->length()) return false;
  const uint64_t length = reader_->length() - start;
  std::vector<uint8_t> piece(kPiece, 0);
  uint64_t blockSize = 0;
  uint64_t at = 0;
  for (uint64_t relative = kPiece; relative <= kMaxBlockSize && relative < length && blockSize == 0;
       relative += kPiece) {
    // A piece a failing drive cannot give costs only itself.
    if (!reader_->read(start + relative, piece.data(), kPiece)) continue;
    uint64_t from = 0;
    if (isNxsb(piece.data())) {
      // A valid copy whose block 0 lies elsewhere belongs to another container and must not stand
      // in for this one.
      if (checkpointCopy(start + relative, from) && from == start) {
        offset = start + relative;
        return true;
      }
      continue;
    }
    // A map block names its own block: with its place that gives the block size.
    const ObjectHeader header = readObjectHeader(piece.data());
    // A map with oid 2 found 16384 bytes in gives 8192-byte blocks. The zero test must come before
    // the remainder, which would otherwise divide by zero.
    if (header.type != kCheckpointMapType || header.subtype != 0 || header.oid == 0 || relative % header.oid != 0 ||
        !validBlockSize(relative / header.oid))
      continue;
    // The size is still a guess here; the checksum over a block of that length confirms it.
    std::vector<uint8_t> map(relative / header.oid, 0);
    if (!reader_->read(start + relative, map.data(), static_cast<uint32_t>(map.size())) ||
        !checksumValid(map.data(), map.size()))
      continue;
    blockSize = map.size();
    at = relative + blockSize;
  }
  if (blockSize == 0) return false;
  // The rest of the area: map blocks, each checkpoint closed by its superblock.
  for (uint64_t n = 0; n < kCopySearchBlocks && at < length; ++n, at += blockSize) {
    // An unreadable block is passed over but still counts towards the search limit.
    if (!reader_->read(start + at, piece.data(), kPiece)) continue;
    uint64_t from = 0;
    if (isNxsb(piece.data())) {
      if (checkpointCopy(start + at, from) && from == start) {
        offset = start + at;
        return true;
      }
      continue;
    }
    const ObjectHeader header = readObjectHeader(piece.data());
    // The first readable block that is neither superblock nor map ends the search.
    if (header.type != kCheckpointMapType || header.subtype != 0) return false;
  }
  return false;
}

bool AnalyzerLite::loadContainer(uint64_t offset, ContainerInfo& info, int mode) {
  const bool logEarly = mode == kVolumeName;
  const bool logLate = mode != kDetect && mode != kSuperblock;
  auto fail = [&](bool logged, int number, const std::string& text) {
    if (logged) diag(kUnit, number, text);
    return false;
  };
  const std::string at = "offset: " + num(offset);

  std::vector<uint8_t> buffer(kProbeSize, 0);
  if (!reader_) return fail(logEarly, 31, "read failed: " + at + ", bufferSize: " + num(kProbeSize));
  if (!reader_->read(offset, buffer.data(), kProbeSize)) {
    // The buffer holds the largest block size; the superblock fills only its first block. A
    // sector that fails past that (the checkpoint map after a small block) costs nothing, one
    // inside it fails the checksum below.
    // Past the first piece only for what reads as a container superblock.
    for (uint32_t piece = 0; piece < kProbeSize; piece += kSectorSize) {
      // By now the first eight sectors are in. Without a superblock in them the other 120 single
      // reads are spared, which matters when many offsets of a failing drive are probed.
      if (piece == kPiece && !isNxsb(buffer.data())) break;
      if (!reader_->read(offset + piece, buffer.data() + piece, kSectorSize))
        std::fill(buffer.begin() + piece, buffer.begin() + piece + kSectorSize, uint8_t{0});
    }
  }
  if (!isNxsb(buffer.data()))
    return fail(logEarly, 37, "isNxsb failed: " + at + ", bufferSize: " + num(kProbeSize));
  Nxsb nxsb;
  if (!parseNxsb(buffer.data(), kProbeSize, nxsb)) return fail(logEarly, 44, "parseNxsb failed: " + at);
  // parseNxsb accepts block sizes up to 64 KiB, so the checksummed range lies in the buffer.
  if (!checksumValid(buffer.data(), std::min<uint64_t>(nxsb.blockSize, kProbeSize)))
    return fail(logEarly, 50, "fletcher_64 failed: " + at);

  // The container's end is not compared with the reader's length here, so one cut short by its
  // medium still passes; detection below refuses it.
  if (mode == kSuperblock) {
    info.blockSize = nxsb.blockSize;
    info.blockCount = nxsb.blockCount;
    return nxsb.blockCount != 0;
  }
  if (mode == kDetect) {
    uint64_t bytes = 0, end = 0;
    if (nxsb.blockSize == 0 || nxsb.blockCount == 0 ||
        __builtin_mul_overflow(nxsb.blockSize, nxsb.blockCount, &bytes) ||
        __builtin_add_overflow(bytes, offset, &end) || end > reader_->length())
      return false;
    info.blockSize = nxsb.blockSize;
    info.blockCount = nxsb.blockCount;
    return true;
  }

  auto drive = std::make_shared<Drive>();
  if (!drive->init(reader_, offset, nxsb.blockSize, nxsb.blockCount))
    return fail(logLate, 69, "drive init failed: " + at);
  info.blockSize = nxsb.blockSize;
  info.blockCount = nxsb.blockCount;

  auto parser = std::make_shared<DriveParser>(drive);
  OMap omap(parser);
  // From here one bad volume fails the whole load, and `info` may already hold the sizes and the
  // names read before it.
  if (!omap.load(nxsb.omapOid, nxsb.xid)) return fail(logLate, 78, "omap failed: " + at);
  for (uint64_t volume : nxsb.fileSystems) {
    const OMapEntry mapping = omap.lookup(volume, nxsb.xid);
    if (OMap::isEmpty(mapping)) return fail(logLate, 84, "invalid omapEntry: " + at);
    const Apsb& apsb = parser->getApsb(mapping.paddr);
    // A volume superblock newer than the container's transaction cannot belong to this checkpoint.
    if (apsb.oid != volume || apsb.xid > nxsb.xid)
      return fail(logLate, 89, "apsb oid/xid: " + num(apsb.oid) + "/" + num(apsb.xid) + ": " + at);
    if ((apsb.type & (kStorageMask | kTypeMask)) != kTypeFs)
      return fail(logLate, 93, "apsb objType: " + objectDescription(apsb.type) + ": " + at);
    info.names.push_back(apsb.volumeName);
  }
  return true;
}

// Volumes "Disk", "Disk - Data", "Preboot" and "VM" give just "Disk".
std::string AnalyzerLite::containerName(const ContainerInfo& info) {
  static const char* const kHelpers[] = {"Preboot", "Recovery", "VM", "Update"};
  static const std::string kDataSuffix = " - Data";
  const std::vector<std::string>& names = info.names;
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (std::any_of(std::begin(kHelpers), std::end(kHelpers), [&](const char* h) { return name == h; })) continue;
    if (name.size() >= kDataSuffix.size() && name.ends_with(kDataSuffix)) {
      const std::string system = name.substr(0, name.size() - kDataSuffix.size());
      // The partner is sought among all names, so the order of the volumes does not matter; a " -
      // Data" volume without its partner is kept.
      if (std::find(names.begin(), names.end(), system) != names.end()) continue;
    }
    kept.push_back(name);
  }
  // A container holding only helper volumes, such as a lone "Recovery", is still named after them.
  if (kept.empty()) kept = names;
  std::string out;
  for (const std::string& name : kept) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

} // namespace apfs
