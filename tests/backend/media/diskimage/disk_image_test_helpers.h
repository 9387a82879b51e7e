#pragma once
// Helpers of the disk-image tests: images held in memory behind a stream, the check that a
// reader refuses bytes, and whole-image reads.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "backend/media/diskimage/disk_image.h"
#include "common/buffer.h"
#include "common/byte_stream.h"

namespace disk_image_test {

// A reader's refusal: its text begins "invalid disk image" (and goes on to name the check).
inline bool isRefusal(const char* what) {
  return std::string_view(what).starts_with("invalid disk image");
}

// Bytes held in memory behind a read stream, the way the factory hands a stream over.
struct MemoryStream {
  NV::Buffer buffer;
  std::shared_ptr<NV::ByteStream> stream;
};

inline std::unique_ptr<MemoryStream> memoryStream(const std::string& bytes) {
  auto o = std::make_unique<MemoryStream>();
  o->buffer.append(bytes.data(), bytes.size());
  o->stream = std::make_shared<NV::ByteStreamBuffer>(&o->buffer, NV::ByteStream::kModeRead);
  return o;
}

// True when the reader Image opens bytes; a refusal must be "invalid disk image" (with its check).
template <typename Image>
bool accepts(const std::string& bytes) {
  auto o = memoryStream(bytes);
  try {
    Image image(o->stream);
    return true;
  } catch (const std::invalid_argument& e) {
    EXPECT_TRUE(isRefusal(e.what())) << e.what();
    return false;
  }
}

// Every sector of the image through readSector, concatenated; false at the first failure.
inline bool readAllSectors(NV::DiskImage& image, std::string* out) {
  const uint32_t size = image.sectorSize();
  out->assign(static_cast<size_t>(image.sectorCount() * size), '\0');
  for (uint64_t s = 0; s < image.sectorCount(); ++s) {
    if (!image.readSector(s, out->data() + s * size, size)) return false;
  }
  return true;
}

} // namespace disk_image_test
