#include "backend/drive_ops/secure_overwrite.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backend/drive_ops/drive_system.h"
#include "common/files.h"
#include "common/posix_shims.h"

std::atomic<int> shred_cancel{0};

namespace {

constexpr size_t kBufferAlignment = 4096;

void report(ShredStatus& status) {
  if (status.settings->progress) status.settings->progress(nullptr, &status);
}

// Writes one block, once more when the first attempt fails with EIO (a drive may recover a
// sector on the second try).
ssize_t writeBlock(int descriptor, const uint8_t* data, size_t length) {
  ssize_t written = sys_write(descriptor, data, length);
  if (written < 0 && errno == EIO) written = sys_write(descriptor, data, length);
  return written;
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
  auto* buffer = static_cast<uint8_t*>(TL::drive_alloc_aligned(kBufferAlignment, bufferSize));
  if (!buffer) return ENOMEM;
  std::memset(buffer, 0, bufferSize);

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

    uint64_t bytesWritten = 0;
    for (uint64_t index = 0; index < blockCount && shred_cancel.load() == 0; ++index) {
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
    // The pass is on the drive only once the kernel's cache of it has been written out.
    if (const int error = TL::drive_sync(descriptor); error != 0) {
      status.error = error;
      report(status);
      break;
    }
    status.stage = "sync";
    report(status);
  }

  TL::drive_free_aligned(buffer);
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
