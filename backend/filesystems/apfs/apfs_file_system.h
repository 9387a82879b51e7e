#pragma once
// The APFS scanner on the file-system bridge. It parses nothing itself: while a scan reads
// the medium it hands blocks to the APFS block classifier, which records where container
// superblocks, volume superblocks and file-system tree leaves lie; then the APFS analyzer
// rebuilds the found folders and files straight into the catalog's nodes and extents
// tables, and ApfsDB only turns those rows into NodeInfo records.
//
// A quick scan offers the first 512 bytes of the medium and of every partition, and where
// such a sector cannot be read or claims a container superblock that fails its checks, the
// first 512 bytes of the superblock's copy that a checkpoint keeps after it (so that a lost
// block 0 costs nothing listed); a deep scan offers every block it reads, those copies among
// them, and analyses when it ends (postprocess), and when none of its blocks was a container
// superblock (a failed read of the medium's start is searched as zeros) it offers the quick
// scan's pieces too, read on their own, so that it finds what a quick scan finds. Detection
// and the volume name come from the quick container check at offset 0. A file-system tree
// node the analysis could not read is reported
// (fs_report_unreadable, with the folder its tree fills), so the scan completes "with some
// errors".
//
// The analyzer's two exceptions stop here: a cancel request (its "interrupted", or a
// catalog statement that the cancel interrupted) becomes -5, a failing catalog -40. Every
// other failure is a log line and a smaller tree.
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "backend/filesystems/apfs/block_classifier.h"
#include "backend/filesystems/apfs/scan_database.h"
#include "backend/filesystems/file_system.h"

namespace tl {

class ApfsDB : public CatDB {
public:
  explicit ApfsDB(FsContext* fs) : CatDB(fs) {}
  // Drops the analyzer's statements before the catalog closes.
  ~ApfsDB() override;

  int node_info(int64_t keynum, NodeInfo* out, int which) override;
  // The analyzer's nodes and extents tables, so that a catalog without a container still
  // answers.
  int create_schema(int mode) override;

  // The analyzer's view of the catalog's connection, made on first use; the catalog is
  // opened for writing first. Null when it cannot be opened.
  apfs::DBPtr get_apfs_db();
  // Releases the analyzer's view, counts the folders' children and closes the catalog.
  // After a complete analysis the counts its view kept are written; otherwise, or when
  // they cannot be, the whole table is recounted.
  int finish(bool reportProgress, bool analysisComplete = false);

private:
  // Listing a folder asks for its children one by one, in the order the analysis wrote
  // them, which is mostly ascending ids. So rows are read in aligned blocks of ids, each
  // with one statement, and the last few blocks are kept. The block statement is one of
  // the catalog's kept statements: every close finalizes it, and every write needs a
  // close first (reading connections are read-only), so a missing statement means the
  // kept blocks may be stale and they are dropped.
  struct RowBlock {
    int64_t first = 0;        // the block's lowest id
    uint64_t lastUse = 0;
    std::vector<NodeInfo> rows;  // by ascending id; selection bits, key and subkey unset
  };
  static constexpr int64_t kBlockRows = 128;
  static constexpr size_t kKeptBlocks = 8;

  // The cached row of keynum (found false when the catalog has none), or a status.
  int cachedRow(int64_t keynum, const NodeInfo** row);
  int loadBlock(int64_t first, RowBlock& block);

  apfs::DBPtr apfsDb_;
  sqlite3_stmt* blockSelect_ = nullptr;
  sqlite3_stmt* moreExtentsSelect_ = nullptr;  // kept like blockSelect_
  std::vector<RowBlock> blocks_;
  uint64_t useClock_ = 0;
};

class FileSystemApfs : public FileSystemCatDB {
public:
  FileSystemApfs(FsContext* fs, FileModule* module);
  ~FileSystemApfs() override;

  const char* name() override;
  int quick_scan(Media* media) override;
  int postprocess() override { return analyzeFinish(); }
  int volume_name(Media* media, char* buffer, size_t size) override;
  bool detect(Media* media) override;
  bool verify(Media* media) override;
  CatDB* db() override { return &db_; }

  // Deep scan: the classifier over the medium, which opens the catalog at the first
  // container superblock.
  void prepareScan(Media* media);
  // One block the scan read at `position` on the medium; the length, or 0 when nothing is
  // being classified (or the position is negative). Blocks under 512 bytes are not looked at.
  int classifyBlock(const uint8_t* data, unsigned length, int64_t position);
  // One read of the deep scan at `position`: each whole 512-byte piece classified as
  // classifyBlock would, skipping at once the pieces that neither start a recorded kind nor
  // complete a waiting one.
  void classifyRun(const uint8_t* data, uint32_t length, int64_t position);
  // The analysis and the catalog's finishing: 0, -1 without a medium, -5 cancelled, -40 a
  // catalog failure.
  int analyzeFinish();

  int containers() const { return containers_; }

private:
  static constexpr uint32_t kQuickScanPiece = 512;
  using QuickPieces = std::vector<std::pair<uint64_t, std::array<uint8_t, kQuickScanPiece>>>;
  static QuickPieces quickPieces(Media* media, bool* container);
  int classifyAt_(uint64_t position, const uint8_t* data, unsigned length);

  FileModule* module_;
  int containers_ = 0;
  ApfsDB db_;
  Media* media_ = nullptr;
  std::unique_ptr<apfs::Scanner> scanDb_;  // only between prepareScan and analyzeFinish
  bool scanOpened_ = false;                // the classifier made its scan tables
};

class FileModuleApfs : public FSFileModule<FileSystemApfs> {
public:
  static const char* displayName() { return "APFS"; }
  uint32_t fm_id() override { return fm_code("apfs"); }
  void load_settings() override { loadEnabledSetting(displayName()); }
  void scan_begin() override;
  // Every sector is looked at, but nearly all fail at their type word: a whole read per
  // call spares the per-sector calls.
  bool takes_runs() override { return true; }
  void match_run(const uint8_t* data, int32_t length, int64_t position) override;
  int32_t fs_type() override { return FS_TYPE_APFS; }
};

}  // namespace tl
