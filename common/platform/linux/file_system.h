#pragma once
// Linux-only answers behind the portable file primitives: birth times and the user's folders.
#include <cstdint>
#include <string>

namespace NV::platform {

// The birth time of the file at path (symbolic links followed) in seconds since 1970; false
// when the kernel or the file system does not record one, or the path cannot be examined.
bool birthTime(const std::string& path, int64_t* seconds);

// Folders of the current user, from the environment as the XDG base-directory rules say, with
// the password database as the fallback for the home folder. Empty when nothing is known.
std::string homeFolder();
std::string dataHomeFolder();  // $XDG_DATA_HOME, else home + "/.local/share"
std::string tempFolder();      // $TMPDIR, else "/tmp"; without a trailing "/"

// The desktop folder of the user whose home folder is home: XDG_DESKTOP_DIR of the user's
// "home/.config/user-dirs.dirs" ("$HOME/..." or an absolute path; the file is the user's and
// read as untrusted text, a few KiB at most, never through a link), else "home/Desktop". Empty when home is not
// absolute or the folder found is not a folder.
std::string desktopFolder(const std::string& home);

// The mount point of the file system that holds path: the last folder on the way up from
// path whose parent lies on another device. Empty when path cannot be examined.
std::string mountPointOf(const std::string& path);

} // namespace NV::platform
