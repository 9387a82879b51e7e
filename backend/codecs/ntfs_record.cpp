#include "backend/codecs/ntfs_record.h"

#include <algorithm>
#include <stdexcept>

namespace ntfs {

bool fixupRecord(MutableByteView rec, bool apply) {
  const uint32_t arrayOffset = rec.getLE16(record::kUpdateSequenceOffset);
  const uint16_t entries = rec.getLE16(record::kUpdateSequenceCount);
  // Strides protected by the array: the first entry is the sequence number itself. A count
  // of 0 gives -1, whose size requirement (taken unsigned) no view can meet.
  const int64_t strides = static_cast<int64_t>(entries) - 1;
  const uint64_t arrayEnd = static_cast<uint64_t>(arrayOffset) + 2 + 2 * static_cast<uint64_t>(strides);
  const uint64_t stridesEnd = static_cast<uint64_t>(record::kStride) * static_cast<uint64_t>(strides);
  if (std::max(arrayEnd, stridesEnd) > rec.size()) return false;
  // An array over the header's own offset and count fields would rewrite them: prepare
  // and apply would then disagree on where the array is.
  if (arrayOffset < record::kUpdateSequenceCount + 2) return false;

  const uint16_t sequence = rec.getLE16(arrayOffset);
  for (int64_t k = 0; k < strides; ++k) {
    const uint32_t saved = arrayOffset + 2 + 2 * static_cast<uint32_t>(k);
    const uint32_t tail = record::kStride * static_cast<uint32_t>(k) + record::kStride - 2;
    if (apply) {
      rec.setLE16(tail, rec.getLE16(saved));
    } else {
      rec.setLE16(saved, rec.getLE16(tail));
      rec.setLE16(tail, sequence);
    }
  }
  return true;
}

bool readableStridesMatch(ByteView rec, uint32_t readable) {
  const uint32_t arrayOffset = rec.getLE16(record::kUpdateSequenceOffset);
  const uint16_t entries = rec.getLE16(record::kUpdateSequenceCount);
  if (entries == 0 || arrayOffset < record::kUpdateSequenceCount + 2 ||
      static_cast<uint64_t>(arrayOffset) + 2 * static_cast<uint64_t>(entries) > std::min<uint64_t>(readable, rec.size()))
    return false;
  const uint16_t sequence = rec.getLE16(arrayOffset);
  for (uint32_t k = 0; k + 1 < entries && (k + 1) * record::kStride <= readable; ++k)
    if (rec.getLE16(k * record::kStride + record::kStride - 2) != sequence) return false;
  return true;
}

} // namespace ntfs

NtfsRecordParser::NtfsRecordParser(MutableByteView rec) : record_(slice(rec, 0)) {
  if (record_.size() < ntfs::record::kStride) throw std::logic_error("frtree/NtfsRecordParser:49");
}

bool NtfsRecordParser::checkMagic(uint32_t magic) {
  if (record_.getLE32(ntfs::record::kMagic) != magic) return false;
  // A count of 0 wraps to all ones on purpose: every later size check rejects it.
  sectorCount_ = static_cast<uint64_t>(record_.getLE16(ntfs::record::kUpdateSequenceCount)) - 1;
  return true;
}

bool NtfsRecordParser::checkIndexBlock(uint64_t& vcn) {
  if (!checkMagic(ntfs::kIndxMagic)) return false;
  vcn = record_.getLE64(ntfs::record::kIndexBlockVcn);
  return true;
}
