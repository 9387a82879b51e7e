#include "common/byte_matcher.h"

#include <cstring>
#include <new>

// ---- bmatch64 ----

namespace {

// D shifted by one byte position of every pattern. With 64 patterns of one byte each the
// whole word shifts out, which a plain shift by 64 would leave undefined.
inline uint64_t advance64(uint64_t state, int count) {
  return count >= 64 ? 0 : state << count;
}

bool valid64(const bmatch64* m) { return m && m->kind == kBmatch64Kind; }

}  // namespace

bmatch64* bmatch64_new(int patternCount) {
  if (patternCount < 1 || patternCount > kBmatch64MaxPatterns) return nullptr;
  auto* m = new (std::nothrow) bmatch64;
  if (!m) return nullptr;
  m->pattern_count = static_cast<int16_t>(patternCount);
  m->longest_pattern = static_cast<int16_t>(kBmatch64MaxPatterns / patternCount);
  for (uint64_t& entry : m->table) entry = ~0ull;
  return m;
}

int bmatch64_add(bmatch64* m, const uint8_t* pattern, const uint8_t* mask, int length) {
  if (!valid64(m) || !pattern) return -1;
  if (m->patterns_added >= m->pattern_count) return -1;
  if (length < 1 || length > m->longest_pattern) return -1;
  const int k = m->patterns_added;
  const int n = m->pattern_count;
  for (int i = 0; i < length; ++i) {
    const uint64_t bit = 1ull << (k + i * n);
    if (mask && mask[i] == 0) {
      for (uint64_t& entry : m->table) entry &= ~bit;
    } else {
      m->table[pattern[i]] &= ~bit;
    }
  }
  m->pattern_lengths[k] = static_cast<uint8_t>(length);
  m->final_mask |= 1ull << (k + (length - 1) * n);
  m->patterns_added = k + 1;
  return 0;
}

void bmatch64_reset(bmatch64* m) {
  if (!valid64(m)) return;
  m->state = ~0ull;
  m->position = 0;
  m->resume_index = 0;
}

int bmatch64_search(bmatch64* m, const uint8_t* buffer, int end) {
  if (!valid64(m)) return -1;
  if (end > 0 && !buffer) return -1;
  const uint64_t final = m->final_mask;
  const int shift = m->pattern_count;
  uint64_t d = m->state;
  const int from = m->resume_index;
  for (int i = from; i < end; ++i) {
    d = advance64(d, shift) | m->table[buffer[i]];
    if ((d & final) != final) {
      m->position += static_cast<uint64_t>(i + 1 - from);
      m->state = d;
      m->resume_index = i + 1;
      return i + 1;
    }
  }
  if (end > from) m->position += static_cast<uint64_t>(end - from);
  m->state = d;
  m->resume_index = 0;
  return 0;
}

int bmatch64_matches(const bmatch64* m, int* patternIndexes, int64_t* startOffsets) {
  if (!valid64(m)) return 0;
  const uint64_t completed = m->final_mask & ~m->state;
  int count = 0;
  for (int b = 0; b < 64; ++b) {
    if (!(completed & (1ull << b))) continue;
    const int index = b % m->pattern_count;
    if (patternIndexes) patternIndexes[count] = index;
    if (startOffsets) {
      startOffsets[count] =
          static_cast<int64_t>(m->position) - static_cast<int64_t>(m->pattern_lengths[index]);
    }
    ++count;
  }
  return count;
}

void bmatch64_free(bmatch64** m) {
  if (!m) return;
  delete *m;
  *m = nullptr;
}

// ---- Bmatch8 ----

namespace {

bool valid8(const Bmatch8* m) { return m && m->kind == kBmatch8Kind; }

inline bool tailByteMatches(const Bmatch8* m, int32_t i, uint8_t byte) {
  if (m->tail_mask.empty()) return m->tail[static_cast<size_t>(i)] == byte;
  const uint8_t mask = m->tail_mask[static_cast<size_t>(i)];
  return (mask & m->tail[static_cast<size_t>(i)]) == (mask & byte);
}

// Continues a tail comparison at tail byte `matched` with buffer[at, count). Returns the
// new number of matched tail bytes, or -1 on a mismatch.
int32_t continueTail(const Bmatch8* m, int32_t matched, const uint8_t* buffer, int at,
                     int count) {
  while (matched < m->tail_length && at < count) {
    if (!tailByteMatches(m, matched, buffer[at])) return -1;
    ++matched;
    ++at;
  }
  return matched;
}

}  // namespace

Bmatch8* bmatch8_new() {
  auto* m = new (std::nothrow) Bmatch8;
  if (!m) return nullptr;
  std::memset(m->table, 0xFF, sizeof m->table);
  return m;
}

int bmatch8_set_pattern(Bmatch8* m, const uint8_t* pattern, const uint8_t* mask, int length) {
  if (!valid8(m) || !pattern || length < 1) return -1;
  const int prefix = length < 8 ? length : 8;
  try {
    m->tail.assign(pattern + prefix, pattern + length);
    if (mask) m->tail_mask.assign(mask + prefix, mask + length);
    else m->tail_mask.clear();
    m->pending.clear();
  } catch (const std::bad_alloc&) {
    m->tail.clear();
    m->tail_mask.clear();
    m->prefix_length = 0;
    return -1;
  }
  m->tail_length = length - prefix;
  m->prefix_length = static_cast<uint8_t>(prefix);
  std::memset(m->table, 0xFF, sizeof m->table);
  for (int i = 0; i < prefix; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (mask && mask[i] == 0) {
      for (uint8_t& entry : m->table) entry = static_cast<uint8_t>(entry & ~bit);
    } else {
      m->table[pattern[i]] = static_cast<uint8_t>(m->table[pattern[i]] & ~bit);
    }
  }
  m->final_bit = static_cast<uint8_t>(1u << (prefix - 1));
  m->state = 0xFF;
  m->position = 0;
  m->resume_index = 0;
  return 0;
}

void bmatch8_reset(Bmatch8* m) {
  if (!valid8(m)) return;
  m->state = 0xFF;
  m->position = 0;
  m->resume_index = 0;
  m->pending.clear();
}

int bmatch8_search(Bmatch8* m, const uint8_t* buffer, int count) {
  // A matcher without a pattern would report a match at every byte (its final bit is 0).
  if (!valid8(m) || m->prefix_length == 0) return -1;
  if (count > 0 && !buffer) return -1;
  if (count < 0) count = 0;

  // Candidates left by earlier buffers come first: they started before anything that can
  // start in this one, so the first to complete is the earliest match. They are looked at
  // once per buffer, on its first call (resume index 0); a later call on the same buffer
  // must not compare them against it again.
  if (m->resume_index == 0) {
    for (size_t c = 0; c < m->pending.size();) {
      const int32_t matched = continueTail(m, m->pending[c], buffer, 0, count);
      if (matched < 0) {
        m->pending.erase(m->pending.begin() + static_cast<std::ptrdiff_t>(c));
        continue;
      }
      if (matched == m->tail_length) {
        const int end = matched - m->pending[c];
        m->pending.erase(m->pending.begin() + static_cast<std::ptrdiff_t>(c));
        return end;
      }
      m->pending[c] = matched;
      ++c;
    }
  }

  const uint8_t final = m->final_bit;
  uint8_t d = m->state;
  int from = m->resume_index;
  for (int i = from; i < count; ++i) {
    d = static_cast<uint8_t>((d << 1) | m->table[buffer[i]]);
    if (d & final) continue;
    // The prefix matched, ending at byte i.
    m->position += static_cast<uint64_t>(i + 1 - from);
    from = i + 1;
    m->resume_index = from;
    m->state = d;
    if (m->tail_length == 0) return i + 1;
    const int32_t matched = continueTail(m, 0, buffer, i + 1, count);
    if (matched == m->tail_length) return i + 1 + matched;
    if (matched >= 0) {
      try {
        m->pending.push_back(matched);
      } catch (const std::bad_alloc&) {
        return -1;
      }
    }
  }
  if (count > from) m->position += static_cast<uint64_t>(count - from);
  m->state = d;
  m->resume_index = 0;
  return 0;
}

void bmatch8_free(Bmatch8** m) {
  if (!m) return;
  delete *m;
  *m = nullptr;
}
