// Arbitrary bytes as the start of a 2 MiB NTFS volume (the rest reads as zeros), taken the
// whole way the front end takes a volume: the sector scan, the tree map built over the
// $MFT runs rebuilt from the MFT, its mirror and the found file records, then a walk of the
// whole tree with an iterator that reads every file's first bytes and extents and describes
// every element. Damage must end in a smaller tree, never in a crash, a hang, an escaping
// exception or a walk that does not end.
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

constexpr uint64_t kVolumeBytes = 2 << 20;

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
  void write(const uint8_t*, uint64_t) override {}
  void end() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  FS_PARAMS params;
  if (!readNtfsParams(0, ByteView(data, 512), params.ntfs)) return 0;
  params.kind = FS_PARAMS::NTFS;
  auto driver = std::make_shared<dt::Driver>(std::make_shared<MemoryReader>(data, size), 512);
  FoundSectors found;
  if (scanDriverSectors(*driver, found, 0, kVolumeBytes / 512, nullptr) != 0) return 0;
  Front front;
  std::shared_ptr<tree::Map> map = tree::createMap(driver, params, found, false, front);
  if (!map) return 0;

  // Depth-first over everything reachable from ROOT; each directory is entered once.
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
    if (!it->isDirectory()) {
      it->fileExtents();
      if (it->readFileData(buffer.data(), buffer.size(), 1) > static_cast<int64_t>(buffer.size())) abort();
      if (it->size() >= 0 && it->size() < (1 << 20)) {
        Discard sink;
        it->readFile(sink, nullptr);
      }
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
