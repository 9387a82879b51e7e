#pragma once
// The hex window's search over a stream: forwards the first occurrence that starts at or
// after the range start and lies wholly in the range, backwards the one with the highest
// start; occurrences may overlap; without matchCase only ASCII A-Z are folded. It reads in
// large chunks (overlapping by the pattern's length less one), so a search of a whole drive
// runs at the stream's speed. Runs on a worker thread with a stream of its own.
#include <atomic>
#include <cstdint>
#include <string>

namespace NV {
class ByteStream;
}

struct HexFindRequest {
  std::string pattern;
  uint64_t offset = 0;  // the range to search
  uint64_t length = 0;
  bool matchCase = true;
  bool backwards = false;
};

enum class HexFindOutcome { Found, NotFound, Cancelled, ReadFailed };

// progress (0 to 1) is written as the search goes; cancel is read between chunks.
HexFindOutcome hexFind(NV::ByteStream& stream, const HexFindRequest& request,
                       std::atomic<bool>* cancel, std::atomic<double>* progress,
                       uint64_t* foundOffset);
