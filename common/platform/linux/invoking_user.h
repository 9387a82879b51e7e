#pragma once
// The person behind an elevated process. The application is started through pkexec or sudo,
// so files it creates for the person (recovered files, exported scans, support archives)
// would otherwise belong to root; they are handed to the user who asked for them.
#include <sys/types.h>

#include <string>

namespace NV::platform {

struct InvokingUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The invoking user when this process runs as root and SUDO_UID (with SUDO_GID) or
// PKEXEC_UID names a user other than root; the group comes from SUDO_GID, else from the
// user's password entry, else equals the uid. False otherwise (not elevated, no variable,
// a value that is not a plain decimal number).
bool invoking_user(InvokingUser* out);

// Gives the open file or folder to the invoking user, when there is one. True when nothing
// had to be done or the change succeeded; false (errno set) when fchown refused.
bool give_to_invoking_user(int fd);
// The same for a run of files with the user looked up once beforehand: user is what
// invoking_user gave, null when it gave none (nothing is done then).
bool give_to_user(int fd, const InvokingUser* user);

// Copies the regular file at source into a new file called name in folder, for the invoking
// user: the name is created afresh (never an existing file, never through a link), filled,
// flushed and given to the user; a copy cut short is removed. With folderMustBeTheirs the
// folder must belong to the invoking user (to this process's user when nobody invoked it),
// so that a link planted in place of the person's folder cannot lead root's file elsewhere.
// 0, or the error number (EEXIST when the name is taken, EPERM for a folder of another
// user).
int copy_to_new_file_for_user(const std::string& source, const std::string& folder, const std::string& name,
                              bool folderMustBeTheirs);

// Gives up root for good, in a process that is about to handle outside data (the program
// that fetches from the web service): to the invoking user when there is one, else to
// "nobody" (its password entry, else 65534), never to group 0. Supplementary groups go, the
// real, effective and saved ids are all set and then read back, and root must not be
// regained (setuid(0) has to fail). Either way the process gets no new privileges through
// exec and cannot be traced by the user it now runs as. A process that is not root has
// nothing to give up and keeps its ids. False with the step that failed: the caller must
// not go on then. *now receives the ids the process runs with.
bool drop_root(InvokingUser* now, std::string* reason);

}  // namespace NV::platform
