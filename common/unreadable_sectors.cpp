#include "common/unreadable_sectors.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>

namespace {

std::mutex gMutex;
// Per file: start -> end of disjoint, non-touching ranges.
std::map<UnreadableKey, std::map<int64_t, int64_t>> gMaps;
std::atomic<bool> gAny{false};

}  // namespace

bool unreadable_key_of(int fd, UnreadableKey* key) {
  struct stat st {};
  if (fd < 0 || !key || ::fstat(fd, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) {
    key->device = static_cast<uint64_t>(st.st_rdev);
    key->inode = 0;
  } else {
    key->device = static_cast<uint64_t>(st.st_dev);
    key->inode = static_cast<uint64_t>(st.st_ino) + 1;  // never 0, the mark of a device
  }
  return true;
}

bool unreadable_any() { return gAny.load(std::memory_order_acquire); }

bool unreadable_file_has(const UnreadableKey& key) {
  if (!unreadable_any()) return false;
  std::lock_guard<std::mutex> lock(gMutex);
  const auto found = gMaps.find(key);
  return found != gMaps.end() && !found->second.empty();
}

void unreadable_add(const UnreadableKey& key, int64_t start, int64_t end) {
  if (start < 0 || end <= start) return;
  std::lock_guard<std::mutex> lock(gMutex);
  auto& ranges = gMaps[key];
  // The first range that could touch [start, end): the last one starting at or before it.
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin() && std::prev(it)->second >= start) --it;
  while (it != ranges.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(start, end);
  gAny.store(true, std::memory_order_release);
}

std::vector<UnreadableRange> unreadable_in(const UnreadableKey& key, int64_t start, int64_t end) {
  std::vector<UnreadableRange> out;
  if (!unreadable_any() || end <= start) return out;
  std::lock_guard<std::mutex> lock(gMutex);
  const auto found = gMaps.find(key);
  if (found == gMaps.end()) return out;
  const auto& ranges = found->second;
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin()) --it;
  for (; it != ranges.end() && it->first < end; ++it) {
    if (it->second <= start) continue;
    out.push_back({std::max(start, it->first), std::min(end, it->second)});
  }
  return out;
}

int64_t unreadable_total_bytes() {
  std::lock_guard<std::mutex> lock(gMutex);
  int64_t total = 0;
  for (const auto& [key, ranges] : gMaps)
    for (const auto& [from, to] : ranges) total += to - from;
  return total;
}

void unreadable_forget_all() {
  std::lock_guard<std::mutex> lock(gMutex);
  gMaps.clear();
  gAny.store(false, std::memory_order_release);
}
