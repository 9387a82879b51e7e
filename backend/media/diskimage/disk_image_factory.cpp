#include "backend/media/diskimage/disk_image_factory.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "backend/media/diskimage/dc42_image.h"
#include "backend/media/diskimage/image_file_stream.h"
#include "backend/media/diskimage/nvrldsk_image.h"
#include "backend/media/diskimage/udif_image.h"
#include "backend/media/diskimage/vdi_image.h"
#include "backend/media/diskimage/vhd_image.h"
#include "backend/media/diskimage/vmdk_image.h"
#include "common/byte_order.h"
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
// refusal: set to why an image whose reader took it was refused all the same.
template <class Make>
std::shared_ptr<DiskImage> attempt(const char* format, Make make, std::string* refusal) {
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
    if (refusal && refusal->empty())
      *refusal = std::string("the ") + format + " image claims " + std::to_string(sectorCount) + " sectors of " +
                 std::to_string(sectorSize) + " bytes, more than a file can hold";
    return nullptr;
  }
  return image;
}

// The containers no reader takes that a file names itself by, for the reason a scan of it
// gives: a dynamic or differencing VHD (its footer, or the footer's copy at the start), a
// VHDX or a QCOW2 image. Empty for any other file.
std::string unreadContainer(ByteStream& stream) {
  const uint64_t length = stream.length();
  uint8_t head[512] = {};
  uint8_t tail[512] = {};
  const bool haveHead = length >= sizeof head && stream.readAt(0, head, sizeof head) == int32_t{sizeof head};
  const bool haveTail =
      length >= sizeof tail && stream.readAt(length - sizeof tail, tail, sizeof tail) == int32_t{sizeof tail};
  const auto vhdKind = [](const uint8_t* footer) -> const char* {
    if (std::memcmp(footer, "conectix", 8) != 0) return nullptr;
    switch (read_be32(footer + 60)) {
      case 3: return "dynamic";
      case 4: return "differencing";
      default: return nullptr;
    }
  };
  const char* kind = haveTail ? vhdKind(tail) : nullptr;
  if (!kind && haveHead) kind = vhdKind(head);
  if (kind) return std::string("the file is a ") + kind + " VHD image, a container that is not read as a disk";
  if (haveHead && std::memcmp(head, "vhdxfile", 8) == 0)
    return "the file is a VHDX image, a container that is not read as a disk";
  if (haveHead && std::memcmp(head, "QFI\xfb", 4) == 0)
    return "the file is a QCOW2 image, a container that is not read as a disk";
  return {};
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

std::shared_ptr<DiskImage> DiskImage::open(const norvale::u8string& path, std::string* refusal) {
  std::string why;
  // Set whenever nothing is returned: a refusal of this call, never one of an earlier call.
  struct Tell {
    std::string* to;
    const std::string& why;
    bool taken = false;
    ~Tell() {
      if (to) *to = taken ? std::string() : why;
    }
  } tell{refusal, why};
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
      if (auto image = attempt("VDI", [&] { return std::make_shared<DiskImageVDI>(path); }, &why)) {
        tell.taken = true;
        return image;
      }
    }

    if (opened) {
      // Each attempt positions the stream itself; the order decides between formats that
      // could both match (UDIF by its trailer, Disk Copy by its header, NVRLDSK1 by its
      // magic, VHD by its footer).
      if (looks(&DiskImageUDIF::signatureMatches))
        if (auto image = attempt("UDIF", [&] { return std::make_shared<DiskImageUDIF>(stream); }, &why)) {
          tell.taken = true;
          return image;
        }
      if (looks(&DiskImageDC42::signatureMatches, true))
        if (auto image = attempt("Disk Copy 4.2", [&] { return std::make_shared<DiskImageDC42>(stream); }, &why)) {
          tell.taken = true;
          return image;
        }
      if (looks(&DiskImageNorvale::signatureMatches, true))
        if (auto image = attempt("NVRLDSK1", [&] { return std::make_shared<DiskImageNorvale>(stream); }, &why)) {
          tell.taken = true;
          return image;
        }
      if (looks(&DiskImageVHD::signatureMatches))
        if (auto image = attempt("VHD", [&] { return std::make_shared<DiskImageVHD>(stream); }, &why)) {
          tell.taken = true;
          return image;
        }
    }
    const bool tryVmdk = worthTrying(&DiskImageVMDK::signatureMatches);
    if (opened && why.empty()) {
      const FailingReadsProbe probe;
      why = unreadContainer(*stream);
    }
    stream.reset();

    if (tryVmdk)
      if (auto image = attempt("VMDK", [&] { return std::make_shared<DiskImageVMDK>(path); }, &why)) {
        tell.taken = true;
        return image;
      }
  } catch (...) {
    // Creating the file stream itself failed (memory); no reader took the file.
  }
  return nullptr;
}

} // namespace NV
