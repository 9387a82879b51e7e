#pragma once
// Extended attributes of files, kept as Linux user attributes: the attribute N of a file is
// the xattr "user." + N. Paths and names are UTF-8 bytes. Every call returns 0 or an errno
// value (ENODATA: no such attribute; ENOTSUP: the file system keeps no user attributes;
// E2BIG / ENOSPC: the value does not fit; ERANGE: a name too long).
#include <string>
#include <vector>

#include "common/buffer.h"

namespace NV::xattr {

// The attribute's bytes into value (emptied first).
int get(const std::string& path, const std::string& name, NV::Buffer& value);
// Creates or replaces the attribute. A symbolic link at the path is not followed.
int set(const std::string& path, const std::string& name, const void* data, size_t size);
// The same on an open file: the attribute lands on the file the descriptor holds, whatever
// its path names meanwhile.
int set(int fd, const std::string& name, const void* data, size_t size);
// The names of the file's user attributes, without the "user." prefix, in the kernel's order.
int list(const std::string& path, std::vector<std::string>& names);
// Deletes the attribute. A symbolic link at the path is not followed.
int remove(const std::string& path, const std::string& name);

} // namespace NV::xattr
