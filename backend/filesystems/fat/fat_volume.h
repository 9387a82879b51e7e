#pragma once
// NV::Fat: one FAT12, FAT16 or FAT32 volume read through a byte stream whose offset 0 is
// the volume's start. It checks and decodes the boot sector, chooses the FAT copy to follow
// chains in (the first while it is usable, else the mirror: fat_copy_choice), walks
// directories entry by entry (short names, long names, labels) and turns a file's chain
// into extents. It keeps no tree and never writes: every decoded entry goes to a callback.
// Boot-sector fields, directory entries and FAT entries are read through fat_format, the
// readers the tree rebuilder's FAT side shares.
//
// Everything it reads is untrusted. Cluster numbers are range-checked before use, every
// chain walk is bounded by the volume's cluster count (a cycle or an over-long chain ends
// with a warning), and FAT sectors are read through a small cache so that a long file
// costs sequential reads of the FAT rather than one read per cluster. A FAT sector that
// cannot be read is taken from another copy; one that no copy gives leaves its entries
// unread, and only those. A directory sector that cannot be read costs only its own entries:
// the walk goes on with the next sector and the rest of the chain, and a sector that failed
// once is not asked of the medium again. For a volume that lost entries so, the folders
// whose entries were lost can be found again from the FAT (chainHeads, folderStart).
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/filesystems/fat/fat_copy_choice.h"
#include "backend/filesystems/fat/fat_format.h"
#include "common/byte_stream.h"
#include "common/u8string.h"

struct FatBootParams {
  uint32_t bytes_per_sector = 0;
  uint16_t sectors_per_cluster = 0;
  uint16_t reserved_sectors = 0;
  uint8_t num_fats = 0;
  uint16_t root_entries = 0;
  uint8_t media = 0;
  uint32_t sectors_per_fat = 0;
  uint32_t total_sectors = 0;
  uint32_t root_cluster = 0;
  char label[12] = {};
  uint32_t first_data_sector = 0;
  uint32_t cluster_count = 0;
  uint32_t root_offset = 0;  // FAT12/16: byte offset of the root area
  FatType type = FAT_TYPE_12;
  uint32_t bytes_per_cluster = 0;
};

enum FatDirEntryKind : int {
  FAT_ENTRY_FREE = 0,
  FAT_ENTRY_FILE = 1,
  FAT_ENTRY_DIR = 2,
  FAT_ENTRY_LABEL = 3,
  FAT_ENTRY_LFN = 4,
  FAT_ENTRY_DOT = 5,
  FAT_ENTRY_DOTDOT = 6,
};

constexpr uint32_t kFatStateDeleted = 1;
constexpr uint32_t kFatStateHidden = 2;
constexpr int kFatMaxLongName = 255;

struct FatDirEntry {
  FatDirEntryKind kind = FAT_ENTRY_FREE;
  // The 8.3 name as "BASE.EXT", its bytes as the entry holds them (a NUL among them), then a NUL.
  char short_name[13] = {};
  uint8_t short_name_length = 0;
  uint16_t long_name[kFatMaxLongName] = {};
  uint8_t long_name_units = 0;
  uint32_t first_cluster = 0;
  uint32_t size = 0;
  uint32_t created = 0;
  uint32_t modified = 0;
  uint32_t state = 0;
};

struct FatExtent {
  uint64_t offset = 0;  // in the volume
  uint64_t length = 0;
  bool operator==(const FatExtent&) const = default;
};

// Bytes of the volume a walk or a chain needed and could not read: the medium ends before
// them or the read failed. Empty (length 0) when nothing went unread. A cluster number
// outside the volume, or a FAT too short for its clusters, is damage and no unread bytes.
struct FatUnread {
  uint64_t offset = 0;  // in the volume
  uint32_t length = 0;
  bool any() const { return length != 0; }
};

// What a directory walk could not read: the sectors of entries whose read failed (each costs
// its own entries only; the walk goes on after it) and, when the folder's chain could not be
// followed on, the FAT entry that ended it.
struct FatDirUnread {
  FatUnread firstSector;  // the first sector of entries that could not be read
  FatUnread lastSector;   // the last of them
  uint32_t sectors = 0;   // how many sectors of entries could not be read
  FatUnread chain;        // the FAT entry whose read failed; empty when the chain was followed
  bool any() const { return sectors != 0 || chain.any(); }
};

// A sector of a FAT copy whose read failed: taken from copy servedBy (no copy gave it when
// servedBy is the copy itself). offset is the sector's place in the volume.
struct FatCopySector {
  uint32_t copy = 0;
  uint32_t servedBy = 0;
  uint64_t offset = 0;
  bool operator<(const FatCopySector& o) const {
    return copy != o.copy ? copy < o.copy : servedBy != o.servedBy ? servedBy < o.servedBy : offset < o.offset;
  }
};

// Appends, or merges into the first extent that holds or touches the new one.
void appendExtent(std::vector<FatExtent>& list, FatExtent extent);

// The chain values for clusters >= 2 after normalisation.
constexpr uint32_t kFatBadCluster = 0x0FFFFFF7;
constexpr uint32_t kFatEndOfChain = 0x0FFFFFFF;

namespace NV {

class Fat {
public:
  // Returns false to stop the walk of the directory being read.
  using EntryCallback = bool (*)(Fat* parser, const FatDirEntry& entry,
                                 const FatDirEntry* parent, void* context);

  explicit Fat(std::shared_ptr<ByteStream> stream);

  // The boot-sector test: also the FAT module's deep-scan block test.
  static bool checkBootSector(const uint8_t* sector, size_t size, FatType* type,
                              FatBootParams* params);
  // Reads the boot sector at bootOffset (0, or a backup copy's place) and chooses the FAT
  // copy to read: FAT copy 0 while its first two entries are right and the entries of its
  // first window name no cluster outside the volume, else the mirror when it is so; the
  // choice is logged. False when the boot sector fails or no copy can be read.
  bool parseBootSector(uint64_t bootOffset = 0);

  bool getNextCluster(uint32_t cluster, uint32_t fatCopy, uint32_t* next);
  bool isEndOfChain(uint32_t value) const;
  bool clusterToSector(uint32_t cluster, uint32_t* sector) const;
  bool validCluster(uint32_t cluster) const {
    return cluster >= 2 && cluster - 2 < params_.cluster_count;
  }

  // Delivers the directory's entries: false when it could not be walked to its end (the
  // callback stopped it, a cluster outside the volume, a chain that cannot be followed).
  // What could not be read goes to *unread: sectors whose read failed (the walk reads on
  // after each) and the FAT entry where the chain could not be followed on.
  bool parseDirectory(uint32_t startCluster, const FatDirEntry* parent, EntryCallback callback,
                      void* context, FatDirUnread* unread = nullptr);
  // The clusters that begin a chain: in use (naming a next cluster or ending a chain) and
  // named as the next cluster by no other FAT entry. A FAT entry that cannot be read leaves
  // its cluster out. Stops early, with what it has, when stop() says so.
  std::vector<uint32_t> chainHeads(bool (*stop)());
  // Whether the cluster's first sector begins a folder: a "." entry naming the cluster, then
  // a ".." entry, whose cluster (0 for the root) goes to *parent.
  bool folderStart(uint32_t cluster, uint32_t* parent);
  // Decodes one entry, continuing the long name of the parts before it. A live file's or
  // folder's entry is delivered whatever bytes its 8.3 name holds; false for a broken
  // long-name part, and for a label, or an entry after the directory's end mark (first byte
  // 0), whose name holds bytes that systems do not write. Free and deleted slots come back
  // as FAT_ENTRY_FREE, "." and ".." as FAT_ENTRY_DOT and FAT_ENTRY_DOTDOT.
  bool parseEntry(const uint8_t raw[32], FatDirEntry* entry);
  static norvale::u8string longName(const FatDirEntry& entry);
  // The file's data along its chain, as far as its size; a FAT entry of the chain that could
  // not be read ends the list short, with its bytes in *unread.
  std::vector<FatExtent> clusterExtents(const FatDirEntry& entry, FatUnread* unread = nullptr);
  norvale::u8string volumeName();

  const FatBootParams& params() const { return params_; }
  // The copy chains are read from.
  uint32_t fatCopy() const { return fatCopy_; }
  // The FAT sectors whose read failed, each once, in order of copy, the copy that served it
  // and place.
  const std::set<FatCopySector>& failedFatSectors() const { return failedFatSectors_; }

private:
  // Makes the FAT cache hold bytes [offset, offset + count) of FAT copy `copy`; false when
  // they lie past the copy or cannot be read (in any copy).
  bool loadFatWindow(uint32_t copy, uint64_t offset, uint32_t count);
  // Fills the cache's window at start of the copy sector by sector after its read failed,
  // taking a sector that fails from another copy; false when no sector could be read.
  bool loadFatWindowBySector(uint32_t copy, uint64_t start);
  // The FAT entry of cluster in the copy chains are read from, as unread bytes when it lies
  // within that copy (its read failed), else empty (the FAT does not reach it: damage).
  FatUnread fatEntryUnread(uint32_t cluster) const;
  // Entries 0 and 1 of a copy and the soundness of its first window.
  FatCopyState checkFatCopy(uint32_t copy);
  // A sector of the volume; false when its read fails, or failed before (a failing sector
  // is asked of the medium once).
  bool readSector(uint64_t sector, std::vector<uint8_t>& buffer);
  void resetLongName();

  std::shared_ptr<ByteStream> stream_;
  FatBootParams params_;
  char rootLabel_[13] = {};
  bool labelLooked_ = false;
  uint16_t lfn_[260] = {};
  int lfnSequence_ = 0;
  int lfnChecksum_ = -1;
  // The entries parsed since the last reset lie past a directory's end mark (first byte 0).
  bool endSeen_ = false;
  uint32_t fatCopy_ = 0;  // the copy chains are read from
  // The FAT cache: one window of one copy.
  std::vector<uint8_t> fatCache_;
  uint64_t fatCacheStart_ = 0;
  uint32_t fatCacheCopy_ = 0;
  // One flag per sector of the window when it was read sector by sector: set for the
  // sectors no copy gave (zeros in the cache). Empty when the window was read whole.
  std::vector<bool> fatCacheUnread_;
  // Sectors whose read failed.
  std::unordered_set<uint64_t> failedSectors_;
  std::set<FatCopySector> failedFatSectors_;
};

}  // namespace NV
