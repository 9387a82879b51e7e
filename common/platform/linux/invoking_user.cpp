#include "common/platform/linux/invoking_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace NV::platform {
namespace {

// A plain decimal id: digits only, no sign, no overflow of 32 bits.
bool parseId(const char* text, uint32_t* out) {
  if (!text || !*text) return false;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > 0xFFFFFFFEull) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

bool fail(std::string* reason, const char* step) {
  if (reason) *reason = step;
  return false;
}

// "nobody" from the password database, else the id it has on Debian.
InvokingUser nobody() {
  InvokingUser user{65534, 65534};
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
  }
  return user;
}

}  // namespace

bool invoking_user(InvokingUser* out) {
  if (!out || geteuid() != 0) return false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool haveGid = false;
  if (parseId(getenv("SUDO_UID"), &uid)) {
    haveGid = parseId(getenv("SUDO_GID"), &gid);
  } else if (!parseId(getenv("PKEXEC_UID"), &uid)) {
    return false;
  }
  if (uid == 0) return false;
  if (!haveGid) {
    gid = uid;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found)
      gid = static_cast<uint32_t>(found->pw_gid);
  }
  out->uid = static_cast<uid_t>(uid);
  out->gid = static_cast<gid_t>(gid);
  return true;
}

bool give_to_invoking_user(int fd) {
  InvokingUser user;
  return give_to_user(fd, invoking_user(&user) ? &user : nullptr);
}

bool give_to_user(int fd, const InvokingUser* user) {
  return !user || fchown(fd, user->uid, user->gid) == 0;
}

int copy_to_new_file_for_user(const std::string& source, const std::string& folder, const std::string& name,
                              bool folderMustBeTheirs) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
  InvokingUser user;
  const bool invoked = invoking_user(&user);
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat sourceInfo {};
  if (::fstat(in, &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
    ::close(in);
    return EINVAL;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  struct stat folderInfo {};
  int error = ::fstat(dir, &folderInfo) == 0 ? 0 : errno;
  if (error == 0 && folderMustBeTheirs && folderInfo.st_uid != (invoked ? user.uid : ::geteuid())) error = EPERM;
  const int out = error == 0 ? ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)
                             : -1;
  if (error == 0 && out < 0) error = errno;
  if (out >= 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = errno;
        break;
      }
      if (got == 0) break;
      for (ssize_t done = 0; done < got && error == 0;) {
        const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) error = put < 0 ? errno : EIO;
        else done += put;
      }
      if (error != 0) break;
    }
    if (error == 0 && ::fsync(out) != 0) error = errno;
    if (error == 0 && !give_to_user(out, invoked ? &user : nullptr)) error = errno;
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) ::unlinkat(dir, name.c_str(), 0);
  }
  ::close(dir);
  ::close(in);
  return error;
}

bool drop_root(InvokingUser* now, std::string* reason) {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
    return fail(reason, "cannot read the process's ids");
  InvokingUser target{euid, egid};
  if (euid == 0) {
    if (!invoking_user(&target)) target = nobody();
    if (target.gid == 0) target.gid = nobody().gid;
    if (target.uid == 0 || target.gid == 0) return fail(reason, "no user other than root to run as");
    if (setgroups(0, nullptr) != 0) return fail(reason, "setgroups failed");
  }
  // Groups first: once the user id is given up, the group ids can no longer be changed.
  if (setresgid(target.gid, target.gid, target.gid) != 0) return fail(reason, "setresgid failed");
  if (setresuid(target.uid, target.uid, target.uid) != 0) return fail(reason, "setresuid failed");
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
    return fail(reason, "cannot read the process's ids");
  if (ruid != target.uid || euid != target.uid || suid != target.uid || rgid != target.gid ||
      egid != target.gid || sgid != target.gid)
    return fail(reason, "the ids did not change");
  if (euid == 0) return fail(reason, "still root");
  if (setuid(0) == 0 || seteuid(0) == 0) return fail(reason, "root could be regained");
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(reason, "PR_SET_NO_NEW_PRIVS failed");
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail(reason, "PR_SET_DUMPABLE failed");
  if (now) *now = target;
  return true;
}

}  // namespace NV::platform
