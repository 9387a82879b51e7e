#include "backend/filesystems/apfs/analyzer.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backend/filesystems/apfs/analyzer_lite.h"
#include "backend/filesystems/apfs/found_files.h"
#include "backend/filesystems/apfs/object_map.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/superblocks.h"
#include "backend/filesystems/apfs/volume_trees.h"
#include "backend/filesystems/file_system.h"
#include "backend/media/media_reader.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/log_file.h"

namespace apfs {

namespace {

constexpr const char* kUnit = "apfs/Analyzer";
constexpr uint32_t kSuperblockReadSize = 0x10000;
constexpr uint32_t kSectorSize = 512;
constexpr uint64_t kNonContiguous = uint64_t{1} << 31;

// The usable block count of a checkpoint area, or 0 when it cannot be walked.
uint64_t areaBlocks(uint64_t blocks, const char* name, int nonLinearNumber, int limitNumber) {
  if (blocks & kNonContiguous) {
    diag(kUnit, nonLinearNumber, std::string("non-linear ") + name + " not implemented");
    return 0;
  }
  if (blocks > kMaxCheckpointBlocks) {
    diag(kUnit, limitNumber, std::string(name) + ": " + num(blocks));
    return kMaxCheckpointBlocks;
  }
  return blocks;
}

// A checkpoint of the descriptor area: its container superblock and where it lies.
struct Checkpoint {
  Nxsb nxsb;
  uint64_t block = 0;
};

// Names the checkpoint areas of the container read at nxsb's checkpoint, for the scan's end to
// say what an unreadable block there held: the newest checkpoint's map, the rest of the
// descriptor area (earlier checkpoints' maps and the superblock copies) and the data area (the
// space manager, the reaper and the free queues). Listing files needs none of them.
void nameCheckpointAreas(const Drive& drive, const Nxsb& nxsb, uint64_t descBlocks, uint64_t dataBlocks) {
  const auto name = [&](uint64_t first, uint64_t count, const std::string& what, const std::string& consequence) {
    if (count == 0 || first >= drive.blockCount()) return;
    count = std::min(count, drive.blockCount() - first);
    fs_name_structure(engine_error::kUnreadServedOtherwise, "APFS", what,
                      static_cast<int64_t>(drive.position(first)), static_cast<int64_t>(count * drive.blockSize()),
                      consequence);
  };
  const auto blocks = [](uint64_t first, uint64_t count) {
    return count == 1 ? "block " + num(first) : "blocks " + num(first) + " to " + num(first + count - 1);
  };
  CheckpointPlace place;
  if (checkpointPlace(nxsb, place))
    name(place.lastMap, 1,
         "the checkpoint map (block " + num(place.lastMap) + ") of the newest checkpoint (transaction " +
             num(nxsb.xid) + ")",
         "it locates the space manager, the reaper and the free queues, which listing files does not need, nothing "
         "lost");
  name(nxsb.xpDescBase, descBlocks, "the checkpoint descriptor area (" + blocks(nxsb.xpDescBase, descBlocks) + ")",
       "the earlier checkpoints' maps and container superblocks it holds are not needed while the newest checkpoint "
       "(transaction " + num(nxsb.xid) + ") is read, nothing lost");
  name(nxsb.xpDataBase, dataBlocks,
       "the space manager, the reaper and the free queues of the checkpoint data area (" +
           blocks(nxsb.xpDataBase, dataBlocks) + ")",
       "listing files does not need them, nothing lost");
}

} // namespace

Analyzer::Analyzer(dt::ReaderPtr reader, DBPtr db, AnalyzerCallback* callback)
    : reader_(std::move(reader)), db_(std::move(db)), callback_(callback) {
  db_->initAnalyze();
}

bool Analyzer::run() {
  bool found = false;
  uint64_t offset = 0;
  uint64_t superblock = 0;
  AnalyzerLite lite(reader_);
  db_->loopNxsb([&](uint64_t candidate) {
    ContainerInfo info;
    uint64_t start = 0;
    // A checkpoint's copy stands for its container, whose block 0 lies before it (and is
    // read when sound); taken for a block 0 it would misplace every block of the container.
    if (lite.checkpointCopy(candidate, start)) {
      offset = start;
      superblock = lite.loadContainer(start, info, AnalyzerLite::kSuperblock) ? start : candidate;
    } else if (lite.loadContainer(candidate, info, AnalyzerLite::kSuperblock)) {
      offset = superblock = candidate;
    } else {
      return true;
    }
    found = true;
    return false;
  });
  if (!found) return false;
  if (!analyze(offset, superblock)) {
    diag(kUnit, 938, "run failed");
    return false;
  }
  return true;
}

void Analyzer::reportLostBlockZero_(uint64_t offset, uint64_t blockSize, uint64_t servedBlock, uint64_t servedXid) {
  const std::string served = "the copy of the newest checkpoint's container superblock (block " + num(servedBlock) +
                             ", transaction " + num(servedXid) + ") serves in its place";
  uint8_t sector[kSectorSize];
  const auto* media = dynamic_cast<const MediaReader*>(reader_.get());
  const int64_t sectorSize = media && media->sectorSize() > 0 ? media->sectorSize() : kSectorSize;
  if (reader_->read(offset, sector, kSectorSize)) {
    log_warning("APFS: the container superblock at byte %llu (block 0) is damaged; %s",
                static_cast<unsigned long long>(offset), served.c_str());
    return;
  }
  fs_report_unreadable(engine_error::kApfsSuperblockUnreadable, "APFS",
                       "the container superblock (block 0, sector " + num(offset / static_cast<uint64_t>(sectorSize)) +
                           ")",
                       static_cast<int64_t>(offset), static_cast<int64_t>(blockSize), false, served.c_str());
}

void Analyzer::scanRecordedOffset_(uint64_t offset) {
  const uint64_t driveOffset = drive_->offset();
  if (offset < driveOffset) {
    diag(kUnit, 1088, "offset: " + num(offset) + ", driveOffset: " + num(driveOffset));
    return;
  }
  const uint64_t relative = offset - driveOffset;
  const uint64_t blockSize = drive_->blockSize();
  if (relative % blockSize != 0) {
    diag(kUnit, 1093, "offset: " + num(relative) + ", driveBlockSize: " + num(blockSize));
    return;
  }
  const uint64_t block = relative / blockSize;
  if (block >= drive_->blockCount()) {
    diag(kUnit, 1098, "offset: " + num(relative) + ", driveBlockCount: " + num(drive_->blockCount()));
    return;
  }
  parser_->parse(block);
  if (callback_) callback_->itemProcessed();
}

bool Analyzer::analyze(uint64_t offset) { return analyze(offset, offset); }

bool Analyzer::analyze(uint64_t offset, uint64_t superblock) {
  diag(kUnit, 950, "*** loading superblock at offset " + num(superblock) + " ***");
  std::vector<uint8_t> buffer(kSuperblockReadSize, 0);
  if (!reader_ || superblock < offset) return false;
  if (!reader_->read(superblock, buffer.data(), kSuperblockReadSize)) {
    // The buffer holds the largest block size; the superblock fills only its first block.
    // A sector that fails past that costs nothing, one inside it fails the checksum below.
    diag(kUnit, 954, "read failed: offset: " + num(superblock) + ", bufferSize: " + num(kSuperblockReadSize));
    bool any = false;
    for (uint32_t at = 0; at < kSuperblockReadSize; at += kSectorSize) {
      if (reader_->read(superblock + at, buffer.data() + at, kSectorSize)) any = true;
      else std::fill(buffer.begin() + at, buffer.begin() + at + kSectorSize, uint8_t{0});
    }
    if (!any) return false;
  }
  Nxsb nxsb;
  if (!parseNxsb(buffer.data(), kSuperblockReadSize, nxsb)) {
    diag(kUnit, 959, "parseNxsb failed: offset: " + num(superblock));
    return false;
  }
  // parseNxsb accepts block sizes up to 64 KiB: the checksummed range lies in the buffer.
  const uint64_t checked = std::min<uint64_t>(nxsb.blockSize, kSuperblockReadSize);
  if (read_le64(buffer.data()) != fletcher64(buffer.data() + 8, checked - 8)) {
    diag(kUnit, 963, "fletcher_64 failed: offset: " + num(superblock));
    return false;
  }
  diag(kUnit, 966, "nxsb: " + describeNxsb(nxsb));
  // A copy standing in for block 0 must lie where its checkpoint puts it.
  uint64_t servedBlock = 0;
  if (superblock != offset) {
    CheckpointPlace place;
    if (!checkpointPlace(nxsb, place) || (superblock - offset) / nxsb.blockSize != place.superblock ||
        (superblock - offset) % nxsb.blockSize != 0) {
      diag(kUnit, 968, "not a checkpoint's copy: offset: " + num(superblock));
      return false;
    }
    servedBlock = place.superblock;
  }

  // A container its medium cuts short (a truncated image, a RAID set whose last row is
  // partial) is read as far as the medium goes: its blocks past the end are missing as
  // unreadable ones are, and reported.
  const uint64_t available = reader_->length() > offset ? (reader_->length() - offset) / nxsb.blockSize : 0;
  const uint64_t blockCount = std::min(nxsb.blockCount, available);
  drive_ = std::make_shared<Drive>();
  if (!drive_->init(reader_, offset, nxsb.blockSize, blockCount)) {
    diag(kUnit, 970, "drive init failed: offset: " + num(offset));
    return false;
  }
  if (blockCount < nxsb.blockCount)
    fs_report_unreadable(engine_error::kApfsContainerCutShort, "APFS",
                         "blocks " + num(blockCount) + " to " + num(nxsb.blockCount - 1) + " of the container",
                         static_cast<int64_t>(offset + blockCount * nxsb.blockSize), true,
                         "what they hold is not listed");
  parser_ = std::make_shared<DriveParser>(drive_);

  // The newest checkpoint: the superblock of the greatest transaction in the descriptor area.
  // The earlier ones are kept: their object maps may still be on the disk.
  const uint64_t descBlocks = areaBlocks(nxsb.xpDescBlocks, "xpDescBlocks", 978, 981);
  const uint64_t descBase = nxsb.xpDescBase;
  std::vector<Checkpoint> checkpoints;
  for (uint64_t i = 0; i < descBlocks; ++i) {
    const Nxsb& candidate = parser_->getNxsb(descBase + i);
    if (candidate.oid != 1) continue;
    checkpoints.push_back({candidate, descBase + i});
    if (candidate.xid > nxsb.xid) {
      diag(kUnit, 992, "nxsb: " + describeNxsb(candidate) + ", address: " + num(descBase + i));
      nxsb = candidate;
      servedBlock = descBase + i;
    }
    if (callback_) callback_->itemProcessed();
  }
  if (superblock != offset) reportLostBlockZero_(offset, nxsb.blockSize, servedBlock, nxsb.xid);
  // Newest first, one per transaction, the one read first at its head.
  std::stable_sort(checkpoints.begin(), checkpoints.end(),
                   [](const Checkpoint& a, const Checkpoint& b) { return a.nxsb.xid > b.nxsb.xid; });
  checkpoints.erase(std::remove_if(checkpoints.begin(), checkpoints.end(),
                                   [&](const Checkpoint& c) { return c.nxsb.xid >= nxsb.xid; }),
                    checkpoints.end());
  checkpoints.insert(checkpoints.begin(), Checkpoint{nxsb, servedBlock});
  checkpoints.erase(std::unique(checkpoints.begin(), checkpoints.end(),
                                [](const Checkpoint& a, const Checkpoint& b) { return a.nxsb.xid == b.nxsb.xid; }),
                    checkpoints.end());
  const uint64_t dataBlocks = areaBlocks(nxsb.xpDataBlocks, "xpDataBlocks", 1108, 1111);
  nameCheckpointAreas(*drive_, nxsb, descBlocks, dataBlocks);

  // Node rows go to the catalog on a thread of their own while the analysis reads on; the
  // writer ends with the analysis, whichever way that ends, and a failed write is thrown
  // when it ends normally.
  struct BackgroundWrites {
    DB& db;
    explicit BackgroundWrites(DB& d) : db(d) { db.beginBackgroundWrites(); }
    ~BackgroundWrites() {
      try {
        db.endBackgroundWrites();
      } catch (const std::exception&) {
        // Reported where it failed; the analysis is ending anyway.
      }
    }
  } writes(*db_);

  DB::Node root;
  root.name = "root";
  root.is_dir = true;
  rootId_ = db_->insertNode(root);
  signatures_ = std::make_shared<FileDataStorage>();
  const AnalysisParts parts{db_, parser_, drive_, signatures_, callback_, &reportedBlocks_};

  diag(kUnit, 1024, "*** loading nxsb filesystems ***");
  ContainerInfo info;
  // The container's object map of each checkpoint, loaded when first needed.
  std::vector<OMapPtr> maps(checkpoints.size());
  std::vector<bool> loaded(checkpoints.size(), false);
  const auto containerMap = [&](size_t c) -> OMap* {
    if (!maps[c]) {
      maps[c] = std::make_shared<OMap>(parser_);
      loaded[c] = maps[c]->load(checkpoints[c].nxsb.omapOid, checkpoints[c].nxsb.xid);
      if (!loaded[c]) diag(kUnit, 1028, "omap failed");
    }
    return loaded[c] ? maps[c].get() : nullptr;
  };
  containerMap(0);
  // The superblock of a volume at a checkpoint's transaction, through that checkpoint's map.
  const auto volumeAt = [&](size_t c, uint64_t volume, Apsb& out) {
    OMap* omap = containerMap(c);
    if (!omap) return false;
    const uint64_t xid = checkpoints[c].nxsb.xid;
    const OMapEntry mapping = omap->lookup(volume, xid);
    if (OMap::isEmpty(mapping)) {
      diag(kUnit, 1034, "invalid omapEntry");
      return false;
    }
    const Apsb apsb = parser_->getApsb(mapping.paddr);
    diag(kUnit, 1038, "apsb: " + describeApsb(apsb) + ", address: " + num(mapping.paddr));
    if (apsb.oid != volume || apsb.xid > xid) {
      diag(kUnit, 1040, "oid/xid: " + num(apsb.oid) + "/" + num(apsb.xid));
      return false;
    }
    if ((apsb.type & (kStorageMask | kTypeMask)) != kTypeFs) {
      diag(kUnit, 1044, "objType: " + objectDescription(apsb.type));
      return false;
    }
    out = apsb;
    return true;
  };
  // The blocks of the newest checkpoint's volume maps that the drive could not give where an
  // earlier checkpoint's served (block, volume, that checkpoint), and the earliest checkpoint
  // that served where its container map failed.
  struct Served {
    uint64_t block;
    std::string volume;
    size_t checkpoint;
  };
  std::vector<Served> servedVolumeMaps;
  size_t containerServedBy = 0;
  for (uint64_t volume : nxsb.fileSystems) {
    // The newest checkpoint whose maps lead to the volume's file-system tree. An earlier one
    // is asked only where the drive could not give a block of a newer one's maps.
    Apsb chosen, first;
    bool have = false, haveFirst = false, metUnread = false;
    size_t at = 0;
    std::vector<uint64_t> unreadNewest;  // of the newest volume superblock's map
    for (size_t c = 0; c < checkpoints.size() && !have; ++c) {
      if (c > 0 && !metUnread) break;
      Apsb apsb;
      const bool found = volumeAt(c, volume, apsb);
      if (c == 0 && maps[0] && !maps[0]->unreadBlocks().empty()) metUnread = true;
      if (!found) continue;
      if (!haveFirst) {
        first = apsb;
        haveFirst = true;
      }
      OMap volumeMap(parser_);
      if (volumeMap.load(apsb.fsOmapOid, apsb.xid) && !OMap::isEmpty(volumeMap.lookup(apsb.fsTreeOid, apsb.xid))) {
        chosen = apsb;
        have = true;
        at = c;
      } else if (!volumeMap.unreadBlocks().empty()) {
        metUnread = true;
        if (unreadNewest.empty() && first.xid == apsb.xid) unreadNewest = volumeMap.unreadBlocks();
      }
    }
    if (!have && !haveFirst) continue;
    if (have && at > 0) {
      for (uint64_t block : unreadNewest) servedVolumeMaps.push_back({block, first.volumeName, at});
      if (!maps[0]->unreadBlocks().empty()) containerServedBy = std::max(containerServedBy, at);
    }
    // Without maps that lead to the tree, the newest volume superblock found is read as it
    // always was, its unreadable map blocks named there.
    const Apsb& apsb = have ? chosen : first;
    if (loadApsb(parts, apsb, rootId_))
      info.names.push_back(apsb.volumeName);
    else
      diag(kUnit, 1055, "loadApsb failed");
  }
  // The newest checkpoint's container map, where the drive could not give it.
  if (maps[0]) {
    for (uint64_t block : maps[0]->unreadBlocks()) {
      if (!reportedBlocks_.insert(block).second) continue;
      const std::string what = "the container's object map (block " + num(block) + ") of the newest checkpoint";
      if (containerServedBy > 0) {
        const Checkpoint& c = checkpoints[containerServedBy];
        fs_report_unreadable(engine_error::kApfsNodeUnreadable, "APFS", what,
                             static_cast<int64_t>(drive_->position(block)), static_cast<int64_t>(nxsb.blockSize),
                             false,
                             ("the object map of the earlier checkpoint of transaction " + num(c.nxsb.xid) +
                              " (block " + num(c.nxsb.omapOid) + ") serves in its place: what changed after that "
                              "transaction is not listed")
                                 .c_str());
      } else {
        fs_report_unreadable(engine_error::kApfsNodeUnreadable, "APFS", what,
                             static_cast<int64_t>(drive_->position(block)), static_cast<int64_t>(nxsb.blockSize),
                             false,
                             "no earlier checkpoint's object map serves: the volumes it maps are not found through "
                             "it, their names, folders and file names are lost; only what is found of their files "
                             "by content is listed");
      }
    }
  }
  for (const Served& v : servedVolumeMaps) {
    if (!reportedBlocks_.insert(v.block).second) continue;
    fs_report_unreadable(engine_error::kApfsNodeUnreadable, "APFS",
                         "the object map (block " + num(v.block) + ") of volume \"/" + log_name(v.volume) + "\"",
                         static_cast<int64_t>(drive_->position(v.block)), static_cast<int64_t>(nxsb.blockSize), false,
                         ("the volume's object map of the earlier checkpoint of transaction " +
                          num(checkpoints[v.checkpoint].nxsb.xid) +
                          " serves in its place: what changed after that transaction is not listed")
                             .c_str());
  }

  diag(kUnit, 1105, "*** scanning checkpoint data area ***");
  for (uint64_t i = 0; i < dataBlocks; ++i) {
    parser_->parse(nxsb.xpDataBase + i);
    if (callback_) callback_->itemProcessed();
  }

  diag(kUnit, 1127, "*** scanning found nxsbs ***");
  parser_->parse(0);
  if (callback_) callback_->itemProcessed();
  db_->loopNxsb([this](uint64_t at) {
    scanRecordedOffset_(at);
    return true;
  });
  diag(kUnit, 1141, "*** scanning found apsbs ***");
  db_->loopApsb([this](uint64_t at) {
    scanRecordedOffset_(at);
    return true;
  });
  diag(kUnit, 1154, "*** scanning found btrees ***");
  db_->loopBtree([this](uint64_t at) {
    scanRecordedOffset_(at);
    return true;
  });
  diag(kUnit, 1167, "*** scanning found addresses ***");
  parser_->scanFoundAddresses(callback_);

  diag(kUnit, 1180, "*** analyze found files ***");
  attachFoundFiles(parts, rootId_, AnalyzerLite::containerName(info));
  writes.db.endBackgroundWrites();
  return true;
}

} // namespace apfs
