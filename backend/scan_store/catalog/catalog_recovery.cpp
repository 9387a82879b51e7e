#include "backend/scan_store/catalog/catalog_recovery.h"

#include "common/failing_reads.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "backend/codecs/decmpfs.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/data_writer.h"
#include "backend/scan_store/node_ops.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/failing_reads.h"
#include "common/file_layer.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/platform/linux/xattr.h"
#include "common/progress.h"
#include "common/progress_info.h"
#include "common/status.h"

// The recovery records its failures under these codes.
using engine_error::kRecErrListChildren;
using engine_error::kRecErrSelection;
using engine_error::kRecErrFolderInfo;
using engine_error::kRecErrMkdir;
using engine_error::kRecErrFileInfo;
using engine_error::kRecErrCopyFork;
using engine_error::kRecErrTooDeep;
using engine_error::kRecErrStorageName;

namespace {

constexpr char kSeparator = '/';

// State of a folder from its children's counts: 2 when one is partly selected; else 0 when
// none is selected; else 1 when none is unselected, else 2.
int stateFromCounts(const int32_t counts[3]) {
  if (counts[2] > 0) return 2;
  if (counts[1] == 0) return 0;
  return counts[0] == 0 ? 1 : 2;
}

// Moves one child of a listing from one state to another; counts never go below zero.
void moveChildState(int32_t counts[3], int from, int to) {
  if (from < 0 || from > 2 || to < 0 || to > 2) return;
  if (counts[from] > 0) counts[from] -= 1;
  counts[to] += 1;
}

void decrement(uint64_t& counter, uint64_t by) { counter = counter > by ? counter - by : 0; }

// A range of a file that no extent stores: its bytes are zeros.
struct Hole {
  int64_t start;
  int64_t end;
};

// The sparse ranges of an extent list, adjacent ones joined, as far as their place in the
// file follows from the list alone: a compressed extent's logical length depends on its unit,
// so the search stops at the first one (the rest is read as zeros).
std::vector<Hole> holesOf(const std::vector<MediaExtent>& extents) {
  std::vector<Hole> holes;
  // A transparently compressed file of the sparse kind is zeros alone: one hole of its size,
  // passed on in one step rather than read as zeros a step at a time.
  if (!extents.empty() && extents[0].kind() == MediaExtentKind::APFS_COMPRESSED_INIT &&
      extents[0].value() == DECMPFS_TYPE_SPARSE) {
    const int64_t size = static_cast<int64_t>(std::min<uint64_t>(extents[0].length, INT64_MAX));
    if (size > 0) holes.push_back({0, size});
    return holes;
  }
  int64_t at = 0;
  for (const MediaExtent& e : extents) {
    uint64_t length = 0;
    switch (e.kind()) {
      case MediaExtentKind::PLAIN:
        length = e.length;
        break;
      case MediaExtentKind::NTFS_RESIDENT_INIT:
        continue;
      case MediaExtentKind::NTFS_RESIDENT_DATA:
        length = e.w2();
        break;
      case MediaExtentKind::SPARSE:
        length = e.length;
        break;
      default:
        return holes;
    }
    if (length > static_cast<uint64_t>(INT64_MAX - at)) return holes;
    const int64_t end = at + static_cast<int64_t>(length);
    // A lost stretch is no hole: it is read, so that the copy fills and names it.
    if (e.kind() == MediaExtentKind::SPARSE && !e.isLost() && length > 0) {
      if (!holes.empty() && holes.back().end == at)
        holes.back().end = end;
      else
        holes.push_back({at, end});
    }
    at = end;
  }
  return holes;
}

// Bytes the extents store rather than leave as holes: what the copy will really occupy.
int64_t storedBytes(const std::vector<MediaExtent>& extents, int64_t size) {
  int64_t holes = 0;
  for (const Hole& h : holesOf(extents)) {
    if (h.start >= size) break;
    holes += std::min(h.end, size) - h.start;
  }
  return std::max<int64_t>(size - holes, 0);
}

// A data copy moved on by n bytes written: the file's line and the recovery's count of bytes
// recovered both count them, so that neither shows what is still to be copied.
void progressWritten(int64_t n) {
  progress_add(n);
  progress_add_bytes(0, n);
}

// Where the kernel copy handed over to the reader: a step boundary, and whether the sink
// refused a step (the copy then ends as a refused one).
struct KernelCopy {
  int64_t position = 0;
  bool refused = false;
};

// The leading part of a copy of plain extents done inside the kernel: the bytes go from the
// source's page cache to the destination's without a pass through this process. The steps
// are those of the reader (kRecReadStep bytes from the start of the file), so that holes
// fall where they did: a whole step inside one extent whose first bytes are zeros may be
// all zeros, and is read and handed to the sink, which leaves a hole for it. Steps that are
// copied gather into runs of consecutive bytes, one kernel call each. Anything else ends the
// kernel copy at the boundary of the step it met, with written and hole_last as the sinks
// would have left them there: a failed or refused copy or read (the reader then meets and
// reports the failure), a range beyond the media, extents that end before the file, a
// cancel (the gathered steps are copied first, as the reader would have written them). Bytes
// copied past that point are written again by the reader or cut off with the copy's length.
// A step the sink refuses ends the copy as refused, with written where the sink left it.
// On a copy thread (the walking thread having found that the media can be copied out) the
// media's file is read and copied through its record alone, at ranges already checked to
// lie inside the media, and progress is left to the walking thread.
KernelCopy copyInKernel(Media* media, const std::vector<MediaExtent>& extents, int64_t size,
                        const CatalogRecovery::DirectTarget& target, const RecoverSink& sink,
                        bool onCopyThread = false) {
  KernelCopy done;
  if (target.fd < 0 || !target.written || !target.hole_last || size <= 0 || extents.empty())
    return done;
  for (const MediaExtent& e : extents) {
    if (e.kind() != MediaExtentKind::PLAIN) return done;
  }
  if (!onCopyThread && !media_can_copy_out(media)) return done;
  const auto progressAdd = [onCopyThread](int64_t n) {
    if (!onCopyThread) progressWritten(n);
  };
  const auto copyOut = [media, onCopyThread](int64_t pos, int64_t length, int to, int64_t toPosition) {
    return onCopyThread ? file_copy_out(media->fp, media->start_pos + pos, length, to, toPosition)
                        : media_copy_out(media, pos, length, to, toPosition);
  };
  const auto peek = [media, onCopyThread](int64_t pos, void* buffer, int32_t length) {
    return onCopyThread ? file_peek(media->fp, buffer, length, media->start_pos + pos)
                        : media_peek(media, pos, buffer, length);
  };
  const uint64_t mediaSize = static_cast<uint64_t>(std::max<int64_t>(media_get_size(media), 0));
  // Enough to tell almost every step that holds data from one that may be zeros.
  constexpr int32_t kProbe = 64;
  // The longest run copied in one call: progress moves and a cancel is seen between runs.
  constexpr int64_t kLongestRun = int64_t{8} << 20;

  int64_t at = 0;     // the next step
  bool hole = false;  // whether the copy up to `at` ends in a hole
  // Steps gathered but not yet copied: [runStart, runStart + runLength) of the file at
  // runMedia of the media; runHole is hole at runStart.
  int64_t runStart = 0;
  int64_t runLength = 0;
  uint64_t runMedia = 0;
  bool runHole = false;
  size_t index = 0;
  uint64_t extentStart = 0;  // position in the file of extents[index]
  std::vector<uint8_t> step;

  // Copies [from, from + length) of the file at media position source; false when the
  // kernel did not copy all of it (then *copied, when given, says how much it did).
  const auto copy = [&](int64_t from, uint64_t source, int64_t length, int64_t* copied = nullptr) {
    int64_t done = 0;
    while (done < length) {
      const int64_t n = copyOut(static_cast<int64_t>(source) + done, length - done, target.fd, from + done);
      if (n <= 0) {
        if (copied) *copied = done;
        return false;
      }
      done += n;
    }
    return true;
  };
  // A run the kernel stopped copying (a failing read) keeps the whole steps it copied before
  // the failure: the reader goes on from there rather than reading them from the source again.
  const auto flush = [&] {
    if (runLength == 0) return true;
    int64_t copied = 0;
    if (!copy(runStart, runMedia, runLength, &copied)) {
      const int64_t kept = std::clamp<int64_t>(copied, 0, runLength) / kRecReadStep * kRecReadStep;
      progressAdd(kept);
      at = runStart + kept;
      hole = kept > 0 ? false : runHole;
      runLength = 0;
      return false;
    }
    progressAdd(runLength);
    runLength = 0;
    return true;
  };
  // Where [from, from + length) of the file lies on the media, when one extent holds it
  // and it lies inside the media.
  const auto place = [&](int64_t from, int64_t length, uint64_t* source) {
    const uint64_t f = static_cast<uint64_t>(from);
    while (index < extents.size() && extents[index].length <= f - extentStart) {
      extentStart += extents[index].length;
      ++index;
    }
    if (index == extents.size()) return false;
    const MediaExtent& e = extents[index];
    const uint64_t d = f - extentStart;
    const uint64_t n = static_cast<uint64_t>(length);
    if (n > e.length - d) return false;
    const uint64_t start = e.value();
    if (start > mediaSize || d > mediaSize - start || n > mediaSize - start - d) return false;
    *source = start + d;
    return true;
  };

  bool stopped = false;
  while (at < size && !stopped) {
    if (progress_cancel_requested()) {
      // What the reader would have written before it saw the cancel is written too.
      flush();
      stopped = true;
      break;
    }
    const int64_t length = std::min<int64_t>(kRecReadStep, size - at);
    uint64_t source = 0;
    if (place(at, length, &source)) {
      bool maybeZeros = false;
      if (length == kRecReadStep) {
        uint8_t probe[kProbe];
        if (peek(static_cast<int64_t>(source), probe, kProbe) != kProbe) break;
        maybeZeros = data_all_zero(probe, kProbe);
      }
      if (!maybeZeros) {
        const bool joins = runLength > 0 && runStart + runLength == at &&
                           runMedia + static_cast<uint64_t>(runLength) == source &&
                           runLength < kLongestRun;
        if (!joins) {
          if (!flush()) break;
          runStart = at;
          runMedia = source;
          runHole = hole;
        }
        runLength += length;
        hole = false;
        at += length;
        continue;
      }
      if (!flush()) break;
      step.resize(static_cast<size_t>(kRecReadStep));
      if (peek(static_cast<int64_t>(source), step.data(), kRecReadStep) != kRecReadStep) break;
      *target.written = at;
      *target.hole_last = hole;
      if (!sink(step.data(), static_cast<unsigned>(length))) {
        // The sink keeps what it wrote of the step: written stays as it left it.
        done.refused = true;
        done.position = at;
        return done;
      }
      progressAdd(length);
      hole = *target.hole_last;
      at += length;
      continue;
    }
    // A step across extents (or one the extents or the media do not hold): piece by piece,
    // none of them a whole step, so none is looked at for zeros.
    if (!flush()) break;
    int64_t from = at;
    bool whole = true;
    while (from < at + length) {
      const uint64_t f = static_cast<uint64_t>(from);
      while (index < extents.size() && extents[index].length <= f - extentStart) {
        extentStart += extents[index].length;
        ++index;
      }
      if (index == extents.size()) {
        whole = false;
        break;
      }
      const int64_t piece = static_cast<int64_t>(
          std::min<uint64_t>(extents[index].length - (f - extentStart), static_cast<uint64_t>(at + length - from)));
      if (!place(from, piece, &source) || !copy(from, source, piece)) {
        whole = false;
        break;
      }
      from += piece;
    }
    if (!whole) break;
    progressAdd(length);
    hole = false;
    at += length;
  }
  if (!stopped && at >= size) flush();
  // Steps gathered but not copied (a failure, a cancel) are left to the reader.
  if (runLength > 0) {
    at = runStart;
    hole = runHole;
  }
  *target.written = at;
  *target.hole_last = hole;
  done.position = at;
  return done;
}

int64_t nodeKeynumKey(int64_t keynum) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(keynum)));
}

int32_t nodeSubkey(const FsContext* fs, int64_t keynum) {
  const uint64_t base = static_cast<uint64_t>(fs_keyref_base(fs)) >> 32;
  return static_cast<int32_t>(static_cast<uint32_t>(base) |
                              static_cast<uint32_t>((static_cast<uint64_t>(keynum) >> 32) & 0xFF));
}

int nodeInfoOf(FsContext* fs, int64_t keynum, NodeInfo* info) {
  return fs_node_info(fs, static_cast<int32_t>(nodeKeynumKey(keynum)), nodeSubkey(fs, keynum), info,
                      FS_INFO_FULL);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// A file handed over to the copy threads: what the walk decided for it, and what the copy
// did (written by the copy thread before it marks the job done).
struct CatalogRecovery::CopyJob {
  int64_t keynum = 0;
  NodeInfo node;
  RecoveryTarget target;
  std::vector<MediaExtent> extents;
  int64_t size = 0;
  Media* media = nullptr;
  int* loop_result = nullptr;
  int selection = 0;  // the node's selection when it was visited
  int64_t node_size = 0;
  CopiedAhead copied;
  bool done = false;         // guarded by the threads' lock
  bool copied_here = false;  // copied on the walking thread, not handed to a copy thread
};

// A few threads taking handed-over files in order; each job is done once.
class CatalogRecovery::CopyThreads {
 public:
  // Throws when no thread could be started; the ones that were are stopped first.
  explicit CopyThreads(int count) {
    try {
      for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~CopyThreads() { stop(); }
  void add(CopyJob* job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(job);
    }
    work_.notify_one();
  }
  void wait(CopyJob* job) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [job] { return job->done; });
  }

  // The kernel copy of the job's file, with the same sinks as a copy on the walking thread.
  static void copy(CopyJob* job) {
    DataWriter writer{job->target.fd};
    const RecoverSink sink = [&writer](const uint8_t* data, unsigned length) {
      return writer.write(data, length, kRecReadStep);
    };
    const DirectTarget direct{job->target.fd, &writer.written, &writer.hole_last};
    const KernelCopy k = copyInKernel(job->media, job->extents, job->size, direct, sink, true);
    job->copied.position = k.position;
    job->copied.refused = k.refused;
    job->copied.written = writer.written;
    job->copied.hole_last = writer.hole_last;
    job->copied.write_error = writer.error;
  }

 private:
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  void run() {
    for (;;) {
      CopyJob* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      copy(job);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->done = true;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<CopyJob*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The output with this recovery's attribute store and its walk's order of reports.
class CatalogRecovery::Output : public RecoveryOutput {
 public:
  explicit Output(CatalogRecovery& recovery) : recovery_(recovery) {}
  int set_attribute(int fd, const char* name, const void* data, size_t size) override {
    return recovery_.set_attribute(fd, name, data, size);
  }

 private:
  CatalogRecovery& recovery_;
};

CatalogRecovery::CatalogRecovery(CatDB& db) : db_(db), output_(std::make_unique<Output>(*this)) {
  // Files handed over before a failure of the walk's own are finished (and reported) first,
  // and show in the free space before it is asked.
  output_->before_report = [this] { finish_all_(); };
  output_->before_space_query = [this] { finish_all_(); };
  // The names of the items of the folder being filled, as name_file takes them.
  output_->folder_items = [this](std::vector<std::string>* names) { item_names_(items_, items_count_, names); };
}

void CatalogRecovery::item_names_(const int64_t* items, int count, std::vector<std::string>* names) {
  FsContext* fs = db_.fs();
  if (!fs) return;
  const bool keyNames = (fs->options & 1) != 0;
  for (int i = 0; i < count; ++i) {
    if (keyNames) {
      char storageName[RecoveryOutput::kMaxStorageNameBytes + 1] = {};
      if (fs_node_file_name(fs, storageName, sizeof storageName, static_cast<int32_t>(nodeKeynumKey(items[i])),
                            nodeSubkey(fs, items[i])) == 0)
        names->push_back(storageName);
      continue;
    }
    NodeInfo node;
    if (nodeInfoOf(fs, items[i], &node) == 0) names->push_back(node.name);
  }
}

int CatalogRecovery::children_as_they_stand_(int64_t keynum, int64_t** children) {
  FsContext* fs = db_.fs();
  if (!fs) return status::kFailed;
  int32_t saved[3];
  std::copy(fs->child_state_counts, fs->child_state_counts + 3, saved);
  const int count = db_.children_keynums(keynum, children);
  std::copy(saved, saved + 3, fs->child_state_counts);
  return count;
}

void CatalogRecovery::planned_items_(int64_t keynum, std::vector<PlannedItem>* items) {
  FsContext* fs = db_.fs();
  if (!fs) return;
  int64_t* children = nullptr;
  const int count = children_as_they_stand_(keynum, &children);
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> name;
    item_names_(children + i, 1, &name);
    if (name.empty()) continue;  // a node without a name is not recovered under one
    PlannedItem item;
    item.name = name.front();
    db_.get_node(children[i], &item.folder, &item.size);
    NodeInfo node;
    if (nodeInfoOf(fs, children[i], &node) == 0) {
      item.size = std::max<int64_t>(node.data_size, 0);
      item.mtime = node.mtime;
    }
    if (item.folder) {
      item.size = -1;
      const int64_t child = children[i];
      item.items = [this, child](std::vector<PlannedItem>* inner) { planned_items_(child, inner); };
    }
    items->push_back(std::move(item));
  }
  std::free(children);
}

CatalogRecovery::~CatalogRecovery() {
  // A walk always finishes what it handed over; this only lets the threads go.
  copy_threads_.reset();
  for (auto& job : in_flight_) closeFd(job->target.fd);
}

bool CatalogRecovery::can_hand_over_(const NodeInfo& node, const std::vector<MediaExtent>& extents) const {
  // Anything that needs the catalog or the media's reader after the copy stays here: forks,
  // Finder codes, named streams (unless the catalog has none), link targets.
  if (node.data_size <= 0 || node.rsrc_size != 0 || node.num_rsrc_extents != 0 ||
      node.hfs_type != 0 || node.hfs_creator != 0 || (node.flags & NodeFlags::kSymlink) ||
      streams_table_ != 0 || extents.empty())
    return false;
  for (const MediaExtent& e : extents)
    if (e.kind() != MediaExtentKind::PLAIN) return false;
  FsContext* fs = db_.fs();
  return fs && media_can_copy_out(fs->media);
}

void CatalogRecovery::hand_over_(std::unique_ptr<CopyJob> job) {
  if (in_flight_.size() >= kCopiesInFlight) finish_oldest_();
  job->media = db_.fs()->media;
  CopyJob* raw = job.get();
  in_flight_.push_back(std::move(job));
  if (!copy_threads_ && raw->size >= kThreadedBytes) {
    try {
      copy_threads_ = std::make_unique<CopyThreads>(kCopyThreads);
    } catch (const std::exception& e) {
      log_warning("%s: No copy threads (%s); copying on the walking thread", "CatDB::recover_file_", e.what());
      threaded_ = false;
    }
  }
  if (raw->size < kThreadedBytes || !copy_threads_) {
    // Handing a small file to a thread costs more than its copy: it is copied here, and
    // finished in its turn like the others.
    CopyThreads::copy(raw);
    raw->copied_here = true;
    return;
  }
  copy_threads_->add(raw);
}

void CatalogRecovery::finish_oldest_() {
  if (in_flight_.empty()) return;
  std::unique_ptr<CopyJob> job = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (!job->copied_here) copy_threads_->wait(job.get());
  FsContext* fs = db_.fs();
  // What recover_file, recover_one and the walk do for a file copied here, in that order.
  progress_push(0, job->size);
  int r = 0;
  std::string kept, leftOut;
  UnreadableRanges unreadable;
  {
    ProgressGuard frame;
    progress_set_message((progress_escape(job->node.name) + " - $z of $Z").c_str());
    r = finish_file_(job->keynum, job->node, &job->target, &job->copied, &kept, &leftOut, &unreadable);
  }
  if (r != 0) {
    if (r != status::kCancelled && params_->failures) {
      const bool partial = !kept.empty();
      if (partial)
        params_->failures->add(kept, true, std::move(unreadable.listed), leftOut);
      else if (!leftOut.empty())
        params_->failures->add_left_out(job->target.text, leftOut);
      else
        params_->failures->add(job->target.text, false);
    }
  } else {
    if (params_->on_recovered) params_->on_recovered(db_, job->keynum, job->target.text.c_str(), params_->user);
    if ((flags_ & ApplyInfo::kFlagUnmarkAfter) && job->selection != 0) {
      moveChildState(fs->child_state_counts, job->selection, 0);
      db_.set_node_selection(job->keynum, 0);
      decrement(fs->selected.files, 1);
      decrement(fs->selected.bytes, static_cast<uint64_t>(std::max<int64_t>(job->node_size, 0)));
    }
  }
  int& result = *job->loop_result;
  if (r != 0 && result == 0) result = r;
  if (r == status::kCancelled) result = status::kCancelled;
}

void CatalogRecovery::finish_all_() {
  while (!in_flight_.empty()) finish_oldest_();
}

void CatalogRecovery::report_in_turn_() {
  const int error = errno;
  finish_all_();
  errno = error;
}

void CatalogRecovery::forget_space_() { output_->forget_space(); }

void CatalogRecovery::begin_(const RecoverSettings& request) {
  streams_table_ = -1;
  FsContext* fs = db_.fs();
  output_->begin(request, fs ? fs->media : nullptr);
}

void CatalogRecovery::copy_recovered_path(int64_t, const char* path, void* buffer) {
  if (!buffer || !path) return;
  char* out = static_cast<char*>(buffer);
  std::strncpy(out, path, kRecRecoveredPathSize - 1);
  out[kRecRecoveredPathSize - 1] = '\0';
}

int CatalogRecovery::recover_selected(const RecoverSettings& request) {
  FsContext* fs = db_.fs();
  if (!fs) return status::kFailed;
  const char* destination = request.destination.c_str();
  log_info("Recovering selected files to \"%s\"", destination);
  begin_(request);
  fs->recovered = TreeInfo{};

  RecoverParams params;
  params.skip_unselected = 1;
  params.unmark_after = 1;
  params.existing_file_behaviour = request.existing_file_behaviour;
  params.failures = request.failures;

  int rc = db_.ensure_reading();
  if (rc != 0) return rc;
  int64_t* children = nullptr;
  const int count = db_.children_keynums(fs->root_id, &children);
  if (count < 0) {
    add_error(kRecErrListChildren);
    return count;
  }
  const int oldState = fs->root_selection;

  int result = 0;
  items_ = children;
  items_count_ = count;
  for (int i = 0; i < count; ++i) {
    const int r = recover_subtree(children[i], destination, &params);
    if (r == status::kCancelled) {
      result = status::kCancelled;
      break;
    }
    if (r != 0 && result == 0) result = r;
  }
  items_ = nullptr;
  items_count_ = 0;

  // The root's state from its children as the walk left them: a child that kept its state
  // (a file that failed stays marked) counts as much as one the walk unmarked.
  int32_t counts[3] = {0, 0, 0};
  for (int i = 0; i < count; ++i) {
    int state = 0;
    if (db_.get_selection(children[i], &state) == 0 && state >= 0 && state <= 2) counts[state] += 1;
  }
  std::free(children);
  const int newState = stateFromCounts(counts);
  if (newState != oldState) {
    db_.set_node_selection(kCatRootPseudoKeynum, newState);
    if (newState == 0) decrement(fs->selected.folders, 1);
    if (oldState == 0) fs->selected.folders += 1;
  }
  // Saved as they now stand, whatever happened to the root: the next run shows the marks
  // this one shows.
  db_.post_selection_write(1);

  if (progress_cancel_requested()) {
    log_info("User abort during recovery");
    return status::kCancelled;
  }
  if (result != 0) {
    char* errors = error_list_string();
    log_error("Errors during recovery: %s", errors ? errors : "[]");
    std::free(errors);
  }
  return result;
}

int CatalogRecovery::recover_node(int64_t keynum, const RecoverSettings& request, char* out,
                                  int outSize) {
  const char* destination = request.destination.c_str();
  begin_(request);
  char buffer[kRecRecoveredPathSize] = {};
  RecoverParams params;
  params.existing_file_behaviour = kRecoverExistingRename;
  params.on_recovered = [](CatDB&, int64_t kn, const char* path, void* user) {
    copy_recovered_path(kn, path, user);
  };
  params.user = buffer;
  // A copy kept in part is named there, as a recovery of marked files names it.
  params.failures = request.failures;
  // The node is the one item of the destination it fills.
  items_ = &keynum;
  items_count_ = 1;
  const int rc = recover_subtree(keynum, destination, &params);
  items_ = nullptr;
  items_count_ = 0;
  if (rc == 0 && out && outSize > 0) {
    std::strncpy(out, buffer, static_cast<size_t>(outSize) - 1);
    out[outSize - 1] = '\0';
  }
  return rc;
}

int CatalogRecovery::recover_subtree(int64_t keynum, const char* destination,
                                      RecoverParams* params) {
  if (!destination || !params) return status::kBadArgument;
  int rc = db_.ensure_reading();
  if (rc != 0) return rc;

  ApplyInfo info;
  info.params = params;
  info.callback = [this](CatDB&, int64_t kn, bool isDir, ApplyInfo* ai) {
    return recover_one(kn, isDir, ai);
  };
  info.flags = (params->skip_unselected == 1 ? ApplyInfo::kFlagSkipUnselected : 0) |
               (params->unmark_after == 1 ? ApplyInfo::kFlagUnmarkAfter : 0);
  size_t length = std::strlen(destination);
  // "dest/" and "dest" name one folder; keep "/" itself.
  while (length > 1 && destination[length - 1] == kSeparator) --length;
  if (length == 0 || length >= static_cast<size_t>(recover_path::kMaxPath)) {
    return status::kBadArgument;
  }
  std::memcpy(info.path.text, destination, length);
  info.path.length = static_cast<int32_t>(length);
  info.path.text[length] = kSeparator;
  info.path.text[length + 1] = '\0';

  // The chosen folder may be reached through a link; every level below it, the recovery's
  // own folders included, is opened without following one, and everything further down is
  // created relative to this descriptor.
  std::string destText(destination, length);
  std::string failed;
  const int destFd = open_folder_below(output_->base(), destText, &failed);
  if (destFd < 0) {
    const int error = errno;
    if (error == ELOOP)
      log_error("Can't use \"%s\" as a destination folder: it is a symbolic link, which recovery does not follow",
                failed.c_str());
    else
      log_error("Can't create or open the destination folder \"%s\": %s", failed.c_str(),
                RecoveryOutput::errno_text(error).c_str());
    errno = error;
    add_error_errno(kRecErrMkdir);
    return status::kFolderFailed;
  }
  info.dir_fds.push_back(destFd);

  depth_ = 0;
  forget_space_();
  params_ = params;
  flags_ = info.flags;
  loop_result_ = nullptr;
  FsContext* fs = db_.fs();
  threaded_ = fs && fs->selected.files >= kThreadedFiles;
  // The media stays open for the whole walk, so that a copy thread never finds it closed.
  if (threaded_ && media_retain(fs->media) < 0) threaded_ = false;
  const bool retained = threaded_;
  // Asked once here, so that whether a file can be handed over never waits for it.
  if (threaded_) has_streams_();
  int r = apply_downward_recurse(keynum, &info);
  finish_all_();
  threaded_ = false;
  if (retained) media_release(fs->media);
  end_lookups_();
  forget_space_();
  for (int& fd : info.dir_fds) closeFd(fd);
  closeFd(info.child_dir_fd);
  if (r != 0 && progress_cancel_requested()) r = status::kCancelled;
  return r;
}

void CatalogRecovery::next_lookup_() {
  if (lookups_open_ && ++lookups_ < kLookupBatch) return;
  end_lookups_();
  lookups_open_ = db_.begin_read_batch();
  lookups_ = 0;
}

void CatalogRecovery::end_lookups_() {
  if (lookups_open_) db_.end_read_batch();
  lookups_open_ = false;
}

int CatalogRecovery::apply_downward_recurse(int64_t keynum, ApplyInfo* info) {
  if (!info || !info->callback) return status::kFailed;
  if (progress_cancel_requested()) return status::kCancelled;
  next_lookup_();
  FsContext* fs = db_.fs();
  if (!fs) return status::kFailed;
  if (depth_ > kCatDepthLimit) {
    report_in_turn_();
    log_error("%s: recursion limit: keynum=%llx", "CatDB::apply_downward_recurse_",
              static_cast<unsigned long long>(keynum));
    if (depth_ > kCatDepthLimit + kRecDepthMargin) {
      add_error(kRecErrTooDeep);
      return status::kFailed;
    }
  }
  int sel = 0;
  int rc = db_.get_selection(keynum, &sel);
  if (rc != 0) {
    report_in_turn_();
    log_error("%s: Can't get selection for keynum %lld", "CatDB::apply_downward_recurse_",
              static_cast<long long>(keynum));
    add_error(kRecErrSelection);
    return rc;
  }
  if (sel == 0 && (info->flags & ApplyInfo::kFlagSkipUnselected)) return 0;

  bool isDir = false;
  int64_t size = 0;
  db_.get_node(keynum, &isDir, &size);
  // A folder's children get counts of their own: the files before it are finished first.
  if (isDir) finish_all_();
  // The drive stopped answering: nothing more is asked of it or written for it.
  if (failing_drive_gone()) {
    finish_all_();
    return name_unreached_(keynum, isDir, std::string(info->path.text, static_cast<size_t>(info->path.length) + 1), depth_);
  }

  info->child_dir_fd = -1;
  handed_over_ = false;
  int r = info->callback(db_, keynum, isDir, info);
  int childFd = info->child_dir_fd;
  info->child_dir_fd = -1;
  // A folder made without some of its streams: its files are recovered all the same, and the
  // walk ends as one that left something out.
  const bool folderInPart = isDir && r == 0 && !info->left_out.empty();
  if (handed_over_) {
    // Finished (counted, unmarked, its result folded into the folder's) in the walk's order.
    handed_over_ = false;
    in_flight_.back()->selection = sel;
    in_flight_.back()->node_size = size;
    return 0;
  }

  if (!isDir || r != 0) {
    closeFd(childFd);
    if (r == 0 && (info->flags & ApplyInfo::kFlagUnmarkAfter) && sel != 0) {
      moveChildState(fs->child_state_counts, sel, 0);
      db_.set_node_selection(keynum, 0);
      decrement(fs->selected.files, 1);
      decrement(fs->selected.bytes, static_cast<uint64_t>(std::max<int64_t>(size, 0)));
    }
    return r;
  }

  int32_t saved[3];
  std::copy(fs->child_state_counts, fs->child_state_counts + 3, saved);
  int64_t* children = nullptr;
  const int count = db_.children_keynums(keynum, &children);
  if (count < 0) {
    std::copy(saved, saved + 3, fs->child_state_counts);
    closeFd(childFd);
    add_error(kRecErrListChildren);
    return status::kFailed;
  }

  int result = 0;
  int before = sel;
  if (count > 0) {
    before = stateFromCounts(fs->child_state_counts);
    const int32_t savedLength = info->path.length;
    const int32_t end = static_cast<int32_t>(
        strnlen(info->path.text, static_cast<size_t>(recover_path::kMaxPath)));
    info->path.length = end;
    if (end < recover_path::kMaxPath) {
      info->path.text[end] = kSeparator;
      info->path.text[end + 1] = '\0';
    }
    info->dir_fds.push_back(childFd);
    childFd = -1;
    forget_space_();
    const int64_t* const outerItems = items_;
    const int outerCount = items_count_;
    items_ = children;
    items_count_ = count;
    int* const outerResult = loop_result_;
    for (int i = 0; i < count; ++i) {
      depth_ += 1;
      loop_result_ = &result;
      const int r2 = apply_downward_recurse(children[i], info);
      depth_ -= 1;
      if (r2 != 0 && result == 0) result = r2;
      if (r2 == status::kCancelled || result == status::kCancelled) {
        result = status::kCancelled;
        break;
      }
    }
    finish_all_();
    loop_result_ = outerResult;
    items_ = outerItems;
    items_count_ = outerCount;
    closeFd(info->dir_fds.back());
    info->dir_fds.pop_back();
    forget_space_();
    info->path.text[end] = '\0';
    info->path.length = savedLength;
  }
  closeFd(childFd);
  std::free(children);

  const int after = count > 0 ? stateFromCounts(fs->child_state_counts) : 0;
  std::copy(saved, saved + 3, fs->child_state_counts);
  if ((info->flags & ApplyInfo::kFlagUnmarkAfter) && after != before) {
    moveChildState(fs->child_state_counts, before, after);
    if (after == 0) decrement(fs->selected.folders, 1);
    if (before == 0) fs->selected.folders += 1;
    db_.set_node_selection(keynum, after);
  }
  if (folderInPart && result == 0) result = status::kMissingData;
  return result;
}

int CatalogRecovery::name_unreached_(int64_t keynum, bool isDir, const std::string& folder, int depth) {
  FsContext* fs = db_.fs();
  if (!fs || !params_) return status::kDisconnected;
  NodeInfo node;
  std::string name;
  if (nodeInfoOf(fs, keynum, &node) == 0) name = sanitize_file_name(node.name, RecoveryOutput::kMaxNameBytes);
  if (name.empty()) name = "item " + std::to_string(keynum);
  const std::string path = folder + name;
  if (!isDir) {
    if (params_->failures) params_->failures->add(path, false);
    return status::kDisconnected;
  }
  if (depth > kCatDepthLimit + kRecDepthMargin) return status::kDisconnected;
  int64_t* children = nullptr;
  const int count = children_as_they_stand_(keynum, &children);
  for (int i = 0; i < count; ++i) {
    int sel = 0;
    if (db_.get_selection(children[i], &sel) != 0 || (sel == 0 && (flags_ & ApplyInfo::kFlagSkipUnselected)))
      continue;
    bool childDir = false;
    int64_t size = 0;
    db_.get_node(children[i], &childDir, &size);
    name_unreached_(children[i], childDir, path + kSeparator, depth + 1);
  }
  std::free(children);
  return status::kDisconnected;
}

int CatalogRecovery::recover_one(int64_t keynum, bool isDir, ApplyInfo* info) {
  if (!info || !info->params) return status::kFailed;
  char* written = nullptr;
  // The name of the previous sibling may still follow the folder's path: a failure before
  // this node is named then shows the folder, not another file.
  if (info->path.length + 1 < recover_path::kTextSize) info->path.text[info->path.length + 1] = '\0';
  info->kept_partial.clear();
  info->left_out.clear();
  info->unreadable = UnreadableRanges{};
  const int r = isDir ? recover_folder(keynum, info, &written)
                      : recover_file(keynum, info->params->existing_file_behaviour, info, &written);
  if (handed_over_) return 0;
  finish_all_();
  if (r != 0) {
    if (r != status::kCancelled && info->params->failures) {
      const bool partial = !info->kept_partial.empty();
      if (partial)
        info->params->failures->add(info->kept_partial, true, std::move(info->unreadable.listed), info->left_out);
      else if (!info->left_out.empty())
        info->params->failures->add_left_out(info->path.text, info->left_out);
      else
        info->params->failures->add(std::string(info->path.text), false);
    }
    return r;
  }
  if (isDir && !info->left_out.empty() && info->params->failures)
    info->params->failures->add_left_out(info->path.text, info->left_out);
  // A file skipped because the same one is already there wrote nothing.
  if (info->params->on_recovered && written)
    info->params->on_recovered(db_, keynum, written, info->params->user);
  return 0;
}

int CatalogRecovery::recover_folder(int64_t keynum, ApplyInfo* info, char** pathOut) {
  FsContext* fs = db_.fs();
  if (!fs || info->dir_fds.empty()) return status::kFailed;
  NodeInfo node;
  int rc = nodeInfoOf(fs, keynum, &node);
  if (rc != 0) {
    add_error(kRecErrFolderInfo);
    return rc;
  }
  int fd = -1;
  // The folder's own items, asked only where its name is taken by something else than a folder.
  const auto folderItems = [this, keynum](std::vector<PlannedItem>* items) { planned_items_(keynum, items); };
  rc = output_->make_folder(&info->path, info->dir_fds.back(),
                            sanitize_file_name(node.name, RecoveryOutput::kMaxNameBytes), &fd, nullptr, folderItems);
  if (rc != 0) return rc;
  info->child_dir_fd = fd;
  *pathOut = info->path.text;
  fs->recovered.folders += 1;
  std::vector<std::string> leftOut;
  rc = keep_folder_streams_(keynum, node, fd, info, &leftOut);
  if (rc != 0) return rc;  // a cancel
  if (!leftOut.empty()) {
    info->left_out = RecoveryOutput::left_out_text(leftOut);
    log_warning("%s: \"%s\" is recovered without %s", "CatDB::recover_folder_", log_name(info->path.text).c_str(),
                log_name(info->left_out).c_str());
  }
  return 0;
}

bool CatalogRecovery::has_streams_() {
  if (streams_table_ < 0) {
    sqlite3_stmt* probe = nullptr;
    const int rc = db_.prepare("SELECT 1 FROM streams LIMIT 0;", &probe, false);
    sqlite3_finalize(probe);
    if (rc == SQLITE_OK) streams_table_ = 1;
    else if (rc == SQLITE_ERROR) streams_table_ = 0;  // no such table
  }
  return streams_table_ != 0;
}

int CatalogRecovery::keep_folder_streams_(int64_t keynum, const NodeInfo& node, int fd, ApplyInfo* info,
                                          std::vector<std::string>* leftOut) {
  std::vector<CatStream> streams;
  if (!has_streams_() || db_.get_streams(keynum, &streams) != 0 || streams.empty()) return 0;
  // The folder as its streams' files see it: their names follow its own in its parent, under
  // the existing-file choice of the files there.
  RecoveryTarget folder;
  folder.parent = info->dir_fds.back();
  folder.text = info->path.text;
  folder.leaf = info->path.text + info->path.length + 1;
  folder.replace = info->params->existing_file_behaviour != kRecoverExistingRename;
  folder.fd = fd;
  int64_t total = 0;
  for (const CatStream& stream : streams)
    total = std::min<int64_t>(total, INT64_MAX - std::max<int64_t>(stream.size, 0)) + std::max<int64_t>(stream.size, 0);
  progress_push(0, total);
  ProgressGuard frame;
  std::vector<SideStream> sides;
  const int rc = set_stream_attributes_(keynum, node, folder, &sides, leftOut);
  if (rc != 0) return rc;
  for (const SideStream& side : sides) {
    UnreadableRanges filled;
    const int written = write_stream_file_(keynum, node, folder, side, &filled);
    if (written == status::kCancelled) return written;
    if (written != 0)
      leftOut->push_back(RecoveryOutput::left_out_stream(side.stream.name));
    else if (!filled.empty())
      leftOut->push_back(
          RecoveryOutput::left_out_unreadable(RecoveryOutput::left_out_stream(side.stream.name), filled.text()));
  }
  return 0;
}

int CatalogRecovery::recover_file(int64_t keynum, int behaviour, ApplyInfo* info,
                                   char** pathOut) {
  FsContext* fs = db_.fs();
  if (!fs || info->dir_fds.empty()) return status::kFailed;
  NodeInfo node;
  if (nodeInfoOf(fs, keynum, &node) != 0) {
    report_in_turn_();
    add_error(kRecErrFileInfo);
    return status::kFailed;
  }
  const int64_t dataSize = std::max<int64_t>(node.data_size, 0);
  RecoveryTarget target;
  int rc = name_file(keynum, node, behaviour, info, &target);
  if (rc != 0) return rc;

  // A file kept by skipping holds its Mac type and resource fork too (as attributes or in its
  // companion); one without them is written again whole.
  std::vector<std::pair<std::string, int64_t>> extras;
  if (!(node.flags & (NodeFlags::kCompressed | NodeFlags::kHardLink))) {
    if (node.hfs_type != 0 || node.hfs_creator != 0) extras.emplace_back(kRecXattrFinderInfo, kRecFinderInfoSize);
    if (node.rsrc_size > 0) extras.emplace_back(kRecXattrResourceFork, node.rsrc_size);
  }
  if (output_->keeps_existing(target, behaviour, dataSize, extras)) return 0;

  if (node.flags & NodeFlags::kSymlink) {
    report_in_turn_();
    std::string linkTarget;
    if (link_target_(keynum, node, &linkTarget) == 0) {
      rc = output_->make_symlink(target, linkTarget);
      if (rc == 0) {
        fs->recovered.files += 1;
        *pathOut = info->path.text;
      }
      return rc;
    }
    // A target that cannot be read or is no path is recovered as what it is: its bytes.
  }

  rc = check_space_(keynum, node, target);
  if (rc != 0) return rc;

  progress_next_pass();
  progress_push(0, dataSize);
  ProgressGuard frame;
  progress_set_message((progress_escape(node.name) + " - $z of $Z").c_str());

  rc = output_->open_file(&target);
  if (rc != 0) return rc;
  // Only a new file under a name chosen free is handed over: a name that may hold a file
  // already is looked at by the files after it as the walk left it.
  if (threaded_ && loop_result_ && !target.replace) {
    std::vector<MediaExtent> extents;
    if (data_extents(keynum, node, &extents) == 0 && can_hand_over_(node, extents)) {
      auto job = std::make_unique<CopyJob>();
      job->keynum = keynum;
      job->node = node;
      job->target = std::move(target);
      job->extents = std::move(extents);
      job->size = dataSize;
      job->loop_result = loop_result_;
      hand_over_(std::move(job));
      handed_over_ = true;
      return 0;
    }
  }
  // Copied here: whatever it reports comes after the files handed over before it.
  finish_all_();
  rc = finish_file_(keynum, node, &target, nullptr, &info->kept_partial, &info->left_out, &info->unreadable);
  if (rc == 0) *pathOut = info->path.text;
  return rc;
}

int CatalogRecovery::finish_file_(int64_t keynum, const NodeInfo& node, RecoveryTarget* targetIn,
                                  const CopiedAhead* ahead, std::string* kept, std::string* leftOutText,
                                  UnreadableRanges* unreadable) {
  FsContext* fs = db_.fs();
  RecoveryTarget& target = *targetIn;
  const int64_t dataSize = std::max<int64_t>(node.data_size, 0);
  // A file whose copy failed, kept in part or not at all, keeps its name from later files of
  // that name in the folder, as its whole copy would have: another would take it and pass for
  // this one.
  const int namedIn = target.parent;
  const std::string named = target.leaf;
  int result = copy_file(keynum, node, &target, ahead, unreadable);
  if (target.fd < 0) {
    // Nothing was copied and nothing is left.
    if (result != 0 && result != status::kCancelled) output_->hold_name(namedIn, named);
    return result;
  }
  RecoveryOutput::Companion companion;
  std::vector<SideStream> streams;
  std::vector<std::string> leftOut;
  UnreadableRanges forkFilled;
  const int metadata = set_file_metadata(keynum, node, target, &companion, &streams, &leftOut, &forkFilled);
  if (metadata != 0 && result == 0) result = metadata;
  const int copied = result;
  result = output_->close_file(&target, result, kept);
  // A partial copy of the data is kept under its incomplete name: the file's fork and streams
  // owe nothing to its data, and are written beside that copy, named after it, each kept or
  // named on its own.
  const bool partial = copied != 0 && copied != status::kCancelled && result == copied && kept && !kept->empty();
  if (partial) {
    output_->hold_name(namedIn, named);
    const std::string folder = target.folder_text();
    if (kept->size() > folder.size() && kept->compare(0, folder.size(), folder) == 0) {
      target.leaf = kept->substr(folder.size());
      target.text = *kept;
      // Its name was found free just now: nothing beside it is replaced.
      target.replace = false;
      target.chosen = false;
      target.temporary.clear();
    }
  } else if (result != 0) {
    return result;
  }
  // The file is in place under its name: what its attributes could not hold goes beside it.
  if (companion.needed) {
    const int written = output_->write_companion(target, companion, std::max<int32_t>(node.rsrc_size, 0),
                                                 rsrc_source_(keynum, node, &forkFilled), &leftOut);
    if (written == status::kCancelled) return written;
    if (result == 0) result = written;
  }
  if (!forkFilled.empty()) {
    // The fork is there at its length, but for the sectors the drive could not give.
    log_error("Unreadable %s of the resource fork of \"%s\" (%lld bytes), written as 0x%02x",
              forkFilled.text().c_str(), log_name(target.text).c_str(), static_cast<long long>(forkFilled.bytes),
              kUnreadableFillByte);
    leftOut.push_back(RecoveryOutput::left_out_unreadable("resource fork", forkFilled.text()));
  }
  for (const SideStream& side : streams) {
    UnreadableRanges filled;
    const int rc = write_stream_file_(keynum, node, target, side, &filled);
    if (rc == status::kCancelled) return rc;
    if (rc != 0)
      leftOut.push_back(RecoveryOutput::left_out_stream(side.stream.name));
    else if (!filled.empty())
      leftOut.push_back(
          RecoveryOutput::left_out_unreadable(RecoveryOutput::left_out_stream(side.stream.name), filled.text()));
  }
  if (!leftOut.empty()) {
    // Without what no place on the destination kept (and, for a partial copy, its data's
    // unreadable bytes besides).
    if (leftOutText) *leftOutText = RecoveryOutput::left_out_text(leftOut);
    log_warning("%s: \"%s\" is recovered without %s", "CatDB::recover_file_", log_name(target.text).c_str(),
                log_name(RecoveryOutput::left_out_text(leftOut)).c_str());
    return result != 0 ? result : status::kMissingData;
  }
  if (result != 0) return result;
  fs->recovered.files += 1;
  fs->recovered.bytes += static_cast<uint64_t>(dataSize);
  return 0;
}

int CatalogRecovery::write_stream_file_(int64_t keynum, const NodeInfo& node, const RecoveryTarget& target,
                                        const SideStream& side, UnreadableRanges* filled) {
  const int64_t size = std::max<int64_t>(side.stream.size, 0);
  std::vector<MediaExtent> extents;
  if (!side.read) {
    const int rc = db_.get_extents(keynum, side.stream.which, &extents);
    if (rc != 0) {
      log_warning("%s: Can't read stream \"%s\" of \"%s\": %d", "CatDB::recover_file_",
                  log_name(side.stream.name).c_str(), log_name(target.text).c_str(), rc);
      return rc;
    }
  }
  // Written as the file's data is: holes of a sparse stream stay holes and take no space.
  const int64_t needed = side.read ? static_cast<int64_t>(side.bytes.size()) : storedBytes(extents, size);
  return output_->write_stream_file(target, side.stream.name, needed, [&](int fd, int* writeError) {
    DataWriter writer{fd};
    int rc = 0;
    if (side.read) {
      const auto n = static_cast<unsigned>(side.bytes.size());
      if (!side.bytes.empty() && !writer.write(side.bytes.data(), n, kRecReadStep)) rc = status::kShortWrite;
    } else if (size > 0) {
      const HoleSink holes = [&writer](int64_t length) { return writer.hole(length); };
      const RecoverSink sink = [&writer](const uint8_t* data, unsigned length) {
        return writer.write(data, length, kRecReadStep);
      };
      *filled = UnreadableRanges{};
      rc = read_extents(sink, extents, size, node.name, &holes, nullptr, filled);
      // Whole but for its unreadable sectors, filled: kept, and named by the caller.
      if (rc == status::kCopyShortRead && !filled->empty() && writer.written == size) rc = 0;
      if (!filled->empty())
        log_error("Unreadable %s of the stream \"%s\" of \"%s\" (%lld bytes), written as 0x%02x",
                  filled->text().c_str(), log_name(side.stream.name).c_str(), log_name(target.text).c_str(),
                  static_cast<long long>(filled->bytes), kUnreadableFillByte);
    }
    *writeError = writer.error;
    if (rc == 0 && !writer.end()) {
      *writeError = writer.error;
      rc = status::kShortWrite;
    }
    if (rc == 0 && writer.written != (side.read ? static_cast<int64_t>(side.bytes.size()) : size))
      rc = status::kCopyShortRead;
    return rc;
  });
}

int CatalogRecovery::check_space_(int64_t keynum, const NodeInfo& node, const RecoveryTarget& target) {
  const int64_t dataSize = std::max<int64_t>(node.data_size, 0);
  if (dataSize == 0) return 0;
  std::vector<MediaExtent> extents;
  if (data_extents(keynum, node, &extents) != 0) return 0;  // the copy reports it
  return output_->check_space(target, storedBytes(extents, dataSize));
}

int CatalogRecovery::name_file(int64_t keynum, const NodeInfo& node, int behaviour, ApplyInfo* info,
                               RecoveryTarget* target) {
  FsContext* fs = db_.fs();
  const bool keyNames = (fs->options & 1) != 0;
  const char* name = node.name;
  char storageName[RecoveryOutput::kMaxStorageNameBytes + 1] = {};
  if (keyNames) {
    const int rc = fs_node_file_name(fs, storageName, sizeof storageName,
                                     static_cast<int32_t>(nodeKeynumKey(keynum)),
                                     nodeSubkey(fs, keynum));
    if (rc != 0) {
      report_in_turn_();
      add_error(kRecErrStorageName);
      return rc;
    }
    name = storageName;
  }
  return output_->name_file(&info->path, info->dir_fds.back(), name, keyNames, behaviour, target);
}

int CatalogRecovery::link_target_(int64_t keynum, const NodeInfo& node, std::string* out) {
  out->clear();
  if (node.data_size <= 0 || node.data_size > kRecMaxLinkTarget) return status::kFailed;
  const RecoverSink sink = [out](const uint8_t* data, unsigned length) {
    out->append(reinterpret_cast<const char*>(data), length);
    return true;
  };
  const int rc = copy_fork(keynum, FS_FORK_DATA, sink, &node);
  if (rc != 0) return rc;
  // Stored targets may end with a NUL; a NUL inside would cut the path short.
  while (!out->empty() && out->back() == '\0') out->pop_back();
  if (out->empty() || out->find('\0') != std::string::npos) return status::kFailed;
  return 0;
}

int CatalogRecovery::copy_file(int64_t keynum, const NodeInfo& node, RecoveryTarget* target,
                               const CopiedAhead* ahead, UnreadableRanges* unreadable) {
  const int64_t dataSize = std::max<int64_t>(node.data_size, 0);
  if (dataSize == 0) return 0;
  const int fd = target->fd;
  DataWriter writer{fd};
  if (ahead) {
    writer.written = ahead->written;
    writer.hole_last = ahead->hole_last;
    writer.error = ahead->write_error;
  }
  int64_t& written = writer.written;
  int& writeError = writer.error;
  bool& holeLast = writer.hole_last;
  const HoleSink holes = [&writer](int64_t length) { return writer.hole(length); };
  const RecoverSink sink = [&writer](const uint8_t* data, unsigned length) {
    return writer.write(data, length, kRecReadStep);
  };
  DirectTarget direct{fd, &written, &holeLast};
  if (ahead) {
    direct.ahead = true;
    direct.ahead_position = ahead->position;
    direct.ahead_refused = ahead->refused;
  }
  const int result = copy_fork(keynum, FS_FORK_DATA, sink, &node, &holes, &direct, unreadable);
  if (unreadable && !unreadable->empty())
    log_error("Unreadable %s of \"%s\" (%lld bytes), written as 0x%02x", unreadable->text().c_str(),
              log_name(target->text).c_str(), static_cast<long long>(unreadable->bytes), kUnreadableFillByte);
  if (result >= 0) {
    // A file that ends in a hole gets its length from the size alone.
    if (!writer.end()) {
      log_error("Can't copy data fork for \"%s\": %s", log_name(target->text).c_str(),
                RecoveryOutput::errno_text(writer.error).c_str());
      output_->note_write_error(writer.error, *target);
      errno = writer.error;
      add_error_errno(kRecErrCopyFork);
      return status::kShortWrite;
    }
    return result;
  }
  // A copy whose only fault is its unreadable sectors was named with them above.
  const bool wholeButUnreadable = result == status::kCopyShortRead && unreadable && !unreadable->empty() &&
                                  written == dataSize;
  if (!wholeButUnreadable)
    log_error("Can't copy data fork for \"%s\": %d", log_name(target->text).c_str(), result);
  if (result != status::kCancelled) {
    output_->note_write_error(writeError, *target);
    errno = writeError;
    if (writeError != 0)
      add_error_errno(kRecErrCopyFork);
    else
      add_error(kRecErrCopyFork);
  }
  if (written == 0) {
    // Nothing to keep; a file that was to be replaced stays as it was.
    output_->discard(target);
    return result;
  }
  // What was copied stays, at its true length, so that it is not taken for the complete
  // file later (a size match would make the skip behaviour keep it).
  if (ftruncate(fd, written) != 0)
    log_warning("%s: Can't cut \"%s\" to its copied length: %s", "CatDB::recover_file_",
                log_name(target->text).c_str(), RecoveryOutput::errno_text(errno).c_str());
  return result;
}

int CatalogRecovery::set_attribute(int fd, const char* name, const void* data, size_t size) {
  return NV::xattr::set(fd, name, data, size);
}

int CatalogRecovery::rsrc_extents(int64_t keynum, const NodeInfo& node,
                                  std::vector<MediaExtent>* extents) {
  extents->assign(node.rsrc_extents,
                  node.rsrc_extents + std::clamp(node.num_rsrc_extents, 0, kNodeInlineExtents));
  if (node.num_rsrc_extents <= kNodeInlineExtents) return 0;
  return db_.get_extents(keynum, FS_FORK_RSRC, extents);
}

AppleDoubleForkSource CatalogRecovery::rsrc_source_(int64_t keynum, const NodeInfo& node, UnreadableRanges* filled) {
  return [this, keynum, &node, filled](const RecoverSink& sink) {
    std::vector<MediaExtent> extents;
    int rc = rsrc_extents(keynum, node, &extents);
    if (rc != 0) return rc;
    const int64_t size = std::max<int32_t>(node.rsrc_size, 0);
    if (!filled) return read_extents(sink, extents, size, node.name);
    *filled = UnreadableRanges{};
    int64_t taken = 0;
    const RecoverSink counted = [&sink, &taken](const uint8_t* data, unsigned length) {
      if (!sink(data, length)) return false;
      taken += length;
      return true;
    };
    rc = read_extents(counted, extents, size, node.name, nullptr, nullptr, filled);
    // One bad sector costs the fork only that sector: the rest is kept, the fill named.
    if (rc == status::kCopyShortRead && !filled->empty() && taken == size) rc = 0;
    return rc;
  };
}

int CatalogRecovery::set_file_metadata(int64_t keynum, const NodeInfo& node, const RecoveryTarget& target,
                                       RecoveryOutput::Companion* companion, std::vector<SideStream>* sideStreams,
                                       std::vector<std::string>* leftOut, UnreadableRanges* forkFilled) {
  // Everything goes on through the open descriptor: whatever the path names meanwhile (a
  // folder on it swapped for a link), only the file written here is touched.
  const int fd = target.fd;
  if (node.mtime > 0) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(node.mtime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (futimens(fd, times) != 0)
      log_warning("%s: Can't set the dates of \"%s\": %s", "CatDB::recover_file_", log_name(target.text).c_str(),
                  RecoveryOutput::errno_text(errno).c_str());
  }
  uint8_t finder[kRecFinderInfoSize] = {};
  for (int i = 0; i < 4; ++i) {
    finder[i] = static_cast<uint8_t>(node.hfs_type >> (24 - 8 * i));
    finder[4 + i] = static_cast<uint8_t>(node.hfs_creator >> (24 - 8 * i));
  }
  output_->keep_finder_info(target, finder, node.hfs_type != 0 || node.hfs_creator != 0, companion);
  const int result =
      output_->keep_resource_fork(target, node.rsrc_size, rsrc_source_(keynum, node, forkFilled), companion);
  if (result != 0) return result;
  // Named streams (NTFS alternate data streams) become user attributes of their names; one
  // the destination refuses, or one larger than an attribute holds, goes into a file of its
  // own beside the file once the file has its name.
  const int streams = set_stream_attributes_(keynum, node, target, sideStreams, leftOut);
  if (streams != 0) return streams;
  // Linux keeps no settable creation time; node.ctime is not applied.
  return result;
}

int CatalogRecovery::set_stream_attributes_(int64_t keynum, const NodeInfo& node, const RecoveryTarget& target,
                                            std::vector<SideStream>* sideStreams, std::vector<std::string>* leftOut) {
  std::vector<CatStream> streams;
  if (!has_streams_() || db_.get_streams(keynum, &streams) != 0) return 0;
  for (const CatStream& stream : streams) {
    if (stream.size > kRecMaxXattrValue) {
      log_warning("%s: Stream \"%s\" of \"%s\" (%lld bytes) is larger than an attribute holds; keeping it in a "
                  "file beside it",
                  "CatDB::recover_file_", log_name(stream.name).c_str(), log_name(target.text).c_str(),
                  static_cast<long long>(stream.size));
      sideStreams->push_back({stream, false, {}});
      continue;
    }
    std::vector<MediaExtent> extents;
    std::vector<uint8_t> value;
    const RecoverSink toBuffer = [&value](const uint8_t* data, unsigned length) {
      value.insert(value.end(), data, data + length);
      return true;
    };
    UnreadableRanges filled;
    int rc = db_.get_extents(keynum, stream.which, &extents);
    if (rc == 0 && stream.size > 0) rc = read_extents(toBuffer, extents, stream.size, node.name, nullptr, nullptr, &filled);
    if (rc == status::kCancelled) return rc;
    // Whole but for the sectors the drive could not give: kept with them filled, and named.
    if (rc == status::kCopyShortRead && !filled.empty() && static_cast<int64_t>(value.size()) == stream.size) {
      rc = 0;
      log_error("Unreadable %s of the stream \"%s\" of \"%s\" (%lld bytes), written as 0x%02x",
                filled.text().c_str(), log_name(stream.name).c_str(), log_name(target.text).c_str(),
                static_cast<long long>(filled.bytes), kUnreadableFillByte);
      leftOut->push_back(
          RecoveryOutput::left_out_unreadable(RecoveryOutput::left_out_stream(stream.name), filled.text()));
    }
    if (rc != 0 || static_cast<int64_t>(value.size()) != std::max<int64_t>(stream.size, 0)) {
      log_warning("%s: Can't read stream \"%s\" of \"%s\": %d", "CatDB::recover_file_", log_name(stream.name).c_str(),
                  log_name(target.text).c_str(), rc);
      leftOut->push_back(RecoveryOutput::left_out_stream(stream.name));
      continue;
    }
    const int error = output_->set_attribute(target.fd, stream.name.c_str(), value.data(), value.size());
    if (error != 0) {
      log_warning("%s: Failed to set stream \"%s\" of \"%s\" as an attribute (%s); keeping it in a file beside it",
                  "CatDB::recover_file_", log_name(stream.name).c_str(), log_name(target.text).c_str(),
                  RecoveryOutput::errno_text(error).c_str());
      sideStreams->push_back({stream, true, std::move(value)});
    }
  }
  return 0;
}

int CatalogRecovery::data_extents(int64_t keynum, const NodeInfo& info,
                                  std::vector<MediaExtent>* extents) {
  extents->assign(info.data_extents,
                  info.data_extents + std::clamp(info.num_data_extents, 0, kNodeInlineExtents));
  if (info.num_data_extents <= kNodeInlineExtents) return 0;
  return db_.get_extents(keynum, FS_FORK_DATA, extents);
}

int CatalogRecovery::copy_fork(int64_t keynum, int fork, const RecoverSink& sink,
                                const NodeInfo* info, const HoleSink* holes,
                                const DirectTarget* direct, UnreadableRanges* unreadable) {
  if (fork != FS_FORK_DATA) {
    log_error("%s: only data files currently supported", "CatDB::copy_fork_");
    return status::kBadArgument;
  }
  if (!info) return status::kFailed;
  std::vector<MediaExtent> extents;
  const int rc = data_extents(keynum, *info, &extents);
  if (rc != 0) return rc;
  return read_extents(sink, extents, info->data_size, info->name, holes, direct, unreadable);
}

int CatalogRecovery::read_extents(const RecoverSink& sink, const std::vector<MediaExtent>& extents,
                                   int64_t size, const char* name, const HoleSink* holeSink,
                                   const DirectTarget* direct, UnreadableRanges* unreadable) {
  FsContext* fs = db_.fs();
  Media* media = fs ? fs->media : nullptr;
  int rc = media_retain(media);
  if (rc < 0) {
    log_error("Failed to retain media: %d", rc);
    return rc;
  }
  int64_t position = 0;
  int64_t remaining = std::max<int64_t>(size, 0);
  bool arrived = false;
  bool refused = false;
  // Only the data copy into a file (the one given a direct target) counts in the recovery's
  // bytes: those are what the recovery set out to write.
  const auto advance = [direct](int64_t n) {
    if (direct)
      progressWritten(n);
    else
      progress_add(n);
  };
  MediaReadExtents reader;
  rc = reader.init(media, extents.data(), static_cast<int32_t>(extents.size()),
                   [&](const uint8_t* data, int32_t count) {
                     if (refused || count <= 0 || remaining <= 0) return;
                     // Never more than was asked for, whatever the extents claim.
                     const int64_t n = std::min<int64_t>(count, remaining);
                     if (!sink(data, static_cast<unsigned>(n)))
                       refused = true;
                     else
                       advance(n);
                     position += n;
                     remaining -= n;
                     arrived = true;
                   });
  if (rc != 0) {
    log_error("Failed to init reader for file \"%s\" (error=%d)", log_name(name ? name : "").c_str(), rc);
    media_release(media);
    return rc;
  }
  if (unreadable) reader.fill_unreadable(kUnreadableFillByte, unreadable);
  int result = 0;
  if (direct) {
    KernelCopy copied;
    if (direct->ahead) {
      copied.position = std::clamp<int64_t>(direct->ahead_position, 0, remaining);
      copied.refused = direct->ahead_refused;
      // Progress of the steps the copy thread did, as the kernel copy here would have added.
      advance(copied.position);
    } else {
      copied = copyInKernel(media, extents, remaining, *direct, sink);
    }
    position = copied.position;
    remaining -= copied.position;
    if (copied.refused) {
      media_release(media);
      return status::kShortWrite;
    }
  }
  const std::vector<Hole> holes = holeSink ? holesOf(extents) : std::vector<Hole>();
  size_t nextHole = 0;
  while (remaining > 0) {
    if (progress_cancel_requested()) {
      result = status::kCancelled;
      break;
    }
    while (nextHole < holes.size() && holes[nextHole].end <= position) ++nextHole;
    int64_t step = std::min<int64_t>(kRecReadStep, remaining);
    if (nextHole < holes.size()) {
      const Hole& hole = holes[nextHole];
      if (hole.start <= position) {
        // Nothing is stored there: the hole is passed on whole, not read as zeros.
        const int64_t n = std::min(hole.end - position, remaining);
        if (!(*holeSink)(n)) {
          result = status::kShortWrite;
          break;
        }
        position += n;
        remaining -= n;
        advance(n);
        continue;
      }
      step = std::min(step, hole.start - position);
    }
    const int32_t n = static_cast<int32_t>(step);
    // The sink moves position past what it takes: what failed is the rest of the step.
    const int64_t stepEnd = position + n;
    arrived = false;
    rc = reader.read(position, n);
    if (refused) {
      result = status::kShortWrite;
      break;
    }
    // A read stopped by a cancel asked nothing it did not give: the copy ends as cancelled,
    // not as a failed read.
    if ((rc < 0 || !arrived) && progress_cancel_requested()) {
      result = status::kCancelled;
      break;
    }
    if (rc < 0) {
      log_error("Failed to read bytes %lld to %lld of file \"%s\" (error=%d)", static_cast<long long>(position),
                static_cast<long long>(stepEnd - 1), log_name(name ? name : "").c_str(), rc);
      result = rc;
      break;
    }
    // A size no volume of this medium could hold is no file's: a damaged entry that claims
    // gigabytes beside a short chain is not written out as gigabytes of fill.
    if (!arrived && unreadable && position < stepEnd && position + remaining <= media_get_size(media)) {
      // The extents end before the file does (a chain that could not be read on): a copy of
      // the file whole is written at its size, the rest as the fill, named as not read.
      static const std::vector<uint8_t> fill(kRecReadStep, kUnreadableFillByte);
      unreadable->add(position, position + remaining);
      log_error("Failed to read bytes %lld to %lld of file \"%s\": its extents end before them; written as 0x%02x",
                static_cast<long long>(position), static_cast<long long>(position + remaining - 1),
                log_name(name ? name : "").c_str(), kUnreadableFillByte);
      while (remaining > 0) {
        if (progress_cancel_requested()) {
          result = status::kCancelled;
          break;
        }
        const int64_t k = std::min<int64_t>(remaining, static_cast<int64_t>(fill.size()));
        if (!sink(fill.data(), static_cast<unsigned>(k))) {
          refused = true;
          break;
        }
        advance(k);
        position += k;
        remaining -= k;
      }
      if (refused) result = status::kShortWrite;
      break;
    }
    if (!arrived) {
      // The extents end before the file does: the copy is short, not complete.
      log_error("Failed to read bytes %lld to %lld of file \"%s\": its extents end before them (error=%d)",
                static_cast<long long>(position), static_cast<long long>(stepEnd - 1),
                log_name(name ? name : "").c_str(), status::kCopyShortRead);
      result = status::kCopyShortRead;
      break;
    }
  }
  media_release(media);
  // Every byte is there, but some as the fill: not the file as it was.
  if (result == 0 && unreadable && !unreadable->empty()) result = status::kCopyShortRead;
  return result;
}
