#include "backend/media/partition_map.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "backend/media/hfs_headers.h"
#include "backend/media/media_stream.h"
#include "common/byte_order.h"
#include "common/byte_stream.h"
#include "common/log_file.h"
#include "common/text_encoding.h"

namespace {

// Reads up to count bytes at position, never asking the stream for bytes beyond its end
// (the media stream logs such requests as errors). The bytes read, 0 when none.
uint32_t readUpTo(NV::ByteStream& stream, uint64_t position, uint8_t* destination, uint32_t count) {
  const uint64_t length = stream.length();
  if (position >= length) return 0;
  const uint64_t available = length - position;
  const uint32_t n = available < count ? static_cast<uint32_t>(available) : count;
  const int32_t r = stream.readAt(position, destination, n);
  return r > 0 ? static_cast<uint32_t>(r) : 0;
}

// The first byte of [position, position + length) of the stream that its medium is known to
// have failed to give (looked up, never read); -1 when none is, or the stream cannot tell.
int64_t firstUnreadByte(NV::ByteStream& stream, uint64_t position, uint64_t length) {
  const auto* window = dynamic_cast<TL::ByteStreamMedia*>(&stream);
  if (!window || !window->media() || length == 0 || position > static_cast<uint64_t>(INT64_MAX) - length) return -1;
  const auto unreadable = [&](uint64_t at, uint64_t n) {
    return media_range_unreadable(window->media(), static_cast<int64_t>(window->windowStart() + at),
                                  static_cast<int64_t>(n));
  };
  if (!unreadable(position, length)) return -1;
  const uint64_t s = std::max<uint32_t>(stream.blockSize(), 512);
  for (uint64_t at = position; at < position + length; at += s)
    if (unreadable(at, std::min(s, position + length - at))) return static_cast<int64_t>(at);
  return -1;
}

// Whether [start, start + size) is a non-empty range inside a medium of mediumSize bytes.
bool insideMedium(int64_t start, int64_t size, int64_t mediumSize) {
  return start >= 0 && size > 0 && start <= mediumSize && size <= mediumSize - start;
}

void addEntry(PartitionTable* table, uint32_t* slice, int64_t start, int64_t size,
              const char* what) {
  *slice += 1;
  partition_table_add(table, *slice, start, size);
  log_info("%s entry: start %lld, size %lld", what, static_cast<long long>(start),
           static_cast<long long>(size));
}

constexpr uint16_t kBlock0Signature = 0x4552;  // "ER"
constexpr uint16_t kApmEntrySignature = 0x504D;  // "PM"
constexpr uint8_t kMbrExtended = 0x05;
constexpr uint8_t kMbrProtective = 0xEE;

// The partition-map probe of an Apple map: the block size at which an HFS or HFS+ header
// lies 1024 bytes into the partition.
int32_t probeHfsBlockSize(NV::ByteStream& stream, uint32_t startBlock, int32_t current) {
  uint8_t sector[512];
  for (int64_t l = 512; l <= 32768; l *= 2) {
    std::memset(sector, 0, sizeof sector);
    const uint64_t position = static_cast<uint64_t>(l) * startBlock + 1024;
    if (readUpTo(stream, position, sector, sizeof sector) != sizeof sector) continue;
    if (packed_score_points(hfsp_vh_points(sector)) > 0 ||
        packed_score_points(hfss_mdb_points(sector)) > 0) {
      return static_cast<int32_t>(l);
    }
  }
  log_info("Could't find likely HFS volume in partition, using %d for a block size.", current);
  return current;
}

// The bytes of the FAT, exFAT or NTFS volume whose boot sector lies at position, by what the
// boot sector says; 0 when none lies there (or the sector cannot be read).
int64_t volumeBytesAt(NV::ByteStream& stream, uint64_t position) {
  uint8_t b[512];
  if (readUpTo(stream, position, b, sizeof b) != sizeof b) return 0;
  if (b[510] != 0x55 || b[511] != 0xAA) return 0;
  const auto powerOfTwo = [](uint64_t v, uint64_t low, uint64_t high) {
    return v >= low && v <= high && (v & (v - 1)) == 0;
  };
  const uint32_t bytesPerSector = read_le16(b + 11);
  uint64_t bytes = 0;
  if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) {
    const uint8_t shift = b[108];
    const uint64_t sectors = read_le64(b + 72);
    if (shift < 9 || shift > 12 || sectors == 0 || sectors > (uint64_t{INT64_MAX} >> shift)) return 0;
    bytes = sectors << shift;
  } else if (std::memcmp(b + 3, "NTFS    ", 8) == 0) {
    // The backup boot sector lies in the sector after the ones the volume counts.
    const uint64_t sectors = read_le64(b + 40);
    if (!powerOfTwo(bytesPerSector, 512, 4096) || sectors == 0 || sectors >= uint64_t{INT64_MAX} / 4096) return 0;
    bytes = (sectors + 1) * bytesPerSector;
  } else {
    const bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9;
    const uint8_t perCluster = b[13];
    const uint16_t reserved = read_le16(b + 14);
    const uint8_t fats = b[16];
    const uint64_t sectors = read_le16(b + 19) != 0 ? read_le16(b + 19) : read_le32(b + 32);
    if (!jump || !powerOfTwo(bytesPerSector, 512, 4096) || !powerOfTwo(perCluster, 1, 128) || reserved == 0 ||
        (fats != 1 && fats != 2) || b[21] < 0xF0 || sectors == 0)
      return 0;
    bytes = sectors * bytesPerSector;
  }
  return bytes <= uint64_t{INT64_MAX} ? static_cast<int64_t>(bytes) : 0;
}

// The map's own sector could not be read: the volumes are looked for where partitions
// usually begin (63 sectors in, or on a MiB boundary), as a deep scan would find them by
// their boot sectors, each one's end leading to the next (right after it or on the next
// MiB boundary; an extended partition's chain of records found there is followed). A few
// sectors are read, none twice.
void findVolumesAtUsualPlaces(const std::shared_ptr<NV::ByteStream>& stream, PartitionTable* table,
                              uint32_t* slice) {
  constexpr int64_t kMiB = 1 << 20;
  constexpr size_t kMostVolumes = 16;
  const int64_t mediumSize = static_cast<int64_t>(stream->length());
  const uint32_t s = stream->blockSize();
  const auto alignUp = [](int64_t v, int64_t to) { return v > INT64_MAX - to ? v : (v + to - 1) / to * to; };
  std::vector<int64_t> tried;
  // A volume found at one of the places: true, with where it ends.
  const auto volumeAt = [&](int64_t at, int64_t* end) {
    if (at <= 0 || at >= mediumSize || at % s != 0) return false;
    if (std::find(tried.begin(), tried.end(), at) != tried.end()) return false;
    tried.push_back(at);
    int64_t size = volumeBytesAt(*stream, static_cast<uint64_t>(at));
    if (size <= 0) return false;
    // A volume that says it runs past the medium is taken to its end.
    size = std::min(size, mediumSize - at);
    addEntry(table, slice, at, size, "Volume found at a usual place:");
    *end = at + size;
    return true;
  };
  std::vector<int64_t> places;
  if (s == 512) places.push_back(63 * 512);
  places.push_back(kMiB);
  places.push_back(4 * kMiB);
  int64_t end = 0;
  while (table->entries.size() < kMostVolumes) {
    bool found = false;
    for (const int64_t at : places) {
      if ((found = volumeAt(at, &end))) break;
    }
    if (!found) {
      // No volume where the last one ends: an extended partition's first record may lie
      // there, its logical partitions after it.
      for (const int64_t at : places) {
        if (at <= 0 || at % s != 0 || at >= mediumSize) continue;
        TL::MbrReader chain(stream, true);
        const uint64_t lba = static_cast<uint64_t>(at) / s;
        if (lba > 0xFFFFFFFFu) continue;
        chain.walkExtended(static_cast<uint32_t>(lba), static_cast<uint32_t>(lba), true);
        for (const TL::MbrEntry& e : chain.entries()) {
          const int64_t start = static_cast<int64_t>(e.startLba) * s;
          const int64_t size = static_cast<int64_t>(e.sectorCount) * s;
          if (insideMedium(start, size, mediumSize) && table->entries.size() < kMostVolumes)
            addEntry(table, slice, start, size, "Logical partition after a lost map:");
        }
        if (!chain.entries().empty()) return;
      }
      return;
    }
    places = {end, alignUp(end, kMiB)};
  }
}

} // namespace

int partition_map_read(const std::shared_ptr<NV::ByteStream>& stream, PartitionTable* table) {
  if (!stream || table == nullptr) return -1;
  const uint64_t length = stream->length();
  if (length == 0 || length > static_cast<uint64_t>(INT64_MAX)) return -1;
  const int64_t mediumSize = static_cast<int64_t>(length);
  const uint32_t s = stream->blockSize();
  int32_t b = 512;     // Apple block size
  int32_t n = 0;       // Apple map entries to scan
  uint32_t slice = 0;

  // Two sectors of the medium's own size; the buffers are at least 512 bytes so that the
  // signatures can be looked at whatever the sector size.
  std::vector<uint8_t> sector(std::max<uint32_t>(s, 512), 0);
  // The first sector holds the map of an MBR disk: one that cannot be read is no missing map.
  const bool firstUnreadable = mediumSize >= s && readUpTo(*stream, 0, sector.data(), s) != s;
  if (read_be16(sector.data()) == kBlock0Signature) {
    log_info("Block0 at 0");
    table->scheme = PARTITION_SCHEME_APM;
    if (read_be16(sector.data() + 2) != 512) {
      b = read_be16(sector.data() + 2);
      log_info("Block size = %d", b);
    }
  }

  std::fill(sector.begin(), sector.end(), 0);
  readUpTo(*stream, s, sector.data(), s);
  if (read_be16(sector.data()) == kApmEntrySignature) {
    n = std::min<int32_t>(static_cast<int32_t>(read_be32(sector.data() + 12)), 1024);
  } else {
    // Tried also without "EFI PART" at LBA 1: behind a protective MBR a lost primary header
    // leaves the backup to read the map from.
    TL::GptReader gpt(stream);
    const std::vector<TL::GptEntry> entries = gpt.usableEntries();
    if (gpt.usesBackup() && !entries.empty()) {
      log_warning("GPT: the primary header or its entry array is unusable; reading the map "
                  "from the backup header at LBA %llu",
                  static_cast<unsigned long long>(gpt.backupHeader().myLba));
      // A primary the medium failed to give, rather than one found damaged: the scan names
      // what served in its place.
      const std::string servedBy =
          "the map is read from its backup header at byte " + std::to_string(gpt.backupHeader().myLba * s);
      const int64_t header = firstUnreadByte(*stream, s, std::min<uint32_t>(s, 512));
      if (header >= 0) {
        table->served.push_back({header, static_cast<int64_t>(s), "the primary GPT header", servedBy});
        // Around it, the protective MBR and the primary entries (where formatters put them,
        // after the header: the lost header no longer says) are named by what they held,
        // should the scan's reads of them fail.
        table->named.push_back({0, static_cast<int64_t>(s), "the protective MBR", servedBy});
        const TL::GptHeader& backup = gpt.backupHeader();
        const uint64_t bytes = static_cast<uint64_t>(backup.entryCount) * backup.entrySize;
        const uint64_t at = 2 * uint64_t{s};
        if (bytes != 0 && bytes <= TL::GptReader::kMaxEntryArrayBytes && at < length)
          table->named.push_back({static_cast<int64_t>(at), static_cast<int64_t>(std::min<uint64_t>(bytes, length - at)),
                                  "the primary GPT partition entries", servedBy});
      } else {
        const TL::GptHeader& primary = gpt.primaryHeader();
        const uint64_t bytes = static_cast<uint64_t>(primary.entryCount) * primary.entrySize;
        const uint64_t at = primary.entryArrayLba * s;
        if (primary.entryArrayLba != 0 && primary.entryArrayLba <= length / s &&
            bytes <= TL::GptReader::kMaxEntryArrayBytes) {
          const int64_t bad = firstUnreadByte(*stream, at, std::min<uint64_t>(bytes, length - at));
          if (bad >= 0)
            table->served.push_back(
                {bad, static_cast<int64_t>(at + bytes) - bad, "the primary GPT partition entries", servedBy});
        }
      }
    }
    if (!entries.empty()) {
      const uint64_t blockCount = length / s;
      for (const TL::GptEntry& e : entries) {
        // Entries that do not lie wholly inside the medium are dropped: a child media over
        // them would read beyond its parent.
        if (e.lastLba >= blockCount) continue;
        const int64_t start = static_cast<int64_t>(e.firstLba * s);
        const int64_t size = static_cast<int64_t>((e.lastLba - e.firstLba + 1) * s);
        if (!insideMedium(start, size, mediumSize)) continue;
        addEntry(table, &slice, start, size, "GPT");
      }
      // A map none of whose entries fits the medium counts as no map.
      if (!table->entries.empty()) {
        table->scheme = PARTITION_SCHEME_GPT;
        // Behind a whole primary the protective MBR holds nothing the map needs: named by
        // that, should the scan's read of it fail.
        if (gpt.isValid())
          table->named.push_back({0, static_cast<int64_t>(s), "the protective MBR",
                                  "the map is read from the primary GPT header at byte " + std::to_string(s)});
        return 0;
      }
    }
  }

  if (table->entries.empty()) {
    TL::MbrReader mbr(stream, true);
    const std::vector<TL::MbrEntry> entries = mbr.entries();
    if (mbr.isValid() && !entries.empty()) {
      for (const TL::MbrEntry& e : entries) {
        const int64_t start = static_cast<int64_t>(e.startLba) * s;
        const int64_t size = static_cast<int64_t>(e.sectorCount) * s;
        if (!insideMedium(start, size, mediumSize)) continue;
        addEntry(table, &slice, start, size, "MBR");
      }
      if (!table->entries.empty()) {
        table->scheme = PARTITION_SCHEME_MBR;
        return 0;
      }
    }
  }

  if (firstUnreadable && table->scheme != PARTITION_SCHEME_APM) {
    log_warning("The partition map's sector could not be read; looking for volumes where partitions usually begin");
    table->unreadable_at = 0;
    findVolumesAtUsualPlaces(stream, table, &slice);
    if (!table->entries.empty()) return 0;
  }

  // The Apple map: 512-byte entries from byte 512 on, however large the medium's sectors.
  if (n == 0) n = 63;
  uint8_t entry[512];
  for (int32_t i = 0; i < n; ++i) {
    if (readUpTo(*stream, 512 * static_cast<uint64_t>(i + 1), entry, sizeof entry) !=
        sizeof entry) {
      break;
    }
    if (read_be16(entry) != kApmEntrySignature) continue;
    const uint32_t mapBlocks = read_be32(entry + 4);
    if (i == 0 && mapBlocks >= 1 && mapBlocks <= 16) {
      // The map's own entry tells how many entries there are.
      n = static_cast<int32_t>(mapBlocks);
      continue;
    }
    const char* type = reinterpret_cast<const char*>(entry + 48);
    auto typeBegins = [type](const char* prefix) {
      const size_t k = std::strlen(prefix);
      return k <= 32 && std::strncmp(type, prefix, k) == 0;
    };
    const uint32_t startBlock = read_be32(entry + 8);
    const uint32_t blockCount = read_be32(entry + 12);
    if (typeBegins("Apple_HFS") || typeBegins("Hidden_HFS")) {
      b = probeHfsBlockSize(*stream, startBlock, b);
    } else if (!typeBegins("Apple_Boot_SoftRAID_Volume") && !typeBegins("Apple_RAID")) {
      continue;
    }
    const int64_t start = static_cast<int64_t>(b) * startBlock;
    const int64_t size = static_cast<int64_t>(b) * blockCount;
    // A map entry may not cover the whole medium; an empty one is no partition either.
    if (start > mediumSize || size >= mediumSize || start + size > mediumSize ||
        start + size <= 0 || size == 0) {
      continue;
    }
    const bool seen = std::any_of(table->entries.begin(), table->entries.end(),
                                  [start](const PartitionEntry& e) { return e.start == start; });
    if (seen) continue;
    addEntry(table, &slice, start, size, "Apple");
  }
  return 0;
}

int media_read_partition_table(Media* media, PartitionTable* table) {
  if (media == nullptr || table == nullptr || media_get_size(media) <= 0) return -1;
  std::shared_ptr<NV::ByteStream> stream = TL::ByteStreamMedia::make(media);
  // A media that cannot be opened reads as no map at all.
  if (!stream->isOpen()) return 0;
  return partition_map_read(stream, table);
}

namespace TL {

uint32_t gpt_crc32(const uint8_t* data, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    const uInt chunk = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    crc = crc32(crc, data, chunk);
    data += chunk;
    length -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

// ---- GPT ----

GptReader::GptReader(std::shared_ptr<NV::ByteStream> stream) : stream_(std::move(stream)) {
  if (!stream_) return;
  blockSize_ = stream_->blockSize();
  MbrReader mbr(stream_, true);
  bool protective = false;
  if (mbr.isValid()) {
    for (const MbrEntry& e : mbr.entries()) {
      if (e.type == kMbrProtective) protective = true;
    }
  }
  // A protective MBR that cannot be read protects nothing less: the primary header and its
  // array have their own CRCs to be trusted by.
  if (!mbr.isValid() && stream_->length() >= blockSize_) {
    uint8_t first[512];
    if (readUpTo(*stream_, 0, first, sizeof first) != sizeof first) protective = true;
  }
  protective_ = protective;
  const bool primaryRead = readHeader(*stream_, 1, &primaryHeader_);
  if (protective && primaryRead && primaryHeader_.entryArrayLba == 2) {
    valid_ = readEntries(*stream_, primaryHeader_, &primary_);
    if (!valid_) primary_.clear();
  }
  // A backup is trusted only when it is whole by its own checks: the place it claims, its
  // own CRC and its array's CRC.
  const auto whole = [](const GptHeader& h, uint64_t lba) {
    return h.headerCrcGood && h.myLba == lba && lba > 1;
  };
  if (primaryRead && readHeader(*stream_, primaryHeader_.backupLba, &backupHeader_) &&
      readEntries(*stream_, backupHeader_, &backup_)) {
    backupGood_ = whole(backupHeader_, primaryHeader_.backupLba);
  }
  // The primary header may be gone or name a wrong backup place; the backup of a whole
  // disk lies in its last block.
  const uint64_t lastLba = stream_->length() / blockSize_;
  if (protective && !valid_ && !backupGood_ && lastLba > 2 &&
      (!primaryRead || primaryHeader_.backupLba != lastLba - 1)) {
    GptHeader header;
    std::vector<GptEntry> list;
    if (readHeader(*stream_, lastLba - 1, &header) && readEntries(*stream_, header, &list) &&
        whole(header, lastLba - 1)) {
      backupHeader_ = header;
      backup_ = std::move(list);
      backupGood_ = true;
    }
  }
}

std::vector<GptEntry> GptReader::usableEntries() const {
  if (valid_) return primary_;
  if (usesBackup()) return backup_;
  return {};
}

bool GptReader::readHeader(NV::ByteStream& stream, uint64_t lba, GptHeader* header) {
  if (header == nullptr) return false;
  const uint32_t bs = stream.blockSize();
  if (lba > stream.length() / bs) return false;
  uint8_t sector[512];
  if (readUpTo(stream, lba * bs, sector, sizeof sector) != sizeof sector) return false;
  if (std::memcmp(sector, "EFI PART", 8) != 0) return false;
  if (read_le32(sector + 8) != 0x00010000u) return false;
  if (read_le32(sector + 12) <= 91) return false;
  std::memcpy(header->raw.data(), sector, header->raw.size());
  const uint32_t headerSize = read_le32(sector + 12);
  if (headerSize <= sizeof sector) {
    uint8_t copy[512];
    std::memcpy(copy, sector, sizeof copy);
    std::memset(copy + 16, 0, 4);
    header->headerCrcGood = gpt_crc32(copy, headerSize) == read_le32(sector + 16);
  } else {
    header->headerCrcGood = false;
  }
  header->myLba = read_le64(sector + 24);
  header->backupLba = read_le64(sector + 32);
  header->entryArrayLba = read_le64(sector + 72);
  header->entryCount = read_le32(sector + 80);
  header->entrySize = read_le32(sector + 84);
  header->entryArrayCrc = read_le32(sector + 88);
  return true;
}

bool GptReader::readEntries(NV::ByteStream& stream, const GptHeader& header,
                            std::vector<GptEntry>* list) {
  if (list == nullptr) return false;
  if (header.entrySize < kMinEntrySize) return false;
  const uint64_t bytes = static_cast<uint64_t>(header.entryCount) * header.entrySize;
  if (bytes > kMaxEntryArrayBytes) return false;
  const uint32_t bs = stream.blockSize();
  if (header.entryArrayLba > stream.length() / bs) return false;
  std::vector<uint8_t> array(static_cast<size_t>(bytes));
  if (bytes > 0 &&
      readUpTo(stream, header.entryArrayLba * bs, array.data(), static_cast<uint32_t>(bytes)) !=
          bytes) {
    return false;
  }
  if (gpt_crc32(array.data(), array.size()) != header.entryArrayCrc) return false;
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    const uint8_t* p = array.data() + static_cast<size_t>(i) * header.entrySize;
    GptEntry e;
    e.firstLba = read_le64(p + 32);
    e.lastLba = read_le64(p + 40);
    if (e.firstLba == 0 || e.lastLba == 0 || e.lastLba < e.firstLba) continue;
    std::memcpy(e.typeGuid.data(), p, 16);
    std::memcpy(e.uniqueGuid.data(), p + 16, 16);
    const uint8_t* name = p + 56;
    int units = 0;
    while (units < 36 && (name[2 * units] != 0 || name[2 * units + 1] != 0)) ++units;
    e.name = decodeToUtf8(name, kTextEncodingUtf16LE, 2 * units);
    list->push_back(std::move(e));
  }
  return true;
}

// ---- MBR ----

MbrReader::MbrReader(std::shared_ptr<NV::ByteStream> stream, bool boundsCheck)
    : stream_(std::move(stream)) {
  if (!stream_) return;
  blockSize_ = stream_->blockSize();
  blockCount_ = stream_->length() / blockSize_;
  std::vector<MbrEntry> work;
  valid_ = parseSector(0, boundsCheck, &work);
  if (!valid_) return;
  for (const MbrEntry& e : work) {
    if (e.type == kMbrExtended) {
      walkExtended(e.startLba, e.startLba, boundsCheck);
    } else {
      entries_.push_back(e);
    }
  }
}

bool MbrReader::parseSector(uint64_t position, bool boundsCheck, std::vector<MbrEntry>* list) {
  if (!stream_ || list == nullptr) return false;
  uint8_t sector[512];
  if (readUpTo(*stream_, position, sector, sizeof sector) != sizeof sector) return false;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  bool appended = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p = sector + 446 + 16 * i;
    const uint8_t status = p[0];
    if (status != 0x00 && status != 0x80 && status != 0x40) continue;
    MbrEntry e;
    e.type = p[4];
    e.startLba = read_le32(p + 8);
    e.sectorCount = read_le32(p + 12);
    if (e.startLba == 0 || e.sectorCount == 0) continue;
    const bool protective = e.type == kMbrProtective && e.sectorCount == 0xFFFFFFFFu;
    if (boundsCheck && !protective &&
        static_cast<uint64_t>(e.startLba) + e.sectorCount > blockCount_) {
      continue;
    }
    list->push_back(e);
    appended = true;
  }
  return appended;
}

void MbrReader::walkExtended(uint32_t base, uint32_t ebr, bool boundsCheck) {
  walkExtendedAt(base, ebr, boundsCheck, 0);
}

void MbrReader::walkExtendedAt(uint64_t base, uint64_t ebr, bool boundsCheck, int depth) {
  // A chain that comes back to an EBR already read, or that runs on beyond any sensible
  // length, ends here.
  if (depth >= kMaxExtendedRecords ||
      visitedEbrs_.size() >= static_cast<size_t>(kMaxExtendedRecords)) {
    return;
  }
  if (std::find(visitedEbrs_.begin(), visitedEbrs_.end(), ebr) != visitedEbrs_.end()) return;
  visitedEbrs_.push_back(ebr);
  if (ebr >= blockCount_) return;

  std::vector<MbrEntry> local;
  if (!parseSector(ebr * blockSize_, boundsCheck, &local)) return;
  for (const MbrEntry& e : local) {
    if (e.type == kMbrExtended) {
      walkExtendedAt(base, base + e.startLba, boundsCheck, depth + 1);
      continue;
    }
    // Logical starts are relative to their EBR. One that cannot be held in 32 bits, or
    // (with the bounds check) that ends beyond the medium, is dropped.
    const uint64_t start = static_cast<uint64_t>(e.startLba) + ebr;
    if (start > 0xFFFFFFFFu) continue;
    if (boundsCheck && start + e.sectorCount > blockCount_) continue;
    MbrEntry absolute = e;
    absolute.startLba = static_cast<uint32_t>(start);
    entries_.push_back(absolute);
  }
}

} // namespace TL
