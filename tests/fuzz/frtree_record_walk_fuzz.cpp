// Arbitrary bytes as an MFT file record: the header check, the update sequence and the
// attribute walk with resident values and runlist locations, as every reader of file
// records runs them. Reads past the record throw std::out_of_range, which is the only
// exception allowed; a located value or runlist must lie inside its attribute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"
#include "backend/codecs/ntfs_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512 || size > (1u << 20)) return 0;
  std::vector<uint8_t> record(data, data + size);
  const MutableByteView view(record.data(), static_cast<uint32_t>(size));
  try {
    NtfsRecordParser parser(view);
    ntfs::RecordHeaderInfo info;
    if (!ntfs::checkHeader(parser, info)) return 0;
    if (info.attributesOffset >= info.usedSize) abort();
    if (!ntfs::fixupRecord(view, true)) return 0;
    // A record whose strides fit the view also holds its used bytes.
    if (info.usedSize > size) abort();
    ntfs::ownRecordNumber(view);
    const ByteView used(record.data(), static_cast<uint32_t>(info.usedSize));
    ntfs::AttributeCursor c;
    c.offset = static_cast<uint32_t>(info.attributesOffset);
    for (int steps = 0; steps < 4096; ++steps) {
      if (!ntfs::nextAttribute(used, c) || c.type == ntfs::kAttrEnd) break;
      if (c.length < c.headerSize || static_cast<uint64_t>(c.offset) + c.length > used.size()) abort();
      if (c.resident) {
        ntfs::ResidentValue v;
        if (ntfs::residentValue(used, c, v) && v.length != 0 &&
            static_cast<uint64_t>(v.offset) + v.length > c.length)
          abort();
      } else {
        ntfs::RunlistLocation l;
        if (ntfs::runlistLocation(used, c, l)) {
          if (static_cast<uint64_t>(l.offset) + l.length != c.length) abort();
          RunlistBuilder builder;
          if (builder.parse(used.data() + c.offset + l.offset, l.length)) builder.flush();
        }
      }
      c.offset += c.length;
    }
  } catch (const std::out_of_range&) {
  }
  return 0;
}
