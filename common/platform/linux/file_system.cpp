#include "common/platform/linux/file_system.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace NV::platform {

namespace {

std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // The XDG rules ignore relative values; so do we for every folder variable.
  if (!value || value[0] != '/') return std::string();
  return value;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

} // namespace

bool birthTime(const std::string& path, int64_t* seconds) {
  struct statx stx {};
  if (path.find('\0') != std::string::npos) return false;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0) return false;
  if (!(stx.stx_mask & STATX_BTIME)) return false;
  if (seconds) *seconds = stx.stx_btime.tv_sec;
  return true;
}

std::string homeFolder() {
  std::string home = absoluteEnv("HOME");
  if (!home.empty()) return withoutTrailingSlashes(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::string();
  return withoutTrailingSlashes(found->pw_dir);
}

std::string desktopFolder(const std::string& home) {
  if (home.empty() || home.front() != '/') return std::string();
  const std::string base = withoutTrailingSlashes(home);
  const auto folderAt = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  std::string desktop;
  // The user-dirs file is short; more than this is not a file of that kind.
  constexpr size_t kMaxUserDirs = 16384;
  const int fd = ::open((base + "/.config/user-dirs.dirs").c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      text.resize(kMaxUserDirs);
      const ssize_t got = ::read(fd, text.data(), text.size());
      text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    ::close(fd);
    // Lines of the form XDG_DESKTOP_DIR="$HOME/Desktop"; the last one counts.
    static const std::string kKey = "XDG_DESKTOP_DIR=\"";
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
      const size_t close = line.find('"', start + kKey.size());
      if (close == std::string::npos) continue;
      const std::string value = line.substr(start + kKey.size(), close - start - kKey.size());
      if (value.find('\0') != std::string::npos || value.find('\\') != std::string::npos) continue;
      if (value.rfind("$HOME/", 0) == 0)
        desktop = base + value.substr(5);
      else if (value.size() > 1 && value.front() == '/')
        desktop = value;
      // "$HOME" alone means no desktop folder of its own; anything else is not understood.
      else
        desktop.clear();
    }
  }
  if (desktop.empty()) desktop = base + "/Desktop";
  desktop = withoutTrailingSlashes(desktop);
  return folderAt(desktop) ? desktop : std::string();
}

std::string dataHomeFolder() {
  std::string data = absoluteEnv("XDG_DATA_HOME");
  if (!data.empty()) return withoutTrailingSlashes(data);
  const std::string home = homeFolder();
  if (home.empty()) return std::string();
  return (home == "/" ? std::string() : home) + "/.local/share";
}

std::string tempFolder() {
  std::string temp = absoluteEnv("TMPDIR");
  if (!temp.empty()) return withoutTrailingSlashes(temp);
  return "/tmp";
}

std::string mountPointOf(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::string();
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::string();
  std::string current = resolved;
  std::free(resolved);
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0) return std::string();
  const dev_t device = st.st_dev;
  while (current != "/") {
    const size_t slash = current.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : current.substr(0, slash);
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != device) break;
    current = parent;
  }
  return current;
}

} // namespace NV::platform
