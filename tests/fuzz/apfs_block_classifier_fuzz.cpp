// Arbitrary bytes as a stretch of a medium, typed block by block and handed to the deep-scan
// block scanner in pieces, over scan tables in an in-memory database. The first input byte
// picks the piece size (bits 0-1: 512, 1024, 4096 bytes or the whole input), whether the
// candidates' checksums are made to hold so the checks after it are reached (bit 2), the
// block size assumed for objects (bit 3: 8 KiB instead of the default) and the medium
// offset of the first byte (bits 4-5). Every row recorded must name the start of a piece.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "backend/filesystems/apfs/block_classifier.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/scan_database.h"
#include "common/byte_order.h"

namespace {

sqlite3* connection() {
  static sqlite3* db = [] {
    sqlite3* c = nullptr;
    if (sqlite3_open(":memory:", &c) != SQLITE_OK) abort();
    return c;
  }();
  return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 262145) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> medium(data + 1, data + size);
  static const size_t kPieces[] = {512, 1024, 4096, 0};
  const size_t piece = kPieces[mode & 3] ? kPieces[mode & 3] : std::max<size_t>(medium.size(), 1);
  const uint32_t blockSize = (mode & 8) ? 8192 : 0;
  static const uint64_t kOffsets[] = {0, 512, 0x7FFFFFFFFFFF0000ull, 0xFFFFFFFFFFFF0000ull};
  const uint64_t base = kOffsets[(mode >> 4) & 3];

  // Each piece start typed on its own; with bit 2, sealed when its block fits.
  for (size_t at = 0; at + apfs::kHeaderCheckBytes <= medium.size(); at += 512) {
    const apfs::BlockClass header = apfs::classifyHeader(medium.data() + at, medium.size() - at, blockSize);
    if ((mode & 4) && header.kind != apfs::BlockKind::None && header.blockSize <= medium.size() - at)
      write_le(medium.data() + at, apfs::fletcher64(medium.data() + at + 8, header.blockSize - 8), 8);
    const apfs::BlockClass whole = apfs::classifyBlock(medium.data() + at, medium.size() - at, blockSize);
    if (whole.kind != apfs::BlockKind::None &&
        (whole.blockSize > medium.size() - at || !apfs::checksumValid(medium.data() + at, whole.blockSize)))
      abort();
  }

  std::set<uint64_t> starts;
  {
    auto db = std::make_shared<apfs::DB>(connection());
    apfs::Scanner scanner(db);
    scanner.init();
    for (size_t at = 0; at < medium.size(); at += piece) {
      const size_t n = std::min(piece, medium.size() - at);
      if (n >= apfs::kMinScanBlockLength) starts.insert(base + at);
      scanner.scanBlock(base + at, medium.data() + at, n);
    }
    scanner.finish();
    size_t rows = 0;
    const auto check = [&](uint64_t address) {
      if (!starts.count(address)) abort();
      ++rows;
      return true;
    };
    db->loopNxsb(check);
    db->loopApsb(check);
    db->loopBtree(check);
    if (rows > starts.size()) abort();
  }
  return 0;
}
