#include "backend/media/diskimage/image_file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/c_helpers.h"
#include "common/file_layer.h"
#include "common/files.h"

namespace NV {

ByteStreamImageFile::ByteStreamImageFile(const norvale::u8string& path) : path_(path.bytes()) {}

ByteStreamImageFile::ByteStreamImageFile(int readDescriptor, std::string path)
    : path_(std::move(path)), adopted_(readDescriptor) {}

ByteStreamImageFile::~ByteStreamImageFile() {
  _close();
  if (adopted_ >= 0) ::close(adopted_);
}

bool ByteStreamImageFile::_open(int mode) {
  if (mode != kModeRead || record_) return false;
  int fd = adopted_;
  adopted_ = -1;
  if (fd < 0) fd = sys_open_regular(AT_FDCWD, path_.c_str());
  if (fd < 0) return false;
  // The record owns the descriptor from here on; a record that cannot be made leaves it here.
  record_ = file_open_into(nullptr, path_.c_str(), "rb", FILE_KIND_FD, 0, fd);
  if (!record_) {
    ::close(fd);
    return false;
  }
  position_ = 0;
  return true;
}

bool ByteStreamImageFile::_close() {
  if (!record_) return true;
  return file_free(&record_) == 0;
}

uint64_t ByteStreamImageFile::_length() {
  if (!record_) return 0;
  const int64_t size = fd_file_size(file_fileno(record_));
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

bool ByteStreamImageFile::_seek(uint64_t position) {
  if (!record_ || position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  position_ = position;
  return true;
}

ImageFileRead ByteStreamImageFile::readRange(uint64_t position, void* buffer, uint32_t count) {
  if (!record_ || !buffer || count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
      position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - count)
    return Read::failed;
  auto* out = static_cast<uint8_t*>(buffer);
  // The piece of the file a reader asks for may hold sectors nobody asked of the image: an
  // unreadable one is named by the read of the image that reaches it, not here.
  FileReadDamageUnrecorded unrecorded;
  bool unreadable = false;
  uint32_t done = 0;
  // A device may give less than asked without failing (a long read that fails part way
  // gives what came before the failure): the rest is asked again from where it stopped.
  while (done < count) {
    const int64_t at = static_cast<int64_t>(position + done);
    const uint32_t asked = count - done;
    const int n = file_pread(record_, out + done, static_cast<int32_t>(asked), at);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    FileReadDamage damage;
    if (n < 0 && file_read_damage(&damage) && damage.position == at && damage.length > 0 &&
        damage.length <= asked) {
      // Every byte came but those of the unreadable sectors, which are zeros; fewer than
      // asked: the file ends there.
      unreadable = true;
      done += static_cast<uint32_t>(damage.length);
      if (damage.length < asked) break;
      continue;
    }
    break;
  }
  if (done < count) return Read::failed;
  return unreadable ? Read::unreadable : Read::ok;
}

bool ByteStreamImageFile::rangeUnreadable(uint64_t position, uint64_t length) const {
  if (!record_ || length == 0 || position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return false;
  const uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - position;
  return file_range_unreadable(record_, static_cast<int64_t>(position),
                               static_cast<int64_t>(length < room ? length : room));
}

int32_t ByteStreamImageFile::_read(void* destination, uint32_t count) {
  if (!record_) return -1;
  const uint64_t length = _length();
  if (position_ >= length) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, length - position_));
  if (readRange(position_, destination, n) != Read::ok) return -1;
  position_ += n;
  return static_cast<int32_t>(n);
}

int32_t ByteStreamImageFile::_write(const void*, uint32_t, uint64_t*) { return -1; }

ImageFileRead readImageFile(ByteStream& stream, uint64_t position, void* buffer, uint32_t count) {
  // readRange leaves the stream's position alone: the position of the base class and the
  // stream's own stay as the last read through them left them.
  if (auto* file = dynamic_cast<ByteStreamImageFile*>(&stream)) return file->readRange(position, buffer, count);
  return stream.readAt(position, buffer, count) == static_cast<int32_t>(count) ? ImageFileRead::ok
                                                                               : ImageFileRead::failed;
}

bool imageFileUnreadable(const ByteStream& stream, uint64_t position, uint64_t length) {
  const auto* file = dynamic_cast<const ByteStreamImageFile*>(&stream);
  return file && file->rangeUnreadable(position, length);
}

SectorRead readStoredSectors(ByteStream& stream, uint64_t at, uint32_t sectorSize, uint64_t first,
                             uint64_t count, uint8_t* out, std::vector<SectorRun>* bad) {
  if (!out || sectorSize == 0 || count > std::numeric_limits<int32_t>::max() / sectorSize)
    return SectorRead::failed;
  const uint32_t bytes = static_cast<uint32_t>(count * sectorSize);
  const ImageFileRead read = readImageFile(stream, at, out, bytes);
  if (read == ImageFileRead::ok) return SectorRead::ok;
  if (read == ImageFileRead::failed) return SectorRead::failed;
  // Which sectors the unreadable bytes belong to: those the map names. A sector stored
  // across two of the file's sectors (a header that is no whole sector long) goes with
  // either.
  bool any = false;
  for (uint64_t k = 0; k < count; ++k) {
    if (!imageFileUnreadable(stream, at + k * sectorSize, sectorSize)) continue;
    std::memset(out + k * sectorSize, 0, sectorSize);
    noteUnreadable(bad, first + k, 1);
    any = true;
  }
  // The map forgot them meanwhile (a drive plugged in again): no sector can be named.
  return any ? SectorRead::unreadable : SectorRead::failed;
}

} // namespace NV
