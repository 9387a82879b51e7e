/*
 * Reads the flat directory and block map of an MFS volume and writes what it finds to a scan
 * catalog. The parser keeps the fields that parseMDB read, and entries and the fork methods
 * compute their positions from them, so parseMDB has to succeed first. A file's extents come from
 * following its chain of 12-bit map entries; the map is read when a chain first needs it.
 * quick_scan joins both halves: it parses, opens the catalog, lets write_entries store a folder
 * row and then the file rows, and finishes the catalog.
 */
#include "backend/filesystems/mfs/mfs_file_system.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "backend/media/media.h"
#include "backend/media/media_stream.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"
#include "common/engine_errors.h"
#include "common/files.h"
#include "common/log.h"
#include "common/log_file.h"
#include "common/status.h"
#include "common/text_encoding.h"

namespace {

constexpr uint64_t kMdbOffset = 1024;

std::string macRoman(const uint8_t* bytes, size_t length) {
  if (length == 0) return {};
  return decodeToUtf8(bytes, kTextEncodingMacRoman, static_cast<ptrdiff_t>(length));
}

// Blocks arrive in chain order, so a piece that starts where the last one ends just lengthens it.
// Pieces of 1024 bytes at 8192 and 476 bytes at 9216 become one extent of 1500 bytes at 8192.
void appendPiece(std::vector<MfsExtent>& list, uint64_t offset, uint64_t length) {
  if (!list.empty() && list.back().offset + list.back().length == offset)
    list.back().length += length;
  else
    list.push_back({offset, length});
}

}  // namespace

namespace NV {

// The fields are stored before they are checked, so after a false result the parser may hold
// values that must not be used.
bool Mfs::parseMDB() {
  if (!stream_ || stream_->readAt(kMdbOffset, mdb_, sizeof mdb_) != 512) {
    NV::log::log<7>("%s: Can't seek and read sector", "NV::Mfs::parseMDB");
    return false;
  }
  if (read_be16(mdb_) != 0xD2D7) return false;
  files_ = read_be16(mdb_ + 12);
  dirStart_ = read_be16(mdb_ + 14);
  dirLength_ = read_be16(mdb_ + 16);
  blocks_ = read_be16(mdb_ + 18);
  blockSize_ = read_be32(mdb_ + 20);
  // The MDB and its map fill sectors 2 and 3, so a directory that starts below sector 4 is
  // refused.
  return files_ != 0 && dirStart_ >= 4 && dirLength_ != 0 && blockSize_ != 0 &&
         blockSize_ % 512 == 0;
}

std::string Mfs::volumeName() const {
  // The field holds 27 bytes; a longer count is cut to them.
  const size_t length = std::min<size_t>(mdb_[36], 27);
  return macRoman(mdb_ + 37, length);
}

std::vector<MfsFileEntry> Mfs::entries(std::vector<MfsUnreadSectors>* unread) {
  if (unread) unread->clear();
  std::vector<MfsFileEntry> out;
  uint8_t sector[512];
  for (uint32_t i = 0; i < dirLength_ && out.size() < files_; ++i) {
    const uint64_t at = (uint64_t{dirStart_} + i) * 512;
    if (stream_->readAt(at, sector, sizeof sector) != 512) {
      NV::log::log<7>("%s: Can't seek and read directory sector", "NV::Mfs::entries");
      const bool pastEnd = at + sizeof sector > stream_->length();
      if (unread) {
        // A sector joins the last item when it failed for the same cause and starts right after
        // it: an item at 2048 with count 2 ends at 3072, so a failure at 3072 makes the count 3.
        if (!unread->empty() && unread->back().pastEnd == pastEnd &&
            unread->back().at + uint64_t{unread->back().count} * 512 == at)
          ++unread->back().count;
        else
          unread->push_back({at, 1, pastEnd});
      }
      // Nothing lies beyond the medium's end; a sector the drive fails costs only itself.
      if (pastEnd) break;
      continue;
    }
    size_t offset = 0;
    // The fixed part of an entry is 51 bytes, the last of them the name length; an entry must
    // leave room in the sector for that and at least one byte more.
    while (offset + 51 < 512 && out.size() < files_) {
      const uint8_t* e = sector + offset;
      // A clear top bit ends the entries of this sector; the outer loop goes on with the next one.
      if (!(e[0] & 0x80)) break;
      MfsFileEntry entry;
      entry.type = read_be32(e + 2);
      entry.creator = read_be32(e + 6);
      entry.number = read_be32(e + 18);
      entry.data_block = read_be16(e + 22);
      entry.data_length = read_be32(e + 24);
      entry.rsrc_block = read_be16(e + 32);
      entry.rsrc_length = read_be32(e + 34);
      entry.created = mac_time_to_unix(read_be32(e + 42));
      entry.modified = mac_time_to_unix(read_be32(e + 46));
      // A name that would run past the sector keeps the bytes that are in it.
      const size_t length = std::min<size_t>(e[50], 512 - (offset + 51));
      entry.name = macRoman(e + 51, length);
      out.push_back(std::move(entry));
      // The stored name length moves the offset, not the cut one, and entries start on even
      // offsets: a 4-byte name at offset 0 gives 55, rounded up to 56. After a cut name the offset
      // lies past 512, which ends the loop.
      offset += 51 + e[50];
      offset += offset & 1;
    }
  }
  return out;
}

// The read starts at the MDB again, so offsets in map_ count from there and the first entry is at
// byte 64. After a failed read the next call tries again.
bool Mfs::loadMap() {
  if (mapLoaded_) return true;
  if (stream_->readAt(kMdbOffset, map_, sizeof map_) != static_cast<int32_t>(sizeof map_)) return false;
  mapLoaded_ = true;
  return true;
}

// Two 12-bit entries share three bytes, the even block in the high half. Blocks 2 and 3 are at
// byte 64; block 5 is the low 12 bits of the three bytes at 67. The 960 map bytes reach up to
// block 641; beyond it the answer is 0, which the chain walk takes as invalid.
uint32_t Mfs::mapEntry(uint32_t block) const {
  const uint32_t k = block / 2;
  if (k == 0) return 0;
  const uint64_t at = 64 + uint64_t{k - 1} * 3;
  if (at + 3 > sizeof map_) return 0;
  const uint32_t pair = read_be24(map_ + at);
  return (block & 1) ? (pair & 0xFFF) : (pair >> 12);
}

// Follows the chain to its end mark even after length is used up, so an invalid link behind the
// fork's last byte still empties the result. A chain that ends early gives extents that cover less
// than length.
std::vector<MfsExtent> Mfs::blockChainExtents(uint32_t block, uint32_t length) {
  std::vector<MfsExtent> list;
  const auto valid = [&](uint32_t b) { return b >= 2 && b <= uint32_t{blocks_} + 1; };
  if (!valid(block) || length == 0) return list;
  // Block 2 is the first data block and lies right behind the directory. With 12 directory sectors
  // from sector 4 and 1024-byte blocks, the data starts at byte 8192 and block 3 at 9216.
  const uint64_t dataStart = (uint64_t{dirStart_} + dirLength_) * 512;
  const uint64_t medium = stream_->length();
  uint64_t remaining = length;
  uint32_t steps = 0;
  while (true) {
    // A block at a time: a damaged block size of gigabytes must not cost a step per sector.
    // The fork ends where the medium does; the rest of its length is not there to read.
    if (remaining > 0) {
      const uint64_t offset = uint64_t{block - 2} * blockSize_ + dataStart;
      const uint64_t piece = std::min<uint64_t>(remaining, blockSize_);
      // The first test keeps medium - offset from wrapping below zero in the second.
      if (offset >= medium || piece > medium - offset) {
        log_warning("%s: block %u of a fork of %u bytes lies past the end of the medium",
                    "NV::Mfs::blockChainExtents", block, length);
        if (offset < medium) appendPiece(list, offset, medium - offset);
        return list;
      }
      remaining -= piece;
      appendPiece(list, offset, piece);
    }
    // This can fail only in the first round, so the list then holds at most the piece of the first
    // block.
    if (!loadMap()) return list;
    const uint32_t next = mapEntry(block);
    if (next == 1) return list;
    if (!valid(next)) {
      NV::log::log<7>("Invalid nextBlock=%u (drNmAlBlks=%u)", next, uint32_t{blocks_});
      return {};
    }
    // A chain that loops has no end mark; taking more links than the volume has blocks shows that
    // one block came up twice.
    if (++steps > blocks_) {
      log_warning("%s: block chain from %u is longer than the volume", "NV::Mfs::blockChainExtents", block);
      return list;
    }
    block = next;
  }
}

std::vector<MfsExtent> Mfs::forkExtents(const MfsFileEntry& entry, int fork) {
  return fork == 0 ? blockChainExtents(entry.data_block, entry.data_length)
                   : blockChainExtents(entry.rsrc_block, entry.rsrc_length);
}

}  // namespace NV

namespace tl {

namespace {
std::vector<MediaExtent> toMedia(const std::vector<MfsExtent>& list) {
  std::vector<MediaExtent> out;
  for (const MfsExtent& e : list) out.push_back(MediaExtent::plain(e.offset, e.length));
  return out;
}
}  // namespace

FileSystemMfs::FileSystemMfs(FsContext* fs, FileModule* module)
    : FileSystemCatDB(fs), module_(module), db_(fs) {}

const char* FileSystemMfs::name() { return FileModuleMfs::displayName(); }

// Looks at the MDB alone, so a volume with an unreadable directory is still detected; verify also
// wants at least one file listed.
bool FileSystemMfs::detect(Media* media) {
  const int retained = media_retain(media);
  if (retained != 0) {
    log_error("Failed to retain media: %d", retained);
    return false;
  }
  MediaHolder holder(media);
  NV::Mfs parser(std::make_shared<TL::ByteStreamMedia>(media));
  return parser.parseMDB();
}

bool FileSystemMfs::verify(Media* media) {
  const int retained = media_retain(media);
  if (retained != 0) {
    log_error("Failed to retain media: %d", retained);
    return false;
  }
  MediaHolder holder(media);
  NV::Mfs parser(std::make_shared<TL::ByteStreamMedia>(media));
  return parser.parseMDB() && !parser.entries().empty();
}

// The buffer is cleared first, so a failure leaves an empty string in it. Without a buffer the
// result still tells whether the MDB was accepted.
int FileSystemMfs::volume_name(Media* media, char* buffer, size_t size) {
  if (buffer && size) std::memset(buffer, 0, size);
  const int retained = media_retain(media);
  if (retained != 0) return retained;
  MediaHolder holder(media);
  NV::Mfs parser(std::make_shared<TL::ByteStreamMedia>(media));
  if (!parser.parseMDB()) return status::kFailed;
  if (buffer && size) {
    std::strncpy(buffer, parser.volumeName().c_str(), size - 1);
    buffer[size - 1] = '\0';
  }
  return 0;
}

// Reports the lost directory sectors before writing rows. The first row that cannot be written
// ends the work, and quick_scan then returns without finishing the catalog.
int FileSystemMfs::write_entries(NV::Mfs& parser) {
  static const char* const kName = "tl::FileSystemMfs::write_entries";
  std::vector<MfsUnreadSectors> unread;
  const std::vector<MfsFileEntry> files = parser.entries(&unread);
  const std::string directory = "the file directory of \"/" + log_name(parser.volumeName()) + "\"";
  const std::string listed = std::to_string(files.size()) + " of the " + std::to_string(parser.fileCount()) +
                             " files it names are listed";
  for (const MfsUnreadSectors& u : unread) {
    if (u.pastEnd) {
      fs_report_unreadable(engine_error::kMfsDirectoryUnreadable, "MFS", directory, static_cast<int64_t>(u.at),
                           true, listed.c_str());
      continue;
    }
    // Sectors the drive failed: the files they name are missing, the rest are listed.
    const uint64_t first = u.at / 512 - parser.directoryStart();
    const std::string what = (u.count == 1 ? "sector " + std::to_string(first)
                                           : "sectors " + std::to_string(first) + " to " +
                                                 std::to_string(first + u.count - 1)) +
                             " of " + directory;
    const std::string consequence = "the files named there are not listed; " + listed;
    fs_report_unreadable(engine_error::kMfsDirectoryUnreadable, "MFS", what, static_cast<int64_t>(u.at),
                         int64_t{512} * u.count, false, consequence.c_str());
  }
  // A volume whose directory could not be read to any file is still the volume its MDB
  // names: it is listed, empty, with what it lost reported, and the scan completes with
  // those errors rather than failing as if no volume were there.
  if (files.empty() && unread.empty()) return status::kFailed;
  const int64_t folderFsId = root_fs_id() + 1;
  if (db_.write_volume_folder(parser.volumeName(), root_fs_id(), root_keynum(), folderFsId,
                              scanStartSeconds()) != 0)
    return status::kFailed;
  int64_t index = 0;
  for (const MfsFileEntry& e : files) {
    NodeRow row;
    row.name = e.name;
    row.fs_id = kFileIdBase + index++;
    row.fs_pid = folderFsId;
    row.data_size = e.data_length;
    row.rsrc_size = e.rsrc_length;
    row.date_created = e.created;
    row.date_modified = e.modified;
    row.type = e.type;
    row.creator = e.creator;
    // The sizes above are those the directory states; the extents can cover less when the chain or
    // the medium ends early.
    row.data_extents = toMedia(parser.forkExtents(e, 0));
    row.rsrc_extents = toMedia(parser.forkExtents(e, 1));
    const int rc = db_.write_node(row);
    if (rc != 0) {
      log_error("%s: Can't write node \"%s\": %d", kName, log_name(row.name).c_str(), rc);
      return rc;
    }
  }
  return 0;
}

int FileSystemMfs::quick_scan(Media* media) {
  module_->load_settings();
  if (!module_->isEnabled()) {
    log_info("%s: disabled", "tl::FileSystemMfs::quick_scan");
    // A disabled module answers here, before the medium is retained or read.
    return -9;
  }
  const char* path = media_get_path(media);
  log_info("%s: dev=%s", "tl::FileSystemMfs::quick_scan", log_name(path ? path : "").c_str());
  const int retained = media_retain(media);
  if (retained != 0) {
    log_error("Failed to retain media: %d", retained);
    return retained;
  }
  MediaHolder holder(media);
  NV::Mfs parser(std::make_shared<TL::ByteStreamMedia>(media));
  // The catalog is made only for a medium whose directory block reads: one made for any
  // other cost its creation's syncs, only to be removed with the failed scan's context.
  if (!parser.parseMDB()) return status::kFailed;
  const int rc = db_.ensure_writing();
  if (rc != 0) {
    log_error("%s: Can't get catdb write access: %d", "tl::FileSystemMfs::opendb_for_writing", rc);
    return rc;
  }
  const int written = write_entries(parser);
  if (written != 0) return written;
  return db_.finish(false);
}

}  // namespace tl

// Failure is told by the exception; the result is otherwise true.
bool mfs_init() {
  if (!fs_module_register(new tl::FileModuleMfs())) throw std::runtime_error("mfs_init");
  return true;
}
