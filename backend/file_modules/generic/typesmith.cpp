// Learning a file type from samples (see typesmith.h).
#include "backend/file_modules/generic/typesmith.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "backend/file_modules/file_identify.h"
#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/module_settings.h"
#include "common/byte_matcher.h"
#include "common/error_list.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/progress.h"

namespace {

// Finds the bytes that a set of sample files share at their start and end, and turns them into
// pattern text for a new file type. A caller opens a session with agfm_new; adding or removing
// samples then reruns analyze over the whole set, which intersects heads and tails, scores the
// shared head bytes, searches the samples for false matches and rates the outcome in the session's
// agfm_state. That state goes back to the caller as a fixed byte layout, and agfm_save passes it
// to gfm_write_learned once it is acceptable. Sessions stay in one static list until agfm_end or
// agfm_reset_all.
constexpr int kKeep = 512;

// One accepted sample file. The head, tail and digest are kept in memory so that analyze can
// compare samples without rereading them; only the pattern searches and the identification open
// the path again.
struct Sample {
  int32_t id = 0;
  std::string path;
  int64_t size = 0;
  // Counts of valid bytes, below 512 only for files shorter than that. A 100-byte file has its
  // tail in tail[412] to tail[511].
  int head_length = 0, tail_length = 0;
  uint8_t head[kKeep] = {};
  uint8_t tail[kKeep] = {};  // right-aligned: the file's last byte is tail[511]
  uint8_t md5[16] = {};
  // Folder names identified for blocks within the file; analyze merges them into Session::ignore.
  std::vector<std::string> inner;
  // Stays -1 unless the end pattern turns up before the end of the file.
  int64_t end_position = -1;
};

// A head byte shared by all samples. The score decides how early it enters a start pattern.
struct Candidate {
  int byte = 0, offset = 0, score = 0;
};

// Bytes are indexed by their offset in the file. A mask of 0xFF means the byte must match, and 0
// marks a gap.
struct Pattern {
  int length = 0;
  uint8_t bytes[kKeep] = {};
  uint8_t mask[kKeep] = {};
};

struct Session {
  int id = 0;
  int attempts = 0;
  agfm_user_fields user;
  agfm_state st;
  std::vector<Sample> samples;
  // Problems for the caller to fetch through agfm_last_error. The advice in analysis is separate
  // and travels in st.messages.
  std::string messages;
  std::vector<std::string> analysis;
  std::vector<Candidate> candidates;
  std::vector<std::string> ignore;
  int head_length = 0, tail_length = 0;
  // The shared bytes of all samples; where samples differ, both byte and mask are 0.
  uint8_t head[kKeep] = {}, head_mask[kKeep] = {};
  uint8_t tail[kKeep] = {}, tail_mask[kKeep] = {};
  // Indexed by st.mode, from the fewest candidates to the most.
  Pattern patterns[3];
  int false_matches = 0;
  // Index of the sample that a search could not open, or -1.
  int failed = -1;
};

// Each session is held by pointer, so the address that find returns stays valid when the vector
// grows or shifts, until that session is erased.
std::vector<std::unique_ptr<Session>>& sessions() {
  static std::vector<std::unique_ptr<Session>> list;
  return list;
}
// Keeps counting across agfm_reset_all, so an id from before a reset does not match a session made
// after it.
int g_next_id = 1;

Session* find(int id) {
  for (auto& s : sessions())
    if (s->id == id) return s.get();
  return nullptr;
}

// The text must be a printf format with a single %s. Output beyond 1399 characters is cut off.
std::string format(const char* text, const std::string& a) {
  char buffer[1400];
  std::snprintf(buffer, sizeof buffer, text, a.c_str());
  return buffer;
}

// Estimates the pattern's strength in bits: 8 for a required byte, 7 for 0x00 or 0xFF, and one
// less when it repeats a required byte just before it. "RIFF" gives 8 + 8 + 8 + 7 = 31, and 00 00
// 00 18 gives 7 + 6 + 6 + 8 = 27.
int strength_of(const uint8_t* bytes, const uint8_t* mask, int length) {
  int strength = 0;
  for (int i = 0; i < length; ++i) {
    if (!mask[i]) continue;
    strength += (bytes[i] == 0x00 || bytes[i] == 0xFF) ? 7 : 8;
    if (i > 0 && mask[i - 1] && bytes[i - 1] == bytes[i]) --strength;
  }
  return strength;
}

// Variety counts half a point for each extra distinct size and a full point for each extra
// distinct digest. Two different files of different sizes give 0.5 + 1 = 1.5, and two identical
// copies give 0. Strength is measured on the whole shared head, so it does not change with the
// matching mode.
void variety_and_strength(Session& s) {
  std::set<int64_t> sizes;
  std::set<std::string> digests;
  for (const Sample& x : s.samples) {
    sizes.insert(x.size);
    digests.insert(std::string(reinterpret_cast<const char*>(x.md5), 16));
  }
  s.st.variety = s.samples.size() < 2 ? 0 : (double(sizes.size()) - 1) * 0.5 + (double(digests.size()) - 1);
  s.st.strength = strength_of(s.head, s.head_mask, s.head_length);
}

// Splits runs of candidates: zeros, 0xFF, printable characters and everything else.
int byte_class(int b) {
  if (b == 0x00) return 0;
  if (b == 0xFF) return 1;
  return std::isprint(b) ? 2 : 3;
}

// Whether every sample holds a byte 0x30 to 0x7E at the offset of its head.
bool all_text_at(const Session& s, int offset) {
  for (const Sample& x : s.samples) {
    if (offset < 0 || offset >= x.head_length) return false;
    if (x.head[offset] < 0x30 || x.head[offset] > 0x7E) return false;
  }
  return true;
}

// Scores candidates in runs and sorts the best to the front. The input must be in offset order,
// since a run is found by comparing neighbours. "RIFF" at offset 0, followed by a byte that is not
// text in every sample, gives 4 * 0.825 * 1.1 = 3.63, so each of its bytes scores 36. Four zeros
// there score only 3.
void score_candidates(Session& s) {
  auto& c = s.candidates;
  for (size_t i = 0; i < c.size();) {
    size_t j = i + 1;
    while (j < c.size() && c[j].offset == c[j - 1].offset + 1 &&
           byte_class(c[j].byte) == byte_class(c[i].byte))
      ++j;
    const int n = int(j - i), start = c[i].offset, last = c[j - 1].offset;
    int z = 0, f = 0, p = 0;
    std::set<int> distinct;
    for (size_t k = i; k < j; ++k) {
      z += c[k].byte == 0;
      f += c[k].byte == 0xFF;
      p += c[k].byte >= 0x20 && c[k].byte <= 0x7E;
      distinct.insert(c[k].byte);
    }
    // Length counts up to 16 bytes, so a very long run cannot outweigh everything else by size
    // alone.
    double v = std::min(16, n);
    // Zeros have a class of their own, so z is either 0 or n here and a zero run always keeps just
    // 0.3 of its value. In the same way a run of 0xFF keeps 0.6.
    if (z > 0) v *= 0.3 + 0.7 * (1 - std::pow(2.0, -(n - z)));
    if (f > 0) v *= 0.6 + 0.4 * (1 - std::pow(2.0, -(n - f)));
    // Rewards different values: one distinct byte leaves 0.3, two leave 0.65, three leave 0.825.
    if (n > 2) v *= 0.3 + 0.7 * (1 - std::pow(2.0, -(int(distinct.size()) - 1)));
    // A text run gains when the neighbouring offset is not text in all samples, as a separate tag
    // would be, and loses when the text seems to continue there.
    if (p > 0 && p >= n - 1) {
      if (start > 0) v *= all_text_at(s, start - 1) ? 0.9 : 1.1;
      if (last < kKeep - 1) v *= all_text_at(s, last + 1) ? 0.9 : 1.1;
    }
    // Later offsets count for less: the factor is 1 at offset 0 and 0.65 at offset 256. The floor
    // of 1 keeps weak runs in the list.
    const int score = std::max(1, int((1 - start * 0.7 / 512) * v * 10));
    for (size_t k = i; k < j; ++k) c[k].score = score;
    i = j;
  }
  // Ties go to the lower offset, so the bytes of one run, which share a score, stay in file order.
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.offset < b.offset;
  });
}

// The most leading candidates standing in any 512-byte block after the first, over all
// samples; -1 when a sample cannot be opened.
int search_start_patterns(Session& s) {
  int best = 0;
  s.false_matches = 0;
  for (size_t i = 0; i < s.samples.size(); ++i) {
    const Sample& x = s.samples[i];
    FILE* file = u8_fopen(x.path.c_str(), "rb");
    if (!file) {
      s.failed = int(i);
      return -1;
    }
    progress_set_message(format("Searching %s for start patterns.", x.path).c_str());
    uint8_t block[kKeep];
    // The first block is where the pattern belongs, so the search begins at the second.
    if (std::fseek(file, kKeep, SEEK_SET) == 0) {
      for (;;) {
        const size_t n = std::fread(block, 1, kKeep, file);
        if (n == 0) break;
        // Clears what the previous block left behind, or a short last block could match on stale
        // bytes.
        if (n < kKeep) std::memset(block + n, 0, kKeep - n);
        // Counts matches from the best candidate on and stops at the first mismatch. This only
        // means something after sorting, because patterns are built from the same leading
        // candidates.
        size_t count = 0;
        while (count < s.candidates.size() &&
               block[s.candidates[count].offset] == uint8_t(s.candidates[count].byte))
          ++count;
        best = std::max(best, int(count));
        // The full set of shared bytes recurs here, so no choice among them could tell this block
        // from a file start. A single hit makes analyze give up.
        if (count == s.candidates.size()) ++s.false_matches;
        // Ends the scan of this file only; the loop still goes on to the next sample.
        if (progress_cancel_requested()) break;
      }
    }
    std::fclose(file);
  }
  return best;
}

// Takes the first count candidates by rank, yet stores each at its file offset, so the pattern can
// have gaps. Its length reaches just past the highest offset used.
void fill(Pattern& p, const std::vector<Candidate>& c, int count) {
  p = Pattern{};
  for (int i = 0; i < count && i < int(c.size()); ++i) {
    p.bytes[c[i].offset] = uint8_t(c[i].byte);
    p.mask[c[i].offset] = 0xFF;
    p.length = std::max(p.length, c[i].offset + 1);
  }
}

// Derives the three start patterns from the shared head, which must have at least one required
// byte. Returns -1 with s.failed set when a sample cannot be opened.
int build_start_patterns(Session& s) {
  s.candidates.clear();
  for (int o = 0; o < s.head_length; ++o)
    if (s.head_mask[o]) s.candidates.push_back({s.head[o], o, 0});
  if (s.candidates.size() >= 2) score_candidates(s);
  const int result = search_start_patterns(s);
  if (result < 0) return -1;
  const int b = int(s.candidates.size());
  // The shortest pattern needs one candidate more than the longest interior match, and at least 3
  // where that many exist. If 4 candidates matched inside a sample, it uses 5.
  const int a = std::min(std::max(result + 1, 3), b);
  // The longest pattern adds at most 12 candidates. With 20 candidates and a = 3, t is 15 and the
  // middle pattern takes 9.
  const int t = std::min(b - a < 13 ? b : a + 12, b);
  int normal = a;
  for (bool& m : s.st.available) m = true;
  // All three patterns would be equal, so only the middle mode is offered and selected.
  if (t - a <= 0) {
    s.st.available[0] = s.st.available[2] = false;
    s.st.mode = 1;
  } else if (t - a == 1) {
    // With a single candidate between them, the middle pattern equals the shortest, so mode 0 is
    // withdrawn and a session using it moves to 1.
    s.st.available[0] = false;
    if (s.st.mode == 0) s.st.mode = 1;
  } else {
    normal = (a + t) / 2;
  }
  const int counts[3] = {a, normal, t};
  for (int m = 0; m < 3; ++m) {
    fill(s.patterns[m], s.candidates, counts[m]);
    s.st.candidates[m] = counts[m];
  }
  return 0;
}

// 0, or -1 when a sample cannot be opened; interior occurrences go to the false matches.
int search_end_pattern(Session& s) {
  // The start candidates are no longer needed, as fill has copied them into the patterns.
  s.candidates.clear();
  s.false_matches = 0;
  for (size_t i = 0; i < s.samples.size(); ++i) {
    Sample& x = s.samples[i];
    FILE* file = u8_fopen(x.path.c_str(), "rb");
    if (!file) {
      s.failed = int(i);
      return -1;
    }
    Bmatch8* matcher = bmatch8_new();
    // A failure here returns a nonzero value too, which analyze treats like an unreadable sample:
    // the end pattern is dropped and the start pattern kept.
    if (!matcher || bmatch8_set_pattern(matcher, s.tail, s.tail_mask, s.tail_length) != 0) {
      log_error("Can't create Bmatch8");
      bmatch8_free(&matcher);
      std::fclose(file);
      return -15;
    }
    progress_set_message(format("Searching %s for end patterns.", x.path).c_str());
    const int64_t limit = x.size - 1;  // the pattern's own place at the end is not interior
    int64_t position = 0;
    uint8_t chunk[4096];
    // Drops the result of an earlier analysis, since samples outlive a single run.
    x.end_position = -1;
    while (position < limit) {
      const size_t want = size_t(std::min<int64_t>(sizeof chunk, limit - position));
      const size_t n = std::fread(chunk, 1, want, file);
      if (n == 0) break;
      const int r = bmatch8_search(matcher, chunk, int(n));
      if (r < 0) {
        log_error("bmatch8_search failed");
        break;
      }
      if (r > 0) {
        x.end_position = position + r;
        const char* slash = std::strrchr(x.path.c_str(), '/');
        log_info("Candidate end pattern occurs in interior of %s", slash ? slash + 1 : x.path.c_str());
        break;
      }
      position += int64_t(n);
    }
    bmatch8_free(&matcher);
    std::fclose(file);
    // One interior hit is enough to reject the end pattern, so the remaining samples are not read.
    if (x.end_position >= 0) {
      ++s.false_matches;
      break;
    }
  }
  return 0;
}

// Renders the pattern chosen by st.mode and the shared tail as text. The end text stays empty when
// the tail has no required byte.
void pattern_texts(Session& s) {
  const Pattern& p = s.patterns[s.st.mode];
  s.st.start_text.clear();
  gfm_pattern_text(&s.st.start_text, p.bytes, p.mask, p.length, 0);
  s.st.end_text.clear();
  int tail_bytes = 0;
  for (int i = 0; i < s.tail_length; ++i) tail_bytes += s.tail_mask[i] != 0;
  if (tail_bytes) gfm_pattern_text(&s.st.end_text, s.tail, s.tail_mask, s.tail_length, 2);
  // Leaves room for a terminating zero in the 2048-byte fields that result_part fills.
  if (s.st.start_text.size() > 2047) s.st.start_text.resize(2047);
  if (s.st.end_text.size() > 2047) s.st.end_text.resize(2047);
}

void say(Session& s, const std::string& text) { s.analysis.push_back(text); }

// Recomputes everything derived from the sample list. Each stage runs only if the ones before it
// did not set done, and the closing steps run in all cases so that messages, largest size and
// pattern texts are refreshed.
void analyze(Session& s) {
  s.analysis.clear();
  s.head_length = s.tail_length = kKeep;
  s.failed = -1;
  s.false_matches = 0;
  // Starts at 0, so each early exit leaves the set unacceptable.
  s.st.acceptable = 0;
  std::memset(s.head_mask, 0, sizeof s.head_mask);
  std::memset(s.tail_mask, 0, sizeof s.tail_mask);
  bool done = false;
  if (s.samples.size() < 2) {
    say(s, "There are not enough sample files (minimum = 2)");
    s.head_length = s.tail_length = 4;
    if (!s.samples.empty()) {
      const Sample& x = s.samples[0];
      for (int i = 0; i < 4 && i < x.head_length; ++i) {
        s.head[i] = x.head[i];
        s.head_mask[i] = 0xFF;
      }
    }
    variety_and_strength(s);
    done = true;
  }
  if (!done) {
    log_info("agfm: analyzing %d sample files", int(s.samples.size()));
    progress_set_message(format("Analyzing %s sample files", std::to_string(s.samples.size())).c_str());
    for (const Sample& x : s.samples) {
      // Only offsets that exist in every sample can be compared, so the shortest sample sets the
      // limit.
      s.head_length = std::min(s.head_length, x.head_length);
      s.tail_length = std::min(s.tail_length, x.tail_length);
    }
    std::set<std::string> inner;
    for (const Sample& x : s.samples) inner.insert(x.inner.begin(), x.inner.end());
    s.ignore.assign(inner.begin(), inner.end());
    const Sample& first = s.samples[0];
    for (int i = 0; i < s.head_length; ++i) {
      s.head[i] = first.head[i];
      s.head_mask[i] = 0xFF;
    }
    for (int i = 0; i < s.tail_length; ++i) {
      // Tails are right-aligned, so this lines the files up by their last byte. With a tail_length
      // of 4 it reads tail[508] to tail[511].
      s.tail[i] = first.tail[kKeep - s.tail_length + i];
      s.tail_mask[i] = 0xFF;
    }
    // Counts the head bytes still shared. At 0 no start pattern is possible and the comparison
    // stops early.
    int remaining = s.head_length;
    for (size_t k = 1; k < s.samples.size() && remaining > 0; ++k) {
      const Sample& x = s.samples[k];
      for (int i = 0; i < s.head_length; ++i) {
        // A byte dropped once stays dropped, so what survives is common to all samples.
        if (s.head_mask[i] && x.head[i] != s.head[i]) {
          s.head[i] = 0;
          s.head_mask[i] = 0;
          --remaining;
        }
      }
      for (int i = 0; i < s.tail_length; ++i) {
        if (s.tail_mask[i] && x.tail[kKeep - s.tail_length + i] != s.tail[i]) {
          s.tail[i] = 0;
          s.tail_mask[i] = 0;
        }
      }
    }
    // Trim: the tail's leading unshared bytes (keeping four), then unshared ends.
    int lead = 0;
    while (s.tail_length - lead > 4 && !s.tail_mask[lead]) ++lead;
    if (lead) {
      std::memmove(s.tail, s.tail + lead, size_t(s.tail_length - lead));
      std::memmove(s.tail_mask, s.tail_mask + lead, size_t(s.tail_length - lead));
      s.tail_length -= lead;
    }
    while (s.head_length > 4 && !s.head_mask[s.head_length - 1]) --s.head_length;
    while (s.tail_length > 4 && !s.tail_mask[s.tail_length - 1]) --s.tail_length;
    if (remaining <= 0) {
      say(s, "No suitable starting pattern could be found for this set of sample files.");
      say(s, "This can happen if some samples actually have different internal formats.");
      say(s, "Try replacing one or more sample files with different ones.");
      std::memset(s.head, 0, sizeof s.head);
      std::memset(s.head_mask, 0, sizeof s.head_mask);
      variety_and_strength(s);
      done = true;
    }
  }
  if (!done) {
    if (build_start_patterns(s) != 0) {
      say(s, format("The following file could not be opened for analysis: %s", s.samples[size_t(s.failed)].path));
      say(s, "Please verify that that file exists and is not in use by another application, or "
             "replace it with a different sample file.");
      done = true;
    } else if (s.false_matches > 0) {
      say(s, "No suitable pattern could be found for these samples.");
      say(s, "A pattern was found, but it recurs within the files themselves.");
      say(s, "The Typesmith feature doesn't currently support files of this type.");
      done = true;
    }
  }
  if (!done) {
    variety_and_strength(s);
    const double v = s.st.variety, st = s.st.strength;
    s.st.acceptable = 1;
    // Variety is below 1 only when all samples have the same content; copies prove nothing about
    // what varies in the format.
    if (v < 1) {
      s.st.acceptable = 0;
      say(s, st < 24 ? "No consistent start pattern could be found. Try replacing one or more sample files."
                     : "The number of sample files is inadequate. Please add another.");
    } else if (st < 24) {
      s.st.acceptable = 0;
      say(s, "The sample files are too inconsistent with each other for an adequate starting pattern.");
      say(s, "Too many false matches would be generated. Try removing or replacing one or more sample files.");
    } else if (v < 2 && st < 32) {
      // A variety of 2 needs at least three different contents, as two reach 1.5 at most. Below
      // that, or with a strength under 32, the set is still accepted but with a warning.
      say(s, "The number of samples and starting pattern for these samples is acceptable, but marginal.");
      say(s, "Marginal patterns may find your files but may also find a lot of other junk.");
      say(s, "To improve this, you'll need to add another sample file, or replace one or more of them.");
    } else if (v < 2) {
      say(s, "The number of sample files is marginal.");
      say(s, "You can try using just these, but some valid files may be missed.");
      say(s, "To improve this, try adding another sample.");
    } else if (st < 32) {
      say(s, "The starting pattern for these samples is acceptable, but marginal.");
      say(s, "Marginal patterns may find your files but may also find a lot of other junk.");
      say(s, "To improve this, try removing or replacing one of the samples.");
    }
    int tail_bytes = 0;
    for (int i = 0; i < s.tail_length; ++i) tail_bytes += s.tail_mask[i] != 0;
    if (tail_bytes) {
      // Losing the end pattern does not reject the set; the file type can still be learned from
      // its start alone.
      if (search_end_pattern(s) != 0 || s.false_matches > 0) {
        s.st.end_state = -1;
        s.st.end_rating = 0;
        std::memset(s.tail, 0, sizeof s.tail);
        std::memset(s.tail_mask, 0, sizeof s.tail_mask);
      } else {
        // Makes the end pattern available again after an earlier -1, but leaves a 1 from a
        // previous save alone.
        if (s.st.end_state == -1) s.st.end_state = 0;
        // Roughly the number of chance hits expected within a file of the maximum size. A limit of
        // 2^30 and a strength of 32 give 0.25 and a rating of 3; a strength of 40 gives about
        // 0.001 and a rating of 4.
        const double x = double(s.user.max_file_size) /
                         std::pow(2.0, strength_of(s.tail, s.tail_mask, s.tail_length));
        s.st.end_rating = x < 0.25 ? 4 : x < 0.75 ? 3 : x < 1 ? 2 : x < 2 ? 1 : 0;
      }
    }
  }
  if (!s.st.acceptable) s.st.end_state = -1;
  if (s.samples.size() > 1 && s.st.strength < 32) {
    // Counts only runs with two or more samples and a weak pattern, and adds this hint on every
    // fourth one.
    if (++s.attempts % 4 == 0)
      say(s, "If you can't get an acceptable sample set, it's possible your file type cannot be "
             "recovered using Typesmith.");
  }
  std::string joined;
  for (const std::string& m : s.analysis) joined += (joined.empty() ? "" : " ") + m;
  if (joined.size() > 1023) joined.resize(1023);
  s.st.messages = joined;
  s.st.largest = 0;
  for (const Sample& x : s.samples) s.st.largest = std::max(s.st.largest, x.size);
  pattern_texts(s);
}

void put(std::vector<uint8_t>& out, size_t at, const void* data, size_t n) {
  std::memcpy(out.data() + at, data, n);
}

// Copies at most room - 1 bytes, so in a zero-filled buffer the text always ends in a zero.
void put_text(std::vector<uint8_t>& out, size_t at, const std::string& text, size_t room) {
  std::memcpy(out.data() + at, text.data(), std::min(text.size(), room - 1));
}

// Packs the state at fixed offsets that the receiver must share. Numbers are copied in the
// machine's own byte order, and bytes not written stay 0.
std::vector<uint8_t> result_part(const Session& s) {
  std::vector<uint8_t> out(kAgfmResultPart, 0);
  put_text(out, 4, s.st.start_text, 2048);
  put_text(out, 2052, s.st.end_text, 2048);
  put(out, 4104, &s.st.largest, 8);
  const int32_t ints[4] = {s.st.end_state, s.st.end_rating, 0, 0};
  put(out, 5136, &ints[0], 4);
  put(out, 5140, &ints[1], 4);
  put(out, 5144, &s.st.variety, 8);
  put(out, 5152, &s.st.strength, 8);
  put(out, 5160, &s.st.status, 4);
  put(out, 5164, &s.st.acceptable, 4);
  put_text(out, 5168, s.st.messages, 1024);
  put(out, 6192, &s.st.mode, 4);
  for (int m = 0; m < 3; ++m) out[6196 + size_t(m)] = s.st.available[m] ? 1 : 0;
  return out;
}

// Appends one fixed-size record per sample to the state: id at 0, flags at 4, size at 8 and folder
// name at 16. Files are identified afresh on each call, so the flags reflect the current settings.
std::vector<uint8_t> result(const Session& s) {
  std::vector<uint8_t> out = result_part(s);
  for (const Sample& x : s.samples) {
    std::vector<uint8_t> record(kAgfmSampleRecord, 0);
    const uint32_t id = uint32_t(x.id);
    put(record, 0, &id, 4);
    put(record, 8, &x.size, 8);
    std::vector<fil_identify_result> found = fm_identify_file(x.path.c_str());
    // Puts enabled matches ahead of disabled ones and otherwise keeps their order, since only the
    // first one is reported. The disabled flag shows only if no enabled module matched.
    std::stable_sort(found.begin(), found.end(), [](const fil_identify_result& a, const fil_identify_result& b) {
      return (a.flags & FIL_IDENTIFY_DISABLED) < (b.flags & FIL_IDENTIFY_DISABLED);
    });
    if (!found.empty()) {
      const uint32_t flags = uint32_t(found[0].flags);
      put(record, 4, &flags, 4);
      put_text(record, 16, found[0].folder, 256);
    }
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

std::string trim(const std::string& text) {
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

// Keeps the path separator out of user-supplied names: "Raw/Images" becomes "Raw:Images".
std::string colons(std::string text) {
  std::replace(text.begin(), text.end(), '/', ':');
  return text;
}

// Reads the sample's head, tail and digest: empty on success, else the message.
std::string read_sample(Sample& x) {
  FILE* file = u8_fopen(x.path.c_str(), "rb");
  if (!file) return format("Can't compute hash on %s\n", x.path);
  agfm_md5 md5;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) md5.update(chunk, n);
  // The digest covers the whole file, so the position has to go back to the start before the head
  // is read.
  md5.finish(x.md5);
  std::rewind(file);
  x.head_length = int(std::fread(x.head, 1, kKeep, file));
  const int64_t tail = std::min<int64_t>(kKeep, x.size);
  // Relies on x.size being set by the caller. If the file has shrunk since then, the tail read
  // comes up short and the sample is refused.
  bool ok = x.head_length > 0 && std::fseek(file, long(x.size - tail), SEEK_SET) == 0;
  if (ok) ok = std::fread(x.tail + (kKeep - tail), 1, size_t(tail), file) == size_t(tail);
  x.tail_length = ok ? int(tail) : 0;
  std::fclose(file);
  if (!ok) return format("%s is empty or cannot be read due to an error.\n", x.path);
  return {};
}

}  // namespace

// Decodes the fixed layout of user fields. Returns false, with out untouched, when a pointer is
// null or the buffer is too short.
bool agfm_user_fields_unpack(const uint8_t* b, size_t length, agfm_user_fields* out) {
  if (!b || !out || length < size_t(kAgfmUserFields)) return false;
  auto text = [&](size_t at, size_t size) {
    // A text that fills its field has no terminating zero, so the length is bounded by the field
    // size.
    return std::string(reinterpret_cast<const char*>(b + at), strnlen(reinterpret_cast<const char*>(b + at), size));
  };
  out->title = text(0, 320);
  out->folder = text(320, 64);
  out->base = text(384, 32);
  out->extension = text(416, 16);
  std::memcpy(&out->creator, b + 432, 4);
  std::memcpy(&out->type, b + 436, 4);
  std::memcpy(&out->use_end_pattern, b + 440, 4);
  std::memcpy(&out->max_file_size, b + 448, 8);
  std::memcpy(&out->min_capture_size, b + 456, 8);
  std::memcpy(&out->min_file_size, b + 464, 8);
  return true;
}

int agfm_new() {
  auto session = std::make_unique<Session>();
  session->id = g_next_id++;
  // Begins with the middle pattern, the one mode that build_start_patterns never withdraws.
  session->st.mode = 1;
  const int id = session->id;
  sessions().insert(sessions().begin(), std::move(session));
  return id;
}

// Adds the usable files, notes a message for each one refused, and analyzes the whole set again.
// An unknown session gives an empty result.
std::vector<uint8_t> agfm_add_files(int id, const std::vector<agfm_sample_ref>& list) {
  Session* s = find(id);
  if (!s) return {};
  s->st.status = 0;
  s->messages.clear();
  for (const agfm_sample_ref& ref : list) {
    if (progress_cancel_requested()) {
      // Samples read before the cancel are kept and still analyzed below.
      s->st.status = -5;
      break;
    }
    bool known = false;
    // A file already in the set is skipped without a message, so sending the same list again does
    // no harm.
    for (const Sample& x : s->samples) known = known || x.id == ref.id;
    if (known) continue;
    struct stat info {};
    if (sys_stat(ref.path, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (sys_is_directory(ref.path))
        s->messages += format("%s is a folder or file bundle and cannot be used as a sample.\n", ref.path);
      else
        s->messages += format("%s is not an ordinary file and cannot be used as a sample.\n", ref.path);
      continue;
    }
    // Four bytes is also the length below which analyze does not trim a head or tail.
    if (info.st_size < 4) {
      char text[1200];
      std::snprintf(text, sizeof text, "%s is too short (minimum = %d bytes)\n", ref.path.c_str(), 4);
      s->messages += text;
      continue;
    }
    Sample x;
    x.id = ref.id;
    x.path = ref.path.substr(0, 259);
    x.size = int64_t(info.st_size);
    const std::string problem = read_sample(x);
    if (!problem.empty()) {
      s->messages += problem;
      continue;
    }
    for (const fil_identify_result& r : fm_identify_file_blocks(x.path.c_str()))
      x.inner.push_back(r.folder);
    s->samples.push_back(std::move(x));
  }
  analyze(*s);
  return result(*s);
}

// Ids that are not in the set are ignored. The analysis runs again because fewer samples may share
// more bytes.
std::vector<uint8_t> agfm_remove_files(int id, const std::vector<int32_t>& ids) {
  Session* s = find(id);
  if (!s) return {};
  s->samples.erase(std::remove_if(s->samples.begin(), s->samples.end(),
                                  [&](const Sample& x) {
                                    return std::find(ids.begin(), ids.end(), x.id) != ids.end();
                                  }),
                   s->samples.end());
  s->messages.clear();
  analyze(*s);
  return result(*s);
}

// Switches between patterns that are already built, so no sample is read again. The reply holds
// the state without the sample records.
std::vector<uint8_t> agfm_set_matching(int id, int mode) {
  Session* s = find(id);
  if (!s || mode < 0 || mode > 2) return {};
  s->st.mode = mode;
  pattern_texts(*s);
  return result_part(*s);
}

// Hands over the collected messages and clears them, so a second call returns an empty string.
std::string agfm_last_error(int id) {
  Session* s = find(id);
  if (!s) return {};
  std::string out;
  out.swap(s->messages);
  return out;
}

// Returns -12 for an unknown session, -1 when the set or the names are refused, and otherwise the
// result of gfm_write_learned.
int agfm_save(int id, const agfm_user_fields& fields) {
  Session* s = find(id);
  if (!s) return -12;
  s->user = fields;
  s->user.title = trim(fields.title);
  s->user.folder = colons(trim(fields.folder));
  s->user.base = colons(trim(fields.base));
  s->user.extension = colons(trim(fields.extension));
  // The user's choice counts only when an end pattern exists; a state of -1 stays as it is.
  if (s->st.end_state == 0 || s->st.end_state == 1) s->st.end_state = fields.use_end_pattern ? 1 : 0;
  // All checks run before returning, so the user sees every problem at once.
  bool ok = true;
  if (!s->st.acceptable) {
    s->messages += "The Typesmith file set is not acceptable\n";
    ok = false;
  }
  if (s->user.base.empty()) {
    s->messages += "The filename template may not be empty or blank\n";
    ok = false;
  }
  if (s->user.folder.empty()) {
    s->messages += "The folder name may not be empty or blank\n";
    ok = false;
  }
  if (!ok) return -1;
  gfm_learned learned;
  learned.title = s->user.title;
  learned.folder = s->user.folder;
  learned.base = s->user.base;
  learned.extension = s->user.extension;
  for (const Sample& x : s->samples) learned.samples.push_back(x.path);
  learned.start_pattern = s->st.start_text;
  learned.end_pattern = s->st.end_text;
  // The end text is passed along even when unused; this flag tells whether it applies.
  learned.use_end = s->st.end_state == 1;
  learned.creator = s->user.creator;
  learned.type = s->user.type;
  learned.max_file_size = s->user.max_file_size;
  learned.min_capture_size = s->user.min_capture_size;
  learned.min_file_size = s->user.min_file_size;
  learned.ignore = s->ignore;
  std::string refusal;
  const int rc = gfm_write_learned(learned, nullptr, &refusal);
  if (!refusal.empty()) s->messages += refusal + "\n";
  return rc;
}

// Switches on the settings of the given modules. A path that fails is logged and the rest still go
// ahead; the new result then shows the changed flags.
std::vector<uint8_t> agfm_enable(int id, const std::vector<std::string>& paths) {
  Session* s = find(id);
  if (!s) return {};
  for (const std::string& path : paths) {
    const std::string full = std::string(localize_path("File Modules")) + "/" + path;
    if (fm_prop_set_int_tree(full.c_str(), "enabled", 1) != 0)
      log_info("agfm failed to enable %s: %s", path.c_str(), "settings node not found");
    else
      log_info("agfm enabled %s", path.c_str());
  }
  return result(*s);
}

// Frees the session with its samples. An unknown id has no effect.
void agfm_end(int id) {
  auto& list = sessions();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& s) { return s->id == id; }),
             list.end());
}

// Gives the caller a copy, which later analyses do not update.
bool agfm_get_state(int id, agfm_state* out) {
  Session* s = find(id);
  if (!s || !out) return false;
  *out = s->st;
  return true;
}

void agfm_reset_all() { sessions().clear(); }

// ---- MD5 (RFC 1321) ----

namespace {
constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kR[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
}  // namespace

agfm_md5::agfm_md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, buffer_{} {}

// Mixes one 64-byte block into the state. The words are assembled byte by byte as little-endian,
// so the result does not depend on the machine's byte order.
void agfm_md5::block(const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
           uint32_t(p[i * 4 + 3]) << 24;
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) { f = (b & c) | (~b & d); g = i; }
    else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
    else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
    else { f = c ^ (b | ~d); g = (7 * i) % 16; }
    // The old d must be saved before the values shift along, and x has to read the old a before a
    // is replaced.
    const uint32_t t = d;
    d = c;
    c = b;
    const uint32_t x = a + f + kK[i] + m[g];
    // Rotates left. The amounts run from 4 to 23, so neither shift reaches 32, which would be
    // undefined.
    b = b + (x << kR[i] | x >> (32 - kR[i]));
    a = t;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

// Accepts pieces of any length. Bytes wait in buffer_ until 64 are present, so used_ is below 64
// whenever this returns.
void agfm_md5::update(const uint8_t* data, size_t length) {
  length_ += length;
  while (length > 0) {
    const size_t take = std::min(length, sizeof buffer_ - used_);
    std::memcpy(buffer_ + used_, data, take);
    used_ += take;
    data += take;
    length -= take;
    if (used_ == sizeof buffer_) {
      block(buffer_);
      used_ = 0;
    }
  }
}

// Pads the message, appends its length and writes the digest. A 3-byte message takes the 0x80
// byte, 52 zeros and 8 length bytes to fill one block; a 56-byte message needs a second block.
void agfm_md5::finish(uint8_t digest[16]) {
  // Must be taken before padding, because update also adds the padding bytes to length_.
  const uint64_t bits = length_ * 8;
  const uint8_t pad = 0x80;
  update(&pad, 1);
  const uint8_t zero = 0;
  while (used_ != 56) update(&zero, 1);
  uint8_t size[8];
  for (int i = 0; i < 8; ++i) size[i] = uint8_t(bits >> (8 * i));
  // Brings used_ from 56 to 64, which makes update process the last block before the state is
  // read.
  update(size, 8);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) digest[i * 4 + k] = uint8_t(state_[i] >> (8 * k));
}
