// The AppleDouble companion: its name beside the file and its bytes.
#include "backend/scan_store/apple_double.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/scan_store/recovered_naming.h"
#include "common/byte_order.h"
#include "common/status.h"

std::string apple_double_name(const std::string& leaf, size_t maxName) {
  const std::string name = std::string(kRecAppleDoublePrefix) + leaf;
  if (leaf.empty() || name.size() > maxName || sanitize_file_name(name.c_str(), maxName) != name) return {};
  return name;
}

int apple_double_write(int fd, const uint8_t* finder, int64_t forkSize, const AppleDoubleForkSource& source,
                       int* writeError) {
  if (writeError) *writeError = 0;
  if (forkSize < 0 || forkSize > INT64_C(0xFFFFFFFF) - 256) return status::kBadArgument;
  const uint16_t entries = forkSize > 0 ? 2 : 1;
  const uint32_t finderOffset = kRecAppleDoubleHeaderSize + entries * kRecAppleDoubleEntrySize;
  const uint32_t forkOffset = finderOffset + kRecFinderInfoSize;
  uint8_t head[kRecAppleDoubleHeaderSize + 2 * kRecAppleDoubleEntrySize + kRecFinderInfoSize] = {};
  write_be32(head, kRecAppleDoubleMagic);
  write_be32(head + 4, kRecAppleDoubleVersion);
  write_be16(head + 24, entries);
  uint8_t* entry = head + kRecAppleDoubleHeaderSize;
  write_be32(entry, kRecAppleDoubleFinderInfo);
  write_be32(entry + 4, finderOffset);
  write_be32(entry + 8, kRecFinderInfoSize);
  if (forkSize > 0) {
    entry += kRecAppleDoubleEntrySize;
    write_be32(entry, kRecAppleDoubleResourceFork);
    write_be32(entry + 4, forkOffset);
    write_be32(entry + 8, static_cast<uint32_t>(forkSize));
  }
  if (finder) std::memcpy(head + finderOffset, finder, kRecFinderInfoSize);

  int64_t written = 0;
  int64_t forkBytes = 0;
  bool tooLong = false;
  const auto put = [&](const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
      const ssize_t n = pwrite(fd, data + done, length - done, written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (writeError) *writeError = n < 0 ? errno : ENOSPC;
        return false;
      }
      done += static_cast<size_t>(n);
      written += n;
    }
    return true;
  };
  if (!put(head, forkOffset)) return status::kShortWrite;
  if (forkSize == 0) return 0;
  bool writeFailed = false;
  // The header names the fork's length: the bytes beyond it are refused, not written.
  const RecoverSink sink = [&](const uint8_t* data, unsigned length) {
    if (static_cast<int64_t>(length) > forkSize - forkBytes) {
      tooLong = true;
      return false;
    }
    if (!put(data, length)) {
      writeFailed = true;
      return false;
    }
    forkBytes += length;
    return true;
  };
  const int rc = source ? source(sink) : status::kFailed;
  if (writeFailed) return status::kShortWrite;
  if (tooLong) return status::kCopyShortRead;
  if (rc != 0) return rc;
  return forkBytes == forkSize ? 0 : status::kCopyShortRead;
}
