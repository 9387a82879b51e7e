#pragma once
// NV::Zip writes zip archives (the support-information and crash-report packages): create
// an archive, add entries from memory or from files, close it. Each entry is deflated at
// the default level and carries no real date, no extra fields and no comment; it is marked
// as a plain rw-r--r-- file from a Unix host, so that unzip tools there honour UTF-8 names
// and unpack readable files. The central directory is written by close(), so an archive
// is finished only once closed (the destructor closes one that is still open).
//
// Entry names are relative: a name that is empty, absolute ("/x", "\x", "C:x"), has a
// ".." component, contains a NUL byte or is longer than the format's 65,535 bytes is
// refused like a failed entry open. Names with non-ASCII UTF-8 are marked as UTF-8.
//
// Failures are NV::Error objects of the domain "NV::Zip" with one of the messages
// "Can't open zip file for writing.", "Can't open file.", "Can't write file.",
// "Can't read file."; nothing is logged here. A failed entry is still closed, so the
// archive stays usable. One thread at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/u8string.h"

namespace NV {

class Zip {
public:
  Zip();
  ~Zip();
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  // Creates a new archive file at the path (its bytes are passed unchanged; an existing
  // file is replaced, a symbolic link at the path is not followed). False when it could
  // not be created or an archive is already open. With mustBeNew any existing entry at the
  // path (file or link) makes the open fail instead.
  bool open(const std::string& path, bool mustBeNew = false);
  // Adds one entry holding the bytes.
  bool addData(const void* data, uint32_t length, const std::string& entryName,
               std::shared_ptr<NV::Error>* error);
  // Adds one entry holding the contents of the regular file at path; an empty entry
  // name means the path's last component.
  bool addFile(const norvale::u8string& path, const norvale::u8string& entryName,
               std::shared_ptr<NV::Error>* error);
  // Finishes and closes the open archive and returns minizip's result (0 on success);
  // 0 when nothing was open.
  int close();

  bool isOpen() const { return handle_ != nullptr; }

private:
  void* handle_ = nullptr; // minizip's zipFile, null while no archive is open
};

} // namespace NV
