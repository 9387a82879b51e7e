// Arbitrary bytes as the start of a 256 KiB FAT volume (the rest reads as zeros), taken the
// whole way a caller takes a FAT volume: the sector scan, the comparison of the FAT with its
// mirror, the tree map with its lost-folder recovery, then a walk of the whole tree with an
// iterator that reads every file and describes every element. Damage must end in a smaller
// tree, never in a crash, a hang, an escaping exception or a walk that does not end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/create_map.h"
#include "backend/filesystems/ntfs/frtree/map_iterator.h"
#include "backend/filesystems/ntfs/frtree/sector_scan.h"

namespace {

constexpr uint64_t kVolumeBytes = 256 << 10;

// The input, then zeros up to the volume's length. Only the input is kept: the zeros are
// made where a read reaches past it, so an input costs its own size, not the volume's.
class MemoryReader : public dt::Reader {
public:
  MemoryReader(const uint8_t* data, size_t size)
      : bytes_(data, data + (size < kVolumeBytes ? size : kVolumeBytes)) {
    setLength(kVolumeBytes);
  }

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    auto* out = static_cast<uint8_t*>(destination);
    const uint64_t held = bytes_.size();
    const uint64_t from = position < held ? held - position : 0;
    const uint64_t copied = from < count ? from : count;
    if (copied > 0) std::memcpy(out, bytes_.data() + position, static_cast<size_t>(copied));
    std::memset(out + copied, 0, static_cast<size_t>(count - copied));
    return true;
  }

private:
  std::vector<uint8_t> bytes_;
};

class Front : public FrTreeInterface {
public:
  int showMessage(int32_t, const std::string&) override { return 0; }
  std::unique_ptr<InterfaceCallback> createInterfaceCallback(const std::string&) override {
    return std::make_unique<InterfaceCallback>();
  }
};

class Discard : public tree::DataSink {
public:
  void begin(const tree::FileHeader&, void*) override {}
  void write(const uint8_t*, uint64_t count) override { written += count; }
  void end() override {}
  uint64_t written = 0;
};

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  // The parameters as the boot sector's BIOS parameter block states them.
  FS_PARAMS params;
  params.kind = FS_PARAMS::FAT;
  FAT_FS_PARAMS& p = params.fat;
  const uint32_t reserved = le(data + 14, 2), fats = data[16], rootEntries = le(data + 17, 2);
  p.totalSectors = le(data + 19, 2) != 0 ? le(data + 19, 2) : le(data + 32, 4);
  p.sectorsPerCluster = data[13];
  p.sectorsPerFat = le(data + 22, 2) != 0 ? le(data + 22, 2) : le(data + 36, 4);
  p.fatLba = reserved;
  p.fatMirrorLba = reserved + p.sectorsPerFat;
  p.rootDirectoryEntries = rootEntries;
  p.rootDirectoryLba = reserved + uint64_t{fats} * p.sectorsPerFat;
  p.rootDirectoryCluster = rootEntries == 0 ? le(data + 44, 4) : 0;
  p.dataClusterLba = p.rootDirectoryLba + (uint64_t{rootEntries} * 32 + 511) / 512;

  auto driver = std::make_shared<dt::Driver>(std::make_shared<MemoryReader>(data, size), 512);
  FoundSectors found;
  if (scanDriverSectors(*driver, found, 0, kVolumeBytes / 512, nullptr) != 0) return 0;
  Front front;
  std::shared_ptr<tree::Map> map = tree::createMap(driver, params, found, true, front);
  if (!map) return 0;

  auto it = tree::createMapIterator(*map, tree::Position{}, false, false);
  if (!it->goDown()) return 0;  // an empty root directory
  std::vector<int64_t> entered;
  size_t depth = 0;
  std::vector<uint8_t> buffer(4096);
  for (int steps = 0; steps < 200000; ++steps) {
    std::ostringstream text;
    map->describeNode(text, it->position(), true);
    std::string status;
    it->statusText(status, true);
    it->matchesFilter(0x1FFE);
    if (!it->isDirectory()) {
      if (it->readFileData(buffer.data(), buffer.size(), 100) > static_cast<int64_t>(buffer.size())) abort();
      Discard sink;
      it->readFile(sink, nullptr);
      if (sink.written != static_cast<uint64_t>(it->size() < 0 ? 0 : it->size())) abort();
    }
    bool seen = false;
    for (int64_t k : entered) seen = seen || k == it->address();
    if (it->isDirectory() && !seen && it->canGoDown()) {
      entered.push_back(it->address());
      it->goDown();
      ++depth;
      continue;
    }
    while (!it->next()) {
      if (depth == 0) return 0;
      if (!it->goUp()) abort();  // every entered directory leads back up
      --depth;
    }
  }
  abort();  // the walk did not end
}
