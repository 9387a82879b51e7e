#include "backend/drive_ops/secure_overwrite.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <system_error>

#include "backend/drive_ops/drive_system.h"
#include "common/files.h"
#include "common/posix_shims.h"

std::atomic<int> shred_cancel{0};

namespace {

constexpr size_t kBufferAlignment = 4096;

void report(ShredStatus& status) {
  if (status.settings->progress) status.settings->progress(nullptr, &status);
}

// A descriptor opened around the kernel's cache (O_DIRECT) whose device refuses such a
// transfer (EINVAL: an alignment it does not take) is switched to cached writes, and the
// block is written again. The pass still ends with the flush, so what went through the cache
// reaches the drive before the pass counts as done. True when the descriptor now writes
// through the cache: a block refused while another thread switched it is written again too
// (a cached descriptor's EINVAL only comes back once more).
bool leaveDirectWrites(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_DIRECT) == 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_DIRECT) == 0;
}

// Writes one block, once more when the first attempt fails with EIO (a drive may recover a
// sector on the second try).
ssize_t writeBlock(int descriptor, const uint8_t* data, size_t length) {
  ssize_t written = sys_write(descriptor, data, length);
  if (written < 0 && errno == EINVAL && leaveDirectWrites(descriptor))
    written = sys_write(descriptor, data, length);
  if (written < 0 && errno == EIO) written = sys_write(descriptor, data, length);
  return written;
}

// A positioned writeBlock, for blocks written side by side.
struct WriteResult {
  ssize_t written = 0;
  int error = 0;
};

WriteResult writeBlockAt(int descriptor, const uint8_t* data, size_t length, uint64_t offset) {
  const auto at = static_cast<int64_t>(offset);
  ssize_t written = sys_pwrite_retry(descriptor, data, length, at);
  if (written < 0 && errno == EINVAL && leaveDirectWrites(descriptor))
    written = sys_pwrite_retry(descriptor, data, length, at);
  if (written < 0 && errno == EIO) written = sys_pwrite_retry(descriptor, data, length, at);
  return {written, written < 0 ? errno : 0};
}

// A write on a thread of its own; written on this one when no thread can be had.
std::future<WriteResult> startWrite(int descriptor, const uint8_t* data, size_t length,
                                    uint64_t offset) {
  try {
    return std::async(std::launch::async, writeBlockAt, descriptor, data, length, offset);
  } catch (const std::system_error&) {
    std::promise<WriteResult> done;
    done.set_value(writeBlockAt(descriptor, data, length, offset));
    return done.get_future();
  }
}

// True when the descriptor writes a block device around the kernel's cache (O_DIRECT). A
// descriptor only ever leaves that mode (leaveDirectWrites), so one found in it both before
// and after a pass wrote every block of that pass around the cache.
bool writesDeviceDirectly(int descriptor) {
  struct stat info;
  const int flags = ::fcntl(descriptor, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0 && ::fstat(descriptor, &info) == 0 &&
         S_ISBLK(info.st_mode);
}

constexpr int32_t kMostWritesInFlight = 4;

// One pass with up to inFlight blocks being written at once: block i from buffers[i %
// inFlight], at its place in the pass. Ends with nothing in flight; status.error holds what
// ended it early (cancel requests are left to the caller).
void writePipelined(int descriptor, uint64_t blockCount, uint8_t* const* buffers,
                    int32_t inFlight, ShredStatus& status) {
  ShredSettings* const settings = status.settings;
  const uint32_t blockSize = status.block_size;
  const uint64_t patternLength = static_cast<uint64_t>(blockSize) + settings->tail;
  const uint64_t period = static_cast<uint64_t>(settings->pattern_period);
  struct Block {
    uint64_t index;
    std::future<WriteResult> result;
  };
  std::deque<Block> writing;
  bool ended = false;  // failed, or the device ended
  int32_t refillError = 0;  // reported once the blocks before it were
  // Waits for the oldest block; reports it unless the pass has already ended.
  const auto finishOldest = [&] {
    Block block = std::move(writing.front());
    writing.pop_front();
    const WriteResult result = block.result.get();
    if (ended) return;
    if (result.written < 0) {
      status.error = result.error;
      report(status);
      ended = true;
    } else if (result.written == 0) {
      // The device ended early; at the last block everything that exists was written.
      if (block.index + 1 != blockCount) {
        status.error = EINVAL;
        report(status);
      }
      ended = true;
    } else {
      status.blocks_done = block.index + 1;
      report(status);
    }
  };
  for (uint64_t index = 0; index < blockCount && !ended && shred_cancel.load() == 0; ++index) {
    if (writing.size() == static_cast<size_t>(inFlight)) {
      finishOldest();
      if (ended || shred_cancel.load() != 0) break;
    }
    const bool last = index + 1 == blockCount;
    const size_t length = last ? static_cast<size_t>(patternLength) : blockSize;
    const uint64_t offset = index * blockSize;
    uint8_t* const block = buffers[index % static_cast<uint64_t>(inFlight)] + offset % period;
    if (settings->refill_every_block != 0) {
      const int32_t refill =
          settings->pattern(settings, status.pass, block, static_cast<uint32_t>(length));
      if (refill != 0) {
        refillError = refill;
        break;
      }
    }
    writing.push_back({index, startWrite(descriptor, block, length, offset)});
  }
  while (!writing.empty()) finishOldest();
  if (refillError != 0 && !ended) {
    status.error = refillError;
    report(status);
  }
}

}  // namespace

int shred_device(int descriptor, uint32_t blockSize, uint64_t blockCount,
                 ShredSettings* settings) {
  shred_cancel.store(0);
  if (!settings || !settings->pattern) return EINVAL;
  // A shifted block must stay inside the buffer: the shift is below the period, and the
  // buffer has slack bytes beyond the pattern.
  if (settings->pattern_period < 1 ||
      static_cast<uint64_t>(settings->pattern_period) - 1 > settings->slack)
    return EINVAL;
  const uint64_t patternLength = static_cast<uint64_t>(blockSize) + settings->tail;
  if (patternLength > UINT32_MAX) return EINVAL;

  ShredStatus status{};
  status.block_count = blockCount;
  status.settings = settings;
  status.block_size = blockSize;
  status.passes = settings->passes;

  // Zeroed, so that the slack bytes (which the pattern does not fill) never carry memory of
  // this process onto the drive. Page-aligned, so that a descriptor opened around the
  // kernel's cache (O_DIRECT) takes the blocks as they are.
  const size_t bufferSize = static_cast<size_t>(settings->slack) + patternLength + 1;
  const int32_t inFlight = std::clamp(settings->writes_in_flight, 1, kMostWritesInFlight);
  uint8_t* buffers[kMostWritesInFlight] = {};
  const auto freeBuffers = [&] {
    for (uint8_t* b : buffers)
      if (b) TL::drive_free_aligned(b);
  };
  for (int32_t i = 0; i < inFlight; ++i) {
    buffers[i] = static_cast<uint8_t*>(TL::drive_alloc_aligned(kBufferAlignment, bufferSize));
    if (!buffers[i]) {
      freeBuffers();
      return ENOMEM;
    }
    std::memset(buffers[i], 0, bufferSize);
  }
  uint8_t* const buffer = buffers[0];

  if (settings->file_flag == 0) {
    status.stage = "spath";
    report(status);
  }

  const uint64_t period = static_cast<uint64_t>(settings->pattern_period);
  for (int32_t pass = 1; pass <= settings->passes; ++pass) {
    status.pass = pass;
    status.blocks_done = 0;
    status.stage = settings->file_flag != 0 ? "shredf" : "shred";
    const int32_t patternResult =
        settings->pattern(settings, pass, buffer, static_cast<uint32_t>(patternLength));
    if (patternResult != 0) {
      status.error = patternResult;
      report(status);
      break;
    }
    if (const int error = TL::drive_rewind(descriptor); error != 0) {
      status.error = error;
      report(status);
      break;
    }
    const bool directFromStart = writesDeviceDirectly(descriptor);

    if (inFlight > 1) {
      // Every buffer holds the pass's pattern; refilled blocks are made in their own buffer.
      for (int32_t i = 1; i < inFlight; ++i)
        std::memcpy(buffers[i], buffer, static_cast<size_t>(patternLength));
      writePipelined(descriptor, blockCount, buffers, inFlight, status);
    }

    uint64_t bytesWritten = 0;
    for (uint64_t index = 0; inFlight == 1 && index < blockCount && shred_cancel.load() == 0;
         ++index) {
      const bool last = index + 1 == blockCount;
      const size_t length = last ? static_cast<size_t>(patternLength) : blockSize;
      uint8_t* const block = buffer + bytesWritten % period;
      if (settings->refill_every_block != 0) {
        const int32_t refill =
            settings->pattern(settings, pass, block, static_cast<uint32_t>(length));
        if (refill != 0) {
          status.error = refill;
          report(status);
          break;
        }
      }
      const ssize_t written = writeBlock(descriptor, block, length);
      if (written < 0) {
        status.error = errno;
        report(status);
        break;
      }
      if (written == 0) {
        // The device ended early; at the last block everything that exists was written.
        if (!last) {
          status.error = EINVAL;
          report(status);
        }
        break;
      }
      status.blocks_done = index + 1;
      report(status);
      bytesWritten += static_cast<uint64_t>(written);
    }

    if (shred_cancel.load() != 0) {
      status.error = kShredCancelled;
      break;
    }
    if (status.error != 0) break;
    // The pass is on the drive only once the kernel's cache of it has been written out. A
    // pass whose every block went to a block device around that cache (O_DIRECT) left
    // nothing buffered to flush: each write returned once the device had taken the block.
    // A pass with any block written through the cache is flushed, and so is a file, whose
    // allocation and size stay in the file system's cache even after direct writes.
    const bool nothingCached = directFromStart && writesDeviceDirectly(descriptor);
    if (const int error = nothingCached ? 0 : TL::drive_sync(descriptor); error != 0) {
      status.error = error;
      report(status);
      break;
    }
    status.stage = "sync";
    report(status);
  }

  freeBuffers();
  status.pass = 0;
  return status.error;
}

int32_t shred_zero_pattern(ShredSettings* settings, int32_t pass, uint8_t* buffer,
                           uint32_t length) {
  std::memset(buffer, 0, length);
  return 0;
}

int32_t shred_random_pattern(ShredSettings* settings, int32_t pass, uint8_t* buffer,
                             uint32_t length) {
  randomBytes(buffer, length);
  return 0;
}

namespace {

// xoshiro256**: fast, and good enough that overwritten data shows no structure; its seed
// comes from the kernel.
struct RandomStream {
  uint64_t state[4] = {};
  const ShredSettings* settings = nullptr;
  int32_t pass = 0;

  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    const uint64_t result = rotl(state[1] * 5, 7) * 9;
    const uint64_t t = state[1] << 17;
    state[2] ^= state[0];
    state[3] ^= state[1];
    state[1] ^= state[2];
    state[0] ^= state[3];
    state[2] ^= t;
    state[3] = rotl(state[3], 45);
    return result;
  }
};

}  // namespace

int32_t shred_random_stream_pattern(ShredSettings* settings, int32_t pass, uint8_t* buffer,
                                    uint32_t length) {
  // One stream per thread: erases of several drives run side by side.
  thread_local RandomStream stream;
  if (stream.settings != settings || stream.pass != pass) {
    do {
      if (const int error = TL::drive_kernel_random(stream.state, sizeof stream.state); error != 0)
        return error;
    } while ((stream.state[0] | stream.state[1] | stream.state[2] | stream.state[3]) == 0);
    stream.settings = settings;
    stream.pass = pass;
  }
  uint32_t at = 0;
  for (; at + 8 <= length; at += 8) {
    const uint64_t word = stream.next();
    std::memcpy(buffer + at, &word, 8);
  }
  if (at < length) {
    const uint64_t word = stream.next();
    std::memcpy(buffer + at, &word, length - at);
  }
  return 0;
}

void shred_request_cancel() { shred_cancel.store(1); }
