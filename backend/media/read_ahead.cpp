#include "backend/media/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/posix_shims.h"
#include "common/virtual_file.h"

// Workload: a deep scan hands out 4 KiB to 64 KiB at a time and reads whole devices, so a
// hand-out must cost a few instructions and one device read must be as large as the
// device takes, up to a buffer (256 KiB for 512-byte sectors).
//
// Invariant of the ring (both modes): the buffers marked full form one run in ring order
// that starts at the buffer under the cursor, and hold consecutive device data in that
// order. A buffer shorter than buffer_size ends the data (end of the range); nothing after
// it is contiguous with it.

namespace {

std::string errorText(int err) {
  char text[256];
  compat_strerror_r(err, text, sizeof text);
  return text;
}

int64_t ringSize(const ReadAheadReader* rd) {
  return static_cast<int64_t>(rd->buffer_count) * rd->buffer_size;
}

int32_t bufferIndex(const ReadAheadReader* rd) { return rd->cursor / rd->buffer_size; }

int32_t cursorOffset(const ReadAheadReader* rd) {
  return rd->cursor - bufferIndex(rd) * rd->buffer_size;
}

bool threadMode(const ReadAheadReader* rd) { return rd->read_ahead_thread != 0; }

void freeFiles(ReadAheadReader* rd) {
  std::lock_guard<std::mutex> lock(rd->state_mutex);
  file_free(&rd->seq_file);
  file_free(&rd->random_file);
}

// Every buffer not full and the pull-up copy invalid; the caller holds buffer_mutex.
void resetBuffersLocked(ReadAheadReader* rd) {
  for (int32_t i = 0; i < rd->buffer_count; ++i) {
    rd->buffers[i].full = false;
    rd->buffers[i].empty.notify_all();
  }
  rd->fill_cond.notify_all();
  rd->pullup_valid = false;
}

int32_t fullCountLocked(const ReadAheadReader* rd) {
  int32_t count = 0;
  for (int32_t i = 0; i < rd->buffer_count; ++i) count += rd->buffers[i].full ? 1 : 0;
  return count;
}

// The producer of a full ring is woken once half the ring is free, not at every release:
// reads from the page cache outrun the matching, so the ring is full for most of a scan, and
// a wake-up per buffer would cost each buffer a pair of system calls and a thread switch.
int32_t refillFrom(const ReadAheadReader* rd) { return rd->buffer_count / 2; }

void releaseLocked(ReadAheadReader* rd, ReadAheadBuffer* buffer) {
  buffer->full = false;
  if (buffer == &rd->buffers[0]) rd->pullup_valid = false;
  buffer->empty.notify_all();
  if (!threadMode(rd) || fullCountLocked(rd) <= refillFrom(rd)) rd->fill_cond.notify_all();
}

// The consumer read on into the next buffer: the reads are in order, so the producer may
// read further ahead.
void growFillLimitLocked(ReadAheadReader* rd) {
  if (rd->fill_limit >= rd->buffer_count) return;
  rd->fill_limit = rd->fill_limit > rd->buffer_count / 2 ? rd->buffer_count : rd->fill_limit * 2;
  if (rd->fill_limit < 1) rd->fill_limit = 1;
  rd->fill_cond.notify_all();
}

// Wakes every waiter of the thread mode.
void notifyAllLocked(ReadAheadReader* rd) {
  for (int32_t i = 0; i < rd->buffer_count; ++i) {
    rd->buffers[i].data_ready.notify_all();
    rd->buffers[i].empty.notify_all();
  }
  rd->reposition_cond.notify_all();
  rd->fill_cond.notify_all();
}

// Contiguous valid bytes from the cursor: the rest of the current buffer, then the
// following full buffers up to the last one, then the pull-up copy of buffer 0 when every
// buffer up to the last one was full.
int64_t calc_vlen(ReadAheadReader* rd) {
  std::lock_guard<std::mutex> lock(rd->buffer_mutex);
  const int32_t index = bufferIndex(rd);
  const ReadAheadBuffer& current = rd->buffers[index];
  if (current.full) {
    rd->known_index = index;
    rd->known_length = current.length;
  }
  int64_t v = static_cast<int64_t>(current.length) - cursorOffset(rd);
  if (v < 0) {
    log_error("%s: negative vlen", "calc_vlen");
    v = 0;
  }
  if (current.length < rd->buffer_size) return v;
  bool allFull = true;
  for (int32_t j = index + 1; j < rd->buffer_count; ++j) {
    const ReadAheadBuffer& next = rd->buffers[j];
    if (!next.full) {
      allFull = false;
      break;
    }
    v += next.length;
    if (next.length < rd->buffer_size) {
      allFull = false;
      break;
    }
  }
  if (allFull && rd->pullup_valid && rd->buffers[0].full) {
    v += rd->buffers[0].length < rd->max_request ? rd->buffers[0].length : rd->max_request;
  }
  return v;
}

bool isFull(ReadAheadReader* rd, const ReadAheadBuffer* buffer) {
  std::lock_guard<std::mutex> lock(rd->buffer_mutex);
  return buffer->full;
}

// Sync reposition: the next hand-out fills buffer 0 from the block holding position.
void repositionLocked(ReadAheadReader* rd, int64_t position) {
  rd->known_index = -1;
  // A jump: one buffer is read there, more only as the reads go on in order.
  rd->fill_limit = 1;
  rd->cursor = static_cast<int32_t>(position % rd->block_size);
  resetBuffersLocked(rd);
  rd->current_block = position / rd->block_size;
}

// The producer of thread mode: fills the buffers in ring order ahead of the consumer.
void rd_reader(ReadAheadReader* rd) {
  int32_t i = 0;
  bool ended = false;
  std::unique_lock<std::mutex> lock(rd->buffer_mutex);
  for (;;) {
    if (rd->stop_request) break;
    if (rd->reposition_request) {
      resetBuffersLocked(rd);
      rd->current_block = rd->reposition_block;
      rd->reposition_request = 0;
      i = 0;
      ended = false;
      rd->reposition_cond.notify_all();
      continue;
    }
    ReadAheadBuffer* buffer = &rd->buffers[i];
    if (ended) {
      // Nothing left to read until the consumer moves back.
      buffer->empty.wait(lock);
      continue;
    }
    if (buffer->full) {
      lock.unlock();
      const bool go = q_wait_for_empty(rd, buffer);
      lock.lock();
      if (!go) break;
      continue;
    }
    const int32_t room = rd->fill_limit - fullCountLocked(rd);
    if (room <= 0) {
      // Far enough ahead for reads that may jump elsewhere next.
      rd->fill_cond.wait(lock);
      continue;
    }
    // The empty buffers from here to the next half of the ring take one device read: from
    // the page cache a read's fixed cost and the hand-over to the consumer are paid once
    // per run instead of once per buffer. Reading ahead in order, the producer waits for
    // the whole half to be free rather than read part of it, so that the runs stay whole
    // halves (the consumer still holds more than half the ring meanwhile).
    int32_t most = std::min(rd->run_buffers - i % rd->run_buffers, rd->buffer_count - i);
    if (rd->fill_limit < rd->buffer_count) {
      most = std::min(most, room);
    } else {
      bool held = false;
      for (int32_t k = 1; k < most && !held; ++k) held = rd->buffers[i + k].full;
      if (held) {
        rd->fill_cond.wait(lock);
        continue;
      }
    }
    int32_t run = 1;
    while (run < most && !rd->buffers[i + run].full) ++run;
    lock.unlock();
    if (rd->canceler()) {
      lock.lock();
      break;
    }
    const int result = fill_buffers(rd, i, run);
    lock.lock();
    if (rd->reposition_request) continue;  // the consumer wants other data
    if (result < 0) break;
    // Up to the first short buffer, which ends the data (an empty one tells the consumer
    // that the range has ended); the run's buffers after it hold nothing.
    for (int32_t k = 0; k < run; ++k) {
      ReadAheadBuffer* filled = &rd->buffers[i];
      filled->full = true;
      filled->data_ready.notify_all();
      i = (i + 1) % rd->buffer_count;
      if (filled->length < rd->buffer_size) break;
    }
    if (result == 1) ended = true;
  }
  rd->thread_running = 0;
  notifyAllLocked(rd);
}

// The memory of the last reader freed, cleared again, for the next reader of the same
// geometry: media are opened and dropped many times over (every scan, every probe of a
// volume).
SpareZeroedBuffer& spareMemory() {
  static auto* spare = new SpareZeroedBuffer;  // never destroyed: readers may end at exit
  return *spare;
}

// Keeps the reader's memory as the spare once every byte written to it is zero again.
void keepSpareMemory(ReadAheadReader* rd) {
  if (rd->memory.empty() || !rd->buffers) return;
  for (int32_t i = 0; i < rd->buffer_count; ++i) {
    ReadAheadBuffer& b = rd->buffers[i];
    if (b.data && b.touched > 0) std::memset(b.data, 0, static_cast<size_t>(b.touched));
  }
  if (rd->pullup_written)
    std::memset(rd->memory.data() + ringSize(rd), 0, static_cast<size_t>(rd->max_request));
  spareMemory().keep(&rd->memory);
}

}  // namespace

// ---- Creation ----

ReadAheadReader* rd_new(const ReadAheadParams& p) {
  const char* me = "rd_new";
  if (!p.canceler) {
    log_error("%s: canceler cannot be null", me);
    return nullptr;
  }
  if (p.block_size < 1) {
    log_error("%s: Invalid block size %d", me, p.block_size);
    return nullptr;
  }
  if (p.buffer_size < 1 || p.buffer_size % p.block_size != 0) {
    log_error("%s: bufsize must be multiple of blocksize", me);
    return nullptr;
  }
  if (p.buffer_count < 2) {
    log_error("%s: There must be at least 2 buffers", me);
    return nullptr;
  }
  if (p.start_block < 0) {
    log_error("%s: Invalid rd start_block param.", me);
    return nullptr;
  }
  if (p.stop_block <= p.start_block || p.stop_block > INT64_MAX / p.block_size) {
    log_error("%s: Invalid rd stop_block param.", me);
    return nullptr;
  }
  if (p.stop_pos != 0 && (p.stop_pos <= (p.stop_block - 1) * p.block_size ||
                          p.stop_pos > p.stop_block * p.block_size)) {
    log_error("%s: Invalid rd stop_pos param.", me);
    return nullptr;
  }
  // A hand-out may span at most two buffers, and the cursor is a 32-bit ring offset.
  if (p.max_request < 1 || p.max_request > p.buffer_size) {
    log_error("%s: Invalid maximum request %d", me, p.max_request);
    return nullptr;
  }
  const int64_t memorySize =
      static_cast<int64_t>(p.buffer_count) * p.buffer_size + p.max_request;
  if (memorySize > INT32_MAX) {
    log_error("%s: Buffers too large: %d x %d", me, p.buffer_count, p.buffer_size);
    return nullptr;
  }

  // rd_alloc
  auto* rd = new (std::nothrow) ReadAheadReader;
  if (!rd) return nullptr;
  rd->path = p.path;
  rd->buffer_size = p.buffer_size;
  rd->buffer_count = p.buffer_count;
  rd->max_request = p.max_request;
  rd->block_size = p.block_size;
  rd->start_block = p.start_block;
  rd->stop_block = p.stop_block;
  rd->stop_pos = p.stop_pos != 0 ? p.stop_pos : p.stop_block * p.block_size;
  rd->stream_access = p.stream_access;
  rd->canceler = p.canceler;
  const bool haveMemory = spareMemory().take(&rd->memory, static_cast<size_t>(memorySize)) ||
                          rd->memory.allocate(static_cast<size_t>(memorySize));
  rd->buffers.reset(new (std::nothrow) ReadAheadBuffer[static_cast<size_t>(p.buffer_count)]);
  if (!haveMemory || !rd->buffers) {
    log_error("%s: out of memory", me);
    delete rd;
    return nullptr;
  }

  // Find the largest read the device accepts, halving from one buffer. Some devices and
  // drivers refuse large transfers outright.
  int32_t size = 0;
  auto open = [&p](int kind) {
    return p.file ? file_open_virtual(p.file, p.path.c_str(), "rb", kind)
                  : file_open(p.path.c_str(), "rb", kind);
  };
  if (FileRecord* probe = open(FILE_KIND_FD)) {
    size = p.buffer_size;
    // What the probes may have written is cleared again (all of a failed read's length, also
    // when it gave nothing because none of it was needed); the rest was never touched.
    int64_t probed = 0;
    while (size > 2) {
      // The probe needs none of the bytes: where the drive fails, nothing of it is asked
      // again (the deep scan's own reads ask what they need), and a read that failed on the
      // medium was taken: the size is the device's.
      const int64_t got = file_pread_need(probe, rd->memory.data(), size, 0, 0);
      probed = std::max<int64_t>(probed, got > 0 ? std::min<int64_t>(got, size) : size);
      if (got >= 0 || file_read_damage(nullptr)) break;
      const int32_t tried = size;
      size /= 2;
      if (tried < 6) break;
    }
    // Reading in order, the producer fills half the ring at a time and a reader without it
    // the whole ring: one read for all of it when the device takes a read that large
    // (it took one of a whole buffer, so it is worth trying).
    const int32_t run = p.read_ahead_thread ? p.buffer_count / 2 : p.buffer_count;
    if (size == p.buffer_size && run > 1) {
      const int32_t runSize = run * p.buffer_size;  // inside the memory, below INT32_MAX
      const int64_t got = file_pread_need(probe, rd->memory.data(), runSize, 0, 0);
      probed = std::max<int64_t>(probed, got > 0 ? std::min<int64_t>(got, runSize) : runSize);
      if (got >= 0 || file_read_damage(nullptr)) rd->run_buffers = run;
    }
    file_free(&probe);
    std::memset(rd->memory.data(), 0, static_cast<size_t>(probed));
  }
  rd->blocks_per_read = size / p.block_size;
  if (rd->blocks_per_read == 0) {
    log_error("%s: Device %s could not be read with any block size.", me, log_name(p.path).c_str());
    delete rd;
    return nullptr;
  }

  // rd_open
  rd->seq_file = open(p.stream_access ? FILE_KIND_STREAM : FILE_KIND_FD);
  if (rd->seq_file) rd->random_file = open(FILE_KIND_CACHED);
  if (!rd->seq_file || !rd->random_file) {
    const int err = errno;
    log_error("%s: open(%s): %s", "rd_open", log_name(p.path).c_str(), errorText(err).c_str());
    rd_free(rd);
    return nullptr;
  }

  for (int32_t i = 0; i < rd->buffer_count; ++i) {
    rd->buffers[i].data = rd->memory.data() + static_cast<int64_t>(i) * rd->buffer_size;
  }
  if (rd->start_block != 0) rd_seek(rd, rd->start_block * rd->block_size);
  rd->current_block = rd->start_block;

  if (p.read_ahead_thread) {
    // A scan starts reading front to back: the whole ring ahead from the start.
    rd->fill_limit = rd->buffer_count;
    rd->read_ahead_thread = 1;
    rd->thread_running = 1;
    try {
      rd->producer = std::thread(rd_reader, rd);
    } catch (const std::system_error& e) {
      log_error("%s: exception creating thread: %s", me, e.what());
      rd->thread_running = 0;
      rd->read_ahead_thread = 0;
      rd_free(rd);
      return nullptr;
    }
  }
  return rd;
}

void rd_free(ReadAheadReader* rd) {
  if (!rd) return;
  if (rd->producer.joinable()) {
    {
      std::lock_guard<std::mutex> lock(rd->buffer_mutex);
      rd->stop_request = 1;
      notifyAllLocked(rd);
    }
    try {
      rd->producer.join();
    } catch (const std::system_error& e) {
      log_error("%s: exception joining thead: %s", "rd_free", e.what());
      rd->producer.detach();
    }
  }
  freeFiles(rd);
  keepSpareMemory(rd);
  delete rd;
}

// ---- Hand-outs ----

uint8_t* rd_get(ReadAheadReader* rd, int32_t n, int32_t* length) {
  if (length) *length = 0;
  if (!rd) return nullptr;
  if (n > rd->max_request) {
    log_error("%s: Maximum read request is %d, got %d", "rd_get", rd->max_request, n);
    return nullptr;
  }
  if (rd->pending > 0) {
    const int32_t before = bufferIndex(rd);
    int64_t cursor = static_cast<int64_t>(rd->cursor) + rd->pending;
    if (cursor >= ringSize(rd)) cursor -= ringSize(rd);
    rd->cursor = static_cast<int32_t>(cursor);
    if (bufferIndex(rd) != before) {
      rd->known_index = -1;
      std::lock_guard<std::mutex> lock(rd->buffer_mutex);
      ReadAheadBuffer* left = &rd->buffers[before];
      if (left->full) releaseLocked(rd, left);
      growFillLimitLocked(rd);
    }
  }
  rd->pending = 0;
  if (rd_pullup(rd, n) < 1) return nullptr;
  if (length) *length = rd->pending;
  return rd->memory.data() + rd->cursor;
}

int32_t rd_pullup(ReadAheadReader* rd, int32_t n) {
  if (!rd) return 0;
  if (n <= 0) {
    rd->pending = 0;
    return 0;
  }
  if (n <= rd->pending) {
    rd->pending = n;
    return n;
  }
  if (static_cast<int64_t>(rd->pending) + n > rd->max_request) {
    log_error("%s: Maximum request length exceeded, reqlen=%d, n=%d", "rd_pullup", rd->pending,
              n);
    rd->pending = 0;
    return 0;
  }
  const int32_t index = bufferIndex(rd);
  // Inside the buffer under the cursor, seen full before: no lock, no wait.
  if (index == rd->known_index && cursorOffset(rd) + n <= rd->known_length) {
    rd->pending = n;
    return n;
  }
  ReadAheadBuffer* current = &rd->buffers[index];
  if (!q_wait_for_data(rd, current)) {
    rd->pending = 0;
    return 0;
  }
  // A request that runs past the end of a complete buffer continues in the next one (or,
  // past the last buffer, in the pull-up copy of buffer 0). A short buffer ends the data.
  if (cursorOffset(rd) + n > rd->buffer_size && current->length == rd->buffer_size) {
    const int32_t nextIndex = (index + 1) % rd->buffer_count;
    ReadAheadBuffer* next = &rd->buffers[nextIndex];
    if (!isFull(rd, next) && !q_wait_for_data(rd, next)) {
      rd->pending = 0;
      return 0;
    }
    if (nextIndex == 0) {
      std::lock_guard<std::mutex> lock(rd->buffer_mutex);
      if (!rd->pullup_valid && next->full) {
        std::memcpy(rd->memory.data() + ringSize(rd), next->data,
                    static_cast<size_t>(rd->max_request));
        rd->pullup_valid = true;
        rd->pullup_written = true;
      }
    }
  }
  const int64_t v = calc_vlen(rd);
  rd->pending = static_cast<int32_t>(v < n ? v : n);
  return rd->pending;
}

int32_t rd_max_request(const ReadAheadReader* rd) { return rd ? rd->max_request : 0; }

// ---- Positioning ----

int rd_seek(ReadAheadReader* rd, int64_t position) {
  if (!rd) return -1;
  // A refused position changes nothing: the last hand-out stays pending, so that the
  // caller's position (which did not move either) and the reader's stay together.
  if (position < 0 || position > rd->stop_pos) return -1;
  rd->pending = 0;
  rd->known_index = -1;

  std::unique_lock<std::mutex> lock(rd->buffer_mutex);
  // Inside the buffered data only the cursor moves; buffers passed over are released.
  int32_t index = bufferIndex(rd);
  for (int32_t step = 0; step < rd->buffer_count; ++step) {
    ReadAheadBuffer* buffer = &rd->buffers[index];
    if (!buffer->full || position < buffer->position) break;
    if (position < buffer->position + buffer->length) {
      rd->cursor = index * rd->buffer_size + static_cast<int32_t>(position - buffer->position);
      return 0;
    }
    releaseLocked(rd, buffer);
    index = (index + 1) % rd->buffer_count;
  }

  if (!threadMode(rd) || !rd->thread_running) {
    repositionLocked(rd, position);
    return 0;
  }
  // Thread mode: the producer empties the ring and restarts at that block.
  rd->reposition_block = position / rd->block_size;
  rd->reposition_request = 1;
  rd->fill_limit = 1;
  rd->cursor = static_cast<int32_t>(position % rd->block_size);
  notifyAllLocked(rd);
  int timeouts = 0;
  while (rd->reposition_request && rd->thread_running) {
    if (rd->reposition_cond.wait_for(lock, std::chrono::milliseconds(kReadAheadWaitStepMs)) ==
        std::cv_status::timeout) {
      log_warning("%s: timed out [%d]", "rd_seek", timeouts++);
      if (rd->canceler()) break;
    }
  }
  if (!rd->thread_running) repositionLocked(rd, position);
  return 0;
}

// ---- Random access ----

int rd_random_read(ReadAheadReader* rd, void* out, int32_t length) {
  if (!rd || !out || length < 1) return -1;
  // The random-access record reaches past the range (the rest of the file or device): as on
  // the sequential path, nothing at or past the range's end is handed out.
  if (rd->random_pos >= rd->stop_pos) return -1;
  if (length > rd->stop_pos - rd->random_pos)
    length = static_cast<int32_t>(rd->stop_pos - rd->random_pos);
  auto* dest = static_cast<uint8_t*>(out);
  int32_t delivered = 0;
  {
    std::lock_guard<std::mutex> lock(rd->buffer_mutex);
    const ReadAheadBuffer& buffer = rd->buffers[bufferIndex(rd)];
    const int64_t available = buffer.position + buffer.length - rd->random_pos;
    const int32_t take = static_cast<int32_t>(available < length ? available : length);
    // A buffer holds zeros in place of unreadable sectors: a read that reaches one goes to
    // the random-access record, which fails it as the drive did.
    if (buffer.full && rd->random_pos >= buffer.position &&
        rd->random_pos < buffer.position + buffer.length &&
        !file_range_unreadable(rd->seq_file, rd->random_pos, take)) {
      delivered = take;
      std::memcpy(dest, buffer.data + (rd->random_pos - buffer.position),
                  static_cast<size_t>(delivered));
      rd->random_pos += delivered;
    }
  }
  if (delivered == length) return delivered;
  int result;
  {
    std::lock_guard<std::mutex> lock(rd->state_mutex);
    if (!rd->random_file) result = -1;
    else if ((result = file_seek(rd->random_file, rd->random_pos)) == 0)
      result = file_read_next(rd->random_file, dest + delivered, length - delivered);
  }
  if (result > 0) {
    rd->random_pos += result;
    return delivered + result;
  }
  return delivered > 0 ? delivered : result;
}

int rd_random_seek(ReadAheadReader* rd, int64_t position) {
  if (!rd || position < 0) return -1;
  std::lock_guard<std::mutex> lock(rd->state_mutex);
  if (!rd->random_file || file_seek(rd->random_file, position) != 0) return -1;
  rd->random_pos = position;
  return 0;
}

// ---- Marks ----

int32_t rd_has_slow(ReadAheadReader* rd) {
  if (!rd) return 0;
  std::lock_guard<std::mutex> lock(rd->state_mutex);
  return rd->slow_mark;
}

int64_t rd_slow_block(ReadAheadReader* rd) {
  if (!rd) return 0;
  std::lock_guard<std::mutex> lock(rd->state_mutex);
  return rd->slow_block;
}

void rd_clear_slow(ReadAheadReader* rd) {
  if (!rd) return;
  std::lock_guard<std::mutex> lock(rd->state_mutex);
  rd->slow_mark = 0;
  rd->slow_block = 0;
}

int32_t rd_has_error(ReadAheadReader* rd) {
  if (!rd) return 0;
  std::lock_guard<std::mutex> lock(rd->state_mutex);
  return rd->read_error;
}

int64_t rd_error_block(ReadAheadReader* rd) {
  if (!rd) return 0;
  std::lock_guard<std::mutex> lock(rd->state_mutex);
  return rd->error_block;
}

void rd_clear_error(ReadAheadReader* rd) {
  if (!rd) return;
  std::lock_guard<std::mutex> lock(rd->state_mutex);
  rd->read_error = 0;
  rd->error_block = 0;
}

// ---- Thread mode ----

void rd_disable_threads(ReadAheadReader* rd) {
  if (!rd || !threadMode(rd)) return;
  {
    std::lock_guard<std::mutex> lock(rd->buffer_mutex);
    rd->stop_request = 1;
    notifyAllLocked(rd);
  }
  if (rd->producer.joinable()) {
    try {
      rd->producer.join();
    } catch (const std::system_error& e) {
      log_error("%s: exception joining thead: %s", "rd_disable_threads", e.what());
    }
  }
  // The producer read ahead of the consumer; go on synchronously from the byte after the
  // last hand-out.
  std::lock_guard<std::mutex> lock(rd->buffer_mutex);
  const ReadAheadBuffer& buffer = rd->buffers[bufferIndex(rd)];
  const int64_t base = buffer.full ? buffer.position : rd->current_block * rd->block_size;
  int64_t position = base + cursorOffset(rd) + rd->pending;
  const int64_t end = rd->stop_pos;
  if (position > end) position = end;
  rd->pending = 0;
  rd->read_ahead_thread = 0;
  // Reads that jump from file to file follow (the deep scan's parse phase): most need a
  // few KiB, so a fill that also took the buffers after it would mostly copy bytes that
  // nobody reads.
  rd->run_buffers = 1;
  rd->thread_running = 0;
  rd->stop_request = 0;
  rd->reposition_request = 0;
  repositionLocked(rd, position);
}

bool q_wait_for_empty(ReadAheadReader* rd, ReadAheadBuffer* buffer) {
  if (!rd || !buffer) return false;
  std::unique_lock<std::mutex> lock(rd->buffer_mutex);
  int timeouts = 0;
  // Until half the ring is free (releaseLocked): the consumer, which holds every full
  // buffer ahead of it, never waits for data meanwhile.
  while ((buffer->full || (threadMode(rd) && fullCountLocked(rd) > refillFrom(rd))) &&
         !rd->stop_request && !rd->reposition_request) {
    if (rd->fill_cond.wait_for(lock, std::chrono::milliseconds(kReadAheadWaitStepMs)) ==
        std::cv_status::timeout) {
      log_warning("%s: timed out [%d]", "q_wait_for_empty", timeouts++);
      lock.unlock();
      const bool stop = rd->canceler();
      lock.lock();
      if (stop) return false;
    }
  }
  return true;
}

bool q_wait_for_data(ReadAheadReader* rd, ReadAheadBuffer* buffer) {
  if (!rd || !buffer) return false;
  if (!threadMode(rd)) {
    const int64_t first = buffer - rd->buffers.get();
    if (first < 0 || first >= rd->buffer_count) return false;
    int32_t run = 1;
    {
      // The empty buffers that follow up to the end of the ring's memory are filled by the
      // same read, as many as the reads in order since the last jump have earned (the full
      // ones start at the cursor, so these hold nothing the consumer still uses).
      std::lock_guard<std::mutex> lock(rd->buffer_mutex);
      if (buffer->full) return true;
      const int32_t most = std::min({rd->run_buffers, std::max(rd->fill_limit, 1),
                                     rd->buffer_count - static_cast<int32_t>(first)});
      while (run < most && !rd->buffers[first + run].full) ++run;
    }
    if (fill_buffers(rd, static_cast<int32_t>(first), run) < 0) return false;
    std::lock_guard<std::mutex> lock(rd->buffer_mutex);
    for (int32_t k = 0; k < run; ++k) {
      ReadAheadBuffer* filled = &rd->buffers[first + k];
      filled->full = true;
      if (filled->length < rd->buffer_size) break;
    }
    return true;
  }
  std::unique_lock<std::mutex> lock(rd->buffer_mutex);
  int timeouts = 0;
  // A buffer that is full while a reposition is still pending holds the old data.
  while ((!buffer->full || rd->reposition_request) && rd->thread_running) {
    // The buffer waited for is the next one the producer fills: let it.
    if (!rd->reposition_request && rd->fill_limit <= fullCountLocked(rd)) {
      rd->fill_limit = std::min(fullCountLocked(rd) + 1, rd->buffer_count);
      rd->fill_cond.notify_all();
    }
    if (buffer->data_ready.wait_for(lock, std::chrono::milliseconds(kReadAheadWaitStepMs)) ==
        std::cv_status::timeout) {
      log_warning("%s: timed out [%d]", "q_wait_for_data", timeouts++);
      lock.unlock();
      const bool stop = rd->canceler();
      lock.lock();
      if (stop) break;
    }
  }
  return buffer->full && !rd->reposition_request;
}

// ---- Filling ----

void rd_reset_buffers(ReadAheadReader* rd) {
  if (!rd) return;
  rd->known_index = -1;
  std::lock_guard<std::mutex> lock(rd->buffer_mutex);
  resetBuffersLocked(rd);
}

void rd_release_buffer(ReadAheadReader* rd, ReadAheadBuffer* buffer) {
  if (!rd || !buffer) return;
  rd->known_index = -1;
  std::lock_guard<std::mutex> lock(rd->buffer_mutex);
  releaseLocked(rd, buffer);
}

int rd_read_blocks(ReadAheadReader* rd, uint8_t* destination, int64_t block, int32_t count) {
  if (!rd || !destination || count < 1) return -1;
  const int32_t whole = count * rd->block_size;
  // The range's last block may end early (an image file of no whole number of blocks):
  // only its bytes are read, the rest of the block stays zeros and is no read failure.
  const int64_t left = rd->stop_pos - block * rd->block_size;
  const int32_t bytes = left < whole ? static_cast<int32_t>(left > 0 ? left : 0) : whole;
  const auto started = std::chrono::steady_clock::now();
  int32_t done = 0;
  int err = 0;
  if (!rd->seq_file) {
    err = EBADF;
  } else if (file_seek(rd->seq_file, block * rd->block_size) != 0) {
    err = errno != 0 ? errno : EINVAL;
  } else {
    // A device may deliver less than asked without failing; only an error or the end of
    // the data leaves the chunk short.
    int64_t damaged = -1;  // the first unreadable byte the chunk met
    while (done < bytes) {
      errno = 0;
      const int64_t at = block * rd->block_size + done;
      const int n = file_read_next(rd->seq_file, destination + done, bytes - done);
      // A read that failed on unreadable sectors brought every other byte (those sectors are
      // zeros): the chunk loses only them, and the mark names the first.
      FileReadDamage damage;
      if (n < 0 && file_read_damage(&damage) && damage.position == at && damage.length > 0) {
        if (damaged < 0) damaged = damage.first_bad;
        done += static_cast<int32_t>(damage.length);
        if (file_seek(rd->seq_file, at + damage.length) != 0) {
          err = errno != 0 ? errno : EINVAL;
          break;
        }
        continue;
      }
      if (n <= 0) {
        if (n < 0) err = file_errno(rd->seq_file) != 0 ? file_errno(rd->seq_file) : errno;
        break;
      }
      done += n;
    }
    if (damaged >= 0 && done >= bytes) {
      std::lock_guard<std::mutex> lock(rd->state_mutex);
      rd->read_error = EIO;
      rd->error_block = damaged / rd->block_size;
    }
  }
  if (done < bytes) {
    // What the device did not deliver must not pass for its data: the chunk's unread
    // bytes (all of them after a failed read) are zeros, and the mark tells where.
    std::memset(destination + done, 0, static_cast<size_t>(whole - done));
    std::lock_guard<std::mutex> lock(rd->state_mutex);
    rd->read_error = err != 0 ? err : EIO;
    rd->error_block = block;
  } else if (bytes < whole) {
    std::memset(destination + bytes, 0, static_cast<size_t>(whole - bytes));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  if (elapsed > kReadAheadSlowMicros) {
    {
      std::lock_guard<std::mutex> lock(rd->state_mutex);
      if (!rd->slow_mark) {
        rd->slow_mark = 1;
        rd->slow_block = block;
      }
    }
    if (rd->slow_pause_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rd->slow_pause_ms));
    }
  }
  return err != 0 ? -1 : done;
}

int fill_buffer(ReadAheadReader* rd, ReadAheadBuffer* buffer) {
  if (!rd || !buffer || !rd->buffers) return -1;
  const int64_t index = buffer - rd->buffers.get();
  if (index < 0 || index >= rd->buffer_count) return -1;
  return fill_buffers(rd, static_cast<int32_t>(index), 1);
}

int fill_buffers(ReadAheadReader* rd, int32_t first, int32_t count) {
  if (!rd || !rd->buffers || first < 0 || count < 1 || count > rd->buffer_count - first)
    return -1;
  // After a failed fill the reader is closed for good.
  if (!rd->seq_file) return -1;
  ReadAheadBuffer* const buffers = &rd->buffers[first];
  const int32_t blocksPerBuffer = rd->buffer_size / rd->block_size;
  // One device read per run when the device took one of that size at creation.
  const int32_t perRead = count > 1 && count <= rd->run_buffers ? blocksPerBuffer * count
                                                                 : rd->blocks_per_read;
  int32_t blocksLeft = blocksPerBuffer * count;
  int64_t position = rd->current_block;
  uint8_t* destination = buffers[0].data;
  int32_t filled = 0;
  for (;;) {
    int32_t chunk = perRead < blocksLeft ? perRead : blocksLeft;
    bool cut = false;
    if (position < rd->stop_block) {
      if (chunk > rd->stop_block - position) {
        chunk = static_cast<int32_t>(rd->stop_block - position);
        cut = true;
      }
      // A failing chunk still counts as filled: the reader goes on past bad blocks and
      // only the marks tell that its bytes are not the device's.
      int32_t markedError = 0;
      int64_t markedBlock = 0;
      {
        std::lock_guard<std::mutex> lock(rd->state_mutex);
        markedError = rd->read_error;
        markedBlock = rd->error_block;
      }
      // A run read over a bad spot would zero the whole run: read it again in the
      // device's usual pieces, so that a bad sector costs no more good bytes than it
      // did with one read per buffer (a failing drive is where this matters most). The
      // marks then tell what the pieces found, not what the run did, and so do the
      // reports of failed reads: the run's own would count the failure twice, and at the
      // run's start wherever the bad spot lies.
      const bool inPieces = rd->blocks_per_read > 0 && chunk > rd->blocks_per_read;
      int got = 0;
      if (inPieces) {
        FileFailedReadsUnreported pieceReports;
        got = rd_read_blocks(rd, destination, position, chunk);
      } else {
        got = rd_read_blocks(rd, destination, position, chunk);
      }
      const int64_t wanted =
          std::min<int64_t>(static_cast<int64_t>(chunk) * rd->block_size,
                            rd->stop_pos - position * rd->block_size);
      if (inPieces && got < wanted) {
        {
          std::lock_guard<std::mutex> lock(rd->state_mutex);
          rd->read_error = markedError;
          rd->error_block = markedBlock;
        }
        // A cancel or end-early request ends the pieces too: each would ask the drive again.
        for (int32_t at = 0; at < chunk && !rd->canceler(); at += rd->blocks_per_read)
          rd_read_blocks(rd, destination + static_cast<int64_t>(at) * rd->block_size,
                         position + at, std::min(rd->blocks_per_read, chunk - at));
      }
    } else {
      chunk = 0;
      cut = true;
    }
    filled += chunk;
    blocksLeft -= chunk;
    destination += static_cast<int64_t>(chunk) * rd->block_size;
    position += chunk;
    if (cut || blocksLeft == 0 || rd->canceler()) break;
  }

  const int64_t start = rd->current_block * rd->block_size;
  // A range that ends inside its last block hands out only the bytes before its end.
  const int64_t end = std::min(start + static_cast<int64_t>(filled) * rd->block_size, rd->stop_pos);
  bool whole = true;
  for (int32_t k = 0; k < count; ++k) {
    ReadAheadBuffer* buffer = &buffers[k];
    const int64_t at = start + static_cast<int64_t>(k) * rd->buffer_size;
    const int64_t left = end - at;
    const int32_t length = left <= 0 ? 0 : left < rd->buffer_size ? static_cast<int32_t>(left)
                                                                   : rd->buffer_size;
    {
      std::lock_guard<std::mutex> lock(rd->buffer_mutex);
      buffer->length = length;
      buffer->position = at;
    }
    // Past the end the buffer reads as zeros; only what an earlier fill left needs clearing.
    if (buffer->touched > length)
      std::memset(buffer->data + length, 0, static_cast<size_t>(buffer->touched - length));
    buffer->touched = length;
    if (length < rd->buffer_size) whole = false;
  }
  rd->current_block += filled;
  if (whole) return 0;
  if (rd->current_block >= rd->stop_block) return 1;
  log_error("%s: short read(%s): %s", "fill_buffer", log_name(rd->path).c_str(), "stopped");
  freeFiles(rd);
  return -1;
}
