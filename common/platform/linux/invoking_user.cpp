#include "common/platform/linux/invoking_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

}  // namespace NV::platform
