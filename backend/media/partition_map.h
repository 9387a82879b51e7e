#pragma once
// Partition maps: finding the GUID partition table (behind its protective MBR), the MBR
// with its extended (EBR) chains, or the Apple partition map on a top-level media, and
// filling the media's PartitionTable with one entry per partition found.
//
// Partition types are not interpreted beyond that: every used GPT or MBR entry becomes a
// partition, and the file-system probes decide later what lies inside. Of an Apple map only
// HFS, HFS+ and software-RAID partitions are taken.
//
// Everything read here comes from the medium and is treated as hostile: an entry that does
// not lie wholly inside the medium is dropped, an extended chain that loops back or runs
// too deep ends, and oversized GPT entry arrays are refused. A GPT whose primary header or
// entry array is unusable is read from its backup header when that one is whole (its own
// CRC, its own place and its array's CRC all agree). Nothing fails loudly: an unreadable or
// unsigned sector gives no entries and the next format is tried.
//
// The readers work on any NV::ByteStream (the media layer hands them a TL::ByteStreamMedia
// over the whole media, whose block size is the media's sector size), so they can also run
// over a memory buffer.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/media/media.h"

namespace NV {
class ByteStream;
}

// Looks for a partition map on the media and fills the table (which the caller emptied).
// 0, or -1 for a null argument or a media of size 0 or less. Without a map the table stays
// empty; the scheme is 1 (Apple) only when an Apple Block0 was seen, 2 for GPT, 3 for MBR.
int media_read_partition_table(Media* media, PartitionTable* table);

// The same search over an open stream: its block size is the sector size, its length the
// size of the medium. 0, or -1 for a null argument or an empty stream.
int partition_map_read(const std::shared_ptr<NV::ByteStream>& stream, PartitionTable* table);

namespace TL {

// One used entry of a GPT entry array.
struct GptEntry {
  std::array<uint8_t, 16> typeGuid{};    // as stored
  std::array<uint8_t, 16> uniqueGuid{};  // as stored
  uint64_t firstLba = 0;
  uint64_t lastLba = 0;
  std::string name;                      // UTF-8, cut at the first NUL
};

// The first 92 bytes of a GPT header, as read, and the fields taken from them.
struct GptHeader {
  std::array<uint8_t, 92> raw{};
  uint64_t myLba = 0;      // where the header says it lies
  uint64_t backupLba = 0;
  uint64_t entryArrayLba = 0;
  uint32_t entryCount = 0;
  uint32_t entrySize = 0;
  uint32_t entryArrayCrc = 0;
  // The header's own CRC-32 matches the header size's bytes (with the CRC field taken as
  // zero). Only the backup needs it: it is trusted only where the primary failed.
  bool headerCrcGood = false;
};

class GptReader {
public:
  // The largest entry array read (entry count x entry size). UEFI asks for an array of
  // at least 16 KiB; one near this bound is damage.
  static constexpr uint64_t kMaxEntryArrayBytes = 4u << 20;
  // The smallest entry that holds every field read.
  static constexpr uint32_t kMinEntrySize = 128;

  // Reads the protective MBR, the primary header at LBA 1 with its entry array, and the
  // backup header with its array: at the LBA the primary names, or (when the primary
  // header is unreadable or names no good backup) in the medium's last block. The stream
  // must be open.
  explicit GptReader(std::shared_ptr<NV::ByteStream> stream);

  // The primary header and its entry array are good (behind a protective MBR).
  bool isValid() const { return valid_; }
  // The primary entry list, in array order.
  std::vector<GptEntry> entries() const { return primary_; }
  // The backup list (empty when the backup header or its array was not good).
  std::vector<GptEntry> backupEntries() const { return backup_; }
  // The primary is not valid, but a protective MBR is there and the backup header is
  // whole: its own CRC matches, it lies where it says it does, and its array's CRC
  // matches. The map is then read from the backup.
  bool usesBackup() const { return !valid_ && protective_ && backupGood_; }
  // The entries the map is made of: the primary's when it is valid, else the backup's
  // when usesBackup(), else none.
  std::vector<GptEntry> usableEntries() const;
  const GptHeader& primaryHeader() const { return primaryHeader_; }
  const GptHeader& backupHeader() const { return backupHeader_; }
  uint32_t blockSize() const { return blockSize_; }

  // True when 512 bytes were read at lba x block size and the first 92 carry "EFI PART",
  // revision 0x00010000 and a header size above 91. The header CRC is not checked here; it
  // is noted in headerCrcGood.
  static bool readHeader(NV::ByteStream& stream, uint64_t lba, GptHeader* header);
  // Reads the header's entry array, checks its CRC-32 against the header, and appends the
  // used entries (first and last LBA non-zero, last >= first) to the list. False for a
  // short read, a wrong CRC, an entry size below kMinEntrySize or an array above
  // kMaxEntryArrayBytes.
  static bool readEntries(NV::ByteStream& stream, const GptHeader& header,
                          std::vector<GptEntry>* list);

private:
  std::shared_ptr<NV::ByteStream> stream_;
  uint32_t blockSize_ = 512;
  bool valid_ = false;
  bool protective_ = false;
  bool backupGood_ = false;
  std::vector<GptEntry> primary_;
  std::vector<GptEntry> backup_;
  GptHeader primaryHeader_;
  GptHeader backupHeader_;
};

// One usable MBR or EBR entry. Starts of logical partitions are absolute (made so from
// their EBR's position).
struct MbrEntry {
  uint8_t type = 0;
  uint32_t startLba = 0;
  uint32_t sectorCount = 0;
};

class MbrReader {
public:
  // How many EBRs one MBR may lead to, and how deep a chain may nest. A longer chain is
  // damage (or a loop through distinct sectors) and ends there.
  static constexpr int kMaxExtendedRecords = 1024;

  // Reads the MBR at byte 0 and follows the EBR chains of its type-5 entries. With the
  // bounds check, entries that pass the end of the stream are dropped (except a protective
  // 0xEE entry of count 0xFFFFFFFF). The stream must be open.
  MbrReader(std::shared_ptr<NV::ByteStream> stream, bool boundsCheck);

  // True when the MBR sector itself gave at least one entry.
  bool isValid() const { return valid_; }
  // Primary entries in table order, each extended entry replaced by the logical
  // partitions of its chain.
  std::vector<MbrEntry> entries() const { return entries_; }

  // Reads the 512-byte sector at the byte position and appends its usable entries (status
  // 0x00, 0x80 or 0x40, non-zero start and count, inside the stream with the bounds check).
  // True when at least one entry was appended.
  bool parseSector(uint64_t position, bool boundsCheck, std::vector<MbrEntry>* list);
  // Follows the EBR at LBA ebr of the extended partition at LBA base: logical entries are
  // appended with absolute starts, type-5 entries continue the chain at base + their start.
  void walkExtended(uint32_t base, uint32_t ebr, bool boundsCheck);

private:
  void walkExtendedAt(uint64_t base, uint64_t ebr, bool boundsCheck, int depth);

  std::shared_ptr<NV::ByteStream> stream_;
  uint32_t blockSize_ = 512;
  uint64_t blockCount_ = 0;  // stream length / block size
  bool valid_ = false;
  std::vector<MbrEntry> entries_;
  std::vector<uint64_t> visitedEbrs_;  // EBR LBAs already read, against loops
};

// CRC-32 as GPT uses it (IEEE 802.3 polynomial, reflected, initial value and final XOR
// 0xFFFFFFFF).
uint32_t gpt_crc32(const uint8_t* data, size_t length);

} // namespace TL
