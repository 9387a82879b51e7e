// Arbitrary bytes as the start of a 2 MiB NTFS volume (the rest reads as zeros): the boot
// sector's parameters, the $MFT runs from the MFT or its mirror, then the first records
// dumped as text, opened with their extension records, turned into tree elements, their
// data read and their directory indexes walked. Damage must end in false or in the dump's
// own markers, never in a crash, a hang or an exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "backend/filesystems/ntfs/frtree/ntfs_drive.h"
#include "backend/filesystems/ntfs/frtree/volume_params.h"

namespace {

constexpr uint64_t kVolumeBytes = 2 << 20;

// The input at the start of the volume, zeros after it: nothing is copied or cleared ahead,
// so an input costs what its reads cost.
class MemoryReader : public dt::Reader {
public:
  MemoryReader(const uint8_t* data, size_t size)
      : data_(data), size_(size < kVolumeBytes ? size : kVolumeBytes) {
    setLength(kVolumeBytes);
  }

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    auto* out = static_cast<uint8_t*>(destination);
    const uint64_t inside = position < size_ ? std::min<uint64_t>(count, size_ - position) : 0;
    if (inside) std::memcpy(out, data_ + position, inside);
    std::memset(out + inside, 0, count - inside);
    return true;
  }

private:
  const uint8_t* data_;  // the fuzz input, alive for the whole call
  size_t size_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  NTFS_FS_PARAMS params;
  if (!readNtfsParams(0, ByteView(data, 512), params)) return 0;
  auto driver = std::make_shared<dt::Driver>(std::make_shared<MemoryReader>(data, size), 512);
  UnreadableList unreadable;
  unreadable.addUnreadableSector(40);  // inside the seed's MFT
  unreadable.consolidate();
  NTFSDrive drive(driver, params, &unreadable);
  NtfsFileReader reader(&drive);
  if (!reader.loadMftRunlist(false) && !reader.loadMftRunlist(true)) {
    const uint64_t k = (params.sectorsPerFileRecord + params.sectorsPerCluster - 1) /
                       params.sectorsPerCluster;
    reader.setMftRunlist({Run{params.mftLcn, 32 * k, 32 * k}});
  }
  Bitmap marked(64);
  for (uint64_t n = 0; n < 32; ++n) {
    reader.recordLba(n);
    std::ostringstream dumped;
    reader.dumpRecord(dumped, n);
    if (!reader.openRecord(n)) continue;
    reader.markRecords(marked);
    reader.recordNumberInHeader();
    tree::Elem e;
    reader.getNodeInfo(e);
    DataInfo d;
    if (reader.dataInfo(d)) {
      reader.hasUnreadable(d);
      if (d.size <= (1u << 20)) {
        std::vector<uint8_t> out(d.size);
        ntfs::BufferDataReader sink(&reader, out);
        sink.readData(d);
      }
    }
    std::vector<tree::Elem> entries;
    reader.readIndex(entries);
  }
  return 0;
}
