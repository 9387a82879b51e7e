#include "backend/filesystems/exfat/exfat_file_system.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <set>
#include <unordered_set>

#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/recovered_naming.h"
#include "backend/scan_store/scan_context.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/text_encoding.h"

namespace {

constexpr int kMaxDepth = 1000;
// The format's largest directory; a longer length is damage.
constexpr uint64_t kMaxDirectoryBytes = 256u << 20;
constexpr uint32_t kEndOfChain = 0xFFFFFFFF;

std::string utf16ToUtf8(const std::u16string& units) {
  // Every unit is kept: surrogate pairs become one character, an unpaired one U+FFFD.
  return wideToUtf8(units);
}

// The last-modified timestamp: local calendar time, corrected by the UTC offset byte when
// that is marked valid.
int64_t exfatTime(uint32_t stamp, uint8_t utcOffset) {
  std::tm tm{};
  tm.tm_sec = static_cast<int>((stamp & 0x1F) * 2);
  tm.tm_min = static_cast<int>((stamp >> 5) & 0x3F);
  tm.tm_hour = static_cast<int>((stamp >> 11) & 0x1F);
  tm.tm_mday = static_cast<int>((stamp >> 16) & 0x1F);
  tm.tm_mon = static_cast<int>((stamp >> 21) & 0x0F) - 1;
  tm.tm_year = static_cast<int>((stamp >> 25) & 0x7F) + 80;
  tm.tm_isdst = 0;
  if (tm.tm_mday == 0 || tm.tm_mon < 0) return 0;
  if (utcOffset & 0x80) {
    int offset = utcOffset & 0x7F;
    if (offset & 0x40) offset -= 0x80;  // seven-bit signed count of 15 minutes
    return static_cast<int64_t>(timegm(&tm)) - int64_t{offset} * 15 * 60;
  }
  return static_cast<int64_t>(std::mktime(&tm));
}

// A deleted clip of a camera: exactly 24 bytes, "_" at 9 and 16, "." at 21, "MOV" at 22-24.
bool movieName(const std::string& name) {
  return name.size() == 24 && name[8] == '_' && name[15] == '_' && name[20] == '.' &&
         name.compare(21, 3, "MOV") == 0;
}

void copyBounded(char* buffer, size_t size, const std::string& text) {
  if (!buffer || size == 0) return;
  std::strncpy(buffer, text.c_str(), size - 1);
  buffer[size - 1] = '\0';
}

// Reads a directory's entries in order across its clusters, 512 bytes at a time. A piece that
// cannot be read costs its own 16 entries: the cursor counts it and goes on with the next.
class DirCursor {
public:
  DirCursor(ExfatVolume& volume, const std::vector<uint32_t>& clusters)
      : volume_(volume), clusters_(clusters),
        perCluster_(volume.params.bytes_per_cluster / 32) {}

  // The entry at the cursor, or null at the end.
  const uint8_t* current() {
    for (;;) {
      const uint64_t cluster = index_ / perCluster_;
      if (cluster >= clusters_.size()) return nullptr;
      const uint64_t inCluster = (index_ % perCluster_) * 32;
      const uint64_t piece = inCluster / 512;
      if (cluster == pieceCluster_ && piece == pieceIndex_) return buffer_ + inCluster % 512;
      const uint32_t c = clusters_[cluster];
      if (!volume_.isValidCluster(c)) return nullptr;
      const uint64_t at = volume_.clusterOffset(c) + piece * 512;
      if (volume_.readPiece(at, buffer_)) {
        pieceCluster_ = cluster;
        pieceIndex_ = piece;
        continue;
      }
      if (lostPieces_ == 0) unreadAt_ = at;
      ++lostPieces_;
      index_ = (index_ / kEntriesPerPiece + 1) * kEntriesPerPiece;
    }
  }
  void next() { ++index_; }
  // Where on the medium the first piece that could not be read begins; UINT64_MAX when none.
  uint64_t unreadAt() const { return unreadAt_; }
  // Pieces that could not be read so far.
  uint32_t lostPieces() const { return lostPieces_; }

private:
  static constexpr uint64_t kEntriesPerPiece = 512 / 32;
  ExfatVolume& volume_;
  const std::vector<uint32_t>& clusters_;
  uint64_t perCluster_;
  uint64_t index_ = 0;
  uint64_t pieceCluster_ = UINT64_MAX;
  uint64_t pieceIndex_ = UINT64_MAX;
  uint64_t unreadAt_ = UINT64_MAX;
  uint32_t lostPieces_ = 0;
  uint8_t buffer_[512] = {};
};

}  // namespace

bool checkExfatBootSector(const uint8_t* s, size_t size, ExfatBootParams* out) {
  if (!s || size < 512) return false;
  if (s[0x1FE] != 0x55 || s[0x1FF] != 0xAA) return false;
  if (std::memcmp(s + 3, "EXFAT   ", 8) != 0) return false;
  const uint8_t sectorShift = s[0x6C];
  const uint8_t clusterShift = s[0x6D];
  if (sectorShift < 9 || sectorShift > 12) return false;
  if (clusterShift < 1 || sectorShift + clusterShift > 25) return false;
  ExfatBootParams p;
  p.cluster_count = read_le32(s + 0x5C);
  p.root_cluster = read_le32(s + 0x60);
  if (p.root_cluster < 2 || p.root_cluster - 2 >= p.cluster_count) return false;
  p.bytes_per_sector = uint64_t{1} << sectorShift;
  p.bytes_per_cluster = p.bytes_per_sector << clusterShift;
  p.heap_offset = p.bytes_per_sector * read_le32(s + 0x58);
  p.fat_offset = read_le32(s + 0x50);
  p.fat_length = read_le32(s + 0x54);
  if (out) *out = p;
  return true;
}

namespace {

// Reads a volume's structures through fs_read_structure: past a deep scan's read-ahead
// reader, which would hand out a failed chunk zero-filled, as if read.
class StructureReader : public MediaReader {
public:
  using MediaReader::MediaReader;

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    return retained() && position <= static_cast<uint64_t>(INT64_MAX) &&
           count <= static_cast<uint32_t>(INT32_MAX) &&
           fs_read_structure(retained(), static_cast<int64_t>(position), destination,
                             static_cast<int32_t>(count)) == static_cast<int32_t>(count);
  }
};

}  // namespace

bool ExfatVolume::readPiece(uint64_t position, uint8_t* out) {
  if (failedPieces_.count(position) != 0) return false;
  if (reader->read(position, out, 512)) return true;
  failedPieces_.insert(position);
  return false;
}

bool ExfatVolume::open(Media* media, uint64_t volumeOffset) {
  if (!media || media_get_sector_size(media) == 0) return false;
  reader = std::make_shared<StructureReader>(media);
  failedPieces_.clear();
  offset = volumeOffset;
  fatPieceIndex_ = -1;
  uint8_t sector[512];
  if (!reader->read(volumeOffset, sector, sizeof sector)) return false;
  if (!checkExfatBootSector(sector, sizeof sector, &params)) return false;
  // The cluster heap must lie on the medium (no sum below can wrap: the factors are at
  // most 2^32 and 2^25).
  const uint64_t end = volumeOffset + params.heap_offset + params.cluster_count * params.bytes_per_cluster;
  return end >= volumeOffset && reader->length() >= end;
}

bool ExfatVolume::fatEntry(uint32_t cluster, uint32_t* value) {
  const int64_t piece = cluster / 128;
  if (piece != fatPieceIndex_) {
    if (!readPiece(fatPiecePosition(cluster), fatPiece_)) return false;
    fatPieceIndex_ = piece;
  }
  *value = read_le32(fatPiece_ + (cluster % 128) * 4);
  return true;
}

bool ExfatVolume::readRoot(std::string* labelOut) {
  uint8_t head[8];
  static const uint8_t kHead[8] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (!reader->read(params.fat_offset * params.bytes_per_sector + offset, head, 8) ||
      std::memcmp(head, kHead, 8) != 0)
    return false;
  std::vector<ExfatDirEntry> entries;
  uint32_t lost = 0;
  parseDirectory(directoryClusters(params.root_cluster, 0, false, true), &entries, true, nullptr, &lost);
  // A root whose label or bitmap entry lay on a sector that cannot be read is still the
  // root of the volume its boot sector and FAT describe.
  if ((!label_found || !bitmap_found) && lost == 0) return false;
  if (labelOut) *labelOut = label;
  return true;
}

bool ExfatVolume::collect(uint32_t c, uint64_t length, std::vector<uint32_t>* out, uint64_t* unreadFat) {
  if (length == 0) return c == 0 || isValidCluster(c);
  // No chain is longer than the heap: a longer length cannot be satisfied.
  if (length > params.cluster_count * params.bytes_per_cluster) return false;
  uint64_t steps = 0;
  while (true) {
    if (!isValidCluster(c) || ++steps > params.cluster_count) return false;
    out->push_back(c);
    uint32_t entry = 0;
    if (!fatEntry(c, &entry)) {
      if (unreadFat) *unreadFat = fatPiecePosition(c);
      return length <= params.bytes_per_cluster;
    }
    if (length <= params.bytes_per_cluster) return entry == kEndOfChain;
    if (entry == kEndOfChain) return false;
    length -= params.bytes_per_cluster;
    c = entry;
  }
}

std::vector<uint32_t> ExfatVolume::chainToEnd(uint32_t first, uint64_t* unreadFat) {
  std::vector<uint32_t> out;
  std::unordered_set<uint32_t> seen;
  uint32_t c = first;
  while (isValidCluster(c) && seen.insert(c).second) {
    out.push_back(c);
    uint32_t next = 0;
    if (!fatEntry(c, &next)) {
      if (unreadFat) *unreadFat = fatPiecePosition(c);
      break;
    }
    if (next == kEndOfChain) break;
    c = next;
  }
  return out;
}

std::vector<uint32_t> ExfatVolume::contiguous(uint32_t c, uint64_t length) const {
  std::vector<uint32_t> out;
  if (length == 0) return out;
  uint64_t next = c;
  while (out.size() < params.cluster_count) {
    if (!isValidCluster(next)) next = 2;
    out.push_back(static_cast<uint32_t>(next));
    if (length <= params.bytes_per_cluster) break;
    length -= params.bytes_per_cluster;
    next = next + 1;
  }
  return out;
}

std::vector<MediaExtent> ExfatVolume::contiguousExtents(uint32_t first, uint64_t length) const {
  // The clusters contiguous() lists: from the first (2 when it is not valid) to the heap's
  // end, then again from 2; never more than the heap holds.
  std::vector<MediaExtent> out;
  const uint64_t bpc = params.bytes_per_cluster;
  uint64_t clusters = std::min<uint64_t>((length + bpc - 1) / bpc, params.cluster_count);
  uint64_t c = isValidCluster(first) ? first : 2;
  while (clusters > 0) {
    const uint64_t run = std::min<uint64_t>(clusters, params.cluster_count + 2 - c);
    out.push_back(MediaExtent::plain(clusterOffset(c), run * bpc));
    clusters -= run;
    c = 2;
  }
  return out;
}

std::vector<uint32_t> ExfatVolume::directoryClusters(uint32_t first, uint64_t length,
                                                     bool noFatChain, bool root, uint64_t* unreadFat) {
  std::vector<uint32_t> out;
  length = std::min(length, kMaxDirectoryBytes);
  if (root) {
    // The root directory has no length: its chain runs to the end mark.
    return chainToEnd(first, unreadFat);
  }
  if (noFatChain) return contiguous(first, length);
  uint64_t unread = UINT64_MAX;
  if (!collect(first, length, &out, &unread)) {
    // Where the chain could not be read on, the consecutive clusters would be a guess at
    // what it names: another folder's entries as this one's.
    if (unread == UINT64_MAX) out = contiguous(first, length);
  }
  if (unread != UINT64_MAX && unreadFat) *unreadFat = unread;
  return out;
}

namespace {

// Every file set of the directory at the cursor, up to its end mark or what the cursor cannot
// give; in root mode also the volume's label and bitmap entries.
void walkDirectory(ExfatVolume& volume, DirCursor& cursor, std::vector<ExfatDirEntry>* out,
                   bool rootMode) {
  if (rootMode) {
    volume.label_found = volume.bitmap_found = false;
    volume.upcase_cluster = 0;
    volume.upcase_length = 0;
  }
  uint32_t gapsPassed = 0;
  while (const uint8_t* e = cursor.current()) {
    const uint8_t type = e[0];
    // Past a piece that could not be read, the secondary entries of a set that began in it
    // are passed over up to the next primary entry.
    if (cursor.lostPieces() != gapsPassed) {
      if (type != 0x00 && (type & 0x40) != 0) {
        cursor.next();
        continue;
      }
      gapsPassed = cursor.lostPieces();
    }
    if (type == 0x00) return;
    if (type == 0x83 || type == 0x03) {
      if (rootMode && e[1] <= 15) {
        volume.label_found = true;
        volume.label.clear();
        if (type == 0x83) {
          std::u16string units;
          for (int i = 0; i < e[1]; ++i) units.push_back(static_cast<char16_t>(read_le16(e + 2 + 2 * i)));
          // The label names the volume's folder: made valid as a name, so a "/" or a
          // control character in it neither splits the folder's path nor reaches the log raw.
          if (!units.empty()) volume.label = sanitize_file_name(utf16ToUtf8(units).c_str(), 15 * 9);
        }
      }
      cursor.next();
      continue;
    }
    if (type == 0x81) {
      if (rootMode) {
        volume.bitmap_found = true;
        volume.bitmap_cluster = read_le32(e + 20);
        volume.bitmap_length = read_le64(e + 24);
      }
      cursor.next();
      continue;
    }
    if (type == 0x82) {
      if (rootMode) {
        volume.upcase_cluster = read_le32(e + 20);
        volume.upcase_length = read_le64(e + 24);
      }
      cursor.next();
      continue;
    }
    if (type == 0x40 || type == 0x41 || type == 0xA0) {
      cursor.next();
      continue;
    }
    if (type != 0x85 && type != 0x05) return;

    const bool deleted = type == 0x05;
    const int secondaries = e[1];
    if (secondaries < 2 || secondaries > 18) {
      cursor.next();
      continue;
    }
    ExfatDirEntry set;
    set.deleted = deleted;
    const uint16_t attributes = read_le16(e + 4);
    set.hidden = (attributes & 0x02) != 0;
    set.directory = (attributes & 0x10) != 0;
    set.modified = exfatTime(read_le32(e + 12), e[23]);
    // A set torn by a piece that could not be read is dropped, and what follows the gap is
    // examined as new entries.
    const uint32_t setGaps = cursor.lostPieces();
    cursor.next();
    const uint8_t* stream = cursor.current();
    if (!stream) return;
    if (cursor.lostPieces() != setGaps) continue;
    if (stream[0] != (deleted ? 0x40 : 0xC0)) continue;  // examined as a new entry
    const uint8_t flags = stream[1];
    const int nameLength = stream[3];
    cursor.next();
    if (!(flags & 0x01) || nameLength < 1 || nameLength > secondaries * 15 - 15) continue;
    set.no_fat_chain = (flags & 0x02) != 0;
    set.valid_length = read_le64(stream + 8);
    set.first_cluster = read_le32(stream + 20);
    set.length = read_le64(stream + 24);
    std::u16string units;
    bool broken = false;
    for (int i = 1; i < secondaries && static_cast<int>(units.size()) < nameLength; ++i) {
      const uint8_t* name = cursor.current();
      if (!name && cursor.lostPieces() == setGaps) return;
      if (cursor.lostPieces() != setGaps) {
        // A name entry lay in a piece that could not be read: the File and Stream entries
        // still give where the file lies and its size, so it is kept without its name (what
        // follows the gap is examined as new entries).
        set.name_lost = true;
        out->push_back(std::move(set));
        if (!name) return;
        broken = true;
        break;
      }
      cursor.next();
      if (name[0] != (deleted ? 0x41 : 0xC1)) {
        broken = true;
        break;
      }
      for (int k = 0; k < 15 && static_cast<int>(units.size()) < nameLength; ++k)
        units.push_back(static_cast<char16_t>(read_le16(name + 2 + 2 * k)));
    }
    if (broken) continue;
    set.name = utf16ToUtf8(units);
    out->push_back(std::move(set));
  }
}

}  // namespace

bool ExfatVolume::parseDirectory(const std::vector<uint32_t>& clusters,
                                 std::vector<ExfatDirEntry>* out, bool rootMode,
                                 uint64_t* unreadAt, uint32_t* unreadPieces) {
  DirCursor cursor(*this, clusters);
  walkDirectory(*this, cursor, out, rootMode);
  if (unreadAt) *unreadAt = cursor.unreadAt();
  if (unreadPieces) *unreadPieces = cursor.lostPieces();
  return cursor.lostPieces() == 0;
}

namespace {

// Writes one volume's tree into the catalog.
class ExfatFsLoader {
public:
  ExfatFsLoader(ExfatVolume& volume, tl::ExfatDB& db) : volume_(volume), db_(db) {}

  // path: the folder's, below the volume folder's name, for the log.
  void run(const std::vector<uint32_t>& clusters, int64_t parentId, int64_t* counter, int flags,
           int depth, const std::string& path) {
    if (depth > kMaxDepth) {
      log_error("%s: cluster: %u, depth: %d", "`anonymous-namespace'::ExfatFsLoader::run",
                clusters.empty() ? 0u : clusters[0], depth);
      return;
    }
    std::vector<ExfatDirEntry> entries;
    uint64_t unreadAt = UINT64_MAX;
    uint32_t pieces = 0;
    for (uint32_t c : clusters) claims_.push_back({c, 1});
    const bool whole = volume_.parseDirectory(clusters, &entries, (flags & 1) != 0, &unreadAt, &pieces);
    // A set whose name entries went unread is listed under a made-up name, as a nameless
    // entry of a rebuilt tree is: "Orphans Folder.<its first cluster>".
    std::string renamed;
    size_t nameless = 0;
    for (ExfatDirEntry& e : entries) {
      if (!e.name_lost) continue;
      e.name = "Orphans Folder." + std::to_string(e.first_cluster);
      renamed += std::string(nameless++ == 0 ? "" : ", ") + "\"" + log_name(path + "/" + e.name) + "\"";
    }
    if (!whole) {
      lostEntries_ = true;
      const std::string entrySlots = std::to_string(uint64_t{pieces} * 16);
      std::string lost = pieces == 1 ? "the " + entrySlots + " entry slots there are not listed"
                                     : entrySlots + " entry slots in " + std::to_string(pieces) +
                                           " unreadable pieces of 512 bytes, the first there, are not listed";
      // What the slots held: files whose sets began there are lost with their names; those
      // whose names alone lay there are listed without them.
      if (nameless > 0)
        lost += "; " + std::to_string(nameless) +
                (nameless == 1 ? " file lost its name there and is" : " files lost their names there and are") +
                " listed as " + renamed;
      fs_report_unreadable(engine_error::kExfatFolderUnreadable, "exFAT", "folder \"" + log_name(path) + "\"",
                           static_cast<int64_t>(unreadAt), 512, !volume_.reader->covers(unreadAt, 512), lost.c_str());
    }
    for (const ExfatDirEntry& e : entries) {
      tl::NodeRow row;
      row.name = e.name;
      row.fs_id = (*counter)++;
      row.fs_pid = parentId;
      row.is_dir = e.directory;
      row.data_size = static_cast<int64_t>(e.length);
      row.date_modified = e.modified;
      row.hidden = e.hidden;
      row.deleted = (flags & 2) || e.deleted;
      std::vector<uint32_t> own;
      const std::string childPath = path + "/" + e.name;
      uint64_t unreadFat = UINT64_MAX;
      if (e.directory) {
        own = volume_.directoryClusters(e.first_cluster, e.length, e.no_fat_chain, false, &unreadFat);
        if (unreadFat != UINT64_MAX) reportChain(true, childPath, unreadFat, own.size(), e.length);
        row.data_extents = extentsOf(own);
        // A folder is read over at most its clusters; no more is listed as its size.
        if (e.length > volume_.heapBytes())
          row.data_size = static_cast<int64_t>(own.size() * volume_.params.bytes_per_cluster);
      } else if (e.length > volume_.heapBytes()) {
        row.data_extents = clampedExtents(e, row.deleted, &row.data_size, childPath);
      } else {
        std::vector<uint32_t> known;
        row.data_extents = entryExtents(e.first_cluster, e.length, row.deleted && movieName(e.name),
                                        e.no_fat_chain, &unreadFat, &known);
        if (unreadFat != UINT64_MAX) reportChain(false, childPath, unreadFat, known.size(), e.length);
      }
      claim(row.data_extents);
      const int rc = db_.write_node(row);
      if (rc != 0) log_error("%s: Can't create entry: %d", "`anonymous-namespace'::ExfatFsLoader::run", rc);
      // A directory that is one of its own ancestors is listed but not entered again.
      if (e.directory && !own.empty() && ancestors_.insert(own.front()).second) {
        run(own, row.fs_id, counter, row.deleted ? 2 : 0, depth + 1, childPath);
        ancestors_.erase(own.front());
      }
      if (progress_cancel_requested()) return;
    }
  }

  void enterRoot(uint32_t cluster, const std::vector<uint32_t>& clusters) {
    ancestors_.insert(cluster);
    rootClusters_ = clusters;
  }

  // A chain that stops at a FAT entry that could not be read: what it cost the file or folder
  // (clusters of it known, of length bytes), named by the piece of the FAT at fatAt.
  void reportChain(bool folder, const std::string& path, uint64_t fatAt, uint64_t clusters, uint64_t length) {
    unreadFatPieces_.insert(fatAt);
    const uint64_t known = std::min<uint64_t>(clusters * volume_.params.bytes_per_cluster, length);
    std::string lost;
    if (folder) {
      // Its entries past the known clusters may still be found: a folder they name is looked for.
      lostEntries_ = true;
      lost = "its cluster chain ends there: the entries past its first " + std::to_string(clusters) +
             (clusters == 1 ? " cluster" : " clusters") + " are not listed";
    } else {
      lost = "its cluster chain ends there: it is listed as far as byte " + std::to_string(known) + " of its " +
             std::to_string(length) + ", the rest is recovered as unreadable";
    }
    fs_report_unreadable(folder ? engine_error::kExfatFolderUnreadable : engine_error::kExfatChainUnreadable, "exFAT",
                         std::string(folder ? "folder" : "file") + " \"" + log_name(path) + "\"",
                         static_cast<int64_t>(fatAt), 512, !volume_.reader->covers(fatAt, 512), lost.c_str());
  }

  // After the volume's tree is listed: names each piece of the FAT that could not be read by
  // the entries it held, and the volume's structures, so that a failed read in them is named
  // by what it held and what losing it cost.
  void nameStructures(const std::string& volumePath) {
    const ExfatBootParams& p = volume_.params;
    const std::string volume = " of \"" + log_name(volumePath) + "\"";
    for (const uint64_t at : unreadFatPieces_) {
      const uint64_t first = (at - volume_.offset - p.fat_offset * p.bytes_per_sector) / 512 * 128;
      fs_note_unread("exFAT",
                     "the FAT entries of clusters " + std::to_string(first) + " to " + std::to_string(first + 127) +
                         volume,
                     static_cast<int64_t>(at), 512, "the cluster chains through them end there");
    }
    const auto name = [&](int code, const std::string& what, uint64_t at, uint64_t length,
                          const std::string& consequence) {
      if (at > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) return;
      fs_name_structure(code, "exFAT", what + volume, static_cast<int64_t>(at), static_cast<int64_t>(length),
                        consequence);
    };
    name(engine_error::kUnreadServedOtherwise, "the FAT", volume_.offset + p.fat_offset * p.bytes_per_sector,
         p.fat_length * p.bytes_per_sector, "no cluster chain the scan followed has its entries there, nothing lost");
    // Each takes whole clusters, consecutive as formatters write them.
    const auto clustersOf = [&](uint64_t length) {
      return (length + p.bytes_per_cluster - 1) / p.bytes_per_cluster * p.bytes_per_cluster;
    };
    if (volume_.bitmap_found && volume_.isValidCluster(volume_.bitmap_cluster) &&
        volume_.bitmap_length <= volume_.heapBytes())
      name(bitmapState_ == 1 ? engine_error::kExfatFolderUnreadable : engine_error::kUnreadServedOtherwise,
           "the allocation bitmap", volume_.clusterOffset(volume_.bitmap_cluster), clustersOf(volume_.bitmap_length),
           bitmapState_ == 1 ? "folders whose entries were lost are not looked for, and deleted camera clips are "
                               "taken from consecutive clusters"
                             : "the scan does not need it, nothing lost");
    if (volume_.isValidCluster(volume_.upcase_cluster) && volume_.upcase_length <= volume_.heapBytes())
      name(engine_error::kUnreadServedOtherwise, "the up-case table", volume_.clusterOffset(volume_.upcase_cluster),
           clustersOf(volume_.upcase_length), "names are read without it, nothing lost");
    // The root's pieces after its end mark: nothing the scan needed.
    for (const MediaExtent& e : extentsOf(rootClusters_))
      name(engine_error::kUnreadServedOtherwise, "the root folder", e.value(), e.length,
           "its entries are listed as far as its end, nothing lost");
  }

  // After a folder lost entries to unreadable pieces: the folders whose own sets went with
  // them, found among the clusters the allocation bitmap marks used and nothing listed claims
  // (a cluster that begins with a file set whose checksum holds), each listed with its tree
  // as "Orphans Folder.<cluster>" in an "Orphans Folder" of the volume (an exFAT folder names
  // no parent). Folders found below another found one are listed there only.
  void findLostFolders(int64_t volumeId, int64_t* counter, const std::string& volumePath) {
    if (!lostEntries_ || progress_cancel_requested() || !loadBitmap()) return;
    const uint64_t bound = volume_.params.cluster_count + 2;
    // The runs in order, each cluster marked once however many entries claim it.
    std::vector<bool> claimed(bound, false);
    std::sort(claims_.begin(), claims_.end());
    uint64_t marked = 0;  // clusters below this one are marked as far as the runs reach
    for (const auto& [first, count] : claims_) {
      const uint64_t end = std::min<uint64_t>(uint64_t{first} + count, bound);
      for (uint64_t c = std::max<uint64_t>(first, marked); c < end; ++c) claimed[c] = true;
      marked = std::max(marked, end);
    }
    const uint64_t bitmapClusters = (volume_.bitmap_length + volume_.params.bytes_per_cluster - 1) /
                                    volume_.params.bytes_per_cluster;
    for (uint64_t c = volume_.bitmap_cluster; c < bound && c < volume_.bitmap_cluster + bitmapClusters; ++c)
      claimed[c] = true;
    std::vector<uint32_t> found;
    uint32_t probes = 0;
    for (uint64_t c = 2; c < bound; ++c) {
      if (claimed[c] || isFree(c)) continue;
      if (progress_cancel_requested()) return;
      if (++probes > kMaxLostFolderProbes) {
        log_warning("exFAT: \"%s\" has more than %u used clusters that nothing listed claims: only the first are "
                    "looked at for lost folders",
                    log_name(volumePath).c_str(), kMaxLostFolderProbes);
        break;
      }
      if (beginsFileSet(static_cast<uint32_t>(c))) found.push_back(static_cast<uint32_t>(c));
    }
    // The found folders that another found folder names: listed below it.
    std::unordered_set<uint32_t> named;
    for (uint32_t c : found) {
      std::vector<ExfatDirEntry> entries;
      volume_.parseDirectory(lostFolderClusters(c, claimed), &entries, false);
      for (const ExfatDirEntry& e : entries)
        if (e.directory && e.first_cluster != c) named.insert(e.first_cluster);
    }
    int64_t orphansId = 0;
    for (uint32_t c : found) {
      if (named.count(c) != 0 || !ancestors_.insert(c).second) continue;
      if (orphansId == 0) {
        tl::NodeRow folder;
        folder.name = "Orphans Folder";
        folder.is_dir = true;
        folder.fs_id = (*counter)++;
        folder.fs_pid = volumeId;
        if (db_.write_node(folder) != 0) return;
        orphansId = folder.fs_id;
      }
      const std::vector<uint32_t> clusters = lostFolderClusters(c, claimed);
      tl::NodeRow row;
      row.name = "Orphans Folder." + std::to_string(c);
      row.is_dir = true;
      row.fs_id = (*counter)++;
      row.fs_pid = orphansId;
      row.data_extents = extentsOf(clusters);
      row.data_size = static_cast<int64_t>(clusters.size() * volume_.params.bytes_per_cluster);
      log_warning("exFAT: a folder whose entry was lost is listed as \"%s\"",
                  log_name(volumePath + "/Orphans Folder/" + row.name).c_str());
      if (db_.write_node(row) != 0) continue;
      run(clusters, row.fs_id, counter, 0, 2, volumePath + "/Orphans Folder/" + row.name);
      ancestors_.erase(c);
    }
  }

private:
  // Used clusters a search for lost folders looks at, at most, per volume.
  static constexpr uint32_t kMaxLostFolderProbes = 4096;

  // Marks the clusters of a listed entry's extents as claimed.
  void claim(const std::vector<MediaExtent>& extents) {
    const uint64_t heap = volume_.clusterOffset(2);
    const uint64_t bpc = volume_.params.bytes_per_cluster;
    for (const MediaExtent& e : extents) {
      if (e.kind() != MediaExtentKind::PLAIN || e.value() < heap) continue;
      const uint64_t first = (e.value() - heap) / bpc + 2;
      const uint64_t count = std::min<uint64_t>((e.length + bpc - 1) / bpc, volume_.params.cluster_count);
      if (first <= UINT32_MAX) claims_.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(count)});
    }
  }

  // Whether the cluster begins with a live file set (file, stream and name entries) whose set
  // checksum holds: the first cluster of a folder.
  bool beginsFileSet(uint32_t c) {
    uint8_t piece[512];
    if (!volume_.readPiece(volume_.clusterOffset(c), piece)) return false;
    const uint32_t secondaries = piece[1];
    if (piece[0] != 0x85 || secondaries < 2 || secondaries > 15 || piece[32] != 0xC0 || piece[64] != 0xC1)
      return false;
    uint16_t sum = 0;
    for (uint32_t i = 0; i < (secondaries + 1) * 32; ++i) {
      if (i == 2 || i == 3) continue;
      sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + piece[i]);
    }
    return sum == read_le16(piece + 2);
  }

  // A lost folder's clusters: its FAT chain when it has one, else the used clusters nothing
  // claims from its first on (a folder written without a chain is consecutive clusters).
  std::vector<uint32_t> lostFolderClusters(uint32_t first, const std::vector<bool>& claimed) {
    uint32_t next = 0;
    if (volume_.fatEntry(first, &next) && next != 0) return volume_.chainToEnd(first);
    std::vector<uint32_t> out = {first};
    const uint64_t most = kMaxDirectoryBytes / volume_.params.bytes_per_cluster;
    for (uint64_t c = uint64_t{first} + 1; c < claimed.size() && out.size() < most && !claimed[c] && !isFree(c); ++c)
      out.push_back(static_cast<uint32_t>(c));
    return out;
  }

  std::vector<MediaExtent> extentsOf(const std::vector<uint32_t>& clusters) const {
    std::vector<MediaExtent> out;
    size_t i = 0;
    while (i < clusters.size()) {
      size_t j = i + 1;
      while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1) ++j;
      out.push_back(MediaExtent::plain(volume_.clusterOffset(clusters[i]),
                                       (j - i) * volume_.params.bytes_per_cluster));
      i = j;
    }
    return out;
  }

  // A file that claims more than the heap holds (a size of 2^63 or more would even list as
  // negative): its size becomes what its clusters can hold, the chain of a live file with
  // one, else the consecutive clusters from its first to the heap's end; its valid data
  // length when that fits within them. Logged, and recorded for the scan's report.
  std::vector<MediaExtent> clampedExtents(const ExfatDirEntry& e, bool deleted, int64_t* size,
                                          const std::string& path) {
    const uint64_t bpc = volume_.params.bytes_per_cluster;
    std::vector<uint32_t> chain;
    uint64_t unreadFat = UINT64_MAX;
    if (!e.no_fat_chain && !deleted) chain = volume_.chainToEnd(e.first_cluster, &unreadFat);
    if (unreadFat != UINT64_MAX) reportChain(false, path, unreadFat, chain.size(), chain.size() * bpc);
    uint64_t capacity = 0;
    if (!chain.empty()) {
      capacity = chain.size() * bpc;
    } else if (volume_.isValidCluster(e.first_cluster)) {
      capacity = (volume_.params.cluster_count + 2 - e.first_cluster) * bpc;
    }
    const uint64_t kept = e.valid_length != 0 && e.valid_length <= capacity ? e.valid_length : capacity;
    log_warning("exFAT: \"%s\" states %llu bytes, more than the volume holds; listed with the "
                "%llu bytes its clusters hold",
                e.name.c_str(), static_cast<unsigned long long>(e.length),
                static_cast<unsigned long long>(kept));
    add_error(engine_error::kExfatSizeClamped);
    *size = static_cast<int64_t>(kept);
    if (kept == 0) return {};
    if (chain.empty()) return volume_.contiguousExtents(e.first_cluster, kept);
    chain.resize(static_cast<size_t>((kept + bpc - 1) / bpc));
    return extentsOf(chain);
  }

  // A chain that stops at a FAT entry that could not be read gives the clusters known and
  // no more (*unreadFat: its piece of the FAT; *known: those clusters): the consecutive
  // clusters after them would be a guess that puts other files' bytes in this one.
  std::vector<MediaExtent> entryExtents(uint32_t first, uint64_t length, bool movie, bool noFatChain,
                                        uint64_t* unreadFat, std::vector<uint32_t>* known) {
    std::vector<uint32_t>& clusters = *known;
    if (length == 0) return {};
    // A file stored without a chain is consecutive clusters; its FAT entries mean nothing.
    uint64_t unread = UINT64_MAX;
    if (!noFatChain && volume_.collect(first, length, &clusters, &unread)) return extentsOf(clusters);
    if (unread != UINT64_MAX) {
      *unreadFat = unread;
      return extentsOf(clusters);
    }
    clusters.clear();
    if (movie && loadBitmap() && recoverMovClusters(first, length, &clusters)) {
      for (uint32_t c : clusters) setUsed(c);
      return extentsOf(clusters);
    }
    return volume_.contiguousExtents(first, length);
  }

  bool loadBitmap() {
    if (bitmapState_ != 0) return bitmapState_ == 2;
    bitmapState_ = 1;
    const ExfatBootParams& p = volume_.params;
    // A root whose bitmap entry could not be read: the bitmap is looked for where formatters
    // put it, at the heap's first cluster, and taken only when it marks that cluster and the
    // root's as used.
    const bool guessed = !volume_.bitmap_found;
    if (guessed) {
      volume_.bitmap_cluster = 2;
      volume_.bitmap_length = (p.cluster_count + 7) / 8;
    }
    if (!volume_.isValidCluster(volume_.bitmap_cluster) ||
        volume_.bitmap_length != (p.cluster_count + 7) / 8)
      return false;
    std::vector<uint32_t> clusters;
    if (!volume_.collect(volume_.bitmap_cluster, volume_.bitmap_length, &clusters)) return false;
    bitmap_.assign(volume_.bitmap_length, 0);
    uint64_t filled = 0;
    for (uint32_t c : clusters) {
      const uint64_t n = std::min<uint64_t>(p.bytes_per_cluster, volume_.bitmap_length - filled);
      if (!volume_.reader->readRange(volume_.clusterOffset(c), bitmap_.data() + filled, n)) return false;
      filled += n;
    }
    bitmapState_ = 2;
    if (guessed && (isFree(2) || isFree(p.root_cluster))) {
      bitmapState_ = 1;
      volume_.bitmap_cluster = 0;
      volume_.bitmap_length = 0;
      return false;
    }
    return true;
  }

  bool isFree(uint64_t c) const {
    if (!volume_.isValidCluster(c)) return false;
    return !(bitmap_[(c - 2) / 8] & (1u << ((c - 2) % 8)));
  }
  void setUsed(uint64_t c) {
    if (volume_.isValidCluster(c)) bitmap_[(c - 2) / 8] |= static_cast<uint8_t>(1u << ((c - 2) % 8));
  }

  bool recoverMovClusters(uint32_t first, uint64_t length, std::vector<uint32_t>* out) {
    const uint64_t bpc = volume_.params.bytes_per_cluster;
    if (!isFree(first)) return false;
    const uint64_t base = volume_.clusterOffset(first);
    uint64_t pos = 0, cover = bpc, next = uint64_t{first} + 1, remaining = length;
    bool complete = length == 0;
    static const char* const kLater[] = {"moov", "mdat", "free", "wide", "pnot", "PICT", "uuid", "skip"};
    while (!complete) {
      if (pos + 8 > cover) {
        if (!isFree(next)) break;
        cover += bpc;
        ++next;
      }
      uint8_t header[8];
      if (progress_cancel_requested() || !volume_.reader->read(base + pos, header, 8)) return false;
      uint64_t size = read_be32(header);
      const bool known = pos == 0 ? std::memcmp(header + 4, "ftyp", 4) == 0
                                  : std::any_of(std::begin(kLater), std::end(kLater), [&](const char* t) {
                                      return std::memcmp(header + 4, t, 4) == 0;
                                    });
      if (!known) break;
      if (size == 1) {
        if (pos + 16 > cover) {
          if (!isFree(next)) return false;
          cover += bpc;
          ++next;
        }
        uint8_t wide[8];
        if (!volume_.reader->read(base + pos + 8, wide, 8)) return false;
        size = read_be64(wide);
        if (size < 16) break;
      } else if (size == 0) {
        // An atom running to the end: only when its header is all that is left.
        if (remaining != 8) break;
        size = 8;
      } else if (size < 8) {
        break;
      }
      if (size > remaining) break;
      pos += size;
      remaining -= size;
      if (remaining == 0) complete = true;
    }
    if (complete) {
      const uint64_t count = (pos + bpc - 1) / bpc;
      for (uint64_t k = 0; k < count; ++k) out->push_back(static_cast<uint32_t>(first + k));
      return true;
    }
    // The clip's start is known; find the cluster that carries the rest of its 'mdat'.
    const uint64_t k = pos / bpc;
    if (k < 1) return false;
    const uint64_t off = pos - k * bpc;
    if (off + 8 > bpc) return false;
    const uint64_t m = (off + remaining + bpc - 1) / bpc;
    for (uint64_t c = uint64_t{first} + k; c + m <= volume_.params.cluster_count + 2; ++c) {
      if (!isFree(c)) continue;
      uint8_t header[8];
      if (progress_cancel_requested() || !volume_.reader->read(volume_.clusterOffset(c) + off, header, 8))
        return false;
      if (std::memcmp(header + 4, "mdat", 4) != 0) continue;
      uint64_t size = read_be32(header);
      if (size == 1 && off + 16 <= bpc) {
        uint8_t wide[8];
        if (!volume_.reader->read(volume_.clusterOffset(c) + off + 8, wide, 8)) return false;
        size = read_be64(wide);
      }
      if (size != remaining) continue;
      for (uint64_t i = 0; i < k; ++i) out->push_back(static_cast<uint32_t>(first + i));
      for (uint64_t i = 0; i < m; ++i) out->push_back(static_cast<uint32_t>(c + i));
      return true;
    }
    return false;
  }

  ExfatVolume& volume_;
  tl::ExfatDB& db_;
  std::vector<uint8_t> bitmap_;
  int bitmapState_ = 0;
  std::unordered_set<uint32_t> ancestors_;
  // The pieces of the FAT whose read failed where a chain needed them, by position.
  std::set<uint64_t> unreadFatPieces_;
  std::vector<uint32_t> rootClusters_;
  // Runs of clusters (first, count) the listed entries use.
  std::vector<std::pair<uint32_t, uint32_t>> claims_;
  bool lostEntries_ = false;  // a folder of the volume lost entries to unreadable pieces
};

}  // namespace

namespace tl {

FileSystemExfat::FileSystemExfat(FsContext* fs, FileModule* module)
    : FileSystemCatDB(fs), module_(module), db_(fs) {
  if (fs) fs->subtype = 1;
}

const char* FileSystemExfat::name() { return FileModuleExfat::displayName(); }

void FileSystemExfat::addCandidateAt(MediaReader& reader, uint64_t position) {
  uint8_t sector[512];
  if (std::find(candidates_.begin(), candidates_.end(), position) != candidates_.end()) return;
  if (reader.read(position, sector, sizeof sector) && checkExfatBootSector(sector, sizeof sector, nullptr))
    candidates_.push_back(position);
}

void FileSystemExfat::addQuickCandidates(Media* media) {
  StructureReader reader(media);
  addCandidateAt(reader, 0);
  for (int32_t i = 0; i < media_num_partitions(media); ++i) {
    const PartitionEntry* entry = media_get_partition(media, i);
    if (!entry) continue;
    const int64_t start = entry->start - media_get_start_pos(media);
    if (start > 0) addCandidateAt(reader, static_cast<uint64_t>(start));
  }
}

int FileSystemExfat::postprocess() {
  volumesWritten_ = 0;
  // A deep scan opens the volumes a quick scan finds as well: a bad sector near a boot
  // sector can keep the matching from seeing it (the reader hands its chunk out as zeros).
  if (deepScan_ && media_ && module_ && module_->isEnabled()) addQuickCandidates(media_);
  // A deep scan that met no boot sector has no volume to write: its context keeps no
  // catalog, as a FAT context that found none, rather than an empty one whose creation cost
  // eight syncs. Its readers take the missing file for an empty listing.
  if (candidates_.empty()) return status::kOk;
  int rc = db_.ensure_writing();
  if (rc != 0) return rc;
  int64_t counter = 2 + static_cast<int64_t>(candidates_.size()) + 1;
  const int64_t t = scanStartSeconds();
  for (uint64_t position : candidates_) {
    ExfatVolume volume;
    std::string label;
    if (!volume.open(media_, position) || !volume.readRoot(&label)) continue;
    const int n = volumesWritten_;
    const int64_t folderFsId = root_fs_id() + n + 1;
    const std::string folder = label.empty() ? "Partition " + std::to_string(n) : label;
    rc = db_.write_volume_folder(folder, root_fs_id(), root_keynum(), folderFsId, t);
    if (rc != 0) break;
    ExfatFsLoader loader(volume, db_);
    uint64_t unreadFat = UINT64_MAX;
    const std::vector<uint32_t> root = volume.directoryClusters(volume.params.root_cluster, 0, false, true, &unreadFat);
    loader.enterRoot(volume.params.root_cluster, root);
    if (unreadFat != UINT64_MAX) loader.reportChain(true, "/" + folder, unreadFat, root.size(), 0);
    loader.run(root, folderFsId, &counter, 1, 1, "/" + folder);
    loader.findLostFolders(folderFsId, &counter, "/" + folder);
    loader.nameStructures("/" + folder);
    ++volumesWritten_;
  }
  return db_.finish(false);
}

int FileSystemExfat::quick_scan(Media* media) {
  module_->load_settings();
  if (!module_->isEnabled()) {
    log_info("%s: disabled", "tl::FileSystemExfat::quick_scan");
    return -9;
  }
  progress_push(0, -1);
  progress_set_summary("Processing...");
  progress_set_message("Processing...");
  media_ = media;
  deepScan_ = false;
  candidates_.clear();
  addQuickCandidates(media);
  progress_set_summary("Finishing ($w)...");
  progress_set_message("Finishing ($w)...");
  // Without a boot sector there is no volume to write: the catalog is not made, where made
  // it cost its creation's syncs only to be removed with the failed scan's context.
  postprocess();
  progress_pop();
  return volumesWritten_ > 0 ? 0 : status::kFailed;
}

bool FileSystemExfat::detect(Media* media) {
  ExfatVolume volume;
  return volume.open(media, 0);
}

bool FileSystemExfat::verify(Media* media) {
  ExfatVolume volume;
  return volume.open(media, 0) && volume.readRoot(nullptr);
}

int FileSystemExfat::volume_name(Media* media, char* buffer, size_t size) {
  ExfatVolume volume;
  std::string label;
  if (volume.open(media, 0) && volume.readRoot(&label)) {
    copyBounded(buffer, size, label);
    return 0;
  }
  if (buffer && size) std::memset(buffer, 0, size);
  return status::kFailed;
}

void FileSystemExfat::beginDeepScan(Media* media) {
  media_ = media;
  deepScan_ = true;
  candidates_.clear();
}

void FileSystemExfat::match_block(const uint8_t* block, int size, int64_t position) {
  if (size < 512 || position < 0 || !checkExfatBootSector(block, static_cast<size_t>(size), nullptr))
    return;
  candidates_.push_back(static_cast<uint64_t>(position));
}

void FileModuleExfat::scan_begin() {
  FilModule* record = filModule();
  if (!record || !record->scan || record->scan->scan_type != SCAN_TYPE_DEEP) return;
  fs_new_of_type(record->scan, fs_type());
  Media* media = scx_get_media(record->scan);
  if (FileSystemExfat* fs = ownFileSystem(); fs && media) fs->beginDeepScan(media);
}

// The boot sector names the file system at bytes 3-10 ("EXFAT   "): the five of them among
// the first eight bytes turn away every other block before the boot-sector check runs.
fil_start_filter_fn FileModuleExfat::start_filter() {
  return [](int position, uint8_t allowed[256]) {
    static const char kName[] = "EXFAT";
    if (position < 3) return;
    for (int v = 0; v < 256; ++v)
      if (v != static_cast<uint8_t>(kName[position - 3])) allowed[v] = 0;
  };
}

uint8_t FileModuleExfat::match_block(const uint8_t* data, int length, int64_t position) {
  if (isEnabled())
    if (FileSystemExfat* fs = ownFileSystem()) fs->match_block(data, length, position);
  return 0;
}

}  // namespace tl

bool exfat_init() {
  if (!fs_module_register(new tl::FileModuleExfat())) throw std::runtime_error("exfat_init");
  return true;
}
