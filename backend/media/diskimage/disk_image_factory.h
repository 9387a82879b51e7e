#pragma once
// The disk-image factory: NV::DiskImage::open (declared with the interface in disk_image.h)
// turns a path into the reader of the first format that accepts the file. This header gathers
// the factory's helper so that callers and tests see how a path is classified.
#include "backend/media/diskimage/disk_image.h"
#include "common/u8string.h"

namespace NV {

// True when the text after the path's last "." is "VDI" once every code point is mapped to
// upper case (utf8proc's simple mapping): such a path is tried as a VDI image first.
bool diskImageHasVdiExtension(const norvale::u8string& path);

} // namespace NV
