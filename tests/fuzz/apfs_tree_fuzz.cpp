// Fuzzed blocks as an APFS container, read the way the analyzer reads one: every given
// block through the object parser and the found addresses drained, then the container's
// object map, its volume superblocks, each volume's object map, file-extent and
// file-system trees, the folders from the root and the data description of every file
// listed; the quick container check runs over the same blocks. Cyclic or corrupt trees
// must end (walk limits), and nothing may read outside a block.
//
// Input: one mode byte (bit 0: store the right checksum in every block, so mutations get
// past the checksum test), then records of a 16-bit little-endian block number and 4096
// bytes of that block. The container has 1024 blocks; blocks not given read as zeros.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "backend/filesystems/apfs/analyzer_lite.h"
#include "backend/filesystems/apfs/file_data_reader.h"
#include "backend/filesystems/apfs/fs_loader.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "common/byte_order.h"

namespace {

constexpr uint32_t kBlockSize = 4096;
constexpr uint64_t kBlockCount = 1024;

class SparseReader : public dt::Reader {
public:
  explicit SparseReader(std::map<uint64_t, std::vector<uint8_t>> blocks) : blocks_(std::move(blocks)) {
    setLength(kBlockSize * kBlockCount);
  }

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    auto* out = static_cast<uint8_t*>(destination);
    std::memset(out, 0, count);
    for (uint64_t at = position; at < position + count;) {
      const uint64_t block = at / kBlockSize, inBlock = at % kBlockSize;
      const uint64_t n = std::min<uint64_t>(kBlockSize - inBlock, position + count - at);
      if (auto it = blocks_.find(block); it != blocks_.end()) std::memcpy(out + (at - position), it->second.data() + inBlock, n);
      at += n;
    }
    return true;
  }

private:
  std::map<uint64_t, std::vector<uint8_t>> blocks_;
};

// Lists folders from the root, at most kMaxListed entries, depth-limited.
void listFolder(const apfs::FSLoader& loader, uint64_t folder, int depth, std::vector<uint64_t>& files) {
  constexpr size_t kMaxListed = 4096;
  if (depth > 16) return;
  for (const auto& rec : loader.dirRecs(folder)) {
    if (files.size() >= kMaxListed) return;
    files.push_back(rec.fileId);
    if (rec.type == 4 && rec.fileId != folder) listFolder(loader, rec.fileId, depth + 1, files);
  }
}

void readVolume(const apfs::DriveParserPtr& parser, const apfs::DrivePtr& drive, const apfs::Apsb& apsb) {
  auto omap = std::make_shared<apfs::OMap>(parser);
  if (!omap->load(apsb.fsOmapOid, apsb.xid)) return;
  apfs::FSLoader loader(parser, omap);
  if (apsb.sealedVolume) loader.loadFextTree(apsb.fextTreeOid, apsb.xid);
  loader.loadFsTree(apsb.fsTreeOid, apsb.xid, apsb.sealedVolume);
  std::vector<uint64_t> files;
  listFolder(loader, 2, 0, files);
  apfs::FileDataReader reader(
      *drive, [&](uint64_t oid, uint64_t) { return loader.xattrs(oid); },
      [&](uint64_t oid, uint64_t) {
        return apsb.sealedVolume ? loader.fextExtents(oid) : loader.fsExtents(oid);
      });
  reader.contentCheck = true;
  for (uint64_t id : files) {
    for (const auto& inode : loader.inodes(id)) {
      apfs::FileDataReader::FileData data;
      reader.getFileData(id, apsb.xid, inode, (inode.mode & 0xF000) != 0xA000, data);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool reseal = data[0] & 1;
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  std::vector<uint64_t> order;
  for (size_t at = 1; at + 2 + kBlockSize <= size; at += 2 + kBlockSize) {
    const uint64_t number = read_le16(data + at) % kBlockCount;
    std::vector<uint8_t> block(data + at + 2, data + at + 2 + kBlockSize);
    if (reseal) {
      const uint64_t sum = apfs::fletcher64(block.data() + 8, kBlockSize - 8);
      for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(sum >> (8 * i));
    }
    blocks[number] = std::move(block);
    order.push_back(number);
  }
  auto reader = std::make_shared<SparseReader>(blocks);
  auto drive = std::make_shared<apfs::Drive>();
  if (!drive->init(reader, 0, kBlockSize, kBlockCount)) return 0;
  auto parser = std::make_shared<apfs::DriveParser>(drive);
  for (uint64_t number : order) parser->parse(number);
  parser->scanFoundAddresses(nullptr);

  const apfs::Nxsb& nxsb = parser->getNxsb(0);
  apfs::OMap containerMap(parser);
  if (nxsb.oid != 0 && containerMap.load(nxsb.omapOid, nxsb.xid)) {
    size_t volumes = 0;
    for (uint64_t volume : nxsb.fileSystems) {
      if (++volumes > 4) break;
      const apfs::OMapEntry m = containerMap.lookup(volume, nxsb.xid);
      if (apfs::OMap::isEmpty(m)) continue;
      const apfs::Apsb apsb = parser->getApsb(m.paddr);
      if (apsb.oid == volume) readVolume(parser, drive, apsb);
    }
  }

  apfs::AnalyzerLite lite(reader);
  apfs::ContainerInfo info;
  if (lite.loadContainer(0, info, apfs::AnalyzerLite::kVolumeName)) apfs::AnalyzerLite::containerName(info);
  return 0;
}
