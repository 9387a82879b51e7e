#include "common/unreadable_sectors.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/posix_shims.h"

namespace {

// Disjoint, non-touching ranges: start -> end.
using Ranges = std::map<int64_t, int64_t>;

struct FileEntries {
  Ranges bad;
  Ranges doubt;
  // Where reads that failed whole were put in doubt, merged: what the drive failed, whatever
  // was asked of it alone since.
  Ranges failed;
  // The runs already told to the error list of notedEpoch, by the code they were told with.
  std::map<int, Ranges> noted;
  uint64_t notedEpoch = 0;
  // What the file was when its first entry was made: a regular file's size and modification
  // time; a block device's generation (compat_block_device_generation).
  int64_t size = 0;
  int64_t mtime = 0;
  std::string generation;
};

std::mutex gMutex;
std::map<UnreadableKey, FileEntries> gMaps;
std::atomic<bool> gAny{false};

bool isDevice(const UnreadableKey& key) { return key.inode == 0; }

// Adds [start, end) to the ranges, merged with what touches it.
void addRange(Ranges& ranges, int64_t start, int64_t end) {
  if (end <= start) return;
  // The first range that could touch [start, end): the last one starting at or before it.
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin() && std::prev(it)->second >= start) --it;
  while (it != ranges.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(start, end);
}

// Takes [start, end) out of the ranges.
void removeRange(Ranges& ranges, int64_t start, int64_t end) {
  if (end <= start) return;
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin()) --it;
  while (it != ranges.end() && it->first < end) {
    const int64_t from = it->first;
    const int64_t to = it->second;
    if (to <= start) {
      ++it;
      continue;
    }
    it = ranges.erase(it);
    if (from < start) ranges.emplace(from, start);
    if (to > end) {
      ranges.emplace(end, to);
      break;
    }
  }
}

// The ranges overlapping [start, end), cut to it, in order.
void rangesIn(const Ranges& ranges, int64_t start, int64_t end, bool bad, std::vector<UnreadableEntry>* out) {
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin()) --it;
  for (; it != ranges.end() && it->first < end; ++it) {
    if (it->second <= start) continue;
    out->push_back({std::max(start, it->first), std::min(end, it->second), bad});
  }
}

// The whole range holding at, or {at, at}.
UnreadableRange rangeAt(const Ranges& ranges, int64_t at) {
  auto it = ranges.upper_bound(at);
  if (it == ranges.begin()) return {at, at};
  --it;
  if (it->second <= at) return {at, at};
  return {it->first, it->second};
}

void updateAnyLocked() { gAny.store(!gMaps.empty(), std::memory_order_release); }

// The file's entries, made with the key's stamp when it has none yet.
FileEntries& entriesFor(const UnreadableKey& key) {
  auto found = gMaps.find(key);
  if (found != gMaps.end()) return found->second;
  FileEntries& fresh = gMaps[key];
  fresh.size = key.size;
  fresh.mtime = key.mtime;
  if (isDevice(key)) fresh.generation = compat_block_device_generation(key.device);
  return fresh;
}

void dropIfEmptyLocked(std::map<UnreadableKey, FileEntries>::iterator it) {
  if (it->second.bad.empty() && it->second.doubt.empty()) gMaps.erase(it);
  updateAnyLocked();
}

// Whether [start, end) may change a file's entries: no byte lies before the file's start, so a
// range that begins there was miscounted, and every call that records, resolves or tells a
// range refuses it alike rather than each keeping a part of it.
bool recordable(int64_t start, int64_t end) { return start >= 0 && end > start; }

void keyOfStat(const struct stat& st, UnreadableKey* key) {
  if (S_ISBLK(st.st_mode)) {
    key->device = static_cast<uint64_t>(st.st_rdev);
    key->inode = 0;
    key->size = 0;
    key->mtime = 0;
  } else {
    key->device = static_cast<uint64_t>(st.st_dev);
    key->inode = static_cast<uint64_t>(st.st_ino) + 1;  // never 0, the mark of a device
    key->size = static_cast<int64_t>(st.st_size);
    key->mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
}

}  // namespace

bool unreadable_key_of(int fd, UnreadableKey* key) {
  struct stat st {};
  if (fd < 0 || !key || ::fstat(fd, &st) != 0) return false;
  keyOfStat(st, key);
  return true;
}

bool unreadable_key_of_path(const char* path, UnreadableKey* key) {
  struct stat st {};
  if (!path || !key || ::stat(path, &st) != 0) return false;
  keyOfStat(st, key);
  return true;
}

bool unreadable_any() { return gAny.load(std::memory_order_acquire); }

bool unreadable_file_has(const UnreadableKey& key) {
  if (!unreadable_any()) return false;
  std::lock_guard<std::mutex> lock(gMutex);
  const auto found = gMaps.find(key);
  if (found == gMaps.end()) return false;
  if (!isDevice(key) && (found->second.size != key.size || found->second.mtime != key.mtime)) {
    // Written since (or another file under a number the old one had): it reads anew.
    gMaps.erase(found);
    updateAnyLocked();
    return false;
  }
  return true;
}

void unreadable_add(const UnreadableKey& key, int64_t start, int64_t end) {
  if (!recordable(start, end)) return;
  std::lock_guard<std::mutex> lock(gMutex);
  FileEntries& entries = entriesFor(key);
  addRange(entries.bad, start, end);
  removeRange(entries.doubt, start, end);
  updateAnyLocked();
}

std::vector<UnreadableRange> unreadable_in(const UnreadableKey& key, int64_t start, int64_t end) {
  std::vector<UnreadableRange> out;
  if (!unreadable_any() || end <= start) return out;
  std::vector<UnreadableEntry> entries;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    const auto found = gMaps.find(key);
    if (found == gMaps.end()) return out;
    rangesIn(found->second.bad, start, end, true, &entries);
  }
  for (const UnreadableEntry& e : entries) out.push_back({e.start, e.end});
  return out;
}

UnreadableRange unreadable_run_at(const UnreadableKey& key, int64_t at) {
  if (!unreadable_any()) return {at, at};
  std::lock_guard<std::mutex> lock(gMutex);
  const auto found = gMaps.find(key);
  return found == gMaps.end() ? UnreadableRange{at, at} : rangeAt(found->second.bad, at);
}

void unreadable_doubt(const UnreadableKey& key, int64_t start, int64_t end) {
  if (!recordable(start, end)) return;
  std::lock_guard<std::mutex> lock(gMutex);
  FileEntries& entries = entriesFor(key);
  addRange(entries.doubt, start, end);
  addRange(entries.failed, start, end);
  // What is known to fail is no longer in doubt.
  std::vector<UnreadableEntry> known;
  rangesIn(entries.bad, start, end, true, &known);
  for (const UnreadableEntry& e : known) removeRange(entries.doubt, e.start, e.end);
  updateAnyLocked();
}

void unreadable_resolve(const UnreadableKey& key, int64_t start, int64_t end) {
  if (!recordable(start, end) || !unreadable_any()) return;
  std::lock_guard<std::mutex> lock(gMutex);
  const auto found = gMaps.find(key);
  if (found == gMaps.end()) return;
  removeRange(found->second.doubt, start, end);
  dropIfEmptyLocked(found);
}

std::vector<UnreadableEntry> unreadable_entries_in(const UnreadableKey& key, int64_t start, int64_t end) {
  std::vector<UnreadableEntry> out;
  if (!unreadable_any() || end <= start) return out;
  std::lock_guard<std::mutex> lock(gMutex);
  const auto found = gMaps.find(key);
  if (found == gMaps.end()) return out;
  rangesIn(found->second.bad, start, end, true, &out);
  rangesIn(found->second.doubt, start, end, false, &out);
  std::sort(out.begin(), out.end(),
            [](const UnreadableEntry& a, const UnreadableEntry& b) { return a.start < b.start; });
  return out;
}

std::vector<UnreadableRange> unreadable_failed_reads_in(const UnreadableKey& key, int64_t start, int64_t end) {
  std::vector<UnreadableRange> out;
  if (!unreadable_any() || end <= start) return out;
  std::lock_guard<std::mutex> lock(gMutex);
  const auto found = gMaps.find(key);
  if (found == gMaps.end()) return out;
  std::vector<UnreadableEntry> entries;
  rangesIn(found->second.failed, start, end, false, &entries);
  for (const UnreadableEntry& e : entries) out.push_back({e.start, e.end});
  return out;
}

bool unreadable_note_run(const UnreadableKey& key, int64_t start, int64_t end, uint64_t epoch, int code) {
  if (!recordable(start, end)) return false;
  std::lock_guard<std::mutex> lock(gMutex);
  const auto found = gMaps.find(key);
  if (found == gMaps.end()) return false;
  FileEntries& entries = found->second;
  if (entries.notedEpoch != epoch) {
    entries.noted.clear();
    entries.notedEpoch = epoch;
  }
  // The whole run the range lies in, as far as it is known now.
  const UnreadableRange first = rangeAt(entries.bad, start);
  const UnreadableRange last = rangeAt(entries.bad, end - 1);
  const int64_t from = std::min(first.start, start);
  const int64_t to = std::max(last.end, end);
  Ranges& noted = entries.noted[code];
  std::vector<UnreadableEntry> told;
  rangesIn(noted, from, to, true, &told);
  addRange(noted, from, to);
  return told.empty();
}

int64_t unreadable_total_bytes() {
  std::lock_guard<std::mutex> lock(gMutex);
  int64_t total = 0;
  for (const auto& [key, entries] : gMaps)
    for (const auto& [from, to] : entries.bad) total += to - from;
  return total;
}

void unreadable_forget_all() {
  std::lock_guard<std::mutex> lock(gMutex);
  gMaps.clear();
  updateAnyLocked();
}

void unreadable_forget(const UnreadableKey& key) {
  std::lock_guard<std::mutex> lock(gMutex);
  gMaps.erase(key);
  updateAnyLocked();
}

void unreadable_forget_changed() {
  if (!unreadable_any()) return;
  // The system is asked outside the lock: reads go on meanwhile.
  std::vector<std::pair<UnreadableKey, std::string>> devices;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const auto& [key, entries] : gMaps)
      if (isDevice(key)) devices.emplace_back(key, entries.generation);
  }
  std::vector<std::pair<UnreadableKey, std::string>> changed;
  for (const auto& [key, generation] : devices)
    if (compat_block_device_generation(key.device) != generation) changed.emplace_back(key, generation);
  std::lock_guard<std::mutex> lock(gMutex);
  for (const auto& [key, generation] : changed) {
    const auto found = gMaps.find(key);
    if (found != gMaps.end() && found->second.generation == generation) gMaps.erase(found);
  }
  updateAnyLocked();
}
