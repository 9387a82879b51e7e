#pragma once
// External merge sort of files of fixed-size key records that are too large for memory,
// and an n-way merge of sorted record files through a caller's callback. Both work on
// files of a storage folder (common/storage.h) through the file handle layer.
//
// merge_sort_keys sorts the input in memory-sized chunks into two work files, then merges
// natural runs two by two (a balanced two-way merge) until one run is left, streaming key
// by key: memory is limited to the caller's buffer, and already ordered input needs fewer
// passes. Work files are the numbered files 0 to 3 of the storage; one sort at a time may
// use a storage. Progress goes to a frame of the progress stack per pass; a cancel request
// stops the sort. Every failed file operation and every cancel records an engine error
// code (common/engine_errors.h); a failed write or close of sorted keys, in any pass,
// records 79. An invalid job is only logged.
//
// The input is never lost: it is deleted (unless kept) only after the sorted result has
// taken the output name. When that rename fails, the sorted keys stay in the numbered work
// file named by job->result_work_file, and the sort reports failure.
#include <cstdint>

struct storage;
struct FileRecord;

// One entry of the sparse index of a sorted output.
struct merge_sort_index_entry {
  int64_t value;    // the key-value function's value of the key
  int64_t ordinal;  // position of the key in the output (0-based); the final entry: the count
};

// Flag bits of merge_sort_job::flags.
constexpr uint8_t kMergeSortKeepInput = 1;  // do not delete the input file

// Merge states of one input of next_merge_key.
constexpr int kMergeNeedKey = 0;
constexpr int kMergeHasKey = 1;
constexpr int kMergeRunStart = 2;  // the current key starts a new run
constexpr int kMergeExhausted = 3;

struct merge_sort_job {
  // ---- Filled by the caller ----
  uint8_t* buffer = nullptr;       // chunk_keys * key_length bytes; chunk_keys is at least 4
  int32_t chunk_keys = 0;          // keys per initial run
  int64_t total_keys = 0;          // keys in the input file
  int32_t key_length = 0;          // bytes per key
  int (*compare)(void* context, const void* a, const void* b) = nullptr;
  void* compare_context = nullptr;
  // Optional: called with a null key when a merge pass starts and with each key as it is
  // written in a merge pass.
  void (*key_callback)(void* context, const void* key) = nullptr;
  void* key_callback_context = nullptr;
  storage* folder = nullptr;       // holds the input, the output and work files 0 to 3
  // Optional sparse index of the final output: one entry per index_interval keys, then a
  // final entry {last key's value, key count}.
  merge_sort_index_entry* index = nullptr;
  int32_t index_capacity = 0;
  int32_t index_interval = 0;
  int64_t (*key_value)(const void* key) = nullptr;  // optional; 0 is recorded without it
  const char* title = nullptr;     // shown in the progress text
  uint8_t flags = 0;               // kMergeSortKeepInput

  // ---- Results ----
  int32_t index_count = 0;         // entries of index filled by the last pass
  int32_t result_work_file = -1;   // the work file left holding the sorted keys when the
                                   // final rename failed; -1 otherwise

  // ---- Working fields of the two-way merge ----
  // Key slots carved from the start of buffer: previous 0, previous 1, current 0, current 1.
  uint8_t* previous[2] = {nullptr, nullptr};
  uint8_t* current[2] = {nullptr, nullptr};
  int state[2] = {kMergeNeedKey, kMergeNeedKey};
  bool has_previous[2] = {false, false};
  FileRecord* input[2] = {nullptr, nullptr};
  bool read_failed = false;        // a key could not be read; the merge ended early
};

// Sorts the total_keys keys of the storage's file inputName into outputName (which may be
// the same name). Returns the number of keys sorted, 0 when the job has no keys (no output
// is written), or -1 on failure: an invalid job (no buffer, compare, storage or names, a
// key length below 1, fewer than 4 chunk keys, a chunk above 2 GiB, or a name that is one
// of the work files "0" to "3"), a failed file operation, or a cancel request. Work files
// 0 to 3 are gone afterwards (except result_work_file) and a failed sort leaves the input
// untouched.
int64_t merge_sort_keys(merge_sort_job* job, const char* inputName, const char* outputName);

// The next key of the two-way merge of job->input[0] and [1], valid until the next call;
// null with *runEnded set when a pair of runs has ended, null with *runEnded clear when
// both inputs are exhausted, a read failed (engine error 36, read_failed set) or the key
// slots are not set up (merge_sort_keys sets them for each pass).
const uint8_t* next_merge_key(merge_sort_job* job, int* runEnded);

// ---- n-way merge through a callback ----

constexpr int kMergeFilesMax = 8;

struct merge_files_entry {
  const char* name = nullptr;   // file of the job's storage
  int32_t record_size = 0;      // bytes per record
  intptr_t user = 0;            // the caller's word
  uint8_t* record = nullptr;    // the current record (owned during the call); null when the
                                // file is exhausted
};

struct merge_files_job {
  merge_files_entry entries[kMergeFilesMax];
  int count = 0;                // 1 to 8
  // Called while any file may still have records. Returns 0 or less to stop (0 at the
  // normal end, negative for an error); otherwise bit k marks file k's record consumed, so
  // that it is replaced by the next one before the following call.
  int (*callback)(merge_files_job* job) = nullptr;
  storage* folder = nullptr;
};

// Runs the merge: the callback's last result, or -1 when the job is invalid (no callback,
// no storage, a count outside 1 to 8) or a file or buffer can't be set up.
int merge_files(merge_files_job* job);
