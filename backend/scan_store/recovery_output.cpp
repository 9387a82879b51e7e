// The destination side of every recovery: names, folders, files, links, replacement, free
// space, attributes and companions.
#include "backend/scan_store/recovery_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utf8.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/log_file.h"
#include "common/platform/linux/xattr.h"
#include "common/status.h"
#include "common/text_encoding.h"

using engine_error::kRecErrCopyFork;
using engine_error::kRecErrCreateFile;
using engine_error::kRecErrMkdir;

namespace {

constexpr char kSeparator = '/';
constexpr int kMaxCollisionSuffix = 4998;
// Levels below a "-NN" folder looked through before it is taken for an earlier recovery's.
constexpr int kMaxFolderDepth = 256;

// A name that stays inside its folder: not empty, ".", ".." and without a separator.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find(kSeparator) == std::string::npos;
}

// Places name after the separator at path->length. False when it does not fit whole into
// the 4096 usable characters (a cut name could turn into another, even "..").
bool placeName(recover_path* path, const std::string& name) {
  const int32_t start = path->length == 0 ? 0 : path->length + 1;
  if (start + static_cast<int64_t>(name.size()) > recover_path::kMaxPath) return false;
  std::memcpy(path->text + start, name.data(), name.size());
  path->text[start + name.size()] = '\0';
  return true;
}

// Whether anything (a link too) has the name leaf in the folder dirFd.
bool somethingAt(int dirFd, const std::string& leaf) {
  struct stat st {};
  return fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A 64-bit mix of x (the finalizer of splitmix64).
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The digest of a folder by its device and inode.
uint64_t inodeDigest(const struct stat& folder) {
  return mix(mix(static_cast<uint64_t>(folder.st_dev)) ^ static_cast<uint64_t>(folder.st_ino));
}

// Whether the plain file `existing` in the folder dirFd holds exactly the bytes of `made`
// there. Neither is followed through a link.
bool sameBytes(int dirFd, const std::string& existing, const std::string& made) {
  const int a = openat(dirFd, existing.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (a < 0) return false;
  const int b = openat(dirFd, made.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool same = false;
  struct stat sa {}, sb {};
  if (b >= 0 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
      sa.st_size == sb.st_size) {
    std::vector<char> x(1 << 16), y(1 << 16);
    same = true;
    for (off_t at = 0; same && at < sa.st_size;) {
      const ssize_t n = pread(a, x.data(), x.size(), at);
      const ssize_t m = n > 0 ? pread(b, y.data(), static_cast<size_t>(n), at) : -1;
      same = n > 0 && m == n && std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
      at += n > 0 ? n : 0;
    }
  }
  ::close(a);
  if (b >= 0) ::close(b);
  return same;
}

// The folder name with the suffix "-NN" (a folder's name has no extension), the name cut at a
// character boundary so that it stays within the longest name a folder takes.
std::string folderVariant(const std::string& name, int n) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%02d", n);
  std::string stem = name;
  const size_t room = static_cast<size_t>(RecoveryOutput::kMaxNameBytes) - std::strlen(suffix);
  if (stem.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + suffix;
}

// The mark of a copy being written, and of a file it replaces while it takes that file's
// name: what a recovery that did not end leaves behind.
constexpr const char* kPartSuffix = ".part";
constexpr const char* kAsideSuffix = ".old";

// A fresh name for something made beside its final name: ".tessaril-<pid>-<n><suffix>". Short
// whatever the final name's length, so that it fits every folder the final name fits.
std::string temporaryName(const char* suffix) {
  static std::atomic<unsigned> serial{0};
  char name[64];
  std::snprintf(name, sizeof name, ".tessaril-%ld-%u%s", static_cast<long>(getpid()), serial.fetch_add(1), suffix);
  return name;
}

// Whether name is one a recovery gives what it makes beside a final name (temporaryName's,
// or a probe's under such a prefix), by a process other than this one that no longer runs:
// what a recovery killed part way left behind. A process that runs still (another recovery
// into the same folder) keeps its own.
bool leftBehind(const char* name) {
  static constexpr char kPrefix[] = ".tessaril-";
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* at = name + sizeof kPrefix - 1;
  const char* pidEnd = at;
  while (std::isdigit(static_cast<unsigned char>(*pidEnd))) ++pidEnd;
  const char* serialEnd = pidEnd + 1;
  while (std::isdigit(static_cast<unsigned char>(*serialEnd))) ++serialEnd;
  if (pidEnd == at || pidEnd - at > 9 || *pidEnd != '-' || serialEnd == pidEnd + 1) return false;
  const std::string tail = serialEnd;
  if (tail != kPartSuffix && tail != kAsideSuffix && tail != ".link" && tail != ".probe" &&
      (tail.size() < 2 || tail[0] != '-'))
    return false;
  const auto pid = static_cast<pid_t>(std::strtol(at, nullptr, 10));
  if (pid <= 0 || pid == getpid()) return false;
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// Makes something beside its final name through make (which answers -1 with errno, or a
// value from 0 up), under the first fresh temporary name that is free: make's answer with
// the name in *name, or -1 with errno.
int makeBeside(const char* suffix, const std::function<int(const char* name)>& make, std::string* name) {
  int rc = -1;
  for (int attempt = 0; attempt < 100 && rc < 0; ++attempt) {
    *name = temporaryName(suffix);
    rc = make(name->c_str());
    if (rc < 0 && errno != EEXIST) break;
  }
  return rc;
}

// Whether the folder dirFd finds a probe file under another spelling: names() gives a fresh
// pair (the probe's name, the spelling it is looked up under), the probe is made under the
// first, looked up under the second and removed again. A probe that cannot be made
// (read-only, full, not ours, the name too long) counts as found: compared that way, a name
// at worst takes a "-NN" it did not need, never another output's place.
bool probeFoundAs(int dirFd, const std::function<std::pair<std::string, std::string>()>& names) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto [probe, other] = names();
    if (somethingAt(dirFd, other)) continue;
    const int fd = openat(dirFd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return true;
    }
    ::close(fd);
    const bool found = somethingAt(dirFd, other);
    unlinkat(dirFd, probe.c_str(), 0);
    return found;
  }
  return true;
}

// Whether the folder dirFd takes a name and its case variants as one, asked of the folder
// itself, whatever file system it is on (ext4 answers per folder).
bool foldsCase(int dirFd) {
  return probeFoundAs(dirFd, [] {
    const std::string name = temporaryName(".probe");
    std::string other = name;
    for (char& c : other)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return std::make_pair(name, other);
  });
}

// The name with its ASCII letters lowered: what every folder that folds case takes as one.
std::string asciiLower(const std::string& name) {
  std::string lowered = name;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

// Whether the folder dirFd takes a and b as one name, asked with a probe under a fresh prefix.
bool sameName(int dirFd, const std::string& a, const std::string& b) {
  return probeFoundAs(dirFd, [&] {
    const std::string prefix = temporaryName("-");
    return std::make_pair(prefix + a, prefix + b);
  });
}

// Renames the finished temporary over leaf in the folder dirFd; one that cannot take the
// name is removed. 0, or -1 with errno.
int renameOver(int dirFd, const std::string& temporary, const std::string& leaf) {
  if (renameat(dirFd, temporary.c_str(), dirFd, leaf.c_str()) == 0) return 0;
  const int error = errno;
  unlinkat(dirFd, temporary.c_str(), 0);
  errno = error;
  return -1;
}

// Renames temporary over leaf, a plain file, in the folder dirFd: 0, or -1 with errno. Some
// file systems (ntfs-3g) move the file they rename over aside under its name plus a suffix,
// which a name near the longest a folder takes has no room for: the file is left behind
// under a cut name. Such a name's file is moved aside under a short name first, the copy
// takes the name where nothing is, and the old file goes; one that cannot be moved aside
// stays as it was.
int replaceWith(int dirFd, const std::string& temporary, const std::string& leaf) {
  constexpr size_t kSuffixRoom = 32;
  if (leaf.size() + kSuffixRoom <= static_cast<size_t>(RecoveryOutput::kMaxNameBytes))
    return renameat(dirFd, temporary.c_str(), dirFd, leaf.c_str()) == 0 ? 0 : -1;
  std::string aside;
  if (makeBeside(kAsideSuffix, [&](const char* name) { return rename_no_replace(dirFd, leaf.c_str(), name); },
                 &aside) != 0) {
    if (errno != ENOENT) return -1;
    aside.clear();  // gone meanwhile: nothing to move aside
  }
  if (rename_no_replace(dirFd, temporary.c_str(), leaf.c_str()) != 0) {
    const int error = errno;
    if (!aside.empty()) rename_no_replace(dirFd, aside.c_str(), leaf.c_str());
    errno = error;
    return -1;
  }
  if (!aside.empty()) unlinkat(dirFd, aside.c_str(), 0);
  return 0;
}

// Renames the finished temporary to leaf in the folder dirFd, a name found free: never over
// anything that appeared there meanwhile, and one that cannot take the name is removed. 0, or
// -1 with errno.
int placeNew(int dirFd, const std::string& temporary, const std::string& leaf) {
  if (rename_no_replace(dirFd, temporary.c_str(), leaf.c_str()) == 0) return 0;
  const int error = errno;
  unlinkat(dirFd, temporary.c_str(), 0);
  errno = error;
  return -1;
}

// Writes the bytes written through fd out to the disk, and waits for them, before the file
// takes its name, so that a power cut cannot leave the name with bytes missing: with their
// blocks allocated and written, the journal commits the rename only after them (ext4's
// ordered data), and its commit flushes the drive's cache. Without a commit and a cache flush
// per file as fdatasync has (which made a recovery of many small files many times slower).
// An empty file has nothing to wait for; a file system without such a step (FUSE ones have
// passed the bytes on already) is taken at its word.
bool onDisk(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size == 0) return true;
  constexpr unsigned kWriteAndWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  return sync_file_range(fd, 0, 0, kWriteAndWait) == 0 || errno == EINVAL || errno == ESPIPE || errno == ENOSYS ||
         errno == EOPNOTSUPP;
}

// The path an absolute path has from the root of the file system that holds it, through the
// visible mount that holds it (a bind mount of a folder adds that folder); empty when no mount
// does.
std::string pathInFileSystem(const std::vector<NV::platform::MountEntry>& mounts, const std::string& path) {
  const std::string point = NV::platform::mountPointOf(mounts, path);
  if (point.empty()) return {};
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->mountPoint != point) continue;
    std::string root = it->root;
    while (!root.empty() && root.back() == '/') root.pop_back();
    const std::string below = point == "/" ? path : path.substr(point.size());
    return root + (below.empty() || below[0] != '/' ? "/" : "") + below;
  }
  return {};
}

}  // namespace

void RecoveryOutput::begin(const RecoverSettings& request, Media* source) {
  base_ = request.base.bytes();
  forget_space();
  full_ = false;
  failures_ = request.failures;
  made_.clear();
  held_.clear();
  made_exact_.clear();
  spellings_.clear();
  same_.clear();
  redirected_.clear();
  folds_.clear();
  folders_.clear();
  swept_.clear();
  have_user_ = NV::platform::invoking_user(&user_);
  sources_ = media_source_files(source);
  mounts_ = NV::platform::readMountTable();
  source_places_.clear();
  for (const MediaFileIdentity& file : sources_) {
    if (file.path.empty() || file.path[0] != '/') continue;
    const std::string place = pathInFileSystem(mounts_, file.path);
    if (!place.empty()) source_places_.push_back({file.device, place});
  }
}

void RecoveryOutput::report_() {
  if (!before_report) return;
  const int error = errno;
  before_report();
  errno = error;
}

bool RecoveryOutput::folds_case_(int parent, uint64_t folder) const {
  const auto known = folds_.find(folder);
  if (known != folds_.end()) return known->second;
  const int error = errno;
  const bool folds = foldsCase(parent);
  errno = error;
  folds_.emplace(folder, folds);
  return folds;
}

bool RecoveryOutput::folder_digest_(int dirFd, uint64_t* digest) const {
  struct stat folder {};
  if (fstat(dirFd, &folder) != 0) return false;
  // A folder this recovery made or opened by name is known by the path that names it, whatever
  // inode number the destination gives it under this spelling; any other (the walk's own
  // folder) by its device and inode. The descriptor must still be that folder.
  const auto known = folders_.find(dirFd);
  if (known != folders_.end() && known->second.device == static_cast<uint64_t>(folder.st_dev) &&
      known->second.inode == static_cast<uint64_t>(folder.st_ino)) {
    *digest = known->second.digest;
    return true;
  }
  *digest = inodeDigest(folder);
  return true;
}

bool RecoveryOutput::digest_(int parent, const std::string& leaf, uint64_t* digest) const {
  uint64_t folder = 0;
  if (!folder_digest_(parent, &folder)) return false;
  *digest = mix(folder ^ std::hash<std::string>{}(folds_case_(parent, folder) ? fold_name_case(leaf) : leaf));
  return true;
}

std::string RecoveryOutput::key_(int parent, const std::string& leaf) const {
  uint64_t folder = 0;
  // A folder that cannot be asked is taken as one that folds, as a probe that fails is.
  return !folder_digest_(parent, &folder) || folds_case_(parent, folder) ? fold_name_case(leaf) : leaf;
}

bool RecoveryOutput::same_name_(int parent, uint64_t folder, const std::string& a, const std::string& b) const {
  const std::hash<std::string> hash;
  const uint64_t ha = hash(a), hb = hash(b);
  const uint64_t pair = mix(folder ^ mix(std::min(ha, hb)) ^ mix(mix(std::max(ha, hb))));
  const auto known = same_.find(pair);
  if (known != same_.end()) return known->second;
  const int error = errno;
  const bool same = sameName(parent, a, b);
  errno = error;
  same_.emplace(pair, same);
  return same;
}

bool RecoveryOutput::made_as_(int parent, uint64_t folder, uint64_t digest, const std::string& leaf,
                              std::string* spelling) const {
  const std::hash<std::string> hash;
  const std::string lowered = asciiLower(leaf);
  if (made_exact_.count(mix(folder ^ hash(lowered))) != 0) {
    *spelling = lowered;
    return true;
  }
  // Only outputs the folder may tell apart from this name have its key: the folder is asked.
  // An output whose key is its own spelling (ASCII case aside) is that key's spelling.
  const std::string folded = fold_name_case(leaf);
  if (made_exact_.count(mix(folder ^ hash(folded))) != 0 && same_name_(parent, folder, leaf, folded)) {
    *spelling = folded;
    return true;
  }
  const auto spelled = spellings_.find(digest);
  if (spelled != spellings_.end())
    for (const std::string& other : spelled->second)
      if (same_name_(parent, folder, leaf, other)) {
        *spelling = asciiLower(other);
        return true;
      }
  return false;
}

bool RecoveryOutput::claimed_(int parent, const std::string& leaf) const {
  // Something must be there still: in a folder that folds case, under any case of the name.
  uint64_t digest = 0;
  if (!digest_(parent, leaf, &digest)) return false;
  if (held_.count(digest) != 0) return true;
  if (made_.count(digest) == 0 || !somethingAt(parent, leaf)) return false;
  uint64_t folder = 0;
  if (!folder_digest_(parent, &folder) || !folds_case_(parent, folder)) return true;
  std::string spelling;
  return made_as_(parent, folder, digest, leaf, &spelling);
}

std::string RecoveryOutput::output_key_(int parent, const std::string& leaf) const {
  uint64_t folder = 0, digest = 0;
  if (!folder_digest_(parent, &folder) || !digest_(parent, leaf, &digest)) return fold_name_case(leaf);
  if (!folds_case_(parent, folder)) return leaf;
  std::string spelling;
  if (made_.count(digest) != 0 && made_as_(parent, folder, digest, leaf, &spelling)) return spelling;
  return asciiLower(leaf);
}

void RecoveryOutput::hold_name(int parent, const std::string& leaf) {
  uint64_t digest = 0;
  if (digest_(parent, leaf, &digest)) held_.insert(digest);
}

void RecoveryOutput::claim_(int parent, const std::string& leaf) {
  uint64_t digest = 0;
  if (!digest_(parent, leaf, &digest)) return;
  made_.insert(digest);
  uint64_t folder = 0;
  if (!folder_digest_(parent, &folder) || !folds_case_(parent, folder)) return;
  const std::string lowered = asciiLower(leaf);
  if (!made_exact_.insert(mix(folder ^ std::hash<std::string>{}(lowered))).second) return;
  if (fold_name_case(leaf) != lowered) spellings_[digest].push_back(leaf);
}

bool RecoveryOutput::wanted_(int parent, const std::string& leaf) {
  if (!items_known_) {
    items_known_ = true;
    items_.clear();
    std::vector<std::string> names;
    if (folder_items) folder_items(&names);
    uint64_t folder = 0;
    const bool folds = !folder_digest_(parent, &folder) || folds_case_(parent, folder);
    // Placed as name_file places a file's name and make_folder a folder's.
    for (std::string& name : names) {
      if (name.size() > static_cast<size_t>(kMaxStorageNameBytes)) name.resize(kMaxStorageNameBytes);
      const std::string placed = sanitize_file_name(name.c_str(), kMaxNameBytes);
      items_.insert(folds ? fold_name_case(placed) : placed);
    }
  }
  return items_.count(key_(parent, leaf)) != 0;
}

void RecoveryOutput::forget_space() {
  space_.folder = -1;
  items_known_ = false;
  items_.clear();
}

bool RecoveryOutput::is_source_(const struct stat& st, int parent, const std::string& leaf, const char* path) {
  const MediaFileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}};
  bool source = std::find(sources_.begin(), sources_.end(), id) != sources_.end();
  if (!source) {
    // A file system may give one file another inode number under each spelling of its name
    // (exfat-fuse does): the path the name resolves to is compared too, as the folder
    // compares names. A folder that folds case is compared folded all along the path, which
    // at worst keeps a file from replacing one it could have.
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(parent);
    const ssize_t n = readlink(link.c_str(), buffer, PATH_MAX);
    if (n > 0 && buffer[0] == '/') {
      std::string resolved(buffer, static_cast<size_t>(n));
      if (resolved != "/") resolved += '/';
      resolved += leaf;
      uint64_t folder = 0;
      const bool folds = !folder_digest_(parent, &folder) || folds_case_(parent, folder);
      const std::string key = folds ? fold_name_case(resolved) : resolved;
      for (const MediaFileIdentity& file : sources_) {
        if (file.path.empty()) continue;
        if ((folds ? fold_name_case(file.path) : file.path) == key) source = true;
      }
      // Another mount of the same file system (a bind mount of one of its folders) reaches
      // the file under another path: its place in the file system is compared, on the same
      // device.
      std::string place;
      for (const SourcePlace& file : source_places_) {
        if (source || file.device != static_cast<uint64_t>(st.st_dev)) continue;
        if (place.empty()) place = pathInFileSystem(mounts_, resolved);
        if (!place.empty() && (folds ? fold_name_case(file.path) == fold_name_case(place) : file.path == place))
          source = true;
      }
    }
  }
  if (!source) return false;
  report_();
  // Replacing it would destroy what is being recovered from: the file is left out instead.
  log_error("recover_file: Not replacing \"%s\": it is the source being recovered", log_name(path).c_str());
  errno = EBUSY;
  add_error_errno(kRecErrCreateFile);
  return true;
}

// ---- Folders ----

int RecoveryOutput::make_folder(recover_path* path, int parent, const std::string& name, int* fdOut,
                                bool* createdOut, const std::function<void(std::vector<PlannedItem>* items)>& items) {
  *fdOut = -1;
  if (createdOut) *createdOut = false;
  if (!isPlainName(name) || !placeName(path, name)) {
    report_();
    errno = ENAMETOOLONG;
    log_error("Can't mkdir \"%s\": %s", log_name(path->text).c_str(), errno_text(errno).c_str());
    add_error_errno(kRecErrMkdir);
    return status::kFailed;
  }
  std::string placed = name;
  bool created = mkdirat(parent, placed.c_str(), 0777) == 0;
  if (!created && errno != EEXIST) {
    report_();
    log_error("Can't mkdir \"%s\": %s", log_name(path->text).c_str(), errno_text(errno).c_str());
    add_error_errno(kRecErrMkdir);
    return status::kFailed;
  }
  // An existing folder is used as it is (files are merged into it); a link is never entered.
  int fd = openat(parent, placed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && !created && (errno == ENOTDIR || errno == ELOOP)) {
    // A file (or a link) of that name is in the way. It is not the recovery's to move: the
    // folder is made under the first free "NAME-NN", whatever the existing-file choice.
    const std::string wayName = path->text;
    int error = EEXIST;
    // A folder of this name met before in this folder (or one the destination takes as the
    // same name) was given a free name already: its files merge there again.
    uint64_t way = 0;
    const bool known = digest_(parent, name, &way);
    const auto earlier = known ? redirected_.find(way) : redirected_.end();
    if (earlier != redirected_.end() && placeName(path, earlier->second)) {
      fd = openat(parent, earlier->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) placed = earlier->second;
    }
    for (int n = 1; fd < 0 && n <= kMaxCollisionSuffix; ++n) {
      const std::string candidate = folderVariant(name, n);
      if (!placeName(path, candidate)) {
        error = ENAMETOOLONG;
        break;
      }
      if (claimed_(parent, candidate) || wanted_(parent, candidate)) continue;
      if (somethingAt(parent, candidate)) {
        // An earlier recovery's folder of this name takes the files again; anything else
        // there (a folder of the user's, a file, a link) is passed.
        if (!items) continue;
        const int earlierFd = openat(parent, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (earlierFd < 0) continue;
        if (!holds_only_(parent, earlierFd, items)) {
          ::close(earlierFd);
          continue;
        }
        fd = earlierFd;
        placed = candidate;
        break;
      }
      if (mkdirat(parent, candidate.c_str(), 0777) != 0) {
        if (errno == EEXIST) continue;
        error = errno;
        break;
      }
      created = true;
      placed = candidate;
      fd = openat(parent, placed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) error = errno;
      break;
    }
    if (fd >= 0) {
      if (known) redirected_[way] = placed;
      log_warning("%s: \"%s\" is not a folder; the folder is recovered as \"%s\"", "recover_folder",
                  log_name(wayName).c_str(), log_name(path->text).c_str());
    } else {
      placeName(path, name);
      errno = error;
    }
  }
  if (fd < 0) {
    report_();
    log_error("Can't mkdir \"%s\": %s", log_name(path->text).c_str(), errno_text(errno).c_str());
    add_error_errno(kRecErrMkdir);
    return status::kFailed;
  }
  if (!created) sweep_leftovers_(fd);
  if (created && !NV::platform::give_to_user(fd, have_user_ ? &user_ : nullptr)) {
    report_();
    log_warning("%s: Can't change the owner of \"%s\": %s", "recover_folder", log_name(path->text).c_str(),
                errno_text(errno).c_str());
  }
  // Known from now on by its parent and its name as the parent compares names: two folders of
  // the source that the destination takes as one (Docs and docs where names fold) share their
  // reservations, even where it gives that folder another inode number under each spelling;
  // two it keeps apart (Straße and STRASSE on exFAT) do not. Asked before the name is claimed,
  // so that an earlier output of the same name gives the key.
  const std::string folderKey = output_key_(parent, placed);
  // Files are merged into it, never into a file of this recovery's put in its place.
  claim_(parent, placed);
  uint64_t parentDigest = 0;
  struct stat made {};
  if (folder_digest_(parent, &parentDigest) && fstat(fd, &made) == 0)
    folders_[fd] = {static_cast<uint64_t>(made.st_dev), static_cast<uint64_t>(made.st_ino),
                    mix(parentDigest ^ mix(std::hash<std::string>{}(folderKey)))};
  *fdOut = fd;
  if (createdOut) *createdOut = created;
  return 0;
}

void RecoveryOutput::sweep_leftovers_(int dirFd) {
  struct stat folder {};
  if (fstat(dirFd, &folder) != 0 || !swept_.insert(inodeDigest(folder)).second) return;
  const int error = errno;
  const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) ::close(listFd);
    errno = error;
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(dir))
    if (leftBehind(entry->d_name)) leftovers.push_back(entry->d_name);
  closedir(dir);
  // Only a plain file or a link is the recovery's; it never held more than a copy of what the
  // source holds, which this recovery writes again.
  for (const std::string& name : leftovers) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      continue;
    if (unlinkat(dirFd, name.c_str(), 0) == 0)
      log_info("%s: Removed \"%s\", left by a recovery that did not end", "recover_folder", log_name(name).c_str());
  }
  errno = error;
}

bool RecoveryOutput::holds_only_(int parent, int dirFd,
                                 const std::function<void(std::vector<PlannedItem>* items)>& items) const {
  return holds_only_recovered(dirFd, items, [this, parent](const std::string& name) { return key_(parent, name); });
}

bool holds_only_recovered(int dirFd, const std::function<void(std::vector<PlannedItem>* items)>& items,
                          const std::function<std::string(const std::string& name)>& key, int depth) {
  // Deeper than any walk goes: not known to be the recovery's.
  if (depth > kMaxFolderDepth) return false;
  const int kMaxStorageNameBytes = RecoveryOutput::kMaxStorageNameBytes;
  const int kMaxNameBytes = RecoveryOutput::kMaxNameBytes;
  const auto key_ = [&key](int, const std::string& name) { return key(name); };
  const int parent = dirFd;
  std::vector<PlannedItem> planned;
  items(&planned);
  // The items by the name the recovery gives them, as the folder compares names (case
  // variants share one).
  std::unordered_multimap<std::string, const PlannedItem*> byKey;
  for (PlannedItem& item : planned) {
    if (item.name.size() > static_cast<size_t>(kMaxStorageNameBytes)) item.name.resize(kMaxStorageNameBytes);
    byKey.emplace(key_(parent, sanitize_file_name(item.name.c_str(), kMaxNameBytes)), &item);
  }
  // The name an entry was made from: a companion's "._" and a stream file's ":STREAM" (or its
  // escape "#3A") are taken off, then a "-NN" and " (incomplete)" before the extension.
  const auto origin = [](std::string entry) {
    if (entry.rfind(kRecAppleDoublePrefix, 0) == 0) entry.erase(0, std::strlen(kRecAppleDoublePrefix));
    for (const char* mark : {":", "#3A"}) {
      const size_t at = entry.find(mark);
      if (at != std::string::npos && at > 0) entry.resize(at);
    }
    const size_t dot = entry.rfind('.');
    const bool hasExt = dot != std::string::npos && dot > 0;
    std::string stem = hasExt ? entry.substr(0, dot) : entry;
    const std::string ext = hasExt ? entry.substr(dot) : std::string();
    size_t digits = 0;
    while (digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[stem.size() - 1 - digits]))) ++digits;
    if (digits >= 2 && digits < stem.size() && stem[stem.size() - 1 - digits] == '-') stem.resize(stem.size() - 1 - digits);
    const std::string incomplete = " (incomplete)";
    if (stem.size() > incomplete.size() && stem.compare(stem.size() - incomplete.size(), incomplete.size(), incomplete) == 0)
      stem.resize(stem.size() - incomplete.size());
    return stem + ext;
  };
  // A folder entry is the recovery's when what it holds is, all the way down.
  const auto folderIsOnly = [&](const std::string& entry, const PlannedItem& item) {
    if (!item.folder || !item.items) return false;
    const int subFd = openat(dirFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (subFd < 0) return false;
    const bool only = holds_only_recovered(subFd, item.items, key, depth + 1);
    ::close(subFd);
    return only;
  };
  // A file under an item's own name is the recovery's when it has the size and the date the
  // recovery gives that item (a date within the two seconds some file systems round to).
  const auto fileIsItems = [&](const struct stat& st, const PlannedItem& item) {
    if (item.folder) return false;
    if (!S_ISREG(st.st_mode)) return S_ISLNK(st.st_mode);
    if (item.size >= 0 && static_cast<int64_t>(st.st_size) != item.size) return false;
    return item.mtime <= 0 || std::llabs(static_cast<long long>(st.st_mtime) - item.mtime) <= 2;
  };
  const int listFd = dup(dirFd);
  if (listFd < 0) return false;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return false;
  }
  bool only = true;
  errno = 0;
  while (only) {
    const dirent* entry = readdir(dir);
    if (!entry) {
      only = errno == 0;
      break;
    }
    const std::string entryName = entry->d_name;
    if (entryName == "." || entryName == ".." || leftBehind(entryName.c_str())) continue;
    struct stat st {};
    if (fstatat(dirFd, entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      only = false;
      break;
    }
    const bool isFolder = S_ISDIR(st.st_mode);
    only = false;
    // Under an item's own name: that item, as the recovery makes it.
    const auto own = byKey.equal_range(key_(parent, entryName));
    for (auto it = own.first; !only && it != own.second; ++it)
      only = isFolder ? folderIsOnly(entryName, *it->second) : fileIsItems(st, *it->second);
    if (only) continue;
    // Under a name the recovery derives from an item's: a folder still holds only what goes
    // into that item; a file (a "-NN" copy, a partial copy, a companion, a stream's file) is
    // taken by its name.
    const std::string from = origin(entryName);
    if (from == entryName) break;
    const auto derived = byKey.equal_range(key_(parent, from));
    for (auto it = derived.first; !only && it != derived.second; ++it)
      only = isFolder ? folderIsOnly(entryName, *it->second) : (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
  }
  closedir(dir);
  return only;
}

// ---- Files ----

int RecoveryOutput::name_file(recover_path* path, int parent, const char* name, bool keyNames, int behaviour,
                              RecoveryTarget* target) {
  // A folder path that fills the buffer leaves no room for a name: refused, not cut.
  if (path->length <= 0 || path->length > recover_path::kMaxPath - 4) {
    report_();
    errno = ENAMETOOLONG;
    log_error("recover_file: Can't open \"%s\": %s", log_name(path->text).c_str(), errno_text(errno).c_str());
    add_error_errno(kRecErrCreateFile);
    return status::kFailed;
  }
  char nameBuffer[kMaxStorageNameBytes + 1] = {};
  const char* placed = nullptr;
  int rc = get_recover_filename(path, keyNames, behaviour, name, nameBuffer, sizeof nameBuffer, &placed);
  if (rc != 0) return rc;
  const auto leafOf = [path](const char* text) { return std::string(text + path->length + 1); };
  bool chosen = false;
  if (claimed_(parent, leafOf(path->text))) {
    // Another output of this recovery has the name (two found files with one name under the
    // name rules): whatever the existing-file choice, this one takes a "-NN" name past the
    // outputs and the names of the folder's items. Such a name is the recovery's choice, not
    // the file's own: overwrite and skip never apply to it. Renaming, it must be free now;
    // otherwise it is settled once the copy is complete (place_chosen_), where a file
    // already there is left as it is and only one with these very bytes stands for the copy.
    chosen = true;
    rc = get_free_recover_filename(path, name, nameBuffer, sizeof nameBuffer, [&](const char* text) {
      const std::string candidate = leafOf(text);
      return claimed_(parent, candidate) || wanted_(parent, candidate) ||
             (behaviour == kRecoverExistingRename && somethingAt(parent, candidate));
    });
    if (rc != 0) return rc;
  }
  const char* text = path->text;
  const size_t textLength = strnlen(text, recover_path::kTextSize);
  if (!utf8::is_valid(text, text + textLength)) {
    report_();
    log_error("recover_file: File path isn't UTF8 \"%s\"", log_name(text).c_str());
    return status::kFailed;
  }
  const std::string leaf = leafOf(text);
  // The name must have been placed whole: a name cut at the end of the buffer is another
  // name, possibly "." or "..".
  if (textLength >= static_cast<size_t>(recover_path::kMaxPath) || !isPlainName(leaf)) {
    report_();
    errno = ENAMETOOLONG;
    log_error("recover_file: Can't open \"%s\": %s", log_name(text).c_str(), errno_text(errno).c_str());
    add_error_errno(kRecErrCreateFile);
    return status::kFailed;
  }
  target->parent = parent;
  target->text.assign(text, textLength);
  target->leaf = leaf;
  // A free name was chosen for a new file: it is created there, and must still be free.
  // Every other name may hold a file already, which is then replaced, never written through.
  target->replace = !(behaviour == kRecoverExistingRename && !keyNames);
  target->chosen = chosen;
  target->raw = name ? name : "";
  target->temporary.clear();
  target->fd = -1;
  // Reserved from now on, also when a file of that size is kept there (skip) or the copy
  // fails and leaves what was there: no later output of the recovery writes over it.
  claim_(parent, leaf);
  return 0;
}

bool RecoveryOutput::keeps_existing(const RecoveryTarget& target, int behaviour, int64_t size,
                                    const std::vector<std::pair<std::string, int64_t>>& extras) const {
  if (behaviour != kRecoverExistingSkip || target.chosen) return false;
  struct stat st {};
  if (fstatat(target.parent, target.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<int64_t>(st.st_size) != size)
    return false;
  return extras.empty() || holds_extras_(target, extras);
}

bool RecoveryOutput::holds_extras_(const RecoveryTarget& target,
                                   const std::vector<std::pair<std::string, int64_t>>& extras) const {
  const int fd = openat(target.parent, target.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The companion is read only when the file itself lacks something.
  bool companionRead = false;
  AppleDoubleContents companion;
  const auto inCompanion = [&](const std::string& name, int64_t length) {
    if (!companionRead) {
      companionRead = true;
      const std::string side = apple_double_name(target.leaf, kMaxNameBytes);
      const int sideFd = side.empty() ? -1 : openat(target.parent, side.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (sideFd < 0 || !apple_double_contents(sideFd, &companion)) companion = AppleDoubleContents{};
      if (sideFd >= 0) ::close(sideFd);
    }
    if (name == kRecXattrResourceFork) return companion.fork == length;
    if (name == kRecXattrFinderInfo) return companion.finder;
    const auto found = companion.attributes.find(name);
    return found != companion.attributes.end() && found->second == length;
  };
  bool whole = true;
  for (const auto& [name, length] : extras) {
    const ssize_t held = fgetxattr(fd, ("user." + name).c_str(), nullptr, 0);
    if (held >= 0 && static_cast<int64_t>(held) == length) continue;
    if (!inCompanion(name, length)) {
      whole = false;
      break;
    }
  }
  ::close(fd);
  return whole;
}

int RecoveryOutput::check_space(const RecoveryTarget& target, int64_t needed) {
  if (needed <= 0) return 0;
  const auto inBlocks = [needed](uint64_t block) {
    const auto want = static_cast<unsigned __int128>(needed);
    return block > 1 ? (want + block - 1) / block * block : want;
  };
  if (!full_ && space_.folder == target.parent && space_.folder >= 0 &&
      space_.promised + inBlocks(space_.block) <= space_.available - space_.available / 16) {
    space_.promised += inBlocks(space_.block);
    return 0;
  }
  if (before_space_query) before_space_query();
  struct statvfs space {};
  if (fstatvfs(target.parent, &space) != 0) {
    space_.folder = -1;
    if (!full_) return 0;
    space.f_bavail = 0;
  }
  const unsigned __int128 available = static_cast<unsigned __int128>(space.f_bavail) * space.f_frsize;
  space_.folder = target.parent;
  space_.available = available;
  space_.block = std::max<uint64_t>(space.f_frsize, 1);
  space_.promised = 0;
  const unsigned __int128 want = inBlocks(space_.block);
  if (!full_ && want <= available) {
    space_.promised = want;
    return 0;
  }
  // Checked before the file is made: a copy that cannot fit would only fill the disk, and
  // reading it would only ask the source for bytes that have nowhere to go.
  if (available < space_.block) full_ = true;
  report_();
  no_space_(target, available, needed);
  add_error_errno(kRecErrCreateFile);
  return status::kFailed;
}

void RecoveryOutput::note_write_error(int error, const RecoveryTarget& target) {
  if (error != ENOSPC && error != EDQUOT) return;
  full_ = true;
  struct statvfs space {};
  const unsigned __int128 available =
      fstatvfs(target.parent, &space) == 0 ? static_cast<unsigned __int128>(space.f_bavail) * space.f_frsize : 0;
  no_space_(target, available, 0);
  errno = error;
}

void RecoveryOutput::no_space_(const RecoveryTarget& target, unsigned __int128 available, int64_t needed) {
  const auto free = static_cast<unsigned long long>(std::min<unsigned __int128>(available, UINT64_MAX));
  if (needed > 0)
    log_error("recover_file: Not enough free space for \"%s\": %lld bytes needed, %llu available%s",
              log_name(target.text).c_str(), static_cast<long long>(needed), free,
              full_ ? "; the destination is full, the files after it are not read" : "");
  else
    log_error("recover_file: No space left on the destination for \"%s\" (%llu bytes free); the files after it "
              "are not read",
              log_name(target.text).c_str(), free);
  if (failures_) {
    failures_->no_space_reason = "no space left on the destination, " + std::to_string(free) + " bytes free";
    if (needed > 0) failures_->no_space_reason += ", " + std::to_string(needed) + " needed";
    failures_->free_bytes = free;
    failures_->full = failures_->full || full_;
  }
  errno = ENOSPC;
}

int RecoveryOutput::open_file(RecoveryTarget* target) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  target->temporary.clear();
  // Every copy is written under a temporary name beside its own and takes that name only once
  // it is whole and on the disk: a recovery killed, cut off or without power part way never
  // leaves a file under its own name that is empty or holds less than the source. A new
  // file's name is held meanwhile, so that no later output of this recovery takes it.
  struct stat st {};
  bool exists = target->replace && fstatat(target->parent, target->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Nor is anything else there written through or removed: the file takes a free "-NN" name.
  if (exists && !S_ISREG(st.st_mode) && choose_past_(target, st)) exists = false;
  if (exists && !S_ISREG(st.st_mode)) {
    // Only a plain file is replaced: a link or anything else in the way is refused as
    // opening it would have been. A file with other names (hard links outside the
    // destination) keeps its content, and a copy that fails leaves it as it was.
    errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (exists && is_source_(st, target->parent, target->leaf, target->text.c_str())) {
    return status::kFailed;
  } else if (!target->replace && somethingAt(target->parent, target->leaf)) {
    errno = EEXIST;
  } else {
    std::string name;
    fd = makeBeside(
        kPartSuffix, [&](const char* made) { return openat(target->parent, made, flags, 0666); }, &name);
    if (fd >= 0) target->temporary = name;
    if (fd >= 0 && !target->replace) hold_name(target->parent, target->leaf);
  }
  if (fd < 0) {
    report_();
    log_error("recover_file: Can't open \"%s\": %s", log_name(target->text).c_str(), errno_text(errno).c_str());
    add_error_errno(kRecErrCreateFile);
    return status::kFailed;
  }
  target->fd = fd;
  if (!NV::platform::give_to_user(fd, have_user_ ? &user_ : nullptr)) {
    report_();
    log_warning("%s: Can't change the owner of \"%s\": %s", "recover_file", log_name(target->text).c_str(),
                errno_text(errno).c_str());
  }
  return 0;
}

void RecoveryOutput::discard(RecoveryTarget* target) {
  if (target->fd >= 0) ::close(target->fd);
  target->fd = -1;
  unlinkat(target->parent, target->made().c_str(), 0);
}

int RecoveryOutput::close_file(RecoveryTarget* target, int result, std::string* kept) {
  if (kept) kept->clear();
  if (target->fd >= 0 && result == 0 && !onDisk(target->fd)) {
    log_error("Can't copy data fork for \"%s\": %s", log_name(target->text).c_str(), errno_text(errno).c_str());
    note_write_error(errno, *target);
    add_error_errno(kRecErrCopyFork);
    result = status::kShortWrite;
  }
  if (target->fd >= 0 && ::close(target->fd) != 0 && result == 0) {
    log_error("Can't copy data fork for \"%s\": %s", log_name(target->text).c_str(), errno_text(errno).c_str());
    note_write_error(errno, *target);
    add_error_errno(kRecErrCopyFork);
    result = status::kShortWrite;
  }
  target->fd = -1;
  if (result != 0) {
    keep_partial_(*target, kept);
    return result;
  }
  if (target->temporary.empty()) return 0;
  // A new name (renaming) is never taken from a file that appeared there meanwhile: the
  // copy goes to the next free one, as under a chosen name.
  if (target->chosen || !target->replace) return place_chosen_(target, kept);
  if (replaceWith(target->parent, target->temporary, target->leaf) != 0) return keep_unnamed_(*target, kept);
  return 0;
}

int RecoveryOutput::place_chosen_(RecoveryTarget* target, std::string* kept) {
  for (int attempt = 0; attempt <= kMaxCollisionSuffix; ++attempt) {
    if (rename_no_replace(target->parent, target->temporary.c_str(), target->leaf.c_str()) == 0) {
      claim_(target->parent, target->leaf);
      return 0;
    }
    if (errno != EEXIST) break;
    // A file with these very bytes is there already (an earlier recovery's copy): it stands
    // for this one, so that recovering again adds nothing.
    if (sameBytes(target->parent, target->leaf, target->temporary)) {
      unlinkat(target->parent, target->temporary.c_str(), 0);
      claim_(target->parent, target->leaf);
      return 0;
    }
    // Anything else there is not the recovery's: the copy takes the next name that is free or
    // holds these very bytes.
    const int parent = target->parent;
    if (!next_chosen_name_(target, [&](const std::string& candidate) {
          return somethingAt(parent, candidate) && !sameBytes(parent, candidate, target->temporary);
        })) {
      errno = EEXIST;
      break;
    }
  }
  return keep_unnamed_(*target, kept);
}

bool RecoveryOutput::next_chosen_name_(RecoveryTarget* target, const std::function<bool(const std::string&)>& taken) {
  const std::string folder = target->folder_text();
  recover_path path;
  if (folder.size() > static_cast<size_t>(recover_path::kMaxPath)) return false;
  std::memcpy(path.text, folder.data(), folder.size());
  path.length = static_cast<int32_t>(folder.size()) - 1;
  char nameBuffer[kMaxStorageNameBytes + 1] = {};
  const int parent = target->parent;
  const int rc =
      get_free_recover_filename(&path, target->raw.c_str(), nameBuffer, sizeof nameBuffer, [&](const char* text) {
        const std::string candidate = text + path.length + 1;
        return claimed_(parent, candidate) || wanted_(parent, candidate) || taken(candidate);
      });
  const std::string leaf = path.text + path.length + 1;
  if (rc != 0 || !isPlainName(leaf)) return false;
  target->leaf = leaf;
  target->text = folder + leaf;
  return true;
}

bool RecoveryOutput::choose_past_(RecoveryTarget* target, const struct stat& way) {
  if (target->chosen || target->raw.empty()) return false;
  const std::string wayName = target->text;
  // A plain file under a later name is settled once the copy is complete (place_chosen_):
  // only anything else there is passed now.
  const int parent = target->parent;
  if (!next_chosen_name_(target, [&](const std::string& candidate) {
        struct stat st {};
        return fstatat(parent, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
      }))
    return false;
  target->chosen = true;
  claim_(parent, target->leaf);
  log_warning("%s: \"%s\" is %s, left as it is; the file is recovered as \"%s\"", "recover_file",
              log_name(wayName).c_str(),
              S_ISLNK(way.st_mode) ? "a link" : S_ISDIR(way.st_mode) ? "a folder" : "not a plain file",
              log_name(target->text).c_str());
  return true;
}

int RecoveryOutput::keep_unnamed_(const RecoveryTarget& target, std::string* kept) {
  // The whole copy is kept under the name it was written under, and said where.
  log_error("recover_file: Can't give \"%s\" its name: %s; it is kept as \"%s\"", log_name(target.text).c_str(),
            errno_text(errno).c_str(), log_name(target.temporary).c_str());
  add_error_errno(kRecErrCreateFile);
  claim_(target.parent, target.temporary);
  if (kept) *kept = target.folder_text() + target.temporary;
  return status::kFailed;
}

void RecoveryOutput::keep_partial_(const RecoveryTarget& target, std::string* keptPath) {
  // A cut copy never takes the file's own name (nor replaces a file already there): it stays
  // beside it under a name that says what it is.
  std::string kept;
  if (target.replace) {
    // Overwrite and skip: an earlier run's partial copy of this file stands for this one, so
    // that recovering again adds nothing. It is known as the recovery's by holding the very
    // bytes just copied (the unreadable ones filled alike); any other file under an
    // incomplete name is left as it is, and the copy takes the next free one.
    for (int n = 0; n <= kMaxCollisionSuffix; ++n) {
      const std::string candidate = incomplete_file_name(target.leaf, n);
      if (!somethingAt(target.parent, candidate)) break;
      if (claimed_(target.parent, candidate) || !sameBytes(target.parent, candidate, target.made())) continue;
      unlinkat(target.parent, target.made().c_str(), 0);
      claim_(target.parent, candidate);
      log_warning("%s: The partial copy of \"%s\" is kept as \"%s\", as an earlier recovery kept it",
                  "recover_file", log_name(target.text).c_str(), log_name(candidate).c_str());
      if (keptPath) *keptPath = target.folder_text() + candidate;
      return;
    }
  }
  if (keep_as_incomplete(target.parent, target.made().c_str(), target.leaf.c_str(), &kept) != 0) {
    // The bytes read are never thrown away because a name could not be given: the copy stays
    // under the name it was written under, and is reported there.
    log_error("%s: Can't give the partial copy of \"%s\" its incomplete name: %s; it is kept as \"%s\"",
              "recover_file", log_name(target.text).c_str(), errno_text(errno).c_str(),
              log_name(target.made()).c_str());
    claim_(target.parent, target.made());
    if (keptPath) *keptPath = target.folder_text() + target.made();
    return;
  }
  claim_(target.parent, kept);
  log_warning("%s: The partial copy of \"%s\" is kept as \"%s\"", "recover_file", log_name(target.text).c_str(),
              log_name(kept).c_str());
  if (keptPath) *keptPath = target.folder_text() + kept;
}

int RecoveryOutput::make_symlink(const RecoveryTarget& target, const std::string& linkTarget) {
  return place_link_(target, nullptr,
                     [&](const char* name) { return symlinkat(linkTarget.c_str(), target.parent, name); });
}

int RecoveryOutput::make_hard_link(const RecoveryTarget& target, int existing) {
  struct stat from {};
  if (fstat(existing, &from) != 0 || !S_ISREG(from.st_mode)) {
    errno = EINVAL;
    return link_failed_(target);
  }
  // Linked through the descriptor: whatever the path of the first copy names meanwhile, the
  // new name is a name of that file.
  const std::string proc = "/proc/self/fd/" + std::to_string(existing);
  return place_link_(target, &from, [&](const char* name) {
    return linkat(AT_FDCWD, proc.c_str(), target.parent, name, AT_SYMLINK_FOLLOW);
  });
}

int RecoveryOutput::place_link_(const RecoveryTarget& target, const struct stat* file,
                                const std::function<int(const char* name)>& link) {
  int rc = -1;
  if (!target.replace || target.chosen) {
    rc = link(target.leaf.c_str());
  } else {
    // As with files, only a plain file (for a symbolic link also a link) is replaced, and
    // never written through: the new link is made beside it and renamed over it.
    struct stat st {};
    const bool exists = fstatat(target.parent, target.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(st.st_mode) && (file || !S_ISLNK(st.st_mode))) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (exists && file && st.st_dev == file->st_dev && st.st_ino == file->st_ino) {
      rc = 0;  // already a name of that file
    } else if (exists && is_source_(st, target.parent, target.leaf, target.text.c_str())) {
      return status::kFailed;
    } else {
      std::string name;
      rc = makeBeside(".link", link, &name);
      if (rc == 0) rc = renameOver(target.parent, name, target.leaf);
    }
  }
  if (rc != 0) return link_failed_(target);
  claim_(target.parent, target.leaf);
  return 0;
}

int RecoveryOutput::link_failed_(const RecoveryTarget& target) {
  report_();
  log_error("recover_file: Can't create link \"%s\": %s", log_name(target.text).c_str(), errno_text(errno).c_str());
  add_error_errno(kRecErrCreateFile);
  return status::kFailed;
}

// ---- Attributes and companions ----

int RecoveryOutput::set_attribute(int fd, const char* name, const void* data, size_t size) {
  return NV::xattr::set(fd, name, data, size);
}

void RecoveryOutput::keep_finder_info(const RecoveryTarget& target, const uint8_t finder[kRecFinderInfoSize],
                                      bool store, Companion* companion) {
  std::memcpy(companion->finder, finder, kRecFinderInfoSize);
  if (!store) return;
  const int error = set_attribute(target.fd, kRecXattrFinderInfo, finder, kRecFinderInfoSize);
  companion->finder_stored = error == 0;
  if (error != 0) {
    log_warning("%s: Failed to set type and creator (%s); keeping them in \"%s%s\"", "recover_file",
                errno_text(error).c_str(), kRecAppleDoublePrefix, log_name(target.leaf).c_str());
    companion->needed = true;
  }
}

int RecoveryOutput::keep_resource_fork(const RecoveryTarget& target, int64_t size, const AppleDoubleForkSource& source,
                                       Companion* companion) {
  if (size <= 0) return 0;
  if (size > kRecMaxXattrValue) {
    // More than any attribute holds: straight into the companion, read from the source there.
    companion->needed = true;
    return 0;
  }
  std::vector<uint8_t>& fork = companion->fork;
  fork.clear();
  const RecoverSink toBuffer = [&fork, size](const uint8_t* data, unsigned length) {
    if (static_cast<int64_t>(length) > size - static_cast<int64_t>(fork.size())) return false;
    fork.insert(fork.end(), data, data + length);
    return true;
  };
  int rc = source ? source(toBuffer) : status::kFailed;
  if (rc == 0 && static_cast<int64_t>(fork.size()) != size) rc = status::kCopyShortRead;
  if (rc != 0) {
    if (rc != status::kCancelled) {
      log_error("Can't copy resource fork for \"%s\": %d", log_name(target.text).c_str(), rc);
      add_error(kRecErrCopyFork);
    }
    fork.clear();
    return rc;
  }
  companion->fork_read = true;
  const int error = set_attribute(target.fd, kRecXattrResourceFork, fork.data(), fork.size());
  companion->fork_stored = error == 0;
  if (error != 0) {
    log_warning("%s: Failed to set resource fork (%s); keeping it in \"%s%s\"", "recover_file",
                errno_text(error).c_str(), kRecAppleDoublePrefix, log_name(target.leaf).c_str());
    companion->needed = true;
  }
  return 0;
}

int RecoveryOutput::keep_attribute(const RecoveryTarget& target, const std::string& name, int64_t size,
                                   const AppleDoubleForkSource& source, Companion* companion) {
  if (size < 0) return status::kBadArgument;
  // Only a value an attribute can hold is read here, and only it is held in memory.
  const int error = size > kRecMaxXattrValue ? E2BIG : [&] {
    std::vector<uint8_t> value;
    value.reserve(static_cast<size_t>(size));
    const RecoverSink toBuffer = [&value, size](const uint8_t* data, unsigned length) {
      if (static_cast<int64_t>(length) > size - static_cast<int64_t>(value.size())) return false;
      value.insert(value.end(), data, data + length);
      return true;
    };
    int rc = source ? source(toBuffer) : status::kFailed;
    if (rc == 0 && static_cast<int64_t>(value.size()) != size) rc = status::kCopyShortRead;
    return rc != 0 ? rc : set_attribute(target.fd, name.c_str(), value.data(), value.size());
  }();
  if (error < 0) {
    if (error != status::kCancelled)
      log_error("%s: Can't read the attribute \"%s\" of \"%s\": %d", "recover_file", log_name(name).c_str(),
                log_name(target.text).c_str(), error);
    return error;
  }
  if (error == 0) return 0;
  log_warning("%s: Failed to set attribute \"%s\" of \"%s\" (%s); keeping it in \"%s%s\"", "recover_file",
              log_name(name).c_str(), log_name(target.text).c_str(), errno_text(error).c_str(), kRecAppleDoublePrefix,
              log_name(target.leaf).c_str());
  companion->attributes.push_back({name, size, source});
  companion->needed = true;
  return 0;
}

bool RecoveryOutput::companion_target(const RecoveryTarget& file, RecoveryTarget* side, bool report) {
  // "._" + the name the file got, under the same rules as that name.
  const std::string leaf = apple_double_name(file.leaf, kMaxNameBytes);
  side->text = file.folder_text() + (leaf.empty() ? std::string(kRecAppleDoublePrefix) + file.leaf : leaf);
  if (leaf.empty() || side->text.size() > static_cast<size_t>(recover_path::kMaxPath)) {
    if (report) {
      errno = ENAMETOOLONG;
      log_error("recover_file: Can't open \"%s\": %s", log_name(side->text).c_str(), errno_text(errno).c_str());
      add_error_errno(kRecErrCreateFile);
    }
    return false;
  }
  // It pairs with its file by name alone: under any other name it would belong to another
  // file, so it gives way and is not made.
  if (claimed_(file.parent, leaf) || wanted_(file.parent, leaf)) {
    if (report) {
      log_error("recover_file: Can't make \"%s\": another file of the recovery has that name",
                log_name(side->text).c_str());
      errno = EEXIST;
      add_error_errno(kRecErrCreateFile);
    }
    return false;
  }
  side->parent = file.parent;
  side->leaf = leaf;
  // Beside a file under a name of the recovery's choice it follows that name's rule: written
  // aside, it takes the name only when free or held by the very bytes written (an earlier
  // run's companion of that file), so that recovering again neither fails nor adds.
  side->replace = file.replace;
  side->chosen = file.chosen;
  side->temporary.clear();
  side->fd = -1;
  return true;
}

int RecoveryOutput::write_side_(RecoveryTarget* side, const char* what, int64_t needed,
                                const std::function<int(int fd, int* writeError)>& write) {
  // A stream or fork may claim far more than the medium holds: checked like any file.
  int rc = check_space(*side, needed);
  if (rc != 0) return rc;
  rc = open_file(side);
  if (rc != 0) return rc;
  int writeError = 0;
  int result = write(side->fd, &writeError);
  if (result == 0 && !onDisk(side->fd)) {
    writeError = errno;
    result = status::kShortWrite;
  }
  if (result == 0 && ::close(side->fd) != 0) {
    writeError = errno;
    result = status::kShortWrite;
  } else if (result != 0) {
    ::close(side->fd);
  }
  side->fd = -1;
  if (result != 0) {
    // A side file cut short would hold less than it says: it goes.
    unlinkat(side->parent, side->made().c_str(), 0);
    if (result == status::kCancelled) return result;
    log_error("Can't write the %s \"%s\": %d", what, log_name(side->text).c_str(), result);
    note_write_error(writeError, *side);
    errno = writeError;
    if (writeError != 0)
      add_error_errno(kRecErrCopyFork);
    else
      add_error(kRecErrCopyFork);
    return result;
  }
  if (side->replace && side->chosen) {
    if (place_side_chosen_(*side) != 0) return status::kFailed;
  } else if (side->replace ? renameOver(side->parent, side->temporary, side->leaf) != 0
                           : placeNew(side->parent, side->temporary, side->leaf) != 0) {
    log_error("recover_file: Can't open \"%s\": %s", log_name(side->text).c_str(), errno_text(errno).c_str());
    add_error_errno(kRecErrCreateFile);
    return status::kFailed;
  }
  claim_(side->parent, side->leaf);
  return 0;
}

int RecoveryOutput::place_side_chosen_(const RecoveryTarget& side) {
  if (rename_no_replace(side.parent, side.temporary.c_str(), side.leaf.c_str()) == 0) return 0;
  const int error = errno;
  // What is there stands for the side file only when it holds the very bytes written; anything
  // else is not the recovery's and stays.
  const bool same = error == EEXIST && sameBytes(side.parent, side.leaf, side.temporary);
  unlinkat(side.parent, side.temporary.c_str(), 0);
  if (same) return 0;
  report_();
  if (error == EEXIST)
    log_error("recover_file: Can't make \"%s\": a file that is not the recovery's has that name",
              log_name(side.text).c_str());
  else
    log_error("recover_file: Can't open \"%s\": %s", log_name(side.text).c_str(), errno_text(error).c_str());
  errno = error;
  add_error_errno(kRecErrCreateFile);
  return status::kFailed;
}

int RecoveryOutput::write_companion(const RecoveryTarget& file, const Companion& companion, int64_t forkSize,
                                    const AppleDoubleForkSource& source, std::vector<std::string>* leftOut) {
  forkSize = std::max<int64_t>(forkSize, 0);
  std::vector<std::string> notHeld;
  RecoveryTarget side;
  int rc = status::kFailed;
  if (companion_target(file, &side)) {
    const AppleDoubleForkSource fork = [&](const RecoverSink& sink) {
      if (companion.fork_read)
        return sink(companion.fork.data(), static_cast<unsigned>(companion.fork.size())) ? 0 : status::kShortWrite;
      return source ? source(sink) : status::kFailed;
    };
    // Its headers, entries and values, and the fork.
    int64_t needed = forkSize + kRecAppleDoubleAttrEntriesOffset;
    for (const AppleDoubleAttribute& a : companion.attributes)
      needed += a.size + static_cast<int64_t>(a.name.size()) + kRecAppleDoubleAttrEntrySize + 4;
    rc = write_side_(&side, "AppleDouble companion", needed, [&](int fd, int* writeError) {
      notHeld.clear();
      return apple_double_write(fd, companion.finder, forkSize, fork, writeError, companion.attributes, &notHeld);
    });
  }
  if (!leftOut) return rc;
  if (rc != 0) {
    // Nothing of it is beside the file: the file lacks what the companion was to hold and
    // its own attributes do not.
    bool finder = false;
    for (uint8_t b : companion.finder) finder = finder || b != 0;
    if (finder && !companion.finder_stored) leftOut->push_back("Finder information");
    if (forkSize > 0 && !companion.fork_stored) leftOut->push_back("resource fork");
    for (const AppleDoubleAttribute& a : companion.attributes) leftOut->push_back(left_out_attribute(a.name));
    return rc;
  }
  for (const std::string& name : notHeld) {
    log_warning("%s: The attribute \"%s\" of \"%s\" is not kept whole in its AppleDouble companion; left out",
                "recover_file", log_name(name).c_str(), log_name(file.text).c_str());
    leftOut->push_back(left_out_attribute(name));
  }
  return 0;
}

std::string RecoveryOutput::stream_file_name(const std::string& leaf, const std::string& stream, int n) {
  if (leaf.empty() || stream.empty()) return {};
  std::string named = stream;
  if (n > 0) {
    // Renamed as a file would be, the stream's part only: the name still says whose it is.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%02d", n);
    const size_t dot = stream.rfind('.');
    named = dot != std::string::npos && dot > 0 ? stream.substr(0, dot) + suffix + stream.substr(dot) : stream + suffix;
  }
  const std::string raw = leaf + ":" + named;
  // Sanitized whole, then taken only when nothing had to be cut: a cut name would no longer
  // say whose stream it holds.
  const std::string name = sanitize_file_name(raw.c_str(), static_cast<size_t>(recover_path::kMaxPath));
  if (name.size() > static_cast<size_t>(kMaxNameBytes) || name == leaf) return {};
  return name;
}

int RecoveryOutput::write_stream_file(const RecoveryTarget& file, const std::string& stream, int64_t needed,
                                      const std::function<int(int fd, int* writeError)>& fill) {
  RecoveryTarget side;
  side.parent = file.parent;
  side.replace = file.replace;
  side.chosen = file.chosen;
  // Its own name unless an item of the folder or another output has it (or, under a free
  // name, anything is there): then the first free "-NN" stream name.
  const std::string folder = file.folder_text();
  int error = ENAMETOOLONG;
  for (int n = 0; n <= kMaxCollisionSuffix; ++n) {
    const std::string leaf = stream_file_name(file.leaf, stream, n);
    if (leaf.empty() || folder.size() + leaf.size() > static_cast<size_t>(recover_path::kMaxPath)) break;
    if (!claimed_(file.parent, leaf) && !wanted_(file.parent, leaf) &&
        (file.replace || !somethingAt(file.parent, leaf))) {
      side.leaf = leaf;
      break;
    }
    error = EEXIST;
  }
  if (side.leaf.empty()) {
    const std::string own = stream_file_name(file.leaf, stream);
    side.text = folder + (own.empty() ? file.leaf + ":" + stream : own);
    errno = error;
    log_error("recover_file: Can't open \"%s\": %s", log_name(side.text).c_str(), errno_text(errno).c_str());
    add_error_errno(kRecErrCreateFile);
    return status::kFailed;
  }
  side.text = folder + side.leaf;
  const int rc = write_side_(&side, "stream file", needed, fill);
  if (rc == 0)
    log_info("%s: Stream \"%s\" of \"%s\" is kept in \"%s\"", "recover_file", log_name(stream).c_str(),
             log_name(file.text).c_str(), log_name(side.text).c_str());
  return rc;
}

std::string RecoveryOutput::errno_text(int error) {
  std::string text = std::strerror(error);
  if (text.size() > 99) text.resize(99);
  return text;
}

std::string RecoveryOutput::left_out_text(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}
