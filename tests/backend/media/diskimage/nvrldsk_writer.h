#pragma once
// Writes NVRLDSK1 images for the tests, from the layout alone: a 16-byte header ("NVRLDSK1",
// chunk size, compression, sector size code, two reserved bytes), the stored chunks back to
// back, a table of one little-endian u32 per chunk (kind in bits 28-31, stored length in
// bits 0-27) and a 12-byte trailer (disk size in 512-byte units, table entry count).
#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace nvrldsk_test {

constexpr uint32_t kZero = 0;
constexpr uint32_t kCompressed = 1;
constexpr uint32_t kStored = 2;
constexpr uint8_t kZlib = 0;
constexpr uint8_t kBzip2 = 1;

struct Chunk {
  uint32_t kind = kStored;
  std::string bytes;                   // what the chunk occupies in the chunk data
  std::optional<uint32_t> storedLength;  // the table's stored length; bytes.size() when unset
};

struct Image {
  std::string magic = "NVRLDSK1";
  uint32_t chunkSize = 4096;
  uint8_t compression = kZlib;
  uint8_t sectorCode = 0;
  uint8_t reserved[2] = {0, 0};
  uint64_t diskUnits = 0;
  std::vector<Chunk> chunks;
  std::optional<uint32_t> entryCount;  // chunks.size() when unset
};


// bzipBlock: bzip2's block size in units of 100 kB (1-9); the decoder's tables grow with it.
inline std::string compress(const std::string& data, uint8_t compression, int bzipBlock = 9) {
  std::string out;
  if (compression == kZlib) {
    uLongf size = compressBound(data.size());
    out.resize(size);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), data.size(), 6) != Z_OK)
      throw std::runtime_error("compress2");
    out.resize(size);
  } else {
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    out.resize(size);
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), bzipBlock, 0, 0) != BZ_OK)
      throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    out.resize(size);
  }
  return out;
}

inline std::string serialize(const Image& image) {
  std::string out = image.magic.substr(0, 8);
  out.resize(8, '\0');
  testing_support::appendLe(out, image.chunkSize, 4);
  out.push_back(static_cast<char>(image.compression));
  out.push_back(static_cast<char>(image.sectorCode));
  out.push_back(static_cast<char>(image.reserved[0]));
  out.push_back(static_cast<char>(image.reserved[1]));
  for (const Chunk& c : image.chunks) out += c.bytes;
  for (const Chunk& c : image.chunks) {
    const uint32_t stored = c.storedLength.value_or(static_cast<uint32_t>(c.bytes.size()));
    testing_support::appendLe(out, c.kind << 28 | (stored & 0x0FFFFFFF), 4);
  }
  testing_support::appendLe(out, image.diskUnits, 8);
  testing_support::appendLe(out, image.entryCount.value_or(static_cast<uint32_t>(image.chunks.size())), 4);
  return out;
}

// The image of a disk: each chunk stored as the chooser says (given the chunk's index and its
// bytes; zero chunks store nothing). The last chunk is padded with zeros to the chunk size.
inline Image fromDisk(const std::string& disk, uint32_t chunkSize, uint8_t compression,
                      uint8_t sectorCode,
                      const std::function<uint32_t(size_t, const std::string&)>& kindOf) {
  Image image;
  image.chunkSize = chunkSize;
  image.compression = compression;
  image.sectorCode = sectorCode;
  image.diskUnits = disk.size() / 512;
  for (size_t offset = 0, index = 0; offset < disk.size(); offset += chunkSize, ++index) {
    std::string data = disk.substr(offset, chunkSize);
    data.resize(chunkSize, '\0');
    Chunk chunk;
    chunk.kind = kindOf(index, data);
    if (chunk.kind == kCompressed) chunk.bytes = compress(data, compression);
    else if (chunk.kind == kStored) chunk.bytes = data;
    image.chunks.push_back(std::move(chunk));
  }
  return image;
}

// Zero chunks as zero, the others alternately compressed and stored.
inline uint32_t mixedKinds(size_t index, const std::string& data) {
  if (data.find_first_not_of('\0') == std::string::npos) return kZero;
  return index % 2 == 0 ? kCompressed : kStored;
}

} // namespace nvrldsk_test
