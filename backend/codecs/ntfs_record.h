#pragma once
// NTFS multi-sector records: MFT file records ("FILE") and index blocks ("INDX"). Both are
// protected by an update sequence: on disk the last two bytes of every 512-byte stride
// hold the sequence number, and the bytes that belong there are saved in the
// update-sequence array (offset at 4, entry count at 6: the sequence number, then one
// saved word per stride). The stride is 512 bytes whatever the device's sector size.
//
// Record bytes come from the medium and are hostile: every field is read through the
// bounds-checked views of array.h.
#include <cstdint>

#include "common/byte_view.h"

namespace ntfs {

// Record magics as little-endian 32-bit values.
constexpr uint32_t kFileMagic = 0x454C4946;  // "FILE"
constexpr uint32_t kIndxMagic = 0x58444E49;  // "INDX"

// Header fields read by the rebuilder (offsets from the record start).
namespace record {
constexpr uint32_t kMagic = 0;               // 4 bytes
constexpr uint32_t kUpdateSequenceOffset = 4;  // 2 bytes
constexpr uint32_t kUpdateSequenceCount = 6;   // 2 bytes
constexpr uint32_t kStride = 512;              // update-sequence stride
// MFT file records.
constexpr uint32_t kFirstAttributeOffset = 20;  // 2 bytes
constexpr uint32_t kFlags = 22;                 // 2 bytes; bit 0: record in use
constexpr uint32_t kBytesInUse = 24;            // 4 bytes
constexpr uint32_t kBytesAllocated = 28;        // 4 bytes
constexpr uint32_t kBaseRecord = 32;            // 8 bytes; low 48 bits, 0 for a base record
constexpr uint32_t kRecordNumber = 44;          // 4 bytes; only when the USA offset is 48
// Index blocks.
constexpr uint32_t kIndexBlockVcn = 16;         // 8 bytes
constexpr uint32_t kIndexNodeHeader = 24;
} // namespace record

// The update-sequence fixup over a whole record. apply (true) puts the saved words back
// into the stride ends after a record was read; prepare (false) saves the stride ends into
// the array and writes the sequence number there before a record is written. False, with
// the record unchanged, when the array or the strides it counts do not fit the view (an
// entry count of 0 always fails) or the array starts inside the header fields (bytes 0-7);
// true otherwise. Applying does not compare the stride
// ends with the sequence number: a torn record is restored without complaint. Throws
// std::out_of_range for a view too short to hold the header fields.
bool fixupRecord(MutableByteView record, bool apply);
// Before the fixup of a record only the first `readable` bytes of which could be read: whether
// every stride wholly inside them ends in the sequence number (the check the unread strides
// cannot have). False when the array does not lie in those bytes. Throws std::out_of_range for
// a view too short to hold the header fields.
bool readableStridesMatch(ByteView record, uint32_t readable);

} // namespace ntfs

// A writable view of one multi-sector record, with its magic check.
class NtfsRecordParser {
public:
  // Takes the view from offset 0 (an empty view throws std::out_of_range); throws
  // std::logic_error for a view of fewer than 512 bytes.
  explicit NtfsRecordParser(MutableByteView record);

  // True when the first four bytes equal magic; only then the sector count is set (to the
  // update-sequence count minus 1; a count of 0 gives all ones, which every later size
  // check rejects).
  bool checkMagic(uint32_t magic);
  // Magic "INDX"; on success vcn receives the block's VCN (the 64-bit value at 16).
  bool checkIndexBlock(uint64_t& vcn);
  // 0 until a magic check succeeded.
  uint64_t sectorCount() const { return sectorCount_; }
  const MutableByteView& record() const { return record_; }

private:
  MutableByteView record_;
  uint64_t sectorCount_ = 0;
};
