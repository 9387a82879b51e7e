#include "backend/scan_store/catalog/catalog_selection.h"

#include <cstdlib>
#include <stdexcept>

#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/catalog/tribool_array.h"
#include "backend/scan_store/fs_context.h"
#include "common/buffer.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

// Levels past the limit that are only logged before the walk gives up.
constexpr int kDepthGrace = 16;

int64_t entry_keynum(const SelPathEntry& e) {
  return keyref_keynum(e.key, e.high);
}

bool is_end_entry(const SelPathEntry& e) {
  return e.key == kSelPathEndKey && (e.high & 0xff) == kSelPathEndHigh;
}

// Counters never run below zero, whatever a damaged "sel-state" claimed.
void decrement(uint64_t& counter, uint64_t by) { counter = counter > by ? counter - by : 0; }

}  // namespace

int CatDB::get_selection_locked_(int64_t keynum, int* state) {
  if (!state) return status::kFailed;
  if (is_root(keynum)) {
    *state = fs_ ? fs_->root_selection : 0;
    return status::kOk;
  }
  if (keynum < 0) return status::kFailed;
  try {
    selection_->get(static_cast<uint64_t>(keynum), state);
  } catch (const std::out_of_range&) {
    return status::kFailed;
  }
  return status::kOk;
}

int CatDB::get_selection(int64_t keynum, int* state) {
  std::lock_guard<std::recursive_mutex> lock(selection_mutex_);
  return get_selection_locked_(keynum, state);
}

void CatDB::set_node_selection(int64_t keynum, int value) {
  if (is_root(keynum)) {
    if (fs_) fs_->root_selection = value;
    return;
  }
  if (keynum < 0) return;
  try {
    selection_->set(static_cast<uint64_t>(keynum), value);
  } catch (const std::out_of_range&) {
  }
}

int CatDB::set_selection(DynArray* path, int value) {
  if (!path || path->count <= 0 || path->elem_size != static_cast<int32_t>(sizeof(SelPathEntry)) ||
      !path->data || !fs_ || (value != 0 && value != 1))
    return status::kBadArgument;
  int result = ensure_reading();
  if (result != 0) return result;
  const auto* entries = static_cast<const SelPathEntry*>(path->data);
  const int64_t node = entry_keynum(entries[0]);
  {
    std::lock_guard<std::recursive_mutex> lock(selection_mutex_);
    if (is_root(node)) {
      selection_->fill(value);
      fs_->root_selection = value;
      if (value != 0) {
        fs_->selected.folders = totals_.folders;
        fs_->selected.files = totals_.files;
        fs_->selected.bytes = totals_.bytes;
      } else {
        fs_->selected.folders = fs_->selected.files = fs_->selected.bytes = 0;
      }
      result = status::kOk;
    } else {
      depth_ = 0;
      result = select_downward_recurse(node, value);
      if (result == 0) result = select_upward_recurse(path, path->count);
    }
  }
  std::lock_guard<std::mutex> lock(save_mutex_);
  pending_saves_ += 1;
  save_queue_.push_back(pending_saves_);
  start_writer_locked_();
  save_signal_.notify_one();
  return result;
}

int CatDB::select_downward_recurse(int64_t keynum, int value) {
  if (depth_ > depth_limit_) {
    log_error("%s: recursion limit: keynum=%llx", "CatDB::select_downward_recurse",
              static_cast<unsigned long long>(keynum));
    if (depth_ > depth_limit_ + kDepthGrace) {
      add_error(engine_error::kSelectionRecursionLimit);
      return status::kFailed;
    }
  }
  int old = 0;
  if (get_selection_locked_(keynum, &old) != 0) old = 0;
  const int counted = old == 2 ? 1 : old;
  set_node_selection(keynum, value);
  bool is_dir = true;
  int64_t size = 0;
  if (!is_root(keynum)) get_node(keynum, &is_dir, &size);
  if (value != counted) {
    if (!is_dir) {
      if (value != 0) {
        fs_->selected.files += 1;
        fs_->selected.bytes += static_cast<uint64_t>(size);
      } else {
        decrement(fs_->selected.files, 1);
        decrement(fs_->selected.bytes, static_cast<uint64_t>(size));
      }
      return status::kOk;
    }
    if (value != 0)
      fs_->selected.folders += 1;
    else
      decrement(fs_->selected.folders, 1);
  }
  if (!is_dir) return status::kOk;
  int64_t* children = nullptr;
  const int count = children_keynums(keynum, &children);
  if (count < 0) {
    add_error(engine_error::kSelectionDownwardChildren);
    return status::kFailed;
  }
  int result = status::kOk;
  for (int i = 0; i < count; ++i) {
    depth_ += 1;
    result = select_downward_recurse(children[i], value);
    depth_ -= 1;
  }
  free(children);
  return result;
}

int CatDB::select_upward_recurse(const DynArray* path, int count) {
  const auto* entries = static_cast<const SelPathEntry*>(path->data);
  for (int i = 1; i < count; ++i) {
    if (is_end_entry(entries[i])) return status::kOk;
    const int64_t ancestor = entry_keynum(entries[i]);
    int old = 0;
    const int rc = get_selection_locked_(ancestor, &old);
    if (rc != 0) {
      log_error("%s: Can't get selection for pid=%lld\n", "CatDB::select_upward_recurse",
                static_cast<long long>(ancestor));
      return rc;
    }
    int64_t* children = nullptr;
    const int n = children_keynums(ancestor, &children);
    if (n < 0) {
      add_error(engine_error::kSelectionUpwardChildren);
      return status::kFailed;
    }
    int state = 0;
    for (int c = 0; c < n; ++c) {
      int child = 0;
      if (get_selection_locked_(children[c], &child) != 0) {
        log_error("%s: Can't get child selection keynum=%lld info",
                  "CatDB::select_upward_recurse", static_cast<long long>(children[c]));
        break;
      }
      if (c == 0) {
        state = child;
      } else if (state != 2 && child != state) {
        state = 2;
      }
    }
    free(children);
    if (state != old) {
      set_node_selection(ancestor, state);
      if (old == 0)
        fs_->selected.folders += 1;
      else if (state == 0)
        decrement(fs_->selected.folders, 1);
    }
  }
  add_error(engine_error::kSelectionPathUnterminated);
  return status::kBadArgument;
}

int CatDB::read_selection(uint64_t keyCount) {
  if (!fs_ || storage_exists(fs_->storage, kSelStateFileName) != 0) return status::kMissingCache;
  FileRecord* file = storage_open(fs_->storage, kSelStateFileName, "rb", FILE_KIND_STREAM);
  if (!file) {
    log_error("%s: Can't open file", "CatDB::read_selection");
    return status::kFailed;
  }
  int result = status::kFailed;
  const uint64_t expected = sel_state_file_size(keyCount);
  const int64_t length = file_length(file);
  uint8_t trailer[kSelStateTrailerSize];
  if (length < 0 || static_cast<uint64_t>(length) != expected ||
      expected - kSelStateTrailerSize > TriboolArray::kMaxCount / 4) {
    log_error("%s: Invalid file size", "CatDB::read_selection");
  } else {
    NV::Buffer bytes;
    bytes.resize(static_cast<size_t>(expected - kSelStateTrailerSize));
    const int32_t byteCount = static_cast<int32_t>(bytes.size());
    if (byteCount > 0 && file_read_full(file, bytes.data(), byteCount) != 0) {
      log_error("%s: Couldn't read bytes", "CatDB::read_selection");
    } else if (file_read_full(file, trailer, kSelStateTrailerSize) != 0) {
      log_error("%s: Couldn't read info", "CatDB::read_selection");
    } else if (trailer[0] > 2) {
      // A root state outside 0..2 is no state at all: the file is damaged.
      log_error("%s: Invalid root state", "CatDB::read_selection");
    } else {
      *selection_ = TriboolArray(bytes);
      fs_->root_selection = trailer[0];
      fs_->selected.folders = read_le64(trailer + 1);
      fs_->selected.files = read_le64(trailer + 9);
      fs_->selected.bytes = read_le64(trailer + 17);
      result = status::kOk;
    }
  }
  file_free(&file);
  return result;
}

void CatDB::post_selection_write(int32_t value) {
  std::lock_guard<std::mutex> lock(save_mutex_);
  // Every save the writer will make counts as pending until it is written; the stop request
  // makes none.
  if (value == kSelWriterStop) {
    // Nothing to stop when no save started the writer.
    if (!writer_running_) return;
  } else {
    pending_saves_ += 1;
    start_writer_locked_();
  }
  save_queue_.push_back(value);
  save_signal_.notify_one();
}

int CatDB::pending_saves() const {
  std::lock_guard<std::mutex> lock(save_mutex_);
  return pending_saves_;
}

void CatDB::write_selection() {
  // The thread would be named kSelWriterThreadName; naming it has no effect here.
  for (;;) {
    int32_t value;
    {
      std::unique_lock<std::mutex> lock(save_mutex_);
      save_signal_.wait(lock, [this] { return !save_queue_.empty(); });
      value = save_queue_.front();
      save_queue_.pop_front();
    }
    if (value == kSelWriterStop) return;

    // A consistent view: the array and counters as one change left them.
    NV::Buffer bytes;
    uint64_t setCount = 0;
    uint8_t trailer[kSelStateTrailerSize] = {};
    {
      std::lock_guard<std::recursive_mutex> lock(selection_mutex_);
      setCount = selection_->setCount();
      bytes = selection_->bytes();
      trailer[0] = static_cast<uint8_t>(fs_ ? fs_->root_selection : 0);
      if (fs_) {
        write_le64(trailer + 1, fs_->selected.folders);
        write_le64(trailer + 9, fs_->selected.files);
        write_le64(trailer + 17, fs_->selected.bytes);
      }
    }
    if (setCount == 0) {
      if (storage_exists(fs_->storage, kSelStateFileName) == 0 &&
          storage_delete(fs_->storage, kSelStateFileName) != 0)
        log_error("%s: Can't unlink file", "CatDB::write_selection");
    } else {
      FileRecord* file = storage_open(fs_->storage, kSelStateFileName, "wb", FILE_KIND_STREAM);
      if (!file) {
        log_error("%s: Can't open file", "CatDB::write_selection");
      } else {
        const int32_t n = static_cast<int32_t>(bytes.size());
        if (n > 0 && file_write_full(file, bytes.data(), n) != 0)
          log_error("%s: Couldn't write bytes", "CatDB::write_selection");
        else if (file_write_full(file, trailer, kSelStateTrailerSize) != 0)
          log_error("%s: Couldn't write info", "CatDB::write_selection");
        if (file_close(file) != 0) log_error("%s: Couldn't write bytes", "CatDB::write_selection");
        file_free(&file);
      }
    }
    std::lock_guard<std::mutex> lock(save_mutex_);
    pending_saves_ -= 1;
  }
}
