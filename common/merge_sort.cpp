// External merge sort of fixed-size keys, and the n-way merge of sorted record files.
//
// The sort is a balanced two-way merge of natural runs: run creation sorts chunks of the
// input in the caller's buffer and deals them alternately to work files 0 and 1; each
// merge pass then reads one pair of work files and writes the other, merging the next run
// of each input into one output run and switching outputs after every pair, until a pass
// writes a single run. Every pass streams key by key, so memory stays at the caller's
// buffer whatever the file size, and input that is already partly ordered forms longer
// runs and needs fewer passes.
#include "common/merge_sort.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/posix_shims.h"
#include "common/printf_format.h"
#include "common/progress.h"
#include "common/progress_info.h"
#include "common/storage.h"

namespace {

constexpr int kWorkFiles = 4;
// A consistent order at least halves the runs in every pass, so no sort of fewer than
// 2^63 keys needs more passes than this; an inconsistent comparison on odd keys could
// otherwise keep a sort going forever.
constexpr int kMaxPasses = 64;

// The progress text of one pass, with the title made safe for the template.
std::string passMessage(const char* title, int pass) {
  const NV::ustring format = NVLocalizedString("%s, pass %d");
  const std::string name = progress_escape(title);
  const PrintfArg args[] = {makePrintfArg(name), makePrintfArg(pass)};
  std::ostringstream out;
  printfFormat(out, format.c_str(), args, 2);
  return out.str();
}

bool isWorkFileName(const char* name) {
  for (int i = 0; i < kWorkFiles; ++i)
    if (std::strcmp(name, std::to_string(i).c_str()) == 0) return true;
  return false;
}

bool validJob(const merge_sort_job* job, const char* inputName, const char* outputName) {
  if (!job || !job->buffer || !job->compare || !job->folder || !inputName || !outputName)
    return false;
  if (job->key_length < 1 || job->chunk_keys < 4) return false;
  // One chunk is read and written with a single int32 length.
  if (static_cast<int64_t>(job->chunk_keys) * job->key_length > INT32_MAX) return false;
  // The work files are truncated and deleted: an input or output of one of their names
  // would be destroyed.
  return !isWorkFileName(inputName) && !isWorkFileName(outputName);
}

// Closes a record that was written; false when its data may not have reached the file.
bool closeWritten(FileRecord** record) {
  if (!*record) return true;
  return file_free(record) == 0;
}

// Everything the sort holds open, released on every way out of merge_sort_keys.
struct SortFiles {
  merge_sort_job* job;
  FileRecord* input = nullptr;
  FileRecord* output[2] = {nullptr, nullptr};

  explicit SortFiles(merge_sort_job* j) : job(j) {}
  ~SortFiles() {
    file_free(&input);
    file_free(&output[0]);
    file_free(&output[1]);
    file_free(&job->input[0]);
    file_free(&job->input[1]);
    for (int i = 0; i < kWorkFiles; ++i)
      if (i != job->result_work_file) storage_delete_number(job->folder, i);
  }
};

void resetMerge(merge_sort_job* job) {
  const int32_t length = job->key_length;
  job->previous[0] = job->buffer;
  job->previous[1] = job->buffer + length;
  job->current[0] = job->buffer + 2 * length;
  job->current[1] = job->buffer + 3 * length;
  for (int i = 0; i < 2; ++i) {
    job->state[i] = kMergeNeedKey;
    job->has_previous[i] = false;
  }
  job->read_failed = false;
}

const uint8_t* takeKey(merge_sort_job* job, int i) {
  std::memcpy(job->previous[i], job->current[i], static_cast<size_t>(job->key_length));
  job->state[i] = kMergeNeedKey;
  job->has_previous[i] = true;
  return job->current[i];
}

// Run creation: sorted chunks of the input, dealt alternately to work files 0 and 1.
// Returns the number of keys read, or -1.
int64_t createRuns(merge_sort_job* job, SortFiles& files) {
  progress_push(0, job->total_keys);
  ProgressGuard frame;
  progress_set_message(passMessage(job->title, 0).c_str());
  const int32_t length = job->key_length;
  int64_t keysRead = 0;
  int which = 0;
  while (keysRead < job->total_keys) {
    progress_set_pos(keysRead);
    const int64_t wanted = std::min<int64_t>(job->chunk_keys, job->total_keys - keysRead);
    const int got = file_read_next(files.input, job->buffer, static_cast<int32_t>(wanted * length));
    const int error = errno;
    // A read that brings no whole key makes no progress: the input is shorter than its
    // key count says, or unreadable.
    const int64_t keys = got > 0 ? got / length : 0;
    if (keys == 0) {
      log_error("merge sort error: errno=%d, n=%d, keys %lld %lld", error,
                static_cast<int>(wanted), static_cast<long long>(keysRead),
                static_cast<long long>(job->total_keys));
      add_error(engine_error::kSortReadKeys);
      return -1;
    }
    compat_qsort_r(job->buffer, static_cast<size_t>(keys), static_cast<size_t>(length),
                   job->compare_context, job->compare);
    if (file_write_full(files.output[which], job->buffer, static_cast<int32_t>(keys * length)) != 0) {
      add_error(engine_error::kSortWriteRun);
      return -1;
    }
    which ^= 1;
    keysRead += keys;
    if (progress_cancel_requested()) {
      add_error(engine_error::kSortCancelledRuns);
      return -1;
    }
  }
  frame.pop();
  file_free(&files.input);
  if (!closeWritten(&files.output[0]) || !closeWritten(&files.output[1])) {
    add_error(engine_error::kSortWriteRun);
    return -1;
  }
  return keysRead;
}

} // namespace

const uint8_t* next_merge_key(merge_sort_job* job, int* runEnded) {
  int ignored = 0;
  if (!runEnded) runEnded = &ignored;
  *runEnded = 0;
  if (!job || !job->compare || job->key_length < 1 || !job->previous[0] || !job->previous[1] ||
      !job->current[0] || !job->current[1])
    return nullptr;
  const size_t length = static_cast<size_t>(job->key_length);
  for (int i = 0; i < 2; ++i) {
    if (job->state[i] != kMergeNeedKey) continue;
    const int got = job->input[i]
                        ? file_read_next(job->input[i], job->current[i], job->key_length)
                        : 0;
    if (got < 0) {
      add_error(engine_error::kMergeReadKey);
      job->read_failed = true;
      return nullptr;
    }
    if (static_cast<size_t>(got) < length) {
      job->state[i] = kMergeExhausted;
    } else if (job->has_previous[i] &&
               job->compare(job->compare_context, job->previous[i], job->current[i]) > 0) {
      job->state[i] = kMergeRunStart;
    } else {
      job->state[i] = kMergeHasKey;
    }
  }
  const bool done0 = job->state[0] == kMergeExhausted;
  const bool done1 = job->state[1] == kMergeExhausted;
  if (!done0 && !done1) {
    const bool start0 = job->state[0] == kMergeRunStart;
    const bool start1 = job->state[1] == kMergeRunStart;
    if (start0 && start1) {
      // Both current runs are used up; their next keys stay for the next pair of runs.
      *runEnded = 1;
      job->state[0] = job->state[1] = kMergeHasKey;
      return nullptr;
    }
    if (start0) return takeKey(job, 1);
    if (start1) return takeKey(job, 0);
    const int order = job->compare(job->compare_context, job->current[0], job->current[1]);
    return takeKey(job, order <= 0 ? 0 : 1);
  }
  if (done0 && done1) return nullptr;
  const int other = done0 ? 1 : 0;
  if (job->state[other] == kMergeRunStart) {
    *runEnded = 1;
    job->state[other] = kMergeHasKey;
    return nullptr;
  }
  return takeKey(job, other);
}

int64_t merge_sort_keys(merge_sort_job* job, const char* inputName, const char* outputName) {
  if (!validJob(job, inputName, outputName)) {
    log_error("merge sort: invalid job");
    return -1;
  }
  job->index_count = 0;
  job->result_work_file = -1;
  job->input[0] = job->input[1] = nullptr;

  FileRecord* input = storage_open(job->folder, inputName, "rb", FILE_KIND_STREAM);
  if (!input) {
    add_error(engine_error::kSortOpenInput);
    return -1;
  }
  if (job->total_keys <= 0) {
    file_free(&input);
    return 0;
  }
  SortFiles files(job);
  files.input = input;
  files.output[0] = storage_open_number(job->folder, 0, "wb");
  if (!files.output[0]) {
    add_error(engine_error::kSortCreateWork0);
    return -1;
  }
  files.output[1] = storage_open_number(job->folder, 1, "wb");
  if (!files.output[1]) {
    add_error(engine_error::kSortCreateWork1);
    return -1;
  }

  const int64_t keysRead = createRuns(job, files);
  if (keysRead < 0) return -1;

  const bool indexed = job->index && job->index_capacity > 0 && job->index_interval > 0;
  int32_t counted = 0;  // keys since the last index entry
  int64_t written = 0;
  int64_t lastValue = 0;
  int b = 0;
  bool moreRuns = true;
  for (int pass = 1; moreRuns; ++pass) {
    if (pass > kMaxPasses) {
      log_error("merge sort: no single run after %d passes", kMaxPasses);
      return -1;
    }
    progress_push(0, job->total_keys);
    ProgressGuard frame;
    progress_set_message(passMessage(job->title, pass).c_str());
    job->input[0] = storage_open_number(job->folder, 2 * b, "rb");
    if (!job->input[0]) {
      add_error(engine_error::kSortOpenMerge0);
      return -1;
    }
    job->input[1] = storage_open_number(job->folder, 2 * b + 1, "rb");
    if (!job->input[1]) {
      add_error(engine_error::kSortOpenMerge1);
      return -1;
    }
    b ^= 1;
    files.output[0] = storage_open_number(job->folder, 2 * b, "wb");
    if (!files.output[0]) {
      add_error(engine_error::kSortCreateMerge0);
      return -1;
    }
    files.output[1] = storage_open_number(job->folder, 2 * b + 1, "wb");
    if (!files.output[1]) {
      add_error(engine_error::kSortCreateMerge1);
      return -1;
    }
    resetMerge(job);
    job->index_count = 0;
    counted = 0;
    written = 0;
    if (job->key_callback) job->key_callback(job->key_callback_context, nullptr);

    int current = 0;
    moreRuns = false;
    for (;;) {
      int runEnded = 0;
      const uint8_t* key = next_merge_key(job, &runEnded);
      if (key) {
        if (job->key_value) lastValue = job->key_value(key);
        if (job->key_callback) job->key_callback(job->key_callback_context, key);
        if (file_write_full(files.output[current], key, job->key_length) != 0) {
          add_error(engine_error::kSortWriteRun);
          return -1;
        }
        if (indexed && ++counted >= job->index_interval && job->index_count < job->index_capacity) {
          job->index[job->index_count++] = merge_sort_index_entry{lastValue, written};
          counted = 0;
        }
        ++written;
        if (progress_cancel_requested()) {
          add_error(engine_error::kSortCancelledMerge);
          return -1;
        }
        progress_set_pos(written);
      } else if (runEnded) {
        current ^= 1;
        moreRuns = true;
      } else {
        break;
      }
    }
    // A read error ends the merge early; the keys after it would be missing from the output.
    if (job->read_failed || written != keysRead) {
      if (!job->read_failed) add_error(engine_error::kMergeReadKey);
      return -1;
    }
    file_free(&job->input[0]);
    file_free(&job->input[1]);
    if (!closeWritten(&files.output[0]) || !closeWritten(&files.output[1])) {
      add_error(engine_error::kSortWriteRun);
      return -1;
    }
  }

  if (indexed && counted > 0 && job->index_count < job->index_capacity)
    job->index[job->index_count++] = merge_sort_index_entry{lastValue, written};

  // The sorted keys take the output name first (replacing any file of that name); only
  // then may the input go, so that a failure here loses neither.
  if (storage_rename_number(job->folder, 2 * b, outputName) != 0) {
    const int error = errno;
    job->result_work_file = 2 * b;
    log_error("merge sort: can't rename work file %d to %s (errno %d); the sorted keys stay there",
              2 * b, outputName, error);
    return -1;
  }
  if (!(job->flags & kMergeSortKeepInput) && std::strcmp(inputName, outputName) != 0)
    storage_delete(job->folder, inputName);
  return keysRead;
}

int merge_files(merge_files_job* job) {
  if (!job || !job->callback || !job->folder || job->count < 1 || job->count > kMergeFilesMax)
    return -1;
  const int count = job->count;
  FileRecord* files[kMergeFilesMax] = {};
  bool wanted[kMergeFilesMax] = {};
  for (int i = 0; i < count; ++i) job->entries[i].record = nullptr;

  auto release = [&] {
    for (int i = 0; i < count; ++i) {
      file_free(&files[i]);
      std::free(job->entries[i].record);
      job->entries[i].record = nullptr;
    }
  };

  for (int i = 0; i < count; ++i) {
    merge_files_entry& entry = job->entries[i];
    // A record of no bytes would never run out.
    if (entry.record_size < 1) {
      release();
      return -1;
    }
    files[i] = storage_open(job->folder, entry.name, "rb", FILE_KIND_STREAM);
    entry.record = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(entry.record_size)));
    if (!files[i] || !entry.record) {
      release();
      return -1;
    }
    wanted[i] = true;
  }

  int result = 0;
  for (;;) {
    for (int i = 0; i < count; ++i) {
      merge_files_entry& entry = job->entries[i];
      if (!wanted[i] || !entry.record) continue;
      wanted[i] = false;
      if (file_read_full(files[i], entry.record, entry.record_size) != 0) {
        std::free(entry.record);
        entry.record = nullptr;
      }
    }
    result = job->callback(job);
    if (result <= 0) break;
    for (int k = 0; k < count; ++k)
      if ((result >> k) & 1 && job->entries[k].record) wanted[k] = true;
  }
  release();
  return result;
}
