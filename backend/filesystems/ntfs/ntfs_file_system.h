#pragma once
// The NTFS scanner. It reads no NTFS structure itself: it feeds candidate sectors (boot
// sectors, the first MFT records and their mirror, partition tables) to the tree
// rebuilder's sector scanner, lets the rebuilder find the volumes, lay out the disk and
// rebuild each NTFS volume's directory tree, then walks every tree with a map iterator and
// writes one catalog row per element below the synthetic root and a "Partition <i>" folder.
//
// The quick scan seeds the scanner with the metadata of the volumes at the start of the
// medium and at every partition start (a volume whose first sector is damaged is found
// through the backup boot sector at its end); the deep scan seeds it with every block it
// reads and builds the trees when it ends. Either way the trees are built from reads of the
// medium's own file record, never from the deep scan's read-ahead buffers (where a failed
// read is zeros), so that a bad sector costs the file records it holds, reported, and no more.
//
// Nothing the rebuilder throws ever crosses a callback of the scan store: cancellation
// (InterruptedException) becomes -5, every other exception a logged -1. Every walk is
// bounded: depth 1000, a total element count, and a folder reached a second time (a folder
// loop, or one record listed by two folders) is written but not entered again.
//
// Data keep the rebuilder's extent kinds (resident, compressed, sparse): the catalog stores
// extents as their raw words, and recovery reads them back through the extent reader. The
// alternate data streams of files and folders are rows of the catalog's table streams, with
// their extents; recovery keeps them as `user.` attributes or, where the destination refuses
// one (any over 64 KiB), as a file "NAME:STREAM" of its bytes beside the file or folder.
//
// No record is read twice: the rebuilder reads file records ahead in chunks and keeps the
// extents of every file its analysis read, so the walk that writes the rows reads few
// records again; the quick scan reads folder indexes at their size straight from a plain
// source file, past the file's window. The catalog is opened by the walk at its first row,
// so a scan that met no volume keeps no catalog (an empty listing to its readers).
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The rebuilder's headers come before any that bring in Qt (whose "slots" macro they would
// trip over).
#include "backend/filesystems/ntfs/frtree/create_map.h"
#include "backend/filesystems/ntfs/frtree/disk_layout.h"
#include "backend/filesystems/ntfs/frtree/driver.h"
#include "backend/filesystems/ntfs/frtree/fs_collection.h"
#include "backend/filesystems/ntfs/frtree/interface_callback.h"
#include "backend/filesystems/ntfs/frtree/map_iterator.h"
#include "backend/filesystems/ntfs/frtree/ntfs_drive.h"
#include "backend/filesystems/ntfs/frtree/ntfs_map.h"
#include "backend/filesystems/ntfs/frtree/sector_scanner.h"
#include "backend/filesystems/ntfs/frtree/volume_params.h"
#include "backend/filesystems/file_system.h"
#include "backend/filesystems/scanner_catalog.h"

namespace tl {

class FileModuleNtfs;

// The rebuilder's window on the user: messages go to the log and the progress message, and
// every long step gets a callback that turns the user's cancel request into
// InterruptedException (once per callback).
class Interface : public FrTreeInterface {
public:
  int showMessage(int32_t kind, const std::string& text) override;
  std::unique_ptr<InterfaceCallback> createInterfaceCallback(const std::string& title) override;
  const std::vector<std::string>& messages() const { return messages_; }

private:
  std::vector<std::string> messages_;
};

class TextProgressBoxIC : public InterfaceCallback {
public:
  void checkInterrupted() override;

private:
  bool interrupted_ = false;
};

// What the rebuilder works on for one analysis.
class NtfsAnalyzer {
public:
  NtfsAnalyzer(FrTreeInterface* frTreeInterface, std::shared_ptr<dt::Driver> driver);

  FoundSectors& found() { return found_; }
  dt::Driver& driver();
  const std::shared_ptr<dt::Driver>& sharedDriver() const { return driver_; }
  void setAnalyzeFats(bool on) { analyzeFats_ = on; }

  // One sector at lba parsed as an NTFS boot sector of a volume starting there.
  bool checkBoot(uint64_t lba, NTFS_FS_PARAMS& out);
  // The backup boot sector in the last sector of [first, last]: the volume it describes
  // ends just before it.
  bool checkBackupBoot(uint64_t last, NTFS_FS_PARAMS& out);
  // Feeds the volume's boot sectors and first MFT and mirror records to the sector scanner.
  void scanMetadata(uint64_t lba, const NTFS_FS_PARAMS& params);
  // The volumes the found sectors describe, in layout order.
  void buildCollection();
  const std::vector<FSInfo>& volumes() const { return layout_.entries(); }
  // The tree of one volume of the layout, or none.
  std::shared_ptr<tree::Map> analyze(const FSInfo& entry, std::string& rootName);
  // The volume's label (the name in its $Volume record, read through the MFT or its
  // mirror), up to its first NUL; empty when it has none or it cannot be read.
  std::string label(const FSInfo& entry);

private:
  FrTreeInterface* interface_;
  bool analyzeFats_ = true;
  std::shared_ptr<dt::Driver> driver_;
  FoundSectors found_;
  FSCollection searched_;
  DiskLayout layout_;
};

// A node row of the walk.
struct NtfsNodeRecord {
  int64_t fs_id = 0;
  int64_t fs_pid = 0;
  int64_t pid = 0;  // the parent's row when it is known, else 0
  bool is_dir = false;
  int64_t data_size = 0;
  int64_t date_created = 0;
  int64_t date_modified = 0;
  bool hidden = false;
  bool deleted = false;
};

class NtfsDB : public ScannerCatDB {
public:
  explicit NtfsDB(FsContext* fs)
      : ScannerCatDB(fs, "NtfsDB", {"date_created", "date_modified", "flags", "num_data_exts"}) {}
  int write_node(const std::string& name, const NtfsNodeRecord& record,
                 std::vector<MediaExtent> extents);
};

class FileSystemNtfs : public FileSystemCatDB {
public:
  // Walk limits: levels below a volume's root, and elements per volume.
  static constexpr int kMaxLevel = 1000;
  static constexpr int64_t kMaxElements = 20'000'000;
  // Rows written between two progress reports of the walk.
  static constexpr int64_t kProgressStride = 1024;

  FileSystemNtfs(FsContext* fs, FileModule* module);
  ~FileSystemNtfs() override;

  const char* name() override;
  int quick_scan(Media* media) override;
  int postprocess() override;
  int volume_name(Media* media, char* buffer, size_t size) override;
  bool detect(Media* media) override;
  bool verify(Media* media) override;
  CatDB* db() override { return &db_; }

  // Deep scan: the analysis and its sector scanner, then every read (whole sectors; a
  // shorter tail is not scanned).
  void newDeepScan(Media* media);
  void detectStart(Media* media, const uint8_t* data, uint32_t length, int64_t position);
  // Builds and writes the trees of every NTFS volume found; true when something was written.
  // Throws InterruptedException when the user cancels.
  bool analyzeFinish(bool reportProgress);

  const Interface& frontEnd() const { return interface_; }

  // One volume's walk: the next free fs_id, the rows written, the folders entered.
  struct Walk {
    int64_t nextFsId = 0;
    int64_t written = 0;
    bool capped = false;  // the element cap was reached (logged once)
    std::set<int64_t> enteredFolders;
    tree::NTFSMapImpl* map = nullptr;  // the volume's map, for its alternate data streams
    std::function<void()> progress = [] {};
    // The path of the folder being walked ("/" and the volume's name first), and the size of
    // a sector of the medium: where a folder whose index could not be read is named.
    std::string path;
    uint64_t sectorSize = 512;
    // The scanned medium: where a line names a failed read, the sector the drive failed.
    Media* media = nullptr;
  };
  // Names the index allocation of the folder at path, whose index the drive failed: the
  // scan's end names its unreadable stretches by it (its files are listed from their
  // records).
  static void nameUnreadIndex(const Walk& walk, int64_t address, const std::string& path);
  // Names what the file at path lost through its own records that could not be read (an
  // extension record, its attribute list): the bytes they held, by the record that held
  // them; a list whose extension records were all found costs nothing, and is named so.
  static void reportFileLosses(const Walk& walk, int64_t address, const std::string& path);
  // Writes the element under the iterator and the ones after it below parentFsId, each
  // folder before its subtree; parentRow is the parent's row when it is known (0: the
  // catalog resolves it from parentFsId when it is finished). False when cancelled or a row
  // cannot be written.
  bool recurseMapIterator(tree::MapIterator& it, int level, int64_t parentFsId, Walk& walk,
                          int64_t& counter, int64_t parentRow = 0);

private:
  // exactReads: the quick scan's reader, which reads large requests at their size.
  NtfsAnalyzer* newAnalyzer_(Media* media, bool exactReads);

  // The alternate data streams of the element the iterator is at (a file's or a folder's);
  // none when they cannot be read (logged).
  std::vector<tree::NTFSMapImpl::Stream> streamsOf_(tree::MapIterator& it, tree::NTFSMapImpl& map);
  // The streams, on the row just written.
  int writeStreams_(const std::vector<tree::NTFSMapImpl::Stream>& streams);

  FileModule* module_;
  NtfsDB db_;
  Interface interface_;
  std::unique_ptr<NtfsAnalyzer> analyzer_;
  std::unique_ptr<ScScanner> deepScanner_;
  uint64_t deepSectorSize_ = 512;
};

class FileModuleNtfs : public FSFileModule<FileSystemNtfs> {
public:
  static const char* displayName() { return "NTFS"; }
  uint32_t fm_id() override { return fm_code("ntfs"); }
  void load_settings() override { loadEnabledSetting(displayName()); }
  void scan_begin() override;
  // The sector scan looks at every sector: it takes each read whole.
  bool takes_runs() override { return true; }
  void match_run(const uint8_t* data, int32_t length, int64_t position) override;
  int32_t fs_type() override { return FS_TYPE_NTFS; }
};

}  // namespace tl
