// Arbitrary bytes as the set a RAID layout reads: the judgement of its metadata (NTFS, FAT,
// exFAT, APFS and HFS+) must read only inside the set, within its budget, however its
// structures loop or lie.
//
// Input: either the set's bytes as they are, or, after the 8 bytes "RAIDBLKS", a mode byte
// (bit 0: store the right APFS checksum in every 4 KiB block that has an object header) and
// records of a 16-bit little-endian block number and the 4096 bytes of that block, laid into
// a set of 65536 such blocks (256 MiB) that reads as zeros elsewhere: a volume's structures
// lie megabytes apart, which a plain input of at most 1 MiB cannot hold, and the fuzzer
// cannot make a Fletcher checksum hold by itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "backend/engine/raid_layout_evidence.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "common/byte_order.h"

namespace {

constexpr size_t kBlock = 4096;
constexpr int64_t kBlocks = 65536;
constexpr char kBlocksMagic[] = "RAIDBLKS";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t total = 0;
  TL::RaidLayoutEvidence e;
  if (size >= 9 && std::memcmp(data, kBlocksMagic, 8) == 0) {
    const bool seal = data[8] & 1;
    std::map<int64_t, std::vector<uint8_t>> blocks;
    for (size_t at = 9; at + 2 + kBlock <= size; at += 2 + kBlock) {
      std::vector<uint8_t> block(data + at + 2, data + at + 2 + kBlock);
      if (seal && std::any_of(block.begin() + 8, block.begin() + 32, [](uint8_t b) { return b != 0; }))
        write_le64(block.data(), apfs::fletcher64(block.data() + 8, kBlock - 8));
      blocks[read_le16(data + at)] = std::move(block);
    }
    const TL::RaidReadAt read = [&](int64_t pos, void* buffer, int32_t count) -> int {
      if (pos < 0 || count < 0 || pos + count > kBlocks * static_cast<int64_t>(kBlock)) abort();
      total += count;
      auto* out = static_cast<uint8_t*>(buffer);
      for (int64_t at = pos; at < pos + count;) {
        const int64_t in = at % static_cast<int64_t>(kBlock);
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(kBlock) - in, pos + count - at);
        const auto it = blocks.find(at / static_cast<int64_t>(kBlock));
        if (it == blocks.end())
          std::memset(out + (at - pos), 0, static_cast<size_t>(n));
        else
          std::memcpy(out + (at - pos), it->second.data() + in, static_cast<size_t>(n));
        at += n;
      }
      return count;
    };
    e = TL::raid_layout_evidence(read, kBlocks * static_cast<int64_t>(kBlock));
  } else {
    const TL::RaidReadAt read = [&](int64_t pos, void* buffer, int32_t count) -> int {
      if (pos < 0 || count < 0 || static_cast<uint64_t>(pos) + static_cast<uint64_t>(count) > size) abort();
      total += count;
      if (count > 0) std::memcpy(buffer, data + pos, static_cast<size_t>(count));
      return count;
    };
    e = TL::raid_layout_evidence(read, static_cast<int64_t>(size));
  }
  if (total > TL::kEvidenceReadBudget || e.agree < 0 || e.disagree < 0) abort();
  return 0;
}
