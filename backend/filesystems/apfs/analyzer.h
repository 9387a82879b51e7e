#pragma once
// The analysis of one APFS container into the found-files tables (nodes, extents) of the
// scan's apfs::DB. After a scan has recorded where container superblocks, volume
// superblocks and file-system tree leaves lie, run() picks the first recorded container
// superblock that is either the copy a checkpoint keeps in its container's descriptor area
// (whose container begins before it) or a block 0 whose checks hold,
// loads the newest checkpoint of that container, writes every volume and snapshot as a
// folder with its tree, lets the object parser read everything else it can reach (the
// checkpoint areas, the recorded blocks and every address parsing turned up) and places the
// files found only that way under one "Found Files" folder.
//
// A container whose block 0 cannot be read or is damaged is read from its checkpoints'
// copies as one whose block 0 is sound. An unreadable block 0 is reported
// (fs_report_unreadable, naming what served in its place), so the scan completes "with some
// errors"; a damaged one is a warning in the log. A container that its medium cuts short
// (a truncated image, a RAID set whose last row is partial) is read as far as the medium
// goes, and the blocks past the end are reported as unread.
//
// Everything that goes wrong after the container's first superblock has been read is a
// diagnostic line and a skipped volume, snapshot, entry or block: the analysis still
// succeeds with what it could write. Only two things leave as exceptions: the scan
// database's "database error" and whatever the callback throws to cancel ("interrupted");
// rows written before stay. The APFS front end turns both into status codes.
//
// An analyzer is used once, on the scan's thread.
#include <cstdint>
#include <memory>
#include <set>

#include "backend/filesystems/apfs/drive.h"
#include "backend/filesystems/apfs/drive_parser.h"
#include "backend/filesystems/apfs/record_storages.h"
#include "backend/filesystems/apfs/scan_database.h"
#include "common/reader_base.h"

namespace apfs {

// What the volume-tree and found-file steps share with the driver.
struct AnalysisParts {
  DBPtr db;
  DriveParserPtr parser;
  DrivePtr drive;
  std::shared_ptr<FileDataStorage> signatures;  // files already written
  AnalyzerCallback* callback = nullptr;         // may be null
  std::set<uint64_t>* reportedBlocks = nullptr; // unread tree nodes already reported; may be null

  void itemProcessed() const {
    if (callback) callback->itemProcessed();
  }
};

// Checkpoint-area blocks one analysis walks at most, per area.
constexpr uint64_t kMaxCheckpointBlocks = 65536;

class Analyzer {
public:
  // Empties the analysis tables (DB::initAnalyze).
  Analyzer(dt::ReaderPtr reader, DBPtr db, AnalyzerCallback* callback);

  // The first recorded container superblock that passes detection is analysed; false when
  // none passes or its analysis fails.
  bool run();
  // Analyses the container whose block 0 is at byte `offset` of the reader.
  bool analyze(uint64_t offset);
  // The same from the container superblock at byte `superblock`: `offset` itself, or a copy
  // in the descriptor area that stands in for a lost block 0. A volume whose newest object
  // maps (the container's, its own) the drive cannot give is read through the maps of the
  // newest earlier checkpoint of the descriptor area that leads to its file-system tree.
  bool analyze(uint64_t offset, uint64_t superblock);

  uint64_t rootId() const { return rootId_; }

private:
  void scanRecordedOffset_(uint64_t offset);
  // Says that block 0 at byte `offset` was lost and which copy serves in its place.
  void reportLostBlockZero_(uint64_t offset, uint64_t blockSize, uint64_t servedBlock, uint64_t servedXid);

  dt::ReaderPtr reader_;
  DBPtr db_;
  AnalyzerCallback* callback_;
  DrivePtr drive_;
  DriveParserPtr parser_;
  uint64_t rootId_ = 0;
  std::shared_ptr<FileDataStorage> signatures_;
  std::set<uint64_t> reportedBlocks_;
};

} // namespace apfs
