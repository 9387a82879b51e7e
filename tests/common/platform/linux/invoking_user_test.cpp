// Giving up root: each case runs in a fresh process (a process that gave up root cannot take
// it back), which reports by its exit code which of the checks failed.
#include "common/platform/linux/invoking_user.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

struct Case {
  const char* what;
  const char* sudoUid;
  const char* sudoGid;
  const char* pkexecUid;
  uid_t uid;  // as root: the user it must run as afterwards
  gid_t gid;
};

// 0 when the process runs as the case says and cannot get root back; else a bit per failure.
int dropAndCheck(const Case& c, uid_t uidBefore, gid_t gidBefore) {
  NV::platform::InvokingUser now;
  std::string reason;
  if (!NV::platform::drop_root(&now, &reason)) return 1;
  const uid_t uid = uidBefore == 0 ? c.uid : uidBefore;
  const gid_t gid = uidBefore == 0 ? c.gid : gidBefore;
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  getresuid(&r, &e, &s);
  getresgid(&rg, &eg, &sg);
  int code = 0;
  if (r != uid || e != uid || s != uid || now.uid != uid) code |= 2;
  if (rg != gid || eg != gid || sg != gid || now.gid != gid) code |= 4;
  if (uidBefore == 0 && getgroups(0, nullptr) != 0) code |= 8;
  if (setuid(0) == 0 || seteuid(0) == 0) code |= 16;
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 || prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) code |= 32;
  return code;
}

}  // namespace

TEST(DropRoot, RunsAsTheInvokingUserOrNobodyAndCannotGoBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const passwd* entry = getpwnam("nobody");
  const uid_t nobody = entry ? entry->pw_uid : 65534;
  const gid_t nogroup = entry ? entry->pw_gid : 65534;
  const Case cases[] = {
      {"sudo", "1000", "1001", nullptr, 1000, 1001},
      {"pkexec", nullptr, nullptr, "4242", 4242, 4242},
      {"no variable", nullptr, nullptr, nullptr, nobody, nogroup},
      {"root named", "0", "0", nullptr, nobody, nogroup},
      {"group 0", "1000", "0", nullptr, 1000, nogroup},
  };
  const uid_t uidBefore = geteuid();
  const gid_t gidBefore = getegid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedEnv env({{"SUDO_UID", c.sudoUid}, {"SUDO_GID", c.sudoGid}, {"PKEXEC_UID", c.pkexecUid}});
    EXPECT_EXIT(_exit(dropAndCheck(c, uidBefore, gidBefore)), ::testing::ExitedWithCode(0), "");
  }
  if (uidBefore != 0) GTEST_SKIP() << "not root: only the checks of a process that keeps its ids ran";
}
