#include "backend/media/diskimage/disk_image.h"

namespace NV {

// Out of line so that the interface's virtual table has one home.
DiskImage::~DiskImage() = default;

} // namespace NV
