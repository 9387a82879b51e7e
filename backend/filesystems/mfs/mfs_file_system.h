#pragma once
// The Macintosh File System scanner: the flat file system of early Macintosh floppies.
// NV::Mfs reads the master directory block (MDB) at byte 1024, the allocation-block map
// that follows it and the packed file directory; FileSystemMfs writes one volume below a
// synthetic root folder into its catalog MfsDB: a volume folder and one row per live file
// with both forks, its dates and its Finder type and creator.
//
// Names are Mac OS Roman, converted through the project's own tables. Every field is
// bounded: a name that would run past its directory sector is cut at the sector's end, a
// volume name at its 27 bytes, and a block-map chain longer than the volume has blocks
// ends with a warning. A directory that cannot be read to its last file (the medium ends
// before it, or a read fails) is logged and recorded in the engine error list, so the scan
// completes "with some errors" with the files read before it (none, when its first sectors
// are all it had: the volume is still listed).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/filesystems/file_system.h"
#include "backend/filesystems/scanner_catalog.h"
#include "common/byte_stream.h"

struct MfsFileEntry {
  std::string name;  // UTF-8
  uint32_t number = 0;
  uint32_t data_length = 0;
  uint16_t data_block = 0;
  uint32_t rsrc_length = 0;
  uint16_t rsrc_block = 0;
  int64_t created = 0;
  int64_t modified = 0;
  uint32_t type = 0;
  uint32_t creator = 0;
};

// Directory sectors that could not be read: from the byte offset at, count sectors; pastEnd
// when they lie beyond the medium.
struct MfsUnreadSectors {
  uint64_t at = 0;
  uint32_t count = 0;
  bool pastEnd = false;
};

struct MfsExtent {
  uint64_t offset = 0;
  uint64_t length = 0;
};

namespace NV {

class Mfs {
public:
  explicit Mfs(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  bool parseMDB();
  // The live files of the directory, at most the count the MDB gives. No entry crosses a
  // sector, so a directory sector that cannot be read costs only the entries it holds: it
  // goes to *unread (the sector's offset; runs of neighbours as one item with its count) and
  // the list goes on with the next sector. A sector beyond the medium ends the list.
  std::vector<MfsFileEntry> entries(std::vector<MfsUnreadSectors>* unread = nullptr);
  std::string volumeName() const;
  // A fork as extents of the medium, described a block at a time (a damaged block size of
  // gigabytes costs no step per sector) and ending where the medium does: the rest of a
  // length the medium cannot hold is not there to read.
  std::vector<MfsExtent> forkExtents(const MfsFileEntry& entry, int fork);
  std::vector<MfsExtent> blockChainExtents(uint32_t first, uint32_t length);

  uint16_t fileCount() const { return files_; }
  // The first sector of the file directory.
  uint16_t directoryStart() const { return dirStart_; }
  uint16_t blockCount() const { return blocks_; }
  uint32_t blockSize() const { return blockSize_; }

private:
  bool loadMap();
  // The map entry of a block; 0 when it lies outside the map.
  uint32_t mapEntry(uint32_t block) const;

  std::shared_ptr<ByteStream> stream_;
  uint8_t mdb_[512] = {};
  uint16_t files_ = 0;
  uint16_t dirStart_ = 0;
  uint16_t dirLength_ = 0;
  uint16_t blocks_ = 0;
  uint32_t blockSize_ = 0;
  uint8_t map_[1024] = {};  // the MDB and its map, read on first use
  bool mapLoaded_ = false;
};

}  // namespace NV

namespace tl {

class MfsDB : public ScannerCatDB {
public:
  explicit MfsDB(FsContext* fs)
      : ScannerCatDB(fs, "MfsDB",
                     {"rsrc_size", "date_created", "date_modified", "hfs_type", "hfs_creator",
                      "num_data_exts", "num_rsrc_exts"}) {}
};

class FileSystemMfs : public FileSystemCatDB {
public:
  // File rows are numbered apart from the folders: a file numbered 2 or 3 (or two entries
  // with one number) must not take the volume folder's children.
  static constexpr int64_t kFileIdBase = int64_t{1} << 48;

  FileSystemMfs(FsContext* fs, FileModule* module);

  const char* name() override;
  int quick_scan(Media* media) override;
  int postprocess() override { return 0; }
  int volume_name(Media* media, char* buffer, size_t size) override;
  bool detect(Media* media) override;
  bool verify(Media* media) override;
  CatDB* db() override { return &db_; }

  int write_entries(NV::Mfs& parser);

private:
  FileModule* module_;
  MfsDB db_;
};

class FileModuleMfs : public FileModule {
public:
  static const char* displayName() { return "MFS"; }
  uint32_t fm_id() override { return fm_code("mfs "); }
  void load_settings() override { loadEnabledSetting(displayName()); }
  int32_t fs_type() override { return FS_TYPE_MFS; }
  FileSystem* create_filesystem(FsContext* fs) override {
    return new (std::nothrow) FileSystemMfs(fs, this);
  }
  // Its volumes are found by the quick scan: no block of a deep scan starts one (the module
  // has no block test), so the deep scan offers it none.
  fil_start_filter_fn start_filter() override {
    return [](int, uint8_t allowed[256]) { std::memset(allowed, 0, 256); };
  }
};

}  // namespace tl
