// Reads arbitrary bytes as a medium carrying a partition map. The first input byte picks the
// sector size (512, 1024, 2048 or 4096) and, by its third bit, a drive that fails every
// read of the medium's first sector (the map is then looked for where partitions usually
// begin); the rest is the medium. Whatever the bytes, the
// search must end, and every partition it reports must be a non-empty range inside the
// medium with slices numbered 1, 2, 3 ... The HFS structure scores that the Apple map
// probe uses are run over the sectors too, each from a buffer of exactly the size they are
// given, so that a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "backend/filesystems/hfs/hfs_scores.h"
#include "backend/media/partition_map.h"
#include "common/byte_stream.h"

namespace {

class MemoryStream : public NV::ByteStream {
public:
  MemoryStream(const uint8_t* data, size_t size, uint32_t blockSize, bool failFirst = false)
      : bytes_(data, data + size), blockSize_(blockSize), failFirst_(failFirst) {
    open(kModeRead);
  }

protected:
  uint64_t _length() override { return bytes_.size(); }
  uint32_t _blockSize() override { return blockSize_; }
  bool _seek(uint64_t position) override {
    if (position > bytes_.size()) return false;
    position_ = position;
    return true;
  }
  int32_t _read(void* destination, uint32_t count) override {
    if (failFirst_ && position_ < blockSize_ && count > 0) return -1;
    const uint64_t left = bytes_.size() - position_;
    const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
    if (n > 0) std::memcpy(destination, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<int32_t>(n);
  }

  int32_t _write(const void*, uint32_t, uint64_t*) override { return -1; }

private:
  std::vector<uint8_t> bytes_;
  uint32_t blockSize_;
  bool failFirst_;
  uint64_t position_ = 0;
};

void scoreSectors(const uint8_t* data, size_t size) {
  MemoryStream medium(data, size, 512);
  HfsScoreState state;
  state.medium = &medium;
  for (size_t at = 0; at + 512 <= size && at < 64 * 512; at += 512) {
    std::vector<uint8_t> sector(data + at, data + at + 512);
    hfsp_vh_score(&state, sector.data(), static_cast<int64_t>(at), 0);
    hfss_mdb_score(&state, sector.data(), static_cast<int64_t>(at), 0);
    apm_entry_points(&state, sector.data());
    if (sector[0] != 'B' || sector[1] != 'D') {
      if (hfss_mdb_points(sector.data()) != 0) abort();
    }
  }
  // Node tests over the whole input as one window (at most 32 KiB, as the search uses).
  const size_t window = size < 0x8000 ? size : 0x8000;
  std::vector<uint8_t> node(data, data + window);
  const int32_t length = static_cast<int32_t>(window);
  hfs_header_node_points(&state, node.data(), length);
  hfs_leaf_node_points(&state, node.data(), length, 0);
  hfs_leaf_node_points(&state, node.data(), length, 1);
  BTI bti;
  hfs_read_bti(&state, node.data(), length, &bti);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t blockSize = 512u << (data[0] & 3);
  const bool failFirst = (data[0] & 4) != 0;
  ++data;
  --size;

  auto stream = std::make_shared<MemoryStream>(data, size, blockSize, failFirst);
  PartitionTable table;
  const int rc = partition_map_read(stream, &table);
  if (size == 0) {
    if (rc != -1) abort();
    return 0;
  }
  if (rc != 0) abort();
  uint32_t slice = 0;
  for (const PartitionEntry& e : table.entries) {
    if (e.slice != ++slice) abort();
    if (e.start < 0 || e.size <= 0 || e.start > static_cast<int64_t>(size) ||
        e.size > static_cast<int64_t>(size) - e.start) {
      abort();
    }
  }
  // Only a first sector that could not be read is a lost map, and a GPT read from its own
  // headers lost nothing.
  if (table.unreadable_at != -1 && (table.unreadable_at != 0 || !failFirst || size < blockSize ||
                                    table.scheme == PARTITION_SCHEME_GPT))
    abort();
  // GPT and MBR are only named when they gave partitions.
  if (table.entries.empty() &&
      (table.scheme == PARTITION_SCHEME_GPT || table.scheme == PARTITION_SCHEME_MBR)) {
    abort();
  }

  // The readers on their own, without the bounds check too.
  TL::MbrReader unchecked(stream, false);
  TL::GptReader gpt(stream);
  for (const TL::GptEntry& e : gpt.entries()) {
    if (e.firstLba == 0 || e.lastLba < e.firstLba) abort();
  }

  scoreSectors(data, size);
  return 0;
}
