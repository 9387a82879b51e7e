#include "common/zip_archive.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <minizip/zip.h>

#include "common/error.h"
#include "common/files.h"
#include "common/path.h"

namespace NV {

namespace {

const char* const kDomain = kErrorDomainZip;
constexpr size_t kReadBlock = 4096;
constexpr size_t kMaxEntryName = 0xFFFF;        // the name length field is 16 bits
constexpr uLong kUtf8NameFlag = 1u << 11;       // general purpose bit 11: name is UTF-8
constexpr uint64_t kZip64Threshold = 0xFFFFFFFFu;
constexpr uLong kVersionMadeBy = (3u << 8) | 20; // host Unix, format version 2.0
constexpr uLong kUnixFileMode = 0100644;        // regular file, rw-r--r--

// Archive members are unpacked by other people's tools, often on Windows, so a name must
// stay inside the folder it is unpacked into: no root, no drive, no "..", with either
// separator. A NUL would silently shorten the name that minizip stores, and a name over
// the 16-bit length field would corrupt the headers.
bool entryNameAllowed(const std::string& name) {
  if (name.empty() || name.size() > kMaxEntryName)
    return false;
  if (name.find('\0') != std::string::npos)
    return false;
  if (name[0] == '/' || name[0] == '\\')
    return false;
  const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 2 && isLetter(name[0]) && name[1] == ':')
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos)
      end = name.size();
    if (name.compare(start, end - start, "..") == 0)
      return false;
    start = end + 1;
  }
  return true;
}

// Readers take a name without bit 11 as code page 437, so a UTF-8 name must say it is one.
uLong nameFlags(const std::string& name) {
  bool ascii = true;
  if (norvale::u8string::is_valid_utf8(name.c_str(), &ascii) && !ascii)
    return kUtf8NameFlag;
  return 0;
}

// Opens one entry: deflate at the default level, no extra fields or comment. Returns
// minizip's result; a refused name gives ZIP_PARAMERROR.
//
// The entries carry no real date or attributes, but they are marked as made on a Unix
// host with a plain rw-r--r-- file mode: Info-ZIP's unzip reads the names of entries from
// an MS-DOS host as code page 437 even when bit 11 says UTF-8, and on a Unix host an
// empty mode would unpack files that nobody may read. The date is the earliest DOS date,
// 1980-01-01 00:00.
int openEntry(zipFile zip, const std::string& name, bool zip64) {
  if (!entryNameAllowed(name))
    return ZIP_PARAMERROR;
  zip_fileinfo info{};
  info.tmz_date.tm_mday = 1;
  info.tmz_date.tm_year = 1980;
  info.external_fa = kUnixFileMode << 16;
  return zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                 DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                 kVersionMadeBy, nameFlags(name), zip64 ? 1 : 0);
}

// minizip's stdio open, except that creating never follows a symbolic link at the path:
// the archive may be written as root into a folder the user can write. A non-null opaque
// asks for a file that must not exist yet (O_EXCL).
voidpf ZCALLBACK openNoFollow(voidpf opaque, const void* filename, int mode) {
  if (filename == nullptr)
    return nullptr;
  int flags = 0;
  const char* streamMode = nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    flags = O_RDONLY;
    streamMode = "rb";
  } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
    flags = O_RDWR;
    streamMode = "r+b";
  } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
    flags = O_RDWR | O_CREAT | (opaque != nullptr ? O_EXCL : O_TRUNC);  // u8_open adds O_NOFOLLOW
    streamMode = "w+b";
  } else {
    return nullptr;
  }
  const int fd = u8_open(static_cast<const char*>(filename), flags);
  if (fd < 0)
    return nullptr;
  FILE* stream = ::fdopen(fd, streamMode);
  if (stream == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return stream;
}

} // namespace

Zip::Zip() = default;

Zip::~Zip() {
  // An archive is only usable once its central directory is written.
  close();
}

bool Zip::open(const std::string& path, bool mustBeNew) {
  if (handle_ != nullptr || path.empty() || path.find('\0') != std::string::npos)
    return false;
  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  io.zopen64_file = openNoFollow;
  static int exclusiveTag = 0;
  io.opaque = mustBeNew ? &exclusiveTag : nullptr;
  handle_ = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  return handle_ != nullptr;
}

bool Zip::addData(const void* data, uint32_t length, const std::string& entryName,
                  std::shared_ptr<NV::Error>* error) {
  if (handle_ == nullptr) {
    NV::setError(error, kDomain, ZIP_PARAMERROR, "Can't open file.");
    return false;
  }
  const int opened = openEntry(handle_, entryName, false);
  if (opened != ZIP_OK) {
    NV::setError(error, kDomain, opened, "Can't open file.");
    return false;
  }
  int written = ZIP_OK;
  if (length != 0)
    written = data == nullptr ? ZIP_PARAMERROR : zipWriteInFileInZip(handle_, data, length);
  const int closed = zipCloseFileInZip(handle_);
  if (written != ZIP_OK) {
    NV::setError(error, kDomain, written, "Can't write file.");
    return false;
  }
  if (closed != ZIP_OK) {
    NV::setError(error, kDomain, closed, "Can't write file.");
    return false;
  }
  return true;
}

bool Zip::addFile(const norvale::u8string& path, const norvale::u8string& entryName,
                  std::shared_ptr<NV::Error>* error) {
  const std::string name = entryName.size() != 0
                               ? entryName.bytes()
                               : NV::path::lastComponent(path, NV::path::kPosix).bytes();
  if (handle_ == nullptr) {
    NV::setError(error, kDomain, ZIP_PARAMERROR, "Can't open zip file for writing.");
    return false;
  }

  // Only a regular file is copied: a FIFO would block the open and a device would never
  // reach its end. The size also says whether the entry needs 64-bit sizes.
  std::error_code ec;
  const auto status = std::filesystem::status(path.bytes(), ec);
  const bool notRegular = !ec && std::filesystem::exists(status) &&
                          !std::filesystem::is_regular_file(status);
  uint64_t size = 0;
  if (!ec && std::filesystem::is_regular_file(status)) {
    const auto found = std::filesystem::file_size(path.bytes(), ec);
    if (!ec)
      size = found;
  }

  const int opened = openEntry(handle_, name, size >= kZip64Threshold);
  if (opened != ZIP_OK) {
    NV::setError(error, kDomain, opened, "Can't open zip file for writing.");
    return false;
  }

  // The open's own error is not passed on: the caller gets this component's message.
  FileResult input;
  if (!notRegular)
    input.stream = sys_fopen(path.bytes(), "rb", &input.error);
  FILE* const file = input.stream;
  if (file == nullptr) {
    NV::setError(error, kDomain, -1, "Can't open file.");
    zipCloseFileInZip(handle_);
    return false;
  }

  std::vector<unsigned char> block(kReadBlock);
  bool writeFailed = false;
  int readErrno = 0;
  for (;;) {
    errno = 0;
    const size_t got = std::fread(block.data(), 1, block.size(), file);
    if (got < block.size() && std::ferror(file))
      readErrno = errno != 0 ? errno : -1;
    if (got != 0) {
      const int w = zipWriteInFileInZip(handle_, block.data(), static_cast<unsigned>(got));
      if (w != ZIP_OK) {
        NV::setError(error, kDomain, w, "Can't write file.");
        writeFailed = true;
        break;
      }
    }
    if (got < block.size())
      break;
  }

  bool ok = false;
  if (std::ferror(file)) {
    NV::setError(error, kDomain, readErrno != 0 ? readErrno : -1, "Can't read file.");
  } else {
    ok = !writeFailed && std::feof(file);
  }
  const int closed = zipCloseFileInZip(handle_);
  if (ok && closed != ZIP_OK) {
    NV::setError(error, kDomain, closed, "Can't write file.");
    ok = false;
  }
  close_file_result(input);
  return ok;
}

int Zip::close() {
  if (handle_ == nullptr)
    return 0;
  const int result = zipClose(handle_, nullptr);
  handle_ = nullptr;
  return result;
}

} // namespace NV
