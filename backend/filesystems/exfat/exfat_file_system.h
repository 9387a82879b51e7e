#pragma once
// The exFAT scanner. It collects the positions of exFAT boot sectors (at the start of the
// medium and of every partition in a quick scan, at every block of a deep scan); when the
// scan ends it opens each candidate as a volume and writes a volume folder and the volume's
// tree into its catalog ExfatDB, deleted file sets included (marked deleted, and everything
// below a deleted directory too). A file's clusters come from its FAT chain, from
// consecutive clusters when it has no usable chain, and, for a deleted camera clip, from a
// walk of the clip's atoms over free clusters. A chain that stops at a FAT sector that cannot
// be read gives only the clusters it reached (never the consecutive guess, which would hold
// other files' bytes): the file is listed at its size over them and recovered as incomplete,
// and the sector is named by the entries it held. The FAT, the allocation bitmap, the up-case
// table and the root folder are named for the scan's end, so a failed read there is named by
// what it held.
//
// Names keep every UTF-16 unit (surrogate pairs included) and are stored as UTF-8. A
// directory is read over all of its clusters. Everything read is bounded: cluster numbers
// are range-checked, chains end after the volume's cluster count, directories nest at most
// 1000 levels deep. A folder's piece of 512 bytes that cannot be read costs only the entries
// it holds (logged with their count and recorded in the error list, so the scan ends "with
// some errors"): the rest of the folder and its subfolders are listed, and a root that lost
// its label or bitmap entry so is still a volume. A folder whose own file set was lost so is
// looked for among the used clusters nothing listed claims (one that begins with a file set
// whose checksum holds) and listed, with its tree, as "Orphans Folder.<cluster>" in an
// "Orphans Folder" of the volume. A deep scan reads the structures past its
// read-ahead reader (which hands a failed chunk out zero-filled) and also opens the volumes
// a quick scan finds. A file whose stated size is more than the cluster heap holds (2^63 and
// more among them) is listed at what its cluster chain holds (its valid data length when
// that fits), logged and recorded in the error list as well.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/filesystems/file_system.h"
#include "backend/filesystems/scanner_catalog.h"
#include "backend/media/media_reader.h"

struct ExfatBootParams {
  uint64_t bytes_per_sector = 0;
  uint64_t heap_offset = 0;  // bytes from the volume start
  uint64_t bytes_per_cluster = 0;
  uint64_t cluster_count = 0;
  uint64_t fat_offset = 0;   // sectors
  uint64_t fat_length = 0;   // sectors
  uint32_t root_cluster = 0;
};

bool checkExfatBootSector(const uint8_t* sector, size_t size, ExfatBootParams* out);

// One decoded file set.
struct ExfatDirEntry {
  bool directory = false;
  std::string name;  // UTF-8
  uint64_t length = 0;
  uint64_t valid_length = 0;  // the bytes written; the rest of length reads as zeros
  uint32_t first_cluster = 0;
  bool no_fat_chain = false;
  bool deleted = false;
  int64_t modified = 0;
  bool hidden = false;
  // Its File and Stream entries were read but a name entry lay in a piece that could not
  // be read: name is empty, and the set is listed under a made-up name.
  bool name_lost = false;
};

// One volume on a medium.
class ExfatVolume {
public:
  bool open(Media* media, uint64_t offset);
  // The root directory's label (empty when none); false without both a label entry and an
  // allocation-bitmap entry, or when the FAT's first entries are wrong.
  bool readRoot(std::string* label);

  bool isValidCluster(uint64_t c) const { return c >= 2 && c - 2 < params.cluster_count; }
  uint64_t clusterOffset(uint64_t c) const {
    return offset + params.heap_offset + (c - 2) * params.bytes_per_cluster;
  }
  // The 32-bit FAT entry of a cluster (one 512-byte piece of the FAT cached).
  bool fatEntry(uint32_t cluster, uint32_t* value);
  // The medium's byte where the 512-byte piece of the FAT that holds the cluster's entry begins.
  uint64_t fatPiecePosition(uint32_t cluster) const {
    return params.fat_offset * params.bytes_per_sector + uint64_t{cluster / 128} * 512 + offset;
  }
  // The clusters of a chain of the given length: false when it breaks or ends too early. A
  // FAT entry that cannot be read stops the chain with the clusters known so far in *out and
  // the position of its piece of the FAT in *unreadFat (left alone otherwise); true when it
  // was the entry of the last cluster, all of whose clusters are then known.
  bool collect(uint32_t first, uint64_t length, std::vector<uint32_t>* out, uint64_t* unreadFat = nullptr);
  std::vector<uint32_t> contiguous(uint32_t first, uint64_t length) const;
  // The clusters of the chain from first up to its end mark, a cluster outside the heap, a
  // cluster met before or an unreadable FAT entry (empty when first is not a heap cluster;
  // the piece of the FAT that could not be read goes to *unreadFat).
  std::vector<uint32_t> chainToEnd(uint32_t first, uint64_t* unreadFat = nullptr);
  // Bytes of the cluster heap.
  uint64_t heapBytes() const { return params.cluster_count * params.bytes_per_cluster; }
  // The same clusters as extents on the medium, without listing them one by one.
  std::vector<MediaExtent> contiguousExtents(uint32_t first, uint64_t length) const;
  // The clusters of a directory: its chain up to an end mark (the root), or of its length.
  // A chain that breaks is taken as consecutive clusters, but one that stops at a FAT entry
  // that cannot be read keeps the clusters known (the piece of the FAT goes to *unreadFat).
  std::vector<uint32_t> directoryClusters(uint32_t first, uint64_t length, bool noFatChain,
                                          bool root, uint64_t* unreadFat = nullptr);
  // Every file set of the directory; in root mode also the label and bitmap entries. False
  // when a piece of 512 bytes of it could not be read: that piece's entries (and a set it
  // tears) are lost, the rest is delivered; the medium's byte where the first such piece
  // begins goes to *unreadAt, how many pieces failed to *unreadPieces.
  bool parseDirectory(const std::vector<uint32_t>& clusters, std::vector<ExfatDirEntry>* out,
                      bool rootMode, uint64_t* unreadAt = nullptr, uint32_t* unreadPieces = nullptr);
  // 512 bytes of the medium at position; a piece whose read failed once is not asked of
  // the medium again.
  bool readPiece(uint64_t position, uint8_t* out);

  MediaReaderPtr reader;
  uint64_t offset = 0;
  ExfatBootParams params;
  bool label_found = false;
  std::string label;
  bool bitmap_found = false;
  uint32_t bitmap_cluster = 0;
  uint64_t bitmap_length = 0;
  // The up-case table's entry in the root (0 when none was read).
  uint32_t upcase_cluster = 0;
  uint64_t upcase_length = 0;

private:
  uint8_t fatPiece_[512] = {};
  int64_t fatPieceIndex_ = -1;
  std::unordered_set<uint64_t> failedPieces_;
};

namespace tl {

class ExfatDB : public ScannerCatDB {
public:
  explicit ExfatDB(FsContext* fs)
      : ScannerCatDB(fs, "ExfatDB", {"date_created", "date_modified", "flags", "num_data_exts"}) {}
};

class FileSystemExfat : public FileSystemCatDB {
public:
  FileSystemExfat(FsContext* fs, FileModule* module);

  const char* name() override;
  int quick_scan(Media* media) override;
  int postprocess() override;
  int volume_name(Media* media, char* buffer, size_t size) override;
  bool detect(Media* media) override;
  bool verify(Media* media) override;
  CatDB* db() override { return &db_; }

  void beginDeepScan(Media* media);
  // Records the block's position when it is an exFAT boot sector.
  void match_block(const uint8_t* block, int size, int64_t position);
  const std::vector<uint64_t>& candidates() const { return candidates_; }
  int volumesWritten() const { return volumesWritten_; }

private:
  void addCandidateAt(MediaReader& reader, uint64_t position);
  // The medium's start and each partition's, where a quick scan looks.
  void addQuickCandidates(Media* media);

  FileModule* module_;
  ExfatDB db_;
  Media* media_ = nullptr;
  std::vector<uint64_t> candidates_;
  bool deepScan_ = false;
  int volumesWritten_ = 0;
};

class FileModuleExfat : public FSFileModule<FileSystemExfat> {
public:
  static const char* displayName() { return "exFAT"; }
  uint32_t fm_id() override { return fm_code("exft"); }
  void load_settings() override { loadEnabledSetting(displayName()); }
  void scan_begin() override;
  uint8_t match_block(const uint8_t* data, int length, int64_t position) override;
  fil_start_filter_fn start_filter() override;
  int32_t fs_type() override { return FS_TYPE_EXFAT; }
};

}  // namespace tl
