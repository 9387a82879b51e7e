#pragma once
// The trees of the volumes of the chosen checkpoint: one folder per volume with its
// file-system tree below it, and one folder per snapshot beside it with the snapshot's
// tree. Every file written leaves its signature in the analysis' signature store, so that
// the found-files step does not write it a second time.
//
// Walks are bounded: directories below depth kMaxDirectoryDepth are written but not
// entered, a directory is entered at most once per walk (a damaged tree whose entries lead
// back to an ancestor or to a shared folder ends there), and a snapshot-metadata tree is
// read no deeper than kMaxSnapshotDepth.
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "backend/filesystems/apfs/analyzer.h"
#include "backend/filesystems/apfs/file_data_reader.h"
#include "backend/filesystems/apfs/fs_loader.h"
#include "backend/filesystems/apfs/superblocks.h"

namespace apfs {

constexpr int kMaxDirectoryDepth = 256;
constexpr int kMaxSnapshotDepth = 255;

// Writes the volume's folder under row `parentRow`, its tree and its snapshots. False only
// when the volume's object map does not load (the folder then stays, empty).
bool loadApsb(const AnalysisParts& parts, const Apsb& apsb, uint64_t parentRow);

// The entries of directory `dirOid` under row `parentRow`, descending into folders.
// `entered` holds the directories of this walk already written. A folder's own entries
// are written before any of its subfolders is entered, so each folder's children have
// neighbouring row ids, the order in which a listing reads them back.
void walkDirectory(DB& db, uint64_t parentRow, const FSLoader& loader, FileDataStorage& signatures,
                   const FileDataReader& reader, uint64_t dirOid, int depth, AnalyzerCallback* callback,
                   std::unordered_set<uint64_t>& entered);

// Collects the snapshots of the snapshot-metadata tree node at block `address`. False when
// the node's root flag is not the expected one.
bool load_snapshots(DriveParser& parser, uint64_t address, std::vector<Snapshot>& out, bool isRoot, int depth);

} // namespace apfs
