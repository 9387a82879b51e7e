// Fuzzed blocks as an APFS container, analysed whole the way a scan's end analyses one:
// the blocks go through the deep-scan classifier into the scan tables of an in-memory
// database, then the analyzer picks the container, loads its newest checkpoint, writes the
// volume and snapshot trees, parses every recorded block and found address and places the
// found files. Cyclic or corrupt trees and parent chains must end (walk limits), and
// nothing may read outside a block.
//
// Input: as apfs_tree_fuzz: one mode byte (bit 0: store the right checksum in every block),
// then records of a 16-bit little-endian block number and 4096 bytes of that block. The
// container has 1024 blocks; blocks not given read as zeros.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "backend/filesystems/apfs/analyzer.h"
#include "backend/filesystems/apfs/block_classifier.h"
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

// One in-memory database for the whole run. Making the scan and analysis tables anew took
// as long as analysing a typical input; the scanner's and the analyzer's own starts empty
// every table they use (as a second scan over the same database does), so an input finds no
// rows of the one before it.
sqlite3* scanDatabase() {
  static sqlite3* const handle = [] {
    sqlite3* made = nullptr;
    if (sqlite3_open(":memory:", &made) != SQLITE_OK) {
      sqlite3_close(made);
      return static_cast<sqlite3*>(nullptr);
    }
    // Closed before the leak check runs.
    std::atexit([] { sqlite3_close(scanDatabase()); });
    return made;
  }();
  return handle;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool reseal = data[0] & 1;
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  for (size_t at = 1; at + 2 + kBlockSize <= size; at += 2 + kBlockSize) {
    const uint64_t number = read_le16(data + at) % kBlockCount;
    std::vector<uint8_t> block(data + at + 2, data + at + 2 + kBlockSize);
    if (reseal) {
      const uint64_t sum = apfs::fletcher64(block.data() + 8, kBlockSize - 8);
      for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(sum >> (8 * i));
    }
    blocks[number] = std::move(block);
  }
  sqlite3* handle = scanDatabase();
  if (!handle) return 0;
  try {
    auto db = std::make_shared<apfs::DB>(handle);
    {
      apfs::Scanner scanner(db);
      scanner.init();
      for (const auto& [number, block] : blocks) scanner.scanBlock(number * kBlockSize, block.data(), block.size());
    }
    apfs::Analyzer analyzer(std::make_shared<SparseReader>(blocks), db, nullptr);
    analyzer.run();
  } catch (const std::runtime_error&) {
    // Only the scan database may throw; an in-memory one does not fail on its own.
    __builtin_trap();
  }
  // The scan and analysis commit what they write; should a transaction be left open, the next
  // input must not start inside it.
  if (!sqlite3_get_autocommit(handle)) sqlite3_exec(handle, "ROLLBACK;", nullptr, nullptr, nullptr);
  return 0;
}
