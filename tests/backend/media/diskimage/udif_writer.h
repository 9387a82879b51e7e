#pragma once
// Writes UDIF images for the tests and the benchmark, from the public layout alone:
//
//   data fork      the chunks' stored bytes, from offset 0
//   property list  XML: resource-fork -> blkx -> one dictionary per block table, whose "Data"
//                  is the base64 of a "mish" table (204-byte header, 40-byte chunk entries)
//   trailer        512 bytes signed "koly": version 4, size 512, data fork and property-list
//                  offsets and lengths, sector count at 492
//
// All numbers big-endian. Every field the reader looks at can be overridden, so tests can
// build damaged and hostile images from a valid description.
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace udif_test {

constexpr uint32_t kZero = 0x00000000;
constexpr uint32_t kRaw = 0x00000001;
constexpr uint32_t kIgnored = 0x00000002;
constexpr uint32_t kADC = 0x80000004;
constexpr uint32_t kZlib = 0x80000005;
constexpr uint32_t kBzip2 = 0x80000006;
constexpr uint32_t kLZFSE = 0x80000007;
constexpr uint32_t kComment = 0x7FFFFFFE;
constexpr uint32_t kEnd = 0xFFFFFFFF;

struct Chunk {
  uint32_t type = kZero;
  uint64_t first = 0;  // relative to the block's first sector
  uint64_t count = 0;
  std::string stored;  // bytes placed in the data fork for this chunk
  // The table's offset (relative to the block's data offset) and length; by default where
  // `stored` went and its size.
  std::optional<uint64_t> offset;
  std::optional<uint64_t> length;
};

struct Block {
  uint64_t first = 0;
  uint64_t count = 0;
  std::vector<Chunk> chunks;
  std::string name = "disk image (Apple_HFS : 1)";
  // True: the table's data offset is where this block's data starts and chunk offsets are
  // relative to it. False: data offset 0 and chunk offsets from the start of the file.
  bool relativeOffsets = false;
  std::optional<uint32_t> chunkCount;  // the table's count; chunks.size() by default
  std::string signature = "mish";
};

struct Image {
  std::vector<Block> blocks;
  uint64_t sectorCount = 0;
  std::string signature = "koly";
  uint32_t version = 4;
  uint32_t trailerSize = 512;
  std::optional<uint64_t> xmlOffset;  // by default right after the data fork
  std::optional<uint64_t> xmlLength;
  std::optional<std::string> xml;     // replaces the generated property list
  // Replacements of the text inside a block's <data> element: (block index, text).
  std::vector<std::pair<size_t, std::string>> dataElements;
};

inline void putBE(std::string& out, size_t at, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[at + static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

inline std::string compressZlib(const std::string& in, int level = Z_DEFAULT_COMPRESSION) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

inline std::string compressBzip2(const std::string& in) {
  unsigned size = static_cast<unsigned>(in.size() + in.size() / 100 + 601);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(in.data()),
                               static_cast<unsigned>(in.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
  out.resize(size);
  return out;
}

// Base64 broken into tab-indented lines of 52 characters, as the format's own tools write it.
inline std::string base64(const std::string& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) group |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) group |= static_cast<uint8_t>(in[i + 2]);
    flat += alphabet[group >> 18 & 63];
    flat += alphabet[group >> 12 & 63];
    flat += i + 1 < in.size() ? alphabet[group >> 6 & 63] : '=';
    flat += i + 2 < in.size() ? alphabet[group & 63] : '=';
  }
  std::string out = "\n";
  for (size_t i = 0; i < flat.size(); i += 52) out += "\t\t\t\t" + flat.substr(i, 52) + "\n";
  return out + "\t\t\t\t";
}

// The block table of a block whose chunks' data went to the given file offsets.
inline std::string mishTable(const Block& block, uint64_t dataOffset,
                             const std::vector<uint64_t>& chunkOffsets) {
  std::string t(204 + 40 * block.chunks.size(), '\0');
  t.replace(0, 4, block.signature.substr(0, 4));
  putBE(t, 4, 1, 4);
  putBE(t, 8, block.first, 8);
  putBE(t, 16, block.count, 8);
  putBE(t, 24, dataOffset, 8);
  putBE(t, 32, 0x208, 4);  // buffers needed
  putBE(t, 200, block.chunkCount.value_or(static_cast<uint32_t>(block.chunks.size())), 4);
  for (size_t i = 0; i < block.chunks.size(); ++i) {
    const Chunk& c = block.chunks[i];
    const size_t at = 204 + 40 * i;
    putBE(t, at, c.type, 4);
    putBE(t, at + 8, c.first, 8);
    putBE(t, at + 16, c.count, 8);
    putBE(t, at + 24, c.offset.value_or(chunkOffsets[i] - dataOffset), 8);
    putBE(t, at + 32, c.length.value_or(c.stored.size()), 8);
  }
  return t;
}

inline std::string plistXml(const std::vector<std::string>& dataTexts,
                            const std::vector<std::string>& names) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n"
      "\t\t<key>blkx</key>\n\t\t<array>\n";
  for (size_t i = 0; i < dataTexts.size(); ++i) {
    x += "\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
         "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>" + names[i] + "</string>\n"
         "\t\t\t\t<key>Data</key>\n\t\t\t\t<data>" + dataTexts[i] + "</data>\n"
         "\t\t\t\t<key>ID</key>\n\t\t\t\t<string>" + std::to_string(i) + "</string>\n"
         "\t\t\t\t<key>Name</key>\n\t\t\t\t<string>" + names[i] + "</string>\n\t\t\t</dict>\n";
  }
  x += "\t\t</array>\n\t\t<key>plst</key>\n\t\t<array/>\n\t</dict>\n</dict>\n</plist>\n";
  return x;
}

inline std::string serialize(const Image& image) {
  std::string fork;
  std::vector<std::string> dataTexts;
  std::vector<std::string> names;
  for (const Block& block : image.blocks) {
    const uint64_t blockStart = fork.size();
    std::vector<uint64_t> offsets;
    for (const Chunk& c : block.chunks) {
      offsets.push_back(fork.size());
      fork += c.stored;
    }
    const uint64_t dataOffset = block.relativeOffsets ? blockStart : 0;
    dataTexts.push_back(base64(mishTable(block, dataOffset, offsets)));
    names.push_back(block.name);
  }
  for (const auto& [index, text] : image.dataElements) dataTexts.at(index) = text;
  const std::string xml = image.xml.value_or(plistXml(dataTexts, names));

  std::string trailer(512, '\0');
  trailer.replace(0, 4, image.signature.substr(0, 4));
  putBE(trailer, 4, image.version, 4);
  putBE(trailer, 8, image.trailerSize, 4);
  putBE(trailer, 12, 1, 4);             // flags: flattened
  putBE(trailer, 32, fork.size(), 8);   // data fork offset 0, length
  putBE(trailer, 56, 1, 4);             // segment 1 of 1
  putBE(trailer, 60, 1, 4);
  putBE(trailer, 216, image.xmlOffset.value_or(fork.size()), 8);
  putBE(trailer, 224, image.xmlLength.value_or(xml.size()), 8);
  putBE(trailer, 488, 1, 4);            // image variant: device image
  putBE(trailer, 492, image.sectorCount, 8);
  return fork + xml + trailer;
}

// One block over a disk's bytes (a whole number of sectors) cut into chunks of chunkSectors,
// each stored as `type` (raw, zlib or bzip2); all-zero chunks become zero fill. The table ends
// with an end-of-table entry, as images of the format's tools do.
inline Block blockFromDisk(const std::string& disk, uint64_t firstSector, uint64_t chunkSectors,
                           uint32_t type) {
  Block block;
  block.first = firstSector;
  block.count = disk.size() / 512;
  for (uint64_t s = 0; s < block.count; s += chunkSectors) {
    Chunk c;
    c.first = s;
    c.count = std::min(chunkSectors, block.count - s);
    const std::string bytes = disk.substr(s * 512, c.count * 512);
    if (bytes.find_first_not_of('\0') == std::string::npos) {
      c.type = kZero;
    } else {
      c.type = type;
      c.stored = type == kZlib ? compressZlib(bytes) : type == kBzip2 ? compressBzip2(bytes) : bytes;
    }
    block.chunks.push_back(std::move(c));
  }
  Chunk end;
  end.type = kEnd;
  end.first = block.count;
  block.chunks.push_back(end);
  return block;
}

} // namespace udif_test
