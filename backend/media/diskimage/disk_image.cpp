#include "backend/media/diskimage/disk_image.h"

#include <stdexcept>
#include <string>

namespace NV {

// Out of line so that the interface's virtual table has one home.
DiskImage::~DiskImage() = default;

void rejectImage(std::string_view check) {
  std::string text = "invalid disk image: ";
  text.append(check);
  throw std::invalid_argument(text);
}

} // namespace NV
