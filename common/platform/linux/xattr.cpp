#include "common/platform/linux/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace NV::xattr {

namespace {

// Names and paths go to the kernel as C strings: an embedded NUL would silently name
// something else, so such text is refused.
bool usable(const std::string& text) {
  return !text.empty() && text.find('\0') == std::string::npos;
}

std::string userName(const std::string& name) {
  return "user." + name;
}

// A size query followed by the read can race with a writer that grows the value; a few
// retries settle it, and a value that keeps growing is reported as ERANGE.
constexpr int kAttempts = 4;

} // namespace

int get(const std::string& path, const std::string& name, NV::Buffer& value) {
  value.resize(0);
  if (!usable(path) || !usable(name)) return EINVAL;
  const std::string full = userName(name);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const ssize_t size = ::getxattr(path.c_str(), full.c_str(), nullptr, 0);
    if (size < 0) return errno;
    if (size == 0) return 0;
    value.resize(static_cast<size_t>(size));
    const ssize_t got = ::getxattr(path.c_str(), full.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return 0;
    }
    value.resize(0);
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

int set(const std::string& path, const std::string& name, const void* data, size_t size) {
  if (!usable(path) || !usable(name) || (!data && size != 0)) return EINVAL;
  const std::string full = userName(name);
  if (::lsetxattr(path.c_str(), full.c_str(), data, size, 0) != 0) return errno;
  return 0;
}

int set(int fd, const std::string& name, const void* data, size_t size) {
  if (fd < 0 || !usable(name) || (!data && size != 0)) return EINVAL;
  const std::string full = userName(name);
  if (::fsetxattr(fd, full.c_str(), data, size, 0) != 0) return errno;
  return 0;
}

int list(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  if (!usable(path)) return EINVAL;
  std::string raw;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kAttempts) return ERANGE;
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno;
    if (size == 0) return 0;
    raw.assign(static_cast<size_t>(size), '\0');
    const ssize_t got = ::listxattr(path.c_str(), raw.data(), raw.size());
    if (got >= 0) {
      raw.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return errno;
  }
  // The kernel's list is NUL-terminated names one after the other; a last name without its
  // terminator is still taken.
  static const std::string prefix = "user.";
  size_t start = 0;
  while (start < raw.size()) {
    size_t stop = raw.find('\0', start);
    if (stop == std::string::npos) stop = raw.size();
    if (stop - start > prefix.size() && raw.compare(start, prefix.size(), prefix) == 0)
      names.emplace_back(raw, start + prefix.size(), stop - start - prefix.size());
    start = stop + 1;
  }
  return 0;
}

int remove(const std::string& path, const std::string& name) {
  if (!usable(path) || !usable(name)) return EINVAL;
  const std::string full = userName(name);
  if (::lremovexattr(path.c_str(), full.c_str()) != 0) return errno;
  return 0;
}

} // namespace NV::xattr
