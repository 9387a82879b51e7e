// Split VMDK images: a descriptor and the extent files it may name, all from the input,
// opened through the VMDK reader and read at sectors the input picks. Beside memory errors
// it checks that no sector past the end is delivered and that the files are left as they
// were (the reader only reads).
//
// Input: descriptor length (2 bytes, big-endian), the descriptor, then three extent files
// "a.vmdk", "b.vmdk" and "sub/c.vmdk": each a 4-byte big-endian length and its bytes (the
// last one takes what is left). A link "l" to the folder above and one "alias.vmdk" to
// "a.vmdk" lie beside them, for descriptors that name a way out or one file twice.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/media/diskimage/vmdk_image.h"
#include "common/log.h"
#include "tests/fuzz/scratch_base.h"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    std::string pattern = fuzz_scratch::base() + "/vmdk-split-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    const std::string images = pattern + "/images";
    if (mkdir(images.c_str(), 0700) != 0 || mkdir((images + "/sub").c_str(), 0700) != 0) abort();
    if (symlink("..", (images + "/l").c_str()) != 0) abort();
    if (symlink("a.vmdk", (images + "/alias.vmdk").c_str()) != 0) abort();
    return images;
  }();
  return dir;
}

void put(const std::string& path, const uint8_t* bytes, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  if (!out) abort();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NV::log::level = 0;
  if (size < 2) return 0;
  const std::string& dir = folder();
  size_t at = 2;
  const size_t descriptorLength = std::min<size_t>((data[0] << 8) | data[1], size - at);
  put(dir + "/disk.vmdk", data + at, descriptorLength);
  at += descriptorLength;
  const char* names[] = {"/a.vmdk", "/b.vmdk", "/sub/c.vmdk"};
  std::vector<std::string> written;
  for (int i = 0; i < 3; ++i) {
    size_t n = size - at;
    if (i < 2 && size - at >= 4) {
      const size_t claimed = (size_t{data[at]} << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
      at += 4;
      n = std::min(claimed, size - at);
    } else if (i < 2) {
      n = 0;
    }
    put(dir + names[i], data + at, n);
    written.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }

  try {
    NV::DiskImageVMDK image{norvale::u8string(dir + "/disk.vmdk")};
    const uint64_t count = image.sectorCount();
    uint8_t sector[512];
    std::vector<uint64_t> picks = {0, count - 1, count, count / 2, count / 3 + 1};
    for (size_t i = 2; i + 8 <= descriptorLength + 2 && picks.size() < 10; i += 37) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v = v << 8 | data[i + b];
      picks.push_back(count ? v % count : v);
    }
    for (uint64_t s : picks) {
      if (image.readSector(s, sector, sizeof sector) && s >= count) abort();
    }
  } catch (const std::invalid_argument&) {
    // Refused: the only way the reader says no.
  }
  for (int i = 0; i < 3; ++i) {
    if (readAll(dir + names[i]) != written[static_cast<size_t>(i)]) abort();
  }
  return 0;
}
