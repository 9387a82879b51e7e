// Arbitrary bytes as the set a RAID layout reads: the judgement of its metadata must read
// only inside the set, within its budget, however its structures loop or lie.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "backend/engine/raid_layout_evidence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t total = 0;
  const TL::RaidReadAt read = [&](int64_t pos, void* buffer, int32_t count) -> int {
    if (pos < 0 || count < 0 || static_cast<uint64_t>(pos) + static_cast<uint64_t>(count) > size) abort();
    total += count;
    if (count > 0) std::memcpy(buffer, data + pos, static_cast<size_t>(count));
    return count;
  };
  const TL::RaidLayoutEvidence e = TL::raid_layout_evidence(read, static_cast<int64_t>(size));
  if (total > TL::kEvidenceReadBudget || e.agree < 0 || e.disagree < 0) abort();
  return 0;
}
