#pragma once
// Allocation-block correlation: the shift between two sorted lists of positions.
//
// When an HFS or HFS+ catalog survives but the header that says where allocation block 0
// lies does not, the layout can be inferred by pairing where the catalog says files start
// (in allocation blocks) with where the deep scan's file modules found files starting (in
// the same units, for an assumed block size and alignment). Under the right assumption the
// two lists are the same set of files shifted by a constant; this unit finds that shift.
//
// Two correlations:
// - starts: the lists are aligned by the pattern of gaps between consecutive positions
//   (runs of equal gap bytes, correlate3), the runs' shifts are binned, and the best bins
//   are refined by counting exact coincidences for every shift within the binning
//   tolerance (abl_count_coincidences);
// - starts and lengths: items of equal size are paired by a merge of both lists sorted by
//   size, and the differences of their positions are histogrammed.
//
// Input files (in the HFS file system's storage) hold 32-byte records, little-endian:
//   0  u64 position (the starts correlation; files sorted by it)
//   16 u64 position, 24 u64 size (the starts-and-lengths correlation; sorted by size,
//      largest first)
// Bytes 8-15 are not read. A shift is first position - second position.
//
// Every list read is capped (16,384 records of the first file, 4,096 of the second, 16,384
// coincidences), so the work is bounded whatever the files hold.
#include <cstdint>
#include <vector>

struct HfsFsContext;

constexpr int kAblCorrMaxFirst = 16384;
constexpr int kAblCorrMaxSecond = 4096;
constexpr int kAblCorrTolerance = 100;
constexpr int kAblCorrMaxRuns = 64;
constexpr int kAblCorrMaxRefined = 8;
constexpr int kAblCorrMaxCoincidences = 16384;
constexpr int kAblCorrRecordSize = 32;
// At most this many results come from the starts-and-lengths correlation.
constexpr int kAblCorrMaxLengthResults = 2;

// One result. Starts correlation: the best shift and its coincidence count (first two
// fields); starts and lengths: 0, 0. The caller reads shift, and score / total as its
// confidence.
struct AblCorrResult {
  int32_t best_shift = 0;
  int32_t best_count = 0;
  int64_t shift = 0;
  int16_t score = 0;
  int16_t total = 0;
};

// A run of equal gap bytes: index in the first gap list, in the second, length.
struct AblCorrRun {
  int32_t first = 0;
  int32_t second = 0;
  int32_t length = 0;
};

// A shift and how many positions coincide under it.
struct AblCorrCount {
  int64_t shift = 0;
  int32_t count = 0;
};

// Resets the process-wide state of the correlation (called when the HFS module is set up).
void abl_correlate_init();

// Correlates the two files of the context's storage: 0 with at least one result (best
// first), -1 otherwise. withLengths selects the starts-and-lengths correlation.
int abl_correlate(HfsFsContext* ctx, const char* firstName, const char* secondName,
                  std::vector<AblCorrResult>* results, int withLengths);

// The gap alignment: runs of equal bytes between the two gap lists, longest first, at most
// maxRuns. Always 0.
int correlate3(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
               std::vector<AblCorrRun>* runs, int maxRuns);

// For every shift s in [lowest, end): how many positions x of second have x + s in first
// (each first position matching at most once; positions compared as signed 32-bit values).
// The best maxResults shifts with at least one coincidence, most first (ties: the lower
// shift first), into results: 0, or -1 for a range wider than 1,048,576 shifts.
int abl_count_coincidences(const std::vector<int64_t>& first, const std::vector<int64_t>& second,
                           std::vector<AblCorrCount>* results, int maxResults, int64_t lowest,
                           int64_t end);
