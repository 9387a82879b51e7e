#pragma once
// The FAT12/16/32 scanner: finds the FAT volumes of a medium (one per partition-table entry,
// or the whole medium), writes each below a synthetic root folder and a folder per volume
// into its catalog FatDB, and parses volumes whose boot sectors a deep scan found anywhere.
// It lists live entries only. A folder or a file's chain that cannot be read (the medium
// ends before it, or the read fails) is logged by its path and recorded in the engine error
// list, so the scan ends "with some errors" instead of listing the folder short in silence.
// A folder sector that cannot be read costs only the entries it holds: the rest of the
// folder, and every subfolder still named, is listed. When a volume lost entries so, the
// folders whose own entries were lost are looked for among the FAT's chains (a chain that
// nothing listed names, whose first sector begins with "." and ".."): each is listed, named
// "Orphans Folder.<cluster>", in the folder its ".." names when that one is listed (or is the
// root), else in an "Orphans Folder" of the volume.
//
// A deep scan reads a volume's structures past its read-ahead reader, which would hand out a
// failed chunk zero-filled as if read, and also opens the volumes a quick scan finds (the
// medium's start, each partition's), so that it lists at least what the quick scan lists
// even where a bad sector kept the matching from seeing a boot sector.
//
// Row ids: directories are numbered from their first cluster within a volume's own range
// (2 + volume index x 300,000,000 + cluster), so children find their parent when the
// catalog is finished. Files are numbered from a counter of their own far above every
// directory id: two files without clusters, or a file sharing its first cluster with a
// directory (a cross-linked volume), never get one id, so no row can take another's
// children.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/filesystems/fat/fat_volume.h"
#include "backend/filesystems/file_system.h"
#include "backend/filesystems/scanner_catalog.h"

namespace tl {

class FileModuleFat;

class FatDB : public ScannerCatDB {
public:
  explicit FatDB(FsContext* fs)
      : ScannerCatDB(fs, "FatDB",
                     {"date_created", "date_modified", "hidden", "deleted", "num_data_exts"}) {}
};

class FileSystemFat : public FileSystemCatDB {
public:
  static constexpr int64_t kVolumeIdRange = 300000000;
  // File rows: far above every directory id of any volume.
  static constexpr int64_t kFileIdBase = int64_t{1} << 48;

  FileSystemFat(FsContext* fs, FileModule* module);

  const char* name() override;
  int quick_scan(Media* media) override;
  int volume_name(Media* media, char* buffer, size_t size) override;
  bool detect(Media* media) override;
  bool verify(Media* media) override;
  CatDB* db() override { return &db_; }

  bool acceptBootSector(const uint8_t* sector, size_t size);
  // 0 when the primary boot sector passes, 1 when only the backup six sectors later does,
  // -1 otherwise.
  int checkVolumeAt(Media* media, int64_t position);
  int scanVolumes(Media* media, bool createRows, norvale::u8string* volumeName);
  // bootOffset: where in the volume its boot sector is read (0, or the backup's place).
  int process_catalog(Media* media, int64_t base, bool wholeMedia, bool createRows,
                      norvale::u8string* volumeName, uint64_t bootOffset = 0);
  // The deep scan's span: the medium positioned at a candidate boot sector. 0, or 2 when
  // nothing was added (or the volume there was read already).
  int parseSpan(Media* media, int64_t spanStart);
  // A deep scan's end: the volumes a quick scan finds that no span opened.
  int postprocess() override;

  uint32_t volumeIndex() const { return volumeIndex_; }

private:
  static bool onEntry(NV::Fat* parser, const FatDirEntry& entry, const FatDirEntry* parent,
                      void* context);
  int write_entry(const std::string& name, const FatDirEntry& entry, int64_t parentId,
                  const std::vector<FatExtent>* extents);
  int64_t parentIdOf(const FatDirEntry* parent) const {
    return parent ? dirId(parent->first_cluster) : volumeFsId_;
  }
  // Logs and records what a walk or chain of the volume could not read: unread, and what the
  // line names up to end (a place in the volume past unread's own bytes, when more of them
  // went unread).
  void reportUnread(int code, const char* what, const std::string& path, const FatUnread& unread,
                    const char* consequence, uint64_t end = 0);
  // Reports what the walk of a folder (path; "root folder" or "folder" as what) could not
  // read, and notes the folder when entries of it were lost.
  void reportWalk(const char* what, const std::string& path, uint32_t cluster, const FatDirUnread& unread);
  // Walks a folder's subtree below the folder row already written.
  void walkFolder(NV::Fat* parser, const FatDirEntry& entry, const std::string& path, int depth);
  // Lists the folders whose entries were lost and that the FAT's chains still lead to.
  void findLostFolders(NV::Fat* parser);
  // Once the volume is read: names its failed reads that something else served (a FAT sector
  // from another copy, the boot sector from its backup at bootOffset) or that no copy gave,
  // and the structures it did not need (the FAT copies it did not read, the reserved
  // sectors), for the scan's end to name where they turn out unreadable.
  void reportVolumeReads(const NV::Fat& parser, uint64_t bootOffset);
  // The volume's "Orphans Folder", written on first need.
  int64_t orphansFolderId();
  // Reads [position, position + count) of the medium for the volume's structures: past a
  // deep scan's read-ahead reader.
  bool readStructure(Media* media, int64_t position, uint8_t* out, int32_t count);
  int64_t dirId(uint32_t cluster) const {
    return 2 + int64_t{volumeIndex_} * kVolumeIdRange + cluster;
  }

  FileModule* module_;
  FatDB db_;
  FatBootParams params_;
  int64_t base_ = 0;
  Media* media_ = nullptr;       // the medium of the volume being read
  std::string volumePath_;       // "/" and the volume folder's name, for the log
  uint64_t rowsWritten_ = 0;     // rows of the volume being read
  std::unordered_set<uint32_t> visited_;
  // First clusters of the volume's listed files, one flag per cluster (what the search for
  // lost folders need not look at).
  std::vector<bool> listedFiles_;
  // Folders of the volume that lost entries to unreadable sectors, by first cluster (0 for
  // a FAT12/16 root), with their paths for the log.
  std::unordered_map<uint32_t, std::string> lossFolders_;
  bool readFailed_ = false;       // a directory sector's read failed (not the medium's end)
  // checkVolumeAt found the primary boot sector unreadable (its read failed on sectors the
  // medium could not give), not merely no boot sector.
  bool primaryBootUnread_ = false;
  int64_t orphansId_ = 0;         // the volume's "Orphans Folder" row, 0 until written
  // Volume starts (medium offsets) a deep scan has read.
  std::unordered_set<int64_t> deepVolumes_;
  uint32_t volumeIndex_ = 0;
  int64_t volumeFsId_ = 0;
  int64_t nextFileId_ = kFileIdBase;
};

class FileModuleFat : public FSFileModule<FileSystemFat> {
public:
  static const char* displayName() { return "FAT"; }
  uint32_t fm_id() override { return fm_code("fat "); }
  void load_settings() override { loadEnabledSetting(displayName()); }
  void scan_begin() override;
  uint8_t match_block(const uint8_t* data, int length, int64_t position) override;
  fil_start_filter_fn start_filter() override;
  int parse(Media* media, span* current) override;
  int32_t fs_type() override { return FS_TYPE_FAT; }

private:
  FatBootParams params_;
};

}  // namespace tl
