/*
 * Turns an allocation bitmap into a rising sequence of free-unit offsets. The first byte is loaded
 * and searched at once, and each later step leaves the iterator either on a free unit not yet
 * yielded or at counter -1. Counter, bit index, current byte and file position move together, so
 * nothing else may move the file during a walk; the count saves and restores them all.
 */
#include "backend/filesystems/hfs/alloc_bitmap.h"

#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/progress.h"

namespace {

bool readByte(AllocIterator* it) {
  uint8_t byte = 0;
  if (file_read_full(it->file, &byte, 1) != 0) return false;
  it->current = byte;
  return true;
}

// An end at or below base sets no bound; then only the end of the file stops the walk.
bool pastEnd(const AllocIterator* it) {
  return it->end > it->base && it->base + it->counter >= it->end;
}

// Moves to the next free unit; with check set the current unit itself qualifies.
void advance(AllocIterator* it, bool check) {
  if (it->counter < 0) return;
  const auto bitSet = [it] { return (it->current & (0x80 >> it->bit_index)) != 0; };
  if (check && !bitSet()) {
    if (pastEnd(it)) it->counter = -1;
    return;
  }
  it->counter += 1;
  for (;;) {
    if (pastEnd(it)) {
      it->counter = -1;
      return;
    }
    // The bit changes only every units_per_bit units: with 4096-byte blocks and 512-byte units,
    // units 8 to 15 all test bit 1.
    if (it->counter % it->units_per_bit == 0) {
      it->bit_index += 1;
      if (it->bit_index > 7) {
        // Every byte read moves the counter on: the walk ends with the file.
        if (!readByte(it)) {
          it->counter = -1;
          return;
        }
        // With 8 units per bit, the bytes 7F FF 7F yield units 0 to 7; at 64 the FF moves the
        // counter straight to 128, where the third byte's first bit is free.
        while (it->current == 0xFF) {
          it->counter += 8 * static_cast<int64_t>(it->units_per_bit);
          if (pastEnd(it) || !readByte(it)) {
            it->counter = -1;
            return;
          }
        }
        it->bit_index = 0;
      }
    }
    if (!bitSet()) return;
    it->counter += 1;
  }
}

// Reads the first byte at the file's position and finds the first free unit.
bool start(AllocIterator* it) {
  it->counter = 0;
  it->bit_index = 0;
  if (!readByte(it)) {
    it->counter = -1;
    return false;
  }
  advance(it, true);
  return true;
}

}  // namespace

int alloc_iter_init(AllocIterator* it, FileRecord* file, int32_t blockSize, int32_t unitSize,
                    int64_t base, int64_t end) {
  if (!it) return -1;
  *it = AllocIterator{};
  if (!file || unitSize < 1 || blockSize < unitSize || blockSize % unitSize != 0 || base < 0)
    return -1;
  it->file = file;
  it->block_size = blockSize;
  it->unit_size = unitSize;
  it->base = base;
  it->end = end;
  it->units_per_bit = blockSize / unitSize;
  start(it);
  return 0;
}

int64_t alloc_iter_next(AllocIterator* it) {
  if (!it || it->counter < 0) return -1;
  // Taken before advance() changes the counter: base 16, counter 128 and 512-byte units give byte
  // 73728.
  const int64_t unit = it->base + it->counter;
  advance(it, false);
  return unit * it->unit_size;
}

int alloc_iter_count_free(AllocIterator* it, int64_t limit, int64_t limit2, int64_t* count,
                          int64_t* count2) {
  if (!it || !count || !count2 || !it->file) return -1;
  const AllocIterator saved = *it;
  const int64_t position = file_tell(it->file);
  *count = 0;
  *count2 = 0;
  if (position < 0 || file_seek(it->file, 0) != 0) return -34;
  const auto restore = [&]() {
    *it = saved;
    return file_seek(it->file, position) == 0;
  };
  // An empty file is no error: it counts 0 free units.
  if (!start(it) && it->counter < 0 && file_length(it->file) > 0) {
    restore();
    return -34;
  }
  progress_push(0, file_length(it->file));
  progress_set_message(NVLocalizedString("Loading allocation file").c_str());
  int result = 0;
  // The position moves a byte per eight bits at most: it is reported when it moved.
  int64_t reported = -1;
  while (it->counter >= 0) {
    const int64_t unit = it->base + it->counter;
    // Units come in rising order, so the first one at limit ends the count.
    if (unit >= limit) break;
    if (progress_cancel_requested()) {
      result = -5;
      break;
    }
    if (const int64_t at = file_tell(it->file); at != reported) {
      progress_set_pos(at);
      reported = at;
    }
    *count += 1;
    if (unit < limit2) *count2 += 1;
    advance(it, false);
  }
  progress_pop();
  if (!restore() && result == 0) result = -34;
  return result;
}
