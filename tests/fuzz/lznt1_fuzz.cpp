// Decodes arbitrary bytes as an LZNT1 compression unit and as a multi-sector NTFS record.
// The first two input bytes choose the destination's size (up to 64 KiB, a whole unit of
// 4 KiB clusters) and the third how much of it is already produced, so back-references
// into earlier output are reached too. The decoder must stay inside both views, report the
// positions it reached and agree with its boolean form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "backend/codecs/lznt1.h"
#include "backend/codecs/ntfs_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 0xFFFFFFFFu) return 0;
  const uint32_t room = ((static_cast<uint32_t>(data[0]) << 8) | data[1]) + 1;
  const uint32_t start = data[2] % (room < 256 ? room : 256);
  const ByteView source(data + 3, static_cast<uint32_t>(size - 3));

  std::vector<uint8_t> destination(room, 0x5A);
  uint32_t dpos = start;
  uint32_t spos = 0;
  const ntfs::Lznt1End end = ntfs::decodeLznt1Unit(MutableByteView(destination.data(), room), dpos, source, spos);
  if (dpos > room || spos > source.size()) abort();

  std::vector<uint8_t> again(room, 0x5A);
  uint32_t dpos2 = start;
  uint32_t spos2 = 0;
  const bool closed = ntfs::decompressLznt1(MutableByteView(again.data(), room), dpos2, source, spos2);
  if (closed != (end == ntfs::Lznt1End::kZeroHeader) || dpos2 != dpos || spos2 != spos || again != destination) {
    abort();
  }

  // The same bytes as a record: fixups never touch bytes outside it, and prepare followed
  // by apply restores what was there.
  std::vector<uint8_t> record(data, data + size);
  const std::vector<uint8_t> original = record;
  try {
    const MutableByteView view(record.data(), static_cast<uint32_t>(record.size()));
    if (ntfs::fixupRecord(view, false)) {
      if (!ntfs::fixupRecord(view, true)) abort();
    } else if (record != original) {
      abort();
    }
    if (record.size() >= 512) {
      NtfsRecordParser parser(view);
      uint64_t vcn = 0;
      parser.checkIndexBlock(vcn);
      parser.checkMagic(ntfs::kFileMagic);
    }
  } catch (const std::out_of_range&) {
    if (record.size() >= 8) abort();  // only a record too short for its header may throw
  }
  return 0;
}
