#include "backend/filesystems/hfs/abl_correlation.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "backend/filesystems/hfs/hfs_context.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/merge_sort.h"
#include "common/progress.h"
#include "common/storage.h"

namespace {

// One coincidence of the starts-and-lengths correlation.
struct Coincidence {
  int64_t first = 0;   // position in the first file, later first - second
  int64_t second = 0;
  uint64_t size = 0;
};

// The coincidence list outlives a call only so that its storage is reused; it is cleared
// first by every correlation. One HFS scan runs at a time.
std::vector<Coincidence> g_coincidences;

// a - b for positions read from files: saturated, never wrapped.
int64_t difference(int64_t a, int64_t b) {
  const __int128 d = static_cast<__int128>(a) - b;
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Reads up to limit records of a file; the 64-bit field at fieldOffset of each. False when
// the file can't be opened.
bool readPositions(HfsFsContext* ctx, const char* name, int limit, int fieldOffset,
                   std::vector<int64_t>* out) {
  out->clear();
  FileRecord* file = storage_open(ctx->common.storage, name, "rb", FILE_KIND_STREAM);
  if (!file) return false;
  uint8_t record[kAblCorrRecordSize];
  while (static_cast<int>(out->size()) < limit &&
         file_read_full(file, record, kAblCorrRecordSize) == 0)
    out->push_back(static_cast<int64_t>(read_le64(record + fieldOffset)));
  file_free(&file);
  return true;
}

// Low bytes of the differences between consecutive positions, at most limit of them.
std::vector<uint8_t> gapBytes(const std::vector<int64_t>& positions, int limit) {
  std::vector<uint8_t> gaps;
  for (size_t i = 1; i < positions.size() && static_cast<int>(gaps.size()) < limit; ++i)
    gaps.push_back(static_cast<uint8_t>(static_cast<uint8_t>(positions[i]) -
                                        static_cast<uint8_t>(positions[i - 1])));
  return gaps;
}

struct Entry {
  int32_t score = 0;
  int64_t offset = 0;
};

void sortByScore(std::vector<Entry>* entries) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const Entry& a, const Entry& b) { return a.score > b.score; });
}

void logEntries(const std::vector<Entry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i)
    log_info("[%d]: %d %lld", static_cast<int>(i), entries[i].score,
             static_cast<long long>(entries[i].offset));
}

int startsCorrelation(HfsFsContext* ctx, const char* firstName, const char* secondName,
                      std::vector<AblCorrResult>* results) {
  std::vector<int64_t> first, second;
  if (!readPositions(ctx, firstName, kAblCorrMaxFirst + 1, 0, &first) ||
      !readPositions(ctx, secondName, kAblCorrMaxSecond + 1, 0, &second))
    return -1;
  const std::vector<uint8_t> firstGaps = gapBytes(first, kAblCorrMaxFirst);
  const std::vector<uint8_t> secondGaps = gapBytes(second, kAblCorrMaxSecond);

  std::vector<AblCorrRun> runs;
  correlate3(firstGaps, secondGaps, &runs, kAblCorrMaxRuns);
  if (runs.empty()) {
    log_info("No results from correlate3");
    return -1;
  }
  for (const AblCorrRun& r : runs) log_info("score %d @ i=%d, j=%d", r.length, r.first, r.second);

  // A run's indices name the records that start its matching gaps.
  struct Candidate {
    int32_t length;
    int64_t offset;
  };
  std::vector<Candidate> candidates;
  for (const AblCorrRun& r : runs)
    candidates.push_back({r.length, difference(first[static_cast<size_t>(r.first)],
                                               second[static_cast<size_t>(r.second)])});
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.offset < b.offset; });
  // Candidates of one offset add up.
  std::vector<Entry> entries;
  for (const Candidate& c : candidates) {
    if (!entries.empty() && entries.back().offset == c.offset)
      entries.back().score += c.length;
    else
      entries.push_back({c.length, c.offset});
  }
  sortByScore(&entries);
  logEntries(entries);

  // Binning: offsets within the tolerance of a better entry join it.
  std::vector<Entry> bins(entries.begin(),
                          entries.begin() + std::min<size_t>(entries.size(), kAblCorrMaxRuns));
  for (size_t i = 0; i < bins.size(); ++i) {
    for (size_t j = i + 1; j < bins.size();) {
      const int64_t d = difference(bins[j].offset, bins[i].offset);
      if (d >= -kAblCorrTolerance && d <= kAblCorrTolerance) {
        bins[i].score += bins[j].score;
        bins.erase(bins.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }
  sortByScore(&bins);
  log_info("Binned results");
  logEntries(bins);

  // Refinement: exact coincidences around the best bins.
  first.resize(std::min<size_t>(first.size(), kAblCorrMaxFirst));
  second.resize(std::min<size_t>(second.size(), kAblCorrMaxSecond));
  results->clear();
  if (first.empty() || second.empty()) return -1;
  const int n = std::min<int>(static_cast<int>(bins.size()), kAblCorrMaxRefined);
  progress_push(0, n);
  progress_set_message(NVLocalizedString("Refined $p of $P items").c_str());
  for (int b = 0; b < n; ++b) {
    progress_set_pos(b);
    std::vector<AblCorrCount> best;
    const int64_t offset = bins[static_cast<size_t>(b)].offset;
    if (abl_count_coincidences(first, second, &best, 2, difference(offset, kAblCorrTolerance),
                               difference(offset, -kAblCorrTolerance)) != 0 ||
        best.empty())
      continue;
    AblCorrResult r;
    r.best_shift = static_cast<int32_t>(best[0].shift);
    r.best_count = best[0].count;
    r.shift = best[0].shift;
    const int32_t second2 = best.size() > 1 ? best[1].count : best[0].count;
    r.score = static_cast<int16_t>(std::min<int32_t>(best[0].count, INT16_MAX));
    r.total = static_cast<int16_t>(std::min<int32_t>(best[0].count + second2, INT16_MAX));
    results->push_back(r);
  }
  progress_pop();
  std::stable_sort(results->begin(), results->end(), [](const AblCorrResult& a, const AblCorrResult& b) {
    const double ra = a.total > 0 ? static_cast<double>(a.score) / a.total : 0;
    const double rb = b.total > 0 ? static_cast<double>(b.score) / b.total : 0;
    return ra > rb;
  });
  return results->empty() ? -1 : 0;
}

// The merge of the starts-and-lengths correlation over two files sorted by size.
struct LengthMerge {
  bool started = false;
  uint8_t last[2][kAblCorrRecordSize] = {};
};

uint64_t sizeOf(const uint8_t* record) { return read_le64(record + 24); }
int64_t positionOf(const uint8_t* record) { return static_cast<int64_t>(read_le64(record + 16)); }

int lengthMergeStep(merge_files_job* job) {
  auto* state = reinterpret_cast<LengthMerge*>(job->entries[0].user);
  const uint8_t* a = job->entries[0].record;
  const uint8_t* b = job->entries[1].record;
  if (!a || !b || static_cast<int>(g_coincidences.size()) >= kAblCorrMaxCoincidences) return 0;
  const auto take = [&](int which) {
    std::memcpy(state->last[which], which == 0 ? a : b, kAblCorrRecordSize);
    return 1 << which;
  };
  if (!state->started) {
    state->started = true;
    return take(0) | take(1);
  }
  const uint64_t lastA = sizeOf(state->last[0]), lastB = sizeOf(state->last[1]);
  if (sizeOf(a) == lastA) return 1 | (sizeOf(b) == lastB ? 2 : 0);
  if (sizeOf(b) == lastB) return 2;
  if (lastA != lastB) return take(lastA > lastB ? 0 : 1);
  g_coincidences.push_back({positionOf(state->last[0]), positionOf(state->last[1]), lastA});
  return take(0) | take(1);
}

int lengthsCorrelation(HfsFsContext* ctx, const char* firstName, const char* secondName,
                       std::vector<AblCorrResult>* results) {
  results->clear();
  g_coincidences.clear();
  LengthMerge state;
  merge_files_job job;
  job.count = 2;
  job.entries[0].name = firstName;
  job.entries[0].record_size = kAblCorrRecordSize;
  job.entries[0].user = reinterpret_cast<intptr_t>(&state);
  job.entries[1].name = secondName;
  job.entries[1].record_size = kAblCorrRecordSize;
  job.callback = lengthMergeStep;
  job.folder = ctx->common.storage;
  progress_set_message(NVLocalizedString("Matching lengths").c_str());
  if (merge_files(&job) < 0) {
    add_error(engine_error::kAblMatchLengths);
    return -1;
  }
  log_info("Found %d coincident sizes", static_cast<int>(g_coincidences.size()));
  if (g_coincidences.size() < 2) return -1;

  for (Coincidence& c : g_coincidences) c.first = difference(c.first, c.second);
  std::stable_sort(g_coincidences.begin(), g_coincidences.end(),
                   [](const Coincidence& a, const Coincidence& b) { return a.first < b.first; });
  struct Bar {
    int32_t count;
    int64_t difference;
  };
  std::vector<Bar> histogram;
  for (size_t i = 0; i < g_coincidences.size();) {
    size_t j = i;
    while (j < g_coincidences.size() && g_coincidences[j].first == g_coincidences[i].first) ++j;
    const Bar bar{static_cast<int32_t>(j - i), g_coincidences[i].first};
    const auto at = std::find_if(histogram.begin(), histogram.end(),
                                 [&](const Bar& x) { return x.count < bar.count; });
    histogram.insert(at, bar);
    i = j;
  }
  for (size_t i = 0; i < histogram.size() && results->size() < kAblCorrMaxLengthResults; ++i) {
    int32_t l = histogram[i].count;
    int32_t m = i + 1 < histogram.size() ? histogram[i + 1].count : 1;
    while (m > 16383) {
      m /= 2;
      l /= 2;
    }
    AblCorrResult r;
    r.shift = histogram[i].difference;
    r.score = static_cast<int16_t>(l - m);
    r.total = static_cast<int16_t>(l + m);
    results->push_back(r);
  }
  return results->empty() ? -1 : 0;
}

}  // namespace

void abl_correlate_init() {
  g_coincidences.clear();
  g_coincidences.reserve(kAblCorrMaxCoincidences);
}

int correlate3(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
               std::vector<AblCorrRun>* runs, int maxRuns) {
  runs->clear();
  const int32_t n = static_cast<int32_t>(std::min<size_t>(first.size(), kAblCorrMaxFirst));
  const int32_t m = static_cast<int32_t>(std::min<size_t>(second.size(), kAblCorrMaxSecond));
  if (n < 2 || m < 2 || maxRuns < 1) return 0;
  progress_push(0, n);
  progress_set_message(NVLocalizedString("Processed $p of $P items").c_str());
  // The run starting at (i, c) is the one starting at (i - 1, c - 1) less its first byte
  // whenever that one was not empty; only after a mismatch is a run measured afresh, so
  // every diagonal is walked once.
  //
  // A row only has runs where the second list holds the row's own byte: those columns are
  // visited (from a list per byte value) instead of all m, and the run lengths of the last
  // row are kept for them alone, their entries cleared again once they are two rows old.
  // Over gaps of many values that is some m / 256 steps a row rather than m.
  //
  // A run that continues one of the row before is never taken: that one was either taken
  // (and this is its tail) or no longer than the shortest run kept then, and the shortest
  // kept only grows.
  std::vector<int32_t> byValue[256];
  for (int32_t c = 0; c + 1 < m; ++c) byValue[second[static_cast<size_t>(c)]].push_back(c);
  std::vector<int32_t> previous(static_cast<size_t>(m), 0), current(static_cast<size_t>(m), 0);
  std::vector<int32_t> previousSet, currentSet;
  for (int32_t i = 0; i + 1 < n; ++i) {
    progress_set_pos(i);
    for (int32_t c : currentSet) current[static_cast<size_t>(c)] = 0;
    currentSet.clear();
    for (int32_t c : byValue[first[static_cast<size_t>(i)]]) {
      const int32_t before = (i > 0 && c > 0) ? previous[static_cast<size_t>(c - 1)] : 0;
      if (before > 0) {
        current[static_cast<size_t>(c)] = before - 1;
        currentSet.push_back(c);
        continue;
      }
      int32_t j = 0;
      while (i + j < n - 1 && c + j < m - 1 && first[static_cast<size_t>(i + j)] ==
                                                   second[static_cast<size_t>(c + j)])
        ++j;
      current[static_cast<size_t>(c)] = j;
      currentSet.push_back(c);
      const int32_t shortest = runs->empty() ? 0 : runs->back().length;
      if (j <= shortest) continue;
      bool tail = false;
      for (const AblCorrRun& r : *runs)
        if (r.first + r.length == i + j && r.second + r.length == c + j) tail = true;
      if (tail) continue;
      const auto at = std::find_if(runs->begin(), runs->end(),
                                   [&](const AblCorrRun& r) { return r.length < j; });
      runs->insert(at, AblCorrRun{i, c, j});
      if (static_cast<int>(runs->size()) > maxRuns) runs->pop_back();
    }
    previous.swap(current);
    previousSet.swap(currentSet);
  }
  progress_pop();
  return 0;
}

int abl_count_coincidences(const std::vector<int64_t>& first, const std::vector<int64_t>& second,
                           std::vector<AblCorrCount>* results, int maxResults, int64_t lowest,
                           int64_t end) {
  results->clear();
  if (static_cast<__int128>(end) - lowest > (int64_t{1} << 20)) return -1;
  // Positions are 32-bit values: no shift beyond their range can make two coincide.
  constexpr int64_t kReach = int64_t{1} << 33;
  lowest = std::max(lowest, -kReach);
  end = std::min(end, kReach);
  if (end <= lowest) return 0;
  std::vector<int64_t> a, b;
  for (int64_t x : first) a.push_back(static_cast<int32_t>(x));
  for (int64_t x : second) b.push_back(static_cast<int32_t>(x));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // Each position of the first list matches once per shift: a value the second list holds
  // mb times and the first list, shifted, ma times adds min(ma, mb) to that shift. Counting
  // the pairs whose difference lies in the window, value by value, costs the lists' length
  // plus those pairs; merging both lists once per shift cost the window's width times the
  // lists' length, most of a layout inference for long start lists.
  std::vector<int32_t> counts(static_cast<size_t>(end - lowest), 0);
  size_t from = 0;  // the first value of a at or above the window of the current b
  for (size_t ib = 0; ib < b.size();) {
    size_t jb = ib;
    while (jb < b.size() && b[jb] == b[ib]) ++jb;
    const int64_t mb = static_cast<int64_t>(jb - ib);
    const int64_t low = b[ib] + lowest, high = b[ib] + end;
    while (from < a.size() && a[from] < low) ++from;
    for (size_t ia = from; ia < a.size() && a[ia] < high;) {
      size_t ja = ia;
      while (ja < a.size() && a[ja] == a[ia]) ++ja;
      counts[static_cast<size_t>(a[ia] - low)] += static_cast<int32_t>(std::min<int64_t>(mb, static_cast<int64_t>(ja - ia)));
      ia = ja;
    }
    ib = jb;
  }
  for (int64_t s = lowest; s < end; ++s) {
    const int32_t count = counts[static_cast<size_t>(s - lowest)];
    if (count == 0) continue;
    const auto at = std::find_if(results->begin(), results->end(),
                                 [&](const AblCorrCount& r) { return r.count < count; });
    if (at - results->begin() >= maxResults) continue;
    results->insert(at, AblCorrCount{s, count});
    if (static_cast<int>(results->size()) > maxResults) results->pop_back();
  }
  return 0;
}

int abl_correlate(HfsFsContext* ctx, const char* firstName, const char* secondName,
                  std::vector<AblCorrResult>* results, int withLengths) {
  if (!ctx || !ctx->common.storage || !firstName || !secondName || !results) return -1;
  log_push_context(withLengths ? "Corr-s/l" : "Corr");
  const int rc = withLengths ? lengthsCorrelation(ctx, firstName, secondName, results)
                             : startsCorrelation(ctx, firstName, secondName, results);
  log_pop_context();
  return rc;
}
