#include "backend/filesystems/ntfs/ntfs_file_system.h"

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "backend/file_modules/deep_scan.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/media/media_reader.h"
#include "backend/scan_store/scan_context.h"
#include "common/engine_errors.h"
#include "common/failing_reads.h"
#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/text_encoding.h"

namespace tl {

namespace {

constexpr uint64_t kChunkSectors = 256;
constexpr uint64_t kLookAhead = 3;

// Reads sectors for the sector scanner in chunks, sector by sector where a chunk fails;
// a sector that cannot be read goes on as the "(unreadable)" filler.
class MetadataReader : public UsesInterfaceCallback {
public:
  MetadataReader(const dt::Driver& driver, ScScanner& scanner) : driver_(driver), scanner_(scanner) {}

  void read(uint64_t lba, uint64_t count) {
    const uint64_t size = driver_.sectorSize();
    while (count > 0) {
      const uint64_t chunk = std::min(count, kChunkSectors);
      showProgress(0, static_cast<int64_t>(lba));
      checkInterrupted();
      uint8_t* buffer = scanner_.nextBuffer();
      if (!driver_.read(lba, chunk, buffer)) {
        for (uint64_t i = 0; i < chunk; ++i) {
          showProgress(0, static_cast<int64_t>(lba + i));
          checkInterrupted();
          if (!driver_.read(lba + i, 1, buffer + i * size)) ::fillUnreadable(buffer + i * size, size);
        }
      }
      scanner_.addSectors(lba, chunk);
      lba += chunk;
      count -= chunk;
    }
  }

private:
  const dt::Driver& driver_;
  ScScanner& scanner_;
};

std::string localized(const char* text) { return NVLocalizedString(text).c_str(); }

// The analysis's reader. A deep scan keeps its read-ahead reader on the medium until the file
// systems are built, and media_read then hands out that reader's buffers, where a read that
// failed is zeros: the file records of a bad spot (with the rest of the buffer around it)
// would pass for empty ones, neither listed nor reported. While such a reader is attached,
// the analysis reads the medium's own file record at the position instead, as the quick scan
// does, so that a failed read fails: the rebuilder then reads what it held in smaller pieces
// and reports the records that stay unreadable.
class AnalysisMediaReader : public MediaReader {
public:
  using MediaReader::MediaReader;

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    Media* media = retained();
    if (!media || !media->rd || !media->fp) return MediaReader::readAt(position, destination, count);
    // The base class's read checked the range against the medium's size.
    if (position > static_cast<uint64_t>(INT64_MAX)) return false;
    auto* out = static_cast<uint8_t*>(destination);
    uint32_t done = 0;
    while (done < count) {
      const int32_t want = static_cast<int32_t>(std::min<uint32_t>(count - done, 1u << 30));
      const int n = fs_read_structure(media, static_cast<int64_t>(position) + done, out + done, want);
      if (n <= 0) return false;
      done += static_cast<uint32_t>(n);
    }
    return true;
  }
};

// The quick scan's reader. Folder indexes (a few KiB to some hundred KiB each, one per folder,
// scattered over the volume) are read at their size straight from the source, not through
// the file's window, which would read 128 KiB around each and copy it twice. Smaller reads
// (boot sectors, single records) keep the window, where neighbours often follow; a source
// that cannot be read past its window (a RAID set, an image, an injected fault) and a read
// that fails this way take the usual path, which reports its errors.
class ExactMediaReader : public AnalysisMediaReader {
public:
  using AnalysisMediaReader::AnalysisMediaReader;

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    constexpr uint32_t kExactFrom = 4096;
    // media_peek itself refuses a source it cannot read straight and a range outside it.
    if (count >= kExactFrom && count <= static_cast<uint32_t>(INT32_MAX) &&
        media_peek(retained(), static_cast<int64_t>(position), destination,
                   static_cast<int32_t>(count)) == static_cast<int32_t>(count))
      return true;
    return MediaReader::readAt(position, destination, count);
  }
};

// The probe of detect, verify and volume_name.
struct Probe {
  std::shared_ptr<MediaReader> reader;
  std::shared_ptr<dt::Driver> driver;
  UnreadableList unreadable;  // none known: the probe reads no sector twice
  std::unique_ptr<NTFSDrive> drive;
  std::unique_ptr<NtfsFileReader> file;

  bool open(Media* media) {
    if (!media || media_get_sector_size(media) == 0) return false;
    try {
      reader = std::make_shared<MediaReader>(media);
      if (!reader->retained()) return false;
      driver = std::make_shared<dt::Driver>(reader, media_get_sector_size(media));
      const uint64_t size = driver->sectorSize();
      std::vector<uint8_t> sector(size);
      NTFS_FS_PARAMS params;
      bool parsed = driver->read(0, 1, sector.data()) &&
                    readNtfsParams(0, ByteView(sector.data(), size), params);
      if (!parsed && driver->sectorCount() > 1) {
        const uint64_t last = driver->sectorCount() - 1;
        NtfsBootSummary summary;
        if (driver->read(last, 1, sector.data()) &&
            parseNtfsBootSector(ByteView(sector.data(), size), summary) &&
            summary.totalSectors <= last)
          parsed = readNtfsParams(last - summary.totalSectors, ByteView(sector.data(), size), params);
      }
      if (!parsed) return false;
      drive = std::make_unique<NTFSDrive>(driver, params, &unreadable);
      file = std::make_unique<NtfsFileReader>(drive.get());
      return file->loadMftRunlist(false) || file->loadMftRunlist(true);
    } catch (const std::exception& e) {
      log_error("%s: exception %s", "tl::FileSystemNtfs::open", e.what());
      return false;
    }
  }
};

// The first byte of the sector in [first, first + length) of the medium that the drive is known
// to have failed, or first when none is known: a loss line names the read that failed.
uint64_t firstFailedByte(Media* media, uint64_t first, uint64_t length, uint64_t sectorSize) {
  if (!media || sectorSize == 0 || first > static_cast<uint64_t>(INT64_MAX) ||
      length > static_cast<uint64_t>(INT64_MAX) - first)
    return first;
  for (uint64_t at = first; at < first + length; at += sectorSize)
    if (fs_range_unreadable(media, static_cast<int64_t>(at), static_cast<int64_t>(sectorSize))) return at;
  return first;
}

bool extentsHaveKind(const std::vector<MediaExtent>& extents, MediaExtentKind a, MediaExtentKind b) {
  return std::any_of(extents.begin(), extents.end(),
                     [&](const MediaExtent& e) { return e.kind() == a || e.kind() == b; });
}

}  // namespace

// ---- Interface ----

int Interface::showMessage(int32_t kind, const std::string& text) {
  log_warning("%s: %s", "tl::Interface::showMessage", text.c_str());
  messages_.push_back(text);
  progress_set_message(text.c_str());
  (void)kind;
  return -1;
}

std::unique_ptr<InterfaceCallback> Interface::createInterfaceCallback(const std::string&) {
  return std::make_unique<TextProgressBoxIC>();
}

void TextProgressBoxIC::checkInterrupted() {
  if (!interrupted_ && progress_cancel_requested()) {
    interrupted_ = true;
    throw InterruptedException();
  }
}

// ---- NtfsAnalyzer ----

NtfsAnalyzer::NtfsAnalyzer(FrTreeInterface* frTreeInterface, std::shared_ptr<dt::Driver> driver)
    : interface_(frTreeInterface), driver_(std::move(driver)) {}

dt::Driver& NtfsAnalyzer::driver() {
  if (!driver_) throw std::logic_error("backend/filesystems/ntfs/NtfsDriveDescr(31)");
  return *driver_;
}

bool NtfsAnalyzer::checkBoot(uint64_t lba, NTFS_FS_PARAMS& out) {
  std::vector<uint8_t> sector(driver().sectorSize());
  return driver().read(lba, 1, sector.data()) &&
         readNtfsParams(lba, ByteView(sector.data(), sector.size()), out);
}

bool NtfsAnalyzer::checkBackupBoot(uint64_t last, NTFS_FS_PARAMS& out) {
  std::vector<uint8_t> sector(driver().sectorSize());
  NtfsBootSummary summary;
  if (!driver().read(last, 1, sector.data()) ||
      !parseNtfsBootSector(ByteView(sector.data(), sector.size()), summary) ||
      summary.totalSectors > last)
    return false;
  return readNtfsParams(last - summary.totalSectors, ByteView(sector.data(), sector.size()), out);
}

void NtfsAnalyzer::scanMetadata(uint64_t lba, const NTFS_FS_PARAMS& params) {
  std::unique_ptr<InterfaceCallback> callback = interface_->createInterfaceCallback("");
  std::ostringstream text;
  text << params;
  log_info("NtfsAnalyzer(%d): %s", __LINE__, text.str().c_str());
  const uint64_t count = driver().sectorCount();
  // The boot sector, the volume's first sector, its backup, MFT records 0-6 and the
  // mirror's records 0-3, handed to the scanner in ascending order without overlaps.
  std::vector<std::pair<uint64_t, uint64_t>> reads = {{lba, 1}, {params.startingLba, 1}};
  const uint64_t backup = params.startingLba + params.totalSectors;
  if (backup >= params.startingLba && backup < count) reads.emplace_back(backup, 1);
  const uint64_t perCluster = params.sectorsPerCluster;
  const uint64_t perRecord = params.sectorsPerFileRecord;
  if (perCluster && perRecord && perRecord < 1024 && params.mftLcn < count / perCluster &&
      params.mftMirrLcn < count / perCluster) {
    reads.emplace_back(params.startingLba + params.mftLcn * perCluster, 7 * perRecord);
    reads.emplace_back(params.startingLba + params.mftMirrLcn * perCluster, 4 * perRecord);
  }
  std::sort(reads.begin(), reads.end());
  ScScanner scanner(&found_, kChunkSectors, driver().sectorSize(), lba, kLookAhead, callback.get());
  MetadataReader reader(driver(), scanner);
  reader.setInterfaceCallback(callback.get());
  uint64_t next = lba;
  for (auto [at, n] : reads) {
    if (at < next) {
      const uint64_t skip = next - at;
      if (skip >= n) continue;
      at = next;
      n -= skip;
    }
    if (at >= count) break;
    n = std::min(n, count - at);
    reader.read(at, n);
    next = at + n;
  }
  scanner.finish();
}

void NtfsAnalyzer::buildCollection() {
  std::unique_ptr<InterfaceCallback> callback = interface_->createInterfaceCallback("");
  const uint64_t slack = 4 * driver().number(dt::kAttrHeads, 255) * driver().number(dt::kAttrSectors, 63);
  CreateFSCollectionParameters params(found_, driver(), slack);
  params.setInterfaceCallback(callback.get());
  searched_.clear();
  createFSCollection(searched_, params);
  FSCollection plausible, consistent;
  filterPlausibleFileSystems(plausible, searched_, driver());
  filterConsistentFileSystems(consistent, plausible, 1, driver());
  for (auto& [lba, entry] : consistent)
    if (fsKindOfPartitionType(entry.partitionType()) != 0) entry.usable = true;
  if (driver().sectorCount() == 0) return;
  layout_ = DiskLayout();
  layout_.build({&consistent, driver().sectorCount() - 1,
                 driver().flag(dt::kAttrUsesPartitionTables, true), true});
}

std::shared_ptr<tree::Map> NtfsAnalyzer::analyze(const FSInfo& entry, std::string& rootName) {
  if (fsKindOfPartitionType(entry.partitionType()) != FS_PARAMS::NTFS) return nullptr;
  FS_PARAMS params;
  params.kind = FS_PARAMS::NTFS;
  if (!entry.ntfsParams(params.ntfs, driver())) {
    std::ostringstream text;
    text << params.ntfs;
    log_info("NtfsAnalyzer(%d): %s", __LINE__, text.str().c_str());
    return nullptr;
  }
  std::shared_ptr<tree::Map> map = tree::createMap(driver_, params, found_, analyzeFats_, *interface_);
  if (!map) return nullptr;
  tree::Node* root = map->getNode(tree::kRootKey);
  if (!root) throw std::logic_error("backend/filesystems/ntfs/NtfsAnalyzer(82)");
  if (root->elemCount() != 1) throw std::logic_error("backend/filesystems/ntfs/NtfsAnalyzer(83)");
  rootName = root->elem(0).name;
  return map;
}

std::string NtfsAnalyzer::label(const FSInfo& entry) {
  if (fsKindOfPartitionType(entry.partitionType()) != FS_PARAMS::NTFS) return {};
  try {
    NTFS_FS_PARAMS params;
    if (!entry.ntfsParams(params, driver())) return {};
    UnreadableList unreadable;
    NTFSDrive drive(driver_, params, &unreadable);
    NtfsFileReader file(&drive);
    if (!file.loadMftRunlist(false) && !file.loadMftRunlist(true)) return {};
    std::vector<uint8_t> bytes;
    // A label is at most 128 UTF-16 units; the limit keeps a damaged record from giving more.
    if (!file.openRecord(3) || !file.readAttribute(bytes, 256, 0x60, nullptr, 0) || bytes.empty()) return {};
    std::string name = decodeToUtf8(bytes.data(), kTextEncodingUtf16LE, static_cast<ptrdiff_t>(bytes.size()));
    name.resize(std::strlen(name.c_str()));
    return name;
  } catch (const std::exception& e) {
    log_error("%s: exception %s", "tl::NtfsAnalyzer::label", e.what());
    return {};
  }
}

// ---- NtfsDB ----

int NtfsDB::write_node(const std::string& name, const NtfsNodeRecord& record,
                       std::vector<MediaExtent> extents) {
  NodeRow row;
  row.name = name;
  row.fs_id = record.fs_id;
  row.fs_pid = record.fs_pid;
  row.pid = record.pid;
  row.is_dir = record.is_dir;
  row.data_size = record.data_size;
  row.date_created = record.date_created;
  row.date_modified = record.date_modified;
  row.hidden = record.hidden;
  row.deleted = record.deleted;
  row.compressed = extentsHaveKind(extents, MediaExtentKind::NTFS_COMPRESSED_INIT,
                                   MediaExtentKind::NTFS_COMPRESSED_DATA);
  row.sparse = std::any_of(extents.begin(), extents.end(),
                           [](const MediaExtent& e) { return e.kind() == MediaExtentKind::SPARSE && !e.isLost(); });
  if (!record.is_dir) row.data_extents = std::move(extents);
  // The catalog also tells the deep scan where the file starts (the carved-file cross-reference).
  return ScannerCatDB::write_node(row);
}

// ---- FileSystemNtfs ----

FileSystemNtfs::FileSystemNtfs(FsContext* fs, FileModule* module)
    : FileSystemCatDB(fs), module_(module), db_(fs) {
  if (fs) fs->subtype = 1;
}

FileSystemNtfs::~FileSystemNtfs() = default;

const char* FileSystemNtfs::name() { return FileModuleNtfs::displayName(); }

bool FileSystemNtfs::detect(Media* media) {
  Probe probe;
  return probe.open(media);
}

bool FileSystemNtfs::verify(Media* media) {
  Probe probe;
  if (!probe.open(media)) return false;
  static const char* const kNames[] = {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef"};
  try {
    for (uint64_t i = 0; i < 5; ++i) {
      tree::Elem e;
      if (!probe.file->openRecord(i) || !probe.file->getNodeInfo(e) || e.name != kNames[i]) return false;
    }
  } catch (const std::exception& e) {
    log_error("%s: exception %s", "tl::FileSystemNtfs::verify", e.what());
    return false;
  }
  return true;
}

int FileSystemNtfs::volume_name(Media* media, char* buffer, size_t size) {
  if (buffer && size) std::memset(buffer, 0, size);
  Probe probe;
  if (!probe.open(media)) return status::kFailed;
  std::vector<uint8_t> bytes;
  try {
    if (!probe.file->openRecord(3) || !probe.file->readAttribute(bytes, 1000, 0x60, nullptr, 0))
      return status::kFailed;
  } catch (const std::exception& e) {
    log_error("%s: exception %s", "tl::FileSystemNtfs::volume_name", e.what());
    return status::kFailed;
  }
  const std::string name = bytes.empty()
                               ? std::string()
                               : decodeToUtf8(bytes.data(), kTextEncodingUtf16LE,
                                              static_cast<ptrdiff_t>(bytes.size()));
  if (buffer && size) {
    std::strncpy(buffer, name.c_str(), size - 1);
    buffer[size - 1] = '\0';
  }
  return 0;
}

NtfsAnalyzer* FileSystemNtfs::newAnalyzer_(Media* media, bool exactReads) {
  std::shared_ptr<MediaReader> reader;
  if (exactReads)
    reader = std::make_shared<ExactMediaReader>(media);
  else
    reader = std::make_shared<AnalysisMediaReader>(media);
  auto driver = std::make_shared<dt::Driver>(reader, static_cast<uint64_t>(reader->sectorSize()));
  driver->attributes().remove(dt::kAttrUsesPartitionTables);
  driver->setFlag(dt::kAttrUsesPartitionTables, media_is_top_level(media));
  analyzer_ = std::make_unique<NtfsAnalyzer>(&interface_, driver);
  return analyzer_.get();
}

int FileSystemNtfs::quick_scan(Media* media) {
  static const char* const kName = "tl::FileSystemNtfs::quick_scan";
  module_->load_settings();
  if (!module_->isEnabled()) {
    log_info("%s: disabled", kName);
    return -9;
  }
  const int retained = media_retain(media);
  if (retained != 0) {
    log_error("Failed to retain media: %d", retained);
    return retained;
  }
  MediaHolder holder(media);

  const uint32_t sectorSize = media_get_sector_size(media);
  const int64_t mediaStart = media_get_start_pos(media);
  // Candidate volumes: the medium's start and every partition start, each with its last
  // sector (where the backup boot sector of a volume filling it lies).
  std::vector<std::pair<uint64_t, uint64_t>> candidates;  // first and last LBA
  const uint64_t mediaSectors =
      sectorSize ? static_cast<uint64_t>(std::max<int64_t>(0, media_get_size(media))) / sectorSize : 0;
  if (mediaSectors) candidates.emplace_back(0, mediaSectors - 1);
  if (PartitionTable* table = media_get_partition_table(media); table && sectorSize)
    for (const PartitionEntry& e : table->entries) {
      const int64_t start = e.start - mediaStart;
      if (start < 0 || e.size <= 0) continue;
      const uint64_t first = static_cast<uint64_t>(start) / sectorSize;
      const uint64_t count = static_cast<uint64_t>(e.size) / sectorSize;
      if (count && first < mediaSectors) candidates.emplace_back(first, std::min(first + count, mediaSectors) - 1);
    }

  progress_push(0, -1);
  const std::string processing = localized("Processing...");
  progress_set_summary(processing.c_str());
  progress_set_message(processing.c_str());
  bool wrote = false;
  int result = 0;
  try {
    NtfsAnalyzer* analyzer = newAnalyzer_(media, true);
    // The volumes, by start: each feed resumes the sector store at its start, so they go in
    // ascending order and each once.
    std::map<uint64_t, NTFS_FS_PARAMS> volumes;
    for (const auto& [first, last] : candidates) {
      NTFS_FS_PARAMS params;
      // Looking for a boot sector or its backup only looks (common/failing_reads.h): where
      // the drive fails there, there is none to take, and no sector is asked again alone.
      const FailingReadsProbe probe;
      if (analyzer->checkBoot(first, params)) {
        volumes.emplace(first, params);
      } else if (analyzer->checkBackupBoot(last, params)) {
        log_info("%s: boot sector at LBA %llu found through its backup", kName,
                 static_cast<unsigned long long>(params.startingLba));
        volumes.emplace(params.startingLba, params);
      }
    }
    // The catalog is made only once a volume was found: one made for a medium without any
    // cost its creation's syncs, only to be removed with the context of the failed scan.
    if (volumes.empty()) {
      result = status::kFailed;
    } else {
      result = db_.ensure_writing();
      if (result == 0) {
        for (const auto& [lba, params] : volumes) analyzer->scanMetadata(lba, params);
        wrote = analyzeFinish(true);
        // The trees are freed: their memory goes back to the system before the catalog is
        // finished, rather than staying with the scan's thread for the rest of the process.
        malloc_trim(0);
      }
    }
    // The walk stops quietly on a cancel request; the scan still ends cancelled.
    if (progress_cancel_requested()) result = status::kCancelled;
  } catch (const InterruptedException&) {
    result = status::kCancelled;
  } catch (const std::bad_alloc&) {
    log_error("%s: exception %s", kName, "out of memory");
    result = status::kNoMemory;
  } catch (const std::exception& e) {
    log_error("%s: exception %s", kName, e.what());
    result = status::kFailed;
  }
  analyzer_.reset();
  if (result == 0) {
    const std::string finishing = localized("Finishing ($w)...");
    progress_set_summary(finishing.c_str());
    progress_set_message(finishing.c_str());
    const int finished = db_.finish(true);
    result = finished != 0 ? finished : (wrote ? 0 : status::kFailed);
  }
  // So does what finishing the catalog took, before the listing is read.
  malloc_trim(0);
  progress_pop();
  return result;
}

int FileSystemNtfs::postprocess() {
  static const char* const kName = "tl::FileSystemNtfs::postprocess";
  // The catalog is opened by the walk at its first row, so that a deep scan that met no
  // volume leaves its context without one, rather than an empty one whose creation cost
  // eight syncs on every deep scan. Its readers take the missing file for an empty listing.
  try {
    if (deepScanner_) deepScanner_->finish();
    if (analyzer_) analyzeFinish(false);
  } catch (const InterruptedException&) {
  } catch (const std::exception& e) {
    log_error("%s: exception %s", kName, e.what());
    deepScanner_.reset();
    analyzer_.reset();
    return status::kFailed;
  }
  deepScanner_.reset();
  analyzer_.reset();
  if (db_.mode() != CatDB::kModeWriting) return status::kOk;
  return db_.finish(false);
}

void FileSystemNtfs::newDeepScan(Media* media) {
  try {
    deepScanner_.reset();
    deepSectorSize_ = media_get_sector_size(media);
    NtfsAnalyzer* analyzer = newAnalyzer_(media, false);
    // The window holds the reader's largest hand-out (64 KiB) whatever the sector size, so a
    // whole read is scanned in place.
    static_assert(kChunkSectors * 512 >= kMediaMaxRequest);
    deepScanner_ = std::make_unique<ScScanner>(&analyzer->found(), kChunkSectors, deepSectorSize_, 0, kLookAhead);
  } catch (const std::exception& e) {
    log_error("%s: exception %s", "tl::FileSystemNtfs::newDeepScan", e.what());
    deepScanner_.reset();
  }
}

void FileSystemNtfs::detectStart(Media* media, const uint8_t* data, uint32_t length,
                                 int64_t position) {
  if (!media || !data || !length || !deepScanner_ || deepSectorSize_ == 0 || position < 0) return;
  try {
    const uint64_t lba = static_cast<uint64_t>(position) / deepSectorSize_;
    const uint64_t sectors = length / deepSectorSize_;
    // The scanner looks at the sectors where they lie; only its look-ahead at either end
    // of a piece is copied.
    const uint64_t window = deepScanner_->window();
    for (uint64_t done = 0; done < sectors;) {
      const uint64_t n = std::min(sectors - done, window);
      deepScanner_->addSectorsInPlace(data + done * deepSectorSize_, lba + done, n);
      done += n;
    }
  } catch (const std::exception& e) {
    log_error("%s: exception %s", "tl::FileSystemNtfs::detectStart", e.what());
  }
}

bool FileSystemNtfs::analyzeFinish(bool reportProgress) {
  static const char* const kName = "tl::FileSystemNtfs::analyzeFinish";
  NtfsAnalyzer* analyzer = analyzer_.get();
  if (!analyzer) return false;
  analyzer->setAnalyzeFats(false);
  analyzer->buildCollection();
  const std::vector<FSInfo> volumes = analyzer->volumes();
  int64_t ntfsCount = 0;
  for (const FSInfo& v : volumes)
    if (v.usable && fsKindOfPartitionType(v.partitionType()) == FS_PARAMS::NTFS) ++ntfsCount;
  Walk walk;
  walk.nextFsId = root_fs_id() + ntfsCount + 1;
  bool reported = false;
  // The position is told at the first row and then every 1,024: each report takes the lock
  // the progress display reads under, and told at every row it cost a 100,000-file volume
  // some 10 million instructions.
  walk.progress = [&] {
    if (!reportProgress) return;
    if (!reported) {
      reported = true;
      const std::string text = localized("Processed $p items");
      progress_set_summary(text.c_str());
      progress_set_message(text.c_str());
    } else if (walk.written % kProgressStride != 0) {
      return;
    }
    progress_set_pos(walk.written);
  };
  int64_t volumesDone = 0;
  int64_t index = -1;
  bool rootWritten = false;
  int64_t rootRow = 0;
  for (const FSInfo& v : volumes) {
    if (!v.usable) continue;
    ++index;
    if (fsKindOfPartitionType(v.partitionType()) != FS_PARAMS::NTFS) continue;
    std::string rootName;
    std::shared_ptr<tree::Map> map = analyzer->analyze(v, rootName);
    if (!map) continue;
    std::unique_ptr<tree::MapIterator> it = tree::createMapIterator(*map, tree::Position{}, false, false);
    NtfsNodeRecord folder;
    folder.fs_id = root_fs_id();
    folder.fs_pid = root_keynum();
    folder.is_dir = true;
    folder.date_created = folder.date_modified = scanStartSeconds();
    int rc = 0;
    if (!rootWritten) {
      // Opened at the first row: a deep scan that met no volume keeps no catalog.
      rc = db_.ensure_writing();
      if (rc == 0) rc = db_.write_node("", folder, {});
      rootWritten = rc == 0;
      if (rootWritten) rootRow = db_.last_row_id();
    }
    const int64_t volumeFsId = root_fs_id() + volumesDone + 1;
    // The volume's label names its folder, as a FAT or exFAT volume's does; a volume without
    // one is "Partition" and its number.
    std::string volumeName = analyzer->label(v);
    if (volumeName.find_first_not_of(' ') == std::string::npos) volumeName = "Partition " + std::to_string(index);
    // A boot sector that a bad sector took (or that was overwritten) costs nothing listed
    // when its backup at the volume's end stands in; the log says which one was read, and
    // one the drive failed is among the scan's losses with what served in its place.
    const uint64_t sectorSize = analyzer->driver().sectorSize();
    // The rest of $Boot, its first 8 KiB, is boot code that no scan reads.
    if (v.startLba <= (static_cast<uint64_t>(INT64_MAX) - 8192) / sectorSize)
      fs_name_structure(engine_error::kUnreadServedOtherwise, "NTFS",
                        "the boot code of \"/" + log_name(volumeName) + "\"",
                        static_cast<int64_t>(v.startLba * sectorSize), 8192, "the scan does not need it, nothing lost");
    if (!v.hasNtfsBoot() && v.hasNtfsBackup()) {
      log_warning("NTFS: the boot sector of \"/%s\" at byte %llu is missing or unreadable; the volume is read "
                  "through its backup at byte %llu",
                  log_name(volumeName).c_str(), static_cast<unsigned long long>(v.startLba * sectorSize),
                  static_cast<unsigned long long>(v.backupLba * sectorSize));
      const auto boot = static_cast<int64_t>(v.startLba * sectorSize);
      if (fs_range_unreadable(fs_ ? fs_->media : nullptr, boot, static_cast<int64_t>(sectorSize)))
        fs_report_served("NTFS", "the boot sector of \"/" + log_name(volumeName) + "\"", boot,
                         static_cast<int64_t>(sectorSize),
                         "the volume is read through its backup at byte " + std::to_string(v.backupLba * sectorSize));
    }
    if (rc == 0) {
      folder.fs_id = volumeFsId;
      folder.fs_pid = root_fs_id();
      folder.pid = rootRow;
      rc = db_.write_node(volumeName, folder, {});
    }
    if (rc != 0) {
      log_error("%s: Can't create root folder entry: %d", kName, rc);
      return false;
    }
    walk.enteredFolders.clear();
    walk.map = dynamic_cast<tree::NTFSMapImpl*>(map.get());
    walk.path = "/" + volumeName;
    walk.sectorSize = sectorSize;
    walk.media = fs_ ? fs_->media : nullptr;
    nameUnreadIndex(walk, it->address(), walk.path);
    if (it->isDirectory()) {
      walk.enteredFolders.insert(it->address());
      if (it->goDown()) {
        int64_t counter = 0;
        if (!recurseMapIterator(*it, 0, volumeFsId, walk, counter, db_.last_row_id())) break;
      }
    }
    // The walk has asked for every record it lists; those that could not be read are gone
    // from the listing without a trace unless they are reported.
    if (walk.map && walk.map->unreadRecords().count > 0) {
      const tree::NTFSMapImpl::UnreadRecords unread = walk.map->unreadRecords();
      // The line names the sector the drive failed, not the record's first.
      const uint64_t failed =
          unread.pastEnd ? unread.firstByte
                         : firstFailedByte(walk.media, unread.firstByte, walk.map->recordBytes(), sectorSize);
      fs_report_unreadable(engine_error::kNtfsRecordUnreadable, "NTFS",
                           std::to_string(unread.count) + " file records of \"/" + volumeName +
                               "\" (the first: record " +
                               std::to_string(unread.first) + ")",
                           static_cast<int64_t>(failed),
                           static_cast<int64_t>(unread.endByte - std::min(unread.endByte, failed)),
                           unread.pastEnd, "the files and folders they hold are not listed");
    }
    // A first record of the MFT that its mirror served costs the listing nothing, but the drive
    // failed it ($MFT's own data still lose that sector, which its recovery names).
    if (walk.map) {
      const uint64_t recordBytes = walk.map->recordBytes();
      for (const auto& [n, served] : walk.map->mirrorServed()) {
        if (served.mftLba > (static_cast<uint64_t>(INT64_MAX) - recordBytes) / sectorSize ||
            served.mirrorLba > static_cast<uint64_t>(INT64_MAX) / sectorSize)
          continue;
        fs_report_served("NTFS", "MFT record " + std::to_string(n) + " of \"/" + log_name(volumeName) + "\"",
                         static_cast<int64_t>(served.mftLba * sectorSize), static_cast<int64_t>(recordBytes),
                         "read from its mirror ($MFTMirr) at byte " + std::to_string(served.mirrorLba * sectorSize));
      }
    }
    ++volumesDone;
  }
  // The rows after the last whole stride.
  if (reported) progress_set_pos(walk.written);
  return rootWritten;
}

bool FileSystemNtfs::recurseMapIterator(tree::MapIterator& it, int level, int64_t parentFsId,
                                        Walk& walk, int64_t& counter, int64_t parentRow) {
  if (level > kMaxLevel) {
    const tree::Position p = it.position();
    log_info("%s: address: %llu, index: %lu, level: %d", "tl::FileSystemNtfs::recurseMapIterator",
             static_cast<unsigned long long>(p.key), static_cast<unsigned long>(p.elem), level);
    return true;
  }
  if (progress_cancel_requested()) return false;
  do {
    if (walk.written >= kMaxElements) {
      if (!std::exchange(walk.capped, true))
        log_warning("%s: more than %lld elements, the rest is left out",
                    "tl::FileSystemNtfs::recurseMapIterator", static_cast<long long>(kMaxElements));
      return true;
    }
    ++counter;
    NtfsNodeRecord record;
    record.fs_id = walk.nextFsId++;
    record.fs_pid = parentFsId;
    record.pid = parentRow;
    record.is_dir = it.isDirectory();
    record.data_size = it.size();
    record.date_modified = it.time() == -1 ? 0 : it.time();
    record.hidden = it.isHidden() != 0;
    record.deleted = it.isDeleted();
    ++walk.written;
    walk.progress();
    if (record.is_dir) {
      // A folder reached a second time (a loop, or a record two folders list) is not
      // entered again.
      const bool fresh = it.address() < 0 || walk.enteredFolders.insert(it.address()).second;
      const std::string name = it.name();  // the iterator moves to the children below
      // A folder's named streams are its own, as a file's are: read before the iterator moves.
      const std::vector<tree::NTFSMapImpl::Stream> streams =
          walk.map ? streamsOf_(it, *walk.map) : std::vector<tree::NTFSMapImpl::Stream>();
      const std::string folderPath = walk.path + "/" + name;
      if (fresh) nameUnreadIndex(walk, it.address(), folderPath);
      const bool down = fresh && it.goDown();
      // The row goes in before its children's, so that they name it as their parent. A "."
      // folder at the top that lists nothing is left out: nothing is listed when the walk
      // cannot go down, or when the element cap stops it at once.
      const bool empty = !down || walk.written >= kMaxElements;
      if (level == 0 && empty && name == ".") {
        if (down) {
          // Nothing is written below; the walk still logs the cap and sees a cancel.
          int64_t none = 0;
          const bool ok = recurseMapIterator(it, level + 1, record.fs_id, walk, none);
          it.goUp();
          if (!ok) return false;
        }
        continue;
      }
      int rc = db_.write_node(name, record, {});
      if (rc == 0) rc = writeStreams_(streams);
      if (rc != 0) {
        if (down) it.goUp();
        log_error("%s: Can't write node \"%s\": %d", "tl::FileSystemNtfs::recurseMapIterator",
                  log_name(name).c_str(), rc);
        return false;
      }
      if (down) {
        int64_t children = 0;
        const std::string outer = std::exchange(walk.path, folderPath);
        const bool ok = recurseMapIterator(it, level + 1, record.fs_id, walk, children, db_.last_row_id());
        walk.path = outer;
        it.goUp();
        if (!ok) return false;
      }
      continue;
    }
    std::vector<MediaExtent> extents;
    try {
      extents = it.fileExtents();
    } catch (const InterruptedException&) {
      throw;
    } catch (const std::exception& e) {
      log_warning("%s: no extents for \"%s\": %s", "tl::FileSystemNtfs::recurseMapIterator",
                  log_name(it.name()).c_str(), e.what());
    }
    int rc = db_.write_node(it.name(), record, std::move(extents));
    reportFileLosses(walk, it.address(), walk.path + "/" + it.name());
    if (rc == 0 && walk.map) rc = writeStreams_(streamsOf_(it, *walk.map));
    if (rc != 0) {
      log_error("%s: Can't write node \"%s\": %d", "tl::FileSystemNtfs::recurseMapIterator",
                log_name(it.name()).c_str(), rc);
      return false;
    }
  } while (it.next());
  return true;
}

void FileSystemNtfs::nameUnreadIndex(const Walk& walk, int64_t address, const std::string& path) {
  if (!walk.map || address < 0) return;
  const auto unread = walk.map->unreadIndexes().find(static_cast<uint64_t>(address));
  if (unread == walk.map->unreadIndexes().end()) return;
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) / std::max<uint64_t>(walk.sectorSize, 1);
  for (const auto& [lba, sectors] : unread->second)
    if (lba < limit && sectors < limit - lba)
      fs_name_structure(engine_error::kUnreadServedOtherwise, "NTFS", "the index of folder \"" + log_name(path) + "\"",
                        static_cast<int64_t>(lba * walk.sectorSize), static_cast<int64_t>(sectors * walk.sectorSize),
                        "its files are listed from their own file records, nothing lost");
}

void FileSystemNtfs::reportFileLosses(const Walk& walk, int64_t address, const std::string& path) {
  if (!walk.map) return;
  const uint64_t ss = std::max<uint64_t>(walk.sectorSize, 1);
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) / ss;
  const std::string file = "\"" + log_name(path) + "\"";
  for (const tree::NTFSMapImpl::FileLoss& loss : walk.map->fileLosses(address)) {
    // Where it lies: the first sector the drive failed in it, to the end of its run.
    uint64_t at = UINT64_MAX, end = 0;
    bool known = false;
    for (const auto& [lba, sectors] : loss.where) {
      if (lba >= limit || sectors >= limit - lba) continue;
      const uint64_t failed = firstFailedByte(walk.media, lba * ss, sectors * ss, ss);
      const bool bad = fs_range_unreadable(walk.media, static_cast<int64_t>(failed), static_cast<int64_t>(ss));
      if (at == UINT64_MAX || (bad && !known)) {
        at = failed;
        end = (lba + sectors) * ss;
        known = bad;
      }
    }
    if (at == UINT64_MAX) continue;  // nowhere on the medium: damage, not a failed read
    std::string bytes;
    for (const auto& [first, stop] : loss.bytes)
      bytes += (bytes.empty() ? "" : ", ") + std::to_string(first) + " to " + std::to_string(stop - 1);
    const std::string holder = loss.record == UINT64_MAX ? "extension records the MFT does not give"
                                                         : "MFT record " + std::to_string(loss.record);
    if (loss.record == UINT64_MAX && bytes.empty()) {
      fs_report_served("NTFS", "the attribute list of " + file, static_cast<int64_t>(at),
                       static_cast<int64_t>(end - at), "its extension records were found in the MFT by their base record");
      continue;
    }
    const std::string what = loss.record == UINT64_MAX ? "the attribute list of " + file
                                                       : "MFT record " + std::to_string(loss.record) +
                                                             (loss.own ? " (the record of " : " (an extension record of ") +
                                                             file + ")";
    const std::string consequence = bytes.empty() ? "it held none of the file's data, nothing of it lost"
                                                  : "bytes " + bytes + " of " + file + " (held by " + holder +
                                                        ") are lost, the rest of the file is kept";
    fs_report_unreadable(engine_error::kNtfsRecordUnreadable, "NTFS", what, static_cast<int64_t>(at),
                         static_cast<int64_t>(end - at), false, consequence.c_str());
  }
}

std::vector<tree::NTFSMapImpl::Stream> FileSystemNtfs::streamsOf_(tree::MapIterator& it, tree::NTFSMapImpl& map) {
  const tree::Position p = it.position();
  tree::Node* node = map.getNode(p.key);
  if (!node || p.elem >= node->elemCount()) return {};
  try {
    return map.streams(node->elem(p.elem));
  } catch (const InterruptedException&) {
    throw;
  } catch (const std::exception& e) {
    log_warning("%s: no streams for \"%s\": %s", "tl::FileSystemNtfs::writeStreams", log_name(it.name()).c_str(),
                e.what());
    return {};
  }
}

int FileSystemNtfs::writeStreams_(const std::vector<tree::NTFSMapImpl::Stream>& streams) {
  if (streams.empty()) return 0;
  const int64_t keynum = db_.last_row_id();
  int index = 0;
  for (const tree::NTFSMapImpl::Stream& s : streams) {
    const int rc = db_.add_stream(keynum, index++, s.name, static_cast<int64_t>(s.size), s.extents);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- Module ----

void FileModuleNtfs::scan_begin() {
  FilModule* record = filModule();
  if (!record || !record->scan || record->scan->scan_type != SCAN_TYPE_DEEP) return;
  fs_new_of_type(record->scan, fs_type());
  Media* media = scx_get_media(record->scan);
  if (FileSystemNtfs* fs = ownFileSystem(); fs && media) fs->newDeepScan(media);
}

void FileModuleNtfs::match_run(const uint8_t* data, int32_t length, int64_t position) {
  if (!isEnabled() || length <= 0) return;
  FilModule* record = filModule();
  Media* media = record && record->scan ? scx_get_media(record->scan) : nullptr;
  if (FileSystemNtfs* fs = ownFileSystem(); fs && media)
    fs->detectStart(media, data, static_cast<uint32_t>(length), position);
}

}  // namespace tl

bool ntfs_init() {
  if (!fs_module_register(new tl::FileModuleNtfs())) throw std::runtime_error("ntfs_init");
  return true;
}
