#include "common/failing_reads.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/log_file.h"
#include "common/progress.h"

namespace {

// The keys taken in the open FailingReadLookups scope of this thread, a few files at most
// (an image file and its extents, a RAID set's members).
struct TakenKey {
  int fd = -1;
  bool ok = false;
  UnreadableKey key;
};
thread_local int tLookupDepth = 0;
thread_local std::array<TakenKey, 8> tTaken;
thread_local std::size_t tTakenCount = 0;

thread_local int tProbeDepth = 0;
thread_local uint64_t tProbeStops = 0;

thread_local bool tHasReach = false;
thread_local UnreadableKey tReachKey;
thread_local int64_t tReach = INT64_MAX;

bool keyOf(int fd, UnreadableKey* key) {
  if (tLookupDepth <= 0) return unreadable_key_of(fd, key);
  for (std::size_t i = 0; i < tTakenCount; ++i)
    if (tTaken[i].fd == fd) {
      *key = tTaken[i].key;
      return tTaken[i].ok;
    }
  TakenKey taken;
  taken.fd = fd;
  taken.ok = unreadable_key_of(fd, &taken.key);
  *key = taken.key;
  // Past the few kept, a file's key is taken again at each lookup: right, only slower.
  if (tTakenCount < tTaken.size()) tTaken[tTakenCount++] = taken;
  return taken.ok;
}

}  // namespace

bool failing_key_of(int fd, UnreadableKey* key) {
  if (fd < 0 || !unreadable_any()) return false;
  return keyOf(fd, key) && unreadable_file_has(*key);
}

bool failing_range_touches(int fd, int64_t position, int64_t length, FailingLookup what) {
  if (length <= 0 || position < 0) return false;
  UnreadableKey key;
  if (!failing_key_of(fd, &key)) return false;
  const int64_t end = position > INT64_MAX - length ? INT64_MAX : position + length;
  return what == FailingLookup::kUnreadable ? !unreadable_in(key, position, end).empty()
                                            : !unreadable_entries_in(key, position, end).empty();
}

FailingReadLookups::FailingReadLookups() {
  if (tLookupDepth++ == 0) tTakenCount = 0;
}
FailingReadLookups::~FailingReadLookups() {
  if (--tLookupDepth == 0) tTakenCount = 0;
}

FailingReadsProbe::FailingReadsProbe() : stopsBefore_(tProbeStops) { ++tProbeDepth; }
bool FailingReadsProbe::stoppedShort() const { return tProbeStops != stopsBefore_; }
void failing_reads_note_stop() { ++tProbeStops; }
FailingReadsProbe::~FailingReadsProbe() { --tProbeDepth; }

bool failing_reads_probing() { return tProbeDepth > 0; }

namespace {
std::mutex gGoneMutex;
std::atomic<bool> gAnyGone{false};
FailingDriveGone gGone;
std::atomic<int> gGoneStops{0};
}  // namespace

FailingGoneStops::FailingGoneStops() { gGoneStops.fetch_add(1); }
FailingGoneStops::~FailingGoneStops() { gGoneStops.fetch_sub(1); }

std::string failing_gone_text(int64_t at) {
  return "the drive stopped answering at byte " + std::to_string(at);
}

void failing_note_gone(const UnreadableKey& key, const char* path, int64_t at) {
  {
    std::lock_guard<std::mutex> lock(gGoneMutex);
    if (gAnyGone.load(std::memory_order_relaxed)) return;
    gGone.key = key;
    gGone.at = at;
    gGone.path = path ? path : "";
    gAnyGone.store(true, std::memory_order_release);
  }
  const std::string name = path ? log_name(path) : std::string("the source");
  log_error("%s: %s; nothing more is asked of it", name.c_str(), failing_gone_text(at).c_str());
  error_list_note_loss(name + ": " + failing_gone_text(at) + "; nothing more was read from it");
  errno = ENXIO;
  add_error_errno(engine_error::kDescriptorRead);
  if (gGoneStops.load() > 0) progress_request_cancel();
}

bool failing_drive_gone(FailingDriveGone* gone) {
  if (!gAnyGone.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(gGoneMutex);
  if (!gAnyGone.load(std::memory_order_relaxed)) return false;
  if (gone) *gone = gGone;
  return true;
}

bool failing_key_gone(const UnreadableKey& key) {
  if (!gAnyGone.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(gGoneMutex);
  return gAnyGone.load(std::memory_order_relaxed) && gGone.key == key;
}

void failing_forget_gone() {
  std::lock_guard<std::mutex> lock(gGoneMutex);
  gAnyGone.store(false, std::memory_order_release);
  gGone = FailingDriveGone{};
}

FailingReadsReach::FailingReadsReach(int fd, int64_t reach) : hadReach_(tHasReach), key_(tReachKey), reach_(tReach) {
  UnreadableKey key;
  if (fd < 0 || reach < 0 || !unreadable_key_of(fd, &key)) return;
  tHasReach = true;
  tReachKey = key;
  tReach = reach;
}
FailingReadsReach::~FailingReadsReach() {
  tHasReach = hadReach_;
  tReachKey = key_;
  tReach = reach_;
}

int64_t failing_reads_reach(const UnreadableKey& key) { return tHasReach && tReachKey == key ? tReach : INT64_MAX; }

bool failing_reads_past_reach(int fd, int64_t position) {
  UnreadableKey key;
  if (!tHasReach || tProbeDepth <= 0 || position < tReach || !failing_key_of(fd, &key)) return false;
  return failing_reads_reach(key) <= position;
}
