#pragma once
// The file of a disk image (and a VMDK descriptor's extent files) read through the file
// layer's descriptor record (common/file_layer.h), so that a failing drive under the image
// costs only the sectors it fails: a read that fails is read again sector by sector, the
// sectors that still fail go into the process's map of unreadable sectors
// (common/unreadable_sectors.h) and are never asked of the drive again, and the read still
// brings every other byte, with zeros in the unreadable sectors.
//
// The readers take any NV::ByteStream (tests and fuzz harnesses hand them memory); the free
// functions below answer for this stream what only it can tell, and for any other stream
// what a plain read gives.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "common/byte_stream.h"
#include "common/u8string.h"

struct FileRecord;

namespace NV {

class ByteStreamImageFile : public ByteStream {
public:
  // A regular file by path, opened without blocking (a FIFO or a device named where an image
  // is expected is refused). Opens only in read mode.
  explicit ByteStreamImageFile(const norvale::u8string& path);
  // A descriptor the caller opened for reading (sys_open_regular); the stream owns it from
  // here on. path names the file in the log and in the reports of failed reads.
  ByteStreamImageFile(int readDescriptor, std::string path);
  ~ByteStreamImageFile() override;

  enum class Read { ok, unreadable, failed };
  // Exactly count bytes at position. unreadable: the drive failed to give some sectors of
  // the range; the buffer holds every other byte and zeros in them. failed: the file ends
  // first, or the read failed otherwise.
  Read readRange(uint64_t position, void* buffer, uint32_t count);
  // Whether [position, position + length) touches a sector known to be unreadable. Asks the
  // drive nothing; safe while another thread reads through the stream.
  bool rangeUnreadable(uint64_t position, uint64_t length) const;

protected:
  bool _open(int mode) override;
  bool _close() override;
  uint64_t _length() override;
  bool _seek(uint64_t position) override;
  // Loops until count bytes, the end of the file or a failure (-1: also one on unreadable
  // sectors; readRange keeps their neighbours).
  int32_t _read(void* destination, uint32_t count) override;
  int32_t _write(const void* source, uint32_t count, uint64_t* length) override;

private:
  std::string path_;
  int adopted_ = -1;
  FileRecord* record_ = nullptr;
  uint64_t position_ = 0;
};

// What a reader's read of its image file gave (ByteStreamImageFile::Read for that stream; for
// any other, ok or failed).
using ImageFileRead = ByteStreamImageFile::Read;
ImageFileRead readImageFile(ByteStream& stream, uint64_t position, void* buffer, uint32_t count);
// Whether the stream is an image file with a known unreadable sector in the range.
bool imageFileUnreadable(const ByteStream& stream, uint64_t position, uint64_t length);

// Reads count sectors of sectorSize bytes, stored one after the other from byte `at` of the
// stream, as the image's sectors from `first` on, into out. ok; unreadable: the sectors
// whose bytes touch an unreadable one are zeros and appended to *bad (when given), the
// others hold their bytes; failed otherwise.
SectorRead readStoredSectors(ByteStream& stream, uint64_t at, uint32_t sectorSize, uint64_t first,
                             uint64_t count, uint8_t* out, std::vector<SectorRun>* bad);

} // namespace NV
