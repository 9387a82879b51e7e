// Reading a zlib-chunked UDIF image whole, sector by sector through the reader, against
// reading and inflating the same chunks with zlib directly. The reader's overhead over zlib
// (stream reads in small pieces, chunk lookup, one 512-byte copy per sector) should cost at
// most 15% of that throughput.
//
//   udif_image_bench [MiB]    (default 256; the image is written to $TMPDIR or /tmp)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/media/diskimage/udif_image.h"
#include "common/byte_stream.h"
#include "tests/backend/media/diskimage/udif_writer.h"

namespace {

constexpr uint64_t kChunkSectors = 2048;  // 1 MiB, as the format's own tools cut them
constexpr uint64_t kChunkBytes = kChunkSectors * 512;

// Disk-like content that compresses to about a third: runs of words, structured records and
// some incompressible stretches, from a fixed seed.
std::string makeChunk(uint64_t& seed) {
  static const char* words[] = {"volume ", "catalog ", "extent ", "record ", "node ",
                                "sector ", "cluster ", "journal ", "bitmap ", "header "};
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  std::string out;
  out.reserve(kChunkBytes);
  while (out.size() < kChunkBytes) {
    const uint32_t kind = next() % 8;
    std::string piece;
    if (kind < 5) {
      while (piece.size() < 4096) piece += words[next() % 10];
    } else if (kind < 7) {
      for (uint32_t i = 0; i < 4096 / 16; ++i) {
        char record[17];
        std::snprintf(record, sizeof record, "%08x%08x", i, next() % 1000);
        piece.append(record, 16);
      }
    } else {
      for (int i = 0; i < 4096; ++i) piece += static_cast<char>(next());
    }
    out += piece.substr(0, 4096);
  }
  out.resize(kChunkBytes);
  return out;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Every chunk's compressed bytes read from the file and inflated, as a program that knew the
// layout already would do it. Returns a checksum of what it produced.
uint64_t inflateDirectly(const std::string& path, const udif_test::Block& block) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) std::exit(2);
  std::vector<uint8_t> in;
  std::vector<uint8_t> out(kChunkBytes);
  uint64_t sum = 0;
  uint64_t offset = 0;
  for (const udif_test::Chunk& chunk : block.chunks) {
    if (chunk.type != udif_test::kZlib) continue;
    in.resize(chunk.stored.size());
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fread(in.data(), 1, in.size(), file) != in.size())
      std::exit(2);
    offset += chunk.stored.size();
    uLongf produced = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &produced, in.data(), static_cast<uLong>(in.size())) != Z_OK ||
        produced != out.size())
      std::exit(3);
    for (size_t s = 0; s < out.size(); s += 512) sum += out[s] + (uint64_t{out[s + 511]} << 8);
  }
  std::fclose(file);
  return sum;
}

uint64_t readThroughReader(const std::string& path) {
  auto stream = std::make_shared<NV::ByteStreamFile>(norvale::u8string(path));
  if (!stream->open(NV::ByteStream::kModeRead)) std::exit(2);
  NV::DiskImageUDIF image(stream);
  uint8_t sector[512];
  uint64_t sum = 0;
  for (uint64_t s = 0; s < image.sectorCount(); ++s) {
    if (!image.readSector(s, sector, sizeof sector)) std::exit(4);
    sum += sector[0] + (uint64_t{sector[511]} << 8);
  }
  return sum;
}

} // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path path =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "udif_image_bench.dmg";

  udif_test::Image image;
  udif_test::Block block;
  block.count = mib * 2048;
  uint64_t seed = 42;
  uint64_t compressed = 0;
  for (uint64_t s = 0; s < block.count; s += kChunkSectors) {
    udif_test::Chunk chunk;
    chunk.type = udif_test::kZlib;
    chunk.first = s;
    chunk.count = kChunkSectors;
    chunk.stored = udif_test::compressZlib(makeChunk(seed));
    compressed += chunk.stored.size();
    block.chunks.push_back(std::move(chunk));
  }
  image.blocks = {block};
  image.sectorCount = block.count;
  {
    const std::string file = udif_test::serialize(image);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size()) return 2;
    std::fclose(out);
  }
  const double megabytes = static_cast<double>(mib) * 1048576.0 / 1e6;
  std::printf("image: %llu MiB in %zu zlib chunks of 1 MiB, %.1f MB compressed\n",
              static_cast<unsigned long long>(mib), block.chunks.size(), compressed / 1e6);

  // Best of five alternating runs of each, after the file is in the page cache.
  double bestDirect = 1e30;
  double bestReader = 1e30;
  for (int run = 0; run < 5; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    const uint64_t direct = inflateDirectly(path.string(), block);
    auto t1 = std::chrono::steady_clock::now();
    const uint64_t reader = readThroughReader(path.string());
    auto t2 = std::chrono::steady_clock::now();
    if (direct != reader) {
      std::printf("FAIL: the reader's sectors differ from zlib's\n");
      return 5;
    }
    bestDirect = std::min(bestDirect, seconds(t1 - t0));
    bestReader = std::min(bestReader, seconds(t2 - t1));
  }
  std::filesystem::remove(path);

  const double direct = megabytes / bestDirect;
  const double reader = megabytes / bestReader;
  std::printf("zlib directly:        %8.1f MB/s\n", direct);
  std::printf("NV::DiskImageUDIF:    %8.1f MB/s\n", reader);
  std::printf("ratio: %.1f%% (target at least 85%%): %s\n", 100.0 * reader / direct,
              reader >= 0.85 * direct ? "met" : "NOT MET");
  return 0;
}
