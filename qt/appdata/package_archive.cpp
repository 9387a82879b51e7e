/*
 * Reads a zip archive held in memory, checks it and hands its members one by one to a sink.
 * unpackPackage first has readPackageIndex list and check the whole central directory, then loops
 * over the entries, inflating each file with readPackageMember before the sink hears of it.
 * PackageFolderWriter is the sink that writes to disk; it keeps its own counts and the state of
 * one open file, so its calls must come as beginFile, write, endFile, with folder calls only
 * between files. Failures come back as false with a reason text, and the first one ends the run.
 */
#include "qt/appdata/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace appdata {

namespace {

// Zip records, little-endian. Offsets of the fields read, next to each record's signature.
constexpr uint32_t kEndSignature = 0x06054b50;  // end of central directory, 22 bytes + comment
constexpr uint32_t kEndSize = 22;
constexpr uint32_t kEndDiskNumber = 4, kEndCentralDisk = 6, kEndEntriesOnDisk = 8, kEndEntries = 10,
                   kEndCentralSize = 12, kEndCentralOffset = 16, kEndCommentLength = 20;

constexpr uint32_t kCentralSignature = 0x02014b50;  // central directory header, 46 bytes + name ...
constexpr uint32_t kCentralSize = 46;
constexpr uint32_t kCentralMadeBy = 4, kCentralFlags = 8, kCentralMethod = 10, kCentralCrc = 16,
                   kCentralCompressed = 20, kCentralUncompressed = 24, kCentralNameLength = 28,
                   kCentralExtraLength = 30, kCentralCommentLength = 32, kCentralDiskStart = 34,
                   kCentralExternalAttributes = 38, kCentralLocalOffset = 42;

constexpr uint32_t kLocalSignature = 0x04034b50;  // local header, 30 bytes + name + extra
constexpr uint32_t kLocalSize = 30;
// Flags and method are compared with the central header. The local sizes and CRC are not read,
// since the format lets them be zero when a data descriptor follows the data; those values come
// from the central header.
constexpr uint32_t kLocalFlags = 6, kLocalMethod = 8, kLocalNameLength = 26, kLocalExtraLength = 28;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
// The high byte of the made-by field tells the host system; the Unix mode bits in the external
// attributes are looked at for this host.
constexpr uint8_t kHostUnix = 3;
// In a 32-bit size or offset field this value says that the real one is in a zip64 record, so it
// must not be taken as a number.
constexpr uint32_t kZip64Marker = 0xffffffff;

// Lets a caller refuse in one statement, return fail(...). A null reason is allowed; the text is
// then dropped.
bool fail(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return false;
}

// The end record: searched backwards over the longest comment the format allows.
bool findEnd(ByteView archive, uint32_t* at) {
  if (archive.size() < kEndSize) return false;
  const uint32_t last = archive.size() - kEndSize;
  const uint32_t first = last > 0xffff ? last - 0xffff : 0;
  // pos is compared before it is lowered, so the body sees last down to first, both included. For
  // a bare 22-byte archive both are 0: pos starts at 1 and offset 0 is the one place tried.
  for (uint32_t pos = last + 1; pos-- > first;) {
    // The comment length must lead exactly to the archive's last byte, which passes over signature
    // bytes that merely occur inside a comment.
    if (archive.peekLE32(pos) == kEndSignature &&
        uint64_t(pos) + kEndSize + archive.peekLE16(pos + kEndCommentLength) == archive.size()) {
      *at = pos;
      return true;
    }
  }
  return false;
}

bool readIndex(ByteView archive, const PackageLimits& limits, std::vector<PackageEntry>* entries,
               std::string* reason) {
  uint32_t end = 0;
  if (!findEnd(archive, &end)) return fail(reason, "no end of central directory");
  if (archive.getLE16(end + kEndDiskNumber) != 0 || archive.getLE16(end + kEndCentralDisk) != 0)
    return fail(reason, "multi-disk archive");
  // A 16-bit field, so at most 65535; that top value is the zip64 mark and is refused below
  // together with the 32-bit marks.
  const uint32_t count = archive.getLE16(end + kEndEntries);
  if (count != archive.getLE16(end + kEndEntriesOnDisk)) return fail(reason, "entry counts disagree");
  const uint32_t centralSize = archive.getLE32(end + kEndCentralSize);
  const uint32_t centralOffset = archive.getLE32(end + kEndCentralOffset);
  if (centralSize == kZip64Marker || centralOffset == kZip64Marker || count == 0xffff)
    return fail(reason, "zip64 archive");
  // Added in 64 bits: offset 0xfffffff0 with size 0x20 would wrap to 0x10 in 32 bits and pass.
  // With this check, centralEnd is at most the start of the end record.
  if (uint64_t(centralOffset) + centralSize > end) return fail(reason, "central directory outside the archive");
  if (count > limits.maxEntries) return fail(reason, "too many members");

  std::vector<PackageEntry> list;
  list.reserve(count);
  uint64_t total = 0;
  uint64_t pos = centralOffset;
  const uint64_t centralEnd = uint64_t(centralOffset) + centralSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + kCentralSize > centralEnd) return fail(reason, "central directory truncated");
    const uint32_t at = static_cast<uint32_t>(pos);
    if (archive.getLE32(at) != kCentralSignature) return fail(reason, "bad central directory signature");
    const uint16_t flags = archive.getLE16(at + kCentralFlags);
    const uint32_t nameLength = archive.getLE16(at + kCentralNameLength);
    // Three 16-bit lengths on top of 46 make at most 196651, so 32 bits are enough. The whole
    // record must fit before the name is copied through a raw pointer below.
    const uint32_t recordSize = kCentralSize + nameLength + archive.getLE16(at + kCentralExtraLength) +
                                archive.getLE16(at + kCentralCommentLength);
    if (pos + recordSize > centralEnd) return fail(reason, "central directory record truncated");

    PackageEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(archive.data() + at + kCentralSize), nameLength);
    // Comes before the name is used: it rules out an empty name, for which back() on the next line
    // would be undefined.
    if (std::string why; !isSafeMemberName(entry.name, &why)) return fail(reason, why + ": " + entry.name);
    entry.folder = entry.name.back() == '/';
    entry.method = archive.getLE16(at + kCentralMethod);
    entry.crc32 = archive.getLE32(at + kCentralCrc);
    entry.compressedSize = archive.getLE32(at + kCentralCompressed);
    entry.size = archive.getLE32(at + kCentralUncompressed);
    const uint32_t localOffset = archive.getLE32(at + kCentralLocalOffset);
    if (flags & (kFlagEncrypted | kFlagStrongEncryption)) return fail(reason, "encrypted member: " + entry.name);
    if (entry.method != 0 && entry.method != 8) return fail(reason, "unsupported compression: " + entry.name);
    if (archive.getLE16(at + kCentralDiskStart) != 0) return fail(reason, "multi-disk member: " + entry.name);
    if (entry.compressedSize == kZip64Marker || entry.size == kZip64Marker || localOffset == kZip64Marker)
      return fail(reason, "zip64 member: " + entry.name);

    // Only folders and regular files: a link (or a device, a pipe) could point a later write
    // anywhere, so the archive is refused rather than the member skipped.
    if ((archive.getLE16(at + kCentralMadeBy) >> 8) == kHostUnix) {
      // The upper 16 bits are the Unix mode: attributes 0x81a40000 give 0x81a4, octal 100644,
      // whose type bits say regular file.
      const uint32_t mode = archive.getLE32(at + kCentralExternalAttributes) >> 16;
      const uint32_t type = mode & S_IFMT;
      if (type == S_IFLNK) return fail(reason, "symbolic link member: " + entry.name);
      // Type 0 passes, since an archiver may store permissions without a file type; the trailing
      // slash then decides between file and folder.
      if (type != 0 && type != S_IFREG && type != S_IFDIR) return fail(reason, "special file member: " + entry.name);
      if (type == S_IFDIR && !entry.folder) return fail(reason, "folder without trailing slash: " + entry.name);
    }
    if (entry.folder && entry.size != 0) return fail(reason, "folder with data: " + entry.name);
    // A stored member is copied as it is, so its two sizes are one number. readPackageMember
    // copies compressedSize bytes and relies on this.
    if (entry.method == 0 && entry.compressedSize != entry.size) return fail(reason, "stored sizes differ: " + entry.name);
    if (entry.size > limits.maxEntryBytes) return fail(reason, "member too large: " + entry.name);
    // Cannot overflow: there are fewer than 65535 members, each with a 32-bit size, and the sum is
    // 64 bits wide.
    total += entry.size;
    if (total > limits.maxTotalBytes) return fail(reason, "package too large");

    // The local header must sit before the central directory and name the same member.
    if (uint64_t(localOffset) + kLocalSize > centralOffset) return fail(reason, "local header outside: " + entry.name);
    if (archive.getLE32(localOffset) != kLocalSignature) return fail(reason, "bad local header: " + entry.name);
    const uint32_t localNameLength = archive.getLE16(localOffset + kLocalNameLength);
    // The data start must be worked out from the local header's own extra length, which may differ
    // from the central one. A header at 0 with a 5-byte name and no extra field puts the data at
    // 35.
    const uint64_t data = uint64_t(localOffset) + kLocalSize + localNameLength +
                          archive.getLE16(localOffset + kLocalExtraLength);
    // The comparison runs before data is bounded, yet stays inside the archive: localOffset + 30
    // is at most centralOffset, and the central record that follows there is longer than the name.
    if (localNameLength != nameLength ||
        std::memcmp(archive.data() + localOffset + kLocalSize, entry.name.data(), nameLength) != 0 ||
        data > centralOffset)
      return fail(reason, "local header disagrees: " + entry.name);
    // The XOR is non-zero when one header has the encryption bit and the other has not. The
    // central bit is known to be clear here, so this refuses a local header that sets it.
    if (archive.getLE16(localOffset + kLocalMethod) != entry.method ||
        ((archive.getLE16(localOffset + kLocalFlags) ^ flags) & kFlagEncrypted))
      return fail(reason, "local header disagrees: " + entry.name);
    if (data + entry.compressedSize > centralOffset) return fail(reason, "member data outside: " + entry.name);
    // The cast loses nothing, as data was found to be at most centralOffset, a 32-bit value.
    entry.dataOffset = static_cast<uint32_t>(data);

    list.push_back(std::move(entry));
    pos += recordSize;
  }

  // Two members of one name would write one file twice; a file and a folder of one name
  // would put a folder where a file was made.
  std::vector<std::string> names;
  names.reserve(list.size());
  // The slash is dropped so that "a/" and "a" both become "a" and meet as neighbours after the
  // sort.
  for (const PackageEntry& e : list) names.push_back(e.folder ? e.name.substr(0, e.name.size() - 1) : e.name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return fail(reason, "duplicate member names");
  *entries = std::move(list);
  return true;
}

// Loops because write may take fewer bytes than offered. An interrupted call is repeated; a return
// of 0 counts as failure, as repeating it might never end.
bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Owns one descriptor and closes it at scope end, which covers the early returns of the writer's
// methods. Copying is off because two owners would close the same number twice.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Opens (making it when missing) the folder of the path's components [0, count) below root.
int openFolderChain(int rootFd, const std::vector<std::string>& parts, size_t count) {
  // A duplicate, so that the loop can close each folder it leaves without closing the caller's
  // rootFd. With count 0 the duplicate itself is the result.
  int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; i < count && fd >= 0; ++i) {
    // An existing name is accepted here because packages may list a folder after files inside it.
    // Whether it really is a folder is settled by the openat below, which fails on a file or a
    // link.
    if (::mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(fd);
      return -1;
    }
    const int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    // A failed open leaves -1, which ends the loop and is what the caller gets.
    fd = next;
  }
  return fd;
}

// Expects a name that passed isSafeMemberName, since it would keep empty components. A final slash
// adds none: "a/b/" gives "a" and "b", because start then equals the length.
std::vector<std::string> splitName(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < name.size()) {
    const size_t slash = name.find('/', start);
    const size_t stop = slash == std::string::npos ? name.size() : slash;
    parts.push_back(name.substr(start, stop - start));
    start = stop + 1;
  }
  return parts;
}

}  // namespace

bool isSafeMemberName(std::string_view name, std::string* reason) {
  if (name.empty()) return fail(reason, "empty member name");
  if (name.size() > 4096) return fail(reason, "member name too long");
  if (name.front() == '/') return fail(reason, "absolute member name");
  if (name.find('\0') != std::string_view::npos) return fail(reason, "NUL in member name");
  if (name.find('\\') != std::string_view::npos) return fail(reason, "backslash in member name");
  std::string_view rest = name;
  // Takes off one slash at most, so "a//" becomes "a/" and is refused below for its empty last
  // component. A name of "/" alone was refused above as absolute.
  if (rest.back() == '/') rest.remove_suffix(1);  // a folder
  while (true) {
    const size_t slash = rest.find('/');
    // Without a further slash the position is npos, and substr then gives the whole rest as the
    // last component.
    const std::string_view part = rest.substr(0, slash);
    if (part.empty()) return fail(reason, "empty component in member name");
    if (part == "." || part == "..") return fail(reason, "dot component in member name");
    if (part.size() > 255) return fail(reason, "member name component too long");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

bool readPackageIndex(ByteView archive, const PackageLimits& limits, std::vector<PackageEntry>* entries,
                      std::string* reason) {
  // An out_of_range thrown while a field is read becomes an ordinary refusal, so damaged offsets
  // do not reach the caller as an exception.
  try {
    return readIndex(archive, limits, entries, reason);
  } catch (const std::out_of_range&) {
    return fail(reason, "record outside the archive");
  }
}

bool readPackageMember(ByteView archive, const PackageEntry& entry, std::string* bytes, std::string* reason) {
  // The entry is the caller's and may not belong to this archive, so its range is checked again
  // before the raw pointer is formed.
  if (!archive.has(entry.dataOffset, entry.compressedSize)) return fail(reason, "member data outside: " + entry.name);
  const uint8_t* in = archive.data() + entry.dataOffset;
  std::string out;
  if (entry.method == 0) {
    out.assign(reinterpret_cast<const char*>(in), entry.compressedSize);
  } else {
    // One byte of room beyond the stated size shows a member that inflates to more.
    out.resize(size_t(entry.size) + 1);
    z_stream z{};
    // Negative window bits select raw deflate: zip members carry no zlib header or checksum
    // trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail(reason, "inflate set-up failed");
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = entry.compressedSize;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // One call is enough, as all input and the full output room are there. For a stated size of 10
    // the room is 11: a member of 11 bytes yields produced 11, and a longer one fills the room
    // without reaching the stream's end. Both are refused.
    const int rc = inflate(&z, Z_FINISH);
    const uint64_t produced = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != entry.size) return fail(reason, "member does not inflate to its size: " + entry.name);
    out.resize(entry.size);
  }
  if (out.size() != entry.size) return fail(reason, "member size disagrees: " + entry.name);
  const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()),
                            static_cast<uInt>(out.size()));
  if (crc != entry.crc32) return fail(reason, "CRC mismatch: " + entry.name);
  *bytes = std::move(out);
  return true;
}

// The sink is called after the full index has passed, so a bad last member stops the run before
// the first is written. A failure during the loop leaves the earlier members with the sink.
bool unpackPackage(ByteView archive, const PackageLimits& limits, PackageSink& sink, std::string* reason) {
  std::vector<PackageEntry> entries;
  if (!readPackageIndex(archive, limits, &entries, reason)) return false;
  for (const PackageEntry& entry : entries) {
    if (entry.folder) {
      if (!sink.folder(entry.name, reason)) return false;
      continue;
    }
    std::string bytes;
    // The order of the conditions matters: a member that fails to inflate or misses its CRC stops
    // the chain before beginFile, so no file is created for it. An empty file still gets a write
    // of zero bytes.
    if (!readPackageMember(archive, entry, &bytes, reason) || !sink.beginFile(entry.name, bytes.size(), reason) ||
        !sink.write(bytes.data(), bytes.size(), reason) || !sink.endFile(reason))
      return false;
  }
  return true;
}

// The descriptor is borrowed: the caller must keep it open while the writer is in use and close it
// afterwards.
PackageFolderWriter::PackageFolderWriter(int folderFd, const PackageLimits& limits)
    : folderFd_(folderFd), limits_(limits) {}

// Closes a file left open when unpacking stopped midway. The partial file stays on disk.
PackageFolderWriter::~PackageFolderWriter() {
  if (file_ >= 0) ::close(file_);
}

// The gate for each new member, run by folder (with size 0) and beginFile before they touch the
// disk. The counters also grow on a refused call.
bool PackageFolderWriter::count(const std::string& name, uint64_t size, std::string* reason) {
  if (!idle()) return fail(reason, "a member before the last file ended: " + name);
  if (std::string why; !isSafeMemberName(name, &why)) return fail(reason, why + ": " + name);
  if (++entries_ > limits_.maxEntries) return fail(reason, "too many members");
  if (size > limits_.maxEntryBytes) return fail(reason, "member too large: " + name);
  // The member limit was checked first, so one huge size cannot wrap the sum. With the default
  // limits four files of 256 MiB reach exactly 1 GiB and pass; one more byte is refused.
  total_ += size;
  if (total_ > limits_.maxTotalBytes) return fail(reason, "package too large");
  return true;
}

bool PackageFolderWriter::folder(const std::string& name, std::string* reason) {
  if (!count(name, 0, reason)) return false;
  const std::vector<std::string> parts = splitName(name.back() == '/' ? name.substr(0, name.size() - 1) : name);
  // Making the chain is the purpose here; the descriptor of the last folder is closed again at
  // scope end.
  const Fd made(openFolderChain(folderFd_, parts, parts.size()));
  if (made.get() < 0) return fail(reason, "cannot make the folder " + name + ": " + std::strerror(errno));
  return true;
}

bool PackageFolderWriter::beginFile(const std::string& name, uint64_t size, std::string* reason) {
  if (!count(name, size, reason)) return false;
  if (name.back() == '/') return fail(reason, "a file named as a folder: " + name);
  const std::vector<std::string> parts = splitName(name);
  // Parents are made as needed, even if the package never listed them. For "a/b.txt" the chain is
  // "a"; for "b.txt" it is empty and parent is a duplicate of folderFd_.
  const Fd parent(openFolderChain(folderFd_, parts, parts.size() - 1));
  if (parent.get() < 0) return fail(reason, "cannot make the folder of " + name + ": " + std::strerror(errno));
  file_ = ::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (file_ < 0) return fail(reason, "cannot create " + name + ": " + std::strerror(errno));
  name_ = name;
  left_ = size;
  return true;
}

bool PackageFolderWriter::write(const char* data, size_t length, std::string* reason) {
  if (idle()) return fail(reason, "bytes outside a file");
  // Checked before writing, so the file cannot grow past its announced size, which is what count
  // added to the total.
  if (length > left_) return fail(reason, "more bytes than announced: " + name_);
  if (!writeAll(file_, std::string_view(data, length))) return fail(reason, "cannot write " + name_ + ": " + std::strerror(errno));
  left_ -= length;
  return true;
}

bool PackageFolderWriter::endFile(std::string* reason) {
  if (idle()) return fail(reason, "no file to end");
  const bool whole = left_ == 0;
  // A short file is not synced, as it is refused anyway. The sync brings out write errors that the
  // system reports late.
  const bool synced = whole && ::fsync(file_) == 0;
  // Saved before close, which may change errno. The file is closed and the writer idle again
  // whether or not the file was whole.
  const int error = errno;
  ::close(file_);
  file_ = -1;
  if (!whole) return fail(reason, "fewer bytes than announced: " + name_);
  if (!synced) return fail(reason, "cannot write " + name_ + ": " + std::strerror(error));
  return true;
}

bool extractPackage(ByteView archive, int folderFd, const PackageLimits& limits, std::string* reason) {
  PackageFolderWriter writer(folderFd, limits);
  return unpackPackage(archive, limits, writer, reason);
}

}  // namespace appdata
