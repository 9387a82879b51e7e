#include "backend/scan_store/data_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

bool data_all_zero(const uint8_t* data, size_t length) {
  return length > 0 && data[0] == 0 && std::memcmp(data, data + 1, length - 1) == 0;
}

bool DataWriter::hole(int64_t length) {
  written += length;
  hole_last = true;
  return true;
}

bool DataWriter::write(const uint8_t* data, unsigned length, unsigned zero_step) {
  if (zero_step != 0 && length == zero_step && data_all_zero(data, length)) return hole(length);
  hole_last = false;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(fd, data + done, length - done, written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
    written += n;
  }
  return true;
}

bool DataWriter::end() {
  if (!hole_last) return true;
  if (ftruncate(fd, written) == 0) return true;
  const int refused = errno;
  // A destination that cannot be extended by a size alone gets the zeros written, from the
  // end of what it holds.
  struct stat st {};
  if (refused == ENOSPC || refused == EFBIG || fstat(fd, &st) != 0 || st.st_size > written) {
    error = refused;
    return false;
  }
  const std::vector<uint8_t> zeros(size_t{1} << 16, 0);
  for (int64_t at = st.st_size; at < written;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(written - at, static_cast<int64_t>(zeros.size())));
    const ssize_t k = pwrite(fd, zeros.data(), n, at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      error = k < 0 ? errno : ENOSPC;
      return false;
    }
    at += k;
  }
  hole_last = false;
  return true;
}
