#include "backend/media/diskimage/disk_image_factory.h"

#include <utf8proc.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "backend/media/diskimage/dc42_image.h"
#include "backend/media/diskimage/image_file_stream.h"
#include "backend/media/diskimage/nvrldsk_image.h"
#include "backend/media/diskimage/udif_image.h"
#include "backend/media/diskimage/vdi_image.h"
#include "backend/media/diskimage/vhd_image.h"
#include "backend/media/diskimage/vmdk_image.h"
#include "common/byte_stream.h"
#include "common/failing_reads.h"
#include "common/log.h"

namespace NV {

namespace {

// Runs one reader's constructor; every exception it throws (a rejection, an allocation
// failure, a length error of a too-large table) means that this format does not take the file.
// Nor does a reader that accepts an image whose data (sectorSize * sectorCount bytes) is more
// than a file position can count: no medium could be made of it, so it is refused here, with
// the reason in the log, rather than listed as a source that can never be opened.
template <class Make>
std::shared_ptr<DiskImage> attempt(const char* format, Make make) {
  std::shared_ptr<DiskImage> image;
  try {
    image = make();
  } catch (...) {
    return nullptr;
  }
  if (!image) return nullptr;
  const uint32_t sectorSize = image->sectorSize();
  const uint64_t sectorCount = image->sectorCount();
  if (sectorSize == 0 ||
      sectorCount > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / sectorSize) {
    log::log<2>("%s: the image claims %llu sectors of %u bytes, more than a file can hold; refused", format,
                static_cast<unsigned long long>(sectorCount), sectorSize);
    return nullptr;
  }
  return image;
}

} // namespace

bool diskImageHasVdiExtension(const norvale::u8string& path) {
  const std::string& bytes = path.bytes();
  const size_t dot = bytes.rfind('.');
  if (dot == std::string::npos) return false;
  // Three code points, each mapped to upper case; the text is valid UTF-8 by construction.
  static constexpr char32_t kVdi[] = {U'V', U'D', U'I'};
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()) + dot + 1;
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size() - dot - 1);
  for (char32_t expected : kVdi) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0 || static_cast<char32_t>(utf8proc_toupper(cp)) != expected) return false;
    p += used;
    left -= used;
  }
  return left == 0;
}

std::shared_ptr<DiskImage> DiskImage::open(const norvale::u8string& path) {
  try {
    // One stream serves every reader's signature check: a reader whose check fails would
    // refuse the file by throwing, which costs far more than the check's one read.
    auto stream = std::make_shared<ByteStreamImageFile>(path);
    const bool opened = stream->open(ByteStream::kModeRead);
    // Without an open stream there is nothing to check; the readers that open the path
    // themselves are tried as before.
    // A signature check only looks (common/failing_reads.h): where a failing drive fails its
    // read, the format does not match, and no sector of it is asked again alone.
    // A header check whose read went through a page that held a failed sector beside the
    // header (the drive fails whole pages of a read through the page cache) is asked again as
    // a read that needs its bytes: then only the sectors the check takes are asked, and an
    // image whose header is readable is not taken for none because a sector by it is not. A
    // trailer check reads the medium's last sector alone, which its failure already answers;
    // asking it again would ask every failing drive's last sector twice.
    const auto looks = [&](bool (*matches)(ByteStream&), bool header = false) {
      {
        const FailingReadsProbe probe;
        if (matches(*stream)) return true;
        if (!header || !probe.stoppedShort()) return false;
      }
      return matches(*stream);
    };
    const auto worthTrying = [&](bool (*matches)(ByteStream&)) {
      return !opened || looks(matches, true);
    };

    if (diskImageHasVdiExtension(path) && worthTrying(&DiskImageVDI::signatureMatches)) {
      if (auto image = attempt("VDI", [&] { return std::make_shared<DiskImageVDI>(path); })) return image;
    }

    if (opened) {
      // Each attempt positions the stream itself; the order decides between formats that
      // could both match (UDIF by its trailer, Disk Copy by its header, NVRLDSK1 by its
      // magic, VHD by its footer).
      if (looks(&DiskImageUDIF::signatureMatches))
        if (auto image = attempt("UDIF", [&] { return std::make_shared<DiskImageUDIF>(stream); }))
          return image;
      if (looks(&DiskImageDC42::signatureMatches, true))
        if (auto image = attempt("Disk Copy 4.2", [&] { return std::make_shared<DiskImageDC42>(stream); }))
          return image;
      if (looks(&DiskImageNorvale::signatureMatches, true))
        if (auto image = attempt("NVRLDSK1", [&] { return std::make_shared<DiskImageNorvale>(stream); }))
          return image;
      if (looks(&DiskImageVHD::signatureMatches))
        if (auto image = attempt("VHD", [&] { return std::make_shared<DiskImageVHD>(stream); }))
          return image;
    }
    const bool tryVmdk = worthTrying(&DiskImageVMDK::signatureMatches);
    stream.reset();

    if (tryVmdk)
      if (auto image = attempt("VMDK", [&] { return std::make_shared<DiskImageVMDK>(path); }))
        return image;
  } catch (...) {
    // Creating the file stream itself failed (memory); no reader took the file.
  }
  return nullptr;
}

} // namespace NV
