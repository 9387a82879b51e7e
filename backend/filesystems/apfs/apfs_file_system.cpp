#include "backend/filesystems/apfs/apfs_file_system.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/filesystems/apfs/analyzer.h"
#include "backend/filesystems/apfs/analyzer_lite.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/media/media_reader.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"

namespace tl {

namespace {


// Counts the analyzer's items for the progress display and ends the analysis when the user
// cancels.
class ProgressCallback : public apfs::AnalyzerCallback {
public:
  void itemProcessed() override {
    ++items_;
    progress_set_pos(items_);
    if (progress_cancel_requested()) throw std::runtime_error("interrupted");
  }

private:
  int64_t items_ = 0;
};

bool usable(Media* media) { return media && media_get_sector_size(media) > 0; }

// The analysis' reader. The media's read-ahead reader, which a deep scan still holds when
// it analyses, answers a read that failed with zeros, and the file's cache reads larger
// pieces than the analysis asks for and fails them whole: a block is read past both where
// the media allows it (as a deep scan's reader stands, first; else when the read through
// them failed), so that a bad sector costs only the block that holds it and is seen as a
// failed read.
class AnalysisReader : public MediaReader {
public:
  using MediaReader::MediaReader;

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    Media* media = retained();
    if (!media || count > static_cast<uint32_t>(INT32_MAX)) return false;
    const auto peek = [&] {
      return media_peek(media, static_cast<int64_t>(position), destination, static_cast<int32_t>(count));
    };
    if (media_get_max_read_size(media) > 0 && media_can_copy_out(media)) return peek() == static_cast<int32_t>(count);
    if (MediaReader::readAt(position, destination, count)) return true;
    return media_can_copy_out(media) && peek() == static_cast<int32_t>(count);
  }
};

}  // namespace

// The first sector of the medium and of every partition, each with its position; *container
// tells whether one of them is a container superblock. Where such a first sector cannot be
// read, or claims to be a container superblock that fails its checks, the copy of the
// superblock that a checkpoint keeps after it stands in, as its own piece.
FileSystemApfs::QuickPieces FileSystemApfs::quickPieces(Media* media, bool* container) {
  QuickPieces pieces;
  *container = false;
  auto reader = std::make_shared<MediaReader>(media);
  apfs::AnalyzerLite lite(reader);
  auto readPiece = [&](uint64_t position, std::array<uint8_t, kQuickScanPiece>& piece) {
    return reader->read(position, piece.data(), piece.size());
  };
  auto addStart = [&](uint64_t position) {
    std::array<uint8_t, kQuickScanPiece> piece{};
    const bool read = readPiece(position, piece);
    const bool claims = read && apfs::isNxsb(piece.data());
    if (read) {
      *container = *container || claims;
      pieces.emplace_back(position, piece);
    }
    // Any other first sector that reads is another file system's, or nothing.
    if (read && !claims) return;
    apfs::ContainerInfo info;
    if (claims && lite.loadContainer(position, info, apfs::AnalyzerLite::kSuperblock)) return;
    uint64_t copy = 0;
    if (!lite.findCheckpointCopy(position, copy) || !readPiece(copy, piece)) return;
    *container = true;
    pieces.emplace_back(copy, piece);
  };
  addStart(0);
  for (int32_t i = 0; i < media_num_partitions(media); ++i) {
    const PartitionEntry* entry = media_get_partition(media, i);
    if (!entry) continue;
    const int64_t start = entry->start - media_get_start_pos(media);
    if (start <= 0) continue;
    addStart(static_cast<uint64_t>(start));
  }
  return pieces;
}

namespace {

// The quick container check at offset 0 in one mode.
bool checkContainer(Media* media, int mode, apfs::ContainerInfo& info) {
  if (!usable(media)) return false;
  auto reader = std::make_shared<MediaReader>(media);
  if (!reader->retained()) return false;
  apfs::AnalyzerLite lite(reader);
  return lite.loadContainer(0, info, mode);
}

void copyBounded(char* buffer, size_t size, const std::string& text) {
  if (!buffer || size == 0) return;
  std::memset(buffer, 0, size);
  std::strncpy(buffer, text.c_str(), size - 1);
}

std::string localized(const char* text) { return NVLocalizedString(text).c_str(); }

// The rows of one block of ids, ?1 its first and ?2 its last. SQLite computes every column
// a statement names for each row it returns, and most files have one extent: the block
// names the first extent only, and the rare row with more has them read on its own.
constexpr const char* kBlockSelect =
    "SELECT id, pid, name, time, flags, data_size, is_dir, num_children, num_data_exts, "
    "ext0_start, ext0_len FROM nodes WHERE id >= ?1 AND id <= ?2 ORDER BY id;";
// The other inline extents of row ?1, each as a start and a length column.
constexpr const char* kMoreExtentsSelect =
    "SELECT ext1_start, ext1_len, ext2_start, ext2_len, ext3_start, ext3_len, ext4_start, "
    "ext4_len, ext5_start, ext5_len, ext6_start, ext6_len, ext7_start, ext7_len FROM nodes "
    "WHERE id = ?1;";

MediaExtent extentAt(sqlite3_stmt* row, int column) {
  const uint64_t start = static_cast<uint64_t>(sqlite3_column_int64(row, column));
  MediaExtent e;
  e.w0 = static_cast<uint32_t>(start);
  e.w1 = static_cast<uint32_t>(start >> 32);
  e.length = static_cast<uint64_t>(sqlite3_column_int64(row, column + 1));
  return e;
}

// One row of kBlockSelect as a node record, without the selection bits and the keyref, and
// with its first inline extent only (the others come from kMoreExtentsSelect).
NodeInfo rowToNode(sqlite3_stmt* row) {
  NodeInfo out;
  out.id = sqlite3_column_int64(row, 0);
  const unsigned char* name = sqlite3_column_text(row, 2);
  nodeinfo_set_name(&out, name ? reinterpret_cast<const char*>(name) : "");
  uint32_t flags = 0;
  const int64_t stored = sqlite3_column_int64(row, 4);
  if (stored & apfs::DB::kFlagCompressed) flags |= NodeFlags::kCompressed;
  if (stored & apfs::DB::kFlagHoles) flags |= NodeFlags::kSparse;
  if (stored & apfs::DB::kFlagSymlink) flags |= NodeFlags::kSymlink;
  if (stored & apfs::DB::kFlagMultipleLinks) flags |= NodeFlags::kHardLink;
  out.parent_id = sqlite3_column_int64(row, 1);
  out.mtime = static_cast<int64_t>(static_cast<uint64_t>(sqlite3_column_int64(row, 3)) / 1000000000u);
  if (sqlite3_column_int(row, 6) != 0) {
    flags |= NodeFlags::kFolder;
    out.child_count = sqlite3_column_int(row, 7);
  } else {
    out.data_size = sqlite3_column_int64(row, 5);
    const int64_t count = sqlite3_column_int64(row, 8);
    out.num_data_extents = count < 0 ? 0 : count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
    if (out.num_data_extents > 0) out.data_extents[0] = extentAt(row, 9);
  }
  out.flags = flags;
  return out;
}

}  // namespace

// ---- ApfsDB ----

ApfsDB::~ApfsDB() {
  apfsDb_.reset();
  close();
}

int ApfsDB::create_schema(int mode) {
  if (mode != kModeWriting) return 0;
  try {
    apfs::DB(db_).createAnalyzeTables();
  } catch (const std::exception& e) {
    log_error("%s: %s", "ApfsDB::create_schema", e.what());
    return status::kDatabase;
  }
  return 0;
}

apfs::DBPtr ApfsDB::get_apfs_db() {
  if (apfsDb_ && apfsDb_->connection() == db_ && mode_ == kModeWriting) return apfsDb_;
  apfsDb_.reset();
  const int rc = ensure_writing();
  if (rc != 0) {
    log_error("%s: Can't get catdb write access: %d", "ApfsDB::get_apfs_db", rc);
    return nullptr;
  }
  apfsDb_ = std::make_shared<apfs::DB>(db_);
  return apfsDb_;
}

int ApfsDB::finish(bool reportProgress, bool analysisComplete) {
  apfs::DBPtr analysed = std::move(apfsDb_);
  // The analyzer's statements go before the catalog closes its connection, as ensure_writing
  // does unless the view's connection is open for writing.
  if (!analysisComplete || !analysed || analysed->connection() != db_ || mode_ != kModeWriting) analysed.reset();
  int rc = ensure_writing();
  if (rc == 0) {
    if (reportProgress) progress_attach_db(db_);
    bool counted = false;
    const std::vector<CatCacheRow>* rows = nullptr;
    if (analysed && analysed->connection() == db_) {
      try {
        counted = analysed->writeChildCounts();
        if (counted) rows = analysed->cacheRows();
      } catch (const std::exception& e) {
        log_error("%s: %s", "ApfsDB::finish", e.what());
      }
    }
    // The analysis wrote every row itself: the caches come from its rows rather than from
    // reading the table back once the catalog opens for reading. A failure leaves that to
    // the table as before.
    if (rows) build_cache(*rows);
    analysed.reset();
    if (!counted) rc = update_num_children();
    if (reportProgress) progress_detach_db(db_);
  }
  analysed.reset();
  const int closed = close();
  return rc != 0 ? rc : closed;
}

int ApfsDB::node_info(int64_t keynum, NodeInfo* out, int which) {
  static const char* const kName = "ApfsDB::node_info";
  if (!out) return status::kNoScan;
  apfsDb_.reset();
  int rc = ensure_reading();
  if (rc != 0) return rc;
  int state = 0;
  const int selected = get_selection(keynum, &state);
  if (selected != 0) log_error("%s: Can't get selection for keynum %lld", kName, static_cast<long long>(keynum));
  if (which == FS_INFO_SELECTION_ONLY) {
    out->flags = (out->flags & ~NodeFlags::kSelectionMask) | (static_cast<uint32_t>(state) & NodeFlags::kSelectionMask);
    return selected;
  }
  const NodeInfo* row = nullptr;
  rc = cachedRow(keynum, &row);
  if (rc != 0) return rc;
  if (!row) {
    log_error("%s: keynum %lld not found", kName, static_cast<long long>(keynum));
    return status::kFailed;
  }
  *out = *row;
  out->flags |= static_cast<uint32_t>(state) & NodeFlags::kSelectionMask;
  const Keyref ref = Keyref::fromValue(fs_keyref_base(fs_) | keynum);
  out->key = ref.key;
  out->subkey = ref.subkey;
  return 0;
}

int ApfsDB::cachedRow(int64_t keynum, const NodeInfo** row) {
  *row = nullptr;
  // Finalized by a close: the catalog may have been written since the blocks were read.
  if (!blockSelect_) blocks_.clear();
  // Aligned down, also below zero; the block's last id then never overflows.
  const int64_t first = keynum - (((keynum % kBlockRows) + kBlockRows) % kBlockRows);
  RowBlock* block = nullptr;
  for (RowBlock& b : blocks_)
    if (b.first == first) block = &b;
  if (!block) {
    RowBlock loaded;
    const int rc = loadBlock(first, loaded);
    if (rc != 0) return rc;
    if (blocks_.size() < kKeptBlocks) {
      blocks_.push_back(std::move(loaded));
      block = &blocks_.back();
    } else {
      block = &*std::min_element(blocks_.begin(), blocks_.end(),
                                 [](const RowBlock& a, const RowBlock& b) { return a.lastUse < b.lastUse; });
      *block = std::move(loaded);
    }
  }
  block->lastUse = ++useClock_;
  const auto it = std::lower_bound(block->rows.begin(), block->rows.end(), keynum,
                                   [](const NodeInfo& r, int64_t id) { return r.id < id; });
  if (it != block->rows.end() && it->id == keynum) *row = &*it;
  return 0;
}

int ApfsDB::loadBlock(int64_t first, RowBlock& block) {
  static const char* const kName = "ApfsDB::node_info";
  if (!blockSelect_ && prepare(kBlockSelect, &blockSelect_, true) != SQLITE_OK) {
    log_sqlite(kName, 1);
    return status::kDatabase;
  }
  block.first = first;
  block.rows.clear();
  block.rows.reserve(static_cast<size_t>(kBlockRows));
  sqlite3_bind_int64(blockSelect_, 1, first);
  sqlite3_bind_int64(blockSelect_, 2, first + (kBlockRows - 1));
  int step;
  while ((step = sqlite3_step(blockSelect_)) == SQLITE_ROW) block.rows.push_back(rowToNode(blockSelect_));
  sqlite3_reset(blockSelect_);
  if (step != SQLITE_DONE) {
    log_sqlite(kName, 2);
    return status::kFailed;
  }
  for (NodeInfo& row : block.rows) {
    if (row.flags & NodeFlags::kFolder || row.num_data_extents < 2) continue;
    if (!moreExtentsSelect_ && prepare(kMoreExtentsSelect, &moreExtentsSelect_, true) != SQLITE_OK) {
      log_sqlite(kName, 3);
      return status::kDatabase;
    }
    sqlite3_bind_int64(moreExtentsSelect_, 1, row.id);
    step = sqlite3_step(moreExtentsSelect_);
    if (step == SQLITE_ROW) {
      for (int i = 1; i < kNodeInlineExtents && i < row.num_data_extents; ++i)
        row.data_extents[i] = extentAt(moreExtentsSelect_, 2 * (i - 1));
    }
    sqlite3_reset(moreExtentsSelect_);
    if (step != SQLITE_ROW) {
      log_sqlite(kName, 4);
      return status::kFailed;
    }
  }
  return 0;
}

// ---- FileSystemApfs ----

FileSystemApfs::FileSystemApfs(FsContext* fs, FileModule* module) : FileSystemCatDB(fs), module_(module), db_(fs) {
  if (fs) fs->subtype = 1;
}

FileSystemApfs::~FileSystemApfs() {
  try {
    scanDb_.reset();
  } catch (...) {
  }
}

const char* FileSystemApfs::name() { return FileModuleApfs::displayName(); }

bool FileSystemApfs::detect(Media* media) {
  apfs::ContainerInfo info;
  return checkContainer(media, apfs::AnalyzerLite::kDetect, info);
}

bool FileSystemApfs::verify(Media* media) {
  apfs::ContainerInfo info;
  return checkContainer(media, apfs::AnalyzerLite::kVerify, info);
}

int FileSystemApfs::volume_name(Media* media, char* buffer, size_t size) {
  apfs::ContainerInfo info;
  if (!checkContainer(media, apfs::AnalyzerLite::kVolumeName, info)) {
    if (buffer && size) std::memset(buffer, 0, size);
    return status::kFailed;
  }
  copyBounded(buffer, size, apfs::AnalyzerLite::containerName(info));
  return 0;
}

void FileSystemApfs::prepareScan(Media* media) {
  media_ = media;
  scanDb_.reset();
  scanOpened_ = false;
  try {
    // The catalog is made at the first container superblock the scan meets: a deep scan of
    // a medium without one keeps no catalog, where an empty one cost its creation's eight
    // syncs on every deep scan.
    scanDb_ = std::make_unique<apfs::Scanner>([this]() -> apfs::DBPtr {
      apfs::DBPtr db = db_.get_apfs_db();
      if (!db) log_error("%s: the catalog cannot be written; nothing is classified", "FileSystemApfs::prepareScan");
      return db;
    });
    scanDb_->init();
  } catch (const std::exception& e) {
    log_error("%s: exception: %s", "FileSystemApfs::prepareScan", e.what());
    scanDb_.reset();
  }
}

int FileSystemApfs::classifyAt_(uint64_t position, const uint8_t* data, unsigned length) {
  if (!media_ || !scanDb_) return 0;
  if (length < apfs::kMinScanBlockLength) return static_cast<int>(length);
  try {
    scanDb_->scanBlock(position, data, length);
  } catch (const std::exception& e) {
    log_error("%s: exception: %s", "FileSystemApfs::classifyBlock", e.what());
    return 0;
  }
  return static_cast<int>(length);
}

int FileSystemApfs::classifyBlock(const uint8_t* data, unsigned length, int64_t position) {
  if (!media_ || !scanDb_ || position < 0) return 0;
  return classifyAt_(static_cast<uint64_t>(position), data, length);
}

void FileSystemApfs::classifyRun(const uint8_t* data, uint32_t length, int64_t position) {
  if (!media_ || !scanDb_ || !data || position < 0) return;
  constexpr uint32_t kPiece = apfs::kMinScanBlockLength;
  const apfs::Scanner& scanner = *scanDb_;
  for (uint32_t at = 0; at + kPiece <= length; at += kPiece) {
    if (!scanner.waiting() && !apfs::mayBeRecorded(data + at)) continue;
    classifyAt_(static_cast<uint64_t>(position) + at, data + at, kPiece);
  }
}

int FileSystemApfs::analyzeFinish() {
  static const char* const kName = "FileSystemApfs::analyzeFinish";
  // The classifier records what still waits for bytes when it goes.
  if (scanDb_) {
    try {
      scanDb_->finish();
      // A scan whose read of the medium's first sectors failed as a whole saw no container
      // superblock there: the places a quick scan looks at are read again on their own, so
      // that a bad sector beside them does not hide the container.
      if (!scanDb_->opened() && media_) {
        bool container = false;
        for (const auto& [position, piece] : quickPieces(media_, &container))
          if (container) classifyAt_(position, piece.data(), piece.size());
        scanDb_->finish();
      }
    } catch (const std::exception& e) {
      log_error("%s: exception: %s", kName, e.what());
    }
    scanOpened_ = scanDb_->opened();
    scanDb_.reset();  // its own finish now has nothing left to record
  }
  if (!media_) return status::kFailed;
  containers_ = 0;
  // No container superblock was recorded: the analysis would find no container, and there
  // is no catalog to finish. Its readers take the missing file for an empty listing.
  if (!scanOpened_) return 0;
  progress_push(0, -1);
  ProgressGuard guard;
  progress_set_summary(localized("APFS: processed $p items").c_str());
  progress_set_message(localized("Analyzing file system").c_str());

  int analysis = 0;
  try {
    auto reader = std::make_shared<AnalysisReader>(media_);
    const apfs::DBPtr db = db_.get_apfs_db();
    if (db) {
      ProgressCallback callback;
      apfs::Analyzer analyzer(reader, db, &callback);
      if (analyzer.run()) containers_ = 1;
    } else {
      analysis = status::kDatabase;
    }
  } catch (const std::exception& e) {
    log_error("%s: exception: %s", kName, e.what());
    // A cancel also shows as an interrupted catalog statement, hence the request decides.
    analysis = progress_cancel_requested() ? status::kCancelled : status::kDatabase;
  }

  progress_set_summary(localized("APFS: finishing ($w)...").c_str());
  progress_set_message(localized("Writing to database").c_str());
  const int finished = db_.finish(false, analysis == 0 && containers_ == 1);
  return analysis != 0 ? analysis : finished;
}

int FileSystemApfs::quick_scan(Media* media) {
  module_->load_settings();
  if (!module_->isEnabled()) {
    log_info("%s: disabled", "tl::FileSystemApfs::quick_scan");
    return -9;
  }
  progress_push(0, -1);
  ProgressGuard guard;
  const std::string processing = localized("Processing...");
  progress_set_summary(processing.c_str());
  progress_set_message(processing.c_str());
  // The pieces are read before the catalog is made: the analysis finds containers only
  // through recorded container superblocks, so a medium without one at its start or at a
  // partition's start has none to find, and gets no catalog, whose creation's syncs were
  // spent only to be removed with the failed scan's context.
  bool container = false;
  const QuickPieces pieces = quickPieces(media, &container);
  if (!container) return status::kFailed;
  prepareScan(media);
  for (const auto& [position, piece] : pieces) classifyAt_(position, piece.data(), piece.size());
  const int analysed = analyzeFinish();
  if (analysed == status::kCancelled || analysed == status::kDatabase) return analysed;
  return containers_ < 1 ? status::kFailed : 0;
}

// ---- FileModuleApfs ----

void FileModuleApfs::scan_begin() {
  FilModule* record = filModule();
  if (!record || !record->scan || record->scan->scan_type != SCAN_TYPE_DEEP) return;
  fs_new_of_type(record->scan, fs_type());
  Media* media = scx_get_media(record->scan);
  if (FileSystemApfs* fs = ownFileSystem(); fs && media) fs->prepareScan(media);
}

void FileModuleApfs::match_run(const uint8_t* data, int32_t length, int64_t position) {
  if (isEnabled() && length > 0)
    if (FileSystemApfs* fs = ownFileSystem()) fs->classifyRun(data, static_cast<uint32_t>(length), position);
}

}  // namespace tl

bool apfs_init() {
  if (!fs_module_register(new tl::FileModuleApfs())) throw std::runtime_error("apfs_init");
  return true;
}
